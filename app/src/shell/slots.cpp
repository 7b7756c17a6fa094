#include "slots.hpp"

#include <algorithm>

namespace korvane::shell {
namespace {

// The order in which connections of a standing make way for a need: the lower goes first;
// nothing when they never do.
std::optional<int> turn(Standing standing, Need need) {
  switch (need) {
    case Need::kNewcomer:
      return standing == Standing::kUnauthenticated ? std::optional(0) : std::nullopt;
    case Need::kChecked:
    case Need::kFile:
      switch (standing) {
        case Standing::kUnauthenticated:
          return 0;
        case Standing::kCookieIdle:
          return 1;
        case Standing::kCookieBusy:
        case Standing::kCookieStream:
          return 2;
        case Standing::kPageIdle:
          return 3;
        case Standing::kPageBusy:
        case Standing::kPageStream:
          return std::nullopt;
      }
      return std::nullopt;
    case Need::kCookieOnly:
      if (standing == Standing::kCookieIdle) return 0;
      if (standing == Standing::kCookieBusy || standing == Standing::kCookieStream) return 1;
      return std::nullopt;
    case Need::kCookieStream:
      return standing == Standing::kCookieStream ? std::optional(0) : std::nullopt;
    case Need::kPageStream:
      return standing == Standing::kPageStream ? std::optional(0) : std::nullopt;
  }
  return std::nullopt;
}

// What a connection counts toward the share `need` is held against: its descriptors for a
// newcomer or an open file, else whether it is of that share.
std::size_t in_share(const Slot& slot, Need need) {
  const Standing standing = slot.standing;
  switch (need) {
    case Need::kNewcomer:
    case Need::kChecked:
    case Need::kFile:
      return 1 + slot.files;
    case Need::kCookieOnly:
      return is_cookie_only(standing);
    case Need::kCookieStream:
      return standing == Standing::kCookieStream;
    case Need::kPageStream:
      return standing == Standing::kPageStream;
  }
  return 0;
}

std::size_t share(const SlotCaps& caps, Need need) {
  switch (need) {
    case Need::kNewcomer:
    case Need::kChecked:
    case Need::kFile:
      return caps.all;
    case Need::kCookieOnly:
      return caps.cookie_only;
    case Need::kCookieStream:
    case Need::kPageStream:
      return caps.streams;
  }
  return 0;
}

// Whether `need` has room: what the others hold of the share it is held against, with what the
// one asking takes, fits the share; for an unchecked newcomer, within the unchecked share too.
bool has_room(const SlotCaps& caps, Need need, std::size_t held, std::size_t unchecked, std::size_t taking) {
  return held + taking <= share(caps, need) && (need != Need::kNewcomer || unchecked < caps.unchecked);
}

// What is done for `need` without room: `victim` makes way (of turn `victim_turn`), unless none
// may (null) or a checked newcomer waits for a fresh connection of an earlier turn (`fresh_turn`)
// instead; then a newcomer waits and an answer's file is refused.
Way without_room(Need need, const Slot* victim, int victim_turn, std::optional<int> fresh_turn) {
  const bool waits = need == Need::kNewcomer || need == Need::kChecked;
  if (victim == nullptr || (need == Need::kChecked && fresh_turn && *fresh_turn < victim_turn)) {
    return Way{.kind = waits ? Way::Kind::kWait : Way::Kind::kRefuse};
  }
  return Way{.kind = Way::Kind::kEvict, .evicted = victim->id};
}

}  // namespace

bool is_cookie_only(Standing standing) {
  return standing == Standing::kCookieIdle || standing == Standing::kCookieBusy || standing == Standing::kCookieStream;
}

Standing admitted(Standing now, bool token) {
  const bool page = now == Standing::kPageIdle || now == Standing::kPageBusy || now == Standing::kPageStream;
  return token || page ? Standing::kPageBusy : Standing::kCookieBusy;
}

Standing idle(Standing now) {
  switch (now) {
    case Standing::kCookieBusy:
    case Standing::kCookieStream:
      return Standing::kCookieIdle;
    case Standing::kPageBusy:
    case Standing::kPageStream:
      return Standing::kPageIdle;
    default:
      return now;
  }
}

SlotCaps slot_caps(std::size_t all) {
  all = std::max<std::size_t>(1, all);
  const std::size_t all_but_an_eighth = std::max<std::size_t>(1, all - std::max<std::size_t>(1, all / 8));
  return SlotCaps{.all = all,
                  .unchecked = all_but_an_eighth,
                  .cookie_only = all_but_an_eighth,
                  .streams = std::max<std::size_t>(1, all / 2)};
}

Way make_way(std::span<const Slot> slots, const SlotCaps& caps, Need need, std::uint64_t asking) {
  std::size_t held = 0;
  std::size_t unchecked = 0;
  // What the one asking takes: a newcomer one slot, an open file all its connection holds with it.
  std::size_t taking = 1;
  const Slot* victim = nullptr;
  int victim_turn = 0;
  // The earliest turn of a fresh connection: it makes way for no one (it may be the page's call
  // whose head is on its way), and a checked newcomer waits for it rather than take the place of
  // one of a later turn.
  std::optional<int> fresh_turn;
  for (const Slot& slot : slots) {
    if (slot.id == asking) {
      if (need == Need::kFile) taking = 1 + slot.files;
      continue;
    }
    held += in_share(slot, need);
    unchecked += slot.standing == Standing::kUnauthenticated;
    const auto its_turn = turn(slot.standing, need);
    if (!its_turn) continue;
    if (slot.fresh) {
      fresh_turn = std::min(fresh_turn.value_or(*its_turn), *its_turn);
      continue;
    }
    if (victim == nullptr || *its_turn < victim_turn ||
        (*its_turn == victim_turn && slot.last_use < victim->last_use)) {
      victim = &slot;
      victim_turn = *its_turn;
    }
  }
  if (has_room(caps, need, held, unchecked, taking)) return Way{};
  return without_room(need, victim, victim_turn, fresh_turn);
}

void Slots::count(const Slot& slot, int by) {
  auto& counts = slot.fresh ? fresh_ : settled_;
  std::size_t& count = counts[static_cast<std::size_t>(slot.standing)];
  count = by > 0 ? count + 1 : count - 1;
}

std::size_t Slots::unchecked() const {
  constexpr auto kUnchecked = static_cast<std::size_t>(Standing::kUnauthenticated);
  return fresh_[kUnchecked] + settled_[kUnchecked];
}

void Slots::add(std::uint64_t id, Standing standing) {
  where_[id] = slots_.size();
  slots_.push_back(Slot{.id = id, .standing = standing, .last_use = ++uses_, .fresh = true});
  count(slots_.back(), 1);
}

Way Slots::make_way(Need need, std::uint64_t asking) const {
  // A newcomer's need (it is not among the slots), and a flood's newcomers ask it at every turn:
  // whether there is room, and whether any connection may make way at all, are told by the counts,
  // by the same rules as the look at every slot, which is left for when one may.
  const bool counted = need == Need::kNewcomer || need == Need::kChecked;
  if (counted && !where_.contains(asking)) {
    if (has_room(caps_, need, descriptors(), unchecked(), 1)) return Way{};
    bool may_make_way = false;
    for (std::size_t standing = 0; standing < settled_.size(); ++standing) {
      may_make_way = may_make_way || (settled_[standing] > 0 && turn(static_cast<Standing>(standing), need));
    }
    if (!may_make_way) return without_room(need, nullptr, 0, std::nullopt);
  }
  return shell::make_way(slots_, caps_, need, asking);
}

void Slots::remove(std::uint64_t id) {
  const auto found = where_.find(id);
  if (found == where_.end()) return;
  const std::size_t at = found->second;
  files_ -= slots_[at].files;
  count(slots_[at], -1);
  where_.erase(found);
  if (at + 1 != slots_.size()) {
    slots_[at] = slots_.back();
    where_[slots_[at].id] = at;
  }
  slots_.pop_back();
}

Standing Slots::standing(std::uint64_t id) const {
  const auto found = where_.find(id);
  return found == where_.end() ? Standing::kUnauthenticated : slots_[found->second].standing;
}

void Slots::set(std::uint64_t id, Standing standing) {
  const auto found = where_.find(id);
  if (found == where_.end()) return;
  Slot& slot = slots_[found->second];
  count(slot, -1);
  slot.standing = standing;
  slot.last_use = ++uses_;
  count(slot, 1);
}

void Slots::set_fresh(std::uint64_t id, bool fresh) {
  const auto found = where_.find(id);
  if (found == where_.end()) return;
  Slot& slot = slots_[found->second];
  count(slot, -1);
  slot.fresh = fresh;
  count(slot, 1);
}

void Slots::set_files(std::uint64_t id, std::size_t files) {
  const auto found = where_.find(id);
  if (found == where_.end()) return;
  Slot& slot = slots_[found->second];
  files_ = files_ - slot.files + files;
  slot.files = files;
}

bool Slots::fresh(std::uint64_t id) const {
  const auto found = where_.find(id);
  return found != where_.end() && slots_[found->second].fresh;
}

}  // namespace korvane::shell
