/*
 * Adds up the mixed operations of each span of places in one word, so readings cut into different
 * batches end with equal words for same to compare.
 */
#include "log/digest.h"

#include <algorithm>
#include <atomic>
#include <cassert>

namespace ct {
namespace {

// A 64-bit mixer with full avalanche (the finaliser of MurmurHash3): any
// change of an operation, or of its place, changes about half its word.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

void digest::take(const oplog& o, size_t from, size_t to, uint64_t at) {
  assert(to <= o.size());
  for (size_t i = from; i < to;) {
    const uint64_t place = at + (i - from);
    const size_t word = static_cast<size_t>(place / SPAN);
    assert(word < words_.size());
    // With SPAN 65536, ten operations from place 65530 give six to word 0, then four to word 1.
    const size_t end = std::min<uint64_t>(to, i + (SPAN - place % SPAN));
    uint64_t sum = 0;
    for (uint64_t p = place; i < end; ++i, ++p) {
      // The constant keeps an add apart from a query whose target has the same 64 bits.
      const uint64_t x = o.isadd(i) ? (static_cast<uint64_t>(static_cast<uint32_t>(o.w(i))) << 32 |
                                       static_cast<uint32_t>(o.pos(i))) ^ 0x5bd1e9955bd1e995ULL
                                    : static_cast<uint64_t>(o.v(i));
      sum += mix(x ^ (p * 0x9e3779b97f4a7c15ULL));
    }
    // One atomic add for each run; same reads the words plainly, so the takes must have ended by
    // then.
    std::atomic_ref<uint64_t>(words_[word]).fetch_add(sum, std::memory_order_relaxed);
  }
}

bool digest::same(const digest& other, size_t from, size_t to) const {
  to = std::min(to, std::max(words_.size(), other.words_.size()));
  for (size_t k = from; k < to; ++k) {
    // A word past either table's end counts as zero, so tables of different lengths can still
    // match.
    const uint64_t a = k < words_.size() ? words_[k] : 0, b = k < other.words_.size() ? other.words_[k] : 0;
    if (a != b) return false;
  }
  return true;
}

}  // namespace ct
