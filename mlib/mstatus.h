// Result convention of the base library and of everything built on it: 0 or positive is success,
// negative is failure. Also the interlocked counters the reference counts are built on.
#pragma once

#include <cstdint>

class StatusCode {
 public:
  StatusCode(std::int32_t value) : m_value(value) {}  // NOLINT: built from plain integers everywhere
  StatusCode(const StatusCode&) = default;
  StatusCode& operator=(const StatusCode&) = default;
  StatusCode& operator=(std::int32_t value) {
    m_value = value;
    return *this;
  }

  bool operator>=(std::int32_t value) const { return m_value >= value; }
  bool operator==(std::int32_t value) const { return m_value == value; }
  bool operator!=(std::int32_t value) const { return m_value != value; }
  operator std::int32_t() const { return m_value; }  // NOLINT: passes a status as a log argument

 private:
  std::int32_t m_value;
};

// The values the base library produces.
inline constexpr std::int32_t MSUCCESS = 0;
inline constexpr std::int32_t MERR_FAILED = -1;           // an operating-system call failed
inline constexpr std::int32_t MERR_NO_MEMORY = -2;        // an allocation failed
inline constexpr std::int32_t MERR_CREATE_FAILED = -3;    // an OS object, or the library start, failed
inline constexpr std::int32_t MERR_TOO_LARGE = -4;        // too large or too small for its container
inline constexpr std::int32_t MERR_NOT_FOUND = -5;
inline constexpr std::int32_t MERR_THREAD_FAILED = -6;    // creating a thread failed
inline constexpr std::int32_t MERR_BUFFER_TOO_SMALL = -7;
inline constexpr std::int32_t MERR_END_OF_DATA = -8;      // end of data or a set maximum reached
inline constexpr std::int32_t MERR_UNSUPPORTED = -9;
inline constexpr std::int32_t MERR_WRONG_STATE = -10;     // closed, or not running
inline constexpr std::int32_t MERR_TIMEOUT = -11;
inline constexpr std::int32_t MERR_INVALID_ARGUMENT = -12;
inline constexpr std::int32_t MERR_MALFORMED = -13;       // malformed or unexpected data
inline constexpr std::int32_t MERR_IO = -14;              // I/O error, or outside a fixed buffer
inline constexpr std::int32_t MERR_CONNECT_FAILED = -15;
inline constexpr std::int32_t MERR_PORT_UNREACHABLE = -16;
inline constexpr std::int32_t MERR_BIND_FAILED = -17;
inline constexpr std::int32_t MERR_HOST_UNREACHABLE = -18;
inline constexpr std::int32_t MERR_NET_UNREACHABLE = -19;
inline constexpr std::int32_t MERR_CONNECTION_RESET = -20;
inline constexpr std::int32_t MERR_SOCKET_TIMEOUT = -21;
inline constexpr std::int32_t MERR_HOST_DOWN = -22;
inline constexpr std::int32_t MERR_OPEN_FOR_WRITE = -24;  // opening a file for writing failed

// Interlocked increment and decrement; both return the value the counter had before the change.
std::int32_t AtomicIncrement(std::int32_t& counter);
std::int32_t AtomicDecrement(std::int32_t& counter);
