// A fingerprint of the log as read: one word for each chunk of operations,
// so that a second reading can show, chunk by chunk, that it reads the
// operations the first reading read before any of them is replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "log/oplog.h"

namespace ct {

class digest {
 public:
  static constexpr size_t SPAN = oplog::CHUNK;  // operations a word covers

  // Makes room for the log's first n operations; not on threads.
  void extend(uint64_t n) {
    if (n != 0 && (n - 1) / SPAN >= words_.size()) words_.resize((n - 1) / SPAN + 1, 0);
  }
  // Takes o's operations [from, to) as the log's operations at, at + 1, ...,
  // within the room made. Threads may take at once, in any order: a word is
  // a sum over its operations, each mixed with its place.
  void take(const oplog& o, size_t from, size_t to, uint64_t at);
  size_t words() const { return words_.size(); }
  // Whether the words of [from, to) are those of other.
  bool same(const digest& other, size_t from, size_t to) const;

 private:
  std::vector<uint64_t> words_;
};

}  // namespace ct
