// The back end that shows real windows, on FLTK: each dialog a window whose client area has the
// template's size in dialog units of its own font, each control a widget in its place. Message
// boxes and file dialogs are FLTK's; timers run on real time.
//
// When the environment variable KV_DIALOG_CAPTURE names a PNG file, the first dialog shown is
// written to it as soon as it is drawn (its client area), with "<file>.txt" beside it holding the
// client size and the dialog base units in pixels, and the dialog is then closed as by Escape.
// KV_DIALOG_CAPTURE_AFTER_MS lets the dialog run that long first (its timers and workers too).
// KV_DIALOG_CAPTURE_TEMPLATE names the template id of the dialog to capture in place of the first
// shown (one opened from another included); "<file>.txt" then also holds "template <id> <depth>",
// the depth counting the modal dialogs open with it.
#pragma once

#include <memory>

#include "mfc/backend.h"

namespace mfc {

class FltkBackend : public DialogBackend {
 public:
  // Opens the display and installs itself (the calling thread becomes the UI thread); Ready()
  // tells whether there was a display to open. The destructor removes it.
  FltkBackend();
  ~FltkBackend() override;
  FltkBackend(const FltkBackend&) = delete;
  FltkBackend& operator=(const FltkBackend&) = delete;
  bool Ready() const;

  POINT BaseUnits(const DialogTemplate& dialogTemplate) override;
  POINT ScreenSize() override;
  void RunModal(CDialog& dialog) override;
  void DialogOpened(CDialog& dialog) override;
  void DialogClosed(CDialog& dialog) override;
  void WindowChanged(CWnd& window) override;
  void Invalidate(CWnd& window) override;
  int MessageBox(CWnd* owner, const std::u16string& text, const std::u16string& caption, UINT type) override;
  bool FileDialog(CWnd* owner, FileDialogRequest& request) override;
  void SetTimer(CWnd& window, UINT_PTR id, UINT milliseconds) override;
  void KillTimer(CWnd& window, UINT_PTR id) override;
  void CursorChanged(bool wait) override;
  void Shell(ShellEvent event, CWnd* window, const std::u16string& detail) override;
  void WakeUi() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace mfc
