// The messenger's records and pure readers: the own profile, the payload that travels between
// peers, and the texts shown for messages. Nothing here touches the database, the transport or a
// clock: times and random ids are handed in, so these functions can be fuzzed and tested alone.
//
// Payload: one JSON object, keys in insertion order, written compactly when sealed:
//   {"k":kind,"id":id,"ts":sender ms,["b":body],["r":reference], kind keys..., ["g":group tag]}
// A reference names a message by its id on the wire; where the id alone may name two senders'
// messages, the kind names the author too ("ra": a reply's quote, a reaction).
// Receivers look keys up by name and read a key of the wrong JSON type as absent.
//
// Profile ("me" preference, snapshot "me", set_profile argument): exactly these keys, this order:
//   {"name":s,"emoji":s,"color":int,"status":s,"gender":s,"interests":[s...],"visible":bool}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/app/store/store.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/result.hpp"

namespace korvane::app {

using Payload = Json;

// ---------------------------------------------------------------------------------------------
// Profile

struct Profile {
  std::string name{};
  std::string emoji{};
  std::int64_t color = 0;
  std::string status{};
  std::string gender{};
  std::vector<std::string> interests{};
  bool visible = true;

  bool operator==(const Profile&) const = default;
};

inline constexpr std::size_t kProfileNameChars = 32;
inline constexpr std::size_t kProfileStatusChars = 80;
inline constexpr std::size_t kProfileEmojiChars = 8;
inline constexpr std::size_t kProfileInterests = 5;
inline constexpr char kDefaultEmoji[] = "\xF0\x9F\x99\x82";  // U+1F642

// Compact JSON in the fixed key order.
std::string profile_to_json(const Profile& profile);

// Reads the profile JSON text: keys in any order, unknown keys ignored, each of the seven present
// exactly once with its JSON type, nothing but white space after the object. Errc::kInvalidInput
// with a sentence for the user naming what is wrong.
Result<Profile> read_profile(std::string_view text);

// The save rules: name and status trimmed and cut, emoji cut, colour to its three low bits,
// gender normalised, at most five interests. The name may come out empty (the caller refuses it).
Profile normalize_profile(Profile profile);

// The profile of a device that has not saved one: no name, the default emoji, the given colour.
Profile default_profile(std::int64_t color);

// ---------------------------------------------------------------------------------------------
// Small shared helpers

// The first n characters (Unicode scalar values); never cuts inside one.
std::string truncate_chars(std::string_view text, std::size_t n);

// The string under `key`, or the empty text when it is absent or not a JSON string.
std::string json_str(const Json& object, std::string_view key);

// A placeholder row for an id without a peers row: name "Someone", the default emoji.
PeerRow unknown_peer(std::string_view id);

// In a group "name: text", otherwise the text unchanged.
std::string sender_line(bool in_group, const PeerRow& sender, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Payloads

inline constexpr std::size_t kMessageIdBytes = 10;
inline constexpr std::size_t kMaxReceiptIds = 500;
inline constexpr std::int64_t kMaxTimerSeconds = 604800;
inline constexpr std::size_t kTextChars = 2000;
inline constexpr std::size_t kRoomChars = 500;
inline constexpr std::size_t kReactionChars = 8;
inline constexpr std::size_t kStickerFallbackChars = 8;
inline constexpr std::size_t kMessageIdChars = 64;
inline constexpr std::size_t kGroupTagChars = 16;
inline constexpr std::size_t kQuoteChars = 120;
inline constexpr char kRoomConvo[] = "#here";

// 20 lowercase hex digits from the OS random source.
std::string new_message_id();

// k, id (the given one or a new one), ts = now_ms, then b and r when not empty.
Payload new_payload(std::string_view kind, std::string_view body, std::string_view reference,
                    std::optional<std::string> id, std::int64_t now_ms);

// The payload that carries a stored own message: "room" in #here, else "text"; a sticker's body
// split into sk and its fallback, a poll's JSON under pl, x when `timer` > 0, the reply keys.
Payload message_payload(const MessageRow& row, std::int64_t timer, std::int64_t now_ms);

struct ReplyFields {
  std::string reply_to{};
  std::string quote{};
  std::string quote_author{};
};
// Nothing when rp is absent; otherwise rp, rq, ra as texts cut to 64, 120 and 64 characters.
std::optional<ReplyFields> read_reply_fields(const Payload& payload);

// A reaction (`emoji`, sent whether it sets or clears the reaction) to `message`: r names the
// message by its id on the wire and ra by its author, as a reply's quote does, since two senders
// may use one id; rs the reaction it leaves (`state`, empty for none). k, id (new), ts, [b], r, ra,
// rs. Phones toggle by b (the same emoji again takes it back) and ignore rs.
Payload reaction_payload(const MessageRow& message, std::string_view emoji, std::string_view state,
                         std::int64_t now_ms);

// The reaction a reaction payload says its sender has now (rs, cut as an emoji is); nothing when
// the key is absent or not a text, as from peers that only toggle.
inline constexpr char kReactionStateKey[] = "rs";
std::optional<std::string> read_reaction_state(const Payload& payload);

// The author a reaction names for its message (ra, cut to 64 characters); nothing when the key is
// absent, not a text, or empty, as from peers that name none.
std::optional<std::string> read_reaction_author(const Payload& payload);

// "kor:" then 1-12 letters a-z, optionally "@" and six of 0-9a-f.
bool is_sticker_body(std::string_view text);

// The one-line text shown for a message (quotes, snippets, notifications).
std::string message_preview(const MessageRow& row);

// "turned off disappearing messages", "set messages to disappear after 2 hours", ...
std::string timer_notice_text(std::int64_t seconds);

// x as a JSON integer, negative to 0, capped at 604800; any other type (a float, a text) is 0.
std::int64_t read_timer_seconds(const Payload& payload);

// A poll's stored body ({"q":..,"o":[..]}) from the pl text: the question trimmed and cut to 140,
// the first six elements of o examined, strings trimmed and cut to 60, empties dropped. Nothing
// unless the question is non-empty and two options remain.
std::optional<std::string> read_poll(std::string_view poll_text);

// The string elements among the first 500 elements of r; nothing else counts.
std::vector<std::string> read_receipt_ids(const Payload& payload);

// A text or room payload read into the row it stores: kind, body, expiry and reply fields, with
// convo and sender as given and status unread. Nothing when the id is empty or the body is only
// white space (the payload is dropped).
std::optional<MessageRow> read_chat_message(const Payload& payload, std::string_view convo, std::string_view sender_id,
                                            std::int64_t now_ms);

// The notification text of a stored chat message (before the group's sender line).
std::string chat_notification_text(const MessageRow& row, const Payload& payload);

// The id and group tag every kind shares: id cut to 64, g cut to 16 characters.
std::string read_payload_id(const Payload& payload);
std::string read_group_tag(const Payload& payload);

// ts as a JSON integer (the sender's clock when it built the payload, ms); 0 when absent, of
// another type, or negative.
std::int64_t read_payload_time(const Payload& payload);

// The sender's own count a payload of an ordered kind carries (see take_sent_count): peers that do
// not know the key ignore it, as they ignore any key they do not read.
inline constexpr char kOrderCountKey[] = "sq";
// Its value as a JSON integer; 0 when absent, of another type, or not above 0.
std::int64_t read_payload_count(const Payload& payload);

// What a payload is known by once applied: its id (as read_payload_id), or, when it has none,
// "#" and the SHA-256 of its compact text in hex (no id is written with "#").
std::string applied_payload_key(const Payload& payload);

}  // namespace korvane::app
