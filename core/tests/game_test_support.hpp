// Helpers every game engine test shares: picking outputs of one kind and collecting the outputs
// of steps that may be refused.
#pragma once

#include <variant>
#include <vector>

#include "korvane/core/games/engine.hpp"

namespace korvane::games::testing_support {

template <class T>
std::vector<T> items_of(const GameOutputs& items) {
  std::vector<T> out;
  for (const auto& item : items) {
    if (const T* value = std::get_if<T>(&item)) out.push_back(*value);
  }
  return out;
}

// Appends the outputs of `step` to `out` and says whether the step was taken.
inline bool collect(GameStepResult step, GameOutputs& out) {
  out.insert(out.end(), std::make_move_iterator(step.outputs.begin()), std::make_move_iterator(step.outputs.end()));
  return step.accepted;
}

}  // namespace korvane::games::testing_support
