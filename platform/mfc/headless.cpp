#include "mfc/headless.h"

#include <algorithm>

namespace mfc {

namespace {

// Records a painting as it would be drawn.
class RecordingSink : public PaintSink {
 public:
  explicit RecordingSink(std::vector<PaintOp>& ops) : m_ops(ops) {}
  int HorizontalResolution() override { return HeadlessBackend::kScreen.x; }
  int VerticalResolution() override { return HeadlessBackend::kScreen.y; }
  void SelectFont(const LOGFONT& font) override {
    PaintOp op{PaintOp::Kind::Font};
    op.font = font;
    m_ops.push_back(op);
  }
  void SetTextColor(COLORREF color) override {
    PaintOp op{PaintOp::Kind::TextColor};
    op.color = color;
    m_ops.push_back(op);
  }
  void DrawText(const std::u16string& text, const RECT& rect, UINT format) override {
    PaintOp op{PaintOp::Kind::Text};
    op.text = text;
    op.rect = rect;
    op.format = format;
    m_ops.push_back(op);
  }
  void SelectPen(const CPen& pen) override {
    PaintOp op{PaintOp::Kind::Pen};
    op.color = pen.Color();
    op.penStyle = pen.Style();
    op.penWidth = pen.Width();
    m_ops.push_back(op);
  }
  void Line(POINT from, POINT to) override {
    PaintOp op{PaintOp::Kind::Line};
    op.from = from;
    op.to = to;
    m_ops.push_back(op);
  }

 private:
  std::vector<PaintOp>& m_ops;
};

std::u16string CaptionOf(CWnd* window) {
  if (window == nullptr) return u"";
  CDialog* dialog = window->Dialog();
  return dialog != nullptr ? dialog->Text() : window->Text();
}

}  // namespace

// ---- the scripted user

ScriptedUser& ScriptedUser::Add(std::string name, std::function<bool(CDialog&)> act) {
  m_steps.push_back(Step{std::move(name), std::move(act)});
  return *this;
}

ScriptedUser& ScriptedUser::Click(int id) {
  return Add("click " + std::to_string(id), [id](CDialog& d) { return PersonAccess::Click(d, id); });
}

ScriptedUser& ScriptedUser::Select(int id, int index) {
  return Add("select " + std::to_string(index) + " in " + std::to_string(id),
             [id, index](CDialog& d) { return PersonAccess::Select(d, id, index); });
}

ScriptedUser& ScriptedUser::DoubleClick(int id, int index) {
  return Add("double click " + std::to_string(index) + " in " + std::to_string(id),
             [id, index](CDialog& d) { return PersonAccess::DoubleClick(d, id, index); });
}

ScriptedUser& ScriptedUser::Type(int id, std::u16string text) {
  return Add("type into " + std::to_string(id), [id, text](CDialog& d) { return PersonAccess::Type(d, id, text); });
}

ScriptedUser& ScriptedUser::Focus(int id) {
  return Add("focus " + std::to_string(id), [id](CDialog& d) { return PersonAccess::Focus(d, id); });
}

ScriptedUser& ScriptedUser::Key(UINT virtualKey) {
  return Add("key " + std::to_string(virtualKey), [virtualKey](CDialog& d) { return PersonAccess::Key(d, virtualKey); });
}

ScriptedUser& ScriptedUser::PickMenuItem(UINT id) {
  return Add("menu " + std::to_string(id), [id](CDialog& d) { return PersonAccess::PickMenuItem(d, id); });
}

ScriptedUser& ScriptedUser::Help() {
  return Add("help", [](CDialog& d) {
    PersonAccess::Help(d);
    return true;
  });
}

ScriptedUser& ScriptedUser::Close() {
  return Add("close", [](CDialog& d) {
    PersonAccess::Close(d);
    return true;
  });
}

ScriptedUser& ScriptedUser::Wait(DWORD milliseconds) {
  return Add("wait " + std::to_string(milliseconds), [this, milliseconds](CDialog& d) { return m_backend.Advance(d, milliseconds); });
}

ScriptedUser& ScriptedUser::RunUiCalls(int count, DWORD timeout) {
  return Add("run " + std::to_string(count) + " UI calls", [count, timeout](CDialog&) {
    int ran = 0;
    while (ran < count) {
      ran += RunQueuedUiCalls(false, count - ran);
      if (ran < count && !WaitForQueuedUiCall(timeout)) return false;
    }
    return true;
  });
}

ScriptedUser& ScriptedUser::Look(std::function<void(CDialog&)> look) {
  return Add("look", [look = std::move(look)](CDialog& d) {
    look(d);
    return true;
  });
}

ScriptedUser& ScriptedUser::Answer(int button) {
  m_answers.push_back(button);
  return *this;
}

ScriptedUser& ScriptedUser::ChooseFile(std::u16string path) {
  m_files.emplace_back(true, std::move(path));
  return *this;
}

ScriptedUser& ScriptedUser::CancelFileDialog() {
  m_files.emplace_back(false, u"");
  return *this;
}

// ---- the back end

HeadlessBackend::HeadlessBackend() { SetDialogBackend(this); }

HeadlessBackend::~HeadlessBackend() {
  if (GetDialogBackend() == this) SetDialogBackend(nullptr);
}

std::vector<Seen> HeadlessBackend::Record(SeenKind kind) const {
  std::vector<Seen> found;
  std::copy_if(m_seen.begin(), m_seen.end(), std::back_inserter(found), [kind](const Seen& s) { return s.kind == kind; });
  return found;
}

POINT HeadlessBackend::BaseUnits(const DialogTemplate&) { return kBaseUnits; }

void HeadlessBackend::DialogOpened(CDialog& dialog) {
  Seen seen{SeenKind::DialogOpened};
  seen.templateId = dialog.Template().id;
  seen.text = dialog.Text();
  seen.size = POINT{dialog.Template().cx, dialog.Template().cy};
  m_seen.push_back(std::move(seen));
  m_open.push_back(&dialog);
  m_dirty.push_back(&dialog);
}

void HeadlessBackend::DialogClosed(CDialog& dialog) {
  Seen seen{SeenKind::DialogClosed};
  seen.templateId = dialog.Template().id;
  seen.text = dialog.Text();
  seen.value = dialog.Result();
  seen.controls = ViewOf(dialog);
  m_seen.push_back(std::move(seen));
  // The window's timers go with it.
  for (auto it = m_timers.begin(); it != m_timers.end();) {
    CWnd* owner = it->first.first;
    it = owner == &dialog || owner->Dialog() == &dialog ? m_timers.erase(it) : std::next(it);
  }
  m_open.erase(std::remove(m_open.begin(), m_open.end(), &dialog), m_open.end());
  m_dirty.erase(std::remove_if(m_dirty.begin(), m_dirty.end(), [&](CWnd* w) { return w == &dialog || w->Dialog() == &dialog; }),
                m_dirty.end());
}

void HeadlessBackend::Invalidate(CWnd& window) {
  CWnd* target = window.Dialog() != nullptr ? window.Dialog() : &window;
  if (std::find(m_dirty.begin(), m_dirty.end(), target) == m_dirty.end()) m_dirty.push_back(target);
}

void HeadlessBackend::PaintPending() {
  while (!m_dirty.empty()) {
    CWnd* window = m_dirty.front();
    m_dirty.erase(m_dirty.begin());
    PaintOp begin{PaintOp::Kind::Begin};
    if (window->Dialog() != nullptr) begin.templateId = window->Dialog()->Template().id;
    m_paintings.push_back(begin);
    RecordingSink sink(m_paintings);
    PersonAccess::Paint(*window, sink);
  }
}

void HeadlessBackend::RunModal(CDialog& dialog) {
  Seen shown{SeenKind::DialogShown};
  shown.templateId = dialog.Template().id;
  shown.text = dialog.Text();
  shown.controls = ViewOf(dialog);
  m_seen.push_back(std::move(shown));
  while (!dialog.Ended()) {
    // Posted messages run at once; workers' calls only where the script runs them, so that a
    // script meets them at a known step.
    RunQueuedUiCalls(true);
    if (dialog.Ended()) break;
    PaintPending();
    if (m_user.m_steps.empty()) {
      Seen ended{SeenKind::ScriptEnded};
      ended.templateId = dialog.Template().id;
      ended.text = dialog.Text();
      m_seen.push_back(std::move(ended));
      dialog.EndDialog(-1);
      break;
    }
    ScriptedUser::Step step = std::move(m_user.m_steps.front());
    m_user.m_steps.pop_front();
    if (!step.act(dialog)) {
      Seen refused{SeenKind::Refused};
      refused.templateId = dialog.Template().id;
      refused.text = CString(step.name.c_str()).str();
      m_seen.push_back(std::move(refused));
    }
  }
}

bool HeadlessBackend::Advance(CDialog& dialog, DWORD milliseconds) {
  const unsigned long long until = m_now + milliseconds;
  for (;;) {
    RunQueuedUiCalls(true);
    if (dialog.Ended()) break;
    auto next = m_timers.end();
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
      if (it->second.due > until) continue;
      if (next == m_timers.end() || it->second.due < next->second.due ||
          (it->second.due == next->second.due && it->second.order < next->second.order)) {
        next = it;
      }
    }
    if (next == m_timers.end()) break;
    m_now = next->second.due;
    CWnd* window = next->first.first;
    const UINT_PTR id = next->first.second;
    next->second.due += next->second.period;
    PersonAccess::Timer(*window, id);
    PaintPending();
  }
  if (!dialog.Ended()) m_now = until;
  return true;
}

int HeadlessBackend::MessageBox(CWnd* owner, const std::u16string& text, const std::u16string& caption, UINT type) {
  int answer = (type & 0xF) == MB_YESNO ? IDYES : IDOK;
  if (!m_user.m_answers.empty()) {
    answer = m_user.m_answers.front();
    m_user.m_answers.pop_front();
  }
  Seen seen{SeenKind::MessageBox};
  seen.text = text;
  seen.caption = caption;
  seen.type = type;
  seen.hasOwner = owner != nullptr;
  seen.value = answer;
  m_seen.push_back(std::move(seen));
  return answer;
}

bool HeadlessBackend::FileDialog(CWnd*, FileDialogRequest& request) {
  Seen seen{SeenKind::FileDialog};
  seen.value = request.open ? 1 : 0;
  seen.caption = request.fileName;
  bool chosen = false;
  if (!m_user.m_files.empty()) {
    chosen = m_user.m_files.front().first;
    request.fileName = m_user.m_files.front().second;
    m_user.m_files.pop_front();
  }
  seen.text = chosen ? request.fileName : u"";
  m_seen.push_back(std::move(seen));
  return chosen;
}

void HeadlessBackend::SetTimer(CWnd& window, UINT_PTR id, UINT milliseconds) {
  // As on the device, a period below 10 ms runs at 10 ms.
  const UINT period = std::max<UINT>(milliseconds, 10);
  m_timers[{&window, id}] = Timer{m_now + period, period, m_timerOrder++};
}

void HeadlessBackend::KillTimer(CWnd& window, UINT_PTR id) { m_timers.erase({&window, id}); }

void HeadlessBackend::CursorChanged(bool wait) {
  Seen seen{SeenKind::Cursor};
  seen.value = wait ? 1 : 0;
  m_seen.push_back(std::move(seen));
}

void HeadlessBackend::Shell(ShellEvent event, CWnd* window, const std::u16string& detail) {
  Seen seen{SeenKind::Shell};
  seen.shell = event;
  seen.caption = CaptionOf(window);
  seen.text = detail;
  m_seen.push_back(std::move(seen));
}

}  // namespace mfc
