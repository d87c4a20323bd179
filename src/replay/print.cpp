#include "replay/print.h"

#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace ct {
namespace {

// The eight decimal digits of n < 10^8, the first in the lowest byte, each
// as its value 0..9: the two halves of four digits, their halves of two and
// those of one are split at once in the lanes of one word, each split one
// multiply (by 5243 / 2^19 for a hundredth, by 103 / 2^10 for a tenth, exact
// on these ranges) and one subtraction.
uint64_t decimal8(uint64_t n) {
  const uint64_t halves = n / 10000 | (n % 10000) << 32;
  const uint64_t hundreds = ((halves * 5243) >> 19) & 0x0000007F0000007F;
  const uint64_t pairs = hundreds | (halves - 100 * hundreds) << 16;
  const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000F;
  return tens | (pairs - 10 * tens) << 8;
}

// Stores the eight bytes of text at p, its lowest first.
void store8(char* p, uint64_t text) {
  if constexpr (std::endian::native == std::endian::big) text = __builtin_bswap64(text);
  std::memcpy(p, &text, 8);
}

// Writes n < 10^8 at p without leading zeros (n = 0 is "0"); 8 bytes are
// stored whatever its length.
char* upto8(char* p, uint64_t n) {
  const uint64_t d = decimal8(n);
  // The leading zeros are the low zero bytes.
  const unsigned skip = d == 0 ? 7 : static_cast<unsigned>(std::countr_zero(d)) / 8;
  const uint64_t text = (d + 0x3030303030303030) >> (8 * skip);
  store8(p, text);
  return p + 8 - skip;
}

// Writes n < 10^8 at p as exactly eight digits.
char* all8(char* p, uint64_t n) {
  const uint64_t text = decimal8(n) + 0x3030303030303030;
  store8(p, text);
  return p + 8;
}

}  // namespace

char* decimal(char* p, int64_t v) {
  if (v < 0) *p++ = '-';
  uint64_t n = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  constexpr uint64_t E8 = 100000000;
  if (n < E8) return upto8(p, n);
  const uint64_t low = n % E8;
  n /= E8;
  if (n < E8) return all8(upto8(p, n), low);
  return all8(all8(upto8(p, n / E8), n % E8), low);
}

bool heldsink::put(size_t at, size_t& n, const char* buf, size_t k) {
  assert(k <= room_ - at - n);  // the room is had for the longest lines
  if (k > room_ - at - n) {
    errno = ENOBUFS;
    return false;
  }
  std::memcpy(buf_.get() + at + n, buf, k);
  n += k;
  return true;
}

bool heldsink::write(const char* buf, size_t n) { return put(0, n_, buf, n); }

bool heldsink::tailsink::write(const char* buf, size_t k) { return of.put(at, n, buf, k); }

bool heldsink::give(sink& out) {
  assert(n_ <= tail_.at || tail_.n == 0);
  bool ok = n_ == 0 || out.write(buf_.get(), n_);
  ok = ok && (tail_.n == 0 || out.write(buf_.get() + tail_.at, tail_.n));
  n_ = 0;
  tail_.n = 0;
  return ok;
}

}  // namespace ct
