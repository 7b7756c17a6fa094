// What the hosts read from outside: the loopback host's HTTP heads and bodies, dragged files' URI
// lists, the drag events the page gets, the drag test route's bodies and the window bridge's
// messages; and the gate that holds the calls in flight at shutdown.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "calls.hpp"
#include "admission.hpp"
#include "bridge_message.hpp"
#include "dialog_answer.hpp"
#include "drag.hpp"
#include "http_request.hpp"

namespace korvane::shell {
namespace {

using Paths = std::vector<std::string>;

TEST(ShellDrag, UriListGivesLocalPaths) {
  struct Case {
    const char* what;
    std::string list;
    Paths paths;
  };
  // The ending-NUL case gives its string an explicit length of 16 so the trailing NUL byte is
  // kept; building it from the bare literal would stop before that byte. Across the cases, each
  // line that is not a local file URI is dropped on its own, so a good line beside a bad one still
  // yields its path. A local file URI here has no host or localhost, an absolute path, well-formed
  // escapes that decode to UTF-8 without NUL, and no query or fragment.
  const Case cases[] = {
      {"a file manager's list",
       "file:///home/ana/one.jpg\r\nfile:///home/ana/two%20words.pdf\r\n",
       {"/home/ana/one.jpg", "/home/ana/two words.pdf"}},
      {"comments and blank lines", "# from the desktop\r\n\r\nfile:///tmp/a\r\n", {"/tmp/a"}},
      {"LF endings, no last newline", "file:///tmp/a\nfile:///tmp/b", {"/tmp/a", "/tmp/b"}},
      {"ending NUL", std::string("file:///tmp/a\r\n\0", 16), {"/tmp/a"}},
      {"localhost and the short form",
       "file://localhost/tmp/a\r\nFILE://LOCALHOST/tmp/b\r\nfile:/tmp/c\r\n",
       {"/tmp/a", "/tmp/b", "/tmp/c"}},
      {"UTF-8 escapes", "file:///tmp/caf%C3%A9%23.txt\r\n", {"/tmp/café#.txt"}},
      {"other hosts and schemes", "file://server/share/a\r\nhttps://example.com/a.jpg\r\nsmb://x/y\r\n", {}},
      {"relative", "file:tmp/a\r\nfile://localhost\r\n", {}},
      {"NUL inside", "file:///tmp/a%00.jpg\r\n", {}},
      {"bad escapes", "file:///tmp/%zz\r\nfile:///tmp/a%4\r\nfile:///tmp/a%\r\n", {}},
      {"not UTF-8", "file:///tmp/%FF.jpg\r\n", {}},
      {"query or fragment", "file:///tmp/a?b\r\nfile:///tmp/a#b\r\n", {}},
      {"good beside bad", "file:///tmp/%zz\r\nfile:///tmp/ok\r\n", {"/tmp/ok"}},
  };
  // The case's label is streamed after the check, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.what;

  std::string many;
  // The list is made kMaxDragPaths + 5 valid lines long to show that a long list is cut short
  // rather than refused.
  for (std::size_t i = 0; i < kMaxDragPaths + 5; ++i) many += "file:///tmp/" + std::to_string(i) + "\r\n";
  const Paths cut = paths_from_uri_list(many);
  ASSERT_EQ(cut.size(), kMaxDragPaths);
  // Paths are kept in list order and numbering starts at 0, so the last path kept is numbered
  // kMaxDragPaths - 1. With a limit of 3, for example, /tmp/0 to /tmp/2 are kept and /tmp/3 to
  // /tmp/7 are dropped.
  EXPECT_EQ(cut.back(), "/tmp/" + std::to_string(kMaxDragPaths - 1));
}

TEST(ShellDrag, EventNamesAndPayloads) {
  // A negative y shows that signed coordinates pass into the payload unchanged.
  const DragPosition at{.x = 310, .y = -4};
  // One path has a space and one has double quotes, so the expected payloads show the quotes
  // escaped in the JSON strings.
  const Paths paths{"/tmp/a b.jpg", "/tmp/\"q\".pdf"};
  struct Case {
    DragKind kind;
    const char* name;
    const char* payload;
  };
  // Enter and drop carry both paths and position, over carries only the position, and leave is
  // JSON null even though the event it is given has paths and a position.
  const Case cases[] = {
      {DragKind::kEnter, "drag-enter", R"({"paths":["/tmp/a b.jpg","/tmp/\"q\".pdf"],"position":{"x":310,"y":-4}})"},
      {DragKind::kOver, "drag-over", R"({"position":{"x":310,"y":-4}})"},
      {DragKind::kDrop, "drag-drop", R"({"paths":["/tmp/a b.jpg","/tmp/\"q\".pdf"],"position":{"x":310,"y":-4}})"},
      {DragKind::kLeave, "drag-leave", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drag_event_name(c.kind), c.name);
    EXPECT_EQ(drag_payload(DragEvent{.kind = c.kind, .paths = paths, .position = at}), c.payload) << c.name;
    // substr(5) strips the five characters of "drag-", so "drag-over" becomes "over"; the bare
    // word must map back to the same kind.
    EXPECT_EQ(drag_kind_from(std::string_view(c.name).substr(5)), c.kind);
  }
  EXPECT_EQ(drag_kind_from("start"), std::nullopt);
}

TEST(ShellDrag, TestRouteBodies) {
  struct Case {
    const char* word;
    const char* body;
    std::optional<Errc> error;
    // These members default so that refused cases and bodies with nothing in them can leave them
    // out; an omitted position expects {0, 0}.
    Paths paths{};
    DragPosition position{};
  };
  // Members left out of the body default to no paths and {0, 0}. An over body with a non-array
  // "paths" still passes, and its paths come out empty. An unknown word gives kNotFound, while a
  // bad body gives kInvalidInput: a missing body for drop, a relative, empty, non-string or
  // NUL-holding path, a fractional coordinate, a position that is not an object, or a body that is
  // not an object.
  const Case cases[] = {
      {"drop", R"({"paths":["/tmp/a.jpg","/tmp/b"],"position":{"x":5,"y":6}})", {}, {"/tmp/a.jpg", "/tmp/b"}, {5, 6}},
      {"enter", R"({"paths":[]})", {}, {}, {0, 0}},
      {"over", R"({"position":{"x":1,"y":2},"paths":"ignored"})", {}, {}, {1, 2}},
      {"leave", "", {}},
      {"leave", "{}", {}},
      {"start", "{}", Errc::kNotFound},
      {"drop", "", Errc::kInvalidInput},
      {"drop", R"({"paths":"/tmp/a"})", Errc::kInvalidInput},
      {"drop", R"({"paths":["tmp/a"]})", Errc::kInvalidInput},
      {"drop", R"({"paths":[""]})", Errc::kInvalidInput},
      {"drop", R"({"paths":[7]})", Errc::kInvalidInput},
      {"drop", R"({"paths":["/tmp/a\u0000b"]})", Errc::kInvalidInput},
      {"over", R"({"position":{"x":1.5,"y":2}})", Errc::kInvalidInput},
      {"over", R"({"position":[1,2]})", Errc::kInvalidInput},
      {"over", "[]", Errc::kInvalidInput},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.word) + " " + c.body;
    auto event = read_drag_request(c.word, c.body);
    if (c.error) {
      ASSERT_FALSE(event) << what;
      EXPECT_EQ(event.error().code, *c.error) << what;
      // A refusal must also carry a non-empty detail, not just the right code.
      EXPECT_FALSE(event.error().detail.empty()) << what;
      continue;
    }
    // gtest evaluates the streamed message only when the assertion fails, so event.error() is read
    // only when the event is an error.
    ASSERT_TRUE(event) << what << ": " << event.error().detail;
    EXPECT_EQ(event->paths, c.paths) << what;
    EXPECT_EQ(event->position.x, c.position.x) << what;
    EXPECT_EQ(event->position.y, c.position.y) << what;
  }
}

// What a test queues as a dialog's answer is what the page gets; anything a dialog could not
// answer is refused with the reason.
TEST(ShellDialog, TestAnswers) {
  struct Case {
    const char* body;
    const char* answer;  // null: refused
  };
  // The accepted answers are null, one absolute path, and an array of absolute paths, including an
  // empty array. Every other shape is refused: a missing answer, a relative or empty path, a
  // non-string element, a NUL, an object, a boolean, an empty body or a body that is not an
  // object.
  const Case cases[] = {
      {R"({"answer":null})", "null"},
      {R"({"answer":"/tmp/photo one.png"})", R"("/tmp/photo one.png")"},
      {R"({"answer":["/tmp/a","/tmp/b"]})", R"(["/tmp/a","/tmp/b"])"},
      {R"({"answer":[]})", "[]"},
      {R"({})", nullptr},
      {R"({"answer":"tmp/a"})", nullptr},
      {R"({"answer":""})", nullptr},
      {R"({"answer":["/tmp/a",7]})", nullptr},
      {R"({"answer":"/tmp/a\u0000b"})", nullptr},
      {R"({"answer":{"path":"/tmp/a"}})", nullptr},
      {R"({"answer":true})", nullptr},
      {"", nullptr},
      {"[]", nullptr},
  };
  for (const auto& c : cases) {
    auto answer = read_dialog_answer(c.body);
    if (!c.answer) {
      ASSERT_FALSE(answer) << c.body;
      // Unlike the drag route, every refusal here has the single code kInvalidInput.
      EXPECT_EQ(answer.error().code, Errc::kInvalidInput) << c.body;
      EXPECT_FALSE(answer.error().detail.empty()) << c.body;
      continue;
    }
    ASSERT_TRUE(answer) << c.body << ": " << answer.error().detail;
    // The answer is compared through dump(), which gives compact JSON text, so "[]" and "null" are
    // matched as written.
    EXPECT_EQ(answer->dump(), c.answer) << c.body;
  }
}

TEST(ShellBridge, Messages) {
  auto call = decode_bridge_message(R"({"cmd":"set_pref","args":{"key":"theme","value":"dark"}})");
  ASSERT_TRUE(call);
  // std::get throws if the decoded alternative is not a CommandCall, which fails the test instead
  // of reading the wrong member.
  const auto& command = std::get<CommandCall>(*call);
  EXPECT_EQ(command.cmd, "set_pref");
  // args is compared with the compact JSON text of the object, with its keys in the order they
  // were sent.
  EXPECT_EQ(command.args, R"({"key":"theme","value":"dark"})");

  struct DialogCase {
    const char* text;
    bool save;
    const char* options;
  };
  // save is set only for "save"; options that are null or missing both come out as an empty
  // object.
  const DialogCase dialogs[] = {
      {R"({"dialog":"open","options":{"multiple":true}})", false, R"({"multiple":true})"},
      {R"({"dialog":"save","options":{"defaultPath":"a.png"}})", true, R"({"defaultPath":"a.png"})"},
      {R"({"dialog":"open","options":null})", false, "{}"},
      {R"({"dialog":"save"})", true, "{}"},
  };
  for (const auto& c : dialogs) {
    auto decoded = decode_bridge_message(c.text);
    ASSERT_TRUE(decoded) << c.text;
    const auto& dialog = std::get<DialogCall>(*decoded);
    EXPECT_EQ(dialog.save, c.save) << c.text;
    EXPECT_EQ(dialog.options.dump(), c.options) << c.text;
  }

  // A message must be a JSON object with either a string cmd and an object args, or a dialog word
  // of open or save. Options, when present and not null, must be an object; args may not be
  // missing, an array or null.
  const char* refused[] = {
      "",
      "not json",
      "[]",
      R"({"cmd":"snapshot"})",
      R"({"cmd":"snapshot","args":[]})",
      R"({"cmd":"snapshot","args":null})",
      R"({"cmd":7,"args":{}})",
      R"({"args":{}})",
      R"({"dialog":"print","options":{}})",
      R"({"dialog":"open","options":[]})",
  };
  for (const char* text : refused) {
    auto decoded = decode_bridge_message(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_FALSE(decoded.error().detail.empty()) << text;
  }
}

// Concatenates text the given number of times; zero times gives an empty string.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The scanner's answer when `text` arrives `piece` bytes at a time.
std::pair<HeadScanner::State, std::size_t> scan_in_pieces(std::string_view text, std::size_t piece) {
  HeadScanner scanner;
  HeadScanner::State state = HeadScanner::State::kMore;
  // end grows by piece and is capped at the text size. Each scan is handed the whole prefix
  // received so far, not only the new bytes. A 10-byte text at 7 bytes a time is scanned at
  // lengths 7 and 10.
  for (std::size_t end = std::min(piece, text.size());; end = std::min(end + piece, text.size())) {
    state = scanner.scan(text.substr(0, end));
    if (state != HeadScanner::State::kMore || end == text.size()) break;
  }
  // A length is only read for kComplete; every other state reports 0, which is what the cases
  // expect.
  return {state, state == HeadScanner::State::kComplete ? scanner.length() : 0};
}

// A head ends at its first blank line, within the byte and line limits; one byte or one line
// more is refused, however the bytes arrive.
TEST(ShellHttpHead, ScannerFindsTheEndWithinTheLimits) {
  using State = HeadScanner::State;
  const std::string request_line = "GET / HTTP/1.1\r\n";
  // The request line, kMaxHeadLines - 2 fields and the closing blank line make exactly
  // kMaxHeadLines lines; line_past has one field more.
  const std::string lines_at_limit = request_line + repeated("A: b\r\n", kMaxHeadLines - 2) + "\r\n";
  const std::string line_past = request_line + repeated("A: b\r\n", kMaxHeadLines - 1) + "\r\n";
  const std::string field = "A: ";
  // The request line (16 bytes), "A: " (3 bytes), the x's and the closing "\r\n\r\n" (4 bytes)
  // total exactly kMaxHeadBytes; byte_past has one x more.
  const std::string bytes_at_limit =
      request_line + field + std::string(kMaxHeadBytes - request_line.size() - field.size() - 4, 'x') + "\r\n\r\n";
  const std::string byte_past =
      request_line + field + std::string(kMaxHeadBytes - request_line.size() - field.size() - 3, 'x') + "\r\n\r\n";
  struct Case {
    const char* what;
    std::string text;
    State state;
    std::size_t length;
  };
  // The length covers the blank line but not the body: 16 + 9 + 2 = 27 with CRLF, and 15 + 8 + 1 =
  // 24 with bare LF. Leading blank lines count too, giving 4 + 16 + 2 = 22. A text that never ends
  // its head must still end as kTooLarge once past a limit, not wait as kMore.
  const Case cases[] = {
      {"a head and the body after it", "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", State::kComplete, 27},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\nbody", State::kComplete, 24},
      {"blank lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", State::kComplete, 22},
      {"not ended yet", "GET / HTTP/1.1\r\nHost: a\r\n", State::kMore, 0},
      {"lines at the limit", lines_at_limit, State::kComplete, lines_at_limit.size()},
      {"one line past", line_past, State::kTooLarge, 0},
      {"bytes at the limit", bytes_at_limit, State::kComplete, kMaxHeadBytes},
      {"one byte past", byte_past, State::kTooLarge, 0},
      {"one endless line", std::string(kMaxHeadBytes + 1, 'x'), State::kTooLarge, 0},
      {"blank lines alone count", repeated("\r\n", kMaxHeadLines + 1), State::kTooLarge, 0},
      {"a flood of short lines", request_line + repeated("X-A: 1\r\n", 10 * kMaxHeadLines), State::kTooLarge, 0},
  };
  for (const auto& c : cases) {
    // Each case is fed whole, one byte at a time and seven bytes at a time; the answer must be the
    // same whichever way the bytes are split.
    for (const std::size_t piece : {c.text.size(), std::size_t{1}, std::size_t{7}}) {
      const auto [state, length] = scan_in_pieces(c.text, piece);
      EXPECT_EQ(state, c.state) << c.what << ", " << piece << " bytes at a time";
      EXPECT_EQ(length, c.length) << c.what << ", " << piece << " bytes at a time";
    }
  }
}

TEST(ShellHttpHead, ReadsRequestLineFieldsAndQuery) {
  // The leading CRLF is skipped. In the query, %20 decodes to a space, %2B to a plus and + to a
  // space. The empty pair between && is passed over, and a key without = reads as "". Field names
  // match without regard to case, but query keys do not, so "Name" is absent. The spaces and tab
  // around a field value are trimmed.
  auto head = parse_request_head(
      "\r\nPOST /_shell/pick/file?name=tide%20table%2B.txt&k=a+b&&flag HTTP/1.1\r\n"
      "Host: 127.0.0.1:4000\r\nX-Korvane-Token:\t abc \r\nEmpty:\r\n\r\n");
  ASSERT_TRUE(head) << head.error().detail;
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->path, "/_shell/pick/file");
  EXPECT_FALSE(head->http10);
  EXPECT_EQ(query_value(*head, "name"), "tide table+.txt");
  EXPECT_EQ(query_value(*head, "k"), "a b");
  EXPECT_EQ(query_value(*head, "flag"), "");
  EXPECT_EQ(query_value(*head, "Name"), std::nullopt);
  EXPECT_EQ(field_value(*head, "host"), "127.0.0.1:4000");
  EXPECT_EQ(field_value(*head, "x-korvane-token"), "abc");
  EXPECT_EQ(field_value(*head, "Empty"), "");
  EXPECT_EQ(field_value(*head, "Cookie"), std::nullopt);

  // The path is percent-decoded, with %2F turned into a slash, while the malformed %zz and %4 stay
  // as written; the fragment is dropped. Bare LF endings are accepted, and HTTP/1.0 sets http10.
  auto old = parse_request_head("GET /kormedia/a%2Fb%zz%4?x#frag HTTP/1.0\n\n");
  ASSERT_TRUE(old) << old.error().detail;
  EXPECT_EQ(old->path, "/kormedia/a/b%zz%4");
  EXPECT_TRUE(old->http10);
  EXPECT_EQ(query_value(*old, "x"), "");
  // With false, + stays a plus, lower-case %2b still decodes to a plus, and a trailing lone % is
  // kept.
  EXPECT_EQ(percent_decode("a+b%2b%", false), "a+b+%");
}

TEST(ShellHttpHead, RefusesWhatBreaksTheGrammar) {
  // Each text breaks the grammar once. The faults cover the request line (missing version, double
  // space, absolute target, HTTP/2.0, extra word, a non-token method character, DEL in the target)
  // and the fields (space before the colon, folded line, no colon, empty name, Host repeated in
  // another case, a control character or bare CR in a value).
  const std::string cases[] = {
      "",
      "\r\n\r\n",
      "GET /\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "GET http://a/ HTTP/1.1\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.1 x\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      "GET /a\x7f HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nno colon\r\n\r\n",
      "GET / HTTP/1.1\r\n: no name\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\x01c\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n",
  };
  for (const std::string& text : cases) {
    auto head = parse_request_head(text);
    ASSERT_FALSE(head) << text;
    EXPECT_EQ(head.error().code, Errc::kMalformed) << text;
  }
}

TEST(ShellHttpBody, Framing) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Fields fields;
    bool http10;
    std::optional<BodyFraming> framing;
    // kMalformed is the default so that only the kUnavailable cases need to name their error.
    Errc error = Errc::kMalformed;
  };
  constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
  // A length made only of digits but beyond uint64 comes out as the maximum rather than being
  // refused. The same length sent twice is accepted, and "Chunked" matches in any case. Any coding
  // other than a single chunked field, including chunked sent twice, is kUnavailable. Conflicting
  // lengths, a non-digit or empty length, chunked together with a length, and chunked in HTTP/1.0
  // are kMalformed.
  const Case cases[] = {
      {"none", {{"Host", "a"}}, false, BodyFraming{}},
      {"a length", {{"content-length", "12"}}, false, BodyFraming{.kind = BodyKind::kLength, .length = 12}},
      {"the same length twice",
       {{"Content-Length", "5"}, {"Content-Length", "5"}},
       false,
       BodyFraming{.kind = BodyKind::kLength, .length = 5}},
      {"a length past any number",
       {{"Content-Length", "99999999999999999999999"}},
       false,
       BodyFraming{.kind = BodyKind::kLength, .length = kMost}},
      {"chunks", {{"Transfer-Encoding", "Chunked"}}, false, BodyFraming{.kind = BodyKind::kChunked}},
      {"two lengths", {{"Content-Length", "5"}, {"Content-Length", "6"}}, false, std::nullopt},
      {"a signed length", {{"Content-Length", "-1"}}, false, std::nullopt},
      {"an empty length", {{"Content-Length", ""}}, false, std::nullopt},
      {"a length in words", {{"Content-Length", "1e3"}}, false, std::nullopt},
      {"chunks and a length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, false, std::nullopt},
      {"chunks in HTTP/1.0", {{"Transfer-Encoding", "chunked"}}, true, std::nullopt},
      {"another coding", {{"Transfer-Encoding", "gzip"}}, false, std::nullopt, Errc::kUnavailable},
      {"codings in a row", {{"Transfer-Encoding", "gzip, chunked"}}, false, std::nullopt, Errc::kUnavailable},
      {"chunked twice",
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       false,
       std::nullopt,
       Errc::kUnavailable},
  };
  for (const auto& c : cases) {
    // The head is built directly, without parse_request_head, so only read_body_framing is tested,
    // with the fields in the order given.
    const HttpRequestHead head{.method = "POST", .path = "/", .query = {}, .http10 = c.http10, .fields = c.fields};
    auto framing = read_body_framing(head);
    if (!c.framing) {
      ASSERT_FALSE(framing) << c.what;
      EXPECT_EQ(framing.error().code, c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(framing) << c.what << ": " << framing.error().detail;
    EXPECT_EQ(framing->kind, c.framing->kind) << c.what;
    EXPECT_EQ(framing->length, c.framing->length) << c.what;
  }
}

struct ChunkedRead {
  ChunkedBodyReader::State state = ChunkedBodyReader::State::kMore;
  std::string body{};
  std::string rest{};  // what the reader left of the input
};

// read() shrinks part to what it did not take and appends the decoded data to body. given -
// part.size() is therefore the number of bytes consumed, and at moves by only that much. The next
// slice starts at at, so bytes left unconsumed are offered again with the next piece.
ChunkedRead read_chunked(std::string_view input, std::size_t limit, std::size_t piece) {
  ChunkedBodyReader reader(limit);
  ChunkedRead out;
  std::size_t at = 0;
  while (at < input.size()) {
    std::string_view part = input.substr(at, piece);
    const std::size_t given = part.size();
    out.state = reader.read(part, out.body);
    at += given - part.size();
    if (out.state != ChunkedBodyReader::State::kMore) break;
  }
  // rest is the input after the last consumed byte, for example the next request's "GET".
  out.rest = std::string(input.substr(at));
  return out;
}

// A chunked body is counted as it comes: the chunk that would take it past the limit is refused
// at its size line, before its data; the bytes after the body stay for the next request.
TEST(ShellHttpBody, ChunkedBodies) {
  using State = ChunkedBodyReader::State;
  struct Case {
    const char* what;
    std::string input;
    std::size_t limit;
    State state;
    std::string body;
    std::string rest;
  };
  // Chunk extensions after ';' and the blanks before them are skipped, and "A" reads as 10,
  // exactly the limit of 10. When 5 + 6 = 11 goes past 10, the size line "6" is consumed but its
  // data is not, leaving " world...". A size beyond any number leaves "x". "5x" is refused after
  // its line is taken, leaving "hello". A size line without end consumes nothing when given whole,
  // and more than kMaxHeadLines trailer lines are malformed.
  const Case cases[] = {
      {"two chunks, then the next request", "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\nGET", 100, State::kDone,
       "hello world", "GET"},
      {"bare line feeds and a trailer", "3\nabc\n0\nTrailer: x\n\n", 100, State::kDone, "abc", ""},
      {"just at the limit, upper-case hex", "A \t;x\r\n0123456789\r\n0\r\n\r\n", 10, State::kDone, "0123456789", ""},
      {"not ended yet", "5\r\nhel", 100, State::kMore, "hel", ""},
      {"a chunk past the limit", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 10, State::kTooLarge, "hello",
       " world\r\n0\r\n\r\n"},
      {"a size past any number", "fffffffffffffffffffff\r\nx", 100, State::kTooLarge, "", "x"},
      {"no size", "\r\n", 100, State::kMalformed, "", ""},
      {"not hex", "g\r\n", 100, State::kMalformed, "", ""},
      {"a size and more", "5x\r\nhello", 100, State::kMalformed, "", "hello"},
      {"data without its line end", "3\r\nabcX\r\n", 100, State::kMalformed, "abc", "X\r\n"},
      {"an endless size line", "1;" + std::string(5000, 'e'), 100, State::kMalformed, "",
       "1;" + std::string(5000, 'e')},
      {"an endless trailer", "0\r\n" + repeated("T: x\r\n", kMaxHeadLines + 1), 100, State::kMalformed, "", ""},
  };
  for (const auto& c : cases) {
    // Chunked input is fed whole and one byte at a time.
    for (const std::size_t piece : {c.input.size(), std::size_t{1}}) {
      const ChunkedRead read = read_chunked(c.input, c.limit, piece);
      EXPECT_EQ(read.state, c.state) << c.what << ", " << piece << " bytes at a time";
      EXPECT_EQ(read.body, c.body) << c.what << ", " << piece << " bytes at a time";
      // A line refused for its length is not kept whole: only where it stopped is compared.
      if (c.state != State::kMalformed || piece != 1) {
        EXPECT_EQ(read.rest, c.rest) << c.what << ", " << piece << " bytes at a time";
      }
    }
  }
}

TEST(ShellCalls, ClosingRefusesNewCallsAndWaitsForRunningOnes) {
  CallGate gate;
  // A ticket converts to true when the gate admitted the call.
  CallGate::Ticket first = gate.enter();
  ASSERT_TRUE(first);
  {
    // This ticket is released at the end of the block, so only first is still held when the gate
    // closes.
    CallGate::Ticket answered = gate.enter();  // a call that answered at once
  }
  // A call still running when the grace is up: closing reports it.
  EXPECT_FALSE(gate.close(std::chrono::milliseconds(0)));
  EXPECT_TRUE(gate.closed());
  // Once closed, enter gives a ticket that converts to false.
  EXPECT_FALSE(gate.enter());

  // It ends while closing waits: the wait ends with it.
  std::thread task([ticket = std::move(first)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ticket.reset();
  });
  // close may be called again after a failed close. It returns true once the last ticket is
  // released within the grace.
  EXPECT_TRUE(gate.close(std::chrono::seconds(60)));
  task.join();
  // With no tickets left, even a zero grace returns true.
  EXPECT_TRUE(gate.close(std::chrono::milliseconds(0)));
}

TEST(ShellCalls, ATicketOutlivesItsGate) {
  CallGate::Ticket ticket;
  {
    CallGate gate;
    // A default-built ticket can be assigned from enter().
    ticket = gate.enter();
    ASSERT_TRUE(ticket);
  }
  // The gate is already destroyed here, so releasing the ticket must not reach into it.
  ticket.reset();  // must not touch freed memory (ASan)
}

}  // namespace
}  // namespace korvane::shell
