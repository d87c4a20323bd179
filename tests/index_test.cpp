// The key tables, the distance tree, F and the median, through the library.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "bintree.h"
#include "index/distindex.h"
#include "search/search.h"

namespace {

constexpr int64_t T = ct::TOP;

// An index over the adds of ops, with those adds placed.
std::unique_ptr<ct::distindex> placed(const std::vector<std::pair<int32_t, int32_t>>& adds) {
  ct::oplog ss;
  for (auto [p, w] : adds) ss.push({1, p, w, 0});
  auto d = std::make_unique<ct::distindex>();
  ct::setup(*d, ss);
  for (auto [p, w] : adds) ct::upd(*d, p, w);
  return d;
}

// The adds of a range, counted a word of kind bits at a time, against the
// kinds one by one: ranges inside a word, across words and across chunks,
// and after a drop has rotated the chunks.
TEST(Log, AddsOfARangeCountAsOneByOne) {
  std::mt19937_64 rng(11);
  ct::oplog ss;
  const size_t n = 3 * ct::oplog::CHUNK + 1000;
  for (size_t i = 0; i < n; ++i)
    ss.push(rng() % 3 == 0 ? ct::op{1, 5, 2, 0} : ct::op{2, 0, 0, static_cast<int64_t>(i)});
  const auto check = [&] {
    const size_t size = ss.size();
    std::vector<size_t> before(size + 1, 0);  // before[i]: the adds of [0, i)
    for (size_t i = 0; i < size; ++i) before[i + 1] = before[i] + ss.isadd(i);
    const size_t edges[] = {0, 1, 63, 64, 65, 127, 128, ct::oplog::CHUNK - 1, ct::oplog::CHUNK, ct::oplog::CHUNK + 1, size - 1, size};
    for (size_t a : edges)
      for (size_t b : edges) {
        if (a <= b && b <= size) {
          ASSERT_EQ(ss.adds(a, b), before[b] - before[a]) << a << " " << b;
        }
      }
    for (int k = 0; k < 2000; ++k) {
      size_t a = rng() % (size + 1), b = rng() % (size + 1);
      if (a > b) std::swap(a, b);
      ASSERT_EQ(ss.adds(a, b), before[b] - before[a]) << a << " " << b;
    }
  };
  check();
  ss.drop(ct::oplog::CHUNK);
  for (size_t i = 0; i < 5000; ++i) ss.push(i % 2 ? ct::op{1, 7, 1, 0} : ct::op{2, 0, 0, 1});
  check();
}

TEST(Keys, Layout) {
  struct row {
    std::vector<int32_t> positions;
    std::vector<int32_t> first;  // the leading keys
    int32_t ac1;
    std::vector<int32_t> ranks;  // each add's key index
  };
  const row rows[] = {
      {{}, {0, 1, 2}, 1, {}},
      {{9, 5, 9, 0}, {0, 5, 9, 10, 11}, 3, {2, 1, 2, 0}},
      {{42, 42}, {42, 43, 44}, 1, {0, 0}},
      // Both ends of the domain, and neighbours across a 64-position word.
      {{16777216, 63, 64, 0, 4095, 4096}, {0, 63, 64, 4095, 4096, 16777216, 16777217}, 6, {5, 1, 2, 0, 3, 4}},
  };
  // From the log alone, and from positions that the adds of the log's first
  // operations marked as they were read, on one thread and on three.
  struct way {
    unsigned parts;
    int marked;  // -1: from the log alone
  };
  const way ways[] = {{1, -1}, {3, -1}, {1, 0}, {3, 0}, {1, 1}, {3, 2}, {3, 3}, {1, 5}, {3, 7}};
  for (const row& r : rows)
    for (const way& w : ways) {
      ct::oplog ss;
      for (int32_t p : r.positions) ss.push({1, p, 1, 0});
      ss.push({2, 0, 0, 5});
      if (w.marked > static_cast<int>(ss.size())) continue;
      SCOPED_TRACE(testing::Message() << r.positions.size() << " adds, " << w.parts << " parts, marked " << w.marked);
      ct::keytable kt;
      if (w.marked < 0) {
        ct::makekeys(ss, kt, w.parts);
      } else {
        ct::positions at(false, 3, true);
        at.share(ss, 0, static_cast<size_t>(w.marked));
        ct::makekeys(ss, at, static_cast<size_t>(w.marked), kt, w.parts);
      }
      ASSERT_EQ(kt.k(), 131072);
      EXPECT_EQ(kt.ac1, r.ac1);
      EXPECT_EQ(std::vector<int32_t>(kt.all1.begin(), kt.all1.begin() + static_cast<long>(r.first.size())), r.first);
      EXPECT_EQ(kt.all1.back(), kt.all1[static_cast<size_t>(r.ac1) - 1] + 131072 - r.ac1);
      std::vector<int32_t> keyed;
      for (size_t i = 0; i < ss.size(); ++i)
        if (ss.isadd(i)) keyed.push_back(ss.key(i));
      EXPECT_EQ(keyed, r.ranks);
    }
}

TEST(Keys, TableGrowsToThePowerOfTwoAboveThePositions) {
  for (int32_t distinct : {131072, 131073, 300000}) {
    ct::oplog ss;
    for (int32_t p = 0; p < distinct; ++p) ss.push({1, p * 3, 1, 0});
    ct::keytable kt;
    ct::makekeys(ss, kt);
    EXPECT_EQ(kt.k(), distinct <= 131072 ? 131072 : distinct <= 262144 ? 262144 : 524288);
    EXPECT_EQ(kt.all1[static_cast<size_t>(distinct) - 1], (distinct - 1) * 3);
    EXPECT_EQ(kt.all1.back(), (distinct - 1) * 3 + kt.k() - distinct);
    for (int32_t j = 0; j < distinct; j += 997) ASSERT_EQ(ss.key(static_cast<size_t>(j)), j);
  }
}

TEST(Tree, FreshAndCancelledTreesAreZero) {
  auto d = placed({});
  EXPECT_EQ(ct::find2(d->h1, -10, ct::TOP), 0);
  ct::upd(*d, 0, 5);
  ct::upd(*d, 0, -5);
  // Every key, and every run of keys a descent can sum, is back to zero.
  const auto zero = [](const ct::node& n) { return n.cnt == 0 && n.sum == 0; };
  EXPECT_TRUE(zero(d->h1.root()));
  for (int32_t i = 0; i < d->h1.k(); ++i) {
    ASSERT_TRUE(zero(d->h1.at(i))) << i;
    ASSERT_TRUE(zero(ct::under(d->h1, d->h1.key(i)))) << i;
  }
}

// A part's starting state, its weights placed without the levels and then
// settled, at once or slice by slice, against the same adds placed one by
// one: every stored level, seen through the descent to every key, the count
// of negative keys, the median kept, and the bounded test of F against a
// target, on both, against F from the descent. Keys spread over the whole
// table, weights of both signs and magnitudes that wrap.
TEST(Tree, SettledStatesMatchAddsOneByOne) {
  std::mt19937_64 rng(17);
  // Round 3's keys are mostly negative, so that a node's sum of magnitudes
  // is far from its total.
  for (int round = 0; round < 4; ++round) {
    ct::oplog ss;
    std::vector<std::pair<int32_t, int32_t>> adds;
    const int distinct = round == 0 ? 131072 : 5000;
    for (int i = 0; i < 20000; ++i) {
      const auto p = static_cast<int32_t>((rng() % static_cast<uint64_t>(distinct)) * static_cast<uint64_t>(ct::TOP / distinct));
      const int32_t w = round == 2 ? static_cast<int32_t>(rng())
                                   : static_cast<int32_t>(rng() % 1000) - (round == 1 ? 300 : round == 3 ? 800 : 0);
      ss.push({1, p, w, 0});
      adds.push_back({p, w});
    }
    auto one = std::make_unique<ct::distindex>();
    ct::setup(*one, ss);
    for (size_t i = 0; i < ss.size(); ++i) ct::apply(*one, ss, i);
    // Settled at once, and in slices of every size down to a block, each
    // slice's levels first and then those above them.
    const auto k = static_cast<unsigned>(one->h1.k());
    for (const unsigned slices : {0U, 1U, 2U, 64U, k / ct::BLOCK}) {
      auto part = std::make_unique<ct::distindex>();
      ct::shape(*part, *one);
      for (size_t i = 0; i < ss.size(); ++i) ct::place(*part, ss.key(i), ss.w(i));
      if (slices == 0) {
        ct::settle(*part);
      } else {
        ct::presettle(*part);
        std::vector<ct::slicesums> sums(slices);
        for (unsigned c = 0; c < slices; ++c)
          sums[c] = ct::settleslice(*part, static_cast<int32_t>(k / slices * c), static_cast<int32_t>(k / slices * (c + 1)));
        ct::settleslices(*part, sums.data(), slices);
      }
      SCOPED_TRACE("round " + std::to_string(round) + ", slices " + std::to_string(slices));
      const ct::tree& a = one->h1;
      const ct::tree& b = part->h1;
      ASSERT_EQ(a.root().cnt, b.root().cnt);
      ASSERT_EQ(a.root().sum, b.root().sum);
      for (int32_t i = 0; i < a.k(); ++i) {
        const ct::node x = ct::under(a, a.key(i)), y = ct::under(b, b.key(i));
        ASSERT_EQ(x.cnt, y.cnt) << round << " key " << i;
        ASSERT_EQ(x.sum, y.sum) << round << " key " << i;
      }
      EXPECT_EQ(part->negkeys, one->negkeys) << round;
      // Points at, beside and between keys, targets at F there and one off,
      // and off by every order of magnitude, which the nodes of every level
      // decide, and anywhere, both signs, where F may have wrapped.
      const ct::node all = a.root();
      for (int n = 0; n < 4000; ++n) {
        const int32_t i = static_cast<int32_t>(rng() % static_cast<uint64_t>(a.k() - 1)) + 1;
        const auto x = std::min<int64_t>(a.key(i) + static_cast<int64_t>(rng() % 3) - 1, a.key(a.k() - 1));
        if (x <= a.key(0)) continue;
        const ct::node below = ct::under(a, x);
        const auto f = static_cast<int64_t>(static_cast<uint64_t>(x) * (2 * below.cnt - all.cnt) - 2 * below.sum + all.sum);
        const uint64_t off = rng() >> (rng() % 64);
        const int64_t v = n % 4 == 3 ? static_cast<int64_t>(rng())
                          : n % 4 == 2 ? static_cast<int64_t>(static_cast<uint64_t>(f) + (n % 8 == 2 ? off : 0 - off))
                                       : f + n % 4 - 1;
        ASSERT_TRUE(a.bounded() && b.bounded()) << round;
        ct::tree::cursor ca, cb;
        ASSERT_EQ(a.reaches(ca, x, v), f >= v) << round << " at " << x << " target " << v;
        ASSERT_EQ(b.reaches(cb, x, v), f >= v) << round << " at " << x << " target " << v << ", settled";
      }
      ct::node p0, p1;
      EXPECT_EQ(ct::median(*part, p0), ct::median(*one, p1)) << round;
      EXPECT_EQ(ct::findmid(*part), ct::findmid(*one)) << round;
    }
  }
}

// The stored tree's descents against the binary tree it stands for, turn by
// turn, after every batch of adds: the median's walk, whose turns follow no
// prefix once weights are negative or totals wrap, and the prefix walks of
// F and the crossings, one at a time and two at once. Tables of one block,
// of a few, and of the smallest key table, with weights of both signs and
// totals that wrap.
TEST(Tree, DescentsTurnAsTheBinaryTreeDoes) {
  const struct {
    size_t k;
    int32_t lo, hi;  // the weights' range
  } rows[] = {{16, -1000, 1000}, {256, INT32_MIN, INT32_MAX}, {4096, 1, 1000}, {131072, -300, 700}, {131072, INT32_MIN, INT32_MAX}};
  std::mt19937_64 rng(41);
  for (const auto& r : rows) {
    std::vector<int32_t> keys(r.k);
    for (size_t i = 0; i < r.k; ++i) keys[i] = static_cast<int32_t>(3 * i + rng() % 3);
    ct::table<int32_t> table(keys.begin(), keys.end());
    ct::tree stored;
    ct::build(stored, table, 2, false);
    bintree::tree binary(keys);
    const bool positive = r.lo > 0;
    for (int batch = 0; batch < 8; ++batch) {
      for (size_t n = 0; n < r.k / 4 + 1; ++n) {
        const size_t i = rng() % r.k;
        const auto w = static_cast<int32_t>(r.lo + static_cast<int64_t>(rng() % (static_cast<uint64_t>(int64_t{r.hi} - r.lo) + 1)));
        ct::update(stored, static_cast<int32_t>(i), keys[i], w);
        binary.update(i, w);
      }
      const uint64_t all = binary.root().cnt;
      ASSERT_EQ(stored.root().cnt, all);
      ASSERT_EQ(stored.root().sum, binary.root().sum);
      const auto same = [&](auto go, auto prefix, const char* what) {
        ct::node x, y;
        const size_t want = binary.descend(go, y);
        const auto got = static_cast<size_t>(prefix ? stored.descend<true>(go, x) : stored.descend(go, x));
        ASSERT_TRUE(got == want && x.cnt == y.cnt && x.sum == y.sum) << what << " K " << r.k << " batch " << batch;
      };
      same([all](int32_t, const ct::node& s) { return static_cast<int64_t>(s.cnt) <= static_cast<int64_t>(all - s.cnt); }, false, "median");
      for (int probe = 0; probe < 64; ++probe) {
        const auto x = static_cast<int32_t>(rng() % (3 * r.k + 2));
        same([x](int32_t key, const ct::node&) { return key < x; }, true, "below");
        if (!positive) continue;
        // The crossings' walks, which hold on a prefix while no weight is negative.
        const auto v = static_cast<int64_t>(rng() % (all * 3 * r.k + 1));
        const auto reach = [v, all, sum = binary.root().sum](int32_t key, const ct::node& s) {
          return static_cast<uint64_t>(static_cast<int64_t>(static_cast<uint64_t>(key) * (2 * s.cnt - all) - 2 * s.sum + sum) >= v);
        };
        const auto low = [all](int32_t, const ct::node& s) { return static_cast<uint64_t>(2 * s.cnt <= all); };
        const auto left = [&](int32_t key, const ct::node& s) { return low(key, s) & reach(key, s); };
        const auto right = [&](int32_t key, const ct::node& s) { return low(key, s) | (reach(key, s) ^ 1); };
        same(left, true, "left crossing");
        same(right, true, "right crossing");
        int32_t ix[2];
        ct::node two[2], one[2];
        stored.descend2(left, right, ix, two);
        const size_t want[2] = {binary.descend(left, one[0]), binary.descend(right, one[1])};
        for (int h = 0; h < 2; ++h)
          ASSERT_TRUE(static_cast<size_t>(ix[h]) == want[h] && two[h].cnt == one[h].cnt && two[h].sum == one[h].sum)
              << "both walks, " << h << " K " << r.k << " batch " << batch;
      }
    }
  }
}

// A tree whose weights take 4 bytes against one whose weights take 8, under
// the same adds, one by one and placed then settled, and through a clone, a
// slice copied and a swap: every key's totals, the root and the descents.
TEST(Tree, CompactWeightsMatchWideOnes) {
  std::mt19937_64 rng(29);
  ct::table<int32_t> keys;
  keys.resize(131072);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int32_t>(i * 97);
  ct::tree four, eight, clone4, clone8;
  ct::build(four, keys, 3, true);
  ct::build(eight, keys, 1, false);
  ct::clone(clone4, four);
  ct::clone(clone8, eight);
  EXPECT_LT(four.clonebytes(), eight.clonebytes());
  const auto same = [&](const ct::tree& a, const ct::tree& b, const char* what) {
    ASSERT_EQ(a.root().cnt, b.root().cnt) << what;
    ASSERT_EQ(a.root().sum, b.root().sum) << what;
    for (int32_t i = 0; i < a.k(); ++i) {
      const ct::node x = a.at(i), y = b.at(i), u = ct::under(a, a.key(i) + 1), v = ct::under(b, b.key(i) + 1);
      ASSERT_TRUE(x.cnt == y.cnt && x.sum == y.sum && u.cnt == v.cnt && u.sum == v.sum) << what << " key " << i;
    }
  };
  for (int round = 0; round < 3; ++round) {
    // Totals near both ends of 32 bits at a few keys, small ones elsewhere.
    for (int n = 0; n < 20000; ++n) {
      const bool big = n < 4;
      const auto i = static_cast<int32_t>(big ? static_cast<size_t>(n) : rng() % keys.size());
      const auto w = static_cast<int32_t>(big ? (round == 1 ? INT32_MIN / 3 : INT32_MAX / 3) : static_cast<int64_t>(rng() % 2001) - 1000);
      ct::update(four, i, keys[static_cast<size_t>(i)], w);
      ct::update(eight, i, keys[static_cast<size_t>(i)], w);
      ct::addonly(clone4, i, w);
      ct::addonly(clone8, i, w);
    }
    ct::settle(clone4);
    ct::settle(clone8);
    same(four, eight, "one by one");
    same(clone4, eight, "settled");
    same(clone8, eight, "settled, wide");
  }
  ct::tree copy;
  ct::clone(copy, four);
  ct::copyweights(copy, four, 0, 65536);
  ct::copyweights(copy, four, 65536, 131072);
  ct::settle(copy);
  same(copy, eight, "copied");
  ct::swapstate(copy, clone4);
  same(clone4, eight, "swapped");
}

// The weights take 4 bytes exactly where no key's total can leave 32 bits:
// where all the magnitudes sum to at most INT32_MAX, and for a table of
// 2^20 keys or more where each key's do, on one thread as on several.
TEST(Tree, WeightsAreCompactWhereNoKeyCanLeave32Bits) {
  const auto log = [](int32_t distinct, int32_t w, std::vector<std::pair<int32_t, int32_t>> more) {
    ct::oplog ss;
    for (int32_t p = 0; p < distinct; ++p) ss.push({1, p * 16, w, 0});
    for (auto [p, x] : more) ss.push({1, p, x, 0});
    return ss;
  };
  const struct {
    int32_t distinct, w;
    std::vector<std::pair<int32_t, int32_t>> more;
    unsigned parts;
    bool compact;
  } rows[] = {
      {5000, 1000, {}, 1, true},
      {5000, -1000, {{16, INT32_MAX - 5000000}}, 3, true},  // magnitudes of INT32_MAX in all
      {5000, 1000, {{16, INT32_MAX - 4999999}}, 3, false},
      {5000, 1000, {{16, INT32_MAX}, {16, -INT32_MAX}}, 3, false},  // a total that only passes 32 bits
      {600000, 4000, {}, 3, true},                                 // 2.4e9 in all, 4000 a key
      {600000, 4000, {}, 1, true},
      {100000, 40000, {}, 3, false},  // 4e9 in all, 40000 a key, on a table too small to count
      {600000, 4000, {{32, INT32_MAX - 4000}}, 3, true},
      {600000, 4000, {{32, INT32_MAX - 3999}}, 3, false},
      {600000, 4000, {{32, INT32_MIN}}, 3, false},
  };
  for (const auto& r : rows) {
    ct::oplog ss = log(r.distinct, r.w, r.more);
    auto d = std::make_unique<ct::distindex>();
    ct::setup(*d, ss, r.parts);
    EXPECT_EQ(d->h1.compact(), r.compact) << r.distinct << " " << r.more.size() << " " << r.parts;
  }
}

TEST(Tree, RangeSums) {
  // Weight 3 at 5 and 1 at 9; the keys are 5, 9, 10, 11, ...
  auto d = placed({{5, 3}, {9, 1}});
  EXPECT_EQ(static_cast<int64_t>(d->h1.root().cnt), 4);
  const struct {
    int32_t L, R;
    int64_t sum;
  } rows[] = {{3, ct::TOP, 12}, {6, ct::TOP, 3}, {9, ct::TOP, 0}, {5, 8, 0}, {-10, ct::TOP, 64}, {9, 5, 0}, {0, 7, 15}};
  for (auto r : rows) EXPECT_EQ(ct::find2(d->h1, r.L, r.R), r.sum) << r.L << ".." << r.R;
}

TEST(Pair, TotalDistance) {
  auto d = placed({{5, 3}, {9, 1}});
  const struct {
    int64_t x, F;
  } rows[] = {{0, 24},  {3, 12},  {4, 8},        {5, 4},
              {6, 6},   {8, 10},  {9, 12},       {10, 16},
              {-10, 64}, {T + 5, 4 * T - 4}, {ct::LOW, 3 * (-ct::LOW + 5) + (-ct::LOW + 9)},
              {ct::HIGH, 3 * (ct::HIGH - 5) + (ct::HIGH - 9)}};
  for (auto r : rows) EXPECT_EQ(ct::find(*d, static_cast<int32_t>(r.x)), r.F) << "F(" << r.x << ")";
}

TEST(Pair, WrappingTotals) {
  // 16 x (2^31 - 1) at both ends of the domain: F at LOW passes 2^63 and wraps.
  std::vector<std::pair<int32_t, int32_t>> adds;
  for (int i = 0; i < 16; ++i) adds.insert(adds.end(), {{0, INT32_MAX}, {ct::TOP, INT32_MAX}});
  auto d = placed(adds);
  const uint64_t w = 16 * uint64_t{INT32_MAX};
  const uint64_t expect = w * static_cast<uint64_t>(-int64_t{ct::LOW}) + w * static_cast<uint64_t>(T - ct::LOW);
  EXPECT_EQ(ct::find(*d, ct::LOW), static_cast<int64_t>(expect));
  EXPECT_LT(ct::find(*d, ct::LOW), 0);
}

TEST(Pair, Median) {
  const struct {
    std::vector<std::pair<int32_t, int32_t>> adds;
    int32_t median;
  } rows[] = {
      {{{5, 3}, {9, 1}}, 5},
      {{{0, 1}, {10, 1}}, 10},  // an exact half split takes the upper key
      {{{10, 1}, {20, 1}}, 20},
      {{{0, 1}, {ct::TOP, 1}}, ct::TOP},
      {{{10, 5}, {10, -5}}, 10 + 131071},  // no weight: the last key
      {{}, 131071},
      {{{3, 0}, {7, 0}}, 7 + 131070},
      {{{0, 1}, {4, 1}, {6, -1}, {8, 1}}, 4},
  };
  for (const auto& r : rows) {
    auto d = placed(r.adds);
    EXPECT_EQ(ct::findmid(*d), r.median);
  }
}

TEST(Pair, ConvexWhileNoKeyIsNegative) {
  auto d = placed({{5, 3}});
  EXPECT_TRUE(ct::convex(*d));
  ct::upd(*d, 5, -4);
  EXPECT_FALSE(ct::convex(*d));
  ct::upd(*d, 5, 1);
  EXPECT_TRUE(ct::convex(*d));
  for (int i = 0; i < 16; ++i) ct::upd(*d, 5, INT32_MAX);  // total just under 2^35
  EXPECT_TRUE(ct::convex(*d));
  ct::upd(*d, 5, 16);
  EXPECT_FALSE(ct::convex(*d));
}

TEST(Search, AbsoluteDifferenceWraps) {
  EXPECT_EQ(ct::dif2(3, 10), 7);
  EXPECT_EQ(ct::dif2(10, 3), 7);
  EXPECT_EQ(ct::dif2(INT64_MAX, -1), INT64_MIN);
  EXPECT_EQ(ct::dif2(INT64_MIN, 0), INT64_MIN);
  EXPECT_EQ(ct::dif2(INT64_MIN, INT64_MAX), 1);
}

}  // namespace
