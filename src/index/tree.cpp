#include "index/tree.h"

#include <bit>
#include <cassert>
#include <cstddef>

namespace ct {

void build(tree& t, const std::vector<int32_t>& keys) {
  assert(std::has_single_bit(keys.size()) && keys.size() <= (size_t{1} << 30));
  t.keys = keys.data();
  t.k = static_cast<int32_t>(keys.size());
  t.nd.assign(keys.size(), node{});
  t.mid.resize(keys.size());
  // Node n at depth d covers K >> d keys from (n - 2^d) (K >> d).
  for (size_t n = 1, d = 0; n < keys.size(); ++n) {
    if (n == size_t{2} << d) ++d;
    const size_t run = keys.size() >> d;
    t.mid[n] = keys[(n - (size_t{1} << d)) * run + run / 2 - 1];
  }
}

node total(const tree& t, size_t n) {
  assert(n >= 1 && n < 2 * static_cast<size_t>(t.k));
  // Climb while n is a right child, taking off the left siblings passed.
  node less;
  for (; n > 1 && (n & 1); n >>= 1) less += t.nd[n >> 1];
  node r = n == 1 ? t.root() : t.nd[n >> 1];
  r.cnt -= less.cnt;
  r.sum -= less.sum;
  return r;
}

int32_t below(const tree& t, int64_t x) {
  // Descend to the leaf of the first key not below x, then check that key.
  const auto k = static_cast<size_t>(t.k);
  size_t n = 1;
  while (n < k) n = 2 * n + (t.mid[n] < x);
  const auto i = static_cast<int32_t>(n - k);
  return i + (t.keys[i] < x);
}

// The descent to the first key not below x adds up the left children that it
// passes on its right: their keys all lie below x. Masks in place of branches,
// since the turns are random. Keys below the first and above the last need
// no descent; the second case also covers the last key, which no left child
// holds.
node under(const tree& t, int64_t x) {
  const auto k = static_cast<size_t>(t.k);
  if (x <= t.keys[0]) return {};
  if (x > t.keys[k - 1]) return t.root();
  node acc;
  for (size_t n = 1; n < k;) {
    const uint64_t right = 0 - static_cast<uint64_t>(t.mid[n] < x);
    acc.cnt += t.nd[n].cnt & right;
    acc.sum += t.nd[n].sum & right;
    n = 2 * n + (right & 1);
  }
  return acc;
}

void addleaf(tree& t, int32_t i, int32_t w) {
  assert(0 <= i && i < t.k);
  const auto dw = static_cast<uint64_t>(int64_t{w});
  const node d{dw, dw * static_cast<uint64_t>(int64_t{t.keys[i]})};
  t.nd[0] += d;
  // The path from leaf K + i is a left child exactly at the levels where i
  // has a zero bit; visiting those bits alone spares a branch on every level,
  // which the random turns of the paths would mispredict.
  const auto leaf = static_cast<uint32_t>(t.k + i);
  for (auto zeros = ~static_cast<uint32_t>(i) & static_cast<uint32_t>(t.k - 1); zeros != 0; zeros &= zeros - 1)
    t.nd[leaf >> (std::countr_zero(zeros) + 1)] += d;
}

void update(tree& t, int32_t p, int32_t w) {
  const int32_t i = below(t, p);
  addleaf(t, i < t.k ? i : t.k - 1, w);
}

int64_t find2(const node& below, const node& upto, int32_t L) {
  const uint64_t cnt = upto.cnt - below.cnt, sum = upto.sum - below.sum;
  return static_cast<int64_t>(sum - static_cast<uint64_t>(int64_t{L}) * cnt);
}

int64_t find2(const tree& t, int32_t L, int32_t R) {
  if (L > R) return 0;
  return find2(under(t, L), under(t, int64_t{R} + 1), L);
}
}  // namespace ct
