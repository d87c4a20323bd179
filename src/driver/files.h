// The program's streams as file descriptors: the inputs, named FILEs or
// standard input, and standard output.
#pragma once

#include <cstddef>

#include "log/oplog.h"
#include "replay/print.h"

namespace ct {

// An input read through a file descriptor. A named file is opened at its
// first read, so that the files are opened one at a time, in order, and
// closed once read to its end. Standard input may be named more than once,
// and a later FILE may name it too (/dev/stdin), so it is never closed here.
class fdsource : public source {
 public:
  explicit fdsource(const char* path);
  ~fdsource() override { close(); }
  ptrdiff_t read(char* buf, size_t n) override;
  void close() override;
  const char* name() const override { return path_; }

 private:
  bool open();

  const char* path_;  // nullptr: standard input
  int fd_;
};

class fdsink : public sink {
 public:
  explicit fdsink(int fd) : fd_(fd) {}
  bool write(const char* buf, size_t n) override;

 private:
  int fd_;
};

// A standard stream closed at start is held by /dev/null, opened the wrong
// way round, so that no FILE opened later takes its number (and is then read
// twice, or written) and every use of it fails as a closed one would, with
// EBADF.
void holdclosed();

}  // namespace ct
