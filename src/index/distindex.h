// The distance index: the tree h1 over the positions, which yields the total
// weighted distance
//   F(x) = sum of w x |p - x| over the placed weights
// and the weighted median. The weight below x and above it both follow from
// the totals of the keys below x, so the distances downward from x need no
// second tree over mirrored positions: such a tree would hold the same
// weights, with TOP x cnt - sum for its weighted keys.
#pragma once

#include <cstdint>

#include "index/keys.h"
#include "index/tree.h"
#include "log/oplog.h"

namespace ct {

struct distindex {
  keytable kt;
  tree h1;                 // over kt.all1: a position p is its own key
  int64_t negkeys = 0;     // keys of h1 whose total weight is negative
  bool narrow = true;      // fewer than 2^32 adds, so no total weight can wrap
  int32_t mid = -1;        // the median's key index while no key is negative and some weighs, else -1
  node midbefore;          // the totals of the keys before it

  distindex() = default;
  distindex(const distindex&) = delete;  // the tree points into kt
  distindex& operator=(const distindex&) = delete;
};

// What is known of a log's weights: the sum of their magnitudes, or more
// than INT32_MAX once it passes that, and whether any is negative; or
// nothing (UNWEIGHED), for setup to find out.
struct weighing {
  uint64_t magnitude = UINT64_MAX;
  bool negative = true;
};
constexpr weighing UNWEIGHED{};

// ss's weighing: the magnitudes counted only until they pass INT32_MAX, so
// below 2^33, and the weights looked at until one is negative.
weighing weigh(const oplog& ss);

// Lays out the keys of ss, keying its adds (oplog::rekey), and builds the
// tree, every weight zero; the keys are laid out in parts, each on a thread
// of its own. w is ss's weighing, or UNWEIGHED, for setup to make it. The
// tree holds its weights in 4 bytes where no key's total can leave 32
// bits, and the sums of magnitudes beside its totals only where some
// weight is negative.
void setup(distindex& d, oplog& ss, unsigned parts = 1, weighing w = UNWEIGHED);

// The same for a log whose first marked operations marked their
// positions in at by share as they were read.
void setup(distindex& d, oplog& ss, positions& at, size_t marked, weighing w, unsigned parts = 1);

// The same for a log read but not held: its keys from the positions its
// adds marked in at, summarized, and adds the number of its adds; its
// weights take 4 bytes where at was weighing and shows that every key's
// adds fit them.
void setup(distindex& d, positions& at, uint64_t adds, weighing w, unsigned parts = 1);

// The state a part of the replay starts in, built by slices of keys, which
// threads may take at once: shape makes d like from, over from's keys (which
// must outlive d), every weight zero, with all the memory the rest needs;
// pass gives d the weights of before at keys lo..hi-1; place adds weight w
// at key index i, which such a pass has reached; settle then makes the
// tree, the count of negative keys and the kept median good. None of them
// but shape and lay allocates.
void shape(distindex& d, const distindex& from);
// shape in two steps, as lay and zero make a tree's clone: the memory had,
// then first touched, on another thread if need be.
void lay(distindex& d, const distindex& from);
inline void zero(distindex& d) { zero(d.h1); }
void pass(distindex& d, const distindex& before, int32_t lo, int32_t hi);
inline void place(distindex& d, int32_t i, int32_t w) { addonly(d.h1, i, w); }
void settle(distindex& d);
// settle in slices, as the tree's presettle, settleslice and settleslices
// take it: the slices on threads at once, then the levels above them, the
// count of negative keys and the kept median.
inline void presettle(distindex& d) { presettle(d.h1); }
inline slicesums settleslice(distindex& d, int32_t lo, int32_t hi) { return settleslice(d.h1, lo, hi); }
void settleslices(distindex& d, const slicesums* s, unsigned m);
// Brings d's tree into the calling thread's caches, as settle does for a
// part's: part 0 replays on the tree that other threads built and read.
inline void warm(distindex& d) { warm(d.h1); }

// d takes the state of from, a distindex of its shape; from is left with
// d's old one.
void adopt(distindex& d, distindex& from);

// Places the signed weight w at position p, which must be a key.
void upd(distindex& d, int32_t p, int32_t w);

// Places the signed weight w at the key of index i, which is position p.
void updkey(distindex& d, int32_t i, int32_t p, int32_t w);

// Places the weight of add i of ss, keyed by setup.
inline void apply(distindex& d, const oplog& ss, size_t i) {
  const int32_t k = ss.key(i);
  updkey(d, k, d.h1.key(k), ss.w(i));
}

// F(x), wrapping.
int64_t find(const distindex& d, int32_t x);

// The key reached by the median descent of t: at each node it goes left when
// the weight at or below the left child's last key exceeds the weight above
// it (signed), else right. With non-negative weights this is the smallest
// key whose weight at or below, doubled, exceeds the total, which minimises F;
// with no weight it is the last key.
int32_t findm(const tree& t);

// The weighted median: findm(h1).
int32_t findmid(const distindex& d);

// The key index of the weighted median (findmid's key is key(midindex)),
// with before the totals of the keys before it.
int32_t midindex(const distindex& d, node& before);

// The key index of the median while no key's total is negative and no total
// can wrap, with a positive total, as updkey and settle keep it, or -1 when
// it is not kept; before receives the totals of the keys before it.
int32_t median(const distindex& d, node& before);

// True while every key carries a non-negative weight and the total is below
// 2^35: then no F on the search range wraps, and F does not rise left of the
// median nor fall right of it.
bool convex(const distindex& d);

}  // namespace ct
