#pragma once
#include <cstdint>
#include <vector>

// The kernel ids of this process's threads (/proc/self/task).
std::vector<long> ThreadIds();
// The threads listed now that `before` did not list: those started in between, such as a
// link's reader and writer when `before` was taken just ahead of its creation.
std::vector<long> ThreadsSince(const std::vector<long>& before);
// True once a thread of this process has ended as far as a join can tell: it is gone from
// the list, or it has begun its exit (which a join waits for).
bool ThreadEnded(long threadId);
// Those of the threads that have not ended (ThreadEnded), in the given order.
std::vector<long> LiveThreads(const std::vector<long>& threadIds);
// CPU seconds (user and system) one thread of this process has used so far, by kernel id;
// -1 once it is gone.
double ThreadCpuSecondsOf(long threadId);
// The wake-ups (ThreadWaitsOf) and the CPU seconds of several threads together; a thread
// that is gone counts nothing.
int64_t WaitsOf(const std::vector<long>& threadIds);
double CpuSecondsOf(const std::vector<long>& threadIds);
