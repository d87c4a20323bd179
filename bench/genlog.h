// The benchmark logs, drawn from a fixed seed so that every run sees the same.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace genlog {

// splitmix64: small, fast, and the same on every platform.
struct rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  // In [0, n); the bias of the remainder is below 2^-40 for these n.
  uint64_t below(uint64_t n) { return next() % n; }
};

// capacity: 131,072 adds at distinct random positions of 0..16777216, weights
//   1..1000, each followed by a query whose target is uniform in
//   0..(total weight so far) x 8,388,608.
// mixed: the same with about 30 % of the weights negative; targets scale with
//   the total of the weights' magnitudes.
// big: 1,000,000 adds at random positions (repeats allowed), otherwise as
//   capacity: 2,000,000 operations in all.
enum class shape { capacity, mixed, big };

inline bool parse(const char* name, shape& s) {
  if (std::strcmp(name, "capacity") == 0) s = shape::capacity;
  else if (std::strcmp(name, "mixed") == 0) s = shape::mixed;
  else if (std::strcmp(name, "big") == 0) s = shape::big;
  else return false;
  return true;
}

inline std::string make(shape sh, uint64_t seed = 1) {
  constexpr uint32_t TOP = 1u << 24;
  rng r{seed};
  const uint32_t adds = sh == shape::big ? 1000000 : 131072;
  std::vector<bool> taken(sh == shape::big ? 0 : TOP + 1);
  std::string out;
  uint64_t scale = 0;
  for (uint32_t i = 0; i < adds; ++i) {
    uint32_t p = static_cast<uint32_t>(r.below(TOP + 1));
    if (sh != shape::big) {
      while (taken[p]) p = static_cast<uint32_t>(r.below(TOP + 1));
      taken[p] = true;
    }
    int32_t w = static_cast<int32_t>(1 + r.below(1000));
    scale += static_cast<uint64_t>(w);
    if (sh == shape::mixed && r.below(10) < 3) w = -w;
    out += "1 " + std::to_string(p) + " " + std::to_string(w) + "\n";
    out += "2 " + std::to_string(r.below(scale * (uint64_t{1} << 23) + 1)) + "\n";
  }
  return out;
}

}  // namespace genlog
