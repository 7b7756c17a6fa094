#include "korvane/app/messenger/groups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>

#include "korvane/app/messenger/leaves.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/random.hpp"
#include "korvane/core/utf8.hpp"
#include "messenger_detail.hpp"

namespace korvane::app {

namespace {

constexpr std::int64_t kRecordResendPauseMs = 29999;
constexpr std::int64_t kMessageResendPauseMs = 19999;
constexpr std::int64_t kRedeliveryWindowMs = 86400000;
// A pending leave (or hand-over) is said again at most once per 30 s per group and peer, and so is
// the answer a former member gets to a repeated leave.
constexpr std::int64_t kLeaveResendPauseMs = 29999;

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Each id once (its first occurrence), then the first 32.
std::vector<std::string> capped_members(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (!contains(out, id)) out.push_back(id);
  }
  if (out.size() > kGroupMemberLimit) out.resize(kGroupMemberLimit);
  return out;
}

std::vector<std::string> without(const std::vector<std::string>& ids, std::string_view id) {
  std::vector<std::string> out;
  for (const std::string& member : ids) {
    if (member != id) out.push_back(member);
  }
  return out;
}

// True when the text has no character that shows: empty, or only control characters (C0, DEL,
// C1), which every screen draws as nothing.
bool shows_nothing(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const core::Utf8Char c = core::decode_utf8_char(text, at);
    const bool control = c.valid && (c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F));
    if (!control) return false;
    at += c.width;
  }
  return true;
}

std::string group_name_or_default(std::string_view name) {
  std::string kept = truncate_chars(core::trim_white_space(name), kGroupNameChars);
  return shows_nothing(kept) ? kDefaultGroupName : kept;
}

std::string group_emoji_or_default(std::string emoji) { return emoji.empty() ? kDefaultGroupEmoji : emoji; }

std::optional<GroupRow> load_group(AppState& app, std::string_view id) {
  auto db = lock_db(app);
  return get_group(db.db(), id);
}

std::optional<PeerRow> load_peer(AppState& app, std::string_view id) {
  auto db = lock_db(app);
  return get_peer(db.db(), id);
}

// Stores the group's record and display row with the chat lines that tell of the change, all of
// them or none; at its admin, the version its marks are for. The caller holds lock_db.
Result<void> store_group(AppState& app, sqlite3* db, const GroupRow& group, std::string_view name,
                         std::string_view emoji, std::int64_t color, const std::vector<std::string>& lines) {
  const std::int64_t now = now_ms(app);
  return all_or_nothing(db, [&]() -> Result<void> {
    KOR_TRY(save_group(db, group, name, emoji, color, now));
    if (group.admin == app.own_id_text) KOR_TRY(note_marks_version(db, group.id, group.ver));
    for (const std::string& line : lines) KOR_TRY(insert_message(db, system_line(app, group.id, line)));
    return {};
  });
}

Result<void> store_group(AppState& app, const GroupRow& group, std::string_view name, std::string_view emoji,
                         std::int64_t color, const std::vector<std::string>& lines) {
  auto db = lock_db(app);
  return store_group(app, db.db(), group, name, emoji, color, lines);
}

// Notes that this device, the group's admin, has just made `ids` members with the record of
// `version` (the group's first, or an add): each one's acknowledgement of it says since when it is
// in, by its own clock (see leaves.hpp). The caller holds lock_db.
Result<void> note_added(AppState& app, sqlite3* db, std::string_view group_id, const std::vector<std::string>& ids,
                        std::int64_t version) {
  for (const std::string& id : ids) {
    if (id != app.own_id_text) KOR_TRY(mark_added(db, id, group_id, version));
  }
  return {};
}

// The same for a group the user creates, which makes its members contacts for the notes' budgets.
Result<void> store_own_group(AppState& app, const GroupRow& group, std::string_view name, std::string_view emoji,
                             std::int64_t color, const std::vector<std::string>& lines) {
  auto db = lock_db(app);
  return all_or_nothing(db.db(), [&]() -> Result<void> {
    KOR_TRY(store_group(app, db.db(), group, name, emoji, color, lines));
    KOR_TRY(note_added(app, db.db(), group.id, group.members, group.ver));
    return note_own_group(db.db(), group.id, "");
  });
}

// The first 16 characters of a payload's body as a group id.
std::string group_id_of_body(const Payload& payload) {
  return std::string(kGroupPrefix) + truncate_chars(json_str(payload, "b"), kGroupTagChars);
}

// The joined and left lines of an accepted record, for a member that knew the group before. The
// caller holds lock_db.
std::vector<std::string> membership_lines(AppState& app, sqlite3* db, const GroupRow& stored,
                                          const std::vector<std::string>& kept) {
  auto name_of = [db](const std::string& id) {
    auto row = get_peer(db, id);
    return core::shown_name(row ? row->name : std::string());
  };
  std::vector<std::string> lines;
  for (const std::string& id : kept) {
    if (id != app.own_id_text && !contains(stored.members, id)) lines.push_back(name_of(id) + " joined");
  }
  for (const std::string& id : stored.members) {
    if (id != app.own_id_text && !contains(kept, id)) lines.push_back(name_of(id) + " left");
  }
  return lines;
}

// Claims the re-send slot `key` for one peer: false while the last claim is within `pause_ms`,
// unless forced (a forced claim still sets the mark).
bool claim_resend(AppState& app, const std::string& key, std::int64_t now, std::int64_t pause_ms, bool force) {
  auto state = lock_state(app);
  auto mark = state->resend_marks.find(key);
  if (!force && mark != state->resend_marks.end() && now - mark->second <= pause_ms) return false;
  state->resend_marks[key] = now;
  return true;
}

// A member's leave of the group as the record of `version` left it (the newest this device holds
// that lists it).
Payload leave_payload(AppState& app, std::string_view group_id, std::int64_t version) {
  Payload leave = new_payload("gl", group_id.substr(kGroupPrefix.size()), "", std::nullopt, now_ms(app));
  leave[kLeaveVersionKey] = version;
  add_sent_count(app, leave);
  return leave;
}

// Whether one more group from someone the user has not accepted fits beside those held.
bool strangers_group_fits(const AppState& app, const StrangersGroups& held) {
  return held.in_all < app.strangers_groups.in_all && held.of_admin < app.strangers_groups.per_stranger;
}

// What a newer record from the group's admin does here, decided before anything is stored.
struct RecordStep {
  std::vector<std::string> kept{};  // the record's members
  bool member = false;              // the record lists this device
  bool lists_admin = false;         // a record that leaves its admin out is not stored at all
  // The admin has not heard of this device's leave yet (it was lost with a restart, or is still on
  // its way): this device says it again instead of becoming a member again.
  bool leave_unheard = false;
  // Settled: the admin confirmed the leave, or (after a hand-over) the new admin added this device
  // back on purpose.
  bool leave_settled = false;
  // Back in a group this device had left or been removed from: told as a first add.
  bool added = false;
};

RecordStep decide_record_step(const AppState& app, const GroupRecord& record, const std::optional<GroupRow>& stored,
                              const std::optional<GroupLeave>& leaving, bool leave_confirmed) {
  RecordStep step;
  for (const GroupMember& member : record.members) step.kept.push_back(member.id);
  step.member = contains(step.kept, app.own_id_text);
  step.lists_admin = contains(step.kept, record.admin);
  step.leave_unheard = step.member && leaving && !leaving->handover;
  step.leave_settled = leaving && (leave_confirmed || step.member);
  step.added = step.member && (!stored || !stored->active || !contains(stored->members, app.own_id_text));
  return step;
}

// Whether this device holds other contents under the version of `record` than the record says: its
// name, emoji, colour or admin, someone it lists that the record leaves out, or someone the record
// lists that it does not, unless their leave took them out here (its leave mark: a member of the
// build before took a leaver out of its own copy before the admin's next record). Member entries' names and keys are
// not compared: they follow the members' cards. The caller holds lock_db.
bool holds_other_record(AppState& app, sqlite3* db, const GroupRecord& record, const GroupRow& stored) {
  auto display = get_peer(db, stored.id);
  if (display && (display->name != (shows_nothing(record.name) ? kDefaultGroupName : record.name) ||
                  display->emoji != group_emoji_or_default(record.emoji) || display->color != record.color)) {
    return true;
  }
  if (record.admin != stored.admin) return true;
  std::vector<std::string> listed;
  for (const GroupMember& member : record.members) listed.push_back(member.id);
  for (const std::string& id : stored.members) {
    if (id != app.own_id_text && !contains(listed, id)) return true;
  }
  for (const std::string& id : listed) {
    if (id == app.own_id_text || contains(stored.members, id)) continue;
    auto left = read_leave_mark(db, id, stored.id);
    if (!left || !*left) return true;
  }
  return false;
}

// What storing a record came to.
struct StoredRecord {
  bool refused = false;    // a stranger's group past the caps: nothing of it was stored
  bool strangers = false;  // the group is a stranger's (see StrangersGroupCaps)
  // Members this device keeps a row for from now on, and those whose rows went with the record.
  ble::Contacts met{};
};

// Whether a stranger's group that the record would make count against the caps (a new one, or one
// the user left and is added back to) fits. The caller holds lock_db.
Result<bool> strangers_group_room(AppState& app, sqlite3* db, std::string_view admin, std::string_view group_id,
                                  const std::optional<GroupRow>& stored, const RecordStep& step) {
  const bool counted_before = stored && (stored->active || !KOR_TRY(has_left_group(db, group_id)));
  const bool counted_after = !stored || step.member || counted_before;
  if (counted_before || !counted_after) return true;
  return strangers_group_fits(app, KOR_TRY(count_strangers_groups(db, admin)));
}

// Keeps a stranger's group within its bounds once its record is stored: the leave marks of those it
// no longer lists go beyond the newest few, the rows of the people among them (and of the members it
// dropped) that hold nothing else here, and its system lines beyond the newest few. The ids whose rows went. The
// caller holds lock_db.
Result<std::vector<std::uint64_t>> bound_strangers_group(AppState& app, sqlite3* db, std::string_view group_id,
                                                         const std::optional<GroupRow>& stored,
                                                         const std::vector<std::string>& kept) {
  std::vector<std::string> gone = KOR_TRY(drop_others_leave_marks(db, group_id, kept, app.own_id_text));
  if (stored) {
    for (const std::string& id : stored->members) {
      if (id != app.own_id_text && !contains(kept, id) && !contains(gone, id)) gone.push_back(id);
    }
  }
  std::vector<std::uint64_t> pruned;
  for (const std::string& id : KOR_TRY(prune_unheld_people(db, gone))) {
    if (auto peer = core::parse_peer_id(id)) pruned.push_back(*peer);
  }
  KOR_TRY(trim_system_lines(db, group_id, app.strangers_groups.lines_per_group));
  return pruned;
}

// Stores a newer record from the group's admin as `step` decided: its members' rows, the settled
// leave, the lines that tell of it and the group row, all of them or none. The caller holds lock_db.
Result<StoredRecord> store_group_record(AppState& app, sqlite3* db, const PeerRow& sender, const GroupRecord& record,
                                        const std::optional<GroupRow>& stored, const RecordStep& step) {
  const std::string group_id = std::string(kGroupPrefix) + record.group;
  const std::int64_t now = now_ms(app);
  StoredRecord result;
  KOR_TRY(all_or_nothing(db, [&]() -> Result<void> {
    // A record that is not stored brings nothing, not even its members' rows.
    if (!step.lists_admin || step.leave_unheard) return {};
    result.strangers = !sender.accepted && !KOR_TRY(is_contacts_group(db, group_id));
    if (result.strangers) {
      result.refused = !KOR_TRY(strangers_group_room(app, db, sender.id, group_id, stored, step));
      if (result.refused) return {};
    }
    for (const GroupMember& m : record.members) {
      if (m.id == app.own_id_text) continue;
      if (KOR_TRY(insert_peer_stub(db, m.id, m.name, m.emoji, m.color, m.x25519, m.spki, now)) == Stored::kNew) {
        if (auto id = core::parse_peer_id(m.id)) result.met.ids.push_back(*id);
      }
    }
    if (step.leave_settled) KOR_TRY(delete_group_leave(db, group_id));
    std::vector<std::string> lines;
    if (step.added) {
      // Its members count as contacts only while the user has accepted the one who added it.
      KOR_TRY(note_own_group(db, group_id, sender.id));
      // Back in: the user is out of the group no longer.
      KOR_TRY(drop_group_left(db, group_id));
      lines.push_back(core::shown_name(sender.name) + " added you");
    } else if (stored && step.member) {
      lines = membership_lines(app, db, *stored, step.kept);
      if (stored->admin != record.admin && record.admin == app.own_id_text) {
        lines.push_back("You're now the group admin");
      }
    } else if (stored && stored->active) {
      // A device that had already left (or been removed) is not told again.
      lines.push_back("You were removed from the group");
    }
    // Handed the group, this device knows none of the members' acknowledgements: it places their
    // leaves once each acknowledges this record or a later one to it (it re-sends the record to
    // each until then).
    if (step.member && record.admin == app.own_id_text && (!stored || stored->admin != app.own_id_text)) {
      KOR_TRY(mark_unplaced(db, group_id, step.kept, record.version, app.own_id_text));
    }
    const GroupRow row{
        .id = group_id, .admin = record.admin, .members = step.kept, .ver = record.version, .active = step.member};
    KOR_TRY(store_group(app, db, row, shows_nothing(record.name) ? kDefaultGroupName : record.name,
                        group_emoji_or_default(record.emoji), record.color, lines));
    if (result.strangers) result.met.gone = KOR_TRY(bound_strangers_group(app, db, group_id, stored, step.kept));
    return {};
  }));
  return result;
}

// Whether the user may be told of a stranger's group that added the user: a few within any window
// of StrangersGroupCaps, so a flood of groups is not a flood of notifications.
bool claim_strangers_group_notice(AppState& app) {
  const ble::Instant now = app.clock->now();
  const StrangersGroupCaps& caps = app.strangers_groups;
  const auto window = std::chrono::milliseconds(caps.notice_window_ms);
  auto state = lock_state(app);
  std::deque<ble::Instant>& shown = state->strangers_group_notices;
  while (!shown.empty() && now - shown.front() >= window) shown.pop_front();
  if (static_cast<std::int64_t>(shown.size()) >= caps.notices) return false;
  shown.push_back(now);
  return true;
}

asio::awaitable<void> on_group_update(AppState& app, const PeerRow& sender, const Payload& payload) {
  auto record = read_group_record(json_str(payload, "b"), app.own_id_text);
  if (!record) co_return;
  const std::string group_id = std::string(kGroupPrefix) + record->group;
  std::optional<GroupRow> stored;
  std::optional<GroupLeave> leaving;
  {
    auto db = lock_db(app);
    stored = get_group(db.db(), group_id);
    auto pending = read_group_leave(db.db(), group_id);
    // Without knowing whether this device left, the record could make it a member again.
    if (!pending) co_return;
    leaving = std::move(*pending);
  }
  const std::string& expected_admin = stored ? stored->admin : record->admin;
  if (sender.id != expected_admin) {
    // The admin before a hand-over says its hand-over record again until every member has
    // acknowledged it. A version this device has already moved past (the new admin's later
    // changes) or holds itself under the same admin is acknowledged again, nothing stored: a lost
    // acknowledgement would otherwise keep the old admin re-sending for ever.
    const bool held =
        stored && (record->version < stored->ver || (record->version == stored->ver && record->admin == stored->admin));
    if (held) co_await send_group_ack(app, sender.id, record->group, record->version);
    co_return;
  }
  const bool lists_me = std::any_of(record->members.begin(), record->members.end(),
                                    [&](const GroupMember& m) { return m.id == app.own_id_text; });
  // A member's leave is settled by the first record from the admin that leaves this device out.
  const bool leave_confirmed = leaving && !leaving->handover && !lists_me;
  if (stored && record->version <= stored->ver) {
    if (record->version == stored->ver) {
      if (leave_confirmed) {
        auto db = lock_db(app);
        // Kept pending, the leave is only said again, and the admin answers it again.
        if (auto done = delete_group_leave(db.db(), group_id); !done) log_unsaved("leave of " + group_id, done.error());
      }
      // Stored already, unless the admin's folder came back from a copy and used the version again
      // for other contents: then this device says so, and the admin sends its record above it.
      bool other = false;
      {
        auto db = lock_db(app);
        other = holds_other_record(app, db.db(), *record, *stored);
      }
      co_await send_group_ack(app, sender.id, record->group, record->version, other);
    }
    co_return;
  }

  const RecordStep step = decide_record_step(app, *record, stored, leaving, leave_confirmed);
  Result<StoredRecord> done{};
  {
    auto db = lock_db(app);
    done = store_group_record(app, db.db(), sender, *record, stored, step);
  }
  if (!done) {
    // Not acknowledged: the admin sends the record again until it is.
    log_unsaved("group record " + group_id, done.error());
    co_return;
  }
  if (done->refused) {
    // Not acknowledged either: the admin says it again, and once the user accepts the admin it
    // comes in.
    logger_for(kMessengerLogTarget)
        ->debug("group {} from {} refused: strangers' groups are at their cap", group_id, sender.id);
    co_return;
  }
  if (!done->met.ids.empty() || !done->met.gone.empty()) app.transport->command(std::move(done->met));
  if (!step.lists_admin) co_return;
  if (step.leave_unheard) {
    // This device has now seen the record that lists it: the leave is for the group as it left it.
    co_await send_or_queue(app, sender.id, leave_payload(app, group_id, record->version));
    co_return;
  }
  co_await send_group_ack(app, sender.id, record->group, record->version);
  if (step.added && pref_enabled(app, "notifications") && (!done->strangers || claim_strangers_group_notice(app))) {
    app.notifier->notify(record->name, core::shown_name(sender.name) + " added you to the group");
  }
  app.notifier->mark_changed();
}

// The admin's answer to a leave it did not apply: the group's current record for `peer_id`, at most
// once per 30 s for each `reason`.
asio::awaitable<void> answer_leave(AppState& app, const GroupRow& group, std::string_view reason,
                                   const std::string& peer_id) {
  if (!claim_resend(app, std::string(reason) + group.id + peer_id, now_ms(app), kLeaveResendPauseMs, false)) co_return;
  std::vector<std::string> only(1, peer_id);
  co_await push_group_update(app, group.id, std::move(only), std::vector<std::string>());
}

// A leave from someone the admin's list no longer holds: a former member whose device has not
// seen its leave settled (the record that left it out went only to the others). It gets the
// current record, at most once per 30 s; someone who never acknowledged a record of the group
// gets nothing.
asio::awaitable<void> answer_former_member(AppState& app, const GroupRow& group, const PeerRow& former,
                                           const Payload& leave) {
  const std::string& peer_id = former.id;
  if (group.admin != app.own_id_text || !group.active || peer_id == app.own_id_text) co_return;
  {
    auto db = lock_db(app);
    if (!acked_any_group_record(db.db(), group.id, peer_id)) co_return;
    // The member's own time, dated out of the group: neither this leave nor an older one that
    // names no record version takes the member out once it is added back (one that names its
    // version never can).
    const AppliedPayload note = applied_note(app, former, leave, group.id);
    log_unsaved("leave of " + peer_id, all_or_nothing(db.db(), [&]() -> Result<void> {
                  KOR_TRY(note_newest_applied(db.db(), note));
                  KOR_TRY(note_leave_seen(db.db(), peer_id, group.id, note.id));
                  return mark_went_out(db.db(), peer_id, group.id, note.sent);
                }));
  }
  co_await answer_leave(app, group, "left", peer_id);
}

// What the admin notes when it takes `member` out, by its leave dated `leave` or (none) by a removal:
// no leave of its is held any more; on a removal, what the member had dated by then (its leave mark)
// is settled by the record that takes it out. The caller holds lock_db.
Result<void> note_member_out(sqlite3* db, std::string_view member, std::string_view group_id,
                             std::optional<std::int64_t> leave) {
  std::int64_t dated = 0;
  if (!leave) {
    if (auto mark = KOR_TRY(read_leave_mark(db, member, group_id))) dated = std::max(mark->sent, mark->ahead);
  }
  KOR_TRY(drop_held_leave(db, member, group_id));
  return mark_went_out(db, member, group_id, dated, leave);
}

// Takes `member` out of the group at this device as its leave dated `sent` does, with `line`: the
// group (`group`, as read in the caller's transaction, and its display row) without the member; at
// the admin, the next version (`push`: the record is to go out), no leave of the member's held any
// more, and what the member had dated by then its out mark. A group the admin has left stays as it
// is, and a group whose rows are gone gets the line alone. The caller holds lock_db.
Result<bool> take_member_out(AppState& app, sqlite3* db, const std::optional<GroupRow>& group,
                             std::string_view group_id, std::string_view member, std::int64_t sent,
                             const std::string& line, bool& push) {
  auto display = KOR_TRY(read_peer(db, group_id));
  const bool admin = group && group->admin == app.own_id_text;
  if (admin) KOR_TRY(note_member_out(db, member, group_id, sent));
  // The admin's record moves on without the member; a group the admin has left stays as it is.
  if (!group || !display || (admin && !group->active)) {
    KOR_TRY(insert_message(db, system_line(app, group_id, line)));
    return true;
  }
  GroupRow row = *group;
  row.members = without(group->members, member);
  if (admin) {
    row.members = capped_members(row.members);
    row.ver = group->ver + 1;
    row.active = true;
    push = true;
  }
  KOR_TRY(store_group(app, db, row, display->name, display->emoji, display->color, {line}));
  return true;
}

// What becomes of `note`, a leave of a listed member's that names no record version and carries no
// count, at the admin, by the rule of leaves.hpp; settled for a copy of a leave that applied
// already, and for one that is not the admin's to decide (the group is not this device's, or the
// member is not listed). The caller holds lock_db.
Result<LeaveStep> leave_decision(AppState& app, sqlite3* db, const AppliedPayload& note) {
  auto group = KOR_TRY(read_group(db, note.target));
  if (!group || group->admin != app.own_id_text || !group->active || !contains(group->members, note.sender)) {
    return LeaveStep::kSettled;
  }
  if (KOR_TRY(is_payload_applied(db, note.sender, note.id)) ||
      KOR_TRY(is_leave_seen(db, note.sender, note.target, note.id))) {
    return LeaveStep::kSettled;
  }
  return decide_leave(KOR_TRY(read_member_marks(db, note.sender, note.target)), note.sent);
}

// A leave of `sender`'s (`payload`) that names no version and carries no count, at the admin:
// applied (the member taken out with its line, the record sent), answered with the current record,
// or, when settled, left. `held_before`: it is one an earlier build held, dropped once decided.
asio::awaitable<void> settle_leave(AppState& app, const PeerRow& sender, const Payload& payload,
                                   const std::string& group_id, bool held_before = false) {
  const AppliedPayload note = applied_note(app, sender, payload, group_id);
  const std::string line = core::shown_name(sender.name) + " left";
  bool push = false;
  Applied applied = Applied::kBefore;
  LeaveStep decided = LeaveStep::kSettled;
  {
    auto db = lock_db(app);
    const Result<LeaveStep> decision = leave_decision(app, db.db(), note);
    if (!decision) {
      log_unsaved("leave of " + sender.id, decision.error());
      co_return;
    }
    decided = *decision;
    if (decided == LeaveStep::kApply) {
      applied = apply_once(
          db.db(), note, ApplyOrder::kAny,
          [&]() -> Result<bool> {
            auto group = KOR_TRY(read_group(db.db(), group_id));
            KOR_TRY(take_member_out(app, db.db(), group, group_id, sender.id, note.sent, line, push));
            KOR_TRY(note_newest_applied(db.db(), note));
            KOR_TRY(note_leave_seen(db.db(), sender.id, group_id, note.id));
            return true;
          },
          app.note_budgets.applied.per_sender);
    }
    if (held_before && applied != Applied::kRefused) {
      log_unsaved("held leave of " + sender.id, drop_held_leave(db.db(), sender.id, group_id));
    }
  }
  if (decided == LeaveStep::kAnswer) {
    // Not placed after the member's add: it learns the record, and says its leave again if it still
    // wants out.
    if (auto group = load_group(app, group_id)) co_await answer_leave(app, *group, "older", sender.id);
    co_return;
  }
  if (applied != Applied::kNow) co_return;
  if (push) co_await push_group_update(app, group_id, std::nullopt, std::vector<std::string>());
  app.notifier->mark_changed();
}

asio::awaitable<void> on_group_leave(AppState& app, const PeerRow& sender, const Payload& payload) {
  const std::string group_id = group_id_of_body(payload);
  const std::optional<GroupRow> stored = load_group(app, group_id);
  if (!stored) co_return;
  if (!contains(stored->members, sender.id)) {
    co_await answer_former_member(app, *stored, sender, payload);
    co_return;
  }
  // A leave is said again only as a new payload; this one repeated (after the member was added
  // back, say), or an older one of the member's, must not take the member out again. A leave that
  // names the record version its sender held is for the group as that record left it: one from
  // before a later record here (one that added the member back, or any change the member had not
  // seen yet) is not this device's to apply; the admin answers it with its record, and a member that
  // still wants out says its leave again for that version. A leave that names none is the admin's
  // to apply: one with its sender's count is ordered by that count among its leaves and
  // acknowledgements; one with neither (a phone's, an older build's) by the rule of leaves.hpp,
  // over the member's own times. The note, the group without the member and the line are stored
  // together: a leave the store refused is applied when it comes again.
  const AppliedPayload note = applied_note(app, sender, payload, group_id);
  const std::optional<std::int64_t> held = read_leave_version(payload);
  if (!held && note.count <= 0 && stored->admin == app.own_id_text) {
    co_await settle_leave(app, sender, payload, group_id);
    co_return;
  }
  // Only the admin decides who is in: a member follows its record, which says who left.
  if (stored->admin != app.own_id_text) co_return;
  const std::string line = core::shown_name(sender.name) + " left";
  bool push = false;
  bool older_record = false;
  Applied applied = Applied::kRefused;
  {
    auto db = lock_db(app);
    applied = apply_once(
        db.db(), note, held ? ApplyOrder::kAny : ApplyOrder::kNewestWins,
        [&]() -> Result<bool> {
          auto again = KOR_TRY(read_group(db.db(), group_id));
          older_record = held && again && *held < again->ver;
          if (older_record) return false;
          // Handed over meanwhile: the new admin decides.
          if (!again || again->admin != app.own_id_text) return false;
          return take_member_out(app, db.db(), again, group_id, sender.id, note.sent, line, push);
        },
        app.note_budgets.applied.per_sender);
  }
  // A member that still wants out learns the record it had not seen, and says its leave again for it.
  if (older_record && stored->admin == app.own_id_text && stored->active) {
    co_await answer_leave(app, *stored, "older", sender.id);
  }
  if (applied != Applied::kNow) co_return;
  if (push) co_await push_group_update(app, group_id, std::nullopt, std::vector<std::string>());
  app.notifier->mark_changed();
}

// What an acknowledgement notes: at the admin, the member's marks and its acknowledgement of the
// version; at the admin before a hand-over, the hand-over's acknowledgements.
void note_group_ack(AppState& app, const PeerRow& sender, const Payload& payload, const GroupRow& group,
                    std::int64_t version, bool listed, bool admin) {
  const std::string& group_id = group.id;
  auto db = lock_db(app);
  if (admin) {
    // The member's own time: its first acknowledgement of the record that made it a member says
    // since when it is in; one of a record from before, or dated out of the group (someone the
    // admin took out acknowledging the record that did), is what it had dated by then.
    if (auto marked = mark_acknowledged(db.db(), sender.id, group_id, version, read_payload_time(payload), listed);
        !marked) {
      log_unsaved("group ack of " + sender.id, marked.error());
    }
    if (!listed) return;
  }
  // An ack the store refused leaves the record unacknowledged here: it is sent again, and the
  // member acknowledges it again.
  auto note_ack = [&]() -> bool {
    auto noted = add_group_ack(db.db(), group_record_ack_key(group_id, version), sender.id);
    if (!noted) log_unsaved("group ack of " + sender.id, noted.error());
    return noted.has_value();
  };
  if (admin) {
    // The member's own time: a leave of its that names no record version and was sent before it
    // acknowledged a record (the one that added it back, say) takes it out no more.
    const AppliedPayload mark =
        leave_mark(sender.id, applied_payload_key(payload), group_id, read_payload_time(payload), now_ms(app));
    if (auto marked = note_newest_mark(db.db(), mark); !marked)
      log_unsaved("group ack of " + sender.id, marked.error());
    // Its count orders the member's counted leaves alike, by the count alone.
    if (auto counted = note_newest_count(db.db(), AppliedPayload{.sender = mark.sender,
                                                                 .id = mark.id,
                                                                 .kind = mark.kind,
                                                                 .target = mark.target,
                                                                 .count = read_payload_count(payload)});
        !counted)
      log_unsaved("group ack of " + sender.id, counted.error());
    (void)note_ack();
    return;
  }
  // After a hand-over the old admin still collects the acknowledgements of its hand-over record,
  // until every remaining member has one.
  auto leaving = read_group_leave(db.db(), group_id);
  if (!leaving || !*leaving || !(*leaving)->handover) return;
  const std::string key = group_record_ack_key(group_id, group.ver);
  if (!note_ack()) return;
  const std::vector<std::string> acked = group_ack_members(db.db(), key);
  const bool all = std::all_of(group.members.begin(), group.members.end(),
                               [&](const std::string& id) { return id == app.own_id_text || contains(acked, id); });
  if (!all) return;
  if (auto done = delete_group_leave(db.db(), group_id); !done) log_unsaved("hand-over of " + group_id, done.error());
}

// The admin's answer to a version a member named (see step_for_named_version): its record again at
// a raised version, or its latest record to that member (also to a former member that names an
// older one). A raise goes out at most once per
// 30 s per group, and the latest record to a member at most once per 30 s per group and member.
asio::awaitable<void> answer_named_version(AppState& app, const std::string& group_id, const PeerRow& member,
                                           std::int64_t named, bool held_other) {
  NamedVersionStep step = NamedVersionStep::kNothing;
  {
    auto db = lock_db(app);
    auto group = get_group(db.db(), group_id);
    if (!group || group->admin != app.own_id_text || !group->active) co_return;
    if (contains(group->members, member.id)) {
      const bool acked_latest =
          contains(group_ack_members(db.db(), group_record_ack_key(group_id, group->ver)), member.id);
      step = step_for_named_version(group->ver, named, held_other, acked_latest);
    } else if (named < group->ver && acked_any_group_record(db.db(), group_id, member.id)) {
      // A former member whose folder came back lists itself again: the latest record tells it it is
      // out (nothing of its own acknowledgements is kept to forget).
      step = NamedVersionStep::kSendLatest;
    }
    if (step == NamedVersionStep::kNothing) co_return;
    const std::string reason = step == NamedVersionStep::kRaise ? "raise" + group_id : "behind" + group_id + member.id;
    if (!claim_resend(app, reason, now_ms(app), kRecordResendPauseMs, false)) co_return;
    if (step == NamedVersionStep::kSendLatest) {
      // Its acknowledgement from before no longer says what it holds: the resync sends the record
      // until it acknowledges it again.
      if (auto dropped = drop_group_ack(db.db(), group_record_ack_key(group_id, group->ver), member.id); !dropped) {
        log_unsaved("group ack of " + member.id, dropped.error());
      }
    } else {
      auto display = get_peer(db.db(), group_id);
      if (!display) co_return;
      GroupRow row = *group;
      row.ver = raised_version(group->ver, named);
      if (auto saved = store_group(app, db.db(), row, display->name, display->emoji, display->color, {}); !saved) {
        log_unsaved("group record " + group_id, saved.error());
        co_return;
      }
    }
  }
  if (step == NamedVersionStep::kSendLatest) {
    std::vector<std::string> only(1, member.id);
    co_await push_group_update(app, group_id, std::move(only), std::vector<std::string>());
  } else {
    co_await push_group_update(app, group_id, std::nullopt, std::vector<std::string>());
  }
}

asio::awaitable<void> on_group_ack(AppState& app, const PeerRow& sender, const Payload& payload) {
  const std::string group_id = group_id_of_body(payload);
  auto stored = load_group(app, group_id);
  if (!stored) co_return;
  const bool listed = contains(stored->members, sender.id);
  const bool admin = stored->admin == app.own_id_text;
  if (!listed && !admin) co_return;
  const std::int64_t version = read_group_int(payload, "v");
  // The admin names the version it holds (on sighting): one below what this member holds is from a
  // folder that came back from a copy, and this member names its own, which the admin goes above.
  if (!admin && sender.id == stored->admin && stored->active && contains(stored->members, app.own_id_text)) {
    if (version < stored->ver &&
        claim_resend(app, "named" + group_id + sender.id, now_ms(app), kRecordResendPauseMs, false)) {
      co_await send_group_ack(app, sender.id, group_id.substr(kGroupPrefix.size()), stored->ver);
    }
    co_return;
  }
  // A member that holds other contents under the version did not store the record: nothing of it
  // is noted, and the admin sends its record above that version.
  if (admin && read_ack_held_other(payload)) {
    co_await answer_named_version(app, group_id, sender, version, true);
    co_return;
  }
  note_group_ack(app, sender, payload, *stored, version, listed, admin);
  if (admin) co_await answer_named_version(app, group_id, sender, version, false);
}

// A group's display row, for the commands that keep its name, emoji and colour.
struct GroupDisplay {
  std::string name{};
  std::string emoji{};
  std::int64_t color = 0;
};
std::optional<GroupDisplay> load_display(AppState& app, std::string_view group_id) {
  auto row = load_peer(app, group_id);
  if (!row) return std::nullopt;
  return GroupDisplay{.name = row->name, .emoji = row->emoji, .color = row->color};
}

// The record of `group` with the display values given, as this device would send it, its own
// entry made from `own`. Members whose stored keys are unusable are left out.
GroupRecord record_of_row(AppState& app, const GroupRow& group, const GroupDisplay& display, const Profile& own) {
  GroupRecord record{.group = group.id.substr(kGroupPrefix.size()),
                     .name = display.name,
                     .emoji = display.emoji,
                     .color = display.color,
                     .admin = group.admin,
                     .version = group.ver};
  for (const std::string& id : group.members) {
    if (id == app.own_id_text) {
      record.members.push_back(
          GroupMember{.id = id,
                      .x25519 = Bytes(app.identity.x25519_public.begin(), app.identity.x25519_public.end()),
                      .spki = app.identity.spki,
                      .name = own.name,
                      .emoji = own.emoji,
                      .color = own.color});
      continue;
    }
    auto row = load_peer(app, id);
    if (!row || row->pub.size() != core::kX25519KeySize) continue;
    Bytes spki = row->spki;
    if (spki.empty()) {
      auto card = row->card.empty() ? std::nullopt : detail::decode_card_cached(app, row->card);
      if (!card || card->spki.empty()) continue;
      spki = card->spki;
    }
    record.members.push_back(GroupMember{.id = id,
                                         .x25519 = row->pub,
                                         .spki = std::move(spki),
                                         .name = row->name,
                                         .emoji = row->emoji,
                                         .color = row->color});
  }
  return record;
}

// Whether a change may be stored: the record it makes can be sent, or it is no larger than the
// record before it (a group that a member's longer name already pushed past the limit can still
// shrink). `before` is none for a new group.
bool change_fits(const std::optional<GroupRecord>& before, const GroupRecord& after) {
  if (group_record_fits(after)) return true;
  return before && group_record_payload_size(after) <= group_record_payload_size(*before);
}

bool group_change_fits(AppState& app, const std::optional<GroupRow>& before_row,
                       const std::optional<GroupDisplay>& before_display, const GroupRow& after_row,
                       const GroupDisplay& after_display) {
  const Profile own = lock_state(app)->profile;
  std::optional<GroupRecord> before;
  if (before_row && before_display) before = record_of_row(app, *before_row, *before_display, own);
  return change_fits(before, record_of_row(app, after_row, after_display, own));
}

tl::unexpected<Error> group_too_big() { return fail(Errc::kTooLarge, kGroupTooBigText); }

// A person's stored name as a sentence the program writes names them (core::shown_name): "someone"
// within the sentence when there is no row or the name shows nothing.
std::string name_in_sentence(AppState& app, std::string_view id, core::NamePlace place = core::NamePlace::kWithin) {
  return core::shown_name(peer_name(app, id), place);
}

std::string joined_names(AppState& app, const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ", ";
    out += name_in_sentence(app, id);
  }
  return out;
}

// "Ann, Bo and Cy weren't added: ..." for the people a group had no room for, the first few of
// them named and the rest counted, so a long list stays one short sentence.
std::string not_added_text(AppState& app, const std::vector<std::string>& ids) {
  constexpr std::size_t kNamed = 5;
  const std::size_t named = ids.size() > kNamed + 1 ? kNamed : ids.size();
  std::string text;
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) text += i + 1 == ids.size() ? " and " : ", ";
    text += name_in_sentence(app, ids[i], i == 0 ? core::NamePlace::kLeading : core::NamePlace::kWithin);
  }
  if (named < ids.size()) text += fmt::format(" and {} others", ids.size() - named);
  text += ids.size() == 1 ? " wasn't added: " : " weren't added: ";
  return text + kGroupFullReason;
}

tl::unexpected<Error> group_full(AppState& app, const std::vector<std::string>& no_room) {
  return fail(Errc::kTooLarge, not_added_text(app, no_room));
}

}  // namespace

std::vector<std::string> convo_recipients(AppState& app, std::string_view convo) {
  if (!is_group_convo(convo)) return {std::string(convo)};
  auto group = load_group(app, convo);
  if (!group || !group->active) return {};
  return without(group->members, app.own_id_text);
}

Payload add_group_tag(Payload payload, std::string_view convo) {
  if (is_group_convo(convo)) payload["g"] = convo.substr(kGroupPrefix.size());
  return payload;
}

bool is_group_member(AppState& app, std::string_view convo, std::string_view peer_id) {
  if (!is_group_convo(convo)) return false;
  auto group = load_group(app, convo);
  return group && group->active && contains(group->members, peer_id);
}

std::string group_record_ack_key(std::string_view group_id, std::int64_t version) {
  return fmt::format("card:{}:{}", group_id, version);
}

std::string peer_name(AppState& app, std::string_view peer_id) {
  auto row = load_peer(app, peer_id);
  return row ? row->name : std::string("someone");
}

std::optional<GroupRecord> current_group_record(AppState& app, std::string_view group_id) {
  auto group = load_group(app, group_id);
  if (!group) return std::nullopt;
  auto display = load_display(app, group_id);
  if (!display) return std::nullopt;
  const Profile own = lock_state(app)->profile;
  return record_of_row(app, *group, *display, own);
}

asio::awaitable<void> push_group_update(AppState& app, std::string group_id,
                                        std::optional<std::vector<std::string>> only, std::vector<std::string> also) {
  auto record = current_group_record(app, group_id);
  if (!record) co_return;
  // The commands refuse what would not fit; a member's longer name from a newer card can still
  // push the record past the limit, and a record with shorter names is better than none.
  if (!shrink_group_record_to_fit(*record)) {
    logger_for(kMessengerLogTarget)->warn("group record of {} too large to send", group_id);
    co_return;
  }
  const std::string text = group_record_to_json(*record);
  std::vector<std::string> recipients;
  if (only) {
    recipients = *only;
  } else if (auto group = load_group(app, group_id)) {
    recipients = without(group->members, app.own_id_text);
  }
  recipients.insert(recipients.end(), also.begin(), also.end());
  recipients.erase(std::unique(recipients.begin(), recipients.end()), recipients.end());
  for (const std::string& recipient : recipients) {
    co_await send_or_queue(app, recipient, new_payload("gu", text, "", std::nullopt, now_ms(app)));
  }
}

asio::awaitable<void> resync_groups(AppState& app, std::string peer_id, bool force) {
  std::vector<GroupRow> groups;
  {
    auto db = lock_db(app);
    groups = active_group_ids(db.db());
  }
  co_await resync_groups(app, std::move(peer_id), force, groups);
}

asio::awaitable<void> resync_groups(AppState& app, std::string peer_id, bool force,
                                    const std::vector<GroupRow>& groups) {
  const std::int64_t now = now_ms(app);
  for (const GroupRow& group : groups) {
    if (group.admin != app.own_id_text || peer_id == app.own_id_text || !contains(group.members, peer_id)) continue;
    {
      auto db = lock_db(app);
      if (contains(group_ack_members(db.db(), group_record_ack_key(group.id, group.ver)), peer_id)) continue;
    }
    const std::string key = std::string("card").append(group.id).append(peer_id);
    {
      auto state = lock_state(app);
      auto mark = state->resend_marks.find(key);
      if (!force && mark != state->resend_marks.end() && now - mark->second <= kRecordResendPauseMs) continue;
      state->resend_marks[key] = now;
    }
    std::vector<std::string> only(1, peer_id);
    co_await push_group_update(app, group.id, std::move(only), std::vector<std::string>());
  }
}

asio::awaitable<void> redeliver_group_messages(AppState& app, std::string peer_id, bool force) {
  std::vector<GroupRow> groups;
  {
    auto db = lock_db(app);
    groups = active_group_ids(db.db());
  }
  co_await redeliver_group_messages(app, std::move(peer_id), force, groups);
}

asio::awaitable<void> redeliver_group_messages(AppState& app, std::string peer_id, bool force,
                                               const std::vector<GroupRow>& groups) {
  const std::int64_t now = now_ms(app);
  for (const GroupRow& group : groups) {
    if (!contains(group.members, peer_id)) continue;
    std::int64_t timer = 0;
    std::vector<MessageRow> messages;
    {
      auto db = lock_db(app);
      if (auto display = get_peer(db.db(), group.id)) timer = display->timer;
      messages = own_messages_since(db.db(), group.id, now - kRedeliveryWindowMs);
    }
    for (MessageRow& message : messages) {
      {
        auto db = lock_db(app);
        if (contains(group_ack_members(db.db(), message.id), peer_id)) continue;
      }
      const std::string key = message.id + peer_id;
      {
        auto state = lock_state(app);
        auto mark = state->resend_marks.find(key);
        if (!force && mark != state->resend_marks.end() && now - mark->second <= kMessageResendPauseMs) continue;
        state->resend_marks[key] = now;
      }
      if (message.kind == "file" || message.kind == "image" || message.kind == "voice") {
        if (app.media.resend_media) co_await app.media.resend_media(app, peer_id, std::move(message));
      } else {
        Payload payload = add_group_tag(message_payload(message, timer, now_ms(app)), group.id);
        co_await send_to_peer(app, peer_id, std::move(payload), true);
      }
    }
  }
}

asio::awaitable<void> resend_group_leaves(AppState& app, std::string peer_id, bool force) {
  std::vector<GroupLeave> leaves;
  {
    auto db = lock_db(app);
    leaves = group_leaves(db.db());
  }
  const std::int64_t now = now_ms(app);
  for (const GroupLeave& leave : leaves) {
    auto group = load_group(app, leave.id);
    if (!group) {
      // The group's rows went (a cleared chat keeps them; only erasing everything does not).
      auto db = lock_db(app);
      if (auto done = delete_group_leave(db.db(), leave.id); !done) log_unsaved("leave of " + leave.id, done.error());
      continue;
    }
    if (peer_id == app.own_id_text) continue;
    if (leave.handover) {
      if (!contains(group->members, peer_id)) continue;
      {
        auto db = lock_db(app);
        if (contains(group_ack_members(db.db(), group_record_ack_key(group->id, group->ver)), peer_id)) continue;
      }
      if (!claim_resend(app, "handover" + group->id + peer_id, now, kLeaveResendPauseMs, force)) continue;
      std::vector<std::string> only(1, peer_id);
      co_await push_group_update(app, group->id, std::move(only), std::vector<std::string>());
    } else {
      if (peer_id != group->admin) continue;
      if (!claim_resend(app, "leave" + group->id + peer_id, now, kLeaveResendPauseMs, force)) continue;
      co_await send_to_peer(app, peer_id, leave_payload(app, group->id, group->ver), true);
    }
  }
}

asio::awaitable<void> tell_held_versions(AppState& app, std::string peer_id) {
  if (peer_id == app.own_id_text) co_return;
  std::vector<GroupRow> groups;
  {
    auto db = lock_db(app);
    groups = active_group_ids(db.db());
  }
  for (const GroupRow& group : groups) {
    if (!contains(group.members, app.own_id_text) || !contains(group.members, peer_id)) continue;
    if (group.admin != peer_id && group.admin != app.own_id_text) continue;
    co_await send_group_ack(app, peer_id, group.id.substr(kGroupPrefix.size()), group.ver);
  }
}

asio::awaitable<void> decide_leaves_held_before(AppState& app) {
  Result<std::vector<HeldLeave>> held = [&] {
    auto db = lock_db(app);
    return held_leaves(db.db());
  }();
  if (!held) {
    log_unsaved("held leaves", held.error());
    co_return;
  }
  for (const HeldLeave& leave : *held) {
    std::optional<Json> payload = read_json_object(leave.payload);
    std::optional<PeerRow> sender = load_peer(app, leave.member);
    if (!payload || !sender || sender->blocked) {
      auto db = lock_db(app);
      log_unsaved("held leave of " + leave.member, drop_held_leave(db.db(), leave.member, leave.group_id));
      continue;
    }
    co_await settle_leave(app, *sender, *payload, leave.group_id, true);
  }
}

asio::awaitable<void> send_group_ack(AppState& app, std::string admin, std::string group_hex, std::int64_t version,
                                     bool held_other) {
  Payload ack = new_payload("gua", group_hex, "", std::nullopt, now_ms(app));
  ack["v"] = version;
  if (held_other) ack[kAckHeldOtherKey] = true;
  // The count orders the member's leaves after this acknowledgement at the admin.
  add_sent_count(app, ack);
  co_await send_or_queue(app, std::move(admin), std::move(ack));
}

asio::awaitable<void> handle_group_kind(AppState& app, const PeerRow& sender, const Payload& payload) {
  const std::string kind = json_str(payload, "k");
  if (kind == "gu") {
    co_await on_group_update(app, sender, payload);
  } else if (kind == "gl") {
    co_await on_group_leave(app, sender, payload);
  } else if (kind == "gua") {
    co_await on_group_ack(app, sender, payload);
  }
}

asio::awaitable<Result<std::string>> create_group(AppState& app, std::string name, std::string emoji,
                                                  std::vector<std::string> members) {
  const std::string group_id = std::string(kGroupPrefix) + new_message_id().substr(0, 16);
  const Bytes random = os_random_bytes(1);
  const std::int64_t color = kGroupColors[random[0] % 6];

  std::vector<std::string> kept = {app.own_id_text};
  std::vector<std::string> no_room;  // people past the limit, named in the group's first lines
  for (const std::string& id : members) {
    if (contains(kept, id) || contains(no_room, id) || is_group_convo(id)) continue;
    auto row = load_peer(app, id);
    if (!row || row->blocked || is_group_convo(row->id)) continue;
    (kept.size() < kGroupMemberLimit ? kept : no_room).push_back(id);
  }

  const GroupRow row{.id = group_id, .admin = app.own_id_text, .members = kept, .ver = 1, .active = true};
  const GroupDisplay display{
      .name = group_name_or_default(name), .emoji = group_emoji_or_default(std::move(emoji)), .color = color};
  if (!group_change_fits(app, std::nullopt, std::nullopt, row, display)) co_return group_too_big();
  std::vector<std::string> lines = {"You created the group"};
  if (!no_room.empty()) lines.push_back(not_added_text(app, no_room));
  if (auto stored = store_own_group(app, row, display.name, display.emoji, display.color, lines); !stored) {
    co_return not_saved("new group", stored.error());
  }
  app.notifier->mark_changed();
  co_await push_group_update(app, group_id, std::nullopt, std::vector<std::string>());
  co_return group_id;
}

asio::awaitable<Result<void>> add_to_group(AppState& app, std::string group_id, std::vector<std::string> people) {
  auto group = load_group(app, group_id);
  if (!group) co_return fail(Errc::kNotFound, kNoSuchGroupText);
  std::vector<std::string> candidates;
  for (const std::string& id : people) {
    // A group id would take a member slot and fill an outbox with payloads nobody can open.
    if (contains(group->members, id) || is_group_convo(id)) continue;
    auto row = load_peer(app, id);
    if (row && !row->blocked) candidates.push_back(id);
  }
  if (candidates.empty()) co_return Result<void>();

  group = load_group(app, group_id);
  auto display = load_display(app, group_id);
  if (!group || group->admin != app.own_id_text || !group->active || !display) {
    app.notifier->mark_changed();
    co_return Result<void>();
  }
  std::vector<std::string> members = group->members;
  members.insert(members.end(), candidates.begin(), candidates.end());
  members = capped_members(members);
  std::vector<std::string> added;
  for (const std::string& id : members) {
    if (!contains(group->members, id)) added.push_back(id);
  }
  std::vector<std::string> no_room;
  for (const std::string& id : candidates) {
    if (!contains(members, id) && !contains(no_room, id)) no_room.push_back(id);
  }
  // A full group takes no one: nothing is stored or sent, and the answer says who did not fit.
  if (added.empty()) co_return group_full(app, no_room);
  GroupRow row = *group;
  row.members = std::move(members);
  row.ver = group->ver + 1;
  row.active = true;
  if (!group_change_fits(app, group, display, row, *display)) co_return group_too_big();
  // A former member whose leave this device applied may not have had the record that left it out
  // (it went to the others): that one comes first, so its leave is settled and the next one is an
  // add, not a record it answers with its leave again.
  std::vector<std::string> former;
  {
    auto db = lock_db(app);
    for (const std::string& id : added) {
      if (acked_any_group_record(db.db(), group_id, id)) former.push_back(id);
    }
  }
  if (!former.empty()) co_await push_group_update(app, group_id, std::move(former), std::vector<std::string>());
  const std::string line = "You added " + joined_names(app, added);
  Result<void> stored{};
  {
    auto db = lock_db(app);
    stored = all_or_nothing(db.db(), [&]() -> Result<void> {
      KOR_TRY(store_group(app, db.db(), row, display->name, display->emoji, display->color, {line}));
      return note_added(app, db.db(), group_id, added, row.ver);
    });
  }
  if (!stored) co_return not_saved("group members", stored.error());
  app.notifier->mark_changed();
  co_await push_group_update(app, group_id, std::nullopt, std::vector<std::string>());
  // Those who fit are in; the answer names the rest.
  if (!no_room.empty()) co_return group_full(app, no_room);
  co_return Result<void>();
}

asio::awaitable<Result<void>> remove_from_group(AppState& app, std::string group_id, std::string member) {
  const std::string name = name_in_sentence(app, member);
  auto group = load_group(app, group_id);
  auto display = load_display(app, group_id);
  // Removing oneself would leave a record whose admin is no member: every device drops it and
  // the admin would re-send it for ever. Leaving is the way out.
  if (!group || group->admin != app.own_id_text || !group->active || !display || member == app.own_id_text) {
    app.notifier->mark_changed();
    co_return Result<void>();
  }
  GroupRow row = *group;
  row.members = capped_members(without(group->members, member));
  row.ver = group->ver + 1;
  row.active = true;
  Result<void> stored{};
  {
    auto db = lock_db(app);
    stored = all_or_nothing(db.db(), [&]() -> Result<void> {
      KOR_TRY(store_group(app, db.db(), row, display->name, display->emoji, display->color, {"You removed " + name}));
      // A leave of the member's held here goes with it: its removal says the rest. Whatever the
      // member dated by now (its newest leave mark) is settled by this record once it is added back.
      return note_member_out(db.db(), member, group_id, std::nullopt);
    });
  }
  if (!stored) co_return not_saved("group members", stored.error());
  app.notifier->mark_changed();
  std::vector<std::string> also(1, member);
  co_await push_group_update(app, group_id, std::nullopt, std::move(also));
  co_return Result<void>();
}

asio::awaitable<Result<void>> rename_group(AppState& app, std::string group_id, std::string name, std::string emoji) {
  auto group = load_group(app, group_id);
  if (!group) co_return fail(Errc::kNotFound, kNoSuchGroupText);
  if (group->admin != app.own_id_text || !group->active) co_return Result<void>();
  auto stored = load_display(app, group_id);
  const GroupDisplay display{.name = group_name_or_default(name),
                             .emoji = group_emoji_or_default(truncate_chars(emoji, kGroupEmojiChars)),
                             .color = stored ? stored->color : 0};
  GroupRow row = *group;
  row.ver = group->ver + 1;
  row.active = true;
  if (!group_change_fits(app, group, stored, row, display)) co_return group_too_big();
  if (auto saved = store_group(app, row, display.name, display.emoji, display.color, {"You renamed the group"});
      !saved) {
    co_return not_saved("group name", saved.error());
  }
  app.notifier->mark_changed();
  co_await push_group_update(app, group_id, std::nullopt, std::vector<std::string>());
  co_return Result<void>();
}

Result<void> check_own_profile_fits(AppState& app, const Profile& profile) {
  std::vector<GroupRow> groups;
  {
    auto db = lock_db(app);
    groups = active_group_ids(db.db());
  }
  const Profile current = lock_state(app)->profile;
  for (const GroupRow& group : groups) {
    if (group.admin != app.own_id_text || !contains(group.members, app.own_id_text)) continue;
    auto display = load_display(app, group.id);
    if (!display) continue;
    if (!change_fits(record_of_row(app, group, *display, current), record_of_row(app, group, *display, profile))) {
      return group_too_big();
    }
  }
  return {};
}

asio::awaitable<Result<void>> leave_group(AppState& app, std::string group_id) {
  auto group = load_group(app, group_id);
  if (!group) co_return Result<void>();
  auto display = load_display(app, group_id);
  if (!display) co_return Result<void>();
  // Out already (left, or removed by the admin): there is nobody to tell and no line to write. A
  // leave to the members of a group that no longer holds this device would only disturb them.
  if (!group->active || !contains(group->members, app.own_id_text)) co_return fail(Errc::kGone, kNotInGroupText);
  const std::vector<std::string> lines = {"You left the group"};
  const std::vector<std::string> rest = without(group->members, app.own_id_text);
  const bool handover = group->admin == app.own_id_text && !rest.empty();
  // What this device keeps: the group without itself, inactive; after a hand-over, under the new
  // admin with the hand-over's version, so the record pushed below is the hand-over record.
  GroupRow row = *group;
  row.members = rest;
  row.active = false;
  if (handover) {
    row.admin = rest.front();
    row.ver = group->ver + 1;
  }
  Result<void> stored{};
  {
    auto db = lock_db(app);
    stored = all_or_nothing(db.db(), [&]() -> Result<void> {
      // Kept until the group confirms it: a notice waiting in an outbox does not outlive a restart.
      if (contains(group->members, app.own_id_text) && !rest.empty()) {
        KOR_TRY(put_group_leave(db.db(), group_id, handover));
      }
      // Kept while the user stays out: a stranger's group the user left no longer counts against the
      // strangers' caps.
      KOR_TRY(mark_group_left(db.db(), group_id));
      return store_group(app, db.db(), row, display->name, display->emoji, display->color, lines);
    });
  }
  if (!stored) co_return not_saved("leaving " + group_id, stored.error());
  app.notifier->mark_changed();
  if (handover) {
    co_await push_group_update(app, group_id, rest, std::vector<std::string>());
  } else {
    for (const std::string& id : rest) co_await send_or_queue(app, id, leave_payload(app, group_id, group->ver));
  }
  co_return Result<void>();
}

Json group_view_json(AppState& app, sqlite3* db, const SharedState& state, std::string_view convo) {
  auto group = get_group(db, convo);
  if (!group) return nullptr;
  Json members = Json::array();
  std::uint64_t reachable = 0;
  for (const std::string& id : group->members) {
    if (state.nearby.contains(id)) ++reachable;
    PeerRow row = get_peer(db, id).value_or(unknown_peer(id));
    if (id == app.own_id_text) {
      row.name = "You";
      row.emoji = state.profile.emoji;
      row.color = state.profile.color;
    }
    members.push_back(peer_to_json(row));
  }
  // Out of it, the user either left or was removed.
  bool removed = false;
  if (!group->active) {
    auto left = has_left_group(db, convo);
    removed = left && !*left;
  }
  Json view = Json::object();
  view["admin"] = group->admin;
  view["active"] = group->active;
  view["removed"] = removed;
  view["members"] = std::move(members);
  view["reachable"] = reachable;
  return view;
}

}  // namespace korvane::app
