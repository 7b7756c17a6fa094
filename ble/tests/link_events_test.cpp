// The link task on its own and the central task's link bookkeeping, through the library's
// internal interface.
#include <gtest/gtest.h>

#include "task.hpp"
#include "transport_fixture.hpp"

namespace korvane::ble {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Runs one detail::spawn_link_task against a FakeCentral and a ManualClock on a single io_context,
// so every timer fires only when a test advances the clock. Every event the task sends lands on
// `link_events_`.
class LinkTaskTest : public ::testing::Test {
 protected:
  // Repeats restart-and-poll so work made ready by an earlier round (a channel wake, a timer the
  // clock released) still runs. restart is needed because poll leaves the context stopped once it
  // runs out of work.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      context_.restart();
      context_.poll();
    }
  }

  // Spawns a link task for a fake peripheral; its events arrive on `events_`.
  void spawn(const PeripheralId& id, FakePeripheralScript script) {
    // The script has to be registered before the lookup so that the adapter's peripheral(id) can
    // find it.
    central_->add_peripheral(id, std::move(script));
    std::shared_ptr<Peripheral> peripheral;
    // The lookup runs as a coroutine on the same context and finishes inside the settle below. The
    // ASSERT then fails the test if it never produced a peripheral.
    asio::co_spawn(
        context_,
        [&]() -> asio::awaitable<void> {
          auto adapters = co_await central_->adapters();
          auto found = co_await (*adapters)[0]->peripheral(id);
          peripheral = *found;
        },
        asio::detached);
    settle();
    ASSERT_TRUE(peripheral);
    // The one-shot is the task's stop signal; `stop_` keeps the sending end so a test can call
    // stop_.send(true).
    auto [stop_sender, stop_receiver] = make_one_shot<bool>(context_.get_executor());
    stop_ = std::move(stop_sender);
    // The task is named by its link key and carries kGeneration, which every event it sends must
    // echo back (checked in take_events).
    detail::spawn_link_task(context_.get_executor(), peripheral, "c:" + format_uuid(id), kGeneration, link_sender_,
                            std::move(stop_receiver), clock_);
    settle();
  }

  // The events so far, but the task's closing LinkEnded, which is counted in `ended_`.
  std::vector<detail::LinkEvent> take_events() {
    // Each LinkEnded is counted rather than returned, so tests compare only the events before the
    // end. Every event, LinkEnded included, is checked for the fixture's generation; the visit
    // relies on each alternative having a `generation` member.
    std::vector<detail::LinkEvent> taken;
    while (auto event = link_events_.try_receive()) {
      if (auto* ended = std::get_if<detail::LinkEnded>(&*event)) {
        EXPECT_EQ(ended->generation, kGeneration);
        ++ended_;
      } else {
        EXPECT_EQ(std::visit([](const auto& e) { return e.generation; }, *event), kGeneration);
        taken.push_back(std::move(*event));
      }
    }
    return taken;
  }

  // Any fixed value works here; it only has to match what spawn passed.
  static constexpr std::uint64_t kGeneration = 7;
  int ended_ = 0;

  asio::io_context context_{};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeCentral> central_ = std::make_shared<FakeCentral>();
  Sender<detail::LinkEvent> link_sender_{};
  Receiver<detail::LinkEvent> link_events_{};
  OneShotSender<bool> stop_{};

 public:
  // The channel is made in the body because make_channel returns both ends together. By then
  // `context_` is constructed, so its executor is valid.
  LinkTaskTest() {
    auto [sender, receiver] = make_channel<detail::LinkEvent>(context_.get_executor());
    link_sender_ = std::move(sender);
    link_events_ = std::move(receiver);
  }
};

// The first RSSI is read at once, giving two events. The next read comes only when the clock
// reaches exactly 5 s: nothing at 4999 ms, one event at 5000 ms.
TEST_F(LinkTaskTest, UpLinkReadsSignalAtOnceThenEveryFiveSeconds) {
  const PeripheralId id = fake_peripheral_id(1);
  spawn(id, FakePeripheralScript{.properties = mesh_advert(-50, 1, 0), .rssi = std::int16_t{-67}, .mtu = 247});
  auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  auto* up = std::get_if<detail::LinkUp>(&events[0]);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->mtu, 247);
  auto* rssi = std::get_if<detail::LinkRssi>(&events[1]);
  ASSERT_NE(rssi, nullptr);
  EXPECT_EQ(rssi->rssi, -67);

  clock_->advance(4999ms);
  settle();
  EXPECT_TRUE(take_events().empty());
  clock_->advance(1ms);
  settle();
  EXPECT_EQ(take_events().size(), 1u);

  // Queued byte strings go out as writes, in order.
  up->writer.send(Bytes{1});
  // The fake records writes per peripheral, so the order sent on the writer must be the order it
  // receives them.
  up->writer.send(Bytes{2, 2});
  settle();
  EXPECT_EQ(central_->take_writes(id), (std::vector<Bytes>{{1}, {2, 2}}));
}

// Dropping the writer closes the task's write queue. The task then reports LinkDown "closed",
// disconnects once, and sends its LinkEnded after that.
TEST_F(LinkTaskTest, DroppedWriterEndsTheLinkWithClosed) {
  const PeripheralId id = fake_peripheral_id(1);
  spawn(id, FakePeripheralScript{.properties = mesh_advert(-50, 1, 0)});
  auto events = take_events();
  ASSERT_FALSE(events.empty());
  std::get<detail::LinkUp>(events[0]).writer.reset();
  settle();
  events = take_events();
  ASSERT_EQ(events.size(), 1u);
  auto* down = std::get_if<detail::LinkDown>(&events[0]);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->reason, "closed");
  EXPECT_EQ(central_->record(id).disconnects, 1);
  EXPECT_EQ(ended_, 1) << "after its link-down";
}

// A connect that never completes is cut short by the stop: no LinkUp or LinkDown is sent, only
// LinkEnded, with one disconnect. The later 10 s advance shows no connect timeout fires after the
// task is gone.
TEST_F(LinkTaskTest, StopDuringConnectDisconnectsWithoutAnEvent) {
  const PeripheralId id = fake_peripheral_id(1);
  spawn(id, FakePeripheralScript{.properties = mesh_advert(-50, 1, 0), .connect_never_finishes = true});
  clock_->advance(5s);
  settle();
  stop_.send(true);
  settle();
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(ended_, 1);
  EXPECT_EQ(central_->record(id).disconnects, 1);
  clock_->advance(10s);
  settle();
  EXPECT_TRUE(take_events().empty()) << "the connect timer went with the task";
}

// ---------------------------------------------------------------------------------------------
// The central task's side

class LinkBookkeeping : public ::testing::Test {
 protected:
  // The state gets the manual clock, the context's executor and the sending end of a BleEvent
  // channel; tests read what the state emits from `events_`.
  LinkBookkeeping() {
    state_.router = core::new_router_state(0x1111, 7);
    state_.clock = clock_;
    state_.start = clock_->now();
    state_.executor = context_.get_executor();
    auto [sender, receiver] = make_channel<BleEvent>(context_.get_executor());
    state_.events = std::move(sender);
    events_ = std::move(receiver);
  }

  asio::io_context context_{};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  detail::BleTaskState state_{};
  Receiver<BleEvent> events_{};
};

// A LinkUp for a key missing from state_.links drops its writer (closing the queue), adds no
// router link and still clears `pending_dial`.
TEST_F(LinkBookkeeping, LinkUpForAForgottenEntryDropsItsWriter) {
  auto [writer, writes] = make_channel<Bytes>(context_.get_executor());
  state_.pending_dial = "c:gone";
  detail::handle_link_event(state_, detail::LinkUp{.link = "c:gone", .writer = std::move(writer), .mtu = 185});
  EXPECT_TRUE(writes.is_finished()) << "the link task then ends with \"closed\"";
  EXPECT_TRUE(state_.router.links.empty());
  EXPECT_FALSE(state_.pending_dial);
}

// The second LinkUp closes the first writer's queue and keeps the second. The write size is capped
// at 512 for an MTU of 600. The router keeps a single link that carries the entry's RSSI of -40.
TEST_F(LinkBookkeeping, SecondLinkUpReplacesTheWriter) {
  state_.links["c:a"] = detail::PeripheralLink{.uuid_text = "a", .rssi = -40};
  auto [first, first_writes] = make_channel<Bytes>(context_.get_executor());
  auto [second, second_writes] = make_channel<Bytes>(context_.get_executor());
  detail::handle_link_event(state_, detail::LinkUp{.link = "c:a", .writer = std::move(first), .mtu = 23});
  detail::handle_link_event(state_, detail::LinkUp{.link = "c:a", .writer = std::move(second), .mtu = 600});
  EXPECT_TRUE(first_writes.is_finished());
  EXPECT_FALSE(second_writes.is_finished());
  EXPECT_EQ(state_.links["c:a"].write_size, 512u);
  ASSERT_EQ(state_.router.links.size(), 1u);
  EXPECT_EQ(state_.router.links[0].rssi, -40);
}

// Cards come from any neighbour, by the thousand if it likes: they reach the application, but
// only the application's Contacts make an id a contact, and the day's tag table is never rebuilt
// for them.
TEST_F(LinkBookkeeping, LearnedCardsLeaveContactsAndTagTableAlone) {
  // Looking up tag 0 finds no one, but it builds today's table from the contacts; the assert pins
  // that table's day at 20000.
  const TestPeer kept = make_peer(3);
  const TestPeer stranger = make_peer(4);
  auto card = core::decode_card(as_bytes(stranger.card));
  ASSERT_TRUE(card);
  detail::add_contacts(state_, {kept.id()});
  EXPECT_EQ(core::refresh_day_tags(state_.tags, state_.contacts, 0, clock_->utc_ms()), std::nullopt);
  const core::TagTable built = state_.tags;
  ASSERT_EQ(built.day, 20000);

  // Each of the 100 outputs has a distinct id, and drain_router_outputs turns each into one Card
  // event.
  for (int i = 0; i < 100; ++i) {
    card->id = stranger.id() + static_cast<std::uint64_t>(i);
    state_.router.outputs.push_back(core::CardLearned{.card = *card, .raw = stranger.card});
  }
  detail::drain_router_outputs(state_);
  int cards = 0;
  while (auto event = events_.try_receive()) cards += std::holds_alternative<Card>(*event);
  EXPECT_EQ(cards, 100);
  EXPECT_EQ(state_.contacts, (std::set<std::uint64_t>{kept.id()}));
  EXPECT_EQ(state_.tags.day, built.day);
  EXPECT_EQ(state_.tags.peers, built.peers);

  // A contact the application keeps joins the day's table in place.
  detail::add_contacts(state_, {kept.id(), stranger.id()});
  EXPECT_EQ(state_.tags.day, built.day) << "no rebuild";
  // Adding a contact inserts its day tag into the existing table; everything else in the table
  // stays the same.
  auto expected = built.peers;
  expected[core::day_tag(stranger.id(), 20000)] = stranger.id();
  EXPECT_EQ(state_.tags.peers, expected);
  // A lookup by the new contact's day tag now resolves to its id.
  EXPECT_EQ(core::refresh_day_tags(state_.tags, state_.contacts, core::day_tag(stranger.id(), 20000), clock_->utc_ms()),
            stranger.id());
}

// A contact the application lets go is no longer recognised by its day tag, and the router sets its
// relayed cards aside again; the others stay.
TEST_F(LinkBookkeeping, AContactLetGoIsNoLongerRecognised) {
  const TestPeer kept = make_peer(3);
  const TestPeer gone = make_peer(4);
  // Both ids must be contacts first, so the lookup below shows the tag was known before the drop.
  detail::add_contacts(state_, {kept.id(), gone.id()});
  const std::uint32_t tag = core::day_tag(gone.id(), 20000);
  ASSERT_EQ(core::refresh_day_tags(state_.tags, state_.contacts, tag, clock_->utc_ms()), gone.id());
  detail::drop_contacts(state_, {gone.id()});
  EXPECT_EQ(state_.contacts, (std::set<std::uint64_t>{kept.id()}));
  // Dropping a contact also takes it out of the router's `kept` set.
  EXPECT_FALSE(state_.router.kept.contains(gone.id()));
  EXPECT_EQ(core::refresh_day_tags(state_.tags, state_.contacts, tag, clock_->utc_ms()), std::nullopt);
  EXPECT_EQ(core::refresh_day_tags(state_.tags, state_.contacts, core::day_tag(kept.id(), 20000), clock_->utc_ms()),
            kept.id());
}

// A link task that outlived its link (stopped while it was already failing) reports late. Its
// events carry its dial's generation, so they never act on a later link to the same peripheral.
TEST_F(LinkBookkeeping, EventsOfAnEarlierDialAreIgnored) {
  // Generation 2 is the current dial: both the link entry and the task record carry it.
  state_.links["c:a"] = detail::PeripheralLink{.uuid_text = "a", .rssi = -40, .generation = 2};
  state_.link_tasks["c:a"] = detail::LinkTaskRecord{.generation = 2, .uuid_text = "a"};
  auto [writer, writes] = make_channel<Bytes>(context_.get_executor());
  auto [old_writer, old_writes] = make_channel<Bytes>(context_.get_executor());
  detail::handle_link_event(state_, detail::LinkUp{.link = "c:a", .writer = std::move(writer), .generation = 2});
  // An up from generation 1 is not the current dial: its writer is dropped at once, and the
  // current writer stays open.
  detail::handle_link_event(state_, detail::LinkUp{.link = "c:a", .writer = std::move(old_writer), .generation = 1});
  EXPECT_TRUE(old_writes.is_finished()) << "the earlier task ends with \"closed\"";
  EXPECT_FALSE(writes.is_finished());

  // The stale RSSI, down and end are all ignored. The RSSI stays -40, the link stays, no cool-down
  // starts and the task record remains.
  detail::handle_link_event(state_, detail::LinkRssi{.link = "c:a", .rssi = -10, .generation = 1});
  detail::handle_link_event(state_, detail::LinkDown{.link = "c:a", .reason = "closed", .generation = 1});
  detail::handle_link_event(state_, detail::LinkEnded{.link = "c:a", .generation = 1});
  ASSERT_TRUE(state_.links.contains("c:a")) << "a late link-down of the earlier task";
  EXPECT_EQ(state_.links["c:a"].rssi, -40);
  EXPECT_TRUE(state_.cooldowns.empty());
  EXPECT_TRUE(state_.link_tasks.contains("c:a"));

  // A down from the current generation removes the link and starts a cool-down; for "write failed"
  // it lasts 10 s.
  detail::handle_link_event(state_, detail::LinkDown{.link = "c:a", .reason = "write failed", .generation = 2});
  EXPECT_FALSE(state_.links.contains("c:a"));
  EXPECT_EQ(state_.cooldowns["a"], clock_->now() + 10s);
  EXPECT_TRUE(state_.link_tasks.contains("c:a")) << "until the task reports its end";
  // Only the current generation's LinkEnded clears the task record.
  detail::handle_link_event(state_, detail::LinkEnded{.link = "c:a", .generation = 2});
  EXPECT_TRUE(state_.link_tasks.empty());
}

// A link taken away (here by the router) while its task was failing: the task's own link-down
// still brings the cool-down of its reason.
TEST_F(LinkBookkeeping, LinkDownAfterRemovalStillCoolsDown) {
  state_.links["c:a"] = detail::PeripheralLink{.uuid_text = "a", .generation = 4};
  state_.link_tasks["c:a"] = detail::LinkTaskRecord{.generation = 4, .uuid_text = "a"};
  // Even though the link entry is already gone, the task record still matches the down's
  // generation, so that reason's 60 s cool-down applies.
  detail::remove_link(state_, "c:a");
  detail::handle_link_event(state_, detail::LinkDown{.link = "c:a", .reason = "no Korvane service", .generation = 4});
  EXPECT_EQ(state_.cooldowns["a"], clock_->now() + 60s);
}

// A neighbour that takes nothing in: its write queue holds at most the cap, the rest is dropped
// and counted, and after 30 s of it the link is closed and cooled down for a minute.
class WriteQueueCap : public LinkBookkeeping {
 protected:
  WriteQueueCap() {
    state_.links["c:a"] = detail::PeripheralLink{.uuid_text = "a"};
    auto [writer, writes] = make_channel<Bytes>(context_.get_executor());
    writes_ = std::move(writes);
    // MTU 23: the smallest write size, 20 bytes, where a queue holds the most fragments.
    detail::handle_link_event(state_, detail::LinkUp{.link = "c:a", .writer = std::move(writer), .mtu = 23});
    state_.links["c:a"].said_hello = true;
  }

  // Queues `count` frames of 3000 bytes on the link; the number refused.
  std::size_t flood(int count) {
    // 3000 − 24 bytes of payload are passed to encode_frame.
    const Bytes frame = core::encode_frame(core::FrameKind::kRouted, 3, 0, 1, 2, 3, Bytes(3000 - 24, 0x44));
    for (int i = 0; i < count; ++i) state_.router.outputs.push_back(core::SendOnLink{.link = "c:a", .frame = frame});
    // drain_router_outputs returns the number of outputs it refused.
    return detail::drain_router_outputs(state_);
  }
  std::uint64_t queued_bytes() const {
    std::uint64_t total = 0;
    for (const Bytes& fragment : queued_) total += fragment.size();
    return total;
  }
  void take_queue() {
    while (auto fragment = writes_.try_receive()) queued_.push_back(std::move(*fragment));
  }

  // 231 pieces: 230 of 20 bytes and one of 7 + 10.
  static constexpr std::uint64_t kFrameBytes = 230 * 20 + 17;
  // The whole frames that fit under the cap; the test below asserts 56.
  static constexpr std::size_t kFit = detail::kWriteQueueCapBytes / kFrameBytes;
  Receiver<Bytes> writes_{};
  std::vector<Bytes> queued_{};
};

// Of 100 frames, 56 are queued and the other 44 are refused whole and counted in frames_dropped.
// The shared `queued_bytes` counter equals what actually sits in the channel. Nothing drains in
// between, so a further 1000 frames are all refused.
TEST_F(WriteQueueCap, HoldsAtMostTheCapAndCountsWhatItDrops) {
  ASSERT_EQ(kFit, 56u);
  EXPECT_EQ(flood(100), 100 - kFit);
  take_queue();
  EXPECT_EQ(queued_bytes(), kFit * kFrameBytes);
  EXPECT_LE(queued_bytes(), detail::kWriteQueueCapBytes);
  EXPECT_EQ(state_.links["c:a"].queued_bytes->load(), kFit * kFrameBytes);
  EXPECT_EQ(state_.links["c:a"].frames_dropped, 100 - kFit);
  EXPECT_EQ(flood(1000), 1000u) << "still full";
  take_queue();
  EXPECT_EQ(queued_bytes(), kFit * kFrameBytes);
}

// The queue has been full since the flood: 1 ms short of 30 s the link survives, and at 30 s
// upkeep removes it from both the state and the router and cools it down for 60 s.
TEST_F(WriteQueueCap, NeighbourKeepingItFullForThirtySecondsIsClosed) {
  flood(100);
  clock_->advance(30s - 1ms);
  detail::run_link_upkeep(state_);
  ASSERT_TRUE(state_.links.contains("c:a"));
  clock_->advance(1ms);
  detail::run_link_upkeep(state_);
  EXPECT_FALSE(state_.links.contains("c:a"));
  EXPECT_TRUE(state_.router.links.empty());
  EXPECT_EQ(state_.cooldowns["a"], clock_->now() + 60s);
}

TEST_F(WriteQueueCap, NeighbourThatDrainsToHalfIsKept) {
  flood(100);
  clock_->advance(20s);
  // The link task wrote all but half the cap.
  state_.links["c:a"].queued_bytes->store(detail::kWriteQueueCapBytes / 2);
  // At half the cap, upkeep clears queue_full_since. 30 s after the flood the link is still kept,
  // and a new frame is accepted again.
  detail::run_link_upkeep(state_);
  clock_->advance(10s);
  detail::run_link_upkeep(state_);
  EXPECT_TRUE(state_.links.contains("c:a"));
  EXPECT_FALSE(state_.links["c:a"].queue_full_since);
  EXPECT_EQ(flood(1), 0u);
}

// now = start + 160.001 s. The up links were last active 150.001 s and 149.001 s before it, and
// only the first is stale. The dials were created 16.001 s and exactly 15 s before, and only the
// first is stale. A link created after now is never stale.
TEST_F(LinkBookkeeping, StaleRuleMeasuresUpLinksFromActivityAndDialsFromCreation) {
  const Instant start = state_.start;
  std::map<std::string, detail::PeripheralLink> links;
  links["c:up-quiet"] = {
      .uuid_text = "1", .created = start, .last_activity = start + 10s, .up = true, .said_hello = true};
  links["c:up-150"] = {
      .uuid_text = "2", .created = start, .last_activity = start + 11s, .up = true, .said_hello = true};
  links["c:dial-16"] = {.uuid_text = "3", .created = start + 144s, .last_activity = start + 144s};
  links["c:dial-15"] = {.uuid_text = "4", .created = start + 145001ms, .last_activity = start + 145001ms};
  links["c:future"] = {
      .uuid_text = "5", .created = start + 200s, .last_activity = start + 200s, .up = true, .said_hello = true};
  auto stale = detail::is_stale_link(links, start, start + 160s + 1ms);
  std::vector<std::string> keys;
  for (auto& [key, uuid] : stale) keys.push_back(key);
  // The expected keys are in map order.
  EXPECT_EQ(keys, (std::vector<std::string>{"c:dial-16", "c:up-quiet"}));
}

}  // namespace
}  // namespace korvane::ble
