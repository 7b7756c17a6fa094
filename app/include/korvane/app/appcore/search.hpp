// Search, the people list and clearing a chat.
//
// `search` trims the query of Unicode white space, cuts it to 40 characters and needs at least
// 2. People are matched by name, both sides lower-cased with the full Unicode rules (ICU, root
// locale), blocked people left out, at most 20. Messages (kinds text and room) are matched with
// SQLite's LIKE, the query's \ % _ escaped so each matches only itself; LIKE ignores case for
// ASCII letters only. At most 60 hits, newest first, each named after its conversation ("Here"
// for the room); conversations without a row or with a blocked one are left out.
#pragma once

#include <string>
#include <string_view>

#include "korvane/app/messenger/app_state.hpp"

namespace korvane::app {

inline constexpr std::size_t kSearchQueryChars = 40;
inline constexpr std::size_t kSearchMinChars = 2;
inline constexpr std::size_t kSearchPeople = 20;
inline constexpr std::size_t kSearchMessages = 60;
inline constexpr std::size_t kSearchSnippetChars = 160;

// {"people":[peer...],"messages":[{convo,name,emoji,color,id,body,ts}...]}
Json search_command(AppState& app, std::string_view q);
// Every person with a 32-byte key (no group rows), the most recently seen first, ties in store
// order.
Json people_command(AppState& app);
// Deletes the conversation's messages (nothing else) and announces a change. When the store
// refuses, nothing is deleted and the answer is not_saved's sentence.
Result<void> clear_chat_command(AppState& app, std::string_view id);

// Full Unicode lower-casing in the root locale; invalid UTF-8 is replaced first.
std::string lower_case_text(std::string_view text);
// Trims Unicode White_Space from both ends.
std::string_view trim_unicode_white_space(std::string_view text);
// The LIKE pattern that finds `query` anywhere, with \ % _ escaped by \.
std::string like_pattern(std::string_view query);

}  // namespace korvane::app
