// A part's operations, shared by two threads: the part's own, which replays
// them from the part's start a grain at a time, and its follower, the thread
// that holds the state at the part's start once the part before has ended.
// The follower may bring the end of the own thread's share forward and
// replay the rest itself, or pass the part: place its adds, while the own
// thread answers its queries, and go on past it with the state at its end.
//
// One word holds both threads' claims, so that every move is one
// compare-and-swap and the two never replay one operation. Invariant:
// took <= end; end only falls, and never below took; a pass, once made,
// stays. A part then holds fewer than 2^31 operations.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>

namespace ct {

class claim {
 public:
  // What the word holds: the operations the own thread has taken, where its
  // share ends, and whether the follower passes the part.
  struct seen {
    uint32_t took = 0, end = 0;
    bool passed = false;
  };

  // A share of end operations, none taken, passed from the start where asked.
  void reset(uint32_t end, bool passed) {
    assert(end < PASSED >> 32);
    w_.store(word({0, end, passed}), std::memory_order_relaxed);
  }

  // For the own thread: the next grain of its share, operations [from, to),
  // and s what the word then held; false once the share is done, when s
  // holds its final end and whether the follower passed the part.
  bool take(uint32_t grain, uint32_t& from, uint32_t& to, seen& s) {
    assert(grain > 0);
    uint64_t x = w_.load(std::memory_order_relaxed);
    for (;;) {
      s = unpack(x);
      if (s.took == s.end) return false;
      const uint32_t next = s.took + std::min(grain, s.end - s.took);
      if (w_.compare_exchange_weak(x, word({next, s.end, s.passed}), std::memory_order_acq_rel)) {
        from = s.took;
        to = next;
        return true;
      }
    }
  }

  // For the follower: what the word holds now.
  seen look() const { return unpack(w_.load(std::memory_order_acquire)); }
  // Brings the share's end to at (s.took <= at <= s.end) where the word
  // still holds s; else false, s refreshed.
  bool cut(seen& s, uint32_t at) {
    assert(s.took <= at && at <= s.end);
    return move(s, {s.took, at, s.passed});
  }
  // Passes the part where the word still holds s; else false, s refreshed.
  bool pass(seen& s) { return move(s, {s.took, s.end, true}); }

 private:
  static constexpr uint64_t PASSED = uint64_t{1} << 63;
  static uint64_t word(const seen& s) { return uint64_t{s.took} << 32 | s.end | (s.passed ? PASSED : 0); }
  static seen unpack(uint64_t x) {
    return {static_cast<uint32_t>(x >> 32) & 0x7FFFFFFF, static_cast<uint32_t>(x), (x & PASSED) != 0};
  }
  bool move(seen& s, const seen& to) {
    uint64_t x = word(s);
    if (w_.compare_exchange_strong(x, word(to), std::memory_order_acq_rel)) {
      s = to;
      return true;
    }
    s = unpack(x);
    return false;
  }

  std::atomic<uint64_t> w_{0};
};

}  // namespace ct
