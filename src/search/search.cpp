#include "search/search.h"

#include <algorithm>
#include <cassert>

namespace ct {

int64_t dif2(int64_t a, int64_t b) {
  const uint64_t d = static_cast<uint64_t>(a) - static_cast<uint64_t>(b);
  return static_cast<int64_t>(static_cast<int64_t>(d) < 0 ? 0 - d : d);
}

namespace {

// The closer of x and its neighbour y to v, x on a tie; f is F near both.
template <class Fn>
int64_t closer(int64_t v, int32_t x, int32_t y, Fn f, int32_t* out) {
  const int64_t d0 = dif2(static_cast<int64_t>(f(x)), v), d1 = dif2(static_cast<int64_t>(f(y)), v);
  *out = d0 <= d1 ? x : y;
  return std::min(d0, d1);
}

}  // namespace

int64_t bs1(const distindex& d, int64_t v, int32_t* out, int32_t lo, int32_t hi) {
  assert(lo <= hi && hi < INT32_MAX);
  int32_t a = lo, b = hi;
  // Invariant: F >= v at a, or a == lo; F < v past b, or b == hi.
  while (a != b) {
    const int32_t m = (a + b + 1) / 2;
    if (find(d, m) >= v) a = m;
    else b = m - 1;
  }
  return closer(v, a, a + 1, [&](int32_t x) { return find(d, x); }, out);
}

int64_t bs2(const distindex& d, int64_t v, int32_t* out, int32_t lo, int32_t hi) {
  assert(lo <= hi && lo > INT32_MIN);
  int32_t a = lo, b = hi;
  // Invariant: F >= v at b, or b == hi; F < v before a, or a == lo.
  while (a != b) {
    const int32_t m = a + (b - a) / 2;
    if (find(d, m) >= v) b = m;
    else a = m + 1;
  }
  return closer(v, a, a - 1, [&](int32_t x) { return find(d, x); }, out);
}

namespace {

// F on one piece of the line. With at the totals of the keys up to key j and
// all those of every key, F(x) = x (2 at.cnt - all.cnt) - 2 at.sum + all.sum
// for every x from key j to key j + 1 (to either end of the line when j is
// the last key, or when at is empty, from the first key down).
uint64_t lin(int64_t x, const node& at, const node& all) {
  return static_cast<uint64_t>(x) * (2 * at.cnt - all.cnt) - 2 * at.sum + all.sum;
}

// The largest key index j with pred(key j, totals of the keys up to j), or -1
// when there is none, for a pred that holds on a prefix of the keys; through
// receives the totals of the keys up to that index, and next those up to the
// index after it when that one is a key. One descent of the stored levels,
// along which node n's run always holds the answer or its right neighbour
// and acc the totals of the keys before that run, then a scan of the block
// reached.
template <class Pred>
int32_t lastwhere(const tree& t, Pred pred, node& through, node& next) {
  const auto b = static_cast<size_t>(t.blocks);
  node acc;
  size_t n = 1;
  while (n < b) {
    node left = acc;
    left += t.nd[n];
    if (pred(t.mid[n], left)) {
      acc = left;
      n = 2 * n + 1;
    } else {
      n = 2 * n;
    }
  }
  const int32_t first = static_cast<int32_t>(n - b) * BLOCK;
  int32_t j = first - 1;
  through = acc;
  for (int32_t i = first; i < first + BLOCK; ++i) {
    acc += t.at[static_cast<size_t>(i)];
    if (!pred(t.keys[i], acc)) break;
    j = i;
    through = acc;
  }
  next = acc;
  return j;
}

template <class Pred>
int32_t lastwhere(const tree& t, Pred pred, node& through) {
  node next;
  return lastwhere(t, pred, through, next);
}


// bs1's result from the last key j of [lo, hi] where F >= v (-1: none) and
// the totals at of the keys up to it.
int64_t finish1(const tree& t, int64_t v, int32_t j, const node& at, int32_t lo, int32_t hi, int32_t* out) {
  const node all = t.root();
  // F is linear on [a, b] and x lies there; b stops short of the next key.
  const int64_t a = j < 0 ? lo : t.keys[j];
  const int64_t b = j + 1 < t.k ? std::min<int64_t>(hi, t.keys[j + 1] - 1) : hi;
  const auto f = [&](int64_t x) { return lin(x, at, all); };
  int64_t x = lo;
  if (static_cast<int64_t>(f(a)) >= v) {
    const auto fall = static_cast<uint64_t>(all.cnt - 2 * at.cnt);  // F's fall per step, >= 0
    const uint64_t steps = fall == 0 ? UINT64_MAX : (f(a) - static_cast<uint64_t>(v)) / fall;
    x = a + static_cast<int64_t>(std::min<uint64_t>(steps, static_cast<uint64_t>(b - a)));
  }
  return closer(v, static_cast<int32_t>(x), static_cast<int32_t>(x + 1), f, out);
}

// bs2's result from the last key j before the first key of [lo, hi] where
// F >= v (-1: none) and the totals at of the keys up to it.
int64_t finish2(const tree& t, int64_t v, int32_t j, const node& at, int32_t lo, int32_t hi, int32_t* out) {
  const node all = t.root();
  // F is linear on [a, b] and x lies there; a starts just past key j.
  const int64_t a = j < 0 ? lo : std::max<int64_t>(lo, t.keys[j] + 1);
  const int64_t b = j + 1 < t.k ? t.keys[j + 1] : hi;
  const auto f = [&](int64_t x) { return lin(x, at, all); };
  int64_t x = hi;
  if (static_cast<int64_t>(f(b)) >= v) {
    const uint64_t rise = 2 * at.cnt - all.cnt;  // F's rise per step, >= 0
    const uint64_t steps = rise == 0 ? UINT64_MAX : (f(b) - static_cast<uint64_t>(v)) / rise;
    x = b - static_cast<int64_t>(std::min<uint64_t>(steps, static_cast<uint64_t>(b - a)));
  }
  return closer(v, static_cast<int32_t>(x), static_cast<int32_t>(x - 1), f, out);
}

}  // namespace

int64_t cross1(const distindex& d, int64_t v, int32_t* out, int32_t lo, int32_t hi) {
  const tree& t = d.h1;
  assert(lo <= hi && lo <= t.keys[0] && convex(d));
  const node all = t.root();
  node at;
  // The last key of [lo, hi] where F is still at least v.
  const int32_t j = lastwhere(
      t, [&](int32_t key, const node& s) { return key <= hi && static_cast<int64_t>(lin(key, s, all)) >= v; },
      at);
  return finish1(t, v, j, at, lo, hi, out);
}

int64_t cross2(const distindex& d, int64_t v, int32_t* out, int32_t lo, int32_t hi) {
  const tree& t = d.h1;
  assert(lo <= hi && hi > t.keys[t.k - 1] && convex(d));
  const node all = t.root();
  node at;
  // The keys before the first key of [lo, hi] where F reaches v.
  const int32_t j = lastwhere(
      t, [&](int32_t key, const node& s) { return key < lo || static_cast<int64_t>(lin(key, s, all)) < v; }, at);
  return finish2(t, v, j, at, lo, hi, out);
}

namespace {

// Both halves through the given searches; the left wins ties.
template <class S1, class S2>
answer choose(distindex& d, int64_t v, S1 s1, S2 s2) {
  const int32_t middle = findmid(d);
  int32_t c1 = 0, c2 = 0;
  const int64_t sol1 = s1(d, v, &c1, LOW, middle);
  const int64_t sol2 = s2(d, v, &c2, middle, HIGH);
  if (sol1 > sol2) return {c2, sol2};
  return {c1, sol1};
}

}  // namespace

answer askliteral(distindex& d, int64_t v) { return choose(d, v, bs1, bs2); }

// With a positive total W and no negative weight, a key lies below the median
// exactly when twice the weight at or below it is at most W: that is the
// median descent's turn to the right. cross1's and cross2's conditions can
// then be stated without the median, and the median itself, where a finish
// needs it, is the key just after one of the two crossings.
answer askfast(distindex& d, int64_t v) {
  const tree& t = d.h1;
  const node all = t.root();
  if (all.cnt == 0) return choose(d, v, cross1, cross2);
  assert(convex(d));
  auto low = [&](const node& s) { return 2 * s.cnt <= all.cnt; };
  auto reach = [&](int32_t key, const node& s) { return static_cast<int64_t>(lin(key, s, all)) >= v; };

  // Left: the last key below the median where F >= v, or the median itself
  // when F reaches v there too (F does not rise up to it). The key after the
  // last one found is the median when it is not below it; W > 0 keeps the
  // last key from lying below the median, so that key exists.
  node at1, next1;
  int32_t j1 = lastwhere(t, [&](int32_t key, const node& s) { return low(s) && reach(key, s); }, at1, next1);
  const int32_t after1 = t.keys[j1 + 1];
  int32_t hi = after1;  // any bound at or past the key after j1 gives finish1 the same result
  if (!low(next1) && reach(after1, next1)) {
    j1 += 1;  // the median, where F >= v
    at1 = next1;
  }

  // Right: the last key that lies below the median or has F < v. When that
  // key lies below the median, the median is the key after it, and finish2's
  // lower bound; when it lies at or past the median, any bound up to it does.
  node at2, next2;
  const int32_t j2 =
      lastwhere(t, [&](int32_t key, const node& s) { return low(s) || !reach(key, s); }, at2, next2);
  const int32_t lo = j2 < 0 || low(at2) ? t.keys[j2 + 1] : t.keys[j2];

  int32_t c1 = 0, c2 = 0;
  const int64_t sol1 = finish1(t, v, j1, at1, LOW, hi, &c1);
  const int64_t sol2 = finish2(t, v, j2, at2, lo, HIGH, &c2);
  if (sol1 > sol2) return {c2, sol2};
  return {c1, sol1};
}

answer ask(distindex& d, int64_t v) { return convex(d) ? askfast(d, v) : askliteral(d, v); }

}  // namespace ct
