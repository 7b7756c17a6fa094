// The module command dispatcher.
#include "korvane/app/appcore/ext.hpp"

#include <fmt/format.h>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::app {

namespace {

// Every refusal from a module action uses kInvalidInput.
tl::unexpected<Error> refuse(std::string text) { return fail(Errc::kInvalidInput, std::move(text)); }

// A key of `args` with the expected type, else the default.
std::string arg_text(const Json& args, std::string_view key) {
  // Arguments that are not an object give an empty text. So does a key that json_string does not
  // yield.
  if (!args.is_object()) return {};
  return json_string(args, key).value_or(std::string());
}

bool arg_true(const Json& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  // Only a JSON true counts. A string "true", the number 1, null or a missing key all give false.
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

asio::awaitable<Result<Json>> badges_action(AppState& app, BadgesPort& badges, const std::string& action,
                                            const Json& args) {
  if (action == "code") {
    // The profile is copied out under the state lock, and the lock is released before the port is
    // called.
    const Profile profile = lock_state(app)->profile;
    Json out = Json::object();
    out["code"] = badges.own_code_text(app, profile);
    out["key"] = badges.own_key_text(app);
    co_return out;
  }
  if (action == "import") {
    auto [ok, message] = co_await badges.import_badge(app, arg_text(args, "text"));
    Json out = Json::object();
    out["ok"] = ok;
    out["msg"] = std::move(message);
    co_return out;
  }
  if (action == "remove") {
    // The stored badge goes first: memory never holds less than the store would give back.
    Result<void> emptied = [&] {
      // The store is emptied under the database lock inside the lambda, so the lock is released
      // before the port calls. If saving fails, nothing in memory has changed.
      auto db = lock_db(app);
      return put_pref(db.db(), "official", "");
    }();
    if (!emptied) co_return not_saved("own badge", emptied.error());
    if (auto cleared = badges.clear_own_badge(app); !cleared) co_return tl::unexpected(std::move(cleared).error());
    if (auto renewed = badges.republish_profile(app); !renewed) co_return tl::unexpected(std::move(renewed).error());
    co_return Json(nullptr);
  }
  co_return refuse(fmt::format("unknown action {}", action));
}

Payload find_payload(AppState& app, std::string_view kind, std::string_view body) {
  Payload payload = new_payload(kind, body, "", std::nullopt, now_ms(app));
  add_sent_count(app, payload);
  return payload;
}

asio::awaitable<Result<Json>> extras_action(AppState& app, ExtrasPort& extras, const std::string& action,
                                            const Json& args) {
  // The id is read once for every action. A missing id gives an empty text.
  const std::string id = arg_text(args, "id");
  if (action == "find-ask") {
    std::optional<PeerRow> peer;
    {
      auto db = lock_db(app);
      peer = get_peer(db.db(), id);
    }
    // A find request is refused unless the peer exists, is accepted, is not blocked and is not a
    // group.
    if (!peer || !peer->accepted || peer->blocked || is_group_convo(id))
      co_return refuse(std::string(kFindNotAcceptedText));
    // While an earlier permission is still open, a new ask changes nothing and answers null.
    if (auto until = extras.find_until(app, id); until && *until > now_ms(app)) co_return Json(nullptr);
    extras.put_find(app, id, FindSession{.asked = true});
    co_await send_or_queue(app, id, find_payload(app, "find", ""));
    app.notifier->mark_changed();
    co_return Json(nullptr);
  }
  if (action == "find-stop") {
    if (extras.remove_find(app, id)) co_await send_or_queue(app, id, find_payload(app, "findend", ""));
    extras.expire_finds(app);
    app.notifier->mark_changed();
    co_return Json(nullptr);
  }
  if (action == "find-answer") {
    const bool allow = arg_true(args, "allow");
    if (allow) {
      // Permission lasts kFindAllowMs from now. Its end is sent to the peer as "x".
      const std::int64_t until = now_ms(app) + kFindAllowMs;
      extras.put_find(app, id, FindSession{.until = until, .asked = true});
      Payload payload = find_payload(app, "findok", "");
      payload["x"] = until;
      co_await send_or_queue(app, id, std::move(payload));
      extras.expire_finds(app);
    } else {
      extras.remove_find(app, id);
      // A refusal's note is trimmed of white space and cut to at most kFindNoteChars characters.
      const std::string note = truncate_chars(core::trim_white_space(arg_text(args, "note")), kFindNoteChars);
      co_await send_or_queue(app, id, find_payload(app, "findno", note));
    }
    app.notifier->mark_changed();
    co_return Json(nullptr);
  }
  co_return refuse(fmt::format("unknown action {}", action));
}

}  // namespace

asio::awaitable<Result<Json>> ext_command(AppState& app, const ExtModules& modules, std::string module,
                                          std::string action, Json args) {
  // media, games and boardnet are handler objects: an empty one means the module is not available.
  // badges and extras are ports reached through pointers. Any other module name is refused.
  const ExtHandler* handler = module == "media"      ? &modules.media
                              : module == "games"    ? &modules.games
                              : module == "boardnet" ? &modules.boardnet
                                                     : nullptr;
  if (handler) {
    if (!*handler) co_return refuse(std::string(kNotAvailableText));
    co_return co_await (*handler)(app, std::move(action), std::move(args));
  }
  if (module == "badges") {
    if (!modules.badges) co_return refuse(std::string(kNotAvailableText));
    co_return co_await badges_action(app, *modules.badges, action, args);
  }
  if (module == "extras") {
    if (!modules.extras) co_return refuse(std::string(kNotAvailableText));
    co_return co_await extras_action(app, *modules.extras, action, args);
  }
  co_return refuse(fmt::format("unknown module {}", module));
}

}  // namespace korvane::app
