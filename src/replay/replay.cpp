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

// A part's claim on its operations, a word on a cache line of its own: the
// operations from the part's start that its thread has taken (high half),
// and where the part ends (low half), which the thread that ends the part
// before may bring forward to take the rest itself.
struct alignas(64) claim {
  std::atomic<uint64_t> w{0};
  std::atomic<bool> decided{false};  // the part before has ended, and its thread has taken this part's rest or not
  std::atomic<int64_t> began{0};     // when the part's thread began its replay, in nanoseconds of now(); 0: not yet
  std::atomic<bool> ended{false};    // the part's thread has ended its share of the part, its lines flushed
  std::atomic<bool> tailed{false};   // and the thread that took the part's rest, if one did
};

// The steady clock in nanoseconds, never 0.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count() | 1;
}
constexpr uint32_t GRAIN = 256;   // operations a part's thread takes at a time
constexpr uint32_t LEASTTAIL = 1024;  // operations a tail taken from a part holds, at least

uint64_t claimword(uint32_t took, uint32_t end) { return uint64_t{took} << 32 | end; }
// In a claim's word: the thread that ended the part before has gone on
// past this part, placing its adds, and this part's thread, once it has
// ended the part, does not go on. A part then holds fewer than 2^31
// operations.
constexpr uint64_t PASSED = uint64_t{1} << 63;
uint32_t tookof(uint64_t x) { return static_cast<uint32_t>(x >> 32) & 0x7FFFFFFF; }

// Replays the operations of a part that starts at from, on d, grain
// operations at a time as they are claimed, until the claim's end; returns
// that end, as an offset from from, and in passed whether the thread of the
// part before has gone on past it. Answers go to pr, flushed: a part's
// room, which always has room.
uint32_t replayclaimed(distindex& d, const oplog& ss, size_t from, claim& c, printer& pr, uint32_t grain, bool& passed) {
  uint64_t x = c.w.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t took, end, next;
    do {
      took = tookof(x);
      end = static_cast<uint32_t>(x);
      if (took == end) {
        pr.flush();
        passed = (x & PASSED) != 0;
        return end;
      }
      next = took + std::min(grain, end - took);
    } while (!c.w.compare_exchange_weak(x, claimword(next, end) | (x & PASSED), std::memory_order_acq_rel));
    // Passed later, the word no longer holds x, and the next claim reads it.
    replayops(d, ss, from + took, from + next, from + end, pr);
    x = claimword(next, end) | (x & PASSED);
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
  std::unique_ptr<claim[]> claims;  // claims[c]: part c's, c >= 1
  std::vector<std::unique_ptr<part>> own;
  std::vector<std::unique_ptr<sorted>> by;  // by[c]: part c's adds, for part c + 1
  std::vector<size_t> edge;
  std::vector<size_t> next;  // the next window's edges, where its adds are sorted ahead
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
};

replayer::replayer(distindex& d, plan p, size_t ops, sink& out)
    : d_(d), out_(out), first_(out_), window_(std::max<size_t>(p.window == 0 ? ops : std::min(p.window, ops), 1)),
      longest_(std::max(window_, std::min(p.longest, ops))), n_(std::max(1U, p.parts)), overlap_(p.overlap), steal_(p.steal),
      spare_(n_ < processors()), ps_(std::make_unique<state>()), left_(ops) {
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
      ps_->claims = std::make_unique<claim[]>(n_);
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

bool replayer::feed(const oplog& ss, size_t from, size_t to) {
  if (n_ <= 1) return (written_ = written_ && replayrange(d_, ss, from, to, first_)) || failed();
  // Each window is cut into n parts. The first, part 0, runs on d and
  // writes as it goes; part c runs on a state of its own. Each part first
  // sorts its adds by the slice of keys they fall in. Then, a slice on each
  // thread, part c's state takes part c - 1's weights (d's for c = 1) and
  // part c - 1's adds, part after part, so that it holds the weights of
  // every add before it: one pass over the keys for all the parts. Then
  // each part settles its state and replays, and the state of the thread
  // that ends the last part (see below) is the window's end, which d then
  // takes. The answers a window held are written while the next one sorts
  // and passes, which leave them alone; or, where writing overlaps, every
  // part holds its answers, in the room the window before did not use,
  // while one more thread writes that window's.
  const unsigned n = n_;
  distindex& d = d_;
  auto& own = ps_->own;
  auto& by = ps_->by;
  auto& edge = ps_->edge;
  const int32_t k = d.h1.k();
  // Part 0 replays on the window's state, which the threads that made it
  // left in their caches, and writes its answers as it goes, and no other
  // thread can take its rest: it is slower than the parts after it, and
  // every part's answers wait for it. Processors here also differ in
  // speed, and go on doing so. Once every part has shown its speed, a
  // window's parts are sized by those speeds, each held between half and
  // six fifths of an even share, and its threads take each part on the
  // processor it ran on before; till then part 0 takes four fifths of a
  // part and the others the rest evenly. cutparts
  // cuts even parts (EVEN), parts by speed (BYSPEED) or a shorter part 0
  // (SHORTER), and says whether every part's sorted adds and every held
  // part's answers fit in the room had for them, an even part's at most
  // for even parts. Even parts of window_ operations always fit. A window
  // longer than window_ stands where its even parts fit; else it is
  // halved, down to window_. It is then cut by speed, or else with a
  // shorter part 0, where its parts still fit so. cutwindow cuts the
  // window from at so, its edges in e, and returns its length.
  const auto& speeds = ps_->speed;
  const auto cutwindow = [&](size_t at, std::vector<size_t>& e) {
    size_t len = std::min(to - at, longest_);
    enum cut { EVEN, BYSPEED, SHORTER };
    const auto cutparts = [&](cut how) {
      if (how == BYSPEED) {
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
        const size_t first = how == SHORTER ? len * 4 / (5 * size_t{n}) : 0;
        for (unsigned c = 0; c <= n; ++c)
          e[c] = how == EVEN ? at + len * c / n : c == 0 ? at : at + first + (len - first) * (c - 1) / (n - 1);
      }
      const size_t room = how == EVEN ? partops(window_, n) : ps_->room;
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
  };
  // Where writing overlaps, its thread, once it has written the window
  // before's answers, sorts the next window's adds, part after part, while
  // the parts replay: sortedahead is how many of them it sorted, for the
  // window from sortedat.
  size_t sortedat = SIZE_MAX, nextlen = 0;
  unsigned sortedahead = 0;
  for (size_t at = from, end; at < to && written_; at = end) {
    size_t len;
    unsigned presorted = 0;
    if (at == sortedat) {
      std::swap(edge, ps_->next);
      len = nextlen;
      presorted = sortedahead;
    } else {
      len = cutwindow(at, edge);
    }
    const unsigned side = overlap_ ? 1 - side_ : 0;  // the room this window's answers take
    end = at + len;
    // Where a processor is left over, the held answers are written by a
    // thread of their own while the parts pass, the longer phase; else by
    // the last part's thread while the others sort.
    const bool aside = holding_ && !overlap_ && spare_;
    if (presorted + 1 < n || (holding_ && !overlap_ && !aside))
      each(n, [&](unsigned c) {
        if (c + 1 < n) {
          if (c >= presorted) sortadds(ss, edge[c], edge[c + 1], k, n, *by[c]);
        } else if (holding_ && !overlap_ && !aside) {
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
        distindex& t = own[c]->d;
        pass(t, c == 1 ? d : own[c - 1]->d, lo, hi);
        const sorted& a = *by[c - 1];
        for (uint32_t j = a.start[s]; j < a.start[s + 1]; ++j)
          place(t, static_cast<int32_t>(static_cast<uint32_t>(a.adds[j])), static_cast<int32_t>(static_cast<uint32_t>(a.adds[j] >> 32)));
      }
    });
    if (!written_) return failed();
    if (overlap_) {
      first_.into(*ps_->first[side]);
      for (unsigned c = 1; c < n; ++c) own[c]->pr.into(own[c]->held[side]);
    }
    // A thread that ends a part where the next part's thread is still far
    // from its end holds the state that part started from, and takes the
    // rest of it: it places the adds up to a cut and answers the queries
    // after it, their lines placed in that part's room after the part's
    // own, which then ends at the cut. The cut falls where both threads
    // should end together, each at the speed it has shown so far (a part's
    // thread its speed on the part, the other its speed on its own part),
    // an add before the cut reckoned as 0.4 of an operation after it where
    // the queries descend (an add costs about a quarter of a descending
    // query) and a sixteenth of one where the queries bisect. It then goes
    // on to the part after, and whichever thread ends the last part holds
    // the window's end. Processors here differ in speed, and a window
    // otherwise waits for the slowest.
    size_t partlen = 0;  // a part's operations, at most, which a claim's halves must hold
    for (unsigned c = 0; c < n; ++c) partlen = std::max(partlen, edge[c + 1] - edge[c]);
    const bool stealing = steal_ != 0 && partlen < (size_t{1} << 31);
    const uint32_t grain = steal_ > 0 ? 1 : GRAIN, leasttail = steal_ > 0 ? 1 : LEASTTAIL;
    if (stealing)
      for (unsigned c = 0; c < n; ++c) {
        ps_->claims[c].w.store(claimword(0, static_cast<uint32_t>(edge[c + 1] - edge[c])), std::memory_order_relaxed);
        ps_->claims[c].decided.store(false, std::memory_order_relaxed);
        ps_->claims[c].began.store(0, std::memory_order_relaxed);
        ps_->claims[c].ended.store(false, std::memory_order_relaxed);
        ps_->claims[c].tailed.store(false, std::memory_order_relaxed);
      }
    distindex* last = &own[n - 1]->d;  // the state at the window's end, once the parts have ended
    const unsigned room = overlap_ ? side : 0;
    // A thread that has ended its work while others still replay writes the
    // held answers of the parts that have ended, in order, from the first
    // not yet written, one such thread at a time; they would otherwise all
    // wait for the window's end. Only the log's last window writes so:
    // before it, the next window's sort writes them on one thread while the
    // others sort, which costs the replay less. Once every part has begun,
    // the writer waits for the next part to end, as every part left then
    // runs on a thread of its own; before, a part not yet begun may be the
    // writer's own to run, where the system gave fewer threads, and it
    // leaves the rest to the next thread that ends. What is left is written
    // after the window, as before; a room written here is empty by then.
    const bool early = stealing && !overlap_ && len >= left_;
    left_ -= std::min(left_, len);
    std::atomic<unsigned> working{n};  // parts whose threads have not ended their work
    std::atomic<unsigned> begun{0};    // parts whose threads have begun them
    std::atomic<bool> writing{false};  // a thread writes
    std::atomic<unsigned> nextw{0};    // the first part not yet written, under writing
    std::atomic<bool> wfailed{false};  // a write failed, part 0's among them: nothing more is written
    // Whether every line of part c is in its room (part 0's written, or
    // failed): its thread has ended, and the thread that took its rest, if
    // any. Its end is final once its thread has ended, as a rest is taken
    // before.
    const auto complete = [&](unsigned c) {
      const claim& cl = ps_->claims[c];
      if (!cl.ended.load(std::memory_order_acquire)) return false;
      return static_cast<uint32_t>(cl.w.load(std::memory_order_relaxed)) == edge[c + 1] - edge[c] ||
             cl.tailed.load(std::memory_order_acquire);
    };
    const auto writeon = [&] {
      if (!early || working.fetch_sub(1, std::memory_order_acq_rel) == 1) return;  // the last leaves it to after the window
      while (!writing.exchange(true, std::memory_order_acquire)) {
        unsigned w = nextw.load(std::memory_order_relaxed);
        for (; w < n; ++w) {
          if (!complete(w)) {
            if (begun.load(std::memory_order_acquire) != n) break;
            while (!complete(w)) std::this_thread::yield();
          }
          if (wfailed.load(std::memory_order_relaxed) || (w != 0 && !own[w]->held[0].give(out_))) {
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
    };
    // The thread that holds t, the state at part j's start, takes parts
    // j, j + 1, ... as far as they are worth taking; pr, its printer, is
    // given back to home. speed: the operations it replayed of its own
    // part, in a nanosecond. A part whose rest is not worth taking it may
    // pass instead: it places the part's adds, which hold it the next
    // part's start before the part's thread, far from its end, would, and
    // goes on to the next, whose rest the part's thread would otherwise be
    // the only one to take. The part's thread then ends the part and stops.
    // Without it, a thread that ended its part beside a part about to end
    // stopped while slower parts further on ran alone.
    const auto follow = [&](unsigned j, distindex& t, printer& pr, sink& home, double speed) {
      for (; j < n; ++j) {
        claim& cl = ps_->claims[j];
        const size_t start = edge[j];
        uint64_t x = cl.w.load(std::memory_order_acquire);
        uint32_t took, cut, size;
        bool pass = false;
        for (;;) {
          took = tookof(x);
          size = static_cast<uint32_t>(x);
          const double r = steal_ > 0 || size == 0 ? 0 : convex(t) ? 0.4 : 1.0 / 16;
          const double ra = r == 0 ? 0 : r * static_cast<double>(ss.adds(start, start + size)) / size;
          // The part's thread goes on at the speed it has shown against
          // this thread's: rho, held between a quarter and four. One that
          // has not begun counts as a quarter as fast.
          double rho = 1;
          if (steal_ <= 0) {
            const int64_t began = cl.began.load(std::memory_order_relaxed), when = now();
            rho = began == 0 || when <= began ? 0.25 : static_cast<double>(took) / static_cast<double>(when - began) / speed;
            rho = std::clamp(rho, 0.25, 4.0);
          }
          const double even = (static_cast<double>(took) + rho * size) / (1 + rho * (1 - ra));
          cut = std::max(static_cast<uint32_t>(std::min<double>(even, size)), took + grain);
          // An empty part is its own thread's to go on from: ended at
          // once, it holds the state this thread holds. Asked to take over
          // whenever it can, a thread leaves one part in three to its
          // thread and passes one in three, so that the tests see each.
          const bool worth = size != 0 && cut < size && size - cut >= leasttail;
          if (steal_ > 0 ? worth && j % 3 == 0 : worth) {
            if (cl.w.compare_exchange_weak(x, claimword(took, cut), std::memory_order_acq_rel)) break;
            continue;
          }
          const bool ahead = j + 1 < n && took < size &&
                             (steal_ > 0 ? j % 3 == 2 : r * static_cast<double>(ss.adds(start, start + size)) < (size - took) / rho);
          if (!ahead) {
            cl.decided.store(true, std::memory_order_release);
            return;  // part j's thread ends it, and goes on
          }
          if (cl.w.compare_exchange_weak(x, x | PASSED, std::memory_order_acq_rel)) {
            pass = true;
            break;
          }
        }
        cl.decided.store(true, std::memory_order_release);
        if (pass) {
          addsof(t, ss, start, start + size);
          continue;
        }
        addsof(t, ss, start, start + cut);
        pr.into(own[j]->held[room].tail((cut - ss.adds(start, start + cut)) * LINEBYTES));
        replayops(t, ss, start + cut, start + size, start + size, pr);
        pr.flush();  // a room always has room
        cl.tailed.store(true, std::memory_order_release);
        pr.into(home);
      }
      last = &t;
    };
    const bool ahead = overlap_ && end < to;
    sortedat = ahead ? end : SIZE_MAX;
    if (ahead) nextlen = cutwindow(end, ps_->next);
    std::atomic<unsigned> tosort{0};     // the next part whose adds the writing thread sorts
    std::atomic<unsigned> replaying{n};  // parts whose threads have not ended their work
    // A thread takes the part that ran on its processor in the window
    // before, which is sized by the speed shown there, else the first part
    // not yet taken. Asked to take over whenever it can, a part waits for
    // the one before, which is therefore taken first: job u takes part u.
    const unsigned roles = n + overlap_;
    for (unsigned r = 0; r < roles; ++r) ps_->taken[r].store(false, std::memory_order_relaxed);
    const auto takerole = [&](int here) {
      if (here >= 0)
        for (unsigned r = 0; r < roles; ++r)
          if (ps_->where[r] == here && !ps_->taken[r].exchange(true, std::memory_order_relaxed)) return r;
      for (unsigned r = 0;; ++r)
        if (!ps_->taken[r].exchange(true, std::memory_order_relaxed)) return r;  // one is left for each job
    };
    // Part c's speed, shown over ops operations from began.
    const auto show = [&](unsigned c, size_t ops, int64_t began) {
      ps_->shown[c] = ops >= leasttail ? speedof(ops, began) : 0;
    };
    each(roles, [&](unsigned u) {
      const int here = processorhere();
      const unsigned c = steal_ > 0 ? u : takerole(here);
      ps_->seen[c] = here;
      if (c == n) {
        if (holding_) give(1 - side);
        // Sorted once the parts have ended, a part's adds would hold up the
        // next window; sorted here, they cost nothing where the window's
        // parts still replay.
        for (unsigned j; ahead && replaying.load(std::memory_order_relaxed) != 0 && (j = tosort.fetch_add(1)) + 1 < n;)
          sortadds(ss, ps_->next[j], ps_->next[j + 1], k, n, *by[j]);
        return;
      }
      struct leaving {
        std::atomic<unsigned>& n;
        ~leaving() { n.fetch_sub(1, std::memory_order_relaxed); }
      } gone{replaying};
      begun.fetch_add(1, std::memory_order_release);
      if (c == 0) {
        warm(d);
        const int64_t began = now();
        const bool ok = replayrange(d, ss, edge[0], edge[1], first_);
        show(0, edge[1] - edge[0], began);
        if (!overlap_) written_ = ok;  // a room, where writing overlaps, always has room
        if (!stealing) return;
        if (!ok) wfailed.store(true, std::memory_order_relaxed);  // nothing more is written
        ps_->claims[0].ended.store(true, std::memory_order_release);
        follow(1, d, first_, overlap_ ? static_cast<sink&>(*ps_->first[side]) : out_, speedof(edge[1] - edge[0], began));
        writeon();
        return;
      }
      settle(own[c]->d);
      if (!stealing) {
        const int64_t began = now();
        replayrange(own[c]->d, ss, edge[c], edge[c + 1], own[c]->pr);
        show(c, edge[c + 1] - edge[c], began);
        return;
      }
      const int64_t began = now();
      ps_->claims[c].began.store(began, std::memory_order_relaxed);
      // Asked to take over whenever it can, a part waits for the one before
      // to end, so that its rest is taken at every edge, the last part's
      // among them, as the tests need; the parts before it were taken
      // first, by threads that run.
      if (steal_ > 0)
        while (!ps_->claims[c].decided.load(std::memory_order_acquire)) std::this_thread::yield();
      bool passed = false;
      const uint32_t ended = replayclaimed(own[c]->d, ss, edge[c], ps_->claims[c], own[c]->pr, grain, passed);
      ps_->claims[c].ended.store(true, std::memory_order_release);
      show(c, ended, began);
      if (edge[c] + ended == edge[c + 1] && !passed) follow(c + 1, own[c]->d, own[c]->pr, own[c]->held[room], speedof(ended, began));
      writeon();
    });
    sortedahead = std::min(tosort.load(), n - 1);
    // What each part's thread showed counts for half of its speed.
    for (unsigned c = 0; c < n; ++c)
      if (const double v = ps_->shown[c]; v > 0) ps_->speed[c] = ps_->speed[c] > 0 ? (ps_->speed[c] + v) / 2 : v;
    ps_->where = ps_->seen;
    if (wfailed.load()) written_ = false;
    if (!written_) return failed();
    holding_ = true;
    side_ = side;
    if (last != &d) adopt(d, *last);
  }
  return written_ || failed();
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
