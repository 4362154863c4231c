// Directory creation on device paths.
#include <stdlib.h>

#include <filesystem>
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
