/*
 * Tests the platform time calls. One test records the microsecond slices osSleepSlices splits a
 * sleep into, one checks that aTime_MSSleep advances the monotonic clock, and one checks that
 * aTime_GetMSTicks falls between two gettimeofday readings taken around it.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <vector>

#include "CpuTime.h"
#include "unix_time.h"

namespace {
// Slice callback: appends each slice it is given to the vector passed through ref, so sSlices can
// compare the whole split.
void sCollect(uint32_t us, void* ref) { static_cast<std::vector<uint32_t>*>(ref)->push_back(us); }

std::vector<uint32_t> sSlices(uint64_t ms) {
  std::vector<uint32_t> slices;
  osSleepSlices(ms, sCollect, &slices);
  return slices;
}

int64_t sWallMs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Seconds times 1000 plus whole milliseconds from the microseconds, so the sub-millisecond part
  // is dropped.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}
}  // namespace

TEST(aTime, SleepSlices) {
  EXPECT_EQ(sSlices(0), std::vector<uint32_t>{});
  EXPECT_EQ(sSlices(1), std::vector<uint32_t>{1000});
  EXPECT_EQ(sSlices(999), std::vector<uint32_t>{999000});
  // Slices stay under one second: 1000 ms is 1,000,000 us, given as 999999 and then 1.
  EXPECT_EQ(sSlices(1000), (std::vector<uint32_t>{999999, 1}));
  // 2500 ms is 2,500,000 us: two slices of 999999, then the 500002 still left.
  EXPECT_EQ(sSlices(2500), (std::vector<uint32_t>{999999, 999999, 500002}));
}

TEST(aTime, SleepAdvancesTheMonotonicClock) {
  uint64_t before = aTime_GetMonotonicMS();
  EXPECT_EQ(aTime_MSSleep(50), aErrNone);
  EXPECT_GE(aTime_GetMonotonicMS() - before, 50u);
  // No sleep at all returns at once: a sleep of any length would block the thread.
  int64_t waits = ThreadWaits();
  EXPECT_EQ(aTime_MSSleep(0), aErrNone);
  EXPECT_EQ(ThreadWaits() - waits, 0);
}

TEST(aTime, MSTicksIsTheWallClock) {
  int64_t before = sWallMs();
  int64_t ticks = static_cast<int64_t>(aTime_GetMSTicks());
  int64_t after = sWallMs();
  // Ticks read between the two wall readings must lie between them, with both ends allowed.
  EXPECT_GE(ticks, before);
  EXPECT_LE(ticks, after);
}
