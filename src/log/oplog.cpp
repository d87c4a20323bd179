#include "log/oplog.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

namespace ct {

void oplog::push(const op& o) {
  const size_t i = size_ & MASK;
  if (i == 0) chunks_.push_back(std::make_unique_for_overwrite<chunk>());
  chunk& c = *chunks_.back();
  if ((i & 63) == 0) c.kind[i >> 6] = 0;
  if (o.type == 1) {
    assert(0 <= o.pos && o.pos <= TOP);
    c.word[i] = static_cast<uint32_t>(o.pos) | uint64_t{static_cast<uint32_t>(o.w)} << 32;
    c.kind[i >> 6] |= uint64_t{1} << (i & 63);
    ++adds_;
  } else {
    c.word[i] = static_cast<uint64_t>(o.v);
  }
  ++size_;
}

size_t oplog::addsbefore(size_t i) const {
  assert(i <= size_);
  size_t n = 0;
  for (size_t j = 0; j < i; j += 64) {
    const uint64_t bits = at(j).kind[(j & MASK) >> 6];
    n += static_cast<size_t>(std::popcount(i - j >= 64 ? bits : bits & ((uint64_t{1} << (i - j)) - 1)));
  }
  return n;
}

namespace {

constexpr size_t PIECE = size_t{1} << 17;  // bytes asked of a source at a time
constexpr size_t PAD = 64;                 // bytes past a piece that loads may touch
constexpr size_t SHOWN = 32;               // bytes of a token quoted in a message

bool blank(unsigned char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') < 5; }
bool digit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Where a token starts: its input and its line and byte column there.
struct place {
  const char* name = nullptr;
  uint64_t line = 0, col = 0;
};

// One whitespace-delimited token: what it says, its value when it is an
// optional sign followed by decimal digits, and how to find where it starts.
struct token {
  const char* at = nullptr;    // its first byte in the scanner's piece, or nullptr when it ran past it
  const char* text = nullptr;  // its first min(len, SHOWN) bytes
  size_t len = 0;              // bytes in the token
  bool ok = false;             // an optional sign, then one or more digits
  bool neg = false;            // the sign was "-"
  bool huge = false;           // the digits overflow 64 bits; mag is then meaningless
  uint64_t mag = 0;            // the digits' value
};

// The value of eight digits, held one per byte with the first in the lowest:
// pairs, then quads, then the whole, each step one multiply.
uint64_t eight(uint64_t v) {
  v = v * 10 + (v >> 8);
  return ((v & 0x000000FF000000FF) * (100 + (uint64_t{1000000} << 32)) +
          ((v >> 16) & 0x000000FF000000FF) * (1 + (uint64_t{10000} << 32))) >>
         32;
}

constexpr uint64_t POW10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The leading digits of the eight bytes at p, at most eight: how many there
// are, and their value in v. Bytes past the first other one do not matter.
unsigned digits8(const char* p, uint64_t& v) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  // A byte b is a digit when b - '0' is below 10.
  const uint64_t d = x - 0x3030303030303030;
  const uint64_t other = (d | (d + 0x7676767676767676)) & 0x8080808080808080;
  const unsigned n = other != 0 ? static_cast<unsigned>(std::countr_zero(other)) / 8 : 8;
  v = n == 0 ? 0 : eight(d << (8 * (8 - n)));
  return n;
}

// The digits and stray bytes of a token after its sign, as they arrive.
struct digits {
  uint64_t mag = 0;
  unsigned count = 0;  // digits taken so far, up to 20
  bool huge = false, stray = false;
  // Takes the bytes of [p, e) up to the first blank; returns where it stopped.
  const char* take(const char* p, const char* e) {
    constexpr uint64_t TENTH = UINT64_MAX / 10;  // 1844674407370955161, remainder 5
    for (; p < e; ++p) {
      const unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
      if (d >= 10) break;
      if (mag >= TENTH && (mag > TENTH || d > 5)) huge = true;
      mag = mag * 10 + d;
      count += count < 20;
    }
    for (; p < e && !blank(static_cast<unsigned char>(*p)); ++p) stray = true;
    return p;
  }
};

// Cuts the inputs into tokens. It keeps one piece of input at a time, so that
// a token or a log of any length costs no memory, and counts lines only where
// a message needs a place: a piece's line feeds are counted once it is done.
class scanner {
 public:
  explicit scanner(std::span<source* const> ins) : ins_(ins), buf_(new char[PIECE + PAD]()) {
    p_ = end_ = counted_ = buf_.get();
  }
  // The next token; false at the end of the last input or on a read error.
  bool next(token& t) {
    const char* p = p_;
    p += p < end_ && blank(static_cast<unsigned char>(*p));  // most often the one blank after a token
    for (;;) {
      while (p < end_ && blank(static_cast<unsigned char>(*p))) ++p;
      if (p < end_) break;
      if (!refill()) return false;
      p = p_;
    }
    // The common token: up to 19 digits after an optional sign, ended by a
    // blank inside the piece. Loads may run past the piece into the pad.
    const char* const s = p;
    const bool neg = *s == '-';
    const char* q = s + (neg || *s == '+');
    uint64_t mag;
    unsigned n = digits8(q, mag);
    if (n == 8) {
      uint64_t more;
      const unsigned m = digits8(q + 8, more);
      mag = mag * POW10[m] + more;
      n += m;
      for (; n >= 16 && n < 19 && digit(static_cast<unsigned char>(q[n])); ++n)
        mag = mag * 10 + static_cast<unsigned>(q[n] - '0');
    }
    const char* const e = q + n;
    if (n == 0 || e >= end_ || !blank(static_cast<unsigned char>(*e))) {
      p_ = s;
      return slow(t);
    }
    p_ = e;
    t.at = t.text = s;
    t.len = static_cast<size_t>(e - s);
    t.ok = true;
    t.neg = neg;
    t.huge = false;
    t.mag = mag;
    return true;
  }
  // Where t starts; t must be the last token returned.
  place where(const token& t) { return t.at == nullptr ? keptat_ : locate(t.at); }
  // The read error that ended the input, if one did.
  std::optional<logerror> failure() const {
    if (err_ == 0) return std::nullopt;
    const char* name = ins_[file_]->name();
    return logerror{name, 0, 0, (name != nullptr ? std::string(name) + ": " : std::string("read error: ")) +
                                    std::strerror(err_)};
  }

 private:
  bool slow(token& t);
  bool refill();
  place locate(const char* s);

  std::span<source* const> ins_;
  size_t file_ = 0;               // the input being read
  std::unique_ptr<char[]> buf_;   // the piece, then PAD bytes
  const char* p_;                 // the next byte of the piece
  const char* end_;               // the end of the piece
  uint64_t base_ = 0;             // the input's offset of buf_[0]
  const char* counted_;           // the piece's line feeds before it are counted
  uint64_t lines_ = 0;            // line feeds of the input before counted_
  uint64_t linestart_ = 0;        // the input's offset just past the last of them
  int err_ = 0;
  char kept_[SHOWN]{};            // the first bytes of a token that ran past its piece
  place keptat_;                  // and where it starts
};

// The line feeds in [p, e), eight bytes at a time.
uint64_t feeds(const char* p, const char* e) {
  constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7F, ONES = 0x0101010101010101;
  uint64_t n = 0;
  for (; e - p >= 8; p += 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    x ^= ONES * '\n';
    // The high bit of a byte of y is clear exactly where x's byte is zero.
    const uint64_t y = ((x & LOW7) + LOW7) | x | LOW7;
    n += ((~y >> 7) * ONES) >> 56;
  }
  for (; p < e; ++p) n += *p == '\n';
  return n;
}

// Counts the line feeds of the piece up to s, and places s.
place scanner::locate(const char* s) {
  const uint64_t n = feeds(counted_, s);
  if (n != 0) {
    lines_ += n;
    const char* last = s;
    while (*--last != '\n') {
    }
    linestart_ = base_ + static_cast<uint64_t>(last - buf_.get()) + 1;
  }
  counted_ = s;
  return {ins_[file_]->name(), lines_ + 1, base_ + static_cast<uint64_t>(s - buf_.get()) - linestart_ + 1};
}

// Reads the next piece, from the next input when this one has ended; false
// at the end of the last input or on a read error.
bool scanner::refill() {
  if (file_ == ins_.size() || err_ != 0) return false;
  // The line feeds of a piece are counted once, whether or not a message needs them.
  locate(end_);
  base_ += static_cast<uint64_t>(end_ - buf_.get());
  p_ = end_ = counted_ = buf_.get();
  for (;;) {
    source& in = *ins_[file_];
    const ptrdiff_t r = in.read(buf_.get(), PIECE);
    if (r > 0) {
      end_ = buf_.get() + r;
      return true;
    }
    if (r < 0) {
      err_ = errno != 0 ? errno : EIO;
      return false;
    }
    in.close();
    if (++file_ == ins_.size()) return false;
    base_ = lines_ = linestart_ = 0;
  }
}

// Any other token: a long one, a fault, or one that runs past the piece and
// on into the next, even into the next input.
bool scanner::slow(token& t) {
  const char* const s = p_;
  t.at = t.text = s;
  t.neg = *s == '-';
  digits d;
  const char* p = d.take(s + (*s == '-' || *s == '+'), end_);
  t.len = static_cast<size_t>(p - s);
  if (p == end_) {
    keptat_ = locate(s);
    const size_t k = std::min(t.len, SHOWN);
    std::memcpy(kept_, s, k);
    t.at = nullptr;
    t.text = kept_;
    while (p == end_ && refill()) {
      p = d.take(p_, end_);
      const auto more = static_cast<size_t>(p - p_);
      if (t.len < SHOWN) std::memcpy(kept_ + t.len, p_, std::min(more, SHOWN - t.len));
      t.len += more;
    }
  }
  p_ = p;
  t.ok = d.count != 0 && !d.stray;
  t.huge = d.huge;
  t.mag = d.mag;
  return true;
}

// The token as a message shows it: at most SHOWN bytes, then "..." when it
// is longer, with quotes, backslashes and unprintable bytes escaped.
std::string shown(const token& t) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < t.len && i < SHOWN; ++i) {
    const auto c = static_cast<unsigned char>(t.text[i]);
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      s += "\\x";
      s += hex[c >> 4];
      s += hex[c & 15];
    }
  }
  if (t.len > SHOWN) s += "...";
  return s;
}

// One integer field of an operation: its name, range and what to say when a
// value falls outside.
struct field {
  const char* name;
  int64_t lo, hi;
  const char* outside;
};
constexpr field KIND{"kind", INT32_MIN, INT32_MAX, "does not fit in 32 bits"};
constexpr field POS{"position", 0, TOP, "is outside 0..16777216"};
constexpr field WEIGHT{"weight", INT32_MIN, INT32_MAX, "does not fit in 32 bits"};
constexpr field TARGET{"target", INT64_MIN, INT64_MAX, "does not fit in 64 bits"};

// Reads t as field f into out; false when it is no integer or out of range.
bool fits(const token& t, const field& f, int64_t& out) {
  if (!t.ok || t.huge) return false;
  if (t.neg) {
    // The largest magnitude a negative value of the field may have.
    const uint64_t most = f.lo < 0 ? static_cast<uint64_t>(-(f.lo + 1)) + 1 : 0;
    out = static_cast<int64_t>(0 - t.mag);
    return t.mag <= most;
  }
  out = static_cast<int64_t>(t.mag);
  return t.mag <= static_cast<uint64_t>(f.hi) && out >= f.lo;
}

// What is wrong with t as field f.
logerror fault(scanner& sc, const token& t, const field& f) {
  const place at = sc.where(t);
  if (!t.ok) return {at.name, at.line, at.col, "expected an integer, found \"" + shown(t) + "\""};
  return {at.name, at.line, at.col, std::string(f.name) + " " + shown(t) + " " + f.outside};
}

}  // namespace

std::optional<logerror> readlog(std::span<source* const> ins, oplog& ss) {
  scanner sc(ins);
  token t;
  int64_t x = 0;
  // Reads the next token as field f into dst; false when it does not fit. A
  // missing token (the end of the input) leaves dst as it is.
  auto next = [&](const field& f, auto& dst) {
    if (!sc.next(t)) return true;
    if (!fits(t, f, x)) return false;
    dst = static_cast<std::remove_reference_t<decltype(dst)>>(x);
    return true;
  };
  while (sc.next(t)) {
    op o;
    if (!fits(t, KIND, x)) return fault(sc, t, KIND);
    o.type = static_cast<int32_t>(x);
    if (o.type == 1) {
      if (!next(POS, o.pos)) return fault(sc, t, POS);
      if (!next(WEIGHT, o.w)) return fault(sc, t, WEIGHT);
    } else if (!next(TARGET, o.v)) {
      return fault(sc, t, TARGET);
    }
    ss.push(o);
  }
  return sc.failure();
}

}  // namespace ct
