#include "index/distindex.h"

#include <cassert>
#include <utility>

namespace ct {

namespace {

// The median descent: the key index it reaches, and in before the totals of
// the keys before it.
int32_t medianwalk(const tree& t, node& before) {
  // The weight at or below the split key is s.cnt; the rest of the total lies
  // above it. Going right on a tie makes an empty tree end on its last key.
  const uint64_t all = t.root().cnt;
  return t.descend(
      [all](int32_t, const node& s) { return static_cast<int64_t>(s.cnt) <= static_cast<int64_t>(all - s.cnt); },
      before);
}

// Keeps d.mid the median after a change of weights, the key i (of position
// p) having taken w, or every key when i is -1. While the state is convex
// with weight W, the median is the first key whose weight at or below,
// doubled, exceeds W; an add moves it over a few keys once the keys near it
// carry weight, which a few steps along the weights find more cheaply than a
// descent. Where the steps do not suffice, or nothing was kept, the descent
// finds it anew.
void follow(distindex& d, int32_t i, int32_t p, int32_t w) {
  const tree& t = d.h1;
  const uint64_t all = t.root().cnt;
  if (!convex(d) || all == 0) {
    d.mid = -1;
    return;
  }
  if (d.mid >= 0 && i >= 0) {
    // By a mask: whether the add falls below the median is a coin toss.
    const uint64_t below = 0 - static_cast<uint64_t>(i < d.mid);
    d.midbefore += {static_cast<uint64_t>(int64_t{w}) & below, static_cast<uint64_t>(int64_t{w} * p) & below};
    constexpr int STEPS = 16;
    int32_t m = d.mid;
    node before = d.midbefore;
    for (int s = 0; s < STEPS; ++s) {
      // Left when the keys before m hold more than half (so m > 0: the keys
      // before the first weigh nothing); right when m and those before it
      // hold at most half (so m is not the last key, which has all of W with
      // them). Both are tested before one branch on either, the one that
      // most adds, which move nothing, take the same way.
      const node through = before + t.at(m);
      const bool left = 2 * before.cnt > all, right = 2 * through.cnt <= all;
      if (!(left | right)) {
        d.mid = m;
        d.midbefore = before;
        return;
      }
      if (left) {
        before -= t.at(--m);
      } else {
        before = through;
        ++m;
      }
    }
  }
  d.mid = medianwalk(t, d.midbefore);
}

}  // namespace

namespace {

// The tree over the keys laid out, every weight zero, for a log of adds
// adds, built in parts on threads.
void begin(distindex& d, uint64_t adds, unsigned parts) {
  build(d.h1, d.kt.all1, parts);
  d.negkeys = 0;
  d.narrow = adds < (uint64_t{1} << 32);
  d.mid = -1;
}

}  // namespace

void setup(distindex& d, oplog& ss, unsigned parts) {
  makekeys(ss, d.kt, parts);
  begin(d, ss.adds(), parts);
}

void setup(distindex& d, oplog& ss, positions& at, size_t marked, unsigned parts) {
  makekeys(ss, at, marked, d.kt, parts);
  begin(d, ss.adds(), parts);
}

void setup(distindex& d, positions& at, uint64_t adds, unsigned parts) {
  laykeys(at, d.kt, parts);
  begin(d, adds, parts);
}

void shape(distindex& d, const distindex& from) {
  clone(d.h1, from.h1);
  d.narrow = from.narrow;
}

void adopt(distindex& d, distindex& from) {
  swapstate(d.h1, from.h1);
  std::swap(d.negkeys, from.negkeys);
  std::swap(d.mid, from.mid);
  std::swap(d.midbefore, from.midbefore);
}

void pass(distindex& d, const distindex& before, int32_t lo, int32_t hi) { copyweights(d.h1, before.h1, lo, hi); }

void settle(distindex& d) {
  d.negkeys = settle(d.h1);
  follow(d, -1, 0, 0);  // with i = -1, the median is found anew
}

void upd(distindex& d, int32_t p, int32_t w) {
  const int32_t i = below(d.h1, p);
  assert(i < d.h1.k() && d.h1.key(i) == p);
  updkey(d, i, p, w);
}

void updkey(distindex& d, int32_t i, int32_t p, int32_t w) {
  assert(0 <= i && i < d.h1.k());
  // While no key is negative and no total can wrap, a weight of zero or more
  // leaves none negative, and the key's total need not be looked up.
  if (w < 0 || d.negkeys != 0 || !d.narrow) {
    const uint64_t was = d.h1.at(i).cnt;
    const uint64_t now = was + static_cast<uint64_t>(int64_t{w});
    d.negkeys += (static_cast<int64_t>(now) < 0) - (static_cast<int64_t>(was) < 0);
  }
  update(d.h1, i, p, w);
  follow(d, i, p, w);
}

int64_t find(const distindex& d, int32_t x) {
  // With W and S the totals of the keys below x, the downward part is
  // sum of w x (x - p) over p < x = x W - S; the upward part is
  // find2(h1, x, TOP). A weight at x itself adds nothing to either.
  const node below = under(d.h1, x);
  const int64_t up = find2(below, d.h1.root(), x);
  const uint64_t down = static_cast<uint64_t>(int64_t{x}) * below.cnt - below.sum;
  return static_cast<int64_t>(down + static_cast<uint64_t>(up));
}

int32_t findm(const tree& t) {
  node before;
  return t.key(medianwalk(t, before));
}

int32_t findmid(const distindex& d) { return findm(d.h1); }

int32_t midindex(const distindex& d, node& before) { return medianwalk(d.h1, before); }

int32_t median(const distindex& d, node& before) {
  before = d.midbefore;
  return d.mid;
}

bool convex(const distindex& d) {
  return d.negkeys == 0 && d.narrow && static_cast<int64_t>(d.h1.root().cnt) < (int64_t{1} << 35);
}

}  // namespace ct
