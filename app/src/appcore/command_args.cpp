// Command names and argument reading for the page's calls.
#include "korvane/app/appcore/command_args.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <set>
#include <utility>

namespace korvane::app {

namespace {

// One row of the command table. Each row carries the Command it stands for and whether it runs
// inline or as a task.
struct CommandEntry {
  std::string_view name;
  Command command;
  RunMode mode;
};

// In the order names are compared; candidates are taken by length first.
constexpr std::array<CommandEntry, kCommandCount> kCommands = {{
    {"ext", Command::kExt, RunMode::kTask},
    {"chat", Command::kChat, RunMode::kInline},
    {"send", Command::kSend, RunMode::kTask},
    {"wave", Command::kWave, RunMode::kTask},
    {"edit", Command::kEdit, RunMode::kTask},
    {"wipe", Command::kWipe, RunMode::kInline},
    {"react", Command::kReact, RunMode::kTask},
    {"block", Command::kBlock, RunMode::kInline},
    {"about", Command::kAbout, RunMode::kInline},
    {"person", Command::kPerson, RunMode::kInline},
    {"delete", Command::kDelete, RunMode::kTask},
    {"typing", Command::kTyping, RunMode::kTask},
    {"accept", Command::kAccept, RunMode::kTask},
    {"search", Command::kSearch, RunMode::kInline},
    {"people", Command::kPeople, RunMode::kInline},
    {"snapshot", Command::kSnapshot, RunMode::kInline},
    {"set_pref", Command::kSetPref, RunMode::kInline},
    {"set_flag", Command::kSetFlag, RunMode::kInline},
    {"open_chat", Command::kOpenChat, RunMode::kTask},
    {"set_timer", Command::kSetTimer, RunMode::kTask},
    {"clear_chat", Command::kClearChat, RunMode::kInline},
    {"set_profile", Command::kSetProfile, RunMode::kInline},
    {"leave_group", Command::kLeaveGroup, RunMode::kTask},
    {"create_group", Command::kCreateGroup, RunMode::kTask},
    {"add_to_group", Command::kAddToGroup, RunMode::kTask},
    {"rename_group", Command::kRenameGroup, RunMode::kTask},
    {"remove_from_group", Command::kRemoveFromGroup, RunMode::kTask},
}};

// This indexes the table by the Command's numeric value, so row i of kCommands must hold the
// Command whose value is i. If the rows were reordered, command_name and command_run_mode would
// answer for a different command.
const CommandEntry& entry_of(Command command) { return kCommands[static_cast<std::size_t>(command)]; }

// These are the keys a profile given as a JSON array is read into, by position.
// read_profile_argument maps element 0 to "name" and element 6 to "visible", so an array must have
// exactly these seven elements.
constexpr std::array<std::string_view, 7> kProfileOrder = {"name",   "emoji",     "color",  "status",
                                                           "gender", "interests", "visible"};

// Reads the arguments of one command, one key at a time, the first failure winning.
class ArgReader {
 public:
  // The reader only borrows the command name and the arguments object, so it must not outlive
  // either. It looks up just the keys it is asked for, so any other keys in the object are
  // ignored.
  ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

  // An absent key and a JSON null both count as missing. Any other type that is not a string is
  // invalid. For example, send without "body" fails with "send: argument `body` is missing".
  Result<std::string> text(std::string_view key) {
    const Json* value = find(key);
    if (!value || value->is_null()) return missing(key);
    if (!value->is_string()) return invalid(key, "expected a text");
    return value->get<std::string>();
  }
  // Absent and null both give an empty optional, so the key may be left out. Only a present value
  // that is not a string is refused.
  Result<std::optional<std::string>> optional_text(std::string_view key) {
    const Json* value = find(key);
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return invalid(key, "expected a text or null");
    return std::optional<std::string>(value->get<std::string>());
  }
  // Unlike text, a null value here is not treated as missing. It fails the boolean test and is
  // reported as invalid.
  Result<bool> flag(std::string_view key) {
    const Json* value = find(key);
    if (!value) return missing(key);
    if (!value->is_boolean()) return invalid(key, "expected true or false");
    return value->get<bool>();
  }
  // The whole list fails on its first item that is not a string, and nothing read before it is
  // returned. An empty array gives an empty vector.
  Result<std::vector<std::string>> texts(std::string_view key) {
    const Json* value = find(key);
    if (!value) return missing(key);
    if (!value->is_array()) return invalid(key, "expected a list of texts");
    std::vector<std::string> out;
    for (const Json& item : *value) {
      if (!item.is_string()) return invalid(key, "expected a list of texts");
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  // Signed integers are taken directly. Unsigned ones must fit in int64: 9223372036854775807
  // passes, while 9223372036854775808 is "too large". A number written with a fraction or
  // exponent, such as 2.0, parses as a floating number and is refused.
  Result<std::int64_t> whole_number(std::string_view key) {
    const Json* value = find(key);
    if (!value) return missing(key);
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
      const auto n = value->get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(n);
      return invalid(key, "the number is too large");
    }
    return invalid(key, "expected a whole number");
  }
  // Any JSON value is accepted, including null. Only an absent key fails.
  Result<Json> any(std::string_view key) {
    const Json* value = find(key);
    if (!value) return missing(key);
    return *value;
  }
  // `repeated` is a key found twice in the raw text of the profile, if the caller could look for
  // one. A failure from read_profile_argument keeps its detail but is reported as this command's
  // invalid argument.
  Result<Profile> profile(std::string_view key, std::optional<std::string> repeated) {
    const Json* value = find(key);
    if (!value) return missing(key);
    auto profile = read_profile_argument(*value, std::move(repeated));
    if (!profile) return invalid(key, profile.error().detail);
    return *profile;
  }

 private:
  // Gives a pointer into the borrowed object, or null when the key is absent.
  const Json* find(std::string_view key) const {
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  // Both failures use kInvalidInput and differ only in their text, which always starts with the
  // command's name.
  tl::unexpected<Error> missing(std::string_view key) const {
    return fail(Errc::kInvalidInput, fmt::format("{}: argument `{}` is missing", command_, key));
  }
  tl::unexpected<Error> invalid(std::string_view key, std::string_view why) const {
    return fail(Errc::kInvalidInput, fmt::format("{}: argument `{}` is invalid: {}", command_, key, why));
  }

  std::string_view command_;
  const Json& args_;
};

// A key given twice inside the object under the top-level key `me`.
std::optional<std::string> repeated_key_in_me(std::string_view text) {
  // Only the first repeated key found is kept.
  std::optional<std::string> repeated;
  std::vector<std::set<std::string>> open;  // keys seen, per object being read
  bool next_is_me = false;                  // the last top-level key was "me"
  // This equals open.size() while the scan is directly inside the "me" object. Keys of objects
  // nested deeper are not checked.
  std::size_t me_depth = 0;                 // depth of the object under "me", 0 when outside
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    if (event == Event::object_start) {
      open.emplace_back();
      // The top-level object starts at depth 0, so depth 1 here means an object that is the value
      // of a top-level key. Example: in {"me":{"name":"a","name":"b"}}, "me" sets next_is_me, its
      // object makes open.size() 2, so me_depth becomes 2.
      if (depth == 1 && next_is_me) me_depth = open.size();
    } else if (event == Event::object_end) {
      if (!open.empty()) open.pop_back();
      // Closing the "me" object drops open.size() below me_depth, which ends the check.
      if (open.size() < me_depth) me_depth = 0;
    } else if (event == Event::key && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (depth == 1) next_is_me = key == "me";
      // A failed insert means the key was already seen in this object. In the example, the second
      // "name" fails to insert and becomes `repeated`. A duplicate in {"me":{"x":{"k":1,"k":2}}}
      // sits at size 3 and is not reported.
      if (me_depth != 0 && open.size() == me_depth && !open.back().insert(key).second && !repeated) {
        repeated = key;
      }
    }
    // Returning true keeps every value, so the whole text is scanned.
    return true;
  };
  // The false argument turns off exceptions. Malformed text then ends the scan without throwing,
  // and the result is discarded in either case.
  const Json ignored = Json::parse(text.begin(), text.end(), callback, false);
  return repeated;
}

}  // namespace

std::optional<Command> match_command(std::string_view name) {
  // The candidates of each length are adjacent in the table.
  for (const CommandEntry& entry : kCommands) {
    // The length test rejects most rows before any characters are compared. Matching is exact and
    // case-sensitive, and an unknown or empty name gives nullopt.
    if (entry.name.size() == name.size() && entry.name == name) return entry.command;
  }
  return std::nullopt;
}

std::string_view command_name(Command command) { return entry_of(command).name; }
RunMode command_run_mode(Command command) { return entry_of(command).mode; }

std::string no_command_text(std::string_view name) { return fmt::format("no command named {}", name); }
std::string not_ready_text(std::string_view name) { return fmt::format("{}: the application is not ready yet", name); }

// A repeated key is checked first, so it wins over any error about the profile's shape. An array
// or object is rebuilt as one object and passed to read_profile as canonical JSON text, so both
// shapes are read the same way. Array elements are copied as they are and type-checked only by
// read_profile.
Result<Profile> read_profile_argument(const Json& me, std::optional<std::string> repeated_key) {
  if (repeated_key)
    return fail(Errc::kInvalidInput, fmt::format("The profile gives \"{}\" more than once.", *repeated_key));
  Json object = Json::object();
  if (me.is_array()) {
    if (me.size() != kProfileOrder.size()) {
      // For example, an array of six values fails with "The profile must have 7 values."
      return fail(Errc::kInvalidInput, fmt::format("The profile must have {} values.", kProfileOrder.size()));
    }
    for (std::size_t i = 0; i < kProfileOrder.size(); ++i) object[std::string(kProfileOrder[i])] = me[i];
  } else if (me.is_object()) {
    object = me;
  } else {
    return fail(Errc::kInvalidInput, "The profile must be a JSON object.");
  }
  return read_profile(write_canonical_json(object));
}

// set_profile is decoded here because only the raw text still holds duplicate keys inside "me".
// Every other command is decoded from the parsed object alone.
Result<CommandArgs> decode_command_args(Command command, std::string_view args_text) {
  auto args = parse_json(args_text);
  const std::string_view name = command_name(command);
  if (!args) return fail(Errc::kInvalidInput, fmt::format("{}: the arguments are invalid: not JSON", name));
  if (!args->is_object()) {
    return fail(Errc::kInvalidInput, fmt::format("{}: the arguments are invalid: not a JSON object", name));
  }
  if (command == Command::kSetProfile) {
    ArgReader reader(name, *args);
    return CommandArgs(SetProfileArgs{.me = KOR_TRY(reader.profile("me", repeated_key_in_me(args_text)))});
  }
  return decode_command_object(command, *args);
}

// Each command's keys are read in the order written, so a failure names the first key that fails.
// Keys a command does not read are ignored.
Result<CommandArgs> decode_command_object(Command command, const Json& args) {
  const std::string_view name = command_name(command);
  if (!args.is_object()) {
    return fail(Errc::kInvalidInput, fmt::format("{}: the arguments are invalid: not a JSON object", name));
  }
  ArgReader r(name, args);
  switch (command) {
    // These commands take no arguments, and any object is accepted for them.
    case Command::kWipe:
    case Command::kAbout:
    case Command::kPeople:
    case Command::kSnapshot:
      return CommandArgs(NoArgs{});
    // Commands with one text all share IdArgs. typing and search read it from "convo" and "q", but
    // the handlers still find it in `.id`.
    case Command::kChat:
    case Command::kWave:
    case Command::kPerson:
    case Command::kAccept:
    case Command::kClearChat:
    case Command::kLeaveGroup:
      return CommandArgs(IdArgs{.id = KOR_TRY(r.text("id"))});
    case Command::kTyping:
      return CommandArgs(IdArgs{.id = KOR_TRY(r.text("convo"))});
    case Command::kSearch:
      return CommandArgs(IdArgs{.id = KOR_TRY(r.text("q"))});
    case Command::kExt: {
      ExtArgs out;
      out.module = KOR_TRY(r.text("module"));
      out.action = KOR_TRY(r.text("action"));
      // The module's own arguments may be any JSON value, null included, but the key must be
      // present.
      out.args = KOR_TRY(r.any("args"));
      return CommandArgs(std::move(out));
    }
    case Command::kSend: {
      SendArgs out;
      out.convo = KOR_TRY(r.text("convo"));
      out.kind = KOR_TRY(r.text("kind"));
      out.body = KOR_TRY(r.text("body"));
      // replyTo may be left out or null.
      out.reply_to = KOR_TRY(r.optional_text("replyTo"));
      return CommandArgs(std::move(out));
    }
    case Command::kEdit:
    case Command::kReact:
    case Command::kSetPref:
    case Command::kRemoveFromGroup: {
      // The rows follow the order of the case labels. The conditional chain picks a row, and the
      // last row serves remove_from_group. Both texts are required, and they land in `first` and
      // `second`.
      static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
          {"id", "text"}, {"id", "emoji"}, {"key", "value"}, {"id", "member"}};
      const auto& keys = command == Command::kEdit      ? kKeys[0]
                         : command == Command::kReact   ? kKeys[1]
                         : command == Command::kSetPref ? kKeys[2]
                                                        : kKeys[3];
      TextPairArgs out;
      out.first = KOR_TRY(r.text(keys.first));
      out.second = KOR_TRY(r.text(keys.second));
      return CommandArgs(std::move(out));
    }
    case Command::kBlock:
    case Command::kDelete: {
      IdFlagArgs out;
      out.id = KOR_TRY(r.text("id"));
      // block reads its flag from "blocked", and delete reads it from "everyone".
      out.value = KOR_TRY(r.flag(command == Command::kBlock ? "blocked" : "everyone"));
      return CommandArgs(std::move(out));
    }
    case Command::kSetFlag: {
      SetFlagArgs out;
      out.id = KOR_TRY(r.text("id"));
      out.flag = KOR_TRY(r.text("flag"));
      out.value = KOR_TRY(r.flag("value"));
      return CommandArgs(std::move(out));
    }
    case Command::kOpenChat:
      return CommandArgs(OpenChatArgs{.id = KOR_TRY(r.optional_text("id"))});
    case Command::kSetTimer: {
      SetTimerArgs out;
      out.id = KOR_TRY(r.text("id"));
      // Any int64 is accepted here, zero and negative values included.
      out.secs = KOR_TRY(r.whole_number("secs"));
      return CommandArgs(std::move(out));
    }
    // From a parsed object no duplicate keys survive, so there is nothing to report as repeated.
    case Command::kSetProfile:
      return CommandArgs(SetProfileArgs{.me = KOR_TRY(r.profile("me", std::nullopt))});
    case Command::kCreateGroup: {
      CreateGroupArgs out;
      out.name = KOR_TRY(r.text("name"));
      out.emoji = KOR_TRY(r.text("emoji"));
      // An empty list of members is accepted here.
      out.members = KOR_TRY(r.texts("members"));
      return CommandArgs(std::move(out));
    }
    case Command::kAddToGroup: {
      AddToGroupArgs out;
      out.id = KOR_TRY(r.text("id"));
      out.people = KOR_TRY(r.texts("people"));
      return CommandArgs(std::move(out));
    }
    case Command::kRenameGroup: {
      RenameGroupArgs out;
      out.id = KOR_TRY(r.text("id"));
      out.name = KOR_TRY(r.text("name"));
      out.emoji = KOR_TRY(r.text("emoji"));
      return CommandArgs(std::move(out));
    }
  }
  // Reached only by a Command value that no case above names.
  return fail(Errc::kInvalidInput, no_command_text(name));
}

}  // namespace korvane::app
