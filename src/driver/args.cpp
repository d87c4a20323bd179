#include "driver/args.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "base/machine.h"

namespace ct {
namespace {

// The options: a long name, a short letter, and whether a value follows.
struct option {
  const char* name;
  char letter;
  bool value;
};
constexpr option OPTIONS[] = {
    {"buffer-size", 'S', true}, {"help", 'h', false}, {"temporary-directory", 'T', true},
    {"threads", 'j', true},     {"version", 0, false}};

// Reads a thread count into c; false when it is no positive integer.
bool threadcount(std::string_view s, command& c) {
  unsigned n = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || n == 0) return false;
  c.threads = n;
  return true;
}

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
    if (memsize(std::string(v), physical(), c.budget) && c.budget != 0) return true;
    c = misuse("invalid buffer size: '" + std::string(v) + "'");
    return false;
  }
  if (o.letter == 'T') {
    c.tmpdir = v.data();  // the rest of its argument, which lives as long as the program
    return true;
  }
  c.what = o.letter == 'h' ? command::HELP : command::VERSION;
  return true;
}

}  // namespace

bool memsize(const std::string& s, uint64_t phys, uint64_t& bytes) {
  uint64_t n = 0;
  const char* const end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, n);
  if (r.ec != std::errc() || r.ptr == s.data()) return false;
  if (r.ptr == end) return __builtin_mul_overflow(n, uint64_t{1024}, &bytes) == 0;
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
  return __builtin_mul_overflow(n, unit, &bytes) == 0;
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
      return c;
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
         "  -j, --threads=N         answer with N threads (default: one for each\n"
         "                          processor, as far as the log is worth)\n"
         "  -S, --buffer-size=SIZE  use at most SIZE of memory for the log and the\n"
         "                          threads' buffers and states: a count and a\n"
         "                          suffix b, K, M, G, T, or % of physical memory\n"
         "                          (default unit K; default: half the memory,\n"
         "                          within the process's limits); a log from\n"
         "                          files that half of it cannot hold is read twice\n"
         "  -h, --help              display this help and exit\n"
         "      --version           output version information and exit\n"
         "\n"
         "Exit status: 0 if every answer was written, 1 if the log is malformed or\n"
         "an input or the output failed, 2 on a command-line fault.\n"
         "See closest-total(1) for the whole input grammar and the messages.\n";
}

std::string versiontext() { return "closest-total " CT_VERSION "\n"; }

std::string usagetext(const command& c) {
  return "closest-total: " + c.error + "\nTry 'closest-total --help' for more information.\n";
}

}  // namespace ct
