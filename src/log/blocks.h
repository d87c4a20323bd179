// The block reader: the log read as it arrives, in blocks that threads
// parse while the next ones are read, each block's text let go once its
// operations are in the log.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "log/oplog.h"

namespace ct {

constexpr size_t BLOCKBYTES = size_t{1} << 18;  // new bytes a block takes from the input

// The most operations that one batch of readblocks with parsers parsers
// puts between two turns.
size_t batchops(unsigned parsers, size_t bytes = BLOCKBYTES);

// Reads the whole log into to as readlog does, with the same log and the same
// first fault, from blocks of about bytes new bytes each, cut just past a
// line feed where the block has one. parsers threads parse a batch of blocks
// while the next batch is read and the one before is put into to, so at
// most three batches are held. Each FILE is closed once read to its end, and
// the reading stops as soon as a fault is certain. A log that one block holds
// is read without threads. A turn of to follows each batch put. early: the
// blocks' memory is had before the first turn, where what to does in its
// turns must not be followed by a failed allocation.
std::optional<logerror> readblocks(std::span<source* const> ins, opsink& to, unsigned parsers,
                                   size_t bytes = BLOCKBYTES, bool early = false);

}  // namespace ct
