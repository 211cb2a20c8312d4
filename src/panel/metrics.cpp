// GET /metrics: the daemon's figures in the Prometheus text format.
//
// Three sources, collected afresh for every request and never written to: the
// counters of core's metrics registry, the run state (the figures of /api/stats and
// the pending counts, read like the stats reply reads them, with the statistics lock
// held only while the category counts are copied), and the process's own figures from
// /proc. Nothing here names an account id, a token or a password: the provider's
// accounts are known by their position in the list.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "core/config.h"
#include "core/file.h"
#include "core/metrics.h"
#include "core/run_state.h"
#include "panel/api.h"
#include "store/store.h"

namespace panel {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// Builds a whole family with a single sample and no labels; figures split by a label go through
// addGauge() instead.
MetricFamily gauge(std::string name, std::string help, double value) {
  ClientMetric m;
  m.gauge.value = value;
  return {std::move(name), std::move(help), MetricType::Gauge, {m}};
}

// Appends one labelled sample to a family the caller has begun, so that all values of the label
// share one name and help text.
void addGauge(MetricFamily& family, const char* label, std::string value, double figure) {
  ClientMetric m;
  m.label.push_back({label, std::move(value)});
  m.gauge.value = figure;
  family.metric.push_back(std::move(m));
}

// A point of the monotonic clock as seconds since the epoch; 0 for "never".
double wallSeconds(TimePoint t) {
  if (t == kZeroTime) return 0;
  // The monotonic clock has no tie to the calendar, so the distance from now is carried over to
  // the wall clock: a point 90 seconds ahead becomes the present wall time plus 90. A point in the
  // past gives a negative distance and works the same way.
  auto wall = std::chrono::system_clock::now() +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Clock::now());
  // The two clocks are read one after the other, so the raw sum would differ by a fraction from
  // request to request; whole seconds keep the figure steady.
  return std::round(std::chrono::duration<double>(wall.time_since_epoch())
                        .count());  // a due time, not a measurement
}

void addRunState(std::vector<MetricFamily>& out) {
  std::map<std::string, int64_t> categories;
  ScanFlags flags;
  {
    // The category counts and the flags are copied in one scope, and the samples are built from
    // the copies after the lock is gone.
    const auto counts = globalStats.lock();
    categories = *counts;
    flags = stateMutex.snapshot();
  }
  const bool scanning = flags.isScanning, enabled = flags.daemonEnabled;
  const TimePoint next = flags.nextRunTime;
  int64_t hours, minutes;
  {
    // Hours and minutes come from one read of the configuration, so a reload cannot pair the old
    // hours with the new minutes.
    const auto live = cfg.read();
    hours = live->ScheduleHours;
    minutes = live->ScheduleMinutes;
  }

  MetricFamily pages{"zevodavu_cycle_pages",
                     "Pages of the running or last cycle, by state",
                     MetricType::Gauge,
                     {}};
  // The three counters are loaded one after another, so while a cycle runs their sum may not match
  // a single moment.
  addGauge(pages, "state", "active", static_cast<double>(sitesActive.load()));
  addGauge(pages, "state", "dead", static_cast<double>(sitesOffline.load()));
  addGauge(pages, "state", "skipped", static_cast<double>(sitesSkipped.load()));
  out.push_back(std::move(pages));
  out.push_back(gauge("zevodavu_cycle_media_files",
                      "Image references stored in the running or last cycle",
                      static_cast<double>(mediaFound.load())));
  MetricFamily byCategory{"zevodavu_cycle_category_pages",
                          "Pages classified in the running or last cycle, by category",
                          MetricType::Gauge,
                          {}};
  // With no categories counted yet the loop adds nothing, and the family goes out without samples.
  for (const auto& [name, count] : categories)
    addGauge(byCategory, "category", name, static_cast<double>(count));
  out.push_back(std::move(byCategory));

  out.push_back(gauge("zevodavu_spider_queue_jobs", "Crawl jobs waiting in the crawl queue",
                      static_cast<double>(spiderQueue.size())));
  out.push_back(gauge("zevodavu_ai_queue_jobs",
                      "Classification jobs waiting in the classification queue",
                      static_cast<double>(aiQueue.size())));
  out.push_back(gauge("zevodavu_spider_pending",
                      "Crawl and DNS units of work not yet ended (spiderPending)",
                      static_cast<double>(spiderPending.load())));
  out.push_back(gauge("zevodavu_ai_pending", "Classification jobs not yet ended (aiPending)",
                      static_cast<double>(aiPending.load())));
  out.push_back(
      gauge("zevodavu_scanning", "1 while a scan cycle runs (isScanning)", scanning ? 1 : 0));
  out.push_back(gauge("zevodavu_daemon_enabled", "1 while the scheduler is enabled (daemonEnabled)",
                      enabled ? 1 : 0));
  out.push_back(gauge("zevodavu_next_run_timestamp_seconds",
                      "When the next scheduled scan is due (0: none scheduled)",
                      wallSeconds(next)));
  // An interval of 2 hours 30 minutes gives 7200 + 1800 = 9000.
  out.push_back(gauge("zevodavu_schedule_interval_seconds",
                      "The schedule's interval (0: manual scans only)",
                      static_cast<double>(hours * 3600 + minutes * 60)));
  // Without a database object the family is left out altogether, so a missing pool does not look
  // like one with 0 connections.
  if (dbGlobal) {
    MetricFamily connections{"zevodavu_database_connections",
                             "Connections of the database pool, by state",
                             MetricType::Gauge,
                             {}};
    addGauge(connections, "state", "open", dbGlobal->openConnections());
    addGauge(connections, "state", "idle", dbGlobal->idleConnections());
    out.push_back(std::move(connections));
  }
}

// Fields of /proc/self/stat after the command name, which may hold blanks: [0] is
// the state (field 3 of proc(5)).
std::vector<std::string> statFields(const std::string& path) {
  std::string text;
  std::vector<std::string> fields;
  // A file that cannot be read gives an empty list, which field() turns into 0 for each figure.
  if (readWholeFile(path, text) != 0) return fields;
  // The last parenthesis is the one that ends the name, since the name may hold some itself: in "7
  // (a) b) S 1" the fields begin at S.
  auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Takes the number a field has in proc(5) and subtracts the 3 at which the list starts, so field
// 14 is element 11. A field that is not there counts as 0. Ask only for numeric fields: std::stod
// throws on text such as the state letter.
double field(const std::vector<std::string>& fields, size_t procNumber) {
  size_t i = procNumber - 3;
  return i < fields.size() ? std::stod(fields[i]) : 0;
}

// Reads when the machine booted, in seconds since the epoch, from the btime line of /proc/stat; 0
// when the file or the line cannot be had.
double bootTime() {
  std::string text;
  if (readWholeFile("/proc/stat", text) != 0) return 0;
  std::istringstream in(text);
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double value = 0;
      in >> value;
      return value;
    }
    // Drops the rest of the line, so that the next word read is again the key at the start of a
    // line and not one of this line's numbers.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    // Each descriptor is an entry named by its number; the test on the first character leaves out
    // "." and "..".
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
    // The listing includes the descriptor that opendir() holds, so n is at least 1 here and does
    // not wrap.
    --n;  // the directory's own descriptor
  }
  return n;
}

void addProcess(std::vector<MetricFamily>& out) {
  // Read once, so the figures taken from it below belong to the same moment.
  const std::vector<std::string> stat = statFields("/proc/self/stat");
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

  ClientMetric cpu;
  // User and system time, both in clock ticks: 250 and 50 ticks at 100 a second make 3 seconds.
  cpu.counter.value = (field(stat, 14) + field(stat, 15)) / ticks;
  out.push_back({"process_cpu_seconds_total",
                 "Total user and system CPU time spent in seconds",
                 MetricType::Counter,
                 {cpu}});
  // Field 24 counts pages and is multiplied by the page size, while field 23, the virtual size
  // below, is in bytes already.
  out.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes",
                      field(stat, 24) * page));
  out.push_back(
      gauge("process_virtual_memory_bytes", "Virtual memory size in bytes", field(stat, 23)));
  // Field 22 is the start in ticks after boot, so it is turned into seconds and added to the boot
  // time: 500 ticks at 100 a second mean 5 seconds after boot.
  out.push_back(gauge("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds",
                      bootTime() + field(stat, 22) / ticks));
  out.push_back(gauge("process_threads", "Number of OS threads in the process", field(stat, 20)));
  out.push_back(gauge("process_open_fds", "Number of open file descriptors",
                      static_cast<double>(openDescriptors())));
  rlimit limit{};
  // This is the soft limit, the one at which opening a descriptor fails. If the call fails the
  // figure is left out.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    out.push_back(gauge("process_max_fds", "Maximum number of open file descriptors",
                        static_cast<double>(limit.rlim_cur)));
}

}  // namespace

// Starts from the families the registry returns and appends the other two sources to that local
// list, so the registry itself gains nothing from a request.
Reply handleMetrics(const Request&) {
  std::vector<MetricFamily> families = metrics::registry().Collect();
  addRunState(families);
  addProcess(families);
  return {200, kExpositionType, prometheus::TextSerializer().Serialize(families), false};
}

}  // namespace panel
