// The framework's file dialogs.
#pragma once

#include "mfc/afxwin.h"

inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
inline constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
inline constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;

class CFileDialog {
 public:
  // `filter` in the framework's form: "XML Files (*.xml)|*.xml||".
  CFileDialog(BOOL openFileDialog, const WCHAR* defaultExtension = nullptr, const WCHAR* fileName = nullptr,
              DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, const WCHAR* filter = nullptr, CWnd* parent = nullptr);
  // IDOK with a path chosen, IDCANCEL otherwise.
  INT_PTR DoModal();
  CString GetPathName() const { return m_path; }

 private:
  bool m_open;
  CString m_defaultExtension, m_fileName, m_filter;
  DWORD m_flags;
  CWnd* m_parent;
  CString m_path;
};
