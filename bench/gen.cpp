// Writes a benchmark log to standard output:
//   gen capacity|mixed|big|long|wide|widemixed|huge|queries|narrow|heavy|spread|narrowneg|spreadneg [seed]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "genlog.h"

// Gathers the generated lines into blocks of about 1 MiB for stdout, so memory stays small however
// long the log is.
int main(int argc, char** argv) {
  genlog::shape s;
  if (argc < 2 || !genlog::parse(argv[1], s)) {
    std::fprintf(stderr, "usage: gen capacity|mixed|big|long|wide|widemixed|huge|queries|narrow|heavy|spread|narrowneg|spreadneg [seed]\n");
    return 2;
  }
  std::string buf;
  bool ok = true;
  auto flush = [&] {
    // After one short write ok stays false, and later blocks are dropped unwritten.
    ok = ok && std::fwrite(buf.data(), 1, buf.size(), stdout) == buf.size();
    buf.clear();
  };
  genlog::write(s, argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1, [&](const std::string& line) {
    buf += line;
    if (buf.size() >= (size_t{1} << 20)) flush();
  });
  flush();
  // stdio may still hold bytes, so a write error can first show at this fflush.
  return ok && std::fflush(stdout) == 0 ? 0 : 1;
}
