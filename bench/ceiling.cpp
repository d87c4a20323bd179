// What the machine itself gives threads, as a ceiling for the program's own
// gains: ceiling [THREADS] [ROUNDS]
//
// compute: every thread scans its own 256 KiB of digits and blanks, as a
//   parser does, the same work each; the figure is the work done by THREADS
//   threads at once over the work one does alone in the same time.
// fresh memory: every thread touches a page at a time of its own 64 MiB,
//   first on small pages, then offered huge pages (MADV_HUGEPAGE); the
//   figure is gigabytes a second over all threads, the cost of memory a
//   run has not used before.
// Each is the median of ROUNDS (default 5) rounds; THREADS defaults to the
// processors the process may run on.
// hand-off: for every pair of those processors, once, two threads pinned to
//   the two hand a cache line back and forth; the figures are the least,
//   the median and the most round trip over the pairs, and how many pairs
//   take less than half the median: near pairs share a cache, as the
//   system's own account of its caches may not say.
// stalls: a thread pinned to each processor reads the clock for 5 s,
//   nothing else; a gap of more than 1 ms between two readings is time its
//   processor was taken from it (by the system's other work, or by the host
//   of a virtual machine, which the guest never sees). The figures are how
//   many such gaps there were, their total, the longest, and the processors
//   with the most: a job cut into a part for every processor waits for the
//   part that a gap holds up, so run-to-run spread follows these gaps.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs f(i) on n threads at once and returns the seconds until all ended.
template <class F>
double together(unsigned n, F f) {
  const double t0 = now();
  std::vector<std::thread> th;
  for (unsigned i = 0; i < n; ++i) th.emplace_back(f, i);
  for (std::thread& t : th) t.join();
  return now() - t0;
}

// The values of a buffer of digits and blanks, summed, passes times over.
uint64_t scan(const std::vector<char>& b, int passes) {
  uint64_t s = 0;
  for (int r = 0; r < passes; ++r) {
    uint64_t v = 0;
    for (char c : b) {
      if (c == ' ') {
        s += v;
        v = 0;
      } else {
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
    }
  }
  return s;
}

double compute(unsigned n) {
  std::vector<uint64_t> sink(n);
  return together(n, [&](unsigned i) {
    std::vector<char> b(size_t{1} << 18);
    for (size_t k = 0; k < b.size(); ++k) b[k] = k % 9 == 8 ? ' ' : static_cast<char>('0' + k * 7 % 10);
    sink[i] = scan(b, 600);
  });
}

double fresh(unsigned n, bool huge) {
  constexpr size_t BYTES = size_t{64} << 20;
  const double t = together(n, [&](unsigned) {
    void* m = mmap(nullptr, BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    auto* p = static_cast<volatile char*>(m);
#ifdef MADV_HUGEPAGE
    if (huge) madvise(m, BYTES, MADV_HUGEPAGE);
#endif
    for (size_t k = 0; k < BYTES; k += 4096) p[k] = 1;
    munmap(m, BYTES);
  });
  return static_cast<double>(n) * BYTES / t / 1e9;
}

// Pins the calling thread to processor cpu.
void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The nanoseconds of a round trip of one cache line between processors a
// and b.
double handoff(int a, int b) {
  constexpr int TRIPS = 20000;
  alignas(64) std::atomic<int> flag{0};
  std::thread other([&] {
    pin(b);
    for (int i = 0; i < TRIPS; ++i) {
      while (flag.load(std::memory_order_acquire) != 2 * i + 1) {
      }
      flag.store(2 * i + 2, std::memory_order_release);
    }
  });
  pin(a);
  const double t0 = now();
  for (int i = 0; i < TRIPS; ++i) {
    flag.store(2 * i + 1, std::memory_order_release);
    while (flag.load(std::memory_order_acquire) != 2 * i + 2) {
    }
  }
  const double t = now() - t0;
  other.join();
  return t / TRIPS * 1e9;
}

// A processor's gaps of more than 1 ms while a thread pinned to it reads
// the clock for seconds.
struct gaps {
  int cpu = 0;
  int count = 0;
  double total = 0, longest = 0;  // in milliseconds
};

std::vector<gaps> stalls(const std::vector<int>& cpus, double seconds) {
  std::vector<gaps> g(cpus.size());
  together(static_cast<unsigned>(cpus.size()), [&](unsigned i) {
    pin(cpus[i]);
    gaps& mine = g[i];
    mine.cpu = cpus[i];
    const double until = now() + seconds;
    for (double last = now(), t; (t = now()) < until; last = t)
      if (const double ms = (t - last) * 1e3; ms > 1) {
        ++mine.count;
        mine.total += ms;
        mine.longest = std::max(mine.longest, ms);
      }
  });
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned n = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;
  if (n == 0) {
    cpu_set_t set;
    n = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<double> ratio, one, small1, smalln, huge1, hugen;
  for (int r = 0; r < rounds; ++r) {
    const double a = compute(1), b = compute(n);
    one.push_back(a);
    ratio.push_back(n * a / b);
    small1.push_back(fresh(1, false));
    smalln.push_back(fresh(n, false));
    huge1.push_back(fresh(1, true));
    hugen.push_back(fresh(n, true));
  }
  std::printf("threads: %u, medians of %d rounds\n", n, rounds);
  std::printf("compute: one thread %.3f s; %u threads do %.1fx its work in that time\n", median(one), n, median(ratio));
  std::printf("fresh memory, small pages: 1 thread %.1f GB/s, %u threads %.1f GB/s\n", median(small1), n, median(smalln));
  std::printf("fresh memory, huge pages:  1 thread %.1f GB/s, %u threads %.1f GB/s\n", median(huge1), n, median(hugen));
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  std::vector<double> trips;
  for (size_t i = 0; i < cpus.size(); ++i)
    for (size_t j = i + 1; j < cpus.size(); ++j) trips.push_back(handoff(cpus[i], cpus[j]));
  if (!trips.empty()) {
    const double mid = median(trips);
    const auto near = std::count_if(trips.begin(), trips.end(), [&](double t) { return t < mid / 2; });
    std::printf("hand-off of a cache line, %zu pairs: least %.0f ns, median %.0f ns, most %.0f ns; %ld pairs under half the median\n",
                trips.size(), *std::min_element(trips.begin(), trips.end()), mid, *std::max_element(trips.begin(), trips.end()),
                static_cast<long>(near));
  }
  if (!cpus.empty()) {
    std::vector<gaps> g = stalls(cpus, 5);
    int count = 0;
    double total = 0, longest = 0;
    for (const gaps& x : g) {
      count += x.count;
      total += x.total;
      longest = std::max(longest, x.longest);
    }
    std::sort(g.begin(), g.end(), [](const gaps& a, const gaps& b) { return a.total > b.total; });
    std::printf("stalls over 1 ms in 5 s on %zu processors: %d, %.1f ms in all, the longest %.1f ms; most on", g.size(), count, total,
                longest);
    for (size_t i = 0; i < std::min<size_t>(3, g.size()) && g[i].count != 0; ++i)
      std::printf(" %d (%d, %.1f ms)", g[i].cpu, g[i].count, g[i].total);
    std::printf("\n");
  }
  return 0;
}
