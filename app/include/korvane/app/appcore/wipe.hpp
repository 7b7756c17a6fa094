// "Erase everything": every message, person, group, preference and profile, the officials,
// carried packets and crossed paths, the game, board and media files and the device identity,
// then a restart, so the application starts again with a new identity and a new peer id.
//
// Each step takes one lock at a time and every failure is ignored so the next step still runs.
// While it runs `wiping` is set: the event pump, the tick and the sweep skip their work, so
// nothing erased is stored again before the restart. Rows are deleted under secure_delete and
// the write-ahead log is checkpointed and truncated afterwards, so erased bodies are not left
// readable in free pages or in the log. When the identity cannot be deleted (credential entry or
// identity.key) it is overwritten with an empty text, which the next start reads as none.
#pragma once

#include "korvane/app/appcore/ext.hpp"
#include "korvane/app/appcore/notifier.hpp"
#include "korvane/app/appcore/setup.hpp"
#include "korvane/app/messenger/app_state.hpp"

namespace korvane::app {

inline constexpr const char* kGameFiles[] = {"games.json", "table-games.json", "imposter.json", "solo-games.json"};
inline constexpr char kBoardFile[] = "board.json";

// Ends with host.restart(); a host whose restart returns (tests) gets control back afterwards.
void wipe_command(AppState& app, const ExtModules& modules, Host& host, const IdentityPlaces& places);

}  // namespace korvane::app
