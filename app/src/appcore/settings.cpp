// Profile, preference, flag and block commands.
#include "korvane/app/appcore/settings.hpp"

#include <array>

#include "korvane/app/extras/extras.hpp"
#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"

namespace korvane::app {

namespace {

// Allow-lists: set_pref_command and set_flag_command reject any name outside these with the same
// invalid-input text.
constexpr std::array<std::string_view, 7> kSettablePrefs = {"theme",       "carry",        "typing",       "crossings",
                                                            "stickerTint", "readReceipts", "notifications"};
constexpr std::array<std::string_view, 3> kSettableFlags = {"pinned", "archived", "verified"};

constexpr char kNoSuchSettingText[] = "That setting doesn't exist.";

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

}  // namespace

Result<void> set_profile_command(AppState& app, Profile me) {
  // check_own_profile_fits sees the normalised form, while save_profile receives me as passed.
  KOR_TRY(check_own_profile_fits(app, normalize_profile(me)));
  return save_profile(app, std::move(me));
}

Result<void> set_pref_command(AppState& app, std::string_view key, std::string_view value) {
  if (!is_one_of(kSettablePrefs, key)) return fail(Errc::kInvalidInput, kNoSuchSettingText);
  // The database lock lives only inside the lambda, so mark_changed runs after it is released.
  Result<void> stored = [&] {
    auto db = lock_db(app);
    return put_pref(db.db(), key, value);
  }();
  if (!stored) return not_saved(key, stored.error());
  app.notifier->mark_changed();
  return {};
}

Result<void> set_flag_command(AppState& app, std::string_view id, std::string_view flag, bool value) {
  if (!is_one_of(kSettableFlags, flag)) return fail(Errc::kInvalidInput, kNoSuchSettingText);
  Result<void> stored = [&] {
    auto db = lock_db(app);
    // The flag is stored as 0 or 1 in the peer field named by flag.
    return set_peer_field(db.db(), id, flag, value ? 1 : 0);
  }();
  if (!stored) return not_saved(flag, stored.error());
  app.notifier->mark_changed();
  return {};
}

Result<void> block_command(AppState& app, std::string_view id, bool blocked) {
  {
    auto db = lock_db(app);
    // An unknown id fails before any write; the lookup and the update happen under one lock.
    if (!get_peer(db.db(), id)) return fail(Errc::kNotFound, kNoSuchPersonText);
    if (auto stored = set_peer_field(db.db(), id, "blocked", blocked ? 1 : 0); !stored) {
      return not_saved("blocked", stored.error());
    }
  }
  if (blocked) {
    // Blocking also drops the peer from the live nearby map and ends any find aimed at it;
    // unblocking changes only the stored field.
    lock_state(app)->nearby.erase(std::string(id));
    end_find_on_block(app, std::string(id));
  }
  app.notifier->mark_changed();
  return {};
}

}  // namespace korvane::app
