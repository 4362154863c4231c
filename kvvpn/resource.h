// Resource ids of kvvpn's dialogs: templates, controls, the style menu and its items.
#pragma once

// Dialog templates.
inline constexpr unsigned IDD_CONNECTION_DETAILS = 105;
inline constexpr unsigned IDD_VIRTUAL_ADAPTER_SETUP = 110;
inline constexpr unsigned IDD_SECURE_ROUTING_SETUP = 112;
inline constexpr unsigned IDD_IKE_SETUP = 115;
inline constexpr unsigned IDD_IPSEC_SETUP = 117;
inline constexpr unsigned IDD_IP_ADDRESS_RANGE = 118;

// Connection Details.
inline constexpr int IDC_EDIT_CONNECTION_NAME = 1112;
// Just the first box has a name; the other three follow by adding 1 to 3, so the fourth byte is
// 1153 + 3 = 1156. The four ids must stay consecutive and unused by other controls of this dialog.
inline constexpr int IDC_EDIT_GATEWAY_1 = 1153;  // to 1156, one per byte
inline constexpr int IDC_CHECK_NORTEL = 1250;
inline constexpr int IDC_CHECK_XAUTH = 1214;
inline constexpr int IDC_STATIC_XAUTH_TYPE = 1252;
inline constexpr int IDC_COMBO_XAUTH_TYPE = 1251;
inline constexpr int IDC_STATIC_XAUTH_USERNAME = 1268;
inline constexpr int IDC_EDIT_XAUTH_USERNAME = 1265;
inline constexpr int IDC_STATIC_IDENTITY = 1019;
inline constexpr int IDC_COMBO_IDENTITY = 1029;
// The same number as IDC_XAUTH_STATIC_DOMAIN below. Control ids are looked up within one dialog,
// so 1021 may stand in two templates, but not twice in one.
inline constexpr int IDC_STATIC_SHARED_SECRET = 1021;
inline constexpr int IDC_EDIT_SHARED_SECRET = 1017;
inline constexpr int IDC_CHECK_MASK = 1126;
inline constexpr int IDC_BUTTON_DETAILS_FINISH = 1136;
inline constexpr int IDC_BUTTON_DETAILS_CANCEL = 1127;

// The style menu of Connection Details.
inline constexpr unsigned IDR_MENU_ADVANCED = 122;
// A menu choice arrives in the low word of WM_COMMAND's wParam, an unsigned 16-bit value. The
// style and set-up ids here lie above 32767, so they must stay unsigned: in a signed 16-bit
// variable 32812 would turn into -32724.
inline constexpr unsigned ID_STYLE_AUTO = 32812;
inline constexpr unsigned ID_STYLE_VPNA = 32832;
inline constexpr unsigned ID_STYLE_MANUAL = 32833;
inline constexpr unsigned ID_IKE_SETUP = 32797;
inline constexpr unsigned ID_IPSEC_SETUP = 32804;

// IKE Setup.
inline constexpr int IDC_COMBO_IKE_ENCRYPTION = 1067;
inline constexpr int IDC_COMBO_IKE_HASH = 1031;
inline constexpr int IDC_COMBO_IKE_DHGROUP = 1063;
// An id of its own in place of the system's IDOK, as with the Cancel button below. MFC's standard
// routing to OnOK and OnCancel does not pick up such ids, so the dialog has to handle the click
// itself.
inline constexpr int IDC_BUTTON_IKE_OK = 1139;
inline constexpr int IDC_BUTTON_IKE_CANCEL = 1141;

// IPsec Setup.
inline constexpr int IDC_COMBO_IPSEC_ENCRYPTION = 1071;
inline constexpr int IDC_COMBO_IPSEC_HASH = 1072;
inline constexpr int IDC_COMBO_IPSEC_COMPRESSION = 1032;
inline constexpr int IDC_CHECK_PFS = 1026;
inline constexpr int IDC_BUTTON_IPSEC_OK = 1143;
inline constexpr int IDC_BUTTON_IPSEC_CANCEL = 1144;

// Virtual Adapter Setup.
inline constexpr int IDC_CHECK_VIRTUAL_ADAPTER = 1103;
inline constexpr int IDC_GROUP_VIRTUAL_ADAPTER = 1119;
inline constexpr int IDC_CHECK_FROM_SERVER = 1256;
inline constexpr int IDC_STATIC_IP_ADDRESS = 1001;
inline constexpr int IDC_STATIC_SUBNET_MASK = 1020;
// The address takes 1169 to 1172 and the mask begins right after it at 1173. A box index outside 0
// to 3 therefore lands in another field: 1169 + 4 is the first mask box.
inline constexpr int IDC_EDIT_ADAPTER_ADDRESS_1 = 1169;  // to 1172
inline constexpr int IDC_EDIT_ADAPTER_MASK_1 = 1173;     // to 1176
inline constexpr int IDC_BUTTON_ADAPTER_NEXT = 1146;
inline constexpr int IDC_BUTTON_ADAPTER_BACK = 1148;
inline constexpr int IDC_BUTTON_ADAPTER_CANCEL = 1147;

// Secure Routing Setup.
inline constexpr int IDC_LIST_SUBNETS = 1124;
inline constexpr int IDC_BUTTON_SUBNET_NEW = 1122;
inline constexpr int IDC_BUTTON_SUBNET_DELETE = 1123;
inline constexpr int IDC_CHECK_SPLIT_TUNNEL = 1205;
inline constexpr int IDC_BUTTON_ROUTING_FINISH = 1152;
inline constexpr int IDC_BUTTON_ROUTING_BACK = 1149;
inline constexpr int IDC_BUTTON_ROUTING_CANCEL = 1150;

// IP address range.
inline constexpr int IDC_EDIT_RANGE_ADDRESS_1 = 1163;  // to 1166
// The mask run lies below the address run here, the reverse of the adapter dialog, so one offset
// from address to mask cannot serve both: here it is 1158 - 1163 = -5, there 1173 - 1169 = 4.
inline constexpr int IDC_EDIT_RANGE_MASK_1 = 1158;     // to 1161
inline constexpr int IDC_BUTTON_RANGE_OK = 1167;
inline constexpr int IDC_BUTTON_RANGE_CANCEL = 1168;

inline constexpr unsigned IDD_XAUTH_DIALOG = 129;
inline constexpr unsigned IDD_RSA_SECUREID_DIALOG = 131;
inline constexpr unsigned IDD_MODECONFIG_DIALOG = 132;

// Extended Authentication.
inline constexpr int IDC_XAUTH_STATIC_MESSAGE = 1229;
inline constexpr int IDC_XAUTH_EDIT_MESSAGE = 1208;
inline constexpr int IDC_XAUTH_STATIC_USERNAME = 1207;
inline constexpr int IDC_XAUTH_EDIT_USERNAME = 1211;
inline constexpr int IDC_XAUTH_STATIC_PASSWORD = 1210;
inline constexpr int IDC_XAUTH_EDIT_PASSWORD = 1212;
inline constexpr int IDC_XAUTH_CHECK_MASK_PASSWORD = 1244;
inline constexpr int IDC_XAUTH_STATIC_PASSCODE = 1215;
// The SecurID template places this id too, along with IDC_EDIT_PIN and IDC_EDIT_PASSPHRASE. The
// two dialogs look the box up in their own window, so the numbers do not collide, but renumbering
// one changes both dialogs.
inline constexpr int IDC_EDIT_PASSCODE = 1111;
inline constexpr int IDC_XAUTH_CHECK_MASK_PASSCODE = 1247;
inline constexpr int IDC_XAUTH_CHECK_SECUREID = 1243;
inline constexpr int IDC_XAUTH_STATIC_DOMAIN = 1021;
inline constexpr int IDC_XAUTH_EDIT_DOMAIN = 1213;
inline constexpr int IDC_XAUTH_STATIC_NEWPIN = 1216;
inline constexpr int IDC_EDIT_PIN = 1008;
inline constexpr int IDC_XAUTH_STATIC_ANSWER = 1217;
inline constexpr int IDC_EDIT_PASSPHRASE = 1016;  // the answer field of XAUTH, the passphrase of SecurID
inline constexpr int IDC_XAUTH_CHECK_SAVE = 1209;
inline constexpr int IDC_XAUTH_OK = 1219;
inline constexpr int IDC_XAUTH_CANCEL = 1218;

// Server Message.
inline constexpr int IDC_MODECONFIG_STATIC_BANNER = 1257;
inline constexpr int IDC_MODECONFIG_EDIT_BANNER = 1258;

// RSA SecurID.
inline constexpr int IDC_LIST_RSA_SECUREID_TOKENS = 1240;
inline constexpr int IDC_SECUREID_STATIC_PASSCODE = 1234;
inline constexpr int IDC_SECUREID_STATIC_SECS = 1235;
inline constexpr int IDC_SECUREID_EDIT_SECS = 1232;
inline constexpr int IDC_SECUREID_STATIC_USING_PIN = 1236;
inline constexpr int IDC_SECUREID_EDIT_USING_PIN = 1233;
inline constexpr int IDC_SECUREID_STATIC_PIN = 1237;
inline constexpr int IDC_SECUREID_STATIC_PASSPHRASE = 1238;
// Needs its own case in the dialog's OnCommand. The OK and Cancel buttons beside it use the
// system's IDOK and IDCANCEL, which reach OnOK and OnCancel through the base class.
inline constexpr int IDC_SECUREID_REFRESH = 1239;
