// The record log files: a 52-byte header, records one after another and a 24-byte trailer that
// always ends the file, so that the file can be walked from its end. Writers in any process
// serialize on the file's lock (a lock file under the device root held with flock, so that it
// goes with its holder); readers ask for a rotation through a shared 4-byte flag word (a mapped
// file of the same folder), which the writer clears once it has moved the file aside.
//
// Header (`BinLogHeader`)          Record header (`BinLogRecordHeader`)   Trailer (`BinLogTrailer`)
//   0   1  version 1                 0   4  time stamp, s since 1970 UTC    0  4  records appended
//   1   1  state 0                   4   4  rule code B                     4  2  last body length
//   2  30  zero                      8   2  rule code A                     6 18  zero
//   32 16  device identifier         10  1  1      11  1  0
//   48  4  zero                      12  2  record length (20 + body)
//                                    14  2  body length of the previous record
//                                    16  1  1      17  1  kind (1, 3, 4)    18  2  zero
// All fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvfw {

inline constexpr std::size_t kBinLogHeaderSize = 52;
inline constexpr std::size_t kBinLogTrailerSize = 24;
inline constexpr std::size_t kBinLogRecordHeaderSize = 20;
inline constexpr std::size_t kBinLogFixedBodySize = 48;  // kinds 3 and 4
inline constexpr std::size_t kBinLogReadMax = 0xC000;

struct BinLogHeader {
  std::uint8_t version;
  std::uint8_t state;
  std::uint8_t device_id[16];
};

struct BinLogTrailer {
  std::uint32_t count;
  std::uint16_t last_body_length;
};

struct BinLogRecordHeader {
  std::uint32_t timestamp;
  std::uint32_t code_b;
  std::uint16_t code_a;
  std::uint16_t length;
  std::uint16_t previous_body_length;
  std::uint8_t kind;
};

// The body of a kind-1 record: presence flags, then only the present fields, in this order.
struct BinLogFilterEntry {
  std::uint16_t presence;  // kFilterEntryAll: every field below
  std::uint8_t source_mac[6];
  std::uint8_t source_address[4];
  std::uint16_t source_port;
  std::uint8_t destination_mac[6];
  std::uint8_t destination_address[4];
  std::uint16_t destination_port;
  char text[16];
};
inline constexpr std::uint16_t kFilterEntryAll = 0x007F;
inline constexpr std::size_t kFilterEntryBodySize = 42;

struct BinLog;  // one open log

// The lock of one of the five log files ("\kvlsa.kvl", "\kvlfla.kvl", "\kvlfpa.kvl",
// "\kvlfwa.kvl", "\kvlida.kvl"); null for another path or when it stays busy for 10 tries
// 100 ms apart. Released by BinLog_ReleaseLock.
struct BinLogLock;
BinLogLock* BinLog_AcquireLock(const char16_t* path);
void BinLog_ReleaseLock(BinLogLock* lock);

// Mode 'R' or 'W' (either case); null when the file cannot be opened, is shorter than header and
// trailer or its state byte is not 0, or (writing) the lock cannot be had.
BinLog* BinLog_Open(const char16_t* path, char mode);
bool BinLog_Close(BinLog* log);
// 1 written, 0 not. The record count grows only with a record that was written whole.
int BinLog_Append(BinLogRecordHeader* header, const void* entry, BinLog* log);
bool BinLog_RotationRequested(BinLog* log);
// Moves the file to `rotated` and starts a fresh one; 0 when `rotated` exists (a reader must
// remove the last rotated file first) or the log is not open for writing.
int BinLog_Rotate(BinLog* log, const char16_t* path, const char16_t* rotated);
// Records counted in the trailer; -1 for a null log.
long BinLog_RecordCount(BinLog* log);
// The host path of a log's shared rotation flag word (for readers that ask for a rotation).
bool BinLog_FlagPath(const char16_t* path, char* host_path, std::size_t size);

// The time-zone rules and local time of a stamp, as the device's GetLocalTime and
// GetTimeZoneInformation give them.
struct BinLogLocalTime {
  int year, month, day, hour, minute, second;  // month 1-12
};
// Seconds since 1970 UTC of a local clock time under a zone; `use_dst` as g_bUseDST.
std::uint32_t BinLog_TimestampOf(const BinLogLocalTime& local, const void* time_zone_information, bool use_dst);
// Now, with the zone read once per process.
std::uint32_t BinLog_Timestamp();

}  // namespace kvfw

// 1 at first; while 0, time stamps apply no daylight saving. Each driver defines it.
extern "C" int g_bUseDST;
