// The frame of the control calls' tests: one engine context of a fake driver, a native session,
// calls through the dispatch table, and builders of the calls' native inputs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kvtp/engine_fixture.h"
#include "kvtp/rpc/rpc_session.h"
#include "kvtp/tool_runner.h"

namespace rpccalls {

using Bytes = std::vector<std::uint8_t>;

inline constexpr UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Least significant byte first: 0x1234 becomes 34 12 00 00. PutRecord and Get32 use the host's own
// layout, so words and records in one input agree only on a little-endian host.
inline void Put32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}
inline Bytes Words(std::initializer_list<std::uint32_t> words) {
  Bytes bytes;
  for (std::uint32_t word : words) Put32(bytes, word);
  return bytes;
}
// Copies the object representation, padding included, so the record has to be a flat one without
// pointers to owned data.
template <typename Record>
void PutRecord(Bytes& bytes, const Record& record) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&record);
  bytes.insert(bytes.end(), raw, raw + sizeof record);
}
// There is no bounds check here: the caller must know that at + 4 bytes are present. The memcpy
// lets the offset be unaligned.
inline std::uint32_t Get32(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}
using tooltest::Hex;

// The key lengths match the bytes filled, 20 and 24, and the two fill patterns differ so that
// swapped keys would show. Everything not set here stays zero.
inline SADescription Esp(std::uint32_t spi) {
  SADescription d{};
  d.index = {spi, {10, 0, 0, 1}, SA_TYPE_ESP};
  d.mode = SA_MODE_TUNNEL;
  d.ipsec.anti_replay = 1;
  d.ipsec.replay_window = 64;
  d.ipsec.authentication_algorithm = 2;
  d.ipsec.authentication_key_length = 20;
  std::memset(d.ipsec.authentication_key, 0xA5, 20);
  d.ipsec.cipher = 3;
  d.ipsec.cipher_key_length = 24;
  std::memset(d.ipsec.cipher_key, 0x5A, 24);
  d.ipsec.iv_length = 8;
  d.ipsec.alignment = 8;
  return d;
}

inline Selector Subnet(std::uint8_t third) {
  Selector s{};
  s.destination_kind = SELECTOR_SUBNET;
  s.destination[0] = 10;
  s.destination[1] = 1;
  s.destination[2] = third;
  s.destination[3] = 9;  // masked off when stored
  std::memset(s.destination_second, 255, 3);
  s.presence = SELECTOR_HAS_DESTINATION;
  return s;
}

struct Result {
  std::uint32_t handled;  // the handler's result: 1 reply, 0 close
  Bytes reply;
  // An empty reply yields 0xFFFFFFFF, so a closed connection can't pass for status 0. The word is
  // read natively: a big-endian E0 00 00 04 would come out as 0x040000E0.
  std::uint32_t status() const { return reply.size() >= 4 ? Get32(reply, 0) : 0xFFFFFFFFu; }
};

class RpcDatabaseCallsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(driver_.Register(), 0u);
    adapter_ = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
    ASSERT_EQ(driver_.CreateContext(adapter_, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
    context_ = EngineOf(adapter_->context);
    sad_ = IPSecEngine_handle(context_, EngineHandleKind::kSAD);
    spd_ = IPSecEngine_handle(context_, EngineHandleKind::kSPD);
    audit_ = IPSecEngine_handle(context_, EngineHandleKind::kAudit);
    events_ = IPSecEngine_handle(context_, EngineHandleKind::kEvents);
    fixup_ = IPSecEngine_handle(context_, EngineHandleKind::kFlowControl);
    ASSERT_NE(sad_, 0u);
    // The last argument 0 gives the native form; the big-endian tests pass 1, with an operations
    // table of their own.
    ASSERT_EQ(Q2ControlRPCServer_session_initialize(&session_, 0, nullptr, 0), 0u);
  }
  void TearDown() override {
    // The session ends while the engine still exists, because it may hold references to the
    // engine's records. A derived fixture that replaces session_ must end the earlier one itself.
    Q2ControlRPCServer_session_terminate(session_);
    EXPECT_EQ(driver_.Deregister(), 0u);
    EngineTest::TearDown();
  }

  // Runs the body as one more client: on its own thread's session, as the server gives each
  // connection its own. The client must have given back every reference it took.
  template <typename Body>
  void AsClient(Body body) {
    Q2ControlRPCSession* session = nullptr;
    ASSERT_EQ(Q2ControlRPCServer_session_initialize(&session, 0, nullptr, 0), 0u);
    client_session_ = session;
    // A failed ASSERT inside the body returns from the body only, so the session is still detached
    // and terminated below.
    body();
    EXPECT_EQ(session->held_records, 0u) << "references left with the client";
    client_session_ = nullptr;
    Q2ControlRPCServer_session_terminate(session);
  }

  Result Call(std::uint32_t call, const Bytes& input, std::uint32_t max_output = kRPCAreaSize) {
    // The connection's areas, kept per thread as the server keeps them per connection.
    thread_local Bytes in(kRPCAreaSize);
    thread_local Bytes out(kRPCAreaSize);
    Q2ControlRPCSession* session = client_session_ != nullptr ? client_session_ : session_;
    // The input must fit in kRPCAreaSize. Bytes of earlier, longer inputs remain behind it, and
    // only the size passed on tells the handler where this one ends.
    std::copy(input.begin(), input.end(), in.begin());
    std::fill_n(out.begin(), 0x1000, 0xEE);  // bytes a reply leaves unwritten show up
    std::uint32_t length = 0xDEAD;
    Result result;
    result.handled = Q2ControlRPCServer_process(session, call, in.data(), static_cast<std::uint32_t>(input.size()),
                                                out.data(), max_output, &length);
    // With any other result the reply stays empty and length is not looked at.
    if (result.handled == 1) result.reply.assign(out.begin(), out.begin() + length);
    return result;
  }

  // Call 32 with the return-entry flag: the entry's handle.
  std::uint32_t InsertSa(const SADescription& description, std::uint32_t cookie = 7) {
    // The input is in native form, so the session Call picks must be a native one; a big-endian
    // test first points client_session_ at its native session.
    Bytes input = Words({sad_, 1});
    PutRecord(input, description);
    Put32(input, cookie);
    Put32(input, 0);
    Result r = Call(32, input);
    EXPECT_EQ(r.status(), 0u) << Hex(r.reply);
    return r.reply.size() == 336 ? Get32(r.reply, 328) : 0;
  }
  // Call 48 with the flag set: the entry's handle.
  std::uint32_t InsertPolicy(std::uint32_t direction, const Selector& selector, std::uint32_t action,
                             std::uint32_t after = 0) {
    Bytes input = Words({spd_, 1, direction});
    PutRecord(input, selector);
    Put32(input, action);
    Put32(input, 0x1234);
    Put32(input, after);
    Result r = Call(48, input);
    // A refused insertion has a reply of another size and gives 0, which the caller has to check,
    // as no expectation fails here.
    return r.reply.size() == 80 ? Get32(r.reply, 72) : 0;
  }
  static Bytes BundleInput(std::uint32_t spd, std::uint32_t flag, std::uint32_t entry, std::uint32_t count,
                           std::uint32_t after = 0) {
    Bytes input = Words({spd, flag, entry});
    PutRecord(input, Subnet(2));
    Put32(input, after);
    Put32(input, 0x77);
    Put32(input, count);
    // The references written always match count, with SPIs counting up from 0x1000: a count of 3
    // gives 0x1000, 0x1001 and 0x1002.
    for (std::uint32_t i = 0; i < count; ++i) {
      sa_index index{0x1000 + i, {10, 0, 0, 1}, SA_TYPE_ESP};
      PutRecord(input, index);
    }
    return input;
  }
  // Asks the engine directly instead of through a call, so reading the counters adds nothing to
  // the session's held records.
  SPDStatistics SpdStatistics() {
    SPDStatistics s{};
    SPD_get_statistics(context_->spd, &s);
    return s;
  }
  SADStatistics SadStatistics() {
    SADStatistics s{};
    SAD_get_statistics(context_->sad, &s);
    return s;
  }
  // Empties the queue so that the next event fetched is one the test added itself; the first
  // nonzero result ends the loop.
  void DrainEvents() {
    EngineEvent event{};
    while (EventEngine_get_next_event(context_->events, &event) == 0) {
    }
  }

  FakeDriver driver_;
  FakeAdapter* adapter_ = nullptr;
  IPSecEngineContext* context_ = nullptr;
  Q2ControlRPCSession* session_ = nullptr;
  // Null makes Call use session_. Being static, it outlives the test object, so whoever sets it
  // must reset it before that session is terminated; each new thread starts with null.
  inline static thread_local Q2ControlRPCSession* client_session_ = nullptr;
  std::uint32_t sad_ = 0, spd_ = 0, audit_ = 0, events_ = 0, fixup_ = 0;
};

}  // namespace rpccalls
