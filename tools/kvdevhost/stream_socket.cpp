#include "stream_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coredll/devroot.h"

namespace {

thread_local bool t_in_request = false;
thread_local DWORD t_caller = 0;

constexpr DWORD kInputMax = 256;

bool ReadAll(int fd, void* data, std::size_t length) {
  auto* at = static_cast<std::uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = read(fd, at, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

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
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

void StreamSocket::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    timeval timeout{1, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    std::uint32_t header[2] = {};
    BYTE input[kInputMax] = {};
    while (known && ReadAll(client, header, sizeof header)) {
      const DWORD length = header[1];
      if (length > kInputMax || !ReadAll(client, input, length)) break;
      t_in_request = true;
      t_caller = static_cast<DWORD>(peer.uid);
      DWORD returned = 0;
      const BOOL result = control_(open_context_, header[0], length == 0 ? nullptr : input, length, nullptr, 0, &returned);
      const std::uint32_t answer[2] = {static_cast<std::uint32_t>(result), returned};
      t_in_request = false;
      if (write(client, answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) break;
    }
    close(client);
  }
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
