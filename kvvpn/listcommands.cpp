// The list commands of the main dialog (new, edit, delete through the connection wizard) and the
// policy files (export, import, update of the default configuration, full export and import).
#include <optional>

#include "kvvpn/connectionlist.h"
#include "kvvpn/q2vpnclientdlg.h"

namespace {

// What the commands need of the dialog; nothing before its list exists.
std::optional<listcommands::ConnectionListView> ViewOf(CQ2VPNClientDlg& dialog, CListBox* list, PolicyManager* manager) {
  if (list == nullptr || manager == nullptr) return std::nullopt;
  return listcommands::ConnectionListView{dialog, *list, *manager,
                                          [&dialog] { dialog.FillConnectionList(); }, [&dialog] { dialog.OnSelChange(); }};
}

}  // namespace

void CQ2VPNClientDlg::OnDblClkList() {
  if (const auto view = ViewOf(*this, m_pConnectionList, m_pPolicyManager)) listcommands::OnDoubleClick(*view);
}

void CQ2VPNClientDlg::OnEdit() {
  if (const auto view = ViewOf(*this, m_pConnectionList, m_pPolicyManager)) listcommands::EditConnection(*view);
}

void CQ2VPNClientDlg::OnDelete() {
  if (const auto view = ViewOf(*this, m_pConnectionList, m_pPolicyManager)) listcommands::DeleteConnection(*view);
}

void CQ2VPNClientDlg::OnExport() {
  if (const auto view = ViewOf(*this, m_pConnectionList, m_pPolicyManager)) listcommands::ExportConnections(*view, false);
}

void CQ2VPNClientDlg::OnImport() {
  if (const auto view = ViewOf(*this, m_pConnectionList, m_pPolicyManager)) listcommands::ImportConnections(*view, false);
}

void CQ2VPNClientDlg::OnMenuitemUpdateDefaultConfig() {
  if (const auto view = ViewOf(*this, m_pConnectionList, m_pPolicyManager)) listcommands::UpdateDefaultConfiguration(*view);
}

void CQ2VPNClientDlg::OnExportFull() {
  if (const auto view = ViewOf(*this, m_pConnectionList, m_pPolicyManager)) listcommands::ExportConnections(*view, true);
}

void CQ2VPNClientDlg::OnImportFull() {
  if (const auto view = ViewOf(*this, m_pConnectionList, m_pPolicyManager)) listcommands::ImportConnections(*view, true);
}

bool CQ2VPNClientDlg::RunConnectionWizard(PolicyGuiData& data) {
  const auto view = ViewOf(*this, m_pConnectionList, m_pPolicyManager);
  return view && listcommands::RunConnectionWizard(*view, data);
}
