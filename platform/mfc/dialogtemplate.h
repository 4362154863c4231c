// Dialog resources: a dialog's template (caption, size in dialog units, font) and its controls,
// each with its id, kind, text, place in dialog units and style.
#pragma once

#include <vector>

#include "coredll/coredll.h"

namespace mfc {

enum class ControlKind {
  Label,
  GroupBox,
  Picture,
  PushButton,
  DefaultButton,
  CheckBox,
  Edit,
  ListBox,
  DropDownList,  // a combo box without an edit field
  ComboBox,      // a combo box with an edit field
  ListView,      // report view
};

// Style bits of a control in its template.
namespace style {
inline constexpr DWORD kHidden = 0x0001;
inline constexpr DWORD kDisabled = 0x0002;
inline constexpr DWORD kPassword = 0x0004;  // edit: shows "*" for each character
inline constexpr DWORD kDigits = 0x0008;    // edit: accepts digits only
inline constexpr DWORD kReadOnly = 0x0010;
inline constexpr DWORD kMultiLine = 0x0020;
inline constexpr DWORD kSorted = 0x0040;  // list and combo boxes: the framework's sort style
inline constexpr DWORD kCentred = 0x0080;
inline constexpr DWORD kRightAligned = 0x0100;
inline constexpr DWORD kNotify = 0x0200;
inline constexpr DWORD kSingleSelection = 0x0400;  // list view
inline constexpr DWORD kAutoScroll = 0x0800;       // edit: scrolls sideways as text is typed
}  // namespace style

// Id of controls that have none.
inline constexpr int IDC_STATIC = -1;

struct ControlTemplate {
  int id;
  ControlKind kind;
  const char16_t* text;
  short x, y, cx, cy;  // dialog units
  DWORD style;
};

struct DialogTemplate {
  UINT id;
  const char16_t* caption;
  short cx, cy;  // client area, dialog units
  short fontPoints;
  const char16_t* fontFace;
  std::vector<ControlTemplate> controls;
};

}  // namespace mfc
