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

// Every shape but queries alternates an add and a query whose target is
// uniform in 0..(total weight so far) x 8,388,608, the weights 1..1000:
// capacity: 131,072 adds at distinct random positions of 0..16777216.
// mixed: the same with about 30 % of the weights negative; targets scale with
//   the total of the weights' magnitudes.
// big: 1,000,000 adds at random positions (repeats allowed): 2,000,000
//   operations, K = 2^20.
// long: 30,000,000 adds, each at one of 131,072 random positions drawn at the
//   start: 60,000,000 operations, K = 131072.
// wide: 30,000,000 adds at random positions: 60,000,000 operations, K = 2^24.
// widemixed: wide with about 30 % of the weights negative.
// huge: 150,000,000 adds as long: 300,000,000 operations, K = 131072.
// queries: 2 adds, then 10,000,000 queries.
// The shapes of one thread's work per operation, 10,000,000 operations each,
// a target at most 2^62:
// narrow: 5,000,000 adds at random positions of 0..131071.
// heavy: narrow with weights 1..10,000,000, whose total passes 2^35 early.
// spread: narrow at positions of 0..16777216 (K = 2^23).
// narrowneg, spreadneg: narrow and spread with about 30 % of the weights negative.
enum class shape { capacity, mixed, big, longer, wide, widemixed, huge, queries, narrow, heavy, spread, narrowneg, spreadneg };

inline bool parse(const char* name, shape& s) {
  static const struct {
    const char* name;
    shape s;
  } names[] = {{"capacity", shape::capacity}, {"mixed", shape::mixed}, {"big", shape::big},
               {"long", shape::longer},       {"wide", shape::wide},   {"widemixed", shape::widemixed},
               {"huge", shape::huge},         {"queries", shape::queries},     {"narrow", shape::narrow},
               {"heavy", shape::heavy},       {"spread", shape::spread},       {"narrowneg", shape::narrowneg},
               {"spreadneg", shape::spreadneg}};
  for (const auto& n : names)
    if (std::strcmp(name, n.name) == 0) {
      s = n.s;
      return true;
    }
  return false;
}

// Writes the log's text through put(const std::string&), a line or so at a
// time, so that a log of any length needs no memory.
template <class Put>
void write(shape sh, uint64_t seed, Put put) {
  constexpr uint32_t TOP = 1u << 24;
  rng r{seed};
  if (sh == shape::queries) {
    put("1 5 3\n1 9 1\n");
    for (int i = 0; i < 10000000; ++i) put("2 " + std::to_string(r.below(uint64_t{1} << 30)) + "\n");
    return;
  }
  if (sh == shape::narrow || sh == shape::heavy || sh == shape::spread || sh == shape::narrowneg ||
      sh == shape::spreadneg) {
    const bool spread = sh == shape::spread || sh == shape::spreadneg;
    const bool neg = sh == shape::narrowneg || sh == shape::spreadneg;
    const uint64_t most = sh == shape::heavy ? 10000000 : 1000;
    uint64_t total = 0;
    for (int i = 0; i < 5000000; ++i) {
      const uint64_t p = r.below(spread ? TOP + 1 : 131072);
      auto w = static_cast<int64_t>(1 + r.below(most));
      total += static_cast<uint64_t>(w);
      if (neg && r.below(10) < 3) w = -w;
      const uint64_t range = total > (uint64_t{1} << 39) ? uint64_t{1} << 62 : total << 23;
      put("1 " + std::to_string(p) + " " + std::to_string(w) + "\n2 " + std::to_string(r.below(range + 1)) + "\n");
    }
    return;
  }
  const bool distinct = sh == shape::capacity || sh == shape::mixed;
  const bool pooled = sh == shape::longer || sh == shape::huge;
  const bool negative = sh == shape::mixed || sh == shape::widemixed;
  const uint32_t adds = distinct ? 131072
                        : sh == shape::big ? 1000000
                        : sh == shape::huge ? 150000000
                                            : 30000000;
  std::vector<bool> taken(distinct ? TOP + 1 : 0);
  std::vector<uint32_t> pool;
  if (pooled) {
    std::vector<bool> in(TOP + 1);
    while (pool.size() < 131072) {
      const auto p = static_cast<uint32_t>(r.below(TOP + 1));
      if (!in[p]) pool.push_back(p);
      in[p] = true;
    }
  }
  uint64_t scale = 0;
  std::string line;
  for (uint32_t i = 0; i < adds; ++i) {
    uint32_t p = pooled ? pool[r.below(pool.size())] : static_cast<uint32_t>(r.below(TOP + 1));
    if (distinct) {
      while (taken[p]) p = static_cast<uint32_t>(r.below(TOP + 1));
      taken[p] = true;
    }
    int32_t w = static_cast<int32_t>(1 + r.below(1000));
    scale += static_cast<uint64_t>(w);
    if (negative && r.below(10) < 3) w = -w;
    line = "1 " + std::to_string(p) + " " + std::to_string(w) + "\n2 " +
           std::to_string(r.below(scale * (uint64_t{1} << 23) + 1)) + "\n";
    put(line);
  }
}

inline std::string make(shape sh, uint64_t seed = 1) {
  std::string out;
  write(sh, seed, [&](const std::string& s) { out += s; });
  return out;
}

}  // namespace genlog
