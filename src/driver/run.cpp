#include "driver/run.h"

#include <algorithm>
#include <cassert>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "base/each.h"
#include "base/leave.h"
#include "base/machine.h"
#include "base/meter.h"
#include "base/pages.h"
#include "index/distindex.h"
#include "index/keys.h"
#include "log/blocks.h"
#include "log/digest.h"
#include "log/scan.h"
#include "log/spool.h"
#include "replay/replay.h"

namespace ct {
namespace {

constexpr size_t SMALL = size_t{1} << 16;  // operations below which threads cost more than they save
constexpr uint64_t THREADBYTES = uint64_t{16} << 20;  // budget for each thread beyond the first, at least

// What a parser of the block reader holds at most: three batches' blocks,
// each its bytes and the chunk of operations they make, and a scanner's piece.
constexpr uint64_t PARSERBYTES = 3 * (3 * BLOCKBYTES + (uint64_t{1} << 19) + (uint64_t{1} << 17));

constexpr size_t ONEWINDOW = 16;  // chunks a second reading takes at a time for one part, where the budget holds them

std::string message(const logerror& e) {
  std::string s = "closest-total: ";
  if (e.line != 0) s += shownname(e.name) + ":" + std::to_string(e.line) + ":" + std::to_string(e.col) + ": ";
  return s + e.msg;
}

// Whether some add of ss has a negative weight, looked for on threads.
bool negative(const oplog& ss, unsigned threads) {
  std::atomic<bool> found{false};
  const size_t n = ss.size();
  each(threads, [&](unsigned c) {
    for (size_t i = n * c / threads, e = n * (c + 1) / threads; i < e && !found.load(std::memory_order_relaxed); ++i)
      if (ss.isadd(i) && ss.w(i) < 0) found.store(true, std::memory_order_relaxed);
  });
  return found.load();
}

// Whether the inputs may hold more than bytes bytes: a pipe, whose size is
// not known, may.
bool morethan(std::span<source* const> ins, uint64_t bytes) {
  uint64_t n = 0;
  for (source* in : ins) {
    const uint64_t left = in->left();
    if (left == UINT64_MAX || left > bytes - n) return true;
    n += left;
  }
  return false;
}

// The message of an input read twice that changed between the readings.
std::string changed(const source& in) { return "closest-total: " + shownname(in.name()) + ": file changed as it was read"; }

// The first reading. It keeps the log while the log takes at most hold
// bytes; past that, it lets the log go and only marks the positions that
// adds bring, counts the operations and takes their fingerprints, for a
// second reading to replay: of the inputs again, where every one can be
// read again, or else of a spool in tmpdir, which takes the log a chunk
// at a time as it comes.
class firstpass : public opsink {
 public:
  // weighs: a log let go may have each position's magnitudes weighed, in
  // a table that the budget holds beside the log held until then.
  firstpass(oplog& ss, uint64_t hold, std::span<source* const> ins, unsigned threads, std::string tmpdir, bool weighs)
      : ss_(ss), all_(ss), hold_(hold), weighs_(weighs), ins_(ins), threads_(threads), tmpdir_(std::move(tmpdir)) {}
  slot reserve(size_t n, size_t adds) override {
    const uint64_t at = ops_;
    ops_ += n;
    adds_ += adds;
    if (gone()) prints_.extend(ops_);
    if (!gone() || spool_) return all_.reserve(n, adds);
    return {nullptr, static_cast<size_t>(at)};  // looked at as the log's operations from at
  }
  void put(slot s, oplog& o) override {
    weigh(o);
    if (s.log != nullptr) all_.put(s, o);
    if (gone()) prints_.take(o, 0, o.size(), s.log != nullptr ? spooled_ + s.at : s.at);
    if (marks_ && (gone() || s.at < marking_)) marks_->share(o, 0, o.size());
    if (gone()) marks_->weigh(o, 0, o.size());
  }
  std::optional<logerror> turn() override {
    if (spool_) return spill(false);
    if (early_ && marking_ == SIZE_MAX && ss_.size() != 0) marking_ = ss_.size();
    if (gone() || asked_ || ss_.bytes() <= hold_) return std::nullopt;
    asked_ = true;
    if (!std::all_of(ins_.begin(), ins_.end(), [](source* in) { return in->rereadable(); })) {
      std::string e;
      spool_ = spool::make(tmpdir_, e);
      if (!spool_) return logerror{nullptr, 0, 0, e};
    }
    const size_t from = marked(), rest = ss_.size() - from;
    if (!marks_) marks_ = std::make_unique<positions>(false, threads_);
    // One pass over the held log: the positions not yet marked, and every
    // operation's fingerprint.
    prints_.extend(ss_.size());
    each(threads_, [&](unsigned c) {
      marks_->share(ss_, from + rest * c / threads_, from + rest * (c + 1) / threads_);
      const size_t a = ss_.size() * c / threads_, b = ss_.size() * (c + 1) / threads_;
      prints_.take(ss_, a, b, a);
    });
    // The magnitudes at each position, from here on, for the tree to know
    // whether every key's total fits 4 bytes, as a held log's keys are
    // weighed: where the log already has more than 2^19 positions, as the
    // halving pays only on a table of 2^20 keys or more.
    if (weighs_ && marks_->marked(threads_) > (size_t{1} << 19) && marks_->weighing())
      each(threads_, [&](unsigned c) { marks_->weigh(ss_, ss_.size() * c / threads_, ss_.size() * (c + 1) / threads_); });
    early_ = false;
    if (spool_) return spill(false);
    ss_ = oplog();
    return std::nullopt;
  }
  // Once the reading has ended: the rest of a spooled log goes to the spool.
  std::optional<logerror> finish() {
    if (!spool_) return std::nullopt;
    return spill(true);
  }
  // The spool the log went to, or nullptr.
  spool* spooled() { return spool_.get(); }
  // A log of several full batches has its positions' table made by the
  // reading thread while the first batch is parsed, which takes the table's
  // page faults, one at a time under one lock, off the way. The first batch
  // marks its positions as it is put, on the threads that put it, and the
  // rest of the log in a pass of its own: marking every batch as it is put
  // would lengthen every turn of the reading, which then costs more than
  // the pass.
  void aside() override {
    if (threads_ <= 1) return;
    marks_ = std::make_unique<positions>(false, threads_, true);
    early_ = true;
  }
  // The positions' table, given up: nullptr where there is none.
  std::unique_ptr<positions> release() { return std::move(marks_); }
  // The marked positions, once the log is let go; else nullptr.
  positions* marks() { return early_ ? nullptr : marks_.get(); }
  // The positions that the held log's first marked() operations marked as
  // they were put; else nullptr.
  positions* held() { return early_ ? marks_.get() : nullptr; }
  size_t marked() const { return early_ ? std::min(marking_, ss_.size()) : 0; }
  uint64_t ops() const { return ops_; }
  uint64_t adds() const { return adds_; }
  // The log's fingerprint, once it is let go, for a second reading to match.
  const digest& prints() const { return prints_; }
  // The sum of the adds' weights' magnitudes, or more than INT32_MAX once it
  // passes that, and whether any weight is negative.
  weighing weighed() const { return {magnitude_.load(), negative_.load()}; }

 private:
  oplog& ss_;
  holdall all_;  // while the log is held
  const uint64_t hold_;
  const bool weighs_;
  std::span<source* const> ins_;
  const unsigned threads_;
  bool asked_ = false;
  std::unique_ptr<positions> marks_;
  digest prints_;  // of the operations let go
  const std::string tmpdir_;
  std::unique_ptr<spool> spool_;  // where the log goes once let go, for inputs read once
  uint64_t spooled_ = 0;          // operations gone to it, all of ss_'s before its first
  bool early_ = false;  // marks_ holds the positions of the log still held
  size_t marking_ = SIZE_MAX;  // while early_, the operations whose puts mark their positions
  uint64_t ops_ = 0, adds_ = 0;
  std::atomic<uint64_t> magnitude_{0};
  std::atomic<bool> negative_{false};

  bool gone() const { return marks_ && !early_; }  // the log is let go, or spooled
  // Writes the whole chunks that ss_ holds to the spool and lets them go;
  // at the end, every operation, and the log itself.
  std::optional<logerror> spill(bool end) {
    const size_t chunks = end ? (ss_.size() + oplog::CHUNK - 1) / oplog::CHUNK : ss_.size() / oplog::CHUNK;
    std::string e;
    if (chunks != 0 && !spool_->append(ss_, chunks, e)) return logerror{nullptr, 0, 0, e};
    if (end) {
      ss_ = oplog();
      return std::nullopt;
    }
    ss_.drop(chunks * oplog::CHUNK);
    spooled_ += chunks * oplog::CHUNK;
    return std::nullopt;
  }
  // Adds the magnitudes of o's weights to magnitude_, and a negative one to
  // negative_, as puts on threads may at once; past INT32_MAX the sum is of
  // no use, and each put adds less than 2^33 more, so it cannot wrap.
  void weigh(const oplog& o) {
    const bool summing = magnitude_.load(std::memory_order_relaxed) <= INT32_MAX;
    if (!summing && negative_.load(std::memory_order_relaxed)) return;
    const weighing w = ct::weigh(o);
    if (summing) magnitude_.fetch_add(w.magnitude, std::memory_order_relaxed);
    if (w.negative) negative_.store(true, std::memory_order_relaxed);
  }
};

// The second reading: the log a window at a time, each add keyed as it is
// put, and each window replayed once every batch of it has been put and
// its operations are shown to be the first reading's: the fingerprints of
// the chunks it covers match. A position the first reading did not see, a
// fingerprint or a count of operations other than its, means the input has
// changed, and no answer is written from the window where it shows.
class secondpass : public opsink {
 public:
  // batch: the most operations a batch of the reader brings. The log has
  // room for a window and a batch from the start, so that it never grows
  // once answers are written.
  // window: a whole number of the fingerprints' spans.
  secondpass(const positions& at, const digest& first, replayer& r, size_t window, size_t batch)
      : at_(at), first_(first), r_(r), window_(window) {
    assert(window % digest::SPAN == 0);
    ss_.extend(window + batch, 0);
    ss_.clear();
    prints_.extend(uint64_t{first.words()} * digest::SPAN);
  }
  slot reserve(size_t n, size_t adds) override {
    ops_ += n;
    adds_ += adds;
    prints_.extend(ops_);
    const size_t at = ss_.size();
    ss_.extend(n, adds);
    return {&ss_, at};
  }
  void put(slot s, oplog& o) override {
    prints_.take(o, 0, o.size(), base_ + s.at);
    for (size_t i = 0; i < o.size(); ++i)
      if (o.isadd(i)) {
        const int32_t p = o.pos(i);
        if (at_.has(p)) o.rekey(i, at_.rank(p));
        else stray_.store(true, std::memory_order_relaxed);
      }
    s.log->place(s.at, o);
  }
  std::optional<logerror> turn() override {
    if (stray_) return logerror{nullptr, 0, 0, CHANGED};
    for (; ss_.size() >= window_; ss_.drop(window_), base_ += window_) {
      if (!matches(base_ + window_)) return logerror{nullptr, 0, 0, CHANGED};
      if (!r_.feed(ss_, 0, window_)) return written();
    }
    return std::nullopt;
  }
  // The operations left, once the reading has ended.
  std::optional<logerror> finish(uint64_t ops, uint64_t adds) {
    if (ops != ops_ || adds != adds_ || !matches(ops)) return logerror{nullptr, 0, 0, CHANGED};
    if (!r_.feed(ss_, 0, ss_.size()) || !r_.finish()) return written();
    return std::nullopt;
  }
  static constexpr const char* CHANGED = "input changed as it was read";

 private:
  static logerror written() { return {nullptr, 0, 0, std::string("write error: ") + std::strerror(errno)}; }
  // Whether the operations from base_ to end read as the first reading's.
  bool matches(uint64_t end) const {
    const auto from = static_cast<size_t>(base_ / digest::SPAN);
    const auto to = static_cast<size_t>((end + digest::SPAN - 1) / digest::SPAN);
    return prints_.same(first_, from, to);
  }
  const positions& at_;
  const digest& first_;
  replayer& r_;
  const size_t window_;
  uint64_t base_ = 0;  // the log's index of ss_'s first operation
  digest prints_;
  oplog ss_{true};
  std::atomic<bool> stray_{false};
  uint64_t ops_ = 0, adds_ = 0;
};

}  // namespace

int run(std::span<source* const> ins, sink& out, std::string& err, const options& o) {
  try {
    tunemalloc();
    const unsigned procs = processors();
    hugepagesfrom(o.threads == 1 || procs == 1 ? HUGEPAGE : HUGEFROM);
    // Inputs that a block may not hold are parsed on threads, which start
    // while the budget is reckoned and the first blocks are cut, a third of
    // a millisecond, and the reading's first turn then waits that much less
    // for its last parser. Where what the process maps counts against a
    // limit, their stacks would take what the budget may need, and they
    // start as a job needs them.
    if (o.threads != 1 && !spacelimited() && morethan(ins, BLOCKBYTES))
      ready(std::min(o.threads != 0 ? o.threads : procs, procs));
    // A budget given is held to what the process may have, as the default is.
    const uint64_t budget = o.budget != 0 ? std::min(o.budget, memlimit() / 4 * 3) : defaultbudget();
    // Every thread takes memory (its stack, its share of the buffers), so a
    // small budget, as a tight limit gives, takes fewer: under a limit that
    // one thread fits, the run is then one thread's.
    const auto most = static_cast<unsigned>(std::clamp<uint64_t>(budget / THREADBYTES, 1, UINT32_MAX));
    const unsigned asked = std::min(o.threads != 0 ? o.threads : procs, most);
    // One thread reads a piece at a time; more read blocks that threads
    // parse as they arrive, as many as asked and as the processors beside
    // the reading thread's hold, and no more than an eighth of the budget
    // holds. A budget too small for one is read a piece at a time too, in
    // the least memory, since the input cannot be read again once memory
    // has run out.
    const unsigned beside = std::max(procs, 2U) - 1;
    const auto parsers = static_cast<unsigned>(std::min<uint64_t>(budget / 8 / PARSERBYTES, std::min(asked, beside)));
    const bool blocks = o.threads != 1 && parsers != 0;
    auto log = std::make_unique<oplog>(blocks);  // on the heap, so that a run may leave it to the system
    oplog& ss = *log;
    const size_t bytes = o.block != 0 ? o.block : BLOCKBYTES;
    // The second reading has its blocks' memory before its first answer.
    const auto read = [&](opsink& to, bool early = false) {
      return blocks ? readblocks(ins, to, parsers, bytes, early) : readlog(ins, to);
    };
    // Threads for the passes over the keys and the log.
    const auto threads = [&](uint64_t ops) {
      return std::min(o.threads != 0 ? std::min(o.threads, procs) : ops < SMALL ? 1 : procs, most);
    };
    // The positions' magnitudes take a quarter of the budget at most: the
    // log held takes half, the reader's blocks an eighth.
    firstpass first(ss, o.hold != 0 ? o.hold : budget / 2, ins, threads(SIZE_MAX), tempdir(o.tmpdir),
                    budget / 4 >= positions::SUMBYTES);
    // A file that changed as it was read fails the run, whatever its bytes
    // then gave, and before any answer.
    const auto moved = [&]() -> source* {
      const auto seen = std::find_if(ins.begin(), ins.end(), [](source* in) { return in->changed(); });
      return seen != ins.end() ? *seen : nullptr;
    };
    const std::optional<logerror> fault = read(first);
    if (source* in = moved()) {
      err = changed(*in);
      return FAILED;
    }
    if (fault) {
      err = message(*fault);
      return FAILED;
    }
    if (auto e = first.finish()) {
      err = message(*e);
      return FAILED;
    }
    count(&meter::ops, first.ops());
    auto d = std::make_unique<distindex>();
    positions* const marks = first.marks();
    if (marks != nullptr) {
      marks->summarize(threads(first.ops()));
      setup(*d, *marks, first.adds(), first.weighed(), threads(first.ops()));
    } else if (positions* const held = first.held(); held != nullptr) {
      setup(*d, ss, *held, first.marked(), first.weighed(), threads(ss.size()));
    } else {
      setup(*d, ss, threads(ss.size()), first.weighed());
    }
    // The replay's parts fit in what the budget leaves beside the log and
    // the tree, and in a second reading beside the reader and the windows
    // of the log too.
    uint64_t held = ss.bytes() + d->kt.all1.size() * sizeof(int32_t) + d->h1.bytes();
    if (marks != nullptr) held += positions::BYTES + parsers * PARSERBYTES + batchops(parsers) * 9;
    // A part takes at least K / 4 operations: its state costs about a pass
    // over the keys (their first touch, then the setup of each window). On
    // a log of at most two operations a key, which its parts
    // replay in one window, it takes K / 4 at the least K, 2^17 keys, and
    // K / 6, K / 8 and so on as K doubles, as an operation's replay costs
    // more as the tree outgrows the caches. Where some weight is negative,
    // the queries take the literal bisections, many times a descent's
    // time, and a part is worth K / 64. A tree whose weights take 4 bytes
    // costs half as much to set up, and a part is worth half as many
    // operations.
    const uint64_t ops = first.ops(), k = static_cast<uint64_t>(d->h1.k());
    const uint64_t share =
        (ops <= 2 * k ? 2 * std::max<uint64_t>(std::bit_width(k), 18) - 32 : 4) * (d->h1.compact() ? 2 : 1);
    // Threads asked for are the most the replay takes: parts past what the
    // log is worth would cost their states' memory and passes for nothing.
    // The log is looked through for a negative weight only where that can
    // raise the parts.
    const uint64_t asks = o.threads != 0 ? std::min(o.threads, procs) : procs;
    uint64_t worth = std::max<uint64_t>(1, ops / std::max<uint64_t>(1, k / share));
    if (worth < asks && o.parts == 0 && marks == nullptr && negative(ss, threads(ops)))
      worth = std::max<uint64_t>(1, ops / std::max<uint64_t>(1, k / 64));
    const unsigned parts = std::min<unsigned>(o.parts != 0 ? o.parts : static_cast<unsigned>(std::min(asks, worth)), most);
    uint64_t room = budget > held ? budget - held : 0;
    if (marks != nullptr) room -= room / 8;  // the windows of the log
    plan p = planreplay(parts, o.window, room, ops, *d, o.overlap);
    // What a run that succeeds leaves to the system, where the process ends
    // with it: the replay with its parts, the tree, the log and the
    // positions.
    const auto leavetables = [&](std::unique_ptr<replayer> r) {
      leave(std::move(r));
      leave(std::move(d));
      leave(std::move(log));
      leave(first.release());
    };
    if (marks == nullptr) {
      auto r = std::make_unique<replayer>(*d, p, ss.size(), out);
      if (!r->feed(ss, 0, ss.size()) || !r->finish()) {
        err = std::string("closest-total: write error: ") + std::strerror(errno);
        return FAILED;
      }
      if (o.leave) {
        leavetables(std::move(r));
        return OK;
      }
      ss.discard(threads(ss.size()));
      return OK;
    }
    // A second reading takes the log a window at a time, a whole number of
    // chunks of it, so that each window is let go without a copy; the
    // replay's windows are then no longer than it.
    // One part's window takes an eighth of the budget at most, so that a
    // smaller budget never needs more memory.
    size_t window = std::clamp<uint64_t>(budget / 8 / oplog::CHUNKBYTES, 1, ONEWINDOW) * oplog::CHUNK;
    if (p.parts > 1) {
      window = std::max(p.window / oplog::CHUNK, size_t{1}) * oplog::CHUNK;
      if (p.window >= oplog::CHUNK) p.window = window;
      p.longest = p.window;
    }
    spool* const spooled = first.spooled();
    // The answers must not land in a file that the second reading reads.
    for (source* in : ins)
      if (!spooled && out.writes(*in)) {
        err = "closest-total: " + shownname(in->name()) + ": input file is output file";
        return FAILED;
      }
    for (source* in : ins)
      if (!spooled && !in->rewind()) {
        err = changed(*in);
        return FAILED;
      }
    auto r = std::make_unique<replayer>(*d, p, ops, out);
    auto second = std::make_unique<secondpass>(*marks, first.prints(), *r, window,
                                               blocks && !spooled ? batchops(parsers, bytes) : oplog::CHUNK);
    std::optional<logerror> e = spooled ? spooled->replay(*second, first.ops()) : read(*second, true);
    if (!e) e = second->finish(first.ops(), first.adds());
    if (e) {
      // A fault the first reading did not find, or a source that saw a
      // change, is a change of the input.
      if (source* in = moved()) err = changed(*in);
      else if (e->line != 0) err = changed(*ins[e->input]);
      else err = message(*e);
      return FAILED;
    }
    if (o.leave) {
      leave(std::move(second));
      leavetables(std::move(r));
    }
    return OK;
  } catch (const std::bad_alloc&) {
    err = "closest-total: out of memory";
    return FAILED;
  }
}

}  // namespace ct
