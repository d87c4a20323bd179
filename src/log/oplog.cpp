#include "log/oplog.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <string_view>

#include "base/each.h"
#include "base/ones.h"

namespace ct {

void oplog::grow() {
  if (live_ == chunks_.size()) {
    // A slab as large as all before it, up to sixteen chunks.
    const size_t n = std::clamp<size_t>(chunks_.size(), 1, 16);
    const size_t stride = spread_ ? (sizeof(chunk) + HUGEPAGE - 1) / HUGEPAGE * HUGEPAGE : sizeof(chunk);
    const size_t bytes = n * stride;
    owned_.emplace_back(static_cast<chunk*>(bigalloc(bytes, !together_)), freer{bytes});
    char* const at = reinterpret_cast<char*>(owned_.back().get());
    for (size_t c = 0; c < n; ++c) chunks_.push_back(reinterpret_cast<chunk*>(at + c * stride));
  }
  // The kind bits are or-ed in, so a chunk's start clear.
  chunk& c = *chunks_[live_++];
  std::fill(std::begin(c.kind), std::end(c.kind), 0);
}

size_t oplog::adds(size_t from, size_t to) const {
  assert(from <= to && to <= size_);
  // A word of kind bits at a time, the first and last masked to the range.
  size_t n = 0;
  while (from < to) {
    const size_t bit = from & 63, take = std::min<size_t>(64 - bit, to - from);
    uint64_t w = at(from).kind[(from & MASK) >> 6] >> bit;
    if (take < 64) w &= (uint64_t{1} << take) - 1;
    n += ones(w);
    from += take;
  }
  return n;
}

void oplog::discard(unsigned threads) {
  threads = std::max(threads, 1U);
  each(threads, [&](unsigned c) {
    for (size_t i = c; i < owned_.size(); i += threads) bigdiscard(owned_[i].get(), owned_[i].get_deleter().bytes);
  });
  owned_.clear();
  chunks_.clear();
  clear();
}

void oplog::extend(size_t n, size_t adds) {
  for (size_t end = size_ + n; live_ << SHIFT < end;) grow();
  size_ += n;
  adds_ += adds;
}

void oplog::drop(size_t n) {
  assert((n & MASK) == 0 && n <= size_);
  const size_t c = n >> SHIFT;
  for (size_t j = 0; j < c; ++j)
    for (const uint64_t bits : chunks_[j]->kind) adds_ -= ones(bits);
  // The dropped chunks go past the live ones, where grow takes them again.
  std::rotate(chunks_.begin(), chunks_.begin() + static_cast<ptrdiff_t>(c), chunks_.begin() + static_cast<ptrdiff_t>(live_));
  live_ -= c;
  size_ -= n;
}

void oplog::place(size_t at, const oplog& o) {
  assert(at + o.size() <= size_);
  // The words, a run at a time up to the end of a chunk on either side.
  for (size_t i = 0; i < o.size();) {
    const size_t j = at + i;
    const size_t run = std::min({o.size() - i, MASK + 1 - (i & MASK), MASK + 1 - (j & MASK)});
    std::memcpy(&chunks_[j >> SHIFT]->word[j & MASK], &o.chunks_[i >> SHIFT]->word[i & MASK], run * 8);
    i += run;
  }
  // The kind bits, 64 at a time; a word at either end may be shared with
  // the neighbouring placement, so every bit goes in by an atomic or.
  auto put = [&](size_t bit, uint64_t bits) {
    if (bits != 0) std::atomic_ref<uint64_t>(chunks_[bit >> SHIFT]->kind[(bit & MASK) >> 6]).fetch_or(bits, std::memory_order_relaxed);
  };
  for (size_t i = 0; i < o.size(); i += 64) {
    const uint64_t bits = o.at(i).kind[(i & MASK) >> 6];
    const size_t j = at + i, shift = j & 63;
    put(j - shift, bits << shift);
    if (shift != 0 && j - shift + 64 < size_) put(j - shift + 64, bits >> (64 - shift));
  }
}

std::string shownname(const char* name) {
  if (name == nullptr) return "stdin";
  const std::string_view n(name);
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (!n.empty() && std::none_of(n.begin(), n.end(), [&](char c) { return control(static_cast<unsigned char>(c)); }))
    return std::string(n);
  // Runs of other bytes in single quotes (a quote inside as '\''), each
  // control byte as $'\n' or $'\ooo'.
  std::string s;
  bool open = false;
  for (const char ch : n) {
    const auto c = static_cast<unsigned char>(ch);
    if (control(c) == open) {
      s += '\'';
      open = !open;
    }
    if (!control(c)) {
      s += c == '\'' ? std::string("'\\''") : std::string(1, ch);
      continue;
    }
    static constexpr char named[] = "abtnvfr";  // \a is 7 ... \r is 13
    s += "$'\\";
    if (c >= 7 && c <= 13) {
      s += named[c - 7];
    } else {
      s += static_cast<char>('0' + (c >> 6));
      s += static_cast<char>('0' + ((c >> 3) & 7));
      s += static_cast<char>('0' + (c & 7));
    }
    s += '\'';
  }
  if (open || n.empty()) s += n.empty() ? "''" : "'";
  return s;
}

}  // namespace ct
