/*
 * Gives tests a PostgreSQL database, a clean run state, temporary resources and a daemon process
 * to run against. Settings come from the environment through testCluster, and each queryRows call
 * opens its own connection with them, so a test can check the data without going through the pool
 * in dbGlobal. DatabaseSuite builds on this: one database and log folder for the suite, with
 * queues, flags and log reset around the tests. The resource classes acquire in the constructor
 * and release in the destructor. Most setup failures are thrown as runtime_error, which
 * DatabaseSuite turns into the end of the process.
 */
#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "core/run_state.h"
#include "core/text.h"

namespace testing_support {

namespace {

std::string connString(const DBConfig& db) {
  return db.GetConnString();
}

// Owns one libpq connection. When the constructor throws, the destructor does not run, so the
// failed connection is finished by hand, after its message is copied, because that text belongs to
// the connection.
struct Conn {
  PGconn* c;
  explicit Conn(const DBConfig& db) : c(PQconnectdb(connString(db).c_str())) {
    if (PQstatus(c) != CONNECTION_OK) {
      std::string err = PQerrorMessage(c);
      PQfinish(c);
      throw std::runtime_error("cannot reach the test PostgreSQL (" + err +
                               "); start the test services with scripts/test");
    }
  }
  ~Conn() { PQfinish(c); }
  // The caller owns the result and must PQclear it; only a failed one is cleared here. Of several
  // statements in one string, the last result is returned, and the first failure stops the rest.
  // An empty string counts as a failure too.
  PGresult* run(const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string err = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error("statement failed: " + sql + ": " + err);
    }
    return r;
  }
};

}  // namespace

DBConfig testCluster(const std::string& dbname) {
  const char* port = std::getenv("ZEVODAVU_TEST_PGPORT");
  const char* password = std::getenv("ZEVODAVU_TEST_PGPASSWORD");
  if (!port || !password)
    throw std::runtime_error(
        "ZEVODAVU_TEST_PGPORT is not set: the test PostgreSQL is not running. Run the suite "
        "with scripts/test, or start it with tools/test-services start STATE and source "
        "STATE/env");
  // The values are given by position, so they must follow the order of DBConfig's members.
  return DBConfig{"127.0.0.1", port, "postgres", password, dbname, "disable"};
}

DBConfig freshDatabase(const std::string& name) {
  {
    // The inner block closes the administrative connection before the new database is set up.
    Conn admin(testCluster());
    PQclear(admin.run("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)"));
    PQclear(admin.run("CREATE DATABASE \"" + name + "\""));
  }
  DBConfig db = testCluster(name);
  Conn conn(db);
  PQclear(conn.run(readFile(std::string(ZV_SOURCE_DIR) + "/schema.sql")));
  return db;
}

// The new pool replaces the old one only once it has opened; on failure dbGlobal stays as it was.
DBConfig useFreshDatabase(const std::string& name) {
  DBConfig db = freshDatabase(name);
  auto pool = Pool::open(db.GetConnString());
  if (!pool) throw std::runtime_error("pool: " + pool.error());
  dbGlobal = std::move(*pool);
  // fillPool works only while both limits are at least its n.
  dbGlobal->setMaxOpenConns(150);
  dbGlobal->setMaxIdleConns(75);
  return db;
}

void DatabaseSuite::SetUpTestSuite() {
  // For example, a suite StoreTest in process 4711 gets the database storetest_4711.
  std::string suite = lowerAscii(::testing::UnitTest::GetInstance()->current_test_suite()->name());
  databaseName = suite + "_" + std::to_string(getpid());
  logDir = new TempDir;
  // Set before the database is opened, so that lines logged meanwhile already go to the suite's
  // folder.
  setLogFilePathForTesting(logDir->path() + "/daemon.log");
  try {
    db = useFreshDatabase(databaseName);
  } catch (const std::exception& e) {
    // GoogleTest would mark the suite's tests skipped, not failed: a missing service
    // must fail them, so the process ends here with the reason.
    std::fprintf(stderr, "%s: no test database: %s\n", suite.c_str(), e.what());
    std::exit(1);
  }
}

void DatabaseSuite::TearDownTestSuite() {
  dbGlobal.reset();
  queryRows(testCluster(), "DROP DATABASE IF EXISTS \"" + databaseName + "\" WITH (FORCE)");
  delete logDir;
  logDir = nullptr;
}

void DatabaseSuite::SetUp() {
  resetRunState();
  // Cleared last, so that lines logged during the reset are gone as well.
  clearLog();
}

void DatabaseSuite::TearDown() {
  resetRunState();
}

// NULL becomes nullopt and stays distinct from an empty string. The values are copied before
// PQclear, which frees the memory they point to. A statement without rows gives an empty vector.
std::vector<Row> queryRows(const DBConfig& db, const std::string& sql) {
  Conn conn(db);
  PGresult* r = conn.run(sql);
  std::vector<Row> rows;
  for (int i = 0; i < PQntuples(r); ++i) {
    Row row;
    for (int c = 0; c < PQnfields(r); ++c)
      row.push_back(PQgetisnull(r, i, c) ? std::nullopt
                                         : std::optional<std::string>(PQgetvalue(r, i, c)));
    rows.push_back(std::move(row));
  }
  PQclear(r);
  return rows;
}

void fillPool(const DBConfig& db, int n) {
  // Made anew so that counting starts from the beginning on each call.
  queryRows(db, "DROP SEQUENCE IF EXISTS fill_pool");
  queryRows(db, "CREATE SEQUENCE fill_pool");
  // Each block adds one and then waits until the count reaches n. With n = 3 the first two wait
  // and the third lets all go. The limit is 6000 rounds of 10 ms; running out of them raises no
  // error, so a shortfall shows in the idle count checked at the end.
  const std::string sql =
      "DO $$ BEGIN PERFORM nextval('fill_pool'); FOR i IN 1..6000 LOOP EXIT WHEN (SELECT "
      "last_value FROM fill_pool) >= " +
      std::to_string(n) + "; PERFORM pg_sleep(0.01); END LOOP; END $$";
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&] { EXPECT_EQ(dbGlobal->exec(sql.c_str()).error(), ""); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(dbGlobal->idleConnections(), n);
}

// A missing row throws instead of giving "", so a check cannot mistake it for an empty value.
std::string queryValue(const DBConfig& db, const std::string& sql) {
  auto rows = queryRows(db, sql);
  if (rows.size() != 1 || rows[0].size() != 1)
    throw std::runtime_error("expected one value from: " + sql);
  return rows[0][0].value_or("");
}

std::vector<std::string> logLines() {
  return logSnapshot();
}

bool logContains(const std::string& text) {
  return logCount(text) > 0;
}

// Counts lines, not occurrences: a line holding the text twice counts once.
size_t logCount(const std::string& text) {
  size_t n = 0;
  for (const auto& line : logLines())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

void clearLog() {
  clearLogForTesting();
}

// Needs the workers to be stopped: another thread could empty a queue between size() and take(),
// or add to it after its loop.
void resetRunState() {
  while (spiderQueue.size() > 0) spiderQueue.take();
  while (aiQueue.size() > 0) aiQueue.take();
  spiderPending = 0;
  aiPending = 0;
  stopRequested = 0;
  *stateMutex.lock() = ScanFlags{};
  resetCycle();
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/zevodavu-t.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// If the mount fails, this object's destructor does not run, but dir_ is already built and still
// removes its folder.
SmallDisk::SmallDisk(size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0)
    throw std::runtime_error("mounting a tmpfs on " + dir_.path() + " failed (" + strerror(errno) +
                             "): this test runs as root");
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // Runs before dir_ is destroyed, so the folder is unmounted before it is deleted. MNT_DETACH
  // lets this work while files there are still open.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  int fd = ::open((path() + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path() + "/filler");
  std::string block(4096, 'x');
  // Halving the block from 4096 down to 1 byte uses up the space that a larger block no longer
  // fits into.
  for (size_t size = block.size(); size >= 1; size /= 2)
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  ::close(fd);
}

void SmallDisk::empty() {
  ::unlink((path() + "/filler").c_str());
}

// The working directory belongs to the whole process, so other threads see the change too. Nested
// objects must end in reverse order for the first folder to come back.
ChangeDir::ChangeDir(const std::string& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ChangeDir::~ChangeDir() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

namespace {

// Binds on all local addresses, so a port held on just one of them counts as taken as well. The
// socket is closed again: the port is tested, not reserved.
bool bindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first port the kernel hands to outgoing connections.
int firstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  // Kept when the file cannot be opened, because reading from a failed stream leaves the variable
  // alone.
  int low = 32768;
  range >> low;
  return low;
}

}  // namespace

// Chosen below the kernel's range for outgoing connections: a port from that range can
// become some client's local port between this check and the test's own bind, which on a
// busy machine running tests side by side does happen.
uint16_t freePort() {
  // The generator is shared by the threads, hence the lock, and seeded per process so that
  // parallel tests try different ports.
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  // With a range starting at 32768, ports 20767 to 32767 are tried. A range starting at 1024
  // leaves high at 1023, below low, and throws.
  int high = firstEphemeralPort() - 1;
  int low = std::max(1024, high - 12000);
  if (high <= low) throw std::runtime_error("no port range below the ephemeral ports");
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto port = static_cast<uint16_t>(pick(random));
    if (bindable(port)) return port;
  }
  throw std::runtime_error("no free port below " + std::to_string(high + 1));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace testing_support

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace testing_support {

std::string daemonBinary() {
  return std::string(ZV_BINARY_DIR) + "/zevodavu";
}

DaemonProcess::DaemonProcess(std::string workDir, std::vector<std::string> extraEnv,
                             const std::string& binary)
    : dir_(std::move(workDir)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child performs these actions in the order they were added. Changing folder comes last, so
  // a relative dir_ in the output paths is still resolved from the parent's folder.
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto& e : extraEnv) env.push_back(e);
  // The pointers are taken once env is complete, since adding to it could move the strings. The
  // list must end with a null pointer.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = std::string(ZV_BINARY_DIR) + "/" + binary;
  char* argv[] = {bin.data(), nullptr};
  if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data()) != 0)
    throw std::runtime_error("cannot start " + bin);
  posix_spawn_file_actions_destroy(&actions);
}

DaemonProcess::~DaemonProcess() {
  stop();
}

// Collects the child's status once it has ended, which can be done only once; pid_ then becomes
// -1, so that a number the system may reuse is not signalled. Death by a signal gives 128 plus its
// number: SIGKILL, 9, gives 137.
bool DaemonProcess::running() {
  if (pid_ < 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return false;
  }
  return true;
}

void DaemonProcess::stop() {
  if (!running()) return;
  kill(pid_, SIGKILL);
  // Waiting also collects the killed child, so that no zombie remains.
  waitForExit(10);
}

// Also returns the status of a process that ended earlier, since running() stored it.
int DaemonProcess::waitForExit(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

// Reads the whole file each round, so text written in pieces is found too. The search comes before
// the time check, so even zero seconds gives one look. A process that has ended does not cut the
// wait short.
bool DaemonProcess::waitForOutput(const std::string& text, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string DaemonProcess::output() const {
  return readFile(dir_ + "/stdout");
}
std::string DaemonProcess::errors() const {
  return readFile(dir_ + "/stderr");
}

}  // namespace testing_support
