// The room, the group gate, the inbound envelope checks, flooding, the outbox, re-sighting, the
// sealing limit and receipts in parts, and the messenger's start from its database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

class Delivery : public MessengerFixture {
 protected:
  // The base SetUp runs first, so the two desks are opened on what it has prepared; the tests call
  // the first desk Ada and the second Bo, as the notice and timer texts below show.
  void SetUp() override {
    MessengerFixture::SetUp();
    std::tie(a_, b_) = open_ada_and_bo();
  }

  // a_ is reset only by the restart test, which first moves the desk's folder out so the stored
  // database outlives the desk.
  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
};

// A room post goes through two states: with an empty nearby list it is stored pending and nothing
// reaches Bo; once Bo is near, a new post is sent and stored at Bo under the same id.
TEST_F(Delivery, ARoomPostIsSentOnlyWhenSomeoneIsNear) {
  see(*a_, {});
  run(send_message(*a_, "#here", "room", "anyone?", std::nullopt));
  auto alone = messages(*a_, "#here");
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].status, kStatusPending);
  // The clock has not moved since the send, so utc_ms() plus 3600000 ms is the send time plus one
  // hour.
  EXPECT_EQ(alone[0].expires, clock_->utc_ms() + 3600000);
  EXPECT_TRUE(payloads(*a_, *b_).empty());

  // The third argument puts Bo in the list at two hops, so a room post still reaches a peer that
  // is not a direct neighbour.
  see(*a_, {b_.get()}, 2);
  run(send_message(*a_, "#here", "room", std::string(600, 'r'), std::nullopt));
  const MessageRow sent = messages(*a_, "#here").back();
  EXPECT_EQ(sent.status, kStatusSent);
  // The body went out as 600 characters and is stored as 500, so room posts are clipped to 500.
  EXPECT_EQ(sent.body.size(), 500u);
  auto received = message(*b_, sent.id);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->convo, "#here");
  EXPECT_EQ(received->kind, "room");
  EXPECT_EQ(received->expires, clock_->utc_ms() + 3600000);
  // The room is neither acknowledged nor notified.
  EXPECT_TRUE(payloads_of_kind(*b_, *a_, "ack").empty());
  EXPECT_TRUE(b_->notifier->notices().empty());
}

// post sends a room payload straight to Bo with flooding allowed, so only Bo's per-sender window
// decides what is stored.
TEST_F(Delivery, RoomPostsOfOneSenderNeedOneAndAHalfSecondsBetween) {
  auto post = [&](Desk& from, const std::string& id) {
    run(send_to_peer(from, b_->id(), new_payload("room", "post " + id, "", id, 0), true));
  };
  post(*a_, "r1");
  // r2 arrives 1499 ms after r1, still inside the 1500 ms window, so Bo drops it.
  advance_ms(1499);
  post(*a_, "r2");
  // r3 arrives 1500 ms after r1 but only 1 ms after the dropped r2. Because Bo takes it, a dropped
  // post does not restart the window.
  advance_ms(1);
  post(*a_, "r3");
  EXPECT_TRUE(message(*b_, "r1").has_value());
  EXPECT_FALSE(message(*b_, "r2").has_value());
  EXPECT_TRUE(message(*b_, "r3").has_value());
  // Another sender is not held back by the first one's posts.
  auto c = open_desk("Cy");
  // Without the card exchange Bo would have no stored row for Cy, and an envelope from such a
  // sender is dropped.
  exchange_cards(*b_, *c);
  see(*c, {b_.get()});
  // r4 goes out at the same clock time as r3, and Bo still takes it.
  post(*c, "r4");
  EXPECT_TRUE(message(*b_, "r4").has_value());
}

TEST_F(Delivery, TheRoomReachesTheFortyNearestWithinTwoHops) {
  // The map has 51 entries: ids 1 to 45 at one hop, 46 to 50 at three hops, and id 0 at two hops.
  std::map<std::string, NearbyEntry> nearby;
  for (std::uint64_t i = 1; i <= 45; ++i) nearby[core::peer_id_text(i)] = NearbyEntry{.id = i, .hops = 1};
  for (std::uint64_t i = 46; i <= 50; ++i) nearby[core::peer_id_text(i)] = NearbyEntry{.id = i, .hops = 3};
  // Id 0 comes first by its text but lies two hops away. With 45 one-hop peers ahead of it, it
  // falls outside the 40.
  nearby[core::peer_id_text(0)] = NearbyEntry{.id = 0, .hops = 2};
  lock_state(*a_)->nearby = nearby;
  // here_recipients orders by hop count and cuts at 40. The one-hop peers alone fill every place,
  // from id 1 to id 40, so neither id 0 nor the three-hop ids are chosen.
  const auto ids = here_recipients(*a_);
  ASSERT_EQ(ids.size(), 40u);
  EXPECT_EQ(ids.front(), core::peer_id_text(1));
  EXPECT_EQ(ids.back(), core::peer_id_text(40));
  for (const auto& id : ids) EXPECT_EQ(nearby.at(id).hops, 1) << id;
}

TEST_F(Delivery, GroupPayloadsPassOnlyBetweenMembersOfAnActiveGroup) {
  const std::string group = "g:00000000000000e1";
  // Unknown group at the receiver: dropped whatever the kind, and not acknowledged.
  {
    // Only Ada stores the group at first. Bo has no row for it, which is the unknown-group case.
    auto db = lock_db(*a_);
    EXPECT_TRUE(save_group(db.db(), GroupRow{.id = group, .admin = a_->id(), .members = {a_->id(), b_->id()}, .ver = 1},
                           "Team", "t", 0, 0));
  }
  // The send goes out, but Bo drops the payload before storing it, so Ada receives no ack.
  run(send_message(*a_, group, "text", "to the team", std::nullopt));
  const MessageRow first = messages(*a_, group).back();
  EXPECT_FALSE(message(*b_, first.id).has_value());
  EXPECT_TRUE(payloads_of_kind(*b_, *a_, "ack").empty());

  // A group without the own id is no better.
  {
    // Bo now stores the group, but its member list holds only Ada.
    auto db = lock_db(*b_);
    EXPECT_TRUE(save_group(db.db(), GroupRow{.id = group, .admin = a_->id(), .members = {a_->id()}, .ver = 1}, "Team",
                           "t", 0, 0));
  }
  // The same stored row is delivered again, so the second and third attempts carry the same id as
  // the first.
  run(deliver_message(*a_, group, first, 0));
  EXPECT_FALSE(message(*b_, first.id).has_value());

  {
    // Version 2 adds Bo to the members. From here Bo passes the gate.
    auto db = lock_db(*b_);
    EXPECT_TRUE(save_group(db.db(), GroupRow{.id = group, .admin = a_->id(), .members = {a_->id(), b_->id()}, .ver = 2},
                           "Team", "t", 0, 0));
  }
  run(deliver_message(*a_, group, first, 0));
  auto received = message(*b_, first.id);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->convo, group);
  // Bo's ack raises Ada's row to delivered and is also recorded per member, so group_ack_members
  // lists exactly Bo.
  EXPECT_EQ(message(*a_, first.id)->status, kStatusDelivered);
  {
    auto db = lock_db(*a_);
    EXPECT_EQ(group_ack_members(db.db(), first.id), std::vector<std::string>{b_->id()});
  }
  ASSERT_FALSE(b_->notifier->notices().empty());
  // A group notice takes the group's name as its title and puts the sender's name before the body.
  EXPECT_EQ(b_->notifier->notices().back(), (Notice{.title = "Team", .body = "Ada: to the team"}));
}

TEST_F(Delivery, EnvelopesOverSixteenKibibytesAreDroppedUnread) {
  // A payload whose envelope is exactly 16384 bytes, then the same envelope with one more byte.
  Payload payload = new_payload("text", "", "", std::string("big"), 0);
  // overhead is the payload's JSON plus the seven characters of ,"b":"". Filling b with
  // kMaxSealedPlaintext minus overhead z's makes the envelope exactly 16384 bytes, as asserted
  // next.
  const std::size_t overhead = write_canonical_json(payload).size() + std::string(R"(,"b":"")").size();
  payload["b"] = std::string(core::kMaxSealedPlaintext - overhead, 'z');
  const std::string exact = envelope(*a_, *b_, payload);
  ASSERT_EQ(exact.size(), 16384u);
  // One trailing space makes 16385 bytes. A space would not spoil the JSON, so the drop comes from
  // the size alone.
  deliver_raw(*a_, *b_, exact + " ");
  EXPECT_FALSE(message(*b_, "big").has_value());
  deliver_raw(*a_, *b_, exact);
  ASSERT_TRUE(message(*b_, "big").has_value());
  // The 16384-byte envelope is accepted, but its body is stored clipped to 2000 characters.
  EXPECT_EQ(message(*b_, "big")->body.size(), 2000u);
}

TEST_F(Delivery, AnEnvelopeThatDoesNotOpenLogsOneWarnLine) {
  Json envelope_json = *read_json_object(envelope(*a_, *b_, new_payload("text", "x", "", std::string("t1"), 0)));
  std::string ciphertext = envelope_json["c"];
  // Flipping the first ciphertext character between A and B leaves the envelope valid JSON that no
  // longer opens.
  ciphertext[0] = ciphertext[0] == 'A' ? 'B' : 'A';
  envelope_json["c"] = ciphertext;
  deliver_raw(*a_, *b_, write_canonical_json(envelope_json));
  EXPECT_EQ(warn_lines(), std::vector<std::string>{"undecryptable packet from " + a_->id()});
  EXPECT_FALSE(message(*b_, "t1").has_value());

  // From a sender without a stored row, or addressed to someone else: dropped without a line.
  auto c = open_desk("Cy");
  Json from_stranger = *read_json_object(envelope(*c, *b_, new_payload("text", "x", "", std::string("t2"), 0)));
  deliver_raw(*c, *b_, write_canonical_json(from_stranger));
  // Ada's envelope is sealed for Cy but handed to Bo, which is the addressed-to-someone-else case.
  deliver_raw(*a_, *b_, envelope(*a_, *c, new_payload("text", "x", "", std::string("t3"), 0)));
  // Valid JSON that is an array rather than an object.
  deliver_raw(*a_, *b_, R"(["not","an","object"])");
  // The count is still one, so none of these three drops added a warn line.
  EXPECT_EQ(warn_lines().size(), 1u);
  EXPECT_FALSE(message(*b_, "t2").has_value());
  EXPECT_FALSE(message(*b_, "t3").has_value());
}

// A new peer's first payload can overtake its card on the mesh: the envelope waits for the card
// (at most 60 s, 8 per sender, 32 senders) and is opened once when it comes.
TEST_F(Delivery, AnEnvelopeThatOvertakesItsSendersCardIsOpenedWhenTheCardArrives) {
  auto c = open_desk("Cy");
  give_card(*b_, *c);  // c can seal for b; b knows nothing of c yet
  settle();
  // Both envelopes are held, not stored, because Bo has no card for Cy yet.
  deliver_raw(*c, *b_, envelope(*c, *b_, new_payload("text", "first", "", std::string("e1"), 0)));
  deliver_raw(*c, *b_, envelope(*c, *b_, new_payload("text", "second", "", std::string("e2"), 0)));
  EXPECT_FALSE(message(*b_, "e1").has_value());
  give_card(*c, *b_);
  settle();
  // Cy's card opens the held envelopes. Both are stored in the chat keyed by Cy's id, with Cy as
  // the sender.
  ASSERT_TRUE(message(*b_, "e1").has_value());
  EXPECT_EQ(message(*b_, "e1")->body, "first");
  EXPECT_EQ(message(*b_, "e2")->sender, c->id());
  EXPECT_EQ(messages(*b_, c->id()).size(), 2u);
  // Taken once: the card again opens nothing twice.
  give_card(*c, *b_);
  settle();
  EXPECT_EQ(messages(*b_, c->id()).size(), 2u);

  // Past 60 s the held envelope is gone; the ninth of one sender is not held.
  auto d = open_desk("Di");
  give_card(*b_, *d);
  settle();
  // late is held, and then the clock moves 60001 ms, one millisecond past the 60 s hold.
  deliver_raw(*d, *b_, envelope(*d, *b_, new_payload("text", "late", "", std::string("late"), 0)));
  advance_ms(60'001);
  // d0 to d8 arrive after late has expired. d0 to d7 fill the eight places and d8 is refused. The
  // count of exactly 8 shows that the expired late envelope no longer takes a place.
  for (int i = 0; i < 9; ++i) {
    const std::string id = fmt::format("d{}", i);
    deliver_raw(*d, *b_, envelope(*d, *b_, new_payload("text", id, "", id, 0)));
  }
  give_card(*d, *b_);
  settle();
  EXPECT_FALSE(message(*b_, "late").has_value());
  EXPECT_EQ(messages(*b_, d->id()).size(), 8u);
  EXPECT_FALSE(message(*b_, "d8").has_value());
  EXPECT_TRUE(warn_lines().empty());
}

TEST_F(Delivery, AFloodCountsAsSentOnlyWhenFloodingIsAllowedAndThePeerIsNear) {
  // The scripted pair can only be reached by a flood three hops out.
  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kFlooded, .hops = 3});
  bool routed_only = true;
  run([&]() -> asio::awaitable<void> {
    // A false last argument forbids flooding, so a peer that only a flood could reach counts as
    // not sent.
    routed_only = co_await send_to_peer(*a_, b_->id(), new_payload("typing", "", "", std::nullopt, 0), false);
  }());
  EXPECT_FALSE(routed_only);
  bool flooded = false;
  run([&]() -> asio::awaitable<void> {
    flooded = co_await send_to_peer(*a_, b_->id(), new_payload("typing", "", "", std::nullopt, 0), true);
  }());
  EXPECT_TRUE(flooded);
  auto requests = mesh_->requests();
  ASSERT_GE(requests.size(), 2u);
  // The mesh logged both attempts. Only the later one, which allowed flooding, is marked
  // delivered.
  EXPECT_FALSE(requests[requests.size() - 2].delivered);
  EXPECT_TRUE(requests.back().delivered);
  // A peer out of the nearby list does not count as reached by a flood.
  see(*a_, {});
  run([&]() -> asio::awaitable<void> {
    flooded = co_await send_to_peer(*a_, b_->id(), new_payload("typing", "", "", std::nullopt, 0), true);
  }());
  EXPECT_FALSE(flooded);
}

TEST_F(Delivery, TheOutboxKeepsTwoHundredAndFlushesThemInOrderOnReSighting) {
  // With nobody near, each send_or_queue below lands in Ada's outbox under Bo's id.
  see(*a_, {});
  for (int i = 0; i < 201; ++i) {
    run(send_or_queue(*a_, b_->id(), new_payload("ack", "", "q" + std::to_string(i), std::nullopt, 0)));
  }
  // 201 payloads were queued and 200 are kept. The loop below finds q0 to q199, so the newest,
  // q200, is the one not kept.
  EXPECT_EQ(lock_state(*a_)->outbox[b_->id()].size(), 200u);
  EXPECT_TRUE(payloads(*a_, *b_).empty());
  // The sighting flushes the queue in the order it was filled, and removes Bo's key once the queue
  // is empty.
  see(*a_, {b_.get()});
  auto acks = payloads_of_kind(*a_, *b_, "ack");
  ASSERT_EQ(acks.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(acks[static_cast<std::size_t>(i)]["r"], "q" + std::to_string(i));
  EXPECT_FALSE(lock_state(*a_)->outbox.contains(b_->id()));
}

TEST_F(Delivery, PayloadsThatFailAgainGoBackToTheOutboxInOrder) {
  // A peer without a stored row has no keys: it is seen, but nothing can be sealed for it.
  const std::uint64_t stranger = 0xff;
  const std::string stranger_id = core::peer_id_text(stranger);
  run(send_or_queue(*a_, stranger_id, new_payload("ack", "", "first", std::nullopt, 0)));
  run(send_or_queue(*a_, stranger_id, new_payload("ack", "", "second", std::nullopt, 0)));
  // The sighting comes straight from the mesh as a Nearby event, so the stranger enters the nearby
  // list without any stored row.
  mesh_->push(a_->app->own_id, ble::Nearby{{ble::NearbyReport{.id = stranger, .hops = 1}}});
  settle();
  EXPECT_TRUE(lock_state(*a_)->nearby.contains(stranger_id));
  // Both payloads failed to seal and went back to the queue, first before second, so a failed
  // flush does not reverse the order.
  auto queue = lock_state(*a_)->outbox[stranger_id];
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0]["r"], "first");
  EXPECT_EQ(queue[1]["r"], "second");
}

TEST_F(Delivery, AReSightingResendsPendingAndSentMessagesAndFlushesTheOutbox) {
  // A dropped route still reports the send, so the first message is marked sent although Bo never
  // gets it.
  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kDropped});
  run(send_message(*a_, b_->id(), "text", "lost on the way", std::nullopt));
  const std::string sent = messages(*a_, b_->id()).back().id;
  EXPECT_EQ(message(*a_, sent)->status, kStatusSent);
  // An unreachable route with nobody near leaves the second message pending, and the typing
  // payload waits in the outbox.
  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kUnreachable});
  see(*a_, {});
  advance_ms(10);
  run(send_message(*a_, b_->id(), "text", "never left", std::nullopt));
  const std::string pending = messages(*a_, b_->id()).back().id;
  EXPECT_EQ(message(*a_, pending)->status, kStatusPending);
  run(send_or_queue(*a_, b_->id(), new_payload("typing", "", "", std::nullopt, 0)));

  // The default script restores normal delivery before the re-sighting.
  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{});
  const int changes = a_->notifier->changes();
  see(*a_, {b_.get()});
  EXPECT_EQ(message(*a_, sent)->status, kStatusDelivered);
  EXPECT_EQ(message(*a_, pending)->status, kStatusDelivered);
  // The resend puts the sent message before the pending one, and the flushed outbox comes after
  // both, so typing is last.
  auto order = payloads(*a_, *b_);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[order.size() - 3]["id"], sent);
  EXPECT_EQ(order[order.size() - 2]["id"], pending);
  EXPECT_EQ(order.back()["k"], "typing");
  EXPECT_GT(a_->notifier->changes(), changes);
}

TEST_F(Delivery, TheSameNearbyListAgainCatchesNothingUpAndChangesNothing) {
  // Bo is already in Ada's nearby list, so this call repeats the same list.
  const auto before = mesh_->requests().size();
  const int changes = a_->notifier->changes();
  see(*a_, {b_.get()});
  EXPECT_EQ(mesh_->requests().size(), before);
  EXPECT_EQ(a_->notifier->changes(), changes);
  // last_seen was written once for the first sighting, and not again within the minute.
  const auto first_seen = peer(*a_, b_->id())->last_seen;
  advance_ms(30000);
  see(*a_, {});
  see(*a_, {b_.get()});
  EXPECT_EQ(peer(*a_, b_->id())->last_seen, first_seen);
  advance_ms(30000);
  see(*a_, {});
  see(*a_, {b_.get()});
  EXPECT_EQ(peer(*a_, b_->id())->last_seen, clock_->utc_ms());
  // A stronger signal that changes the label is a change for the page.
  const int again = a_->notifier->changes();
  // An rssi of -50 is at or above -55, so Bo's label becomes Right here where no signal gave
  // Nearby. That is exactly one change.
  mesh_->push(a_->app->own_id, ble::Nearby{{ble::NearbyReport{.rssi = -50, .id = b_->app->own_id, .hops = 1}}});
  settle();
  EXPECT_EQ(a_->notifier->changes(), again + 1);
}

// ---- Mends ----

TEST_F(Delivery, APayloadTooLargeToSealIsRefusedAndItsMessageStaysPending) {
  // 2000 control characters are 12000 bytes of JSON escapes; the quote adds 600 more.
  run(send_message(*b_, a_->id(), "text", std::string(100, '\x01'), std::nullopt));
  // The quoted id is the one Ada stored for Bo's message.
  const std::string quoted = messages(*a_, b_->id()).back().id;
  const auto before = mesh_->requests().size();
  // 2000 escaped control characters plus the quote push the payload past the sealing limit. The
  // row keeps the full body and stays pending, and no mesh request is made.
  run(send_message(*a_, b_->id(), "text", std::string(2000, '\x01'), quoted));
  const MessageRow row = messages(*a_, b_->id()).back();
  EXPECT_EQ(row.body.size(), 2000u);
  EXPECT_EQ(row.status, kStatusPending);
  EXPECT_EQ(mesh_->requests().size(), before);
  ASSERT_EQ(warn_lines().size(), 1u);
  EXPECT_NE(warn_lines()[0].find("too large to seal"), std::string::npos);

  // The outbox does not keep what could never be sent.
  see(*a_, {});
  // The body alone is kMaxSealedPlaintext bytes, so the payload with its other fields cannot fit.
  // It is refused with a second warn line instead of being queued.
  Payload huge = new_payload("ack", std::string(core::kMaxSealedPlaintext, 'x'), "r", std::nullopt, 0);
  run(send_or_queue(*a_, b_->id(), huge));
  EXPECT_FALSE(lock_state(*a_)->outbox.contains(b_->id()));
  EXPECT_EQ(warn_lines().size(), 2u);
}

TEST_F(Delivery, ReceiptsGoOutInPartsOfAtMostFiveHundredIds) {
  std::vector<std::string> ids;
  {
    auto a_db = lock_db(*a_);
    auto b_db = lock_db(*b_);
    for (int i = 0; i < 1200; ++i) {
      // The ids are zero-padded to 20 digits. Ada holds each as delivered and Bo holds each as
      // unread, in Ada's chat on both sides.
      const std::string id = fmt::format("{:020}", i);
      ids.push_back(id);
      EXPECT_TRUE(insert_message(a_db.db(), MessageRow{.id = id,
                                                       .convo = b_->id(),
                                                       .sender = a_->id(),
                                                       .kind = "text",
                                                       .body = "m",
                                                       .ts = i,
                                                       .status = kStatusDelivered,
                                                       .mine = true}));
      EXPECT_TRUE(insert_message(b_db.db(), MessageRow{.id = id,
                                                       .convo = a_->id(),
                                                       .sender = a_->id(),
                                                       .kind = "text",
                                                       .body = "m",
                                                       .ts = i,
                                                       .status = kStatusUnread,
                                                       .mine = false}));
    }
  }
  // Accepting Ada sends Bo's receipts for the 1200 unread ids, split 500, 500 and 200, and raises
  // every one of Ada's rows to read.
  run(accept(*b_, a_->id()));
  auto receipts = payloads_of_kind(*b_, *a_, "read");
  ASSERT_EQ(receipts.size(), 3u);
  EXPECT_EQ(receipts[0]["r"].size(), 500u);
  EXPECT_EQ(receipts[1]["r"].size(), 500u);
  EXPECT_EQ(receipts[2]["r"].size(), 200u);
  for (const Json& receipt : receipts) EXPECT_LE(write_canonical_json(receipt).size(), core::kMaxSealedPlaintext);
  for (const std::string& id : ids) ASSERT_EQ(message(*a_, id)->status, kStatusRead) << id;
}

TEST_F(Delivery, ReceiptsOfLongIdsStayWithinTheSealingLimit) {
  {
    auto b_db = lock_db(*b_);
    for (int i = 0; i < 500; ++i) {
      // There are 500 ids of 64 digits. At least three receipts come out for them, so the split
      // also follows the byte size, not only the 500-id cap.
      EXPECT_TRUE(insert_message(b_db.db(), MessageRow{.id = fmt::format("{:064}", i),
                                                       .convo = a_->id(),
                                                       .sender = a_->id(),
                                                       .kind = "text",
                                                       .body = "m",
                                                       .ts = i,
                                                       .status = kStatusUnread}));
    }
  }
  run(accept(*b_, a_->id()));
  auto receipts = payloads_of_kind(*b_, *a_, "read");
  ASSERT_GE(receipts.size(), 3u);
  std::size_t total = 0;
  for (const Json& receipt : receipts) {
    EXPECT_LE(write_canonical_json(receipt).size(), core::kMaxSealedPlaintext);
    total += receipt["r"].size();
  }
  // The parts together carry all 500 ids, with none lost at a cut.
  EXPECT_EQ(total, 500u);
}

// ---- Preferences and start ----

TEST_F(Delivery, OnlyTheExactValueZeroSwitchesAPreferenceOff) {
  // Only the exact string 0 turns a preference off. Padding, a leading space, an empty value or
  // the word false all leave it on.
  const std::vector<std::pair<std::string, bool>> rows = {{"0", false}, {"00", true}, {"1", true},
                                                          {" 0", true}, {"", true},   {"false", true}};
  for (const auto& [value, want] : rows) {
    set_pref(*a_, "typing", value);
    EXPECT_EQ(pref_enabled(*a_, "typing"), want) << "'" << value << "'";
  }
  // A key that was never stored counts as on.
  EXPECT_TRUE(pref_enabled(*a_, "never-stored"));
}

TEST_F(Delivery, ARestartReadsTheStoredProfileAndAnnouncesStoredPeers) {
  // The folder is moved out before a_ is reset, so the stored database survives for the reopened
  // desk.
  auto folder = std::move(a_->folder);
  const std::uint64_t old_id = a_->app->own_id;
  const auto old_card = mesh_->last_card(old_id);
  a_.reset();
  auto again = open_desk("Ada", std::move(folder));
  EXPECT_EQ(again->app->own_id, old_id);
  // The card version is unchanged, so the restart reuses the stored card rather than building a
  // new version.
  EXPECT_EQ(mesh_->last_card(old_id)->version, old_card->version);
  bool announced = false;
  // Every Contacts command in the batch overwrites announced, so the last one decides. It must
  // list exactly Bo.
  for (auto& command : mesh_->take_commands(old_id)) {
    if (auto* contacts = std::get_if<ble::Contacts>(&command)) {
      announced = contacts->ids == std::vector<std::uint64_t>{b_->app->own_id};
    }
  }
  EXPECT_TRUE(announced);
}

TEST_F(Delivery, AStoredProfileWithAMissingKeyGivesTheDefaultProfile) {
  // The stored JSON has no visible field, and the whole profile is set aside for the default.
  set_pref(*a_, "me", R"({"name":"Ada","emoji":"e","color":1,"status":"","gender":"","interests":[]})");
  // A fresh event stream is joined, and commands already queued are taken away, so the loop below
  // sees only what the start sends.
  auto events = mesh_->join(a_->app->own_id);
  (void)mesh_->take_commands(a_->app->own_id);
  start_messenger(*a_, std::move(events.events));
  settle();
  for (auto& command : mesh_->take_commands(a_->app->own_id))
    EXPECT_FALSE(std::holds_alternative<ble::SetCard>(command));
  // The default profile has an empty name and the default emoji, is visible, and has a colour from
  // 0 to 7.
  EXPECT_EQ(lock_state(*a_)->profile.name, "");
  EXPECT_EQ(lock_state(*a_)->profile.emoji, kDefaultEmoji);
  EXPECT_TRUE(lock_state(*a_)->profile.visible);
  EXPECT_GE(lock_state(*a_)->profile.color, 0);
  EXPECT_LE(lock_state(*a_)->profile.color, 7);
  // The default is not written back, and without a name no card is built.
  auto db = lock_db(*a_);
  EXPECT_EQ(
      get_pref(db.db(), "me"),
      std::optional<std::string>(R"({"name":"Ada","emoji":"e","color":1,"status":"","gender":"","interests":[]})"));
}

}  // namespace
}  // namespace korvane::app::testing_support
