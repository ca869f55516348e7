// A server whose device never answers the module-address query: its creation fails, and the
// device link is left as it was found, with its other holder still served.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "DeviceRigs.h"
#include "DiscoveryRecorder.h"
#include "Eventually.h"
#include "HeldLink.h"
#include "LinkImpl.h"
#include "Netns.h"
#include "PacketHelpers.h"
#include "ProcessCounts.h"
#include "ServedDevice.h"
#include "aLinkManagerInternal.h"
#include "aLinkThroughServer.h"
#include "unix_time.h"

using namespace Tavrin::Corvantis;

namespace {

constexpr uint64_t kBound = 5000;  // ms
constexpr uint32_t kSerial = 0x5E12AB01;

bool EchoedDirectly(aLinkRef link, uint8_t tag) {
  std::vector<uint8_t> payload{0x17, tag};
  PacketPtr request(aPacket_CreateWithData(8, 2, payload.data()));
  if (aLink_PutPacket(link, request.get()) != aErrNone) return false;
  PacketPtr reply(aLink_AwaitFirst(link, SamePayload, &payload, 2000));
  return reply != nullptr;
}

}  // namespace

TEST(ServerFailure, LeavesTheDeviceLinkAsItFoundIt) {
  RequirePrivateNetns();
  StartMessageLibrary();
  TcpSimDevice d(8, kSerial);
  d.device.SetEcho(true);
  d.device.SetSyncAnswers({SimLinkDevice::SyncAnswer::kNever});
  int baseline = SteadyThreadCount();
  size_t links = sRegistryCount();

  aLinkRef device = aLink_CreateTCPIP(kSerial, TcpDeviceListener::address(), d.listener.port());
  HeldLink heldDevice(device);
  ASSERT_NE(device, 0u);
  aLinkRef other = aLink_CreateTCPIP(kSerial, TcpDeviceListener::address(), d.listener.port());
  HeldLink heldOther(other);
  ASSERT_EQ(other, device);

  uint16_t port = 0;
  uint32_t interface = IPv4("127.0.0.1");
  uint64_t start = aTime_GetMonotonicMS();
  EXPECT_EQ(aLink_CreateServer(device, &port, &interface, true), 0u);
  uint64_t ms = aTime_GetMonotonicMS() - start;
  // Five tries, each a query left unanswered for its 1 s, and four 10 ms pauses; the failed
  // creation then waits for the server's worker to give up on the query it has at the device
  // (2 s each, one at a time): 6 s in all, or 8 s where the stop reaches the worker only after
  // it has taken the next one. A doubled wait of the tries makes 10 s or more.
  EXPECT_GE(ms, 5040u);
  EXPECT_LT(ms, 9000u);
  EXPECT_EQ(interface, IPv4("127.0.0.1")) << "written only on success";
  EXPECT_EQ(sRegistryCount(), links + 1) << "the client is gone";

  EXPECT_TRUE(EchoedDirectly(other, 1)) << "the other holder's link works";
  aLinkRef again = aLink_CreateTCPIP(kSerial, TcpDeviceListener::address(), d.listener.port());
  HeldLink heldAgain(again);
  EXPECT_EQ(again, device) << "no server left attached";
  EXPECT_EQ(d.device.RoutePackets(), std::vector<std::vector<uint8_t>>{HexBytes("AF 01 01")});

  // The object API's road: the same failure, and the device link's use it took released once.
  {
    Link link(d.Spec(), "Link");
    EXPECT_EQ(link.connect(), aErrConnection);
    EXPECT_EQ(heldLinkRef(link), 0u);
  }
  EXPECT_TRUE(EchoedDirectly(other, 2)) << "still the other holder's";

  for (aLinkRef* ref : {&again, &other}) aLink_Destroy(ref);
  EXPECT_TRUE(EchoedDirectly(device, 3)) << "the caller's use was the caller's";
  aLink_Destroy(&device);
  ASSERT_TRUE(d.listener.WaitForEnd(1, kBound));
  EXPECT_EQ(d.device.RoutePackets(), (std::vector<std::vector<uint8_t>>{HexBytes("AF 01 01"), HexBytes("AF 01 00")}));
  EXPECT_EQ(sRegistryCount(), links);
  EXPECT_TRUE(Eventually([&] { return CountThreads() == baseline; }, kBound)) << "threads";
}

// The tries counted where the time cannot show them: the worker's wait for the device after a
// failure hides one try more or less. A device that answers every model query at once with an
// error fails each try at once, and has had each query before the next try or the failure.
TEST(ServerFailure, AsksTheDeviceOnceATry) {
  RequirePrivateNetns();
  StartMessageLibrary();
  TcpSimDevice d(8, kSerial);
  SetSystemEntity(d.device, kSerial);
  d.device.Network().AddFault({0x03, 0x48}, SimFault::ErrorReply(aErrBusy), true);
  aLinkRef device = aLink_CreateTCPIP(kSerial, TcpDeviceListener::address(), d.listener.port());
  HeldLink heldDevice(device);
  ASSERT_NE(device, 0u);
  uint16_t port = 0;
  uint32_t interface = IPv4("127.0.0.1");
  EXPECT_EQ(aLink_CreateServer(device, &port, &interface, true), 0u);
  size_t modelQueries = 0;
  for (const SimLinkDevice::Received& packet : d.device.Packets())
    if (packet.wire == HexBytes("08 03 03 48 20")) ++modelQueries;
  EXPECT_EQ(modelQueries, 5u) << "one model query a try";
}
