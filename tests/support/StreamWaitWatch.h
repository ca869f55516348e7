#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "aStream.h"

// One wait of a stream's reader after an empty read (aStream_WaitReadable).
struct StreamWait {
  uint32_t ms;  // the time-out the reader asked for
  aErr result;  // aErrNone (readable, or woken) or aErrTimeout
};

// Watches the waits of one stream's reader: the kind's own wait procedure still does the
// waiting, and the watch notes each one. A reader's pace then shows in its own terms, whatever
// the machine's load: how long it meant to sleep, how often it did, and on which thread.
// One watch at a time in a process. Make it before the stream is first read; the stream may
// outlive it, its waits then going on unwatched.
class StreamWaitWatch {
 public:
  explicit StreamWaitWatch(aStream* stream);
  ~StreamWaitWatch();
  StreamWaitWatch(const StreamWaitWatch&) = delete;
  StreamWaitWatch& operator=(const StreamWaitWatch&) = delete;

  // Waits begun so far.
  size_t begun() const;
  // The waits that have ended, in order.
  std::vector<StreamWait> ended() const;
  // The kernel id of the thread that waited last; 0 before the first wait.
  long thread() const;
};
