// The transaction exchange (ISAKMP type 6) of one phase-1 session, for extended authentication
// (XAUTH) and mode config: its state, its own IV chain by message ID, the events that take
// attribute lists to the user and report the XAUTH outcome, and the user's answers, which the
// XAUTH and IPv4-address processors interpret (modeconfigprocessors.h).
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/mtlist"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "q2ike/engine/phase2/modeconfigprocessors.h"
#include "q2ike/util/modeconfigattribute.h"

class C_Phase1Session;
class C_ReceivedMessage;

enum E_ModeConfigTransactionState : std::uint32_t {
  MODECONFIG_CONSTRUCTING = 0,
  MODECONFIG_READY = 1,
  MODECONFIG_XAUTH_SUCCEEDED = 2,
  MODECONFIG_FAILED = 3,
  MODECONFIG_DONE = 4,
};

class ModeConfigTransaction : public RefCountedObject {
 public:
  ModeConfigTransaction(StatusCode& status, C_Phase1Session* session);
  ~ModeConfigTransaction() override;
  ModeConfigTransaction(const ModeConfigTransaction&) = delete;
  ModeConfigTransaction& operator=(const ModeConfigTransaction&) = delete;

  // A transaction message received once phase 1 is done (the session's lock is held).
  StatusCode ReceiveMessage(const C_ReceivedMessage& message);
  StatusCode SendMessage(std::uint8_t messageType, const std::uint8_t messageId[4], std::uint16_t identifier,
                         const mTList<C_ModeConfigAttribute>& attributes);
  // The user's answer to an attribute-list event.
  StatusCode ModeConfigReturnResponseData(const std::uint8_t messageId[4], std::uint16_t identifier,
                                          const mTList<C_ModeConfigAttribute>& attributes, bool xauthRequest);
  StatusCode RaiseAttributeListEvent(const std::uint8_t messageId[4], std::uint16_t identifier,
                                     const mTList<C_ModeConfigAttribute>& attributes, bool followUp,
                                     bool xauthRequest);
  StatusCode RaiseXAUTHComplete();
  StatusCode RaiseXAUTHFailed();
  StatusCode SetState(std::uint32_t state);
  std::uint32_t GetState();
  // The session's last sent message is no longer resent.
  StatusCode StopRetransmission();
  StatusCode SetContivityKeepAlive(std::uint32_t seconds, std::uint32_t limit);
  StatusCode AnswerContivityAttributes(const std::uint8_t messageId[4], std::uint16_t identifier,
                                       const mTList<C_ModeConfigAttribute>& attributes, bool& handled);
  ModeConfigXAUTHProcessor* XAUTHProcessor() const { return m_rpXAUTH.Get(); }
  ModeConfigIPV4AddrProcessor* IPV4AddrProcessor() const { return m_rpIPV4Addr.Get(); }

 private:
  Mutex m_lock;
  C_Phase1Session* m_session;
  std::uint8_t m_secret[20] = {};
  std::uint8_t m_lastMessageId[4] = {};
  DynamicByteArray m_iv;
  mTList<ModeConfigProcessor> m_processors;
  TRefPointer<ModeConfigXAUTHProcessor> m_rpXAUTH;
  TRefPointer<ModeConfigIPV4AddrProcessor> m_rpIPV4Addr;
  std::uint32_t m_state = MODECONFIG_CONSTRUCTING;
};
