// kvlutil's resources: the dialog, its controls and the program icon.
#pragma once

#include "mfc/dialogtemplate.h"

inline constexpr UINT IDD_LOGUTIL_DIALOG = 102;
inline constexpr UINT IDR_MAINFRAME = 128;
inline constexpr int IDC_COMBO_MODULE = 1000;
inline constexpr int IDC_COMBO_LEVEL = 1001;
inline constexpr int IDC_STATIC_LEVEL = 1003;
inline constexpr int IDC_STATIC_DIRECTORY = 1004;
inline constexpr int IDC_EDIT_DIRECTORY = 1005;
inline constexpr int IDC_BUTTON_OK = 1006;
inline constexpr int IDC_STATIC_PROMPT = 1007;

// Dialog 102 "Log Util".
const mfc::DialogTemplate& LogUtilDialogTemplate();
