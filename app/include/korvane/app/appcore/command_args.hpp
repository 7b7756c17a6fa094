// The page's commands by name, and their arguments read from the call's JSON text.
//
// A command name is matched exactly, byte for byte, as a whole: candidates are picked by the
// name's length, then compared in a fixed order. Arguments are the top-level keys of one JSON
// object; keys a command does not name are ignored; a repeated key keeps its last value, except
// inside `me`, where a repeated key refuses the call. Arguments are read in the command's order
// and the first that does not read stops the call with the shell's sentence for it:
//   "{name}: argument `{key}` is missing"
//   "{name}: argument `{key}` is invalid: {reader message}"
// Nothing here touches the database, the transport or a clock, so it builds beside the core and
// is fuzzed there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/app/messenger/payload.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/result.hpp"

namespace korvane::app {

enum class Command : std::uint8_t {
  kExt,
  kChat,
  kSend,
  kWave,
  kEdit,
  kWipe,
  kReact,
  kBlock,
  kAbout,
  kPerson,
  kDelete,
  kTyping,
  kAccept,
  kSearch,
  kPeople,
  kSnapshot,
  kSetPref,
  kSetFlag,
  kOpenChat,
  kSetTimer,
  kClearChat,
  kSetProfile,
  kLeaveGroup,
  kCreateGroup,
  kAddToGroup,
  kRenameGroup,
  kRemoveFromGroup,
};
inline constexpr std::size_t kCommandCount = 27;

// Inline commands answer before the dispatcher returns; task commands run as spawned tasks.
enum class RunMode : std::uint8_t { kInline, kTask };

// The command of that exact name; nothing for any other text.
std::optional<Command> match_command(std::string_view name);
std::string_view command_name(Command command);
RunMode command_run_mode(Command command);

// ---- Arguments, one record per shape ----

struct NoArgs {};    // wipe, about, people, snapshot
struct IdArgs {      // chat, wave, person, accept, clear_chat, leave_group (`id`),
  std::string id{};  // typing (`convo`), search (`q`)
};
struct ExtArgs {
  std::string module{};
  std::string action{};
  Json args{};
};
struct SendArgs {
  std::string convo{};
  std::string kind{};
  std::string body{};
  std::optional<std::string> reply_to{};
};
struct TextPairArgs {   // edit (`id`, `text`), react (`id`, `emoji`), set_pref (`key`, `value`),
  std::string first{};  // remove_from_group (`id`, `member`)
  std::string second{};
};
struct IdFlagArgs {  // block (`id`, `blocked`), delete (`id`, `everyone`)
  std::string id{};
  bool value = false;
};
struct SetFlagArgs {
  std::string id{};
  std::string flag{};
  bool value = false;
};
struct OpenChatArgs {
  std::optional<std::string> id{};
};
struct SetTimerArgs {
  std::string id{};
  std::int64_t secs = 0;
};
struct SetProfileArgs {
  Profile me{};
};
struct CreateGroupArgs {
  std::string name{};
  std::string emoji{};
  std::vector<std::string> members{};
};
struct AddToGroupArgs {
  std::string id{};
  std::vector<std::string> people{};
};
struct RenameGroupArgs {
  std::string id{};
  std::string name{};
  std::string emoji{};
};

using CommandArgs = std::variant<NoArgs, IdArgs, ExtArgs, SendArgs, TextPairArgs, IdFlagArgs, SetFlagArgs, OpenChatArgs,
                                 SetTimerArgs, SetProfileArgs, CreateGroupArgs, AddToGroupArgs, RenameGroupArgs>;

// Reads the arguments of `command` from the call's argument text (one JSON object, nested at
// most 128 deep). Errc::kInvalidInput with the shell's sentence as detail.
Result<CommandArgs> decode_command_args(Command command, std::string_view args_text);
// The same from an object already read (a repeated key inside `me` can no longer be seen).
Result<CommandArgs> decode_command_object(Command command, const Json& args);

// The shell's own sentences.
std::string no_command_text(std::string_view name);
std::string not_ready_text(std::string_view name);

// The `me` argument: an object with the seven profile keys, or an array of seven values in the
// profile's order. A repeated key refuses it (`repeated_key` names one found in the call's text).
Result<Profile> read_profile_argument(const Json& me, std::optional<std::string> repeated_key = std::nullopt);

}  // namespace korvane::app
