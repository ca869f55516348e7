// The kit's thread-count baseline is exact right after threads were joined. A joined thread can
// still be listed for a moment after its join returns; a baseline one too high makes every
// later wait for "the baseline plus N threads" wait for a thread that never comes.
#include <gtest/gtest.h>

#include <thread>

#include "ProcessCounts.h"
#include "ThreadList.h"

namespace {

// A thread costs ThreadSanitizer a millisecond to make; there the count is run for its races.
#if defined(__SANITIZE_THREAD__)
constexpr int kCalls = 2000;
#else
constexpr int kCalls = 20000;
#endif

TEST(ProcessCounts, SteadyThreadCountIsExactRightAfterAJoin) {
  const int base = SteadyThreadCount();
  for (int call = 0; call < kCalls; ++call) {
    std::thread([] {}).join();
    ASSERT_EQ(SteadyThreadCount(), base) << "call " << call;
  }
}

// What the exact count rests on: a thread whose join has returned has ended for it, although
// the thread may still be listed, and may still hold the process's memory, for a while.
TEST(ProcessCounts, AJoinedThreadHasEnded) {
  for (int call = 0; call < kCalls; ++call) {
    long id = 0;
    std::thread([&id] { id = CurrentThreadId(); }).join();
    ASSERT_TRUE(ThreadEnded(id)) << "call " << call;
  }
}

}  // namespace
