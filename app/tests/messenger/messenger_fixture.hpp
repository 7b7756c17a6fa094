// Messengers joined over a FakeMesh in one process: real identities, sealing and database files in
// temporary folders, one manual clock for both the wall clock and the monotonic clock (each desk
// reads the wall clock through an offset of its own, 0 unless a test sets its clock wrong). Work
// runs on one io_context that the test drives until nothing is left to do (`settle`).
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fake_mesh.hpp"
#include "korvane/app/identity/keys.hpp"
#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/seal.hpp"

namespace korvane::app::testing_support {

// A reaction: U+1F44D.
inline constexpr char kThumbsUp[] = "\xF0\x9F\x91\x8D";

// A file's bytes (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Notice {
  std::string title{};
  std::string body{};
  bool operator==(const Notice&) const = default;
};

class RecordingNotifier final : public Notifier {
 public:
  void mark_changed() override {
    std::lock_guard lock(mutex_);
    ++changes_;
  }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    notices_.push_back(Notice{.title = title, .body = body});
  }
  int changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  std::vector<Notice> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  mutable std::mutex mutex_{};
  int changes_ = 0;
  std::vector<Notice> notices_{};
};

// Collects the messenger's log lines at warn and above.
class WarnLines final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (message.level >= spdlog::level::warn) lines_.emplace_back(message.payload.data(), message.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_{};
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "korvane-messenger-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One desk's clock: the fixture's manual clock, its wall clock read `offset_ms` off (a desk whose
// clock is wrong, or set back); its timers run as the manual clock does.
class DeskClock final : public ble::Clock {
 public:
  explicit DeskClock(std::shared_ptr<ble::ManualClock> base) : base_(std::move(base)) {}
  ble::Instant now() const override { return base_->now(); }
  std::int64_t utc_ms() const override { return base_->utc_ms() + offset_ms_.load(); }
  asio::awaitable<void> sleep_until(ble::Instant deadline) override { return base_->sleep_until(deadline); }
  void set_offset_ms(std::int64_t offset_ms) { offset_ms_ = offset_ms; }

 private:
  std::shared_ptr<ble::ManualClock> base_;
  std::atomic<std::int64_t> offset_ms_{0};
};

// One desktop: its folder, database, identity, notifier, clock and messenger state.
struct Desk {
  std::string name{};
  std::unique_ptr<TempDir> folder = std::make_unique<TempDir>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<DeskClock> clock{};
  std::unique_ptr<AppState> app{};

  AppState& operator*() const { return *app; }
  operator AppState&() const { return *app; }  // so a desk passes straight to the messenger
  const std::string& id() const { return app->own_id_text; }
};

class MessengerFixture : public testing::Test {
 protected:
  void SetUp() override {
    warn_sink_ = std::make_shared<WarnLines>();
    logger_for(kMessengerLogTarget)->sinks().push_back(warn_sink_);
  }
  void TearDown() override {
    auto& sinks = logger_for(kMessengerLogTarget)->sinks();
    std::erase(sinks, warn_sink_);
    io_.stop();
  }

  // A desktop with its own folder, started on the mesh with a saved profile (so it has a card): its
  // identity the folder's (made there when missing) unless one is given, and `before_start` run on
  // its record before the messenger starts (a feature module installed, say).
  std::unique_ptr<Desk> open_desk(std::string name, std::unique_ptr<TempDir> folder = nullptr,
                                  std::optional<core::Identity> given = std::nullopt,
                                  const std::function<void(AppState&)>& before_start = {}) {
    auto desk = std::make_unique<Desk>();
    desk->name = name;
    if (folder) desk->folder = std::move(folder);
    desk->clock = std::make_shared<DeskClock>(clock_);
    core::Identity identity =
        given ? std::move(*given) : load_or_create_identity(desk->folder->path(), nullptr).value();
    const std::uint64_t id = identity.peer_id;
    auto node = mesh_->join(id);
    desk->app = make_app_state(std::move(identity), desk->folder->path(), node.port, desk->notifier, desk->clock,
                               io_.get_executor());
    auto db = open_database(desk->folder->path() / kDatabaseFileName);
    EXPECT_TRUE(db.has_value());
    if (db) desk->app->store.connection = std::move(*db);
    if (before_start) before_start(*desk->app);
    start_messenger(*desk->app, std::move(node.events));
    EXPECT_TRUE(save_profile(*desk->app, Profile{.name = name, .emoji = "e", .color = 1}));
    settle();
    return desk;
  }

  // Ada and Bo, each holding the other's card and in sight of the other: where most tests start.
  std::pair<std::unique_ptr<Desk>, std::unique_ptr<Desk>> open_ada_and_bo() {
    auto ada = open_desk("Ada");
    auto bo = open_desk("Bo");
    exchange_cards(*ada, *bo);
    see(*ada, {bo.get()});
    see(*bo, {ada.get()});
    return {std::move(ada), std::move(bo)};
  }

  // Desks named `names`, each in sight of every other; the first and each other one hold each
  // other's card (the others learn each other's keys from a group record of the first's).
  std::vector<std::unique_ptr<Desk>> open_around_first(const std::vector<std::string>& names) {
    std::vector<std::unique_ptr<Desk>> desks;
    for (const std::string& name : names) desks.push_back(open_desk(name));
    for (std::size_t n = 1; n < desks.size(); ++n) exchange_cards(*desks.front(), *desks[n]);
    for (const auto& desk : desks) {
      std::vector<const Desk*> others;
      for (const auto& other : desks) {
        if (other != desk) others.push_back(other.get());
      }
      see(*desk, others);
    }
    return desks;
  }

  // Hands each desk the other's current card, as the transport would.
  void exchange_cards(Desk& a, Desk& b) {
    give_card(a, b);
    give_card(b, a);
    settle();
  }
  void give_card(const Desk& from, const Desk& to) {
    auto card = mesh_->last_card(from.app->own_id);
    ASSERT_TRUE(card.has_value());
    auto decoded = core::decode_card(as_bytes(card->card));
    ASSERT_TRUE(decoded.has_value());
    mesh_->push(to.app->own_id, ble::Card{.card = *decoded, .raw = card->card});
  }

  // The ids of each Contacts command a desk handed its transport since the last call.
  std::vector<std::vector<std::uint64_t>> contacts_sent(const Desk& desk) {
    std::vector<std::vector<std::uint64_t>> out;
    for (auto& command : mesh_->take_commands(desk.app->own_id)) {
      if (auto* contacts = std::get_if<ble::Contacts>(&command)) out.push_back(contacts->ids);
    }
    return out;
  }

  void see(const Desk& who, std::vector<const Desk*> nearby, std::uint8_t hops = 1) {
    ble::Nearby list;
    for (const Desk* desk : nearby) list.entries.push_back(ble::NearbyReport{.id = desk->app->own_id, .hops = hops});
    mesh_->push(who.app->own_id, std::move(list));
    settle();
  }

  // Runs every handler that is ready until none is left.
  void settle() {
    for (;;) {
      io_.restart();
      if (io_.poll() == 0) break;
    }
  }

  template <class Awaitable>
  void run(Awaitable awaitable) {
    asio::co_spawn(io_, std::move(awaitable), asio::detached);
    settle();
  }

  void advance_ms(std::int64_t ms) { clock_->advance(std::chrono::milliseconds(ms)); }
  // The desk's wall clock from now on reads `offset_ms` off the right time.
  void set_clock_offset(Desk& desk, std::int64_t offset_ms) { desk.clock->set_offset_ms(offset_ms); }

  std::optional<MessageRow> message(Desk& desk, std::string_view id) {
    auto db = lock_db(*desk);
    return get_message(db.db(), id);
  }
  std::optional<PeerRow> peer(Desk& desk, std::string_view id) {
    auto db = lock_db(*desk);
    return get_peer(db.db(), id);
  }
  // The messages of a conversation, oldest first.
  std::vector<MessageRow> messages(Desk& desk, std::string_view convo) {
    std::vector<MessageRow> rows;
    auto db = lock_db(*desk);
    auto stmt = prepare(db.db(), "SELECT * FROM messages WHERE convo=?1 ORDER BY ts, rowid");
    if (!stmt) return rows;
    (void)bind_text(stmt->get(), 1, convo);
    while (step(stmt->get()).value_or(Step::kDone) == Step::kRow) {
      if (auto row = message_from_row(stmt->get())) rows.push_back(*row);
    }
    return rows;
  }
  // The bodies of a conversation's system lines, oldest first.
  std::vector<std::string> system_lines(Desk& desk, std::string_view convo) {
    std::vector<std::string> out;
    for (const MessageRow& row : messages(desk, convo)) {
      if (row.kind == "sys") out.push_back(row.body);
    }
    return out;
  }
  void set_pref(Desk& desk, std::string_view key, std::string_view value) {
    auto db = lock_db(*desk);
    EXPECT_TRUE(put_pref(db.db(), key, value));
  }
  void set_field(Desk& desk, std::string_view id, std::string_view column, std::int64_t value) {
    auto db = lock_db(*desk);
    EXPECT_TRUE(set_peer_field(db.db(), id, column, value));
  }

  // Every request one desk made toward another, with its payload opened by the receiver's keys.
  std::vector<std::pair<MeshRequest, Json>> opened_requests(const Desk& from, const Desk& to) {
    std::vector<std::pair<MeshRequest, Json>> out;
    auto keys = core::decode_card(as_bytes(mesh_->last_card(from.app->own_id)->card));
    for (MeshRequest& request : mesh_->requests()) {
      if (request.from != from.app->own_id || request.to != to.app->own_id || !keys) continue;
      auto envelope = read_json_object(request.payload);
      auto plain = envelope ? core::open_sealed_json(to.app->identity, *keys, *envelope) : std::nullopt;
      if (auto object = plain ? read_json_object(*plain) : std::nullopt) out.emplace_back(std::move(request), *object);
    }
    return out;
  }
  std::vector<Json> payloads(const Desk& from, const Desk& to) {
    std::vector<Json> out;
    for (auto& [request, payload] : opened_requests(from, to)) out.push_back(std::move(payload));
    return out;
  }
  std::vector<Json> payloads_of_kind(const Desk& from, const Desk& to, std::string_view kind) {
    std::vector<Json> out;
    for (Json& payload : payloads(from, to)) {
      if (json_str(payload, "k") == kind) out.push_back(std::move(payload));
    }
    return out;
  }

  // The sealed envelopes of one kind that `from` handed the mesh for `to`, oldest first.
  std::vector<std::string> envelopes(const Desk& from, const Desk& to, std::string_view kind) {
    std::vector<std::string> out;
    for (auto& [request, payload] : opened_requests(from, to)) {
      if (json_str(payload, "k") == kind) out.emplace_back(as_text(request.payload));
    }
    return out;
  }

  std::vector<std::string> warn_lines() { return warn_sink_->lines(); }

  // The sealed envelope of a payload from one desk to another.
  std::string envelope(const Desk& from, const Desk& to, const Payload& payload) {
    auto card = core::decode_card(as_bytes(mesh_->last_card(to.app->own_id)->card));
    return core::seal_to_peer(from.app->identity, *card, as_bytes(write_canonical_json(payload)));
  }
  // Bytes arriving at `to` as delivered from `from`.
  void deliver_raw(const Desk& from, const Desk& to, std::string bytes) {
    mesh_->push(to.app->own_id, ble::Delivered{.payload = to_bytes(bytes), .source = from.app->own_id, .hops = 1});
    settle();
  }

  asio::io_context io_{};
  std::shared_ptr<ble::ManualClock> clock_ = std::make_shared<ble::ManualClock>();
  std::shared_ptr<FakeMesh> mesh_ = std::make_shared<FakeMesh>(io_.get_executor());
  std::shared_ptr<WarnLines> warn_sink_{};
};

// Ada's group "Trip" with Bo and Cy, made with Ada's clock off by `admin_ms` and Cy's by `cy_ms`.
class AdaBoCyGroup : public MessengerFixture {
 protected:
  void make_group(std::int64_t admin_ms, std::int64_t cy_ms) {
    auto desks = open_around_first({"Ada", "Bo", "Cy"});
    ada_ = std::move(desks[0]);
    bo_ = std::move(desks[1]);
    cy_ = std::move(desks[2]);
    set_clock_offset(*ada_, admin_ms);
    set_clock_offset(*cy_, cy_ms);
    const std::vector<std::string> with = {bo_->id(), cy_->id()};
    run([&]() -> asio::awaitable<void> {
      group_ = (co_await create_group(*ada_, "Trip", std::string(), with)).value_or("");
    }());
  }

  std::vector<std::string> members(Desk& desk) {
    auto db = lock_db(*desk);
    const std::optional<GroupRow> row = get_group(db.db(), group_);
    return row ? row->members : std::vector<std::string>{};
  }
  std::vector<std::string> everyone() const { return {ada_->id(), bo_->id(), cy_->id()}; }
  std::vector<std::string> without_cy() const { return {ada_->id(), bo_->id()}; }

  std::unique_ptr<Desk> ada_{};
  std::unique_ptr<Desk> bo_{};
  std::unique_ptr<Desk> cy_{};
  std::string group_{};
};

}  // namespace korvane::app::testing_support
