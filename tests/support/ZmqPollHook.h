#pragma once
// A counting wrapper around the message library's zmq_poll, which every actor's wait goes
// through (zpoller_wait calls it too), so that a test sees how a wait ended rather than how
// long it took: woken by a message or a descriptor, or by its time-out. Include this header in
// exactly one source file of a test program: it defines zmq_poll for the whole program, in
// front of the library's. Calls pass through unchanged.
#include <dlfcn.h>
#include <zmq.h>

#include <atomic>
#include <cstdint>

namespace zmq_poll_hook {
// Threads that polled and have ended, by how their last poll ended: an actor stopped by its
// signal ends at a poll the signal woke, one that waited its poll out at a time-out.
inline std::atomic<uint64_t> endedWoken{0};
inline std::atomic<uint64_t> endedTimedOut{0};
// Polls that could wait, over a plain descriptor (an item with a file descriptor in place of a
// socket), that came back with that descriptor readable: woken by what came on it. A look of
// 0 ms is no wake.
inline std::atomic<uint64_t> descriptorWakes{0};

struct LastPoll {
  bool polled = false;
  bool timedOut = false;
  ~LastPoll() {
    if (polled) ++(timedOut ? endedTimedOut : endedWoken);
  }
};
inline thread_local LastPoll last;
}  // namespace zmq_poll_hook

// Threads ended so far whose last poll was woken, and whose last poll timed out.
inline uint64_t ThreadsEndedWoken() { return zmq_poll_hook::endedWoken.load(); }
inline uint64_t ThreadsEndedAfterATimeOut() { return zmq_poll_hook::endedTimedOut.load(); }
// Polls woken by a plain descriptor becoming readable, of any thread so far.
inline uint64_t DescriptorWakes() { return zmq_poll_hook::descriptorWakes.load(); }

extern "C" int zmq_poll(zmq_pollitem_t* items, int count, long timeout) {
  using Real = int (*)(zmq_pollitem_t*, int, long);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "zmq_poll"));
  int ready = real(items, count, timeout);
  zmq_poll_hook::last.polled = true;
  // A poll of 0 ms that finds nothing waits for nothing.
  zmq_poll_hook::last.timedOut = ready == 0 && timeout != 0;
  for (int i = 0; ready > 0 && timeout != 0 && i < count; ++i) {
    if (items[i].socket == nullptr && (items[i].revents & ZMQ_POLLIN) != 0) ++zmq_poll_hook::descriptorWakes;
  }
  return ready;
}
