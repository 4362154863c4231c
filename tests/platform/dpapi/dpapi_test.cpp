// Sealing under the device key: the blob's form (read back by Python's own AES-GCM), what does
// not unseal, and the key file.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coredll/devroot.h"
#include "dpapi/dpapi.h"
#include "support/temporary_device_root.h"

namespace {

std::vector<std::uint8_t> Seal(const std::string& text) {
  DATA_BLOB in{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
  DATA_BLOB out{0, nullptr};
  EXPECT_TRUE(CryptProtectData(&in, u"test", nullptr, nullptr, nullptr, 0, &out));
  std::vector<std::uint8_t> blob(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return blob;
}

// The text, or nothing with the error when it does not unseal.
bool Unseal(const std::vector<std::uint8_t>& blob, std::string& text, DWORD& error) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{0, nullptr};
  if (CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out) == FALSE) {
    error = GetLastError();
    return false;
  }
  text.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return true;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  char pair[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

class DataProtectionTest : public ::testing::Test {
 protected:
  std::string KeyPath() const { return root_.path() + "/Windows/DataProtection.key"; }
  kvtest::TemporaryDeviceRoot root_;
};

TEST_F(DataProtectionTest, BlobIsVersionNonceGcmTextAndTagUnderTheKeyFile) {
  const std::string secret = "aZahkAZoaZahkAZo";
  const std::vector<std::uint8_t> blob = Seal(secret);
  ASSERT_EQ(blob.size(), secret.size() + dpapi::kOverhead);
  EXPECT_EQ(blob[0], 1);
  EXPECT_NE(Seal(secret), blob) << "a fresh nonce each time";

  struct stat info {};
  ASSERT_EQ(stat(KeyPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);

  // Python's AES-GCM opens it with the key file: nonce after the version byte, the tag last, the
  // version byte as additional data.
  const std::string script =
      "import sys\n"
      "try:\n"
      "    from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "except ImportError:\n"
      "    print('SKIP'); sys.exit(0)\n"
      "key = open(sys.argv[1], 'rb').read()\n"
      "blob = bytes.fromhex(sys.argv[2])\n"
      "print(AESGCM(key).decrypt(blob[1:13], blob[13:], blob[0:1]).decode())\n";
  const std::string scriptPath = root_.path() + "/check.py";
  std::ofstream(scriptPath) << script;
  FILE* pipe = popen(("python3 " + scriptPath + " " + KeyPath() + " " + Hex(blob) + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  ASSERT_TRUE(read);
  if (std::string(line) == "SKIP\n") GTEST_SKIP() << "python3 without the cryptography package";
  EXPECT_EQ(std::string(line), secret + "\n");
}

TEST_F(DataProtectionTest, WhatDoesNotUnseal) {
  const std::vector<std::uint8_t> good = Seal("password");
  std::string text;
  DWORD error = 0;
  ASSERT_TRUE(Unseal(good, text, error));
  EXPECT_EQ(text, "password");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
  };
  std::vector<Case> cases = {{"empty", {}}, {"plain text", {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'}}};
  cases.push_back({"shorter than the overhead", std::vector<std::uint8_t>(good.begin(), good.begin() + 28)});
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{13}, good.size() - 1}) {
    std::vector<std::uint8_t> changed = good;
    changed[at] ^= 0x40;
    cases.push_back({"byte changed", changed});
  }
  std::vector<std::uint8_t> cut = good;
  cut.pop_back();
  cases.push_back({"cut short", cut});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error = 0;
    EXPECT_FALSE(Unseal(c.blob, text, error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
  }
  // Another key: the blob no longer unseals; the new key is made anew only when none is there.
  ASSERT_EQ(std::remove(KeyPath().c_str()), 0);
  EXPECT_FALSE(Unseal(good, text, error));
  const std::vector<std::uint8_t> other = Seal("password");
  EXPECT_FALSE(Unseal(good, text, error));
  EXPECT_TRUE(Unseal(other, text, error));
}

TEST_F(DataProtectionTest, KeyFileOpenToOthersIsNotUsedNorReplaced) {
  const std::vector<std::uint8_t> blob = Seal("password");
  ASSERT_EQ(chmod(KeyPath().c_str(), 0644), 0);
  std::string text;
  DWORD error = 0;
  EXPECT_FALSE(Unseal(blob, text, error));
  DATA_BLOB in{1, const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{0, nullptr};
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(chmod(KeyPath().c_str(), 0600), 0);
  EXPECT_TRUE(Unseal(blob, text, error)) << "the key was left as it was";
}

}  // namespace
