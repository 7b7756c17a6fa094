// The page's two read-only documents: the snapshot and one conversation's view. Both take the
// database lock and then the state lock and hold them together while they read.
#include <algorithm>
#include <map>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/safety_table.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::app {

namespace {

constexpr char kRoomName[] = "Here";
constexpr char kRoomEmoji[] = "\xF0\x9F\x93\x8D";  // U+1F4CD
constexpr std::int32_t kMissingRssi = -100;
constexpr std::size_t kChatPageRows = 400;
// The newest rows, read newest first straight off messages_convo and turned round here: no sort.
// Rows of equal time come out in the order they were written.
constexpr char kChatPage[] = "SELECT * FROM messages WHERE convo=?1 ORDER BY ts DESC, rowid DESC LIMIT ?2";

// Switches are on unless stored as exactly "0".
bool switch_on(sqlite3* db, std::string_view key) { return get_pref(db, key) != "0"; }

// An object whose members are appended in their order, room for all of them made first. Json's
// operator[] looks every key up, and as an object grows it copies every member it holds (a
// member's key is const, so none can move): for the snapshot, the whole chat list and the people
// nearby, once each time it grew. The keys added must be distinct.
class ObjectOf {
 public:
  explicit ObjectOf(std::size_t members) { this->members().reserve(members); }
  void add(const char* key, Json value) { members().Container::emplace_back(key, std::move(value)); }
  Json& json() { return json_; }

 private:
  Json::object_t& members() { return json_.get_ref<Json::object_t&>(); }
  Json json_ = Json::object();
};

// What a module without its own part shows: nothing moving, waiting, posted or carried.
Json default_extras(AppState& app) {
  std::int64_t met = 0;
  {
    auto db = lock_db(app);
    met = count_people_met(db.db()).value_or(0);
  }
  return Json{{"finds", Json::object()}, {"crossed", Json::object()}, {"met", met}, {"carrying", 0}};
}

Json ext_object(AppState& app) {
  ObjectOf ext(5);
  ext.add("media", app.media.snapshot ? app.media.snapshot(app) : Json(nullptr));
  ext.add("games", app.games.snapshot ? app.games.snapshot(app) : Json{{"waiting", 0}, {"error", nullptr}});
  ext.add("boardnet", app.board.snapshot ? app.board.snapshot(app) : Json{{"posts", Json::array()}});
  ext.add("badges",
          app.badges.snapshot
              ? app.badges.snapshot(app)
              : Json{{"mine", nullptr}, {"officials", Json::object()}, {"lists", Json::array()}, {"canVerify", false}});
  ext.add("extras", app.extras.snapshot ? app.extras.snapshot(app) : default_extras(app));
  return std::move(ext.json());
}

struct NearbyPerson {
  const PeerRow* row = nullptr;
  NearbyEntry entry{};
};

Json nearby_json(const std::map<std::string, PeerRow, std::less<>>& peers, const SharedState& state) {
  std::vector<NearbyPerson> people;
  for (const auto& [id, entry] : state.nearby) {
    if (!entry.visible) continue;
    auto row = peers.find(id);
    if (row != peers.end()) people.push_back(NearbyPerson{.row = &row->second, .entry = entry});
  }
  std::stable_sort(people.begin(), people.end(), [](const NearbyPerson& a, const NearbyPerson& b) {
    if (a.entry.hops != b.entry.hops) return a.entry.hops < b.entry.hops;
    return a.entry.rssi.value_or(kMissingRssi) > b.entry.rssi.value_or(kMissingRssi);
  });
  Json list = Json::array();
  for (const NearbyPerson& person : people) {
    Json object = peer_to_json(*person.row);
    object["hops"] = person.entry.hops;
    object["rssi"] = person.entry.rssi ? Json(*person.entry.rssi) : Json(nullptr);
    object["proximity"] = proximity_label(person.entry);
    list.push_back(std::move(object));
  }
  return list;
}

struct ChatEntry {
  Json json{};
  bool pinned = false;
  std::int64_t ts = 0;
  bool request = false;
};

bool group_reachable(const std::optional<GroupRow>& group, const SharedState& state) {
  if (!group || !group->active) return false;
  return std::any_of(group->members.begin(), group->members.end(),
                     [&state](const std::string& id) { return state.nearby.contains(id); });
}

std::optional<ChatEntry> chat_entry(sqlite3* db, const SharedState& state,
                                    const std::map<std::string, PeerRow, std::less<>>& peers,
                                    const ConversationEntry& conversation) {
  if (!conversation.last_message) return std::nullopt;
  const MessageRow& last = *conversation.last_message;
  const std::string& id = conversation.convo;
  const bool room = id == kRoomConvo;
  const bool group = is_group_convo(id);
  ChatEntry entry;
  // A chat's members, at most 16 (a group's "active" among them).
  ObjectOf json(16);
  json.add("id", id);
  if (room) {
    json.add("name", kRoomName);
    json.add("emoji", kRoomEmoji);
    json.add("color", 0);
    entry.pinned = true;
  } else {
    auto row = peers.find(id);
    if (row == peers.end() || row->second.blocked) return std::nullopt;
    json.add("name", row->second.name);
    json.add("emoji", row->second.emoji);
    json.add("color", row->second.color);
    entry.pinned = row->second.pinned;
    entry.request = !row->second.accepted;
  }
  const bool archived = !room && peers.find(id)->second.archived;

  const std::string preview = message_preview(last);
  std::string snippet = last.mine && last.kind != "sys" ? "You: " + preview : preview;
  if ((room || group) && !last.mine && last.kind != "sys") {
    auto sender = peers.find(last.sender);
    snippet = core::shown_name(sender == peers.end() ? std::string() : sender->second.name) + ": " + preview;
  }
  // A group's chat says whether the user is still in it (its menu offers no leave otherwise).
  const std::optional<GroupRow> group_row = group ? get_group(db, id) : std::nullopt;
  const bool reachable = room ? true : group ? group_reachable(group_row, state) : state.nearby.contains(id);

  json.add("reachable", reachable);
  json.add("request", entry.request);
  json.add("pinned", entry.pinned);
  json.add("archived", archived);
  json.add("group", group);
  if (group) json.add("active", group_row && group_row->active);
  json.add("snippet", std::move(snippet));
  json.add("ts", last.ts);
  json.add("unread", conversation.unread);
  json.add("mine", last.mine);
  json.add("status", last.status);
  // The last message's kind: the page keeps the end of a file's name, its type, in view.
  json.add("kind", last.kind);
  entry.json = std::move(json.json());
  entry.ts = last.ts;
  return entry;
}

// The row's texts are moved in: a chat page builds 400 of these.
Json message_json(MessageRow&& row) {
  Json reactions = Json::object();
  // A message deleted for everyone shows no reaction, whatever an older file still holds.
  if (row.kind != "deleted") {
    for (auto& [reactor, emoji] : row.reactions) reactions[reactor] = std::move(emoji);
  }
  auto optional_text = [](std::optional<std::string>& text) { return text ? Json(std::move(*text)) : Json(nullptr); };
  ObjectOf json(14);
  json.add("id", std::move(row.id));
  json.add("convo", std::move(row.convo));
  json.add("sender", std::move(row.sender));
  json.add("kind", std::move(row.kind));
  json.add("body", std::move(row.body));
  json.add("ts", row.ts);
  json.add("status", row.status);
  json.add("mine", row.mine);
  json.add("expires", row.expires);
  json.add("reactions", std::move(reactions));
  json.add("reply_to", optional_text(row.reply_to));
  json.add("quote", optional_text(row.quote));
  json.add("quote_author", optional_text(row.quote_author));
  json.add("edited", row.edited);
  return std::move(json.json());
}

// The id here of the message a reply quotes, when this desktop holds it: `author`'s message of
// `convo` whose wire id is `wire`. A reply without an author (an older peer's) has it only when no
// other message here shares that wire id.
std::optional<std::string> held_quote_id(sqlite3* db, std::string_view convo, std::string_view wire,
                                         std::string_view author) {
  if (author.empty()) {
    auto held = held_messages(db, convo, wire);
    if (held && held->size() == 1) return held->front().id;
    return std::nullopt;
  }
  auto held = read_held_message(db, author, convo, wire);
  if (held && *held) return (*held)->id;
  return std::nullopt;
}

// The page jumps to a quoted message by its id here, and a reply names the quoted message by its
// wire id and author: a message kept under an id of its own (its wire id was another's here) is
// pointed at by that id instead. One older than the page is looked up in the store, once per
// quoted message. A quote of a message this desktop never got points nowhere (null), whoever else's
// message holds that id here; its text and author still show.
void point_replies_here(sqlite3* db, std::string_view convo, std::vector<MessageRow>& messages) {
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> ids;  // (wire id, sender) -> id here
  for (const MessageRow& message : messages) ids[{wire_id(message), message.sender}] = message.id;
  for (MessageRow& message : messages) {
    if (!message.reply_to) continue;
    const std::string author = message.quote_author.value_or("");
    auto [found, beyond] = ids.try_emplace({*message.reply_to, author}, std::nullopt);
    // A reply without an author is never matched on the page: only the store can say whether the
    // wire id is one message's alone.
    if (beyond || author.empty()) found->second = held_quote_id(db, convo, *message.reply_to, author);
    message.reply_to = found->second;
  }
}

std::vector<MessageRow> chat_page(sqlite3* db, std::string_view convo) {
  std::vector<MessageRow> rows;
  auto stmt = cached_statement(db, kChatPage);
  if (!stmt || !bind_text(stmt->get(), 1, convo) || !bind_int(stmt->get(), 2, kChatPageRows)) return rows;
  while (step(stmt->get()).value_or(Step::kDone) == Step::kRow) {
    if (auto row = message_from_row(stmt->get())) rows.push_back(std::move(*row));
  }
  std::reverse(rows.begin(), rows.end());
  point_replies_here(db, convo, rows);
  return rows;
}

}  // namespace

std::vector<ProximityItem> proximity_iter(const SharedState& state) {
  std::vector<ProximityItem> items;
  items.reserve(state.nearby.size());
  for (const auto& [id, entry] : state.nearby) {
    items.push_back(
        ProximityItem{.id = id, .visible = entry.visible, .hops = entry.hops, .label = proximity_label(entry)});
  }
  return items;
}

std::array<std::string, 6> own_key_pictures(const core::Identity& identity) {
  constexpr std::string_view kLabel = "korvane-self";
  const auto digest = core::sha256_parts({as_bytes(kLabel), ByteView(identity.x25519_public)});
  std::array<std::string, 6> pictures;
  for (std::size_t i = 0; i < pictures.size(); ++i) pictures[i] = core::kSafetyPictures[digest[i] & 0x3F];
  return pictures;
}

const std::vector<ConversationEntry>& cached_chat_list(sqlite3* db, ChatListCache& cache) {
  // Read again only when anything was written since the last read: this connection's change
  // count tells of its own writes, the data version of any other's.
  const std::optional<std::int64_t> version = data_version(db);
  const ChatListCache::Stamp stamp{
      .connection = db, .changes = sqlite3_total_changes64(db), .data_version = version.value_or(0)};
  if (!version || !cache.stamp || *cache.stamp != stamp) {
    cache.entries = chat_list(db);
    cache.stamp = version ? std::optional(stamp) : std::nullopt;
  }
  return cache.entries;
}

Json build_snapshot(AppState& app) {
  Json ext = ext_object(app);
  auto db = lock_db(app);
  // One read transaction for the whole document: a consistent view, and one lock taken instead
  // of one per statement. When it cannot begin (or end) the reads go on without it; the guard
  // never leaves the connection inside it.
  auto reading = Transaction::begin(db.db());
  auto state = lock_state(app);
  std::map<std::string, PeerRow, std::less<>> peers;
  for (PeerRow& row : all_peers(db.db())) {
    std::string id = row.id;
    peers.emplace(std::move(id), std::move(row));
  }

  Json nearby = nearby_json(peers, *state);
  std::vector<ChatEntry> chats;
  for (const ConversationEntry& conversation : cached_chat_list(db.db(), state->chat_list_cache)) {
    if (auto entry = chat_entry(db.db(), *state, peers, conversation)) chats.push_back(std::move(*entry));
  }
  std::stable_sort(chats.begin(), chats.end(), [](const ChatEntry& a, const ChatEntry& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.ts > b.ts;
  });
  std::uint64_t requests = 0;
  Json chat_list = Json::array();
  for (ChatEntry& entry : chats) {
    if (entry.request) ++requests;
    chat_list.push_back(std::move(entry.json));
  }
  std::uint64_t mesh_count = 0;
  for (const auto& [id, entry] : state->nearby) {
    if (entry.visible) ++mesh_count;
  }
  Json typing = Json::array();
  for (const auto& [convo, mark] : state->typing_marks) typing.push_back(convo);

  ObjectOf snapshot(18);
  snapshot.add("id", app.own_id_text);
  snapshot.add("me", Json::parse(profile_to_json(state->profile)));
  snapshot.add("onboarded", !core::trim_white_space(state->profile.name).empty());
  snapshot.add("radio", state->radio_text);
  snapshot.add("nearby", std::move(nearby));
  snapshot.add("mesh_count", mesh_count);
  snapshot.add("chats", std::move(chat_list));
  snapshot.add("requests", requests);
  snapshot.add("typing", std::move(typing));
  snapshot.add("read_receipts", switch_on(db.db(), "readReceipts"));
  snapshot.add("typing_indicator", switch_on(db.db(), "typing"));
  snapshot.add("notifications", switch_on(db.db(), "notifications"));
  snapshot.add("theme", get_pref(db.db(), "theme").value_or("system"));
  snapshot.add("sticker_tint", get_pref(db.db(), "stickerTint") == "1");
  snapshot.add("carry", switch_on(db.db(), "carry"));
  snapshot.add("crossings", switch_on(db.db(), "crossings"));
  Json key = Json::array();
  for (std::string& picture : own_key_pictures(app.identity)) key.push_back(std::move(picture));
  snapshot.add("key", std::move(key));
  snapshot.add("ext", std::move(ext));
  if (reading) (void)reading->commit();
  return std::move(snapshot.json());
}

Json chat_view(AppState& app, std::string_view id) {
  auto db = lock_db(app);
  auto state = lock_state(app);
  const bool room = id == kRoomConvo;
  const std::optional<PeerRow> peer = room ? std::nullopt : get_peer(db.db(), id);
  std::vector<MessageRow> messages = chat_page(db.db(), id);
  Json group = group_view_json(app, db.db(), *state, id);

  // Senders and the authors of quotes are named by their rows; an author known here names a quote
  // even when nothing of theirs is on the page.
  std::map<std::string, std::string> names = {{app.own_id_text, "You"}};
  const auto name = [&](const std::string& person) {
    if (names.contains(person)) return;
    if (auto row = get_peer(db.db(), person)) names[person] = row->emoji + " " + core::shown_name(row->name);
  };
  for (const MessageRow& message : messages) {
    name(message.sender);
    if (message.quote_author && !message.quote_author->empty()) name(*message.quote_author);
  }
  Json safety = Json::array();
  if (peer && peer->pub.size() == core::kX25519KeySize) {
    for (std::string& picture : core::safety_code(app.identity.x25519_public, peer->pub)) safety.push_back(picture);
  }
  auto entry = state->nearby.find(std::string(id));
  const bool near = entry != state->nearby.end();
  bool reachable = room || near;
  if (!reachable && group.is_object())
    reachable = group["active"].get<bool>() && group["reachable"].get<std::uint64_t>() > 0;

  Json view = Json::object();
  view["id"] = id;
  view["peer"] = peer ? peer_to_json(*peer) : Json(nullptr);
  view["reachable"] = reachable;
  view["hops"] = near ? Json(entry->second.hops) : Json(nullptr);
  view["request"] = peer && !peer->accepted;
  view["safety"] = std::move(safety);
  Json list = Json::array();
  for (MessageRow& message : messages) list.push_back(message_json(std::move(message)));
  view["messages"] = std::move(list);
  Json labels = Json::object();
  for (const auto& [sender, label] : names) labels[sender] = label;
  view["names"] = std::move(labels);
  view["typing"] = state->typing_marks.contains(std::string(id));
  view["group"] = std::move(group);
  return view;
}

}  // namespace korvane::app
