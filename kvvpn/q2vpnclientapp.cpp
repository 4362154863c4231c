/*
 * Carries the VPN client process from start to exit. InitApplication splits the command line; when
 * another instance runs, it hands the command to that window and ends this start, otherwise
 * InitInstance goes on. InitInstance brings up mLib, mCrypto and the connection layer in that
 * order, fills the global value buffers from the command line and calls LogOn, where the modal
 * dialogs run. LogOn gets each credential from HandleDefaultValue, which tries the command line,
 * then the product key in the registry, then a default or generated value. ExitInstance takes down
 * what remains and wipes the password buffers. GetAppSeams holds the replaceable functions through
 * which these steps reach the main dialog, the connection layer and the random source.
 */
#include "kvvpn/q2vpnclientapp.h"

#include <cstring>
#include <string>
#include <vector>

#include "coredll/registry.h"
#include "dpapi/dpapi.h"
#include "kvvpn/policystoreauth.h"
#include "kvvpn/rsasoftid.h"
#include "mcrypto/cryptolib.h"
#include "mfc/instance.h"
#include "mlib/bytearray.h"
#include "mlib/debuglog.h"
#include "mlib/mlibinit.h"
#include "q2vpnclient/policymanager/policymanager.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"

HCURSOR g_hWaitCursor = nullptr;
HINSTANCE g_hAppInstance = nullptr;
// ReadCommandLineValues fills both buffers and LogOn reads them, so that order must hold. An empty
// string means the switch was not given, and HandleDefaultValue then turns to the registry.
WCHAR g_szUserName[kCommandValueChars] = {};
WCHAR g_szPassword[kCommandValueChars] = {};

namespace {

constexpr const WCHAR* kProductKey = u"SOFTWARE\\Kestrova\\VPN";
constexpr const char* kPasswordAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// One element of each buffer is kept for the terminating zero.
constexpr std::size_t kMaxValueChars = kCommandValueChars - 1;
constexpr std::uint32_t kMaxPlainStoredPassword = 32;

void LogSeparator() { DebugLogPrintf(0x20, 0, "=================================="); }

std::string Narrow(const WCHAR* text) { return mfc::NarrowUtf16(text != nullptr ? text : u""); }

void Wipe(std::string& text) {
  // Zeroes before clearing, because clear() only resets the length and would leave the characters
  // in memory.
  SecureZero(text.data(), text.size());
  text.clear();
}

void WipeWide(WCHAR* text, std::size_t chars) { SecureZero(text, chars * sizeof(WCHAR)); }

bool IsDelimiter(WCHAR ch) { return ch == u' ' || ch == u'\n' || ch == u'\r' || ch == u'\t'; }

// Splits at runs of blanks, tabs and line ends, so no token is ever empty; the search in
// ReadCommandLineValues relies on that. Quotes have no special meaning: -Connect "Main Office"
// gives the three tokens -Connect, "Main and Office".
std::vector<std::u16string> Tokens(const std::u16string& line) {
  std::vector<std::u16string> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsDelimiter(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsDelimiter(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

void WipeTokens(std::vector<std::u16string>& tokens) {
  for (auto& token : tokens) {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as dead,
    // since the strings are destroyed right afterwards.
    volatile char16_t* at = token.data();
    for (std::size_t i = 0; i < token.size(); ++i) at[i] = 0;
  }
  tokens.clear();
}

// Ignores case, so -connect and -CONNECT both match -Connect.
bool Is(const std::u16string& token, const WCHAR* name) { return CString(token.c_str()).CompareNoCase(name) == 0; }

// The value of a switch into its buffer; a value over 255 characters is refused with the warning
// and the buffer then stays as it is (`clear`: emptied).
void TakeValue(const std::u16string& value, WCHAR* buffer, const char* switchName, bool clear) {
  // `buffer` must hold kCommandValueChars elements. The longest accepted value has 255 characters
  // and puts its terminator at index 255, the last element.
  if (value.size() > kMaxValueChars) {
    DebugLogPrintf(0x30, 0, "Command-line parameter '%s' exceeds length limit.", switchName);
    if (clear) buffer[0] = 0;
    return;
  }
  // u16string::copy writes no terminator, hence the separate store after it.
  value.copy(buffer, kMaxValueChars);
  buffer[value.size()] = 0;
}

// The command line's heap copy, as both parsers take it; null when the copy cannot be made.
std::u16string* CopyCommandLine() {
  const WCHAR* line = GetCommandLineW();
  // The caller owns the copy and must wipe it before deleting it, as it holds any passwords given
  // on the line.
  return new (std::nothrow) std::u16string(line != nullptr ? line : u"");
}

// The values of the secret switches, as InitInstance reads them (a value is never a switch).
std::vector<std::u16string> SecretValues(const std::vector<std::u16string>& tokens) {
  // Must list the same switches as the table in ReadCommandLineValues. If one is absent here, its
  // value could be taken for a switch and the wrong token treated as secret.
  static const WCHAR* const kValueSwitches[] = {u"-username", u"-password", u"-Connect", u"-xusername", u"-xpassword"};
  std::vector<std::u16string> secrets;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    for (const WCHAR* name : kValueSwitches) {
      // A switch that is the last token has no value and is passed over.
      if (!Is(tokens[i], name) || i + 1 >= tokens.size()) continue;
      if (Is(tokens[i], u"-password") || Is(tokens[i], u"-xpassword")) secrets.push_back(tokens[i + 1]);
      // Steps over the value so that it is not tested as a switch. For "-username -password x",
      // -password is the user name, the scan goes on at x, and nothing is reported as secret.
      ++i;
      break;
    }
  }
  return secrets;
}

// A value of the product key; false when it cannot be read.
bool ReadProductValue(const WCHAR* name, DWORD& type, std::vector<std::uint8_t>& data) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  // The first query gets only the type and size; the second fetches the bytes into a buffer of
  // that size. A value of length zero reads successfully and leaves `data` empty, so callers check
  // for that themselves.
  bool read = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
  if (read) {
    data.assign(size, 0);
    read = RegQueryValueExW(key, name, nullptr, &type, data.empty() ? nullptr : data.data(), &size) == ERROR_SUCCESS;
    data.resize(size);
  }
  RegCloseKey(key);
  return read;
}

bool WriteProductValue(const WCHAR* name, DWORD type, const std::uint8_t* data, DWORD size) {
  HKEY key = nullptr;
  // Creates the key when it does not exist yet, so a first write needs no preparation. The result
  // tells whether the value itself was stored.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const bool written = RegSetValueExW(key, name, 0, type, data, size) == ERROR_SUCCESS;
  RegCloseKey(key);
  return written;
}

// Tells an earlier plain password from a sealed blob that fails to unseal. A single byte outside
// 0x20-0x7E, or a length of 0 or over 32, rules out plain text, and TakeStoredPassword then leaves
// the registry value alone.
bool IsPlainStoredPassword(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty() || bytes.size() > kMaxPlainStoredPassword) return false;
  for (std::uint8_t byte : bytes)
    if (byte < 0x20 || byte > 0x7E) return false;
  return true;
}

// The stored "DefaultPassword": unsealed; a plain earlier password (1-32 printable ASCII bytes)
// is taken and stored again sealed; anything else that does not unseal is taken as it is and
// left in the registry untouched.
void TakeStoredPassword(TString& value, std::vector<std::uint8_t>& stored) {
  DATA_BLOB sealed{static_cast<DWORD>(stored.size()), stored.data()};
  DATA_BLOB plain{0, nullptr};
  if (CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, 0, &plain) != FALSE) {
    value.Assign(reinterpret_cast<const char*>(plain.pbData), plain.cbData);
    // The unsealed bytes sit in a block that CryptUnprotectData allocated; it is zeroed while
    // still owned, then released with LocalFree as that API requires.
    std::memset(plain.pbData, 0, plain.cbData);
    LocalFree(plain.pbData);
    return;
  }
  // The value is assigned before the attempt to seal it, so the log-on can use the password even
  // when writing it back fails.
  value.Assign(reinterpret_cast<const char*>(stored.data()), static_cast<std::uint32_t>(stored.size()));
  if (IsPlainStoredPassword(stored)) {
    if (WriteDefaultPassword(value))
      DebugLogPrintf(0x40, 0, "HandleDefaultValue: DefaultPassword was stored unsealed; sealed it");
    else
      DebugLogPrintf(0x20, 0, "HandleDefaultValue: DefaultPassword was stored unsealed and could not be sealed");
  } else {
    DebugLogPrintf(0x20, 0, "HandleDefaultValue: DefaultPassword does not unseal; taken as it is");
  }
}

}  // namespace

// ---- credentials

StatusCode GeneratePassword(TString& password) {
  // Makes 16 characters, one from each random byte. The byte modulo 62 indexes the alphabet: 64
  // gives index 2, which is 'c', and 36 gives 'A'. When the random source fails, `password` is
  // left untouched and the negative status is returned.
  std::uint8_t random[16];
  StatusCode status = GetAppSeams().randomBytes(random, sizeof random);
  if (status < 0) return status;
  char text[16];
  for (std::size_t i = 0; i < sizeof random; ++i) text[i] = kPasswordAlphabet[random[i] % 62];
  status = password.Assign(text, sizeof text);
  // Both arrays would allow the password to be rebuilt, so both are cleared, whether or not Assign
  // succeeded.
  std::memset(random, 0, sizeof random);
  std::memset(text, 0, sizeof text);
  return status;
}

bool WriteDefaultPassword(const TConstString& password) {
  // An empty password is stored as a zero-length value without sealing. HandleDefaultValue treats
  // such a value like a missing one.
  if (password.Length() == 0) return WriteProductValue(u"DefaultPassword", REG_BINARY, nullptr, 0);
  // DATA_BLOB has no const form, hence the const_cast; CryptProtectData only reads its input.
  DATA_BLOB plain{password.Length(), reinterpret_cast<BYTE*>(const_cast<char*>(password.GetBuffer()))};
  DATA_BLOB sealed{0, nullptr};
  if (CryptProtectData(&plain, u"DefaultPassword", nullptr, nullptr, nullptr, 0, &sealed) == FALSE) return false;
  const bool written = WriteProductValue(u"DefaultPassword", REG_BINARY, sealed.pbData, sealed.cbData);
  LocalFree(sealed.pbData);
  return written;
}

void WriteLastLogin(const TConstString& userName) {
  // Stored as raw bytes without a terminator. The type must be REG_BINARY, because
  // HandleDefaultValue accepts no other type when it reads the name back.
  WriteProductValue(u"LastLogin", REG_BINARY, reinterpret_cast<const std::uint8_t*>(userName.GetBuffer()), userName.Length());
}

// Takes the first source that yields something: a non-empty command-line value, a non-empty
// REG_BINARY registry value, then, if `create` is set, `defaultText` or a newly generated
// password. Without `create` the value ends up empty, which LogOn answers with the log-on dialog.
void HandleDefaultValue(TString& value, const WCHAR* commandLineValue, const WCHAR* registryName, const char* defaultText,
                        bool create) {
  const std::u16string name = registryName != nullptr ? registryName : u"";
  // The name alone decides on the secret handling: for this value the text is kept out of the log
  // and the stored bytes go through TakeStoredPassword.
  const bool password = name == u"DefaultPassword";
  const std::string nameText = Narrow(name.c_str());
  {
    std::string shown = password ? std::string() : Narrow(commandLineValue);
    DebugLogPrintf(0x50, 0, "HandleDefaultValue: '%s', '%s'", shown.c_str(), nameText.c_str());
  }
  std::vector<std::uint8_t> stored;
  DWORD type = 0;
  if (commandLineValue != nullptr && commandLineValue[0] != 0) {
    DebugLogPrintf(0x50, 0, "HandleDefaultValue: Writing value from command line");
    // Used for this run only; the registry value is neither read nor changed here.
    std::string narrow = Narrow(commandLineValue);
    value.Assign(narrow.data(), static_cast<std::uint32_t>(narrow.size()));
    Wipe(narrow);
  } else if (ReadProductValue(name.c_str(), type, stored) && type == REG_BINARY && !stored.empty()) {
    DebugLogPrintf(0x50, 0, "HandleDefaultValue: Writing value from registry");
    if (password)
      TakeStoredPassword(value, stored);
    else
      value.Assign(reinterpret_cast<const char*>(stored.data()), static_cast<std::uint32_t>(stored.size()));
    // The raw registry bytes may be a plain password, so they are cleared once the value has been
    // taken.
    std::memset(stored.data(), 0, stored.size());
  } else {
    DebugLogPrintf(0x50, 0, "HandleDefaultValue: Clearing value");
    if (!stored.empty()) std::memset(stored.data(), 0, stored.size());  // a value of another type read on the way
    value.Clear();
    if (create && defaultText != nullptr) {
      value.Assign(defaultText, static_cast<std::uint32_t>(std::strlen(defaultText)));
    } else if (create) {
      DebugLogPrintf(0x50, 0, "HandleDefaultValue: Creating value for %s", nameText.c_str());
      TZeroizingString generated;
      // The generated password is handed out only after it was stored. Otherwise this run would
      // log on with a password that the next start could not find. On failure the value stays
      // empty.
      if (GeneratePassword(generated) >= 0 && WriteDefaultPassword(generated)) value.Assign(generated);
    }
  }
  if (password) {
    DebugLogPrintf(0x50, 0, "HandleDefaultValue: csValue = %s", nameText.c_str());
  } else {
    // Copied by length, so that the %s below gets a terminated string.
    const std::string shown(value.GetBuffer(), value.Length());
    DebugLogPrintf(0x50, 0, "HandleDefaultValue: csValue = %s", shown.c_str());
  }
}

// ---- seams

namespace {
AppSeams MakeDefaultAppSeams();
}

AppSeams& GetAppSeams() {
  // Built on first use, which avoids depending on the initialization order of globals in other
  // source files.
  static AppSeams seams = MakeDefaultAppSeams();
  return seams;
}

// Assigns into the existing object, so references obtained earlier from GetAppSeams stay valid and
// see the defaults.
void ResetAppSeams() { GetAppSeams() = MakeDefaultAppSeams(); }

std::unique_ptr<CDialog> MakeMainDialog(PolicyManager& policyManager, CWnd* parent);
void InstallDeviceServices();

namespace {
AppSeams MakeDefaultAppSeams() {
  AppSeams seams;
  seams.makeMainDialog = MakeMainDialog;
  seams.connectionInit = [](StatusCode& status) { Q2ConnectionInit(status); };
  seams.connectionTerm = [] { Q2ConnectionTerm(); };
  seams.randomBytes = [](std::uint8_t* bytes, std::size_t count) -> StatusCode {
    // Before CryptoLib::Initialize has set the generator, the answer is a failure status, and
    // GeneratePassword passes it on.
    if (!mCrypto::CryptoLib::m_grpInstance) return -1;
    return mCrypto::CryptoLib::m_grpInstance->GetRandomBytes(MutableByteArray(bytes, static_cast<std::uint32_t>(count)));
  };
  return seams;
}
}  // namespace

// ---- the application object

CQ2VPNClient::CQ2VPNClient() : m_reserved{nullptr, nullptr, nullptr} {}

// Returns FALSE whenever this start must not go on: a command was handed over, an instance already
// runs, or the line could not be copied. Only when no instance runs and no command ends the scan
// does it reach the base class.
BOOL CQ2VPNClient::InitApplication() {
  ConnectCommandData data;
  PackConnectCommand(data, u"", u"", u"");
  std::u16string* copy = CopyCommandLine();
  if (copy == nullptr) {
    DebugLogPrintf(0x20, 0, "Memory Allocation of String pszCmdCpy failed.");
    return FALSE;
  }
  std::vector<std::u16string> tokens = Tokens(*copy);
  // Passwords leave the process's own argument strings at once (what others can list of it),
  // before anything that may wait.
  for (std::u16string& secret : SecretValues(tokens)) {
    coredll::OverwriteProgramArgument(secret);
    // SecretValues returned copies of the tokens, so these need their own wiping besides the
    // tokens and the line.
    volatile char16_t* at = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) at[i] = 0;
  }
  HWND running = FindWindowW(u"Dialog", kAppTitle);
  // The instance lock, not the answer, tells whether an instance runs: one that is busy (a window
  // that does not answer in time) still runs, and this start must not become a second one.
  if (running == nullptr && !mfc::ClaimInstance(kAppTitle)) {
    DebugLogPrintf(0x20, 0, "CQ2VPNClient::InitApplication - an instance runs but does not answer");
    MessageBoxW(nullptr, u"Kestrova VPN is already running but does not answer. Please try again.", kAppTitle,
                MB_OK | MB_SETFOREGROUND);
    std::memset(data.bytes, 0, sizeof data.bytes);
    WipeTokens(tokens);
    volatile char16_t* at = copy->data();
    for (std::size_t i = 0; i < copy->size(); ++i) at[i] = 0;
    delete copy;
    return FALSE;
  }
  // Must run exactly once on each way out from here on, because it deletes `copy`. Neither
  // `tokens` nor `copy` may be used after it.
  const auto finish = [&] {
    WipeTokens(tokens);
    volatile char16_t* at = copy->data();
    for (std::size_t i = 0; i < copy->size(); ++i) at[i] = 0;
    delete copy;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::u16string& token = tokens[i];
    // Guards each ++i below: a switch at the end of the line leaves its buffer as it was.
    const bool hasNext = i + 1 < tokens.size();
    if (Is(token, u"-PowerUp")) {
      if (running != nullptr) {
        DebugLogPrintf(0x40, 0, "CQ2VPNClient::InitApplication - Power OFF/ON happened, sending event MYMSG_POWERONNOTIFY");
        PostMessageW(running, MYMSG_POWERONNOTIFY, 0, 0);
      } else {
        DebugLogPrintf(0x30, 0, "CQ2VPNClient::InitApplication - Power On event received, ignored!!!");
      }
      finish();
      return FALSE;
    }
    if (Is(token, u"-Connect")) {
      if (running != nullptr) {
        DebugLogPrintf(0x20, 0, "CQ2VPNClient::InitApplication - Connect happened, sending event MYMSG_COMMAND");
        // Only remembers the name. The command goes out after the loop, since -xusername and
        // -xpassword may follow on the line.
        if (hasNext) TakeValue(tokens[++i], g_szConnectName, "-Connect", false);
      } else {
        DebugLogPrintf(0x30, 0, "CQ2VPNClient::InitApplication - Connect event received, ignored!!!");
      }
      continue;
    }
    if (Is(token, u"-xusername") || Is(token, u"-xpassword")) {
      const bool user = Is(token, u"-xusername");
      if (hasNext) TakeValue(tokens[++i], user ? g_szXAuthUserName : g_szXAuthPassword, user ? "-xusername" : "-xpassword", false);
      continue;
    }
    if (Is(token, u"-disconnect")) {
      if (running != nullptr) {
        DebugLogPrintf(0x20, 0, "CQ2VPNClient::InitApplication - disConnect happened, sending event MYMSG_DISCONNECT");
        PostMessageW(running, MYMSG_DISCONNECT, 0, 0);
      } else {
        DebugLogPrintf(0x20, 0, "CQ2VPNClient::InitApplication - disConnect event received, ignored!!!");
      }
      // Ends the scan at once, so "-Connect Office -disconnect" posts the disconnect and never
      // sends the connect command.
      finish();
      return FALSE;
    }
    if (Is(token, u"-exit")) {
      if (running != nullptr) {
        DebugLogPrintf(0x20, 0, "CQ2VPNClient::InitApplication - Exit happened, sending event MYMSG_EXIT");
        PostMessageW(running, MYMSG_EXIT, 0, 0);
      } else {
        DebugLogPrintf(0x30, 0, "CQ2VPNClient::InitApplication - Exit event received, ignored!!!");
      }
      finish();
      return FALSE;
    }
  }
  if (g_szConnectName[0] != 0 && running != nullptr) {
    PackConnectCommand(data, g_szXAuthUserName, g_szXAuthPassword, g_szConnectName);
    COPYDATASTRUCT copyData{MYMSG_COMMAND, static_cast<DWORD>(sizeof data.bytes), data.bytes};
    // The receiver answers TRUE; nothing means the command did not arrive in time (and never will).
    if (SendMessageW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copyData)) == 0) {
      DebugLogPrintf(0x20, 0, "CQ2VPNClient::InitApplication - the running instance did not take the connect command");
      MessageBoxW(nullptr, u"The running Kestrova VPN did not take the connect command. Please try again.", kAppTitle,
                  MB_OK | MB_SETFOREGROUND);
    }
  }
  std::memset(data.bytes, 0, sizeof data.bytes);
  finish();
  DebugLogPrintf(0x40, 0, "InitApplication():  hWndOldInstance: %X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(running)));
  if (running != nullptr) {
    HWND owner = GetWindow(running, GW_OWNER);
    DebugLogPrintf(0x40, 0, "InitApplication():  hOwner: %X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(owner)));
    // Reached after a connect command as well as after a plain second start. The message goes to
    // the owner window if there is one, otherwise to the found window itself.
    PostMessageW(owner != nullptr ? owner : running, MYMSG_TRAYICON, 0, 0);
    return FALSE;
  }
  return CWinApp::InitApplication();
}

namespace {

}  // namespace

// Fills the five global buffers and then masks the passwords in the process's command line. False
// only when the line could not be copied, which ends the start in InitInstance.
bool ReadCommandLineValues() {
  std::u16string* copy = CopyCommandLine();
  if (copy == nullptr) {
    DebugLogPrintf(0x20, 0, "Memory Allocation of String pszCmdCpy failed.");
    return false;
  }
  struct Switch {
    const WCHAR* name;
    const char* text;
    WCHAR* buffer;
  };
  const Switch switches[] = {{u"-username", "-username", g_szUserName},
                             {u"-password", "-password", g_szPassword},
                             {u"-Connect", "-Connect", g_szConnectName},
                             {u"-xusername", "-xusername", g_szXAuthUserName},
                             {u"-xpassword", "-xpassword", g_szXAuthPassword}};
  std::vector<std::u16string> tokens = Tokens(*copy);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    for (const Switch& one : switches) {
      if (!Is(tokens[i], one.name) || i + 1 >= tokens.size()) continue;
      // Takes the next token as the value whatever it looks like and moves past it, in step with
      // SecretValues. An overlong value empties its buffer here, so LogOn falls back to the
      // registry as if the switch were absent.
      TakeValue(tokens[++i], one.buffer, one.text, true);
      break;
    }
  }
  // The line's own copy no longer needs to show the passwords either.
  std::vector<std::u16string> secrets = SecretValues(tokens);
  WCHAR* line = GetCommandLineW();
  if (line != nullptr) {
    for (auto& secret : secrets) {
      // Searches a separate copy, so the x characters written into `line` cannot affect later
      // matches of the same secret.
      std::u16string text(line);
      for (std::size_t at = text.find(secret); at != std::u16string::npos; at = text.find(secret, at + secret.size())) {
        // Only whole words are masked: the secret "abc" is replaced in "-password abc" but not
        // inside "abcd". Other words equal to the secret are masked too, which does no harm as the
        // buffers are already filled.
        const bool startsWord = at == 0 || IsDelimiter(text[at - 1]);
        const std::size_t end = at + secret.size();
        if (startsWord && (end == text.size() || IsDelimiter(text[end])))
          for (std::size_t k = at; k < end; ++k) line[k] = u'x';
      }
      std::fill(text.begin(), text.end(), u'\0');
    }
  }
  WipeTokens(secrets);
  WipeTokens(tokens);
  std::fill(copy->begin(), copy->end(), u'\0');
  delete copy;
  return true;
}

namespace {

void LogSystem() {
  OSVERSIONINFOW version{};
  // GetVersionExW requires the structure size to be set before the call.
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExW(&version) != FALSE) {
    const std::string servicePack = Narrow(version.szCSDVersion);
    DebugLogPrintf(0x20, 0, "Windows CE %d.%d.%d %s", static_cast<int>(version.dwMajorVersion),
                   static_cast<int>(version.dwMinorVersion), static_cast<int>(version.dwBuildNumber), servicePack.c_str());
  }
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const int level = system.wProcessorLevel;
  const unsigned revision = system.wProcessorRevision;
  switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_ARM: DebugLogPrintf(0x20, 0, "Processor: ARM%d revision:%x", level, revision); break;
    case PROCESSOR_ARCHITECTURE_MIPS: DebugLogPrintf(0x20, 0, "Processor: MIPS R%d000 revision:%x", level, revision); break;
    case PROCESSOR_ARCHITECTURE_SHX: DebugLogPrintf(0x20, 0, "Processor: SH%d revision:%x", level, revision); break;
    case PROCESSOR_ARCHITECTURE_INTEL: {
      const char* model = level >= 6 ? "Pentium Pro or later" : level == 5 ? "Pentium" : "486";
      DebugLogPrintf(0x20, 0, "Processor: Intel %s revision:%x", model, revision);
      break;
    }
    default: DebugLogPrintf(0x20, 0, "Processor: Unknown level:%d revision:%x", level, revision); break;
  }
}

void LogProductVersion() {
  DWORD type = 0;
  std::vector<std::uint8_t> data;
  // A missing version, another type or more than 256 bytes merely leaves out the log line; the
  // start goes on.
  if (!ReadProductValue(u"ProductVersion", type, data) || type != REG_SZ || data.size() > 256) return;
  std::u16string text;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    // Joins two bytes, low byte first, into one UTF-16 unit: 0x31 0x00 becomes '1'. An odd last
    // byte is ignored, and the text ends at the first zero unit or at the end of the data.
    const WCHAR ch = static_cast<WCHAR>(data[i] | (data[i + 1] << 8));
    if (ch == 0) break;
    text.push_back(ch);
  }
  const std::string narrow = Narrow(text.c_str());
  DebugLogPrintf(0x20, 0, "VPN Client version %s", narrow.c_str());
}

DWORD ReadGenerateLogin() {
  DWORD type = 0;
  std::vector<std::uint8_t> data;
  if (ReadProductValue(u"GenerateLogin", type, data) && type == REG_DWORD && data.size() == sizeof(DWORD)) {
    DWORD value = 0;
    std::memcpy(&value, data.data(), sizeof value);
    return value;
  }
  // A missing or malformed value is replaced by 1 in the registry, so the setting can be found and
  // changed there. The result is 1 even if that write fails.
  const DWORD one = 1;
  WriteProductValue(u"GenerateLogin", REG_DWORD, reinterpret_cast<const std::uint8_t*>(&one), sizeof one);
  return 1;
}

// Step 10: the credentials and the log-on.
void LogOn() {
  const DWORD generateLogin = ReadGenerateLogin();
  TStaticString<kCommandValueChars * 4> userName;
  TZeroizingString password;
  // Without a name from the command line or the registry, kDefaultUserName is used only when
  // GenerateLogin is non-zero.
  HandleDefaultValue(userName, g_szUserName, u"LastLogin", kDefaultUserName, generateLogin != 0);
  // Lengths are compared first, so memcmp never reads past the shorter name and a mere prefix does
  // not count as equal.
  const bool defaultUser = userName.Length() == std::strlen(kDefaultUserName) &&
                           std::memcmp(userName.GetBuffer(), kDefaultUserName, userName.Length()) == 0;
  // A password is generated only for the default user. For any other name a made-up password could
  // not match, so an empty one leads to the dialog instead.
  HandleDefaultValue(password, g_szPassword, u"DefaultPassword", nullptr, generateLogin != 0 && defaultUser);
  DebugLogPrintf(0x40, 0, "Starting Authentication...");
  // Declared before both dialogs, so it is destroyed after them; they hold on to it while they
  // run.
  PolicyManager policyManager;
  if (userName.Length() != 0 && password.Length() != 0) {
    std::unique_ptr<CDialog> mainDialog = GetAppSeams().makeMainDialog(policyManager, nullptr);
    TStaticString<2> none;
    // With no dialog to run given, ConnectToPolicyStore runs the parent, here the main dialog.
    // `none` stands for no change of password.
    ConnectToPolicyStore(mainDialog.get(), &policyManager, userName, password, none, nullptr);
  } else {
    // Either credential is missing, so the user is asked, with the name found so far filled in.
    CPolicyStoreAuthentication dialog(CString(std::string(userName.GetBuffer(), userName.Length()).c_str()), &policyManager,
                                      generateLogin != 0);
    // Takes away the wait cursor that InitInstance set, before the user has to type.
    SetCursor(nullptr);
    dialog.DoModal();
  }
}

}  // namespace

BOOL CQ2VPNClient::InitInstance() {
  LogSeparator();
  DebugLogPrintf(0x20, 0, "Starting application...");
  LogSeparator();
  g_hAppInstance = this;
  g_hWaitCursor = LoadCursor(nullptr, IDC_WAIT);
  m_pMainWnd = nullptr;
  SetCursor(g_hWaitCursor);
  LogSystem();
  LogProductVersion();
  DebugLogPrintf(0x40, 0, "Initializing mLib...");
  // Returns directly, since none of the parts cleaned up at the end has been started yet.
  if (mLib::Initialize() != MSUCCESS) {
    DebugLogPrintf(0x20, 0, "Failed to initializing mLib!!!");
    LogSeparator();
    DebugLogPrintf(0x20, 0, "Exiting application...");
    LogSeparator();
    DebugLogPrintf(0x20, 0, "%s", "");
    return FALSE;
  }
  // Others find this instance by its dialogs' caption from now on.
  mfc::PublishWindows(kAppTitle);
  // Cleared by the first fatal step. Later steps are then skipped, but control still reaches the
  // common clean-up at the end.
  bool run = true;
  DebugLogPrintf(0x40, 0, "Initializing mCrypto...");
  if (mCrypto::CryptoLib::Initialize() != MSUCCESS) {
    DebugLogPrintf(0x20, 0, "Failed to initialize mCrypto!!!");
    run = false;
  }
  if (run) {
    DebugLogPrintf(0x40, 0, "Initializing RSA SecurID Library...");
    StatusCode status = MSUCCESS;
    // Not fatal: a failure only leaves out the success line, and the client starts without it.
    if (C_RSASoftId::Init(status) >= 0) DebugLogPrintf(0x40, 0, "RSA SecurID Library loaded successfully");
    DebugLogPrintf(0x40, 0, "Initializing Q2ConnectionInit() ...");
    StatusCode connection = MSUCCESS;
    GetAppSeams().connectionInit(connection);
    if (connection != MSUCCESS) {
      DebugLogPrintf(0x40, 0, "Failed Q2ConnectionInit() !!!");
      MessageBoxW(nullptr,
                  u"The application could not be initialized due to a critical error.  Please contact the system "
                  u"administrator.",
                  kAppTitle, MB_SETFOREGROUND);
      run = false;
    }
  }
  if (run) InstallDeviceServices();
  if (run && !ReadCommandLineValues()) run = false;
  // Blocks until the dialogs have closed, so everything after it is shutdown. mCrypto must be up
  // by now, because a generated password draws on its random source.
  if (run) LogOn();
  DebugLogPrintf(0x40, 0, "Cleaning up RSASoftID library");
  C_RSASoftId::Cleanup();
  LogSeparator();
  DebugLogPrintf(0x20, 0, "Exiting application...");
  LogSeparator();
  DebugLogPrintf(0x20, 0, "%s", "");
  mCrypto::CryptoLib::Terminate();
  // FALSE after a successful run too: the dialogs had their own modal loops, so no main message
  // loop is to follow.
  return FALSE;
}

int CQ2VPNClient::ExitInstance() {
  // Withdrawn first, so that a new start no longer finds windows of an instance that is shutting
  // down.
  mfc::StopPublishingWindows();
  GetAppSeams().connectionTerm();
  mLib::Terminate();
  WipeWide(g_szPassword, kCommandValueChars);
  WipeWide(g_szXAuthPassword, kCommandValueChars);
  // Released only after the terminations and wiping, so a new start can claim the instance only
  // once this one has finished them.
  mfc::ReleaseInstance(kAppTitle);
  return CWinApp::ExitInstance();
}
