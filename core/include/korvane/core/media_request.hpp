// The parts of a `kormedia` request read from outside: the id in the address's path, the `Range`
// header, and the content type chosen for a served file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::core {

// The id of a request path: the query dropped, every leading "/" stripped; it must then be 1 to
// 32 characters of a-z and 0-9. Nothing otherwise.
std::optional<std::string_view> media_request_id(std::string_view path);
// The first range of a `Range` value as inclusive byte positions within `length`, or nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::uint64_t length, std::string_view value);
// Tab or visible ASCII throughout: anything else makes the server ignore the header.
bool is_plain_header_value(std::string_view value);
// "audio/ogg" for a voice note; a picture's own `mime` when it is a plain "image/..." type that is
// not SVG; "application/octet-stream" otherwise.
std::string media_content_type(std::string_view kind, std::string_view mime);

}  // namespace korvane::core
