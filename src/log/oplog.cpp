#include "log/oplog.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <deque>
#include <limits>
#include <memory>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "log/each.h"
#include "log/ones.h"

namespace ct {

void oplog::grow() {
  owned_.emplace_back(static_cast<chunk*>(bigalloc(sizeof(chunk))), freer{sizeof(chunk)});
  chunks_.push_back(owned_.back().get());
}

void oplog::resize(size_t n, size_t adds) {
  assert(size_ == 0);
  // One piece for every chunk, in small pages, which the threads that place
  // the operations fault in together.
  const size_t chunks = (n + MASK) >> SHIFT, bytes = chunks * sizeof(chunk);
  if (chunks != 0) owned_.emplace_back(static_cast<chunk*>(bigalloc(bytes, false)), freer{bytes});
  for (size_t c = 0; c < chunks; ++c) {
    chunks_.push_back(owned_.back().get() + c);
    std::fill(std::begin(chunks_.back()->kind), std::end(chunks_.back()->kind), 0);
  }
  size_ = n;
  adds_ = adds;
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

// The read error err of the input name: a file names itself, standard input
// says "read error".
logerror readfailure(const char* name, int err) {
  return {name, 0, 0, (name != nullptr ? shownname(name) + ": " : std::string("read error: ")) + std::strerror(err)};
}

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
  return {ins_[file_]->name(), lines_ + 1, base_ + static_cast<uint64_t>(s - buf_.get()) - linestart_ + 1, file_};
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
  bool going = true;  // false once the input has ended inside the token
  if (p == end_) {
    keptat_ = locate(s);
    const size_t k = std::min(t.len, SHOWN);
    std::memcpy(kept_, s, k);
    t.at = nullptr;
    t.text = kept_;
    // Once a stray byte has come and more bytes than a message shows, the
    // rest cannot change what is said of the token: it is not read, so
    // that an endless one (/dev/zero) is reported too.
    while (p == end_ && !(d.stray && t.len > SHOWN) && (going = refill())) {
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

// What is wrong with t as field f.
logerror fault(scanner& sc, const token& t, const field& f) {
  if (t.cut) return *sc.failure();
  const place at = sc.where(t);
  if (!t.ok) return {at.name, at.line, at.col, "expected an integer, found \"" + shown(t) + "\"", at.input};
  return {at.name, at.line, at.col, std::string(f.name) + " " + shown(t) + " " + f.outside, at.input};
}

}  // namespace

namespace {

// An operation whose fields run on past the end of a range of the input: its
// fields so far and how many are still to come.
struct pending {
  op o;
  int need = 0;
  bool open = false;
};

// Reads operations from sc into ss. One whose fields run past the end of
// sc's input is left in p; p on entry may hold one that an earlier range
// left, whose fields come first.
std::optional<logerror> parse(scanner& sc, oplog& ss, pending& p) {
  token t;
  int64_t x = 0;
  if (p.open) {
    for (; p.need > 0; --p.need) {
      if (!sc.next(t)) return sc.failure();
      const field& f = p.o.type != 1 ? TARGET : p.need == 2 ? POS : WEIGHT;
      if (!fits(t, f, x)) return fault(sc, t, f);
      if (&f == &TARGET) p.o.v = x;
      else if (&f == &POS) p.o.pos = static_cast<int32_t>(x);
      else p.o.w = static_cast<int32_t>(x);
    }
    ss.push(p.o);
    p.open = false;
  }
  // Whole operations; one that the input cuts short is left in p.
  for (;;) {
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
}

// Reads from memory: the bytes of one input, in pieces.
class memsource : public source {
 public:
  explicit memsource(const char* name) : name_(name) {}
  void add(const char* p, size_t n) {
    if (n != 0) pieces_.push_back({p, n});
  }
  // Ends in the read error err (an errno), not at end of input.
  void fail(int err) { fails_ = err; }
  ptrdiff_t read(char* buf, size_t n) override {
    if (at_ == pieces_.size()) {
      if (fails_ == 0) return 0;
      errno = fails_;
      return -1;
    }
    auto& [p, left] = pieces_[at_];
    const size_t k = std::min(n, left);
    std::memcpy(buf, p, k);
    p += k;
    left -= k;
    at_ += left == 0;
    return static_cast<ptrdiff_t>(k);
  }
  const char* name() const override { return name_; }

 private:
  const char* name_;
  std::vector<std::pair<const char*, size_t>> pieces_;
  size_t at_ = 0;
  int fails_ = 0;
};

// The whole input in memory, in blocks of one input each.
struct text {
  struct block {
    std::unique_ptr<char[]> owned;  // the bytes when read, not mapped
    const char* bytes;
    size_t size;
    size_t input;  // the index of the input it comes from
  };
  std::vector<block> blocks;
  size_t size = 0;
  int err = 0;          // the read error that ended the input, if any
  size_t failed = 0;    // and the input it came from
};

text readall(std::span<source* const> ins) {
  constexpr size_t BLOCKBYTES = size_t{1} << 20;
  text all;
  for (size_t f = 0; f < ins.size(); ++f) {
    if (const std::span<const char> mapped = ins[f]->whole(); !mapped.empty()) {
      // Closed, and so unmapped, once the ranges have been read.
      all.blocks.push_back({nullptr, mapped.data(), mapped.size(), f});
      all.size += mapped.size();
      continue;
    }
    for (bool more = true; more;) {
      text::block b{std::make_unique_for_overwrite<char[]>(BLOCKBYTES), nullptr, 0, f};
      b.bytes = b.owned.get();
      while (b.size < BLOCKBYTES) {
        const ptrdiff_t r = ins[f]->read(b.owned.get() + b.size, BLOCKBYTES - b.size);
        if (r <= 0) {
          more = false;
          if (r < 0) {
            all.err = errno != 0 ? errno : EIO;
            all.failed = f;
          }
          break;
        }
        b.size += static_cast<size_t>(r);
      }
      all.size += b.size;
      if (b.size != 0) all.blocks.push_back(std::move(b));
      if (all.err != 0) return all;
    }
    ins[f]->close();
  }
  return all;
}

// Where a range of the text starts: a block and a byte in it.
struct cut {
  size_t block = 0, at = 0;
  bool operator==(const cut&) const = default;
};

}  // namespace

std::optional<logerror> readlog(std::span<source* const> ins, oplog& ss) {
  scanner sc(ins);
  pending p;
  if (auto e = parse(sc, ss, p)) return e;
  if (p.open) ss.push(p.o);  // the last operation, cut short
  return std::nullopt;
}

std::optional<logerror> readlog(std::span<source* const> ins, oplog& ss, unsigned parts, size_t least) {
  const text all = readall(ins);
  if (least != 0) parts = static_cast<unsigned>(std::min<size_t>(parts, all.size / least + 1));
  parts = std::max(parts, 1U);

  // Cut the text into ranges that start just past a line feed, so that a
  // range's columns are its input's own.
  std::vector<cut> cuts{{0, 0}};
  for (unsigned r = 1; r < parts; ++r) {
    size_t want = all.size * r / parts, b = 0;
    while (b < all.blocks.size() && want >= all.blocks[b].size) want -= all.blocks[b++].size;
    cut c{b, want};
    if (c.block < cuts.back().block || (c.block == cuts.back().block && c.at < cuts.back().at)) c = cuts.back();
    // The first line start at or after the cut: just past the first line
    // feed from the byte before it on. Not the start of an input: a token may
    // run on into the next input, as the bytes are one stream.
    while (c.block < all.blocks.size()) {
      const text::block& k = all.blocks[c.block];
      if (c.at == 0 && (c.block == 0 || all.blocks[c.block - 1].bytes[all.blocks[c.block - 1].size - 1] == '\n'))
        break;
      const size_t from = c.at - (c.at != 0);
      const void* lf = std::memchr(k.bytes + from, '\n', k.size - from);
      if (lf != nullptr) {
        c.at = static_cast<size_t>(static_cast<const char*>(lf) - k.bytes) + 1;
        if (c.at == k.size) c = {c.block + 1, 0};
        break;
      }
      c = {c.block + 1, 0};
    }
    cuts.push_back(c);
  }
  cuts.push_back({all.blocks.size(), 0});

  // Each range on a thread, its first operation taken to start there.
  struct range {
    std::deque<memsource> ins;
    std::vector<source*> ptrs;
    oplog ss;
    pending left;
    std::optional<logerror> err;
  };
  std::vector<range> ranges(parts);
  auto prepare = [&](unsigned r) {
    range& g = ranges[r];
    g.ins.clear();
    g.ptrs.clear();
    for (size_t b = cuts[r].block; b <= cuts[r + 1].block && b < all.blocks.size(); ++b) {
      const text::block& k = all.blocks[b];
      const size_t from = b == cuts[r].block ? cuts[r].at : 0;
      const size_t to = b == cuts[r + 1].block ? cuts[r + 1].at : k.size;
      if (from >= to) continue;
      if (g.ins.empty() || all.blocks[b - 1].input != k.input || b == cuts[r].block)
        g.ins.emplace_back(ins[k.input]->name());
      g.ins.back().add(k.bytes + from, to - from);
    }
    // A range that reaches the end of the text ends where the input failed,
    // in its read error, so that a token or an operation the error cut short
    // is read as the error.
    if (cuts[r + 1] == cuts.back() && all.err != 0) {
      if (g.ins.empty() || all.blocks.back().input != all.failed) g.ins.emplace_back(ins[all.failed]->name());
      g.ins.back().fail(all.err);
    }
    for (memsource& m : g.ins) g.ptrs.push_back(&m);
  };
  auto run = [&](unsigned r, pending start) {
    range& g = ranges[r];
    prepare(r);
    g.ss = oplog();
    g.left = start;
    scanner sc(g.ptrs);
    g.err = parse(sc, g.ss, g.left);
  };
  each(parts, [&](unsigned r) { run(r, pending{}); });
  // A range whose first operation began in the range before is read again
  // from there; the first fault in log order is the log's.
  for (unsigned r = 0; r < parts; ++r) {
    if (r > 0 && ranges[r - 1].left.open) run(r, ranges[r - 1].left);
    if (auto& e = ranges[r].err) {
      // Lines count from the range's start; add those of its input before it.
      const cut c = cuts[r];
      if (e->line != 0 && e->input == 0 && c.block < all.blocks.size()) {
        const size_t input = all.blocks[c.block].input;
        for (size_t b = c.block + 1; b-- > 0 && all.blocks[b].input == input;) {
          const char* from = all.blocks[b].bytes;
          e->line += feeds(from, from + (b == c.block ? c.at : all.blocks[b].size));
        }
      }
      return e;
    }
  }
  if (all.err != 0) return readfailure(ins[all.failed]->name(), all.err);
  if (ranges.back().left.open) ranges.back().ss.push(ranges.back().left.o);  // the last operation, cut short
  for (const text::block& b : all.blocks)
    if (b.owned == nullptr) ins[b.input]->close();
  std::vector<size_t> at(parts + 1);
  size_t adds = 0;
  for (unsigned r = 0; r < parts; ++r) {
    at[r + 1] = at[r] + ranges[r].ss.size();
    adds += ranges[r].ss.adds();
  }
  ss.resize(at[parts], adds);
  each(parts, [&](unsigned r) {
    ss.place(at[r], ranges[r].ss);
    ranges[r].ss = oplog();
  });
  return std::nullopt;
}

}  // namespace ct
