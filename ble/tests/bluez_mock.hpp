// A mocked bluetoothd on a private bus for the BlueZ backend's tests: a dbus-daemon of its own on
// a socket in a temporary folder (never the machine's system bus) and python-dbusmock with the
// project's template (bluez_mock_template.py). The control calls are blocking D-Bus calls made
// from the test's thread on a connection of their own.
#pragma once

#ifndef KOR_ALLOW_SKIPS
#define KOR_ALLOW_SKIPS 1
#endif

#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane::ble::testing {

inline constexpr const char* kControl = "org.korvane.BluezMock";
inline constexpr const char* kAdapter = "hci0";
inline constexpr const char* kAdapterAddress = "00:01:02:03:04:05";  // what the bluez5 template gives hci0

class MockBluez {
 public:
  MockBluez() {
    char pattern[] = "/tmp/korvane-bluez-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      why_ = "no temporary folder";
      return;
    }
    dir_ = pattern;
    address_ = "unix:path=" + (dir_ / "bus").string();
    if (!start_bus()) return;
    // The backend opens "the system bus": this one. Set before any backend thread runs.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    ok_ = true;
  }

  ~MockBluez() {
    stop_mock();
    stop_bus();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  MockBluez(const MockBluez&) = delete;
  MockBluez& operator=(const MockBluez&) = delete;

  bool ok() const { return ok_; }
  // dbus-daemon is not installed: the suites skip rather than fail.
  // True when dbus-daemon could not be started: the tests skip, unless skips are turned off (CI),
  // where a missing tool is a failure.
  bool missing_tools() const { return missing_tools_ && KOR_ALLOW_SKIPS; }
  const std::string& why() const { return why_; }
  const std::string& address() const { return address_; }

  // Starts bluetoothd's stand-in; false when python-dbusmock is missing or it never takes its name.
  bool start_mock() {
    const std::string system = "DBUS_SYSTEM_BUS_ADDRESS=" + address_;
    const std::string session = "DBUS_SESSION_BUS_ADDRESS=" + address_;
    mock_ = spawn({KOR_BLUEZ_PYTHON, "-m", "dbusmock", "--system", "-t", KOR_BLUEZ_MOCK_TEMPLATE}, {system, session},
                  dir_ / "mock.log");
    if (mock_ < 0) return false;
    for (int i = 0; i < 400; ++i) {
      if (bluez_owned()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why_ = "the mock never took org.bluez";
    return false;
  }

  void stop_mock() { end(mock_); }
  // A new bus at the same address (after stop_bus), as when the system bus comes back.
  bool restart_bus() {
    std::error_code ignored;
    std::filesystem::remove(dir_ / "bus", ignored);
    return start_bus();
  }
  // The bus itself goes away.
  void stop_bus() {
    control_.reset();
    connection_.reset();
    end(daemon_);
  }

  template <class... Args>
  void call(const char* method, const Args&... args) {
    control_->callMethod(method).onInterface(kControl).withArguments(args...);
  }
  // A method of python-dbusmock's own bluez5 template.
  template <class... Args>
  void call_bluez5(const char* method, const Args&... args) {
    control_->callMethod(method).onInterface("org.bluez.Mock").withArguments(args...);
  }
  template <class R, class... Args>
  R ask(const char* method, const Args&... args) {
    R out{};
    control_->callMethod(method).onInterface(kControl).withArguments(args...).storeResultsTo(out);
    return out;
  }

  void add_adapter(const std::string& name = kAdapter, bool powered = true) {
    (void)ask<sdbus::ObjectPath>("AddMeshAdapter", name, powered);
  }
  void add_device(const std::string& address, const std::string& connect = "ok", std::uint16_t mtu = 185,
                  bool characteristic = true, bool acquire = false, std::int16_t rssi = -50,
                  std::vector<std::uint8_t> data = {2, 1, 2, 3, 4, 0}) {
    (void)ask<sdbus::ObjectPath>("AddMeshDevice", std::string(kAdapter), address, rssi, data, connect, mtu,
                                 characteristic, acquire);
  }
  // One advertisement heard by the adapter, through its discovery filter; false when dropped.
  bool advertise(const std::string& address, std::int16_t rssi, const std::vector<std::string>& uuids,
                 const std::vector<std::uint8_t>& data) {
    return ask<bool>("Advertise", std::string(kAdapter), address, rssi, uuids, data);
  }
  std::vector<std::vector<std::uint8_t>> writes(const std::string& address) {
    return ask<std::vector<std::vector<std::uint8_t>>>("Writes", std::string(kAdapter), address);
  }
  std::uint32_t connects(const std::string& address) {
    return ask<std::uint32_t>("Connects", std::string(kAdapter), address);
  }

 private:
  bool start_bus() {
    daemon_ =
        spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, {}, dir_ / "bus.log");
    if (daemon_ < 0) {
      missing_tools_ = true;
      return false;
    }
    // The socket file appears when the daemon binds it, a moment before it listens.
    bool listening = false;
    for (int i = 0; i < 800 && !listening; ++i) {
      listening = accepts(dir_ / "bus");
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!listening) {
      why_ = "the private bus never started";
      return false;
    }
    try {
      connection_ = sdbus::createSessionBusConnectionWithAddress(address_);
      control_ = sdbus::createProxy(*connection_, "org.bluez", "/");
      bus_ = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      return true;
    } catch (const std::exception& error) {
      why_ = std::string("private bus: ") + error.what();
      return false;
    }
  }

  static bool accepts(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  bool bluez_owned() {
    bool owned = false;
    try {
      bus_->callMethod("NameHasOwner")
          .onInterface("org.freedesktop.DBus")
          .withArguments(std::string("org.bluez"))
          .storeResultsTo(owned);
    } catch (const std::exception&) {
      return false;
    }
    return owned;
  }

  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              const std::filesystem::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.starts_with("DBUS_") || entry.starts_with("PYTHONPATH=")) continue;
      env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
      why_ = std::string("cannot start ") + argv[0];
      return -1;
    }
    return pid;
  }

  static void end(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  std::filesystem::path dir_{};
  std::string address_{};
  std::string why_{};
  bool ok_ = false;
  bool missing_tools_ = false;
  pid_t daemon_ = -1;
  pid_t mock_ = -1;
  std::unique_ptr<sdbus::IConnection> connection_{};
  std::unique_ptr<sdbus::IProxy> control_{};
  std::unique_ptr<sdbus::IProxy> bus_{};
};

}  // namespace korvane::ble::testing
