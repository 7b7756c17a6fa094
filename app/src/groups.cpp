/*
 * Works out, for a conversation id, who its messages go to, how a payload is tagged with its
 * group, and whether a peer belongs to it. Group rows are read under the database lock, which is
 * released before the members are scanned.
 */
#include "korvane/app/groups.hpp"

#include <algorithm>

namespace korvane::app {

std::vector<std::string> convo_recipients(AppState& app, std::string_view convo) {
  if (!is_group_convo(convo)) return {std::string(convo)};
  std::optional<GroupRow> group;
  {
    auto db = lock_db(app);
    group = get_group(db.db(), convo);
  }
  // An unknown or inactive group gives no recipients, so nothing is sent; the user's own id is
  // left out of an active one.
  if (!group || !group->active) return {};
  std::vector<std::string> recipients;
  for (const std::string& member : group->members) {
    if (member != app.own_id_text) recipients.push_back(member);
  }
  return recipients;
}

Payload add_group_tag(Payload payload, std::string_view convo) {
  // The tag is the group id without its prefix; other conversations leave the payload untouched.
  if (is_group_convo(convo)) payload["g"] = convo.substr(kGroupPrefix.size());
  return payload;
}

bool is_group_member(AppState& app, std::string_view convo, std::string_view peer_id) {
  if (!is_group_convo(convo)) return false;
  std::optional<GroupRow> group;
  {
    auto db = lock_db(app);
    group = get_group(db.db(), convo);
  }
  return group && group->active &&
         std::find(group->members.begin(), group->members.end(), peer_id) != group->members.end();
}

}  // namespace korvane::app
