// A program that ends while its links still run (it returns from main holding them) ends with
// its own status and nothing reported: no link thread meets the library's process-wide state
// freed by exit, and the message library's own exit handler closes no socket that a link server
// or a client link still uses. The sanitizer builds see the threads that would.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "Netns.h"
#include "RunUpdater.h"

namespace {

const char* kExitRunning = CORVANTIS_BINARY_DIR "/bin/corvantis-exitrunning";

void ExpectCleanEnds(std::initializer_list<const char*> kinds) {
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    RunOptions options;
    // The program's own thread may be releasing a link as the program ends: it can have
    // stopped that link's threads and not yet joined them, which ThreadSanitizer reports as a
    // leak. That race is the program's; everything else it reports still counts.
    if (strcmp(kind, "serving") == 0 || strcmp(kind, "releasing") == 0)
      options.env = {{"TSAN_OPTIONS", InheritedWith("TSAN_OPTIONS", "report_thread_leaks=0")}};
    // A forked child inherits the allocator lock that one of the parent's busy threads held at
    // the fork, and LeakSanitizer's check at the child's exit waits for it for good: the
    // sanitizer runtime's own limit, not the library's.
    if (strcmp(kind, "fork") == 0)
      options.env = {{"ASAN_OPTIONS", InheritedWith("ASAN_OPTIONS", "detect_leaks=0")}};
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

TEST(LinkAtExit, AProgramThatEndsWithLinksRunningEndsCleanly) {
  RequirePrivateNetns();  // the object API's link server answers discovery
  // A direct TCP/IP link; the object API's link with a server in front and a client link; a
  // thread that makes and releases a device link with a server and a client, the end coming
  // as a round starts, and as it begins its release.
  ExpectCleanEnds({"link", "object-api", "serving", "releasing"});
}

TEST(LinkAtExit, AnEndFromALinksOwnThreadOrAForkedChildEndsCleanly) {
  RequirePrivateNetns();
  // The end from a packet filter on a client link's reader: alone, while the main thread
  // resets that link (and joins that very reader), and while it releases it (and waits for
  // the filter's lock). The end from a stream callback on the object API's worker. A forked
  // child's end, with the parent's links running.
  ExpectCleanEnds({"filter", "filter-reset", "filter-release", "callback", "fork"});
}

}  // namespace
