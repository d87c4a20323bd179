// The tree's descents, the stored layout against the binary one it stands
// for, at K = 2^17, 2^20 and 2^24 keys: the median walk, the totals below a
// point (F there follows from them in a few operations), a bisection with F
// by a descent at each probe and with each probe decided by bounds, and an
// update. Each tree holds a weight at one key in two, random, as a long log
// leaves it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bintree.h"
#include "index/tree.h"

namespace {

struct trees {
  std::vector<int32_t> keys;
  ct::table<int32_t> table;
  ct::tree stored;
  std::unique_ptr<bintree::tree> binary;
  std::vector<int32_t> points;  // random points inside the keys' span
};

trees& at(int log2k) {
  static std::map<int, std::unique_ptr<trees>> made;
  auto& t = made[log2k];
  if (t) return *t;
  t = std::make_unique<trees>();
  const size_t k = size_t{1} << log2k;
  for (size_t i = 0; i < k; ++i) t->keys.push_back(static_cast<int32_t>(2 * i));
  t->table.assign(t->keys.begin(), t->keys.end());
  ct::build(t->stored, t->table);
  t->binary = std::make_unique<bintree::tree>(t->keys);
  std::mt19937_64 rng(7);
  for (size_t n = 0; n < k / 2; ++n) {
    const size_t i = rng() % k;
    const auto w = static_cast<int32_t>(rng() % 1000 + 1);
    ct::update(t->stored, static_cast<int32_t>(i), t->keys[i], w);
    t->binary->update(i, w);
  }
  for (int n = 0; n < (1 << 16); ++n) t->points.push_back(static_cast<int32_t>(rng() % (2 * k)));
  return *t;
}

// The median walk's turn: left while the weight at or below the split
// outweighs the rest.
struct heavier {
  uint64_t all;
  bool operator()(int32_t, const ct::node& s) const { return static_cast<int64_t>(s.cnt) <= static_cast<int64_t>(all - s.cnt); }
};

void median_stored(benchmark::State& st) {
  const trees& t = at(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    ct::node before;
    benchmark::DoNotOptimize(t.stored.descend(heavier{t.stored.root().cnt}, before));
  }
}

void median_binary(benchmark::State& st) {
  const trees& t = at(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    ct::node before;
    benchmark::DoNotOptimize(t.binary->descend(heavier{t.binary->root().cnt}, before));
  }
}

void below_stored(benchmark::State& st) {
  const trees& t = at(static_cast<int>(st.range(0)));
  size_t n = 0;
  for (auto _ : st) benchmark::DoNotOptimize(ct::under(t.stored, t.points[n++ % t.points.size()]));
}

void below_binary(benchmark::State& st) {
  const trees& t = at(static_cast<int>(st.range(0)));
  size_t n = 0;
  for (auto _ : st) {
    const int32_t x = t.points[n++ % t.points.size()];
    ct::node before;
    benchmark::DoNotOptimize(t.binary->descend([x](int32_t key, const ct::node&) { return key < x; }, before));
    benchmark::DoNotOptimize(before);
  }
}

// F at x from the totals below it, as the search takes it.
int64_t f(int32_t x, const ct::node& below, const ct::node& all) {
  const auto ux = static_cast<uint64_t>(int64_t{x});
  return static_cast<int64_t>(ux * (2 * below.cnt - all.cnt) - 2 * below.sum + all.sum);
}

// The last point of [lo, hi] where ge, which holds on a prefix of them.
template <class Ge>
int32_t bisect(int32_t lo, int32_t hi, Ge ge) {
  while (lo != hi) {
    const int32_t m = lo + (hi - lo + 1) / 2;
    if (ge(m)) lo = m;
    else hi = m - 1;
  }
  return lo;
}

void bisection_stored(benchmark::State& st) {
  const trees& t = at(static_cast<int>(st.range(0)));
  const ct::node all = t.stored.root();
  size_t n = 0;
  for (auto _ : st) {
    const int64_t v = f(0, {}, all) / 2 + t.points[n++ % t.points.size()];
    benchmark::DoNotOptimize(bisect(0, t.keys.back(), [&](int32_t x) { return f(x, ct::under(t.stored, x), all) >= v; }));
  }
}

void bisection_binary(benchmark::State& st) {
  const trees& t = at(static_cast<int>(st.range(0)));
  const ct::node all = t.binary->root();
  size_t n = 0;
  for (auto _ : st) {
    const int64_t v = f(0, {}, all) / 2 + t.points[n++ % t.points.size()];
    benchmark::DoNotOptimize(bisect(0, t.keys.back(), [&](int32_t x) {
      ct::node before;
      t.binary->descend([x](int32_t key, const ct::node&) { return key < x; }, before);
      return f(x, before, all) >= v;
    }));
  }
}

// The same bisection with each probe's outcome from reaches, which stops at
// the first node on the probe's path that decides it, and walks on from the
// last probe's path: the literal bisections on a large tree take it.
void bisection_bounded(benchmark::State& st) {
  const trees& t = at(static_cast<int>(st.range(0)));
  const ct::node all = t.stored.root();
  size_t n = 0;
  for (auto _ : st) {
    const int64_t v = f(0, {}, all) / 2 + t.points[n++ % t.points.size()];
    ct::tree::cursor c;  // every probe lies past the first key, 0
    benchmark::DoNotOptimize(bisect(0, t.keys.back(), [&](int32_t x) { return t.stored.reaches(c, x, v); }));
  }
}

// The two walks at once that a query whose target lies inside F's range
// makes, one for each crossing: here the totals below two random points.
// Each pair's points hang on the pair before's keys, as a query waits on
// the one before it in a replay: independent walks would overlap, and the
// time would be their throughput, not a walk's.
void paired_stored(benchmark::State& st) {
  const trees& t = at(static_cast<int>(st.range(0)));
  size_t n = 0;
  int32_t ix[2] = {};
  for (auto _ : st) {
    n += 2 + static_cast<size_t>(ix[0] & ix[1] & 1);
    const int32_t x1 = t.points[n % t.points.size()], x2 = t.points[(n + 1) % t.points.size()];
    ct::node before[2];
    t.stored.descend2([x1](int32_t key, const ct::node&) { return static_cast<uint64_t>(key < x1); },
                      [x2](int32_t key, const ct::node&) { return static_cast<uint64_t>(key < x2); }, ix, before);
    benchmark::DoNotOptimize(ix);
    benchmark::DoNotOptimize(before);
  }
}

void update_stored(benchmark::State& st) {
  trees& t = at(static_cast<int>(st.range(0)));
  size_t n = 0;
  for (auto _ : st) {
    const auto i = static_cast<size_t>(t.points[n++ % t.points.size()]) / 2;
    ct::update(t.stored, static_cast<int32_t>(i), t.keys[i], static_cast<int32_t>(n & 1) * 2 - 1);
  }
}

void update_binary(benchmark::State& st) {
  trees& t = at(static_cast<int>(st.range(0)));
  size_t n = 0;
  for (auto _ : st) {
    const auto i = static_cast<size_t>(t.points[n++ % t.points.size()]) / 2;
    t.binary->update(i, static_cast<int32_t>(n & 1) * 2 - 1);
  }
}

#define SIZES ->Arg(17)->Arg(20)->Arg(24)
BENCHMARK(median_binary) SIZES;
BENCHMARK(median_stored) SIZES;
BENCHMARK(below_binary) SIZES;
BENCHMARK(below_stored) SIZES;
BENCHMARK(bisection_binary) SIZES;
BENCHMARK(bisection_stored) SIZES;
BENCHMARK(bisection_bounded) SIZES;
BENCHMARK(paired_stored) SIZES;
BENCHMARK(update_binary) SIZES;
BENCHMARK(update_stored) SIZES;

}  // namespace

BENCHMARK_MAIN();
