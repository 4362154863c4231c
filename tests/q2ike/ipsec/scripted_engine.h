// A scripted engine control server for the IKE service's calls: it listens on a port of
// 127.0.0.1 that the system picks, reads the mode byte and every request (call number, input
// length and maximum output as big-endian words, then the input), records them, and answers
// each with the bytes a test scripted for that call. Call 0 (the version), 69 (one engine
// context) and 64 (its sub-contexts) have answers of their own; an unscripted call gets a 4-byte
// 0xE0000005, and a scripted "drop" closes the connection instead of answering.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace q2test {

using Bytes = std::vector<std::uint8_t>;

inline void Put32(Bytes& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline std::uint32_t Get32(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}
// A reply of the given size: the status first, the rest zero.
inline Bytes Reply(std::uint32_t status, std::size_t size = 4) {
  Bytes bytes;
  Put32(bytes, status);
  bytes.resize(size, 0);
  return bytes;
}

// The server handles of the one scripted engine context and its sub-contexts.
inline constexpr std::uint32_t kScriptedEngine = 0x11;
inline constexpr std::uint32_t kScriptedSad = 0x21;
inline constexpr std::uint32_t kScriptedSpd = 0x22;
inline constexpr std::uint32_t kScriptedAudit = 0x23;
inline constexpr std::uint32_t kScriptedFlow = 0x24;
inline constexpr std::uint32_t kScriptedEvents = 0x25;

class ScriptedEngine {
 public:
  struct Request {
    std::uint32_t call;
    Bytes input;
    std::uint32_t capacity;
  };
  // A scripted answer: the bytes, or none to close the connection.
  using Answer = std::optional<Bytes>;

  // On a port the system picks, or on the given one (inside a network namespace of the test's own).
  explicit ScriptedEngine(std::uint16_t fixed_port = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(fixed_port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener_, 8) == 0) {
      socklen_t length = sizeof address;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedEngine() {
    stop_.store(true);
    thread_.join();
    ::close(listener_);
  }
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  std::uint16_t port() const { return port_; }

  // Answers for the next requests of a call, in order.
  void Script(std::uint32_t call, Answer answer) {
    std::lock_guard<std::mutex> hold(lock_);
    script_[call].push_back(std::move(answer));
  }
  // An answer computed from the request, for every request of the call (after the scripted ones).
  void Handle(std::uint32_t call, std::function<Answer(const Request&)> handler) {
    std::lock_guard<std::mutex> hold(lock_);
    handlers_[call] = std::move(handler);
  }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  std::vector<Request> Requests(std::uint32_t call) {
    std::vector<Request> of;
    for (const Request& r : Requests())
      if (r.call == call) of.push_back(r);
    return of;
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.clear();
  }
  int Connections() const { return connections_.load(); }
  int OpenConnections() const { return open_.load(); }

 private:
  bool ReadExactly(int fd, std::uint8_t* into, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
      pollfd entry{fd, POLLIN, 0};
      int ready = ::poll(&entry, 1, 100);
      if (stop_.load()) return false;
      if (ready <= 0) continue;
      ssize_t got = ::recv(fd, into + have, n - have, 0);
      if (got <= 0) return false;
      have += static_cast<std::size_t>(got);
    }
    return true;
  }

  Answer AnswerFor(const Request& request) {
    std::lock_guard<std::mutex> hold(lock_);
    auto scripted = script_.find(request.call);
    if (scripted != script_.end() && !scripted->second.empty()) {
      Answer answer = scripted->second.front();
      scripted->second.pop_front();
      return answer;
    }
    auto handler = handlers_.find(request.call);
    if (handler != handlers_.end()) return handler->second(request);
    switch (request.call) {
      case 0: {
        Bytes reply = Reply(0, 40);
        reply[4] = 14;
        reply[6] = 1;
        std::memcpy(reply.data() + 8, "Feb 22 2006 18:35:52", 20);
        return reply;
      }
      case 69: {
        if (request.input.size() == 4 && Get32(request.input, 0) != 0) return Reply(0xE0000004u);
        Bytes reply = Reply(0);
        Put32(reply, kScriptedEngine);
        reply.resize(228, 0);
        const std::uint8_t address[8] = {192, 168, 7, 2, 255, 255, 255, 0};
        std::memcpy(reply.data() + 8, address, 8);  // the address, then the 212-byte information
        return reply;
      }
      case 64: {
        Bytes reply = Reply(0);
        for (std::uint32_t h : {kScriptedSad, kScriptedSpd, kScriptedAudit, kScriptedFlow, kScriptedEvents})
          Put32(reply, h);
        return reply;
      }
      default:
        return Reply(0xE0000005u);
    }
  }

  void Connection(int fd) {
    std::uint8_t mode = 0;
    if (ReadExactly(fd, &mode, 1)) {
      for (;;) {
        std::uint8_t header[12];
        if (!ReadExactly(fd, header, sizeof header)) break;
        auto be = [&header](int at) {
          return (std::uint32_t{header[at]} << 24) | (std::uint32_t{header[at + 1]} << 16) |
                 (std::uint32_t{header[at + 2]} << 8) | header[at + 3];
        };
        Request request{be(0), Bytes(be(4)), be(8)};
        if (request.input.size() > 0x10000) break;
        if (!request.input.empty() && !ReadExactly(fd, request.input.data(), request.input.size())) break;
        {
          std::lock_guard<std::mutex> hold(lock_);
          requests_.push_back(request);
        }
        Answer answer = AnswerFor(request);
        if (!answer.has_value()) break;
        Bytes out;
        const std::uint32_t n = static_cast<std::uint32_t>(answer->size());
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
        out.insert(out.end(), answer->begin(), answer->end());
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
      }
    }
    ::close(fd);
    open_.fetch_sub(1);
  }

  void Serve() {
    std::vector<std::thread> connections;
    while (!stop_.load()) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      open_.fetch_add(1);
      connections.emplace_back([this, fd] { Connection(fd); });
    }
    for (std::thread& t : connections) t.join();
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0};
  std::mutex lock_;
  std::map<std::uint32_t, std::deque<Answer>> script_;
  std::map<std::uint32_t, std::function<Answer(const Request&)>> handlers_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace q2test
