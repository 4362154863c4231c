// The admission of each request in each library state, the checks of the string arguments, and
// the process-wide states.
#include "kvvpnctl/librarystate.h"

#include <string>

#include "coredll/fileapi.h"
#include "mlib/debuglog.h"
#include "q2vpnclient/policyguidata.h"

// Decides whether a request may go ahead, in two table-driven steps that share no data.
// CheckLibraryState finds the request's row and indexes it by the state its caller passes in.
// CheckParameters sends each string through a rule that holds the bound, the results and the log
// lines for that argument. Both steps only answer and log a refusal; neither changes the three
// atomics here, which callers load and store themselves. TunnelLock wraps one process-wide
// critical section, and the checks do not take it, so a caller that needs the state to hold still
// must hold the lock itself.
std::atomic<std::int32_t> g_libraryState{KV_LIB_NOT_INITIALIZED};
std::atomic<std::int32_t> g_connectionState{KV_CONN_IDLE};
std::atomic<KVConnectionCallback> g_connectionCallback{nullptr};

namespace {

// Counts the states 0 to 8, including 1 and 4, so that a state value is directly its column. A
// state above 8 needs this raised and a result added to every row: a row left short is filled with
// zeros, which is KV_OK and would admit the request.
constexpr int kStates = 9;

// One request kind with its result in each state. The kind is matched by value, not by position,
// since the kinds skip 5. A null line belongs to a refusal that the row's results do not give.
struct Admission {
  int kind;
  KVResult results[kStates];
  // The refusal lines: not initialised, not logged on, logged on (for the initialise request:
  // already initialised), connect pending (state 6),
  // connected (state 8) and not connected.
  const char* notInitialized;
  const char* notLoggedIn;
  const char* loggedIn;
  const char* pending;
  const char* connected;
  const char* notConnected;
};

constexpr KVResult OK = KV_OK;
constexpr KVResult NI = KV_ERR_NOT_INITIALIZED;
constexpr KVResult IN = KV_ERR_INITIALIZED;
constexpr KVResult LI = KV_ERR_LOGGED_IN;
constexpr KVResult NL = KV_ERR_NOT_LOGGED_IN;
constexpr KVResult CO = KV_ERR_CONNECTED;
constexpr KVResult NC = KV_ERR_NOT_CONNECTED;

// Rows by request kind, columns by library state 0 to 8.
const Admission kAdmissions[] = {
    {KV_REQUEST_INITIALIZE, {OK, IN, IN, IN, IN, IN, IN, IN, IN}, nullptr, nullptr,
     "KVInitialize: error, library is already initialized.", nullptr, nullptr, nullptr},
    {KV_REQUEST_UNINITIALIZE, {NI, OK, OK, OK, OK, LI, LI, LI, LI}, "KVUninitialize: error, lib is not initialized.",
     nullptr, "KVUninitialize: error, still logged into policy store.", nullptr, nullptr, nullptr},
    {KV_REQUEST_LOGIN, {NI, OK, OK, OK, OK, LI, LI, LI, LI}, "KVLoginPolicyStore: error, lib is not initialized.",
     nullptr, "KVLoginPolicyStore: error, already logged into policy store.", nullptr, nullptr, nullptr},
    {KV_REQUEST_LOGOUT, {NI, OK, NL, OK, NL, OK, CO, OK, CO}, "KVLogoutPolicyStore: error, lib is not initialized.",
     "KVLogoutPolicyStore: error, not logged into policy store.", nullptr, "KVLogoutPolicyStore: error, connect pending.",
     "KVLogoutPolicyStore: error, still connected to tunnel.", nullptr},
    {KV_REQUEST_CONNECT, {NI, OK, NL, OK, OK, OK, CO, OK, CO}, "KVConnectTunnel: error, lib is not initialized.",
     "KVConnectTunnel: error, not logged into policy store.", nullptr, "KVConnectTunnel: error, already connected.",
     "KVConnectTunnel: error, already connected.", nullptr},
    {KV_REQUEST_CONNECT_XAUTH, {NI, OK, NL, OK, OK, OK, CO, OK, CO},
     "KVConnectTunnelXAUTH: error, lib is not initialized.", "KVConnectTunnelXAUTH: error, not logged into policy store.",
     nullptr, "KVConnectTunnelXAUTH: error, pending connect.", "KVConnectTunnelXAUTH: error, already connected.",
     nullptr},
    {KV_REQUEST_DISCONNECT, {NI, OK, NL, OK, OK, NC, OK, NC, OK}, "KVDisconnectTunnel: error, lib is not initialized.",
     "KVDisconnectTunnel: error, not logged into policy store.", nullptr, nullptr, nullptr,
     "KVDisconnectTunnel: error, not connected."},
    {KV_REQUEST_GET_STATISTICS, {NI, OK, NL, OK, OK, OK, OK, OK, OK}, "KVGetStatistics: error, lib is not initialized.",
     "KVGetStatistics: error, not logged into policy store.", nullptr, nullptr, nullptr, nullptr},
    {KV_REQUEST_RESET_STATISTICS, {NI, OK, NL, OK, OK, OK, OK, OK, OK},
     "KVResetStatistics: error, lib is not initialized.", "KVResetStatistics: error, not logged into policy store.",
     nullptr, nullptr, nullptr, nullptr},
};

// Chooses the line by the result rather than by the state. Already initialised and already logged
// on can share one field because no row holds both: only the initialise row gives
// KV_ERR_INITIALIZED.
void LogRefusal(const Admission& row, KVResult result, std::int32_t state) {
  const char* line = nullptr;
  switch (result) {
    case KV_ERR_INITIALIZED:
    case KV_ERR_LOGGED_IN:
      line = row.loggedIn;
      break;
    case KV_ERR_NOT_INITIALIZED:
      line = row.notInitialized;
      break;
    case KV_ERR_NOT_LOGGED_IN:
      line = row.notLoggedIn;
      break;
    case KV_ERR_CONNECTED:
      // One result covers two states here. A logout in state 6 logs "connect pending" and in state
      // 8 "still connected to tunnel", yet both return KV_ERR_CONNECTED.
      line = state == KV_LIB_CONNECT_PENDING ? row.pending : row.connected;
      break;
    case KV_ERR_NOT_CONNECTED:
      line = row.notConnected;
      break;
    default:
      break;
  }
  if (line != nullptr) DebugLogPrintf(0x20, 0, "%s", line);
}

// Applied to the log-on and XAUTH user names and passwords, so a password such as a?b is refused.
// Connection names are not held against this set.
constexpr char16_t kForbidden[] = u"\\/,*?\"<>|";

// The rows of CheckParameters: the result of each failure of one argument, and its lines.
struct ArgumentRule {
  // Counted in UTF-16 code units, so a character written as a surrogate pair uses two.
  std::uint32_t longest;
  KVResult nullResult, emptyResult, longResult, forbiddenResult;
  const char* nullLine;
  const char* emptyLine;
  const char* longLine;
  const char* forbiddenLine;
  bool storeCredential;  // also limited to the store's 64 bytes of UTF-8
};

// The values follow the field order of ArgumentRule. The four results share one type and so do the
// four lines, so two swapped entries would still compile and report the wrong error.
const ArgumentRule kLogonUser = {KV_MAX_USER_LENGTH,
                                 KV_ERR_NULL_PARAMETER,
                                 KV_ERR_USER_EMPTY,
                                 KV_ERR_USER_TOO_LONG,
                                 KV_ERR_USER_INVALID,
                                 "KVLoginPolicyStore: error, null parameter.",
                                 "KVLoginPolicyStore: error, user parameter is empty.",
                                 "KVLoginPolicyStore: error, user parameter exceeds legal length.",
                                 "KVLoginPolicyStore: error, user parameter contains invalid characters.",
                                 true};
const ArgumentRule kLogonPassword = {KV_MAX_PASSWORD_LENGTH,
                                     KV_ERR_NULL_PARAMETER,
                                     KV_ERR_PASSWORD_EMPTY,
                                     KV_ERR_PASSWORD_TOO_LONG,
                                     KV_ERR_PASSWORD_INVALID,
                                     "KVLoginPolicyStore: error, null parameter.",
                                     "KVLoginPolicyStore: error, password parameter is empty.",
                                     "KVLoginPolicyStore: error, password parameter exceeds legal length.",
                                     "KVLoginPolicyStore: error, password parameter contains invalid characters.",
                                     true};
// Goes through CheckConnectionName, which does not read storeCredential. The forbidden result here
// also answers a name that ValidateConnectionName refuses for a reason other than its size.
const ArgumentRule kConnection = {KV_MAX_CONNECTION_LENGTH,
                                  KV_ERR_NULL_PARAMETER,
                                  KV_ERR_CONNECTION_EMPTY,
                                  KV_ERR_CONNECTION_TOO_LONG,
                                  KV_ERR_CONNECTION_INVALID,
                                  "KVConnectTunnel: error, null parameter.",
                                  "KVConnectTunnel: error, connection parameter is empty.",
                                  "KVConnectTunnel: error, connection parameter exceeds legal length.",
                                  "KVConnectTunnel: error, connection parameter contains invalid characters.",
                                  false};
// Gives the same results as kConnection; only the lines differ, so that the log tells which of the
// two connect calls was refused.
const ArgumentRule kXAuthConnection = {KV_MAX_CONNECTION_LENGTH,
                                       KV_ERR_NULL_PARAMETER,
                                       KV_ERR_CONNECTION_EMPTY,
                                       KV_ERR_CONNECTION_TOO_LONG,
                                       KV_ERR_CONNECTION_INVALID,
                                       "KVConnectTunnelXAUTH: error null parameter.",
                                       "KVConnectTunnelXAUTH: error, connection parameter is empty.",
                                       "KVConnectTunnelXAUTH: error, connection parameter exceeds legal length.",
                                       "KVConnectTunnelXAUTH: error, connection parameter contains invalid characters.",
                                       false};
// The store's 64-byte limit does not apply to XAUTH credentials: a user name of 200 ASCII letters
// passes here and would be too long as a log-on name.
const ArgumentRule kXAuthUser = {KV_MAX_XAUTH_LENGTH,
                                 KV_ERR_NULL_PARAMETER,
                                 KV_ERR_USER_EMPTY,
                                 KV_ERR_USER_TOO_LONG,
                                 KV_ERR_USER_INVALID,
                                 "KVConnectTunnelXAUTH: error null parameter.",
                                 "KVConnectTunnel: error, xauth user parameter is empty.",
                                 "KVConnectTunnel: error, xauth user parameter exceeds legal length.",
                                 "KVConnectTunnel: error, xauth user parameter contains invalid characters.",
                                 false};
const ArgumentRule kXAuthPassword = {KV_MAX_XAUTH_LENGTH,
                                     KV_ERR_NULL_PARAMETER,
                                     KV_ERR_PASSWORD_EMPTY,
                                     KV_ERR_PASSWORD_TOO_LONG,
                                     KV_ERR_PASSWORD_INVALID,
                                     "KVConnectTunnelXAUTH: error null parameter.",
                                     "KVConnectTunnel: error, xauth password parameter is empty.",
                                     "KVConnectTunnel: error, xauth password parameter exceeds legal length.",
                                     "KVConnectTunnel: error, xauth password parameter contains invalid characters.",
                                     false};

// The length of the text's UTF-8 form, or -1 when it has none (a lone surrogate).
long Utf8Length(const char16_t* text) {
  // Counts without converting: "a" adds 1, "é" 2, "€" 3 and a surrogate pair 4.
  long bytes = 0;
  for (const char16_t* c = text; *c != 0; ++c) {
    if (*c < 0x80) {
      bytes += 1;
    } else if (*c < 0x800) {
      bytes += 2;
    } else if (*c >= 0xD800 && *c <= 0xDBFF) {
      // Reading c[1] stays inside the text, because *c is not the terminator. A high surrogate at
      // the very end sees the terminating 0 and is refused as unpaired.
      if (c[1] < 0xDC00 || c[1] > 0xDFFF) return -1;
      bytes += 4;
      // Steps over the low half; otherwise the next turn would take it for a lone surrogate and
      // return -1.
      ++c;
    } else if (*c >= 0xDC00 && *c <= 0xDFFF) {
      return -1;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

// The result of a checked argument, with its rule's log line for a refusal.
KVResult RuleResult(const ArgumentRule& rule, int checked) {
  switch (checked) {
    case SZ_NULL:
      DebugLogPrintf(0x20, 0, "%s", rule.nullLine);
      return rule.nullResult;
    case SZ_EMPTY:
      DebugLogPrintf(0x20, 0, "%s", rule.emptyLine);
      return rule.emptyResult;
    case SZ_TOO_LONG:
      DebugLogPrintf(0x20, 0, "%s", rule.longLine);
      return rule.longResult;
    case SZ_FORBIDDEN:
      DebugLogPrintf(0x20, 0, "%s", rule.forbiddenLine);
      return rule.forbiddenResult;
    default:
      return KV_OK;
  }
}

// CheckSzParam runs first, so Utf8Length never gets a null pointer or a text beyond the rule's
// bound. The byte limit can refuse a text that passed the first check: 40 times "é" is 40 code
// units, but 80 bytes, and becomes SZ_TOO_LONG.
KVResult CheckArgument(const ArgumentRule& rule, const char16_t* text) {
  int checked = CheckSzParam(text, rule.longest, kForbidden);
  if (checked == SZ_VALID && rule.storeCredential) {
    const long bytes = Utf8Length(text);
    // Text without a UTF-8 form is reported as containing invalid characters.
    if (bytes < 0) checked = SZ_FORBIDDEN;
    else if (bytes > static_cast<long>(KV_MAX_STORE_CREDENTIAL_BYTES)) checked = SZ_TOO_LONG;
  }
  return RuleResult(rule, checked);
}

// A connection name follows the store's rule for the names it holds (ValidateConnectionName, on
// the UTF-8 form by which the store is searched): a name that the store could hold is never
// refused here, and one it could not hold is an argument error, not a failed search. The UTF-16
// bound is checked first, so that no more than it is read.
KVResult CheckConnectionName(const ArgumentRule& rule, const char16_t* text) {
  // With no forbidden set, this settles only null, empty and the UTF-16 length.
  int checked = CheckSzParam(text, rule.longest, nullptr);
  std::string narrow;
  // The test of checked comes before *c, so a null text is never dereferenced and an overlong one
  // is not converted.
  for (const char16_t* c = text; checked == SZ_VALID && *c != 0; ++c) {
    char32_t code = *c;
    if (code >= 0xD800 && code <= 0xDBFF && c[1] >= 0xDC00 && c[1] <= 0xDFFF) {
      // Joins the pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (c[1] - 0xDC00);
      ++c;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      checked = SZ_FORBIDDEN;  // a lone surrogate has no UTF-8 form
      break;
    }
    coredll::AppendUtf8(narrow, code);
  }
  // Skipped after an earlier failure, so the store's rule sees only a completely converted name
  // and the first failure keeps its own result.
  if (checked == SZ_VALID) {
    const StatusCode status =
        ValidateConnectionName(TStringRef(narrow.c_str(), static_cast<std::uint32_t>(narrow.size())));
    // Tested before the general failure so that an oversized name gets the too-long result instead
    // of the invalid one.
    if (status == MERR_TOO_LARGE) checked = SZ_TOO_LONG;
    else if (status < 0) checked = SZ_FORBIDDEN;
  }
  return RuleResult(rule, checked);
}

// Created on first use, which C++ makes safe when several threads arrive together. It is never
// destroyed, so a thread still running while the process exits finds it valid.
CRITICAL_SECTION& TunnelSection() {
  static CRITICAL_SECTION* section = [] {
    auto* made = new CRITICAL_SECTION;
    InitializeCriticalSection(made);
    return made;
  }();
  return *section;
}

}  // namespace

KVResult CheckLibraryState(int kind, std::int32_t state) {
  // The state is used as an array index below, so one outside 0 to 8 must stop here.
  if (state < 0 || state >= kStates) return KV_ERR_SYSTEM;
  for (const Admission& row : kAdmissions) {
    if (row.kind != kind) continue;
    // For example, a disconnect in state 7 reads the eighth entry of its row,
    // KV_ERR_NOT_CONNECTED, while in state 6 it is admitted and can end a pending connect.
    const KVResult result = row.results[state];
    if (result != KV_OK) LogRefusal(row, result, state);
    return result;
  }
  // Reached for a kind without a row, such as 5; nothing is logged.
  return KV_ERR_SYSTEM;
}

// The length is settled before the characters are looked at, so a text that is both too long and
// holds a forbidden character is reported as too long.
int CheckSzParam(const char16_t* text, std::uint32_t longest, const char16_t* forbidden) {
  if (text == nullptr) return SZ_NULL;
  std::uint32_t length = 0;
  while (text[length] != 0) {
    // With longest 256, a text of 256 units passes; a 257th non-zero unit raises length to 257 and
    // ends the read there, even if no terminator follows.
    if (++length > longest) return SZ_TOO_LONG;
  }
  // A null or empty forbidden set makes the inner loop do nothing.
  for (std::uint32_t i = 0; i < length; ++i)
    for (const char16_t* f = forbidden; f != nullptr && *f != 0; ++f)
      if (text[i] == *f) return SZ_FORBIDDEN;
  return length == 0 ? SZ_EMPTY : SZ_VALID;
}

KVResult CheckParameters(int kind, const char16_t* first, const char16_t* second, const char16_t* third) {
  KVResult result = KV_OK;
  switch (kind) {
    case KV_REQUEST_LOGIN:
      // The password is not examined until the user name has passed, so two bad arguments yield
      // the user's error and one log line.
      if ((result = CheckArgument(kLogonUser, first)) != KV_OK) return result;
      return CheckArgument(kLogonPassword, second);
    case KV_REQUEST_CONNECT:
      return CheckConnectionName(kConnection, first);
    case KV_REQUEST_CONNECT_XAUTH:
      if ((result = CheckConnectionName(kXAuthConnection, first)) != KV_OK) return result;
      if ((result = CheckArgument(kXAuthUser, second)) != KV_OK) return result;
      return CheckArgument(kXAuthPassword, third);
    // Other kinds take no strings; their pointers are ignored, even when null.
    default:
      return KV_OK;
  }
}

// Entering again on the same thread only raises the section's count, so nested locks do not
// deadlock. The destructor undoes one entry, and other threads get in after the outermost one
// ends.
TunnelLock::TunnelLock() { EnterCriticalSection(&TunnelSection()); }
TunnelLock::~TunnelLock() { LeaveCriticalSection(&TunnelSection()); }

// The try also succeeds when the caller itself holds the lock, which therefore gives false. The
// answer describes one moment: another thread may take or release the lock before the caller acts
// on it.
bool TunnelLock::HeldByAnotherThread() {
  if (!TryEnterCriticalSection(&TunnelSection())) return true;
  // Gives back just the entry made by the try; a lock the caller already held stays held.
  LeaveCriticalSection(&TunnelSection());
  return false;
}
