/*
 * Exercises MemoryPipe, an in-memory pair of stream ends where bytes written at one end are read
 * at the other. Each end keeps a tap of its write and put calls with their results, while reads
 * are not recorded. The pipe can close or hand out its ends, inject, drop or fail bytes and calls,
 * change how gets wait, and hold a writer inside its write. Tests that need a thread blocked first
 * wait until its state reads S before the other thread acts, so the wake-up path is what gets
 * checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CpuTime.h"
#include "Eventually.h"
#include "MemoryPipe.h"
#include "PacketHelpers.h"
#include "ProcessCounts.h"
#include "ScriptedStreamKind.h"
#include "unix_time.h"

namespace {

using End = MemoryPipe::End;
constexpr End kA = MemoryPipe::kA;
constexpr End kB = MemoryPipe::kB;

aErr Send(aStream* stream, const std::vector<uint8_t>& bytes) {
  return aStream_Write(stream, bytes.data(), bytes.size());
}

// Waits (boundedly) until the thread sleeps, in the wait it was about to begin.
void UntilAsleep(long thread) {
  // Eventually bounds the wait, and its result is ignored, so a thread that never sleeps only
  // delays the caller.
  Eventually([&] { return ThreadState(thread) == 'S'; });
}

// Everything readable at once, and the code that ended it.
std::vector<uint8_t> Drain(aStream* stream, aErr* end = nullptr) {
  // Stops at the first non-success and reports it through end: aErrNotReady on an empty live pipe,
  // aErrEOF once the other end is closed.
  std::vector<uint8_t> bytes;
  uint8_t byte;
  aErr err;
  while ((err = aStream_Read(stream, &byte, 1)) == aErrNone) bytes.push_back(byte);
  if (end != nullptr) *end = err;
  return bytes;
}

}  // namespace

TEST(MemoryPipe, CarriesBytesBothWays) {
  MemoryPipe pipe;
  aStream* a = pipe.stream(kA);
  aStream* b = pipe.stream(kB);
  aErr end;
  EXPECT_EQ(Drain(b, &end), std::vector<uint8_t>{});
  EXPECT_EQ(end, aErrNotReady);
  ASSERT_EQ(Send(a, HexBytes("01 02 03")), aErrNone);
  ASSERT_EQ(Send(a, HexBytes("04")), aErrNone);
  ASSERT_EQ(Send(b, HexBytes("AA BB")), aErrNone);
  // Pending counts bytes waiting to be read at B, 3 + 1 = 4; B's own AA BB goes the other way.
  EXPECT_EQ(pipe.Pending(kB), 4u);
  EXPECT_EQ(Drain(b), HexBytes("01 02 03 04"));
  EXPECT_EQ(Drain(a), HexBytes("AA BB"));

  // A's tap holds its two sends: three bytes recorded as a write and one byte as a put. B's tap
  // holds only its one send, since reads are not tapped.
  std::vector<MemoryPipe::TapCall> tap = pipe.Tap(kA);
  ASSERT_EQ(tap.size(), 2u);
  EXPECT_EQ(tap[0].op, MemoryPipe::kWrite);
  EXPECT_EQ(tap[0].bytes, HexBytes("01 02 03"));
  EXPECT_EQ(tap[1].op, MemoryPipe::kPut);
  EXPECT_EQ(pipe.Tap(kB).size(), 1u);
}

TEST(MemoryPipe, ClosingAnEnd) {
  MemoryPipe pipe;
  // Release hands end A to the caller, after which the pipe no longer returns it.
  aStream* a = pipe.Release(kA);
  aStream* b = pipe.stream(kB);
  EXPECT_EQ(pipe.stream(kA), nullptr);
  ASSERT_EQ(Send(a, HexBytes("01 02")), aErrNone);
  ASSERT_EQ(aStream_Destroy(&a), aErrNone);  // closes end A
  aErr end;
  EXPECT_EQ(Drain(b, &end), HexBytes("01 02"));
  // Bytes sent before the close are still delivered and then EOF follows. Writes toward the closed
  // end fail with aErrIO, and EOF counts as readable.
  EXPECT_EQ(end, aErrEOF);
  EXPECT_EQ(Send(b, HexBytes("03")), aErrIO);
  EXPECT_EQ(Send(b, HexBytes("03 04")), aErrIO);
  EXPECT_TRUE(pipe.WaitReadable(kB, 5000));

  MemoryPipe closed;
  // On a fresh pipe, closing B fails B's own reads and writes with aErrIO, while A reads EOF. A's
  // failed send is tapped with its result; its read is not.
  closed.Close(kB);
  uint8_t byte;
  EXPECT_EQ(aStream_Read(closed.stream(kB), &byte, 1), aErrIO);
  EXPECT_EQ(Send(closed.stream(kB), HexBytes("01")), aErrIO);
  EXPECT_EQ(aStream_Read(closed.stream(kA), &byte, 1), aErrEOF);
  EXPECT_EQ(closed.Tap(kA).size(), 0u);
  EXPECT_EQ(Send(closed.stream(kA), HexBytes("01")), aErrIO);
  ASSERT_EQ(closed.Tap(kA).size(), 1u);
  EXPECT_EQ(closed.Tap(kA)[0].result, aErrIO);
}

TEST(MemoryPipe, StreamsOutliveThePipeObject) {
  aStream* a;
  aStream* b;
  {
    MemoryPipe pipe;
    a = pipe.Release(kA);
    b = pipe.Release(kB);
  }
  ASSERT_EQ(Send(a, HexBytes("05 06")), aErrNone);
  EXPECT_TRUE(MemoryPipe::WaitReadable(b, 0));
  EXPECT_EQ(Drain(b), HexBytes("05 06"));
  EXPECT_EQ(aStream_Destroy(&b), aErrNone);
  EXPECT_EQ(Send(a, HexBytes("07")), aErrIO);
  EXPECT_EQ(aStream_Destroy(&a), aErrNone);
}

TEST(MemoryPipe, WaitReadableIsBounded) {
  MemoryPipe pipe;
  uint64_t start = aTime_GetMonotonicMS();
  // With nothing sent, the wait returns false only after its full 100 ms.
  EXPECT_FALSE(pipe.WaitReadable(kB, 100));
  EXPECT_GE(aTime_GetMonotonicMS() - start, 100u);

  // The byte and the close come once this thread sleeps in its wait, which they must end
  // well before its 5 s.
  const long self = CurrentThreadId();
  std::thread writer([&] {
    UntilAsleep(self);
    Send(pipe.stream(kA), HexBytes("01"));
  });
  start = aTime_GetMonotonicMS();
  // The static form takes a stream. The 2500 ms limit, well below 5000, shows that the write ended
  // the wait.
  EXPECT_TRUE(MemoryPipe::WaitReadable(pipe.stream(kB), 5000));
  EXPECT_LT(aTime_GetMonotonicMS() - start, 2500u);
  writer.join();
  EXPECT_TRUE(pipe.WaitReadable(kB, 0));

  std::thread closer([&] {
    UntilAsleep(self);
    pipe.Close(kB);
  });
  start = aTime_GetMonotonicMS();
  EXPECT_TRUE(pipe.WaitReadable(kA, 5000));  // EOF is readable
  EXPECT_LT(aTime_GetMonotonicMS() - start, 2500u);
  closer.join();

  ScriptedStreamKind other;
  StreamPtr foreign(other.CreateStream());
  // A stream of another kind is not a MemoryPipe end, and the static wait reports false.
  EXPECT_FALSE(MemoryPipe::WaitReadable(foreign.get(), 10));
}

TEST(MemoryPipe, FaultInjection) {
  MemoryPipe pipe;
  aStream* a = pipe.stream(kA);
  aStream* b = pipe.stream(kB);

  pipe.Inject(kB, HexBytes("EE EE"));
  // Three bytes towards B are dropped: all of 01 02, then the 03 of the next send. The injected EE
  // EE arrives ahead of both.
  pipe.DropTowards(kB, 3);
  ASSERT_EQ(Send(a, HexBytes("01 02")), aErrNone);     // dropped whole
  ASSERT_EQ(Send(a, HexBytes("03 04 05")), aErrNone);  // first byte dropped
  EXPECT_EQ(Drain(b), HexBytes("EE EE 04 05"));

  // The next two writes fail. One-byte sends are puts, so 08 passes between them and 09 0A takes
  // the second failure.
  pipe.FailNext(kA, MemoryPipe::kWrite, 2, aErrConnection);
  EXPECT_EQ(Send(a, HexBytes("06 07")), aErrConnection);
  EXPECT_EQ(Send(a, HexBytes("08")), aErrNone);  // puts are not writes
  EXPECT_EQ(Send(a, HexBytes("09 0A")), aErrConnection);
  EXPECT_EQ(Send(a, HexBytes("0B 0C")), aErrNone);
  pipe.FailNext(kA, MemoryPipe::kPut, 1, aErrTimeout);
  EXPECT_EQ(Send(a, HexBytes("0D")), aErrTimeout);
  EXPECT_EQ(Drain(b), HexBytes("08 0B 0C"));

  // With two get failures armed, WaitReadable reports readable though nothing is pending, and both
  // failures come before the 0E that follows.
  pipe.FailNext(kB, MemoryPipe::kGet, 2, aErrIO);
  EXPECT_TRUE(pipe.WaitReadable(kB, 0));
  ASSERT_EQ(Send(a, HexBytes("0E")), aErrNone);
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(b, &byte, 1), aErrIO);
  EXPECT_EQ(aStream_Read(b, &byte, 1), aErrIO);
  EXPECT_EQ(aStream_Read(b, &byte, 1), aErrNone);
  EXPECT_EQ(byte, 0x0E);

  std::vector<MemoryPipe::TapCall> tap = pipe.Tap(kA);
  // Eight tapped sends, in order: 01 02, 03 04 05, 06 07, 08, 09 0A, 0B 0C, 0D, 0E. The tap keeps
  // sends whose bytes were dropped or failed.
  ASSERT_EQ(tap.size(), 8u);
  EXPECT_EQ(tap[0].bytes, HexBytes("01 02"));  // the tap sees what was handed in
  EXPECT_EQ(tap[2].result, aErrConnection);
  EXPECT_EQ(tap[6].op, MemoryPipe::kPut);
  EXPECT_EQ(tap[6].result, aErrTimeout);
}

TEST(MemoryPipe, DuplexTrafficWithAReaderAndAWriterPerEnd) {
  MemoryPipe pipe;
  constexpr size_t kBytes = 20000;
  // Each end sends its own sequence, i*3+1 from A and i*5+1 from B, truncated to a byte, so a
  // swapped, lost or repeated byte shows at its index.
  auto pattern = [](End from, size_t i) {
    return static_cast<uint8_t>(i * (from == kA ? 3 : 5) + 1);
  };
  auto writer = [&](End from) {
    size_t sent = 0;
    // Chunk sizes cycle 1, 2, …, 29, 1, …, and the last chunk is cut short at kBytes.
    for (size_t chunk = 1; sent < kBytes; chunk = chunk % 29 + 1) {
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i < chunk && sent + i < kBytes; ++i)
        bytes.push_back(pattern(from, sent + i));
      ASSERT_EQ(Send(pipe.stream(from), bytes), aErrNone);
      sent += bytes.size();
    }
  };
  std::vector<uint8_t> got[2];
  auto reader = [&](End at) {
    uint64_t deadline = aTime_GetMonotonicMS() + 20000;
    // Readers stop on any error other than aErrNotReady or at a 20 s deadline; a short result then
    // fails the size check.
    while (got[at].size() < kBytes && aTime_GetMonotonicMS() < deadline) {
      uint8_t byte;
      aErr err = aStream_Read(pipe.stream(at), &byte, 1);
      if (err == aErrNone) {
        got[at].push_back(byte);
      } else if (err == aErrNotReady) {
        pipe.WaitReadable(at, 100);
      } else {
        return;
      }
    }
  };
  std::thread threads[] = {std::thread(writer, kA), std::thread(writer, kB),
                           std::thread(reader, kA), std::thread(reader, kB)};
  for (std::thread& thread : threads) thread.join();
  for (End at : {kA, kB}) {
    ASSERT_EQ(got[at].size(), kBytes);
    for (size_t i = 0; i < kBytes; ++i)
      ASSERT_EQ(got[at][i], pattern(MemoryPipe::Other(at), i)) << i;
  }
}

TEST(MemoryPipe, GetModes) {
  MemoryPipe pipe;
  aStream* b = pipe.stream(kB);
  uint8_t byte = 0;

  // Waiting get, as on USB: a byte that comes within the wait ends it and is delivered, well
  // before its 10 s; the stream's wait procedure then returns at once.
  pipe.SetGetWait(kB, 10000);
  // With a 10 s get wait, the read blocks until the byte comes. Afterwards WaitReadable returns at
  // once without sleeping, which ThreadWaits counts.
  const long self = CurrentThreadId();
  std::thread late([&] {
    UntilAsleep(self);
    Send(pipe.stream(kA), HexBytes("01"));
  });
  uint64_t start = aTime_GetMonotonicMS();
  EXPECT_EQ(aStream_Read(b, &byte, 1), aErrNone);
  EXPECT_LT(aTime_GetMonotonicMS() - start, 5000u) << "the byte must end the get's wait";
  EXPECT_EQ(byte, 0x01);
  late.join();
  int64_t waits = ThreadWaits();
  EXPECT_EQ(aStream_WaitReadable(b, 5000), aErrNone);
  EXPECT_EQ(ThreadWaits() - waits, 0) << "the wait procedure must not wait";
  // A 30 ms get wait with nothing sent returns aErrNotReady after the wait. With the get wait at
  // 0, WaitReadable times out again.
  pipe.SetGetWait(kB, 30);
  start = aTime_GetMonotonicMS();
  EXPECT_EQ(aStream_Read(b, &byte, 1), aErrNotReady);
  EXPECT_GE(aTime_GetMonotonicMS() - start, 30u);
  pipe.SetGetWait(kB, 0);
  EXPECT_EQ(aStream_WaitReadable(b, 20), aErrTimeout);

  // Fragmenting: not-ready between any two bytes, though both wait.
  pipe.SetFragmenting(kB, true);
  // In fragmenting mode, a read right after a delivered byte reports aErrNotReady once, even
  // though 03 is pending.
  ASSERT_EQ(Send(pipe.stream(kA), HexBytes("02 03")), aErrNone);
  EXPECT_EQ(aStream_WaitReadable(b, 0), aErrNone);
  EXPECT_EQ(aStream_Read(b, &byte, 1), aErrNone);
  EXPECT_EQ(aStream_Read(b, &byte, 1), aErrNotReady);
  EXPECT_EQ(aStream_Read(b, &byte, 1), aErrNone);
  EXPECT_EQ(byte, 0x03);
  pipe.SetFragmenting(kB, false);

  // A result after n more bytes.
  ASSERT_EQ(Send(pipe.stream(kA), HexBytes("04 05 06")), aErrNone);
  // Two more bytes are delivered, then one EOF, then 06 normally. The four get calls are 04, 05,
  // EOF and 06.
  pipe.FailGetAfter(kB, 2, aErrEOF);
  size_t calls = pipe.GetCalls(kB);
  EXPECT_EQ(Drain(b), HexBytes("04 05"));
  EXPECT_EQ(aStream_Read(b, &byte, 1), aErrNone);
  EXPECT_EQ(pipe.GetCalls(kB) - calls, 4u);
}

TEST(MemoryPipe, LatchHoldsTheWriterInsideItsWrite) {
  MemoryPipe pipe;
  // The latch is armed, but no writer has entered yet, so the held check fails.
  pipe.HoldWrites(kA);
  EXPECT_FALSE(pipe.WaitWriteHeld(kA, 10));
  std::atomic<long> writerId{0};
  std::thread writer([&] {
    writerId = CurrentThreadId();
    Send(pipe.stream(kA), HexBytes("01 02"));
  });
  // WaitWriteHeld returns once the writer is caught. Until ReleaseWrites, none of its 01 02
  // reaches B.
  EXPECT_TRUE(pipe.WaitWriteHeld(kA, 5000));
  // Held means asleep inside the write, its bytes not moved.
  EXPECT_TRUE(Eventually([&] { return ThreadState(writerId) == 'S'; })) << "the held writer goes on";
  EXPECT_EQ(pipe.Pending(kB), 0u);
  // The other direction is not held.
  EXPECT_EQ(Send(pipe.stream(kB), HexBytes("09")), aErrNone);
  pipe.ReleaseWrites(kA);
  // After release, the held write finishes and delivers its bytes before the join returns.
  writer.join();
  EXPECT_EQ(Drain(pipe.stream(kB)), HexBytes("01 02"));
  EXPECT_EQ(Send(pipe.stream(kA), HexBytes("03")), aErrNone);  // disarmed
}
