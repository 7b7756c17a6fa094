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
//
// A wipe cut short (the process killed, the power gone) is finished by the next start. Before
// its first deletion the wipe writes the marker kWipeMarkerName in the data folder (a temporary
// file, synced, renamed into place, the folder synced), and it removes the marker only after its
// last step. Set-up looks for the marker before it loads the identity or opens the database, and
// when it finds one runs finish_interrupted_wipe: the identity first, then the database, the
// game, media and board files, then the marker goes. So the old identity never outlives anything
// erased. When the marker cannot be written (a full disk), nothing is erased and the wipe answers
// with a sentence instead of restarting.
//
// The marker holds "all" (the whole wipe is still to be done) or "credentials": everything is
// erased but the credential store's entry, because the store could not be opened or refused both
// the deletion and the overwrite. Every later start tries that entry again, and until it is gone
// set-up does not read the store (it would give back the old identity): the new identity is kept
// in identity.key meanwhile, and moves into the store once the old entry is gone.
#pragma once

#include <functional>
#include <string_view>

#include "korvane/app/appcore/ext.hpp"
#include "korvane/app/appcore/notifier.hpp"
#include "korvane/app/appcore/setup.hpp"
#include "korvane/app/messenger/app_state.hpp"

namespace korvane::app {

inline constexpr const char* kGameFiles[] = {"games.json", "table-games.json", "imposter.json", "solo-games.json"};
inline constexpr char kBoardFile[] = "board.json";
inline constexpr std::string_view kWipeMarkerName = "wipe-pending";

// The answer when the marker cannot be written; the reason follows in brackets.
inline constexpr std::string_view kWipeNotStartedText = "Nothing was erased: Korvane could not note the erase on disk";
// Set-up's error when an interrupted wipe cannot be finished; the reason follows.
inline constexpr std::string_view kWipeUnfinishedText = "The last erase could not be finished";

// The steps of the wipe, in the order the running wipe takes them. An interrupted wipe is
// finished in another order: kCredentialStore, kIdentityFile, kDatabase (all of the database's
// steps in one), kGames, kMedia, kBoard.
enum class WipeStep {
  kMarker,           // the marker written
  kDatabase,         // the core tables' rows
  kGames,            // the games state and files
  kMedia,            // the transfer state, the media files and the copies opened elsewhere
  kBoard,            // the board state and board.json
  kBadges,           // the badges state
  kOfficials,        // the officials table dropped
  kExtras,           // finds ended, hand-offs and carried destinations forgotten
  kExtrasTables,     // carry and encounters emptied
  kMessengerState,   // the own profile and the nearby map
  kCard,             // the transport's card withdrawn, the page told
  kCredentialStore,  // the credential store's entry
  kIdentityFile,     // identity.key
};
inline constexpr int kWipeStepCount = static_cast<int>(WipeStep::kIdentityFile) + 1;

// For tests: called after each step; true stops the wipe right there, as a crash would (no
// later step runs, the marker stays, there is no restart).
using WipeStop = std::function<bool(WipeStep done)>;

// Runs the wipe and ends with host.restart(); a host whose restart returns (tests) gets control
// back afterwards. Fails only when the marker cannot be written, with kWipeNotStartedText and
// the reason; then nothing was erased and `wiping` stays clear.
Result<void> wipe_command(AppState& app, const ExtModules& modules, Host& host, const IdentityPlaces& places,
                          const WipeStop& stop = {});

struct WipeResumed {
  // The credential store's entry of the old identity may still be there: set-up must not read
  // the store this run.
  bool credentials_pending = false;
};

// Set-up's first step after creating the data folder `dir`: finishes a wipe whose marker is
// there, and does nothing when there is none. Fails with kWipeUnfinishedText and the reason when
// identity.key can neither be deleted nor emptied, or the marker can neither be removed nor
// rewritten; the marker then stays, and set-up must stop rather than run on the old identity or
// erase again on every start. Every other failure is logged and the steps go on.
Result<WipeResumed> finish_interrupted_wipe(const DataDir& dir, const IdentityPlaces& places,
                                            const WipeStop& stop = {});

}  // namespace korvane::app
