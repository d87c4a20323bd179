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

int64_t plain1(const distindex& d, int64_t v, int32_t* out, int32_t lo, int32_t hi) {
  // Within the search range the midpoints and neighbours fit in 32 bits.
  assert(LOW <= lo && lo <= hi && hi <= HIGH);
  int32_t a = lo, b = hi;
  // Invariant: F >= v at a, or a == lo; F < v past b, or b == hi.
  while (a != b) {
    const int32_t m = (a + b + 1) / 2;
    if (find(d, m) >= v) a = m;
    else b = m - 1;
  }
  return closer(v, a, a + 1, [&](int32_t x) { return find(d, x); }, out);
}

int64_t plain2(const distindex& d, int64_t v, int32_t* out, int32_t lo, int32_t hi) {
  assert(LOW <= lo && lo <= hi && hi <= HIGH);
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
// when there is none, for a pred that holds on a prefix of the keys, from the
// key i that a prefix walk for pred reached and the totals before it of the
// keys before i; through receives the totals of the keys up to j, and next
// those up to the index after it when that one is a key.
template <class Pred>
int32_t lastwhere(const tree& t, Pred pred, int32_t i, const node& before, node& through, node& next) {
  next = before + t.at(i);
  // The key reached is the first where pred fails, unless it holds everywhere.
  const bool holds = pred(t.key(i), next);
  through = holds ? next : before;
  return holds ? i : i - 1;
}

// How many steps F, from f >= v and changing by per each step toward v,
// takes before it passes below v, at most span.
uint64_t stepsabove(uint64_t f, int64_t v, uint64_t per, uint64_t span) {
  return per == 0 ? span : std::min(span, (f - static_cast<uint64_t>(v)) / per);
}

// bs1's result from the last key j of [lo, hi] where F >= v (-1: none) and
// the totals at of the keys up to it.
int64_t finish1(const tree& t, int64_t v, int32_t j, const node& at, int32_t lo, int32_t hi, int32_t* out) {
  const node all = t.root();
  // F is linear on [a, b] and x lies there; b stops short of the next key.
  const int64_t a = j < 0 ? lo : t.key(j);
  const int64_t b = j + 1 < t.k() ? std::min<int64_t>(hi, t.key(j + 1) - 1) : hi;
  const auto f = [&](int64_t x) { return lin(x, at, all); };
  int64_t x = lo;
  if (static_cast<int64_t>(f(a)) >= v) {
    x = a;
    if (b > a) {  // else the division can only give a
      const auto fall = static_cast<uint64_t>(all.cnt - 2 * at.cnt);  // F's fall per step, >= 0
      x = a + static_cast<int64_t>(stepsabove(f(a), v, fall, static_cast<uint64_t>(b - a)));
    }
  }
  return closer(v, static_cast<int32_t>(x), static_cast<int32_t>(x + 1), f, out);
}

// bs2's result from the last key j before the first key of [lo, hi] where
// F >= v (-1: none) and the totals at of the keys up to it.
int64_t finish2(const tree& t, int64_t v, int32_t j, const node& at, int32_t lo, int32_t hi, int32_t* out) {
  const node all = t.root();
  // F is linear on [a, b] and x lies there; a starts just past key j.
  const int64_t a = j < 0 ? lo : std::max<int64_t>(lo, t.key(j) + 1);
  const int64_t b = j + 1 < t.k() ? t.key(j + 1) : hi;
  const auto f = [&](int64_t x) { return lin(x, at, all); };
  int64_t x = hi;
  if (static_cast<int64_t>(f(b)) >= v) {
    x = b;
    if (b > a) {  // else the division can only give b
      const uint64_t rise = 2 * at.cnt - all.cnt;  // F's rise per step, >= 0
      x = b - static_cast<int64_t>(stepsabove(f(b), v, rise, static_cast<uint64_t>(b - a)));
    }
  }
  return closer(v, static_cast<int32_t>(x), static_cast<int32_t>(x - 1), f, out);
}

// The halves' results weighed against each other: the closer wins, the left
// on a tie.
answer better(int32_t c1, int64_t sol1, int32_t c2, int64_t sol2) {
  if (sol1 > sol2) return {c2, sol2};
  return {c1, sol1};
}

// The answer while no weight is placed at any key: F is 0 everywhere and the
// median is the last key. For v <= 0 both bisections end on the median; for
// v > 0 they end on their outer bounds, and the left one wins the tie.
answer flat(const tree& t, int64_t v) { return {v <= 0 ? t.key(t.k() - 1) : LOW, dif2(0, v)}; }

// Where the literal steps of bs1 end on [a, b] (a < b), for F(a + t) =
// fa + t slope on all of it, when those values stay inside 64 bits: F is
// then monotone there, and the steps follow it in one go. Falling, the
// steps keep the points of (a, b] where F >= v, a prefix of them; rising,
// the first probe's outcome is every later probe's, so the steps run to b
// or back to a. Returns false, x unset, where F may wrap between a and b;
// ge tests F >= v at a point.
template <class Ge>
bool straight1(int32_t a, int32_t b, int64_t fa, int64_t slope, int64_t v, Ge ge, int32_t& x) {
  int64_t end = 0;
  if (__builtin_mul_overflow(slope, int64_t{b} - a, &end) || __builtin_add_overflow(fa, end, &end)) return false;
  if (slope > 0) {
    x = ge((a + b + 1) / 2) ? b : a;
  } else if (fa < v) {
    x = a;
  } else {
    x = a + static_cast<int32_t>(stepsabove(static_cast<uint64_t>(fa), v, 0 - static_cast<uint64_t>(slope), static_cast<uint64_t>(b - a)));
  }
  return true;
}

// The same for bs2's steps, with fb = F(b) and F(b - t) = fb - t slope:
// rising, the steps keep the points of [a, b) where F >= v, a suffix of
// them; falling, the first probe's outcome decides.
template <class Ge>
bool straight2(int32_t a, int32_t b, int64_t fb, int64_t slope, int64_t v, Ge ge, int32_t& x) {
  int64_t end = 0;
  if (__builtin_mul_overflow(slope, int64_t{b} - a, &end) || __builtin_sub_overflow(fb, end, &end)) return false;
  if (slope < 0) {
    x = ge(a + (b - a) / 2) ? a : b;
  } else if (fb < v) {
    x = b;
  } else {
    x = b - static_cast<int32_t>(stepsabove(static_cast<uint64_t>(fb), v, static_cast<uint64_t>(slope), static_cast<uint64_t>(b - a)));
  }
  return true;
}

// bs1's steps once no key lies strictly inside [a, b]: F is lin(x, at) on
// all of it, and only b can be a key. The probe after each outcome of a
// turn is weighed beside it, so that the three multiplies overlap, and the
// turns, as random as the targets, are taken by masks. Once F runs from a
// to b without wrapping, the turns left are known at once. Each round waits
// on the one before, so the state is a value of its own, whose rounds can
// run beside the other half's.
struct keyless1 {
  node at, all;
  int64_t v;
  int32_t a, b;
  // Two turns; false once the interval is one point.
  bool round() {
    const auto ge = [&](int32_t x) { return static_cast<int64_t>(lin(x, at, all)) >= v; };
    if (a == b) return false;
    if (int32_t x; straight1(a, b, static_cast<int64_t>(lin(a, at, all)), static_cast<int64_t>(2 * at.cnt - all.cnt), v, ge, x)) {
      a = b = x;
      return false;
    }
    const int32_t mid = (a + b + 1) / 2;
    const int32_t up = (mid + b + 1) / 2, down = (a + mid) / 2;
    // Masks of all ones for true: the compiler would branch on selects.
    const int32_t p = -static_cast<int32_t>(ge(mid)), pu = -static_cast<int32_t>(ge(up)),
                  pd = -static_cast<int32_t>(ge(down));
    const int32_t a1 = a + ((mid - a) & p), b1 = b + ((mid - 1 - b) & ~p);
    const int32_t m2 = down + ((up - down) & p);
    const int32_t more = -static_cast<int32_t>(a1 != b1), p2 = (pd & ~p) | (pu & p);
    a = a1 + ((m2 - a1) & p2 & more);
    b = b1 + ((m2 - 1 - b1) & ~p2 & more);
    return a != b;
  }
};

// The same for bs2's steps once no key lies in [a, b): the keys below any
// probe are those below b, and F is lin(x, below) on all of it.
struct keyless2 {
  node below, all;
  int64_t v;
  int32_t a, b;
  bool round() {
    const auto ge = [&](int32_t x) { return static_cast<int64_t>(lin(x, below, all)) >= v; };
    if (a == b) return false;
    if (int32_t x; straight2(a, b, static_cast<int64_t>(lin(b, below, all)), static_cast<int64_t>(2 * below.cnt - all.cnt), v, ge, x)) {
      a = b = x;
      return false;
    }
    const int32_t mid = a + (b - a) / 2;
    const int32_t down = a + (mid - a) / 2, up = mid + 1 + (b - mid - 1) / 2;
    const int32_t p = -static_cast<int32_t>(ge(mid)), pd = -static_cast<int32_t>(ge(down)),
                  pu = -static_cast<int32_t>(ge(up));
    const int32_t a1 = a + ((mid + 1 - a) & ~p), b1 = b + ((mid - b) & p);
    const int32_t m2 = up + ((down - up) & p);
    const int32_t more = -static_cast<int32_t>(a1 != b1), p2 = (pu & ~p) | (pd & p);
    b = b1 + ((m2 - b1) & p2 & more);
    a = a1 + ((m2 + 1 - a1) & ~p2 & more);
    return a != b;
  }
};

// bs1 as a walk of steps, so that the other half can share its descents and
// its rounds: next runs the steps that need no descent and says which probe
// m needs one, apply takes that descent's result, keyless hands over the
// steps once no probe needs one and close takes back their end, and finish
// weighs the end.
class left {
 public:
  // The walk of [lo, hi] from where(t, lo + 1): i and the totals before it.
  left(const tree& t, int64_t v, int32_t lo, int32_t hi, int32_t i, const node& before)
      : t_(t), all_(t.root()), v_(v), k_(t.k()), at_(before), ia_(i), ib_(t.k()), a_(lo), b_(hi) {}
  // True with m the probe that needs F by a descent; false once none does:
  // no key then lies strictly inside [a, b], and keyless ends the walk.
  bool next(int32_t& m) {
    while (a_ != b_ && ib_ > ia_) {
      m = (a_ + b_ + 1) / 2;
      // A probe before the first key above a has the keys at or below a
      // below it, and needs no descent.
      if (t_.key(ia_) < m) return true;
      apply(m, ia_, at_);
    }
    return false;
  }
  // The walk left once next has found no probe that needs a descent, and
  // its end taken back.
  keyless1 keyless() const { return {at_, all_, v_, a_, b_}; }
  void close(const keyless1& k) {
    a_ = b_ = k.a;
    take(k.a);
  }
  // Applies F at probe m from the descent that found i, the first key not
  // below m, and before, the totals of the keys below it.
  void apply(int32_t m, int32_t i, const node& before) {
    if (static_cast<int64_t>(lin(m, before, all_)) >= v_) {
      a_ = m;
      at_ = before;
      ia_ = i;
      take(m);
    } else {
      b_ = m - 1;
      ib_ = i - (i > 0 && t_.key(i - 1) == b_);
    }
  }
  int64_t finish(int32_t* out) const {
    return closer(v_, a_, a_ + 1, [&](int32_t x) { return lin(x, at_, all_); }, out);
  }

 private:
  // Raises at and ia by the key at m, if m is the next key above a.
  void take(int32_t m) {
    if (ia_ < k_ && t_.key(ia_) == m) at_ += t_.at(ia_++);
  }
  const tree& t_;
  const node all_;
  const int64_t v_;
  const int32_t k_;
  // at: the totals of the keys at or below a, and ia how many they are;
  // ib: at least the number of keys below b. When ib <= ia no key lies
  // strictly between a and b, and F is lin(x, at) for x in [a, b + 1].
  node at_;
  int32_t ia_, ib_;
  int32_t a_, b_;
};

// bs2 as a walk of steps, as left is bs1's.
class right {
 public:
  // The walk of [lo, hi] from where(t, hi).
  right(const tree& t, int64_t v, int32_t lo, int32_t hi, int32_t i, const node& before)
      : t_(t), all_(t.root()), v_(v), k_(t.k()), below_(before), ib_(i), a_(lo), b_(hi) {}
  bool next(int32_t& m) {
    while (a_ != b_ && ib_ > ia_) {
      m = a_ + (b_ - a_) / 2;
      // A probe past the last key below b has those keys below it.
      if (t_.key(ib_ - 1) >= m) return true;
      apply(m, ib_, below_);
    }
    return false;
  }
  keyless2 keyless() const {
    assert(a_ == b_ || ib_ == 0 || t_.key(ib_ - 1) < a_);
    return {below_, all_, v_, a_, b_};
  }
  void close(const keyless2& k) { a_ = b_ = k.a; }
  void apply(int32_t m, int32_t i, const node& before) {
    if (static_cast<int64_t>(lin(m, before, all_)) >= v_) {
      b_ = m;
      below_ = before;
      ib_ = i;
    } else {
      a_ = m + 1;
      ia_ = i + (i < k_ && t_.key(i) == m);
    }
  }
  int64_t finish(int32_t* out) const {
    return closer(v_, a_, a_ - 1, [&](int32_t x) { return lin(x, below_, all_); }, out);
  }

 private:
  const tree& t_;
  const node all_;
  const int64_t v_;
  const int32_t k_;
  // below: the totals of the keys below b, and ib how many they are; ia: at
  // most the number of keys below a. When ib <= ia no key lies strictly
  // between a and b, and F is lin(x, below) for x in [a - 1, b].
  node below_;
  int32_t ib_, ia_ = 0;
  int32_t a_, b_;
};

// Whether F at x is at least v, exactly, on a tree where t.bounded(), by
// c's walk where x lies inside the keys' span. Inlined into the steps, whose
// turns the compiler then takes without a call's branches around them.
[[gnu::always_inline]] inline bool reach(const tree& t, tree::cursor& c, const node& all, int64_t v, int32_t x) {
  if (x <= t.key(0)) return static_cast<int64_t>(lin(x, {}, all)) >= v;
  if (x > t.key(t.k() - 1)) return static_cast<int64_t>(lin(x, all, all)) >= v;
  return t.reaches(c, x, v);
}

// The steps of bs1 and bs2, both halves' in turn, where the tree is
// bounded() and fewer than 2^32 adds keep every key's total inside 64
// bits, as bounded() reckons them: each probe's outcome is reach's, which
// reads the tree's top alone far from where F crosses v, where a descent
// would wait on the lower levels and a block, past the caches of a large
// tree. The walks above then only weigh the ends: the literal steps from a
// point on depend on the interval alone.
void coarse(const distindex& d, int64_t v, int32_t& a1, int32_t& b1, int32_t& a2, int32_t& b2) {
  const tree& t = d.h1;
  if (!d.narrow || !t.bounded()) return;
  const node all = t.root();
  const int32_t first = t.key(0), last = t.key(t.k() - 1);
  tree::cursor c1, c2;
  while (a1 != b1 || a2 != b2) {
    if (a1 != b1) {
      if (b1 <= first || a1 >= last) {
        // No key strictly inside: the rounds without descents end it.
        keyless1 k{b1 <= first ? node{} : all, all, v, a1, b1};
        while (k.round()) {
        }
        a1 = b1 = k.a;
      } else {
        const int32_t m = (a1 + b1 + 1) / 2;
        if (reach(t, c1, all, v, m)) a1 = m;
        else b1 = m - 1;
      }
    }
    if (a2 != b2) {
      if (b2 <= first || a2 > last) {
        keyless2 k{b2 <= first ? node{} : all, all, v, a2, b2};
        while (k.round()) {
        }
        a2 = b2 = k.a;
      } else {
        const int32_t m = a2 + (b2 - a2) / 2;
        if (reach(t, c2, all, v, m)) b2 = m;
        else a2 = m + 1;
      }
    }
  }
}

// Runs h's steps that need a descent, each probe by a descent of its own.
// A probe that next has already named is named again: next moves nothing
// while it waits on a descent.
template <class Half>
void descents(const tree& t, Half& h) {
  for (int32_t m; h.next(m);) {
    node before;
    const int32_t i = where(t, m, before);
    h.apply(m, i, before);
  }
}

// Runs h's steps to its end.
template <class Half>
void rest(const tree& t, Half& h) {
  descents(t, h);
  auto k = h.keyless();
  while (k.round()) {
  }
  h.close(k);
}

}  // namespace

// The bisections probe the same points as plain1 and plain2 and take the
// same turns; only F is had more cheaply. With L the keys at or below a
// point x and the keys above it at or above x, F(x) = lin(x, totals of L).
// So one pair of totals gives F on a whole stretch between two keys: once no
// key lies strictly inside [a, b], every later probe and both neighbours of
// the end are arithmetic on the totals already held.

int64_t bs1(const distindex& d, int64_t v, int32_t* out, int32_t lo, int32_t hi) {
  assert(LOW <= lo && lo <= hi && hi <= HIGH);
  int32_t a2 = 0, b2 = 0;
  coarse(d, v, lo, hi, a2, b2);
  node before;
  const int32_t i = where(d.h1, int64_t{lo} + 1, before);
  left h(d.h1, v, lo, hi, i, before);
  rest(d.h1, h);
  return h.finish(out);
}

int64_t bs2(const distindex& d, int64_t v, int32_t* out, int32_t lo, int32_t hi) {
  assert(LOW <= lo && lo <= hi && hi <= HIGH);
  int32_t a1 = 0, b1 = 0;
  coarse(d, v, a1, b1, lo, hi);
  node before;
  const int32_t i = where(d.h1, hi, before);
  right h(d.h1, v, lo, hi, i, before);
  rest(d.h1, h);
  return h.finish(out);
}

namespace {

// Both halves, split at the median, through the given bisections.
template <class Left, class Right>
answer halves(const distindex& d, int64_t v, Left left, Right right) {
  const int32_t middle = findmid(d);
  int32_t c1 = 0, c2 = 0;
  const int64_t sol1 = left(d, v, &c1, LOW, middle);
  const int64_t sol2 = right(d, v, &c2, middle, HIGH);
  return better(c1, sol1, c2, sol2);
}

// The first keys not below x1 and x2, and the totals of the keys below
// each: where's two descents, walked at once when both are needed.
void where2(const tree& t, int32_t x1, int32_t x2, int32_t (&i)[2], node (&before)[2]) {
  const auto inside = [&](int32_t x) { return x > t.key(0) && x <= t.key(t.k() - 1); };
  if (inside(x1) && inside(x2)) {
    t.descend2([x1](int32_t key, const node&) { return static_cast<uint64_t>(key < x1); },
               [x2](int32_t key, const node&) { return static_cast<uint64_t>(key < x2); }, i, before);
    return;
  }
  i[0] = where(t, x1, before[0]);
  i[1] = where(t, x2, before[1]);
}

}  // namespace

// The two halves step by step side by side. Where both need a descent at
// once, the two walk together without branches, and their loads overlap:
// that pays when the probes land anywhere, as they do for a target above F
// at the median. For one at or below it both halves close in on the median,
// each probe's walk much like the last, and branching walks, which the
// processor then predicts, are quicker.
answer askliteral(const distindex& d, int64_t v) {
  const tree& t = d.h1;
  node below;
  int32_t mi = median(d, below);  // kept while no key is negative
  if (mi < 0) mi = midindex(d, below);
  const int32_t middle = t.key(mi);
  int32_t a1 = LOW, b1 = middle, a2 = middle, b2 = HIGH;
  // On a tree that the caches hold, the walks' own descents and rounds
  // cost less.
  if (t.large()) coarse(d, v, a1, b1, a2, b2);
  // Both walks' first descents at once.
  int32_t start[2];
  node before0[2];
  where2(t, a1 + 1, b2, start, before0);
  left l(t, v, a1, b1, start[0], before0[0]);
  right r(t, v, a2, b2, start[1], before0[1]);
  int32_t m1 = 0, m2 = 0;
  bool more1 = l.next(m1), more2 = r.next(m2);
  const bool pair = static_cast<int64_t>(lin(middle, below + t.at(mi), t.root())) < v;
  while (pair && more1 && more2) {
    int32_t i[2];
    node before[2];
    where2(t, m1, m2, i, before);
    l.apply(m1, i[0], before[0]);
    r.apply(m2, i[1], before[1]);
    more1 = l.next(m1);
    more2 = r.next(m2);
  }
  descents(t, l);  // whichever half the pairs left unfinished
  descents(t, r);
  // The rounds without descents, both halves' at once: each round waits on
  // the one before, and the other half's fill the wait.
  keyless1 k1 = l.keyless();
  keyless2 k2 = r.keyless();
  // A half that has ended ends its round at once. Both are called each
  // time (|, not ||).
  while (static_cast<int>(k1.round()) | static_cast<int>(k2.round())) {
  }
  l.close(k1);
  r.close(k2);
  int32_t c1 = 0, c2 = 0;
  const int64_t sol1 = l.finish(&c1), sol2 = r.finish(&c2);
  return better(c1, sol1, c2, sol2);
}

answer askplain(const distindex& d, int64_t v) { return halves(d, v, plain1, plain2); }

// With a positive total W and no negative weight, a key lies below the median
// exactly when twice the weight at or below it is at most W: that is the
// median descent's turn to the right. The crossings' conditions can then be
// stated without the median, and the median itself, where a finish needs it,
// is the key just after one of the two crossings.
answer askfast(const distindex& d, int64_t v) {
  const tree& t = d.h1;
  assert(convex(d));
  const node all = t.root();
  if (all.cnt == 0) return flat(t, v);
  auto low = [&](const node& s) { return 2 * s.cnt <= all.cnt; };
  auto reach = [&](int32_t key, const node& s) { return static_cast<int64_t>(lin(key, s, all)) >= v; };

  // A target that F reaches at the median, its least, is reached on the
  // whole line: both crossings are the median m itself, as the descents below
  // would find. The left one weighs m against m + 1, the right one m against
  // m - 1, each on the totals of its side of m. For a target of 0 or more no
  // distance wraps (F stays below 2^63 here), and since F rises away from m
  // on either side, m is the closer point of both halves.
  node before;
  if (const int32_t m = median(d, before); m >= 0) {
    const node through = before + t.at(m);
    const auto least = static_cast<int64_t>(lin(t.key(m), through, all));
    if (least >= v) {
      if (v >= 0) return {t.key(m), least - v};
      int32_t c1 = 0, c2 = 0;
      const int64_t sol1 = finish1(t, v, m, through, LOW, t.key(m), &c1);
      const int64_t sol2 = finish2(t, v, m - 1, before, t.key(m), HIGH, &c2);
      return better(c1, sol1, c2, sol2);
    }
  }

  // A crossing beyond the keys needs no walk: F falls to the first key and
  // rises from the last, so where F is below v at the first key the left
  // walk would end before it, and where it is below v at the last key the
  // right walk would end on it, with every key's totals.
  const bool before1 = static_cast<int64_t>(lin(t.key(0), {}, all)) < v;
  const bool past2 = static_cast<int64_t>(lin(t.key(t.k() - 1), all, all)) < v;

  // The walks left, at once where there are two. The left: the last key
  // below the median where F >= v. The right: the last key that lies below
  // the median or has F < v.
  auto left = [&](int32_t key, const node& s) { return static_cast<uint64_t>(low(s)) & static_cast<uint64_t>(reach(key, s)); };
  auto right = [&](int32_t key, const node& s) { return static_cast<uint64_t>(low(s)) | static_cast<uint64_t>(!reach(key, s)); };
  int32_t ix[2] = {};
  node walked[2];
  if (!before1 && !past2) t.descend2(left, right, ix, walked);
  else if (!before1) ix[0] = t.descend<true>(left, walked[0]);
  else if (!past2) ix[1] = t.descend<true>(right, walked[1]);

  // Left: the key found, or the median itself when F reaches v there too (F
  // does not rise up to it). The key after the one found is the median when
  // it is not below it; W > 0 keeps the last key from lying below the
  // median, so that key exists.
  node at1, next1;
  int32_t j1 = -1, hi = t.key(0);  // any bound at or past the key after j1 gives finish1 the same result
  if (!before1) {
    j1 = lastwhere(t, left, ix[0], walked[0], at1, next1);
    const int32_t after1 = t.key(j1 + 1);
    hi = after1;
    if (!low(next1) && reach(after1, next1)) {
      j1 += 1;  // the median, where F >= v
      at1 = next1;
    }
  }

  // Right: when the key found lies below the median, the median is the key
  // after it, and finish2's lower bound; when it lies at or past the median,
  // any bound up to it does.
  node at2 = all, next2;
  int32_t j2 = t.k() - 1, lo = t.key(j2);
  if (!past2) {
    j2 = lastwhere(t, right, ix[1], walked[1], at2, next2);
    lo = j2 < 0 || low(at2) ? t.key(j2 + 1) : t.key(j2);
  }

  int32_t c1 = 0, c2 = 0;
  const int64_t sol1 = finish1(t, v, j1, at1, LOW, hi, &c1);
  const int64_t sol2 = finish2(t, v, j2, at2, lo, HIGH, &c2);
  return better(c1, sol1, c2, sol2);
}

answer ask(const distindex& d, int64_t v) { return convex(d) ? askfast(d, v) : askliteral(d, v); }

}  // namespace ct
