// The key table: every position the log will ever add, laid out before the
// first weight is placed, so that the tree can have a fixed shape.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/ones.h"
#include "base/pages.h"
#include "log/oplog.h"

namespace ct {

constexpr int32_t MINKEYS = 1 << 17;  // the fewest keys a table holds

// Adds the magnitude of w to the sum at, which threads may add to at once.
// The sum stops once past INT32_MAX, so that it stays below 2^32: all that
// is asked of it is whether it passed.
inline void addmagnitude(uint32_t& at, int32_t w) {
  const auto m = static_cast<uint32_t>(std::abs(int64_t{w}));
  const std::atomic_ref<uint32_t> a(at);
  // The first try takes the sum for 0, as a fresh one is, and needs no
  // load: the first touch of a fresh page of sums is then a write, where a
  // load would map the zero page, and the write after it copy that page and
  // flush the other threads' mappings of it.
  uint32_t old = 0;
  while (old <= INT32_MAX && !a.compare_exchange_weak(old, old + m, std::memory_order_relaxed)) {
  }
}

// Whether any of the n sums that addmagnitude made passed INT32_MAX, in
// parts on threads.
bool anyover(const uint32_t* sums, size_t n, unsigned parts);

struct keytable {
  table<int32_t> all1;  // K keys ascending: the distinct positions, then fillers
  int32_t ac1 = 0;      // distinct positions (at least 1)
  int32_t k() const { return static_cast<int32_t>(all1.size()); }
};

// Sort order of keys: negative, zero or positive as *a is below, equal to or
// above *b. Positions lie in 0..TOP, so the difference cannot overflow.
int32_t cmp(const int32_t* a, const int32_t* b);

// The positions a log adds at, marked as its adds are read: one bit for each
// position of 0..TOP, and above it one bit for each word of those, set where
// the word has a bit set. The key index of a position is the number of set
// bits below it: the words before its own are counted once, word by word,
// through the summary, so that a log with few positions visits few words.
// The bits come zeroed from the system. On one thread only the pages of
// words that are set are ever touched, and one thread marking the adds of a
// large log, which touch most small pages, asks for a huge page instead, one
// fault for the whole table. Threads marking together ask for none, as all
// would wait on that one fault; they write every small page first, as share
// looks at a word before it ors, and a look at a page never written maps
// the system's page of zeros, which the or then replaces, at the cost of a
// fault and of flushing that mapping from every thread's processor.
class positions {
 public:
  static constexpr size_t WORDS = (size_t{TOP} >> 6) + 1;
  static constexpr size_t TOPS = WORDS / 64 + 1;

  // huge: one thread marks a large log. sharers: the threads that will
  // share marks, which then write every page first, on threads, or on this
  // thread alone where here, for a thread of the crew to make them while the
  // others work: the pages' faults take one lock, one at a time, either way.
  explicit positions(bool huge, unsigned sharers = 1, bool here = false);
  // Marks p, keeping the summary: one thread alone.
  void mark(int32_t p) {
    const auto w = static_cast<uint32_t>(p) >> 6;
    bits_.get()[w] |= uint64_t{1} << (p & 63);
    top_[w >> 6] |= uint64_t{1} << (w & 63);
  }
  // Marks p where other threads may mark positions of the same word; the
  // summary is then made by summarize.
  void share(int32_t p) {
    const auto w = static_cast<uint32_t>(p) >> 6;
    const std::atomic_ref<uint64_t> word(bits_.get()[w]);
    const uint64_t bit = uint64_t{1} << (p & 63);
    // Most adds of a long log fall at positions already marked: a load
    // leaves the word's line shared among the threads, where an or would
    // take it from all the others every time.
    if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
  }
  // Marks the positions of the adds of ss[from, to) as share does.
  void share(const oplog& ss, size_t from, size_t to) {
    // Each word is asked for some operations ahead: an or waits for its word's
    // line and holds back every load after it, where the line asked for
    // ahead is in cache when its or comes.
    constexpr size_t AHEAD = 48;
    for (size_t i = from; i < to; ++i) {
      if (i + AHEAD < to && ss.isadd(i + AHEAD)) prefetch(ss.pos(i + AHEAD));
      if (ss.isadd(i)) share(ss.pos(i));
    }
  }
  // The sums of the magnitudes of the weights added at each position, kept
  // beside the marks from here on where their table can be had (false
  // where it cannot), so that a log read twice, which is not held to be
  // weighed key by key, knows whether every key's total fits 4 bytes.
  bool weighing();
  // Adds the magnitudes of the weights of the adds of ss[from, to) at their
  // positions, where weighing, as threads may at once. A sum stops once
  // past INT32_MAX, so that it stays below 2^32.
  void weigh(const oplog& ss, size_t from, size_t to);
  // Whether the positions are weighed, and every sum is at most INT32_MAX,
  // in parts on threads; the sums are let go either way.
  bool fits(unsigned parts);
  // The marked positions, in parts on threads.
  size_t marked(unsigned parts) const;
  // Makes the summary of what share marked, in parts on threads.
  void summarize(unsigned parts);
  // Whether p is marked.
  bool has(int32_t p) const { return (bits_.get()[static_cast<uint32_t>(p) >> 6] >> (p & 63)) & 1U; }

  // Counts the marked positions before each word that has any, in parts of
  // the summary, each on a thread of its own; returns them all. rank and
  // collect need it first.
  size_t count(unsigned parts);
  // Writes the marked positions whose words fall under summary words
  // [from, to) to their places in keys, ascending.
  void collect(size_t from, size_t to, int32_t* keys) const;
  // Asks for the word of p, which a rank of p will read: the bits are
  // 2 MiB, past most processors' own caches.
  void prefetch(int32_t p) const { __builtin_prefetch(bits_.get() + (static_cast<uint32_t>(p) >> 6)); }
  // The index of marked position p among the marked positions, its bits
  // counted by Count.
  template <unsigned (*Count)(uint64_t) = ones>
  [[gnu::always_inline]] int32_t rank(int32_t p) const {
    const auto w = static_cast<uint32_t>(p) >> 6;
    const uint64_t words = top_[w >> 6] & ((uint64_t{1} << (w & 63)) - 1);  // set words before w in its summary word
    const uint64_t lower = bits_.get()[w] & ((uint64_t{1} << (p & 63)) - 1);
    const uint32_t nth = topbase_[w >> 6] + static_cast<uint32_t>(Count(words));
    return static_cast<int32_t>(base_[nth] + static_cast<uint32_t>(Count(lower)));
  }
  // The most it holds, beyond the object: the bits, the summary and the
  // counts.
  static constexpr uint64_t BYTES = WORDS * 8 + TOPS * 12 + WORDS * 4;
  // The sums' table, where weighing.
  static constexpr size_t SUMS = size_t{TOP} + 1;
  static constexpr uint64_t SUMBYTES = SUMS * sizeof(uint32_t);

 private:
  struct freer {
    void operator()(uint64_t* p) const;
  };
  std::unique_ptr<uint64_t, freer> bits_;
  struct sumsfreer {
    void operator()(uint32_t* p) const;
  };
  std::unique_ptr<uint32_t, sumsfreer> sums_;  // sums_[p]: the magnitudes added at p, while weighing
  std::vector<uint64_t> top_;       // bit w & 63 of top_[w >> 6]: bits_[w] has a bit set
  std::vector<uint32_t> topbase_;   // the set words before each summary word's
  table<uint32_t> base_;            // for each set word in order, the set bits before it, first written by the threads that count
};

// Fills kt from the marked positions of at, ascending, once at's count is
// made: K is the larger of MINKEYS and the smallest power of two that holds
// them, and keys past the largest position are consecutive fillers that
// never carry weight; with no position marked, the single position 0. The
// work is cut into parts, each on a thread of its own.
void laykeys(positions& at, keytable& kt, unsigned parts = 1);

// Fills kt from the adds of ss, as laykeys does, and keys every add of ss
// (oplog::rekey).
void makekeys(oplog& ss, keytable& kt, unsigned parts = 1);

// The same for a log whose first marked operations' adds have been marked
// in at by share, as they were read.
void makekeys(oplog& ss, positions& at, size_t marked, keytable& kt, unsigned parts = 1);

}  // namespace ct
