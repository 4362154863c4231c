// kvvpn's start-up and log-on under test: a fresh device root with an in-memory registry, the
// application log at every level, the headless back end, a scripted IKE service in place of the
// real one, and a main dialog that records what reaches it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coredll/registry.h"
#include "dpapi/dpapi.h"
#include "kvvpn/policystoreauth.h"
#include "kvvpn/q2vpnclientapp.h"
#include "mfc/headless.h"
#include "mfc/instance.h"
#include "mlib/debuglog.h"
#include "mlib_test_support.h"
#include "support/temporary_device_root.h"

extern char** environ;

namespace apptest {

inline constexpr UINT IDD_RECORDING = 777;

inline const mfc::DialogTemplate& RecordingTemplate() {
  static const mfc::DialogTemplate dialog{
      IDD_RECORDING, kAppTitle, 160, 246, 8, u"Tahoma", {{IDCANCEL, mfc::ControlKind::PushButton, u"Exit", 55, 200, 50, 14, 0}}};
  return dialog;
}

// A "Kestrova VPN" window that keeps every message of another instance it receives.
class RecordingDialog : public CDialog {
 public:
  struct Message {
    UINT message;
    UINT_PTR dwData;
    std::vector<std::uint8_t> data;
  };
  explicit RecordingDialog(CWnd* parent = nullptr) : CDialog(RecordingTemplate(), parent) {}
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_COPYDATA) {
      const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      const auto* bytes = static_cast<const std::uint8_t*>(copy->lpData);
      received.push_back(Message{message, copy->dwData, std::vector<std::uint8_t>(bytes, bytes + copy->cbData)});
      return TRUE;
    }
    if (message >= WM_USER) {
      received.push_back(Message{message, 0, {}});
      return TRUE;
    }
    return CDialog::WindowProc(message, wParam, lParam);
  }
  std::vector<UINT> Messages() const {
    std::vector<UINT> ids;
    for (const auto& m : received) ids.push_back(m.message);
    return ids;
  }
  std::vector<Message> received;
};

// The IKE service as the hosting sees it: runs until stopped (or ends at once with a status),
// takes log-ons after a number of refusals, and counts the log-on loop's sleeps.
class FakeService {
 public:
  struct Run {
    std::string user, password, newPassword;
    bool hasNewPassword;
  };
  void Install() {
    ServiceSeams& seams = GetServiceSeams();
    seams.run = [this](const char*, const char* user, const char* password, const char* newPassword) -> std::int32_t {
      std::unique_lock<std::mutex> lock(mutex);
      runs.push_back(Run{user, password, newPassword != nullptr ? newPassword : "", newPassword != nullptr});
      if (exitAtOnce) return exitStatus;
      // Each run ends with its own stop, whenever that comes.
      const int mine = ++waitingRuns;
      changed.wait(lock, [this, mine] { return stops >= mine; });
      return 0;
    };
    seams.stop = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++stops;
      changed.notify_all();
    };
    seams.logon = [this](PolicyManager&, StatusCode& status, const TConstString& user, const TConstString& password) {
      std::lock_guard<std::mutex> lock(mutex);
      logons.emplace_back(std::string(user.GetBuffer(), user.Length()), std::string(password.GetBuffer(), password.Length()));
      status = (exitAtOnce || static_cast<int>(logons.size()) <= refusals) ? -1 : 0;
      return status;
    };
    seams.validate = [this](PolicyManager&, StatusCode& status) { return status = validateStatus; };
    seams.defaultsNeedUpdate = [this](PolicyManager&) { return defaultsOutOfDate; };
    seams.sleep = [this](DWORD milliseconds) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        sleeps.push_back(milliseconds);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool exitAtOnce = false;
  std::int32_t exitStatus = 0;
  int refusals = 0;
  StatusCode validateStatus = 0;
  bool defaultsOutOfDate = false;
  int stops = 0;
  int waitingRuns = 0;
  std::vector<Run> runs;
  std::vector<std::pair<std::string, std::string>> logons;
  std::vector<DWORD> sleeps;
};

// Random bytes as the test gives them, for generated passwords.
inline void UseRandomBytes(std::vector<std::uint8_t> bytes) {
  GetAppSeams().randomBytes = [bytes](std::uint8_t* to, std::size_t count) -> StatusCode {
    for (std::size_t i = 0; i < count; ++i) to[i] = bytes[i % bytes.size()];
    return 0;
  };
}

inline void ClearCommandValues() {
  for (WCHAR* value : {g_szUserName, g_szPassword, g_szConnectName, g_szXAuthUserName, g_szXAuthPassword}) value[0] = 0;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coredll::UseInMemoryRegistry();
    setenv(coredll::kDeviceRootVariable, root_.path().c_str(), 1);
    SetDword(u"SOFTWARE\\Kestrova\\VPN\\kvvpn", u"LogLevel", 255);
    DebugLogInit();
    ResetAppSeams();
    ResetServiceSeams();
    GetAppSeams().makeMainDialog = [this](PolicyManager&, CWnd* parent) -> std::unique_ptr<CDialog> {
      ++mainDialogs_;
      return std::make_unique<RecordingDialog>(parent);
    };
    GetAppSeams().connectionInit = [](StatusCode& status) { status = 0; };
    GetAppSeams().connectionTerm = [] {};
    service_.Install();
    ClearCommandValues();
  }
  void TearDown() override {
    mfc::StopPublishingWindows();
    mfc::ReleaseInstance(kAppTitle);
    mfc::SetInstanceWaitLimits(0, 0);
    ResetAppSeams();
    ResetServiceSeams();
    ClearCommandValues();
    coredll::SetProgramArguments(0, nullptr);
  }

  static void SetDword(const std::u16string& key, const WCHAR* name, DWORD value) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(handle);
  }
  static void SetBinary(const WCHAR* name, const std::vector<std::uint8_t>& bytes) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(handle, name, 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
    RegCloseKey(handle);
  }
  static void SetBinary(const WCHAR* name, const std::string& text) {
    SetBinary(name, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  // The stored bytes, or nothing (with `present` false) when the value is missing.
  static std::vector<std::uint8_t> Stored(const WCHAR* name, bool* present = nullptr) {
    HKEY handle = nullptr;
    std::vector<std::uint8_t> bytes(4096);
    DWORD size = static_cast<DWORD>(bytes.size());
    DWORD type = 0;
    bool found = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN", 0, KEY_READ, &handle) == ERROR_SUCCESS;
    if (found) {
      found = RegQueryValueExW(handle, name, nullptr, &type, bytes.data(), &size) == ERROR_SUCCESS;
      RegCloseKey(handle);
    }
    bytes.resize(found ? size : 0);
    if (present != nullptr) *present = found;
    return bytes;
  }
  // The unsealed "DefaultPassword", or "<does not unseal>".
  static std::string Unsealed() {
    std::vector<std::uint8_t> sealed = Stored(u"DefaultPassword");
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), sealed.data()};
    DATA_BLOB out{0, nullptr};
    if (CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out) == FALSE) return "<does not unseal>";
    std::string text(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return text;
  }
  std::string AppLog() const {
    return mlibtest::ReadHostFile(root_.path() + "/Windows/KestrovaVPNLogs/kvvpn_Log.txt");
  }
  bool Logged(const std::string& text) const { return AppLog().find(text) != std::string::npos; }

  std::vector<mfc::Seen> Boxes() const { return backend_.Record(mfc::SeenKind::MessageBox); }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& seen : Boxes()) texts.push_back(mfc::NarrowUtf16(seen.text));
    return texts;
  }
  std::vector<UINT> Opened() const {
    std::vector<UINT> ids;
    for (const auto& seen : backend_.Record(mfc::SeenKind::DialogOpened)) ids.push_back(seen.templateId);
    return ids;
  }

  kvtest::TemporaryDeviceRoot root_;
  mfc::HeadlessBackend backend_;
  FakeService service_;
  int mainDialogs_ = 0;
};

// The process's command line for a start in this process.
class CommandLine {
 public:
  explicit CommandLine(std::vector<std::string> words) : m_words(std::move(words)) {
    m_words.insert(m_words.begin(), "kvvpn");
    for (auto& word : m_words) m_pointers.push_back(word.data());
    coredll::SetProgramArguments(static_cast<int>(m_pointers.size()), m_pointers.data());
  }
  ~CommandLine() { coredll::SetProgramArguments(0, nullptr); }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

 private:
  std::vector<std::string> m_words;
  std::vector<char*> m_pointers;
};

// A second start of kvvpn in a process of its own (KV_TEST_INSTANCE).
struct Child {
  pid_t pid = -1;
  int input = -1;   // its standard input, when held
  int output = -1;  // its standard output, when held
};

inline Child StartChild(const std::vector<std::string>& arguments, bool hold = false) {
  std::vector<std::string> words{KV_TEST_INSTANCE};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** at = environ; *at != nullptr; ++at)
    if (std::strncmp(*at, "KV_INSTANCE_HOLD=", 17) != 0) environment.emplace_back(*at);
  if (hold) environment.emplace_back("KV_INSTANCE_HOLD=1");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  Child child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (hold) {
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
  }
  EXPECT_EQ(posix_spawn(&child.pid, words[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  if (hold) {
    close(in[0]);
    close(out[1]);
    child.input = in[1];
    child.output = out[0];
  }
  return child;
}

// The child's exit code, or -1 when it did not end within the time (it is then killed).
inline int WaitChild(pid_t pid, int seconds = 60) {
  for (int waited = 0; waited < seconds * 100; ++waited) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace apptest
