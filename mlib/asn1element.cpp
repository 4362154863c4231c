#include "mlib/asn1element.h"

ASN1Element::~ASN1Element() {
  if (m_root != this && m_root->m_status >= 0) m_root->m_status = m_status;
}

uint32_t ASN1RawElement::GetLength() const {
  if (m_status < 0 || m_position >= m_bytes.Size()) return 0;
  return m_bytes.Size() - m_position;
}

ConstByteArray ASN1RawElement::GetBytes() const {
  uint32_t length = GetLength();
  return ConstByteArray(length == 0 ? nullptr : m_bytes.Data() + m_position, length);
}
