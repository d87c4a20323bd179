// The program against the brute-force model, and the descents against the
// literal bisections, on random logs from fixed seeds.
#include <gtest/gtest.h>

#include <algorithm>

#include <charconv>
#include <cstring>
#include <tuple>

#include "index/distindex.h"
#include "memio.h"
#include "model.h"
#include "search/search.h"

namespace {

using model::weights;

struct profile {
  const char* name;
  weights kind;
};
constexpr profile profiles[] = {
    {"nonneg", weights::nonneg}, {"mixed", weights::mixed}, {"huge", weights::huge}, {"cancel", weights::cancel}};

ct::oplog tolog(const std::vector<ct::op>& ops) {
  ct::oplog ss;
  for (const ct::op& o : ops) ss.push(o);
  return ss;
}

TEST(Model, RandomLogsMatch) {
  std::mt19937_64 rng(20261222);
  for (const profile& p : profiles) {
    for (int round = 0; round < 500; ++round) {
      std::vector<ct::op> log = model::randomlog(rng, p.kind, static_cast<int>(model::uniform(rng, 0, 40)));
      // Now and then the last operation is cut short: its missing fields are zero.
      const bool cut = !log.empty() && model::uniform(rng, 0, 9) == 0;
      if (cut) {
        ct::op& o = log.back();
        if (o.type != 1) o.v = 0;
        o.w = 0;
        if (model::uniform(rng, 0, 1)) o.pos = 0;
      }
      const std::string input = model::text(log, rng, cut);
      const memio::result r = memio::run(input, static_cast<size_t>(model::uniform(rng, 1, 64)));
      ASSERT_EQ(r.status, 0) << p.name << " round " << round << ": " << r.err << "\n" << input;
      ASSERT_EQ(r.out, model::answers(log)) << p.name << " round " << round << "\n" << input;
    }
  }
}

// Replays log in the library and, for every query whose state allows the
// descents, checks them against the literal bisections, at the query's
// target and at targets by F at the median, where the descents may be
// skipped. After every add the median kept, while no key is negative, must
// be the median descent's.
// Returns how many queries were compared.
int comparepaths(const std::vector<ct::op>& ops) {
  ct::oplog ss = tolog(ops);
  auto d = std::make_unique<ct::distindex>();
  ct::setup(*d, ss);
  int compared = 0;
  for (size_t i = 0; i < ss.size(); ++i) {
    if (ss.isadd(i)) {
      ct::apply(*d, ss, i);
      ct::node before;
      const int32_t m = ct::median(*d, before);
      if (d->negkeys == 0 && d->narrow && d->h1.root().cnt != 0) {
        EXPECT_GE(m, 0) << "add " << i;
        if (m >= 0) {
          EXPECT_EQ(d->h1.key(m), ct::findmid(*d)) << "add " << i;
          EXPECT_EQ(before.cnt, ct::under(d->h1, d->h1.key(m)).cnt) << "add " << i;
          EXPECT_EQ(before.sum, ct::under(d->h1, d->h1.key(m)).sum) << "add " << i;
        }
      } else {
        EXPECT_EQ(m, -1) << "add " << i;
      }
    } else if (ct::convex(*d)) {
      const int64_t least = ct::find(*d, ct::findmid(*d));
      for (const int64_t v : {ss.v(i), least - 1, least, least + 1}) {
        const ct::answer fast = ct::askfast(*d, v);
        const ct::answer literal = ct::askliteral(*d, v);
        EXPECT_EQ(fast.c1, literal.c1) << "query " << i << " target " << v;
        EXPECT_EQ(fast.best, literal.best) << "query " << i << " target " << v;
      }
      ++compared;
    }
  }
  return compared;
}

TEST(Paths, DescentsMatchBisectionsOnRandomLogs) {
  std::mt19937_64 rng(7);
  for (const profile& p : profiles) {
    int compared = 0;
    for (int round = 0; round < 300; ++round)
      compared += comparepaths(model::randomlog(rng, p.kind, static_cast<int>(model::uniform(rng, 1, 60))));
    // Mixed and huge logs reach convex states only before their first
    // negative weight; the others always are.
    EXPECT_GT(compared, p.kind == weights::nonneg || p.kind == weights::cancel ? 1000 : 50) << p.name;
  }
}

// The literal bisections against their plain form, one evaluation of F by
// find at every probe, in every state of random logs of every kind: mixed
// signs and wrapping totals above all, where every query takes them.
TEST(Paths, BisectionsMatchThePlainForm) {
  std::mt19937_64 rng(13);
  int compared = 0;
  for (int round = 0; round < 1200; ++round) {
    const profile& p = profiles[round % 4];
    ct::oplog ss = tolog(model::randomlog(rng, p.kind, static_cast<int>(model::uniform(rng, 1, 60))));
    auto d = std::make_unique<ct::distindex>();
    ct::setup(*d, ss);
    for (size_t i = 0; i < ss.size(); ++i) {
      if (ss.isadd(i)) {
        ct::apply(*d, ss, i);
        continue;
      }
      const ct::answer fast = ct::askliteral(*d, ss.v(i)), plain = ct::askplain(*d, ss.v(i));
      ASSERT_EQ(fast.c1, plain.c1) << p.name << " round " << round << " query " << i;
      ASSERT_EQ(fast.best, plain.best) << p.name << " round " << round << " query " << i;
      // Each half alone, from bounds anywhere in the range.
      const auto lo = static_cast<int32_t>(model::uniform(rng, ct::LOW, ct::HIGH));
      const auto hi = static_cast<int32_t>(model::uniform(rng, lo, ct::HIGH));
      int32_t x = 0, y = 0;
      ASSERT_EQ(ct::bs1(*d, ss.v(i), &x, lo, hi), ct::plain1(*d, ss.v(i), &y, lo, hi)) << lo << ".." << hi;
      ASSERT_EQ(x, y);
      ASSERT_EQ(ct::bs2(*d, ss.v(i), &x, lo, hi), ct::plain2(*d, ss.v(i), &y, lo, hi)) << lo << ".." << hi;
      ASSERT_EQ(x, y);
      ++compared;
    }
  }
  EXPECT_GT(compared, 10000);

  // Thousands of keys with mixed signs, and targets at F near the keys, so
  // that intervals close in on keys at every depth.
  for (int round = 0; round < 4; ++round) {
    std::vector<ct::op> ops;
    model::state s;
    const int32_t span = round % 2 ? (1 << 24) : 5000;
    for (int i = 0; i < 3000; ++i) {
      ct::op o{1, static_cast<int32_t>(model::uniform(rng, 0, span)), static_cast<int32_t>(model::uniform(rng, -900, 1000)), 0};
      ops.push_back(o);
      s.add(o.pos, o.w);
    }
    ct::oplog ss = tolog(ops);
    auto d = std::make_unique<ct::distindex>();
    ct::setup(*d, ss);
    for (const ct::op& o : ops) ct::upd(*d, o.pos, o.w);
    for (int q = 0; q < 300; ++q) {
      const int64_t x = s.pos[static_cast<size_t>(model::uniform(rng, 0, static_cast<int64_t>(s.pos.size()) - 1))] +
                        model::uniform(rng, -3, 3);
      const int64_t v = static_cast<int64_t>(s.F(x)) + model::uniform(rng, -1, 1);
      const ct::answer fast = ct::askliteral(*d, v), plain = ct::askplain(*d, v);
      ASSERT_EQ(fast.c1, plain.c1) << "round " << round << " target " << v;
      ASSERT_EQ(fast.best, plain.best) << "round " << round << " target " << v;
    }
  }
}

// The points that the first levels of the literal bisections on [lo, hi]
// probe (left: bs1's, else bs2's), into out. A target at F there, or just
// beside it, turns those steps on one point: the probe must be exact.
void firstprobes(int32_t lo, int32_t hi, bool left, int levels, std::vector<int32_t>& out) {
  if (lo == hi || levels == 0) return;
  const int32_t m = left ? (lo + hi + 1) / 2 : lo + (hi - lo) / 2;
  out.push_back(m);
  firstprobes(left ? m : lo, left ? hi : m, left, levels - 1, out);
  firstprobes(left ? lo : m + 1, left ? m - 1 : hi, left, levels - 1, out);
}

// The answers of every path against the plain form, state by state, where
// totals pass what the descents may take: a total that crosses 2^35 up and
// back down, keys whose totals pass 2^32, F past 2^63 at the ends of the
// range, and tables of 2^17, 2^23 and 2^25 keys. Targets anywhere up to
// F's largest, and just around F near the median.
TEST(Paths, HeavyTotalsMatchThePlainForm) {
  std::mt19937_64 rng(23);
  const struct {
    const char* name;
    int64_t adds, positions;  // positions: 0 to this, every one of them first where adds reach it
    int32_t lo, hi;           // weights
    bool back;                // the adds' second half takes the first half's weights away again
  } rows[] = {
      {"past 2^35 and back", 4000, 5000, 1 << 28, 1 << 30, true},
      {"keys past 2^32", 3000, 16, INT32_MAX - 10, INT32_MAX, false},
      {"F past 2^63", 3000, 1 << 24, 1 << 29, INT32_MAX, false},
      {"negative, past 2^63", 3000, 1 << 24, INT32_MIN, INT32_MAX, false},
      {"K = 2^23", 1 << 23, (1 << 23) - 1, 1, 1 << 24, false},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      {"K = 2^25", (1 << 24) + 1, 1 << 24, -100, 1 << 20, false},  // every position
#endif
  };
  for (const auto& r : rows) {
    ct::oplog ss;
    std::vector<int32_t> ws;
    for (int64_t i = 0; i < r.adds; ++i) {
      const bool again = r.back && i >= r.adds / 2;
      const int64_t j = again ? i - r.adds / 2 : i;
      const auto p = static_cast<int32_t>(j <= r.positions ? j : static_cast<int64_t>(rng() % static_cast<uint64_t>(r.positions + 1)));
      const auto w = again ? -ws[static_cast<size_t>(j)] : static_cast<int32_t>(model::uniform(rng, r.lo, r.hi));
      ws.push_back(w);
      ss.push({1, again ? ss.pos(static_cast<size_t>(j)) : p, w, 0});
    }
    auto d = std::make_unique<ct::distindex>();
    ct::setup(*d, ss);
    const int64_t every = std::max<int64_t>(1, r.adds / 40);
    bool crossed = false;
    for (size_t i = 0; i < ss.size(); ++i) {
      ct::apply(*d, ss, i);
      crossed = crossed || !ct::convex(*d);
      if (static_cast<int64_t>(i) % every != every - 1 && i + 1 != ss.size()) continue;
      const int64_t least = ct::find(*d, ct::findmid(*d)), most = std::max(ct::find(*d, ct::LOW), ct::find(*d, ct::HIGH));
      std::vector<int64_t> targets;
      for (int q = 0; q < 8; ++q) targets.push_back(q < 5 ? model::uniform(rng, 0, std::max<int64_t>(most, 1)) : least + q - 6);
      // Where F wraps far outside the keys, the first steps turn at random:
      // targets at F at their probes, on either side of the median.
      std::vector<int32_t> probes;
      const int32_t middle = ct::findmid(*d);
      firstprobes(ct::LOW, middle, true, 4, probes);
      firstprobes(middle, ct::HIGH, false, 4, probes);
      for (const int32_t x : probes) {
        for (int64_t delta = -1; delta <= 1; ++delta) targets.push_back(static_cast<int64_t>(static_cast<uint64_t>(ct::find(*d, x)) + static_cast<uint64_t>(delta)));
      }
      for (const int64_t v : targets) {
        const ct::answer got = ct::ask(*d, v), plain = ct::askplain(*d, v), literal = ct::askliteral(*d, v);
        ASSERT_TRUE(got.c1 == plain.c1 && got.best == plain.best && literal.c1 == plain.c1 && literal.best == plain.best)
            << r.name << " add " << i << " target " << v;
      }
    }
    EXPECT_TRUE(crossed) << r.name << ": every row leaves the descents' states";
    if (r.back) {
      EXPECT_TRUE(ct::convex(*d)) << r.name << ": the total came back below 2^35";
    }
  }
}

TEST(Paths, DescentsMatchBisectionsOnManyKeys) {
  // Thousands of weighted keys, so that the descents cross every level, and
  // targets right at F of points near and between the keys.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 4; ++round) {
    std::vector<ct::op> ops;
    model::state s;
    const int32_t span = round % 2 ? (1 << 24) : 5000;
    for (int i = 0; i < 4000; ++i) {
      ct::op o;
      if (i % 4 != 3) {
        o.type = 1;
        o.pos = static_cast<int32_t>(model::uniform(rng, 0, span));
        o.w = static_cast<int32_t>(model::uniform(rng, 0, round < 2 ? 1000 : 3));
        s.add(o.pos, o.w);
      } else {
        o.type = 2;
        const int64_t x = s.pos[static_cast<size_t>(model::uniform(rng, 0, static_cast<int64_t>(s.pos.size()) - 1))] +
                          model::uniform(rng, -3, 3);
        o.v = static_cast<int64_t>(s.F(model::uniform(rng, 0, 1) ? x : model::uniform(rng, -(1 << 27), 1 << 27))) +
              model::uniform(rng, -1, 1);
      }
      ops.push_back(o);
    }
    EXPECT_EQ(comparepaths(ops), 1000);
  }
}

TEST(Paths, DescentsMatchBisectionsWithTheMedianAtTheLastKey) {
  // Exactly K distinct positions, so no filler follows the largest, and the
  // heaviest weight there: the median is the last key of the table.
  std::mt19937_64 rng(5);
  std::vector<ct::op> ops;
  model::state s;
  for (int32_t i = 0; i < ct::MINKEYS; ++i) {
    const int32_t p = i * 128;
    const auto w = static_cast<int32_t>(i + 1 == ct::MINKEYS ? 1 << 30 : model::uniform(rng, 0, 3));
    ops.push_back({1, p, w, 0});
    s.add(p, w);
  }
  const int32_t last = (ct::MINKEYS - 1) * 128;
  for (int i = 0; i < 300; ++i) {
    const int64_t x = i % 3 == 0 ? model::uniform(rng, ct::LOW, ct::HIGH) : last + model::uniform(rng, -300, 300);
    ops.push_back({2, 0, 0, static_cast<int64_t>(s.F(x)) + model::uniform(rng, -2, 2)});
  }
  ct::oplog ss = tolog(ops);
  auto d = std::make_unique<ct::distindex>();
  ct::setup(*d, ss);
  ASSERT_EQ(d->kt.ac1, d->kt.k());
  for (size_t i = 0; i < ss.size() && ss.isadd(i); ++i) ct::apply(*d, ss, i);
  ASSERT_EQ(ct::findmid(*d), last);
  EXPECT_EQ(comparepaths(ops), 300);
}

// Random logs of every kind, logs whose only add comes last, cut-short last
// operations, and the same logs spoilt by one byte, which must fail alike.
std::vector<std::string> samelogs() {
  std::mt19937_64 rng(99);
  std::vector<std::string> inputs = {"", "2 5", "2 3 2 -4 1 7 2", "1 5 3 1 9 1 2 10", "2 1 2 2 2 3 1 100 -7 2 0"};
  for (const profile& p : profiles)
    for (int round = 0; round < 25; ++round) {
      const std::vector<ct::op> log = model::randomlog(rng, p.kind, static_cast<int>(model::uniform(rng, 1, 80)));
      inputs.push_back(model::text(log, rng, model::uniform(rng, 0, 3) == 0));
    }
  for (size_t i = 0, n = inputs.size(); i < n; i += 7) {
    std::string spoilt = inputs[i] + " ";
    spoilt[static_cast<size_t>(model::uniform(rng, 0, static_cast<int64_t>(spoilt.size()) - 1))] = 'x';
    inputs.push_back(spoilt);
  }
  return inputs;
}

// One way of running a log that must write what one thread writes.
struct way {
  unsigned threads;
  size_t window, block;
  bool twice;
  bool placed = false;   // the input is read from any place, as a regular file is, in blocks cut unread
  bool overlap = false;  // every part holds its answers, written while the next window replays
};

// Runs every log of samelogs the ways that ways gives for it (its index and
// its count of operations) and compares each run with one thread's.
template <class Ways>
void sameasone(Ways ways) {
  const std::vector<std::string> inputs = samelogs();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& in = inputs[i];
    const memio::result one = memio::run(in);
    const auto log = model::parse(in);
    for (const way& w : ways(i, log ? log->size() : in.size())) {
      ct::options o;
      o.threads = w.threads;
      o.parts = w.threads;
      o.window = w.window;
      o.block = w.block;
      o.hold = w.twice ? 1 : 0;
      o.overlap = w.overlap ? 1 : 0;
      const memio::result r = memio::run(in, size_t{1} << 20, o, w.twice, w.placed);
      const std::string how = std::to_string(w.threads) + " threads, window " + std::to_string(w.window) +
                              ", block " + std::to_string(w.block) + (w.twice ? ", read twice" : "") +
                              (w.placed ? ", read from any place" : "") +
                              (w.overlap ? ", writing overlapped" : "") + "\n";
      ASSERT_EQ(r.status, one.status) << how << in;
      ASSERT_EQ(r.out, one.out) << how << in;
      ASSERT_EQ(r.err, one.err) << how << in;
    }
  }
}

// The same bytes for every thread count, the part edges falling anywhere.
// The ways are cut into three tests, which run at once.
TEST(Threads, EveryCountWritesTheSameBytes) {
  sameasone([](size_t, size_t ops) {
    std::vector<way> ways;
    for (unsigned n : {2U, 3U, 7U, static_cast<unsigned>(ops + 3)}) ways.push_back({n, 0, 0, false});
    return ways;
  });
}

// The same with blocks of the input of 64 bytes, whose edges fall inside
// operations, and with the log read twice, as one too long to hold is, by
// one thread and by blocks that make the second reading begin early in the
// first.
TEST(Threads, EveryReadingWritesTheSameBytes) {
  sameasone([](size_t, size_t) {
    return std::vector<way>{{1, 0, 0, true}, {3, 0, 64, true}, {3, 0, 64, false, true}, {5, 0, 128, true, true}};
  });
}

// The same with windows of a few operations, so that window edges fall
// anywhere too. A window costs a pass over the key table for each part, so
// a quarter of the logs are enough for them.
TEST(Threads, EveryWindowWritesTheSameBytes) {
  sameasone([](size_t i, size_t) {
    std::vector<way> ways;
    if (i % 4 == 0)
      for (size_t w : {size_t{1}, size_t{3}}) ways.insert(ways.end(), {{2, w, 64, false}, {4, w, 0, false}, {3, w, 64, true}});
    // More parts than most machines' processors, which leaves no thread to
    // write the held answers beside the parts.
    if (i % 8 == 0) ways.push_back({16, 3, 0, false});
    return ways;
  });
}

// The same with every part's answers held and written while the next
// window replays.
TEST(Threads, OverlappedWindowsWriteTheSameBytes) {
  sameasone([](size_t i, size_t) {
    std::vector<way> ways;
    if (i % 4 == 0)
      for (size_t w : {size_t{1}, size_t{3}})
        ways.insert(ways.end(), {{2, w, 0, false, false, true}, {5, w, 64, false, false, true}, {4, w, 64, true, false, true}});
    return ways;
  });
}

// The same at other thread counts, blocks and windows, so that the edges
// of parts and windows fall elsewhere again.
TEST(Threads, OtherCutsWriteTheSameBytes) {
  sameasone([](size_t i, size_t) {
    std::vector<way> ways{{5, 0, 0, false}};
    if (i % 4 == 0) {
      for (size_t w : {size_t{1}, size_t{3}}) ways.insert(ways.end(), {{2, w, 0, false}, {5, w, 64, false}, {4, w, 64, true}});
      ways.insert(ways.end(), {{3, 17, 64, false}, {4, 17, 0, false}});
    }
    return ways;
  });
}

// Blocks cut at any blank begin inside operations: without line feeds, and
// with one token a line. Each is parsed from its start and from past its
// first one and two tokens, and the settling takes the parse that fits the
// operation the block before left open: the same log and the same first
// fault as one thread's, for logs whose skipping parses meet the first one
// soon (adds and queries mixed) and never (queries alone, adds alone).
TEST(Reader, BlocksBeginningInsideOperations) {
  std::mt19937_64 rng(11);
  std::vector<std::string> logs;
  for (const int shape : {0, 1, 2}) {
    std::string text;
    for (int i = 0; i < 3000; ++i) {
      const bool add = shape == 0 ? model::uniform(rng, 0, 1) == 1 : shape == 2;
      text += add ? "1 " + std::to_string(model::uniform(rng, 0, 5000)) + " " + std::to_string(model::uniform(rng, -9, 99)) + " "
                  : "2 " + std::to_string(model::uniform(rng, 0, 1000000000000)) + " ";
    }
    if (shape == 2) text += "2 77 2 123456 ";
    for (const char blankchar : {' ', '\n'}) {
      std::string t = text;
      std::replace(t.begin(), t.end(), ' ', blankchar);
      logs.push_back(t);
      t[t.size() / 3 * 2] = 'x';  // a fault deep inside
      logs.push_back(t);
    }
  }
  for (const std::string& in : logs) {
    const memio::result one = memio::run(in);
    for (unsigned threads : {3U, 0U})
      for (size_t block : {size_t{64}, size_t{300}})
        for (bool placed : {false, true}) {
          ct::options o;
          o.threads = threads;
          o.parts = threads;
          o.block = block;
          const memio::result r = memio::run(in, size_t{1} << 20, o, false, placed);
          const std::string how = std::to_string(threads) + " " + std::to_string(block) + " " + std::to_string(placed);
          ASSERT_EQ(r.status, one.status) << how;
          ASSERT_TRUE(r.out == one.out) << how;
          ASSERT_EQ(r.err, one.err) << how;
        }
  }
}

// A log too long to hold is read twice where its input can be read again,
// and held where it cannot, with the same bytes either way. A fault is found
// by the first reading, before anything is written; an input that changed
// before the second is found by it.
TEST(Reader, LogsTooLongToHoldAreReadTwice) {
  std::mt19937_64 rng(5);
  // More than three chunks of operations: the first reading lets the log go
  // well before its end.
  const std::string in = model::text(model::randomlog(rng, weights::mixed, 200000), rng, false);
  const memio::result want = memio::run(in);
  ASSERT_EQ(want.status, 0);
  const auto run = [](const std::string& input, unsigned threads, bool rereadable, uint64_t hold,
                      const std::string* then = nullptr) {
    memio::source src(input, 4096);
    if (rereadable) src.reread(then);
    ct::source* ins[] = {&src};
    memio::sink out;
    ct::options o;
    o.threads = threads;
    o.parts = threads;
    o.hold = hold;
    memio::result r;
    r.status = ct::run(ins, out, r.err, o);
    r.out = out.out;
    return std::pair{r, src.rewinds};
  };
  for (unsigned threads : {1U, 3U, 0U}) {
    const struct {
      bool rereadable;
      uint64_t hold;
      int rewinds;
    } choices[] = {{true, 1, 1}, {false, 1, 0}, {true, 0, 0}};
    for (const auto& c : choices) {
      const auto [r, rewinds] = run(in, threads, c.rereadable, c.hold);
      EXPECT_EQ(rewinds, c.rewinds) << threads << " " << c.rereadable << " " << c.hold;
      EXPECT_EQ(r.status, 0) << threads;
      EXPECT_TRUE(r.out == want.out) << threads << " " << c.rereadable << " " << c.hold;
    }
    {
      // A spool that cannot be made fails the run before any answer.
      memio::source src(in, 4096);
      ct::source* ins[] = {&src};
      memio::sink out;
      ct::options o;
      o.threads = threads;
      o.parts = threads;
      o.hold = 1;
      o.tmpdir = "/nonexistent/closest-total";
      std::string err;
      EXPECT_EQ(ct::run(ins, out, err, o), 1) << threads;
      EXPECT_EQ(out.out, "") << threads;
      EXPECT_EQ(err, "closest-total: cannot create temporary file in '/nonexistent/closest-total': No such file or directory")
          << threads;
    }
    const std::string spoilt = in + "2 x\n";
    const auto [bad, rewinds] = run(spoilt, threads, true, 1);
    EXPECT_EQ(rewinds, 0) << threads;
    EXPECT_EQ(bad.status, 1) << threads;
    EXPECT_EQ(bad.out, "") << threads;
    EXPECT_EQ(bad.err, memio::run(spoilt).err) << threads;
    // Changed before the second reading: cut short, grown, given an add at a
    // position the first did not see, or spoilt. The log is one window of
    // the replay, so nothing is written.
    std::string moved = in;
    moved.replace(moved.find("\n1 ") + 3, 0, "1");
    const std::string changes[] = {in.substr(0, in.find('\n', in.size() / 2) + 1), in + "2 5\n", in + "1 16777215 1\n",
                                   moved, spoilt};
    for (const std::string& then : changes) {
      const auto [r, n] = run(in, threads, true, 1, &then);
      EXPECT_EQ(r.status, 1) << threads << " " << &then - changes;
      EXPECT_EQ(r.out, "") << threads << " " << &then - changes;
      EXPECT_TRUE(r.err == "closest-total: input changed as it was read" ||
                  r.err == "closest-total: stdin: file changed as it was read")
          << threads << " " << &then - changes << ": " << r.err;
    }
  }
}

// Tokens longer than a block of the input, which the block reader takes in
// constant memory and hands on as short ones that read the same: the same
// answers and the same messages as one thread, in every field, and endless
// malformed inputs end at once at every thread count.
TEST(Reader, LongTokensReadAsOneThreadReadsThem) {
  const std::string zeros(200, '0');
  const std::string tokens[] = {zeros + "5", "+" + zeros + "7", "-" + zeros + "3", std::string(150, '1'),
                                std::string(150, '1') + "x", "x" + std::string(150, '1'), zeros + "99999999999999999999",
                                "-" + zeros + "2147483648", zeros + "16777216"};
  // The token's place: the bytes before it and after it.
  const std::pair<const char*, const char*> places[] = {
      {"", " 5 3\n2 10\n"}, {"1 ", " 3\n2 10\n"}, {"1 5 ", "\n2 10\n"}, {"1 5 3\n2 ", "\n"}, {"1 5 3 2 ", " "}};
  for (const std::string& t : tokens)
    for (const auto& [before, after] : places) {
      const std::string in = "1 7 2\n" + std::string(before) + t + after + "2 40\n";
      const memio::result one = memio::run(in, 7);
      for (unsigned threads : {3U, 0U})
        for (size_t block : {size_t{64}, size_t{100}})
          for (bool placed : {false, true}) {
            ct::options o;
            o.threads = threads;
            o.parts = threads;
            o.block = block;
            const memio::result r = memio::run(in, 7, o, false, placed);
            const std::string how = std::to_string(threads) + " " + std::to_string(block) + (placed ? " placed\n" : "\n");
            EXPECT_EQ(r.status, one.status) << how << in;
            EXPECT_EQ(r.out, one.out) << how << in;
            EXPECT_EQ(r.err, one.err) << how << in;
          }
    }

  // An input that never ends: one long token of NULs, or a bad word on
  // every line.
  struct endless : ct::source {
    std::string unit;
    explicit endless(std::string u) : unit(std::move(u)) {}
    ptrdiff_t read(char* buf, size_t n) override {
      for (size_t i = 0; i < n; ++i) buf[i] = unit[i % unit.size()];
      return static_cast<ptrdiff_t>(n - n % unit.size());
    }
  };
  const struct {
    std::string unit, err;
  } endlessrows[] = {
      {std::string(1, '\0'), "closest-total: stdin:1:1: expected an integer, found \"" + [] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += "\\x00";
         return s;
       }() + "...\""},
      {"abc\n", "closest-total: stdin:1:1: expected an integer, found \"abc\""},
      {"1 5 3\n2 5x\n", "closest-total: stdin:2:3: expected an integer, found \"5x\""},
  };
  for (const auto& r : endlessrows)
    for (unsigned threads : {1U, 3U, 0U}) {
      endless in(r.unit);
      ct::source* ins[] = {&in};
      memio::sink out;
      std::string err;
      EXPECT_EQ(ct::run(ins, out, err, threads), 1) << threads;
      EXPECT_EQ(err, r.err) << threads;
      EXPECT_EQ(out.out, "") << threads;
    }
}

// The reader takes a common operation whole when it lies inside the piece it
// has, and token by token otherwise; both must read every operation alike,
// and fail alike on every fault. Each line below sits between two others,
// once in a piece of its own with room to spare, and once a byte at a time.
TEST(Reader, WholeOperationsReadAsTokenByToken) {
  const char* const lines[] = {
      // Fields at and past their ranges' ends, and digits around eight.
      "1 16777216 2147483647", "1 16777217 1", "1 99999999 1", "1 0 -2147483648", "1 5 2147483648",
      "1 5 -2147483649", "1 5 1234567890", "1 5 12345678901", "1 5 -0", "2 9223372036854775807",
      "2 -9223372036854775808", "2 9223372036854775808", "2 -9223372036854775809", "2 1234567890123456789",
      "2 12345678901234567890", "00000001 5 3", "000000001 5 3", "1 00000005 3", "1 000000005 3",
      "1 5 00000000003", "12345678 5", "2147483648 5",
      // Signs, other kinds, blanks of every sort and length, strays.
      "+1 5 3", "1 +5 3", "1 5 +3", "2 +5", "-3 5", "0 5", "1  5\t\t3", "1\v5\f3", "2\r\n5", "2 1x", "1 5x 3",
      "1x 5 3", "2 5-", "2 -", "1 - 3"};
  // The whole input in one read.
  struct whole : ct::source {
    const std::string& s;
    bool done = false;
    explicit whole(const std::string& t) : s(t) {}
    ptrdiff_t read(char* buf, size_t n) override {
      if (done) return 0;
      done = true;
      std::memcpy(buf, s.data(), std::min(n, s.size()));
      return static_cast<ptrdiff_t>(std::min(n, s.size()));
    }
  };
  for (const char* line : lines) {
    const std::string input = "1 7 2\n" + std::string(line) + "\n2 100" + std::string(64, ' ') + "\n";
    whole in(input);
    ct::source* ins[] = {&in};
    memio::sink out;
    std::string err;
    const int status = ct::run(ins, out, err, 1);
    const memio::result bytewise = memio::run(input, 1);
    EXPECT_EQ(status, bytewise.status) << line;
    EXPECT_EQ(out.out, bytewise.out) << line;
    EXPECT_EQ(err, bytewise.err) << line;
  }
}

// A fault deep in a long input is placed by its line and column, however the
// input arrives and whatever the thread count: line feeds counted over
// pieces of every size, across runs of blank lines and long lines alike.
TEST(Reader, FaultsFarIntoTheInputArePlaced) {
  std::mt19937_64 rng(21);
  const char* const lines[] = {"2 5\n", "\n", "1 3 4\r\n", "   \n", "2 7", " 2 8\t\n"};
  std::string input;
  uint64_t line = 1;
  for (int i = 0; i < 60000; ++i) {
    input += lines[model::uniform(rng, 0, 5)];
    if (i % 1000 == 0) input += std::string(static_cast<size_t>(model::uniform(rng, 0, 5000)), ' ') + "\n";
    input += " ";
  }
  for (char c : input) line += c == '\n';
  const size_t col = input.size() - input.rfind('\n');
  input += "2 oops\n2 5\n";
  const std::string want = "closest-total: stdin:" + std::to_string(line) + ":" + std::to_string(col + 2) +
                           ": expected an integer, found \"oops\"";
  for (size_t most : {size_t{1} << 20, size_t{4096}, size_t{13}})
    for (unsigned threads : {1U, 3U}) {
      const memio::result r = memio::run(input, most, threads);
      EXPECT_EQ(r.status, 1) << most << " " << threads;
      EXPECT_EQ(r.err, want) << most << " " << threads;
    }
}

// The answers' digits, against the standard library's: both ends of every
// length, the extremes, and random values of every length and sign.
TEST(Printer, DecimalAsToChars) {
  std::vector<int64_t> values = {0, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10)
    for (int64_t v : {p - 1, p, p + 1, 10 * p - 1}) values.insert(values.end(), {v, -v});
  std::mt19937_64 rng(8);
  for (int i = 0; i < 100000; ++i) values.push_back(static_cast<int64_t>(rng() >> (rng() % 64)) * (i % 2 ? 1 : -1));
  for (int64_t v : values) {
    char want[32], got[40];
    char* end = std::to_chars(want, want + sizeof want, v).ptr;
    ASSERT_EQ(std::string(got, ct::decimal(got, v)), std::string(want, end)) << v;
  }
}

// The log as plain text: an operation a line, one blank between fields.
std::string plaintext(const std::vector<ct::op>& log) {
  std::string input;
  for (const ct::op& o : log)
    input += o.type == 1 ? "1 " + std::to_string(o.pos) + " " + std::to_string(o.w) + "\n" : "2 " + std::to_string(o.v) + "\n";
  return input;
}

// Logs past the old fixed capacities: more operations than 262,144 on a few
// positions, and more distinct positions than 131,072, so that the key table
// doubles. The model follows the same K.
TEST(Model, LogsPastTheOldCapacities) {
  std::mt19937_64 rng(3);
  std::vector<ct::op> many;
  const int32_t few[] = {0, 77, 1000, 1 << 24};
  for (int i = 0; i < 300000; ++i) {
    ct::op o;
    if (i % 15000 == 14999) {
      o.type = 2;
      o.v = model::uniform(rng, 0, int64_t{1} << 40);
    } else {
      o.type = 1;
      o.pos = few[i % 4];
      o.w = static_cast<int32_t>(model::uniform(rng, -5, 1000));
    }
    many.push_back(o);
  }

  // A query before every add sees no weight and answers with the last key,
  // which shows K: 139,999 x 100 plus 262,144 - 140,000 fillers.
  std::vector<ct::op> wide{{2, 0, 0, -1}};
  for (int32_t p = 0; p < 140000; ++p) {
    ct::op o;
    o.type = 1;
    o.pos = p * 100;
    o.w = static_cast<int32_t>(model::uniform(rng, 0, 3));
    wide.push_back(o);
    if (p % 10000 == 9999) {
      ct::op q;
      q.type = 2;
      q.v = model::uniform(rng, 0, int64_t{1} << 44);
      wide.push_back(q);
    }
  }

  for (const auto* log : {&many, &wide}) {
    const std::string input = plaintext(*log);
    const memio::result r = memio::run(input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, model::answers(*log));
    // K past 131,072, and a few positions under many adds, at every edge.
    for (unsigned n : {3U, 8U}) EXPECT_EQ(memio::run(input, size_t{1} << 20, n).out, r.out) << n << " threads";
  }
  EXPECT_EQ(model::answers(wide).substr(0, 11), "14122044 1\n");
}

// A table of 2^20 keys whose weights' magnitudes pass INT32_MAX in all:
// threads keep them in 4 bytes a key where every key's total stays within
// 32 bits, and in 8 where one key's total passes them, as one thread does.
TEST(Model, LargeTablesWithAHeavyKey) {
  std::mt19937_64 rng(41);
  for (const bool heavy : {false, true}) {
    std::vector<ct::op> log;
    for (int32_t p = 0; p < 600000; ++p) {
      log.push_back({1, p * 16, static_cast<int32_t>(model::uniform(rng, 1000, 4000)), 0});
      if (heavy && p % 100000 == 0) log.push_back({1, 160, INT32_MAX, 0});
      if (p % 150000 == 149999) log.push_back({2, 0, 0, model::uniform(rng, 0, int64_t{1} << 55)});
    }
    const std::string input = plaintext(log);
    const memio::result one = memio::run(input);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, model::answers(log)) << heavy;
    EXPECT_EQ(memio::run(input, size_t{1} << 20, 3).out, one.out) << heavy;
  }
}

// A table past a processor's caches, K = 2^22, whose parts' states the
// passes settle slice by slice as they build them: windows and parts cut
// at two places, with and without writing beside them, as one thread
// answers, for weights of both signs in 4 bytes a key and of one sign in 8.
TEST(Threads, LargeTablesWriteTheSameBytes) {
  std::mt19937_64 rng(43);
  for (const bool heavy : {false, true}) {
    std::vector<ct::op> log;
    for (int32_t p = 0; p < (1 << 21) + 4096; ++p) {
      log.push_back({1, p * 7, static_cast<int32_t>(heavy ? model::uniform(rng, 1, 1000) : model::uniform(rng, -300, 700)), 0});
      if (heavy && p % 1000000 == 0) log.push_back({1, 0, INT32_MAX, 0});
      if (p % 20000 == 19999) log.push_back({2, 0, 0, model::uniform(rng, 0, int64_t{1} << 55)});
    }
    const std::string input = plaintext(log);
    const memio::result one = memio::run(input);
    ASSERT_EQ(one.status, 0) << one.err;
    for (const auto& [threads, windows, overlap] : {std::tuple{3U, 4U, false}, std::tuple{5U, 3U, true}}) {
      ct::options o;
      o.threads = threads;
      o.parts = threads;
      o.window = log.size() / windows + 1;
      o.overlap = overlap ? 1 : 0;
      const memio::result r = memio::run(input, size_t{1} << 20, o);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, one.out) << heavy << ", " << threads << " threads";
    }
  }
}

}  // namespace
