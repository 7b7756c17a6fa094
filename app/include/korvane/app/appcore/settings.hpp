// The page's setting commands: the own profile, the seven preferences, a person's pinned /
// archived / verified flags, and blocking. Each answers null whatever it did (but a profile that
// would make a group too large to send); an unknown key or flag is ignored; each that changes
// something announces it (mark_changed).
#pragma once

#include <string_view>

#include "korvane/app/messenger/app_state.hpp"
#include "korvane/app/messenger/payload.hpp"

namespace korvane::app {

// Saves the profile (trimmed and cut; an empty name changes nothing) and renews the own card.
// Refused (Errc::kTooLarge, kGroupTooBigText) when the own entry would make the record of a group
// this device runs too large to send.
Result<void> set_profile_command(AppState& app, Profile me);
// Stores `value` unchanged under one of theme, carry, typing, crossings, stickerTint,
// readReceipts, notifications; any other key is ignored.
void set_pref_command(AppState& app, std::string_view key, std::string_view value);
// Sets pinned, archived or verified of the peers row `id` to 1 or 0; any other flag is ignored.
void set_flag_command(AppState& app, std::string_view id, std::string_view flag, bool value);
// Stores the blocked flag; blocking also drops the person from the live nearby map and ends a
// find session with them (both sides, as stopping it does).
void block_command(AppState& app, std::string_view id, bool blocked);

}  // namespace korvane::app
