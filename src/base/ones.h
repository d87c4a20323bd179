// The set bits of a word, counted inline.
#pragma once

#include <bit>
#include <cstdint>

namespace ct {

// Without the processor's own count instruction enabled, std::popcount is a
// call into the compiler's library, which costs several times these few
// operations, and the keys count bits once or twice for every add.
inline unsigned ones(uint64_t x) {
#if defined(__POPCNT__) || !defined(__x86_64__)
  return static_cast<unsigned>(std::popcount(x));
#else
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<unsigned>((x * 0x0101010101010101) >> 56);
#endif
}

// The processor's own count, for code built to use it: within a function
// that targets popcnt it is that one instruction, elsewhere a call.
[[gnu::always_inline]] inline unsigned onesbyinstruction(uint64_t x) {
  return static_cast<unsigned>(__builtin_popcountll(x));
}

// Whether this processor counts bits by an instruction of its own, where
// the build does not assume it; false where there is no such choice.
inline bool countsbyinstruction() {
#if defined(__x86_64__) && !defined(__POPCNT__)
  static const bool has = __builtin_cpu_supports("popcnt");
  return has;
#else
  return false;
#endif
}

}  // namespace ct
