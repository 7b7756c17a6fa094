// Groups as the messenger's sending and receiving roads see them: who receives a conversation's
// payloads, the tag a group payload carries, and who counts as a member.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvane/app/app_state.hpp"

namespace korvane::app {

inline constexpr std::string_view kGroupPrefix = "g:";

inline bool is_group_convo(std::string_view convo) { return convo.size() >= 2 && convo.substr(0, 2) == kGroupPrefix; }

// A peer conversation gives [convo]; a group its members without the own id, in stored order,
// or nothing when the group is unknown or inactive.
std::vector<std::string> convo_recipients(AppState& app, std::string_view convo);

// For a group conversation, inserts g = the id without "g:"; any other convo leaves the payload.
Payload add_group_tag(Payload payload, std::string_view convo);

// True when `convo` is a group whose row exists, is active and lists `peer_id`. Takes lock_db.
bool is_group_member(AppState& app, std::string_view convo, std::string_view peer_id);

}  // namespace korvane::app
