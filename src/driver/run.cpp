#include "driver/run.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>

#include "index/pair.h"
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

}  // namespace

int run(source& in, sink& out, std::string& err) {
  try {
    oplog ss;
    if (auto e = readlog(in, ss)) {
      err = "closest-total: ";
      if (e->line != 0) err += "stdin:" + std::to_string(e->line) + ":" + std::to_string(e->col) + ": ";
      err += e->msg;
      return 1;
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
          return 1;
        }
      }
    }
    if (!pr.flush()) {
      err = writeerror();
      return 1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    err = "closest-total: out of memory";
    return 1;
  }
}

}  // namespace ct
