#include "kvvpn/aboutdlg.h"

#include "kvvpn/mainresource.h"

CAboutDlg::CAboutDlg(CWnd* parent) : CDialog(AboutDialogTemplate(), parent) {}
CAboutDlg::~CAboutDlg() = default;
BOOL CAboutDlg::OnInitDialog() { return CDialog::OnInitDialog(); }
void CAboutDlg::DoDataExchange(CDataExchange*) {}
BOOL CAboutDlg::OnCommand(WPARAM wParam, LPARAM lParam) { return CDialog::OnCommand(wParam, lParam); }
void CAboutDlg::OnPaint() {}

CStatisticsDlg::CStatisticsDlg(CWnd* parent) : CDialog(StatisticsDialogTemplate(), parent) {}
CStatisticsDlg::~CStatisticsDlg() = default;
BOOL CStatisticsDlg::OnInitDialog() { return CDialog::OnInitDialog(); }
void CStatisticsDlg::DoDataExchange(CDataExchange*) {}
BOOL CStatisticsDlg::OnCommand(WPARAM wParam, LPARAM lParam) { return CDialog::OnCommand(wParam, lParam); }
void CStatisticsDlg::OnTimer(UINT_PTR id) { CDialog::OnTimer(id); }
void CStatisticsDlg::OnPaint() {}
BOOL CStatisticsDlg::OnHelpInfo() { return TRUE; }
void CStatisticsDlg::Refresh() {}
void CStatisticsDlg::OnReset() {}
std::uint64_t StatisticsDifference(std::uint64_t total, std::uint64_t baseline) {
  return total < baseline ? total : total - baseline;
}
void SetEngineStatisticsSource(EngineStatisticsSource) {}
