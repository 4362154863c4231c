// The instance channel over Unix sockets, and FindWindowW and GetWindow over it.
#include "mfc/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "coredll/devroot.h"
#include "mfc/backend.h"

namespace {

constexpr std::uint32_t kMagic = 0x4B56574Du;  // "KVWM"
// A send waits this long for its reply; the other side waits less for its UI thread to take the
// call, so that a call it could not start is refused (and never runs) before the sender gives up.
std::atomic<int> g_replyWaitMs{30000};
std::atomic<int> g_serveWaitMs{20000};

enum class Kind : std::uint32_t { Find = 1, Owner = 2, Post = 3, CopyData = 4 };

// One request; every field has a fixed place and the whole record is always sent.
struct Request {
  std::uint32_t magic;
  std::uint32_t kind;
  std::uint32_t toOwner;
  std::uint32_t message;
  std::uint64_t wParam;
  std::int64_t lParam;
  std::uint64_t dwData;
  std::uint32_t cbData;
  std::uint32_t captionLength;
  char16_t caption[mfc::kMaxPublishedCaption + 1];
  std::uint8_t data[mfc::kMaxCopyData];
};
struct Reply {
  std::uint32_t magic;
  std::uint32_t found;
  std::int64_t result;
};

// A window of another process: its caption, and whether it stands for that window's owner.
class RemoteWindow : public CWnd {
 public:
  RemoteWindow(std::u16string caption, bool owner) : m_caption(std::move(caption)), m_owner(owner) {}
  const std::u16string& Caption() const { return m_caption; }
  bool Owner() const { return m_owner; }

 private:
  std::u16string m_caption;
  bool m_owner;
};

std::mutex g_remoteMutex;
// Handles given out stay valid for the process's life, so the list is never destroyed.
std::list<std::unique_ptr<RemoteWindow>>& Remotes() {
  static auto* remotes = new std::list<std::unique_ptr<RemoteWindow>>;
  return *remotes;
}

RemoteWindow* AsRemote(HWND window) {
  if (window == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_remoteMutex);
  for (const auto& remote : Remotes())
    if (remote.get() == window) return remote.get();
  return nullptr;
}

RemoteWindow* MakeRemote(const std::u16string& caption, bool owner) {
  std::lock_guard<std::mutex> lock(g_remoteMutex);
  for (const auto& remote : Remotes())
    if (remote->Caption() == caption && remote->Owner() == owner) return remote.get();
  Remotes().push_back(std::make_unique<RemoteWindow>(caption, owner));
  return Remotes().back().get();
}

// FNV-1a of the caption's UTF-16 units: the name of its socket (or of its instance lock).
std::string SocketPath(const std::string& folder, const std::u16string& caption, bool lock = false) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (char16_t unit : caption) {
    hash ^= static_cast<std::uint64_t>(unit);
    hash *= 0x100000001b3ull;
  }
  char name[40];
  std::snprintf(name, sizeof name, lock ? "/l-%016llx.lock" : "/w-%016llx.sock", static_cast<unsigned long long>(hash));
  return folder + name;
}

bool Address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool WaitFor(int fd, short events, int milliseconds) {
  pollfd one{fd, events, 0};
  for (;;) {
    const int ready = poll(&one, 1, milliseconds);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (one.revents & events) != 0;
  }
}

// The whole record or nothing, within the time.
bool ReadExactly(int fd, void* to, std::size_t size, int milliseconds) {
  auto* at = static_cast<std::uint8_t*>(to);
  std::size_t done = 0;
  while (done < size) {
    if (!WaitFor(fd, POLLIN, milliseconds)) return false;
    const ssize_t got = ::recv(fd, at + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteExactly(int fd, const void* from, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(from);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = ::send(fd, at + done, size - done, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

int Connect(const std::u16string& caption) {
  const std::string folder = mfc::InstanceFolder();
  sockaddr_un address{};
  if (folder.empty() || !Address(SocketPath(folder, caption), address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // The answering side must be this user too.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::unique_ptr<Request> NewRequest(Kind kind, const std::u16string& caption) {
  auto request = std::make_unique<Request>();
  std::memset(request.get(), 0, sizeof(Request));
  request->magic = kMagic;
  request->kind = static_cast<std::uint32_t>(kind);
  request->captionLength = static_cast<std::uint32_t>(caption.size());
  caption.copy(request->caption, mfc::kMaxPublishedCaption);
  return request;
}

// One request and its reply; false when the other side cannot be reached or does not answer.
bool Exchange(const std::u16string& caption, const Request& request, Reply& reply, int waitMs) {
  if (caption.size() > mfc::kMaxPublishedCaption) return false;
  const int fd = Connect(caption);
  if (fd < 0) return false;
  const bool done = WriteExactly(fd, &request, sizeof request) && ReadExactly(fd, &reply, sizeof reply, waitMs) &&
                    reply.magic == kMagic;
  ::close(fd);
  return done;
}

// The fields of a record as the answering side checks them before acting on it.
bool WellFormed(const Request& request, const std::u16string& caption) {
  if (request.magic != kMagic || request.captionLength > mfc::kMaxPublishedCaption || request.toOwner > 1 ||
      std::u16string(request.caption, request.captionLength) != caption)
    return false;
  switch (static_cast<Kind>(request.kind)) {
    case Kind::Find:
    case Kind::Owner: return true;
    case Kind::Post: return request.message >= WM_USER && request.message <= 0x7FFF;
    case Kind::CopyData: return request.message == WM_COPYDATA && request.cbData <= mfc::kMaxCopyData;
  }
  return false;
}

// ---- the answering side

class Publisher {
 public:
  bool Start(const std::u16string& caption) {
    const std::string folder = mfc::InstanceFolder();
    sockaddr_un address{};
    if (folder.empty() || caption.size() > mfc::kMaxPublishedCaption) return false;
    m_path = SocketPath(folder, caption);
    if (!Address(m_path, address)) return false;
    // A socket that still answers belongs to a live process; one that does not is left over.
    if (const int other = Connect(caption); other >= 0) {
      ::close(other);
      return false;
    }
    ::unlink(m_path.c_str());
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 8) != 0) {
      Close();
      return false;
    }
    chmod(m_path.c_str(), 0600);
    m_stop = eventfd(0, EFD_CLOEXEC);
    if (m_stop < 0) {
      Close();
      return false;
    }
    m_caption = caption;
    m_finished.store(false);
    m_thread = std::thread([this] { Serve(); });
    return true;
  }

  void Stop() {
    if (!m_thread.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(m_stop, &one, sizeof one);
    // The answering thread may wait for the UI thread: keep running its calls meanwhile.
    while (mfc::OnUiThread() && !m_finished.load()) {
      mfc::RunQueuedUiCalls();
      mfc::WaitForQueuedUiCall(10);
    }
    m_thread.join();
    Close();
  }

  ~Publisher() { Stop(); }

 private:
  void Close() {
    if (m_listener >= 0) {
      ::close(m_listener);
      ::unlink(m_path.c_str());
    }
    if (m_stop >= 0) ::close(m_stop);
    m_listener = m_stop = -1;
  }

  void Serve() {
    auto request = std::make_unique<Request>();
    for (;;) {
      pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_stop, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if ((fds[1].revents & POLLIN) != 0) break;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ucred peer{};
      socklen_t size = sizeof peer;
      const bool sameUser = getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
      if (sameUser && ReadExactly(client, request.get(), sizeof(Request), 2000)) {
        Reply reply{kMagic, 0, 0};
        if (Answer(*request, reply)) WriteExactly(client, &reply, sizeof reply);
      }
      ::close(client);
    }
    m_finished.store(true);
  }

  // False for a request that is not well formed: no reply at all.
  bool Answer(const Request& request, Reply& reply) {
    if (!WellFormed(request, m_caption)) return false;
    const bool owner = request.toOwner != 0;
    switch (static_cast<Kind>(request.kind)) {
      case Kind::Find:
      case Kind::Owner:
        reply.found = mfc::FindOpenDialog(m_caption, request.kind == static_cast<std::uint32_t>(Kind::Owner)) != nullptr;
        return true;
      case Kind::Post: {
        CDialog* target = mfc::FindOpenDialog(m_caption, owner);
        reply.found = target != nullptr;
        if (target != nullptr)
          reply.result = PostMessageW(target, request.message, static_cast<WPARAM>(request.wParam),
                                      static_cast<LPARAM>(request.lParam));
        return true;
      }
      case Kind::CopyData: {
        // A copy for the receiver, which may keep pointers into it only for the call.
        std::vector<std::uint8_t> data(request.data, request.data + request.cbData);
        const std::u16string caption = m_caption;
        bool found = false;
        LRESULT result = 0;
        // A UI thread that does not take the call in time (a modal loop that runs no calls, a long
        // handler) refuses it: not found, and it never runs.
        const bool ran = mfc::RunOnUiThreadWithin(
            [&]() -> LRESULT {
              CDialog* target = mfc::FindOpenDialog(caption, owner);
              if (target == nullptr) return 0;
              found = true;
              COPYDATASTRUCT copy{static_cast<UINT_PTR>(request.dwData), request.cbData, data.empty() ? nullptr : data.data()};
              return target->WindowProc(WM_COPYDATA, static_cast<WPARAM>(request.wParam), reinterpret_cast<LPARAM>(&copy));
            },
            static_cast<DWORD>(g_serveWaitMs.load()), result);
        reply.found = ran && found;
        reply.result = ran ? result : 0;
        return true;
      }
    }
    return false;
  }

  std::u16string m_caption;
  std::string m_path;
  int m_listener = -1;
  int m_stop = -1;
  std::atomic<bool> m_finished{true};
  std::thread m_thread;
};

std::mutex g_publishersMutex;
std::list<std::unique_ptr<Publisher>> g_publishers;

// The instance locks this process holds: name to the locked file.
std::mutex g_locksMutex;
std::map<std::u16string, int> g_locks;

}  // namespace

namespace mfc {

std::string InstanceFolder() {
  const std::string temp = coredll::DeviceRoot() + "/Temp";
  std::error_code error;
  std::filesystem::create_directories(temp, error);
  const std::string folder = temp + "/kvwindows-" + std::to_string(geteuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0)
    return std::string();
  return folder;
}

std::size_t InstanceRequestSize() { return sizeof(Request); }

bool InstanceRequestIsWellFormed(const void* record, std::size_t size, const std::u16string& caption) {
  if (record == nullptr || size != sizeof(Request)) return false;
  Request request;
  std::memcpy(&request, record, sizeof request);
  return WellFormed(request, caption);
}

bool PublishWindows(const std::u16string& caption) {
  auto publisher = std::make_unique<Publisher>();
  if (!publisher->Start(caption)) return false;
  std::lock_guard<std::mutex> lock(g_publishersMutex);
  g_publishers.push_back(std::move(publisher));
  return true;
}

void StopPublishingWindows() {
  std::list<std::unique_ptr<Publisher>> stopping;
  {
    std::lock_guard<std::mutex> lock(g_publishersMutex);
    stopping.swap(g_publishers);
  }
  for (auto& publisher : stopping) publisher->Stop();
}

bool ClaimInstance(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(g_locksMutex);
  if (g_locks.count(name) != 0) return true;
  const std::string folder = InstanceFolder();
  if (folder.empty()) return true;  // nothing to decide by: as without a lock
  const std::string path = SocketPath(folder, name, true);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  g_locks[name] = fd;
  return true;
}

void ReleaseInstance(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(g_locksMutex);
  auto found = g_locks.find(name);
  if (found == g_locks.end()) return;
  ::close(found->second);
  g_locks.erase(found);
}

void SetInstanceWaitLimits(int replyMs, int serveMs) {
  g_replyWaitMs.store(replyMs > 0 ? replyMs : 30000);
  g_serveWaitMs.store(serveMs > 0 ? serveMs : 20000);
}

bool PostToRemote(HWND window, UINT message, WPARAM wParam, LPARAM lParam, BOOL& posted) {
  RemoteWindow* remote = AsRemote(window);
  if (remote == nullptr) return false;
  posted = FALSE;
  if (message < WM_USER || message > 0x7FFF) return true;
  auto request = NewRequest(Kind::Post, remote->Caption());
  request->toOwner = remote->Owner() ? 1 : 0;
  request->message = message;
  request->wParam = wParam;
  request->lParam = lParam;
  Reply reply{};
  posted = Exchange(remote->Caption(), *request, reply, 2000) && reply.found != 0 && reply.result != 0 ? TRUE : FALSE;
  return true;
}

bool SendToRemote(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  RemoteWindow* remote = AsRemote(window);
  if (remote == nullptr) return false;
  result = 0;
  const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  if (message != WM_COPYDATA || copy == nullptr || copy->cbData > kMaxCopyData || (copy->cbData > 0 && copy->lpData == nullptr))
    return true;
  auto request = NewRequest(Kind::CopyData, remote->Caption());
  request->toOwner = remote->Owner() ? 1 : 0;
  request->message = message;
  request->wParam = wParam;
  request->dwData = copy->dwData;
  request->cbData = copy->cbData;
  if (copy->cbData > 0) std::memcpy(request->data, copy->lpData, copy->cbData);
  Reply reply{};
  if (Exchange(remote->Caption(), *request, reply, g_replyWaitMs.load())) result = static_cast<LRESULT>(reply.result);
  return true;
}

}  // namespace mfc

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  if (className == nullptr || std::u16string(className) != u"Dialog" || windowName == nullptr) return nullptr;
  const std::u16string caption(windowName);
  if (CDialog* local = mfc::FindOpenDialog(caption, false)) return local;
  if (caption.size() > mfc::kMaxPublishedCaption) return nullptr;
  auto request = NewRequest(Kind::Find, caption);
  Reply reply{};
  if (!Exchange(caption, *request, reply, 2000) || reply.found == 0) return nullptr;
  return MakeRemote(caption, false);
}

HWND GetWindow(HWND window, UINT command) {
  if (window == nullptr || command != GW_OWNER) return nullptr;
  if (RemoteWindow* remote = AsRemote(window)) {
    if (remote->Owner()) return nullptr;
    auto request = NewRequest(Kind::Owner, remote->Caption());
    Reply reply{};
    if (!Exchange(remote->Caption(), *request, reply, 2000) || reply.found == 0) return nullptr;
    return MakeRemote(remote->Caption(), true);
  }
  if (!mfc::IsLiveWindow(window)) return nullptr;
  CWnd* parent = window->GetParent();
  return parent != nullptr && mfc::IsLiveWindow(parent) ? parent : nullptr;
}
