// The RSA SecurID dialog: the device's software tokens, the PIN and passphrase, and the passcode
// counting down its validity. The Extended Authentication dialog opens it and, after OK, takes
// its passcode, PIN, passphrase and tag.
#pragma once

#include "mfc/afxwin.h"

const mfc::DialogTemplate& RSASecureIDDialogTemplate();

class CRSASecureIDDlg : public CDialog {
 public:
  explicit CRSASecureIDDlg(CWnd* parent = nullptr);
  ~CRSASecureIDDlg() override;

  CString m_sPasscode;
  CString m_sSeconds;
  CString m_sUsingPin;
  CString m_sPin;
  CString m_sPassphrase;
  int m_nTag = 0;

  // The row clicked last, kept across openings for the whole process (-1: none).
  static int LastClickedRow();

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* exchange) override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnTimer(UINT_PTR id) override;
  void OnPaint() override;
  BOOL OnHelpInfo() override;
  void OnOK() override;
  void OnCancel() override;

 private:
  void OnItemclickListRsaSecureidTokens();
  bool FetchPasscode();
  void OnRefresh();
  void OnPassphraseFocus(bool gained);

  int m_nSecondsLeft = 0;
  DWORD m_savedSipFlags = 0;
};
