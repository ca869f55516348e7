#pragma once
// A wrapper around usleep, which every pause of the library ends in, so that a test sees the
// time a thread asks to pause, which the machine's load leaves alone. Include this header in
// exactly one source file of a test program: it defines usleep for the whole program, in front
// of the C library's. Calls pass through unchanged.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>

// The time the arming thread has asked to sleep, in microseconds.
struct SleepHook {
  uint64_t us = 0;
};

namespace sleep_hook {
inline thread_local SleepHook* armed = nullptr;
}  // namespace sleep_hook

// Arms a hook for the calling thread while it lives.
class ArmSleepHook {
 public:
  explicit ArmSleepHook(SleepHook* hook) { sleep_hook::armed = hook; }
  ~ArmSleepHook() { sleep_hook::armed = nullptr; }
  ArmSleepHook(const ArmSleepHook&) = delete;
  ArmSleepHook& operator=(const ArmSleepHook&) = delete;
};

extern "C" int usleep(useconds_t us) {
  using Real = int (*)(useconds_t);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "usleep"));
  if (SleepHook* hook = sleep_hook::armed) hook->us += us;
  return real(us);
}
