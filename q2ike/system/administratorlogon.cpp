// The administrator log-on and the policy store's key (see the header for the stored form).
#include "q2ike/system/administratorlogon.h"

#include <cstring>
#include <string>

#include "mcrypto/cbcengine.h"
#include "mcrypto/cipherkey.h"
#include "mcrypto/cryptolib.h"
#include "mlib/bytearraystream.h"
#include "mlib/log.h"
#include "mlib/module.h"
#include "mlib/registry.h"

namespace q2ikesystem {

namespace {

constexpr uint32_t kSaltLength = 16;
constexpr uint32_t kVerifierLength = 32;
constexpr uint32_t kWrappedLength = 40;
constexpr uint32_t kHeaderLength = 6 + kSaltLength;
constexpr uint32_t kDigestValueLength = kHeaderLength + kVerifierLength;  // 54
constexpr uint32_t kKeyValueLength = kHeaderLength + kWrappedLength;      // 62
constexpr uint32_t kOldDigestLength = 20;
constexpr uint32_t kOldKeyValueLength = 64;
constexpr uint8_t kFormatVersion = 1;
constexpr uint8_t kKdfPbkdf2Sha256 = 1;
// Ten times the count we store: a tampered count cannot slow the log-on much further.
constexpr uint32_t kMaxIterations = 1000000;
constexpr uint32_t kMaxPasswordLength = 1024;
constexpr uint32_t kMaxRegistryPath = 255;
constexpr std::int32_t kWrongPassword = -24;

struct AdministratorState {
  char userName[kMaxAdministratorUserName + 1] = {};
  uint8_t passwordDigest[kPasswordDigestLength] = {};
  uint8_t masterKey[kMasterKeyLength] = {};
  bool newAccount = false;      // this log-on made the account
  bool madeStoreName = false;   // this log-on made the store key's "Name"
};
AdministratorState g_state;
PasswordWriteHook g_betweenPasswordWrites = nullptr;

mCrypto::CryptoLib* Crypto() { return mCrypto::CryptoLib::m_grpInstance.Get(); }

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// A name that would change the registry path ("%s/...") or the store file's name is refused.
bool IsAcceptableUserName(const char* name) {
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const auto ch = static_cast<unsigned char>(*p);
    if (ch == '/' || ch == '\\' || ch < 0x20 || ch == 0x7F) return false;
  }
  return true;
}

StatusCode ValuePath(const char* userName, const char* suffix, TString& path) {
  path.Clear();
  StatusCode status = path.Append(userName, static_cast<uint32_t>(std::strlen(userName)));
  if (status >= 0) status = path.Append(suffix, static_cast<uint32_t>(std::strlen(suffix)));
  return status;
}

ConstByteArray TextBytes(const char* text) {
  return ConstByteArray(text, static_cast<uint32_t>(std::strlen(text)));
}

uint32_t LoadU32BE(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The header of a stored value: version, KDF, iterations, salt. -13 when it is not ours.
StatusCode ParseHeader(const ByteArray& value, uint32_t& iterations, ConstByteArray& salt) {
  const uint8_t* p = value.Data();
  if (value.Size() < kHeaderLength || p[0] != kFormatVersion || p[1] != kKdfPbkdf2Sha256) return MERR_MALFORMED;
  iterations = LoadU32BE(p + 2);
  if (iterations == 0 || iterations > kMaxIterations) return MERR_MALFORMED;
  salt = ConstByteArray(p + 6, kSaltLength);
  return MSUCCESS;
}

StatusCode MakeHeader(uint8_t* p) {
  p[0] = kFormatVersion;
  p[1] = kKdfPbkdf2Sha256;
  StoreU32BE(kDefaultKdfIterations, p + 2);
  return Crypto()->GetRandomBytes(ByteArray(p + 6, kSaltLength));
}

// The verifier and the key-wrapping key come from separate salts, so neither gives the other.
StatusCode Derive(const char* password, const ByteArray& salt, uint32_t iterations, const ByteArray& out) {
  return Crypto()->DeriveKeyPBKDF2SHA256(TextBytes(password), salt, iterations, out);
}

// The password's SHA-1, kept in memory for the IKE RPC's log-on.
StatusCode DigestPassword(const char* password) {
  uint8_t digest[kPasswordDigestLength];
  ByteArray view(digest, sizeof digest);
  StatusCode status = Crypto()->Hash(mCrypto::kHashSHA1, TextBytes(password), view);
  if (status >= 0 && view.Size() != kPasswordDigestLength) status = MERR_FAILED;
  if (status >= 0) std::memcpy(g_state.passwordDigest, digest, sizeof digest);
  SecureZero(digest, sizeof digest);
  return status;
}

// Checks the password against a stored digest value of either form. -24 when it differs.
StatusCode CheckPassword(const char* password, const ByteArray& stored) {
  if (stored.Size() == kOldDigestLength) {
    return mCrypto::CryptoLib::EqualInConstantTime(stored, ConstByteArray(g_state.passwordDigest, kPasswordDigestLength))
               ? MSUCCESS
               : kWrongPassword;
  }
  if (stored.Size() != kDigestValueLength) return MERR_TOO_LARGE;
  uint32_t iterations = 0;
  ConstByteArray salt;
  StatusCode status = ParseHeader(stored, iterations, salt);
  if (status < 0) return status;
  uint8_t verifier[kVerifierLength];
  ZeroizingByteArray view(verifier, sizeof verifier);
  if ((status = Derive(password, salt, iterations, view)) < 0) return status;
  return mCrypto::CryptoLib::EqualInConstantTime(view, ConstByteArray(stored.Data() + kHeaderLength, kVerifierLength))
             ? MSUCCESS
             : kWrongPassword;
}

// The older key value: 32-byte IV field, then the master key in AES-256-CBC under the password
// repeated to 32 bytes. The cipher takes one block of IV: the field's first 16 bytes.
StatusCode UnwrapOldKeyValue(const char* password, const ByteArray& stored) {
  uint8_t passwordKey[32];
  ZeroizingByteArray keyView(passwordKey, sizeof passwordKey);
  const std::size_t n = std::strlen(password);
  for (std::size_t i = 0; i < sizeof passwordKey; ++i) passwordKey[i] = static_cast<uint8_t>(password[i % n]);
  TRefPointer<mCrypto::CipherKey> rpKey;
  StatusCode status = Crypto()->CreateCipherKey(rpKey, mCrypto::kCipherAES, keyView);
  if (status < 0) return status;
  StatusCode made = MSUCCESS;
  ExpandingByteArrayOutputStream out(made, 48, 0, true);
  if (made < 0) return made;
  TAutoPointer<mCrypto::CipherEngine> apEngine;
  if ((status = rpKey->CreateDecryptionEngine(apEngine, ConstByteArray(stored.Data(), 16), out)) < 0) return status;
  if ((status = apEngine->Write(ConstByteArray(stored.Data() + 32, 32))) < 0) return status;
  if ((status = apEngine->Complete()) < 0) return status;
  const ConstByteArray plain = out.GetByteArray();
  if (plain.Size() != kMasterKeyLength) return MERR_MALFORMED;
  std::memcpy(g_state.masterKey, plain.Data(), kMasterKeyLength);
  return MSUCCESS;
}

StatusCode UnwrapKeyValue(const char* password, const ByteArray& stored) {
  if (stored.Size() == kOldKeyValueLength) return UnwrapOldKeyValue(password, stored);
  if (stored.Size() != kKeyValueLength) return MERR_TOO_LARGE;
  uint32_t iterations = 0;
  ConstByteArray salt;
  StatusCode status = ParseHeader(stored, iterations, salt);
  if (status < 0) return status;
  uint8_t kek[32];
  ZeroizingByteArray kekView(kek, sizeof kek);
  if ((status = Derive(password, salt, iterations, kekView)) < 0) return status;
  uint8_t plain[kWrappedLength];
  ZeroizingByteArray plainBuffer(plain, sizeof plain);
  ByteArray plainView(plain, sizeof plain);
  status = Crypto()->UnwrapKeyWithPadding(kekView, ConstByteArray(stored.Data() + kHeaderLength, kWrappedLength),
                                          plainView);
  if (status < 0) return MERR_MALFORMED;
  if (plainView.Size() != kMasterKeyLength) return MERR_MALFORMED;
  std::memcpy(g_state.masterKey, plain, kMasterKeyLength);
  return MSUCCESS;
}

// The module key, opened for changes; null when it cannot be opened.
HKEY OpenModuleKey() {
  std::u16string path;
  for (const char* p = kProductKeyPath; *p != '\0'; ++p) path += *p == '/' ? u'\\' : static_cast<char16_t>(*p);
  path += u'\\';
  const TConstString& module = GetModuleName();
  for (uint32_t i = 0; i < module.Length(); ++i)
    path += static_cast<char16_t>(static_cast<unsigned char>(module.GetBuffer()[i]));
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

// Removes the account of the user (its two values and its key below the module key), as a
// first log-on that could not finish leaves it: the next log-on of the name is a first one again.
void RemoveAccount(const char* userName) {
  HKEY moduleKey = OpenModuleKey();
  if (moduleKey == nullptr) return;
  std::u16string user;
  for (const char* p = userName; *p != '\0'; ++p) user += static_cast<char16_t>(static_cast<unsigned char>(*p));
  HKEY userKey = nullptr;
  if (RegOpenKeyExW(moduleKey, user.c_str(), 0, KEY_ALL_ACCESS, &userKey) == ERROR_SUCCESS) {
    RegDeleteValueW(userKey, u"EncryptedKey");
    RegDeleteValueW(userKey, u"PasswordHash");
    RegCloseKey(userKey);
    RegDeleteKeyW(moduleKey, user.c_str());
  }
  RegCloseKey(moduleKey);
}

void RemoveStoreName() {
  HKEY moduleKey = OpenModuleKey();
  if (moduleKey == nullptr) return;
  RegDeleteValueW(moduleKey, u"Name");
  RegCloseKey(moduleKey);
}

// Writes the verifier of the password as the digest value of the user.
StatusCode StoreVerifier(const char* userName, const char* password) {
  TStaticString<kMaxRegistryPath + 1> path;
  uint8_t digestValue[kDigestValueLength];
  StatusCode status = MakeHeader(digestValue);
  if (status < 0) return status;
  if ((status = Derive(password, ConstByteArray(digestValue + 6, kSaltLength), kDefaultKdfIterations,
                       ByteArray(digestValue + kHeaderLength, kVerifierLength))) < 0)
    return status;
  if ((status = ValuePath(userName, "/PasswordHash", path)) < 0) return status;
  return WriteRegistryBinary(path, ConstByteArray(digestValue, kDigestValueLength));
}

// Stores the master key under the password: the wrapped key first, then the verifier. A log-on
// that finds the new key value with the old verifier is decided by the key value.
StatusCode StorePassword(const char* userName, const char* password) {
  TStaticString<kMaxRegistryPath + 1> path;
  uint8_t keyValue[kKeyValueLength];
  ZeroizingByteArray keyWipe(keyValue, sizeof keyValue);
  StatusCode status = MakeHeader(keyValue);
  if (status < 0) return status;
  {
    uint8_t kek[32];
    ZeroizingByteArray kekView(kek, sizeof kek);
    if ((status = Derive(password, ConstByteArray(keyValue + 6, kSaltLength), kDefaultKdfIterations, kekView)) < 0)
      return status;
    ByteArray wrapped(keyValue + kHeaderLength, kWrappedLength);
    status = Crypto()->WrapKeyWithPadding(kekView, ConstByteArray(g_state.masterKey, kMasterKeyLength), wrapped);
    if (status < 0) return status;
    if (wrapped.Size() != kWrappedLength) return MERR_FAILED;
  }
  if ((status = ValuePath(userName, "/EncryptedKey", path)) < 0) return status;
  if ((status = WriteRegistryBinary(path, ConstByteArray(keyValue, kKeyValueLength))) < 0) return status;
  if (g_betweenPasswordWrites != nullptr && (status = g_betweenPasswordWrites()) < 0) return status;
  if ((status = StoreVerifier(userName, password)) < 0) return status;
  return DigestPassword(password);
}

// A setting of the default account, or its factory value when the setting is missing or empty.
void ReadSetting(const char* setting, const char* factory, TZeroizingString& value) {
  StatusCode status = MSUCCESS;
  TStaticString<kMaxPasswordLength + 1> read;
  if (ReadRegistryString(TStringRef(setting), read) >= 0 && read.Length() != 0) {
    status = value.Assign(read);
  } else {
    status = value.Assign(TStringRef(factory));
  }
  SecureZero(read.GetBuffer(), read.Capacity());
  if (status < 0) value.Clear();
}

}  // namespace

namespace {

StatusCode Logon(const char* userName, const char* password, const char* newPassword) {
  if (Crypto() == nullptr) return MERR_WRONG_STATE;
  TZeroizingString defaultName;
  TZeroizingString defaultPassword;
  if (IsEmpty(userName) && IsEmpty(password)) {
    ReadSetting(kDefaultUserNameSetting, kFactoryUserName, defaultName);
    ReadSetting(kDefaultPasswordSetting, kFactoryPassword, defaultPassword);
    userName = defaultName.CStr();
    password = defaultPassword.CStr();
  }
  if (userName == nullptr) userName = "";
  // An empty password would leave a store that can never be opened again.
  if (IsEmpty(password) || IsEmpty(userName) || !IsAcceptableUserName(userName)) return MERR_INVALID_ARGUMENT;
  if (std::strlen(password) > kMaxPasswordLength || (newPassword != nullptr && std::strlen(newPassword) > kMaxPasswordLength))
    return MERR_INVALID_ARGUMENT;

  CopyString(g_state.userName, userName);
  TStaticString<kMaxRegistryPath + 1> path;
  StatusCode status = ValuePath(userName, "/PasswordHash", path);
  if (status < 0) return status;
  uint8_t storedDigest[kDigestValueLength];
  ZeroizingByteArray digestWipe(storedDigest, sizeof storedDigest);
  ByteArray digestValue(storedDigest, sizeof storedDigest);
  status = ReadRegistryBinary(path, digestValue);
  if (status == MERR_NOT_FOUND) {
    // First run: a new master key, stored under the password given (a new password is ignored).
    // A first log-on that fails leaves no account behind.
    if ((status = Crypto()->GetRandomBytes(ByteArray(g_state.masterKey, kMasterKeyLength))) < 0) return status;
    if ((status = StorePassword(userName, password)) < 0) {
      RemoveAccount(userName);
      return status;
    }
    g_state.newAccount = true;
    return MSUCCESS;
  }
  if (status < 0) return status;
  if ((status = DigestPassword(password)) < 0) return status;

  uint8_t storedKey[kOldKeyValueLength];
  ZeroizingByteArray keyWipe(storedKey, sizeof storedKey);
  ByteArray keyValue(storedKey, sizeof storedKey);
  if ((status = ValuePath(userName, "/EncryptedKey", path)) < 0) return status;
  if ((status = ReadRegistryBinary(path, keyValue)) < 0) return status;
  const bool oldDigest = digestValue.Size() == kOldDigestLength;
  const bool oldKey = keyValue.Size() == kOldKeyValueLength;

  if (oldKey) {
    // The older key value has no integrity check of its own: the verifier decides.
    if ((status = CheckPassword(password, digestValue)) < 0) return status;
    if ((status = UnwrapKeyValue(password, keyValue)) < 0) return status;
  } else {
    // The key wrap authenticates what it unwraps, so the key value decides. A verifier that
    // disagrees with a key value that unwraps is left from a password change that stopped
    // between its two writes: the key value holds the newer password.
    const StatusCode unwrapped = UnwrapKeyValue(password, keyValue);
    if (unwrapped < 0 && unwrapped != MERR_MALFORMED) return unwrapped;
    const StatusCode checked = CheckPassword(password, digestValue);
    if (unwrapped < 0) return checked >= 0 ? MERR_MALFORMED : kWrongPassword;
    if (checked < 0 && IsEmpty(newPassword)) {
      LogWarning(GetGlobalLog(), 0, "The password verifier of '%s' does not match its key value; it is rewritten",
                 userName);
      if ((status = StoreVerifier(userName, password)) < 0) return status;
      return MSUCCESS;
    }
  }

  if (!IsEmpty(newPassword)) return StorePassword(userName, newPassword);
  if (oldDigest || oldKey) return StorePassword(userName, password);
  return MSUCCESS;
}

}  // namespace

StatusCode AdministratorLogon(const char* userName, const char* password, const char* newPassword) {
  // Nothing of an earlier log-on outlives this one, and a refused log-on leaves nothing behind.
  ClearAdministratorState();
  const StatusCode status = Logon(userName, password, newPassword);
  if (status < 0) ClearAdministratorState();
  return status;
}

void SetBetweenPasswordWritesHook(PasswordWriteHook hook) { g_betweenPasswordWrites = hook; }

void ClearAdministratorState() { SecureZero(&g_state, sizeof g_state); }

StatusCode GetAdministratorUserName(TString& name) { return name.Assign(TStringRef(g_state.userName)); }

ConstByteArray GetAdministratorPasswordHash() { return ConstByteArray(g_state.passwordDigest, kPasswordDigestLength); }

ConstByteArray GetMasterKey() { return ConstByteArray(g_state.masterKey, kMasterKeyLength); }

StatusCode GetPolicyStoreName(TString& name) {
  StatusCode status = name.Assign(TStringRef("VPNIKE_"));
  if (status >= 0) status = name.Append(TStringRef(g_state.userName));
  return status;
}

StatusCode GetStoreKey(const ByteArray& key) {
  if (key.Size() != kStoreKeyLength) return MERR_INVALID_ARGUMENT;
  ByteArray read(key.Data(), kStoreKeyLength);
  StatusCode status = ReadRegistryBinary(TStringRef("Name"), read);
  if (status == MERR_NOT_FOUND || (status >= 0 && read.Size() != kStoreKeyLength) || status == MERR_TOO_LARGE) {
    const bool missing = status == MERR_NOT_FOUND;
    if ((status = FillRandom(key)) < 0) return status;
    if (WriteRegistryBinary(TStringRef("Name"), key) >= 0 && missing) g_state.madeStoreName = true;
  } else if (status < 0) {
    return status;
  }
  for (uint32_t i = 0; i < kStoreKeyLength; ++i) key.Data()[i] ^= g_state.masterKey[i];
  return MSUCCESS;
}

namespace {

StatusCode OpenPolicyStore(PolicyStoreFactory& factory, EventQueue* queue, TRefPointer<RefCountedObject>& store) {
  TStaticString<kMaxAdministratorUserName + 16> name;
  StatusCode status = GetPolicyStoreName(name);
  if (status < 0) return status;
  uint8_t keyBytes[kStoreKeyLength];
  ZeroizingByteArray key(keyBytes, sizeof keyBytes);
  if ((status = GetStoreKey(key)) < 0) return status;
  int reason = 0;
  status = factory.Create(name, key, queue, 0, reason, store);
  if (status >= 0) return MSUCCESS;
  store.Reset();
  if (GetSecureStoreErrorAction(reason) == DESTROY_CURRENT_SECURE_STORE_AND_START_CLEAN) {
    LogInfo(GetGlobalLog(), 78467742, "-- Action to take: DESTROY_CURRENT_SECURE_STORE_AND_START_CLEAN.");
    status = factory.Create(name, key, queue, 1, reason, store);
    if (status < 0) store.Reset();
    if (status < 0) return status;
    return MSUCCESS;
  }
  LogWarning(GetGlobalLog(), 74246046, "-- Action to take: TAKE_NO_ACTION.");
  return MERR_CREATE_FAILED;
}

}  // namespace

StatusCode CreatePolicyStore(PolicyStoreFactory& factory, EventQueue* queue, TRefPointer<RefCountedObject>& store) {
  const StatusCode status = OpenPolicyStore(factory, queue, store);
  // The first log-on of an account ends with its store: one without a store leaves no account,
  // and no store key made for it.
  if (status < 0 && g_state.newAccount) {
    RemoveAccount(g_state.userName);
    if (g_state.madeStoreName) RemoveStoreName();
  }
  g_state.newAccount = false;
  g_state.madeStoreName = false;
  return status;
}

int GetSecureStoreErrorAction(int reason) {
  return reason >= 2 && reason <= 4 ? DESTROY_CURRENT_SECURE_STORE_AND_START_CLEAN : TAKE_NO_ACTION;
}

bool AllowPassthrough(int reason, const ByteArray& /*hardwareAddress*/) { return reason == 0 || reason == 1; }

StatusCode FillRandom(const ByteArray& bytes) {
  if (Crypto() == nullptr) return MERR_WRONG_STATE;
  return Crypto()->GetRandomBytes(bytes);
}

}  // namespace q2ikesystem
