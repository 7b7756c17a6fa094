// phone_sim: simulated phones on the simulated radio.
//
//   phone_sim --topology FILE [--world DIR]
//
// The world folder is DIR, else KORVANE_SIM_DIR. Events go to standard output as JSON lines;
// control commands (phone_sim.hpp) come on standard input, one JSON object a line. The simulator
// ends on "quit", at the end of its input, or on SIGINT/SIGTERM, and removes its advertisements
// and sockets on the way out.
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/streambuf.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "korvane/core/log.hpp"
#include "phone_sim.hpp"

namespace {

using namespace korvane;

void print(const Json& event) {
  const std::string line = write_canonical_json(event) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: phone_sim --topology FILE [--world DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  configure_logging_from_env();
  std::string topology_path;
  std::string world;
  if (const char* env = std::getenv("KORVANE_SIM_DIR")) world = env;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--topology" && i + 1 < argc) {
      topology_path = argv[++i];
    } else if (arg == "--world" && i + 1 < argc) {
      world = argv[++i];
    } else {
      return usage();
    }
  }
  if (topology_path.empty() || world.empty()) return usage();

  std::ifstream in(topology_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "phone_sim: cannot read %s\n", topology_path.c_str());
    return 1;
  }
  auto topology = tools::parse_topology(text.str());
  if (!topology) {
    std::fprintf(stderr, "phone_sim: %s\n", topology.error().detail.c_str());
    return 1;
  }

  asio::io_context io;
  auto sim = tools::start_phone_sim(io.get_executor(), world, std::move(*topology), print);
  if (!sim) {
    std::fprintf(stderr, "phone_sim: %s\n", sim.error().detail.c_str());
    return 1;
  }
  print(tools::ready_event(*sim));

  auto finish = [&] {
    tools::stop_phone_sim(*sim);
    io.stop();
  };
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code error, int) {
    if (!error) finish();
  });

  // Without a pollable standard input (a file, /dev/null) the simulator runs until a signal.
  asio::posix::stream_descriptor input(io);
  std::error_code assigned;
  input.assign(::dup(STDIN_FILENO), assigned);
  asio::streambuf buffer(64 * 1024);
  std::function<void()> read_line = [&] {
    asio::async_read_until(input, buffer, '\n', [&](std::error_code error, std::size_t n) {
      if (error) {  // end of input (or a line too long): leave
        finish();
        return;
      }
      std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
      buffer.consume(n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (!line.empty()) print(tools::handle_command(*sim, line));
      if (sim->quit) {
        finish();
        return;
      }
      read_line();
    });
  };
  if (!assigned) read_line();
  io.run();
  // Let the closing links say goodbye before the process ends.
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  return 0;
}
