// The RSA SecurID software-token library, loaded at run time from "\RSA\SecurID\SecIdLib.dll":
// its tokens, their passcodes and whether they need a passphrase. One library state per process;
// no lock (its callers, the XAUTH dialog and the tunnel set-up thread, never run at once).
#pragma once

#include <cstdint>
#include <string>

#include "coredll/coredll.h"
#include "mlib/mstatus.h"

// Statuses of the soft-token glue (texts in GetStatusText).
inline constexpr std::int32_t KVSTATUS_SOFTID_NO_RECORD = -12;
inline constexpr std::int32_t KVSTATUS_SOFTID_OPEN_DB = -80;
inline constexpr std::int32_t KVSTATUS_SOFTID_PASSPHRASE = -81;
inline constexpr std::int32_t KVSTATUS_SOFTID_NO_TOKENS = -82;
inline constexpr std::int32_t KVSTATUS_SOFTID_NO_MORE_TOKENS = -83;
inline constexpr std::int32_t KVSTATUS_SOFTID_PASSCODE = -84;
inline constexpr std::int32_t KVSTATUS_SOFTID_NO_SUCH_TOKEN = -85;
inline constexpr std::int32_t KVSTATUS_SOFTID_NOT_LOADED = -86;
inline constexpr std::int32_t KVSTATUS_SOFTID_LOAD_FAILED = -87;
inline constexpr std::int32_t KVSTATUS_SOFTID_ENTRY_MISSING = -88;
inline constexpr std::int32_t KVSTATUS_SOFTID_VERSION_QUERY = -89;
inline constexpr std::int32_t KVSTATUS_SOFTID_VERSION_UNSUPPORTED = -90;

// The library's path on the device.
inline constexpr const WCHAR* kSoftIdLibraryPath = u"\\RSA\\SecurID\\SecIdLib.dll";

struct RSASoftTokenInfo {
  int iTagId = 0;
  std::u16string sName;
  std::u16string sSerialNo;
  bool bPassphraseProtected = false;
};

class C_RSASoftId {
 public:
  // Loads the library and its entry points and checks its version; on success the holder's
  // passcode requests go to this glue.
  static StatusCode Init(StatusCode& status);
  static void Cleanup();
  // The token after `previous` (after tag 1 when null), among tags up to 11.
  static StatusCode GetNextToken(StatusCode& status, const RSASoftTokenInfo* previous, RSASoftTokenInfo* next);
  // The passcode (eight digits) and how many seconds it stays valid. A PIN is at most eight digits.
  static StatusCode GetTokenPasscode(StatusCode& status, int tag, std::u16string pin, std::u16string passphrase,
                                     std::u16string& passcode, int& seconds);
  // `set` is written only on success.
  static StatusCode IsPassphraseSet(StatusCode& status, int tag, bool& set);
  static bool IsLoaded();
  // The loaded library module (null when none), for tests.
  static HMODULE Module();
};
