#include "StreamWaitWatch.h"

#include <map>
#include <mutex>

#include "ProcessCounts.h"

namespace {

struct Watched {
  std::mutex lock;
  // Every stream ever watched, by its kind's ref, with the kind's own procedure: a stream
  // whose watch is gone goes on waiting through it.
  std::map<void*, aStreamWaitProc> kinds;
  void* ref = nullptr;  // the stream watched now; nullptr when none is
  size_t begun = 0;
  std::vector<StreamWait> ended;
  long thread = 0;
};

Watched& sWatched() {
  static Watched* watched = new Watched;  // outlives every stream, whatever the exit order
  return *watched;
}

aErr sWatchedWait(uint32_t ms, void* ref) {
  Watched& w = sWatched();
  aStreamWaitProc kind = nullptr;
  bool watching = false;
  {
    std::lock_guard<std::mutex> hold(w.lock);
    kind = w.kinds[ref];
    watching = ref == w.ref;
    if (watching) {
      ++w.begun;
      w.thread = CurrentThreadId();
    }
  }
  aErr result = kind != nullptr ? kind(ms, ref) : aErrNone;
  std::lock_guard<std::mutex> hold(w.lock);
  if (watching && ref == w.ref) w.ended.push_back({ms, result});
  return result;
}

}  // namespace

StreamWaitWatch::StreamWaitWatch(aStream* stream) {
  Watched& w = sWatched();
  std::lock_guard<std::mutex> hold(w.lock);
  w.ref = nullptr;
  w.begun = 0;
  w.ended.clear();
  w.thread = 0;
  if (!aVALIDSTREAM(stream) || stream->wait == nullptr) return;
  if (stream->wait != sWatchedWait) w.kinds[stream->ref] = stream->wait;
  w.ref = stream->ref;
  stream->wait = sWatchedWait;
}

StreamWaitWatch::~StreamWaitWatch() {
  Watched& w = sWatched();
  std::lock_guard<std::mutex> hold(w.lock);
  w.ref = nullptr;
}

size_t StreamWaitWatch::begun() const {
  Watched& w = sWatched();
  std::lock_guard<std::mutex> hold(w.lock);
  return w.begun;
}

std::vector<StreamWait> StreamWaitWatch::ended() const {
  Watched& w = sWatched();
  std::lock_guard<std::mutex> hold(w.lock);
  return w.ended;
}

long StreamWaitWatch::thread() const {
  Watched& w = sWatched();
  std::lock_guard<std::mutex> hold(w.lock);
  return w.thread;
}
