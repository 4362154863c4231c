// The rule file of the packet filter and the walk of one rule list over one datagram.
//
// Rule file (little-endian):            Rule record (little-endian):
//   0   36  not read                      0   1  n, pattern length (0: the list's final record)
//   36   4  offset of profile 1's list    1   1  last condition of its rule when nonzero
//   40   4  offset of profile 2's list    2   2  word: action of a last condition or a final
//   44   4  offset of profile 3's list            record, else the forward distance to the record
//   48  48  not read                              where the walk goes on when it does not hold
//   96   -  profile 0's list              4   2  rule code A   6   2  rule code B
//                                         8   2  frame offset of the compared bytes (IPv4 at 14)
//                                         10  n  pattern, then one pad byte when n is odd
// Action word: low byte 1 permits, any other denies; kActionLog asks for a record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvfw {

inline constexpr std::size_t kRuleHeaderListOffsets = 36;  // three u32, profiles 1 to 3
inline constexpr std::size_t kRuleListOfProfile0 = 96;
inline constexpr std::size_t kRuleRecordHeader = 10;
inline constexpr std::uint16_t kActionPermit = 0x0001;
inline constexpr std::uint16_t kActionLog = 0x1000;
// Frame offsets: the IPv4 header begins at 14; rules assume a 20-byte IP header behind it.
inline constexpr std::size_t kEthernetHeaderSize = 14;
inline constexpr std::size_t kPlainHeaderEnd = kEthernetHeaderSize + 20;
inline constexpr std::size_t kEtherTypeOffset = 12;
// Rule codes of a decision that no rule made (the walk ran off its list).
inline constexpr std::uint16_t kNoRuleCodeA = 0x8980;
inline constexpr std::uint16_t kNoRuleCodeB = 0;

// A rule record as read from a list (`FilterRuleRecord`).
struct FilterRuleRecord {
  std::uint8_t length;
  std::uint8_t last;
  std::uint16_t word;
  std::uint16_t code_a;
  std::uint16_t code_b;
  std::uint16_t offset;
};

// The datagram as the walk sees it, by frame offset. kvfl hands the Ethernet header and the
// IPv4 bytes at hand; kvfw has no Ethernet header, and a condition at frame offset 12 (the
// EtherType) always holds there.
struct FilterFrame {
  const std::uint8_t* ethernet = nullptr;  // 14 bytes, or null (kvfw)
  const std::uint8_t* ip = nullptr;
  std::size_t ip_length = 0;  // bytes of the datagram at hand
  bool ethertype_always_holds = false;
};

// The byte at a frame offset; false when the frame has none there.
bool FrameByte(const FilterFrame& frame, std::size_t offset, std::uint8_t* byte);
// True when the IP header is longer than 20 bytes or the datagram is not a first fragment, so
// that rule bytes past the assumed header do not lie where the rules expect them.
bool TransportMisplaced(const FilterFrame& frame);

struct WalkResult {
  bool block = true;
  bool log = false;
  bool ran_off = false;  // the walk left the rule bytes: blocked and logged with no rule's codes
  std::uint16_t word = 0;  // of the deciding record
  std::uint16_t code_a = kNoRuleCodeA;
  std::uint16_t code_b = kNoRuleCodeB;
};

// Walks the list that starts at `list` within `rules` (length bytes). Every step moves forward,
// so the walk costs at most one step per rule byte. A condition holds only when all its bytes lie
// inside the rule bytes and the frame (and, past the assumed IP header, the header is plain).
WalkResult WalkRuleList(const std::uint8_t* rules, std::size_t length, std::size_t list, const FilterFrame& frame);

// The list a profile walks: its offset in the rule bytes, false when the header that names it
// lies outside them.
bool RuleListOffset(const std::uint8_t* rules, std::size_t length, std::uint32_t profile, std::size_t* offset);

// The built-in lists 0 to 3 (one final record each).
const std::uint8_t* BuiltInList(std::uint32_t list);
inline constexpr std::size_t kBuiltInListSize = kRuleRecordHeader;

}  // namespace kvfw
