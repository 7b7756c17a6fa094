/*
 * Builds and reads the JSON payloads that carry media between peers: file announcements, chunk
 * acknowledgements, completion notices and read receipts, each started by new_payload with its
 * kind and a timestamp. file_payload adds short optional keys for the timer, image or voice flag
 * and reply fields, which read_file_announcement reads back. The readers return nothing, an empty
 * string or zero for a payload that is not an object.
 */
#include "korvane/app/media/media_payload.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "korvane/core/json_fields.hpp"

namespace korvane::app {
namespace {

constexpr std::string_view kGroupPrefix = "g:";

}  // namespace

Payload file_payload(const MessageRow& row, const core::Meta& meta, std::int64_t timer, std::int64_t now_ms) {
  Payload payload = new_payload("file", core::meta_to_json(meta), "", row.id, now_ms);
  // A zero or negative timer leaves out "x", which the reader then takes as no timer.
  if (timer > 0) payload["x"] = timer;
  // A group's messages carry its id instead; they never disappear by a person's timer.
  if (row.convo.starts_with(kGroupPrefix)) payload["g"] = row.convo.substr(kGroupPrefix.size());
  if (row.kind == "image") payload["im"] = 1;
  if (row.kind == "voice") payload["vo"] = 1;
  if (row.reply_to) {
    payload["rp"] = *row.reply_to;
    // A missing quote or author is sent as an empty string, so the three reply keys always appear
    // together.
    payload["rq"] = row.quote.value_or("");
    payload["ra"] = row.quote_author.value_or("");
  }
  return payload;
}

Payload chunk_ack_payload(std::string_view fid, std::uint32_t index, std::int64_t now_ms) {
  Payload payload = new_payload("fa", "", fid, std::nullopt, now_ms);
  payload["i"] = index;
  return payload;
}

Payload file_done_payload(std::string_view fid, std::int64_t now_ms) {
  return new_payload("fd", "", fid, std::nullopt, now_ms);
}

Payload file_read_payload(std::string_view fid, std::int64_t now_ms) {
  Payload payload = new_payload("read", "", "", std::nullopt, now_ms);
  payload["r"] = Json::array({std::string(fid)});
  return payload;
}

std::optional<FileAnnouncement> read_file_announcement(const Payload& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto meta = core::parse_meta(json_str(payload, "b"));
  if (!meta) return std::nullopt;
  FileAnnouncement announcement{.meta = std::move(*meta)};
  // The image flag is checked first, so a payload with both "im" and "vo" reads as an image.
  if (core::json_i64_field(payload, "im") == 1) {
    announcement.kind = "image";
  } else if (core::json_i64_field(payload, "vo") == 1) {
    announcement.kind = "voice";
  } else {
    announcement.kind = "file";
  }
  const std::int64_t timer = core::json_i64_field(payload, "x");
  // Values below 1 become 0 (no timer), and larger ones are capped: an "x" of -5 gives 0.
  announcement.timer_seconds = timer >= 1 ? std::min(timer, kMaxTimerSeconds) : 0;
  announcement.reply = read_reply_fields(payload);
  return announcement;
}

std::string read_file_reference(const Payload& payload) {
  return payload.is_object() ? json_str(payload, "r") : std::string();
}

std::int64_t read_chunk_index(const Payload& payload) {
  return payload.is_object() ? core::json_i64_field(payload, "i") : 0;
}

std::string media_preview(std::string_view kind, const core::Meta& meta) {
  if (kind == "image") return "Photo";
  // For example, a dur of 125000 gives 125000/60000 = 2 and 125 % 60 = 5, shown as "Voice message
  // (2:05)".
  if (kind == "voice") return fmt::format("Voice message ({}:{:02})", meta.dur / 60000, (meta.dur / 1000) % 60);
  return meta.name;
}

}  // namespace korvane::app
