#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "core/log.h"
#include "core/log_throttle.h"
#include "core/text.h"
#include "support/support.h"

using namespace testing_support;

namespace {

// Captures what the process writes to standard output while it lives.
class StdoutCapture {
 public:
  StdoutCapture() : file_(dir_.path() + "/stdout") {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { restore(); }
  std::string text() {
    restore();
    return readFile(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    waitForStandardOutput();
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

TEST(EventLog, LineFormatReachesStdoutRingAndFile) {
  TempDir dir;
  setLogFilePathForTesting(dir.path() + "/daemon.log");
  clearLog();
  StdoutCapture out;
  logMsg("[✅ ALIVE] Active Node: %s %d %-6s|", "http://h/", 7, "ab");
  std::string printed = out.text();

  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\] \[✅ ALIVE\] Active Node: http://h/ 7 ab    \|)")))
      << lines[0];
  EXPECT_EQ(printed, lines[0] + "\n");
  EXPECT_EQ(readFile(dir.path() + "/daemon.log"), lines[0] + "\n");
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/daemon.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
}

// A line over kMaxLogLineBytes: its longest text arguments are cut to one length with a
// marker, the rest of the line stays, and all three places get the same line.
TEST(EventLog, LongArgumentsAreCutSoTheLineStaysWithinItsLimit) {
  TempDir dir;
  setLogFilePathForTesting(dir.path() + "/daemon.log");
  const std::string url = "http://h.ovra/" + std::string(4 << 20, 'a');
  std::string greek;
  for (int i = 0; i < 6000; ++i) greek += "ώ";
  const std::string fits(kMaxLogLineBytes - 11 - 4, 'f');  // with "[T] " and the stamp: the limit
  std::vector<std::string> lines;
  auto add = [&](auto&&... args) {
    clearLog();
    logMsg(args...);
    lines.push_back(logLines().empty() ? "" : logLines().back());
  };
  add("[T] %s: %s | %d", url.c_str(), "timed out", 42);
  add("[T] %s|%s|%-6s|", greek.c_str(), url.c_str(), "ab");
  add("[T] %s", fits.c_str());
  add("[T] %s", (fits + "g").c_str());

  // Runs of one character are written {c*N}, so that the patterns stay short.
  auto squeezed = [](const std::string& line) {
    std::string out;
    for (size_t pos = 0; pos < line.size();) {
      const size_t n = std::max<size_t>(1, utf8SequenceAt(line, pos));
      const std::string c = line.substr(pos, n);
      size_t count = 1;
      while (line.compare(pos + count * n, n, c) == 0) ++count;
      out +=
          count >= 16 ? "{" + c + "*" + std::to_string(count) + "}" : line.substr(pos, count * n);
      pos += count * n;
    }
    return out;
  };
  const std::regex patterns[] = {
      std::regex(R"(\[T\] http://h\.ovra/\{a\*\d+\}\[… (\d+) bytes cut\]: timed out \| 42)"),
      std::regex(R"(\[T\] \{ώ\*(\d+)\}\[… (\d+) bytes cut\]\|)"
                 R"(http://h\.ovra/\{a\*(\d+)\}\[… (\d+) bytes cut\]\|ab    \|)"),
      std::regex(R"(\[T\] \{f\*\d+\})"),
      std::regex(R"(\[T\] \{f\*\d+\}\[… (\d+) bytes cut\])"),
  };
  std::string texts[4];  // what the matches point into
  std::smatch m[4];
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(lines[i].size(), kMaxLogLineBytes);
    ASSERT_GT(lines[i].size(), 11u);
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 11), std::regex(R"(\[\d\d:\d\d:\d\d\] )")));
    texts[i] = squeezed(lines[i].substr(11));
    EXPECT_TRUE(std::regex_match(texts[i], m[i], patterns[i])) << texts[i];
  }
  EXPECT_GT(lines[0].size(), kMaxLogLineBytes - 64);  // what fits is kept
  EXPECT_EQ(lines[2].size(), kMaxLogLineBytes);
  // Both long texts keep the same number of bytes (the Greek cut between letters), and
  // the marker counts what was left out; the short one is whole and padded.
  if (m[1].size() == 5) {
    const size_t greekKept = 2 * std::stoul(m[1][1]), urlKept = 14 + std::stoul(m[1][3]);
    EXPECT_LE(greekKept > urlKept ? greekKept - urlKept : urlKept - greekKept, 1u);
    EXPECT_EQ(greekKept + std::stoul(m[1][2]), greek.size());
    EXPECT_EQ(urlKept + std::stoul(m[1][4]), url.size());
  }

  // Standard output and the file get the cut line too.
  clearLog();
  StdoutCapture out;
  logMsg("[T] %s", url.c_str());
  const std::string printed = out.text();
  const auto ring = logLines();
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(printed, ring[0] + "\n");
  const std::string file = readFile(dir.path() + "/daemon.log");
  EXPECT_EQ(file.substr(file.rfind('\n', file.size() - 2) + 1), ring[0] + "\n");
}

TEST(EventLog, RingKeepsTheLast300Lines) {
  TempDir dir;
  setLogFilePathForTesting(dir.path() + "/daemon.log");
  clearLog();
  for (int i = 1; i <= 301; ++i) logMsg("[🔧 T] line %d", i);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_NE(lines.front().find("line 2"), std::string::npos);
  EXPECT_NE(lines.back().find("line 301"), std::string::npos);
}

TEST(EventLog, MessageWithNewlineIsOneEntry) {
  TempDir dir;
  setLogFilePathForTesting(dir.path() + "/daemon.log");
  clearLog();
  logMsg("[❌ T] first\nsecond");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("first\nsecond"), std::string::npos);
}

TEST(EventLog, UnwritableFileStillReachesStdoutAndRing) {
  setLogFilePathForTesting("/nonexistent-folder/daemon.log");
  clearLog();
  StdoutCapture out;
  logMsg("[🔧 T] one");
  logMsg("[🔧 T] two");
  std::string printed = out.text();
  EXPECT_EQ(logLines().size(), 2u);
  size_t errors = 0;
  for (size_t pos = 0;
       (pos = printed.find("[⚠️ FILE ERROR] Δεν μπορώ να γράψω στο log file: "
                           "open /nonexistent-folder/daemon.log: ",
                           pos)) != std::string::npos;
       ++pos)
    ++errors;
  EXPECT_EQ(errors, 2u);
  EXPECT_NE(printed.find("[🔧 T] one\n"), std::string::npos);
}

// A full disk under the log file: a line the file cannot take whole is not in it at
// all, one line on standard output says lines are lost, and the first line the file
// takes again says how many it missed.
TEST(EventLog, AFullDiskCutsNoLineAndIsReportedOncePerPeriod) {
  SmallDisk disk(256 << 10);
  const std::string path = disk.path() + "/daemon.log";
  setLogFilePathForTesting(path);
  disk.fill();
  const std::string filler = disk.path() + "/filler";
  std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - 4096);
  clearLog();
  StdoutCapture out;
  for (char c : std::string("abcde")) logMsg("[🔧 T] %s", std::string(3000, c).c_str());
  const std::string whileFull = readFile(path);
  disk.empty();
  logMsg("[🔧 T] room again");
  std::string printed = out.text();
  setLogFilePathForTesting(kLogFilePath);

  EXPECT_EQ(logLines().size(), 6u);
  ASSERT_EQ(std::count(whileFull.begin(), whileFull.end(), '\n'), 1) << whileFull.size();
  EXPECT_TRUE(whileFull.ends_with(std::string(3000, 'a') + "\n"));
  const std::string after = readFile(path);
  EXPECT_EQ(after.substr(0, whileFull.size()), whileFull);
  EXPECT_TRUE(after.ends_with("] [🔧 T] room again\n")) << after.substr(whileFull.size());

  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t pos = 0; (pos = printed.find(text, pos)) != std::string::npos; ++pos) ++n;
    return n;
  };
  EXPECT_EQ(count("] [⚠️ LOG] Lines cannot be written to the log file " + path +
                  ": No space left on device (standard output and the live log still have them)\n"),
            1u);
  EXPECT_EQ(count("] [⚠️ LOG] The log file " + path +
                  " takes lines again; 4 lines are missing from it\n"),
            1u);
  EXPECT_EQ(count(std::string(3000, 'e') + "\n"), 1u);  // standard output has every line
}

// Long lines from several threads reach a pipe on standard output whole, each in one
// piece: a pipe takes at most 4 KiB in one go, and lines above its 64 KiB capacity have
// to be written in parts while the reader drains it.
TEST(EventLog, LongLinesFromManyThreadsReachAPipeWhole) {
  TempDir dir;
  setLogFilePathForTesting(dir.path() + "/daemon.log");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);

  std::string received;
  std::thread reader([&] {  // small reads keep the pipe near full
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;)
      if (n > 0) received.append(buf, static_cast<size_t>(n));
  });
  const size_t sizes[] = {5000, kMaxLogLineBytes - 11 - std::string_view("[🔧 T] ").size()};
  std::vector<std::thread> writers;
  for (char fill : {'a', 'b', 'c', 'd'})
    writers.emplace_back([&, fill] {
      for (int i = 0; i < 10; ++i) {
        std::string text(sizes[i % 2], fill);
        logMsg("[🔧 T] %s", text.c_str());
      }
    });
  for (auto& t : writers) t.join();
  waitForStandardOutput();
  dup2(saved, STDOUT_FILENO);  // the last write end closes: the reader sees the end
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  size_t lines = 0;
  for (size_t start = 0; start < received.size(); ++lines) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    std::string_view line(received.data() + start, end - start);
    start = end + 1;
    const std::string_view tag = "[🔧 T] ";  // after the "[hh:mm:ss] " stamp
    ASSERT_GT(line.size(), 11 + tag.size());
    ASSERT_EQ(line.substr(11, tag.size()), tag) << "line " << lines << " interleaved";
    std::string_view text = line.substr(11 + tag.size());
    char fill = text.front();
    ASSERT_TRUE(text.size() == sizes[0] || text.size() == sizes[1])
        << "line " << lines << " has " << text.size() << " bytes";
    ASSERT_EQ(text.find_first_not_of(fill), std::string_view::npos)
        << "line " << lines << " interleaved";
  }
  EXPECT_EQ(lines, 40u);
}

// A standard output that takes nothing (a full pipe nobody reads, journald that stalls)
// holds neither the threads that log nor the readers of the ring. What it missed is
// counted on it once it takes lines again, and every line it got is whole.
TEST(EventLog, ABlockedStdoutHoldsNoThreadThatLogsNorTheRing) {
  TempDir dir;
  setLogFilePathForTesting(dir.path() + "/daemon.log");
  clearLog();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  waitForStandardOutput();
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);

  // 6 MB of lines: far more than the pipe's 64 KiB and the writer's backlog.
  constexpr int kLines = 6000;
  auto logging = std::async(std::launch::async, [] {
    const std::string text(1000, 'x');
    for (int i = 0; i < kLines; ++i) logMsg("[🔧 T] %d %s", i, text.c_str());
  });
  auto ring = std::async(std::launch::async, [] { return logSnapshot(); });
  const bool loggedAll = logging.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool ringRead = ring.wait_for(std::chrono::seconds(60)) == std::future_status::ready;

  std::string received;  // drained only now
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;)
      if (n > 0) received.append(buf, static_cast<size_t>(n));
  });
  logging.wait();
  waitForStandardOutput();
  dup2(saved, STDOUT_FILENO);
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(loggedAll) << "logMsg waited on standard output";
  ASSERT_TRUE(ringRead) << "reading the ring waited on standard output";
  EXPECT_NE(logLines().back().find("[🔧 T] 5999 "), std::string::npos);

  int whole = 0;
  long long leftOut = 0;
  for (size_t start = 0; start < received.size();) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    std::string line = received.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (std::regex_match(line, m,
                         std::regex(R"(\[\d\d:\d\d:\d\d\] \[⚠️ LOG\] (\d+) lines left out of )"
                                    R"(standard output, which did not take them in time \(the log )"
                                    R"(file has them\))"))) {
      leftOut += std::stoll(m[1]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, std::regex(R"(\[\d\d:\d\d:\d\d\] \[🔧 T\] \d+ x{1000})")))
        << line.substr(0, 80);
    ++whole;
  }
  EXPECT_GT(leftOut, 0);
  EXPECT_EQ(whole + leftOut, kLines);
}

// One line a minute for a kind of failure, with the count of those held back.
TEST(LogThrottle, OneLineAMinuteWithTheCountHeldBack) {
  struct Case {
    int atSecond;
    bool log;
    int64_t suppressed;
  };
  const Case cases[] = {
      {0, true, 0},  // the first is logged
      {1, false, 0},   {30, false, 0},
      {59, false, 0},  {60, true, 3},   // a minute after the last line, with the three held back
      {61, false, 0},  {200, true, 1},  // after a quiet spell the next one is logged at once
      {1000, true, 0},
  };
  LogThrottle throttle;
  const TimePoint start = Clock::now();
  for (const Case& c : cases) {
    LogThrottle::Decision d = throttle.note(start + std::chrono::seconds(c.atSecond));
    EXPECT_EQ(d.log, c.log) << c.atSecond;
    EXPECT_EQ(d.suppressed, c.suppressed) << c.atSecond;
  }
}

}  // namespace
