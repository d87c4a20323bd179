// Any bytes, as a log: the run must end with answers and status 0, or with one
// message, no answers and status 1; never a crash, a leak or undefined
// behaviour. Where the bytes spell a short log, the answers must be the
// model's, and the program must accept exactly what the model's grammar does.
// Read twice, as a log too long to hold is, and in small blocks on threads,
// it must write the same bytes.
#include <cstdint>
#include <string>

#include "memio.h"
#include "model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Small pieces, so that tokens also fall across reads.
  const memio::result r = memio::run(input, size % 7 + 1);
  const auto log = model::parse(input);
  bool ok = log ? r.status == 0 && r.err.empty() : r.status == 1 && r.out.empty() && !r.err.empty();
  if (ok && log && log->size() <= 300) ok = r.out == model::answers(*log);
  ct::options o;
  o.threads = 1;
  o.hold = 1;
  const memio::result twice = memio::run(input, size % 5 + 1, o, true);
  ok = ok && twice.status == r.status && twice.out == r.out && twice.err == r.err;
  // In blocks of a few dozen bytes parsed on threads, read as they come or
  // from their places: blocks begin anywhere, inside lines and operations.
  // Threads cost a run ten times its time, so a third of the sizes take it.
  if (size % 3 == 0) {
    ct::options b;
    b.threads = 3;
    b.block = 64 + size % 61;
    const memio::result blocks = memio::run(input, size % 5 + 1, b, false, size % 2 == 1);
    ok = ok && blocks.status == r.status && blocks.out == r.out && blocks.err == r.err;
  }
  if (!ok) __builtin_trap();
  return 0;
}
