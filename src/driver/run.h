// The whole run of the program over its inputs and a sink: read and check
// the log, lay out the keys, build the tree, replay the log, print the
// answers; and the command line that chooses the inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "log/oplog.h"

namespace ct {

// Where the answers go.
class sink {
 public:
  virtual ~sink() = default;
  // Writes all n bytes; false on failure with errno set.
  virtual bool write(const char* buf, size_t n) = 0;
};

// What a command line asks for.
struct command {
  enum action { RUN, HELP, VERSION, USAGE };
  action what = RUN;
  std::vector<const char*> files;  // the log's inputs in order; "-" is standard input; none: standard input
  std::string error;               // for USAGE: what is wrong, one line
  unsigned threads = 0;            // threads asked for; 0: the program chooses
};

// Reads the options and operands of argv[1..argc-1], GNU style: options and
// operands in any order, long options by any unambiguous prefix, "--" ends
// the options, "-" is an operand. The first of --help, --version or a fault
// decides.
command parseargs(int argc, const char* const* argv);

// The text of --help, of --version, and of a usage fault (its two lines),
// each ending in a line feed.
std::string helptext();
std::string versiontext();
std::string usagetext(const command& c);

// Exit statuses.
constexpr int OK = 0, FAILED = 1, MISUSED = 2;

// Writes v in decimal at p, with a "-" when it is negative, as std::to_chars
// does, and returns the end; it may write up to 8 bytes past the end, so p
// must have 28 bytes of room.
char* decimal(char* p, int64_t v);

// The processors this process may run on.
unsigned processors();

// Runs the program over the inputs in order, read as one log, and returns
// its exit status: OK when every answer was written, else FAILED with err
// set to the one-line message (no line feed). A log with a fault writes
// nothing to out. The replay is cut into as many parts as threads asks, each
// on a thread of its own (0: as many as the log is worth), and writes the
// same bytes for every count.
int run(std::span<source* const> ins, sink& out, std::string& err, unsigned threads = 1);

}  // namespace ct
