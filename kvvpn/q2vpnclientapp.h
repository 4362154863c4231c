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
#include "kvvpn/connectcommand.h"
#include "kvvpn/mainresource.h"

class PolicyManager;

// The caption of the main and log-on dialogs, by which a second start finds the running one.
inline constexpr const WCHAR* kAppTitle = u"Kestrova VPN";

inline constexpr std::size_t kCommandValueChars = kCommandFieldChars;  // 255 characters and the NUL

extern HCURSOR g_hWaitCursor;
extern HINSTANCE g_hAppInstance;
extern WCHAR g_szUserName[kCommandValueChars];
extern WCHAR g_szPassword[kCommandValueChars];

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
  [[maybe_unused]] void* m_reserved[3];
};
