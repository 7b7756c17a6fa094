// Helpers for simulated-radio tests: a temporary world folder and running an io_context until
// something happened.
#pragma once

#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace korvane::ble::sim {

// A fresh folder under /tmp (short, so UNIX socket paths fit), removed with everything in it.
struct TempWorld {
  std::filesystem::path path;
  TempWorld() {
    std::string pattern = "/tmp/korsim-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempWorld() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempWorld(const TempWorld&) = delete;
  TempWorld& operator=(const TempWorld&) = delete;
};

// Runs handlers until `done` holds or `limit` passes; returns whether `done` held.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs handlers for `span`, whatever happens.
inline void run_for(asio::io_context& io, std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
}

// Runs a coroutine on `io` to its end (or `limit`) and returns its value.
template <class T>
std::optional<T> run_coroutine(asio::io_context& io, asio::awaitable<T> coroutine,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  // Shared, so a coroutine that outlives a timed-out wait writes into live memory.
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, std::move(coroutine), [out](std::exception_ptr, T value) { out->emplace(std::move(value)); });
  run_until(
      io, [&] { return out->has_value(); }, limit);
  return std::move(*out);
}

}  // namespace korvane::ble::sim
