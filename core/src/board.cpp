/*
 * Keeps a bounded set of signed posts and replies, loads and saves it as a JSON file, and admits
 * what peers send. accept_post unwraps {"p","g"}, checks author, signature, times, sizes, removals
 * and blocks, then hands the record to insert_record, which drops expired records and applies the
 * per-author, per-post and orphan limits before items to forward are returned. Removals are
 * signatures over "del:" plus the id, checked against the stored post's key. Each record carries a
 * shared cache of its escaped post and parsed envelope, so saving and board_view need not escape
 * or parse it again.
 */
#include "korvane/core/board.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "korvane/core/base64.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/json_fields.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::core {
namespace {

constexpr int kMaxBoardFileDepth = 16;  // the file nests three deep

// On overflow the true difference lies past the int64 range on the side b's sign gives:
// subtracting a negative b overflows upward, so max; a positive b overflows downward, so min.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// |a - b| is below `limit` (a positive bound), without overflow.
bool closer_than(std::int64_t a, std::int64_t b, std::int64_t limit) {
  // A huge gap clamps to max or min and still reads as far apart. With a = 10, b = 4, limit 5: d =
  // 6, so not closer.
  const std::int64_t d = saturating_sub(a, b);
  return d > -limit && d < limit;
}

// The cache holds the post escaped as the file writes it and, when the post parses as a JSON
// object, its choice from "ch" (-9 when absent) and, for a top-level post only, the parsed
// envelope; board_view reads nothing but the choice of a reply.
std::shared_ptr<const EnvelopeCache> make_cache(std::string_view post, std::optional<Json> envelope, bool is_reply) {
  auto cache = std::make_shared<EnvelopeCache>();
  append_file_string(cache->file_post, post);
  if (envelope && envelope->is_object()) {
    cache->is_object = true;
    cache->choice = json_i32_field(*envelope, "ch", -9);
    if (!is_reply) cache->envelope = std::move(*envelope);
  }
  return cache;
}

// A record without a cache gets a fresh one on every call; it is not stored back, since the record
// is const here.
std::shared_ptr<const EnvelopeCache> cache_of(const Rec& record) {
  if (record.cache) return record.cache;
  return make_cache(record.post, parse_json(record.post), !record.re.empty());
}

bool has_record(const Board& board, std::string_view id) {
  return std::any_of(board.records.begin(), board.records.end(), [&](const Rec& r) { return r.id == id; });
}

// Removes the first record with the smallest exp among those `pick` selects.
template <class Pick>
bool evict_smallest_exp(Board& board, Pick pick) {
  // Strict < keeps the earliest of equal exp values. Returns false when pick selects nothing, so a
  // caller's loop can stop.
  auto victim = board.records.end();
  for (auto it = board.records.begin(); it != board.records.end(); ++it) {
    if (pick(*it) && (victim == board.records.end() || it->exp < victim->exp)) victim = it;
  }
  if (victim == board.records.end()) return false;
  board.records.erase(victim);
  return true;
}

// Keeps at most kMaxOrphanReplies - 1 replies whose post is not stored, so one more fits.
void make_room_for_orphan(Board& board) {
  // An orphan is a reply whose re names no stored top-level post. Each round rebuilds the post
  // ids, recounts, and evicts the orphan expiring first, until fewer than kMaxOrphanReplies
  // remain; the set is rebuilt because its views point into records that erase shifts.
  for (;;) {
    std::unordered_set<std::string_view> posts;
    for (const Rec& r : board.records) {
      if (r.re.empty()) posts.insert(r.id);
    }
    auto is_orphan = [&](const Rec& r) { return !r.re.empty() && !posts.contains(r.re); };
    const auto orphans = static_cast<std::size_t>(std::count_if(board.records.begin(), board.records.end(), is_orphan));
    if (orphans < kMaxOrphanReplies) return;
    // Evicting a reply never removes a post, so `posts` stays right for the predicate.
    if (!evict_smallest_exp(board, is_orphan)) return;
  }
}

// Keeps one reply per author per post: a held reply by the same author to the same post is
// replaced only by one with a strictly later ts, and one with equal or later ts refuses the new
// reply.
bool insert_reply(Board& board, Rec&& record) {
  auto same_thread = [&](const Rec& r) { return r.re == record.re && r.author == record.author; };
  // Bytes of every stored post except this author's replies to this parent, which the new reply
  // replaces; the reply fits when these plus its own size stay within kMaxStoredEnvelopeBytes.
  std::size_t other_bytes = 0;
  for (const Rec& r : board.records) {
    if (!same_thread(r)) {
      other_bytes += r.post.size();
    } else if (r.ts >= record.ts) {
      return false;
    }
  }
  // Decided before the author's earlier reply goes, so a refusal keeps it.
  if (other_bytes + record.post.size() > kMaxStoredEnvelopeBytes) return false;
  std::erase_if(board.records, same_thread);
  // Counted after the replacement, so the author's own earlier reply does not count against
  // kMaxRepliesPerPost.
  const auto siblings =
      std::count_if(board.records.begin(), board.records.end(), [&](const Rec& r) { return r.re == record.re; });
  if (static_cast<std::size_t>(siblings) >= kMaxRepliesPerPost) return false;
  const bool parent_stored = std::any_of(board.records.begin(), board.records.end(),
                                         [&](const Rec& r) { return r.re.empty() && r.id == record.re; });
  // A reply whose post is not stored is still kept, as an orphan, once room is made for it.
  if (!parent_stored) make_room_for_orphan(board);
  board.records.push_back(std::move(record));
  return true;
}

// Refuses a post whose author has a top-level post with ts within kPostSpacingMs of it, in either
// direction. At kMaxTopLevelPosts the post expiring first is evicted; its replies stay and become
// orphans.
bool insert_top_level(Board& board, Rec&& record) {
  std::size_t posts = 0;
  for (const Rec& r : board.records) {
    if (!r.re.empty()) continue;
    ++posts;
    if (r.author == record.author && closer_than(r.ts, record.ts, kPostSpacingMs)) return false;
  }
  if (posts >= kMaxTopLevelPosts) evict_smallest_exp(board, [](const Rec& r) { return r.re.empty(); });
  board.records.push_back(std::move(record));
  return true;
}

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// id, post, author, sig, ts and exp must all read; re may be absent (then empty) but when present
// must be a string. The cache is built at load, so the first save and view need no parse.
std::optional<Rec> read_file_record(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  auto id = json_string(object, "id");
  auto post = json_string(object, "post");
  auto author = json_string(object, "author");
  auto sig = json_string(object, "sig");
  auto ts = json_i64(object, "ts");
  auto exp = json_i64(object, "exp");
  if (!id || !post || !author || !sig || !ts || !exp) return std::nullopt;
  std::string re;
  if (const Json* value = member(object, "re")) {
    if (!value->is_string()) return std::nullopt;
    re = value->get<std::string>();
  }
  Rec record{.id = std::move(*id),
             .ts = *ts,
             .post = std::move(*post),
             .author = std::move(*author),
             .sig = std::move(*sig),
             .exp = *exp,
             .re = std::move(re)};
  record.cache = make_cache(record.post, parse_json(record.post), !record.re.empty());
  return record;
}

void append_i64(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;  // 24 characters hold every 64-bit integer
  out.append(buffer, end);
}

// One record's object, members in the file's order, exactly as the file writers make it (their
// keys need no escape, so they are written as they read). The post is by far the longest text and
// would be escaped again at every save; its escaped form is kept in the record's cache instead.
void append_record(std::string& out, const Rec& record) {
  // re is written even when empty; read_file_record takes an empty re back as a top-level post.
  out += R"({"id":)";
  append_file_string(out, record.id);
  out += R"(,"author":)";
  append_file_string(out, record.author);
  out += R"(,"post":)";
  // The cached file_post is already escaped and goes in as it is.
  if (record.cache) {
    out += record.cache->file_post;
  } else {
    append_file_string(out, record.post);
  }
  out += R"(,"sig":)";
  append_file_string(out, record.sig);
  out += R"(,"ts":)";
  append_i64(out, record.ts);
  out += R"(,"exp":)";
  append_i64(out, record.exp);
  out += R"(,"re":)";
  append_file_string(out, record.re);
  out += '}';
}

// One item per linked peer, skipping the peer the post came from and the peer whose id text equals
// the author.
std::vector<BoardItem> items_for(std::span<const std::uint64_t> linked, std::uint64_t sender, std::string_view author,
                                 const std::variant<PostItem, RemovalItem>& item) {
  std::vector<BoardItem> items;
  for (std::uint64_t peer : linked) {
    if (peer == sender || peer_id_text(peer) == author) continue;
    items.push_back(BoardItem{.peer = peer, .item = item});
  }
  return items;
}

}  // namespace

// The cache is left out: it derives from post and re.
bool Rec::operator==(const Rec& other) const {
  return id == other.id && ts == other.ts && post == other.post && author == other.author && sig == other.sig &&
         exp == other.exp && re == other.re;
}

// The root must be an object with arrays "records" and "deleted"; one unreadable record or
// non-string deleted id refuses the whole file. Records keep file order, and expired ones stay
// until the next insert_record.
std::optional<Board> parse_board(std::string_view text) {
  // The file refuses a member given twice anywhere.
  auto root = parse_json_without_repeats(text, 1, kMaxBoardFileDepth);
  if (!root || !root->is_object()) return std::nullopt;
  const Json* records = member(*root, "records");
  const Json* deleted = member(*root, "deleted");
  if (records == nullptr || deleted == nullptr || !records->is_array() || !deleted->is_array()) return std::nullopt;
  Board board;
  board.records.reserve(records->size());
  for (const Json& object : *records) {
    auto record = read_file_record(object);
    if (!record) return std::nullopt;
    board.records.push_back(std::move(*record));
  }
  for (const Json& id : *deleted) {
    if (!id.is_string()) return std::nullopt;
    set_insert(board.deleted, id.get_ref<const std::string&>());
  }
  return board;
}

// The reservation is only an estimate: a post without a cache is guessed at twice its size, and
// text past the estimate still grows the string.
std::string board_to_json(const Board& board) {
  // Room for the whole text at once: escaped posts as kept, the rest of a record well within 160
  // bytes plus its signature.
  std::size_t room = 64 + board.deleted.size() * 24;
  for (const Rec& record : board.records) {
    room += (record.cache ? record.cache->file_post.size() : record.post.size() * 2) + record.sig.size() + 160;
  }
  FileObjectWriter writer;
  writer.text.reserve(room);
  write_file_key(writer, "records");
  writer.text += '[';
  for (std::size_t i = 0; i < board.records.size(); ++i) {
    if (i > 0) writer.text += ',';
    append_record(writer.text, board.records[i]);
  }
  writer.text += ']';
  write_text_list_field(writer, "deleted", board.deleted);
  return finish_file_object(std::move(writer));
}

// Drops records whose exp is before now; one whose exp equals now stays stored though live_records
// leaves it out. Returns how many went.
std::size_t drop_expired_records(Board& board, std::int64_t now) {
  return std::erase_if(board.records, [&](const Rec& r) { return r.exp < now; });
}

// Expired records go first so they neither block a repeated id nor take room. An id is unique
// across posts and replies alike.
bool insert_record(Board& board, Rec record, std::int64_t now) {
  drop_expired_records(board, now);
  if (has_record(board, record.id)) return false;
  if (!record.cache) record.cache = make_cache(record.post, parse_json(record.post), !record.re.empty());
  if (!record.re.empty()) return insert_reply(board, std::move(record));
  return insert_top_level(board, std::move(record));
}

// Records whose exp is after now, newest ts first; stable_sort keeps storage order among equal ts.
// The pointers last until the board changes.
std::vector<const Rec*> live_records(const Board& board, std::int64_t now) {
  std::vector<const Rec*> live;
  for (const Rec& r : board.records) {
    if (r.exp > now) live.push_back(&r);
  }
  std::stable_sort(live.begin(), live.end(), [](const Rec* a, const Rec* b) { return a->ts > b->ts; });
  return live;
}

// Removes the record with that id and every reply to it.
void remove_post(Board& board, std::string_view id) {
  std::erase_if(board.records, [&](const Rec& r) { return r.id == id || r.re == id; });
}

// Unknown kinds map to 0, so kind_word(kind_code(k)) turns any unknown kind, and "note", into
// "note".
int kind_code(std::string_view kind) {
  if (kind == "offer") return 1;
  if (kind == "invite") return 2;
  if (kind == "vote") return 3;
  return 0;
}

std::string_view kind_word(int code) {
  switch (code) {
    case 1:
      return "offer";
    case 2:
      return "invite";
    case 3:
      return "vote";
    default:
      return "note";
  }
}

// Starts an envelope with the fields accept_post checks for identity; accept_post derives the peer
// id from x and s and refuses an envelope whose a differs.
Json seal_post(const Identity& identity, std::string_view id) {
  Json envelope = Json::object();
  envelope["id"] = std::string(id);
  envelope["a"] = peer_id_text(identity.peer_id);
  envelope["x"] = encode_base64(identity.x25519_public);
  envelope["s"] = encode_base64(identity.spki);
  return envelope;
}

// The id is the first 16 characters of a new random id.
Json seal_post(const Identity& identity) { return seal_post(identity, new_random_id().substr(0, 16)); }

// The signature covers exactly this text, and the text travels as it is in the wrapper's p, since
// accept_post verifies the bytes of p as received; serializing the envelope again could change
// them.
SignedPost sign_post(const Identity& identity, const Json& envelope) {
  std::string text = json_text(envelope);
  std::string signature = encode_base64(ecdsa_sign(identity, as_bytes(text)));
  return SignedPost{.text = std::move(text), .signature = std::move(signature)};
}

std::string post_wrapper(std::string_view text, std::string_view signature) {
  Json wrapper = Json::object();
  wrapper["p"] = std::string(text);
  wrapper["g"] = std::string(signature);
  return json_text(wrapper);
}

std::string_view board_reject_name(BoardReject reject) {
  switch (reject) {
    case BoardReject::kTooLong:
      return "TooLong";
    case BoardReject::kNotJson:
      return "NotJson";
    case BoardReject::kBadId:
      return "BadId";
    case BoardReject::kDeleted:
      return "Deleted";
    case BoardReject::kBadKeys:
      return "BadKeys";
    case BoardReject::kWrongAuthor:
      return "WrongAuthor";
    case BoardReject::kBadSignature:
      return "BadSignature";
    case BoardReject::kExpired:
      return "Expired";
    case BoardReject::kTooLongLived:
      return "TooLongLived";
    case BoardReject::kFromTheFuture:
      return "FromTheFuture";
    case BoardReject::kTextTooLong:
      return "TextTooLong";
    case BoardReject::kBadReply:
      return "BadReply";
    case BoardReject::kImageTooLarge:
      return "ImageTooLarge";
    case BoardReject::kBlocked:
      return "Blocked";
    case BoardReject::kNotKept:
      return "NotKept";
  }
  // Reached only for a value outside the enumeration.
  return "NotKept";
}

// Checks run from cheap to costly: the UTF-16 length of p before parsing it, then the id, the
// keys, the author against the peer id derived from x and s, and the signature over p with key s.
tl::expected<std::vector<BoardItem>, BoardReject> accept_post(Board& board, std::uint64_t sender, std::string_view body,
                                                              std::int64_t now, std::span<const std::uint64_t> linked,
                                                              std::span<const std::string> blocked) {
  using Reject = tl::unexpected<BoardReject>;
  const auto wrapper = read_json_object(body);
  if (!wrapper) return Reject(BoardReject::kNotJson);
  std::string p = json_text_field(*wrapper, "p");
  const std::string g = json_text_field(*wrapper, "g");
  if (utf16_length(p) > kMaxEnvelopeUnits) return Reject(BoardReject::kTooLong);
  auto envelope = read_json_object(p);
  if (!envelope) return Reject(BoardReject::kNotJson);

  std::string id = json_text_field(*envelope, "id");
  std::string author = json_text_field(*envelope, "a");
  if (!is_id16(id)) return Reject(BoardReject::kBadId);
  const auto x = json_b64_field(*envelope, "x");
  if (!x) return Reject(BoardReject::kBadKeys);
  const auto s = json_b64_field(*envelope, "s");
  if (!s) return Reject(BoardReject::kBadKeys);
  if (peer_id_text(peer_id_from_keys(*x, *s)) != author) return Reject(BoardReject::kWrongAuthor);
  const auto signature = decode_base64_opt(g);
  if (!signature || !ecdsa_verify(*s, as_bytes(p), *signature)) return Reject(BoardReject::kBadSignature);

  // exp must be after now, exp - ts at most kPostLifetimeMs, and ts at most kClockAllowanceMs
  // ahead of now. Saturation keeps extreme values from wrapping into passing: ts = INT64_MIN with
  // exp = now + 1 gives a lifetime clamped to max and is refused.
  const std::int64_t ts = json_i64_field(*envelope, "ts");
  const std::int64_t exp = json_i64_field(*envelope, "exp");
  if (exp <= now) return Reject(BoardReject::kExpired);
  if (saturating_sub(exp, ts) > kPostLifetimeMs) return Reject(BoardReject::kTooLongLived);
  if (ts > saturating_add(now, kClockAllowanceMs)) return Reject(BoardReject::kFromTheFuture);
  if (utf16_length(json_text_field(*envelope, "t")) > kMaxPostTextUnits) return Reject(BoardReject::kTextTooLong);
  std::string re = json_text_field(*envelope, "re");
  // A reply's re must pass is_id16 and its choice lie in -1..3; a missing "ch" reads as -9 and
  // refuses the reply. Top-level posts skip this check.
  const std::int32_t choice = json_i32_field(*envelope, "ch", -9);
  if (!re.empty() && (!is_id16(re) || choice < -1 || choice > 3)) return Reject(BoardReject::kBadReply);
  if (utf16_length(json_text_field(*envelope, "im")) > kMaxImageUnits) return Reject(BoardReject::kImageTooLarge);
  // Checked last on purpose: a removed or blocked post is refused only once it proved genuine.
  if (board.deleted.contains(id)) return Reject(BoardReject::kDeleted);
  if (std::find(blocked.begin(), blocked.end(), author) != blocked.end()) return Reject(BoardReject::kBlocked);

  const bool is_reply = !re.empty();
  // The forwarded body is rebuilt from p and g before p moves into the record.
  std::string body_out = post_wrapper(p, g);
  std::shared_ptr<const EnvelopeCache> cache = make_cache(p, std::move(envelope), is_reply);
  // author is copied rather than moved because items_for still needs it.
  Rec record{.id = std::move(id),
             .ts = ts,
             .post = std::move(p),
             .author = author,
             .sig = g,
             .exp = exp,
             .re = std::move(re),
             .cache = std::move(cache)};
  // insert_record can still refuse a repeated id, a post too close to the author's last, or a
  // reply over a cap; then nothing is forwarded.
  if (!insert_record(board, std::move(record), now)) return Reject(BoardReject::kNotKept);
  return items_for(linked, sender, author, PostItem{.body = std::move(body_out)});
}

std::string removal_text(std::string_view id) { return "del:" + std::string(id); }

std::string sign_removal(const Identity& identity, std::string_view id) {
  return encode_base64(ecdsa_sign(identity, as_bytes(removal_text(id))));
}

// Only a record held here can be removed: the key s of its stored envelope must verify the
// signature over "del:" plus the id. A removal for an unknown id is refused, so it is neither
// recorded nor forwarded.
bool removal_is_valid(const Board& board, std::string_view id, std::string_view signature) {
  auto it = std::find_if(board.records.begin(), board.records.end(), [&](const Rec& r) { return r.id == id; });
  if (it == board.records.end()) return false;
  const auto envelope = parse_json(it->post);
  if (!envelope) return false;
  const auto key = decode_base64_opt(json_text_field(*envelope, "s"));
  const auto der = decode_base64_opt(signature);
  if (!key || !der) return false;
  return ecdsa_verify(*key, as_bytes(removal_text(id)), *der);
}

// An id already listed counts as recorded; a new one is refused once kMaxDeletedIds are held.
bool record_removal(Board& board, std::string_view id) {
  if (board.deleted.contains(std::string(id))) return true;
  if (board.deleted.size() >= kMaxDeletedIds) return false;
  set_insert(board.deleted, id);
  return true;
}

// The id is recorded before the removal, so accept_post refuses a later copy with kDeleted.
// Forwarding skips only the sender, not the author.
std::optional<std::vector<BoardItem>> accept_removal(Board& board, std::uint64_t sender, std::string_view id,
                                                     std::string_view signature,
                                                     std::span<const std::uint64_t> linked) {
  if (!removal_is_valid(board, id, signature)) return std::nullopt;
  record_removal(board, id);
  remove_post(board, id);
  std::vector<BoardItem> items;
  for (std::uint64_t peer : linked) {
    if (peer == sender) continue;
    items.push_back(
        BoardItem{.peer = peer, .item = RemovalItem{.id = std::string(id), .signature = std::string(signature)}});
  }
  return items;
}

// At most kMaxIdList ids go out; the rest are dropped.
Json ids_to_json(std::span<const std::string> ids) {
  Json array = Json::array();
  for (std::size_t i = 0; i < ids.size() && i < kMaxIdList; ++i) array.push_back(ids[i]);
  return array;
}

// A non-object payload, or one without "ids", gives an empty list.
std::vector<std::string> ids_from_json(const Json& payload) {
  if (!payload.is_object()) return {};
  auto it = payload.find("ids");
  if (it == payload.end()) return {};
  return json_text_list(*it, kMaxIdList, std::numeric_limits<std::size_t>::max());
}

// Of the first kMaxIdList ids, those passing is_id16 that no record holds, expired or not, in
// request order; a repeated id is listed each time.
std::vector<std::string> missing_ids(const Board& board, std::span<const std::string> ids) {
  std::unordered_set<std::string_view> held;
  held.reserve(board.records.size());
  for (const Rec& r : board.records) held.insert(r.id);
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < ids.size() && i < kMaxIdList; ++i) {
    if (is_id16(ids[i]) && !held.contains(ids[i])) missing.push_back(ids[i]);
  }
  return missing;
}

// Two passes over live records: the first tallies each reply's choice of 0 or more under the post
// it answers, the second builds a view for each top-level post that `hide` does not hide, in
// live_records' order. Text fields are clipped to UTF-16 lengths: a 70-unit title keeps its first
// 60.
std::vector<PostView> board_view(const Board& board, std::int64_t now, std::string_view own_id,
                                 const AuthorFilter& hide) {
  const std::vector<const Rec*> live = live_records(board, now);
  struct Choice {
    std::string_view author;
    std::int32_t choice = 0;
  };
  // Keys are views into the records' re strings, which stay put while the board is const.
  std::unordered_map<std::string_view, std::vector<Choice>> choices;
  for (const Rec* r : live) {
    if (r->re.empty()) continue;
    const auto cache = cache_of(*r);
    if (cache->is_object && cache->choice >= 0)
      choices[r->re].push_back(Choice{.author = r->author, .choice = cache->choice});
  }
  std::vector<PostView> views;
  for (const Rec* r : live) {
    if (!r->re.empty() || (hide && hide(r->author))) continue;
    const auto cache = cache_of(*r);
    // A post whose text is not a JSON object is stored but never shown.
    if (!cache->is_object) continue;
    const Json& e = cache->envelope;
    PostView view{.id = json_text_field(e, "id"),
                  .author = json_text_field(e, "a"),
                  .name = clip_utf16(json_text_field(e, "n"), 32),
                  .emoji = clip_utf16(json_text_field(e, "e"), 8),
                  .color = json_i32_field(e, "c", 0),
                  .kind = std::string(kind_word(kind_code(json_text_field(e, "k")))),
                  .title = clip_utf16(json_text_field(e, "ti"), 60),
                  .text = clip_utf16(json_text_field(e, "t"), 500),
                  .price = clip_utf16(json_text_field(e, "pr"), 20),
                  .when = clip_utf16(json_text_field(e, "wh"), 40),
                  .where = clip_utf16(json_text_field(e, "wr"), 60)};
    if (auto o = e.find("o"); o != e.end() && o->is_array()) view.options = json_text_list(*o, 4, 40);
    if (auto im = e.find("im"); im != e.end()) {
      const std::string picture = json_text_field(e, "im");
      // image is true only for a non-empty im that decodes as base64; the picture itself is not in
      // the view.
      view.image = !picture.empty() && decode_base64_opt(picture).has_value();
    }
    view.ts = json_i64_field(e, "ts");
    view.exp = json_i64_field(e, "exp");
    view.mine = r->author == own_id;
    if (auto it = choices.find(view.id); it != choices.end()) {
      for (const Choice& c : it->second) {
        // A choice of -1 never reaches this loop, having been left out of the tally. my_choice
        // takes the first of the viewer's own replies found.
        ++view.counts[c.choice];
        if (!view.my_choice && c.author == own_id) view.my_choice = c.choice;
      }
    }
    views.push_back(std::move(view));
  }
  return views;
}

// counts becomes an object keyed by the choice in decimal, as {"2": 5}; my_choice is null when the
// viewer has not chosen.
Json post_view_json(const PostView& view) {
  Json out = Json::object();
  out["id"] = view.id;
  out["author"] = view.author;
  out["name"] = view.name;
  out["emoji"] = view.emoji;
  out["color"] = view.color;
  out["kind"] = view.kind;
  out["title"] = view.title;
  out["text"] = view.text;
  out["price"] = view.price;
  out["when"] = view.when;
  out["where"] = view.where;
  out["options"] = view.options;
  out["image"] = view.image;
  out["ts"] = view.ts;
  out["exp"] = view.exp;
  out["mine"] = view.mine;
  Json counts = Json::object();
  for (const auto& [choice, count] : view.counts) counts[std::to_string(choice)] = count;
  out["counts"] = std::move(counts);
  out["my_choice"] = view.my_choice ? Json(*view.my_choice) : Json(nullptr);
  return out;
}

}  // namespace korvane::core
