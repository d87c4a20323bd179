#include "index/pair.h"

#include <cassert>

namespace ct {

void setup(distindex& d, const oplog& ss) {
  makekeys(ss, d.kt);
  build(d.h1, d.kt.all1);
  build(d.h2, d.kt.all2);
  d.middle = 0;
  d.negkeys = 0;
  d.narrow = ss.adds() < (uint64_t{1} << 32);
}

void upd(distindex& d, int32_t p, int32_t w) {
  const int32_t i = below(d.h1, p);
  assert(i < d.h1.k && d.h1.keys[i] == p);
  updkey(d, i, w);
}

void updkey(distindex& d, int32_t i, int32_t w) {
  assert(0 <= i && i < d.h1.k);
  // Key i of h1 is key K - 1 - i of h2.
  const uint64_t was = total(d.h1, static_cast<size_t>(d.h1.k + i)).cnt;
  const uint64_t now = was + static_cast<uint64_t>(int64_t{w});
  addleaf(d.h1, i, w);
  addleaf(d.h2, d.h2.k - 1 - i, w);
  d.negkeys += (static_cast<int64_t>(now) < 0) - (static_cast<int64_t>(was) < 0);
}

int64_t find(const distindex& d, int32_t x) {
  assert(x > INT32_MIN + TOP);
  // The downward part, find2(h2, TOP - x, TOP), sums w x ((TOP - p) - (TOP - x))
  // over p <= x in mirrored coordinates; the upward part, find2(h1, x, TOP),
  // sums w x (p - x) over p >= x. Both trees are walked in one loop.
  node below1, below2;
  under2(d.h1, x, below1, d.h2, TOP - x, below2);
  const int64_t down = find2(below2, under(d.h2, int64_t{TOP} + 1), TOP - x);
  const int64_t up = find2(below1, under(d.h1, int64_t{TOP} + 1), x);
  return static_cast<int64_t>(static_cast<uint64_t>(down) + static_cast<uint64_t>(up));
}

int32_t findm(const tree& t) {
  // aL: the weight known to lie left of node n's run. The weight at or below
  // the left child's last key is aL plus the left child's; the rest of the
  // total lies above it.
  const uint64_t all = t.root().cnt;
  uint64_t aL = 0;
  size_t n = 1;
  const auto k = static_cast<size_t>(t.k);
  while (n < k) {
    const uint64_t l = aL + t.nd[n].cnt;
    if (static_cast<int64_t>(l) > static_cast<int64_t>(all - l)) {
      n = 2 * n;
    } else {
      aL = l;
      n = 2 * n + 1;
    }
  }
  return t.keys[n - k];
}

int32_t findmid(distindex& d) { return d.middle = findm(d.h1); }

bool convex(const distindex& d) {
  return d.negkeys == 0 && d.narrow && static_cast<int64_t>(d.h1.root().cnt) < (int64_t{1} << 35);
}

}  // namespace ct
