#include "index/keys.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>

namespace ct {

int32_t cmp(const int32_t* a, const int32_t* b) { return *a - *b; }

namespace {

// Sorts pairs (position << 32 | add number) by position: two stable counting
// passes of 13 bits each cover every position of 0..TOP.
void radixsort(std::vector<uint64_t>& a) {
  constexpr int BITS = 13;
  static_assert(2 * BITS >= std::bit_width(static_cast<uint32_t>(TOP)));
  std::vector<uint64_t> b(a.size());
  for (int shift = 32; shift < 32 + 2 * BITS; shift += BITS) {
    std::array<size_t, (1 << BITS) + 1> at{};
    for (uint64_t x : a) ++at[((x >> shift) & ((1 << BITS) - 1)) + 1];
    for (size_t i = 1; i < at.size(); ++i) at[i] += at[i - 1];
    for (uint64_t x : a) b[at[(x >> shift) & ((1 << BITS) - 1)]++] = x;
    a.swap(b);
  }
}

}  // namespace

void makekeys(const oplog& ss, keytable& kt) {
  std::vector<uint64_t> adds;
  adds.reserve(ss.adds());
  for (size_t i = 0; i < ss.size(); ++i)
    if (ss.isadd(i)) adds.push_back(uint64_t{static_cast<uint32_t>(ss.pos(i))} << 32 | adds.size());
  radixsort(adds);

  // Drop repeats, keeping each position once, and note every add's key. The
  // table is sized once, for K keys, so that it is never copied.
  size_t distinct = 1;
  for (size_t i = 1; i < adds.size(); ++i) distinct += (adds[i] >> 32) != (adds[i - 1] >> 32);
  const size_t k = std::max<size_t>(MINKEYS, std::bit_ceil(distinct));
  std::vector<int32_t>& all1 = kt.all1;
  all1.clear();
  all1.reserve(k);
  kt.rank.resize(adds.size());
  for (uint64_t x : adds) {
    const auto p = static_cast<int32_t>(x >> 32);
    if (all1.empty() || all1.back() != p) all1.push_back(p);
    kt.rank[static_cast<uint32_t>(x)] = static_cast<int32_t>(all1.size()) - 1;
  }
  if (all1.empty()) all1.push_back(0);  // a log without an add still has the key 0
  kt.ac1 = static_cast<int32_t>(all1.size());

  // Fill with consecutive keys past the largest position.
  assert(all1.size() == distinct);
  all1.resize(k);
  for (size_t i = static_cast<size_t>(kt.ac1); i < k; ++i) all1[i] = all1[i - 1] + 1;
  assert(std::is_sorted(all1.begin(), all1.end(), [](const int32_t& a, const int32_t& b) { return cmp(&a, &b) < 0; }));
}

}  // namespace ct
