// The replay: the log's operations in order, each add placing its weight and
// each query answered, cut into windows of consecutive operations and each
// window into parts that threads replay at once, every part started from the
// state that every add before it leaves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "index/distindex.h"
#include "log/oplog.h"
#include "replay/print.h"

namespace ct {

// How a replay is cut: parts at once, over windows of window operations
// (0: the whole log in one), or of up to longest where the queries of each
// part after the first are no more than a window's parts could have.
struct plan {
  unsigned parts = 1;
  size_t window = 0;
  size_t longest = 0;  // 0: window
  // Every part holds its answers, in two sets of room that windows take in
  // turn, and one more thread writes a window's answers while the next
  // window replays, where writing them otherwise waits for the replay.
  bool overlap = false;
};

// The plan for parts threads (at most) for a log of ops operations, within
// room bytes of memory beyond what the log and d already hold: as many
// parts as their trees and held answers fit, and windows whose held answers
// stay within a few tens of mebibytes, so that what waits to be written is
// bounded whatever the log's length. window, when not 0, is the window
// length asked for. overlap asks for writing beside the replay (1), for
// none (0), or for it where it pays (-1).
plan planreplay(unsigned parts, size_t window, uint64_t room, size_t ops, const distindex& d, int overlap = -1);

// A replay fed the log a stretch at a time, in log order, as a log too long
// to hold is read: each stretch is replayed in windows as the whole log is.
class replayer {
 public:
  // The replay of a log of ops operations on d, which starts with no
  // weight, by p, writing to out. Whatever the parts need is had here, and
  // where it cannot be had, the replay runs on fewer parts, down to one.
  replayer(distindex& d, plan p, size_t ops, sink& out);
  ~replayer();
  // Replays ss[from, to) (keyed by setup), the log's next operations; false
  // when out failed (errno set).
  bool feed(const oplog& ss, size_t from, size_t to);
  // Writes what waits; false when out failed.
  bool finish();

 private:
  struct state;
  // The steps of a window (see feed): the window from at, of a feed up to
  // to, cut, its length returned and its parts' edges in the state; the
  // parts' states built; the window replayed.
  size_t cut(const oplog& ss, size_t at, size_t to);
  void build(const oplog& ss);
  bool replaywindow(const oplog& ss);
  void give(unsigned side);  // writes the answers the parts hold in side's room

  // The output, which keeps the errno of a write that failed, whichever
  // thread wrote, for feed and finish to give their caller.
  class keeperr : public sink {
   public:
    explicit keeperr(sink& to) : to_(to) {}
    bool write(const char* buf, size_t n) override;
    int err() const { return err_.load(); }

   private:
    sink& to_;
    std::atomic<int> err_{0};
  };
  bool failed();  // false, errno set to the failed write's

  distindex& d_;
  keeperr out_;
  printer first_;  // part 0's, or the one part's
  size_t window_;   // operations of a window whose parts' answers always fit
  size_t longest_;  // and of the longest window, where its queries fit
  unsigned n_;
  bool overlap_;
  std::unique_ptr<state> ps_;
  bool written_ = true;
  bool holding_ = false;  // the parts hold a window's answers
  unsigned side_ = 0;     // the room the last window's answers went to
};

// Replays ss (keyed by setup) on d, which starts with no weight, writing the
// answers to out in log order; false when out failed (errno set). The same
// bytes for every plan. Whatever the parts need is had before the first
// answer is written; where it cannot be had, the replay runs on fewer parts,
// down to one, which needs nothing more.
bool replay(distindex& d, const oplog& ss, plan p, sink& out);

}  // namespace ct
