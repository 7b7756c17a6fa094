// The loopback host's work on files (the routes that open them, the reads of the answers' bodies,
// their closes), on threads of its own apart from the routes' threads, so a disk that stalls holds
// up neither the event loop nor the page's calls.
//
// A file has one job under way at a time (its turn): a file whose disk stopped answering holds
// one thread however many ask for it, and the others wait on the loop, holding no thread. The
// threads are never handed more jobs than there are of them: a job whose file's turn came while
// all are busy waits on the loop for one (parked), oldest first. A job whose wait is over is given
// up: one still waiting for its turn or for a thread lets go of what it holds (and passes its
// file's turn on), one already handed to a thread keeps its file's turn until it is back. A job
// that begins an answer (its open) goes ahead of the reads of the answers under way waiting for the
// file's turn: readers of a slow file never keep a new request for it waiting past its wait.
// What an answer held open is let go of on a disk thread too, in its file's turn, since a close
// may wait on the disk (network and FUSE file systems flush on close). Stopping gives the jobs
// under way a grace, then leaves them to the disk; what still waits is let go of there too.
//
// Everything here but the threads themselves belongs to the loop's thread.
#pragma once
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace korvane::shell {

// Threads that take one job at a time: an idle one when there is one, else a new one, up to
// `limit` (past it a job waits for a thread; the disk threads are never handed more jobs than
// that, so none of theirs waits here for long). The threads stay for reuse until they are shut
// down. What they share lives as long as the last of them, so that one left in a job that never
// ends (a disk that stopped answering) can still finish it after its owner is gone.
class Threads {
 public:
  explicit Threads(std::size_t limit) : shared_(std::make_shared<Shared>(limit)) {}
  ~Threads() { shutdown(false, std::chrono::milliseconds(0)); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  // Once they are shut down the job is dropped.
  void enqueue(std::function<void()> job);

  // Takes no more jobs; those waiting for a thread are run (`run_queued`) or dropped. Waits for
  // the jobs under way, at most `grace` when given, then joins the threads, or leaves them to end
  // by themselves when a job is still under way. Only the first call does anything.
  void shutdown(bool run_queued, std::optional<std::chrono::milliseconds> grace);

 private:
  struct Shared {
    explicit Shared(std::size_t l) : limit(l) {}
    const std::size_t limit;
    std::mutex mutex{};
    std::condition_variable ready{};
    std::condition_variable ended{};
    std::deque<std::function<void()>> jobs{};
    std::size_t idle = 0;
    std::size_t alive = 0;
    bool stopping = false;
  };

  static void work(Shared& shared);

  std::shared_ptr<Shared> shared_;
  std::list<std::thread> threads_{};  // changed under the shared mutex, or once the threads stop
};

// How work done on other threads comes back to the loop: only while the loop is there, so work
// that outlasts the server (a read left in a disk that stopped answering) comes back to nothing.
class LoopGate {
 public:
  explicit LoopGate(asio::io_context& io) : io_(&io) {}
  void post(std::function<void()> job);
  void close();

 private:
  std::mutex mutex_{};
  asio::io_context* io_;
};

struct DiskJob;

// Where a job stands in its file's line.
enum class Place {
  kAhead,   // before the jobs in line, after those ahead of them (a new answer's open)
  kInLine,  // after every job of the file (an answer's reads, the release of its file)
};

// The disk threads (at most `threads` of them), their jobs, the files' turns and the way back to
// the loop of `io`.
class DiskWork {
 public:
  using Clock = std::chrono::steady_clock;

  DiskWork(asio::io_context& io, std::size_t threads) : io_(io), limit_(threads), threads_(threads) {}
  DiskWork(const DiskWork&) = delete;
  DiskWork& operator=(const DiskWork&) = delete;

  // Runs `work` on a disk thread in `file`'s turn, standing at `place` in its line, and calls
  // `answer` on the loop once: when the work was done (true), or at `deadline` when that comes
  // first (false; work not yet begun then never begins). On the loop's thread.
  void run(std::string file, Place place, Clock::time_point deadline, std::function<void()> work,
           std::function<void(bool)> answer);
  // Lets go of `held` on a disk thread in `file`'s turn, once the file's jobs asked before it are
  // done: what an answer held of its file, whose close may wait on the disk. It is never given
  // up. On the loop's thread.
  void release(std::string file, std::shared_ptr<void> held);
  // The jobs held: under way on the disk threads, waiting for one, or waiting for their file's
  // turn. Read from any thread.
  std::size_t held() const { return held_.load(); }
  // Once the loop has stopped: nothing comes back to it any more, and no work not yet begun
  // begins; what the jobs still waiting for their turn or a thread hold is let go of on the disk
  // threads, in no turn; the jobs under way get `grace` to end and are then left to the disk.
  void stop(std::chrono::milliseconds grace);

 private:
  std::shared_ptr<DiskJob> add(std::string file, Place place, std::function<void()> work);
  void queue(const std::shared_ptr<DiskJob>& job);
  void take_turn(const std::shared_ptr<DiskJob>& job);
  void pass_turn(const std::string& file);
  void hand_over(const std::shared_ptr<DiskJob>& job);
  void back(std::uint64_t id);
  void give_up(const std::shared_ptr<DiskJob>& job);

  asio::io_context& io_;
  const std::size_t limit_;
  Threads threads_;
  // How the disk threads come back to the loop, which a thread left in a disk that stopped
  // answering may outlast.
  std::shared_ptr<LoopGate> gate_ = std::make_shared<LoopGate>(io_);
  // The jobs not yet back from the disk threads, by id, and the files with a job under way, each
  // with the jobs waiting for its turn (in their places, oldest first).
  std::unordered_map<std::uint64_t, std::shared_ptr<DiskJob>> jobs_{};
  std::unordered_map<std::string, std::deque<std::shared_ptr<DiskJob>>> files_{};
  std::uint64_t serial_ = 0;
  // The jobs handed to the disk threads and not yet back, never more than there are threads, and
  // the jobs whose turn came meanwhile, waiting for one (oldest first): a job that waits here is
  // let go when its wait is over, where one handed over is held until a thread runs it.
  std::size_t out_ = 0;
  std::deque<std::shared_ptr<DiskJob>> parked_{};
  std::atomic<std::size_t> held_{0};  // jobs_' size
};

}  // namespace korvane::shell
