// Work cut into parts, run on threads of their own.
#pragma once

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace ct {

// Runs part(0) to part(n - 1), each on a thread of its own (part 0 on the
// caller's), and returns once all have ended. A part the system will not
// give a thread runs on the caller's, after part 0. The first exception a
// part throws is thrown again here, once every part has ended.
template <class Part>
void each(unsigned n, Part part) {
  std::vector<std::exception_ptr> failed(n);
  auto guarded = [&](unsigned c) {
    try {
      part(c);
    } catch (...) {
      failed[c] = std::current_exception();
    }
  };
  unsigned spawned = 1;
  {
    std::vector<std::jthread> threads;
    try {
      for (; spawned < n; ++spawned) threads.emplace_back(guarded, spawned);
    } catch (const std::system_error&) {
    }
    guarded(0);
    for (unsigned c = spawned; c < n; ++c) guarded(c);
  }
  for (const auto& f : failed)
    if (f) std::rethrow_exception(f);
}

}  // namespace ct
