// The phone simulator: every phone of a topology in one process, and the control commands that
// change them at run time. Commands are JSON objects, one a line:
//
//   {"cmd":"faults","phone":P,"faults":FAULTS}            the peripheral's own switches (merged)
//   {"cmd":"link_faults","phone":P,"central":C,"faults":FAULTS}   switches for one central (merged)
//   {"cmd":"cut","phone":P,"central":C}                   close C's links and refuse C
//   {"cmd":"restore","phone":P,"central":C}               let C in again
//   {"cmd":"end_notifications","phone":P,"central":C}
//   {"cmd":"fail_write","phone":P,"central":C,"text":T}   C's next write fails with T
//   {"cmd":"move","phone":P,"x":X,"y":Y}
//   {"cmd":"profile","phone":P,"profile":PROFILE}         merged; a changed card gets version + 1
//   {"cmd":"seal","phone":P,"to":ID,"text":T}             seal T for peer ID and send it
//   {"cmd":"replay_older_card","phone":P}                 hello with the older card
//   {"cmd":"replay_card","phone":P,"peer":ID}             hello with another peer's card
//   {"cmd":"oversized_card","phone":P}                    hello with a card over 16384 bytes
//   {"cmd":"twin","phone":P,"tag":BOOL}                   the same phone under a second peripheral id
//   {"cmd":"malformed","phone":P,"what":"fragment"|"frame"|"route_update"}
//   {"cmd":"card_requests","phone":P,"peer":ID,"count":N,"padded":BOOL}
//                                 N card requests naming ID (default: the phone itself) 64 times each;
//                                 padded: first relay a newer own card padded to the largest card size
//   {"cmd":"route_spam","phone":P,"ids":N,"per_frame":K,"full":BOOL}
//                                 route updates naming N made-up peers, K entries a frame (default 2000)
//   {"cmd":"silent","phone":P,"on":BOOL}
//   {"cmd":"replay_relayed","phone":P,"from":X,"to":Y,"kept":BOOL}
//                                 the last frame P relayed from X to Y (kept: the one set aside) again
//   {"cmd":"keep_relayed","phone":P,"from":X,"to":Y}      set the last such frame aside for a replay
//   {"cmd":"hold_relayed","phone":P,"from":X,"to":Y,"on":BOOL}
//                                 pass no frame on from X to Y; the first one is set aside for a replay
//   {"cmd":"state","phone":P}                             links, routes and cards as an event
//   {"cmd":"quit"}
//
// Each command is answered with {"event":"ok","cmd":...} (plus what it produced) or
// {"event":"error","cmd":...,"text":...}.
#pragma once

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "phone.hpp"
#include "topology.hpp"

namespace korvane::tools {

struct PhoneSim {
  std::filesystem::path world{};
  std::map<std::string, std::shared_ptr<Phone>> phones{};
  bool quit = false;
};

// Starts every phone and the links between them; the "ready" event lists name, id and uuid.
Result<PhoneSim> start_phone_sim(const asio::any_io_executor& executor, std::filesystem::path world, Topology topology,
                                 const EventSink& events);
void stop_phone_sim(PhoneSim& sim);

// One control line; the answer event.
Json handle_command(PhoneSim& sim, std::string_view line);

// The "ready" event of a running simulator.
Json ready_event(const PhoneSim& sim);

}  // namespace korvane::tools
