// An independent, obviously correct model of the program: F by direct sums
// over the placed weights, the median by the same descent over prefix weights
// of a K-leaf shape, and the same two bisections. No trees.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "log/oplog.h"

namespace model {

// Every weight placed so far, summed per position.
struct state {
  std::vector<int32_t> pos;  // distinct positions, ascending
  std::vector<uint64_t> w;   // their total weights, wrapping
  uint64_t F(int64_t x) const;
  void add(int32_t p, int32_t weight);
};

// The log that input spells, read by the grammar alone: tokens between
// whitespace, each an optional sign and digits, in range for its field, the
// last operation perhaps cut short; nothing when input is no such log.
std::optional<std::vector<ct::op>> parse(const std::string& input);

// The answer lines the program must print for log.
std::string answers(const std::vector<ct::op>& log);

// A random log of up to n operations drawn from one of the profiles below.
enum class weights { nonneg, mixed, huge, cancel };
std::vector<ct::op> randomlog(std::mt19937_64& rng, weights kind, int n);

// The log as text, with random whitespace, signs and leading zeros; when cut
// is set the last operation loses its trailing fields when it has any.
std::string text(const std::vector<ct::op>& log, std::mt19937_64& rng, bool cut);

// A uniform integer of [lo, hi].
int64_t uniform(std::mt19937_64& rng, int64_t lo, int64_t hi);

}  // namespace model
