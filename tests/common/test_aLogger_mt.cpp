// The logger thread, and a link's packet log drained by it into a file.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "Eventually.h"
#include "FileText.h"
#include "PacketHelpers.h"
#include "ProcessCounts.h"
#include "SimLinkPipe.h"
#include "TempDir.h"
#include "ThreadList.h"
#include "aLinkInternal.h"
#include "aLogger.h"
#include "unix_time.h"

namespace {

// Upper bound handed to the packet wait and to the device heartbeat in the drain-to-file test.
constexpr uint64_t kBound = 5000;

// What a drain procedure sees; each test picks what the procedure does on its thread.
struct Drain {
  // Counts every call of the drain procedure, so a test can wait for the logger thread to make
  // progress.
  std::atomic<int> calls{0};
  // Holds a one-shot request for the procedure; 0 means nothing to do.
  std::atomic<int> action{0};  // 1: disable itself, 2: destroy itself
  // Holds -1 until the procedure stores the result of a requested action, so a test can poll it.
  std::atomic<int> answer{-1};
  std::atomic<long> thread{0};  // the logger thread's kernel id
  aLogger* logger = nullptr;
};
// The procedure ignores both of its arguments and reaches the test's state only through this
// pointer, so each test must set it before the logger can call the procedure.
Drain* gDrain = nullptr;

void sDrainProc(void*, uint32_t) {
  Drain* drain = gDrain;
  drain->thread = CurrentThreadId();
  // exchange(0) takes and clears the request in one step, so a requested action runs on one call
  // only, even though the procedure is called in a loop.
  int action = drain->action.exchange(0);
  if (action == 1) drain->answer = aLogger_Disable(drain->logger);
  if (action == 2) drain->answer = aLogger_Destroy(&drain->logger);
  drain->calls++;
  // The 1 ms sleep keeps the logger thread from spinning while it calls the procedure over and
  // over.
  aTime_MSSleep(1);
}

// Writes one line per packet-log record of link `ref`: kind, then the bytes in hex.
void sWriteRecords(void* file, uint32_t ref) {
  int kind = 0;
  uint8_t data[64];
  // The length goes in as the buffer's capacity and comes back as the byte count of the record
  // read.
  uint32_t length = sizeof data;
  // When the read fails, for example on an empty log, the function sleeps 2 ms and writes nothing,
  // so the logger can just call it again.
  if (aLink_PacketDebug_Read(ref, &kind, &length, data) != aErrNone) {
    aTime_MSSleep(2);
    return;
  }
  aFile_Printf(static_cast<aFile*>(file), "%d %s\n", kind,
               HexText(std::vector<uint8_t>(data, data + length)).c_str());
}

}  // namespace

TEST(Logger, EnableAndDisableRepeatedly) {
  TempDir dir;
  Drain drain;
  gDrain = &drain;
  aLogger* logger = aLogger_Create(7, sDrainProc, (dir / "log.txt").c_str());
  ASSERT_NE(logger, nullptr);
  drain.logger = logger;
  // The logger starts stopped, and disabling a stopped logger still succeeds.
  EXPECT_EQ(aLogger_Disable(logger), aErrNone);  // stopped already
  for (int round = 0; round < 3; ++round) {
    int before = drain.calls;
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    // A second enable while the thread runs succeeds too.
    EXPECT_EQ(aLogger_Enable(logger), aErrNone);
    // More than two further calls show that the freshly started thread really loops.
    EXPECT_TRUE(Eventually([&] { return drain.calls > before + 2; }));
    ASSERT_EQ(aLogger_Disable(logger), aErrNone);
    // The disable joined the thread: it has ended, and calls the procedure no more.
    EXPECT_TRUE(ThreadEnded(drain.thread));
  }
  EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
  EXPECT_EQ(logger, nullptr);

  // Destroying a null handle succeeds. A zeroed aLogger is accepted by destroy but refused by
  // enable and disable with aErrParam.
  aLogger* none = nullptr;
  EXPECT_EQ(aLogger_Destroy(&none), aErrNone);
  aLogger bad{};
  aLogger* badHandle = &bad;
  EXPECT_EQ(aLogger_Destroy(&badHandle), aErrNone);
  EXPECT_EQ(aLogger_Enable(&bad), aErrParam);
  EXPECT_EQ(aLogger_Disable(&bad), aErrParam);
}

TEST(Logger, CallsFromInsideTheDrainProcedure) {
  TempDir dir;
  Drain drain;
  gDrain = &drain;
  drain.logger = aLogger_Create(7, sDrainProc, (dir / "log.txt").c_str());
  ASSERT_NE(drain.logger, nullptr);
  ASSERT_EQ(aLogger_Enable(drain.logger), aErrNone);

  struct Row {
    int action;
    aErr answer;
  };
  // Disabling from inside the procedure answers aErrNone, while destroying from inside answers
  // aErrBusy. In both cases the thread keeps calling the procedure.
  for (Row row : {Row{1, aErrNone}, Row{2, aErrBusy}}) {
    SCOPED_TRACE(row.action);
    // The answer is reset before the action is set. In the other order, the thread could answer
    // first and the reset would erase that answer.
    drain.answer = -1;
    drain.action = row.action;
    ASSERT_TRUE(Eventually([&] { return drain.answer.load() != -1; }));
    EXPECT_EQ(drain.answer.load(), row.answer);
    // The logger goes on.
    int calls = drain.calls;
    EXPECT_TRUE(Eventually([&] { return drain.calls > calls + 2; }));
  }
  // The refused destroy leaves the handle in place, so the test still has to destroy it here.
  ASSERT_NE(drain.logger, nullptr);
  EXPECT_EQ(aLogger_Destroy(&drain.logger), aErrNone);
}

TEST(Logger, UnopenablePathsLeaveNothingOpen) {
  TempDir dir;
  int descriptors = CountOpenDescriptors();
  // The first path is a directory and the second lies under a missing directory. Both must fail
  // without leaking a descriptor.
  EXPECT_EQ(aLogger_Create(1, sDrainProc, dir.path().c_str()), nullptr);
  EXPECT_EQ(aLogger_Create(1, sDrainProc, (dir / "missing/log.txt").c_str()), nullptr);
  EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

TEST(Logger, DrainsALinksPacketLogIntoAnAppendedFile) {
  TempDir dir;
  std::string path = dir / "packets.txt";
  // The earlier text checks that the logger appends to the file instead of truncating it.
  WriteText(path, "earlier\n");

  SimLinkPipe link;
  link.device.SetEcho(true);
  ASSERT_NE(link.Create(), 0u);
  ASSERT_EQ(aLink_PacketDebug_Enable(link.ref), aErrNone);
  aLogger* logger = aLogger_Create(link.ref, sWriteRecords, path.c_str());
  ASSERT_NE(logger, nullptr);
  ASSERT_EQ(aLogger_Enable(logger), aErrNone);

  // sizeof includes the terminating NUL, so the six bytes are logged as "53 54 41 52 54 00".
  const uint8_t marker[] = "START";
  ASSERT_EQ(aLink_PacketDebug_Write(link.ref, 3, sizeof marker, marker), aErrNone);
  PacketPtr request(aPacket_CreateWithData(0x08, 2, HexBytes("31 32").data()));
  ASSERT_EQ(aLink_PutPacket(link.ref, request.get()), aErrNone);
  ASSERT_NE(PacketPtr(aLink_AwaitPacket(link.ref, kBound)), nullptr);
  ASSERT_EQ(link.device.Heartbeat(0x01, kBound), SimLinkDevice::HeartbeatResult::kAnswered);

  // Kind 1 marks packets sent and kind 2 packets received: first the request and its echo, then
  // the heartbeat 00 01 as it arrives and 00 03 as it is answered.
  const std::string expected[] = {"3 53 54 41 52 54 00\n", "1 08 02 31 32\n", "2 08 02 31 32\n",
                                  "2 08 02 00 01\n", "1 08 02 00 03\n"};
  EXPECT_TRUE(Eventually([&] {
    std::string text = ReadText(path);
    for (const std::string& line : expected)
      if (text.find(line) == std::string::npos) return false;
    return true;
  })) << ReadText(path);
  EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
  // rfind at position 0 matches only if the file still begins with the earlier line.
  EXPECT_EQ(ReadText(path).rfind("earlier\n", 0), 0u);
}

TEST(Logger, LinkLogSizeAndStates) {
  SimLinkPipe link;
  ASSERT_NE(link.Create(), 0u);
  int kind;
  uint8_t data[8];
  uint32_t length = sizeof data;
  // Before the log is enabled, reading, writing and disabling all answer aErrNotReady.
  EXPECT_EQ(aLink_PacketDebug_Read(link.ref, &kind, &length, data), aErrNotReady);
  EXPECT_EQ(aLink_PacketDebug_Write(link.ref, 3, 1, data), aErrNotReady);
  EXPECT_EQ(aLink_PacketDebug_Disable(link.ref), aErrNotReady);
  // 0x4000000 is the largest accepted size. Passing -1 selects the default, which shows as 0x10000
  // once the log is enabled.
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.ref, 0x4000001), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.ref, 0x4000000), aErrNone);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.ref, -1), aErrNone);  // the default, then
  ASSERT_EQ(aLink_PacketDebug_Enable(link.ref), aErrNone);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.ref, 100), aErrBusy);
  EXPECT_EQ(sGetLink(link.ref)->packetLog.load()->size, 0x10000u);

  uint8_t big[256] = {};
  // A 256-byte record and a null data pointer are both refused.
  EXPECT_EQ(aLink_PacketDebug_Write(link.ref, 3, 256, big), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_Write(link.ref, 3, 1, nullptr), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_Read(link.ref, nullptr, &length, data), aErrParam);
  ASSERT_EQ(aLink_PacketDebug_Write(link.ref, 3, 2, HexBytes("41 42").data()), aErrNone);
  // Disabled, the log keeps its records and goes on recording.
  EXPECT_EQ(aLink_PacketDebug_Disable(link.ref), aErrNone);
  EXPECT_EQ(aLink_PacketDebug_Enable(link.ref), aErrNone);
  // The route-on packet may have been recorded as sent just before the marker.
  do {
    length = sizeof data;
    ASSERT_EQ(aLink_PacketDebug_Read(link.ref, &kind, &length, data), aErrNone);
  } while (kind == 1);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(std::vector<uint8_t>(data, data + length), HexBytes("41 42"));
}
