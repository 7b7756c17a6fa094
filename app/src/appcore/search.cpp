// Search, the people list and clearing a chat.
#include "korvane/app/appcore/search.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/app/messenger/payload.hpp"
#include "korvane/app/store/sqlite.hpp"
#include "korvane/app/store/store.hpp"

namespace korvane::app {

namespace {

// Served by the partial index messages_search, which repeats the kind condition.
constexpr char kSearchMessagesSql[] =
    "SELECT * FROM messages WHERE kind IN ('text','room') AND body LIKE ?1 ESCAPE '\\' ORDER BY ts DESC LIMIT ?2";
// The display name and emoji for hits in the room conversation, which has no peer row.
constexpr char kRoomName[] = "Here";
constexpr char kRoomEmoji[] = "\xF0\x9F\x93\x8D";  // U+1F4CD

// The messages whose text or room body matches the pattern, newest first; unreadable rows skipped.
std::vector<MessageRow> find_messages(sqlite3* db, std::string_view pattern) {
  std::vector<MessageRow> out;
  auto stmt = cached_statement(db, kSearchMessagesSql);
  if (!stmt) return out;
  if (!bind_text(stmt->get(), 1, pattern) || !bind_int(stmt->get(), 2, kSearchMessages)) return out;
  for (;;) {
    auto stepped = step(stmt->get());
    // A step error ends the loop like kDone, keeping the rows already read.
    if (!stepped || *stepped == Step::kDone) break;
    if (auto row = message_from_row(stmt->get())) out.push_back(std::move(*row));
  }
  return out;
}

std::string one_line(std::string_view body) {
  std::string out(body);
  // Line breaks become spaces before truncation, so a snippet is one line of at most
  // kSearchSnippetChars characters.
  std::replace(out.begin(), out.end(), '\n', ' ');
  return truncate_chars(out, kSearchSnippetChars);
}

}  // namespace

std::string lower_case_text(std::string_view text) {
  // UTF-8 to UTF-16 (bad bytes become U+FFFD), lower-case, and back.
  UErrorCode status = U_ZERO_ERROR;
  // The first call only measures: with a null buffer it reports the UTF-16 length and sets an
  // overflow status, which is reset before the real conversion.
  std::int32_t wide_length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &wide_length, text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  status = U_ZERO_ERROR;
  std::u16string wide(static_cast<std::size_t>(wide_length), u'\0');
  u_strFromUTF8WithSub(wide.data(), wide_length, nullptr, text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  // Any failed conversion returns the input unchanged, so matching falls back to comparing the
  // original bytes.
  if (U_FAILURE(status)) return std::string(text);
  // Lower-casing may lengthen a text (İ gives two code units): ask for the size first.
  status = U_ZERO_ERROR;
  const std::int32_t lower_length = u_strToLower(nullptr, 0, wide.data(), wide_length, "", &status);
  status = U_ZERO_ERROR;
  std::u16string lower(static_cast<std::size_t>(lower_length), u'\0');
  u_strToLower(lower.data(), lower_length, wide.data(), wide_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  status = U_ZERO_ERROR;
  std::int32_t narrow_length = 0;
  u_strToUTF8(nullptr, 0, &narrow_length, lower.data(), lower_length, &status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(narrow_length), '\0');
  u_strToUTF8(out.data(), narrow_length, nullptr, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c = 0;
    // U8_NEXT sets c negative on a malformed sequence; that counts as non-space, so trimming stops
    // there and the bad bytes are kept.
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c = 0;
    // U8_PREV steps back without crossing start, so the two scans never overlap; e.g. an all-space
    // text ends with start == end == length and an empty view.
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string like_pattern(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    // Backslash is the ESCAPE character declared in kSearchMessagesSql, so each LIKE wildcard and
    // the escape itself get a preceding backslash; e.g. 50%_off becomes %50\%\_off%.
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

Json search_command(AppState& app, std::string_view q) {
  Json out = Json::object();
  out["people"] = Json::array();
  out["messages"] = Json::array();
  const std::string query = truncate_chars(trim_unicode_white_space(q), kSearchQueryChars);
  // Truncating to one less than the minimum leaves a too-short query unchanged, so the equality
  // detects it without counting characters.
  if (truncate_chars(query, kSearchMinChars - 1) == query) return out;  // fewer than two characters
  const std::string lower_query = lower_case_text(query);

  auto db = lock_db(app);
  for (const PeerRow& peer : all_peers(db.db())) {
    // People are matched case-insensitively over every peer, stopping once kSearchPeople hits are
    // found; blocked peers never appear.
    if (out["people"].size() >= kSearchPeople) break;
    if (peer.blocked) continue;
    if (lower_case_text(peer.name).find(lower_query) != std::string::npos) out["people"].push_back(peer_to_json(peer));
  }
  // Messages are matched by SQLite's LIKE on the raw query, not the ICU-lowered one used for
  // names.
  for (const MessageRow& message : find_messages(db.db(), like_pattern(query))) {
    Json hit = Json::object();
    hit["convo"] = message.convo;
    if (message.convo == kRoomConvo) {
      hit["name"] = kRoomName;
      hit["emoji"] = kRoomEmoji;
      hit["color"] = 0;
    } else {
      auto peer = get_peer(db.db(), message.convo);
      // A message whose peer row is missing or blocked is dropped, so fewer hits than the fetched
      // rows may be returned.
      if (!peer || peer->blocked) continue;
      hit["name"] = peer->name;
      hit["emoji"] = peer->emoji;
      hit["color"] = peer->color;
    }
    hit["id"] = message.id;
    hit["body"] = one_line(message.body);
    hit["ts"] = message.ts;
    out["messages"].push_back(std::move(hit));
  }
  return out;
}

Json people_command(AppState& app) {
  std::vector<PeerRow> peers;
  {
    // The database lock is held only while reading; filtering and sorting run after it is
    // released.
    auto db = lock_db(app);
    peers = all_peers(db.db());
  }
  // Keeps only individual peers with a 32-byte public key, dropping group conversations.
  std::erase_if(peers, [](const PeerRow& peer) { return is_group_convo(peer.id) || peer.pub.size() != 32; });
  // The most recently seen come first; stable_sort keeps the store's order among equal last_seen
  // values.
  std::stable_sort(peers.begin(), peers.end(),
                   [](const PeerRow& a, const PeerRow& b) { return a.last_seen > b.last_seen; });
  Json out = Json::array();
  for (const PeerRow& peer : peers) out.push_back(peer_to_json(peer));
  return out;
}

Result<void> clear_chat_command(AppState& app, std::string_view id) {
  // The received messages stay removed when a copy comes again, and their files go now.
  Result<std::vector<MessageRow>> cleared = [&] {
    auto db = lock_db(app);
    // The lambda scopes the database lock to the deletion, so media removal and the change notice
    // run without it.
    return delete_conversation(db.db(), id, now_ms(app));
  }();
  if (!cleared) return not_saved("clearing " + std::string(id), cleared.error());
  // drop_message_media is optional; when it is unset, nothing is done here with the deleted rows'
  // media.
  if (app.media.drop_message_media) {
    for (const MessageRow& row : *cleared) app.media.drop_message_media(app, row);
  }
  app.notifier->mark_changed();
  return {};
}

}  // namespace korvane::app
