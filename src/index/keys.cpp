#include "index/keys.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/each.h"
#include "base/ones.h"
#include "base/pages.h"

namespace ct {

int32_t cmp(const int32_t* a, const int32_t* b) { return *a - *b; }

namespace {

// One bit for each position of 0..TOP, set where the log adds, and above it
// one bit for each word of those, set where the word has a bit set. The key
// index of a position is the number of set bits below it: the words before
// its own are counted once, word by word, through the summary, so that a log
// with few positions visits few words. The bits come zeroed from the system,
// and only the pages of words that are set are ever touched. One thread
// marking the adds of a large log, which touch most small pages, asks for a
// huge page instead, one fault for the whole table; threads marking do not,
// as all would wait on that one fault.
class positions {
 public:
  static constexpr size_t WORDS = (size_t{TOP} >> 6) + 1;
  static constexpr size_t TOPS = WORDS / 64 + 1;

  explicit positions(bool huge)
      : bits_(static_cast<uint64_t*>(huge ? bigalloc(WORDS * sizeof(uint64_t)) : std::calloc(WORDS, sizeof(uint64_t))),
              freer{huge}),
        top_(TOPS) {
    if (bits_ == nullptr) throw std::bad_alloc();
  }
  // Sets p's bit where other threads may set bits of the same word; the
  // summary is then made by summarize.
  void share(int32_t p) {
    const auto w = static_cast<uint32_t>(p) >> 6;
    std::atomic_ref<uint64_t>(bits_.get()[w]).fetch_or(uint64_t{1} << (p & 63), std::memory_order_relaxed);
  }
  // Sets the summary words [from, to) from the bits under them.
  void summarize(size_t from, size_t to) {
    for (size_t t = from; t < to; ++t) {
      uint64_t s = 0;
      for (size_t w = t * 64; w < std::min(WORDS, t * 64 + 64); ++w) s |= uint64_t{bits_.get()[w] != 0} << (w & 63);
      top_[t] = s;
    }
  }
  void mark(int32_t p) {
    const auto w = static_cast<uint32_t>(p) >> 6;
    bits_.get()[w] |= uint64_t{1} << (p & 63);
    top_[w >> 6] |= uint64_t{1} << (w & 63);
  }

  // Counts the set bits before each word that has any, in parts of the
  // summary, each on a thread of its own; returns them all. With more than
  // one part, each first counts its set bits, so that the next pass knows
  // how many lie before every part.
  size_t count(unsigned parts) {
    topbase_.resize(TOPS);
    std::vector<size_t> words(parts + 1), bits(parts + 1);
    for (unsigned c = 0; c < parts; ++c) {
      words[c + 1] = words[c];
      for (size_t t = TOPS * c / parts; t < TOPS * (c + 1) / parts; ++t) words[c + 1] += ones(top_[t]);
    }
    if (parts > 1) {
      each(parts, [&](unsigned c) {
        size_t n = 0;  // not in bits, whose line the parts would fight over
        for (size_t t = TOPS * c / parts; t < TOPS * (c + 1) / parts; ++t)
          for (uint64_t b = top_[t]; b != 0; b &= b - 1) n += ones(bits_.get()[t * 64 + static_cast<size_t>(std::countr_zero(b))]);
        bits[c + 1] = n;
      });
      for (unsigned c = 0; c < parts; ++c) bits[c + 1] += bits[c];
    }
    base_.resize(words[parts]);
    each(parts, [&](unsigned c) {
      auto at = static_cast<uint32_t>(words[c]), n = static_cast<uint32_t>(bits[c]);
      for (size_t t = TOPS * c / parts; t < TOPS * (c + 1) / parts; ++t) {
        topbase_[t] = at;
        for (uint64_t b = top_[t]; b != 0; b &= b - 1) {
          base_[at++] = n;
          n += static_cast<uint32_t>(ones(bits_.get()[t * 64 + static_cast<size_t>(std::countr_zero(b))]));
        }
      }
      if (c + 1 == parts) bits[parts] = n;
    });
    return bits[parts];
  }
  // Writes the marked positions whose words fall under summary words
  // [from, to) to their places in keys, ascending; count() comes first.
  void collect(size_t from, size_t to, int32_t* keys) const {
    if (from == to || topbase_[from] == base_.size()) return;  // no word is set from here on
    int32_t* at = keys + base_[topbase_[from]];
    for (size_t t = from; t < to; ++t)
      for (uint64_t b = top_[t]; b != 0; b &= b - 1) {
        const size_t w = t * 64 + static_cast<size_t>(std::countr_zero(b));
        for (uint64_t x = bits_.get()[w]; x != 0; x &= x - 1)
          *at++ = static_cast<int32_t>(w * 64 + static_cast<size_t>(std::countr_zero(x)));
      }
  }
  // The index of marked position p among the marked positions.
  int32_t rank(int32_t p) const {
    const auto w = static_cast<uint32_t>(p) >> 6;
    const uint64_t words = top_[w >> 6] & ((uint64_t{1} << (w & 63)) - 1);  // set words before w in its summary word
    const uint64_t lower = bits_.get()[w] & ((uint64_t{1} << (p & 63)) - 1);
    const uint32_t nth = topbase_[w >> 6] + static_cast<uint32_t>(ones(words));
    return static_cast<int32_t>(base_[nth] + static_cast<uint32_t>(ones(lower)));
  }

 private:
  struct freer {
    bool huge;
    void operator()(uint64_t* p) const {
      if (huge) bigfree(p, WORDS * sizeof(uint64_t));
      else std::free(p);
    }
  };
  static_assert(WORDS * sizeof(uint64_t) >= HUGEPAGE);  // so bigalloc's memory is zero
  std::unique_ptr<uint64_t, freer> bits_;
  std::vector<uint64_t> top_;       // bit w & 63 of top_[w >> 6]: bits_[w] has a bit set
  std::vector<uint32_t> topbase_;   // the set words before each summary word's
  std::vector<uint32_t> base_;      // for each set word in order, the set bits before it
};

}  // namespace

void makekeys(oplog& ss, keytable& kt, unsigned parts) {
  positions at(parts == 1 && ss.adds() >= positions::WORDS / 8);
  // Each part marks the adds of one range of the log. The parts' bits may
  // share words, so they are set by atomic ors, and the summary follows in a
  // pass of its own; reading every add in every part instead, to mark one
  // slice of the bits alone, costs more than the atomics. The keys and the
  // ranks are found in parts too, each on a thread of its own.
  if (parts == 1) {
    for (size_t i = 0; i < ss.size(); ++i)
      if (ss.isadd(i)) at.mark(ss.pos(i));
  } else {
    each(parts, [&](unsigned c) {
      for (size_t i = ss.size() * c / parts, to = ss.size() * (c + 1) / parts; i < to; ++i)
        if (ss.isadd(i)) at.share(ss.pos(i));
    });
    each(parts, [&](unsigned c) { at.summarize(positions::TOPS * c / parts, positions::TOPS * (c + 1) / parts); });
  }
  const size_t distinct = std::max<size_t>(at.count(parts), 1);  // a log without an add has the key 0
  const size_t k = std::max<size_t>(MINKEYS, std::bit_ceil(distinct));

  // The table is sized once, for K keys, so that it is never copied.
  table<int32_t>& all1 = kt.all1;
  all1.assign(k, 0);
  each(parts, [&](unsigned c) {
    at.collect(positions::TOPS * c / parts, positions::TOPS * (c + 1) / parts, all1.data());
  });
  kt.ac1 = static_cast<int32_t>(distinct);
  // The log holds each add's key from here on, which spares a table of them.
  each(parts, [&](unsigned c) {
    for (size_t i = ss.size() * c / parts, to = ss.size() * (c + 1) / parts; i < to; ++i)
      if (ss.isadd(i)) ss.rekey(i, at.rank(ss.pos(i)));
  });
   // Fill with consecutive keys past the largest position.
  for (size_t i = static_cast<size_t>(kt.ac1); i < k; ++i) all1[i] = all1[i - 1] + 1;
  assert(std::is_sorted(all1.begin(), all1.end(), [](const int32_t& a, const int32_t& b) { return cmp(&a, &b) < 0; }));
}

}  // namespace ct
