#include "mfc/fltk_backend.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Input_Choice.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace mfc {

namespace {

constexpr int kMenuBarHeight = 24;

std::string Utf8(const std::u16string& text) { return NarrowUtf16(text); }

// FLTK reads "@" in labels as a symbol and "&" as a shortcut; the device shows both as typed
// ("&" aside, which the device also takes as a mnemonic).
std::string LabelText(const std::u16string& text) {
  std::string out;
  for (char ch : Utf8(text)) {
    if (ch == '@') out += '@';
    if (ch == '&') continue;
    out += ch;
  }
  return out;
}

Fl_Color ColorOf(COLORREF color) {
  return fl_rgb_color(static_cast<uchar>(color & 0xFF), static_cast<uchar>((color >> 8) & 0xFF), static_cast<uchar>((color >> 16) & 0xFF));
}

int PixelsOf(const LOGFONT& font) { return font.lfHeight < 0 ? -font.lfHeight : (font.lfHeight > 0 ? font.lfHeight : 11); }

// A dialog's drawing on its window.
class WindowSink : public PaintSink {
 public:
  WindowSink(int width, int height, int fontPixels) : m_width(width), m_height(height), m_fontPixels(fontPixels) {}
  int HorizontalResolution() override { return m_width; }
  int VerticalResolution() override { return m_height; }
  void SelectFont(const LOGFONT& font) override {
    m_bold = font.lfWeight >= FW_BOLD;
    m_fontPixels = PixelsOf(font);
  }
  void SetTextColor(COLORREF color) override { m_textColor = ColorOf(color); }
  void DrawText(const std::u16string& text, const RECT& rect, UINT format) override {
    fl_font(m_bold ? FL_HELVETICA_BOLD : FL_HELVETICA, m_fontPixels);
    fl_color(m_textColor);
    Fl_Align align = FL_ALIGN_INSIDE | FL_ALIGN_LEFT;
    if ((format & DT_CENTER) != 0) align = FL_ALIGN_INSIDE;
    if ((format & DT_VCENTER) == 0) align |= FL_ALIGN_TOP;
    if ((format & DT_SINGLELINE) == 0) align |= FL_ALIGN_WRAP;
    fl_draw(LabelText(text).c_str(), rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, align, nullptr, 0);
  }
  void SelectPen(const CPen& pen) override {
    m_penColor = ColorOf(pen.Color());
    m_penWidth = pen.Width();
  }
  void Line(POINT from, POINT to) override {
    fl_color(m_penColor);
    fl_line_style(FL_SOLID, m_penWidth);
    fl_line(from.x, from.y, to.x, to.y);
    fl_line_style(0);
  }

 private:
  int m_width, m_height, m_fontPixels;
  bool m_bold = false;
  Fl_Color m_textColor = FL_BLACK;
  Fl_Color m_penColor = FL_BLACK;
  int m_penWidth = 1;
};

// Dialog base units as the device computes them from the dialog's font: the average width of the
// 52 letters, rounded, and the character height.
POINT BaseUnitsOf(int fontPixels) {
  fl_font(FL_HELVETICA, fontPixels);
  const double width = fl_width("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const LONG averageWidth = (static_cast<LONG>(width) / 26 + 1) / 2;
  return POINT{std::max<LONG>(averageWidth, 1), std::max<LONG>(fl_height(), 1)};
}

// libpng reports errors by longjmp: nothing here lives across it but what it was given.
void WriteRows(png_structp png, png_infop info, FILE* file, const uchar* pixels, int width, int height) {
  if (setjmp(png_jmpbuf(png)) != 0) return;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int row = 0; row < height; ++row) png_write_row(png, pixels + static_cast<std::ptrdiff_t>(row) * width * 3);
  png_write_end(png, nullptr);
}

void WritePng(const std::string& path, const uchar* pixels, int width, int height) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png != nullptr && info != nullptr) WriteRows(png, info, file, pixels, width, height);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

}  // namespace

struct FltkBackend::Impl {
  struct Bound {
    CWnd* control;
    Fl_Widget* widget;
    std::vector<std::u16string> items;  // what the widget shows of a list
    std::vector<int> columnWidths;      // a list view's, kept while its browser shows them
  };
  struct Shown {
    CDialog* dialog;
    Fl_Double_Window* window = nullptr;
    Fl_Menu_Bar* menuBar = nullptr;
    std::string menuShown;  // the menu as last built, so that an open menu is not rebuilt
    std::vector<Bound> controls;
    bool drawn = false;
  };
  struct Timer {
    Impl* impl;
    CWnd* window;
    UINT_PTR id;
    double period;
  };

  bool ready = false;
  std::map<CDialog*, Shown> shown;
  std::set<CDialog*> changed;  // dialogs whose widgets no longer show the model
  std::map<std::pair<CWnd*, UINT_PTR>, std::unique_ptr<Timer>> timers;
  std::string capturePath;
  double captureAfter = 0;  // seconds the dialog runs before it is captured
  UINT captureTemplate = 0;  // the template id of the dialog to capture; 0: the first shown
  int modalDepth = 0;        // modal loops running
  bool captured = false;
  bool waitCursor = false;

  int FontPixels(const DialogTemplate& dialogTemplate) const {
    return (dialogTemplate.fontPoints * 96 + 36) / 72;  // the points at the device's 96 dots per inch
  }

  void Sync(Shown& s);
  void SyncControl(Shown& s, Bound& bound);
  void SyncMenu(Shown& s);
  void Build(Shown& s);
  void Capture(Shown& s);

  static void OnTimer(void* data) {
    auto* timer = static_cast<Timer*>(data);
    Fl::repeat_timeout(timer->period, &Impl::OnTimer, data);
    Impl* impl = timer->impl;
    CWnd* window = timer->window;
    const UINT_PTR id = timer->id;
    PersonAccess::Timer(*window, id);  // may kill the timer: `timer` is not used after this
    impl->SyncAll();
  }

  void SyncAll() {
    for (auto& [dialog, s] : shown) {
      if (s.window != nullptr && changed.count(dialog) != 0) Sync(s);
    }
    changed.clear();
  }

  Shown* Find(CWnd& window) {
    CDialog* dialog = window.Dialog();
    auto found = shown.find(dialog);
    return found == shown.end() || found->second.window == nullptr ? nullptr : &found->second;
  }
};

namespace {

// The dialog's window: its own painting under the controls, and Escape and the close box
// handed to the dialog.
class DialogWindow : public Fl_Double_Window {
 public:
  DialogWindow(int width, int height, const char* caption, CDialog& dialog, bool& drawn)
      : Fl_Double_Window(width, height, caption), m_dialog(dialog), m_drawn(drawn) {}

 protected:
  void draw() override {
    fl_color(color());
    fl_rectf(0, 0, w(), h());
    RECT client;
    m_dialog.GetClientRect(&client);
    LOGFONT font{};
    if (CFont* dialogFont = m_dialog.GetFont()) dialogFont->GetLogFont(&font);
    WindowSink sink(client.right, client.bottom, PixelsOf(font));
    fl_push_clip(0, 0, w(), h());
    PersonAccess::Paint(m_dialog, sink);
    fl_pop_clip();
    draw_children();
    m_drawn = true;
  }

 private:
  CDialog& m_dialog;
  bool& m_drawn;
};

// An edit that tells its dialog when it takes the focus.
class EditWidget : public Fl_Input {
 public:
  EditWidget(int x, int y, int w, int h, CDialog& dialog, int id) : Fl_Input(x, y, w, h), m_dialog(dialog), m_id(id) {}
  int handle(int event) override {
    const int handled = Fl_Input::handle(event);
    if (event == FL_FOCUS) PersonAccess::Focus(m_dialog, m_id);
    return handled;
  }

 private:
  CDialog& m_dialog;
  int m_id;
};

struct Callback {
  FltkBackend::Impl* impl;
  CDialog* dialog;
  CWnd* control;
};

void Acted(Callback* cb) { cb->impl->SyncAll(); }

void OnButton(Fl_Widget*, void* data) {
  auto* cb = static_cast<Callback*>(data);
  PersonAccess::Click(*cb->dialog, cb->control->GetDlgCtrlID());
  Acted(cb);
}

void OnEdit(Fl_Widget* widget, void* data) {
  auto* cb = static_cast<Callback*>(data);
  PersonAccess::Type(*cb->dialog, cb->control->GetDlgCtrlID(), WidenUtf8(static_cast<Fl_Input*>(widget)->value()));
  Acted(cb);
}

void OnChoice(Fl_Widget* widget, void* data) {
  auto* cb = static_cast<Callback*>(data);
  PersonAccess::Select(*cb->dialog, cb->control->GetDlgCtrlID(), static_cast<Fl_Choice*>(widget)->value());
  Acted(cb);
}

void OnInputChoice(Fl_Widget* widget, void* data) {
  auto* cb = static_cast<Callback*>(data);
  auto* combo = static_cast<Fl_Input_Choice*>(widget);
  if (combo->menubutton()->changed()) {
    PersonAccess::Select(*cb->dialog, cb->control->GetDlgCtrlID(), combo->menubutton()->value());
  } else {
    PersonAccess::Type(*cb->dialog, cb->control->GetDlgCtrlID(), WidenUtf8(combo->value()));
  }
  Acted(cb);
}

void OnBrowser(Fl_Widget* widget, void* data) {
  auto* cb = static_cast<Callback*>(data);
  auto* browser = static_cast<Fl_Hold_Browser*>(widget);
  const bool listView = cb->control->Kind() == ControlKind::ListView;
  const int index = browser->value() - (listView ? 2 : 1);  // a list view's first line is its header
  const int id = cb->control->GetDlgCtrlID();
  if (index >= 0 || listView) {
    if (Fl::event_clicks() > 0) {
      PersonAccess::DoubleClick(*cb->dialog, id, index);
    } else {
      PersonAccess::Select(*cb->dialog, id, index);
    }
  }
  Acted(cb);
}

void OnWindow(Fl_Widget*, void* data) {
  auto* cb = static_cast<Callback*>(data);
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) {
    PersonAccess::Key(*cb->dialog, VK_ESCAPE);
  } else {
    PersonAccess::Close(*cb->dialog);
  }
  Acted(cb);
}

struct MenuPick {
  FltkBackend::Impl* impl;
  CDialog* dialog;
  UINT id;
};

void OnMenuItem(Fl_Widget*, void* data) {
  auto* pick = static_cast<MenuPick*>(data);
  PersonAccess::PickMenuItem(*pick->dialog, pick->id);
  pick->impl->SyncAll();
}

// Callback records live as long as the backend's window they belong to.
std::map<Fl_Widget*, std::unique_ptr<Callback>> g_callbacks;
std::map<Fl_Menu_Bar*, std::vector<std::unique_ptr<MenuPick>>> g_menuPicks;

Callback* MakeCallback(Fl_Widget* widget, FltkBackend::Impl* impl, CDialog* dialog, CWnd* control) {
  auto& slot = g_callbacks[widget];
  slot = std::make_unique<Callback>(Callback{impl, dialog, control});
  return slot.get();
}

}  // namespace

void FltkBackend::Impl::Build(Shown& s) {
  CDialog& dialog = *s.dialog;
  RECT client;
  dialog.GetClientRect(&client);
  const int fontPixels = FontPixels(dialog.Template());
  const bool menuBar = dialog.GetMenuBar() != nullptr;
  auto* window = new DialogWindow(client.right, client.bottom + (menuBar ? kMenuBarHeight : 0), nullptr, dialog, s.drawn);
  window->copy_label(LabelText(dialog.Text()).c_str());
  window->callback(&OnWindow, MakeCallback(window, this, &dialog, &dialog));
  s.window = window;
  for (const auto& control : dialog.Controls()) {
    const RECT& r = control->Rect();
    const int x = r.left, y = r.top, w = r.right - r.left, h = r.bottom - r.top;
    Fl_Widget* widget = nullptr;
    const DWORD st = control->TemplateStyle();
    switch (control->Kind()) {
      case ControlKind::Label: {
        auto* box = new Fl_Box(FL_NO_BOX, x, y, w, h, nullptr);
        Fl_Align align = FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_WRAP | FL_ALIGN_LEFT;
        if ((st & style::kCentred) != 0) align = FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_WRAP;
        if ((st & style::kRightAligned) != 0) align = FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_WRAP | FL_ALIGN_RIGHT;
        box->align(align);
        widget = box;
        break;
      }
      case ControlKind::GroupBox: {
        auto* box = new Fl_Box(FL_ENGRAVED_FRAME, x, y + fontPixels / 2, w, h - fontPixels / 2, nullptr);
        box->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE);
        widget = box;
        break;
      }
      case ControlKind::Picture:
        widget = new Fl_Box(FL_THIN_DOWN_BOX, x, y, w, h, nullptr);
        widget->color(FL_DARK3);
        break;
      case ControlKind::PushButton:
        widget = new Fl_Button(x, y, w, h);
        widget->callback(&OnButton, MakeCallback(widget, this, &dialog, control.get()));
        break;
      case ControlKind::DefaultButton:
        widget = new Fl_Return_Button(x, y, w, h);
        widget->callback(&OnButton, MakeCallback(widget, this, &dialog, control.get()));
        break;
      case ControlKind::CheckBox:
        widget = new Fl_Check_Button(x, y, w, h);
        widget->callback(&OnButton, MakeCallback(widget, this, &dialog, control.get()));
        break;
      case ControlKind::Edit: {
        auto* input = new EditWidget(x, y, w, h, dialog, control->GetDlgCtrlID());
        input->textsize(fontPixels);
        input->when(FL_WHEN_CHANGED);
        input->callback(&OnEdit, MakeCallback(input, this, &dialog, control.get()));
        widget = input;
        break;
      }
      case ControlKind::ListBox:
      case ControlKind::ListView: {
        auto* browser = new Fl_Hold_Browser(x, y, w, h);
        browser->textsize(fontPixels);
        browser->format_char('\x01');
        browser->callback(&OnBrowser, MakeCallback(browser, this, &dialog, control.get()));
        widget = browser;
        break;
      }
      case ControlKind::DropDownList: {
        // The template's height is the dropped-down list's; closed, the box is one line high.
        auto* choice = new Fl_Choice(x, y, w, std::min(h, fontPixels + 10));
        choice->textsize(fontPixels);
        choice->callback(&OnChoice, MakeCallback(choice, this, &dialog, control.get()));
        widget = choice;
        break;
      }
      case ControlKind::ComboBox: {
        auto* combo = new Fl_Input_Choice(x, y, w, std::min(h, fontPixels + 10));
        combo->textsize(fontPixels);
        combo->callback(&OnInputChoice, MakeCallback(combo, this, &dialog, control.get()));
        widget = combo;
        break;
      }
    }
    widget->labelfont(FL_HELVETICA);
    widget->labelsize(fontPixels);
    s.controls.push_back(Bound{control.get(), widget, {}, {}});
  }
  if (menuBar) {
    s.menuBar = new Fl_Menu_Bar(0, client.bottom, client.right, kMenuBarHeight);
    s.menuBar->textsize(fontPixels);
  }
  window->end();
  window->set_modal();
  Sync(s);
}

void FltkBackend::Impl::SyncMenu(Shown& s) {
  if (s.menuBar == nullptr) return;
  CMenu* menu = s.dialog->GetMenuBar();
  std::string state;
  for (const auto& item : menu->Items()) {
    state += std::to_string(item.id) + (item.grayed ? "g" : "") + (item.checked ? "c" : "") + Utf8(item.text) + "\n";
  }
  if (state == s.menuShown) return;
  s.menuShown = state;
  s.menuBar->clear();
  auto& picks = g_menuPicks[s.menuBar];
  picks.clear();
  std::vector<std::string> path;
  for (const auto& item : menu->Items()) {
    path.resize(static_cast<std::size_t>(item.depth));
    std::string text = LabelText(item.text);
    std::string escaped;
    for (char ch : text) {
      if (ch == '/' || ch == '\\' || ch == '_') escaped += '\\';
      escaped += ch;
    }
    std::string full;
    for (const auto& part : path) full += part + "/";
    if (item.popup) {
      path.push_back(escaped);
      continue;
    }
    if (item.separator) continue;
    int flags = 0;
    if (item.grayed) flags |= FL_MENU_INACTIVE;
    if (item.radio) flags |= FL_MENU_RADIO;
    if (item.checked) flags |= item.radio ? FL_MENU_VALUE : FL_MENU_TOGGLE | FL_MENU_VALUE;
    picks.push_back(std::make_unique<MenuPick>(MenuPick{this, s.dialog, item.id}));
    s.menuBar->add((full + escaped).c_str(), 0, &OnMenuItem, picks.back().get(), flags);
  }
}

void FltkBackend::Impl::SyncControl(Shown&, Bound& bound) {
  CWnd& control = *bound.control;
  Fl_Widget* widget = bound.widget;
  const RECT& r = control.Rect();
  const int height = control.Kind() == ControlKind::DropDownList || control.Kind() == ControlKind::ComboBox
                         ? widget->h()
                         : (control.Kind() == ControlKind::GroupBox ? widget->h() : r.bottom - r.top);
  if (control.Kind() != ControlKind::GroupBox && (widget->x() != r.left || widget->y() != r.top || widget->w() != r.right - r.left)) {
    widget->resize(r.left, r.top, r.right - r.left, height);
  }
  if (control.IsWindowVisible()) {
    widget->show();
  } else {
    widget->hide();
  }
  if (control.IsWindowEnabled()) {
    widget->activate();
  } else {
    widget->deactivate();
  }
  switch (control.Kind()) {
    case ControlKind::Label:
    case ControlKind::GroupBox:
    case ControlKind::PushButton:
    case ControlKind::DefaultButton:
      widget->copy_label(LabelText(control.Text()).c_str());
      break;
    case ControlKind::Picture:
      break;
    case ControlKind::CheckBox:
      widget->copy_label(LabelText(control.Text()).c_str());
      static_cast<Fl_Check_Button*>(widget)->value(static_cast<CButton&>(control).GetCheck() == BST_CHECKED ? 1 : 0);
      break;
    case ControlKind::Edit: {
      auto& edit = static_cast<CEdit&>(control);
      auto* input = static_cast<Fl_Input*>(widget);
      // A multi-line edit wraps its lines at its right edge unless it scrolls sideways.
      const DWORD templateStyle = control.TemplateStyle();
      int type = FL_NORMAL_INPUT;
      if ((templateStyle & style::kMultiLine) != 0)
        type = (templateStyle & style::kAutoScroll) != 0 ? FL_MULTILINE_INPUT : FL_MULTILINE_INPUT_WRAP;
      if (edit.GetPasswordChar() != 0) type = FL_SECRET_INPUT;
      if (edit.DigitsOnly() && type == FL_NORMAL_INPUT) type = FL_INT_INPUT;
      input->type(static_cast<uchar>(type));
      input->readonly(edit.IsReadOnly() ? 1 : 0);
      input->maximum_size(edit.GetLimitText());
      const std::string text = Utf8(control.Text());
      if (text != input->value()) input->value(text.c_str());
      break;
    }
    case ControlKind::ListBox:
    case ControlKind::ListView: {
      auto* browser = static_cast<Fl_Hold_Browser*>(widget);
      ControlView view = ViewOf(control);
      if (control.Kind() == ControlKind::ListView) {
        auto& listView = static_cast<CListCtrl&>(control);
        std::u16string header;
        auto& columnWidths = bound.columnWidths;
        columnWidths.clear();
        for (const auto& column : listView.Columns()) {
          header += (header.empty() ? u"" : u"\t") + column.heading;
          columnWidths.push_back(column.width > 0 ? column.width : 60);
        }
        columnWidths.push_back(0);
        browser->column_widths(columnWidths.data());
        view.items.insert(view.items.begin(), header);
        if (view.selection >= 0) ++view.selection;
      }
      if (view.items != bound.items) {
        browser->clear();
        for (const auto& item : view.items) browser->add(Utf8(item).c_str());
        bound.items = view.items;
      }
      browser->value(view.selection + 1);
      break;
    }
    case ControlKind::DropDownList: {
      auto* choice = static_cast<Fl_Choice*>(widget);
      ControlView view = ViewOf(control);
      if (view.items != bound.items) {
        choice->clear();
        for (const auto& item : view.items) {
          std::string text;
          for (char ch : LabelText(item)) {
            if (ch == '/' || ch == '\\' || ch == '_') text += '\\';
            text += ch;
          }
          choice->add(text.c_str());
        }
        bound.items = view.items;
      }
      choice->value(view.selection);
      break;
    }
    case ControlKind::ComboBox: {
      auto* combo = static_cast<Fl_Input_Choice*>(widget);
      ControlView view = ViewOf(control);
      if (view.items != bound.items) {
        combo->clear();
        for (const auto& item : view.items) combo->add(LabelText(item).c_str());
        bound.items = view.items;
      }
      const std::string text = Utf8(control.Text());
      if (text != combo->value()) combo->value(text.c_str());
      break;
    }
  }
}

void FltkBackend::Impl::Sync(Shown& s) {
  if (s.window == nullptr) return;
  s.window->copy_label(LabelText(s.dialog->Text()).c_str());
  const POINT origin = s.dialog->ScreenOrigin();
  if (s.window->x() != origin.x || s.window->y() != origin.y) s.window->position(origin.x, origin.y);
  for (auto& bound : s.controls) SyncControl(s, bound);
  SyncMenu(s);
  if (s.dialog->IsWindowVisible()) {
    if (!s.window->shown()) s.window->show();
  } else if (s.window->shown()) {
    s.window->hide();
  }
  s.window->redraw();
}

void FltkBackend::Impl::Capture(Shown& s) {
  RECT client;
  s.dialog->GetClientRect(&client);
  const int width = client.right, height = client.bottom;
  s.window->make_current();
  uchar* pixels = fl_read_image(nullptr, 0, 0, width, height);
  if (pixels != nullptr) {
    WritePng(capturePath, pixels, width, height);
    delete[] pixels;
  }
  const POINT units = BaseUnitsOf(FontPixels(s.dialog->Template()));
  std::ofstream facts(capturePath + ".txt");
  facts << "client " << width << " " << height << "\n";
  facts << "base " << units.x << " " << units.y << "\n";
  facts << "window " << s.window->w() << " " << s.window->h() << "\n";
  facts << "template " << s.dialog->Template().id << " " << modalDepth << "\n";
}

FltkBackend::FltkBackend() : m_impl(std::make_unique<Impl>()) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return;
  Display* opened = XOpenDisplay(nullptr);
  if (opened == nullptr) return;
  fl_open_display(opened);
  Fl::lock();  // lets workers wake the loop with Fl::awake
  Fl::visual(FL_RGB);
  m_impl->ready = true;
  if (const char* capture = std::getenv("KV_DIALOG_CAPTURE"); capture != nullptr && *capture != '\0') m_impl->capturePath = capture;
  if (const char* after = std::getenv("KV_DIALOG_CAPTURE_AFTER_MS"); after != nullptr) m_impl->captureAfter = std::atof(after) / 1000.0;
  if (const char* id = std::getenv("KV_DIALOG_CAPTURE_TEMPLATE"); id != nullptr && *id != '\0') {
    char* end = nullptr;
    const unsigned long value = std::strtoul(id, &end, 10);
    // A value that is no template id captures nothing rather than some other dialog.
    m_impl->captureTemplate = (end != nullptr && *end == '\0' && value > 0 && value <= 0xFFFFFFFFul) ? static_cast<UINT>(value) : 0xFFFFFFFFu;
  }
  SetDialogBackend(this);
}

FltkBackend::~FltkBackend() {
  if (GetDialogBackend() == this) SetDialogBackend(nullptr);
  for (auto& [key, timer] : m_impl->timers) Fl::remove_timeout(&Impl::OnTimer, timer.get());
  m_impl->timers.clear();
  if (m_impl->ready) Fl::unlock();
}

bool FltkBackend::Ready() const { return m_impl->ready; }

POINT FltkBackend::BaseUnits(const DialogTemplate& dialogTemplate) { return BaseUnitsOf(m_impl->FontPixels(dialogTemplate)); }

POINT FltkBackend::ScreenSize() { return POINT{Fl::w(), Fl::h()}; }

void FltkBackend::DialogOpened(CDialog& dialog) {
  Impl::Shown s;
  s.dialog = &dialog;
  m_impl->shown[&dialog] = std::move(s);
}

void FltkBackend::DialogClosed(CDialog& dialog) {
  for (auto it = m_impl->timers.begin(); it != m_impl->timers.end();) {
    CWnd* owner = it->first.first;
    if (owner == &dialog || owner->Dialog() == &dialog) {
      Fl::remove_timeout(&Impl::OnTimer, it->second.get());
      it = m_impl->timers.erase(it);
    } else {
      ++it;
    }
  }
  m_impl->changed.erase(&dialog);
  auto found = m_impl->shown.find(&dialog);
  if (found == m_impl->shown.end()) return;
  Impl::Shown& s = found->second;
  if (s.window != nullptr) {
    s.window->hide();
    for (auto& bound : s.controls) g_callbacks.erase(bound.widget);
    g_callbacks.erase(s.window);
    if (s.menuBar != nullptr) g_menuPicks.erase(s.menuBar);
    delete s.window;  // and its widgets
    Fl::flush();
  }
  m_impl->shown.erase(found);
}

void FltkBackend::RunModal(CDialog& dialog) {
  Impl::Shown& s = m_impl->shown[&dialog];
  s.dialog = &dialog;
  m_impl->Build(s);
  if (dialog.IsWindowVisible()) s.window->show();
  if (m_impl->waitCursor) s.window->cursor(FL_CURSOR_WAIT);
  const auto started = std::chrono::steady_clock::now();
  const bool wanted = m_impl->captureTemplate == 0 || m_impl->captureTemplate == dialog.Template().id;
  ++m_impl->modalDepth;
  while (!dialog.Ended()) {
    Fl::wait(0.05);
    RunQueuedUiCalls();
    m_impl->SyncAll();
    const double running = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (wanted && !m_impl->capturePath.empty() && !m_impl->captured && s.drawn && s.window->shown() &&
        running >= m_impl->captureAfter) {
      // Drawn once, then once more so that the back buffer has reached the window.
      Fl::flush();
      Fl::wait(0.2);
      Fl::flush();
      m_impl->Capture(s);
      m_impl->captured = true;
      PersonAccess::Key(dialog, VK_ESCAPE);
    }
  }
  --m_impl->modalDepth;
}

void FltkBackend::WindowChanged(CWnd& window) {
  // The widgets follow after the handler that changed the model, or at the loop's next turn.
  if (window.Dialog() != nullptr) m_impl->changed.insert(window.Dialog());
}

void FltkBackend::Invalidate(CWnd& window) {
  if (Impl::Shown* s = m_impl->Find(window)) s->window->redraw();
}

namespace {
// While a message box's own loop runs, the UI thread's queue is served from it as from a dialog's
// loop: posted messages and the calls of workers waiting for this thread.
class QueueServedWhileOpen {
 public:
  QueueServedWhileOpen() { Fl::add_timeout(kPeriod, &Tick, this); }
  ~QueueServedWhileOpen() { Fl::remove_timeout(&Tick, this); }
  QueueServedWhileOpen(const QueueServedWhileOpen&) = delete;
  QueueServedWhileOpen& operator=(const QueueServedWhileOpen&) = delete;

 private:
  static constexpr double kPeriod = 0.05;
  static void Tick(void* self) {
    RunQueuedUiCalls();
    Fl::repeat_timeout(kPeriod, &Tick, self);
  }
};
}  // namespace

int FltkBackend::MessageBox(CWnd*, const std::u16string& text, const std::u16string& caption, UINT type) {
  QueueServedWhileOpen served;
  fl_message_title(Utf8(caption).c_str());
  switch (type & 0xF) {
    case MB_YESNO:
      return fl_choice("%s", "No", "Yes", nullptr, Utf8(text).c_str()) == 1 ? IDYES : IDNO;
    case MB_OKCANCEL:
      return fl_choice("%s", "Cancel", "OK", nullptr, Utf8(text).c_str()) == 1 ? IDOK : IDCANCEL;
    default: {
      // FLTK's message box reads "Close" by default; the device's reads "OK".
      const char* const close = fl_close;
      fl_close = "OK";
      fl_message("%s", Utf8(text).c_str());
      fl_close = close;
      return IDOK;
    }
  }
}

bool FltkBackend::FileDialog(CWnd*, FileDialogRequest& request) {
  Fl_Native_File_Chooser chooser;
  chooser.type(request.open ? Fl_Native_File_Chooser::BROWSE_FILE : Fl_Native_File_Chooser::BROWSE_SAVE_FILE);
  if (!request.open && request.promptOverwrite) chooser.options(Fl_Native_File_Chooser::SAVEAS_CONFIRM);
  // "XML Files (*.xml)|*.xml||" becomes "XML Files (*.xml)\t*.xml".
  std::string filter;
  std::string pending = Utf8(request.filter);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= pending.size(); ++at) {
    if (at == pending.size() || pending[at] == '|') {
      parts.push_back(pending.substr(start, at - start));
      start = at + 1;
    }
  }
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].empty()) break;
    filter += (filter.empty() ? "" : "\n") + parts[i] + "\t" + parts[i + 1];
  }
  if (!filter.empty()) chooser.filter(filter.c_str());
  const std::string preset = Utf8(request.fileName);
  if (!preset.empty()) chooser.preset_file(preset.c_str());
  if (chooser.show() != 0 || chooser.filename() == nullptr) return false;
  request.fileName = WidenUtf8(chooser.filename());
  return true;
}

void FltkBackend::SetTimer(CWnd& window, UINT_PTR id, UINT milliseconds) {
  KillTimer(window, id);
  auto timer = std::make_unique<Impl::Timer>(Impl::Timer{m_impl.get(), &window, id, std::max<UINT>(milliseconds, 10) / 1000.0});
  Fl::add_timeout(timer->period, &Impl::OnTimer, timer.get());
  m_impl->timers[{&window, id}] = std::move(timer);
}

void FltkBackend::KillTimer(CWnd& window, UINT_PTR id) {
  auto found = m_impl->timers.find({&window, id});
  if (found == m_impl->timers.end()) return;
  Fl::remove_timeout(&Impl::OnTimer, found->second.get());
  m_impl->timers.erase(found);
}

void FltkBackend::CursorChanged(bool wait) {
  m_impl->waitCursor = wait;
  for (auto& [dialog, s] : m_impl->shown) {
    if (s.window != nullptr && s.window->shown()) s.window->cursor(wait ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
  }
}

void FltkBackend::Shell(ShellEvent event, CWnd*, const std::u16string& detail) {
  // A desktop has no input panel, Done button or tray; the help viewer's topic is shown.
  if (event == ShellEvent::HelpTopic) {
    fl_message_title("Help");
    fl_message("Help topic: %s", Utf8(detail).c_str());
  }
}

void FltkBackend::WakeUi() { Fl::awake(); }

}  // namespace mfc
