// Memory for the run's large tables. Most of a run's system time goes to
// first-touch faults, a few microseconds each for every 4 KiB page; a table
// of 2 MiB or more is therefore mapped on its own, aligned to 2 MiB and
// offered transparent huge pages where the system has them, so that one
// fault fills 2 MiB. Where it has none, or for smaller tables, nothing
// changes but the source of the memory.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace ct {

constexpr size_t HUGEPAGE = size_t{2} << 20;  // the size of a huge page
constexpr size_t HUGEFROM = size_t{16} << 20;  // the least table a run on threads offers huge pages (see hugepagesfrom)

// Offers huge pages to the tables of at least bytes from now on (HUGEPAGE
// until set). A run on threads offers them to tables of 16 MiB or more
// only: a huge page that the system has not yet backed can take several
// times as long to fault as its 512 small pages, which fault on threads at
// once, and one such fault holds every thread of a job. The larger tables
// are those whose replay huge pages speed, the key table of 2^24 keys and
// the trees over it. One thread waits on a slow fault alone, and takes huge
// pages from 2 MiB.
void hugepagesfrom(size_t bytes) noexcept;

// bytes of memory, at least 16-aligned, zero when the table is large (mapped
// fresh); throws std::bad_alloc when there is none. A table that threads
// will first touch together asks for no huge pages (huge false): they would
// all wait on one fault at a time, where small pages fault in parallel.
void* bigalloc(size_t bytes, bool huge = true);

// Gives back what bigalloc(bytes) returned.
void bigfree(void* p, size_t bytes) noexcept;

// Gives the pages of what bigalloc(bytes) returned back to the system but
// keeps their addresses, which bigfree then lets go of at little cost:
// threads may discard at once, where unmapping takes one at a time.
void bigdiscard(void* p, size_t bytes) noexcept;

// The allocator of the tables below.
template <class T>
struct pages {
  using value_type = T;
  pages() = default;
  template <class U>
  pages(const pages<U>&) {}  // NOLINT: converting, as allocators are
  T* allocate(size_t n) { return static_cast<T*>(bigalloc(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { bigfree(p, n * sizeof(T)); }
  // An element made without a value is left as the memory holds it, so
  // that a table sized by resize is first touched by whoever fills it,
  // threads among them, and not all at once by the thread that sized it.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <class U>
  bool operator==(const pages<U>&) const {
    return true;
  }
};

// A table whose memory comes from bigalloc; resize leaves new elements
// unset.
template <class T>
using table = std::vector<T, pages<T>>;

}  // namespace ct
