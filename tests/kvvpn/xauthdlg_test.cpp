// The Extended Authentication and banner dialogs on the headless back end, launched from a worker
// thread as the tunnel set-up thread does: the rows a request shows and where, the checks of OK,
// what OK and Cancel leave in the holder, the soft-token box, and cancelling from outside.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kvvpn/resource.h"
#include "q2ike/util/modeconfigattribute.h"
#include "kvvpn/rsasecureiddlg.h"
#include "kvvpn/tunnelprompts.h"
#include "xauth_support.h"

namespace {

using mfc::SeenKind;
using xauthtest::XAuthTest;

// The length leaves out the terminating zero, so "" makes the field empty.
void Set(TString& field, const char* text) { field.Assign(text, static_cast<uint32_t>(std::strlen(text))); }
// Copies by the field's length and so does not depend on a terminating zero.
std::string Text(const TConstString& field) { return std::string(field.GetBuffer(), field.Length()); }

// A banner as mode config brings it.
bool SetBannerForTest(C_ModeConfigGuiData& holder, const std::string& text) {
  // The cookies and ids are zero fillers; what the test needs from the event is its attribute
  // list, through which the holder gets the banner.
  const std::uint8_t zero[8] = {};
  TRefPointer<C_AttributeListEvent> event =
      new C_AttributeListEvent(1, 0, IPAddress(10, 0, 0, 2), IPAddress(10, 0, 0, 1), 500, ConstByteArray(zero, 8),
                               ConstByteArray(zero, 8), ConstByteArray(zero, 4), 1, false, true);
  StatusCode status = MSUCCESS;
  TRefPointer<C_ModeConfigAttribute> banner = new C_ModeConfigVariableAttribute(
      status, 28672, ConstByteArray(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::uint32_t>(text.size())));
  // The attribute's status is tested first, so one that failed to build is never appended. Any
  // failure returns false, which the callers turn into a failed assertion before opening a dialog.
  if (status != MSUCCESS || event->Attributes().Append(banner) != MSUCCESS) return false;
  return holder.ImportData(event) == MSUCCESS;
}

int Top(CDialog& d, int id) { return d.GetDlgItem(id)->Rect().top; }
// Turns a vertical position in dialog units into pixels with the dialog's own mapping, so that it
// can be compared with Top whatever the font. Only the top edge of the rectangle matters.
int TemplateTop(CDialog& d, int y) {
  RECT place{0, y, 0, y};
  d.MapDialogRect(&place);
  return place.top;
}

// The controls whose visibility depends on the request. The row test checks each of them for being
// shown or hidden, so a new row has to be added here or its showing up by mistake goes unnoticed.
const int kInputs[] = {1207, 1211, 1210, 1212, 1244, 1215, 1111, 1247, 1243, 1021, 1213, 1216, 1008, 1217, 1016, 1209};

using xauthtest::DialogRun;
using Script = std::function<void(mfc::ScriptedUser&)>;

// The flag bits add rows: 0x01 user name, 0x02 password, 0x04 passcode, 0x08 domain. 0x10 (new
// PIN) and 0x20 (answer) each replace all of these by a single row. The soft-token row, 1243,
// needs the library loaded and a password or passcode asked, so 0x09 has none even with the
// library. 0x0F with the library gives five rows, the soft-token box fourth and the domain last.
TEST_F(XAuthTest, RowsShownAndPlacedByTheRequest) {
  struct Case {
    std::uint32_t flags;
    bool first;
    bool softToken;
    std::vector<std::vector<int>> rows;  // shown rows in order, each row's controls
    bool save;
    bool buttonsMove;
  };
  const Case cases[] = {
      {0x03, true, false, {{1207, 1211}, {1210, 1212, 1244}}, true, true},
      {0x04, false, false, {{1215, 1111, 1247}}, false, true},
      {0x0F, true, true, {{1207, 1211}, {1210, 1212, 1244}, {1215, 1111, 1247}, {1243}, {1021, 1213}}, true, true},
      {0x02, false, true, {{1210, 1212, 1244}, {1243}}, false, true},
      {0x09, true, true, {{1207, 1211}, {1021, 1213}}, false, true},
      {0x1F, true, true, {{1216, 1008}}, false, false},
      {0x23, true, false, {{1217, 1016}}, false, false},
      // New PIN and answer both asked: the new PIN alone.
      {0x33, true, false, {{1216, 1008}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The library's state outlives a case, so it is loaded or released only where the next case
    // needs the other state.
    if (c.softToken != C_RSASoftId::IsLoaded()) {
      if (c.softToken)
        Load(softidtest::kTokens);
      else
        C_RSASoftId::Cleanup();
    }
    C_XAuthGuiData data;
    data.m_nRequestFlags = c.flags;
    data.m_bFirstRequest = c.first;
    const DialogRun run = RunXAuth(data, [&](mfc::ScriptedUser& user) {
      // The checks run inside the script because positions and visibility exist only while the
      // dialog is open. The references to the case stay valid, as RunXAuth returns only after the
      // dialog has closed.
      user.Look([&](CDialog& d) {
            std::set<int> expected;
            for (std::size_t n = 0; n < c.rows.size(); ++n) {
              for (int id : c.rows[n]) {
                expected.insert(id);
                // Fields and the soft-token box stand at 44 in the template, labels and mask boxes
                // at 46; shown row n stands 24 n pixels below.
                const bool atRow = id == 1211 || id == 1212 || id == 1111 || id == 1213 || id == 1008 || id == 1016 ||
                                   id == 1243;
                // In the five-row case the domain is row 4 and so stands 96 pixels below the
                // template position. Requests with a single special row keep the template's place.
                const int step = c.buttonsMove ? 24 * static_cast<int>(n) : 0;
                EXPECT_EQ(Top(d, id), TemplateTop(d, atRow ? 44 : 46) + step) << id;
              }
            }
            if (c.save) expected.insert(1209);
            // Compares in both directions: an expected control that is hidden fails just as an
            // unexpected one that is shown.
            for (int id : kInputs) EXPECT_EQ(d.GetDlgItem(id)->IsWindowVisible() != FALSE, expected.count(id) == 1) << id;
            // The template already leaves room for one row, so the save box and the buttons move
            // by the rows beyond the first: five rows give 96 pixels, one row gives 0.
            const int below = c.buttonsMove ? 24 * (static_cast<int>(c.rows.size()) - 1) : 0;
            EXPECT_EQ(Top(d, 1209), TemplateTop(d, 60) + below);
            EXPECT_EQ(Top(d, 1219), TemplateTop(d, 74) + below);
            EXPECT_EQ(Top(d, 1218), TemplateTop(d, 74) + below);
          })
          .Click(1218);
    });
    // Cancelling is not an error: the status is 0 and only the result tells. A run starts with 1
    // and -7, so both values must have been written by the launcher.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.result, IDCANCEL);
  }
}

// An empty message is replaced by the standard prompt; otherwise blanks, tabs and line breaks at
// the front are dropped and the rest is shown as it came.
TEST_F(XAuthTest, MessageShownWithoutLeadingBlanks) {
  const std::pair<const char*, const char16_t*> cases[] = {
      {"", u"Enter Username and Password."},
      {" \r\n\tPlease log on", u"Please log on"},
  };
  for (const auto& entry : cases) {
    const char16_t* shown = entry.second;
    C_XAuthGuiData data;
    Set(data.m_sMessage, entry.first);
    data.m_nRequestFlags = 0x3;
    RunXAuth(data, [&](mfc::ScriptedUser& user) {
      user.Look([&](CDialog& d) { EXPECT_EQ(d.GetDlgItem(1208)->Text(), shown); }).Click(1218);
    });
  }
}

// With 0x07 the user name, password and passcode are checked in that order and the first empty one
// stops OK, so each of the first three cases fills one field more and meets the next message.
TEST_F(XAuthTest, OkChecksInOrder) {
  struct Case {
    std::uint32_t flags;
    bool first;
    BYTE nortel;
    std::vector<std::pair<int, std::u16string>> typed;
    const char16_t* refusal;  // null: OK passes
  };
  const Case cases[] = {
      {0x07, true, 0, {}, u"Please enter \"User name\"."},
      {0x07, true, 0, {{1211, u"alice"}}, u"Please enter \"Password\"."},
      {0x07, true, 0, {{1211, u"alice"}, {1212, u"pw"}}, u"Please enter \"Passcode\"."},
      {0x30, true, 0, {}, u"Please enter \"Answer\"."},
      {0x10, true, 0, {}, u"Please enter \"New Pin\"."},
      // A follow-up request accepts an empty password; the Nortel byte an empty passcode.
      {0x03, false, 0, {{1211, u"alice"}}, nullptr},
      {0x04, true, 1, {}, nullptr},
      {0x08, true, 0, {}, nullptr},  // the domain is never required
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    C_XAuthGuiData data;
    data.m_nRequestFlags = c.flags;
    data.m_bFirstRequest = c.first;
    const DialogRun run = RunXAuth(
        data,
        [&](mfc::ScriptedUser& user) {
          for (const auto& [id, text] : c.typed) user.Type(id, text);
          user.Click(1219);
          // After a refusal the dialog must still be there, 129 being its template, and takes
          // Cancel to end. Where OK passes it has already closed, so nothing more is queued for
          // it.
          if (c.refusal != nullptr) user.Look([](CDialog& d) { EXPECT_EQ(d.Template().id, 129u); }).Click(1218);
        },
        c.nortel);
    const auto boxes = run.Seen(SeenKind::MessageBox);
    // Must be an assertion, since the text of the first box is read next.
    ASSERT_EQ(boxes.size(), c.refusal != nullptr ? 1u : 0u);
    if (c.refusal != nullptr) {
      EXPECT_EQ(boxes[0].text, c.refusal);
    }
    EXPECT_EQ(run.result, c.refusal == nullptr ? IDOK : IDCANCEL);
  }
}

// Both runs use one holder. The first types and ticks but cancels, so the second has to open with
// the old user name, which shows that nothing was written in between.
TEST_F(XAuthTest, OkWritesEveryTextCancelWritesNone) {
  C_XAuthGuiData data;
  data.m_nRequestFlags = 0x03;
  data.m_bFirstRequest = true;
  Set(data.m_sUserName, "old-user");
  Set(data.m_sDomain, "old-domain");
  Set(data.m_sAnswer, "old-answer");
  const DialogRun cancelled = RunXAuth(data, [](mfc::ScriptedUser& user) {
    user.Type(1211, u"bob").Type(1212, u"secret").Click(1209).Click(1218);
  });
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_EQ(cancelled.result, IDCANCEL);
  // The password was empty and the save flag off before the run, so the typed "secret" and the
  // ticked box must have left no trace either.
  EXPECT_EQ(Text(data.m_sUserName), "old-user");
  EXPECT_EQ(Text(data.m_sPassword), "");
  EXPECT_FALSE(data.m_bAutoReauth);

  const DialogRun ok = RunXAuth(data, [](mfc::ScriptedUser& user) {
    // The field opens with the holder's name. Typing replaces it, so the result below is "bob"
    // alone.
    user.Look([](CDialog& d) { EXPECT_EQ(d.GetDlgItem(1211)->Text(), u"old-user"); })
        .Type(1211, u"bob")
        .Type(1212, u"secret")
        .Click(1209)  // save credentials: the password notice
        .Click(1219);
  });
  EXPECT_EQ(ok.result, IDOK);
  EXPECT_EQ(Text(data.m_sUserName), "bob");
  EXPECT_EQ(Text(data.m_sPassword), "secret");
  // Rows not shown are written too, with what the holder had.
  EXPECT_EQ(Text(data.m_sDomain), "old-domain");
  EXPECT_EQ(Text(data.m_sAnswer), "old-answer");
  EXPECT_TRUE(data.m_bAutoReauth);
  // Saving the credentials must not switch the soft token on when its box was not used.
  EXPECT_FALSE(data.m_bUseSoftToken);
  const auto boxes = ok.Seen(SeenKind::MessageBox);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"Auto-Reauthentication might fail if your password changes between reauthentication periods.");
  // The typed password must not appear in the application's log.
  EXPECT_FALSE(AppLogHas("secret"));
}

TEST_F(XAuthTest, MaskBoxesShowAndHideTheSecret) {
  C_XAuthGuiData data;
  data.m_nRequestFlags = 0x06;
  // 1244 masks the password and 1247 the passcode. Both start ticked, so one click shows the text
  // (a password character of 0) and two clicks on 1247 bring the asterisk back.
  const DialogRun run = RunXAuth(data, [](mfc::ScriptedUser& user) {
    user.Look([](CDialog& d) {
          EXPECT_EQ(static_cast<CEdit*>(d.GetDlgItem(1212))->GetPasswordChar(), u'*');
          EXPECT_EQ(d.IsDlgButtonChecked(1244), BST_CHECKED);
        })
        .Click(1244)
        .Look([](CDialog& d) { EXPECT_EQ(static_cast<CEdit*>(d.GetDlgItem(1212))->GetPasswordChar(), 0); })
        .Click(1247)
        .Click(1247)
        .Look([](CDialog& d) { EXPECT_EQ(static_cast<CEdit*>(d.GetDlgItem(1111))->GetPasswordChar(), u'*'); })
        .Click(1218);
  });
  EXPECT_EQ(run.result, IDCANCEL);
  // The new PIN and the answer are masked as well.
  for (std::uint32_t flags : {0x10u, 0x20u}) {
    // The holder can be used again because every run here is cancelled; only the flags change.
    // 0x10 shows field 1008 and 0x20 field 1016, which have no mask box beside them.
    data.m_nRequestFlags = flags;
    RunXAuth(data, [flags](mfc::ScriptedUser& user) {
      user.Look([flags](CDialog& d) {
            EXPECT_EQ(static_cast<CEdit*>(d.GetDlgItem(flags == 0x10u ? 1008 : 1016))->GetPasswordChar(), u'*');
          })
          .Click(1218);
    });
  }
}

// Runs without and then with the save box. The passcode reaches the holder in both, but the
// token's number and PIN are kept only with saved credentials; otherwise they stay at -1 and
// empty.
TEST_F(XAuthTest, SoftTokenBoxFillsThePasscodeAndStoresTheTokenOnlyWithSaveCredentials) {
  Load(softidtest::kTokens);
  for (bool save : {false, true}) {
    SCOPED_TRACE(save);
    C_XAuthGuiData data;
    data.m_nRequestFlags = 0x05;
    data.m_bFirstRequest = true;
    const DialogRun run = RunXAuth(data, [&](mfc::ScriptedUser& user) {
      user.Type(1211, u"carol")
          .Click(1243)  // the SecurID dialog
          .Select(1240, 2)
          .Type(1008, u"77")
          .Click(1239)
          .Click(IDOK)
          .Look([](CDialog& d) {
            EXPECT_EQ(d.Template().id, 129u);
            EXPECT_EQ(d.GetDlgItem(1111)->Text(), u"00031415");
            EXPECT_TRUE(static_cast<CEdit*>(d.GetDlgItem(1111))->IsReadOnly());
          })
          .Click(1243)  // off: the passcode goes and the field is editable again
          .Look([](CDialog& d) {
            EXPECT_EQ(d.GetDlgItem(1111)->Text(), u"");
            EXPECT_FALSE(static_cast<CEdit*>(d.GetDlgItem(1111))->IsReadOnly());
          })
          .Click(1243)
          .Select(1240, 2)  // the row clicked last: the dialog keeps nothing of the last opening
          .Type(1008, u"77")
          .Click(1239)
          .Click(IDOK);
      // The save box comes last, after the token has been chosen for the second time, and only in
      // the second pass of the loop.
      if (save) user.Click(1209);
      user.Click(1219);
    });
    EXPECT_EQ(run.result, IDOK);
    EXPECT_EQ(Text(data.m_sPasscode), "00031415");
    EXPECT_EQ(data.m_bAutoReauth, save);
    EXPECT_EQ(data.m_bUseSoftToken, save);
    // 9 is the token's number in the database, not its row in the list.
    EXPECT_EQ(data.m_nTokenTag, save ? 9 : -1);
    EXPECT_EQ(data.m_sTokenPin, save ? u"77" : u"");
  }
  // The passcode made by the token must stay out of the log, like a typed password.
  EXPECT_FALSE(AppLogHas("00031415"));
}

// The request asks only for a password, so the box acts on field 1212 instead of the passcode.
// Cancelling the SecurID dialog must untick the box and leave the field editable; otherwise the
// user could not type a password.
TEST_F(XAuthTest, SoftTokenBoxTurnsOffWhenTheSecurIDDialogIsCancelled) {
  Load(softidtest::kTokens);
  C_XAuthGuiData data;
  data.m_nRequestFlags = 0x02;
  const DialogRun run = RunXAuth(data, [](mfc::ScriptedUser& user) {
    user.Click(1243)
        .Click(IDCANCEL)
        .Look([](CDialog& d) {
          EXPECT_EQ(d.IsDlgButtonChecked(1243), BST_UNCHECKED);
          EXPECT_FALSE(static_cast<CEdit*>(d.GetDlgItem(1212))->IsReadOnly());
        })
        .Click(1218);
  });
  EXPECT_EQ(run.result, IDCANCEL);
}

TEST_F(XAuthTest, CancellingFromOutsideEndsTheOpenDialogsAndLeavesTheHolder) {
  Load(softidtest::kTokens);
  for (bool withSecurID : {false, true}) {
    SCOPED_TRACE(withSecurID);
    C_XAuthGuiData data;
    data.m_nRequestFlags = 0x03;
    Set(data.m_sUserName, "kept");
    const DialogRun run = RunXAuth(data, [&](mfc::ScriptedUser& user) {
      user.Type(1211, u"typed");
      if (withSecurID) user.Click(1243);
      // No click closes the dialogs here; the outside call must do it. In the second pass the
      // SecurID dialog is open over the XAUTH dialog and both have to end. To the launcher it
      // looks like Cancel: status 0, IDCANCEL and the old user name kept.
      user.Look([](CDialog&) { CancelLaunchedDialogs(); });
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.result, IDCANCEL);
    EXPECT_EQ(Text(data.m_sUserName), "kept");
  }
  // The banner dialog as well.
  C_ModeConfigGuiData banner;
  // The holder has had no banner imported, so this covers only the ending of the dialog, not its
  // text.
  const DialogRun run = RunWithWorker([](mfc::ScriptedUser& user) { user.Look([](CDialog&) { CancelLaunchedDialogs(); }); },
                                [&](StatusCode& status, int& result) { LaunchModeConfigDlg(status, banner, result); });
  EXPECT_EQ(run.result, IDCANCEL);
}

TEST_F(XAuthTest, ThreadThatCannotStartGivesMinusSixAndLeavesTheResult) {
  // The replaced starter returns no handle, as when the system cannot create a thread. No dialog
  // can open, so the launchers are called directly without a main dialog or worker. The fixture's
  // TearDown resets the starter for the tests that follow.
  SetDialogThreadStarter([](void*, DWORD, LPTHREAD_START_ROUTINE, void*, DWORD, DWORD*) -> HANDLE { return nullptr; });
  C_XAuthGuiData data;
  StatusCode status = 0;
  int result = 77;
  EXPECT_EQ(LaunchXAuthDlg(status, data, result, 0), -6);
  EXPECT_EQ(status, -6);
  // The preset 77 must survive: when the status is -6 the result holds nothing from a dialog and
  // callers have to look at the status first.
  EXPECT_EQ(result, 77);
  C_ModeConfigGuiData banner;
  EXPECT_EQ(LaunchModeConfigDlg(status, banner, result), -6);
  EXPECT_EQ(result, 77);
  // Called directly with no parameter block, both thread functions must return -1 as a DWORD
  // instead of using the null pointer.
  EXPECT_EQ(XAuthDlgThreadProc(nullptr), static_cast<DWORD>(-1));
  EXPECT_EQ(ModeConfigDlgThreadProc(nullptr), static_cast<DWORD>(-1));
}

TEST_F(XAuthTest, BannerDialogShowsTheTextStopsTheHideTimerAndHidesTheMainWindow) {
  C_ModeConfigGuiData banner;
  // The line break and blanks in front are there to be dropped, as with the XAUTH message.
  ASSERT_TRUE(SetBannerForTest(banner, "\r\n  Welcome to the gateway"));
  const DialogRun run = RunWithWorker(
      [](mfc::ScriptedUser& user) {
        user.Look([](CDialog& d) {
              EXPECT_EQ(d.Template().id, 132u);
              EXPECT_EQ(d.GetDlgItem(1258)->Text(), u"Welcome to the gateway");
              EXPECT_EQ(static_cast<xauthtest::FakeMainDialog*>(g_pMainDlg)->hideTimerKills, 1);
              EXPECT_EQ(static_cast<xauthtest::FakeMainDialog*>(g_pMainDlg)->hides, 0);
            })
            .Click(IDOK);
      },
      [&](StatusCode& status, int& result) { LaunchModeConfigDlg(status, banner, result); });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.result, IDOK);
  // Together with the 0 seen while the dialog was open, this places the one hiding after OK.
  EXPECT_EQ(run.hides, 1);
}

// kvvpn's prompts of the tunnel set-up run: the main window shown, the XAUTH dialog (its result,
// the holder kept on Cancel), the window hidden through the main dialog; the banner dialog.
TEST_F(XAuthTest, TunnelPromptsRunTheDialogs) {
  C_XAuthGuiData data;
  Set(data.m_sUserName, "alice");
  data.m_nRequestFlags = XAUTH_REQUEST_USER_NAME | XAUTH_REQUEST_PASSWORD;
  bool shownFirst = false;
  DialogRun run = RunWithWorker(
      [&](mfc::ScriptedUser& user) {
        // The worker makes three calls that the UI thread has to run. RunWithWorker queues the
        // first, for showing the main window; this one lets the XAUTH dialog open and the last one
        // lets the window be hidden. With one too few the worker would be left waiting.
        user.RunUiCalls(1)
            .Look([&](CDialog& d) {
              EXPECT_EQ(d.Template().id, 129u);
              // Read while the dialog is open, since the worker hides the window again before the
              // run ends.
              shownFirst = g_pMainDlg->Window()->IsWindowVisible();
            })
            .Click(1218)
            .RunUiCalls(1);
      },
      [&](StatusCode& status, int& result) {
        C_TunnelPrompts& prompts = KvvpnTunnelPrompts();
        prompts.ShowMainWindow();
        result = 2;
        // The dialog is cancelled, so the call must return status 0 and leave the user name in the
        // holder as it was.
        status = prompts.RunXAuthDialog(data, result, true);
        prompts.HideMainWindow();
      });
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(shownFirst) << "the main window shown before the dialog";
  EXPECT_EQ(run.hides, 1) << "and hidden through the main dialog";
  EXPECT_EQ(run.result, 2) << "cancelled";
  EXPECT_EQ(Text(data.m_sUserName), "alice");

  C_ModeConfigGuiData banner;
  ASSERT_TRUE(SetBannerForTest(banner, "Welcome"));
  // The banner prompt needs a single UI call, the one RunWithWorker queues itself, so the script
  // goes straight to the dialog, whose template is 132.
  run = RunWithWorker([](mfc::ScriptedUser& user) { user.Look([](CDialog& d) { EXPECT_EQ(d.Template().id, 132u); }).Click(IDOK); },
                      [&](StatusCode& status, int& result) {
                        status = KvvpnTunnelPrompts().RunBannerDialog(banner, result);
                      });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.result, IDOK);
}

}  // namespace
