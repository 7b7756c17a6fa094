// Preferences, the own profile, the own card and the messenger's start.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "korvane/app/identity/keys.hpp"
#include "korvane/app/messenger/leaves.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/random.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::app {

namespace {

constexpr char kProfilePref[] = "me";

// The preferences as the card builder sees them, over a connection whose lock the caller holds.
// The version step goes on past a write that fails; the first failure is kept here for the
// caller, who decides whether the card may go out without it.
class LockedCardPrefs final : public CardPrefs {
 public:
  explicit LockedCardPrefs(sqlite3* db) : db_(db) {}
  Result<std::optional<std::string>> read_pref(std::string_view key) override { return app::read_pref(db_, key); }
  Result<void> write_pref(std::string_view key, std::string_view value) override {
    Result<void> done = put_pref(db_, key, value);
    if (!done && !failed_) failed_ = done.error();
    return done;
  }
  Result<void> writes() const {
    if (failed_) return tl::unexpected(*failed_);
    return {};
  }

 private:
  sqlite3* db_;
  std::optional<Error> failed_{};
};

core::CardProfile card_profile(const Profile& profile) {
  return core::CardProfile{.name = profile.name,
                           .emoji = profile.emoji,
                           .color = profile.color,
                           .status = profile.status,
                           .gender = profile.gender,
                           .interests = profile.interests,
                           .visible = profile.visible};
}

// The profile stored under "me", exactly as stored, or the default one (never written back).
Profile stored_or_default_profile(AppState& app) {
  std::optional<std::string> stored;
  {
    auto db = lock_db(app);
    stored = get_pref(db.db(), kProfilePref);
  }
  if (stored) {
    if (auto profile = read_profile(*stored)) return *profile;
  }
  return default_profile(os_random_bytes(1)[0] & 7);
}

}  // namespace

asio::awaitable<bool> BleTransportPort::request(Bytes payload, std::uint64_t destination, bool flood) {
  co_return co_await ble::ble_request(commands_, std::move(payload), destination, flood);
}

void BleTransportPort::command(ble::BleCommand command) { commands_.send(std::move(command)); }

std::unique_ptr<AppState> make_app_state(core::Identity identity, std::filesystem::path data_dir,
                                         std::shared_ptr<TransportPort> transport, std::shared_ptr<Notifier> notifier,
                                         std::shared_ptr<ble::Clock> clock, asio::any_io_executor executor) {
  auto app = std::make_unique<AppState>();
  app->own_id = identity.peer_id;
  app->own_id_text = core::peer_id_text(identity.peer_id);
  app->identity = std::move(identity);
  app->data_dir = std::move(data_dir);
  app->transport = std::move(transport);
  app->notifier = std::move(notifier);
  app->clock = std::move(clock);
  app->executor = std::move(executor);
  install_extras(*app);
  return app;
}

tl::unexpected<Error> not_saved(std::string_view what, const Error& error) {
  log_unsaved(what, error);
  return fail(error.code, error.code == Errc::kFull ? kDiskFullText : kNotSavedText);
}

void log_unsaved(std::string_view what, const Error& error) {
  logger_for(kMessengerLogTarget)->warn("{} not stored: {}", what, error.detail);
}

bool pref_enabled(AppState& app, std::string_view key) {
  auto db = lock_db(app);
  auto value = get_pref(db.db(), key);
  return !value || *value != "0";
}

namespace {

// What renewing the own card stores beside its version.
enum class CardUse {
  kProfileStays,  // the profile is stored already: the card goes out even if its version is not
  kStoreProfile,  // a new profile: stored with the version, all or nothing, before anything is sent
};

// Builds and signs the own card from `profile`, settles its version (with kStoreProfile, the
// profile's own text under "me" in the same savepoint), then publishes: the profile in
// SharedState, the card's version, the card to the transport.
Result<void> renew_own_card(AppState& app, Profile profile, CardUse use) {
  auto contribute = [&app](Json& entries) {
    add_game_features(entries);
    if (app.badges.add_badge_to_card) app.badges.add_badge_to_card(app, entries);
  };
  const std::string profile_text = profile_to_json(profile);
  Result<void> stored{};
  auto settle = [&](std::string_view content_key) {
    std::uint16_t version = 0;
    auto db = lock_db(app);
    stored = all_or_nothing(db.db(), [&]() -> Result<void> {
      if (use == CardUse::kStoreProfile) KOR_TRY(put_pref(db.db(), kProfilePref, profile_text));
      LockedCardPrefs prefs(db.db());
      version = settle_card_version(prefs, content_key);
      return prefs.writes();
    });
    return version;
  };
  auto card = app::build_own_card(app.identity, card_profile(profile), profile_text, contribute, settle);
  if (!card) return {};
  if (!stored) {
    if (use == CardUse::kStoreProfile) return not_saved("profile", stored.error());
    log_unsaved("own card version", stored.error());
  }
  {
    auto state = lock_state(app);
    if (use == CardUse::kStoreProfile) state->profile = std::move(profile);
    state->card_version = card->version;
  }
  app.transport->command(ble::SetCard{.card = std::move(card->text), .version = card->version, .ghost = card->ghost});
  return {};
}

}  // namespace

Result<void> save_profile(AppState& app, Profile profile) {
  profile = normalize_profile(std::move(profile));
  if (profile.name.empty()) return {};
  KOR_TRY(renew_own_card(app, std::move(profile), CardUse::kStoreProfile));
  app.notifier->mark_changed();
  return {};
}

Result<void> set_profile(AppState& app, std::string_view me_json) {
  Profile profile = KOR_TRY(read_profile(me_json));
  return save_profile(app, std::move(profile));
}

void add_game_features(Json& entries) {
  entries["gm"] = "chess/1";
  entries["gi"] = "imposter/2";
  entries["gt"] = "table/1";
  entries["gx"] = "boards/1";
}

void build_own_card(AppState& app) {
  Profile profile = lock_state(app)->profile;
  (void)renew_own_card(app, std::move(profile), CardUse::kProfileStays);  // never refused: it only logs
}

void start_messenger(AppState& app, ble::EventReceiver events) {
  lock_state(app)->profile = stored_or_default_profile(app);

  ble::Contacts contacts;
  {
    auto db = lock_db(app);
    prepare_chat_list(db.db());
    prepare_lookups(db.db());
    log_unsaved("marks of groups left before", mark_groups_left_before(db.db(), app.own_id_text));
    log_unsaved("members of groups moved elsewhere", place_members_after_other_builds(db.db(), app.own_id_text));
    for (const PeerRow& peer : all_peers(db.db())) {
      if (auto id = core::parse_peer_id(peer.id)) contacts.ids.push_back(*id);
    }
  }
  app.transport->command(std::move(contacts));

  build_own_card(app);
  asio::co_spawn(app.executor, inbound_task(app, std::move(events)), asio::detached);
}

// The names a line holds are peers' choice: the line is kept without the characters that could
// turn its words round or hide part of it, as the page draws names.
MessageRow system_line(AppState& app, std::string_view convo, std::string_view text) {
  return MessageRow{.id = new_message_id(),
                    .convo = std::string(convo),
                    .sender = app.own_id_text,
                    .kind = "sys",
                    .body = core::plain_text(text),
                    .ts = now_ms(app),
                    .status = kStatusSeen,
                    .mine = true};
}

Result<void> add_system_message(AppState& app, std::string_view convo, std::string_view text) {
  const MessageRow line = system_line(app, convo, text);
  auto db = lock_db(app);
  KOR_TRY(insert_message(db.db(), line));
  return {};
}

}  // namespace korvane::app
