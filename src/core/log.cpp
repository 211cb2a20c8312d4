// The event log: standard output, the ring and the file, all under logMutex, so the
// three agree on the order of lines. A line reaches standard output in one write call,
// retried on a partial write, and no other line can come between: a pipe splits writes
// above 4 KiB, and two threads' long lines would otherwise reach a reader interleaved.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/text.h"

namespace {

// The ring of recent lines and the file's path, behind logMutex.
struct LogState {
  std::deque<std::string> logBuffer;  // oldest first
  std::string logFilePath = kLogFilePath;
};
LockGuarded<LogState> logMutex;

std::string localNow(const char* format) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, format, &local);
  return buf;
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

}  // namespace

void setLogFilePathForTesting(std::string path) {
  logMutex.lock()->logFilePath = std::move(path);
}

std::vector<std::string> logSnapshot() {
  auto log = logMutex.lock();
  return {log->logBuffer.begin(), log->logBuffer.end()};
}

void clearLogForTesting() {
  logMutex.lock()->logBuffer.clear();
}

void logMsg(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vformat(format, args);
  va_end(args);

  std::string line = "[" + localNow("%H:%M:%S") + "] " + message;

  auto log = logMutex.lock();
  writeAll(STDOUT_FILENO, line + "\n");
  log->logBuffer.push_back(line);
  if (log->logBuffer.size() > kLogRingSize) log->logBuffer.pop_front();

  int fd = ::open(log->logFilePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::string err = "open " + log->logFilePath + ": " + strerror(errno);
    writeAll(
        STDOUT_FILENO,
        "[⚠️ FILE ERROR] Δεν μπορώ να γράψω στο log file: " + err + "\n");
    return;
  }
  writeAll(fd, line + "\n");
  ::close(fd);
}

std::string localDateTime() {
  return localNow("%Y/%m/%d %H:%M:%S");
}
