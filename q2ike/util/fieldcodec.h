// The field encodings every named object shares, as two cursors with a sticky status: after the
// first failure every further read or write does nothing, and the caller checks the status once.
// Numbers are big-endian; a number written narrower than its field keeps its low bits and reads
// back unsigned.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/mstringlist"
#include "mlib/stream.h"

// Names in a name list are read through a buffer of this size, terminator included.
inline constexpr std::uint32_t kNameListItemBuffer = 257;

class FieldWriter {
 public:
  FieldWriter(OutputStream& out, StatusCode& status) : m_out(out), m_status(status) {}

  FieldWriter& U8(std::uint32_t value);
  FieldWriter& Bool(bool value);
  FieldWriter& U16(std::uint32_t value);
  FieldWriter& U32(std::uint32_t value);
  // The characters and a 0 byte.
  FieldWriter& Text(const TConstString& text);
  // A 32-bit count, then each name as text, in list order; -4 (and nothing written) when a name
  // is longer than a reader takes.
  FieldWriter& NameList(const MStringList& list);
  // A 32-bit length, then the bytes.
  FieldWriter& Bytes(const ByteArray& bytes);
  // The four bytes in network order, no length.
  FieldWriter& Address(const IPAddress& address);

  bool Ok() const { return m_status >= 0; }

 private:
  OutputStream& m_out;
  StatusCode& m_status;
};

class FieldReader {
 public:
  FieldReader(InputStream& in, StatusCode& status) : m_in(in), m_status(status) {}

  FieldReader& U8(std::uint32_t& value);
  FieldReader& U8(std::uint8_t& value);
  FieldReader& U8(std::int32_t& value);
  // Any nonzero byte is true.
  FieldReader& Bool(bool& value);
  FieldReader& U16(std::uint32_t& value);
  FieldReader& U16(std::uint16_t& value);
  FieldReader& U32(std::uint32_t& value);
  // Characters up to a 0 byte, appended to the text; data that ends first gives -8, a text too
  // long for a fixed buffer -4.
  FieldReader& Text(TString& text);
  // A 32-bit count and that many names, each at most 256 characters (-4 beyond), appended.
  FieldReader& NameList(MStringList& list);
  // A 32-bit length and that many bytes; the array grows as the bytes arrive.
  FieldReader& Bytes(DynamicByteArray& bytes);
  // That many bytes, with no length field; a read into a wiping array leaves no copy behind.
  FieldReader& Bytes(DynamicByteArray& bytes, std::uint32_t length);
  FieldReader& Address(IPAddress& address);

  bool Ok() const { return m_status >= 0; }

 private:
  // -8 when the source is a byte array holding fewer than count items of at least minimum bytes,
  // so a claimed length never outruns the data it came with.
  bool CheckClaim(std::uint32_t count, std::uint32_t minimum);

  InputStream& m_in;
  StatusCode& m_status;
};

// Appends a copy of every name of the source, in order, unless the status is already negative;
// the first failure stays in the status.
void CopyNameList(StatusCode& status, MStringList& target, const MStringList& source);

// Appends characters to a text; a growing text grows by doubling, so a long text read a piece at
// a time costs linear time. A fixed buffer refuses what does not fit (-4).
StatusCode AppendGrowing(TString& text, const char* chars, std::uint32_t count);
