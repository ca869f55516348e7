// Memory that cannot be had while an image loads (the file's bytes, the body, the list of its
// blocks): the load ends as for a body past the limit instead of letting std::bad_alloc out
// of the loader, which callers do not expect. This program replaces the allocation functions
// so that a test can make large ones fail; the leak check of the sanitizer build sees a zlib
// state the failure left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "BirdBuilder.h"
#include "BirdFile.h"
#include "Log.h"
#include "LogCapture.h"
#include "TempDir.h"

namespace {

// Allocations of at least this many bytes fail while it is below SIZE_MAX: array ones (the
// file's bytes and the body), and with gFailPlain the others too (the list of blocks).
std::atomic<size_t> gFailFrom{SIZE_MAX};
std::atomic<bool> gFailPlain{false};

class FailingAllocations {
 public:
  FailingAllocations(size_t from, bool plainToo) {
    gFailPlain = plainToo;
    gFailFrom = from;
  }
  ~FailingAllocations() {
    gFailFrom = SIZE_MAX;
    gFailPlain = false;
  }
};

}  // namespace

// Plain allocations come from malloc and go back to free (never inlined, where the compiler
// would see a free of what operator new made); the array forms go through the plain ones, so
// that a sanitizer pairs every allocation with its release whichever form made it.
[[gnu::noinline]] void* operator new(size_t size) {
  if (gFailPlain.load() && size >= gFailFrom.load()) throw std::bad_alloc();
  if (void* p = malloc(size > 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { ::operator delete(p); }
void* operator new[](size_t size) {
  if (size >= gFailFrom.load()) throw std::bad_alloc();
  return ::operator new(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

std::string Written(const TempDir& dir, const char* name, const ByteVec& bytes) {
  const std::string file = dir / name;
  FILE* out = fopen(file.c_str(), "wb");
  if (out == nullptr) return "";
  bool whole = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return fclose(out) == 0 && whole ? file : "";
}

// Whether a descriptor of this process is open on the file.
bool HeldOpen(const std::string& file) {
  const std::filesystem::path target = std::filesystem::canonical(file);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == target) return true;
  }
  return false;
}

TEST(BirdFileAllocation, MemoryThatCannotBeHadEndsTheLoadAsABodyPastTheLimit) {
  // 4 MiB of zeros take a few kilobytes compressed: the first buffer holds 8 times that, and
  // the body grows it by doubling.
  constexpr uint64_t kBody = 4u << 20;
  const ByteVec zeros = ZeroBodyImage(kBody);
  ASSERT_LT(zeros.size(), 64u << 10);
  // Empty blocks, 5 bytes each in a body of about 0.5 MB: their list takes 2.4 MB, so that
  // allocations from that size on fail the list alone.
  constexpr size_t kBlocks = 100000;
  BirdBuilder many;
  for (size_t i = 0; i < kBlocks; ++i) many.Raw(3, 0, {});
  const ByteVec blocks = many.Bytes();
  constexpr size_t kList = kBlocks * sizeof(BirdBlock);
  ASSERT_GT(kList, 2 * many.InflatedBody().size());

  TempDir dir;
  const std::string zerosFile = Written(dir, "zeros.bird", zeros);
  const std::string blocksFile = Written(dir, "blocks.bird", blocks);
  ASSERT_FALSE(zerosFile.empty());
  ASSERT_FALSE(blocksFile.empty());
  struct Row {
    const char* what;
    const ByteVec& image;
    const std::string& file;  // loaded from it; empty: the image checked as downloaded bytes
    size_t failFrom;
    bool plainToo;
  };
  const Row rows[] = {
      {"the file's bytes", zeros, zerosFile, zeros.size(), false},
      // From one byte past the file's size on, only the body's buffers fail.
      {"the first buffer, loaded", zeros, zerosFile, zeros.size() + 1, false},
      {"the first buffer, downloaded", zeros, "", 0, false},
      {"a grown buffer, loaded", zeros, zerosFile, 1u << 20, false},
      {"a grown buffer, downloaded", zeros, "", 1u << 20, false},
      {"the list of blocks, loaded", blocks, blocksFile, kList, true},
      {"the list of blocks, downloaded", blocks, "", kList, true},
  };
  LogCapture log(DEBUG_BirdFile);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    log.clear();
    BirdFile bird;
    bird.path = row.file;
    bool loaded = false;
    {
      FailingAllocations failing(row.failFrom, row.plainToo);
      EXPECT_NO_THROW(loaded = !row.file.empty() ? bird.Load()
                                                 : BirdFile::VerifyBytes(row.image.data(), row.image.size()));
    }
    EXPECT_FALSE(loaded);
    EXPECT_EQ(bird.data, nullptr);
    EXPECT_EQ(bird.dataSize, 0u);
    EXPECT_TRUE(bird.blocks.empty());
    EXPECT_EQ(log.count("BIRDFILE: Error (-5) decompressing bird file.\n"), 1u) << log.text();
    if (!row.file.empty()) {
      EXPECT_FALSE(HeldOpen(row.file)) << "the file is closed";
    }
  }
  // Memory to be had again, the same images load whole.
  BirdFile bird;
  bird.path = zerosFile;
  EXPECT_TRUE(bird.Load());
  EXPECT_EQ(bird.dataSize, kBody);
  BirdFile listed;
  listed.path = blocksFile;
  EXPECT_TRUE(listed.Load());
  EXPECT_EQ(listed.blocks.size(), kBlocks);
}

}  // namespace
