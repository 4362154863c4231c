// The main dialog under a scripted user on the policy manager of the service's own store, with a
// scripted tunnel set-up whose state the test sets, an optional XAUTH or banner prompt on the
// set-up thread, the stand-in endpoint-policy library under "\Windows", and recorded wake-up
// requests.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aygshell/aygshell.h"
#include "kvvpn/aboutdlg.h"
#include "kvvpn/connectcommand.h"
#include "kvvpn/mainresource.h"
#include "kvvpn/q2vpnclientdlg.h"
#include "kvvpn/tunnelprompts.h"
#include "kvvpn/xauthdlg.h"
#include "policystore_fixture.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"

namespace maintest {

// What the scripted set-up asks of the UI thread: a prompt, or the main window shown or hidden.
enum class Prompt { None, XAuth, Banner, ShowWindow, HideWindow };

// What the scripted set-up does: shows TUNNEL_CONNECTING (or runs its prompt first), then waits
// until stopped or released, and returns the status given.
inline std::atomic<bool> g_release{false};
inline std::atomic<std::int32_t> g_runStatus{0};
inline std::atomic<Prompt> g_prompt{Prompt::None};
inline std::atomic<int> g_promptResult{-1};
inline std::atomic<bool> g_stoppedAfterPrompt{false};
// The request waits until the tunnel is up (a re-authentication).
inline std::atomic<bool> g_promptWhenConnected{false};

class ScriptedSetup : public Q2TunnelSetup {
 public:
  using Q2TunnelSetup::Q2TunnelSetup;
  StatusCode Run() override {
    StatusCode status = 0;
    int result = -1;
    if (g_promptWhenConnected) {
      while (KeepRunning() && State() != TUNNEL_CONNECTED) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else if (g_prompt == Prompt::XAuth) {
      m_eState = TUNNEL_XAUTH;
    } else if (g_prompt == Prompt::Banner) {
      m_eState = TUNNEL_WAIT_ADDRESS;
    }
    switch (g_prompt.load()) {
      case Prompt::XAuth:
        LaunchXAuthDlg(status, m_xauthData, result, 0);
        break;
      case Prompt::Banner:
        LaunchModeConfigDlg(status, m_modeConfigData, result);
        break;
      case Prompt::ShowWindow:
        KvvpnTunnelPrompts().ShowMainWindow();
        break;
      case Prompt::HideWindow:
        KvvpnTunnelPrompts().HideMainWindow();
        break;
      case Prompt::None:
        break;
    }
    g_promptResult = result;
    if (g_prompt != Prompt::None) g_stoppedAfterPrompt = !KeepRunning();
    while (KeepRunning() && !g_release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return g_runStatus.load();
  }
};

inline Q2TunnelSetup* MakeScripted(bool vnic, q2control::Q2ControlRPCClientContext* client,
                                   const TRefPointer<C_TunnelSystem>& rpSystem) {
  return new ScriptedSetup(vnic, client, rpSystem);
}

struct WakeUps {
  static inline std::vector<std::u16string> set;
  static inline int cleared = 0;
  static HANDLE Set(const WCHAR* application, const WCHAR* arguments) {
    set.push_back(std::u16string(application) + u" " + arguments);
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7000 + set.size()));
  }
  static BOOL Clear(HANDLE) {
    ++cleared;
    return TRUE;
  }
};

inline void SetProductDWORD(const std::u16string& name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

inline void DeleteProductValue(const std::u16string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, name.c_str());
  RegCloseKey(key);
}

inline CString TextOf(CDialog& d, int id) { return d.GetDlgItem(id)->GetWindowText(); }

class MainDialogTest : public clienttest::PolicyStoreTest {
 protected:
  void SetUp() override {
    PolicyStoreTest::SetUp();
    aygshell::ResetShell();
    SetTunnelSetupFactory(&MakeScripted);
    g_release = false;
    g_runStatus = 0;
    g_prompt = Prompt::None;
    g_promptResult = -1;
    g_stoppedAfterPrompt = false;
    g_promptWhenConnected = false;
    WakeUps::set.clear();
    WakeUps::cleared = 0;
    SetWakeUpNotifier(WakeUpNotifier{&WakeUps::Set, &WakeUps::Clear});
    g_szConnectName[0] = g_szXAuthUserName[0] = g_szXAuthPassword[0] = 0;
    std::filesystem::create_directories(Host("/Windows"));
    // The check is off unless a test turns it on.
    SetProductDWORD(u"SNACConfig", 0);
    if (loadDefaults_)
      for (const char* name : {"Office", "Home"}) AddConnection(name);
  }
  void TearDown() override {
    StatusCode status = 0;
    StopTunnel(status);
    SetTunnelSetupFactory(nullptr);
    SetWakeUpNotifier(WakeUpNotifier{nullptr, nullptr});
    SetEngineStatisticsSource(nullptr);
    g_szConnectName[0] = g_szXAuthUserName[0] = g_szXAuthPassword[0] = 0;
    PolicyStoreTest::TearDown();
  }

  void AddConnection(const char* name) {
    PolicyGuiData data{TStringRef("")};
    clienttest::FillConnection(data, name);
    StatusCode status = MSUCCESS;
    ASSERT_GE(manager_.WriteToPolicyStore(status, data), 0) << name;
  }

  // The stand-in check library as "\Windows\SHIADLL.DLL", answering `status`.
  void InstallCheckLibrary(const char* built, unsigned status) {
    std::filesystem::copy_file(built, Host("/Windows/SHIADLL.DLL"), std::filesystem::copy_options::overwrite_existing);
    SetCheckAnswer(status);
  }
  void SetCheckAnswer(unsigned status) { std::ofstream(Host("/Windows/SHIADLL.status")) << status << "\n"; }
  int CheckCalls() const {
    std::ifstream in(Host("/Windows/SHIADLL.calls"));
    int calls = 0;
    in >> calls;
    return calls;
  }

  // Runs the main dialog with what the script holds.
  INT_PTR Run() {
    CQ2VPNClientDlg dialog(&manager_);
    dialog_ = &dialog;
    const INT_PTR result = dialog.DoModal();
    dialog_ = nullptr;
    return result;
  }
  mfc::ScriptedUser& User() { return backend_.User(); }
  // Selects the connection shown at `index` (1: the first below "New Connection...") and connects.
  mfc::ScriptedUser& ConnectTo(int index) { return User().Select(IDC_LIST_CONNECTIONS, index).Click(IDC_BUTTON_CONNECT); }
  // Sets the set-up's state as its thread would (on the UI thread, between two ticks).
  mfc::ScriptedUser& SetState(Q2TunnelState state) {
    return User().Look([state](CDialog&) {
      ASSERT_NE(g_pTunnelSetup, nullptr);
      g_pTunnelSetup->m_eState = state;
    });
  }
  mfc::ScriptedUser& ExpectStatus(const std::u16string& text) {
    return User().Look([text](CDialog& d) { EXPECT_EQ(TextOf(d, IDC_STATIC_STATUS).str(), text); });
  }
  mfc::ScriptedUser& Post(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return User().Look([this, message, wParam, lParam](CDialog&) { dialog_->PostMessage(message, wParam, lParam); });
  }
  std::vector<std::u16string> Messages() const {
    std::vector<std::u16string> texts;
    for (const auto& box : backend_.Record(mfc::SeenKind::MessageBox)) texts.push_back(box.text);
    return texts;
  }
  std::string ActiveConnection() {
    TDynamicString name;
    manager_.GetActiveConnectionName(name);
    return name.CStr() != nullptr ? name.CStr() : "";
  }

  CQ2VPNClientDlg* dialog_ = nullptr;
};

// A store without the default objects.
class MainDialogEmptyStoreTest : public MainDialogTest {
 protected:
  MainDialogEmptyStoreTest() { loadDefaults_ = false; }
};

// A library once loaded stays mapped for the process (as on the device), so the cases of each
// build of the check library, and those without one, run in processes of their own (ctest runs
// each test alone); run together in one process, the later kinds skip.
enum class CheckLibrary { None, Full, NoStatusInfo };
inline bool ClaimCheckLibraryKind(CheckLibrary kind) {
  static CheckLibrary claimed = kind;
  return claimed == kind;
}

}  // namespace maintest
