#include "index/tree.h"

#include <bit>
#include <cassert>
#include <cstddef>

namespace ct {

void build(tree& t, const std::vector<int32_t>& keys) {
  assert(std::has_single_bit(keys.size()) && keys.size() <= (size_t{1} << 30));
  t.keys = keys.data();
  t.k = static_cast<int32_t>(keys.size());
  t.nd.assign(2 * keys.size(), node{});
}

int32_t below(const tree& t, int64_t x) {
  // Branch-free lower bound: base advances by halves of a power-of-two run.
  const int32_t* base = t.keys;
  for (int32_t n = t.k; n > 1; n -= n / 2) base += (base[n / 2 - 1] < x) ? n / 2 : 0;
  return static_cast<int32_t>(base - t.keys) + (*base < x ? 1 : 0);
}

node prefix(const tree& t, int32_t r) {
  assert(0 <= r && r <= t.k);
  if (r == t.k) return t.root();
  // Climbing from leaf r, every right child's left sibling holds keys below r.
  // The addresses are known up front, so the loads overlap.
  node acc;
  for (auto n = static_cast<size_t>(t.k + r); n > 1; n >>= 1)
    if (n & 1) acc += t.nd[n - 1];
  return acc;
}

void addleaf(tree& t, int32_t i, int32_t w) {
  assert(0 <= i && i < t.k);
  const auto dw = static_cast<uint64_t>(int64_t{w});
  const node d{dw, dw * static_cast<uint64_t>(int64_t{t.keys[i]})};
  for (auto n = static_cast<size_t>(t.k + i); n > 0; n >>= 1) t.nd[n] += d;
}

void update(tree& t, int32_t p, int32_t w) {
  const int32_t i = below(t, p);
  addleaf(t, i < t.k ? i : t.k - 1, w);
}

int64_t find2(const tree& t, int32_t L, int32_t R) {
  if (L > R) return 0;
  const node lo = prefix(t, below(t, L));
  const node hi = R >= t.keys[t.k - 1] ? t.root() : prefix(t, below(t, int64_t{R} + 1));
  const uint64_t cnt = hi.cnt - lo.cnt, sum = hi.sum - lo.sum;
  return static_cast<int64_t>(sum - static_cast<uint64_t>(int64_t{L}) * cnt);
}

}  // namespace ct
