#include "replay/replay.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "base/each.h"
#include "search/search.h"

namespace ct {
namespace {

constexpr uint64_t HELD = uint64_t{64} << 20;  // answers held waiting in a window, at most
constexpr size_t LEAST = 1024;                 // operations a part takes of a window, at least

// Replays ss[from, to) (keyed by setup) on d, which holds the weights of
// every add before from. Answers go to pr, flushed at the end; false when pr
// could not take them.
bool replayrange(distindex& d, const oplog& ss, size_t from, size_t to, printer& pr) {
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

// A part after a window's first: a state of its own, and its answers held
// until the parts before it have written theirs, in room had at once for the
// longest lines of its operations.
struct part {
  distindex d;
  heldsink held;
  printer pr;
  part(const distindex& from, size_t ops) : held(ops * LINEBYTES), pr(held) { shape(d, from); }
};

// What n - 1 parts of ops operations each take.
uint64_t partbytes(const distindex& d, unsigned n, size_t ops) {
  return (n - 1) * (d.h1.clonebytes() + uint64_t{ops} * LINEBYTES + (uint64_t{1} << 16));
}

size_t partops(size_t window, unsigned n) { return window / n + 1; }

}  // namespace

plan planreplay(unsigned parts, size_t window, uint64_t room, const oplog& ss, const distindex& d) {
  if (parts <= 1 || ss.size() == 0) return {1, 0};
  plan p{std::min<unsigned>(parts, static_cast<unsigned>(std::min<size_t>(ss.size(), UINT32_MAX))), window};
  if (p.window == 0) {
    // Held answers are at most a line an operation; a window holds what the
    // room and HELD allow, and never so little that a part's setup, which
    // costs a pass over the keys, outweighs its replay.
    const uint64_t held = std::min(HELD, room / 4);
    p.window = std::max<size_t>(static_cast<size_t>(held / LINEBYTES), LEAST * p.parts);
  }
  while (p.parts > 1 && partbytes(d, p.parts, partops(p.window, p.parts)) > room) --p.parts;
  if (p.parts <= 1) return {1, 0};
  return p;
}

bool replay(distindex& d, const oplog& ss, plan p, sink& out) {
  const size_t size = ss.size();
  const size_t window = p.window == 0 ? std::max<size_t>(size, 1) : p.window;
  unsigned n = std::max(1U, p.parts);
  printer first(out);
  // Every part's memory, had before the first answer: where it cannot be,
  // half as many parts, down to one, which needs nothing more. The crew is
  // then started too, so that no job of the window allocates.
  std::vector<std::unique_ptr<part>> own;
  std::vector<size_t> edge;
  while (n > 1) {
    try {
      own.clear();
      own.resize(n);
      edge.resize(n + 1);
      // Each on a thread of its own: most of the cost is the first touch of
      // the pages, which threads take in parallel.
      each(n, [&](unsigned c) {
        if (c != 0) own[c] = std::make_unique<part>(d, partops(window, n));
      });
      break;
    } catch (const std::bad_alloc&) {
      own.clear();
      n /= 2;
    }
  }
  if (n <= 1) return replayrange(d, ss, 0, size, first);

  // Each window is cut into n parts. Part 0 runs on d and writes as it
  // goes; part c runs on a state of its own, which first takes d's weights
  // (c = 1) or none, and the weights of part c - 1's adds; then, a slice of
  // keys on each thread, the weights of every part before are carried up,
  // part after part; then each part settles its state and replays. The last
  // part's state is the window's end, which d then takes.
  for (size_t from = 0; from < size; from += window) {
    const size_t to = std::min(size, from + window);
    for (unsigned c = 0; c <= n; ++c) edge[c] = from + (to - from) * c / n;
    each(n, [&](unsigned c) {
      if (c != 0) begin(own[c]->d, d, c == 1, ss, edge[c - 1], edge[c]);
    });
    each(n, [&](unsigned s) {
      const int32_t k = d.h1.k();
      const auto lo = static_cast<int32_t>(int64_t{k} * s / n), hi = static_cast<int32_t>(int64_t{k} * (s + 1) / n);
      for (unsigned c = 2; c < n; ++c) carry(own[c]->d, own[c - 1]->d, lo, hi);
    });
    bool written = true;
    each(n, [&](unsigned c) {
      if (c == 0) {
        written = replayrange(d, ss, edge[0], edge[1], first);
        return;
      }
      settle(own[c]->d);
      replayrange(own[c]->d, ss, edge[c], edge[c + 1], own[c]->pr);
    });
    if (!written) return false;
    for (unsigned c = 1; c < n; ++c)
      if (!own[c]->held.give(out)) return false;
    adopt(d, own[n - 1]->d);
  }
  return true;
}

}  // namespace ct
