// Helpers shared by the tests: the test database, the log ring, temporary folders
// and a clean run state.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "store/store.h"

namespace testing_support {

// Settings of the test cluster started by scripts/test. Throws, failing the test with
// what to start, when the cluster is not there.
DBConfig testCluster(const std::string& dbname = "postgres");

// Drops and re-creates database `name` with schema.sql applied.
DBConfig freshDatabase(const std::string& name);

// Points dbGlobal at a fresh database `name` and returns its settings.
DBConfig useFreshDatabase(const std::string& name);

// Runs one statement on its own connection and returns all rows (values as text).
std::vector<Row> queryRows(const DBConfig& db, const std::string& sql);
// The single value of a one-row, one-column query ("" for NULL).
std::string queryValue(const DBConfig& db, const std::string& sql);

// Makes dbGlobal hold `n` connections at once, then all idle: n statements run from n
// threads, each holding its connection until all n run (a minute at most; a sequence
// counts them, since its value is seen at once across sessions).
void fillPool(const DBConfig& db, int n);

std::vector<std::string> logLines();
bool logContains(const std::string& text);
size_t logCount(const std::string& text);
void clearLog();

// Drains both queues, zeroes every counter and flag, empties the per-cycle sets.
void resetRunState();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A tmpfs of `bytes` mounted on a folder of its own (tests run as root), unmounted
// when it goes. fill() writes a file until the filesystem is full; empty() removes it.
class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes);
  ~SmallDisk();
  const std::string& path() const { return dir_.path(); }
  void fill();
  void empty();

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// A suite whose tests use one fresh database of the test process ("<suite>_<pid>",
// set as dbGlobal and dropped after the suite: CTest runs each test case in a process
// of its own, several at a time, so a database name shared between processes would be
// dropped under a running neighbour), with the daemon's log file in a folder of the
// suite's own. The run state is reset and the log ring cleared before each test, and
// the run state reset after it.
class DatabaseSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static inline DBConfig db;

 private:
  static inline std::string databaseName;
  static inline TempDir* logDir = nullptr;
};

// Runs the body with the working directory changed to `dir`.
class ChangeDir {
 public:
  explicit ChangeDir(const std::string& dir);
  ~ChangeDir();

 private:
  std::string old_;
};

// A TCP port that no socket held a moment ago, from below the range of ports the system
// gives outgoing connections: for a server a test starts, or as a port where nothing answers.
uint16_t freePort();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

}  // namespace testing_support

namespace testing_support {

// The daemon binary run in a folder of its own, its standard output and error kept in
// files there. Stopped (by its PID) when the object goes away.
class DaemonProcess {
 public:
  // `binary` is a path relative to the build folder.
  explicit DaemonProcess(std::string workDir, std::vector<std::string> extraEnv = {},
                         const std::string& binary = "zevodavu");
  ~DaemonProcess();

  // Waits until standard output holds `text`; false after `seconds`.
  bool waitForOutput(const std::string& text, double seconds);
  // Waits for the process to end; its exit status, or -1 after `seconds`.
  int waitForExit(double seconds);
  bool running();
  void stop();
  std::string output() const;
  std::string errors() const;
  int pid() const { return pid_; }

 private:
  std::string dir_;
  int pid_ = -1;
  int status_ = -1;
};

std::string daemonBinary();

}  // namespace testing_support
