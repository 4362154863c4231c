// The XAUTH and banner dialogs' tests: a stand-in main dialog (the seam the dialogs use of it)
// running on the UI thread, and a worker that launches a dialog as the tunnel set-up thread does.
#pragma once

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "aygshell/aygshell.h"
#include "kvvpn/mainseam.h"
#include "kvvpn/xauthdlg.h"
#include "mfc/headless.h"
#include "softid_support.h"

namespace xauthtest {

inline const mfc::DialogTemplate& MainTemplate() {
  static const mfc::DialogTemplate dialog{
      900, u"Kestrova VPN", 160, 150, 8, u"Arial", {{IDCANCEL, mfc::ControlKind::PushButton, u"Exit", 10, 10, 50, 14, 0}}};
  return dialog;
}

class FakeMainDialog : public CDialog, public C_MainDialogSeam {
 public:
  FakeMainDialog() : CDialog(MainTemplate()) {}
  CWnd* Window() override { return this; }
  void KillHideTimer() override { ++hideTimerKills; }
  void HideWindow() override { ++hides; }
  int hideTimerKills = 0;
  int hides = 0;
  std::function<void()> onInit;

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    if (onInit) onInit();
    return TRUE;
  }
};

// What one run left: the launcher's status and result, and what the person saw.
struct DialogRun {
  StatusCode status = 1;
  int result = -7;
  std::vector<mfc::Seen> record;
  int hideTimerKills = 0;
  int hides = 0;
  std::vector<mfc::Seen> Seen(mfc::SeenKind kind) const {
    std::vector<mfc::Seen> seen;
    for (const auto& s : record)
      if (s.kind == kind) seen.push_back(s);
    return seen;
  }
};

class XAuthTest : public softidtest::SoftIdTest {
 protected:
  void SetUp() override {
    SoftIdTest::SetUp();
    aygshell::ResetShell();
  }
  void TearDown() override {
    g_pMainDlg = nullptr;
    SetDialogThreadStarter(nullptr);
    SoftIdTest::TearDown();
  }

  // Runs a stand-in main dialog on this (the UI) thread while a worker calls `launch` as the
  // tunnel set-up thread would; the script first runs the worker's call, then acts on the dialog
  // it opens. The main dialog ends when the script is done.
  DialogRun RunWithWorker(const std::function<void(mfc::ScriptedUser&)>& script,
                    const std::function<void(StatusCode&, int&)>& launch) {
    DialogRun run;
    mfc::HeadlessBackend backend;
    FakeMainDialog main;
    g_pMainDlg = &main;
    std::thread worker;
    main.onInit = [&] { worker = std::thread([&] { launch(run.status, run.result); }); };
    backend.User().RunUiCalls(1);
    script(backend.User());
    backend.User().Click(IDCANCEL);
    main.DoModal();
    worker.join();
    g_pMainDlg = nullptr;
    run.record = backend.Record();
    run.hideTimerKills = main.hideTimerKills;
    run.hides = main.hides;
    EXPECT_TRUE(run.Seen(mfc::SeenKind::Refused).empty());
    return run;
  }
  DialogRun RunXAuth(C_XAuthGuiData& data, const std::function<void(mfc::ScriptedUser&)>& script, BYTE nortel = 0) {
    return RunWithWorker(script, [&](StatusCode& status, int& result) { LaunchXAuthDlg(status, data, result, nortel); });
  }
};

}  // namespace xauthtest
