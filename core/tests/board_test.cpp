/*
 * Tests the board rules from signing to display: fixed signing vectors, the order in which
 * accept_post checks an incoming body, the storage limits in insert_record, the board file format,
 * removals, id lists, and board_view as the page sees it. Most tests build a vote envelope from a
 * fixed identity, sign it with signed_body, and pass the wrapped body to accept_post with a chosen
 * clock. Where several checks fail at once, the expected rejection shows which check comes first.
 * Store-rule tests skip signing and use hand-made Rec values whose post text matters only where a
 * test sets it.
 */
#include "korvane/core/board.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "korvane/core/base64.hpp"
#include "korvane/core/hex.hpp"
#include "korvane/core/json_fields.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::core {
namespace {

constexpr std::int64_t kTs = 1700000000000;
// The golden view JSON shows exp 1700021600000, so kPostLifetimeMs is 21,600,000 ms here.
constexpr std::int64_t kExp = kTs + kPostLifetimeMs;
// Four bytes that count as two UTF-16 units. The byte and unit counts below, and the 500-unit text
// rows, rely on this.
const std::string kSmile = "\xF0\x9F\x99\x82";

// 32 bytes counting up from first, so first = 0x01 gives 01 to 20 in hex.
Bytes counting_bytes(std::uint8_t first) {
  Bytes out(32);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// X25519 secret 01..20, P-256 scalar 21..40.
const Identity& ann() {
  // Built once and shared. The dereference assumes these secrets are accepted.
  static const Identity identity = *identity_from_secrets(counting_bytes(0x01), counting_bytes(0x21));
  return identity;
}

// Other authors: X25519 secret filled with `n`, scalar ending in `n`.
Identity author_number(std::uint8_t n) {
  // The scalar is all zero except its last byte.
  Bytes scalar(32, 0);
  scalar[31] = n;
  return *identity_from_secrets(Bytes(32, n), scalar);
}

std::string smiles(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kSmile;
  return out;
}

std::string sha256_hex(std::string_view text) { return hex_lower(sha256_parts({as_bytes(text)})); }

// The vote of the published vectors.
Json vote_envelope(const Identity& identity = ann(), std::string_view id = "0123456789abcdef", std::int64_t ts = kTs) {
  // seal_post puts id and a first, as the SealPost test shows. The other members are set here and
  // are the ones the signing vectors cover.
  Json e = seal_post(identity, id);
  e["n"] = "Ann";
  e["e"] = kSmile;
  e["c"] = 3;
  e["k"] = "vote";
  e["ts"] = ts;
  e["exp"] = ts + kPostLifetimeMs;
  e["ti"] = "Lunch?";
  e["t"] = "Pick one / both";
  e["o"] = Json::array({"Pizza", "Soup"});
  return e;
}

Json reply_envelope(const Identity& identity, std::string_view id, std::string_view re, int choice,
                    std::int64_t ts = kTs, std::int64_t exp = kExp) {
  Json e = seal_post(identity, id);
  e["re"] = std::string(re);
  e["ch"] = choice;
  e["ts"] = ts;
  e["exp"] = exp;
  return e;
}

// Signs with the given identity and wraps text and signature, giving the body form accept_post
// takes.
std::string signed_body(const Json& envelope, const Identity& identity = ann()) {
  const SignedPost post = sign_post(identity, envelope);
  return post_wrapper(post.text, post.signature);
}

// Arbitrary distinct link peers; none of them is the peer id of any identity used here.
const std::uint64_t kPeerA = 0xa1;
const std::uint64_t kPeerB = 0xb2;
const std::uint64_t kPeerC = 0xc3;

// The signing and view vectors below all depend on this peer id of the fixed identity.
TEST(BoardVectors, PeerIdOfTheFixedIdentity) { EXPECT_EQ(peer_id_text(ann().peer_id), "ce20cca645f3668b"); }

TEST(BoardVectors, EnvelopeSignatureAndWrapper) {
  const SignedPost post = sign_post(ann(), vote_envelope());
  EXPECT_EQ(post.text.size(), 368u);
  // 368 bytes against 366 units: kSmile takes 4 bytes but only 2 units.
  EXPECT_EQ(utf16_length(post.text), 366u);
  // The signed text escapes '/', so the exact bytes, and the hashes and signature below, depend on
  // that escaping.
  EXPECT_NE(post.text.find(R"("t":"Pick one \/ both")"), std::string::npos) << post.text;
  EXPECT_EQ(sha256_hex(post.text), "7a16ee2f00ebfa3ec273c5f48d4f37dc6c77c702647e61d3b5ad3842498ce2df");
  // A fixed expected signature requires signing to give the same bytes every time for this key and
  // text.
  EXPECT_EQ(post.signature,
            "MEUCIQDgq57Lbhx2lkA1LTFSURQqO/y62ZWYMfTTnVFhiuKeBwIgatikO3pKq6KPLZm/cU33piTl+CY8NK7xBIVonNOOSFk=");
  const std::string wrapper = post_wrapper(post.text, post.signature);
  EXPECT_EQ(wrapper.size(), 537u);
  EXPECT_EQ(sha256_hex(wrapper), "a36eb4112e34af30fd765cf721e33cac9ca69c5d42c9099be19444cc12152f5c");
}

TEST(BoardVectors, RemovalSignature) {
  // A removal signs the text "del:" followed by the id, not the post.
  EXPECT_EQ(removal_text("0123456789abcdef"), "del:0123456789abcdef");
  EXPECT_EQ(sign_removal(ann(), "0123456789abcdef"),
            "MEUCIQCxaM3iyi3H+A5WmaQcRW3ESnFrqhxws/1Qr+iPNZkNkQIgHFGXgFd//0ryLiM9C0fnfbkKf08K5dVeog/seAUoVK4=");
}

TEST(BoardVectors, AcceptanceAtTheEdgesOfTime) {
  const std::string body = signed_body(vote_envelope());
  struct Row {
    std::int64_t now;
    std::optional<BoardReject> want;
  };
  // now = kExp is refused, so exp equal to the clock counts as expired. kTs - 300001 puts ts
  // 300,001 ms ahead of the clock, one more than allowed.
  for (const Row& row :
       {Row{kTs, std::nullopt}, Row{kExp, BoardReject::kExpired}, Row{kTs - 300001, BoardReject::kFromTheFuture}}) {
    Board board;
    auto outcome = accept_post(board, kPeerA, body, row.now, {}, {});
    if (row.want) {
      ASSERT_FALSE(outcome.has_value()) << row.now;
      EXPECT_EQ(outcome.error(), *row.want) << row.now;
      EXPECT_TRUE(board.records.empty());
    } else {
      ASSERT_TRUE(outcome.has_value()) << board_reject_name(outcome.error());
      ASSERT_EQ(board.records.size(), 1u);
      // The stored post is the signed envelope text, not the wrapper, and author is the signer's
      // peer id in text form.
      EXPECT_EQ(board.records[0].post, sign_post(ann(), vote_envelope()).text);
      EXPECT_EQ(board.records[0].author, "ce20cca645f3668b");
      EXPECT_EQ(board.records[0].exp, kExp);
    }
  }
}

TEST(SealPost, DrawsAFreshSixteenDigitId) {
  const Json a = seal_post(ann());
  const Json b = seal_post(ann());
  EXPECT_TRUE(is_id16(a["id"].get<std::string>()));
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_TRUE(json_text(a).starts_with(R"({"id":")" + a["id"].get<std::string>() + R"(","a":)"));
}

TEST(KindCode, MapsWordsBothWays) {
  EXPECT_EQ(kind_code("offer"), 1);
  EXPECT_EQ(kind_code("invite"), 2);
  EXPECT_EQ(kind_code("vote"), 3);
  EXPECT_EQ(kind_code("note"), 0);
  EXPECT_EQ(kind_code(""), 0);
  // Kind words are case sensitive. Unknown words map to 0, and unknown codes such as 9 map back to
  // "note".
  EXPECT_EQ(kind_code("Vote"), 0);
  EXPECT_EQ(kind_word(0), "note");
  EXPECT_EQ(kind_word(3), "vote");
  EXPECT_EQ(kind_word(9), "note");
}

TEST(BoardRejectName, IsTheVariantName) {
  EXPECT_EQ(board_reject_name(BoardReject::kTooLong), "TooLong");
  EXPECT_EQ(board_reject_name(BoardReject::kFromTheFuture), "FromTheFuture");
  EXPECT_EQ(board_reject_name(BoardReject::kNotKept), "NotKept");
}

// One mutation of the vector envelope (or of the body) and what it must give.
struct Mutation {
  std::string name;
  std::function<std::string()> body;
  std::optional<BoardReject> want;  // nothing: kept
  std::int64_t now = kTs;
  // Runs on the empty board before the body is offered, for rows that need a removed id or a
  // stored post.
  std::function<void(Board&)> prepare = [](Board&) {};
  // Author ids passed to accept_post as the blocked list.
  std::vector<std::string> blocked{};
};

std::string body_with(const std::function<void(Json&)>& change) {
  Json e = vote_envelope();
  change(e);
  return signed_body(e);
}

// Signed, then the signature is replaced.
std::string body_with_bad_signature(const std::function<void(Json&)>& change) {
  Json e = vote_envelope();
  change(e);
  // The removal signature is well-formed base64 for the same key but covers other text, so only
  // verification can fail.
  return post_wrapper(sign_post(ann(), e).text, sign_removal(ann(), "0123456789abcdef"));
}

std::string envelope_of_units(std::size_t units) {
  Json e = vote_envelope();
  const std::size_t base = utf16_length(json_text(e));
  // Needs units >= base + 8: for a target of 10000 and a base of 366, the padding is 9626 'z'
  // characters.
  e["zz"] = std::string(units - base - 8, 'z');  // ,"zz":"..." adds 8 units around the padding
  return signed_body(e);
}

void remove_id(Board& board) { set_insert(board.deleted, "0123456789abcdef"); }

class AcceptPostChecks : public testing::TestWithParam<Mutation> {};
// Any refusal other than kNotKept must leave the board exactly as it was. kNotKept comes from the
// store step, which may already have dropped expired records.
TEST_P(AcceptPostChecks, InTheirOrder) {
  const Mutation& m = GetParam();
  Board board;
  m.prepare(board);
  const Board before = board;
  auto outcome = accept_post(board, kPeerA, m.body(), m.now, {}, m.blocked);
  if (m.want) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(board_reject_name(outcome.error()), board_reject_name(*m.want));
    if (*m.want != BoardReject::kNotKept) {
      EXPECT_EQ(board, before);
    }
  } else {
    ASSERT_TRUE(outcome.has_value()) << board_reject_name(outcome.error());
    EXPECT_EQ(board.records.size(), before.records.size() + 1);
  }
}

// The rows fix the order of checks: bad keys beat a removed id, a bad signature beats expiry,
// expiry and an oversize image beat a removed id, and a removed id beats a blocked author.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptPostChecks,
    testing::Values(
        Mutation{"Unchanged", [] { return body_with([](Json&) {}); }, std::nullopt},
        Mutation{"BodyNotJson", [] { return std::string("not json"); }, BoardReject::kNotJson},
        Mutation{"BodyArray", [] { return std::string("[1]"); }, BoardReject::kNotJson},
        Mutation{"ExactlyTenThousandUnits", [] { return envelope_of_units(10000); }, std::nullopt},
        Mutation{"TenThousandAndOneUnits", [] { return envelope_of_units(10001); }, BoardReject::kTooLong},
        Mutation{"LongNonJsonPIsTooLong", [] { return R"({"p":")" + std::string(10001, 'q') + R"("})"; },
                 BoardReject::kTooLong},
        Mutation{"PNotAnObject", [] { return std::string(R"({"p":"[1,2]","g":""})"); }, BoardReject::kNotJson},
        Mutation{"PMissing", [] { return std::string(R"({"g":""})"); }, BoardReject::kNotJson},
        Mutation{"PAsObjectSignedOverItsText",
                 [] {
                   // p may be a JSON object instead of a string when the signature covers its
                   // exact text as written.
                   const SignedPost post = sign_post(ann(), vote_envelope());
                   return R"({"p":)" + post.text + R"(,"g":")" + post.signature + R"("})";
                 },
                 std::nullopt},
        Mutation{"PAsObjectSignedOtherwise",
                 [] {
                   const SignedPost post = sign_post(ann(), vote_envelope());
                   const Json e = vote_envelope();
                   std::vector<std::string> keys;
                   // Inserting each key at the front reverses the member order. The members stay
                   // the same but the text differs, and the refusal shows that the signature is
                   // checked over the bytes as sent, not over a reserialization.
                   for (const auto& [key, value] : e.items()) keys.insert(keys.begin(), key);
                   Json reversed = Json::object();
                   for (const std::string& key : keys) reversed[key] = e[key];
                   return R"({"p":)" + json_text(reversed) + R"(,"g":")" + post.signature + R"("})";
                 },
                 BoardReject::kBadSignature},
        Mutation{"UpperCaseId", [] { return body_with([](Json& e) { e["id"] = "0123456789ABCDEF"; }); },
                 BoardReject::kBadId},
        Mutation{"NumericId", [] { return body_with([](Json& e) { e["id"] = 123; }); }, BoardReject::kBadId},
        Mutation{"XMissing", [] { return body_with([](Json& e) { e.erase("x"); }); }, BoardReject::kBadKeys},
        Mutation{"SNotBase64", [] { return body_with([](Json& e) { e["s"] = "**"; }); }, BoardReject::kBadKeys},
        Mutation{"DeletedIdAndBadKeys", [] { return body_with([](Json& e) { e["x"] = "!"; }); }, BoardReject::kBadKeys,
                 kTs, remove_id},
        Mutation{"UnpaddedKeysAccepted",
                 [] {
                   return body_with([](Json& e) {
                     // Stripping trailing '=' from s shows that unpadded base64 keys are accepted.
                     std::string s = e["s"].get<std::string>();
                     while (s.back() == '=') s.pop_back();
                     e["s"] = s;
                   });
                 },
                 std::nullopt},
        Mutation{"WrongAuthor", [] { return body_with([](Json& e) { e["a"] = "ce7a7d12644c896d"; }); },
                 BoardReject::kWrongAuthor},
        Mutation{"KeysOfAnotherAuthor",
                 [] { return body_with([](Json& e) { e["x"] = encode_base64(author_number(5).x25519_public); }); },
                 BoardReject::kWrongAuthor},
        Mutation{"SignatureNotBase64", [] { return post_wrapper(sign_post(ann(), vote_envelope()).text, "*"); },
                 BoardReject::kBadSignature},
        Mutation{"BadSignature", [] { return body_with_bad_signature([](Json&) {}); }, BoardReject::kBadSignature},
        Mutation{"ExpiredAndBadSignature", [] { return body_with_bad_signature([](Json&) {}); },
                 BoardReject::kBadSignature, kExp},
        Mutation{"SignedByAnotherKey", [] { return signed_body(vote_envelope(), author_number(5)); },
                 BoardReject::kBadSignature},
        Mutation{"ExpEqualsNow", [] { return body_with([](Json&) {}); }, BoardReject::kExpired, kExp},
        Mutation{"ExpOneAfterNow", [] { return body_with([](Json&) {}); }, std::nullopt, kExp - 1},
        Mutation{"LifetimeExactlySixHours", [] { return body_with([](Json& e) { e["exp"] = kExp; }); }, std::nullopt},
        Mutation{"LifetimeOneMore", [] { return body_with([](Json& e) { e["exp"] = kExp + 1; }); },
                 BoardReject::kTooLongLived},
        Mutation{"LifetimeSaturates",
                 [] {
                   return body_with([](Json& e) {
                     // exp - ts overflows int64 here. kTooLongLived shows the lifetime saturates
                     // instead of wrapping to a small or negative value.
                     e["ts"] = std::numeric_limits<std::int64_t>::min();
                     e["exp"] = std::numeric_limits<std::int64_t>::max();
                   });
                 },
                 BoardReject::kTooLongLived},
        Mutation{"ClockNearTheEndOfTime",
                 [] {
                   return body_with([](Json& e) {
                     // With now = max - 10, exp is still after the clock, ts is 990 ms behind it,
                     // and the lifetime is 1000 ms, so nothing overflows and the post is kept.
                     e["ts"] = std::numeric_limits<std::int64_t>::max() - 1000;
                     e["exp"] = std::numeric_limits<std::int64_t>::max();
                   });
                 },
                 std::nullopt, std::numeric_limits<std::int64_t>::max() - 10},
        Mutation{"TsExactlyAllowanceAhead", [] { return body_with([](Json&) {}); }, std::nullopt, kTs - 300000},
        Mutation{"TsOneBeyondAllowance", [] { return body_with([](Json&) {}); }, BoardReject::kFromTheFuture,
                 kTs - 300001},
        Mutation{"TimesAsNumericTexts",
                 [] {
                   return body_with([](Json& e) {
                     // Numeric text with spaces or an exponent is accepted: 1.7000216e12 is
                     // 1,700,021,600,000, which is kExp, so the lifetime is exactly the limit.
                     e["ts"] = " 1700000000000 ";
                     e["exp"] = "1.7000216e12";
                   });
                 },
                 std::nullopt},
        Mutation{"TextOf500Units",
                 [] { return body_with([](Json& e) { e["t"] = std::string(250, 'a') + smiles(125); }); }, std::nullopt},
        Mutation{"TextOf501Units", [] { return body_with([](Json& e) { e["t"] = std::string(501, 'a'); }); },
                 BoardReject::kTextTooLong},
        Mutation{"LongNameAccepted", [] { return body_with([](Json& e) { e["n"] = std::string(40, 'n'); }); },
                 std::nullopt},
        Mutation{"ReplyWithoutChoice",
                 [] {
                   // A reply (one carrying re) must also carry ch.
                   Json e = reply_envelope(ann(), "0123456789abcdef", "fedcba9876543210", 0);
                   e.erase("ch");
                   return signed_body(e);
                 },
                 BoardReject::kBadReply},
        Mutation{"ReplyWithdrawn",
                 [] { return signed_body(reply_envelope(ann(), "0123456789abcdef", "fedcba9876543210", -1)); },
                 std::nullopt},
        Mutation{"ReplyChoiceFour",
                 [] { return signed_body(reply_envelope(ann(), "0123456789abcdef", "fedcba9876543210", 4)); },
                 BoardReject::kBadReply},
        Mutation{"ReplyChoiceAsText",
                 [] {
                   Json e = reply_envelope(ann(), "0123456789abcdef", "fedcba9876543210", 0);
                   // ch given as numeric text is read as the number.
                   e["ch"] = "2";
                   return signed_body(e);
                 },
                 std::nullopt},
        Mutation{"ReplyToBadId",
                 [] { return signed_body(reply_envelope(ann(), "0123456789abcdef", "FEDCBA9876543210", 1)); },
                 BoardReject::kBadReply},
        Mutation{"PostChoiceIgnored", [] { return body_with([](Json& e) { e["ch"] = 99; }); }, std::nullopt},
        Mutation{"ImageOf8008Units", [] { return body_with([](Json& e) { e["im"] = std::string(8008, 'A'); }); },
                 std::nullopt},
        Mutation{"ImageOf8009Units", [] { return body_with([](Json& e) { e["im"] = std::string(8009, 'A'); }); },
                 BoardReject::kImageTooLarge},
        Mutation{"Deleted", [] { return body_with([](Json&) {}); }, BoardReject::kDeleted, kTs, remove_id},
        Mutation{"ExpiredBeatsDeleted", [] { return body_with([](Json&) {}); }, BoardReject::kExpired, kExp, remove_id},
        Mutation{"ImageTooLargeBeatsDeleted",
                 [] { return body_with([](Json& e) { e["im"] = std::string(8009, 'A'); }); },
                 BoardReject::kImageTooLarge, kTs, remove_id},
        Mutation{"Blocked",
                 [] { return body_with([](Json&) {}); },
                 BoardReject::kBlocked,
                 kTs,
                 [](Board&) {},
                 {"0000000000000001", "ce20cca645f3668b"}},
        Mutation{"DeletedBeatsBlocked",
                 [] { return body_with([](Json&) {}); },
                 BoardReject::kDeleted,
                 kTs,
                 remove_id,
                 {"ce20cca645f3668b"}},
        Mutation{"AlreadyStored", [] { return body_with([](Json&) {}); }, BoardReject::kNotKept, kTs,
                 [](Board& board) { (void)accept_post(board, kPeerB, signed_body(vote_envelope()), kTs, {}, {}); }},
        Mutation{"SecondPostWithinTenMinutes",
                 [] { return signed_body(vote_envelope(ann(), "1111111111111111", kTs - 599999)); },
                 BoardReject::kNotKept, kTs,
                 [](Board& board) { (void)accept_post(board, kPeerB, signed_body(vote_envelope()), kTs, {}, {}); }}),
    [](const auto& info) { return info.param.name; });

TEST(AcceptPost, PassesOnToLinkedPeersButNotSenderOrAuthor) {
  const Identity bob = author_number(7);
  Board board;
  // The list holds the sender, the author and two others, in an order the result must follow.
  const std::vector<std::uint64_t> linked = {kPeerA, bob.peer_id, kPeerB, kPeerC};
  auto outcome = accept_post(board, kPeerA, signed_body(vote_envelope(bob), bob), kTs, linked, {});
  ASSERT_TRUE(outcome.has_value());
  // kPeerA is the sender and bob is the author, so only kPeerB and kPeerC get the post, in list
  // order.
  ASSERT_EQ(outcome->size(), 2u);
  EXPECT_EQ((*outcome)[0].peer, kPeerB);
  EXPECT_EQ((*outcome)[1].peer, kPeerC);
  const auto* item = std::get_if<PostItem>(&(*outcome)[0].item);
  ASSERT_NE(item, nullptr);
  const SignedPost post = sign_post(bob, vote_envelope(bob));
  EXPECT_EQ(item->body, post_wrapper(post.text, post.signature));

  // From its own author: every other linked peer, never back to the author.
  Board second;
  // When the author sends it, only the author is skipped, so kPeerA, kPeerB and kPeerC follow in
  // list order.
  auto from_author = accept_post(second, bob.peer_id, signed_body(vote_envelope(bob), bob), kTs, linked, {});
  ASSERT_TRUE(from_author.has_value());
  ASSERT_EQ(from_author->size(), 3u);
  EXPECT_EQ((*from_author)[0].peer, kPeerA);
}

TEST(AcceptPost, RefusalAfterTheStoreStepStillDropsExpiredRecords) {
  Board board;
  board.records.push_back(Rec{.id = "aaaaaaaaaaaaaaaa", .author = "x", .exp = kTs - 1});
  board.records.push_back(Rec{.id = "0123456789abcdef", .author = "y", .exp = kTs + 5});
  // The new post is refused because its id is already held, yet the record that expired at kTs - 1
  // is still gone afterwards.
  auto outcome = accept_post(board, kPeerA, signed_body(vote_envelope()), kTs, {}, {});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), BoardReject::kNotKept);
  ASSERT_EQ(board.records.size(), 1u);
  EXPECT_EQ(board.records[0].author, "y");
}

// Records for the store rules: the envelope text does not matter there.
Rec post_rec(std::string id, std::string author, std::int64_t ts, std::int64_t exp = 0) {
  // An exp of 0 means "use ts plus the lifetime", so a test cannot ask for exp 0 itself.
  return Rec{.id = std::move(id),
             .ts = ts,
             .post = "{}",
             .author = std::move(author),
             .sig = "",
             .exp = exp == 0 ? ts + kPostLifetimeMs : exp};
}
Rec reply_rec(std::string id, std::string author, std::string re, std::int64_t ts, std::int64_t exp = kExp) {
  Rec r = post_rec(std::move(id), std::move(author), ts, exp);
  r.re = std::move(re);
  return r;
}
std::string id_of(int n) {
  char buffer[17];
  // 16 zero-padded lowercase hex digits plus the terminating NUL: id_of(255) is
  // "00000000000000ff".
  std::snprintf(buffer, sizeof buffer, "%016x", n);
  return buffer;
}
std::vector<std::string> ids_in(const Board& board) {
  std::vector<std::string> out;
  for (const Rec& r : board.records) out.push_back(r.id);
  return out;
}

TEST(InsertRecord, ExpiryAtNowSurvivesButIsNotLive) {
  Board board;
  // Inserting at kTs + 10 keeps id 1, whose exp equals the clock, but live_records at the same
  // time leaves it out. Inserting at kTs + 11 drops it.
  ASSERT_TRUE(insert_record(board, post_rec(id_of(1), "a", kTs, kTs + 10), kTs));
  ASSERT_TRUE(insert_record(board, post_rec(id_of(2), "b", kTs, kTs + 20), kTs + 10));
  EXPECT_EQ(ids_in(board), (std::vector<std::string>{id_of(1), id_of(2)}));
  EXPECT_EQ(live_records(board, kTs + 10).size(), 1u);
  ASSERT_TRUE(insert_record(board, post_rec(id_of(3), "c", kTs, kTs + 30), kTs + 11));
  EXPECT_EQ(ids_in(board), (std::vector<std::string>{id_of(2), id_of(3)}));
}

TEST(InsertRecord, PostSpacingPerAuthor) {
  struct Row {
    std::string name;
    std::int64_t offset;
    bool kept;
  };
  for (const Row& row :
       {Row{"ExactlyTenMinutesLater", 600000, true}, Row{"OneMsShortLater", 599999, false},
        Row{"OneMsShortEarlier", -599999, false}, Row{"TenMinutesEarlier", -600000, true}, Row{"SameTime", 0, false}}) {
    Board board;
    ASSERT_TRUE(insert_record(board, post_rec(id_of(1), "a", kTs), kTs));
    EXPECT_EQ(insert_record(board, post_rec(id_of(2), "a", kTs + row.offset), kTs), row.kept) << row.name;
    EXPECT_TRUE(insert_record(board, post_rec(id_of(3), "b", kTs + row.offset), kTs)) << row.name;
  }
}

TEST(InsertRecord, SpacingDoesNotOverflowOnExtremeTimes) {
  Board board;
  // The two ts values are further apart than int64 can express, so the spacing check must not wrap
  // into a small gap.
  ASSERT_TRUE(insert_record(board, post_rec(id_of(1), "a", std::numeric_limits<std::int64_t>::min(), kExp), kTs));
  EXPECT_TRUE(insert_record(board, post_rec(id_of(2), "a", std::numeric_limits<std::int64_t>::max(), kExp), kTs));
}

TEST(InsertRecord, DuplicateIdRefused) {
  Board board;
  ASSERT_TRUE(insert_record(board, post_rec(id_of(1), "a", kTs), kTs));
  // The id is already held, so even a reply from another author is refused.
  EXPECT_FALSE(insert_record(board, reply_rec(id_of(1), "b", id_of(9), kTs), kTs));
  EXPECT_EQ(board.records.size(), 1u);
}

TEST(InsertRecord, HundredAndFirstPostEvictsSmallestExpFirstOnATie) {
  Board board;
  for (int i = 0; i < 100; ++i) {
    // Posts 10 and 20 share the smallest exp; 10 comes first in the list.
    const std::int64_t exp = (i == 10 || i == 20) ? kExp - 100 : kExp + i;
    ASSERT_TRUE(insert_record(board, post_rec(id_of(i), "author" + std::to_string(i), kTs, exp), kTs));
  }
  ASSERT_TRUE(insert_record(board, reply_rec(id_of(500), "r", id_of(10), kTs), kTs));
  // The new post goes to the end of the list.
  ASSERT_TRUE(insert_record(board, post_rec(id_of(100), "new", kTs), kTs));
  const auto ids = ids_in(board);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id_of(10)), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id_of(20)), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id_of(500)), 1) << "the evicted post's reply stays";
  EXPECT_EQ(ids.back(), id_of(100));
}

TEST(InsertRecord, ReplyReplacesOnlyAnEarlierReply) {
  Board board;
  ASSERT_TRUE(insert_record(board, post_rec(id_of(1), "a", kTs), kTs));
  // Each author keeps one reply per post. A later reply replaces it only with a strictly greater
  // ts, so id 5 replaces id 2 while ids 3 and 4 are refused.
  ASSERT_TRUE(insert_record(board, reply_rec(id_of(2), "b", id_of(1), kTs + 5), kTs));
  EXPECT_FALSE(insert_record(board, reply_rec(id_of(3), "b", id_of(1), kTs + 5), kTs)) << "same ts";
  EXPECT_FALSE(insert_record(board, reply_rec(id_of(4), "b", id_of(1), kTs + 4), kTs)) << "older";
  ASSERT_TRUE(insert_record(board, reply_rec(id_of(5), "b", id_of(1), kTs + 6), kTs));
  EXPECT_EQ(ids_in(board), (std::vector<std::string>{id_of(1), id_of(5)}));
  // Another author's reply and the same author's reply to another post are separate.
  ASSERT_TRUE(insert_record(board, reply_rec(id_of(6), "c", id_of(1), kTs), kTs));
  EXPECT_EQ(board.records.size(), 3u);
}

TEST(InsertRecord, ThreeHundredAndFirstReplyRefused) {
  Board board;
  ASSERT_TRUE(insert_record(board, post_rec(id_of(1), "a", kTs), kTs));
  for (int i = 0; i < 300; ++i) {
    // 300 replies from distinct authors fill the post's reply limit.
    ASSERT_TRUE(insert_record(board, reply_rec(id_of(1000 + i), "r" + std::to_string(i), id_of(1), kTs), kTs));
  }
  EXPECT_FALSE(insert_record(board, reply_rec(id_of(5000), "late", id_of(1), kTs), kTs));
  // An existing author may still change their reply: the old one goes, the new one takes its place.
  EXPECT_TRUE(insert_record(board, reply_rec(id_of(5001), "r7", id_of(1), kTs + 1), kTs));
  // 301 is the post plus 300 replies: r7's new reply took the place of its old one without adding
  // to the count.
  EXPECT_EQ(board.records.size(), 301u);
}

TEST(InsertRecord, OrphanRepliesBoundedEvictingSmallestExp) {
  Board board;
  for (int i = 0; i < 400; ++i) {
    // Each a reply to a post this board never saw; 100 and 200 share the smallest exp.
    const std::int64_t exp = (i == 100 || i == 200) ? kExp - 50 : kExp + i;
    ASSERT_TRUE(insert_record(board, reply_rec(id_of(i), "r", id_of(10000 + i), kTs, exp), kTs));
  }
  ASSERT_TRUE(insert_record(board, reply_rec(id_of(400), "r", id_of(20000), kTs), kTs));
  auto ids = ids_in(board);
  EXPECT_EQ(ids.size(), 400u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id_of(100)), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id_of(200)), 1);
  EXPECT_EQ(ids.back(), id_of(400));

  // Replies whose post is stored do not count, and do not get evicted.
  ASSERT_TRUE(insert_record(board, post_rec(id_of(30000), "p", kTs, kExp - 1000), kTs));
  // This reply has a smaller exp than any orphan but is not one, so the next orphan evicts id 200,
  // now the smallest orphan exp at kExp - 50.
  ASSERT_TRUE(insert_record(board, reply_rec(id_of(30001), "q", id_of(30000), kTs, kExp - 1000), kTs));
  EXPECT_EQ(board.records.size(), 402u);
  ASSERT_TRUE(insert_record(board, reply_rec(id_of(401), "r", id_of(20001), kTs), kTs));
  ids = ids_in(board);
  EXPECT_EQ(ids.size(), 402u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id_of(30001)), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id_of(200)), 0);
}

TEST(InsertRecord, RepliesRefusedOnceEnvelopesTotalFourMiB) {
  Board board;
  const std::size_t size = 100000;
  // 41 replies of 100,000 bytes: 4,100,000 bytes, under 4 MiB (4,194,304).
  for (int i = 0; i < 41; ++i) {
    Rec r = reply_rec(id_of(i), "r" + std::to_string(i), id_of(1000 + i), kTs);
    r.post = std::string(size, ' ');
    ASSERT_TRUE(insert_record(board, std::move(r), kTs)) << i;
  }
  Rec over = reply_rec(id_of(100), "late", id_of(2000), kTs);
  over.post = std::string(size, ' ');
  // A 42nd reply would bring the total to 4,200,000 bytes, over the 4,194,304 limit.
  EXPECT_FALSE(insert_record(board, over, kTs));
  // An author replacing their own reply is measured without the reply it replaces, and a
  // refusal keeps the earlier reply.
  Rec replacement = reply_rec(id_of(101), "r3", id_of(1003), kTs + 1);
  replacement.post = std::string(size, ' ');
  // 4,100,000 - 100,000 + 100,000 stays at 4,100,000, so the replacement fits.
  EXPECT_TRUE(insert_record(board, replacement, kTs));
  Rec bigger = reply_rec(id_of(102), "r4", id_of(1004), kTs + 1);
  bigger.post = std::string(size + 100000, ' ');
  // 4,100,000 - 100,000 + 200,000 = 4,200,000, over the limit, so r4's earlier reply (id 4) is
  // kept.
  EXPECT_FALSE(insert_record(board, bigger, kTs));
  auto ids = ids_in(board);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id_of(4)), 1);
  // Posts keep their own limit.
  Rec post = post_rec(id_of(200), "p", kTs);
  post.post = std::string(size, ' ');
  EXPECT_TRUE(insert_record(board, post, kTs));
}

TEST(DropExpiredRecords, CountsWhatWent) {
  Board board;
  board.records = {post_rec(id_of(1), "a", kTs, kTs + 1), post_rec(id_of(2), "b", kTs, kTs + 2),
                   reply_rec(id_of(3), "c", id_of(2), kTs, kTs)};
  // Only id 3 goes, since its exp kTs is before the clock. id 1, whose exp equals kTs + 1, stays,
  // and a second call finds nothing to drop.
  EXPECT_EQ(drop_expired_records(board, kTs + 1), 1u);
  EXPECT_EQ(drop_expired_records(board, kTs + 1), 0u);
  EXPECT_EQ(ids_in(board), (std::vector<std::string>{id_of(1), id_of(2)}));
}

TEST(LiveRecords, NewestFirstStableOnTies) {
  Board board;
  board.records = {post_rec(id_of(1), "a", kTs + 1), post_rec(id_of(2), "b", kTs + 3),
                   reply_rec(id_of(3), "c", id_of(1), kTs + 1), post_rec(id_of(4), "d", kTs + 3),
                   post_rec(id_of(5), "e", kTs, kTs + 2)};
  std::vector<std::string> ids;
  for (const Rec* r : live_records(board, kTs + 2)) ids.push_back(r->id);
  // At kTs + 2, id 5 has exp equal to the clock and is not live. The rest sort by ts descending
  // and keep list order on ties: 2 before 4, and 1 before 3. Replies are included.
  EXPECT_EQ(ids, (std::vector<std::string>{id_of(2), id_of(4), id_of(1), id_of(3)}));
}

TEST(RemovePost, TakesThePostAndItsRepliesKeepingOrder) {
  Board board;
  board.records = {post_rec(id_of(1), "a", kTs), reply_rec(id_of(2), "b", id_of(1), kTs), post_rec(id_of(3), "c", kTs),
                   reply_rec(id_of(4), "d", id_of(3), kTs), reply_rec(id_of(5), "e", id_of(1), kTs)};
  remove_post(board, id_of(1));
  EXPECT_EQ(ids_in(board), (std::vector<std::string>{id_of(3), id_of(4)}));
  // Removing records adds nothing to deleted; removal ids are recorded by other calls.
  EXPECT_TRUE(board.deleted.empty());
}

TEST(BoardFile, WritesTheGoldenText) {
  Board board;
  board.records = {post_rec("0123456789abcdef", "ce20cca645f3668b", 5, 7),
                   reply_rec("1111111111111111", "00000000000000ff", "0123456789abcdef", -1, 9)};
  board.records[0].post = R"({"t":"a/b"})";
  board.records[0].sig = "MEU=";
  board.deleted = {"ffff", "0000"};
  const std::string text = board_to_json(board);
  // Fixed member order with re always written. deleted comes out sorted although it was given
  // "ffff" first. The '/' inside post is not escaped in this format, and a negative ts is kept.
  EXPECT_EQ(text, R"({"records":[{"id":"0123456789abcdef","author":"ce7a7d12644c896c","post":"{\"t\":\"a/b\"}",)"
                  R"("sig":"MEU=","ts":5,"exp":7,"re":""},{"id":"1111111111111111","author":"00000000000000ff",)"
                  R"("post":"{}","sig":"","ts":-1,"exp":9,"re":"0123456789abcdef"}],"deleted":["0000","ffff"]})");
  auto back = parse_board(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, board);
  EXPECT_EQ(board_to_json(*back), text);
}

// A kept or loaded record writes its post from the escaped text made when it was kept; one without
// that cache escapes the post at each write. Both give the same bytes, escapes of every kind
// included.
TEST(BoardFile, RecordsWithAndWithoutCacheWriteTheSameText) {
  Board board;
  board.records = {post_rec("0123456789abcdef", "ce20cca645f3668b", 5, 7)};
  board.records[0].post = "{\"t\":\"a/b \\\\ \\\" \\n \x01 \xC3\xA9\",\"u\":\"" + std::string(40, 'x') + "\"}";
  const std::string expected = R"({"records":[{"id":"0123456789abcdef","author":"ce7a7d12644c896c","post":)"
                               R"("{\"t\":\"a/b \\\\ \\\" \\n \u0001 )"
                               "\xC3\xA9"
                               R"(\",\"u\":\")" +
                               std::string(40, 'x') + R"(\"}","sig":"","ts":5,"exp":7,"re":""}],"deleted":[]})";
  EXPECT_EQ(board_to_json(board), expected);
  auto loaded = parse_board(expected);
  ASSERT_TRUE(loaded.has_value());
  // Both parse_board and insert_record give records a cache, and all three writes must match the
  // text built without one.
  ASSERT_NE(loaded->records[0].cache, nullptr);
  EXPECT_EQ(board_to_json(*loaded), expected);
  Board kept;
  ASSERT_TRUE(insert_record(kept, board.records[0], 5));
  ASSERT_NE(kept.records[0].cache, nullptr);
  EXPECT_EQ(board_to_json(kept), expected);
}

TEST(BoardFile, EmptyBoard) {
  EXPECT_EQ(board_to_json(Board{}), R"({"records":[],"deleted":[]})");
  EXPECT_EQ(parse_board(R"({"records":[],"deleted":[]})"), Board{});
}

struct FileRow {
  std::string name;
  std::string text;
  bool reads;
};
class ParseBoard : public testing::TestWithParam<FileRow> {};
TEST_P(ParseBoard, ReadsOnlyWellFormedFiles) { EXPECT_EQ(parse_board(GetParam().text).has_value(), GetParam().reads); }
// One record with every required member; extra text is spliced in before the closing brace.
#define KOR_REC(extra) R"({"id":"i","author":"a","post":"{}","sig":"s","ts":1,"exp":2)" extra "}"
// Both top members are required. Duplicate keys are refused at any depth, even inside ignored
// members, but sibling objects may share keys. ts must be an integer, and 9223372036854775808 is
// one past the int64 maximum. re may be absent but not null. A byte order mark, trailing text and
// 40 nested arrays are all refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseBoard,
    testing::Values(
        FileRow{"Minimal", R"({"records":[],"deleted":[]})", true},
        FileRow{"RecordWithoutRe", R"({"records":[)" KOR_REC("") R"(],"deleted":[]})", true},
        FileRow{"OtherMembersIgnored", R"({"v":1,"records":[)" KOR_REC(R"(,"zz":[1])") R"(],"deleted":["x"],"w":{}})",
                true},
        FileRow{"WithoutDeleted", R"({"records":[]})", false}, FileRow{"WithoutRecords", R"({"deleted":[]})", false},
        FileRow{"RepeatedTopMember", R"({"records":[],"deleted":[],"records":[]})", false},
        FileRow{"RepeatedRecordMember", R"({"records":[)" KOR_REC(R"(,"ts":1)") R"(],"deleted":[]})", false},
        FileRow{"RepeatedIgnoredMember", R"({"records":[],"deleted":[],"z":{"a":1,"a":2}})", false},
        FileRow{"SameKeyInSiblingObjects", R"({"records":[)" KOR_REC("") "," KOR_REC("") R"(],"deleted":[]})", true},
        FileRow{"TsAsText",
                R"({"records":[{"id":"i","author":"a","post":"{}","sig":"s","ts":"1","exp":2}],"deleted":[]})", false},
        FileRow{"TsAsFloat",
                R"({"records":[{"id":"i","author":"a","post":"{}","sig":"s","ts":1.0,"exp":2}],"deleted":[]})", false},
        FileRow{
            "ExpBeyondI64",
            R"({"records":[{"id":"i","author":"a","post":"{}","sig":"s","ts":1,"exp":9223372036854775808}],"deleted":[]})",
            false},
        FileRow{"ReNull", R"({"records":[)" KOR_REC(R"(,"re":null)") R"(],"deleted":[]})", false},
        FileRow{"IdMissing", R"({"records":[{"author":"a","post":"{}","sig":"s","ts":1,"exp":2}],"deleted":[]})",
                false},
        FileRow{"DeletedNumber", R"({"records":[],"deleted":[1]})", false},
        FileRow{"RecordsObject", R"({"records":{},"deleted":[]})", false}, FileRow{"RootArray", R"([])", false},
        FileRow{"Empty", "", false}, FileRow{"TrailingText", R"({"records":[],"deleted":[]} x)", false},
        FileRow{"ByteOrderMark", "\xEF\xBB\xBF{\"records\":[],\"deleted\":[]}", false},
        FileRow{"DeepNesting", R"({"records":[],"deleted":[],"z":)" + std::string(40, '[') + std::string(40, ']') + "}",
                false}),
    [](const auto& info) { return info.param.name; });
#undef KOR_REC

TEST(BoardFile, LoadedRecordsAreViewedWithoutCheckingAgain) {
  Board board;
  ASSERT_TRUE(accept_post(board, kPeerA, signed_body(vote_envelope()), kTs, {}, {}).has_value());
  auto back = parse_board(board_to_json(board));
  ASSERT_TRUE(back.has_value());
  ASSERT_NE(back->records[0].cache, nullptr);
  // A reloaded board must give the same view as the board that ran the full acceptance checks.
  EXPECT_EQ(board_view(*back, kTs, "", {}), board_view(board, kTs, "", {}));
}

TEST(Removal, ValidRemovalTravelsOnce) {
  const Identity bob = author_number(7);
  Board board;
  ASSERT_TRUE(accept_post(board, kPeerA, signed_body(vote_envelope(bob), bob), kTs, {}, {}).has_value());
  ASSERT_TRUE(accept_post(board, kPeerA, signed_body(reply_envelope(ann(), "2222222222222222", "0123456789abcdef", 1)),
                          kTs, {}, {})
                  .has_value());
  ASSERT_TRUE(
      accept_post(board, kPeerA, signed_body(vote_envelope(ann(), "3333333333333333")), kTs, {}, {}).has_value());
  // Bob wrote post 0123456789abcdef, so only his removal signature counts. Ann's reply
  // 2222222222222222 to it goes with it, and only her own post 3333333333333333 remains.
  const std::string signature = sign_removal(bob, "0123456789abcdef");
  const std::vector<std::uint64_t> linked = {kPeerA, kPeerB};
  auto items = accept_removal(board, kPeerA, "0123456789abcdef", signature, linked);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  // Only the sender, kPeerA, is skipped.
  EXPECT_EQ((*items)[0].peer, kPeerB);
  const auto* removal = std::get_if<RemovalItem>(&(*items)[0].item);
  ASSERT_NE(removal, nullptr);
  EXPECT_EQ(removal->id, "0123456789abcdef");
  EXPECT_EQ(removal->signature, signature);
  EXPECT_EQ(ids_in(board), (std::vector<std::string>{"3333333333333333"}));
  EXPECT_TRUE(board.deleted.contains("0123456789abcdef"));
  // Again: nothing to remove, not passed on.
  EXPECT_FALSE(accept_removal(board, kPeerB, "0123456789abcdef", signature, linked).has_value());
  // The post is now refused as removed.
  auto again = accept_post(board, kPeerA, signed_body(vote_envelope(bob), bob), kTs, {}, {});
  ASSERT_FALSE(again.has_value());
  // Once the id is in deleted, the same signed post is refused as removed.
  EXPECT_EQ(again.error(), BoardReject::kDeleted);
}

TEST(Removal, RefusedUnlessTheAuthorSigned) {
  Board board;
  ASSERT_TRUE(accept_post(board, kPeerA, signed_body(vote_envelope()), kTs, {}, {}).has_value());
  const Board before = board;
  struct Row {
    std::string name;
    std::string id;
    std::string signature;
  };
  // Each row is refused and leaves the board unchanged: wrong signer, signature over another id,
  // non-base64 text, empty text, and an id the board does not hold.
  for (const Row& row : {Row{"OtherAuthor", "0123456789abcdef", sign_removal(author_number(7), "0123456789abcdef")},
                         Row{"OtherId", "0123456789abcdef", sign_removal(ann(), "0123456789abcdee")},
                         Row{"NotBase64", "0123456789abcdef", "***"}, Row{"Empty", "0123456789abcdef", ""},
                         Row{"UnknownId", "0123456789abcdee", sign_removal(ann(), "0123456789abcdee")}}) {
    EXPECT_FALSE(removal_is_valid(board, row.id, row.signature)) << row.name;
    EXPECT_FALSE(accept_removal(board, kPeerA, row.id, row.signature, std::vector<std::uint64_t>{kPeerB}).has_value())
        << row.name;
    EXPECT_EQ(board, before) << row.name;
  }
}

TEST(Removal, PastTheCapStillAppliesAndTravelsUnrecorded) {
  Board board;
  for (int i = 0; i < static_cast<int>(kMaxDeletedIds); ++i) set_insert(board.deleted, id_of(i));
  ASSERT_TRUE(accept_post(board, kPeerA, signed_body(vote_envelope()), kTs, {}, {}).has_value());
  // With deleted already at kMaxDeletedIds, the removal still takes the post and is passed on, but
  // its id is not added.
  auto items = accept_removal(board, kPeerA, "0123456789abcdef", sign_removal(ann(), "0123456789abcdef"),
                              std::vector<std::uint64_t>{kPeerB});
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 1u);
  EXPECT_TRUE(board.records.empty());
  EXPECT_EQ(board.deleted.size(), kMaxDeletedIds);
  EXPECT_FALSE(board.deleted.contains("0123456789abcdef"));
  // record_removal returns true when the id is already held, even at the cap, and false when a new
  // id does not fit.
  EXPECT_TRUE(record_removal(board, id_of(5)));  // already held
  EXPECT_FALSE(record_removal(board, "ffffffffffffffff"));
}

TEST(IdLists, CappedAtFourHundredEachWay) {
  std::vector<std::string> ids;
  for (int i = 0; i < 500; ++i) ids.push_back(id_of(i));
  const Json array = ids_to_json(ids);
  ASSERT_EQ(array.size(), 400u);
  EXPECT_EQ(array[399], id_of(399));
  Json payload = Json::object();
  payload["ids"] = ids;
  const auto read = ids_from_json(payload);
  ASSERT_EQ(read.size(), 400u);
  EXPECT_EQ(read[0], id_of(0));
}

TEST(IdLists, FromJsonReadsOddElementsAsText) {
  EXPECT_TRUE(ids_from_json(*parse_json(R"({})")).empty());
  EXPECT_TRUE(ids_from_json(*parse_json(R"({"ids":"0123456789abcdef"})")).empty());
  EXPECT_TRUE(ids_from_json(*parse_json(R"([1])")).empty());
  // Elements that are not strings become their JSON text, with '/' escaped. A non-array ids member
  // or a root that is not an object gives an empty list.
  EXPECT_EQ(ids_from_json(*parse_json(R"({"ids":["a",1,null,{"b":"/"}]})")),
            (std::vector<std::string>{"a", "1", "null", R"({"b":"\/"})"}));
}

TEST(MissingIds, WellFormedUnheldIdsOfTheFirstFourHundred) {
  Board board;
  board.records = {post_rec(id_of(1), "a", kTs, kTs - 5),  // expired but held
                   reply_rec(id_of(2), "b", id_of(1), kTs)};
  set_insert(board.deleted, id_of(3));
  std::vector<std::string> ids = {id_of(1), id_of(2), id_of(3), "0123456789ABCDEF", id_of(4), id_of(4), "x"};
  // Held ids count as present even when expired (id 1). A removed id that is not held counts as
  // missing (id 3). Malformed ids are dropped, duplicates are kept, and only the first 400 entries
  // are looked at.
  EXPECT_EQ(missing_ids(board, ids), (std::vector<std::string>{id_of(3), id_of(4), id_of(4)}));
  std::vector<std::string> many(400, id_of(1));
  many.push_back(id_of(7));
  // The first 400 entries are all the held id 1, so id 7 at position 401 is never looked at.
  EXPECT_TRUE(missing_ids(board, many).empty());
}

// A board with posts and replies written by hand, checked as the page sees it.
class BoardViewTest : public testing::Test {
 public:
  const Identity bob = author_number(7);
  const Identity cid = author_number(9);
  const std::string own = peer_id_text(ann().peer_id);
  Board board;

  // Accepts at kTs from kPeerA with no linked or blocked peers, failing the test on any refusal.
  void keep(const Json& envelope, const Identity& identity) {
    auto outcome = accept_post(board, kPeerA, signed_body(envelope, identity), kTs, {}, {});
    ASSERT_TRUE(outcome.has_value()) << board_reject_name(outcome.error());
  }
  // The pointer refers into views and is valid only while that vector lives and is unchanged.
  const PostView* find(const std::vector<PostView>& views, std::string_view id) {
    for (const PostView& v : views) {
      if (v.id == id) return &v;
    }
    return nullptr;
  }
};

TEST_F(BoardViewTest, CountsChoicesAndTheOwnChoice) {
  keep(vote_envelope(bob, "000000000000000b"), bob);
  keep(reply_envelope(ann(), "1000000000000001", "000000000000000b", 2, kTs + 3), ann());
  keep(reply_envelope(bob, "1000000000000002", "000000000000000b", 0, kTs + 2), bob);
  keep(reply_envelope(cid, "1000000000000003", "000000000000000b", 0, kTs + 1), cid);
  const auto views = board_view(board, kTs, own, {});
  ASSERT_EQ(views.size(), 1u);
  // Ann chose 2 while bob and cid both chose 0, giving {0: 2, 2: 1}. my_choice comes from the
  // reply by own, and mine is false because bob wrote the post.
  EXPECT_EQ(views[0].counts, (std::map<std::int32_t, std::int64_t>{{0, 2}, {2, 1}}));
  EXPECT_EQ(views[0].my_choice, 2);
  EXPECT_FALSE(views[0].mine);
  // Choice counts are written with the choices as string keys.
  EXPECT_EQ(json_text(post_view_json(views[0])["counts"]), R"({"0":2,"2":1})");
}

TEST_F(BoardViewTest, BuildsEveryMemberFromTheEnvelope) {
  keep(vote_envelope(), ann());
  const auto views = board_view(board, kTs, own, {});
  ASSERT_EQ(views.size(), 1u);
  // Absent members come out as empty strings, my_choice as null and counts as an empty object;
  // mine is true because ann is own.
  EXPECT_EQ(json_text(post_view_json(views[0])),
            R"({"id":"0123456789abcdef","author":"ce7a7d12644c896c","name":"Ann","emoji":")" + kSmile +
                R"(","color":3,"kind":"vote","title":"Lunch?","text":"Pick one \/ both","price":"","when":"",)"
                R"("where":"","options":["Pizza","Soup"],"image":false,"ts":1700000000000,"exp":1700021600000,)"
                R"("mine":true,"counts":{},"my_choice":null})");
}

TEST_F(BoardViewTest, WithdrawnOwnChoiceCountsNothing) {
  keep(vote_envelope(bob, "000000000000000b"), bob);
  keep(reply_envelope(ann(), "1000000000000001", "000000000000000b", -1), ann());
  const auto views = board_view(board, kTs, own, {});
  ASSERT_EQ(views.size(), 1u);
  // A choice of -1 withdraws: it adds nothing to counts and leaves my_choice empty.
  EXPECT_TRUE(views[0].counts.empty());
  EXPECT_FALSE(views[0].my_choice.has_value());
}

TEST_F(BoardViewTest, BlockedAuthorsPostsHiddenTheirRepliesCounted) {
  keep(vote_envelope(bob, "000000000000000b"), bob);
  keep(vote_envelope(cid, "000000000000000c"), cid);
  keep(reply_envelope(cid, "1000000000000001", "000000000000000b", 1), cid);
  const std::string blocked = peer_id_text(cid.peer_id);
  // Blocking cid hides cid's post, but cid's reply still counts toward bob's post.
  const auto views = board_view(board, kTs, own, [&](std::string_view author) { return author == blocked; });
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].id, "000000000000000b");
  EXPECT_EQ(views[0].counts, (std::map<std::int32_t, std::int64_t>{{1, 1}}));
}

TEST_F(BoardViewTest, ExpiredPostAbsentThoughStored) {
  keep(vote_envelope(bob, "000000000000000b", kTs - 1000), bob);
  keep(vote_envelope(ann()), ann());
  EXPECT_EQ(board_view(board, kTs, own, {}).size(), 2u);
  // At kExp - 1000, bob's post (ts kTs - 1000) has exp equal to the clock and drops out of the
  // view, though it stays stored.
  const auto later = board_view(board, kExp - 1000, own, {});
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].id, "0123456789abcdef");
  EXPECT_EQ(board.records.size(), 2u);
}

TEST_F(BoardViewTest, NewestFirst) {
  keep(vote_envelope(bob, "000000000000000b", kTs - 5), bob);
  keep(vote_envelope(cid, "000000000000000c", kTs + 5), cid);
  keep(vote_envelope(ann(), "000000000000000a", kTs), ann());
  const auto views = board_view(board, kTs, own, {});
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].id, "000000000000000c");
  EXPECT_EQ(views[1].id, "000000000000000a");
  EXPECT_EQ(views[2].id, "000000000000000b");
}

TEST_F(BoardViewTest, ClipsTextsAndReadsOddValues) {
  Json e = seal_post(bob, "000000000000000b");
  e["n"] = std::string(40, 'n');
  e["e"] = kSmile + kSmile + kSmile + kSmile + kSmile;
  e["c"] = "7";
  e["k"] = "poll";
  e["ts"] = kTs;
  e["exp"] = kExp;
  e["ti"] = std::string(70, 't');
  e["pr"] = 12;
  e["o"] = Json::array({"a", "", 3, std::string(50, 'o'), "e", "f"});
  e["im"] = "not base64!";
  keep(e, bob);
  const auto views = board_view(board, kTs, own, {});
  ASSERT_EQ(views.size(), 1u);
  const PostView& v = views[0];
  // 40 name characters are clipped to 32, five kSmile to four, and 70 title characters to 60. "7"
  // is read as 7, an unknown kind reads as "note", and the number 12 becomes "12". Only the first
  // four options are kept, with 3 as "3" and 50 characters clipped to 40. Image text that is not
  // base64 gives false.
  EXPECT_EQ(v.name, std::string(32, 'n'));
  EXPECT_EQ(v.emoji, kSmile + kSmile + kSmile + kSmile);
  EXPECT_EQ(v.color, 7);
  EXPECT_EQ(v.kind, "note");
  EXPECT_EQ(v.title, std::string(60, 't'));
  EXPECT_EQ(v.price, "12");
  EXPECT_EQ(v.options, (std::vector<std::string>{"a", "", "3", std::string(40, 'o')}));
  EXPECT_FALSE(v.image);
}

TEST_F(BoardViewTest, ImageFlag) {
  struct Row {
    std::string name;
    std::optional<Json> im;
    bool want;
  };
  int n = 0;
  // Only a non-empty value that decodes as base64, padded or not, sets the image flag.
  for (const Row& row :
       {Row{"Absent", std::nullopt, false}, Row{"Empty", Json(""), false}, Row{"Padded", Json("AQID"), true},
        Row{"Unpadded", Json("AQI"), true}, Row{"Broken", Json("AQI*"), false}}) {
    board = Board{};
    Json e = vote_envelope(bob, id_of(++n));
    if (row.im) e["im"] = *row.im;
    keep(e, bob);
    const auto views = board_view(board, kTs, own, {});
    ASSERT_EQ(views.size(), 1u) << row.name;
    EXPECT_EQ(views[0].image, row.want) << row.name;
  }
}

TEST_F(BoardViewTest, RecordsWithoutCacheOrWithBrokenTextAreReadOrSkipped) {
  keep(vote_envelope(bob, "000000000000000b"), bob);
  keep(reply_envelope(ann(), "1000000000000001", "000000000000000b", 3), ann());
  Board copy = board;
  for (Rec& r : copy.records) r.cache = nullptr;
  // Without a cache the view reads the stored post text and must give the same result.
  EXPECT_EQ(board_view(copy, kTs, own, {}), board_view(board, kTs, own, {}));
  copy.records.push_back(post_rec("000000000000000f", "z", kTs + 9));
  copy.records.back().post = "not json";
  // A record whose post text is not JSON is left out of the view instead of failing it.
  EXPECT_EQ(board_view(copy, kTs, own, {}).size(), 1u);
}

}  // namespace
}  // namespace korvane::core
