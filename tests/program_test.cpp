// The built program end to end: answers, malformed logs and failed streams.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

// Runs the program with the given bytes on standard input; `in` and `out`
// replace its standard input and output with other files when given.
outcome runexe(const std::string& input, std::string in = "", std::string out = "") {
  const auto dir = std::filesystem::temp_directory_path() / ("closest-total-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in", std::ios::binary) << input;
  if (in.empty()) in = (dir / "in").string();
  if (out.empty()) out = (dir / "out").string();
  const std::string cmd = std::string("'") + CT_EXE + "' < '" + in + "' > '" + out + "' 2> '" + (dir / "err").string() + "'";
  const int raw = std::system(cmd.c_str());
  outcome o{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "out"), slurp(dir / "err")};
  std::filesystem::remove_all(dir);
  return o;
}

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
  for (const row& r : rows) {
    const outcome o = runexe(r.log);
    EXPECT_EQ(o.status, 0) << r.log;
    EXPECT_EQ(o.out, r.out) << r.log;
    EXPECT_EQ(o.err, "") << r.log;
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
      {"2 5 2 1234567890123456789012345678901234567890x",
       "stdin:1:7: expected an integer, found \"12345678901234567890123456789012...\""},
      // Answers that came before the fault are not printed either.
      {"1 5 3 2 10 2 10 2 ten", "stdin:1:19: expected an integer, found \"ten\""},
  };
  for (const row& r : rows) {
    const outcome o = runexe(r.log);
    EXPECT_EQ(o.status, 1) << r.log;
    EXPECT_EQ(o.out, "") << r.log;
    EXPECT_EQ(o.err, std::string("closest-total: ") + r.out + "\n") << r.log;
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
}

TEST(Program, OutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
  // 4,000,000 queries need 32 MB of log, past a 40 MB address space.
  std::string log;
  for (int i = 0; i < 4000000; ++i) log += "2 0\n";
  const auto limited = [&](const std::string& input) {
    const auto in = std::filesystem::temp_directory_path() / ("closest-total-oom-" + std::to_string(::getpid()));
    std::ofstream(in, std::ios::binary) << input;
    const std::string cmd = "ulimit -v 40000; '" + std::string(CT_EXE) + "' < '" + in.string() + "' > /dev/null 2> '" +
                            in.string() + ".err'";
    const int raw = std::system(cmd.c_str());
    const std::string err = slurp(in.string() + ".err");
    std::filesystem::remove(in);
    std::filesystem::remove(in.string() + ".err");
    return std::pair{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, err};
  };
  EXPECT_EQ(limited(log), std::pair(1, std::string("closest-total: out of memory\n")));
  EXPECT_EQ(limited("1 5 3 1 9 1 2 10"), std::pair(0, std::string()));
#endif
}

}  // namespace
