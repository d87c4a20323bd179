// The distance tree laid out as the binary tree it stands for: node n's
// totals and split key at n, its children at 2n and 2n + 1, every level
// stored down to single keys. The tests hold the stored tree's descents to
// this one's, turn by turn, and the benchmarks time the two side by side.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <vector>

#include "index/tree.h"

namespace bintree {

class tree {
 public:
  explicit tree(const std::vector<int32_t>& keys) : keys_(keys), k_(keys.size()), nd_(2 * keys.size()), mid_(keys.size()) {
    assert(std::has_single_bit(k_));
    // Node n at depth d covers K >> d keys from (n - 2^d) (K >> d).
    for (size_t n = 1; n < k_; ++n) {
      const auto d = static_cast<size_t>(std::bit_width(n) - 1);
      const size_t run = k_ >> d;
      mid_[n] = keys_[(n - (size_t{1} << d)) * run + run / 2 - 1];
    }
  }
  void update(size_t i, int32_t w) {
    const auto dw = static_cast<uint64_t>(int64_t{w});
    const ct::node d{dw, dw * static_cast<uint64_t>(int64_t{keys_[i]})};
    for (size_t n = k_ + i; n >= 1; n >>= 1) nd_[n] += d;
  }
  const ct::node& root() const { return nd_[1]; }
  int32_t key(size_t i) const { return keys_[i]; }
  // At each node, right when go(split key, totals up to it) holds, else
  // left: the key index reached, and the totals before it.
  template <class Go>
  size_t descend(Go go, ct::node& before) const {
    ct::node acc;
    size_t n = 1;
    while (n < k_) {
      const ct::node left = acc + nd_[2 * n];
      if (go(mid_[n], left)) {
        acc = left;
        n = 2 * n + 1;
      } else {
        n = 2 * n;
      }
    }
    before = acc;
    return n - k_;
  }

 private:
  std::vector<int32_t> keys_;
  size_t k_;
  std::vector<ct::node> nd_;  // nd_[n]: node n's totals, the keys at k_ + i
  std::vector<int32_t> mid_;  // mid_[n]: the last key of node 2n
};

}  // namespace bintree
