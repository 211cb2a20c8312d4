// The event log: one routine writes every line to standard output, the dashboard's
// ring of recent lines and the log file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Writes "[hh:mm:ss] message" to standard output, the ring and the log file.
// The format is printf's; callers print an error's text with %s.
void logMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The longest line, stamp included and newline not: a longer message has its longest
// text arguments (%s: a URL, a title, an error) cut, each ending in "[… N bytes cut]",
// so the rest of the line stays readable; what is still too long is cut at the end.
// Standard output, the ring and the file get the same line.
inline constexpr size_t kMaxLogLineBytes = 8 << 10;

inline constexpr size_t kLogRingSize = 300;
inline constexpr const char* kLogFilePath = "/var/log/lumivex-crawler.log";

// The ring's lines, oldest first: a copy taken under logMutex.
std::vector<std::string> logSnapshot();
// Returns once every line logged so far is on standard output (its own thread writes
// it, so a blocked standard output never holds a caller of logMsg).
void waitForStandardOutput();

// Tests: empties the ring.
void clearLogForTesting();

// Tests point the log file elsewhere; the daemon always uses kLogFilePath.
void setLogFilePathForTesting(std::string path);
