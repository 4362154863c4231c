#include "stream_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "coredll/devroot.h"

namespace {

thread_local bool t_in_request = false;
thread_local DWORD t_caller = 0;

constexpr DWORD kInputMax = 256;
// Clients served at once; more wait in the listener's backlog.
constexpr std::size_t kMaxConnections = 16;
using Clock = std::chrono::steady_clock;
// How long a connection may read nothing, or leave its answer untaken.
constexpr Clock::duration kPatience = std::chrono::seconds(1);

}  // namespace

extern "C" DWORD KvDeviceManager_CallerUserId() { return t_in_request ? t_caller : static_cast<DWORD>(geteuid()); }

namespace kvdevhost {

bool StreamSocket::Start(DeviceManager& devices, const std::u16string& key, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    Stop();
    return false;
  };
  std::string prefix = "XNF";
  control_ = reinterpret_cast<StreamIOControl>(devices.Symbol(key, (prefix + "_IOControl").c_str()));
  using OpenFunction = std::uintptr_t (*)(std::uintptr_t, DWORD, DWORD);
  auto open = reinterpret_cast<OpenFunction>(devices.Symbol(key, (prefix + "_Open").c_str()));
  if (control_ == nullptr || open == nullptr) return fail("the stream driver has no XNF_IOControl");
  open_context_ = open(0, 0, 0);
  const std::string folder = coredll::DeviceRoot() + "/.devices";
  mkdir(folder.c_str(), 0755);
  std::string leaf(key.begin() + static_cast<long>(key.rfind(u'\\') + 1), key.end());
  path_ = folder + "/" + leaf;
  unlink(path_.c_str());
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof address.sun_path) return fail("the stream socket's path is too long");
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 8) != 0)
    return fail("stream socket " + path_ + ": " + std::strerror(errno));
  // Anyone may ask; the driver decides by the caller's user id.
  chmod(path_.c_str(), 0666);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

namespace {

// One client's connection: the request being read and the answer being sent.
struct Connection {
  int fd = -1;
  DWORD uid = 0;
  BYTE request[8 + kInputMax] = {};
  std::size_t have = 0;  // request bytes read so far
  std::uint8_t answer[8] = {};
  std::size_t sent = 0;     // answer bytes sent; all 8 when no answer waits
  Clock::time_point until;  // a connection that reads nothing, or takes no answer, until then ends
};

std::uint32_t Word(const BYTE* at) {
  std::uint32_t word = 0;
  std::memcpy(&word, at, 4);
  return word;
}

}  // namespace

// One thread serves every client side by side: a poll over the stop, the listener and each
// connection. A client gets the answer to one request before its next is read; a connection
// that stays silent, or leaves its answer untaken, for a second is ended, and so is one that
// breaks the request format or goes away. No send raises SIGPIPE.
void StreamSocket::Serve() {
  std::vector<Connection> connections;
  auto end_connection = [&](std::size_t index) {
    close(connections[index].fd);
    connections.erase(connections.begin() + static_cast<long>(index));
  };
  // Sends what is left of the answer; false when the connection failed.
  auto send_answer = [](Connection& c) {
    while (c.sent < sizeof c.answer) {
      const ssize_t n = send(c.fd, c.answer + c.sent, sizeof c.answer - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      c.sent += static_cast<std::size_t>(n);
    }
    c.until = Clock::now() + kPatience;
    return true;
  };
  // Reads what the current request still lacks and answers it once whole; false when the
  // connection is to end.
  auto take_request = [&](Connection& c) {
    const std::size_t wanted = c.have < 8 ? 8 - c.have : 8 + Word(c.request + 4) - c.have;
    const ssize_t n = recv(c.fd, c.request + c.have, wanted, MSG_DONTWAIT);
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    c.have += static_cast<std::size_t>(n);
    c.until = Clock::now() + kPatience;
    if (c.have < 8) return true;
    const DWORD length = Word(c.request + 4);
    if (length > kInputMax) return false;
    if (c.have < 8 + length) return true;
    t_in_request = true;
    t_caller = c.uid;
    DWORD returned = 0;
    const BOOL result =
        control_(open_context_, Word(c.request), length == 0 ? nullptr : c.request + 8, length, nullptr, 0, &returned);
    t_in_request = false;
    const std::uint32_t answer[2] = {static_cast<std::uint32_t>(result), returned};
    std::memcpy(c.answer, answer, sizeof answer);
    c.sent = 0;
    c.have = 0;
    return send_answer(c);
  };

  std::vector<pollfd> fds;
  for (;;) {
    const bool room = connections.size() < kMaxConnections;
    fds.assign({{stop_fd_, POLLIN, 0}, {room ? listener_ : -1, POLLIN, 0}});
    Clock::time_point soonest = Clock::time_point::max();
    for (const Connection& c : connections) {
      fds.push_back({c.fd, static_cast<short>(c.sent < sizeof c.answer ? POLLOUT : POLLIN), 0});
      soonest = std::min(soonest, c.until);
    }
    int timeout = -1;
    if (!connections.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) break;
    // The connections first: their poll entries follow the first two in order.
    const Clock::time_point now = Clock::now();
    for (std::size_t i = connections.size(); i-- > 0;) {
      Connection& c = connections[i];
      const short events = fds[2 + i].revents;
      bool keep = true;
      if (c.sent < sizeof c.answer) {
        if ((events & (POLLOUT | POLLERR | POLLHUP)) != 0) keep = send_answer(c);
      } else if ((events & (POLLIN | POLLERR | POLLHUP)) != 0) {
        keep = take_request(c);
      }
      if (!keep || (events == 0 && c.until <= now)) end_connection(i);
    }
    if ((fds[1].revents & POLLIN) != 0) {
      while (connections.size() < kMaxConnections) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
          close(client);
          continue;
        }
        Connection c;
        c.fd = client;
        c.uid = static_cast<DWORD>(peer.uid);
        c.sent = sizeof c.answer;
        c.until = Clock::now() + kPatience;
        connections.push_back(c);
      }
    }
  }
  for (const Connection& c : connections) close(c.fd);
}

void StreamSocket::Stop() {
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
  if (stop_fd_ >= 0) close(stop_fd_);
  stop_fd_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

}  // namespace kvdevhost
