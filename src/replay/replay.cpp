#include "replay/replay.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "base/each.h"
#include "base/machine.h"
#include "base/meter.h"
#include "replay/claim.h"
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
  constexpr size_t AHEAD = 16;
  for (size_t i = from; i < to; ++i) {
    if (ss.isadd(i)) {
      if (ahead - i > AHEAD && ss.isadd(i + AHEAD)) d.h1.prefetch(ss.key(i + AHEAD));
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

// Places the adds of ss[from, to) on d, which then holds the weights of
// every add before to: the queries are left to whoever answers them.
void addsof(distindex& d, const oplog& ss, size_t from, size_t to) {
  constexpr size_t AHEAD = 16;
  for (size_t i = from; i < to; ++i)
    if (ss.isadd(i)) {
      if (to - i > AHEAD && ss.isadd(i + AHEAD)) d.h1.prefetch(ss.key(i + AHEAD));
      apply(d, ss, i);
    }
}

// A part's claim, and what the window's threads learn of it, on a cache
// line of its own.
struct alignas(64) slot {
  claim share;
  std::atomic<int64_t> began{0};    // when the own thread began the part, in nanoseconds of now(); 0: not yet
  std::atomic<bool> ended{false};   // the own thread has ended its share, its lines flushed
  std::atomic<bool> tailed{false};  // and the follower the part's rest, where it took one
};

// The steady clock in nanoseconds, never 0.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count() | 1;
}
constexpr uint32_t GRAIN = 256;       // operations a part's own thread takes at a time
constexpr uint32_t LEASTTAIL = 1024;  // operations a rest taken over holds, at least

// The share of a part of size operations that its own thread starts with:
// all of it, unless a plan's seed asks for hand-offs, as the tests do. A
// third of the parts are then passed, a third end anywhere and leave the
// rest to the follower, and a third are left to the threads' speeds, each
// picked from the seed, the window and the part.
claim::seen planned(uint64_t seed, uint64_t window, unsigned c, uint32_t size) {
  if (seed == 0) return {0, size, false};
  uint64_t h = seed * 0x9E3779B97F4A7C15 + window * 0xBF58476D1CE4E5B9 + c * 0x94D049BB133111EB;
  h ^= h >> 31;
  h *= 0xD6E8FEB86659FD93;
  h ^= h >> 32;
  switch (h % 3) {
    case 0: return {0, size, true};
    case 1: return {0, static_cast<uint32_t>((h >> 2) % (uint64_t{size} + 1)), false};
    default: return {0, size, false};
  }
}

// A part after a window's first: a state of its own, and its answers held
// until the parts before it have written theirs, in room had at once for the
// longest lines of its operations; in two such rooms where writing overlaps
// the next window.
struct part {
  distindex d;
  heldsink held[2];
  printer pr;
  // Its memory is had, not touched: zero(d) touches its state.
  part(const distindex& from, size_t ops, bool two)
      : held{heldsink(ops * LINEBYTES), heldsink(two ? ops * LINEBYTES : 0)}, pr(held[0]) {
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
  // keys, outweighs its replay. Writing overlaps where the log has more
  // than one such window and a window is four times the keys or more, or
  // where the parts take every processor, so that no thread would write a
  // window's answers beside the next one's passes; it then takes one of
  // the parts' threads. Where the parts take every processor, the answers
  // are otherwise written by one thread while the others wait, and writing
  // them beside the replay pays though the windows are then half as long,
  // each a pass over the keys.
  // On a large key table a window holds more, 16 bytes of answers a key,
  // so that the passes over the keys, every part's each window, do not
  // outweigh the replay.
  const uint64_t held = std::min(std::max(HELD, uint64_t{16} * static_cast<uint64_t>(d.h1.k())), room / 4);
  const auto fit = [&](uint64_t bytes) { return std::max<size_t>(static_cast<size_t>(bytes / LINEBYTES), LEAST * p.parts); };
  if (overlap < 0) {
    const size_t w = p.window != 0 ? p.window : fit(held / 2);
    overlap = p.parts >= 3 && ops > w && (w / 4 >= static_cast<size_t>(d.h1.k()) || p.parts >= processors());
  }
  p.overlap = overlap != 0;
  if (p.overlap && p.parts >= 3) --p.parts;
  if (p.window == 0) p.window = fit(p.overlap ? held / 2 : held);
  p.longest = p.window * STRETCH;
  while (p.parts > 1 && partbytes(d, p.parts, roomops(p.window, p.longest, ops, p.parts), partops(p.longest, p.parts), p.overlap) > room)
    --p.parts;
  if (p.parts <= 1) return {};
  return p;
}

struct replayer::state {
  std::unique_ptr<slot[]> claims;  // claims[c]: part c's
  std::vector<std::unique_ptr<part>> own;
  std::vector<std::unique_ptr<sorted>> by;  // by[c]: part c's adds, for part c + 1
  std::vector<size_t> edge;
  // The next window, where the writing thread cut it and sorted its adds
  // ahead: where it begins (SIZE_MAX: no such window), its length and
  // edges, and the parts whose adds are sorted.
  size_t nextat = SIZE_MAX, nextlen = 0;
  std::vector<size_t> next;
  unsigned nextsorted = 0;
  // Part c's speed, in operations a nanosecond, as its thread showed it in
  // the windows before (0: not yet), and the processor that thread ran on;
  // where[n]: the writing thread's.
  std::vector<double> speed;
  std::vector<int> where;
  std::vector<double> shown;  // this window's: part c's speed, 0 where its thread replayed too little to tell
  std::vector<int> seen;      // and the processor each part's thread took it on
  std::unique_ptr<std::atomic<bool>[]> taken;  // taken[r]: a thread has taken part r (r = n: the writing) this window
  std::unique_ptr<heldsink> first[2];  // part 0's rooms, where writing overlaps
  size_t room = 0;                     // the queries each room holds
  uint64_t windows = 0;                // windows begun
};

replayer::replayer(distindex& d, plan p, size_t ops, sink& out)
    : d_(d), out_(out), first_(out_), window_(std::max<size_t>(p.window == 0 ? ops : std::min(p.window, ops), 1)),
      longest_(std::max(window_, std::min(p.longest, ops))), n_(std::max(1U, p.parts)), overlap_(p.overlap),
      handoffs_(p.handoffs), spare_(n_ < processors()), ps_(std::make_unique<state>()), left_(ops) {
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
      ps_->claims = std::make_unique<slot[]>(n_);
      ps_->own.resize(n_);
      ps_->by.resize(n_);
      ps_->edge.resize(n_ + 1);
      ps_->room = roomops(window_, longest_, ops, n_);
      ps_->next.resize(n_ + 1);
      ps_->speed.assign(n_, 0);
      ps_->where.assign(n_ + 1, -1);
      ps_->shown.assign(n_, 0);
      ps_->seen.assign(n_ + 1, -1);
      ps_->taken = std::make_unique<std::atomic<bool>[]>(n_ + 1);
      if (overlap_)
        for (auto& room : ps_->first) room = std::make_unique<heldsink>(ps_->room * LINEBYTES);
      for (unsigned c = 1; c < n_; ++c) {
        ps_->own[c] = std::make_unique<part>(d, ps_->room, overlap_);
        ps_->by[c - 1] = std::make_unique<sorted>(partops(longest_, n_), n_);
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
// 3. replay: the parts at once, each on its own state and thread, a thread
//    that ends its part going on with the rest of the next (relay);
// 4. write: the parts' answers in part order, part 0's as it goes, the
//    others' held in their rooms: while the next window builds, or, where
//    writing overlaps, beside its replay, a room for each of the two.
// d then takes the state at the window's end.
bool replayer::feed(const oplog& ss, size_t from, size_t to) {
  if (n_ <= 1) return (written_ = written_ && replayrange(d_, ss, from, to, first_)) || failed();
  for (size_t at = from; at < to && written_;) {
    unsigned presorted = 0;
    const size_t len = take(ss, at, to, presorted);
    build(ss, presorted);
    if (!written_ || !replaywindow(ss, at + len, to)) return failed();
    at += len;
  }
  return written_ || failed();
}

size_t replayer::take(const oplog& ss, size_t at, size_t to, unsigned& presorted) {
  if (at == ps_->nextat) {
    std::swap(ps_->edge, ps_->next);
    presorted = ps_->nextsorted;
    return ps_->nextlen;
  }
  presorted = 0;
  return cut(ss, at, to, ps_->edge);
}

// A window from at, its edges in e: as long as longest_ where its even
// parts fit, else halved down to window_, whose even parts always fit. It
// is then cut by the speeds its parts' threads showed, each part held
// between half and six fifths of an even share, or, till every part has
// shown its speed, with part 0 four fifths of a part, where its parts still
// fit so: part 0 writes as it goes and no other thread takes its rest, so
// it is slower than the others, and every part's answers wait for it.
size_t replayer::cut(const oplog& ss, size_t at, size_t to, std::vector<size_t>& e) const {
  const unsigned n = n_;
  const std::vector<double>& speeds = ps_->speed;
  size_t len = std::min(to - at, longest_);
  enum how { EVEN, BYSPEED, SHORTER };
  // Cuts e so, and says whether every part's sorted adds and every held
  // part's answers fit, an even part's room at most for even parts.
  const auto cutparts = [&](how h) {
    if (h == BYSPEED) {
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
      const size_t first = h == SHORTER ? len * 4 / (5 * size_t{n}) : 0;
      for (unsigned c = 0; c <= n; ++c)
        e[c] = h == EVEN ? at + len * c / n : c == 0 ? at : at + first + (len - first) * (c - 1) / (n - 1);
    }
    const size_t room = h == EVEN ? partops(window_, n) : ps_->room;
    for (unsigned c = 0; c < n; ++c) {
      const size_t adds = ss.adds(e[c], e[c + 1]);
      if (c + 1 < n && adds > partops(longest_, n)) return false;
      if ((overlap_ || c != 0) && e[c + 1] - e[c] - adds > room) return false;
    }
    return true;
  };
  while (len > window_ && !cutparts(EVEN)) len = std::max(window_, len / 2);
  const bool known = std::all_of(speeds.begin(), speeds.end(), [](double v) { return v > 0; });
  if (!(known && cutparts(BYSPEED)) && !cutparts(SHORTER)) cutparts(EVEN);
  return len;
}

// Each part's adds sorted by the slice of keys they fall in (the first
// sorted ones already are); then, a slice of keys on each thread, part c's
// state takes part c - 1's weights (d's for c = 1) and part c - 1's adds,
// part after part: one pass over the keys for all the parts. The answers
// the window before held are written meanwhile, unless writing overlaps:
// by a thread of their own while the parts pass, the longer step, where a
// processor is left over, else by the last part's thread while the others
// sort.
void replayer::build(const oplog& ss, unsigned presorted) {
  const unsigned n = n_;
  const int32_t k = d_.h1.k();
  const std::vector<size_t>& edge = ps_->edge;
  const bool aside = holding_ && !overlap_ && spare_, besidesort = holding_ && !overlap_ && !aside;
  if (presorted + 1 < n || besidesort)
    each(n, [&](unsigned c) {
      if (c + 1 < n) {
        if (c >= presorted) sortadds(ss, edge[c], edge[c + 1], k, n, *ps_->by[c]);
      } else if (besidesort) {
        give(0);
      }
    });
  each(n + aside, [&](unsigned s) {
    if (s == n) {
      give(0);
      return;
    }
    const int32_t lo = slicestart(k, s, n), hi = slicestart(k, s + 1, n);
    for (unsigned c = 1; c < n; ++c) {
      distindex& t = ps_->own[c]->d;
      pass(t, c == 1 ? d_ : ps_->own[c - 1]->d, lo, hi);
      const sorted& a = *ps_->by[c - 1];
      for (uint32_t j = a.start[s]; j < a.start[s + 1]; ++j)
        place(t, static_cast<int32_t>(static_cast<uint32_t>(a.adds[j])), static_cast<int32_t>(static_cast<uint32_t>(a.adds[j] >> 32)));
    }
  });
}

// One window's replay, on a thread for each part and, where writing
// overlaps, one more that writes the window before's answers and then
// cuts the next window and sorts its adds while the parts replay.
//
// The relay: the thread that holds the state at a part's start once the
// part before has ended (its follower) may take the part's rest, where the
// part's own thread is still far from its end: it places the adds up to a
// cut and answers the queries after it, their lines in the part's room
// after the own thread's. The cut falls where both threads should end
// together, each at the speed it has shown, an add before the cut reckoned
// as 0.4 of an operation after it where the queries descend and a
// sixteenth of one where they bisect. Where the rest is not worth taking,
// the follower may pass the part instead: place all its adds, and so hold
// the next part's start before the part's own thread would, and go on to
// the next. Whichever thread ends the last part holds the window's end.
// Processors here differ in speed, and a window would otherwise wait for
// the slowest.
struct replayer::relay {
  replayer& r;
  const oplog& ss;
  const unsigned n;
  const std::vector<size_t>& edge;
  const unsigned side;  // the room the held answers take
  bool stealing;        // the threads relay: a claim holds every part
  // Threads that end their work while others still replay write the held
  // answers of the parts that have ended, in order: only in the log's last
  // window, since before it the next window's sort writes them on one
  // thread while the others sort, which costs the replay less.
  bool early;
  bool ahead;  // the writing thread cuts and sorts the next window
  distindex* last;  // the state at the window's end, once the parts have ended
  std::atomic<unsigned> working;      // parts whose threads have not ended their work
  std::atomic<unsigned> begun{0};     // parts whose threads have begun them
  std::atomic<bool> writing{false};   // a thread writes early
  std::atomic<unsigned> nextw{0};     // the first part not yet written, under writing
  std::atomic<bool> wfailed{false};   // a write failed, part 0's among them: nothing more is written
  std::atomic<unsigned> tosort{0};    // the next part whose adds the writing thread sorts
  std::atomic<unsigned> replaying;    // parts whose threads have not ended their work

  relay(replayer& rp, const oplog& log, size_t end, size_t to)
      : r(rp), ss(log), n(rp.n_), edge(rp.ps_->edge), side(rp.overlap_ ? 1 - rp.side_ : 0), last(&rp.ps_->own[n - 1]->d),
        working(n), replaying(n) {
    size_t partlen = 0;  // a part's operations, at most, which a claim must hold
    for (unsigned c = 0; c < n; ++c) partlen = std::max(partlen, edge[c + 1] - edge[c]);
    stealing = partlen < (size_t{1} << 31);
    const size_t len = edge[n] - edge[0];
    early = stealing && !r.overlap_ && len >= r.left_;
    r.left_ -= std::min(r.left_, len);
    ahead = r.overlap_ && end < to;
    const uint64_t window = r.ps_->windows++;
    for (unsigned c = 0; c < n && stealing; ++c) {
      slot& s = r.ps_->claims[c];
      const auto size = static_cast<uint32_t>(edge[c + 1] - edge[c]);
      const claim::seen p = c == 0 ? claim::seen{0, size, false} : planned(r.handoffs_, window, c, size);
      s.share.reset(p.end, p.passed);
      s.began.store(0, std::memory_order_relaxed);
      s.ended.store(false, std::memory_order_relaxed);
      s.tailed.store(false, std::memory_order_relaxed);
    }
    for (unsigned u = 0; u < n + r.overlap_; ++u) r.ps_->taken[u].store(false, std::memory_order_relaxed);
  }

  uint32_t size(unsigned c) const { return static_cast<uint32_t>(edge[c + 1] - edge[c]); }

  // Whether every line of part c is in its room (part 0's written, or
  // failed): its own thread has ended, and its follower, where it took the
  // part's rest. The share's end is final once the own thread has ended.
  bool complete(unsigned c) const {
    const slot& s = r.ps_->claims[c];
    if (!s.ended.load(std::memory_order_acquire)) return false;
    return s.share.look().end == size(c) || s.tailed.load(std::memory_order_acquire);
  }

  // Called by each part's thread as it ends its work: the early writing,
  // one thread at a time, from the first part not yet written. Once every
  // part has begun, the writer waits for the next part to end, as every
  // part left then runs on a thread of its own; before, a part not yet
  // begun may be the writer's own to run, where the system gave fewer
  // threads, and it leaves the rest to the next thread that ends. The last
  // thread leaves what is left to after the window.
  void writeon() {
    if (!early || working.fetch_sub(1, std::memory_order_acq_rel) == 1) return;
    while (!writing.exchange(true, std::memory_order_acquire)) {
      unsigned w = nextw.load(std::memory_order_relaxed);
      for (; w < n; ++w) {
        if (!complete(w)) {
          if (begun.load(std::memory_order_acquire) != n) break;
          while (!complete(w)) std::this_thread::yield();
        }
        if (wfailed.load(std::memory_order_relaxed) || (w != 0 && !r.ps_->own[w]->held[0].give(r.out_))) {
          wfailed.store(true, std::memory_order_relaxed);
          w = n;
          break;
        }
      }
      nextw.store(w, std::memory_order_relaxed);
      writing.store(false, std::memory_order_release);
      // A part that ended as this thread wrote found it writing and left.
      if (w == n || !complete(w)) return;
    }
  }

  // The follower, holding t, the state at part j's start, relays parts j,
  // j + 1, ... as far as they are worth it; pr, its printer, is given back
  // to home. speed: the operations it replayed of its own part, in a
  // nanosecond.
  void follow(unsigned j, distindex& t, printer& pr, sink& home, double speed) {
    for (; j < n; ++j) {
      slot& s = r.ps_->claims[j];
      const size_t start = edge[j];
      const uint32_t all = size(j);
      claim::seen x = s.share.look();
      while (!x.passed) {
        const uint32_t share = x.end;
        const double ratio = share == 0 ? 0 : convex(t) ? 0.4 : 1.0 / 16;
        const double addsat = share == 0 ? 0 : ratio * static_cast<double>(ss.adds(start, start + share)) / share;
        // The own thread goes on at the speed it has shown against this
        // thread's: rho, held between a quarter and four. One that has not
        // begun counts as a quarter as fast.
        const int64_t began = s.began.load(std::memory_order_relaxed), when = now();
        const double rho = std::clamp(began == 0 || when <= began ? 0.25 : static_cast<double>(x.took) / static_cast<double>(when - began) / speed, 0.25, 4.0);
        const double even = (static_cast<double>(x.took) + rho * share) / (1 + rho * (1 - addsat));
        const uint32_t at = std::max(static_cast<uint32_t>(std::min<double>(even, share)), x.took + GRAIN);
        if (share != 0 && at < share && share - at >= LEASTTAIL) {
          if (s.share.cut(x, at)) break;
          continue;
        }
        // A rest left to this thread already is not passed; an empty part
        // is its own thread's to go on from, ended at once with the state
        // this thread holds.
        const bool pass = j + 1 < n && share == all && x.took < share &&
                          ratio * static_cast<double>(ss.adds(start, start + share)) < (share - x.took) / rho;
        if (!pass || s.share.pass(x)) break;
      }
      if (x.passed) {
        addsof(t, ss, start, start + all);
        continue;
      }
      if (x.end == all) return;  // part j's own thread ends it, and goes on
      addsof(t, ss, start, start + x.end);
      // The own thread's lines end within a line a query of its share.
      pr.into(r.ps_->own[j]->held[side].tail((x.end - ss.adds(start, start + x.end)) * LINEBYTES));
      replayops(t, ss, start + x.end, start + all, start + all, pr);
      pr.flush();  // a room always has room
      s.tailed.store(true, std::memory_order_release);
      pr.into(home);
    }
    last = &t;
  }

  // The part for a thread on processor here: the one that ran there in the
  // window before, which is sized by the speed shown there, else the first
  // not yet taken.
  unsigned role(int here) {
    const unsigned roles = n + r.overlap_;
    if (here >= 0)
      for (unsigned u = 0; u < roles; ++u)
        if (r.ps_->where[u] == here && !r.ps_->taken[u].exchange(true, std::memory_order_relaxed)) return u;
    for (unsigned u = 0;; ++u)
      if (!r.ps_->taken[u].exchange(true, std::memory_order_relaxed)) return u;  // one is left for each job
  }

  // Part c's speed, shown over ops operations from began.
  void show(unsigned c, size_t ops, int64_t began) { r.ps_->shown[c] = ops >= LEASTTAIL ? speedof(ops, began) : 0; }

  // The work of the thread that takes role c.
  void run(unsigned c) {
    state& ps = *r.ps_;
    if (c == n) {
      if (r.holding_) r.give(1 - side);
      // Sorted once the parts have ended, a part's adds would hold up the
      // next window; sorted here, they cost nothing where the window's
      // parts still replay.
      for (unsigned j; ahead && replaying.load(std::memory_order_relaxed) != 0 && (j = tosort.fetch_add(1)) + 1 < n;)
        sortadds(ss, ps.next[j], ps.next[j + 1], r.d_.h1.k(), n, *ps.by[j]);
      return;
    }
    struct leaving {
      std::atomic<unsigned>& n;
      ~leaving() { n.fetch_sub(1, std::memory_order_relaxed); }
    } gone{replaying};
    begun.fetch_add(1, std::memory_order_release);
    if (c == 0) {
      warm(r.d_);
      const int64_t began = now();
      const bool ok = replayrange(r.d_, ss, edge[0], edge[1], r.first_);
      show(0, edge[1] - edge[0], began);
      if (!r.overlap_) r.written_ = ok;  // a room, where writing overlaps, always has room
      if (!stealing) return;
      if (!ok) wfailed.store(true, std::memory_order_relaxed);  // nothing more is written
      ps.claims[0].ended.store(true, std::memory_order_release);
      follow(1, r.d_, r.first_, r.overlap_ ? static_cast<sink&>(*ps.first[side]) : r.out_, speedof(edge[1] - edge[0], began));
      writeon();
      return;
    }
    part& p = *ps.own[c];
    settle(p.d);
    const int64_t began = now();
    if (!stealing) {
      replayrange(p.d, ss, edge[c], edge[c + 1], p.pr);
      show(c, edge[c + 1] - edge[c], began);
      return;
    }
    slot& s = ps.claims[c];
    s.began.store(began, std::memory_order_relaxed);
    claim::seen x;
    for (uint32_t from, to; s.share.take(GRAIN, from, to, x);) replayops(p.d, ss, edge[c] + from, edge[c] + to, edge[c] + x.end, p.pr);
    p.pr.flush();  // a room always has room
    s.ended.store(true, std::memory_order_release);
    show(c, x.end, began);
    if (x.end == size(c) && !x.passed) follow(c + 1, p.d, p.pr, p.held[side], speedof(x.end, began));
    writeon();
  }
};

// Replays the window cut in edge, which ends at end, of a feed up to to.
bool replayer::replaywindow(const oplog& ss, size_t end, size_t to) {
  state& ps = *ps_;
  const unsigned n = n_;
  relay w(*this, ss, end, to);
  if (overlap_) {
    first_.into(*ps.first[w.side]);
    for (unsigned c = 1; c < n; ++c) ps.own[c]->pr.into(ps.own[c]->held[w.side]);
  }
  ps.nextat = w.ahead ? end : SIZE_MAX;
  if (w.ahead) ps.nextlen = cut(ss, end, to, ps.next);
  each(n + overlap_, [&](unsigned) {
    const int here = processorhere();
    const unsigned c = w.role(here);
    ps.seen[c] = here;
    w.run(c);
  });
  ps.nextsorted = std::min(w.tosort.load(), n - 1);
  // What each part's thread showed counts for half of its speed.
  for (unsigned c = 0; c < n; ++c)
    if (const double v = ps.shown[c]; v > 0) ps.speed[c] = ps.speed[c] > 0 ? (ps.speed[c] + v) / 2 : v;
  ps.where = ps.seen;
  if (w.wfailed.load()) written_ = false;
  if (!written_) return false;
  holding_ = true;
  side_ = w.side;
  if (w.last != &d_) adopt(d_, *w.last);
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
