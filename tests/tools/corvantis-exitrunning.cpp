// A program that ends with exit(0) while its links still run, for tests of what the end of a
// caller's program does to the library's threads:
//   corvantis-exitrunning link|object-api|serving|releasing
// A simulated device listens on 127.0.0.1 in this process. "link" makes a TCP/IP link to it;
// "object-api" connects a Link with the default network configuration (a local link server in
// front of the device link, a client link through it) and registers a stream callback, so that
// the stream worker runs too. Each then asks the device for its serial number, prints
// "running" and calls exit(0) with nothing released, while a thread of this program goes on
// asking. "serving" ends instead while a thread of this program makes, uses and releases a
// device link with a link server and a client link in front, round after round, so that the
// end may come as a server is being made; "releasing" ends as that thread begins a release,
// so that the end comes while the links it releases are no longer registered. Exit 1 when the
// device does not answer, 2 for bad arguments.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "DeviceRigs.h"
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

aLinkRef sObjectApiLink(Device& d) {
  using namespace Tavrin::Corvantis;
  StartMessageLibrary();
  auto* link = new Link("exit");  // never released, as by a program that forgot it
  link->setLinkSpecifier(d.Spec());
  if (aErr err = link->connect(); err != aErrNone) {
    fprintf(stderr, "corvantis-exitrunning: connect: %s\n", aError_GetErrorText(err));
    return 0;
  }
  link->registerStreamCallback(kModule, 3, kSerialOption, 0, true, [](const aPacket*, void*) -> uint8_t { return 0; },
                               nullptr);
  return heldLinkRef(*link);
}

}  // namespace

int main(int argc, char** argv) {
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
    printf("running\n");
    fflush(stdout);
    exit(0);
  }
  if (argc != 2 || (!objectApi && strcmp(argv[1], "link") != 0)) {
    fprintf(stderr, "usage: corvantis-exitrunning link|object-api|serving|releasing\n");
    return 2;
  }
  auto* d = new Device;
  aLinkRef ref = objectApi ? sObjectApiLink(*d) : aLink_CreateTCPIP(kSerial, TcpDeviceListener::address(), d->listener.port());
  if (ref == 0 || GetUEI32(ref, kModule, kSerialOption) != kSerial) {
    fprintf(stderr, "corvantis-exitrunning: the device does not answer\n");
    _exit(1);
  }
  // The link's threads are busy with these as the process ends.
  std::thread([ref] {
    for (;;) GetUEI32(ref, kModule, kSerialOption, 100);
  }).detach();
  printf("running\n");
  fflush(stdout);
  exit(0);
}
