// The panel alone, for the browser test: serves on a loopback port from the current
// folder's config.json and takes commands on standard input that change what the
// stats and the log show.
//
//   category NAME          counts one page of NAME
//   log TEXT               logs TEXT as a line
//   counters A D S M       sets active, dead, skipped and media
//   queue N                puts N crawl jobs on the queue
//
// It prints "PORT n" once it listens and ends at the end of its input.
#include <unistd.h>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/run_state.h"
#include "panel/panel.h"
#include "scan/scan.h"

namespace {

void apply(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  std::string rest = line.size() > command.size() + 1 ? line.substr(command.size() + 1) : "";
  if (command == "category") {
    globalStats.Update(rest);
  } else if (command == "log") {
    logMsg("%s", rest.c_str());
  } else if (command == "counters") {
    int64_t a, d, s, m;
    in >> a >> d >> s >> m;
    sitesActive = a;
    sitesOffline = d;
    sitesSkipped = s;
    mediaFound = m;
  } else if (command == "queue") {
    int n = 0;
    in >> n;
    for (int i = 0; i < n; ++i) spiderQueue.put(SpiderJob{});
  }
}

}  // namespace

int main() {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return 1;
  setLogFilePathForTesting(std::string(cwd) + "/daemon.log");
  loadConfig();
  setCycleTasks({});  // a forced scan starts a cycle with nothing to do
  calcNextRun();

  auto server = WebUIServer::listen("127.0.0.1:0");
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  std::printf("PORT %u\n", (*server)->port());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) apply(line);
  return 0;
}
