// One query answered by each path, on the state that a benchmark log leaves
// once every operation has been replayed.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "genlog.h"
#include "index/distindex.h"
#include "log/scan.h"
#include "memio.h"
#include "search/search.h"

namespace {

struct fixture {
  std::unique_ptr<ct::distindex> d = std::make_unique<ct::distindex>();
  std::vector<int64_t> targets;
  std::vector<int64_t> above;  // targets above F's least, which both crossings' descents must find
};

// The index after every add of the log, and the log's targets.
fixture& state(genlog::shape sh) {
  static fixture fx[3];
  fixture& f = fx[static_cast<int>(sh)];
  if (!f.targets.empty()) return f;
  const std::string text = genlog::make(sh);
  memio::source in(text, size_t{1} << 20);
  ct::source* ins[] = {&in};
  ct::oplog ss;
  if (ct::readlog(ins, ss)) std::abort();
  ct::setup(*f.d, ss);
  for (size_t i = 0; i < ss.size(); ++i) {
    if (ss.isadd(i)) ct::apply(*f.d, ss, i);
    else f.targets.push_back(ss.v(i));
  }
  const int64_t least = ct::find(*f.d, ct::findmid(*f.d));
  genlog::rng r{2};
  for (size_t i = 0; i < f.targets.size(); ++i) f.above.push_back(least + 1 + static_cast<int64_t>(r.below(static_cast<uint64_t>(least))));
  return f;
}

void query(benchmark::State& st, genlog::shape sh, ct::answer (*ask)(const ct::distindex&, int64_t), bool above) {
  fixture& f = state(sh);
  const std::vector<int64_t>& targets = above ? f.above : f.targets;
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(ask(*f.d, targets[i]));
    i = (i + 7919) % targets.size();
  }
}

// The log's own targets: on the final state most lie at or below F's least
// and are answered at the median. Targets above it take both descents.
void descent(benchmark::State& st, genlog::shape sh) { query(st, sh, ct::askfast, false); }
void crossing(benchmark::State& st, genlog::shape sh) { query(st, sh, ct::askfast, true); }
void bisection(benchmark::State& st, genlog::shape sh) { query(st, sh, ct::askliteral, false); }

BENCHMARK_CAPTURE(descent, capacity, genlog::shape::capacity);
BENCHMARK_CAPTURE(crossing, capacity, genlog::shape::capacity);
BENCHMARK_CAPTURE(bisection, capacity, genlog::shape::capacity);
BENCHMARK_CAPTURE(bisection, mixed, genlog::shape::mixed);
BENCHMARK_CAPTURE(descent, big, genlog::shape::big);
BENCHMARK_CAPTURE(crossing, big, genlog::shape::big);
BENCHMARK_CAPTURE(bisection, big, genlog::shape::big);

}  // namespace

BENCHMARK_MAIN();
