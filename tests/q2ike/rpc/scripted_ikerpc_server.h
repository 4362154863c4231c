// A stand-in for the IKE service's RPC server, written from the wire description alone: it
// listens on 127.0.0.1 on a port the system picks, speaks the version exchange and the log-on as
// told (so a test can offer a wrong version, build text or authentication type), then reads
// requests and answers each with the raw bytes its handler gives, recording every request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ikerpctest {

inline std::string U16(std::uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string U32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}
inline std::uint32_t GetU32(const std::string& bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes.at(at))) << 24) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes.at(at + 1))) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes.at(at + 2))) << 8) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes.at(at + 3)));
}
// A reply frame: a negative status alone, else the status, the length and the body.
inline std::string Reply(std::int32_t status, const std::string& body = "") {
  if (status < 0) return U32(static_cast<std::uint32_t>(status));
  return U32(static_cast<std::uint32_t>(status)) + U32(static_cast<std::uint32_t>(body.size())) + body;
}

// What the server says before the calls.
struct Greeting {
  std::uint16_t major = 7;
  std::uint16_t minor = 1;
  std::string build = "Feb 22 2006 18:32:31";
  std::uint32_t authType = 0;
};

struct Request {
  std::uint32_t function = 0;
  std::string body;
};

// One connection's end, with reads that give up after a wait.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  int Fd() const { return fd_; }
  // Exactly count bytes, or nothing when the peer closes or the wait runs out.
  std::optional<std::string> Read(std::size_t count, int waitMs = 5000) {
    std::string bytes;
    while (bytes.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) return std::nullopt;
      char buffer[4096];
      const std::size_t want = std::min(sizeof buffer, count - bytes.size());
      const ssize_t n = ::recv(fd_, buffer, want, 0);
      if (n <= 0) return std::nullopt;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }
  // Up to and without the NUL.
  std::optional<std::string> ReadString(int waitMs = 5000) {
    std::string text;
    for (;;) {
      auto c = Read(1, waitMs);
      if (!c) return std::nullopt;
      if ((*c)[0] == '\0') return text;
      text += *c;
    }
  }
  // Whatever arrives until the peer closes or the wait runs out; closed tells which.
  std::string Drain(bool& closed, int waitMs = 2000) {
    std::string bytes;
    closed = false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) return bytes;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;
        return bytes;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_;
};

// Serves one connection at a time on its own thread, until it is destroyed.
class ScriptedServer {
 public:
  // The handler's reply bytes go out as they are; nullopt closes the connection, and kReset
  // resets it (an RST in place of the orderly end).
  using Handler = std::function<std::optional<std::string>(const Request&)>;
  static inline const std::string kReset = std::string("\0reset the connection", 21);

  // Each connection is greeted, its log-on taken, and its calls served by the handler.
  explicit ScriptedServer(Handler handler, Greeting greeting = {}) : handler_(std::move(handler)), greeting_(greeting) {
    Listen();
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t Port() const { return port_; }

  // The version and the authentication type out; the client's version, user name and password
  // in. False when the client stops short (the bytes it sent are in clientBytes).
  bool Greet(Connection& c) {
    c.Send(U16(greeting_.major) + U16(greeting_.minor) + greeting_.build + std::string(1, '\0'));
    auto version = c.Read(4);
    auto build = version ? c.ReadString() : std::nullopt;
    if (!build) return false;
    Note([&] { clientVersion_ = *version + *build; });
    c.Send(U32(greeting_.authType));
    auto user = c.ReadString();
    auto password = user ? c.ReadString() : std::nullopt;
    if (!password) return false;
    Note([&] {
      userName_ = *user;
      password_ = *password;
    });
    return true;
  }
  void ServeCalls(Connection& c) {
    for (;;) {
      auto head = c.Read(8, 10000);
      if (!head) return;
      Request request;
      request.function = GetU32(*head, 0);
      auto body = c.Read(GetU32(*head, 4));
      if (!body) return;
      request.body = *body;
      Note([&] { requests_.push_back(request); });
      std::optional<std::string> reply = handler_(request);
      if (reply && *reply == kReset) {
        const linger abort{1, 0};
        ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
      }
      if (!reply || !c.Send(*reply)) return;
    }
  }

  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<std::uint32_t> Functions() const {
    std::vector<std::uint32_t> functions;
    for (const Request& r : Requests()) functions.push_back(r.function);
    return functions;
  }
  std::string ClientVersion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientVersion_;
  }
  std::string UserName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return userName_;
  }
  std::string Password() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return password_;
  }
  int Connections() const { return connections_.load(); }
  // Waits until count connections have ended on the server's side.
  bool WaitFinished(int count, int waitMs = 5000) const {
    for (int waited = 0; finished_.load() < count; waited += 5) {
      if (waited > waitMs) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  template <class F>
  void Note(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f();
  }

  void Listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        ++connections_;
        Connection c(fd);
        if (Greet(c)) ServeCalls(c);
        ::close(fd);
        ++finished_;
      }
    });
  }

  Handler handler_;
  Greeting greeting_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> finished_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::string clientVersion_;
  std::string userName_;
  std::string password_;
};

}  // namespace ikerpctest
