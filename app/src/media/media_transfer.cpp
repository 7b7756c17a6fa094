// Transfers between peers: announcing own media messages, carrying out the chunk engine's actions
// (sealed chunks, acknowledgements, completion notices, deliveries) and taking what peers send.
//
// The database lock and the media lock are never held together here, and neither across a wait:
// each is taken around one statement or one engine call.
#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <variant>

#include "korvane/app/media/media.hpp"
#include "korvane/app/media/media_commands.hpp"
#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/core/board_text.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/media_dir.hpp"
#include "korvane/core/seal.hpp"
#include "korvane/core/transfer_file.hpp"

namespace korvane::app {
namespace {

namespace action = core::transfer_action;

// What the chats that are still a request can have here. Each such chat: 64 MiB of files stored or
// coming in (as their announcements give their sizes), at most 4 of them coming in at once; all
// such chats together: 256 MiB. A file counts while it is stored here or its transfer goes on: not
// once its transfer has failed its check or been forgotten, its message has expired or is gone (a
// cleared chat), or nothing has moved it for 15 minutes (a stranger who walked away). A blocked
// chat counts no more. A transfer that stopped counting takes no chunks until its file is announced
// again and fits.
constexpr std::size_t kRequestIncomingMax = 4;
constexpr std::int64_t kRequestBytesMax = std::int64_t{64} * 1024 * 1024;
constexpr std::int64_t kRequestBytesAllMax = std::int64_t{256} * 1024 * 1024;
constexpr std::uint64_t kRequestTransferIdleMs = 15 * 60 * 1000;
// A file's name in a notification: as much as a notification shows on one line.
constexpr std::size_t kNotifiedNameUnits = 40;
// The media received in one-to-one chats not accepted and not blocked (flags read as 1 or not 1,
// as a peer row is read).
constexpr char kRequestMedia[] =
    "SELECT m.id AS id, m.convo AS convo, CASE WHEN json_valid(m.body) THEN "
    "COALESCE(CAST(json_extract(m.body,'$.size') AS INTEGER),0) ELSE 0 END AS size, m.expires AS expires "
    "FROM messages AS m JOIN peers AS p ON p.id=m.convo WHERE p.accepted<>1 AND p.blocked<>1 AND m.mine=0 AND "
    "m.kind IN ('image','file','voice') AND m.convo NOT LIKE 'g:%'";

// One received file of a chat that is still a request.
struct RequestFile {
  std::string id{};
  std::string convo{};
  std::int64_t size = 0;
  std::int64_t expires = 0;
};

std::optional<MessageRow> read_message_row(AppState& app, std::string_view id) {
  auto db = lock_db(app);
  return get_message(db.db(), id);
}

void raise_status(AppState& app, const std::string& id, std::int64_t status) {
  const std::array<std::string, 1> ids = {id};
  auto db = lock_db(app);
  // Left lower, the status rises with the next announcement's answer.
  if (auto raised = raise_message_status(db.db(), ids, status); !raised) log_unsaved("status of " + id, raised.error());
}

// Seals a chunk frame for the peer and hands it to the transport along a known route only. A peer
// without usable keys gets nothing: a later announcement sends the chunk again.
asio::awaitable<void> send_chunk(AppState& app, const action::Chunk& chunk) {
  auto keys = peer_keys(app, core::peer_id_text(chunk.peer));
  if (!keys) co_return;
  Bytes packet = core::seal_packet_to_peer(app.identity, *keys, chunk.frame);
  (void)co_await app.transport->request(std::move(packet), chunk.peer, false);
}

asio::awaitable<core::TransferActions> resend_action(AppState& app, const action::Resend& resend) {
  auto message = read_message_row(app, resend.fid);
  if (!message || !message->mine || !is_media_kind(message->kind)) co_return core::TransferActions{};
  co_return co_await send_media_message(app, std::move(*message), core::peer_id_text(resend.peer),
                                        Announce::kScheduled);
}

void record_delivery(AppState& app, const action::Delivered& delivered) {
  auto message = read_message_row(app, delivered.fid);
  if (message && is_group_convo(message->convo)) {
    auto db = lock_db(app);
    // Without the member's ack row the file is announced to the member again, and its "fd" comes
    // again.
    if (auto noted = add_group_ack(db.db(), delivered.fid, core::peer_id_text(delivered.peer)); !noted) {
      log_unsaved("file ack of " + delivered.fid, noted.error());
      return;
    }
  }
  raise_status(app, delivered.fid, kStatusDelivered);
  app.notifier->mark_changed();
}

// Whether a routine announcement of `fid` to `peer` waits for the transfer's back-off.
bool held_back(AppState& app, std::string_view fid, std::string_view peer) {
  const auto peer_id = core::parse_peer_id(peer);
  if (!peer_id) return false;
  const std::int64_t clock = media_clock(app);
  auto guard = lock_media(app);
  const core::State* state = load_transfers(held_media(guard), app.data_dir);
  if (state == nullptr) return false;
  const auto found = state->outgoing.find(core::out_key(fid, *peer_id));
  return found != state->outgoing.end() &&
         core::reannounce_held(found->second, static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock)));
}

// The conversation a received payload belongs to: its group, or the sender's own chat.
std::string payload_convo(const PeerRow& sender, const Payload& payload) {
  const std::string tag = read_group_tag(payload);
  return tag.empty() ? sender.id : std::string(kGroupPrefix) + tag;
}

Result<std::vector<RequestFile>> read_request_files(sqlite3* db) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kRequestMedia));
  std::vector<RequestFile> files;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) {
    files.push_back(RequestFile{.id = KOR_TRY(column_text(stmt.get(), "id", 0)),
                                .convo = KOR_TRY(column_text(stmt.get(), "convo", 1)),
                                .size = std::max<std::int64_t>(0, KOR_TRY(column_int(stmt.get(), "size", 2))),
                                .expires = KOR_TRY(column_int(stmt.get(), "expires", 3))});
  }
  return files;
}

// The files received in chats that are still a request; nothing when the read fails.
std::optional<std::vector<RequestFile>> request_files(AppState& app) {
  auto db = lock_db(app);
  auto files = read_request_files(db.db());
  return files ? std::optional(std::move(*files)) : std::nullopt;
}

// An incoming transfer that something moved within the idle limit.
bool transfer_alive(const core::In& in, std::uint64_t media_now) {
  return in.last >= media_now || media_now - in.last <= kRequestTransferIdleMs;
}

enum class Counted { kNo, kStored, kComing };

// Whether a request chat's file counts against its bounds at `wall` (ms since the epoch) and
// `media_now` (the media clock), and how.
Counted request_file_counts(const core::State& state, const RequestFile& file, std::int64_t wall,
                            std::uint64_t media_now) {
  if (file.expires > 0 && file.expires <= wall) return Counted::kNo;
  if (auto in = state.incoming.find(file.id); in != state.incoming.end()) {
    return transfer_alive(in->second, media_now) ? Counted::kComing : Counted::kNo;
  }
  return core::has_file(state.folder, file.id) ? Counted::kStored : Counted::kNo;
}

// Whether the announcement of `fid` (`size` bytes) in the request chat `chat` may be taken: its file
// counts already (stored here, or coming in), or it fits every bound.
bool request_fits(const core::State& state, const std::vector<RequestFile>& files, std::string_view chat,
                  std::string_view fid, std::int64_t size, std::int64_t wall, std::uint64_t media_now) {
  std::int64_t chat_bytes = 0;
  std::int64_t all_bytes = 0;
  std::size_t chat_coming = 0;
  for (const RequestFile& file : files) {
    const Counted counted = request_file_counts(state, file, wall, media_now);
    if (counted == Counted::kNo) continue;
    if (file.id == fid) return true;
    all_bytes += file.size;
    if (file.convo != chat) continue;
    chat_bytes += file.size;
    if (counted == Counted::kComing) ++chat_coming;
  }
  return chat_coming < kRequestIncomingMax && chat_bytes <= kRequestBytesMax - size &&
         all_bytes <= kRequestBytesAllMax - size;
}

// Whether the file kept here as `id` from `sender` belongs to a chat that is still a request: the
// sender is not accepted and the file is not a group's.
bool in_request_chat(AppState& app, std::uint64_t sender, std::string_view id) {
  auto db = lock_db(app);
  auto peer = get_peer(db.db(), core::peer_id_text(sender));
  if (!peer || peer->accepted) return false;
  auto message = get_message(db.db(), id);
  return message && !is_group_convo(message->convo);
}

// A repeated announcement passes only when it would change nothing of the stored message. A name
// an earlier build kept is compared as this build keeps it, so a transfer under way across the
// update goes on.
bool same_announcement(const MessageRow& stored, const PeerRow& sender, std::string_view convo,
                       const core::Meta& meta) {
  if (stored.mine || stored.sender != sender.id || stored.convo != convo || !is_media_kind(stored.kind)) return false;
  auto stored_meta = core::parse_meta(stored.body);
  if (!stored_meta) return false;
  stored_meta->name = kept_file_name(stored_meta->name);
  return *stored_meta == meta;
}

void notify_new_file(AppState& app, const PeerRow& sender, const std::string& convo, const MessageRow& row,
                     const core::Meta& meta) {
  if (!pref_enabled(app, "notifications")) return;
  const bool in_group = is_group_convo(convo);
  // A long name is cut in its middle: the end of a line is what a notification cuts off, and the
  // end of a file's name is its type.
  std::string preview = media_preview(row.kind, meta);
  if (row.kind == "file") preview = core::middle_cut_file_name(preview, kNotifiedNameUnits);
  const std::string text = sender_line(in_group, sender, preview);
  std::string title;
  if (in_group) {
    auto db = lock_db(app);
    auto group = get_peer(db.db(), convo);
    title = group ? group->name : "Group";
  } else {
    const std::string name = core::shown_name(sender.name);
    title = sender.accepted ? name : name + " (message request)";
  }
  app.notifier->notify(title, text);
}

Result<std::optional<RemovedMessage>> removed_record(AppState& app, const PeerRow& sender, std::string_view convo,
                                                     std::string_view fid) {
  auto db = lock_db(app);
  return read_removed_message(db.db(), sender.id, convo, fid);
}

// Another person's removed message with this id, in any conversation, or the sender's elsewhere.
constexpr char kOthersRemoved[] = "SELECT 1 FROM removed_messages WHERE id=?1 AND NOT (sender=?2 AND convo=?3) LIMIT 1";

// Where a received file is kept here: its id here (its name in the media folder and its key in the
// transfer state) and the sender's message held for it, if any.
struct FileHome {
  std::string id{};
  std::optional<MessageRow> held{};
};

// Whether anything here other than `sender`'s file `fid` of `convo` answers to `fid`: a message of
// anyone held under it or naming it on the wire, another's removed message under it (whose file's
// marker may be in the folder), or a file, transfer or announcement in the media state that is not
// the sender's announcement of it. A marker that no other's removal explains is the sender's own
// (a folder from before removals were recorded), so its file stays answered done.
Result<bool> file_id_taken(AppState& app, const PeerRow& sender, std::uint64_t sender_id, std::string_view convo,
                           std::string_view fid) {
  {
    auto db = lock_db(app);
    if (KOR_TRY(message_id_taken(db.db(), fid))) return true;
    CachedStmt stmt = KOR_TRY(cached_statement(db.db(), kOthersRemoved));
    KOR_TRY(bind_text(stmt.get(), 1, fid));
    KOR_TRY(bind_text(stmt.get(), 2, sender.id));
    KOR_TRY(bind_text(stmt.get(), 3, convo));
    if (KOR_TRY(step(stmt.get())) == Step::kRow) return true;
  }
  auto guard = lock_media(app);
  const core::State* state = load_transfers(held_media(guard), app.data_dir);
  if (state == nullptr) return fail(Errc::kIo, "the transfer state is not readable");
  const std::string id(fid);
  if (auto announced = state->announced.find(id); announced != state->announced.end()) {
    return announced->second.from != sender_id || announced->second.convo != convo;
  }
  return state->incoming.contains(id) || state->mine.contains(id) || core::has_file(state->folder, id);
}

// The id here of `sender`'s file `fid` of `convo`. Received files are kept by their id here, so
// two senders' files under one id on the wire never meet: the sender's message held for it keeps
// its id; a new one is kept under `fid` unless something else here answers to it, and then under
// a new id of its own (with `fid` as its origin), as a text would be. Unreadable, nothing: the
// next announcement asks again.
std::optional<FileHome> file_home(AppState& app, const PeerRow& sender, std::uint64_t sender_id, std::string_view convo,
                                  std::string_view fid) {
  Result<std::optional<MessageRow>> held = [&] {
    auto db = lock_db(app);
    return read_held_message(db.db(), sender.id, convo, fid);
  }();
  if (!held) return std::nullopt;
  if (*held) return FileHome{.id = (*held)->id, .held = std::move(*held)};
  const Result<bool> taken = file_id_taken(app, sender, sender_id, convo, fid);
  if (!taken) return std::nullopt;
  if (!*taken) return FileHome{.id = std::string(fid)};
  // A new id names no message, and nothing in the media folder or its state either.
  for (;;) {
    Result<std::string> fresh = [&] {
      auto db = lock_db(app);
      return unused_message_id(db.db(), core::new_random_id);
    }();
    if (!fresh) return std::nullopt;
    auto guard = lock_media(app);
    const core::State* state = load_transfers(held_media(guard), app.data_dir);
    if (state == nullptr) return std::nullopt;
    const core::MediaDir dir(state->folder);
    const bool named = dir.is_regular(*fresh) || dir.is_regular(*fresh + std::string(core::kPartSuffix)) ||
                       dir.is_regular(*fresh + std::string(core::kGoneSuffix));
    if (!named && !state->announced.contains(*fresh) && !state->incoming.contains(*fresh)) {
      return FileHome{.id = std::move(*fresh)};
    }
  }
}

asio::awaitable<void> on_file(AppState& app, const PeerRow& sender, std::uint64_t sender_id, const Payload& payload) {
  auto announced = read_file_announcement(payload);
  if (!announced) co_return;
  // The name is kept as it is shown and saved here, before anything compares or stores it.
  announced->meta.name = kept_file_name(announced->meta.name);
  const core::Meta& meta = announced->meta;
  const std::string convo = payload_convo(sender, payload);
  // A file the user removed stays removed, as one whose file is gone: the sender is told it is
  // done with ("fd"), which ends its transfer as a finished file does, so it stops announcing and
  // sending chunks. One its sender deleted before it came is stored as deleted and not fetched.
  // Unreadable, the next announcement asks.
  auto removed = removed_record(app, sender, convo, meta.fid);
  if (!removed) co_return;
  if (*removed && !(*removed)->deleted_by_sender) {
    co_await send_or_queue(app, sender.id, file_done_payload(meta.fid, now_ms(app)));
    co_return;
  }
  // Everything kept for the file is kept under its id here; what goes out names `meta.fid`.
  std::optional<FileHome> home = file_home(app, sender, sender_id, convo, meta.fid);
  if (!home) co_return;
  const std::string& id = home->id;
  bool gone = false;
  {
    auto guard = lock_media(app);
    const core::State* state = load_transfers(held_media(guard), app.data_dir);
    if (state == nullptr) co_return;
    gone = core::is_gone(state->folder, id);
  }
  if (gone) {
    co_await send_or_queue(app, sender.id, file_done_payload(meta.fid, now_ms(app)));
    co_return;
  }
  if (home->held && !same_announcement(*home->held, sender, convo, meta)) co_return;
  // A stranger cannot fill the disk: a file from a chat that is still a request must fit, unless it
  // counts already.
  const bool request = !is_group_convo(convo) && !sender.accepted;
  std::optional<std::vector<RequestFile>> files;
  if (request && !(files = request_files(app))) co_return;
  const std::int64_t wall = now_ms(app);
  const auto clock = static_cast<std::uint64_t>(std::max<std::int64_t>(0, media_clock(app)));
  std::optional<core::TransferActions> actions;
  {
    auto guard = lock_media(app);
    core::State* state = load_transfers(held_media(guard), app.data_dir);
    if (state == nullptr) co_return;
    if (request && !request_fits(*state, *files, sender.id, id, meta.size, wall, clock)) co_return;
    actions = core::note_announcement(*state, id, sender_id, convo, meta, clock);
    // Its bytes are awaited from now on, unless they were already (a repeated announcement without
    // any of them since keeps its first time).
    if (actions && state->incoming.contains(id)) {
      held_media(guard).awaited.try_emplace(id, MediaState::Awaited{.since = static_cast<std::int64_t>(clock)});
    }
  }
  if (!actions) co_return;

  const std::int64_t now = now_ms(app);
  MessageRow row{.id = id,
                 .convo = convo,
                 .sender = sender.id,
                 .kind = announced->kind,
                 .body = core::meta_to_json(meta),
                 .ts = now,
                 .status = kStatusUnread,
                 .mine = false,
                 .expires = announced->timer_seconds > 0 ? now + announced->timer_seconds * 1000 : 0};
  if (id != meta.fid) row.origin = meta.fid;
  if (announced->reply) {
    row.reply_to = announced->reply->reply_to;
    row.quote = announced->reply->quote;
    row.quote_author = announced->reply->quote_author;
  }
  Result<Stored> inserted = [&] {
    auto db = lock_db(app);
    return insert_inbound_message(db.db(), row);
  }();
  if (!inserted) {
    // No message, so no answer: a file already here would be told done ("fd") for a message this
    // device does not hold, and chunks for it are dropped. The next announcement brings it again.
    log_unsaved("file " + meta.fid + " from " + sender.id, inserted.error());
    co_return;
  }
  if (*removed) co_return;
  co_await run_transfer_step(app, std::move(*actions));
  if (*inserted == Stored::kAlreadyThere) co_return;
  co_await apply_early_changes(app, meta.fid, sender.id);
  bool read_now = false;
  {
    auto state = lock_state(app);
    read_now = state->focused && state->open_chat_id == convo;
  }
  if (read_now) {
    // A mark the store refuses is logged there; the file stays unread.
    (void)co_await open_chat_read(app, convo);
  } else {
    notify_new_file(app, sender, convo, row, meta);
  }
}

// fa and fd name an own media message of the sender's chat, or of a group the sender is in.
asio::awaitable<void> on_file_reply(AppState& app, const PeerRow& sender, std::uint64_t sender_id,
                                    const Payload& payload, bool done) {
  const std::string fid = read_file_reference(payload);
  auto message = read_message_row(app, fid);
  if (!message || !message->mine || !is_media_kind(message->kind)) co_return;
  if (message->convo != sender.id &&
      !(is_group_convo(message->convo) && is_group_member(app, message->convo, sender.id))) {
    co_return;
  }
  const std::int64_t clock = media_clock(app);
  core::TransferActions actions;
  {
    auto guard = lock_media(app);
    core::State* state = load_transfers(held_media(guard), app.data_dir);
    if (state == nullptr) co_return;
    actions =
        done ? core::on_file_done(*state, sender_id, fid)
             : core::on_chunk_ack(*state, sender_id, fid, read_chunk_index(payload), static_cast<std::uint64_t>(clock));
  }
  co_await run_transfer_step(app, std::move(actions));
}

// The media job's view of the media state: one session per taking of the media lock.
class Session final : public MediaSession {
 public:
  explicit Session(AppState& app) : app_(app), guard_(lock_media(app)), media_(held_media(guard_)) {}

  std::int64_t clock_offset() override { return media_.clock_offset; }
  std::int64_t last_sweep() override { return media_.last_sweep; }
  void set_last_sweep(std::int64_t ms) override { media_.last_sweep = ms; }
  void clear_folder_cache() override { media_.listing.reset(); }
  bool load_transfers() override {
    state_ = app::load_transfers(media_, app_.data_dir);
    return state_ != nullptr;
  }
  std::filesystem::path transfer_folder() override { return state().folder; }
  std::vector<OutgoingTransfer> outgoing() override {
    std::vector<OutgoingTransfer> list;
    for (const auto& [key, out] : state().outgoing) {
      list.push_back(OutgoingTransfer{.key = key,
                                      .peer = out.peer,
                                      .fid = out.fid,
                                      .last = static_cast<std::int64_t>(out.last),
                                      .wait = core::reannounce_wait_ms(out.away ? 0 : out.quiet)});
    }
    return list;
  }
  std::vector<std::string> incoming_ids() override {
    std::vector<std::string> ids;
    for (const auto& [fid, in] : state().incoming) ids.push_back(fid);
    return ids;
  }
  std::set<std::string> incoming_active_since(std::int64_t media_ms) override {
    std::set<std::string> ids;
    for (const auto& [fid, in] : state().incoming) {
      if (static_cast<std::int64_t>(in.last) >= media_ms) ids.insert(fid);
    }
    return ids;
  }
  void set_last(const std::string& key, std::int64_t media_ms) override {
    auto found = state().outgoing.find(key);
    if (found == state().outgoing.end()) return;
    core::Out& out = found->second;
    out.last = static_cast<std::uint64_t>(std::max<std::int64_t>(0, media_ms));
    // Back after an absence: the schedule starts over with this announcement.
    if (out.away) out.quiet = 0;
    out.away = false;
    ++out.quiet;
  }
  void note_out_of_range(const std::string& key) override {
    auto found = state().outgoing.find(key);
    if (found != state().outgoing.end()) found->second.away = true;
  }
  void retain_announced(const std::set<std::string>& keep) override {
    std::erase_if(state().announced, [&keep](const auto& entry) { return !keep.contains(entry.first); });
  }
  void retain_mine(const std::set<std::string>& keep) override {
    std::erase_if(state().mine, [&keep](const std::string& fid) { return !keep.contains(fid); });
  }
  void forget_file(const std::string& fid) override { core::forget_file(state(), fid); }
  bool dirty() override { return state().dirty; }
  void mark_dirty() override { state().dirty = true; }
  void save_transfers() override {
    // Still dirty, the state is written again by the next tick.
    if (auto saved = core::save_transfers(state()); !saved) {
      logger_for(kMediaLogTarget)->warn("transfer state not saved: {}", saved.error().detail);
    }
  }

 private:
  // The calls after load_transfers() need its state; without one they work on an empty one.
  core::State& state() {
    if (state_ == nullptr && !load_transfers()) return unavailable_;
    return *state_;
  }

  AppState& app_;
  MediaGuard guard_;
  MediaState& media_;
  core::State* state_ = nullptr;
  core::State unavailable_{};
};

// Each run of the media job: a file announced to this computer whose bytes have not come for
// kBytesAwaitedMs is shown as no longer available (the snapshot lists it so), and the page is told
// once. Entries whose transfer ended otherwise (done, forgotten) go.
void tell_bytes_not_coming(AppState& app) {
  bool tell = false;
  {
    auto guard = lock_media(app);
    MediaState& media = held_media(guard);
    const core::State* state = load_transfers(media, app.data_dir);
    if (state == nullptr) return;
    const std::int64_t clock = now_ms(app) + media.clock_offset;
    for (auto it = media.awaited.begin(); it != media.awaited.end();) {
      if (!state->incoming.contains(it->first)) {
        it = media.awaited.erase(it);
        continue;
      }
      if (!it->second.told && clock - it->second.since >= kBytesAwaitedMs) {
        it->second.told = true;
        tell = true;
      }
      ++it;
    }
  }
  if (tell) app.notifier->mark_changed();
}

// The record owns the port, so the port's reference to it lives as long as the port is used.
class UpkeepPort final : public MediaUpkeepPort {
 public:
  explicit UpkeepPort(AppState& app) : app_(app) {}
  std::unique_ptr<MediaSession> lock_media() override { return std::make_unique<Session>(app_); }
  void remove_media(AppState& app, std::string_view message_id) override { app::remove_media(app, message_id); }
  asio::awaitable<void> run_transfer_step(AppState& app, std::vector<AnnounceAction> announcements) override {
    tell_bytes_not_coming(app);
    // Pieces that found this computer's disk full, written again: each that still finds no room
    // is held again; the first that finds it ends the sentence and asks its sender for the rest.
    std::map<std::string, std::vector<MediaState::HeldPiece>> held;
    {
      auto guard = app::lock_media(app);
      held.swap(held_media(guard).held_pieces);
    }
    for (auto& [id, pieces] : held) {
      for (MediaState::HeldPiece& piece : pieces) co_await take_chunk(app, piece.source, std::move(piece.plaintext));
    }
    core::TransferActions actions;
    // Transfers that could not start while the transfer state or their file could not be read.
    std::set<std::pair<std::string, std::uint64_t>> unstarted;
    {
      auto guard = app::lock_media(app);
      MediaState& media = held_media(guard);
      if (load_transfers(media, app.data_dir) != nullptr) unstarted.swap(media.unstarted);
    }
    for (const auto& [fid, peer] : unstarted) actions.push_back(action::Resend{.fid = fid, .peer = peer});
    for (AnnounceAction& announce : announcements) {
      actions.push_back(action::Resend{.fid = std::move(announce.fid), .peer = announce.peer});
    }
    co_await app::run_transfer_step(app, std::move(actions));
  }

 private:
  AppState& app_;
};

// Starts, or starts again, the transfer of the own file `meta` (here) to `peer` announced to it
// now: its first chunks. The caller holds the media lock.
core::TransferActions start_transfer(core::State& state, const core::Meta& meta, std::uint64_t peer, Announce why,
                                     std::uint64_t clock) {
  const std::string& fid = meta.fid;
  state.mine.insert(fid);
  const std::string key = core::out_key(fid, peer);
  auto [entry, fresh] = state.outgoing.try_emplace(key, core::Out{.peer = peer, .fid = fid, .n = meta.n});
  core::Out& out = entry->second;
  // A peer that already acknowledged every chunk lost the file: all of it goes again.
  if (!fresh && out.acked.size() >= out.n) out.acked.clear();
  if (!fresh && why == Announce::kRoutine) {
    // Back after an absence, the schedule starts over; otherwise nothing moved since the last one.
    out.quiet = out.away ? 0 : out.quiet + 1;
    out.away = false;
  }
  out.inflight.clear();
  out.cursor = 0;
  out.last = clock;
  state.dirty = true;
  return core::pump_chunks(state, key);
}

// Keeps a piece of `id` that found no room, to be written again by the media job: the latest of
// each index, the last kHeldPieces of the file.
void hold_piece(MediaState& media, const std::string& id, std::uint64_t source, std::uint32_t index,
                ByteView plaintext) {
  auto found = media.held_pieces.find(id);
  if (found == media.held_pieces.end()) {
    if (media.held_pieces.size() >= kHeldPieceFiles) return;
    found = media.held_pieces.emplace(id, std::vector<MediaState::HeldPiece>{}).first;
  }
  std::vector<MediaState::HeldPiece>& pieces = found->second;
  std::erase_if(pieces, [index](const MediaState::HeldPiece& piece) { return piece.index == index; });
  pieces.push_back(
      MediaState::HeldPiece{.source = source, .index = index, .plaintext = Bytes(plaintext.begin(), plaintext.end())});
  if (pieces.size() > kHeldPieces) pieces.erase(pieces.begin());
}

// Whether the transfer of the own file `fid` to `peer` can start: the transfer state reads and the
// file is there, not there at all, or gone. One that could not be read is not announced: announced
// and not started, nothing would send it while its peer stays near. It is held for the media job,
// which announces it once the state reads again.
bool transfer_can_start(AppState& app, const std::string& fid, std::uint64_t peer) {
  auto guard = lock_media(app);
  MediaState& media = held_media(guard);
  const core::State* state = load_transfers(media, app.data_dir);
  if (state != nullptr && (core::is_gone(state->folder, fid) ||
                           core::file_presence(state->folder, fid) != core::MediaDir::Presence::kUnknown)) {
    return true;
  }
  media.unstarted.emplace(fid, peer);
  return false;
}

}  // namespace

asio::awaitable<core::TransferActions> send_media_message(AppState& app, MessageRow row, std::string peer,
                                                          Announce why) {
  auto meta = core::parse_meta(row.body);
  if (!meta) co_return core::TransferActions{};
  if (why == Announce::kRoutine && held_back(app, meta->fid, peer)) co_return core::TransferActions{};
  if (const auto target = core::parse_peer_id(peer); target && !transfer_can_start(app, meta->fid, *target)) {
    co_return core::TransferActions{};
  }
  std::int64_t timer = 0;
  {
    auto db = lock_db(app);
    if (auto chat = get_peer(db.db(), row.convo)) timer = chat->timer;
  }
  Payload announcement = file_payload(row, *meta, timer, now_ms(app));
  if (!co_await send_to_peer(app, peer, std::move(announcement), true)) co_return core::TransferActions{};
  raise_status(app, row.id, kStatusSent);

  const auto peer_id = core::parse_peer_id(peer);
  if (!peer_id) co_return core::TransferActions{};
  const std::int64_t clock = media_clock(app);
  const std::string& fid = meta->fid;
  bool lost = false;
  bool found = false;
  core::TransferActions actions = [&] {
    auto guard = lock_media(app);
    MediaState& media = held_media(guard);
    core::State* state = load_transfers(media, app.data_dir);
    // The state or the file failing since the look before the announcement: the media job starts
    // it once they read.
    if (state == nullptr) {
      media.unstarted.emplace(fid, *peer_id);
      return core::TransferActions{};
    }
    if (core::is_gone(state->folder, fid)) return core::TransferActions{};
    // Bytes that are not there at all are no longer on this computer: the page says so at once,
    // and again that they are here once they are back. (Its receivers, announced to, get none of
    // them, and say so themselves before long.)
    if (const auto presence = core::file_presence(state->folder, fid); presence != core::MediaDir::Presence::kRegular) {
      lost = presence == core::MediaDir::Presence::kMissing;
      if (!lost) media.unstarted.emplace(fid, *peer_id);
      return core::TransferActions{};
    }
    found = !shown_here(held_media(guard), fid);
    return start_transfer(*state, *meta, *peer_id, why, static_cast<std::uint64_t>(clock));
  }();
  if (lost) (void)missing_file_still_coming(app, fid);
  if (found) found_file_here(app, fid);
  co_return actions;
}

asio::awaitable<void> run_transfer_step(AppState& app, core::TransferActions actions) {
  std::deque<core::TransferAction> queue(std::make_move_iterator(actions.begin()),
                                         std::make_move_iterator(actions.end()));
  while (!queue.empty()) {
    core::TransferAction next = std::move(queue.front());
    queue.pop_front();
    if (auto* chunk = std::get_if<action::Chunk>(&next)) {
      co_await send_chunk(app, *chunk);
    } else if (auto* resend = std::get_if<action::Resend>(&next)) {
      for (core::TransferAction& more : co_await resend_action(app, *resend)) queue.push_back(std::move(more));
    } else if (auto* ack = std::get_if<action::Ack>(&next)) {
      Payload payload = chunk_ack_payload(ack->fid, ack->index, now_ms(app));
      (void)co_await send_to_peer(app, core::peer_id_text(ack->peer), std::move(payload), false);
    } else if (auto* have = std::get_if<action::Have>(&next)) {
      co_await send_file_done(app, core::peer_id_text(have->peer), have->fid);
    } else if (auto* finished = std::get_if<action::Finished>(&next)) {
      {
        auto guard = lock_media(app);
        held_media(guard).listing.reset();
      }
      co_await send_file_done(app, core::peer_id_text(finished->peer), finished->fid);
      app.notifier->mark_changed();
    } else if (auto* failed = std::get_if<action::Failed>(&next)) {
      logger_for(kMediaLogTarget)->warn("file {} failed its checksum", failed->fid);
      app.notifier->mark_changed();
    } else if (auto* delivered = std::get_if<action::Delivered>(&next)) {
      record_delivery(app, *delivered);
    }
  }
}

asio::awaitable<void> send_file_done(AppState& app, std::string peer, std::string fid) {
  co_await send_or_queue(app, peer, file_done_payload(fid, now_ms(app)));
  // A read receipt goes for the peer's own file of its own chat only.
  std::optional<MessageRow> message;
  {
    auto db = lock_db(app);
    message = read_held_message(db.db(), peer, peer, fid).value_or(std::nullopt);
  }
  if (!message) co_return;
  const bool receipts = pref_enabled(app, "readReceipts");
  bool accepted = false;
  {
    auto db = lock_db(app);
    if (auto row = get_peer(db.db(), peer)) accepted = row->accepted;
  }
  if (receipts && message->convo == peer && message->status == kStatusSeen && accepted) {
    co_await send_or_queue(app, peer, file_read_payload(fid, now_ms(app)));
  }
}

asio::awaitable<void> resend_media(AppState& app, std::string convo, MessageRow row) {
  std::vector<std::string> recipients;
  if (is_group_convo(convo)) {
    std::vector<std::string> acknowledged;
    {
      auto db = lock_db(app);
      acknowledged = group_ack_members(db.db(), row.id);
    }
    for (std::string& member : convo_recipients(app, convo)) {
      if (std::find(acknowledged.begin(), acknowledged.end(), member) == acknowledged.end()) {
        recipients.push_back(std::move(member));
      }
    }
  } else {
    recipients.push_back(convo);
  }
  for (const std::string& recipient : recipients) {
    core::TransferActions actions = co_await send_media_message(app, row, recipient);
    co_await run_transfer_step(app, std::move(actions));
  }
  app.notifier->mark_changed();
}

asio::awaitable<void> handle_media_payload(AppState& app, const PeerRow& sender, const Payload& payload) {
  const auto sender_id = core::parse_peer_id(sender.id);
  if (!sender_id) co_return;
  const std::string kind = json_str(payload, "k");
  if (kind == "file") {
    co_await on_file(app, sender, *sender_id, payload);
  } else if (kind == "fa" || kind == "fd") {
    co_await on_file_reply(app, sender, *sender_id, payload, kind == "fd");
  }
}

std::shared_ptr<MediaUpkeepPort> make_media_upkeep_port(AppState& app) { return std::make_shared<UpkeepPort>(app); }

asio::awaitable<void> take_chunk(AppState& app, std::uint64_t source, Bytes plaintext) {
  // The frame names the file by its id on the wire: it is taken for the file its sender announced
  // under that id, kept here under its own id.
  const auto frame = core::parse_chunk_frame(plaintext);
  std::optional<std::string> id;
  if (frame) {
    auto guard = lock_media(app);
    const core::State* state = load_transfers(held_media(guard), app.data_dir);
    if (state == nullptr) co_return;
    id = core::announced_id(*state, source, frame->fid);
  }
  const bool request = id && in_request_chat(app, source, *id);
  const auto clock = static_cast<std::uint64_t>(std::max<std::int64_t>(0, media_clock(app)));
  core::TransferActions actions;
  bool tell = false;  // the page shows the file otherwise now
  {
    auto guard = lock_media(app);
    core::State* state = load_transfers(held_media(guard), app.data_dir);
    if (state == nullptr) co_return;
    if (request) {
      auto in = state->incoming.find(*id);
      if (in != state->incoming.end() && !transfer_alive(in->second, clock)) co_return;
    }
    actions = core::on_chunk(*state, source, plaintext, clock);
    // A file that came whole, or failed its check, is told so under this same hold of the lock: no
    // snapshot in between finds it neither here nor still to come.
    MediaState& media = held_media(guard);
    // A piece came, written or not: its sender has the file, and the page shows it coming again.
    const auto piece_came = [&] {
      const auto awaited = media.awaited.find(*id);
      if (awaited == media.awaited.end()) return;
      tell = tell || awaited->second.told;
      media.awaited.erase(awaited);
    };
    for (const core::TransferAction& a : actions) {
      if (!id) break;
      if (std::holds_alternative<action::Ack>(a)) {
        piece_came();
        tell = media.no_room.erase(*id) > 0 || tell;
      } else if (const auto* unwritten = std::get_if<action::Unwritten>(&a)) {
        piece_came();
        // This computer's disk has no room for it: said so, once, until a piece is written.
        if (unwritten->error == std::errc::no_space_on_device) {
          tell = media.no_room.insert(*id).second || tell;
          hold_piece(media, *id, source, frame->index, plaintext);
        }
      } else if (std::holds_alternative<action::Finished>(a)) {
        media.listing.reset();
        media.failed_checks.erase(*id);
        media.damaged_marks.erase(*id);  // its bytes are new, checked whole as they came
        media.no_room.erase(*id);
        media.held_pieces.erase(*id);
      } else if (std::holds_alternative<action::Failed>(a)) {
        media.failed_checks.insert(*id);
        media.no_room.erase(*id);
        media.held_pieces.erase(*id);
      }
    }
    // A chunk is on record before its acknowledgement leaves: acknowledged and then forgotten (the
    // program stopped before the tick's save), it would never come again but with the whole file.
    // Not on record, it is not acknowledged, and the sender sends it again.
    const bool acks = std::any_of(actions.begin(), actions.end(),
                                  [](const core::TransferAction& a) { return std::holds_alternative<action::Ack>(a); });
    if (acks && state->dirty) {
      if (auto saved = core::save_transfers(*state); !saved) {
        logger_for(kMediaLogTarget)->warn("transfer state not saved: {}", saved.error().detail);
        std::erase_if(actions, [](const core::TransferAction& a) { return std::holds_alternative<action::Ack>(a); });
      }
    }
  }
  if (tell) app.notifier->mark_changed();
  co_await run_transfer_step(app, std::move(actions));
}

}  // namespace korvane::app
