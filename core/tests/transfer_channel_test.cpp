// Two engines in their own media folders joined by a scripted channel that drops, repeats and
// reorders what it carries, with the sender re-announcing a stalled transfer as the protocol
// does; and the same run in a child process killed at random moments and restarted from disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <random>
#include <thread>

#include "korvane/core/overloaded.hpp"
#include "korvane/core/transfer.hpp"
#include "korvane/core/transfer_file.hpp"
#include "transfer_test_support.hpp"

namespace korvane::core {
namespace {

using namespace transfer_action;
using testing::meta_for;
using testing::random_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kSenderId = 0xA1A2A3A4A5A6A7A8ull;
constexpr std::uint64_t kReceiverId = 0xFFFFFFFFFFFFFFFFull;
const std::string kConvo = "a1a2a3a4a5a6a7a8";

struct Loss {
  int drop_percent = 0;
  int repeat_percent = 0;
  int reorder_percent = 0;
};

// What travels: a chunk frame to the receiver, an acknowledgement or a completion notice back.
struct Message {
  enum class Kind { kChunk, kAck, kDone } kind = Kind::kChunk;
  Bytes frame{};
  std::string fid{};
  std::int64_t index = 0;
};

struct Outcome {
  bool delivered = false;
  int failures = 0;
  int announcements = 0;
};

class Link {
 public:
  Link(State& sender, State& receiver, Loss loss, std::uint32_t seed)
      : sender_(sender), receiver_(receiver), loss_(loss), random_(seed) {}

  // The sender announces `meta` (as sent) and restarts its transfer, as the protocol does on the
  // first send and on every re-announcement; the receiver takes the announcement.
  void announce(const Meta& sent, const Meta& stored) {
    ++outcome_.announcements;
    const std::string key = out_key(stored.fid, kReceiverId);
    Out& out = sender_.outgoing[key];
    if (out.fid.empty()) out = Out{.peer = kReceiverId, .fid = stored.fid, .n = stored.n};
    if (out.acked.size() == out.n) out.acked.clear();
    out.inflight.clear();
    out.cursor = 0;
    out.last = ++now_;
    sender_.dirty = true;
    if (auto answer = note_announcement(receiver_, kSenderId, kConvo, sent, ++now_)) carry_out(*answer);
    carry_out(pump_chunks(sender_, key));
  }

  // Delivers what is queued until nothing is left (or `budget` steps pass); `step` runs after each.
  void run(std::size_t budget, const std::function<void()>& step = {}) {
    while (!queue_.empty() && budget-- > 0) {
      std::size_t at = 0;
      if (queue_.size() > 1 && percent(loss_.reorder_percent)) at = random_() % queue_.size();
      Message message = std::move(queue_[at]);
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(at));
      if (percent(loss_.drop_percent)) continue;
      if (percent(loss_.repeat_percent)) queue_.push_back(message);
      deliver(message);
      if (step) step();
    }
  }

  bool idle() const { return queue_.empty(); }
  const Outcome& outcome() const { return outcome_; }

 private:
  bool percent(int p) { return p > 0 && static_cast<int>(random_() % 100) < p; }

  void deliver(const Message& message) {
    switch (message.kind) {
      case Message::Kind::kChunk:
        carry_out(on_chunk(receiver_, kSenderId, message.frame, ++now_));
        break;
      case Message::Kind::kAck:
        carry_out(on_chunk_ack(sender_, kReceiverId, message.fid, message.index, ++now_));
        break;
      case Message::Kind::kDone:
        carry_out(on_file_done(sender_, kReceiverId, message.fid));
        break;
    }
  }

  void carry_out(const TransferActions& actions) {
    for (const auto& action : actions) {
      std::visit(
          Overloaded{[&](const Chunk& a) { send(Message{.kind = Message::Kind::kChunk, .frame = a.frame}); },
                     [&](const Resend&) {},
                     [&](const Ack& a) { send(Message{.kind = Message::Kind::kAck, .fid = a.fid, .index = a.index}); },
                     [&](const Have& a) { send(Message{.kind = Message::Kind::kDone, .fid = a.fid}); },
                     [&](const Finished& a) { send(Message{.kind = Message::Kind::kDone, .fid = a.fid}); },
                     [&](const Failed&) { ++outcome_.failures; }, [&](const Delivered&) { outcome_.delivered = true; },
                     [&](const Unwritten&) {}},
          action);
    }
  }

  void send(Message message) { queue_.push_back(std::move(message)); }

  State& sender_;
  State& receiver_;
  Loss loss_;
  std::mt19937 random_;
  std::deque<Message> queue_{};
  Outcome outcome_{};
  std::uint64_t now_ = 0;
};

class LossyChannel : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    sender.folder = send_dir.path();
    receiver.folder = recv_dir.path();
  }
  Meta offer(const std::string& fid, const Bytes& data) {
    write_file(send_dir.path() / fid, data);
    sender.mine.insert(fid);
    return meta_for(fid, data);
  }
  // Announces until the sender hears that the file arrived, as the stalled-transfer tick would.
  Outcome until_delivered(Link& link, const Meta& sent, const Meta& stored, int rounds = 400) {
    while (!link.outcome().delivered && rounds-- > 0) {
      link.announce(sent, stored);
      link.run(1'000'000);
    }
    return link.outcome();
  }

  TempDir send_dir;
  TempDir recv_dir;
  State sender;
  State receiver;
};

TEST_P(LossyChannel, FileArrivesByteIdentical) {
  const Bytes data = random_bytes(GetParam(), static_cast<std::uint32_t>(GetParam()));
  const Meta meta = offer("lossyfile" + std::to_string(GetParam()), data);
  Link link(sender, receiver, Loss{.drop_percent = 20, .repeat_percent = 10, .reorder_percent = 30}, 7);
  const Outcome outcome = until_delivered(link, meta, meta);
  ASSERT_TRUE(outcome.delivered);
  EXPECT_EQ(outcome.failures, 0);
  EXPECT_EQ(read_file(recv_dir.path() / meta.fid), data);
  EXPECT_FALSE(std::filesystem::exists(recv_dir.path() / (meta.fid + ".part")));
  EXPECT_TRUE(sender.outgoing.empty());
  EXPECT_TRUE(receiver.incoming.empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, LossyChannel, ::testing::Values(0, 20000, 4194304));

TEST_F(LossyChannel, DigestFailureThenReannouncementCompletes) {
  const Bytes data = random_bytes(30000, 11);
  const Meta meta = offer("digestfile", data);
  Meta damaged = meta;
  damaged.sha = sha256_hex(as_bytes("something else"));
  Link link(sender, receiver, Loss{.drop_percent = 10, .repeat_percent = 10, .reorder_percent = 20}, 3);
  // The first announcement carried the wrong digest: every chunk arrives and the check fails.
  link.announce(damaged, meta);
  link.run(1'000'000);
  while (receiver.incoming.contains(meta.fid)) {
    link.announce(damaged, meta);
    link.run(1'000'000);
  }
  EXPECT_EQ(link.outcome().failures, 1);
  EXPECT_FALSE(has_file(recv_dir.path(), meta.fid));
  const Outcome outcome = until_delivered(link, meta, meta);
  ASSERT_TRUE(outcome.delivered);
  EXPECT_EQ(read_file(recv_dir.path() / meta.fid), data);
}

TEST_F(LossyChannel, ForgottenFileBlocksLaterAnnouncements) {
  const Bytes data = random_bytes(50000, 12);
  const Meta meta = offer("forgotfile", data);
  Link link(sender, receiver, Loss{.drop_percent = 30}, 5);
  link.announce(meta, meta);
  link.run(10);
  forget_file(receiver, meta.fid);
  link.run(1'000'000);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(note_announcement(receiver, kSenderId, kConvo, meta, 1).has_value());
    link.announce(meta, meta);
    link.run(1'000'000);
  }
  EXPECT_FALSE(link.outcome().delivered);
  EXPECT_TRUE(receiver.announced.empty());
  EXPECT_TRUE(receiver.incoming.empty());
  EXPECT_FALSE(std::filesystem::exists(recv_dir.path() / (meta.fid + ".part")));
  EXPECT_FALSE(has_file(recv_dir.path(), meta.fid));
}

// ---- killed at random moments ----

constexpr int kChildDone = 0;
constexpr int kChildFailedChecksum = 3;
constexpr int kChildBadState = 4;

// One run of both engines from their folders: reload, re-announce, carry on, saving both states
// every few steps (as the tick does) until the sender hears that the file arrived. Each save of
// the receiver's state writes one byte to `progress` (never blocking) so the parent can choose to
// kill after a save rather than only after a while.
[[noreturn]] void child_session(const std::filesystem::path& send, const std::filesystem::path& recv, const Meta& meta,
                                std::uint32_t seed, int progress) {
  State sender = read_transfers(send).value();
  State receiver = read_transfers(recv).value();
  if (sender.outgoing.empty()) _exit(kChildDone);
  Link link(sender, receiver, Loss{.drop_percent = 10, .repeat_percent = 10, .reorder_percent = 20}, seed);
  std::size_t steps = 0;
  const auto save_both = [&] {
    if (sender.dirty) (void)save_transfers(sender);
    if (receiver.dirty) {
      (void)save_transfers(receiver);
      (void)!::write(progress, "s", 1);
    }
  };
  for (int round = 0; round < 1000 && !link.outcome().delivered; ++round) {
    link.announce(meta, meta);
    link.run(1'000'000, [&] {
      if (++steps % 7 == 0) save_both();
    });
    save_both();
    if (link.outcome().failures > 0) _exit(kChildFailedChecksum);
  }
  save_both();
  if (!link.outcome().delivered) _exit(kChildBadState);
  _exit(kChildDone);
}

TEST(KilledEngines, RestartFromDiskUntilDone) {
  TempDir root;
  const auto send = root.path() / "send";
  const auto recv = root.path() / "recv";
  std::filesystem::create_directories(send);
  std::filesystem::create_directories(recv);
  const Bytes data = random_bytes(2000000, 21);
  const Meta meta = meta_for("killedfile", data);
  write_file(send / meta.fid, data);
  {
    State sender;
    sender.folder = send;
    sender.mine.insert(meta.fid);
    sender.outgoing[out_key(meta.fid, kReceiverId)] = Out{.peer = kReceiverId, .fid = meta.fid, .n = meta.n};
    ASSERT_TRUE(save_transfers(sender).has_value());
  }

  std::mt19937 random(99);
  int kills = 0;
  std::size_t resumed_chunks = 0;  // chunks found saved after a kill, summed over the kills
  bool done = false;
  for (int run = 0; run < 400 && !done; ++run) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    ASSERT_EQ(::fcntl(progress[1], F_SETFL, O_NONBLOCK), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      child_session(send, recv, meta, static_cast<std::uint32_t>(run), progress[1]);
    }
    ::close(progress[1]);
    // Most runs are killed. Even runs are killed after a random moment, which may fall inside a
    // write; odd runs first wait for one to three saves of the receiver, so a machine too slow to
    // save within the window still leaves chunks to resume from. Every 25th run may finish once
    // a kill has left saved chunks behind.
    const bool kill_it = run < 399 && (run % 25 != 24 || resumed_chunks == 0);
    if (kill_it) {
      if (run % 2 == 1) {
        const auto saves = 1 + random() % 3;
        char byte = 0;
        for (std::uint32_t seen = 0; seen < saves && ::read(progress[0], &byte, 1) == 1;) ++seen;
      }
      const auto window = static_cast<std::uint32_t>(std::min(2000 + 500 * run, 20000));
      std::this_thread::sleep_for(std::chrono::microseconds(random() % window));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);  // only now: a child left to finish must not meet a closed pipe
    if (WIFSIGNALED(status)) {
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), kChildFailedChecksum) << "a chunk or the file was damaged by a kill";
      ASSERT_EQ(WEXITSTATUS(status), kChildDone);
      done = true;
    }
    // Whatever the moment of the kill, each state file loads, and every chunk the receiver's file
    // says it has is really in its partial file.
    for (const auto& folder : {send, recv}) {
      if (const auto text = read_file(folder / ".transfers.json")) {
        ASSERT_TRUE(parse_transfers(to_string(*text), folder).has_value()) << to_string(*text);
      }
    }
    const State receiver = read_transfers(recv).value();
    if (const auto in = receiver.incoming.find(meta.fid); in != receiver.incoming.end()) {
      resumed_chunks += in->second.got.size();
      const auto part = read_file(recv / (meta.fid + ".part"));
      ASSERT_TRUE(part.has_value() || in->second.got.empty());
      for (const std::uint32_t index : in->second.got) {
        const std::size_t offset = std::size_t{index} * kChunkSize;
        const std::size_t length = std::min(kChunkSize, data.size() - offset);
        ASSERT_GE(part->size(), offset + length);
        ASSERT_TRUE(std::equal(data.begin() + static_cast<std::ptrdiff_t>(offset),
                               data.begin() + static_cast<std::ptrdiff_t>(offset + length),
                               part->begin() + static_cast<std::ptrdiff_t>(offset)))
            << "chunk " << index;
      }
    }
  }
  ASSERT_TRUE(done);
  EXPECT_GT(kills, 0);
  EXPECT_GT(resumed_chunks, 0u) << "no kill left saved chunks to resume from";
  EXPECT_EQ(read_file(recv / meta.fid), data);
  EXPECT_FALSE(std::filesystem::exists(recv / (meta.fid + ".part")));
  EXPECT_TRUE(read_transfers(send)->outgoing.empty());
}

}  // namespace
}  // namespace korvane::core
