#pragma once
#include <cstdint>

// CPU seconds (user and system) this process, or the calling thread, has used so far.
double ProcessCpuSeconds();
double ThreadCpuSeconds();

// How often the calling thread, this whole process (its ended threads included) or one thread
// of this process (by kernel id; -1 when it is gone) has given up its processor to wait: every
// sleep, wait with a time-out or blocking call that did block adds one, while being preempted
// on a busy machine adds none. A count of wake-ups, where a clock would count the load.
int64_t ThreadWaits();
int64_t ProcessWaits();
int64_t ThreadWaitsOf(long threadId);
