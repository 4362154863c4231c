// Streams over byte arrays: reading a view, writing into a fixed buffer, and writing into a
// DynamicByteArray that grows.
#pragma once

#include "mlib/bytearray.h"
#include "mlib/stream.h"

// Reads a view from a position. The closed flag is not consulted.
class ByteArrayInputStream : public InputStream {
 public:
  ByteArrayInputStream() = default;
  explicit ByteArrayInputStream(const ByteArray& view) : m_view(view) {}

  // Points the stream at another view and rewinds.
  void SetByteArray(const ByteArray& view) {
    m_view = ConstByteArray(view);
    m_position = 0;
  }
  // A position up to the view's length (the end); beyond it -14.
  StatusCode SetPosition(uint32_t position);
  uint32_t GetPosition() const { return m_position; }
  // The bytes not yet read: what a length read from the data may claim at most.
  uint32_t Remaining() const { return m_view.Size() - m_position; }

  StatusCode Read(const ByteArray& view, uint32_t& count) override;
  StatusCode ReadByte(uint8_t& value) override;
  StatusCode Skip(uint32_t count) override;

 private:
  ConstByteArray m_view;
  uint32_t m_position = 0;
};

// Writes into a buffer the caller owns; a write that does not fit writes nothing and gives -14.
class ByteArrayOutputStream : public OutputStream {
 public:
  explicit ByteArrayOutputStream(const ByteArray& buffer) : m_buffer(buffer) {}

  StatusCode Write(const ByteArray& view) override;
  StatusCode WriteByte(uint8_t value) override;
  StatusCode Flush() override { return MSUCCESS; }
  StatusCode WriteZero(uint32_t count) override;
  StatusCode SetPosition(uint32_t position);
  uint32_t GetPosition() const { return m_position; }

  // The bytes from the start to the position.
  ConstByteArray GetWrittenBytes() const { return ConstByteArray(m_buffer, m_position); }

 private:
  ByteArray m_buffer;
  uint32_t m_position = 0;
};

// A ByteArrayOutputStream over 256 bytes of its own, for marshalling nested objects.
class InlineByteArrayOutputStream : public ByteArrayOutputStream {
 public:
  static constexpr uint32_t kSize = 256;
  InlineByteArrayOutputStream() : ByteArrayOutputStream(ByteArray(m_bytes, kSize)) {}

 private:
  uint8_t m_bytes[kSize] = {};
};

// Appends to a DynamicByteArray that grows (at least 256 bytes, then doubling), up to a maximum
// when one is set (0 = none). The write position is the array's length. Closing the stream
// stops every write.
class ExpandingByteArrayOutputStream : public OutputStream {
 public:
  // An empty array of its own without storage, no maximum.
  explicit ExpandingByteArrayOutputStream(bool wipe = false);
  // An array of its own with the capacity allocated (-2 when that fails), length 0.
  ExpandingByteArrayOutputStream(StatusCode& status, uint32_t initialCapacity, uint32_t maximum, bool wipe);
  // Appends to the caller's array, which must outlive the stream.
  explicit ExpandingByteArrayOutputStream(DynamicByteArray& target, uint32_t maximum = 0);
  ExpandingByteArrayOutputStream(const ExpandingByteArrayOutputStream&) = delete;
  ExpandingByteArrayOutputStream& operator=(const ExpandingByteArrayOutputStream&) = delete;

  StatusCode Write(const ByteArray& view) override;
  StatusCode WriteByte(uint8_t value) override;
  StatusCode Flush() override { return MSUCCESS; }
  StatusCode WriteZero(uint32_t count) override;
  // Sets the array's length, keeping its content and capacity.
  StatusCode SetPosition(uint32_t position);
  uint32_t GetPosition() const { return m_array->Size(); }

  // The written bytes.
  ConstByteArray GetByteArray() const { return ConstByteArray(*m_array); }
  DynamicByteArray& GetDynamicByteArray() { return *m_array; }

 private:
  uint32_t m_maximum;
  DynamicByteArray m_ownArray;
  DynamicByteArray* m_array;
};
