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
  // Key i of h1 is key K - 1 - i of h2.
  const auto was = static_cast<int64_t>(d.h1.nd[static_cast<size_t>(d.h1.k + i)].cnt);
  addleaf(d.h1, i, w);
  addleaf(d.h2, d.h2.k - 1 - i, w);
  const auto now = static_cast<int64_t>(d.h1.nd[static_cast<size_t>(d.h1.k + i)].cnt);
  d.negkeys += (now < 0) - (was < 0);
}

int64_t find(const distindex& d, int32_t x) {
  assert(x > INT32_MIN + TOP);
  // Downward part in mirrored coordinates: w x ((TOP - p) - (TOP - x)) over p <= x.
  const int64_t down = find2(d.h2, TOP - x, TOP);
  const int64_t up = find2(d.h1, x, TOP);
  return static_cast<int64_t>(static_cast<uint64_t>(down) + static_cast<uint64_t>(up));
}

int32_t findm(const tree& t) {
  // aL and aR: the weight known to lie left and right of node n's run.
  uint64_t aL = 0, aR = 0;
  size_t n = 1;
  const auto k = static_cast<size_t>(t.k);
  while (n < k) {
    const uint64_t l = t.nd[2 * n].cnt, r = t.nd[2 * n + 1].cnt;
    if (static_cast<int64_t>(l + aL) > static_cast<int64_t>(r + aR)) {
      aR += r;
      n = 2 * n;
    } else {
      aL += l;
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
