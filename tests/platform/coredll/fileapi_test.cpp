// Directory creation on device paths.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "coredll/devroot.h"
#include "coredll/fileapi.h"

namespace {

class CreateDirectoryWTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/coredll-fileapi-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
    coredll::SetDeviceRoot(root_ + "/root");
    std::filesystem::create_directory(root_ + "/root");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(CreateDirectoryWTest, CreatesOneLevelAndReportsWhyNot) {
  EXPECT_TRUE(CreateDirectoryW(u"\\Windows", nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/root/Windows"));
  EXPECT_FALSE(CreateDirectoryW(u"\\Windows", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(CreateDirectoryW(u"/Windows/Logs\u20AC", nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/root/Windows/Logs\xE2\x82\xAC"));

  EXPECT_FALSE(CreateDirectoryW(u"\\missing\\child", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(CreateDirectoryW(u"\\..\\outside", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/outside"));
  EXPECT_FALSE(CreateDirectoryW(nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace

namespace {

class FileCallsTest : public CreateDirectoryWTest {
 protected:
  void Write(const std::string& name, const std::string& text) {
    FILE* file = std::fopen((root_ + "/root/" + name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }
  std::string Read(const std::string& name) {
    std::ifstream in(root_ + "/root/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(root_ + "/root/" + name); }
};

TEST_F(FileCallsTest, DeleteReportsWhyNot) {
  Write("a", "x");
  EXPECT_TRUE(DeleteFileW(u"\\a"));
  EXPECT_FALSE(Exists("a"));
  struct Case {
    const char16_t* path;
    LONG error;
  };
  ASSERT_TRUE(CreateDirectoryW(u"\\folder", nullptr));
  for (const Case& c : {Case{u"\\a", ERROR_FILE_NOT_FOUND}, Case{u"\\..\\outside", ERROR_PATH_NOT_FOUND},
                        Case{u"\\folder", ERROR_ACCESS_DENIED}, Case{nullptr, ERROR_INVALID_PARAMETER}}) {
    EXPECT_FALSE(DeleteFileW(c.path));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
  }
  EXPECT_TRUE(Exists("folder"));
}

TEST_F(FileCallsTest, MoveKeepsATakenNameUnlessToldToReplaceIt) {
  Write("new", "new");
  Write("old", "old");
  EXPECT_FALSE(MoveFileW(u"\\new", u"\\old"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(Read("old"), "old");
  EXPECT_TRUE(MoveFileExW(u"\\new", u"\\old", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(Read("old"), "new");
  EXPECT_FALSE(Exists("new"));
  EXPECT_TRUE(MoveFileW(u"\\old", u"\\moved"));
  EXPECT_EQ(Read("moved"), "new");

  EXPECT_FALSE(MoveFileExW(u"\\missing", u"\\moved", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Read("moved"), "new");
  EXPECT_FALSE(MoveFileExW(u"\\moved", u"\\..\\outside", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(Exists("moved"));
}

TEST(GetVersionExWTest, NeedsTheRecordsSizeAndNamesTheDevicePlatform) {
  OSVERSIONINFOW info{};
  EXPECT_FALSE(GetVersionExW(&info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_CE);
  EXPECT_GT(info.dwMajorVersion, 0u);
  EXPECT_EQ(info.szCSDVersion[0], 0);
}

}  // namespace
