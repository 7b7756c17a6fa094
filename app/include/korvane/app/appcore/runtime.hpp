// The application's asynchronous runtime: one io_context run by a few worker threads (tasks,
// timers, spawned commands), and a thread pool for blocking jobs (desktop notifications, file
// imports, media jobs).
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace korvane::app {

class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 2);
  ~Runtime();  // stops and joins
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool::executor_type blocking() { return blocking_.get_executor(); }
  // Ends the workers after their current handlers; later work is not run.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_{};
};

}  // namespace korvane::app
