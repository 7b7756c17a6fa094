// The application's runtime threads.
#include "korvane/app/appcore/runtime.hpp"

namespace korvane::app {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  // At least one worker runs io_, and the work guard keeps run() from returning when the queue
  // empties.
  for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  // Releasing the guard and stopping io_ lets every worker's run() return before the joins.
  work_.reset();
  io_.stop();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  blocking_.stop();
  blocking_.join();
}

}  // namespace korvane::app
