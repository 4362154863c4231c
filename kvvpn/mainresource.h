// Resource ids of kvvpn's main dialog, its command bar, the About and statistics dialogs, and the
// window messages between the program's instances and its windows.
#pragma once

#include "mfc/afxwin.h"

// Dialog templates, the command bar's menu, bitmaps and icons.
inline constexpr unsigned IDD_STATISTICS_DIALOG = 111;
inline constexpr unsigned IDD_Q2VPNCLIENT_DIALOG = 113;
inline constexpr unsigned IDD_ABOUTBOX = 119;
inline constexpr unsigned IDR_MENU_MAIN = 121;
inline constexpr unsigned IDI_ICON_CONNECTED = 120;
inline constexpr unsigned IDI_ICON_NOT_CONNECTED = 135;
inline constexpr unsigned IDB_BITMAP_CONNECTED = 125;
inline constexpr unsigned IDB_BITMAP_CONNECTING = 126;
inline constexpr unsigned IDB_BITMAP_NOT_CONNECTED = 127;

// The main dialog.
inline constexpr int IDC_BUTTON_CONNECT = 1109;
inline constexpr int IDC_BUTTON_EDIT = 1198;
inline constexpr int IDC_BUTTON_DELETE = 1197;
inline constexpr int IDC_LIST_CONNECTIONS = 1108;
inline constexpr int IDC_STATIC_SECURE_CONNECTIONS = 1107;
inline constexpr int IDC_STATIC_NEW_HINT = 1117;
inline constexpr int IDC_STATIC_STATUS_LABEL = 1200;
inline constexpr int IDC_STATIC_STATUS = 1199;
inline constexpr int IDC_PICTURE_NOT_CONNECTED = 1189;
inline constexpr int IDC_PICTURE_CONNECTING = 1190;
inline constexpr int IDC_PICTURE_CONNECTED = 1191;
inline constexpr int IDC_BUTTON_EXPORT_FULL = 1253;
inline constexpr int IDC_BUTTON_IMPORT_FULL = 1255;

// The command bar's menu.
inline constexpr unsigned ID_TOOLS_STATISTICS = 32778;
inline constexpr unsigned ID_TOOLS_EXPORT = 32809;
inline constexpr unsigned ID_TOOLS_IMPORT = 32810;
inline constexpr unsigned ID_TOOLS_UPDATE_DEFAULT = 32820;
inline constexpr unsigned ID_TOOLS_EXIT = 32813;
inline constexpr unsigned ID_ABOUT = 32790;

// About.
inline constexpr int IDC_ABOUT_OK = 1120;
inline constexpr int IDC_STATIC_RELEASE = 1203;

// Statistics.
inline constexpr int IDC_STATISTICS_OK = 1120;
inline constexpr int IDC_STATISTICS_RESET = 1097;
inline constexpr int IDC_STATIC_STATISTICS_PROMPT = 1082;
inline constexpr int IDC_GROUP_UNSECURE = 1095;
inline constexpr int IDC_GROUP_SECURE = 1096;
inline constexpr int IDC_UNSECURE_INCOMING = 1084;
inline constexpr int IDC_UNSECURE_OUTGOING = 1087;
inline constexpr int IDC_SECURE_INCOMING = 1090;
inline constexpr int IDC_SECURE_OUTGOING = 1094;

// Window messages of the main dialog (and of the log-on dialog before it).
inline constexpr UINT MYMSG_TRAYICON = 1124;
inline constexpr UINT MYMSG_POWERONNOTIFY = 1125;
inline constexpr UINT MYMSG_EXIT = 1126;
inline constexpr UINT MYMSG_DISCONNECT = 1128;
// The dwData of the WM_COPYDATA that carries a ConnectCommandData (kvvpn/connectcommand.h).
inline constexpr UINT_PTR MYMSG_COMMAND = 0;

// The main dialog's timers.
inline constexpr UINT_PTR kTimerProgress = 1;
inline constexpr UINT_PTR kTimerSetupTimeout = 2;
inline constexpr UINT_PTR kTimerMonitor = 4;
inline constexpr UINT_PTR kTimerDisconnect = 6;
inline constexpr UINT_PTR kTimerHide = 7;

const mfc::DialogTemplate& MainDialogTemplate();
const mfc::DialogTemplate& AboutDialogTemplate();
const mfc::DialogTemplate& StatisticsDialogTemplate();
const mfc::MenuTemplate& MainMenuTemplate();
