// The one dialog of kvlutil: the log level chosen is written as "LogLevel" under the key of every
// module.
#pragma once

#include "coredll/registry.h"
#include "mfc/afxwin.h"

inline constexpr int kLogModuleCount = 5;
inline constexpr int kLogLevelCount = 8;

struct LogModule {
  const WCHAR* text;
  const WCHAR* key;  // below HKEY_LOCAL_MACHINE
};
struct LogLevel {
  const WCHAR* text;
  DWORD value;
};
extern const LogModule g_logModules[kLogModuleCount];
extern const LogLevel g_logLevels[kLogLevelCount];

// What the program knows of each module's level, read from the registry at start.
struct LogModuleState {
  int levelIndex;
  DWORD levelValue;
};
extern LogModuleState g_logModuleState[kLogModuleCount];
// The state at start: "Error" (0x20) for every module.
void ResetLogModuleState();

// The registry calls of the dialog; tests put failing ones in place.
struct LogRegistryCalls {
  decltype(&RegOpenKeyExW) open;
  decltype(&RegCreateKeyExW) create;
  decltype(&RegQueryValueExW) query;
  decltype(&RegSetValueExW) set;
  decltype(&RegCloseKey) close;
};
extern const LogRegistryCalls kDeviceRegistry;

class CLogUtilDlg : public CDialog {
 public:
  explicit CLogUtilDlg(CWnd* parent = nullptr);

  int ReadLogLevels();
  // 0 when written, -1 (after its message) when not.
  int WriteLogLevel(int module, int level);

  static void SetRegistryCalls(const LogRegistryCalls* calls);

 protected:
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void OnCancel() override;

 private:
  void OnSelchangeModule();
  void OnButtonOK();

  HICON m_hIcon;
  CComboBox* m_module = nullptr;  // list 1000
  CComboBox* m_level = nullptr;   // list 1001
};
