// The application object, message boxes, posted messages, the UI thread's queue of calls,
// cursors, icons and device contexts.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "mfc/backend.h"
#include "mfc/instance.h"

namespace {

std::atomic<mfc::DialogBackend*> g_backend{nullptr};
std::atomic<CWinApp*> g_app{nullptr};

std::mutex g_queueMutex;
std::condition_variable g_queueChanged;
std::thread::id g_uiThread;

struct QueuedCall {
  const CWnd* target = nullptr;  // a posted message's window
  std::function<LRESULT()> call;
  LRESULT result = 0;
  bool done = false;
};
std::deque<std::shared_ptr<QueuedCall>> g_queue;

HCURSOR g_cursor = nullptr;

// The device context's drawing when no back end paints: dropped.
class NullSink : public mfc::PaintSink {
 public:
  int HorizontalResolution() override { return Screen().x; }
  int VerticalResolution() override { return Screen().y; }
  void SelectFont(const LOGFONT&) override {}
  void SetTextColor(COLORREF) override {}
  void DrawText(const std::u16string&, const RECT&, UINT) override {}
  void SelectPen(const CPen&) override {}
  void Line(POINT, POINT) override {}

 private:
  static POINT Screen() {
    mfc::DialogBackend* backend = g_backend.load();
    return backend != nullptr ? backend->ScreenSize() : POINT{240, 320};
  }
};
NullSink g_nullSink;
thread_local mfc::PaintSink* t_paintSink = nullptr;

void Enqueue(std::shared_ptr<QueuedCall> call) {
  {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    g_queue.push_back(std::move(call));
  }
  g_queueChanged.notify_all();
  if (mfc::DialogBackend* backend = g_backend.load()) backend->WakeUi();
}

}  // namespace

struct IconHandle {};
struct CursorHandle {
  bool wait;
};
namespace {
CursorHandle g_arrowCursor{false};
CursorHandle g_waitCursor{true};
}  // namespace
HCURSOR const IDC_ARROW = &g_arrowCursor;
HCURSOR const IDC_WAIT = &g_waitCursor;

HCURSOR LoadCursor(HINSTANCE, HCURSOR cursor) { return cursor; }

HCURSOR SetCursor(HCURSOR cursor) {
  HCURSOR before = g_cursor;
  g_cursor = cursor;
  if (mfc::DialogBackend* backend = g_backend.load()) backend->CursorChanged(cursor != nullptr && cursor->wait);
  return before;
}

namespace mfc {

// Icons are their resource ids, kept out of the range of real pointers.
HICON IconFromResource(UINT id) { return reinterpret_cast<HICON>(static_cast<std::uintptr_t>(0x10000u + id)); }
UINT ResourceOfIcon(HICON icon) { return icon == nullptr ? 0 : static_cast<UINT>(reinterpret_cast<std::uintptr_t>(icon) - 0x10000u); }

void SetDialogBackend(DialogBackend* backend) {
  if (backend != nullptr) g_uiThread = std::this_thread::get_id();
  g_backend.store(backend);
}

DialogBackend* GetDialogBackend() { return g_backend.load(); }

bool OnUiThread() { return g_backend.load() != nullptr && std::this_thread::get_id() == g_uiThread; }

LRESULT RunOnUiThread(const std::function<LRESULT()>& call) {
  if (OnUiThread()) return call();
  if (g_backend.load() == nullptr) return -1;
  auto queued = std::make_shared<QueuedCall>();
  queued->call = call;
  Enqueue(queued);
  std::unique_lock<std::mutex> lock(g_queueMutex);
  g_queueChanged.wait(lock, [&] { return queued->done; });
  return queued->result;
}

bool RunOnUiThreadWithin(const std::function<LRESULT()>& call, DWORD milliseconds, LRESULT& result) {
  if (OnUiThread()) {
    result = call();
    return true;
  }
  if (g_backend.load() == nullptr) return false;
  auto queued = std::make_shared<QueuedCall>();
  queued->call = call;
  Enqueue(queued);
  std::unique_lock<std::mutex> lock(g_queueMutex);
  if (!g_queueChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return queued->done; })) {
    if (auto found = std::find(g_queue.begin(), g_queue.end(), queued); found != g_queue.end()) {
      g_queue.erase(found);  // never started: it never runs
      return false;
    }
    // Started in time: its end is waited for.
    g_queueChanged.wait(lock, [&] { return queued->done; });
  }
  result = queued->result;
  return true;
}

// Runs a call taken off the queue and hands its result to the one who queued it.
static void RunQueuedCall(QueuedCall& queued) {
  const LRESULT result = queued.call();
  {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    queued.result = result;
    queued.done = true;
  }
  g_queueChanged.notify_all();
}

int RunQueuedUiCalls(bool postsOnly, int limit) {
  int ran = 0;
  while (ran < limit) {
    std::shared_ptr<QueuedCall> next;
    {
      std::lock_guard<std::mutex> lock(g_queueMutex);
      auto found = std::find_if(g_queue.begin(), g_queue.end(), [postsOnly](const auto& q) { return !postsOnly || q->target != nullptr; });
      if (found == g_queue.end()) break;
      next = *found;
      g_queue.erase(found);
    }
    RunQueuedCall(*next);
    ++ran;
  }
  return ran;
}

void DropPostsTo(const CWnd* window) {
  std::lock_guard<std::mutex> lock(g_queueMutex);
  std::erase_if(g_queue, [window](const std::shared_ptr<QueuedCall>& queued) { return queued->target == window; });
}

void ServeWorkerCallsUntil(const std::function<bool()>& done, DWORD pollMilliseconds) {
  auto isWorkerCall = [](const std::shared_ptr<QueuedCall>& q) { return q->target == nullptr; };
  while (!done()) {
    std::shared_ptr<QueuedCall> next;
    {
      std::unique_lock<std::mutex> lock(g_queueMutex);
      auto found = std::find_if(g_queue.begin(), g_queue.end(), isWorkerCall);
      if (found == g_queue.end()) {
        g_queueChanged.wait_for(lock, std::chrono::milliseconds(pollMilliseconds),
                                [&] { return std::any_of(g_queue.begin(), g_queue.end(), isWorkerCall); });
        continue;
      }
      next = *found;
      g_queue.erase(found);
    }
    RunQueuedCall(*next);
  }
}

bool WaitForQueuedUiCall(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(g_queueMutex);
  return g_queueChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return !g_queue.empty(); });
}

void PersonAccess::Paint(CWnd& window, PaintSink& sink) {
  PaintSink* before = t_paintSink;
  t_paintSink = &sink;
  window.WindowProc(WM_PAINT, 0, 0);
  t_paintSink = before;
}

}  // namespace mfc

int MessageBoxW(HWND owner, const WCHAR* text, const WCHAR* caption, UINT type) {
  mfc::DialogBackend* backend = g_backend.load();
  if (backend == nullptr) return 0;
  return backend->MessageBox(owner, text != nullptr ? text : u"", caption != nullptr ? caption : u"Error", type);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (BOOL posted = FALSE; mfc::PostToRemote(window, message, wParam, lParam, posted)) return posted;
  if (window == nullptr || g_backend.load() == nullptr) return FALSE;
  auto queued = std::make_shared<QueuedCall>();
  queued->target = window;
  queued->call = [window, message, wParam, lParam]() -> LRESULT {
    // The window may have gone while the message waited.
    if (!mfc::IsLiveWindow(window)) return 0;
    return window->WindowProc(message, wParam, lParam);
  };
  Enqueue(queued);
  return TRUE;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (LRESULT sent = 0; mfc::SendToRemote(window, message, wParam, lParam, sent)) return sent;
  if (window == nullptr) return 0;
  return mfc::RunOnUiThread([&]() -> LRESULT { return mfc::IsLiveWindow(window) ? window->WindowProc(message, wParam, lParam) : 0; });
}

// ---- application

CWinApp::CWinApp() { g_app.store(this); }

CWinApp::~CWinApp() {
  CWinApp* self = this;
  g_app.compare_exchange_strong(self, nullptr);
}

HICON CWinApp::LoadIcon(UINT id) const { return mfc::IconFromResource(id); }

CWinApp* AfxGetApp() { return g_app.load(); }

int AfxWinMain() {
  CWinApp* app = AfxGetApp();
  if (app == nullptr || !app->InitApplication()) return -1;
  app->InitInstance();
  return app->ExitInstance();
}

// ---- painting

BOOL CFont::CreateFontIndirect(const LOGFONT* font) {
  if (font == nullptr) return FALSE;
  m_font = *font;
  m_created = true;
  return TRUE;
}

int CFont::GetLogFont(LOGFONT* font) const {
  if (!m_created || font == nullptr) return 0;
  *font = m_font;
  return 1;
}

CDC::CDC(CWnd* window, mfc::PaintSink* sink)
    : m_sink(sink != nullptr ? sink : &g_nullSink), m_font(window != nullptr ? window->GetFont() : nullptr), m_pen(&m_defaultPen) {}

CPaintDC::CPaintDC(CWnd* window) : CDC(window, t_paintSink) {}

int CDC::GetDeviceCaps(int index) const {
  if (index == HORZRES) return m_sink->HorizontalResolution();
  if (index == VERTRES) return m_sink->VerticalResolution();
  return 0;
}

CFont* CDC::SelectObject(CFont* font) {
  CFont* before = m_font;
  if (font == nullptr) return nullptr;
  m_font = font;
  LOGFONT chosen;
  if (font->GetLogFont(&chosen) != 0) m_sink->SelectFont(chosen);
  return before;
}

CPen* CDC::SelectObject(CPen* pen) {
  CPen* before = m_pen;
  if (pen == nullptr) return nullptr;
  m_pen = pen;
  m_sink->SelectPen(*pen);
  return before;
}

COLORREF CDC::SetTextColor(COLORREF color) {
  const COLORREF before = m_textColor;
  m_textColor = color;
  m_sink->SetTextColor(color);
  return before;
}

int CDC::DrawText(const CString& text, RECT* rect, UINT format) {
  if (rect == nullptr) return 0;
  m_sink->DrawText(text.str(), *rect, format);
  return rect->bottom - rect->top;
}

BOOL CDC::MoveTo(int x, int y) {
  m_position = POINT{x, y};
  return TRUE;
}

BOOL CDC::LineTo(int x, int y) {
  m_sink->Line(m_position, POINT{x, y});
  m_position = POINT{x, y};
  return TRUE;
}
