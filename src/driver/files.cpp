#include "driver/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/meter.h"

namespace ct {

fdsource::fdsource(const char* path) : path_(path), fd_(path == nullptr ? STDIN_FILENO : -1) {}

bool fdsource::begin() {
  if (!open()) return false;
  if (begun_) return true;
  begun_ = true;
  eof_ = false;
  // Standard input is read again from where its first reading began, as
  // a later operand naming it begins where the one before ended.
  if (path_ == nullptr) {
    if (!again_) start_ = lseek(fd_, 0, SEEK_CUR);
    else if (lseek(fd_, start_, SEEK_SET) < 0) {
      fail();
      return false;
    }
  }
  // A regular file is taken as it stands now: its reading must give the
  // bytes it holds now, and its stat must not move until the reading ends.
  struct stat st;
  if (!again_ && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && (path_ != nullptr || start_ >= 0)) {
    regular_ = true;
    ref_ = st;
    const off_t from = path_ == nullptr ? start_ : 0;
    size_ = st.st_size > from ? static_cast<uint64_t>(st.st_size - from) : 0;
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
  got_ += static_cast<uint64_t>(r);
  count(&meter::read, static_cast<uint64_t>(r));
  if (regular_ && got_ > size_) return fail();  // it grew
  if (r == 0) {
    eof_ = true;
    verify();
    if (changed_) return fail();
    ended_ = ended_ || (!again_ && regular_);
  }
  return r;
}

bool fdsource::await(const std::atomic<bool>& stop, int ms) {
  if (changed_ || !begin() || regular_) return true;  // the read says what is wrong, or does not wait
  constexpr int STEP = 5;  // milliseconds between looks at stop
  pollfd p{fd_, POLLIN, 0};
  for (int waited = 0;;) {
    const int step = ms < 0 ? STEP : std::min(STEP, ms - waited);
    if (step <= 0 || poll(&p, 1, step) != 0) return step > 0;  // readable, ended, or a fault the read reports
    waited += step;
    if (stop.load(std::memory_order_relaxed)) return false;
  }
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
  if (r > 0) count(&meter::read, static_cast<uint64_t>(r));
  return r;
}

bool fdsource::skip(size_t n) {
  if (lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return false;
  got_ += n;
  if (regular_ && got_ > size_) {
    fail();  // more than the file held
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
  if (!begun_ || !regular_) return UINT64_MAX;
  return size_ > got_ ? size_ - got_ : 0;
}

void fdsource::close() {
  if (begun_) verify();
  if (path_ != nullptr && fd_ >= 0) ::close(fd_);
  if (path_ != nullptr) fd_ = -1;
}

bool fdsource::changed() {
  if (begun_ && fd_ >= 0) verify();
  return changed_;
}

source::fileid fdsource::id() {
  struct stat st;
  const int r = fd_ >= 0 ? fstat(fd_, &st) : path_ != nullptr ? stat(path_, &st) : -1;
  if (r != 0 || !S_ISREG(st.st_mode)) return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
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
  if (begun_ || ended_) return regular_;
  if (fd_ >= 0 ? fstat(fd_, &st) != 0 : stat(path_, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return path_ != nullptr || lseek(fd_, 0, SEEK_CUR) >= 0;
}

bool fdsource::rewind() {
  if (!ended_ || changed()) return false;
  close();
  again_ = true;
  begun_ = false;
  eof_ = false;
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
  return S_ISREG(st.st_mode) && st.st_dev == ref_.st_dev && st.st_ino == ref_.st_ino && st.st_size == ref_.st_size &&
         at(st.st_mtim, ref_.st_mtim) && at(st.st_ctim, ref_.st_ctim);
}

// A file whose stat moved since its first reading began, or whose reading
// found its end at other than the bytes it then held, has changed.
void fdsource::verify() {
  if (!regular_ || changed_ || fd_ < 0) return;
  struct stat st;
  if (fstat(fd_, &st) != 0 || !same(st) || (eof_ && got_ != size_)) changed_ = true;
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
    count(&meter::written, static_cast<uint64_t>(r));
  }
  return true;
}

bool fdsink::writes(source& in) {
  struct stat st;
  const source::fileid f = in.id();
  return f.ino != 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == f.dev &&
         static_cast<uint64_t>(st.st_ino) == f.ino;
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
