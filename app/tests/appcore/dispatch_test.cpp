// The dispatcher: every name, the shell's refusals, task commands answering later, and the
// awaitable road.
#include "korvane/app/appcore/dispatch.hpp"

#include <gtest/gtest.h>

#include "appcore_fixture.hpp"
#include "korvane/app/appcore/command_args.hpp"

namespace korvane::app::testing_support {
namespace {

// A message id stored in Bo's chat by open(); the "edit" and "react" rows use the same literal
// text.
constexpr char kBosText[] = "0000000000000000m1";
// A group id made of "g:" plus 16 characters, 18 in all, the same shape checked later for new
// group ids.
constexpr char kClub[] = "g:0000000000000001";

// Built once, in Command order, from command_name, so it covers every command the table defines.
const std::vector<std::string>& all_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kCommandCount; ++i) out.emplace_back(command_name(static_cast<Command>(i)));
    return out;
  }();
  return names;
}

// Sets up one registered desk for Ada, a known peer Bo, one unread text from Bo, and a group Club
// that Ada administers.
class Dispatch : public AppCoreFixture {
 protected:
  // Must run before calls that need a ready application; tests that skip it get every command
  // except "about" refused as not ready.
  void open() {
    a_ = open_desk("Ada");
    register_desk(*a_);
    auto db = lock_db(*a_);
    // Bo is stored as a peer stub and then marked accepted; commands such as wave, accept and
    // set_timer find kBo through these rows.
    EXPECT_TRUE(insert_peer_stub(db.db(), kBo, "Bo", "b", 2, Bytes(32, 1), Bytes(), 1));
    EXPECT_TRUE(set_peer_field(db.db(), kBo, "accepted", 1));
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = kBosText,
                                                   .convo = kBo,
                                                   .sender = kBo,
                                                   .kind = "text",
                                                   .body = "hi",
                                                   .ts = 1,
                                                   .status = kStatusUnread}));
    // Ada is both the admin and the only member of Club, at version 1.
    EXPECT_TRUE(save_group(db.db(), GroupRow{.id = kClub, .admin = a_->id(), .members = {a_->id()}, .ver = 1}, "Club",
                           "c", 0, 1));
  }
  // Reads Bo's timer back from storage so commands can be checked by their stored effect.
  std::int64_t bo_timer() { return peer(*a_, kBo)->timer; }
  // Reads Ada's own profile from the snapshot, so profile changes are checked through what the
  // snapshot reports.
  Json me() { return build_snapshot(*a_)["me"]; }

  std::unique_ptr<Desk> a_{};
};

// Without register_desk every name is still handled and answered at once, and only "about" returns
// data.
TEST_F(Dispatch, BeforeRegistrationOnlyAboutAnswers) {
  for (const std::string& name : all_names()) {
    Call answer = call(name, "{}");
    EXPECT_TRUE(answer.handled) << name;
    ASSERT_TRUE(answer.answer) << name;
    if (name == "about") {
      EXPECT_EQ(answer.text(), R"({"version":"0.1.0","os":"linux"})");
    } else {
      EXPECT_EQ(answer.error(), name + ": the application is not ready yet");
    }
  }
}

TEST_F(Dispatch, UnknownNamesAreNotHandledAndNothingRuns) {
  open();
  // Records the change count so the test can show that unknown names trigger no change
  // notifications.
  const int changes = a_->notifier->changes();
  // Each name is a near miss of a real one. handled false means the dispatcher declines the call
  // entirely and sets no answer.
  for (const char* name : {"Snapshot", "snapshot ", "snap", "create_grou", "", "SET_PREF", "wipe2"}) {
    Call answer = call(name, "{}");
    EXPECT_FALSE(answer.handled) << name;
    EXPECT_FALSE(answer.answer) << name;
  }
  EXPECT_EQ(host_->restarts, 0);
  EXPECT_EQ(a_->notifier->changes(), changes);
  // no_command_text builds the unknown-name sentence, which the awaitable road also returns.
  EXPECT_EQ(no_command_text("snap"), "no command named snap");
}

struct Row {
  std::string name;
  std::string args;
  std::string answer;  // the exact JSON text, or "" to check only that it succeeded
};

// Calls every command once with valid arguments. set_timer stores 3600 and set_profile stores
// color 3, which the checks after the loop read back.
TEST_F(Dispatch, EveryCommandRunsWithItsArguments) {
  open();
  const std::string profile =
      R"({"name":"Ada","emoji":"e","color":3,"status":"","gender":"","interests":[],"visible":true})";
  const std::vector<Row> rows = {
      {"about", "{}", R"({"version":"0.1.0","os":"linux"})"},
      {"snapshot", "{}", ""},
      {"people", "{}", ""},
      {"chat", R"({"id":"#here"})", ""},
      {"person", R"({"id":"#here"})", "null"},
      {"search", R"({"q":"x"})", R"({"people":[],"messages":[]})"},
      {"set_pref", R"({"key":"theme","value":"dark"})", "null"},
      {"set_flag", R"({"id":"00000000000000b1","flag":"pinned","value":true})", "null"},
      {"set_profile", R"({"me":)" + profile + "}", "null"},
      {"block", R"({"id":"00000000000000b1","blocked":false})", "null"},
      {"send", R"({"convo":"00000000000000b1","kind":"text","body":"hi"})", "null"},
      {"wave", R"({"id":"00000000000000b1"})", "null"},
      {"edit", R"({"id":"0000000000000000m1","text":"t"})", "null"},  // not an own message: nothing to do
      {"react", R"({"id":"0000000000000000m1","emoji":"e"})", "null"},
      {"delete", R"({"id":"nope","everyone":true})", "null"},
      {"typing", R"({"convo":"00000000000000b1"})", "null"},
      {"accept", R"({"id":"00000000000000b1"})", "null"},
      {"open_chat", R"({"id":null})", "null"},
      {"set_timer", R"({"id":"00000000000000b1","secs":3600})", "null"},
      {"add_to_group", R"({"id":"g:0000000000000001","people":[]})", "null"},
      {"rename_group", R"({"id":"g:0000000000000001","name":"n","emoji":"e"})", "null"},
      {"remove_from_group", R"({"id":"g:0000000000000001","member":"00000000000000b1"})", "null"},
      {"leave_group", R"({"id":"g:0000000000000001"})", "null"},
      {"ext", R"({"module":"media","action":"open","args":{}})", ""},
      {"clear_chat", R"({"id":"00000000000000b1"})", "null"},
  };
  for (const Row& row : rows) {
    Call answer = call(row.name, row.args);
    EXPECT_TRUE(answer.handled) << row.name;
    // "ext" is routed to the media module, which here answers the not-available sentence instead
    // of succeeding.
    if (row.name == "ext") {
      EXPECT_EQ(answer.error(), "This feature isn't available yet.");
      continue;
    }
    ASSERT_TRUE(answer.ok()) << row.name << ": " << answer.error();
    if (!row.answer.empty()) {
      EXPECT_EQ(answer.text(), row.answer) << row.name;
    }
  }
  // Checks two stored side effects: set_timer kept 3600 for Bo and set_profile kept color 3.
  EXPECT_EQ(bo_timer(), 3600);
  EXPECT_EQ(me()["color"], 3);

  // create_group runs separately because its answer is a newly made id, not fixed text.
  Call group = call("create_group", R"({"name":"Club","emoji":"e","members":["00000000000000b1"]})");
  ASSERT_TRUE(group.ok()) << group.error();
  ASSERT_TRUE(group.json().is_string());
  const std::string id = group.json();
  // 18 characters: "g:" plus 16 more, the same shape as kClub.
  EXPECT_EQ(id.size(), 18u);
  EXPECT_EQ(id.substr(0, 2), "g:");
}

// What cannot be done is answered with a sentence saying what is wrong, and nothing changes;
// what is already gone is already as asked.
TEST_F(Dispatch, CallsOnWhatDoesNotExistAnswerASentenceAndChangeNothing) {
  open();
  struct Refusal {
    std::string name;
    std::string args;
    std::string sentence;  // "" for a silent null
  };
  // These user-facing sentences are compared exactly, so a change in wording breaks the matching
  // rows.
  const std::string no_chat = "That chat doesn't exist.";
  const std::string no_message = "That message doesn't exist.";
  const std::string no_person = "Korvane doesn't know that person.";
  const std::string no_group = "That group doesn't exist.";
  const std::string no_setting = "That setting doesn't exist.";
  // Rows with an empty sentence expect success with null. An empty body on an unknown convo
  // reports the missing chat, while "#here" with an empty body reaches the empty-text sentence.
  const std::vector<Refusal> rows = {
      {"send", R"({"convo":"","kind":"text","body":"hi"})", no_chat},
      {"send", R"({"convo":"g:zz","kind":"text","body":"hi"})", no_chat},
      {"send", R"({"convo":"g:00000000000000ee","kind":"text","body":"hi"})", no_chat},
      {"send", R"({"convo":"00000000000000ee","kind":"text","body":"hi"})", no_chat},
      {"send", R"({"convo":"00000000000000ee","kind":"text","body":""})", no_chat},
      {"send", R"({"convo":"00000000000000b1","kind":"text","body":""})", "Type a message first."},
      {"send", R"({"convo":"00000000000000b1","kind":"text","body":" \n\t "})", "Type a message first."},
      {"send", R"({"convo":"#here","kind":"text","body":""})", "Type a message first."},
      {"send", R"({"convo":"00000000000000b1","kind":"sticker","body":"cat\tE"})", "That sticker doesn't exist."},
      {"edit", R"({"id":"nope","text":"t"})", no_message},
      {"react", R"({"id":"nope","emoji":"e"})", no_message},
      {"set_pref", R"({"key":"Theme","value":"dark"})", no_setting},
      {"set_pref", R"({"key":"me","value":"{}"})", no_setting},
      {"set_flag", R"({"id":"00000000000000b1","flag":"blocked","value":true})", no_setting},
      {"set_flag", R"({"id":"00000000000000b1","flag":"","value":true})", no_setting},
      {"rename_group", R"({"id":"g:00000000000000ee","name":"n","emoji":"e"})", no_group},
      {"add_to_group", R"({"id":"g:00000000000000ee","people":["00000000000000b1"]})", no_group},
      {"wave", R"({"id":"00000000000000ee"})", no_person},
      {"accept", R"({"id":"00000000000000ee"})", no_person},
      {"block", R"({"id":"00000000000000ee","blocked":true})", no_person},
      {"set_timer", R"({"id":"00000000000000ee","secs":60})", no_chat},
      {"delete", R"({"id":"nope","everyone":true})", ""},
      {"remove_from_group", R"({"id":"g:00000000000000ee","member":"00000000000000b1"})", ""},
      {"leave_group", R"({"id":"g:00000000000000ee"})", ""},
      {"clear_chat", R"({"id":"00000000000000ee"})", ""},
  };
  // Runs a single-value SQL query under the desk's lock and returns the first column, or -1 if
  // preparing fails or no row comes back.
  auto stored = [&](const char* sql) {
    auto db = lock_db(*a_);
    auto stmt = prepare(db.db(), sql);
    return stmt && step(stmt->get()).value_or(Step::kDone) == Step::kRow ? sqlite3_column_int64(stmt->get(), 0) : -1;
  };
  // Counts taken before the calls. After all rows they must be unchanged, as must the number of
  // mesh requests, showing that refusals neither stored nor sent anything.
  const std::int64_t messages = stored("SELECT COUNT(*) FROM messages");
  const std::int64_t peers = stored("SELECT COUNT(*) FROM peers");
  const std::int64_t prefs = stored("SELECT COUNT(*) FROM prefs");
  const std::size_t requests = mesh_->requests().size();
  for (const Refusal& row : rows) {
    Call answer = call(row.name, row.args);
    ASSERT_TRUE(answer.handled) << row.name << " " << row.args;
    if (row.sentence.empty()) {
      EXPECT_EQ(answer.text(), "null") << row.name << " " << row.args;
    } else {
      EXPECT_EQ(answer.error(), row.sentence) << row.name << " " << row.args;
    }
  }
  EXPECT_EQ(stored("SELECT COUNT(*) FROM messages"), messages);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM peers"), peers);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM prefs"), prefs);
  // Also shows that no refused call blocked, pinned or un-accepted any peer.
  EXPECT_EQ(stored("SELECT COUNT(*) FROM peers WHERE blocked=1 OR pinned=1 OR accepted=0"), 0);
  EXPECT_EQ(mesh_->requests().size(), requests);
}

// A task command reports handled at once and delivers its answer only when the task runs, so
// argument errors arrive later.
TEST_F(Dispatch, ATaskCommandIsHandledThenFailsWithoutChangingAnything) {
  open();
  auto out = std::make_shared<Call>();
  // The callback holds the shared Call, so it stays alive until the task answers after this
  // statement returns.
  out->handled = invoke_handler(core_, "set_timer", R"({"id":"00000000000000b1"})",
                                [out](Result<std::string> answer) { out->answer = std::move(answer); });
  EXPECT_TRUE(out->handled);
  EXPECT_FALSE(out->answer);  // the task has not run yet
  // Lets the queued task run, after which the callback has stored the refusal.
  settle();
  EXPECT_EQ(out->error(), "set_timer: argument `secs` is missing");
  // A timer of 0 shows the task left Bo's timer untouched when it refused.
  EXPECT_EQ(bo_timer(), 0);
}

TEST_F(Dispatch, RefusedArgumentsChangeNothing) {
  open();
  // Sets a known timer first so each refused value can be shown to leave 60 in place.
  ASSERT_TRUE(call("set_timer", R"({"id":"00000000000000b1","secs":60})").ok());
  // A fraction, a text, one past INT64_MAX, null and a boolean all give "invalid" rather than
  // "missing"; here an explicit null counts as invalid.
  for (const char* secs : {"3600.5", "\"3600\"", "9223372036854775808", "null", "true"}) {
    Call answer = call("set_timer", std::string(R"({"id":"00000000000000b1","secs":)") + secs + "}");
    EXPECT_EQ(answer.error().rfind("set_timer: argument `secs` is invalid", 0), 0u) << secs << answer.error();
    EXPECT_EQ(bo_timer(), 60) << secs;
  }

  // Stores a profile through the seven-value array form; `before` is then compared to show that
  // refused profiles write nothing.
  ASSERT_TRUE(call("set_profile", R"({"me":["Ada","e",2,"","",[],true]})").ok());
  const Json before = me();
  for (
      const char* bad : {
          R"({"me":["Bo","e",2,"","",[]]})",
          R"({"me":{"name":"Bo","emoji":"e","color":"3","status":"","gender":"","interests":[],"visible":true}})",
          R"({"me":{"name":"Bo","name":"Cy","emoji":"e","color":3,"status":"","gender":"","interests":[],"visible":true}})",
          R"({"me":{"name":"Bo","emoji":"e","color":3,"status":"","gender":"","interests":[]}})",
      }) {
    Call answer = call("set_profile", bad);
    EXPECT_EQ(answer.error().rfind("set_profile: argument `me` is invalid: ", 0), 0u) << bad;
    EXPECT_EQ(me(), before) << bad;
  }
  // Invalid text, a non-object, a null id and a missing id are each handled but not ok.
  for (const char* bad : {"not json", "[]", "{\"id\":null}", "{}"}) {
    Call answer = call("chat", bad);
    EXPECT_TRUE(answer.handled);
    EXPECT_FALSE(answer.ok()) << bad;
  }
  // 200 nested brackets, deeper than the 130 refused elsewhere, give the same "not JSON" sentence.
  const std::string deep = "{\"q\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(call("search", deep).error(), "search: the arguments are invalid: not JSON");
  EXPECT_EQ(call("block", R"({"id":"00000000000000b1","blocked":1})").error(),
            "block: argument `blocked` is invalid: expected true or false");
  // blocked given as 1 must not be taken as true.
  EXPECT_FALSE(peer(*a_, kBo)->blocked);
}

// Module names match exactly, and the error repeats the module text as given, even when it is
// empty.
TEST_F(Dispatch, ExtNamesWhatItDoesNotKnow) {
  open();
  EXPECT_EQ(call("ext", R"({"module":"Media","action":"open","args":{}})").error(), "unknown module Media");
  EXPECT_EQ(call("ext", R"({"module":"","action":"open","args":{}})").error(), "unknown module ");
  EXPECT_EQ(call("ext", R"({"module":"badge","action":"code","args":{}})").error(), "unknown module badge");
  // A missing args member is refused by argument decoding, not by the module.
  EXPECT_EQ(call("ext", R"({"module":"media","action":"open"})").error(), "ext: argument `args` is missing");
}

// dispatch takes a Json object and yields a Result<Json> with the same answers as the callback
// road. An unknown name becomes an Errc::kNotFound error here instead of an unhandled call.
TEST_F(Dispatch, TheAwaitableRoadAnswersAsTheHandlerDoes) {
  open();
  std::optional<Result<Json>> snapshot, unknown, refused, about;
  // run drives the coroutine to completion, so all four optionals are set when it returns.
  run([&]() -> asio::awaitable<void> {
    snapshot = co_await dispatch(core_, "snapshot", Json::object());
    unknown = co_await dispatch(core_, "snap", Json::object());
    refused = co_await dispatch(core_, "wave", Json::object());
    about = co_await dispatch(core_, "about", Json::object());
  }());
  ASSERT_TRUE(snapshot && *snapshot);
  // The snapshot's "id" is Ada's own id.
  EXPECT_EQ((**snapshot)["id"], a_->id());
  ASSERT_TRUE(unknown && !*unknown);
  EXPECT_EQ(unknown->error().code, Errc::kNotFound);
  EXPECT_EQ(unknown->error().detail, "no command named snap");
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().detail, "wave: argument `id` is missing");
  ASSERT_TRUE(about && *about);
  // The canonical text matches what the handler road returned for "about".
  EXPECT_EQ(write_canonical_json(**about), R"({"version":"0.1.0","os":"linux"})");
}

}  // namespace
}  // namespace korvane::app::testing_support
