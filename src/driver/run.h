// The whole run of the program over its inputs and a sink: read and check
// the log, lay out the keys, build the tree, replay the log, print the
// answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "log/oplog.h"
#include "replay/print.h"

namespace ct {

// Exit statuses.
constexpr int OK = 0, FAILED = 1, MISUSED = 2;

// How a run goes; every choice writes the same bytes.
struct options {
  unsigned threads = 1;  // threads asked for, at most; 0: as many as the log is worth
  unsigned parts = 0;    // parts the replay is cut into where the budget holds them, as tests ask; 0: as the threads and the log are worth
  uint64_t budget = 0;   // memory for the threads' buffers and states, in bytes; 0: the default
  size_t window = 0;     // operations a window of the replay holds; 0: as the budget allows
  size_t block = 0;      // new bytes a block of the input takes; 0: the default
  int overlap = -1;      // answers written while the next window replays: 1 always, 0 never, -1 where it pays
  uint64_t hold = 0;     // bytes the parsed log may take before a re-readable input is read twice; 0: half the budget
  bool leave = false;    // the process ends once the run returns: a run that succeeds leaves its tables to the system
  const char* tmpdir = nullptr;  // where a log read once and too long to hold is spooled; nullptr: $TMPDIR, or /tmp
};

// Runs the program over the inputs in order, read as one log, and returns
// its exit status: OK when every answer was written, else FAILED with err
// set to the one-line message (no line feed). A log with a fault writes
// nothing to out, and nothing is written before an out of memory. A log
// too long to hold whose inputs can all be read again is read twice: once
// for its positions, then window by window as it is replayed; an input
// that changes between the readings fails the run with nothing wrong
// written.
int run(std::span<source* const> ins, sink& out, std::string& err, const options& o);

// The same with threads threads and the defaults.
inline int run(std::span<source* const> ins, sink& out, std::string& err, unsigned threads = 1) {
  options o;
  o.threads = threads;
  return run(ins, out, err, o);
}

}  // namespace ct
