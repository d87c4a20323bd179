// Memory left to the system at the process's end.
#pragma once

#include <memory>
#include <new>
#include <vector>

namespace ct {

// Keeps p until the process ends, when the system takes its memory back
// with the rest of the process's, at little cost: freed before, a run's
// tables would go back a page at a time, a sizeable share of a short
// run. The list is never freed and stays reachable, so that a leak
// checker finds nothing lost. Never throws: where the list has no room, p
// is freed at once.
template <class T>
void leave(std::unique_ptr<T> p) noexcept {
  static auto* const kept = new (std::nothrow) std::vector<std::shared_ptr<void>>;
  if (kept == nullptr) return;
  try {
    kept->push_back(std::shared_ptr<void>(std::move(p)));
  } catch (...) {
    // p, still its owner, frees it
  }
}

}  // namespace ct
