/*
 * Decides whether a received IPv4 datagram passes, from a profile number and a rule file that is
 * reread when its write time changes. KvFw_FilterPacket settles tunnel protocols and the
 * tunnel-only profile itself and hands the rest to ImDriver_RuleWalk, which refreshes the rules,
 * walks the profile's list or a built-in one, and writes a record if the result asks for it. They
 * share the one FilterState behind State(): start counter and profile are atomics, the rule bytes
 * sit under rules_lock. ImDriver_ReadProfile comes first, as it sets the start profile and gives
 * out the handle that ImDriver_DeactivateDevice checks.
 */
#include "kvfw/filter/packet_filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "coredll/devroot.h"
#include "coredll/fileapi.h"
#include "kvfw/binlog/binlog.h"

namespace kvfw {
namespace {

constexpr UCHAR kProtocolIcmp = 1;
constexpr UCHAR kProtocolTcp = 6;
constexpr UCHAR kProtocolUdp = 17;

bool TunnelProtocol(UCHAR protocol) { return protocol == 47 || protocol == 50 || protocol == 51; }

// An empty string means that the path has no host form; callers test for it before they touch the
// file system.
std::string HostPath(const char16_t* path) {
  auto host = coredll::DevicePathToHost(coredll::ToHostText(path));
  return host ? *host : std::string();
}

// The host path of one of the filter's files, which every frame asks for: made again only when
// the device root is replaced (a new root is a new string, and a replaced one stays allocated).
// Every path made is kept, so a caller on another thread may still read the one it was handed.
class FileHostPath {
 public:
  explicit FileHostPath(const char16_t* path) : path_(path) {}

  // Takes no lock while the root is unchanged. The acquire load pairs with the release store
  // below, so a thread that sees the new pointer also sees its finished host string.
  const std::string& Get() {
    const std::string* root = &coredll::DeviceRoot();
    const Made* made = current_.load(std::memory_order_acquire);
    if (made != nullptr && made->root == root) return made->host;
    std::lock_guard<std::mutex> hold(lock_);
    // Another thread may have made the path while this one waited, so the test is repeated under
    // the lock.
    made = current_.load(std::memory_order_relaxed);
    if (made == nullptr || made->root != root) {
      all_.push_back(std::make_unique<const Made>(Made{root, HostPath(path_)}));
      made = all_.back().get();
      current_.store(made, std::memory_order_release);
    }
    return made->host;
  }

 private:
  struct Made {
    const std::string* root;
    std::string host;
  };
  const char16_t* path_;
  std::mutex lock_;
  // Held by pointer, so that growth of the vector does not move the strings callers still refer
  // to.
  std::vector<std::unique_ptr<const Made>> all_;
  std::atomic<const Made*> current_{nullptr};
};

const std::string& RuleFileHostPath() {
  static FileHostPath* path = new FileHostPath(kRuleFile);  // never destroyed: frames may come while exiting
  return path->Get();
}

const std::string& FlagFileHostPath() {
  static FileHostPath* path = new FileHostPath(kFlagFile);
  return path->Get();
}

// A configuration file the filter trusts: opened read-only, refused unless it belongs to root or
// to the host's own user and no one else may write it.
int OpenTrusted(const char16_t* path) {
  const std::string host = HostPath(path);
  if (host.empty()) return -1;
  const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info{};
  // Checked on the open descriptor, so the answer is about the very file that will be read, even
  // if the path is replaced meanwhile. Mode 0644 passes; 0664 is refused for its group write bit.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_uid != 0 && info.st_uid != geteuid()) ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct FilterState {
  std::atomic<int> starts{0};
  FilterStateRecord record{};
  HANDLE device = nullptr;
  std::atomic<std::uint32_t> profile{0};
  // The rule set: the bytes last read and the rule file's write time at that read.
  std::shared_mutex rules_lock;
  // Guarded by rules_lock together with count, written and have_time. The first count bytes are
  // file content, the rest is zero fill.
  std::vector<std::uint8_t> rules;
  std::size_t count = 0;
  timespec written{};
  bool have_time = false;
  std::mutex log_lock;  // one record at a time from this driver
};

FilterState& State() {
  static FilterState state;
  return state;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Rereads the rule file when its write time changed; a missing or refused file leaves the rules
// last read in force.
void RefreshRules(FilterState& state) {
  struct stat info{};
  const std::string& host = RuleFileHostPath();
  if (host.empty() || stat(host.c_str(), &info) != 0) return;
  {
    // An unchanged file needs just the shared lock, so frames on several threads can pass here
    // together.
    std::shared_lock<std::shared_mutex> hold(state.rules_lock);
    if (state.have_time && SameTime(state.written, info.st_mtim)) return;
  }
  std::unique_lock<std::shared_mutex> hold(state.rules_lock);
  // The shared lock was dropped before the exclusive one was taken, so another thread may have
  // reread the file in between.
  if (state.have_time && SameTime(state.written, info.st_mtim)) return;
  const int fd = OpenTrusted(kRuleFile);
  // The stored time stays as it was, so the next frame tries again.
  if (fd < 0) return;
  struct stat opened{};
  fstat(fd, &opened);
  // The buffer size caps the read; what a longer file holds beyond it is ignored.
  state.rules.assign(kImDriverRuleBufferSize, 0);
  std::size_t count = 0;
  while (count < state.rules.size()) {
    const ssize_t n = read(fd, state.rules.data() + count, state.rules.size() - count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    count += static_cast<std::size_t>(n);
  }
  close(fd);
  // An empty file gives 0, which ImDriver_RuleWalk takes as no rules loaded.
  state.count = count;
  // Taken from the descriptor and not from the earlier stat, so that the time belongs to the bytes
  // just read if the file was replaced between the two.
  state.written = opened.st_mtim;
  state.have_time = true;
}

// Offsets count from the IPv4 header. A byte the datagram lacks reads as 0, because FrameByte
// leaves its output alone on failure.
UCHAR IpByte(const FilterFrame& frame, std::size_t offset) {
  std::uint8_t byte = 0;
  FrameByte(frame, kEthernetHeaderSize + offset, &byte);
  return byte;
}

// A byte of the transport header of a first fragment, behind the IP header's own length; 0
// for a later fragment or a byte the datagram does not hold.
UCHAR TransportByte(const FilterFrame& frame, std::size_t at) {
  // The fragment offset is the low five bits of byte 6 and all of byte 7. The mask drops the flag
  // bits, so a first fragment with more to follow still counts as first.
  const bool later_fragment = ((IpByte(frame, 6) & 0x1F) | IpByte(frame, 7)) != 0;
  if (later_fragment) return 0;
  // The low nibble of byte 0 counts 4-byte words: 0x45 gives 20, so TCP byte 13 is read at 33.
  return IpByte(frame, 4u * (IpByte(frame, 0) & 0x0F) + at);
}

// Ports arrive high byte first: 0x01, 0xBB gives 443.
std::uint16_t Port(const FilterFrame& frame, std::size_t at) {
  return static_cast<std::uint16_t>((TransportByte(frame, at) << 8) | TransportByte(frame, at + 1));
}

// Fills the fixed fields and a 16-column text. A TCP datagram with flags 0x12, decided by word
// 0x1001 of the loaded rules under profile 0, gives "TCP >011 6AB" and three spaces.
void BuildEntry(const FilterFrame& frame, const WalkResult& result, bool loaded, std::uint32_t profile,
                BinLogFilterEntry* entry) {
  *entry = {};
  entry->presence = kFilterEntryAll;
  // Without an Ethernet header both MAC fields stay zero, though the presence word still names
  // them.
  if (frame.ethernet != nullptr) {
    std::memcpy(entry->source_mac, frame.ethernet + 6, 6);
    std::memcpy(entry->destination_mac, frame.ethernet, 6);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    entry->source_address[i] = IpByte(frame, 12 + i);
    entry->destination_address[i] = IpByte(frame, 16 + i);
  }
  const UCHAR protocol = IpByte(frame, 9);
  const bool ports = protocol == kProtocolTcp || protocol == kProtocolUdp;
  entry->source_port = ports ? Port(frame, 0) : 0;
  entry->destination_port = ports ? Port(frame, 2) : 0;
  char* text = entry->text;
  const char* name = protocol == kProtocolIcmp  ? "ICMP"
                     : protocol == kProtocolTcp ? "TCP "
                     : protocol == kProtocolUdp ? "UDP "
                                                : "?def";
  std::memcpy(text, name, 4);
  const bool known = protocol == kProtocolIcmp || protocol == kProtocolTcp || protocol == kProtocolUdp;
  text[4] = known ? (loaded ? '>' : '=') : static_cast<char>('0' + protocol);
  text[5] = static_cast<char>('0' + profile);
  text[6] = static_cast<char>('0' + (result.word & 0xFF));
  text[7] = static_cast<char>('0' + (result.word >> 12));
  text[8] = ' ';
  // One character whatever the number: 6 gives '6', 17 gives 'A'.
  text[9] = static_cast<char>('0' + protocol);
  if (protocol == kProtocolTcp) {
    const UCHAR flags = TransportByte(frame, 13);
    // Each half of the flags byte becomes one printable character, '@' to 'O'.
    text[10] = static_cast<char>(0x40 + (flags >> 4));
    text[11] = static_cast<char>(0x40 + (flags & 0x0F));
  } else {
    text[10] = ' ';
    text[11] = ' ';
  }
  std::memcpy(text + 12, "   ", 3);
  text[15] = 0;
}

void WriteDecision(FilterState& state, const FilterFrame& frame, const WalkResult& result, bool loaded,
                   std::uint32_t profile) {
  // IpByte also gives 0 for a datagram shorter than 10 bytes, so that gets no record either.
  if (IpByte(frame, 9) == 0) return;  // a datagram of protocol 0 gets no record
  std::lock_guard<std::mutex> hold(state.log_lock);
  BinLog* log = BinLog_Open(kFilterLog, 'w');
  if (log == nullptr) return;
  BinLogRecordHeader header{};
  header.timestamp = BinLog_Timestamp();
  header.code_b = result.code_b;
  header.code_a = result.code_a;
  header.kind = 1;
  BinLogFilterEntry entry;
  BuildEntry(frame, result, loaded, profile, &entry);
  // Once a rotation is asked for, the record is written only if the rotation succeeds.
  if (!BinLog_RotationRequested(log) || BinLog_Rotate(log, kFilterLog, kFilterLogRotated) == 1)
    BinLog_Append(&header, &entry, log);
  BinLog_Close(log);
}

}  // namespace

NDIS_STATUS ImDriver_ReadProfile(const NDIS_STRING* registry_path, const FilterStateRecord* input,
                                 NDIS_HANDLE* filter_state) {
  FilterState& state = State();
  // A refused call is counted too; ImDriver_DeactivateDevice clears the state only when the
  // counter is back at 0.
  if (++state.starts != 1) return NDIS_STATUS_FAILURE;
  state.profile.store(0);
  const int fd = OpenTrusted(kProfileFile);
  if (fd >= 0) {
    std::uint8_t byte = 0xFF;
    // The file holds a raw byte, not a digit: 2 is taken, the character '2' (50) is not. Anything
    // but 0 to 3 leaves profile 0.
    if (read(fd, &byte, 1) == 1 && byte < kProfileLocked) state.profile.store(byte);
    close(fd);
  }
  if (input != nullptr) state.record = *input;
  if (registry_path != nullptr && registry_path->Buffer != nullptr) {
    // Length is in bytes and the buffer need not be terminated, hence the counted copy.
    std::u16string path(registry_path->Buffer, registry_path->Length / sizeof(WCHAR));
    if (!path.empty() && path[0] == u'\\') path.erase(0, 1);
    state.device = ActivateDevice(reinterpret_cast<LPCWSTR>(path.c_str()), 0);
  }
  if (filter_state != nullptr) *filter_state = &state.record;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ImDriver_DeactivateDevice(NDIS_HANDLE filter_state) {
  FilterState& state = State();
  if (filter_state != &state.record) return NDIS_STATUS_INVALID_DATA;
  if (--state.starts != 0) return NDIS_STATUS_FAILURE;
  // The device manager brings the stream device down with the host (its Deinit).
  state.device = nullptr;
  state.record = {};
  return NDIS_STATUS_SUCCESS;
}

void ImDriver_TouchUpdateRequestFile() {
  const std::string& host = FlagFileHostPath();
  if (host.empty() || access(host.c_str(), F_OK) == 0) return;
  // O_NOFOLLOW keeps a symbolic link at this path from having its target created. If another
  // thread makes the file first, the open leaves its content alone.
  const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) close(fd);
}

std::uint32_t ImDriver_Profile() { return State().profile.load(std::memory_order_relaxed); }

BOOL ImDriver_XnfIOControl(DWORD code, const BYTE* input, DWORD input_length, uid_t caller) {
  FilterState& state = State();
  if (code != XNF_IOCTL_RESET_PROFILE && !(code == XNF_IOCTL_SET_PROFILE && input_length == 4)) return FALSE;
  if (caller != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (code == XNF_IOCTL_RESET_PROFILE) {
    state.profile.store(0);
    return TRUE;
  }
  if (input == nullptr) return FALSE;
  std::uint32_t value = 0;
  std::memcpy(&value, input, 4);
  const std::uint32_t profile = state.profile.load();
  // Profile 4 ignores a set request and needs the reset code. From 5, the value 4 leads to 0, not
  // to 4.
  if (profile < kProfileLocked)
    state.profile.store(value);
  else if (profile == kProfileTunnelOnly && value == kProfileLocked)
    state.profile.store(0);
  return TRUE;
}

bool ImDriver_RuleWalk(const FilterFrame& frame) {
  FilterState& state = State();
  RefreshRules(state);
  const std::uint32_t profile = ImDriver_Profile();
  WalkResult result;
  bool loaded = false;
  {
    // Held for the whole walk, since a reread replaces the bytes in place.
    std::shared_lock<std::shared_mutex> hold(state.rules_lock);
    loaded = state.count > 0;
    std::size_t list = 0;
    if (loaded && profile <= 3) {
      // When the header does not reach the profile's entry, the default result stands: blocked,
      // with no record.
      if (RuleListOffset(state.rules.data(), state.count, profile, &list))
        result = WalkRuleList(state.rules.data(), state.count, list, frame);
    } else {
      // Profiles above 3 take list 1, which denies with a record, when rules are loaded, and list
      // 0, which denies without one, when not.
      const std::uint8_t* built_in = BuiltInList(profile <= 3 ? profile : (loaded ? 1 : 0));
      result = WalkRuleList(built_in, kBuiltInListSize, 0, frame);
    }
  }
  // Done after rules_lock is released, so log file work does not hold up a reread.
  if (result.log) WriteDecision(state, frame, result, loaded, profile);
  return result.block;
}

NDIS_STATUS KvFw_FilterPacket(NDIS_HANDLE /*filter_state*/, const UCHAR* datagram, UINT length) {
  // Tested before the profile, so these protocols pass even when it is locked. The length test
  // must come first, as it guards the read of byte 9.
  if (length > 9 && TunnelProtocol(datagram[9])) {
    ImDriver_TouchUpdateRequestFile();
    return NDIS_STATUS_SUCCESS;
  }
  if (ImDriver_Profile() == kProfileTunnelOnly || datagram == nullptr || length == 0) {
    ImDriver_TouchUpdateRequestFile();
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  FilterFrame frame;
  frame.ip = datagram;
  frame.ip_length = length;
  frame.ethertype_always_holds = true;
  const bool block = ImDriver_RuleWalk(frame);
  ImDriver_TouchUpdateRequestFile();
  return block ? NDIS_STATUS_NOT_ACCEPTED : NDIS_STATUS_SUCCESS;
}

namespace testing {

void ResetFilter() {
  FilterState& state = State();
  std::unique_lock<std::shared_mutex> hold(state.rules_lock);
  state.starts.store(0);
  state.profile.store(0);
  state.rules.clear();
  state.count = 0;
  // Makes the next RefreshRules read the file even if its write time is unchanged.
  state.have_time = false;
  state.record = {};
  state.device = nullptr;
}

}  // namespace testing
}  // namespace kvfw
