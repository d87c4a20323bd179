#include "driver/run.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "index/distindex.h"
#include "search/search.h"

namespace ct {
namespace {

// Collects answer lines and hands them to the sink in large blocks.
class printer {
 public:
  explicit printer(sink& out) : out_(out), buf_(new char[SIZE]) {}
  // Appends "position distance\n"; false when an earlier block failed.
  bool line(int32_t c, int64_t d) {
    if (n_ > SIZE - LINE && !flush()) return false;
    char* p = buf_.get() + n_;
    char* const end = buf_.get() + SIZE;
    p = std::to_chars(p, end, c).ptr;
    *p++ = ' ';
    p = std::to_chars(p, end, d).ptr;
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
  static constexpr size_t LINE = 40;  // the longest line: 11 + 1 + 20 + 1 bytes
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
constexpr option OPTIONS[] = {{"help", command::HELP}, {"version", command::VERSION}};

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
      if (a.find('=') != std::string_view::npos)
        return misuse(std::string("option '--") + found->name + "' doesn't allow an argument");
      c.what = found->what;
      return c;
    } else if (a[1] == 'h') {
      c.what = command::HELP;
      return c;
    } else {
      return misuse(std::string("invalid option -- '") + a[1] + "'");
    }
  }
  return c;
}

std::string helptext() {
  return "Usage: closest-total [OPTION]... [FILE]...\n"
         "Answer closest-total queries over weighted points on the integer line.\n"
         "\n"
         "Reads a log of operations from the FILEs in order, as one log, or from\n"
         "standard input when there is no FILE or a FILE is -. The log is whitespace-\n"
         "separated integers: '1 POSITION WEIGHT' places a signed weight, any other\n"
         "kind followed by a TARGET is a query. For every query one line is printed:\n"
         "the point x of -134217728..134217728 whose total weighted distance F(x)\n"
         "comes closest to TARGET, and the distance |F(x) - TARGET|.\n"
         "\n"
         "  -h, --help     display this help and exit\n"
         "      --version  output version information and exit\n"
         "\n"
         "Exit status: 0 if every answer was written, 1 if the log is malformed or\n"
         "an input or the output failed, 2 on a command-line fault.\n"
         "See closest-total(1) for the whole input grammar and the messages.\n";
}

std::string versiontext() { return "closest-total " CT_VERSION "\n"; }

std::string usagetext(const command& c) {
  return "closest-total: " + c.error + "\nTry 'closest-total --help' for more information.\n";
}

int run(std::span<source* const> ins, sink& out, std::string& err) {
  try {
    oplog ss;
    if (auto e = readlog(ins, ss)) {
      err = "closest-total: ";
      if (e->line != 0)
        err += std::string(e->name != nullptr ? e->name : "stdin") + ":" + std::to_string(e->line) + ":" +
               std::to_string(e->col) + ": ";
      err += e->msg;
      return FAILED;
    }
    auto d = std::make_unique<distindex>();
    setup(*d, ss);
    printer pr(out);
    const int32_t* rank = d->kt.rank.data();  // the key of each add, in log order
    for (size_t i = 0; i < ss.size(); ++i) {
      if (ss.isadd(i)) {
        updkey(*d, *rank++, ss.w(i));
      } else {
        const answer a = ask(*d, ss.v(i));
        if (!pr.line(a.c1, a.best)) {
          err = writeerror();
          return FAILED;
        }
      }
    }
    if (!pr.flush()) {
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
