// closest-total: reads an operation log from its file operands or standard
// input and prints one answer line per query on standard output. main only
// wires the streams.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/args.h"
#include "driver/run.h"

namespace {

// An input read through a file descriptor. A named file is opened at its
// first read, so that the files are opened one at a time, in order, and
// closed once read to its end. Standard input may be named more than once,
// and a later FILE may name it too (/dev/stdin), so it is never closed here.
class fdsource : public ct::source {
 public:
  explicit fdsource(const char* path) : path_(path), fd_(path == nullptr ? STDIN_FILENO : -1) {}
  ~fdsource() override { close(); }
  ptrdiff_t read(char* buf, size_t n) override {
    if (!open()) return -1;
    ssize_t r;
    do r = ::read(fd_, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
  }
  void close() override {
    if (path_ != nullptr && fd_ >= 0) ::close(fd_);
    if (path_ != nullptr) fd_ = -1;
  }
  const char* name() const override { return path_; }

 private:
  bool open() {
    if (fd_ < 0) {
      do fd_ = ::open(path_, O_RDONLY | O_CLOEXEC);
      while (fd_ < 0 && errno == EINTR);
    }
    return fd_ >= 0;
  }

  const char* path_;  // nullptr: standard input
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

int main(int argc, char** argv) {
  holdclosed();
  const ct::command cmd = ct::parseargs(argc, argv);
  fdsink out(STDOUT_FILENO);
  std::string err;
  int status = ct::OK;
  if (cmd.what == ct::command::USAGE) {
    std::fputs(ct::usagetext(cmd).c_str(), stderr);
    return ct::MISUSED;
  }
  if (cmd.what != ct::command::RUN) {
    const std::string text = cmd.what == ct::command::HELP ? ct::helptext() : ct::versiontext();
    if (!out.write(text.data(), text.size())) {
      err = "closest-total: write error: " + std::string(std::strerror(errno));
      status = ct::FAILED;
    }
  } else {
    std::vector<const char*> paths;  // nullptr: standard input
    for (const char* f : cmd.files) paths.push_back(std::string_view(f) == "-" ? nullptr : f);
    if (paths.empty()) paths.push_back(nullptr);
    std::vector<std::unique_ptr<fdsource>> files;
    std::vector<ct::source*> ins;
    for (const char* p : paths) {
      files.push_back(std::make_unique<fdsource>(p));
      ins.push_back(files.back().get());
    }
    ct::options o;
    o.threads = cmd.threads;
    o.budget = cmd.budget;
    status = ct::run(ins, out, err, o);
    ::close(STDIN_FILENO);  // every input has been read
  }
  if (!err.empty()) std::fprintf(stderr, "%s\n", err.c_str());
  return status;
}
