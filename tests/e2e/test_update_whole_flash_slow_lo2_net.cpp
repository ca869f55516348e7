// updater -U over TCP/IP with a whole-flash image: 16 KiB of code and erased flash up to 1 MiB,
// a body of far more than 8 times its file, written into corvantis-devsim's device found by
// the probe. A megabyte of round trips takes a while, so the program is a slow one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BirdBuilder.h"
#include "DevsimUpdate.h"
#include "FakeUpdateServer.h"
#include "FileText.h"
#include "Netns.h"
#include "TempDir.h"

// A hang guard: the run takes up to 47 s under ASan on a quiet machine, where each of its
// wake-ups costs most.
constexpr int kBoundMs = 180000;

TEST(UpdateTcpip, AWholeFlashImageIsWrittenWhole) {
  RequirePrivateNetns();
  TempDir t;
  ASSERT_TRUE(MakeFolders(t / "w"));
  FakeUpdateServer server;
  UpdateImage whole;
  whole.firmwareBlocks = 1;
  whole.firmwareBytes = 1 << 20;
  whole.codeBytes = 16 << 10;
  const std::vector<uint8_t> image = BirdBuilder::Update(whole).Bytes();
  ASSERT_GT(BirdBuilder::Update(whole).InflatedBody().size(), 8 * image.size());

  DevsimUpdate drop = UpdateDevsimDevice(t.path(), server.url(), kBoundMs, image, "drop");
  EXPECT_EQ(drop.run.exitStatus, 0) << drop.run.err;
  EXPECT_EQ(FlashDifference(drop.memory, image, kDevsimUpdateSerial), "");
}
