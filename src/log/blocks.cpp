#include "log/blocks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/each.h"
#include "log/scan.h"

namespace ct {
namespace {

// One block: its bytes (what the block before left over, then new ones),
// the stretch of each input among them, and what its parse made.
struct block {
  struct part {
    size_t input, from, to;  // bytes [from, to) of buf come from input
  };
  std::unique_ptr<char[]> buf;  // cap bytes, then the parse's BLOCKPAD
  size_t cap = 0, size = 0;
  std::vector<part> parts;
  int fails = 0;     // the read error right after it, if any
  // Its bytes are read by its parse, from byte from of its one input.
  bool unread = false;
  uint64_t from = 0;
  char end = 0;  // and the byte it ends in

  oplog ss;               // its operations
  opsink::slot at;        // and their place
  pending left;           // one its end cut short
  std::optional<logerror> err;
  std::vector<uint64_t> lines;  // line feeds in each part
  uint64_t tail = 0;            // the bytes of the last part after its last line feed; all without one
  // A short token that stands in for a long one: where the long one ends,
  // its input and its bytes there, and whether they began at the block's start.
  struct standing {
    bool on = false;
    size_t input = 0;
    uint64_t bytes = 0;
    bool fromstart = false;
  } stands;
  std::vector<stretch> stretches;       // the parts where they lie, for the parse
  std::unique_ptr<char[]> piece;        // the parse's memory where the block is cut unread

  // Where the block may begin inside an operation: where each operation
  // of ss starts, and the parses that skip the block's first one or two
  // tokens, as far as they differ from ss.
  std::vector<uint32_t> starts;
  struct skipping {
    oplog ss;
    pending left;
    realign r;
    bool ok = false;  // parsed without a fault, to the end or to where it meets ss
    uint64_t lines = 0, tail = 0;  // read from its file to the end: its line feeds and tail
  };
  skipping skips[2];
  // The block's log, where the block before left an operation open and a
  // parse that skips gives it: that operation, then skips[k - 1].ss, then
  // ss from its operation from on, made on the thread that places it.
  struct joined {
    bool on = false;
    op first;
    unsigned k = 0;
    size_t from = 0;
  } fix;
  oplog whole;  // where fix is on: the log as it is put
  void reset(size_t room) {
    if (cap < room) {
      buf.reset();
      buf = std::make_unique_for_overwrite<char[]>(room + BLOCKPAD);
      cap = room;
    }
    size = 0;
    parts.clear();
    fails = 0;
    stands = {};
    unread = false;
    ss.clear();
    left = {};
    err.reset();
    lines.clear();
    starts.clear();
    for (skipping& k : skips) k.ok = false;
    fix.on = false;
  }
  // Notes that bytes [size, size + n) of buf came from input.
  void took(size_t input, size_t n) {
    if (parts.empty() || parts.back().input != input) parts.push_back({input, size, size});
    size += n;
    parts.back().to = size;
  }
  void put(size_t input, const char* p, size_t n) {
    assert(size + n <= cap);
    std::memcpy(buf.get() + size, p, n);
    took(input, n);
  }
};

// The bytes of a block cut unread, read from its input a piece at a time
// as its parse asks for them: the block is never held whole, and a parse
// touches only its scanner's piece, where holding the block took a fresh
// page of memory for every 4 KiB of input, which faulted on all the parsers
// at once. The look that cut it saw the bytes end in a line feed or a
// blank; where they are fewer or end otherwise, the file has changed since.
class unreadsource : public source {
 public:
  // end: the byte the look saw the block end in.
  unreadsource(source& in, uint64_t from, size_t size, char end) : in_(in), from_(from), size_(size), end_(end) {}
  ptrdiff_t read(char* buf, size_t n) override {
    if (got_ == size_) return 0;
    const ptrdiff_t r = in_.readat(buf, std::min(n, size_ - got_), from_ + got_);
    if (r > 0) {
      got_ += static_cast<size_t>(r);
      last_ = buf[r - 1];
    }
    return r;
  }
  const char* name() const override { return in_.name(); }
  // Whether every byte came, as the look saw them end.
  bool whole() const { return got_ == size_ && last_ == end_; }

 private:
  source& in_;
  const uint64_t from_;
  const size_t size_;
  const char end_;
  size_t got_ = 0;
  char last_ = 0;
};

// The bytes a parse of a block cut unread reads at a time: every parser
// first touches its piece at once, and a small piece stays in the nearer
// caches while it is parsed.
constexpr size_t UNREADPIECE = size_t{32} << 10;

// Parses b, cut unread, from its start, into ss and left; r as parsesource
// takes it. Where the parse reads the block to its end, its line feeds and
// its tail go to b's, or with a parse that skips, to skip's.
std::optional<logerror> parseunread(block& b, std::span<source* const> ins, oplog& ss, pending& left,
                                    realign* r = nullptr, block::skipping* skip = nullptr) {
  source& in = *ins[b.parts.front().input];
  unreadsource from(in, b.from, b.size, b.end);
  uint64_t lines = 0, tail = 0;
  if (!b.piece) b.piece = std::make_unique_for_overwrite<char[]>(UNREADPIECE + BLOCKPAD);
  auto e = parsesource(from, {b.piece.get(), UNREADPIECE + BLOCKPAD}, ss, left, lines, tail, r);
  // A fault the bytes read show is theirs, as they stood; a block that ends
  // early or otherwise than it was cut is a change of the file.
  if (!e && !from.whole() && (r == nullptr || r->joined == SIZE_MAX))
    e = logerror{in.name(), 0, 0, shownname(in.name()) + ": file changed as it was read", 0};
  if (skip == nullptr) {
    b.lines.assign(1, lines);
    b.tail = tail;
  } else {
    skip->lines = lines;
    skip->tail = tail;
  }
  return e;
}

// Parses b's bytes into ss and left, as parseblock or parsesource does.
std::optional<logerror> parseinto(block& b, std::span<source* const> ins, oplog& ss, pending& left, realign* r = nullptr,
                                  block::skipping* skip = nullptr) {
  if (b.unread) return parseunread(b, ins, ss, left, r, skip);
  return parseblock({b.stretches, b.fails}, ins, ss, left, r);
}

// Parses b from its start, with start the operation the block before left
// open, if any. skip: the block may begin inside an operation, and where
// it is of one input, the parses that skip its first tokens are made too.
void parseone(block& b, std::span<source* const> ins, pending start, bool skip = false) {
  if (!b.unread) {
    std::memset(b.buf.get() + b.size, 0, BLOCKPAD);  // what the parse reads past the end is set
    b.stretches.clear();
    for (const block::part& p : b.parts) b.stretches.push_back({p.input, b.buf.get() + p.from, p.to - p.from});
  }
  skip = skip && b.parts.size() == 1 && !start.open;
  b.ss.clear();
  b.left = start;
  b.starts.clear();
  realign whole;
  whole.record = &b.starts;
  b.err = parseinto(b, ins, b.ss, b.left, skip ? &whole : nullptr);
  if (!b.unread) {
    b.lines.clear();
    for (const stretch& s : b.stretches) b.lines.push_back(feeds(s.bytes, s.bytes + s.size));
    const stretch last = b.stretches.empty() ? stretch{0, nullptr, 0} : b.stretches.back();
    const size_t lf = std::string_view(last.bytes, last.size).rfind('\n');
    b.tail = lf == std::string_view::npos ? last.size : last.size - lf - 1;
  }
  for (unsigned k = 1; k <= 2; ++k) {
    block::skipping& alt = b.skips[k - 1];
    alt.ok = false;
    if (!skip) continue;
    alt.ss.clear();
    alt.left = {};
    alt.r = {};
    alt.r.join = &b.starts;
    alt.r.skip = k;
    alt.ok = !parseinto(b, ins, alt.ss, alt.left, &alt.r, &alt) && alt.r.led == k;
  }
}

// Reads the inputs in order and cuts them into blocks: each takes up to
// bytes new bytes after what the block before left over, and ends just past
// its last line feed, or else its last blank, so that no token is cut. What
// follows the cut starts the next block. A token longer than a block is
// taken as it arrives, in constant memory, and handed on as a short token
// that reads the same. A block of a regular file that nothing is carried
// into is cut without being read: a look at the bytes its end would take
// finds their last line feed, and the block's parse reads it, on its own
// thread, so that no one thread copies the whole input. An input from
// which such a block is read stays open until the turn that parses it has
// ended and its blocks have settled.
class reader {
 public:
  // stop: set once a parse has found what may be the log's fault; a read
  // that would wait then gives up.
  reader(std::span<source* const> ins, size_t bytes, const std::atomic<bool>& stop)
      : ins_(ins), bytes_(std::max<size_t>(bytes, 2 * SHOWN)), stop_(stop) {}
  ~reader() {
    hold();
    release();
  }
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;
  // A turn of parses begins: the inputs ended so far are closed once it
  // has ended and its blocks have settled, by release, as the blocks cut
  // from them are then parsed.
  void hold() {
    before_.insert(before_.end(), now_.begin(), now_.end());
    now_.clear();
  }
  void release() {
    for (const size_t f : before_) ins_[f]->close();
    before_.clear();
  }
  // The room a block needs: a carry of up to two blocks' bytes, then one.
  size_t room() const { return room(bytes_); }
  static size_t room(size_t bytes) { return 3 * std::max<size_t>(bytes, 2 * SHOWN); }
  bool done() const { return done_; }
  // A batch of up to slots blocks is to be cut. Where the last input is a
  // file whose bytes left are fewer than the batch's full blocks take, the
  // blocks cut unread take an even share of them, a quarter block at the
  // least: the batch's parses then end together, where full blocks would
  // leave one thread parsing a whole block and the others idle. Returns
  // whether the blocks are cut short.
  bool share(unsigned slots) {
    step_ = bytes_;
    if (f_ + 1 != ins_.size() || !carry_.empty()) return false;
    if (look_ < 0) look_ = ins_[f_]->positional();
    if (look_ == 0) return false;
    const uint64_t left = ins_[f_]->left();
    if (left == UINT64_MAX || left >= uint64_t{slots} * bytes_) return false;
    const size_t least = std::max<size_t>(bytes_ / 4, 2 * SHOWN);
    step_ = static_cast<size_t>(std::clamp<uint64_t>((left + slots - 1) / slots, least, bytes_));
    return step_ < bytes_;
  }
  // True when the last block ended on a read that gave little: the input
  // comes slowly, and what came is to be parsed before the next read waits.
  bool trickling() const { return trickling_; }

  // Fills b with the next block; false when the input holds nothing more,
  // or nothing for now. held: the batch holds blocks already.
  bool next(block& b, bool held) {
    if (done_) return false;
    // A block cut unread needs no buffer: its parse reads it.
    if (carry_.empty() && look_ != 0) {
      b.reset(0);
      if (ahead(b)) return true;
    }
    b.reset(room());
    for (const block::part& p : carry_) b.put(p.input, carrybytes_.data() + p.from, p.to - p.from);
    carry_.clear();
    carrybytes_.clear();
    const size_t want = b.size + bytes_, from = b.size;
    trickling_ = false;
    bool idle = false;  // the input has had nothing more for a while
    while (b.size < want) {
      if (f_ == ins_.size()) {
        done_ = true;
        break;
      }
      // What the block holds is parsed before a read waits on an idle
      // input, and a read with nothing held waits only while no parse has
      // found a fault: a fault is reported whatever the writer does next.
      if (!ins_[f_]->await(stop_, held || b.size != 0 ? IDLE : -1)) {
        idle = true;
        break;
      }
      const ptrdiff_t r = get(b.buf.get() + b.size, want - b.size);
      if (r > 0) {
        b.took(f_, static_cast<size_t>(r));
        // A read that gives less than asked is all the input has for now
        // (a pipe): the block ends there, where it can be cut, so that what
        // has come is parsed without waiting for more; a fault in it is then
        // reported while the writer still writes. A regular file's short
        // read is its end, which the next read finds: a small log is then
        // one block, read without threads.
        if (b.size < want && look_ != 1) {
          if (std::any_of(b.buf.get(), b.buf.get() + b.size, [](char ch) { return blank(static_cast<unsigned char>(ch)); })) {
            trickling_ = b.size - from < TRICKLE;
            break;
          }
          if (decided(b)) break;  // one token, whose fault is certain
        }
      } else if (r == 0) {
        ended();
      } else if ((errno == EMFILE || errno == ENFILE) && (!now_.empty() || !before_.empty())) {
        // The inputs held open for their blocks' parses take the
        // descriptors this one needs: it is opened once they are closed.
        idle = true;
        break;
      } else {
        b.fails = errno != 0 ? errno : EIO;
        if (b.parts.empty() || b.parts.back().input != f_) b.parts.push_back({f_, b.size, b.size});
        done_ = true;
        break;
      }
    }
    if (done_) return b.size != 0 || b.fails != 0;
    if (idle && b.size == 0) return false;
    // Cut just past the last line feed (the next block then starts a line),
    // or else the last blank; a block that an idle input ends, at its last
    // blank, so that only a token that may go on is held back.
    size_t cut;
    const size_t lf = idle ? std::string_view::npos : std::string_view(b.buf.get(), b.size).rfind('\n');
    if (lf != std::string_view::npos) {
      cut = lf + 1;
    } else {
      cut = b.size;
      while (cut > 0 && !blank(static_cast<unsigned char>(b.buf[cut - 1]))) --cut;
      // One token: of bytes_ bytes or more, or one whose fault is certain,
      // is taken whole; one an idle input holds back waits for more.
      if (cut == 0 && (!idle || decided(b))) return longer(b);
    }
    // What follows the cut is carried.
    carrybytes_.assign(b.buf.get() + cut, b.buf.get() + b.size);
    for (const block::part& p : b.parts)
      if (p.to > cut) carry_.push_back({p.input, std::max(p.from, cut) - cut, p.to - cut});
    b.size = cut;
    while (!b.parts.empty() && b.parts.back().from >= cut) b.parts.pop_back();
    if (!b.parts.empty()) b.parts.back().to = cut;
    if (cut == 0) return false;
    return true;
  }

 private:
  // Cuts b, a block that nothing carried starts, without reading it, where
  // the input is a regular file with a line feed, or else a blank, among
  // the last bytes that the block would take; false where it cannot be.
  bool ahead(block& b) {
    if (f_ == ins_.size()) return false;
    if (look_ < 0) look_ = ins_[f_]->positional();
    if (look_ == 0) return false;
    source& in = *ins_[f_];
    const size_t n = std::min(LOOK, step_);
    std::array<char, LOOK> tail;
    if (in.readat(tail.data(), n, at_ + step_ - n) != static_cast<ptrdiff_t>(n)) return false;
    const std::string_view look(tail.data(), n);
    size_t cut = look.rfind('\n');
    if (cut == std::string_view::npos) cut = look.find_last_of(" \t\v\f\r");
    if (cut == std::string_view::npos) return false;
    const size_t take = step_ - n + cut + 1;
    if (!in.skip(take)) return false;
    b.took(f_, take);
    b.unread = true;
    b.end = look[cut];
    b.from = at_;
    at_ += take;
    owes_ = f_;
    trickling_ = false;
    return true;
  }
  // Reads the input being read, counting its bytes.
  ptrdiff_t get(char* buf, size_t n) {
    const ptrdiff_t r = ins_[f_]->read(buf, n);
    if (r > 0) at_ += static_cast<size_t>(r);
    return r;
  }
  // The input being read has ended: it is closed, at once unless a block
  // cut from it may be waiting for its parse to read it.
  void ended() {
    if (owes_ == f_) now_.push_back(f_);
    else ins_[f_]->close();
    ++f_;
    at_ = 0;
    look_ = -1;
  }

  // b holds one token's first bytes, at least bytes_ of them and no blank:
  // takes the rest of the token as it arrives, until a blank, the end or a
  // read error, or until its fault is certain, and puts in b the short token
  // that reads the same, where the long one starts.
  bool longer(block& b) {
    longtoken t;
    for (const block::part& p : b.parts) t.take(b.buf.get() + p.from, p.to - p.from);
    const size_t first = b.parts.front().input;
    // The input the token has reached, its bytes in it so far, and whether
    // they began at the block's start.
    size_t in = b.parts.back().input;
    uint64_t inbytes = b.parts.back().to - b.parts.back().from;
    bool fromstart = b.parts.size() == 1;
    int fails = 0;
    size_t failed = 0;
    std::vector<char> piece(bytes_);
    while (!t.decided()) {
      if (f_ == ins_.size()) {
        done_ = true;
        break;
      }
      const ptrdiff_t r = get(piece.data(), piece.size());
      if (r == 0) {
        ended();
        continue;
      }
      if (r < 0) {
        fails = errno != 0 ? errno : EIO;
        failed = f_;
        done_ = true;
        break;
      }
      if (f_ != in) {
        in = f_;
        inbytes = 0;
        fromstart = false;
      }
      const auto n = static_cast<size_t>(r);
      size_t j = 0;
      while (j < n && !blank(static_cast<unsigned char>(piece[j]))) ++j;
      t.take(piece.data(), j);
      inbytes += j;
      if (j < n) {
        carrybytes_.assign(piece.data() + j, piece.data() + n);
        carry_.push_back({f_, 0, n - j});
        break;
      }
    }
    if (t.decided()) done_ = true;  // whatever follows, the log fails here
    b.reset(room());
    const std::string s = t.standin();
    b.put(first, s.data(), s.size());
    b.stands = {true, in, inbytes, fromstart};
    if (fails != 0) {
      b.fails = fails;
      if (failed != first) b.parts.push_back({failed, b.size, b.size});
    }
    return true;
  }

  // Whether b's bytes, one token's first, already decide its fault.
  static bool decided(const block& b) {
    longtoken t;
    for (const block::part& p : b.parts) t.take(b.buf.get() + p.from, p.to - p.from);
    return t.decided();
  }

  std::span<source* const> ins_;
  const size_t bytes_;
  const std::atomic<bool>& stop_;
  static constexpr int IDLE = 10;  // milliseconds without input after which what is held is parsed
  size_t step_ = bytes_;  // the bytes a block cut unread takes at most, this batch
  static constexpr size_t TRICKLE = size_t{1} << 14;  // new bytes below which a short read is a slow input
  static constexpr size_t LOOK = 4096;  // the bytes a look at a block's end reads
  size_t f_ = 0;  // the input being read
  uint64_t at_ = 0;  // and the bytes of it read or cut so far
  int look_ = -1;    // whether it is a regular file, blocks of which are cut unread; -1: not yet known
  size_t owes_ = SIZE_MAX;  // the last input a block was cut from unread
  std::vector<size_t> now_, before_;  // inputs ended, to close after the turn after this one, or after this one
  bool done_ = false;
  bool trickling_ = false;
  std::vector<char> carrybytes_;    // the bytes after the last block's cut
  std::vector<block::part> carry_;  // and their stretches
};

// Takes parsed blocks into the log in order: a block whose first operation
// began in the block before is parsed again from there, the first fault in
// log order is the log's, its line counted from its input's start, and each
// block's operations get their place in the sink, which place then fills.
class merger {
 public:
  // The room for the last operation is had now, not after answers.
  merger(std::span<source* const> ins, opsink& to) : ins_(ins), to_(to) {
    last_.extend(1, 0);
    last_.clear();
  }
  // Set once a block has begun inside an operation: blocks are then parsed
  // from their first tokens' ends too, for the settling to choose from.
  const std::atomic<bool>& inside() const { return inside_; }
  std::optional<logerror> settle(block& b) {
    size_t n = b.ss.size(), adds = b.ss.adds();
    // The bytes of its first input's line before the block.
    const uint64_t start = b.parts.front().input == runinput_ ? runcol_ : 0;
    if (left_.open) {
      inside_.store(true, std::memory_order_relaxed);
      // The parse that skips the open operation's fields, where they are
      // its values and it has no fault, else a parse again from the start.
      pending first = left_;
      const unsigned k = static_cast<unsigned>(first.need);
      const block::skipping* alt = k >= 1 && k <= 2 ? &b.skips[k - 1] : nullptr;
      if (alt != nullptr && alt->ok && fill(first, alt->r.leads, alt->r.led)) {
        const bool met = alt->r.joined != SIZE_MAX;
        b.fix = {true, first.o, k, met ? alt->r.joined : b.ss.size()};
        n = 1 + alt->ss.size() + (b.ss.size() - b.fix.from);
        adds = (first.o.type == 1) + alt->ss.adds() + b.ss.adds(b.fix.from, b.ss.size());
        if (!met) {
          b.left = alt->left;
          b.err.reset();
          // A block read from its file counts its lines as its parse reads
          // them, and the parse from the start may have stopped short.
          if (b.unread) {
            b.lines.assign(1, alt->lines);
            b.tail = alt->tail;
          }
        }
      } else {
        parseone(b, ins_, left_);
        n = b.ss.size();
        adds = b.ss.adds();
      }
    }
    if (b.err) {
      logerror e = *b.err;
      if (e.line == 1 && e.input == 0) e.col += start;
      if (e.line != 0 && e.input == 0 && b.parts.front().input == runinput_) e.line += runlines_;
      e.input = b.parts[e.input].input;
      return e;
    }
    for (size_t k = 0; k < b.parts.size(); ++k) {
      if (b.parts[k].input != runinput_) {
        runinput_ = b.parts[k].input;
        runlines_ = 0;
        runcol_ = 0;
      }
      runlines_ += b.lines[k];
      if (k + 1 == b.parts.size()) runcol_ = (b.lines[k] != 0 ? 0 : runcol_) + b.tail;
    }
    if (b.stands.on) {
      if (b.stands.input != runinput_) {
        runinput_ = b.stands.input;
        runlines_ = 0;
      }
      runcol_ = (b.stands.fromstart ? start : 0) + b.stands.bytes;
    }
    b.at = to_.reserve(n, adds);
    left_ = b.left;
    return std::nullopt;
  }
  // Copies a settled block's operations to their place; blocks may be
  // placed at once on threads of their own.
  void place(block& b) {
    if (!b.fix.on) {
      to_.put(b.at, b.ss);
      b.ss.clear();
      return;
    }
    oplog& w = b.whole;
    w.clear();
    w.push(b.fix.first);
    const auto copy = [&](const oplog& o, size_t from) {
      for (size_t i = from; i < o.size(); ++i) w.push(o.isadd(i) ? op{1, o.pos(i), o.w(i), 0} : op{0, 0, 0, o.v(i)});
    };
    copy(b.skips[b.fix.k - 1].ss, 0);
    copy(b.ss, b.fix.from);
    to_.put(b.at, w);
    b.ss.clear();
  }
  // Every block settled has been placed: the sink's turn.
  std::optional<logerror> turn() { return to_.turn(); }
  // The last operation, cut short.
  std::optional<logerror> finish() {
    if (left_.open) {
      last_.push(left_.o);
      to_.put(to_.reserve(1, last_.adds()), last_);
    }
    return to_.turn();
  }

 private:
  std::span<source* const> ins_;
  opsink& to_;
  pending left_;
  std::atomic<bool> inside_{false};
  oplog last_;             // the last operation, cut short
  size_t runinput_ = 0;    // the input of the last block's end
  uint64_t runlines_ = 0;  // and its line feeds up to there
  uint64_t runcol_ = 0;    // and the bytes of its line before there
};

}  // namespace

// A block's operations each take 4 bytes at least ("2 0" and a blank); one
// more may begin in the block before.
size_t batchops(unsigned parsers, size_t bytes) { return size_t{std::max(parsers, 1U)} * (reader::room(bytes) / 4 + 1); }

std::optional<logerror> readblocks(std::span<source* const> ins, opsink& to, unsigned parsers, size_t bytes, bool early) {
  const unsigned n = std::max(parsers, 1U);
  std::atomic<bool> suspect{false};  // a parse this turn found a fault, perhaps a true one
  reader rd(ins, bytes, suspect);
  merger mg(ins, to);
  // Three batches turn: one is read while the one read before is parsed and
  // the one parsed before that is copied into the log; between turns, the
  // batch just parsed is settled, in order.
  std::vector<block> reading(n), parsing(n), placing(n);
  if (early)
    for (auto* batch : {&reading, &parsing, &placing})
      for (block& b : *batch) {
        b.reset(rd.room());
        b.piece = std::make_unique_for_overwrite<char[]>(UNREADPIECE + BLOCKPAD);
      }
  size_t nread = 0, nparse = 0, nplace = 0;
  bool pause = false;                // the last read gave little: the next turn reads nothing
  bool cutshort = false;  // the batch read last was cut short, to share the input's end
  auto readbatch = [&] {
    nread = 0;
    cutshort = rd.share(n);
    while (nread < n && !suspect.load(std::memory_order_relaxed) && rd.next(reading[nread], nread != 0)) {
      ++nread;
      if (rd.trickling()) break;
    }
  };
  readbatch();
  pause = rd.trickling();
  if (rd.done() && nread <= 1) {
    // All of it in one block: no thread is needed.
    if (nread == 1) {
      parseone(reading[0], ins, {});
      if (auto e = mg.settle(reading[0])) return e;
      mg.place(reading[0]);
    }
    return mg.finish();
  }
  bool first = nread == n && !cutshort;  // a batch of full blocks: the sink's aside comes with its parse
  while (nread + nparse != 0 || !rd.done()) {
    std::swap(placing, parsing);
    std::swap(parsing, reading);
    nplace = nparse;
    nparse = nread;
    nread = 0;
    suspect = false;
    // A slow input's last block is parsed and settled before the next read
    // waits on the input.
    const bool mayread = !pause;
    pause = false;
    // A parse that finds a fault stops the reading: the fault may be the
    // log's. It may also be none, where the block's first operation began
    // in the block before; the settling says which, and the reading goes on.
    rd.hold();
    // The reading is part 0, which the caller takes at once: were it
    // last, the first thread to end a parse would take it, and the next
    // batch's reading and the sink's aside would start a parse's time late.
    each(n + 1, [&](unsigned part) {
      if (part == 0) {
        if (mayread) {
          readbatch();
          pause = rd.trickling();
        }
        if (first) to.aside();
        return;
      }
      const unsigned c = part - 1;
      if (c < nplace) mg.place(placing[c]);
      if (c < nparse) {
        parseone(parsing[c], ins, {}, mg.inside().load(std::memory_order_relaxed));
        if (parsing[c].err) suspect = true;
      }
    });
    first = false;
    if (auto e = mg.turn()) return e;
    // A block whose first operation began in the block before is parsed
    // again as it settles, from its input, which stays open until then.
    for (size_t k = 0; k < nparse; ++k)
      if (auto e = mg.settle(parsing[k])) return e;
    rd.release();
  }
  return mg.finish();
}

}  // namespace ct
