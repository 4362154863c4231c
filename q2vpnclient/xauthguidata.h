// The XAUTH request a gateway sent (which fields it asks for, its message) and the user's answers
// (from the XAUTH dialog, the stored credentials or the control library's caller), written back
// into the attribute list that goes back to the IKE service. A passcode can come from a SecurID
// soft token through the soft-token glue. Used by the tunnel set-up thread and the dialog thread
// it waits for; no lock of its own.
#pragma once

#include <cstdint>
#include <string>

#include "mlib/mstring.h"
#include "mlib/refcount.h"
#include "q2ike/util/ikeevent.h"

// The soft-token status when no soft-token library is there.
inline constexpr std::int32_t KVSTATUS_SOFT_TOKEN_NOT_INSTALLED = -86;

// What the holder needs of the soft-token glue: the current passcode of a token. The glue
// installs itself; without it every passcode request gives -86.
class C_SoftTokenPasscodeSource {
 public:
  virtual ~C_SoftTokenPasscodeSource() = default;
  virtual StatusCode GetTokenPasscode(std::int32_t tag, std::u16string pin, std::u16string passphrase,
                                      std::u16string& passcode, std::int32_t& seconds) = 0;
};
// Null removes it; the caller keeps the source alive while it is installed.
void SetSoftTokenPasscodeSource(C_SoftTokenPasscodeSource* source);

// The bits of what a request asked for.
inline constexpr std::uint32_t XAUTH_REQUEST_USER_NAME = 0x1;
inline constexpr std::uint32_t XAUTH_REQUEST_PASSWORD = 0x2;
inline constexpr std::uint32_t XAUTH_REQUEST_PASSCODE = 0x4;
inline constexpr std::uint32_t XAUTH_REQUEST_DOMAIN = 0x8;
inline constexpr std::uint32_t XAUTH_REQUEST_NEW_PIN = 0x10;
inline constexpr std::uint32_t XAUTH_REQUEST_ANSWER = 0x20;
inline constexpr std::uint32_t XAUTH_REQUEST_TYPE = 0x40;
inline constexpr std::uint32_t XAUTH_REQUEST_MESSAGE = 0xF0000000;

class C_XAuthGuiData {
 public:
  C_XAuthGuiData();

  // Refills the holder from the request; always 0.
  StatusCode ImportData(TRefPointer<C_AttributeListEvent> rpEvent);
  // Writes the answers into the attributes the request asked for; 0, or the passcode failure
  // (the attributes then unchanged).
  StatusCode ExportData(TRefPointer<C_AttributeListEvent> rpEvent, bool generatePasscode);
  // The soft token's passcode into the passcode (or password) answer; 0 or the glue's status,
  // which is also shown to the user.
  StatusCode GeneratePasscode();

  TDynamicString m_sMessage;
  TDynamicString m_sUserName;
  TZeroizingString m_sPassword;
  TZeroizingString m_sPasscode;
  TDynamicString m_sDomain;
  TZeroizingString m_sNewPin;
  TZeroizingString m_sAnswer;
  bool m_bAutoReauth = false;
  bool m_bFirstRequest = false;
  bool m_bUseSoftToken = false;
  std::int32_t m_nTokenTag = -1;
  std::u16string m_sTokenPin;
  std::u16string m_sTokenPassphrase;
  std::int32_t m_nXAuthType = 0;
  std::uint32_t m_nRequestFlags = 0;
};
