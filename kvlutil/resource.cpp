#include "kvlutil/resource.h"

#include "mfc/afxwin.h"

const mfc::DialogTemplate& LogUtilDialogTemplate() {
  using mfc::ControlKind;
  namespace st = mfc::style;
  static const mfc::DialogTemplate dialog{
      IDD_LOGUTIL_DIALOG,
      u"Log Util",
      161,
      159,
      8,
      u"Arial",
      {
          {IDC_STATIC_PROMPT, ControlKind::Label,
           u"Please select the required Log Level .  Press OK button to save the log changes.  You need to reboot the "
           u"device in order to make log changes effective.",
           7, 7, 147, 39, 0},
          {mfc::IDC_STATIC, ControlKind::Label, u"Log Module", 13, 56, 66, 13, st::kHidden},
          {IDC_COMBO_MODULE, ControlKind::DropDownList, nullptr, 90, 54, 64, 49, st::kHidden},
          {IDC_STATIC_LEVEL, ControlKind::Label, u"Log Level", 12, 79, 66, 13, 0},
          {IDC_COMBO_LEVEL, ControlKind::DropDownList, nullptr, 90, 77, 64, 53, 0},
          {IDC_STATIC_DIRECTORY, ControlKind::Label, u"Log Directory", 12, 102, 66, 13, st::kHidden},
          {IDC_EDIT_DIRECTORY, ControlKind::Edit, nullptr, 90, 100, 64, 14, st::kHidden},
          {IDC_BUTTON_OK, ControlKind::DefaultButton, u"OK", 22, 122, 50, 14, 0},
          {IDCANCEL, ControlKind::PushButton, u"Cancel", 86, 122, 50, 14, 0},
      }};
  return dialog;
}
