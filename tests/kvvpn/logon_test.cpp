// The hosting of the IKE service and the log-on: the log-on loop and its three ways out, the
// log-on dialog's checks, the change-password rows, both upgrade branches and what a failed
// log-on leaves of the generated password.
#include <gmock/gmock.h>

#include "app_support.h"
#include "q2vpnclient/clientutil.h"
#include "q2vpnclient/policymanager/policymanager.h"

namespace {

using apptest::AppTest;
using apptest::RecordingDialog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests play a user and a fake IKE service against the log-on code and compare what both saw.
// User input is queued on the back end before the log-on is called, because a modal dialog returns
// only after the queued clicks have closed it. The log-on starts one run of the service, tries to
// log on to it and, when that succeeds, opens a main dialog which the queue has to close as well.
// The fake keeps the runs, log-ons, sleeps and stops for the checks afterwards. Message boxes pile
// up over a whole test, so the table-driven tests note their number before each row.
std::string StatusMessage(const char* form, int status) {
  CString text;
  text.Format(mfc::WidenUtf8(form).c_str(), status, GetStatusText(status));
  return text.ToMultiByte();
}

// Calls ConnectToPolicyStore directly, without the log-on dialog. The ways out are an accepted
// log-on, a loop that has used up its attempts, and a service run that ends by itself with an
// error status.
TEST_F(AppTest, LogOnLoopAndItsThreeWaysOut) {
  struct Case {
    const char* name;
    bool exitAtOnce;
    std::int32_t exitStatus;
    // How many attempts the fake turns down before it accepts one: 40 refusals give 41 log-ons.
    // kLogonAttempts - 1 is the largest number that still succeeds, and 1 << 20 stands for a
    // service that never accepts.
    int refusals;
    StatusCode validate;
    bool defaultsOutOfDate;
    bool result;
    // The expected number of attempts; -1 leaves both the attempts and the sleeps of the row
    // unchecked.
    int logons;
    std::vector<std::string> boxes;
  };
  // The last two rows return true and still show a box: an invalid store or outdated defaults are
  // reported but do not undo the log-on. That is why result and boxes are separate columns.
  const Case cases[] = {
      {"at once", false, 0, 0, 0, false, true, 1, {}},
      {"after 40 refusals", false, 0, 40, 0, false, true, 41, {}},
      {"last attempt", false, 0, kLogonAttempts - 1, 0, false, true, kLogonAttempts, {}},
      {"never", false, 0, 1 << 20, 0, false, false, kLogonAttempts, {"Timed out waiting for IKE Service to startup."}},
      {"wrong password", true, -24, 0, 0, false, false, -1, {StatusMessage("(Error: %d) %s", -24)}},
      {"invalid store", false, 0, 0, -59, false, true, 1, {StatusMessage("(Status: %d) %s", -59)}},
      {"defaults out of date", false, 0, 0, 0, true, true, 1,
       {"You must select \"Update Default Configuration\" from Tools menu before proceeding"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake of its own for each row, so that the counts of runs, log-ons and stops below belong
    // to this row alone.
    apptest::FakeService service;
    service.Install();
    service.exitAtOnce = c.exitAtOnce;
    service.exitStatus = c.exitStatus;
    service.refusals = c.refusals;
    service.validateStatus = c.validate;
    service.defaultsOutOfDate = c.defaultsOutOfDate;
    const std::size_t boxesBefore = Boxes().size();
    PolicyManager manager;
    RecordingDialog main;
    // Closes the main dialog, which only a successful log-on opens. The click has to be queued
    // before the call, since the call does not come back while that dialog is open.
    if (c.result) backend_.User().Click(IDCANCEL);
    const bool result =
        ConnectToPolicyStore(&main, &manager, TStringRef("admin"), TStringRef("pw"), TStringRef(""), nullptr);
    EXPECT_EQ(result, c.result);
    // The flag is global, so a value left set by one way out would be carried into the next row.
    EXPECT_FALSE(g_started.load());
    // However many attempts the loop makes, the service is started once.
    ASSERT_EQ(service.runs.size(), 1u);
    EXPECT_EQ(service.runs[0].user, "admin");
    EXPECT_EQ(service.runs[0].password, "pw");
    EXPECT_FALSE(service.runs[0].hasNewPassword);
    if (c.logons >= 0) {
      EXPECT_EQ(static_cast<int>(service.logons.size()), c.logons);
      // One 100 ms sleep after each refused attempt, before the next.
      const int loopSleeps = c.result ? c.logons - 1 : c.logons;
      // A success after 41 log-ons has 40 sleeps before it, while a time-out also sleeps after its
      // last refusal, so there the two numbers are equal. More sleeps than these are allowed; only
      // the first loopSleeps entries are compared.
      ASSERT_GE(static_cast<int>(service.sleeps.size()), loopSleeps);
      for (int i = 0; i < loopSleeps; ++i) ASSERT_EQ(service.sleeps[static_cast<std::size_t>(i)], kLogonInterval);
    }
    // A run that has ended by itself is not stopped again; every other row, the time-out included,
    // must stop the service exactly once.
    EXPECT_EQ(service.stops, c.exitAtOnce ? 0 : 1);
    std::vector<std::string> boxes = BoxTexts();
    // Drops the boxes of the earlier rows, which leaves those of this row in the order they were
    // shown.
    boxes.erase(boxes.begin(), boxes.begin() + static_cast<std::ptrdiff_t>(boxesBefore));
    EXPECT_EQ(boxes, c.boxes);
    for (const auto& seen : Boxes()) {
      EXPECT_EQ(seen.caption, kAppTitle);
      // Only this one bit is required; the other bits of the type may differ from box to box.
      EXPECT_EQ(seen.type & MB_SETFOREGROUND, MB_SETFOREGROUND);
    }
  }
  // Looks through the log after all rows, the failed ones included. The quotes keep the two
  // letters from matching inside some other word.
  EXPECT_THAT(AppLog(), Not(HasSubstr("'pw'")));
}

// A new password that is not empty goes to the service run together with the old one, and the
// log-on that follows must already use the new one. The empty string in the loop test above gives
// hasNewPassword false instead.
TEST_F(AppTest, LogOnWithANewPasswordUsesIt) {
  PolicyManager manager;
  RecordingDialog main;
  backend_.User().Click(IDCANCEL);
  EXPECT_TRUE(ConnectToPolicyStore(&main, &manager, TStringRef("admin"), TStringRef("old"), TStringRef("new"), nullptr));
  ASSERT_EQ(service_.runs.size(), 1u);
  EXPECT_EQ(service_.runs[0].newPassword, "new");
  EXPECT_TRUE(service_.runs[0].hasNewPassword);
  EXPECT_THAT(service_.logons, ElementsAre(std::make_pair(std::string("admin"), std::string("new"))));
}

class LogOnDialogTest : public AppTest {
 protected:
  // Runs the log-on dialog with the script; true when it ended with the program.
  bool RunDialog(const std::u16string& prefilled, bool upgrade, const std::function<void(mfc::ScriptedUser&)>& script) {
    PolicyManager manager;
    CPolicyStoreAuthentication dialog(CString(prefilled), &manager, upgrade);
    script(backend_.User());
    // Queued behind the script, so that a dialog which is still open after the script gets closed.
    // Without it DoModal would have nothing left to end it.
    backend_.User().Click(IDC_AUTH_BUTTON_EXIT);
    dialog.DoModal();
    return dialog.Result() == IDCANCEL;
  }
};

// Every row fails one check of the input and must produce exactly one message box, owned by a
// window, before anything is started.
TEST_F(LogOnDialogTest, RefusalsLeaveTheDialogOpenAndStartNothing) {
  struct Case {
    std::u16string user, password, newPassword;
    bool change;
    std::string box;
  };
  std::vector<Case> cases = {
      {u"", u"pw", u"", false, "Please enter \"User name\"."},
      {u"bob", u"", u"", false, "Please enter \"Password\"."},
      {u"bob", u"", u"new", true, "Please enter \"Old password\"."},
      {u"bob", u"same", u"same", true, "Please enter \"New password\" and make sure that it is different from \"Old Password\"."},
      {u"bob", u"old", u"", true, "Please enter \"New password\" and make sure that it is different from \"Old Password\"."},
  };
  // Adds one row for each of the nine forbidden characters, placed in the middle of the name, for
  // example a:b.
  for (char16_t bad : std::u16string(u"\\/:*?\"<>|"))
    cases.push_back({std::u16string(u"a") + bad + u"b", u"pw", u"", false,
                     "Please enter \"User name\" that does not contain \\/:*?\"<>| characters."});
  for (const Case& c : cases) {
    SCOPED_TRACE(mfc::NarrowUtf16(c.user));
    const std::size_t boxesBefore = Boxes().size();
    RunDialog(u"", false, [&](mfc::ScriptedUser& user) {
      user.Type(IDC_AUTH_EDIT_USERNAME, c.user).Type(IDC_AUTH_EDIT_PASSWORD, c.password);
      // The box is ticked first because the new-password edit is hidden until then. Ticking it
      // also changes which text asks for a missing password: "Password" becomes "Old password".
      if (c.change) user.Click(IDC_AUTH_CHECK_CHANGE_PASSWORD).Type(IDC_AUTH_EDIT_NEW_PASSWORD, c.newPassword);
      user.Click(IDC_AUTH_BUTTON_LOGIN);
    });
    ASSERT_EQ(Boxes().size(), boxesBefore + 1);
    EXPECT_EQ(BoxTexts().back(), c.box);
    EXPECT_TRUE(Boxes().back().hasOwner);
  }
  // All rows share the fixture's service, so one check after the loop covers every refusal.
  EXPECT_TRUE(service_.runs.empty());
  EXPECT_EQ(mainDialogs_, 0);
}

// Ticks the change-password box and unticks it again. The tops measured at the start serve both
// ways: plus 27 while the row is shown, and for the log-in button the old value once it is hidden.
TEST_F(LogOnDialogTest, ChangePasswordShowsTheNewPasswordRowAndMovesTheButtons) {
  int loginTop = 0, exitTop = 0, boxTop = 0;
  RunDialog(u"bob", false, [&](mfc::ScriptedUser& user) {
    user.Look([&](CDialog& d) {
          EXPECT_FALSE(d.GetDlgItem(IDC_AUTH_EDIT_NEW_PASSWORD)->IsWindowVisible());
          EXPECT_EQ(d.GetDlgItem(IDC_AUTH_EDIT_USERNAME)->GetWindowText(), u"bob");
          loginTop = d.GetDlgItem(IDC_AUTH_BUTTON_LOGIN)->Rect().top;
          exitTop = d.GetDlgItem(IDC_AUTH_BUTTON_EXIT)->Rect().top;
          boxTop = d.GetDlgItem(IDC_AUTH_CHECK_CHANGE_PASSWORD)->Rect().top;
        })
        .Type(IDC_AUTH_EDIT_PASSWORD, u"old")
        .Click(IDC_AUTH_CHECK_CHANGE_PASSWORD)
        .Look([&](CDialog& d) {
          EXPECT_EQ(d.GetDlgItem(IDC_AUTH_STATIC_PASSWORD)->GetWindowText(), u"Old password");
          for (int id : {IDC_AUTH_EDIT_NEW_PASSWORD, IDC_AUTH_STATIC_NEW_PASSWORD, IDC_AUTH_CHECK_MASK_NEW_PASSWORD})
            EXPECT_TRUE(d.GetDlgItem(id)->IsWindowVisible()) << id;
          EXPECT_EQ(d.GetDlgItem(IDC_AUTH_BUTTON_LOGIN)->Rect().top, loginTop + 27);
          EXPECT_EQ(d.GetDlgItem(IDC_AUTH_BUTTON_EXIT)->Rect().top, exitTop + 27);
          EXPECT_EQ(d.GetDlgItem(IDC_AUTH_CHECK_CHANGE_PASSWORD)->Rect().top, boxTop + 27);
        })
        .Type(IDC_AUTH_EDIT_NEW_PASSWORD, u"typed")
        .Click(IDC_AUTH_CHECK_CHANGE_PASSWORD)
        .Look([&](CDialog& d) {
          EXPECT_EQ(d.GetDlgItem(IDC_AUTH_STATIC_PASSWORD)->GetWindowText(), u"Password");
          EXPECT_FALSE(d.GetDlgItem(IDC_AUTH_EDIT_NEW_PASSWORD)->IsWindowVisible());
          // Unticking also empties the edit, so the text "typed" does not linger in a control the
          // user can no longer see.
          EXPECT_EQ(d.GetDlgItem(IDC_AUTH_EDIT_NEW_PASSWORD)->GetWindowText(), u"");
          EXPECT_EQ(d.GetDlgItem(IDC_AUTH_BUTTON_LOGIN)->Rect().top, loginTop);
        })
        .Click(IDC_AUTH_CHECK_MASK_PASSWORD)
        .Look([&](CDialog& d) {
          // A password character of 0 means that the edit shows its text as it is, so a single
          // click on the box ends the masking.
          EXPECT_EQ(static_cast<CEdit*>(d.GetDlgItem(IDC_AUTH_EDIT_PASSWORD))->GetPasswordChar(), 0);
        });
  });
}

// One queue of input serves two dialogs in turn: everything up to the log-in button goes to the
// log-on dialog, the last click to the main dialog.
TEST_F(LogOnDialogTest, LogInWithAChangedPasswordRunsTheMainDialogAndEnds) {
  backend_.User()
      .Type(IDC_AUTH_EDIT_USERNAME, u"bob")
      .Type(IDC_AUTH_EDIT_PASSWORD, u"old")
      .Click(IDC_AUTH_CHECK_CHANGE_PASSWORD)
      .Type(IDC_AUTH_EDIT_NEW_PASSWORD, u"new")
      .Click(IDC_AUTH_BUTTON_LOGIN)
      .Click(IDCANCEL);  // the main dialog
  PolicyManager manager;
  CPolicyStoreAuthentication dialog(CString(u""), &manager, false);
  // No click on the exit button is queued: once the main dialog has closed, the log-on dialog must
  // end by itself with IDCANCEL.
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  ASSERT_EQ(service_.runs.size(), 1u);
  EXPECT_EQ(service_.runs[0].user, "bob");
  EXPECT_EQ(service_.runs[0].password, "old");
  EXPECT_EQ(service_.runs[0].newPassword, "new");
  EXPECT_EQ(mainDialogs_, 1);
  const std::vector<std::uint8_t> lastLogin = Stored(u"LastLogin");
  // The comparison includes the length, so the value must hold the three bytes of the name and no
  // terminating zero.
  EXPECT_EQ(std::string(lastLogin.begin(), lastLogin.end()), "bob");
  // Hidden while the main dialog ran.
  EXPECT_THAT(Opened(), ElementsAre(IDD_POLICY_STORE_AUTHENTICATION, apptest::IDD_RECORDING));
}

// The log-in button is never clicked here; the recorded run shows that closing the window took its
// place. The last click is for the main dialog.
TEST_F(LogOnDialogTest, CloseButtonRunsLogin) {
  backend_.User().Type(IDC_AUTH_EDIT_USERNAME, u"bob").Type(IDC_AUTH_EDIT_PASSWORD, u"pw").Close().Click(IDCANCEL);
  PolicyManager manager;
  CPolicyStoreAuthentication dialog(CString(u""), &manager, false);
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  ASSERT_EQ(service_.runs.size(), 1u);
  EXPECT_EQ(service_.runs[0].password, "pw");
}

TEST_F(LogOnDialogTest, UpgradeBranches) {
  apptest::UseRandomBytes({1, 2, 3, 4});
  // Each supplied byte picks a letter, 1 giving b and 4 giving e, and the four bytes repeat until
  // there are 16 characters.
  const std::string generated = "bcdebcdebcdebcde";
  struct Case {
    std::u16string typedUser;
    std::string password, newPassword, logonPassword;
    bool hasNewPassword;
  };
  // The dialog is prefilled with alice, and whether the typed name equals that one decides the
  // branch.
  const Case cases[] = {
      // The prefilled user's store opens with the typed password and is re-keyed to the generated one.
      {u"alice", "typed", generated, generated, true},
      // Another user gets a new store under the generated password.
      {u"bob", generated, "", generated, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(mfc::NarrowUtf16(c.typedUser));
    apptest::FakeService service;
    service.Install();
    const std::size_t boxesBefore = Boxes().size();
    backend_.User()
        .Look([](CDialog& d) {
          for (int id : {IDC_AUTH_CHECK_MASK_NEW_PASSWORD, IDC_AUTH_EDIT_NEW_PASSWORD, IDC_AUTH_CHECK_CHANGE_PASSWORD})
            EXPECT_FALSE(d.GetDlgItem(id)->IsWindowVisible());
        })
        .Type(IDC_AUTH_EDIT_USERNAME, c.typedUser)
        .Type(IDC_AUTH_EDIT_PASSWORD, u"typed")
        .Click(IDC_AUTH_BUTTON_LOGIN)
        .Click(IDCANCEL);
    PolicyManager manager;
    CPolicyStoreAuthentication dialog(CString(u"alice"), &manager, true);
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    ASSERT_EQ(service.runs.size(), 1u);
    EXPECT_EQ(service.runs[0].password, c.password);
    EXPECT_EQ(service.runs[0].newPassword, c.newPassword);
    EXPECT_EQ(service.runs[0].hasNewPassword, c.hasNewPassword);
    ASSERT_EQ(service.logons.size(), 1u);
    EXPECT_EQ(service.logons[0].second, c.logonPassword);
    // In both branches the stored password must be the generated one, since the store ends up
    // keyed to it.
    EXPECT_EQ(Unsealed(), generated);
    // Guards the index used next: the first box of the row has to be the upgrade notice.
    ASSERT_GT(Boxes().size(), boxesBefore);
    EXPECT_EQ(BoxTexts()[boxesBefore],
              "Please enter your user name and password to transfer your current connection settings to the new secure "
              "store.");
    EXPECT_EQ(Boxes()[boxesBefore].caption, u"Kestrova VPN: Upgrading");
  }
  EXPECT_THAT(AppLog(), Not(HasSubstr(generated)));
}

// What a failed log-on leaves in "DefaultPassword": cleared after the refusal of the typed
// password; kept in upgrade mode after a time-out or another status, since the store may already
// be keyed to it.
TEST_F(LogOnDialogTest, FailedLogOnAndTheStoredPassword) {
  apptest::UseRandomBytes({7});
  // The single byte 7 gives the letter h for all 16 characters.
  const std::string generated(16, 'h');
  struct Case {
    const char* name;
    bool upgrade;
    bool exitAtOnce;
    std::int32_t status;
    bool cleared;
  };
  const Case cases[] = {
      {"upgrade, typed password refused", true, true, -24, true},
      {"upgrade, time-out", true, false, 0, false},
      {"upgrade, store error", true, true, -13, false},
      {"log-on, typed password refused", false, true, -24, true},
      {"log-on, time-out", false, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coredll::UseInMemoryRegistry();
    // A plain log-on begins with a stored password, so that an empty value afterwards proves it
    // was cleared. In upgrade mode the log-on stores the generated one itself.
    if (!c.upgrade) {
      ASSERT_TRUE(WriteDefaultPassword(TStringRef("previous")));
    }
    apptest::FakeService service;
    service.Install();
    service.exitAtOnce = c.exitAtOnce;
    service.exitStatus = c.status;
    // No attempt is ever accepted. A row with exitAtOnce therefore fails with its status, and the
    // others run into the time-out.
    service.refusals = 1 << 20;
    bool stillOpen = false;
    CString passwordAfter;
    backend_.User()
        .Type(IDC_AUTH_EDIT_USERNAME, u"alice")
        .Type(IDC_AUTH_EDIT_PASSWORD, u"typed")
        .Click(IDC_AUTH_BUTTON_LOGIN)
        .Look([&](CDialog& d) {
          // Reached only if the dialog is still there after the failed log-on. The text is copied
          // out because the edit is gone once DoModal has returned.
          stillOpen = true;
          passwordAfter = d.GetDlgItem(IDC_AUTH_EDIT_PASSWORD)->GetWindowText();
          EXPECT_EQ(d.Focus(), d.GetDlgItem(IDC_AUTH_EDIT_PASSWORD));
        })
        .Click(IDC_AUTH_BUTTON_EXIT);
    PolicyManager manager;
    CPolicyStoreAuthentication dialog(CString(u"alice"), &manager, c.upgrade);
    dialog.DoModal();
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(passwordAfter, u"");
    bool present = false;
    const std::vector<std::uint8_t> stored = Stored(u"DefaultPassword", &present);
    // Clearing keeps the value and removes its bytes, so an empty result counts only when the
    // value is present.
    EXPECT_TRUE(present);
    if (c.cleared)
      EXPECT_TRUE(stored.empty());
    else
      EXPECT_EQ(Unsealed(), generated);
    EXPECT_EQ(mainDialogs_ > 0, true);
  }
  EXPECT_TRUE(Logged("the generated password stays stored"));
}

TEST_F(LogOnDialogTest, TrayIconMessageShowsTheDialog) {
  LRESULT answer = 0;
  RunDialog(u"", false, [&](mfc::ScriptedUser& user) {
    user.Look([&](CDialog& d) {
      // Hidden first, so that the visibility checked below can only come from the message.
      // SendMessage returns after the handler has run, which makes its answer and its effect
      // available at once.
      d.ShowWindow(SW_HIDE);
      answer = d.SendMessage(MYMSG_TRAYICON);
      EXPECT_TRUE(d.IsWindowVisible());
    });
  });
  EXPECT_EQ(answer, 1);
}

}  // namespace
