// kvvpn's main dialog against the real gateway, in the namespaces of the bench (support/tunnel_bench.h):
// charon in the gateway namespace, the device host with the engine and kvfl at profile 3 in the client
// namespace, and in this test process, on a thread in the client namespace, the IKE service with the
// client core's tunnel set-up in kvvpn's build and kvvpn's prompts. The main dialog runs on the headless
// back end under a scripted user who connects and waits; the tunnel's thread and the peers work in real
// time, the dialog's timers run on the back end's clock, advanced as real time passes. Cases: main mode
// with the pre-shared key and no XAUTH; aggressive mode with XAUTH answered by the -xusername and
// -xpassword switches, by the person in the XAUTH dialog, and with a wrong answer there (the tunnel ends
// with -61, and the gateway logs the failed authentication). Root only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coredll/coredll.h"
#include "kvvpn/mainresource.h"
#include "kvvpn/q2vpnclientapp.h"
#include "kvvpn/q2vpnclientdlg.h"
#include "kvvpn/resource.h"
#include "kvvpn/tunnelprompts.h"
#include "mfc/headless.h"
#include "q2vpnclient/clientutil.h"
#include "q2vpnclient/policyguidata.h"
#include "q2vpnclient/policymanager/policymanager.h"
#include "q2vpnclient/tunnel/tunnelrun.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"
#include "support/temporary_device_root.h"
#include "bench/client_service.h"
#include "support/tunnel_bench.h"

namespace kvtest {
namespace {

constexpr auto kTunnelUp = std::chrono::seconds(60);

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The main dialog's status line; empty on any other dialog.
std::u16string StatusText(CDialog& d) {
  CWnd* status = d.Template().id == IDD_Q2VPNCLIENT_DIALOG ? d.GetDlgItem(IDC_STATIC_STATUS) : nullptr;
  return status != nullptr ? status->GetWindowText().str() : std::u16string();
}

// A script step that lets real time pass, 100 ms at a time with as much on the back end's clock
// (the dialog's timers run), until `done` holds or `limit` has passed; then `then` adds what
// follows. Only the last step of a script may add steps, so the script is built as it runs.
void PollThen(mfc::ScriptedUser& user, std::function<bool(CDialog&)> done, std::chrono::steady_clock::duration limit,
              std::function<void(CDialog&, bool)> then) {
  struct Poll {
    std::function<bool(CDialog&)> done;
    std::chrono::steady_clock::time_point deadline;
    std::function<void(CDialog&, bool)> then;
  };
  auto poll = std::make_shared<Poll>(Poll{std::move(done), std::chrono::steady_clock::now() + limit, std::move(then)});
  auto next = std::make_shared<std::function<void()>>();
  *next = [&user, poll, next] {
    user.Look([&user, poll, next](CDialog& d) {
      const bool met = poll->done(d);
      if (met || std::chrono::steady_clock::now() > poll->deadline) {
        poll->then(d, met);
        *next = nullptr;  // the last step: no more of the loop
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      user.Wait(100);
      (*next)();
    });
  };
  (*next)();
}

enum class XAuthBy { None, Switches, Dialog };

class KvvpnTunnelTest : public TunnelBench {
 protected:
  void SetUpCase(const char* name) {
    m_caseName = name;
    TunnelBench::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!std::filesystem::exists(KV_DEFAULT_POLICY)) GTEST_SKIP() << "no " << KV_DEFAULT_POLICY;
  }
  void SetUp() override {}

  // Runs the service and the main dialog in the client namespace; `script` adds the person's steps
  // once the dialog is up and the connection "Bench" is in its list (its index given).
  void RunMainDialog(const std::function<void(mfc::HeadlessBackend&, int)>& script) {
    TemporaryDeviceRoot root;
    FillClientRoot(root.path());
    RunInClient([&] {
      // kvvpn's prompts and credentials go once the service has stopped.
      struct PromptsEnding {
        ~PromptsEnding() {
          SetTunnelPrompts(nullptr);
          g_szXAuthUserName[0] = g_szXAuthPassword[0] = 0;
        }
      } promptsEnding;
      ClientService client;
      ASSERT_NO_FATAL_FAILURE(client.Start(m_case, Addresses()));
      StatusCode status = MSUCCESS;

      // kvvpn's build of the set-up and its prompts, as the program installs them.
      SetTunnelSetupFactory(&CreateKvvpnTunnelSetup);
      SetTunnelPrompts(&KvvpnTunnelPrompts());
      mfc::HeadlessBackend backend;
      backend.User().Look([&](CDialog& d) {
        const int index = static_cast<CListBox*>(d.GetDlgItem(IDC_LIST_CONNECTIONS))->FindStringExact(-1, u"Bench");
        ASSERT_GT(index, 0) << "no connection \"Bench\" in the list";
        script(backend, index);
      });
      CQ2VPNClientDlg dialog(&client.Manager());
      dialog.DoModal();
      m_record = backend.Record();
      StopTunnel(status);
    });
    if (HasFailure()) std::cerr << LogsBelow(root.path()) << "\n" << m_host->Output() << "\n" << m_gateway->Log();
  }

  // Connects, answers XAUTH as `by` says (the dialog with `password`), waits for "Connected.",
  // checks the tunnel and disconnects.
  void ConnectsAndDisconnects(XAuthBy by) {
    bool connected = false;
    bool dialogShown = false;
    const std::string user = m_case.Get("gateway.xauth_user", "");
    const std::string password = m_case.Get("gateway.xauth_password", "");
    std::function<void()> waitForConnected;
    mfc::ScriptedUser* who = nullptr;
    RunMainDialog([&](mfc::HeadlessBackend& backend, int index) {
      mfc::ScriptedUser& person = backend.User();
      person.Select(IDC_LIST_CONNECTIONS, index).Click(IDC_BUTTON_CONNECT);
      who = &person;
      waitForConnected = [&] {
        PollThen(
            (*who),
            [&](CDialog& d) {
              if (by == XAuthBy::Dialog && !dialogShown && GetTunnelState() == TUNNEL_XAUTH) return true;
              return StatusText(d) == u"Connected." || StatusText(d) == u"Not connected.";
            },
            kTunnelUp, [&](CDialog& d, bool met) {
              if (met && by == XAuthBy::Dialog && !dialogShown && StatusText(d) != u"Connected." &&
                  StatusText(d) != u"Not connected.") {
                // The set-up shows the main window, then opens the XAUTH dialog.
                dialogShown = true;
                (*who).RunUiCalls(2, 20000)
                    .Look([](CDialog& x) { EXPECT_EQ(x.Template().id, IDD_XAUTH_DIALOG); })
                    .Type(IDC_XAUTH_EDIT_USERNAME, Wide(user))
                    .Type(IDC_XAUTH_EDIT_PASSWORD, Wide(password))
                    .Click(IDC_XAUTH_OK);
                waitForConnected();
                return;
              }
              connected = StatusText(d) == u"Connected.";
              EXPECT_TRUE(connected) << "status \"" << CString(StatusText(d).c_str()).ToMultiByte() << "\", tunnel state "
                                     << GetTunnelState();
              if (!connected) {
                (*who).PickMenuItem(ID_TOOLS_EXIT);
                return;
              }
              if (m_case.Has("gateway.pool")) {
                // Through the tunnel to the network behind the gateway. (Without a pool the tunnel's end
                // is the client's own address, which charon's libipsec will not route through ipsec0
                // next to the IKE traffic: there the dialog's "Connected." is what is shown.)
                std::string error;
                EXPECT_TRUE(RoutePoolOnceTheChildIsUp(10000, &error)) << error;
                const CommandResult ping = RunShell("ping -c 2 -W 3 " + Addresses().behind);
                EXPECT_TRUE(ping.ok()) << ping.output << "\n" << m_gateway->ListSAs();
              }
              (*who).Click(IDC_BUTTON_CONNECT)
                  .Look([](CDialog& x) { EXPECT_EQ(StatusText(x), u"Not connected."); })
                  .PickMenuItem(ID_TOOLS_EXIT);
            });
      };
      waitForConnected();
    });
    EXPECT_TRUE(connected);
    EXPECT_EQ(dialogShown, by == XAuthBy::Dialog);
    std::vector<std::u16string> boxes;
    int xauthDialogs = 0;
    for (const auto& seen : m_record) {
      if (seen.kind == mfc::SeenKind::MessageBox) boxes.push_back(seen.text);
      if (seen.kind == mfc::SeenKind::DialogOpened && seen.templateId == IDD_XAUTH_DIALOG) ++xauthDialogs;
    }
    EXPECT_EQ(xauthDialogs, by == XAuthBy::Dialog ? 1 : 0);
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? std::string() : CString(boxes.front().c_str()).ToMultiByte());
  }

  std::vector<mfc::Seen> m_record;
};

TEST_F(KvvpnTunnelTest, MainModeWithTheKeyAndNoXAuthReachesConnected) {
  SetUpCase("tunnel main psk");
  if (IsSkipped() || HasFatalFailure()) return;
  ConnectsAndDisconnects(XAuthBy::None);
}

TEST_F(KvvpnTunnelTest, XAuthFromTheCommandLineSwitchesReachesConnected) {
  SetUpCase(kTunnelCase);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string user = m_case.Get("gateway.xauth_user");
  const std::string password = m_case.Get("gateway.xauth_password");
  std::vector<std::string> words = {"kvvpn", "-xusername", user, "-xpassword", password};
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  coredll::SetProgramArguments(static_cast<int>(pointers.size()), pointers.data());
  g_szXAuthUserName[0] = g_szXAuthPassword[0] = 0;
  const bool read = ReadCommandLineValues();
  coredll::SetProgramArguments(0, nullptr);
  ASSERT_TRUE(read);
  ASSERT_EQ(std::u16string(g_szXAuthUserName), Wide(user));
  ConnectsAndDisconnects(XAuthBy::Switches);
  EXPECT_EQ(m_gateway->Log().find("XAuth authentication of '" + user + "' failed"), std::string::npos);
}

TEST_F(KvvpnTunnelTest, XAuthAnsweredInTheDialogReachesConnected) {
  SetUpCase(kTunnelCase);
  if (IsSkipped() || HasFatalFailure()) return;
  ConnectsAndDisconnects(XAuthBy::Dialog);
}

TEST_F(KvvpnTunnelTest, AWrongXAuthAnswerEndsWithStatus61) {
  SetUpCase(kTunnelCase);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string user = m_case.Get("gateway.xauth_user");
  bool dialogShown = false;
  bool ended = false;
  RunMainDialog([&](mfc::HeadlessBackend& backend, int index) {
    mfc::ScriptedUser& person = backend.User();
    person.Select(IDC_LIST_CONNECTIONS, index).Click(IDC_BUTTON_CONNECT);
    PollThen(
        person, [](CDialog&) { return GetTunnelState() == TUNNEL_XAUTH; }, kTunnelUp,
        [&](CDialog&, bool met) {
          ASSERT_TRUE(met) << "no XAUTH request; tunnel state " << GetTunnelState();
          dialogShown = true;
          person.RunUiCalls(2, 20000)
              .Type(IDC_XAUTH_EDIT_USERNAME, Wide(user))
              .Type(IDC_XAUTH_EDIT_PASSWORD, u"not-alices-password")
              .Click(IDC_XAUTH_OK);
          PollThen(
              person, [](CDialog& d) { return StatusText(d) == u"Not connected."; }, kTunnelUp,
              [&](CDialog& d, bool notConnected) {
                ended = notConnected;
                EXPECT_TRUE(notConnected) << CString(StatusText(d).c_str()).ToMultiByte();
                person.PickMenuItem(ID_TOOLS_EXIT);
              });
        });
  });
  EXPECT_TRUE(dialogShown);
  EXPECT_TRUE(ended);
  std::vector<std::u16string> boxes;
  std::vector<UINT> dialogs;
  for (const auto& seen : m_record) {
    if (seen.kind == mfc::SeenKind::MessageBox) boxes.push_back(seen.text);
    if (seen.kind == mfc::SeenKind::DialogOpened) dialogs.push_back(seen.templateId);
  }
  CString wanted;
  wanted.Format(u"(Status: %d) %s", -61, GetStatusText(-61));
  EXPECT_EQ(boxes, std::vector<std::u16string>{wanted.str()});
  EXPECT_EQ(std::count(dialogs.begin(), dialogs.end(), IDD_XAUTH_DIALOG), 1);
  EXPECT_NE(m_gateway->Log().find("XAuth authentication of '" + user + "' failed"), std::string::npos)
      << m_gateway->Log();
}

}  // namespace
}  // namespace kvtest
