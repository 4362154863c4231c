#include "kvvpn/q2vpnclientdlg.h"

#include "kvvpn/mainresource.h"

CQ2VPNClientDlg::CQ2VPNClientDlg(PolicyManager* pPolicyManager, CWnd* parent)
    : CDialog(MainDialogTemplate(), parent), m_pPolicyManager(pPolicyManager) {}
CQ2VPNClientDlg::~CQ2VPNClientDlg() = default;
void CQ2VPNClientDlg::KillHideTimer() {}
void CQ2VPNClientDlg::HideWindow() {}
void CQ2VPNClientDlg::SetHideTimer() {}
void CQ2VPNClientDlg::Connect() {}
void CQ2VPNClientDlg::Disconnect() {}
void CQ2VPNClientDlg::SetConnectionUIState(int) {}
void CQ2VPNClientDlg::SetStatusText(const WCHAR*) {}
void CQ2VPNClientDlg::FillConnectionList() {}
void CQ2VPNClientDlg::OnSelChange() {}
bool CQ2VPNClientDlg::LoadSNACLibrary() { return false; }
unsigned CQ2VPNClientDlg::CheckSNACStatus() { return 0; }
LRESULT CQ2VPNClientDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return CDialog::WindowProc(message, wParam, lParam);
}
BOOL CQ2VPNClientDlg::OnInitDialog() { return CDialog::OnInitDialog(); }
void CQ2VPNClientDlg::OnOK() {}
void CQ2VPNClientDlg::OnCancel() {}
void CQ2VPNClientDlg::DoDataExchange(CDataExchange*) {}
BOOL CQ2VPNClientDlg::OnCommand(WPARAM wParam, LPARAM lParam) { return CDialog::OnCommand(wParam, lParam); }
void CQ2VPNClientDlg::OnTimer(UINT_PTR id) { CDialog::OnTimer(id); }
void CQ2VPNClientDlg::OnPaint() {}
BOOL CQ2VPNClientDlg::OnHelpInfo() { return TRUE; }
void CQ2VPNClientDlg::OnClose() {}
void SetWakeUpNotifier(const WakeUpNotifier&) {}
