// The hexadecimal dump of byte arrays into the module log.
#include <cinttypes>

#include "mlib/bytearray.h"
#include "mlib/log.h"

namespace {
constexpr int kHighestDumpLevel = 0x4F;  // dumps are never written at trace level and above
constexpr std::uint32_t kBytesPerLine = 16;
constexpr std::uint32_t kSingleLineBytes = 8;
}  // namespace

void Log::HexDump(Log* log, int level, std::uint32_t messageNumber, const ByteArray& bytes, const char* label) {
  if (log == nullptr || log->Level() < level || level > kHighestDumpLevel) return;
  if (label == nullptr) label = "";
  const auto address = reinterpret_cast<std::uintptr_t>(bytes.Data());
  const auto count = static_cast<int>(bytes.Size());
  SyncLock lock(log->LineLock());
  if (bytes.Size() <= kSingleLineBytes) {
    log->Write(true, level, messageNumber, "%s = %8.8" PRIxPTR " %d =", label, address, count);
    for (uint32_t i = 0; i < bytes.Size(); ++i) log->Write(false, level, messageNumber, "%02X ", bytes.Data()[i]);
    log->EndLine();
    return;
  }
  log->Write(true, level, messageNumber, "%s = %8.8" PRIxPTR " %d\n", label, address, count);
  for (uint32_t i = 0; i < bytes.Size(); ++i) {
    log->Write(i % kBytesPerLine == 0, level, messageNumber, "%02X ", bytes.Data()[i]);
    if (i % kBytesPerLine == kBytesPerLine - 1 || i + 1 == bytes.Size()) log->EndLine();
  }
}
