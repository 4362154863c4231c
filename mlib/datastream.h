// Data streams add string encodings on top of another stream, which they neither own nor close.
#pragma once

#include "mlib/mstring.h"
#include "mlib/stream.h"

// Character encodings.
inline constexpr int STRING_ENCODING_8BIT = 0;   // 8-bit characters as they are (the system's own)
inline constexpr int STRING_ENCODING_UTF16 = 1;  // each character as 16 bits big-endian
inline constexpr int STRING_ENCODING_UTF32 = 2;  // each character as 32 bits big-endian
inline constexpr int STRING_ENCODING_UTF8 = 3;   // UTF-8, one to six bytes

// String-length encodings.
inline constexpr int STRING_LENGTH_NONE = 0;        // nothing follows the characters
inline constexpr int STRING_LENGTH_TERMINATED = 1;  // a character of value 0 ends the string

class DataInputStream : public InputStream {
 public:
  explicit DataInputStream(InputStream* source, int charEncoding = STRING_ENCODING_8BIT,
                           int lengthEncoding = STRING_LENGTH_TERMINATED)
      : m_source(source), m_charEncoding(charEncoding), m_lengthEncoding(lengthEncoding) {}

  StatusCode Read(const ByteArray& view, uint32_t& count) override;

  // Appends the characters up to a character of value 0 (not stored). When the data ends after
  // at least one character a lenient read ends the string there; a strict one gives -8.
  StatusCode ReadString(TString& text, bool strict);

 private:
  InputStream* m_source;
  int m_charEncoding;
  int m_lengthEncoding;
  uint8_t m_pushedBack = 0;
  bool m_hasPushedBack = false;
};

class DataOutputStream : public OutputStream {
 public:
  explicit DataOutputStream(OutputStream* target, int charEncoding = STRING_ENCODING_8BIT,
                            int lengthEncoding = STRING_LENGTH_TERMINATED)
      : m_target(target), m_charEncoding(charEncoding), m_lengthEncoding(lengthEncoding) {}

  StatusCode Write(const ByteArray& view) override;
  StatusCode Flush() override;

  // Writes min(length, maximum) characters (TConstString::npos for all) and, with the
  // terminated length encoding, a character 0.
  StatusCode WriteString(const TConstString& text, uint32_t maximum = TConstString::npos);
  // One character in the stream's encoding; UTF-8 holds values up to 0x7FFFFFFF.
  StatusCode WriteChar(uint32_t character);
  // The value as unsigned decimal text, as a string.
  StatusCode WriteDecimal(uint32_t value);

 private:
  StatusCode WriteUtf8(uint32_t character);

  OutputStream* m_target;
  int m_charEncoding;
  int m_lengthEncoding;
};
