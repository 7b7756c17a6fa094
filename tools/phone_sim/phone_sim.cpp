/*
 * Turns control lines into actions on the simulated phones and answers each line with one JSON
 * event. handle_command parses the line, and run looks up the named phone and dispatches on "cmd".
 * Any failure raised along the way comes back as an error event carrying that failure's detail
 * text. start_phone_sim builds a PhoneSim that holds every phone by name and then sets up the
 * topology's dial links; stop_phone_sim and ready_event walk the same map. Commands that produce a
 * value return their own answer, and the rest fall through to a plain ok.
 */
#include "phone_sim.hpp"

namespace korvane::tools {
namespace {

// The ok event every successful command starts from; callers add fields such as version, routed or
// bytes to it.
Json answer(std::string_view cmd) {
  Json out = Json::object();
  out["event"] = "ok";
  out["cmd"] = cmd;
  return out;
}

// The error event; `cmd` is empty when the line was not a JSON object.
Json refusal(std::string_view cmd, std::string_view text) {
  Json out = Json::object();
  out["event"] = "error";
  out["cmd"] = cmd;
  out["text"] = text;
  return out;
}

// A missing "phone" key is kInvalidInput and an unknown name is kNotFound, so the two failures
// stay distinguishable.
Result<std::shared_ptr<Phone>> find_phone(PhoneSim& sim, const Json& command) {
  auto name = json_string(command, "phone");
  if (!name) return fail(Errc::kInvalidInput, "which phone?");
  auto it = sim.phones.find(*name);
  if (it == sim.phones.end()) return fail(Errc::kNotFound, "no phone named " + *name);
  return it->second;
}

Result<std::string> need_text(const Json& command, std::string_view key) {
  auto text = json_string(command, key);
  if (!text) return fail(Errc::kInvalidInput, "missing " + std::string(key));
  return *text;
}

// Peer ids arrive as text and go through core::parse_peer_id; a value that is present but
// unparsable is kInvalidInput naming the key, the same class as a missing one.
Result<std::uint64_t> need_peer(const Json& command, std::string_view key) {
  auto text = KOR_TRY(need_text(command, key));
  auto id = core::parse_peer_id(text);
  if (!id) return fail(Errc::kInvalidInput, std::string(key) + " is not a peer id");
  return *id;
}

// Builds a read-only snapshot for "state" from the router, the relay-loss counters and the carrier
// store. A link whose peer is not yet known is listed with an empty peer string, and a card that
// is also in the router's ghosts is flagged ghost.
Json describe(const Phone& phone) {
  const core::RouterState& router = phone.router();
  Json out = Json::object();
  out["event"] = "state";
  out["phone"] = phone.name();
  out["id"] = core::peer_id_text(phone.id());
  Json links = Json::array();
  for (const auto& link : router.links) {
    Json item = Json::object();
    item["link"] = link.link;
    item["peer"] = link.peer ? core::peer_id_text(*link.peer) : "";
    links.push_back(std::move(item));
  }
  out["links"] = std::move(links);
  Json routes = Json::array();
  for (const auto& [id, route] : router.routes) {
    Json item = Json::object();
    item["id"] = core::peer_id_text(id);
    item["metric"] = route.metric;
    item["via"] = route.next_hop;
    routes.push_back(std::move(item));
  }
  out["routes"] = std::move(routes);
  Json cards = Json::array();
  for (const auto& [id, card] : router.cards) {
    Json item = Json::object();
    item["id"] = core::peer_id_text(id);
    item["version"] = card.version;
    item["ghost"] = router.ghosts.contains(id);
    cards.push_back(std::move(item));
  }
  out["cards"] = std::move(cards);
  out["relay_loss"] = phone.relay_loss().chance();
  out["relayed"] = phone.relay_loss().relayed();
  out["relay_dropped"] = phone.relay_loss().dropped();
  Json carried = Json::array();
  for (const auto& [id, held] : phone.carried().packets()) {
    Json item = Json::object();
    item["id"] = id;
    item["to"] = held.destination;
    item["from"] = held.origin;
    item["expires"] = held.expires;
    carried.push_back(std::move(item));
  }
  out["carrying"] = std::move(carried);
  return out;
}

// quit is checked first because it names no phone; the phone lookup comes next, so a line with an
// unknown command and no phone fails on the phone. Each KOR_TRY returns the first failure at once.
Result<Json> run(PhoneSim& sim, const std::string& cmd, const Json& command) {
  if (cmd == "quit") {
    sim.quit = true;
    return answer(cmd);
  }
  std::shared_ptr<Phone> phone = KOR_TRY(find_phone(sim, command));
  if (cmd == "faults") {
    // The switches currently in force are read with an empty central name, the command's faults
    // are merged onto them, and the result is written back, so switches the command leaves out
    // keep their values.
    ble::sim::LinkFaults faults = phone->faults_for("");
    auto it = command.find("faults");
    if (it == command.end()) return fail(Errc::kInvalidInput, "missing faults");
    KOR_TRY(merge_faults(faults, *it));
    phone->set_faults(faults);
  } else if (cmd == "link_faults") {
    const std::string central = KOR_TRY(need_text(command, "central"));
    ble::sim::LinkFaults faults = phone->faults_for(central);
    auto it = command.find("faults");
    if (it == command.end()) return fail(Errc::kInvalidInput, "missing faults");
    KOR_TRY(merge_faults(faults, *it));
    phone->set_link_faults(central, faults);
  } else if (cmd == "cut" || cmd == "restore") {
    // One branch serves both commands: "cut" passes true and "restore" passes false.
    phone->cut(KOR_TRY(need_text(command, "central")), cmd == "cut");
  } else if (cmd == "end_notifications") {
    phone->end_notifications(KOR_TRY(need_text(command, "central")));
  } else if (cmd == "fail_write") {
    const std::string central = KOR_TRY(need_text(command, "central"));
    // Without a "text" key, the write fails with a fixed generic message.
    phone->fail_next_write(central, json_string(command, "text").value_or("simulated write error"));
  } else if (cmd == "move") {
    auto x = command.find("x");
    auto y = command.find("y");
    // Both coordinates must be present and numeric; integers pass is_number as well and are read
    // as doubles.
    if (x == command.end() || y == command.end() || !x->is_number() || !y->is_number()) {
      return fail(Errc::kInvalidInput, "move needs x and y");
    }
    phone->move_to(ble::sim::Position{.x = x->get<double>(), .y = y->get<double>()});
  } else if (cmd == "profile") {
    auto it = command.find("profile");
    if (it == command.end()) return fail(Errc::kInvalidInput, "missing profile");
    // The given profile is parsed on top of the current one, and the answer reports the resulting
    // version, which stays put when the card content did not change.
    core::CardProfile profile = KOR_TRY(parse_profile(*it, phone->profile()));
    KOR_TRY(phone->set_profile(profile));
    Json out = answer(cmd);
    out["version"] = phone->card_version();
    return out;
  } else if (cmd == "seal") {
    const std::uint64_t to = KOR_TRY(need_peer(command, "to"));
    const std::string text = KOR_TRY(need_text(command, "text"));
    // routed is false when no route was known and the message was flooded instead.
    const bool routed = KOR_TRY(phone->seal_and_send(to, as_bytes(text)));
    Json out = answer(cmd);
    out["routed"] = routed;
    return out;
  } else if (cmd == "replay_older_card") {
    KOR_TRY(phone->replay_older_card());
  } else if (cmd == "replay_card") {
    KOR_TRY(phone->replay_card_of(KOR_TRY(need_peer(command, "peer"))));
  } else if (cmd == "oversized_card") {
    phone->send_oversized_card();
  } else if (cmd == "twin") {
    KOR_TRY(phone->start_twin(json_bool(command, "tag").value_or(true)));
  } else if (cmd == "malformed") {
    const std::string what = KOR_TRY(need_text(command, "what"));
    if (what == "fragment") {
      phone->send_malformed(Malformed::kFragment);
    } else if (what == "frame") {
      phone->send_malformed(Malformed::kFrame);
    } else if (what == "route_update") {
      phone->send_malformed(Malformed::kRouteUpdate);
    } else {
      return fail(Errc::kInvalidInput, "what: fragment, frame or route_update");
    }
  } else if (cmd == "card_requests") {
    std::uint64_t peer = phone->id();
    // Defaults: the phone names its own id, sends one request, and sends it unpadded.
    if (command.contains("peer")) peer = KOR_TRY(need_peer(command, "peer"));
    phone->send_card_requests(peer, json_u64(command, "count").value_or(1),
                              json_bool(command, "padded").value_or(false));
  } else if (cmd == "route_spam") {
    // Both counts default to 2000, so a bare call sends 2000 made-up peers with 2000 entries a
    // frame.
    phone->send_route_spam(json_u64(command, "ids").value_or(2000), json_u64(command, "per_frame").value_or(2000),
                           json_bool(command, "full").value_or(false));
  } else if (cmd == "silent") {
    // A bare "silent" turns silence on; "on": false turns it off.
    phone->set_silent(json_bool(command, "on").value_or(true));
  } else if (cmd == "relay_loss") {
    auto chance = command.find("p");
    if (chance == command.end()) return fail(Errc::kInvalidInput, "missing p");
    const double p = KOR_TRY(read_chance(*chance, "p"));
    // Without a seed, the name-derived seed makes a repeated run drop the same frames; a seed that
    // is given but is not a whole number is refused rather than replaced.
    std::uint64_t seed = default_relay_seed(phone->name());
    if (command.contains("seed")) {
      auto given = json_u64(command, "seed");
      if (!given) return fail(Errc::kInvalidInput, "seed must be a whole number");
      seed = *given;
    }
    phone->set_relay_loss(p, seed);
  } else if (cmd == "replay_relayed") {
    const std::uint64_t from = KOR_TRY(need_peer(command, "from"));
    const std::uint64_t to = KOR_TRY(need_peer(command, "to"));
    // kept selects the frame set aside by keep_relayed or hold_relayed instead of the last one
    // relayed.
    const std::size_t bytes = KOR_TRY(phone->replay_relayed(from, to, json_bool(command, "kept").value_or(false)));
    Json out = answer(cmd);
    out["bytes"] = bytes;
    return out;
  } else if (cmd == "keep_relayed") {
    const std::uint64_t from = KOR_TRY(need_peer(command, "from"));
    const std::uint64_t to = KOR_TRY(need_peer(command, "to"));
    const std::size_t bytes = KOR_TRY(phone->keep_relayed(from, to));
    Json out = answer(cmd);
    out["bytes"] = bytes;
    return out;
  } else if (cmd == "hold_relayed") {
    const std::uint64_t from = KOR_TRY(need_peer(command, "from"));
    const std::uint64_t to = KOR_TRY(need_peer(command, "to"));
    phone->hold_relayed(from, to, json_bool(command, "on").value_or(true));
  } else if (cmd == "carry") {
    Phone::Handed handed;
    // With repeat, only an optional "via" is read, because the packet handed last is resent; with
    // no via it goes to the same neighbour.
    if (json_bool(command, "repeat").value_or(false)) {
      std::optional<std::uint64_t> another;
      if (command.contains("via")) another = KOR_TRY(need_peer(command, "via"));
      handed = KOR_TRY(phone->hand_carry_again(another));
    } else {
      const std::uint64_t to = KOR_TRY(need_peer(command, "to"));
      const std::uint64_t via = KOR_TRY(need_peer(command, "via"));
      const std::string text = KOR_TRY(need_text(command, "text"));
      std::optional<std::int64_t> expires;
      // The expiry key is "x". If it is absent, hand_carry uses a day from now; if it is present
      // but not an integer, the command is refused.
      if (command.contains("x")) {
        expires = json_i64(command, "x");
        if (!expires) return fail(Errc::kInvalidInput, "x must be a whole number");
      }
      const std::int64_t timer = json_i64(command, "timer").value_or(0);
      handed = KOR_TRY(phone->hand_carry(to, via, text, expires, timer));
    }
    Json out = answer(cmd);
    out["message"] = handed.message_id;
    out["packet"] = handed.packet_id;
    out["routed"] = handed.routed;
    return out;
  } else if (cmd == "state") {
    return describe(*phone);
  } else {
    return fail(Errc::kInvalidInput, "no such command: " + cmd);
  }
  // Commands with nothing to report end here with a plain ok.
  return answer(cmd);
}

}  // namespace

// The world is created first, then the phones are started one at a time; if one fails, the phones
// already started are stopped and its error is returned.
Result<PhoneSim> start_phone_sim(const asio::any_io_executor& executor, std::filesystem::path world, Topology topology,
                                 const EventSink& events) {
  KOR_TRY(ble::sim::make_world(world));
  PhoneSim sim{.world = world};
  for (PhoneSpec& spec : topology.phones) {
    // The name is copied before the spec is moved into Phone::start, since it is still needed as
    // the map key.
    const std::string name = spec.name;
    auto phone = Phone::start(executor, world, std::move(spec), events);
    if (!phone) {
      stop_phone_sim(sim);
      return tl::unexpected(phone.error());
    }
    sim.phones[name] = std::move(*phone);
  }
  // Links are set up only after every phone has started, so each target's uuid exists; each pair
  // makes `from` keep dialling `to` as a central.
  for (const auto& [from, to] : topology.links) {
    sim.phones[from]->keep_link_to(to, sim.phones[to]->uuid());
  }
  return sim;
}

void stop_phone_sim(PhoneSim& sim) {
  // Each phone is stopped but stays in the map.
  for (auto& [name, phone] : sim.phones) phone->stop();
}

Json ready_event(const PhoneSim& sim) {
  Json out = Json::object();
  out["event"] = "ready";
  out["world"] = sim.world.string();
  Json phones = Json::array();
  // Phones are listed in name order, which is the map's order.
  for (const auto& [name, phone] : sim.phones) {
    Json item = Json::object();
    item["name"] = name;
    item["id"] = core::peer_id_text(phone->id());
    item["uuid"] = phone->uuid();
    item["card_version"] = phone->card_version();
    phones.push_back(std::move(item));
  }
  out["phones"] = std::move(phones);
  return out;
}

// A line that is not a JSON object is refused with an empty cmd, a missing "cmd" reads as the
// empty name, and any failure from run becomes an error event, so each line gets exactly one
// answer.
Json handle_command(PhoneSim& sim, std::string_view line) {
  auto command = read_json_object(line);
  if (!command) return refusal("", "a command is one JSON object");
  const std::string cmd = json_string(*command, "cmd").value_or("");
  auto result = run(sim, cmd, *command);
  if (!result) return refusal(cmd, result.error().detail);
  return std::move(*result);
}

}  // namespace korvane::tools
