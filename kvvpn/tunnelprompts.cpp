// kvvpn's prompts of the tunnel set-up run over the main dialog's seam and the dialog launchers.
#include "kvvpn/tunnelprompts.h"

#include "kvvpn/mainseam.h"
#include "kvvpn/xauthdlg.h"
#include "mfc/afxwin.h"

namespace {

// The launchers below need no hop of their own, because their worker threads go to the UI thread
// themselves; the two window methods make that hop here.
class C_KvvpnTunnelPrompts final : public C_TunnelPrompts {
 public:
  void ShowMainWindow() override {
    mfc::RunOnUiThread([]() -> LRESULT {
      // Tested inside the lambda because the refusal flag belongs to the UI thread.
      if (LaunchedDialogsRefused()) return 0;
      CWnd* window = g_pMainDlg != nullptr ? g_pMainDlg->Window() : nullptr;
      if (window == nullptr) return 0;
      window->ShowWindow(SW_SHOW);
      window->SetForegroundWindow();
      return 0;
    });
  }
  void HideMainWindow() override {
    mfc::RunOnUiThread([]() -> LRESULT {
      if (LaunchedDialogsRefused()) return 0;
      if (g_pMainDlg != nullptr) g_pMainDlg->HideWindow();
      return 0;
    });
  }
  StatusCode RunXAuthDialog(C_XAuthGuiData& data, int& result, bool contivity) override {
    // The launcher writes the same code here that it returns, so the local only fills the
    // parameter. When the thread can't be started, result is left as the caller had it.
    StatusCode status = 0;
    return LaunchXAuthDlg(status, data, result, contivity ? 1 : 0);
  }
  StatusCode RunBannerDialog(C_ModeConfigGuiData& data, int& result) override {
    StatusCode status = 0;
    return LaunchModeConfigDlg(status, data, result);
  }
};

}  // namespace

C_TunnelPrompts& KvvpnTunnelPrompts() {
  static C_KvvpnTunnelPrompts prompts;
  return prompts;
}
