/*
 * Reads and adjusts the calling thread's time slice and nice value through Linux calls, where id 0
 * means the caller.
 */
#include "core/scheduling.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// The kernel's sched_attr (first version, 48 bytes); glibc 2.36 has no wrapper.
struct SchedAttr {
  uint32_t size = sizeof(SchedAttr);
  uint32_t sched_policy = SCHED_OTHER;
  uint64_t sched_flags = 0;
  int32_t sched_nice = 0;
  uint32_t sched_priority = 0;
  uint64_t sched_runtime = 0;
  uint64_t sched_deadline = 0;
  uint64_t sched_period = 0;
};
static_assert(sizeof(SchedAttr) == 48);

constexpr uint64_t kShortestSliceNs = 100'000;

}  // namespace

bool askForShortTimeSlices(int nice) {
  SchedAttr attr;
  attr.sched_nice = nice;
  attr.sched_runtime = kShortestSliceNs;
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

bool lowerPriority(int steps) {
  // setpriority takes an absolute value: at nice 5, 10 steps ask for 15.
  return setpriority(PRIO_PROCESS, 0, currentNice() + steps) == 0;  // the calling thread
}

int currentNice() {
  // -1 is both a valid nice value and getpriority's error result, so only errno, cleared first,
  // tells them apart.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);  // the calling thread on Linux
  return errno == 0 ? nice : 0;
}
