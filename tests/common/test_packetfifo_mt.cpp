/*
 * Tests the packet FIFO's calls, alone and from many threads: puts, plain and selective takes,
 * waits with and without time-outs, drains, destroys and id handling. Each packet carries a 32-bit
 * tag in its four payload bytes, so a test can read back which packets it got and in what order.
 * The Fifo holder destroys its id when the scope ends, unless a test has already done so. Match
 * functions given to GetFirst, AwaitFirst and DrainPackets receive each packet together with the
 * ref pointer passed to the call; a nonzero return means the packet matches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <semaphore>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "PacketHelpers.h"
#include "ProcessCounts.h"
#include "packetfifo.h"
#include "unix_time.h"

namespace {

// A packet whose payload is a 32-bit tag.
PacketPtr Tagged(uint32_t tag, uint8_t address = 2) {
  // Big-endian: tag 0x01020304 gives the payload {1, 2, 3, 4}, and TagOf puts the bytes back
  // together in the same order.
  uint8_t payload[4] = {static_cast<uint8_t>(tag >> 24), static_cast<uint8_t>(tag >> 16),
                        static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
  // PutTagged frees this packet right after the put, which works because the FIFO keeps its own
  // copy, as PacketsCrossByCopy checks.
  return PacketPtr(aPacket_CreateWithData(address, 4, payload));
}

uint32_t TagOf(const aPacket* packet) {
  // Reads only the first four payload bytes, so it is meant for packets made by Tagged.
  return static_cast<uint32_t>(packet->payload[0]) << 24 | packet->payload[1] << 16 |
         packet->payload[2] << 8 | packet->payload[3];
}

void PutTagged(aPacketFifoId id, uint32_t tag) {
  // An ASSERT in a void helper ends only the helper on failure; the calling test goes on.
  ASSERT_EQ(aPacketFifo_Put(id, Tagged(tag).get()), aErrNone);
}

// Takes every queued packet without waiting; their tags in order.
std::vector<uint32_t> TakeAll(aPacketFifoId id) {
  std::vector<uint32_t> tags;
  while (PacketPtr packet{aPacketFifo_Get(id)}) tags.push_back(TagOf(packet.get()));
  return tags;
}

// An id destroyed at the end of the scope (if still there).
struct Fifo {
  // Every Fifo creates a new FIFO; the destructor skips an id that a successful Destroy has
  // already set to 0.
  aPacketFifoId id = aPacketFifo_Create();
  ~Fifo() {
    if (id != 0) aPacketFifo_Destroy(&id);
  }
};

uint8_t sRejectAll(const aPacket* packet, const void* ref) {
  // ref points to a map that counts how often each tag was offered; the const is cast away only to
  // count. Returning 0 means no packet ever matches.
  auto* offered = static_cast<std::map<uint32_t, int>*>(const_cast<void*>(ref));
  (*offered)[TagOf(packet)]++;
  return 0;
}

// Odd tags match, since tag % 2 is then 1.
uint8_t sOddTag(const aPacket* packet, const void*) { return TagOf(packet) % 2; }

uint8_t sTagAtLeast(const aPacket* packet, const void* ref) {
  // ref points to a lower bound: with a bound of 2, tags 2, 3 and up match.
  return TagOf(packet) >= *static_cast<const uint32_t*>(ref);
}

}  // namespace

TEST(aPacketFifo, FirstIdOfAProcessIsOne) {
  // Threadsafe death tests run the binary again up to the statement, so no other test has issued
  // ids in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a fresh process, before any other id was issued there.
  EXPECT_EXIT(exit(aPacketFifo_Create() == 1 && aPacketFifo_Create() == 2 ? 0 : 1),
              testing::ExitedWithCode(0), "");
}

TEST(aPacketFifo, OverflowEmptiesTheFifo) {
  Fifo fifo;
  ASSERT_NE(fifo.id, 0u);
  for (uint32_t i = 0; i < 1000; ++i) PutTagged(fifo.id, i);
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1000u);
  // A thousand packets fit; the 1001st put still returns aErrNone, but it leaves the FIFO empty.
  PutTagged(fifo.id, 1000);
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 0u);
  EXPECT_EQ(aPacketFifo_Get(fifo.id), nullptr);
  // It goes on working afterwards.
  PutTagged(fifo.id, 7);
  EXPECT_EQ(TakeAll(fifo.id), std::vector<uint32_t>{7});
}

TEST(aPacketFifo, AwaitWithoutTimeOut) {
  Fifo fifo;
  uint64_t start = aTime_GetMonotonicMS();
  // A time-out of 0 returns at once when nothing is queued; the elapsed-time check at the end
  // shows that no zero wait blocked.
  EXPECT_EQ(aPacketFifo_Await(fifo.id, 0), nullptr);
  PutTagged(fifo.id, 5);
  PacketPtr packet(aPacketFifo_Await(fifo.id, 0));
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(TagOf(packet.get()), 5u);
  uint32_t none = 99;
  // The FIFO is empty again here, so a zero-time-out AwaitFirst returns null at once.
  EXPECT_EQ(aPacketFifo_AwaitFirst(fifo.id, sTagAtLeast, &none, 0), nullptr);
  EXPECT_LT(aTime_GetMonotonicMS() - start, 1000u);
}

TEST(aPacketFifo, TimeOutsWithoutDeadline) {
  // Time-outs of 2^40 ms and more wait until a packet comes; the one below is a plain deadline.
  for (uint64_t ms :
       {UINT64_MAX, uint64_t{1} << 40, (uint64_t{1} << 40) - 1, uint64_t{INT64_MAX}}) {
    SCOPED_TRACE(ms);
    Fifo fifo;
    // The clock starts before the putter, so that a late start of the wait cannot shorten it.
    uint64_t start = aTime_GetMonotonicMS();
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      PutTagged(fifo.id, 1);
    });
    PacketPtr packet(aPacketFifo_Await(fifo.id, ms));
    uint64_t waited = aTime_GetMonotonicMS() - start;
    later.join();
    ASSERT_NE(packet, nullptr);
    // The put comes only after a 50 ms sleep, so a wait that ended early, as on an expired
    // deadline, would show well under 40 ms.
    EXPECT_GE(waited, 40u);
    uint32_t from = 2;
    std::thread again([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      PutTagged(fifo.id, 1);
      PutTagged(fifo.id, 2);
    });
    // Tag 1 arrives first and is below the bound of 2, so the wait must go past it to get tag 2;
    // tag 1 stays queued until the Fifo is destroyed.
    PacketPtr match(aPacketFifo_AwaitFirst(fifo.id, sTagAtLeast, &from, ms));
    again.join();
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(TagOf(match.get()), 2u);
  }
}

TEST(aPacketFifo, DestroyWakesWaiters) {
  Fifo fifo;
  std::atomic<uint64_t> awaitDone{0}, firstDone{0};
  std::atomic<bool> awaitNull{false}, firstNull{false};
  uint32_t never = UINT32_MAX;
  // A copy of the id for the threads, because Destroy sets fifo.id to 0 while they are still
  // waiting on it.
  aPacketFifoId id = fifo.id;
  std::atomic<long> waiterId{0}, matcherId{0};
  std::thread waiter([&] {
    waiterId = CurrentThreadId();
    PacketPtr packet(aPacketFifo_Await(id, 5000));
    awaitNull = packet == nullptr;
    awaitDone = aTime_GetMonotonicMS();
  });
  std::thread matcher([&] {
    matcherId = CurrentThreadId();
    PacketPtr packet(aPacketFifo_AwaitFirst(id, sTagAtLeast, &never, 5000));
    firstNull = packet == nullptr;
    firstDone = aTime_GetMonotonicMS();
  });
  // Both asleep in their waits, which the destroy must end.
  auto asleep = [](const std::atomic<long>& thread) { return thread != 0 && ThreadState(thread) == 'S'; };
  // Polls until both threads have published their thread ids and are sleeping, so the destroy
  // comes while they wait.
  EXPECT_TRUE(Eventually([&] { return asleep(waiterId) && asleep(matcherId); }));
  uint64_t destroyed = aTime_GetMonotonicMS();
  ASSERT_EQ(aPacketFifo_Destroy(&fifo.id), aErrNone);
  EXPECT_EQ(fifo.id, 0u);
  waiter.join();
  matcher.join();
  EXPECT_TRUE(awaitNull);
  EXPECT_TRUE(firstNull);
  // Well before their 5 s time-outs.
  EXPECT_LT(awaitDone - destroyed, 2500u);
  EXPECT_LT(firstDone - destroyed, 2500u);
}

TEST(aPacketFifo, AwaitFirstOffersEachPacketOnce) {
  Fifo fifo;
  for (uint32_t i = 0; i < 10; ++i) PutTagged(fifo.id, i);
  // The wait ends on the producer's last packet, however slowly the producer runs.
  constexpr uint32_t kLast = 1000;
  // A lambda without captures converts to the match-function pointer; kLast is constexpr, so it
  // needs no capture.
  auto takeOnlyTheLast = [](const aPacket* packet, const void* ref) -> uint8_t {
    sRejectAll(packet, ref);
    // Counts every offer, but accepts only kLast.
    return TagOf(packet) == kLast;
  };
  std::map<uint32_t, int> offered;
  std::thread producer([&] {
    for (uint32_t i = 10; i < 60; ++i) {
      PutTagged(fifo.id, i);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    PutTagged(fifo.id, kLast);
  });
  PacketPtr last(aPacketFifo_AwaitFirst(fifo.id, takeOnlyTheLast, &offered, 30000));
  producer.join();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(TagOf(last.get()), kLast);
  // kLast was offered and taken; the count check below concerns the others: 10 queued before the
  // wait plus 50 from the producer (tags 10 to 59) makes 60.
  offered.erase(kLast);
  ASSERT_EQ(offered.size(), 60u);
  for (auto [tag, times] : offered) EXPECT_EQ(times, 1) << tag;

  // Nothing accepted: the full time-out, each packet still offered once, and they all stay.
  offered.clear();
  uint64_t start = aTime_GetMonotonicMS();
  // The 60 rejected packets from the first wait are still queued, and each must be offered exactly
  // once during the 300 ms.
  PacketPtr packet(aPacketFifo_AwaitFirst(fifo.id, sRejectAll, &offered, 300));
  uint64_t waited = aTime_GetMonotonicMS() - start;
  EXPECT_EQ(packet, nullptr);
  EXPECT_GE(waited, 300u);
  ASSERT_EQ(offered.size(), 60u);
  for (auto [tag, times] : offered) EXPECT_EQ(times, 1) << tag;
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 60u);  // rejected packets stay
}

TEST(aPacketFifo, SelectiveTakesAndDrains) {
  Fifo fifo;
  for (uint32_t tag : {2, 3, 4, 5}) PutTagged(fifo.id, tag);
  // GetFirst takes the first match in queue order: from 2, 3, 4, 5 that is 3, and the rest keep
  // their order.
  PacketPtr odd(aPacketFifo_GetFirst(fifo.id, sOddTag, nullptr));
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(TagOf(odd.get()), 3u);
  EXPECT_EQ(TakeAll(fifo.id), (std::vector<uint32_t>{2, 4, 5}));
  uint32_t big = 100;
  EXPECT_EQ(aPacketFifo_GetFirst(fifo.id, sTagAtLeast, &big), nullptr);

  for (uint32_t tag = 0; tag < 6; ++tag) PutTagged(fifo.id, tag);
  // Drain removes the matches and returns their count: 1, 3 and 5 out of 0 to 5 gives 3.
  EXPECT_EQ(aPacketFifo_DrainPackets(fifo.id, sOddTag, nullptr), 3u);
  EXPECT_EQ(TakeAll(fifo.id), (std::vector<uint32_t>{0, 2, 4}));

  // AwaitFirst after a drain still sees the packets queued then.
  for (uint32_t tag = 0; tag < 4; ++tag) PutTagged(fifo.id, tag);
  // From 0 to 3 the drain removes 1 and 3, leaving 0 and 2; with a bound of 2, AwaitFirst finds 2
  // at once even with a zero time-out.
  EXPECT_EQ(aPacketFifo_DrainPackets(fifo.id, sOddTag, nullptr), 2u);
  uint32_t two = 2;
  PacketPtr match(aPacketFifo_AwaitFirst(fifo.id, sTagAtLeast, &two, 0));
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(TagOf(match.get()), 2u);
}

TEST(aPacketFifo, PacketsCrossByCopy) {
  Fifo fifo;
  // Released from its holder so that it can be destroyed by hand before the Get, which shows that
  // the queued packet does not depend on it.
  aPacket* original = Tagged(42).release();
  ASSERT_EQ(aPacketFifo_Put(fifo.id, original), aErrNone);
  std::vector<uint8_t> wire = WireBytes(original);
  aPacket_Destroy(&original);
  PacketPtr taken(aPacketFifo_Get(fifo.id));
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(WireBytes(taken.get()), wire);
  EXPECT_TRUE(aPacket_IsComplete(taken.get()));

  PacketPtr kept = Tagged(43);
  ASSERT_EQ(aPacketFifo_Put(fifo.id, kept.get()), aErrNone);
  PacketPtr other(aPacketFifo_Get(fifo.id));
  // A different object with the same wire bytes: the FIFO hands out a copy, not the pointer it was
  // given.
  EXPECT_NE(other.get(), kept.get());
  EXPECT_EQ(WireBytes(kept.get()), WireBytes(other.get()));
}

TEST(aPacketFifo, UnknownIdsAndBadPackets) {
  aPacketFifoId id = aPacketFifo_Create();
  aPacketFifoId copy = id;
  ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
  // Destroying an already destroyed id gives aErrNotFound and leaves the caller's copy as it was.
  EXPECT_EQ(aPacketFifo_Destroy(&copy), aErrNotFound);
  EXPECT_NE(copy, 0u);  // left unchanged
  EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
  // Put to an unknown id reports aErrParam, not aErrNotFound.
  EXPECT_EQ(aPacketFifo_Put(copy, Tagged(1).get()), aErrParam);
  EXPECT_EQ(aPacketFifo_Get(copy), nullptr);
  EXPECT_EQ(aPacketFifo_Await(copy, 10), nullptr);
  EXPECT_EQ(aPacketFifo_GetFirst(copy, sOddTag, nullptr), nullptr);
  EXPECT_EQ(aPacketFifo_AwaitFirst(copy, sOddTag, nullptr, 10), nullptr);
  EXPECT_EQ(aPacketFifo_DrainPackets(copy, sOddTag, nullptr), 0u);
  EXPECT_EQ(aPacketFifo_GetLength(copy), 0u);

  Fifo fifo;
  EXPECT_NE(fifo.id, copy);  // ids are not reused
  EXPECT_EQ(aPacketFifo_Put(fifo.id, nullptr), aErrParam);
  // A packet built by hand rather than by aPacket_Create is refused, and nothing is queued.
  aPacket forged = {0x1234, 2, 2, 0, {}};
  EXPECT_EQ(aPacketFifo_Put(fifo.id, &forged), aErrParam);
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 0u);
}

TEST(aPacketFifo, PingPong) {
  Fifo requests, replies;
  // Each round waits for its reply before the next request, so at most one packet sits in each
  // FIFO at a time.
  constexpr uint32_t kRounds = 10000;
  std::atomic<uint32_t> answered{0};
  std::thread server([&] {
    for (uint32_t i = 0; i < kRounds; ++i) {
      PacketPtr request(aPacketFifo_Await(requests.id, 5000));
      // The server returns on a failed wait or put, so the join below cannot hang once the main
      // thread's ASSERT has failed.
      if (!request) return;
      // Address 4 tells replies apart from requests, which Tagged gives address 2.
      PacketPtr reply = Tagged(TagOf(request.get()), 4);
      if (aPacketFifo_Put(replies.id, reply.get()) != aErrNone) return;
      answered++;
    }
  });
  uint32_t matched = 0;
  for (uint32_t i = 0; i < kRounds; ++i) {
    ASSERT_EQ(aPacketFifo_Put(requests.id, Tagged(i).get()), aErrNone);
    PacketPtr reply(aPacketFifo_Await(replies.id, 5000));
    ASSERT_NE(reply, nullptr) << i;
    ASSERT_EQ(TagOf(reply.get()), i);
    ASSERT_EQ(reply->address, 4);
    matched++;
  }
  server.join();
  EXPECT_EQ(matched, kRounds);
  EXPECT_EQ(answered.load(), kRounds);
  EXPECT_EQ(aPacketFifo_Get(replies.id), nullptr);
  EXPECT_EQ(aPacketFifo_Get(requests.id), nullptr);
}

TEST(aPacketFifo, ProducersAndConsumersConserveEveryPacket) {
  Fifo fifo;
  constexpr uint32_t kProducers = 4, kConsumers = 4, kEach = 5000;
  // Producers take a credit per put and consumers give it back per take, so at most 900 packets
  // are in the FIFO, below the 1000 beyond which a put empties it.
  std::counting_semaphore<900> credit(900);  // fewer than 1000 in flight
  std::atomic<uint32_t> taken{0};
  std::vector<std::vector<uint32_t>> seen(kConsumers);
  std::vector<std::thread> threads;
  for (uint32_t p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (uint32_t i = 0; i < kEach; ++i) {
        credit.acquire();
        // The producer goes in the top byte and the index in the low 24 bits, which hold 5000
        // easily.
        PacketPtr packet = Tagged(p << 24 | i);
        if (aPacketFifo_Put(fifo.id, packet.get()) != aErrNone) return;
      }
    });
  }
  for (uint32_t c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      uint64_t deadline = aTime_GetMonotonicMS() + 30000;
      // Consumers stop once all 20000 packets are taken or after 30 s; the 20 ms wait lets each
      // one check both conditions again.
      while (taken.load() < kProducers * kEach && aTime_GetMonotonicMS() < deadline) {
        PacketPtr packet(aPacketFifo_Await(fifo.id, 20));
        if (!packet) continue;
        taken++;
        seen[c].push_back(TagOf(packet.get()));
        credit.release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<uint32_t> all;
  for (auto& tags : seen) {
    // Each consumer sees any one producer's packets in the order they were put.
    std::map<uint32_t, uint32_t> next;
    for (uint32_t tag : tags) {
      // emplace inserts only on a producer's first tag, so that tag sets its own floor; each later
      // index must then be above the one before.
      auto [it, fresh] = next.emplace(tag >> 24, tag & 0xFFFFFF);
      EXPECT_GE(tag & 0xFFFFFF, it->second);
      it->second = (tag & 0xFFFFFF) + 1;
    }
    all.insert(all.end(), tags.begin(), tags.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kProducers * kEach);
  for (uint32_t p = 0; p < kProducers; ++p) {
    // After sorting, producer p's tags fill positions p*5000 onward; exact equality rules out both
    // lost and duplicated packets.
    for (uint32_t i = 0; i < kEach; ++i) ASSERT_EQ(all[p * kEach + i], p << 24 | i);
  }
}

TEST(aPacketFifo, StormOfCreatesPutsDestroysAndWaits) {
  constexpr int kSlots = 8;
  std::atomic<aPacketFifoId> slots[kSlots];
  for (auto& slot : slots) slot = aPacketFifo_Create();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Roles go by i % 4, two threads each: 0 destroys and replaces, 1 puts, 2 awaits, 3 does
  // AwaitFirst then a drain, on random slots whose ids may already be gone.
  auto worker = [&](uint32_t seed, int role) {
    std::mt19937 random(seed);
    uint32_t tag = 0;
    while (!stop) {
      std::atomic<aPacketFifoId>& slot = slots[random() % kSlots];
      aPacketFifoId id = slot.load();
      switch (role) {
        case 0: {  // destroy and replace
          aPacketFifoId doomed = id;
          // Only the thread whose compare-exchange succeeds destroys the old id, so no id is
          // destroyed twice while other threads may still be using it.
          if (slot.compare_exchange_strong(id, aPacketFifo_Create())) aPacketFifo_Destroy(&doomed);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          break;
        }
        case 1:
          aPacketFifo_Put(id, Tagged(tag++).get());
          break;
        case 2:
          // Time-outs of 0, 1 or 2 ms keep waiters returning often enough to see stop.
          PacketPtr(aPacketFifo_Await(id, random() % 3));
          break;
        default: {
          // A random 32-bit bound is almost always above every tag put here, so these waits mostly
          // end by time-out.
          uint32_t from = random();
          PacketPtr(aPacketFifo_AwaitFirst(id, sTagAtLeast, &from, random() % 3));
          aPacketFifo_DrainPackets(id, sOddTag, nullptr);
          break;
        }
      }
    }
  };
  for (int i = 0; i < 8; ++i) threads.emplace_back(worker, 100 + i, i % 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  for (auto& slot : slots) {
    aPacketFifoId id = slot.load();
    // At the end each slot still holds a live id, so every destroy should succeed.
    EXPECT_EQ(aPacketFifo_Destroy(&id), aErrNone);
  }
}
