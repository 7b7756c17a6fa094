// The nearby board in the application: state, file, exchange, snapshot part and module actions.
#include "korvane/app/board/boardnet.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <set>
#include <unordered_map>

#include "korvane/app/messenger/messenger.hpp"
#include "korvane/core/base64.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/json_fields.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/seal.hpp"
#include "korvane/core/state_file.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::app {
namespace {

// Creates or truncates `path` (0666 before the umask) and writes `text` whole; false on any failure.
bool write_whole_file(const std::filesystem::path& path, std::string_view text) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  // A short write moves `written` forward and the loop writes the rest. For example, 10 bytes with
  // a first write of 6 leaves 4 for the next call. EINTR retries without changing `ok`, while a
  // zero or negative return ends the loop with `ok` false.
  for (std::size_t written = 0; ok && written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // The descriptor is closed even after a failed write, and a failing close also makes the result
  // false.
  return ::close(fd) == 0 && ok;
}

// save_board writes board.json.tmp first and then renames it over this name, so board.json is
// replaced in one step.
constexpr char kBoardFileName[] = "board.json";
// The people whose `blocked` flag reads as set (PeerRow's reading: exactly 1).
constexpr char kBlockedPeerIds[] = "SELECT id FROM peers WHERE blocked=1";
// The temporary file sits in the same data directory as board.json, so the rename in save_board
// stays on one file system.
constexpr char kBoardTmpName[] = "board.json.tmp";

// These user-facing texts reach the caller through refuse as kInvalidInput errors.
constexpr std::string_view kPhotoUnreadable = "That photo couldn't be read.";
constexpr std::string_view kPhotoTooLarge = "That photo couldn't be shrunk small enough.";
constexpr std::string_view kWriteSomething = "Write something first.";
constexpr std::string_view kVoteOptions = "A vote needs at least two options.";
constexpr std::string_view kPostSpacing = "One post every 10 minutes. Try again in a little while.";
constexpr std::string_view kCantMessage = "Can't message this author";
constexpr std::string_view kBoardUnread =
    "The board couldn't be read from this computer's disk. Try again in a moment.";

// These limits are counted in UTF-16 units and are applied by trimmed_clip after white space is
// trimmed. kMaxOptions caps the number of vote options kept.
constexpr std::size_t kTitleUnits = 60;
constexpr std::size_t kTextUnits = 500;
constexpr std::size_t kOptionUnits = 40;
constexpr std::size_t kMaxOptions = 4;
constexpr std::size_t kPriceUnits = 20;
constexpr std::size_t kWhenUnits = 40;
constexpr std::size_t kWhereUnits = 60;

tl::unexpected<Error> refuse(std::string_view text) { return fail(Errc::kInvalidInput, std::string(text)); }

// A missing key, a non-string value and args that are not an object all give "", so callers cannot
// tell absent from empty.
std::string arg_text(const Json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Trimming comes before clipping, so surrounding blanks never use up the budget. For example, "
// hi  " clipped to 60 units gives "hi".
std::string trimmed_clip(std::string_view text, std::size_t units) {
  return core::clip_utf16(core::trim_white_space(text), units);
}

// The board of board.json: empty when the file is not there or its text is refused (the next save
// replaces it); nothing when it could not be read, which is no board at all.
std::optional<core::Board> load_board_file(const AppState& app, BoardState& state) {
  // SIZE_MAX sets no size limit on the read.
  core::StateFileRead read = core::read_state_file(app.data_dir / kBoardFileName, SIZE_MAX);
  if (read.failed()) {
    // Said once while it lasts: every snapshot and tick asks again.
    if (!state.unread) logger_for(kBoardLogTarget)->warn("board not read: {}", read.error.message());
    state.unread = true;
    return std::nullopt;
  }
  // A successful read clears the flag, so a later failure is logged again.
  state.unread = false;
  // Any outcome other than kRead, such as a missing file, gives an empty board.
  if (read.outcome != core::StateFileRead::Outcome::kRead) return core::Board{};
  // Text that fails to parse also becomes an empty board, which the next save_board writes over
  // the old file.
  return core::parse_board(read.text).value_or(core::Board{});
}

// The BoardState is created on first use. The caller must hold the board guard, because the shared
// pointer lives inside it.
BoardState& board_state(const ModuleGuard<BoardState>& guard) {
  if (!guard.value()) guard.value() = std::make_shared<BoardState>();
  return *guard.value();
}

// A successful load, even an empty one, is cached and never read from disk again. After a failed
// read `state.board` stays empty, so every call retries.
core::Board* loaded_board(const AppState& app, BoardState& state) {
  if (!state.board) state.board = load_board_file(app, state);
  return state.board ? &*state.board : nullptr;
}

// The ids of every stored peer marked blocked.
std::vector<std::string> blocked_ids(AppState& app) {
  // Read for every received post: only the blocked rows, not every stored person whole.
  auto read = [&](sqlite3* db) -> Result<std::vector<std::string>> {
    // KOR_TRY leaves the lambda with the error, and the fallback below then runs.
    CachedStmt stmt = KOR_TRY(cached_statement(db, kBlockedPeerIds));
    std::vector<std::string> ids;
    while (KOR_TRY(step(stmt.get())) == Step::kRow) ids.push_back(KOR_TRY(column_text(stmt.get(), "id", 0)));
    return ids;
  };
  auto db = lock_db(app);
  // If any step of the query fails, the ids gathered so far are dropped. Every peer is then read
  // and filtered on PeerRow.blocked.
  if (auto ids = read(db.db())) return std::move(*ids);
  std::vector<std::string> ids;
  for (const PeerRow& peer : all_peers(db.db())) {
    if (peer.blocked) ids.push_back(peer.id);
  }
  return ids;
}

const core::Rec* find_record(const core::Board& board, std::string_view id) {
  auto it =
      std::find_if(board.records.begin(), board.records.end(), [&](const core::Rec& rec) { return rec.id == id; });
  return it == board.records.end() ? nullptr : &*it;
}

// Each linked peer gets one PostItem carrying the same body. With no linked peers, nothing is
// sent.
std::vector<core::BoardItem> post_items(std::span<const std::uint64_t> peers, const std::string& body) {
  std::vector<core::BoardItem> items;
  for (std::uint64_t peer : peers) items.push_back(core::BoardItem{.peer = peer, .item = core::PostItem{.body = body}});
  return items;
}

std::string payload_text(const Payload& payload, std::string_view key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

asio::awaitable<void> on_post(AppState& app, std::uint64_t sender, const Payload& payload) {
  // The linked and blocked lists are gathered before the board lock is taken, so neither lookup
  // runs under it.
  const std::vector<std::uint64_t> linked = linked_peer_ids(app);
  const std::vector<std::string> blocked = blocked_ids(app);
  const std::string body = payload_text(payload, "b");
  tl::expected<std::vector<core::BoardItem>, core::BoardReject> outcome;
  // A board that cannot be read takes nothing: the post comes again with the next digest.
  if (!with_board(app, [&](core::Board& board) {
        outcome = core::accept_post(board, sender, body, now_ms(app), linked, blocked);
        // The board is saved whether the post was accepted or refused.
        save_board(app, board);
      })) {
    co_return;
  }
  if (!outcome) {
    logger_for(kBoardLogTarget)
        ->debug("board record from {} refused: {}", core::peer_id_text(sender),
                core::board_reject_name(outcome.error()));
    co_return;
  }
  // On acceptance, accept_post's items go out to the linked peers before the interface is told of
  // the change.
  co_await send_board_items(app, std::move(*outcome));
  app.notifier->mark_changed();
}

asio::awaitable<void> on_removal(AppState& app, std::uint64_t sender, const Payload& payload) {
  const std::vector<std::uint64_t> linked = linked_peer_ids(app);
  // In a bx payload, "r" carries the post id and "b" carries the removal signature, matching what
  // send_board_items writes.
  const std::string id = payload_text(payload, "r");
  const std::string signature = payload_text(payload, "b");
  std::optional<std::vector<core::BoardItem>> items;
  bool removed = false;
  // If the board is unreadable, nothing is applied and nothing is sent.
  with_board(app, [&](core::Board& board) {
    items = core::accept_removal(board, sender, id, signature, linked);
    // This is read after accept_removal has run, so it reflects the board the removal left behind.
    removed = board.deleted.contains(id);
    save_board(app, board);
  });
  // A removal applied past the cap of remembered ids still changed the board.
  if (items || removed) app.notifier->mark_changed();
  if (items) co_await send_board_items(app, std::move(*items));
}

asio::awaitable<void> on_digest(AppState& app, const std::string& sender, const Payload& payload) {
  const std::vector<std::string> ids = core::ids_from_json(payload);
  std::vector<std::string> wanted;
  // The peer's digest lists the ids it holds. Only the ids missing here are asked for, in a single
  // bq query, and an empty list sends nothing.
  with_board(app, [&](core::Board& board) { wanted = core::missing_ids(board, ids); });
  if (wanted.empty()) co_return;
  Payload query = new_payload("bq", "", "", std::nullopt, now_ms(app));
  query["ids"] = core::ids_to_json(wanted);
  co_await send_to_peer(app, sender, std::move(query), true);
}

// A bq is answered with one bp per asked id found here. Unknown ids are skipped without a reply,
// and ids beyond kMaxIdList are ignored.
asio::awaitable<void> on_query(AppState& app, const std::string& sender, const Payload& payload) {
  const std::vector<std::string> ids = core::ids_from_json(payload);
  std::vector<std::string> wrappers;
  with_board(app, [&](core::Board& board) {
    // One pass over the records, not one per asked id.
    std::unordered_map<std::string_view, const core::Rec*> by_id;
    for (const core::Rec& rec : board.records) by_id.emplace(rec.id, &rec);
    for (std::size_t i = 0; i < ids.size() && i < core::kMaxIdList; ++i) {
      auto it = by_id.find(ids[i]);
      if (it != by_id.end()) wrappers.push_back(core::post_wrapper(it->second->post, it->second->sig));
    }
  });
  // Sending happens after with_board has returned, so the board lock is not held across any
  // co_await.
  for (std::string& wrapper : wrappers) {
    co_await send_to_peer(app, sender, new_payload("bp", wrapper, "", std::nullopt, now_ms(app)), true);
  }
}

// The body of a bp payload must seal for one receiver, or the post would be kept but never leave.
bool post_fits_sealing(const std::string& wrapper, std::int64_t now) {
  // The bp payload is built the way it is sent, and its canonical JSON size is compared with
  // kMaxSealedPlaintext.
  return write_canonical_json(new_payload("bp", wrapper, "", std::string(20, '0'), now)).size() <=
         core::kMaxSealedPlaintext;
}

// The steps run in order: check and decode the arguments, copy the profile, then build, sign,
// size-check and insert the post under the board lock. Afterwards the post goes to every linked
// peer, and the new post's id is returned.
asio::awaitable<Result<Json>> publish(AppState& app, const Json& args) {
  std::optional<Bytes> picture;
  // An empty image string counts as no picture. A string that is not strict base64, or that
  // decodes past kMaxPictureBytes, is refused.
  if (args.is_object() && args.contains("image") && args["image"].is_string() &&
      !args["image"].get<std::string>().empty()) {
    picture = core::decode_base64_strict(args["image"].get<std::string>());
    if (!picture) co_return refuse(kPhotoUnreadable);
    if (picture->size() > kMaxPictureBytes) co_return refuse(kPhotoTooLarge);
  }
  std::vector<std::string> raw_options;
  // Option entries that are not strings are skipped without an error.
  if (args.is_object() && args.contains("options") && args["options"].is_array()) {
    for (const Json& option : args["options"]) {
      if (option.is_string()) raw_options.push_back(option.get<std::string>());
    }
  }
  const int kind = core::kind_code(arg_text(args, "kind"));
  const std::string raw_title = arg_text(args, "title");
  const std::string raw_text = arg_text(args, "text");
  const std::string raw_price = arg_text(args, "price");
  const std::string raw_when = arg_text(args, "when");
  const std::string raw_where = arg_text(args, "where");

  // The profile is copied under the state lock, and that lock is released before the board lock is
  // taken.
  Profile profile;
  {
    auto state = lock_state(app);
    profile = state->profile;
  }
  const std::vector<std::uint64_t> linked = linked_peer_ids(app);

  std::optional<std::string_view> error;
  std::string kept_id;
  std::vector<core::BoardItem> items;
  const bool read = with_board(app, [&](core::Board& board) {
    const std::int64_t now = now_ms(app);
    // finish records the outcome and saves the board, on refusals as well as on success.
    auto finish = [&](std::optional<std::string_view> failure) {
      error = failure;
      save_board(app, board);
    };
    const std::string title = trimmed_clip(raw_title, kTitleUnits);
    const std::string text = trimmed_clip(raw_text, kTextUnits);
    if (title.empty() && text.empty()) return finish(kWriteSomething);
    std::vector<std::string> options;
    for (const std::string& raw : raw_options) {
      std::string option = trimmed_clip(raw, kOptionUnits);
      // Duplicates are checked after clipping, so two options that differ only beyond 40 units
      // count as one. Blank options are skipped, and the fifth distinct option and any after it
      // are dropped.
      if (option.empty() || std::find(options.begin(), options.end(), option) != options.end()) continue;
      if (options.size() == kMaxOptions) break;
      options.push_back(std::move(option));
    }
    // For example, the options ["a", "a", " "] leave one option, so a kind 3 post is refused.
    if (kind == 3 && options.size() < 2) return finish(kVoteOptions);

    const std::int64_t exp = now + core::kPostLifetimeMs;
    Json envelope = core::seal_post(app.identity);
    envelope["n"] = profile.name;
    envelope["e"] = profile.emoji;
    envelope["c"] = static_cast<std::int32_t>(profile.color);
    envelope["k"] = std::string(core::kind_word(kind));
    envelope["ts"] = now;
    envelope["exp"] = exp;
    if (!title.empty()) envelope["ti"] = title;
    if (!text.empty()) envelope["t"] = text;
    // A price is kept only for kind 1 and only when it is not blank after trimming. Kind 2 does
    // the same for when and where.
    if (kind == 1 && !core::trim_white_space(raw_price).empty()) envelope["pr"] = trimmed_clip(raw_price, kPriceUnits);
    if (kind == 2) {
      if (!core::trim_white_space(raw_when).empty()) envelope["wh"] = trimmed_clip(raw_when, kWhenUnits);
      if (!core::trim_white_space(raw_where).empty()) envelope["wr"] = trimmed_clip(raw_where, kWhereUnits);
    }
    if (kind == 3) envelope["o"] = options;
    // The picture is re-encoded from the decoded bytes, so the stored text is the base64 of
    // exactly those bytes.
    if (picture) envelope["im"] = encode_base64(*picture);

    core::SignedPost signed_post = core::sign_post(app.identity, envelope);
    std::string wrapper = core::post_wrapper(signed_post.text, signed_post.signature);
    // An oversized post is refused before insert_record, so nothing is stored or sent.
    if (!post_fits_sealing(wrapper, now)) return finish(kPhotoTooLarge);
    // The record id is taken from the envelope's "id" field.
    core::Rec record{.id = core::json_text_field(envelope, "id"),
                     .ts = now,
                     .post = std::move(signed_post.text),
                     .author = app.own_id_text,
                     .sig = std::move(signed_post.signature),
                     .exp = exp,
                     .re = {}};
    const std::string id = record.id;
    // When insert_record refuses the record, the refusal is reported with the spacing message.
    if (!core::insert_record(board, std::move(record), now)) return finish(kPostSpacing);
    kept_id = id;
    items = post_items(linked, wrapper);
    finish(std::nullopt);
  });
  // An unreadable board is reported before any refusal made while building the post.
  if (!read) co_return refuse(kBoardUnread);
  if (error) co_return refuse(*error);
  co_await send_board_items(app, std::move(items));
  app.notifier->mark_changed();
  co_return Json(kept_id);
}

// The result is always in [-1, 3]. A missing choice or one that is not an integer gives -1.
// Unsigned values are checked first, so a huge value clamps to 3 instead of wrapping negative. For
// example, 7 gives 3, -5 gives -1 and 2.5 gives -1.
std::int32_t read_choice(const Json& args) {
  if (!args.is_object()) return -1;
  auto it = args.find("choice");
  if (it == args.end()) return -1;
  if (it->is_number_unsigned()) return static_cast<std::int32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 3));
  if (it->is_number_integer())
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(it->get<std::int64_t>(), -1, 3));
  return -1;
}

asio::awaitable<Result<Json>> respond(AppState& app, const Json& args) {
  const std::string id = arg_text(args, "id");
  std::int32_t choice = read_choice(args);
  with_board(app, [&](core::Board& board) {
    // Choosing the option already chosen sends -1 instead, which acts as a toggle. board_view runs
    // here with no hidden-author filter.
    for (const core::PostView& view : core::board_view(board, now_ms(app), app.own_id_text, nullptr)) {
      if (view.id == id && view.my_choice == choice) choice = -1;
    }
  });
  const std::vector<std::uint64_t> linked = linked_peer_ids(app);
  std::vector<core::BoardItem> items;
  const bool read = with_board(app, [&](core::Board& board) {
    const std::int64_t now = now_ms(app);
    const core::Rec* post = find_record(board, id);
    // Only records with an empty `re` can be answered. An unknown id or a reply's id adds nothing,
    // but the board is still saved and null is returned.
    if (post != nullptr && post->re.empty()) {
      // The reply takes the expiry of the post it answers.
      const std::int64_t exp = post->exp;
      Json envelope = core::seal_post(app.identity);
      envelope["re"] = id;
      envelope["ch"] = choice;
      envelope["ts"] = now;
      envelope["exp"] = exp;
      core::SignedPost signed_reply = core::sign_post(app.identity, envelope);
      std::string wrapper = core::post_wrapper(signed_reply.text, signed_reply.signature);
      core::Rec record{.id = core::json_text_field(envelope, "id"),
                       .ts = now,
                       .post = std::move(signed_reply.text),
                       .author = app.own_id_text,
                       .sig = std::move(signed_reply.signature),
                       .exp = exp,
                       .re = id};
      // If insert_record refuses the reply, it is dropped without any error.
      if (core::insert_record(board, std::move(record), now)) items = post_items(linked, wrapper);
    }
    save_board(app, board);
  });
  if (!read) co_return refuse(kBoardUnread);
  co_await send_board_items(app, std::move(items));
  app.notifier->mark_changed();
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> delete_post(AppState& app, const Json& args) {
  const std::string id = arg_text(args, "id");
  const std::vector<std::uint64_t> linked = linked_peer_ids(app);
  std::vector<core::BoardItem> items;
  // Only the caller's own posts get a signed removal, recorded here and sent to linked peers.
  // Other authors' posts are removed from this board only.
  const bool read = with_board(app, [&](core::Board& board) {
    if (const core::Rec* rec = find_record(board, id)) {
      if (rec->author == app.own_id_text) {
        const std::string signature = core::sign_removal(app.identity, id);
        core::record_removal(board, id);
        for (std::uint64_t peer : linked) {
          items.push_back(core::BoardItem{.peer = peer, .item = core::RemovalItem{.id = id, .signature = signature}});
        }
      }
      // remove_post runs for any author once the record is found.
      core::remove_post(board, id);
    }
    save_board(app, board);
  });
  if (!read) co_return refuse(kBoardUnread);
  co_await send_board_items(app, std::move(items));
  app.notifier->mark_changed();
  co_return Json(nullptr);
}

// This returns the post's "im" text, or "" when the envelope has none. An unknown id is refused as
// "gone".
asio::awaitable<Result<Json>> post_image(AppState& app, const Json& args) {
  const std::string id = arg_text(args, "id");
  std::optional<std::string> post;
  with_board(app, [&](core::Board& board) {
    if (const core::Rec* rec = find_record(board, id)) post = rec->post;
  });
  if (!post) co_return refuse("gone");
  auto envelope = parse_json(*post);
  if (!envelope) co_return refuse("bad record");
  co_return Json(envelope->is_object() ? payload_text(*envelope, "im") : std::string());
}

}  // namespace

// `work` runs while the board lock is held, and it is a plain function, so it cannot await. The
// result is false only when the board could not be read.
bool with_board(AppState& app, const std::function<void(core::Board&)>& work) {
  auto guard = lock_board(app);
  core::Board* board = loaded_board(app, board_state(guard));
  if (board == nullptr) return false;
  work(*board);
  return true;
}

// If writing the temporary file fails, board.json is left as it was. A failed rename is ignored,
// and the next save tries again.
void save_board(const AppState& app, const core::Board& board) {
  // Rewritten after every received post: the text is made first and goes out in one write.
  const std::string text = core::board_to_json(board);
  const std::filesystem::path tmp = app.data_dir / kBoardTmpName;
  if (!write_whole_file(tmp, text)) return;
  std::error_code ignored;
  std::filesystem::rename(tmp, app.data_dir / kBoardFileName, ignored);
}

// Expired records are dropped at most once per kBoardUpkeepSpacingMs. For example, with
// last_upkeep 1000 and now 500, the gap is -500 and nothing runs. last_upkeep only moves forward
// once a board has loaded.
void board_upkeep(AppState& app, std::int64_t now) {
  bool changed = false;
  {
    auto guard = lock_board(app);
    BoardState& state = board_state(guard);
    // Saturating: a clock stepped far back must not wrap into a huge gap.
    std::int64_t gap = 0;
    if (__builtin_sub_overflow(now, state.last_upkeep, &gap)) {
      // An overflow takes its sign from `now`. A negative `now` with a large last_upkeep falls
      // below the minimum, and otherwise the result exceeds the maximum.
      gap = now < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    if (gap <= kBoardUpkeepSpacingMs) return;
    // Not read, the next tick tries again.
    core::Board* board = loaded_board(app, state);
    if (board == nullptr) return;
    state.last_upkeep = now;
    changed = core::drop_expired_records(*board, now) > 0;
    if (changed) save_board(app, *board);
  }
  // The notifier is called after the board lock has been released.
  if (changed) app.notifier->mark_changed();
}

std::vector<std::uint64_t> linked_peer_ids(AppState& app) {
  std::vector<std::uint64_t> ids;
  auto state = lock_state(app);
  for (const auto& [key, entry] : state->nearby) {
    // Only entries with a 16-character key and a hop count of exactly 1 count as linked. Keys that
    // fail to parse are skipped.
    if (key.size() != 16 || entry.hops != 1) continue;
    if (auto id = core::parse_peer_id(key)) ids.push_back(*id);
  }
  return ids;
}

asio::awaitable<void> send_board_items(AppState& app, std::vector<core::BoardItem> items) {
  for (core::BoardItem& item : items) {
    Payload payload;
    // A PostItem becomes a bp that carries its body. A RemovalItem becomes a bx that carries the
    // signature and the post id. Items are sent one after another, each awaited.
    if (auto* post = std::get_if<core::PostItem>(&item.item)) {
      payload = new_payload("bp", post->body, "", std::nullopt, now_ms(app));
    } else {
      const auto& removal = std::get<core::RemovalItem>(item.item);
      payload = new_payload("bx", removal.signature, removal.id, std::nullopt, now_ms(app));
    }
    co_await send_to_peer(app, core::peer_id_text(item.peer), std::move(payload), true);
  }
}

asio::awaitable<void> handle_board_kind(AppState& app, const PeerRow& sender, const Payload& payload) {
  // Messages from a sender whose id does not parse are ignored, and so are unknown kinds. bp and
  // bx use the numeric id, while bd and bq reply by the text id.
  const auto sender_id = core::parse_peer_id(sender.id);
  if (!sender_id) co_return;
  const std::string kind = json_str(payload, "k");
  if (kind == "bp") {
    co_await on_post(app, *sender_id, payload);
  } else if (kind == "bx") {
    co_await on_removal(app, *sender_id, payload);
  } else if (kind == "bd") {
    co_await on_digest(app, sender.id, payload);
  } else if (kind == "bq") {
    co_await on_query(app, sender.id, payload);
  }
}

// The list is capped at kMaxIdList and follows live_records order.
std::vector<std::string> board_live_ids(AppState& app, std::int64_t now) {
  std::vector<std::string> ids;
  with_board(app, [&](core::Board& board) {
    for (const core::Rec* rec : core::live_records(board, now)) {
      if (ids.size() == core::kMaxIdList) break;
      ids.push_back(rec->id);
    }
  });
  return ids;
}

Json board_snapshot(AppState& app) {
  const std::vector<std::string> blocked = blocked_ids(app);
  // std::less<> allows the string_view author lookup without building a std::string.
  const std::set<std::string, std::less<>> hidden(blocked.begin(), blocked.end());
  Json posts = Json::array();
  with_board(app, [&](core::Board& board) {
    auto is_hidden = [&](std::string_view author) { return hidden.contains(author); };
    for (const core::PostView& view : core::board_view(board, now_ms(app), app.own_id_text, is_hidden)) {
      posts.push_back(core::post_view_json(view));
    }
  });
  return Json{{"posts", std::move(posts)}};
}

// The result is empty when the post is gone, is the caller's own, has a malformed envelope, or has
// keys that do not derive the recorded author id. Otherwise the author is stored as an accepted
// peer and their id is returned.
Result<std::optional<std::string>> author_to_peer(AppState& app, std::string_view post_id) {
  const std::optional<std::string> none;
  std::optional<core::Rec> record;
  with_board(app, [&](core::Board& board) {
    if (const core::Rec* rec = find_record(board, post_id)) record = *rec;
  });
  if (!record || record->author == app.own_id_text) return none;
  auto envelope = parse_json(record->post);
  if (!envelope || !envelope->is_object()) return none;
  auto x = core::decode_base64_strict(payload_text(*envelope, "x"));
  auto s = core::decode_base64_strict(payload_text(*envelope, "s"));
  // Only the length of x is checked here.
  if (!x || !s || x->size() != 32) return none;
  if (core::peer_id_text(core::peer_id_from_keys(*x, *s)) != record->author) return none;

  bool created = false;
  Result<void> stored{};
  {
    auto db = lock_db(app);
    stored = all_or_nothing(db.db(), [&]() -> Result<void> {
      // An existing peer keeps its row, and only "accepted" is set. A new stub takes the name,
      // emoji, color and keys from the signed post.
      if (!get_peer(db.db(), record->author)) {
        std::string name = truncate_chars(payload_text(*envelope, "n"), kProfileNameChars);
        // A name that is blank after trimming becomes "Someone".
        if (core::trim_white_space(name).empty()) name = "Someone";
        const std::string emoji = truncate_chars(payload_text(*envelope, "e"), 8);
        std::int64_t color = 0;
        if (auto it = envelope->find("c"); it != envelope->end() && it->is_number_integer()) {
          // Any signed integer color is kept. An unsigned value above the int64 maximum, such as
          // 2^63, leaves the color at 0.
          if (!it->is_number_unsigned() || it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
            color = it->get<std::int64_t>();
          }
        }
        KOR_TRY(insert_peer_stub(db.db(), record->author, name, emoji, color, *x, *s, now_ms(app)));
        created = true;
      }
      return set_peer_field(db.db(), record->author, "accepted", 1);
    });
  }
  if (!stored) return not_saved("board author", stored.error());
  // The transport receives a Contacts command only for a peer created here.
  if (created) {
    if (auto id = core::parse_peer_id(record->author)) app.transport->command(ble::Contacts{.ids = {*id}});
  }
  app.notifier->mark_changed();
  return record->author;
}

asio::awaitable<Result<Json>> board_command(AppState& app, std::string action, Json args) {
  if (action == "publish") co_return co_await publish(app, args);
  if (action == "respond") co_return co_await respond(app, args);
  if (action == "delete") co_return co_await delete_post(app, args);
  if (action == "image") co_return co_await post_image(app, args);
  // "message" answers with the author's peer id. An empty result is refused with kCantMessage, and
  // a storage error is passed through.
  if (action == "message") {
    auto author = author_to_peer(app, arg_text(args, "id"));
    if (!author) co_return tl::unexpected(std::move(author).error());
    if (*author) co_return Json(**author);
    co_return refuse(kCantMessage);
  }
  co_return refuse(fmt::format("unknown action {}", action));
}

void wipe_board(AppState& app) {
  {
    auto guard = lock_board(app);
    // The cache is set to a loaded empty board, so it is not read again from a file that is about
    // to be removed.
    board_state(guard).board = core::Board{};
  }
  std::error_code ignored;
  std::filesystem::remove(app.data_dir / kBoardFileName, ignored);
}

// This connects the board handlers to the application's message, digest, snapshot and upkeep
// hooks.
void install_boardnet(AppState& app) {
  app.board.handle_kind = handle_board_kind;
  app.board.live_record_ids = board_live_ids;
  app.board.snapshot = board_snapshot;
  app.upkeep.board_upkeep = board_upkeep;
}

ExtHandler boardnet_ext_handler() { return board_command; }

}  // namespace korvane::app
