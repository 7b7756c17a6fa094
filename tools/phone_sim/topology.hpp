// The phone simulator's topology file: which simulated phones exist, who they are, where they
// stand, which other phones each one links to directly, and their switches.
//
//   {"defaults": {"faults": FAULTS, "responder": true},
//    "phones": [PHONE, ...],
//    "links": [["A", "B"], ...]}            the first phone of a pair dials the second
//
//   PHONE := {"name": "A",                   unique; names the phone in commands and events
//             "uuid": "...",                 optional peripheral id (else a random one)
//             "identity": "128 hex digits",  optional (else a fresh identity)
//             "profile": PROFILE,            the card's profile
//             "features": {"gm": "chess/1", ...}   optional contributed card entries
//             "older_profile": PROFILE,      optional: an older card (version - 1) kept for replay
//             "x": 0, "y": 0, "tx_power": -45,
//             "faults": FAULTS,              the peripheral's own switches
//             "link_faults": {"central name": FAULTS, ...},
//             "responder": true,             open sealed payloads for this phone and seal them back
//             "silent": false,               send nothing, take nothing
//             "list_service": true,          list the mesh service in the advertisement; false
//                                            carries it as service data alone, as phones
//                                            whose advertisement has no room for both do
//             "relay_loss": 0.2,             drop each routed or flooded frame relayed for others
//                                            with this chance (also in "defaults")
//             "relay_seed": 7,               seeds those draws (default: from the phone's name)
//             "carrier": false}              hold "carry" packets for absent peers instead of echoing
//                                            them, and hand each on once its destination is reachable
//   PROFILE := {"name", "emoji", "color", "status", "gender", "interests": [..], "visible"}
//   FAULTS := {"errors": {"connect": "text", ...}, "connect_silent": bool, "connect_delay_ms": n,
//              "hide_characteristic": k | "always", "mtu": n, "cut": bool, "loss": p,
//              "delay_ms": n, "rate": n | "unlimited", "rate_down": n, "rate_up": n}
//   FAULTS members given replace the ones they are merged onto; the others stay.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane/ble/sim/peripheral.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/result.hpp"

namespace korvane::tools {

struct PhoneSpec {
  std::string name{};
  std::string uuid{};
  std::string identity{};  // identity text, empty for a fresh one
  core::CardProfile profile{};
  Json features = Json::object();
  std::optional<core::CardProfile> older_profile{};
  ble::sim::Position position{};
  int tx_power = ble::sim::kDefaultTxPower;
  ble::sim::LinkFaults faults{};
  std::map<std::string, ble::sim::LinkFaults> link_faults{};
  bool responder = true;
  bool silent = false;
  bool list_service = true;
  double relay_loss = 0;
  std::optional<std::uint64_t> relay_seed{};
  bool carrier = false;
};

struct Topology {
  std::vector<PhoneSpec> phones{};
  std::vector<std::pair<std::string, std::string>> links{};  // dialler, dialled
};

// kMalformed with a sentence naming what is wrong (unknown phone in a link, duplicate name...).
Result<Topology> parse_topology(std::string_view text);

// Applies the members of a FAULTS object onto `faults`.
Result<void> merge_faults(ble::sim::LinkFaults& faults, const Json& object);
// A chance between 0 and 1 (relay_loss).
Result<double> read_chance(const Json& value, std::string_view key);
Result<core::CardProfile> parse_profile(const Json& object, core::CardProfile base = {});
// The profile as the content key of the card-version rule sees it.
std::string profile_json(const core::CardProfile& profile);
Json faults_to_json(const ble::sim::LinkFaults& faults);

// The entries a phone contributes to its card when the topology gives none.
Json default_card_features();

}  // namespace korvane::tools
