// Work cut into parts, run on threads that live as long as the process.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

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
// Their stacks are small: no part recurses or keeps large arrays there, and
// a system's default stack (8 MiB) for each thread would take more address
// space under a memory limit than the parts' own tables.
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
    std::lock_guard one(jobs_);  // one job at a time
    std::unique_lock lock(m_);
    try {
      workers_.reserve(n - 1);
      // A new thread takes this job too: it has seen only the rounds before.
      while (workers_.size() + 1 < n && spawn()) {
      }
    } catch (const std::exception&) {
      // No memory for the list: the threads there are do the work.
    }
    // With fewer threads than parts (the system gave no more), the parts
    // still all run, some one after another.
    job_ = &part;
    parts_ = n;
    next_ = 0;
    ended_ = 0;
    failed_ = nullptr;
    ++round_;
    go_.notify_all();
    take(lock);
    done_.wait(lock, [&] { return ended_ == parts_; });
    job_ = nullptr;
    if (failed_) std::rethrow_exception(failed_);
  }
  ~crew() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    go_.notify_all();
    for (pthread_t t : workers_) pthread_join(t, nullptr);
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

  crew() = default;
  // Starts one more worker, which has seen the rounds so far; false when
  // the system gives none. m_ is held; workers_ has room.
  bool spawn() {
    struct start {
      crew* c;
      uint64_t seen;
    };
    auto* s = new (std::nothrow) start{this, round_};
    if (s == nullptr) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
      delete s;
      return false;
    }
    pthread_attr_setstacksize(&attr, STACK);  // a hint: the default stays where it is refused
    pthread_t t;
    const int e = pthread_create(
        &t, &attr,
        [](void* p) -> void* {
          const start how = *static_cast<start*>(p);
          delete static_cast<start*>(p);
          how.c->work(how.seen);
          return nullptr;
        },
        s);
    pthread_attr_destroy(&attr);
    if (e != 0) {
      delete s;
      return false;
    }
    workers_.push_back(t);
    return true;
  }
  // Runs parts of the current job until none is left; m_ is held on entry
  // and exit, and released while a part runs.
  void take(std::unique_lock<std::mutex>& lock) {
    while (job_ != nullptr && next_ < parts_) {
      const unsigned c = next_++;
      const auto* part = job_;
      lock.unlock();
      std::exception_ptr failed;
      try {
        (*part)(c);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      if (failed && !failed_) failed_ = failed;
      if (++ended_ == parts_) done_.notify_all();
    }
  }
  void work(uint64_t seen) {
    std::unique_lock lock(m_);
    for (;;) {
      go_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      take(lock);
    }
  }

  std::mutex jobs_;
  std::mutex m_;
  std::condition_variable go_, done_;
  std::vector<pthread_t> workers_;
  const partfn* job_ = nullptr;  // the current job
  unsigned parts_ = 0, next_ = 0, ended_ = 0;
  uint64_t round_ = 0;  // raised for every job
  std::exception_ptr failed_;
  bool stop_ = false;
};

// Runs part(0) to part(n - 1) on the process's crew; see crew::each.
template <class Part>
void each(unsigned n, Part part) {
  crew::process().each(n, partfn(part));
}

}  // namespace ct
