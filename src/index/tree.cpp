#include "index/tree.h"

#include <bit>
#include <cassert>
#include <cstddef>

namespace ct {

void build(tree& t, const std::vector<int32_t>& keys) {
  const size_t k = keys.size();
  assert(std::has_single_bit(k) && k >= BLOCK && k <= (size_t{1} << 30));
  t.keys = keys.data();
  t.k = static_cast<int32_t>(k);
  t.blocks = static_cast<int32_t>(k / BLOCK);
  t.at.assign(k, node{});
  t.nd.assign(k / BLOCK, node{});
  t.mid.resize(k / BLOCK);
  // Node n at depth d covers K >> d keys from (n - 2^d) (K >> d).
  for (size_t n = 1, d = 0; n < k / BLOCK; ++n) {
    if (n == size_t{2} << d) ++d;
    const size_t run = k >> d;
    t.mid[n] = keys[(n - (size_t{1} << d)) * run + run / 2 - 1];
  }
}

namespace {

// The stored levels' part of a descent to the first key not below x: the
// block that holds it, with acc raised by the left children passed on the
// right, whose keys all lie below x. Masks in place of branches: the turns
// of a path are random.
int32_t toblock(const tree& t, int64_t x, node& acc) {
  const auto b = static_cast<size_t>(t.blocks);
  size_t n = 1;
  while (n < b) {
    const uint64_t right = 0 - static_cast<uint64_t>(t.mid[n] < x);
    acc.cnt += t.nd[n].cnt & right;
    acc.sum += t.nd[n].sum & right;
    n = 2 * n + (right & 1);
  }
  return static_cast<int32_t>(n - b) * BLOCK;
}

}  // namespace

int32_t below(const tree& t, int64_t x) {
  node acc;
  const int32_t first = toblock(t, x, acc);
  int32_t i = first;
  for (int32_t j = first; j < first + BLOCK; ++j) i += t.keys[j] < x;
  return i;
}

node under(const tree& t, int64_t x) {
  if (x <= t.keys[0]) return {};
  if (x > t.keys[t.k - 1]) return t.root();
  node acc;
  const int32_t first = toblock(t, x, acc);
  for (int32_t j = first; j < first + BLOCK; ++j) {
    const uint64_t in = 0 - static_cast<uint64_t>(t.keys[j] < x);
    acc.cnt += t.at[static_cast<size_t>(j)].cnt & in;
    acc.sum += t.at[static_cast<size_t>(j)].sum & in;
  }
  return acc;
}

void update(tree& t, int32_t i, int32_t w) {
  assert(0 <= i && i < t.k);
  const auto dw = static_cast<uint64_t>(int64_t{w});
  const node d{dw, dw * static_cast<uint64_t>(int64_t{t.keys[i]})};
  t.at[static_cast<size_t>(i)] += d;
  t.nd[0] += d;
  // The path from block b is a left child exactly at the levels where b has a
  // zero bit; visiting those bits alone spares a branch on every level, which
  // the random turns of the paths would mispredict.
  const auto b = static_cast<uint32_t>(i / BLOCK);
  const auto node = static_cast<uint32_t>(t.blocks) + b;
  for (auto zeros = ~b & static_cast<uint32_t>(t.blocks - 1); zeros != 0; zeros &= zeros - 1)
    t.nd[node >> (std::countr_zero(zeros) + 1)] += d;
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
