#include "index/distindex.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <utility>

#include "base/each.h"
#include "base/pages.h"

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
// p) having taken w, or every key when i is -1. While no key is negative
// and fewer than 2^32 adds keep the total W below 2^63, the median is the
// first key whose weight at or below, doubled, exceeds W; an add moves it
// over a few keys once the keys near it carry weight, which a few steps
// along the weights find more cheaply than a descent. Where the steps do
// not suffice, or nothing was kept, the descent finds it anew.
void follow(distindex& d, int32_t i, int32_t p, int32_t w) {
  const tree& t = d.h1;
  const uint64_t all = t.root().cnt;
  if (d.negkeys != 0 || !d.narrow || all == 0) {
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

// Whether no key's total weight can leave 32 bits at any time, the adds of
// ss keyed for a table of k keys: where the magnitudes of all its weights
// sum to at most INT32_MAX, or where each key's adds' do. The second is
// counted, in 4 bytes a key, which the tree's halving gives back, only
// where it pays: for a table of 2^20 keys or more, whose trees the halving
// keeps nearer the caches, one thread's as the parts'. On smaller tables
// the replay gains less than the count costs.
bool compactable(const oplog& ss, int32_t k, uint64_t magnitude, unsigned parts) {
  if (magnitude <= INT32_MAX) return true;
  if (k < (1 << 20)) return false;
  table<uint32_t> sums;
  sums.resize(static_cast<size_t>(k));
  each(parts, [&](unsigned c) {
    std::fill(sums.begin() + static_cast<ptrdiff_t>(sums.size() * c / parts),
              sums.begin() + static_cast<ptrdiff_t>(sums.size() * (c + 1) / parts), 0);
  });
  const size_t n = ss.size();
  each(parts, [&](unsigned c) {
    // The keys are known ahead, so each sum is asked for well ahead: the
    // compare-and-swap waits for its line and holds back the loads after it.
    constexpr size_t AHEAD = 48;
    for (size_t i = n * c / parts, to = n * (c + 1) / parts; i < to; ++i) {
      if (i + AHEAD < to && ss.isadd(i + AHEAD)) __builtin_prefetch(&sums[static_cast<size_t>(ss.key(i + AHEAD))], 1);
      if (ss.isadd(i)) addmagnitude(sums[static_cast<size_t>(ss.key(i))], ss.w(i));
    }
  });
  return !anyover(sums.data(), sums.size(), parts);
}

// The tree over the keys laid out, every weight zero, for a log of adds
// adds, built in parts on threads, its weights in 4 bytes where compact,
// its sums of magnitudes kept where signs.
void begin(distindex& d, uint64_t adds, unsigned parts, bool compact, bool signs) {
  build(d.h1, d.kt.all1, parts, compact, signs);
  d.negkeys = 0;
  d.narrow = adds < (uint64_t{1} << 32);
  d.mid = -1;
}

}  // namespace

weighing weigh(const oplog& ss) {
  weighing w{0, false};
  for (size_t i = 0; i < ss.size() && (w.magnitude <= INT32_MAX || !w.negative); ++i)
    if (ss.isadd(i)) {
      // Past INT32_MAX the sum stops, so that no log is long enough to wrap it.
      if (w.magnitude <= INT32_MAX) w.magnitude += static_cast<uint64_t>(std::abs(int64_t{ss.w(i)}));
      w.negative = w.negative || ss.w(i) < 0;
    }
  return w;
}

void setup(distindex& d, oplog& ss, unsigned parts, weighing w) {
  if (w.magnitude == UNWEIGHED.magnitude) w = weigh(ss);
  makekeys(ss, d.kt, parts);
  begin(d, ss.adds(), parts, compactable(ss, d.kt.k(), w.magnitude, parts), w.negative);
}

void setup(distindex& d, oplog& ss, positions& at, size_t marked, weighing w, unsigned parts) {
  if (w.magnitude == UNWEIGHED.magnitude) w = weigh(ss);
  makekeys(ss, at, marked, d.kt, parts);
  begin(d, ss.adds(), parts, compactable(ss, d.kt.k(), w.magnitude, parts), w.negative);
}

void setup(distindex& d, positions& at, uint64_t adds, weighing w, unsigned parts) {
  laykeys(at, d.kt, parts);
  const bool fit = at.fits(parts);  // lets the positions' sums go either way
  begin(d, adds, parts, w.magnitude <= INT32_MAX || fit, w.negative);
}

void shape(distindex& d, const distindex& from) {
  lay(d, from);
  zero(d);
}

void lay(distindex& d, const distindex& from) {
  lay(d.h1, from.h1);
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

void settleslices(distindex& d, const slicesums* s, unsigned m) {
  d.negkeys = settleslices(d.h1, s, m);
  follow(d, -1, 0, 0);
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
