#include "replay/replay.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <vector>

#include "base/each.h"
#include "base/machine.h"
#include "base/meter.h"
#include "search/search.h"

namespace ct {
namespace {

constexpr uint64_t HELD = uint64_t{64} << 20;  // answers held waiting in a window, at most, but on a large key table (see planreplay)
constexpr size_t LEAST = 1024;                 // operations a part takes of a window, at least
// How many times its held answers' window a window may grow to where its
// queries allow: each window costs a pass over the key table for each part
// and a settle of each part's state, while the parts' sorted adds, which a
// longer window lengthens, take 8 bytes an operation against the held
// answers' 33.
constexpr size_t STRETCH = 2;

// Replays ss[from, to) (keyed by setup) on d, which holds the weights of
// every add before from, asking ahead for the keys of adds up to ahead.
// Answers go to pr, not flushed; false when pr could not take them.
bool replayops(distindex& d, const oplog& ss, size_t from, size_t to, size_t ahead, printer& pr) {
  // The adds' keys are known ahead, so the weight and key each will update
  // are asked for a few operations early and are in cache when its turn comes.
  // On a large tree the nodes its update will change are asked for too.
  constexpr size_t AHEAD = 16;
  const bool large = d.h1.large();
  for (size_t i = from; i < to; ++i) {
    if (ss.isadd(i)) {
      if (ahead - i > AHEAD && ss.isadd(i + AHEAD)) {
        const int32_t next = ss.key(i + AHEAD);
        d.h1.prefetch(next);
        if (large) d.h1.prefetchpath(next);
      }
      apply(d, ss, i);
    } else {
      const answer a = ask(d, ss.v(i));
      if (!pr.line(a.c1, a.best)) return false;
    }
  }
  count(&meter::replayed, to - from);
  return true;
}

// The same, flushed at the end, a stretch at a time, so that a report of
// how far the run is moves on a long one-thread replay.
bool replayrange(distindex& d, const oplog& ss, size_t from, size_t to, printer& pr) {
  constexpr size_t PIECE = size_t{1} << 20;
  for (size_t at = from; at < to; at += std::min(PIECE, to - at))
    if (!replayops(d, ss, at, at + std::min(PIECE, to - at), to, pr)) return false;
  return pr.flush();
}

// The steady clock in nanoseconds, never 0.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count() | 1;
}
constexpr size_t SHOWN = 1024;  // operations a part's thread replays, at least, for its speed to count

// A part after a window's first: a state of its own, and its answers held
// until the parts before it have written theirs, in room had at once for the
// longest lines of its operations; in two such rooms where writing overlaps
// the next window.
struct part {
  distindex d;
  heldsink held[2];
  printer pr;
  std::vector<slicesums> sums;  // sums[s]: what the settle of slice s of d's keys left for the levels above, where sliced
  // Its memory is had, not touched: zero(d) touches its state.
  part(const distindex& from, size_t ops, bool two, unsigned slices)
      : held{heldsink(ops * LINEBYTES), heldsink(two ? ops * LINEBYTES : 0)}, pr(held[0]), sums(slices) {
    lay(d, from);
  }
};

// A part's adds sorted by the slice of keys they fall in: adds[start[s],
// start[s + 1]) are slice s's, each its key index (low half) and weight.
struct sorted {
  std::unique_ptr<uint64_t[]> adds;  // pages touched only as they fill
  std::vector<uint32_t> start;
  sorted(size_t ops, unsigned slices) : adds(std::make_unique_for_overwrite<uint64_t[]>(ops)), start(slices + 1) {}
};

// What the parts take: the n - 1 after the first a state each and the
// sorted adds of up to ops operations, and rooms for the answers of up to
// held queries, one for each of them, or two for each part where writing
// overlaps.
uint64_t partbytes(const distindex& d, unsigned n, size_t held, size_t ops, bool overlap) {
  const uint64_t rooms = overlap ? 2 * uint64_t{n} : n - 1;
  return (n - 1) * (d.h1.clonebytes() + uint64_t{ops} * 8 + (uint64_t{1} << 16)) + rooms * held * LINEBYTES;
}

// The slices of the keys that the parts' states are built in: one for each
// part; or where each slice is settled as it is built, a power of two of
// them, so that each is a whole subtree of the tree, and four times as
// many as the parts or more, so that threads that take them as they come
// end within about a slice of each other.
unsigned slicesfor(unsigned parts, int32_t k, bool settled) {
  if (!settled) return parts;
  return static_cast<unsigned>(std::min<size_t>(std::bit_ceil(size_t{parts}) * 4, static_cast<size_t>(k / BLOCK)));
}

// The first key of slice s of n: the slices are the key indices i with
// i n / K (rounded down) alike.
int32_t slicestart(int32_t k, unsigned s, unsigned n) { return static_cast<int32_t>((int64_t{k} * s + n - 1) / n); }

// Sorts the adds of ss[from, to) into t by the slice of n their keys fall in.
void sortadds(const oplog& ss, size_t from, size_t to, int32_t k, unsigned n, sorted& t) {
  std::fill(t.start.begin(), t.start.end(), 0);
  const auto slice = [&](int32_t key) { return static_cast<size_t>(int64_t{key} * n / k); };
  for (size_t i = from; i < to; ++i)
    if (ss.isadd(i)) ++t.start[slice(ss.key(i)) + 1];
  for (unsigned s = 0; s < n; ++s) t.start[s + 1] += t.start[s];
  std::vector<uint32_t>& at = t.start;  // each slice's next place, from its start: start[s] ends at the old start[s + 1]
  for (size_t i = from; i < to; ++i)
    if (ss.isadd(i)) {
      const int32_t key = ss.key(i);
      t.adds[at[slice(key)]++] = static_cast<uint32_t>(key) | uint64_t{static_cast<uint32_t>(ss.w(i))} << 32;
    }
  // start[s] now holds slice s's end, which is slice s + 1's start.
  for (unsigned s = n; s > 0; --s) t.start[s] = t.start[s - 1];
  t.start[0] = 0;
}

size_t partops(size_t window, unsigned n) { return window / n + 1; }
// The queries a part's room holds: where the log has more than one window
// of up to longest operations, a quarter more than an even part's, so that
// parts sized by the speeds their processors showed still fit. A log of one
// window is cut before any part has shown its speed.
size_t roomops(size_t window, size_t longest, size_t ops, unsigned n) {
  return partops(window, n) + (ops > longest ? partops(window, n) / 4 : 0);
}

// The operations in a nanosecond of ops replayed since began.
double speedof(size_t ops, int64_t began) { return static_cast<double>(std::max<size_t>(ops, 1)) / static_cast<double>(std::max<int64_t>(now() - began, 1)); }

}  // namespace

plan planreplay(unsigned parts, size_t window, uint64_t room, size_t ops, const distindex& d, int overlap) {
  if (parts <= 1 || ops == 0) return {};
  plan p{std::min<unsigned>(parts, static_cast<unsigned>(std::min<size_t>(ops, UINT32_MAX))), window};
  // Held answers are at most a line an operation; a window holds what the
  // room and HELD allow (half of it in each room where writing overlaps),
  // and never so little that a part's setup, which costs a pass over the
  // keys, outweighs its replay. On a large key table a window holds more,
  // 16 bytes of answers a key, so that the passes over the keys, every
  // part's each window, do not outweigh the replay. Writing overlaps where
  // the log has more than one such window and a window is four times the
  // keys or more, or where the parts take every processor; it then takes
  // one of the parts' threads. Without it, one thread writes a window's
  // answers while the others wait for the next window's passes.
  const uint64_t held = std::min(std::max(HELD, uint64_t{16} * static_cast<uint64_t>(d.h1.k())), room / 4);
  const auto fit = [&](uint64_t bytes, unsigned n) { return std::max<size_t>(static_cast<size_t>(bytes / LINEBYTES), LEAST * n); };
  const bool chosen = overlap < 0;
  if (chosen) {
    const size_t w = p.window != 0 ? p.window : fit(held / 2, p.parts);
    overlap = p.parts >= 3 && ops > w && (w / 4 >= static_cast<size_t>(d.h1.k()) || p.parts >= processors());
  }
  // The plan with writing beside the replay or without, in windows of
  // length operations (0: as the held answers' room sets them), its parts
  // as many as the room holds.
  const auto cut = [&](bool beside, size_t length) {
    plan q = p;
    q.overlap = beside;
    if (q.overlap && q.parts >= 3) --q.parts;
    if (q.window == 0) q.window = length != 0 ? length : fit(q.overlap ? held / 2 : held, q.parts);
    q.longest = q.window * STRETCH;
    while (q.parts > 1 && partbytes(d, q.parts, roomops(q.window, q.longest, ops, q.parts), partops(q.longest, q.parts), q.overlap) > room)
      --q.parts;
    return q;
  };
  plan q = cut(overlap != 0, 0);
  // Where the room holds fewer parts than there are threads for, writing
  // beside the replay, whose second set of rooms would take the room of
  // more parts, is left out unless asked for: in the longer windows that
  // its room leaves, or in as short ones where those hold more parts.
  if (chosen && q.overlap && q.parts + 1 < p.parts) {
    plan r = cut(false, 0);
    if (const plan shorter = cut(false, q.window); shorter.parts > r.parts) r = shorter;
    if (r.parts > q.parts) q = r;
  }
  if (q.parts <= 1) return {};
  return q;
}

struct replayer::state {
  std::vector<std::unique_ptr<part>> own;   // own[c]: part c's, c >= 1
  std::vector<std::unique_ptr<sorted>> by;  // by[c]: part c's adds, for part c + 1
  unsigned slices = 1;                      // of the keys, which the parts' states are built in
  // Whether the passes settle each slice of a part's state as they build
  // it, while it is in the builder's cache, leaving the part's thread only
  // the levels above the slices: on a tree larger than a processor's own
  // caches, whose settle on the part's thread would read it all again from
  // memory. A smaller one each part's thread settles itself, and then
  // replays on lines its own caches hold.
  bool sliced = false;
  std::vector<size_t> edge;                 // the window's parts: part c is ss[edge[c], edge[c + 1])
  // Part c's speed, in operations a nanosecond, as its thread showed it in
  // the windows before (0: not yet), and the processor that thread ran on.
  std::vector<double> speed;
  std::vector<int> where;
  std::vector<double> shown;  // this window's: part c's speed, 0 where its thread replayed too little to tell
  std::vector<int> seen;      // and the processor each part's thread took it on
  std::unique_ptr<std::atomic<bool>[]> taken;  // taken[c]: a thread has taken part c (c = n: the writing) this window
  std::unique_ptr<heldsink> first[2];          // part 0's rooms, where writing overlaps
  size_t room = 0;                             // the queries each part's room holds
};

replayer::replayer(distindex& d, plan p, size_t ops, sink& out)
    : d_(d), out_(out), first_(out_), window_(std::max<size_t>(p.window == 0 ? ops : std::min(p.window, ops), 1)),
      longest_(std::max(window_, std::min(p.longest, ops))), n_(std::max(1U, p.parts)), overlap_(p.overlap),
      ps_(std::make_unique<state>()) {
  // Every part's memory, had before the first answer: where it cannot be,
  // half as many parts, down to one, which needs nothing more. The crew is
  // then started too, so that no job of the window allocates. The memory
  // is had on this thread, from the C library's heap of the thread that
  // built the log and the tree, and first touched on threads, each part's
  // state on a thread of its own, where most of the cost lies. Had on the
  // threads, from their own heaps, the parts after each window's first
  // replayed much slower in about half the runs, for reasons not found.
  while (n_ > 1) {
    try {
      ps_->own.clear();
      ps_->by.clear();
      ps_->own.resize(n_);
      ps_->by.resize(n_);
      ps_->edge.resize(n_ + 1);
      ps_->room = roomops(window_, longest_, ops, n_);
      ps_->speed.assign(n_, 0);
      ps_->where.assign(n_ + 1, -1);
      ps_->shown.assign(n_, 0);
      ps_->seen.assign(n_ + 1, -1);
      ps_->taken = std::make_unique<std::atomic<bool>[]>(n_ + 1);
      if (overlap_)
        for (auto& room : ps_->first) room = std::make_unique<heldsink>(ps_->room * LINEBYTES);
      ps_->sliced = d.h1.large();
      ps_->slices = slicesfor(n_, d.h1.k(), ps_->sliced);
      for (unsigned c = 1; c < n_; ++c) {
        ps_->own[c] = std::make_unique<part>(d, ps_->room, overlap_, ps_->sliced ? ps_->slices : 0);
        ps_->by[c - 1] = std::make_unique<sorted>(partops(longest_, n_), ps_->slices);
      }
      each(n_, [&](unsigned c) {
        if (c != 0) zero(ps_->own[c]->d);
      });
      break;
    } catch (const std::bad_alloc&) {
      ps_->own.clear();
      ps_->by.clear();
      for (auto& room : ps_->first) room.reset();
      n_ /= 2;
    }
  }
  overlap_ = overlap_ && n_ > 1;
}

replayer::~replayer() = default;

// The replay, a window at a time, in four steps:
// 1. cut: the window's operations and its n parts' edges, sized so that
//    every part's sorted adds and held answers fit the room had for them;
// 2. build: part c's state, for c >= 1, takes the weights of part c - 1's
//    and part c - 1's adds, so that it holds the weights of every add
//    before part c; part 0 runs on d;
// 3. replay: the parts at once, each on its own state and thread, part 0
//    writing as it goes and the others holding their answers; or, where
//    writing overlaps, every part holding its answers, in the room the
//    window before did not use, while one more thread writes that
//    window's;
// 4. d takes the state at the window's end, the last part's.
// Without overlap, the answers a window held are written as the next one
// builds.
bool replayer::feed(const oplog& ss, size_t from, size_t to) {
  if (n_ <= 1) return (written_ = written_ && replayrange(d_, ss, from, to, first_)) || failed();
  for (size_t at = from; at < to && written_;) {
    const size_t len = cut(ss, at, to);
    build(ss);
    if (!written_ || !replaywindow(ss)) return failed();
    at += len;
  }
  return written_ || failed();
}

// A window from at, its parts' edges in the state: as long as longest_
// where its even parts fit, else halved down to window_, whose even parts
// always fit. It is then cut by the speeds its parts' threads showed, each
// part held between half and six fifths of an even share, where every part
// has shown its speed and its parts still fit so: processors here differ
// in speed, and a window otherwise waits for the slowest.
size_t replayer::cut(const oplog& ss, size_t at, size_t to) {
  const unsigned n = n_;
  std::vector<size_t>& e = ps_->edge;
  const std::vector<double>& speeds = ps_->speed;
  size_t len = std::min(to - at, longest_);
  // Cuts e so, and says whether every part's sorted adds and every held
  // part's answers fit (part 0's are held where writing overlaps), an even
  // part's room at most for even parts.
  const auto cutparts = [&](bool byspeed) {
    if (byspeed) {
      double mean = 0;
      for (unsigned c = 0; c < n; ++c) mean += speeds[c] / n;
      const auto share = [&](unsigned c) { return std::clamp(speeds[c] / mean, 0.5, 1.2); };
      double total = 0, upto = 0;
      for (unsigned c = 0; c < n; ++c) total += share(c);
      e[0] = at;
      for (unsigned c = 1; c < n; ++c) {
        upto += share(c - 1);
        e[c] = std::max(e[c - 1], at + std::min(len, static_cast<size_t>(static_cast<double>(len) * upto / total)));
      }
      e[n] = at + len;
    } else {
      for (unsigned c = 0; c <= n; ++c) e[c] = at + len * c / n;
    }
    const size_t room = byspeed ? ps_->room : partops(window_, n);
    for (unsigned c = 0; c < n; ++c) {
      const size_t adds = ss.adds(e[c], e[c + 1]);
      if (c + 1 < n && adds > partops(longest_, n)) return false;
      if ((overlap_ || c != 0) && e[c + 1] - e[c] - adds > room) return false;
    }
    return true;
  };
  while (len > window_ && !cutparts(false)) len = std::max(window_, len / 2);
  const bool known = std::all_of(speeds.begin(), speeds.end(), [](double v) { return v > 0; });
  if (!known || !cutparts(true)) cutparts(false);
  return len;
}

// Each part's adds sorted by the slice of keys they fall in, while the last
// part's thread writes the answers the window before held, unless writing
// overlaps the replay; then, slice by slice, part c's state takes part
// c - 1's weights (d's for c = 1) and part c - 1's adds, part after part:
// one pass over the keys for all the parts, which on a large tree also
// settles each part's slice.
void replayer::build(const oplog& ss) {
  const unsigned n = n_, m = ps_->slices;
  const int32_t k = d_.h1.k();
  const std::vector<size_t>& edge = ps_->edge;
  each(n, [&](unsigned c) {
    if (c + 1 < n) sortadds(ss, edge[c], edge[c + 1], k, m, *ps_->by[c]);
    else if (holding_ && !overlap_) give(0);
    if (c != 0 && ps_->sliced) presettle(ps_->own[c]->d);
  });
  // The slices taken as they come: a slice of one part's weights is copied
  // to the next while it is in the thread's cache.
  std::atomic<unsigned> next{0};
  each(n, [&](unsigned) {
    for (unsigned s; (s = next.fetch_add(1, std::memory_order_relaxed)) < m;) {
      const int32_t lo = slicestart(k, s, m), hi = slicestart(k, s + 1, m);
      for (unsigned c = 1; c < n; ++c) {
        part& to = *ps_->own[c];
        pass(to.d, c == 1 ? d_ : ps_->own[c - 1]->d, lo, hi);
        const sorted& a = *ps_->by[c - 1];
        for (uint32_t j = a.start[s]; j < a.start[s + 1]; ++j)
          place(to.d, static_cast<int32_t>(static_cast<uint32_t>(a.adds[j])), static_cast<int32_t>(static_cast<uint32_t>(a.adds[j] >> 32)));
        if (ps_->sliced) to.sums[s] = settleslice(to.d, lo, hi);
      }
    }
  });
}

// The window's parts, each on a thread of its own, and where writing
// overlaps one more thread, which writes the window before's answers: a
// thread takes the part that ran on its processor in the window before,
// which is sized by the speed shown there, else the first not yet taken.
bool replayer::replaywindow(const oplog& ss) {
  state& ps = *ps_;
  const unsigned n = n_, roles = n + overlap_;
  const unsigned side = overlap_ ? 1 - side_ : 0;  // the room this window's answers take
  const std::vector<size_t>& edge = ps.edge;
  if (overlap_) {
    first_.into(*ps.first[side]);
    for (unsigned c = 1; c < n; ++c) ps.own[c]->pr.into(ps.own[c]->held[side]);
  }
  for (unsigned c = 0; c < roles; ++c) ps.taken[c].store(false, std::memory_order_relaxed);
  const auto take = [&](int here) {
    if (here >= 0)
      for (unsigned c = 0; c < roles; ++c)
        if (ps.where[c] == here && !ps.taken[c].exchange(true, std::memory_order_relaxed)) return c;
    for (unsigned c = 0;; ++c)
      if (!ps.taken[c].exchange(true, std::memory_order_relaxed)) return c;  // one is left for each job
  };
  each(roles, [&](unsigned) {
    const int here = processorhere();
    const unsigned c = take(here);
    ps.seen[c] = here;
    if (c == n) {
      if (holding_) give(1 - side);
      return;
    }
    distindex& t = c == 0 ? d_ : ps.own[c]->d;
    if (c == 0) warm(d_);  // the state the passes left in other threads' caches
    else if (ps.sliced) settleslices(t, ps.own[c]->sums.data(), ps.slices);
    else settle(t);
    const int64_t began = now();
    const bool ok = replayrange(t, ss, edge[c], edge[c + 1], c == 0 ? first_ : ps.own[c]->pr);
    if (c == 0 && !overlap_) written_ = ok;  // a room always has room
    ps.shown[c] = edge[c + 1] - edge[c] >= SHOWN ? speedof(edge[c + 1] - edge[c], began) : 0;
  });
  // What each part's thread showed counts for half of its speed.
  for (unsigned c = 0; c < n; ++c)
    if (const double v = ps.shown[c]; v > 0) ps.speed[c] = ps.speed[c] > 0 ? (ps.speed[c] + v) / 2 : v;
  ps.where = ps.seen;
  if (!written_) return false;
  holding_ = true;
  side_ = side;
  adopt(d_, ps.own[n - 1]->d);
  return true;
}

bool replayer::keeperr::write(const char* buf, size_t n) {
  if (to_.write(buf, n)) return true;
  err_.store(errno != 0 ? errno : EIO);
  return false;
}

bool replayer::failed() {
  if (const int e = out_.err(); e != 0) errno = e;
  return false;
}

void replayer::give(unsigned side) {
  if (overlap_ && written_) written_ = ps_->first[side]->give(out_);
  for (unsigned c = 1; c < n_ && written_; ++c) written_ = ps_->own[c]->held[side].give(out_);
  holding_ = false;
}

bool replayer::finish() {
  if (holding_) give(side_);
  return written_ || failed();
}

bool replay(distindex& d, const oplog& ss, plan p, sink& out) {
  replayer r(d, p, ss.size(), out);
  return r.feed(ss, 0, ss.size()) && r.finish();
}

}  // namespace ct
