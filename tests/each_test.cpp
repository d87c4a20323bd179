// The machine's helpers: the crew of threads runs every part of every job
// once, whatever the jobs' sizes and the pauses between them, and a part's
// exception reaches the caller once the job has ended; a job that pins its
// threads gives the caller its own processors back; the C library's heap
// grows as the run's allocator setting asks; a control group's memory limit
// is read as the kernel means it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/each.h"
#include "base/machine.h"

namespace {

TEST(Threads, CrewRunsEveryPartOnce) {
  // Jobs back to back find the threads still spinning; a pause lets them
  // fall asleep, so the next job must wake them. Sizes beyond the
  // processors' count run some parts one after another.
  const unsigned sizes[] = {2, 3, 1, 16, 5, 40, 2, 0, 15, 64, 7};
  for (int round = 0; round < 300; ++round) {
    const unsigned n = sizes[static_cast<size_t>(round) % std::size(sizes)];
    std::vector<std::atomic<int>> ran(n);
    std::atomic<unsigned> seen{0};
    ct::each(n, [&](unsigned c) {
      ASSERT_LT(c, n);
      ran[c].fetch_add(1);
      if (round % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      seen.fetch_add(1);
    });
    // each has returned: every part has ended, not merely started.
    ASSERT_EQ(seen.load(), n) << "round " << round;
    for (unsigned c = 0; c < n; ++c) ASSERT_EQ(ran[c].load(), 1) << "round " << round << ", part " << c;
    if (round % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

TEST(Threads, CrewRethrowsAPartsExceptionOnceAllHaveEnded) {
  for (unsigned n : {2U, 9U, 33U}) {
    std::atomic<unsigned> ended{0};
    try {
      ct::each(n, [&](unsigned c) {
        std::this_thread::sleep_for(std::chrono::microseconds(c % 3 * 100));
        ended.fetch_add(1);
        if (c % 4 == 1) throw std::runtime_error("part " + std::to_string(c));
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("part ", 0), 0U);
    }
    EXPECT_EQ(ended.load(), n);
    // The crew goes on after a failed job.
    std::atomic<unsigned> after{0};
    ct::each(n, [&](unsigned) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), n);
  }
}

#if defined(__linux__) && defined(CPU_SET)
// A job with a part for every processor pins its threads, the caller's only
// while the job runs: a caller left pinned would see one processor from
// then on, and so would every program it starts.
TEST(Threads, CrewGivesTheCallerItsProcessorsBack) {
  const unsigned procs = ct::processors();
  if (procs < 2) {
    GTEST_SKIP() << "one processor: nothing is pinned";
  }
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  const pthread_t caller = pthread_self();
  for (unsigned n : {procs, 2 * procs, 2U}) {
    std::atomic<int> callerset{0};  // the caller's processors within a part of its own, 0 if it took none
    ct::each(n, [&](unsigned) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      cpu_set_t now;
      if (pthread_equal(pthread_self(), caller) && sched_getaffinity(0, sizeof now, &now) == 0)
        callerset.store(CPU_COUNT(&now));
    });
    if (n >= procs && callerset.load() != 0) {
      EXPECT_EQ(callerset.load(), 1) << n << " parts";
    }
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after)) << n << " parts";
    EXPECT_EQ(ct::processors(), procs);
  }
}
#endif

// Sets the allocator as a run does, under an address-space limit of 1 GiB
// beyond what the process maps where limited, then allocates blocks of 256
// KiB until the heap's end moves, and exits 0 when it moved by least to
// most bytes.
[[noreturn, maybe_unused]] void heapgrowth(bool limited, uint64_t least, uint64_t most) {
  if (limited) {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    const rlimit r{pages * 4096 + (uint64_t{1} << 30), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(3);
  }
  ct::tunemalloc();
  std::vector<void*> held;
  held.reserve(4096);
  const char* const start = static_cast<char*>(sbrk(0));
  for (int i = 0; i < 4096; ++i) {
    held.push_back(std::malloc(size_t{256} << 10));
    const auto grew = static_cast<uint64_t>(static_cast<char*>(sbrk(0)) - start);
    if (grew != 0) std::_Exit(least <= grew && grew <= most ? 0 : 1);
  }
  std::_Exit(2);
}

// Each growth of the heap holds the process's memory map for writing, so a
// run grows it 8 MiB at a time; under an address-space limit it grows by
// what is asked, as a growth padded past the limit would fail where the
// request alone fits.
TEST(HeapDeathTest, GrowsPaddedOnlyWhereAddressSpaceIsFree) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the C library's own heap, as a sanitizer replaces it";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(heapgrowth(true, 1, uint64_t{1} << 20), ::testing::ExitedWithCode(0), "");
  if (!ct::spacelimited()) {
    EXPECT_EXIT(heapgrowth(false, uint64_t{8} << 20, uint64_t{64} << 20), ::testing::ExitedWithCode(0), "");
  }
#endif
}

}  // namespace

// A control group's memory limit counts the groups above it, in either
// version, and a limit past the physical memory (version 1 writes its
// "unlimited" as 9223372036854771712) is none.
TEST(Machine, GroupLimits) {
  const std::string root = std::string(::testing::TempDir()) + "closest-total-groups-" + std::to_string(::getpid());
  const auto put = [&](const std::string& path, const std::string& text) {
    const std::string full = root + path;
    std::filesystem::create_directories(full.substr(0, full.rfind('/')));
    std::ofstream(full) << text;
  };
  constexpr uint64_t GIB = uint64_t{1} << 30, NONE = UINT64_MAX;
  const struct {
    const char* self;  // /proc/self/cgroup
    std::vector<std::pair<const char*, const char*>> files;
    uint64_t want;
  } rows[] = {
      {"0::/a/b\n", {{"/sys/fs/cgroup/a/b/memory.max", "max\n"}, {"/sys/fs/cgroup/a/memory.max", "1073741824\n"}}, GIB},
      {"0::/a/b\n", {{"/sys/fs/cgroup/a/b/memory.max", "max\n"}}, NONE},
      {"5:memory:/x/y\n", {{"/sys/fs/cgroup/memory/x/y/memory.limit_in_bytes", "9223372036854771712\n"},
                           {"/sys/fs/cgroup/memory/x/memory.limit_in_bytes", "2147483648\n"}}, 2 * GIB},
      {"5:memory:/x\n", {{"/sys/fs/cgroup/memory/x/memory.limit_in_bytes", "9223372036854771712\n"}}, NONE},
      {"0::/c\n", {{"/sys/fs/cgroup/c/memory.max", "68719476736\n"}}, NONE},  // past the 16 GiB below
  };
  for (const auto& r : rows) {
    std::filesystem::remove_all(root);
    put("/proc/self/cgroup", r.self);
    for (const auto& [path, text] : r.files) put(path, text);
    EXPECT_EQ(ct::grouplimit(root, 16 * GIB), r.want) << r.self << r.files.size();
  }
  std::filesystem::remove_all(root);
}
