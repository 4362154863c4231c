// The soft-token glue against the stand-in library loaded from its device path: loading and the
// version check, the enumeration, passcodes and their PIN, and the passcode source of the XAUTH
// holder.
#include <string>

#include <gtest/gtest.h>

#include "kvvpn/rsasoftid.h"
#include "q2vpnclient/xauthguidata.h"
#include "softid_support.h"
#include "support/temporary_device_root.h"

namespace {

using softidtest::kTokens;
using softidtest::SoftIdTest;

// Takes C_RSASoftId from loading the library through enumeration to passcodes, with a text
// database beside the library that sets its tokens, version and results. The class keeps its
// loaded state between calls, so Init or the fixture's Load comes first and Cleanup ends it; calls
// made while it is not loaded answer -86. The calls return their status and also write it to their
// first argument. The last test reaches the same state through C_XAuthGuiData.
TEST_F(SoftIdTest, InitLoadsFromTheDevicePathAndChecksTheVersion) {
  // A null library means that no file is put in place, and logged is a part of the log to look
  // for, not a whole line.
  struct Case {
    const char* library;
    const char* database;
    int status;
    const char* logged;
  };
  // The rows get further step by step: no library, a missing entry point, a failing version query,
  // a version that is too low, and success. Version 0.9 gives -90 and 1.0 passes.
  const Case cases[] = {
      {nullptr, "", -87, "Failed to load RSA Softid library, e=00000002"},
      {KV_SECID_LIBRARY_NO_OPENDB, "", -88, "Failed To find  SecidLib::SecIDLib_OpenDB e="},
      {KV_SECID_LIBRARY_NO_GETPRN, "", -88, "Failed To find  SecidLib::xSecIDLib_GetPRN e="},
      {KV_SECID_LIBRARY, "version fail\n", -89, "Failed To get RSA SecurID library version"},
      {KV_SECID_LIBRARY, "version 0 9\n", -90, "Unsupported version of RSA SecurID library, nMajor: 0, nMinor: 9"},
      {KV_SECID_LIBRARY, "version 1 0\n", 0, "RSA SecurID library version: 1.0"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index++);
    // Drops what an earlier row or test loaded, since the state belongs to the class.
    C_RSASoftId::Cleanup();
    // A library stays mapped once loaded, so each case gets a device root (and path) of its own.
    kvtest::TemporaryDeviceRoot root;
    // Comes after the new root, because the log is read back from below that root.
    DebugLogInit();
    if (c.library != nullptr) {
      std::filesystem::create_directories(root.path() + "/RSA/SecurID");
      std::filesystem::copy_file(c.library, root.path() + "/RSA/SecurID/SecIdLib.dll");
      std::ofstream(root.path() + "/RSA/SecurID/SecIdLib.tokens") << c.database;
    }
    // No row expects 1, so even the 0 of the last row must have been written by Init.
    StatusCode status = 1;
    EXPECT_EQ(C_RSASoftId::Init(status), c.status);
    EXPECT_EQ(status, c.status);
    EXPECT_NE(mlibtest::ReadHostFile(root.path() + kAppLogFile).find(c.logged), std::string::npos);
    EXPECT_EQ(C_RSASoftId::IsLoaded(), c.status == 0);
    // The module stays loaded after a missing entry point.
    EXPECT_EQ(C_RSASoftId::Module() != nullptr, c.library != nullptr);
    // After a failed Init the other calls answer -86, whatever the reason for the failure was.
    if (c.status != 0) {
      RSASoftTokenInfo token;
      EXPECT_EQ(C_RSASoftId::GetNextToken(status, nullptr, &token), -86);
      std::u16string passcode = u"x";
      int seconds = 0;
      EXPECT_EQ(C_RSASoftId::GetTokenPasscode(status, 3, u"", u"", passcode, seconds), -86);
      bool set = false;
      EXPECT_EQ(C_RSASoftId::IsPassphraseSet(status, 3, set), -86);
    }
    C_RSASoftId::Cleanup();
  }
  // The roots made in the loop ended with their rows, so the device root is set anew.
  coredll::SetDeviceRoot(Host(""));
}

TEST_F(SoftIdTest, LoadingRefusesAPathOutsideTheDeviceRoot) {
  EXPECT_EQ(LoadLibraryW(u"\\..\\SecIdLib.dll"), nullptr);
  // A bare device name is the file below the root, never a library found by the host's search.
  EXPECT_EQ(LoadLibraryW(u"\\libc.so.6"), nullptr);
}

TEST_F(SoftIdTest, EnumerationWalksTagsTwoToElevenAndTellsEmptyFromExhausted) {
  // Tags 12 and 1 lie just outside the range walked, so the three tokens of kTokens and tag 11
  // make four.
  Load(std::string(kTokens) + "token 11 seed-eleven Dave 1111 \ntoken 12 seed-twelve Eve 1212 \ntoken 1 seed-one X 1 \n");
  StatusCode status = 0;
  std::vector<RSASoftTokenInfo> found;
  RSASoftTokenInfo token;
  const RSASoftTokenInfo* previous = nullptr;
  while (C_RSASoftId::GetNextToken(status, previous, &token) == 0) {
    found.push_back(token);
    // push_back may move the elements, so the cursor is taken again from the vector after each
    // one. It tells the next call which tag to go on from; null starts at the beginning.
    previous = &found.back();
  }
  // -83 means the end after at least one token; -82 below means there was none from the start.
  EXPECT_EQ(status, -83);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].iTagId, 3);
  EXPECT_EQ(found[0].sName, u"Alice");
  EXPECT_EQ(found[0].sSerialNo, u"000123456");
  EXPECT_FALSE(found[0].bPassphraseProtected);
  EXPECT_EQ(found[1].iTagId, 5);
  EXPECT_TRUE(found[1].bPassphraseProtected);
  EXPECT_EQ(found[2].iTagId, 9);
  EXPECT_EQ(found[3].iTagId, 11);
  EXPECT_TRUE(AppLogged("C_RSASoftId::GetNextToken() Found Tag:5,Name:Bob,SerialNo:000777888,PassPhraseProtected:True"));
  EXPECT_EQ(C_RSASoftId::GetNextToken(status, nullptr, nullptr), -12);

  // Tag 1 is in the database but out of range, so this counts as empty.
  WriteDatabase("token 1 seed-one X 1 \n");
  EXPECT_EQ(C_RSASoftId::GetNextToken(status, nullptr, &token), -82);
}

TEST_F(SoftIdTest, OpenResultNineServesOnlyTheEnumeration) {
  Load(std::string(kTokens) + "opendb 9\n");
  StatusCode status = 0;
  RSASoftTokenInfo token;
  // Enumeration accepts an open result of 9, while the passcode and passphrase calls below turn it
  // into -80.
  EXPECT_EQ(C_RSASoftId::GetNextToken(status, nullptr, &token), 0);
  EXPECT_EQ(token.iTagId, 3);
  std::u16string passcode;
  int seconds = 0;
  EXPECT_EQ(C_RSASoftId::GetTokenPasscode(status, 3, u"1234", u"", passcode, seconds), -80);
  bool set = true;
  EXPECT_EQ(C_RSASoftId::IsPassphraseSet(status, 3, set), -80);
  // The rewritten database takes effect without another Load. A result of 4 is refused by the
  // enumeration too.
  WriteDatabase(std::string(kTokens) + "opendb 4\n");
  EXPECT_EQ(C_RSASoftId::GetNextToken(status, nullptr, &token), -80);
}

TEST_F(SoftIdTest, PasscodesFollowPinPassphraseAndTimeStep) {
  // Token 10's library answer holds a byte that is no digit value.
  Load(std::string(kTokens) + "token 10 seed-ten Zed 10 \nfixed 10 1234567:\n");
  SetTime(6000 + 15);
  StatusCode status = 0;
  int seconds = 0;
  // Starts from "stale" so that an empty result proves the glue cleared the output. The status and
  // seconds are captured by reference and hold the values of the latest call.
  auto code = [&](int tag, std::u16string pin, std::u16string passphrase) {
    std::u16string passcode = u"stale";
    status = C_RSASoftId::GetTokenPasscode(status, tag, std::move(pin), std::move(passphrase), passcode, seconds);
    return passcode;
  };
  const std::u16string base = code(3, u"1234", u"");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(base.size(), 8u);
  EXPECT_EQ(seconds, 45);
  // The PIN is padded with zeros on the left: "1234" and "00001234" are the same eight digits.
  EXPECT_EQ(code(3, u"00001234", u""), base);
  EXPECT_NE(code(3, u"1235", u""), base);
  // An empty PIN counts as eight zeros, by the same padding.
  EXPECT_EQ(code(3, u"", u""), code(3, u"00000000", u""));
  // 6060 starts the next step: the same PIN now gives another passcode, with the full 60 seconds
  // left.
  SetTime(6000 + 60);
  EXPECT_NE(code(3, u"1234", u""), base);
  EXPECT_EQ(seconds, 60);

  // Leading zeros of the result stay.
  EXPECT_EQ(code(9, u"1", u""), u"00031415");

  struct Refusal {
    int tag;
    const char16_t* pin;
    const char16_t* passphrase;
    int status;
  };
  // A PIN of nine digits or with a character other than a digit gives -84, the unknown tag 4 gives
  // -85, and token 5 without its right passphrase gives -81. Token 10's bad answer shares -84 with
  // the bad PINs.
  const Refusal refusals[] = {
      {3, u"123456789", u"", -84}, {3, u"12a4", u"", -84}, {3, u"-1", u"", -84}, {4, u"1234", u"", -85},
      {5, u"1234", u"", -81},      {5, u"1234", u"wrong", -81}, {10, u"1", u"", -84},
  };
  int index = 0;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(index++);
    EXPECT_EQ(code(r.tag, r.pin, r.passphrase), u"");
    EXPECT_EQ(status, r.status);
  }
  EXPECT_EQ(code(5, u"1234", u"secret").size(), 8u);
  EXPECT_EQ(status, 0);
  // Neither the PIN nor the passcode reaches the log.
  EXPECT_FALSE(AppLogHas("1234"));
  // This test must not enumerate tokens: that would log Alice's serial number 000123456, which
  // contains 1234 and would fail the check above.
  EXPECT_FALSE(AppLogHas("00031415"));
}

TEST_F(SoftIdTest, IsPassphraseSetWritesTheFlagOnlyOnSuccess) {
  Load(kTokens);
  StatusCode status = 0;
  // Starts as true so that the false for tag 3 is seen to be written.
  bool set = true;
  EXPECT_EQ(C_RSASoftId::IsPassphraseSet(status, 3, set), 0);
  EXPECT_FALSE(set);
  EXPECT_EQ(C_RSASoftId::IsPassphraseSet(status, 5, set), 0);
  EXPECT_TRUE(set);
  // An unknown tag leaves the flag as it was, so a caller has to look at the result before the
  // flag.
  EXPECT_EQ(C_RSASoftId::IsPassphraseSet(status, 4, set), -85);
  EXPECT_TRUE(set);
}

TEST_F(SoftIdTest, TheXAuthHolderGetsItsPasscodeThroughTheGlue) {
  C_XAuthGuiData holder;
  holder.m_nRequestFlags = XAUTH_REQUEST_PASSCODE;
  holder.m_nTokenTag = 9;
  holder.m_sTokenPin = u"12";
  // Counts on the library not being loaded when the test starts; the holder passes on the glue's
  // -86.
  EXPECT_EQ(holder.GeneratePasscode(), -86);
  Load(kTokens);
  EXPECT_EQ(holder.GeneratePasscode(), 0);
  // Tag 9 has a fixed answer, so the whole passcode can be compared; the holder keeps it as narrow
  // text.
  EXPECT_STREQ(holder.m_sPasscode.CStr(), "00031415");
  C_RSASoftId::Cleanup();
  // The passcode obtained before does not help: after Cleanup a new request fails again.
  EXPECT_EQ(holder.GeneratePasscode(), -86);
}

}  // namespace
