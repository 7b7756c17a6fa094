// Goals on one core: accepting 100 posts by 10 authors within 1.1x the cost of 100 signature
// checks (BM_EcdsaVerify_Hundred); a 400-id digest against 2,000 records answered with the query
// text within 1 ms; the view of that board within 1 ms.
#include <benchmark/benchmark.h>

#include "korvane/core/board.hpp"
#include "korvane/core/json_fields.hpp"

namespace {

using namespace korvane;
using namespace korvane::core;

// Fixed bench time in milliseconds; every timestamp and expiry below is derived from it, so runs
// are repeatable.
constexpr std::int64_t kNow = 1700000000000;

// Deterministic identity for n: the X25519 secret is 32 bytes of n, and the P-256 scalar is 0x11
// bytes with the last byte set to n, so n = 1..10 give ten distinct authors. The result is
// dereferenced, so identity_from_secrets must succeed.
Identity identity_number(std::uint8_t n) {
  Bytes scalar(32, 0x11);
  scalar[31] = n;
  return *identity_from_secrets(Bytes(32, n), scalar);
}

// Zero-padded 16-digit lowercase hex of n (for example, 255 gives 00000000000000ff), used as post
// and record ids.
std::string id_of(int n) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016x", n);
  return buffer;
}

// Builds a sealed vote post with three options; exp is ts plus kPostLifetimeMs, so every post
// lives for the same span from its timestamp.
Json post_envelope(const Identity& author, int n, std::int64_t ts) {
  Json e = seal_post(author, id_of(n));
  e["n"] = "Bench";
  e["e"] = "\xF0\x9F\x99\x82";
  e["c"] = 2;
  e["k"] = "vote";
  e["ts"] = ts;
  e["exp"] = ts + kPostLifetimeMs;
  e["ti"] = "Where shall we meet?";
  e["t"] = "Somewhere near the station / the park";
  e["o"] = Json::array({"Station", "Park", "Cafe"});
  return e;
}

// 100 posts, 10 by each of 10 authors, 10 minutes apart.
struct HundredPosts {
  std::vector<std::string> bodies;
  std::vector<SignedPost> signed_posts;
  std::vector<Identity> authors;
  // Post i belongs to author i % 10 and is dated (i / 10) spacing steps before kNow. Posts 0–9
  // therefore share kNow, posts 10–19 sit one step earlier, and posts 90–99 sit nine steps back.
  HundredPosts() {
    for (int a = 0; a < 10; ++a) authors.push_back(identity_number(static_cast<std::uint8_t>(a + 1)));
    for (int i = 0; i < 100; ++i) {
      const Identity& author = authors[i % 10];
      signed_posts.push_back(sign_post(author, post_envelope(author, i, kNow - (i / 10) * kPostSpacingMs)));
      // Each body wraps the signed text with its signature, in the form accept_post takes.
      bodies.push_back(post_wrapper(signed_posts.back().text, signed_posts.back().signature));
    }
  }
};

// Built once on first use, so signing 100 posts stays outside every timing loop.
const HundredPosts& hundred_posts() {
  static const HundredPosts posts;
  return posts;
}

void BM_AcceptPost_HundredPostsTenAuthors(benchmark::State& state) {
  const HundredPosts& posts = hundred_posts();
  const std::vector<std::uint64_t> linked = {1, 2, 3};
  for (auto _ : state) {
    // A fresh board on each iteration, so every run accepts all 100 posts from empty instead of
    // meeting duplicates.
    Board board;
    for (const std::string& body : posts.bodies) {
      auto outcome = accept_post(board, 1, body, kNow, linked, {});
      // A refusal fails the benchmark, because the goal counts all 100 posts as accepted.
      if (!outcome) state.SkipWithError("refused");
      benchmark::DoNotOptimize(outcome);
    }
  }
}
BENCHMARK(BM_AcceptPost_HundredPostsTenAuthors)->Unit(benchmark::kMillisecond);

void BM_EcdsaVerify_Hundred(benchmark::State& state) {
  const HundredPosts& posts = hundred_posts();
  std::vector<Bytes> signatures;
  // Signatures are decoded from base64 before timing, so only verification is measured.
  for (const SignedPost& post : posts.signed_posts) signatures.push_back(*decode_base64_opt(post.signature));
  for (auto _ : state) {
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      // Post i is checked against author i % 10, the identity that signed it in HundredPosts.
      benchmark::DoNotOptimize(
          ecdsa_verify(posts.authors[i % 10].spki, as_bytes(posts.signed_posts[i].text), signatures[i]));
    }
  }
}
BENCHMARK(BM_EcdsaVerify_Hundred)->Unit(benchmark::kMillisecond);

// 100 posts with 19 replies each: 2,000 records, as loaded from board.json.
const Board& big_board() {
  // Post i gets ts kNow - i, and its 19 replies get ids 100000 + i*100 + r. For example, post 3's
  // reply 5 is id_of(100305); these ids never collide with the post ids 0..99.
  static const Board board = [] {
    const HundredPosts& posts = hundred_posts();
    Board b;
    for (int i = 0; i < 100; ++i) {
      b.records.push_back(Rec{.id = id_of(i),
                              .ts = kNow - i,
                              .post = posts.signed_posts[i].text,
                              .author = peer_id_text(posts.authors[i % 10].peer_id),
                              .sig = posts.signed_posts[i].signature,
                              .exp = kNow + kPostLifetimeMs,
                              .re = ""});
      for (int r = 0; r < 19; ++r) {
        const Identity& replier = posts.authors[r % 10];
        Json reply = seal_post(replier, id_of(100000 + i * 100 + r));
        reply["re"] = id_of(i);
        reply["ch"] = r % 3;
        reply["ts"] = kNow - r;
        reply["exp"] = kNow + kPostLifetimeMs;
        // Reply records carry the fixed signature text "MEU=" and an author built from the
        // replier's peer id plus r, so no two replies of one post share an author text.
        b.records.push_back(Rec{.id = id_of(100000 + i * 100 + r),
                                .ts = kNow - r,
                                .post = json_text(reply),
                                .author = peer_id_text(replier.peer_id) + std::to_string(r),
                                .sig = "MEU=",
                                .exp = kNow + kPostLifetimeMs,
                                .re = id_of(i)});
      }
    }
    // Round-trips through board_to_json and parse_board, so the board has the form a load from
    // JSON gives.
    return *parse_board(board_to_json(b));
  }();
  return board;
}

void BM_MissingIds_FourHundredAgainstTwoThousand(benchmark::State& state) {
  const Board& board = big_board();
  // Half held, half new.
  std::vector<std::string> digest;
  // Even i takes record i*5, which is held (the last is record 990 < 2000); odd i takes a fresh id
  // from 900001 up. The result is 200 held ids and 200 missing ones.
  for (int i = 0; i < 400; ++i) digest.push_back(i % 2 == 0 ? board.records[i * 5].id : id_of(900000 + i));
  Json payload = Json::object();
  payload["ids"] = ids_to_json(digest);
  for (auto _ : state) {
    // The timed path is parse the digest ids, keep those the board lacks, then build and serialize
    // the bq query that asks for them.
    const std::vector<std::string> wanted = missing_ids(board, ids_from_json(payload));
    Json query = Json::object();
    query["k"] = "bq";
    query["ids"] = ids_to_json(wanted);
    benchmark::DoNotOptimize(json_text(query));
  }
}
BENCHMARK(BM_MissingIds_FourHundredAgainstTwoThousand)->Unit(benchmark::kMicrosecond);

void BM_BoardView_TwoThousandRecords(benchmark::State& state) {
  const Board& board = big_board();
  // The view is taken as author 0, who wrote posts 0, 10, 20 and so on.
  const std::string own = peer_id_text(hundred_posts().authors[0].peer_id);
  for (auto _ : state) {
    Json posts = Json::array();
    for (const PostView& view : board_view(board, kNow, own, {})) posts.push_back(post_view_json(view));
    benchmark::DoNotOptimize(posts);
  }
}
BENCHMARK(BM_BoardView_TwoThousandRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
