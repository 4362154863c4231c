#include "mfc/afxdlgs.h"
#include "mfc/backend.h"

CFileDialog::CFileDialog(BOOL openFileDialog, const WCHAR* defaultExtension, const WCHAR* fileName, DWORD flags,
                         const WCHAR* filter, CWnd* parent)
    : m_open(openFileDialog != FALSE), m_defaultExtension(defaultExtension), m_fileName(fileName), m_filter(filter),
      m_flags(flags), m_parent(parent) {}

INT_PTR CFileDialog::DoModal() {
  mfc::DialogBackend* backend = mfc::GetDialogBackend();
  if (backend == nullptr || !mfc::OnUiThread()) return IDCANCEL;
  mfc::FileDialogRequest request{m_open, m_defaultExtension.str(), m_fileName.str(), m_filter.str(),
                                 (m_flags & OFN_OVERWRITEPROMPT) != 0};
  if (!backend->FileDialog(m_parent, request) || request.fileName.empty()) return IDCANCEL;
  std::u16string path = request.fileName;
  // A name typed without an extension gets the default one.
  const auto slash = path.find_last_of(u"/\\");
  const auto dot = path.find_last_of(u'.');
  if (!request.defaultExtension.empty() && (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash))) {
    if (request.defaultExtension.front() != u'.') path += u'.';
    path += request.defaultExtension;
  }
  m_path = CString(path);
  return IDOK;
}
