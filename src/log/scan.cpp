#include "log/scan.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace ct {

namespace {

constexpr size_t PIECE = size_t{1} << 17;  // bytes asked of a source at a time
constexpr size_t PAD = BLOCKPAD;           // bytes past a piece that loads may touch

bool digit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Where a token starts: its input and its line and byte column there.
struct place {
  const char* name = nullptr;
  uint64_t line = 0, col = 0;
  size_t input = 0;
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
  bool cut = false;            // a read error ended the input inside it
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

// The leading digits at q, at most 19: how many there are, and their value
// in v, which cannot overflow. Loads may run up to 16 bytes past q.
unsigned digits19(const char* q, uint64_t& v) {
  unsigned n = digits8(q, v);
  if (n == 8) {
    uint64_t more;
    const unsigned m = digits8(q + 8, more);
    v = v * POW10[m] + more;
    n += m;
    for (; n >= 16 && n < 19 && digit(static_cast<unsigned char>(q[n])); ++n) v = v * 10 + static_cast<unsigned>(q[n] - '0');
  }
  return n;
}

// The digits and stray bytes of a token after its sign, as they arrive. A
// token's fault is decided once it has more bytes than a message shows and
// a stray byte or more digits than 64 bits hold: it is then no field's
// value whatever follows, and what follows is not read, so that an endless
// token is reported as soon as one that ends would be. What the message
// says depends only on the bytes up to there.
struct digits {
  uint64_t mag = 0;
  unsigned count = 0;  // digits taken so far, up to 20
  bool huge = false, stray = false;
  size_t len = 0;      // bytes of the token taken, its sign too
  bool decided() const { return len > SHOWN && (stray || huge); }
  // Takes the bytes of [p, e) up to the first blank, or until the token's
  // fault is decided; returns where it stopped.
  const char* take(const char* p, const char* e) {
    constexpr uint64_t TENTH = UINT64_MAX / 10;  // 1844674407370955161, remainder 5
    for (; p < e && !decided(); ++p) {
      const auto c = static_cast<unsigned char>(*p);
      const unsigned d = c - static_cast<unsigned>('0');
      if (d < 10 && !stray) {
        if (mag >= TENTH && (mag > TENTH || d > 5)) huge = true;
        mag = mag * 10 + d;
        count += count < 20;
      } else if (blank(c)) {
        break;
      } else {
        stray = true;  // and every byte after it is one too
      }
      ++len;
    }
    return p;
  }
};

// The read error err of the input name: a file names itself, standard input
// says "read error".
logerror readfailure(const char* name, int err) {
  return {name, 0, 0, (name != nullptr ? shownname(name) + ": " : std::string("read error: ")) + std::strerror(err)};
}

// One input's bytes in memory, which end at their end or in a read error.
class memsource : public source {
 public:
  memsource(const char* name, const char* p, size_t n) : name_(name), p_(p), n_(n) {}
  // Ends in the read error err (an errno), not at end of input.
  void fail(int err) { fails_ = err; }
  ptrdiff_t read(char* buf, size_t n) override {
    const size_t k = std::min(n, n_);
    if (k == 0) return end();
    std::memcpy(buf, p_, k);
    p_ += k;
    n_ -= k;
    return static_cast<ptrdiff_t>(k);
  }
  // As read, but hands every byte left over where it lies: its first in p.
  ptrdiff_t view(const char*& p) {
    if (n_ == 0) return end();
    p = p_;
    const size_t k = n_;
    p_ += k;
    n_ = 0;
    return static_cast<ptrdiff_t>(k);
  }
  const char* name() const override { return name_; }

 private:
  ptrdiff_t end() const {
    if (fails_ == 0) return 0;
    errno = fails_;
    return -1;
  }
  const char* name_;
  const char* p_;
  size_t n_;
  int fails_ = 0;
};

// Cuts the inputs into tokens. It keeps one piece of input at a time, so that
// a token or a log of any length costs no memory, and counts lines only where
// a message needs a place: a piece's line feeds are counted once it is done.
class scanner {
 public:
  // inplace: the inputs are all memsources, each followed in memory by PAD
  // bytes that may be read, and are scanned where they lie, with no copy.
  // piece: the bytes asked of a source at a time; buf: memory for them and
  // PAD bytes more, or nullptr for the scanner's own. Places count from the
  // first input's first byte.
  explicit scanner(std::span<source* const> ins, bool inplace = false, size_t piece = PIECE, char* buf = nullptr)
      : ins_(ins), piece_(piece), own_(inplace || buf != nullptr ? nullptr : new char[piece + PAD]()),
        buf_(buf != nullptr ? buf : own_.get()), inplace_(inplace) {
    if (buf != nullptr) std::memset(buf + piece, 0, PAD);  // what loads past a piece may read is set
    p_ = end_ = counted_ = start_ = buf_;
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
    const char* const e = q + digits19(q, mag);
    if (e == q || e >= end_ || !blank(static_cast<unsigned char>(*e))) {
      p_ = s;
      return slow(t);
    }
    p_ = e;
    t.at = t.text = s;
    t.len = static_cast<size_t>(e - s);
    t.ok = true;
    t.neg = neg;
    t.huge = false;
    t.cut = false;
    t.mag = mag;
    return true;
  }
  // The common operation, whole inside the piece: a kind of up to eight
  // digits, then for an add a position of up to eight digits and a weight of
  // up to ten after an optional "-", or for a query a target as next takes
  // it, each token ended by a blank, each value in its field's range. False,
  // with nothing consumed, for anything else, which next then reads token by
  // token; so a fault is always found and placed there.
  bool quick(op& o) {
    const char* p = p_;
    while (p < end_ && blank(static_cast<unsigned char>(*p))) ++p;
    // The longest such operation takes 33 bytes; loads run up to 24 past a
    // token's start, into the pad at worst.
    if (end_ - p < 40) return false;
    uint64_t kind;
    if (!small(p, kind)) return false;
    if (kind == 1) {
      uint64_t pos, w;
      if (!small(p, pos) || pos > static_cast<uint64_t>(TOP)) return false;
      const bool neg = *p == '-';
      p += neg;
      unsigned n = digits8(p, w);
      if (n == 8) {
        uint64_t more;
        const unsigned m = digits8(p + 8, more);
        if (m > 2) return false;
        w = w * POW10[m] + more;
        n += m;
      }
      if (n == 0 || !blank(static_cast<unsigned char>(p[n])) || w > uint64_t{INT32_MAX} + neg) return false;
      p_ = p + n;
      o.type = 1;
      o.pos = static_cast<int32_t>(pos);
      o.w = static_cast<int32_t>(static_cast<uint32_t>(neg ? 0 - w : w));
      return true;
    }
    const bool neg = *p == '-';
    const char* q = p + (neg || *p == '+');
    uint64_t v;
    const unsigned n = digits19(q, v);
    if (n == 0 || !blank(static_cast<unsigned char>(q[n])) || v > uint64_t{INT64_MAX} + neg) return false;
    p_ = q + n;
    o.type = static_cast<int32_t>(kind);
    o.v = static_cast<int64_t>(neg ? 0 - v : v);
    return true;
  }
  // Where t starts; t must be the last token returned.
  place where(const token& t) { return t.at == nullptr ? keptat_ : locate(t.at); }
  // The offset within the one input scanned of the next token's first
  // byte, reading on where blanks end the piece; false at its end.
  bool nextat(uint64_t& at) {
    assert(ins_.size() == 1);
    for (;;) {
      while (p_ < end_ && blank(static_cast<unsigned char>(*p_))) ++p_;
      if (p_ < end_) {
        at = base_ + static_cast<uint64_t>(p_ - start_);
        return true;
      }
      if (!refill()) return false;
    }
  }
  // The line feeds of the one input scanned so far.
  uint64_t lines() const { return lines_ + feeds(counted_, end_); }
  // The bytes of it scanned after the last of them, or all where there is
  // none, once the scan has found its end.
  uint64_t tail() const { return base_ + static_cast<uint64_t>(end_ - start_) - linestart_; }
  // The read error that ended the input, if one did.
  std::optional<logerror> failure() const {
    if (err_ == 0) return std::nullopt;
    return readfailure(ins_[file_]->name(), err_);
  }

 private:
  // A token of one to eight digits at p, ended by a blank: its value, with p
  // moved past the blank; false otherwise.
  static bool small(const char*& p, uint64_t& v) {
    const unsigned n = digits8(p, v);
    if (n == 0 || !blank(static_cast<unsigned char>(p[n]))) return false;
    p += n + 1;
    return true;
  }
  bool slow(token& t);
  bool refill();
  place locate(const char* s);

  std::span<source* const> ins_;
  size_t file_ = 0;               // the input being read
  const size_t piece_;
  std::unique_ptr<char[]> own_;   // the piece's memory, where the scanner has its own
  char* buf_;                     // the piece read, then PAD bytes
  bool inplace_;                  // the inputs are memsources, scanned where they lie
  const char* start_;             // the piece: buf_, or where an input in memory lies
  const char* p_;                 // the next byte of the piece
  const char* end_;               // the end of the piece
  uint64_t base_ = 0;             // the input's offset of start_[0]
  const char* counted_;           // the piece's line feeds before it are counted
  uint64_t lines_ = 0;            // line feeds of the input before counted_
  uint64_t linestart_ = 0;        // the input's offset just past the last of them
  int err_ = 0;
  char kept_[SHOWN]{};            // the first bytes of a token that ran past its piece
  place keptat_;                  // and where it starts
};

}  // namespace

// The line feeds in [p, e): sixteen bytes a step where the processor has
// vectors of them, else eight.
uint64_t feeds(const char* p, const char* e) {
  uint64_t n = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i lf = _mm_set1_epi8('\n');
  while (e - p >= 16) {
    // Each step takes one from a byte's lane where it holds a line feed; at
    // most 255 steps keep the lanes from wrapping before they are summed.
    __m128i lanes = _mm_setzero_si128();
    for (int k = 0; k < 255 && e - p >= 16; ++k, p += 16)
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf));
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());  // two sums of eight lanes, below 2^16
    n += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) + static_cast<uint64_t>(_mm_extract_epi16(sums, 4));
  }
#else
  constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7F, ONES = 0x0101010101010101;
  for (; e - p >= 8; p += 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    x ^= ONES * '\n';
    // The high bit of a byte of y is clear exactly where x's byte is zero.
    const uint64_t y = ((x & LOW7) + LOW7) | x | LOW7;
    n += ((~y >> 7) * ONES) >> 56;
  }
#endif
  for (; p < e; ++p) n += *p == '\n';
  return n;
}

namespace {

// Counts the line feeds of the piece up to s, and places s.
place scanner::locate(const char* s) {
  const uint64_t n = feeds(counted_, s);
  if (n != 0) {
    lines_ += n;
    const char* last = s;
    while (*--last != '\n') {
    }
    linestart_ = base_ + static_cast<uint64_t>(last - start_) + 1;
  }
  counted_ = s;
  return {ins_[file_]->name(), lines_ + 1, base_ + static_cast<uint64_t>(s - start_) - linestart_ + 1, file_};
}

// Reads the next piece, from the next input when this one has ended; false
// at the end of the last input or on a read error.
bool scanner::refill() {
  if (file_ == ins_.size() || err_ != 0) return false;
  // The line feeds of a piece are counted once, whether or not a message needs them.
  locate(end_);
  base_ += static_cast<uint64_t>(end_ - start_);
  for (;;) {
    source& in = *ins_[file_];
    const char* at = buf_;
    assert(!inplace_ || dynamic_cast<memsource*>(&in) != nullptr);
    const ptrdiff_t r = inplace_ ? static_cast<memsource&>(in).view(at) : in.read(buf_, piece_);
    p_ = end_ = counted_ = start_ = at;
    if (r > 0) {
      end_ = at + r;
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
  d.len = *s == '-' || *s == '+';
  const char* p = d.take(s + d.len, end_);
  t.len = d.len;
  bool going = true;  // false once the input has ended inside the token
  if (p == end_ && !d.decided()) {
    keptat_ = locate(s);
    const size_t k = std::min(t.len, SHOWN);
    std::memcpy(kept_, s, k);
    t.at = nullptr;
    t.text = kept_;
    // The rest of a token whose fault is decided is not read.
    while (p == end_ && !d.decided() && (going = refill())) {
      p = d.take(p_, end_);
      const auto more = static_cast<size_t>(p - p_);
      if (t.len < SHOWN) std::memcpy(kept_ + t.len, p_, std::min(more, SHOWN - t.len));
      t.len += more;
    }
  }
  // A token that a read error cut short is no fault of the log's.
  t.cut = !going && err_ != 0;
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

// The field an open operation needs next: a query's target, an add's
// position, then its weight.
const field& nextfield(const pending& p) { return p.o.type != 1 ? TARGET : p.need == 2 ? POS : WEIGHT; }

// Gives the open operation p the value x of field f, which nextfield named.
void setfield(pending& p, const field& f, int64_t x) {
  if (&f == &TARGET) p.o.v = x;
  else if (&f == &POS) p.o.pos = static_cast<int32_t>(x);
  else p.o.w = static_cast<int32_t>(x);
}

}  // namespace

bool fill(pending& p, const realign::lead* leads, unsigned n) {
  for (unsigned i = 0; p.need > 0; --p.need, ++i) {
    if (i == n) return false;
    token t;
    t.ok = leads[i].ok;
    t.huge = leads[i].huge;
    t.neg = leads[i].neg;
    t.mag = leads[i].mag;
    const field& f = nextfield(p);
    int64_t x = 0;
    if (!fits(t, f, x)) return false;
    setfield(p, f, x);
  }
  p.open = false;
  return true;
}

namespace {

// What is wrong with t as field f.
logerror fault(scanner& sc, const token& t, const field& f) {
  if (t.cut) return *sc.failure();
  const place at = sc.where(t);
  if (!t.ok) return {at.name, at.line, at.col, "expected an integer, found \"" + shown(t) + "\"", at.input};
  return {at.name, at.line, at.col, std::string(f.name) + " " + shown(t) + " " + f.outside, at.input};
}

// Reads operations from sc into ss, until sc's input ends or ss holds stop
// of them. One whose fields run past the end of sc's input is left in p; p
// on entry may hold one that an earlier block left, whose fields come first.
std::optional<logerror> parse(scanner& sc, oplog& ss, pending& p, size_t stop = SIZE_MAX, realign* r = nullptr) {
  token t;
  int64_t x = 0;
  if (r != nullptr) {
    for (r->led = 0; r->led < r->skip; ++r->led) {
      if (!sc.next(t)) return sc.failure();
      r->leads[r->led] = {t.ok, t.huge, t.neg, t.mag};
    }
  }
  size_t j = 0;  // the first of r->join not yet passed
  if (p.open) {
    for (; p.need > 0; --p.need) {
      if (!sc.next(t)) return sc.failure();
      const field& f = nextfield(p);
      if (!fits(t, f, x)) return fault(sc, t, f);
      setfield(p, f, x);
    }
    ss.push(p.o);
    p.open = false;
  }
  // Whole operations; one that the input cuts short is left in p.
  while (ss.size() < stop) {
    uint64_t at;
    if (r != nullptr && sc.nextat(at)) {
      if (r->record != nullptr) {
        r->record->push_back(static_cast<uint32_t>(at));
      } else {
        const std::vector<uint32_t>& join = *r->join;
        while (j < join.size() && join[j] < at) ++j;
        if (j < join.size() && join[j] == at) {
          r->joined = j;
          return std::nullopt;
        }
      }
    }
    op o;
    if (sc.quick(o)) {
      ss.push(o);
      continue;
    }
    if (!sc.next(t)) return sc.failure();
    if (!fits(t, KIND, x)) return fault(sc, t, KIND);
    o.type = static_cast<int32_t>(x);
    auto cut = [&](int need) {
      p = {o, need, true};
      return sc.failure();
    };
    if (o.type == 1) {
      if (!sc.next(t)) return cut(2);
      if (!fits(t, POS, x)) return fault(sc, t, POS);
      o.pos = static_cast<int32_t>(x);
      if (!sc.next(t)) return cut(1);
      if (!fits(t, WEIGHT, x)) return fault(sc, t, WEIGHT);
      o.w = static_cast<int32_t>(x);
    } else {
      if (!sc.next(t)) return cut(1);
      if (!fits(t, TARGET, x)) return fault(sc, t, TARGET);
      o.v = x;
    }
    ss.push(o);
  }
  return std::nullopt;
}


}  // namespace

std::optional<logerror> readlog(std::span<source* const> ins, opsink& to) {
  scanner sc(ins);
  pending p;
  oplog piece;
  for (bool more = true; more;) {
    piece.clear();
    if (auto e = parse(sc, piece, p, oplog::CHUNK)) return e;
    // Short of a chunk, the input has ended; its last operation may be cut
    // short.
    more = piece.size() == oplog::CHUNK;
    if (!more && p.open) piece.push(p.o);
    to.put(to.reserve(piece.size(), piece.adds()), piece);
    if (auto e = to.turn()) return e;
  }
  return std::nullopt;
}

std::optional<logerror> readlog(std::span<source* const> ins, oplog& ss) {
  holdall to(ss);
  return readlog(ins, to);
}

std::optional<logerror> parseblock(const blocktext& b, std::span<source* const> ins, oplog& ss, pending& p, realign* r) {
  assert(r == nullptr || b.parts.size() == 1);
  // One source for each stretch, the last failing where the input failed,
  // in memory each thread keeps, so that a parse allocates nothing once
  // its thread has parsed a block of as many stretches.
  thread_local std::vector<memsource> from;
  thread_local std::vector<source*> ptrs;
  from.clear();
  ptrs.clear();
  for (const stretch& s : b.parts) from.emplace_back(ins[s.input]->name(), s.bytes, s.size);
  if (b.fails != 0) from.back().fail(b.fails);
  for (memsource& m : from) ptrs.push_back(&m);
  scanner sc(ptrs, true);
  return parse(sc, ss, p, SIZE_MAX, r);
}

std::optional<logerror> parsesource(source& in, std::span<char> buf, oplog& ss, pending& p, uint64_t& lines, uint64_t& tail,
                                    realign* r) {
  assert(buf.size() > BLOCKPAD);
  source* const one[] = {&in};
  scanner sc(one, false, buf.size() - BLOCKPAD, buf.data());
  auto e = parse(sc, ss, p, SIZE_MAX, r);
  lines = sc.lines();
  tail = sc.tail();
  return e;
}

void longtoken::take(const char* p, size_t n) {
  if (n == 0 || decided()) return;
  const size_t before = len_;
  if (before < SHOWN) head_.append(p, std::min(n, SHOWN - before));
  const char* const e = p + n;
  digits d{mag_, count_, huge_, stray_, len_};
  if (before == 0 && (*p == '-' || *p == '+')) {
    sign_ = true;
    ++p;
    d.len = 1;
  }
  d.take(p, e);  // no blank lies in [p, e): it takes every byte up to the decision
  mag_ = d.mag;
  count_ = d.count;
  huge_ = d.huge;
  stray_ = d.stray;
  len_ = d.len;
}

std::string longtoken::standin() const {
  assert(len_ > SHOWN);
  // What a message shows of a token is its first SHOWN bytes and "..."; its
  // kind of fault follows from a stray byte, or from the digits' value.
  if (stray_ || count_ == 0) return head_ + '\x01';
  if (huge_) return head_ + "99999999999999999999";
  const std::string value = std::to_string(mag_);
  return head_.substr(0, sign_ ? 1 : 0) + std::string(SHOWN + 1, '0') + value;
}

}  // namespace ct
