// Times whole runs of programs on one log, side by side:
//   whole [-n RUNS] LOG BASELINE COMMAND...
// Each round runs the baseline and then every command in turn, the odd
// rounds in reverse order, with LOG on standard input; a command is a
// program and its arguments, split at spaces.
// Prints for each the median wall time over RUNS rounds (default 3), the
// largest peak resident memory, the baseline's time over its own, and
// whether it printed the same bytes as the baseline. Each run finds the log,
// and every FILE its command names, in the page cache.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct sample {
  double wall;  // seconds
  long rss;     // peak resident KiB
};

// Reads the file at path through, so that its pages are in the page cache:
// this machine pages out file pages that go unread for a minute or so, and a
// run that found part of its log paged out timed the disk, not itself (the
// 60,000,000-operation log took 1.7 s where it takes 1.0).
void warm(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // the run reports it
  static std::vector<char> buf(size_t{1} << 20);
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
  close(fd);
}

std::vector<std::string> words(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

sample once(const std::string& command, const char* log, const std::string& out) {
  std::vector<std::string> w = words(command);
  std::vector<char*> argv;
  for (std::string& s : w) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The streams are opened, and the last round's output let go, before the
  // clock starts: the time is the command's, not the harness's housekeeping.
  std::remove(out.c_str());
  sync();
  warm(log);
  for (size_t k = 1; k < w.size(); ++k) {
    struct stat st;
    if (stat(w[k].c_str(), &st) == 0 && S_ISREG(st.st_mode)) warm(w[k].c_str());  // a FILE it reads
  }
  const int in = open(log, O_RDONLY | O_CLOEXEC), to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || to < 0) {
    std::perror(in < 0 ? log : out.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, to, 1);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  close(in);
  close(to);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", command.c_str(), status);
    std::exit(1);
  }
  return {wall, ru.ru_maxrss};
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  int a = 1;
  if (argc > 2 && std::string(argv[1]) == "-n") {
    runs = std::max(1, std::atoi(argv[2]));
    a = 3;
  }
  if (argc - a < 3) {
    std::fprintf(stderr, "usage: whole [-n RUNS] LOG BASELINE COMMAND...\n");
    return 2;
  }
  const char* log = argv[a];
  const std::vector<std::string> cmd(argv + a + 1, argv + argc);  // cmd[0]: the baseline
  const size_t n = cmd.size();
  std::vector<std::string> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = "/tmp/whole." + std::to_string(getpid()) + "." + std::to_string(i);
  std::vector<std::vector<double>> wall(n);
  std::vector<long> rss(n, 0);
  // What a run leaves behind (memory given back, a file just written)
  // may slow the one after it: odd rounds run the commands in reverse
  // order, so that no command always follows the same one.
  for (int r = 0; r < runs; ++r)
    for (size_t j = 0; j < n; ++j) {
      const size_t i = r % 2 == 0 ? j : n - 1 - j;
      const sample s = once(cmd[i], log, out[i]);
      wall[i].push_back(s.wall);
      rss[i] = std::max(rss[i], s.rss);
    }
  const std::string base = slurp(out[0]);
  bool same = true;
  std::vector<double> med(n);
  for (size_t i = 0; i < n; ++i) {
    std::sort(wall[i].begin(), wall[i].end());
    med[i] = wall[i][wall[i].size() / 2];
  }
  std::printf("%-40s %10s %10s %8s %5s\n", "command", "median s", "peak MiB", "ratio", "same");
  for (size_t i = 0; i < n; ++i) {
    const bool ok = i == 0 || slurp(out[i]) == base;
    same = same && ok;
    std::printf("%-40s %10.4f %10.1f %7.2fx %5s\n", cmd[i].c_str(), med[i], static_cast<double>(rss[i]) / 1024,
                med[0] / med[i], ok ? "yes" : "NO");
    std::remove(out[i].c_str());
  }
  return same ? 0 : 1;
}
