/*
 * Walks a list of rule records over one frame and turns the deciding record into a block and log
 * result. RuleListOffset or BuiltInList supplies the list, and WalkRuleList steps through it,
 * testing conditions with Holds, which reads the frame through FrameByte. Nothing is kept between
 * calls, and the caller must keep the rule bytes unchanged during a walk.
 */
#include "kvfw/filter/rule_walk.h"

namespace kvfw {
namespace {

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, as a top byte of 0x80 or more would not fit a signed int.
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

FilterRuleRecord ReadRecord(const std::uint8_t* p) {
  return {p[0], p[1], U16(p + 2), U16(p + 4), U16(p + 6), U16(p + 8)};
}

// {n 0, last, word, code A, code B, offset 0} for lists 0 to 3.
constexpr std::uint8_t kBuiltIn[4][kRuleRecordHeader] = {
    {0, 1, 0x00, 0x00, 3, 0, 0, 0, 0, 0},
    {0, 1, 0x00, 0x10, 3, 0, 0, 0, 0, 0},
    {0, 0, 0x01, 0x10, 1, 0, 1, 0, 0, 0},
    {0, 1, 0x01, 0x00, 1, 0, 1, 0, 0, 0},
};

bool Holds(const FilterRuleRecord& record, const std::uint8_t* pattern, const FilterFrame& frame, bool misplaced) {
  const std::size_t end = static_cast<std::size_t>(record.offset) + record.length;
  // A destination port condition (offset 36, length 2) ends at 38, past 34, so it cannot hold
  // here: with a 24-byte IP header the port would lie at 40.
  if (misplaced && end > kPlainHeaderEnd) return false;
  if (frame.ethertype_always_holds && record.offset == kEtherTypeOffset) return true;
  for (std::size_t i = 0; i < record.length; ++i) {
    std::uint8_t byte = 0;
    if (!FrameByte(frame, record.offset + i, &byte) || byte != pattern[i]) return false;
  }
  return true;
}

WalkResult Decide(const FilterRuleRecord& record) {
  WalkResult result;
  result.word = record.word;
  // 0x1001 permits and logs, 0x1000 denies and logs, 0x0002 denies without a record.
  result.block = (record.word & 0xFF) != kActionPermit;
  result.log = (record.word & kActionLog) != 0;
  result.code_a = record.code_a;
  result.code_b = record.code_b;
  return result;
}

}  // namespace

bool FrameByte(const FilterFrame& frame, std::size_t offset, std::uint8_t* byte) {
  if (offset < kEthernetHeaderSize) {
    if (frame.ethernet == nullptr) return false;
    *byte = frame.ethernet[offset];
    return true;
  }
  offset -= kEthernetHeaderSize;
  if (frame.ip == nullptr || offset >= frame.ip_length) return false;
  *byte = frame.ip[offset];
  return true;
}

bool TransportMisplaced(const FilterFrame& frame) {
  // Too short for a full IP header, so the bytes tested below may be absent.
  if (frame.ip == nullptr || frame.ip_length < 20) return true;
  const bool options = (frame.ip[0] & 0x0F) != 5;
  const bool later_fragment = ((frame.ip[6] & 0x1F) | frame.ip[7]) != 0;
  return options || later_fragment;
}

WalkResult WalkRuleList(const std::uint8_t* rules, std::size_t length, std::size_t list, const FilterFrame& frame) {
  const bool misplaced = TransportMisplaced(frame);
  std::size_t at = list;
  while (rules != nullptr && at < length && length - at >= kRuleRecordHeader) {
    const FilterRuleRecord record = ReadRecord(rules + at);
    // A word of 0 decides as well: it denies without a record, and as a distance it would keep the
    // walk on the same record forever.
    if (record.length == 0 || record.word == 0) return Decide(record);
    const std::size_t pattern = at + kRuleRecordHeader;
    const bool inside = length - pattern >= record.length;
    const bool holds = inside && Holds(record, rules + pattern, frame, misplaced);
    // Records start at even distances: a 5-byte pattern at 96 puts the next record at 112.
    const std::size_t next = pattern + record.length + (record.length & 1);
    if (holds && record.last != 0) return Decide(record);
    // A condition that holds leads to the next one of its rule, and a failed last condition to the
    // rule behind it. An earlier failure jumps by word, counted from this record's start.
    at = holds || record.last != 0 ? next : at + record.word;
  }
  return WalkResult{.block = true, .log = true, .ran_off = true};
}

bool RuleListOffset(const std::uint8_t* rules, std::size_t length, std::uint32_t profile, std::size_t* offset) {
  if (profile == 0) {
    *offset = kRuleListOfProfile0;
    return true;
  }
  const std::size_t field = kRuleHeaderListOffsets + 4 * (profile - 1);
  // The offset itself is not checked here; one beyond the rule bytes makes WalkRuleList run off at
  // once, which blocks and logs.
  if (profile > 3 || rules == nullptr || length < field + 4) return false;
  *offset = U32(rules + field);
  return true;
}

const std::uint8_t* BuiltInList(std::uint32_t list) { return list < 4 ? kBuiltIn[list] : nullptr; }

}  // namespace kvfw
