// Links that are still running when the program ends: what uses the message library is ended
// before the library's own exit handler takes its sockets away.
#include "aLinkAtExit.h"

#include <czmq.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "aLinkInternal.h"
#include "aLinkManagerInternal.h"
#include "aLinkSpec.h"
#include "aLinkThroughServer.h"
#include "aServer.h"
#include "unix_mutex.h"
#include "unix_thread.h"

namespace {

std::once_flag sRegistered;
std::atomic<bool> sEnding{false};
// The process that registered the handler: a forked child inherits the registration, but not
// the threads of the links and servers, nor a message library it may use.
pid_t sOwner = 0;
// The filter lock this thread holds while a user filter runs.
thread_local aMutex* tFilterLock = nullptr;

// Longer than any release, client creation or reset takes: a stop's joins, a server's
// actors, a stream's drain. Past it the handler ends what it sees, as it would without the
// wait; it never waits for good.
constexpr auto kWorkWait = std::chrono::seconds(10);
constexpr auto kLockLook = std::chrono::milliseconds(1);

// Work under way, and whether the handler runs. Once it does, new work waits for it to end,
// so that a steady stream of releases on other threads cannot hold the handler off. Never
// freed: threads may still make or release links while exit's destructors run.
struct WorkAtExit {
  std::mutex lock;
  std::condition_variable changed;
  int underWay = 0;
  bool handlerRuns = false;
};
WorkAtExit& sWork() {
  static auto* work = new WorkAtExit;
  return *work;
}
thread_local int tWorkDepth = 0;

bool sIsClient(uint32_t type) { return type >= AORVEX && type <= AORVEX_SERIAL; }

// A client link's threads and its stream use the library's sockets: the threads go, then the
// stream. The link stays registered for its holders, stopped without a stream, as after a
// reset that found none. The stop does not join this thread if it is one of the link's.
void sStopClient(linkItem* entry) {
  aLink* link = entry->link;
  if (link == nullptr || !sIsClient(entry->type)) return;
  if (!_aLink_LockAtExit(link->lifecycle)) return;
  std::lock_guard<std::mutex> hold(link->lifecycle, std::adopt_lock);
  if (!aVALIDLINK(link)) return;  // released meanwhile
  aLink_StopLocked(link);
  if (link->stream != nullptr) aStream_Destroy(&link->stream);
  link->status = kLinkStatusInvalid;
}

// Taken off the entry first, as the last release does: a holder may still look.
void sEndServer(linkItem* entry) {
  aServer* server = sEntryServer(entry);
  if (server != nullptr && sSwapEntryServer(entry, server, nullptr)) aServer_Destroy(&server);
}

void sEndAll() {
  WorkAtExit& work = sWork();
  {
    // A release of this thread's own that called exit() (from a stream's clean-up) never ends.
    const int mine = tWorkDepth > 0 ? 1 : 0;
    std::unique_lock<std::mutex> held(work.lock);
    work.handlerRuns = true;
    work.changed.wait_for(held, kWorkWait, [&] { return work.underWay == mine; });
  }
  // The handler's own releases (a server's) must not wait for the handler.
  ++tWorkDepth;
  std::vector<linkItem*> entries = sPinEntries();
  for (linkItem* entry : entries) sStopClient(entry);
  for (linkItem* entry : entries) sEndServer(entry);
  for (linkItem*& entry : entries) sUnpinEntry(&entry);
  --tWorkDepth;
  {
    std::lock_guard<std::mutex> held(work.lock);
    work.handlerRuns = false;
  }
  work.changed.notify_all();
}

void sEndAtExit() {
  if (getpid() != sOwner) return;
  // No server or client stream starts from here on, and a creation under way fails soon.
  sEnding.store(true);
  // This thread may be one that a stop, reset or release on another thread joins, holding
  // what the handler needs: such a join now goes on without it.
  aThread_EndingProcess();
  // A filter that called exit() never returns to let its lock go, and a release or reset of
  // its link waits for that lock.
  if (aMutex* filterLock = std::exchange(tFilterLock, nullptr)) aMutex_Unlock(filterLock);
  // A server that another thread is making is made first, then ended with the rest.
  _aLink_BetweenServerCreations(sEndAll);
}

}  // namespace

void _aLink_EndAtExitOnce() {
  std::call_once(sRegistered, [] {
    sOwner = getpid();
    // Exit handlers run in the reverse order of their registration.
    zsys_init();
    atexit(sEndAtExit);
  });
}

bool _aLink_EndingAtExit() { return sEnding.load(); }

bool _aLink_LockAtExit(std::mutex& lock) {
  auto until = std::chrono::steady_clock::now() + kWorkWait;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kLockLook);
  }
  return true;
}

void _aLink_RunningFilter(aMutex* filterLock) { tFilterLock = filterLock; }

LinkWorkAtExit::LinkWorkAtExit() {
  if (tWorkDepth++ > 0) return;
  WorkAtExit& work = sWork();
  std::unique_lock<std::mutex> held(work.lock);
  work.changed.wait(held, [&] { return !work.handlerRuns; });
  ++work.underWay;
}

LinkWorkAtExit::~LinkWorkAtExit() {
  if (--tWorkDepth > 0) return;
  WorkAtExit& work = sWork();
  {
    std::lock_guard<std::mutex> held(work.lock);
    --work.underWay;
  }
  work.changed.notify_all();
}
