#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <thread>

#include "core/scheduling.h"

// The request is one the kernel takes (its layout is the kernel's), it keeps the
// thread's nice value and policy, and it stays with the thread that made it.
TEST(TimeSlices, AShortSliceKeepsTheNiceValueAndStaysWithItsThread) {
  std::thread([] {
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 3), 0);
    ASSERT_EQ(currentNice(), 3);
    EXPECT_TRUE(askForShortTimeSlices(currentNice()));
    EXPECT_EQ(currentNice(), 3);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    EXPECT_TRUE(askForShortTimeSlices(5));  // a higher nice value needs no privileges
    EXPECT_EQ(currentNice(), 5);
  }).join();
  EXPECT_EQ(currentNice(), 0);
}
