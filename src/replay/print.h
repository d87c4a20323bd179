// The answers as text: the decimal digits of a line, the printer that
// gathers lines into large blocks, and the sinks the blocks go to.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ct {

class source;

// Where the answers go.
class sink {
 public:
  virtual ~sink() = default;
  // Writes all n bytes; false on failure with errno set.
  virtual bool write(const char* buf, size_t n) = 0;
  // Whether what is written lands in the file that in reads, so that a
  // second reading of in would read answers.
  virtual bool writes(source& /*in*/) { return false; }
};

// Writes v in decimal at p, with a "-" when it is negative, as std::to_chars
// does, and returns the end; it may write up to 8 bytes past the end, so p
// must have 28 bytes of room.
char* decimal(char* p, int64_t v);

constexpr size_t LINEBYTES = 33;  // the longest answer line: 11 + 1 + 20 + 1 bytes

// Collects answer lines and hands them to the sink in large blocks.
class printer {
 public:
  explicit printer(sink& out) : out_(&out), buf_(new char[SIZE]) {}
  // Appends "position distance\n"; false when an earlier block failed.
  bool line(int32_t c, int64_t d) {
    if (n_ > SIZE - ROOM && !flush()) return false;
    char* p = buf_.get() + n_;
    p = decimal(p, c);
    *p++ = ' ';
    p = decimal(p, d);
    *p++ = '\n';
    n_ = static_cast<size_t>(p - buf_.get());
    return true;
  }
  bool flush() {
    const bool ok = n_ == 0 || out_->write(buf_.get(), n_);
    n_ = 0;
    return ok;
  }
  // Sends the lines to come to out; what came before has been flushed.
  void into(sink& out) {
    assert(n_ == 0);
    out_ = &out;
  }

 private:
  static constexpr size_t SIZE = size_t{1} << 16;
  static constexpr size_t ROOM = LINEBYTES + 15;  // a line, and decimal's 8 past its end
  sink* out_;
  std::unique_ptr<char[]> buf_;
  size_t n_ = 0;
};

// Holds what is written to it, up to a room had at once, so that nothing
// is allocated while it fills; and, from a place of the room onwards, what
// is written to its tail, which follows it.
class heldsink : public sink {
 public:
  explicit heldsink(size_t room) : buf_(std::make_unique_for_overwrite<char[]>(room)), room_(room), tail_(*this) {}
  heldsink(const heldsink&) = delete;  // its tail points at it
  heldsink& operator=(const heldsink&) = delete;
  bool write(const char* buf, size_t n) override;
  // What is written here goes at byte at of the room and is given after
  // what write holds, which must end by then.
  sink& tail(size_t at) {
    assert(at <= room_ && tail_.n == 0);
    tail_.at = at;
    return tail_;
  }
  // Writes what it holds to out and empties; false when out failed.
  bool give(sink& out);

 private:
  struct tailsink : sink {
    explicit tailsink(heldsink& h) : of(h) {}
    bool write(const char* buf, size_t n) override;
    heldsink& of;
    size_t at = 0, n = 0;
  };
  // Copies k bytes to byte at + n of the room and counts them in n.
  bool put(size_t at, size_t& n, const char* buf, size_t k);
  std::unique_ptr<char[]> buf_;
  size_t room_, n_ = 0;
  tailsink tail_;
};

}  // namespace ct
