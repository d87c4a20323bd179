// Work cut into parts, run on threads that live as long as the process.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/machine.h"

namespace ct {

// A part of a job by reference: what each runs, with nothing allocated, so
// that a job started after the first answer has been written cannot fail
// for want of memory.
class partfn {
 public:
  template <class F>
  explicit partfn(F& f) : obj_(&f), call_([](void* o, unsigned c) { (*static_cast<F*>(o))(c); }) {}
  void operator()(unsigned c) const { call_(obj_, c); }

 private:
  void* obj_;
  void (*call_)(void*, unsigned);
};

// The process's threads for parts of a job. Starting threads costs about
// 50 us each here, and a run cuts several of its phases into parts, so the
// threads are started once, at the first job that needs them, and then wait.
// That job does not wait for them: the caller starts one, which starts the
// rest, and each takes the job's parts as it comes. Their stacks are small:
// no part recurses or keeps large arrays there, and a system's default
// stack (8 MiB) for each thread would take more address space under a
// memory limit than the parts' own tables.
//
// A job is one word, its ticket: the job's round, its number of parts, and
// the next part to take. A thread takes part c by raising the next part from
// c with a compare-and-swap, so a part goes to one thread only, and only
// while its round is the current one; the job's function, set before the
// round's ticket is published, stays until every part of it has ended.
// Between jobs the threads first spin a little: the block reader starts a
// job every millisecond or so, and waking a sleeping thread costs about as
// much as a part. Threads that would spin on processors that others need
// (more threads than processors) sleep at once.
//
// A job with a part for every processor the process may use pins each
// thread to a processor of its own, the caller's for the job's length:
// spinning threads keep every processor busy, so a thread woken or moved
// meanwhile is queued behind one of them, and unpinned a part could start
// as late as a part's whole time. The pins start from the processor the caller is on, so that runs side by side
// of fewer threads each fall on different processors.
class crew {
 public:
  static crew& process() {
    static crew c;
    return c;
  }
  // Runs part(0) to part(n - 1), each on a thread of its own as far as the
  // system gives threads (the caller's among them), and returns once all have
  // ended. The first exception a part throws is thrown again here.
  void each(unsigned n, const partfn& part) {
    if (n <= 1) {
      if (n == 1) part(0);
      return;
    }
    assert(n < MOST);
    std::lock_guard one(jobs_);  // one job at a time
    {
      std::unique_lock lock(m_);
      want(lock, n);
      spin_.store(wanted_ < procs_, std::memory_order_relaxed);
    }
    const pin mine(*this);
    // With fewer threads than parts (the system gave no more), the parts
    // still all run, some one after another.
    job_ = &part;
    failed_ = nullptr;
    ended_.store(0, std::memory_order_relaxed);
    round_ = (round_ + 1) & ROUNDS;
    ticket_.store(round_ << 48 | uint64_t{n} << 24);
    if (sleepers_.load() != 0) {
      std::lock_guard lock(m_);
      go_.notify_all();
    }
    take(round_);
    if (!waitfor([&] { return ended_.load() == n; })) {
      std::unique_lock lock(m_);
      waiting_.store(true);
      done_.wait(lock, [&] { return ended_.load() == n; });
      waiting_.store(false);
    }
    if (failed_) std::rethrow_exception(failed_);
  }
  // Starts the threads that a job of n parts will take, and returns at
  // once: a caller that knows such a job will come has them start while it
  // does the work before it. A job of n parts then waits for none of them.
  void ready(unsigned n) {
    if (n <= 1) return;
    assert(n < MOST);
    std::lock_guard one(jobs_);
    std::unique_lock lock(m_);
    want(lock, n);
  }
  ~crew() {
    std::vector<pthread_t> all;
    {
      std::unique_lock lock(m_);
      stop_.store(true);
      go_.notify_all();
      started_.wait(lock, [&] { return !starting_; });
      all.swap(workers_);
    }
    for (pthread_t t : all) pthread_join(t, nullptr);
    for (const auto& [at, bytes] : stacks_) munmap(at, bytes);
  }

 private:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr size_t STACK = size_t{8} << 20;  // the sanitizers' own frames are large
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  static constexpr size_t STACK = size_t{8} << 20;
#else
  static constexpr size_t STACK = size_t{256} << 10;
#endif
#else
  static constexpr size_t STACK = size_t{256} << 10;
#endif
  static constexpr uint64_t MOST = uint64_t{1} << 24;     // parts of a job, fewer than
  static constexpr uint64_t ROUNDS = (uint64_t{1} << 16) - 1;  // a round's number, wrapping
  static constexpr auto SPIN = std::chrono::microseconds(500);  // a wait spins this long before it sleeps

  static constexpr uint64_t NOROUND = ROUNDS + 1;  // what a new worker has seen: no round
  static unsigned roundof(uint64_t t) { return static_cast<unsigned>(t >> 48); }
  static unsigned partsof(uint64_t t) { return static_cast<unsigned>(t >> 24 & (MOST - 1)); }
  static unsigned nextof(uint64_t t) { return static_cast<unsigned>(t & (MOST - 1)); }

  crew() = default;
  // Has the threads that a job of n parts takes started, if they are not
  // yet: the missing ones are started by one of them, the starter, as the
  // caller goes on. They take the job's parts as they come, and the caller
  // starts on its own at once rather than waiting for them all to start.
  // lock holds m_.
  void want(std::unique_lock<std::mutex>& lock, unsigned n) {
    if (procs_ == 0) procs_ = processors();
    if (n >= procs_ && !pintried_) {
      pintried_ = true;
      startpins();
    }
    if (n - 1 > wanted_) wanted_ = n - 1;
    if (!starting_ && workers_.size() < wanted_) {
      starting_ = true;
      if (!spawn(lock, true)) starting_ = false;  // none to be had: the threads there are do the work
    }
  }
  // Starts a worker, which takes the job that runs, if any, or else waits
  // for one; false when the system gives none. index: its place among the
  // workers, from 1. The starter then starts the rest.
  bool create(pthread_t& t, unsigned index, bool starter, char* stack) {
    struct start {
      crew* c;
      unsigned index;
      bool starter;
    };
    auto* s = new (std::nothrow) start{this, index, starter};
    if (s == nullptr) return false;
    const auto body = [](void* p) -> void* {
      const start how = *static_cast<start*>(p);
      delete static_cast<start*>(p);
      if (how.starter) how.c->startrest();
      how.c->work(NOROUND, how.index);
      return nullptr;
    };
    cpu_set_t one;
    const auto make = [&](bool pinned) {
      pthread_attr_t attr;
      if (pthread_attr_init(&attr) != 0) return false;
      if (stack == nullptr) pthread_attr_setstacksize(&attr, STACK);  // a hint: the default stays where it is refused
      else pthread_attr_setstack(&attr, stack, STACK);
      if (pinned) setcpu(attr, one);
      const int e = pthread_create(&t, &attr, body, s);
      pthread_attr_destroy(&attr);
      return e == 0;
    };
    // A worker that will pin itself starts on its processor: started
    // anywhere, it waits behind a busy thread there before it can move.
    // Refused its processor, it starts anywhere and pins itself later, if
    // it can.
    const bool pinned = pinning_.load() && pickcpu(index, one);
    if (make(pinned) || (pinned && make(false))) return true;
    delete s;
    return false;
  }
  // Starts one more worker, in the list; false when there is no room for
  // it or the system gives none. lock holds m_, and no other thread starts
  // workers meanwhile; the start itself runs unlocked, where the starter's.
  bool spawn(std::unique_lock<std::mutex>& lock, bool starter, char* stack = nullptr) {
    try {
      workers_.reserve(workers_.size() + 1);
    } catch (const std::exception&) {
      return false;  // no memory for the list: the threads there are do the work
    }
    const auto index = static_cast<unsigned>(workers_.size() + 1);
    pthread_t t;
    if (!starter) lock.unlock();
    const bool made = create(t, index, starter, stack);
    if (!starter) lock.lock();
    if (made) workers_.push_back(t);
    return made;
  }
  // The starter's work: workers until as many as wanted are there, the
  // system gives no more, or the crew stops. Their stacks are mapped
  // first, all in one mapping, each over a guard page: a thread's start
  // then maps nothing, where mapping a stack holds every other thread's
  // page faults meanwhile, the first job's parsers' among them.
  void startrest() {
    std::unique_lock lock(m_);
    const size_t page = pagebytes();
    while (!stop_.load() && workers_.size() < wanted_) {
      const size_t k = wanted_ - workers_.size(), each = STACK + page;
      try {
        stacks_.reserve(stacks_.size() + 1);
      } catch (const std::exception&) {
        break;
      }
      lock.unlock();
      void* at = mmap(nullptr, k * each, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (at != MAP_FAILED)
        for (size_t i = 0; i < k; ++i) mprotect(static_cast<char*>(at) + i * each, page, PROT_NONE);
      lock.lock();
      if (at == MAP_FAILED) {
        // No room for them all at once (a memory limit): one at a time, as
        // far as the system gives stacks.
        while (!stop_.load() && workers_.size() < wanted_ && spawn(lock, false)) {
        }
        break;
      }
      stacks_.push_back({at, k * each});
      size_t i = 0;
      while (i < k && !stop_.load() && spawn(lock, false, static_cast<char*>(at) + i * each + page)) ++i;
      if (i < k) break;  // the system gives no more
    }
    starting_ = false;
    started_.notify_all();
  }
  static size_t pagebytes() {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }
  // True once done() holds, spinning for a while where threads may spin;
  // false when it still does not.
  template <class Done>
  bool waitfor(Done done) const {
    if (done()) return true;
    if (!spin_.load(std::memory_order_relaxed)) return false;
    const auto until = std::chrono::steady_clock::now() + SPIN;
    for (unsigned k = 1;; ++k) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (done()) return true;
      if (k % 64 == 0 && std::chrono::steady_clock::now() > until) return false;
    }
  }
  // Runs parts of round's job until none is left or the round has passed.
  void take(uint64_t round) {
    for (uint64_t t = ticket_.load(); roundof(t) == round && nextof(t) < partsof(t);) {
      if (!ticket_.compare_exchange_weak(t, t + 1)) continue;  // t now holds the ticket as it is
      const unsigned parts = partsof(t);
      try {
        (*job_)(nextof(t));
      } catch (...) {
        std::lock_guard lock(m_);
        if (!failed_) failed_ = std::current_exception();
      }
      // The caller may be asleep on the last part.
      if (ended_.fetch_add(1) + 1 == parts && waiting_.load()) {
        std::lock_guard lock(m_);
        done_.notify_all();
      }
      t = ticket_.load();
    }
  }
  void work(uint64_t seen, unsigned index) {
    bool pinned = false;
    for (;;) {
      const auto fresh = [&] { return stop_.load() || roundof(ticket_.load()) != seen; };
      if (!waitfor(fresh)) {
        // A round published after sleepers_ was raised finds it raised, and
        // then notifies under m_; one published before is seen by the test
        // that wait makes under m_ before it sleeps.
        std::unique_lock lock(m_);
        sleepers_.fetch_add(1);
        go_.wait(lock, fresh);
        sleepers_.fetch_sub(1);
      }
      if (stop_.load()) return;
      if (!pinned && pinning_.load()) {
        pinto(index);
        pinned = true;
      }
      seen = roundof(ticket_.load());
      take(seen);
    }
  }

#if defined(__linux__) && defined(CPU_SET)
  // Reads the processors the process may use, as the caller's affinity has
  // them, and has the threads pin themselves from the caller's processor
  // on. m_ is held.
  void startpins() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    const int here = sched_getcpu();
    unsigned first = 0;
    for (int c = 0; c < CPU_SETSIZE && ncpus_ < MAXPINS; ++c)
      if (CPU_ISSET(c, &set)) {
        if (c == here) first = ncpus_;
        cpus_[ncpus_++] = c;
      }
    if (ncpus_ < 2) return;
    first_ = first;
    pinning_.store(true);
  }
  // Pins the calling thread to the processor of thread index (the caller's
  // is 0); false where there is none for it or the system refuses.
  bool pinto(unsigned index) const {
    cpu_set_t one;
    return pickcpu(index, one) && sched_setaffinity(0, sizeof one, &one) == 0;
  }
  static void setcpu(pthread_attr_t& attr, const cpu_set_t& one) { pthread_attr_setaffinity_np(&attr, sizeof one, &one); }
  // The processor of thread index, as a set of one; false where there is none for it.
  bool pickcpu(unsigned index, cpu_set_t& one) const {
    if (index >= ncpus_) return false;
    CPU_ZERO(&one);
    CPU_SET(cpus_[(first_ + index) % ncpus_], &one);
    return true;
  }
  // The caller pinned for a job's length, and given its own affinity back after.
  class pin {
   public:
    explicit pin(const crew& c) {
      if (c.pinning_.load() && sched_getaffinity(0, sizeof was_, &was_) == 0)
        on_ = c.pinto(0);
    }
    ~pin() {
      if (on_) sched_setaffinity(0, sizeof was_, &was_);
    }
    pin(const pin&) = delete;
    pin& operator=(const pin&) = delete;

   private:
    cpu_set_t was_;
    bool on_ = false;
  };
  static constexpr unsigned MAXPINS = 1024;
  int cpus_[MAXPINS] = {};  // the processors the process may use, once pinning
  unsigned ncpus_ = 0;
  unsigned first_ = 0;      // the caller's among them
#else
  void startpins() {}
  bool pinto(unsigned) const { return false; }
  struct cpu_set_t {};
  bool pickcpu(unsigned, cpu_set_t&) const { return false; }
  static void setcpu(pthread_attr_t&, const cpu_set_t&) {}
  struct pin {
    explicit pin(const crew&) {}
  };
#endif

  std::mutex jobs_;
  std::mutex m_;
  std::condition_variable go_, done_, started_;
  std::vector<pthread_t> workers_;  // under m_
  std::vector<std::pair<void*, size_t>> stacks_;  // the mappings of the starter's threads' stacks, under m_
  size_t wanted_ = 0;               // workers the largest job has asked for, under m_
  bool starting_ = false;           // a starter is starting workers, under m_
  const partfn* job_ = nullptr;  // the current job
  uint64_t round_ = 0;           // the current job's round, the caller's
  std::atomic<uint64_t> ticket_{0};
  std::atomic<unsigned> ended_{0};     // parts of the current job that have ended
  std::atomic<unsigned> sleepers_{0};  // workers asleep on go_, or about to be
  std::atomic<bool> waiting_{false};   // the caller is asleep on done_, or about to be
  unsigned procs_ = 0;                 // processors, once a job has asked
  bool pintried_ = false;              // startpins has run
  std::atomic<bool> spin_{false};      // no more threads than processors
  std::atomic<bool> stop_{false};
  std::atomic<bool> pinning_{false};   // threads pin themselves, set once
  std::exception_ptr failed_;
};

// Has the process's crew start the threads a job of n parts takes; see
// crew::ready.
inline void ready(unsigned n) { crew::process().ready(n); }

// Runs part(0) to part(n - 1) on the process's crew; see crew::each.
template <class Part>
void each(unsigned n, Part part) {
  crew::process().each(n, partfn(part));
}

}  // namespace ct
