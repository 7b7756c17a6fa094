// The rules of the loopback host's work on files, without sockets: one job of a file at a time,
// a new answer's job ahead of the reads in its file's line, jobs past the threads waiting on the
// loop oldest first, what a job whose wait is over lets go of, and where an answer's file is let
// go of.
#include "disk_work.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvane::shell {
namespace {

using Clock = DiskWork::Clock;

// A stand-in for the disk: the jobs it makes note when they begin, and those named to hang wait
// until they are let go. Shared with the jobs, which a stop may leave on their threads.
class Disk : public std::enable_shared_from_this<Disk> {
 public:
  std::function<void()> job(const std::string& name, bool hangs = false) {
    return [self = shared_from_this(), name, hangs] {
      std::unique_lock lock(self->mutex_);
      self->began_.push_back(name);
      self->changed_.notify_all();
      if (hangs) self->changed_.wait(lock, [&] { return self->let_go_.count(name) > 0; });
    };
  }
  void let_go(const std::string& name) {
    std::lock_guard lock(mutex_);
    let_go_.insert(name);
    changed_.notify_all();
  }
  // Waits until `count` jobs began; the wait's limit only keeps a broken rule from hanging the test.
  bool wait_began(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return began_.size() >= count; });
  }
  std::vector<std::string> began() {
    std::lock_guard lock(mutex_);
    return began_;
  }

 private:
  std::mutex mutex_{};
  std::condition_variable changed_{};
  std::vector<std::string> began_{};
  std::set<std::string> let_go_{};
};

// What an answer held of its file, as a stand-in: where it was let go of.
class Dropped {
 public:
  std::shared_ptr<void> held() {
    return std::shared_ptr<void>(new int(0), [this](int* value) {
      delete value;
      std::lock_guard lock(mutex_);
      by_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    });
  }
  // Waits until `count` were let go of; the wait's limit only keeps a broken rule from hanging the test.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return by_.size() >= count; });
  }
  // How many were let go of on `thread`.
  std::size_t on(std::thread::id thread) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(by_.begin(), by_.end(), thread));
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return by_.size();
  }

 private:
  std::mutex mutex_{};
  std::condition_variable changed_{};
  std::vector<std::thread::id> by_{};
};

class DiskWorkTest : public testing::Test {
 protected:
  // Asks for `name`'s work on `file`, its answer noted under `name`.
  void run(const std::string& file, const std::string& name, bool hangs = false,
           Clock::time_point deadline = Clock::time_point::max(), Place place = Place::kInLine) {
    work_.run(file, place, deadline, disk_->job(name, hangs), [this, name](bool done) { answers_[name] = done; });
  }
  // Runs the loop until `name` was answered; the limit only keeps a broken rule from hanging the test.
  bool answered(const std::string& name) {
    for (int i = 0; i < 600 && answers_.count(name) == 0; ++i) io_.run_one_for(std::chrono::milliseconds(100));
    return answers_.count(name) > 0;
  }
  void TearDown() override {
    for (const std::string& name : disk_->began()) disk_->let_go(name);
    for (const char* name : {"a1", "a2", "a3", "b1", "c1", "d1"}) disk_->let_go(name);
    work_.stop(std::chrono::seconds(60));
  }

  std::shared_ptr<Disk> disk_ = std::make_shared<Disk>();
  asio::io_context io_{1};
  // The loop waits for what comes back from the threads, as the server's does.
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(io_);
  DiskWork work_{io_, 2};
  std::map<std::string, bool> answers_{};
  // Outlives the threads a stop leaves.
  std::shared_ptr<Dropped> dropped_ = std::make_shared<Dropped>();
};

TEST_F(DiskWorkTest, AFileHasOneJobUnderWayAtATime) {
  run("a", "a1", true);
  ASSERT_TRUE(disk_->wait_began(1));
  run("a", "a2");
  run("b", "b1");
  ASSERT_TRUE(answered("b1"));
  EXPECT_TRUE(answers_["b1"]);
  EXPECT_EQ(disk_->began(), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_EQ(work_.held(), 2u);
  disk_->let_go("a1");
  ASSERT_TRUE(answered("a2"));
  EXPECT_TRUE(answers_["a1"]);
  EXPECT_EQ(disk_->began(), (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_EQ(work_.held(), 0u);
}

TEST_F(DiskWorkTest, JobsPastTheThreadsWaitOnTheLoopOldestFirst) {
  run("a", "a1", true);
  run("b", "b1", true);
  ASSERT_TRUE(disk_->wait_began(2));
  run("c", "c1", true);
  run("d", "d1");
  EXPECT_EQ(work_.held(), 4u);
  disk_->let_go("a1");
  ASSERT_TRUE(answered("a1"));
  ASSERT_TRUE(disk_->wait_began(3));
  EXPECT_EQ(disk_->began().back(), "c1");
  disk_->let_go("b1");
  ASSERT_TRUE(answered("d1"));
  EXPECT_EQ(disk_->began().back(), "d1");
}

// A new answer's job (its open) goes ahead of the jobs waiting in its file's line for answers
// under way (their reads), after the new answers' jobs already ahead of them: however many read a
// file, a new request for it waits for one job, not for all their reads.
TEST_F(DiskWorkTest, ANewAnswersJobGoesAheadOfTheReadsInItsFilesLine) {
  const Clock::time_point never = Clock::time_point::max();
  run("a", "a1", true);
  ASSERT_TRUE(disk_->wait_began(1));
  run("a", "read1");
  run("a", "read2");
  run("a", "open1", false, never, Place::kAhead);
  run("a", "open2", false, never, Place::kAhead);
  run("a", "read3");
  disk_->let_go("a1");
  ASSERT_TRUE(answered("read3"));
  EXPECT_EQ(disk_->began(), (std::vector<std::string>{"a1", "open1", "open2", "read1", "read2", "read3"}));
}

// A job whose wait is over is answered at once, not done. Handed to a thread, it keeps its file's
// turn until it is back (a hung file holds one thread, however many ask for it); still waiting for
// its turn or for a thread, it is never begun, holds nothing, and passes its file's turn on.
TEST_F(DiskWorkTest, AJobWhoseWaitIsOverLetsGoOfWhatItHoldsUnlessItIsUnderWay) {
  const Clock::time_point over = Clock::now() - std::chrono::seconds(1);
  run("a", "a1", true, over);
  ASSERT_TRUE(disk_->wait_began(1));
  ASSERT_TRUE(answered("a1"));
  EXPECT_FALSE(answers_["a1"]);
  run("a", "a2", false, over);  // waits for its file's turn
  ASSERT_TRUE(answered("a2"));
  EXPECT_FALSE(answers_["a2"]);
  run("a", "a3");
  run("b", "b1", true);
  ASSERT_TRUE(disk_->wait_began(2));
  run("c", "c1", false, over);  // waits for a thread
  run("d", "d1");               // waits for a thread behind it
  ASSERT_TRUE(answered("c1"));
  EXPECT_FALSE(answers_["c1"]);
  EXPECT_EQ(work_.held(), 4u) << "the hung a1, a3 behind it, b1 and d1";
  disk_->let_go("b1");
  ASSERT_TRUE(answered("d1"));
  EXPECT_EQ(disk_->began(), (std::vector<std::string>{"a1", "b1", "d1"})) << "a3 waits for the hung a1";
  disk_->let_go("a1");
  ASSERT_TRUE(answered("a3"));
  EXPECT_EQ(disk_->began(), (std::vector<std::string>{"a1", "b1", "d1", "a3"}));
  EXPECT_EQ(work_.held(), 0u);
}

// What an answer held of its file is let go of on a disk thread, in its file's turn: after the
// file's jobs asked before it, before those asked after it.
TEST_F(DiskWorkTest, AnAnswersFileIsLetGoOfOnADiskThreadInItsTurn) {
  run("a", "a1", true);
  ASSERT_TRUE(disk_->wait_began(1));
  work_.release("a", dropped_->held());
  run("a", "a2");
  EXPECT_EQ(work_.held(), 3u);
  EXPECT_EQ(dropped_->count(), 0u) << "let go of before the file's turn came";
  disk_->let_go("a1");
  ASSERT_TRUE(answered("a2"));
  EXPECT_EQ(dropped_->count(), 1u);
  EXPECT_EQ(dropped_->on(std::this_thread::get_id()), 0u);
  EXPECT_EQ(work_.held(), 0u);
}

// At a stop, what still waits for its file's turn or for a thread is let go of on the disk
// threads, never on the thread that stops, which does not wait for it.
TEST_F(DiskWorkTest, AtAStopWhatStillWaitsIsLetGoOfOnTheDiskThreads) {
  run("a", "a1", true);
  run("b", "b1", true);
  ASSERT_TRUE(disk_->wait_began(2));
  work_.release("a", dropped_->held());  // waits for its file's turn
  work_.release("c", dropped_->held());  // waits for a thread
  work_.stop(std::chrono::milliseconds(0));
  EXPECT_EQ(dropped_->count(), 0u);
  disk_->let_go("a1");
  disk_->let_go("b1");
  ASSERT_TRUE(dropped_->wait_for(2));
  EXPECT_EQ(dropped_->on(std::this_thread::get_id()), 0u);
}

// A stop leaves a job that does not come back to its thread, which finds nothing once it does.
TEST_F(DiskWorkTest, StopLeavesWorkThatDoesNotComeBack) {
  run("a", "a1", true);
  ASSERT_TRUE(disk_->wait_began(1));
  work_.stop(std::chrono::milliseconds(0));
  disk_->let_go("a1");
}

}  // namespace
}  // namespace korvane::shell
