// The board's payloads and snapshot part through the application, on a real database:
//   100 "bp" posts by 10 authors from a peer, each checked, kept and saved to board.json (no direct
//   neighbour to pass them on to), beside the 100 signature checks alone (goal: within 1.1x)
//   a 400-id "bd" digest against 2,000 records, answered with its sealed "bq" (goal: under 1 ms)
//   the snapshot's board part of those 2,000 records (goal: under 1 ms)
//   KORVANE_BENCH_DIR=/dev/shm ./korvane_boardnet_bench
#include <benchmark/benchmark.h>

#include "bench_app.hpp"
#include "korvane/app/board/boardnet.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/core/board.hpp"
#include "korvane/core/json_fields.hpp"

namespace {

using namespace korvane;
using namespace korvane::app;

// Deterministic keys. The first secret is 32 bytes of n, and the scalar is 32 bytes of 0x11 with
// its last byte set to n. Each distinct n therefore gives a distinct identity (0x40 for the
// sender, 1 to 10 for authors).
core::Identity identity_number(std::uint8_t n) {
  Bytes scalar(32, 0x11);
  scalar[31] = n;
  return std::move(*core::identity_from_secrets(Bytes(32, n), scalar));
}

// Sixteen zero-padded hex digits, for example id_of(255) = "00000000000000ff".
std::string id_of(int n) { return fmt::format("{:016x}", n); }

// exp is set from this post's own ts, so every post expires one kPostLifetimeMs after it was made.
Json post_envelope(const core::Identity& author, int n, std::int64_t ts) {
  Json e = core::seal_post(author, id_of(n));
  e["n"] = "Bench";
  e["e"] = "\xF0\x9F\x99\x82";
  e["c"] = 2;
  e["k"] = "vote";
  e["ts"] = ts;
  e["exp"] = ts + core::kPostLifetimeMs;
  e["ti"] = "Where shall we meet?";
  e["t"] = "Somewhere near the station / the park";
  e["o"] = Json::array({"Station", "Park", "Cafe"});
  return e;
}

// One desktop, a peer with real keys that sends it board payloads, and 100 posts by 10 authors,
// 10 minutes apart per author.
struct BoardFixture {
  // Declared first, so the app, clock and database exist before the other members and the
  // constructor use them.
  bench::BenchApp bench{};
  core::Identity sender_identity = identity_number(0x40);
  PeerRow sender{};
  std::vector<core::Identity> authors{};
  std::vector<core::SignedPost> posts{};
  std::int64_t now = 0;

  BoardFixture() {
    AppState& app = *bench.app;
    now = now_ms(app);
    // The sender's card is signed over its canonical JSON, decoded, stored and then read back.
    // sender is therefore the row exactly as the store keeps it.
    const std::string text =
        core::sign_card(sender_identity, write_canonical_json(core::own_card_body(
                                             sender_identity, core::CardProfile{.name = "Sam"}, Json::object(), 1)));
    const auto card = core::decode_card(as_bytes(text));
    {
      auto db = lock_db(app);
      must(upsert_peer_card(db.db(), *card, text, now));
      sender = *get_peer(db.db(), core::peer_id_text(card->id));
    }
    for (int a = 0; a < 10; ++a) authors.push_back(identity_number(static_cast<std::uint8_t>(a + 1)));
    for (int i = 0; i < 100; ++i) {
      const core::Identity& author = authors[static_cast<std::size_t>(i % 10)];
      // Post i belongs to author i % 10 and is (i / 10) spacings old. For example, post 23 is by
      // author 3 and two spacings old, so each author holds posts of ages 0 to 9.
      posts.push_back(core::sign_post(author, post_envelope(author, i, now - (i / 10) * core::kPostSpacingMs)));
    }
  }

  // 100 posts with 19 replies each: 2,000 records, as loaded from board.json.
  core::Board big_board() const {
    core::Board b;
    for (int i = 0; i < 100; ++i) {
      const core::Identity& author = authors[static_cast<std::size_t>(i % 10)];
      // Each top-level record is followed by its 19 replies, so post i sits at record index 20 *
      // i.
      b.records.push_back(core::Rec{.id = id_of(i),
                                    .ts = now - i,
                                    .post = posts[static_cast<std::size_t>(i)].text,
                                    .author = core::peer_id_text(author.peer_id),
                                    .sig = posts[static_cast<std::size_t>(i)].signature,
                                    .exp = now + core::kPostLifetimeMs,
                                    .re = ""});
      for (int r = 0; r < 19; ++r) {
        const core::Identity& replier = authors[static_cast<std::size_t>(r % 10)];
        // Reply ids are 100000 + i * 100 + r, for example post 3, reply 5 gives id_of(100305).
        // These never collide with the post ids 0 to 99. The value r % 3 cycles ch through 0, 1
        // and 2.
        Json reply = core::seal_post(replier, id_of(100000 + i * 100 + r));
        reply["re"] = id_of(i);
        reply["ch"] = r % 3;
        reply["ts"] = now - r;
        reply["exp"] = now + core::kPostLifetimeMs;
        b.records.push_back(core::Rec{.id = id_of(100000 + i * 100 + r),
                                      .ts = now - r,
                                      .post = core::json_text(reply),
                                      .author = core::peer_id_text(replier.peer_id) + std::to_string(r),
                                      .sig = "MEU=",
                                      .exp = now + core::kPostLifetimeMs,
                                      .re = id_of(i)});
      }
    }
    // Passing the board through its JSON text and back yields the records in the form parse_board
    // produces.
    return *core::parse_board(core::board_to_json(b));
  }
};

BoardFixture& fixture() {
  static BoardFixture instance;
  return instance;
}

void BM_BoardPosts_HundredByTenAuthors(benchmark::State& state) {
  BoardFixture& f = fixture();
  AppState& app = *f.bench.app;
  std::vector<Payload> payloads;
  for (const core::SignedPost& post : f.posts) {
    // Built once, outside the timed loop, so only handling is measured.
    payloads.push_back(new_payload("bp", core::post_wrapper(post.text, post.signature), "", std::nullopt, f.now));
  }
  std::size_t kept = 0;
  for (auto _ : state) {
    // The board is emptied at the start of every iteration, so each one handles all 100 posts
    // against an empty board.
    with_board(app, [](core::Board& board) { board = core::Board{}; });
    // Each handler coroutine runs to its end before the next payload is handled.
    for (const Payload& payload : payloads) f.bench.run(handle_board_kind(app, f.sender, payload));
    with_board(app, [&](core::Board& board) { kept = board.records.size(); });
  }
  state.counters["kept"] = static_cast<double>(kept);
  // kept comes from the last iteration and must equal the 100 payloads.
  if (kept != payloads.size()) state.SkipWithError("a post was refused");
}
BENCHMARK(BM_BoardPosts_HundredByTenAuthors)->Unit(benchmark::kMillisecond);

void BM_EcdsaVerify_Hundred(benchmark::State& state) {
  BoardFixture& f = fixture();
  std::vector<Bytes> signatures;
  // Signatures are decoded once, outside the loop. The value i % 10 picks the same author that
  // signed post i in the fixture.
  for (const core::SignedPost& post : f.posts) signatures.push_back(*core::decode_base64_opt(post.signature));
  for (auto _ : state) {
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      benchmark::DoNotOptimize(core::ecdsa_verify(f.authors[i % 10].spki, as_bytes(f.posts[i].text), signatures[i]));
    }
  }
}
BENCHMARK(BM_EcdsaVerify_Hundred)->Unit(benchmark::kMillisecond);

void BM_BoardDigest_FourHundredAgainstTwoThousand(benchmark::State& state) {
  BoardFixture& f = fixture();
  AppState& app = *f.bench.app;
  const core::Board board = f.big_board();
  with_board(app, [&](core::Board& held) { held = board; });
  // Half held, half new.
  std::vector<std::string> digest;
  // Even i takes record i * 5, that is indices 0, 10 and so on up to 1990: alternately a post and
  // the tenth reply of a post. Odd i gives ids from 900001 upward, above the largest board id
  // (100000 + 9918), so none of them is held.
  for (std::size_t i = 0; i < 400; ++i) digest.push_back(i % 2 == 0 ? board.records[i * 5].id : id_of(900000 + i));
  Payload payload = new_payload("bd", "", "", std::nullopt, f.now);
  payload["ids"] = core::ids_to_json(digest);
  // The same payload and held board are used in every iteration.
  for (auto _ : state) f.bench.run(handle_board_kind(app, f.sender, payload));
}
BENCHMARK(BM_BoardDigest_FourHundredAgainstTwoThousand)->Unit(benchmark::kMicrosecond);

void BM_BoardSnapshot_TwoThousandRecords(benchmark::State& state) {
  BoardFixture& f = fixture();
  AppState& app = *f.bench.app;
  const core::Board board = f.big_board();
  with_board(app, [&](core::Board& held) { held = board; });
  std::size_t posts = 0;
  for (auto _ : state) {
    // The post count from the last iteration is reported as a counter.
    Json part = board_snapshot(app);
    posts = part["posts"].size();
    benchmark::DoNotOptimize(part);
  }
  state.counters["posts"] = static_cast<double>(posts);
}
BENCHMARK(BM_BoardSnapshot_TwoThousandRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
