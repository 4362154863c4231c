// The About box (the program's release) and the connection statistics (the packet engine's
// counters since the dialog opened or since Reset, once a second).
#pragma once

#include <cstdint>

#include "mfc/afxwin.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"

inline constexpr int kReleaseMajor = 2;
inline constexpr int kReleaseMinor = 3;
inline constexpr int kReleasePatch = 0;
inline constexpr int kReleaseBuild = 193;

class CAboutDlg : public CDialog {
 public:
  explicit CAboutDlg(CWnd* parent = nullptr);
  ~CAboutDlg() override;

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* exchange) override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void OnPaint() override;
};

class CStatisticsDlg : public CDialog {
 public:
  explicit CStatisticsDlg(CWnd* parent = nullptr);
  ~CStatisticsDlg() override;

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* exchange) override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void OnTimer(UINT_PTR id) override;
  void OnPaint() override;
  BOOL OnHelpInfo() override;

 private:
  void Refresh();
  void OnReset();
};

// The shown value of one counter: the count since the baseline, or the total itself when it is
// below the baseline (the engine started again).
std::uint64_t StatisticsDifference(std::uint64_t total, std::uint64_t baseline);

// Where the statistics come from (GetEngineStatistics unless a test replaces it).
using EngineStatisticsSource = int (*)(EngineStatistics* statistics);
void SetEngineStatisticsSource(EngineStatisticsSource source);
