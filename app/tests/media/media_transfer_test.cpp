// Files between messengers over a FakeMesh: real identities, sealing, databases and media folders,
// one manual clock. Announcements, sealed chunks, acknowledgements, completion and deliveries.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "../messenger/messenger_fixture.hpp"
#include "../store/failing_opens_doors.hpp"
#include "korvane/app/media/media.hpp"
#include "korvane/app/media/media_commands.hpp"
#include "korvane/app/media/media_payload.hpp"
#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/seal.hpp"
#include "korvane/core/transfer_file.hpp"

namespace korvane::app::testing_support {

// A full disk under one folder: every write to a file directly in it fails with ENOSPC while it is
// set, as on a disk with no room left, reads going on. The program's own door to those writes
// (pwrite, below) meets the fault where a real full disk would.
class NoRoom {
 public:
  static NoRoom& shared() {
    static NoRoom* const disk = new NoRoom();  // never destroyed: writes may come at exit
    return *disk;
  }
  void fill(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    folder_ = std::filesystem::weakly_canonical(folder).string();
  }
  void free() {
    std::lock_guard lock(mutex_);
    folder_.clear();
  }
  bool refuses(int fd) {
    std::lock_guard lock(mutex_);
    if (folder_.empty()) return false;
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return !error && path.parent_path().string() == folder_;
  }

 private:
  std::mutex mutex_{};
  std::string folder_{};
};

namespace {

namespace fs = std::filesystem;

std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

class MediaTransfer : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("Ada");
    b_ = open_desk("Bo");
    install_media_callbacks(*a_);
    install_media_callbacks(*b_);
    exchange_cards(*a_, *b_);
    see(*a_, {b_.get()});
    see(*b_, {a_.get()});
  }

  static fs::path media(const Desk& desk) { return desk.app->data_dir / "media"; }

  // An own media message of `kind` to `convo` whose finished file is in the sender's media folder.
  MessageRow keep_own_file(Desk& desk, const std::string& convo, const std::string& fid, const std::string& content,
                           const std::string& kind = "file", const std::string& name = "notes.bin") {
    core::Meta meta{.fid = fid, .name = name, .mime = "application/octet-stream"};
    meta.size = static_cast<std::int64_t>(content.size());
    meta.sha = core::sha256_hex(as_bytes(content));
    meta.n = core::chunk_count(meta.size);
    fs::create_directories(media(desk));
    { std::ofstream(media(desk) / fid, std::ios::binary) << content; }
    MessageRow row{.id = fid,
                   .convo = convo,
                   .sender = desk.id(),
                   .kind = kind,
                   .body = core::meta_to_json(meta),
                   .ts = now_ms(*desk),
                   .status = kStatusPending,
                   .mine = true};
    auto db = lock_db(*desk);
    EXPECT_TRUE(insert_message(db.db(), row));
    return row;
  }

  // Loses the given share of the chunk packets from `from`, seeded.
  void lose_chunks(const Desk& from, double share, std::uint32_t seed) {
    auto random = std::make_shared<std::mt19937>(seed);
    const std::uint64_t sender = from.app->own_id;
    mesh_->set_loss([random, sender, share](std::uint64_t source, std::uint64_t, ByteView payload) {
      if (source != sender || payload.empty() || payload[0] != core::kSealedPacketTag) return false;
      return std::uniform_real_distribution<double>(0, 1)(*random) < share;
    });
  }

  // Runs the sender's media job every 8,001 ms (re-announcing what stalled) until `done`.
  int drive_until(Desk& sender, const std::set<std::uint64_t>& nearby, const std::function<bool()>& done) {
    int rounds = 0;
    for (; rounds < 300 && !done(); ++rounds) {
      advance_ms(8001);
      run(media_upkeep(*sender, nearby));
    }
    return rounds;
  }

  std::vector<MeshRequest> chunk_packets(const Desk& from) {
    std::vector<MeshRequest> out;
    for (MeshRequest& request : mesh_->requests()) {
      if (request.from == from.app->own_id && !request.payload.empty() &&
          request.payload[0] == core::kSealedPacketTag) {
        out.push_back(std::move(request));
      }
    }
    return out;
  }

  // Whether the snapshot's media part lists `id` under `list`.
  static bool listed(Desk& desk, const char* list, const std::string& id) {
    const Json ids = media_snapshot(desk)[list];
    return std::find(ids.begin(), ids.end(), Json(id)) != ids.end();
  }

  core::State transfers(Desk& desk) {
    auto guard = lock_media(*desk);
    core::State* state = load_transfers(held_media(guard), desk.app->data_dir);
    return state ? *state : core::State{};
  }

  std::unique_ptr<Desk> a_{};
  std::unique_ptr<Desk> b_{};
};

TEST_F(MediaTransfer, AFileArrivesWholeThroughLostChunks) {
  const std::string content = pattern_bytes(100'000, 7);  // 13 chunks
  const std::string fid = "lossyfile00000000001";
  MessageRow row = keep_own_file(*a_, b_->id(), fid, content);
  lose_chunks(*a_, 0.3, 42);
  run(resend_media(*a_, b_->id(), row));
  const int rounds = drive_until(*a_, {b_->app->own_id}, [&] { return message(*a_, fid)->status == kStatusDelivered; });
  EXPECT_LT(rounds, 300);

  EXPECT_EQ(core::sha256_hex(as_bytes(read_file(media(*b_) / fid))), core::sha256_hex(as_bytes(content)));
  EXPECT_FALSE(fs::exists(media(*b_) / (fid + ".part")));
  EXPECT_EQ(message(*a_, fid)->status, kStatusDelivered);
  auto received = message(*b_, fid);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->status, kStatusUnread);
  EXPECT_EQ(received->kind, "file");
  EXPECT_EQ(received->sender, a_->id());
  EXPECT_EQ(received->convo, a_->id());
  // Every chunk was lost at least once or went through: more packets than chunks, and some lost.
  const auto packets = chunk_packets(*a_);
  EXPECT_GT(packets.size(), 13u);
  EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [](const MeshRequest& r) { return !r.delivered; }));
  for (const MeshRequest& packet : packets) EXPECT_FALSE(packet.flood);

  // Saved by the next media job: no transfer of the file is left on either side.
  run(media_upkeep(*a_, {}));
  run(media_upkeep(*b_, {}));
  for (Desk* desk : {a_.get(), b_.get()}) {
    const std::string saved = read_file(media(*desk) / ".transfers.json");
    auto state = core::parse_transfers(saved, media(*desk));
    ASSERT_TRUE(state) << saved;
    EXPECT_TRUE(state->outgoing.empty()) << saved;
    EXPECT_TRUE(state->incoming.empty()) << saved;
  }
  // The page shows it as finished on the receiving side.
  EXPECT_EQ(media_snapshot(*b_)["done"], Json::array({fid}));
}

// A chunk is on record (the transfer state on disk) before its acknowledgement leaves: a receiver
// stopped right after acknowledging would otherwise lose the chunk from its record while its
// sender never sends it again but with the whole file.
TEST_F(MediaTransfer, AChunkIsOnRecordBeforeItsAcknowledgementLeaves) {
  const std::string content = pattern_bytes(40'000, 3);  // 5 chunks
  const std::string fid = "recordfile0000000001";
  MessageRow row = keep_own_file(*a_, b_->id(), fid, content);
  const std::uint64_t receiver = b_->app->own_id;
  const fs::path folder = media(*b_);
  // As each packet of the receiver leaves: the chunks its saved record holds, all when the file
  // is whole.
  std::vector<std::set<std::uint32_t>> on_record;
  const std::size_t earlier = opened_requests(*b_, *a_).size();
  mesh_->set_loss([&](std::uint64_t from, std::uint64_t, ByteView) {
    if (from != receiver) return false;
    std::set<std::uint32_t> got;
    if (fs::exists(folder / fid)) {
      for (std::uint32_t i = 0; i < 5; ++i) got.insert(i);
    } else if (auto state = core::parse_transfers(read_file(folder / ".transfers.json"), folder)) {
      if (auto in = state->incoming.find(fid); in != state->incoming.end()) got = in->second.got;
    }
    on_record.push_back(std::move(got));
    return false;
  });
  run(resend_media(*a_, b_->id(), row));
  drive_until(*a_, {receiver}, [&] { return message(*a_, fid)->status == kStatusDelivered; });
  mesh_->set_loss(nullptr);
  ASSERT_EQ(message(*a_, fid)->status, kStatusDelivered);

  const auto sent = opened_requests(*b_, *a_);
  ASSERT_EQ(sent.size(), earlier + on_record.size());
  int acks = 0;
  for (std::size_t k = 0; k < on_record.size(); ++k) {
    const Json& payload = sent[earlier + k].second;
    if (json_str(payload, "k") != "fa") continue;
    ++acks;
    const auto index = static_cast<std::uint32_t>(read_chunk_index(payload));
    EXPECT_TRUE(on_record[k].contains(index)) << "chunk " << index;
  }
  EXPECT_GE(acks, 5);
}

TEST_F(MediaTransfer, ChunkPacketsAreTheFrameSealedForThePeer) {
  const std::string fid = "sizes000000000000001";  // 20 characters
  MessageRow row = keep_own_file(*a_, b_->id(), fid, pattern_bytes(20'000, 3));
  run(resend_media(*a_, b_->id(), row));
  std::vector<std::size_t> sizes;
  for (const MeshRequest& packet : chunk_packets(*a_)) sizes.push_back(packet.payload.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8294, 8294, 3718}));
  // Each chunk carries its own ephemeral key.
  const auto packets = chunk_packets(*a_);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_NE(Bytes(packets[0].payload.begin() + 17, packets[0].payload.begin() + 49),
            Bytes(packets[1].payload.begin() + 17, packets[1].payload.begin() + 49));
  EXPECT_EQ(message(*a_, fid)->status, kStatusDelivered);
  // The receiver acknowledged each chunk and the whole, not flooded.
  auto acks = payloads_of_kind(*b_, *a_, "fa");
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0]["r"], fid);
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "fd").size(), 1u);
}

TEST_F(MediaTransfer, AnAnnouncementThatCannotGoOutStartsNothing) {
  const std::string fid = "nopath00000000000001";
  MessageRow row = keep_own_file(*a_, b_->id(), fid, "abc");
  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kUnreachable});
  see(*a_, {});
  run(resend_media(*a_, b_->id(), row));
  EXPECT_EQ(message(*a_, fid)->status, kStatusPending);
  EXPECT_TRUE(transfers(*a_).outgoing.empty());
}

TEST_F(MediaTransfer, AnnouncementOfARemovedFileStartsNoTransfer) {
  const std::string fid = "removed0000000000001";
  MessageRow row = keep_own_file(*a_, b_->id(), fid, "abc");
  fs::remove(media(*a_) / fid);
  run(resend_media(*a_, b_->id(), row));
  EXPECT_EQ(message(*a_, fid)->status, kStatusSent);
  EXPECT_TRUE(transfers(*a_).outgoing.empty());
  EXPECT_TRUE(chunk_packets(*a_).empty());
}

// A sender whose own file's bytes are gone before they went says so on its page at once, though
// its folder was listed while they were there; its receiver, announced the file and sent none of
// it, says before long that its sender has it no longer (told once, by the media job), instead of
// waiting for ever. Once the bytes are back and sent, both show the file again.
TEST_F(MediaTransfer, BytesTheSenderLostAreSaidOnBothSidesNotAwaited) {
  const std::string fid = "lostbytes00000000001";
  const std::string content = pattern_bytes(20'000, 4);
  MessageRow row = keep_own_file(*a_, b_->id(), fid, content);
  {
    auto guard = lock_media(*a_);
    load_transfers(held_media(guard), a_->app->data_dir)->mine.insert(fid);  // as the send command keeps it
  }
  ASSERT_TRUE(listed(*a_, "done", fid));
  fs::remove(media(*a_) / fid);
  run(resend_media(*a_, b_->id(), row));
  EXPECT_TRUE(listed(*a_, "lost", fid));
  EXPECT_FALSE(listed(*a_, "done", fid));

  ASSERT_TRUE(message(*b_, fid));
  ASSERT_TRUE(transfers(*b_).incoming.contains(fid));
  const int before = b_->notifier->changes();
  advance_ms(kBytesAwaitedMs - 1);
  run(media_upkeep(*b_, {a_->app->own_id}));
  EXPECT_FALSE(listed(*b_, "unavailable", fid));
  EXPECT_EQ(b_->notifier->changes(), before);
  advance_ms(1);
  run(media_upkeep(*b_, {a_->app->own_id}));
  EXPECT_TRUE(listed(*b_, "unavailable", fid));
  EXPECT_EQ(b_->notifier->changes(), before + 1);
  run(media_upkeep(*b_, {a_->app->own_id}));
  EXPECT_EQ(b_->notifier->changes(), before + 1) << "told again";

  // Back: its first piece alone gets through, and the receiver shows it coming again.
  { std::ofstream(media(*a_) / fid, std::ios::binary) << content; }
  auto pieces = std::make_shared<int>(0);
  mesh_->set_loss([pieces](std::uint64_t, std::uint64_t, ByteView payload) {
    return !payload.empty() && payload[0] == core::kSealedPacketTag && (*pieces)++ > 0;
  });
  run(resend_media(*a_, b_->id(), row));
  mesh_->set_loss({});
  ASSERT_TRUE(transfers(*b_).incoming.contains(fid));
  EXPECT_FALSE(listed(*b_, "unavailable", fid));
  run(resend_media(*a_, b_->id(), row));
  EXPECT_EQ(read_file(media(*b_) / fid), content);
  EXPECT_TRUE(listed(*b_, "done", fid));
  EXPECT_TRUE(listed(*a_, "done", fid));
  EXPECT_FALSE(listed(*a_, "lost", fid));
}

// A file coming to a computer whose disk is full says so there, never that its sender has it no
// longer, however long its bytes find no room; its sender keeps sending them, and it arrives whole
// once there is room again.
TEST_F(MediaTransfer, AFileThisDiskHasNoRoomForSaysSoAndArrivesOnceThereIsRoom) {
  const std::string fid = "noroomfile0000000001";
  const std::string content = pattern_bytes(30'000, 5);  // 4 chunks
  MessageRow row = keep_own_file(*a_, b_->id(), fid, content);
  const std::shared_ptr<void> free_on_exit(nullptr, [](void*) { NoRoom::shared().free(); });
  NoRoom::shared().fill(media(*b_));
  const int before = b_->notifier->changes();
  run(resend_media(*a_, b_->id(), row));
  ASSERT_TRUE(transfers(*b_).incoming.contains(fid));
  EXPECT_TRUE(listed(*b_, "noRoom", fid));
  EXPECT_GT(b_->notifier->changes(), before);
  // Long past the wait for a sender's bytes, with its pieces still coming and finding no room.
  for (int round = 0; round < 4; ++round) {
    advance_ms(kBytesAwaitedMs);
    run(media_upkeep(*a_, {b_->app->own_id}));
    run(media_upkeep(*b_, {a_->app->own_id}));
    EXPECT_FALSE(listed(*b_, "unavailable", fid)) << round;
    EXPECT_TRUE(listed(*b_, "noRoom", fid)) << round;
  }
  EXPECT_FALSE(listed(*b_, "done", fid));

  NoRoom::shared().free();
  const int rounds = drive_until(*a_, {b_->app->own_id}, [&] { return listed(*b_, "done", fid); });
  EXPECT_LT(rounds, 300);
  EXPECT_EQ(read_file(media(*b_) / fid), content);
  EXPECT_FALSE(listed(*b_, "noRoom", fid));
  EXPECT_FALSE(listed(*b_, "unavailable", fid));
}

// "This computer's disk is full" is about this disk: it ends at the first tick after room comes
// back, and the pieces that found no room, written then, ask the sender for the rest at once, long
// before its next try (its wait has doubled while nothing moved).
TEST_F(MediaTransfer, AFullDiskEndsAtTheNextTickOfRoomAndTheRestComesAtOnce) {
  const std::string fid = "noroomfile0000000002";
  const std::string content = pattern_bytes(20 * core::kChunkSize + 5, 6);  // 21 chunks, over three windows
  MessageRow row = keep_own_file(*a_, b_->id(), fid, content);
  const std::shared_ptr<void> free_on_exit(nullptr, [](void*) { NoRoom::shared().free(); });
  NoRoom::shared().fill(media(*b_));
  run(resend_media(*a_, b_->id(), row));
  // The sender tries again and again, its wait doubling; the receiver's ticks find no room.
  for (int round = 0; round < 5; ++round) {
    advance_ms(core::kLongestReannounceWaitMs);
    run(media_upkeep(*a_, {b_->app->own_id}));
    run(media_upkeep(*b_, {a_->app->own_id}));
    ASSERT_TRUE(listed(*b_, "noRoom", fid)) << round;
  }
  const std::string key = core::out_key(fid, b_->app->own_id);
  ASSERT_GT(core::reannounce_wait_ms(transfers(*a_).outgoing.at(key).quiet), 60'000);

  NoRoom::shared().free();
  const int changes = b_->notifier->changes();
  // One tick of the receiver, the clock still: the sender's next try is minutes away.
  run(media_upkeep(*b_, {a_->app->own_id}));
  EXPECT_FALSE(listed(*b_, "noRoom", fid));
  EXPECT_GT(b_->notifier->changes(), changes);
  EXPECT_TRUE(listed(*b_, "done", fid));
  EXPECT_EQ(read_file(media(*b_) / fid), content);
}

// Started while its media folder cannot be read (or its state file), the sender neither forgets
// nor gives up a file queued for a peer that comes near meanwhile: nothing is announced that could
// not be sent (the bubble never reads sent, let alone delivered, before the file goes), and the
// first tick once the folder reads sends it whole.
TEST_F(MediaTransfer, AFileQueuedWhileTheMediaFolderCannotBeReadGoesOnceItCan) {
  const std::shared_ptr<void> release(nullptr, [](void*) { FailingOpens::shared().release_all(); });
  struct Case {
    std::string name{};
    fs::path failing{};
    int error = 0;
  };
  const std::vector<Case> cases = {{"folder", "", EACCES}, {"state file", ".transfers.json", EIO}};
  int n = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string fid = "queuedfile00000000" + std::to_string(++n) + "0";
    const std::string content = pattern_bytes(3 * core::kChunkSize, 7);
    // A restart: nothing of the transfer state is read yet.
    {
      auto guard = lock_media(*a_);
      held_media(guard).transfers.reset();
    }
    FailingOpens::shared().fail(row.failing.empty() ? media(*a_) : media(*a_) / row.failing, row.error);
    MessageRow row_sent = keep_own_file(*a_, b_->id(), fid, content);
    run(resend_media(*a_, b_->id(), row_sent));  // Bo comes near
    for (int tick = 0; tick < 3; ++tick) {
      advance_ms(2000);
      run(media_upkeep(*a_, {b_->app->own_id}));
      EXPECT_EQ(message(*a_, fid)->status, kStatusPending) << tick;
      EXPECT_FALSE(message(*b_, fid)) << tick;
    }

    FailingOpens::shared().release_all();
    advance_ms(2000);
    run(media_upkeep(*a_, {b_->app->own_id}));
    EXPECT_EQ(read_file(media(*b_) / fid), content);
    EXPECT_EQ(message(*a_, fid)->status, kStatusDelivered);
  }
}

TEST_F(MediaTransfer, AnUnreadableBodyIsNeverAnnounced) {
  MessageRow row = keep_own_file(*a_, b_->id(), "badbody0000000000001", "abc");
  {
    auto db = lock_db(*a_);
    ASSERT_TRUE(exec_batch(db.db(), "UPDATE messages SET body='{}' WHERE id='badbody0000000000001'"));
  }
  row.body = "{}";
  run(resend_media(*a_, b_->id(), row));
  EXPECT_TRUE(payloads_of_kind(*a_, *b_, "file").empty());
  EXPECT_EQ(message(*a_, row.id)->status, kStatusPending);
}

TEST_F(MediaTransfer, ReannouncingACompleteTransferSendsEveryChunkAgain) {
  const std::string fid = "again000000000000001";
  MessageRow row = keep_own_file(*a_, b_->id(), fid, pattern_bytes(20'000, 5));
  // The receiver's fd is lost: the sender keeps its transfer with every chunk acknowledged.
  mesh_->set_loss([this](std::uint64_t from, std::uint64_t, ByteView) { return from == b_->app->own_id; });
  run(resend_media(*a_, b_->id(), row));
  mesh_->set_loss({});
  {
    auto state = transfers(*a_);
    ASSERT_EQ(state.outgoing.size(), 1u);
  }
  const std::size_t before = chunk_packets(*a_).size();
  run(resend_media(*a_, b_->id(), row));
  EXPECT_EQ(chunk_packets(*a_).size(), before + 3);
  EXPECT_EQ(message(*a_, fid)->status, kStatusDelivered);
}

// What a receiver does with peer input that fails the rules: nothing, no answer.
TEST_F(MediaTransfer, PeerInputThatFailsTheChecksIsDropped) {
  const std::string fid = "checks00000000000001";
  const std::string content = pattern_bytes(10'000, 9);
  MessageRow row = keep_own_file(*a_, b_->id(), fid, content);
  // Announced, but no chunk gets through.
  mesh_->set_loss([](std::uint64_t, std::uint64_t, ByteView payload) {
    return !payload.empty() && payload[0] == core::kSealedPacketTag;
  });
  run(resend_media(*a_, b_->id(), row));
  mesh_->set_loss({});
  ASSERT_TRUE(message(*b_, fid));
  auto card = core::decode_card(as_bytes(mesh_->last_card(b_->app->own_id)->card));
  const Bytes frame = core::build_chunk_frame(fid, 0, as_bytes(std::string_view(content).substr(0, 8192)));
  const Bytes good = core::seal_packet_to_peer(a_->app->identity, *card, frame);
  auto deliver = [&](const Bytes& packet, const Desk& from) {
    mesh_->push(b_->app->own_id, ble::Delivered{.payload = packet, .source = from.app->own_id, .hops = 1});
    settle();
  };
  auto acks = [&] { return payloads_of_kind(*b_, *a_, "fa").size(); };

  deliver(Bytes(good.begin(), good.begin() + 76), *a_);  // too short
  Bytes other = good;
  other[16] ^= 1;  // another recipient
  deliver(other, *a_);
  auto c = open_desk("Cy");
  deliver(good, *c);  // the source is not the sender inside
  EXPECT_EQ(acks(), 0u);

  // A blocked sender.
  set_field(*b_, a_->id(), "blocked", 1);
  deliver(good, *a_);
  EXPECT_EQ(acks(), 0u);
  set_field(*b_, a_->id(), "blocked", 0);

  // An expired message.
  {
    auto db = lock_db(*b_);
    ASSERT_TRUE(exec_batch(db.db(), "UPDATE messages SET expires=1 WHERE id='checks00000000000001'"));
  }
  deliver(good, *a_);
  EXPECT_EQ(acks(), 0u);
  EXPECT_FALSE(fs::exists(media(*b_) / (fid + ".part")));
  {
    auto db = lock_db(*b_);
    ASSERT_TRUE(exec_batch(db.db(), "UPDATE messages SET expires=0 WHERE id='checks00000000000001'"));
  }
  deliver(good, *a_);
  EXPECT_EQ(acks(), 1u);

  // An announcement that would change the stored message is dropped; an unchanged one passes.
  auto stored = core::parse_meta(message(*b_, fid)->body);
  core::Meta changed = *stored;
  changed.size += 1;
  changed.n = core::chunk_count(changed.size);
  MessageRow changed_row = row;
  changed_row.body = core::meta_to_json(changed);
  run(send_to_peer(*a_, b_->id(), file_payload(changed_row, changed, 0, now_ms(*a_)), true));
  EXPECT_EQ(message(*b_, fid)->body, core::meta_to_json(*stored));
  EXPECT_EQ(transfers(*b_).announced.at(fid).meta, *stored);

  // fa with a reference that is not a text, or for a message that is not own, does nothing.
  const std::size_t packets = chunk_packets(*a_).size();
  Payload fa = chunk_ack_payload(fid, 1, now_ms(*b_));
  fa["r"] = Json::array({fid});
  run(send_to_peer(*b_, a_->id(), fa, true));
  EXPECT_EQ(chunk_packets(*a_).size(), packets);
  // The same acknowledgement from someone else's chat.
  exchange_cards(*a_, *c);
  run(send_to_peer(*c, a_->id(), chunk_ack_payload(fid, 0, now_ms(*c)), true));
  run(send_to_peer(*c, a_->id(), file_done_payload(fid, now_ms(*c)), true));
  EXPECT_EQ(chunk_packets(*a_).size(), packets);
  EXPECT_NE(message(*a_, fid)->status, kStatusDelivered);
}

TEST_F(MediaTransfer, AReceivedFileNotifiesOrIsReadInTheOpenChat) {
  const std::string fid = "notify00000000000001";
  MessageRow row = keep_own_file(*a_, b_->id(), fid, "hello", "image");
  run(resend_media(*a_, b_->id(), row));
  const auto notices = b_->notifier->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (Notice{.title = "Ada (message request)", .body = "Photo"}));
  EXPECT_EQ(message(*b_, fid)->status, kStatusUnread);

  // With the chat open and focused, the file is read at once and no notice is shown.
  const std::string second = "notify00000000000002";
  MessageRow next = keep_own_file(*a_, b_->id(), second, "again");
  run(open_chat_read(*b_, a_->id()));
  lock_state(*b_)->focused = true;
  run(resend_media(*a_, b_->id(), next));
  EXPECT_EQ(b_->notifier->notices().size(), 1u);
  EXPECT_EQ(message(*b_, second)->status, kStatusSeen);
}

// Frames arrive in any order: a reaction to a file that comes before the file's announcement is
// kept, and applied once the announcement stores the message.
TEST_F(MediaTransfer, AReactionThatCameBeforeItsFileIsAppliedWhenTheFileComes) {
  const std::string fid = "early000000000000001";
  MessageRow row = keep_own_file(*a_, b_->id(), fid, "hello");
  run(react(*a_, fid, kThumbsUp));
  settle();
  ASSERT_FALSE(message(*b_, fid).has_value());
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "react").size(), 1u);

  run(resend_media(*a_, b_->id(), row));
  const std::optional<MessageRow> shown = message(*b_, fid);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->kind, "file");
  EXPECT_EQ(shown->reactions, (std::map<std::string, std::string>{{a_->id(), kThumbsUp}}));
}

TEST_F(MediaTransfer, FileDoneAndTheReadReceipt) {
  const std::string fid = "receipt0000000000001";
  MessageRow row = keep_own_file(*a_, b_->id(), fid, "hello");
  set_field(*b_, a_->id(), "accepted", 1);
  run(resend_media(*a_, b_->id(), row));
  // Unread when it completed: fd, no read receipt.
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "fd").size(), 1u);
  EXPECT_TRUE(payloads_of_kind(*b_, *a_, "read").empty());
  // Read, then announced again: fd again (the file is here), and the receipt with the file id.
  {
    auto db = lock_db(*b_);
    ASSERT_TRUE(exec_batch(db.db(), "UPDATE messages SET status=11 WHERE id='receipt0000000000001'"));
  }
  run(resend_media(*a_, b_->id(), row));
  const std::size_t done = payloads_of_kind(*b_, *a_, "fd").size();
  EXPECT_GT(done, 1u);
  auto reads = payloads_of_kind(*b_, *a_, "read");
  EXPECT_EQ(reads.size(), done - 1);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0]["r"], Json::array({fid}));
  // Receipts off: fd still goes, no receipt.
  set_pref(*b_, "readReceipts", "0");
  run(resend_media(*a_, b_->id(), row));
  EXPECT_GT(payloads_of_kind(*b_, *a_, "fd").size(), done);
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "read").size(), reads.size());
}

TEST_F(MediaTransfer, ADigestFailureLogsAndWaitsForTheNextAnnouncement) {
  auto sink = std::make_shared<WarnLines>();
  logger_for(kMediaLogTarget)->sinks().push_back(sink);
  const std::string fid = "digest00000000000001";
  const std::string content = pattern_bytes(9000, 1);
  MessageRow row = keep_own_file(*a_, b_->id(), fid, content);
  // The sender's file changed after its metadata was written.
  { std::ofstream(media(*a_) / fid, std::ios::binary) << pattern_bytes(9000, 2); }
  run(resend_media(*a_, b_->id(), row));
  auto& sinks = logger_for(kMediaLogTarget)->sinks();
  std::erase(sinks, sink);
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"file " + fid + " failed its checksum"}));
  EXPECT_FALSE(fs::exists(media(*b_) / fid));
  // Until it comes again it is still to come, not a file that was here and is no longer.
  EXPECT_EQ(find_media_file(*b_, fid).error().detail, kNotArrivedText);
  EXPECT_EQ(media_snapshot(*b_)["lost"], Json::array());
  // Put right and announced again: it completes.
  { std::ofstream(media(*a_) / fid, std::ios::binary) << content; }
  run(resend_media(*a_, b_->id(), row));
  EXPECT_EQ(read_file(media(*b_) / fid), content);
}

// A received file found damaged, then gone from the disk before another look, comes anew from its
// sender: its bytes are new and checked whole as they came, so the snapshot lists it done and no
// longer damaged.
TEST_F(MediaTransfer, AFileThatComesAnewIsNoLongerDamaged) {
  const std::string fid = "anew0000000000000001";
  const std::string content = pattern_bytes(9000, 4);
  MessageRow row = keep_own_file(*a_, b_->id(), fid, content);
  run(resend_media(*a_, b_->id(), row));
  ASSERT_EQ(read_file(media(*b_) / fid), content);
  { std::ofstream(media(*b_) / fid, std::ios::binary | std::ios::trunc) << pattern_bytes(9000, 5); }
  EXPECT_EQ(find_media_file(*b_, fid).error().detail, kDamagedText);
  EXPECT_TRUE(listed(*b_, "damaged", fid));
  fs::remove(media(*b_) / fid);
  run(resend_media(*a_, b_->id(), row));
  EXPECT_EQ(read_file(media(*b_) / fid), content);
  EXPECT_TRUE(listed(*b_, "done", fid));
  EXPECT_FALSE(listed(*b_, "damaged", fid));
}

// A file whose transfer failed its check before this build, which keeps names as they came, blanks
// and all: its sender announces it again, the name this build keeps of it is the stored one kept
// the same way, so it is the same file, and it comes.
TEST_F(MediaTransfer, AFileKeptUnderAnEarlierBuildsNameIsStillTheSameFile) {
  const std::string fid = "padded00000000000001";
  const std::string padded = "map.pdf\xE2\xA0\x80\xE2\xA0\x80\xE2\xA0\x80.desktop";  // three U+2800
  const std::string content = pattern_bytes(9000, 1);
  const MessageRow row = keep_own_file(*a_, b_->id(), fid, content, "file", padded);
  // The sender's file changed after its metadata was written: the transfer fails its check.
  { std::ofstream(media(*a_) / fid, std::ios::binary) << pattern_bytes(9000, 2); }
  run(resend_media(*a_, b_->id(), row));
  ASSERT_FALSE(fs::exists(media(*b_) / fid));
  ASSERT_EQ(core::parse_meta(message(*b_, fid)->body)->name, "map.pdf .desktop");
  {
    auto db = lock_db(*b_);
    Stmt stmt = prepare(db.db(), "UPDATE messages SET body=?1 WHERE id=?2").value();
    core::Meta earlier = *core::parse_meta(get_message(db.db(), fid)->body);
    earlier.name = padded;
    ASSERT_TRUE(bind_text(stmt.get(), 1, core::meta_to_json(earlier)));
    ASSERT_TRUE(bind_text(stmt.get(), 2, fid));
    ASSERT_TRUE(::korvane::app::run(stmt.get()));
  }
  // Put right and announced again: it comes.
  { std::ofstream(media(*a_) / fid, std::ios::binary) << content; }
  run(resend_media(*a_, b_->id(), row));
  EXPECT_EQ(read_file(media(*b_) / fid), content);
}

TEST_F(MediaTransfer, TheMediaJobReannouncesOnlyIdleTransfersToPeersInRange) {
  const std::string fid = "idle0000000000000001";
  MessageRow row = keep_own_file(*a_, b_->id(), fid, pattern_bytes(20'000, 4));
  lose_chunks(*a_, 1.0, 1);
  run(resend_media(*a_, b_->id(), row));
  const auto announced = [&] { return payloads_of_kind(*a_, *b_, "file").size(); };
  EXPECT_EQ(announced(), 1u);
  advance_ms(8000);
  run(media_upkeep(*a_, {b_->app->own_id}));
  EXPECT_EQ(announced(), 1u);
  advance_ms(1);
  run(media_upkeep(*a_, {}));
  EXPECT_EQ(announced(), 1u);
  run(media_upkeep(*a_, {b_->app->own_id}));
  EXPECT_EQ(announced(), 2u);
}

// A peer that never answers (it deleted or blocked the file) is not sent the file for ever every
// 8 s: each announcement made again without progress doubles the wait, up to 10 minutes.
TEST_F(MediaTransfer, ReannouncementsBackOffOverAnHourWithoutProgress) {
  const std::string fid = "backoff0000000000001";
  MessageRow row = keep_own_file(*a_, b_->id(), fid, pattern_bytes(20'000, 5));
  lose_chunks(*a_, 1.0, 1);
  const std::int64_t start = now_ms(*a_);
  run(resend_media(*a_, b_->id(), row));
  // Each announcement restarts the transfer and stamps its last activity.
  const auto last_activity = [&] { return transfers(*a_).outgoing.at(core::out_key(fid, b_->app->own_id)).last; };
  std::vector<std::int64_t> again;  // seconds after the first announcement
  std::uint64_t last = last_activity();
  for (std::int64_t t = 2000; t <= 3'600'000; t += 2000) {
    advance_ms(2000);
    run(media_upkeep(*a_, {b_->app->own_id}));
    if (last_activity() != last) again.push_back((now_ms(*a_) - start) / 1000);
    last = last_activity();
  }
  // 8 s, 16, 32, ... 512, then every 600 s, each counted from the tick that sent the last one:
  // 11 announcements in the hour where 359 went before.
  EXPECT_EQ(again, (std::vector<std::int64_t>{10, 28, 62, 128, 258, 516, 1030, 1632, 2234, 2836, 3438}));
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "file").size(), 1 + again.size());
  EXPECT_EQ(chunk_packets(*a_).size(), 3 * (1 + again.size()));
  EXPECT_EQ(message(*a_, fid)->status, kStatusSent);
}

// Progress starts the schedule over, and so does the peer's return after an absence; a peer that
// only blinks (gone and back between two runs of the media job) does not.
TEST_F(MediaTransfer, ProgressOrTheReturnOfThePeerResetsTheBackOff) {
  const std::string fid = "backoff0000000000002";
  MessageRow row = keep_own_file(*a_, b_->id(), fid, pattern_bytes(100 * 8192, 6));
  int let_through = 0;
  const std::uint64_t sender = a_->app->own_id;
  mesh_->set_loss([&let_through, sender](std::uint64_t source, std::uint64_t, ByteView payload) {
    if (source != sender || payload.empty() || payload[0] != core::kSealedPacketTag) return false;
    if (let_through == 0) return true;
    --let_through;
    return false;
  });
  const auto announcements = [&] { return payloads_of_kind(*a_, *b_, "file").size(); };
  // Ticks every 2 s with B in range until the next announcement; its time since the call.
  const auto next_announcement_after = [&](const std::set<std::uint64_t>& nearby) {
    const std::size_t before = announcements();
    std::int64_t waited = 0;
    while (announcements() == before && waited < 700'000) {
      advance_ms(2000);
      waited += 2000;
      run(media_upkeep(*a_, nearby));
    }
    return waited;
  };
  run(resend_media(*a_, b_->id(), row));
  const std::set<std::uint64_t> in_range = {b_->app->own_id};
  for (std::int64_t want : {10'000, 18'000, 34'000, 66'000}) EXPECT_EQ(next_announcement_after(in_range), want);

  // Two chunks of the next announcement arrive: their acknowledgements are progress.
  let_through = 2;
  EXPECT_EQ(next_announcement_after(in_range), 130'000);
  EXPECT_GT(transfers(*a_).outgoing.begin()->second.acked.size(), 0u);
  EXPECT_EQ(next_announcement_after(in_range), 10'000);
  EXPECT_EQ(next_announcement_after(in_range), 18'000);
  EXPECT_EQ(next_announcement_after(in_range), 34'000);

  // Back off far, then a blink between two runs: the peer-seen re-send is held back.
  EXPECT_EQ(next_announcement_after(in_range), 66'000);
  std::size_t before = announcements();
  see(*a_, {});
  see(*a_, {b_.get()});
  EXPECT_EQ(announcements(), before);
  // A routine re-send (a group's redelivery, say) is held back the same way.
  run(resend_media(*a_, b_->id(), row));
  EXPECT_EQ(announcements(), before);

  // Out of range for a while, then back: announced at once, then 8 s, 16 s, ... again.
  see(*a_, {});
  for (int i = 0; i < 10; ++i) {
    advance_ms(2000);
    run(media_upkeep(*a_, {}));
  }
  EXPECT_EQ(announcements(), before);
  see(*a_, {b_.get()});
  EXPECT_EQ(announcements(), before + 1);
  EXPECT_EQ(next_announcement_after(in_range), 10'000);
  EXPECT_EQ(next_announcement_after(in_range), 18'000);
}

enum class RemovedHere { kChatCleared, kDeletedHere };

class RemovedMidTransfer : public MediaTransfer, public testing::WithParamInterface<RemovedHere> {};

// The receiver removes a file while it is still coming (its chat cleared, or the message deleted
// here) and keeps only the removal marker. The sender's next announcement is answered with "fd",
// which ends its transfer within that one announcement wait; nothing is announced or sent after
// it, and the message is no longer owed.
TEST_P(RemovedMidTransfer, TheSenderStopsWithinOneAnnouncementWait) {
  const std::string fid = "midway00000000000001";
  MessageRow row = keep_own_file(*a_, b_->id(), fid, pattern_bytes(40 * 8192, 7));
  int let_through = 2;  // two chunks arrive, then the link loses every chunk
  const std::uint64_t sender = a_->app->own_id;
  mesh_->set_loss([&let_through, sender](std::uint64_t source, std::uint64_t, ByteView payload) {
    if (source != sender || payload.empty() || payload[0] != core::kSealedPacketTag) return false;
    if (let_through == 0) return true;
    --let_through;
    return false;
  });
  run(resend_media(*a_, b_->id(), row));
  ASSERT_TRUE(message(*b_, fid));
  ASSERT_TRUE(transfers(*b_).incoming.contains(fid)) << "the file is on its way";

  if (GetParam() == RemovedHere::kChatCleared) {
    Result<std::vector<MessageRow>> cleared = [&] {
      auto db = lock_db(*b_);
      return delete_conversation(db.db(), a_->id(), now_ms(*b_));
    }();
    ASSERT_TRUE(cleared);
    for (const MessageRow& gone : *cleared) drop_message_media(*b_, gone);
  } else {
    run(delete_message(*b_, fid, false));
  }
  ASSERT_FALSE(message(*b_, fid));
  EXPECT_TRUE(core::is_gone(media(*b_), fid));
  EXPECT_FALSE(fs::exists(media(*b_) / fid));
  EXPECT_FALSE(fs::exists(media(*b_) / (fid + ".part")));
  EXPECT_FALSE(transfers(*b_).incoming.contains(fid));
  mesh_->set_loss({});

  const auto announcements = [&] { return payloads_of_kind(*a_, *b_, "file").size(); };
  const auto out_key = core::out_key(fid, b_->app->own_id);
  ASSERT_TRUE(transfers(*a_).outgoing.contains(out_key));
  const std::int64_t wait = core::reannounce_wait_ms(transfers(*a_).outgoing.at(out_key).quiet);
  const std::size_t announced = announcements();
  std::int64_t waited = 0;
  while (transfers(*a_).outgoing.contains(out_key) && waited <= wait + 2000) {
    advance_ms(2000);
    waited += 2000;
    run(media_upkeep(*a_, {b_->app->own_id}));
  }
  EXPECT_FALSE(transfers(*a_).outgoing.contains(out_key)) << "still sending after " << waited << " ms";
  EXPECT_EQ(announcements(), announced + 1);
  EXPECT_EQ(message(*a_, fid)->status, kStatusDelivered);

  // Nothing more for half an hour, and meeting again sends nothing either.
  const std::size_t chunks = chunk_packets(*a_).size();
  for (int i = 0; i < 900; ++i) {
    advance_ms(2000);
    run(media_upkeep(*a_, {b_->app->own_id}));
  }
  see(*a_, {});
  see(*a_, {b_.get()});
  EXPECT_EQ(announcements(), announced + 1);
  EXPECT_EQ(chunk_packets(*a_).size(), chunks);
  EXPECT_FALSE(message(*b_, fid));
}

INSTANTIATE_TEST_SUITE_P(Table, RemovedMidTransfer,
                         testing::Values(RemovedHere::kChatCleared, RemovedHere::kDeletedHere), [](const auto& info) {
                           return std::string(info.param == RemovedHere::kChatCleared ? "ChatCleared" : "DeletedHere");
                         });

TEST_F(MediaTransfer, NothingToDoStillRefreshesThePage) {
  const std::size_t requests = mesh_->requests().size();
  int changes = a_->notifier->changes();
  run(run_transfer_step(*a_, {core::transfer_action::Delivered{.fid = "gone0000000000000001", .peer = 1}}));
  EXPECT_EQ(a_->notifier->changes(), changes + 1);
  EXPECT_FALSE(message(*a_, "gone0000000000000001"));
  changes = a_->notifier->changes();
  MessageRow row = keep_own_file(*a_, "g:00000000000000c1", "nogroup0000000000001", "x");
  run(resend_media(*a_, row.convo, row));
  EXPECT_EQ(a_->notifier->changes(), changes + 1);
  EXPECT_EQ(mesh_->requests().size(), requests);
  // A chunk for a peer without keys is dropped; nothing reaches the transport.
  run(run_transfer_step(
      *a_, {core::transfer_action::Chunk{.frame = core::build_chunk_frame(row.id, 0, {}), .peer = 0x1234}}));
  EXPECT_EQ(mesh_->requests().size(), requests);
}

// The media job's hourly sweep through the record's media state: what no media message names goes.
TEST_F(MediaTransfer, TheHourlySweepKeepsOnlyWhatMessagesName) {
  MessageRow kept = keep_own_file(*a_, b_->id(), "kept0000000000000001", "keep");
  fs::create_directories(media(*a_));
  { std::ofstream(media(*a_) / "orphan00000000000001") << "orphan"; }
  {
    auto guard = lock_media(*a_);
    core::State* state = load_transfers(held_media(guard), a_->app->data_dir);
    state->mine = {kept.id, "orphan00000000000001"};
    held_media(guard).listing = FolderListing{};
  }
  run(media_upkeep(*a_, {}));
  EXPECT_TRUE(fs::exists(media(*a_) / kept.id));
  EXPECT_FALSE(fs::exists(media(*a_) / "orphan00000000000001"));
  const auto saved = core::parse_transfers(read_file(media(*a_) / ".transfers.json"), media(*a_));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->mine, (std::set<std::string>{kept.id}));
  auto guard = lock_media(*a_);
  EXPECT_FALSE(held_media(guard).listing.has_value());
  EXPECT_GT(held_media(guard).last_sweep, 0);
}

// An announcement creates its incoming transfer a moment before its message row. The media job
// that runs in between (its hourly sweep due or not) must not take the transfer for one whose
// message is gone; one whose row never comes goes a tick later.
TEST_F(MediaTransfer, AnIncomingTransferIsNotTakenForAnOrphanBeforeItsRowIsStored) {
  struct Case {
    bool sweep_due;
    bool row_comes;
  };
  int i = 0;
  for (const Case& c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(testing::Message() << "sweep due " << c.sweep_due << ", row comes " << c.row_comes);
    const std::string fid = "ordering00000000000" + std::to_string(i++);
    const std::string content = pattern_bytes(10'000, 9);
    core::Meta meta{.fid = fid, .name = "notes.bin", .mime = "application/octet-stream"};
    meta.size = static_cast<std::int64_t>(content.size());
    meta.sha = core::sha256_hex(as_bytes(content));
    meta.n = core::chunk_count(meta.size);
    const auto run_job = [&] {
      if (c.sweep_due) {
        auto guard = lock_media(*b_);
        held_media(guard).last_sweep = 0;
      }
      run(media_upkeep(*b_, {a_->app->own_id}));
    };
    {
      const auto clock = static_cast<std::uint64_t>(media_clock(*b_));
      auto guard = lock_media(*b_);
      core::State* state = load_transfers(held_media(guard), b_->app->data_dir);
      ASSERT_TRUE(core::note_announcement(*state, a_->app->own_id, a_->id(), meta, clock));
    }
    run_job();
    EXPECT_TRUE(transfers(*b_).incoming.contains(fid));
    EXPECT_TRUE(transfers(*b_).announced.contains(fid));
    EXPECT_FALSE(fs::exists(media(*b_) / (fid + ".gone")));
    if (c.row_comes) {
      auto db = lock_db(*b_);
      EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = fid,
                                                     .convo = a_->id(),
                                                     .sender = a_->id(),
                                                     .kind = "file",
                                                     .body = core::meta_to_json(meta),
                                                     .ts = now_ms(*b_),
                                                     .status = kStatusUnread}));
    }
    advance_ms(2001);
    run_job();
    EXPECT_EQ(transfers(*b_).incoming.contains(fid), c.row_comes);
    EXPECT_EQ(fs::exists(media(*b_) / (fid + ".gone")), !c.row_comes);
  }
}

// Each chat that is still a request has its own room for files here: 64 MiB stored or coming in,
// at most 4 files coming in at once; all such chats together have 256 MiB. Further announcements
// are dropped like any other refused one and count for nothing; a file counts only while it is
// stored or its transfer goes on. Blocking or clearing a request chat frees its share; accepting
// a chat lifts its bounds.
TEST_F(MediaTransfer, AStrangerCannotFillTheDisk) {
  constexpr std::int64_t kLargest = 4 * 1024 * 1024;
  constexpr std::int64_t kIdleMs = 15 * 60 * 1000;
  Desk& x = *a_;
  auto y = open_desk("Yan");
  auto z = open_desk("Zia");
  auto w = open_desk("Wes");
  auto v = open_desk("Vic");
  for (Desk* stranger : {&x, y.get(), z.get(), w.get(), v.get()}) {
    if (stranger != &x) exchange_cards(*stranger, *b_);
    set_field(*b_, stranger->id(), "accepted", 0);
  }
  see(*b_, {&x, y.get(), z.get(), w.get(), v.get()});

  int next = 0;
  std::string last_fid;
  // Announces a new file of `size` bytes from `from` to B; whether B took it.
  const auto announce = [&](Desk& from, std::int64_t size, std::int64_t timer = 0) {
    std::string fid = std::to_string(next++);
    fid = "stranger" + std::string(12 - fid.size(), '0') + fid;
    core::Meta meta{.fid = fid, .name = "big.bin", .mime = "application/octet-stream"};
    meta.size = size;
    meta.sha = std::string(64, 'a');
    meta.n = core::chunk_count(size);
    const MessageRow row{.id = fid,
                         .convo = b_->id(),
                         .sender = from.id(),
                         .kind = "file",
                         .body = core::meta_to_json(meta),
                         .mine = true};
    deliver_raw(from, *b_, envelope(from, *b_, file_payload(row, meta, timer, now_ms(from))));
    last_fid = fid;
    const bool taken = message(*b_, fid).has_value();
    const core::State state = transfers(*b_);
    EXPECT_EQ(state.incoming.contains(fid), taken);
    EXPECT_EQ(state.announced.contains(fid), taken);
    return taken;
  };
  // Announces a file B took before once more.
  const auto reannounce = [&](Desk& from, const std::string& fid) {
    const core::Meta meta = *core::parse_meta(message(*b_, fid)->body);
    const MessageRow row{.id = fid, .convo = b_->id(), .sender = from.id(), .kind = "file", .body = "", .mine = true};
    deliver_raw(from, *b_, envelope(from, *b_, file_payload(row, meta, 0, now_ms(from))));
  };
  // Transfers coming in end with their file here, as if it had arrived: `fid`'s, or every one that
  // something moved in the last 15 minutes.
  const auto arrive = [&](const std::string& fid = "") {
    const auto clock = static_cast<std::uint64_t>(media_clock(*b_));
    auto guard = lock_media(*b_);
    core::State* state = load_transfers(held_media(guard), b_->app->data_dir);
    std::erase_if(state->incoming, [&](const auto& entry) {
      const bool ends = fid.empty() ? entry.second.last + kIdleMs >= clock : entry.first == fid;
      if (ends) std::ofstream(state->folder / entry.first).put('x');
      return ends;
    });
  };
  // Files of 4 MiB from `from`, arriving 4 at a time, until one is refused; how many were taken.
  const auto fill = [&](Desk& from) {
    int taken = 0;
    for (int round = 0; round < 20; ++round) {
      arrive();
      for (int i = 0; i < 4; ++i) {
        if (!announce(from, kLargest)) return taken;
        ++taken;
      }
    }
    return taken;
  };
  // Chunk 0 of `fid` from `from`, carrying `data`; whether B acknowledged it.
  const auto chunk = [&](Desk& from, const std::string& fid, std::string_view data) {
    const std::size_t before = payloads_of_kind(*b_, from, "fa").size();
    auto card = core::decode_card(as_bytes(mesh_->last_card(b_->app->own_id)->card));
    const Bytes packet =
        core::seal_packet_to_peer(from.app->identity, *card, core::build_chunk_frame(fid, 0, as_bytes(data)));
    mesh_->push(b_->app->own_id, ble::Delivered{.payload = packet, .source = from.app->own_id, .hops = 1});
    settle();
    return payloads_of_kind(*b_, from, "fa").size() > before;
  };

  // X: 4 files coming in at once; the rest are refused and leave nothing behind.
  std::vector<bool> first;
  for (int i = 0; i < 8; ++i) first.push_back(announce(x, kLargest));
  EXPECT_EQ(first, (std::vector<bool>{true, true, true, true, false, false, false, false}));
  EXPECT_EQ(b_->notifier->notices().size(), 4u);
  // A repeated announcement of one of the four still resumes it.
  advance_ms(5000);
  reannounce(x, "stranger000000000000");
  EXPECT_EQ(transfers(*b_).incoming.at("stranger000000000000").last, static_cast<std::uint64_t>(media_clock(*b_)));
  // Stored files count too: X fills its 64 MiB, after which not a byte more.
  EXPECT_EQ(fill(x), 12);
  arrive();
  EXPECT_FALSE(announce(x, 1));

  // Y's photo still arrives, in a real transfer.
  const std::string photo = pattern_bytes(20'000, 3);
  see(*y, {b_.get()});
  const MessageRow row = keep_own_file(*y, b_->id(), "photofromyan00000001", photo, "image");
  run(resend_media(*y, b_->id(), row));
  drive_until(*y, {b_->app->own_id}, [&] { return message(*y, row.id)->status == kStatusDelivered; });
  EXPECT_EQ(read_file(media(*b_) / row.id), photo);

  // A transfer that ends without its file, or whose message expires, counts no more: each time Y
  // may start another. A file of one chunk whose data fails the check is dropped at once.
  std::vector<std::string> coming;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(announce(*y, kLargest));
    coming.push_back(last_fid);
  }
  ASSERT_TRUE(announce(*y, 100));
  const std::string failing = last_fid;
  EXPECT_FALSE(announce(*y, kLargest)) << "4 coming in";
  EXPECT_TRUE(chunk(*y, failing, std::string(100, 'b')));
  EXPECT_FALSE(transfers(*b_).incoming.contains(failing)) << "the file failed its check";
  EXPECT_TRUE(announce(*y, kLargest, /*timer=*/60)) << "the failed one still counted";
  EXPECT_FALSE(announce(*y, kLargest)) << "4 coming in";
  advance_ms(60'001);
  EXPECT_TRUE(announce(*y, kLargest)) << "the timed message expired and still counted";
  const std::string stalled = last_fid;
  EXPECT_FALSE(announce(*y, kLargest)) << "4 coming in";
  // Y walks away: 15 minutes without a chunk or an announcement and its transfers count no more.
  for (const std::string& fid : coming) reannounce(*y, fid);
  advance_ms(kIdleMs);
  EXPECT_FALSE(announce(*y, kLargest)) << "still coming in at 15 minutes";
  advance_ms(1);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(announce(*y, kLargest)) << i;
  const std::string fresh = last_fid;
  EXPECT_FALSE(announce(*y, kLargest));
  // A stalled transfer takes no chunk until it is announced again and fits.
  EXPECT_FALSE(chunk(*y, stalled, std::string(8192, 'c')));
  reannounce(*y, stalled);
  EXPECT_FALSE(chunk(*y, stalled, std::string(8192, 'c'))) << "announced again while 4 others come in";
  arrive(fresh);
  reannounce(*y, stalled);
  EXPECT_TRUE(chunk(*y, stalled, std::string(8192, 'c')));

  // Y (now 5 files and the photo), Z and W fill their shares: with X's, 256 MiB less 4 MiB and the
  // photo. V, whose own chat is empty, may then have just what is left.
  EXPECT_EQ(fill(*y), 10);
  EXPECT_EQ(fill(*z), 16);
  EXPECT_EQ(fill(*w), 16);
  arrive();
  const std::int64_t left = kLargest - static_cast<std::int64_t>(photo.size());
  EXPECT_FALSE(announce(*v, left + 1));
  EXPECT_TRUE(announce(*v, left));
  EXPECT_FALSE(announce(*v, 1));

  // Blocking X frees X's share.
  set_field(*b_, x.id(), "blocked", 1);
  EXPECT_TRUE(announce(*v, kLargest));
  // Clearing Z's chat frees Z's share.
  EXPECT_FALSE(announce(*z, 1));
  {
    auto db = lock_db(*b_);
    const std::string clear = "DELETE FROM messages WHERE convo='" + z->id() + "'";
    ASSERT_TRUE(exec_batch(db.db(), clear.c_str()));
  }
  EXPECT_TRUE(announce(*z, kLargest));

  // Accepted: neither bound holds any more.
  set_field(*b_, w->id(), "accepted", 1);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(announce(*w, kLargest));
}

class GroupMediaTransfer : public MediaTransfer {
 protected:
  void SetUp() override {
    MediaTransfer::SetUp();
    c_ = open_desk("Cy");
    install_media_callbacks(*c_);
    exchange_cards(*a_, *c_);
    exchange_cards(*b_, *c_);
    see(*a_, {b_.get(), c_.get()});
    see(*b_, {a_.get(), c_.get()});
    see(*c_, {a_.get(), b_.get()});
    std::vector<std::string> members = {b_->id(), c_->id()};
    run([&]() -> asio::awaitable<void> {
      group_ = *co_await create_group(*a_, std::string("Trip"), std::string("x"), members);
    }());
  }
  std::unique_ptr<Desk> c_{};
  std::string group_{};
};

TEST_F(GroupMediaTransfer, EachMemberAcknowledgesOnceAndAResendSkipsThem) {
  ASSERT_TRUE(is_group_convo(group_));
  const std::string fid = "groupfile00000000001";
  const std::string content = pattern_bytes(30'000, 6);
  MessageRow row = keep_own_file(*a_, group_, fid, content);
  run(resend_media(*a_, group_, row));
  for (Desk* member : {b_.get(), c_.get()}) {
    EXPECT_EQ(read_file(media(*member) / fid), content) << member->name;
    auto received = message(*member, fid);
    ASSERT_TRUE(received) << member->name;
    EXPECT_EQ(received->convo, group_);
  }
  {
    auto db = lock_db(*a_);
    auto members = group_ack_members(db.db(), fid);
    std::sort(members.begin(), members.end());
    std::vector<std::string> want = {b_->id(), c_->id()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(members, want);
  }
  EXPECT_EQ(message(*a_, fid)->status, kStatusDelivered);
  // The group's file carries its id and no timer.
  auto files = payloads_of_kind(*a_, *b_, "file");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["g"], group_.substr(2));
  EXPECT_FALSE(files[0].contains("x"));

  const std::size_t sent = mesh_->requests().size();
  run(resend_media(*a_, group_, row));
  EXPECT_EQ(mesh_->requests().size(), sent);
}

// Cy clears the group's chat while its file is still coming; Bo takes the whole file. Cy's answer
// to the next announcement counts as its acknowledgement: the file is no longer sent to Cy, and
// a resend to the group skips both.
TEST_F(GroupMediaTransfer, AMemberThatClearedTheChatMidTransferIsNoLongerSentTheFile) {
  const std::string fid = "groupfile00000000002";
  MessageRow row = keep_own_file(*a_, group_, fid, pattern_bytes(40 * 8192, 8));
  int let_through = 2;  // to Cy, two chunks arrive, then the link loses every chunk
  const std::uint64_t sender = a_->app->own_id;
  const std::uint64_t cy = c_->app->own_id;
  mesh_->set_loss([&let_through, sender, cy](std::uint64_t source, std::uint64_t to, ByteView payload) {
    if (source != sender || to != cy || payload.empty() || payload[0] != core::kSealedPacketTag) return false;
    if (let_through == 0) return true;
    --let_through;
    return false;
  });
  run(resend_media(*a_, group_, row));
  ASSERT_TRUE(transfers(*c_).incoming.contains(fid)) << "the file is on its way to Cy";
  Result<std::vector<MessageRow>> cleared = [&] {
    auto db = lock_db(*c_);
    return delete_conversation(db.db(), group_, now_ms(*c_));
  }();
  ASSERT_TRUE(cleared);
  for (const MessageRow& gone : *cleared) drop_message_media(*c_, gone);
  ASSERT_TRUE(core::is_gone(media(*c_), fid));
  mesh_->set_loss({});

  const auto out_key = core::out_key(fid, cy);
  const std::int64_t wait = core::reannounce_wait_ms(transfers(*a_).outgoing.at(out_key).quiet);
  for (std::int64_t waited = 0; transfers(*a_).outgoing.contains(out_key) && waited <= wait + 2000; waited += 2000) {
    advance_ms(2000);
    run(media_upkeep(*a_, {b_->app->own_id, cy}));
  }
  EXPECT_FALSE(transfers(*a_).outgoing.contains(out_key));
  {
    auto db = lock_db(*a_);
    auto members = group_ack_members(db.db(), fid);
    std::sort(members.begin(), members.end());
    std::vector<std::string> want = {b_->id(), c_->id()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(members, want);
  }
  EXPECT_FALSE(message(*c_, fid));
  const std::size_t sent = mesh_->requests().size();
  run(resend_media(*a_, group_, row));
  EXPECT_EQ(mesh_->requests().size(), sent);
}

// A file id is one sender's file in one conversation here. Whatever Cy held under an id before
// Ada announces her file with it, Ada's file reaches Cy whole, with its own bytes, and only Ada is
// told of it (its chunks acknowledged, its completion answered); what Bo held stays his. Only
// Ada's own removed file is answered done without being taken again, and her repeated file is
// answered again without being stored twice.
TEST_F(GroupMediaTransfer, AFileArrivesWhateverAnotherMemberHoldsUnderItsId) {
  enum class Held { kBosText, kBosFile, kBosRemovedFile, kAdasRemovedFile, kAdasFile };
  struct Case {
    const char* name;
    Held held;
    bool stored;  // Ada's announcement adds a message at Cy
  };
  const Case cases[] = {
      {"Bo's text under the id", Held::kBosText, true},
      {"Bo's file under the id", Held::kBosFile, true},
      {"Bo's removed file under the id", Held::kBosRemovedFile, true},
      {"Ada's own removed file", Held::kAdasRemovedFile, false},
      {"Ada's same file again", Held::kAdasFile, false},
  };
  int round = 0;
  // One case; an assertion that fails ends the case, not the table.
  auto check = [&](const Case& c) {
    const std::string fid = "sharedfile" + std::string(9, '0') + std::to_string(++round);
    const std::string bos_bytes = pattern_bytes(3000, round);
    const std::string adas_bytes = pattern_bytes(20'000, 100 + round);  // 3 chunks
    auto held_at_cy = [&](Desk& sender) {
      auto db = lock_db(*c_);
      return read_held_message(db.db(), sender.id(), group_, fid).value_or(std::nullopt);
    };
    auto take = [&](Desk& sender, const std::string& bytes) {
      MessageRow sent = keep_own_file(sender, group_, fid, bytes);
      run(resend_media(*sender, c_->id(), sent));  // to Cy alone
      ASSERT_TRUE(held_at_cy(sender).has_value());
    };
    auto take_and_remove = [&](Desk& sender, const std::string& bytes) {
      take(sender, bytes);
      const std::string id = held_at_cy(sender)->id;
      Result<void> deleted = fail(Errc::kIo, "never ran");
      run([&]() -> asio::awaitable<void> { deleted = co_await delete_message(*c_, id, false); }());
      ASSERT_TRUE(deleted);
      ASSERT_TRUE(core::is_gone(media(*c_), id));
    };
    switch (c.held) {
      case Held::kBosText:
        run(send_to_peer(*b_, c_->id(), add_group_tag(new_payload("text", "Bo's", "", fid, now_ms(*b_)), group_),
                         true));
        break;
      case Held::kBosFile:
        take(*b_, bos_bytes);
        break;
      case Held::kBosRemovedFile:
        take_and_remove(*b_, bos_bytes);
        break;
      case Held::kAdasRemovedFile:
        take_and_remove(*a_, adas_bytes);
        break;
      case Held::kAdasFile:
        take(*a_, adas_bytes);
        break;
    }
    const std::size_t held_before = messages(*c_, group_).size();
    const std::size_t to_bo_before = payloads_of_kind(*c_, *b_, "fa").size() + payloads_of_kind(*c_, *b_, "fd").size();
    MessageRow row = c.held == Held::kAdasRemovedFile || c.held == Held::kAdasFile
                         ? *message(*a_, fid)
                         : keep_own_file(*a_, group_, fid, adas_bytes);
    {
      auto db = lock_db(*a_);
      ASSERT_TRUE(exec_batch(db.db(), "DELETE FROM group_acks"));
    }
    run(resend_media(*a_, group_, row));

    std::vector<std::string> acked;
    {
      auto db = lock_db(*a_);
      acked = group_ack_members(db.db(), fid);
    }
    EXPECT_NE(std::find(acked.begin(), acked.end(), c_->id()), acked.end()) << "Cy answers Ada's file done";
    EXPECT_EQ(payloads_of_kind(*c_, *b_, "fa").size() + payloads_of_kind(*c_, *b_, "fd").size(), to_bo_before)
        << "nothing of Ada's file is answered to Bo";
    EXPECT_EQ(messages(*c_, group_).size(), held_before + (c.stored ? 1 : 0));
    std::optional<MessageRow> adas = held_at_cy(*a_);
    if (c.held == Held::kAdasRemovedFile) {
      EXPECT_FALSE(adas.has_value());
      return;
    }
    ASSERT_TRUE(adas.has_value());
    EXPECT_EQ(wire_id(*adas), fid);
    EXPECT_EQ(core::sha256_hex(as_bytes(read_file(media(*c_) / adas->id))), core::sha256_hex(as_bytes(adas_bytes)));
    EXPECT_FALSE(transfers(*c_).incoming.contains(adas->id));
    std::optional<MessageRow> bos = held_at_cy(*b_);
    switch (c.held) {
      case Held::kBosText:
        ASSERT_TRUE(bos.has_value());
        EXPECT_EQ(bos->body, "Bo's");
        EXPECT_NE(adas->id, bos->id);
        break;
      case Held::kBosFile:
        ASSERT_TRUE(bos.has_value());
        EXPECT_NE(adas->id, bos->id);
        EXPECT_EQ(core::sha256_hex(as_bytes(read_file(media(*c_) / bos->id))), core::sha256_hex(as_bytes(bos_bytes)));
        break;
      case Held::kBosRemovedFile:
        EXPECT_FALSE(bos.has_value());
        EXPECT_TRUE(core::is_gone(media(*c_), fid)) << "Bo's file stays removed";
        break;
      default:
        EXPECT_EQ(adas->id, fid);
        break;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// ---- the payloads as they travel ----

TEST(MediaPayloads, Golden) {
  core::Meta meta{.fid = "photo000000000000001",
                  .name = "photo.webp",
                  .mime = "image/webp",
                  .size = 3,
                  .sha = std::string(64, 'a'),
                  .n = 1,
                  .w = 960,
                  .h = 1280,
                  .thumb = "AAAA"};
  const std::string body = core::meta_to_json(meta);
  const std::int64_t ts = 1700000000000;
  auto without_id = [](Payload payload) {
    EXPECT_EQ(payload["id"].get<std::string>().size(), 20u);
    payload.erase("id");
    return payload.dump();
  };
  struct Row {
    std::string what;
    MessageRow row;
    std::int64_t timer;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"photo with timer and reply",
       MessageRow{.id = meta.fid,
                  .convo = "00000000000000b1",
                  .kind = "image",
                  .reply_to = "m1",
                  .quote_author = "00000000000000b1"},
       3600,
       R"({"k":"file","id":"photo000000000000001","ts":1700000000000,"b":)" + Json(body).dump() +
           R"(,"x":3600,"im":1,"rp":"m1","rq":"","ra":"00000000000000b1"})"},
      {"voice", MessageRow{.id = meta.fid, .convo = "00000000000000b1", .kind = "voice"}, 0,
       R"({"k":"file","id":"photo000000000000001","ts":1700000000000,"b":)" + Json(body).dump() + R"(,"vo":1})"},
      {"group file", MessageRow{.id = meta.fid, .convo = "g:00000000000000c1", .kind = "file"}, 0,
       R"({"k":"file","id":"photo000000000000001","ts":1700000000000,"b":)" + Json(body).dump() +
           R"(,"g":"00000000000000c1"})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(file_payload(row.row, meta, row.timer, ts).dump(), row.want) << row.what;
  }
  EXPECT_EQ(without_id(chunk_ack_payload(meta.fid, 5, ts)),
            R"({"k":"fa","ts":1700000000000,"r":"photo000000000000001","i":5})");
  EXPECT_EQ(without_id(file_done_payload(meta.fid, ts)), R"({"k":"fd","ts":1700000000000,"r":"photo000000000000001"})");
  EXPECT_EQ(without_id(file_read_payload(meta.fid, ts)),
            R"({"k":"read","ts":1700000000000,"r":["photo000000000000001"]})");
}

TEST(MediaPayloads, ReadingAnnouncementsAndReplies) {
  core::Meta meta{.fid = "photo000000000000001", .name = "a.bin", .mime = "", .size = 0, .sha = std::string(64, 'a')};
  const std::string body = core::meta_to_json(meta);
  struct Row {
    std::string extra;
    std::string kind;
    std::int64_t timer;
  };
  const std::vector<Row> rows = {
      {R"(,"im":1)", "image", 0},       {R"(,"im":"1","vo":1)", "image", 0},
      {R"(,"vo":1.5)", "voice", 0},     {R"(,"im":2,"vo":0)", "file", 0},
      {R"(,"x":3600)", "file", 3600},   {R"(,"x":" 60 ")", "file", 60},
      {R"(,"x":1e12)", "file", 604800}, {R"(,"x":0)", "file", 0},
      {R"(,"x":-5)", "file", 0},
  };
  for (const Row& row : rows) {
    auto payload = read_json_object(R"({"k":"file","b":)" + Json(body).dump() + row.extra + "}");
    ASSERT_TRUE(payload) << row.extra;
    auto announced = read_file_announcement(*payload);
    ASSERT_TRUE(announced) << row.extra;
    EXPECT_EQ(announced->kind, row.kind) << row.extra;
    EXPECT_EQ(announced->timer_seconds, row.timer) << row.extra;
    EXPECT_EQ(announced->meta, meta);
  }
  EXPECT_FALSE(read_file_announcement(*read_json_object(R"({"k":"file","b":"{}"})")));
  EXPECT_FALSE(read_file_announcement(*read_json_object(R"({"k":"file"})")));
  EXPECT_EQ(read_chunk_index(*read_json_object(R"({"i":" 3 "})")), 3);
  EXPECT_EQ(read_chunk_index(*read_json_object(R"({})")), 0);
  EXPECT_EQ(read_chunk_index(*read_json_object(R"({"i":-1})")), -1);
  EXPECT_EQ(read_file_reference(*read_json_object(R"({"r":["x"]})")), "");
}

TEST(MediaPayloads, Previews) {
  core::Meta meta{.name = "report.pdf"};
  EXPECT_EQ(media_preview("image", meta), "Photo");
  EXPECT_EQ(media_preview("file", meta), "report.pdf");
  meta.dur = 65000;
  EXPECT_EQ(media_preview("voice", meta), "Voice message (1:05)");
  meta.dur = 59999;
  EXPECT_EQ(media_preview("voice", meta), "Voice message (0:59)");
}

}  // namespace
}  // namespace korvane::app::testing_support

extern "C" ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const auto below = reinterpret_cast<Pwrite>(::dlsym(RTLD_NEXT, "pwrite"));
  if (korvane::app::testing_support::NoRoom::shared().refuses(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return below(fd, data, length, offset);
}
