/*
 * Fills and runs two small modal dialogs: one shows the program's release, the other four traffic
 * counters of the packet engine that are read again once a second. Both dialogs open through the
 * same helper and draw their heading themselves. The statistics dialog gets its numbers through a
 * replaceable source function and subtracts a file-wide baseline before showing them. Reset only
 * moves that baseline and leaves the engine's counters alone. Because source and baseline are
 * shared by the whole file, a second statistics dialog made while one is open would zero the first
 * one's baseline too.
 */
#include "kvvpn/aboutdlg.h"

#include <string>

#include "aygshell/aygshell.h"
#include "kvvpn/dialoghelpers.h"
#include "kvvpn/mainresource.h"

namespace {

// Not null at any time: it starts at GetEngineStatistics and the setter swaps a null for that
// function, so Refresh and OnReset call it without a test.
EngineStatisticsSource g_statisticsSource = &GetEngineStatistics;

// The baseline of the statistics dialog: zeroed by each new dialog, so that an opening starts
// from the engine's own totals and a reset holds while that dialog stays open.
EngineStatistics g_baseline{};

// The steps every small dialog of the program takes when it opens.
void OpenLikeTheProgram(CDialog& dialog) {
  // These calls act on the dialog's window, so they belong after CDialog::OnInitDialog and not in
  // a constructor.
  SHSipPreference(&dialog, SIP_DOWN);
  dialog.ModifyStyle(0, WS_MAXIMIZEBOX);
  SHDoneButton(&dialog, SHDB_HIDE);
}

CString Decimal(std::uint64_t value) {
  const std::string text = std::to_string(value);
  return CString(text.c_str());
}

}  // namespace

// With a baseline of 1000, a total of 1500 gives 500, while a total of 200 gives 200. Without the
// comparison, the unsigned subtraction 200 - 1000 would wrap round to a huge number.
std::uint64_t StatisticsDifference(std::uint64_t total, std::uint64_t baseline) {
  // A total below the baseline means the engine counted from zero again since the reset.
  return total < baseline ? total : total - baseline;
}

// Passing null brings the engine's own function back, which is how a test undoes its replacement.
void SetEngineStatisticsSource(EngineStatisticsSource source) {
  g_statisticsSource = source != nullptr ? source : &GetEngineStatistics;
}

// ---- About

CAboutDlg::CAboutDlg(CWnd* parent) : CDialog(AboutDialogTemplate(), parent) {}
CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::DoDataExchange(CDataExchange* exchange) { CDialog::DoDataExchange(exchange); }

BOOL CAboutDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  OpenLikeTheProgram(*this);
  CString release;
  release.Format(u"Release v%d.%d.%d, Build %d", kReleaseMajor, kReleaseMinor, kReleasePatch, kReleaseBuild);
  // The text built from the present constants, "Release v2.3.0, Build 193", has 25 characters, so
  // the cut only matters for a much longer format.
  if (release.GetLength() > 127) release = release.Left(127);
  SetDlgItemText(IDC_STATIC_RELEASE, release);
  UpdateData(FALSE);
  return TRUE;
}

BOOL CAboutDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  // The low word names the control and the high word the notification, so other notifications of
  // the same button fall through to the base class.
  if (LOWORD(wParam) == static_cast<WORD>(IDC_ABOUT_OK) && HIWORD(wParam) == BN_CLICKED) {
    EndDialog(IDOK);
    return TRUE;
  }
  return CDialog::OnCommand(wParam, lParam);
}

void CAboutDlg::OnPaint() {
  // The paint DC has to be made even if nothing were drawn: it validates the window's update
  // region, and without it WM_PAINT would keep coming.
  CPaintDC dc(this);
  PaintDialogHeader(&dc, u"About");
}

// ---- statistics

CStatisticsDlg::CStatisticsDlg(CWnd* parent) : CDialog(StatisticsDialogTemplate(), parent) { g_baseline = EngineStatistics{}; }
CStatisticsDlg::~CStatisticsDlg() = default;

void CStatisticsDlg::DoDataExchange(CDataExchange* exchange) { CDialog::DoDataExchange(exchange); }

BOOL CStatisticsDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  OpenLikeTheProgram(*this);
  // Fills the counters at once; the first timer tick comes a second later and the fields would
  // stay blank until then.
  Refresh();
  SHSipPreference(this, SIP_DOWN);
  SetTimer(1, 1000);
  return TRUE;
}

void CStatisticsDlg::Refresh() {
  EngineStatistics current{};
  // A failed read counts as zeros. With a baseline of 500 the difference rule then returns the
  // total, 0, so the field shows 0 and not a wrapped number.
  if (g_statisticsSource(&current) != 0) current = EngineStatistics{};
  // The whole 64-bit count since the baseline, in decimal.
  SetDlgItemText(IDC_UNSECURE_INCOMING, Decimal(StatisticsDifference(current.unsecureIncoming, g_baseline.unsecureIncoming)));
  SetDlgItemText(IDC_UNSECURE_OUTGOING, Decimal(StatisticsDifference(current.unsecureOutgoing, g_baseline.unsecureOutgoing)));
  SetDlgItemText(IDC_SECURE_INCOMING, Decimal(StatisticsDifference(current.secureIncoming, g_baseline.secureIncoming)));
  SetDlgItemText(IDC_SECURE_OUTGOING, Decimal(StatisticsDifference(current.secureOutgoing, g_baseline.secureOutgoing)));
}

void CStatisticsDlg::OnTimer(UINT_PTR id) {
  Refresh();
  CDialog::OnTimer(id);
}

void CStatisticsDlg::OnReset() {
  EngineStatistics current{};
  if (g_statisticsSource(&current) != 0) current = EngineStatistics{};
  // The whole record becomes the baseline in one step, so the four counters restart from the same
  // reading. After a failed read it is zero, and the next good reading shows the engine's totals.
  g_baseline = current;
  // Zeros are written directly, without a second reading, so traffic that arrives in between first
  // appears at the next tick.
  for (int id : {IDC_UNSECURE_INCOMING, IDC_UNSECURE_OUTGOING, IDC_SECURE_INCOMING, IDC_SECURE_OUTGOING})
    SetDlgItemText(id, u"0");
}

BOOL CStatisticsDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (HIWORD(wParam) == BN_CLICKED) {
    switch (static_cast<int>(LOWORD(wParam))) {
      case IDC_STATISTICS_RESET:
        OnReset();
        return TRUE;
      case IDC_STATISTICS_OK:
        // The timer started in OnInitDialog is stopped before the dialog ends, so no further tick
        // is asked of a closing window.
        KillTimer(1);
        EndDialog(IDOK);
        return TRUE;
      default:
        break;
    }
  }
  return CDialog::OnCommand(wParam, lParam);
}

void CStatisticsDlg::OnPaint() {
  CPaintDC dc(this);
  PaintDialogHeader(&dc, u"Statistics");
}

BOOL CStatisticsDlg::OnHelpInfo() {
  PROCESS_INFORMATION information{};
  CreateProcessW(u"PegHelp.exe", u"file:VPNClient.htm#Statistics", nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                 &information);
  return CDialog::OnHelpInfo();
}
