// The command line: what it asks for, and the texts of --help, --version
// and a usage fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ct {

// What a command line asks for.
struct command {
  enum action { RUN, HELP, VERSION, USAGE };
  action what = RUN;
  std::vector<const char*> files;  // the log's inputs in order; "-" is standard input; none: standard input
  std::string error;               // for USAGE: what is wrong, one line
  unsigned threads = 0;            // threads asked for, at most the processors; 0: the program chooses
  uint64_t budget = 0;             // memory budget in bytes; 0: the default
  const char* tmpdir = nullptr;    // the folder for temporary files; nullptr: the default
  bool progress = false;           // report on standard error how far the run is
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

// Reads a memory size as sort's -S does: a count followed by at most one of
// the suffixes b (bytes), K (the default), M, G, T, P, E (powers of 1024,
// either case), or % of the physical memory phys, after any blanks. False
// when s is none, or the size does not fit in 64 bits, which sets *large.
bool memsize(const std::string& s, uint64_t phys, uint64_t& bytes, bool* large = nullptr);

}  // namespace ct
