// A client of the packet engine's control RPC for tests, written from the protocol alone: it
// connects to 127.0.0.1, sends the mode byte, frames requests (call number, input length and
// maximum output length, each a big-endian u32, then the input) and reads replies (a big-endian
// length, then that many bytes). The mode byte chooses the form of the payloads: native
// (little-endian records) or big-endian; Word32, Words and PutWord follow the connection's form,
// handles travel raw in both. Every wait is bounded, so a server that stops answering fails
// the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

class ControlRpcClient {
 public:
  static constexpr int kWaitMs = 5000;

  ControlRpcClient() = default;
  ControlRpcClient(const ControlRpcClient&) = delete;
  ControlRpcClient& operator=(const ControlRpcClient&) = delete;
  ~ControlRpcClient() { Close(); }

  // Connects to 127.0.0.1 at the port; with a mode, sends the mode byte (0 native, else big-endian).
  bool Connect(std::uint16_t port, std::optional<std::uint8_t> mode = std::uint8_t{0}) {
    Close();
    big_endian_ = mode.has_value() && *mode != 0;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Close();
      return false;
    }
    if (mode.has_value()) return SendRaw({*mode});
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool big_endian() const { return big_endian_; }

  // Numbers in the connection's form.
  std::uint32_t Word32(const std::vector<std::uint8_t>& bytes, std::size_t at) const {
    return big_endian_ ? Be32(bytes, at) : Le32(bytes, at);
  }
  void PutWord(std::vector<std::uint8_t>& bytes, std::uint32_t value) const {
    if (big_endian_)
      PutBe32(bytes, value);
    else
      PutLe32(bytes, value);
  }
  std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words) const {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t word : words) PutWord(bytes, word);
    return bytes;
  }
  // A handle, raw in both forms.
  static void PutHandle(std::vector<std::uint8_t>& bytes, std::uint32_t handle) { PutLe32(bytes, handle); }

  bool SendRaw(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The request header and the input; the input length may be given apart from the input (to
  // announce more than is sent).
  static std::vector<std::uint8_t> Header(std::uint32_t call, std::uint32_t input_length, std::uint32_t max_output) {
    std::vector<std::uint8_t> header;
    for (std::uint32_t word : {call, input_length, max_output})
      for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(word >> shift));
    return header;
  }
  bool SendRequest(std::uint32_t call, const std::vector<std::uint8_t>& input, std::uint32_t max_output) {
    std::vector<std::uint8_t> request = Header(call, static_cast<std::uint32_t>(input.size()), max_output);
    request.insert(request.end(), input.begin(), input.end());
    return SendRaw(request);
  }

  // The output of the next reply; none when the connection closed (or the wait ran out) first.
  std::optional<std::vector<std::uint8_t>> ReadReply(int wait_ms = kWaitMs) {
    std::uint8_t length_bytes[4];
    if (!ReadExactly(length_bytes, 4, wait_ms)) return std::nullopt;
    std::uint32_t length = (std::uint32_t{length_bytes[0]} << 24) | (std::uint32_t{length_bytes[1]} << 16) |
                           (std::uint32_t{length_bytes[2]} << 8) | length_bytes[3];
    if (length > 0x10000) return std::nullopt;
    std::vector<std::uint8_t> output(length);
    if (length != 0 && !ReadExactly(output.data(), length, wait_ms)) return std::nullopt;
    return output;
  }

  std::optional<std::vector<std::uint8_t>> Call(std::uint32_t call, const std::vector<std::uint8_t>& input,
                                                std::uint32_t max_output = 0x10000) {
    if (!SendRequest(call, input, max_output)) return std::nullopt;
    return ReadReply();
  }

  // True once the server has closed the connection (end of stream or reset) within the wait;
  // bytes that arrive before are read and dropped.
  bool ClosedByServer(int wait_ms = kWaitMs) {
    for (;;) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, wait_ms) <= 0) return false;
      std::uint8_t scratch[256];
      ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n <= 0) return true;
    }
  }

  // The version handshake with the given client version (14.0 is the server's); the reply's
  // output, or none when the server closed.
  static std::vector<std::uint8_t> VersionInput(std::uint8_t major = 14, std::uint8_t minor = 0,
                                                std::uint16_t build = 1,
                                                const char* date = "Feb 22 2006 18:32:39") {
    std::vector<std::uint8_t> input(36, 0);
    input[0] = major;
    input[1] = minor;
    input[2] = static_cast<std::uint8_t>(build);
    input[3] = static_cast<std::uint8_t>(build >> 8);
    std::memcpy(input.data() + 4, date, std::min<std::size_t>(std::strlen(date), 31));
    return input;
  }
  bool Handshake() {
    auto reply = Call(0, VersionInput(), 40);
    // Call 0 is the same in both forms.
    return reply.has_value() && reply->size() == 40 && Le32(*reply, 0) == 0 && (*reply)[4] == 14 &&
           (*reply)[5] == 0;
  }

  // Little-endian words of native records.
  static std::uint32_t Le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return std::uint32_t{bytes.at(at)} | (std::uint32_t{bytes.at(at + 1)} << 8) |
           (std::uint32_t{bytes.at(at + 2)} << 16) | (std::uint32_t{bytes.at(at + 3)} << 24);
  }
  static std::uint32_t Be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return (std::uint32_t{bytes.at(at)} << 24) | (std::uint32_t{bytes.at(at + 1)} << 16) |
           (std::uint32_t{bytes.at(at + 2)} << 8) | std::uint32_t{bytes.at(at + 3)};
  }
  static void PutLe32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  static void PutBe32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  static void PutBe64(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
    PutBe32(bytes, static_cast<std::uint32_t>(value >> 32));
    PutBe32(bytes, static_cast<std::uint32_t>(value));
  }
  static std::uint64_t Be64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return (std::uint64_t{Be32(bytes, at)} << 32) | Be32(bytes, at + 4);
  }
  static std::vector<std::uint8_t> Le32s(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t word : words) PutLe32(bytes, word);
    return bytes;
  }
  static std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
      text += digits[byte >> 4];
      text += digits[byte & 15];
    }
    return text;
  }

 private:
  bool ReadExactly(std::uint8_t* buffer, std::size_t n, int wait_ms) {
    std::size_t got = 0;
    while (got < n) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, wait_ms) <= 0) return false;
      ssize_t r = ::recv(fd_, buffer + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  bool big_endian_ = false;
};

}  // namespace kvtest
