/*
 * Tests the mutex and thread wrappers, partly from several std::thread threads. Mutex names are
 * accepted up to 255 characters, and a null name gives an empty identifier. A try-lock on a mutex
 * held by another thread gets aErrBusy. Two locked counters lose no update, and null handles give
 * aErrParam. A per-operation table fixes how errno values translate. Thread destroy joins and
 * clears the handle, but returns EDEADLK instead of waiting on a thread that is ending the
 * process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include <unistd.h>

#include "RunInChild.h"
#include "unix_mutex.h"
#include "unix_thread.h"

TEST(aMutex, NameLimits) {
  // 255 characters is accepted here, while 256 further down makes Create return null.
  std::string longest(255, 'm');
  aMutex* mutex = aMutex_Create(longest.c_str());
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(aMutex_Identifier(mutex), longest);
  EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
  EXPECT_EQ(mutex, nullptr);

  EXPECT_EQ(aMutex_Create(std::string(256, 'm').c_str()), nullptr);

  mutex = aMutex_Create(nullptr);
  ASSERT_NE(mutex, nullptr);
  EXPECT_STREQ(aMutex_Identifier(mutex), "");
  aMutex_Destroy(&mutex);
}

TEST(aMutex, TryLockOnAMutexHeldByAnotherThread) {
  aMutex* mutex = aMutex_Create("held");
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
  aErr seen = aErrNone;
  // The try runs on a second thread while this one holds the lock, so it must return aErrBusy
  // instead of waiting.
  std::thread other([&] { seen = aMutex_TryLock(mutex); });
  other.join();
  EXPECT_EQ(seen, aErrBusy);
  EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);

  std::thread later([&] {
    seen = aMutex_TryLock(mutex);
    // It unlocks only when the try succeeded, so the mutex is not held when Destroy runs.
    if (seen == aErrNone) aMutex_Unlock(mutex);
  });
  later.join();
  EXPECT_EQ(seen, aErrNone);
  aMutex_Destroy(&mutex);
}

TEST(aMutex, ExcludesConcurrentHolders) {
  aMutex* mutex = aMutex_Create("counter");
  ASSERT_NE(mutex, nullptr);
  long counter = 0;
  auto work = [&] {
    // Each thread does 20000 locked increments, so with exclusion the total is 2 × 20000 = 40000;
    // a lost update leaves it lower.
    for (int i = 0; i < 20000; ++i) {
      aMutex_Lock(mutex);
      ++counter;
      aMutex_Unlock(mutex);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
  aMutex_Destroy(&mutex);
}

TEST(aMutex, NullHandles) {
  EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
  EXPECT_EQ(aMutex_TryLock(nullptr), aErrParam);
  EXPECT_EQ(aMutex_Unlock(nullptr), aErrParam);
  aMutex* none = nullptr;
  EXPECT_EQ(aMutex_Destroy(&none), aErrParam);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
}

TEST(aMutex, ErrnoTranslation) {
  struct Row {
    int err;
    aErr lock, tryLock, unlock, destroy;
  };
  // Each row gives one errno and the aErr expected from each of four operations, and the same
  // errno maps differently per operation. For example, EBUSY is aErrBusy for try-lock and destroy
  // but aErrUnknown for lock and unlock.
  const Row rows[] = {
      {0, aErrNone, aErrNone, aErrNone, aErrNone},
      {EINVAL, aErrParam, aErrParam, aErrParam, aErrParam},
      {EDEADLK, aErrDuplicate, aErrUnknown, aErrUnknown, aErrUnknown},
      {EBUSY, aErrUnknown, aErrBusy, aErrUnknown, aErrBusy},
      {EPERM, aErrUnknown, aErrUnknown, aErrPermission, aErrUnknown},
      {EAGAIN, aErrUnknown, aErrUnknown, aErrUnknown, aErrResource},
      {ENOMEM, aErrUnknown, aErrUnknown, aErrUnknown, aErrUnknown},
      {EOWNERDEAD, aErrUnknown, aErrUnknown, aErrUnknown, aErrUnknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    EXPECT_EQ(aMutex_TranslateErrno(aMutexOpLock, row.err), row.lock);
    EXPECT_EQ(aMutex_TranslateErrno(aMutexOpTryLock, row.err), row.tryLock);
    EXPECT_EQ(aMutex_TranslateErrno(aMutexOpUnlock, row.err), row.unlock);
    EXPECT_EQ(aMutex_TranslateErrno(aMutexOpDestroy, row.err), row.destroy);
  }
}

namespace {
void* sMark(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return nullptr;
}
}  // namespace

TEST(aThread, DestroyJoinsAndClearsTheHandle) {
  std::atomic<int> ran{0};
  aThread* thread = aThread_Create(sMark, &ran);
  ASSERT_NE(thread, nullptr);
  // Destroy returns only after the routine has run, so ran reads 1 afterwards.
  EXPECT_EQ(aThread_Destroy(&thread), 0);
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(ran.load(), 1);

  EXPECT_EQ(aThread_Create(nullptr, &ran), nullptr);
  // thread is already null from the destroy above, so this second destroy is a parameter error.
  EXPECT_EQ(aThread_Destroy(&thread), aErrParam);
  EXPECT_EQ(aThread_Destroy(nullptr), aErrParam);
}

namespace {
void* sEndTheProgram(void*) {
  aThread_EndingProcess();
  // The thread never returns, as a thread inside exit() would not.
  for (;;) pause();  // as in exit(): it never comes back
}
}  // namespace

// A stop on another thread that joins the thread running exit() would wait for good, holding
// what the exit handlers need. In a child: the mark is for good.
TEST(aThread, AJoinOfTheThreadThatEndsTheProgramGoesOnWithoutIt) {
  // The test runs in a child because the ending mark is permanent for the process. Exit codes 1
  // and 2 tell whether create failed or destroy did not give EDEADLK with a cleared handle.
  int status = RunInChild([] {
    aThread* thread = aThread_Create(sEndTheProgram, nullptr);
    if (thread == nullptr) return 1;
    int err = aThread_Destroy(&thread);
    return err == EDEADLK && thread == nullptr ? 0 : 2;
  });
  EXPECT_EQ(ChildExitCode(status), 0);
}
