// ASN.1 elements: the common base with its sticky status, and the raw element over bytes that are
// already encoded (the content the writer wraps, and what the decoder reads through).
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"

class ASN1Element {
 public:
  ASN1Element(const ASN1Element&) = delete;
  ASN1Element& operator=(const ASN1Element&) = delete;

  // The number of content bytes the element stands for.
  virtual uint32_t GetLength() const = 0;
  // A view on those bytes.
  virtual ConstByteArray GetBytes() const = 0;
  // Hands this element's status on to its root, unless the root has already failed.
  virtual ~ASN1Element();

  // 0 while everything went well, otherwise the first failure.
  StatusCode GetStatus() const { return m_status; }
  // Keeps the first failure: once the status is negative it never changes again.
  void SetStatus(StatusCode status) {
    if (m_status >= 0) m_status = status;
  }

 protected:
  // A new element is its own root unless it is read out of another element; then it shares that
  // element's root, so one status at the top collects every failure below it.
  explicit ASN1Element(ASN1Element* parent = nullptr) : m_root(parent == nullptr ? this : parent->m_root) {}

  // For a stream the number of bytes written so far; for a raw element the read position.
  uint32_t m_position = 0;
  std::int32_t m_status = 0;
  ASN1Element* m_root;
};

class ASN1RawElement : public ASN1Element {
 public:
  // Over bytes the caller keeps alive; nothing is copied.
  explicit ASN1RawElement(const ByteArray& bytes) : m_bytes(bytes) {}
  // Over bytes read out of another element, sharing its root.
  ASN1RawElement(const ByteArray& bytes, ASN1Element& parent) : ASN1Element(&parent), m_bytes(bytes) {}

  // The bytes from the read position on; none once the element has failed.
  uint32_t GetLength() const override;
  ConstByteArray GetBytes() const override;

 protected:
  ConstByteArray m_bytes;
};
