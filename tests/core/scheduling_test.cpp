#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include "core/scheduling.h"

// The request is one the kernel takes (its layout is the kernel's), it keeps the
// thread's nice value and policy, and it stays with the thread that made it.
TEST(TimeSlices, AShortSliceKeepsTheNiceValueAndStaysWithItsThread) {
  const int base = currentNice();  // whatever the test runs at
  std::thread([base] {
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, base + 3),
              0);  // a higher nice value needs no privileges
    ASSERT_EQ(currentNice(), base + 3);
    EXPECT_TRUE(askForShortTimeSlices(currentNice()));
    EXPECT_EQ(currentNice(), base + 3);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    EXPECT_TRUE(askForShortTimeSlices(base + 5));
    EXPECT_EQ(currentNice(), base + 5);
  }).join();
  EXPECT_EQ(currentNice(), base);
}

// The crawl's workers lower their own priority; the panel's threads and the rest of
// the process keep theirs.
TEST(Priority, ALowerPriorityIsTheCallingThreadsAlone) {
  const int base = currentNice();
  std::thread([base] {
    EXPECT_TRUE(lowerPriority(2));
    EXPECT_EQ(currentNice(), std::min(base + 2, 19));
    std::thread([base] { EXPECT_EQ(currentNice(), std::min(base + 2, 19)); }).join();
  }).join();
  EXPECT_EQ(currentNice(), base);
  std::thread([base] { EXPECT_EQ(currentNice(), base); }).join();
}
