// A program that ends with exit(0) while its links still run, for tests of what the end of a
// caller's program does to the library's threads:
//   corvantis-exitrunning link|object-api|serving|releasing|filter|filter-reset|filter-release|fork|callback
// A simulated device listens on 127.0.0.1 in this process. "link" makes a TCP/IP link to it;
// "object-api" connects a Link with the default network configuration (a local link server in
// front of the device link, a client link through it) and registers a stream callback, so that
// the stream worker runs too. Each then asks the device for its serial number, prints
// "running" and calls exit(0) with nothing released, while a thread of this program goes on
// asking. "serving" ends instead while a thread of this program makes, uses and releases a
// device link with a link server and a client link in front, round after round, so that the
// end may come as a server is being made; "releasing" ends as that thread begins a release,
// so that the end comes while the links it releases are no longer registered.
// The "filter" kinds make a device link with a link server and its client link, and end from
// a packet filter on the client link, that is on the client's own reader thread: "filter" at
// the first packet, "filter-reset" once the main thread's reset of that link is stopping it
// (joining the very thread that ends the program), "filter-release" once the main thread's
// release has taken it off the registry (and waits for the filter's lock). "fork" forks with
// those links running; the child calls exit(0), then the parent ends as "link" does.
// "callback" ends from a stream callback of the object API's "object-api" link, on its worker.
// Exit 1 when the device does not answer, 2 for bad arguments, 3 when a filter kind does not
// see the main thread's reset or release begin, 4 when a forked child does not end in time or
// ends with another status.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "DeviceRigs.h"
#include "PacketHelpers.h"
#include "Link.h"
#include "LinkImpl.h"
#include "ServedDevice.h"
#include "aLink.h"
#include "aLinkThroughServer.h"

namespace {

constexpr uint32_t kSerial = 0x0000E417;
constexpr uint8_t kModule = 8;
constexpr uint8_t kSerialOption = 9;

// Heap-held, as everything here, so that exit's destructors leave it alone: it goes on
// answering while the process ends.
struct Device : TcpSimDevice {
  Device() : TcpSimDevice(kModule, kSerial) { SetSystemEntity(device, kSerial); }
};

aLinkRef sObjectApiLink(Device& d, aUserPacketFilterProc callback = [](const aPacket*, void*) -> uint8_t { return 0; }) {
  using namespace Tavrin::Corvantis;
  StartMessageLibrary();
  auto* link = new Link("exit");  // never released, as by a program that forgot it
  link->setLinkSpecifier(d.Spec());
  if (aErr err = link->connect(); err != aErrNone) {
    fprintf(stderr, "corvantis-exitrunning: connect: %s\n", aError_GetErrorText(err));
    return 0;
  }
  link->registerStreamCallback(kModule, 3, kSerialOption, 0, true, callback, nullptr);
  return heldLinkRef(*link);
}

// Exit 1 unless the device answers through ref.
void sCheckAnswers(aLinkRef ref) {
  if (ref == 0 || GetUEI32(ref, kModule, kSerialOption) != kSerial) {
    fprintf(stderr, "corvantis-exitrunning: the device does not answer\n");
    _exit(1);
  }
}

// The link's threads are busy with these as the process ends.
void sKeepAsking(aLinkRef ref) {
  std::thread([ref] {
    for (;;) GetUEI32(ref, kModule, kSerialOption, 100);
  }).detach();
}

void sSayRunning() {
  printf("running\n");
  fflush(stdout);
}

// A device link with a local link server in front, and the server's client link.
aLinkRef sServedClient(Device& d) {
  StartMessageLibrary();
  aLinkRef device = aLink_CreateTCPIP(kSerial, TcpDeviceListener::address(), d.listener.port());
  uint16_t port = 0;
  uint32_t iface = 0;
  aLinkRef client = device != 0 ? aLink_CreateServer(device, &port, &iface, true) : 0;
  sCheckAnswers(client);
  return client;
}

enum class FilterEnd { AtOnce, DuringReset, DuringRelease };

struct FilterState {
  FilterEnd end;
  aLinkRef link;
  std::atomic<bool> entered{false};
};

// Waits (bounded) until the main thread's reset or release of the link has begun, then ends
// the program from the filter.
uint8_t sEndingFilter(const aPacket*, void* ref) {
  auto* state = static_cast<FilterState*>(ref);
  if (state->entered.exchange(true)) return 0;
  state->entered.notify_all();
  int awaited = state->end == FilterEnd::DuringReset ? kLinkStatusStopping : kLinkStatusInvalid;
  if (state->end != FilterEnd::AtOnce) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (aLink_GetStatus(state->link) != awaited) {
      if (std::chrono::steady_clock::now() >= until) _exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  exit(0);
}

[[noreturn]] void sEndFromFilter(FilterEnd end) {
  auto* d = new Device;
  auto* state = new FilterState{end, sServedClient(*d)};
  aLinkRef client = state->link;
  aLink_InstallUserPacketFilter(client, sEndingFilter, state);
  sSayRunning();
  // The answers reach the filter.
  sKeepAsking(client);
  state->entered.wait(false);
  if (end == FilterEnd::DuringReset) aLink_Reset(client);
  if (end == FilterEnd::DuringRelease) aLink_Destroy(&client);
  // The filter ends the program; this thread waits for it, as long as that takes.
  for (;;) pause();
}

// The object API's stream worker ends the program from the callback of the first sample, while
// a thread of this program goes on asking through the same link.
[[noreturn]] void sEndFromCallback() {
  auto* d = new Device;
  aLinkRef ref = sObjectApiLink(*d, [](const aPacket*, void*) -> uint8_t { exit(0); });
  sCheckAnswers(ref);
  sKeepAsking(ref);
  sSayRunning();
  SampleFields sample;
  sample.option = kSerialOption;
  sample.value = kSerial;
  d->device.Samples().Start({StreamSampleBytes(kModule, sample)}, 0, 100);
  for (;;) pause();
}

// The child of a program with served links ends at once; the parent waits for it (bounded).
[[noreturn]] void sForkAndEnd() {
  auto* d = new Device;
  sKeepAsking(sServedClient(*d));
  pid_t child = fork();
  if (child == 0) exit(0);
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (child > 0 && waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(child, SIGKILL);
      _exit(4);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(4);
  sSayRunning();
  exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "filter") == 0) sEndFromFilter(FilterEnd::AtOnce);
  if (argc == 2 && strcmp(argv[1], "filter-reset") == 0) sEndFromFilter(FilterEnd::DuringReset);
  if (argc == 2 && strcmp(argv[1], "filter-release") == 0) sEndFromFilter(FilterEnd::DuringRelease);
  if (argc == 2 && strcmp(argv[1], "fork") == 0) sForkAndEnd();
  if (argc == 2 && strcmp(argv[1], "callback") == 0) sEndFromCallback();
  bool objectApi = argc == 2 && strcmp(argv[1], "object-api") == 0;
  bool serving = argc == 2 && strcmp(argv[1], "serving") == 0;
  bool releasing = argc == 2 && strcmp(argv[1], "releasing") == 0;
  if (serving || releasing) {
    // A thread that makes a device link, its server and a client, asks through it and
    // releases them, over and over. "serving" ends the program as a round starts; "releasing"
    // as a round begins to release its client, the device link and the server behind it.
    auto* d = new Device;
    static std::atomic<int> rounds{0};
    static std::atomic<int> releases{0};
    std::thread([d] {
      for (;;) {
        uint16_t port = 0;
        uint32_t iface = 0;
        aLinkRef device = aLink_CreateTCPIP(kSerial, TcpDeviceListener::address(), d->listener.port());
        rounds.fetch_add(1);
        rounds.notify_all();
        aLinkRef client = device != 0 ? aLink_CreateServer(device, &port, &iface, true) : 0;
        if (client != 0) {
          GetUEI32(client, kModule, kSerialOption);
          releases.fetch_add(1);
          releases.notify_all();
          aLink_Destroy(&client);  // the client carries the device link's use
        } else if (device != 0) {
          aLink_Destroy(&device);
        }
      }
    }).detach();
    std::atomic<int>& awaited = releasing ? releases : rounds;
    for (int seen = awaited.load(); seen < 3; seen = awaited.load()) awaited.wait(seen);
    sSayRunning();
    exit(0);
  }
  if (argc != 2 || (!objectApi && strcmp(argv[1], "link") != 0)) {
    fprintf(stderr, "usage: corvantis-exitrunning link|object-api|serving|releasing|filter|filter-reset|filter-release|fork|callback\n");
    return 2;
  }
  auto* d = new Device;
  aLinkRef ref = objectApi ? sObjectApiLink(*d) : aLink_CreateTCPIP(kSerial, TcpDeviceListener::address(), d->listener.port());
  sCheckAnswers(ref);
  sKeepAsking(ref);
  sSayRunning();
  exit(0);
}
