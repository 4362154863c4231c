#include "kvlutil/logutilapp.h"

#include "kvlutil/logutildlg.h"

BOOL CLogUtilApp::InitInstance() {
  CLogUtilDlg dialog(nullptr);
  m_pMainWnd = &dialog;
  dialog.DoModal();
  m_pMainWnd = nullptr;
  // No message loop of its own: the program ends with the dialog.
  return FALSE;
}
