#include "ProcessCounts.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <thread>

#include "ThreadList.h"

namespace {

int sCountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') count++;
  closedir(dir);
  return count;
}

bool sListed(long id) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld", id);
  return access(path, F_OK) == 0;
}

// The listed threads, or -1 while one of them is on its way out (or the list is unreadable):
// a join returns once the kernel has cleared a thread's id, before the thread leaves the list,
// and such a thread has ended for every purpose of a count (ThreadEnded).
int sSettledCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  bool exiting = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    exiting = exiting || ThreadEnded(strtol(entry->d_name, nullptr, 10));
    count++;
  }
  closedir(dir);
  return exiting ? -1 : count;
}

}  // namespace

int CountThreads() { return sCountEntries("/proc/self/task"); }

int CountThreadsOf(pid_t pid) { return sCountEntries(("/proc/" + std::to_string(pid) + "/task").c_str()); }

int SteadyThreadCount() {
  long helper = 0;
  std::thread([&helper] { helper = CurrentThreadId(); }).join();
  // The helper, and any thread joined just before, leaves the list within microseconds; the
  // bound (about a second) only keeps a broken /proc from hanging the test.
  for (int i = 0; i < 20000; ++i) {
    int count = sListed(helper) ? -1 : sSettledCount();
    if (count >= 0) return count;
    usleep(50);
  }
  return CountThreads();
}

// The descriptor of the listing itself is not counted.
int CountOpenDescriptors() { return sCountEntries("/proc/self/fd") - 1; }

long CurrentThreadId() { return static_cast<long>(gettid()); }

char ThreadState(long threadId) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld/stat", threadId);
  FILE* file = fopen(path, "r");
  if (file == nullptr) return '?';
  char line[512] = {};
  size_t got = fread(line, 1, sizeof line - 1, file);
  fclose(file);
  line[got] = '\0';
  // "ID (NAME) S ...": the name may hold blanks and parentheses, so the last ')' ends it.
  const char* end = strrchr(line, ')');
  return end != nullptr && end[1] == ' ' && end[2] != '\0' ? end[2] : '?';
}
