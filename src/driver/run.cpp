#include "driver/run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "base/machine.h"
#include "index/distindex.h"
#include "log/blocks.h"
#include "log/scan.h"
#include "replay/replay.h"

namespace ct {
namespace {

constexpr size_t SMALL = size_t{1} << 16;  // operations below which threads cost more than they save
constexpr uint64_t THREADBYTES = uint64_t{16} << 20;  // budget for each thread beyond the first, at least

// What a parser of the block reader holds at most: three batches' blocks,
// each its bytes and the chunk of operations they make, and a scanner's piece.
constexpr uint64_t PARSERBYTES = 3 * (3 * BLOCKBYTES + (uint64_t{1} << 19) + (uint64_t{1} << 17));

std::string message(const logerror& e) {
  std::string s = "closest-total: ";
  if (e.line != 0) s += shownname(e.name) + ":" + std::to_string(e.line) + ":" + std::to_string(e.col) + ": ";
  return s + e.msg;
}

}  // namespace

int run(std::span<source* const> ins, sink& out, std::string& err, const options& o) {
  try {
    onearena();
    const unsigned procs = processors();
    // A budget given is held to what the process may have, as the default is.
    const uint64_t budget = o.budget != 0 ? std::min(o.budget, memlimit() / 4 * 3) : defaultbudget();
    oplog ss;
    // Every thread takes memory (its stack, its share of the buffers), so a
    // small budget, as a tight limit gives, takes fewer: under a limit that
    // one thread fits, the run is then one thread's.
    const auto most = static_cast<unsigned>(std::clamp<uint64_t>(budget / THREADBYTES, 1, UINT32_MAX));
    const unsigned asked = std::min(o.threads != 0 ? o.threads : procs, most);
    // One thread reads a piece at a time; more read blocks that threads
    // parse as they arrive, as many as asked or one for each processor, and
    // no more than a sixteenth of the budget holds. A budget too small for
    // one is read a piece at a time too, in the least memory, since the
    // input cannot be read again once memory has run out.
    const auto parsers = static_cast<unsigned>(std::min<uint64_t>(budget / 16 / PARSERBYTES, std::min(asked, procs)));
    if (auto e = o.threads == 1 || parsers == 0 ? readlog(ins, ss)
                                                : readblocks(ins, ss, parsers, o.block != 0 ? o.block : BLOCKBYTES)) {
      err = message(*e);
      return FAILED;
    }
    auto d = std::make_unique<distindex>();
    setup(*d, ss, std::min(o.threads != 0 ? std::min(o.threads, procs) : ss.size() < SMALL ? 1 : procs, most));
    // The replay's parts fit in what the budget leaves beside the log and
    // the tree.
    const uint64_t held = ss.bytes() + d->kt.all1.size() * sizeof(int32_t) + d->h1.bytes();
    // Unasked, a part takes at least a quarter as many operations as there
    // are keys: its state costs about a pass over the keys (their first
    // touch, then the setup of each window).
    const size_t worth = std::max<size_t>(1, ss.size() / (static_cast<size_t>(d->h1.k()) / 4));
    const unsigned parts = std::min<unsigned>(
        o.threads != 0 ? o.threads : static_cast<unsigned>(std::min<size_t>(procs, worth)), most);
    const plan p = planreplay(parts, o.window, budget > held ? budget - held : 0, ss.size(), *d);
    if (!replay(*d, ss, p, out)) {
      err = std::string("closest-total: write error: ") + std::strerror(errno);
      return FAILED;
    }
    return OK;
  } catch (const std::bad_alloc&) {
    err = "closest-total: out of memory";
    return FAILED;
  }
}

}  // namespace ct
