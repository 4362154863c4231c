// The IKE service thread that kvvpn hosts, the log-on to it over the IKE RPC, and the log-on
// dialog "Secure Policy Store Login" (dialog 124).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "mfc/afxwin.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"

class PolicyManager;

inline constexpr UINT IDD_POLICY_STORE_AUTHENTICATION = 124;
inline constexpr int IDC_AUTH_EDIT_NEW_PASSWORD = 1015;
inline constexpr int IDC_AUTH_EDIT_PASSWORD = 1011;
inline constexpr int IDC_AUTH_EDIT_USERNAME = 1113;
inline constexpr int IDC_AUTH_STATIC_USERNAME = 1019;
inline constexpr int IDC_AUTH_STATIC_PASSWORD = 1021;
inline constexpr int IDC_AUTH_STATIC_NEW_PASSWORD = 1024;
inline constexpr int IDC_AUTH_CHECK_MASK_PASSWORD = 1244;
inline constexpr int IDC_AUTH_CHECK_MASK_NEW_PASSWORD = 1245;
inline constexpr int IDC_AUTH_CHECK_CHANGE_PASSWORD = 1194;
inline constexpr int IDC_AUTH_BUTTON_LOGIN = 1134;
inline constexpr int IDC_AUTH_BUTTON_EXIT = 1193;
inline constexpr int IDC_AUTH_STATIC_PROMPT = 1133;

const mfc::DialogTemplate& PolicyStoreAuthenticationTemplate();

// The service thread runs.
extern std::atomic<bool> g_started;

// The thread argument: the strings stay with ConnectToPolicyStore for the thread's whole life.
struct IKEServiceThreadArgument {
  const char* userName;
  const char* password;
  const char* newPassword;  // null: none
};
DWORD StartIKEService(void* argument);
void ShutdownIKEService();

// Starts the service thread, logs on, validates, runs the dialog (the parent when none is given)
// and stops the service. True when the dialog ran. `serviceStatus`, when given, receives the
// service thread's exit status when it ended during the log-on, 1 after a time-out, 0 otherwise.
bool ConnectToPolicyStore(CDialog* parent, PolicyManager* policyManager, const TConstString& userName,
                          const TConstString& password, const TConstString& newPassword, CDialog* dialogToRun,
                          StatusCode* serviceStatus = nullptr);

// What the hosting reaches of the service and the store, and its sleeps; tests replace them.
struct ServiceSeams {
  std::function<std::int32_t(const char* serviceName, const char* userName, const char* password,
                             const char* newPassword)>
      run;
  std::function<void()> stop;
  std::function<StatusCode(PolicyManager&, StatusCode&, const TConstString&, const TConstString&)> logon;
  std::function<StatusCode(PolicyManager&, StatusCode&)> validate;
  std::function<bool(PolicyManager&)> defaultsNeedUpdate;
  std::function<void(DWORD milliseconds)> sleep;
};
ServiceSeams& GetServiceSeams();
void ResetServiceSeams();

inline constexpr int kLogonAttempts = 299;
inline constexpr DWORD kLogonInterval = 100;

class CPolicyStoreAuthentication : public CDialog {
 public:
  CPolicyStoreAuthentication(const CString& userName, PolicyManager* policyManager, bool upgrade, CWnd* parent = nullptr);
  ~CPolicyStoreAuthentication() override;

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* exchange) override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void OnOK() override;
  void OnClose() override;
  void OnPaint() override;
  BOOL OnHelpInfo() override;

 private:
  void OnButtonConnectPolicyStore();
  void OnChangePassword();
  void OnMask(int box, int field);
  void OnPasswordFocus(bool gained);
  bool Refuse(const WCHAR* message, const char* logLine);

  int m_bChangePassword = 0;
  CString m_sNewPassword;
  CString m_sPassword;
  CString m_sUserName;
  CString m_sPrefilledUserName;
  int m_bMaskPassword = 1;
  int m_bMaskNewPassword = 1;
  PolicyManager* m_pPolicyManager;
  bool m_bUpgrade;
};
