/*
 * Sends each incoming payload whose kind is a feature kind to the module that handles it: media,
 * board, games, badges or extras. is_feature_kind tells callers whether a kind belongs here, and
 * handle_feature_kind picks the module by kind and awaits its hook. Media and board kinds go on
 * only from a sender whose id parses as a peer id. A chess payload with a group tag is dropped.
 */
#include "korvane/app/messenger/messenger_kinds.hpp"

#include <algorithm>
#include <array>

#include "korvane/app/extras/extras.hpp"
#include "korvane/core/crypto.hpp"

namespace korvane::app {
namespace {

// Each of these 19 kinds falls in exactly one branch of handle_feature_kind; a new kind must be
// added in both places.
constexpr std::array<std::string_view, 19> kFeatureKinds = {
    "file",  "fa",    "fd",    "bp",  "bd",   "bq",     "bx",     "chess",   "table", "imposter",
    "prove", "proof", "grant", "crl", "find", "findok", "findno", "findend", "carry"};

bool one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

asio::awaitable<void> to_module(const KindHandler& handler, AppState& app, const PeerRow& sender,
                                const Payload& payload) {
  // A module whose hook is unset drops the payload silently.
  if (handler) co_await handler(app, sender, payload);
}

}  // namespace

bool is_feature_kind(std::string_view kind) {
  return std::find(kFeatureKinds.begin(), kFeatureKinds.end(), kind) != kFeatureKinds.end();
}

asio::awaitable<void> handle_feature_kind(AppState& app, const PeerRow& sender, const Payload& payload) {
  const std::string kind = json_str(payload, "k");
  const bool tagged = !read_group_tag(payload).empty();
  const bool sender_parses = core::parse_peer_id(sender.id).has_value();
  if (one_of(kind, {"file", "fa", "fd"})) {
    if (sender_parses) co_await to_module(app.media.handle_kind, app, sender, payload);
  } else if (one_of(kind, {"bp", "bd", "bq", "bx"})) {
    if (sender_parses) co_await to_module(app.board.handle_kind, app, sender, payload);
  } else if (one_of(kind, {"chess", "table", "imposter"})) {
    // Chess is played one-to-one only, so a group-tagged chess payload goes nowhere.
    if (kind == "chess" && tagged) co_return;
    co_await to_module(app.games.handle_kind, app, sender, payload);
  } else if (one_of(kind, {"prove", "proof", "grant", "crl"})) {
    co_await to_module(app.badges.handle_kind, app, sender, payload);
  } else if (one_of(kind, {"find", "findok", "findno", "findend", "carry"})) {
    // Extras kinds go to a direct function rather than an optional hook, so they are always
    // handled.
    co_await handle_extras_kind(app, sender, payload);
  }
}

}  // namespace korvane::app
