// A program that ends while its links still run (it returns from main holding them) ends with
// its own status and nothing reported: no link thread meets the library's process-wide state
// freed by exit, and the message library's own exit handler closes no socket that a link server
// or a client link still uses. The sanitizer builds see the threads that would.
#include <gtest/gtest.h>

#include <string>

#include "Netns.h"
#include "RunUpdater.h"

namespace {

const char* kExitRunning = CORVANTIS_BINARY_DIR "/bin/corvantis-exitrunning";

TEST(LinkAtExit, AProgramThatEndsWithLinksRunningEndsCleanly) {
  RequirePrivateNetns();  // the object API's link server answers discovery
  // A direct TCP/IP link; the object API's link with a server in front and a client link.
  for (const char* kind : {"link", "object-api"}) {
    SCOPED_TRACE(kind);
    // Each end is a race between the ending threads: a few tries, each its own process.
    for (int run = 0; run < 5; ++run) {
      RunResult result = RunProgram(kExitRunning, {kind});
      EXPECT_EQ(result.signal, 0) << result.err;
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      EXPECT_EQ(result.out, "running\n");
      EXPECT_EQ(result.err, "");
    }
  }
}

}  // namespace
