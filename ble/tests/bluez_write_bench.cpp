// The BlueZ backend's write path through a private bus: writes without response of 182 bytes (an
// MTU of 185) to a mocked bluetoothd, one at a time as a link writes them. The transport's link on
// the simulated radio carries 20 kB/s; the D-Bus path should never be the limit (goal: 10 times
// that, about 1100 writes a second). BM_WriteValue_SdbusDirect is the same call made directly with
// sdbus-c++, blocking: the difference is what the backend adds per frame. BM_WriteWithoutResponse_AcquiredSocket
// writes to a device that hands out its write socket (AcquireWrite): no bus round trip per frame.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "bluez_mock.hpp"
#include "korvane/ble/bluez_central.hpp"

namespace korvane::ble {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPhone = "AA:BB:CC:DD:EE:01";
constexpr const char* kSocketPhone = "AA:BB:CC:DD:EE:02";
constexpr std::size_t kWriteSize = 182;

struct Bench {
  testing::MockBluez mock;
  asio::io_context io;
  std::shared_ptr<Central> central;
  std::shared_ptr<Peripheral> phone;
  std::shared_ptr<Peripheral> socket_phone;
  std::string error;

  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr, T value) { out.emplace(std::move(value)); });
    while (!out) {
      io.restart();
      io.run_one_for(1s);
    }
    return std::move(*out);
  }

  Bench() {
    if (!mock.ok() || !mock.start_mock()) {
      error = mock.why();
      return;
    }
    mock.add_adapter();
    mock.add_device(kPhone, "ok", 185);
    mock.add_device(kSocketPhone, "ok", 185, true, true);
    central = make_bluez_central(io.get_executor());
    auto adapters = run(central->adapters());
    if (!adapters || adapters->empty()) {
      error = "no adapter";
      return;
    }
    auto found = run(adapters->front()->peripheral(bluez_peripheral_id(testing::kAdapterAddress, kPhone)));
    if (!found || !run((*found)->connect())) {
      error = "no link";
      return;
    }
    phone = *found;
    auto other = run(adapters->front()->peripheral(bluez_peripheral_id(testing::kAdapterAddress, kSocketPhone)));
    if (!other || !run((*other)->connect())) {
      error = "no link";
      return;
    }
    auto stream = run((*other)->notifications());
    if (!run((*other)->subscribe(kMeshCharacteristicUuid))) {
      error = "no subscription";
      return;
    }
    socket_phone = *other;
  }
};

Bench& bench() {
  static Bench* b = new Bench();  // lives to the end of the process, with its mock
  return *b;
}

void BM_WriteWithoutResponse_WriteValue(benchmark::State& state) {
  Bench& b = bench();
  if (!b.phone) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const Bytes value(kWriteSize, 0x5a);
  for (auto _ : state) {
    auto written = b.run(b.phone->write_without_response(kMeshCharacteristicUuid, value));
    if (!written) {
      state.SkipWithError(written.error().detail.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kWriteSize));
}
BENCHMARK(BM_WriteWithoutResponse_WriteValue)->UseRealTime()->MinTime(3.0);

void BM_WriteWithoutResponse_AcquiredSocket(benchmark::State& state) {
  Bench& b = bench();
  if (!b.socket_phone) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const Bytes value(kWriteSize, 0x5a);
  for (auto _ : state) {
    auto written = b.run(b.socket_phone->write_without_response(kMeshCharacteristicUuid, value));
    if (!written) {
      state.SkipWithError(written.error().detail.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kWriteSize));
}
BENCHMARK(BM_WriteWithoutResponse_AcquiredSocket)->UseRealTime()->MinTime(3.0);

void BM_WriteValue_SdbusDirect(benchmark::State& state) {
  Bench& b = bench();
  if (!b.phone) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  auto connection = sdbus::createSystemBusConnection();
  auto characteristic =
      sdbus::createProxy(*connection, "org.bluez", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service0010/char0011");
  const std::vector<std::uint8_t> value(kWriteSize, 0x5a);
  const std::map<std::string, sdbus::Variant> options{{"type", sdbus::Variant(std::string("command"))}};
  for (auto _ : state) {
    characteristic->callMethod("WriteValue").onInterface("org.bluez.GattCharacteristic1").withArguments(value, options);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kWriteSize));
}
BENCHMARK(BM_WriteValue_SdbusDirect)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace korvane::ble
