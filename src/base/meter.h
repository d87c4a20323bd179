// How far a run is, for a report beside it: counters that the stages bump as
// they go where a meter is set, read by whoever reports. Relaxed: a report
// needs no order among them, and a stage pays one add a read, a write or a
// stretch of operations.
#pragma once

#include <atomic>
#include <cstdint>

namespace ct {

struct meter {
  std::atomic<uint64_t> read{0};      // input bytes read, in every reading
  std::atomic<uint64_t> inputs{0};    // the inputs' bytes, where every input's size is known; 0: unknown
  std::atomic<uint64_t> ops{0};       // the log's operations, once its first reading has counted them
  std::atomic<uint64_t> replayed{0};  // operations replayed
  std::atomic<uint64_t> written{0};   // answer bytes written
};

// The process's meter, or nullptr where no report was asked for.
meter* metered() noexcept;
// Sets it; nullptr stops the counting.
void setmeter(meter* m) noexcept;

// Adds n to a counter of the process's meter, where one is set.
inline void count(std::atomic<uint64_t> meter::*counter, uint64_t n) noexcept {
  if (meter* m = metered()) (m->*counter).fetch_add(n, std::memory_order_relaxed);
}

}  // namespace ct
