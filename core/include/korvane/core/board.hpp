// The nearby board's pure rules: the store of signed posts and replies, board.json, the post
// envelope and its acceptance, removals, the id lists of the digest exchange and the view.
// Time and identity are arguments; nothing here reads a clock, a file or the network.
//
// Post envelope: one JSON object in the compact text of json_fields.hpp, signed as sent:
//   post:  {"id","a","x","s","n","e","c","k","ts","exp"[,"ti"][,"t"][,"pr"|"wh","wr"|"o"][,"im"]}
//   reply: {"id","a","x","s","re","ch","ts","exp"}
// id: 16 hex digits; a: the author's peer id; x, s: the author's X25519 key and P-256
// SubjectPublicKeyInfo in standard Base64; times in ms since the epoch; a post lives 6 hours.
// Signature: standard Base64 of the DER ECDSA P-256/SHA-256 signature over the text's bytes.
// Wrapper (the body of a post message): {"p":<envelope text>,"g":<signature>}.
// Removal: the author's signature over "del:" and the post id.
//
// board.json, written by the file writers of json_fields.hpp:
//   {"records":[{"id","author","post","sig","ts","exp","re"},...],"deleted":[ids in byte order]}
// Read back strictly: both members present, texts as strings, times as integers, "re" optional,
// no member given twice anywhere; other members are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "korvane/core/board_text.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/json.hpp"

namespace korvane::core {

inline constexpr std::int64_t kPostLifetimeMs = 21600000;  // 6 hours
inline constexpr std::int64_t kClockAllowanceMs = 300000;  // how far ahead a post's time may be
inline constexpr std::int64_t kPostSpacingMs = 600000;     // one post per author every 10 minutes
inline constexpr std::size_t kMaxEnvelopeUnits = 10000;    // UTF-16 units
inline constexpr std::size_t kMaxPostTextUnits = 500;
inline constexpr std::size_t kMaxImageUnits = 8008;
inline constexpr std::size_t kMaxTopLevelPosts = 100;
inline constexpr std::size_t kMaxRepliesPerPost = 300;
// Replies whose post is not stored may arrive first; any neighbour could invent such parents,
// so only this many are kept.
inline constexpr std::size_t kMaxOrphanReplies = 400;
// Stored envelope texts beyond which replies are refused (posts have their own count).
inline constexpr std::size_t kMaxStoredEnvelopeBytes = 4 * 1024 * 1024;
// Removed ids remembered; past this a valid removal still applies and travels.
inline constexpr std::size_t kMaxDeletedIds = 4096;
inline constexpr std::size_t kMaxIdList = 400;  // digest and query lists

// What the view and the file need from a record's envelope, made once when the record is kept or
// loaded.
struct EnvelopeCache {
  bool is_object = false;    // the envelope text reads as a JSON object
  std::int32_t choice = -9;  // a reply's `ch` as the view reads it
  Json envelope{};           // top-level posts only
  std::string file_post{};   // the envelope text as board.json writes it (escaped, in quotes)
};

// One post or reply as stored.
struct Rec {
  std::string id{};
  std::int64_t ts = 0;
  std::string post{};  // the envelope text exactly as signed
  std::string author{};
  std::string sig{};
  std::int64_t exp = 0;
  std::string re{};  // the answered post's id; empty for a top-level post
  // Filled by insert_record and parse_board; the view and board_to_json read `post` itself when it
  // is missing.
  std::shared_ptr<const EnvelopeCache> cache{};

  // The seven stored fields; the cache follows from `post`.
  bool operator==(const Rec& other) const;
};

struct Board {
  std::vector<Rec> records{};  // in the order they were kept
  OrderedTextSet deleted{};    // ids removed by their authors
  bool operator==(const Board&) const = default;
};

// Nothing when the text is not a board file as described above.
std::optional<Board> parse_board(std::string_view text);
std::string board_to_json(const Board& board);

// Keeps `record` if the store's rules allow it; true when kept. Records expired before `now`
// (exp < now) are dropped first, whatever the outcome. Refused: an id already stored; a reply
// not newer than the author's stored reply to the same post, the 301st reply to a post, or one
// that would take the stored envelopes over kMaxStoredEnvelopeBytes; a post within
// kPostSpacingMs of another top-level post by the same author. The 101st post evicts the post
// with the smallest exp (its replies stay); the 401st orphan reply the orphan with the smallest
// exp (first in list order on a tie, in both cases).
bool insert_record(Board& board, Rec record, std::int64_t now);
// Drops every record with exp < now; answers how many went.
std::size_t drop_expired_records(Board& board, std::int64_t now);
// Records with exp > now, newest ts first; equal ts keep list order. Valid until `board` changes.
std::vector<const Rec*> live_records(const Board& board, std::int64_t now);
// Removes the record with that id and every reply to it. `deleted` is not touched.
void remove_post(Board& board, std::string_view id);

// "offer" 1, "invite" 2, "vote" 3, any other text 0 (a note).
int kind_code(std::string_view kind);
// "note", "offer", "invite", "vote"; a code outside 0-3 reads as "note".
std::string_view kind_word(int code);

// A new envelope holding id, a, x, s; the caller appends the rest in order.
Json seal_post(const Identity& identity, std::string_view id);
// The same with the id drawn from the OS random source.
Json seal_post(const Identity& identity);

struct SignedPost {
  std::string text{};
  std::string signature{};
};
SignedPost sign_post(const Identity& identity, const Json& envelope);
std::string post_wrapper(std::string_view text, std::string_view signature);

// One message to send to one peer: a post wrapper, or a removal (id and signature).
struct PostItem {
  std::string body{};
};
struct RemovalItem {
  std::string id{};
  std::string signature{};
};
struct BoardItem {
  std::uint64_t peer = 0;
  std::variant<PostItem, RemovalItem> item{};
};

// Why a received envelope was not kept. The names are logged: never rename.
enum class BoardReject {
  kTooLong,
  kNotJson,
  kBadId,
  kDeleted,
  kBadKeys,
  kWrongAuthor,
  kBadSignature,
  kExpired,
  kTooLongLived,
  kFromTheFuture,
  kTextTooLong,
  kBadReply,
  kImageTooLarge,
  kBlocked,
  kNotKept,
};
// "TooLong", "NotJson", ... as in the log line.
std::string_view board_reject_name(BoardReject reject);

// Checks a received post body ({"p","g"}) and keeps its record. Checks, first failure wins:
// body not an object (NotJson); p over 10000 units, measured before p is read (TooLong); p not
// an object (NotJson); id (BadId); x, s (BadKeys); a (WrongAuthor); g (BadSignature); exp <= now
// (Expired); exp - ts > 6 h (TooLongLived); ts > now + 300000 (FromTheFuture); t (TextTooLong);
// re, ch (BadReply); im (ImageTooLarge); then id removed (Deleted) and author blocked (Blocked);
// then the store (NotKept). Kept: a post item for every linked peer but the sender and the author.
// Only the store step changes `board`.
tl::expected<std::vector<BoardItem>, BoardReject> accept_post(Board& board, std::uint64_t sender, std::string_view body,
                                                              std::int64_t now, std::span<const std::uint64_t> linked,
                                                              std::span<const std::string> blocked);

// Removals. The text signed is "del:" followed by the id.
std::string removal_text(std::string_view id);
// Standard Base64 of the own signature over the removal text.
std::string sign_removal(const Identity& identity, std::string_view id);
// Whether `signature` (standard Base64) is the removal of the stored record `id`, checked with
// the key `s` of that record's envelope. False when no record has that id.
bool removal_is_valid(const Board& board, std::string_view id, std::string_view signature);
// Remembers a removed id unless kMaxDeletedIds are held already; true when it is held now.
bool record_removal(Board& board, std::string_view id);
// A received removal: when valid, records the id (within the cap), removes the post and its
// replies, and answers a removal item for every linked peer but the sender. Nothing, and no
// change, when the removal does not apply.
std::optional<std::vector<BoardItem>> accept_removal(Board& board, std::uint64_t sender, std::string_view id,
                                                     std::string_view signature, std::span<const std::uint64_t> linked);

// Digest and query lists: at most kMaxIdList ids each way.
Json ids_to_json(std::span<const std::string> ids);
// The first 400 elements of the payload's `ids` array, non-strings as their compact text; none
// when `ids` is absent or not an array.
std::vector<std::string> ids_from_json(const Json& payload);
// Of the first 400 ids, those that are well formed and that no stored record has (removed ids
// are not consulted; duplicates stay).
std::vector<std::string> missing_ids(const Board& board, std::span<const std::string> ids);

// One live top-level post as the page shows it.
struct PostView {
  std::string id{};
  std::string author{};
  std::string name{};
  std::string emoji{};
  std::int32_t color = 0;
  std::string kind{};
  std::string title{};
  std::string text{};
  std::string price{};
  std::string when{};
  std::string where{};
  std::vector<std::string> options{};
  bool image = false;
  std::int64_t ts = 0;
  std::int64_t exp = 0;
  bool mine = false;
  std::map<std::int32_t, std::int64_t> counts{};  // choice -> counted replies
  std::optional<std::int32_t> my_choice{};
  bool operator==(const PostView&) const = default;
};

// True for an author whose posts are left out (replies by that author still count).
using AuthorFilter = std::function<bool(std::string_view author)>;

// The live top-level posts, newest first, with the choices of their live replies counted.
std::vector<PostView> board_view(const Board& board, std::int64_t now, std::string_view own_id,
                                 const AuthorFilter& hide);
// Members: id, author, name, emoji, color, kind, title, text, price, when, where, options,
// image, ts, exp, mine, counts (keys ascending), my_choice (null when none).
Json post_view_json(const PostView& view);

}  // namespace korvane::core
