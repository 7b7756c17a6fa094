/*
 * Converts between the messenger's records (profiles, message rows) and the short-keyed JSON
 * payloads sent to peers, and checks and clips whatever is read back. On the way out, new_payload
 * builds the common fields ("k", "id", "ts", "b", "r"), and message_payload adds the timer, poll,
 * sticker and reply fields. On the way in, read_chat_message picks a poll, sticker, room or text
 * row from a payload, with the read_* helpers clamping its numbers and clipping its texts. A
 * profile is refused by read_profile at its first fault, and only after that does
 * normalize_profile clip and trim it. message_preview gives the short text that quotes,
 * notifications and outgoing poll bodies share.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "korvane/app/messenger/payload.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/hex.hpp"
#include "korvane/core/random.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::app {

namespace {

constexpr std::size_t kPollQuestionChars = 140;
constexpr std::size_t kPollOptionChars = 60;
// Only the first six entries of a poll's option list are looked at, so a valid seventh option is
// dropped even when some of the first six were blank.
constexpr std::size_t kPollOptionsExamined = 6;
// 3,600,000 ms is one hour, the lifetime read_chat_message gives every received room post.
constexpr std::int64_t kRoomLifetimeMs = 3600000;

std::string trimmed(std::string_view text) { return std::string(core::trim_white_space(text)); }

// The text after the first tab of a sticker body, or the default emoji when there is none.
std::string sticker_fallback(std::string_view body) {
  // A sticker body is the sticker id, a tab, then fallback text. For "kor:cat\tcat" this returns
  // "cat", and sticker_id returns "kor:cat".
  const auto tab = body.find('\t');
  if (tab == std::string_view::npos) return kDefaultEmoji;
  return std::string(body.substr(tab + 1));
}

// With no tab, find gives npos and substr keeps the whole body as the id.
std::string sticker_id(std::string_view body) { return std::string(body.substr(0, body.find('\t'))); }

// What the message previews need of a file announcement: the name and a voice note's length.
struct FileFacts {
  std::string name{};
  std::uint64_t duration_ms = 0;
};

bool is_file_id(std::string_view id) {
  // Accepts 8 to 32 characters, all lowercase ASCII letters or digits; any uppercase letter, dash
  // or other sign refuses the id.
  return id.size() >= 8 && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// A number under `key`: an integer, a float or a numeric text; 0 otherwise.
std::uint64_t loose_u64(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // A negative integer reads as 0 rather than wrapping to a huge unsigned value.
  if (found->is_number_integer()) return std::max<std::int64_t>(0, found->get<std::int64_t>());
  if (found->is_number_float()) {
    const double value = found->get<double>();
    // The bound 1.8e19 stays under 2^64 (about 1.845e19), so the cast never overflows; fractions
    // are cut, so 90000.9 gives 90000.
    return value > 0 && value < 1.8e19 ? static_cast<std::uint64_t>(value) : 0;
  }
  if (found->is_string()) {
    const auto& text = found->get_ref<const std::string&>();
    std::uint64_t value = 0;
    // At most 19 digits keeps the value below 10^19, which fits in 64 bits, so the loop below
    // cannot overflow. Signs, spaces and decimal points return 0, but leading zeros are accepted.
    if (text.empty() || text.size() > 19) return 0;
    for (char c : text) {
      if (c < '0' || c > '9') return 0;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  }
  return 0;
}

// The media module owns the full metadata record; previews only need to know that the body is
// one (an object with a well-formed file id and a name) and what it names.
std::optional<FileFacts> read_file_facts(std::string_view body) {
  // Returns nothing when the body is not a JSON object, or when "fid" is missing or ill-formed, or
  // when "name" is missing. A missing or unreadable "dur" gives a duration of 0.
  auto object = read_json_object(body);
  if (!object) return std::nullopt;
  auto fid = json_string(*object, "fid");
  auto name = json_string(*object, "name");
  if (!fid || !is_file_id(*fid) || !name) return std::nullopt;
  return FileFacts{.name = *name, .duration_ms = loose_u64(*object, "dur")};
}

std::optional<std::int64_t> json_integer(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    // Unsigned values above INT64_MAX saturate instead of turning negative. Unlike loose_u64,
    // floats and numeric texts give no value here.
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

// read_profile refuses a text that lacks any of these seven keys.
constexpr std::array<std::string_view, 7> kProfileKeys = {"name",   "emoji",     "color",  "status",
                                                          "gender", "interests", "visible"};

tl::unexpected<Error> profile_refusal(std::string sentence) { return fail(Errc::kInvalidInput, std::move(sentence)); }

// Every top-level key of an object text given twice, found while parsing.
std::optional<std::string> first_repeated_key(std::string_view text) {
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  // Only key events at depth 1 are counted, so the same key repeated inside a nested object is not
  // reported. Only the first repeat is kept.
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second && !repeated) repeated = key;
    }
    return true;
  };
  // The parsed object keeps one value per key, so a repeat can only be seen while parsing. With
  // exceptions off, a malformed text returns whatever repeat was found before the error.
  const Json ignored = Json::parse(text.begin(), text.end(), callback, false);
  return repeated;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Profile

std::string profile_to_json(const Profile& profile) {
  // Writes all seven keys read_profile requires, with matching types, so its own output reads
  // back.
  Json out = Json::object();
  out["name"] = profile.name;
  out["emoji"] = profile.emoji;
  out["color"] = profile.color;
  out["status"] = profile.status;
  out["gender"] = profile.gender;
  out["interests"] = profile.interests;
  out["visible"] = profile.visible;
  return write_canonical_json(out);
}

Result<Profile> read_profile(std::string_view text) {
  // The checks run in order: valid JSON, an object, no repeated top-level key, every key present,
  // then each key's type. The first one that fails gives the refusal sentence. Extra keys are
  // ignored, and lengths are not limited here.
  auto object = parse_json(text);
  if (!object) return profile_refusal("The profile is not valid JSON.");
  if (!object->is_object()) return profile_refusal("The profile must be a JSON object.");
  if (auto repeated = first_repeated_key(text)) {
    return profile_refusal(fmt::format("The profile gives \"{}\" more than once.", *repeated));
  }
  for (std::string_view key : kProfileKeys) {
    if (!object->contains(key)) return profile_refusal(fmt::format("The profile is missing \"{}\".", key));
  }
  auto wrong_type = [](std::string_view key, std::string_view type) {
    return profile_refusal(fmt::format("The profile's \"{}\" must be {}.", key, type));
  };
  Profile profile;
  const auto text_field = [&](std::string_view key, std::string& out) {
    // Every key was checked present above, so this lookup never adds a member.
    const Json& value = (*object)[std::string(key)];
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
  };
  if (!text_field("name", profile.name)) return wrong_type("name", "a text");
  if (!text_field("emoji", profile.emoji)) return wrong_type("emoji", "a text");
  auto color = json_i64(*object, "color");
  if (!color) return wrong_type("color", "a whole number");
  profile.color = *color;
  if (!text_field("status", profile.status)) return wrong_type("status", "a text");
  if (!text_field("gender", profile.gender)) return wrong_type("gender", "a text");
  const Json& interests = (*object)["interests"];
  // An empty list is accepted; a single non-text entry refuses the whole profile.
  if (!interests.is_array()) return wrong_type("interests", "a list of texts");
  for (const Json& interest : interests) {
    if (!interest.is_string()) return wrong_type("interests", "a list of texts");
    profile.interests.push_back(interest.get<std::string>());
  }
  auto visible = json_bool(*object, "visible");
  if (!visible) return wrong_type("visible", "true or false");
  profile.visible = *visible;
  return profile;
}

Profile normalize_profile(Profile profile) {
  // Name and status are trimmed before clipping, so clipped length counts only visible text. The
  // emoji is clipped without trimming.
  profile.name = truncate_chars(core::trim_white_space(profile.name), kProfileNameChars);
  profile.status = truncate_chars(core::trim_white_space(profile.status), kProfileStatusChars);
  profile.emoji = truncate_chars(profile.emoji, kProfileEmojiChars);
  // Keeps the low three bits, so color lies in 0..7: 13 becomes 5 and -1 becomes 7.
  profile.color &= 7;
  profile.gender = core::normalize_gender(profile.gender);
  // Interests beyond the limit are dropped from the end, keeping the first ones in order.
  if (profile.interests.size() > kProfileInterests) profile.interests.resize(kProfileInterests);
  return profile;
}

Profile default_profile(std::int64_t color) {
  // The empty name makes save_profile store nothing if this profile is passed back unchanged.
  return Profile{.name = "", .emoji = kDefaultEmoji, .color = color & 7, .visible = true};
}

// ---------------------------------------------------------------------------------------------
// Helpers

std::string truncate_chars(std::string_view text, std::size_t n) { return clip_chars(text, n); }

// Gives an empty string when the value is not an object or json_string yields nothing. Callers
// therefore cannot tell a missing key from an empty one.
std::string json_str(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  return json_string(object, key).value_or(std::string());
}

PeerRow unknown_peer(std::string_view id) {
  return PeerRow{.id = std::string(id), .name = "Someone", .emoji = kDefaultEmoji};
}

std::string sender_line(bool in_group, const PeerRow& sender, std::string_view text) {
  // Outside a group the text is shown bare; in a group it reads "name: text", with the name
  // formatted by shown_name.
  if (!in_group) return std::string(text);
  return fmt::format("{}: {}", core::shown_name(sender.name), text);
}

// ---------------------------------------------------------------------------------------------
// Payloads

std::string new_message_id() { return hex_lower(os_random_bytes(kMessageIdBytes)); }

Payload new_payload(std::string_view kind, std::string_view body, std::string_view reference,
                    std::optional<std::string> id, std::int64_t now_ms) {
  // "b" and "r" are left out when empty; readers use json_str, which reads a missing key as "".
  // When no id is given, a fresh random one is made.
  Payload payload = Json::object();
  payload["k"] = kind;
  payload["id"] = id ? std::move(*id) : new_message_id();
  payload["ts"] = now_ms;
  if (!body.empty()) payload["b"] = body;
  if (!reference.empty()) payload["r"] = reference;
  return payload;
}

Payload message_payload(const MessageRow& row, std::int64_t timer, std::int64_t now_ms) {
  // The kind is only "room" or "text", even for polls and stickers. Their full data goes in "pl"
  // and "sk", which read_chat_message checks before "b".
  const std::string kind = row.convo == kRoomConvo ? "room" : "text";
  std::string body;
  if (row.kind == "poll") {
    // For a poll, "b" holds its preview ("Poll: " plus the question). For a sticker, "b" holds the
    // fallback text after the tab.
    body = message_preview(row);
  } else if (row.kind == "sticker") {
    body = sticker_fallback(row.body);
  } else {
    body = row.body;
  }
  Payload payload = new_payload(kind, body, "", row.id, now_ms);
  if (timer > 0) payload["x"] = timer;
  if (row.kind == "poll") payload["pl"] = row.body;
  if (row.kind == "sticker") payload["sk"] = sticker_id(row.body);
  if (row.reply_to) {
    payload["rp"] = *row.reply_to;
    // "rq" and "ra" are always written beside "rp", as empty strings when absent.
    // read_reply_fields needs only "rp" to see a reply.
    payload["rq"] = row.quote.value_or(std::string());
    payload["ra"] = row.quote_author.value_or(std::string());
  }
  return payload;
}

std::optional<ReplyFields> read_reply_fields(const Payload& payload) {
  // The reply is recognised by the presence of "rp" alone; each field is clipped, and an empty
  // quote or author is kept as "".
  if (!payload.is_object() || !payload.contains("rp")) return std::nullopt;
  return ReplyFields{.reply_to = truncate_chars(json_str(payload, "rp"), kMessageIdChars),
                     .quote = truncate_chars(json_str(payload, "rq"), kQuoteChars),
                     .quote_author = truncate_chars(json_str(payload, "ra"), kMessageIdChars)};
}

Payload reaction_payload(const MessageRow& message, std::string_view emoji, std::string_view state,
                         std::int64_t now_ms) {
  // The emoji travels in "b", the reacted message's wire id in "r", and its sender in "ra".
  Payload payload = new_payload("react", emoji, wire_id(message), std::nullopt, now_ms);
  payload["ra"] = message.sender;
  payload[kReactionStateKey] = state;
  return payload;
}

std::optional<std::string> read_reaction_state(const Payload& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto state = payload.find(kReactionStateKey);
  // A state that is missing or not a text gives no state, rather than an empty one.
  if (state == payload.end() || !state->is_string()) return std::nullopt;
  return truncate_chars(state->get<std::string>(), kReactionChars);
}

std::optional<std::string> read_reaction_author(const Payload& payload) {
  std::string author = truncate_chars(json_str(payload, "ra"), kMessageIdChars);
  if (author.empty()) return std::nullopt;
  return author;
}

bool is_sticker_body(std::string_view text) {
  constexpr std::string_view kPrefix = "kor:";
  // Accepts "kor:" followed by 1 to 12 lowercase letters, optionally with "@" and a tint that
  // is_lower_hex checks against 6. For example "kor:cat" and "kor:cat@ff7a59" pass, while "kor:"
  // and "kor:Cat" fail. Callers pass the id part only, never the text after the tab.
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view rest = text.substr(kPrefix.size());
  const auto at = rest.find('@');
  const std::string_view name = rest.substr(0, at);
  if (name.empty() || name.size() > 12) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
  if (at == std::string_view::npos) return true;
  return is_lower_hex(rest.substr(at + 1), 6);
}

std::string message_preview(const MessageRow& row) {
  if (row.kind == "deleted") return std::string(kDeletedQuote);
  if (row.kind == "sticker") return "Sticker " + sticker_fallback(row.body);
  if (row.kind == "image") return "Photo";
  if (row.kind == "voice") {
    auto facts = read_file_facts(row.body);
    if (!facts) return "Voice message";
    // Minutes and the remaining seconds: 125000 ms gives "Voice message (2:05)". A body without
    // valid file facts falls back to the plain label.
    return fmt::format("Voice message ({}:{:02})", facts->duration_ms / 60000, (facts->duration_ms / 1000) % 60);
  }
  if (row.kind == "wave") return "Wave";
  if (row.kind == "poll") {
    auto object = read_json_object(row.body);
    return "Poll: " + (object ? json_str(*object, "q") : std::string());
  }
  if (row.kind == "file") {
    auto facts = read_file_facts(row.body);
    return facts ? facts->name : "File";
  }
  // Text and any kind not named above are previewed through quoted_text.
  return quoted_text(row.body);
}

std::string timer_notice_text(std::int64_t seconds) {
  // The cases are tried in order: off, whole days, under a minute, then not whole hours. For
  // example, 172800 gives "2 days", 45 gives "45 seconds", 5400 gives "90 minutes" and 7200 gives
  // "2 hours".
  if (seconds == 0) return "turned off disappearing messages";
  if (seconds % 86400 == 0) {
    return fmt::format("set messages to disappear after {} day{}", seconds / 86400, seconds == 86400 ? "" : "s");
  }
  // Below a minute the minutes would read 0: the seconds are said as they are.
  if (seconds < 60) {
    return fmt::format("set messages to disappear after {} second{}", seconds, seconds == 1 ? "" : "s");
  }
  if (seconds % 3600 != 0) return fmt::format("set messages to disappear after {} minutes", seconds / 60);
  return fmt::format("set messages to disappear after {} hour{}", seconds / 3600, seconds == 3600 ? "" : "s");
}

std::int64_t read_timer_seconds(const Payload& payload) {
  if (!payload.is_object()) return 0;
  auto x = json_integer(payload, "x");
  // A missing, non-integer or negative "x" means no timer; larger values are capped at
  // kMaxTimerSeconds.
  if (!x || *x < 0) return 0;
  return std::min(*x, kMaxTimerSeconds);
}

std::optional<std::string> read_poll(std::string_view poll_text) {
  auto poll = read_json_object(poll_text);
  if (!poll) return std::nullopt;
  // The poll is rebuilt with only "q" and "o", so any other keys sent by a peer are not stored.
  const std::string question = truncate_chars(core::trim_white_space(json_str(*poll, "q")), kPollQuestionChars);
  Json options = Json::array();
  auto o = poll->find("o");
  if (o != poll->end() && o->is_array()) {
    const std::size_t examined = std::min(o->size(), kPollOptionsExamined);
    for (std::size_t i = 0; i < examined; ++i) {
      const Json& element = (*o)[i];
      // Non-text and blank options are skipped, so ["a", "", 3, "b"] yields ["a", "b"]. That is
      // still a valid poll.
      if (!element.is_string()) continue;
      std::string option = truncate_chars(trimmed(element.get_ref<const std::string&>()), kPollOptionChars);
      if (!option.empty()) options.push_back(std::move(option));
    }
  }
  // A poll needs a question and at least two usable options; otherwise the payload is read as a
  // plain message.
  if (question.empty() || options.size() < 2) return std::nullopt;
  Json body = Json::object();
  body["q"] = question;
  body["o"] = std::move(options);
  return write_canonical_json(body);
}

std::vector<std::string> read_receipt_ids(const Payload& payload) {
  std::vector<std::string> ids;
  if (!payload.is_object()) return ids;
  auto r = payload.find("r");
  if (r == payload.end() || !r->is_array()) return ids;
  // Only the first kMaxReceiptIds entries are examined; non-texts are skipped, and ids are not
  // clipped here.
  const std::size_t examined = std::min(r->size(), kMaxReceiptIds);
  for (std::size_t i = 0; i < examined; ++i) {
    if ((*r)[i].is_string()) ids.push_back((*r)[i].get<std::string>());
  }
  return ids;
}

std::optional<MessageRow> read_chat_message(const Payload& payload, std::string_view convo, std::string_view sender_id,
                                            std::int64_t now_ms) {
  if (!payload.is_object()) return std::nullopt;
  const bool room = json_str(payload, "k") == "room";
  const std::string id = read_payload_id(payload);
  const std::string b = json_str(payload, "b");
  const std::string sk = json_str(payload, "sk");
  const bool sticker = is_sticker_body(sk);
  std::optional<std::string> poll;
  if (auto pl = payload.find("pl"); pl != payload.end() && pl->is_string()) {
    poll = read_poll(pl->get_ref<const std::string&>());
  }

  // The row's time is the receive time now_ms, not the payload's "ts". A room payload always goes
  // to kRoomConvo, whatever convo the caller passed.
  MessageRow row{.id = id,
                 .convo = room ? std::string(kRoomConvo) : std::string(convo),
                 .sender = std::string(sender_id),
                 .ts = now_ms,
                 .status = kStatusUnread,
                 .mine = false};
  // A valid poll wins over a sticker, a sticker over the room kind, and the plain text kind comes
  // last.
  if (poll) {
    row.kind = "poll";
    row.body = *poll;
  } else if (sticker) {
    row.kind = "sticker";
    // The body is rebuilt as id, tab, fallback text, the shape sticker_fallback and sticker_id
    // split.
    row.body = sk + "\t" + truncate_chars(b, kStickerFallbackChars);
  } else if (room) {
    row.kind = "room";
    row.body = truncate_chars(b, kRoomChars);
  } else {
    row.kind = "text";
    row.body = truncate_chars(b, kTextChars);
  }
  // A sticker body always holds its id, so only polls never reach here blank, and stickers never
  // do either. Text and room rows with blank "b" are dropped, as is any row without an id.
  if (id.empty() || core::trim_white_space(row.body).empty()) return std::nullopt;

  if (room) {
    // Room posts expire one hour after receipt, and any "x" timer is ignored. Other rows use the
    // timer: x = 30 expires at now + 30000.
    row.expires = now_ms + kRoomLifetimeMs;
  } else if (const std::int64_t x = read_timer_seconds(payload); x > 0) {
    row.expires = now_ms + x * 1000;
  }
  if (auto reply = read_reply_fields(payload)) {
    row.reply_to = std::move(reply->reply_to);
    row.quote = std::move(reply->quote);
    row.quote_author = std::move(reply->quote_author);
  }
  return row;
}

std::string chat_notification_text(const MessageRow& row, const Payload& payload) {
  // A poll's "b" is already its preview ("Poll: " and the question) as the sender wrote it; the
  // stored question is what was received, so the prefix is written once.
  if (row.kind == "poll") return message_preview(row);
  // The sticker notice takes its text from the payload's "b", clipped like a stored fallback.
  if (row.kind == "sticker") return "Sent a sticker " + truncate_chars(json_str(payload, "b"), kStickerFallbackChars);
  return row.body;
}

std::string read_payload_id(const Payload& payload) { return truncate_chars(json_str(payload, "id"), kMessageIdChars); }

std::string read_group_tag(const Payload& payload) { return truncate_chars(json_str(payload, "g"), kGroupTagChars); }

std::int64_t read_payload_time(const Payload& payload) {
  if (!payload.is_object()) return 0;
  // A missing, negative or non-integer "ts" reads as 0; an unsigned value past INT64_MAX
  // saturates.
  return std::max<std::int64_t>(json_integer(payload, "ts").value_or(0), 0);
}

std::int64_t read_payload_count(const Payload& payload) {
  if (!payload.is_object()) return 0;
  return std::max<std::int64_t>(json_integer(payload, kOrderCountKey).value_or(0), 0);
}

std::string applied_payload_key(const Payload& payload) {
  std::string id = read_payload_id(payload);
  if (!id.empty()) return id;
  const std::string text = write_canonical_json(payload);
  // Without an id, the key is "#" and the lower-hex SHA-256 of the payload's canonical text, so
  // the same payload always yields the same key.
  return "#" + hex_lower(core::sha256_parts({as_bytes(text)}));
}

}  // namespace korvane::app
