#include "driver/run.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "index/distindex.h"
#include "log/each.h"
#include "search/search.h"

namespace ct {
namespace {

// The eight decimal digits of n < 10^8, the first in the lowest byte, each
// as its value 0..9: the two halves of four digits, their halves of two and
// those of one are split at once in the lanes of one word, each split one
// multiply (by 5243 / 2^19 for a hundredth, by 103 / 2^10 for a tenth, exact
// on these ranges) and one subtraction.
uint64_t decimal8(uint64_t n) {
  const uint64_t halves = n / 10000 | (n % 10000) << 32;
  const uint64_t hundreds = ((halves * 5243) >> 19) & 0x0000007F0000007F;
  const uint64_t pairs = hundreds | (halves - 100 * hundreds) << 16;
  const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000F;
  return tens | (pairs - 10 * tens) << 8;
}

// Stores the eight bytes of text at p, its lowest first.
void store8(char* p, uint64_t text) {
  if constexpr (std::endian::native == std::endian::big) text = __builtin_bswap64(text);
  std::memcpy(p, &text, 8);
}

// Writes n < 10^8 at p without leading zeros (n = 0 is "0"); 8 bytes are
// stored whatever its length.
char* upto8(char* p, uint64_t n) {
  const uint64_t d = decimal8(n);
  // The leading zeros are the low zero bytes.
  const unsigned skip = d == 0 ? 7 : static_cast<unsigned>(std::countr_zero(d)) / 8;
  const uint64_t text = (d + 0x3030303030303030) >> (8 * skip);
  store8(p, text);
  return p + 8 - skip;
}

// Writes n < 10^8 at p as exactly eight digits.
char* all8(char* p, uint64_t n) {
  const uint64_t text = decimal8(n) + 0x3030303030303030;
  store8(p, text);
  return p + 8;
}

// Collects answer lines and hands them to the sink in large blocks.
class printer {
 public:
  explicit printer(sink& out) : out_(out), buf_(new char[SIZE]) {}
  // Appends "position distance\n"; false when an earlier block failed.
  bool line(int32_t c, int64_t d) {
    if (n_ > SIZE - LINE && !flush()) return false;
    char* p = buf_.get() + n_;
    p = decimal(p, c);
    *p++ = ' ';
    p = decimal(p, d);
    *p++ = '\n';
    n_ = static_cast<size_t>(p - buf_.get());
    return true;
  }
  bool flush() {
    const bool ok = n_ == 0 || out_.write(buf_.get(), n_);
    n_ = 0;
    return ok;
  }

 private:
  static constexpr size_t SIZE = size_t{1} << 16;
  static constexpr size_t LINE = 48;  // the longest line, 11 + 1 + 20 + 1 bytes, and decimal's 8 past its end
  sink& out_;
  std::unique_ptr<char[]> buf_;
  size_t n_ = 0;
};

std::string writeerror() { return std::string("closest-total: write error: ") + std::strerror(errno); }

// The long options.
struct option {
  const char* name;
  command::action what;
};
constexpr option OPTIONS[] = {{"help", command::HELP}, {"threads", command::RUN}, {"version", command::VERSION}};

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

}  // namespace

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
      if (std::string_view(found->name) == "threads") {
        // The value follows the "=" or is the next argument.
        if (eq == std::string_view::npos && i + 1 == argc) return misuse("option '--threads' requires an argument");
        const std::string_view n = eq != std::string_view::npos ? a.substr(eq + 1) : std::string_view(argv[++i]);
        if (!threadcount(n, c)) return misuse("invalid number of threads: '" + std::string(n) + "'");
        continue;
      }
      if (eq != std::string_view::npos)
        return misuse(std::string("option '--") + found->name + "' doesn't allow an argument");
      c.what = found->what;
      return c;
    } else if (a[1] == 'h') {
      c.what = command::HELP;
      return c;
    } else if (a[1] == 'j') {
      // -jN or -j N.
      if (a.size() == 2 && i + 1 == argc) return misuse("option requires an argument -- 'j'");
      const std::string_view n = a.size() > 2 ? a.substr(2) : std::string_view(argv[++i]);
      if (!threadcount(n, c)) return misuse("invalid number of threads: '" + std::string(n) + "'");
    } else {
      return misuse(std::string("invalid option -- '") + a[1] + "'");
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
         "  -j, --threads=N  answer with N threads (default: one for a small log,\n"
         "                   else one for each processor available)\n"
         "  -h, --help       display this help and exit\n"
         "      --version    output version information and exit\n"
         "\n"
         "Exit status: 0 if every answer was written, 1 if the log is malformed or\n"
         "an input or the output failed, 2 on a command-line fault.\n"
         "See closest-total(1) for the whole input grammar and the messages.\n";
}

std::string versiontext() { return "closest-total " CT_VERSION "\n"; }

std::string usagetext(const command& c) {
  return "closest-total: " + c.error + "\nTry 'closest-total --help' for more information.\n";
}

namespace {

// Collects everything written to it, block by block as written, so that
// nothing is copied as it grows.
class memsink : public sink {
 public:
  bool write(const char* buf, size_t n) override {
    blocks.emplace_back(buf, n);
    return true;
  }
  std::vector<std::string> blocks;
};

// Replays ss[from, to) (keyed by setup) on d, which holds the weights of
// every add before from. Answers go to pr; false when pr could not take them.
bool replay(distindex& d, const oplog& ss, size_t from, size_t to, printer& pr) {
  // The adds' keys are known ahead, so the weight and key each will update
  // are asked for a few operations early and are in cache when its turn comes.
  constexpr size_t AHEAD = 16;
  for (size_t i = from; i < to; ++i) {
    if (ss.isadd(i)) {
      if (to - i > AHEAD && ss.isadd(i + AHEAD)) d.h1.prefetch(ss.key(i + AHEAD));
      apply(d, ss, i);
    } else {
      const answer a = ask(d, ss.v(i));
      if (!pr.line(a.c1, a.best)) return false;
    }
  }
  return pr.flush();
}

// How many parts the replay is cut into: as asked, or for none asked one for
// a small log and one for each processor the process may run on for a large
// one; never so many that their trees take more than SPARE bytes.
constexpr size_t SMALL = size_t{1} << 16;  // operations below which threads cost more than they save

unsigned parts(unsigned asked, size_t ops, size_t treebytes) {
  constexpr size_t SPARE = size_t{64} << 20;
  unsigned n = asked != 0 ? asked : ops < SMALL ? 1 : processors();
  const size_t most = 1 + SPARE / std::max<size_t>(treebytes, 1);
  return static_cast<unsigned>(std::min<size_t>(n, most));
}

// The whole replay cut into n parts of consecutive operations, each on a
// thread of its own and started from the state that every add before it
// leaves, which the keys known in advance let a part build alone. Each part's
// answers are held until the parts before it have written theirs, so that
// the bytes are those of one thread.
bool replayparts(distindex& d, const oplog& ss, unsigned n, sink& out) {
  std::vector<size_t> edge(n + 1);
  for (unsigned c = 0; c <= n; ++c) edge[c] = ss.size() * c / n;
  // Part 0 runs on d and writes as it goes; every other part runs on a tree
  // of its own and holds its answers. Part c's tree first takes the weights
  // of part c - 1's adds; then, a slice of keys on each thread, the weights
  // of every part before are carried up, part after part; then each part
  // settles its tree and replays.
  std::vector<std::unique_ptr<distindex>> own(n);
  each(n, [&](unsigned c) {
    if (c == 0) return;
    own[c] = std::make_unique<distindex>();
    begin(*own[c], d, ss, edge[c - 1], edge[c]);
  });
  each(n, [&](unsigned s) {
    const auto lo = static_cast<int32_t>(int64_t{d.h1.k()} * s / n), hi = static_cast<int32_t>(int64_t{d.h1.k()} * (s + 1) / n);
    for (unsigned c = 2; c < n; ++c) carry(*own[c], *own[c - 1], lo, hi);
  });
  std::vector<memsink> held(n);
  bool first = true;
  each(n, [&](unsigned c) {
    if (c == 0) {
      printer pr(out);
      first = replay(d, ss, edge[0], edge[1], pr);
      return;
    }
    settle(*own[c]);
    printer pr(held[c]);
    replay(*own[c], ss, edge[c], edge[c + 1], pr);
    own[c].reset();  // its memory back as soon as it is done
  });
  if (!first) return false;
  for (const memsink& h : held)
    for (const std::string& b : h.blocks)
      if (!out.write(b.data(), b.size())) return false;
  return true;
}

}  // namespace

char* decimal(char* p, int64_t v) {
  if (v < 0) *p++ = '-';
  uint64_t n = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  constexpr uint64_t E8 = 100000000;
  if (n < E8) return upto8(p, n);
  const uint64_t low = n % E8;
  n /= E8;
  if (n < E8) return all8(upto8(p, n), low);
  return all8(all8(upto8(p, n / E8), n % E8), low);
}

unsigned processors() {
#ifdef CPU_COUNT
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

int run(std::span<source* const> ins, sink& out, std::string& err, unsigned threads) {
  try {
    oplog ss;
    // One thread reads a piece at a time; more read the input whole and
    // parse it in ranges, as many as asked up to RANGES, or for none asked
    // one for each processor and quarter mebibyte. The parse and the keys
    // need not be cut as finely as the replay: a count past the processors
    // only adds buffers and passes.
    constexpr size_t RANGE = size_t{1} << 18;
    constexpr unsigned RANGES = 64;
    if (auto e = threads == 1 ? readlog(ins, ss)
                              : readlog(ins, ss, threads != 0 ? std::min(threads, RANGES) : processors(),
                                        threads != 0 ? 0 : RANGE)) {
      err = "closest-total: ";
      if (e->line != 0)
        err += shownname(e->name) + ":" + std::to_string(e->line) + ":" +
               std::to_string(e->col) + ": ";
      err += e->msg;
      return FAILED;
    }
    auto d = std::make_unique<distindex>();
    setup(*d, ss, threads != 0 ? std::min(threads, processors()) : ss.size() < SMALL ? 1 : processors());
    const unsigned n = parts(threads, ss.size(), d->h1.bytes());
    bool written;
    if (n <= 1) {
      printer pr(out);
      written = replay(*d, ss, 0, ss.size(), pr);
    } else {
      written = replayparts(*d, ss, n, out);
    }
    if (!written) {
      err = writeerror();
      return FAILED;
    }
    return OK;
  } catch (const std::bad_alloc&) {
    err = "closest-total: out of memory";
    return FAILED;
  }
}

}  // namespace ct
