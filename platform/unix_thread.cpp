#include "unix_thread.h"

#include <errno.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "aError.h"

namespace {

// How long the thread that runs the program's end waits for a thread to end.
constexpr auto kExitJoinWait = std::chrono::seconds(10);

// Every thread's end, and the start of the program's end, wake the joiners waiting here. Never
// freed: threads may end while exit's destructors run.
struct Joins {
  std::mutex lock;
  std::condition_variable changed;
  bool exiting = false;
  pthread_t exitingThread{};
};
Joins& sJoins() {
  static auto* joins = new Joins;
  return *joins;
}

void* sRun(void* arg) {
  aThread* thread = static_cast<aThread*>(arg);
  thread->proc(thread->arg);
  Joins& joins = sJoins();
  {
    std::lock_guard<std::mutex> held(joins.lock);
    thread->ended = true;  // the joiner may free the record from here on
  }
  joins.changed.notify_all();
  return nullptr;
}

}  // namespace

aThread* aThread_Create(aThreadProc proc, void* arg) {
  if (proc == nullptr) return nullptr;
  aThread* thread = new (std::nothrow) aThread{};
  if (thread == nullptr) return nullptr;
  thread->proc = proc;
  thread->arg = arg;
  if (pthread_create(&thread->id, nullptr, sRun, thread) != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

int aThread_Destroy(aThread** thread) {
  if (thread == nullptr || *thread == nullptr) return aErrParam;
  aThread* target = *thread;
  int err = 0;
  if (pthread_equal(target->id, pthread_self())) {
    err = EDEADLK;
  } else {
    Joins& joins = sJoins();
    std::unique_lock<std::mutex> held(joins.lock);
    // The thread that runs the program's end never comes back from exit().
    auto done = [&] {
      return target->ended || (joins.exiting && pthread_equal(joins.exitingThread, target->id));
    };
    // And it waits for no other thread for good.
    bool byExit = joins.exiting && pthread_equal(joins.exitingThread, pthread_self());
    if (byExit) {
      joins.changed.wait_for(held, kExitJoinWait, done);
    } else {
      joins.changed.wait(held, done);
    }
    if (target->ended) {
      held.unlock();
      err = pthread_join(target->id, nullptr);
    } else {
      pthread_detach(target->id);
      err = byExit ? ETIMEDOUT : EDEADLK;
    }
  }
  delete target;
  *thread = nullptr;
  return err;
}

void aThread_EndingProcess() {
  Joins& joins = sJoins();
  {
    std::lock_guard<std::mutex> held(joins.lock);
    joins.exiting = true;
    joins.exitingThread = pthread_self();
  }
  joins.changed.notify_all();
}

void aThread_Yield() {
  struct timespec pause = {0, 5000};
  nanosleep(&pause, nullptr);
}
