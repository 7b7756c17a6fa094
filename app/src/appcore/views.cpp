// The page's read-only views.
#include "korvane/app/appcore/views.hpp"

#include <sys/utsname.h>

#include "korvane/app/messenger/messenger.hpp"

namespace korvane::app {

namespace {

std::string running_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  // The kernel the process runs on, in the page's lower-case form.
  struct utsname name {};
  if (::uname(&name) == 0) {
    std::string os = name.sysname;
    // Only ASCII capitals are lowered; e.g. a sysname Linux becomes linux.
    for (char& c : os) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return os;
  }
  // When uname fails, the name defaults to linux.
  return "linux";
#endif
}

}  // namespace

Json snapshot_command(AppState& app) { return build_snapshot(app); }

Json chat_command(AppState& app, std::string_view id) { return chat_view(app, id); }

Json person_command(AppState& app, std::string_view id) {
  // The lock is released before the row is turned into JSON.
  std::optional<PeerRow> peer;
  {
    auto db = lock_db(app);
    peer = get_peer(db.db(), id);
  }
  // An unknown id gives JSON null rather than an error.
  return peer ? peer_to_json(*peer) : Json(nullptr);
}

Json about_command() {
  // Static, so uname is called only on the first call and the result is reused after that.
  static const std::string os = running_os();
  Json out = Json::object();
  out["version"] = kAppVersion;
  out["os"] = os;
  return out;
}

}  // namespace korvane::app
