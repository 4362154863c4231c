// Shared pieces of the policy store's tests: a device root with the store's folder and the
// module log, the crypto library, the IKE system's event queue, and the store opened on them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcrypto/cryptolib.h"
#include "mlib/mlib_test_support.h"
#include "mlib/module.h"
#include "q2ike/database/policystore.h"
#include "q2ike/system/eventqueue.h"

namespace policystoretest {

using Bytes = std::vector<std::uint8_t>;

// Bytes step by 11 and wrap at 256: seed 1 gives 1, 12, 23 and so on up to 254 at index 23, then
// 9. Two different seeds differ in each of the 32 bytes, so MakeKey(2) serves as a wrong key for a
// store made with MakeKey(1).
inline Bytes MakeKey(std::uint8_t seed) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 11 * i);
  return key;
}
inline ConstByteArray View(const Bytes& bytes) { return ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())); }

// One configuration-error event as a client reads it.
struct Event {
  // The object is the name the error is about and the parent the one that refers to it. An
  // endpoint "dialup" naming a missing identity "gone" gives code 1, object "gone", parent
  // "dialup".
  std::uint32_t code;
  std::string object;
  std::string parent;
};

class PolicyStoreTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    // The base comes first because root_ is used below. The module path and the created folder
    // must agree, since StorePath expects the store file in the module's folder under that root.
    DeviceRootTest::SetUp();
    StartLog(LOG_LEVEL_ALL);
    ASSERT_GE(SetModulePath("/store/kvike.exe"), 0);
    std::filesystem::create_directories(root_ + "/store");
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    StatusCode status = MSUCCESS;
    queue_ = new EventQueue(status, EventQueue::kDefaultCapacity);
    ASSERT_EQ(status, MSUCCESS);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the queue goes first, then the crypto library, then the device
    // root.
    queue_.Reset();
    mCrypto::CryptoLib::Terminate();
    DeviceRootTest::TearDown();
  }

  std::string StorePath(const std::string& name = "VPNIKE_test") const { return root_ + "/store/" + name + ".ssf"; }

  // Opens the store "VPNIKE_test"; status and reason are the creation's.
  TRefPointer<C_PolicyStore> Open(StatusCode& status, E_SecureStoreErrorReason& reason, bool startClean = true,
                                  const Bytes& key = MakeKey(1)) {
    TRefPointer<C_PolicyStore> store;
    // The store is returned even if creation failed, so callers judge by status and reason, not by
    // the pointer.
    C_PolicyStore::Create(status, reason, store, TStringRef("VPNIKE_test"), View(key), queue_,
                          static_cast<std::uint8_t>(startClean));
    return store;
  }
  TRefPointer<C_PolicyStore> OpenOk(bool startClean = true, const Bytes& key = MakeKey(1)) {
    StatusCode status = MSUCCESS;
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    TRefPointer<C_PolicyStore> store = Open(status, reason, startClean, key);
    EXPECT_EQ(status, MSUCCESS) << "reason " << reason;
    // Turns a failed creation into null. The expectation above doesn't stop the test, hence the
    // ASSERT_TRUE on the result in the callers.
    return status >= 0 ? store : TRefPointer<C_PolicyStore>();
  }

  // Takes every queued event out of the queue.
  std::vector<Event> Events() {
    // A negative status from Pop is taken as the end of the queue. Since reading empties it, tests
    // call this once just to discard earlier events. The names are copied into strings and so
    // outlive the event.
    std::vector<Event> events;
    for (;;) {
      StatusCode status = MSUCCESS;
      TRefPointer<C_IKEEvent> event;
      queue_->Pop(status, event);
      if (status < 0) return events;
      EXPECT_EQ(event->GetType(), static_cast<std::uint32_t>(IKE_EVENT_INVALID_POLICY_STORE));
      auto* invalid = static_cast<C_InvalidPolicyStoreEvent*>(event.Get());
      events.push_back({invalid->ErrorCode(), invalid->Object().CStr(), invalid->Parent().CStr()});
    }
  }

  // Writes the named store file holding only a version record major.minor.
  static void WriteVersion(std::uint32_t major, std::uint32_t minor, const char* name, const Bytes& key) {
    StatusCode status = MSUCCESS;
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    TRefPointer<C_SecureStore> secure;
    C_SecureStore::Open(status, reason, secure, View(key), TStringRef(name), true);
    ASSERT_EQ(status, MSUCCESS);
    // Both numbers are stored highest byte first: 7.1 becomes 0 0 0 7 0 0 0 1. The record goes
    // under the default SSID, where the policy store looks for its version.
    const std::uint8_t record[8] = {static_cast<std::uint8_t>(major >> 24), static_cast<std::uint8_t>(major >> 16),
                                    static_cast<std::uint8_t>(major >> 8),  static_cast<std::uint8_t>(major),
                                    static_cast<std::uint8_t>(minor >> 24), static_cast<std::uint8_t>(minor >> 16),
                                    static_cast<std::uint8_t>(minor >> 8),  static_cast<std::uint8_t>(minor)};
    secure->Put(status, SSID(), ConstByteArray(record, 8), true);
    ASSERT_EQ(status, MSUCCESS);
    secure->Commit(status);
    ASSERT_EQ(status, MSUCCESS);
  }

  static E_PolicyStoreState Validate(C_PolicyStore& store) {
    // Starts at a failure value so that a call that never sets it is noticed. Status tells whether
    // the check ran, state what it found: an invalid policy still comes with MSUCCESS.
    StatusCode status = -1;
    E_PolicyStoreState state = POLICY_STORE_NOT_LOADED;
    store.ValidatePolicyStoreConfiguration(status, state);
    EXPECT_EQ(status, MSUCCESS);
    return state;
  }

  TRefPointer<EventQueue> queue_;
};

}  // namespace policystoretest
