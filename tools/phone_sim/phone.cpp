/*
 * Runs one simulated phone on the simulated radio. Each phone owns a router state, a peripheral
 * (and optionally a twin peripheral) whose links come in through handlers, and outgoing central
 * links dialled by coroutines; all of them feed fragments into on_fragment and the router. pump is
 * the heartbeat: it advances the router clock, runs due actions, delivers carried packets and
 * board digests, carries router outputs onto links, republishes the advert and schedules itself
 * again. Delivered payloads are opened with the sender's stored card, then handed to the carrier,
 * the board or the responder. The remaining methods are test switches that inject faults, replay
 * frames or send deliberately bad input on every up link.
 */
#include "phone.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <set>

#include "korvane/app/extras/extras_payload.hpp"
#include "korvane/app/identity/keys.hpp"
#include "korvane/app/messenger/payload.hpp"
#include "korvane/core/base64.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/dial.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/overloaded.hpp"
#include "korvane/core/random.hpp"
#include "korvane/core/seal.hpp"

namespace korvane::tools {
namespace {

namespace sim = ble::sim;
using Clock = std::chrono::steady_clock;
// Awaiting with as_tuple hands errors back as values instead of throwing, so a cancelled timer
// wait does not throw out of the dial coroutines.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kMeshService = "6f1b1001-9c3a-4d4e-b1b1-6b6f7276616e";
constexpr std::string_view kMeshCharacteristic = "6f1b1002-9c3a-4d4e-b1b1-6b6f7276616e";
// Placeholder RSSI given to the router at link-up. dial_once later replaces it with a measured
// value on central links, while peripheral links keep it.
constexpr std::int32_t kUnknownRssi = -60;
// With 12 attempts and a pause before each one after the first, discovery gives up after 11
// pauses, about 2.75 s of waiting.
constexpr int kDiscoveryAttempts = 12;
constexpr auto kDiscoveryPause = std::chrono::milliseconds(250);
// Pause between the end of one dial_once and the next attempt in dial_loop.
constexpr auto kRedialPause = std::chrono::seconds(1);

auto log() { return logger_for("korvane_sim::phone"); }

// Builds a random version-4 style UUID. Byte 6 gets high nibble 4 and byte 8 gets top bits 10;
// dashes go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 form of 36 characters.
std::string random_uuid() {
  Bytes bytes = os_random_bytes(16);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

// One service holding one characteristic: centrals write fragments to it without response, and the
// peripheral side sends fragments back as notifications.
std::vector<sim::SimService> mesh_gatt() {
  return {sim::SimService{.uuid = std::string(kMeshService),
                          .characteristics = {sim::SimCharacteristic{.uuid = std::string(kMeshCharacteristic),
                                                                     .props = {"notify", "write-without-response"}}}}};
}

// Every phone of this process: the responder never answers one of them, so two responders cannot
// bounce a payload between each other for ever.
std::set<std::uint64_t>& local_phones() {
  // A function-local static, so it is shared by every Phone in the process. start inserts the peer
  // id and stop erases it.
  static std::set<std::uint64_t> ids;
  return ids;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Hello frame with TTL 1, hop count 0, destination 0, own id as source and a fresh message id,
// carrying the given card text as payload.
Bytes hello_frame(core::RouterState& router, std::string_view card) {
  return core::encode_frame(core::FrameKind::kHello, 1, 0, 0, router.own_id, core::draw_message_id(router),
                            as_bytes(card));
}

}  // namespace

// The constructor only stores its arguments; start does all the setup.
Phone::Phone(asio::any_io_executor executor, std::filesystem::path world, PhoneSpec spec, EventSink events)
    : executor_(std::move(executor)), world_(std::move(world)), spec_(std::move(spec)), events_(std::move(events)) {}

// stop is guarded by stopped_, so an explicit stop followed by destruction runs the teardown once.
Phone::~Phone() { stop(); }

// Phones must be created here: the handlers and timers rely on weak_from_this and
// shared_from_this, which need a shared_ptr owner.
Result<std::shared_ptr<Phone>> Phone::start(asio::any_io_executor executor, std::filesystem::path world, PhoneSpec spec,
                                            EventSink events) {
  auto phone = std::make_shared<Phone>(executor, std::move(world), std::move(spec), std::move(events));
  if (phone->spec_.identity.empty()) {
    // Draws random secrets until identity_from_secrets accepts a pair; each refusal simply draws
    // again.
    for (;;) {
      Bytes x25519 = os_random_bytes(32);
      Bytes scalar = os_random_bytes(32);
      if (auto identity = core::identity_from_secrets(x25519, scalar)) {
        phone->identity_ = std::move(*identity);
        break;
      }
    }
  } else {
    // A given identity that does not parse fails the whole start, before any peripheral exists.
    auto identity = core::identity_from_text(phone->spec_.identity);
    if (!identity) return fail(Errc::kMalformed, "phone " + phone->spec_.name + ": bad identity");
    phone->identity_ = std::move(*identity);
  }
  if (phone->spec_.uuid.empty()) phone->spec_.uuid = random_uuid();
  // Registered before any link exists, so other responders in this process already refuse to
  // answer it.
  local_phones().insert(phone->identity_.peer_id);
  phone->started_ = Clock::now();
  phone->router_ = core::new_router_state(phone->identity_.peer_id);
  // The tick timer must exist before the first pump, which schedules its wait on it.
  phone->tick_.emplace(executor);
  // Without a spec seed, the seed is derived from the phone's name, so the same topology repeats
  // the same drop pattern.
  phone->relay_loss_.set(phone->spec_.relay_loss,
                         phone->spec_.relay_seed.value_or(default_relay_seed(phone->spec_.name)));

  // The older card is built with its version fixed to 1. card_version_ and card_content_ are then
  // set so that install_card's version callback raises the version only when the content it is
  // given differs from card_content_.
  if (phone->spec_.older_profile) {
    // The older card takes the version before the one the current profile gets.
    auto older = app::build_own_card(
        phone->identity_, *phone->spec_.older_profile, profile_json(*phone->spec_.older_profile),
        [&](Json& entries) { entries = phone->spec_.features; }, [](std::string_view) { return std::uint16_t{1}; });
    if (!older) return fail(Errc::kMalformed, "phone " + phone->spec_.name + ": the older profile has no name");
    phone->older_card_ = older->text;
    phone->card_version_ = 1;
    phone->card_content_ = profile_json(*phone->spec_.older_profile) + write_canonical_json(phone->spec_.features);
  }
  // The own card is installed in the router before the peripheral starts, so the first link
  // already has a card to offer.
  KOR_TRY(phone->install_card(phone->spec_.profile));
  phone->peripheral_ = KOR_TRY(phone->start_peripheral(phone->spec_.uuid, true));
  // Per-central faults can only be applied once the peripheral exists.
  for (const auto& [central, faults] : phone->spec_.link_faults) phone->peripheral_->set_link_faults(central, faults);
  // The first pump starts the self-rescheduling tick loop.
  phone->pump();
  return phone;
}

void Phone::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Cancelling makes the pending tick wait finish with an error, so its handler returns without
  // pumping again.
  if (tick_) tick_->cancel();
  for (auto& [key, link] : links_) {
    if (link->client) link->client->close();
  }
  // Links are cleared without going through on_link_gone, so no link_down events are emitted
  // during stop.
  links_.clear();
  if (peripheral_) peripheral_->stop();
  if (twin_) twin_->stop();
  local_phones().erase(identity_.peer_id);
}

const std::string& Phone::uuid() const { return spec_.uuid; }

// Milliseconds on the steady clock since start. The same value drives the router clock and the "t"
// of every event.
std::uint64_t Phone::now_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count());
}

// With no sink nothing is built. Otherwise the event is copied with the phone name and the time
// added.
void Phone::emit(Json event) {
  if (!events_) return;
  Json out = Json::object();
  out["event"] = event["event"];
  out["phone"] = spec_.name;
  for (auto& [key, value] : event.items()) {
    if (key != "event") out[key] = value;
  }
  out["t"] = now_ms();
  events_(std::move(out));
}

// Serves both the main peripheral and the twin. Link keys take the form "p:<uuid>:<link id>", so
// links of the two never collide in links_.
Result<std::unique_ptr<sim::SimPeripheral>> Phone::start_peripheral(const std::string& uuid, bool with_tag) {
  // The handlers hold only a weak pointer and return once the phone is gone, so a peripheral that
  // outlives its phone calls into nothing.
  std::weak_ptr<Phone> weak = weak_from_this();
  auto key_of = [uuid](sim::LinkId id) { return "p:" + uuid + ":" + std::to_string(id); };
  sim::PeripheralHandlers handlers{
      .connect_requested =
          [weak](sim::LinkId, const std::string& central) {
            auto self = weak.lock();
            if (!self) return;
            Json event = Json::object();
            event["event"] = "connect_request";
            event["central"] = central;
            self->emit(std::move(event));
          },
      .connected =
          [weak, key_of, uuid](sim::LinkId id, const std::string& central) {
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            // The same handlers serve both peripherals, so the uuid they were built with decides
            // which one the link belongs to.
            sim::SimPeripheral* via = uuid == self->spec_.uuid ? self->peripheral_.get() : self->twin_.get();
            auto link = std::make_unique<Link>();
            link->key = key_of(id);
            link->remote = central;
            link->via = via;
            link->peripheral_link = id;
            // The link is stored but not up; it becomes usable only when the central subscribes to
            // the mesh characteristic.
            self->links_[link->key] = std::move(link);
            self->pump();
          },
      .subscribed =
          [weak, key_of](sim::LinkId id, const std::string& characteristic, std::uint16_t mtu) {
            auto self = weak.lock();
            if (!self || characteristic != kMeshCharacteristic) return;
            // The subscription carries the negotiated MTU, which link_up turns into the link's
            // write size.
            self->link_up(key_of(id), kUnknownRssi, mtu);
          },
      .written =
          [weak, key_of](sim::LinkId id, const std::string& characteristic, Bytes data) {
            auto self = weak.lock();
            if (!self || characteristic != kMeshCharacteristic) return;
            self->on_fragment(key_of(id), data);
          },
      .closed =
          [weak, key_of](sim::LinkId id) {
            if (auto self = weak.lock()) self->on_link_gone(key_of(id));
          },
  };
  sim::Advert advert{.uuid = uuid, .position = spec_.position, .tx_power = spec_.tx_power, .name = spec_.name};
  // The mesh service is listed in the advert only when the spec asks for it; the characteristic
  // stays hidden either way.
  if (spec_.list_service) advert.services.push_back(std::string(kMeshService));
  sim::PeripheralConfig config{.world = world_,
                               .advert = std::move(advert),
                               .gatt = mesh_gatt(),
                               .hidden_characteristic = std::string(kMeshCharacteristic),
                               .faults = spec_.faults};
  auto peripheral = sim::SimPeripheral::start(executor_, std::move(config), std::move(handlers));
  if (!peripheral) return tl::unexpected(peripheral.error());
  // Only the twin's tag choice is recorded; the main peripheral always carries service data.
  if (uuid != spec_.uuid) twin_with_tag_ = with_tag;
  return std::move(*peripheral);
}

// Rewrites the advert only when the UTC day or the link load changed. Setting advertised_day_ to
// -1 forces the next call to rewrite.
Result<void> Phone::publish_advert() {
  const std::int64_t day = core::utc_day(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::size_t count = links_.size();
  // The load counts every entry in links_, up or not, and saturates at 255: 300 links advertise
  // 255.
  const auto load = static_cast<std::uint8_t>(std::min<std::size_t>(count, 255));
  if (day == advertised_day_ && load == advertised_load_) return {};
  // Service data is 6 bytes: the format byte, the 4-byte big-endian day tag of the own id, then
  // the load byte.
  Bytes data{core::kServiceDataFormat};
  append_u32_be(data, core::day_tag(identity_.peer_id, day));
  append_u8(data, load);
  for (sim::SimPeripheral* peripheral : {peripheral_.get(), twin_.get()}) {
    if (peripheral == nullptr) continue;
    sim::Advert advert = peripheral->advert();
    advert.position = spec_.position;
    advert.service_data.clear();
    // The main peripheral always gets the tag; the twin gets it only when started with_tag.
    if (peripheral == peripheral_.get() || twin_with_tag_)
      advert.service_data.emplace_back(std::string(kMeshService), data);
    // An update failure returns before advertised_day_ and advertised_load_ are saved, so the next
    // pump tries again.
    KOR_TRY(peripheral->update_advert(std::move(advert)));
  }
  advertised_day_ = day;
  advertised_load_ = load;
  return {};
}

Result<void> Phone::install_card(const core::CardProfile& profile) {
  const std::string json = profile_json(profile);
  auto card = app::build_own_card(
      identity_, profile, json, [&](Json& entries) { entries = spec_.features; },
      [&](std::string_view content) {
        // Unchanged content keeps the version. At version 2, re-installing the same profile stays
        // at 2, while a changed one moves to 3; the 16-bit cast wraps 65535 to 0.
        if (content != card_content_) {
          card_content_ = std::string(content);
          card_version_ = static_cast<std::uint16_t>(card_version_ + 1);
        }
        return card_version_;
      });
  // On failure, spec_.profile and the router's card are left as they were.
  if (!card) return fail(Errc::kMalformed, "phone " + spec_.name + ": a profile without a name has no card");
  spec_.profile = profile;
  card_ = card->text;
  // Later hellos and card answers from the router carry this card.
  core::set_own_card(router_, card_, card->version, card->ghost);
  return {};
}

Result<void> Phone::set_profile(const core::CardProfile& profile) {
  KOR_TRY(install_card(profile));
  pump();
  return {};
}

// Does nothing after stop, so a late tick or handler cannot revive a stopped phone.
void Phone::pump() {
  if (stopped_) return;
  core::advance_router_clock(router_, now_ms());
  core::run_due_actions(router_);
  // Carried packets are tried after due actions, so routes learned by those actions can already be
  // used this round.
  deliver_carried();
  send_board_digests();
  // Carrying an output can queue more (a responder's reply), so drain until nothing is left.
  for (int round = 0; round < 8; ++round) {
    auto outputs = core::take_router_outputs(router_);
    if (outputs.empty()) break;
    for (auto& output : outputs) carry(std::move(output));
  }
  if (auto published = publish_advert(); !published) log()->warn("{}: {}", spec_.name, published.error().detail);
  // Waits at most one second, less if the router has something due sooner. A due time already past
  // gives 0 ms, so the next pump runs at once.
  std::uint64_t wait = 1000;
  if (auto due = core::next_due_time(router_))
    wait = std::min<std::uint64_t>(wait, *due > router_.now ? *due - router_.now : 0);
  tick_->expires_after(std::chrono::milliseconds(wait));
  // The weak capture lets a destroyed phone's timer fire harmlessly; cancellation arrives as an
  // error and stops the loop.
  tick_->async_wait([weak = weak_from_this()](std::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->pump();
  });
}

void Phone::carry(core::RouterOutput output) {
  std::visit(Overloaded{[&](core::SendOnLink& send) {
                          auto it = links_.find(send.link);
                          // A frame for a missing link or one not yet up is dropped silently.
                          if (it == links_.end() || !it->second->up) return;
                          // Only frames relayed for others go through the test switches. A lost
                          // frame is neither held nor remembered, and a held frame is not
                          // remembered.
                          if (is_relayed_frame(send.frame, identity_.peer_id)) {
                            const bool dropped = relay_loss_.drop();
                            report_relay(send.frame, dropped);
                            if (dropped) return;
                            if (hold_frame(send.frame)) return;
                            remember_relayed(send.frame);
                          }
                          send_frame(*it->second, send.frame);
                        },
                        [&](core::Delivered& delivered) { on_delivered(delivered); },
                        [&](core::CardLearned& learned) { emit_card(learned.card); },
                        // A phone keeps no nearby list to refresh: its routes are read when asked
                        // for, with the "state" command.
                        [&](core::RoutesChanged&) {}, [&](core::CloseLink& close) { close_link(close.link); }},
             output);
}

// Emits a "relay" event for a frame relayed by this phone.
void Phone::report_relay(ByteView frame, bool dropped) {
  // Only while the switch is on: a test then knows each frame has passed this phone one way or
  // the other, without a line for every frame of an ordinary run.
  if (relay_loss_.chance() <= 0) return;
  auto header = core::decode_frame_header(frame);
  if (!header) return;
  Json event = Json::object();
  event["event"] = "relay";
  event["source"] = core::peer_id_text(header->source);
  event["destination"] = core::peer_id_text(header->destination);
  event["dropped"] = dropped;
  emit(std::move(event));
}

// Keeps the latest payload and hop count per source and destination pair. When 256 pairs are
// stored and a new pair arrives, the smallest key in the map is evicted, not the oldest.
void Phone::remember_relayed(ByteView frame) {
  auto decoded = core::decode_frame(frame);
  if (!decoded) return;
  constexpr std::size_t kMaxPairs = 256;
  const auto key = std::make_pair(decoded->header.source, decoded->header.destination);
  if (last_relayed_.size() >= kMaxPairs && !last_relayed_.contains(key)) last_relayed_.erase(last_relayed_.begin());
  last_relayed_[key] = Relayed{.payload = std::move(decoded->payload), .hops = decoded->header.hops};
}

// Turning a hold on also discards any kept frame for that pair, so hold_frame captures the next
// one afresh.
void Phone::hold_relayed(std::uint64_t source, std::uint64_t destination, bool on) {
  const auto key = std::make_pair(source, destination);
  if (!on) {
    held_.erase(key);
    return;
  }
  held_.insert(key);
  kept_relayed_.erase(key);
}

// Returns true when the frame must be swallowed. try_emplace keeps only the first held frame per
// pair; later ones are swallowed without replacing it.
bool Phone::hold_frame(ByteView frame) {
  if (held_.empty()) return false;
  auto decoded = core::decode_frame(frame);
  if (!decoded) return false;
  const auto key = std::make_pair(decoded->header.source, decoded->header.destination);
  if (!held_.contains(key)) return false;
  kept_relayed_.try_emplace(key, Relayed{.payload = std::move(decoded->payload), .hops = decoded->header.hops});
  return true;
}

// Copies the last relayed payload of a pair into kept_relayed_, evicting the smallest key when 256
// are kept, and returns the payload's size.
Result<std::size_t> Phone::keep_relayed(std::uint64_t source, std::uint64_t destination) {
  auto relayed = last_relayed_.find({source, destination});
  if (relayed == last_relayed_.end()) {
    return fail(Errc::kNotFound,
                "nothing relayed from " + core::peer_id_text(source) + " to " + core::peer_id_text(destination));
  }
  constexpr std::size_t kMaxKept = 256;
  if (kept_relayed_.size() >= kMaxKept && !kept_relayed_.contains(relayed->first)) {
    kept_relayed_.erase(kept_relayed_.begin());
  }
  kept_relayed_[relayed->first] = relayed->second;
  return relayed->second.payload.size();
}

// Rebuilds a routed frame with the original source and hop count but a fresh message id, and
// writes it straight onto the next-hop link, bypassing the router's send path.
Result<std::size_t> Phone::replay_relayed(std::uint64_t source, std::uint64_t destination, bool kept) {
  const auto& frames = kept ? kept_relayed_ : last_relayed_;
  auto relayed = frames.find({source, destination});
  if (relayed == frames.end()) {
    return fail(Errc::kNotFound,
                "nothing relayed from " + core::peer_id_text(source) + " to " + core::peer_id_text(destination));
  }
  auto route = router_.routes.find(destination);
  // A route whose metric is above kMaxUsableMetric counts as no route.
  if (route == router_.routes.end() || route->second.metric > core::kMaxUsableMetric) {
    return fail(Errc::kNotFound, "no route to " + core::peer_id_text(destination));
  }
  auto link = links_.find(route->second.next_hop);
  if (link == links_.end() || !link->second->up) {
    return fail(Errc::kNotFound, "the link towards " + core::peer_id_text(destination) + " is down");
  }
  // TTL is the route metric plus 2, capped at kMaxRoutedTtl: a metric of 3 gives 5.
  const auto ttl = static_cast<std::uint8_t>(std::min<int>(route->second.metric + 2, core::kMaxRoutedTtl));
  const Bytes frame = core::encode_frame(core::FrameKind::kRouted, ttl, relayed->second.hops, destination, source,
                                         core::draw_message_id(router_), relayed->second.payload);
  send_frame(*link->second, frame);
  return relayed->second.payload.size();
}

// Decodes the stored card text on every call; nothing is cached.
std::optional<core::PeerCard> Phone::card_of(std::uint64_t peer) const {
  auto stored = router_.cards.find(peer);
  if (stored == router_.cards.end()) return std::nullopt;
  return core::decode_card(as_bytes(stored->second.text));
}

// Only router links whose peer is known can match, so a link that has not yet identified its peer
// does not count as one hop.
bool Phone::is_one_hop(std::uint64_t peer) const {
  return std::any_of(router_.links.begin(), router_.links.end(),
                     [&](const core::RouterLink& link) { return link.peer == peer; });
}

void Phone::take_carry(std::uint64_t origin, std::string_view body) {
  // Ids go in as text and the time on the wall clock, because carry expiries are wall-clock times.
  CarryDecision decision = carrier_.accept(body, core::peer_id_text(origin), is_one_hop(origin),
                                           core::peer_id_text(identity_.peer_id), wall_ms());
  Json event = Json::object();
  event["from"] = core::peer_id_text(origin);
  switch (decision.kind) {
    case CarryDecision::Kind::kRefused:
      event["event"] = "carry_refused";
      event["reason"] = decision.reason;
      emit(std::move(event));
      return;
    case CarryDecision::Kind::kForMe:
      open_carried_for_me(origin, decision.packet.packet);
      return;
    case CarryDecision::Kind::kHeld:
      event["event"] = "carry_accepted";
      event["to"] = decision.packet.destination;
      event["id"] = decision.packet.id;
      event["expires"] = decision.packet.expires;
      // The count includes the packet just stored.
      event["held"] = carrier_.packets().size();
      emit(std::move(event));
      // The packet is handed on at once if its destination is already reachable, without waiting
      // for the next pump.
      deliver_carried();
      return;
  }
}

// A packet carried to this phone: the envelope of its author, opened as if it came from them.
void Phone::open_carried_for_me(std::uint64_t carrier, ByteView packet) {
  Json event = Json::object();
  event["event"] = "delivered";
  event["carrier"] = core::peer_id_text(carrier);
  // The author is read from the envelope's "f"; without the author's stored card the text cannot
  // be opened and "opened" stays false.
  auto envelope = read_json_object(packet);
  const std::string author = envelope ? app::json_str(*envelope, "f") : std::string();
  event["source"] = author;
  std::optional<Bytes> plaintext;
  if (auto id = core::parse_peer_id(author)) {
    if (auto card = card_of(*id)) plaintext = core::open_sealed_json(identity_, *card, *envelope);
  }
  event["opened"] = plaintext.has_value();
  if (plaintext) event["text"] = to_string(*plaintext);
  emit(std::move(event));
}

void Phone::deliver_carried() {
  // Expired packets are dropped and reported first, so they are never handed on.
  for (const std::string& id : carrier_.expire(wall_ms())) {
    Json event = Json::object();
    event["event"] = "carry_expired";
    event["id"] = id;
    emit(std::move(event));
  }
  std::vector<std::string> sent;
  // Delivered ids are collected and removed after the loop, because removing inside it would erase
  // from the map being iterated.
  for (const auto& [id, held] : carrier_.packets()) {
    auto destination = core::parse_peer_id(held.destination);
    if (!destination) continue;
    core::advance_router_clock(router_, now_ms());
    // When the router refuses, the packet stays held and is tried again on every later pump until
    // it expires.
    if (!core::send_payload(router_, held.packet, *destination, false)) continue;
    Json event = Json::object();
    event["event"] = "carry_delivered";
    event["to"] = held.destination;
    event["id"] = id;
    emit(std::move(event));
    sent.push_back(id);
  }
  for (const std::string& id : sent) carrier_.remove(id);
}

// Unlike send_sealed, a missing card is reported as an error; the pump afterwards puts the
// router's outputs on the links.
Result<bool> Phone::seal_payload_to(std::uint64_t peer, const std::string& payload_json) {
  if (!card_of(peer)) return fail(Errc::kNotFound, "no card of " + core::peer_id_text(peer));
  const bool routed = send_sealed(peer, payload_json);
  pump();
  return routed;
}

// Seals the JSON text to the peer's card and hands the envelope to the router; the result is false
// without a card or when the router does not take it.
bool Phone::send_sealed(std::uint64_t peer, const std::string& payload_json) {
  auto card = card_of(peer);
  if (!card) return false;
  const std::string envelope = core::seal_to_peer(identity_, *card, as_bytes(payload_json));
  core::advance_router_clock(router_, now_ms());
  return core::send_payload(router_, as_bytes(envelope), peer, false);
}

// ---------------------------------------------------------------------------------------------
// The board, kept as a phone keeps it: posts and removals checked and passed on to the direct
// neighbours, digests answered with queries, queries with the posts, and a digest for every peer
// that links directly.

namespace {

// Links whose peer is not yet known are skipped.
std::vector<std::uint64_t> direct_peers(const core::RouterState& router) {
  std::vector<std::uint64_t> peers;
  for (const core::RouterLink& link : router.links) {
    if (link.peer) peers.push_back(*link.peer);
  }
  return peers;
}

// The body is a wrapper whose "p" holds the JSON text of the envelope, whose "id" is the post id.
// The result is empty if either level does not parse.
std::string post_id_of(std::string_view body) {
  auto wrapper = read_json_object(body);
  if (!wrapper) return {};
  auto envelope = read_json_object(app::json_str(*wrapper, "p"));
  return envelope ? app::json_str(*envelope, "id") : std::string();
}

}  // namespace

// Dispatches on "k": "bp" a post, "bx" a removal, "bd" a digest of ids, "bq" a query for ids. Any
// other kind is ignored.
void Phone::handle_board(std::uint64_t sender, const Json& payload) {
  const std::string kind = app::json_str(payload, "k");
  const std::int64_t now = wall_ms();
  const std::vector<std::uint64_t> linked = direct_peers(router_);
  Json event = Json::object();
  event["from"] = core::peer_id_text(sender);
  if (kind == "bp") {
    const std::string body = app::json_str(payload, "b");
    // The direct peers are passed in so the board can decide whom to pass the post on to; on
    // success it returns those items to send.
    auto kept = core::accept_post(board_, sender, body, now, linked, {});
    // The id is read before acceptance so a refusal event names it too.
    event["id"] = post_id_of(body);
    if (!kept) {
      event["event"] = "board_refused";
      event["reason"] = core::board_reject_name(kept.error());
      emit(std::move(event));
      return;
    }
    event["event"] = "board_kept";
    event["records"] = board_.records.size();
    emit(std::move(event));
    send_board_items(*kept);
  } else if (kind == "bx") {
    const std::string id = app::json_str(payload, "r");
    auto items = core::accept_removal(board_, sender, id, app::json_str(payload, "b"), linked);
    // A refused removal emits no event.
    if (!items) return;
    event["event"] = "board_removed";
    event["id"] = id;
    emit(std::move(event));
    send_board_items(*items);
  } else if (kind == "bd") {
    const std::vector<std::string> ids = core::ids_from_json(payload);
    const std::vector<std::string> wanted = core::missing_ids(board_, ids);
    // A digest listing nothing this phone lacks gets no query.
    if (wanted.empty()) return;
    app::Payload query = app::new_payload("bq", "", "", std::nullopt, now);
    query["ids"] = core::ids_to_json(wanted);
    send_sealed(sender, write_canonical_json(query));
  } else if (kind == "bq") {
    // Each requested id is matched against every record, and each match is sent back sealed as its
    // own "bp" payload.
    for (const std::string& id : core::ids_from_json(payload)) {
      for (const core::Rec& record : board_.records) {
        if (record.id != id) continue;
        send_sealed(sender, write_canonical_json(app::new_payload("bp", core::post_wrapper(record.post, record.sig), "",
                                                                  std::nullopt, now)));
      }
    }
  }
}

// Each item is sealed to its own peer: a post goes as "bp" with its body, a removal as "bx" with
// the signature as body and the removed id alongside.
void Phone::send_board_items(const std::vector<core::BoardItem>& items) {
  const std::int64_t now = wall_ms();
  for (const core::BoardItem& item : items) {
    const app::Payload payload = std::visit(
        Overloaded{[&](const core::PostItem& post) { return app::new_payload("bp", post.body, "", std::nullopt, now); },
                   [&](const core::RemovalItem& removal) {
                     return app::new_payload("bx", removal.signature, removal.id, std::nullopt, now);
                   }},
        item.item);
    send_sealed(item.peer, write_canonical_json(payload));
  }
}

// Each directly linked peer gets one digest per link lifetime. Peers that have dropped off are
// removed from board_digested_, so a relink earns a fresh digest.
void Phone::send_board_digests() {
  const std::vector<std::uint64_t> linked = direct_peers(router_);
  std::erase_if(board_digested_,
                [&](std::uint64_t peer) { return std::find(linked.begin(), linked.end(), peer) == linked.end(); });
  const std::int64_t now = wall_ms();
  for (const std::uint64_t peer : linked) {
    // A peer without a stored card is skipped and retried on later pumps, since sealing needs the
    // card.
    if (board_digested_.contains(peer) || !router_.cards.contains(peer)) continue;
    // The peer is marked before the ids are gathered, so a board with no live records at first
    // contact sends that peer nothing while it stays linked.
    board_digested_.insert(peer);
    std::vector<std::string> ids;
    for (const core::Rec* record : core::live_records(board_, now)) {
      // At most kMaxIdList ids go into one digest.
      if (ids.size() == core::kMaxIdList) break;
      ids.push_back(record->id);
    }
    if (ids.empty()) continue;
    app::Payload digest = app::new_payload("bd", "", "", std::nullopt, now);
    digest["ids"] = core::ids_to_json(ids);
    send_sealed(peer, write_canonical_json(digest));
  }
}

// Seals a text message to `to`, wraps it in a carry body (destination, expiry, Base64 packet),
// remembers it as last_handed_ and sends it through hand_carry_again.
Result<Phone::Handed> Phone::hand_carry(std::uint64_t to, std::uint64_t via, std::string_view text,
                                        std::optional<std::int64_t> expires, std::int64_t timer) {
  auto card = card_of(to);
  if (!card) return fail(Errc::kNotFound, "no card of " + core::peer_id_text(to));
  // The carrier must be a direct neighbour, since a carrier refuses bodies that do not come from
  // one hop away.
  if (!is_one_hop(via)) return fail(Errc::kInvalidInput, core::peer_id_text(via) + " is not one hop away");
  const std::int64_t now = wall_ms();
  app::Payload message = app::new_payload("text", text, "", std::nullopt, now);
  if (timer > 0) message["x"] = timer;
  const std::string envelope = core::seal_to_peer(identity_, *card, as_bytes(write_canonical_json(message)));
  // The limit applies to the sealed envelope text, before Base64.
  if (envelope.size() > app::kCarryPacketMaxBytes) {
    return fail(Errc::kInvalidInput, "the sealed text is over 2048 bytes");
  }
  Json body = Json::object();
  body["d"] = core::peer_id_text(to);
  // Without an explicit expiry the longest allowed life is used; the carrier clamps whatever
  // arrives.
  body["x"] = expires.value_or(now + app::kCarryMaxLifeMs);
  body["p"] = encode_base64(as_bytes(envelope));
  // packet_id is computed with the same carry_id the carrier uses, so it matches the id in the
  // carrier's carry_accepted event.
  last_handed_ = LastHanded{.via = via,
                            .body = write_canonical_json(body),
                            .message_id = app::json_str(message, "id"),
                            .packet_id = app::carry_id(as_bytes(envelope))};
  return hand_carry_again();
}

// Resends the remembered carry body, wrapped in a fresh payload, to the original carrier or to
// another one-hop neighbour.
Result<Phone::Handed> Phone::hand_carry_again(std::optional<std::uint64_t> another) {
  if (!last_handed_) return fail(Errc::kNotFound, "phone " + spec_.name + " has handed nothing yet");
  if (another && !is_one_hop(*another)) {
    return fail(Errc::kInvalidInput, core::peer_id_text(*another) + " is not one hop away");
  }
  const app::Payload carry = app::new_payload("carry", last_handed_->body, "", std::nullopt, wall_ms());
  // Fails when there is no card of the chosen carrier; the result reports whether the router took
  // the payload.
  const bool routed = KOR_TRY(seal_payload_to(another.value_or(last_handed_->via), write_canonical_json(carry)));
  return Handed{.message_id = last_handed_->message_id, .packet_id = last_handed_->packet_id, .routed = routed};
}

void Phone::emit_card(const core::PeerCard& card) {
  Json event = Json::object();
  event["event"] = "card";
  event["id"] = core::peer_id_text(card.id);
  event["version"] = card.card_version;
  event["name"] = card.name;
  event["ghost"] = card.ghost;
  event["credential"] = !card.credential.empty();
  emit(std::move(event));
}

// A silent phone sends nothing. The fragment id is drawn once per frame from a counter shared by
// all links.
void Phone::send_frame(Link& link, ByteView frame) {
  if (spec_.silent) return;
  const std::uint32_t id = fragment_counter_++;
  for (Bytes& fragment : core::cut_frame(frame, link.write_size, id)) {
    if (link.via != nullptr) {
      // Links accepted by this phone's peripheral send by notification; dialled links write to the
      // remote peripheral.
      link.via->notify(link.peripheral_link, std::string(kMeshCharacteristic), std::move(fragment));
    } else if (link.client) {
      if (auto written = link.client->write(std::string(kMeshCharacteristic), fragment); !written) {
        // The key is copied because close_link destroys the Link that `link` refers to; the
        // remaining fragments of the frame are not sent.
        const std::string key = link.key;
        log()->debug("{}: write on {} failed: {}", spec_.name, key, written.error().detail);
        close_link(key);  // `link` is gone from here on
        return;
      }
    }
  }
}

// Keys are gathered first and looked up again, because send_frame can close a link and erase it
// from links_ mid-loop.
void Phone::send_on_every_link(ByteView frame) {
  std::vector<std::string> keys;
  for (const auto& [key, link] : links_) {
    if (link->up) keys.push_back(key);
  }
  for (const auto& key : keys) {
    auto it = links_.find(key);
    if (it != links_.end()) send_frame(*it->second, frame);
  }
}

// Opens the payload with the sender's stored card: a sealed packet when the first byte is the
// packet tag, otherwise a JSON envelope. Without the card, nothing is opened.
void Phone::on_delivered(const core::Delivered& delivered) {
  Json event = Json::object();
  event["event"] = "delivered";
  event["source"] = core::peer_id_text(delivered.source);
  event["hops"] = delivered.hops;
  event["bytes"] = delivered.payload.size();
  std::optional<Bytes> plaintext;
  std::optional<core::PeerCard> sender;
  if (auto stored = router_.cards.find(delivered.source); stored != router_.cards.end()) {
    sender = core::decode_card(as_bytes(stored->second.text));
  }
  const bool packet = !delivered.payload.empty() && delivered.payload[0] == core::kSealedPacketTag;
  if (sender) {
    if (packet) {
      plaintext = core::open_sealed_packet(identity_, *sender, delivered.payload);
    } else if (auto envelope = read_json_object(delivered.payload)) {
      plaintext = core::open_sealed_json(identity_, *sender, *envelope);
    }
  }
  event["opened"] = plaintext.has_value();
  if (plaintext) event["text"] = to_string(*plaintext);
  // Only opened JSON envelopes are checked for carry and board kinds; sealed packets go straight
  // to the responder step.
  if (plaintext && !packet) {
    auto payload = read_json_object(*plaintext);
    const std::string kind = payload ? app::json_str(*payload, "k") : std::string();
    if (spec_.carrier && kind == "carry") {
      // A carrier holds what it is handed instead of echoing it.
      emit(std::move(event));
      take_carry(delivered.source, app::json_str(*payload, "b"));
      return;
    }
    if (kind == "bp" || kind == "bx" || kind == "bd" || kind == "bq") {
      // Every phone keeps a board; board messages are never echoed.
      emit(std::move(event));
      handle_board(delivered.source, *payload);
      return;
    }
  }
  // plaintext can only be set when the sender's card was found, so *sender is valid here. The
  // reply uses the same form as the message.
  if (plaintext && spec_.responder && !local_phones().contains(delivered.source)) {
    const Bytes reply = packet ? core::seal_packet_to_peer(identity_, *sender, *plaintext)
                               : to_bytes(core::seal_to_peer(identity_, *sender, *plaintext));
    // Records whether the router accepted the reply, not whether it arrived.
    event["replied"] = core::send_payload(router_, reply, delivered.source, true);
  }
  emit(std::move(event));
}

void Phone::link_up(const std::string& key, std::int32_t rssi, std::uint16_t mtu) {
  auto it = links_.find(key);
  if (it == links_.end()) return;
  Link& link = *it->second;
  // The write size follows from the MTU and is used both by cut_frame and by the router's view of
  // the link.
  link.up = true;
  link.write_size = core::write_size_for_mtu(mtu);
  core::advance_router_clock(router_, now_ms());
  core::add_link(router_, key, rssi, link.write_size);
  Json event = Json::object();
  event["event"] = "link_up";
  event["link"] = key;
  event["remote"] = link.remote;
  event["mtu"] = mtu;
  emit(std::move(event));
  // The early fragments are moved out before replay, so the link, now up, processes them in
  // arrival order and its buffer is left empty.
  std::vector<Bytes> early = std::move(link.early);
  for (const Bytes& fragment : early) on_fragment(key, fragment);
  pump();
}

void Phone::on_fragment(const std::string& key, ByteView bytes) {
  if (spec_.silent) return;
  auto it = links_.find(key);
  if (it == links_.end()) return;
  if (!it->second->up) {
    // A neighbour says hello as soon as it sees the subscription, which can overtake our own
    // link-up; those fragments wait for it.
    if (it->second->early.size() < 64) it->second->early.push_back(Bytes(bytes.begin(), bytes.end()));
    return;
  }
  core::advance_router_clock(router_, now_ms());
  // Each link has its own reassembly state; the router sees a frame only once all its fragments
  // have arrived.
  if (auto frame = core::reassemble_fragment(it->second->reassembly, bytes, router_.now)) {
    core::receive_frame(router_, key, *frame);
    pump();
  }
}

// The router is told only about links it was given at link-up; a link that never came up just
// disappears. The link_down event is emitted either way.
void Phone::on_link_gone(const std::string& key) {
  auto it = links_.find(key);
  if (it == links_.end()) return;
  const bool was_up = it->second->up;
  // The remote is copied before erase destroys the Link.
  const std::string remote = it->second->remote;
  links_.erase(it);
  if (was_up) {
    core::advance_router_clock(router_, now_ms());
    core::drop_link(router_, key);
  }
  Json event = Json::object();
  event["event"] = "link_down";
  event["link"] = key;
  event["remote"] = remote;
  emit(std::move(event));
  pump();
}

// Closes the link on the side that owns it, then removes it. A later closed callback for the same
// key finds nothing and returns.
void Phone::close_link(const std::string& key) {
  auto it = links_.find(key);
  if (it == links_.end()) return;
  if (it->second->via != nullptr) it->second->via->close_link(it->second->peripheral_link);
  if (it->second->client) it->second->client->close();
  on_link_gone(key);
}

// ---------------------------------------------------------------------------------------------
// Phone neighbours

void Phone::keep_link_to(std::string neighbour, std::string uuid) {
  // The coroutine is detached; it ends only when the phone is gone or stopped.
  asio::co_spawn(executor_, dial_loop(std::move(neighbour), std::move(uuid)), asio::detached);
}

// Between attempts only the weak pointer is held, so a pending redial does not keep a dropped
// phone alive.
asio::awaitable<void> Phone::dial_loop(std::string neighbour, std::string uuid) {
  std::weak_ptr<Phone> weak = weak_from_this();
  asio::steady_timer timer(executor_);
  for (;;) {
    {
      auto self = weak.lock();
      if (!self || self->stopped_) co_return;
    }
    std::string n = neighbour;
    std::string u = uuid;
    auto self = weak.lock();
    if (!self) co_return;
    // dial_once holds the phone strongly for the whole attempt, including the watch loop while the
    // link lasts.
    co_await self->dial_once(std::move(n), std::move(u));
    self.reset();
    timer.expires_after(kRedialPause);
    // The wait result is ignored; after a cancelled or completed pause the loop re-checks the
    // phone before dialling again.
    co_await timer.async_wait(kUseTuple);
  }
}

asio::awaitable<bool> Phone::dial_once(std::string neighbour, std::string uuid) {
  auto self = shared_from_this();
  const std::string key = "c:" + uuid;
  // A live link to this uuid already exists, so this attempt ends at once and the loop retries
  // after the pause.
  if (links_.contains(key)) co_return false;
  std::weak_ptr<Phone> weak = self;
  sim::LinkClientHandlers handlers{
      .notified =
          [weak, key](sim::NotifyMessage message) {
            auto phone = weak.lock();
            if (phone && message.characteristic == kMeshCharacteristic) phone->on_fragment(key, message.data);
          },
      .notifications_ended =
          [weak, key] {
            if (auto phone = weak.lock()) phone->close_link(key);
          },
      .closed =
          [weak, key] {
            if (auto phone = weak.lock()) phone->on_link_gone(key);
          },
  };
  std::filesystem::path socket = sim::socket_path(world_, uuid);
  auto opened = co_await sim::SimLinkClient::open(executor_, std::move(socket), std::move(handlers));
  // The phone may have stopped while the socket was opening.
  if (!opened || stopped_) co_return false;
  std::shared_ptr<sim::SimLinkClient> client = *opened;
  auto ask = [&](sim::CentralMessage message) -> asio::awaitable<std::optional<sim::PeripheralMessage>> {
    auto answer = co_await client->request(std::move(message));
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
  };
  // Closes the client and removes the link, which is a no-op if the link was never registered.
  auto give_up = [&] {
    client->close();
    on_link_gone(key);
    return false;
  };
  sim::CentralMessage connect =
      sim::ConnectRequest{.central = spec_.name, .x = spec_.position.x, .y = spec_.position.y};
  auto connected = co_await ask(std::move(connect));
  if (!connected || !std::holds_alternative<sim::ConnectedAnswer>(*connected)) co_return give_up();
  const std::uint16_t mtu = std::get<sim::ConnectedAnswer>(*connected).mtu;
  {
    auto link = std::make_unique<Link>();
    link->key = key;
    link->remote = neighbour;
    link->client = client;
    // The link is registered after the connect answer but before discovery. It is not up yet, but
    // it already counts towards the advertised load.
    links_[key] = std::move(link);
    pump();
  }
  bool found = false;
  asio::steady_timer pause(executor_);
  // The characteristic may not be listed right away, so discovery is repeated with pauses until it
  // shows up or the attempts run out.
  for (int attempt = 0; attempt < kDiscoveryAttempts && !found; ++attempt) {
    if (attempt > 0) {
      pause.expires_after(kDiscoveryPause);
      co_await pause.async_wait(kUseTuple);
    }
    sim::CentralMessage discover = sim::DiscoverRequest{};
    auto services = co_await ask(std::move(discover));
    if (!services || !std::holds_alternative<sim::ServicesAnswer>(*services)) co_return give_up();
    for (const auto& service : std::get<sim::ServicesAnswer>(*services).services) {
      for (const auto& characteristic : service.characteristics) {
        // The remote uuid is lowercased before comparing, so an uppercase listing still matches.
        found = found || sim::lowercase_ascii(characteristic.uuid) == kMeshCharacteristic;
      }
    }
  }
  if (!found) co_return give_up();
  sim::CentralMessage open = sim::OpenNotificationsRequest{};
  auto opened_stream = co_await ask(std::move(open));
  if (!opened_stream || !std::holds_alternative<sim::OkAnswer>(*opened_stream)) co_return give_up();
  sim::CentralMessage subscribe = sim::SubscribeRequest{.characteristic = std::string(kMeshCharacteristic)};
  auto subscribed = co_await ask(std::move(subscribe));
  if (!subscribed || !std::holds_alternative<sim::OkAnswer>(*subscribed)) co_return give_up();
  // Re-checked after the awaits: the phone may have stopped, or the link may have closed, while
  // subscribing.
  if (stopped_ || !client->is_open()) co_return false;
  // The link comes up with the placeholder RSSI; the measured value, if the answer arrives,
  // replaces it.
  link_up(key, kUnknownRssi, mtu);
  sim::CentralMessage rssi_request = sim::RssiRequest{};
  auto rssi = co_await ask(std::move(rssi_request));
  if (rssi && std::holds_alternative<sim::RssiAnswer>(*rssi)) {
    core::set_link_rssi(router_, key, std::get<sim::RssiAnswer>(*rssi).value);
  }
  asio::steady_timer watch(executor_);
  // Polls every 200 ms until the client closes or the phone stops, which keeps the attempt running
  // for the life of the link.
  while (!stopped_ && client->is_open()) {
    watch.expires_after(std::chrono::milliseconds(200));
    co_await watch.async_wait(kUseTuple);
  }
  co_return true;
}

// ---------------------------------------------------------------------------------------------
// Switches and commands

void Phone::set_faults(const sim::LinkFaults& faults) {
  // The faults are kept in spec_ as well, and both peripherals get them.
  spec_.faults = faults;
  peripheral_->set_faults(faults);
  if (twin_) twin_->set_faults(faults);
}

void Phone::set_link_faults(const std::string& central, const sim::LinkFaults& faults) {
  peripheral_->set_link_faults(central, faults);
  if (twin_) twin_->set_link_faults(central, faults);
}

// Faults are read from the main peripheral only.
sim::LinkFaults Phone::faults_for(const std::string& central) const { return peripheral_->faults_for(central); }

// Changes only the cut flag of the central's current faults. Cutting also closes existing links to
// that remote, while uncutting closes nothing.
void Phone::cut(const std::string& central, bool cut) {
  sim::LinkFaults faults = faults_for(central);
  faults.cut = cut;
  set_link_faults(central, faults);
  if (!cut) return;
  std::vector<std::string> keys;
  for (const auto& [key, link] : links_) {
    if (link->remote == central) keys.push_back(key);
  }
  for (const auto& key : keys) close_link(key);
}

void Phone::end_notifications(const std::string& central) {
  for (const auto& [key, link] : links_) {
    // Only links accepted by this phone's peripherals are affected.
    if (link->remote == central && link->via != nullptr) link->via->end_notifications(link->peripheral_link);
  }
}

void Phone::fail_next_write(const std::string& central, std::string text) {
  for (const auto& [key, link] : links_) {
    if (link->remote == central && link->via != nullptr) link->via->fail_next_write(link->peripheral_link, text);
  }
}

void Phone::move_to(sim::Position position) {
  spec_.position = position;
  advertised_day_ = -1;  // forces a rewrite with the new position
  pump();
}

// Unlike send_sealed, an undecodable card is reported separately and the router is called with
// true.
Result<bool> Phone::seal_and_send(std::uint64_t peer, ByteView plaintext) {
  auto stored = router_.cards.find(peer);
  if (stored == router_.cards.end()) return fail(Errc::kNotFound, "no card of " + core::peer_id_text(peer));
  auto card = core::decode_card(as_bytes(stored->second.text));
  if (!card) return fail(Errc::kMalformed, "the card of " + core::peer_id_text(peer) + " does not decode");
  const std::string envelope = core::seal_to_peer(identity_, *card, plaintext);
  core::advance_router_clock(router_, now_ms());
  const bool routed = core::send_payload(router_, as_bytes(envelope), peer, true);
  pump();
  return routed;
}

Result<void> Phone::replay_older_card() {
  if (older_card_.empty()) return fail(Errc::kNotFound, "phone " + spec_.name + " has no older card");
  // The stale card goes out in a hello from this phone's own id on every up link.
  send_on_every_link(hello_frame(router_, older_card_));
  return {};
}

Result<void> Phone::replay_card_of(std::uint64_t peer) {
  auto stored = router_.cards.find(peer);
  if (stored == router_.cards.end()) return fail(Errc::kNotFound, "no card of " + core::peer_id_text(peer));
  // Another peer's stored card is sent in a hello whose source is this phone's own id.
  send_on_every_link(hello_frame(router_, stored->second.text));
  return {};
}

void Phone::send_oversized_card() {
  // A genuinely signed card whose only fault is its size.
  core::CardProfile profile = spec_.profile;
  // A status of kMaxCardSize characters on its own already makes the signed card larger than the
  // limit.
  profile.status = std::string(core::kMaxCardSize, 'x');
  // The version is one above the current card's.
  Json body = core::own_card_body(identity_, profile, spec_.features, card_version_ + 1);
  body["s"] = profile.status;  // the builder would cut the status; this card must not be cut
  send_on_every_link(hello_frame(router_, core::sign_card(identity_, write_canonical_json(body))));
}

Result<void> Phone::start_twin(bool with_tag) {
  if (twin_) return fail(Errc::kInvalidInput, "phone " + spec_.name + " already has a twin");
  twin_ = KOR_TRY(start_peripheral(random_uuid(), with_tag));
  // Resetting the day forces publish_advert to write both adverts, including the twin's service
  // data.
  advertised_day_ = -1;
  pump();
  return {};
}

// The raw bytes go onto every up link directly, skipping cut_frame, the fragment counter and the
// silent switch.
void Phone::send_malformed(Malformed what) {
  std::vector<Bytes> raw;
  switch (what) {
    case Malformed::kFragment:
      raw.push_back(Bytes{0x05, 1, 2, 3});                 // unknown fragment tag
      raw.push_back(Bytes{0x01, 0, 0, 0, 9, 3, 2, 0xAA});  // piece index beyond its count
      raw.push_back(Bytes{0x01, 0, 0, 0, 9});              // piece shorter than its header
      break;
    case Malformed::kFrame: {
      Bytes version3 = core::encode_frame(core::FrameKind::kRouted, 3, 0, 1, router_.own_id, 7, {});
      version3[0] = 3;
      Bytes unknown_kind = core::encode_frame(core::FrameKind::kRouted, 3, 0, 1, router_.own_id, 8, {});
      unknown_kind[1] = 9;
      for (const Bytes& frame : {version3, unknown_kind, Bytes(10, 2)}) {
        // Sized once: g++ 12 at -O3 misreads an insert after a one-byte start (-Warray-bounds).
        Bytes fragment(frame.size() + 1);
        fragment[0] = core::kWholeFragmentTag;
        std::copy(frame.begin(), frame.end(), fragment.begin() + 1);
        raw.push_back(std::move(fragment));
      }
      break;
    }
    case Malformed::kRouteUpdate: {
      // The payload is a leading byte, a 16-bit entry count, then one 13-byte entry (u64, u16, u8,
      // u16).
      Bytes payload{1};
      append_u16_be(payload, 50);  // promises 50 entries, carries one
      append_u64_be(payload, 0x0102030405060708ull);
      append_u16_be(payload, 1);
      append_u8(payload, 1);
      append_u16_be(payload, 1);
      Bytes fragment{core::kWholeFragmentTag};
      append_bytes(fragment, core::encode_frame(core::FrameKind::kRouteUpdate, 1, 0, 0, router_.own_id,
                                                core::draw_message_id(router_), payload));
      raw.push_back(std::move(fragment));
      break;
    }
  }
  for (const auto& [key, link] : links_) {
    if (!link->up) continue;
    for (const Bytes& bytes : raw) {
      if (link->via != nullptr) {
        link->via->notify(link->peripheral_link, std::string(kMeshCharacteristic), bytes);
      } else if (link->client) {
        (void)link->client->write(std::string(kMeshCharacteristic), bytes);
      }
    }
  }
}

void Phone::set_silent(bool silent) { spec_.silent = silent; }

void Phone::set_relay_loss(double chance, std::uint64_t seed) {
  spec_.relay_loss = chance;
  spec_.relay_seed = seed;
  // Kept in spec_ as well, so later reads of the spec show the current loss.
  relay_loss_.set(chance, seed);
}

// Optionally first sends a padded newer own card as a relayed-card frame, then `count`
// card-request frames, each naming `peer` kMaxCardRequestIds times.
void Phone::send_card_requests(std::uint64_t peer, std::size_t count, bool padded) {
  if (padded) {
    // A genuinely signed newer own card, padded with a member receivers ignore.
    const std::uint16_t version = static_cast<std::uint16_t>(card_version_ + 1);
    Json features = spec_.features;
    std::string card;
    // Padding starts near the limit, at kMaxCardSize minus (card size + 64), floored at 0, and
    // grows by 8 until the signed card exceeds kMaxCardSize; the last card that fit is kept. With
    // a 1000-byte card and a limit of 4096, it starts at 3032.
    for (std::size_t pad = core::kMaxCardSize - std::min(core::kMaxCardSize, card_.size() + 64);; pad += 8) {
      features["zz"] = std::string(pad, 'z');
      std::string bigger = core::sign_card(
          identity_, write_canonical_json(core::own_card_body(identity_, spec_.profile, features, version)));
      if (bigger.size() > core::kMaxCardSize) break;
      card = std::move(bigger);
    }
    // If even the first padded card is too large, no card frame is sent.
    if (!card.empty()) {
      send_on_every_link(core::encode_frame(core::FrameKind::kRelayedCard, 1, 0, 0, router_.own_id,
                                            core::draw_message_id(router_), as_bytes(card)));
    }
  }
  const std::vector<std::uint64_t> ids(core::kMaxCardRequestIds, peer);
  const Bytes payload = core::encode_card_request(ids);
  for (std::size_t i = 0; i < count; ++i) {
    send_on_every_link(core::encode_frame(core::FrameKind::kCardRequest, 1, 0, 0, router_.own_id,
                                          core::draw_message_id(router_), payload));
  }
}

void Phone::send_route_spam(std::size_t count, std::size_t per_frame, bool full) {
  // Each entry takes 13 bytes after a 3-byte count header, so per_frame is clamped to what fits in
  // one frame, and to at least 1.
  per_frame = std::clamp<std::size_t>(per_frame, 1, (core::kMaxFrameSize - core::kFrameHeaderSize - 3) / 13);
  // The entries are split over frames: 25 entries at 10 per frame go as frames of 10, 10 and 5.
  for (std::size_t begin = 0; begin < count; begin += per_frame) {
    core::RouteUpdate update{.full_table = full};
    for (std::size_t i = begin; i < std::min(count, begin + per_frame); ++i) {
      // Each entry names a fresh random peer id drawn from the router's generator.
      update.entries.push_back(
          core::RouteUpdateEntry{.peer_id = core::next_random(router_), .sequence = 1, .metric = 1, .card_version = 1});
    }
    send_on_every_link(core::encode_frame(core::FrameKind::kRouteUpdate, 1, 0, 0, router_.own_id,
                                          core::draw_message_id(router_), core::encode_route_update(update)));
  }
}

}  // namespace korvane::tools
