// The inbound kinds of the feature modules, after the chat prologue (id, group tag, group gate):
// file transfer ("file", "fa", "fd"), the nearby board ("bp", "bd", "bq", "bx"), games ("chess",
// "table", "imposter"), official badges ("prove", "proof", "grant", "crl") and the extras ("find",
// "findok", "findno", "findend", "carry").
#pragma once

#include <asio/awaitable.hpp>
#include <string_view>

#include "korvane/app/messenger/app_state.hpp"

namespace korvane::app {

bool is_feature_kind(std::string_view kind);

// Hands the payload to its module once, after the rules that hold for every module: media and
// board payloads need a sender id that reads as a peer id; "chess" travels only between two
// people, so a group tag drops it; "table" and "imposter" pass with or without one (an imposter
// game may run without a group). A module that is not there leaves its kinds unhandled.
asio::awaitable<void> handle_feature_kind(AppState& app, const PeerRow& sender, const Payload& payload);

}  // namespace korvane::app
