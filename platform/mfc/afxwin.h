// The framework's windows in our own small form: dialogs made from templates, their controls,
// menus, timers, message boxes, painting, cursors and the application object. Everything runs on
// the UI thread; a worker thread reaches it through RunOnUiThread. What a person sees and does is
// the business of the back end (mfc/backend.h): headless for tests, FLTK on a display.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coredll/coredll.h"
#include "mfc/cstring.h"
#include "mfc/dialogtemplate.h"

using UINT_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;
using LONG_PTR = std::intptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using COLORREF = DWORD;

class CWnd;
class CDialog;
namespace mfc {
struct PersonAccess;
}
using HWND = CWnd*;
struct IconHandle;
using HICON = IconHandle*;
struct CursorHandle;
using HCURSOR = CursorHandle*;

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr WORD LOWORD(UINT_PTR value) { return static_cast<WORD>(value & 0xFFFF); }
constexpr WORD HIWORD(UINT_PTR value) { return static_cast<WORD>((value >> 16) & 0xFFFF); }
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) { return static_cast<WPARAM>(low) | (static_cast<WPARAM>(high) << 16); }

struct RECT {
  LONG left, top, right, bottom;
};
struct POINT {
  LONG x, y;
};

// Window messages.
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_COPYDATA = 0x004A;
inline constexpr UINT WM_NOTIFY = 0x004E;
inline constexpr UINT WM_HELP = 0x0053;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT BM_CLICK = 0x00F5;
inline constexpr UINT WM_USER = 0x0400;

// Dialog results and message-box buttons.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
inline constexpr UINT MB_SETFOREGROUND = 0x10000;

// Notification codes.
inline constexpr WORD BN_CLICKED = 0;
inline constexpr WORD LBN_SELCHANGE = 1;
inline constexpr WORD LBN_DBLCLK = 2;
inline constexpr WORD CBN_SELCHANGE = 1;
inline constexpr WORD EN_SETFOCUS = 0x0100;
inline constexpr WORD EN_KILLFOCUS = 0x0200;
inline constexpr WORD EN_CHANGE = 0x0300;
inline constexpr UINT NM_CLICK = static_cast<UINT>(-2);
inline constexpr UINT NM_DBLCLK = static_cast<UINT>(-3);
struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};
struct NMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
};

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;
inline constexpr UINT BST_UNCHECKED = 0;
inline constexpr UINT BST_CHECKED = 1;
inline constexpr int LB_ERR = -1;
inline constexpr int CB_ERR = -1;
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
inline constexpr UINT VK_RETURN = 0x0D;
inline constexpr UINT VK_ESCAPE = 0x1B;

// Menus.
inline constexpr UINT MF_BYCOMMAND = 0x0;
inline constexpr UINT MF_ENABLED = 0x0;
inline constexpr UINT MF_GRAYED = 0x1;
inline constexpr UINT MF_CHECKED = 0x8;
inline constexpr UINT MF_UNCHECKED = 0x0;

// List views.
inline constexpr int LVCFMT_LEFT = 0;
inline constexpr int LVCFMT_RIGHT = 1;
inline constexpr int LVCFMT_CENTER = 2;
inline constexpr UINT LVNI_SELECTED = 0x0002;
inline constexpr UINT LVIS_SELECTED = 0x0002;
inline constexpr DWORD LVS_EX_FULLROWSELECT = 0x0020;

// Painting.
inline constexpr int HORZRES = 8;
inline constexpr int VERTRES = 10;
inline constexpr UINT DT_LEFT = 0x0;
inline constexpr UINT DT_CENTER = 0x1;
inline constexpr UINT DT_VCENTER = 0x4;
inline constexpr UINT DT_SINGLELINE = 0x20;
inline constexpr LONG FW_NORMAL = 400;
inline constexpr LONG FW_BOLD = 700;
inline constexpr int PS_SOLID = 0;

// Cursors.
extern HCURSOR const IDC_ARROW;
extern HCURSOR const IDC_WAIT;
HCURSOR LoadCursor(HINSTANCE instance, HCURSOR cursor);
// Shows the cursor; null restores the arrow. Returns the one shown before.
HCURSOR SetCursor(HCURSOR cursor);

struct LOGFONT {
  LONG lfHeight;  // pixels, negative for the character height as the framework has it
  LONG lfWeight;
  std::u16string lfFaceName;
};

class CGdiObject {
 public:
  virtual ~CGdiObject() = default;
};

class CFont : public CGdiObject {
 public:
  BOOL CreateFontIndirect(const LOGFONT* font);
  int GetLogFont(LOGFONT* font) const;
  void DeleteObject() { m_created = false; }

 private:
  LOGFONT m_font{};
  bool m_created = false;
};

class CPen : public CGdiObject {
 public:
  CPen() = default;
  CPen(int penStyle, int width, COLORREF color) : m_style(penStyle), m_width(width), m_color(color) {}
  int Style() const { return m_style; }
  int Width() const { return m_width; }
  COLORREF Color() const { return m_color; }

 private:
  int m_style = PS_SOLID;
  int m_width = 1;
  COLORREF m_color = RGB(0, 0, 0);
};

namespace mfc {

// Where a device context's drawing goes: a back end's screen or its record.
class PaintSink {
 public:
  virtual ~PaintSink() = default;
  virtual int HorizontalResolution() = 0;
  virtual int VerticalResolution() = 0;
  virtual void SelectFont(const LOGFONT& font) = 0;
  virtual void SetTextColor(COLORREF color) = 0;
  virtual void DrawText(const std::u16string& text, const RECT& rect, UINT format) = 0;
  virtual void SelectPen(const CPen& pen) = 0;
  virtual void Line(POINT from, POINT to) = 0;
};

}  // namespace mfc

// A device context: the window's own font and pen to start with.
class CDC {
 public:
  CDC(CWnd* window, mfc::PaintSink* sink);
  virtual ~CDC() = default;
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;

  int GetDeviceCaps(int index) const;
  CFont* GetCurrentFont() { return m_font; }
  CFont* SelectObject(CFont* font);
  CPen* SelectObject(CPen* pen);
  COLORREF SetTextColor(COLORREF color);
  int DrawText(const CString& text, RECT* rect, UINT format);
  BOOL MoveTo(int x, int y);
  BOOL LineTo(int x, int y);

 private:
  mfc::PaintSink* m_sink;
  CFont* m_font;
  CPen* m_pen;
  COLORREF m_textColor = RGB(0, 0, 0);
  POINT m_position{0, 0};
  CPen m_defaultPen;
};

// The device context of one WM_PAINT.
class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* window);
};

namespace mfc {

struct MenuItemTemplate {
  UINT id;  // 0 with no text: a separator; 0 with text: a pop-up holding `items`
  const char16_t* text;
  std::vector<MenuItemTemplate> items;
  bool radio = false;
  bool newColumn = false;
};

struct MenuTemplate {
  UINT id;
  std::vector<MenuItemTemplate> items;
};

}  // namespace mfc

// A menu made from a template: items are greyed, checked and picked by command id.
class CMenu {
 public:
  explicit CMenu(const mfc::MenuTemplate& menu);
  UINT EnableMenuItem(UINT id, UINT flags);
  UINT CheckMenuItem(UINT id, UINT flags);
  BOOL CheckMenuRadioItem(UINT first, UINT last, UINT item, UINT flags);
  // MF_GRAYED and MF_CHECKED bits, or 0xFFFFFFFF for an id the menu does not hold.
  UINT GetMenuState(UINT id, UINT flags) const;
  UINT TemplateId() const { return m_templateId; }

  struct Item {
    UINT id;
    std::u16string text;
    int depth;
    bool popup, separator, radio, grayed, checked;
  };
  const std::vector<Item>& Items() const { return m_items; }

 private:
  Item* Find(UINT id);
  UINT m_templateId;
  std::vector<Item> m_items;
};

class CDataExchange;

// A window: a dialog or one of its controls.
class CWnd {
 public:
  CWnd() = default;
  virtual ~CWnd();
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  void SetWindowText(const WCHAR* text);
  void GetWindowText(CString& text) const { text = CString(m_text); }
  CString GetWindowText() const { return CString(m_text); }
  int GetWindowTextLength() const { return static_cast<int>(m_text.size()); }
  BOOL ShowWindow(int command);
  BOOL IsWindowVisible() const { return m_visible; }
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const { return m_enabled; }
  int GetDlgCtrlID() const { return m_id; }
  CWnd* GetParent() const { return m_parent; }
  // A control of this dialog, or null.
  CWnd* GetDlgItem(int id) const;
  void SetDlgItemText(int id, const WCHAR* text);
  int GetDlgItemText(int id, CString& text) const;
  void CheckDlgButton(int id, UINT check);
  UINT IsDlgButtonChecked(int id) const;
  CWnd* SetFocus();
  // Pixel geometry: the window rectangle on the screen, the client rectangle, and a move of a
  // control in its dialog's client coordinates.
  void GetWindowRect(RECT* rect) const;
  void GetClientRect(RECT* rect) const;
  void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
  BOOL ModifyStyle(DWORD remove, DWORD add);
  DWORD GetStyle() const { return m_windowStyle; }
  void CenterWindow();
  BOOL SetForegroundWindow();
  HICON SetIcon(HICON icon, BOOL big);
  HICON GetIcon(BOOL big) const { return big ? m_bigIcon : m_smallIcon; }
  // The dialog's font, from its template.
  CFont* GetFont() const;
  void Invalidate(BOOL erase = TRUE);
  void UpdateWindow();

  UINT_PTR SetTimer(UINT_PTR id, UINT milliseconds, void* unused = nullptr);
  BOOL KillTimer(UINT_PTR id);

  // The dialog's message box: this window as owner.
  int MessageBox(const WCHAR* text, const WCHAR* caption = nullptr, UINT type = MB_OK);

  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  // What the layer and its back ends know of the window.
  mfc::ControlKind Kind() const { return m_kind; }
  DWORD TemplateStyle() const { return m_templateStyle; }
  const RECT& Rect() const { return m_rect; }  // client coordinates of the dialog, pixels
  const std::u16string& Text() const { return m_text; }
  CDialog* Dialog() const { return m_dialog; }
  bool HasFocus() const;

 protected:
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);
  virtual void OnTimer(UINT_PTR id);
  virtual void OnPaint();
  virtual BOOL OnHelpInfo();
  virtual void OnClose();
  LRESULT Default() { return 0; }
  void Changed();

 private:
  friend class CDialog;
  friend class CDC;
  int m_id = 0;
  CWnd* m_parent = nullptr;
  CDialog* m_dialog = nullptr;  // the dialog a control belongs to; the dialog itself for a dialog
  mfc::ControlKind m_kind = mfc::ControlKind::Label;
  DWORD m_templateStyle = 0;
  DWORD m_windowStyle = 0;
  std::u16string m_text;
  bool m_visible = true;
  bool m_enabled = true;
  RECT m_rect{0, 0, 0, 0};
  HICON m_bigIcon = nullptr;
  HICON m_smallIcon = nullptr;
};

class CStatic : public CWnd {};

class CButton : public CWnd {
 public:
  int GetCheck() const { return static_cast<int>(m_check); }
  void SetCheck(int check);

 private:
  UINT m_check = BST_UNCHECKED;
};

class CEdit : public CWnd {
 public:
  // 0 shows the text as typed.
  void SetPasswordChar(WCHAR ch);
  WCHAR GetPasswordChar() const { return m_passwordChar; }
  void LimitText(int limit) { m_limit = limit; }
  int GetLimitText() const { return m_limit; }
  BOOL SetReadOnly(BOOL readOnly = TRUE);
  bool IsReadOnly() const { return m_readOnly; }
  bool DigitsOnly() const { return (TemplateStyle() & mfc::style::kDigits) != 0; }
  // What a person's typing leaves in the field: digits only where so styled, cut at the limit.
  std::u16string Accept(const std::u16string& typed) const;

 private:
  friend class CDialog;
  WCHAR m_passwordChar = 0;
  int m_limit = 30000;
  bool m_readOnly = false;
};

// The items and the selection of list and combo boxes.
class CListModel : public CWnd {
 public:
  int AddString(const WCHAR* text);
  int InsertString(int index, const WCHAR* text);
  int DeleteString(UINT index);
  void ResetContent();
  int GetCount() const { return static_cast<int>(m_items.size()); }
  int GetCurSel() const { return m_selection; }
  int SetCurSel(int index);
  // The first item from after `start` (-1: from the top) whose whole text matches, case ignored.
  int FindStringExact(int start, const WCHAR* text) const;
  const std::vector<std::u16string>& Items() const { return m_items; }

 protected:
  int TextOf(int index, CString& text) const;

 private:
  std::vector<std::u16string> m_items;
  int m_selection = -1;
};

class CListBox : public CListModel {
 public:
  int GetText(int index, CString& text) const { return TextOf(index, text); }
};

class CComboBox : public CListModel {
 public:
  int GetLBText(int index, CString& text) const { return TextOf(index, text); }
  BOOL LimitText(int limit) {
    m_limit = limit;
    return TRUE;
  }
  int GetLimitText() const { return m_limit; }

 private:
  int m_limit = 30000;
};

class CListCtrl : public CWnd {
 public:
  struct Column {
    std::u16string heading;
    int format;
    int width;
  };
  int InsertColumn(int index, const WCHAR* heading, int format = LVCFMT_LEFT, int width = -1);
  int InsertItem(int index, const WCHAR* text);
  BOOL SetItemText(int item, int subItem, const WCHAR* text);
  CString GetItemText(int item, int subItem) const;
  BOOL DeleteItem(int item);
  BOOL DeleteAllItems();
  int GetItemCount() const { return static_cast<int>(m_rows.size()); }
  int GetNextItem(int start, UINT flags) const;
  int GetSelectionMark() const { return m_selection; }
  BOOL SetItemState(int item, UINT state, UINT mask);
  DWORD SetExtendedStyle(DWORD style);
  const std::vector<Column>& Columns() const { return m_columns; }
  const std::vector<std::vector<std::u16string>>& Rows() const { return m_rows; }

 private:
  friend class CDialog;
  std::vector<Column> m_columns;
  std::vector<std::vector<std::u16string>> m_rows;
  int m_selection = -1;
  DWORD m_extendedStyle = 0;
};

// Data exchange between a dialog's controls and its members (UpdateData).
class CDataExchange {
 public:
  CDataExchange(CDialog* dialog, BOOL saveAndValidate) : m_dialog(dialog), m_bSaveAndValidate(saveAndValidate) {}
  CDialog* m_dialog;
  BOOL m_bSaveAndValidate;
  bool m_failed = false;
};
void DDX_Text(CDataExchange* exchange, int id, CString& value);
void DDX_Check(CDataExchange* exchange, int id, int& value);
void DDX_CBIndex(CDataExchange* exchange, int id, int& index);
// Refuses a text longer than `limit` with the framework's prompt when taking the data.
void DDV_MaxChars(CDataExchange* exchange, const CString& value, int limit);

class CDialog : public CWnd {
 public:
  CDialog(const mfc::DialogTemplate& dialogTemplate, CWnd* parent = nullptr);
  ~CDialog() override;

  // Makes the window and its controls, runs OnInitDialog and the back end's loop until
  // EndDialog; returns the result, or -1 when the dialog could not be run.
  virtual INT_PTR DoModal();
  void EndDialog(int result);
  BOOL UpdateData(BOOL saveAndValidate = TRUE);
  void MapDialogRect(RECT* rect) const;
  CMenu* GetMenuBar() const { return m_menuBar.get(); }
  void SetMenuBar(std::unique_ptr<CMenu> menu) { m_menuBar = std::move(menu); }

  const mfc::DialogTemplate& Template() const { return m_template; }
  bool IsOpen() const { return m_open; }
  bool Ended() const { return m_ended; }
  int Result() const { return m_result; }
  const std::vector<std::unique_ptr<CWnd>>& Controls() const { return m_controls; }
  CWnd* Focus() const { return m_focus; }
  POINT ScreenOrigin() const { return m_origin; }

 protected:
  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  virtual void DoDataExchange(CDataExchange* exchange);
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void OnClose() override;

 private:
  friend class CWnd;
  friend struct mfc::PersonAccess;
  void Create();
  void Destroy();
  void MoveFocus(CWnd* to);
  CWnd* DefaultButton() const;

  const mfc::DialogTemplate& m_template;
  CFont m_font;
  std::vector<std::unique_ptr<CWnd>> m_controls;
  std::unique_ptr<CMenu> m_menuBar;
  CWnd* m_focus = nullptr;
  POINT m_origin{0, 0};
  bool m_open = false;
  bool m_ended = false;
  int m_result = 0;
};

// The application object: one static instance per program.
class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  virtual BOOL InitApplication() { return TRUE; }
  virtual BOOL InitInstance() { return FALSE; }
  virtual int ExitInstance() { return 0; }
  HICON LoadIcon(UINT id) const;
  CWnd* m_pMainWnd = nullptr;
};
CWinApp* AfxGetApp();
// The framework's start: InitApplication, InitInstance (a program that returns FALSE has no
// message loop of its own), ExitInstance. Returns the exit code.
int AfxWinMain();

// The data of WM_COPYDATA (lParam points to it for the call's length).
struct COPYDATASTRUCT {
  UINT_PTR dwData;
  DWORD cbData;
  void* lpData;
};
inline constexpr UINT GW_OWNER = 4;

// A top-level window by class and caption: of this process first (the open dialog of class
// "Dialog" opened last with exactly that caption, hidden or not), else one that another process of
// this user made reachable (mfc/instance.h); null when there is none. Posts and WM_COPYDATA sends
// reach another process's window through the instance channel.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
// GW_OWNER: the window's owner (a dialog's parent), or null.
HWND GetWindow(HWND window, UINT command);

// A message box; a null owner gives a box of its own. Returns the button pressed.
int MessageBoxW(HWND owner, const WCHAR* text, const WCHAR* caption, UINT type);
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

namespace mfc {

// The icon resource of that id.
HICON IconFromResource(UINT id);
UINT ResourceOfIcon(HICON icon);

// Runs `call` on the UI thread and returns its result: at once when called there, otherwise the
// call waits in the UI thread's queue until its loop next runs and the caller blocks until then.
LRESULT RunOnUiThread(const std::function<LRESULT()>& call);
// As RunOnUiThread, but a call that the UI thread has not started within `milliseconds` is taken
// out of its queue and never runs: false. (A call that started in time is waited for.)
bool RunOnUiThreadWithin(const std::function<LRESULT()>& call, DWORD milliseconds, LRESULT& result);
// The UI thread is the one that installed the back end.
bool OnUiThread();

}  // namespace mfc
