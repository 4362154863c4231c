// What the tunnel set-up's tests share: a set-up object without a run of its own, the service's
// policy store (empty) to hold its filter entries and global values, and a sleep of the base
// library that only counts what the set-up thread would have waited.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "policystore_fixture.h"
#include "q2ike/util/filterentry.h"
#include "q2ike/util/otherinfo.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"

namespace clienttest {

// A set-up whose run the test does not use: the operations are called directly.
class BareSetup : public Q2TunnelSetup {
 public:
  using Q2TunnelSetup::Q2TunnelSetup;
  StatusCode Run() override { return 0; }
  using Q2TunnelSetup::CleanUpNortelSplitTunnelRouteTable;
  using Q2TunnelSetup::CleanUpVNICRouteTable;
  using Q2TunnelSetup::FixUpNortelSplitTunnelRouteTable;
  using Q2TunnelSetup::FixUpVNICRouteTable;
};

// The waits the base library was asked for, in milliseconds, in order; they return at once.
class CountedSleep {
 public:
  // The list is static and outlives each counter, so it is emptied here; otherwise a test would
  // find the waits of the one before it.
  CountedSleep() { previous_ = SetSleepFunction(&Record); Waits().clear(); }
  ~CountedSleep() { SetSleepFunction(previous_); }
  // A copy would put the previous sleep function back when destroyed, while the first object is
  // still meant to be counting.
  CountedSleep(const CountedSleep&) = delete;
  CountedSleep& operator=(const CountedSleep&) = delete;

  // The sleep hook is a plain function with no object to reach, so the list and its lock live in
  // static functions.
  static std::vector<DWORD>& Waits() {
    static std::vector<DWORD> waits;
    return waits;
  }
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  // Swaps the list out under the lock, so a second call gives only what came after the first:
  // waits of 100 and 200 give {100, 200}, then an empty list.
  static std::vector<DWORD> Take() {
    std::lock_guard<std::mutex> hold(Lock());
    std::vector<DWORD> taken;
    taken.swap(Waits());
    return taken;
  }

 private:
  static void Record(DWORD milliseconds) {
    {
      std::lock_guard<std::mutex> hold(Lock());
      Waits().push_back(milliseconds);
    }
    // The wait takes no time, so a thread that polls in a loop would spin; yielding, with the lock
    // already released, gives the other threads a turn.
    std::this_thread::yield();
  }
  SleepFunction previous_ = nullptr;
};

class TunnelStoreTest : public PolicyStoreTest {
 protected:
  void SetUp() override {
    // The flag has to be in place before the base set-up runs, because that is where the store is
    // made.
    loadDefaults_ = false;
    PolicyStoreTest::SetUp();
    // A fatal assertion in the base leaves only the base's function, so the failure is checked
    // here before store_ is used.
    if (HasFatalFailure()) return;
    setup_ = std::make_unique<BareSetup>(true, nullptr, TRefPointer<C_TunnelSystem>());
    setup_->m_rpPolicyStore = TRefPointer<C_PolicyStoreBase>(store_.Get());
    ASSERT_EQ(setup_->m_sConnectionName.Assign(TStringRef("Office")), MSUCCESS);
  }
  void TearDown() override {
    // The set-up holds a reference to the store, so it goes before the base takes the store down.
    setup_.reset();
    PolicyStoreTest::TearDown();
  }

  // A failed assertion leaves only this helper; the calling test goes on unless it checks for the
  // failure itself.
  void Store(C_NamedObject* object, StatusCode status) {
    ASSERT_EQ(status, MSUCCESS);
    ASSERT_EQ(StoreNamedObject(*store_, TRefPointer<C_NamedObject>(object)), MSUCCESS);
  }
  // The prefix is the connection name given in SetUp. A number of 0 is left out: ("IPSec Split
  // Tunnel Filter Entry", 2) ends in "Entry2", and with 0 it ends in "Entry".
  static std::string EntryName(const char* text, int n) {
    return std::string("Office_") + text + (n != 0 ? std::to_string(n) : std::string());
  }
  void SplitSubnet(int n, const IPAddress& address, const IPAddress& mask) {
    StatusCode s = MSUCCESS;
    Store(new C_FilterEntryIPv4Subnet(s, TStringRef(EntryName("IPSec Split Tunnel Filter Entry", n).c_str()), false,
                                      true, address, mask, 0),
          s);
  }
  void SplitHost(int n, const IPAddress& address) {
    StatusCode s = MSUCCESS;
    Store(new C_FilterEntryIPv4Address(s, TStringRef(EntryName("IPSec Split Tunnel Filter Entry", n).c_str()), false,
                                       true, address, 0),
          s);
  }
  // The caller passes the middle of the name, so one helper can write ranges for more than one
  // kind of entry.
  void SplitRange(int n, const char* text, const IPAddress& start, const IPAddress& end) {
    StatusCode s = MSUCCESS;
    Store(new C_FilterEntryIPv4Range(s, TStringRef(EntryName(text, n).c_str()), false, true, start, end, 0), s);
  }
  void NortelSubnet(int n, const IPAddress& address, const IPAddress& mask) {
    StatusCode s = MSUCCESS;
    Store(new C_FilterEntryIPv4SubnetV2(s,
                                        TStringRef(EntryName("IPSec Nortel Split Tunnel Filter Entry", n).c_str()),
                                        false, true, address, mask, false, 0),
          s);
  }
  void SourceAddress(const IPAddress& address) {
    StatusCode s = MSUCCESS;
    Store(new C_FilterEntryIPv4Address(s, TStringRef(EntryName("IPSec Tunnel Source Filter Entry", 0).c_str()), false,
                                       false, address, 0),
          s);
  }
  // The bytes are stored as given, so the caller chooses the byte order of a number.
  void Global(const std::string& name, const std::vector<std::uint8_t>& value) {
    StatusCode s = MSUCCESS;
    const std::string full = std::string(kVPNClientObjectPrefix) + name;
    Store(new C_OtherInfo(s, TStringRef(full.c_str()),
                          ConstByteArray(value.data(), static_cast<std::uint32_t>(value.size())), 0),
          s);
  }

  std::unique_ptr<BareSetup> setup_;
};

}  // namespace clienttest
