// Windows, controls and dialogs of the layer, independent of the back end.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mfc/backend.h"

namespace {

// Windows that exist, so that a posted message never reaches one that has gone.
std::mutex g_windowsMutex;
// Built on first use, so a window created during static initialisation finds the set ready. The
// callers in this code hold g_windowsMutex around each use of it.
std::set<const CWnd*>& LiveWindows() {
  static std::set<const CWnd*> windows;
  return windows;
}

// Dialogs open now, in the order they opened (UI thread writes; the instance channel reads).
struct OpenDialog {
  CDialog* dialog;
  // A copy of the dialog's text, kept here so that a lookup from another thread compares captions
  // under g_windowsMutex without touching m_text, which the UI thread may be changing.
  std::u16string caption;
};
std::vector<OpenDialog>& OpenDialogs() {
  static std::vector<OpenDialog> dialogs;
  return dialogs;
}

// Looked up again on each call, and null when no back end is set, which is why callers test it
// before use.
mfc::DialogBackend* Backend() { return mfc::GetDialogBackend(); }

// Multiplies in 64 bits so the product cannot overflow LONG, and adds half the denominator so a
// positive result rounds to nearest. With 8, 96 and 72 it computes (768 + 36) / 72 = 11. The
// denominator must not be zero.
LONG MulDiv(LONG value, LONG numerator, LONG denominator) {
  return static_cast<LONG>((static_cast<long long>(value) * numerator + denominator / 2) / denominator);
}

}  // namespace

// ---- windows

CWnd::~CWnd() {
  {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    // Taken off the set first, so IsLiveWindow already answers false when the posts still queued
    // for this window are dropped. The inner block gives the mutex back before that call.
    LiveWindows().erase(this);
  }
  mfc::DropPostsTo(this);
}

// The setters end here to have the back end redraw. Nothing is sent while the dialog is closed, so
// values can be set on a dialog before DoModal without any back end present.
void CWnd::Changed() {
  if (m_dialog != nullptr && m_dialog->IsOpen() && Backend() != nullptr) Backend()->WindowChanged(*this);
}

void CWnd::SetWindowText(const WCHAR* text) {
  m_text = text != nullptr ? text : u"";
  // m_dialog points to the object itself only for a dialog, and this test tells dialogs from
  // controls throughout. A dialog's new caption must also reach its OpenDialogs entry, or
  // FindOpenDialog would go on matching the old one.
  if (m_dialog == this) {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    for (auto& open : OpenDialogs())
      if (open.dialog == this) open.caption = m_text;
  }
  Changed();
}

// The result is the earlier visibility, not success. Any command other than SW_HIDE counts as
// showing.
BOOL CWnd::ShowWindow(int command) {
  const BOOL wasVisible = m_visible;
  m_visible = command != SW_HIDE;
  Changed();
  return wasVisible;
}

// The result has the opposite sense to ShowWindow's: it is TRUE when the window was disabled
// before the call.
BOOL CWnd::EnableWindow(BOOL enable) {
  const BOOL wasDisabled = !m_enabled;
  m_enabled = enable != FALSE;
  Changed();
  return wasDisabled;
}

// Works on a dialog alone; a control, or a window without a dialog, gives null. The search runs in
// template order, so when several controls share an id the first one is found.
CWnd* CWnd::GetDlgItem(int id) const {
  if (m_dialog == nullptr || m_dialog != this) return nullptr;
  for (const auto& control : m_dialog->m_controls) {
    if (control->m_id == id) return control.get();
  }
  return nullptr;
}

void CWnd::SetDlgItemText(int id, const WCHAR* text) {
  if (CWnd* control = GetDlgItem(id)) control->SetWindowText(text);
}

// A missing control gives empty text and 0, the same answer as a control whose text is empty. Call
// GetDlgItem where the difference matters.
int CWnd::GetDlgItemText(int id, CString& text) const {
  CWnd* control = GetDlgItem(id);
  text = control != nullptr ? CString(control->m_text) : CString();
  return text.GetLength();
}

// An id that is missing or belongs to something other than a button is ignored, because the cast
// then gives null.
void CWnd::CheckDlgButton(int id, UINT check) {
  if (auto* button = dynamic_cast<CButton*>(GetDlgItem(id))) button->SetCheck(static_cast<int>(check));
}

UINT CWnd::IsDlgButtonChecked(int id) const {
  auto* button = dynamic_cast<CButton*>(GetDlgItem(id));
  return button != nullptr ? static_cast<UINT>(button->GetCheck()) : BST_UNCHECKED;
}

// Returns the control that had the focus before. Called on the dialog itself it reports the focus
// without moving it, since m_focus is meant to hold one of the dialog's controls.
CWnd* CWnd::SetFocus() {
  if (m_dialog == nullptr) return nullptr;
  CWnd* before = m_dialog->m_focus;
  if (m_dialog != this) m_dialog->MoveFocus(this);
  return before;
}

bool CWnd::HasFocus() const { return m_dialog != nullptr && m_dialog->m_focus == this; }

// A control's m_rect is relative to its dialog, so the dialog's origin is added. A dialog's m_rect
// starts at 0,0 after Create, so its origin is built into base instead, and the offset is zeroed
// to keep it from being added twice.
void CWnd::GetWindowRect(RECT* rect) const {
  POINT origin = m_dialog != nullptr ? m_dialog->m_origin : POINT{0, 0};
  if (m_dialog == this) origin = POINT{0, 0};
  const RECT base = m_dialog == this ? RECT{m_dialog->m_origin.x, m_dialog->m_origin.y,
                                            m_dialog->m_origin.x + m_rect.right, m_dialog->m_origin.y + m_rect.bottom}
                                     : m_rect;
  *rect = RECT{base.left + origin.x, base.top + origin.y, base.right + origin.x, base.bottom + origin.y};
}

void CWnd::GetClientRect(RECT* rect) const { *rect = RECT{0, 0, m_rect.right - m_rect.left, m_rect.bottom - m_rect.top}; }

void CWnd::MoveWindow(int x, int y, int width, int height, BOOL) {
  m_rect = RECT{x, y, x + width, y + height};
  Changed();
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add) {
  // Bits are removed before others are added, so a bit named in both arguments ends up set.
  m_windowStyle = (m_windowStyle & ~remove) | add;
  return TRUE;
}

void CWnd::CenterWindow() {
  if (m_dialog != this || Backend() == nullptr) return;
  const POINT screen = Backend()->ScreenSize();
  // m_rect.right and bottom serve as width and height because Create places the dialog's rectangle
  // at 0,0. On a screen 1024 wide, a dialog of 400 starts at (1024 - 400) / 2 = 312; one of 1200
  // would give -88 and is held at 0, which keeps its top left corner on the screen.
  m_dialog->m_origin = POINT{std::max<LONG>(0, (screen.x - m_rect.right) / 2), std::max<LONG>(0, (screen.y - m_rect.bottom) / 2)};
  Changed();
}

BOOL CWnd::SetForegroundWindow() { return TRUE; }

HICON CWnd::SetIcon(HICON icon, BOOL big) {
  // A reference to the chosen slot, so that reading the old icon and storing the new one act on
  // the same field.
  HICON& slot = big ? m_bigIcon : m_smallIcon;
  HICON before = slot;
  slot = icon;
  Changed();
  return before;
}

CFont* CWnd::GetFont() const { return m_dialog != nullptr ? &m_dialog->m_font : nullptr; }

void CWnd::Invalidate(BOOL) {
  if (m_dialog != nullptr && m_dialog->IsOpen() && Backend() != nullptr) Backend()->Invalidate(*this);
}

void CWnd::UpdateWindow() { Invalidate(); }

// Returns the caller's own id, or 0 when there is no back end to run the timer. The callback
// argument is ignored: ticks come back as WM_TIMER through PersonAccess::Timer and end in OnTimer.
UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT milliseconds, void*) {
  if (Backend() == nullptr) return 0;
  Backend()->SetTimer(*this, id, milliseconds);
  return id;
}

BOOL CWnd::KillTimer(UINT_PTR id) {
  if (Backend() == nullptr) return FALSE;
  Backend()->KillTimer(*this, id);
  return TRUE;
}

int CWnd::MessageBox(const WCHAR* text, const WCHAR* caption, UINT type) {
  return MessageBoxW(this, text, caption != nullptr ? caption : u"Error", type);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) { return SendMessageW(this, message, wParam, lParam); }

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) { return PostMessageW(this, message, wParam, lParam); }

// The common entry for posted, sent and simulated messages. It turns each known message into a
// call of its handler, and a derived class changes the behaviour by overriding the handlers, as
// CDialog does with OnCommand and OnClose.
LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      return OnCommand(wParam, lParam);
    case WM_NOTIFY: {
      LRESULT result = 0;
      // The handler answers through result, and its own return value is dropped. A notification
      // that no handler takes therefore returns 0.
      OnNotify(wParam, lParam, &result);
      return result;
    }
    case WM_TIMER:
      OnTimer(wParam);
      return 0;
    case WM_PAINT:
      OnPaint();
      return 0;
    case WM_HELP:
      return OnHelpInfo();
    case WM_CLOSE:
      OnClose();
      return 0;
    case BM_CLICK:
      // A click sent to a button reaches its dialog as a person's click would.
      if (m_dialog != nullptr && m_dialog != this) mfc::PersonAccess::Click(*m_dialog, m_id);
      return 0;
    default:
      return Default();
  }
}

BOOL CWnd::OnCommand(WPARAM, LPARAM) { return FALSE; }
BOOL CWnd::OnNotify(WPARAM, LPARAM, LRESULT*) { return FALSE; }
void CWnd::OnTimer(UINT_PTR) {}
void CWnd::OnPaint() {}
BOOL CWnd::OnHelpInfo() { return FALSE; }
void CWnd::OnClose() {}

// ---- controls

void CButton::SetCheck(int check) {
  m_check = static_cast<UINT>(check);
  Changed();
}

void CEdit::SetPasswordChar(WCHAR ch) {
  m_passwordChar = ch;
  Changed();
}

BOOL CEdit::SetReadOnly(BOOL readOnly) {
  m_readOnly = readOnly != FALSE;
  Changed();
  return TRUE;
}

// Filters typed text before Type stores it. Rejected characters are skipped before the length
// test, so they don't use up the limit: with digits only and a limit of 3, "1a2b34" gives "123".
std::u16string CEdit::Accept(const std::u16string& typed) const {
  std::u16string kept;
  for (char16_t ch : typed) {
    if (DigitsOnly() && (ch < u'0' || ch > u'9')) continue;
    if (static_cast<int>(kept.size()) >= m_limit) break;
    kept += ch;
  }
  return kept;
}

// Adds at the end, or in order when the template asks for a sorted list. The search passes items
// that compare equal without regard to case, so a duplicate goes after the existing ones. Adding
// "Banana" to "Apple" and "cherry" passes "Apple", stops at "cherry" and returns 1.
int CListModel::AddString(const WCHAR* text) {
  std::u16string item = text != nullptr ? text : u"";
  int index = GetCount();
  if ((TemplateStyle() & mfc::style::kSorted) != 0) {
    CString key(item);
    index = 0;
    while (index < GetCount() && key.CompareNoCase(m_items[static_cast<std::size_t>(index)].c_str()) >= 0) ++index;
  }
  m_items.insert(m_items.begin() + index, item);
  // Keeps the selection on the same item when the new one goes in at or before it. With no
  // selection the value is -1, which is below any index, so it stays put.
  if (m_selection >= index) ++m_selection;
  Changed();
  return index;
}

// Puts the item exactly where asked, even in a sorted list. An index out of range, such as -1,
// means the end, and the result tells the caller where the item went.
int CListModel::InsertString(int index, const WCHAR* text) {
  if (index < 0 || index > GetCount()) index = GetCount();
  m_items.insert(m_items.begin() + index, text != nullptr ? text : u"");
  if (m_selection >= index) ++m_selection;
  Changed();
  return index;
}

// Returns the number of items left. A negative argument turns into a very large UINT and so fails
// the range test as well.
int CListModel::DeleteString(UINT index) {
  if (index >= m_items.size()) return LB_ERR;
  m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(index));
  const int at = static_cast<int>(index);
  // Deleting the selected item leaves nothing selected, while deleting an earlier one moves the
  // index down so it still names the same item. With item 3 selected, deleting item 1 makes the
  // selection 2.
  if (m_selection == at) {
    m_selection = -1;
  } else if (m_selection > at) {
    --m_selection;
  }
  Changed();
  return GetCount();
}

void CListModel::ResetContent() {
  m_items.clear();
  m_selection = -1;
  Changed();
}

// -1 is accepted and clears the selection. A bad index clears it too, and since LB_ERR is also -1,
// the two cases give the same result. No notification is sent; Select adds that for a person's
// choice.
int CListModel::SetCurSel(int index) {
  if (index < -1 || index >= GetCount()) {
    m_selection = -1;
    Changed();
    return LB_ERR;
  }
  m_selection = index;
  Changed();
  return index;
}

int CListModel::FindStringExact(int start, const WCHAR* text) const {
  const int count = GetCount();
  // Starts after start and wraps round, so start itself is tried last: with 4 items and start 2
  // the order is 3, 0, 1, 2. Passing -1 searches from the first item. An empty list skips the
  // loop, so the remainder by count is not reached.
  for (int step = 1; step <= count; ++step) {
    const int index = (start + step) % count;
    if (CString(m_items[static_cast<std::size_t>(index)]).CompareNoCase(text) == 0) return index;
  }
  return LB_ERR;
}

// On a bad index it returns LB_ERR and leaves the caller's text as it was.
int CListModel::TextOf(int index, CString& text) const {
  if (index < 0 || index >= GetCount()) return LB_ERR;
  text = CString(m_items[static_cast<std::size_t>(index)]);
  return text.GetLength();
}

// An index out of range appends the column. Existing rows are resized to the new column count, so
// a row added before any column keeps its single cell as the first column's text.
int CListCtrl::InsertColumn(int index, const WCHAR* heading, int format, int width) {
  if (index < 0 || index > static_cast<int>(m_columns.size())) index = static_cast<int>(m_columns.size());
  m_columns.insert(m_columns.begin() + index, Column{heading != nullptr ? heading : u"", format, width});
  for (auto& row : m_rows) row.resize(m_columns.size());
  Changed();
  return index;
}

int CListCtrl::InsertItem(int index, const WCHAR* text) {
  if (index < 0 || index > GetItemCount()) index = GetItemCount();
  // A row has at least one cell even when no column exists yet, because the next line writes to
  // row[0] unconditionally.
  std::vector<std::u16string> row(std::max<std::size_t>(1, m_columns.size()));
  row[0] = text != nullptr ? text : u"";
  m_rows.insert(m_rows.begin() + index, std::move(row));
  if (m_selection >= index) ++m_selection;
  Changed();
  return index;
}

BOOL CListCtrl::SetItemText(int item, int subItem, const WCHAR* text) {
  if (item < 0 || item >= GetItemCount() || subItem < 0) return FALSE;
  auto& row = m_rows[static_cast<std::size_t>(item)];
  if (static_cast<std::size_t>(subItem) >= row.size()) {
    // A cell beyond the row's end is accepted only if a column exists for it; the row is then
    // widened to the column count. Otherwise the call fails and the row is unchanged.
    if (static_cast<std::size_t>(subItem) >= std::max<std::size_t>(1, m_columns.size())) return FALSE;
    row.resize(m_columns.size());
  }
  row[static_cast<std::size_t>(subItem)] = text != nullptr ? text : u"";
  Changed();
  return TRUE;
}

CString CListCtrl::GetItemText(int item, int subItem) const {
  if (item < 0 || item >= GetItemCount() || subItem < 0) return CString();
  const auto& row = m_rows[static_cast<std::size_t>(item)];
  // A cell the row does not hold reads as empty text, the same as a bad row or a negative subItem.
  return static_cast<std::size_t>(subItem) < row.size() ? CString(row[static_cast<std::size_t>(subItem)]) : CString();
}

BOOL CListCtrl::DeleteItem(int item) {
  if (item < 0 || item >= GetItemCount()) return FALSE;
  m_rows.erase(m_rows.begin() + item);
  if (m_selection == item) {
    m_selection = -1;
  } else if (m_selection > item) {
    --m_selection;
  }
  Changed();
  return TRUE;
}

BOOL CListCtrl::DeleteAllItems() {
  m_rows.clear();
  m_selection = -1;
  Changed();
  return TRUE;
}

// The search begins after start, so -1 means from the top. The control holds a single selection,
// so with row 3 selected the call gives 3 for -1 and then -1 for 3, which ends the usual loop
// after one pass.
int CListCtrl::GetNextItem(int start, UINT flags) const {
  if ((flags & LVNI_SELECTED) == 0) return start + 1 < GetItemCount() ? start + 1 : -1;
  return m_selection > start ? m_selection : -1;
}

BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
  if (item < 0 || item >= GetItemCount()) return FALSE;
  // The mask says which bits to change and the state gives their values. Only the selected bit has
  // an effect here. Selecting a row replaces the former selection, and clearing a row that is not
  // selected leaves the selection alone.
  if ((mask & LVIS_SELECTED) != 0) {
    if ((state & LVIS_SELECTED) != 0) {
      m_selection = item;
    } else if (m_selection == item) {
      m_selection = -1;
    }
    Changed();
  }
  return TRUE;
}

DWORD CListCtrl::SetExtendedStyle(DWORD style) {
  const DWORD before = m_extendedStyle;
  m_extendedStyle = style;
  return before;
}

// ---- data exchange

void DDX_Text(CDataExchange* exchange, int id, CString& value) {
  // Once a check has failed, the later exchange calls in the same DoDataExchange do nothing, so
  // the person sees one message and later variables keep their values.
  if (exchange->m_failed) return;
  CWnd* control = exchange->m_dialog->GetDlgItem(id);
  if (control == nullptr) return;
  // TRUE copies from the control to the variable, FALSE from the variable to the control. A
  // missing control was passed over above, leaving the variable unchanged.
  if (exchange->m_bSaveAndValidate) {
    value = control->GetWindowText();
  } else {
    control->SetWindowText(value);
  }
}

void DDX_Check(CDataExchange* exchange, int id, int& value) {
  if (exchange->m_failed) return;
  auto* button = dynamic_cast<CButton*>(exchange->m_dialog->GetDlgItem(id));
  if (button == nullptr) return;
  if (exchange->m_bSaveAndValidate) {
    value = button->GetCheck();
  } else {
    button->SetCheck(value);
  }
}

void DDX_CBIndex(CDataExchange* exchange, int id, int& index) {
  if (exchange->m_failed) return;
  auto* box = dynamic_cast<CComboBox*>(exchange->m_dialog->GetDlgItem(id));
  if (box == nullptr) return;
  if (exchange->m_bSaveAndValidate) {
    // The index is -1 when nothing is selected, and in the other direction -1 clears the box.
    index = box->GetCurSel();
  } else {
    box->SetCurSel(index);
  }
}

void DDV_MaxChars(CDataExchange* exchange, const CString& value, int limit) {
  // Checks apply only when saving. The value tested is the variable, so this call must come after
  // the DDX_Text that fills it; on failure the variable already holds the long text. With a limit
  // of 10, ten characters pass and eleven fail.
  if (exchange->m_failed || !exchange->m_bSaveAndValidate || value.GetLength() <= limit) return;
  CString prompt;
  prompt.Format(u"Please enter no more than %d characters.", limit);
  MessageBoxW(exchange->m_dialog, prompt, exchange->m_dialog->GetWindowText(), MB_OK | MB_ICONWARNING);
  // Makes UpdateData return FALSE, which in OnOK keeps the dialog open.
  exchange->m_failed = true;
}

// ---- dialogs

CDialog::CDialog(const mfc::DialogTemplate& dialogTemplate, CWnd* parent) : m_template(dialogTemplate) {
  m_parent = parent;
  // Pointing to itself marks this window as a dialog for GetDlgItem, SetWindowText, CenterWindow
  // and the others that test it.
  m_dialog = this;
  m_text = dialogTemplate.caption != nullptr ? dialogTemplate.caption : u"";
  // Points become pixels at 96 to the inch, and the negative height asks for character height and
  // not cell height, as Windows fonts define it. A 9 point font gives -12.
  LOGFONT font{-MulDiv(dialogTemplate.fontPoints, 96, 72), FW_NORMAL,
               dialogTemplate.fontFace != nullptr ? dialogTemplate.fontFace : u""};
  m_font.CreateFontIndirect(&font);
  std::lock_guard<std::mutex> lock(g_windowsMutex);
  LiveWindows().insert(this);
}

// Removes the controls while this is still a whole dialog; the base destructor then takes the
// dialog itself off the live set.
CDialog::~CDialog() { Destroy(); }

// Turns dialog units into pixels in place: a quarter of the base width across and an eighth of the
// base height down. With the fallback of 6 by 13, a 50 by 14 button becomes 75 by 23.
void CDialog::MapDialogRect(RECT* rect) const {
  mfc::DialogBackend* backend = Backend();
  const POINT units = backend != nullptr ? backend->BaseUnits(m_template) : POINT{6, 13};
  rect->left = MulDiv(rect->left, units.x, 4);
  rect->right = MulDiv(rect->right, units.x, 4);
  rect->top = MulDiv(rect->top, units.y, 8);
  rect->bottom = MulDiv(rect->bottom, units.y, 8);
}

// Builds fresh controls from the template on each DoModal, so text, checks and lists from an
// earlier run are gone. Only the variables that DoDataExchange copies carry values over. Fields
// are written directly, without the setters, as the dialog isn't open yet.
void CDialog::Create() {
  RECT client{0, 0, m_template.cx, m_template.cy};
  MapDialogRect(&client);
  m_rect = client;
  // Set again here because a previous run may have changed the caption through SetWindowText.
  m_text = m_template.caption != nullptr ? m_template.caption : u"";
  m_controls.clear();
  m_focus = nullptr;
  for (const auto& item : m_template.controls) {
    std::unique_ptr<CWnd> control;
    switch (item.kind) {
      case mfc::ControlKind::Label:
      case mfc::ControlKind::GroupBox:
      case mfc::ControlKind::Picture:
        control = std::make_unique<CStatic>();
        break;
      case mfc::ControlKind::PushButton:
      case mfc::ControlKind::DefaultButton:
      case mfc::ControlKind::CheckBox:
        control = std::make_unique<CButton>();
        break;
      case mfc::ControlKind::Edit: {
        auto edit = std::make_unique<CEdit>();
        // Done while the pointer still has type CEdit, since these fields are out of reach once it
        // is moved into the CWnd pointer.
        if ((item.style & mfc::style::kPassword) != 0) edit->m_passwordChar = u'*';
        edit->m_readOnly = (item.style & mfc::style::kReadOnly) != 0;
        control = std::move(edit);
        break;
      }
      case mfc::ControlKind::ListBox:
        control = std::make_unique<CListBox>();
        break;
      case mfc::ControlKind::DropDownList:
      case mfc::ControlKind::ComboBox:
        control = std::make_unique<CComboBox>();
        break;
      case mfc::ControlKind::ListView:
        control = std::make_unique<CListCtrl>();
        break;
    }
    control->m_id = item.id;
    control->m_parent = this;
    control->m_dialog = this;
    control->m_kind = item.kind;
    control->m_templateStyle = item.style;
    control->m_text = item.text != nullptr ? item.text : u"";
    control->m_visible = (item.style & mfc::style::kHidden) == 0;
    control->m_enabled = (item.style & mfc::style::kDisabled) == 0;
    RECT place{item.x, item.y, item.x + item.cx, item.y + item.cy};
    MapDialogRect(&place);
    control->m_rect = place;
    {
      std::lock_guard<std::mutex> lock(g_windowsMutex);
      // Registered before the control can receive anything, because PersonAccess::Timer ignores
      // windows missing from this set. The control's own destructor removes the entry.
      LiveWindows().insert(control.get());
    }
    // Template order is kept. GetDlgItem, DefaultButton, the first focus in DoModal and the list
    // from ViewOf all depend on it.
    m_controls.push_back(std::move(control));
  }
}

void CDialog::Destroy() {
  m_focus = nullptr;
  // Destroying a control locks g_windowsMutex in ~CWnd, and that mutex can't be locked twice by
  // one thread, so Destroy must not be called with it held.
  m_controls.clear();
  m_menuBar.reset();
}

// Runs the dialog from creation to teardown and returns the value given to EndDialog. Without a
// back end, or off the UI thread, it returns -1 before creating anything.
INT_PTR CDialog::DoModal() {
  mfc::DialogBackend* backend = Backend();
  if (backend == nullptr || !mfc::OnUiThread()) return -1;
  Create();
  // Cleared before OnInitDialog, so that a handler there can call EndDialog and have it count.
  m_ended = false;
  m_result = 0;
  m_open = true;
  {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    // Listed before OnInitDialog runs, so a caption set there updates this entry too.
    OpenDialogs().push_back(OpenDialog{this, m_text});
  }
  backend->DialogOpened(*this);
  // OnInitDialog returns FALSE when it has placed the focus itself. A focus already set, or a
  // dialog already ended, also skips the default choice.
  if (OnInitDialog() != FALSE && m_focus == nullptr && !m_ended) {
    // The dialog manager gives the focus to the first control a person can reach.
    for (const auto& control : m_controls) {
      const auto kind = control->m_kind;
      const bool reachable = kind != mfc::ControlKind::Label && kind != mfc::ControlKind::GroupBox && kind != mfc::ControlKind::Picture;
      if (reachable && control->m_visible && control->m_enabled) {
        MoveFocus(control.get());
        break;
      }
    }
  }
  // Tested again because both OnInitDialog and the EN_SETFOCUS handler run by MoveFocus may have
  // ended the dialog, in which case the loop isn't entered.
  if (!m_ended) backend->RunModal(*this);
  backend->DialogClosed(*this);
  {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    // Removed from the list before the controls go, so FindOpenDialog and OpenDialogsNow no longer
    // hand out a dialog that is being taken down.
    std::erase_if(OpenDialogs(), [this](const OpenDialog& open) { return open.dialog == this; });
  }
  // Cleared before Destroy, so Changed and Invalidate stay silent from here on.
  m_open = false;
  Destroy();
  return m_result;
}

// Only records the result and the wish to end. The dialog goes away when RunModal returns to
// DoModal, so the controls still exist for the rest of the calling handler. A second call replaces
// the result.
void CDialog::EndDialog(int result) {
  m_result = result;
  m_ended = true;
}

// Runs DoDataExchange in the direction asked for and reports whether any check failed. Variables
// copied before the failing check keep their new values.
BOOL CDialog::UpdateData(BOOL saveAndValidate) {
  CDataExchange exchange(this, saveAndValidate);
  DoDataExchange(&exchange);
  return exchange.m_failed ? FALSE : TRUE;
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

// If a check fails the dialog stays open. An override that adds its own steps should call this one
// to copy the data and close.
void CDialog::OnOK() {
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM) {
  // BN_CLICKED is 0, so a menu choice, which PickMenuItem sends with code 0, passes this test as
  // well as a button click.
  if (HIWORD(wParam) != BN_CLICKED) return FALSE;
  switch (LOWORD(wParam)) {
    case IDOK:
      OnOK();
      return TRUE;
    case IDCANCEL:
      OnCancel();
      return TRUE;
    default:
      return FALSE;
  }
}

// Closing the window takes the same path as Cancel, so an override of OnCancel also covers the
// close button.
void CDialog::OnClose() { OnCancel(); }

void CDialog::MoveFocus(CWnd* to) {
  if (m_focus == to) return;
  CWnd* from = m_focus;
  // Updated before the notifications, so a handler that asks for the focus sees the new control.
  m_focus = to;
  const auto notify = [this](CWnd* edit, WORD code) {
    // Notifications go out only for edit controls. The one losing the focus is told first, so its
    // handler can check the text before the next edit hears that it has the focus.
    if (edit != nullptr && edit->m_kind == mfc::ControlKind::Edit) {
      WindowProc(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(edit->m_id), code), reinterpret_cast<LPARAM>(edit));
    }
  };
  notify(from, EN_KILLFOCUS);
  notify(to, EN_SETFOCUS);
}

CWnd* CDialog::DefaultButton() const {
  for (const auto& control : m_controls) {
    if (control->m_kind == mfc::ControlKind::DefaultButton) return control.get();
  }
  return nullptr;
}

// ---- menus

CMenu::CMenu(const mfc::MenuTemplate& menu) : m_templateId(menu.id) {
  // Flattens the menu tree into one list, parent before children, with depth recording the
  // nesting. A "File" popup holding "Open" and a separator gives File at depth 0, then the other
  // two at depth 1. It is a std::function because the lambda must call itself by name.
  std::function<void(const std::vector<mfc::MenuItemTemplate>&, int)> add = [&](const auto& items, int depth) {
    for (const auto& item : items) {
      // Id 0 with text is a popup and id 0 without text is a separator, so a command needs an id
      // other than 0.
      const bool popup = item.id == 0 && item.text != nullptr;
      m_items.push_back(Item{item.id, item.text != nullptr ? item.text : u"", depth, popup, item.id == 0 && item.text == nullptr,
                             item.radio, false, false});
      if (popup) add(item.items, depth + 1);
    }
  };
  add(menu.items, 0);
}

CMenu::Item* CMenu::Find(UINT id) {
  for (auto& item : m_items) {
    // Popups and separators share id 0, so 0 is refused; otherwise it would match whichever of
    // them came first.
    if (item.id == id && id != 0) return &item;
  }
  return nullptr;
}

UINT CMenu::EnableMenuItem(UINT id, UINT flags) {
  Item* item = Find(id);
  // All bits set is the answer for an unknown id, distinct from both real states. MF_ENABLED is 0,
  // so 0 can't be used for failure.
  if (item == nullptr) return 0xFFFFFFFFu;
  const UINT before = item->grayed ? MF_GRAYED : MF_ENABLED;
  item->grayed = (flags & MF_GRAYED) != 0;
  return before;
}

UINT CMenu::CheckMenuItem(UINT id, UINT flags) {
  Item* item = Find(id);
  if (item == nullptr) return 0xFFFFFFFFu;
  const UINT before = item->checked ? MF_CHECKED : MF_UNCHECKED;
  item->checked = (flags & MF_CHECKED) != 0;
  return before;
}

// Checks the chosen command and unchecks the others in the range: with 100 to 103 and 102 chosen,
// 100, 101 and 103 lose their marks. If the chosen id isn't in the range the result is FALSE, but
// the marks are still cleared.
BOOL CMenu::CheckMenuRadioItem(UINT first, UINT last, UINT chosen, UINT) {
  bool found = false;
  for (auto& item : m_items) {
    if (item.id >= first && item.id <= last && item.id != 0) {
      item.checked = item.id == chosen;
      found = found || item.checked;
    }
  }
  return found ? TRUE : FALSE;
}

UINT CMenu::GetMenuState(UINT id, UINT) const {
  for (const auto& item : m_items) {
    if (item.id == id && id != 0) return (item.grayed ? MF_GRAYED : 0u) | (item.checked ? MF_CHECKED : 0u);
  }
  return 0xFFFFFFFFu;
}

// ---- what a person does

namespace mfc {

CDialog* FindOpenDialog(const std::u16string& caption, bool owner) {
  std::lock_guard<std::mutex> lock(g_windowsMutex);
  const auto& open = OpenDialogs();
  // Goes from the newest to the oldest, so when captions repeat the dialog opened last is found.
  for (auto at = open.rbegin(); at != open.rend(); ++at) {
    if (at->caption != caption) continue;
    if (!owner) return at->dialog;
    CWnd* parent = at->dialog->GetParent();
    // The parent may have gone before its child, so its address is looked up in the live set
    // before it is used. The search stops at the first matching caption even when that dialog has
    // no live parent.
    return parent != nullptr && LiveWindows().count(parent) != 0 ? parent->Dialog() : nullptr;
  }
  return nullptr;
}

// A snapshot in opening order, so the caller can walk it without holding the mutex.
std::vector<CDialog*> OpenDialogsNow() {
  std::lock_guard<std::mutex> lock(g_windowsMutex);
  std::vector<CDialog*> dialogs;
  for (const auto& open : OpenDialogs()) dialogs.push_back(open.dialog);
  return dialogs;
}

// Compares the address without reading through it, so it can be asked about a window that has been
// destroyed.
bool IsLiveWindow(const CWnd* window) {
  std::lock_guard<std::mutex> lock(g_windowsMutex);
  return LiveWindows().count(window) != 0;
}

namespace {

// The gate for a person's actions: a hidden or disabled control gives null, just as a missing one
// does, and the action then reports false.
CWnd* Reachable(CDialog& dialog, int id) {
  CWnd* control = dialog.GetDlgItem(id);
  if (control == nullptr || !control->IsWindowVisible() || !control->IsWindowEnabled()) return nullptr;
  return control;
}

void Command(CDialog& dialog, CWnd* control, WORD code) {
  dialog.WindowProc(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(control->GetDlgCtrlID()), code), reinterpret_cast<LPARAM>(control));
}

void Notify(CDialog& dialog, CWnd* control, UINT code, int item) {
  // The record lives on the stack, so a handler may use the pointer only until it returns.
  NMLISTVIEW note{NMHDR{control, static_cast<UINT_PTR>(control->GetDlgCtrlID()), code}, item, 0};
  dialog.WindowProc(WM_NOTIFY, static_cast<WPARAM>(control->GetDlgCtrlID()), reinterpret_cast<LPARAM>(&note));
}

}  // namespace

bool PersonAccess::Click(CDialog& dialog, int id) {
  CWnd* control = Reachable(dialog, id);
  auto* button = dynamic_cast<CButton*>(control);
  if (button == nullptr) return false;
  // The focus moves first, as with a real mouse, so an edit being left gets EN_KILLFOCUS before
  // the click. If that handler ends the dialog, the click is dropped but still reported as done.
  dialog.MoveFocus(button);
  if (dialog.Ended()) return true;
  // The box is toggled before the command goes out, so the handler reads the new state.
  if (button->Kind() == ControlKind::CheckBox) button->SetCheck(button->GetCheck() == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
  Command(dialog, button, BN_CLICKED);
  return true;
}

bool PersonAccess::Select(CDialog& dialog, int id, int index) {
  CWnd* control = Reachable(dialog, id);
  if (auto* list = dynamic_cast<CListModel*>(control)) {
    if (index < 0 || index >= list->GetCount()) return false;
    dialog.MoveFocus(list);
    // SetCurSel sends no notification by itself, so the command follows once the new selection is
    // in place for the handler to read.
    list->SetCurSel(index);
    Command(dialog, list, list->Kind() == ControlKind::ListBox ? LBN_SELCHANGE : CBN_SELCHANGE);
    return true;
  }
  if (auto* view = dynamic_cast<CListCtrl*>(control)) {
    // -1 is allowed for a list view and stands for a click beside the rows: it clears the
    // selection and the notification carries item -1. List and combo boxes refuse it above.
    if (index < -1 || index >= view->GetItemCount()) return false;
    dialog.MoveFocus(view);
    if (index >= 0) {
      view->SetItemState(index, LVIS_SELECTED, LVIS_SELECTED);
    } else if (view->GetSelectionMark() >= 0) {
      view->SetItemState(view->GetSelectionMark(), 0, LVIS_SELECTED);
    }
    Notify(dialog, view, NM_CLICK, index);
    return true;
  }
  return false;
}

bool PersonAccess::DoubleClick(CDialog& dialog, int id, int index) {
  // A double click begins with a single one, so the handlers see the selection change first. If
  // the selection is refused, nothing more is sent.
  if (!Select(dialog, id, index)) return false;
  CWnd* control = dialog.GetDlgItem(id);
  if (control->Kind() == ControlKind::ListView) {
    Notify(dialog, control, NM_DBLCLK, index);
  } else {
    Command(dialog, control, LBN_DBLCLK);
  }
  return true;
}

bool PersonAccess::Type(CDialog& dialog, int id, const std::u16string& text) {
  CWnd* control = Reachable(dialog, id);
  if (auto* edit = dynamic_cast<CEdit*>(control)) {
    if (edit->IsReadOnly()) return false;
    dialog.MoveFocus(edit);
    // Replaces the whole text, reduced by Accept to what the control takes. EN_CHANGE follows
    // afterwards, so its handler reads the new text.
    edit->SetWindowText(edit->Accept(text).c_str());
    Command(dialog, edit, EN_CHANGE);
    return true;
  }
  // Text can be typed only into the editable kind; a DropDownList falls through and returns false.
  // The text is cut to the limit and no notification is sent.
  if (auto* combo = dynamic_cast<CComboBox*>(control); combo != nullptr && combo->Kind() == ControlKind::ComboBox) {
    dialog.MoveFocus(combo);
    combo->SetWindowText(text.substr(0, static_cast<std::size_t>(combo->GetLimitText())).c_str());
    return true;
  }
  return false;
}

bool PersonAccess::Focus(CDialog& dialog, int id) {
  CWnd* control = Reachable(dialog, id);
  if (control == nullptr) return false;
  dialog.MoveFocus(control);
  return true;
}

// Handles Escape and Enter and returns false for other keys. The focus does not move, so an edit
// gets no EN_KILLFOCUS from these keys.
bool PersonAccess::Key(CDialog& dialog, UINT virtualKey) {
  if (virtualKey == VK_ESCAPE) {
    // Sent whether or not the template has a Cancel button, so Escape also works in a dialog
    // without one.
    dialog.WindowProc(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return true;
  }
  if (virtualKey == VK_RETURN) {
    CWnd* button = dialog.DefaultButton();
    if (button != nullptr) {
      // A default button that is hidden or disabled blocks Enter. IDOK is sent in its place only
      // when the dialog has no default button at all.
      if (!button->IsWindowVisible() || !button->IsWindowEnabled()) return false;
      Command(dialog, button, BN_CLICKED);
    } else {
      dialog.WindowProc(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
    return true;
  }
  return false;
}

bool PersonAccess::PickMenuItem(CDialog& dialog, UINT id) {
  CMenu* menu = dialog.GetMenuBar();
  if (menu == nullptr) return false;
  const UINT state = menu->GetMenuState(id, MF_BYCOMMAND);
  // Unknown and grayed items are refused. The id then travels in the low word of wParam, so only
  // its lower 16 bits reach OnCommand.
  if (state == 0xFFFFFFFFu || (state & MF_GRAYED) != 0) return false;
  dialog.WindowProc(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0);
  return true;
}

void PersonAccess::Help(CDialog& dialog) { dialog.WindowProc(WM_HELP, 0, 0); }

void PersonAccess::Close(CDialog& dialog) { dialog.WindowProc(WM_CLOSE, 0, 0); }

void PersonAccess::Timer(CWnd& window, UINT_PTR id) {
  // A tick may arrive after its window has been destroyed, so the address is checked before the
  // call goes through the object.
  if (IsLiveWindow(&window)) window.WindowProc(WM_TIMER, id, 0);
}

ControlView ViewOf(const CWnd& control) {
  ControlView view{control.GetDlgCtrlID(), control.Kind(), control.Text(), control.IsWindowVisible() != FALSE,
                   control.IsWindowEnabled() != FALSE, 0, {}, -1};
  if (const auto* edit = dynamic_cast<const CEdit*>(&control); edit != nullptr && edit->GetPasswordChar() != 0) {
    // Text in a password edit is replaced by its mask at the same length, so "abc" with '*' is
    // shown as "***" and the view doesn't carry what was typed.
    view.text.assign(control.Text().size(), edit->GetPasswordChar());
  }
  if (const auto* button = dynamic_cast<const CButton*>(&control)) view.checked = button->GetCheck();
  if (const auto* list = dynamic_cast<const CListModel*>(&control)) {
    view.items = list->Items();
    view.selection = list->GetCurSel();
  }
  if (const auto* listView = dynamic_cast<const CListCtrl*>(&control)) {
    for (const auto& row : listView->Rows()) {
      std::u16string joined;
      // Cells are joined by tabs, with no tab before the first, so a row becomes a single string
      // like a list box item.
      for (std::size_t column = 0; column < row.size(); ++column) joined += (column > 0 ? u"\t" : u"") + row[column];
      view.items.push_back(joined);
    }
    view.selection = listView->GetSelectionMark();
  }
  return view;
}

std::vector<ControlView> ViewOf(const CDialog& dialog) {
  std::vector<ControlView> views;
  for (const auto& control : dialog.Controls()) views.push_back(ViewOf(*control));
  return views;
}

}  // namespace mfc
