// closest-total: reads an operation log on standard input and prints one
// answer line per query on standard output. main only wires the streams.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "driver/run.h"

namespace {

class fdsource : public ct::source {
 public:
  explicit fdsource(int fd) : fd_(fd) {}
  ptrdiff_t read(char* buf, size_t n) override {
    ssize_t r;
    do r = ::read(fd_, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
  }
  void close() override { ::close(fd_); }

 private:
  int fd_;
};

class fdsink : public ct::sink {
 public:
  explicit fdsink(int fd) : fd_(fd) {}
  bool write(const char* buf, size_t n) override {
    while (n > 0) {
      const ssize_t r = ::write(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      buf += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

int main() {
  fdsource in(STDIN_FILENO);
  fdsink out(STDOUT_FILENO);
  std::string err;
  const int status = ct::run(in, out, err);
  if (!err.empty()) std::fprintf(stderr, "%s\n", err.c_str());
  return status;
}
