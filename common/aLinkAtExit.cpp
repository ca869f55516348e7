// Links that are still running when the program ends: what uses the message library is ended
// before the library's own exit handler takes its sockets away.
#include "aLinkAtExit.h"

#include <czmq.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "aLinkInternal.h"
#include "aLinkManagerInternal.h"
#include "aLinkSpec.h"
#include "aLinkThroughServer.h"
#include "aServer.h"

namespace {

std::once_flag sRegistered;
std::atomic<bool> sEnding{false};

// Longer than any release or client creation takes: a stop's joins, a server's actors, a
// stream's drain. Past it the handler ends what it sees, as it would without the wait.
constexpr auto kWorkWait = std::chrono::seconds(10);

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
// reset that found none.
void sStopClient(linkItem* entry) {
  aLink* link = entry->link;
  if (link == nullptr || !sIsClient(entry->type)) return;
  std::lock_guard<std::mutex> hold(link->lifecycle);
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
  sEnding.store(true);
  WorkAtExit& work = sWork();
  {
    std::unique_lock<std::mutex> held(work.lock);
    work.handlerRuns = true;
    work.changed.wait_for(held, kWorkWait, [&] { return work.underWay == 0; });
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

// A server that another thread is making when the program ends is made first, then ended with
// the rest; a creation after that finds the program ending and makes none.
void sEndAtExit() { _aLink_BetweenServerCreations(sEndAll); }

}  // namespace

void _aLink_EndAtExitOnce() {
  std::call_once(sRegistered, [] {
    // Exit handlers run in the reverse order of their registration.
    zsys_init();
    atexit(sEndAtExit);
  });
}

bool _aLink_EndingAtExit() { return sEnding.load(); }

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
