#include "ThreadList.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "CpuTime.h"

std::vector<long> ThreadIds() {
  std::vector<long> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ids.push_back(strtol(entry->d_name, nullptr, 10));
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<long> ThreadsSince(const std::vector<long>& before) {
  std::vector<long> now = ThreadIds();
  std::vector<long> sorted = before;
  std::sort(sorted.begin(), sorted.end());
  std::vector<long> added;
  std::set_difference(now.begin(), now.end(), sorted.begin(), sorted.end(), std::back_inserter(added));
  return added;
}

bool ThreadEnded(long threadId) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld/stat", threadId);
  FILE* file = fopen(path, "r");
  if (file == nullptr) return true;
  char line[1024] = {};
  size_t got = fread(line, 1, sizeof line - 1, file);
  fclose(file);
  line[got] = '\0';
  // "ID (NAME) STATE ...": fields count from the last ')', as the name may hold blanks; the
  // kernel's flags word (field 9) follows the 7th space after it.
  const char* field = strrchr(line, ')');
  for (int space = 0; space < 7 && field != nullptr; ++space) field = strchr(field + 1, ' ');
  if (field == nullptr) return got == 0;
  // The kernel marks a thread as exiting first thing on its way out, before it clears the id a
  // join waits on, and nothing takes the mark back. Its memory goes later: a joined thread can
  // still hold it, preempted, for as long as the scheduler likes.
  constexpr unsigned long kExiting = 0x4;
  return (strtoul(field + 1, nullptr, 10) & kExiting) != 0;
}

std::vector<long> LiveThreads(const std::vector<long>& threadIds) {
  std::vector<long> live;
  for (long id : threadIds)
    if (!ThreadEnded(id)) live.push_back(id);
  return live;
}

double ThreadCpuSecondsOf(long threadId) {
  // The clock of a thread by kernel id, as the C library builds it for pthread_getcpuclockid:
  // the id inverted, shifted, and the per-thread scheduler clock's bits.
  clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(threadId) << 3) | 6u);
  timespec used{};
  if (clock_gettime(clock, &used) != 0) return -1.0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

int64_t WaitsOf(const std::vector<long>& threadIds) {
  int64_t sum = 0;
  for (long id : threadIds) sum += std::max<int64_t>(ThreadWaitsOf(id), 0);
  return sum;
}

double CpuSecondsOf(const std::vector<long>& threadIds) {
  double sum = 0;
  for (long id : threadIds) sum += std::max(ThreadCpuSecondsOf(id), 0.0);
  return sum;
}
