// Writes a benchmark log to standard output: gen capacity|mixed|big [seed]
#include <cstdio>
#include <cstdlib>

#include "genlog.h"

int main(int argc, char** argv) {
  genlog::shape s;
  if (argc < 2 || !genlog::parse(argv[1], s)) {
    std::fprintf(stderr, "usage: gen capacity|mixed|big [seed]\n");
    return 2;
  }
  const std::string log = genlog::make(s, argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  return std::fwrite(log.data(), 1, log.size(), stdout) == log.size() ? 0 : 1;
}
