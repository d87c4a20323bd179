#include "driver/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ct {

fdsource::fdsource(const char* path) : path_(path), fd_(path == nullptr ? STDIN_FILENO : -1) {}

bool fdsource::begin() {
  if (!open()) return false;
  if (begun_) return true;
  begun_ = true;
  // Standard input is read again from where its first reading began, as
  // a later operand naming it begins where the one before ended.
  if (path_ == nullptr) {
    if (!again_) start_ = lseek(fd_, 0, SEEK_CUR);
    else if (lseek(fd_, start_, SEEK_SET) < 0) {
      fail();
      return false;
    }
  }
  return true;
}

ptrdiff_t fdsource::read(char* buf, size_t n) {
  if (changed_) return fail();
  if (!begin()) return -1;
  ssize_t r;
  do r = ::read(fd_, buf, n);
  while (r < 0 && errno == EINTR);
  if (r < 0) return r;
  if (!again_) {
    got_ += static_cast<uint64_t>(r);
    if (r == 0 && !ended_) {
      ended_ = fstat(fd_, &end_) == 0;
      first_ = got_;
    }
    return r;
  }
  // The second reading gives what the first gave, byte for byte in number,
  // from a file that is still as it was.
  struct stat st;
  if (r > 0 ? got_ + static_cast<uint64_t>(r) > first_ : got_ != first_ || fstat(fd_, &st) != 0 || !same(st))
    return fail();
  got_ += static_cast<uint64_t>(r);
  return r;
}

// What can be read again can be read from its places: standard input
// redirected from a regular file too, its bytes counted from where its
// reading began.
bool fdsource::positional() { return !changed_ && begin() && rereadable(); }

ptrdiff_t fdsource::readat(char* buf, size_t n, uint64_t at) {
  const uint64_t from = (path_ == nullptr ? static_cast<uint64_t>(start_) : 0) + at;
  ssize_t r;
  do r = ::pread(fd_, buf, n, static_cast<off_t>(from));
  while (r < 0 && errno == EINTR);
  return r;
}

bool fdsource::skip(size_t n) {
  if (lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return false;
  got_ += n;
  if (again_ && got_ > first_) {
    fail();  // the second reading finds more than the first
    return false;
  }
  return true;
}

uint64_t fdsource::left() {
  struct stat st;
  // Before its first reading, a named file is looked at by its name, which
  // opens nothing (the files stay closed until their turn), and standard
  // input from where it stands.
  if (!begun_ && !again_) {
    if (path_ != nullptr) return stat(path_, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    if (at < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return UINT64_MAX;
    return st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
  }
  if (fd_ < 0 || !begun_ || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return UINT64_MAX;
  const uint64_t at = (path_ == nullptr ? static_cast<uint64_t>(start_) : 0) + got_;
  const auto size = static_cast<uint64_t>(st.st_size);
  return size > at ? size - at : 0;
}

void fdsource::close() {
  if (path_ != nullptr && fd_ >= 0) ::close(fd_);
  if (path_ != nullptr) fd_ = -1;
}

bool fdsource::open() {
  if (fd_ >= 0) return true;
  do fd_ = ::open(path_, O_RDONLY | O_CLOEXEC);
  while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) return false;
  struct stat st;
  if (again_ && (fstat(fd_, &st) != 0 || !same(st))) {
    close();
    fail();
    return false;
  }
  return true;
}

bool fdsource::rereadable() {
  struct stat st;
  if (ended_) st = end_;
  else if (fd_ >= 0 ? fstat(fd_, &st) != 0 : stat(path_, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (path_ != nullptr) return true;
  return begun_ ? start_ >= 0 : lseek(fd_, 0, SEEK_CUR) >= 0;
}

bool fdsource::rewind() {
  if (!ended_ || changed_) return false;
  close();
  again_ = true;
  begun_ = false;
  got_ = 0;
  struct stat st;
  if ((path_ != nullptr ? stat(path_, &st) : fstat(fd_, &st)) != 0 || !same(st)) {
    changed_ = true;
    return false;
  }
  return true;
}

bool fdsource::same(const struct stat& st) const {
  const auto at = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return S_ISREG(st.st_mode) && st.st_dev == end_.st_dev && st.st_ino == end_.st_ino && st.st_size == end_.st_size &&
         at(st.st_mtim, end_.st_mtim) && at(st.st_ctim, end_.st_ctim);
}

ptrdiff_t fdsource::fail() {
  changed_ = true;
  errno = ESTALE;
  return -1;
}

bool fdsink::write(const char* buf, size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // A write that takes nothing of a nonzero count leaves errno as it was;
    // the message then names the fault, not whatever failed last.
    if (r == 0) {
      errno = EIO;
      return false;
    }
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
