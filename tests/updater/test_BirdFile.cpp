/*
 * Tests BirdFile, which reads a zlib-compressed bird image into a decompressed body and splits it
 * into blocks that point into that body. The tests cover the fields the loader reads, malformed
 * and oversized input, header checks, and in-place patching of firmware blocks. Images come from
 * BirdBuilder and are written to a file in a temporary directory before each load. A LogCapture
 * holds what the loader logs, and many tests check that the expected line appears in it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdBuilder.h"
#include "BirdFile.h"
#include "Log.h"
#include "LogCapture.h"
#include "RunInChild.h"
#include "TempDir.h"
#include "aDefs.h"

namespace {

// Each test gets a fresh temporary directory and log capture, so a file or log line from one test
// never reaches another.
class BirdFileTest : public ::testing::Test {
 protected:
  // Loads the bytes from a file; the log holds what loading said.
  bool Load(const ByteVec& bytes, BirdFile& bird) {
    // Every call writes to the same path and overwrites the previous image, so the path held in
    // bird.path is always the file of the last Load.
    std::string file = dir_ / "image.bird";
    FILE* f = fopen(file.c_str(), "wb");
    // An empty vector writes nothing and leaves a zero-byte file, which the loader must refuse
    // like any other short file.
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    bird.path = file;
    // The result is Load's own answer, and whatever it logged stays in log_ until a test clears
    // it.
    return bird.Load();
  }

  // A loaded image built by b; fails the test when it does not load.
  BirdFile Loaded(const BirdBuilder& b) {
    BirdFile bird;
    // EXPECT is used rather than ASSERT because gtest's fatal assertions only compile in functions
    // returning void; a failed load still returns the object so the test can continue.
    EXPECT_TRUE(Load(b.Bytes(), bird));
    return bird;
  }

  TempDir dir_;
  LogCapture log_{DEBUG_BirdFile};
};

ByteVec Pattern(size_t n, uint8_t seed) {
  ByteVec out(n);
  // Byte i is (i*7 + seed) mod 256, so Pattern(3, 1) is {1, 8, 15}, and different seeds give each
  // block different content.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed);
  return out;
}

// Copies a block's view of the body, so payloads can be compared with what the builder wrote.
ByteVec PayloadOf(const BirdBlock& b) { return ByteVec(b.data, b.data + b.length); }

ByteVec BodyOf(const BirdFile& bird) { return ByteVec(bird.data.get(), bird.data.get() + bird.dataSize); }

// Reads four bytes as a little-endian word; {0x78, 0x56, 0x34, 0x12} gives 0x12345678. Widening
// p[3] before the shift keeps a top byte of 0x80 or more out of signed int.
uint32_t LE(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

}  // namespace

TEST_F(BirdFileTest, BlocksAndDescriptorAsWritten) {
  BirdBuilder b;
  // Blocks are written in call order: two loaders, one firmware block, serial offsets, a
  // descriptor and a start address, so blocks[2] is the firmware.
  b.Loader(0x1000, Pattern(40, 1), 2)
      .Loader(0x2000, Pattern(9, 2), 0)
      .Firmware(0x8000, Pattern(300, 3), 5)
      .SerialOffsets(0x8010, 0x8040)
      .Descriptor(1234, "2.12.5", 0x40F5849A, "HubCore8")
      .StartAddress(0x20000000);
  BirdFile bird = Loaded(b);

  // Blocks() returns the blocks as the builder wrote them, payloads included, for comparison with
  // what the loader parsed.
  auto written = b.Blocks();
  ASSERT_EQ(bird.blocks.size(), written.size());
  EXPECT_EQ(bird.blockCount, written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(i);
    const BirdBlock& got = bird.blocks[i];
    EXPECT_EQ(got.type, written[i].type());
    EXPECT_EQ(got.flags, written[i].flags());
    EXPECT_EQ(got.length, written[i].payload.size());
    // Only types 0 and 1 (loader and firmware) have their address filled in; every other block
    // type must leave it at 0.
    EXPECT_EQ(got.address, got.type <= 1 ? written[i].address() : 0u);
    EXPECT_EQ(PayloadOf(got), written[i].payload);
  }
  EXPECT_EQ(bird.signature, 0x62697264u);  // "bird"
  EXPECT_EQ(bird.version, 0x0101u);
  EXPECT_TRUE(bird.hasSerialBlock);
  EXPECT_EQ(bird.serialAddress, 0x8010u);
  EXPECT_EQ(bird.descriptorAddress, 0x8040u);
  EXPECT_EQ(bird.GetBuild(), 1234u);
  EXPECT_EQ(bird.GetVersion(), "2.12.5");
  EXPECT_EQ(bird.GetSerialNumber(), 0x40F5849Au);
  EXPECT_TRUE(bird.ValidateSerialNumber(0x40F5849A));
  EXPECT_TRUE(bird.ValidateModel("HubCore8"));
  // The two loaders are both found, the single start-address block is found once, and type 3 is
  // absent from this image.
  EXPECT_EQ(bird.FindBlocks(BirdFile::BLOCK_LOADER).size(), 2u);
  EXPECT_EQ(bird.FindBlocks(BirdFile::BLOCK_START_ADDRESS).size(), 1u);
  EXPECT_TRUE(bird.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(3)).empty());

  // Moving keeps the views: the body's storage moves with the object.
  const uint8_t* firmware = bird.blocks[2].data;
  BirdFile moved(std::move(bird));
  EXPECT_EQ(moved.blocks[2].data, firmware);
  BirdFile held;
  held = std::move(moved);
  EXPECT_EQ(held.blocks[2].data, firmware);
  EXPECT_EQ(PayloadOf(held.blocks[2]), written[2].payload);
  EXPECT_EQ(held.GetBuild(), 1234u);
}

TEST_F(BirdFileTest, DescriptorFields) {
  // Each row gives the descriptor's text fields and the values the getters must return. The build
  // is read from its digits after leading spaces, with at most 15 of a 16-digit field kept. The
  // version stops at a space or after 15 characters. The serial is read as hex, so "0012ABCD"
  // gives 0x12ABCD.
  struct Row {
    std::string build, version, serial, model;
    uint32_t wantBuild;
    std::string wantVersion;
    uint32_t wantSerial;
  } rows[] = {
      {"123", "1.2.3 beta", "0012ABCD", "MODELX", 123, "1.2.3", 0x12ABCD},
      {"  77", "", "", "", 77, "", 0},
      {"1234567890123456", "123456789012345X", "40F5849A", "", static_cast<uint32_t>(123456789012345ull),
       "123456789012345", 0x40F5849A},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.build);
    BirdFile bird = Loaded(BirdBuilder().Descriptor(row.build, row.version, row.serial, row.model));
    EXPECT_EQ(bird.GetBuild(), row.wantBuild);
    EXPECT_EQ(bird.GetVersion(), row.wantVersion);
    EXPECT_EQ(bird.GetSerialNumber(), row.wantSerial);
  }

  BirdFile bird = Loaded(BirdBuilder().Descriptor("123", "1.2.3", "0012ABCD", "MODELX"));
  // The given name passes when it is a case-sensitive prefix of the stored model, so "MODEL" and
  // "" pass. A longer name, other letter case, or the model followed by spaces and more text
  // fails.
  for (auto [given, matches] : {std::pair{"MODELX", true}, {"MODEL", true}, {"", true}, {"MODELXY", false},
                                {"modelx", false}, {"MODELX          Z", false}}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(bird.ValidateModel(given), matches);
  }
  EXPECT_FALSE(bird.ValidateModel(nullptr));
  // The prefix case is logged with both names, so a partial match can be told apart in the log.
  EXPECT_NE(log_.text().find("Model matches model number ([MODELX] == [MODEL])\n"), std::string::npos);

  // A full 16-character field: a longer given name reads nothing past it.
  BirdFile full = Loaded(BirdBuilder().Descriptor("1", "1", "1", "ABCDEFGHIJKLMNOP"));
  EXPECT_TRUE(full.ValidateModel("ABCDEFGHIJKLMNOP"));
  EXPECT_FALSE(full.ValidateModel("ABCDEFGHIJKLMNOPQ"));

  // No model name passes an image meant for another model.
  std::vector<std::string> names;
  // Collects every known model name among numbers 0 to 63. Since a prefix passes, this checks that
  // no known name is a prefix of another.
  for (uint32_t model = 0; model < 64; ++model)
    if (std::string(aDefs_GetModelName(model)) != "Unknown") names.push_back(aDefs_GetModelName(model));
  for (const auto& image : names) {
    BirdFile forModel = Loaded(BirdBuilder().Descriptor("1", "1", "1", image));
    for (const auto& device : names) EXPECT_EQ(forModel.ValidateModel(device.c_str()), image == device) << image;
  }

  // With no descriptor block the getters return zero and empty values, and unlike a loaded
  // descriptor even an empty model name fails.
  BirdFile none = Loaded(BirdBuilder().Firmware(0, Pattern(8, 0)));
  EXPECT_EQ(none.GetBuild(), 0u);
  EXPECT_EQ(none.GetVersion(), "");
  EXPECT_EQ(none.GetSerialNumber(), 0u);
  EXPECT_TRUE(none.ValidateSerialNumber(0));
  EXPECT_FALSE(none.ValidateModel(""));
}

TEST_F(BirdFileTest, MalformedImages) {
  // A valid compressed image whose first few bytes serve as the too-short files below.
  const ByteVec good = BirdBuilder().Firmware(0x100, Pattern(64, 9)).Descriptor(5, "1", 1, "M").Bytes();
  struct Row {
    std::string name;
    ByteVec file;
    bool loads;
    std::string line;    // logged while loading
    int blocks = -1;     // blocks kept, when it matters
  };
  std::vector<Row> rows;
  // Prefixes of 0 to 6 bytes all fail while decompressing, the empty file included.
  for (size_t n = 0; n <= 6; ++n)
    rows.push_back({"file of " + std::to_string(n) + " bytes", ByteVec(good.begin(), good.begin() + n), false,
                    "decompressing bird file.\n"});
  rows.push_back({"truncated zlib stream", BirdBuilder().Firmware(0, Pattern(500, 1)).TruncateCompressed(20).Bytes(),
                  false, "decompressing bird file.\n"});
  // Whatever the compression ratio, the image loads, logs its file checksum line and keeps two
  // blocks.
  for (unsigned ratio : {8u, 9u, 100u})
    rows.push_back({"inflates " + std::to_string(ratio) + " times",
                    BirdBuilder().Firmware(0, Pattern(64, 1)).Ratio(ratio).Bytes(), true, "BIRDFILE:\t\t File checksum",
                    2});
  // Declared lengths past the data, up to 0xFFFFFFFF where adding it to a position would wrap,
  // stop the scan. The earlier firmware block is kept and the whole raw block, 13 bytes, is
  // reported as left over.
  for (uint32_t length : {1000u, 0xFFFFFFFBu, 0xFFFFFFFFu})
    rows.push_back({"declared length " + std::to_string(length),
                    BirdBuilder().Firmware(0, Pattern(8, 1)).Raw(1, length, Pattern(8, 2)).Bytes(), true,
                    "Block parsing mismatch in data size. (13 bytes remaining)\n", 1});
  // Loader and firmware blocks must hold at least their address, and a shorter one fails the whole
  // load. Blocks are numbered from 1 in the message.
  rows.push_back({"loader without address", BirdBuilder().Raw(0, 2, {1, 2}).Bytes(), false,
                  "BIRDFILE: Error - block 1 of type 0 is too short (2 bytes)\n"});
  rows.push_back({"firmware without address", BirdBuilder().StartAddress(1).Raw(1, 0, {}).Bytes(), false,
                  "BIRDFILE: Error - block 2 of type 1 is too short (0 bytes)\n"});
  // Serial offsets shorter than 8 bytes and descriptors shorter than 64 bytes are kept as blocks,
  // but the loader reads no fields from them.
  rows.push_back({"short serial offsets", BirdBuilder().Raw(2, 7, Pattern(7, 1)).Bytes(), true, "", 1});
  rows.push_back({"short descriptor", BirdBuilder().Raw(4, 63, Pattern(63, 1)).Bytes(), true, "", 1});
  // Bodies of 0 to 7 bytes hold no complete block; they still load, with no blocks and a
  // size-mismatch line.
  for (size_t n = 0; n <= 7; ++n)
    rows.push_back({"body of " + std::to_string(n) + " bytes", BirdBuilder().Body(Pattern(n, 0)).Bytes(), true,
                    "Block parsing mismatch in data size.", 0});
  // A wrong declared block count and leftover bytes are only logged; the image still loads.
  rows.push_back({"declared 3 of 2", BirdBuilder().StartAddress(1).StartAddress(2).DeclaredCount(3).Bytes(), true,
                  "BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n", 2});
  rows.push_back({"2 surplus bytes", BirdBuilder().StartAddress(1).Surplus({7, 7}).Bytes(), true,
                  "BIRDFILE: Block parsing mismatch in data size. (2 bytes remaining)\n", 1});
  rows.push_back({"no checksum", BirdBuilder().StartAddress(1).NoChecksum().Bytes(), true,
                  "Block parsing mismatch in data size. (5 bytes remaining)\n", 0});

  // Each row starts with a cleared log, so the line it expects must come from its own load.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    BirdFile bird;
    EXPECT_EQ(Load(row.file, bird), row.loads);
    EXPECT_NE(log_.text().find(row.line), std::string::npos) << log_.text();
    if (row.blocks >= 0) {
      EXPECT_EQ(bird.blocks.size(), static_cast<size_t>(row.blocks));
    }
    // Every kept block, even from a refused image, must lie inside the body it points into.
    for (const auto& block : bird.blocks) {
      EXPECT_GE(block.data, bird.data.get());
      EXPECT_LE(block.data + block.length, bird.data.get() + bird.dataSize);
    }
    // Short offsets and descriptors are there but unused.
    EXPECT_EQ(bird.serialAddress, 0u);
    EXPECT_FALSE(bird.ReplaceSerialNumber(0x1234ABCD));
    if (row.name == "short descriptor") {
      EXPECT_EQ(bird.GetBuild(), 0u);
    }
    if (row.name == "short serial offsets") {
      EXPECT_TRUE(bird.hasSerialBlock);
    }
    // The path constructor agrees with Load: it throws std::runtime_error exactly when the same
    // file fails to load.
    if (row.loads) {
      EXPECT_NO_THROW(BirdFile again(bird.path.c_str()));
    } else {
      EXPECT_THROW(BirdFile again(bird.path.c_str()), std::runtime_error);
    }
  }
}

// A body loads up to MAX_BODY_SIZE whatever its ratio; a longer one is refused, from a file and
// as downloaded bytes alike, without being held whole.
TEST_F(BirdFileTest, BodiesLoadUpToTheLimit) {
  struct Row {
    const char* name;
    uint64_t bodySize;
    bool loads;
  };
  // The limit itself loads, one byte past it is refused, and so is a body just under 4 GiB, whose
  // size still fits 32 bits.
  const Row rows[] = {
      {"exactly the limit", BirdFile::MAX_BODY_SIZE, true},
      {"one byte more", BirdFile::MAX_BODY_SIZE + 1, false},
      {"4 GiB", (uint64_t{1} << 32) - 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ByteVec file = ZeroBodyImage(row.bodySize);
    log_.clear();
    BirdFile bird;
    EXPECT_EQ(Load(file, bird), row.loads);
    EXPECT_EQ(BirdFile::VerifyBytes(file.data(), file.size()), row.loads);
    if (row.loads) {
      EXPECT_EQ(bird.dataSize, row.bodySize);
      ASSERT_EQ(bird.blocks.size(), 1u);
      // The single block's payload is 13 bytes shorter than the body.
      EXPECT_EQ(bird.blocks[0].length, row.bodySize - 13);
      EXPECT_EQ(log_.text().find("decompressing"), std::string::npos) << log_.text();
    } else {
      // A refused body leaves the object empty, and the loader reports it as decompression error
      // -5 on both the file path and the bytes path.
      EXPECT_EQ(bird.dataSize, 0u);
      EXPECT_EQ(bird.data, nullptr);
      EXPECT_TRUE(bird.blocks.empty());
      EXPECT_NE(log_.text().find("BIRDFILE: Error (-5) decompressing bird file.\n"), std::string::npos)
          << log_.text();
    }
  }
}

// A second load of the same object that fails keeps nothing of the first: no block may still
// view the body it freed (its serial offsets were read from them after the failure).
TEST_F(BirdFileTest, AFailedReloadKeepsNoBlockOfTheFirstBody) {
  BirdFile bird;
  ASSERT_TRUE(Load(BirdBuilder().SerialOffsets(0x40, 0x80).Firmware(0, Pattern(64, 1)).Bytes(), bird));
  ASSERT_EQ(bird.serialAddress, 0x40u);
  // The second image fails while decompressing. Blocks, body and serial flag must all be cleared,
  // since the serial offsets were read from blocks in the freed body.
  EXPECT_FALSE(Load(BirdBuilder().Firmware(0, Pattern(500, 1)).TruncateCompressed(20).Bytes(), bird));
  EXPECT_TRUE(bird.blocks.empty());
  EXPECT_EQ(bird.data, nullptr);
  EXPECT_FALSE(bird.hasSerialBlock);
}

TEST_F(BirdFileTest, HeaderIsOnlyCheckedByVerifyFile) {
  std::string file = dir_ / "image.bird";
  struct Row {
    std::string name;
    ByteVec file;
    bool verifies;
  } rows[] = {
      {"good", BirdBuilder().StartAddress(1).Bytes(), true},
      {"other signature", BirdBuilder().StartAddress(1).Signature("BIRD").Bytes(), false},
      {"version 0, 5", BirdBuilder().StartAddress(1).Version(0, 5).Bytes(), false},
      {"version 5, 0", BirdBuilder().StartAddress(1).Version(5, 0).Bytes(), false},
      {"version 9, 200", BirdBuilder().StartAddress(1).Version(9, 200).Bytes(), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BirdFile bird;
    // Load ignores signature and version, so every row loads, and only the two verify calls tell
    // the rows apart. A zero in either version part fails, while 9.200 passes.
    EXPECT_TRUE(Load(row.file, bird));
    EXPECT_EQ(BirdFile::VerifyFile(file.c_str()), row.verifies);
    // The download's check of the bytes it would store asks the same of the header.
    EXPECT_EQ(BirdFile::VerifyBytes(row.file.data(), row.file.size()), row.verifies);
  }
  // Cuts the last image to 5 bytes, which is too short to verify.
  truncate(file.c_str(), 5);
  EXPECT_FALSE(BirdFile::VerifyFile(file.c_str()));
  // A directory and a missing path both fail verification, and only the missing path logs that it
  // cannot be opened.
  EXPECT_FALSE(BirdFile::VerifyFile(dir_.path().c_str()));
  log_.clear();
  EXPECT_FALSE(BirdFile::VerifyFile((dir_ / "missing").c_str()));
  EXPECT_NE(log_.text().find("BIRDFILE: Error - cannot open bird file: '" + dir_ / "missing" + "'\n"),
            std::string::npos);

  BirdFile missing;
  missing.path = dir_ / "missing";
  // Load reports a missing file in its own words, which differ from VerifyFile's.
  EXPECT_FALSE(missing.Load());
  EXPECT_NE(log_.text().find("BIRDFILE: BIRD file not found [" + missing.path + "]\n"), std::string::npos);
}

TEST_F(BirdFileTest, TooLargeFileIsNotRead) {
  std::string file = dir_ / "huge.bird";
  ByteVec head = BirdBuilder().StartAddress(1).Bytes();
  FILE* f = fopen(file.c_str(), "wb");
  fwrite(head.data(), 1, head.size(), f);
  fclose(f);
  // 65 << 20 is 68157440 bytes, which matches the logged size. The file is sparse, so it takes
  // almost no disk, and the load must refuse it from its size alone.
  ASSERT_EQ(truncate(file.c_str(), 65 << 20), 0);  // sparse
  BirdFile bird;
  bird.path = file;
  EXPECT_FALSE(bird.Load());
  EXPECT_NE(log_.text().find("BIRDFILE: Error - bird file too large [" + file + "] (68157440 bytes)\n"),
            std::string::npos);
  EXPECT_THROW(BirdFile thrown(file.c_str()), std::runtime_error);
}

TEST_F(BirdFileTest, NamedPipeIsNotOpened) {
  // Opening a pipe for reading blocks until a writer comes; a store entry must never do that.
  std::string file = dir_ / "1.bird";
  ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
  // The check runs in a child process, so an open that blocked on the pipe would fail this test
  // instead of hanging the run. The child exits 0 only when both VerifyFile and Load refuse.
  int status = RunInChild([&] {
    BirdFile bird;
    bird.path = file;
    return !BirdFile::VerifyFile(file.c_str()) && !bird.Load() ? 0 : 1;
  }, {}, 5000);
  EXPECT_EQ(ChildExitCode(status), 0);
}

TEST_F(BirdFileTest, MutatedBodiesStayInside) {
  // Level 0 captures nothing, so thousands of loads add no formatting cost.
  LogCapture quiet(0);  // thousands of loads: nothing formatted
  BirdBuilder valid;
  valid.Loader(0, Pattern(24, 1)).Firmware(0x100, Pattern(80, 2)).SerialOffsets(0x110, 0x120).Descriptor(
      9, "1.0", 0x1234, "HubCore4").StartAddress(4);
  const ByteVec body = valid.InflatedBody();
  // A fixed seed makes the mutations the same on every run, so a failing round can be reproduced.
  std::mt19937 rng(12345);
  const uint32_t key[4] = {1, 2, 3, 4};
  const uint8_t pattern[3] = {0, 7, 14};
  for (int round = 0; round < 3000; ++round) {
    ByteVec mutated = body;
    // Rounds rotate through three mutation kinds: flipping 1 to 4 bits, truncating, and appending
    // 1 to 16 random bytes with an optional 0xFF written over one byte.
    switch (round % 3) {
      case 0:
        for (int flips = 1 + rng() % 4; flips > 0; --flips) mutated[rng() % mutated.size()] ^= 1u << (rng() % 8);
        break;
      case 1:
        // rng() % size is always below the size, so every truncation removes at least one byte,
        // and some rounds leave an empty body.
        mutated.resize(rng() % mutated.size());
        break;
      default:
        for (int extra = 1 + rng() % 16; extra > 0; --extra) mutated.push_back(static_cast<uint8_t>(rng()));
        if (rng() % 2) mutated[rng() % mutated.size()] = 0xFF;
    }
    BirdFile loaded;
    // The same mutated body is tested two ways: compressed and loaded from a file, and scanned
    // directly by ScanBlocks.
    Load(BirdBuilder().Body(mutated).Bytes(), loaded);
    BirdFile raw;
    raw.ScanBlocks(mutated.data(), static_cast<uint32_t>(mutated.size()));
    raw.FindSerialNumberOffsets();
    // Return values are ignored; the round fails only if a block falls outside the body or a call
    // crashes.
    for (BirdFile* bird : {&loaded, &raw}) {
      for (const auto& block : bird->blocks) {
        ASSERT_GE(block.data, bird->data.get());
        ASSERT_LE(block.data + block.length, bird->data.get() + bird->dataSize);
      }
      bird->ReplaceSerialNumber(static_cast<uint32_t>(rng()));
      bird->DecodeFirmwareBlocks(key);
      bird->ReplaceVectorChecksum();
      bird->ValidateData(pattern, 1 + rng() % 3);
      bird->ValidateModel("HubCore4");
      bird->GetBuild();
      bird->GetVersion();
      bird->GetSerialNumber();
    }
  }
}

TEST_F(BirdFileTest, ReplaceSerialNumber) {
  const uint32_t A = 0x1000, S = 0x1010, D = 0x1040;
  const ByteVec image = Pattern(256, 0x5A);
  BirdFile bird = Loaded(BirdBuilder().Firmware(A, image).SerialOffsets(S, D));
  ASSERT_TRUE(bird.ReplaceSerialNumber(0x1234ABCD));
  ByteVec expected = BigEndian(A);
  expected.insert(expected.end(), image.begin(), image.end());
  // The payload starts with the 4-byte big-endian address, so an address maps to index address - A
  // + 4: serial index 0x10 + 4 = 20, descriptor index 0x40 + 4 = 68.
  size_t s = S - A + 4, d = D - A + 4;
  // The serial goes in little-endian, so 0x1234ABCD is written as CD AB 34 12.
  for (uint8_t byte : {0xCD, 0xAB, 0x34, 0x12}) expected[s++] = byte;
  // The descriptor gets the serial as 8 uppercase hex characters in every second byte, at indices
  // 68, 70, up to 82. The bytes between them keep the image's values.
  for (int i = 0; i < 8; ++i) expected[d + 2 * i] = static_cast<uint8_t>("1234ABCD"[i]);
  EXPECT_EQ(PayloadOf(bird.blocks[0]), expected);

  // Nothing to patch, or nothing inside an image: false and no byte changed.
  const uint32_t high = 0xFFFFFF00;
  const uint32_t end = 0x1000 + 256;
  // Each row must leave every byte unchanged. A serial needs 4 bytes and the descriptor needs
  // bytes up to d + 14 inside one firmware image. Rows near 2^32 check that address arithmetic
  // does not wrap, and loaders are never patched.
  struct Row {
    std::string name;
    BirdBuilder image;
  } rows[] = {
      {"serial 2 bytes before the end", BirdBuilder().Firmware(A, image).SerialOffsets(end - 2, 0)},
      {"descriptor 14 bytes before the end", BirdBuilder().Firmware(A, image).SerialOffsets(0, end - 14)},
      {"serial below the image", BirdBuilder().Firmware(A, image).SerialOffsets(A - 1, 0)},
      {"serial near 2^32", BirdBuilder().Firmware(high, Pattern(0xF0, 1)).SerialOffsets(0xFFFFFFFE, 0)},
      {"descriptor near 2^32", BirdBuilder().Firmware(high, Pattern(0xF0, 1)).SerialOffsets(0, 0xFFFFFFF8)},
      {"both 0", BirdBuilder().Firmware(A, image).SerialOffsets(0, 0)},
      {"no offsets", BirdBuilder().Firmware(A, image)},
      {"loader only", BirdBuilder().Loader(A, image).SerialOffsets(S, D)},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    BirdFile other = Loaded(row.image);
    ByteVec before = BodyOf(other);
    EXPECT_FALSE(other.ReplaceSerialNumber(0x1234ABCD));
    EXPECT_EQ(BodyOf(other), before);
  }
}

TEST_F(BirdFileTest, DecodeFirmwareBlocksFromFreshStates) {
  // keyBytes is the key words laid out big-endian, so key word 0x01020304 is bytes 1, 2, 3, 4.
  const uint32_t key[4] = {0x01020304, 0xA0B0C0D0, 0x11223344, 0xDEADBEEF};
  const uint8_t keyBytes[16] = {1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 0x11, 0x22, 0x33, 0x44, 0xDE, 0xAD, 0xBE, 0xEF};
  BirdBuilder b;
  b.Firmware(0x10, Pattern(40, 1)).Loader(0, Pattern(10, 9)).Firmware(0x90, Pattern(21, 2));
  BirdFile bird = Loaded(b);
  ASSERT_TRUE(bird.DecodeFirmwareBlocks(key));
  auto written = b.Blocks();
  // Blocks 0 and 2 are the firmware blocks; loader block 1 sits between them.
  for (size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    const BirdBlock& block = bird.blocks[i];
    EXPECT_EQ(ByteVec(block.data, block.data + 4), BigEndian(block.address));  // address word untouched
    // The inverse restores the image; the first byte met key byte 0 and a previous 0.
    const uint8_t* image = block.data + 4;
    EXPECT_EQ(image[0], written[i].payload[4] ^ keyBytes[0]);
    uint8_t previous = 0;
    ByteVec restored;
    for (uint32_t k = 0; k < block.length - 4; ++k) {
      // Undoes a chain in which each stored byte is the image byte XOR key byte k mod 16 XOR the
      // previous stored byte. The chain restarts at 0 in each block, which is the fresh state the
      // test name refers to.
      restored.push_back(image[k] ^ keyBytes[k % 16] ^ previous);
      previous = image[k];
    }
    EXPECT_EQ(restored, ByteVec(written[i].payload.begin() + 4, written[i].payload.end()));
  }
  EXPECT_EQ(PayloadOf(bird.blocks[1]), written[1].payload);  // loaders are left alone
}

TEST_F(BirdFileTest, ReplaceVectorChecksum) {
  BirdBuilder b;
  // Only blocks at address 0 with at least 32 image bytes are patched. Block 1 is at 0x4000 and
  // block 2 holds only 31 bytes, so both stay as written.
  b.Firmware(0, Pattern(64, 3)).Firmware(0x4000, Pattern(64, 4)).Firmware(0, Pattern(31, 5)).Firmware(0, Pattern(32, 6));
  BirdFile bird = Loaded(b);
  ASSERT_TRUE(bird.ReplaceVectorChecksum());
  auto written = b.Blocks();
  for (size_t i : {0u, 3u}) {
    const uint8_t* image = bird.blocks[i].data + 4;
    uint32_t sum = 0;
    // Word 7 is set so that words 0 to 4, 6 and 7 add to 0 mod 2^32. Word 5 is left out of the
    // sum, and the first 28 bytes stay unchanged.
    for (int word : {0, 1, 2, 3, 4, 6, 7}) sum += LE(image + 4 * word);
    EXPECT_EQ(sum, 0u) << i;
    EXPECT_EQ(ByteVec(image, image + 28), ByteVec(written[i].payload.begin() + 4, written[i].payload.begin() + 32));
  }
  EXPECT_EQ(PayloadOf(bird.blocks[1]), written[1].payload);
  EXPECT_EQ(PayloadOf(bird.blocks[2]), written[2].payload);
}

TEST_F(BirdFileTest, ValidateDataAndDump) {
  // Address 0x41424344 is stored big-endian as bytes 41 42 43 44, which read as "ABCD" in the
  // dump.
  BirdFile bird = Loaded(BirdBuilder().Firmware(0x41424344, {'x', 'y', 1}).StartAddress(7));
  const uint8_t found[2] = {'y', 1};
  const uint8_t whole[7] = {0x41, 0x42, 0x43, 0x44, 'x', 'y', 1};
  const uint8_t longer[8] = {0x41, 0x42, 0x43, 0x44, 'x', 'y', 1, 0};
  // The search covers the whole payload, address word included, so {'y', 1} is found at offset 5.
  EXPECT_TRUE(bird.ValidateData(found, 2));
  EXPECT_NE(log_.text().find("Found data at 5\n"), std::string::npos);
  EXPECT_TRUE(bird.ValidateData(whole, 7));
  // A pattern running one byte past the payload fails, as do a zero length and a null pattern.
  EXPECT_FALSE(bird.ValidateData(longer, 8));
  EXPECT_FALSE(bird.ValidateData(found, 0));
  EXPECT_FALSE(bird.ValidateData(nullptr, 2));

  testing::internal::CaptureStdout();
  EXPECT_TRUE(bird.DumpBlocks(BirdFile::BLOCK_FIRMWARE));
  // Only firmware blocks are dumped, so the start-address block does not appear. Non-printing byte
  // 01 shows as a space in the text column.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "BIRDFILE: BLOCK DUMP [" + bird.path + "]\n \r\n000000: 41 42 43 44 78 79 01  ABCDxy \n\n");
}
