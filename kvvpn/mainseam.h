// What the XAUTH, banner and SecurID dialogs use of kvvpn's main dialog: its window as their
// parent, stopping its hide timer and hiding it. The main dialog sets g_pMainDlg while it runs;
// without one the dialogs have no parent and the two calls do nothing.
#pragma once

#include "mfc/afxwin.h"

class C_MainDialogSeam {
 public:
  virtual ~C_MainDialogSeam() = default;
  virtual CWnd* Window() = 0;
  // Stops timer 7, which hides the main window once a connection is up.
  virtual void KillHideTimer() = 0;
  virtual void HideWindow() = 0;
};

extern C_MainDialogSeam* g_pMainDlg;
