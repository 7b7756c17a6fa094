/*
 * Reads and writes the JSON record for a group: its hex id, name, emoji, colour, admin, version
 * and member list with each member's keys. Parsing tolerates absent or mistyped fields, which fall
 * back to empty or zero. It drops members that are malformed, repeated or past the member limit.
 * Writing goes through the canonical JSON writer, and the size helpers measure that text inside a
 * worst-case payload so shrinking can cut member names, then emoji, until it fits the sealed
 * plaintext limit. Small helpers also read leave and ack fields and choose how to answer a version
 * a peer names.
 */
#include "korvane/app/messenger/group_record.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "korvane/app/messenger/payload.hpp"
#include "korvane/core/base64.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/seal.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::app {

namespace {

// A Base64 text under `key`; an absent or non-text value decodes as empty.
std::optional<Bytes> read_key_bytes(const Json& object, std::string_view key) {
  const std::string text = json_str(object, key);
  if (text.empty()) return Bytes{};
  // An empty optional from decode_base64 makes read_member reject the whole entry.
  return decode_base64(text);
}

// The own entry comes back with only its id, and no keys, name, emoji or colour are read for it.
// Any other entry needs an X25519 key of the expected size and an id equal to the one derived from
// both keys, or it is dropped.
std::optional<GroupMember> read_member(const Json& entry, std::string_view own_id) {
  GroupMember member{.id = json_str(entry, "i")};
  if (member.id == own_id) return member;
  auto x25519 = read_key_bytes(entry, "x");
  auto spki = read_key_bytes(entry, "s");
  if (!x25519 || !spki || x25519->size() != core::kX25519KeySize) return std::nullopt;
  if (core::peer_id_text(core::peer_id_from_keys(*x25519, *spki)) != member.id) return std::nullopt;
  member.x25519 = std::move(*x25519);
  member.spki = std::move(*spki);
  member.name = truncate_chars(json_str(entry, "n"), kGroupMemberNameChars);
  member.emoji = truncate_chars(json_str(entry, "e"), kGroupEmojiChars);
  member.color = read_group_int(entry, "c");
  return member;
}

}  // namespace

// Exactly 16 lowercase hex digits; a single uppercase 'A' fails.
bool is_group_hex(std::string_view text) {
  return text.size() == 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Only integers that fit int64 come through: 2^63 stored unsigned, floats, strings and absent keys
// all give 0.
std::int64_t read_group_int(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return 0;
  if (found->is_number_unsigned()) {
    const std::uint64_t value = found->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return 0;
}

// Unlike read_group_int, failure here is no value rather than 0, and negatives fail too: -1 gives
// no value, 5 gives 5.
std::optional<std::int64_t> read_leave_version(const Json& leave) {
  const auto found = leave.find(kLeaveVersionKey);
  if (found == leave.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const std::uint64_t value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  const std::int64_t value = found->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return value;
}

bool read_ack_held_other(const Json& ack) {
  const auto found = ack.find(kAckHeldOtherKey);
  return found != ack.end() && found->is_boolean() && found->get<bool>();
}

// With latest 3: named 5 gives kRaise; named 3 gives kRaise only if held_other; named 2 gives
// kSendLatest only if acked_latest. Negative values and values at or above kHighestNamedVersion
// give kNothing.
NamedVersionStep step_for_named_version(std::int64_t latest, std::int64_t named, bool held_other, bool acked_latest) {
  if (named < 0 || named >= kHighestNamedVersion) return NamedVersionStep::kNothing;
  if (named > latest || (named == latest && held_other)) return NamedVersionStep::kRaise;
  if (named < latest && acked_latest) return NamedVersionStep::kSendLatest;
  return NamedVersionStep::kNothing;
}

// With latest 3 and named 5 this gives 6, above both.
std::int64_t raised_version(std::int64_t latest, std::int64_t named) { return std::max(latest, named) + 1; }

// read_group_record and read_member read back these same single-letter keys.
std::string group_record_to_json(const GroupRecord& record) {
  Json members = Json::array();
  for (const GroupMember& member : record.members) {
    Json entry = Json::object();
    entry["i"] = member.id;
    entry["x"] = encode_base64(member.x25519);
    entry["s"] = encode_base64(member.spki);
    entry["n"] = member.name;
    entry["e"] = member.emoji;
    entry["c"] = member.color;
    members.push_back(std::move(entry));
  }
  Json object = Json::object();
  object["g"] = record.group;
  object["n"] = record.name;
  object["e"] = record.emoji;
  object["c"] = record.color;
  object["a"] = record.admin;
  object["v"] = record.version;
  object["m"] = std::move(members);
  return write_canonical_json(object);
}

std::size_t group_record_payload_size(const GroupRecord& record) {
  // The widest id and time stamp, so a record that fits now fits on every later re-send.
  const Payload payload = new_payload("gu", group_record_to_json(record), "", std::string(2 * kMessageIdBytes, 'f'),
                                      std::numeric_limits<std::int64_t>::max());
  return write_canonical_json(payload).size();
}

bool group_record_fits(const GroupRecord& record) {
  return group_record_payload_size(record) <= core::kMaxSealedPlaintext;
}

bool shrink_group_record_to_fit(GroupRecord& record) {
  if (group_record_fits(record)) return true;
  // The loop cuts all names to kGroupMemberNameChars-1 characters, re-measuring after each cut,
  // and goes down to 0; `chars-- > 0` stops after 0 without wrapping. A false result leaves the
  // record already cut.
  for (std::size_t chars = kGroupMemberNameChars; chars-- > 0;) {
    for (GroupMember& member : record.members) member.name = truncate_chars(member.name, chars);
    if (group_record_fits(record)) return true;
  }
  for (GroupMember& member : record.members) member.emoji.clear();
  return group_record_fits(record);
}

std::optional<GroupRecord> read_group_record(std::string_view body, std::string_view own_id) {
  auto object = read_json_object(body);
  if (!object) return std::nullopt;
  GroupRecord record{.group = json_str(*object, "g")};
  if (!is_group_hex(record.group)) return std::nullopt;
  record.admin = json_str(*object, "a");
  record.version = read_group_int(*object, "v");
  record.name = truncate_chars(core::trim_white_space(json_str(*object, "n")), kGroupNameChars);
  record.emoji = truncate_chars(json_str(*object, "e"), kGroupEmojiChars);
  record.color = read_group_int(*object, "c");
  auto entries = object->find("m");
  // A missing or non-array member list still yields a record, just with no members.
  if (entries == object->end() || !entries->is_array()) return record;
  // A repeated id would take two of the group's slots and receive every payload twice.
  std::set<std::string, std::less<>> seen;
  for (const Json& entry : *entries) {
    // A group holds at most that many: a longer list keeps its first, as the admin's commands do.
    if (record.members.size() == kGroupMemberLimit) break;
    if (!entry.is_object()) continue;
    auto member = read_member(entry, own_id);
    // Entries that read_member rejects are skipped, as is any id already seen; the own id counts
    // toward seen as well.
    if (!member || !seen.insert(member->id).second) continue;
    record.members.push_back(std::move(*member));
  }
  return record;
}

}  // namespace korvane::app
