// A control server of the test's own on 127.0.0.1 at a port the system picks: it takes
// connections one after the other, records the first byte and every request, and answers each
// request with what the script returns (the reply's bytes after the length word), or closes the
// connection when the script returns none.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace q2test {

using Bytes = std::vector<std::uint8_t>;

// Plays the server's side of the control protocol from a thread of its own, so a test can choose
// each reply and look at what the client sent. A connection opens with one byte; each request is
// then three big-endian words (call, input length, room for output) followed by the input. The
// helpers below build reply bodies in the host's byte order. The test thread and the serving
// thread share the script and the request list under one lock, and the rest through atomics.
struct Request {
  Bytes header;  // the 12 bytes as they came
  std::uint32_t call = 0;
  std::uint32_t input_length = 0;
  std::uint32_t max_output = 0;
  Bytes input;
};

// The bytes 00 00 05 C8 give 1480. Each byte is widened before its shift, as a top byte of 0x80 or
// more would overflow an int.
inline std::uint32_t Be32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// Native words of a reply.
inline void PutWord(Bytes& bytes, std::uint32_t value) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
  bytes.insert(bytes.end(), raw, raw + 4);
}
// The size only pads with zeros and never cuts: Words({0}, 8) is eight bytes, and Words({1, 2}, 4)
// is eight as well.
inline Bytes Words(std::initializer_list<std::uint32_t> words, std::size_t size = 0) {
  Bytes bytes;
  for (std::uint32_t word : words) PutWord(bytes, word);
  if (size > bytes.size()) bytes.resize(size, 0);
  return bytes;
}
// Does no bounds check: at + 4 must not exceed the size of bytes.
inline std::uint32_t Word(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// The server's version reply: status 0 and the record {major, minor, build 1, date}.
inline Bytes VersionReply(std::uint8_t major = 14, std::uint8_t minor = 0) {
  Bytes reply = Words({0});
  reply.push_back(major);
  reply.push_back(minor);
  reply.push_back(1);
  reply.push_back(0);
  // The fixed array size fills the rest with zeros, so the reply is 4 + 4 + 32 = 40 bytes.
  const char date[32] = "Jan  1 2020 00:00:00";
  reply.insert(reply.end(), date, date + 32);
  return reply;
}

class ScriptedServer {
 public:
  using Script = std::function<std::optional<Bytes>(const Request&)>;

  // The default script answers the version handshake and closes on anything else. Port 0 lets
  // the system pick one.
  explicit ScriptedServer(Script script = nullptr, std::uint16_t port = 0) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // On failure no thread starts and port() stays 0, which a test can check.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
      return;
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, in the body, because Serve uses the listener and members declared after
    // thread_.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    // The thread notices the flag at its next poll, within about 20 ms when idle. It is joined
    // before the listener closes, so it never polls a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Takes effect with the next request; a reply already being made uses its own copy of the old
  // script.
  void SetScript(Script script) {
    std::lock_guard hold(lock_);
    script_ = std::move(script);
  }
  int connections() const { return connections_.load(); }
  // The first byte of the last connection (-1 before one arrived).
  int first_byte() const { return first_byte_.load(); }
  bool connection_open() const { return open_.load(); }
  std::vector<Request> requests() const {
    std::lock_guard hold(lock_);
    return requests_;
  }
  std::size_t count(std::uint32_t call) const {
    std::lock_guard hold(lock_);
    std::size_t n = 0;
    for (const Request& r : requests_) n += r.call == call ? 1 : 0;
    return n;
  }

 private:
  // Polls in short slices so that stop_ is seen even when nothing arrives. A peer's hang-up also
  // counts as ready, and the read that follows then reports it.
  bool Wait(int fd) {
    while (!stop_) {
      pollfd entry{fd, POLLIN, 0};
      int ready = ::poll(&entry, 1, 20);
      if (ready > 0) return true;
      if (ready < 0) return false;
    }
    return false;
  }
  // TCP may deliver a message in pieces, so it reads until n bytes are there. False means the peer
  // closed, an error occurred or the server is stopping.
  bool ReadExactly(int fd, std::uint8_t* buffer, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (!Wait(fd)) return false;
      ssize_t r = ::recv(fd, buffer + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  void Serve() {
    while (!stop_) {
      if (!Wait(listener_)) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      open_ = true;
      Connection(fd);
      ::close(fd);
      open_ = false;
    }
  }
  void Connection(int fd) {
    std::uint8_t first = 0;
    if (!ReadExactly(fd, &first, 1)) return;
    first_byte_ = first;
    for (;;) {
      Request request;
      request.header.resize(12);
      if (!ReadExactly(fd, request.header.data(), 12)) return;
      request.call = Be32(request.header.data());
      request.input_length = Be32(request.header.data() + 4);
      request.max_output = Be32(request.header.data() + 8);
      // Input above 65536 bytes closes the connection before the request is recorded.
      if (request.input_length > 0x10000) return;
      request.input.resize(request.input_length);
      if (request.input_length != 0 && !ReadExactly(fd, request.input.data(), request.input_length)) return;
      Script script;
      {
        std::lock_guard hold(lock_);
        // Recorded before the script runs, so a request that gets no reply is counted too. The
        // script is copied here and called without the lock, which lets it call count() or
        // SetScript() without a deadlock.
        requests_.push_back(request);
        script = script_;
      }
      std::optional<Bytes> reply;
      if (script)
        reply = script(request);
      else if (request.call == 0)
        reply = VersionReply();
      if (!reply.has_value()) return;
      Bytes message(4);
      const std::uint32_t length = static_cast<std::uint32_t>(reply->size());
      // The length word is big-endian and leaves itself out: a 40-byte reply is preceded by 00 00
      // 00 28.
      for (int i = 0; i < 4; ++i) message[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
      message.insert(message.end(), reply->begin(), reply->end());
      // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end
      // the whole test process.
      if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) return;
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> first_byte_{-1};
  std::atomic<bool> open_{false};
  // Guards script_ and requests_. It is mutable because the const readers lock it too.
  mutable std::mutex lock_;
  Script script_;
  std::vector<Request> requests_;
};

}  // namespace q2test
