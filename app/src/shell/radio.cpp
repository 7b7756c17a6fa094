/*
 * Picks which radio the application runs on and can run a private simulated world for it.
 * `parse_radio_choice` turns the option's text into a choice, and `plan_radio` combines that
 * choice with whether a world folder is set and whether `has_bluetooth_adapter` finds an adapter.
 * `PrivateWorld::start` creates a folder, writes the topology, forks `phone_sim` with a pipe as
 * its input and a log file as its output, and polls that log until the simulator says it is ready.
 * `hand_over` and `adopt_from_env` pass the pid, pipe end and folder through the environment
 * across a restart. `end` closes the pipe, stops the process and deletes the folder.
 */
#include "radio.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace korvane::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHandOverEnv = "KORVANE_PRIVATE_WORLD";  // "PID:FD:FOLDER"

constexpr std::string_view kTopology = R"({
  "defaults": {"faults": {"rate": "unlimited"}},
  "phones": [
    {"name": "A", "x": 1, "y": 0, "profile": {"name": "Ada"}},
    {"name": "B", "x": 2, "y": 1, "profile": {"name": "Ben"}},
    {"name": "C", "x": 3, "y": -1, "profile": {"name": "Cleo"}},
    {"name": "D", "x": 4000, "y": 0, "profile": {"name": "Dev"}}
  ],
  "links": [["A", "B"], ["B", "C"], ["C", "D"]]
}
)";

}  // namespace

std::optional<RadioChoice> parse_radio_choice(std::string_view text) {
  if (text == "auto") return RadioChoice::kAuto;
  if (text == "real") return RadioChoice::kReal;
  if (text == "sim") return RadioChoice::kSim;
  return std::nullopt;
}

// An explicit choice wins, except that `sim` joins an existing world when one is named. `auto`
// tries the named world first, then the adapter, then a private world. For example, auto with no
// world folder and no adapter gives kPrivateWorld.
RadioPlan plan_radio(RadioChoice choice, bool sim_dir_set, bool has_adapter) {
  switch (choice) {
    case RadioChoice::kReal:
      return RadioPlan::kReal;
    case RadioChoice::kSim:
      return sim_dir_set ? RadioPlan::kJoinWorld : RadioPlan::kPrivateWorld;
    case RadioChoice::kAuto:
      break;
  }
  if (sim_dir_set) return RadioPlan::kJoinWorld;
  return has_adapter ? RadioPlan::kReal : RadioPlan::kPrivateWorld;
}

bool has_bluetooth_adapter(const fs::path& folder) {
  std::error_code error;
  // With the error_code overload, a missing or unreadable folder ends the loop with no entries
  // instead of throwing, so the result is false.
  for (const auto& item : fs::directory_iterator(folder, error)) {
    // rfind at position 0 is a prefix test: "hci0" matches, and "xhci" does not.
    if (item.path().filename().string().rfind("hci", 0) == 0) return true;
  }
  return false;
}

std::string_view private_world_topology() { return kTopology; }

Result<PrivateWorld> PrivateWorld::start(const fs::path& phone_sim) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // An empty XDG_RUNTIME_DIR counts as unset.
  fs::path base = runtime_dir && *runtime_dir ? fs::path(runtime_dir) : fs::temp_directory_path();
  std::string pattern = (base / "korvane-world-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in `pattern`'s own buffer, so `pattern` then names the folder it
  // created.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Errc::kIo, "could not create the simulated world's folder");
  PrivateWorld world;
  world.folder_ = pattern;
  std::ofstream(world.folder_ / "topology.json") << kTopology;

  int input[2];
  // Both ends are close-on-exec. The child's dup2 copy on descriptor 0 does not carry the flag, so
  // only that copy survives into phone_sim.
  if (::pipe2(input, O_CLOEXEC) != 0) return fail(Errc::kIo, "could not start the phone simulator");
  const std::string log = (world.folder_ / "phone_sim.log").string();
  const std::string topology = (world.folder_ / "topology.json").string();
  const std::string folder = world.folder_.string();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(Errc::kIo, "could not start the phone simulator");
  if (pid == 0) {
    // The program blocks SIGINT and SIGTERM in all its threads; the simulator must take them.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(input[0], 0);
    // If the log cannot be opened, the child keeps the parent's outputs, and the parent's wait for
    // the ready line can only end by the child exiting or by timing out.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execl(phone_sim.c_str(), phone_sim.c_str(), "--topology", topology.c_str(), "--world", folder.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  // Only the write end stays in the parent. Closing it later is what makes the simulator end.
  world.pid_ = pid;
  world.input_fd_ = input[1];

  // Wait for the simulator's "ready" line (it brings its phones up first).
  for (int tries = 0; tries < 400; ++tries) {
    // The whole log is re-read on each try. With 400 tries at 50 ms each, the wait is about 20
    // seconds.
    std::ifstream in(log);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (text.find("\"event\":\"ready\"") != std::string::npos) return world;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child was already reaped, so the pid is cleared first and `end` sends it no signal.
      // `end` still closes the pipe and deletes the folder, and the log text was captured before
      // that.
      world.pid_ = -1;
      world.end();
      return fail(Errc::kIo, "the phone simulator stopped: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  world.end();
  return fail(Errc::kIo, "the phone simulator did not start");
}

std::optional<PrivateWorld> PrivateWorld::adopt_from_env() {
  const char* value = std::getenv(kHandOverEnv);
  if (value == nullptr) return std::nullopt;
  const std::string text = value;
  ::unsetenv(kHandOverEnv);
  // Everything after the second colon is the folder. For example, "1234:7:/tmp/w" gives pid 1234,
  // descriptor 7 and folder /tmp/w.
  const auto first = text.find(':');
  const auto second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) return std::nullopt;
  PrivateWorld world;
  // atoi yields 0 for text that is not a number, which the pid check then rejects.
  world.pid_ = static_cast<pid_t>(std::atoi(text.substr(0, first).c_str()));
  world.input_fd_ = std::atoi(text.substr(first + 1, second - first - 1).c_str());
  world.folder_ = text.substr(second + 1);
  if (world.pid_ <= 0 || world.input_fd_ < 0) return std::nullopt;
  ::fcntl(world.input_fd_, F_SETFD, FD_CLOEXEC);
  return world;
}

void PrivateWorld::hand_over() const {
  // The simulator's input must stay open across exec, or it would end.
  if (input_fd_ >= 0) ::fcntl(input_fd_, F_SETFD, 0);
  // The same "PID:FD:FOLDER" layout that adopt_from_env splits on its first two colons.
  const std::string text = std::to_string(pid_) + ":" + std::to_string(input_fd_) + ":" + folder_.string();
  ::setenv(kHandOverEnv, text.c_str(), 1);
}

void PrivateWorld::end() {
  // The input is closed before the signal, so the simulator sees its input end as well.
  if (input_fd_ >= 0) {
    ::close(input_fd_);
    input_fd_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // The process gets about 2 seconds (100 polls of 20 ms) to exit after SIGTERM. After that it
    // gets SIGKILL and a blocking wait, so it is always reaped.
    for (int tries = 0; tries < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  std::error_code error;
  // Failures to delete are swallowed by the error_code. Because every field is reset, a second
  // call to `end` finds nothing left to do.
  if (!folder_.empty()) fs::remove_all(folder_, error);
  folder_.clear();
}

}  // namespace korvane::shell
