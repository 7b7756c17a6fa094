// HTTP/1.1 requests as the loopback host reads them from a connection: heads, their fields and
// query, how a body is framed, and chunked bodies, every part bounded before it is kept. Pure, so
// it is tested and fuzzed on its own (request.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/core/result.hpp"

namespace korvane::shell {

// What the loopback host reads from a connection, every part bounded before it is kept:
//   head    := *blank-line request-line line-end *(field line-end) line-end
//   line-end := CRLF, or a bare LF
//   request-line := method SP target SP "HTTP/1." digit     (target: "/" path ["?" query])
//   field   := name ":" *blank value *blank                 (no blank before the colon, no folding)
//   body    := exactly Content-Length bytes, or chunked:
//   chunked := *(size-hex *blank [";" ext] line-end data line-end) "0" [";" ext] line-end
//              *(trailer line-end) line-end

// A head has at most this many bytes and lines, blank lines before it included: one past either
// is refused as soon as it has come, however slowly.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeadLines = 100;

// Finds where a head ends in what a connection sent, looking at each byte once however the bytes
// arrive.
class HeadScanner {
 public:
  enum class State { kMore, kComplete, kTooLarge };
  // `received`: every byte since the head began, the ones given to earlier calls included.
  State scan(std::string_view received);
  // Once kComplete: the head's length with its closing blank line.
  std::size_t length() const { return length_; }

 private:
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::size_t lines_ = 0;
  bool started_ = false;  // a line other than a blank one has come
  std::size_t length_ = 0;
};

struct HttpRequestHead {
  std::string method{};
  std::string path{};                                         // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query{};   // decoded, "+" read as a blank
  bool http10 = false;                                        // HTTP/1.0: closed after its answer
  std::vector<std::pair<std::string, std::string>> fields{};  // names as sent, values trimmed
};

// A head as HeadScanner delimited it; kMalformed with the reason when it breaks the grammar above.
Result<HttpRequestHead> parse_request_head(std::string_view head);
// The value of the first field called `name` (in any case), or of the query's first `name`.
std::optional<std::string_view> field_value(const HttpRequestHead& head, std::string_view name);
std::optional<std::string_view> query_value(const HttpRequestHead& head, std::string_view name);
// %XX escapes decoded (a "%" without two hex digits stays as it is); "+" too when `plus_is_blank`.
std::string percent_decode(std::string_view text, bool plus_is_blank);
// ASCII letters in any case alike; nothing else folded.
bool same_no_case(std::string_view a, std::string_view b);
// Without the blanks (spaces and tabs) at either end.
std::string_view trim_blanks(std::string_view text);
// A method's or a field name's characters, at least one.
bool is_token(std::string_view text);

enum class BodyKind { kNone, kLength, kChunked };
struct BodyFraming {
  BodyKind kind = BodyKind::kNone;
  std::uint64_t length = 0;  // kLength only
};
// How the head frames the body that follows it. kMalformed: a length that is not digits, two
// different lengths, a length beside chunks, chunks in HTTP/1.0; kUnavailable: a transfer coding
// other than chunked alone.
Result<BodyFraming> read_body_framing(const HttpRequestHead& head);

// A chunked body as it arrives, its data counted against `limit`: a chunk whose size takes the
// body past the limit is refused as soon as its size line has come, before any of its data is
// read. A size line and the trailer are bounded like a head.
class ChunkedBodyReader {
 public:
  enum class State { kMore, kDone, kTooLarge, kMalformed };
  explicit ChunkedBodyReader(std::size_t limit) : limit_(limit) {}
  // Takes the body's bytes from the front of `input` (what follows the body stays in it) and
  // appends their data to `body`. Once it has answered anything but kMore it takes nothing more.
  State read(std::string_view& input, std::string& body);

 private:
  enum class Part { kSize, kData, kDataEnd, kTrailer, kEnd };
  State take_size_line(std::string_view line, const std::string& body);

  std::size_t limit_;
  Part part_ = Part::kSize;
  State state_ = State::kMore;
  std::string line_{};           // a size or trailer line not yet whole
  std::uint64_t remaining_ = 0;  // data bytes of the current chunk still to come
  bool cr_seen_ = false;         // kDataEnd: its CR has come
  std::size_t trailer_bytes_ = 0;
  std::size_t trailer_lines_ = 0;
};

}  // namespace korvane::shell
