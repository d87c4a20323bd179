// The crew of threads: every part of every job runs once, whatever the
// jobs' sizes and the pauses between them, and a part's exception reaches
// the caller once the job has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/each.h"

namespace {

TEST(Threads, CrewRunsEveryPartOnce) {
  // Jobs back to back find the threads still spinning; a pause lets them
  // fall asleep, so the next job must wake them. Sizes beyond the
  // processors' count run some parts one after another.
  const unsigned sizes[] = {2, 3, 1, 16, 5, 40, 2, 0, 15, 64, 7};
  for (int round = 0; round < 300; ++round) {
    const unsigned n = sizes[round % std::size(sizes)];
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

}  // namespace
