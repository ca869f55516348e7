// The process-wide beacon interface setting and its lock.
#include <czmq.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "Eventually.h"
#include "ProcessCounts.h"
#include "aBeaconInterface.h"

namespace {

// True while the thread is blocked in a futex wait that asks for no time-out, one that only
// a wake ends. /proc/self/task/ID/syscall holds the call's number and its arguments while the
// thread is blocked (the fourth is the time-out's address), "running" otherwise.
bool BlockedWithoutTimeOut(long thread) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", thread);
  FILE* file = fopen(path, "r");
  if (file == nullptr) return false;
  long number = -1;
  unsigned long args[4] = {};
  int got = fscanf(file, "%ld %lx %lx %lx %lx", &number, &args[0], &args[1], &args[2], &args[3]);
  fclose(file);
  return got == 5 && number == SYS_futex && args[3] == 0;
}

// True once the thread is blocked so, or `done` holds. Blocked before it has what it waits
// for, the thread waits for the unlock itself, not for a while, however long the machine took
// to get it there.
template <typename Done>
bool BlockedOrDone(const std::atomic<long>& thread, Done done) {
  return Eventually([&] { return done() || (thread.load() != 0 && BlockedWithoutTimeOut(thread.load())); });
}

// Takes the lock on another thread and keeps it until released; tells when it got it, and
// when it waits for it.
class OtherHolder {
 public:
  OtherHolder() : thread_([this] {
    id_ = CurrentThreadId();
    zBeaconInterface_getAndLock();
    holding_ = true;
    while (!release_) aTime_MSSleep(1);
    zBeaconInterface_unlock();
  }) {}
  ~OtherHolder() {
    release_ = true;
    thread_.join();
  }
  bool holding() const { return holding_; }
  // True once it is blocked on the lock (or has it).
  bool Waits() const { return BlockedOrDone(id_, [this] { return holding(); }); }

 private:
  std::atomic<long> id_{0};
  std::atomic<bool> holding_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

}  // namespace

TEST(BeaconInterface, AcceptedTextsHoldTheLockAndChangeTheSetting) {
  zsys_set_interface("");
  struct Row {
    const char* text;
    bool accepted;
  };
  const Row rows[] = {{"eth0", false}, {"192.0.2", false}, {nullptr, false},
                      {"", true},      {"*", true},        {"192.0.2.5", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text != nullptr ? row.text : "NULL");
    zsys_set_interface("before");
    EXPECT_EQ(zBeaconInterface_setAndLock(row.text), row.accepted);
    EXPECT_STREQ(zBeaconInterface_get(), row.accepted ? row.text : "before");
    {
      OtherHolder other;
      // Free: the other thread gets it; held: not while we keep it, only after the unlock.
      if (row.accepted) {
        EXPECT_TRUE(other.Waits());
        EXPECT_FALSE(other.holding());
        zBeaconInterface_unlock();
      }
      EXPECT_TRUE(Eventually([&] { return other.holding(); }, 5000));
    }
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock(row.accepted ? "eth0" : row.text));
  }
}

TEST(BeaconInterface, ASecondSetterWaitsForTheUnlock) {
  ASSERT_TRUE(zBeaconInterface_setAndLock("192.0.2.1"));
  std::atomic<bool> set{false};
  std::atomic<long> id{0};
  std::thread second([&] {
    id = CurrentThreadId();
    EXPECT_TRUE(zBeaconInterface_setAndLock("192.0.2.2"));
    set = true;
    zBeaconInterface_unlock();
  });
  EXPECT_TRUE(BlockedOrDone(id, [&] { return set.load(); }));
  EXPECT_FALSE(set.load());
  EXPECT_STREQ(zBeaconInterface_get(), "192.0.2.1");
  zBeaconInterface_unlock();
  second.join();
  EXPECT_TRUE(set.load());
  EXPECT_STREQ(zBeaconInterface_get(), "192.0.2.2");
}

TEST(BeaconInterface, BackupAndRestoreKeepASettingOfAnyLength) {
  const std::string longSetting(300, 'x');
  zsys_set_interface(longSetting.c_str());
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("192.0.2.5"));
  EXPECT_STREQ(zBeaconInterface_get(), "192.0.2.5");
  EXPECT_EQ(std::string(zBeaconInterface_getBackup()), longSetting);
  zBeaconInterface_restoreAndUnlock();
  EXPECT_EQ(std::string(zBeaconInterface_get()), longSetting);
  // The getters that lock leave it held for the caller.
  EXPECT_EQ(std::string(zBeaconInterface_getBackupAndLock()), longSetting);
  {
    OtherHolder other;
    EXPECT_TRUE(other.Waits());
    EXPECT_FALSE(other.holding());
    zBeaconInterface_unlock();
    EXPECT_TRUE(Eventually([&] { return other.holding(); }, 5000));
  }
  zsys_set_interface("");
}
