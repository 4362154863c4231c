#include "device_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

namespace kvdevhost {
namespace {

constexpr std::size_t kEthernetHeader = 14;

// How long the DHCP client may take to release its lease and end before it is killed.
constexpr auto kDhcpClientEndWait = std::chrono::seconds(3);

// The command line of the DHCP client, or empty when no client program is found.
std::vector<std::string> DhcpClientCommand(const DhcpClientSettings& settings, const std::string& tap) {
  std::vector<std::string> command;
  std::error_code ignored;
  if (!settings.program.empty()) {
    command.push_back(settings.program);
  } else {
    for (const char* path : {"/usr/sbin/udhcpc", "/sbin/udhcpc", "/usr/bin/udhcpc"})
      if (std::filesystem::exists(path, ignored)) {
        command.push_back(path);
        break;
      }
    if (command.empty())
      for (const char* path : {"/usr/bin/busybox", "/bin/busybox"})
        if (std::filesystem::exists(path, ignored)) {
          command = {path, "udhcpc"};
          break;
        }
    if (command.empty()) return command;
  }
  // In the foreground (the host ends it), on the TAP, with our script; a release on its end
  // (the script then takes the address away again), and discovers every second while the server
  // is not answering yet.
  for (const char* word : {"-f", "-R", "-t", "5", "-T", "1", "-A", "1", "-i"}) command.push_back(word);
  command.push_back(tap);
  command.push_back("-s");
  command.push_back(settings.script);
  return command;
}

}  // namespace

bool DeviceHost::Start(DriverEntryFunction driver_entry, const std::u16string& parameters_key,
                       const std::string& tap_name, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    Stop();
    return false;
  };
  started_ = true;
  NDIS_STATUS status = driver_entry(wan_.DriverObject(), nullptr);
  if (status != NDIS_STATUS_SUCCESS) return fail("DriverEntry failed: " + std::to_string(status));
  status = wan_.Initialize(parameters_key);
  if (status != NDIS_STATUS_SUCCESS) return fail("the miniport's initialize failed: " + std::to_string(status));
  ULONG written = 0;
  ULONG needed = 0;
  if (wan_.Query(0x04010102u, mac_, sizeof mac_, &written, &needed) != NDIS_STATUS_SUCCESS)
    return fail("the miniport reports no hardware address");
  std::string why;
  if (!tap_.Create(tap_name, mac_, &why)) return fail("TAP device: " + why);
  std::memcpy(header_, mac_, 6);
  std::memcpy(header_ + 6, mac_, 6);
  header_[12] = 0x08;
  header_[13] = 0x00;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  wan_.SetReceiver([this](const std::uint8_t* block, std::size_t length) { OnReceive(block, length); });
  wan_.SetCallStateListener([this](ULONG state) { OnCallState(state); });
  // TAPI's provider initialisation activates the stream device; no TAPI provider runs here, so
  // the RAS stand-in does it, and the host makes sure of it.
  wan_.ProviderInitialize();
  if (!devices_.Active(u"Comm\\KVIPSEC") && devices_.Activate(u"Comm\\KVIPSEC") == nullptr)
    return fail("the stream device Comm\\KVIPSEC cannot be activated");
  if (wan_.Open() != NDIS_STATUS_SUCCESS || wan_.MakeCall() != NDIS_STATUS_SUCCESS)
    return fail("the VPN line cannot be dialled");
  reader_ = std::thread([this] { ReadLoop(); });
  ras_ = std::thread([this] { RasLoop(); });
  return true;
}

void DeviceHost::Stop() {
  if (!started_) return;
  started_ = false;
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
  }
  {
    std::lock_guard<std::mutex> hold(ras_lock_);
    ras_stop_ = true;
  }
  ras_changed_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (ras_.joinable()) ras_.join();
  wan_.SetCallStateListener(nullptr);
  if (wan_.Registered()) {
    wan_.Drop();
    wan_.CloseCall();
    wan_.Close();
  }
  devices_.DeactivateAll();
  wan_.Halt();
  wan_.Unload();
  wan_.SetReceiver(nullptr);
  tap_.SetUp(false);
  tap_.Close();
  if (stop_fd_ >= 0) close(stop_fd_);
  stop_fd_ = -1;
}

// Each frame is read straight into a send packet of the miniport's: its Ethernet header lands in
// the packet's headroom and the datagram where the miniport takes it, so nothing is copied, and
// every frame the TAP holds is taken at one wake-up.
void DeviceHost::ReadLoop() {
  static_assert(WanHost::kSendHeadroom == kEthernetHeader);
  PNDIS_WAN_PACKET packet = nullptr;
  for (;;) {
    pollfd fds[2] = {{tap_.Fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) break;
    for (;;) {
      if (packet == nullptr) packet = wan_.TakeSendPacket();
      const long n = tap_.Read(packet->StartBuffer, WanHost::kSendHeadroom + WanHost::kSendRoom);
      if (n <= 0) break;
      // IPv4 only: the link carries no ARP, and the engine takes nothing else from the stack.
      const std::uint8_t* frame = packet->StartBuffer;
      if (n <= static_cast<long>(kEthernetHeader) || frame[12] != 0x08 || frame[13] != 0x00) continue;
      if (wan_.SendTaken(std::exchange(packet, nullptr), static_cast<std::size_t>(n) - kEthernetHeader) ==
          NDIS_STATUS_PENDING)
        sent_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (packet != nullptr) wan_.GiveBack(packet);
}

void DeviceHost::OnReceive(const std::uint8_t* block, std::size_t length) {
  // The Ethernet header to the adapter's own address, written in one go with the block where the
  // miniport holds it.
  if (tap_.Write(header_, sizeof header_, block, length)) received_.fetch_add(1, std::memory_order_relaxed);
}

// Called from the miniport's indications: only the TAP's state changes here, the redial waits
// for the RAS thread (the miniport holds its adapter lock meanwhile).
void DeviceHost::OnCallState(ULONG state) {
  if (state == LINECALLSTATE_CONNECTED) tap_.SetUp(true);
  if (state == LINECALLSTATE_DISCONNECTED) tap_.SetUp(false);
  {
    std::lock_guard<std::mutex> hold(ras_lock_);
    ras_states_.push_back(state);
  }
  ras_changed_.notify_all();
}

void DeviceHost::RasLoop() {
  for (;;) {
    ULONG state = 0;
    {
      std::unique_lock<std::mutex> hold(ras_lock_);
      ras_changed_.wait(hold, [&] { return ras_stop_ || !ras_states_.empty(); });
      if (ras_stop_) break;
      state = ras_states_.front();
      ras_states_.pop_front();
    }
    if (state == LINECALLSTATE_CONNECTED) StartDhcpClient();
    if (state == LINECALLSTATE_DISCONNECTED) EndDhcpClient();
    // RAS dials again after a disconnect, so the next start of the virtual adapter finds the call.
    if (state == LINECALLSTATE_DISCONNECTED) {
      wan_.CloseCall();
      wan_.MakeCall();
    }
  }
  // The client dies with the thread that started it (this one), so it is ended here.
  EndDhcpClient();
}

// On the RAS thread: the client is its child and gets SIGTERM should the thread end first.
void DeviceHost::StartDhcpClient() {
  if (!dhcp_.enabled) return;
  pid_t running = dhcp_pid_.load();
  if (running > 0) {
    if (waitpid(running, nullptr, WNOHANG) == 0) return;
    dhcp_pid_.store(0);
  }
  std::vector<std::string> command = DhcpClientCommand(dhcp_, tap_.Name());
  if (command.empty()) {
    std::fprintf(stderr, "kvdevhost: no DHCP client (udhcpc or busybox) for %s\n", tap_.Name().c_str());
    return;
  }
  std::error_code ignored;
  if (!std::filesystem::exists(dhcp_.script, ignored)) {
    std::fprintf(stderr, "kvdevhost: no DHCP client script %s\n", dhcp_.script.c_str());
    return;
  }
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "kvdevhost: the DHCP client cannot be started: %s\n", std::strerror(errno));
    return;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    // The host blocks the signals it waits for; the client must take them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the host's (its TAP above all, which would outlive the host in the client).
    close_range(3, ~0u, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  dhcp_pid_.store(pid);
}

void DeviceHost::EndDhcpClient() {
  pid_t pid = dhcp_pid_.exchange(0);
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + kDhcpClientEndWait;
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kvdevhost
