/*
 * Holds the layouts of the main, About and statistics dialogs and the command bar's menu as plain
 * data. Each function builds its table in a local static on the first call and returns a reference
 * to that one object, so callers may keep the reference for the life of the program. A control's
 * numbers are its left, top, width and height, followed by its style. The ids are what dialog code
 * uses to find a control, so a text or position can change here alone, but an id cannot.
 */
#include "kvvpn/mainresource.h"

const mfc::DialogTemplate& MainDialogTemplate() {
  using mfc::ControlKind;
  namespace st = mfc::style;
  // The three status pictures share one 24 by 24 place at 5, 134, and only the "not connected" one
  // starts visible; showing another means hiding the current one. The button row fills the width
  // to the right of them: Connect spans 35 to 83, Edit 87 to 119 and Delete 123 to 155, with gaps
  // of 4 and a margin of 5 before the edge at 160. The two full buttons start hidden.
  static const mfc::DialogTemplate dialog{
      IDD_Q2VPNCLIENT_DIALOG,
      u"Kestrova VPN",
      160,
      180,
      8,
      u"Arial",
      {
          {IDC_STATIC_SECURE_CONNECTIONS, ControlKind::Label, u"Secure connections:", 5, 20, 150, 10, 0},
          {IDC_LIST_CONNECTIONS, ControlKind::ListBox, nullptr, 5, 31, 150, 72, st::kNotify | st::kSorted},
          {IDC_STATIC_NEW_HINT, ControlKind::Label, u"(Double click \"New Connection\" for new entry)", 5, 105, 150, 10,
           0},
          {IDC_STATIC_STATUS_LABEL, ControlKind::Label, u"Status:", 5, 119, 28, 10, 0},
          {IDC_STATIC_STATUS, ControlKind::Label, nullptr, 35, 119, 120, 10, 0},
          {IDC_PICTURE_NOT_CONNECTED, ControlKind::Picture, nullptr, 5, 134, 24, 24, 0},
          {IDC_PICTURE_CONNECTING, ControlKind::Picture, nullptr, 5, 134, 24, 24, st::kHidden},
          {IDC_PICTURE_CONNECTED, ControlKind::Picture, nullptr, 5, 134, 24, 24, st::kHidden},
          {IDC_BUTTON_CONNECT, ControlKind::PushButton, u"Connect", 35, 139, 48, 14, 0},
          {IDC_BUTTON_EDIT, ControlKind::PushButton, u"Edit", 87, 139, 32, 14, 0},
          {IDC_BUTTON_DELETE, ControlKind::PushButton, u"Delete", 123, 139, 32, 14, 0},
          {IDC_BUTTON_EXPORT_FULL, ControlKind::PushButton, u"Export Full", 5, 162, 60, 14, st::kHidden},
          {IDC_BUTTON_IMPORT_FULL, ControlKind::PushButton, u"Import Full", 70, 162, 60, 14, st::kHidden},
      }};
  return dialog;
}

const mfc::MenuTemplate& MainMenuTemplate() {
  // The two top entries only open a submenu and carry id 0; the commands carry the ids that reach
  // the dialog and have empty submenus.
  static const mfc::MenuTemplate menu{
      IDR_MENU_MAIN,
      {
          {0,
           u"Tools",
           {
               {ID_TOOLS_STATISTICS, u"Statistics", {}},
               {ID_TOOLS_EXPORT, u"Export Secure Connections", {}},
               {ID_TOOLS_IMPORT, u"Import Secure Connections", {}},
               {ID_TOOLS_UPDATE_DEFAULT, u"Update Default Configuration", {}},
               {ID_TOOLS_EXIT, u"Exit", {}},
           }},
          {0, u"About", {{ID_ABOUT, u"About Kestrova VPN", {}}}},
      }};
  return menu;
}

const mfc::DialogTemplate& AboutDialogTemplate() {
  using mfc::ControlKind;
  namespace st = mfc::style;
  // Labels that no code needs to address share IDC_STATIC, while the release line has its own id
  // so that it can be found. The OK button is centred: 55 + 50 + 55 = 160.
  static const mfc::DialogTemplate dialog{
      IDD_ABOUTBOX,
      u"About Kestrova VPN",
      160,
      130,
      8,
      u"MS Serif",
      {
          {mfc::IDC_STATIC, ControlKind::Label, u"Kestrova VPN Client for Pocket PC", 8, 22, 144, 10, st::kCentred},
          {IDC_STATIC_RELEASE, ControlKind::Label, u"Release vX.Y.Z, Build N", 8, 36, 144, 10, st::kCentred},
          {mfc::IDC_STATIC, ControlKind::Label, u"Copyright (C) Kestrova. All rights reserved.", 8, 52, 144, 10,
           st::kCentred},
          {mfc::IDC_STATIC, ControlKind::Label,
           u"This program is protected by copyright law and international treaties. Unauthorized reproduction or "
           u"distribution of this program, or any portion of it, is prohibited.",
           8, 66, 144, 36, st::kCentred},
          {IDC_ABOUT_OK, ControlKind::DefaultButton, u"OK", 55, 108, 50, 14, 0},
      }};
  return dialog;
}

const mfc::DialogTemplate& StatisticsDialogTemplate() {
  using mfc::ControlKind;
  namespace st = mfc::style;
  // The two groups repeat one layout 44 units apart: the boxes start at 40 and 84, their rows at
  // 52 and 65, then 96 and 109. The counters are right-aligned to 88 + 58 = 146, inside the box
  // edge at 153, and read "0" until they are set.
  static const mfc::DialogTemplate dialog{
      IDD_STATISTICS_DIALOG,
      u"Connection statistics",
      160,
      150,
      8,
      u"Arial",
      {
          {IDC_STATIC_STATISTICS_PROMPT, ControlKind::Label, u"Current connection statistics are as follows:", 7, 20,
           146, 18, 0},
          {IDC_GROUP_UNSECURE, ControlKind::GroupBox, u"Unsecure", 7, 40, 146, 40, 0},
          {mfc::IDC_STATIC, ControlKind::Label, u"Incoming packets", 14, 52, 70, 10, 0},
          {IDC_UNSECURE_INCOMING, ControlKind::Label, u"0", 88, 52, 58, 10, st::kRightAligned},
          {mfc::IDC_STATIC, ControlKind::Label, u"Outgoing packets", 14, 65, 70, 10, 0},
          {IDC_UNSECURE_OUTGOING, ControlKind::Label, u"0", 88, 65, 58, 10, st::kRightAligned},
          {IDC_GROUP_SECURE, ControlKind::GroupBox, u"Secure", 7, 84, 146, 40, 0},
          {mfc::IDC_STATIC, ControlKind::Label, u"Incoming packets", 14, 96, 70, 10, 0},
          {IDC_SECURE_INCOMING, ControlKind::Label, u"0", 88, 96, 58, 10, st::kRightAligned},
          {mfc::IDC_STATIC, ControlKind::Label, u"Outgoing packets", 14, 109, 70, 10, 0},
          {IDC_SECURE_OUTGOING, ControlKind::Label, u"0", 88, 109, 58, 10, st::kRightAligned},
          {IDC_STATISTICS_OK, ControlKind::DefaultButton, u"OK", 25, 130, 50, 14, 0},
          {IDC_STATISTICS_RESET, ControlKind::PushButton, u"Reset", 85, 130, 50, 14, 0},
      }};
  return dialog;
}
