#include "kvlutil/logutildlg.h"

#include "kvlutil/resource.h"

const LogModule g_logModules[kLogModuleCount] = {
    {u"IPSec Engine", u"SOFTWARE\\Kestrova\\VPN\\kvfl"},
    {u"Virtual Adapter", u"SOFTWARE\\Kestrova\\VPN\\kvvnic"},
    {u"Serial Driver", u"SOFTWARE\\Kestrova\\VPN\\kvfw"},
    {u"VPN Client", u"SOFTWARE\\Kestrova\\VPN\\kvvpn"},
    {u"IKE Engine", u"SOFTWARE\\Kestrova\\VPN\\kvvpn\\mLib"},
};

const LogLevel g_logLevels[kLogLevelCount] = {
    {u"Exception", 0x10}, {u"Error", 0x20},          {u"Warning", 0x30},     {u"Info", 0x40},
    {u"Trace", 0x50},     {u"Function Trace", 0x60}, {u"Packet Dump", 0x70}, {u"All", 0xFF},
};

LogModuleState g_logModuleState[kLogModuleCount] = {{1, 0x20}, {1, 0x20}, {1, 0x20}, {1, 0x20}, {1, 0x20}};

void ResetLogModuleState() {
  for (auto& state : g_logModuleState) state = LogModuleState{1, 0x20};
}

namespace {

constexpr int kIkeEngine = 4;
constexpr int kPacketDump = 6;
constexpr int kAll = 7;

const LogRegistryCalls* g_registry = &kDeviceRegistry;

// The level index of a stored value; the IKE engine's base library has no packet dump level of
// its own, so its 0x70 shows as "All".
int LevelIndexOf(int module, DWORD value) {
  switch (value) {
    case 0x10: return 0;
    case 0x20: return 1;
    case 0x30: return 2;
    case 0x40: return 3;
    case 0x50: return 4;
    case 0x60: return 5;
    case 0x70: return module == kIkeEngine ? kAll : kPacketDump;
    case 0xFF: return kAll;
    default: return 1;
  }
}

void WriteFailed(const WCHAR* text) { MessageBoxW(nullptr, text, u"Log Util", MB_OK); }

}  // namespace

const LogRegistryCalls kDeviceRegistry{&RegOpenKeyExW, &RegCreateKeyExW, &RegQueryValueExW, &RegSetValueExW, &RegCloseKey};

void CLogUtilDlg::SetRegistryCalls(const LogRegistryCalls* calls) { g_registry = calls != nullptr ? calls : &kDeviceRegistry; }

CLogUtilDlg::CLogUtilDlg(CWnd* parent) : CDialog(LogUtilDialogTemplate(), parent), m_hIcon(mfc::IconFromResource(IDR_MAINFRAME)) {}

int CLogUtilDlg::ReadLogLevels() {
  for (int module = 0; module < kLogModuleCount; ++module) {
    HKEY key = nullptr;
    if (g_registry->open(HKEY_LOCAL_MACHINE, g_logModules[module].key, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD size = sizeof value;
    const LONG read = g_registry->query(key, u"LogLevel", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    // A value of another type or size is no level.
    if (read == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value) {
      g_logModuleState[module] = LogModuleState{LevelIndexOf(module, value), value};
    }
    g_registry->close(key);
  }
  return 0;
}

int CLogUtilDlg::WriteLogLevel(int module, int level) {
  if (module == kIkeEngine && level == kPacketDump) level = kAll;
  // The module is checked before its state is touched, so no index outside the table is used.
  if (module < 0 || module >= kLogModuleCount) {
    WriteFailed(u"Invalid component selection.");
    return -1;
  }
  if (level < 0 || level >= kLogLevelCount) {
    WriteFailed(u"Failed to set the log level for the selected module.");
    return -1;
  }
  const DWORD value = g_logLevels[level].value;
  g_logModuleState[module] = LogModuleState{level, value};

  HKEY key = nullptr;
  DWORD disposition = 0;
  if (g_registry->create(HKEY_LOCAL_MACHINE, g_logModules[module].key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                         nullptr, &key, &disposition) != ERROR_SUCCESS) {
    WriteFailed(u"Failed to create/open log registry key for the selected module.");
    return -1;
  }
  if (g_registry->set(key, u"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) != ERROR_SUCCESS) {
    WriteFailed(u"Failed to set the log level for the selected module.");
    g_registry->close(key);
    return -1;
  }
  g_registry->close(key);
  return 0;
}

BOOL CLogUtilDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);
  CenterWindow();
  m_module = static_cast<CComboBox*>(GetDlgItem(IDC_COMBO_MODULE));
  m_level = static_cast<CComboBox*>(GetDlgItem(IDC_COMBO_LEVEL));
  ReadLogLevels();
  for (const auto& module : g_logModules) m_module->AddString(module.text);
  m_module->SetCurSel(0);
  for (const auto& level : g_logLevels) m_level->AddString(level.text);
  m_level->SetCurSel(g_logModuleState[0].levelIndex);
  return TRUE;
}

BOOL CLogUtilDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  const int id = LOWORD(wParam);
  const WORD code = HIWORD(wParam);
  if (id == IDC_COMBO_MODULE && code == CBN_SELCHANGE) {
    OnSelchangeModule();
    return TRUE;
  }
  if (id == IDC_BUTTON_OK && code == BN_CLICKED) {
    OnButtonOK();
    return TRUE;
  }
  return CDialog::OnCommand(wParam, lParam);
}

void CLogUtilDlg::OnSelchangeModule() {
  const int module = m_module->GetCurSel();
  if (module >= 0 && module < kLogModuleCount) m_level->SetCurSel(g_logModuleState[module].levelIndex);
}

void CLogUtilDlg::OnButtonOK() {
  const int level = m_level->GetCurSel();
  // Every module gets the one level chosen, whatever the hidden module list shows; a failing
  // module has shown its message and the others are still written.
  for (int module = 0; module < kLogModuleCount; ++module) WriteLogLevel(module, level);
  MessageBox(u"Updated log level for selected module", u"Log Utility", MB_OK);
  CDialog::OnOK();
}

void CLogUtilDlg::OnCancel() { CDialog::OnCancel(); }
