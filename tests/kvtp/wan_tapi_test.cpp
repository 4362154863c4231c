// The TAPI line's requests under the RAS stand-in: each request's shortest buffer, the answers
// of the queries (capabilities with their strings where the total size allows, identities, call
// and line status), the sets and their refusals, offsets and sizes that reach past the buffer
// given, the incoming-call path and the call timer's three periods on the layer's manual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "coredll/registry.h"
#include "engine_fixture.h"
#include "kvtp/device/stream_interface.h"
#include "kvtp/device/wan_miniport.h"
#include "tools/kvdevhost/wan_host.h"

namespace {

// Sends TAPI requests to an opened line and checks the outcome in the request's own bytes, in the
// events the host has collected and in the call timer's due time. Raw records in byte vectors go
// through Query or host_.Set where sizes and offsets matter; host_ methods such as MakeCall and
// Answer carry out whole operations. One handle from Line() serves as line and call alike. A call
// is closed before the test starts another, and time moves only through clock_.Advance. kShort is
// expected both for a record that is too short and for data reaching past the buffer.
constexpr NDIS_STATUS kShort = NdisStatus(0xC0010014u);

// Each key gets the same non-null marker handle, because these tests do not look at how often or
// for what the device is activated.
HANDLE Activate(LPCWSTR, DWORD) { return reinterpret_cast<HANDLE>(0x1234); }

// Leaves each test with the provider initialised and the line open, but without a call and with no
// status mask set.
class WanTapiTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\KVTP\\Parms", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegCloseKey(key);
    driver_forget_stream_device();
    coredll::SetDeviceManager(Activate);
    ASSERT_EQ(DriverEntry(host_.DriverObject(), nullptr), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(host_.Initialize(u"Comm\\KVTP\\Parms"), NDIS_STATUS_SUCCESS);
    // RaiseDeviceState on the host now leads to the miniport's own event function, the same one
    // that the timer test calls directly at its end.
    host_.SetDeviceStateRaiser(WanMiniport_device_state_event);
    ASSERT_EQ(host_.ProviderInitialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(host_.Open(), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    host_.Halt();
    host_.Unload();
    coredll::SetDeviceManager(nullptr);
    driver_forget_stream_device();
    EngineTest::TearDown();
  }
  HDRV_LINE Line() { return WanMiniport_line(host_.AdapterContext()); }
  // A request of `size` bytes starting with the record; its status.
  template <typename Record>
  NDIS_STATUS Query(NDIS_OID oid, std::vector<UCHAR>& bytes) {
    ULONG written = 0;
    // Cleared first, so that a test reads the size from this request and not one left by an
    // earlier request. The written count is dropped.
    needed_ = 0;
    return host_.Query(oid, bytes.data(), static_cast<ULONG>(bytes.size()), &written, &needed_);
  }
  template <typename Record>
  static Record* As(std::vector<UCHAR>& bytes) {
    // The pointer leads into the vector's own storage: a field set through it is part of the next
    // request, and the answer is read at the same place. Resizing the vector could invalidate it.
    return reinterpret_cast<Record*>(bytes.data());
  }
  // Picks from the host's whole event log, in order, so counts add up over a test: the second
  // incoming call shows as two LINE_NEWCALL events.
  std::vector<NDIS_TAPI_EVENT> EventsOf(ULONG message) {
    std::vector<NDIS_TAPI_EVENT> out;
    for (const NDIS_TAPI_EVENT& e : host_.Events())
      if (e.ulMsg == message) out.push_back(e);
    return out;
  }
  // The call timer's due time from now, or -1 when it is not armed.
  long long TimerDue() {
    PNDIS_MINIPORT_TIMER timer = WanMiniport_call_timer(Line());
    if (!timer->Armed) return -1;
    // Both times are made signed before the subtraction, so a due time already passed comes out
    // negative and does not wrap round.
    return static_cast<long long>(timer->DueMs) - static_cast<long long>(clock_.NowMs());
  }

  kvdevhost::WanHost host_;
  ULONG needed_ = 0;
};

// Sends each record one byte short and filled with zeros. As the handles in it are zero too,
// getting the length status shows that the length is checked before the handle.
TEST_F(WanTapiTest, EveryRequestRefusesABufferOneByteShort) {
  struct Case {
    NDIS_OID oid;
    bool query;
    ULONG host;  // this host's record, 8-byte handles
    ULONG four;  // the record with 4-byte handles
  };
  const Case cases[] = {
      {OID_TAPI_CONFIG_DIALOG, true, sizeof(NDIS_TAPI_CONFIG_DIALOG), 28},
      {OID_TAPI_DEV_SPECIFIC, true, sizeof(NDIS_TAPI_DEV_SPECIFIC), 24},
      {OID_TAPI_GET_ADDRESS_CAPS, true, sizeof(NDIS_TAPI_GET_ADDRESS_CAPS), 244},
      {OID_TAPI_GET_ADDRESS_ID, true, sizeof(NDIS_TAPI_GET_ADDRESS_ID), 24},
      {OID_TAPI_GET_ADDRESS_STATUS, true, sizeof(NDIS_TAPI_GET_ADDRESS_STATUS), 76},
      {OID_TAPI_GET_CALL_ADDRESS_ID, true, sizeof(NDIS_TAPI_GET_CALL_ADDRESS_ID), 12},
      {OID_TAPI_GET_CALL_INFO, true, sizeof(NDIS_TAPI_GET_CALL_INFO), 352},
      {OID_TAPI_GET_CALL_STATUS, true, sizeof(NDIS_TAPI_GET_CALL_STATUS), 44},
      {OID_TAPI_GET_DEV_CAPS, true, sizeof(NDIS_TAPI_GET_DEV_CAPS), 304},
      {OID_TAPI_GET_DEV_CONFIG, true, sizeof(NDIS_TAPI_GET_DEV_CONFIG), 40},
      {OID_TAPI_GET_EXTENSION_ID, true, sizeof(NDIS_TAPI_GET_EXTENSION_ID), 24},
      {OID_TAPI_GET_ID, true, sizeof(NDIS_TAPI_GET_ID), 52},
      {OID_TAPI_GET_LINE_DEV_STATUS, true, sizeof(NDIS_TAPI_GET_LINE_DEV_STATUS), 84},
      {OID_TAPI_NEGOTIATE_EXT_VERSION, true, sizeof(NDIS_TAPI_NEGOTIATE_EXT_VERSION), 20},
      {OID_TAPI_ACCEPT, false, sizeof(NDIS_TAPI_ACCEPT), 16},
      {OID_TAPI_ANSWER, false, sizeof(NDIS_TAPI_ANSWER), 16},
      {OID_TAPI_CONDITIONAL_MEDIA_DETECTION, false, sizeof(NDIS_TAPI_CONDITIONAL_MEDIA_DETECTION), 192},
      {OID_TAPI_DIAL, false, sizeof(NDIS_TAPI_DIAL), 16},
      {OID_TAPI_SECURE_CALL, false, sizeof(NDIS_TAPI_SECURE_CALL), 8},
      {OID_TAPI_SELECT_EXT_VERSION, false, sizeof(NDIS_TAPI_SELECT_EXT_VERSION), 12},
      {OID_TAPI_SEND_USER_USER_INFO, false, sizeof(NDIS_TAPI_SEND_USER_USER_INFO), 16},
      {OID_TAPI_SET_APP_SPECIFIC, false, sizeof(NDIS_TAPI_SET_APP_SPECIFIC), 12},
      {OID_TAPI_SET_CALL_PARAMS, false, sizeof(NDIS_TAPI_SET_CALL_PARAMS), 40},
      {OID_TAPI_SET_DEFAULT_MEDIA_DETECTION, false, sizeof(NDIS_TAPI_SET_DEFAULT_MEDIA_DETECTION), 12},
      {OID_TAPI_SET_DEV_CONFIG, false, sizeof(NDIS_TAPI_SET_DEV_CONFIG), 24},
      {OID_TAPI_SET_MEDIA_MODE, false, sizeof(NDIS_TAPI_SET_MEDIA_MODE), 12},
      {OID_TAPI_SET_STATUS_MESSAGES, false, sizeof(NDIS_TAPI_SET_STATUS_MESSAGES), 16},
  };
  for (const Case& c : cases) {
    EXPECT_GE(c.host, c.four) << std::hex << c.oid;
    std::vector<UCHAR> bytes(c.host - 1);
    // Started at 7, so that the zero expected below must have been stored by the request.
    ULONG done = 7;
    ULONG needed = 0;
    NDIS_STATUS status = c.query ? host_.Query(c.oid, bytes.data(), c.host - 1, &done, &needed)
                                 : host_.Set(c.oid, bytes.data(), c.host - 1, &done, &needed);
    EXPECT_EQ(status, kShort) << std::hex << c.oid;
    EXPECT_EQ(needed, c.host) << std::hex << c.oid;
    EXPECT_EQ(done, 0u) << std::hex << c.oid;
  }
  // The one query OID and the set OIDs outside the tables.
  std::vector<UCHAR> bytes(400);
  ULONG done = 0, needed = 0;
  // With 400 bytes offered, the refusals are about the OID: a set OID sent as a query, a query OID
  // sent as a set, and one that is in neither table.
  EXPECT_EQ(host_.Query(OID_TAPI_CONDITIONAL_MEDIA_DETECTION, bytes.data(), 400, &done, &needed),
            NDIS_STATUS_INVALID_OID);
  EXPECT_EQ(host_.Set(OID_TAPI_GET_DEV_CAPS, bytes.data(), 400, &done, &needed), NDIS_STATUS_INVALID_OID);
  EXPECT_EQ(host_.Set(0x07030123u, bytes.data(), 400, &done, &needed), NDIS_STATUS_INVALID_OID);
}

TEST_F(WanTapiTest, CapabilitiesCopyTheirStringsOnlyWhereTheTotalSizeAndTheBufferAllow) {
  const ULONG fixed = sizeof(LINE_DEV_CAPS);
  // The strings are UTF-16 and counted with their terminators: ten units make 20 bytes and twelve
  // make 24, so 292 + 20 + 24 = 336.
  const ULONG whole = fixed + 20 + 24;
  ASSERT_EQ(whole, 336u);
  // String offsets in the answer count from the start of LineDevCaps, not of the request, so this
  // offset is added wherever the bytes themselves are looked up.
  const std::size_t at = offsetof(NDIS_TAPI_GET_DEV_CAPS, LineDevCaps);
  // 292 bytes: no string, 336 needed.
  std::vector<UCHAR> bytes(sizeof(NDIS_TAPI_GET_DEV_CAPS) + 44);
  // The buffer has 44 spare bytes, enough for both strings, but the total size admits only the
  // fixed part, and that is what decides.
  As<NDIS_TAPI_GET_DEV_CAPS>(bytes)->LineDevCaps.ulTotalSize = fixed;
  ASSERT_EQ(Query<NDIS_TAPI_GET_DEV_CAPS>(OID_TAPI_GET_DEV_CAPS, bytes), NDIS_STATUS_SUCCESS);
  LINE_DEV_CAPS caps = As<NDIS_TAPI_GET_DEV_CAPS>(bytes)->LineDevCaps;
  EXPECT_EQ(caps.ulNeededSize, whole);
  EXPECT_EQ(caps.ulUsedSize, fixed);
  EXPECT_EQ(caps.ulProviderInfoSize, 0u);
  EXPECT_EQ(caps.ulLineNameSize, 0u);
  // The size reported to NDIS includes both strings even though neither was copied.
  EXPECT_EQ(needed_, bytes.size());
  // 336 bytes: both.
  bytes.assign(bytes.size(), 0);
  As<NDIS_TAPI_GET_DEV_CAPS>(bytes)->LineDevCaps.ulTotalSize = whole;
  ASSERT_EQ(Query<NDIS_TAPI_GET_DEV_CAPS>(OID_TAPI_GET_DEV_CAPS, bytes), NDIS_STATUS_SUCCESS);
  caps = As<NDIS_TAPI_GET_DEV_CAPS>(bytes)->LineDevCaps;
  EXPECT_EQ(caps.ulUsedSize, whole);
  // The strings follow the fixed part without a gap: the provider text at 292 for 20 bytes, the
  // line name at 312 for 24, ending at 336.
  EXPECT_EQ(caps.ulProviderInfoOffset, fixed);
  EXPECT_EQ(caps.ulProviderInfoSize, 20u);
  EXPECT_EQ(caps.ulLineNameOffset, fixed + 20);
  EXPECT_EQ(caps.ulLineNameSize, 24u);
  // The bytes are compared by length because the provider text has a NUL inside it, where a string
  // comparison would stop.
  EXPECT_EQ(0, std::memcmp(bytes.data() + at + fixed, u"VPN\0KVTP\0", 20));
  EXPECT_EQ(0, std::memcmp(bytes.data() + at + fixed + 20, u"KVTP Line 0", 24));
  EXPECT_EQ(caps.ulPermanentLineID, 1u);
  EXPECT_EQ(caps.ulStringFormat, 3u);
  EXPECT_EQ(caps.ulMaxRate, 57600u);
  EXPECT_EQ(caps.ulLineStates, 0x68Eu);
  EXPECT_EQ(caps.ulDevCapFlags, 0x20u);
  // A total size larger than the buffer given: the strings would land outside it.
  std::vector<UCHAR> tight(sizeof(NDIS_TAPI_GET_DEV_CAPS));
  // The total promises 336 bytes, but the vector has no space added for strings. The refusal comes
  // at the first string, so the size asked for counts its 20 bytes and not yet the 24 of the line
  // name.
  As<NDIS_TAPI_GET_DEV_CAPS>(tight)->LineDevCaps.ulTotalSize = whole;
  EXPECT_EQ(Query<NDIS_TAPI_GET_DEV_CAPS>(OID_TAPI_GET_DEV_CAPS, tight), kShort);
  EXPECT_EQ(needed_, at + fixed + 20);
  As<NDIS_TAPI_GET_DEV_CAPS>(bytes)->ulDeviceID = 1;
  EXPECT_EQ(Query<NDIS_TAPI_GET_DEV_CAPS>(OID_TAPI_GET_DEV_CAPS, bytes), NdisStatus(0xC0012015u));

  // The address: 228 fixed, 239 with "KVTP VPN 0".
  std::vector<UCHAR> address(sizeof(NDIS_TAPI_GET_ADDRESS_CAPS) + 11);
  // The address is single-byte text, 10 characters and a NUL, so 228 + 11 = 239. With 238 the
  // string is left out entirely, not cut short, and the query still succeeds.
  As<NDIS_TAPI_GET_ADDRESS_CAPS>(address)->LineAddressCaps.ulTotalSize = 238;
  ASSERT_EQ(Query<NDIS_TAPI_GET_ADDRESS_CAPS>(OID_TAPI_GET_ADDRESS_CAPS, address), NDIS_STATUS_SUCCESS);
  LINE_ADDRESS_CAPS a = As<NDIS_TAPI_GET_ADDRESS_CAPS>(address)->LineAddressCaps;
  EXPECT_EQ(a.ulNeededSize, 239u);
  EXPECT_EQ(a.ulUsedSize, 228u);
  EXPECT_EQ(a.ulAddressSize, 0u);
  As<NDIS_TAPI_GET_ADDRESS_CAPS>(address)->LineAddressCaps.ulTotalSize = 239;
  ASSERT_EQ(Query<NDIS_TAPI_GET_ADDRESS_CAPS>(OID_TAPI_GET_ADDRESS_CAPS, address), NDIS_STATUS_SUCCESS);
  a = As<NDIS_TAPI_GET_ADDRESS_CAPS>(address)->LineAddressCaps;
  EXPECT_EQ(a.ulUsedSize, 239u);
  EXPECT_EQ(a.ulAddressOffset, 228u);
  EXPECT_STREQ(reinterpret_cast<const char*>(address.data() + offsetof(NDIS_TAPI_GET_ADDRESS_CAPS, LineAddressCaps) +
                                             228),
               "KVTP VPN 0");
  EXPECT_EQ(a.ulAddrCapFlags, 0x20u);
  EXPECT_EQ(a.ulCallFeatures, 213u);
  EXPECT_EQ(a.ulDisconnectModes, 99u);
  EXPECT_EQ(a.ulCallStates, 0x4357u);
  As<NDIS_TAPI_GET_ADDRESS_CAPS>(address)->ulAddressID = 1;
  EXPECT_EQ(Query<NDIS_TAPI_GET_ADDRESS_CAPS>(OID_TAPI_GET_ADDRESS_CAPS, address), NdisStatus(0xC001200Au));
}

TEST_F(WanTapiTest, QueriesAndSetsAnswerAndRefuseAsTheLineStands) {
  ASSERT_EQ(host_.MakeCall(), NDIS_STATUS_SUCCESS);
  ULONG value = 0;
  // GET_ID: the line wants "tapi/line"; the call takes either class.
  EXPECT_EQ(host_.GetId(LINECALLSELECT_LINE, u"ndis", &value), NdisStatus(0xC0012010u));
  EXPECT_EQ(host_.GetId(LINECALLSELECT_LINE, u"TAPI/Line", &value), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value, 0u);
  value = 0;
  EXPECT_EQ(host_.GetId(LINECALLSELECT_CALL, u"ndis", &value), NDIS_STATUS_SUCCESS);
  // The host uses its own address as htCall, and the answer is a four-byte id, so with 8-byte
  // pointers only the low 32 bits come back.
  EXPECT_EQ(value, static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(&host_))) << "htCall";
  EXPECT_EQ(host_.GetId(LINECALLSELECT_CALL, u"comm", &value), NdisStatus(0xC0012010u));
  EXPECT_EQ(host_.GetId(LINECALLSELECT_ADDRESS, u"ndis", &value), NdisStatus(0xC0012010u));
  // The value 3 is none of the selectors used above and gets a different status from a known
  // selector with a class it does not take.
  EXPECT_EQ(host_.GetId(3, u"ndis", &value), NdisStatus(0xC0000001u));

  // A class, a destination or an answer outside the buffer given.
  std::vector<UCHAR> id(sizeof(NDIS_TAPI_GET_ID));
  auto* q = As<NDIS_TAPI_GET_ID>(id);
  q->hdLine = q->hdCall = Line();
  q->ulSelect = LINECALLSELECT_CALL;
  // An offset equal to the buffer's size leaves none of its bytes for the ten of the class name.
  q->ulDeviceClassOffset = static_cast<ULONG>(id.size());
  q->ulDeviceClassSize = 10;
  EXPECT_EQ(Query<NDIS_TAPI_GET_ID>(OID_TAPI_GET_ID, id), kShort);
  // Adding 16 or more to this offset wraps round to a small number in 32 bits, which could seem to
  // lie inside the buffer; the request must be refused all the same.
  q->ulDeviceClassOffset = 0xFFFFFFF0u;
  EXPECT_EQ(Query<NDIS_TAPI_GET_ID>(OID_TAPI_GET_ID, id), kShort);
  q->ulDeviceClassOffset = 0;
  q->ulDeviceClassSize = 0;  // an empty class compares equal to either name
  // Header and id need 24 + 4 = 28 bytes. With 24 the query still succeeds, but it reports 28 as
  // needed and 0 as used.
  q->DeviceID.ulTotalSize = 24;
  EXPECT_EQ(Query<NDIS_TAPI_GET_ID>(OID_TAPI_GET_ID, id), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q->DeviceID.ulNeededSize, 28u);
  EXPECT_EQ(q->DeviceID.ulUsedSize, 0u);

  // The state checks below expect IDLE, so the first call must be gone.
  ASSERT_EQ(host_.CloseCall(), NDIS_STATUS_SUCCESS);
  std::vector<UCHAR> call(sizeof(NDIS_TAPI_MAKE_CALL) + 4);
  auto* make = As<NDIS_TAPI_MAKE_CALL>(call);
  make->hdLine = Line();
  // Eight bytes of address are claimed but only four follow the record. The refusal must come
  // before the call leaves IDLE.
  make->ulDestAddressSize = 8;
  make->ulDestAddressOffset = sizeof(NDIS_TAPI_MAKE_CALL);
  EXPECT_EQ(Query<NDIS_TAPI_MAKE_CALL>(OID_TAPI_MAKE_CALL, call), kShort);
  EXPECT_EQ(WanMiniport_call_state(host_.AdapterContext()), LINECALLSTATE_IDLE);
  make->ulDestAddressSize = 0;  // no address: the call stays idle
  make->htCall = &host_;
  EXPECT_EQ(Query<NDIS_TAPI_MAKE_CALL>(OID_TAPI_MAKE_CALL, call), NDIS_STATUS_SUCCESS);
  // The driver hands back the line's own handle as the call's; there is no second handle to keep.
  EXPECT_EQ(make->hdCall, Line());
  EXPECT_EQ(WanMiniport_call_state(host_.AdapterContext()), LINECALLSTATE_IDLE);

  // The fixed-answer queries.
  struct Case {
    const char* what;
    NDIS_OID oid;
    std::size_t size;
    std::function<void(std::vector<UCHAR>&)> fill;
    NDIS_STATUS status;
    std::function<void(std::vector<UCHAR>&)> check;
  };
  HDRV_LINE line = Line();
  const Case cases[] = {
      {"config dialog, no room for the name", OID_TAPI_CONFIG_DIALOG, sizeof(NDIS_TAPI_CONFIG_DIALOG),
       [](auto&) {}, NdisStatus(0xC0012019u),
       [](auto& b) { EXPECT_EQ(As<NDIS_TAPI_CONFIG_DIALOG>(b)->ulLibraryNameNeededSize, 1u); }},
      {"config dialog", OID_TAPI_CONFIG_DIALOG, sizeof(NDIS_TAPI_CONFIG_DIALOG),
       [](auto& b) {
         // Two bytes are room for the terminator alone. The first character is set to x, so
         // finding 0 there shows that the empty name was stored.
         As<NDIS_TAPI_CONFIG_DIALOG>(b)->ulLibraryNameTotalSize = 2;
         As<NDIS_TAPI_CONFIG_DIALOG>(b)->szLibraryName[0] = u'x';
       },
       NDIS_STATUS_SUCCESS, [](auto& b) { EXPECT_EQ(As<NDIS_TAPI_CONFIG_DIALOG>(b)->szLibraryName[0], 0); }},
      {"dev specific", OID_TAPI_DEV_SPECIFIC, sizeof(NDIS_TAPI_DEV_SPECIFIC), [](auto&) {}, NdisStatus(0xC0012016u),
       [](auto&) {}},
      {"address id, mode 1", OID_TAPI_GET_ADDRESS_ID, sizeof(NDIS_TAPI_GET_ADDRESS_ID),
       [line](auto& b) {
         // The line is valid, so it is the mode that is refused; the next case has mode 2 and gets
         // a different status for its address.
         As<NDIS_TAPI_GET_ADDRESS_ID>(b)->hdLine = line;
         As<NDIS_TAPI_GET_ADDRESS_ID>(b)->ulAddressMode = 1;
       },
       NdisStatus(0xC0000001u), [](auto&) {}},
      {"address id, 11 bytes", OID_TAPI_GET_ADDRESS_ID, sizeof(NDIS_TAPI_GET_ADDRESS_ID),
       [line](auto& b) {
         As<NDIS_TAPI_GET_ADDRESS_ID>(b)->hdLine = line;
         As<NDIS_TAPI_GET_ADDRESS_ID>(b)->ulAddressMode = 2;
         As<NDIS_TAPI_GET_ADDRESS_ID>(b)->ulAddressSize = 11;
       },
       NdisStatus(0xC0012018u), [](auto&) {}},
      {"address id, bad line", OID_TAPI_GET_ADDRESS_ID, sizeof(NDIS_TAPI_GET_ADDRESS_ID), [](auto&) {},
       NdisStatus(0xC0012011u), [](auto&) {}},
      {"address status, idle", OID_TAPI_GET_ADDRESS_STATUS, sizeof(NDIS_TAPI_GET_ADDRESS_STATUS),
       [line](auto& b) { As<NDIS_TAPI_GET_ADDRESS_STATUS>(b)->hdLine = line; }, NDIS_STATUS_SUCCESS,
       [](auto& b) {
         const LINE_ADDRESS_STATUS& s = As<NDIS_TAPI_GET_ADDRESS_STATUS>(b)->LineAddressStatus;
         EXPECT_EQ(s.ulUsedSize, 64u);
         // The last MAKE_CALL had no address and left the call idle, so the address is not in use.
         EXPECT_EQ(s.ulNumInUse, 0u);
         EXPECT_EQ(s.ulAddressFeatures, 2u);
         EXPECT_EQ(s.ulNumRingsNoAnswer, 999u);
       }},
      {"call status", OID_TAPI_GET_CALL_STATUS, sizeof(NDIS_TAPI_GET_CALL_STATUS),
       [line](auto& b) { As<NDIS_TAPI_GET_CALL_STATUS>(b)->hdCall = line; }, NDIS_STATUS_SUCCESS,
       [](auto& b) {
         const LINE_CALL_STATUS& s = As<NDIS_TAPI_GET_CALL_STATUS>(b)->LineCallStatus;
         EXPECT_EQ(s.ulUsedSize, 36u);
         // The call handle is accepted even though no call is up; a zero handle is refused in the
         // next case.
         EXPECT_EQ(s.ulCallState, LINECALLSTATE_IDLE);
         EXPECT_EQ(s.ulCallPrivilege, 4u);
       }},
      {"call status, bad call", OID_TAPI_GET_CALL_STATUS, sizeof(NDIS_TAPI_GET_CALL_STATUS), [](auto&) {},
       NdisStatus(0xC001200Du), [](auto&) {}},
      {"call info", OID_TAPI_GET_CALL_INFO, sizeof(NDIS_TAPI_GET_CALL_INFO),
       [line](auto& b) { As<NDIS_TAPI_GET_CALL_INFO>(b)->hdCall = line; }, NDIS_STATUS_SUCCESS,
       [this](auto& b) {
         const LINE_CALL_INFO& i = As<NDIS_TAPI_GET_CALL_INFO>(b)->LineCallInfo;
         // The record as this host lays it out: its line handle is a pointer of 8 bytes, so it
         // takes 352 bytes where the handheld's 4-byte handles make it 344.
         EXPECT_EQ(i.ulUsedSize, 352u);
         EXPECT_EQ(i.ulNeededSize, 352u);
         EXPECT_EQ(i.hLine, static_cast<HTAPI_LINE>(&host_));
         EXPECT_EQ(i.ulBearerMode, 8u);
         EXPECT_EQ(i.ulRate, 57600u);
         EXPECT_EQ(i.ulCallParamFlags, 2u);
         EXPECT_EQ(i.ulCallStates, 0x4357u);
       }},
      {"dev config", OID_TAPI_GET_DEV_CONFIG, sizeof(NDIS_TAPI_GET_DEV_CONFIG),
       [](auto& b) { As<NDIS_TAPI_GET_DEV_CONFIG>(b)->DeviceConfig.ulTotalSize = 24; }, NDIS_STATUS_SUCCESS,
       [](auto& b) {
         const VAR_STRING& v = As<NDIS_TAPI_GET_DEV_CONFIG>(b)->DeviceConfig;
         // Needed and used both stop at the 24-byte header: there is no configuration data, and
         // the offset points just behind the header.
         EXPECT_EQ(v.ulNeededSize, 24u);
         EXPECT_EQ(v.ulUsedSize, 24u);
         EXPECT_EQ(v.ulStringFormat, 4u);
         EXPECT_EQ(v.ulStringOffset, 24u);
       }},
      {"line status", OID_TAPI_GET_LINE_DEV_STATUS, sizeof(NDIS_TAPI_GET_LINE_DEV_STATUS),
       [line](auto& b) { As<NDIS_TAPI_GET_LINE_DEV_STATUS>(b)->hdLine = line; }, NDIS_STATUS_SUCCESS,
       [](auto& b) {
         const LINE_DEV_STATUS& s = As<NDIS_TAPI_GET_LINE_DEV_STATUS>(b)->LineDevStatus;
         EXPECT_EQ(s.ulUsedSize, 76u);
         EXPECT_EQ(s.ulRingMode, 0u);
       }},
      {"extension version out of range", OID_TAPI_NEGOTIATE_EXT_VERSION, sizeof(NDIS_TAPI_NEGOTIATE_EXT_VERSION),
       [](auto& b) {
         // The range 0x20000 to 0x30000 leaves out 0x10000, the version granted in the next case,
         // where the range runs from 0 up to exactly that.
         As<NDIS_TAPI_NEGOTIATE_EXT_VERSION>(b)->ulLowVersion = 0x20000;
         As<NDIS_TAPI_NEGOTIATE_EXT_VERSION>(b)->ulHighVersion = 0x30000;
       },
       NdisStatus(0xC0012007u), [](auto&) {}},
      {"extension version", OID_TAPI_NEGOTIATE_EXT_VERSION, sizeof(NDIS_TAPI_NEGOTIATE_EXT_VERSION),
       [](auto& b) { As<NDIS_TAPI_NEGOTIATE_EXT_VERSION>(b)->ulHighVersion = 0x10000; }, NDIS_STATUS_SUCCESS,
       [](auto& b) { EXPECT_EQ(As<NDIS_TAPI_NEGOTIATE_EXT_VERSION>(b)->ulExtVersion, 0x10000u); }},
  };
  for (const Case& c : cases) {
    std::vector<UCHAR> bytes(c.size);
    c.fill(bytes);
    ULONG written = 0;
    ULONG needed = 0;
    EXPECT_EQ(host_.Query(c.oid, bytes.data(), static_cast<ULONG>(bytes.size()), &written, &needed), c.status)
        << c.what;
    // Refused queries in this table also count the whole buffer as written, unlike a record that
    // is too short, which counts 0.
    EXPECT_EQ(written, bytes.size()) << c.what;
    c.check(bytes);
  }

  // Sets: five are not offered; the status masks must be within what the line supports.
  struct SetCase {
    NDIS_OID oid;
    std::size_t size;
    NDIS_STATUS status;
  };
  const SetCase sets[] = {
      {OID_TAPI_DIAL, sizeof(NDIS_TAPI_DIAL), NdisStatus(0xC0012016u)},
      {OID_TAPI_SECURE_CALL, sizeof(NDIS_TAPI_SECURE_CALL), NdisStatus(0xC0012016u)},
      {OID_TAPI_SELECT_EXT_VERSION, sizeof(NDIS_TAPI_SELECT_EXT_VERSION), NdisStatus(0xC0012016u)},
      {OID_TAPI_SEND_USER_USER_INFO, sizeof(NDIS_TAPI_SEND_USER_USER_INFO), NdisStatus(0xC0012016u)},
      {OID_TAPI_SET_APP_SPECIFIC, sizeof(NDIS_TAPI_SET_APP_SPECIFIC), NdisStatus(0xC0012016u)},
      {OID_TAPI_SET_CALL_PARAMS, sizeof(NDIS_TAPI_SET_CALL_PARAMS), NDIS_STATUS_SUCCESS},
      {OID_TAPI_SET_DEFAULT_MEDIA_DETECTION, sizeof(NDIS_TAPI_SET_DEFAULT_MEDIA_DETECTION), NDIS_STATUS_SUCCESS},
      {OID_TAPI_CONDITIONAL_MEDIA_DETECTION, sizeof(NDIS_TAPI_CONDITIONAL_MEDIA_DETECTION), NDIS_STATUS_SUCCESS},
      {OID_TAPI_SET_MEDIA_MODE, sizeof(NDIS_TAPI_SET_MEDIA_MODE), NDIS_STATUS_SUCCESS},
  };
  for (const SetCase& c : sets) {
    std::vector<UCHAR> bytes(c.size);
    // The line or call handle follows the request id in each of these records.
    std::memcpy(bytes.data() + sizeof(void*), &line, sizeof line);
    ULONG read = 0;
    ULONG needed = 0;
    EXPECT_EQ(host_.Set(c.oid, bytes.data(), static_cast<ULONG>(bytes.size()), &read, &needed), c.status)
        << std::hex << c.oid;
  }
  // Bit 0 is not in 0x68E, the line states reported in the capabilities. The line mask and the
  // address mask are refused with statuses of their own, and the full set of supported line states
  // is accepted.
  EXPECT_EQ(host_.SetStatusMessages(0x1, 0), NdisStatus(0xC0012012u));
  EXPECT_EQ(host_.SetStatusMessages(0, 0x1), NdisStatus(0xC001201Cu));
  EXPECT_EQ(host_.SetStatusMessages(0x68E, 0), NDIS_STATUS_SUCCESS);
}

TEST_F(WanTapiTest, IncomingCallTimesOutAndTheTimerKeepsItsThreePeriods) {
  // With no mask the line-device events are not reported.
  host_.RaiseDeviceState(LINEDEVSTATE_RINGING);
  // The mask holds back only the line-device report: the new call is announced, its state changes
  // and the link comes up all the same.
  EXPECT_TRUE(EventsOf(LINE_LINEDEVSTATE).empty());
  ASSERT_EQ(EventsOf(LINE_NEWCALL).size(), 1u);
  EXPECT_EQ(host_.CallState(), LINECALLSTATE_OFFERING);
  EXPECT_TRUE(host_.LinkUp());
  EXPECT_EQ(TimerDue(), 5000);
  ASSERT_EQ(host_.SetStatusMessages(0x68E, 0), NDIS_STATUS_SUCCESS);
  host_.RaiseDeviceState(LINEDEVSTATE_RINGING);
  ASSERT_EQ(EventsOf(LINE_NEWCALL).size(), 1u) << "a new call on the first ring only";
  auto device_events = EventsOf(LINE_LINEDEVSTATE);
  ASSERT_EQ(device_events.size(), 1u);
  EXPECT_EQ(device_events[0].ulParam1, LINEDEVSTATE_RINGING);
  EXPECT_EQ(device_events[0].ulParam2, 1u);
  // The first ring was counted although it was not reported, so the first report already shows 2.
  EXPECT_EQ(device_events[0].ulParam3, 2u) << "the ring count";

  // ANSWER: 2000 ms, then a fragment with the time-out error and NOANSWER.
  ASSERT_EQ(host_.Answer(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(TimerDue(), 2000);
  clock_.Advance(1999);
  // One millisecond before the end nothing has changed: ANSWER by itself leaves the call at
  // OFFERING.
  EXPECT_EQ(host_.CallState(), LINECALLSTATE_OFFERING);
  clock_.Advance(1);
  // The timer routine runs on the layer's timer thread, so the test waits for the new state and
  // does not read it straight after the advance.
  ASSERT_TRUE(host_.WaitForCallState(LINECALLSTATE_DISCONNECTED, 5000));
  EXPECT_EQ(host_.FragmentErrors(), (std::vector<ULONG>{0x10}));
  auto states = EventsOf(LINE_CALLSTATE);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().ulParam2, LINEDISCONNECTMODE_NOANSWER);
  EXPECT_FALSE(host_.LinkUp());

  // ACCEPT after a new ring: 5000 ms to the same end.
  ASSERT_EQ(host_.CloseCall(), NDIS_STATUS_SUCCESS);
  host_.RaiseDeviceState(LINEDEVSTATE_RINGING);
  ASSERT_EQ(EventsOf(LINE_NEWCALL).size(), 2u);
  ASSERT_EQ(host_.Accept(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(host_.CallState(), LINECALLSTATE_ACCEPTED);
  // ANSWER after ACCEPT sets the 2000 ms period, so advancing by 2000 is enough to end the call.
  ASSERT_EQ(host_.Answer(), NDIS_STATUS_SUCCESS);
  clock_.Advance(2000);
  ASSERT_TRUE(host_.WaitForCallState(LINECALLSTATE_DISCONNECTED, 5000));
  // The list keeps growing over the test: the first 0x10 is from the call before.
  EXPECT_EQ(host_.FragmentErrors(), (std::vector<ULONG>{0x10, 0x10}));

  // An outgoing call waits at PROCEEDING with 40000 ms, whose expiry changes nothing.
  ASSERT_EQ(host_.CloseCall(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(host_.MakeCall(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(host_.CallState(), LINECALLSTATE_PROCEEDING);
  EXPECT_EQ(TimerDue(), 40000);
  clock_.Advance(40000);
  EXPECT_EQ(host_.CallState(), LINECALLSTATE_PROCEEDING);
  EXPECT_TRUE(host_.LinkUp());

  // The line-device report for the engine's status reaches RAS once masked in.
  WanMiniport_device_state_event(host_.AdapterContext(), LINEDEVSTATE_CONNECTED);
  // The mask 0x68E set earlier is still in force and lets this event through. The same event also
  // moves the waiting call from PROCEEDING to CONNECTED.
  EXPECT_EQ(EventsOf(LINE_LINEDEVSTATE).back().ulParam1, LINEDEVSTATE_CONNECTED);
  EXPECT_EQ(host_.CallState(), LINECALLSTATE_CONNECTED);
}

}  // namespace
