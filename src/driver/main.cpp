// closest-total: reads an operation log from its file operands or standard
// input and prints one answer line per query on standard output. main only
// wires the streams.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/run.h"

namespace {

// An input read through a file descriptor. A named file is opened at its
// first read, so that the files are opened one at a time, in order.
// Standard input may be named more than once, and only its last reading
// closes it.
class fdsource : public ct::source {
 public:
  fdsource(const char* path, bool closes) : path_(path), fd_(path == nullptr ? STDIN_FILENO : -1), closes_(closes) {}
  ~fdsource() override { unmap(); }
  ptrdiff_t read(char* buf, size_t n) override {
    if (!open()) return -1;
    ssize_t r;
    do r = ::read(fd_, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
  }
  void close() override {
    unmap();
    if (fd_ >= 0 && closes_) ::close(fd_);
  }
  const char* name() const override { return path_; }
  std::span<const char> whole() override {
    // A regular file from where its offset stands to its end, mapped.
    struct stat st;
    if (!open() || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    if (at < 0 || at >= st.st_size) return {};
    const auto page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
    const off_t from = at / page * page;
    mapped_ = static_cast<size_t>(st.st_size - from);
    int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;  // one call maps every page, not a fault each
#endif
    void* p = mmap(nullptr, mapped_, PROT_READ, flags, fd_, from);
    if (p == MAP_FAILED) return {};
    map_ = p;
    lseek(fd_, st.st_size, SEEK_SET);  // consumed, as a read to the end would leave it
    return {static_cast<const char*>(p) + (at - from), static_cast<size_t>(st.st_size - at)};
  }

 private:
  void unmap() {
    if (map_ != nullptr) munmap(map_, mapped_);
    map_ = nullptr;
  }
  bool open() {
    if (fd_ < 0) {
      do fd_ = ::open(path_, O_RDONLY | O_CLOEXEC);
      while (fd_ < 0 && errno == EINTR);
    }
    return fd_ >= 0;
  }

  const char* path_;  // nullptr: standard input
  int fd_;
  bool closes_;
  void* map_ = nullptr;  // the mapping whole() made, if any
  size_t mapped_ = 0;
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

int main(int argc, char** argv) {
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
    for (size_t i = 0; i < paths.size(); ++i) {
      const bool last = paths[i] != nullptr || std::find(paths.begin() + static_cast<ptrdiff_t>(i) + 1, paths.end(),
                                                         nullptr) == paths.end();
      files.push_back(std::make_unique<fdsource>(paths[i], last));
      ins.push_back(files.back().get());
    }
    status = ct::run(ins, out, err, cmd.threads);
  }
  if (!err.empty()) std::fprintf(stderr, "%s\n", err.c_str());
  return status;
}
