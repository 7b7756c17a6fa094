// messenger_cli: the desktop messenger without a page, on the simulated radio.
//
//   KORVANE_SIM_DIR=WORLD [KORVANE_SIM_NAME=NAME] messenger_cli --data DIR
//
// Opens (or makes) DIR with its identity.key and korvane.db, starts the transport on the simulated
// radio and the messenger on top of it, as the application's set-up does. Prints one JSON object
// a line on standard output:
//
//   {"event":"ready","id":ID}
//   {"event":"status","text":T}                the transport's radio status
//   {"event":"changed"}                        the page would reload (at most one per 80 ms)
//   {"event":"notify","title":T,"body":B}      a desktop notification
//   {"event":"ok","cmd":C,...} / {"event":"error","cmd":C,"text":T}   the answer of each command
//
// and takes commands on standard input, one JSON object a line, with the page's argument names:
//
//   {"cmd":"set_profile","me":PROFILE}              PROFILE: the profile object, or its JSON text
//   {"cmd":"send","convo":ID,"kind":"text","body":T,"replyTo":ID|null}
//   {"cmd":"wave","id":PEER}
//   {"cmd":"react","id":MSG,"emoji":E}
//   {"cmd":"edit","id":MSG,"text":T}
//   {"cmd":"delete","id":MSG,"everyone":B}
//   {"cmd":"typing","convo":ID}
//   {"cmd":"set_timer","id":PEER,"secs":N}
//   {"cmd":"open_chat","id":ID|null}
//   {"cmd":"accept","id":PEER}
//   {"cmd":"focus","on":B}                          the window's focus
//   {"cmd":"messages","convo":ID}                   answer: "messages", the rows oldest first
//   {"cmd":"peer","id":PEER}                        answer: "peer", the page's form or null
//   {"cmd":"nearby"}                                answer: "nearby", [{"id":ID,"hops":H},...]
//   {"cmd":"create_group","name":T,"emoji":E,"members":[PEER,...]}   answer: "id", the group's id
//   {"cmd":"add_to_group","id":GROUP,"people":[PEER,...]}
//   {"cmd":"remove_from_group","id":GROUP,"member":PEER}
//   {"cmd":"rename_group","id":GROUP,"name":T,"emoji":E}
//   {"cmd":"leave_group","id":GROUP}
//   {"cmd":"snapshot"}                              answer: "snapshot", the page's whole document
//   {"cmd":"chat","id":ID}                          answer: "chat", one conversation's view
//   {"cmd":"quit"}
//
// It ends on "quit", at the end of its input, or on SIGINT/SIGTERM.
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "korvane/app/groups.hpp"
#include "korvane/app/keys.hpp"
#include "korvane/app/messenger.hpp"
#include "korvane/app/upkeep.hpp"
#include "korvane/ble/sim/sim_central.hpp"
#include "korvane/core/log.hpp"

namespace {

using namespace korvane;
using namespace korvane::app;

std::mutex g_print_mutex;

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

// Prints "changed" at most once per 80 ms, as the shell's notifier emits it, and notifications.
class PrintingNotifier final : public Notifier {
 public:
  void mark_changed() override { pending_.store(true); }
  void notify(const std::string& title, const std::string& body) override {
    Json out = event_named("notify");
    out["title"] = title;
    out["body"] = body;
    print(out);
  }
  void flush() {
    if (pending_.exchange(false)) print(event_named("changed"));
  }

 private:
  std::atomic<bool> pending_{false};
};

asio::awaitable<void> emit_changes(std::shared_ptr<PrintingNotifier> notifier) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(80));
    co_await timer.async_wait(asio::use_awaitable);
    notifier->flush();
  }
}

// Prints the transport's status texts and passes every event on to the messenger.
asio::awaitable<void> forward_events(ble::EventReceiver from, ble::Sender<ble::BleEvent> to) {
  for (;;) {
    auto event = co_await from.receive();
    if (!event) co_return;
    if (auto* status = std::get_if<ble::Status>(&*event)) {
      Json out = event_named("status");
      out["text"] = status->text;
      print(out);
    }
    to.send(std::move(*event));
  }
}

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

Result<std::string> need_text(const Json& command, std::string_view key) {
  auto value = json_string(command, key);
  if (!value) return fail(Errc::kInvalidInput, fmt::format("\"{}\" must be a text", key));
  return *value;
}

// A text or null; anything else refused.
Result<std::optional<std::string>> optional_text(const Json& command, std::string_view key) {
  auto found = command.find(key);
  if (found == command.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return fail(Errc::kInvalidInput, fmt::format("\"{}\" must be a text or null", key));
  return std::optional<std::string>(found->get<std::string>());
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

// A list of texts; anything else refused.
Result<std::vector<std::string>> need_texts(const Json& command, std::string_view key) {
  auto found = command.find(key);
  if (found == command.end() || !found->is_array()) {
    return fail(Errc::kInvalidInput, fmt::format("\"{}\" must be a list of texts", key));
  }
  std::vector<std::string> out;
  for (const Json& item : *found) {
    if (!item.is_string()) return fail(Errc::kInvalidInput, fmt::format("\"{}\" must be a list of texts", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Runs a messenger command as a task and answers when it has finished.
void spawn_command(AppState& app, std::string cmd, asio::awaitable<void> work) {
  asio::co_spawn(app.executor, std::move(work), [cmd = std::move(cmd)](std::exception_ptr failure) {
    if (failure) {
      print_error(cmd, "the command failed");
    } else {
      print(answer(cmd));
    }
  });
}

struct Cli {
  AppState& app;
  bool quit = false;
};

Result<void> run_command(Cli& cli, const Json& command) {
  AppState& app = cli.app;
  const std::string cmd = json_string(command, "cmd").value_or("");
  if (cmd == "quit") {
    cli.quit = true;
  } else if (cmd == "set_profile") {
    auto me = command.find("me");
    if (me == command.end()) return fail(Errc::kInvalidInput, "\"me\" is missing");
    const std::string text = me->is_string() ? me->get<std::string>() : write_canonical_json(*me);
    KOR_TRY(set_profile(app, text));
    print(answer(cmd));
  } else if (cmd == "send") {
    std::string convo = KOR_TRY(need_text(command, "convo"));
    std::string kind = KOR_TRY(need_text(command, "kind"));
    std::string body = KOR_TRY(need_text(command, "body"));
    std::optional<std::string> reply_to = KOR_TRY(optional_text(command, "replyTo"));
    spawn_command(app, cmd, send_message(app, std::move(convo), std::move(kind), std::move(body), std::move(reply_to)));
  } else if (cmd == "wave") {
    spawn_command(app, cmd, wave(app, KOR_TRY(need_text(command, "id"))));
  } else if (cmd == "react") {
    std::string id = KOR_TRY(need_text(command, "id"));
    std::string emoji = KOR_TRY(need_text(command, "emoji"));
    spawn_command(app, cmd, react(app, std::move(id), std::move(emoji)));
  } else if (cmd == "edit") {
    std::string id = KOR_TRY(need_text(command, "id"));
    std::string text = KOR_TRY(need_text(command, "text"));
    spawn_command(app, cmd, edit(app, std::move(id), std::move(text)));
  } else if (cmd == "delete") {
    std::string id = KOR_TRY(need_text(command, "id"));
    auto everyone = json_bool(command, "everyone");
    if (!everyone) return fail(Errc::kInvalidInput, "\"everyone\" must be true or false");
    spawn_command(app, cmd, delete_message(app, std::move(id), *everyone));
  } else if (cmd == "typing") {
    spawn_command(app, cmd, typing(app, KOR_TRY(need_text(command, "convo"))));
  } else if (cmd == "set_timer") {
    std::string id = KOR_TRY(need_text(command, "id"));
    auto secs = json_i64(command, "secs");
    if (!secs) return fail(Errc::kInvalidInput, "\"secs\" must be a whole number");
    spawn_command(app, cmd, set_timer(app, std::move(id), *secs));
  } else if (cmd == "open_chat") {
    spawn_command(app, cmd, open_chat_read(app, KOR_TRY(optional_text(command, "id"))));
  } else if (cmd == "accept") {
    spawn_command(app, cmd, accept(app, KOR_TRY(need_text(command, "id"))));
  } else if (cmd == "focus") {
    auto on = json_bool(command, "on");
    if (!on) return fail(Errc::kInvalidInput, "\"on\" must be true or false");
    lock_state(app)->focused = *on;
    print(answer(cmd));
  } else if (cmd == "messages") {
    Json out = answer(cmd);
    out["messages"] = KOR_TRY(conversation_messages(app, KOR_TRY(need_text(command, "convo"))));
    print(out);
  } else if (cmd == "peer") {
    const std::string id = KOR_TRY(need_text(command, "id"));
    std::optional<PeerRow> row;
    {
      auto db = lock_db(app);
      row = get_peer(db.db(), id);
    }
    Json out = answer(cmd);
    out["peer"] = row ? peer_to_json(*row) : Json();
    print(out);
  } else if (cmd == "create_group") {
    std::string name = KOR_TRY(need_text(command, "name"));
    std::string emoji = KOR_TRY(need_text(command, "emoji"));
    std::vector<std::string> members = KOR_TRY(need_texts(command, "members"));
    asio::co_spawn(app.executor, create_group(app, std::move(name), std::move(emoji), std::move(members)),
                   [cmd](std::exception_ptr failure, std::string id) {
                     if (failure) return print_error(cmd, "the command failed");
                     Json out = answer(cmd);
                     out["id"] = id;
                     print(out);
                   });
  } else if (cmd == "add_to_group") {
    std::string id = KOR_TRY(need_text(command, "id"));
    std::vector<std::string> people = KOR_TRY(need_texts(command, "people"));
    spawn_command(app, cmd, add_to_group(app, std::move(id), std::move(people)));
  } else if (cmd == "remove_from_group") {
    std::string id = KOR_TRY(need_text(command, "id"));
    std::string member = KOR_TRY(need_text(command, "member"));
    spawn_command(app, cmd, remove_from_group(app, std::move(id), std::move(member)));
  } else if (cmd == "rename_group") {
    std::string id = KOR_TRY(need_text(command, "id"));
    std::string name = KOR_TRY(need_text(command, "name"));
    std::string emoji = KOR_TRY(need_text(command, "emoji"));
    spawn_command(app, cmd, rename_group(app, std::move(id), std::move(name), std::move(emoji)));
  } else if (cmd == "leave_group") {
    spawn_command(app, cmd, leave_group(app, KOR_TRY(need_text(command, "id"))));
  } else if (cmd == "snapshot") {
    Json out = answer(cmd);
    out["snapshot"] = build_snapshot(app);
    print(out);
  } else if (cmd == "chat") {
    Json out = answer(cmd);
    out["chat"] = chat_view(app, KOR_TRY(need_text(command, "id")));
    print(out);
  } else if (cmd == "nearby") {
    Json entries = Json::array();
    for (const auto& [id, entry] : lock_state(app)->nearby) {
      Json item = Json::object();
      item["id"] = id;
      item["hops"] = entry.hops;
      entries.push_back(std::move(item));
    }
    Json out = answer(cmd);
    out["nearby"] = std::move(entries);
    print(out);
  } else {
    return fail(Errc::kInvalidInput, "no such command: " + cmd);
  }
  return {};
}

int usage() {
  std::fprintf(stderr, "usage: KORVANE_SIM_DIR=WORLD messenger_cli --data DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  configure_logging_from_env();
  std::string data;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else {
      return usage();
    }
  }
  auto options = ble::sim::sim_central_options_from_env();
  if (data.empty() || !options) return usage();
  if (auto created = create_data_dir(data); !created) {
    std::fprintf(stderr, "messenger_cli: %s\n", created.error().detail.c_str());
    return 1;
  }
  auto db = open_database(std::filesystem::path(data) / kDatabaseFileName);
  if (!db) {
    std::fprintf(stderr, "messenger_cli: %s\n", db.error().detail.c_str());
    return 1;
  }

  asio::io_context io;
  auto loaded = load_or_create_identity(data, nullptr);
  if (!loaded) {
    std::fprintf(stderr, "messenger_cli: %s\n", loaded.error().detail.c_str());
    return 1;
  }
  core::Identity identity = std::move(*loaded);
  const std::uint64_t own_id = identity.peer_id;
  ble::BleChannels channels =
      ble::start_ble(io.get_executor(), own_id, ble::sim::make_sim_central(io.get_executor(), std::move(*options)));
  auto notifier = std::make_shared<PrintingNotifier>();
  auto transport = std::make_shared<BleTransportPort>(channels.commands);
  channels.commands = ble::CommandSender{};
  auto app = make_app_state(std::move(identity), data, transport, notifier, ble::system_clock(), io.get_executor());
  app->store.connection = std::move(*db);

  auto [forward, events] = ble::make_channel<ble::BleEvent>(io.get_executor());
  asio::co_spawn(io, forward_events(std::move(channels.events), std::move(forward)), asio::detached);
  asio::co_spawn(io, emit_changes(notifier), asio::detached);
  Json ready = event_named("ready");
  ready["id"] = app->own_id_text;
  print(ready);
  start_messenger(*app, std::move(events));
  // The 2-second loop and the 30-second sweep; cancelled on the way out, before the transport goes.
  asio::cancellation_signal stop_tick;
  asio::cancellation_signal stop_sweep;
  asio::co_spawn(io, tick_task(*app), asio::bind_cancellation_slot(stop_tick.slot(), asio::detached));
  asio::co_spawn(io, cleanup_task(*app), asio::bind_cancellation_slot(stop_sweep.slot(), asio::detached));

  Cli cli{.app = *app};
  auto finish = [&] {
    stop_tick.emit(asio::cancellation_type::terminal);
    stop_sweep.emit(asio::cancellation_type::terminal);
    // Dropping the last command sender ends the transport task, which closes its links.
    transport.reset();
    app->transport.reset();
    io.stop();
  };
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code error, int) {
    if (!error) finish();
  });

  asio::posix::stream_descriptor input(io);
  std::error_code assigned;
  input.assign(::dup(STDIN_FILENO), assigned);
  asio::streambuf buffer(1024 * 1024);
  std::function<void()> read_line = [&] {
    asio::async_read_until(input, buffer, '\n', [&](std::error_code error, std::size_t n) {
      if (error) {
        finish();
        return;
      }
      std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
      buffer.consume(n);
      auto command = read_json_object(line);
      if (!command) {
        print_error("", "a command is one JSON object");
      } else if (auto done = run_command(cli, *command); !done) {
        print_error(json_string(*command, "cmd").value_or(""), done.error().detail);
      }
      if (cli.quit) {
        finish();
        return;
      }
      read_line();
    });
  };
  if (!assigned) read_line();
  io.run();
  // Give the transport a moment to close its links cleanly.
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  notifier->flush();
  return 0;
}
