/*
 * Module owns a Link, made in the constructor and deleted in the destructor, and passes
 * connection, configuration and packet-log calls on to it, returning an error when it is null.
 * Each successful connect, discover or reconnect then runs _autoNetwork, which asks the link for
 * the module's address while networkingMode is on and adopts any nonzero answer. Queries send a
 * packet to moduleAddress, wait for a reply whose leading bytes match the request, and pass the
 * reply on to sBuildReply, sQueryReply or sEchoReply. Connecting through another Module copies
 * that module's link specifier and config and turns networkingMode off.
 */
#include "Module.h"

#include <cstdio>

#include "ApiTrace.h"
#include "LinkChecks.h"
#include "LinkImpl.h"
#include "unix_time.h"

namespace Tavrin::Corvantis {

namespace {

// _autoNetwork asks at most four times for the address, pausing 5 ms after each failed ask.
constexpr int kAddressAttempts = 4;
constexpr uint64_t kAddressRetryPauseMs = 5;
constexpr uint8_t kQueryCommand = 0x49;
constexpr uint8_t kEchoCommand = 0x17;
constexpr uint8_t kBuild = 0xFF;
constexpr uint8_t kHasUEI = 0x01;
constexpr uint8_t kClassQuantity = 0x04;
constexpr uint8_t kSubClassQuantity = 0x05;
constexpr uint8_t kEntityGroup = 0x06;
// Largest payload debug accepts: one less than a packet's data maximum.
constexpr uint8_t kRawMaxData = aPACKET_MAX_DATA - 1;

}  // namespace

// Delegates with networkingMode on.
Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : link(new Link("Link")), moduleAddress(address), networkingMode(networkingMode), model(model) {}

Module::~Module() { delete link; }

aErr Module::_autoNetwork() {
  if (!networkingMode || link == nullptr) return aErrNone;
  uint8_t address = 0;
  aErr err = aErrNotReady;
  for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
    // Any packet without payload is taken for the answer: one that came after an earlier wait
    // gave up would answer this query and leave this query's own answer queued.
    aLink_DrainPackets(heldLinkRef(*link), MatchMagic, nullptr);
    err = link->getModuleAddress(&address);
    if (err == aErrNone) break;
    aTime_MSSleep(kAddressRetryPauseMs);
    // Only aErrNotReady earns another try, after the pause. Any other failure still pauses once
    // and then ends the loop. After four aErrNotReady results that error is returned.
    if (err != aErrNotReady) break;
  }
  // A zero address means no answer, so the constructor's address stays. An answer of 0x06 replaces
  // it.
  if (address != 0 && address != moduleAddress) moduleAddress = address;
  if (err == aErrNotReady && sTraceOn(kTraceModule)) printf("BOO! Failed to autoNetwork");
  return err;
}

aErr Module::connect(linkType type, uint32_t serial) {
  // A serial of 0 is refused here, but discoverAndConnect passes it on to the link.
  if (serial == 0) return aErrParam;
  return discoverAndConnect(type, serial);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serial) {
  if (link == nullptr) return aErrInitialization;
  aErr err = link->discoverAndConnect(type, serial, model);
  return err == aErrNone ? _autoNetwork() : err;
}

aErr Module::connectFromSpec(linkSpec spec) {
  if (link == nullptr) return aErrInitialization;
  // An open link is refused, so its specifier is never changed under a live connection.
  if (link->isConnected()) return aErrBusy;
  link->setLinkSpecifier(spec);
  aErr err = link->connect();
  if (err != aErrNone) return err;
  err = _autoNetwork();
  if (sTraceOn(kTraceModule)) printf("Post autoNetwork err: %d\n", err);
  return err;
}

aErr Module::reconnect() {
  if (link == nullptr) return aErrInitialization;
  aErr err = link->connect();
  return err == aErrNone ? _autoNetwork() : err;
}

aErr Module::connectThroughLinkModule(Module* other) {
  if (link == nullptr || other == nullptr) return aErrInitialization;
  // An already connected link counts as success: nothing is copied and networkingMode is left as
  // it was.
  if (link->isConnected()) return aErrNone;
  if (other->link == nullptr) return aErrInitialization;
  linkSpec spec;
  aErr err = other->link->getLinkSpecifier(&spec);
  if (err != aErrNone) return err;
  aOrvexConfig config;
  err = other->link->getConfig(&config);
  // A failure in either the get or the set returns before this link's specifier is touched.
  if (err == aErrNone) err = link->setConfig(config);
  if (err != aErrNone) return err;
  if (config.enabled) {
    // The routing Module reaches its device through its link server: join as its client.
    spec.type = AORVEX;
    spec.ipv4Address = config.networkInterface;
    spec.tcpPort = config.port;
  }
  err = link->setLinkSpecifier(spec);
  if (err == aErrNone) err = link->connectThroughLinkModule(*other->link);
  if (err != aErrNone) return err;
  // Later reconnects then skip the address query, because _autoNetwork returns aErrNone at once
  // when networkingMode is off.
  networkingMode = false;
  return aErrNone;
}

aErr Module::disconnect() {
  if (link == nullptr) return aErrInitialization;
  return link->disconnect();
}

bool Module::isConnected() { return link != nullptr && link->isConnected(); }

int Module::getStatus() { return link == nullptr ? kLinkStatusPacketError : link->getStatus(); }

aErr Module::getLinkSpecifier(linkSpec* out) {
  if (link == nullptr) return aErrNotReady;
  return link->getLinkSpecifier(out);
}

aErr Module::getConfig(aOrvexConfig* out) {
  if (link == nullptr) return aErrNotReady;
  if (out == nullptr) return aErrParam;
  return link->getConfig(out);
}

aErr Module::setConfig(aOrvexConfig config) {
  if (link == nullptr) return aErrNotReady;
  return link->setConfig(config);
}

aErr Module::enablePacketLog(const char* path) {
  if (link == nullptr) return aErrConfiguration;
  return link->enablePacketLog(path);
}

aErr Module::disablePacketLog() {
  if (link == nullptr) return aErrConfiguration;
  return link->disablePacketLog();
}

aErr Module::getBuild(uint32_t* build) {
  if (build == nullptr) return aErrParam;
  if (link == nullptr) return aErrInitialization;
  if (!link->isConnected()) return aErrConnection;
  const uint8_t request[] = {kBuild};
  // The build query carries the single data byte kBuild under command 0x49, and its reply must
  // begin with both bytes, 0x49 0xFF.
  aErr err = link->sendPacket(moduleAddress, kQueryCommand, sizeof request, request);
  if (err != aErrNone) return err;
  const uint8_t match[] = {kQueryCommand, kBuild};
  uint8_t length = sizeof match;
  uint8_t reply[aPACKET_MAX_DATA];
  err = link->receivePacket(moduleAddress, match, &length, reply);
  if (err != aErrNone) return err;
  return sBuildReply(reply, length, build);
}

aErr Module::_query(const uint8_t* request, uint8_t length, uint8_t repeated, uint8_t* value) {
  if (link == nullptr || !link->isConnected()) return aErrConnection;
  // request[0] becomes the command and the rest the payload. For classQuantity, {0x49, 0x04,
  // class} sends two data bytes. Every caller here passes at least three bytes.
  aErr err = link->sendPacket(moduleAddress, request[0], static_cast<uint8_t>(length - 1), request + 1);
  if (err != aErrNone) return err;
  // A reply must begin with the command byte only. matchLength is then passed with the reply to
  // sQueryReply.
  uint8_t matchLength = 1;
  uint8_t reply[aPACKET_MAX_DATA];
  err = link->receivePacket(moduleAddress, request, &matchLength, reply);
  if (err != aErrNone) return err;
  return sQueryReply(request, repeated, reply, matchLength, value);
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  // 0, 0x40 (get) or 0x80 (set) only.
  if ((flags & 0x3F) != 0 || (flags & 0xC0) == 0xC0) return aErrParam;
  const uint8_t request[] = {kQueryCommand, kHasUEI, command, option, index, flags};
  uint8_t result = 0;
  // The reply carries the result in place of the flags.
  aErr err = _query(request, sizeof request, sizeof request - 1, &result);
  // A nonzero result byte from the device is returned as the aErr itself.
  return err != aErrNone ? err : static_cast<aErr>(result);
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* count) {
  // A null count is refused. Otherwise count is zeroed before the query, so any error leaves 0 in
  // it.
  if (count == nullptr) return aErrParam;
  *count = 0;
  const uint8_t request[] = {kQueryCommand, kClassQuantity, entityClass};
  // Unlike hasUEI, repeated here is the whole request length.
  return _query(request, sizeof request, sizeof request, count);
}

aErr Module::subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* count) {
  if (count == nullptr) return aErrParam;
  *count = 0;
  const uint8_t request[] = {kQueryCommand, kSubClassQuantity, entityClass, subClass};
  return _query(request, sizeof request, sizeof request, count);
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t subClass, uint8_t* group) {
  if (group == nullptr) return aErrParam;
  *group = 0;
  const uint8_t request[] = {kQueryCommand, kEntityGroup, entityClass, subClass};
  return _query(request, sizeof request, sizeof request, group);
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
  if (link == nullptr || !link->isConnected()) return aErrConnection;
  // Null data is allowed only with length 0, which sends an empty echo packet.
  if (length > kRawMaxData || (data == nullptr && length > 0)) return aErrParam;
  aErr err = link->sendPacket(moduleAddress, kEchoCommand, length, data);
  if (err != aErrNone) return err;
  const uint8_t match[] = {kEchoCommand};
  uint8_t replyLength = sizeof match;
  uint8_t reply[aPACKET_MAX_DATA];
  // The echo reply is matched on its command byte alone, and sEchoReply gets both the sent data
  // and the reply.
  err = link->receivePacket(moduleAddress, match, &replyLength, reply);
  if (err != aErrNone) return err;
  return sEchoReply(data, length, reply, replyLength);
}

}  // namespace Tavrin::Corvantis
