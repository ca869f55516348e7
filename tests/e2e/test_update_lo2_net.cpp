// updater -U over TCP/IP: the real program finds corvantis-devsim's device by the probe (lo
// carries 127.0.0.2 and 127.0.0.3 as well, so the device is reported twice and the first report
// is taken), follows it across the loader's start and writes the image from a file into it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BirdBuilder.h"
#include "DevsimUpdate.h"
#include "FakeUpdateServer.h"
#include "FileText.h"
#include "Netns.h"
#include "TempDir.h"
#include "UpdateOutput.h"

using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

namespace {

// Each run's bound, a hang guard: the run that waits out the link takes 12 s in either build.
constexpr int kBoundMs = 60000;
const char* const kNoDrop = "NETWORK: Link did not drop after reboot";

// The passes of the wait for the link to drop after REBOOT, each a pause of 250 ms, 40 at most:
// a count that the machine's load does not change.
size_t RebootPasses(const std::string& err) {
  const std::string pass = "Waiting for link to drop.\n";
  size_t passes = 0;
  for (size_t at = err.find(pass); at != std::string::npos; at = err.find(pass, at + pass.size())) ++passes;
  return passes;
}

// The run's image: a loader block and three firmware blocks of 4 KiB, enough for the block
// sequence and the serial number; the megabyte of the whole-flash test adds nothing here.
UpdateImage FewBlocks() {
  UpdateImage image;
  image.firmwareBlocks = 3;
  image.firmwareBytes = 4096;
  return image;
}

}  // namespace

TEST(UpdateTcpip, WritesAFileIntoADeviceFoundByTheProbe) {
  RequirePrivateNetns();
  TempDir t;
  ASSERT_TRUE(MakeFolders(t / "w"));
  FakeUpdateServer server;
  const Bytes image = BirdBuilder::Update(FewBlocks()).Bytes();

  DevsimUpdate drop = UpdateDevsimDevice(t.path(), server.url(), kBoundMs, image, "drop");
  EXPECT_EQ(drop.run.exitStatus, 0) << drop.run.err;
  Lines expected = {"Updating from Birdfile: " + t / "fw.bird"};
  for (const std::string& line : UpdateTransferLines(FewBlocks())) expected.push_back(line);
  EXPECT_EQ(OutputAfterVersion(drop.run.out, true), expected);
  EXPECT_EQ(FlashDifference(drop.memory, image, kDevsimUpdateSerial), "");
  // A fresh store gets the device's folder, and the transfer is recorded there as typed.
  std::string settings = ReadText(t / "s/updater/2181F0EE/.settings");
  EXPECT_EQ(SettingsValue(settings, "LATEST_TRANSFER"), t / "fw.bird") << settings;
  EXPECT_TRUE(IsTimeStamp(SettingsValue(settings, "LAST_TRANSFER_DATE"))) << settings;
  EXPECT_TRUE(FolderNames(t / "w").empty());
  // The reset at REBOOT ends the wait at its next pass.
  EXPECT_EQ(drop.run.err.find(kNoDrop), std::string::npos);
  EXPECT_LT(RebootPasses(drop.run.err), 8u) << "a drop noticed within 2 s of the 10";

  // A clean close leaves the link running: the wait runs to its bound, and the update stands.
  DevsimUpdate close = UpdateDevsimDevice(t.path(), server.url(), kBoundMs, image, "close");
  EXPECT_EQ(close.run.exitStatus, 0) << close.run.err;
  EXPECT_NE(close.run.err.find(kNoDrop), std::string::npos) << close.run.err;
  EXPECT_EQ(RebootPasses(close.run.err), 40u);
  EXPECT_GE(close.ms, 40u * 250) << "every pass paused";
  EXPECT_EQ(FlashDifference(close.memory, image, kDevsimUpdateSerial), "");
  EXPECT_TRUE(FolderNames(t / "w").empty());
}
