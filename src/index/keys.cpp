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

positions::positions(bool huge, unsigned sharers, bool here)
    : bits_(static_cast<uint64_t*>(bigalloc(WORDS * sizeof(uint64_t), huge))), top_(TOPS) {
  if (sharers <= 1) return;
  constexpr size_t PAGE = 4096 / sizeof(uint64_t);  // words in a small page
  constexpr size_t PAGES = (WORDS + PAGE - 1) / PAGE;
  const auto touch = [&](size_t from, size_t to) {
    for (size_t q = from; q < to; ++q) bits_.get()[q * PAGE] = 0;
  };
  if (here) touch(0, PAGES);
  else each(sharers, [&](unsigned c) { touch(PAGES * c / sharers, PAGES * (c + 1) / sharers); });
}

void positions::freer::operator()(uint64_t* p) const { bigfree(p, WORDS * sizeof(uint64_t)); }
// So that bigalloc maps the bits fresh: zero, and untouched. From the C
// library's heap, calloc clears them, all 512 pages, on one thread.
static_assert(positions::WORDS * sizeof(uint64_t) >= HUGEPAGE);

void positions::sumsfreer::operator()(uint32_t* p) const { bigfree(p, SUMS * sizeof(uint32_t)); }

bool positions::weighing() {
  // Fresh from the system, zero; threads first touch it where adds fall,
  // so no huge pages, which would hold them all at one fault.
  try {
    sums_.reset(static_cast<uint32_t*>(bigalloc(SUMS * sizeof(uint32_t), false)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool anyover(const uint32_t* sums, size_t n, unsigned parts) {
  std::atomic<bool> over{false};
  each(parts, [&](unsigned c) {
    if (std::any_of(sums + n * c / parts, sums + n * (c + 1) / parts, [](uint32_t m) { return m > INT32_MAX; }))
      over.store(true, std::memory_order_relaxed);
  });
  return over.load();
}

void positions::weigh(const oplog& ss, size_t from, size_t to) {
  uint32_t* const sums = sums_.get();
  if (sums == nullptr) return;
  for (size_t i = from; i < to; ++i)
    if (ss.isadd(i)) addmagnitude(sums[static_cast<size_t>(ss.pos(i))], ss.w(i));
}

bool positions::fits(unsigned parts) {
  if (!sums_) return false;
  const bool over = anyover(sums_.get(), SUMS, parts);
  sums_.reset();
  return !over;
}

size_t positions::marked(unsigned parts) const {
  std::atomic<size_t> n{0};
  each(parts, [&](unsigned c) {
    size_t k = 0;
    for (size_t w = WORDS * c / parts; w < WORDS * (c + 1) / parts; ++w) k += ones(bits_.get()[w]);
    n.fetch_add(k, std::memory_order_relaxed);
  });
  return n.load();
}

void positions::summarize(unsigned parts) {
  each(parts, [&](unsigned c) {
    for (size_t t = TOPS * c / parts, to = TOPS * (c + 1) / parts; t < to; ++t) {
      uint64_t s = 0;
      for (size_t w = t * 64; w < std::min(WORDS, t * 64 + 64); ++w) s |= uint64_t{bits_.get()[w] != 0} << (w & 63);
      top_[t] = s;
    }
  });
}

size_t positions::count(unsigned parts) {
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

void positions::collect(size_t from, size_t to, int32_t* keys) const {
  if (from == to || topbase_[from] == base_.size()) return;  // no word is set from here on
  int32_t* at = keys + base_[topbase_[from]];
  for (size_t t = from; t < to; ++t)
    for (uint64_t b = top_[t]; b != 0; b &= b - 1) {
      const size_t w = t * 64 + static_cast<size_t>(std::countr_zero(b));
      for (uint64_t x = bits_.get()[w]; x != 0; x &= x - 1)
        *at++ = static_cast<int32_t>(w * 64 + static_cast<size_t>(std::countr_zero(x)));
    }
}

void laykeys(positions& at, keytable& kt, unsigned parts) {
  const size_t distinct = std::max<size_t>(at.count(parts), 1);  // a log without an add has the key 0
  const size_t k = std::max<size_t>(MINKEYS, std::bit_ceil(distinct));
  // The table is sized once, for K keys, so that it is never copied, and
  // its pages are first touched by the parts that write the positions.
  table<int32_t>& all1 = kt.all1;
  all1.resize(k);
  all1[0] = 0;  // no position is marked in a log without an add
  each(parts, [&](unsigned c) {
    at.collect(positions::TOPS * c / parts, positions::TOPS * (c + 1) / parts, all1.data());
  });
  kt.ac1 = static_cast<int32_t>(distinct);
  // Fill with consecutive keys past the largest position.
  for (size_t i = static_cast<size_t>(kt.ac1); i < k; ++i) all1[i] = all1[i - 1] + 1;
  assert(std::is_sorted(all1.begin(), all1.end(), [](const int32_t& a, const int32_t& b) { return cmp(&a, &b) < 0; }));
}

namespace {

// Keys the adds of ss[from, to) by their positions' ranks in at, counting
// bits by Count.
template <unsigned (*Count)(uint64_t)>
[[gnu::always_inline]] inline void rekeyrange(oplog& ss, const positions& at, size_t from, size_t to) {
  constexpr size_t AHEAD = 16;  // adds whose words are asked for before their ranks
  for (size_t i = from; i < to; ++i)
    if (ss.isadd(i)) {
      if (to - i > AHEAD && ss.isadd(i + AHEAD)) at.prefetch(ss.pos(i + AHEAD));
      ss.rekey(i, at.rank<Count>(ss.pos(i)));
    }
}

#if defined(__x86_64__) && !defined(__POPCNT__)
// The same where the processor counts bits itself: the two counts of each
// rank are most of its instructions without it.
[[gnu::target("popcnt")]] void rekeybyinstruction(oplog& ss, const positions& at, size_t from, size_t to) {
  rekeyrange<onesbyinstruction>(ss, at, from, to);
}
#endif

// Keys every add of ss by its position's rank in at, in parts on threads:
// the log holds each add's key from here on, which spares a table of them.
void rekey(oplog& ss, const positions& at, unsigned parts) {
  [[maybe_unused]] const bool byinstruction = countsbyinstruction();
  each(parts, [&](unsigned c) {
    const size_t from = ss.size() * c / parts, to = ss.size() * (c + 1) / parts;
#if defined(__x86_64__) && !defined(__POPCNT__)
    if (byinstruction) return rekeybyinstruction(ss, at, from, to);
#endif
    rekeyrange<ones>(ss, at, from, to);
  });
}

}  // namespace

void makekeys(oplog& ss, keytable& kt, unsigned parts) {
  positions at(parts == 1 && ss.adds() >= positions::WORDS / 8, parts);
  // Each part marks the adds of one range of the log. The parts' bits may
  // share words, so they are set by atomic ors, and the summary follows in a
  // pass of its own; reading every add in every part instead, to mark one
  // slice of the bits alone, costs more than the atomics. The keys and the
  // ranks are found in parts too, each on a thread of its own.
  if (parts == 1) {
    for (size_t i = 0; i < ss.size(); ++i)
      if (ss.isadd(i)) at.mark(ss.pos(i));
    laykeys(at, kt, parts);
    rekey(ss, at, parts);
    return;
  }
  makekeys(ss, at, 0, kt, parts);
}

void makekeys(oplog& ss, positions& at, size_t marked, keytable& kt, unsigned parts) {
  assert(marked <= ss.size());
  const size_t rest = ss.size() - marked;
  if (rest != 0)
    each(parts, [&](unsigned c) { at.share(ss, marked + rest * c / parts, marked + rest * (c + 1) / parts); });
  at.summarize(parts);
  laykeys(at, kt, parts);
  rekey(ss, at, parts);
}

}  // namespace ct
