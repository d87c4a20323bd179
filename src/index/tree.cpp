#include "index/tree.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <utility>

#include "base/each.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ct {

void build(tree& t, const table<int32_t>& keys, unsigned parts, bool compact, bool signs) {
  const size_t k = keys.size();
  assert(std::has_single_bit(k) && k >= BLOCK && k <= (size_t{1} << 30));
  t.keys_ = keys.data();
  t.k_ = static_cast<int32_t>(k);
  t.blocks_ = static_cast<int32_t>(k / BLOCK);
  const size_t b = k / BLOCK;
  t.compact_ = compact;
  t.w_.clear();
  t.w4_.clear();
  if (compact) t.w4_.resize(k);
  else t.w_.resize(k);
  t.nd_.assign(b, node{});
  t.ab_.assign(signs ? std::min(b, tree::MAGNODES) : 0, 0);
  t.signs_ = false;
  t.mag_ = 0;
  t.ownmid_.resize(b);
  t.ownmid_[0] = 0;  // no node 0: the root's totals are stored there
  t.mid_ = t.ownmid_.data();
  // The weights and split keys are first touched in parts, each on a
  // thread of its own: for 2^24 keys they are 132 MiB, too many faults for
  // one thread. Node n at depth d covers K >> d keys from (n - 2^d) (K >> d).
  each(parts, [&](unsigned c) {
    if (compact) std::fill(t.w4_.begin() + static_cast<ptrdiff_t>(k * c / parts), t.w4_.begin() + static_cast<ptrdiff_t>(k * (c + 1) / parts), 0);
    else std::fill(t.w_.begin() + static_cast<ptrdiff_t>(k * c / parts), t.w_.begin() + static_cast<ptrdiff_t>(k * (c + 1) / parts), 0);
    for (size_t n = std::max<size_t>(1, b * c / parts); n < b * (c + 1) / parts; ++n) {
      const auto d = static_cast<size_t>(std::bit_width(n) - 1);
      const size_t run = k >> d;
      t.ownmid_[n] = keys[(n - (size_t{1} << d)) * run + run / 2 - 1];
    }
  });
}

namespace {

// The magnitude of a total read as signed, wrapping as it does.
uint64_t magnitude(uint64_t x) { return static_cast<int64_t>(x) < 0 ? 0 - x : x; }

constexpr uint64_t UNBOUNDED = uint64_t{1} << 63;  // a sum of magnitudes at or past this is taken as this

// a + b, or UNBOUNDED where that is more.
uint64_t plus(uint64_t a, uint64_t b) {
  uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) || s > UNBOUNDED ? UNBOUNDED : s;
}

// Adds x to the sums at the left children on the path up from key i's
// block, and at the root, in a table laid out as the tree's top levels.
void pathadd(std::vector<uint64_t>& at, int32_t blocks, int32_t i, uint64_t x) {
  at[0] += x;
  uint32_t n = static_cast<uint32_t>(blocks) + static_cast<uint32_t>(i / BLOCK);
  while ((n >> 1) >= at.size()) n >>= 1;
  for (; n > 1; n >>= 1) at[n >> 1] += x & ((n & 1) - uint64_t{1});
}

}  // namespace

void update(tree& t, int32_t i, int32_t key, int32_t w) {
  assert(0 <= i && i < t.k_ && t.keys_[i] == key);
  // The caller has the key at hand, so the update reads one key-indexed line,
  // the weight's, not two.
  const auto dw = static_cast<uint64_t>(int64_t{w});
  const node d{dw, dw * static_cast<uint64_t>(int64_t{key})};
  if (w < 0 && !t.signs_) {
    // Until now no total was negative, so each node's magnitudes summed to
    // its weight. A tree that keeps no magnitudes can no longer bound F.
    if (t.ab_.empty()) {
      t.mag_ = UNBOUNDED;
    } else {
      for (size_t n = 0; n < t.ab_.size(); ++n) t.ab_[n] = t.nd_[n].cnt;
      t.signs_ = true;
    }
  }
  const uint64_t was = t.signs_ ? magnitude(t.at(i).cnt) : 0;
  t.mag_ = plus(t.mag_, static_cast<uint64_t>(std::abs(int64_t{w})));  // placed adds leave it to settle
  addonly(t, i, w);
  t.nd_[0] += d;
  if (t.signs_) pathadd(t.ab_, t.blocks_, i, magnitude(t.at(i).cnt) - was);
  // The path from block b is a left child exactly at the levels where b has a
  // zero bit. Every level is visited, its node taking d or nothing by a mask:
  // a branch on the bit, or a loop over the zero bits alone, would be
  // mispredicted as often as the paths turn at random.
  const auto n = static_cast<uint32_t>(t.blocks_) + static_cast<uint32_t>(i / BLOCK);
  for (uint32_t n2 = n; n2 > 1; n2 >>= 1) {
    const uint64_t left = (n2 & 1) - uint64_t{1};  // all ones where n2 is a left child
    node& x = t.nd_[n2 >> 1];
    x.cnt += d.cnt & left;
    x.sum += d.sum & left;
  }
}

void clone(tree& t, const tree& from) {
  lay(t, from);
  zero(t);
}

void lay(tree& t, const tree& from) {
  t.keys_ = from.keys_;
  t.k_ = from.k_;
  t.blocks_ = from.blocks_;
  t.ownmid_.clear();
  t.mid_ = from.mid_;
  t.compact_ = from.compact_;
  t.w_.resize(from.w_.size());  // a table's new elements are left unset
  t.w4_.resize(from.w4_.size());
  t.nd_.clear();
  t.nd_.reserve(from.nd_.size());  // a node per block, made by zero
  t.ab_.clear();
  t.ab_.reserve(from.ab_.size());
  t.signs_ = false;
  t.mag_ = 0;
}

void zero(tree& t) {
  std::fill(t.w_.begin(), t.w_.end(), 0);
  std::fill(t.w4_.begin(), t.w4_.end(), 0);
  t.nd_.assign(static_cast<size_t>(t.blocks_), node{});
  t.ab_.assign(t.ab_.capacity() != 0 ? std::min(static_cast<size_t>(t.blocks_), tree::MAGNODES) : 0, 0);
  t.signs_ = false;
  t.mag_ = 0;
}

void copyweights(tree& t, const tree& from, int32_t lo, int32_t hi) {
  assert(t.k_ == from.k_ && 0 <= lo && lo <= hi && hi <= t.k_);
  assert(t.compact_ == from.compact_);
  if (t.compact_) std::copy(from.w4_.begin() + lo, from.w4_.begin() + hi, t.w4_.begin() + lo);
  else std::copy(from.w_.begin() + lo, from.w_.begin() + hi, t.w_.begin() + lo);
}

void swapstate(tree& a, tree& b) {
  assert(a.k_ == b.k_ && a.mid_ == b.mid_ && a.compact_ == b.compact_);
  a.w_.swap(b.w_);
  a.w4_.swap(b.w4_);
  a.nd_.swap(b.nd_);
  a.ab_.swap(b.ab_);
  std::swap(a.signs_, b.signs_);
  std::swap(a.mag_, b.mag_);
}

void addonly(tree& t, int32_t i, int32_t w) {
  assert(0 <= i && i < t.k_);
  const auto j = static_cast<size_t>(i);
  if (t.compact_) {
    // Two's complement in 32 bits: the caller promised no total leaves them.
    t.w4_[j] = static_cast<int32_t>(static_cast<uint32_t>(t.w4_[j]) + static_cast<uint32_t>(w));
  } else {
    t.w_[j] += static_cast<uint64_t>(int64_t{w});
  }
}

namespace {

// The sums of one block's keys: their totals, the sum of their totals'
// magnitudes (wrapping; wrapped says whether it did) and how many are
// negative, from the block's weights w, of 4 or 8 bytes, and its keys,
// read straight from the arrays: a settle of a large table waits on its
// few instructions a key more than on its memory, and making a node
// through at() for each key, which chooses the width each time, took
// twice as many.
struct blocksums {
  node s;
  uint64_t m = 0;
  int64_t negative = 0;
  bool wrapped = false;
};
template <bool Keep, class W>
blocksums sumblock(const W* w, const int32_t* keys) {
  blocksums r;
  for (int32_t i = 0; i < BLOCK; ++i) {
    const auto x = static_cast<uint64_t>(static_cast<int64_t>(w[i]));  // 4 bytes widen with their sign
    r.s.cnt += x;
    r.s.sum += x * static_cast<uint64_t>(int64_t{keys[i]});
    r.negative += static_cast<int64_t>(x) < 0;
    if constexpr (!Keep) continue;
    // 16 magnitudes of 4-byte weights stay below 2^36.
    if constexpr (sizeof(W) == 4) r.m += magnitude(x);
    else r.wrapped |= __builtin_add_overflow(r.m, magnitude(x), &r.m);
  }
  return r;
}

// settle's pass over the blocks j0 to j1 - 1, a run of a power of two of
// them that starts at a multiple of its length, so that they make one
// subtree: its nodes' sums, with the sums of magnitudes beside the totals
// where Keep, over the weights w (4 or 8 bytes each) at the keys, each
// block's by sum, as sumblock makes them. Returns the subtree's root's own
// sums, which belong to its parent's place or to a level above, and stores
// every node below it.
template <bool Keep, class W, class Sum>
slicesums settlerun(const W* w, const int32_t* keys, size_t j0, size_t j1, std::vector<node>& nd, std::vector<uint64_t>& ab, Sum sum) {
  // The blocks in key order, their totals carried up the tree as a binary
  // counter carries: a left child's totals are stored in its parent's place
  // and wait in pending, one for each level above the blocks, until its
  // right sibling's are summed; the two then make their parent's, which
  // climbs on in turn. Every node is summed once, in one pass over the
  // weights, with no room beside the tree's own. The run's last block
  // climbs to its root, whose sums go back to the caller.
  const size_t b = nd.size();
  const auto top = static_cast<unsigned>(std::countr_zero(j1 - j0));  // the root's level above the blocks
  node pending[32];
  uint64_t mags[32];
  slicesums r;
  for (size_t j = j0; j < j1; ++j) {
    const blocksums x = sum(w + j * BLOCK, keys + j * BLOCK);
    node s = x.s;
    uint64_t m = x.m;  // wraps, where all does not
    r.negative += x.negative;
    // all takes the block's sum at once: taken key by key, its saturating
    // adds were one chain through the whole table.
    if constexpr (Keep) r.all = x.wrapped ? UNBOUNDED : plus(r.all, m);
    size_t n = b + j;  // the block's node, 2n and 2n + 1 being n's children
    unsigned level = 0;
    for (; level < top && (n & 1) != 0; n >>= 1, ++level) {
      s = pending[level] + s;
      if constexpr (Keep) m += mags[level];
    }
    if (level == top) {
      r.s = s;
      r.m = m;
      break;
    }
    n >>= 1;  // the parent, whose place holds its left child's sums
    nd[n] = s;
    if constexpr (Keep)
      if (n < ab.size()) ab[n] = m;
    pending[level] = s;
    if constexpr (Keep) mags[level] = m;
  }
  return r;
}

#if defined(__x86_64__)
// sumblock for 4-byte weights, four keys a step in 64-bit lanes, where the
// processor has them: the settles of a large table's parts are most of a
// window's setup, and a block's 16 keys take a few instructions this way
// where they take 16 times several.
template <bool Keep>
struct sumblockbylanes {
  [[gnu::target("avx2")]] blocksums operator()(const int32_t* w, const int32_t* keys) const;
};
template <bool Keep>
[[gnu::target("avx2")]] blocksums sumblockbylanes<Keep>::operator()(const int32_t* w, const int32_t* keys) const {
  __m256i c = _mm256_setzero_si256(), s = c, m = c;
  for (int32_t i = 0; i < BLOCK; i += 4) {
    const __m128i w4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    const __m256i x = _mm256_cvtepi32_epi64(w4);
    c = _mm256_add_epi64(c, x);
    // The low 32 bits of each lane, signed, multiplied in full: the key's
    // weight times the key, exactly.
    s = _mm256_add_epi64(s, _mm256_mul_epi32(x, _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + i)))));
    if constexpr (Keep) m = _mm256_add_epi64(m, _mm256_cvtepu32_epi64(_mm_abs_epi32(w4)));  // INT32_MIN's is 2^31, unsigned
  }
  uint64_t lanes[3][4];  // the lanes' sums, added up here
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[0]), c);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[1]), s);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[2]), m);
  blocksums r;
  r.s.cnt = lanes[0][0] + lanes[0][1] + lanes[0][2] + lanes[0][3];
  r.s.sum = lanes[1][0] + lanes[1][1] + lanes[1][2] + lanes[1][3];
  if constexpr (Keep) r.m = lanes[2][0] + lanes[2][1] + lanes[2][2] + lanes[2][3];
  const auto signs = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))))) |
                     static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8))))) << 8;
  r.negative = __builtin_popcount(signs);
  return r;
}

// settlerun on 4-byte weights with sumblockbylanes, the whole run built
// for the lanes.
template <bool Keep>
[[gnu::target("avx2"), gnu::flatten]] slicesums settlerunbylanes(const int32_t* w, const int32_t* keys, size_t j0, size_t j1,
                                                                 std::vector<node>& nd, std::vector<uint64_t>& ab) {
  return settlerun<Keep>(w, keys, j0, j1, nd, ab, sumblockbylanes<Keep>{});
}

// Whether this processor has the lanes that sumblockbylanes takes.
bool bylanes() {
#ifdef __AVX2__
  return true;
#else
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#endif
}
#endif

// settlerun with the blocks summed by lanes where they can be, else as
// sumblock sums them.
template <bool Keep, class W>
slicesums settlerunof(const W* w, const int32_t* keys, size_t j0, size_t j1, std::vector<node>& nd, std::vector<uint64_t>& ab) {
#if defined(__x86_64__)
  if constexpr (sizeof(W) == 4)
    if (bylanes()) return settlerunbylanes<Keep>(w, keys, j0, j1, nd, ab);
#endif
  return settlerun<Keep>(w, keys, j0, j1, nd, ab, [](const W* at, const int32_t* k) { return sumblock<Keep>(at, k); });
}

}  // namespace

void presettle(tree& t) {
  if (t.ab_.capacity() != 0) t.ab_.resize(std::min(t.nd_.size(), tree::MAGNODES));  // within what lay reserved
}

slicesums settleslice(tree& t, int32_t lo, int32_t hi) {
  const auto j0 = static_cast<size_t>(lo / BLOCK), j1 = static_cast<size_t>(hi / BLOCK);
  assert(lo % BLOCK == 0 && hi % BLOCK == 0 && std::has_single_bit(j1 - j0) && j0 % (j1 - j0) == 0 && j1 <= t.nd_.size());
  const bool keep = t.ab_.capacity() != 0;  // a tree of one sign keeps no magnitudes
  if (t.compact_)
    return keep ? settlerunof<true>(t.w4_.data(), t.keys_, j0, j1, t.nd_, t.ab_) : settlerunof<false>(t.w4_.data(), t.keys_, j0, j1, t.nd_, t.ab_);
  return keep ? settlerunof<true>(t.w_.data(), t.keys_, j0, j1, t.nd_, t.ab_) : settlerunof<false>(t.w_.data(), t.keys_, j0, j1, t.nd_, t.ab_);
}

int64_t settleslices(tree& t, const slicesums* s, unsigned m) {
  const bool keep = t.ab_.capacity() != 0;
  assert(std::has_single_bit(m) && m <= t.nd_.size());
  const size_t first = m;  // the slices' roots are nodes m to 2m - 1
  // The roots carried up as settlerun carries the blocks, to the root.
  node pending[32];
  uint64_t mags[32];
  int64_t negative = 0;
  uint64_t all = 0;
  for (unsigned i = 0; i < m; ++i) {
    node x = s[i].s;
    uint64_t mx = s[i].m;
    negative += s[i].negative;
    all = plus(all, s[i].all);  // the same as block by block: the adds are never below 0, and saturate alike
    size_t n = first + i;
    unsigned level = 0;
    for (; n > 1 && (n & 1) != 0; n >>= 1, ++level) {
      x = pending[level] + x;
      mx += mags[level];
    }
    n >>= 1;  // the parent's place, or 0 for the root
    t.nd_[n] = x;
    if (keep && n < t.ab_.size()) t.ab_[n] = mx;
    pending[level] = x;
    mags[level] = mx;
  }
  if (!keep) all = negative == 0 ? t.nd_[0].cnt : UNBOUNDED;  // with no negative total, the magnitudes sum to the weight
  t.signs_ = keep && negative != 0;
  t.mag_ = all;
  return negative;
}

int64_t settle(tree& t) {
  presettle(t);
  const slicesums all = settleslice(t, 0, t.k_);
  return settleslices(t, &all, 1);
}

void warm(tree& t) {
  constexpr size_t LINE = 64;
  // Volatile, so that the stores of what each word holds stay.
  const auto touch = [](auto& word) {
    volatile auto& w = word;
    w = w;
  };
  if (t.compact_)
    for (size_t i = 0; i < t.w4_.size(); i += LINE / sizeof(int32_t)) touch(t.w4_[i]);
  else
    for (size_t i = 0; i < t.w_.size(); i += LINE / sizeof(uint64_t)) touch(t.w_[i]);
  for (size_t n = 0; n < t.nd_.size(); n += LINE / sizeof(node)) touch(t.nd_[n].cnt);
  for (size_t n = 0; n < t.ab_.size(); n += LINE / sizeof(uint64_t)) touch(t.ab_[n]);
}

int32_t where(const tree& t, int64_t x, node& before) {
  if (x <= t.key(0)) {
    before = {};
    return 0;
  }
  if (x > t.key(t.k() - 1)) {
    before = t.root();
    return t.k();
  }
  // Some key is at least x, so the descent ends on the first of them.
  return t.descend<true>([x](int32_t key, const node&) { return key < x; }, before);
}

int32_t below(const tree& t, int64_t x) {
  node before;
  return where(t, x, before);
}

node under(const tree& t, int64_t x) {
  node before;
  where(t, x, before);
  return before;
}

int64_t find2(const node& below, const node& upto, int32_t L) {
  const uint64_t cnt = upto.cnt - below.cnt, sum = upto.sum - below.sum;
  return static_cast<int64_t>(sum - static_cast<uint64_t>(int64_t{L}) * cnt);
}

int64_t find2(const tree& t, int32_t L, int32_t R) {
  if (L > R) return 0;
  return find2(under(t, L), under(t, int64_t{R} + 1), L);
}

}  // namespace ct
