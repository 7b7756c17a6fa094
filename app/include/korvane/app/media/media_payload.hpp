// The payloads of file transfers between peers, written and read without the database, the
// transport or a clock, so they can be fuzzed and tested alone.
//
//   file  {"k":"file","id":fid,"ts":ms,"b":Meta JSON,["x":timer s],["g":group],["im":1|"vo":1],
//          ["rp":id,"rq":quote,"ra":author]}   the announcement of a media message to one peer
//   fa    {"k":"fa","id":new id,"ts":ms,"r":fid,"i":index}   one chunk acknowledged
//   fd    {"k":"fd","id":new id,"ts":ms,"r":fid}             the whole file is here
//   read  {"k":"read","id":new id,"ts":ms,"r":[fid]}         the file's message was read
//
// Readers look keys up by name; a key of the wrong type reads as absent, numbers leniently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/app/messenger/payload.hpp"
#include "korvane/core/transfer.hpp"

namespace korvane::app {

// The announcement's body with the metadata, rebuilt from the stored body of an own media
// message; `timer` is the chat's disappearing timer in seconds (x only above 0, never in a group).
Payload file_payload(const MessageRow& row, const core::Meta& meta, std::int64_t timer, std::int64_t now_ms);
Payload chunk_ack_payload(std::string_view fid, std::uint32_t index, std::int64_t now_ms);
Payload file_done_payload(std::string_view fid, std::int64_t now_ms);
Payload file_read_payload(std::string_view fid, std::int64_t now_ms);

// What a received `file` payload announces.
struct FileAnnouncement {
  core::Meta meta{};
  std::string kind{};              // "image" (im 1), else "voice" (vo 1), else "file"
  std::int64_t timer_seconds = 0;  // x, read leniently, at most a week; 0 for none
  std::optional<ReplyFields> reply{};
};
// Nothing when b is not a valid metadata record.
std::optional<FileAnnouncement> read_file_announcement(const Payload& payload);

// The file id named by `r` of fa and fd: "" when absent or not a text.
std::string read_file_reference(const Payload& payload);
// fa's chunk index: i read leniently as a signed integer (-1 acknowledges nothing).
std::int64_t read_chunk_index(const Payload& payload);

// The one-line text of a media message: "Photo", "Voice message (m:ss)", or the file's name.
std::string media_preview(std::string_view kind, const core::Meta& meta);

}  // namespace korvane::app
