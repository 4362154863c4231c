// The back end behind the dialog layer: it runs each modal loop, shows message and file boxes,
// paints, keeps the timers and takes in what a person does. Two exist: mfc/headless.h (tests) and
// mfc/fltk_backend.h (a display).
#pragma once

#include <string>

#include "mfc/afxwin.h"

namespace mfc {

// A request of a file dialog and, after it, the chosen path.
struct FileDialogRequest {
  bool open;  // open, else save
  std::u16string defaultExtension;
  std::u16string fileName;  // suggested; the chosen one afterwards
  std::u16string filter;    // "Text (*.txt)|*.txt||"
  bool promptOverwrite;
};

// Things of the Pocket PC shell that a person notices (mfc's aygshell layer reports them).
enum class ShellEvent {
  InputPanelUp,
  InputPanelDown,
  DoneButtonHidden,
  DoneButtonShown,
  CompletionOff,
  CompletionOn,
  TrayIconAdded,
  TrayIconChanged,
  TrayIconRemoved,
  HelpTopic,
  MenuBarCreated,
};

class DialogBackend {
 public:
  virtual ~DialogBackend() = default;

  // Dialog base units, pixels per 4 horizontal and per 8 vertical dialog units, of a template.
  virtual POINT BaseUnits(const DialogTemplate& dialogTemplate) = 0;
  // The screen of the device.
  virtual POINT ScreenSize() = 0;
  // Runs the loop of a dialog whose window and controls exist and whose OnInitDialog ran; returns
  // once the dialog has ended.
  virtual void RunModal(CDialog& dialog) = 0;
  // The dialog was opened (before OnInitDialog) or has ended (before its controls go).
  virtual void DialogOpened(CDialog& dialog) = 0;
  virtual void DialogClosed(CDialog& dialog) = 0;
  // A window's state changed (text, visibility, items, ...), or it asks to be painted again.
  virtual void WindowChanged(CWnd& window) = 0;
  virtual void Invalidate(CWnd& window) = 0;
  virtual int MessageBox(CWnd* owner, const std::u16string& text, const std::u16string& caption, UINT type) = 0;
  virtual bool FileDialog(CWnd* owner, FileDialogRequest& request) = 0;
  virtual void SetTimer(CWnd& window, UINT_PTR id, UINT milliseconds) = 0;
  virtual void KillTimer(CWnd& window, UINT_PTR id) = 0;
  virtual void CursorChanged(bool wait) = 0;
  virtual void Shell(ShellEvent event, CWnd* window, const std::u16string& detail) = 0;
  // A worker queued a call for the UI thread; the loop should run the queue soon.
  virtual void WakeUi() = 0;
};

// Installs the back end for this process and makes the calling thread the UI thread; null
// removes it. The caller keeps it alive while installed.
void SetDialogBackend(DialogBackend* backend);
DialogBackend* GetDialogBackend();

// Runs what waits for the UI thread, oldest first: messages posted to windows and, unless
// `postsOnly`, calls of workers (RunOnUiThread), at most `limit` of them. The loops call it.
// Returns how many ran.
int RunQueuedUiCalls(bool postsOnly = false, int limit = 1 << 30);
// Waits up to `milliseconds` (real time) until a call is queued; true when one is.
bool WaitForQueuedUiCall(DWORD milliseconds);
// On the UI thread, while it waits for a worker that may itself wait in RunOnUiThread: runs the
// workers' calls as they come (never a posted message, whose handler could start what the wait
// is part of) until `done` holds, looking at `done` at least every `pollMilliseconds`.
void ServeWorkerCallsUntil(const std::function<bool()>& done, DWORD pollMilliseconds = 20);

// True while the window exists.
bool IsLiveWindow(const CWnd* window);
// The open dialog opened last with that caption, or (owner) that dialog's owner when it is a live
// dialog; null when there is none. Any thread.
CDialog* FindOpenDialog(const std::u16string& caption, bool owner);
// The dialogs open now, the one opened first first (the top of the z-order last). UI thread.
std::vector<CDialog*> OpenDialogsNow();
// Messages posted to a window that goes are dropped with it.
void DropPostsTo(const CWnd* window);

// What a person does to a dialog; the back ends call these on the UI thread. Each goes to the
// dialog's WindowProc as the device's window manager would send it, and is refused (false) when a
// person could not do it: a hidden or disabled control, an index out of range.
struct PersonAccess {
  static bool Click(CDialog& dialog, int id);
  static bool Select(CDialog& dialog, int id, int index);
  static bool DoubleClick(CDialog& dialog, int id, int index);
  static bool Type(CDialog& dialog, int id, const std::u16string& text);
  static bool Focus(CDialog& dialog, int id);
  static bool Key(CDialog& dialog, UINT virtualKey);
  static bool PickMenuItem(CDialog& dialog, UINT id);
  static void Help(CDialog& dialog);
  static void Close(CDialog& dialog);
  static void Paint(CWnd& window, PaintSink& sink);
  static void Timer(CWnd& window, UINT_PTR id);
};

// What a person sees of one control: the text as shown (a password edit as its password
// characters, never its text), visibility, enabling, check, items and selection.
struct ControlView {
  int id;
  ControlKind kind;
  std::u16string text;
  bool visible;
  bool enabled;
  int checked;
  std::vector<std::u16string> items;  // list and combo boxes; list-view rows, columns tab-joined
  int selection;
};
ControlView ViewOf(const CWnd& control);
std::vector<ControlView> ViewOf(const CDialog& dialog);

}  // namespace mfc
