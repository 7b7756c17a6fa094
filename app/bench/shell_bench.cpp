// The loopback host under a page's usual load: a call's round trip (`about`, through the
// dispatcher) with ten event streams open, their comments read as they come, over a connection
// kept between calls as a browser keeps it, and over a new connection for every call. And under
// floods of connections without the secret, at the host's own caps, and a storm of connections
// reset as soon as they are made: the round trips of the page's calls on new connections, their
// median, 99th percentile and longest.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "loopback_clients.hpp"

namespace {

using namespace korvane;
using namespace korvane::shell;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A host with ten event streams open, each read by one thread as a browser reads it.
class HostWithStreams {
 public:
  HostWithStreams() : host_(core_, LoopbackOptions{}) {
    auto port = host_.start();
    if (!port) return;
    port_ = *port;
    const std::string cookie = session_cookie_name(port_) + "=" + host_.cookie_key();
    for (int i = 0; i < 10; ++i) {
      const int fd = connect_to(port_);
      if (fd < 0) continue;
      const std::string request = "GET /_shell/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                  "\r\nAccept: text/event-stream\r\nCookie: " + cookie + "\r\n\r\n";
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      streams_.push_back(fd);
    }
    reader_ = std::thread([this] { read_streams(); });
  }
  ~HostWithStreams() {
    done_ = true;
    reader_.join();
    for (const int fd : streams_) ::close(fd);
    host_.stop();
  }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return host_.token(); }

 private:
  void read_streams() {
    std::vector<pollfd> items;
    for (const int fd : streams_) items.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
    char buffer[4096];
    while (!done_) {
      if (::poll(items.data(), items.size(), 50) <= 0) continue;
      for (pollfd& item : items) {
        if (item.revents & POLLIN) (void)::recv(item.fd, buffer, sizeof buffer, 0);
      }
    }
  }

  app::AppCore core_{};
  LoopbackHost host_;
  std::uint16_t port_ = 0;
  std::vector<int> streams_{};
  std::thread reader_{};
  std::atomic<bool> done_{false};
};

void call_about(benchmark::State& state, bool keep_connection) {
  HostWithStreams host;
  if (host.port() == 0) {
    state.SkipWithError("the host did not start");
    return;
  }
  const httplib::Headers headers{{std::string(kTokenHeader), host.token()},
                                 {"Origin", "http://127.0.0.1:" + std::to_string(host.port())}};
  // The client sends without delay, as browsers do: otherwise the body waits for the host's
  // delayed acknowledgement of the head (about 40 ms), whatever the host does.
  auto kept = std::make_unique<httplib::Client>("127.0.0.1", host.port());
  kept->set_keep_alive(true);
  kept->set_tcp_nodelay(true);
  for (auto _ : state) {
    std::unique_ptr<httplib::Client> fresh;
    if (!keep_connection) {
      fresh = std::make_unique<httplib::Client>("127.0.0.1", host.port());
      fresh->set_tcp_nodelay(true);
    }
    auto answer = (keep_connection ? *kept : *fresh).Post("/_shell/invoke/about", headers, "{}", "application/json");
    if (!answer || answer->status != 200) {
      state.SkipWithError("the call was not answered");
      return;
    }
    benchmark::DoNotOptimize(answer->body.data());
  }
}

void BM_LoopbackCall_TenStreams_KeptConnection(benchmark::State& state) { call_about(state, true); }
void BM_LoopbackCall_TenStreams_NewConnection(benchmark::State& state) { call_about(state, false); }

BENCHMARK(BM_LoopbackCall_TenStreams_KeptConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LoopbackCall_TenStreams_NewConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The slots strangers may hold (all but an eighth of 512) and the newcomers that may wait (64):
// a flood of this many connections is at the line's bound; one of three times as many is past it.
constexpr std::size_t kFloodAtTheBound = 448 + 64;
constexpr std::size_t kFloodPastTheBound = 3 * kFloodAtTheBound;
// A flood of urgent bytes as two processes keep it: 2,500 connections.
constexpr std::size_t kFloodUrgent = 2500;

// The page's calls on new connections while a local process without the secret floods the host
// (at its own caps: 512 slots, 64 waiting, a 200 ms moment to send a head), and beside it, with
// `holder`, a process holding the cookie keeps 512 connections fetching the page's script, 40 at a
// time. Each call's round trip is timed (connecting included); the run reports the median, the
// 99th percentile and the longest in milliseconds, and the calls that failed (none should).
// `processes` floods of the kind flood side by side.
void page_calls_under_flood(benchmark::State& state, Sends sends, std::size_t flood, bool holder, int processes = 1) {
  // The flood, the holder and the host share this process's descriptors.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  app::AppCore core;
  LoopbackHost host(core, LoopbackOptions{});
  auto started = host.start();
  if (!started) {
    state.SkipWithError("the host did not start");
    return;
  }
  const std::uint16_t port = *started;
  const std::string host_field = "\r\nHost: 127.0.0.1:" + std::to_string(port);
  const std::string call_head = "POST /_shell/invoke/about HTTP/1.1" + host_field + "\r\n" + std::string(kTokenHeader) +
                                ": " + host.token() +
                                "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  std::unique_ptr<CookieHolder> cookie_holder;
  if (holder) {
    const std::string read = "GET /_shell/bridge.js HTTP/1.1" + host_field +
                             "\r\nCookie: " + session_cookie_name(port) + "=" + host.cookie_key() + "\r\n\r\n";
    cookie_holder = std::make_unique<CookieHolder>(port, 512, read, 40);
    if (!cookie_holder->wait_fetched(512)) {
      state.SkipWithError("the cookie holder did not get going");
      return;
    }
  }
  std::vector<std::unique_ptr<ConnectFlood>> strangers;
  for (int i = 0; i < processes; ++i) strangers.push_back(std::make_unique<ConnectFlood>(port, flood, sends));
  while (host.load().accepted < flood) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<double> took;
  std::size_t failed = 0;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    RawConnection call(port);
    call.send_text(call_head);
    if (call.read_answer() != 200) ++failed;
    took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
  }
  std::sort(took.begin(), took.end());
  const auto at = [&](double share) {
    return took[std::min(took.size() - 1, static_cast<std::size_t>(share * static_cast<double>(took.size())))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = took.back();
  state.counters["failed"] = static_cast<double>(failed);
  host.stop();
}

#define KOR_FLOOD_BENCH(name, sends, flood, holder)                     \
  BENCHMARK_CAPTURE(page_calls_under_flood, name, sends, flood, holder) \
      ->Iterations(500)                                                 \
      ->Unit(benchmark::kMillisecond)                                   \
      ->UseRealTime()
KOR_FLOOD_BENCH(silent_at_the_bound, Sends::kNothing, kFloodAtTheBound, false);
KOR_FLOOD_BENCH(silent_past_the_bound, Sends::kNothing, kFloodPastTheBound, false);
KOR_FLOOD_BENCH(silent_past_the_bound_cookie_holder, Sends::kNothing, kFloodPastTheBound, true);
KOR_FLOOD_BENCH(drip_past_the_bound, Sends::kDrip, kFloodPastTheBound, false);
KOR_FLOOD_BENCH(drip_past_the_bound_cookie_holder, Sends::kDrip, kFloodPastTheBound, true);
KOR_FLOOD_BENCH(part_of_a_head_past_the_bound, Sends::kPartOfAHead, kFloodPastTheBound, false);
KOR_FLOOD_BENCH(part_of_a_head_past_the_bound_cookie_holder, Sends::kPartOfAHead, kFloodPastTheBound, true);
KOR_FLOOD_BENCH(wrong_heads_past_the_bound, Sends::kWrongHead, kFloodPastTheBound, false);
KOR_FLOOD_BENCH(wrong_heads_past_the_bound_cookie_holder, Sends::kWrongHead, kFloodPastTheBound, true);
// Fewer calls: the build before answered them in seconds each.
#define KOR_URGENT_BENCH(name, flood, holder)                                    \
  BENCHMARK_CAPTURE(page_calls_under_flood, name, Sends::kUrgent, flood, holder) \
      ->Iterations(200)                                                          \
      ->Unit(benchmark::kMillisecond)                                            \
      ->UseRealTime()
KOR_URGENT_BENCH(urgent_at_the_bound, kFloodAtTheBound, false);
KOR_URGENT_BENCH(urgent_past_the_bound, kFloodUrgent, false);
KOR_URGENT_BENCH(urgent_past_the_bound_cookie_holder, kFloodUrgent, true);
// Two processes that connect and reset as fast as they can (for at most a minute each).
#define KOR_STORM_BENCH(name, holder)                                                           \
  BENCHMARK_CAPTURE(page_calls_under_flood, name, Sends::kReset, kFloodPastTheBound, holder, 2) \
      ->Iterations(500)                                                                         \
      ->Unit(benchmark::kMillisecond)                                                           \
      ->UseRealTime()
KOR_STORM_BENCH(reset_storm_two_processes, false);
KOR_STORM_BENCH(reset_storm_two_processes_cookie_holder, true);

}  // namespace
