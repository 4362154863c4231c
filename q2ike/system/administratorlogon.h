// The administrator log-on of the IKE service: the account's password check, the master key kept
// wrapped under the password in the registry, the policy store's name and key, and the opening
// of the policy store with the action chosen for a store that cannot be opened. Also the
// service's two small policy hooks (store error action, passthrough).
//
// Stored form (REG_BINARY below the module key; %s is the user name):
//   "%s/PasswordHash": 1 version (1), 1 KDF (1 = PBKDF2-HMAC-SHA-256), 4 iterations (big-endian),
//                      16 salt, 32 verifier                                       = 54 bytes
//   "%s/EncryptedKey": 1 version (1), 1 KDF, 4 iterations, 16 salt, 40 master key wrapped with
//                      AES-256 key wrap with padding under the derived key          = 62 bytes
// The older forms (a 20-byte SHA-1 of the password; a 32-byte IV field and the master key in
// AES-256-CBC under the password repeated to 32 bytes) are accepted once and rewritten.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/refcount.h"

class EventQueue;

namespace q2ikesystem {

inline constexpr uint32_t kMaxAdministratorUserName = 64;
inline constexpr uint32_t kPasswordDigestLength = 20;
inline constexpr uint32_t kMasterKeyLength = 32;
inline constexpr uint32_t kStoreKeyLength = 32;
inline constexpr uint32_t kDefaultKdfIterations = 100000;

// Settings of the default account (module key values, REG_SZ) and their factory values.
inline constexpr const char* kDefaultUserNameSetting = "Administrator/DefaultUserName";
inline constexpr const char* kDefaultPasswordSetting = "Administrator/DefaultPassword";
inline constexpr const char* kFactoryUserName = "IKEAdministrator";
inline constexpr const char* kFactoryPassword = "MirthOak";

enum E_SecureStoreErrorAction : int {
  DESTROY_CURRENT_SECURE_STORE_AND_START_CLEAN = 1,
  TAKE_NO_ACTION = 2,
};

// The opening of the policy store, which the store object provides; tests put a fake here.
class PolicyStoreFactory {
 public:
  virtual ~PolicyStoreFactory() = default;
  // Opens (startClean 0) or opens with recovery (startClean 1) the named store under the key; on
  // failure gives a negative status and the store's failure reason (1 wrong key, 2 file invalid,
  // 3 file missing, 4 incompatible version) and may leave a reference in store.
  virtual StatusCode Create(const TConstString& name, const ByteArray& key, EventQueue* queue, int startClean,
                            int& reason, TRefPointer<RefCountedObject>& store) = 0;
};

// Checks the password of the account (the default account when both are null or empty), recovers
// or creates its master key and, with a new password, re-wraps it. A key value of the current
// form decides by its authenticated unwrap (a verifier that disagrees with a key value that
// unwraps is rewritten); the older key value is decided by the verifier. 0; -12 for an empty
// password or a user name that could name another registry key; -24 for a wrong password; -13
// when the stored key value does not unwrap under a password the verifier accepts (changed
// bytes), or a stored value is not ours (an iteration count above 1,000,000 included); a read or
// crypto failure gives its status. Every log-on first wipes the state of the one before, and a
// refused one leaves it wiped.
StatusCode AdministratorLogon(const char* userName, const char* password, const char* newPassword);
// Test seam: called between the two registry writes of a stored password (key value, then
// verifier); a negative status stops the store there, as a failed second write would.
using PasswordWriteHook = StatusCode (*)();
void SetBetweenPasswordWritesHook(PasswordWriteHook hook);
// Wipes the administrator state (the service's stop).
void ClearAdministratorState();

StatusCode GetAdministratorUserName(TString& name);
ConstByteArray GetAdministratorPasswordHash();
ConstByteArray GetMasterKey();
StatusCode GetPolicyStoreName(TString& name);
// "Name" XOR the master key; a new "Name" is made only when it is missing or not 32 bytes.
StatusCode GetStoreKey(const ByteArray& key);
StatusCode CreatePolicyStore(PolicyStoreFactory& factory, EventQueue* queue, TRefPointer<RefCountedObject>& store);

int GetSecureStoreErrorAction(int reason);
bool AllowPassthrough(int reason, const ByteArray& hardwareAddress);
StatusCode FillRandom(const ByteArray& bytes);

}  // namespace q2ikesystem
