// The key table: every position the log will ever add, laid out before the
// first weight is placed, so that the tree can have a fixed shape.
#pragma once

#include <cstdint>
#include <vector>

#include "log/oplog.h"
#include "base/pages.h"

namespace ct {

constexpr int32_t MINKEYS = 1 << 17;  // the fewest keys a table holds

struct keytable {
  table<int32_t> all1;  // K keys ascending: the distinct positions, then fillers
  int32_t ac1 = 0;      // distinct positions (at least 1)
  int32_t k() const { return static_cast<int32_t>(all1.size()); }
};

// Sort order of keys: negative, zero or positive as *a is below, equal to or
// above *b. Positions lie in 0..TOP, so the difference cannot overflow.
int32_t cmp(const int32_t* a, const int32_t* b);

// Fills kt from the adds of ss, sorted in the order of cmp, and keys every
// add of ss (oplog::rekey). K is the larger of MINKEYS and the smallest power
// of two that holds the distinct positions. Keys past the largest position
// are consecutive fillers that never carry weight; a log without an add has
// the single position 0. The work is cut into parts, each on a thread of its
// own.
void makekeys(oplog& ss, keytable& kt, unsigned parts = 1);

}  // namespace ct
