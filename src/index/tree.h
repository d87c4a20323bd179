// The distance tree: a complete binary tree of fixed shape over the K keys of
// one key table. Each node holds the total weight placed at the keys of its
// range and the sum of weight x key over them, from which the weighted
// distance of the weights above any bound follows.
//
// Node n covers a run of key indices: the root 1 covers all K, the children
// 2n and 2n + 1 the lower and upper halves of n's run. Invariant: every inner
// node's totals are the sums of its children's. What is stored:
// - the totals at every key, in key order;
// - for the nodes above the bottom four levels, whose runs are blocks of
//   BLOCK keys or more: the totals of the root and of the left children (a
//   right child's are its parent's less its sibling's), and each node's
//   split key, the last key of its left child, all in tree order.
// The bottom levels are summed on the fly from a block's keys, which lie in a
// few adjacent cache lines, and the stored levels are small enough to stay in
// cache: a descent reads the tree's top from cache and then one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ct {

// The totals of a node or of a run of keys, held unsigned so that they wrap
// as 64-bit two's complement; read them as signed through static_cast.
struct node {
  uint64_t cnt = 0;  // total weight
  uint64_t sum = 0;  // total of weight x key
  node& operator+=(const node& o) {
    cnt += o.cnt;
    sum += o.sum;
    return *this;
  }
};

constexpr int32_t BLOCK = 16;  // keys under a node of the lowest stored level

struct tree {
  std::vector<node> at;           // at[i]: the totals at key i
  std::vector<node> nd;           // nd[n], 1 <= n < K / BLOCK: node 2n; nd[0]: the root
  std::vector<int32_t> mid;       // mid[n], 1 <= n < K / BLOCK: the last key of node 2n
  const int32_t* keys = nullptr;  // the K keys, strictly ascending
  int32_t k = 0;                  // keys: a power of two, at least BLOCK
  int32_t blocks = 0;             // K / BLOCK: nodes on the lowest stored level

  const node& root() const { return nd[0]; }
};

// Shapes t over keys (a power of two of them, ascending), every weight zero.
// The tree reads keys in place, so they must outlive it.
void build(tree& t, const std::vector<int32_t>& keys);

// The number of keys below x.
int32_t below(const tree& t, int64_t x);

// The totals of the keys below x.
node under(const tree& t, int64_t x);

// Adds the signed weight w at the key of index i.
void update(tree& t, int32_t i, int32_t w);

// The sum of weight x (k - L) over the keys k with L <= k <= R, wrapping.
int64_t find2(const tree& t, int32_t L, int32_t R);

// find2 from the totals of the keys below L and of those up to R.
int64_t find2(const node& below, const node& upto, int32_t L);

}  // namespace ct
