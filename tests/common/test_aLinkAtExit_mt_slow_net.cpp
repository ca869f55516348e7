// A program that ends while its links still run (it returns from main holding them) ends with
// its own status and nothing reported: no link thread meets the library's process-wide state
// freed by exit, and the message library's own exit handler closes no socket that a link server
// or a client link still uses. The sanitizer builds see the threads that would.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Netns.h"
#include "RunUpdater.h"

namespace {

const char* kExitRunning = CORVANTIS_BINARY_DIR "/bin/corvantis-exitrunning";

TEST(LinkAtExit, AProgramThatEndsWithLinksRunningEndsCleanly) {
  RequirePrivateNetns();  // the object API's link server answers discovery
  // A direct TCP/IP link; the object API's link with a server in front and a client link; a
  // thread that makes and releases a device link with a server and a client, the end coming
  // as a round starts, and as it begins its release.
  for (const char* kind : {"link", "object-api", "serving", "releasing"}) {
    SCOPED_TRACE(kind);
    RunOptions options;
    // The program's own thread may be releasing a link as the program ends: it can have
    // stopped that link's threads and not yet joined them, which ThreadSanitizer reports as a
    // leak. That race is the program's; everything else it reports still counts.
    if (strcmp(kind, "serving") == 0 || strcmp(kind, "releasing") == 0)
      options.env = {{"TSAN_OPTIONS", InheritedWith("TSAN_OPTIONS", "report_thread_leaks=0")}};
    // Each end is a race between the ending threads: a few tries, each its own process.
    for (int run = 0; run < 5; ++run) {
      RunResult result = RunProgram(kExitRunning, {kind}, options);
      EXPECT_EQ(result.signal, 0) << result.err;
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      EXPECT_EQ(result.out, "running\n");
      EXPECT_EQ(result.err, "");
    }
  }
}

}  // namespace
