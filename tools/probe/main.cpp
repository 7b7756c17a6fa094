// probe: the desktop transport on a radio, as a developer's window on the mesh.
//
//   [KORVANE_SIM_DIR=WORLD [KORVANE_SIM_NAME=NAME]] probe --data DIR [--profile PROFILE_JSON]
//
// Loads (or makes) the identity in DIR/identity.key, starts the transport with its own card on the
// simulated radio when KORVANE_SIM_DIR is set and on BlueZ (the system's Bluetooth) otherwise, and prints the
// transport's events on standard output, one JSON object a line:
//
//   {"event":"ready","id":ID,"name":NAME}
//   {"event":"status","text":T}
//   {"event":"card","id":ID,"version":V,"name":N,"ghost":B}
//   {"event":"delivered","source":ID,"hops":H,"bytes":N,"opened":B,"text":T}
//   {"event":"nearby","entries":[{"id":ID,"hops":H,"rssi":R|null,"visible":B},...]}
//   {"event":"sent","to":ID,"routed":B}            the answer of one send
//   {"event":"log","level":L,"text":T}             the transport's own log lines (korvane_ble)
//   {"event":"router","routes":N,...}              the router's sizes and drops, every 10 s at debug level
//
// and takes commands on standard input, one JSON object a line:
//
//   {"cmd":"send","to":ID,"text":T,"flood":B}       seals T for ID (whose card arrived) and sends it
//   {"cmd":"send","to":ID,"payload":B64,"flood":B}  sends the bytes as they are
//   {"cmd":"radio","on":B}
//   {"cmd":"card","profile":PROFILE}                a new own card (merged onto the current profile)
//   {"cmd":"card","withdraw":true}                  withdraws the own card
//   {"cmd":"quit"}
//
// It ends on "quit", at the end of its input, or on SIGINT/SIGTERM.
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/streambuf.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "korvane/app/identity/keys.hpp"
#include "korvane/ble/bluez_central.hpp"
#include "korvane/ble/transport.hpp"
#include "korvane/core/base64.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/seal.hpp"
#include "topology.hpp"

namespace {

using namespace korvane;

// Held while writing one whole line, so lines from the log sink and from event printing never
// interleave, whichever thread logs.
std::mutex g_print_mutex;

// Builds the full line before taking the lock and flushes after each one, so a harness reading the
// pipe sees every event at once.
void print(const Json& event) {
  const std::string line = write_canonical_json(event) + "\n";
  std::lock_guard lock(g_print_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Json event_named(std::string_view name) {
  Json out = Json::object();
  out["event"] = name;
  return out;
}

// The transport logs its router's sizes every 10 s as "router sizes: name=value ...": the same
// as one event, {"event":"router","routes":N,...}, for harnesses to check bounds with.
constexpr std::string_view kRouterSizes = "router sizes:";
// Splits the text after the prefix on single spaces and keeps name=value tokens, parsing values
// with strtoull (non-digits give 0). For example, " routes=12 drops=3" gives an empty first token,
// which is skipped, then {"event":"router","routes":12,"drops":3}.
Json router_sizes_event(std::string_view line) {
  Json out = event_named("router");
  line.remove_prefix(kRouterSizes.size());
  for (std::size_t at = 0; at < line.size();) {
    // The last token has no trailing space; find returns npos, which std::min turns into the end
    // of the line.
    const std::size_t end = std::min(line.find(' ', at), line.size());
    const std::string_view field = line.substr(at, end - at);
    at = end + 1;
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) continue;
    out[std::string(field.substr(0, equals))] =
        std::strtoull(std::string(field.substr(equals + 1)).c_str(), nullptr, 10);
  }
  return out;
}

// Copies the transport's log lines to standard output, so a harness can read link reasons.
class JsonLineSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // Every message of the logger this sink is attached to becomes a "log" event. A router-sizes
  // line is printed a second time as a "router" event right after it.
  void sink_it_(const spdlog::details::log_msg& message) override {
    Json event = event_named("log");
    event["level"] = std::string(spdlog::level::to_string_view(message.level).data(),
                                 spdlog::level::to_string_view(message.level).size());
    const std::string_view text(message.payload.data(), message.payload.size());
    event["text"] = std::string(text);
    print(event);
    if (text.starts_with(kRouterSizes)) print(router_sizes_event(text));
  }
  void flush_() override {}
};

// State shared by command handling and the event pump, both running on the one io_context.
// card_version starts at 0, so the first card sent is version 1. cards holds the newest card seen
// for each peer id and is what sealing and opening use.
struct Probe {
  asio::io_context& io;
  core::Identity identity{};
  core::CardProfile profile{};
  std::uint16_t card_version = 0;
  std::string card_content{};
  ble::BleChannels channels{};
  std::map<std::uint64_t, core::PeerCard> cards{};
  bool quit = false;
};

// build_own_card asks the callback for a version given the card's content. The version is bumped
// only when the content differs from the last one sent, so resending an unchanged profile keeps
// its version. The uint16 cast wraps 65535 to 0.
Result<void> send_card(Probe& probe) {
  auto card = app::build_own_card(
      probe.identity, probe.profile, tools::profile_json(probe.profile),
      [](Json& entries) { entries = tools::default_card_features(); },
      [&](std::string_view content) {
        if (content != probe.card_content) {
          probe.card_content = std::string(content);
          probe.card_version = static_cast<std::uint16_t>(probe.card_version + 1);
        }
        return probe.card_version;
      });
  // Any failure of build_own_card is reported as kInvalidInput.
  if (!card) return fail(Errc::kInvalidInput, "a card needs a name");
  probe.channels.commands.send(ble::SetCard{.card = card->text, .version = card->version, .ghost = card->ghost});
  return {};
}

// Nothing can be opened without the sender's card. A payload starting with kSealedPacketTag is
// opened as a binary sealed packet; anything else must parse as a JSON envelope. Every other case,
// including an empty payload that is not JSON, yields nullopt.
std::optional<Bytes> open_payload(const Probe& probe, std::uint64_t source, ByteView payload) {
  auto card = probe.cards.find(source);
  if (card == probe.cards.end()) return std::nullopt;
  if (!payload.empty() && payload[0] == core::kSealedPacketTag) {
    return core::open_sealed_packet(probe.identity, card->second, payload);
  }
  auto envelope = read_json_object(payload);
  if (!envelope) return std::nullopt;
  return core::open_sealed_json(probe.identity, card->second, *envelope);
}

void print_event(Probe& probe, ble::BleEvent event) {
  if (auto* status = std::get_if<ble::Status>(&event)) {
    Json out = event_named("status");
    out["text"] = status->text;
    print(out);
  } else if (auto* card = std::get_if<ble::Card>(&event)) {
    Json out = event_named("card");
    out["id"] = core::peer_id_text(card->card.id);
    out["version"] = card->card.card_version;
    out["name"] = card->card.name;
    out["ghost"] = card->card.ghost;
    print(out);
    // Sealing follows the newest card seen; an older one replayed does not replace it.
    auto held = probe.cards.find(card->card.id);
    // Stored only when no card is held for the id or is_newer_u16 reports the arriving version
    // newer; an equal version leaves the held card in place.
    if (held == probe.cards.end() || core::is_newer_u16(card->card.card_version, held->second.card_version)) {
      probe.cards[card->card.id] = std::move(card->card);
    }
  } else if (auto* delivered = std::get_if<ble::Delivered>(&event)) {
    Json out = event_named("delivered");
    out["source"] = core::peer_id_text(delivered->source);
    out["hops"] = delivered->hops;
    out["bytes"] = delivered->payload.size();
    auto plaintext = open_payload(probe, delivered->source, delivered->payload);
    out["opened"] = plaintext.has_value();
    if (plaintext) out["text"] = to_string(*plaintext);
    print(out);
  } else if (auto* nearby = std::get_if<ble::Nearby>(&event)) {
    Json out = event_named("nearby");
    Json entries = Json::array();
    for (const auto& entry : nearby->entries) {
      Json item = Json::object();
      item["id"] = core::peer_id_text(entry.id);
      item["hops"] = entry.hops;
      // rssi is written as JSON null when the transport has none.
      item["rssi"] = entry.rssi ? Json(*entry.rssi) : Json();
      item["visible"] = entry.visible;
      entries.push_back(std::move(item));
    }
    out["entries"] = std::move(entries);
    print(out);
  }
}

asio::awaitable<void> pump_events(Probe& probe) {
  for (;;) {
    auto event = co_await probe.channels.events.receive();
    // An empty receive ends the pump; no further events are printed after it.
    if (!event) co_return;
    print_event(probe, std::move(*event));
  }
}

// Takes its own copy of the command sender, so it keeps one while awaiting the transport's answer.
// The "sent" event comes only when that answer arrives and may follow later events.
asio::awaitable<void> send_and_report(ble::CommandSender commands, Bytes payload, std::uint64_t to, bool flood) {
  const bool routed = co_await ble::ble_request(std::move(commands), std::move(payload), to, flood);
  Json out = event_named("sent");
  out["to"] = core::peer_id_text(to);
  out["routed"] = routed;
  print(out);
}

// A missing "cmd" becomes the empty string and fails as an unknown command. "quit" only sets the
// flag; main's read loop acts on it after this returns.
Result<void> run_command(Probe& probe, const Json& command) {
  const std::string cmd = json_string(command, "cmd").value_or("");
  if (cmd == "quit") {
    probe.quit = true;
  } else if (cmd == "radio") {
    auto on = json_bool(command, "on");
    if (!on) return fail(Errc::kInvalidInput, "radio needs on");
    probe.channels.commands.send(ble::Radio{.on = *on});
  } else if (cmd == "card") {
    if (json_bool(command, "withdraw").value_or(false)) {
      // Withdrawing sends an empty ghost card at version 0 and leaves profile, card_version and
      // card_content as they were.
      probe.channels.commands.send(ble::SetCard{.card = "", .version = 0, .ghost = true});
      return {};
    }
    auto it = command.find("profile");
    if (it == command.end()) return fail(Errc::kInvalidInput, "card needs a profile");
    // KOR_TRY returns before the assignment on failure, so a bad profile leaves the current one
    // unchanged.
    probe.profile = KOR_TRY(tools::parse_profile(*it, probe.profile));
    KOR_TRY(send_card(probe));
  } else if (cmd == "send") {
    auto to_text = json_string(command, "to");
    auto to = to_text ? core::parse_peer_id(*to_text) : std::nullopt;
    if (!to) return fail(Errc::kInvalidInput, "send needs a peer id in to");
    Bytes payload;
    // When both are given, "text" wins over "payload". Text is sealed to the peer's held card, so
    // sending text needs a card received first.
    if (auto text = json_string(command, "text")) {
      auto card = probe.cards.find(*to);
      if (card == probe.cards.end()) return fail(Errc::kNotFound, "no card of " + *to_text + " yet");
      payload = to_bytes(core::seal_to_peer(probe.identity, card->second, as_bytes(*text)));
    } else if (auto raw = json_string(command, "payload")) {
      auto bytes = decode_base64(*raw);
      if (!bytes) return fail(Errc::kInvalidInput, "payload is not Base64");
      payload = std::move(*bytes);
    } else {
      return fail(Errc::kInvalidInput, "send needs text or payload");
    }
    // Spawned detached, so the read loop goes on to the next command without waiting for this
    // send's answer; "flood" defaults to true.
    asio::co_spawn(
        probe.io,
        send_and_report(probe.channels.commands, std::move(payload), *to, json_bool(command, "flood").value_or(true)),
        asio::detached);
  } else {
    return fail(Errc::kInvalidInput, "no such command: " + cmd);
  }
  return {};
}

int usage() {
  std::fprintf(stderr, "usage: [KORVANE_SIM_DIR=WORLD] probe --data DIR [--profile PROFILE_JSON]\n");
  return 2;
}

}  // namespace

// Each flag must be followed by its value; any other argument, or a missing --data, prints usage
// and exits with 2.
int main(int argc, char** argv) {
  configure_logging_from_env();
  std::string data;
  std::string profile_text;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (arg == "--profile" && i + 1 < argc) {
      profile_text = argv[++i];
    } else {
      return usage();
    }
  }
  if (data.empty()) return usage();

  asio::io_context io;
  auto chosen = ble::make_central_from_env(io.get_executor());
  // A simulated central brings the name chosen from the environment; on the real radio the name is
  // "probe".
  const std::string name = chosen.simulated ? chosen.name : std::string("probe");
  Probe probe{.io = io};
  probe.profile = core::CardProfile{.name = name};
  // The --profile object is merged onto the name-only profile and checked before the data
  // directory is touched.
  if (!profile_text.empty()) {
    auto object = read_json_object(profile_text);
    auto profile = object ? tools::parse_profile(*object, probe.profile)
                          : Result<core::CardProfile>(fail(Errc::kMalformed, "not JSON"));
    if (!profile) {
      std::fprintf(stderr, "probe: bad profile: %s\n", profile.error().detail.c_str());
      return 2;
    }
    probe.profile = *profile;
  }
  if (auto created = app::create_data_dir(data); !created) {
    std::fprintf(stderr, "probe: %s\n", created.error().detail.c_str());
    return 1;
  }
  auto identity = app::load_or_create_identity(data, nullptr);
  if (!identity) {
    std::fprintf(stderr, "probe: %s\n", identity.error().detail.c_str());
    return 1;
  }
  probe.identity = *std::move(identity);

  // Attached before start_ble, so the transport's log lines from startup on are captured.
  logger_for("korvane_ble")->sinks().push_back(std::make_shared<JsonLineSink>());

  probe.channels = ble::start_ble(io.get_executor(), probe.identity.peer_id, std::move(chosen.central));
  Json ready = event_named("ready");
  ready["id"] = core::peer_id_text(probe.identity.peer_id);
  ready["name"] = name;
  print(ready);
  // The "ready" event is printed before the first card is sent; a failing card ends the run with
  // exit code 2.
  if (auto sent = send_card(probe); !sent) {
    std::fprintf(stderr, "probe: %s\n", sent.error().detail.c_str());
    return 2;
  }
  asio::co_spawn(io, pump_events(probe), asio::detached);

  // Reached from a signal, a read error or end of input, or "quit".
  auto finish = [&] {
    // Dropping the last command sender ends the transport task, which closes its links.
    probe.channels.commands = ble::CommandSender{};
    io.stop();
  };
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code error, int) {
    if (!error) finish();
  });

  asio::posix::stream_descriptor input(io);
  std::error_code assigned;
  // Reads from a duplicate of standard input, so the descriptor closed along with the stream is
  // not the process's own stdin. If assign fails, no line is read and only a signal ends the run.
  input.assign(::dup(STDIN_FILENO), assigned);
  // Caps buffered input at 64 MiB; a longer line without a newline makes async_read_until fail,
  // which ends the run like end of input.
  asio::streambuf buffer(64 * 1024 * 1024);
  std::function<void()> read_line = [&] {
    asio::async_read_until(input, buffer, '\n', [&](std::error_code error, std::size_t n) {
      if (error) {
        finish();
        return;
      }
      // n counts bytes up to and including the newline; only those are consumed, and bytes read
      // beyond them stay for the next line.
      std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
      buffer.consume(n);
      auto command = read_json_object(line);
      if (!command) {
        Json out = event_named("error");
        out["text"] = "a command is one JSON object";
        print(out);
      } else if (auto done = run_command(probe, *command); !done) {
        Json out = event_named("error");
        out["text"] = done.error().detail;
        print(out);
      }
      if (probe.quit) {
        finish();
        return;
      }
      // The next read starts only after this command is handled, so commands run strictly one
      // after another.
      read_line();
    });
  };
  if (!assigned) read_line();
  io.run();
  // Give the transport a moment to close its links cleanly.
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  return 0;
}
