// The transaction exchange between two of our engines after phase 1: the gateway's side sends
// with its own transaction object, our side's processors answer. XAUTH generic and RADIUS-CHAP
// (checked against RFC 1994's formula), success and failure with the teardown, the mode-config
// pull after XAUTH and a gateway's SET with its ACK, the Contivity forms and numbers, the older
// draft's types, hash checks and misplaced answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "session_pair.h"
#include "q2ike/engine/phase2/modeconfigprocessors.h"
#include "q2ike/engine/phase1/keyderivation.h"
#include "q2ike/engine/phase2/modeconfigtransaction.h"
#include "q2ike/engine/messagecipher.h"

namespace {

using namespace sessionpair;
using ModeConfigTest = SessionPairTest;

// One attribute as the test writes and reads it.
struct Attr {
  std::uint16_t type;
  // Selects the field that counts: value for a basic attribute, bytes for a variable one.
  bool basic;
  std::uint16_t value;
  Bytes bytes;
};
Attr B(std::uint16_t type, std::uint16_t value) { return {type, true, value, {}}; }
// Without bytes this is an empty variable attribute, the form in which a request asks for a value.
Attr V(std::uint16_t type, const Bytes& bytes = {}) { return {type, false, 0, bytes}; }
Attr S(std::uint16_t type, const std::string& text) { return {type, false, 0, Bytes(text.begin(), text.end())}; }

// A fatal assertion here leaves only this helper, so the caller carries on with a shorter list and
// the test is still marked as failed.
void Build(const std::vector<Attr>& attrs, mTList<C_ModeConfigAttribute>& list) {
  for (const Attr& a : attrs) {
    StatusCode status = MSUCCESS;
    TRefPointer<C_ModeConfigAttribute> rp;
    if (a.basic) {
      rp = new C_ModeConfigBasicAttribute(a.type, a.value);
    } else {
      // The constructor reports through status, which is why status starts as success: the basic
      // branch never sets it.
      rp = new C_ModeConfigVariableAttribute(status, a.type, View(a.bytes));
    }
    ASSERT_EQ(status, MSUCCESS);
    ASSERT_EQ(list.Append(rp), MSUCCESS);
  }
}

// The reverse of Build, except that text made with S comes back as plain bytes. The kind must be
// tested before the cast, since the two attribute classes hold their values differently.
std::vector<Attr> Read(const mTList<C_ModeConfigAttribute>& list) {
  std::vector<Attr> out;
  for (auto it = list.Begin(); it; ++it) {
    const C_ModeConfigAttribute& a = **it;
    if (a.AttributeKind() == MODE_CONFIG_ATTRIBUTE_BASIC) {
      out.push_back(B(a.AttributeType(), static_cast<const C_ModeConfigBasicAttribute&>(a).Value()));
    } else {
      out.push_back(V(a.AttributeType(), ToBytes(static_cast<const C_ModeConfigVariableAttribute&>(a).Value())));
    }
  }
  return out;
}

// Keeps the order, so comparing the result also checks the order in which attributes were sent.
std::vector<std::uint16_t> Types(const std::vector<Attr>& attrs) {
  std::vector<std::uint16_t> types;
  for (const Attr& a : attrs) types.push_back(a.type);
  return types;
}

class Transaction : public ModeConfigTest {
 protected:
  // The callback is set after the base set-up. A message without an attribute payload, or with one
  // that fails to parse, returns early and leaves the last values of an earlier message in place.
  void SetUp() override {
    ModeConfigTest::SetUp();
    // The gateway's side reads what our side sends.
    gatewayFlags.received = [this](const C_ReceivedMessage& plain) {
      ConstByteArray payload;
      if (plain.FindPayload(NEXT_PAYLOAD_ATTRIBUTE, payload) < 0) return;
      StatusCode status = MSUCCESS;
      C_AttributePayload parsed(status, payload);
      if (status < 0) return;
      lastType = parsed.Type();
      lastIdentifier = parsed.Identifier();
      lastAttributes = Read(parsed.Attributes());
      ++received;
    };
  }
  // The gateway sends a transaction message; our side processes it.
  StatusCode GatewaySends(std::uint8_t type, const std::vector<Attr>& attrs, const std::uint8_t* id = nullptr,
                          std::uint16_t identifier = 0x1234) {
    // Calls that pass no id share the fallback message ID, so they belong to one exchange and
    // follow one IV chain. A test that needs a separate exchange must pass its own id.
    mTList<C_ModeConfigAttribute> list;
    Build(attrs, list);
    const std::uint8_t fallback[4] = {0x11, 0x22, 0x33, 0x44};
    StatusCode status = p1Gateway->m_rpTransaction->SendMessage(type, id != nullptr ? id : fallback, identifier, list);
    if (status < 0) return status;
    // The result is our side's verdict on the message; a failure to send is returned before it
    // gets this far.
    return p1Client->ProcessPacket(View(Sent(*p1Gateway)));
  }
  // Our side's last message, read by the gateway's side.
  StatusCode CarryToGateway() { return p1Gateway->ProcessPacket(View(Sent(*p1Client))); }
  // The user's answer to the last attribute-list event.
  StatusCode UserAnswers(const std::vector<Attr>& attrs) {
    // Answers the newest event, whichever request caused it.
    auto events = rpQueue->Of<C_AttributeListEvent>();
    if (events.empty()) return MERR_NOT_FOUND;
    const C_AttributeListEvent& asked = *events.back();
    mTList<C_ModeConfigAttribute> list;
    Build(attrs, list);
    StatusCode status = MSUCCESS;
    // Addresses, cookies, message ID and identifier are copied from the event so that the answer
    // belongs to the request that was asked. Only the attributes are the test's own.
    TRefPointer<C_AttributeListEvent> rpAnswer = new C_AttributeListEvent(
        status, asked.LocalAddress(), asked.PeerAddress(), asked.PeerPort(), asked.InitiatorCookie(),
        asked.ResponderCookie(), asked.MessageId(), asked.Identifier(), list, false, asked.IsXAuthRequest());
    if (status < 0) return status;
    return p1Client->XAUTHAttributeListEventFromUser(rpAnswer.Get());
  }
  std::vector<Attr> LastEventAttributes() {
    auto events = rpQueue->Of<C_AttributeListEvent>();
    // An empty result can mean no event or an event without attributes, so tests that expect no
    // event look at the queue itself.
    return events.empty() ? std::vector<Attr>{} : Read(events.back()->Attributes());
  }
  std::uint32_t ClientState() { return p1Client->m_rpTransaction->GetState(); }

  // Written by the gateway's callback alone, so these change only when a message is carried to the
  // gateway, not when our side sends it.
  std::uint8_t lastType = 0;
  std::uint16_t lastIdentifier = 0;
  std::vector<Attr> lastAttributes;
  int received = 0;
};

TEST_F(Transaction, XAUTHGenericThenModeConfigPull) {
  clientFlags.xauth = true;
  clientFlags.modeConfig = true;
  // With both flags on, the transaction counts as incomplete before any message has arrived.
  EXPECT_FALSE(p1Client->IsTransactionComplete());
  // The request lists basic name and password attributes: the user sees them as empty variables.
  ASSERT_EQ(GatewaySends(MODECONFIG_REQUEST, {B(XAUTH_TYPE, 0), B(XAUTH_USER_NAME, 0), V(XAUTH_USER_PASSWORD)}),
            MSUCCESS);
  auto events = rpQueue->Of<C_AttributeListEvent>();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0]->IsXAuthRequest());
  EXPECT_FALSE(events[0]->IsRepeatedRequest());
  const std::vector<Attr> asked = LastEventAttributes();
  ASSERT_EQ(Types(asked), (std::vector<std::uint16_t>{XAUTH_TYPE, XAUTH_USER_NAME, XAUTH_USER_PASSWORD}));
  EXPECT_FALSE(asked[1].basic);
  EXPECT_TRUE(asked[1].bytes.empty());
  // The answer: the type is not sent back; name and password are.
  const std::int32_t level = GetGlobalLog()->Level();
  // The level is raised so that the search for the password runs over real log output. The capture
  // covers both the user's answer and the gateway's reading of it, and the level is put back
  // because the log is global.
  GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
  testing::internal::CaptureStdout();
  ASSERT_EQ(UserAnswers({B(XAUTH_TYPE, 0), S(XAUTH_USER_NAME, "alice"), S(XAUTH_USER_PASSWORD, "pw-not-logged")}),
            MSUCCESS);
  ASSERT_EQ(CarryToGateway(), MSUCCESS);
  const std::string text = testing::internal::GetCapturedStdout();
  GetGlobalLog()->SetLevel(level);
  EXPECT_EQ(text.find("pw-not-logged"), std::string::npos) << "the password never reaches the log";
  EXPECT_EQ(lastType, MODECONFIG_REPLY);
  // The reply repeats the identifier of the request it answers.
  EXPECT_EQ(lastIdentifier, 0x1234);
  ASSERT_EQ(Types(lastAttributes), (std::vector<std::uint16_t>{XAUTH_USER_NAME, XAUTH_USER_PASSWORD}));
  // The password is kept out of the log but still reaches the gateway unchanged.
  EXPECT_EQ(lastAttributes[1].bytes, Bytes({'p', 'w', '-', 'n', 'o', 't', '-', 'l', 'o', 'g', 'g', 'e', 'd'}));
  // SET with status 1: an ACK, XAUTH complete, and the initiator pulls its configuration.
  ASSERT_EQ(GatewaySends(MODECONFIG_SET, {B(XAUTH_STATUS, 1)}), MSUCCESS);
  EXPECT_EQ(rpQueue->Of<C_XAuthCompleteEvent>().size(), 1u);
  // Our side has sent the ACK and then its own request. Sent gives the last message, so the
  // gateway reads the request here and not the ACK.
  ASSERT_EQ(CarryToGateway(), MSUCCESS);
  EXPECT_EQ(lastType, MODECONFIG_REQUEST);
  EXPECT_EQ(Types(lastAttributes), (std::vector<std::uint16_t>{1, 2, 3, 4, 0x7000, 0x7002}));
  // XAUTH has succeeded, yet the transaction stays incomplete until the configuration has been
  // received and answered.
  EXPECT_EQ(ClientState(), MODECONFIG_XAUTH_SUCCEEDED);
  EXPECT_FALSE(p1Client->IsTransactionComplete());
  // The gateway's REPLY continues the IV chain of the request's message ID.
  const Bytes request = Sent(*p1Client);
  std::uint8_t id[4];
  // The message ID is the four bytes at offset 20 of the header, which is not encrypted, so it can
  // be read straight from the sent message.
  std::memcpy(id, request.data() + 20, 4);
  ASSERT_EQ(GatewaySends(MODECONFIG_REPLY,
                         {V(1, {10, 77, 0, 2}), V(2, {255, 255, 255, 0}), V(3, {10, 77, 0, 53}), V(4, {10, 77, 0, 54}),
                          S(0x7000, "Welcome"), S(0x7002, "example.test"), V(0x4009, {30})},
                         id, 0),
            MSUCCESS);
  const std::vector<Attr> config = LastEventAttributes();
  // Six of the seven attributes reach the user; 0x4009 is left out.
  EXPECT_EQ(Types(config), (std::vector<std::uint16_t>{1, 2, 3, 4, 0x7000, 0x7002}));
  EXPECT_EQ(config[0].bytes, Bytes({10, 77, 0, 2}));
  // An empty answer is enough to finish the pull, because a REPLY needs no attributes sent back.
  ASSERT_EQ(UserAnswers({}), MSUCCESS);
  EXPECT_EQ(ClientState(), MODECONFIG_DONE);
  EXPECT_TRUE(p1Client->IsTransactionComplete());
}

// Our ACK of the gateway's SET is followed at once by our mode-config request in the same
// buffer; when the ACK is lost the gateway repeats its SET, which gets the ACK again (the request
// keeps its own schedule).
TEST_F(Transaction, RepeatedSetGetsItsAckNotTheRequestSentAfterIt) {
  clientFlags.xauth = true;
  clientFlags.modeConfig = true;
  ASSERT_EQ(GatewaySends(MODECONFIG_REQUEST, {B(XAUTH_TYPE, 0), V(XAUTH_USER_NAME), V(XAUTH_USER_PASSWORD)}), MSUCCESS);
  ASSERT_EQ(UserAnswers({S(XAUTH_USER_NAME, "alice"), S(XAUTH_USER_PASSWORD, "pw")}), MSUCCESS);
  ASSERT_EQ(CarryToGateway(), MSUCCESS);
  ASSERT_EQ(GatewaySends(MODECONFIG_SET, {B(XAUTH_STATUS, 1)}), MSUCCESS);
  // The raw SET is kept so that exactly the same bytes can be delivered a second time, as a
  // gateway's repeat would be.
  const Bytes set = Sent(*p1Gateway);
  ASSERT_EQ(CarryToGateway(), MSUCCESS);
  ASSERT_EQ(lastType, MODECONFIG_REQUEST) << "the request is the last message sent";
  // Read after the request has gone out, so the difference below is due to the repeated SET alone.
  const std::uint32_t sent = rpClientPeer->m_statistics.Get(13);
  ASSERT_EQ(p1Client->ProcessPacket(View(set)), MSUCCESS);
  EXPECT_EQ(rpClientPeer->m_statistics.Get(13), sent + 1);
  // The total shows only that one more message went out. These two counters show which it was: the
  // stored answer, not a forced resend of the request.
  EXPECT_EQ(p1Client->Outgoing().AnswerResends(), 1u) << "the kept ACK went";
  EXPECT_EQ(p1Client->Outgoing().ForcedResends(), 0u) << "not the waiting request";
  EXPECT_EQ(rpQueue->Of<C_XAuthCompleteEvent>().size(), 1u) << "the repeat is not processed again";
}

TEST_F(Transaction, XAUTHFailureTearsPhaseOneDown) {
  // Mode config stays off, so nothing but XAUTH is pending.
  clientFlags.xauth = true;
  ASSERT_EQ(GatewaySends(MODECONFIG_REQUEST, {B(XAUTH_TYPE, 0), V(XAUTH_USER_NAME), V(XAUTH_USER_PASSWORD)}), MSUCCESS);
  ASSERT_EQ(UserAnswers({S(XAUTH_USER_NAME, "alice"), S(XAUTH_USER_PASSWORD, "wrong")}), MSUCCESS);
  ASSERT_EQ(CarryToGateway(), MSUCCESS);
  // Taken just before the failing SET, so the later difference of one belongs to the teardown.
  const std::uint32_t deletes = p1Client->m_deletesSent.load();
  const std::int32_t level = GetGlobalLog()->Level();
  GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
  testing::internal::CaptureStdout();
  EXPECT_EQ(GatewaySends(MODECONFIG_SET, {S(XAUTH_MESSAGE, "denied"), B(XAUTH_STATUS, 0)}), -202);
  const std::string text = testing::internal::GetCapturedStdout();
  GetGlobalLog()->SetLevel(level);
  // The identifier is logged as eight hex digits, so the default 0x1234 appears as 00001234.
  EXPECT_NE(text.find("XAuth Extended Authentication Failed Identifier=00001234"), std::string::npos) << text;
  EXPECT_NE(text.find("ModeConfig Transaction Failed. Tearing down Phase 1 and Phase 2 SA's."), std::string::npos);
  EXPECT_EQ(rpQueue->Of<C_XAuthFailedEvent>().size(), 1u);
  EXPECT_EQ(ClientState(), MODECONFIG_FAILED);
  EXPECT_EQ(p1Client->m_deletesSent.load(), deletes + 1) << "an ISAKMP delete";
  // State 0 after the failure means that phase 1 is gone, not merely the transaction.
  EXPECT_EQ(p1Client->State().GetState(), 0u);
}

TEST_F(Transaction, RadiusChapAnswerFollowsRFC1994) {
  clientFlags.xauth = true;
  const Bytes challenge = Hex("0102030405060708090a0b0c0d0e0f10");
  ASSERT_EQ(GatewaySends(MODECONFIG_REQUEST,
                         {B(XAUTH_TYPE, 1), V(XAUTH_USER_NAME), V(XAUTH_USER_PASSWORD), V(XAUTH_CHALLENGE, challenge)}),
            MSUCCESS);
  // The user gives the plain password and returns the challenge. Our side works out the response
  // from them and sends it as the password attribute; neither the type nor the challenge goes to
  // the gateway.
  ASSERT_EQ(UserAnswers({B(XAUTH_TYPE, 1), S(XAUTH_USER_NAME, "bob"), S(XAUTH_USER_PASSWORD, "pass-word"),
                         V(XAUTH_CHALLENGE, challenge)}),
            MSUCCESS);
  ASSERT_EQ(CarryToGateway(), MSUCCESS);
  ASSERT_EQ(Types(lastAttributes), (std::vector<std::uint16_t>{XAUTH_USER_NAME, XAUTH_USER_PASSWORD}));
  // 0xAA | MD5(0xAA | "pass-word" | challenge), by Python's hashlib.
  EXPECT_EQ(lastAttributes[1].bytes, Hex("aa 8a126e5856b2757b5ef696f59a276418"));
  // A type above 3 in the answer: nothing is sent.
  ASSERT_EQ(GatewaySends(MODECONFIG_REQUEST, {B(XAUTH_TYPE, 0), V(XAUTH_USER_NAME)}), MSUCCESS);
  // This request uses the same message ID as the first, which has already been answered, and its
  // event is marked as repeated.
  EXPECT_TRUE(rpQueue->Of<C_AttributeListEvent>().back()->IsRepeatedRequest()) << "the follow-up flag";
  EXPECT_EQ(UserAnswers({B(XAUTH_TYPE, 4), S(XAUTH_USER_NAME, "bob")}), -200);
}

TEST_F(Transaction, OlderDraftNumbersOnlyForContivity) {
  clientFlags.xauth = true;
  // Without Contivity interoperation types 14 and 15 are not XAUTH: the message is left alone.
  ASSERT_EQ(GatewaySends(MODECONFIG_REQUEST, {V(XAUTH_OLD_USER_NAME), V(XAUTH_OLD_USER_PASSWORD)}), MSUCCESS);
  EXPECT_TRUE(rpQueue->Of<C_AttributeListEvent>().empty());
  // Switched on in the middle of the session, so the same kind of request that was just ignored is
  // now taken as XAUTH.
  clientFlags.contivity = true;
  // A new message ID keeps this exchange apart from the ignored one. The success message further
  // down uses it again because it belongs to the same exchange.
  const std::uint8_t id[4] = {0x55, 0x66, 0x77, 0x88};
  ASSERT_EQ(GatewaySends(MODECONFIG_REQUEST, {B(XAUTH_OLD_TYPE, 5), V(XAUTH_OLD_USER_NAME), V(XAUTH_OLD_USER_PASSWORD)},
                         id),
            MSUCCESS);
  ASSERT_EQ(Types(LastEventAttributes()), (std::vector<std::uint16_t>{13, 14, 15}));
  // SDI: the password goes as a passcode (15 becomes 16).
  ASSERT_EQ(UserAnswers({B(XAUTH_OLD_TYPE, 5), S(XAUTH_OLD_USER_NAME, "carol"), S(XAUTH_OLD_USER_PASSWORD, "123456")}),
            MSUCCESS);
  ASSERT_EQ(CarryToGateway(), MSUCCESS);
  // Here the type attribute, 13, is sent back along with the name, unlike the newer XAUTH_TYPE,
  // which is dropped from the reply.
  ASSERT_EQ(Types(lastAttributes), (std::vector<std::uint16_t>{13, 14, 16}));
  EXPECT_EQ(lastAttributes[2].bytes, Bytes({'1', '2', '3', '4', '5', '6'}));
  // Contivity's success form (type 5).
  ASSERT_EQ(GatewaySends(MODECONFIG_CONTIVITY_SUCCESS, {}, id), MSUCCESS);
  // The success message carried no attributes, so the message type alone ends XAUTH; no status
  // attribute is needed.
  EXPECT_EQ(ClientState(), MODECONFIG_XAUTH_SUCCEEDED);
  EXPECT_EQ(rpQueue->Of<C_XAuthCompleteEvent>().size(), 1u);
}

TEST_F(Transaction, ContivityFailureFormAndVersionAnswer) {
  clientFlags.xauth = true;
  clientFlags.contivity = true;
  // 0x4012 is answered with the client's version text and goes to no processor.
  ASSERT_EQ(GatewaySends(MODECONFIG_REQUEST, {V(0x4012), B(0x4011, 7)}), MSUCCESS);
  EXPECT_TRUE(rpQueue->Of<C_AttributeListEvent>().empty());
  // The reply is already waiting although no user was asked.
  ASSERT_EQ(CarryToGateway(), MSUCCESS);
  EXPECT_EQ(lastType, MODECONFIG_REPLY);
  ASSERT_EQ(Types(lastAttributes), (std::vector<std::uint16_t>{0x4012, 0x4011}));
  // The attribute has a fixed size of 50 bytes: the text takes the first 16 and a zero follows it.
  ASSERT_EQ(lastAttributes[0].bytes.size(), 50u);
  EXPECT_EQ(std::string(lastAttributes[0].bytes.begin(), lastAttributes[0].bytes.begin() + 16), "Kestrova VPN 1.0");
  EXPECT_EQ(lastAttributes[0].bytes[16], 0);
  EXPECT_TRUE(lastAttributes[1].basic);
  // The gateway sent 7 for 0x4011 and gets 0, so the value is not echoed.
  EXPECT_EQ(lastAttributes[1].value, 0);
  // Contivity's failure form (type 6).
  EXPECT_EQ(GatewaySends(MODECONFIG_CONTIVITY_FAILURE, {S(XAUTH_OLD_MESSAGE, "no")}), -202);
  // As with the success form, the message type decides: no status attribute was sent, and the
  // result is the same -202 as for a status of 0.
  EXPECT_EQ(rpQueue->Of<C_XAuthFailedEvent>().size(), 1u);
}

TEST_F(Transaction, ModeConfigSetAndAck) {
  // XAUTH is off, so a SET from the gateway is taken as configuration straight away.
  clientFlags.modeConfig = true;
  const std::int32_t level = GetGlobalLog()->Level();
  GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
  testing::internal::CaptureStdout();
  ASSERT_EQ(GatewaySends(MODECONFIG_SET, {V(1, {10, 0, 0, 9}), V(2, {255, 0, 0, 0}), V(3, {10, 0, 0, 1}), V(5, {1}),
                                          V(0x4001, {1})}),
            MSUCCESS);
  const std::string text = testing::internal::GetCapturedStdout();
  GetGlobalLog()->SetLevel(level);
  // Types 5 and 0x4001 (16385 in decimal) are logged and skipped, and the rest of the message is
  // still processed.
  EXPECT_NE(text.find("IPV4AddrProcessor: Ignoring attribute type 5."), std::string::npos) << text;
  EXPECT_NE(text.find("IPV4AddrProcessor: Ignoring attribute type 16385."), std::string::npos) << text;
  EXPECT_EQ(Types(LastEventAttributes()), (std::vector<std::uint16_t>{1, 2, 3}));
  // The processor waits in this state for the user; the ACK goes out only after the answer.
  EXPECT_EQ(p1Client->m_rpTransaction->IPV4AddrProcessor()->GetState(), ModeConfigIPV4AddrProcessor::SET_RECEIVED);
  // The answer names the accepted types without values, and the ACK lists those same types.
  ASSERT_EQ(UserAnswers({V(1), V(2), V(3)}), MSUCCESS);
  ASSERT_EQ(CarryToGateway(), MSUCCESS);
  EXPECT_EQ(lastType, MODECONFIG_ACK);
  EXPECT_EQ(Types(lastAttributes), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(ClientState(), MODECONFIG_DONE);
  // A second answer finds nothing waiting; an XAUTH answer without XAUTH is unexpected.
  EXPECT_EQ(UserAnswers({}), MERR_WRONG_STATE);
  auto events = rpQueue->Of<C_AttributeListEvent>();
  mTList<C_ModeConfigAttribute> none;
  const std::uint8_t id[4] = {1, 2, 3, 4};
  // The last argument marks the data as an XAUTH answer. It is refused for that reason, with a
  // different status from the answer above that merely came too late.
  EXPECT_EQ(p1Client->m_rpTransaction->ModeConfigReturnResponseData(id, 0, none, true), MERR_INVALID_ARGUMENT);
}

TEST_F(Transaction, ModeConfigRefusals) {
  // An unknown type is skipped, but a known type in the wrong form fails the whole message.
  clientFlags.modeConfig = true;
  // A basic internal address is of the wrong kind: the message fails and phase 1 goes.
  EXPECT_EQ(GatewaySends(MODECONFIG_SET, {B(1, 5)}), MERR_INVALID_ARGUMENT);
  EXPECT_EQ(p1Client->State().GetState(), 0u);
}

TEST_F(Transaction, AReplyWithoutARequestIsRefused) {
  // No request of ours has gone out in this test, so there is nothing for the REPLY to answer.
  clientFlags.modeConfig = true;
  EXPECT_EQ(GatewaySends(MODECONFIG_REPLY, {V(1, {10, 0, 0, 9})}), MERR_WRONG_STATE);
}

TEST_F(Transaction, ContivityKeepAliveNumbersAreBigEndian) {
  clientFlags.modeConfig = true;
  clientFlags.contivity = true;
  // Intervals arrive as one, two or four bytes in seconds and are kept in milliseconds with a
  // tenth added: 30 gives 33000, 0x003C is 60 and gives 66000, 0x0000012C is 300 and gives 330000.
  // The limit is kept as it comes.
  struct Case {
    Bytes interval;
    Bytes limit;
    std::uint64_t intervalMs;
    std::uint64_t maximum;
  } cases[] = {{{30}, {3}, 33000, 3}, {{0x00, 0x3C}, {0x00, 0x05}, 66000, 5}, {{0x00, 0x00, 0x01, 0x2C}, {2}, 330000, 2}};
  // The last byte goes up before each send, so each case has its own message ID and exchange.
  std::uint8_t id[4] = {9, 9, 9, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intervalMs);
    StatusCode status = MSUCCESS;
    // A new transaction for each case, since the one before was finished by the user's answer and
    // its state would carry over.
    p1Client->m_rpTransaction = new ModeConfigTransaction(status, p1Client.Get());
    ASSERT_EQ(status, MSUCCESS);
    ++id[3];
    ASSERT_EQ(GatewaySends(MODECONFIG_SET, {B(0x4008, 0), V(0x4009, c.interval), V(0x400A, c.limit), V(1, {10, 1, 1, 1})},
                           id),
              MSUCCESS);
    // The interval and limit are used by the engine itself and are not shown to the user.
    EXPECT_EQ(Types(LastEventAttributes()), (std::vector<std::uint16_t>{0x4008, 1}));
    ASSERT_EQ(UserAnswers({B(0x4008, 0), V(1, {10, 1, 1, 1})}), MSUCCESS);
    EXPECT_EQ(p1Client->m_contivityInterval, c.intervalMs);
    EXPECT_EQ(p1Client->m_contivityMaximum, c.maximum);
    ASSERT_EQ(CarryToGateway(), MSUCCESS);
    EXPECT_EQ(Types(lastAttributes), (std::vector<std::uint16_t>{1})) << "0x4008 = 0 is not acknowledged";
  }
}

TEST_F(Transaction, BrokenHashIsRefused) {
  clientFlags.modeConfig = true;
  mTList<C_ModeConfigAttribute> list;
  Build({V(1, {10, 0, 0, 9})}, list);
  const std::uint8_t id[4] = {7, 7, 7, 7};
  // Sent through the transaction directly, because GatewaySends would deliver the message before
  // it could be altered.
  ASSERT_EQ(p1Gateway->m_rpTransaction->SendMessage(MODECONFIG_SET, id, 1, list), MSUCCESS);
  Bytes message = Sent(*p1Gateway);
  // In CBC a change to the last cipher block garbles only the last plaintext block. The blocks
  // before it still decrypt properly, so the message gets as far as the hash comparison.
  message[message.size() - 1] ^= 0x80;  // the last cipher block: the attribute value changes
  const std::int32_t level = GetGlobalLog()->Level();
  GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
  testing::internal::CaptureStdout();
  // Any negative status will do here; the log text below is what ties the refusal to the hash.
  EXPECT_LT(p1Client->ProcessPacket(View(message)), 0);
  const std::string text = testing::internal::GetCapturedStdout();
  GetGlobalLog()->SetLevel(level);
  EXPECT_NE(text.find("hashPayloadArray != apHash->GetArray()"), std::string::npos) << text;
}

// The hash covers every attribute payload after HASH, however many: an eighth is hashed like
// the first, not refused as an unexpected payload.
TEST_F(Transaction, EightAttributePayloadsAreHashedAndRead) {
  clientFlags.modeConfig = true;
  const std::uint8_t id[4] = {8, 8, 8, 8};
  // The message is put together by hand in the gateway's own send buffer, so that FinishAndSend
  // sends it like any other. The order is fixed: header, empty HASH, attribute payloads, hash
  // value, encryption, sending.
  C_RetransmitBuffer& outgoing = p1Gateway->Outgoing();
  ASSERT_EQ(WriteTransactionHeader(outgoing, p1Gateway->Cookies(), NEXT_PAYLOAD_HASH, ReadU32(id)), MSUCCESS);
  DynamicByteArray& message = outgoing.Message();
  const std::uint32_t hashSize = p1Gateway->m_crypto.m_hashLength;
  // Reserves room for the hash, which can't be computed until the payloads after it have been
  // written.
  ASSERT_EQ(AppendEmptyPayload(NEXT_PAYLOAD_ATTRIBUTE, hashSize, message), MSUCCESS);
  // The offset of the first attribute payload, where the hashed part begins.
  const std::uint32_t first = message.Size();
  for (int i = 0; i < 8; ++i) {
    mTList<C_ModeConfigAttribute> list;
    // Only the first payload carries an attribute; the other seven are empty but must be hashed
    // and read all the same.
    if (i == 0) Build({V(1, {10, 0, 0, 9})}, list);
    // Seven payloads name another attribute payload as next and the eighth names none, which ends
    // the chain.
    ASSERT_EQ(WriteAttributePayload(i < 7 ? NEXT_PAYLOAD_ATTRIBUTE : NEXT_PAYLOAD_NONE, MODECONFIG_SET,
                                    static_cast<std::uint16_t>(0x100 + i), list, message),
              MSUCCESS);
  }
  // HASH = prf(SKEYID_a, M-ID | the eight payloads)
  std::vector<ConstByteArray> pieces{ConstByteArray(id, 4)};
  // Steps by the length at offset 2 of each payload, which includes its 4-byte header. This runs
  // before encryption, so no padding follows the last payload. With the message ID it makes nine
  // pieces.
  for (std::uint32_t at = first; at < message.Size(); at += ReadU16(message.Data() + at + 2))
    pieces.emplace_back(message.Data() + at, ReadU16(message.Data() + at + 2));
  ASSERT_EQ(pieces.size(), 9u);
  DynamicByteArray hash(true);
  ASSERT_EQ(ComputePrf(*p1Gateway->m_crypto.m_rpSKEYID_a, pieces.data(), 9, hash), MSUCCESS);
  // Fills the reserved place, after the 28-byte message header and the HASH payload's own 4-byte
  // header. It has to happen before encryption, which covers the HASH payload too.
  std::memcpy(message.Data() + kISAKMPHeaderSize + kPayloadHeaderSize, hash.Data(), hashSize);
  DynamicByteArray iv;
  // This message is the first under its ID, so its IV is derived afresh rather than taken from an
  // earlier message.
  ASSERT_EQ(p1Gateway->DeriveMessageIV(id, iv), MSUCCESS);
  ASSERT_EQ(EncryptMessage(*p1Gateway, message, iv, true), MSUCCESS);
  ASSERT_EQ(p1Gateway->FinishAndSend(SEND_KIND_TRANSACTION, 0), MSUCCESS);
  const std::int32_t level = GetGlobalLog()->Level();
  GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
  testing::internal::CaptureStdout();
  const StatusCode status = p1Client->ProcessPacket(View(Sent(*p1Gateway)));
  const std::string text = testing::internal::GetCapturedStdout();
  GetGlobalLog()->SetLevel(level);
  EXPECT_EQ(text.find("Unexpected payload type"), std::string::npos) << text;
  EXPECT_EQ(text.find("hashPayloadArray != apHash->GetArray()"), std::string::npos) << text;
  std::size_t read = 0;
  // Counts the log line that appears once for each payload read. Searching from one past the last
  // match keeps a line from being counted twice.
  for (std::size_t at = text.find("Received Attribute Message Type="); at != std::string::npos;
       at = text.find("Received Attribute Message Type=", at + 1)) {
    ++read;
  }
  EXPECT_EQ(read, 8u) << text;
  // The status may be something other than success; what matters is that the eighth payload was
  // not refused as an invalid argument.
  EXPECT_NE(status, MERR_INVALID_ARGUMENT);
}

// Uses the same password and challenge as the RADIUS-CHAP exchange test and expects the same
// bytes. If both fail, look at the formula; if only the exchange fails, look at how the answer is
// built and sent.
TEST(ChapResponse, IdentifierDigestOfPasswordAndChallenge) {
  // A plain test without the fixture, so it has to start the crypto library itself before MD5 can
  // be used.
  ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
  const Bytes password = {'p', 'a', 's', 's', '-', 'w', 'o', 'r', 'd'};
  const Bytes challenge = Hex("0102030405060708090a0b0c0d0e0f10");
  DynamicByteArray response(true);
  ASSERT_EQ(ComputeCHAPResponse(View(password), View(challenge), response), MSUCCESS);
  EXPECT_EQ(ToBytes(response), Hex("aa 8a126e5856b2757b5ef696f59a276418"));
  mCrypto::CryptoLib::Terminate();
}

}  // namespace
