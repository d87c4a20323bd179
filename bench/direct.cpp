// The direct form of the algorithm, the baseline of the benchmarks: stdio
// reading and printing, 32-byte nodes that carry their keys, recursive tree
// routines, and F from two recursive range sums at every bisection step.
// Only what logs of any length need is added: the tables are sized from the
// log (K keys, the larger of 131,072 and the power of two that holds the
// positions), and the totals wrap through unsigned arithmetic.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Seeks, for each query v, an x whose F(x), the sum of weight x |x - position| over the adds
// before it, comes nearest v. The whole log is read first, because both trees are built once over
// all its positions, and is then replayed in order. An add updates two trees, one keyed by p and
// one by T - p; a query finds the weighted median and bisects on each side of it.
constexpr int32_t T = 1 << 24;
constexpr int32_t LOW = -(1 << 27), HIGH = 1 << 27;

struct op {
  int32_t type, pos, w;
  int64_t v;
};
struct node {
  int32_t lo, mid, hi;
  uint64_t cnt, sum;  // sum: weight x (key - lo) over the node's keys
};

std::vector<op> ss;
std::vector<int32_t> all1, all2;
std::vector<node> h1, h2;
int32_t K;
int32_t middle;

int cmp(const void* a, const void* b) { return *static_cast<const int32_t*>(a) - *static_cast<const int32_t*>(b); }

uint64_t wide(int32_t d) { return static_cast<uint64_t>(int64_t{d}); }

void build(node* t, const int32_t* keys, int32_t n, int32_t i, int32_t j) {
  const int32_t m = (i + j) / 2;
  t[n] = {keys[i], keys[m], keys[j], 0, 0};
  if (n < K) {
    build(t, keys, 2 * n, i, m);
    build(t, keys, 2 * n + 1, m + 1, j);
  }
}

void update(node* t, int32_t n, int32_t p, int32_t w) {
  t[n].cnt += wide(w);
  if (n >= K) return;
  if (t[n].mid < p) update(t, 2 * n + 1, p, w);
  else update(t, 2 * n, p, w);
  // Must follow the recursion, since it reads the child just changed. With weights 3 and 1 at keys
  // 5 and 9, the sum is (9 - 5) x 1 = 4.
  t[n].sum = wide(t[2 * n + 1].lo - t[n].lo) * t[2 * n + 1].cnt + t[2 * n].sum + t[2 * n + 1].sum;
}

uint64_t find2(const node* t, int32_t n, int32_t L, int32_t R) {
  const node& x = t[n];
  if (x.hi < L || x.lo > R) return 0;
  if (x.lo >= L && x.hi <= R) return wide(x.lo - L) * x.cnt + x.sum;
  const int32_t rl = t[2 * n + 1].lo;
  // The right part is measured from rl, so rl - L is added for its whole count. Hence no key above
  // R may carry weight, which holds for R = T while positions lie in 0..T.
  if (L < rl && rl <= R)
    return find2(t, 2 * n, L, rl - 1) + find2(t, 2 * n + 1, rl, R) + wide(rl - L) * t[2 * n + 1].cnt;
  if (rl > R) return find2(t, 2 * n, L, R);
  return find2(t, 2 * n + 1, L, R);
}

void upd(int32_t p, int32_t w) {
  update(h1.data(), 1, p, w);
  update(h2.data(), 1, T - p, w);
}

// F(x): h2 gives the positions p <= x, since T - p >= T - x, and h1 those p >= x; p = x adds 0 in
// both.
int64_t find(int32_t x) { return static_cast<int64_t>(find2(h2.data(), 1, T - x, T) + find2(h1.data(), 1, x, T)); }

int32_t findm(const node* t, int32_t n, uint64_t aL, uint64_t aR) {
  if (n >= K) return t[n].mid;
  const uint64_t l = t[2 * n].cnt + aL, r = t[2 * n + 1].cnt + aR;
  // A tie goes right: equal weights at 5 and 9 give 9, and a tree without weight gives its last
  // key.
  if (static_cast<int64_t>(l) > static_cast<int64_t>(r)) return findm(t, 2 * n, aL, aR + t[2 * n + 1].cnt);
  return findm(t, 2 * n + 1, aL + t[2 * n].cnt, aR);
}

int32_t findmid() { return middle = findm(h1.data(), 1, 0, 0); }

int64_t dif2(int64_t a, int64_t b) {
  const uint64_t d = static_cast<uint64_t>(a) - static_cast<uint64_t>(b);
  return static_cast<int64_t>(static_cast<int64_t>(d) < 0 ? 0 - d : d);
}

int64_t bs1(int64_t v, int32_t* out, int32_t lo, int32_t hi) {
  int32_t a = lo, b = hi;
  while (a != b) {
    // Rounding up keeps m above a; rounding down would loop forever at b = a + 1.
    const int32_t m = (a + b + 1) / 2;
    if (find(m) >= v) a = m;
    else b = m - 1;
  }
  // F may step over v: with weight 3 at 5 and v = 4, a stops at 3, where F is 6, but F(4) = 3 is
  // nearer, so 4 is returned with 1.
  const int64_t d0 = dif2(find(a), v), d1 = dif2(find(a + 1), v);
  if (d0 <= d1) {
    *out = a;
    return d0;
  }
  *out = a + 1;
  return d1;
}

int64_t bs2(int64_t v, int32_t* out, int32_t lo, int32_t hi) {
  int32_t a = lo, b = hi;
  while (a != b) {
    const int32_t m = (a + b) / 2;
    if (find(m) >= v) b = m;
    else a = m + 1;
  }
  const int64_t d0 = dif2(find(a), v), d1 = dif2(find(a - 1), v);
  if (d0 <= d1) {
    *out = a;
    return d0;
  }
  *out = a - 1;
  return d1;
}

}  // namespace

int main() {
  op o{};
  while (std::scanf("%d", &o.type) == 1) {
    if (o.type == 1) std::scanf("%d %d", &o.pos, &o.w);
    else std::scanf("%lld", reinterpret_cast<long long*>(&o.v));
    ss.push_back(o);
    o = op{};
  }
  std::fclose(stdin);

  for (const op& x : ss)
    if (x.type == 1) all1.push_back(x.pos);
  if (all1.empty()) all1.push_back(0);
  std::qsort(all1.data(), all1.size(), 4, cmp);
  all1.erase(std::unique(all1.begin(), all1.end()), all1.end());
  const auto ac1 = static_cast<int32_t>(all1.size());
  K = 1 << 17;
  while (K < ac1) K *= 2;
  all1.resize(static_cast<size_t>(K));
  // Padding keys keep rising so that descent by mid still works; they fill the leaves and carry no
  // weight.
  for (int32_t i = ac1; i < K; ++i) all1[static_cast<size_t>(i)] = all1[static_cast<size_t>(i) - 1] + 1;
  all2.resize(static_cast<size_t>(K));
  for (int32_t i = 0; i < K; ++i) all2[static_cast<size_t>(i)] = T - all1[static_cast<size_t>(K - 1 - i)];
  h1.resize(2 * static_cast<size_t>(K));
  h2.resize(2 * static_cast<size_t>(K));
  build(h1.data(), all1.data(), 1, 0, K - 1);
  build(h2.data(), all2.data(), 1, 0, K - 1);

  for (const op& x : ss) {
    if (x.type == 1) {
      upd(x.pos, x.w);
      continue;
    }
    findmid();
    int32_t c1 = 0, c2 = 0;
    int64_t best = bs1(x.v, &c1, LOW, middle);
    const int64_t sol2 = bs2(x.v, &c2, middle, HIGH);
    // On equal distance the left answer stays: weight 1 at 5 and v = 2 print 3, not 7.
    if (best > sol2) {
      best = sol2;
      c1 = c2;
    }
    std::printf("%d %lld\n", c1, static_cast<long long>(best));
  }
  return 0;
}
