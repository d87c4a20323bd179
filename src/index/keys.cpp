#include "index/keys.h"

#include <atomic>

#include "log/each.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <memory>
#include <new>

namespace ct {

int32_t cmp(const int32_t* a, const int32_t* b) { return *a - *b; }

namespace {

// One bit for each position of 0..TOP, set where the log adds, and above it
// one bit for each word of those, set where the word has a bit set. The key
// index of a position is the number of set bits below it: the words before
// its own are counted once, word by word, through the summary, so that a log
// with few positions visits few words. The bits come zeroed from the system,
// and only the pages of words that are set are ever touched.
class positions {
 public:
  static constexpr size_t WORDS = (size_t{TOP} >> 6) + 1;
  static constexpr size_t TOPS = WORDS / 64 + 1;

  positions() : bits_(static_cast<uint64_t*>(std::calloc(WORDS, sizeof(uint64_t)))), top_(TOPS) {
    if (bits_ == nullptr) throw std::bad_alloc();
  }
  void mark(int32_t p) {
    const auto w = static_cast<uint32_t>(p) >> 6;
    bits_.get()[w] |= uint64_t{1} << (p & 63);
    top_[w >> 6] |= uint64_t{1} << (w & 63);
  }
  // The same, where other threads mark at once.
  void markshared(int32_t p) {
    const auto w = static_cast<uint32_t>(p) >> 6;
    orin(bits_.get()[w], uint64_t{1} << (p & 63));
    orin(top_[w >> 6], uint64_t{1} << (w & 63));
  }

  // Counts the set bits before each word that has any; returns them all.
  size_t count() {
    topbase_.resize(TOPS);
    size_t words = 0;
    for (uint64_t t : top_) words += static_cast<size_t>(std::popcount(t));
    base_.reserve(words);
    uint32_t n = 0;
    for (size_t t = 0; t < TOPS; ++t) {
      topbase_[t] = static_cast<uint32_t>(base_.size());
      for (uint64_t b = top_[t]; b != 0; b &= b - 1) {
        base_.push_back(n);
        n += static_cast<uint32_t>(std::popcount(bits_.get()[t * 64 + static_cast<size_t>(std::countr_zero(b))]));
      }
    }
    return n;
  }
  // Appends the marked positions to keys, ascending.
  void collect(std::vector<int32_t>& keys) const {
    for (size_t t = 0; t < TOPS; ++t)
      for (uint64_t b = top_[t]; b != 0; b &= b - 1) {
        const size_t w = t * 64 + static_cast<size_t>(std::countr_zero(b));
        for (uint64_t x = bits_.get()[w]; x != 0; x &= x - 1)
          keys.push_back(static_cast<int32_t>(w * 64 + static_cast<size_t>(std::countr_zero(x))));
      }
  }
  // The index of marked position p among the marked positions.
  int32_t rank(int32_t p) const {
    const auto w = static_cast<uint32_t>(p) >> 6;
    const uint64_t words = top_[w >> 6] & ((uint64_t{1} << (w & 63)) - 1);  // set words before w in its summary word
    const uint64_t lower = bits_.get()[w] & ((uint64_t{1} << (p & 63)) - 1);
    const uint32_t nth = topbase_[w >> 6] + static_cast<uint32_t>(std::popcount(words));
    return static_cast<int32_t>(base_[nth] + static_cast<uint32_t>(std::popcount(lower)));
  }

 private:
  // Sets bits in x, by an atomic or unless they are set already.
  static void orin(uint64_t& x, uint64_t bits) {
    std::atomic_ref<uint64_t> a(x);
    if ((a.load(std::memory_order_relaxed) & bits) != bits) a.fetch_or(bits, std::memory_order_relaxed);
  }
  struct freer {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint64_t, freer> bits_;
  std::vector<uint64_t> top_;       // bit w & 63 of top_[w >> 6]: bits_[w] has a bit set
  std::vector<uint32_t> topbase_;   // the set words before each summary word's
  std::vector<uint32_t> base_;      // for each set word in order, the set bits before it
};

}  // namespace

void makekeys(const oplog& ss, keytable& kt, unsigned parts) {
  positions at;
  // The marks, and later the ranks, by parts of the log on threads of their own.
  std::vector<size_t> edge(parts + 1);
  for (unsigned c = 0; c <= parts; ++c) edge[c] = ss.size() * c / parts;
  if (parts <= 1) {
    for (size_t i = 0; i < ss.size(); ++i)
      if (ss.isadd(i)) at.mark(ss.pos(i));
  } else {
    each(parts, [&](unsigned c) {
      for (size_t i = edge[c]; i < edge[c + 1]; ++i)
        if (ss.isadd(i)) at.markshared(ss.pos(i));
    });
  }
  const size_t distinct = std::max<size_t>(at.count(), 1);  // a log without an add has the key 0
  const size_t k = std::max<size_t>(MINKEYS, std::bit_ceil(distinct));

  // The table is sized once, for K keys, so that it is never copied.
  std::vector<int32_t>& all1 = kt.all1;
  all1.clear();
  all1.reserve(k);
  at.collect(all1);
  kt.rank.resize(ss.adds());
  each(parts, [&](unsigned c) {
    for (size_t i = edge[c], j = ss.addsbefore(edge[c]); i < edge[c + 1]; ++i)
      if (ss.isadd(i)) kt.rank[j++] = at.rank(ss.pos(i));
  });
  if (all1.empty()) all1.push_back(0);  // a log without an add still has the key 0
  kt.ac1 = static_cast<int32_t>(all1.size());

  // Fill with consecutive keys past the largest position.
  assert(all1.size() == distinct);
  all1.resize(k);
  for (size_t i = static_cast<size_t>(kt.ac1); i < k; ++i) all1[i] = all1[i - 1] + 1;
  assert(std::is_sorted(all1.begin(), all1.end(), [](const int32_t& a, const int32_t& b) { return cmp(&a, &b) < 0; }));
}

}  // namespace ct
