#include "mlib/filestream.h"

#include <optional>
#include <string>

#include "coredll/devroot.h"
#include "mlib/log.h"

namespace {

StatusCode Closed(const char* message) {
  LogError(GetGlobalLog(), 0, "%s", message);
  return MERR_WRONG_STATE;
}

StatusCode Failed(const char* message) {
  LogCritical(GetGlobalLog(), 0, "%s", message);
  return MERR_IO;
}

}  // namespace

bool FileStream::Open(const char* devicePath, const char* mode) {
  Close();
  if (devicePath == nullptr) return false;
  std::optional<std::string> host = coredll::DevicePathToHost(devicePath);
  if (!host) return false;
  m_file = std::fopen(host->c_str(), mode);
  return m_file != nullptr;
}

void FileStream::Close() {
  if (m_file != nullptr) std::fclose(m_file);
  m_file = nullptr;
}

StatusCode FileStream::Read(const ByteArray& view, uint32_t& count) {
  if (m_file == nullptr) return Closed("Read attempted on closed stream.");
  count = static_cast<uint32_t>(std::fread(view.Data(), 1, view.Size(), m_file));
  if (count == 0 && view.Size() > 0) {
    if (std::feof(m_file)) {
      LogInfo(GetGlobalLog(), 0, "FileStream::Read() End of stream reached");
      return MERR_END_OF_DATA;
    }
    return Failed("Error encountered on read(Array)");
  }
  return MSUCCESS;
}

StatusCode FileStream::ReadByte(uint8_t& value) {
  if (m_file == nullptr) return Closed("Read attempted on closed stream.");
  int c = std::fgetc(m_file);
  if (c == EOF) {
    if (std::feof(m_file)) return MERR_END_OF_DATA;
    return Failed("Error encountered on read()");
  }
  value = static_cast<uint8_t>(c);
  return MSUCCESS;
}

StatusCode FileStream::Skip(uint32_t count) {
  if (m_file == nullptr) return Closed("SkipBytes attempted on closed stream.");
  if (std::fseek(m_file, static_cast<long>(count), SEEK_CUR) != 0) return Failed("fseek failed.");
  return MSUCCESS;
}

StatusCode FileStream::Write(const ByteArray& view) {
  if (m_file == nullptr) return Closed("Write attempted on closed stream.");
  if (view.Size() == 0) return MSUCCESS;
  if (std::fwrite(view.Data(), view.Size(), 1, m_file) != 1) return Failed("Error encountered on write(Array)");
  return MSUCCESS;
}

StatusCode FileStream::WriteByte(uint8_t value) {
  if (m_file == nullptr) return Closed("Write attempted on closed stream.");
  if (std::fputc(value, m_file) == EOF) return Failed("Error encountered on write()");
  return MSUCCESS;
}

StatusCode FileStream::Flush() {
  if (m_file == nullptr) return Closed("Flush attempted on closed stream.");
  if (std::fflush(m_file) != 0) return Failed("Error encountered on flush()");
  return MSUCCESS;
}

FileInputStream::FileInputStream(StatusCode& status, const char* devicePath) {
  if (status < 0) return;
  if (!m_file.Open(devicePath, "rb")) status = MERR_NOT_FOUND;
}

FileOutputStream::FileOutputStream(StatusCode& status, const char* devicePath, bool append) {
  if (status < 0) return;
  if (!m_file.Open(devicePath, append ? "ab" : "wb")) {
    LogError(GetGlobalLog(), 0, "Could not open file '%s' for writing", devicePath == nullptr ? "" : devicePath);
    status = MERR_OPEN_FOR_WRITE;
  }
}
