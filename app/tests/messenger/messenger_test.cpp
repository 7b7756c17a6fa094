// Two (and more) messengers over a FakeMesh: real keys, sealing and database files, a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <functional>
#include <thread>

#include "korvane/app/messenger/messenger_store.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

class Messenger : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    std::tie(a_, b_) = open_ada_and_bo();
  }

  // The newest message of a conversation.
  MessageRow last(Desk& desk, std::string_view convo) {
    auto rows = messages(desk, convo);
    EXPECT_FALSE(rows.empty());
    return rows.empty() ? MessageRow{} : rows.back();
  }

  std::string send_text(Desk& from, const Desk& to, std::string text) {
    run(send_message(*from, to.id(), "text", std::move(text), std::nullopt));
    return last(from, to.id()).id;
  }

  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
};

TEST_F(Messenger, TextArrivesUnreadAndItsAckMakesItDelivered) {
  const std::string id = send_text(*a_, *b_, "  hello  ");
  auto sent = message(*a_, id);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->body, "hello");
  EXPECT_EQ(sent->status, kStatusDelivered);
  auto received = message(*b_, id);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->convo, a_->id());
  EXPECT_EQ(received->status, kStatusUnread);
  EXPECT_FALSE(received->mine);
  // Sending accepted the person; the receiver has not accepted yet, so it is a request.
  EXPECT_TRUE(peer(*a_, b_->id())->accepted);
  ASSERT_EQ(b_->notifier->notices().size(), 1u);
  EXPECT_EQ(b_->notifier->notices()[0], (Notice{.title = "Ada (message request)", .body = "hello"}));
}

// The ids of every receipt one desk sent another, receipt by receipt.
std::vector<std::vector<std::string>> receipt_ids(const std::vector<Json>& receipts) {
  std::vector<std::vector<std::string>> out;
  for (const Json& receipt : receipts) out.push_back(receipt["r"].get<std::vector<std::string>>());
  return out;
}

TEST_F(Messenger, ARequestReadIsReceiptedWhenItIsAccepted) {
  const std::string first = send_text(*a_, *b_, "one");
  const std::string second = send_text(*a_, *b_, "two");
  run(set_timer(*a_, b_->id(), 300));  // an inbound system line: never receipted
  // A request is read without a receipt.
  run(open_chat_read(*b_, a_->id()));
  EXPECT_EQ(message(*b_, first)->status, kStatusSeen);
  EXPECT_EQ(message(*a_, first)->status, kStatusDelivered);
  EXPECT_TRUE(payloads_of_kind(*b_, *a_, "read").empty());
  // B looks away, so the next message is still unread when B accepts (an open chat in a focused
  // window reads what arrives).
  run(open_chat_read(*b_, std::nullopt));
  const std::string third = send_text(*a_, *b_, "three");
  // Accepting keeps the request's promise: the unread message is read now, and what was read
  // while it was a request gets its receipt too, exactly those ids.
  run(accept(*b_, a_->id()));
  EXPECT_EQ(receipt_ids(payloads_of_kind(*b_, *a_, "read")),
            (std::vector<std::vector<std::string>>{{third}, {first, second}}));
  for (const std::string& id : {first, second, third}) EXPECT_EQ(message(*a_, id)->status, kStatusRead) << id;
  // Accepted now: reading again owes nothing, and later messages get their receipt on reading.
  run(accept(*b_, a_->id()));
  const std::string fourth = send_text(*a_, *b_, "four");
  run(open_chat_read(*b_, a_->id()));
  EXPECT_EQ(receipt_ids(payloads_of_kind(*b_, *a_, "read")).back(), std::vector<std::string>{fourth});
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "read").size(), 3u);
  EXPECT_EQ(lock_state(*b_)->open_chat_id, std::optional<std::string>(a_->id()));
  run(open_chat_read(*b_, std::nullopt));
  EXPECT_EQ(lock_state(*b_)->open_chat_id, std::nullopt);
}

TEST_F(Messenger, ARequestAcceptedByWritingOrWavingIsReceiptedAlike) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<Result<void>>(AppState&, std::string)> accept_by;
  };
  const std::vector<Case> cases = {
      {"reply", [](AppState& app, std::string peer) { return send_message(app, peer, "text", "hi", std::nullopt); }},
      {"wave", [](AppState& app, std::string peer) { return wave(app, peer); }},
  };
  for (const Case& c : cases) {
    auto reader = open_desk(std::string("Reader ") + c.name);
    exchange_cards(*a_, *reader);
    see(*a_, {b_.get(), reader.get()});
    see(*reader, {a_.get()});
    const std::string read = send_text(*a_, *reader, "read while a request");
    run(open_chat_read(*reader, a_->id()));
    EXPECT_TRUE(payloads_of_kind(*reader, *a_, "read").empty()) << c.name;
    run(c.accept_by(*reader, a_->id()));
    EXPECT_EQ(receipt_ids(payloads_of_kind(*reader, *a_, "read")), std::vector<std::vector<std::string>>{{read}})
        << c.name;
    EXPECT_EQ(message(*a_, read)->status, kStatusRead) << c.name;
  }
}

TEST_F(Messenger, ReceiptsRespectTheReadReceiptsSwitch) {
  set_pref(*b_, "readReceipts", "0");
  const std::string early = send_text(*a_, *b_, "read while a request");
  run(open_chat_read(*b_, a_->id()));
  run(accept(*b_, a_->id()));
  const std::string id = send_text(*a_, *b_, "one");
  run(open_chat_read(*b_, a_->id()));
  EXPECT_EQ(message(*b_, id)->status, kStatusSeen);
  EXPECT_EQ(message(*a_, id)->status, kStatusDelivered);
  EXPECT_EQ(message(*a_, early)->status, kStatusDelivered);
  EXPECT_TRUE(payloads_of_kind(*b_, *a_, "read").empty());
}

TEST_F(Messenger, AcceptGivesReadToTheRequestsUnreadMessages) {
  const std::string id = send_text(*a_, *b_, "one");
  run(accept(*b_, a_->id()));
  EXPECT_EQ(message(*a_, id)->status, kStatusRead);
  EXPECT_TRUE(peer(*b_, a_->id())->accepted);
}

TEST_F(Messenger, AReplyCarriesTheQuoteAndItsAuthor) {
  const std::string original = send_text(*a_, *b_, "line one\nline two");
  run(send_message(*b_, a_->id(), "text", "answer", original));
  const MessageRow reply = last(*a_, b_->id());
  EXPECT_EQ(reply.body, "answer");
  EXPECT_EQ(reply.reply_to, std::optional<std::string>(original));
  EXPECT_EQ(reply.quote, std::optional<std::string>("line one line two"));
  EXPECT_EQ(reply.quote_author, std::optional<std::string>(a_->id()));
  // An unknown id gives no reply fields at all.
  run(send_message(*b_, a_->id(), "text", "plain", std::string("nope")));
  EXPECT_EQ(last(*a_, b_->id()).reply_to, std::nullopt);
}

TEST_F(Messenger, EditWorksForFifteenMinutesExactly) {
  const std::string id = send_text(*a_, *b_, "first");
  advance_ms(900000);
  run(edit(*a_, id, "  second  "));
  EXPECT_EQ(message(*a_, id)->body, "second");
  EXPECT_TRUE(message(*b_, id)->edited);
  EXPECT_EQ(message(*b_, id)->body, "second");
  advance_ms(1);
  run(edit(*a_, id, "third"));
  EXPECT_EQ(message(*a_, id)->body, "second");
  EXPECT_EQ(message(*b_, id)->body, "second");
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "edit").size(), 1u);
}

TEST_F(Messenger, EditsOfBlankUnchangedOrOthersTextsDoNothing) {
  const std::string id = send_text(*a_, *b_, "first");
  run(edit(*a_, id, "   "));
  run(edit(*a_, id, "first"));
  run(edit(*b_, id, "by someone else"));
  EXPECT_TRUE(payloads_of_kind(*a_, *b_, "edit").empty());
  // A peer's edit of a message it did not write changes nothing at the receiver.
  run(send_to_peer(*b_, a_->id(), new_payload("edit", "forged", id, std::nullopt, 0), true));
  EXPECT_EQ(message(*a_, id)->body, "first");
  EXPECT_FALSE(message(*a_, id)->edited);
}

TEST_F(Messenger, DeletingAnothersMessageStaysLocal) {
  const std::string id = send_text(*a_, *b_, "keep me");
  run(delete_message(*b_, id, true));
  EXPECT_FALSE(message(*b_, id).has_value());
  EXPECT_EQ(message(*a_, id)->body, "keep me");
  EXPECT_TRUE(payloads_of_kind(*b_, *a_, "del").empty());
  // A forged deletion from someone who did not write it changes nothing.
  run(send_to_peer(*b_, a_->id(), new_payload("del", "", id, std::nullopt, 0), true));
  EXPECT_EQ(message(*a_, id)->kind, "text");
}

TEST_F(Messenger, DeletingOwnMessageForEveryoneLeavesAPlaceholderOnBothSides) {
  const std::string id = send_text(*a_, *b_, "oops");
  run(react(*b_, id, "x"));
  run(delete_message(*a_, id, true));
  for (Desk* desk : {a_.get(), b_.get()}) {
    auto row = message(*desk, id);
    ASSERT_TRUE(row.has_value()) << desk->name;
    EXPECT_EQ(row->kind, "deleted");
    EXPECT_EQ(row->body, "");
    EXPECT_TRUE(row->reactions.empty());
  }
  const std::string mine_only = send_text(*a_, *b_, "just here");
  run(delete_message(*a_, mine_only, false));
  EXPECT_FALSE(message(*a_, mine_only).has_value());
  EXPECT_TRUE(message(*b_, mine_only).has_value());
}

// Replies keep a copy of what they quote. Once the quoted text is deleted for everyone, or edited,
// no copy on either side holds the old words: every quote reads "Deleted message" or the new text,
// also that of a reply written before the change that comes after it.
TEST_F(Messenger, QuotesFollowAnEditOrADeleteForEveryoneOnBothSides) {
  struct Case {
    const char* name;
    bool remove;
    const char* want;
  };
  for (const Case& c : {Case{"delete", true, "Deleted message"}, Case{"edit", false, "new words"}}) {
    SCOPED_TRACE(c.name);
    const std::string original = send_text(*a_, *b_, "the old words\nof a secret");
    run(send_message(*b_, a_->id(), "text", "an answer", original));
    const std::string answer = last(*b_, a_->id()).id;
    run(send_message(*a_, b_->id(), "text", "my own answer", original));
    const std::string own = last(*a_, b_->id()).id;
    ASSERT_EQ(message(*b_, own)->quote, std::optional<std::string>("the old words of a secret"));
    // Bo's reply written before the change, with his copy of the old words, comes after it.
    Payload late = new_payload("text", "a late answer", "", new_message_id(), now_ms(*b_));
    late["rp"] = original;
    late["rq"] = "the old words of a secret";
    late["ra"] = a_->id();
    if (c.remove) {
      run(delete_message(*a_, original, true));
    } else {
      run(edit(*a_, original, "new\nwords"));
    }
    run(send_to_peer(*b_, a_->id(), late, true));
    EXPECT_EQ(message(*a_, late["id"].get<std::string>())->quote, std::optional<std::string>(c.want));
    for (Desk* desk : {a_.get(), b_.get()}) {
      for (const std::string& id : {answer, own}) {
        EXPECT_EQ(message(*desk, id)->quote, std::optional<std::string>(c.want)) << desk->name << " " << id;
      }
      auto db = lock_db(*desk);
      auto held =
          prepare(db.db(), "SELECT COUNT(*) FROM messages WHERE instr(body, 'old words') OR instr(quote, 'old words')");
      ASSERT_TRUE(held && step(held->get()).value_or(Step::kDone) == Step::kRow);
      EXPECT_EQ(sqlite3_column_int64(held->get(), 0), 0) << desk->name;
    }
  }
}

TEST_F(Messenger, ReactingTwiceWithTheSameEmojiTogglesItOffOnBothSides) {
  const std::string id = send_text(*a_, *b_, "hi");
  run(react(*b_, id, "abcdefghijkl"));
  EXPECT_EQ(message(*b_, id)->reactions.at(b_->id()), "abcdefgh");
  EXPECT_EQ(message(*a_, id)->reactions.at(b_->id()), "abcdefgh");
  run(react(*b_, id, "abcdefgh"));
  EXPECT_TRUE(message(*b_, id)->reactions.empty());
  EXPECT_TRUE(message(*a_, id)->reactions.empty());
  auto sent = payloads_of_kind(*b_, *a_, "react");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["b"], "abcdefgh");
}

TEST_F(Messenger, TypingGoesOutAtMostEveryThreeSecondsAndIsNeverQueued) {
  run(typing(*a_, b_->id()));
  advance_ms(2900);
  run(typing(*a_, b_->id()));
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "typing").size(), 1u);
  advance_ms(100);
  run(typing(*a_, b_->id()));
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "typing").size(), 2u);
  EXPECT_TRUE(lock_state(*b_)->typing_marks.contains(a_->id()));
  // Typing is never flooded.
  for (const auto& [request, payload] : opened_requests(*a_, *b_)) {
    if (json_str(payload, "k") == "typing") {
      EXPECT_FALSE(request.flood);
    }
  }
  // Out of range: nothing is sent and nothing waits.
  see(*a_, {});
  advance_ms(3000);
  run(typing(*a_, b_->id()));
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "typing").size(), 2u);
  EXPECT_FALSE(lock_state(*a_)->outbox.contains(b_->id()));
  run(typing(*a_, "#here"));
}

TEST_F(Messenger, TimerIsClampedAnnouncedAndCarriedByLaterMessages) {
  run(set_timer(*a_, b_->id(), -5));
  EXPECT_EQ(peer(*a_, b_->id())->timer, 0);
  EXPECT_EQ(last(*a_, b_->id()).body, "You turned off disappearing messages");
  EXPECT_EQ(last(*b_, a_->id()).body, "Ada turned off disappearing messages");
  run(set_timer(*a_, b_->id(), 3600));
  EXPECT_EQ(peer(*a_, b_->id())->timer, 3600);
  EXPECT_EQ(peer(*b_, a_->id())->timer, 3600);
  EXPECT_EQ(last(*b_, a_->id()).body, "Ada set messages to disappear after 1 hour");
  EXPECT_EQ(last(*b_, a_->id()).kind, "sys");
  const std::string id = send_text(*a_, *b_, "vanishing");
  EXPECT_EQ(message(*a_, id)->expires, clock_->utc_ms() + 3600000);
  EXPECT_EQ(message(*b_, id)->expires, clock_->utc_ms() + 3600000);
  run(set_timer(*a_, b_->id(), 10000000));
  EXPECT_EQ(peer(*a_, b_->id())->timer, 604800);
}

TEST_F(Messenger, AWaveStaysPendingUntilHandedOver) {
  mesh_->script_both(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kUnreachable});
  see(*a_, {});
  run(wave(*a_, b_->id()));
  const MessageRow pending = last(*a_, b_->id());
  EXPECT_EQ(pending.kind, "wave");
  EXPECT_EQ(pending.status, kStatusPending);
  EXPECT_TRUE(messages(*b_, a_->id()).empty());
  mesh_->script_both(a_->app->own_id, b_->app->own_id, PairScript{});
  see(*a_, {b_.get()});
  EXPECT_EQ(message(*a_, pending.id)->status, kStatusSent);
  auto received = message(*b_, pending.id);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->kind, "wave");
  ASSERT_FALSE(b_->notifier->notices().empty());
  EXPECT_EQ(b_->notifier->notices().back(), (Notice{.title = "Ada", .body = "\xF0\x9F\x91\x8B Waved at you"}));
  // The same wave again is neither stored nor shown again.
  const auto shown = b_->notifier->notices().size();
  run(deliver_message(*a_, b_->id(), pending, 0));
  EXPECT_EQ(b_->notifier->notices().size(), shown);
  // Waving at someone unknown does nothing.
  run(wave(*a_, "00000000000000ff"));
  EXPECT_TRUE(messages(*a_, "00000000000000ff").empty());
}

TEST_F(Messenger, WavesHandedOverAreNotSentAgain) {
  // Ten waves while B is in range: each handed over once (status 1; nothing acknowledges a wave).
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    run(wave(*a_, b_->id()));
    ids.push_back(last(*a_, b_->id()).id);
  }
  for (const std::string& id : ids) EXPECT_EQ(message(*a_, id)->status, kStatusSent);
  ASSERT_EQ(payloads_of_kind(*a_, *b_, "wave").size(), 10u);
  // Minutes of sweeps with B in range, and B seen anew: no wave goes out again.
  for (int minute = 0; minute < 3; ++minute) {
    advance_ms(60'000);
    run(sweep(*a_->app));
    run(sweep(*a_->app));
  }
  see(*a_, {});
  see(*a_, {b_.get()});
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "wave").size(), 10u);
  // A text in the same state (sent, not acknowledged) is still retried.
  mesh_->script(b_->app->own_id, a_->app->own_id, PairScript{.route = Route::kDropped});
  const std::string text = send_text(*a_, *b_, "are you there?");
  EXPECT_EQ(message(*a_, text)->status, kStatusSent);
  advance_ms(60'000);
  run(sweep(*a_->app));
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "text").size(), 2u);
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "wave").size(), 10u);
}

TEST_F(Messenger, APollIsNotifiedWithItsPrefixOnce) {
  const MessageRow poll{.id = "poll00000001",
                        .convo = b_->id(),
                        .sender = a_->id(),
                        .kind = "poll",
                        .body = R"({"q":"Lunch?","o":["Yes","No"]})",
                        .mine = true};
  run(send_to_peer(*a_, b_->id(), message_payload(poll, 0, now_ms(*a_)), true));
  ASSERT_FALSE(b_->notifier->notices().empty());
  EXPECT_EQ(b_->notifier->notices().back(), (Notice{.title = "Ada (message request)", .body = "Poll: Lunch?"}));
}

TEST_F(Messenger, ADuplicateTextIsStoredAndShownOnceButAckedTwice) {
  const std::string id = send_text(*a_, *b_, "twice");
  run(deliver_message(*a_, b_->id(), *message(*a_, id), 0));
  EXPECT_EQ(messages(*b_, a_->id()).size(), 1u);
  EXPECT_EQ(b_->notifier->notices().size(), 1u);
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "ack").size(), 2u);
}

// What a text in a chat costs its receiver's disk, in pages written to the write-ahead log: one
// for its row and one for its entry in each index that holds it (its id, its chat twice for the
// chat's order and the chat list, the unread ones, the searched ones), and a page more where one
// of them splits, which a hundred texts do a few times. Anything else written for each text, such
// as an index no chat text needs, adds a page to every one. Also in a folder where an earlier
// build kept every inbound message's sender in an index, once the messenger starts there.
TEST_F(Messenger, AnInboundTextInAChatWritesItsRowAndItsIndexEntriesOnly) {
  constexpr int kTexts = 100;
  constexpr int kPagesPerText = 6;  // the row and five index entries
  constexpr int kSplitPages = kTexts / 4;
  const auto pages_written = [&] {
    auto db = lock_db(*b_);
    int written = 0;
    int highest = 0;
    EXPECT_EQ(sqlite3_db_status(db.db(), SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 0), SQLITE_OK);
    return written;
  };
  send_text(*a_, *b_, "first");  // the chat's first rows
  for (const bool every_sender_indexed : {false, true}) {
    SCOPED_TRACE(every_sender_indexed ? "every sender indexed before" : "a new folder");
    if (every_sender_indexed) {
      auto db = lock_db(*b_);
      ASSERT_TRUE(exec_batch(db.db(), "CREATE INDEX messages_inbound_sender ON messages(sender) WHERE mine=0"));
      prepare_lookups(db.db());  // as the messenger's start does
    }
    const std::size_t held = messages(*b_, a_->id()).size();
    const int before = pages_written();
    for (int n = 0; n < kTexts; ++n) send_text(*a_, *b_, "text " + std::to_string(n));
    const int written = pages_written() - before;
    ASSERT_EQ(messages(*b_, a_->id()).size(), held + kTexts);
    EXPECT_GE(written, kTexts) << "each text is written";
    EXPECT_LE(written, kTexts * kPagesPerText + kSplitPages);
  }
}

TEST_F(Messenger, AMessageInTheFocusedOpenChatIsReadSilently) {
  run(accept(*b_, a_->id()));
  run(open_chat_read(*b_, a_->id()));
  lock_state(*b_)->focused = true;
  const std::string id = send_text(*a_, *b_, "seen at once");
  EXPECT_EQ(message(*b_, id)->status, kStatusSeen);
  EXPECT_EQ(message(*a_, id)->status, kStatusRead);
  EXPECT_TRUE(b_->notifier->notices().empty());
  // Unfocused, the accepted person's message is shown under their name.
  lock_state(*b_)->focused = false;
  send_text(*a_, *b_, "shown");
  ASSERT_EQ(b_->notifier->notices().size(), 1u);
  EXPECT_EQ(b_->notifier->notices()[0], (Notice{.title = "Ada", .body = "shown"}));
  // With notifications off the message is stored but not shown.
  set_pref(*b_, "notifications", "0");
  const std::string quiet = send_text(*a_, *b_, "quiet");
  EXPECT_TRUE(message(*b_, quiet).has_value());
  EXPECT_EQ(b_->notifier->notices().size(), 1u);
}

TEST_F(Messenger, ABlockedPeersCardsMessagesAndPresenceAreIgnored) {
  set_field(*b_, a_->id(), "blocked", 1);
  EXPECT_TRUE(save_profile(*a_, Profile{.name = "Renamed", .emoji = "e"}));
  give_card(*a_, *b_);
  settle();
  EXPECT_EQ(peer(*b_, a_->id())->name, "Ada");
  const std::string id = send_text(*a_, *b_, "let me in");
  EXPECT_FALSE(message(*b_, id).has_value());
  EXPECT_TRUE(payloads_of_kind(*b_, *a_, "ack").empty());
  see(*b_, {a_.get()});
  EXPECT_FALSE(lock_state(*b_)->nearby.contains(a_->id()));
}

// A peer met in this run becomes a contact of the transport when its row is stored, so its day tag
// is recognised now rather than after a restart; later cards of it change nothing there.
TEST_F(Messenger, ANewPeersCardMakesItAContactOnce) {
  auto cy = open_desk("Cy");
  (void)contacts_sent(*b_);
  give_card(*cy, *b_);
  settle();
  EXPECT_TRUE(save_profile(*cy, Profile{.name = "Cy Two", .emoji = "e"}));
  give_card(*cy, *b_);
  give_card(*a_, *b_);
  settle();
  EXPECT_EQ(peer(*b_, cy->id())->name, "Cy Two");
  EXPECT_EQ(contacts_sent(*b_), (std::vector<std::vector<std::uint64_t>>{{cy->app->own_id}}));
}

TEST_F(Messenger, AnOlderCardReplayedLeavesTheStoredProfile) {
  const auto old_card = mesh_->last_card(a_->app->own_id);
  EXPECT_TRUE(save_profile(*a_, Profile{.name = "Ada Two", .emoji = "e"}));
  give_card(*a_, *b_);
  settle();
  EXPECT_EQ(peer(*b_, a_->id())->name, "Ada Two");
  auto decoded = core::decode_card(as_bytes(old_card->card));
  mesh_->push(b_->app->own_id, ble::Card{.card = *decoded, .raw = old_card->card});
  settle();
  EXPECT_EQ(peer(*b_, a_->id())->name, "Ada Two");
  EXPECT_EQ(to_string(peer(*b_, a_->id())->card), mesh_->last_card(a_->app->own_id)->card);
}

TEST_F(Messenger, ProfileSavesRenewTheCardOnlyWhenItChanges) {
  const auto first = mesh_->last_card(a_->app->own_id);
  EXPECT_EQ(lock_state(*a_)->card_version, first->version);
  EXPECT_TRUE(save_profile(*a_, Profile{.name = "Ada", .emoji = "e", .color = 1}));
  EXPECT_EQ(mesh_->last_card(a_->app->own_id)->version, first->version);
  EXPECT_EQ(mesh_->last_card(a_->app->own_id)->card, first->card);
  EXPECT_TRUE(save_profile(*a_, Profile{.name = "   ", .emoji = "e"}));
  EXPECT_EQ(lock_state(*a_)->profile.name, "Ada");
  EXPECT_TRUE(save_profile(*a_, Profile{.name = "Ada", .emoji = "e", .color = 1, .visible = false}));
  const auto hidden = mesh_->last_card(a_->app->own_id);
  EXPECT_EQ(hidden->version, first->version + 1);
  EXPECT_TRUE(hidden->ghost);
  EXPECT_EQ(lock_state(*a_)->card_version, hidden->version);
  auto db = lock_db(*a_);
  EXPECT_EQ(get_pref(db.db(), "cardVer"), std::optional<std::string>(std::to_string(hidden->version)));
}

TEST_F(Messenger, SetProfileRefusesABadMeWithASentence) {
  auto refused = set_profile(*a_, R"({"name":"X","emoji":"","color":0,"status":"","gender":"","interests":[]})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "The profile is missing \"visible\".");
  EXPECT_EQ(lock_state(*a_)->profile.name, "Ada");
  ASSERT_TRUE(
      set_profile(*a_, R"({"name":" Al ","emoji":"","color":9,"status":"","gender":"M","interests":[],"visible":true})")
          .has_value());
  EXPECT_EQ(lock_state(*a_)->profile.name, "Al");
  EXPECT_EQ(lock_state(*a_)->profile.color, 1);
  EXPECT_EQ(lock_state(*a_)->profile.gender, "m");
}

// Commands of both desks, their inbound tasks and nearby lists run on several threads at once;
// afterwards the rest is finished on this thread, and every message is stored once and delivered.
TEST_F(Messenger, BothSidesSendingFromSeveralThreadsLoseNothing) {
  constexpr int kEach = 12;
  std::atomic<int> done{0};
  auto guard = asio::make_work_guard(io_);
  for (int i = 0; i < kEach; ++i) {
    for (Desk* desk : {a_.get(), b_.get()}) {
      Desk* other = desk == a_.get() ? b_.get() : a_.get();
      asio::co_spawn(
          io_,
          [&done, desk, other, i]() -> asio::awaitable<void> {
            const Result<void> sent =
                co_await send_message(*desk, other->id(), "text", desk->name + std::to_string(i), std::nullopt);
            EXPECT_TRUE(sent);
            co_await typing(*desk, other->id());
            ++done;
          },
          asio::detached);
    }
    mesh_->push(a_->app->own_id, ble::Nearby{{ble::NearbyReport{.id = b_->app->own_id, .hops = 1}}});
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([this] { io_.run(); });
  while (done.load() < 2 * kEach) std::this_thread::yield();
  guard.reset();
  io_.stop();
  for (std::thread& thread : threads) thread.join();
  settle();

  for (Desk* desk : {a_.get(), b_.get()}) {
    Desk* other = desk == a_.get() ? b_.get() : a_.get();
    int own = 0;
    int inbound = 0;
    for (const MessageRow& row : messages(*desk, other->id())) {
      if (row.mine) {
        ++own;
        EXPECT_EQ(row.status, kStatusDelivered) << desk->name << " " << row.body;
      } else {
        ++inbound;
      }
    }
    EXPECT_EQ(own, kEach) << desk->name;
    EXPECT_EQ(inbound, kEach) << desk->name;
  }
}

}  // namespace
}  // namespace korvane::app::testing_support
