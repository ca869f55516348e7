// The kit's whole-file reader is used on /proc, where a thread's file can open and then fail its
// read because the thread has just ended. A failed read must read as what came before it, not
// end the test program: a folder fails its read the same way, every time.
#include <gtest/gtest.h>

#include <string>

#include "FileText.h"
#include "TempDir.h"

namespace {

TEST(FileText, AFailedReadReadsAsEmpty) {
  TempDir dir;
  EXPECT_EQ(ReadText(dir.path()), "");
  EXPECT_EQ(ReadText(dir / "absent"), "");
  WriteText(dir / "kept", std::string("a\0b", 3));
  EXPECT_EQ(ReadText(dir / "kept"), std::string("a\0b", 3));
}

}  // namespace
