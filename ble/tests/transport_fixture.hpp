// Drives the real transport against the fake central on a single-threaded io_context and a manual
// clock: `settle` runs every handler that is ready, `advance` moves time from one sleeper's
// deadline to the next, settling at each, so timers fire exactly when due without real sleeping.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_sink.hpp"
#include "korvane/ble/fake_central.hpp"
#include "korvane/ble/transport.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/router.hpp"
#include "korvane/core/wire.hpp"

namespace korvane::ble::testing_support {

using namespace std::chrono_literals;

using ble::testing::CaptureSink;

// A peer with a fixed identity and a signed card.
struct TestPeer {
  core::Identity identity{};
  std::string card{};
  std::uint64_t id() const { return identity.peer_id; }
};

inline TestPeer make_peer(std::uint8_t seed, bool visible = true, std::uint16_t version = 1) {
  Bytes x25519_secret(32, seed);
  Bytes scalar(32, 0);
  scalar[31] = seed;
  scalar[0] = 0x11;
  auto identity = core::identity_from_secrets(x25519_secret, scalar);
  EXPECT_TRUE(identity.has_value());
  core::CardProfile profile{.name = "Peer " + std::to_string(seed), .emoji = "", .visible = visible};
  std::string card = core::sign_card(
      *identity, write_canonical_json(core::own_card_body(*identity, profile, Json::object(), version)));
  return TestPeer{.identity = *identity, .card = std::move(card)};
}

// The frames carried by a list of fragments written on one link, in order.
inline std::vector<core::MeshFrame> frames_from_writes(const std::vector<Bytes>& writes) {
  core::ReassemblyTable table;
  std::vector<core::MeshFrame> frames;
  for (const Bytes& fragment : writes) {
    auto frame = core::reassemble_fragment(table, fragment, 0);
    if (!frame) continue;
    auto decoded = core::decode_frame(*frame);
    if (decoded) frames.push_back(*decoded);
  }
  return frames;
}

class TransportTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kOwnId = 0x0a0b0c0d0e0f1011;

  void SetUp() override {
    auto logger = logger_for("korvane_ble");
    logger->set_level(spdlog::level::debug);
    capture_ = std::make_shared<CaptureSink>();
    logger->sinks().push_back(capture_);
  }

  void TearDown() override {
    // Joins the task: every sender dropped, then the runtime runs dry.
    if (ble_) {
      ble_->commands.reset();
      settle();
      EXPECT_TRUE(ble_->events.is_finished()) << "the task did not end when its commands closed";
    }
    auto logger = logger_for("korvane_ble");
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), capture_), sinks.end());
  }

  void start() {
    ble_ = start_ble(context_.get_executor(), kOwnId, central_, clock_);
    settle();
  }

  void settle() {
    for (int round = 0; round < 4; ++round) {
      context_.restart();
      context_.poll();
    }
    while (auto event = ble_ ? ble_->events.try_receive() : std::nullopt) events_.push_back(std::move(*event));
    for (auto& line : capture_->take()) log_.push_back(std::move(line));
  }

  // Moves the clock forward by `total`, stopping at every sleeper's deadline on the way.
  void advance(Duration total) {
    const Instant end = clock_->now() + total;
    settle();
    for (;;) {
      auto next = clock_->next_deadline();
      const Instant target = (!next || *next > end) ? end : *next;
      if (target > clock_->now()) clock_->advance(target - clock_->now());
      settle();
      if (clock_->now() >= end) return;
    }
  }

  void command(BleCommand command) {
    ble_->commands.send(std::move(command));
    settle();
  }

  void set_card(const std::string& card, bool ghost = false) {
    command(SetCard{.card = card, .version = 1, .ghost = ghost});
  }

  // ble_request from a task on the runtime; nullopt while no answer has come.
  std::shared_ptr<std::optional<bool>> request(Bytes payload, std::uint64_t destination, bool flood,
                                               CommandSender commands) {
    auto answer = std::make_shared<std::optional<bool>>();
    asio::co_spawn(
        context_,
        [=]() -> asio::awaitable<void> { *answer = co_await ble_request(commands, payload, destination, flood); },
        asio::detached);
    settle();
    return answer;
  }
  std::shared_ptr<std::optional<bool>> request(Bytes payload, std::uint64_t destination, bool flood) {
    return request(std::move(payload), destination, flood, ble_->commands);
  }

  std::vector<std::string> take_statuses() {
    std::vector<std::string> texts;
    std::vector<BleEvent> rest;
    for (auto& event : events_) {
      if (auto* status = std::get_if<Status>(&event)) {
        texts.push_back(status->text);
      } else {
        rest.push_back(std::move(event));
      }
    }
    events_ = std::move(rest);
    return texts;
  }

  std::vector<Nearby> take_nearby() {
    std::vector<Nearby> lists;
    std::vector<BleEvent> rest;
    for (auto& event : events_) {
      if (auto* nearby = std::get_if<Nearby>(&event)) {
        lists.push_back(std::move(*nearby));
      } else {
        rest.push_back(std::move(event));
      }
    }
    events_ = std::move(rest);
    return lists;
  }

  template <class T>
  std::vector<T> take_events() {
    std::vector<T> taken;
    std::vector<BleEvent> rest;
    for (auto& event : events_) {
      if (auto* item = std::get_if<T>(&event)) {
        taken.push_back(std::move(*item));
      } else {
        rest.push_back(std::move(event));
      }
    }
    events_ = std::move(rest);
    return taken;
  }

  bool logged(const std::string& line) const { return std::find(log_.begin(), log_.end(), line) != log_.end(); }
  std::size_t count_logged(const std::string& line) const { return std::count(log_.begin(), log_.end(), line); }

  // A peripheral advertising the mesh service, announced to the task.
  void advertise(const PeripheralId& id, FakePeripheralScript script) {
    central_->add_peripheral(id, std::move(script));
    central_->emit(PeripheralDiscovered{.id = id});
    settle();
  }
  static FakePeripheralScript mesh_peripheral(std::int16_t rssi = -50, std::uint32_t tag = 0x01020304) {
    return FakePeripheralScript{.properties = mesh_advert(rssi, tag, 0)};
  }

  static std::string key_of(const PeripheralId& id) { return "c:" + format_uuid(id); }

  // The peer on `id` sends one frame to us as notifications of the mesh characteristic.
  void peer_sends(const PeripheralId& id, const Bytes& frame, std::uint32_t fragment_id = 77) {
    for (Bytes& fragment : core::cut_frame(frame, 182, fragment_id))
      central_->notify(id, kMeshCharacteristicUuid, std::move(fragment));
    settle();
  }
  void peer_hello(const PeripheralId& id, const TestPeer& peer) {
    peer_sends(id, core::encode_frame(core::FrameKind::kHello, 1, 0, 0, peer.id(), 99, as_bytes(peer.card)));
  }

  asio::io_context context_{};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeCentral> central_ = std::make_shared<FakeCentral>();
  std::optional<BleChannels> ble_{};
  std::vector<BleEvent> events_{};
  std::vector<std::string> log_{};
  std::shared_ptr<CaptureSink> capture_{};
};

}  // namespace korvane::ble::testing_support
