#include "driver/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ct {

fdsource::fdsource(const char* path) : path_(path), fd_(path == nullptr ? STDIN_FILENO : -1) {}

ptrdiff_t fdsource::read(char* buf, size_t n) {
  if (!open()) return -1;
  ssize_t r;
  do r = ::read(fd_, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

void fdsource::close() {
  if (path_ != nullptr && fd_ >= 0) ::close(fd_);
  if (path_ != nullptr) fd_ = -1;
}

bool fdsource::open() {
  if (fd_ < 0) {
    do fd_ = ::open(path_, O_RDONLY | O_CLOEXEC);
    while (fd_ < 0 && errno == EINTR);
  }
  return fd_ >= 0;
}

bool fdsink::write(const char* buf, size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A standard stream closed at start is held by /dev/null, opened the wrong
// way round, so that no FILE opened later takes its number (and is then read
// twice, or written) and every use of it fails as a closed one would, with
// EBADF.
void holdclosed() {
  const struct {
    int fd, flags;
  } streams[] = {{STDIN_FILENO, O_WRONLY}, {STDOUT_FILENO, O_RDONLY}, {STDERR_FILENO, O_RDONLY}};
  for (const auto& s : streams) {
    if (fcntl(s.fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int fd = ::open("/dev/null", s.flags);
    if (fd >= 0 && fd != s.fd) {
      dup2(fd, s.fd);
      ::close(fd);
    }
  }
}

}  // namespace ct
