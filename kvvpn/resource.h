// Resource ids of kvvpn's connection dialogs: templates, controls, the style menu and its items.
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
inline constexpr int IDC_EDIT_GATEWAY_1 = 1153;  // to 1156, one per byte
inline constexpr int IDC_CHECK_NORTEL = 1250;
inline constexpr int IDC_CHECK_XAUTH = 1214;
inline constexpr int IDC_STATIC_XAUTH_TYPE = 1252;
inline constexpr int IDC_COMBO_XAUTH_TYPE = 1251;
inline constexpr int IDC_STATIC_XAUTH_USERNAME = 1268;
inline constexpr int IDC_EDIT_XAUTH_USERNAME = 1265;
inline constexpr int IDC_STATIC_IDENTITY = 1019;
inline constexpr int IDC_COMBO_IDENTITY = 1029;
inline constexpr int IDC_STATIC_SHARED_SECRET = 1021;
inline constexpr int IDC_EDIT_SHARED_SECRET = 1017;
inline constexpr int IDC_CHECK_MASK = 1126;
inline constexpr int IDC_BUTTON_DETAILS_FINISH = 1136;
inline constexpr int IDC_BUTTON_DETAILS_CANCEL = 1127;

// The style menu of Connection Details.
inline constexpr unsigned IDR_MENU_ADVANCED = 122;
inline constexpr unsigned ID_STYLE_AUTO = 32812;
inline constexpr unsigned ID_STYLE_VPNA = 32832;
inline constexpr unsigned ID_STYLE_MANUAL = 32833;
inline constexpr unsigned ID_IKE_SETUP = 32797;
inline constexpr unsigned ID_IPSEC_SETUP = 32804;

// IKE Setup.
inline constexpr int IDC_COMBO_IKE_ENCRYPTION = 1067;
inline constexpr int IDC_COMBO_IKE_HASH = 1031;
inline constexpr int IDC_COMBO_IKE_DHGROUP = 1063;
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
inline constexpr int IDC_EDIT_RANGE_MASK_1 = 1158;     // to 1161
inline constexpr int IDC_BUTTON_RANGE_OK = 1167;
inline constexpr int IDC_BUTTON_RANGE_CANCEL = 1168;
