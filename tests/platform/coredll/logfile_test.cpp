// Log files shared by several writers: whole appended lines, emptied only by a lone writer.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "coredll/devroot.h"
#include "coredll/logfile.h"
#include "support/temporary_device_root.h"

namespace {

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = deviceRoot_.path(); }
  std::string Contents() {
    std::ifstream in(root_ + "/log.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Append(coredll::LogFile* file, const std::string& line) {
    ASSERT_TRUE(coredll::WriteLogFile(file, line.data(), line.size()));
  }
  kvtest::TemporaryDeviceRoot deviceRoot_;
  std::string root_;
};

TEST_F(LogFileTest, LoneWriterEmptiesTheFileOthersAppend) {
  coredll::LogFile* first = coredll::OpenLogFile("\\log.txt", true);
  ASSERT_NE(first, nullptr);
  Append(first, "one\n");
  coredll::CloseLogFile(first);

  first = coredll::OpenLogFile("\\log.txt", true);  // alone again: emptied
  ASSERT_NE(first, nullptr);
  Append(first, "two\n");
  coredll::LogFile* second = coredll::OpenLogFile("\\log.txt", true);  // not alone: kept
  ASSERT_NE(second, nullptr);
  Append(second, "three\n");
  Append(first, "four\n");
  coredll::LogFile* keeping = coredll::OpenLogFile("\\log.txt", false);
  Append(keeping, "five\n");
  coredll::CloseLogFile(keeping);
  coredll::CloseLogFile(second);
  coredll::CloseLogFile(first);
  EXPECT_EQ(Contents(), "two\nthree\nfour\nfive\n");

  coredll::LogFile* appending = coredll::OpenLogFile("\\log.txt", false);
  Append(appending, "six\n");
  coredll::CloseLogFile(appending);
  EXPECT_EQ(Contents(), "two\nthree\nfour\nfive\nsix\n");
}

TEST_F(LogFileTest, WriterInAnotherProcessKeepsTheFile) {
  coredll::LogFile* seed = coredll::OpenLogFile("\\log.txt", true);
  Append(seed, "earlier\n");
  coredll::CloseLogFile(seed);

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    coredll::LogFile* held = coredll::OpenLogFile("\\log.txt", true);  // alone: empties
    bool ok = held != nullptr && coredll::WriteLogFile(held, "child\n", 6);
    char c = 'x';
    ok = ok && write(ready[1], &c, 1) == 1 && read(done[0], &c, 1) == 1;
    coredll::CloseLogFile(held);
    _exit(ok ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  coredll::LogFile* parent = coredll::OpenLogFile("\\log.txt", true);  // the child holds it: kept
  ASSERT_NE(parent, nullptr);
  Append(parent, "parent\n");
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  coredll::CloseLogFile(parent);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  EXPECT_EQ(Contents(), "child\nparent\n");
}

TEST_F(LogFileTest, PathsOutsideTheRootOrUnopenable) {
  EXPECT_EQ(coredll::OpenLogFile("\\..\\log.txt", true), nullptr);
  EXPECT_EQ(coredll::OpenLogFile("\\no-folder\\log.txt", true), nullptr);
  EXPECT_FALSE(coredll::WriteLogFile(nullptr, "x", 1));
  coredll::CloseLogFile(nullptr);
}

}  // namespace
