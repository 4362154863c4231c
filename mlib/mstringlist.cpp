/*
 * Keeps strings back to back in one byte stream, each with its NUL, while a chain of nodes records
 * where each starts and how long it is. Adding extends both, search follows the chain in insertion
 * order, and clearing has to empty both together.
 */
#include "mlib/mstringlist"

#include <new>

#include "mlib/log.h"
#include "mlib/nodechain.h"

TStringRef MStringList::ConstIterator::operator*() const {
  if (m_pNode == nullptr) return TStringRef(nullptr, 0);
  // The offset is resolved against the buffer's current start at each call, so nodes stay valid if
  // the buffer moves.
  return TStringRef(reinterpret_cast<const char*>(m_list->GetByteArray().Data()) + m_pNode->m_offset,
                    m_pNode->m_length);
}

MStringList::MStringList(StatusCode& status, const MStringList& source)
    : ExpandingByteArrayOutputStream(status, source.GetPosition(), 0, false) {
  for (ConstIterator it = source.Begin(); status >= 0 && !(it == source.End()); ++it) status = Add(*it);
}

MStringList::~MStringList() { Clear(); }

StatusCode MStringList::Add(const TConstString& text) {
  // Made before the write because it captures the position the text will start at: adding "ab" and
  // then "c" gives offsets 0 and 3. It is linked only once the write has succeeded.
  Node* apTmp = new (std::nothrow) Node{nullptr, GetPosition(), text.Length()};
  if (apTmp == nullptr) {
    LogAllocationFailure("apTmp", "mlib/mstringlist", 119);
    return MERR_NO_MEMORY;
  }
  StatusCode status = Write(ConstByteArray(text.GetBuffer(), text.Length() + 1));
  if (status < 0) {
    // A partial write must not leave stray bytes before the next string.
    SetPosition(apTmp->m_offset);
    delete apTmp;
    return status;
  }
  if (m_pTail == nullptr)
    m_pHead = apTmp;
  else
    m_pTail->m_pNext = apTmp;
  m_pTail = apTmp;
  return MSUCCESS;
}

void MStringList::Clear() {
  DeleteNodeChain(m_pHead, m_pTail);
  SetPosition(0);
}

std::uint32_t MStringList::Count() const {
  std::uint32_t count = 0;
  for (const Node* node = m_pHead; node != nullptr; node = node->m_pNext) ++count;
  return count;
}

MStringList::ConstIterator MStringList::Find(const TConstString& text) const {
  for (ConstIterator it = Begin(); !(it == End()); ++it)
    if ((*it).Equals(text)) return it;
  return End();
}
