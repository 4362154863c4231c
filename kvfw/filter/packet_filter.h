// The packet filter of both drivers: the filter profile, the rule set read from the rule file,
// the walk of one received IPv4 datagram with its decision record, the flag file, and the XNF
// stream device's profile control. One filter per driver (each driver library has its own).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "kvfw/filter/rule_walk.h"
#include "ndis/ndis.h"

namespace kvfw {

inline constexpr std::uint32_t kProfileLocked = 4;
inline constexpr std::uint32_t kProfileTunnelOnly = 5;  // only GRE, ESP and AH
inline constexpr DWORD XNF_IOCTL_RESET_PROFILE = 1;
inline constexpr DWORD XNF_IOCTL_SET_PROFILE = 2;
inline constexpr std::uintptr_t kXnfDeviceContext = 0x400CE400u;
inline constexpr std::uintptr_t kXnfOpenContext = 0xFFFFFFFFu;

// Device paths of the filter's files.
inline constexpr const char16_t* kProfileFile = u"\\Program Files\\kestrova\\kvx.kvx";
inline constexpr const char16_t* kRuleFile = u"\\Windows\\kvpfla.kvp";
inline constexpr const char16_t* kFlagFile = u"\\Windows\\kvupreq.txt";
inline constexpr const char16_t* kFilterLog = u"\\kvlfla.kvl";
inline constexpr const char16_t* kFilterLogRotated = u"\\kvlfl.kvl";

// The record DriverEntry hands the filter set-up ({1, 0}); its address is the filter-state handle.
struct FilterStateRecord {
  std::uint32_t first;
  std::uint32_t second;
};

// The rule buffer of each driver: kvfw 0x6000 bytes, kvfl 0xC000; each driver defines it.
extern const std::size_t kImDriverRuleBufferSize;

// Set-up at driver entry: reads the start profile, activates the XNF stream device with the
// driver's registry path (less a leading backslash). A second set-up in one load fails.
NDIS_STATUS ImDriver_ReadProfile(const NDIS_STRING* registry_path, const FilterStateRecord* input,
                                 NDIS_HANDLE* filter_state);
NDIS_STATUS ImDriver_DeactivateDevice(NDIS_HANDLE filter_state);
// Creates the empty flag file when it is missing.
void ImDriver_TouchUpdateRequestFile();

std::uint32_t ImDriver_Profile();
// The profile control of the stream device: code 1 resets to 0 (even a locked profile), code 2
// with a 4-byte value sets it while it is 0 to 3 (and 4 leaves 5). Only root may change it.
BOOL ImDriver_XnfIOControl(DWORD code, const BYTE* input, DWORD input_length, uid_t caller);

// The rule walk of one datagram (after the set refresh), with its decision record when the
// deciding word asks for one or the walk ran off the rules: true blocks.
bool ImDriver_RuleWalk(const FilterFrame& frame);

// kvfw's decision on a received datagram: NDIS_STATUS_SUCCESS passes, NDIS_STATUS_NOT_ACCEPTED blocks.
NDIS_STATUS KvFw_FilterPacket(NDIS_HANDLE filter_state, const UCHAR* datagram, UINT length);

namespace testing {
// Forgets the rule set, the profile and the start counter (each test starts a fresh driver load).
void ResetFilter();
}  // namespace testing

}  // namespace kvfw
