// The payloads of one outgoing message in their order, each with its writer: every writer is
// told the type of the payload that follows it (0 after the last), so a message whose payloads
// depend on flags is described once and its next-payload fields follow from it.
#pragma once

#include <cstdint>
#include <functional>

#include "mlib/mstatus.h"

class PayloadChain {
 public:
  using Writer = std::function<StatusCode(std::uint8_t nextPayload)>;

  // Adds the payload when the condition holds.
  void Add(bool when, std::uint8_t type, Writer writer) {
    if (!when || m_count == kCapacity) return;
    m_types[m_count] = type;
    m_writers[m_count] = std::move(writer);
    ++m_count;
  }
  void Add(std::uint8_t type, Writer writer) { Add(true, type, std::move(writer)); }
  // The type of the first payload (the header's next payload), 0 when there is none.
  std::uint8_t First() const { return m_count == 0 ? 0 : m_types[0]; }
  // Runs the writers in order; the first failure ends the chain.
  StatusCode Write() const {
    for (unsigned i = 0; i < m_count; ++i) {
      const std::uint8_t next = i + 1 < m_count ? m_types[i + 1] : 0;
      const StatusCode status = m_writers[i](next);
      if (status < 0) return status;
    }
    return MSUCCESS;
  }

 private:
  static constexpr unsigned kCapacity = 12;
  std::uint8_t m_types[kCapacity] = {};
  Writer m_writers[kCapacity];
  unsigned m_count = 0;
};
