// kvvpn's application object: single instance and the forwarding of a second start's command,
// start-up and clean-up of the libraries, the command line, the choice of the policy-store
// credentials, and the log-on. The process-wide values of the command line live here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "mfc/afxwin.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"

class PolicyManager;

// Messages between instances (posted with wParam 0 and lParam 0) and the tray icon's callback.
inline constexpr UINT MYMSG_TRAYICON = 1124;
inline constexpr UINT MYMSG_POWERONNOTIFY = 1125;
inline constexpr UINT MYMSG_EXIT = 1126;
inline constexpr UINT MYMSG_DISCONNECT = 1128;
inline constexpr UINT MYMSG_COMMAND = WM_COPYDATA;

// The caption of the main and log-on dialogs, by which a second start finds the running one.
inline constexpr const WCHAR* kAppTitle = u"Kestrova VPN";

inline constexpr std::size_t kCommandValueChars = 256;  // 255 characters and the NUL

// The connect command of a second start: three NUL-padded UTF-16LE fields of 256 characters.
struct ConnectCommandData {
  static constexpr std::size_t kFieldBytes = 512;
  static constexpr std::size_t kSize = 3 * kFieldBytes;
  std::uint8_t bytes[kSize];
};
// Fills the record: XAUTH user name, XAUTH password, connection name; each cut at 255 characters.
void FillConnectCommandData(ConnectCommandData& data, const WCHAR* userName, const WCHAR* password, const WCHAR* name);
// One field of a received record (field 0, 1 or 2) into the buffer: up to its NUL, at most 255
// characters, never past the record's `size` bytes.
void ReadConnectCommandField(const std::uint8_t* record, std::size_t size, int field, WCHAR* to);

extern HCURSOR g_hWaitCursor;
extern HINSTANCE g_hAppInstance;
extern WCHAR g_szUserName[kCommandValueChars];
extern WCHAR g_szPassword[kCommandValueChars];
extern WCHAR g_szConnectName[kCommandValueChars];
// The XAUTH credentials of the connection to connect (read by the tunnel set-up).
extern WCHAR g_szXAuthUserName[kCommandValueChars];
extern WCHAR g_szXAuthPassword[kCommandValueChars];

// Fills the 8-bit value from the wide command-line value, else from the REG_BINARY registry value
// of that name under "SOFTWARE\Kestrova\VPN" ("DefaultPassword" unsealed), else from the default
// text or, with the create flag and no default text, a generated password (stored sealed).
void HandleDefaultValue(TString& value, const WCHAR* commandLineValue, const WCHAR* registryName,
                        const char* defaultText, bool create);
// 16 characters, each byte b of the crypto library's generator taken as the alphabet's b mod 62.
StatusCode GeneratePassword(TString& password);
// "DefaultPassword" under the product key, sealed; an empty value is stored empty.
bool WriteDefaultPassword(const TConstString& password);
// The user name "LastLogin" (8-bit characters, no terminator); a failure is ignored.
void WriteLastLogin(const TConstString& userName);

inline constexpr const char* kDefaultUserName = "BawqxmgwCbourxhMjch";

// What the program reaches outside itself, replaceable by tests: the main dialog to run after the
// log-on, and the engine control client's start.
struct AppSeams {
  std::function<std::unique_ptr<CDialog>(PolicyManager& policyManager, CWnd* parent)> makeMainDialog;
  std::function<void(StatusCode& status)> connectionInit;
  std::function<void()> connectionTerm;
  // Fills the bytes from the crypto library's generator; a negative status when it fails.
  std::function<StatusCode(std::uint8_t* bytes, std::size_t count)> randomBytes;
};
AppSeams& GetAppSeams();
void ResetAppSeams();

// Step 9 of the start-up: the values of "-username", "-password", "-Connect", "-xusername" and
// "-xpassword" from GetCommandLineW, whose copy then no longer shows the passwords. False when
// the line cannot be copied.
bool ReadCommandLineValues();

class CQ2VPNClient : public CWinApp {
 public:
  CQ2VPNClient();
  BOOL InitApplication() override;
  BOOL InitInstance() override;
  int ExitInstance() override;

 private:
  void* m_reserved[3];
};
