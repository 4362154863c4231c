// The first page of the connection wizard: the connection's name, gateway, identity and
// pre-shared key (group name and password with XAUTH), the XAUTH user name and type, the Nortel
// Contivity client mode, and the IKE/IPsec set-up style with its two algorithm dialogs. Finish
// checks the entries, copies them into the caller's record and stores the connection.
#pragma once

#include <functional>
#include <utility>

#include "mfc/afxwin.h"
#include "q2vpnclient/policyguidata.h"

class PolicyManager;

const mfc::DialogTemplate& ConnectionDetailsDialogTemplate();
const mfc::MenuTemplate& AdvancedMenuTemplate();

// The identity text that stands for the device's own address.
inline constexpr const WCHAR* kDeviceIPAddressIdentity = u"Device IP Address";
inline constexpr int kMaxConnectionFieldChars = 64;

// The identity type a text gives: 1 (IPv4 address) for exactly "Device IP Address", 3 (user
// FQDN) for a text with an at sign, else 2 (FQDN).
int IdentityTypeOfText(const CString& text);

class CConnectionDetailsDlg : public CDialog {
 public:
  CConnectionDetailsDlg(PolicyGuiData& data, PolicyManager& manager, int& step, CWnd* parent = nullptr);

  // The wizard's test of the record's name against the other connections. When it answers true,
  // Finish copies the entries into the record but stores nothing and leaves step 1, so that the
  // wizard can refuse the name before a connection of that name is overwritten.
  void SetNameTakenCheck(std::function<bool(const PolicyGuiData&)> taken) { m_nameTaken = std::move(taken); }

  CString m_sConnectionName;
  CString m_sIdentity;
  CString m_sSharedSecret;
  CString m_sXAuthUserName;
  IPAddress m_ipGateway;
  CString m_sGateway;
  int m_bMask = 1;
  int m_bUseXAuth;
  int m_bNortel;
  int m_xauthType;

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* exchange) override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void OnOK() override {}
  void OnCancel() override {}
  void OnClose() override {}
  void OnPaint() override;
  BOOL OnHelpInfo() override;

 private:
  void OnUseXAuth();
  void OnNortel();
  void OnMask();
  void OnFinish();
  void OnCancelButton();
  void OnSharedSecretFocus(bool gained);
  void ShowStyle();
  void SetStyle(UINT item, int style);
  void RunSetupDialog(UINT item);
  // The three check boxes into the flags.
  void TakeFlags();
  bool Refuse(const WCHAR* text);
  CString GatewayText() const;

  PolicyGuiData& m_data;
  PolicyManager& m_manager;
  int& m_step;
  std::function<bool(const PolicyGuiData&)> m_nameTaken;
};
