/*
 * Parses the phone simulator's topology JSON into a Topology of phone specs and dialler/dialled
 * links, and writes fault switches and card profiles back out as JSON. parse_topology checks the
 * root, then hands the optional "defaults" object to parse_phone for each phone. parse_phone
 * applies the defaults first and the phone's own members after them, so a phone's own faults,
 * responder and relay_loss win. merge_faults and parse_profile are shared with the probe tool.
 * Every failure is Errc::kMalformed with a sentence naming the problem, and the first failure ends
 * the whole parse.
 */
#include "topology.hpp"

#include <cmath>
#include <limits>
#include <set>

namespace korvane::tools {
namespace {

using ble::sim::LinkFaults;

// Only JSON unsigned integers pass. A negative number, a fraction such as 2.5, or a string fails,
// as does anything above limit; with limit at the uint64 maximum the bound never bites.
Result<std::uint64_t> read_count(const Json& value, std::string_view key, std::uint64_t limit) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > limit) {
    return fail(Errc::kMalformed, std::string(key) + " must be a whole number up to " + std::to_string(limit));
  }
  return value.get<std::uint64_t>();
}

// The word "unlimited" is stored as 0, the same value a written 0 gives; otherwise any count up to
// one billion.
Result<std::uint64_t> read_rate(const Json& value, std::string_view key) {
  if (value.is_string() && value.get<std::string>() == "unlimited") return std::uint64_t{0};
  return read_count(value, key, 1'000'000'000);
}

Result<bool> read_bool(const Json& value, std::string_view key) {
  if (!value.is_boolean()) return fail(Errc::kMalformed, std::string(key) + " must be true or false");
  return value.get<bool>();
}

// Accepts integers and fractions alike, returned as double; the isfinite check also turns away
// infinities and NaN a Json value may hold.
Result<double> read_number(const Json& value, std::string_view key) {
  if (!value.is_number() || !std::isfinite(value.get<double>())) {
    return fail(Errc::kMalformed, std::string(key) + " must be a number");
  }
  return value.get<double>();
}

// Order matters: the defaults' faults, responder and relay_loss are applied first, and the phone's
// own members later overwrite them. Keys in defaults other than these three are ignored here.
Result<PhoneSpec> parse_phone(const Json& object, const Json& defaults) {
  if (!object.is_object()) return fail(Errc::kMalformed, "a phone must be an object");
  PhoneSpec phone;
  auto name = json_string(object, "name");
  if (!name || name->empty()) return fail(Errc::kMalformed, "a phone needs a name");
  phone.name = *name;
  const std::string where = "phone " + phone.name + ": ";
  // Merged onto a default-constructed LinkFaults; the phone's own "faults" is merged on top
  // further down, member by member.
  if (auto it = defaults.find("faults"); it != defaults.end()) KOR_TRY(merge_faults(phone.faults, *it));
  if (auto it = defaults.find("responder"); it != defaults.end())
    phone.responder = KOR_TRY(read_bool(*it, "responder"));
  if (auto it = defaults.find("relay_loss"); it != defaults.end())
    phone.relay_loss = KOR_TRY(read_chance(*it, "relay_loss"));
  if (object.contains("uuid")) {
    auto uuid = json_string(object, "uuid");
    // The UUID is lowercased before the check and stored lowercased, so two phones differing only
    // in letter case collide in parse_topology's duplicate check.
    if (!uuid || !ble::sim::is_canonical_uuid(ble::sim::lowercase_ascii(*uuid))) {
      return fail(Errc::kMalformed, where + "uuid is not a UUID");
    }
    phone.uuid = ble::sim::lowercase_ascii(*uuid);
  }
  if (object.contains("identity")) {
    auto identity = json_string(object, "identity");
    // The identity text is only validated here; it is stored exactly as written.
    if (!identity || !core::identity_from_text(*identity)) return fail(Errc::kMalformed, where + "bad identity");
    phone.identity = *identity;
  }
  // The profile starts out carrying the phone's name, which a "profile" object may still replace.
  core::CardProfile profile{.name = phone.name};
  if (auto it = object.find("profile"); it != object.end()) profile = KOR_TRY(parse_profile(*it, profile));
  phone.profile = profile;
  if (auto it = object.find("older_profile"); it != object.end()) {
    // The older card is parsed on top of the already resolved profile, so it needs to list only
    // the members that differ.
    phone.older_profile = KOR_TRY(parse_profile(*it, phone.profile));
  }
  // A given "features" object replaces the defaults wholesale; its entries are not checked beyond
  // it being an object.
  phone.features = default_card_features();
  if (auto it = object.find("features"); it != object.end()) {
    if (!it->is_object()) return fail(Errc::kMalformed, where + "features must be an object");
    phone.features = *it;
  }
  if (object.contains("x")) phone.position.x = KOR_TRY(read_number(object["x"], "x"));
  if (object.contains("y")) phone.position.y = KOR_TRY(read_number(object["y"], "y"));
  if (object.contains("tx_power")) {
    auto tx = json_i64(object, "tx_power");
    // tx_power must lie in -127..20 inclusive, so the cast to int cannot lose anything.
    if (!tx || *tx < -127 || *tx > 20) return fail(Errc::kMalformed, where + "tx_power out of range");
    phone.tx_power = static_cast<int>(*tx);
  }
  if (auto it = object.find("faults"); it != object.end()) KOR_TRY(merge_faults(phone.faults, *it));
  if (auto it = object.find("link_faults"); it != object.end()) {
    if (!it->is_object()) return fail(Errc::kMalformed, where + "link_faults must be an object");
    // Each central's switches start from the phone's fully merged faults (defaults, then own),
    // then take the link's members; central names are not checked against the phone list.
    for (const auto& [central, faults] : it->items()) {
      LinkFaults merged = phone.faults;
      KOR_TRY(merge_faults(merged, faults));
      phone.link_faults[central] = merged;
    }
  }
  if (object.contains("responder")) phone.responder = KOR_TRY(read_bool(object["responder"], "responder"));
  if (object.contains("silent")) phone.silent = KOR_TRY(read_bool(object["silent"], "silent"));
  if (object.contains("list_service")) {
    phone.list_service = KOR_TRY(read_bool(object["list_service"], "list_service"));
  }
  if (object.contains("relay_loss")) phone.relay_loss = KOR_TRY(read_chance(object["relay_loss"], "relay_loss"));
  if (object.contains("carrier")) phone.carrier = KOR_TRY(read_bool(object["carrier"], "carrier"));
  // Any uint64 is a valid seed; when absent the optional stays empty.
  if (object.contains("relay_seed")) {
    phone.relay_seed =
        KOR_TRY(read_count(object["relay_seed"], "relay_seed", std::numeric_limits<std::uint64_t>::max()));
  }
  return phone;
}

}  // namespace

Json default_card_features() {
  Json features = Json::object();
  features["gm"] = "chess/1";
  features["gi"] = "imposter/2";
  features["gt"] = "table/1";
  features["gx"] = "boards/1";
  return features;
}

// Both ends are inclusive: 0 and 1 pass, 1.01 fails.
Result<double> read_chance(const Json& value, std::string_view key) {
  const double chance = KOR_TRY(read_number(value, key));
  if (chance < 0 || chance > 1) return fail(Errc::kMalformed, std::string(key) + " must lie between 0 and 1");
  return chance;
}

// Works on a copy and assigns it back only after every member has passed, so one bad member leaves
// faults untouched. "errors" replaces the whole error map, dropping errors set by defaults, rather
// than adding to it. "rate" sets both directions; "rate_down" and "rate_up" set one each.
Result<void> merge_faults(LinkFaults& faults, const Json& object) {
  if (!object.is_object()) return fail(Errc::kMalformed, "faults must be an object");
  LinkFaults next = faults;
  for (const auto& [key, value] : object.items()) {
    if (key == "errors") {
      if (!value.is_object()) return fail(Errc::kMalformed, "errors must map operations to texts");
      next.errors.clear();
      for (const auto& [op, text] : value.items()) {
        if (!text.is_string()) return fail(Errc::kMalformed, "error text must be a text");
        // Only these five operations may carry an injected error text.
        if (op != "connect" && op != "discover" && op != "open-notifications" && op != "subscribe" && op != "rssi") {
          return fail(Errc::kMalformed, "no such operation: " + op);
        }
        next.errors[op] = text.get<std::string>();
      }
    } else if (key == "connect_silent") {
      next.connect_silent = KOR_TRY(read_bool(value, key));
    } else if (key == "connect_delay_ms") {
      // At most 3,600,000 ms (one hour), well inside uint32.
      next.connect_delay_ms = static_cast<std::uint32_t>(KOR_TRY(read_count(value, key, 3'600'000)));
    } else if (key == "hide_characteristic") {
      // "always" maps to kHideAlways; otherwise a count up to 1,000,000.
      if (value.is_string() && value.get<std::string>() == "always") {
        next.hide_characteristic = ble::sim::kHideAlways;
      } else {
        next.hide_characteristic = static_cast<int>(KOR_TRY(read_count(value, key, 1'000'000)));
      }
    } else if (key == "mtu") {
      // The limit of 65535 keeps the uint16 cast exact; 0 is accepted.
      next.mtu = static_cast<std::uint16_t>(KOR_TRY(read_count(value, key, 65535)));
    } else if (key == "cut") {
      next.cut = KOR_TRY(read_bool(value, key));
    } else if (key == "loss") {
      next.loss = KOR_TRY(read_chance(value, key));
    } else if (key == "delay_ms") {
      next.delay_ms = static_cast<std::uint32_t>(KOR_TRY(read_count(value, key, 3'600'000)));
    } else if (key == "rate") {
      next.rate_down = next.rate_up = KOR_TRY(read_rate(value, key));
    } else if (key == "rate_down") {
      next.rate_down = KOR_TRY(read_rate(value, key));
    } else if (key == "rate_up") {
      next.rate_up = KOR_TRY(read_rate(value, key));
    } else {
      return fail(Errc::kMalformed, "no such switch: " + key);
    }
  }
  faults = std::move(next);
  return {};
}

// Writes every member, including an empty errors object. Rates come out as separate rate_down and
// rate_up numbers, with 0 rather than "unlimited", and kHideAlways comes out as "always", so every
// key written is one merge_faults accepts.
Json faults_to_json(const LinkFaults& faults) {
  Json object = Json::object();
  Json errors = Json::object();
  for (const auto& [op, text] : faults.errors) errors[op] = text;
  object["errors"] = std::move(errors);
  object["connect_silent"] = faults.connect_silent;
  object["connect_delay_ms"] = faults.connect_delay_ms;
  if (faults.hide_characteristic == ble::sim::kHideAlways) {
    object["hide_characteristic"] = "always";
  } else {
    object["hide_characteristic"] = faults.hide_characteristic;
  }
  object["mtu"] = faults.mtu;
  object["cut"] = faults.cut;
  object["loss"] = faults.loss;
  object["delay_ms"] = faults.delay_ms;
  object["rate_down"] = faults.rate_down;
  object["rate_up"] = faults.rate_up;
  return object;
}

// Starts from base and changes only the members present, so callers can merge a partial profile
// onto a current one. Interests are replaced as a whole list, gender passes through
// normalize_gender, and any unknown key fails.
Result<core::CardProfile> parse_profile(const Json& object, core::CardProfile base) {
  if (!object.is_object()) return fail(Errc::kMalformed, "a profile must be an object");
  core::CardProfile profile = std::move(base);
  for (const auto& [key, value] : object.items()) {
    if (key == "name" || key == "emoji" || key == "status" || key == "gender") {
      if (!value.is_string()) return fail(Errc::kMalformed, "profile " + key + " must be a text");
      std::string text = value.get<std::string>();
      if (key == "name") profile.name = std::move(text);
      if (key == "emoji") profile.emoji = std::move(text);
      if (key == "status") profile.status = std::move(text);
      if (key == "gender") profile.gender = core::normalize_gender(text);
    } else if (key == "color") {
      // Reads "color" back out of the enclosing object through json_i64 rather than from value.
      auto color = json_i64(object, "color");
      if (!color) return fail(Errc::kMalformed, "profile color must be a whole number");
      profile.color = *color;
    } else if (key == "interests") {
      if (!value.is_array()) return fail(Errc::kMalformed, "profile interests must be a list");
      profile.interests.clear();
      for (const auto& item : value) {
        if (!item.is_string()) return fail(Errc::kMalformed, "an interest must be a text");
        profile.interests.push_back(item.get<std::string>());
      }
    } else if (key == "visible") {
      profile.visible = KOR_TRY(read_bool(value, key));
    } else {
      return fail(Errc::kMalformed, "no such profile member: " + key);
    }
  }
  return profile;
}

// Canonical JSON of all seven members, so equal profiles give equal text; the probe's send_card
// bumps the card version only when this text changes.
std::string profile_json(const core::CardProfile& profile) {
  Json object = Json::object();
  object["name"] = profile.name;
  object["emoji"] = profile.emoji;
  object["color"] = profile.color;
  object["status"] = profile.status;
  object["gender"] = profile.gender;
  object["interests"] = profile.interests;
  object["visible"] = profile.visible;
  return write_canonical_json(object);
}

// Phones are all read before any link, so a link may name a phone listed anywhere. Names must be
// unique; UUIDs must be unique only among phones that set one, since an empty UUID means a random
// one.
Result<Topology> parse_topology(std::string_view text) {
  auto root = read_json_object(text);
  if (!root) return fail(Errc::kMalformed, "the topology is not a JSON object");
  // An empty defaults object makes each lookup in parse_phone miss, leaving the PhoneSpec member
  // defaults.
  Json defaults = Json::object();
  if (auto it = root->find("defaults"); it != root->end()) {
    if (!it->is_object()) return fail(Errc::kMalformed, "defaults must be an object");
    defaults = *it;
  }
  Topology topology;
  auto phones = root->find("phones");
  if (phones == root->end() || !phones->is_array()) return fail(Errc::kMalformed, "the topology needs a phones list");
  std::set<std::string> names;
  std::set<std::string> uuids;
  for (const auto& item : *phones) {
    PhoneSpec phone = KOR_TRY(parse_phone(item, defaults));
    if (!names.insert(phone.name).second) return fail(Errc::kMalformed, "two phones named " + phone.name);
    if (!phone.uuid.empty() && !uuids.insert(phone.uuid).second) {
      return fail(Errc::kMalformed, "two phones with uuid " + phone.uuid);
    }
    topology.phones.push_back(std::move(phone));
  }
  // "links" is optional. Each pair must name two known, distinct phones; the first dials the
  // second.
  if (auto links = root->find("links"); links != root->end()) {
    if (!links->is_array()) return fail(Errc::kMalformed, "links must be a list of pairs");
    for (const auto& pair : *links) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return fail(Errc::kMalformed, "a link is a pair of phone names");
      }
      const std::string from = pair[0].get<std::string>();
      const std::string to = pair[1].get<std::string>();
      if (!names.contains(from) || !names.contains(to)) {
        return fail(Errc::kMalformed, "link between unknown phones " + from + " and " + to);
      }
      if (from == to) return fail(Errc::kMalformed, "a phone cannot link to itself: " + from);
      topology.links.emplace_back(from, to);
    }
  }
  return topology;
}

}  // namespace korvane::tools
