// Whom to dial: every heard peripheral is evaluated here; the dialling policy itself (day tags,
// should_dial) is the router's.
#include <fmt/format.h>

#include <algorithm>

#include "task.hpp"

namespace korvane::ble::detail {

namespace {

// Optional values in log lines read "None" or "Some(…)".
std::string optional_hex(std::optional<std::uint64_t> value, int digits) {
  if (!value) return "None";
  return fmt::format("Some({:0{}x})", *value, digits);
}

// An advertised RSSI for a peripheral that is already linked: refreshes the link's reading. Where
// the platform cannot read the connection's signal, an advertisement just heard is the reading the
// link gets instead, and counts as one.
void refresh_linked_rssi(BleTaskState& state, const std::string& key, PeripheralLink& entry, std::int32_t rssi,
                         bool heard_now) {
  entry.rssi = rssi;
  core::set_link_rssi(state.router, key, rssi);
  if (heard_now && !entry.reads_link_rssi) note_signal_reading(state, key, entry);
  if (state.proximity) state.nearby_changed = true;
}

// The link whose peripheral advertised `tag` when it was dialled.
std::map<std::string, PeripheralLink>::iterator find_link_by_tag(BleTaskState& state, std::uint32_t tag) {
  return std::find_if(state.links.begin(), state.links.end(), [&](const auto& item) { return item.second.tag == tag; });
}

bool lists_mesh_service(const PeripheralProperties& properties) {
  return std::find(properties.services.begin(), properties.services.end(), kMeshServiceUuid) !=
         properties.services.end();
}

void dial(BleTaskState& state, std::shared_ptr<Peripheral> peripheral, const std::string& key,
          std::optional<std::uint32_t> tag, std::int32_t rssi) {
  auto [close, stop] = make_one_shot<bool>(state.executor);
  const Instant now = state.clock->now();
  const std::uint64_t generation = state.next_generation++;
  const std::string uuid_text = format_uuid(peripheral->id());
  state.links.insert_or_assign(key, PeripheralLink{.close = std::move(close),
                                                   .uuid_text = uuid_text,
                                                   .tag = tag,
                                                   .created = now,
                                                   .last_activity = now,
                                                   .write_size = 23,
                                                   .rssi = rssi,
                                                   .generation = generation,
                                                   .reads_link_rssi = peripheral->reads_link_rssi()});
  state.link_tasks.insert_or_assign(key, LinkTaskRecord{.generation = generation, .uuid_text = uuid_text});
  state.pending_dial = key;
  state.last_dialled = peripheral->id();
  spawn_link_task(state.executor, std::move(peripheral), key, generation, state.link_sender, std::move(stop),
                  state.clock);
}

}  // namespace

asio::awaitable<void> on_advert(BleTaskState& state, PeripheralId id, bool heard_now) {
  if (!state.radio || !state.own_card_set || !state.adapter) co_return;

  auto found = co_await state.adapter->peripheral(id);
  if (!found) co_return;
  std::shared_ptr<Peripheral> peripheral = std::move(*found);
  auto read = co_await peripheral->properties();
  if (!read || !*read) co_return;
  const PeripheralProperties& properties = **read;

  const bool rssi_present = properties.rssi.has_value();
  const std::int32_t rssi = rssi_present ? *properties.rssi : core::kRssiWhenAbsent;
  const std::string key = link_key_for(id);

  if (auto linked = state.links.find(key); linked != state.links.end()) {
    if (rssi_present) refresh_linked_rssi(state, key, linked->second, rssi, heard_now);
    co_return;
  }

  auto service_data = properties.service_data.find(kMeshServiceUuid);
  const bool has_service_data = service_data != properties.service_data.end();
  const bool lists_service = lists_mesh_service(properties);
  if (has_service_data || lists_service) state.heard.insert(id);

  std::optional<std::uint32_t> tag;
  std::uint8_t load = 0;
  if (has_service_data) {
    auto decoded = core::decode_service_data(service_data->second);
    if (!decoded) co_return;
    tag = decoded->tag;
    load = decoded->load;
    // The same peer, already linked under another peripheral id (ids rotate on some platforms).
    if (auto linked = find_link_by_tag(state, *tag); linked != state.links.end()) {
      if (rssi_present) refresh_linked_rssi(state, linked->first, linked->second, rssi, heard_now);
      co_return;
    }
  } else if (!lists_service) {
    co_return;
  }
  const std::string uuid_text = format_uuid(id);
  // A peripheral that turned out to be a peer already linked through another one.
  if (auto twin = state.twins.find(uuid_text); twin != state.twins.end()) {
    if (auto linked = link_of_peer(state, twin->second); linked != state.links.end()) {
      if (rssi_present) refresh_linked_rssi(state, linked->first, linked->second, rssi, heard_now);
      co_return;
    }
    state.twins.erase(twin);
  }

  if (!rssi_present) {
    if (state.pending_dial) co_return;
    auto connected = co_await peripheral->is_connected();
    if (!connected || !*connected) co_return;
  }
  if (state.pending_dial) co_return;

  const Instant now = state.clock->now();
  if (auto cooldown = state.cooldowns.find(uuid_text); cooldown != state.cooldowns.end() && cooldown->second > now)
    co_return;
  // The previous link to this peripheral is gone but its task has not ended: what it still reports
  // (a late link-down and the cool-down its reason asks for) must come before a new link.
  if (state.link_tasks.contains(key)) co_return;

  ble_log()->debug("heard {} tag {} links {} rssi {}", key, optional_hex(tag, 8), load, rssi);
  std::optional<std::uint64_t> contact;
  if (tag) contact = core::refresh_day_tags(state.tags, state.contacts, *tag, state.clock->utc_ms());

  auto decision = core::should_dial(state.router, contact, rssi, load);
  if (!decision) {
    ble_log()->debug("not dialling {}: tag {} is {}", key, optional_hex(tag, 8), optional_hex(contact, 16));
    co_return;
  }
  ble_log()->debug("dialling {}: tag {} is {}", key, optional_hex(tag, 8), optional_hex(contact, 16));
  if (!decision->victim.empty()) remove_link(state, decision->victim);
  if (state.links.size() < core::kMaxLinks) dial(state, std::move(peripheral), key, tag, rssi);
}

}  // namespace korvane::ble::detail
