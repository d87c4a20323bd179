// The spool: a log that cannot be read again and is too long to hold goes
// to a temporary file as it is read, in the log's own form, chunk by chunk,
// and comes back from there a chunk at a time for the replay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "log/oplog.h"

namespace ct {

class spool {
 public:
  // A spool in a new file of dir, unlinked at once, so that nothing is left
  // behind however the run ends; nullptr, with err the message, where none
  // can be made.
  static std::unique_ptr<spool> make(const std::string& dir, std::string& err);
  ~spool();
  spool(const spool&) = delete;
  spool& operator=(const spool&) = delete;

  // Writes the first chunks chunks of o after those written before; false,
  // with err the message, on a fault.
  bool append(const oplog& o, size_t chunks, std::string& err);
  // Puts the ops operations written back into to, a chunk at a time, a turn
  // of to after each; the first fault, a read error or the sink's.
  std::optional<logerror> replay(opsink& to, uint64_t ops);

 private:
  spool(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;  // the name it had, for messages
  uint64_t chunks_ = 0;
};

// The folder temporary files go to: dir when given, else $TMPDIR where it
// is set and not empty, else /tmp.
std::string tempdir(const char* dir);

}  // namespace ct
