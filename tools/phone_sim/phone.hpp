// One simulated phone: a peripheral on the simulated radio that runs the same mesh code as the
// desktop (identity, card builder, fragments, router, sealing). It advertises its day tag and
// load, says hello when a central subscribes, answers card requests, sends tables and
// announcements, relays and re-floods, and links to its phone neighbours as a central. A scripted
// responder opens sealed payloads addressed to it and seals the same plaintext back. Like a phone,
// it keeps a nearby board (posts checked, passed on and exchanged by digest; never echoed), and as
// a carrier it holds sealed packets handed to it for absent peers until they can be reached.
//
// Misbehaviour for tests, on request: replaying an older own card or another peer's card in a
// hello, an oversized card, the same phone under a second peripheral id, malformed fragments,
// frames and route updates, silence, repeated card requests and route updates naming made-up peers,
// dropping a share of the frames it relays, and replaying a relayed payload as a new frame.
//
// Everything runs on one executor's thread; call every member from it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "carrier.hpp"
#include "korvane/ble/sim/link_client.hpp"
#include "korvane/ble/sim/peripheral.hpp"
#include "korvane/core/board.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/router.hpp"
#include "korvane/core/wire.hpp"
#include "relay.hpp"
#include "topology.hpp"

namespace korvane::tools {

// Where a phone reports what happens: one JSON object per event.
using EventSink = std::function<void(Json)>;

enum class Malformed { kFragment, kFrame, kRouteUpdate };

class Phone : public std::enable_shared_from_this<Phone> {
 public:
  // Builds the identity and card and starts advertising. kMalformed for a profile that yields no
  // card (an empty name), kIo when the peripheral cannot listen.
  static Result<std::shared_ptr<Phone>> start(asio::any_io_executor executor, std::filesystem::path world,
                                              PhoneSpec spec, EventSink events);
  ~Phone();

  // Withdraws the advertisements and closes every link.
  void stop();

  const std::string& name() const { return spec_.name; }
  std::uint64_t id() const { return identity_.peer_id; }
  const std::string& uuid() const;
  std::uint16_t card_version() const { return card_version_; }
  const core::CardProfile& profile() const { return spec_.profile; }
  const core::RouterState& router() const { return router_; }

  // Keeps a link to the phone advertising `uuid` (named `neighbour` in events), dialling it again
  // a second after it drops.
  void keep_link_to(std::string neighbour, std::string uuid);

  void set_faults(const ble::sim::LinkFaults& faults);
  void set_link_faults(const std::string& central, const ble::sim::LinkFaults& faults);
  ble::sim::LinkFaults faults_for(const std::string& central) const;
  // Cut: closes the links of `central` and refuses its connects; restore lets it in again.
  void cut(const std::string& central, bool cut);
  void end_notifications(const std::string& central);
  void fail_next_write(const std::string& central, std::string text);
  void move_to(ble::sim::Position position);

  // Rebuilds the card from the new profile; the version moves only when the content changed.
  Result<void> set_profile(const core::CardProfile& profile);

  // Seals `plaintext` for `peer` (whose card this phone must hold) and sends it, flooding when
  // no route exists. The answer: routed along a known route.
  Result<bool> seal_and_send(std::uint64_t peer, ByteView plaintext);

  // Misbehaviour.
  Result<void> replay_older_card();
  Result<void> replay_card_of(std::uint64_t peer);
  void send_oversized_card();
  // A second peripheral id for this same phone; `with_tag` false advertises without service data.
  Result<void> start_twin(bool with_tag);
  void send_malformed(Malformed what);
  void set_silent(bool silent);
  // Drops each frame relayed for others with `chance` from here on, drawing from `seed`.
  void set_relay_loss(double chance, std::uint64_t seed);
  const RelayLoss& relay_loss() const { return relay_loss_; }
  // Sends the payload of the last frame this phone relayed from `source` to `destination` again,
  // as a new frame from `source` (a fresh message id) along the route to `destination`: a replay
  // by someone on the path. kNotFound when nothing was relayed between them or no route leads on.
  // The answer: the payload's size. With `kept`, the frame keep_relayed set aside is sent instead.
  Result<std::size_t> replay_relayed(std::uint64_t source, std::uint64_t destination, bool kept = false);
  // Sets aside the last frame relayed from `source` to `destination`, so that it can be replayed
  // after later frames between them passed (replay_relayed with `kept`). kNotFound when nothing was
  // relayed between them. The answer: the payload's size.
  Result<std::size_t> keep_relayed(std::uint64_t source, std::uint64_t destination);
  // While `on`, the frames this phone would relay from `source` to `destination` are not passed
  // on: the first of them is set aside as keep_relayed sets one aside (replay_relayed with `kept`
  // sends it late), the rest are lost. Turning it on forgets what was set aside between them.
  void hold_relayed(std::uint64_t source, std::uint64_t destination, bool on);

  // Seals a text message (a "text" payload, as a desktop writes one) for `to` and hands it to the
  // one-hop neighbour `via` in a "carry" payload with expiry `expires` (default: a day from now);
  // a `timer` (seconds) makes it a timed text. With `repeat`, the packet handed last goes again
  // unchanged in a new payload, to its neighbour or to `another` one-hop neighbour (a second carrier).
  struct Handed {
    std::string message_id{};
    std::string packet_id{};
    bool routed = false;
  };
  Result<Handed> hand_carry(std::uint64_t to, std::uint64_t via, std::string_view text,
                            std::optional<std::int64_t> expires, std::int64_t timer = 0);
  Result<Handed> hand_carry_again(std::optional<std::uint64_t> another = std::nullopt);
  const CarrierStore& carried() const { return carrier_; }
  // Card requests on every link, `count` of them, each naming `peer` 64 times; with `padded`, a
  // newer own card padded to the largest card size is relayed unasked first, so every answer is as
  // large as an answer can be.
  void send_card_requests(std::uint64_t peer, std::size_t count, bool padded);
  // Route updates on every link naming `count` made-up peers (fresh random ids each call) as this
  // phone's direct neighbours, `per_frame` entries a frame (full tables when `full`).
  void send_route_spam(std::size_t count, std::size_t per_frame, bool full);

  // One link of this phone, in either role.
  struct Link {
    std::string key{};
    std::string remote{};                    // the central's name, or the neighbour phone's
    ble::sim::SimPeripheral* via = nullptr;  // a central linked to this phone's peripheral
    ble::sim::LinkId peripheral_link = 0;
    std::shared_ptr<ble::sim::SimLinkClient> client{};  // this phone dialled a neighbour
    std::uint64_t write_size = core::kMinWriteSize;
    core::ReassemblyTable reassembly{};
    std::vector<Bytes> early{};  // fragments that came between subscribing and link-up
    bool up = false;
  };

  Phone(asio::any_io_executor executor, std::filesystem::path world, PhoneSpec spec, EventSink events);

 private:
  std::uint64_t now_ms() const;
  void emit(Json event);
  void pump();
  void carry(core::RouterOutput output);
  void send_frame(Link& link, ByteView frame);
  void send_on_every_link(ByteView frame);
  void on_delivered(const core::Delivered& delivered);
  void emit_card(const core::PeerCard& card);
  void report_relay(ByteView frame, bool dropped);
  // Whether `frame` is held (hold_relayed), and so set aside or lost rather than passed on.
  bool hold_frame(ByteView frame);
  void remember_relayed(ByteView frame);
  std::optional<core::PeerCard> card_of(std::uint64_t peer) const;
  bool is_one_hop(std::uint64_t peer) const;
  void take_carry(std::uint64_t origin, std::string_view body);
  void open_carried_for_me(std::uint64_t carrier, ByteView packet);
  void deliver_carried();
  Result<bool> seal_payload_to(std::uint64_t peer, const std::string& payload_json);
  // Seals and hands the payload to the router without working off its outputs (for handlers
  // running inside pump).
  bool send_sealed(std::uint64_t peer, const std::string& payload_json);
  void handle_board(std::uint64_t sender, const Json& payload);
  void send_board_items(const std::vector<core::BoardItem>& items);
  void send_board_digests();
  void link_up(const std::string& key, std::int32_t rssi, std::uint16_t mtu);
  void on_fragment(const std::string& key, ByteView bytes);
  void on_link_gone(const std::string& key);
  void close_link(const std::string& key);
  Result<void> install_card(const core::CardProfile& profile);
  Result<void> publish_advert();
  Result<std::unique_ptr<ble::sim::SimPeripheral>> start_peripheral(const std::string& uuid, bool with_tag);
  asio::awaitable<void> dial_loop(std::string neighbour, std::string uuid);
  asio::awaitable<bool> dial_once(std::string neighbour, std::string uuid);

  asio::any_io_executor executor_;
  std::filesystem::path world_;
  PhoneSpec spec_;
  EventSink events_;
  core::Identity identity_{};
  core::RouterState router_{};
  std::chrono::steady_clock::time_point started_{};
  std::string card_{};
  std::uint16_t card_version_ = 0;
  std::string card_content_{};  // what the version was last settled on
  std::string older_card_{};
  std::unique_ptr<ble::sim::SimPeripheral> peripheral_{};
  std::unique_ptr<ble::sim::SimPeripheral> twin_{};
  bool twin_with_tag_ = true;
  std::map<std::string, std::unique_ptr<Link>> links_{};
  std::uint32_t fragment_counter_ = 1;
  std::uint8_t advertised_load_ = 0;
  std::int64_t advertised_day_ = -1;
  std::optional<asio::steady_timer> tick_{};
  RelayLoss relay_loss_{};
  CarrierStore carrier_{};
  struct LastHanded {
    std::uint64_t via = 0;
    std::string body{};
    std::string message_id{};
    std::string packet_id{};
  };
  std::optional<LastHanded> last_handed_{};
  core::Board board_{};                       // posts kept as a phone keeps them, in memory
  std::set<std::uint64_t> board_digested_{};  // direct peers given a digest on this link
  struct Relayed {
    Bytes payload{};
    std::uint8_t hops = 0;
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, Relayed> last_relayed_{};  // by (source, destination)
  std::map<std::pair<std::uint64_t, std::uint64_t>, Relayed> kept_relayed_{};  // set aside by keep_relayed
  std::set<std::pair<std::uint64_t, std::uint64_t>> held_{};                   // pairs hold_relayed holds
  bool stopped_ = false;
};

}  // namespace korvane::tools
