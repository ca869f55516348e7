// An interrupt reaches a process that runs a link server: the message library catches it,
// and the first server actor that polls hands it on to the process's own handling, once. A
// process that survives it goes on without spinning.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Child.h"
#include "DeviceRigs.h"
#include "DiscoveryRecorder.h"
#include "Eventually.h"
#include "HeldLink.h"
#include "Netns.h"
#include "ProcessCounts.h"
#include "RawDealer.h"
#include "RunInChild.h"
#include "ServedDevice.h"
#include "SimLinkDevice.h"
#include "SimLinkTcpSide.h"
#include "TcpDeviceListener.h"
#include "ThreadList.h"
#include "aLinkThroughServer.h"

namespace {

const char* kServerHost = CORVANTIS_BINARY_DIR "/bin/corvantis-serverhost";
constexpr uint64_t kBound = 5000;  // ms
constexpr uint32_t kSerial = 0x5E12AB01;
// The actors of a local-only server: broker, sync worker, multicast responder.
constexpr int kServerActors = 3;

class ServerInterrupt : public testing::Test {
 protected:
  void SetUp() override {
    RequirePrivateNetns();
    device_.SetEcho(true);
  }

  // The host, serving, with one client that had an answer through it.
  std::unique_ptr<Child> StartHost(bool countSigint) {
    std::vector<std::string> args{"--device-port", std::to_string(listener_.port()), "--serial", "0x5E12AB01",
                                  "--address", "8", "--model", "23"};
    if (countSigint) args.push_back("--count-sigint");
    auto host = std::make_unique<Child>(kServerHost, args);
    std::string line = host->Line(5000);
    unsigned port = 0;
    EXPECT_EQ(sscanf(line.c_str(), "port %u", &port), 1) << line;
    client_ = std::make_unique<RawDealer>(static_cast<uint16_t>(port));
    std::vector<uint8_t> echo{0x08, 0x03, 0x17, 0x01, 0x01};
    EXPECT_TRUE(client_->Send(echo));
    EXPECT_EQ(client_->Receive(3000), echo);
    return host;
  }

  SimLinkDevice device_;
  SimLinkTcpSide side_{device_};
  TcpDeviceListener listener_{&side_};
  std::unique_ptr<RawDealer> client_;
};

}  // namespace

TEST_F(ServerInterrupt, SigintEndsTheProcessBySigint) {
  std::unique_ptr<Child> host = StartHost(false);
  host->Signal(SIGINT);
  std::optional<int> status = host->Wait(2000);
  ASSERT_TRUE(status.has_value()) << "still running 2 s after SIGINT";
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGINT);
}

TEST_F(ServerInterrupt, AProcessHandlerGetsItOnceAndTheActorsEnd) {
  std::unique_ptr<Child> host = StartHost(true);
  int serving = CountThreadsOf(host->pid());
  host->Signal(SIGINT);
  ASSERT_TRUE(Eventually([&] { return CountThreadsOf(host->pid()) == serving - kServerActors; }, kBound))
      << "the server's actors did not end: " << serving << " threads before, " << CountThreadsOf(host->pid())
      << " now";
  host->CloseInput();
  EXPECT_EQ(host->Line(5000), "sigint 1\n");
  EXPECT_EQ(host->Line(5000), "threads left 0\n");
  std::optional<int> status = host->Wait(5000);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

namespace {

volatile sig_atomic_t sCaught = 0;

void sCatch(int) { sCaught = sCaught + 1; }

// What failed, on standard error, and the child's exit code.
int sFailed(const char* what) {
  fprintf(stderr, "%s\n", what);
  return 1;
}

// In a process of its own, whose handler catches SIGINT: a link server and its client link,
// idle through the interrupt. 0 when the process stayed quiet and the link went cleanly.
int sIdleClientThroughAnInterrupt() {
  struct sigaction catching = {};
  catching.sa_handler = sCatch;
  sigemptyset(&catching.sa_mask);
  sigaction(SIGINT, &catching, nullptr);
  StartMessageLibrary();
  int baseline = SteadyThreadCount();
  {
    TcpSimDevice d{8, kSerial};
    SetSystemEntity(d.device, kSerial);
    aLinkRef device = aLink_CreateTCPIP(kSerial, TcpDeviceListener::address(), d.listener.port());
    HeldLink heldDevice(device);
    uint16_t port = 0;
    uint32_t interface = IPv4("127.0.0.1");
    std::vector<long> before = ThreadIds();
    aLinkRef client = device != 0 ? aLink_CreateServer(device, &port, &interface, true) : 0;
    HeldLink heldClient(client);
    if (client == 0) return sFailed("no client link");
    // The server's actors, the client link's relay, its reader and its writer.
    std::vector<long> started = ThreadsSince(before);
    device = 0;  // the client carries the use of the device link from here
    if (GetUEI32(client, 8, 9) != kSerial) return sFailed("no answer through the client link");
    size_t connection = d.listener.accepts();

    kill(getpid(), SIGINT);
    if (!Eventually([] { return sCaught != 0; }, kBound)) return sFailed("the handler never got the interrupt");
    // The actors and the relay end at the interrupt; the reader and the writer stay.
    if (!Eventually([&] { return LiveThreads(started).size() == 2; }, kBound))
      return sFailed("not two link threads left");
    std::vector<long> link = LiveThreads(started);
    // A window of their wake-ups: idle, the reader sleeps out its get's 1 s bound and the
    // writer its 1 s await. A reader spinning on the interrupted wait sleeps no more, and
    // takes a core for the seconds the writer's wake-ups then fill.
    constexpr int64_t kWindow = 4;
    int64_t woke = WaitsOf(link);
    double cpu = CpuSecondsOf(link);
    bool windowEnded = Eventually([&] { return WaitsOf(link) >= woke + kWindow; }, 3 * kBound);
    double used = CpuSecondsOf(link) - cpu;
    if (!windowEnded || used >= 0.1) {
      fprintf(stderr, "%.3f s of CPU over %lld wake-ups of the link threads after the interrupt\n", used,
              static_cast<long long>(WaitsOf(link) - woke));
      return 1;
    }
    if (aLink_Destroy(&client) != aErrNone) return sFailed("the client link was not released");
    if (!d.listener.WaitForEnd(connection, kBound)) return sFailed("the device link stayed");
  }
  if (!Eventually([&] { return CountThreads() <= baseline; }, kBound)) return sFailed("threads left");
  return sCaught == 1 ? 0 : sFailed("the interrupt was handed on more than once");
}

}  // namespace

// Its own process: the interrupt stays set in the message library for good.
TEST(ClientLinkInterrupt, AnIdleClientLinkWaitsQuietlyAfterACaughtInterruptAndStillGoes) {
  RequirePrivateNetns();
  int status = RunInChild(sIdleClientThroughAnInterrupt, {}, 30000);
  EXPECT_EQ(ChildExitCode(status), 0) << "wait status " << status;
}
