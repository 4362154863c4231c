#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "coredll/coredll.h"

namespace {

std::u16string ExpectedPath() {
  char target[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", target, sizeof target);
  const std::string executable(target, static_cast<std::size_t>(length));
  const std::string name = executable.substr(executable.rfind('/') + 1);
  return u"\\Windows\\" + std::u16string(name.begin(), name.end());  // ASCII test binary name
}

TEST(GetModuleFileNameW, GivesTheDevicePathOfTheProgram) {
  const std::u16string expected = ExpectedPath();
  WCHAR buffer[256];
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 256), expected.size());
  EXPECT_EQ(std::u16string(buffer), expected);
  // Exactly room for the terminator.
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(expected.size() + 1)), expected.size());
  EXPECT_EQ(std::u16string(buffer), expected);
}

TEST(GetModuleFileNameW, TruncatesLikeTheDevice) {
  WCHAR buffer[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 5), 5u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::u16string(buffer), u"\\Win");
  EXPECT_EQ(buffer[5], u'x');  // nothing past the size

  const std::u16string expected = ExpectedPath();
  WCHAR exact[256];
  const auto size = static_cast<DWORD>(expected.size());  // one short of the terminator
  EXPECT_EQ(GetModuleFileNameW(nullptr, exact, size), size);
  EXPECT_EQ(std::u16string(exact), expected.substr(0, size - 1));

  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 0), 0u);
}

}  // namespace
