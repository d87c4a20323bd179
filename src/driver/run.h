// The whole run of the program over a source and a sink: read and check the
// log, lay out the keys, build the trees, replay the log, print the answers.
#pragma once

#include <cstddef>
#include <string>

#include "log/oplog.h"

namespace ct {

// Where the answers go.
class sink {
 public:
  virtual ~sink() = default;
  // Writes all n bytes; false on failure with errno set.
  virtual bool write(const char* buf, size_t n) = 0;
};

// Runs the program and returns its exit status: 0 when every answer was
// written, else 1 with err set to the one-line message (no line feed). A log
// with a fault writes nothing to out.
int run(source& in, sink& out, std::string& err);

}  // namespace ct
