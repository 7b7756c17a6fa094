// Board posts, removals and digests arrive from any neighbour. The input is the body of a post
// message, and also read as a removal ({"r","b"}) and as a digest ({"ids":[...]}), against a
// board that holds one genuine post and its reply.
#include <cstdlib>

#include "korvane/core/board.hpp"
#include "korvane/core/json_fields.hpp"

namespace {

using namespace korvane;
using namespace korvane::core;

constexpr std::int64_t kNow = 1700000000000;

// The author identity is built once from fixed secrets; if they are refused, the run aborts,
// because every seeded post and the linked peer list depend on it.
const Identity& author() {
  static const Identity identity = [] {
    Bytes scalar(32, 0);
    scalar[31] = 3;
    auto made = identity_from_secrets(Bytes(32, 1), scalar);
    if (!made) std::abort();
    return *made;
  }();
  return identity;
}

// Signs the envelope as the author and wraps text and signature into a post message body, the form
// accept_post reads.
std::string body_of(Json envelope) {
  const SignedPost post = sign_post(author(), envelope);
  return post_wrapper(post.text, post.signature);
}

// Built once: a vote post and a reply naming it through "re", both accepted from peer 1 at kNow
// with no links or blocks, plus one deleted id. Each run works on a copy.
const Board& seeded_board() {
  static const Board board = [] {
    Board b;
    Json post = seal_post(author(), "0123456789abcdef");
    post["k"] = "vote";
    post["ts"] = kNow;
    post["exp"] = kNow + kPostLifetimeMs;
    post["o"] = Json::array({"a", "b"});
    Json reply = seal_post(author(), "1111111111111111");
    reply["re"] = "0123456789abcdef";
    reply["ch"] = 1;
    reply["ts"] = kNow;
    reply["exp"] = kNow + kPostLifetimeMs;
    if (!accept_post(b, 1, body_of(post), kNow, {}, {}) || !accept_post(b, 1, body_of(reply), kNow, {}, {})) {
      std::abort();
    }
    set_insert(b.deleted, "2222222222222222");
    return b;
  }();
  return board;
}

// Top-level posts are records with an empty "re"; their count must stay within kMaxTopLevelPosts,
// and the board must survive a JSON round trip unchanged.
void check_board(const Board& board) {
  std::size_t posts = 0;
  for (const Rec& r : board.records) posts += r.re.empty();
  if (posts > kMaxTopLevelPosts) __builtin_trap();
  auto back = parse_board(board_to_json(board));
  if (!back || *back != board) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The linked peers include sender 1, so the check below can see that nothing is forwarded back
  // to it.
  const std::vector<std::uint64_t> linked = {1, 2, author().peer_id};
  const std::vector<std::string> blocked = {"00000000000000aa"};

  Board board = seeded_board();
  auto outcome = accept_post(board, 1, text, kNow, linked, blocked);
  if (outcome) {
    // An accepted post leaves at least one record and yields at most one item per linked peer.
    if (board.records.empty() || outcome->size() > linked.size()) __builtin_trap();
    for (const BoardItem& item : *outcome) {
      if (item.peer == 1) __builtin_trap();  // never back to the sender
    }
  } else if (board_reject_name(outcome.error()).empty()) {
    __builtin_trap();
  }
  check_board(board);
  (void)board_view(board, kNow, peer_id_text(author().peer_id), {});

  auto payload = parse_json(text);
  if (!payload) return 0;
  Board other = seeded_board();
  const auto removal = accept_removal(other, 1, json_text_field(*payload, "r"), json_text_field(*payload, "b"), linked);
  // A refused removal must leave the copy equal to the seeded board.
  if (!removal && other != seeded_board()) __builtin_trap();
  check_board(other);

  const std::vector<std::string> ids = ids_from_json(*payload);
  const std::vector<std::string> missing = missing_ids(seeded_board(), ids);
  // Missing ids can never outnumber the ids asked about.
  if (ids.size() > kMaxIdList || missing.size() > ids.size()) __builtin_trap();
  for (const std::string& id : missing) {
    if (!is_id16(id)) __builtin_trap();
  }
  if (ids_to_json(ids).size() != ids.size()) __builtin_trap();
  return 0;
}
