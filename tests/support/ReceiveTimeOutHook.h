#pragma once
// A counting wrapper around recvfrom, so that a test sees how the calling thread's datagram
// receives ended: with data, or at the socket's receive time-out. A receive that waits its
// time-out out where an answer came shows as a time-out, however loaded the machine is.
// Include this header in exactly one source file of a test program: it defines recvfrom for
// the whole program, in front of the C library's. Calls pass through unchanged.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace receive_timeout_hook {
inline thread_local uint64_t calls = 0;
inline thread_local uint64_t timeOuts = 0;
}  // namespace receive_timeout_hook

// recvfrom calls of the calling thread so far, and those of them that ended at a time-out.
inline uint64_t ThreadReceives() { return receive_timeout_hook::calls; }
inline uint64_t ThreadReceiveTimeOuts() { return receive_timeout_hook::timeOuts; }

extern "C" ssize_t recvfrom(int fd, void* data, size_t length, int flags, struct sockaddr* from,
                            socklen_t* fromLength) {
  using Real = ssize_t (*)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "recvfrom"));
  ++receive_timeout_hook::calls;
  ssize_t got = real(fd, data, length, flags, from, fromLength);
  // MSG_DONTWAIT finds nothing without waiting: no time-out.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT) == 0) {
    ++receive_timeout_hook::timeOuts;
  }
  return got;
}
