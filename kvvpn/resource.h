// Resource ids of kvvpn's dialogs and their controls.
#pragma once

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
inline constexpr int IDC_SECUREID_REFRESH = 1239;
