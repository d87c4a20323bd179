// A report on standard error of how far a run is, from the process's meter:
// the bytes read (of how many, where the inputs' sizes are known), then the
// operations replayed of the log's, with their rate and the time left, and
// the answers written. On a terminal it is one line that rewrites itself a
// few times a second and is cleared at the end; elsewhere a line every few
// seconds. It writes nothing else, and a write that fails is let go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "base/meter.h"
#include "log/oplog.h"

namespace ct {

// The reporting periods on a terminal and elsewhere.
constexpr std::chrono::milliseconds TTYPERIOD{200}, LOGPERIOD{3000};

class progress {
 public:
  // Reports m on fd every period, from a thread of its own, until the
  // destructor; tty: as one line rewritten in place.
  progress(const meter& m, int fd, bool tty, std::chrono::milliseconds period);
  ~progress();
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;

 private:
  void loop();

  const meter& m_;
  const int fd_;
  const bool tty_;
  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool shown_ = false;  // a terminal's line holds a report
  std::thread thread_;
};

// The report's text for what m holds: elapsed is the time since the run
// began, replaying the time since the log's length was first seen (zero
// before), with then operations replayed.
std::string progressline(const meter& m, std::chrono::duration<double> elapsed, std::chrono::duration<double> replaying,
                         uint64_t then);

// The bytes the inputs hold from where they stand, where every one of them
// says; 0 where some cannot (a pipe, a terminal).
uint64_t inputbytes(std::span<source* const> ins);

}  // namespace ct
