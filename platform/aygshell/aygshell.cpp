#include "aygshell/aygshell.h"

#include <map>
#include <mutex>
#include <string>

#include "mfc/backend.h"

namespace {

struct TrayIcon {
  UINT callbackMessage;
  HICON icon;
};

std::mutex g_mutex;
bool g_panelUp = false;
bool g_completionDisabled = false;
std::map<UINT, const mfc::MenuTemplate*>& Menus() {
  static std::map<UINT, const mfc::MenuTemplate*> menus;
  return menus;
}
std::map<std::pair<HWND, UINT>, TrayIcon>& Icons() {
  static std::map<std::pair<HWND, UINT>, TrayIcon> icons;
  return icons;
}

void Tell(mfc::ShellEvent event, HWND window, const std::u16string& detail = u"") {
  if (mfc::DialogBackend* backend = mfc::GetDialogBackend()) backend->Shell(event, window, detail);
}

std::u16string IconDetail(HICON icon) {
  return mfc::WidenUtf8("icon " + std::to_string(mfc::ResourceOfIcon(icon)));
}

}  // namespace

BOOL SHSipPreference(HWND window, SIPSTATE state) {
  bool up;
  switch (state) {
    case SIP_UP:
    case SIP_INPUTDIALOG:
      up = true;
      break;
    case SIP_DOWN:
    case SIP_FORCEDOWN:
      up = false;
      break;
    default:
      return TRUE;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_panelUp = up;
  }
  Tell(up ? mfc::ShellEvent::InputPanelUp : mfc::ShellEvent::InputPanelDown, window);
  return TRUE;
}

BOOL SHDoneButton(HWND window, DWORD state) {
  if (state != SHDB_SHOW && state != SHDB_HIDE) return FALSE;
  Tell(state == SHDB_HIDE ? mfc::ShellEvent::DoneButtonHidden : mfc::ShellEvent::DoneButtonShown, window);
  return TRUE;
}

BOOL SHSipInfo(UINT action, UINT, void* info, UINT) {
  auto* sip = static_cast<SIPINFO*>(info);
  if (sip == nullptr || sip->cbSize != sizeof(SIPINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (action == SPI_GETSIPINFO) {
    std::lock_guard<std::mutex> lock(g_mutex);
    sip->fdwFlags = (g_panelUp ? SIPF_ON : SIPF_OFF) | SIPF_DOCKED | (g_completionDisabled ? SIPF_DISABLECOMPLETION : 0u);
    sip->rcVisibleDesktop = RECT{0, 26, 240, g_panelUp ? 240 : 294};
    sip->rcSipRect = RECT{0, 214, 240, 294};
    sip->dwImDataSize = 0;
    return TRUE;
  }
  if (action == SPI_SETSIPINFO) {
    const bool disable = (sip->fdwFlags & SIPF_DISABLECOMPLETION) != 0;
    bool changed;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      changed = disable != g_completionDisabled;
      g_completionDisabled = disable;
    }
    if (changed) Tell(disable ? mfc::ShellEvent::CompletionOff : mfc::ShellEvent::CompletionOn, nullptr);
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL SHCreateMenuBar(SHMENUBARINFO* info) {
  if (info == nullptr || info->hwndParent == nullptr || info->hwndParent->Dialog() != info->hwndParent) return FALSE;
  const mfc::MenuTemplate* menu = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = Menus().find(info->nToolBarId);
    if (found != Menus().end()) menu = found->second;
  }
  if (menu == nullptr) return FALSE;
  info->hwndParent->Dialog()->SetMenuBar(std::make_unique<CMenu>(*menu));
  info->hwndMB = info->hwndParent;
  Tell(mfc::ShellEvent::MenuBarCreated, info->hwndParent, mfc::WidenUtf8("menu " + std::to_string(menu->id)));
  return TRUE;
}

BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATA* data) {
  if (data == nullptr || data->hWnd == nullptr) return FALSE;
  const auto key = std::make_pair(data->hWnd, data->uID);
  mfc::ShellEvent event;
  HICON shown = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& icons = Icons();
    auto found = icons.find(key);
    switch (message) {
      case NIM_ADD:
        if (found != icons.end()) return FALSE;
        icons[key] = TrayIcon{(data->uFlags & NIF_MESSAGE) != 0 ? data->uCallbackMessage : 0u,
                              (data->uFlags & NIF_ICON) != 0 ? data->hIcon : nullptr};
        shown = icons[key].icon;
        event = mfc::ShellEvent::TrayIconAdded;
        break;
      case NIM_MODIFY:
        if (found == icons.end()) return FALSE;
        if ((data->uFlags & NIF_MESSAGE) != 0) found->second.callbackMessage = data->uCallbackMessage;
        if ((data->uFlags & NIF_ICON) != 0) found->second.icon = data->hIcon;
        shown = found->second.icon;
        event = mfc::ShellEvent::TrayIconChanged;
        break;
      case NIM_DELETE:
        if (found == icons.end()) return FALSE;
        icons.erase(found);
        event = mfc::ShellEvent::TrayIconRemoved;
        break;
      default:
        return FALSE;
    }
  }
  Tell(event, data->hWnd, message == NIM_DELETE ? u"" : IconDetail(shown));
  return TRUE;
}

BOOL CreateProcessW(const WCHAR* image, const WCHAR* commandLine, void*, void*, BOOL, DWORD, void*, const WCHAR*, void*,
                    PROCESS_INFORMATION* information) {
  if (image == nullptr || CString(image).CompareNoCase(u"PegHelp.exe") != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (information != nullptr) *information = PROCESS_INFORMATION{nullptr, nullptr, 0, 0};
  Tell(mfc::ShellEvent::HelpTopic, nullptr, commandLine != nullptr ? commandLine : u"");
  return TRUE;
}

namespace aygshell {

void RegisterMenuResource(const mfc::MenuTemplate& menu) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Menus()[menu.id] = &menu;
}

bool TapTrayIcon(HWND window, UINT id) {
  UINT message = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = Icons().find({window, id});
    if (found == Icons().end() || found->second.callbackMessage == 0) return false;
    message = found->second.callbackMessage;
  }
  return PostMessageW(window, message, id, 0) != FALSE;
}

UINT TrayIconResource(HWND window, UINT id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto found = Icons().find({window, id});
  return found == Icons().end() ? 0 : mfc::ResourceOfIcon(found->second.icon);
}

bool InputPanelUp() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_panelUp;
}

void ResetShell() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_panelUp = false;
  g_completionDisabled = false;
  Icons().clear();
}

}  // namespace aygshell
