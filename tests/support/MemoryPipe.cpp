/*
 * An in-memory pipe with two ends, each an aStream whose callbacks reach a shared state. An end's
 * put and write go through its write latch into the Direction towards the other end, and its get
 * reads the Direction towards itself. Each Direction has its own mutex and condition variable.
 * Test controls inject bytes, drop bytes, fail the next calls or the get after some bytes, make
 * gets wait or come in fragments, hold writers and wakers at a latch, and read back every send.
 * Each EndRef shares ownership of the state, so a released stream keeps working after the pipe is
 * gone; deleting a stream closes its end.
 */
#include "MemoryPipe.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "ProcessCounts.h"

namespace {

struct Injected {
  size_t left = 0;
  aErr code = aErrNone;

  // Counts down the failures still to come; each one taken returns the same code.
  bool Take(aErr* result) {
    if (left == 0) return false;
    --left;
    *result = code;
    return true;
  }
};

// The bytes travelling towards one end, with everything that touches them.
struct Direction {
  mutable std::mutex mutex;
  mutable std::condition_variable readable;
  std::deque<uint8_t> bytes;
  bool senderClosed = false;
  bool receiverClosed = false;
  // Bytes still to discard from the front of the next sends towards this end.
  size_t drop = 0;
  Injected failGet;    // of the receiving end
  Injected failPut;    // of the sending end
  Injected failWrite;  // of the sending end
  // Every send towards this end, the failed ones included, with the result it returned.
  std::vector<MemoryPipe::TapCall> tap;
  // Get modes of the receiving end.
  uint64_t getWaitMs = 0;
  bool fragmenting = false;
  bool gapNext = false;  // fragmenting: the next get answers not-ready
  // Counts every get, whatever it answered.
  size_t getCalls = 0;
  // Once failAfterBytes more bytes have been got, the next get returns failAfterCode once and
  // disarms. With 2 and five bytes queued: bytes 1 and 2 come, the third get fails, the fourth
  // gives byte 3.
  bool failAfterArmed = false;
  size_t failAfterBytes = 0;
  aErr failAfterCode = aErrNone;

  // A wake of the receiving end's stream that the next wait takes (aStream_Wake).
  mutable bool woken = false;

  // Armed with 0 bytes, the failure is due at once.
  bool FailAfterDue() const { return failAfterArmed && failAfterBytes == 0; }
  // Caller holds the mutex. True when a get has something to answer: a byte, end of file, a closed
  // end or a failure due; gapNext is not counted.
  bool ReadableLocked() const {
    return !bytes.empty() || senderClosed || receiverClosed || failGet.left > 0 || FailAfterDue();
  }
};

// The write latch of one sending end. Apart from the direction's lock, so that a held writer
// blocks nobody else.
struct Latch {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool armed = false;
  bool held = false;
  long holder = 0;

  // Disarmed: passes at once. Armed: records the caller as holder, wakes those waiting for a held
  // writer, then blocks until disarmed, for at most 10 s. holder stays set after the release.
  void PassThrough() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!armed) return;
    held = true;
    holder = CurrentThreadId();
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [this] { return !armed; });
    armed = false;
    held = false;
  }
};

}  // namespace

struct MemoryPipe::Shared {
  Direction towards[2];
  Latch latch[2];      // by sending end
  Latch wakeLatch[2];  // by the end whose stream is woken

  // The closing end's gets answer aErrIO, and the other end gets aErrEOF once its bytes are
  // drained; sends either way then fail with aErrIO. Each lock is dropped before its notify.
  void Close(End end) {
    {
      std::lock_guard<std::mutex> hold(towards[end].mutex);
      towards[end].receiverClosed = true;
    }
    towards[end].readable.notify_all();
    Direction& out = towards[Other(end)];
    {
      std::lock_guard<std::mutex> hold(out.mutex);
      out.senderClosed = true;
    }
    out.readable.notify_all();
  }

  aErr Get(End end, uint8_t* byte) {
    Direction& in = towards[end];
    std::unique_lock<std::mutex> lock(in.mutex);
    ++in.getCalls;
    // Only in wait mode, and only when nothing is readable yet.
    if (in.getWaitMs > 0 && !in.ReadableLocked()) {
      in.readable.wait_for(lock, std::chrono::milliseconds(in.getWaitMs),
                           [&in] { return in.ReadableLocked(); });
    }
    aErr injected;
    // The order gives precedence: injected failures, then a due fail-after, then a closed
    // receiver, then a fragment gap, then a byte.
    if (in.failGet.Take(&injected)) return injected;
    if (in.FailAfterDue()) {
      in.failAfterArmed = false;
      return in.failAfterCode;
    }
    if (in.receiverClosed) return aErrIO;
    if (in.gapNext) {
      in.gapNext = false;
      return aErrNotReady;
    }
    if (!in.bytes.empty()) {
      *byte = in.bytes.front();
      in.bytes.pop_front();
      // Fragmenting with bytes {1,2}: gets answer 1, not-ready, 2, not-ready, and so on.
      in.gapNext = in.fragmenting;
      if (in.failAfterArmed && in.failAfterBytes > 0) --in.failAfterBytes;
      return aErrNone;
    }
    return in.senderClosed ? aErrEOF : aErrNotReady;
  }

  aErr Send(End from, Op op, const uint8_t* data, size_t length) {
    // Passes the latch before taking the direction's lock, so a held writer blocks no other
    // caller.
    latch[from].PassThrough();
    Direction& out = towards[Other(from)];
    aErr result = aErrNone;
    {
      std::lock_guard<std::mutex> hold(out.mutex);
      Injected& fail = op == kPut ? out.failPut : out.failWrite;
      // An injected failure wins over the closed check; either way the send is tapped and queues
      // nothing.
      if (!fail.Take(&result) && (out.senderClosed || out.receiverClosed)) result = aErrIO;
      out.tap.push_back({op, std::vector<uint8_t>(data, data + length), result});
      if (result != aErrNone) return result;
      // With drop 3, a 2-byte send is all dropped, leaving 1; a following 4-byte send then loses
      // its first byte and queues 3.
      size_t dropped = length < out.drop ? length : out.drop;
      out.drop -= dropped;
      out.bytes.insert(out.bytes.end(), data + dropped, data + length);
    }
    out.readable.notify_all();
    return aErrNone;
  }

  bool WaitReadable(End end, uint64_t ms) const {
    const Direction& in = towards[end];
    std::unique_lock<std::mutex> lock(in.mutex);
    auto ready = [&in] { return in.ReadableLocked() || in.woken; };
    bool came = true;
    // Waits this long are endless in practice; keep the deadline inside the clock's range.
    if (ms >= (uint64_t{1} << 40)) {
      in.readable.wait(lock, ready);
    } else {
      came = in.readable.wait_for(lock, std::chrono::milliseconds(ms), ready);
    }
    // The wake is used up whether the wait was met or timed out; false means the time-out passed.
    in.woken = false;
    return came;
  }

  void Wake(End end) {
    // Passes the wake latch first, so a held wake sets nothing until released.
    wakeLatch[end].PassThrough();
    {
      std::lock_guard<std::mutex> hold(towards[end].mutex);
      towards[end].woken = true;
    }
    towards[end].readable.notify_all();
  }
};

namespace {

// The stream's ref: which end, and an owning reference to the shared state.
struct EndRef {
  std::shared_ptr<MemoryPipe::Shared> shared;
  MemoryPipe::End end;
};

// Every ref here is an EndRef made by the MemoryPipe constructor.
EndRef& sRef(void* ref) { return *static_cast<EndRef*>(ref); }

aErr sGet(uint8_t* byte, void* ref) { return sRef(ref).shared->Get(sRef(ref).end, byte); }

aErr sPut(const uint8_t* byte, void* ref) {
  return sRef(ref).shared->Send(sRef(ref).end, MemoryPipe::kPut, byte, 1);
}

aErr sWrite(const uint8_t* data, size_t length, void* ref) {
  return sRef(ref).shared->Send(sRef(ref).end, MemoryPipe::kWrite, data, length);
}

aErr sWait(uint32_t ms, void* ref) {
  EndRef& end = sRef(ref);
  {
    Direction& in = end.shared->towards[end.end];
    std::lock_guard<std::mutex> hold(in.mutex);
    if (in.getWaitMs > 0) return aErrNone;  // get waits by itself
  }
  return end.shared->WaitReadable(end.end, ms) ? aErrNone : aErrTimeout;
}

void sWake(void* ref) { sRef(ref).shared->Wake(sRef(ref).end); }

aErr sDelete(void* ref) {
  EndRef* owner = static_cast<EndRef*>(ref);
  // Closes the end before freeing its EndRef; the shared state lasts while the pipe or any other
  // EndRef holds it.
  owner->shared->Close(owner->end);
  delete owner;
  return aErrNone;
}

}  // namespace

MemoryPipe::MemoryPipe() : shared_(std::make_shared<Shared>()) {
  for (End end : {kA, kB}) {
    // Each end gets its own EndRef, freed by sDelete.
    streams_[end] = aStream_Create(sGet, sPut, sWrite, sDelete, new EndRef{shared_, end});
    aStream_SetWait(streams_[end], sWait);
    aStream_SetWake(streams_[end], sWake);
  }
}

MemoryPipe::~MemoryPipe() {
  // Streams handed out by Release are null here and are left to their new owner.
  for (aStream*& stream : streams_) {
    if (stream != nullptr) aStream_Destroy(&stream);
  }
}

// Hands the stream to the caller, who must destroy it; the pipe will not.
aStream* MemoryPipe::Release(End end) {
  aStream* stream = streams_[end];
  streams_[end] = nullptr;
  return stream;
}

bool MemoryPipe::WaitReadable(End end, uint64_t ms) const { return shared_->WaitReadable(end, ms); }

bool MemoryPipe::WaitReadable(aStream* end, uint64_t ms) {
  // Takes only streams of a MemoryPipe, known by their get callback; for any other stream it
  // returns false without waiting.
  if (!aVALIDSTREAM(end) || end->get != sGet) return false;
  return sRef(end->ref).shared->WaitReadable(sRef(end->ref).end, ms);
}

// Bytes to be got at this end, placed straight into its queue and bypassing latch, drop, failures
// and tap.
void MemoryPipe::Inject(End end, const std::vector<uint8_t>& bytes) {
  Direction& in = shared_->towards[end];
  {
    std::lock_guard<std::mutex> hold(in.mutex);
    in.bytes.insert(in.bytes.end(), bytes.begin(), bytes.end());
  }
  in.readable.notify_all();
}

void MemoryPipe::DropTowards(End end, size_t n) {
  Direction& in = shared_->towards[end];
  std::lock_guard<std::mutex> hold(in.mutex);
  in.drop += n;
}

void MemoryPipe::FailNext(End end, Op op, size_t k, aErr code) {
  // Get failures belong to the direction towards this end, put and write failures to the direction
  // it sends into.
  Direction& dir = shared_->towards[op == kGet ? end : Other(end)];
  {
    std::lock_guard<std::mutex> hold(dir.mutex);
    Injected& fail = op == kGet ? dir.failGet : op == kPut ? dir.failPut : dir.failWrite;
    fail.left = k;
    fail.code = code;
  }
  // Only get failures make a direction readable, so only they wake waiters.
  if (op == kGet) dir.readable.notify_all();
}

void MemoryPipe::FailGetAfter(End end, size_t bytes, aErr code) {
  Direction& in = shared_->towards[end];
  {
    std::lock_guard<std::mutex> hold(in.mutex);
    in.failAfterArmed = true;
    in.failAfterBytes = bytes;
    in.failAfterCode = code;
  }
  // Woken in case the count was 0, which makes the failure due at once.
  in.readable.notify_all();
}

void MemoryPipe::Close(End end) { shared_->Close(end); }

void MemoryPipe::SetGetWait(End end, uint64_t ms) {
  Direction& in = shared_->towards[end];
  std::lock_guard<std::mutex> hold(in.mutex);
  in.getWaitMs = ms;
}

void MemoryPipe::SetFragmenting(End end, bool on) {
  Direction& in = shared_->towards[end];
  std::lock_guard<std::mutex> hold(in.mutex);
  in.fragmenting = on;
  // Off also drops a gap still pending, so the next get is not answered not-ready.
  if (!on) in.gapNext = false;
}

size_t MemoryPipe::GetCalls(End end) const {
  const Direction& in = shared_->towards[end];
  std::lock_guard<std::mutex> hold(in.mutex);
  return in.getCalls;
}

namespace {

void sArm(Latch& latch, bool armed) {
  {
    std::lock_guard<std::mutex> hold(latch.mutex);
    latch.armed = armed;
  }
  // Notifies, so a writer blocked in PassThrough sees the disarm.
  latch.changed.notify_all();
}

bool sWaitHeld(const Latch& latch, uint64_t ms) {
  std::unique_lock<std::mutex> lock(latch.mutex);
  // True once a caller reaches the latch within ms; held stays true while it is blocked there.
  return latch.changed.wait_for(lock, std::chrono::milliseconds(ms), [&latch] { return latch.held; });
}

}  // namespace

void MemoryPipe::HoldWrites(End from) { sArm(shared_->latch[from], true); }

bool MemoryPipe::WaitWriteHeld(End from, uint64_t ms) const { return sWaitHeld(shared_->latch[from], ms); }

void MemoryPipe::ReleaseWrites(End from) { sArm(shared_->latch[from], false); }

long MemoryPipe::HeldWriter(End from) const {
  const Latch& latch = shared_->latch[from];
  std::lock_guard<std::mutex> hold(latch.mutex);
  // Thread id of the last writer held at this end's latch; 0 before any.
  return latch.holder;
}

void MemoryPipe::HoldWakes(End end) { sArm(shared_->wakeLatch[end], true); }

bool MemoryPipe::WaitWakeHeld(End end, uint64_t ms) const { return sWaitHeld(shared_->wakeLatch[end], ms); }

void MemoryPipe::ReleaseWakes(End end) { sArm(shared_->wakeLatch[end], false); }

std::vector<MemoryPipe::TapCall> MemoryPipe::Tap(End from) const {
  // What this end sent is tapped on the direction towards the other end.
  const Direction& out = shared_->towards[Other(from)];
  std::lock_guard<std::mutex> hold(out.mutex);
  return out.tap;
}

size_t MemoryPipe::Pending(End end) const {
  const Direction& in = shared_->towards[end];
  std::lock_guard<std::mutex> hold(in.mutex);
  // Bytes queued towards this end and not yet got.
  return in.bytes.size();
}
