// What the hosts read from outside: dragged files' URI lists, the drag events the page gets, the
// drag test route's bodies and the window bridge's messages; and the gate that holds the calls in
// flight at shutdown.
#include <gtest/gtest.h>

#include <thread>

#include "calls.hpp"
#include "request.hpp"

namespace korvane::shell {
namespace {

using Paths = std::vector<std::string>;

TEST(ShellDrag, UriListGivesLocalPaths) {
  struct Case {
    const char* what;
    std::string list;
    Paths paths;
  };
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
  for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.what;

  std::string many;
  for (std::size_t i = 0; i < kMaxDragPaths + 5; ++i) many += "file:///tmp/" + std::to_string(i) + "\r\n";
  const Paths cut = paths_from_uri_list(many);
  ASSERT_EQ(cut.size(), kMaxDragPaths);
  EXPECT_EQ(cut.back(), "/tmp/" + std::to_string(kMaxDragPaths - 1));
}

TEST(ShellDrag, EventNamesAndPayloads) {
  const DragPosition at{.x = 310, .y = -4};
  const Paths paths{"/tmp/a b.jpg", "/tmp/\"q\".pdf"};
  struct Case {
    DragKind kind;
    const char* name;
    const char* payload;
  };
  const Case cases[] = {
      {DragKind::kEnter, "drag-enter", R"({"paths":["/tmp/a b.jpg","/tmp/\"q\".pdf"],"position":{"x":310,"y":-4}})"},
      {DragKind::kOver, "drag-over", R"({"position":{"x":310,"y":-4}})"},
      {DragKind::kDrop, "drag-drop", R"({"paths":["/tmp/a b.jpg","/tmp/\"q\".pdf"],"position":{"x":310,"y":-4}})"},
      {DragKind::kLeave, "drag-leave", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drag_event_name(c.kind), c.name);
    EXPECT_EQ(drag_payload(DragEvent{.kind = c.kind, .paths = paths, .position = at}), c.payload) << c.name;
    EXPECT_EQ(drag_kind_from(std::string_view(c.name).substr(5)), c.kind);
  }
  EXPECT_EQ(drag_kind_from("start"), std::nullopt);
}

TEST(ShellDrag, TestRouteBodies) {
  struct Case {
    const char* word;
    const char* body;
    std::optional<Errc> error;
    Paths paths{};
    DragPosition position{};
  };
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
      EXPECT_FALSE(event.error().detail.empty()) << what;
      continue;
    }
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
      EXPECT_EQ(answer.error().code, Errc::kInvalidInput) << c.body;
      EXPECT_FALSE(answer.error().detail.empty()) << c.body;
      continue;
    }
    ASSERT_TRUE(answer) << c.body << ": " << answer.error().detail;
    EXPECT_EQ(answer->dump(), c.answer) << c.body;
  }
}

TEST(ShellBridge, Messages) {
  auto call = decode_bridge_message(R"({"cmd":"set_pref","args":{"key":"theme","value":"dark"}})");
  ASSERT_TRUE(call);
  const auto& command = std::get<CommandCall>(*call);
  EXPECT_EQ(command.cmd, "set_pref");
  EXPECT_EQ(command.args, R"({"key":"theme","value":"dark"})");

  struct DialogCase {
    const char* text;
    bool save;
    const char* options;
  };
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

TEST(ShellCalls, ClosingRefusesNewCallsAndWaitsForRunningOnes) {
  CallGate gate;
  CallGate::Ticket first = gate.enter();
  ASSERT_TRUE(first);
  {
    CallGate::Ticket answered = gate.enter();  // a call that answered at once
  }
  // A call still running when the grace is up: closing reports it.
  EXPECT_FALSE(gate.close(std::chrono::milliseconds(0)));
  EXPECT_TRUE(gate.closed());
  EXPECT_FALSE(gate.enter());

  // It ends while closing waits: the wait ends with it.
  std::thread task([ticket = std::move(first)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ticket.reset();
  });
  EXPECT_TRUE(gate.close(std::chrono::seconds(60)));
  task.join();
  EXPECT_TRUE(gate.close(std::chrono::milliseconds(0)));
}

TEST(ShellCalls, ATicketOutlivesItsGate) {
  CallGate::Ticket ticket;
  {
    CallGate gate;
    ticket = gate.enter();
    ASSERT_TRUE(ticket);
  }
  ticket.reset();  // must not touch freed memory (ASan)
}

}  // namespace
}  // namespace korvane::shell
