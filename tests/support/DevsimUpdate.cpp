/*
 * Starts corvantis-devsim as a child with a fixed module, serial, model and load and reboot
 * behaviour, and reads its TCP port from its first output line. It then writes the image to
 * fw.bird, runs the updater against it with a time-out while timing the run on the monotonic
 * clock, stops the simulator, and loads its memories from the dump folder.
 */
#include "DevsimUpdate.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "Child.h"
#include "FileText.h"
#include "unix_time.h"

DevsimUpdate UpdateDevsimDevice(const DevsimUpdateSetup& setup, const std::vector<uint8_t>& image,
                                const std::string& onReboot) {
  const std::string& f = setup.folder;
  // One dump folder per reboot mode, so runs with different modes write to separate folders.
  std::string dump = f + "/dump-" + onReboot;
  MakeFolders(dump);
  Child devsim(setup.devsim, {"--tcp", "0", "--address", "8", "--system", "8", "--serial", "8:0x2181F0EE", "--model",
                              "8:13", "--load-reply", "8:0", "--on-load", "drop,back=300,greet", "--on-reboot",
                              onReboot, "--probe", "0x2181F0EE:13", "--dump", dump});
  unsigned port = 0;
  std::string line = devsim.Line(5000);
  // The first line must name the TCP address within 5 s; the line is shown on a mismatch.
  EXPECT_EQ(sscanf(line.c_str(), "tcp 127.0.0.1 %u", &port), 1) << line;
  WriteText(f + "/fw.bird", std::string(image.begin(), image.end()));
  std::vector<std::string> args = {"-i", f + "/s", "-u", setup.serverUrl, "-X", "0x10501", "-U", "-d", "2181F0EE",
                                   "-f", f + "/fw.bird"};
  DevsimUpdate outcome;
  // When ServerIsLocal rejects the arguments, a default outcome comes back: no run, ms 0, no
  // memory.
  if (!ServerIsLocal(args)) return outcome;
  RunOptions options;
  options.cwd = f + "/w";
  options.timeoutMs = setup.timeoutMs;
  uint64_t start = aTime_GetMonotonicMS();
  outcome.run = RunProgram(setup.updater, args, options);
  outcome.ms = aTime_GetMonotonicMS() - start;
  // The simulator must end with status 0 within 5 s; the dump is read only after this.
  EXPECT_EQ(devsim.Stop(5000), 0);
  outcome.memory = DeviceMemory::FromDump(dump, "tcp1-08");
  return outcome;
}
