// The page's setting commands: the own profile, the seven preferences, a person's pinned /
// archived / verified flags, and blocking. Each answers null, or a sentence for what it could not
// do (a profile that would make a group too large to send, an unknown key or flag, an unknown
// person, a change the store refused: kDiskFullText or kNotSavedText, with nothing changed in
// memory either); each that changes something announces it (mark_changed).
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
// readReceipts, notifications; any other key is refused (Errc::kInvalidInput, "That setting
// doesn't exist.") and nothing is stored.
Result<void> set_pref_command(AppState& app, std::string_view key, std::string_view value);
// Sets pinned, archived or verified of the peers row `id` to 1 or 0; any other flag is refused as
// an unknown key is.
Result<void> set_flag_command(AppState& app, std::string_view id, std::string_view flag, bool value);
// Stores the blocked flag; blocking also drops the person from the live nearby map and ends a
// find session with them (both sides, as stopping it does). An id without a stored row is refused
// (Errc::kNotFound, kNoSuchPersonText).
Result<void> block_command(AppState& app, std::string_view id, bool blocked);

}  // namespace korvane::app
