// Clients of the loopback host as a browser, a process without the secret and a holder of the
// cookie make them: a raw connection, floods of connections without the secret, and a holder of
// the cookie keeping many connections busy. For the host's tests and its benchmark.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::shell {

// A raw connection to the host, as a browser's event stream or idle keep-alive connection is.
class RawConnection {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes, when not 0.
  explicit RawConnection(std::uint16_t port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // A send into a host that stopped reading fails the test instead of hanging it.
    const timeval guard{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // The port this end of the connection has.
  std::uint16_t local_port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
  }
  void send_text(std::string_view text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // One urgent (out-of-band) byte, which a reader that does not ask for it never reads.
  void send_urgent() { (void)::send(fd_, "!", 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT); }
  // Sends all of `text`; false once the host closed the connection.
  bool send_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything that arrives until the host closes the connection; `closed` tells whether it did
  // (rather than the generous limit passing).
  std::string read_to_end(bool& closed) {
    std::string got;
    closed = false;
    for (;;) {
      pollfd item{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&item, 1, 60'000) <= 0) return got;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;
        return got;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // What arrived up to and with `marker`, or all of it when the connection ended first. The wait
  // has a generous limit only so that a broken host fails the test instead of hanging it.
  std::string read_until(std::string_view marker) {
    std::string got;
    while (got.find(marker) == std::string::npos) {
      pollfd item{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&item, 1, 60'000) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Takes whatever has arrived, without waiting, and drops it.
  void drop_arrived() {
    char buffer[16 * 1024];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
  // One whole answer on a kept connection: its status, or 0 when the connection ended before the
  // answer did (it was closed unanswered). `body_bytes` counts what its body brought.
  int read_answer(std::size_t* body_bytes = nullptr) {
    std::string got = read_until("\r\n\r\n");
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos || got.rfind("HTTP/1.1 ", 0) != 0) return 0;
    const std::size_t field = got.find("\r\nContent-Length: ");
    if (field == std::string::npos || field > head_end) return 0;
    const std::size_t length = std::stoul(got.substr(field + 18));
    std::size_t body = got.size() - head_end - 4;
    if (body < length) body += read_count(length - body);
    if (body_bytes != nullptr) *body_bytes = body;
    return body == length ? std::stoi(got.substr(9, 3)) : 0;
  }
  // Reads up to `most` bytes and drops them: how many came before the connection ended.
  std::size_t read_count(std::size_t most) {
    std::size_t count = 0;
    while (count < most) {
      pollfd item{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&item, 1, 60'000) <= 0) break;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, most - count), 0);
      if (n <= 0) break;
      count += static_cast<std::size_t>(n);
    }
    return count;
  }
  // Whether the host has ended the connection, as far as has arrived now (no wait).
  bool ended() const {
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// What a flood's connections send.
enum class Sends {
  kNothing,      // silent
  kDrip,         // one byte every 190 ms each, within their first-bytes grace, never a whole head
  kPartOfAHead,  // a head's first lines at once, never its end
  kWrongHead,    // a whole head without the secret, at once: each is refused, and opened again
  kUrgent,       // one urgent (out-of-band) byte every 120 ms each, and nothing else
  kReset,        // nothing: each is reset (SO_LINGER 0) as soon as it is asked for, and another asked for
};

// A local process without the secret that connects as fast as the host lets it: it holds `most`
// connections and replaces each one the host closes (or answers) at once. One that resets its
// connections holds none: it connects and resets as fast as it can, for at most a minute.
class ConnectFlood {
 public:
  ConnectFlood(std::uint16_t port, std::size_t most, Sends sends)
      : thread_([this, port, most, sends] { run(port, most, sends); }) {}
  ~ConnectFlood() {
    stop_ = true;
    thread_.join();
  }
  ConnectFlood(const ConnectFlood&) = delete;
  ConnectFlood& operator=(const ConnectFlood&) = delete;

 private:
  void run(std::uint16_t port, std::size_t most, Sends sends) {
    if (sends == Sends::kReset) {
      storm(port);
      return;
    }
    constexpr auto kDrip = std::chrono::milliseconds(190);
    constexpr auto kUrgentEvery = std::chrono::milliseconds(120);
    const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(port);
    const std::string first = sends == Sends::kPartOfAHead ? "GET / HTTP/1.1" + host + "\r\nAccept: */*\r\n"
                              : sends == Sends::kWrongHead ? "GET / HTTP/1.1" + host + "\r\n\r\n"
                                                           : std::string();
    std::vector<std::unique_ptr<RawConnection>> open;
    auto next_drip = std::chrono::steady_clock::now() + (sends == Sends::kUrgent ? kUrgentEvery : kDrip);
    while (!stop_) {
      while (open.size() < most) {
        open.push_back(std::make_unique<RawConnection>(port));
        open.back()->send_text(first);
      }
      std::vector<pollfd> items;
      for (const auto& connection : open)
        items.push_back(pollfd{.fd = connection->fd(), .events = POLLIN, .revents = 0});
      // The poll's limit only lets the flood look at `stop_` and drip on time.
      ::poll(items.data(), items.size(), 20);
      // The host sends these nothing but a refusal or their end: each is replaced.
      for (std::size_t i = items.size(); i-- > 0;) {
        if (items[i].revents != 0) open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (sends == Sends::kDrip && std::chrono::steady_clock::now() >= next_drip) {
        for (const auto& connection : open) connection->send_text("x");
        next_drip += kDrip;
      }
      if (sends == Sends::kUrgent && std::chrono::steady_clock::now() >= next_drip) {
        for (const auto& connection : open) connection->send_urgent();
        next_drip += kUrgentEvery;
      }
    }
  }

  void storm(std::uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const linger reset{.l_onoff = 1, .l_linger = 0};
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      // Without waiting for the connection: a storm whose connects wait while the host's queue
      // is full would slow down as the host falls behind.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A local process that holds the cookie (a browser hands it to every port of 127.0.0.1): it keeps
// `count` connections and fetches `request` on them again and again, `in_flight` at a time, reading
// each answer whole; one the host closes is opened again at its next turn.
class CookieHolder {
 public:
  CookieHolder(std::uint16_t port, std::size_t count, std::string request, std::size_t in_flight = 4)
      : thread_(
            [this, port, count, in_flight, request = std::move(request)] { run(port, count, in_flight, request); }) {}
  ~CookieHolder() {
    stop_ = true;
    thread_.join();
  }
  CookieHolder(const CookieHolder&) = delete;
  CookieHolder& operator=(const CookieHolder&) = delete;

  // Waits until it has fetched `count` answers in all; the wait's limit only keeps a broken host
  // from hanging the test.
  bool wait_fetched(std::size_t count) {
    std::unique_lock lock(mutex_);
    return fetched_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return fetched_ >= count; });
  }

 private:
  struct Keeper {
    std::unique_ptr<RawConnection> connection{};
    std::string got{};
    bool busy = false;
  };

  // Whether `got` holds a whole answer (its head and Content-Length bytes); it is then taken off.
  static bool take_answer(std::string& got) {
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const std::size_t field = got.find("\r\nContent-Length: ");
    const std::size_t length = field < head_end ? std::stoul(got.substr(field + 18)) : 0;
    if (got.size() < head_end + 4 + length) return false;
    got.erase(0, head_end + 4 + length);
    return true;
  }

  void run(std::uint16_t port, std::size_t count, std::size_t most_in_flight, const std::string& request) {
    std::vector<Keeper> keepers(count);
    std::size_t turn = 0;
    std::size_t in_flight = 0;
    while (!stop_) {
      for (std::size_t tries = 0; tries < count && in_flight < most_in_flight; ++tries) {
        Keeper& keeper = keepers[turn];
        turn = (turn + 1) % count;
        if (keeper.busy) continue;
        if (!keeper.connection) keeper.connection = std::make_unique<RawConnection>(port);
        keeper.connection->send_text(request);
        keeper.busy = true;
        ++in_flight;
      }
      std::vector<pollfd> items;
      std::vector<Keeper*> polled;
      for (Keeper& keeper : keepers) {
        if (!keeper.connection) continue;
        items.push_back(pollfd{.fd = keeper.connection->fd(), .events = POLLIN, .revents = 0});
        polled.push_back(&keeper);
      }
      // The poll's limit only lets the holder look at `stop_`.
      ::poll(items.data(), items.size(), 20);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].revents == 0) continue;
        Keeper& keeper = *polled[i];
        char buffer[16 * 1024];
        const ssize_t n = ::recv(items[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
          // Closed by the host: opened again at its next turn.
          if (keeper.busy) --in_flight;
          keeper = Keeper{};
          continue;
        }
        keeper.got.append(buffer, static_cast<std::size_t>(n));
        if (keeper.busy && take_answer(keeper.got)) {
          keeper.busy = false;
          --in_flight;
          std::lock_guard lock(mutex_);
          ++fetched_;
          fetched_changed_.notify_all();
        }
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_{};
  std::condition_variable fetched_changed_{};
  std::size_t fetched_ = 0;
  std::thread thread_;
};

}  // namespace korvane::shell
