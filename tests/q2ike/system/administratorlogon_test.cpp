// The administrator log-on over the registry of a temporary device root: first and later runs,
// wrong and empty passwords, refused user names, password change, the older stored form taken
// over, the key chain recomputed by Python's cryptography package and the openssl command, the
// store key and the policy store's opening against a fake store.
#include "q2ike/system/administratorlogon.h"

#include <openssl/sha.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coredll/registry.h"
#include "mcrypto/cryptolib.h"
#include "mlib/log.h"
#include "mlib/module.h"
#include "mlib/registry.h"
#include "q2ike/database/policystorefactory.h"
#include "tests/support/temporary_device_root.h"

namespace {

using namespace q2ikesystem;
using Bytes = std::vector<uint8_t>;

// The three-byte buffer holds two hex digits and the NUL that snprintf adds. The digits come out
// in lower case, so texts made here compare directly with what xxd and Python print.
std::string Hex(const ByteArray& view) {
  std::string out;
  char pair[3];
  for (uint32_t i = 0; i < view.Size(); ++i) {
    std::snprintf(pair, sizeof pair, "%02x", view.Data()[i]);
    out += pair;
  }
  return out;
}
std::string Hex(const Bytes& bytes) { return Hex(ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size()))); }
// Reads two digits a byte and drops an odd digit at the end: "a0b" gives the single byte a0. An
// empty text gives no bytes, so a shell command that printed nothing shows up at the caller's size
// check.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}
// The expected password digest, taken from OpenSSL over the text without its NUL, so the log-on's
// own digest is compared with a value it did not compute.
Bytes Sha1(const std::string& text) {
  Bytes digest(20);
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}
// Returns what the command wrote to its standard output, without the line ends at the tail. The
// exit status is dropped and standard error is not captured, so a caller has to check the size or
// the start of the text to notice a failed command.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Stands in for the policy store's factory: it records each call and answers from lists the test
// fills in, matched by call index. With reasons {2, 0} and statuses {-13}, the first call fails
// with reason 2 and -13, the second opens.
class FakeStore : public PolicyStoreFactory {
 public:
  // The key is copied out of the caller's view, so a test can still compare the keys of two calls
  // after both have returned.
  struct Call {
    std::string name;
    Bytes key;
    int startClean;
  };
  StatusCode Create(const TConstString& name, const ByteArray& key, EventQueue* /*queue*/, int startClean, int& reason,
                    TRefPointer<RefCountedObject>& store) override {
    calls.push_back({name.CStr(), Bytes(key.Data(), key.Data() + key.Size()), startClean});
    const std::size_t i = calls.size() - 1;
    // A call past the end of the reasons opens, so a FakeStore left as built opens whenever it is
    // asked.
    reason = i < reasons.size() ? reasons[i] : 0;
    if (reason == 0) {
      store = new RefCountedObject();
      return MSUCCESS;
    }
    store = new RefCountedObject();  // a reference left behind on failure
    return i < statuses.size() ? statuses[i] : StatusCode(-12);
  }
  std::vector<int> reasons;  // per call; 0 opens
  // Per call, read only where the reason is not 0; a failing call without an entry here returns
  // -12.
  std::vector<StatusCode> statuses;
  std::vector<Call> calls;
};

// Runs each test on a device root of its own. The log-on's state is global to the process rather
// than held by the fixture, so it has to be wiped around each test as well.
class AdministratorLogonTest : public ::testing::Test {
 protected:
  // The module path comes first because the registry helpers below build their key path from the
  // module's name. The last call drops log-on state that other code in the same process may have
  // left.
  void SetUp() override {
    ASSERT_EQ(SetModulePath("\\Windows\\kvikehost.exe"), MSUCCESS);
    ASSERT_GE(CreateGlobalLog(), 0);
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    ClearAdministratorState();
  }
  // Undoes SetUp in reverse order: the keys are wiped while the crypto library is still up, and
  // the log goes last.
  void TearDown() override {
    ClearAdministratorState();
    mCrypto::CryptoLib::Terminate();
    DestroyGlobalLog();
  }

  // Reads a binary value by its path below the module's key. A failed read gives an empty vector,
  // which the tests take as "no such value"; 256 bytes leave ample room for the stored forms of
  // 54, 62 and 64 bytes.
  static Bytes Read(const std::string& path) {
    uint8_t buffer[256];
    ByteArray view(buffer, sizeof buffer);
    if (ReadRegistryBinary(TStringRef(path.c_str()), view) < 0) return {};
    return Bytes(buffer, buffer + view.Size());
  }
  // An ASSERT in a void helper leaves just the helper: a failed write is reported, but the calling
  // test runs on.
  static void Write(const std::string& path, const Bytes& bytes) {
    ASSERT_EQ(WriteRegistryBinary(TStringRef(path.c_str()), ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size()))),
              MSUCCESS);
  }
  // Stores a REG_SZ value through the registry classes. The text is widened character by
  // character, so it has to be ASCII, and the size counts bytes with the NUL: seven characters
  // make (7 + 1) * 2 = 16.
  static void WriteText(const std::string& path, const std::string& text) {
    std::u16string wide(text.begin(), text.end());
    const auto size = static_cast<uint32_t>((wide.size() + 1) * 2);
    StatusCode status = MSUCCESS;
    RegistryValue value(status, REG_SZ, ConstByteArray(wide.c_str(), size));
    ASSERT_EQ(status, MSUCCESS);
    std::string keyPath = std::string(kProductKeyPath) + "/" + GetModuleName().CStr();
    RegistryKey key(HKEY_LOCAL_MACHINE, TStringRef(keyPath.c_str()));
    ASSERT_GE(key.CreateForWrite(), 0);
    ASSERT_GE(key.WriteValue(TStringRef(path.c_str()), value), 0);
  }
  // Goes through the Win32-style registry calls, which take a wide path with backslashes, so the
  // slashes of the key path are turned on the way.
  static void DeleteName() {
    std::string keyPath = std::string(kProductKeyPath) + "/" + GetModuleName().CStr();
    std::u16string wide;
    for (char c : keyPath) wide += c == '/' ? u'\\' : static_cast<char16_t>(c);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_SET_VALUE, &key), 0);
    ASSERT_EQ(RegDeleteValueW(key, u"Name"), 0);
    RegCloseKey(key);
  }
  // A copy, so that a test can hold the key over ClearAdministratorState and compare it with the
  // one a later log-on recovers. With nobody logged on it is 32 zero bytes.
  static Bytes Master() {
    ConstByteArray key = GetMasterKey();
    return Bytes(key.Data(), key.Data() + key.Size());
  }
  // The SHA-1 of the password logged on with, copied like the master key; 20 zero bytes when
  // nobody is logged on.
  static Bytes Digest() {
    ConstByteArray digest = GetAdministratorPasswordHash();
    return Bytes(digest.Data(), digest.Data() + digest.Size());
  }

  // Being a member, it is built before SetUp and destroyed after TearDown, so both work on the
  // temporary root.
  kvtest::TemporaryDeviceRoot root_;
};

TEST_F(AdministratorLogonTest, FirstRunStoresTheNewFormLaterRunRecoversTheSameKey) {
  // The first run takes the second argument as the account's password. The new password given here
  // has no effect, as the digest check below shows.
  ASSERT_EQ(AdministratorLogon("alice", "first secret", "ignored on a first run"), MSUCCESS);
  const Bytes master = Master();
  EXPECT_NE(master, Bytes(32, 0));
  EXPECT_EQ(Digest(), Sha1("first secret"));
  const Bytes digestValue = Read("alice/PasswordHash");
  const Bytes keyValue = Read("alice/EncryptedKey");
  // The layout behind the two sizes: two leading bytes, a big-endian iteration count of 4 and a
  // salt of 16, which makes 22. The verifier adds 32 derived bytes (54), the key value the 32-byte
  // master key wrapped by RFC 5649, which is 40 bytes (62).
  ASSERT_EQ(digestValue.size(), 54u);
  ASSERT_EQ(keyValue.size(), 62u);
  EXPECT_EQ(digestValue[0], 1);
  EXPECT_EQ(keyValue[1], 1);
  EXPECT_EQ(Hex(Bytes(keyValue.begin() + 2, keyValue.begin() + 6)), "000186a0");  // 100000 iterations
  // The salts have to differ: verifier and wrapping key come from the same derivation with the
  // same password, so under one salt and count the stored verifier would be the wrapping key
  // itself.
  EXPECT_NE(Bytes(digestValue.begin() + 6, digestValue.begin() + 22), Bytes(keyValue.begin() + 6, keyValue.begin() + 22));

  // With the state wiped, the key found after the next log-on can only have come out of the
  // registry.
  ClearAdministratorState();
  EXPECT_EQ(Master(), Bytes(32, 0));
  ASSERT_EQ(AdministratorLogon("alice", "first secret", nullptr), MSUCCESS);
  EXPECT_EQ(Master(), master);
  EXPECT_EQ(Digest(), Sha1("first secret"));
  EXPECT_EQ(Read("alice/EncryptedKey"), keyValue);  // nothing rewritten
  EXPECT_EQ(Read("alice/PasswordHash"), digestValue);
  TStaticString<80> name;
  ASSERT_EQ(GetAdministratorUserName(name), MSUCCESS);
  EXPECT_STREQ(name.CStr(), "alice");
  ASSERT_EQ(GetPolicyStoreName(name), MSUCCESS);
  EXPECT_STREQ(name.CStr(), "VPNIKE_alice");
}

// A user name longer than 64 characters: the registry values use all of it, the store name and
// the RPC log-on its first 64 characters.
TEST_F(AdministratorLogonTest, LongUserNameIsCutOnlyForTheStoreNameAndTheRpcLogon) {
  // 69 characters, five over the cut. The store name then has 7 + 64 = 71 characters, and the
  // 160-character buffer below is large enough that the cut cannot be the buffer's doing.
  const std::string user = std::string(64, 'u') + "-tail";
  ASSERT_EQ(AdministratorLogon(user.c_str(), "pw", nullptr), MSUCCESS);
  EXPECT_EQ(Read(user + "/PasswordHash").size(), 54u);
  // Nothing may be stored under the shortened name, or two long names with the same first 64
  // characters would share one account.
  EXPECT_TRUE(Read(std::string(64, 'u') + "/PasswordHash").empty());
  TStaticString<160> name;
  ASSERT_EQ(GetAdministratorUserName(name), MSUCCESS);
  EXPECT_EQ(std::string(name.CStr()), std::string(64, 'u'));
  ASSERT_EQ(GetPolicyStoreName(name), MSUCCESS);
  EXPECT_EQ(std::string(name.CStr()), "VPNIKE_" + std::string(64, 'u'));
}

TEST_F(AdministratorLogonTest, WrongPasswordAndChangedValuesAreRefusedAndWriteNothing) {
  ASSERT_EQ(AdministratorLogon("bob", "right", nullptr), MSUCCESS);
  const Bytes digestValue = Read("bob/PasswordHash");
  const Bytes keyValue = Read("bob/EncryptedKey");
  // digestByte and keyByte are offsets into the stored values; the lowest bit of that byte is
  // flipped.
  struct Case {
    const char* what;
    const char* password;
    int digestByte;  // -1 none
    int keyByte;
    StatusCode expected;
  };
  // In the key value, offset 50 lies in the wrapped key (22 to 61), 10 in the salt (6 to 21), and
  // 0 is the format version. The result is -13 when the verifier accepts the password but the key
  // value does not open, and -24 when neither agrees, which is why damage to both looks like a
  // wrong password.
  const Case cases[] = {
      {"wrong password", "wrong", -1, -1, -24},
      {"wrong password with a new one", "wrong", -1, -1, -24},
      {"wrapped key changed", "right", -1, 50, -13},
      {"salt of the key changed", "right", -1, 10, -13},
      {"unknown format version of the key", "right", -1, 0, -13},
      {"wrapped key changed, wrong password", "wrong", -1, 50, -24},
      {"both changed", "right", 40, 50, -24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the good values, so the damage of one case does not carry over to the
    // next.
    Bytes d = digestValue, k = keyValue;
    if (c.digestByte >= 0) d[c.digestByte] ^= 1;
    if (c.keyByte >= 0) k[c.keyByte] ^= 1;
    Write("bob/PasswordHash", d);
    Write("bob/EncryptedKey", k);
    ClearAdministratorState();
    // A new password goes along in each case, so the checks below also show that a refused log-on
    // does not carry out the change.
    EXPECT_EQ(AdministratorLogon("bob", c.password, "new"), c.expected);
    EXPECT_EQ(Read("bob/PasswordHash"), d);
    EXPECT_EQ(Read("bob/EncryptedKey"), k);
    EXPECT_EQ(Master(), Bytes(32, 0));
  }
  Write("bob/PasswordHash", digestValue);
  Write("bob/EncryptedKey", keyValue);
  // One byte more than the new form's 54 is refused with -4, even though the password is right and
  // the key value is good. A verifier of a wrong but shorter size is treated as one that
  // disagrees, as the 21-byte case of a later test shows.
  Write("bob/PasswordHash", Bytes(55, 0));  // too long for either form
  EXPECT_EQ(AdministratorLogon("bob", "right", nullptr), -4);
  // The good verifier goes back first, so the second -4 can only come from the key value. Its two
  // forms have 62 and 64 bytes, and 63 lies between them.
  Write("bob/PasswordHash", digestValue);
  Write("bob/EncryptedKey", Bytes(63, 0));  // neither form
  EXPECT_EQ(AdministratorLogon("bob", "right", nullptr), -4);
}

// A refused log-on wipes what an earlier one left (user name, password digest, master key), at
// whichever step it is refused.
TEST_F(AdministratorLogonTest, RefusedLogonLeavesNoStateOfAnEarlierOne) {
  ASSERT_EQ(AdministratorLogon("kim", "right", nullptr), MSUCCESS);
  const Bytes keyValue = Read("kim/EncryptedKey");
  Bytes damaged = keyValue;
  damaged[50] ^= 1;
  struct Case {
    const char* what;
    const char* password;
    Bytes key;
    StatusCode expected;
  };
  const Case cases[] = {
      {"wrong password", "wrong", keyValue, -24},
      {"damaged key value", "right", damaged, -13},
      {"empty password", "", keyValue, -12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The round before may have left a damaged key value. The good one is needed for the log-on
    // that fills the state this round expects to see wiped.
    Write("kim/EncryptedKey", keyValue);
    ASSERT_EQ(AdministratorLogon("kim", "right", nullptr), MSUCCESS);
    ASSERT_NE(Master(), Bytes(32, 0));
    // Changed only after the good log-on, so the refusal meets a full state.
    Write("kim/EncryptedKey", c.key);
    EXPECT_EQ(AdministratorLogon("kim", c.password, nullptr), c.expected);
    EXPECT_EQ(Digest(), Bytes(20, 0));
    EXPECT_EQ(Master(), Bytes(32, 0));
    TStaticString<80> name;
    // Asking for the name still succeeds with nobody logged on; the name is just empty.
    ASSERT_EQ(GetAdministratorUserName(name), MSUCCESS);
    EXPECT_STREQ(name.CStr(), "");
  }
}

// The key value decides a log-on: a verifier that disagrees with a key value that unwraps under
// the password (what a password change that stopped between its two writes leaves) is rewritten.
TEST_F(AdministratorLogonTest, VerifierThatDisagreesWithTheKeyValueIsRewritten) {
  ASSERT_EQ(AdministratorLogon("lee", "right", nullptr), MSUCCESS);
  const Bytes master = Master();
  const Bytes digestValue = Read("lee/PasswordHash");
  const Bytes keyValue = Read("lee/EncryptedKey");
  Bytes countTooHigh = digestValue;
  // Bytes 2 to 5 hold the count with the high byte first: 0x000F4241 is 1,000,001, one above the
  // highest count accepted.
  countTooHigh[2] = 0x00, countTooHigh[3] = 0x0F, countTooHigh[4] = 0x42, countTooHigh[5] = 0x41;  // 1,000,001
  struct Case {
    const char* what;
    Bytes digest;
  };
  // Each case leaves the key value intact and spoils the verifier alone. Offset 40 lies in the
  // derived bytes, 7 in the salt and 0 is the version; each lambda changes a copy, so the good
  // value stays available.
  const Case cases[] = {
      {"verifier changed", [&] { Bytes d = digestValue; d[40] ^= 1; return d; }()},
      {"salt of the verifier changed", [&] { Bytes d = digestValue; d[7] ^= 1; return d; }()},
      {"unknown format version", [&] { Bytes d = digestValue; d[0] ^= 1; return d; }()},
      {"iteration count above the bound", countTooHigh},
      {"older form of another password", Sha1("other")},
      {"neither form", Bytes(21, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both values are put back in each round, because the log-on of the round before rewrote the
    // verifier.
    Write("lee/PasswordHash", c.digest);
    Write("lee/EncryptedKey", keyValue);
    // A wrong password is tried first: it does not open the key value, so the spoiled verifier has
    // to stay as it is. Rewriting it here would let anyone set the password.
    EXPECT_EQ(AdministratorLogon("lee", "wrong", nullptr), -24);
    EXPECT_EQ(Read("lee/PasswordHash"), c.digest);
    ASSERT_EQ(AdministratorLogon("lee", "right", nullptr), MSUCCESS);
    EXPECT_EQ(Master(), master);
    EXPECT_EQ(Digest(), Sha1("right"));
    const Bytes rewritten = Read("lee/PasswordHash");
    EXPECT_EQ(rewritten.size(), 54u);
    EXPECT_NE(rewritten, c.digest);
    EXPECT_EQ(Read("lee/EncryptedKey"), keyValue);
    ASSERT_EQ(AdministratorLogon("lee", "right", nullptr), MSUCCESS);
    EXPECT_EQ(Read("lee/PasswordHash"), rewritten);  // it agrees now: nothing rewritten
  }
}

// Python's cryptography package wraps the master key under a count of its own: up to 1,000,000
// the key value opens, above it the value is refused before any derivation.
TEST_F(AdministratorLogonTest, StoredIterationCountIsAcceptedUpToAMillion) {
  ASSERT_EQ(AdministratorLogon("mia", "pw", nullptr), MSUCCESS);
  const Bytes master = Master();
  // Builds a key value in the stored layout: the two leading bytes, the count, the salt 0 to 15
  // and the wrapped key, 2 + 4 + 16 + 40 = 62 bytes. The script is passed inside double quotes, so
  // it may contain none itself, and its b'pw' has to match the password of the log-on above.
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC\n"
      "from cryptography.hazmat.primitives.keywrap import aes_key_wrap_with_padding\n"
      "n, salt, key = int(sys.argv[1]), bytes(range(16)), bytes.fromhex(sys.argv[2])\n"
      "kek = PBKDF2HMAC(hashes.SHA256(), 32, salt, n).derive(b'pw')\n"
      "print((bytes([1, 1]) + n.to_bytes(4, 'big') + salt + aes_key_wrap_with_padding(kek, key)).hex())\n";
  struct Case {
    uint32_t iterations;
    StatusCode expected;
  };
  // The highest accepted count and the one after it. The verifier keeps its own count and still
  // agrees with the password, so the refusal is -13, not -24.
  for (const Case& c : {Case{1000000, MSUCCESS}, Case{1000001, -13}}) {
    SCOPED_TRACE(c.iterations);
    const Bytes keyValue =
        FromHex(Shell("/usr/bin/python3 -c \"" + script + "\" " + std::to_string(c.iterations) + " " + Hex(master)));
    // Also catches a Python that did not run: Shell then returns an empty text and there are no
    // bytes to write.
    ASSERT_EQ(keyValue.size(), 62u);
    Write("mia/EncryptedKey", keyValue);
    EXPECT_EQ(AdministratorLogon("mia", "pw", nullptr), c.expected);
    EXPECT_EQ(Master(), c.expected == MSUCCESS ? master : Bytes(32, 0));
  }
}

// The log-on calls the hook after it has written the key value and before it writes the verifier.
// A negative status stops it there and becomes the log-on's own result.
StatusCode FailTheSecondWrite() { return -14; }
// SIGKILL cannot be caught, so the process ends with no cleanup between the two writes. The return
// only satisfies the hook's type.
StatusCode KillTheProcess() {
  raise(SIGKILL);
  return -1;
}

// A password change stopped between its two writes (the key value under the new password, the
// verifier still of the old one), by a failure or by the process being killed there: the new
// password logs on with the same master key and the verifier follows; the old one no longer does.
TEST_F(AdministratorLogonTest, PasswordChangeStoppedBetweenItsWritesKeepsTheKeyUnderTheNewPassword) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "failed");
    // A user for each way of stopping, so the second round also starts with a real first run.
    const std::string user = kill ? "nina" : "oscar";
    ASSERT_EQ(AdministratorLogon(user.c_str(), "old password", nullptr), MSUCCESS);
    const Bytes master = Master();
    const Bytes oldVerifier = Read(user + "/PasswordHash");
    const Bytes oldKey = Read(user + "/EncryptedKey");
    if (kill) {
      // Empties the output buffers before the fork, so the child holds no copy of pending text
      // that could be printed twice.
      std::fflush(nullptr);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Set in the child's memory only; the parent's hook stays unset and its later log-ons run
        // through.
        SetBetweenPasswordWritesHook(KillTheProcess);
        AdministratorLogon(user.c_str(), "old password", "new password");
        // Reached only if the hook did not kill the child. _exit leaves without running the
        // fixture's destructors or the rest of the tests, and the parent's check then fails with a
        // wait status of 3 * 256 = 768.
        _exit(3);
      }
      int wstatus = 0;
      ASSERT_EQ(waitpid(child, &wstatus, 0), child);
      ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;
    } else {
      SetBetweenPasswordWritesHook(FailTheSecondWrite);
      EXPECT_EQ(AdministratorLogon(user.c_str(), "old password", "new password"), -14);
      // The hook is global to the process, so leaving it set would stop the log-ons below as well.
      SetBetweenPasswordWritesHook(nullptr);
      EXPECT_EQ(Master(), Bytes(32, 0));
    }
    // These two checks pin the order of the writes: the key value first, then the verifier. The
    // other order would leave a verifier for the new password beside a key only the old one opens.
    ASSERT_EQ(Read(user + "/PasswordHash"), oldVerifier);
    ASSERT_NE(Read(user + "/EncryptedKey"), oldKey);

    EXPECT_EQ(AdministratorLogon(user.c_str(), "old password", nullptr), -13);  // the verifier agrees, the key does not
    // The new password opens the key value, so the log-on succeeds although the verifier
    // disagrees, and rewrites the verifier.
    ASSERT_EQ(AdministratorLogon(user.c_str(), "new password", nullptr), MSUCCESS);
    EXPECT_EQ(Master(), master);
    EXPECT_NE(Read(user + "/PasswordHash"), oldVerifier);
    ClearAdministratorState();
    ASSERT_EQ(AdministratorLogon(user.c_str(), "new password", nullptr), MSUCCESS);
    EXPECT_EQ(Master(), master);
    // The same password that gave -13 above now gives -24, since the verifier no longer accepts it
    // either.
    EXPECT_EQ(AdministratorLogon(user.c_str(), "old password", nullptr), -24);
  }
}

TEST_F(AdministratorLogonTest, EmptyPasswordsAndNamesThatLeaveTheirKeyAreRefusedBeforeTheRegistry) {
  struct Case {
    const char* user;
    const char* password;
  };
  // The user name becomes one step of a registry path, such as "carol/PasswordHash". Separators,
  // "." and ".." would lead to another key, and control characters are refused too. One of name
  // and password missing is an error; both missing selects the default account, as the next test
  // shows.
  const Case cases[] = {
      {"carol", ""}, {"carol", nullptr}, {"", "secret"}, {nullptr, "secret"}, {"a/b", "secret"}, {"a\\b", "secret"},
      {".", "secret"}, {"..", "secret"}, {"tab\there", "secret"}, {"bell\x07", "secret"}, {"del\x7f", "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user == nullptr ? "(null)" : c.user);
    EXPECT_EQ(AdministratorLogon(c.user, c.password, nullptr), -12);
  }
  // Has to be checked before the good log-on below, which creates the registry file.
  EXPECT_FALSE(std::filesystem::exists(root_.registryFile())) << "something was written to the registry";
  // Names with dots and spaces elsewhere work as before.
  EXPECT_EQ(AdministratorLogon("a.b c", "secret", nullptr), MSUCCESS);
  EXPECT_EQ(Read("a.b c/PasswordHash").size(), 54u);
}

TEST_F(AdministratorLogonTest, DefaultAccountComesFromSettingsWithFactoryValues) {
  // With neither name nor password given, the account comes from settings. None are stored in this
  // fresh registry, so the built-in values apply.
  ASSERT_EQ(AdministratorLogon(nullptr, nullptr, nullptr), MSUCCESS);
  TStaticString<80> name;
  ASSERT_EQ(GetAdministratorUserName(name), MSUCCESS);
  EXPECT_STREQ(name.CStr(), "IKEAdministrator");
  EXPECT_EQ(Digest(), Sha1("MirthOak"));
  EXPECT_EQ(Read("IKEAdministrator/PasswordHash").size(), 54u);
  ClearAdministratorState();
  EXPECT_EQ(AdministratorLogon("IKEAdministrator", "MirthOak", nullptr), MSUCCESS);

  // Written after a log-on has already run, so the next one passes only if the settings are read
  // again each time. Two empty strings select the default account just as two nulls do.
  WriteText("Administrator/DefaultUserName", "fieldadmin");
  WriteText("Administrator/DefaultPassword", "Quartz7");
  ASSERT_EQ(AdministratorLogon("", "", nullptr), MSUCCESS);
  ASSERT_EQ(GetAdministratorUserName(name), MSUCCESS);
  EXPECT_STREQ(name.CStr(), "fieldadmin");
  EXPECT_EQ(Digest(), Sha1("Quartz7"));
  EXPECT_EQ(AdministratorLogon("fieldadmin", "Quartz7", nullptr), MSUCCESS);
}

TEST_F(AdministratorLogonTest, PasswordChangeKeepsTheMasterKey) {
  ASSERT_EQ(AdministratorLogon("dave", "old password", nullptr), MSUCCESS);
  const Bytes master = Master();
  const Bytes keyValue = Read("dave/EncryptedKey");
  ASSERT_EQ(AdministratorLogon("dave", "old password", "new password"), MSUCCESS);
  EXPECT_EQ(Digest(), Sha1("new password"));
  // The same master key is wrapped again under a key from the new password, so the stored bytes
  // change while the key does not. What was encrypted under it stays readable.
  EXPECT_NE(Read("dave/EncryptedKey"), keyValue);
  ClearAdministratorState();
  EXPECT_EQ(AdministratorLogon("dave", "old password", nullptr), -24);
  ASSERT_EQ(AdministratorLogon("dave", "new password", nullptr), MSUCCESS);
  EXPECT_EQ(Master(), master);
}

// The older form as a previous version stored it, made with the openssl command: SHA-1 of the
// password, and the IV field followed by AES-256-CBC of the master key under the password
// repeated to 32 bytes (the cipher takes the IV field's first block).
TEST_F(AdministratorLogonTest, OlderFormIsAcceptedOnceAndRewritten) {
  struct Case {
    const char* user;
    std::string password;
    const char* newPassword;
  };
  // Covers how a password becomes 32 key bytes: one of eight characters is repeated four times, a
  // longer one is cut after 32, and a single character fills them all. The last case also changes
  // the password while the old form is taken over.
  const Case cases[] = {
      {"erin", "MirthOak", nullptr},
      {"frank", "a password longer than thirty-two characters", nullptr},
      {"grace", "x", "changed on take-over"},
  };
  // A fixed key, so the log-on has to recover this one; making a fresh master key would fail the
  // comparison.
  const Bytes master = FromHex("00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  const Bytes ivField = FromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    std::string passwordKey;
    for (std::size_t i = 0; i < 32; ++i) passwordKey += c.password[i % c.password.size()];
    // The master key is two whole AES blocks, so -nopad keeps the result at 32 bytes, or 64 hex
    // digits; padding would add a third block. "-c 64" keeps xxd's output on one line.
    const std::string cipher =
        Shell("printf '" + Hex(master) + "' | xxd -r -p | openssl enc -aes-256-cbc -nopad -K " +
            Hex(Bytes(passwordKey.begin(), passwordKey.end())) + " -iv " + Hex(Bytes(ivField.begin(), ivField.begin() + 16)) +
            " | xxd -p -c 64");
    ASSERT_EQ(cipher.size(), 64u) << cipher;
    Bytes oldKey = ivField;
    const Bytes encrypted = FromHex(cipher);
    // 32 bytes of IV field and 32 of ciphertext make the older form's 64 bytes, against 62 for the
    // new one.
    oldKey.insert(oldKey.end(), encrypted.begin(), encrypted.end());
    const std::string user = c.user;
    Write(user + "/PasswordHash", Sha1(c.password));
    Write(user + "/EncryptedKey", oldKey);

    ClearAdministratorState();
    // A wrong password must not trigger the conversion: the old form stays as it was.
    EXPECT_EQ(AdministratorLogon(c.user, "not it", nullptr), -24);
    EXPECT_EQ(Read(user + "/PasswordHash"), Sha1(c.password));

    ASSERT_EQ(AdministratorLogon(c.user, c.password.c_str(), c.newPassword), MSUCCESS);
    EXPECT_EQ(Master(), master);
    EXPECT_EQ(Read(user + "/PasswordHash").size(), 54u);
    EXPECT_EQ(Read(user + "/EncryptedKey").size(), 62u);
    const std::string now = c.newPassword != nullptr ? c.newPassword : c.password;
    ClearAdministratorState();
    // The stored values now have the new form, so this log-on shows that the rewritten values open
    // by themselves.
    ASSERT_EQ(AdministratorLogon(c.user, now.c_str(), nullptr), MSUCCESS);
    EXPECT_EQ(Master(), master);
    EXPECT_EQ(Digest(), Sha1(now));
  }
}

// The stored values recomputed by other implementations: PBKDF2 and RFC 5649 key unwrap with
// Python's cryptography package, and the unwrap once more with the openssl command.
TEST_F(AdministratorLogonTest, KeyChainRecomputedIndependently) {
  const char* password = "correct horse battery";
  ASSERT_EQ(AdministratorLogon("heidi", password, nullptr), MSUCCESS);
  const Bytes digestValue = Read("heidi/PasswordHash");
  const Bytes keyValue = Read("heidi/EncryptedKey");
  ASSERT_EQ(keyValue.size(), 62u);
  // Prints the verdict on the verifier, then the unwrapped master key and the wrapping key in hex.
  // Salt and count are read from the stored values, so the test checks the layout along with the
  // arithmetic.
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC\n"
      "from cryptography.hazmat.primitives.keywrap import aes_key_unwrap_with_padding\n"
      "pw, d, k = sys.argv[1].encode(), bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])\n"
      "def derive(v): return PBKDF2HMAC(hashes.SHA256(), 32, v[6:22], int.from_bytes(v[2:6], 'big')).derive(pw)\n"
      "kek = derive(k)\n"
      "print(('ok' if derive(d) == d[22:] else 'bad'), aes_key_unwrap_with_padding(kek, k[22:]).hex(), kek.hex())\n";
  // The password contains spaces and is therefore in single quotes. Standard error is joined in so
  // that a Python error appears in the failure message.
  const std::string out = Shell("/usr/bin/python3 -c \"" + script + "\" '" + password + "' " + Hex(digestValue) + " " +
                              Hex(keyValue) + " 2>&1");
  ASSERT_EQ(out.substr(0, 3), "ok ") << out;
  EXPECT_EQ(out.substr(3, 64), Hex(Master())) << out;
  // "ok " takes 3 characters, the master key 64 and a space 1, so the wrapping key starts at 68.
  const std::string kek = out.substr(68);
  ASSERT_EQ(kek.size(), 64u) << out;

  const std::string salt = Hex(Bytes(keyValue.begin() + 6, keyValue.begin() + 22));
  // openssl prints the derived key in upper case with colons between the bytes; the two tr
  // commands bring it to the form Python printed. The count is fixed at the 100000 that a first
  // run stores.
  EXPECT_EQ(Shell("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt 'pass:" + std::string(password) +
                "' -kdfopt hexsalt:" + salt + " -kdfopt iter:100000 PBKDF2 | tr -d ':' | tr A-F a-f"),
            kek);
  // Besides the wrapped bytes, openssl has to be given the four-byte initial value that RFC 5649
  // defines, and the unwrap checks it.
  EXPECT_EQ(Shell("printf '" + Hex(Bytes(keyValue.begin() + 22, keyValue.end())) +
                "' | xxd -r -p | openssl enc -d -id-aes256-wrap-pad -K " + kek + " -iv A65959A6 | xxd -p -c 64"),
            Hex(Master()));
}

TEST_F(AdministratorLogonTest, StoreKeyIsNameXorMasterKeyAndNameIsMadeOnlyWhenMissingOrShort) {
  ASSERT_EQ(AdministratorLogon("ivan", "pw", nullptr), MSUCCESS);
  const Bytes master = Master();
  uint8_t key[32];
  ASSERT_EQ(GetStoreKey(ByteArray(key, 32)), MSUCCESS);  // missing: made
  const Bytes name = Read("Name");
  ASSERT_EQ(name.size(), 32u);
  // "Name" alone does not give the store key: it has to be combined with the master key, which
  // takes a log-on to recover.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(key[i], name[i] ^ master[i]);
  uint8_t again[32];
  ASSERT_EQ(GetStoreKey(ByteArray(again, 32)), MSUCCESS);  // present: kept
  EXPECT_EQ(0, std::memcmp(key, again, 32));
  EXPECT_EQ(Read("Name"), name);
  // A value that is too long is replaced just like one that is too short. The new one also differs
  // from the first, so each replacement changes the store key.
  for (const Bytes& wrong : {Bytes(16, 7), Bytes(33, 7)}) {
    Write("Name", wrong);
    ASSERT_EQ(GetStoreKey(ByteArray(again, 32)), MSUCCESS);
    EXPECT_EQ(Read("Name").size(), 32u);
    EXPECT_NE(Read("Name"), name);
  }
}

TEST_F(AdministratorLogonTest, CreatePolicyStoreActions) {
  ASSERT_EQ(AdministratorLogon("judy", "pw", nullptr), MSUCCESS);
  struct Case {
    std::vector<int> reasons;
    std::vector<StatusCode> statuses;
    StatusCode expected;
    std::size_t calls;
  };
  // Reason 1 gives up at once with -3, whatever status the store returned. Reasons 2 to 4 lead to
  // one more try that starts clean, and if that fails too its status is the result. The case that
  // opens comes first on purpose: it settles the first log-on, while a failure before it would
  // remove the account.
  const Case cases[] = {
      {{0}, {}, MSUCCESS, 1},
      {{1}, {-12}, -3, 1},
      {{2, 0}, {-13}, MSUCCESS, 2},
      {{3, 0}, {-5}, MSUCCESS, 2},
      {{4, 4}, {-12, -12}, -12, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reasons[0]);
    FakeStore fake;
    fake.reasons = c.reasons;
    fake.statuses = c.statuses;
    TRefPointer<RefCountedObject> store;
    EXPECT_EQ(CreatePolicyStore(fake, nullptr, store), c.expected);
    ASSERT_EQ(fake.calls.size(), c.calls);
    EXPECT_EQ(fake.calls[0].name, "VPNIKE_judy");
    EXPECT_EQ(fake.calls[0].startClean, 0);
    if (c.calls == 2) {
      EXPECT_EQ(fake.calls[1].startClean, 1);
      // Starting clean replaces the store, not its key, so the fresh store opens under the same
      // key next time.
      EXPECT_EQ(fake.calls[1].key, fake.calls[0].key);
    }
    // The fake leaves an object in the reference even when it fails, so this shows that the caller
    // drops it.
    EXPECT_EQ(store.Get() != nullptr, c.expected == MSUCCESS);
  }
  // "Name" deleted between runs: the key changes, the store reports a wrong key, the start fails.
  FakeStore first;
  TRefPointer<RefCountedObject> store;
  ASSERT_EQ(CreatePolicyStore(first, nullptr, store), MSUCCESS);
  // The master key in memory is unchanged, but a new "Name" will be made, so the XOR of the two
  // gives another store key.
  DeleteName();
  FakeStore second;
  second.reasons = {1};
  EXPECT_EQ(CreatePolicyStore(second, nullptr, store), -3);
  EXPECT_NE(second.calls[0].key, first.calls[0].key);
}

// A first log-on that cannot finish leaves no account: neither when its password cannot be stored
// nor when its policy store cannot be made (then the store key it made goes too). An account that
// was there before keeps its values whatever its store does.
TEST_F(AdministratorLogonTest, AFailedFirstLogOnLeavesNoAccountBehind) {
  SetBetweenPasswordWritesHook([]() -> StatusCode { return MERR_IO; });
  EXPECT_EQ(AdministratorLogon("newcomer", "first password", nullptr), MERR_IO);
  SetBetweenPasswordWritesHook(nullptr);
  EXPECT_TRUE(Read("newcomer/EncryptedKey").empty()) << "the key value written before the failure";
  EXPECT_TRUE(Read("newcomer/PasswordHash").empty());

  // No store key exists yet. Without this check, the one found gone below could not be put down to
  // this log-on.
  ASSERT_TRUE(Read("Name").empty());
  ASSERT_EQ(AdministratorLogon("newcomer", "second password", nullptr), MSUCCESS) << "a first log-on again";
  ASSERT_FALSE(Read("newcomer/EncryptedKey").empty());
  FakeStore unopenable;
  unopenable.reasons = {1};  // a wrong key: no start afresh
  TRefPointer<RefCountedObject> store;
  EXPECT_EQ(CreatePolicyStore(unopenable, nullptr, store), MERR_CREATE_FAILED);
  // A first log-on stays provisional until its policy store has opened; the failure takes back
  // both account values and the store key.
  EXPECT_TRUE(Read("newcomer/EncryptedKey").empty());
  EXPECT_TRUE(Read("newcomer/PasswordHash").empty());
  EXPECT_TRUE(Read("Name").empty()) << "the store key this log-on made";

  // An account whose first log-on ended with its store stays, and so does the store key.
  ASSERT_EQ(AdministratorLogon("settled", "its password", nullptr), MSUCCESS);
  FakeStore opens;
  ASSERT_EQ(CreatePolicyStore(opens, nullptr, store), MSUCCESS);
  const Bytes keyValue = Read("settled/EncryptedKey");
  const Bytes name = Read("Name");
  ASSERT_FALSE(keyValue.empty());
  // No longer a first log-on, since the store opened once for this account. The failure that
  // follows therefore must not remove anything.
  ASSERT_EQ(AdministratorLogon("settled", "its password", nullptr), MSUCCESS);
  FakeStore fails;
  fails.reasons = {1};
  EXPECT_EQ(CreatePolicyStore(fails, nullptr, store), MERR_CREATE_FAILED);
  EXPECT_EQ(Read("settled/EncryptedKey"), keyValue);
  EXPECT_FALSE(Read("settled/PasswordHash").empty());
  EXPECT_EQ(Read("Name"), name);
}

// A folder of its own size (a tmpfs of a few pages), filled up by a file of the test's: a store
// commit there fails on the first bytes of its temporary file. Unmounted on every way out.
class FullFolder {
 public:
  // Mounting needs root; if it fails, no filler is written and mounted() tells the test so.
  explicit FullFolder(const std::string& path) : path_(path) {
    std::filesystem::create_directories(path_);
    mounted_ = ::mount("kv-full", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0700") == 0;
    if (!mounted_) return;
    std::ofstream filler(path_ + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    // The 16k folder holds four pages, while the loop offers up to 64 blocks. Flushing after each
    // block makes the full folder show at once: the stream goes bad and the next write ends the
    // loop.
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
  }
  ~FullFolder() {
    // Detaching works even while a file in the folder is still open, so the mount does not outlive
    // the test.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void MakeRoom() { std::filesystem::remove(path_ + "/filler"); }
  // The whole set of names is compared, so any extra file, such as a leftover temporary one, fails
  // the test.
  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.insert(entry.path().filename().string());
    return names;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// A first log-on whose store cannot be committed (its folder is full) leaves nothing: no file
// beside the filler, no account and no store key. With room again, the same log-on makes its
// store and keeps the account.
TEST_F(AdministratorLogonTest, AFirstLogOnWhoseStoreCannotBeCommittedLeavesNoFileAndNoAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a full folder";
  // Declared before the store and thus unmounted after the store is released, yet before the
  // fixture removes its root.
  FullFolder folder(root_.path() + "/full");
  ASSERT_TRUE(folder.mounted());
  // The setting is a device path, resolved below the temporary root, so it names the folder
  // mounted above.
  WriteText("SSFFileLocation", "\\full\\");
  ASSERT_EQ(folder.Listing(), std::set<std::string>{"filler"});

  ASSERT_EQ(AdministratorLogon("newcomer", "first password", nullptr), MSUCCESS);
  C_PolicyStoreFactory factory;
  TRefPointer<RefCountedObject> store;
  // The log-on itself succeeded because the registry lies outside the full folder; the failure
  // comes only when the real store commits its file.
  EXPECT_LT(CreatePolicyStore(factory, nullptr, store), 0);
  EXPECT_FALSE(store);
  EXPECT_EQ(folder.Listing(), std::set<std::string>{"filler"}) << "what the failed commit wrote stays";
  EXPECT_TRUE(Read("newcomer/EncryptedKey").empty());
  EXPECT_TRUE(Read("newcomer/PasswordHash").empty());
  EXPECT_TRUE(Read("Name").empty());

  folder.MakeRoom();
  ASSERT_EQ(AdministratorLogon("newcomer", "second password", nullptr), MSUCCESS) << "a first log-on again";
  ASSERT_EQ(CreatePolicyStore(factory, nullptr, store), MSUCCESS);
  store.Reset();
  // The filler was removed by MakeRoom, so the store's file has to be alone: the commit leaves no
  // temporary file behind.
  EXPECT_EQ(folder.Listing(), std::set<std::string>{"VPNIKE_newcomer.ssf"});
  EXPECT_FALSE(Read("newcomer/EncryptedKey").empty());
  EXPECT_FALSE(Read("Name").empty());
}

TEST(AdministratorPolicyHooks, ErrorActionAndPassthrough) {
  // Action 1 is the retry with a clean store, action 2 is giving up, as CreatePolicyStoreActions
  // shows for reasons 1 to 4. The seventh entry is not reached by the loop; -1 is checked on its
  // own line.
  const int actions[] = {2, 2, 1, 1, 1, 2, 2};  // reasons 0 to 5, and -1
  for (int reason = 0; reason <= 5; ++reason) EXPECT_EQ(GetSecureStoreErrorAction(reason), actions[reason]) << reason;
  EXPECT_EQ(GetSecureStoreErrorAction(-1), 2);
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  // The range runs one below and two above the accepted reasons 0 and 1, so both edges are
  // checked.
  for (int reason = -1; reason <= 3; ++reason)
    EXPECT_EQ(AllowPassthrough(reason, ConstByteArray(mac, 6)), reason == 0 || reason == 1) << reason;
}

}  // namespace
