// Times whole runs of two programs on one log, side by side:
//   whole [-n RUNS] LOG PROGRAM_A PROGRAM_B
// Runs A and B in turn, RUNS times each (default 3), with LOG on standard
// input, and prints for each the median wall time and the largest peak
// resident memory, the ratio of B's time to A's, and whether the two printed
// the same bytes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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
  double wall;     // seconds
  long rss;        // peak resident KiB
};

sample once(const char* prog, const char* log, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, log, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {const_cast<char*>(prog), nullptr};
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, prog, &fa, nullptr, argv, environ) != 0) {
    std::perror(prog);
    std::exit(1);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", prog, status);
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
  if (argc - a != 3) {
    std::fprintf(stderr, "usage: whole [-n RUNS] LOG PROGRAM_A PROGRAM_B\n");
    return 2;
  }
  const char* log = argv[a];
  const char* prog[2] = {argv[a + 1], argv[a + 2]};
  const std::string out[2] = {"/tmp/whole-a." + std::to_string(getpid()), "/tmp/whole-b." + std::to_string(getpid())};
  std::vector<double> wall[2];
  long rss[2] = {0, 0};
  for (int r = 0; r < runs; ++r)
    for (int i = 0; i < 2; ++i) {
      const sample s = once(prog[i], log, out[i]);
      wall[i].push_back(s.wall);
      rss[i] = std::max(rss[i], s.rss);
    }
  const bool same = slurp(out[0]) == slurp(out[1]);
  double med[2];
  for (int i = 0; i < 2; ++i) {
    std::sort(wall[i].begin(), wall[i].end());
    med[i] = wall[i][wall[i].size() / 2];
    std::printf("%s  %s: %.3f s (median of %d), peak %.1f MiB\n", i == 0 ? "A" : "B", prog[i], med[i], runs,
                static_cast<double>(rss[i]) / 1024);
    std::remove(out[i].c_str());
  }
  std::printf("B/A time %.1fx, B/A memory %.2fx, same output: %s\n", med[1] / med[0],
              static_cast<double>(rss[1]) / static_cast<double>(rss[0]), same ? "yes" : "NO");
  return same ? 0 : 1;
}
