// messenger_cli: the desktop application without a window, on the simulated radio.
//
//   KORVANE_SIM_DIR=WORLD [KORVANE_SIM_NAME=NAME] messenger_cli --data DIR [--note-budget N]
//
// --note-budget N lowers the notes each sender's traffic may leave (of payloads applied, early
// deletes and early changes) to N (tool only: tests reach the budget with a few payloads).
//
// Runs the application's own set-up on DIR (identity.key and korvane.db; the credential store is
// not used) with the transport on the simulated radio, and hands every command to the
// application's dispatcher, as the page does. Prints one JSON object a line on standard output:
//
//   {"event":"ready","id":ID}
//   {"event":"changed"}                        the page would reload (at most one per 80 ms)
//   {"event":"notify","title":T,"body":B}      a desktop notification
//   {"event":"proximity","on":B}              each Proximity command handed to the transport
//   {"event":"restart"}                        after "wipe": the program starts again on DIR
//   {"event":"ok","cmd":C,"result":R} / {"event":"error","cmd":C,"text":T}   each command's answer
//
// and takes commands on standard input, one JSON object a line:
//
//   {"cmd":NAME,"args":{...}}     any of the application's commands, with the page's arguments
//                                 (ext lines too: {"cmd":"ext","args":{"module":..,"action":..,"args":{..}}})
//   {"cmd":NAME,...}              the same with the arguments beside "cmd" (a "me" given as JSON
//                                 text is read as that JSON); the answer also repeats the result
//                                 under "snapshot", "chat" or "id" for those commands
//   {"cmd":"focus","on":B}        the window's focus, as the window would report it
//   {"cmd":"messages","convo":ID} answer "messages": the conversation's rows, oldest first
//   {"cmd":"peer","id":PEER}      answer "peer": the stored row in the page's form, or null
//   {"cmd":"nearby"}              answer "nearby": [{"id":ID,"hops":H},...]
//   {"cmd":"skew","ms":N}         moves the wall clock the messenger reads N ms on (tool only), so
//                                 time windows pass without waiting; answer "now": that clock in ms
//   {"cmd":"sweep"}               runs the 30-second sweep once now, beside its schedule (tool only),
//                                 so a test knows it ran after a skew; answered once it is over
//   {"cmd":"send_photo"|"send_file"|"send_poll"|"save"|"name",...}
//                                 the media module's action with the arguments beside "cmd"
//                                 (path, convo, reply_to, q, o, fid); answered as that action
//   {"cmd":"text_with_id","to":PEER,"convo":CONVO,"id":ID,"body":B}
//                                 sends PEER a text of CONVO (a group, or PEER's own chat) under
//                                 the id ID, as a peer that picks its ids as it likes would (tool
//                                 only: tests of ids shared between senders); nothing is stored
//                                 here; answered once it was handed to the transport
//   {"cmd":"phone_leave","id":GROUP}
//                                 tells GROUP's other members that this device left, as a phone
//                                 does: a leave that names no record version and carries no count
//                                 (tool only); nothing is stored here; answered once each was
//                                 handed to the transport
//   {"cmd":"media"}               answer "media": the snapshot's media part
//   {"cmd":"kormedia","id":ID[,"range":R]}
//                                 answer "status", "headers" ([[name,value],...]), "length" and
//                                 "sha256" (of the body): the kormedia answer for that id
//   {"cmd":"quit"}
//
// It ends on "quit", at the end of its input, or on SIGINT/SIGTERM.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>

#include "korvane/app/appcore/command_args.hpp"
#include "korvane/app/appcore/dispatch.hpp"
#include "korvane/app/appcore/runtime.hpp"
#include "korvane/app/appcore/setup.hpp"
#include "korvane/app/media/media.hpp"
#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "korvane/ble/sim/sim_central.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/transfer.hpp"

namespace {

using namespace korvane;
using namespace korvane::app;

std::mutex g_print_mutex;
char** g_argv = nullptr;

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

// The system clock with a wall-clock offset the "skew" line moves; the steady clock (timers) runs
// as it is, so only the times the messenger compares jump.
class SkewedClock final : public ble::Clock {
 public:
  ble::Instant now() const override { return base_->now(); }
  std::int64_t utc_ms() const override { return base_->utc_ms() + offset_ms_.load(); }
  asio::awaitable<void> sleep_until(ble::Instant deadline) override { return base_->sleep_until(deadline); }
  void skew(std::int64_t ms) { offset_ms_ += ms; }

 private:
  std::shared_ptr<ble::Clock> base_ = ble::system_clock();
  std::atomic<std::int64_t> offset_ms_{0};
};

std::shared_ptr<SkewedClock> g_clock = std::make_shared<SkewedClock>();

// The transport's port, printing each Proximity command on its way (tests count them).
class PrintingPort final : public TransportPort {
 public:
  explicit PrintingPort(std::shared_ptr<TransportPort> port) : port_(std::move(port)) {}
  asio::awaitable<bool> request(Bytes payload, std::uint64_t destination, bool flood) override {
    return port_->request(std::move(payload), destination, flood);
  }
  void command(ble::BleCommand command) override {
    if (const auto* proximity = std::get_if<ble::Proximity>(&command)) {
      Json out = event_named("proximity");
      out["on"] = proximity->on;
      print(out);
    }
    port_->command(std::move(command));
  }

 private:
  std::shared_ptr<TransportPort> port_;
};

class CliHost final : public Host {
 public:
  void emit(std::string_view event, const std::string&) override { print(event_named(event)); }
  std::optional<bool> main_window_focused() override {
    std::lock_guard lock(mutex_);
    return focused_;
  }
  void restart() override {
    print(event_named("restart"));
    ::execv("/proc/self/exe", g_argv);
    std::_Exit(1);  // could not start again
  }
  void set_focus(bool on) {
    std::lock_guard lock(mutex_);
    focused_ = on;
  }

 private:
  std::mutex mutex_{};
  std::optional<bool> focused_{};
};

class PrintedNotifications final : public DesktopNotifications {
 public:
  void show(std::string title, std::string body) override {
    Json out = event_named("notify");
    out["title"] = std::move(title);
    out["body"] = std::move(body);
    print(out);
  }
};

Json answer(std::string_view cmd) {
  Json out = event_named("ok");
  out["cmd"] = cmd;
  return out;
}

void print_error(std::string_view cmd, std::string_view text) {
  Json out = event_named("error");
  out["cmd"] = cmd;
  out["text"] = text;
  print(out);
}

Json message_to_json(const MessageRow& row) {
  Json out = Json::object();
  out["id"] = row.id;
  out["convo"] = row.convo;
  out["sender"] = row.sender;
  out["kind"] = row.kind;
  out["body"] = row.body;
  out["ts"] = row.ts;
  out["status"] = row.status;
  out["mine"] = row.mine;
  out["expires"] = row.expires;
  Json reactions = Json::object();
  for (const auto& [who, emoji] : row.reactions) reactions[who] = emoji;
  out["reactions"] = std::move(reactions);
  out["reply_to"] = row.reply_to ? Json(*row.reply_to) : Json();
  out["quote"] = row.quote ? Json(*row.quote) : Json();
  out["quote_author"] = row.quote_author ? Json(*row.quote_author) : Json();
  out["edited"] = row.edited;
  out["origin"] = row.origin ? Json(*row.origin) : Json();
  return out;
}

Result<Json> conversation_messages(AppState& app, std::string_view convo) {
  auto db = lock_db(app);
  Stmt stmt = KOR_TRY(prepare(db.db(), "SELECT * FROM messages WHERE convo=?1 ORDER BY ts, rowid"));
  KOR_TRY(bind_text(stmt.get(), 1, convo));
  Json rows = Json::array();
  for (;;) {
    Step next = KOR_TRY(step(stmt.get()));
    if (next == Step::kDone) break;
    if (auto row = message_from_row(stmt.get())) rows.push_back(message_to_json(*row));
  }
  return rows;
}

// The driver's own inspection commands; false when `cmd` is none of them.
bool run_inspection(AppState& app, CliHost& host, const std::string& cmd, const Json& command) {
  if (cmd == "focus") {
    auto on = json_bool(command, "on");
    if (!on) {
      print_error(cmd, "\"on\" must be true or false");
      return true;
    }
    host.set_focus(*on);
    on_focus_changed(app, *on);
    print(answer(cmd));
  } else if (cmd == "messages") {
    auto rows = conversation_messages(app, json_string(command, "convo").value_or(""));
    if (!rows) {
      print_error(cmd, rows.error().detail);
      return true;
    }
    Json out = answer(cmd);
    out["messages"] = std::move(*rows);
    print(out);
  } else if (cmd == "peer") {
    std::optional<PeerRow> row;
    {
      auto db = lock_db(app);
      row = get_peer(db.db(), json_string(command, "id").value_or(""));
    }
    Json out = answer(cmd);
    out["peer"] = row ? peer_to_json(*row) : Json();
    print(out);
  } else if (cmd == "skew") {
    auto ms = json_i64(command, "ms");
    if (!ms) {
      print_error(cmd, "\"ms\" must be a whole number");
      return true;
    }
    g_clock->skew(*ms);
    Json out = answer(cmd);
    out["now"] = g_clock->utc_ms();  // the messenger's wall clock from here on, for tests that aim at a time
    print(out);
  } else if (cmd == "sweep") {
    std::promise<void> done;
    std::future<void> over = done.get_future();
    asio::co_spawn(app.executor, sweep(app), [&done](const std::exception_ptr&) { done.set_value(); });
    over.wait();
    print(answer(cmd));
  } else if (cmd == "text_with_id") {
    const std::string id = json_string(command, "id").value_or("");
    if (id.empty()) {
      print_error(cmd, "\"id\" must be given");
      return true;
    }
    Payload payload = new_payload("text", json_string(command, "body").value_or(""), "", id, now_ms(app));
    payload = add_group_tag(std::move(payload), json_string(command, "convo").value_or(""));
    std::promise<void> done;
    std::future<void> over = done.get_future();
    asio::co_spawn(app.executor, send_to_peer(app, json_string(command, "to").value_or(""), std::move(payload), true),
                   [&done](const std::exception_ptr&, bool) { done.set_value(); });
    over.wait();
    print(answer(cmd));
  } else if (cmd == "phone_leave") {
    const std::string group_id = json_string(command, "id").value_or("");
    std::optional<GroupRow> group;
    {
      auto db = lock_db(app);
      group = get_group(db.db(), group_id);
    }
    if (!group || group_id.size() <= kGroupPrefix.size()) {
      print_error(cmd, "no such group");
      return true;
    }
    auto tell = [](AppState& app, std::vector<std::string> others, std::string body) -> asio::awaitable<void> {
      for (const std::string& other : others) {
        co_await send_to_peer(app, other, new_payload("gl", body, "", std::nullopt, now_ms(app)), true);
      }
    };
    std::vector<std::string> others;
    for (const std::string& id : group->members) {
      if (id != app.own_id_text) others.push_back(id);
    }
    std::promise<void> done;
    std::future<void> over = done.get_future();
    asio::co_spawn(app.executor, tell(app, std::move(others), group_id.substr(kGroupPrefix.size())),
                   [&done](const std::exception_ptr&) { done.set_value(); });
    over.wait();
    print(answer(cmd));
  } else if (cmd == "media") {
    Json out = answer(cmd);
    out["media"] = media_snapshot(app);
    print(out);
  } else if (cmd == "kormedia") {
    MediaRequest request{.path = "/" + json_string(command, "id").value_or(""), .headers = {}};
    if (auto range = json_string(command, "range")) request.headers.emplace_back("Range", *range);
    const MediaResponse response = media_response(&app, request);
    Json out = answer(cmd);
    out["status"] = response.status;
    Json headers = Json::array();
    for (const auto& [name, value] : response.headers) headers.push_back(Json::array({name, value}));
    out["headers"] = std::move(headers);
    out["length"] = response.body.size();
    out["sha256"] = core::sha256_hex(response.body);
    print(out);
  } else if (cmd == "nearby") {
    Json entries = Json::array();
    {
      // A named guard: a temporary one in the loop's range would be gone before the loop runs.
      const StateGuard state = lock_state(app);
      for (const auto& [id, entry] : state->nearby) {
        Json item = Json::object();
        item["id"] = id;
        item["hops"] = entry.hops;
        entries.push_back(std::move(item));
      }
    }
    Json out = answer(cmd);
    out["nearby"] = std::move(entries);
    print(out);
  } else {
    return false;
  }
  return true;
}

// The command's arguments: "args" when given, else the other keys of the line.
Json arguments_of(const Json& command) {
  if (auto args = command.find("args"); args != command.end()) return *args;
  Json args = command;
  args.erase("cmd");
  // The older form gave the profile as JSON text.
  if (auto me = args.find("me"); me != args.end() && me->is_string()) {
    if (auto parsed = parse_json(me->get<std::string>())) *me = *parsed;
  }
  return args;
}

bool is_media_line(std::string_view cmd) {
  return cmd == "send_photo" || cmd == "send_file" || cmd == "send_poll" || cmd == "save" || cmd == "name";
}

void run_command(AppCore& core, CliHost& host, const Json& command) {
  const std::string cmd = json_string(command, "cmd").value_or("");
  if (auto app = registered_app(core); app && run_inspection(*app, host, cmd, command)) return;
  Json args = arguments_of(command);
  // The media lines are the media module's actions, as the page's ext call would send them.
  const std::string name = is_media_line(cmd) ? "ext" : cmd;
  if (is_media_line(cmd)) args = Json::object({{"module", "media"}, {"action", cmd}, {"args", std::move(args)}});
  const std::string args_text = args.is_object() ? write_canonical_json(args) : args.dump();
  const bool handled = invoke_handler(core, name, args_text, [cmd](Result<std::string> result) {
    if (!result) return print_error(cmd, result.error().detail);
    Json out = answer(cmd);
    const Json value = parse_json(*result).value_or(Json());
    out["result"] = value;
    if (cmd == "snapshot" || cmd == "chat") out[cmd] = value;
    if (cmd == "create_group") out["id"] = value;
    print(out);
  });
  if (!handled) print_error(cmd, no_command_text(cmd));
}

int usage() {
  std::fprintf(stderr, "usage: KORVANE_SIM_DIR=WORLD messenger_cli --data DIR [--note-budget N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  g_argv = argv;
  configure_logging_from_env();
  std::string data;
  std::optional<std::int64_t> note_budget;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (arg == "--note-budget" && i + 1 < argc) {
      char* end = nullptr;
      const long long value = std::strtoll(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || value < 1) return usage();
      note_budget = value;
    } else {
      return usage();
    }
  }
  auto sim_options = ble::sim::sim_central_options_from_env();
  if (data.empty() || !sim_options) return usage();

  Runtime runtime(2, 1);
  auto host = std::make_shared<CliHost>();
  AppCore core;
  core.executor = runtime.executor();
  core.host = host;

  SetupOptions options;
  options.places.resolve_data_dir = [data]() -> Result<DataDir> {
    return DataDir{.path = data, .use_credential_store = false};
  };
  options.places.open_credentials = nullptr;
  options.start_transport = [start = ble_transport_starter([sim_options](const asio::any_io_executor& executor) {
                               return ble::sim::make_sim_central(executor, *sim_options);
                             })](const asio::any_io_executor& executor, std::uint64_t own_id) {
    TransportStart started = start(executor, own_id);
    started.port = std::make_shared<PrintingPort>(std::move(started.port));
    return started;
  };
  options.notifications = std::make_shared<PrintedNotifications>();
  options.periodic_tasks = upkeep_task_starters();
  options.clock = g_clock;
  options.blocking = runtime.blocking();
  if (note_budget) {
    NoteBudgets budgets;
    budgets.applied.per_sender = budgets.early_deletes.per_sender = budgets.early_changes.per_sender = *note_budget;
    options.note_budgets = budgets;
  }
  auto app = setup(core, std::move(options));
  if (!app) {
    std::fprintf(stderr, "messenger_cli: %s\n", app.error().detail.c_str());
    return 1;
  }
  Json ready = event_named("ready");
  ready["id"] = (*app)->own_id_text;
  print(ready);

  asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
  signals.async_wait([](std::error_code error, int) {
    if (error) return;
    std::fflush(stdout);
    std::_Exit(0);
  });

  // Commands are read and inline ones run on this thread, as the shell's main thread would.
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto command = read_json_object(line);
    if (!command) {
      print_error("", "a command is one JSON object");
      continue;
    }
    if (json_string(*command, "cmd") == "quit") break;
    run_command(core, *host, *command);
  }
  // Let the last answers and the coalesced "changed" out, then end without tearing down the
  // tasks one by one: the links close with the process.
  ::usleep(200 * 1000);
  std::fflush(stdout);
  std::_Exit(0);
}
