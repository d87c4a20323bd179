#include "base/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace ct {
namespace {

// bytes rounded up to whole pages of the system.
size_t whole(size_t bytes) {
  static const size_t page = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return (bytes + page - 1) / page * page;
}

std::atomic<size_t> hugefrom{HUGEPAGE};  // the least table offered huge pages

}  // namespace

void hugepagesfrom(size_t bytes) noexcept { hugefrom.store(bytes, std::memory_order_relaxed); }

void* bigalloc(size_t bytes, bool huge) {
  if (bytes < HUGEPAGE) {
    void* p = std::malloc(bytes != 0 ? bytes : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  // Map a huge page more than asked, and unmap the slack on either side of
  // the aligned middle.
  const size_t size = whole(bytes);
  void* raw = mmap(nullptr, size + HUGEPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (at + HUGEPAGE - 1) & ~uintptr_t{HUGEPAGE - 1};
  if (aligned != at) munmap(raw, aligned - at);
  if (const size_t tail = at + size + HUGEPAGE - (aligned + size); tail != 0)
    munmap(reinterpret_cast<void*>(aligned + size), tail);
#ifdef MADV_HUGEPAGE
  if (huge && size >= hugefrom.load(std::memory_order_relaxed)) madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a hint: failing, it changes nothing
#endif
  return reinterpret_cast<void*>(aligned);
}

void bigfree(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < HUGEPAGE) {
    std::free(p);
    return;
  }
  munmap(p, whole(bytes));
}

void bigdiscard(void* p, size_t bytes) noexcept {
  if (p != nullptr && bytes >= HUGEPAGE) madvise(p, whole(bytes), MADV_DONTNEED);  // a hint: failing, bigfree does it
}

}  // namespace ct
