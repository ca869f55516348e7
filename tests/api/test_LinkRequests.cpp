// Link request exchange through a Module's Link over loopback TCP: the entity protocol in
// every form, byte sequences, raw packets and the module address query, against the simulated
// device's entity table and faults.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DeviceRigs.h"
#include "Eventually.h"
#include "FileText.h"
#include "LinkImpl.h"
#include "PacketHelpers.h"
#include "TempDir.h"
#include "aLinkInternal.h"
#include "unix_time.h"

using namespace Tavrin::Corvantis;

namespace {

// Upper bound for the waits on device packets and on log text, passed to WaitForPackets and
// Eventually.
constexpr uint64_t kBound = 5000;

// Builds a request to module 6, command 3. The type picks the union member: byte and short types
// narrow the value with a cast. Every other type, including the 0 of a plain get and invalid
// types, stores it whole in intVal.
uei Request(uint8_t option, uint8_t index, int type, uint32_t value) {
  uei record{};
  record.module = 6;
  record.command = 3;
  record.option = option;
  record.index = index;
  record.type = type;
  // Clears the word first, so a byte or short write leaves the bytes it does not cover at zero.
  record.value.intVal = 0;
  switch (type) {
    case ueiTypeByte:
      record.value.byteVal = static_cast<uint8_t>(value);
      break;
    case ueiTypeShort:
      record.value.shortVal = static_cast<uint16_t>(value);
      break;
    default:
      record.value.intVal = value;
  }
  return record;
}

// A record to wait with; type and value hold marks that only a decoded reply changes.
uei Awaiting(uint8_t module, uint8_t option, uint8_t index) {
  uei record{};
  record.module = module;
  record.command = 3;
  record.option = option;
  record.index = index;
  // These marks are what the rows compare with as "unchanged": type -1 and kUnchanged.
  record.type = -1;
  record.value.intVal = 0xDEADBEEF;
  return record;
}

// Reads the member the type names, so an 8-bit reply compares as 0xAB rather than as a whole word.
// Only used when the type is not negative.
uint32_t ValueOf(const uei& record) {
  switch (record.type) {
    case ueiTypeByte:
      return record.value.byteVal;
    case ueiTypeShort:
      return record.value.shortVal;
    default:
      return record.value.intVal;
  }
}

// Each test gets its own TcpModuleRig, connected over loopback, whose module answers at address 6.
class LinkRequests : public testing::Test {
 protected:
  void SetUp() override {
    // The entity table loads the device's module network: from here on it answers.
    rig_.network().SetEntity(6, {3, 9, 0}, {SimWidth::kInt, 0x12345678});
    ASSERT_EQ(rig_.Connect(), aErrNone);
    // The address Request puts in every record and the first byte of every expected wire form.
    ASSERT_EQ(rig_.module.getModuleAddress(), 6);
  }

  Link& link() { return rig_.link(); }
  SimNetwork& network() { return rig_.network(); }
  SimLinkDevice& device() { return rig_.sim.device; }

  // The wire forms the device received since `from`, once `count` of them have come.
  std::vector<std::vector<uint8_t>> Received(size_t from, size_t count) {
    // EXPECT rather than ASSERT: on a timeout the packets that did come are still returned, and
    // the caller's comparison reports the shortfall.
    EXPECT_TRUE(device().WaitForPackets(from + count, kBound));
    return ReceivedSince(device(), from);
  }

  // Puts nothing on the wire: what follows it is the echo alone.
  void ExpectNothingSentSince(size_t from) {
    // The echo goes out after the failed call, so any packet that call had sent would be ahead of
    // it. Once the echo is answered, the only packet seen must be the echo's own wire form.
    ASSERT_TRUE(EchoesThrough(link(), 6, 0x77));
    std::vector<std::vector<uint8_t>> got = ReceivedSince(device(), from);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], HexBytes("06 02 17 77"));
  }

  // Owns the simulated device, its network and the Module whose Link every test drives.
  TcpModuleRig rig_;
};

}  // namespace

TEST_F(LinkRequests, EveryFormOfGetSetAndCall) {
  struct Row {
    const char* what;
    SimEntityKey key;
    SimEntity entity;
    std::optional<SimFault> fault;
    uei request;
    int subindex;  // -1: none
    std::string wire;
    // The option the reply carries and receiveUEI matches on. A get with 0x49 is answered with 9,
    // and a set with 0x89 with 0xC9.
    uint8_t replyOption;
    int type;  // decoded; -1: unchanged
    uint32_t value;
    // The index the reply carries; the error rows expect 0x80.
    uint8_t index;
    // The entity's value after a set; left empty for gets and calls.
    std::optional<uint32_t> stored;
  };
  // Equal to Awaiting's mark, so a row expecting it checks that no value was written into the
  // reply.
  const uint32_t kUnchanged = 0xDEADBEEF;
  const SimEntity kByte{SimWidth::kByte, 0xAB}, kShort{SimWidth::kShort, 0x1234}, kInt{SimWidth::kInt, 0x12345678};
  // Each wire form is address, a length counting the bytes after it, then command, option and
  // index. Set values follow big-endian, with the subindex placed before them, so a 16-bit set of
  // 0xBEEF gives length 3 + 2 = 5. In the error row, code 0x15 replaces only the mark's low byte,
  // giving 0xDEADBE15.
  const Row rows[] = {
      {"get, none", {3, 9, 1}, {SimWidth::kNone}, {}, Request(0x49, 0x21, 0, 0), -1, "06 03 03 49 21", 9, 0, kUnchanged, 1, {}},
      {"get, 8 bits", {3, 9, 0}, kByte, {}, Request(0x49, 0x20, 0, 0), -1, "06 03 03 49 20", 9, 1, 0xAB, 0, {}},
      {"get, 16 bits", {3, 9, 0}, kShort, {}, Request(0x49, 0x20, 0, 0), -1, "06 03 03 49 20", 9, 2, 0x1234, 0, {}},
      {"get, 32 bits", {3, 9, 0}, kInt, {}, Request(0x49, 0x20, 0, 0), -1, "06 03 03 49 20", 9, 4, 0x12345678, 0, {}},
      {"set, 8 bits", {3, 9, 0}, kByte, {}, Request(0x89, 0x20, 1, 0x5A), -1, "06 04 03 89 20 5A", 0xC9, 0, kUnchanged, 0, 0x5A},
      {"set, 16 bits", {3, 9, 0}, kShort, {}, Request(0x89, 0x20, 2, 0xBEEF), -1, "06 05 03 89 20 BE EF", 0xC9, 0, kUnchanged, 0, 0xBEEF},
      {"set, 32 bits", {3, 9, 0}, kInt, {}, Request(0x89, 0x20, 4, 0xCAFEF00D), -1, "06 07 03 89 20 CA FE F0 0D", 0xC9, 0, kUnchanged, 0, 0xCAFEF00D},
      {"call", {3, 12, 1}, {SimWidth::kNone}, {}, Request(0x8C, 0x21, 0, 0), -1, "06 03 03 8C 21", 0xCC, 0, kUnchanged, 1, {}},
      {"subindexed get", {3, 10, 0, 2}, kShort, {}, Request(0x4A, 0x20, 0, 0), 2, "06 04 03 4A 20 02", 10, 2, 0x1234, 0, {}},
      {"subindexed set", {3, 10, 0, 3}, kInt, {}, Request(0x8A, 0x20, 4, 0xCAFEF00D), 3, "06 08 03 8A 20 03 CA FE F0 0D", 0xCA, 0, kUnchanged, 0, 0xCAFEF00D},
      {"error reply", {3, 9, 0}, {SimWidth::kInt, 0, {}, 0x15}, {}, Request(0x49, 0x20, 0, 0), -1, "06 03 03 49 20", 9, -1, 0xDEADBE15, 0x80, {}},
      {"error reply without its code", {3, 9, 0}, kInt, SimFault::ErrorWithoutCode(), Request(0x49, 0x20, 0, 0), -1, "06 03 03 49 20", 9, -1, 0xDEADBE00 | aErrUnknown, 0x80, {}},
      {"a 6-byte reply", {3, 9, 0}, kInt, SimFault::Length(6), Request(0x49, 0x20, 0, 0), -1, "06 03 03 49 20", 9, -1, kUnchanged, 0, {}},
  };
  for (const Row& row : rows) {
    network().SetEntity(6, row.key, row.entity);
    if (row.fault) {
      // A fault is added only for rows that carry one, keyed on command 3.
      network().AddFault({3}, *row.fault);
    }
    // Counted before sending, so Received returns only this row's packets.
    size_t from = device().PacketCount();
    // A subindex of -1 selects the overload without a subindex.
    aErr sent = row.subindex < 0 ? link().sendUEI(row.request) : link().sendUEI(row.request, static_cast<uint8_t>(row.subindex));
    ASSERT_EQ(sent, aErrNone) << row.what;
    // Made from the row's option and the key's index, so the type and value checks can tell
    // whether any reply was decoded into it.
    uei reply = Awaiting(6, row.replyOption, row.key.index);
    ASSERT_EQ(link().receiveUEI(6, 3, row.replyOption, row.key.index, &reply), aErrNone) << row.what;
    EXPECT_EQ(Received(from, 1), std::vector<std::vector<uint8_t>>{HexBytes(row.wire)}) << row.what;
    EXPECT_EQ(reply.type, row.type) << row.what;
    // With no decoded type no member is named, so the whole intVal is compared.
    EXPECT_EQ(row.type < 0 ? reply.value.intVal : ValueOf(reply), row.value) << row.what;
    EXPECT_EQ(reply.index, row.index) << row.what;
    if (row.stored) {
      EXPECT_EQ(network().Entity(6, row.key)->value, *row.stored) << row.what;
    }
  }
}

TEST_F(LinkRequests, ByteSequenceSetsArriveWholeWithOneAcknowledgement) {
  const SimEntityKey key{3, 20, 0};
  struct Row {
    size_t size;
    std::vector<uint8_t> trailers;  // of the packets, in order; empty: not listed
  };
  // Each trailer has the high bit set on every packet but the last, and a sequence number in the
  // low seven bits. For example, 100 bytes go in 5 packets trailed 0x80 to 0x83, then 0x04.
  const Row rows[] = {
      {0, {0x00}}, {24, {0x00}}, {25, {0x80, 0x01}}, {100, {0x80, 0x81, 0x82, 0x83, 0x04}}, {3100, {}},
  };
  for (const Row& row : rows) {
    network().SetEntity(6, key, {SimWidth::kBytes});
    std::vector<uint8_t> data(row.size);
    // A pattern that varies by position, so a lost or reordered packet changes the stored bytes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    size_t from = device().PacketCount();
    size_t acksBefore = network().SentReplies().size();
    uei request = Request(0x94, 0x20, ueiTypeBytes, 0);
    request.value.data = data.data();
    request.length = data.size();
    ASSERT_EQ(link().sendUEI(request), aErrNone) << row.size;
    uei ack = Awaiting(6, 0xD4, 0);
    ack.type = ueiTypeBytes;
    ack.length = data.size();
    ASSERT_EQ(link().receiveUEI(6, 3, 0xD4, 0, &ack), aErrNone) << row.size;
    EXPECT_EQ(ack.index, 0) << "not an error reply";

    // One empty packet for no data, else the rounded-up count of 24-byte pieces: 25 bytes give (25
    // + 23) / 24 = 2.
    size_t packets = row.size == 0 ? 1 : (row.size + 23) / 24;
    std::vector<std::vector<uint8_t>> wires = Received(from, packets);
    ASSERT_EQ(wires.size(), packets) << row.size;
    std::vector<uint8_t> trailers;
    for (const std::vector<uint8_t>& wire : wires) {
      // Address, length, command, option and index, plus the trailer, make at least 6 bytes.
      ASSERT_GE(wire.size(), 6u);
      EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 2, wire.begin() + 5), HexBytes("03 94 20"));
      trailers.push_back(wire.back());
    }
    if (!row.trailers.empty()) {
      EXPECT_EQ(trailers, row.trailers) << row.size;
    }
    // 3100 bytes take 130 packets. Packet 128 is trailed 0xFF (sequence 127, more to come), packet
    // 129 restarts at 0x80, and the last carries 129 % 128 = 1 without the high bit.
    if (row.size == 3100) {
      EXPECT_EQ(trailers[127], 0xFF);
      EXPECT_EQ(trailers[128], 0x80) << "the 129th packet carries sequence 0 again";
      EXPECT_EQ(trailers.back(), 129 % 128);
    }
    // The last packet holds what remains after the full ones. For 25 bytes that is 2 + 4 + 1 = 7
    // bytes; for 3100 it is 3100 - 24 * 129 = 4 data bytes, so 10 bytes.
    EXPECT_EQ(wires.back().size(), row.size == 0 ? 6u : 2 + 4 + (row.size - 24 * (packets - 1)));
    EXPECT_EQ(network().Entity(6, key)->bytes, data) << row.size;
    std::vector<SimNetwork::Sent> sent = network().SentReplies();
    // The whole sequence is answered by exactly one reply from the device.
    ASSERT_EQ(sent.size(), acksBefore + 1) << row.size;
    EXPECT_EQ(sent.back().payload, HexBytes("03 D4 00"));
  }
}

TEST_F(LinkRequests, ByteSequenceGetsComeInTrailedPackets) {
  const SimEntityKey key{3, 21, 0};
  std::vector<uint8_t> bytes(50);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  // 50 bytes come back as pieces of 24, 24 and 2, so each row reads three packets.
  network().SetEntity(6, key, {SimWidth::kBytes, 0, bytes});
  struct Row {
    const char* what;
    std::optional<SimFault> fault;
    std::vector<uint8_t> trailers;
  };
  const Row rows[] = {
      {"in order", {}, {0x80, 0x81, 0x02}},
      {"a repeated sequence number", SimFault::SequenceOff(-1), {0x80, 0x80, 0x02}},
      {"a skipped sequence number", SimFault::SequenceOff(1), {0x80, 0x82, 0x02}},
  };
  for (const Row& row : rows) {
    if (row.fault) {
      // The fault is keyed on command 3 with option 0x55, the get sent below.
      network().AddFault({3, 0x55}, *row.fault);
    }
    ASSERT_EQ(link().sendUEI(Request(0x55, 0x20, 0, 0)), aErrNone) << row.what;
    std::vector<uint8_t> trailers, data;
    for (size_t packet = 0; packet < row.trailers.size(); ++packet) {
      const uint8_t match[] = {3, 21, 0};
      // On entry this is the match length; on return it is the received packet's length.
      uint8_t length = sizeof match;
      uint8_t out[28];
      ASSERT_EQ(link().receivePacket(6, match, &length, out), aErrNone) << row.what;
      ASSERT_GE(length, 4) << row.what;
      // Skips the three header bytes and the trailer. The bytes still join whole when the sequence
      // number is off, since receivePacket hands over each packet as it came.
      data.insert(data.end(), out + 3, out + length - 1);
      trailers.push_back(out[length - 1]);
    }
    EXPECT_EQ(trailers, row.trailers) << row.what;
    EXPECT_EQ(data, bytes) << row.what;
  }
}

TEST_F(LinkRequests, PooledByteSequenceArrivesWholeAndInOrder) {
  TempDir dir;
  const SimEntityKey key{3, 20, 0};
  network().SetEntity(6, key, {SimWidth::kBytes});
  ASSERT_EQ(link().enablePooledPackets(true), aErrNone);
  ASSERT_EQ(link().enablePacketLog((dir / "log").c_str()), aErrNone);
  std::vector<uint8_t> data(3100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
  uei request = Request(0x94, 0x20, ueiTypeBytes, 0);
  request.value.data = data.data();
  request.length = data.size();
  ASSERT_EQ(link().sendUEI(request), aErrNone);
  uei ack = Awaiting(6, 0xD4, 0);
  ack.type = ueiTypeBytes;
  ack.length = data.size();
  ASSERT_EQ(link().receiveUEI(6, 3, 0xD4, 0, &ack), aErrNone);
  // The device checks every sequence number: out of order it would have sent an error.
  EXPECT_EQ(ack.index, 0);
  EXPECT_EQ(network().Entity(6, key)->bytes, data);

  // A batch is logged as one sent record.
  std::string ackLine = "5 < 0x6 0x3 0x3 0xD4 0x0 \r\n";
  // The log can be written after receiveUEI returns, so this waits for the ack's received record
  // before counting.
  ASSERT_TRUE(Eventually([&] { return ReadText(dir / "log").find(ackLine) != std::string::npos; }, kBound));
  std::string log = ReadText(dir / "log");
  size_t sentRecords = 0;
  for (size_t at = log.find(" > "); at != std::string::npos; at = log.find(" > ", at + 1)) ++sentRecords;
  EXPECT_GT(sentRecords, 0u);
  // 130 packets went out, so fewer than 130 sent records shows packets were logged together.
  EXPECT_LT(sentRecords, 130u);
}

TEST_F(LinkRequests, RawPacketsOutAndIn) {
  std::vector<uint8_t> data(28);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  struct Send {
    const char* what;
    uint8_t address;
    uint8_t length;
    const uint8_t* data;
    aErr result;
  };
  // 27 data bytes plus the command fill the 28-byte payload; one more is refused. Addresses 0 and
  // odd ones are refused as packets.
  const Send sends[] = {
      {"27 data bytes: a full payload", 6, 27, data.data(), aErrNone},
      {"28 data bytes", 6, 28, data.data(), aErrParam},
      {"no data, length 3", 6, 3, nullptr, aErrParam},
      {"address 0", 0, 1, data.data(), aErrPacket},
      {"odd address", 7, 1, data.data(), aErrPacket},
  };
  for (const Send& row : sends) {
    size_t from = device().PacketCount();
    EXPECT_EQ(link().sendPacket(row.address, 0x33, row.length, row.data), row.result) << row.what;
    if (row.result != aErrNone) {
      ExpectNothingSentSince(from);
      continue;
    }
    // The length 28 counts the command and the 27 data bytes.
    std::vector<uint8_t> wire{6, 28, 0x33};
    wire.insert(wire.end(), data.begin(), data.begin() + 27);
    EXPECT_EQ(Received(from, 1)[0], wire) << row.what;
  }

  // The sender is not compared: a reply from another module is taken.
  network().SetClassQuantity(6, 1, 4);
  // Makes the reply to command 0x49 come from module 8 while the wait below names module 6.
  network().AddFault({0x49}, SimFault::Sender(8));
  const uint8_t query[] = {0x04, 0x01};
  ASSERT_EQ(link().sendPacket(6, 0x49, sizeof query, query), aErrNone);
  const uint8_t match[] = {0x49};
  uint8_t length = 1;
  uint8_t out[28] = {};
  ASSERT_EQ(link().receivePacket(6, match, &length, out), aErrNone);
  // The reply holds the command, the query's two bytes and the quantity 4 set above.
  EXPECT_EQ(std::vector<uint8_t>(out, out + length), HexBytes("49 04 01 04"));

  uint8_t tooMany = 29;
  // A 29-byte match exceeds the 28-byte packet payload.
  EXPECT_EQ(link().receivePacket(6, data.data(), &tooMany, out), aErrParam);
  // Set back to a valid length, so only the null argument makes each following call fail.
  length = 1;
  EXPECT_EQ(link().receivePacket(6, match, nullptr, out), aErrParam);
  EXPECT_EQ(link().receivePacket(6, match, &length, nullptr), aErrParam);
  EXPECT_EQ(link().receivePacket(6, nullptr, &length, out), aErrParam);
  // Address 5 is odd, so it is refused as a packet.
  EXPECT_EQ(link().receivePacket(5, match, &length, out), aErrPacket);
}

TEST_F(LinkRequests, ASilentDeviceTimesOut) {
  device().SetSilent(true);
  struct Row {
    const char* what;
    std::function<aErr()> call;
    aErr result;
  };
  // Starts non-zero so the final check shows the failed query wrote 0.
  uint8_t address = 0x55;
  uei reply = Awaiting(6, 9, 0);
  const uint8_t match[] = {0x49};
  uint8_t length = 1, out[28];
  const Row rows[] = {
      {"receiveUEI", [&] { return link().receiveUEI(6, 3, 9, 0, &reply); }, aErrTimeout},
      {"receivePacket", [&] { return link().receivePacket(6, match, &length, out); }, aErrTimeout},
      {"getModuleAddress", [&] { return link().getModuleAddress(&address); }, aErrNotReady},
  };
  for (const Row& row : rows) {
    // A request goes out before each wait; the silent device answers none of them.
    ASSERT_EQ(link().sendUEI(Request(0x49, 0x20, 0, 0)), aErrNone);
    // The whole 1000 ms wait, and not a second one: a doubled wait takes 2000 ms at least.
    uint64_t start = aTime_GetMonotonicMS();
    EXPECT_EQ(row.call(), row.result) << row.what;
    uint64_t took = aTime_GetMonotonicMS() - start;
    EXPECT_GE(took, 1000u) << row.what;
    // Below 2000 ms, so a wait repeated after the first timeout would fail here.
    EXPECT_LT(took, 1700u) << row.what;
  }
  EXPECT_EQ(address, 0);
  EXPECT_EQ(reply.value.intVal, 0xDEADBEEFu);
}

TEST_F(LinkRequests, RepliesThatNoWaitTookStayQueued) {
  // From another module: not the reply the record describes.
  network().AddFault({3, 0x49}, SimFault::Sender(8));
  ASSERT_EQ(link().sendUEI(Request(0x49, 0x20, 0, 0)), aErrNone);
  uei reply = Awaiting(6, 9, 0);
  // The reply names module 8, so this wait for module 6 does not take it and times out.
  EXPECT_EQ(link().receiveUEI(6, 3, 9, 0, &reply), aErrTimeout);
  uei fromEight = Awaiting(8, 9, 0);
  // The reply left queued by the failed wait is taken by a wait that matches its sender.
  EXPECT_EQ(link().receiveUEI(8, 3, 9, 0, &fromEight), aErrNone);
  EXPECT_EQ(fromEight.value.intVal, 0x12345678u);

  // Too late for its wait: the next matching wait takes it, unless it is dropped first.
  for (bool drop : {false, true}) {
    // Delays the reply past the 1000 ms wait.
    network().AddFault({3, 0x49}, SimFault::Late(1300));
    ASSERT_EQ(link().sendUEI(Request(0x49, 0x20, 0, 0)), aErrNone);
    reply = Awaiting(6, 9, 0);
    EXPECT_EQ(link().receiveUEI(6, 3, 9, 0, &reply), aErrTimeout) << drop;
    // The echo queues behind the late reply in the device's output.
    ASSERT_TRUE(EchoesThrough(link(), 6, 1)) << drop;
    if (drop) {
      // Removes the queued late reply, so the next wait finds nothing and times out.
      EXPECT_EQ(link().dropMatchingUEIPackets(6, 3, 9, 0), aErrNone);
    }
    reply = Awaiting(6, 9, 0);
    uint64_t start = aTime_GetMonotonicMS();
    EXPECT_EQ(link().receiveUEI(6, 3, 9, 0, &reply), drop ? aErrTimeout : aErrNone) << drop;
    if (!drop) {
      // Taken from the queue, not waited for: well under the wait's 1000 ms.
      EXPECT_LT(aTime_GetMonotonicMS() - start, 500u);
      EXPECT_EQ(reply.value.intVal, 0x12345678u);
    }
  }
}

TEST_F(LinkRequests, RequestsThatCannotBeSentSendNothing) {
  std::vector<uint8_t> bytes(10, 1);
  struct Row {
    const char* what;
    uei request;
    int subindex;
    aErr result;
  };
  // The length claims 10 bytes while the data pointer is null.
  uei sequenceWithoutData = Request(0x94, 0x20, ueiTypeBytes, 0);
  sequenceWithoutData.value.data = nullptr;
  sequenceWithoutData.length = 10;
  uei sequence = Request(0x94, 0x20, ueiTypeBytes, 0);
  sequence.value.data = bytes.data();
  sequence.length = bytes.size();
  uei toZero = Request(0x49, 0x20, 0, 0);
  toZero.module = 0;
  uei toOdd = Request(0x49, 0x20, 0, 0);
  toOdd.module = 7;
  // Types 3, 6 and -1 are refused as parameters. Byte sequences cannot be subindexed. Modules 0
  // and 7 are refused as packets.
  const Row rows[] = {
      {"type 3", Request(0x89, 0x20, 3, 1), -1, aErrParam},
      {"type 6", Request(0x89, 0x20, 6, 1), -1, aErrParam},
      {"type -1", Request(0x89, 0x20, -1, 1), -1, aErrParam},
      {"a byte sequence without data", sequenceWithoutData, -1, aErrParam},
      {"a subindexed byte sequence", sequence, 2, aErrParam},
      {"a subindexed type 3", Request(0x89, 0x20, 3, 1), 2, aErrParam},
      {"module 0", toZero, -1, aErrPacket},
      {"odd module", toOdd, -1, aErrPacket},
  };
  for (const Row& row : rows) {
    size_t from = device().PacketCount();
    aErr result = row.subindex < 0 ? link().sendUEI(row.request)
                                   : link().sendUEI(row.request, static_cast<uint8_t>(row.subindex));
    EXPECT_EQ(result, row.result) << row.what;
    // Each refused request must leave the wire untouched.
    ExpectNothingSentSince(from);
  }
  uei reply = Awaiting(6, 9, 0);
  EXPECT_EQ(link().receiveUEI(6, 3, 9, 0, nullptr), aErrParam);
  // A null sixth argument is refused as well.
  EXPECT_EQ(link().receiveUEI(6, 3, 9, 0, &reply, nullptr), aErrParam);
  EXPECT_EQ(link().receiveUEI(0, 3, 9, 0, &reply), aErrPacket);
  // Module 9 is odd, so the drop is refused like a send to an odd module.
  EXPECT_EQ(link().dropMatchingUEIPackets(9, 3, 9, 0), aErrPacket);
  EXPECT_EQ(link().getModuleAddress(nullptr), aErrParam);
}

TEST_F(LinkRequests, AFailedPutIsReported) {
  // The outbound queue goes away under the running link: every put fails, as during another
  // holder's reset.
  aLink* engine = sGetLink(heldLinkRef(link()));
  ASSERT_NE(engine, nullptr);
  // A copy of the id is destroyed; the engine's own field is left as it was.
  aPacketFifoId outbound = engine->outFifo;
  ASSERT_EQ(aPacketFifo_Destroy(&outbound), aErrNone);
  // The link still reports connected, so the aErrNotReady below comes from the failed put, not
  // from a closed link.
  ASSERT_TRUE(link().isConnected());
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(link().sendPacket(6, 0x17, sizeof data, data), aErrNotReady);
  EXPECT_EQ(link().sendUEI(Request(0x49, 0x20, 0, 0)), aErrNotReady);
}
