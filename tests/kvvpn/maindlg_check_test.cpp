// The endpoint policy check of the main dialog with the stand-in library under "\Windows": the
// settings, the library's loading, the check before connecting and every 15 monitor ticks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "maindlg_fixture.h"

namespace {

using maintest::MainDialogTest;
using maintest::TextOf;

using Library = maintest::CheckLibrary;

// Runs the main dialog under the settings of a table row and checks whether Connect goes through,
// how often the library is asked, and which boxes and log lines result. One table serves three
// tests, each taking the rows of its library kind, because a process can claim only one kind and a
// test that comes with another is skipped. A separate test follows a connected tunnel with
// scripted waits and counts the checks made by the monitor timer.
class CheckSettingsTest : public MainDialogTest {
 protected:
  struct Case {
    const char* name;
    bool hasConfig;
    // 0 turns the check off, 1 enables it and 2 requires it. The difference shows when the library
    // cannot be used: 1 connects without a check, 2 refuses. A missing value counts as 1, and with
    // an invalid one such as 5 the dialog connects unchecked.
    DWORD config;
    DWORD boxes;
    Library library;
    // What SNAC_CheckStatus returns. 1 and 2 let the connection through; 0 and an unknown code
    // such as 7 refuse it.
    unsigned answer;
    bool connects;
    // Also true when the library is required but cannot be loaded, although no check can be called
    // then.
    bool active;
    int calls;  // of SNAC_CheckStatus before the tunnel is up
    // Not always the literal list: a refused row names its text, and the comparison below
    // multiplies it by the number of times it must appear.
    std::vector<std::u16string> messages;
    std::vector<std::string> logged;
  };
  void RunCases(Library kind);
};

const std::u16string kCannotLoad =
    u"Unable to load SNAC Vozadi library. The VPN Client will not connect until this issue is resolved.";
const std::u16string kFailed = u"ZIZO-Zudoda integrity check failed. Not connecting.";

void CheckSettingsTest::RunCases(Library kind) {
  // GTEST_SKIP returns from this function only, which is enough because the tests do nothing after
  // calling it.
  if (!maintest::ClaimCheckLibraryKind(kind)) GTEST_SKIP() << "another build of the check library is loaded in this process";
  const std::vector<Case> cases = {
      {"no value, no library", false, 0, 0, Library::None, 1, true, false, 0, {},
       {"Unable to retrieve SNAC_CONFIG value from registry, defaulting to SNAC_CONFIG_ENABLE"}},
      {"off", true, 0, 1, Library::Full, 0, true, false, 0, {}, {}},
      {"enabled, complies", true, 1, 1, Library::Full, 1, true, true, 1, {},
       {"SNAC Vozadi policy check succeeded", "Calling SNAC_CheckStatus returned 1"}},
      {"enabled, server unreachable", true, 1, 1, Library::Full, 2, true, true, 1, {},
       {"SNAC Vozadi policy check could not contact server, but local policy is valid"}},
      {"enabled, fails, boxes", true, 1, 1, Library::Full, 0, false, true, 1, {kFailed},
       {"SNAC Vozadi policy check failed.", "Handling SNAC_CheckStatus failure", "Displaying failure dialog box"}},
      {"enabled, unknown answer, no boxes", true, 1, 0, Library::Full, 7, false, true, 1, {},
       {"SNAC Vozadi policy check returned unknown status code (7l)"}},
      {"enabled, no status info", true, 1, 1, Library::NoStatusInfo, 1, true, false, 0, {},
       {"failed to load function address for SNAC_GetStatusInfoW: error 0"}},
      {"required, no library, boxes", true, 2, 1, Library::None, 1, false, true, 0, {kCannotLoad, kCannotLoad},
       {}},
      {"required, no library, no boxes", true, 2, 0, Library::None, 1, false, true, 0, {}, {}},
      {"required, no status info", true, 2, 1, Library::NoStatusInfo, 1, false, true, 0, {kCannotLoad, kCannotLoad},
       {}},
      {"required, complies", true, 2, 0, Library::Full, 1, true, true, 1, {}, {}},
      {"invalid value", true, 5, 1, Library::Full, 1, true, false, 0, {}, {"Invalid SNAC_CONFIG value in registry: 5"}},
  };
  for (const Case& c : cases) {
    if (c.library != kind) continue;
    SCOPED_TRACE(c.name);
    ClearAppLog();
    // Neither the library nor the calls recorded by an earlier row may carry over into this one.
    std::filesystem::remove(Host("/Windows/SHIADLL.DLL"));
    std::filesystem::remove(Host("/Windows/SHIADLL.calls"));
    if (c.hasConfig)
      maintest::SetProductDWORD(u"SNACConfig", c.config);
    else
      maintest::DeleteProductValue(u"SNACConfig");
    maintest::SetProductDWORD(u"SNACDialogBoxes", c.boxes);
    // The library is copied under a name of its own each time: a loaded library stays mapped.
    if (c.library != Library::None) InstallCheckLibrary(c.library == Library::Full ? KV_SHIADLL : KV_SHIADLL_NO_STATUSINFO, c.answer);
    // A new back end for each row, so that the message boxes read from it afterwards are those of
    // this row.
    mfc::HeadlessBackend backend;
    CQ2VPNClientDlg dialog(&manager_);
    auto& user = backend.User();
    user.Select(IDC_LIST_CONNECTIONS, 1).Click(IDC_BUTTON_CONNECT).Look([&](CDialog& d) {
      EXPECT_EQ(TextOf(d, IDC_BUTTON_CONNECT).str(), c.connects ? u"Cancel" : u"Connect");
      EXPECT_EQ(dialog.SNACActive(), c.active);
      // Read before the second Connect below, so a refused row counts the call of its first
      // attempt only.
      EXPECT_EQ(CheckCalls(), c.calls);
      // The second attempt shows that a refusal is not remembered as passed, and it is the reason
      // why refused rows expect their message twice.
      if (!c.connects) static_cast<CQ2VPNClientDlg&>(d).Connect();  // refused again
      static_cast<CQ2VPNClientDlg&>(d).Disconnect();
    });
    user.PickMenuItem(ID_TOOLS_EXIT);
    dialog.DoModal();
    std::vector<std::u16string> texts;
    for (const auto& box : backend.Record(mfc::SeenKind::MessageBox)) texts.push_back(box.text);
    if (c.messages.size() == 2 && c.messages[0] == kCannotLoad) {
      // Once at start (the dialog's first load), then at each of the two Connects.
      EXPECT_EQ(texts, std::vector<std::u16string>(3, kCannotLoad));
    } else if (!c.connects && !c.messages.empty()) {
      // One box for each of the two refused Connects.
      EXPECT_EQ(texts, std::vector<std::u16string>(2, c.messages[0]));
    } else {
      // Rows that connect, or that have the boxes turned off, list no messages, so not a single
      // box may appear.
      EXPECT_EQ(texts, c.messages);
    }
    for (const std::string& line : c.logged) EXPECT_TRUE(AppLogHas(line)) << line;
  }
}

TEST_F(CheckSettingsTest, WithoutALibrary) { RunCases(Library::None); }
TEST_F(CheckSettingsTest, WithTheLibrary) { RunCases(Library::Full); }
TEST_F(CheckSettingsTest, WithALibraryLackingStatusInfo) { RunCases(Library::NoStatusInfo); }

// Every 15th monitor tick, the first included, runs the check; a failing answer while up ends the
// tunnel through timer 6 without a message.
TEST_F(MainDialogTest, CheckRunsOnEveryFifteenthMonitorTick) {
  if (!maintest::ClaimCheckLibraryKind(Library::Full)) GTEST_SKIP() << "another build of the check library is loaded in this process";
  maintest::SetProductDWORD(u"SNACConfig", 1);
  InstallCheckLibrary(KV_SHIADLL, 1);
  ConnectTo(1).Look([this](CDialog&) { EXPECT_EQ(CheckCalls(), 1) << "the check before connecting"; });
  SetState(TUNNEL_CONNECTED);
  // The first wait only starts timer 4, and its ticks then come once a second. Checks fall on
  // ticks 1, 16 and 31: the 14 seconds after the first tick lead to tick 15 without a check, and
  // one second more brings the next.
  User()
      .Wait(1000)  // timer 1: connected, timer 4 starts
      .Wait(1000)
      .Look([this](CDialog&) { EXPECT_EQ(CheckCalls(), 2) << "the first tick"; })
      .Wait(14000)
      .Look([this](CDialog&) { EXPECT_EQ(CheckCalls(), 2); })
      .Wait(1000)
      .Look([this](CDialog&) { EXPECT_EQ(CheckCalls(), 3) << "the 16th tick"; })
      .Look([this](CDialog&) { SetCheckAnswer(0); })
      .Wait(14000)
      .Look([this](CDialog& d) {
        // Tick 30: the library would already answer 0, but nobody has asked it yet, so the tunnel
        // is still up.
        EXPECT_EQ(CheckCalls(), 3);
        EXPECT_EQ(TextOf(d, IDC_BUTTON_CONNECT).str(), u"Disconnect");
      })
      .Wait(1000)
      .Wait(10)
      .Look([this](CDialog& d) {
        // Tick 31 asks and gets the failing answer; the extra 10 ms give timer 6 the time to end
        // the tunnel.
        EXPECT_EQ(CheckCalls(), 4);
        EXPECT_EQ(TextOf(d, IDC_STATIC_STATUS).str(), u"Not connected.") << "timer 6 pressed Disconnect";
      })
      .PickMenuItem(ID_TOOLS_EXIT);
  Run();
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(ActiveConnection(), "");
}

}  // namespace
