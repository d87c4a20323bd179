// The closest-total search: for a target v, the integer point of
// [LOW, HIGH] whose F comes closest to v. The median splits the line; each
// half is bisected for the point where F crosses v, each crossing is weighed
// against its outer neighbour, and the better half wins, the left on a tie.
#pragma once

#include <cstdint>

#include "index/distindex.h"

namespace ct {

constexpr int32_t LOW = -(1 << 27);  // every answer lies in [LOW, HIGH]
constexpr int32_t HIGH = 1 << 27;

// |a - b|, the difference wrapping in 64 bits (so INT64_MIN stays itself).
int64_t dif2(int64_t a, int64_t b);

// The left half, literally: bisects [lo, hi] (within [LOW, HIGH]) with the
// midpoint (a + b + 1) / 2 (truncated) for the last point with F >= v, keeps
// it or its right neighbour, whichever is closer to v (it on a tie), writes
// it to *out and returns its distance to v. Any F. A probe's outcome comes
// from the tree's nodes that decide it, on any tree, as the answers take it
// on a large one, where the weights' magnitudes allow; else F at each probe
// comes from a descent only while some key may lie strictly inside the
// interval.
int64_t bs1(const distindex& d, int64_t v, int32_t* out, int32_t lo, int32_t hi);

// The right half, literally: bisects [lo, hi] (within [LOW, HIGH]) with the
// lower midpoint for the first point with F >= v, then weighs it against its
// left neighbour. F as in bs1.
int64_t bs2(const distindex& d, int64_t v, int32_t* out, int32_t lo, int32_t hi);

// bs1 and bs2 with one evaluation of F, by find, at every probe and at each
// neighbour: the plain form that the two above must match.
int64_t plain1(const distindex& d, int64_t v, int32_t* out, int32_t lo, int32_t hi);
int64_t plain2(const distindex& d, int64_t v, int32_t* out, int32_t lo, int32_t hi);

// The answer to one query: its point and its distance to the target.
struct answer {
  int32_t c1;
  int64_t best;
};

// Answers target v: the crossings by descent while convex(d), else by the
// literal bisections.
answer ask(const distindex& d, int64_t v);

// The same answer by the literal bisections, for any state.
answer askliteral(const distindex& d, int64_t v);

// The same answer by plain1 and plain2.
answer askplain(const distindex& d, int64_t v);

// The same answer by the descents; requires convex(d).
answer askfast(const distindex& d, int64_t v);

}  // namespace ct
