#include "base/machine.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <string>

#include "base/pages.h"

namespace ct {
namespace {

// The first bytes of a small file, or nothing. Read with the system's calls,
// not a stream: a stream's locale would cost a one-thread run more memory
// than its whole log.
std::string slurp(const std::string& path) {
  std::string s;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  for (ssize_t r; s.size() < 65536 && (r = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(r));
  ::close(fd);
  return s;
}

// The number a file starts with, or UINT64_MAX when it holds none ("max").
uint64_t readnumber(const std::string& path) {
  const std::string s = slurp(path);
  uint64_t n = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  return r.ec == std::errc() && r.ptr != s.data() && (r.ptr == s.data() + s.size() || *r.ptr == '\n') ? n : UINT64_MAX;
}

}  // namespace

uint64_t grouplimit(const std::string& root, uint64_t phys) {
  const std::string all = slurp(root + "/proc/self/cgroup");
  uint64_t least = UINT64_MAX;
  for (size_t at = 0; at < all.size();) {
    const size_t end = std::min(all.find('\n', at), all.size());
    const std::string line = all.substr(at, end - at);
    at = end + 1;
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    // The group's limit file read under each mount, and then its parents'.
    const auto upward = [&](std::initializer_list<const char*> mounts, const char* file) {
      for (std::string path = line.substr(b + 1);; path = path.substr(0, path.rfind('/'))) {
        for (const char* mount : mounts) least = std::min(least, readnumber(root + mount + path + file));
        if (path.empty() || path == "/") break;
      }
    };
    if (controllers.empty()) {
      upward({"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}, "/memory.max");  // alone, or beside version 1
    } else if (controllers.find("memory") != std::string::npos) {
      upward({"/sys/fs/cgroup/memory"}, "/memory.limit_in_bytes");
    }
  }
  return phys != 0 && least >= phys ? UINT64_MAX : least;
}

namespace {

uint64_t rlimit(int which) {
  struct rlimit r;
  if (getrlimit(which, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<uint64_t>(r.rlim_cur);
}

}  // namespace

unsigned processors() {
#ifdef CPU_COUNT
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

int processorhere() {
#if defined(__linux__)
  return sched_getcpu();
#else
  return -1;
#endif
}

uint64_t physical() {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

uint64_t memlimit() {
  // A control group's limit is read once: its files take a dozen calls,
  // which a run asks for three times before its first block is read.
  static const uint64_t group = grouplimit("", physical());
  uint64_t least = std::min(rlimit(RLIMIT_AS), group);
#ifdef RLIMIT_DATA
  least = std::min(least, rlimit(RLIMIT_DATA));
#endif
  return least;
}

bool spacelimited() {
#ifdef RLIMIT_DATA
  if (rlimit(RLIMIT_DATA) != UINT64_MAX) return true;
#endif
  return rlimit(RLIMIT_AS) != UINT64_MAX || readnumber("/proc/sys/vm/overcommit_memory") == 2;
}

namespace {
constexpr size_t TOPPAD = size_t{8} << 20;  // address space the heap takes beyond each growth
}  // namespace

void tunemalloc() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(HUGEPAGE));
#endif
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  // Under a memory limit the threads share one arena. Elsewhere the count
  // is the C library's own, 8 a processor (2 where a long has 4 bytes), set
  // here: left unset, the library reads it from a file of the system's when
  // a thread first frees, and that thread's descriptor can take the one
  // that a limit of open files leaves for the input being opened.
  const unsigned perprocessor = sizeof(long) == 4 ? 2 : 8;
  mallopt(M_ARENA_MAX, memlimit() != UINT64_MAX ? 1 : static_cast<int>(std::min(processors(), 1U << 20) * perprocessor));
#endif
#if defined(__GLIBC__) && defined(M_TOP_PAD)
  if (!spacelimited()) mallopt(M_TOP_PAD, static_cast<int>(TOPPAD));
#endif
}

uint64_t defaultbudget() {
  const uint64_t phys = physical();
  uint64_t b = phys != 0 ? phys / 2 : uint64_t{1} << 30;
  if (const uint64_t lim = memlimit(); lim != UINT64_MAX) b = std::min(b, lim / 4 * 3);
  return b;
}

}  // namespace ct
