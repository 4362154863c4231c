// Streams over files of the device (paths below the device root), through the runtime's
// buffered files. They test the file handle, not the closed flag.
#pragma once

#include <cstdio>

#include "mlib/stream.h"

// The file handle behind both file streams and the operations they share.
class FileStream {
 public:
  FileStream() = default;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ~FileStream() { Close(); }

  // Opens a device path with a runtime mode; false when the path leaves the device root or the
  // file cannot be opened.
  bool Open(const char* devicePath, const char* mode);
  void Close();
  bool HasFile() const { return m_file != nullptr; }

  StatusCode Read(const ByteArray& view, uint32_t& count);
  StatusCode ReadByte(uint8_t& value);
  StatusCode Skip(uint32_t count);
  StatusCode Write(const ByteArray& view);
  StatusCode WriteByte(uint8_t value);
  StatusCode Flush();

 private:
  std::FILE* m_file = nullptr;
};

class FileInputStream : public InputStream {
 public:
  // Opens the file for reading; -5 when that fails.
  FileInputStream(StatusCode& status, const char* devicePath);

  StatusCode Read(const ByteArray& view, uint32_t& count) override { return m_file.Read(view, count); }
  StatusCode ReadByte(uint8_t& value) override { return m_file.ReadByte(value); }
  StatusCode Skip(uint32_t count) override { return m_file.Skip(count); }
  void CloseFile() { m_file.Close(); }

 private:
  FileStream m_file;
};

class FileOutputStream : public OutputStream {
 public:
  // Opens the file for writing, replacing it or appending to it; -24 when that fails.
  FileOutputStream(StatusCode& status, const char* devicePath, bool append);

  StatusCode Write(const ByteArray& view) override { return m_file.Write(view); }
  StatusCode WriteByte(uint8_t value) override { return m_file.WriteByte(value); }
  StatusCode Flush() override { return m_file.Flush(); }
  void CloseFile() { m_file.Close(); }

 private:
  FileStream m_file;
};
