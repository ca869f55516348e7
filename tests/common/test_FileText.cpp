// The kit's whole-file reader is used on /proc, where a thread's file can open and then fail its
// read because the thread has just ended. A failed read must read as what came before it, not
// end the test program: a folder fails its read the same way, every time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <string>

#include "FileText.h"

namespace {

TEST(FileText, AFailedReadReadsAsEmpty) {
  char folder[] = "/tmp/corvantis-filetext-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  EXPECT_EQ(ReadText(folder), "");
  EXPECT_EQ(ReadText(std::string(folder) + "/absent"), "");
  WriteText(std::string(folder) + "/kept", std::string("a\0b", 3));
  EXPECT_EQ(ReadText(std::string(folder) + "/kept"), std::string("a\0b", 3));
  std::remove((std::string(folder) + "/kept").c_str());
  rmdir(folder);
}

}  // namespace
