// The program's streams as file descriptors: the inputs, named FILEs or
// standard input, and standard output.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "log/oplog.h"
#include "replay/print.h"

namespace ct {

// An input read through a file descriptor. A named file is opened at its
// first read, so that the files are opened one at a time, in order, and
// closed once read to its end. Standard input may be named more than once,
// and a later FILE may name it too (/dev/stdin), so it is never closed here.
// A regular file is looked at when its reading begins and checked when it
// ends: a file whose stat moved meanwhile, or that gave other than its size
// in bytes, has changed as it was read. It may be read a second time: the
// file is then checked to be the one first read, as it was then.
class fdsource : public source {
 public:
  explicit fdsource(const char* path);
  ~fdsource() override { close(); }
  ptrdiff_t read(char* buf, size_t n) override;
  bool await(const std::atomic<bool>& stop, int ms) override;
  void close() override;
  const char* name() const override { return path_; }
  bool rereadable() override;
  bool rewind() override;
  bool changed() override;
  fileid id() override;
  bool positional() override;
  ptrdiff_t readat(char* buf, size_t n, uint64_t at) override;
  bool skip(size_t n) override;
  uint64_t left() override;

 private:
  bool open();
  bool begin();  // opens the input and starts this reading of it; false when it cannot
  bool same(const struct stat& st) const;
  void verify();     // checks the file against what it was when its reading began
  ptrdiff_t fail();  // the input has changed

  const char* path_;  // nullptr: standard input
  int fd_;
  bool again_ = false;   // the second reading
  bool begun_ = false;   // this reading has read
  off_t start_ = -1;     // where standard input's first reading began; -1: it cannot seek
  uint64_t got_ = 0;     // bytes this reading has read
  bool eof_ = false;     // this reading has found the end
  bool regular_ = false; // a regular file, whose first reading began with it as ref_
  struct stat ref_ {};
  uint64_t size_ = 0;    // and the bytes it then held from where the reading began
  bool ended_ = false;   // the first reading has found the end, with the file as ref_
  bool changed_ = false;
};

class fdsink : public sink {
 public:
  explicit fdsink(int fd) : fd_(fd) {}
  bool write(const char* buf, size_t n) override;
  bool writes(source& in) override;

 private:
  int fd_;
};

// A standard stream closed at start is held by /dev/null, opened the wrong
// way round, so that no FILE opened later takes its number (and is then read
// twice, or written) and every use of it fails as a closed one would, with
// EBADF.
void holdclosed();

}  // namespace ct
