// The distance tree: a complete binary tree of fixed shape over the K keys of
// one key table. Each node holds the total weight placed at the keys of its
// range and the sum of weight x key over them, from which the weighted
// distance of the weights above any bound follows.
//
// Node n covers a run of key indices: the root 1 covers all K, the children
// 2n and 2n + 1 the lower and upper halves of n's run. Invariant: every inner
// node's totals are the sums of its children's. What is stored:
// - the weight at every key, in key order (its weight x key total is that
//   weight times the key), in 4 bytes where no key's total weight can leave
//   32 bits, which halves the tree and the lines a descent reads, else in 8;
// - for the nodes above the bottom four levels, whose runs are blocks of
//   BLOCK keys or more: the totals of the root and of the left children (a
//   right child's are its parent's less its sibling's), and each node's
//   split key, the last key of its left child, all in tree order;
// - for the top nodes alone, and only where some total is negative, the
//   same for the sums of the magnitudes of the keys' totals, which bound F
//   near a point without a walk to it.
// The bottom levels are summed on the fly from a block's keys, which lie in a
// few adjacent cache lines, and the stored levels are small enough to stay in
// cache: a descent reads the tree's top from cache and then one block.
// Only the routines below read the stored arrays.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/pages.h"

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
  node& operator-=(const node& o) {
    cnt -= o.cnt;
    sum -= o.sum;
    return *this;
  }
  friend node operator+(node a, const node& b) { return a += b; }
};

constexpr int32_t BLOCK = 16;  // keys under a node of the lowest stored level

// What a settle of one slice of the keys leaves for the levels above it:
// the slice's totals, the sum of its keys' totals' magnitudes (wrapping),
// that sum as the tree's bound takes it (up to 2^63), and how many of its
// keys' totals are negative.
struct slicesums {
  node s;
  uint64_t m = 0;
  uint64_t all = 0;
  int64_t negative = 0;
};

class tree {
 public:
  tree() = default;
  tree(const tree&) = delete;  // a clone reads its source's split keys
  tree& operator=(const tree&) = delete;
  // Shapes t over keys (a power of two of them, ascending), every weight
  // zero, in parts on threads, its weights in 4 bytes each where compact:
  // the caller's promise that no key's total weight, at any time, leaves
  // 32 bits; with the sums of magnitudes that reaches needs beside the
  // totals where signs: a tree without them stops bounding F once a total
  // is negative. The tree reads keys in place, so they must outlive it.
  friend void build(tree& t, const table<int32_t>& keys, unsigned parts, bool compact, bool signs);
  // Adds the signed weight w at the key of index i, which is key.
  friend void update(tree& t, int32_t i, int32_t key, int32_t w);
  // Shapes t like from, over the same keys and split keys (which from must
  // outlive t for), with every weight zero; t then holds all the memory its
  // weights and settle will need.
  friend void clone(tree& t, const tree& from);
  // clone in two steps: lay has the memory and shapes t, its weights and
  // levels unset; zero then sets them all to zero, their first touch,
  // which threads may take for trees of their own at once.
  friend void lay(tree& t, const tree& from);
  friend void zero(tree& t);
  // Sets t's weights at keys lo..hi-1 to from's, leaving the levels stale;
  // t was cloned from from or from the tree from was cloned from.
  friend void copyweights(tree& t, const tree& from, int32_t lo, int32_t hi);
  // Swaps the weights and levels of two trees of one shape.
  friend void swapstate(tree& a, tree& b);
  // Adds the signed weight w at the key of index i and leaves the levels
  // above it stale, for a run of such adds that settle then makes good.
  friend void addonly(tree& t, int32_t i, int32_t w);
  // Recomputes every stored level from the weights at the keys; returns the
  // number of keys whose total weight is negative.
  friend int64_t settle(tree& t);
  // settle in slices, which threads may take at once: presettle readies t;
  // settleslice then recomputes the levels below the slice of keys lo..hi-1,
  // a power of two of blocks that starts at a multiple of its length, from
  // its weights; settleslices, given the results of the m slices of K / m
  // keys in key order, the levels above them, as settle does.
  friend void presettle(tree& t);
  friend slicesums settleslice(tree& t, int32_t lo, int32_t hi);
  friend int64_t settleslices(tree& t, const slicesums* s, unsigned m);
  // Writes a word of each cache line of the weights and stored levels
  // back as it is, so that the calling thread's caches hold them to write:
  // lines that other threads last wrote or read would each cost a miss at
  // the first update there.
  friend void warm(tree& t);

  int32_t k() const { return k_; }                       // the number of keys
  bool compact() const { return compact_; }              // whether the weights take 4 bytes
  // The bytes stored, and those a clone stores.
  size_t bytes() const { return clonebytes() + ownmid_.size() * 4; }
  size_t clonebytes() const { return w_.size() * 8 + w4_.size() * 4 + nd_.size() * sizeof(node) + ab_.size() * 8; }
  int32_t key(int32_t i) const { return keys_[i]; }      // key i, 0 <= i < K
  // Whether reaches can bound F: the magnitudes of every weight ever added
  // since the last settle, with the keys' magnitudes then, stay below
  // 2^62, so that no node's sum of magnitudes wraps, and the tree keeps
  // its sums of magnitudes or has no negative total.
  bool bounded() const { return mag_ < BOUNDED; }
  // Asks for the weight and the key at key i ahead of an update there.
  void prefetch(int32_t i) const {
    __builtin_prefetch(weight(static_cast<size_t>(i)), 1);
    __builtin_prefetch(&keys_[i]);
  }
  // Whether an update's nodes outgrow a processor's own caches, so that
  // prefetchpath pays: where they fit, it only costs.
  bool large() const { return k_ >= LARGEKEYS; }
  // Asks for the nodes of the lowest levels that an update at key i will
  // change, ahead of it: an update's loads of them are independent, but
  // the query after it waits for them to retire.
  void prefetchpath(int32_t i) const {
    size_t n = (static_cast<size_t>(blocks_) + static_cast<size_t>(i) / BLOCK) >> 1;
    for (int l = 0; l < PATHLEVELS && n > 0; ++l, n >>= 1) __builtin_prefetch(&nd_[n]);
  }
  const node& root() const { return nd_[0]; }            // the totals of every key
  // The totals at key i.
  node at(int32_t i) const {
    const auto j = static_cast<size_t>(i);
    const uint64_t w = compact_ ? static_cast<uint64_t>(int64_t{w4_[j]}) : w_[j];
    return {w, w * static_cast<uint64_t>(int64_t{keys_[i]})};
  }

  // The descent from the root to a key, the one walk that the median, F and
  // the crossings all make: at each node, with s the totals of the keys up to
  // its split key (the last key of its left child), it turns right when
  // go(split key, s) holds, else left. Returns the key index reached; before
  // receives the totals of the keys before it. For a go that holds on a
  // prefix of the keys, the key reached is the first where it fails, or the
  // last key when it fails nowhere before it; such a go may say so (Prefix),
  // and the block is then scanned to that key, which is cheaper than its
  // four halvings and reaches the same key.
  template <bool Prefix = false, class Go>
  int32_t descend(Go go, node& before) const {
    const auto b = static_cast<size_t>(blocks_);
    node acc;
    size_t n = 1;
    // A branch at each turn, not a select: the processor then fetches the
    // next level's node on the predicted side without waiting for the test.
    while (n < b) {
      const node left = acc + nd_[n];
      if (go(mid_[n], left)) {
        acc = left;
        n = 2 * n + 1;
      } else {
        n = 2 * n;
      }
    }
    const int32_t first = static_cast<int32_t>(n - b) * BLOCK;
    if constexpr (Prefix) return scan(go, first, acc, before);
    // The block's own levels, on the running totals of its keys, without
    // branches: their turns are as random as the keys.
    node upto[BLOCK];  // upto[j]: the totals of the keys up to first + j
    node run = acc;
    for (int32_t j = 0; j < BLOCK; ++j) upto[j] = run += at(first + j);
    int32_t lo = 0;
    for (int32_t half = BLOCK / 2; half > 0; half /= 2)
      lo += half & -static_cast<int32_t>(go(keys_[first + lo + half - 1], upto[lo + half - 1]));
    before = lo == 0 ? acc : upto[lo - 1];
    return first + lo;
  }

  // A walk of reaches from probe to probe: the nodes of the path its last
  // probe took, with what each knew, so that the next probe starts at the
  // lowest of them whose span holds it. The tree must not change while a
  // cursor walks it.
  class cursor {
    friend class tree;
    struct level {
      size_t n;         // the node
      node acc, self;   // the totals of the keys before it, and its own
      uint64_t mag;     // the sum of the magnitudes of its keys' totals
      int64_t lo, hi;   // its span: no key of it lies outside [lo, hi]
    };
    // The path, deeper than any tree's, each level made as a walk reaches
    // it: a cursor is made for every bisection, and zeroing its levels
    // first would cost a good part of the walks they save.
    union slot {
      level l;
      slot() {}  // leaves l unmade
    };
    slot at_[32];
    int depth_ = -1;  // the last probe's lowest node; -1 before the first
    level& at(int j) { return at_[j].l; }
    void make(int j, const level& l) { std::construct_at(&at_[j].l, l); }
  };

  // Whether F at x, lin(x, totals of the keys below x, root) read as
  // signed, is at least v, for x past the first key and at most the last,
  // where bounded(). It is exact, as a descent to x would be, but stops at
  // the first node on x's path that decides it: with s the totals of the
  // keys before the node, F(x) differs from lin(x, s) by twice the sum of
  // w (x - p) over the node's keys p below x, at most 2 A (x - lowest) for
  // A the sum of the magnitudes of the node's keys' totals, and from
  // lin(x, s + the node's) by at most 2 A (highest - x). Far from where F
  // crosses v a node of many keys decides, and the lower levels, which
  // are past the caches on a large table, are not read. The walk starts
  // where c's last ended, or above it: the probes of a bisection close in
  // on one point, and each starts below the top that the one before read.
  bool reaches(cursor& c, int64_t x, int64_t v) const {
    assert(x > keys_[0] && x <= keys_[k_ - 1] && bounded());
    const auto b = static_cast<size_t>(blocks_);
    const node all = nd_[0];
    if (c.depth_ < 0) {
      c.make(0, {1, {}, all, signs_ ? ab_[0] : all.cnt, keys_[0], keys_[k_ - 1]});  // without a negative total, a node's magnitudes sum to its weight
      c.depth_ = 0;
    }
    int j = c.depth_;
    while (j > 0 && (x < c.at(j).lo || x > c.at(j).hi)) --j;
    const auto lin = [&](const node& s) {
      return static_cast<int64_t>(static_cast<uint64_t>(x) * (2 * s.cnt - all.cnt) - 2 * s.sum + all.sum);
    };
    for (;; ++j) {
      const cursor::level& at = c.at(j);
      // The nearer end of the node's span: F is within 2 A d of the line
      // through the keys on the other side of x.
      const bool below = x - at.lo <= at.hi - x;
      const auto d = static_cast<uint64_t>(below ? x - at.lo : at.hi - x);
      if (uint64_t md = 0; !__builtin_mul_overflow(at.mag, d, &md) && md <= (uint64_t{1} << 61)) {
        const auto u = static_cast<int64_t>(2 * md);  // at most 2^62
        const int64_t e = lin(below ? at.acc : at.acc + at.self);
        if (e >= INT64_MIN + u && e <= INT64_MAX - u) {
          c.depth_ = j;
          if (e - u >= v) return true;
          if (e + u < v) return false;
        }
      }
      if (at.n >= b) break;
      const node l = nd_[at.n];
      // Below the levels whose sums of magnitudes are kept, a child's are
      // bounded by its parent's.
      const bool kept = !signs_ || at.n < ab_.size();
      const uint64_t lm = !signs_ ? l.cnt : kept ? ab_[at.n] : at.mag;
      const int32_t split = mid_[at.n];
      if (split < x) c.make(j + 1, {2 * at.n + 1, at.acc + l, {at.self.cnt - l.cnt, at.self.sum - l.sum}, kept ? at.mag - lm : at.mag, int64_t{split} + 1, at.hi});
      else c.make(j + 1, {2 * at.n, at.acc, l, lm, at.lo, split});
    }
    c.depth_ = j;
    node before;
    scan([x](int32_t key, const node&) { return key < x; }, static_cast<int32_t>((c.at(j).n - b) * BLOCK), c.at(j).acc, before);
    return lin(before) >= v;
  }

  // Two walks as descend<true> makes them, at once, for go1 and go2 that
  // each hold on a prefix of the keys: ix and before receive each walk's key
  // and the totals before it. The turns are taken by masks, not branches, so
  // that the two walks' loads overlap instead of waiting on mispredicted
  // turns; go1 and go2 should test without branching too (& and | on 0 and
  // 1, not && and ||).
  template <class Go1, class Go2>
  void descend2(Go1 go1, Go2 go2, int32_t (&ix)[2], node (&before)[2]) const {
    const auto b = static_cast<size_t>(blocks_);
    node a1, a2;
    size_t n1 = 1, n2 = 1;
    while (n1 < b) {  // both walks are as deep
      // The nodes four levels down, sixteen in four lines of each walk's
      // nodes and one of its split keys, are asked for before this level's
      // turn is known: a turn takes a small part of a load from memory, and
      // with fewer levels' notice a walk near the bottom of a large tree
      // waits on each level's load.
      if (DEEP * n1 < b) {
        for (size_t j = 0; j < DEEP; j += 64 / sizeof(node)) {
          __builtin_prefetch(&nd_[DEEP * n1 + j]);
          __builtin_prefetch(&nd_[DEEP * n2 + j]);
        }
        __builtin_prefetch(&mid_[DEEP * n1]);
        __builtin_prefetch(&mid_[DEEP * n2]);
      } else if (2 * n1 < b && 4 * n1 >= b) {
        // Two levels above the blocks: the four blocks either walk may end
        // in, their keys and weights, which would otherwise be fetched only
        // once the last turn is known.
        const size_t k1 = (4 * n1 - b) * BLOCK, k2 = (4 * n2 - b) * BLOCK;
        for (size_t j = 0; j < 4 * BLOCK; j += 16) {
          __builtin_prefetch(&keys_[k1 + j]);
          __builtin_prefetch(&keys_[k2 + j]);
        }
        const size_t step = compact_ ? 16 : 8;
        for (size_t j = 0; j < 4 * BLOCK; j += step) {
          __builtin_prefetch(weight(k1 + j));
          __builtin_prefetch(weight(k2 + j));
        }
      }
      const node d1 = nd_[n1], d2 = nd_[n2];
      const auto g1 = static_cast<uint64_t>(go1(mid_[n1], a1 + d1)), g2 = static_cast<uint64_t>(go2(mid_[n2], a2 + d2));
      a1.cnt += d1.cnt & (0 - g1);
      a1.sum += d1.sum & (0 - g1);
      a2.cnt += d2.cnt & (0 - g2);
      a2.sum += d2.sum & (0 - g2);
      n1 = 2 * n1 + g1;
      n2 = 2 * n2 + g2;
    }
    // The second block is asked for before the first is scanned, whose end
    // is a mispredicted branch that would hold its loads back.
    const size_t f1 = (n1 - b) * BLOCK, f2 = (n2 - b) * BLOCK;
    __builtin_prefetch(weight(f2));
    __builtin_prefetch(weight(f2 + BLOCK / 2));
    __builtin_prefetch(&keys_[f2]);
    ix[0] = scan(go1, static_cast<int32_t>(f1), a1, before[0]);
    ix[1] = scan(go2, static_cast<int32_t>(f2), a2, before[1]);
  }

 private:
  static constexpr size_t DEEP = 16;  // a node's descendants four levels down
  static constexpr int32_t LARGEKEYS = int32_t{1} << 21;  // keys from which the nodes take 2 MiB and more
  static constexpr int PATHLEVELS = 6;  // the lowest levels of an update's path, asked for ahead
  // Where the weight at key i lies.
  const void* weight(size_t i) const { return compact_ ? static_cast<const void*>(&w4_[i]) : &w_[i]; }
  // The end of a prefix walk in the block from key first, acc holding the
  // totals before it: the first key where go fails, or the block's last.
  template <class Go>
  int32_t scan(Go go, int32_t first, node acc, node& before) const {
    int32_t j = 0;
    for (; j < BLOCK - 1; ++j) {
      const node next = acc + at(first + j);
      if (!go(keys_[first + j], next)) break;
      acc = next;
    }
    before = acc;
    return first + j;
  }

  table<uint64_t> w_;              // w_[i]: the weight at key i, unless compact_
  table<int32_t> w4_;              // w4_[i]: the weight at key i, where compact_
  bool compact_ = false;           // the weights are w4_'s
  std::vector<node> nd_;           // nd_[n], 1 <= n < K / BLOCK: node 2n; nd_[0]: the root
  // ab_[n]: the sum of the magnitudes of the totals at node 2n's keys (the
  // root's at 0), kept while signs_ for the nodes n < MAGNODES alone, which
  // stay in cache; without it, no key's total is negative, and a node's
  // sum is its weight. A tree whose weights are all of one sign has none.
  std::vector<uint64_t> ab_;
  static constexpr size_t MAGNODES = 4096;
  bool signs_ = false;  // some key's total has been negative since the last settle, and ab_ is kept
  // At least the sum of the magnitudes of the keys' totals, as a settle
  // found it and every update since may have raised it, up to 2^63.
  uint64_t mag_ = 0;
  static constexpr uint64_t BOUNDED = uint64_t{1} << 62;
  table<int32_t> ownmid_;          // the split keys, where this tree laid them out
  const int32_t* mid_ = nullptr;   // mid_[n], 1 <= n < K / BLOCK: the last key of node 2n
  const int32_t* keys_ = nullptr;  // the K keys, strictly ascending
  int32_t k_ = 0;                  // keys: a power of two, at least BLOCK
  int32_t blocks_ = 0;             // K / BLOCK: nodes on the lowest stored level
};

void build(tree& t, const table<int32_t>& keys, unsigned parts = 1, bool compact = false, bool signs = true);
void update(tree& t, int32_t i, int32_t key, int32_t w);
void clone(tree& t, const tree& from);
void lay(tree& t, const tree& from);
void zero(tree& t);
void copyweights(tree& t, const tree& from, int32_t lo, int32_t hi);
void swapstate(tree& a, tree& b);
void addonly(tree& t, int32_t i, int32_t w);
int64_t settle(tree& t);
void presettle(tree& t);
slicesums settleslice(tree& t, int32_t lo, int32_t hi);
int64_t settleslices(tree& t, const slicesums* s, unsigned m);
void warm(tree& t);

// The index of the first key not below x, or K when every key is below x;
// before receives the totals of the keys below x.
int32_t where(const tree& t, int64_t x, node& before);

// The index of the first key not below x, or K when every key is below x.
int32_t below(const tree& t, int64_t x);

// The totals of the keys below x.
node under(const tree& t, int64_t x);

// The sum of weight x (k - L) over the keys k with L <= k <= R, wrapping.
int64_t find2(const tree& t, int32_t L, int32_t R);

// find2 from the totals of the keys below L and of those up to R.
int64_t find2(const node& below, const node& upto, int32_t L);

}  // namespace ct
