// The list commands of the main dialog (new, edit, delete through the connection wizard) and the
// policy files (export, import, update of the default configuration, full export and import).
#include "kvvpn/q2vpnclientdlg.h"

void CQ2VPNClientDlg::OnDblClkList() {}
void CQ2VPNClientDlg::OnEdit() {}
void CQ2VPNClientDlg::OnDelete() {}
void CQ2VPNClientDlg::OnExport() {}
void CQ2VPNClientDlg::OnImport() {}
void CQ2VPNClientDlg::OnMenuitemUpdateDefaultConfig() {}
void CQ2VPNClientDlg::OnExportFull() {}
void CQ2VPNClientDlg::OnImportFull() {}
bool CQ2VPNClientDlg::RunConnectionWizard(PolicyGuiData&) { return false; }
