// The main dialog on the display back end, over the service's own policy store with two
// connections, for the screenshots of display_test.cpp. With KV_PROBE_STATISTICS set, the
// statistics dialog is opened from the main dialog's menu. Once the capture is written the
// program ends through the Exit command.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "aygshell/aygshell.h"
#include "coredll/registry.h"
#include "kvvpn/aboutdlg.h"
#include "kvvpn/mainresource.h"
#include "kvvpn/q2vpnclientdlg.h"
#include "kvvpn/resource.h"
#include "kvvpn/tunnelprompts.h"
#include "kvvpn/xauthdlg.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"
#include "mcrypto/cryptolib.h"
#include "mfc/fltk_backend.h"
#include "mlib/module.h"
#include "q2ike/database/policystore.h"
#include "q2ike/system/eventqueue.h"
#include "q2vpnclient/policyguidata.h"
#include "q2vpnclient/policymanager/policymanager.h"
#include "support/temporary_device_root.h"

namespace {

int Totals(EngineStatistics* statistics) {
  *statistics = EngineStatistics{1532, 12804, 1017, 9921};
  return 0;
}

bool AddConnection(PolicyManager& manager, const char* name, std::uint8_t last) {
  PolicyGuiData data{TStringRef("")};
  data.SetConnectionName(TStringRef(name));
  data.SetGatewayAddress(IPAddress(203, 0, 113, last));
  data.SetIdentityType(IDENTITY_FQDN);
  data.SetUserIdentity(TStringRef("vpngroup"));
  data.SetSharedSecret(TStringRef("group secret"));
  StatusCode status = MSUCCESS;
  return manager.WriteToPolicyStore(status, data) >= 0;
}

// With KV_PROBE_DISCONNECT set: a set-up whose run opens the XAUTH prompt and then waits until stopped.
std::atomic<bool> g_runEnded{false};
class PromptingSetup : public Q2TunnelSetup {
 public:
  using Q2TunnelSetup::Q2TunnelSetup;
  StatusCode Run() override {
    StatusCode status = 0;
    int result = -1;
    m_eState = TUNNEL_XAUTH;
    LaunchXAuthDlg(status, m_xauthData, result, 0);
    while (KeepRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_runEnded = true;
    return 0;
  }
};
Q2TunnelSetup* MakePrompting(bool vnic, q2control::Q2ControlRPCClientContext* client, const TRefPointer<C_TunnelSystem>& rpSystem) {
  return new PromptingSetup(vnic, client, rpSystem);
}

// With KV_PROBE_QUEUED set to "xauth", "banner", "reauth", "show" or "hide": a set-up whose run waits
// for the go, asks that of the UI thread (the XAUTH dialog, the banner, the XAUTH dialog once the
// tunnel is up, the window shown or hidden) and then waits until stopped.
std::string g_queuedKind;
std::atomic<bool> g_go{false};
std::atomic<bool> g_asked{false};
class QueuedRequestSetup : public Q2TunnelSetup {
 public:
  using Q2TunnelSetup::Q2TunnelSetup;
  StatusCode Run() override {
    StatusCode status = 0;
    int result = -1;
    while (KeepRunning() && !g_go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_asked = true;
    if (g_queuedKind == "xauth" || g_queuedKind == "reauth") {
      LaunchXAuthDlg(status, m_xauthData, result, 0);
    } else if (g_queuedKind == "banner") {
      LaunchModeConfigDlg(status, m_modeConfigData, result);
    } else if (g_queuedKind == "show") {
      KvvpnTunnelPrompts().ShowMainWindow();
    } else {
      KvvpnTunnelPrompts().HideMainWindow();
    }
    while (KeepRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_runEnded = true;
    return 0;
  }
};
Q2TunnelSetup* MakeQueuedRequest(bool vnic, q2control::Q2ControlRPCClientContext* client,
                                 const TRefPointer<C_TunnelSystem>& rpSystem) {
  return new QueuedRequestSetup(vnic, client, rpSystem);
}

// Connects; then, in one turn of the UI thread, lets the set-up ask, waits until its request is in
// the UI thread's queue and clicks Disconnect there, so that the stop meets the request queued and
// not yet run. Prints how long the click took and whether the set-up ended with "Not connected.".
void ProbeQueuedRequest(CQ2VPNClientDlg& dialog) {
  using Clock = std::chrono::steady_clock;
  mfc::RunOnUiThread([&]() -> LRESULT {
    dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDC_BUTTON_CONNECT, BN_CLICKED));
    return 0;
  });
  auto started = [] { return mfc::RunOnUiThread([]() -> LRESULT { return g_pTunnelSetup != nullptr ? 1 : 0; }) != 0; };
  for (int i = 0; i < 6000 && !started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  long long ms = -1;
  bool ended = false;
  mfc::RunOnUiThread([&]() -> LRESULT {
    if (g_pTunnelSetup == nullptr) return 0;
    if (g_queuedKind == "reauth" || g_queuedKind == "hide") g_pTunnelSetup->m_eState = TUNNEL_CONNECTED;
    g_go = true;
    while (!g_asked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!mfc::WaitForQueuedUiCall(60000)) return 0;
    const auto start = Clock::now();
    dialog.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BUTTON_CONNECT, BN_CLICKED));
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    ended = g_runEnded && g_pTunnelSetup == nullptr &&
            dialog.GetDlgItem(IDC_STATIC_STATUS)->GetWindowText().str() == u"Not connected.";
    return 0;
  });
  if (ms < 0) std::printf("queued stop: no request\n");
  else std::printf("queued stop: %lld ms, %s\n", ms, ended ? "ended" : "not ended");
  std::fflush(stdout);
}

// Connects, waits for the XAUTH dialog, clicks Disconnect as a posted command and prints how long
// it took until the set-up thread ended and the main dialog shows "Not connected.".
void ProbeDisconnect(CQ2VPNClientDlg& dialog) {
  using Clock = std::chrono::steady_clock;
  auto xauthOpen = [] {
    return mfc::RunOnUiThread([]() -> LRESULT {
      for (CDialog* d : mfc::OpenDialogsNow())
        if (d->Template().id == IDD_XAUTH_DIALOG) return 1;
      return 0;
    }) != 0;
  };
  mfc::RunOnUiThread([&]() -> LRESULT {
    dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDC_BUTTON_CONNECT, BN_CLICKED));
    return 0;
  });
  for (int i = 0; i < 1000 && !xauthOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!xauthOpen()) {
    std::printf("disconnect: no XAUTH dialog\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDC_BUTTON_CONNECT, BN_CLICKED));
  auto done = [&] {
    return mfc::RunOnUiThread([&]() -> LRESULT {
      return g_runEnded && g_pTunnelSetup == nullptr &&
             dialog.GetDlgItem(IDC_STATIC_STATUS)->GetWindowText().str() == u"Not connected.";
    }) != 0;
  };
  while (!done() && Clock::now() - start < std::chrono::seconds(20)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (done()) std::printf("disconnect: %lld ms\n", static_cast<long long>(ms));
  else std::printf("disconnect: not ended\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  mfc::FltkBackend backend;
  if (!backend.Ready()) {
    std::fprintf(stderr, "maindlg_display_probe: no display\n");
    return 1;
  }
  const char* capture = std::getenv("KV_DIALOG_CAPTURE");
  if (capture != nullptr) std::filesystem::remove(std::string(capture) + ".txt");
  kvtest::TemporaryDeviceRoot root;
  coredll::UseInMemoryRegistry();
  std::filesystem::create_directories(root.path() + "/store");
  std::filesystem::create_directories(root.path() + "/Windows");
  std::filesystem::copy_file(KV_DEFAULT_POLICY, root.path() + "/Windows/VPNClientDefault.xml");
  SetModulePath("/store/kvike.exe");
  if (mCrypto::CryptoLib::Initialize() != MSUCCESS) return 3;
  int exitCode = 0;
  {
    StatusCode status = MSUCCESS;
    TRefPointer<EventQueue> queue(new EventQueue(status, EventQueue::kDefaultCapacity));
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(3 + 11 * i);
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    TRefPointer<C_PolicyStore> store;
    C_PolicyStore::Create(status, reason, store, TStringRef("VPNIKE_client"), ConstByteArray(key, 32), queue, 1);
    if (status < 0) return 4;
    PolicyManager manager;
    manager.AttachPolicyStore(TRefPointer<C_PolicyStoreBase>(store.Get()));
    // The dialog imports the default policy file beside the program itself.
    SetEngineStatisticsSource(&Totals);
    DWORD off = 0;
    HKEY product = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                    nullptr, &product, nullptr);
    RegSetValueExW(product, u"SNACConfig", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
    RegCloseKey(product);

    const bool probeDisconnect = std::getenv("KV_PROBE_DISCONNECT") != nullptr;
    if (probeDisconnect) SetTunnelSetupFactory(&MakePrompting);
    if (const char* kind = std::getenv("KV_PROBE_QUEUED")) {
      g_queuedKind = kind;
      SetTunnelSetupFactory(&MakeQueuedRequest);
    }
    CQ2VPNClientDlg dialog(&manager);
    std::thread worker([&] {
      // Once the dialog runs: the connections, the statistics if asked, then Exit after the capture.
      mfc::RunOnUiThread([&]() -> LRESULT {
        for (auto [name, last] : {std::pair{"Office", std::uint8_t{10}}, std::pair{"Lab", std::uint8_t{20}}}) {
          if (!AddConnection(manager, name, last)) exitCode = 5;
        }
        dialog.FillConnectionList();
        static_cast<CListBox*>(dialog.GetDlgItem(IDC_LIST_CONNECTIONS))->SetCurSel(1);
        dialog.OnSelChange();
        if (std::getenv("KV_PROBE_STATISTICS") != nullptr) dialog.PostMessage(WM_COMMAND, MAKEWPARAM(ID_TOOLS_STATISTICS, 0));
        return 0;
      });
      if (probeDisconnect) ProbeDisconnect(dialog);
      if (!g_queuedKind.empty()) ProbeQueuedRequest(dialog);
      for (int i = 0; i < 600 && capture != nullptr && !std::filesystem::exists(std::string(capture) + ".txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      mfc::RunOnUiThread([&]() -> LRESULT {
        dialog.PostMessage(WM_COMMAND, MAKEWPARAM(ID_TOOLS_EXIT, 0));
        return 0;
      });
    });
    const INT_PTR result = dialog.DoModal();
    worker.join();
    SetTunnelSetupFactory(nullptr);
    if (result != IDOK) exitCode = 2;
    manager.AttachPolicyStore(TRefPointer<C_PolicyStoreBase>());
  }
  mCrypto::CryptoLib::Terminate();
  return exitCode;
}
