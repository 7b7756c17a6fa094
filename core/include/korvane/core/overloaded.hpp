// One lambda per alternative of a std::variant, gathered for std::visit:
//   std::visit(Overloaded{[&](const LinkUp& e) { ... }, [&](const LinkDown& e) { ... }}, event);
// Give no `auto` catch-all, so a new alternative fails to compile where it must be handled.
#pragma once

namespace korvane {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// clang 14 does not deduce the lambdas' types for an aggregate without this guide.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace korvane
