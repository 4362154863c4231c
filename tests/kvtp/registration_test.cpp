// Interface-driver registration, the engine table's slots and the engine's reference count.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "kvtp/engine_context.h"
#include "kvtp/interface_driver.h"
#include "kvtp/device/stream_interface.h"

namespace {

const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

using RegistrationTest = EngineTest;

TEST_F(RegistrationTest, RefusalsLeaveTheReferenceCountAsItWas) {
  struct Case {
    const char* what;
    // Damages one good descriptor. The lambdas capture nothing, so they convert to this plain
    // function pointer.
    void (*spoil)(KVIPSecInterfaceDriverDescriptor&);
    std::uint32_t status;
  };
  const Case cases[] = {
      {"version 1.1", [](KVIPSecInterfaceDriverDescriptor& d) { d.minor_version = 1; }, 0xC0010004u},
      {"version 2.0", [](KVIPSecInterfaceDriverDescriptor& d) { d.major_version = 2; }, 0xC0010004u},
      {"version 0.0", [](KVIPSecInterfaceDriverDescriptor& d) { d.major_version = 0; }, 0xC0010004u},
      {"no AllocatePacket", [](KVIPSecInterfaceDriverDescriptor& d) { d.AllocatePacket = nullptr; }, 0xC0010005u},
      {"no FreePacket", [](KVIPSecInterfaceDriverDescriptor& d) { d.FreePacket = nullptr; }, 0xC0010005u},
      {"no AllocateBuffer", [](KVIPSecInterfaceDriverDescriptor& d) { d.AllocateBuffer = nullptr; }, 0xC0010005u},
      {"no FreeBuffer", [](KVIPSecInterfaceDriverDescriptor& d) { d.FreeBuffer = nullptr; }, 0xC0010005u},
      {"no QueryInformation", [](KVIPSecInterfaceDriverDescriptor& d) { d.QueryInformation = nullptr; }, 0xC0010005u},
      {"no IndicateStatus", [](KVIPSecInterfaceDriverDescriptor& d) { d.IndicateStatus = nullptr; }, 0xC0010005u},
      {"no IndicateReceive", [](KVIPSecInterfaceDriverDescriptor& d) { d.IndicateReceive = nullptr; }, 0xC0010005u},
      {"no ReturnPacket", [](KVIPSecInterfaceDriverDescriptor& d) { d.ReturnPacket = nullptr; }, 0xC0010005u},
      {"no SendPacket", [](KVIPSecInterfaceDriverDescriptor& d) { d.SendPacket = nullptr; }, 0xC0010005u},
      {"no SendComplete", [](KVIPSecInterfaceDriverDescriptor& d) { d.SendComplete = nullptr; }, 0xC0010005u},
      // The version is checked before the callbacks.
      {"version 1.1, no SendComplete",
       [](KVIPSecInterfaceDriverDescriptor& d) {
         d.minor_version = 1;
         d.SendComplete = nullptr;
       },
       0xC0010004u},
  };
  // held is also the reference count expected after each refusal. At 0 a refused registration must
  // leave the engine unreferenced; at 1 it must not take away the stream device's reference.
  for (int held : {0, 1}) {  // with no other reference, and with the stream device holding one
    if (held) {
      ASSERT_EQ(KVI_Init(0), kStreamDeviceContext);
    }
    for (const Case& c : cases) {
      // A fresh descriptor for each case keeps one case's damage out of the next.
      KVIPSecInterfaceDriverDescriptor descriptor = FakeDriver::Descriptor();
      c.spoil(descriptor);
      // The handle starts non-null and the version at 0, so the checks below prove that a refused
      // call still clears the handle and reports version 8.
      KVIPSecEngineHandle handle = reinterpret_cast<KVIPSecEngineHandle>(1);
      UINT version = 0;
      EXPECT_EQ(KVIPSecRegisterInterfaceDriver(&descriptor, &handle, &version), c.status) << c.what;
      EXPECT_EQ(handle, nullptr) << c.what;
      EXPECT_EQ(version, 8u) << c.what;
      EXPECT_EQ(driver_engine_references(), held) << c.what;
    }
    if (held) {
      // The stream device's reference is given back here, so the test leaves none behind.
      EXPECT_TRUE(KVI_Deinit(0));
    }
  }
}

TEST_F(RegistrationTest, NullArgumentsAreRefusedAndNothingIsWritten) {
  KVIPSecInterfaceDriverDescriptor descriptor = FakeDriver::Descriptor();
  // The values 1 and 99 are markers. Unlike a bad descriptor, which clears the handle and reports
  // the version, a null argument must leave both outputs as they were, even when only one of the
  // three is null.
  KVIPSecEngineHandle handle = reinterpret_cast<KVIPSecEngineHandle>(1);
  UINT version = 99;
  EXPECT_EQ(KVIPSecRegisterInterfaceDriver(nullptr, &handle, &version), 0xC0010015u);
  EXPECT_EQ(KVIPSecRegisterInterfaceDriver(&descriptor, nullptr, &version), 0xC0010015u);
  EXPECT_EQ(KVIPSecRegisterInterfaceDriver(&descriptor, &handle, nullptr), 0xC0010015u);
  EXPECT_EQ(handle, reinterpret_cast<KVIPSecEngineHandle>(1));
  EXPECT_EQ(version, 99u);
  EXPECT_EQ(driver_engine_references(), 0);
}

TEST_F(RegistrationTest, RecordAllocationFailureGivesTheReferenceBack) {
  KVIPSecInterfaceDriverDescriptor descriptor = FakeDriver::Descriptor();
  KVIPSecEngineHandle handle = reinterpret_cast<KVIPSecEngineHandle>(1);
  UINT version = 0;
  ASSERT_EQ(KVI_Init(0), kStreamDeviceContext);  // the module is up, so only the record is allocated
  // With 0 the very next allocation fails, and -1 lifts the failure again. The status is kept in a
  // variable so that this happens before any check runs.
  ndis::FailMemoryAllocationsAfter(0);
  std::uint32_t status = KVIPSecRegisterInterfaceDriver(&descriptor, &handle, &version);
  ndis::FailMemoryAllocationsAfter(-1);
  EXPECT_EQ(status, static_cast<std::uint32_t>(NDIS_STATUS_RESOURCES));
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(version, 8u);
  // The one left is the stream device's. The failed registration's own reference is gone, and
  // KVI_Deinit then returns the last.
  EXPECT_EQ(driver_engine_references(), 1);
  KVI_Deinit(0);
}

TEST_F(RegistrationTest, TwoDriversShareOneEngineStart) {
  FakeDriver first, second;
  ASSERT_EQ(first.Register(), 0u);
  EXPECT_EQ(first.Version(), 8u);
  ASSERT_NE(first.Handle(), nullptr);
  ASSERT_EQ(second.Register(), 0u);
  EXPECT_EQ(first.Table(), second.Table());  // one table for all drivers
  // Each registration counts once, even though the engine is shared, so the drivers may leave in
  // any order and the last one out stops it.
  EXPECT_EQ(driver_engine_references(), 2);
  EXPECT_EQ(first.Deregister(), 0u);
  EXPECT_EQ(driver_engine_references(), 1);  // still running
  EXPECT_EQ(second.Deregister(), 0u);
  EXPECT_EQ(driver_engine_references(), 0);  // stopped, tick thread ended
}

TEST_F(RegistrationTest, StopWithDriversStillRegisteredLeavesTheCountAtZero) {
  FakeDriver driver;
  ASSERT_EQ(driver.Register(), 0u);
  FakeAdapter* adapter = driver.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
  ASSERT_EQ(driver.CreateContext(adapter, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
  // A stop that the driver did not make: its registration goes, but no second reference is given
  // back for it, so the count does not go below zero.
  driver_engine_stop();
  EXPECT_EQ(driver_engine_references(), 0);
  driver_engine_stop();  // nothing left to give back
  EXPECT_EQ(driver_engine_references(), 0);
  // The adapter context was never destroyed by the driver, so the stop has to release it too,
  // along with whatever packets it took from the driver.
  EXPECT_EQ(os_allocation_total(), 0u);
  EXPECT_EQ(driver.PacketsInUse(), 0u);

  // Later registrations work.
  FakeDriver later;
  // A count of 1 after this shows that the engine starts again from zero, with nothing carried
  // over from the stopped run.
  ASSERT_EQ(later.Register(), 0u);
  EXPECT_EQ(driver_engine_references(), 1);
  EXPECT_EQ(later.Deregister(), 0u);
}

TEST_F(RegistrationTest, SlotsRefuseBadHandlesAndAdaptersOfOtherDrivers) {
  FakeDriver first, second;
  ASSERT_EQ(first.Register(), 0u);
  ASSERT_EQ(second.Register(), 0u);
  FakeAdapter* adapter = first.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
  ASSERT_EQ(first.CreateContext(adapter, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
  const KVIPSecEngineTable* table = first.Table();
  // A handle that does not own the adapter, a bogus handle and a null argument all get this one
  // status, the same that registration gives for null arguments.
  const std::uint32_t invalid = 0xC0010015u;

  // The first driver's adapter through the second driver's handle.
  EXPECT_EQ(table->driver_destroy_adapter_context(second.Handle(), adapter->context), invalid);
  // This frame goes through several refused calls and stays the test's own throughout, so one
  // frame serves them all and is freed once at the end.
  PNDIS_PACKET frame = first.MakeFrame(std::vector<UCHAR>(60, 0));
  EXPECT_EQ(table->driver_receive_from_adapter(second.Handle(), adapter->context, frame, nullptr), invalid);
  EXPECT_EQ(table->driver_send_from_stack(second.Handle(), adapter->context, frame, nullptr), invalid);
  table->driver_indicate_receive_complete(second.Handle(), adapter->context, frame);  // does nothing
  table->driver_send_down_complete(second.Handle(), adapter->context, frame, 0);
  // The two completion slots give no status to check, so their effect is looked for in the
  // driver's records. A refused frame that was also returned or completed would have two owners.
  EXPECT_TRUE(first.Returned().empty());
  EXPECT_TRUE(first.Completed().empty());

  // A handle that is not one, and null arguments.
  // Memory that is not a driver record, with room around the handle for a whole record.
  std::uint64_t notARecord[64] = {};
  // Element 32 is 256 bytes into the 512-byte array, which leaves 256 bytes on either side for a
  // check that reads around the handle.
  auto bogus = reinterpret_cast<KVIPSecEngineHandle>(&notARecord[32]);
  EXPECT_EQ(table->driver_deregister(nullptr), invalid);
  EXPECT_EQ(table->driver_deregister(bogus), invalid);
  InterfaceAdapterContext* made = nullptr;
  NDIS_STRING name;
  NdisInitUnicodeString(&name, u"eth1");
  // The name and adapter are good in this call, so the refusal can come only from the handle. The
  // next two calls use a good handle with one null argument each.
  EXPECT_EQ(table->driver_create_adapter_context(bogus, 0, &name, adapter, &made), invalid);
  EXPECT_EQ(table->driver_create_adapter_context(first.Handle(), 0, nullptr, adapter, &made), invalid);
  EXPECT_EQ(table->driver_create_adapter_context(first.Handle(), 0, &name, adapter, nullptr), invalid);
  EXPECT_EQ(table->driver_receive_from_adapter(first.Handle(), nullptr, frame, nullptr), invalid);

  // Nothing changed: the adapter still works for its own driver.
  EXPECT_EQ(first.DestroyContext(adapter), 0u);
  first.Free(frame);
  EXPECT_EQ(first.Deregister(), 0u);
  EXPECT_EQ(second.Deregister(), 0u);
}

TEST_F(RegistrationTest, DeregisterDestroysTheAdaptersStillOpen) {
  FakeDriver driver;
  ASSERT_EQ(driver.Register(), 0u);
  for (int i = 0; i < 3; ++i) {
    // The last byte differs per adapter, so the three have separate hardware addresses, and the
    // names run from eth0 to eth2.
    UCHAR mac[6] = {0, 1, 2, 3, 4, static_cast<UCHAR>(i)};
    FakeAdapter* adapter = driver.AddAdapter(KVIPSEC_MEDIUM_802_3, mac);
    ASSERT_EQ(driver.CreateContext(adapter, KVIPSEC_MEDIUM_802_3, u"eth" + std::u16string(1, u'0' + i)), 0u);
  }
  // No context was destroyed beforehand, so deregistering has to close all three before the
  // engine's last reference goes.
  EXPECT_EQ(driver.Deregister(), 0u);
  EXPECT_EQ(driver_engine_references(), 0);
}

TEST_F(RegistrationTest, StreamInterfaceHoldsAnEngineReference) {
  EXPECT_EQ(KVI_Init(0), kStreamDeviceContext);
  EXPECT_EQ(driver_engine_references(), 1);
  EXPECT_EQ(KVI_Open(kStreamDeviceContext, 0, 0), kStreamOpenContext);
  // The stream calls are stubs to their callers: with a null buffer and a length of 10, reading
  // and writing both report 0 bytes.
  EXPECT_EQ(KVI_Read(kStreamOpenContext, nullptr, 10), 0u);
  EXPECT_EQ(KVI_Write(kStreamOpenContext, nullptr, 10), 0u);
  // All bits set is the failure value of a seek, as opposed to position 0.
  EXPECT_EQ(KVI_Seek(kStreamOpenContext, 0, 0), 0xFFFFFFFFu);
  for (DWORD code : {0u, 1u, 2u, 0x12345678u}) EXPECT_FALSE(KVI_IOControl(kStreamOpenContext, code, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(KVI_Close(kStreamOpenContext), 0);
  // Deinit gets the device context here and 0 in the refusal test, and succeeds with either. The
  // count of 0 afterwards shows that opening and closing the stream left no reference of their
  // own.
  EXPECT_TRUE(KVI_Deinit(kStreamDeviceContext));
  EXPECT_EQ(driver_engine_references(), 0);
}

}  // namespace
