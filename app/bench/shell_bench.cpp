// The loopback host under a page's usual load: a call's round trip (`about`, through the
// dispatcher) with ten event streams open, their comments read as they come, over a connection
// kept between calls as a browser keeps it, and over a new connection for every call.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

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

}  // namespace
