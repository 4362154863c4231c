// The tunnel set-up run of both builds against a scripted IKE service and a scripted packet
// engine, on a clock that only the run's sleeps move: the states and time-outs of connecting, the
// interface loop, XAUTH answered from each source, mode config with a Contivity gateway's split
// networks, the routes made and removed, monitoring with banners, re-authentication and re-keys,
// the physical adapter going away, the phase-2 trigger and the common end.
#include "tunnelrun_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace runtest;

class RunTest : public TunnelRunTest {};

TEST_F(RunTest, EveryStateOfAConnectionWithVirtualAdapterThenAStop) {
  Connection(true, true, true, false);
  ScriptedInterface& lan = OneInterface();
  service_->afterPhase1 = [this] {
    service_->QueueIn(2000, XAuthRequest());
    service_->onPost = [this](const TRefPointer<C_IKEEvent>& posted) {
      if (static_cast<const C_AttributeListEvent&>(*posted).IsXAuthRequest()) {
        service_->QueueIn(500, SessionEvent(IKE_EVENT_XAUTH_COMPLETE, 1));
        service_->QueueIn(1000, ModeConfigList({10, 77, 0, 5}, ""));
      }
    };
  };
  StopAt(60000);
  const StatusCode status = RunSetup(Build::kKvvpn);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Passed({2, 3, 4, 6, 5, 7, 8, 9, 10, 11, 12, 1, 2})) << StatesText();
  EXPECT_EQ(setup_->State(), TUNNEL_CONNECTING) << "a stop ends with state 2";
  EXPECT_TRUE(AppLogged("Secure connection name: Office"));
  ASSERT_EQ(lan.negotiated.size(), 1u);
  EXPECT_EQ(lan.negotiated[0].first, service_->datagramPort());
  EXPECT_EQ(lan.negotiated[0].second, 4u) << "an FQDN identity: aggressive mode";
  EXPECT_EQ(service_->datagrams, std::vector<std::size_t>{32}) << "one 32-byte trigger";
  EXPECT_TRUE(AppLogged("Sent random UDP data to 127.0.0.1:" + std::to_string(service_->datagramPort())));
  EXPECT_TRUE(AppLogged("Virtual Adapter state changed to Connected"));
  EXPECT_TRUE(AppLogged("Moving to Tunnel Connected state"));
  EXPECT_TRUE(AppLogged("Breaking out of wait for adapter to go away loop"));
  EXPECT_TRUE(AppLogged("Q2TunnelSetup::run..exiting, with error code : 0(The operation has completed successfully.)"));
  EXPECT_GE(lan.expired, 2) << "the sessions expired at the start and when the loop ended";
  // The stored credentials answered without the dialog.
  EXPECT_TRUE(prompts_.dialogUsers.empty());
  ASSERT_FALSE(service_->posted.empty());
  const auto answers = Answers(service_->posted.front());
  EXPECT_EQ(answers.at(16521), "alice");
  EXPECT_EQ(answers.at(16522), "alice pw");
  EXPECT_TRUE(setup_->m_xauthData.m_bAutoReauth);
  // Everything the run made is gone: routes, virtual adapter, Connection Manager connections.
  EXPECT_EQ(ForwardTable(), seededRoutes_);
  EXPECT_EQ(engine_->VirtualState(), 1u) << "released";
  EXPECT_TRUE(cellcore::HeldConnections().empty());
  EXPECT_TRUE(engine_->Routes(kVirtualHandle).empty());
}

TEST_F(RunTest, WithoutXAuthOrModeConfigTheLoopOnlyWatchesTheAdapter) {
  Connection(false, false, false, false);
  OneInterface();
  // Once connected the loop reads no event: one queued then stays unread.
  Q2TunnelState stateAt10s = TUNNEL_FAILED;
  int readsAt10s = -1;
  Clock::At(10000, [&, this] {
    stateAt10s = setup_->State();
    readsAt10s = service_->reads;
    service_->Queue(XAuthRequest());
  });
  StopAt(20000);
  EXPECT_EQ(RunSetup(Build::kApi), 0);
  EXPECT_TRUE(Passed({2, 3, 11, 12, 1, 2})) << StatesText();
  for (int state : States()) EXPECT_TRUE(state < 4 || state > 10) << "no XAUTH, mode config or adapter: " << state;
  EXPECT_EQ(stateAt10s, TUNNEL_CONNECTED);
  EXPECT_GT(readsAt10s, 0) << "the connecting road reads events";
  EXPECT_EQ(service_->reads, readsAt10s) << "the monitoring loop read events";
  EXPECT_FALSE(AppLogged("Received an XAUTH_ATTRIBUTE_LIST_EVENT event"));
  EXPECT_EQ(ForwardTable(), seededRoutes_) << "the host route removed again";
}

TEST_F(RunTest, MonitoringEndsWhenThePhysicalAdapterLosesItsAddress) {
  Connection(true, false, false, false);
  OneInterface();
  Clock::At(30000, [this] { engine_->SetAddress(kPhysicalHandle, {127, 0, 0, 9}); });
  EXPECT_EQ(RunSetup(Build::kKvvpn), -64);
  EXPECT_EQ(setup_->State(), TUNNEL_FAILED);
  EXPECT_TRUE(AppLogged("Physical connection is dropped!!!"));
  EXPECT_TRUE(AppLogged("Adapter 127.0.0.1 is NOT Active"));
  EXPECT_EQ(ForwardTable(), seededRoutes_);
  EXPECT_EQ(engine_->VirtualState(), 1u);
}

// The interface loop: tried interfaces are never tried again, the second pass only finds
// interfaces that appeared since, and events of other interfaces and peers are passed over.
TEST_F(RunTest, InterfaceLoopTimeOutsAndStrangersEvents) {
  struct Case {
    const char* name;
    std::function<void(RunTest&)> script;
    StatusCode status;
    std::vector<std::string> lines;
  } cases[] = {
      {"no interface at all",
       [](RunTest&) {},
       -56,
       {"Failed to establish a tunnel over any physical interface, Error: 0"}},
      {"a silent gateway on the only interface",
       [](RunTest& t) { t.service_->AddInterface(IPAddress(127, 0, 0, 1), 1); },
       -57,
       {"Could not negotiate IKE Phase 1 session on interface 127.0.0.1",
        "Timed out negotiating IKE Phase 1 on interface 127.0.0.1"}},
      {"silent on the first, strangers' events, then complete on the second",
       [](RunTest& t) {
         t.service_->AddInterface(IPAddress(127, 0, 0, 1), 1);
         t.service_->AddInterface(IPAddress(127, 0, 0, 2), 2);
         t.service_->phase1DelayMs[2] = 3000;
         t.service_->phase1Noise = {SessionEvent(IKE_EVENT_XAUTH_COMPLETE, 2), SessionEvent(IKE_EVENT_PHASE1_COMPLETE, 1),
                                    SessionEvent(IKE_EVENT_PHASE1_COMPLETE, 2, 7)};
         t.StopAt(90000);
       },
       0,
       {"Timed out negotiating IKE Phase 1 on interface 127.0.0.1",
        "Got a non IKE Phase 1 complete event, type: 6(XAUTH Complete)",
        "Received completion event for wrong interface was 1 wanted 2",
        "Received completion event for wrong peer was 198.51.100.9 wanted 203.0.113.10",
        "IKE Phase 1 session completed successfully"}},
      {"a removed interface is passed over; one that appears is found by the second pass",
       [](RunTest& t) {
         t.service_->AddInterface(IPAddress(127, 0, 0, 2), 2).removed = true;
         t.service_->phase1DelayMs[1] = 1000;
         // The first pass ends after the removed interface; the new one is listed after it.
         Clock::At(100, [&t] { t.service_->AddInterface(IPAddress(127, 0, 0, 1), 1); });
         t.StopAt(60000);
       },
       0,
       {"Trying Network Interface 127.0.0.1"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Connection(false, false, false, false);
    c.script(*this);
    EXPECT_EQ(RunSetup(Build::kKvvpn), c.status);
    EXPECT_EQ(setup_->State(), c.status == 0 ? TUNNEL_CONNECTING : TUNNEL_FAILED);
    for (const std::string& line : c.lines) EXPECT_TRUE(AppLogged(line)) << line;
  }
}

// A stop found at the start of an attempt, before any tunnel was up, goes to the end: the
// monitoring loop's exit (its expiry of the interface's sessions and its line) is not run.
TEST_F(RunTest, AStopAtAnAttemptsStartGoesToTheEnd) {
  Connection(false, false, false, false);
  ScriptedInterface& stranger = service_->AddInterface(IPAddress(127, 0, 0, 5), 1);  // no engine context
  StopAt(100);  // within the pass's pause
  EXPECT_EQ(RunSetup(Build::kKvvpn), 0);
  EXPECT_TRUE(AppLogged("Failed to find IPSec engine context for the physical adapter, Error: 0xffffffff"));
  EXPECT_FALSE(AppLogged("Breaking out of wait for adapter to go away loop"));
  EXPECT_FALSE(AppLogged("Failed to establish a tunnel over any physical interface, Error: -1"));
  EXPECT_EQ(stranger.expired, 1) << "only the expiry when the interface was listed";
  EXPECT_EQ(setup_->State(), TUNNEL_CONNECTING);
  EXPECT_EQ(ForwardTable(), seededRoutes_);
}

TEST_F(RunTest, PhaseOneWaitsThirtySecondsAndThePassesTwoHundredFifty) {
  Connection(false, false, false, false);
  service_->AddInterface(IPAddress(127, 0, 0, 1), 1);
  EXPECT_EQ(RunSetup(Build::kKvvpn), -57);
  // 30000 ms in 250 ms turns, then the two passes' pauses.
  const std::vector<DWORD> sleeps = Clock::Sleeps();
  std::uint64_t total = 0;
  for (DWORD s : sleeps) {
    EXPECT_EQ(s, 250u);
    total += s;
  }
  EXPECT_EQ(total, 30000u + 250u + 250u);
  EXPECT_EQ(setup_->m_triedInterfaces.Find(1) != nullptr, true);
}

// An interface that comes back under a UID already tried (the service listed it anew) is passed
// over: the second pass finds nothing new and the run ends.
TEST_F(RunTest, AnInterfaceListedAgainUnderATriedUidIsPassedOver) {
  Connection(false, false, false, false);
  ScriptedInterface& first = service_->AddInterface(IPAddress(127, 0, 0, 1), 1);  // a silent gateway
  ScriptedInterface* again = nullptr;
  Clock::At(1000, [&, this] { again = &service_->AddInterface(IPAddress(127, 0, 0, 1), 1); });
  EXPECT_EQ(RunSetup(Build::kKvvpn), -57);
  EXPECT_EQ(first.negotiated.size(), 1u);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->negotiated.empty()) << "tried again";
}

// XAUTH in both builds: where the answers come from, the dialog, its cancel, and the statuses.
TEST_F(RunTest, XAuthAnswersOfBothBuilds) {
  struct Case {
    const char* name;
    Build build;
    const char* stored_user;
    const char* stored_password;
    const char16_t* caller_user;
    const char16_t* caller_password;
    bool dialog_answers;
    StatusCode status;
    std::string user;      // sent, when the answer went out
    std::string dialog;    // user name the dialog opened with; "-" for no dialog
    const char* line;
  } cases[] = {
      {"kvvpn, stored credentials", Build::kKvvpn, "alice", "alice pw", u"", u"", true, 0, "alice", "-", nullptr},
      {"kvvpn, command line beats the store", Build::kKvvpn, "alice", "alice pw", u"carol", u"carol pw", true, 0,
       "carol", "-", nullptr},
      {"kvvpn, only a user name: the dialog", Build::kKvvpn, "alice", "", u"", u"", true, 0, "bob", "alice",
       "Auto Reauthentication = true"},
      {"kvvpn, the dialog cancelled", Build::kKvvpn, "alice", "", u"", u"", false, -62, "", "alice",
       "Extended Authentication canceled by the user!!!"},
      {"kvvpnctl, the caller's credentials", Build::kApi, "", "", u"dave", u"dave pw", true, 0, "dave", "-", nullptr},
      {"kvvpnctl, stored credentials", Build::kApi, "alice", "alice pw", u"", u"", true, 0, "alice", "-", nullptr},
      {"kvvpnctl, no password anywhere", Build::kApi, "alice", "", u"", u"", true, -61, "", "-",
       "Failure, XAUTH params aren't set."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Connection(false, true, false, false, c.stored_user, c.stored_password);
    SetCredential(c.build == Build::kKvvpn ? g_szXAuthUserName : g_szApiXAuthUserName, c.caller_user);
    SetCredential(c.build == Build::kKvvpn ? g_szXAuthPassword : g_szApiXAuthPassword, c.caller_password);
    prompts_.answer = c.dialog_answers;
    OneInterface();
    service_->afterPhase1 = [this] {
      service_->QueueIn(1000, XAuthRequest());
      service_->onPost = [this](const TRefPointer<C_IKEEvent>&) {
        service_->QueueIn(500, SessionEvent(IKE_EVENT_XAUTH_COMPLETE, 1));
      };
    };
    StopAt(40000);
    EXPECT_EQ(RunSetup(c.build), c.status);
    if (c.status == 0) {
      ASSERT_EQ(service_->posted.size(), 1u);
      EXPECT_EQ(Answers(service_->posted[0]).at(16521), c.user);
    } else {
      EXPECT_TRUE(service_->posted.empty());
      EXPECT_TRUE(AppLogged("Failed to complete extended authentication!!!"));
    }
    if (std::string(c.dialog) == "-") {
      EXPECT_TRUE(prompts_.dialogUsers.empty());
    } else {
      ASSERT_EQ(prompts_.dialogUsers.size(), 1u);
      EXPECT_EQ(prompts_.dialogUsers[0], c.dialog);
      EXPECT_EQ(prompts_.shown, std::vector<std::string>{"show"});
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(AppLogged(c.line)) << c.line;
    }
    for (auto* text : {g_szXAuthUserName, g_szXAuthPassword, g_szApiXAuthUserName, g_szApiXAuthPassword}) text[0] = 0;
  }
}

TEST_F(RunTest, XAuthWindowRestartsWithEachRequestAndStaleEventsAreDrained) {
  Connection(false, true, false, false);
  OneInterface();
  // What an earlier run left queued (its phase 1 and XAUTH failure on the same interface and
  // peer) must not decide this one.
  service_->Queue(SessionEvent(IKE_EVENT_PHASE1_COMPLETE, 1));
  service_->Queue(SessionEvent(IKE_EVENT_XAUTH_FAILED, 1));
  service_->afterPhase1 = [this] {
    service_->QueueIn(1000, ModeConfigList({10, 1, 1, 1}, ""));  // only logged while XAUTH is awaited
    service_->QueueIn(2000, XAuthRequest());
    service_->onPost = [this](const TRefPointer<C_IKEEvent>&) {
      if (service_->posted.size() == 1)
        service_->QueueIn(25000, XAuthRequest(true, true));  // the next request 25 s later
      else
        service_->QueueIn(25000, SessionEvent(IKE_EVENT_XAUTH_COMPLETE, 1));
    };
  };
  StopAt(90000);
  EXPECT_EQ(RunSetup(Build::kKvvpn), 0);
  EXPECT_EQ(service_->posted.size(), 2u) << "both requests answered, 50 s after the first";
  EXPECT_TRUE(AppLogged("Waiting for XAuth event, got a mode config event"));
  EXPECT_TRUE(AppLogged("Discarding an earlier event, type: 7(XAUTH failed)"));
  EXPECT_TRUE(Passed({4, 6, 11, 12, 1})) << StatesText();

  // Without the restart the second wait would have ended after 30 s: the gateway stays silent.
  Fresh();
  Connection(false, true, false, false);
  OneInterface();
  service_->afterPhase1 = [this] { service_->QueueIn(2000, XAuthRequest()); };
  EXPECT_EQ(RunSetup(Build::kKvvpn), -61);
  EXPECT_TRUE(AppLogged("Did not get the X-Auth request"));
  EXPECT_EQ(setup_->State(), TUNNEL_FAILED);
}

TEST_F(RunTest, XAuthFailureEventAndTheDialogThatCannotRun) {
  for (int round = 0; round < 2; ++round) {
    Fresh();
    Connection(false, true, false, false, "alice", "");
    OneInterface();
    if (round == 0) {
      service_->afterPhase1 = [this] { service_->QueueIn(1000, SessionEvent(IKE_EVENT_XAUTH_FAILED, 1)); };
    } else {
      prompts_.dialogStatus = -6;
      service_->afterPhase1 = [this] { service_->QueueIn(1000, XAuthRequest()); };
    }
    EXPECT_EQ(RunSetup(Build::kKvvpn), -61);
    EXPECT_TRUE(AppLogged(round == 0 ? "Received an XAuth Failed event." : "LaunchXAuthDlg() Failed, Error : -6"));
  }
}

// Mode config with a Contivity gateway: its split networks become the connection's Nortel
// filter entries and routes through the virtual adapter; a re-key removes the routes and makes
// them again from the new list; kvvpn shows each new banner once, kvvpnctl none.
TEST_F(RunTest, ContivitySplitNetworksBannersAndReKeyInBothBuilds) {
  const Bytes firstSplit = {127, 0, 0, 0, 255, 0, 0, 0, 172, 16, 0, 0, 255, 255, 0, 0};
  const Bytes secondSplit = {172, 18, 0, 0, 255, 255, 0, 0};
  for (Build build : {Build::kKvvpn, Build::kApi}) {
    SCOPED_TRACE(build == Build::kKvvpn ? "kvvpn" : "kvvpnctl");
    Fresh();
    Connection(true, true, true, true);
    OneInterface();
    service_->afterPhase1 = [&, this] {
      service_->QueueIn(1000, XAuthRequest());
      service_->onPost = [&, this](const TRefPointer<C_IKEEvent>& posted) {
        if (static_cast<const C_AttributeListEvent&>(*posted).IsXAuthRequest() && service_->posted.size() == 1) {
          service_->QueueIn(500, SessionEvent(IKE_EVENT_XAUTH_COMPLETE, 1));
          service_->QueueIn(1000, ModeConfigList({10, 77, 0, 5}, "Welcome", firstSplit));
        }
      };
    };
    // Connected by about 10 s; the re-key at 20 s with another banner, the same banner at 30 s.
    std::vector<std::string> routesBeforeReKey;
    Clock::At(19000, [&] { routesBeforeReKey = ForwardTable(); });
    Clock::At(20000, [&, this] { service_->Queue(ModeConfigList({10, 77, 0, 6}, "Welcome again", secondSplit)); });
    Clock::At(30000, [&, this] { service_->Queue(ModeConfigList({10, 77, 0, 6}, "Welcome again", secondSplit)); });
    std::vector<std::string> routesAfterReKey;
    Clock::At(39000, [&] { routesAfterReKey = ForwardTable(); });
    StopAt(40000);
    EXPECT_EQ(RunSetup(build), 0);
    EXPECT_TRUE(setup_->m_bContivityInterop);
    EXPECT_TRUE(setup_->m_bNortelSplitTunnel);
    EXPECT_TRUE(AppLogged("Received 2 split tunnel entries"));
    EXPECT_TRUE(AppLogged("Mode config event handled successfully!"));
    EXPECT_FALSE(AppLogged("AddVPNServerHostRouteEntry failed with error: -1")) << "no 5010 on the re-key";
    // The host route and the virtual adapter's network, made again with the new address.
    auto has = [](const std::vector<std::string>& rows, const std::string& row) {
      return std::find(rows.begin(), rows.end(), row) != rows.end();
    };
    EXPECT_TRUE(has(routesBeforeReKey, "203.0.113.10/255.255.255.255 via 127.0.0.254"));
    EXPECT_TRUE(has(routesBeforeReKey, "10.77.0.0/255.255.255.0 via 127.0.0.254"));
    EXPECT_TRUE(has(routesAfterReKey, "203.0.113.10/255.255.255.255 via 127.0.0.254"));
    EXPECT_TRUE(has(routesAfterReKey, "10.77.0.0/255.255.255.0 via 127.0.0.254"));
    EXPECT_EQ(routesAfterReKey.size(), routesBeforeReKey.size());
    EXPECT_EQ(ForwardTable(), seededRoutes_) << "all removed at the end";
    EXPECT_TRUE(HasInfo("Kestrova/KestrovaVPN/VPNClient/PeerIPAddress"));
    EXPECT_FALSE(Names(NAMED_OBJECT_FILTER_ENTRY).empty());
    EXPECT_TRUE(static_cast<bool>(Find(NAMED_OBJECT_FILTER_ENTRY, "Office_IPSec Nortel Split Tunnel Filter Entry1")));
    if (build == Build::kKvvpn) {
      EXPECT_EQ(prompts_.banners, (std::vector<std::string>{"Welcome", "Welcome again"}));
    } else {
      EXPECT_TRUE(prompts_.banners.empty());
    }
  }
}

// Re-authentication while connected: the same fields are answered with the stored values in both
// builds; a follow-up request asks kvvpn's user and ends kvvpnctl's run.
TEST_F(RunTest, ReAuthenticationOfBothBuilds) {
  struct Case {
    Build build;
    bool followUp;
    StatusCode status;
    int dialogs;
    const char* line;
  } cases[] = {
      {Build::kKvvpn, false, 0, 0, "Auto Reauthentication = True, Same fields received"},
      {Build::kApi, false, 0, 0, "Auto Reauthentication = True, Same fields received"},
      {Build::kKvvpn, true, 0, 1, "Auto Reauthentication = True, Different fields received"},
      {Build::kApi, true, -63, 0, "X-Auth reauthentication failed, different fields received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.build == Build::kKvvpn ? "kvvpn" : "kvvpnctl") + (c.followUp ? " follow-up" : ""));
    Fresh();
    Connection(false, true, false, false);
    OneInterface();
    service_->afterPhase1 = [this] {
      service_->QueueIn(1000, XAuthRequest());
      service_->QueueIn(3000, SessionEvent(IKE_EVENT_XAUTH_COMPLETE, 1));
    };
    Clock::At(20000, [&, this] { service_->Queue(XAuthRequest(c.followUp)); });
    Clock::At(22000, [this] { service_->Queue(SessionEvent(IKE_EVENT_XAUTH_COMPLETE, 1)); });
    StopAt(30000);
    EXPECT_EQ(RunSetup(c.build), c.status);
    EXPECT_TRUE(AppLogged(c.line)) << c.line;
    EXPECT_EQ(static_cast<int>(prompts_.dialogUsers.size()), c.dialogs);
    if (c.status == 0) {
      ASSERT_EQ(service_->posted.size(), 2u);
      EXPECT_EQ(Answers(service_->posted[1]).at(16521), c.dialogs == 0 ? "alice" : "bob");
      EXPECT_TRUE(AppLogged("Completed X-Auth request processing"));
    }
    if (c.build == Build::kKvvpn && c.status == 0) {
      EXPECT_EQ(prompts_.shown.back(), "hide") << "XAUTH complete hides the main window";
    }
  }
}

// A soft token's passcode is good once: the re-authentication that re-uses the dialog's answers
// sends a passcode the token computes anew, not the one the dialog sent.
TEST_F(RunTest, ReAuthenticationComputesAFreshSoftTokenPasscode) {
  class CountingToken : public C_SoftTokenPasscodeSource {
   public:
    StatusCode GetTokenPasscode(std::int32_t, std::u16string, std::u16string, std::u16string& passcode,
                                std::int32_t& seconds) override {
      ++asked;
      passcode = u"22222222";
      seconds = 30;
      return MSUCCESS;
    }
    int asked = 0;
  } token;
  SetSoftTokenPasscodeSource(&token);
  Connection(false, true, false, false, "", "");  // nothing stored: the dialog answers
  OneInterface();
  prompts_.softToken = true;
  service_->afterPhase1 = [this] {
    service_->QueueIn(1000, XAuthRequest(false, true));
    service_->QueueIn(3000, SessionEvent(IKE_EVENT_XAUTH_COMPLETE, 1));
  };
  Clock::At(20000, [this] { service_->Queue(XAuthRequest(false, true)); });
  Clock::At(22000, [this] { service_->Queue(SessionEvent(IKE_EVENT_XAUTH_COMPLETE, 1)); });
  StopAt(30000);
  const StatusCode status = RunSetup(Build::kKvvpn);
  SetSoftTokenPasscodeSource(nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(prompts_.dialogUsers.size(), 1u) << "the answers are re-used";
  ASSERT_EQ(service_->posted.size(), 2u);
  EXPECT_EQ(Answers(service_->posted[0]).at(16523), "11111111");
  EXPECT_EQ(Answers(service_->posted[1]).at(16523), "22222222");
  EXPECT_EQ(token.asked, 1);
}

TEST_F(RunTest, MonitoringFailuresEndTheRun) {
  struct Case {
    const char* name;
    std::function<void(RunTest&)> script;
    StatusCode status;
    const char* line;
  } cases[] = {
      {"XAUTH failed while connected",
       [](RunTest& t) { Clock::At(20000, [&t] { t.service_->Queue(SessionEvent(IKE_EVENT_XAUTH_FAILED, 1)); }); }, -63,
       "Received an XAuth Failed event."},
      {"an event that cannot be read", [](RunTest& t) { t.service_->readFailures = {20000}; }, -63,
       "Failed to retrieve an event, Error: -9"},
      {"the banner dialog fails",
       [](RunTest& t) {
         t.prompts_.bannerStatus = -6;
         Clock::At(20000, [&t] { t.service_->Queue(ModeConfigList({127, 0, 0, 1}, "Hello")); });
       },
       -61, "LaunchModeConfigDlg() Failed, Error : 0xfffffffa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Connection(false, true, true, false);
    OneInterface();
    service_->afterPhase1 = [this] {
      service_->QueueIn(1000, XAuthRequest());
      service_->QueueIn(2000, SessionEvent(IKE_EVENT_XAUTH_COMPLETE, 1));
      service_->QueueIn(3000, ModeConfigList({127, 0, 0, 1}, ""));  // the physical address: no adapter
    };
    c.script(*this);
    StopAt(60000);
    EXPECT_EQ(RunSetup(Build::kKvvpn), c.status);
    EXPECT_EQ(setup_->State(), TUNNEL_FAILED);
    EXPECT_TRUE(AppLogged(c.line)) << c.line;
    EXPECT_EQ(ForwardTable(), seededRoutes_);
  }
}

// Mode config without XAUTH and without a Contivity gateway: the tunnel source 127.0.0.1 is
// written and a first trigger, from the physical adapter's address, starts the exchange.
TEST_F(RunTest, ModeConfigWithoutXAuthSendsTheFirstTriggerFromThePhysicalAddress) {
  Connection(false, false, true, false);
  ScriptedInterface& lan = OneInterface();
  service_->answerPhase2 = false;
  service_->afterPhase1 = [this] {
    service_->onPost = nullptr;
    Clock::At(Clock::Now() + 100, [this] {
      // The first datagram came: mode config follows, then phase 2 for the second one.
      service_->QueueIn(1000, ModeConfigList({127, 0, 0, 1}, ""));
      service_->answerPhase2 = true;
    });
  };
  StopAt(60000);
  EXPECT_EQ(RunSetup(Build::kApi), 0);
  EXPECT_EQ(service_->datagrams.size(), 2u);
  EXPECT_TRUE(AppLogged("Sent random UDP data to 127.0.0.1"));
  EXPECT_GE(lan.expiredPhase2, 1);
  EXPECT_TRUE(static_cast<bool>(Find(NAMED_OBJECT_FILTER_ENTRY, "Office_IPSec Tunnel Source Filter Entry")));
  EXPECT_FALSE(setup_->IsVNICEnabled()) << "the inner address is the physical one";
}

TEST_F(RunTest, PhaseTwoTriggerAndWait) {
  struct Case {
    const char* name;
    std::uint32_t port;  // 0: the socket's
    bool answer;
    StatusCode status;
    std::uint64_t within;  // ms on the clock
    const char* line;
  } cases[] = {
      {"a send that fails ends the run at once", 0x10000, true, -58, 5000, "Failed to send ping data to 127.0.0.1, Error: "},
      {"no phase 2 within 30 s", 0, false, -58, 45000, "IKE Phase 2 Negotiation Failed!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Connection(true, false, false, false);
    OneInterface();
    if (c.port != 0) {  // the low 16 bits: port 0, for phase 1 and the trigger alike
      SetPort(c.port);
      SetPhase2TriggerPort(static_cast<std::uint16_t>(c.port));
    }
    service_->answerPhase2 = c.answer;
    const int descriptors = static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                           std::filesystem::directory_iterator()));
    EXPECT_EQ(RunSetup(Build::kKvvpn), c.status);
    EXPECT_LT(Clock::Now(), c.within);
    EXPECT_TRUE(AppLoggedStart(c.line)) << c.line;
    EXPECT_EQ(static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator())),
              descriptors)
        << "the datagram socket closed";
    EXPECT_EQ(engine_->VirtualState(), 1u);
    EXPECT_EQ(ForwardTable(), seededRoutes_);
  }
}

TEST_F(RunTest, VirtualAdapterConnectedWithinTwentySecondsAndClaimRetries) {
  // Connected for the routes once the engine's state says so and the adapter's address is on the
  // host's interface, whichever comes last.
  struct Case {
    std::uint64_t connectAfter;
    std::uint64_t addressAfter;
    int claimFailures;
    StatusCode status;
  } cases[] = {{19000, 0, 0, 0},  {21000, 0, 0, -54}, {0, 19000, 0, 0},
               {0, 21000, 0, -54}, {0, 0, 59, 0},      {0, 0, 60, -50}};
  for (const Case& c : cases) {
    SCOPED_TRACE("connected after " + std::to_string(c.connectAfter) + " ms, the address after " +
                 std::to_string(c.addressAfter) + " ms, " + std::to_string(c.claimFailures) + " failed claims");
    Fresh();
    Connection(true, false, false, false);
    OneInterface();
    engine_->connectDelayMs = c.connectAfter;
    engine_->addressDelayMs = c.addressAfter;
    engine_->claimFailures = c.claimFailures;
    StopAt(100000);
    MakeSetup(Build::kKvvpn);
    setup_->m_rpPolicyStore = TRefPointer<C_PolicyStoreBase>(store_.Get());
    setup_->m_sConnectionName.Assign(TStringRef("Office"));
    ASSERT_EQ(setup_->FindPhysicalAdapterEngineContext(IPAddress(127, 0, 0, 1)), 0);
    KvProvisionConnMgrPrivateNetwork();
    StatusCode status = 1;
    Clock::Sleeps().clear();
    ConfigureVNIC(*setup_, status);
    EXPECT_EQ(status, c.status);
    const std::vector<DWORD> sleeps = Clock::Sleeps();
    const auto claimPauses = std::count(sleeps.begin(), sleeps.end(), 250u);
    EXPECT_EQ(claimPauses, std::min(c.claimFailures, 59));
    if (c.status == -54) {
      EXPECT_TRUE(AppLogged("Virtual Adapter did not connect"));
    }
    if (c.status == -50) {
      EXPECT_TRUE(AppLogged("Failed to claim a virtual adapter"));
    }
    setup_->CleanUpRouteTable();
    StatusCode ignored = 0;
    CleanUpVNIC(*setup_, ignored);
  }
}

TEST_F(RunTest, StartFailuresBeforeAnythingIsSetUp) {
  // No "default" endpoint: the run ends at once, state 2, no clean-up.
  EXPECT_EQ(RunSetup(Build::kKvvpn), MERR_NOT_FOUND);
  EXPECT_EQ(setup_->State(), TUNNEL_CONNECTING);
  EXPECT_TRUE(cellcore::Calls().empty()) << "not even the Internet connection";

  // No gateway address: -57 without a phase-1 request.
  Fresh();
  Connection(false, false, false, false);
  EraseNamedObject(*store_, NAMED_OBJECT_OTHER_INFO, TStringRef("Kestrova/KestrovaVPN/VPNClient/PeerIPAddress"));
  ScriptedInterface& lan = OneInterface();
  EXPECT_EQ(RunSetup(Build::kApi), -57);
  EXPECT_TRUE(lan.negotiated.empty());
  EXPECT_TRUE(AppLogged("Could not find Kestrova/KestrovaVPN/VPNClient/PeerIPAddress object in Policy Store"));

  // Mode and port missing: aggressive mode at port 500.
  Fresh();
  Connection(false, false, false, false);
  EraseNamedObject(*store_, NAMED_OBJECT_OTHER_INFO, TStringRef("Kestrova/KestrovaVPN/VPNClient/PeerIKEPort"));
  EraseNamedObject(*store_, NAMED_OBJECT_OTHER_INFO, TStringRef("Kestrova/KestrovaVPN/VPNClient/IKEPhase1Mode"));
  ScriptedInterface& second = service_->AddInterface(IPAddress(127, 0, 0, 1), 1);
  EXPECT_EQ(RunSetup(Build::kApi), -57);
  ASSERT_EQ(second.negotiated.size(), 1u);
  EXPECT_EQ(second.negotiated[0], (std::pair<std::uint16_t, std::uint32_t>{500, 4}));
  EXPECT_TRUE(AppLogged(
      "Could not find Kestrova/KestrovaVPN/VPNClient/IKEPhase1Mode object in Policy Store, defaulting to Agressive Mode!!!"));
}

TEST_F(RunTest, EngineStatisticsCarryIntoTheHighWord) {
  {
    std::lock_guard hold(engine_->lock());
    engine_->Find(kPhysicalHandle)->statistics[0] = 0xFFFFFFFFu;
    engine_->Find(kSecondPhysicalHandle)->statistics[0] = 1;
    engine_->Find(kPhysicalHandle)->statistics[1] = 0x1FFFFFFFFull;
    engine_->Find(kVirtualHandle)->statistics[1] = 0xFFFFFFFFu;
    engine_->Find(kVirtualHandle)->statistics[3] = 5;
  }
  q2control::Q2ControlRPCClientContext* saved = g_engineClient;
  g_engineClient = client_;
  EngineStatistics sums{};
  EXPECT_EQ(GetEngineStatistics(&sums), 0);
  g_engineClient = saved;
  EXPECT_EQ(sums.unsecureIncoming, 0x100000000ull);
  EXPECT_EQ(sums.secureIncoming, 0x2FFFFFFFEull);
  EXPECT_EQ(sums.unsecureOutgoing, 0u);
  EXPECT_EQ(sums.secureOutgoing, 5u);
}

// The run through the process's set-up thread: StartTunnel with kvvpnctl's factory; while the run
// is busy the result's wait gives up after 20 waits of 100 ms; once it has ended the result is
// there at once.
TEST_F(RunTest, SetUpThreadOfTheControlLibrary) {
  Connection(false, false, false, false);
  service_->AddInterface(IPAddress(127, 0, 0, 1), 1);  // phase 1 never completes
  std::atomic<bool> busy{true};
  std::atomic<bool> reading{false};
  service_->observer = [&] {
    if (GetTunnelSetupState() != TUNNEL_IKE_PHASE1) return;
    reading = true;
    while (busy.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  SetTunnelSetupFactory(&CreateApiTunnelSetup);
  q2control::Q2ControlRPCClientContext* saved = g_engineClient;
  g_engineClient = client_;
  StatusCode status = -1;
  StartTunnel(status, false, TRefPointer<C_TunnelSystem>(service_.Get()));
  ASSERT_EQ(status, 0);
  while (!reading.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(GetTunnelState(), TUNNEL_IKE_PHASE1);
  Clock::Sleeps().clear();
  StatusCode result = 1;
  EXPECT_FALSE(GetTunnelResult(result));
  EXPECT_EQ(Clock::Sleeps(), std::vector<DWORD>(20, 100));
  EXPECT_EQ(result, 1);
  service_->observer = nullptr;
  busy = false;
  // The run goes on to its end on its own: the wait for phase 1, the second pass, -57.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The state is set before the thread ends; the result is read once it has ended.
  while ((GetTunnelState() != TUNNEL_FAILED || IsTunnelSetupRunning()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(GetTunnelResult(result));
  EXPECT_EQ(result, -57);
  StopTunnel(status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(GetTunnelState(), TUNNEL_FAILED);
  g_engineClient = saved;
  SetTunnelSetupFactory(nullptr);
}

}  // namespace
