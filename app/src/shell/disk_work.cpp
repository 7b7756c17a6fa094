#include "disk_work.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

namespace korvane::shell {

// ---- threads ----

void Threads::enqueue(std::function<void()> job) {
  Shared& shared = *shared_;
  std::lock_guard lock(shared.mutex);
  if (shared.stopping) return;
  shared.jobs.push_back(std::move(job));
  if (shared.jobs.size() > shared.idle && threads_.size() < shared.limit) {
    ++shared.alive;
    threads_.emplace_back([shared = shared_] { work(*shared); });
  }
  shared.ready.notify_one();
}

void Threads::shutdown(bool run_queued, std::optional<std::chrono::milliseconds> grace) {
  Shared& shared = *shared_;
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(shared.mutex);
  if (shared.stopping) return;
  shared.stopping = true;
  if (!run_queued) dropped.swap(shared.jobs);
  shared.ready.notify_all();
  const auto ended = [&] { return shared.alive == 0; };
  bool all_ended = true;
  if (grace) {
    all_ended = shared.ended.wait_for(lock, *grace, ended);
  } else {
    shared.ended.wait(lock, ended);
  }
  lock.unlock();
  for (std::thread& thread : threads_) {
    if (all_ended) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  threads_.clear();
}

void Threads::work(Shared& shared) {
  std::unique_lock lock(shared.mutex);
  for (;;) {
    ++shared.idle;
    shared.ready.wait(lock, [&] { return shared.stopping || !shared.jobs.empty(); });
    --shared.idle;
    if (shared.jobs.empty()) break;
    std::function<void()> job = std::move(shared.jobs.front());
    shared.jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --shared.alive;
  shared.ended.notify_all();
}

// ---- the way back to the loop ----

void LoopGate::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (io_ != nullptr) asio::post(*io_, std::move(job));
}

void LoopGate::close() {
  std::lock_guard lock(mutex_);
  io_ = nullptr;
}

// ---- work on files ----

// Work on a file for the disk threads, and what waits for it on the loop.
struct DiskJob {
  explicit DiskJob(asio::io_context& io) : deadline(io) {}
  std::uint64_t id = 0;
  std::string file{};  // one job of a file at a time; an empty name waits for none
  Place place = Place::kInLine;
  std::function<void()> work{};
  std::function<void(bool)> answer{};  // on the loop, once: whether the work was done
  asio::steady_timer deadline;         // past it the waiting ends, done or not
  bool handed = false;                 // to the disk threads: its file's turn came and a thread was free
  bool parked = false;                 // its file's turn came; it waits on the loop for a thread
  bool answered = false;
  // Read on the disk thread: work given up before it began is never begun.
  std::shared_ptr<std::atomic<bool>> given_up = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<DiskJob> DiskWork::add(std::string file, Place place, std::function<void()> work) {
  auto job = std::make_shared<DiskJob>(io_);
  job->id = ++serial_;
  job->file = std::move(file);
  job->place = place;
  job->work = std::move(work);
  jobs_.emplace(job->id, job);
  held_ = jobs_.size();
  return job;
}

void DiskWork::run(std::string file, Place place, Clock::time_point deadline, std::function<void()> work,
                   std::function<void(bool)> answer) {
  const std::shared_ptr<DiskJob> job = add(std::move(file), place, std::move(work));
  job->answer = std::move(answer);
  job->deadline.expires_at(deadline);
  job->deadline.async_wait([this, job](asio::error_code) { give_up(job); });
  queue(job);
}

// The work holds what is let go of: the thread drops it once the work is done (never given up, so
// never dropped on the loop). No one waits for its answer.
void DiskWork::release(std::string file, std::shared_ptr<void> held) {
  const std::shared_ptr<DiskJob> job = add(std::move(file), Place::kInLine, [held = std::move(held)] {});
  job->answered = true;
  queue(job);
}

// The job takes its turn when its file has none under way, else it waits for it in its place.
void DiskWork::queue(const std::shared_ptr<DiskJob>& job) {
  if (job->file.empty()) {
    take_turn(job);
    return;
  }
  auto [found, first] = files_.try_emplace(job->file);
  if (first) {
    take_turn(job);
    return;
  }
  std::deque<std::shared_ptr<DiskJob>>& line = found->second;
  const auto in_line = [](const std::shared_ptr<DiskJob>& waiting) { return waiting->place == Place::kInLine; };
  line.insert(job->place == Place::kAhead ? std::find_if(line.begin(), line.end(), in_line) : line.end(), job);
}

// The job's file's turn came: it goes to a disk thread when one is free and no other job waits
// for one, else it waits for one, in order.
void DiskWork::take_turn(const std::shared_ptr<DiskJob>& job) {
  if (out_ < limit_ && parked_.empty()) {
    hand_over(job);
  } else {
    job->parked = true;
    parked_.push_back(job);
  }
}

// The job under way on `file` is back or was let go: the file's next job takes its turn.
void DiskWork::pass_turn(const std::string& file) {
  if (file.empty()) return;
  const auto found = files_.find(file);
  if (found == files_.end()) return;
  if (found->second.empty()) {
    files_.erase(found);
    return;
  }
  const std::shared_ptr<DiskJob> next = std::move(found->second.front());
  found->second.pop_front();
  take_turn(next);
}

// What a disk thread holds of the job is its work and whether it was given up: a thread left in a
// disk that stopped answering touches nothing of the server once it comes back (the gate is
// closed by then).
void DiskWork::hand_over(const std::shared_ptr<DiskJob>& job) {
  job->handed = true;
  job->parked = false;
  ++out_;
  threads_.enqueue([this, work = std::move(job->work), given_up = job->given_up, gate = gate_, id = job->id]() mutable {
    if (!given_up->load()) work();
    work = nullptr;
    gate->post([this, id] { back(id); });
  });
}

// A job is back: its thread takes the oldest job waiting for one, its file's next job takes its
// turn, and whoever waits for it hears it was done.
void DiskWork::back(std::uint64_t id) {
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return;
  const std::shared_ptr<DiskJob> job = std::move(found->second);
  jobs_.erase(found);
  held_ = jobs_.size();
  --out_;
  if (!parked_.empty()) {
    const std::shared_ptr<DiskJob> next = std::move(parked_.front());
    parked_.pop_front();
    hand_over(next);
  }
  pass_turn(job->file);
  if (job->answered) return;
  job->answered = true;
  job->deadline.cancel();
  job->answer(true);
}

// The deadline passed (or the job is back, and this does nothing): whoever waits hears it was not
// done. A job still waiting for its file's turn leaves the line, and one waiting for a thread
// leaves that line and passes its file's turn on; one handed over keeps its file's turn until it
// is back, so a file whose disk stopped answering never takes a second thread.
void DiskWork::give_up(const std::shared_ptr<DiskJob>& job) {
  if (job->answered) return;
  job->answered = true;
  job->given_up->store(true);
  if (job->parked) {
    std::erase(parked_, job);
    job->parked = false;
    jobs_.erase(job->id);
    held_ = jobs_.size();
    pass_turn(job->file);
  } else if (!job->handed) {
    const auto file = files_.find(job->file);
    if (file != files_.end()) std::erase(file->second, job);
    jobs_.erase(job->id);
    held_ = jobs_.size();
  }
  job->answer(false);
}

void DiskWork::stop(std::chrono::milliseconds grace) {
  gate_->close();
  for (const auto& [id, job] : jobs_) {
    job->given_up->store(true);
    if (!job->handed) threads_.enqueue([work = std::move(job->work)] {});
  }
  jobs_.clear();
  files_.clear();
  parked_.clear();
  held_ = 0;
  threads_.shutdown(true, grace);
}

}  // namespace korvane::shell
