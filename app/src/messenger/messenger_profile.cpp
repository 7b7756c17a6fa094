// Preferences, the own profile, the own card and the messenger's start.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "korvane/app/identity/keys.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/random.hpp"

namespace korvane::app {

namespace {

constexpr char kProfilePref[] = "me";

// The preferences as the card builder sees them, over a connection whose lock the caller holds.
class LockedCardPrefs final : public CardPrefs {
 public:
  explicit LockedCardPrefs(sqlite3* db) : db_(db) {}
  Result<std::optional<std::string>> read_pref(std::string_view key) override { return app::read_pref(db_, key); }
  Result<void> write_pref(std::string_view key, std::string_view value) override {
    put_pref(db_, key, value);
    return {};
  }

 private:
  sqlite3* db_;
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

bool pref_enabled(AppState& app, std::string_view key) {
  auto db = lock_db(app);
  auto value = get_pref(db.db(), key);
  return !value || *value != "0";
}

void save_profile(AppState& app, Profile profile) {
  profile = normalize_profile(std::move(profile));
  if (profile.name.empty()) return;
  {
    auto db = lock_db(app);
    put_pref(db.db(), kProfilePref, profile_to_json(profile));
  }
  lock_state(app)->profile = std::move(profile);
  build_own_card(app);
  app.notifier->mark_changed();
}

Result<void> set_profile(AppState& app, std::string_view me_json) {
  Profile profile = KOR_TRY(read_profile(me_json));
  save_profile(app, std::move(profile));
  return {};
}

void add_game_features(Json& entries) {
  entries["gm"] = "chess/1";
  entries["gi"] = "imposter/2";
  entries["gt"] = "table/1";
  entries["gx"] = "boards/1";
}

void build_own_card(AppState& app) {
  const Profile profile = lock_state(app)->profile;
  auto contribute = [&app](Json& entries) {
    add_game_features(entries);
    if (app.badges.add_badge_to_card) app.badges.add_badge_to_card(app, entries);
  };
  auto settle = [&app](std::string_view content_key) {
    auto db = lock_db(app);
    LockedCardPrefs prefs(db.db());
    return settle_card_version(prefs, content_key);
  };
  auto card = app::build_own_card(app.identity, card_profile(profile), profile_to_json(profile), contribute, settle);
  if (!card) return;
  lock_state(app)->card_version = card->version;
  app.transport->command(ble::SetCard{.card = std::move(card->text), .version = card->version, .ghost = card->ghost});
}

void start_messenger(AppState& app, ble::EventReceiver events) {
  lock_state(app)->profile = stored_or_default_profile(app);

  ble::Contacts contacts;
  {
    auto db = lock_db(app);
    prepare_chat_list(db.db());
    prepare_lookups(db.db());
    for (const PeerRow& peer : all_peers(db.db())) {
      if (auto id = core::parse_peer_id(peer.id)) contacts.ids.push_back(*id);
    }
  }
  app.transport->command(std::move(contacts));

  build_own_card(app);
  asio::co_spawn(app.executor, inbound_task(app, std::move(events)), asio::detached);
}

void add_system_message(AppState& app, std::string_view convo, std::string_view text) {
  MessageRow line{.id = new_message_id(),
                  .convo = std::string(convo),
                  .sender = app.own_id_text,
                  .kind = "sys",
                  .body = std::string(text),
                  .ts = now_ms(app),
                  .status = kStatusSeen,
                  .mine = true};
  auto db = lock_db(app);
  insert_message(db.db(), line);
}

}  // namespace korvane::app
