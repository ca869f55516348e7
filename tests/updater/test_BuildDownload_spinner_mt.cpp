#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeUpdateServer.h"
#include "RecordingDisplay.h"
#include "TempDir.h"
#include "Updater.h"
#include "aDirectory.h"
#include "unix_time.h"

// The download runs on a worker thread while the main thread turns the spinner; this
// program also runs under ThreadSanitizer.

namespace {

// Records like its base, and from the spinner's third turn on lets the server's stalled reply
// go: the image comes only once the spinner has turned while the worker waited for it, however
// slowly the machine runs the turns. A spinner that does not turn meanwhile leaves the reply to
// the server's 10 s bound and the spinner with its first turn alone.
struct ReleasingDisplay : RecordingDisplay {
  explicit ReleasingDisplay(FakeUpdateServer& server) : server(server) {}
  void update_spinner(bool on, const char* label = nullptr) override {
    RecordingDisplay::update_spinner(on, label);
    if (release && on && ++turns >= 3) server.ReleaseStalls();
  }
  FakeUpdateServer& server;
  bool release = false;
  int turns = 0;
};

std::vector<RecordingDisplay::Event> Spinner(const RecordingDisplay& display) {
  std::vector<RecordingDisplay::Event> out;
  for (const auto& e : display.events)
    if (e.kind == RecordingDisplay::Event::SpinnerOn || e.kind == RecordingDisplay::Event::SpinnerOff) out.push_back(e);
  return out;
}

}  // namespace

TEST(BuildDownloadSpinner, TurnsWhileTheWorkerFetches) {
  TempDir dir;
  FakeUpdateServer server;
  ReleasingDisplay display(server);
  std::string store = dir / "updater";
  ASSERT_EQ(aDirectory_Ensure(store.c_str(), 0755), aErrNone);
  Updater updater{server.url().c_str(), store.c_str(), display};

  // A reply held until the spinner turned, and one that comes at once.
  for (bool held : {true, false}) {
    SCOPED_TRACE(held);
    display.events.clear();
    display.release = held;
    display.turns = 0;
    server.Set("bird", held ? FakeReply().Stall() : FakeReply());
    uint64_t start = aTime_GetMonotonicMS();
    ASSERT_EQ(updater.Download_Firmware(0x40F5849A, "", false, false), 1234u);
    // Let go by the spinner's turns, far inside the server's own 10 s.
    EXPECT_LT(aTime_GetMonotonicMS() - start, 5000u);
    auto spinner = Spinner(display);
    ASSERT_FALSE(spinner.empty());
    for (const auto& e : spinner) EXPECT_EQ(e.text, "Downloading");
    size_t on = spinner.size() - 1;
    EXPECT_EQ(spinner.back().kind, RecordingDisplay::Event::SpinnerOff);
    for (size_t i = 0; i < on; ++i) EXPECT_EQ(spinner[i].kind, RecordingDisplay::Event::SpinnerOn);
    EXPECT_GE(on, held ? 3u : 1u);
  }
}

