// TCP/IP discovery against simulated devices, in a namespace of its own with only lo: every
// address of 127/8 is local, so the devices answer from 127.0.0.N.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DiscoveryRecorder.h"
#include "Netns.h"
#include "ProbesTaken.h"
#include "TcpipProbeResponder.h"
#include "aDiscovery.h"

namespace {

// Default fields (module address 4, port 6000, model 9) are the ones the ExpectedTcpipRecord calls
// repeat. delayMs staggers the replies so reports come in a known order: for example 0, 100, 200
// and 300 ms in the first test.
SimulatedTcpipDevice Device(const std::string& address, uint32_t serial, int delayMs = 0) {
  SimulatedTcpipDevice device;
  device.address = address;
  device.serial = serial;
  device.moduleAddress = 4;
  device.tcpPort = 6000;
  device.model = 9;
  device.delayMs = delayMs;
  return device;
}

// Each test needs a private network namespace. Calling Respond again replaces responder_, and the
// old responder is destroyed with it, so looping tests start each pass clean.
class TcpipDiscovery : public testing::Test {
 protected:
  void SetUp() override { RequirePrivateNetns(); }

  void Respond(const std::vector<SimulatedTcpipDevice>& devices) {
    responder_ = std::make_unique<TcpipProbeResponder>();
    for (const SimulatedTcpipDevice& device : devices) responder_->AddDevice(device);
    std::string error;
    ASSERT_TRUE(responder_->Start(&error)) << error;
  }

  // Every probe sent so far, once the responder has taken them all.
  std::vector<ReceivedProbe> Probes() {
    bool complete = false;
    std::vector<ReceivedProbe> probes = ProbesTaken(*responder_, 5000, &complete);
    EXPECT_TRUE(complete) << "the responder's marker";
    return probes;
  }

  std::unique_ptr<TcpipProbeResponder> responder_;
  const uint32_t interface_ = IPv4("127.0.0.2");
};

// A recorder that notes when each report came, in ms of a stopwatch started with it.
struct TimedRecorder : DiscoveryRecorder {
  Stopwatch watch;
  int64_t lastReportMs = -1;
  // The time is stamped before the report goes to the base recorder, so after enumeration
  // lastReportMs holds the moment the last report came.
  static bool Proc(const linkSpec* spec, bool* found, void* ref) {
    auto* self = static_cast<TimedRecorder*>(ref);
    self->lastReportMs = self->watch.ElapsedMs();
    return DiscoveryRecorder::Proc(spec, found, static_cast<DiscoveryRecorder*>(self));
  }
  // This hides the base Enumerate so that this class's Proc, and not the base's, is the one handed
  // to discovery.
  uint8_t Enumerate(linkType type, uint32_t networkInterface) {
    return aDiscovery_EnumerateModules(type, Proc, this, networkInterface);
  }
};

}  // namespace

TEST_F(TcpipDiscovery, ReportsEveryUsableReplyAsItsRecord) {
  SimulatedTcpipDevice full = Device("127.0.0.5", 0x0000ABCD);
  full.moduleAddress = 8;
  full.tcpPort = 5000;
  full.model = 5;
  // A 12-byte reply is still reported, with model 0xFF. A 5-byte reply is dropped, and a 20-byte
  // one is reported with its usual fields, so 3 of the 4 devices count.
  SimulatedTcpipDevice noModel = Device("127.0.0.6", 0x00000006, 100);
  noModel.replyLength = 12;
  SimulatedTcpipDevice noSerial = Device("127.0.0.7", 0x00000007, 200);
  noSerial.replyLength = 5;  // after a full reply: nothing of it may fill the missing bytes
  SimulatedTcpipDevice longer = Device("127.0.0.8", 0x00000008, 300);
  longer.replyLength = 20;
  Respond({full, noModel, noSerial, longer});

  TimedRecorder recorder;
  EXPECT_EQ(recorder.Enumerate(TCPIP, interface_), 3);
  // 2 s of silence after the last reply (the longer one's, reported last), measured from that
  // report (the clock's milliseconds may cut one off); a second silence, or the 10 s limit,
  // would be 4 s or more.
  int64_t silence = recorder.watch.ElapsedMs() - recorder.lastReportMs;
  EXPECT_GE(silence, 1999);
  EXPECT_LT(silence, 3200);

  ASSERT_EQ(recorder.reports.size(), 3u);
  EXPECT_EQ(BytesOf(recorder.reports[0]), ExpectedTcpipRecord(0x0000ABCD, 8, 5, "127.0.0.5", 5000));
  // The byte at 24 is checked directly as 0x7F, the 127 that begins 127.0.0.5.
  EXPECT_EQ(BytesOf(recorder.reports[0])[24], 0x7F);
  EXPECT_EQ(BytesOf(recorder.reports[1]), ExpectedTcpipRecord(0x00000006, 4, 0xFF, "127.0.0.6", 6000));
  EXPECT_EQ(BytesOf(recorder.reports[2]), ExpectedTcpipRecord(0x00000008, 4, 9, "127.0.0.8", 6000));
  EXPECT_EQ(recorder.foundOnEntry, 0);

  std::vector<ReceivedProbe> probes = Probes();
  ASSERT_EQ(probes.size(), 1u);
  std::vector<uint8_t> probe(16, 0);
  probe[0] = 0x01;
  EXPECT_EQ(probes[0].bytes, probe);
  EXPECT_EQ(probes[0].destination, "232.2.2.2");
  EXPECT_EQ(probes[0].source, "127.0.0.2");
}

// With no reply, discovery ends after one 2 s silence counted from the probe. The time is at least
// 2000 ms and under 3200, where a second silence would reach 4000.
TEST_F(TcpipDiscovery, NoReplyEndsAfterTheSilence) {
  Respond({});
  DiscoveryRecorder recorder;
  Stopwatch watch;
  EXPECT_EQ(recorder.Enumerate(TCPIP, interface_), 0);
  // The silence, from the probe on; a second one would make 4 s.
  int64_t took = watch.ElapsedMs();
  EXPECT_GE(took, 2000);
  EXPECT_LT(took, 3200);
  EXPECT_TRUE(recorder.reports.empty());
  EXPECT_EQ(Probes().size(), 1u);
}

TEST_F(TcpipDiscovery, EveryInterfaceWithOnlyTheLoopbackAddressSendsNoProbe) {
  Respond({Device("127.0.0.5", 0x0000ABCD)});
  for (const char* every : {"0.0.0.0", "127.0.0.1"}) {
    DiscoveryRecorder recorder;
    Stopwatch watch;
    EXPECT_EQ(recorder.Enumerate(TCPIP, IPv4(every)), 0) << every;
    EXPECT_LT(watch.ElapsedMs(), 1000) << every << ": waited for the 2 s of silence";
    EXPECT_TRUE(recorder.reports.empty()) << every;
  }
  EXPECT_TRUE(Probes().empty());
}

// stopAt = 1 ends discovery at the first report. The count is 1 only if that report was marked
// found. Finishing under 1 s shows that neither the device 50 ms later nor the 2 s silence was
// waited for.
TEST_F(TcpipDiscovery, ProcThatStopsEndsDiscoveryAtOnce) {
  for (bool setFound : {true, false}) {
    Respond({Device("127.0.0.5", 1), Device("127.0.0.6", 2, 50)});
    DiscoveryRecorder recorder;
    recorder.setFound = setFound;
    recorder.stopAt = 1;
    Stopwatch watch;
    EXPECT_EQ(recorder.Enumerate(TCPIP, interface_), setFound ? 1 : 0);
    EXPECT_LT(watch.ElapsedMs(), 1000);
    EXPECT_EQ(recorder.reports.size(), 1u);
  }
}

// The count comes only from found marks: all 3 devices are reported, yet 0 are counted.
TEST_F(TcpipDiscovery, ProcThatNeverCountsStillSeesEveryDevice) {
  Respond({Device("127.0.0.5", 1), Device("127.0.0.6", 2, 50), Device("127.0.0.7", 3, 100)});
  DiscoveryRecorder recorder;
  recorder.setFound = false;
  EXPECT_EQ(recorder.Enumerate(TCPIP, interface_), 0);
  EXPECT_EQ(recorder.reports.size(), 3u);
}

// A null proc returns 0 at once, and no probe is sent.
TEST_F(TcpipDiscovery, NoProcGivesZeroWithoutProbing) {
  Respond({Device("127.0.0.5", 1)});
  Stopwatch watch;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, nullptr, nullptr, interface_), 0);
  EXPECT_LT(watch.ElapsedMs(), 1000) << "waited for the 2 s of silence";
  EXPECT_TRUE(Probes().empty());
}

// Of three replies, only serial 0x22 is copied out. The linkSpec returned must be freed with
// aLinkSpec_Destroy, and an unmatched serial gives nullptr.
TEST_F(TcpipDiscovery, FindModuleTakesTheDeviceWithThatSerial) {
  Respond({Device("127.0.0.5", 0x11), Device("127.0.0.6", 0x22, 50), Device("127.0.0.7", 0x33, 100)});
  linkSpec* spec = aDiscovery_FindModule(TCPIP, 0x22, interface_);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(BytesOf(*spec), ExpectedTcpipRecord(0x22, 4, 9, "127.0.0.6", 6000));
  aLinkSpec_Destroy(&spec);

  EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x99, interface_), nullptr);
}

// The serial-0 device replies first, 100 ms earlier, yet it is passed over for 0x1234.
TEST_F(TcpipDiscovery, FindFirstModulePassesOverSerialZero) {
  Respond({Device("127.0.0.5", 0), Device("127.0.0.6", 0x1234, 100)});
  linkSpec* spec = aDiscovery_FindFirstModule(TCPIP, interface_);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(BytesOf(*spec), ExpectedTcpipRecord(0x1234, 4, 9, "127.0.0.6", 6000));
  aLinkSpec_Destroy(&spec);
}
