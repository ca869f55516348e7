#pragma once
// updater -U over TCP/IP against corvantis-devsim's device: the updater finds it by the probe,
// follows it across the loader's start (a drop, back after 300 ms with a greeting) and writes
// an image from a file into it; the simulator's dump then shows what its memories got.
#include <cstdint>
#include <string>
#include <vector>

#include "FlashCompare.h"
#include "RunUpdater.h"

// The simulated device: module 8, model 13, this serial number.
constexpr uint32_t kDevsimUpdateSerial = 0x2181F0EE;

struct DevsimUpdate {
  RunResult run;
  uint64_t ms = 0;      // the run's
  DeviceMemory memory;  // the device's, from the simulator's dump
};

// What one update needs: the programs, a folder holding w/ (the working folder, made by the
// caller), s/ (the store) and fw.bird, the update server's URL, and the updater's bound.
struct DevsimUpdateSetup {
  std::string updater;
  std::string devsim;
  std::string folder;
  std::string serverUrl;
  int timeoutMs = 0;
};

// One update of the device from fw.bird holding `image`, the device ending its link at REBOOT
// as `onReboot` says (drop: a reset, and it stops listening; close: a clean end). Runs inside
// a private network namespace: the probe is multicast.
DevsimUpdate UpdateDevsimDevice(const DevsimUpdateSetup& setup, const std::vector<uint8_t>& image,
                                const std::string& onReboot);

#if defined(CORVANTIS_UPDATER_PATH) && defined(CORVANTIS_BINARY_DIR)
// The same with this build's programs.
inline DevsimUpdate UpdateDevsimDevice(const std::string& folder, const std::string& serverUrl, int timeoutMs,
                                       const std::vector<uint8_t>& image, const std::string& onReboot) {
  return UpdateDevsimDevice(
      {CORVANTIS_UPDATER_PATH, CORVANTIS_BINARY_DIR "/bin/corvantis-devsim", folder, serverUrl, timeoutMs}, image,
      onReboot);
}
#endif
