#include "log/oplog.h"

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

namespace {

constexpr size_t BLOCK = size_t{1} << 16;  // bytes asked of the source at a time
constexpr size_t WINDOW = 64;              // a token this short is always whole in the buffer
constexpr size_t SHOWN = 32;               // bytes of a token quoted in a message

bool blank(unsigned char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') < 5; }

// One whitespace-delimited token: where it starts, what it says, and its
// value when it is an optional sign followed by decimal digits.
struct token {
  uint64_t line = 0, col = 0;
  size_t len = 0;              // bytes in the token
  const char* text = nullptr;  // its first min(len, SHOWN) bytes
  char kept[SHOWN]{};          // those bytes, when the token ran past a block
  bool ok = false;     // an optional sign, then one or more digits
  bool neg = false;    // the sign was "-"
  bool huge = false;   // the digits overflow 64 bits; mag is then meaningless
  uint64_t mag = 0;    // the digits' value
};

// The value of eight digits, held one per byte with the first in the lowest:
// pairs, then quads, then the whole, each step one multiply.
uint64_t eight(uint64_t v) {
  v = v * 10 + (v >> 8);
  return ((v & 0x000000FF000000FF) * (100 + (uint64_t{1000000} << 32)) +
          ((v >> 16) & 0x000000FF000000FF) * (1 + (uint64_t{10000} << 32))) >>
         32;
}

// The digits and stray bytes of a token after its sign, as they arrive.
struct digits {
  uint64_t mag = 0;
  unsigned count = 0;  // digits taken so far, up to 20
  bool huge = false, stray = false;
  // Takes the bytes of [p, e) up to the first blank; returns where it stopped.
  const char* take(const char* p, const char* e) {
    if constexpr (std::endian::native == std::endian::little) {
      // Up to eight digits per load while the value cannot overflow (19
      // digits always fit in 64 bits). A byte b is a digit when b - '0' is
      // below 10; the bytes past the first other one do not matter.
      static constexpr uint64_t POW10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
      while (count <= 11 && e - p >= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        const uint64_t d = x - 0x3030303030303030;
        const uint64_t other = (d | (d + 0x7676767676767676)) & 0x8080808080808080;
        const int n = other != 0 ? std::countr_zero(other) / 8 : 8;
        if (n == 0) break;
        mag = mag * POW10[n] + eight(d << (8 * (8 - n)));
        count += static_cast<unsigned>(n);
        p += n;
        if (n < 8) break;
      }
    }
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

// Cuts the input into tokens, reading it in blocks and keeping only the
// current block, so that a token or a log of any length costs no memory.
class scanner {
 public:
  explicit scanner(source& in) : in_(in), buf_(new char[BLOCK]) {}
  // The next token; false at end of input or on a read error (see error()).
  bool next(token& t);
  int error() const { return err_; }

 private:
  bool fill();
  void topup();
  bool readmore(size_t at);

  source& in_;
  std::unique_ptr<char[]> buf_;
  size_t p_ = 0, n_ = 0;    // next byte and end of the bytes in buf_
  uint64_t base_ = 0;       // input offset of buf_[0]
  uint64_t line_ = 1;       // line of buf_[p_]
  uint64_t linestart_ = 0;  // input offset of that line's first byte
  bool end_ = false;
  int err_ = 0;
};

// Reads into buf_ from index at on; false at end of input or on an error.
bool scanner::readmore(size_t at) {
  if (end_) return false;
  const ptrdiff_t r = in_.read(buf_.get() + at, BLOCK - at);
  if (r > 0) {
    n_ = at + static_cast<size_t>(r);
    return true;
  }
  if (r < 0) err_ = errno != 0 ? errno : EIO;
  end_ = true;
  return false;
}

// Replaces the consumed buffer with the next block.
bool scanner::fill() {
  base_ += n_;
  p_ = n_ = 0;
  return readmore(0);
}

// Moves the unread bytes to the front and reads behind them until WINDOW
// bytes are ready or the input ends.
void scanner::topup() {
  std::memmove(buf_.get(), buf_.get() + p_, n_ - p_);
  base_ += p_;
  n_ -= p_;
  p_ = 0;
  while (n_ < WINDOW && readmore(n_)) {
  }
}

bool scanner::next(token& t) {
  for (;;) {
    const char* b = buf_.get();
    size_t p = p_;
    for (; p < n_ && blank(static_cast<unsigned char>(b[p])); ++p)
      if (b[p] == '\n') {
        ++line_;
        linestart_ = base_ + p + 1;
      }
    p_ = p;
    if (p < n_) break;
    if (!fill()) return false;
  }
  if (n_ - p_ < WINDOW) topup();
  const char* const b = buf_.get();
  const char* const start = b + p_;
  t.line = line_;
  t.col = base_ + p_ - linestart_ + 1;
  t.neg = *start == '-';
  const char* p = start + (*start == '-' || *start == '+');
  digits d;
  p = d.take(p, b + n_);
  t.len = static_cast<size_t>(p - start);
  t.text = start;  // stays in place until the next call, unless the token runs on
  p_ = static_cast<size_t>(p - b);
  // Only a token longer than WINDOW can run past the buffer.
  if (p_ == n_ && !end_) {
    std::memcpy(t.kept, start, SHOWN);
    t.text = t.kept;
  }
  while (p_ == n_ && fill()) {
    p = d.take(b, b + n_);
    t.len += static_cast<size_t>(p - b);
    p_ = static_cast<size_t>(p - b);
  }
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
logerror fault(const token& t, const field& f) {
  if (!t.ok) return {t.line, t.col, "expected an integer, found \"" + shown(t) + "\""};
  return {t.line, t.col, std::string(f.name) + " " + shown(t) + " " + f.outside};
}

}  // namespace

std::optional<logerror> readlog(source& in, oplog& ss) {
  scanner sc(in);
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
    if (!fits(t, KIND, x)) return fault(t, KIND);
    o.type = static_cast<int32_t>(x);
    if (o.type == 1) {
      if (!next(POS, o.pos)) return fault(t, POS);
      if (!next(WEIGHT, o.w)) return fault(t, WEIGHT);
    } else if (!next(TARGET, o.v)) {
      return fault(t, TARGET);
    }
    ss.push(o);
  }
  in.close();
  if (sc.error() != 0) return logerror{0, 0, std::string("read error: ") + std::strerror(sc.error())};
  return std::nullopt;
}

}  // namespace ct
