#include "driver/progress.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace ct {
namespace {

// n bytes in MiB, to a tenth.
std::string mib(uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1 << 20));
  return buf;
}

// The seconds left at rate a second for what remains, as "N s left".
std::string left(uint64_t remains, double rate) {
  char buf[48];
  std::snprintf(buf, sizeof buf, ", %.0f s left", static_cast<double>(remains) / rate);
  return buf;
}

// Writes text, a line shorter than PIPE_BUF, to fd where it can be written
// at once, or as much of it as fd takes before failing: a pipe that nobody
// reads, or a terminal held, would otherwise stop the reporting thread in a
// write, and the run's end, which waits for that thread, with it. A report
// passed over is no loss; the next one says more.
void put(int fd, const std::string& text) {
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do ready = ::poll(&p, 1, 0);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (p.revents & POLLOUT) == 0) return;
  const char* at = text.data();
  size_t n = text.size();
  while (n > 0) {
    const ssize_t r = ::write(fd, at, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    at += r;
    n -= static_cast<size_t>(r);
  }
}

}  // namespace

std::string progressline(const meter& m, std::chrono::duration<double> elapsed, std::chrono::duration<double> replaying,
                         uint64_t then) {
  const uint64_t read = m.read.load(std::memory_order_relaxed), inputs = m.inputs.load(std::memory_order_relaxed);
  const uint64_t ops = m.ops.load(std::memory_order_relaxed), replayed = m.replayed.load(std::memory_order_relaxed);
  const uint64_t written = m.written.load(std::memory_order_relaxed);
  std::string s = "closest-total: ";
  char buf[96];
  if (ops == 0) {
    // Still in the first reading: how much of the input.
    s += "read " + mib(read);
    if (inputs != 0) {
      std::snprintf(buf, sizeof buf, " of %s (%" PRIu64 "%%)", mib(inputs).c_str(), std::min<uint64_t>(100, read * 100 / inputs));
      s += buf;
    }
    if (elapsed.count() > 0 && read != 0) {
      const double rate = static_cast<double>(read) / elapsed.count();
      s += ", " + mib(static_cast<uint64_t>(rate)) + "/s";
      if (inputs > read) s += left(inputs - read, rate);
    }
    return s;
  }
  const uint64_t done = std::min(replayed, ops);
  std::snprintf(buf, sizeof buf, "replayed %" PRIu64 " of %" PRIu64 " operations (%" PRIu64 "%%)", done, ops, done * 100 / ops);
  s += buf;
  if (replaying.count() > 0 && done > then) {
    const double rate = static_cast<double>(done - then) / replaying.count();
    std::snprintf(buf, sizeof buf, ", %.0f a second", rate);
    s += buf;
    if (ops > done) s += left(ops - done, rate);
  }
  return s + ", " + mib(written) + " written";
}

uint64_t inputbytes(std::span<source* const> ins) {
  uint64_t all = 0;
  for (source* in : ins) {
    const uint64_t n = in->left();
    if (n == UINT64_MAX) return 0;
    all += n;
  }
  return all;
}

progress::progress(const meter& m, int fd, bool tty, std::chrono::milliseconds period)
    : m_(m), fd_(fd), tty_(tty), period_(period), thread_([this] { loop(); }) {}

progress::~progress() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
  if (shown_) put(fd_, "\r\x1b[K");  // the terminal's line, cleared for what follows
}

void progress::loop() {
  using clock = std::chrono::steady_clock;
  const clock::time_point began = clock::now();
  clock::time_point replaying{};  // when the log's length was first seen, the reading's end
  uint64_t then = 0;              // and how far the replay was then
  std::unique_lock<std::mutex> lock(mu_);
  while (!cv_.wait_for(lock, period_, [this] { return stop_; })) {
    const clock::time_point now = clock::now();
    if (replaying == clock::time_point{} && m_.ops.load(std::memory_order_relaxed) != 0) {
      replaying = now;
      then = m_.replayed.load(std::memory_order_relaxed);
    }
    const std::string line =
        progressline(m_, now - began, replaying == clock::time_point{} ? clock::duration{} : now - replaying, then);
    if (tty_) {
      put(fd_, "\r" + line + "\x1b[K");
      shown_ = true;
    } else {
      put(fd_, line + "\n");
    }
  }
}

}  // namespace ct
