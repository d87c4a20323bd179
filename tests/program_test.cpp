// The built program end to end: answers, malformed logs and failed streams.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/machine.h"
#include "driver/files.h"
#include "driver/progress.h"
#include "index/distindex.h"
#include "log/scan.h"
#include "replay/replay.h"
#include "memio.h"

namespace {

struct outcome {
  int status;
  std::string out, err;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A scratch folder of its own, removed with it.
struct scratch {
  static inline int made = 0;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("closest-total-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
  scratch() { std::filesystem::create_directories(dir); }
  ~scratch() { std::filesystem::remove_all(dir); }
  std::string put(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }
};

// Runs the program with the given bytes on standard input and args (shell
// words) on its command line, in the folder cwd or a scratch one; `in` and
// `out` replace its standard input and output with other files when given.
outcome runexe(const std::string& input, std::string in = "", std::string out = "", const std::string& args = "",
               const std::filesystem::path& cwd = {}) {
  const scratch s;
  if (in.empty()) in = s.put("in", input);
  if (out.empty()) out = (s.dir / "out").string();
  const std::string cmd = "cd '" + (cwd.empty() ? s.dir : cwd).string() + "' && '" + CT_EXE + "' " + args + " < '" + in + "' > '" + out +
                          "' 2> '" + (s.dir / "err").string() + "'";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(s.dir / "out"), slurp(s.dir / "err")};
}

outcome runargs(const std::string& args, const std::string& input = "") { return runexe(input, "", "", args); }

struct row {
  const char* log;
  const char* out;
};

// Every answer line, byte for byte.
TEST(Program, Answers) {
  const row rows[] = {
      {"1 5 3\n1 9 1\n2 10\n", "8 0\n"},
      {"2 3 1 5 3 1 9 1 2 3 2 4 2 100", "-134217728 3\n5 1\n5 0\n-19 0\n"},
      {"1 0 1 1 10 1 2 20 2 10 2 9 2 11", "-5 0\n10 0\n10 1\n-1 1\n"},
      {"2 0", "131071 0\n"},
      {"2 5", "-134217728 5\n"},
      {"2 -5", "131071 5\n"},
      {"", ""},
      {"1 5 3 1 9 1", ""},
      // The crossings with weight 3 at 5 and 1 at 9.
      {"1 5 3 1 9 1 2 8 2 9", "4 0\n4 1\n"},
      // Weight 1 at 10 and 1 at 20: the left half wins its ties.
      {"1 10 1 1 20 1 2 10 2 11 2 12 2 9 2 0", "20 0\n9 1\n9 0\n20 1\n20 10\n"},
      {"1 0 1 1 16777216 1 2 0 2 50331648", "16777216 16777216\n-16777216 0\n"},
      {"1 0 1 2 200000000", "-134217728 65782272\n"},
      // Only kind 1 adds; every other kind asks.
      {"1 5 3 1 9 1 0 10 7 10 -1 10 -2147483648 10", "8 0\n8 0\n8 0\n8 0\n"},
      // Whitespace of any kind, signs and leading zeros.
      {"1\t5\r\n3\v1 9 1\f2    10\n\n", "8 0\n"},
      {"+1 +005 3 1 09 +1 0002 +010", "8 0\n"},
      // A last operation cut short: its missing fields are zero.
      {"1 5 3 2", "5 0\n"},
      {"2 0 1 50", "131121 0\n"},
      // The extremes of every field.
      {"1 16777216 -2147483648 1 0 2147483647 9 -9223372036854775808 2 9223372036854775807",
       "16908285 9187343239852720125\n-134217728 9187343239701594113\n"},
  };
  // 40 x (2^31 - 1) at both ends of the domain: the total passes 2^35, every
  // query takes the literal bisections, and F wraps on the search range.
  std::string heavy;
  for (int i = 0; i < 20; ++i) heavy += "1 0 2147483647 1 16777216 2147483647\n";
  heavy += "2 0 2 -1 2 9223372036854775807 2 5000000000000000000 2 -5000000000000000000 2 4611686018427387904";
  const row wrapping = {heavy.c_str(),
                        "16777216 720575940043735040\n16777216 720575940043735041\n134217727 1585266977901903913\n"
                        "-49819053 5104786680\n16777216 5720575940043735040\n-45298483 19327352824\n"};
  std::vector<row> all(std::begin(rows), std::end(rows));
  all.push_back(wrapping);
  for (const row& r : all) {
    // One thread, and parts that cut every log anywhere, even inside a short one.
    for (const char* threads : {"", "-j 2", "-j 3", "-j 50"}) {
      const outcome o = runexe(r.log, "", "", threads);
      EXPECT_EQ(o.status, 0) << threads << " " << r.log;
      EXPECT_EQ(o.out, r.out) << threads << " " << r.log;
      EXPECT_EQ(o.err, "") << threads << " " << r.log;
    }
  }
}

// A malformed log: status 1, nothing on standard output, one line naming the
// first offending token.
TEST(Program, MalformedLogs) {
  const row rows[] = {
      {"1 5 3\n2 abc\n", "stdin:2:3: expected an integer, found \"abc\""},
      {"1 16777217 1", "stdin:1:3: position 16777217 is outside 0..16777216"},
      {"1 -1 1", "stdin:1:3: position -1 is outside 0..16777216"},
      {"1 5 3000000000", "stdin:1:5: weight 3000000000 does not fit in 32 bits"},
      {"1 5 -2147483649", "stdin:1:5: weight -2147483649 does not fit in 32 bits"},
      {"3000000000 5", "stdin:1:1: kind 3000000000 does not fit in 32 bits"},
      {"2 9223372036854775808", "stdin:1:3: target 9223372036854775808 does not fit in 64 bits"},
      {"2 -9223372036854775809", "stdin:1:3: target -9223372036854775809 does not fit in 64 bits"},
      {"2 99999999999999999999999", "stdin:1:3: target 99999999999999999999999 does not fit in 64 bits"},
      {"2 3.5", "stdin:1:3: expected an integer, found \"3.5\""},
      {"2 1e5", "stdin:1:3: expected an integer, found \"1e5\""},
      {"2 0x10", "stdin:1:3: expected an integer, found \"0x10\""},
      {"2 -", "stdin:1:3: expected an integer, found \"-\""},
      {"2 +-1", "stdin:1:3: expected an integer, found \"+-1\""},
      {"2 1-", "stdin:1:3: expected an integer, found \"1-\""},
      {"2 5\r\n\r\n  x", "stdin:3:3: expected an integer, found \"x\""},
      {"2 a\"b\\c", "stdin:1:3: expected an integer, found \"a\\\"b\\\\c\""},
      {"2 caf\xc3\xa9", "stdin:1:3: expected an integer, found \"caf\\xc3\\xa9\""},
      {"2 \x01", "stdin:1:3: expected an integer, found \"\\x01\""},
      // A long token's fault is decided at its 33rd byte when a stray byte
      // or more digits than 64 bits hold have come by then.
      {"2 5 2 1234567890123456789012345678901234567890x",
       "stdin:1:7: target 12345678901234567890123456789012... does not fit in 64 bits"},
      {"2 5 2 1234567x90123456789012345678901234567890",
       "stdin:1:7: expected an integer, found \"1234567x901234567890123456789012...\""},
      {"2 000000000000000000000000000000000005x",
       "stdin:1:3: expected an integer, found \"00000000000000000000000000000000...\""},
      // Answers that came before the fault are not printed either.
      {"1 5 3 2 10 2 10 2 ten", "stdin:1:19: expected an integer, found \"ten\""},
  };
  for (const row& r : rows)
    for (const char* threads : {"", "-j 1", "-j 3", "-S 1M"}) {
      const outcome o = runexe(r.log, "", "", threads);
      EXPECT_EQ(o.status, 1) << threads << " " << r.log;
      EXPECT_EQ(o.out, "") << threads << " " << r.log;
      EXPECT_EQ(o.err, std::string("closest-total: ") + r.out + "\n") << threads << " " << r.log;
    }
  const outcome nul = runexe(std::string("2 7\n2 \0", 7));
  EXPECT_EQ(nul.status, 1);
  EXPECT_EQ(nul.err, "closest-total: stdin:2:3: expected an integer, found \"\\x00\"\n");
}

TEST(Program, FailedStreams) {
  const outcome full = runexe("1 5 3 2 10", "", "/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "closest-total: write error: No space left on device\n");

  const outcome dir = runexe("", "/");
  EXPECT_EQ(dir.status, 1);
  EXPECT_EQ(dir.err, "closest-total: read error: Is a directory\n");

  const outcome help = runexe("", "", "/dev/full", "--help");
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.err, "closest-total: write error: No space left on device\n");
}

// An input that fails after some bytes, and an output that fails at its
// second block: status 1, the message, and no answer after the failure.
TEST(Program, StreamsFailingMidway) {
  // Read in order, fails at byte left; placed, see readat.
  struct failing : memio::source {
    using memio::source::source;
    size_t left;
    ptrdiff_t read(char* buf, size_t n) override {
      if (left == 0) {
        errno = EIO;
        return -1;
      }
      const ptrdiff_t r = memio::source::read(buf, std::min(n, left));
      left -= static_cast<size_t>(r);
      return r;
    }
    // Placed, the reads of a block's parse fail from byte failsat on, and
    // the looks at a block's end (4096 bytes at most) do not: the blocks
    // are cut as before, and one fails as it is parsed.
    ptrdiff_t readat(char* buf, size_t n, uint64_t at) override {
      if (n > 4096 && at + n > failsat) {
        if (at >= failsat) {
          errno = EIO;
          return -1;
        }
        n = failsat - at;
      }
      return memio::source::readat(buf, n, at);
    }
    uint64_t failsat = UINT64_MAX;
  };
  std::string log;
  for (int i = 0; i < 20000; ++i) log += "1 " + std::to_string(i * 7) + " 3\n2 " + std::to_string(i * 1000) + "\n";
  std::string err;
  for (const bool placed : {false, true})
    for (unsigned threads : {1U, 3U, 0U}) {
      failing in(log, 4096);
      in.left = log.size() / 2;
      if (placed) {
        in.place();
        in.failsat = log.size() / 2;
      }
      ct::source* ins[] = {&in};
      memio::sink out;
      ct::options o;
      o.threads = threads;
      o.parts = threads;
      o.block = 16384;  // blocks cut unread, the failing one among them
      EXPECT_EQ(ct::run(ins, out, err, o), 1) << threads << " " << placed;
      EXPECT_EQ(err, "closest-total: read error: Input/output error") << threads << " " << placed;
      EXPECT_EQ(out.out, "") << threads << " " << placed;
    }
  // A token or an operation that the error cuts short is the error's, not a
  // fault of the log; one that a blank ended before it is the log's.
  const row cut[] = {
      {"1 5 3\n2 -", "read error: Input/output error"},
      {"2 x", "read error: Input/output error"},
      {"1 5 3\n2 1", "read error: Input/output error"},
      {"1 5", "read error: Input/output error"},
      {"2 x 2 5", "stdin:1:3: expected an integer, found \"x\""},
  };
  for (const row& r : cut)
    for (unsigned threads : {1U, 3U, 0U})
      for (size_t most : {size_t{1}, size_t{4096}}) {
        const std::string text = r.log;
        failing in(text, most);
        in.left = text.size();
        ct::source* ins[] = {&in};
        memio::sink out;
        EXPECT_EQ(ct::run(ins, out, err, threads), 1) << r.log << " " << threads;
        EXPECT_EQ(err, std::string("closest-total: ") + r.out) << r.log << " " << threads << " " << most;
        EXPECT_EQ(out.out, "") << r.log;
      }

  struct once : ct::sink {
    std::string out;
    int writes = 0;
    bool write(const char* buf, size_t n) override {
      if (++writes > 1) {
        errno = ENOSPC;
        return false;
      }
      out.append(buf, n);
      return true;
    }
  };
  memio::source whole(log, size_t{1} << 20);
  ct::source* wins[] = {&whole};
  once sink;
  EXPECT_EQ(ct::run(wins, sink, err), 1);
  EXPECT_EQ(err, "closest-total: write error: No space left on device");
  EXPECT_EQ(sink.writes, 2);
  // The first block holds whole lines only, and they are the log's first answers.
  const std::string all = memio::run(log).out;
  ASSERT_GT(all.size(), 2 * sink.out.size());
  EXPECT_EQ(sink.out.back(), '\n');
  EXPECT_EQ(all.substr(0, sink.out.size()), sink.out);

  // A write that fails on another thread than the caller's is reported with
  // its own errno, not with whatever the caller's thread last set.
  struct elsewhere : ct::sink {
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> failures{0};
    bool write(const char*, size_t) override {
      if (std::this_thread::get_id() == caller) return true;
      ++failures;
      errno = EDQUOT;
      return false;
    }
  };
  int failed = 0;
  for (int round = 0; round < 20; ++round) {
    memio::source again(log, size_t{1} << 20);
    ct::source* ains[] = {&again};
    elsewhere to;
    errno = ENOENT;
    err.clear();
    // Windows written as the next replays: a thread of their own writes a
    // window's answers, and among eight parts, on two processors as on
    // one, that thread is seldom the caller. At its defaults a log this
    // short is one window, which the caller mostly replays and writes alone.
    ct::options o;
    o.threads = o.parts = 8;
    o.overlap = 1;
    o.window = 10000;
    if (ct::run(ains, to, err, o) == 0) continue;
    ++failed;
    EXPECT_GT(to.failures.load(), 0);
    EXPECT_EQ(err, "closest-total: write error: Disk quota exceeded");
  }
  EXPECT_GT(failed, 0);
}

// Options: what each prints and its status. Standard input holds a malformed
// log, so that any run that reads it fails.
TEST(Program, CommandLine) {
  const std::string version = std::string("closest-total ") + CT_VERSION + "\n";
  const std::string usage = "Usage: closest-total [OPTION]... [FILE]...\n";
  const std::string tryhelp = "\nTry 'closest-total --help' for more information.\n";
  const struct {
    const char* args;
    int status;
    std::string out, err;  // out: what standard output starts with
  } rows[] = {
      {"--help", 0, usage, ""},
      {"-h", 0, usage, ""},
      {"--he", 0, usage, ""},
      {"--version", 0, version, ""},
      {"--v", 0, version, ""},
      {"--version --bogus", 0, version, ""},
      {"--progress --version", 0, version, ""},  // a valueless option that does not decide
      {"--pro --bogus", 2, "", "closest-total: unrecognized option '--bogus'" + tryhelp},
      {"--progress=1", 2, "", "closest-total: option '--progress' doesn't allow an argument" + tryhelp},
      {"no-such-file --help", 0, usage, ""},
      {"--bogus", 2, "", "closest-total: unrecognized option '--bogus'" + tryhelp},
      {"--bogus --help", 2, "", "closest-total: unrecognized option '--bogus'" + tryhelp},
      {"--bogus=3", 2, "", "closest-total: unrecognized option '--bogus=3'" + tryhelp},
      {"-x", 2, "", "closest-total: invalid option -- 'x'" + tryhelp},
      {"--help=yes", 2, "", "closest-total: option '--help' doesn't allow an argument" + tryhelp},
      {"--version=1", 2, "", "closest-total: option '--version' doesn't allow an argument" + tryhelp},
      {"-- --help", 1, "", "closest-total: --help: No such file or directory\n"},
      {"no-such-file", 1, "", "closest-total: no-such-file: No such file or directory\n"},
      {"/", 1, "", "closest-total: /: Is a directory\n"},
      {"-j", 2, "", "closest-total: option requires an argument -- 'j'" + tryhelp},
      {"-j 0", 2, "", "closest-total: invalid number of threads: '0'" + tryhelp},
      {"-j -3", 2, "", "closest-total: invalid number of threads: '-3'" + tryhelp},
      {"-jx", 2, "", "closest-total: invalid number of threads: 'x'" + tryhelp},
      {"--threads=", 2, "", "closest-total: invalid number of threads: ''" + tryhelp},
      {"--threads=2x", 2, "", "closest-total: invalid number of threads: '2x'" + tryhelp},
      {"--threads", 2, "", "closest-total: option '--threads' requires an argument" + tryhelp},
      {"-j 4 --bogus", 2, "", "closest-total: unrecognized option '--bogus'" + tryhelp},
      {"-S", 2, "", "closest-total: option requires an argument -- 'S'" + tryhelp},
      {"--buffer-size", 2, "", "closest-total: option '--buffer-size' requires an argument" + tryhelp},
      {"-S 0", 2, "", "closest-total: invalid buffer size: '0'" + tryhelp},
      {"-S x", 2, "", "closest-total: invalid buffer size: 'x'" + tryhelp},
      {"-S 10Q", 2, "", "closest-total: invalid buffer size: '10Q'" + tryhelp},
      {"-S 10MB", 2, "", "closest-total: invalid buffer size: '10MB'" + tryhelp},
      {"-S -5M", 2, "", "closest-total: invalid buffer size: '-5M'" + tryhelp},
      {"-S 101%", 2, "", "closest-total: invalid buffer size: '101%'" + tryhelp},
      {"-S 99999999999999999999", 2, "", "closest-total: buffer size too large: '99999999999999999999'" + tryhelp},
      {"-S 20000000000000000", 2, "", "closest-total: buffer size too large: '20000000000000000'" + tryhelp},
      {"-S 1Z", 2, "", "closest-total: invalid buffer size: '1Z'" + tryhelp},
      {"--buffer-size=", 2, "", "closest-total: invalid buffer size: ''" + tryhelp},
  };
  for (const auto& r : rows) {
    const outcome o = runargs(r.args, "2 x\n");
    EXPECT_EQ(o.status, r.status) << r.args;
    EXPECT_EQ(o.out.substr(0, r.out.size()), r.out) << r.args;
    if (r.out.empty()) {
      EXPECT_EQ(o.out, "") << r.args;
    }
    EXPECT_EQ(o.err, r.err) << r.args;
  }
  EXPECT_EQ(runargs("--version").out, version);

  // Every spelling of a thread count runs the log.
  for (const char* args : {"-j 3", "-j3", "--threads 3", "--threads=3", "--thr=3", "-j 1", "-j 64", "-S 1", "-S1b",
                           "-S 64K", "--buffer-size=3M", "--buf 2g", "-S 50%", "-S 1T -j 4", "-j 4 -S 1b",
                           "-S ' 1M'", "-S 1P", "-j 100000", "-T .", "--temporary-directory=/nonexistent", "--tem /"}) {
    const outcome o = runargs(args, "1 5 3 1 9 1 2 10 2 3");
    EXPECT_EQ(o.status, 0) << args;
    EXPECT_EQ(o.out, "8 0\n5 1\n") << args;
  }
}

// File operands read as one log, as cat would join them: the same answers
// as the same bytes on standard input, and faults placed within each file.
TEST(Program, FileOperands) {
  const scratch s;
  const std::string whole = "1 5 3\n1 9 1\n2 10\n2 8\n2 100\n";
  const std::string answers = runexe(whole).out;
  ASSERT_EQ(answers, "8 0\n4 0\n-19 0\n");
  s.put("all.log", whole);
  // Cut inside an operation, and inside a token: "2 10" spans b and c.
  s.put("a.log", "1 5 3\n1 9");
  s.put("b.log", " 1\n2 1");
  s.put("c.log", "0\n2 8\n2 100\n");
  s.put("empty.log", "");
  const struct {
    const char* args;
    const char* input;
  } same[] = {
      {"all.log", ""},
      {"a.log b.log c.log", ""},
      {"empty.log a.log empty.log b.log c.log", ""},
      {"a.log - c.log", " 1\n2 1"},
      {"- b.log c.log", "1 5 3\n1 9"},
      {"a.log b.log -", "0\n2 8\n2 100\n"},
      {"-", whole.c_str()},
      {"- -", whole.c_str()},  // standard input read to its end once
  };
  // Parsed whole and in ranges too, whose edges then fall inside the files.
  const std::string threads[] = {"", "-j 1 ", "-j 2 ", "-j 5 "};
  for (const auto& r : same)
    for (const std::string& j : threads) {
      const outcome o = runexe(r.input, "", "", j + r.args, s.dir);
      EXPECT_EQ(o.status, 0) << j << r.args;
      EXPECT_EQ(o.out, answers) << j << r.args;
      EXPECT_EQ(o.err, "") << j << r.args;
    }

  // A fault names its file as given, with the line and column within it;
  // standard input keeps "stdin". A token that runs on into the next file is
  // placed where it starts.
  s.put("sub/bad.log", "");
  s.put("bad.log", "2 7\n2 8\n\n  2 x\n");
  s.put("cut.log", "1 5 3\n2 1");
  s.put("x.log", "x 2 3\n");
  const struct {
    const char* args;
    const char* input;
    const char* err;
  } faults[] = {
      {"all.log bad.log", "", "bad.log:4:5: expected an integer, found \"x\""},
      {"bad.log all.log", "", "bad.log:4:5: expected an integer, found \"x\""},
      {"./bad.log", "", "./bad.log:4:5: expected an integer, found \"x\""},
      {"all.log all.log bad.log bad.log", "", "bad.log:4:5: expected an integer, found \"x\""},
      {"all.log -", "\n1 5 -", "stdin:2:5: expected an integer, found \"-\""},
      {"cut.log x.log", "", "cut.log:2:3: expected an integer, found \"1x\""},
      {"all.log no-such.log", "", "no-such.log: No such file or directory"},
      {"all.log sub", "", "sub: Is a directory"},
  };
  for (const auto& r : faults)
    for (const std::string& j : threads) {
      const outcome o = runexe(r.input, "", "", j + r.args, s.dir);
      EXPECT_EQ(o.status, 1) << j << r.args;
      EXPECT_EQ(o.out, "") << j << r.args;
      EXPECT_EQ(o.err, std::string("closest-total: ") + r.err + "\n") << j << r.args;
    }
}

// The thread modes, and one that reads every log from files twice.
const char* const MODES[] = {"", "-j 1", "-j 3", "-S 1M"};

// Names that would break a message's one line are quoted for a shell; a
// standard stream closed at start fails as closed, whatever FILE is opened
// meanwhile; standard input stays open while a later FILE may name it.
TEST(Program, NamesAndStandardStreams) {
  const scratch s;
  s.put("a.log", "1 5 3\n1 9 1\n2 10\n");
  const struct {
    const char* cmd;  // a shell command; CT is the program, J the thread option
    int status;
    const char* out;
    const char* err;
  } rows[] = {
      {"\"$CT\" $J \"$(printf 'bad\\nname')\"", 1, "", "'bad'$'\\n''name': No such file or directory"},
      {"\"$CT\" $J ''", 1, "", "'': No such file or directory"},
      {"\"$CT\" $J \"$(printf 'it\\047s\\tx')\"", 1, "", "'it'\\''s'$'\\t''x': No such file or directory"},
      {"\"$CT\" $J 'a b' 2>&1 >/dev/null | grep -c 'a b: No such'", 0, "1\n", ""},
      {"\"$CT\" $J a.log - <&-", 1, "", "read error: Bad file descriptor"},
      {"\"$CT\" $J - a.log <&-", 1, "", "read error: Bad file descriptor"},
      {"\"$CT\" $J a.log >&-", 1, "", "write error: Bad file descriptor"},
      {"cat a.log | \"$CT\" $J - /dev/stdin", 0, "8 0\n", ""},
      {"cat a.log | \"$CT\" $J - a.log /dev/stdin -", 0, "8 0\n5 2\n", ""},
      // Standard input from a file, read again from where it began.
      {"\"$CT\" $J - - < a.log", 0, "8 0\n", ""},
      {"\"$CT\" $J - /dev/stdin < a.log", 0, "8 0\n5 2\n", ""},
      {"{ read -r line; \"$CT\" $J -; } < a.log", 0, "-1 0\n", ""},
  };
  for (const auto& r : rows)
    for (const char* j : MODES) {
      const std::string cmd = "cd '" + s.dir.string() + "' && CT='" + CT_EXE + "' J='" + j + "' && { " + r.cmd +
                              "; } > '" + (s.dir / "out").string() + "' 2> '" + (s.dir / "err").string() + "'";
      const int raw = std::system(cmd.c_str());
      EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, r.status) << j << " " << r.cmd;
      EXPECT_EQ(slurp(s.dir / "out"), r.out) << j << " " << r.cmd;
      EXPECT_EQ(slurp(s.dir / "err"), *r.err != 0 ? std::string("closest-total: ") + r.err + "\n" : "")
          << j << " " << r.cmd;
    }
}

// Standard input redirected from a file of many blocks, which are read from
// its places counted from where its reading began: named twice, the second
// reads nothing; where a shell read its first line, it begins past it.
TEST(Program, StandardInputFromALargeFile) {
  const scratch s;
  std::string log;
  for (int i = 0; i < 50000; ++i) log += "1 " + std::to_string(i * 331 % 16777216) + " 3\n2 " + std::to_string(i * 7919) + "\n";
  s.put("big.log", log);
  const std::string rest = log.substr(log.find('\n') + 1);
  const struct {
    const char* cmd;
    std::string want;
  } rows[] = {
      {"\"$CT\" $J - - < big.log", memio::run(log).out},
      {"\"$CT\" $J - /dev/stdin < big.log", memio::run(log + log).out},
      {"{ read -r line; \"$CT\" $J -; } < big.log", memio::run(rest).out},
  };
  for (const auto& r : rows)
    for (const char* j : MODES) {
      const std::string cmd = "cd '" + s.dir.string() + "' && CT='" + CT_EXE + "' J='" + j + "' && { " + r.cmd +
                              "; } > '" + (s.dir / "out").string() + "' 2> '" + (s.dir / "err").string() + "'";
      const int raw = std::system(cmd.c_str());
      EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0) << j << " " << r.cmd;
      EXPECT_TRUE(slurp(s.dir / "out") == r.want) << j << " " << r.cmd;
      EXPECT_EQ(slurp(s.dir / "err"), "") << j << " " << r.cmd;
    }
}

// The installed tree holds the program, its manual and its documents.
TEST(Program, Install) {
  const scratch s;
  const std::string cmd = std::string("'") + CT_CMAKE + "' --install '" + CT_BUILD + "' --prefix '" + s.dir.string() +
                          "' > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto exe = s.dir / "bin" / "closest-total";
  ASSERT_TRUE(std::filesystem::exists(exe));
  EXPECT_EQ(std::system(("'" + exe.string() + "' --version > /dev/null").c_str()), 0);
  const std::string manual = slurp(s.dir / "share" / "man" / "man1" / "closest-total.1");
  EXPECT_EQ(manual.substr(0, 19), ".TH CLOSEST-TOTAL 1");
  EXPECT_NE(manual.find(std::string("closest-total ") + CT_VERSION), std::string::npos);
  EXPECT_NE(manual.find((s.dir / "share" / "doc" / "closest-total").string()), std::string::npos);  // where they are
  for (const char* doc : {"README.md", "CHANGELOG.md"})
    EXPECT_TRUE(std::filesystem::exists(s.dir / "share" / "doc" / "closest-total" / doc)) << doc;
}

TEST(Program, OutOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#else
  // 8,000,000 queries need 64 MB of log, past a 40 MB address space: from
  // a file, read twice, and from a pipe, spooled, they are answered as
  // without the limit.
  std::string log;
  for (int i = 0; i < 8000000; ++i) log += "2 0\n";
  const auto limited = [&](const std::string& input, bool piped, const char* limit) {
    const auto in = std::filesystem::temp_directory_path() / ("closest-total-oom-" + std::to_string(::getpid()));
    std::ofstream(in, std::ios::binary) << input;
    const std::string exe = "'" + std::string(CT_EXE) + "'", file = "'" + in.string() + "'";
    const std::string cmd = std::string(piped ? "cat " + file + " | " : "") + "(ulimit -v " + limit + "; " + exe +
                            (piped ? "" : " < " + file) + ") > " + file + ".out 2> " + file + ".err";
    const int raw = std::system(cmd.c_str());
    const outcome o{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(in.string() + ".out"), slurp(in.string() + ".err")};
    std::filesystem::remove(in);
    std::filesystem::remove(in.string() + ".out");
    std::filesystem::remove(in.string() + ".err");
    return o;
  };
  const outcome free = limited(log, false, "unlimited");
  ASSERT_EQ(free.status, 0);
  for (const bool piped : {true, false}) {
    const outcome o = limited(log, piped, "40000");
    EXPECT_EQ(o.status, 0) << piped << " " << o.err;
    EXPECT_TRUE(o.out == free.out) << piped;
  }
  EXPECT_EQ(limited("1 5 3 1 9 1 2 10", true, "40000").out, "8 0\n");
#endif
}

}  // namespace

namespace {

// A shell command's status, standard output and standard error.
outcome shell(const std::string& cmd) {
  const scratch s;
  const std::string full = "{ " + cmd + "; } > '" + (s.dir / "out").string() + "' 2> '" + (s.dir / "err").string() + "'";
  const int raw = std::system(full.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(s.dir / "out"), slurp(s.dir / "err")};
}


// Every FILE is closed once read, so more FILEs than descriptors are read;
// an endless malformed input ends at its first fault, and so does one whose
// writer writes little at a time and never ends.
TEST(Program, ManyFilesAndEndlessInputs) {
  const scratch s;
  std::string names, all;
  for (int i = 0; i < 300; ++i) {
    const std::string text = "1 " + std::to_string(i * 11) + " " + std::to_string(i % 7 + 1) + "\n2 " + std::to_string(i * 50) + "\n";
    s.put("f" + std::to_string(i), text);
    names += " f" + std::to_string(i);
    all += text;
  }
  const std::string answers = memio::run(all).out;
  const std::string exe = std::string("'") + CT_EXE + "' ";
  for (const char* j : MODES) {
    const outcome o = shell("cd '" + s.dir.string() + "' && ulimit -n 24 && " + exe + j + names);
    EXPECT_EQ(o.status, 0) << j << " " << o.err;
    EXPECT_EQ(o.out, answers) << j;

    const outcome words = shell("yes abc | timeout 60 " + exe + j);
    EXPECT_EQ(words.status, 1) << j;
    EXPECT_EQ(words.out, "") << j;
    EXPECT_EQ(words.err, "closest-total: stdin:1:1: expected an integer, found \"abc\"\n") << j;
    // A writer that never stops, but writes little at a time: the fault in
    // its first lines is reported while it writes.
    const outcome slow = shell("(printf '1 5 3\\n2 x\\n'; while sleep 0.1; do printf '2 5\\n' || exit 0; done) | timeout 60 " +
                               exe + j);
    EXPECT_EQ(slow.status, 1) << j;
    EXPECT_EQ(slow.err, "closest-total: stdin:2:3: expected an integer, found \"x\"\n") << j;
    const outcome zeros = shell("timeout 60 " + exe + j + " < /dev/zero");
    EXPECT_EQ(zeros.status, 1) << j;
    const std::string nuls = "closest-total: stdin:1:1: expected an integer, found \"\\x00\\x00";
    EXPECT_EQ(zeros.err.substr(0, nuls.size()), nuls) << j;
  }
}

// An input of a FILE that a test changes, by apply, after each read and
// each skip: the two ways a reading takes the file's bytes.
struct meddled : ct::fdsource {
  using ct::fdsource::fdsource;
  virtual void apply() = 0;
  ptrdiff_t read(char* buf, size_t n) override {
    const ptrdiff_t r = ct::fdsource::read(buf, n);
    apply();
    return r;
  }
  bool skip(size_t n) override {
    const bool ok = ct::fdsource::skip(n);
    apply();
    return ok;
  }
};

// A FILE that changes as it is read, however it changes and whatever its
// bytes then give, fails the run with nothing written, in every mode: cut
// short, grown, or rewritten in place at the same size, after the first
// read as a pipe-like reader takes it, or once the first block is cut
// unread from its places. Read twice, it is caught in the first reading,
// before the positions are laid out.
TEST(Program, FilesChangingWhileRead) {
  const scratch s;
  std::string log;
  for (int i = 0; i < 100000; ++i) log += "1 " + std::to_string(i * 13 % 16777216) + " 3\n2 " + std::to_string(i * 997) + "\n";
  enum change { shrink, grow, rewrite };
  // Changes the file once: after its first read, or its first block cut unread.
  struct changing : meddled {
    std::string path;
    change how;
    bool placed;
    int changes = 0;
    changing(const std::string& p, change h, bool pl) : meddled(p.c_str()), path(p), how(h), placed(pl) {}
    void apply() override {
      if (changes++ != 0) return;
      if (how == shrink) {
        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 3);
      } else if (how == grow) {
        std::ofstream(path, std::ios::app) << "2 77\n1 9 9\n2 12345\n";
      } else {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(2);
        f << '7';  // the first add's position, 0 read as 7
      }
    }
    bool positional() override { return placed && ct::fdsource::positional(); }
  };
  const struct {
    const char* name;
    unsigned threads;
    uint64_t hold;
  } modes[] = {{"-j 1", 1, 0}, {"-j 3", 3, 0}, {"default", 0, 0}, {"-j 1, twice", 1, 1}, {"default, twice", 0, 1}};
  for (const change how : {shrink, grow, rewrite})
    for (const bool placed : {false, true})
      for (const auto& m : modes) {
        const std::string path = s.put("log", log);
        changing in(path, how, placed);
        ct::source* ins[] = {&in};
        ct::options o;
        o.threads = m.threads;
        o.parts = m.threads;
        o.hold = m.hold;
        memio::sink out;
        std::string err;
        const int status = ct::run(ins, out, err, o);
        const std::string what = std::to_string(how) + " " + std::to_string(placed) + " " + m.name;
        EXPECT_GT(in.changes, 0) << what;
        EXPECT_EQ(status, 1) << what;
        EXPECT_TRUE(out.out.empty()) << what;
        EXPECT_EQ(err, "closest-total: " + path + ": file changed as it was read") << what;
      }
}

// FILEs read from places, in blocks cut unread, are each closed once the
// turn that parses their last block has ended: a few are open at a time,
// however many are read.
TEST(Program, FilesReadFromPlacesCloseAsTheyEnd) {
  const scratch s;
  static int opens = 0, most = 0;
  struct counted : ct::fdsource {
    bool opened = false;
    explicit counted(const std::string& p) : ct::fdsource(p.c_str()) {}
    void take() {
      if (!opened) most = std::max(most, ++opens);
      opened = true;
    }
    bool positional() override {
      take();
      return ct::fdsource::positional();
    }
    ptrdiff_t read(char* buf, size_t n) override {
      take();
      return ct::fdsource::read(buf, n);
    }
    void close() override {
      if (opened) --opens;
      opened = false;
      ct::fdsource::close();
    }
  };
  std::string all;
  std::vector<std::string> paths;  // the files keep their names' bytes
  for (int f = 0; f < 60; ++f) {
    std::string text;
    for (int i = 0; i < 150; ++i) text += "1 " + std::to_string((f * 150 + i) * 7) + " 2\n2 " + std::to_string(i * 31) + "\n";
    paths.push_back(s.put("f" + std::to_string(f), text));
    all += text;
  }
  for (unsigned threads : {3U, 0U}) {
    std::vector<std::unique_ptr<counted>> files;
    for (const std::string& p : paths) files.push_back(std::make_unique<counted>(p));
    std::vector<ct::source*> ins;
    for (auto& f : files) ins.push_back(f.get());
    opens = most = 0;
    ct::options o;
    o.threads = threads;
    o.parts = threads;
    o.block = 256;
    memio::sink out;
    std::string err;
    EXPECT_EQ(ct::run(ins, out, err, o), 0) << threads << " " << err;
    EXPECT_TRUE(out.out == memio::run(all).out) << threads;
    EXPECT_EQ(opens, 0) << threads;
    EXPECT_LE(most, 8) << threads;
  }
}

// A FILE read twice, as a log too long to hold is, that changes between the
// readings fails the run before an answer is written, whether it is cut
// short, grown, replaced by another file of the same bytes, or rewritten in
// place; one that grows during the second reading fails it too.
TEST(Program, FilesChangedBetweenReadings) {
  const scratch s;
  std::string log;
  for (int i = 0; i < 100000; ++i) log += "1 " + std::to_string(i * 13 % 16777216) + " 3\n2 " + std::to_string(i * 997) + "\n";
  enum change { none, shrink, grow, replace, rewrite, growlate };
  // Changes the file as the second reading begins, or after its first read.
  struct changing : ct::fdsource {
    std::string path;
    change how;
    bool again = false;
    std::atomic<int> reads{0};  // places are read on several threads at once
    changing(const std::string& p, change h) : ct::fdsource(p.c_str()), path(p), how(h) {}
    bool rewind() override {
      again = true;
      if (how == shrink) std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
      if (how == grow) std::ofstream(path, std::ios::app) << "2 5\n";
      if (how == replace) {
        std::filesystem::copy_file(path, path + ".new");
        std::filesystem::rename(path + ".new", path);
      }
      if (how == rewrite) std::fstream(path, std::ios::in | std::ios::out | std::ios::binary).put('2');
      return ct::fdsource::rewind();
    }
    // The second reading reads in order or from places, as the threads
    // and the processors make it pay; either grows the file.
    ptrdiff_t read(char* buf, size_t n) override { return growing(ct::fdsource::read(buf, n)); }
    ptrdiff_t readat(char* buf, size_t n, uint64_t at) override { return growing(ct::fdsource::readat(buf, n, at)); }
    // Passes r on; for growlate, grows the file at the second reading's first read.
    ptrdiff_t growing(ptrdiff_t r) {
      if (again && how == growlate && ++reads == 1) std::ofstream(path, std::ios::app) << "2 5\n";
      return r;
    }
  };
  const std::string want = memio::run(log).out;
  for (const change how : {none, shrink, grow, replace, rewrite, growlate})
    for (unsigned threads : {1U, 3U}) {
      const std::string path = s.put("log", log);
      changing in(path, how);
      ct::source* ins[] = {&in};
      memio::sink out;
      std::string err;
      ct::options o;
      o.threads = threads;
      o.parts = threads;
      o.hold = 1;
      const int status = ct::run(ins, out, err, o);
      EXPECT_TRUE(in.again) << how << " " << threads;
      if (how == growlate) {
        EXPECT_GT(in.reads.load(), 0) << threads;  // the file did grow
      }
      if (how == none) {
        EXPECT_EQ(status, 0) << threads << " " << err;
        EXPECT_TRUE(out.out == want) << threads;
        continue;
      }
      EXPECT_EQ(status, 1) << how << " " << threads;
      EXPECT_EQ(err, "closest-total: " + path + ": file changed as it was read") << how << " " << threads;
      if (how != growlate) {
        EXPECT_EQ(out.out, "") << how << " " << threads;
      }
    }

  // Rewritten in place at the same size during the second reading, far
  // ahead of it: the windows before the change are answered, from the
  // bytes as they were, and the run fails at the window the change is in.
  std::string longer;
  for (int i = 0; i < 400000; ++i) longer += "1 " + std::to_string(i * 13 % 16777216) + " 3\n2 " + std::to_string(i * 997) + "\n";
  const std::string all = memio::run(longer).out;
  // A digit in the fifth of the log's six windows of CHUNK operations.
  size_t at = longer.size() / 10 * 8;
  while (longer[at] < '0' || longer[at] > '8') ++at;
  struct late : meddled {
    std::string path;
    size_t at;
    bool again = false, done = false;
    late(const std::string& p, size_t a) : meddled(p.c_str()), path(p), at(a) {}
    bool rewind() override {
      again = true;
      return ct::fdsource::rewind();
    }
    void apply() override {
      if (!again || done) return;
      done = true;
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f.put('9');  // a digit, and another than it was
    }
  };
  for (unsigned threads : {1U, 3U}) {
    const std::string path = s.put("long", longer);
    late in(path, at);
    ct::source* ins[] = {&in};
    memio::sink out;
    std::string err;
    ct::options o;
    o.threads = threads;
    o.parts = threads;
    o.hold = 1;
    o.window = ct::oplog::CHUNK;
    EXPECT_EQ(ct::run(ins, out, err, o), 1) << threads;
    EXPECT_EQ(err, "closest-total: " + path + ": file changed as it was read") << threads;
    EXPECT_EQ(all.compare(0, out.out.size(), out.out), 0) << threads;  // what came is right
    const auto lines = static_cast<size_t>(std::count(out.out.begin(), out.out.end(), '\n'));
    EXPECT_LE(lines, std::count(longer.begin(), longer.begin() + static_cast<std::ptrdiff_t>(at), '\n') / 2) << threads;
    if (threads == 3) {
      EXPECT_GE(lines, ct::oplog::CHUNK);  // and the windows before it came
    }
  }
}

// A log read twice on more than 2^19 positions weighs the adds at each
// position as it is read, and its tree takes 4-byte weights only where
// every key's adds fit them: the answers are the held log's where one
// position's three adds come to INT32_MAX - 1, and where they come to
// INT32_MAX + 2, which 4 bytes would wrap. The three are in the log held
// before it is let go and after; the log is read again or spooled.
TEST(Program, LogsReadTwiceWeighTheirPositions) {
  const scratch s;
  constexpr int N = (1 << 19) + (1 << 17);
  for (const int heavy : {715827882, 715827883}) {
    std::string log;
    for (int i = 0; i < N; ++i) {
      if (i == 0 || i == N / 2 || i == N - 1) log += "1 5 " + std::to_string(heavy) + "\n1 9 " + std::to_string(heavy) + "\n";
      log += "1 " + std::to_string(16 + i * 25) + " 1\n";
      if (i % 4096 == 0 || i >= N - 64) log += "2 " + std::to_string(int64_t{i} * 1234567 + heavy) + "\n";
    }
    const std::string path = s.put("log", log);
    // A FILE that cannot be read again, as a pipe, is spooled instead.
    struct once : ct::fdsource {
      using ct::fdsource::fdsource;
      bool rereadable() override { return false; }
    };
    const auto answers = [&](unsigned threads, uint64_t hold, bool spooled = false) {
      ct::fdsource file(path.c_str());
      once pipe(path.c_str());
      ct::source* ins[] = {spooled ? static_cast<ct::source*>(&pipe) : &file};
      ct::options o;
      o.threads = threads;
      o.parts = threads;
      o.hold = hold;  // the log takes some 5.4 MB; 4.5 MB of it, past 2^19 positions, is held first
      memio::sink out;
      std::string err;
      EXPECT_EQ(ct::run(ins, out, err, o), 0) << heavy << " " << threads << " " << err;
      return out.out;
    };
    const std::string held = answers(3, 0);
    EXPECT_EQ(std::count(held.begin(), held.end(), '\n'), N / 4096 + 64) << heavy;
    for (const unsigned threads : {1U, 3U}) EXPECT_TRUE(answers(threads, 4500000) == held) << heavy << " " << threads;
    EXPECT_TRUE(answers(3, 4500000, true) == held) << heavy << ", spooled";
  }
}

// Faults and limits that every mode meets as one thread does, byte for
// byte on both streams: a place carried across inputs and down a long
// line, a fault reported while its writer stays open or never ends, and
// descriptors taken by inputs held open.
TEST(Program, EveryModeFailsAndAnswersAsOneThread) {
  const scratch s;
  s.put("f0", "2");
  s.put("f1", " ");
  s.put("f2", "x");
  s.put("e", "");
  s.put("a", "2 1 2 ");
  s.put("b", "x");
  std::string line;
  for (int i = 0; i < 65536 * 13 + 65000; ++i) line += "2 5 ";
  s.put("c.log", line + "2 x\n");
  std::string burst = "x\n";
  for (int i = 1; i <= 4000; ++i) burst += "2 " + std::to_string(i) + "\n";
  s.put("t.log", burst);
  std::string big, names;
  for (int i = 0; i < 20000; ++i) big += "1 " + std::to_string(i * 7) + " 2\n2 " + std::to_string(i * 31) + "\n";
  for (int f = 0; f < 12; ++f) {
    s.put("big" + std::to_string(f), big);
    names += " big" + std::to_string(f);
  }
  const std::string exe = std::string("'") + CT_EXE + "' ";
  const std::string x32(32, 'x'), ones32(32, '1'), fives32(32, '5');
  // What writer writes, from a writer that then stays open and silent
  // until the program has ended.
  const auto idle = [](const std::string& writer) {
    return "{ " + writer + "; sleep 30 & echo $! > w.pid; wait; } | { timeout 10 EXE; r=$?; "
           "while [ ! -s w.pid ]; do sleep 0.01; done; kill $(cat w.pid); rm w.pid; exit $r; }";
  };
  const struct {
    const char* what;
    std::string cmd;  // EXE stands for the program and its mode
    int status;
    std::string err;  // "": as -j 1 writes, with status 0
  } rows[] = {
      {"a column carried into the next input", "EXE f0 f1 f2", 1, "closest-total: f2:1:1: expected an integer, found \"x\"\n"},
      {"the same after an empty input", "EXE e a b", 1, "closest-total: b:1:1: expected an integer, found \"x\"\n"},
      {"a fault far down a long line", "EXE c.log", 1, "closest-total: c.log:1:3667875: expected an integer, found \"x\"\n"},
      {"a burst, then a writer that waits", idle("cat t.log"), 1,
       "closest-total: stdin:1:1: expected an integer, found \"x\"\n"},
      {"an endless token", "tr '\\0' 5 < /dev/zero | timeout 10 EXE", 1,
       "closest-total: stdin:1:1: kind " + fives32 + "... does not fit in 32 bits\n"},
      {"a stray token, then a writer that waits", idle("printf '1 5 3\\n2 '; printf 'x%.0s' $(seq 40)"), 1,
       "closest-total: stdin:2:3: expected an integer, found \"" + x32 + "...\"\n"},
      {"a long target, then a writer that waits", idle("printf '1 5 3\\n2 '; printf '1%.0s' $(seq 40)"), 1,
       "closest-total: stdin:2:3: target " + ones32 + "... does not fit in 64 bits\n"},
      // One descriptor below the limit beside the standard streams, whatever
      // the shell was given: one input open at a time.
      {"FILEs cut unread under a descriptor limit",
       "exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&- && ulimit -n 4 && EXE" + names, 0, ""},
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool sanitized = true;  // whose runtimes need descriptors of their own
#else
  constexpr bool sanitized = false;
#endif
  const outcome one = shell("cd '" + s.dir.string() + "' && " + exe + names);
  for (const auto& r : rows)
    for (const char* j : MODES) {
      if (sanitized && r.cmd.find("ulimit") != std::string::npos) continue;
      std::string cmd = r.cmd;
      cmd.replace(cmd.find("EXE"), 3, exe + j);
      const outcome o = shell("cd '" + s.dir.string() + "' && " + cmd);
      EXPECT_EQ(o.status, r.status) << r.what << ", " << j;
      EXPECT_EQ(o.err, r.err) << r.what << ", " << j;
      if (r.status == 0) {
        EXPECT_TRUE(o.out == one.out) << r.what << ", " << j;
      } else {
        EXPECT_EQ(o.out, "") << r.what << ", " << j;
      }
    }

  // Answers appended to a FILE that is read twice would be read as log: it
  // is refused before any answer. Read once, it is read whole first.
  for (const char* j : MODES) {
    const std::string f = s.put("self", "1 5 3\n2 10\n");
    const outcome o = shell("cd '" + s.dir.string() + "' && " + exe + j + " self >> self");
    const bool twice = std::string(j).find("-S") != std::string::npos;
    EXPECT_EQ(o.status, twice ? 1 : 0) << j;
    EXPECT_EQ(o.err, twice ? "closest-total: self: input file is output file\n" : "") << j;
    EXPECT_EQ(slurp(f), twice ? "1 5 3\n2 10\n" : "1 5 3\n2 10\n2 1\n") << j;
  }
}


// Whether text is pattern, where a # in pattern stands for one or more
// digits.
bool shaped(std::string_view text, std::string_view pattern) {
  size_t t = 0;
  for (const char c : pattern) {
    if (c != '#') {
      if (t == text.size() || text[t] != c) return false;
      ++t;
      continue;
    }
    const size_t from = t;
    while (t < text.size() && text[t] >= '0' && text[t] <= '9') ++t;
    if (t == from) return false;
  }
  return t == text.size();
}

// A report's line: the reading's, then the replay's, each with the parts
// that it may leave out.
bool reportline(const std::string& line) {
  for (const char* of : {"", " of #.# MiB (#%)"})
    for (const char* rate : {"", ", #.# MiB/s", ", #.# MiB/s, # s left"})
      if (shaped(line, std::string("closest-total: read #.# MiB") + of + rate)) return true;
  for (const char* rate : {"", ", # a second", ", # a second, # s left"})
    if (shaped(line, std::string("closest-total: replayed # of # operations (#%)") + rate + ", #.# MiB written")) return true;
  return false;
}

// The report of a meter that moves as a run's does, read back through a
// pipe: elsewhere a whole line each time, on a terminal one line rewritten
// in place and cleared at the end.
TEST(Progress, ReportsAreWellFormed) {
  for (const bool tty : {false, true}) {
    int fd[2];
    ASSERT_EQ(::pipe(fd), 0);
    std::string text;
    char buf[4096];
    // Each step of the meter waits for a report of it, however busy the
    // machine, so that both kinds of line come.
    const auto reported = [&] {
      pollfd p{fd[0], POLLIN, 0};
      if (::poll(&p, 1, 5000) == 1)
        if (const ssize_t n = ::read(fd[0], buf, sizeof buf); n > 0) text.append(buf, static_cast<size_t>(n));
    };
    {
      ct::meter m;
      m.inputs = 10 << 20;
      ct::progress shown(m, fd[1], tty, std::chrono::milliseconds(2));
      for (int i = 0; i < 5; ++i) {
        m.read += 2 << 20;
        reported();
      }
      m.ops = 1000;
      for (int i = 0; i < 5; ++i) {
        m.replayed += 200;
        m.written += 1800;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        reported();
      }
    }
    ::close(fd[1]);
    for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd[0]);
    std::vector<std::string> lines;
    if (tty) {
      // "\r" LINE "\x1b[K" again and again, then "\r\x1b[K".
      ASSERT_GE(text.size(), 4U);
      EXPECT_EQ(text.substr(text.size() - 4), "\r\x1b[K");
      text.resize(text.size() - 4);
      for (size_t at = 0; at < text.size();) {
        ASSERT_EQ(text[at], '\r') << text;
        const size_t end = text.find("\x1b[K", at);
        ASSERT_NE(end, std::string::npos) << text;
        lines.push_back(text.substr(at + 1, end - at - 1));
        at = end + 3;
      }
    } else {
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    bool read = false, replayed = false;
    for (const std::string& line : lines) {
      EXPECT_TRUE(reportline(line)) << tty << ": " << line;
      read = read || line.find(" read ") != std::string::npos;
      replayed = replayed || line.find(" replayed ") != std::string::npos;
    }
    EXPECT_TRUE(read && replayed) << tty << ": " << text;
  }
}

// A report whose reader never reads, a pipe once full, is passed over, and
// the reporting stops when asked: the run's end does not wait on a write.
TEST(Progress, AFullPipeHoldsNothingUp) {
  int fd[2];
  ASSERT_EQ(::pipe(fd), 0);
  ::fcntl(fd[1], F_SETPIPE_SZ, 4096);  // a page: full after some tens of reports
  std::atomic<bool> done{false};
  std::thread run([&] {
    ct::meter m;
    m.ops = 1000;
    {
      ct::progress shown(m, fd[1], false, std::chrono::milliseconds(1));
      for (int i = 0; i < 200; ++i) {
        m.replayed += 5;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    done = true;
  });
  for (int waited = 0; waited < 5000 && !done; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!done) {
    run.detach();  // held in a write for good
    FAIL() << "the reporter waits on a full pipe";
  }
  run.join();
  ::close(fd[0]);
  ::close(fd[1]);
}

// Asked for, the report changes no answer, no status and no message, in
// every mode, from a FILE and from a pipe (which -S 1M spools: 80,000
// operations take more than half of it); whatever it wrote beside them is
// report lines.
TEST(Program, ProgressChangesNoAnswerNorMessage) {
  const scratch s;
  std::string log;
  for (int i = 0; i < 40000; ++i) log += "1 " + std::to_string(i * 13 % 400009) + " " + std::to_string(i % 11 - 3) + "\n2 " + std::to_string(i * 7) + "\n";
  s.put("good", log);
  s.put("bad", log + "2 x\n");
  const std::string exe = std::string("'") + CT_EXE + "' ";
  for (const char* input : {"good", "bad", "-"})
    for (const char* j : MODES) {
      const std::string args = std::string(j) + " " + input;  // "-": the pipe from cat
      const outcome plain = shell("cd '" + s.dir.string() + "' && cat good | " + exe + args);
      const outcome shown = shell("cd '" + s.dir.string() + "' && cat good | " + exe + "--progress " + args);
      EXPECT_EQ(shown.status, plain.status) << args;
      EXPECT_TRUE(shown.out == plain.out) << args;
      std::istringstream in(shown.err);
      std::string rest;
      for (std::string line; std::getline(in, line);)
        if (!reportline(line)) rest += line + "\n";
      EXPECT_EQ(rest, plain.err) << args;
    }
}

// Under any address-space or data-segment limit at which one thread
// answers, the default answers with the same bytes, whatever budget is
// asked; under one at which it cannot, nothing is written.
TEST(Program, MemoryLimits) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than the limits leave";
#else
  const scratch s;
  // 600,000 distinct positions: K = 2^20, a tree of about 10 MiB for each part.
  std::string log;
  for (int i = 0; i < 600000; ++i) log += "1 " + std::to_string(i * 27) + " " + std::to_string(i % 9 + 1) + "\n2 " + std::to_string(int64_t{i} * 4099) + "\n";
  const std::string in = s.put("log", log);
  const std::string exe = std::string("'") + CT_EXE + "' ";
  const outcome free = shell(exe + "-j 1 < '" + in + "'");
  ASSERT_EQ(free.status, 0);
  for (const char* kind : {"-v", "-d"}) {
    int answered = 0;
    for (int mb : {25, 27, 35, 50, 80, 150}) {
      const std::string limit = std::string("ulimit ") + kind + " " + std::to_string(mb * 1024) + " && ";
      const std::string at = std::string(kind) + " " + std::to_string(mb) + " MB, ";
      const outcome one = shell(limit + exe + "-j 1 < '" + in + "'");
      // From the file and from a pipe, which a small budget spools; a
      // smaller budget never needs more memory than a larger.
      for (const std::string& args : {"< '" + in + "'", "-j 8 < '" + in + "'", "-S 100G < '" + in + "'",
                                     "-j 15 -S 100G < '" + in + "'", "-S 1M < '" + in + "'", "-j 1 -S 1M < '" + in + "'"}) {
        const outcome o = shell(limit + exe + args);
        // Where one thread fails, a smaller budget may still answer.
        if (one.status == 0) {
          EXPECT_EQ(o.status, 0) << at << args << ": " << o.err;
        }
        if (o.status == 0) {
          EXPECT_TRUE(o.out == free.out) << at << args;  // no diff of megabytes
        } else {
          EXPECT_EQ(o.out, "") << at << args;
          EXPECT_EQ(o.err, "closest-total: out of memory\n") << at << args;
        }
      }
      for (const char* args : {"", "-j 1", "-j 8", "-S 4M", "-j 1 -S 4M"}) {
        const outcome o = shell("cat '" + in + "' | { " + limit + exe + args + "; }");
        if (one.status == 0) {
          EXPECT_EQ(o.status, 0) << at << "piped " << args << ": " << o.err;
        }
        if (o.status == 0) {
          EXPECT_TRUE(o.out == free.out) << at << "piped " << args;
        } else {
          EXPECT_EQ(o.out, "") << at << "piped " << args;
          EXPECT_EQ(o.err, "closest-total: out of memory\n") << at << "piped " << args;
        }
      }
      answered += one.status == 0;
    }
    EXPECT_GE(answered, 3) << kind;  // the table reaches limits at which one thread answers
  }
#endif
}

// Where the room holds fewer parts than there are threads for, the plan
// takes more parts rather than writing beside the replay, whose second
// rooms would take theirs, in the shorter windows writing beside would
// have had where those hold more; asked for, writing beside stays. On
// 2^20 keys, a room from one part's state to sixty-four parts'.
TEST(Plan, TheRoomGoesToPartsBeforeWritingBeside) {
  ct::oplog ss;
  for (int32_t i = 0; i < (1 << 20); ++i) ss.push(ct::op{1, i * 16, 1, 0});
  auto d = std::make_unique<ct::distindex>();
  ct::setup(*d, ss);
  constexpr size_t OPS = 40000000;
  constexpr unsigned THREADS = 15;
  const uint64_t state = d->h1.clonebytes();
  bool more = false;     // some room held more parts without writing beside than with it
  bool shorter = false;  // and some in the windows writing beside would have had
  for (uint64_t room = state; room <= 64 * state; room += state / 4) {
    const ct::plan p = ct::planreplay(THREADS, 0, room, OPS, *d);
    const ct::plan beside = ct::planreplay(THREADS, 0, room, OPS, *d, 1), plain = ct::planreplay(THREADS, 0, room, OPS, *d, 0);
    if (p.overlap && p.parts + 1 < THREADS) {
      EXPECT_LE(plain.parts, p.parts) << room;
    }
    if (!p.overlap && p.parts > 1 && beside.overlap) {
      EXPECT_GT(p.parts, beside.parts) << room;
      EXPECT_GE(p.parts, plain.parts) << room;
      more = true;
      shorter = shorter || (p.window == beside.window && p.parts > plain.parts);
    }
    EXPECT_TRUE(beside.parts <= 1 || beside.overlap) << room;
  }
  EXPECT_TRUE(more);
  EXPECT_TRUE(shorter);
}

// Threads asked for are the most the replay takes, never more parts than
// the log is worth: on 2^20 keys with one operation a key, which is worth
// about ten parts, -j with every processor peaks no higher than the
// default. Each peak is the program's own, from wait4.
TEST(Program, ThreadsAskedForTakeNoMorePartsThanTheLogIsWorth) {
  const scratch s;
  std::string log;
  for (int i = 0; i < 530000; ++i) log += "1 " + std::to_string(i * 31) + " 5\n";
  for (int i = 0; i < 1000; ++i) log += "2 " + std::to_string(int64_t{i} * 1000003) + "\n";
  const std::string in = s.put("log", log);
  const auto peak = [&](const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(CT_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(const_cast<char*>(in.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, 1) < 0) _exit(126);
      execv(CT_EXE, argv.data());
      _exit(127);
    }
    int status = 0;
    rusage ru{};
    EXPECT_EQ(wait4(pid, &status, 0, &ru), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return ru.ru_maxrss;  // KiB
  };
  const long unasked = peak({}), all = peak({"-j", std::to_string(ct::processors())});
  EXPECT_LE(all, unasked + unasked / 10) << ct::processors() << " processors";
}

}  // namespace

namespace {

// Reads and sets up log, limits the address space to a little above what
// the process holds, replays on fifteen parts, and exits 0 when the answers
// are want.
[[noreturn, maybe_unused]] void replayunderlimit(const std::string& log, const std::string& want) {
  memio::source in(log, size_t{1} << 20);
  ct::source* ins[] = {&in};
  ct::oplog ss;
  if (ct::readlog(ins, ss)) std::_Exit(3);
  auto d = std::make_unique<ct::distindex>();
  ct::setup(*d, ss);
  // Room for about three parts' trees (10 MiB each at 2^20 keys) of the
  // fifteen asked.
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  const rlimit r{pages * 4096 + (uint64_t{40} << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(4);
  memio::sink out;
  const bool ok = ct::replay(*d, ss, {15, 0}, out);
  std::_Exit(ok && out.out == want ? 0 : 1);
}

// The replay's parts, asked for where their memory cannot all be had: they
// are had before the first answer, fewer each time, and the answers are
// those of one thread. In a process of its own, under an address-space
// limit a little above what it holds.
TEST(ReplayDeathTest, PartsThatCannotBeHadRunOnFewer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string log;
  for (int i = 0; i < 600000; ++i) log += "1 " + std::to_string(i * 27) + " 1\n2 " + std::to_string(int64_t{i} * 4099) + "\n";
  const std::string want = memio::run(log).out;
  EXPECT_EXIT(replayunderlimit(log, want), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
