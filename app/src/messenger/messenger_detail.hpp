// Helpers shared by the messenger's source files.
#pragma once

#include <optional>

#include "korvane/app/messenger/app_state.hpp"
#include "korvane/core/card.hpp"

namespace korvane::app::detail {

// The body of a wave, sent and received: U+1F44B.
inline constexpr char kWaveEmoji[] = "\xF0\x9F\x91\x8B";

// decode_card, remembered by the card's bytes in the app's DecodedCards.
std::optional<core::PeerCard> decode_card_cached(AppState& app, const Bytes& card);

}  // namespace korvane::app::detail
