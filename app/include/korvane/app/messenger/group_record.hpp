// The group record: the whole state of a group as its admin sends it in a "gu" payload, one JSON
// object written compactly with its keys in this order:
//   {"g":16 hex,"n":name,"e":emoji,"c":colour,"a":admin id,"v":version,
//    "m":[{"i":id,"x":X25519 key base64,"s":P-256 SPKI base64,"n":name,"e":emoji,"c":colour},...]}
// Writing and reading it need neither the database nor a clock, so the reader can be fuzzed alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/bytes.hpp"
#include "korvane/core/json.hpp"

namespace korvane::app {

inline constexpr std::size_t kGroupMemberLimit = 32;
inline constexpr std::size_t kGroupNameChars = 40;
inline constexpr std::size_t kGroupEmojiChars = 8;
inline constexpr std::size_t kGroupMemberNameChars = 32;
inline constexpr char kDefaultGroupName[] = "Group";
inline constexpr char kDefaultGroupEmoji[] = "\xF0\x9F\x91\xA5";  // U+1F465

struct GroupMember {
  std::string id{};  // 16 lowercase hex digits
  Bytes x25519{};    // 32 bytes (empty for the reader's own entry, which it never checks)
  Bytes spki{};
  std::string name{};
  std::string emoji{};
  std::int64_t color = 0;

  bool operator==(const GroupMember&) const = default;
};

struct GroupRecord {
  std::string group{};  // the group id without "g:"
  std::string name{};
  std::string emoji{};
  std::int64_t color = 0;
  std::string admin{};
  std::int64_t version = 0;
  std::vector<GroupMember> members{};

  bool operator==(const GroupRecord&) const = default;
};

// The compact JSON text of a record, keys in the fixed order.
std::string group_record_to_json(const GroupRecord& record);

inline constexpr char kGroupTooBigText[] = "This group is too big to send. Remove a member or shorten its name.";
// Why people were not added to a group, after the names of those who did not fit.
inline constexpr char kGroupFullReason[] = "a group can have up to 32 people.";

// The size of the "gu" payload that carries the record, with the widest id and time stamp a
// payload can have.
std::size_t group_record_payload_size(const GroupRecord& record);

// Whether the record, sent as the body of a "gu" payload, fits what can be sealed for a peer
// (whatever the payload's time stamp and id).
bool group_record_fits(const GroupRecord& record);

// Cuts the members' names, then their emoji, as little as makes the record fit, for a record that
// grew past the limit after it was made (a member's new name from its card). False when even
// that is not enough.
bool shrink_group_record_to_fit(GroupRecord& record);

// A received record, read as the receiving device keeps it:
//   group    16 characters of 0-9a-f, otherwise the record is refused;
//   admin    the text under "a" (empty when absent or not a text);
//   version  an integer within the signed 64-bit range, else 0;
//   name     trimmed of white space and cut to 40 characters (empty stays empty);
//   emoji    cut to 8 characters (empty stays empty); colour an integer, else 0;
//   members  the entries kept: `own_id` as it is (its keys unread); any other entry only when "x"
//            and "s" are strict Base64, "x" gives 32 bytes and the keys give the entry's id; its
//            name cut to 32 and emoji to 8 characters. Each id once, at its first occurrence;
//            the first kGroupMemberLimit entries kept, the rest left out.
// Nothing when the body is not a JSON object or its group id is not well formed.
std::optional<GroupRecord> read_group_record(std::string_view body, std::string_view own_id);

// A signed 64-bit integer under `key`, 0 when absent, not an integer, or above 2^63 - 1.
std::int64_t read_group_int(const Json& object, std::string_view key);

// 16 characters, each of 0-9 and a-f.
bool is_group_hex(std::string_view text);

// A member's leave ("gl", its body the group id without "g:") may name, under "v", the version of
// the group's record the leaver held when it left: what the leaver and every other member share,
// so a leave is ordered against the record that added the leaver back, never against another
// device's clock. Peers that do not know the key leave it out (and ignore it). Nothing when it is
// absent, or not an integer from 0 to 2^63 - 1.
inline constexpr char kLeaveVersionKey[] = "v";
std::optional<std::int64_t> read_leave_version(const Json& leave);

// A member's acknowledgement ("gua") names, under "v", the version of the group's record it holds.
// One that also carries "ho" (true) says the member holds other contents under that version than
// the record it answers: it did not store that record, and the admin's next one must go above it.
// Peers that do not know the key ignore it; those that send none mean false.
inline constexpr char kAckHeldOtherKey[] = "ho";
bool read_ack_held_other(const Json& ack);

// What the group's admin, whose latest record is `latest`, does when a member names `named` (its
// acknowledgement, `held_other` as above), `acked_latest` when the admin holds that member's
// acknowledgement of `latest`:
//   kRaise       the member holds a version the admin does not know as its own (above `latest`,
//                or `latest` with other contents: the admin's folder came back from a copy):
//                the admin sends its record again at raised_version(), above both;
//   kSendLatest  the member holds an older one after acknowledging the latest (the member's
//                folder came back from a copy): the admin sends its latest record again;
//   kNothing     otherwise (an older one not acknowledged yet is re-sent by the resync anyway).
// A named version at or above kHighestNamedVersion is not taken: the versions raised from it
// would have no room left to rise.
enum class NamedVersionStep { kNothing, kSendLatest, kRaise };
inline constexpr std::int64_t kHighestNamedVersion = std::int64_t{1} << 62;
NamedVersionStep step_for_named_version(std::int64_t latest, std::int64_t named, bool held_other, bool acked_latest);
// The version above both.
std::int64_t raised_version(std::int64_t latest, std::int64_t named);

}  // namespace korvane::app
