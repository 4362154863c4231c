// The adapter binding registry work: on the first offer of an adapter its upper bindings move to
// the driver's virtual adapter and name the driver instead, and a work item rebinds the adapter a
// second later; the wireless zero-configuration values follow the virtual adapter's name.
#include <new>
#include <string>

#include "coredll/registry.h"
#include "kvfw/im_driver/im_driver.h"

namespace kvfw {
namespace {

// The trailing backslash on this path and on the next one matters: the path builders below append
// the prefix or adapter name directly, with no separator of their own.
constexpr const char16_t* kWzcInterfaces = u"SOFTWARE\\Microsoft\\WZCSVC\\Parameters\\Interfaces\\";
constexpr const char16_t* kPowerClass = u"{98C5250D-C29A-4985-AE5F-AFE5367E5006}\\";
constexpr ULONG kRebindDelayMs = 1000;
constexpr ULONG kRebindTag = NdisTag('K', 'V', 'x', 'b');

// A failed open counts as absence whatever the reason, so a key that exists but cannot be read
// also yields false.
bool KeyExists(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Creates the key, or opens it if it is there, and sets both bus values to a DWORD of 0, replacing
// what they held. The second write is not tried once the first has failed.
bool CreateBusKey(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const DWORD zero = 0;
  const bool ok = RegSetValueExW(key, u"BusNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), 4) ==
                      ERROR_SUCCESS &&
                  RegSetValueExW(key, u"BusType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), 4) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

// Wraps the string without copying it, so the text must outlive the result and must not be
// reassigned while it is in use. Lengths are in bytes and leave out the terminator: "UpperBind"
// has 9 characters and gives 18.
NDIS_STRING Counted(std::u16string& text) {
  NDIS_STRING counted;
  counted.Buffer = text.data();
  counted.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  counted.MaximumLength = counted.Length;
  return counted;
}

// The rebind record: the work item, when it was scheduled, and the names it rebinds.
struct RebindRecord {
  // The item lives inside the record, so the record must stay allocated for as long as the item is
  // queued.
  NDIS_WORK_ITEM item;
  // System up time in milliseconds, compared with the delay in RebindWorker.
  ULONG scheduled;
  std::u16string adapter;
  std::u16string driver;
};

// Owns the record passed as context. Until the delay is over it queues itself again; the run that
// finds the delay over rebinds the protocols and frees the record.
void RebindWorker(NDIS_WORK_ITEM* item, PVOID context) {
  auto* record = static_cast<RebindRecord*>(context);
  ULONG now = 0;
  NdisGetSystemUpTime(&now);
  // The unsigned difference stays right when the up time wraps: scheduled at 0xFFFFFF00 and read
  // at 0x100, it is 0x200, or 512 ms, so the worker still waits.
  if (now - record->scheduled < kRebindDelayMs) {
    // The short sleep keeps the worker from spinning. Once the item is queued the record belongs
    // to the next run, which may free it, so nothing may touch it after that call.
    NdisMSleep(10);
    NdisScheduleWorkItem(item);
    return;
  }
  NDIS_STRING name = Counted(record->adapter);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Protocols must let go of the adapter before the rebind, which makes NDIS offer it again under
  // the binding list that ImDriver_MoveUpperBindings wrote. Neither status is examined, and the
  // record is freed either way.
  NdisUnbindProtocolsFromAdapter(&status, &name);
  NdisRebindProtocolsToAdapter(&status, &name);
  // The record was built with placement new, so its strings need the explicit destructor call
  // before the raw block goes back to NDIS.
  record->~RebindRecord();
  NdisFreeMemory(record, sizeof(RebindRecord), 0);
}

}  // namespace

// The prefix brings its own backslash: adapter "ASYNCMAC1" with prefix "KVFW\" gives
// Comm\KVFW\ASYNCMAC1\Parms, and a null prefix gives Comm\ASYNCMAC1\Parms.
std::u16string ImDriver_BuildParmsPath(const std::u16string& adapter, const char16_t* prefix) {
  return u"Comm\\" + std::u16string(prefix != nullptr ? prefix : u"") + adapter + u"\\Parms";
}

std::u16string ImDriver_BuildWzcPath(const std::u16string& adapter, const char16_t* prefix) {
  return kWzcInterfaces + std::u16string(prefix != nullptr ? prefix : u"") + adapter;
}

std::u16string ImDriver_BuildPowerName(const std::u16string& adapter) { return kPowerClass + adapter; }

// Best effort with no result. Values of the same name in the destination are overwritten; its
// other values stay.
void ImDriver_CopyWzcValues(const std::u16string& source, const char16_t* source_prefix,
                            const std::u16string& destination, const char16_t* destination_prefix) {
  HKEY from = nullptr;
  // The source is opened first, so an adapter without wireless settings leaves no empty
  // destination key behind.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ImDriver_BuildWzcPath(source, source_prefix).c_str(), 0, KEY_READ, &from) !=
      ERROR_SUCCESS)
    return;
  HKEY to = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, ImDriver_BuildWzcPath(destination, destination_prefix).c_str(), 0, nullptr,
                      0, KEY_ALL_ACCESS, nullptr, &to, nullptr) != ERROR_SUCCESS) {
    RegCloseKey(from);
    return;
  }
  for (DWORD index = 0;; ++index) {
    // Room for 128 characters and a terminator. The lengths are set afresh on each pass because
    // RegEnumValueW replaces them with the actual sizes.
    WCHAR name[129] = {};
    DWORD name_length = 129;
    BYTE data[512];
    DWORD size = sizeof data;
    DWORD type = 0;
    const LONG read = RegEnumValueW(from, index, name, &name_length, nullptr, &type, data, &size);
    // A value too long for the buffers is skipped; any other failure (no more values, the source
    // key deleted, a damaged registry file) ends the copy, which would otherwise run through every
    // index.
    if (read == ERROR_MORE_DATA) continue;
    if (read != ERROR_SUCCESS) break;
    RegSetValueExW(to, name, 0, type, data, size);
  }
  RegCloseKey(to);
  RegCloseKey(from);
}

// The reverse of the copy in ImDriver_ScheduleRebind: values go from the prefixed name back to the
// plain adapter name.
void ImDriver_RestoreWzcValues(const char16_t* /*driver*/, const NDIS_STRING* adapter, const char16_t* prefix) {
  const std::u16string name = ImDriver_Text(adapter);
  ImDriver_CopyWzcValues(name, prefix, name, nullptr);
}

// Copies the adapter's list of upper protocols to the virtual adapter, then puts the driver's name
// in its place. Both sections are opened before anything is written, so a failed open changes
// nothing.
NDIS_STATUS ImDriver_MoveUpperBindings(const std::u16string& virtual_parms, const std::u16string& adapter_parms,
                                       const char16_t* driver) {
  // Counted needs modifiable strings that live as long as the sections naming them, hence the
  // local copies.
  std::u16string adapter_path = adapter_parms;
  std::u16string virtual_path = virtual_parms;
  NDIS_STRING adapter_section = Counted(adapter_path);
  NDIS_STRING virtual_section = Counted(virtual_path);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  NDIS_HANDLE adapter_config = nullptr;
  NdisOpenProtocolConfiguration(&status, &adapter_config, &adapter_section);
  if (status != NDIS_STATUS_SUCCESS) return status;
  NDIS_HANDLE virtual_config = nullptr;
  NdisOpenProtocolConfiguration(&status, &virtual_config, &virtual_section);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisCloseConfiguration(adapter_config);
    return status;
  }
  std::u16string keyword_text = u"UpperBind";
  NDIS_STRING keyword = Counted(keyword_text);
  PNDIS_CONFIGURATION_PARAMETER found = nullptr;
  // The list may be stored under either of two keywords. The one that is found is used for both
  // writes, so each adapter keeps its list under the same keyword.
  NdisReadConfiguration(&status, &found, adapter_config, &keyword, NdisParameterMultiString);
  if (status != NDIS_STATUS_SUCCESS) {
    std::u16string other = u"ProtocolsToBindTo";
    NDIS_STRING other_keyword = Counted(other);
    NdisReadConfiguration(&status, &found, adapter_config, &other_keyword, NdisParameterMultiString);
    if (status == NDIS_STATUS_SUCCESS) {
      keyword_text = other;
      // The string has to be counted again after the assignment, which changes its length from 18
      // to 34 bytes and may move its buffer.
      keyword = Counted(keyword_text);
    }
  }
  // An adapter with neither keyword is no error: the status is reset, and the driver's name is
  // then written under UpperBind.
  status = NDIS_STATUS_SUCCESS;
  // The copy comes before the overwrite, so if it fails the adapter still has its own list. The
  // parameter read belongs to the adapter's configuration handle, which therefore stays open until
  // the end.
  if (found != nullptr) NdisWriteConfiguration(&status, virtual_config, &keyword, found);
  if (status == NDIS_STATUS_SUCCESS) {
    std::u16string driver_text = driver;
    NDIS_CONFIGURATION_PARAMETER value{};
    value.ParameterType = NdisParameterMultiString;
    value.ParameterData.StringData = Counted(driver_text);
    NdisWriteConfiguration(&status, adapter_config, &keyword, &value);
  }
  NdisCloseConfiguration(virtual_config);
  NdisCloseConfiguration(adapter_config);
  return status;
}

// Success means the bindings were moved earlier and the caller may go on binding. Any other status
// makes KvFw_BindAdapter give the adapter up, including the ordinary first offer, which ends in
// NDIS_STATUS_NOT_ACCEPTED with a rebind queued.
NDIS_STATUS ImDriver_ScheduleRebind(const char16_t* driver, const NDIS_STRING* adapter, const char16_t* prefix) {
  if (!KeyExists(u"Comm\\" + std::u16string(driver) + u"\\Parms")) return NDIS_STATUS_NOT_ACCEPTED;
  const std::u16string name = ImDriver_Text(adapter);
  const std::u16string virtual_parms = ImDriver_BuildParmsPath(name, prefix);
  // The virtual adapter's Parms key doubles as the mark that the move was made. Without this test
  // each offer would schedule another rebind, and the list read would by then be the driver's own
  // name.
  if (KeyExists(virtual_parms)) return NDIS_STATUS_SUCCESS;
  ImDriver_CopyWzcValues(name, nullptr, name, prefix);
  if (!CreateBusKey(virtual_parms)) return NDIS_STATUS_FAILURE;
  const NDIS_STATUS moved = ImDriver_MoveUpperBindings(virtual_parms, ImDriver_BuildParmsPath(name, nullptr), driver);
  if (moved != NDIS_STATUS_SUCCESS) return moved;
  PVOID block = nullptr;
  const NDIS_STATUS allocated = NdisAllocateMemoryWithTag(&block, sizeof(RebindRecord), kRebindTag);
  if (allocated != NDIS_STATUS_SUCCESS) return allocated;
  // The block is raw memory, so the strings have to be constructed in place.
  auto* record = new (block) RebindRecord{{}, 0, name, driver};
  // The time is stamped before the item is queued because the worker may run at once and compares
  // against it.
  NdisGetSystemUpTime(&record->scheduled);
  NdisInitializeWorkItem(&record->item, RebindWorker, record);
  NdisScheduleWorkItem(&record->item);
  return NDIS_STATUS_NOT_ACCEPTED;
}

void ImDriver_SetWirelessFlag(const NDIS_STRING* adapter, NDIS_MEDIUM /*lower_medium*/, ULONG physical_medium) {
  if (physical_medium != NdisPhysicalMediumWirelessLan) return;
  const std::u16string name = ImDriver_Text(adapter);
  // A state still at -1 after the call is treated like a failed call, and no flag is written.
  LONG state = -1;
  if (GetDevicePower(ImDriver_BuildPowerName(name).c_str(), POWER_NAME, &state) != ERROR_SUCCESS || state == -1)
    return;
  HKEY comm = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Comm", 0, KEY_ALL_ACCESS, &comm) != ERROR_SUCCESS) return;
  HKEY key = nullptr;
  // The adapter's key is opened, not created, so an adapter without one under Comm gets none.
  if (RegOpenKeyExW(comm, name.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    const DWORD one = 1;
    RegSetValueExW(key, u"Wireless", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    RegCloseKey(key);
  }
  RegCloseKey(comm);
}

}  // namespace kvfw
