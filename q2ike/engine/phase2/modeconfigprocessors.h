// The two interpreters of transaction-exchange attribute lists: the XAUTH processor (extended
// authentication: the user's name, password, passcode and answers, RADIUS-CHAP, the gateway's
// status) and the IPv4-address processor (mode config: the inner address, netmask, DNS and WINS
// servers, banner, domain name, and for Contivity gateways split-tunnel ranges and keep-alives).
// Each hands what the user must see or answer to the user as an attribute-list event and turns
// the user's answer into the message for the gateway. Passwords and answers live only in wiping
// arrays and are never logged.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/mtlist"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "q2ike/util/modeconfigattribute.h"

class ModeConfigTransaction;

// Configuration message types.
inline constexpr std::uint8_t MODECONFIG_REQUEST = 1;
inline constexpr std::uint8_t MODECONFIG_REPLY = 2;
inline constexpr std::uint8_t MODECONFIG_SET = 3;
inline constexpr std::uint8_t MODECONFIG_ACK = 4;
inline constexpr std::uint8_t MODECONFIG_CONTIVITY_SUCCESS = 5;
inline constexpr std::uint8_t MODECONFIG_CONTIVITY_FAILURE = 6;

// Attribute types.
inline constexpr std::uint16_t ATTR_INTERNAL_IP4_ADDRESS = 1;
inline constexpr std::uint16_t ATTR_INTERNAL_IP4_NETMASK = 2;
inline constexpr std::uint16_t ATTR_INTERNAL_IP4_DNS = 3;
inline constexpr std::uint16_t ATTR_INTERNAL_IP4_NBNS = 4;
inline constexpr std::uint16_t ATTR_TYPE_6 = 6;
inline constexpr std::uint16_t ATTR_BANNER = 0x7000;
inline constexpr std::uint16_t ATTR_DEFAULT_DOMAIN = 0x7002;
inline constexpr std::uint16_t ATTR_CONTIVITY_SPLIT = 0x4000;
inline constexpr std::uint16_t ATTR_CONTIVITY_DOMAIN = 0x4005;
inline constexpr std::uint16_t ATTR_CONTIVITY_NO_KEEPALIVE = 0x4008;
inline constexpr std::uint16_t ATTR_CONTIVITY_KEEPALIVE_INTERVAL = 0x4009;
inline constexpr std::uint16_t ATTR_CONTIVITY_KEEPALIVE_LIMIT = 0x400A;
inline constexpr std::uint16_t ATTR_CONTIVITY_REQUEST = 0x4011;
inline constexpr std::uint16_t ATTR_CONTIVITY_VERSION = 0x4012;
inline constexpr std::uint16_t XAUTH_TYPE = 16520;
inline constexpr std::uint16_t XAUTH_USER_NAME = 16521;
inline constexpr std::uint16_t XAUTH_USER_PASSWORD = 16522;
inline constexpr std::uint16_t XAUTH_PASSCODE = 16523;
inline constexpr std::uint16_t XAUTH_MESSAGE = 16524;
inline constexpr std::uint16_t XAUTH_CHALLENGE = 16525;
inline constexpr std::uint16_t XAUTH_DOMAIN = 16526;
inline constexpr std::uint16_t XAUTH_STATUS = 16527;
inline constexpr std::uint16_t XAUTH_NEXT_PIN = 16528;
inline constexpr std::uint16_t XAUTH_ANSWER = 16529;
// The older draft's numbers (Contivity gateways): 13 type .. 20 status.
inline constexpr std::uint16_t XAUTH_OLD_TYPE = 13;
inline constexpr std::uint16_t XAUTH_OLD_USER_NAME = 14;
inline constexpr std::uint16_t XAUTH_OLD_USER_PASSWORD = 15;
inline constexpr std::uint16_t XAUTH_OLD_PASSCODE = 16;
inline constexpr std::uint16_t XAUTH_OLD_MESSAGE = 17;
inline constexpr std::uint16_t XAUTH_OLD_CHALLENGE = 18;
inline constexpr std::uint16_t XAUTH_OLD_DOMAIN = 19;
inline constexpr std::uint16_t XAUTH_OLD_STATUS = 20;

inline constexpr std::int32_t kXAUTHRefused = -202;
inline constexpr std::int32_t kXAUTHBadAnswer = -200;

// The RADIUS-CHAP answer (RFC 1994, identifier 0xAA): 0xAA, then MD5(0xAA | password | challenge).
StatusCode ComputeCHAPResponse(const ByteArray& password, const ByteArray& challenge, DynamicByteArray& response);

class ModeConfigProcessor : public RefCountedObject {
 public:
  virtual StatusCode ProcessMessage(std::uint8_t type, const std::uint8_t messageId[4], std::uint16_t identifier,
                                    const mTList<C_ModeConfigAttribute>& attributes, bool& handled,
                                    bool contivity) = 0;
};

class ModeConfigIPV4AddrProcessor : public ModeConfigProcessor {
 public:
  enum State : std::uint32_t { IDLE = 0, REQUEST_SENT = 1, REPLY_RECEIVED = 2, SET_RECEIVED = 3, DONE = 4 };

  ModeConfigIPV4AddrProcessor(StatusCode& status, ModeConfigTransaction* transaction);
  StatusCode ProcessMessage(std::uint8_t type, const std::uint8_t messageId[4], std::uint16_t identifier,
                            const mTList<C_ModeConfigAttribute>& attributes, bool& handled, bool contivity) override;
  // The pull: a request for address, netmask, DNS, WINS, banner and domain.
  StatusCode SendRequest();
  StatusCode ReturnResponseData(const std::uint8_t messageId[4], std::uint16_t identifier,
                                const mTList<C_ModeConfigAttribute>& attributes);
  std::uint32_t GetState() const { return m_state; }
  std::uint32_t KeepAliveInterval() const { return m_keepAliveInterval; }
  std::uint32_t KeepAliveLimit() const { return m_keepAliveLimit; }

 private:
  std::uint32_t m_state = IDLE;
  ModeConfigTransaction* m_transaction;
  std::uint32_t m_keepAliveInterval = 0;
  std::uint32_t m_keepAliveLimit = 0;
  Mutex m_lock;
};

class ModeConfigXAUTHProcessor : public ModeConfigProcessor {
 public:
  enum State : std::uint32_t { IDLE = 0, FIRST_REQUEST = 1, FOLLOW_UP = 2, FAILED = 3, SUCCEEDED = 4 };

  ModeConfigXAUTHProcessor(StatusCode& status, ModeConfigTransaction* transaction);
  StatusCode ProcessMessage(std::uint8_t type, const std::uint8_t messageId[4], std::uint16_t identifier,
                            const mTList<C_ModeConfigAttribute>& attributes, bool& handled, bool contivity) override;
  StatusCode ProcessUserAuthenticationResponse(const std::uint8_t messageId[4], std::uint16_t identifier,
                                               const mTList<C_ModeConfigAttribute>& attributes);
  std::uint32_t GetState() const { return m_state; }

 private:
  StatusCode OnRequest(const std::uint8_t messageId[4], std::uint16_t identifier,
                       const mTList<C_ModeConfigAttribute>& attributes, bool& handled);
  // A set with the status attribute, or the Contivity forms 5 (success) and 6 (failure).
  StatusCode OnSet(const std::uint8_t messageId[4], std::uint16_t identifier,
                   const mTList<C_ModeConfigAttribute>& attributes, bool& handled, std::int32_t contivityOutcome);
  StatusCode SendAck(const std::uint8_t messageId[4], std::uint16_t identifier);

  std::uint32_t m_state = IDLE;
  ModeConfigTransaction* m_transaction;
  Mutex m_lock;
};
