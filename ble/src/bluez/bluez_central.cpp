// The Central layer over BlueZ. One bus thread (BusLoop) owns the D-Bus connection, the signal
// subscriptions and every call; it keeps a model of BlueZ's adapters, devices and characteristics
// from GetManagedObjects and the ObjectManager and PropertiesChanged signals. Runtime threads read
// the model under its mutex and hand calls to the bus thread, awaiting the answer on a one-shot
// channel, so a cancelled wait costs nothing and no runtime thread blocks on the bus.
#include "korvane/ble/bluez_central.hpp"

#include <botan/hash.h>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Message.h>
#include <sdbus-c++/Types.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "bus_loop.hpp"
#include "korvane/core/log.hpp"
#include "properties.hpp"

namespace korvane::ble {
namespace bluez {
namespace {

auto log() { return logger_for("korvane_ble::bluez"); }

constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr std::uint16_t kDefaultMtu = 23;
// The lowest RSSI a discovery filter can name: every advertisement passes it.
constexpr std::int16_t kEveryRssi = -127;
// A disconnection this central asked for is reported a moment after BlueZ confirms it, so the
// link that asked hears its own teardown first (and its cool-down is set) before the adapter
// event removes it.
constexpr auto kLocalDisconnectReport = std::chrono::milliseconds(50);

std::string error_text(const sdbus::Error& error) {
  return error.getMessage().empty() ? error.getName() : error.getName() + ": " + error.getMessage();
}

// One caller's answer. Dropped unanswered (a call torn down with its proxy, the bus thread ending,
// work posted after the loop stopped) it answers an error, so no caller waits forever.
template <class T>
class Reply {
 public:
  explicit Reply(OneShotSender<Result<T>> sender) : sender_(std::move(sender)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (!done_) sender_.send(fail(Errc::kIo, "no answer from BlueZ"));
  }
  void send(Result<T> result) {
    if (done_) return;
    done_ = true;
    sender_.send(std::move(result));
  }
  // The caller stopped waiting (its operation was cancelled).
  bool abandoned() const { return !done_ && sender_.is_closed(); }

 private:
  OneShotSender<Result<T>> sender_;
  bool done_ = false;
};
template <class T>
using ReplyPtr = std::shared_ptr<Reply<T>>;

// A write socket BlueZ handed over with AcquireWrite: each datagram sent is one write without
// response, with no D-Bus round trip. Closed when the last user lets go of it.
struct WriteSocket {
  WriteSocket(int descriptor, std::uint16_t m) : fd(descriptor), mtu(m) {}
  WriteSocket(const WriteSocket&) = delete;
  WriteSocket& operator=(const WriteSocket&) = delete;
  ~WriteSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::uint16_t mtu = 0;
};

struct AdapterState {
  std::string address{};
  PowerState power = PowerState::kUnknown;
  std::vector<Sender<AdapterEvent>> events{};
  // The service the last scan looks for. BlueZ reports every LE advertiser (its filter cannot
  // match service data), so advertisements without it are kept out of the events here.
  std::optional<Uuid> scan_service{};
};

struct DeviceState {
  std::string adapter{};  // object path
  std::string address{};
  PeripheralId id{};
  std::optional<std::int16_t> rssi{};
  std::map<Uuid, Bytes> service_data{};
  std::vector<Uuid> services{};
  bool connected = false;
  bool resolved = false;
  bool local_disconnect = false;  // the last disconnection was asked for here
  Sender<Notification> notifications{};
  std::set<std::string> subscribed{};                                   // characteristic paths
  std::map<std::string, std::shared_ptr<WriteSocket>> write_sockets{};  // by characteristic path
  std::vector<ReplyPtr<void>> resolve_waiters{};  // answered when services resolve or the link ends
};

struct CharacteristicState {
  std::string device{};
  Uuid uuid{};
  std::optional<std::uint16_t> mtu{};
};

using ManagedObjects = std::map<sdbus::ObjectPath, std::map<std::string, PropertyMap>>;
using Done = std::function<void(const sdbus::Error* error, sdbus::MethodReply* reply)>;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> address_from_path(const std::string& device_path) {
  const auto dev = device_path.rfind("/dev_");
  if (dev == std::string::npos) return std::nullopt;
  std::string address = device_path.substr(dev + 5);
  std::replace(address.begin(), address.end(), '_', ':');
  return address;
}

std::string adapter_path_of(const std::string& device_path) {
  const auto dev = device_path.rfind("/dev_");
  return dev == std::string::npos ? std::string() : device_path.substr(0, dev);
}

struct Backend {
  explicit Backend(const asio::any_io_executor& e) : executor(e) {}
  ~Backend() { loop.stop(); }

  asio::any_io_executor executor;

  // The model, shared with runtime threads.
  mutable std::mutex mutex{};
  std::map<std::string, AdapterState> adapters{};
  std::map<std::string, DeviceState> devices{};
  std::map<std::string, CharacteristicState> characteristics{};
  std::map<PeripheralId, std::string> device_by_id{};

  // Bus thread only.
  std::unique_ptr<sdbus::IConnection> connection{};
  std::vector<sdbus::Slot> matches{};
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies{};

  BusLoop loop{};  // last: stopped first, while everything it touches is still there

  void start() {
    loop.start(BusLoop::Hooks{
        .poll_fd =
            [this](int& fd, short& events, int& timeout_ms) {
              if (!connection) return;
              try {
                auto data = connection->getEventLoopPollData();
                fd = data.fd;
                events = data.events;
                timeout_ms = data.getPollTimeout();
              } catch (const std::exception& error) {
                lose_bus(error.what());
              }
            },
        .dispatch = [this] { dispatch(); },
        .finish =
            [this] {
              proxies.clear();
              matches.clear();
              connection.reset();
            },
    });
  }

  // ------------------------------------------------------------------------------------------
  // Bus thread: connection and signals

  void dispatch() {
    if (!connection) return;
    try {
      for (int i = 0; i < 1000 && connection && connection->processPendingRequest(); ++i) {
      }
    } catch (const std::exception& error) {
      lose_bus(error.what());
    }
  }

  // The bus went away (or could not be read): everything BlueZ told us is void.
  void lose_bus(const std::string& why) {
    log()->warn("lost the D-Bus connection: {}", why);
    forget_everything();
    proxies.clear();  // their pending calls are dropped, which answers their callers
    matches.clear();
    connection.reset();
  }

  Result<void> open_bus() {
    if (connection) return {};
    try {
      connection = sdbus::createSystemBusConnection();
      matches.push_back(
          connection->addMatch("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager'",
                               [this](sdbus::Message& message) { guarded([&] { on_object_manager(message); }); }));
      matches.push_back(connection->addMatch(
          "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
          [this](sdbus::Message& message) { guarded([&] { on_properties_changed(message); }); }));
      matches.push_back(connection->addMatch(
          "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
          "arg0='org.bluez'",
          [this](sdbus::Message& message) { guarded([&] { on_name_owner_changed(message); }); }));
      return {};
    } catch (const std::exception& error) {
      matches.clear();
      connection.reset();
      return fail(Errc::kUnavailable, std::string("cannot open the system bus: ") + error.what());
    }
  }

  // Runs a handler of outside input; a message that does not read as documented is logged and
  // dropped.
  template <class F>
  void guarded(F&& handler) {
    try {
      handler();
    } catch (const std::exception& error) {
      log()->debug("ignored a malformed BlueZ signal: {}", error.what());
    }
  }

  void on_object_manager(sdbus::Message& message) {
    const std::string member = message.getMemberName();
    if (member == "InterfacesAdded") {
      sdbus::ObjectPath path;
      std::map<std::string, PropertyMap> interfaces;
      message >> path >> interfaces;
      std::lock_guard lock(mutex);
      add_object(path, interfaces, true);
    } else if (member == "InterfacesRemoved") {
      sdbus::ObjectPath path;
      std::vector<std::string> interfaces;
      message >> path >> interfaces;
      std::lock_guard lock(mutex);
      for (const auto& name : interfaces) remove_interface(path, name);
    }
  }

  void on_properties_changed(sdbus::Message& message) {
    const std::string path = message.getPath();
    std::string interface;
    PropertyMap changed;
    std::vector<std::string> invalidated;
    message >> interface >> changed >> invalidated;
    std::lock_guard lock(mutex);
    if (interface == kAdapterInterface) {
      update_adapter(path, read_adapter_properties(changed), invalidated);
    } else if (interface == kDeviceInterface) {
      auto it = devices.find(path);
      if (it != devices.end()) update_device(it->second, read_device_properties(changed), invalidated);
    } else if (interface == kCharacteristicInterface) {
      update_characteristic(path, read_characteristic_properties(changed));
    }
  }

  void on_name_owner_changed(sdbus::Message& message) {
    std::string name, old_owner, new_owner;
    message >> name >> old_owner >> new_owner;
    if (name != kBluezName || !new_owner.empty()) return;
    log()->info("BlueZ left the bus");
    forget_everything();
  }

  // ------------------------------------------------------------------------------------------
  // The model (mutex held)

  void emit(const std::string& adapter_path, const AdapterEvent& event) {
    auto it = adapters.find(adapter_path);
    if (it == adapters.end()) return;
    std::erase_if(it->second.events, [&](const Sender<AdapterEvent>& sender) { return !sender.send(event); });
  }

  // Whether the device's advertisement carries the service its adapter scans for, in its service
  // list or as a key of its service data (any advertisement before a scan was started).
  bool wanted_by_scan(const DeviceState& device) const {
    auto adapter = adapters.find(device.adapter);
    if (adapter == adapters.end() || !adapter->second.scan_service) return true;
    const Uuid& service = *adapter->second.scan_service;
    return device.service_data.contains(service) ||
           std::find(device.services.begin(), device.services.end(), service) != device.services.end();
  }

  void forget_everything() {
    std::lock_guard lock(mutex);
    std::vector<std::string> paths;
    for (const auto& [path, adapter] : adapters) paths.push_back(path);
    for (const auto& path : paths) remove_adapter(path);
    for (auto& [path, device] : devices) end_link(device, "BlueZ went away");
    devices.clear();
    characteristics.clear();
  }

  void add_object(const std::string& path, const std::map<std::string, PropertyMap>& interfaces, bool announce) {
    for (const auto& [name, properties] : interfaces) {
      if (name == kAdapterInterface) {
        auto [it, added] = adapters.try_emplace(path);
        if (added) log()->debug("adapter {} added", path);
        update_adapter(path, read_adapter_properties(properties), {});
      } else if (name == kDeviceInterface) {
        add_device(path, read_device_properties(properties), announce);
      } else if (name == kCharacteristicInterface) {
        auto parsed = read_characteristic_properties(properties);
        auto device = device_path_of(path);
        if (!parsed.uuid || !device) continue;
        characteristics[path] = CharacteristicState{.device = *device, .uuid = *parsed.uuid, .mtu = parsed.mtu};
      }
    }
  }

  void remove_interface(const std::string& path, const std::string& name) {
    if (name == kAdapterInterface) {
      remove_adapter(path);
    } else if (name == kDeviceInterface) {
      remove_device(path, "device removed");
    } else if (name == kCharacteristicInterface) {
      characteristics.erase(path);
    }
  }

  void update_adapter(const std::string& path, const AdapterProperties& properties,
                      const std::vector<std::string>& invalidated) {
    auto it = adapters.find(path);
    if (it == adapters.end()) return;
    AdapterState& adapter = it->second;
    if (properties.address) adapter.address = *properties.address;
    PowerState power = adapter.power;
    if (properties.powered) power = *properties.powered ? PowerState::kPoweredOn : PowerState::kPoweredOff;
    if (std::find(invalidated.begin(), invalidated.end(), "Powered") != invalidated.end()) power = PowerState::kUnknown;
    if (power == adapter.power) return;
    adapter.power = power;
    emit(path, AdapterStateChanged{.state = power});
  }

  // The adapter is gone: its event streams end and its devices with it.
  void remove_adapter(const std::string& path) {
    auto it = adapters.find(path);
    if (it == adapters.end()) return;
    log()->debug("adapter {} removed", path);
    std::vector<std::string> gone;
    for (const auto& [device_path, device] : devices) {
      if (device.adapter == path) gone.push_back(device_path);
    }
    for (const auto& device_path : gone) remove_device(device_path, "adapter removed");
    adapters.erase(it);
  }

  void add_device(const std::string& path, const DeviceProperties& properties, bool announce) {
    auto existing = devices.find(path);
    if (existing != devices.end()) {
      update_device(existing->second, properties, {});
      return;
    }
    const std::string adapter_path = properties.adapter.value_or(adapter_path_of(path));
    auto address = properties.address ? properties.address : address_from_path(path);
    if (adapter_path.empty() || !address) return;
    auto adapter = adapters.find(adapter_path);
    const std::string adapter_name =
        adapter != adapters.end() && !adapter->second.address.empty() ? adapter->second.address : adapter_path;
    DeviceState device{.adapter = adapter_path, .address = *address, .id = bluez_peripheral_id(adapter_name, *address)};
    device.rssi = properties.rssi;
    device.service_data = properties.service_data.value_or(std::map<Uuid, Bytes>{});
    device.services = properties.services.value_or(std::vector<Uuid>{});
    device.connected = properties.connected.value_or(false);
    device.resolved = properties.services_resolved.value_or(false);
    device_by_id[device.id] = path;
    auto& stored = devices.emplace(path, std::move(device)).first->second;
    if (!announce || !wanted_by_scan(stored)) return;
    emit(adapter_path, PeripheralDiscovered{.id = stored.id});
    if (!stored.service_data.empty()) {
      emit(adapter_path, ServiceDataAdvertised{.id = stored.id, .service_data = stored.service_data});
    }
    if (!stored.services.empty()) emit(adapter_path, ServicesAdvertised{.id = stored.id, .services = stored.services});
  }

  void update_device(DeviceState& device, const DeviceProperties& properties,
                     const std::vector<std::string>& invalidated) {
    auto dropped = [&](const char* name) {
      return std::find(invalidated.begin(), invalidated.end(), name) != invalidated.end();
    };
    bool updated = false;
    if (properties.rssi) {
      device.rssi = properties.rssi;
      updated = true;
    } else if (dropped("RSSI")) {
      device.rssi.reset();
    }
    bool data_changed = false;
    if (properties.service_data) {
      // With duplicate data on, BlueZ repeats the service data of every advertisement.
      device.service_data = *properties.service_data;
      data_changed = updated = true;
    } else if (dropped("ServiceData")) {
      device.service_data.clear();
    }
    bool services_changed = false;
    if (properties.services && *properties.services != device.services) {
      device.services = *properties.services;
      services_changed = updated = true;
    }
    if (wanted_by_scan(device)) {
      if (updated) emit(device.adapter, PeripheralUpdated{.id = device.id});
      if (data_changed) {
        emit(device.adapter, ServiceDataAdvertised{.id = device.id, .service_data = device.service_data});
      }
      if (services_changed) emit(device.adapter, ServicesAdvertised{.id = device.id, .services = device.services});
    }

    if (properties.services_resolved) {
      device.resolved = *properties.services_resolved;
      if (device.resolved && device.connected) answer_waiters(device, Result<void>{});
    }
    if (properties.connected && *properties.connected != device.connected) {
      device.connected = *properties.connected;
      if (device.connected) {
        if (device.resolved) answer_waiters(device, Result<void>{});
      } else {
        device.resolved = false;
        end_link(device, "disconnected");
        report_disconnected(device);
      }
    }
  }

  void report_disconnected(DeviceState& device) {
    if (!device.local_disconnect) {
      emit(device.adapter, PeripheralDisconnected{.id = device.id});
      return;
    }
    device.local_disconnect = false;
    auto adapter = adapters.find(device.adapter);
    if (adapter == adapters.end()) return;
    // Delayed on this thread: the runtime's event loop may be shutting down by now, and only the
    // channels are safe to touch from here then.
    loop.post_after(kLocalDisconnectReport, [senders = adapter->second.events, id = device.id] {
      for (const auto& sender : senders) sender.send(PeripheralDisconnected{.id = id});
    });
  }

  void remove_device(const std::string& path, const std::string& why) {
    auto it = devices.find(path);
    if (it == devices.end()) return;
    DeviceState& device = it->second;
    if (device.connected) emit(device.adapter, PeripheralDisconnected{.id = device.id});
    end_link(device, why);
    std::erase_if(characteristics, [&](const auto& entry) { return entry.second.device == path; });
    device_by_id.erase(device.id);
    devices.erase(it);
    if (loop.on_loop_thread()) {
      std::erase_if(proxies,
                    [&](const auto& entry) { return entry.first == path || entry.first.starts_with(path + "/"); });
    }
  }

  // The link to a device is over: its notification stream ends, waiting connects fail.
  void end_link(DeviceState& device, const std::string& why) {
    device.notifications.reset();
    device.subscribed.clear();
    device.write_sockets.clear();
    answer_waiters(device, fail(Errc::kIo, why));
  }

  void answer_waiters(DeviceState& device, const Result<void>& result) {
    auto waiters = std::move(device.resolve_waiters);
    device.resolve_waiters.clear();
    for (auto& waiter : waiters) waiter->send(result);
  }

  void update_characteristic(const std::string& path, const CharacteristicProperties& properties) {
    auto it = characteristics.find(path);
    if (it == characteristics.end()) return;
    if (properties.mtu) it->second.mtu = properties.mtu;
    auto device = devices.find(it->second.device);
    if (device == devices.end()) return;
    if (properties.value && device->second.subscribed.contains(path)) {
      device->second.notifications.send(Notification{.characteristic = it->second.uuid, .value = *properties.value});
    }
    if (properties.notifying && !*properties.notifying && device->second.subscribed.contains(path)) {
      // BlueZ stopped notifying (the peripheral or BlueZ ended it): the stream is over.
      log()->debug("notifications of {} ended", path);
      device->second.subscribed.erase(path);
      device->second.notifications.reset();
    }
  }

  void sync_model(const ManagedObjects& objects) {
    std::lock_guard lock(mutex);
    std::set<std::string> present_adapters, present_devices, present_characteristics;
    // Adapters first, so devices find their adapter's address.
    for (const auto& [path, interfaces] : objects) {
      if (!interfaces.contains(kAdapterInterface)) continue;
      present_adapters.insert(path);
      add_object(path, {{kAdapterInterface, interfaces.at(kAdapterInterface)}}, false);
    }
    for (const auto& [path, interfaces] : objects) {
      if (interfaces.contains(kDeviceInterface)) present_devices.insert(path);
      if (interfaces.contains(kCharacteristicInterface)) present_characteristics.insert(path);
      std::map<std::string, PropertyMap> rest = interfaces;
      rest.erase(kAdapterInterface);
      add_object(path, rest, false);
    }
    std::vector<std::string> gone;
    for (const auto& [path, device] : devices) {
      if (!present_devices.contains(path)) gone.push_back(path);
    }
    for (const auto& path : gone) remove_device(path, "device removed");
    gone.clear();
    for (const auto& [path, adapter] : adapters) {
      if (!present_adapters.contains(path)) gone.push_back(path);
    }
    for (const auto& path : gone) remove_adapter(path);
    std::erase_if(characteristics, [&](const auto& entry) { return !present_characteristics.contains(entry.first); });
  }

  std::optional<std::string> characteristic_path(const std::string& device, const Uuid& uuid) const {
    for (const auto& [path, characteristic] : characteristics) {
      if (characteristic.device == device && characteristic.uuid == uuid) return path;
    }
    return std::nullopt;
  }

  // ------------------------------------------------------------------------------------------
  // Bus thread: calls

  sdbus::IProxy& proxy_for(const std::string& path) {
    auto& proxy = proxies[path];
    if (!proxy) proxy = sdbus::createProxy(*connection, kBluezName, path);
    return *proxy;
  }

  // Calls `method`; `done` runs on the bus thread with the reply or the error.
  void call(const std::string& path, const char* interface, const char* method,
            const std::function<void(sdbus::MethodCall&)>& fill, Done done) {
    if (!connection) {
      const sdbus::Error error("org.freedesktop.DBus.Error.Disconnected", "not connected to the bus");
      done(&error, nullptr);
      return;
    }
    try {
      auto& proxy = proxy_for(path);
      auto message = proxy.createMethodCall(interface, method);
      if (fill) fill(message);
      proxy.callMethod(message, [done](sdbus::MethodReply& reply, const sdbus::Error* error) {
        try {
          done(error, error ? nullptr : &reply);
        } catch (const std::exception& failure) {
          const sdbus::Error unreadable("org.korvane.Error.Unreadable", failure.what());
          done(&unreadable, nullptr);
        }
      });
    } catch (const sdbus::Error& error) {
      done(&error, nullptr);
    } catch (const std::exception& failure) {
      const sdbus::Error error("org.korvane.Error.Failed", failure.what());
      done(&error, nullptr);
    }
  }

  // Asks BlueZ for the characteristic's write socket, where it offers one; writes then skip the
  // bus. Answers `reply` either way: without a socket, writes go through WriteValue.
  void acquire_write(const std::string& device_path, const std::string& characteristic, ReplyPtr<void> reply) {
    call(
        characteristic, kCharacteristicInterface, "AcquireWrite",
        [](sdbus::MethodCall& message) { message << std::map<std::string, sdbus::Variant>{}; },
        [this, device_path, characteristic, reply](const sdbus::Error* error, sdbus::MethodReply* message) {
          if (error) {
            log()->debug("no write socket for {}: {}", characteristic, error_text(*error));
            reply->send(Result<void>{});
            return;
          }
          sdbus::UnixFd fd;
          std::uint16_t mtu = 0;
          *message >> fd >> mtu;
          auto socket = std::make_shared<WriteSocket>(fd.release(), mtu);
          std::lock_guard lock(mutex);
          auto it = devices.find(device_path);
          if (it != devices.end() && it->second.connected && socket->fd >= 0) {
            it->second.write_sockets[characteristic] = std::move(socket);
          }
          reply->send(Result<void>{});
        });
  }

  // Asks BlueZ to drop the link to a device (a cancelled connect, or a disconnect).
  void disconnect_device(const std::string& path, ReplyPtr<void> reply) {
    {
      std::lock_guard lock(mutex);
      auto it = devices.find(path);
      if (it == devices.end()) {
        if (reply) reply->send(Result<void>{});
        return;
      }
      it->second.local_disconnect = true;
      end_link(it->second, "disconnected");
    }
    call(path, kDeviceInterface, "Disconnect", nullptr, [reply](const sdbus::Error* error, sdbus::MethodReply*) {
      if (!reply) return;
      if (error && error->getName() != "org.bluez.Error.NotConnected") {
        reply->send(fail(Errc::kIo, error_text(*error)));
        return;
      }
      reply->send(Result<void>{});
    });
  }

  // Runs `work` on the bus thread and waits for its answer on the caller's executor. A cancelled
  // wait returns at once; the work finishes on its own and its answer is dropped.
  template <class T>
  asio::awaitable<Result<T>> ask(std::function<void(ReplyPtr<T>)> work) {
    auto executor_here = co_await asio::this_coro::executor;
    auto [sender, receiver] = make_one_shot<Result<T>>(executor_here);
    auto reply = std::make_shared<Reply<T>>(std::move(sender));
    loop.post([reply = std::move(reply), work = std::move(work)]() mutable { work(std::move(reply)); });
    auto out = co_await receiver.receive();
    if (!out) co_return fail(Errc::kIo, "cancelled");
    co_return std::move(*out);
  }
};

// ---------------------------------------------------------------------------------------------
// The Central layer's objects

class BluezPeripheral final : public Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<Backend> backend, std::string path, PeripheralId id)
      : backend_(std::move(backend)), path_(std::move(path)), id_(id) {}

  PeripheralId id() const override { return id_; }

  asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
    std::lock_guard lock(backend_->mutex);
    auto it = backend_->devices.find(path_);
    if (it == backend_->devices.end()) co_return std::optional<PeripheralProperties>{};
    co_return PeripheralProperties{
        .rssi = it->second.rssi, .service_data = it->second.service_data, .services = it->second.services};
  }

  asio::awaitable<Result<bool>> is_connected() override {
    std::lock_guard lock(backend_->mutex);
    auto it = backend_->devices.find(path_);
    co_return it != backend_->devices.end() && it->second.connected;
  }

  // Device1.Connect, then the wait for BlueZ to resolve the device's services. Either may take
  // long or never end; the caller's timer cancels the wait, and a cancelled connect disconnects.
  asio::awaitable<Result<void>> connect() override {
    Backend* backend = backend_.get();
    std::string path = path_;
    std::function<void(ReplyPtr<void>)> work = [backend, path](ReplyPtr<void> reply) {
      {
        std::lock_guard lock(backend->mutex);
        auto it = backend->devices.find(path);
        if (it == backend->devices.end()) {
          reply->send(fail(Errc::kUnavailable, "device is gone"));
          return;
        }
        if (it->second.connected && it->second.resolved) {
          reply->send(Result<void>{});
          return;
        }
        it->second.local_disconnect = false;
      }
      backend->call(path, kDeviceInterface, "Connect", nullptr,
                    [backend, path, reply](const sdbus::Error* error, sdbus::MethodReply*) {
                      if (error && error->getName() != "org.bluez.Error.AlreadyConnected") {
                        reply->send(fail(Errc::kIo, error_text(*error)));
                        return;
                      }
                      if (reply->abandoned()) {
                        backend->disconnect_device(path, nullptr);
                        return;
                      }
                      std::lock_guard lock(backend->mutex);
                      auto it = backend->devices.find(path);
                      if (it == backend->devices.end()) {
                        reply->send(fail(Errc::kUnavailable, "device removed"));
                      } else if (it->second.resolved) {
                        reply->send(Result<void>{});
                      } else {
                        it->second.resolve_waiters.push_back(reply);
                      }
                    });
    };
    auto result = co_await backend_->ask<void>(std::move(work));
    if (!result && result.error().detail == "cancelled") {
      backend_->loop.post([backend, path] { backend->disconnect_device(path, nullptr); });
    }
    co_return result;
  }

  asio::awaitable<Result<void>> discover_services() override {
    Backend* backend = backend_.get();
    std::string path = path_;
    std::function<void(ReplyPtr<void>)> work = [backend, path](ReplyPtr<void> reply) {
      std::lock_guard lock(backend->mutex);
      auto it = backend->devices.find(path);
      if (it == backend->devices.end()) {
        reply->send(fail(Errc::kUnavailable, "device is gone"));
      } else if (!it->second.connected) {
        reply->send(fail(Errc::kIo, "not connected"));
      } else if (it->second.resolved) {
        reply->send(Result<void>{});
      } else {
        it->second.resolve_waiters.push_back(std::move(reply));
      }
    };
    co_return co_await backend_->ask<void>(std::move(work));
  }

  asio::awaitable<Result<std::vector<Uuid>>> characteristics() override {
    std::lock_guard lock(backend_->mutex);
    std::vector<Uuid> out;
    for (const auto& [path, characteristic] : backend_->characteristics) {
      if (characteristic.device == path_) out.push_back(characteristic.uuid);
    }
    co_return out;
  }

  asio::awaitable<Result<Receiver<Notification>>> notifications() override {
    std::lock_guard lock(backend_->mutex);
    auto it = backend_->devices.find(path_);
    if (it == backend_->devices.end()) co_return fail(Errc::kUnavailable, "device is gone");
    if (!it->second.connected) co_return fail(Errc::kIo, "not connected");
    auto [sender, receiver] = make_channel<Notification>(backend_->executor);
    it->second.notifications = std::move(sender);
    co_return std::move(receiver);
  }

  asio::awaitable<Result<void>> subscribe(Uuid characteristic) override {
    Backend* backend = backend_.get();
    std::string path = path_;
    std::function<void(ReplyPtr<void>)> work = [backend, path, characteristic](ReplyPtr<void> reply) {
      std::optional<std::string> target;
      {
        std::lock_guard lock(backend->mutex);
        target = backend->characteristic_path(path, characteristic);
      }
      if (!target) {
        reply->send(fail(Errc::kUnavailable, "no such characteristic"));
        return;
      }
      backend->call(*target, kCharacteristicInterface, "StartNotify", nullptr,
                    [backend, path, target = *target, reply](const sdbus::Error* error, sdbus::MethodReply*) {
                      if (error) {
                        reply->send(fail(Errc::kIo, error_text(*error)));
                        return;
                      }
                      std::lock_guard lock(backend->mutex);
                      auto it = backend->devices.find(path);
                      if (it == backend->devices.end() || !it->second.connected) {
                        reply->send(fail(Errc::kIo, "disconnected"));
                        return;
                      }
                      it->second.subscribed.insert(target);
                      backend->acquire_write(path, target, reply);
                    });
    };
    co_return co_await backend_->ask<void>(std::move(work));
  }

  asio::awaitable<Result<void>> write_without_response(Uuid characteristic, Bytes value) override {
    std::shared_ptr<WriteSocket> socket;
    {
      std::lock_guard lock(backend_->mutex);
      auto device = backend_->devices.find(path_);
      auto target = backend_->characteristic_path(path_, characteristic);
      if (device != backend_->devices.end() && target) {
        auto it = device->second.write_sockets.find(*target);
        if (it != device->second.write_sockets.end()) socket = it->second;
      }
    }
    if (socket) {
      auto sent = co_await send_on(socket, std::move(value));
      co_return sent;
    }
    Backend* backend = backend_.get();
    std::string path = path_;
    auto data = std::make_shared<Bytes>(std::move(value));
    std::function<void(ReplyPtr<void>)> work = [backend, path, characteristic, data](ReplyPtr<void> reply) {
      std::optional<std::string> target;
      {
        std::lock_guard lock(backend->mutex);
        target = backend->characteristic_path(path, characteristic);
      }
      if (!target) {
        reply->send(fail(Errc::kUnavailable, "no such characteristic"));
        return;
      }
      backend->call(
          *target, kCharacteristicInterface, "WriteValue",
          [data](sdbus::MethodCall& message) {
            message << *data << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string("command"))}};
          },
          [reply](const sdbus::Error* error, sdbus::MethodReply*) {
            if (error) {
              reply->send(fail(Errc::kIo, error_text(*error)));
              return;
            }
            reply->send(Result<void>{});
          });
    };
    co_return co_await backend_->ask<void>(std::move(work));
  }

  // One datagram on an acquired write socket; a full socket is waited on (cancellably).
  asio::awaitable<Result<void>> send_on(std::shared_ptr<WriteSocket> socket, Bytes value) {
    for (;;) {
      const auto sent = ::send(socket->fd, value.data(), value.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent == static_cast<ssize_t>(value.size())) co_return Result<void>{};
      if (sent >= 0) co_return fail(Errc::kIo, "write socket took part of a write");
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) {
        forget_socket(socket);
        co_return fail(Errc::kIo, std::string("write socket: ") + std::strerror(error));
      }
      const int copy = ::dup(socket->fd);
      if (copy < 0) co_return fail(Errc::kIo, "write socket: cannot wait");
      asio::posix::stream_descriptor waiter(co_await asio::this_coro::executor, copy);
      auto [waited] = co_await waiter.async_wait(asio::posix::stream_descriptor::wait_write,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      if (waited) co_return fail(Errc::kIo, "cancelled");
    }
  }

  void forget_socket(const std::shared_ptr<WriteSocket>& socket) {
    std::lock_guard lock(backend_->mutex);
    auto device = backend_->devices.find(path_);
    if (device == backend_->devices.end()) return;
    std::erase_if(device->second.write_sockets, [&](const auto& entry) { return entry.second == socket; });
  }

  // BlueZ offers no reading of a connection's signal over D-Bus: Device1.RSSI is the last
  // advertisement's, kept while discovery runs whether or not the link still carries anything.
  // Passing it off as the connection's would vouch for a dead link; the link's reading comes from
  // the peer's advertisements instead (the transport refreshes it as they arrive).
  asio::awaitable<Result<std::int16_t>> read_rssi() override {
    co_return fail(Errc::kUnavailable, "BlueZ reports no signal strength for a connection");
  }
  bool reads_link_rssi() const override { return false; }

  std::uint16_t mtu() const override {
    std::lock_guard lock(backend_->mutex);
    if (auto device = backend_->devices.find(path_); device != backend_->devices.end()) {
      for (const auto& [path, socket] : device->second.write_sockets) {
        auto characteristic = backend_->characteristics.find(path);
        if (characteristic != backend_->characteristics.end() &&
            characteristic->second.uuid == kMeshCharacteristicUuid && socket->mtu > 0) {
          return socket->mtu;
        }
      }
    }
    std::optional<std::uint16_t> any;
    for (const auto& [path, characteristic] : backend_->characteristics) {
      if (characteristic.device != path_ || !characteristic.mtu) continue;
      if (characteristic.uuid == kMeshCharacteristicUuid) return *characteristic.mtu;
      if (!any) any = characteristic.mtu;
    }
    return any.value_or(kDefaultMtu);
  }

  // bluetoothd answers a write without response (over the write socket or WriteValue) as soon as
  // it has queued it, and that queue has no bound: a link would hand it everything at bus speed,
  // and a congested link would never look congested. BlueZ tells nothing of the air's progress, so
  // the link paces its writes to a rate a phone's connection sustains (20 kB/s, counting the 7
  // bytes of L2CAP and ATT headers each write adds), at most 8 KiB ahead of it so that a faster
  // connection still has writes waiting.
  std::optional<WritePace> write_pace() const override {
    return WritePace{.bytes_per_second = 20000, .overhead = 7, .window = 8192};
  }

  asio::awaitable<Result<void>> disconnect() override {
    Backend* backend = backend_.get();
    std::string path = path_;
    std::function<void(ReplyPtr<void>)> work = [backend, path](ReplyPtr<void> reply) {
      backend->disconnect_device(path, std::move(reply));
    };
    co_return co_await backend_->ask<void>(std::move(work));
  }

 private:
  std::shared_ptr<Backend> backend_;
  std::string path_;
  PeripheralId id_;
};

class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<Backend> backend, std::string path)
      : backend_(std::move(backend)), path_(std::move(path)) {}

  asio::awaitable<Result<PowerState>> power_state() override {
    std::lock_guard lock(backend_->mutex);
    auto it = backend_->adapters.find(path_);
    if (it == backend_->adapters.end()) co_return fail(Errc::kUnavailable, "adapter removed");
    co_return it->second.power;
  }

  asio::awaitable<Result<Receiver<AdapterEvent>>> events() override {
    std::lock_guard lock(backend_->mutex);
    auto it = backend_->adapters.find(path_);
    if (it == backend_->adapters.end()) co_return Receiver<AdapterEvent>{};
    auto [sender, receiver] = make_channel<AdapterEvent>(backend_->executor);
    it->second.events.push_back(std::move(sender));
    co_return std::move(receiver);
  }

  // Discovery over LE with a filter on transport alone. BlueZ matches a filter's UUIDs only against
  // the advertised service lists and drops what does not match before it sets RSSI or ServiceData,
  // so a phone that carries its tag as service data alone (a 128-bit service-data field leaves no
  // room for a 128-bit service list in a legacy advertisement) would never show: the service is
  // looked for here instead (wanted_by_scan). Duplicate data repeats the service data of every
  // advertisement; any RSSI threshold turns off BlueZ's default of reporting a reading only when
  // it moved 8 dB, and -127 lets every reading through. BlueZ answers InProgress when this client
  // already scans.
  asio::awaitable<Result<void>> start_scan(Uuid service) override {
    Backend* backend = backend_.get();
    std::string path = path_;
    std::function<void(ReplyPtr<void>)> work = [backend, path, service](ReplyPtr<void> reply) {
      {
        std::lock_guard lock(backend->mutex);
        auto adapter = backend->adapters.find(path);
        if (adapter == backend->adapters.end()) {
          reply->send(fail(Errc::kUnavailable, "adapter removed"));
          return;
        }
        adapter->second.scan_service = service;
      }
      backend->call(
          path, kAdapterInterface, "SetDiscoveryFilter",
          [](sdbus::MethodCall& message) {
            message << std::map<std::string, sdbus::Variant>{{"Transport", sdbus::Variant(std::string("le"))},
                                                             {"DuplicateData", sdbus::Variant(true)},
                                                             {"RSSI", sdbus::Variant(kEveryRssi)}};
          },
          [backend, path, reply](const sdbus::Error* error, sdbus::MethodReply*) {
            if (error) {
              reply->send(fail(Errc::kIo, error_text(*error)));
              return;
            }
            backend->call(path, kAdapterInterface, "StartDiscovery", nullptr,
                          [reply](const sdbus::Error* error, sdbus::MethodReply*) {
                            if (error && error->getName() != "org.bluez.Error.InProgress") {
                              reply->send(fail(Errc::kIo, error_text(*error)));
                              return;
                            }
                            reply->send(Result<void>{});
                          });
          });
    };
    co_return co_await backend_->ask<void>(std::move(work));
  }

  asio::awaitable<Result<void>> stop_scan() override {
    Backend* backend = backend_.get();
    std::string path = path_;
    std::function<void(ReplyPtr<void>)> work = [backend, path](ReplyPtr<void> reply) {
      backend->call(path, kAdapterInterface, "StopDiscovery", nullptr,
                    [reply](const sdbus::Error* error, sdbus::MethodReply*) {
                      if (error) {
                        reply->send(fail(Errc::kIo, error_text(*error)));
                        return;
                      }
                      reply->send(Result<void>{});
                    });
    };
    co_return co_await backend_->ask<void>(std::move(work));
  }

  asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId id) override {
    std::lock_guard lock(backend_->mutex);
    auto path = backend_->device_by_id.find(id);
    if (path == backend_->device_by_id.end()) co_return fail(Errc::kNotFound, "no such peripheral");
    auto device = backend_->devices.find(path->second);
    if (device == backend_->devices.end() || device->second.adapter != path_) {
      co_return fail(Errc::kNotFound, "no such peripheral");
    }
    co_return std::shared_ptr<Peripheral>(std::make_shared<BluezPeripheral>(backend_, path->second, id));
  }

 private:
  std::shared_ptr<Backend> backend_;
  std::string path_;
};

class BluezCentral final : public Central {
 public:
  explicit BluezCentral(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  // Every adapter BlueZ lists, the first powered one first.
  asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    Backend* backend = backend_.get();
    std::function<void(ReplyPtr<std::vector<std::string>>)> work = [backend](ReplyPtr<std::vector<std::string>> reply) {
      if (auto opened = backend->open_bus(); !opened) {
        reply->send(tl::unexpected(opened.error()));
        return;
      }
      backend->call("/", kObjectManager, "GetManagedObjects", nullptr,
                    [backend, reply](const sdbus::Error* error, sdbus::MethodReply* message) {
                      if (error) {
                        reply->send(fail(Errc::kUnavailable, error_text(*error)));
                        return;
                      }
                      ManagedObjects objects;
                      *message >> objects;
                      backend->sync_model(objects);
                      std::vector<std::string> powered, others;
                      std::lock_guard lock(backend->mutex);
                      for (const auto& [path, adapter] : backend->adapters) {
                        (adapter.power == PowerState::kPoweredOn ? powered : others).push_back(path);
                      }
                      powered.insert(powered.end(), others.begin(), others.end());
                      reply->send(std::move(powered));
                    });
    };
    auto paths = co_await backend_->ask<std::vector<std::string>>(std::move(work));
    if (!paths) {
      log()->debug("no adapters: {}", paths.error().detail);
      co_return tl::unexpected(paths.error());
    }
    std::vector<std::shared_ptr<Adapter>> out;
    for (auto& path : *paths) out.push_back(std::make_shared<BluezAdapter>(backend_, std::move(path)));
    co_return out;
  }

 private:
  std::shared_ptr<Backend> backend_;
};

}  // namespace
}  // namespace bluez

PeripheralId bluez_peripheral_id(std::string_view adapter_address, std::string_view device_address) {
  // A name-based (version 5) UUID under this program's own namespace.
  static constexpr Uuid kNamespace{
      {0x5c, 0x2e, 0x7a, 0x41, 0x8d, 0x0b, 0x4f, 0x6e, 0x9a, 0x3c, 0x2b, 0x7d, 0x1e, 0x0f, 0x4a, 0x96}};
  const std::string name = bluez::lower(adapter_address) + "/" + bluez::lower(device_address);
  auto sha1 = Botan::HashFunction::create_or_throw("SHA-1");
  sha1->update(kNamespace.bytes.data(), kNamespace.bytes.size());
  sha1->update(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  const auto digest = sha1->final();
  PeripheralId id;
  std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x50);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

std::shared_ptr<Central> make_bluez_central(const asio::any_io_executor& executor) {
  auto backend = std::make_shared<bluez::Backend>(executor);
  backend->start();
  return std::make_shared<bluez::BluezCentral>(std::move(backend));
}

}  // namespace korvane::ble
