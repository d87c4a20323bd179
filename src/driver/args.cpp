#include "driver/args.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "base/machine.h"

namespace ct {
namespace {

// The options: a long name, a short letter, and whether a value follows.
struct option {
  const char* name;
  // Zero means no short form; it matches no argument, since a[1] is read only from arguments of
  // two characters or more.
  char letter;
  bool value;
};
constexpr option OPTIONS[] = {
    {"buffer-size", 'S', true}, {"help", 'h', false},   {"progress", 0, false},
    {"temporary-directory", 'T', true}, {"threads", 'j', true}, {"version", 0, false}};

// Reads a thread count into c; false when it is no positive integer.
bool threadcount(std::string_view s, command& c) {
  unsigned n = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || n == 0) return false;
  // Threads beyond the processors only wait for them, each with a part's
  // state of its own.
  c.threads = std::min(n, processors());
  return true;
}

// Starts from a fresh command, so files and settings gathered before the fault are dropped.
command misuse(std::string why) {
  command c;
  c.what = command::USAGE;
  c.error = std::move(why);
  return c;
}

// Applies option o with value v (for one that takes a value) to c; false,
// with c a usage fault, when v is no good.
bool take(const option& o, std::string_view v, command& c) {
  if (o.letter == 'j') {
    if (threadcount(v, c)) return true;
    c = misuse("invalid number of threads: '" + std::string(v) + "'");
    return false;
  }
  if (o.letter == 'S') {
    bool large = false;
    if (memsize(std::string(v), physical(), c.budget, &large) && c.budget != 0) return true;
    c = misuse(large ? "buffer size too large: '" + std::string(v) + "'" : "invalid buffer size: '" + std::string(v) + "'");
    return false;
  }
  if (o.letter == 'T') {
    c.tmpdir = v.data();  // the rest of its argument, which lives as long as the program
    return true;
  }
  if (std::string_view(o.name) == "progress") {
    c.progress = true;
    return true;
  }
  c.what = o.letter == 'h' ? command::HELP : command::VERSION;
  return true;
}

}  // namespace

bool memsize(const std::string& s, uint64_t phys, uint64_t& bytes, bool* large) {
  if (large != nullptr) *large = false;
  const auto toolarge = [&] {
    if (large != nullptr) *large = true;
    return false;
  };
  // Blanks before the count are passed over, as strtoumax does for sort.
  const char* p = s.data();
  const char* const end = s.data() + s.size();
  while (p < end && (*p == ' ' || static_cast<unsigned char>(*p - '\t') < 5)) ++p;
  uint64_t n = 0;
  const auto r = std::from_chars(p, end, n);
  if (r.ec == std::errc::result_out_of_range) {
    const char* q = p;
    while (q < end && *q >= '0' && *q <= '9') ++q;
    // Too many digits, with at most a known suffix after them.
    if (q == end || (q + 1 == end && (std::strchr("bkmgtpe%", *q | 0x20) != nullptr))) return toolarge();
    return false;
  }
  if (r.ec != std::errc() || r.ptr == p) return false;
  if (r.ptr == end) return __builtin_mul_overflow(n, uint64_t{1024}, &bytes) == 0 || toolarge();
  if (r.ptr + 1 != end) return false;
  const char suffix = *r.ptr;
  if (suffix == '%') {
    if (n > 100 || phys == 0) return false;
    bytes = phys / 100 * n + phys % 100 * n / 100;  // phys x n / 100, which n <= 100 keeps in range
    return true;
  }
  static constexpr char UNITS[] = "bkmgtpe";  // 1024 to the power of the index
  const char* u = std::strchr(UNITS, suffix | 0x20);
  if (u == nullptr) return false;
  uint64_t unit = 1;
  for (auto k = u - UNITS; k > 0; --k) unit *= 1024;
  return __builtin_mul_overflow(n, unit, &bytes) == 0 || toolarge();
}

command parseargs(int argc, const char* const* argv) {
  command c;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (!options || a.size() < 2 || a[0] != '-') {
      c.files.push_back(argv[i]);
    } else if (a == "--") {
      options = false;
    } else if (a[1] == '-') {
      // A long option by its name or any prefix of it that names no other.
      const std::string_view name = a.substr(2, a.find('=') - 2);
      const option* found = nullptr;
      std::string all;
      int matches = 0;
      for (const option& o : OPTIONS) {
        if (std::string_view(o.name).substr(0, name.size()) != name) continue;
        if (name == o.name) {
          found = &o;
          matches = 1;
          break;
        }
        found = &o;
        ++matches;
        all += std::string(" '--") + o.name + "'";
      }
      if (matches == 0 || name.empty()) return misuse("unrecognized option '" + std::string(a) + "'");
      if (matches > 1) return misuse("option '" + std::string(a) + "' is ambiguous; possibilities:" + all);
      const size_t eq = a.find('=');
      if (found->value) {
        // The value follows the "=" or is the next argument.
        if (eq == std::string_view::npos && i + 1 == argc)
          return misuse(std::string("option '--") + found->name + "' requires an argument");
        if (!take(*found, eq != std::string_view::npos ? a.substr(eq + 1) : std::string_view(argv[++i]), c)) return c;
        continue;
      }
      if (eq != std::string_view::npos)
        return misuse(std::string("option '--") + found->name + "' doesn't allow an argument");
      take(*found, {}, c);
      if (c.what != command::RUN) return c;  // --help and --version decide at once
    } else {
      const option* found = nullptr;
      for (const option& o : OPTIONS)
        if (o.letter == a[1]) found = &o;
      if (found == nullptr) return misuse(std::string("invalid option -- '") + a[1] + "'");
      if (!found->value) {
        take(*found, {}, c);
        return c;
      }
      // -jN or -j N.
      if (a.size() == 2 && i + 1 == argc) return misuse(std::string("option requires an argument -- '") + a[1] + "'");
      if (!take(*found, a.size() > 2 ? a.substr(2) : std::string_view(argv[++i]), c)) return c;
    }
  }
  return c;
}

std::string helptext() {
  return "Usage: closest-total [OPTION]... [FILE]...\n"
         "For each query, print the integer point whose total weighted distance to\n"
         "the weights placed so far comes closest to a target.\n"
         "\n"
         "Reads a log of operations from the FILEs in order, as one log, or from\n"
         "standard input when there is no FILE or a FILE is -. The log is whitespace-\n"
         "separated integers: '1 POSITION WEIGHT' places a signed weight, any other\n"
         "kind followed by a TARGET is a query. For every query one line is printed:\n"
         "the point x of -134217728..134217728 whose total weighted distance F(x)\n"
         "comes closest to TARGET, and the distance |F(x) - TARGET|.\n"
         "\n"
         "Mandatory arguments to long options are mandatory for short options too.\n"
         "  -j, --threads=N         answer with at most N threads, and no more than\n"
         "                          there are processors or the log is worth\n"
         "                          (default: one for each processor)\n"
         "  -S, --buffer-size=SIZE  hold the log, the threads' buffers and their\n"
         "                          states within SIZE: a count and a suffix b, K,\n"
         "                          M, G, T, P, E, or % of physical memory (default\n"
         "                          unit K; default: half the memory, within the\n"
         "                          process's limits); a log that half of it cannot\n"
         "                          hold is read twice, from its files, or spooled\n"
         "  -T, --temporary-directory=DIR\n"
         "                          spool a log read once to DIR, not $TMPDIR or\n"
         "                          /tmp\n"
         "      --progress          report on standard error how far the run is\n"
         "  -h, --help              display this help and exit\n"
         "      --version           output version information and exit\n"
         "\n"
         "Exit status: 0 if every answer was written, 1 if the log is malformed or\n"
         "an input or the output failed, 2 on a command-line fault.\n"
         "See closest-total(1) for the whole input grammar and the messages.\n";
}

// CT_VERSION must expand to a string literal, as it is joined to its neighbours at compile time.
std::string versiontext() { return "closest-total " CT_VERSION "\n"; }

std::string usagetext(const command& c) {
  return "closest-total: " + c.error + "\nTry 'closest-total --help' for more information.\n";
}

}  // namespace ct
