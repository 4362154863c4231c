// The headless back end: no display; a scripted user acts on the dialogs, timers run on an
// injected clock, and everything a person would see is recorded: dialogs opened and closed with
// their controls, message boxes with text and caption, paintings, cursor and shell changes.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mfc/backend.h"

namespace mfc {

enum class SeenKind {
  DialogOpened,  // before OnInitDialog: template id, caption, size in dialog units
  DialogShown,   // after OnInitDialog: the controls as shown
  DialogClosed,  // the result and the controls as last shown
  MessageBox,    // text, caption, type, owner, the button pressed
  FileDialog,    // open (value 1) or save, suggested name, the path chosen (empty: cancelled)
  Cursor,        // value 1: wait cursor, 0: arrow
  Shell,         // the shell event, its window's caption and a detail (help topic, icon)
  Refused,       // a scripted step a person could not have done (text names it)
  ScriptEnded,   // the script ran out while a dialog was still open; the dialog ends with -1
};

struct Seen {
  explicit Seen(SeenKind seenKind) : kind(seenKind) {}
  SeenKind kind;
  UINT templateId = 0;
  std::u16string text;
  std::u16string caption;
  UINT type = 0;
  bool hasOwner = false;
  int value = 0;
  POINT size{0, 0};
  ShellEvent shell = ShellEvent::HelpTopic;
  std::vector<ControlView> controls;
};

// One drawing operation of a painting.
struct PaintOp {
  enum class Kind { Begin, Font, TextColor, Text, Pen, Line };
  explicit PaintOp(Kind opKind) : kind(opKind) {}
  Kind kind;
  UINT templateId = 0;  // Begin: the dialog painted
  LOGFONT font{};
  COLORREF color = 0;
  std::u16string text;
  RECT rect{0, 0, 0, 0};
  UINT format = 0;
  POINT from{0, 0}, to{0, 0};
  int penStyle = 0, penWidth = 0;
};

class HeadlessBackend;

// The person in front of the device: steps run in order, each on the dialog whose loop is
// running (the innermost modal dialog). Message boxes take the answers given in order, and
// without one their first button.
class ScriptedUser {
 public:
  ScriptedUser& Click(int id);
  ScriptedUser& Select(int id, int index);
  ScriptedUser& DoubleClick(int id, int index);
  ScriptedUser& Type(int id, std::u16string text);
  ScriptedUser& Focus(int id);
  ScriptedUser& Key(UINT virtualKey);
  ScriptedUser& PickMenuItem(UINT id);
  ScriptedUser& Help();
  ScriptedUser& Close();
  // Lets time pass on the injected clock; timers fire on the way.
  ScriptedUser& Wait(DWORD milliseconds);
  // Waits (real time, at most `timeout`) for `count` calls that workers queued and runs them;
  // workers' calls run nowhere else. (Posted messages run before every step.)
  ScriptedUser& RunUiCalls(int count = 1, DWORD timeout = 10000);
  // Looks at (or does anything to) the dialog on top.
  ScriptedUser& Look(std::function<void(CDialog&)> look);
  ScriptedUser& Answer(int button);
  ScriptedUser& ChooseFile(std::u16string path);
  ScriptedUser& CancelFileDialog();
  bool Done() const { return m_steps.empty(); }

 private:
  friend class HeadlessBackend;
  struct Step {
    std::string name;
    std::function<bool(CDialog&)> act;
  };
  ScriptedUser& Add(std::string name, std::function<bool(CDialog&)> act);
  explicit ScriptedUser(HeadlessBackend& backend) : m_backend(backend) {}
  HeadlessBackend& m_backend;
  std::deque<Step> m_steps;
  std::deque<int> m_answers;
  std::deque<std::pair<bool, std::u16string>> m_files;
};

class HeadlessBackend : public DialogBackend {
 public:
  // Base units of the handheld's 8-point dialog font and its 240 by 320 screen.
  static constexpr POINT kBaseUnits{6, 13};
  static constexpr POINT kScreen{240, 320};

  // Installs itself (the calling thread becomes the UI thread); the destructor removes it.
  HeadlessBackend();
  ~HeadlessBackend() override;
  HeadlessBackend(const HeadlessBackend&) = delete;
  HeadlessBackend& operator=(const HeadlessBackend&) = delete;

  ScriptedUser& User() { return m_user; }
  const std::vector<Seen>& Record() const { return m_seen; }
  std::vector<Seen> Record(SeenKind kind) const;
  const std::vector<PaintOp>& Paintings() const { return m_paintings; }
  // The injected clock, milliseconds since the back end was made.
  unsigned long long Now() const { return m_now; }

  POINT BaseUnits(const DialogTemplate& dialogTemplate) override;
  POINT ScreenSize() override { return kScreen; }
  void RunModal(CDialog& dialog) override;
  void DialogOpened(CDialog& dialog) override;
  void DialogClosed(CDialog& dialog) override;
  void WindowChanged(CWnd&) override {}
  void Invalidate(CWnd& window) override;
  int MessageBox(CWnd* owner, const std::u16string& text, const std::u16string& caption, UINT type) override;
  bool FileDialog(CWnd* owner, FileDialogRequest& request) override;
  void SetTimer(CWnd& window, UINT_PTR id, UINT milliseconds) override;
  void KillTimer(CWnd& window, UINT_PTR id) override;
  void CursorChanged(bool wait) override;
  void Shell(ShellEvent event, CWnd* window, const std::u16string& detail) override;
  void WakeUi() override {}

 private:
  friend class ScriptedUser;
  struct Timer {
    unsigned long long due;
    UINT period;
    unsigned long long order;
  };
  bool Advance(CDialog& dialog, DWORD milliseconds);
  void PaintPending();

  ScriptedUser m_user{*this};
  std::vector<Seen> m_seen;
  std::vector<PaintOp> m_paintings;
  std::map<std::pair<CWnd*, UINT_PTR>, Timer> m_timers;
  std::vector<CDialog*> m_open;
  std::vector<CWnd*> m_dirty;
  unsigned long long m_now = 0;
  unsigned long long m_timerOrder = 0;
};

}  // namespace mfc
