/*
 * Reads CPU seconds from the POSIX process and thread CPU clocks, and counts voluntary context
 * switches from getrusage or, for another thread, from its /proc status file.
 */
#include "CpuTime.h"

#include <sys/resource.h>
#include <time.h>

#include <cstdio>

namespace {

double sSeconds(clockid_t clock) {
  timespec now{};
  // A failed clock read gives 0.0 rather than an error.
  if (clock_gettime(clock, &now) != 0) return 0.0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int64_t sWaits(int who) {
  rusage usage{};
  if (getrusage(who, &usage) != 0) return -1;
  // ru_nvcsw counts voluntary context switches; a failed getrusage gives -1.
  return usage.ru_nvcsw;
}

}  // namespace

double ProcessCpuSeconds() { return sSeconds(CLOCK_PROCESS_CPUTIME_ID); }
double ThreadCpuSeconds() { return sSeconds(CLOCK_THREAD_CPUTIME_ID); }

int64_t ThreadWaits() { return sWaits(RUSAGE_THREAD); }
int64_t ProcessWaits() { return sWaits(RUSAGE_SELF); }

int64_t ThreadWaitsOf(long threadId) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld/status", threadId);
  FILE* file = fopen(path, "r");
  if (file == nullptr) return -1;
  char line[256];
  int64_t waits = -1;
  // Every line is scanned and the last matching one wins; -1 stays when the file ends without a
  // match.
  while (fgets(line, sizeof line, file) != nullptr) {
    long long value = 0;
    if (sscanf(line, "voluntary_ctxt_switches: %lld", &value) == 1) waits = value;
  }
  fclose(file);
  return waits;
}
