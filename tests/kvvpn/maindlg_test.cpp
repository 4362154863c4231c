// The secure connections main dialog under a scripted user with a scripted tunnel set-up: the
// list and its buttons, every display state and status text of a connection attempt, the set-up's
// time-out, the monitor and its endpoint checks, the hide timer, the tray icon and the wake-up
// request, the commands of a second instance, Exit, and stopping while the set-up waits on a
// prompt.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvvpn/resource.h"
#include "maindlg_fixture.h"
#include "q2vpnclient/clientutil.h"

namespace {

using maintest::MainDialogEmptyStoreTest;
using maintest::MainDialogTest;
using maintest::Prompt;
using maintest::TextOf;
using mfc::SeenKind;

// Builds the list box content a dialog on this store should show. The dialog inserts each name at
// index 1, pushing earlier ones down, so the stored order comes out reversed below the fixed first
// entry: stored A, B gives "New Connection...", B, A. The status is not looked at; with no names
// read, the result is the first entry alone.
std::vector<std::u16string> Expected(PolicyManager& manager) {
  MStringList names;
  StatusCode status = MSUCCESS;
  manager.GetConnectionNames(status, names);
  std::vector<std::u16string> items{u"New Connection..."};
  std::vector<std::u16string> stored;
  for (auto it = names.Begin(); !(it == names.End()); ++it) stored.push_back(CString((*it).CStr()).str());
  items.insert(items.end(), stored.rbegin(), stored.rend());
  return items;
}

TEST_F(MainDialogTest, ListsTheConnectionsBelowNewConnectionAndEnablesTheButtonsBySelection) {
  const auto items = Expected(manager_);
  // The first entry plus the two connections that SetUp adds, "Office" and "Home". The assertion
  // stops the test before items[2] is read from a shorter list.
  ASSERT_EQ(items.size(), 3u);
  StatusCode status = MSUCCESS;
  // Stored before the dialog opens, because the opening selection is taken from it. The list holds
  // wide text and the store multi-byte names, hence the conversion.
  manager_.SetLastSelectedPolicy(status, TStringRef(CString(items[2].c_str()).ToMultiByte().c_str()));
  User()
      .Look([&](CDialog& d) {
        auto& list = *static_cast<CListBox*>(d.GetDlgItem(IDC_LIST_CONNECTIONS));
        EXPECT_EQ(list.Items(), items) << "names inserted at index 1 in turn";
        EXPECT_EQ(list.GetCurSel(), 2) << "the last selected connection";
        EXPECT_EQ(TextOf(d, IDC_STATIC_STATUS).str(), u"Not connected.");
        EXPECT_TRUE(d.GetDlgItem(IDC_BUTTON_CONNECT)->IsWindowEnabled());
        EXPECT_EQ(aygshell::TrayIconResource(&d, 1), IDI_ICON_NOT_CONNECTED);
        EXPECT_EQ(g_pMainDlg, static_cast<CQ2VPNClientDlg*>(&d));
      })
      .Select(IDC_LIST_CONNECTIONS, 0)
      .Look([](CDialog& d) {
        for (int id : {IDC_BUTTON_CONNECT, IDC_BUTTON_EDIT, IDC_BUTTON_DELETE})
          EXPECT_FALSE(d.GetDlgItem(id)->IsWindowEnabled()) << id;
      })
      .Select(IDC_LIST_CONNECTIONS, 1)
      .Look([](CDialog& d) {
        for (int id : {IDC_BUTTON_CONNECT, IDC_BUTTON_EDIT, IDC_BUTTON_DELETE})
          EXPECT_TRUE(d.GetDlgItem(id)->IsWindowEnabled()) << id;
      })
      .PickMenuItem(ID_TOOLS_EXIT);
  // The steps above are only queued; they are played inside this call. Whatever they capture by
  // reference, such as items, therefore has to live until it returns.
  EXPECT_EQ(Run(), IDOK);
  TDynamicString last;
  manager_.GetLastSelectedPolicy(last);
  // The store held items[2] before the run and the script left index 1 selected, so finding
  // items[1] here shows that the run wrote the selection back.
  EXPECT_EQ(CString(last.CStr()).str(), items[1]) << "Exit stores the selected connection";
  EXPECT_EQ(g_pMainDlg, nullptr);
}

// The Connect button is disabled while index 0 is selected, so the step calls Connect() itself to
// reach the refusal. The refusal must come before a connection is made active and before a set-up
// object exists, which the last two checks confirm.
TEST_F(MainDialogTest, ConnectRefusalsChangeNothing) {
  User()
      .Select(IDC_LIST_CONNECTIONS, 0)
      .Look([](CDialog& d) {
        // Connect with "New Connection..." selected (a second instance's click reaches it too).
        static_cast<CQ2VPNClientDlg&>(d).Connect();
      })
      .PickMenuItem(ID_TOOLS_EXIT);
  Run();
  EXPECT_EQ(Messages(), std::vector<std::u16string>{u"You must select a valid entry and then press Connect"});
  EXPECT_EQ(ActiveConnection(), "");
  EXPECT_EQ(g_pTunnelSetup, nullptr);
}

// Takes one connection through every display state in a single run. SetState only writes a field
// of the set-up object, so the dialog learns of a change when its timer next polls; that is why a
// wait stands between each new state and the look at the text.
TEST_F(MainDialogTest, EveryStatusTextUpToConnectedAndBack) {
  // Indexed by state minus TUNNEL_CONNECTING, so the order has to follow the enumerators from
  // TUNNEL_CONNECTING to TUNNEL_IKE_PHASE2 without a gap. A state added in that range needs a text
  // at the same place, or the loop below reads the wrong entry or runs past the end.
  const std::u16string texts[] = {
      u"Connecting...",
      u"Starting IKE Phase 1...",
      u"Waiting for X-Auth request...",
      u"Waiting for IP Address info...",
      u"Performing X-Auth...",
      u"Claiming virtual adapter...",
      u"Binding virtual adapter...",
      u"Setting virtual adapter info...",
      u"Starting virtual adapter...",
      u"Fixing up routing info...",
      u"Starting IKE Phase 2...",
  };
  const auto items = Expected(manager_);
  ConnectTo(1).Look([&](CDialog& d) {
    // Display state 1.
    EXPECT_EQ(TextOf(d, IDC_STATIC_STATUS).str(), u"Connecting...");
    EXPECT_EQ(TextOf(d, IDC_BUTTON_CONNECT).str(), u"Cancel");
    EXPECT_TRUE(d.GetDlgItem(IDC_BUTTON_CONNECT)->IsWindowEnabled());
    EXPECT_FALSE(d.GetDlgItem(IDC_PICTURE_NOT_CONNECTED)->IsWindowVisible());
    EXPECT_TRUE(d.GetDlgItem(IDC_PICTURE_CONNECTING)->IsWindowVisible());
    for (int id : {IDC_STATIC_SECURE_CONNECTIONS, IDC_STATIC_NEW_HINT, IDC_LIST_CONNECTIONS, IDC_BUTTON_EDIT,
                   IDC_BUTTON_DELETE})
      EXPECT_FALSE(d.GetDlgItem(id)->IsWindowEnabled()) << id;
    // GetMenuState returns several flags in one value, so the gray bit is masked out before it is
    // compared.
    for (UINT item : {ID_TOOLS_EXPORT, ID_TOOLS_IMPORT, ID_TOOLS_UPDATE_DEFAULT})
      EXPECT_EQ(d.GetMenuBar()->GetMenuState(item, MF_BYCOMMAND) & MF_GRAYED, MF_GRAYED) << item;
    // The connection is already active in the store while the set-up is still running, not just
    // once the tunnel is up.
    EXPECT_EQ(ActiveConnection(), CString(items[1].c_str()).ToMultiByte());
  });
  // Counts in a plain integer because the enumeration has no increment; each value is cast back
  // for SetState. The first pass gives index 0, "Connecting...", and the last gives index 10,
  // "Starting IKE Phase 2...".
  for (std::uint32_t state = TUNNEL_CONNECTING; state <= TUNNEL_IKE_PHASE2; ++state) {
    SetState(static_cast<Q2TunnelState>(state));
    User().Wait(1000);
    ExpectStatus(texts[state - TUNNEL_CONNECTING]);
  }
  SetState(TUNNEL_CONNECTED);
  User().Wait(1000).Look([](CDialog& d) {
    // Display state 2; the hide timer has not run yet.
    EXPECT_EQ(TextOf(d, IDC_STATIC_STATUS).str(), u"Connected.");
    EXPECT_EQ(TextOf(d, IDC_BUTTON_CONNECT).str(), u"Disconnect");
    EXPECT_TRUE(d.GetDlgItem(IDC_PICTURE_CONNECTED)->IsWindowVisible());
    EXPECT_FALSE(d.GetDlgItem(IDC_PICTURE_CONNECTING)->IsWindowVisible());
    EXPECT_EQ(aygshell::TrayIconResource(&d, 1), IDI_ICON_CONNECTED);
    EXPECT_TRUE(d.IsWindowVisible());
  });
  // The dialog was still visible 1000 ms after the state changed and has to be hidden 250 ms
  // later, so the hide timer must fire between those two looks. Changing its delay or the polling
  // interval may move it out of this window.
  User().Wait(250).Look([](CDialog& d) { EXPECT_FALSE(d.IsWindowVisible()) << "timer 7 hides the dialog"; });
  User().Look([](CDialog& d) { aygshell::TapTrayIcon(&d, 1); }).Look([](CDialog& d) {
    EXPECT_TRUE(d.IsWindowVisible()) << "a tap on the icon shows it again";
  });
  // About 72 s of scripted time have passed since Connect by the end of this wait: 11 s for the
  // states, 1.25 s up to the hiding and these 60 s. A set-up timer left running after the
  // connection would have expired by then.
  User().Wait(60000).Look([](CDialog& d) {
    EXPECT_EQ(TextOf(d, IDC_STATIC_STATUS).str(), u"Connected.") << "no time-out once connected";
  });
  // The button that connected now disconnects. The next step already finds the set-up object gone,
  // with no wait in between, so the click has to finish the whole stop before it returns.
  User().Click(IDC_BUTTON_CONNECT).Look([](CDialog& d) {
    EXPECT_EQ(TextOf(d, IDC_STATIC_STATUS).str(), u"Not connected.");
    EXPECT_EQ(TextOf(d, IDC_BUTTON_CONNECT).str(), u"Connect");
    EXPECT_TRUE(d.GetDlgItem(IDC_PICTURE_NOT_CONNECTED)->IsWindowVisible());
    EXPECT_TRUE(d.GetDlgItem(IDC_LIST_CONNECTIONS)->IsWindowEnabled());
    EXPECT_EQ(d.GetMenuBar()->GetMenuState(ID_TOOLS_EXPORT, MF_BYCOMMAND) & MF_GRAYED, 0u);
    EXPECT_EQ(aygshell::TrayIconResource(&d, 1), IDI_ICON_NOT_CONNECTED);
    EXPECT_EQ(g_pTunnelSetup, nullptr);
  });
  User().PickMenuItem(ID_TOOLS_EXIT);
  Run();
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(ActiveConnection(), "") << "deactivated";
  // One request for the one connection. This is an assertion because element 0 is read next.
  ASSERT_EQ(maintest::WakeUps::set.size(), 1u);
  EXPECT_NE(maintest::WakeUps::set[0].find(u"\\Windows\\"), std::u16string::npos);
  // The tail compared is nine characters long: a space, a dash and "PowerUp". WakeUps::Set joins
  // application and arguments with a space, so the arguments may consist of "-PowerUp" alone.
  EXPECT_EQ(maintest::WakeUps::set[0].substr(maintest::WakeUps::set[0].size() - 9), u" -PowerUp");
  // The request made for the connection is withdrawn once, by the disconnect; Exit, which follows
  // without a tunnel, must not clear it a second time.
  EXPECT_EQ(maintest::WakeUps::cleared, 1);
}

TEST_F(MainDialogTest, DisconnectingStateDisablesTheButton) {
  ConnectTo(1);
  SetState(TUNNEL_CONNECTED);
  User().Wait(1000).Look([](CDialog& d) {
    // Sets the state directly, and the checks follow in the same step, so no timer tick can change
    // the display before they run.
    static_cast<CQ2VPNClientDlg&>(d).SetConnectionUIState(UI_DISCONNECTING);
    EXPECT_EQ(TextOf(d, IDC_STATIC_STATUS).str(), u"Disconnecting...");
    EXPECT_FALSE(d.GetDlgItem(IDC_BUTTON_CONNECT)->IsWindowEnabled());
    EXPECT_EQ(TextOf(d, IDC_BUTTON_CONNECT).str(), u"Disconnect") << "the caption stays";
    EXPECT_TRUE(d.GetDlgItem(IDC_PICTURE_CONNECTING)->IsWindowVisible());
    // Ends the tunnel for real. With it still there, Exit would ask for confirmation, and this
    // script holds no answer.
    static_cast<CQ2VPNClientDlg&>(d).Disconnect();
  });
  User().PickMenuItem(ID_TOOLS_EXIT);
  Run();
}

// Timer 2: 60 s from Connect, counted again from when the set-up reached the XAUTH state.
TEST_F(MainDialogTest, SetUpTimesOutAfterAMinuteCountedAgainAtXAuth) {
  // Times are in milliseconds of scripted time after the click on Connect. The two looks enclose
  // the expected expiry, one half a second before it and one half a second after.
  struct Case {
    const char* name;
    DWORD xauthAt;  // 0: never
    DWORD stillConnectingAt;
    DWORD timedOutBy;
  };
  // Without XAUTH the minute ends at 60000, between 59500 and 60500. With XAUTH at 30000 it starts
  // again and ends at 90000, between 89500 and 90500; a timer that did not restart would already
  // have closed the attempt at 60000.
  const Case cases[] = {
      {"no XAUTH", 0, 59500, 60500},
      {"XAUTH at 30 s", 30000, 89500, 90500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a backend of its own, so neither queued steps nor recorded message boxes carry
    // over from the case before.
    mfc::HeadlessBackend backend;
    auto& user = backend.User();
    user.Select(IDC_LIST_CONNECTIONS, 1).Click(IDC_BUTTON_CONNECT);
    if (c.xauthAt != 0) {
      // The state is written at 29500 and the clock then runs on to 30000, leaving the dialog half
      // a second to notice it. For both later looks to pass, the restart has to fall between 29500
      // and 30500.
      user.Wait(c.xauthAt - 500).Look([](CDialog&) { g_pTunnelSetup->m_eState = TUNNEL_XAUTH; }).Wait(500);
      user.Wait(c.stillConnectingAt - c.xauthAt);
    } else {
      user.Wait(c.stillConnectingAt);
    }
    user.Look([](CDialog& d) { EXPECT_EQ(TextOf(d, IDC_BUTTON_CONNECT).str(), u"Cancel"); });
    user.Wait(c.timedOutBy - c.stillConnectingAt).Look([](CDialog& d) {
      EXPECT_EQ(TextOf(d, IDC_STATIC_STATUS).str(), u"Not connected.");
      EXPECT_TRUE(d.IsWindowVisible());
    });
    user.PickMenuItem(ID_TOOLS_EXIT);
    CQ2VPNClientDlg dialog(&manager_);
    dialog.DoModal();
    // Messages() reads the fixture's backend, so the texts are collected here from the one local
    // to this case.
    std::vector<std::u16string> texts;
    for (const auto& box : backend.Record(SeenKind::MessageBox)) texts.push_back(box.text);
    EXPECT_EQ(texts, std::vector<std::u16string>{u"Timed out while establishing a tunnel."});
    EXPECT_EQ(ActiveConnection(), "");
    EXPECT_EQ(g_pTunnelSetup, nullptr);
  }
}

TEST_F(MainDialogTest, CancelWhileConnectingDisconnectsAtOnce) {
  ConnectTo(1).Wait(3000).Click(IDC_BUTTON_CONNECT).Look([](CDialog& d) {
    EXPECT_EQ(TextOf(d, IDC_STATIC_STATUS).str(), u"Not connected.");
    EXPECT_EQ(g_pTunnelSetup, nullptr);
  });
  // Two further minutes, twice the set-up limit, so a timer that outlived the cancel would show
  // its message box before Exit.
  User().Wait(120000).PickMenuItem(ID_TOOLS_EXIT);
  Run();
  EXPECT_TRUE(Messages().empty()) << "no time-out after the cancel";
  EXPECT_EQ(ActiveConnection(), "");
}

// A failed set-up (timer 1) and a tunnel gone while up (timer 4) end with the final status's text.
TEST_F(MainDialogTest, FailedOrDroppedTunnelShowsItsFinalStatus) {
  // With connectFirst the dialog reaches its connected display before the tunnel ends, so the loss
  // is found by the monitoring timer instead of the one that follows the set-up. Falling back to
  // TUNNEL_CONNECTING while up counts as a loss too, not as a new attempt.
  struct Case {
    const char* name;
    bool connectFirst;
    Q2TunnelState end;
  };
  const Case cases[] = {
      {"set-up failed", false, TUNNEL_FAILED},
      {"dropped while up", true, TUNNEL_FAILED},
      {"back to connecting while up", true, TUNNEL_CONNECTING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mfc::HeadlessBackend backend;
    // The previous case leaves this flag true. The scripted set-up would then return at once,
    // before the script has set any state.
    maintest::g_release = false;
    maintest::g_runStatus = -61;
    auto& user = backend.User();
    user.Select(IDC_LIST_CONNECTIONS, 1).Click(IDC_BUTTON_CONNECT);
    if (c.connectFirst) user.Look([](CDialog&) { g_pTunnelSetup->m_eState = TUNNEL_CONNECTED; }).Wait(1000);
    // Writes the end state first and then releases the set-up thread, whose Run() leaves its
    // waiting loop and returns -61. Both happen in one step on the UI thread, so no timer tick
    // falls between them.
    user.Look([&](CDialog&) {
      g_pTunnelSetup->m_eState = c.end;
      maintest::g_release = true;
    });
    user.Wait(1000).Look([](CDialog& d) { EXPECT_EQ(TextOf(d, IDC_STATIC_STATUS).str(), u"Not connected."); });
    user.PickMenuItem(ID_TOOLS_EXIT);
    CQ2VPNClientDlg dialog(&manager_);
    dialog.DoModal();
    std::vector<std::u16string> texts;
    for (const auto& box : backend.Record(SeenKind::MessageBox)) texts.push_back(box.text);
    CString wanted;
    // Builds the expected text from the same status lookup the program has, so the test fixes the
    // "(Status: -61)" prefix and the choice of status but not the wording of the description.
    wanted.Format(u"(Status: %d) %s", -61, GetStatusText(-61));
    EXPECT_EQ(texts, std::vector<std::u16string>{wanted.str()});
    EXPECT_EQ(ActiveConnection(), "");
  }
}

TEST_F(MainDialogTest, DisconnectCommandWithoutATunnelOnlyLogs) {
  // Post reads dialog_ when its step runs, not when it is queued, so it can be called before Run()
  // has set the pointer. The wait lets the posted message be handled before Exit.
  Post(MYMSG_DISCONNECT).Wait(10).PickMenuItem(ID_TOOLS_EXIT);
  Run();
  EXPECT_TRUE(AppLogged("no connection was established when command to disconnect was received, no action taken"));
  EXPECT_TRUE(Messages().empty());
}

// Sends an all-zero record, a record naming an unknown connection, a valid one, and the valid one
// again while its tunnel is being set up. Only the unknown name may raise a message box; the zero
// record and the repeated one are just logged.
TEST_F(MainDialogTest, ForwardedCommandsOfASecondInstance) {
  const auto items = Expected(manager_);
  const std::u16string second = items[2];
  ConnectCommandData record{};
  PackConnectCommand(record, u"bob", u"xsecret", second.c_str());
  // The structure points into the record and owns nothing, so the records are locals of the test
  // and stay alive until Run() has played the steps that send them.
  COPYDATASTRUCT copy{0, static_cast<DWORD>(sizeof record.bytes), record.bytes};
  ConnectCommandData missing{};
  PackConnectCommand(missing, u"", u"", u"Nowhere");
  COPYDATASTRUCT copyMissing{0, static_cast<DWORD>(sizeof missing.bytes), missing.bytes};
  ConnectCommandData empty{};
  COPYDATASTRUCT copyEmpty{0, static_cast<DWORD>(sizeof empty.bytes), empty.bytes};

  User()
      .Look([&](CDialog& d) { EXPECT_EQ(d.SendMessage(WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copyEmpty)), TRUE); })
      .Look([&](CDialog& d) { d.SendMessage(WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copyMissing)); })
      .Look([&](CDialog& d) { d.SendMessage(WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)); })
      .Wait(10)
      .Look([&](CDialog& d) {
        // The handler selects the connection and posts a click on the button instead of connecting
        // directly. The caption therefore changes only after the wait has let that click through.
        EXPECT_EQ(TextOf(d, IDC_BUTTON_CONNECT).str(), u"Cancel") << "the posted click connected";
        EXPECT_EQ(static_cast<CListBox*>(d.GetDlgItem(IDC_LIST_CONNECTIONS))->GetCurSel(), 2);
        EXPECT_EQ(std::u16string(g_szXAuthUserName), u"bob");
        EXPECT_EQ(std::u16string(g_szXAuthPassword), u"xsecret");
        d.SendMessage(WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
      })
      .Look([](CDialog& d) {
        // The device wakes with the tunnel up or being set up: the dialog comes to the front.
        d.ShowWindow(SW_HIDE);
        // The dialog is hidden first, so its being visible afterwards can only come from the
        // notification.
        EXPECT_EQ(d.SendMessage(MYMSG_POWERONNOTIFY), 1);
        EXPECT_TRUE(d.IsWindowVisible());
      })
      .Look([](CDialog& d) { EXPECT_EQ(d.SendMessage(MYMSG_DISCONNECT), 1); })
      .Look([](CDialog& d) {
        EXPECT_EQ(TextOf(d, IDC_STATIC_STATUS).str(), u"Not connected.");
        d.ShowWindow(SW_HIDE);
        // The same notification with no tunnel must leave the dialog hidden, while the tray
        // message below shows it whatever the tunnel's state.
        d.SendMessage(MYMSG_POWERONNOTIFY);
        EXPECT_FALSE(d.IsWindowVisible()) << "without a tunnel the wake-up changes nothing";
        EXPECT_EQ(d.SendMessage(MYMSG_TRAYICON), 1);
        EXPECT_TRUE(d.IsWindowVisible());
      })
      .Look([](CDialog& d) { d.PostMessage(MYMSG_EXIT); })
      .Wait(10);
  EXPECT_EQ(Run(), IDOK) << "MYMSG_EXIT ends the program";
  EXPECT_TRUE(AppLogged("ComnnectPolicyCommandLine didn't come through right"));
  EXPECT_TRUE(AppLogged("connection was already established when command to connect was received, no action taken"));
  EXPECT_EQ(Messages(), std::vector<std::u16string>{u"Connect failed. \nSecure connection Nowhere could not be found."});
}

TEST_F(MainDialogTest, AutoconnectAtStart) {
  struct Case {
    const char16_t* name;
    bool found;
  };
  const auto items = Expected(manager_);
  std::u16string upper = items[1];
  // Lower-case ASCII letters become capitals by subtracting 32, as 'a' (97) to 'A' (65); other
  // characters stay. The stored name is then found only if the comparison ignores case.
  for (auto& ch : upper) ch = static_cast<char16_t>(ch >= u'a' && ch <= u'z' ? ch - 32 : ch);
  const Case cases[] = {{upper.c_str(), true}, {u"Nowhere", false}};
  for (const Case& c : cases) {
    mfc::HeadlessBackend backend;
    // copy() writes no terminator, so the next line adds one: "Nowhere" fills indexes 0 to 6 and
    // the NUL goes to index 7. The name has to be in place before the dialog starts, because the
    // automatic connection is made at start-up.
    std::u16string(c.name).copy(g_szConnectName, 255);
    g_szConnectName[std::u16string(c.name).size()] = 0;
    backend.User().Wait(10).Look([&](CDialog& d) {
      EXPECT_EQ(TextOf(d, IDC_BUTTON_CONNECT).str(), c.found ? u"Cancel" : u"Connect");
      // Ends the attempt of the first case, since Exit would otherwise ask for confirmation. In
      // the second case there is no tunnel to end.
      static_cast<CQ2VPNClientDlg&>(d).Disconnect();
    });
    backend.User().PickMenuItem(ID_TOOLS_EXIT);
    CQ2VPNClientDlg dialog(&manager_);
    dialog.DoModal();
    std::vector<std::u16string> texts;
    for (const auto& box : backend.Record(SeenKind::MessageBox)) texts.push_back(box.text);
    if (c.found) {
      EXPECT_TRUE(texts.empty());
    } else {
      EXPECT_EQ(texts, std::vector<std::u16string>{u"Autoconnect failed. \nSecure connection Nowhere could not be found."});
    }
  }
}

// The tunnel never gets past its set-up here, so Exit asks from the moment of Connect and not only
// once connected. Each Answer is queued ahead of the menu pick that raises the question, because
// the message box is answered while that pick is still being handled.
TEST_F(MainDialogTest, OkAndCloseOnlyHideExitAsksWhileConnected) {
  ConnectTo(1)
      .Key(VK_RETURN)
      .Look([](CDialog& d) { EXPECT_FALSE(d.IsWindowVisible()); })
      .Look([](CDialog& d) { aygshell::TapTrayIcon(&d, 1); })
      .Close()
      .Look([](CDialog& d) { EXPECT_FALSE(d.IsWindowVisible()); })
      .Answer(IDNO)
      .PickMenuItem(ID_TOOLS_EXIT)
      .Look([](CDialog& d) { EXPECT_EQ(TextOf(d, IDC_BUTTON_CONNECT).str(), u"Cancel") << "No keeps the tunnel"; })
      .Answer(IDYES)
      .PickMenuItem(ID_TOOLS_EXIT);
  EXPECT_EQ(Run(), IDOK);
  const std::u16string question = u"Exiting the application will disconnect the secure connection.  Do you want to continue?";
  EXPECT_EQ(Messages(), (std::vector<std::u16string>{question, question}));
  EXPECT_EQ(ActiveConnection(), "");
  EXPECT_EQ(aygshell::TrayIconResource(dialog_, 1), 0u);
}

TEST_F(MainDialogEmptyStoreTest, DefaultsImportedWhenTheStoreLacksThem) {
  // Confirms the starting point: the import runs only when these rules are absent, so a store that
  // had them would make the rest of the test meaningless.
  ASSERT_FALSE(manager_.HasDefaultBypassRules());
  User().Look([](CDialog& d) {
    // Neither the list nor the tray icon is set up after the failed import, so start-up has to
    // stop before it reaches them.
    EXPECT_TRUE(static_cast<CListBox*>(d.GetDlgItem(IDC_LIST_CONNECTIONS))->Items().empty()) << "left unfinished";
    EXPECT_EQ(aygshell::TrayIconResource(&d, 1), 0u);
  });
  Run();
  EXPECT_EQ(Messages(), std::vector<std::u16string>{
                            u"Failed to load the default configuration file \"VPNClientDefault.xml\" (missing or invalid)."});

  // With the file beside the program the store gets its defaults and the dialog opens as usual.
  std::filesystem::copy_file(clienttest::DefaultPolicyFile(), Host("/Windows/VPNClientDefault.xml"));
  mfc::HeadlessBackend backend;
  backend.User()
      .Look([](CDialog& d) {
        // The defaults bring rules but no connections, so the list holds just its fixed first
        // entry.
        EXPECT_EQ(static_cast<CListBox*>(d.GetDlgItem(IDC_LIST_CONNECTIONS))->Items(),
                  std::vector<std::u16string>{u"New Connection..."});
      })
      .PickMenuItem(ID_TOOLS_EXIT);
  // The import belongs to start-up, so a second dialog is opened on the same store to try it again
  // now that the file is there.
  CQ2VPNClientDlg dialog(&manager_);
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_TRUE(backend.Record(SeenKind::MessageBox).empty());
  EXPECT_TRUE(manager_.HasDefaultBypassRules());
}

// Disconnect, Cancel, Exit, the time-out and a forwarded -disconnect while the set-up thread
// waits on an open prompt: the prompt is cancelled, the set-up stopped, and the run ends.
TEST_F(MainDialogTest, StoppingWhileTheSetUpWaitsOnAPrompt) {
  enum class Stop { ConnectButton, Exit, TimeOut, ForwardedDisconnect, ForwardedExit };
  struct Case {
    const char* name;
    Prompt prompt;
    Stop stop;
    bool connectedFirst;  // the prompt comes while the tunnel is up (a re-authentication)
  };
  const Case cases[] = {
      {"XAUTH, Cancel", Prompt::XAuth, Stop::ConnectButton, false},
      {"XAUTH, Disconnect", Prompt::XAuth, Stop::ConnectButton, true},
      {"XAUTH, Exit", Prompt::XAuth, Stop::Exit, false},
      {"XAUTH, time-out", Prompt::XAuth, Stop::TimeOut, false},
      {"XAUTH, -disconnect", Prompt::XAuth, Stop::ForwardedDisconnect, false},
      {"XAUTH, -exit", Prompt::XAuth, Stop::ForwardedExit, false},
      {"banner, Cancel", Prompt::Banner, Stop::ConnectButton, false},
      {"banner, -disconnect", Prompt::Banner, Stop::ForwardedDisconnect, false},
      {"banner, Exit", Prompt::Banner, Stop::Exit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mfc::HeadlessBackend backend;
    // The script variables are set before Connect is clicked, because the set-up thread reads them
    // as soon as it starts. The result starts at -1, a value distinct from IDCANCEL, so a prompt
    // that never returned cannot pass as cancelled.
    maintest::g_prompt = c.prompt;
    maintest::g_promptResult = -1;
    maintest::g_stoppedAfterPrompt = false;
    // Built before the steps, which capture it: while a prompt is open, the dialog passed to a
    // step is the prompt, and the main dialog can only be reached through this variable.
    CQ2VPNClientDlg dialog(&manager_);
    auto& user = backend.User();
    user.Select(IDC_LIST_CONNECTIONS, 1).Click(IDC_BUTTON_CONNECT);
    if (c.connectedFirst) user.Look([](CDialog&) { g_pTunnelSetup->m_eState = TUNNEL_CONNECTED; }).Wait(1000);
    const UINT prompt = c.prompt == Prompt::XAuth ? IDD_XAUTH_DIALOG : IDD_MODECONFIG_DIALOG;
    // The prompt opens: the steps below run on it.
    user.RunUiCalls(1).Look([prompt](CDialog& d) { EXPECT_EQ(d.Template().id, prompt); });
    // Every stop is posted and not sent. The step can then return, and the message is delivered by
    // the message loop of the open prompt, as it would be for a real user.
    switch (c.stop) {
      case Stop::ConnectButton:
        user.Look([&](CDialog&) { dialog.GetDlgItem(IDC_BUTTON_CONNECT)->PostMessage(BM_CLICK); });
        break;
      case Stop::Exit:
        user.Look([&](CDialog&) { dialog.PostMessage(WM_COMMAND, MAKEWPARAM(ID_TOOLS_EXIT, 0)); });
        break;
      case Stop::TimeOut:
        break;
      case Stop::ForwardedDisconnect:
        user.Look([&](CDialog&) { dialog.PostMessage(MYMSG_DISCONNECT); });
        break;
      case Stop::ForwardedExit:
        user.Look([&](CDialog&) { dialog.PostMessage(MYMSG_EXIT); });
        break;
    }
    // The time-out case posts nothing and simply lets 61 s pass, just over the 60 s limit. The
    // other stops need only a moment for the posted message.
    user.Wait(c.stop == Stop::TimeOut ? 61000 : 10);
    // Back on the main dialog: the rest of the stop runs there.
    user.Wait(10);
    // Both kinds of exit close the main dialog, so the look at it and the final menu pick are
    // queued only for the stops that leave it open.
    const bool ends = c.stop == Stop::Exit || c.stop == Stop::ForwardedExit;
    if (!ends) {
      user.Look([](CDialog& d) {
        EXPECT_EQ(d.Template().id, IDD_Q2VPNCLIENT_DIALOG);
        EXPECT_EQ(TextOf(d, IDC_STATIC_STATUS).str(), u"Not connected.");
      });
      user.PickMenuItem(ID_TOOLS_EXIT);
    }
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(g_pTunnelSetup, nullptr);
    EXPECT_EQ(maintest::g_promptResult.load(), IDCANCEL) << "the prompt was cancelled";
    // The set-up thread reads its stop flag right after the prompt returns. If the prompt were
    // cancelled before the stop was requested, the thread could still see itself as running and go
    // on with the set-up.
    EXPECT_TRUE(maintest::g_stoppedAfterPrompt.load()) << "the set-up was told to stop before the prompt ended";
    EXPECT_EQ(ActiveConnection(), "");
    EXPECT_TRUE(backend.Record(SeenKind::ScriptEnded).empty());
    std::vector<std::u16string> texts;
    for (const auto& box : backend.Record(SeenKind::MessageBox)) texts.push_back(box.text);
    if (c.stop == Stop::TimeOut) {
      EXPECT_EQ(texts, std::vector<std::u16string>{u"Timed out while establishing a tunnel."});
    }
  }
}

// A stop that comes while the set-up's request for a prompt or for the window waits in the UI
// thread's queue, not yet run: the request ends as cancelled without opening, the set-up thread
// ends and the dialog stops (or ends) promptly. (Here a worker's call runs only where the script
// or the program itself runs it, so the request stays queued until the stop.)
TEST_F(MainDialogTest, StopWhileTheSetUpsRequestIsQueuedEndsPromptly) {
  // Adds the dialog's own disconnect timer to the ways of stopping. Five requests and six stops
  // give 30 pairs, less the two where a time-out meets a connected tunnel, so 28 runs.
  enum class Stop { ConnectButton, Exit, TimeOut, ForwardedDisconnect, ForwardedExit, DisconnectTimer };
  struct Request {
    const char* name;
    Prompt prompt;
    bool whenConnected;
  };
  const Request requests[] = {
      {"XAUTH", Prompt::XAuth, false},          {"banner", Prompt::Banner, false},
      {"re-authentication", Prompt::XAuth, true}, {"show the window", Prompt::ShowWindow, false},
      {"hide the window", Prompt::HideWindow, true},
  };
  const std::pair<const char*, Stop> stops[] = {
      {"Cancel or Disconnect", Stop::ConnectButton}, {"Exit", Stop::Exit},         {"time-out", Stop::TimeOut},
      {"-disconnect", Stop::ForwardedDisconnect},    {"-exit", Stop::ForwardedExit}, {"timer 6", Stop::DisconnectTimer},
  };
  for (const Request& r : requests) {
    for (const auto& [stopName, stop] : stops) {
      // The time-out does not apply to a connected tunnel.
      if (r.whenConnected && stop == Stop::TimeOut) continue;
      SCOPED_TRACE(std::string(r.name) + ", " + stopName);
      mfc::HeadlessBackend backend;
      maintest::g_prompt = r.prompt;
      // Makes the scripted set-up hold its request until the state is TUNNEL_CONNECTED, so the
      // order is certain: the tunnel is up first, then the request is queued.
      maintest::g_promptWhenConnected = r.whenConnected;
      maintest::g_promptResult = -1;
      CQ2VPNClientDlg dialog(&manager_);
      auto& user = backend.User();
      user.Select(IDC_LIST_CONNECTIONS, 1).Click(IDC_BUTTON_CONNECT);
      if (r.whenConnected) user.Look([](CDialog&) { g_pTunnelSetup->m_eState = TUNNEL_CONNECTED; });
      // The request is queued and has not run.
      user.Look([](CDialog& d) {
        // Holds the UI thread until the set-up thread has queued its call, without running it. The
        // template check then shows that nothing has opened. A failed assertion leaves only this
        // step; the remaining steps are still played.
        ASSERT_TRUE(mfc::WaitForQueuedUiCall(60000)) << "the set-up asked nothing of the UI thread";
        EXPECT_EQ(d.Template().id, IDD_Q2VPNCLIENT_DIALOG);
      });
      std::chrono::steady_clock::time_point stopped{};
      // The start time is taken on the UI thread just before the stop is posted. It is a real
      // clock, unlike the scripted waits, because a deadlock between the two threads costs real
      // time.
      user.Look([&](CDialog&) {
        stopped = std::chrono::steady_clock::now();
        switch (stop) {
          case Stop::ConnectButton:
            dialog.GetDlgItem(IDC_BUTTON_CONNECT)->PostMessage(BM_CLICK);
            break;
          case Stop::Exit:
            dialog.PostMessage(WM_COMMAND, MAKEWPARAM(ID_TOOLS_EXIT, 0));
            break;
          case Stop::TimeOut:
            break;
          case Stop::ForwardedDisconnect:
            dialog.PostMessage(MYMSG_DISCONNECT);
            break;
          case Stop::ForwardedExit:
            dialog.PostMessage(MYMSG_EXIT);
            break;
          case Stop::DisconnectTimer:
            // A delay of zero makes the timer due at once, so the stop comes through the timer
            // handler and not through a button or command.
            dialog.SetTimer(kTimerDisconnect, 0);
            break;
        }
      });
      user.Wait(stop == Stop::TimeOut ? 61000 : 10).Wait(10);
      const bool ends = stop == Stop::Exit || stop == Stop::ForwardedExit;
      if (!ends) {
        user.Look([](CDialog& d) {
          EXPECT_EQ(d.Template().id, IDD_Q2VPNCLIENT_DIALOG);
          EXPECT_EQ(TextOf(d, IDC_STATIC_STATUS).str(), u"Not connected.");
          // Checked while the dialog is still open, so the stop itself has to have removed the
          // set-up object; the later check after DoModal would also pass if Exit had done it.
          EXPECT_EQ(g_pTunnelSetup, nullptr);
        });
        user.PickMenuItem(ID_TOOLS_EXIT);
      }
      EXPECT_EQ(dialog.DoModal(), IDOK);
      // Generous on a loaded machine; without the cancel the stop never ends.
      EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
      EXPECT_EQ(g_pTunnelSetup, nullptr);
      // Requests to show or hide the window return no result, so for them the value stays at -1
      // and is not compared.
      if (r.prompt == Prompt::XAuth || r.prompt == Prompt::Banner) {
        EXPECT_EQ(maintest::g_promptResult.load(), IDCANCEL) << "the request returned as cancelled";
      }
      for (const auto& opened : backend.Record(SeenKind::DialogOpened))
        EXPECT_EQ(opened.templateId, static_cast<UINT>(IDD_Q2VPNCLIENT_DIALOG)) << "no prompt opened";
      EXPECT_EQ(ActiveConnection(), "");
      EXPECT_TRUE(backend.Record(SeenKind::ScriptEnded).empty());
      EXPECT_TRUE(backend.Record(SeenKind::Refused).empty());
    }
  }
}

TEST_F(MainDialogTest, HeaderNamesTheUserOnlyWithoutGeneratedLogOns) {
  struct Case {
    bool hasValue;
    DWORD generate;
    const char16_t* title;
  };
  // A missing value counts as 1: both give the plain title. Only an explicit 0 adds the separator,
  // and the expected title has nothing after it.
  const Case cases[] = {{false, 0, u"Secure Connections"}, {true, 1, u"Secure Connections"}, {true, 0, u"Secure Connections - "}};
  for (const Case& c : cases) {
    // The value is deleted explicitly, since the missing value and the value 0 lead to different
    // titles and must not be confused.
    if (c.hasValue)
      maintest::SetProductDWORD(u"GenerateLogin", c.generate);
    else
      maintest::DeleteProductValue(u"GenerateLogin");
    mfc::HeadlessBackend backend;
    backend.User().PickMenuItem(ID_TOOLS_EXIT);
    CQ2VPNClientDlg dialog(&manager_);
    dialog.DoModal();
    std::u16string title;
    for (const auto& op : backend.Paintings()) {
      // Keeps the first text painted and ignores the later ones, so the test relies on the title
      // being the first text drawn.
      if (op.kind == mfc::PaintOp::Kind::Text && title.empty()) title = op.text;
    }
    EXPECT_EQ(title, c.title);
  }
}

// ---- the connect command between instances

TEST(ConnectCommandTest, FieldsInOrderUtf16LeNulPaddedAndCutAt255) {
  ConnectCommandData data{};
  std::u16string longName(300, u'n');
  PackConnectCommand(data, u"al\u00e9", u"pw", longName.c_str());
  // Three fields of 256 UTF-16 units at two bytes each: 3 * 256 * 2 = 1536. User name, password
  // and connection name start at bytes 0, 512 and 1024.
  EXPECT_EQ(sizeof data.bytes, 1536u);
  EXPECT_EQ(data.bytes[0], 'a');
  EXPECT_EQ(data.bytes[1], 0);
  // The third character is at byte 2 * 2 = 4. U+00E9 is stored low byte first, as E9 00, and the
  // NUL after it starts at byte 6.
  EXPECT_EQ(data.bytes[4], 0xE9);
  EXPECT_EQ(data.bytes[6], 0);
  EXPECT_EQ(data.bytes[512], 'p');
  EXPECT_EQ(data.bytes[1024], 'n');
  // Of the 300 characters, indexes 0 to 254 are kept, so the last one is at byte 1532 and the
  // terminator at byte 1534, the final two bytes of the record.
  EXPECT_EQ(data.bytes[1024 + 254 * 2], 'n');
  EXPECT_EQ(data.bytes[1024 + 255 * 2], 0) << "255 characters and a NUL";

  struct Case {
    std::size_t size;
    std::size_t nameChars;
  };
  // An unterminated field is cut at 255 characters; the receiver reads no byte past the size.
  std::vector<std::uint8_t> full(2000, 'x');
  // Zeroing the odd bytes turns the buffer into 1000 UTF-16 'x' characters with no NUL among them,
  // so a field can only end by its length or by the end of the data.
  for (std::size_t i = 1; i < full.size(); i += 2) full[i] = 0;
  // 1536 and 2000 bytes both give the full 255, the excess being ignored. With 20 bytes of the
  // name field there are 10 characters, and a 21st byte is half a character and is dropped. 1000
  // bytes end before the name field begins at 1024, so the name is empty.
  const Case cases[] = {{1536, 255}, {2000, 255}, {1024 + 20, 10}, {1024 + 21, 10}, {1000, 0}};
  for (const Case& c : cases) {
    WCHAR user[256], password[256], name[256];
    UnpackConnectCommand(full.data(), c.size, user, password, name);
    EXPECT_EQ(std::u16string(name).size(), c.nameChars) << c.size;
    // Even the shortest size, 1000, covers the whole user field of 512 bytes, so its length is the
    // same in every case.
    EXPECT_EQ(std::u16string(user).size(), 255u);
  }
  WCHAR user[256], password[256], name[256];
  // Unpacks the record packed at the start. The name comes back as 255 characters and not 300,
  // because the cut was made when packing.
  UnpackConnectCommand(data.bytes, sizeof data.bytes, user, password, name);
  EXPECT_EQ(std::u16string(user), u"al\u00e9");
  EXPECT_EQ(std::u16string(password), u"pw");
  EXPECT_EQ(std::u16string(name), std::u16string(255, u'n'));
}

}  // namespace
