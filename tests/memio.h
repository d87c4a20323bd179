// In-memory streams for running the whole program inside a test.
#pragma once

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "driver/run.h"

namespace memio {

// Hands out a string in pieces of 1 to `most` bytes, so that tokens and line
// ends fall across block boundaries. Made re-readable, it can be read again,
// as a regular file can, and then hands out `then` (by default the same
// string), as a file changed between two readings would. Made placed, its
// bytes can be read from any place, as a regular file's can.
class source : public ct::source {
 public:
  source(const std::string& s, size_t most, unsigned seed = 1) : s_(&s), most_(most), rng_(seed) {}
  void reread(const std::string* then = nullptr) {
    again_ = true;
    then_ = then != nullptr ? then : s_;
  }
  void place() { placed_ = true; }
  bool positional() override { return placed_; }
  ptrdiff_t readat(char* buf, size_t n, uint64_t at) override {
    if (at >= s_->size()) return 0;
    const size_t k = std::min<size_t>(n, s_->size() - at);
    std::memcpy(buf, s_->data() + at, k);
    return static_cast<ptrdiff_t>(k);
  }
  bool skip(size_t n) override {
    at_ = std::min(at_ + n, s_->size());
    return true;
  }
  uint64_t left() override { return placed_ ? s_->size() - at_ : UINT64_MAX; }
  ptrdiff_t read(char* buf, size_t n) override {
    size_t k = std::min({n, s_->size() - at_, most_});
    if (most_ > 1 && k > 1) k = 1 + rng_() % k;
    std::memcpy(buf, s_->data() + at_, k);
    at_ += k;
    return static_cast<ptrdiff_t>(k);
  }
  bool rereadable() override { return again_; }
  bool rewind() override {
    ++rewinds;
    s_ = then_;
    at_ = 0;
    return again_;
  }
  int rewinds = 0;

 private:
  const std::string* s_;
  const std::string* then_ = nullptr;
  bool again_ = false;
  bool placed_ = false;
  size_t at_ = 0, most_;
  std::mt19937 rng_;
};

class sink : public ct::sink {
 public:
  bool write(const char* buf, size_t n) override {
    out.append(buf, n);
    return true;
  }
  std::string out;
};

// The program's exit status and standard output for input.
struct result {
  int status;
  std::string out, err;
};
// With twice, the input can be read again; with placed, read from any place.
inline result run(const std::string& input, size_t most, const ct::options& o, bool twice = false, bool placed = false) {
  source in(input, most);
  if (twice) in.reread();
  if (placed) in.place();
  ct::source* ins[] = {&in};
  sink out;
  result r;
  r.status = ct::run(ins, out, r.err, o);
  r.out = out.out;
  return r;
}
inline result run(const std::string& input, size_t most = size_t{1} << 20, unsigned threads = 1) {
  ct::options o;
  o.threads = threads;
  o.parts = threads;
  return run(input, most, o);
}

}  // namespace memio
