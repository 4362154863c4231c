/*
 * Keeps record logs on disk, each laid out as a header, the records and a trailer that counts them
 * and ends the file. A writer holds the log's lock from open to close and rests its file position
 * on the trailer, so an append overwrites the old trailer with the new record and a new trailer.
 * The trailer and the record headers carry the length of the preceding body, which links the
 * records backwards. A reader takes no lock and loads the tail of the records when it opens. A
 * flag word in a shared mapping carries the request to rotate, on which the writer can move the
 * file away and start a fresh one.
 */
#include "kvfw/binlog/binlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coredll/coredll.h"
#include "coredll/devroot.h"
#include "coredll/fileapi.h"
#include "coredll/registry.h"

namespace kvfw {

// Owns an open descriptor that carries the flock; the lock lasts as long as the descriptor stays
// open.
struct BinLogLock {
  int fd;
};

// State of one open log. Flag and lock are set only in a writer, buffer contents and cursor only
// in a reader. An fd of -1 means no file is open, and BinLog_Append then refuses.
struct BinLog {
  BinLogHeader header{};
  // Matches the trailer on disk: BinLog_Append replaces it only after the new one has been written
  // and synced.
  BinLogTrailer trailer{};
  BinLogRecordHeader record{};
  int fd = -1;
  std::vector<std::uint8_t> buffer;
  std::size_t cursor = 0;
  std::int32_t* flag = nullptr;
  BinLogLock* lock = nullptr;
  std::size_t read = 0;
  std::size_t size = 0;
  bool writing = false;
};

namespace {

// Pairs a log's device path with the name of its lock file. Paths outside the table get no lock
// and so cannot be opened for writing.
struct LogName {
  const char16_t* path;
  const char* lock;
};
constexpr LogName kLogs[] = {
    {u"\\kvlsa.kvl", "kvlsa.lok"},   {u"\\kvlfla.kvl", "kvlfla.lok"}, {u"\\kvlfpa.kvl", "kvlfpa.lok"},
    {u"\\kvlfwa.kvl", "kvlfwa.lok"}, {u"\\kvlida.kvl", "kvlida.lok"},
};
constexpr int kLockTries = 10;
constexpr DWORD kLockPause = 100;

// The comparison is exact, including case and the leading backslash.
const char* LockName(const char16_t* path) {
  if (path == nullptr) return nullptr;
  for (const LogName& log : kLogs)
    if (std::u16string_view(path) == log.path) return log.lock;
  return nullptr;
}

// Named objects (the locks and the flag words) are files of one folder under the device root.
std::string NamedObjectPath(const std::string& name) {
  const std::string folder = coredll::DeviceRoot() + "/.mappings";
  // The result is ignored because the folder usually exists already; a real failure shows when the
  // file in it is opened.
  mkdir(folder.c_str(), 0755);
  return folder + "/" + name;
}

// An empty string means the path has no place on the host, and callers must test for it.
std::string HostPath(const char16_t* path) {
  auto host = coredll::DevicePathToHost(coredll::ToHostText(path));
  return host ? *host : std::string();
}

// Stores the low 16 bits, low byte first, whatever the host's byte order. Through Put32,
// 0x12345678 becomes 78 56 34 12.
void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) { return Get16(p) | (static_cast<std::uint32_t>(Get16(p + 2)) << 16); }

// Goes on after short writes and interrupted calls; false can leave part of the data in the file,
// which the caller must undo.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Uses pread, so the file position does not move. Reaching the end of the file before length bytes
// counts as failure.
bool ReadAt(int fd, off_t at, std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = pread(fd, data, length, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    at += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The device's identifier: the setting "DeviceId" under "SOFTWARE\Kestrova\VPN" (its first 16
// bytes), else sixteen '9's, as when the device cannot tell its own.
void DeviceId(std::uint8_t id[16]) {
  std::memset(id, '9', 16);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN", 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  BYTE data[256] = {};
  DWORD size = sizeof data;
  DWORD type = 0;
  // A missing, empty or oversized value (over 256 bytes) keeps the nines.
  if (RegQueryValueExW(key, u"DeviceId", nullptr, &type, data, &size) == ERROR_SUCCESS && size > 0) {
    std::memset(id, 0, 16);
    if (type == REG_SZ) {
      // Registry text has two bytes per character; the low byte of each is kept until a zero or
      // the sixteenth. The bytes 41 00 42 00 give "AB" followed by fourteen zeros.
      for (DWORD i = 0; i < 16 && 2 * i + 1 < size && data[2 * i] != 0; ++i) id[i] = data[2 * i];
    } else {
      std::memcpy(id, data, size < 16 ? size : 16);
    }
  }
  RegCloseKey(key);
}

void EncodeHeader(const BinLogHeader& header, std::uint8_t out[kBinLogHeaderSize]) {
  // Clears the whole block first, so bytes without a field are written as zeros and not as
  // leftover stack contents.
  std::memset(out, 0, kBinLogHeaderSize);
  out[0] = header.version;
  out[1] = header.state;
  std::memcpy(out + 32, header.device_id, 16);
}

void EncodeTrailer(const BinLogTrailer& trailer, std::uint8_t out[kBinLogTrailerSize]) {
  std::memset(out, 0, kBinLogTrailerSize);
  Put32(out, trailer.count);
  Put16(out + 4, trailer.last_body_length);
}

void EncodeRecordHeader(const BinLogRecordHeader& record, std::uint8_t out[kBinLogRecordHeaderSize]) {
  std::memset(out, 0, kBinLogRecordHeaderSize);
  Put32(out, record.timestamp);
  Put32(out + 4, record.code_b);
  Put16(out + 8, record.code_a);
  out[10] = 1;
  Put16(out + 12, record.length);
  Put16(out + 14, record.previous_body_length);
  out[16] = 1;
  out[17] = record.kind;
}

// A fresh file: header and an empty trailer, the position on the trailer.
bool StartFile(BinLog* log) {
  std::uint8_t bytes[kBinLogHeaderSize + kBinLogTrailerSize];
  EncodeHeader(log->header, bytes);
  EncodeTrailer(log->trailer, bytes + kBinLogHeaderSize);
  if (lseek(log->fd, 0, SEEK_SET) < 0 || !WriteAll(log->fd, bytes, sizeof bytes) || fsync(log->fd) != 0) return false;
  // Steps back over the empty trailer, so that the first append overwrites it.
  return lseek(log->fd, -static_cast<off_t>(kBinLogTrailerSize), SEEK_CUR) >= 0;
}

bool MapFlag(BinLog* log, const char16_t* path) {
  // Drops the leading backslash, so "\kvlsa.kvl" names the file kvlsa.kvl in the folder. The path
  // must not be empty; BinLog_Open ensures this by taking the lock first, which only listed paths
  // get.
  const std::string name(coredll::ToHostText(std::u16string_view(path).substr(1)));
  const int fd = open(NamedObjectPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat info{};
  // The file must hold 4 bytes before it is mapped, as touching a page beyond the end of a file
  // faults. Growing it fills it with zeros, meaning no request.
  bool ok = fstat(fd, &info) == 0 && (info.st_size >= 4 || ftruncate(fd, 4) == 0);
  void* word = ok ? mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (word == MAP_FAILED) return false;
  log->flag = static_cast<std::int32_t*>(word);
  return true;
}

// Copes with a half-built log, so every failure in BinLog_Open can end here. The lock goes after
// the file is closed, so the next writer does not start while this one still has it open.
void Free(BinLog* log) {
  if (log->fd >= 0) close(log->fd);
  if (log->flag != nullptr) munmap(log->flag, 4);
  BinLog_ReleaseLock(log->lock);
  delete log;
}

}  // namespace

BinLogLock* BinLog_AcquireLock(const char16_t* path) {
  const char* name = LockName(path);
  if (name == nullptr) return nullptr;
  const int fd = open(NamedObjectPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  // Ten tries with a pause before all but the first: about 900 ms at most before giving up with
  // null.
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    if (attempt > 0) Sleep(kLockPause);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return new BinLogLock{fd};
  }
  close(fd);
  return nullptr;
}

void BinLog_ReleaseLock(BinLogLock* lock) {
  if (lock == nullptr) return;
  close(lock->fd);  // drops the flock
  delete lock;
}

BinLog* BinLog_Open(const char16_t* path, char mode) {
  const bool writing = mode == 'W' || mode == 'w';
  if (path == nullptr || (!writing && mode != 'R' && mode != 'r')) return nullptr;
  const std::string host = HostPath(path);
  if (host.empty()) return nullptr;
  auto* log = new BinLog;
  log->writing = writing;
  bool created = false;
  if (writing) {
    // Taken before the file is opened or created, so that two writers cannot both start the same
    // log.
    log->lock = BinLog_AcquireLock(path);
    if (log->lock == nullptr) return Free(log), nullptr;
    log->fd = open(host.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (log->fd < 0 && errno == ENOENT) {
      // O_EXCL makes this fail if the file has appeared since the first open, so an existing log
      // is never mistaken for a new one.
      log->fd = open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      created = log->fd >= 0;
    }
  } else {
    log->fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (log->fd < 0) return Free(log), nullptr;
  struct stat info{};
  if (fstat(log->fd, &info) != 0) return Free(log), nullptr;
  log->size = static_cast<std::size_t>(info.st_size);
  const std::size_t fixed = kBinLogHeaderSize + kBinLogTrailerSize;
  // An existing file must at least hold a header and a trailer; this also keeps the subtraction
  // below from wrapping.
  if (!created && log->size < fixed) return Free(log), nullptr;
  log->read = writing ? kBinLogReadMax : std::min(log->size - fixed, kBinLogReadMax);
  log->buffer.assign(log->read + 1, 0);
  if (created) {
    log->header.version = 1;
    DeviceId(log->header.device_id);
    if (!StartFile(log)) return Free(log), nullptr;
  } else {
    std::uint8_t header[kBinLogHeaderSize];
    std::uint8_t trailer[kBinLogTrailerSize];
    const off_t end = static_cast<off_t>(log->size);
    // A file whose state byte is not 0 is refused, for reading and for writing alike.
    if (!ReadAt(log->fd, 0, header, sizeof header) || header[1] != 0 ||
        !ReadAt(log->fd, end - static_cast<off_t>(kBinLogTrailerSize), trailer, sizeof trailer))
      return Free(log), nullptr;
    log->header.version = header[0];
    log->header.state = header[1];
    std::memcpy(log->header.device_id, header + 32, 16);
    log->trailer.count = Get32(trailer);
    log->trailer.last_body_length = Get16(trailer + 4);
    log->record.previous_body_length = log->trailer.last_body_length;
    if (writing) {
      // Rests the writer on the trailer, where BinLog_Append expects to start.
      if (lseek(log->fd, end - static_cast<off_t>(kBinLogTrailerSize), SEEK_SET) < 0) return Free(log), nullptr;
    } else {
      // Loads the bytes just before the trailer, so a log larger than kBinLogReadMax yields its
      // newest part, which may begin in the middle of a record. The cursor starts at the end.
      const off_t from = end - static_cast<off_t>(kBinLogTrailerSize + log->read);
      if (!ReadAt(log->fd, from, log->buffer.data(), log->read)) return Free(log), nullptr;
      log->cursor = log->read;
    }
  }
  if (writing && !MapFlag(log, path)) return Free(log), nullptr;
  return log;
}

// Closes and unmaps here to learn whether that worked, then resets both fields so that Free does
// not repeat it. The log is gone afterwards even when the result is false.
bool BinLog_Close(BinLog* log) {
  if (log == nullptr) return false;
  bool ok = log->fd < 0 || close(log->fd) == 0;
  log->fd = -1;
  ok = (log->flag == nullptr || munmap(log->flag, 4) == 0) && ok;
  log->flag = nullptr;
  Free(log);
  return ok;
}

int BinLog_Append(BinLogRecordHeader* header, const void* entry, BinLog* log) {
  if (header == nullptr || entry == nullptr || log == nullptr || !log->writing || log->fd < 0) return 0;
  std::uint8_t body[kBinLogFixedBodySize + kFilterEntryBodySize];
  std::size_t length = 0;
  if (header->kind == 1) {
    const auto& e = *static_cast<const BinLogFilterEntry*>(entry);
    // The presence bits lead the body and say which fields follow, in the fixed order below and
    // without gaps. With 0x12 only the two addresses are stored, at bytes 2 to 5 and 6 to 9, and
    // length ends at 10.
    Put16(body, e.presence);
    length = 2;
    auto add = [&](std::uint16_t bit, const void* field, std::size_t size) {
      if ((e.presence & bit) == 0) return;
      std::memcpy(body + length, field, size);
      length += size;
    };
    std::uint8_t source_port[2];
    std::uint8_t destination_port[2];
    Put16(source_port, e.source_port);
    Put16(destination_port, e.destination_port);
    add(0x01, e.source_mac, 6);
    add(0x02, e.source_address, 4);
    add(0x04, source_port, 2);
    add(0x08, e.destination_mac, 6);
    add(0x10, e.destination_address, 4);
    add(0x20, destination_port, 2);
    add(0x40, e.text, 16);
  } else if (header->kind == 3 || header->kind == 4) {
    // For these kinds entry must point to at least kBinLogFixedBodySize readable bytes, copied as
    // they stand.
    std::memcpy(body, entry, kBinLogFixedBodySize);
    length = kBinLogFixedBodySize;
  } else {
    return 0;
  }
  // Both lengths are filled in for the caller, whose header is changed even if the write then
  // fails.
  header->length = static_cast<std::uint16_t>(kBinLogRecordHeaderSize + length);
  header->previous_body_length = log->trailer.last_body_length;
  // Works on a copy, so a failed write leaves the log's own trailer as it was.
  BinLogTrailer trailer = log->trailer;
  trailer.count += 1;
  trailer.last_body_length = static_cast<std::uint16_t>(length);
  std::uint8_t bytes[kBinLogRecordHeaderSize + sizeof body + kBinLogTrailerSize];
  EncodeRecordHeader(*header, bytes);
  std::memcpy(bytes + kBinLogRecordHeaderSize, body, length);
  EncodeTrailer(trailer, bytes + kBinLogRecordHeaderSize + length);
  const std::size_t total = kBinLogRecordHeaderSize + length + kBinLogTrailerSize;
  // The offset of the old trailer, which the new record replaces; the failure path returns to it.
  const off_t at = lseek(log->fd, 0, SEEK_CUR);
  if (at < 0) return 0;
  if (!WriteAll(log->fd, bytes, total) || fsync(log->fd) != 0) {
    // What was written in part is cut off again, so the trailer still ends the file.
    if (ftruncate(log->fd, at) == 0) {
      std::uint8_t old[kBinLogTrailerSize];
      EncodeTrailer(log->trailer, old);
      // pwrite does not move the position, so the seek puts it back on the restored trailer for
      // the next append.
      if (pwrite(log->fd, old, sizeof old, at) == static_cast<ssize_t>(sizeof old)) lseek(log->fd, at, SEEK_SET);
    }
    return 0;
  }
  // Counted only now: a record that did not reach the file is not in the count.
  log->trailer = trailer;
  log->record = *header;
  log->size = static_cast<std::size_t>(at) + total;
  // Back onto the new trailer, ready to be overwritten by the next record.
  lseek(log->fd, -static_cast<off_t>(kBinLogTrailerSize), SEEK_CUR);
  return 1;
}

bool BinLog_RotationRequested(BinLog* log) {
  // The word is shared memory that another process may change at any time, hence the atomic load.
  // Without a flag, as in a reader, the answer is false.
  return log != nullptr && log->flag != nullptr && std::atomic_ref<std::int32_t>(*log->flag).load() != 0;
}

int BinLog_Rotate(BinLog* log, const char16_t* path, const char16_t* rotated) {
  if (log == nullptr || !log->writing || log->fd < 0 || log->flag == nullptr || path == nullptr || rotated == nullptr)
    return 0;
  const std::string from = HostPath(path);
  const std::string to = HostPath(rotated);
  struct stat info{};
  // The target must not exist, because rename would silently replace it. lstat also notices a
  // symbolic link that points nowhere.
  if (from.empty() || to.empty() || lstat(to.c_str(), &info) == 0) return 0;
  close(log->fd);
  log->fd = -1;
  // The old file keeps its name when it cannot be moved, and the writer goes on with it.
  if (rename(from.c_str(), to.c_str()) != 0) {
    log->fd = open(from.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (log->fd >= 0) lseek(log->fd, -static_cast<off_t>(kBinLogTrailerSize), SEEK_END);
    return 0;
  }
  log->fd = open(from.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // The log stays without a file, so appends and rotations return 0 until it is closed and opened
  // again.
  if (log->fd < 0) return 0;
  // Count and back link restart at zero for the new file, while the header with version and device
  // id is carried over.
  log->trailer = {};
  log->record = {};
  log->size = 0;
  if (!StartFile(log)) return 0;
  std::atomic_ref<std::int32_t> flag(*log->flag);
  // Cleared only once the new file is on disk, so a rotation that failed leaves the request
  // standing.
  if (flag.load() > 0) flag.exchange(0);
  return 1;
}

long BinLog_RecordCount(BinLog* log) { return log == nullptr ? -1 : static_cast<long>(log->trailer.count); }

bool BinLog_FlagPath(const char16_t* path, char* host_path, std::size_t size) {
  if (LockName(path) == nullptr || host_path == nullptr) return false;
  const std::string flag = NamedObjectPath(coredll::ToHostText(std::u16string_view(path).substr(1)));
  // Needs room for the terminating zero: a path of 20 characters takes a size of at least 21.
  if (flag.size() + 1 > size) return false;
  std::memcpy(host_path, flag.c_str(), flag.size() + 1);
  return true;
}

}  // namespace kvfw
