/*
 * Drives UpdateServerRequest's static calls against an in-process fake server and raw sockets. It
 * checks the exact request target each operation sends and what each parses from the reply. It
 * also checks that each failure yields false plus its log line, and that the time limits end
 * stalls and slow short replies but not a slow image. Finally, the largest image a BirdFile can
 * hold must arrive whole. The LowLimits guard shortens HTTPRequest's process-wide limits, so they
 * apply to every request made while it lives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "BirdFile.h"
#include "FakeUpdateServer.h"
#include "HTTPRequest.h"
#include "Log.h"
#include "LogCapture.h"
#include "RawListener.h"
#include "UpdateServerRequest.h"

namespace {

using Builds = UpdateServerRequest::BuildList;

// HTTPRequest's limits are process-wide, so the destructor puts the defaults back even when an
// assertion leaves the scope early; otherwise later tests would run under the short limits.
struct LowLimits {
  LowLimits() { HTTPRequest::SetTimeLimits(1000, 2, 1); }
  ~LowLimits() { HTTPRequest::SetTimeLimits(30000, 60, 60); }
};

// Within one of those 1 s limits, from the start of the request: a limit that is doubled (or
// missing, so that the next one ends the request) takes 2 s at least.
constexpr std::chrono::milliseconds kWithinOneLimit{1700};
// The transfer library looks at the speed once a second, so a stall ends 2 to 3 s into the 2 s
// low-speed time; a doubled one takes 4 s at least.
constexpr std::chrono::milliseconds kLowSpeedTime{2000};
constexpr std::chrono::milliseconds kWithinTheLowSpeedTime{3700};

}  // namespace

// The targets show the form every operation uses: parameters in alphabetical order, each followed
// by '&'. Serials are eight uppercase hex digits, so 0x12 gives 00000012, and the fingerprint's
// four words are joined by an encoded space.
TEST(UpdateServerRequest, EachOperationSendsItsExactTarget) {
  FakeUpdateServer server;
  const std::string url = server.url();
  std::string build, version, image;
  Builds builds;
  uint32_t serial = 0, number = 0;
  const uint32_t fingerprint[4] = {0xA, 0xB, 0xC, 0xD};

  struct Row {
    std::function<bool()> call;
    const char* target;
  };
  const Row rows[] = {
      {[&] { return UpdateServerRequest::ping(url.c_str()); }, "/cgi/u?op=hi&rv=2&"},
      {[&] { return UpdateServerRequest::QueryBuild(0x12, build, version, url.c_str()); }, "/cgi/u?op=qu&sn=00000012&"},
      {[&] { return UpdateServerRequest::GetBuild(0x40F5849A, "2.12.5", "1200", image, url.c_str(), false); },
       "/cgi/u?bld=1200&fw=2.12.5&no_cal=false&op=bird&sn=40F5849A&"},
      {[&] { return UpdateServerRequest::GetBuild(0x40F5849A, "2.12.5", "1200", image, url.c_str(), true); },
       "/cgi/u?bld=1200&fw=2.12.5&no_cal=true&op=bird&sn=40F5849A&"},
      {[&] { return UpdateServerRequest::GetBuildList(0x12, builds, url.c_str()); }, "/cgi/u?op=builds&sn=00000012&"},
      {[&] { return UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &number, url.c_str()); },
       "/cgi/u?brief=true&fp=0000000A%200000000B%200000000C%200000000D&op=fix&"},
  };
  // Comparing the count before and after proves each call makes exactly one request, so a retried
  // or skipped request fails the row rather than matching an older target.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    size_t before = server.targets().size();
    EXPECT_TRUE(row.call());
    ASSERT_EQ(server.targets().size(), before + 1);
    EXPECT_EQ(server.targets().back(), row.target);
  }
  // No reply was set in this test, so these values come from the fake server's default answers,
  // parsed by the calls above.
  EXPECT_EQ(build, "1234");
  EXPECT_EQ(version, "2.12.5");
  EXPECT_EQ(builds, (Builds{{"1200", "2.9.0"}, {"1233", "2.10.1"}, {"1234", "2.12.5"}}));
  EXPECT_EQ(serial, 0x40F5849Au);
  EXPECT_EQ(number, 1234u);
}

// Each failure kind gets its own source: an HTTP 404 with a body, a 200 whose body is not an ok
// answer, and a listener that closes without replying. All three must log through the ServerComm
// topic.
TEST(UpdateServerRequest, FailuresAreFalseWithTheirLogLine) {
  FakeUpdateServer server;
  server.Set("builds", FakeReply().Status(404).Body("gone"));
  server.Set("qu", FakeReply().Body("error"));
  RawListener silent(RawListener::CloseWithoutReply);
  LogCapture log(DEBUG_ServerComm);

  // Prefilled so the test shows a failed list query clears the caller's list instead of leaving
  // old entries.
  Builds builds = {{"1", "1.0.0"}};
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(0x12, builds, server.url().c_str()));
  EXPECT_TRUE(builds.empty());
  EXPECT_NE(log.text().find("GetBuildList ==> [404] [gone]\n"), std::string::npos) << log.text();

  // On failure QueryBuild leaves both output strings as they were, which the check on build shows.
  std::string build = "B", version = "V";
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(0x12, build, version, server.url().c_str()));
  EXPECT_NE(log.text().find("ServerCommClass: QueryBuild failed [" + server.url() + "?op=qu&sn=00000012&]\n"),
            std::string::npos);
  EXPECT_EQ(build, "B");

  EXPECT_FALSE(UpdateServerRequest::ping(silent.url().c_str()));
  EXPECT_NE(log.text().find("ping ==> [Server returned nothing (no headers, no data)]\n"), std::string::npos);
  // The silent listener still records the request, so the ping's target can be checked even though
  // no reply came.
  ASSERT_EQ(silent.targets().size(), 1u);
  EXPECT_EQ(silent.targets()[0], "/cgi/u?op=hi&rv=2&");
}

TEST(UpdateServerRequest, StallsAndSlowShortRepliesTimeOutASlowImageStillArrives) {
  LowLimits limits;
  std::string image;
  auto getBuild = [&](const std::string& url) {
    return UpdateServerRequest::GetBuild(0x40F5849A, "2.12.5", "1234", image, url.c_str(), false);
  };
  {
    FakeUpdateServer server;
    server.Set("bird", FakeReply().Stall());
    LogCapture log(DEBUG_ServerComm);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(getBuild(server.url()));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kLowSpeedTime);
    EXPECT_LT(took, kWithinTheLowSpeedTime);
    EXPECT_NE(log.text().find("GetBuild ==> [Timeout was reached]\n"), std::string::npos) << log.text();
    server.ReleaseStalls();
  }
  {
    // A listener that never accepts ends the request within one limit, well before the low-speed
    // time could apply.
    RawListener full(RawListener::NeverAccept);
    LogCapture log(DEBUG_ServerComm);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(getBuild(full.url()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWithinOneLimit);
    EXPECT_NE(log.text().find("GetBuild ==> [Timeout was reached]\n"), std::string::npos) << log.text();
  }
  {
    // 400 bytes/s for 2.7 s: never a stall. A short reply runs into the overall limit, an
    // image may take as long as it moves.
    FakeUpdateServer server;
    std::string line(1200, 'Q');
    server.Set("bird", FakeReply().Body("ok\n" + line + "\n").Trickle(10, 300));
    server.Set("qu", FakeReply().Body("ok\n1234\n2.12.5\n" + std::string(1200, '\n')).Trickle(10, 300));
    // The trickled image takes longer than the overall limit yet succeeds, because data keeps
    // moving, whereas the equally slow short query reply below times out.
    EXPECT_TRUE(getBuild(server.url()));
    EXPECT_EQ(image, line);

    LogCapture log(DEBUG_ServerComm);
    std::string build, version;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(0x40F5849A, build, version, server.url().c_str()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWithinOneLimit);
    EXPECT_NE(log.text().find("QueryBuild ==> [Timeout was reached]\n"), std::string::npos) << log.text();
  }
}

TEST(UpdateServerRequest, TheLargestStorableImageArrivesWhole) {
  FakeUpdateServer server;
  // Base64 length of the largest storable file, rounded up to whole groups of four; a maximum of
  // 3000 bytes, for example, gives 4 * 1000 = 4000 characters.
  const uint64_t base64Length = 4 * ((BirdFile::MAX_FILE_SIZE + 2) / 3);
  server.Set("bird", FakeReply().Body("ok\n").Repeat("QUJD", base64Length, "\n").Chunked());
  std::string image;
  EXPECT_TRUE(UpdateServerRequest::GetBuild(0x40F5849A, "2.12.5", "1234", image, server.url().c_str(), false));
  // The body is sent chunked, and the image's size must equal exactly the encoded length, so
  // nothing is cut or added at the chunk edges.
  EXPECT_EQ(image.size(), base64Length);
  EXPECT_EQ(image.substr(image.size() - 4), "QUJD");
}
