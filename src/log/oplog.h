// The operation log: the record, its compact in-memory table, and the
// reading phase that fills the table from the input bytes.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/machine.h"
#include "base/pages.h"

namespace ct {

// The coordinate top: positions lie in 0..TOP, where F is exact on the whole
// search range.
constexpr int32_t TOP = 1 << 24;

// One operation as read. Kind 1 is an add of weight w at pos; any other kind
// is a query with target v. Fields an operation does not use stay zero.
struct op {
  int32_t type = 0;
  int32_t pos = 0;
  int32_t w = 0;
  int64_t v = 0;
};

// The log in input order, one 8-byte word and one bit per operation: an add
// packs its position, or its key index once keyed, (low half) and weight
// (high half) into the word, a query keeps its target there, and the bit
// tells which. The log grows by chunks of fixed size, so that it is never
// copied and each page is written once; the chunks come in slabs of one,
// two, four and up to sixteen, so that a long log's slabs take huge pages
// and a short one's stay small. Nothing is ever removed but by clear.
class oplog {
 public:
  static constexpr size_t CHUNK = size_t{1} << 16;  // operations a chunk holds

  // together: threads will fill the log at once (place). Its pages are then
  // small: the threads take their first-touch faults in parallel, where on
  // huge pages they would wait on one another, and on the system's
  // compaction of memory where huge pages are short. Each chunk then also
  // starts a huge page's span of addresses of its own, where address space
  // is not limited: first touches of pages within one such span wait on
  // one lock, its page table's, and a batch of blocks placed at once falls
  // in a few chunks. The addresses between chunks are never touched, and
  // cost nothing but address space.
  explicit oplog(bool together = false) : together_(together), spread_(together && !spacelimited()) {}

  void push(const op& o);
  // Makes room for n more operations, of which adds are adds, for place to
  // fill; their kind bits are clear.
  void extend(size_t n, size_t adds);
  // Copies the operations of o to at, at + 1, ...: room that extend made.
  // Threads may place at once where their operations do not overlap.
  void place(size_t at, const oplog& o);
  // Drops the first n operations, n a whole number of chunks, whose chunks
  // then take the operations to come: a window of a long log is let go
  // without copying what follows it.
  void drop(size_t n);
  // Empties the log and gives its memory back, on threads: hundreds of
  // megabytes of small pages take tens of milliseconds to free on one.
  void discard(unsigned threads);
  // Empties the log and keeps its chunks for the operations to come.
  void clear() {
    size_ = 0;
    adds_ = 0;
    live_ = 0;
  }
  size_t size() const { return size_; }
  size_t adds() const { return adds_; }
  // The adds among operations [from, to).
  size_t adds(size_t from, size_t to) const;
  size_t bytes() const { return chunks_.size() * sizeof(chunk); }  // held, in whole chunks
  bool isadd(size_t i) const { return (at(i).kind[(i & MASK) >> 6] >> (i & 63)) & 1U; }
  int32_t pos(size_t i) const { return static_cast<int32_t>(static_cast<uint32_t>(word(i))); }
  // Once the keys are laid out, add i keeps the index k of its key in place
  // of its position, which the key table holds; key(i) reads it back.
  void rekey(size_t i, int32_t k) {
    assert(isadd(i) && k >= 0);
    uint64_t& x = chunks_[i >> SHIFT]->word[i & MASK];
    x = (x & ~uint64_t{UINT32_MAX}) | static_cast<uint32_t>(k);
  }
  int32_t key(size_t i) const { return pos(i); }
  int32_t w(size_t i) const { return static_cast<int32_t>(static_cast<uint32_t>(word(i) >> 32)); }
  int64_t v(size_t i) const { return static_cast<int64_t>(word(i)); }

  // The bytes of a chunk as save writes them and load reads them.
  static constexpr size_t CHUNKBYTES = (CHUNK + CHUNK / 64) * sizeof(uint64_t);
  // Hands the first n chunks to put(const void*, size_t), which returns
  // false on a fault, in order: the log as it lies, to be loaded again.
  template <class F>
  bool save(size_t n, F&& put) const {
    assert(n <= live_);
    for (size_t k = 0; k < n; ++k)
      if (!put(static_cast<const void*>(chunks_[k]), CHUNKBYTES)) return false;
    return true;
  }
  // Appends one chunk that save wrote, filled by get(void*, size_t), which
  // returns false on a fault; its first n operations are in use, and the
  // log must end at a chunk's end.
  template <class F>
  bool load(size_t n, F&& get) {
    assert((size_ & MASK) == 0 && n <= CHUNK);
    if (size_ >> SHIFT >= live_) grow();
    if (!get(static_cast<void*>(chunks_[size_ >> SHIFT]), CHUNKBYTES)) return false;
    size_ += n;
    adds_ += adds(size_ - n, size_);
    return true;
  }

 private:
  static constexpr size_t SHIFT = 16;
  static_assert(CHUNK == size_t{1} << SHIFT);
  static constexpr size_t MASK = CHUNK - 1;
  struct chunk {
    uint64_t word[MASK + 1];       // position and weight, or target
    uint64_t kind[(MASK + 1) / 64];  // bit i set: operation i is an add
  };
  static_assert(sizeof(chunk) == CHUNKBYTES);

  const chunk& at(size_t i) const { return *chunks_[i >> SHIFT]; }
  uint64_t word(size_t i) const { return at(i).word[i & MASK]; }

  // Frees one piece of owned_.
  struct freer {
    size_t bytes;
    void operator()(chunk* p) const noexcept { bigfree(p, bytes); }
  };
  void grow();  // puts a chunk at the end, its kind bits clear

  std::vector<std::unique_ptr<chunk, freer>> owned_;  // the slabs
  std::vector<chunk*> chunks_;                        // every chunk of the slabs, in log order
  bool together_;
  bool spread_;  // each chunk at the start of a huge page's span
  size_t live_ = 0;                                   // chunks in use
  size_t size_ = 0;
  size_t adds_ = 0;  // number of adds
};

// Always inlined: the parse pushes every operation it reads, and a call
// each time makes the reading half as slow again.
[[gnu::always_inline]] inline void oplog::push(const op& o) {
  const size_t i = size_ & MASK;
  if (i == 0 && size_ >> SHIFT >= live_) grow();
  chunk& c = *chunks_[size_ >> SHIFT];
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

// Where the log's bytes come from: one input, a file or standard input.
class source {
 public:
  virtual ~source() = default;
  // Fills up to n bytes of buf; returns how many, 0 at end of input, or -1 on
  // a read error with errno set.
  virtual ptrdiff_t read(char* buf, size_t n) = 0;
  // Waits until a read would not wait, for at most ms milliseconds (-1:
  // for as long as it takes) and only while stop is clear; false when it
  // gave up. An input that never waits need not.
  virtual bool await(const std::atomic<bool>& /*stop*/, int /*ms*/) { return true; }
  // Called once the input has been read to its end.
  virtual void close() {}
  // The name a message gives the input: a file operand as it was written, or
  // nullptr for standard input.
  virtual const char* name() const { return nullptr; }
  // Whether the input can be read again from where its reading began, as a
  // regular file can.
  virtual bool rereadable() { return false; }
  // Once read to its end, makes the next read start it again; false when it
  // is already seen to have changed since.
  virtual bool rewind() { return false; }
  // True once the input is seen to differ from what its reading began
  // with or what its first reading read: a read of it then fails. Looks
  // again where the input is still open.
  virtual bool changed() { return false; }
  // The file the input is, where it is a regular one: its device and inode;
  // {0, 0} where it is none.
  struct fileid {
    uint64_t dev = 0, ino = 0;
  };
  virtual fileid id() { return {}; }
  // Whether readat may be used: a regular file, opened, whose bytes can be
  // read from any place by threads at once. Opens the input.
  virtual bool positional() { return false; }
  // Fills up to n bytes of buf from byte at of this reading, leaving where
  // read reads alone: as read returns. Safe on threads at once.
  virtual ptrdiff_t readat(char* /*buf*/, size_t /*n*/, uint64_t /*at*/) { return -1; }
  // Counts the next n bytes, read by readat, as read: the next read starts
  // past them. False on a fault, with errno set.
  virtual bool skip(size_t /*n*/) { return false; }
  // The bytes of this reading still to come, where positional holds and
  // the file tells, or before the reading begins, where the input is a
  // regular file; UINT64_MAX where not known. A hint only: the file may
  // change as it is read.
  virtual uint64_t left() { return UINT64_MAX; }
};

// An input's name as a message gives it: as it is, unless it is empty or
// holds a control byte, which would break the message's one line; then
// quoted for a shell, as coreutils quotes it ('bad'$'\n''name', '').
// nullptr, standard input, is "stdin".
std::string shownname(const char* name);

// The first fault of a log. line and col count from 1 within the named
// input (col in bytes); line 0 means an input could not be read and msg says
// why. name is nullptr for standard input.
struct logerror {
  const char* name = nullptr;
  uint64_t line = 0;
  uint64_t col = 0;
  std::string msg;
  size_t input = 0;  // the index of the input named
};

// Where a reader puts the log's operations, a batch at a time in log order.
// The reader asks where each batch goes, in order, then puts it there,
// perhaps on a thread of its own while other batches are put; between
// turns, once every batch asked for has been put, the sink may act on what
// it holds.
class opsink {
 public:
  struct slot {
    oplog* log = nullptr;  // nullptr: the batch is looked at, not kept
    size_t at = 0;         // the place of its first operation in log
  };
  virtual ~opsink() = default;
  // The place of the next n operations, adds of them adds.
  virtual slot reserve(size_t n, size_t adds) = 0;
  // Puts o at s, which reserve gave for it; o is the reader's, to be
  // cleared next, and the sink may change it first.
  virtual void put(slot s, oplog& o) = 0;
  // Every batch reserved has been put. A fault here (a write error) ends the
  // reading with it.
  virtual std::optional<logerror> turn() { return std::nullopt; }
  // Once, on the thread that reads, while the threads parse the first of
  // several full batches and before any is put: the time to make what
  // puts on threads will share.
  virtual void aside() {}
};

// A sink that keeps the whole log in one oplog.
class holdall : public opsink {
 public:
  explicit holdall(oplog& ss) : ss_(ss) {}
  slot reserve(size_t n, size_t adds) override {
    const size_t at = ss_.size();
    ss_.extend(n, adds);
    return {&ss_, at};
  }
  void put(slot s, oplog& o) override { s.log->place(s.at, o); }

 private:
  oplog& ss_;
};

}  // namespace ct
