// Command names and argument reading: the name table, the shell's refusal sentences, and the
// argument types read exactly.
#include "korvane/app/appcore/command_args.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::app {
namespace {

// Relies on the name table's order: the name at index i must decode to the Command whose numeric
// value is i, and command_name must give back exactly that text. The loop then shows that matching
// compares the whole string exactly, with no trimming, case folding or prefix matching.
TEST(CommandNames, EveryNameMatchesItselfAndNothingNear) {
  const std::vector<std::string> names = {"ext",          "chat",         "send",
                                          "wave",         "edit",         "wipe",
                                          "react",        "block",        "about",
                                          "person",       "delete",       "typing",
                                          "accept",       "search",       "people",
                                          "snapshot",     "set_pref",     "set_flag",
                                          "open_chat",    "set_timer",    "clear_chat",
                                          "set_profile",  "leave_group",  "create_group",
                                          "add_to_group", "rename_group", "remove_from_group"};
  // The list needs one entry per command, so a command added to the table without a name here
  // fails at this assertion before any per-name check runs.
  ASSERT_EQ(names.size(), kCommandCount);
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto command = match_command(names[i]);
    ASSERT_TRUE(command) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(*command), i) << names[i];
    EXPECT_EQ(command_name(*command), names[i]);
    // A case change, a trailing blank, a prefix and a leading blank are all unknown.
    std::string upper = names[i];
    // Subtracting 'a' and adding 'A' uppercases the first letter. Every listed name starts with a
    // lowercase ASCII letter, so "chat" becomes "Chat".
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_FALSE(match_command(upper)) << upper;
    EXPECT_FALSE(match_command(names[i] + " ")) << names[i];
    EXPECT_FALSE(match_command(" " + names[i])) << names[i];
    // Dropping the last character gives a strict prefix, for example "ext" becomes "ex", which
    // must not select the command.
    EXPECT_FALSE(match_command(names[i].substr(0, names[i].size() - 1))) << names[i];
    // An appended NUL byte checks that matching uses the full string length, not a C-string
    // comparison that would stop at the zero byte.
    EXPECT_FALSE(match_command(names[i] + std::string(1, '\0'))) << names[i];
  }
  // Mixes a case change, a trailing blank, a prefix, a truncation, the empty string and a
  // misspelling ("sett_pref") that match no command.
  for (const char* other : {"Snapshot", "snapshot ", "snap", "create_grou", "", "ex", "sett_pref"}) {
    EXPECT_FALSE(match_command(other)) << other;
  }
}

// Commands in the inline list must report RunMode::kInline and every other command RunMode::kTask.
// Because the loop walks every index below kCommandCount, a new command is expected to be kTask
// unless it is listed here.
TEST(CommandNames, RunModesFollowTheTable) {
  const std::vector<std::string> inline_names = {"chat",     "wipe",     "block",      "about",
                                                 "person",   "search",   "people",     "snapshot",
                                                 "set_pref", "set_flag", "clear_chat", "set_profile"};
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto command = static_cast<Command>(i);
    // Compares by name, so the inline list is checked against command_name output rather than
    // against Command values.
    const bool is_inline =
        std::find(inline_names.begin(), inline_names.end(), command_name(command)) != inline_names.end();
    EXPECT_EQ(command_run_mode(command), is_inline ? RunMode::kInline : RunMode::kTask) << command_name(command);
  }
}

// One expected refusal: the command name, the raw argument text, and the exact detail sentence.
struct Refusal {
  std::string command;
  std::string args;
  std::string error;
};

// Each detail starts with "<command>: ", then either "the arguments are invalid: ..." for problems
// with the whole text or "argument `key` ..." naming the offending key.
TEST(CommandArgs, RefusalsNameTheCommandAndTheKey) {
  // 130 nested brackets inside an object. The case below expects "not JSON", so the parser refuses
  // nesting at or below this depth.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::vector<Refusal> cases = {
      {"chat", "not json", "chat: the arguments are invalid: not JSON"},
      {"chat", "[1]", "chat: the arguments are invalid: not a JSON object"},
      {"chat", "\"id\"", "chat: the arguments are invalid: not a JSON object"},
      {"chat", "{\"id\":" + deep + "}", "chat: the arguments are invalid: not JSON"},
      {"chat", "{}", "chat: argument `id` is missing"},
      {"chat", "{\"id\":null}", "chat: argument `id` is missing"},
      {"chat", "{\"id\":5}", "chat: argument `id` is invalid: expected a text"},
      {"typing", "{\"id\":\"x\"}", "typing: argument `convo` is missing"},
      {"search", "{\"query\":\"x\"}", "search: argument `q` is missing"},
      {"block", "{\"id\":\"a\",\"blocked\":1}", "block: argument `blocked` is invalid: expected true or false"},
      {"block", "{\"id\":\"a\",\"blocked\":\"true\"}", "block: argument `blocked` is invalid: expected true or false"},
      {"delete", "{\"id\":\"a\"}", "delete: argument `everyone` is missing"},
      {"set_timer", "{\"id\":\"a\",\"secs\":3600.5}", "set_timer: argument `secs` is invalid: expected a whole number"},
      {"set_timer", "{\"id\":\"a\",\"secs\":\"3600\"}",
       "set_timer: argument `secs` is invalid: expected a whole number"},
      {"set_timer", "{\"id\":\"a\",\"secs\":9223372036854775808}",
       "set_timer: argument `secs` is invalid: the number is too large"},
      {"send", "{\"convo\":\"a\",\"kind\":\"text\"}", "send: argument `body` is missing"},
      {"send", "{\"convo\":\"a\",\"kind\":\"text\",\"body\":\"b\",\"replyTo\":3}",
       "send: argument `replyTo` is invalid: expected a text or null"},
      {"create_group", "{\"name\":\"n\",\"emoji\":\"e\",\"members\":[\"a\",1]}",
       "create_group: argument `members` is invalid: expected a list of texts"},
      {"ext", "{\"module\":\"media\",\"action\":\"open\"}", "ext: argument `args` is missing"},
      {"ext", "{\"module\":1,\"action\":\"open\",\"args\":{}}", "ext: argument `module` is invalid: expected a text"},
      {"set_flag", "{\"id\":\"a\",\"flag\":\"pinned\"}", "set_flag: argument `value` is missing"},
  };
  for (const Refusal& c : cases) {
    // Dereferencing match_command assumes every command name in the cases is valid; only the
    // argument text is meant to fail.
    auto decoded = decode_command_args(*match_command(c.command), c.args);
    ASSERT_FALSE(decoded) << c.command << " " << c.args;
    EXPECT_EQ(decoded.error().detail, c.error) << c.args;
  }
}

// Holds all seven profile fields in the order the array form expects: name, emoji, color, status,
// gender, interests, visible.
constexpr char kProfile[] =
    R"({"name":"Ada","emoji":"e","color":3,"status":"s","gender":"f","interests":["x"],"visible":true})";

// "me" accepts either an object with all seven keys or an array of exactly seven values in
// kProfile's order. Both forms must decode to equal Profiles.
TEST(CommandArgs, MeTakesAnObjectOrSevenValuesAndRefusesRepeats) {
  auto object = decode_command_args(Command::kSetProfile, std::string(R"({"me":)") + kProfile + "}");
  ASSERT_TRUE(object);
  const Profile& me = std::get<SetProfileArgs>(*object).me;
  EXPECT_EQ(me.name, "Ada");
  EXPECT_EQ(me.color, 3);
  EXPECT_EQ(me.interests, std::vector<std::string>{"x"});

  auto array = decode_command_args(Command::kSetProfile, R"({"me":["Ada","e",3,"s","f",["x"],true]})");
  ASSERT_TRUE(array);
  EXPECT_EQ(std::get<SetProfileArgs>(*array).me, me);

  // Refused in order: six values, eight values, color as text, a repeated name key, visible
  // missing, a fractional color, a bare text, and null.
  const std::vector<std::string> refused = {
      R"({"me":["Ada","e",3,"s","f",["x"]]})",
      R"({"me":["Ada","e",3,"s","f",["x"],true,1]})",
      R"({"me":{"name":"Ada","emoji":"e","color":"3","status":"s","gender":"f","interests":[],"visible":true}})",
      R"({"me":{"name":"Ada","name":"Bo","emoji":"e","color":3,"status":"s","gender":"f","interests":[],"visible":true}})",
      R"({"me":{"name":"Ada","emoji":"e","color":3,"status":"s","gender":"f","interests":[]}})",
      R"({"me":{"name":"Ada","emoji":"e","color":3.5,"status":"s","gender":"f","interests":[],"visible":true}})",
      R"({"me":"Ada"})",
      R"({"me":null})",
  };
  for (const std::string& args : refused) {
    auto decoded = decode_command_args(Command::kSetProfile, args);
    ASSERT_FALSE(decoded) << args;
    // rfind at position 0 only checks that the detail starts with this prefix; the reason after it
    // is not pinned.
    EXPECT_EQ(decoded.error().detail.rfind("set_profile: argument `me` is invalid: ", 0), 0u) << decoded.error().detail;
  }
  // An empty object reports "missing", whereas the explicit null above is refused as "invalid".
  EXPECT_EQ(decode_command_args(Command::kSetProfile, "{}").error().detail, "set_profile: argument `me` is missing");
}

// Repeated keys are refused only inside "me". Elsewhere the last occurrence wins, so
// "id":"a","id":"b" decodes to "b".
TEST(CommandArgs, RepeatsOutsideMeKeepTheLastValue) {
  // A repeated top-level key, or one inside another member, follows the project's JSON rule.
  auto decoded = decode_command_args(Command::kChat, R"({"id":"a","id":"b"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<IdArgs>(*decoded).id, "b");
  // Repeats inside the unread members "other" and "x" do not cause a refusal.
  auto profile = decode_command_args(Command::kSetProfile, std::string(R"({"other":{"name":1,"name":2},"me":)") +
                                                               kProfile + R"(,"x":{"visible":1,"visible":2}})");
  EXPECT_TRUE(profile);
  // "me" given twice at the top level is the last one, not a repeat inside it.
  auto twice = decode_command_args(Command::kSetProfile, std::string(R"({"me":1,"me":)") + kProfile + "}");
  EXPECT_TRUE(twice);
}

// An optional text stays empty both when the key is absent and when it is null. Whole numbers are
// accepted over the full int64 range, negatives included.
TEST(CommandArgs, OptionalAndWholeNumberEdges) {
  auto absent = decode_command_args(Command::kOpenChat, "{}");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(std::get<OpenChatArgs>(*absent).id);
  auto null = decode_command_args(Command::kOpenChat, R"({"id":null})");
  ASSERT_TRUE(null);
  EXPECT_FALSE(std::get<OpenChatArgs>(*null).id);

  for (const auto& [text, secs] : std::vector<std::pair<std::string, std::int64_t>>{
           {"3600", 3600}, {"-1", -1}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}}) {
    auto decoded = decode_command_args(Command::kSetTimer, R"({"id":"a","secs":)" + text + "}");
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(std::get<SetTimerArgs>(*decoded).secs, secs);
  }
  // Extra keys change nothing.
  auto extra = decode_command_args(Command::kWave, R"({"id":"a","m":{},"more":[1]})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(std::get<IdArgs>(*extra).id, "a");
}

}  // namespace
}  // namespace korvane::app
