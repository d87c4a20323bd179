// closest-total: reads an operation log from its file operands or standard
// input and prints one answer line per query on standard output. main only
// wires the streams.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/args.h"
#include "driver/files.h"
#include "driver/progress.h"
#include "driver/run.h"

int main(int argc, char** argv) {
  ct::holdclosed();
  const ct::command cmd = ct::parseargs(argc, argv);
  ct::fdsink out(STDOUT_FILENO);
  std::string err;
  int status = ct::OK;
  if (cmd.what == ct::command::USAGE) {
    std::fputs(ct::usagetext(cmd).c_str(), stderr);
    return ct::MISUSED;
  }
  if (cmd.what != ct::command::RUN) {
    const std::string text = cmd.what == ct::command::HELP ? ct::helptext() : ct::versiontext();
    if (!out.write(text.data(), text.size())) {
      err = "closest-total: write error: " + std::string(std::strerror(errno));
      status = ct::FAILED;
    }
  } else {
    std::vector<const char*> paths;  // nullptr: standard input
    for (const char* f : cmd.files) paths.push_back(std::string_view(f) == "-" ? nullptr : f);
    if (paths.empty()) paths.push_back(nullptr);
    std::vector<std::unique_ptr<ct::fdsource>> files;
    std::vector<ct::source*> ins;
    for (const char* p : paths) {
      files.push_back(std::make_unique<ct::fdsource>(p));
      ins.push_back(files.back().get());
    }
    ct::options o;
    o.threads = cmd.threads;
    o.budget = cmd.budget;
    o.tmpdir = cmd.tmpdir;
    o.leave = true;
    ct::meter m;
    std::optional<ct::progress> shown;
    if (cmd.progress) {
      m.inputs = ct::inputbytes(ins);
      ct::setmeter(&m);
      const bool tty = isatty(STDERR_FILENO) != 0;
      shown.emplace(m, STDERR_FILENO, tty, tty ? ct::TTYPERIOD : ct::LOGPERIOD);
    }
    status = ct::run(ins, out, err, o);
    shown.reset();  // its last line cleared before any message
    ct::setmeter(nullptr);
    ::close(STDIN_FILENO);  // every input has been read
  }
  if (!err.empty()) std::fprintf(stderr, "%s\n", err.c_str());
  return status;
}
