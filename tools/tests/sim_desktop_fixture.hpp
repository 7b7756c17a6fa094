// What the transport tests on the simulated radio share: a fresh world, the desktop transport
// dialling in it as "desk" on a manual clock, and the korvane_ble log captured. The neighbours a
// test starts answer in real time, so each step of the clock also runs what is ready.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "capture_sink.hpp"
#include "korvane/ble/sim/sim_central.hpp"
#include "korvane/ble/sim/world.hpp"
#include "korvane/ble/transport.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/log.hpp"
#include "sim_test_support.hpp"

namespace korvane::tools::testing {

class SimDesktopTest : public ::testing::Test {
 protected:
  // `step` is the clock's step while a test waits for something.
  explicit SimDesktopTest(std::chrono::milliseconds step) : step_(step) {}

  void SetUp() override {
    sink_ = std::make_shared<ble::testing::CaptureSink>();
    logger_for("korvane_ble")->sinks().push_back(sink_);
    logger_for("korvane_ble")->set_level(spdlog::level::debug);
    ASSERT_TRUE(ble::sim::make_world(world_.path));
  }

  void TearDown() override {
    channels_.commands = ble::CommandSender{};
    stop_neighbours();
    settle();
    std::erase(logger_for("korvane_ble")->sinks(), sink_);
  }

  // Stops what the test started beside the desktop, once the desktop's commands are closed.
  virtual void stop_neighbours() {}

  // The desktop: a fixed identity with a card named "Desk".
  void start_desktop() {
    using namespace std::chrono_literals;
    auto identity = core::identity_from_secrets(Bytes(32, 7), Bytes(32, 9));
    ASSERT_TRUE(identity);
    const std::string card = core::sign_card(
        *identity,
        write_canonical_json(core::own_card_body(*identity, core::CardProfile{.name = "Desk"}, Json::object(), 1)));
    auto central = ble::sim::make_sim_central(
        io_.get_executor(),
        ble::sim::SimCentralOptions{.world = world_.path, .name = "desk", .poll_interval = 10ms, .seed = 3});
    channels_ = ble::start_ble(io_.get_executor(), identity->peer_id, central, clock_);
    channels_.commands.send(ble::SetCard{.card = card, .version = 1, .ghost = false});
  }

  // Runs what is ready, in real time, until the process is quiet for a moment.
  void settle() {
    for (int i = 0; i < 200; ++i) {
      io_.restart();
      if (io_.run_for(std::chrono::milliseconds(3)) == 0) break;
    }
  }

  void step(std::chrono::milliseconds size) {
    clock_->advance(size);
    settle();
  }

  // Steps the manual clock until `done` holds; false after `limit` of manual time.
  bool step_until(const std::function<bool()>& done, std::chrono::seconds limit, std::chrono::milliseconds size) {
    const ble::Instant end = clock_->now() + limit;
    settle();
    while (!done()) {
      if (clock_->now() >= end) return false;
      step(size);
    }
    return true;
  }
  bool step_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    return step_until(done, limit, step_);
  }

  std::size_t count_lines(const std::function<bool(const std::string&)>& match) {
    std::size_t n = 0;
    for (const auto& line : sink_->lines()) n += match(line) ? 1 : 0;
    return n;
  }
  bool logged(const std::string& line) {
    return count_lines([&](const std::string& l) { return l == line; }) > 0;
  }

  ble::sim::TempWorld world_;
  asio::io_context io_;
  std::shared_ptr<ble::ManualClock> clock_ = std::make_shared<ble::ManualClock>();
  std::shared_ptr<ble::testing::CaptureSink> sink_;
  ble::BleChannels channels_;

 private:
  std::chrono::milliseconds step_;
};

}  // namespace korvane::tools::testing
