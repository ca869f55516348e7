/*
 * Sends a 16-byte marker datagram over loopback to the probe port and polls the responder until it
 * has recorded that marker, so every datagram sent before the call has been taken. It then returns
 * the responder's probes with the marker removed and reports in `*complete` whether the marker
 * arrived in time.
 */
#include "ProbesTaken.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "Eventually.h"
#include "aDiscoveryTCPIP.h"

std::vector<ReceivedProbe> ProbesTaken(const TcpipProbeResponder& responder, uint64_t ms, bool* complete) {
  // A marker of its own at each call; no probe of discovery's looks like it.
  static std::atomic<uint8_t> serial{0};
  std::vector<uint8_t> marker(16, 0xEE);
  // The counter's last byte tells this call's marker from earlier ones, and it wraps after 256
  // calls.
  marker[15] = serial.fetch_add(1);
  bool sent = false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(TCPIP_PROBE_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sent = sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(marker.size());
    close(fd);
  }
  auto isMarker = [&](const ReceivedProbe& probe) { return probe.bytes == marker; };
  std::vector<ReceivedProbe> probes;
  // A failed socket or send skips the wait, leaving `probes` empty and `came` false.
  bool came = sent && Eventually(
                          [&] {
                            probes = responder.Probes();
                            return std::any_of(probes.begin(), probes.end(), isMarker);
                          },
                          ms);
  // When the wait times out, the last snapshot taken is still returned.
  probes.erase(std::remove_if(probes.begin(), probes.end(), isMarker), probes.end());
  if (complete != nullptr) *complete = came;
  return probes;
}
