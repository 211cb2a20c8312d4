// The event log: standard output, the ring and the file, all fed under logMutex, so the
// three agree on the order of lines.
//
// Standard output is written by a thread of its own ("log/stdout"): when it blocks
// (journald slow to read, a pipe nobody drains), only that thread waits, never a
// reader of the ring (/api/logs), and a thread that logs for at most kPatience once. Lines wait for
// it in a backlog of at most kStdoutBacklog bytes. A line that finds the backlog full is left out
// of standard output only (the ring and the file have it), and one line on standard output says how
// many were left out once it takes lines again. Being the only writer, that thread writes each line
// whole, retrying partial writes: a pipe splits writes above 4 KiB, and two writers' long lines
// would reach a reader interleaved.
//
// The file gets each line whole or not at all: a write that a full disk cuts short is
// taken back (ftruncate to the size before). The first line the file does not take says
// so on standard output, once for the whole period of failure, and the first it takes
// again says how many it missed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/file.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/tasks.h"
#include "core/text.h"

namespace {

// The ring of recent lines and the file's path, behind logMutex.
struct LogState {
  std::deque<std::string> logBuffer;  // oldest first
  std::string logFilePath = kLogFilePath;
  uint64_t fileLinesMissed = 0;  // lines the file did not take since it last took one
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

// One piece of a message being formatted: literal text and printed numbers, or the
// text of a %s argument (which may be cut), with its directive for width and flags.
struct Piece {
  std::string text;
  std::string directive;  // "%s", "%-25s", ...; empty for text as it stands
};

// The bytes of `text` that may stay when it is cut to about `limit`: never inside a
// UTF-8 sequence.
size_t cutPoint(std::string_view text, size_t limit) {
  return cutUtf8(text, limit).size();
}

std::string cutMarker(size_t bytes) {
  return "[… " + std::to_string(bytes) + " bytes cut]";
}

// The message split into pieces, every argument taken as the format says (the
// compiler checks the types against the format at every call).
std::vector<Piece> formatPieces(const char* format, va_list args) {
  std::vector<Piece> pieces(1);
  char buf[512];
  for (const char* f = format; *f;) {
    if (*f != '%') {
      pieces.back().text += *f++;
      continue;
    }
    const char* start = f++;
    int stars[2], starCount = 0;
    while (*f && std::strchr("-+ #0", *f)) ++f;
    for (; *f == '*' || std::isdigit(static_cast<unsigned char>(*f)) || *f == '.'; ++f)
      if (*f == '*' && starCount < 2) stars[starCount++] = va_arg(args, int);
    std::string length;
    while (*f && std::strchr("hlLqjzt", *f)) length += *f++;
    const char conversion = *f ? *f++ : '\0';
    const std::string directive(start, f);
    auto print = [&](auto value) {
      if (starCount == 2)
        snprintf(buf, sizeof buf, directive.c_str(), stars[0], stars[1], value);
      else if (starCount == 1)
        snprintf(buf, sizeof buf, directive.c_str(), stars[0], value);
      else
        snprintf(buf, sizeof buf, directive.c_str(), value);
      pieces.back().text += buf;
    };
    switch (conversion) {
      case 's': {
        const char* text = va_arg(args, const char*);
        if (starCount == 0) {
          pieces.push_back({text ? text : "(null)", directive});
          pieces.emplace_back();
        } else {
          print(text);
        }
        break;
      }
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'c':
        if (length == "ll" || length == "q" || length == "L")
          print(va_arg(args, long long));
        else if (length == "l")
          print(va_arg(args, long));
        else if (length == "z")
          print(va_arg(args, size_t));
        else if (length == "j")
          print(va_arg(args, intmax_t));
        else if (length == "t")
          print(va_arg(args, ptrdiff_t));
        else
          print(va_arg(args, int));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == "L")
          print(va_arg(args, long double));
        else
          print(va_arg(args, double));
        break;
      case 'p':
        print(va_arg(args, void*));
        break;
      case '%':
        pieces.back().text += '%';
        break;
      default:  // %m and the like take no argument
        snprintf(buf, sizeof buf, directive.c_str(), 0);
        pieces.back().text += buf;
        break;
    }
  }
  return pieces;
}

// The message within `limit` bytes: the longest text arguments are cut to one common
// length, the shorter ones stay whole; if the line is still too long (a long format, a
// great many arguments), its end is cut.
std::string boundedMessage(const char* format, va_list args, size_t limit) {
  std::vector<Piece> pieces = formatPieces(format, args);
  size_t fixed = 0;
  std::vector<size_t> lengths;
  for (const Piece& p : pieces)
    if (p.directive.empty())
      fixed += p.text.size();
    else
      lengths.push_back(p.text.size());
  // The common length: the largest one at which the texts, cut and marked, still fit.
  constexpr size_t kMarkerRoom = 32;
  const size_t room = limit > fixed ? limit - fixed : 0;
  std::sort(lengths.begin(), lengths.end());
  size_t cap = 0, used = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const size_t left = lengths.size() - i;  // texts at least as long as lengths[i]
    if (used + left * (lengths[i] + kMarkerRoom) > room) {
      cap = room > used ? (room - used) / left : 0;
      cap = cap > kMarkerRoom ? cap - kMarkerRoom : 0;
      break;
    }
    used += lengths[i];
    cap = lengths[i];
  }
  std::string message;
  char buf[64];
  for (const Piece& p : pieces) {
    if (p.directive.empty()) {
      message += p.text;
      continue;
    }
    std::string text = p.text;
    if (text.size() > cap) {
      const size_t keep = cutPoint(text, cap);
      text = text.substr(0, keep) + cutMarker(text.size() - keep);
    }
    // Width and flags (%-25s) as printf applies them; a precision cuts as it would.
    if (p.directive == "%s") {
      message += text;
    } else {
      const int n = snprintf(buf, sizeof buf, p.directive.c_str(), text.c_str());
      if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
        message += buf;
      } else {
        std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
        snprintf(out.data(), out.size() + 1, p.directive.c_str(), text.c_str());
        message += out;
      }
    }
  }
  if (message.size() > limit) {
    const std::string marker = cutMarker(message.size());
    const size_t keep =
        cutPoint(message, limit > marker.size() + 24 ? limit - marker.size() - 24 : 0);
    message = message.substr(0, keep) + cutMarker(message.size() - keep);
  }
  return message;
}

constexpr size_t kStdoutBacklog = 4 << 20;
constexpr std::chrono::milliseconds kPatience{100};

class StdoutWriter {
 public:
  StdoutWriter() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      direct_ = true;  // no thread to spare: write in the caller, as a plain program does
    }
  }

  // `text` is one or more whole lines. Its number for waitUntilWritten, 0 when it is
  // left out.
  uint64_t put(std::string_view text) {
    if (direct_) {
      writeAll(STDOUT_FILENO, text);
      return 0;
    }
    uint64_t number;
    {
      std::lock_guard lock(mu_);
      if (!backlog_.empty() && backlog_.size() + text.size() > kStdoutBacklog) {
        ++dropped_;
        return 0;
      }
      backlog_.append(text);
      number = ++queuedCount_;
    }
    queued_.notify_one();
    return number;
  }

  // A caller of logMsg waits for its line while standard output keeps up, so whoever
  // reads it sees the line once the call returns. Once one line has waited
  // kPatience, standard output counts as blocked and nobody waits until it has taken
  // everything queued.
  void waitUntilWritten(uint64_t number) {
    if (number == 0) return;
    std::unique_lock lock(mu_);
    if (blocked_) return;
    if (!written_.wait_for(lock, kPatience, [&] { return blocked_ || writtenCount_ >= number; }))
      blocked_ = true;
  }

  void waitUntilWritten() {
    std::unique_lock lock(mu_);
    written_.wait(lock, [this] { return direct_ || (backlog_.empty() && !writing_); });
  }

 private:
  void run() {
    nameThisThread("log/stdout");
    for (;;) {
      std::string batch;
      size_t dropped = 0;
      uint64_t last;
      {
        std::unique_lock lock(mu_);
        queued_.wait(lock, [this] { return !backlog_.empty() || dropped_ != 0; });
        batch.swap(backlog_);
        std::swap(dropped, dropped_);
        last = queuedCount_;
        writing_ = true;
      }
      writeAll(STDOUT_FILENO, batch);
      if (dropped != 0)
        writeAll(STDOUT_FILENO, "[" + localNow("%H:%M:%S") + "] [⚠️ LOG] " +
                                    std::to_string(dropped) +
                                    " lines left out of standard output, which did not take "
                                    "them in time (the log file has them)\n");
      {
        std::lock_guard lock(mu_);
        writing_ = false;
        writtenCount_ = last;
        if (backlog_.empty()) blocked_ = false;
      }
      written_.notify_all();
    }
  }

  std::mutex mu_;  // guards the seven below
  std::string backlog_;
  size_t dropped_ = 0;
  bool writing_ = false;
  uint64_t queuedCount_ = 0;   // lines put into the backlog so far
  uint64_t writtenCount_ = 0;  // of those, the lines written
  bool blocked_ = false;
  bool direct_ = false;  // set once, before any put
  std::condition_variable queued_, written_;
  std::thread thread_;  // runs for as long as the process
};

// Made on first use and never destroyed: its thread may be blocked in a write when the
// process ends.
StdoutWriter& standardOutput() {
  static StdoutWriter* writer = new StdoutWriter;
  return *writer;
}

// Appends `text` to the file whole, or leaves the file as it was: a write the disk
// cuts short (it is full) is taken back. 0, or the errno of the failure.
int appendWhole(int fd, const std::string& text) {
  struct stat before {};
  const bool sized = ::fstat(fd, &before) == 0;
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : ENOSPC;
    if (written > 0 && sized) (void)!::ftruncate(fd, before.st_size);
    return error;
  }
  return 0;
}

// A line the file did not take: the first of a period of failure says so on standard
// output (the ring and standard output have every line); the first line the file takes
// again says how many it missed. The number of the line put, 0 when none.
uint64_t noteFileWrite(LogState& log, int error) {
  if (error == 0) {
    if (log.fileLinesMissed == 0) return 0;
    const uint64_t missed = log.fileLinesMissed;
    log.fileLinesMissed = 0;
    return standardOutput().put("[" + localNow("%H:%M:%S") + "] [⚠️ LOG] The log file " +
                                log.logFilePath + " takes lines again; " + std::to_string(missed) +
                                " lines are missing from it\n");
  }
  if (log.fileLinesMissed++ != 0) return 0;
  return standardOutput().put("[" + localNow("%H:%M:%S") +
                              "] [⚠️ LOG] Lines cannot be written to the log file " +
                              log.logFilePath + ": " + strerror(error) +
                              " (standard output and the live log still have them)\n");
}

}  // namespace

void waitForStandardOutput() {
  standardOutput().waitUntilWritten();
}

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
  std::string line = "[" + localNow("%H:%M:%S") + "] ";
  const size_t limit = kMaxLogLineBytes - line.size();
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  std::string message = vformat(format, args);
  if (message.size() > limit) message = boundedMessage(format, again, limit);
  va_end(again);
  va_end(args);
  line += message;

  auto log = logMutex.lock();
  uint64_t printed = standardOutput().put(line + "\n");
  log->logBuffer.push_back(line);
  if (log->logBuffer.size() > kLogRingSize) log->logBuffer.pop_front();

  int fd = ::open(log->logFilePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::string err = "open " + log->logFilePath + ": " + strerror(errno);
    printed = standardOutput().put(
        "[⚠️ FILE ERROR] Δεν μπορώ να γράψω στο log file: " + err + "\n");
  } else {
    const int error = appendWhole(fd, line + "\n");
    ::close(fd);
    if (uint64_t said = noteFileWrite(*log, error)) printed = said;
  }
  log.unlock();
  standardOutput().waitUntilWritten(printed);
}

std::string localDateTime() {
  return localNow("%Y/%m/%d %H:%M:%S");
}
