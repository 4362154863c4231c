// The SecurID dialog on the headless back end with the stand-in soft-token library: the token
// list, Refresh and its failures, row clicks, the countdown on the back end's clock, and OK.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aygshell/aygshell.h"
#include "kvvpn/rsasecureiddlg.h"
#include "mfc/headless.h"
#include "softid_support.h"

namespace {

using mfc::SeenKind;

// Runs CRSASecureIDDlg under a scripted user, who picks tokens, types PINs and passphrases,
// refreshes and lets time pass. Each test queues its steps on a back end before DoModal, which
// plays them; the Look steps read the controls while the dialog is open, and its members, the log
// and the recorded message boxes are checked afterwards. Controls go by number: 1240 is the token
// list, 1239 Refresh, 1111 the passcode, 1232 the seconds left, 1233 whether a PIN was used, 1008
// the PIN and 1016 the passphrase.
class SecurIDDialogTest : public softidtest::SoftIdTest {
 protected:
  void SetUp() override {
    SoftIdTest::SetUp();
    aygshell::ResetShell();
  }
  // Returns a copy, so a text saved in one step can be compared after the control has changed. The
  // id must exist, as the pointer is not checked.
  static std::u16string TextOf(CDialog& d, int id) { return d.GetDlgItem(id)->Text(); }
};

TEST_F(SecurIDDialogTest, ListsTheTokensAndNoneWithoutTheLibrary) {
  {
    // The block ends this back end and dialog before the library is loaded and a second pair is
    // made.
    mfc::HeadlessBackend backend;
    CRSASecureIDDlg dialog;
    backend.User().Look([](CDialog& d) {
      auto* list = static_cast<CListCtrl*>(d.GetDlgItem(1240));
      // Without the library the list has no rows, yet its three columns are set up.
      EXPECT_EQ(list->GetItemCount(), 0);
      EXPECT_EQ(list->Columns().size(), 3u);
    }).Click(IDCANCEL);
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  }
  Load(softidtest::kTokens);
  mfc::HeadlessBackend backend;
  CRSASecureIDDlg dialog;
  backend.User().Look([](CDialog& d) {
    auto* list = static_cast<CListCtrl*>(d.GetDlgItem(1240));
    // A failed ASSERT in a lambda leaves only that lambda; it keeps Rows()[1] from being read,
    // while the script still goes on to Cancel.
    ASSERT_EQ(list->GetItemCount(), 3);
    EXPECT_EQ(list->Rows()[1], (std::vector<std::u16string>{u"Bob", u"5", u"000777888"}));
    EXPECT_EQ(list->Columns()[0].heading, u"Select Token");
    EXPECT_EQ(list->Columns()[1].format, LVCFMT_RIGHT);
    EXPECT_EQ(list->Columns()[2].width, 88);
    EXPECT_EQ(static_cast<CEdit*>(d.GetDlgItem(1008))->GetPasswordChar(), u'*');
  }).Click(IDCANCEL);
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_TRUE(AppLogged("CRSASecureIDDlg::OnInitDialog, Entering"));
}

TEST_F(SecurIDDialogTest, RefreshShowsThePasscodeAndWhetherAPinWasUsed) {
  Load(softidtest::kTokens);
  // 6000 is a multiple of 60, so the clock stands 15 seconds into a 60-second step and 45 seconds
  // remain.
  SetTime(6000 + 15);
  mfc::HeadlessBackend backend;
  CRSASecureIDDlg dialog;
  // Declared outside the script because the steps capture it by reference and run only inside
  // DoModal.
  std::u16string withoutPin;
  backend.User()
      .Select(1240, 0)
      .Click(1239)
      .Look([&](CDialog& d) {
        withoutPin = TextOf(d, 1111);
        EXPECT_EQ(withoutPin.size(), 8u);
        EXPECT_EQ(TextOf(d, 1232), u"45");
        EXPECT_EQ(TextOf(d, 1233), u"No");
      })
      .Type(1008, u"4321")
      .Click(1239)
      .Look([&](CDialog& d) {
        // The script neither waits nor moves the token clock between the two refreshes, so the PIN
        // accounts for the new passcode.
        EXPECT_NE(TextOf(d, 1111), withoutPin);
        EXPECT_EQ(TextOf(d, 1233), u"Yes");
      })
      .Click(IDOK);
  EXPECT_EQ(dialog.DoModal(), IDOK);
  // Row 0 holds the token with tag 3; the dialog hands over the tag, not the row.
  EXPECT_EQ(dialog.m_nTag, 3);
  EXPECT_EQ(dialog.m_sPin, u"4321");
  EXPECT_EQ(dialog.m_sPasscode.GetLength(), 8);
  const auto boxes = backend.Record(SeenKind::MessageBox);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text,
            u"The displayed Passcode will be copied over to the Extended Authentication screen as your Passcode / Password.");
  EXPECT_FALSE(AppLogHas("4321"));
}

TEST_F(SecurIDDialogTest, PassphraseRowAndItsRefusal) {
  Load(softidtest::kTokens);
  mfc::HeadlessBackend backend;
  CRSASecureIDDlg dialog;
  // Row 1 is tag 5, which needs a passphrase. The later WriteDatabase drops the token behind row 2
  // while the list still shows it, so the query for its state fails when the row is selected.
  backend.User()
      .Look([](CDialog& d) { EXPECT_FALSE(d.GetDlgItem(1016)->IsWindowVisible()); })
      .Select(1240, 1)
      .Look([](CDialog& d) {
        EXPECT_TRUE(d.GetDlgItem(1016)->IsWindowVisible());
        EXPECT_TRUE(d.GetDlgItem(1238)->IsWindowVisible());
      })
      .Click(1239)
      .Look([](CDialog& d) { EXPECT_EQ(TextOf(d, 1111), u""); })
      .Type(1016, u"secret")
      .Click(1239)
      .Look([](CDialog& d) { EXPECT_EQ(TextOf(d, 1111).size(), 8u); })
      .Select(1240, 0)
      .Look([](CDialog& d) { EXPECT_FALSE(d.GetDlgItem(1016)->IsWindowVisible()); })
      // A token whose passphrase state cannot be read counts as protected.
      .Look([&](CDialog&) { WriteDatabase("token 3 seed-three Alice 000123456 \n"); })
      .Select(1240, 2)
      .Look([](CDialog& d) { EXPECT_TRUE(d.GetDlgItem(1016)->IsWindowVisible()); })
      .Click(IDCANCEL);
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  const auto boxes = backend.Record(SeenKind::MessageBox);
  // Just the refresh with no passphrase raises a box; the one with the right passphrase and the
  // unreadable state of row 2 add none.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text,
            u"Failed to read passcode for this RSA SecurID software token.\nReason:\n(Error: -81) Invalid or unspecified "
            u"passphrase for this RSA SecurID software token!");
  EXPECT_EQ(boxes[0].caption, u"Kestrova VPN");
  EXPECT_FALSE(boxes[0].hasOwner);
  EXPECT_TRUE(AppLogged("Failed to retrieve Token passcode, error: -81"));
  EXPECT_FALSE(AppLogHas("secret"));
}

TEST_F(SecurIDDialogTest, SameRowKeepsThePasscodeAnotherRowClearsItAndTheLastRowOutlivesTheDialog) {
  Load(softidtest::kTokens);
  {
    mfc::HeadlessBackend backend;
    CRSASecureIDDlg dialog;
    // The PIN is typed after the first selection, so the result does not depend on the row an
    // earlier test clicked last.
    backend.User()
        .Select(1240, 0)
        .Type(1008, u"12")
        .Click(1239)
        .Wait(3000)
        .Select(1240, 0)
        .Look([](CDialog& d) {
          EXPECT_EQ(TextOf(d, 1111).size(), 8u);
          EXPECT_EQ(TextOf(d, 1008), u"12");
        })
        .Select(1240, 2)
        .Look([](CDialog& d) {
          // Another row empties the passcode, the seconds, the PIN mark, the PIN and the
          // passphrase alike.
          for (int id : {1111, 1232, 1233, 1008, 1016}) EXPECT_EQ(TextOf(d, id), u"") << id;
        })
        .Wait(5000)  // the countdown stopped with it
        .Look([](CDialog& d) { EXPECT_EQ(TextOf(d, 1232), u""); })
        .Click(IDCANCEL);
    dialog.DoModal();
    // The row is read through the class, not the object, and carries over into the next dialog
    // below.
    EXPECT_EQ(CRSASecureIDDlg::LastClickedRow(), 2);
  }
  // A new opening: a click on the row clicked last keeps what was typed, another row clears it.
  mfc::HeadlessBackend backend;
  CRSASecureIDDlg dialog;
  backend.User()
      .Type(1008, u"55")
      .Select(1240, 2)
      .Look([](CDialog& d) { EXPECT_EQ(TextOf(d, 1008), u"55"); })
      .Select(1240, 0)
      .Look([](CDialog& d) { EXPECT_EQ(TextOf(d, 1008), u""); })
      .Click(IDCANCEL);
  dialog.DoModal();
}

TEST_F(SecurIDDialogTest, CountdownFetchesTheNextPasscodeAtZero) {
  Load(softidtest::kTokens);
  // 57 seconds into the step leaves 3, so the waits of 1000 and 2000 ms bring the display from 3
  // to 2 and then to 0.
  SetTime(6000 + 57);
  mfc::HeadlessBackend backend;
  CRSASecureIDDlg dialog;
  std::u16string first;
  backend.User()
      .Select(1240, 0)
      .Click(1239)
      .Look([&](CDialog& d) {
        first = TextOf(d, 1111);
        EXPECT_EQ(TextOf(d, 1232), u"3");
      })
      .Wait(1000)
      .Look([](CDialog& d) { EXPECT_EQ(TextOf(d, 1232), u"2"); })
      .Wait(2000)
      .Look([&](CDialog& d) {
        // Reaching zero does not fetch yet: the old passcode stays until the following tick.
        EXPECT_EQ(TextOf(d, 1232), u"0");
        EXPECT_EQ(TextOf(d, 1111), first);
        // Wait drives the countdown and SetTime the library's time. The step to 6060 has to come
        // before the next tick, so that the fetch falls into a new 60-second step.
        SetTime(6000 + 60);
      })
      .Wait(1000)
      .Look([&](CDialog& d) {
        EXPECT_NE(TextOf(d, 1111), first);
        EXPECT_EQ(TextOf(d, 1111).size(), 8u);
        EXPECT_EQ(TextOf(d, 1232), u"60");
      })
      .Click(IDCANCEL);
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
}

TEST_F(SecurIDDialogTest, OkNeedsASelectedTokenAndAPasscode) {
  Load(softidtest::kTokens);
  mfc::HeadlessBackend backend;
  CRSASecureIDDlg dialog;
  // The first OK has no token, the second has a token but no passcode; both show a box and leave
  // the dialog open. The third follows a Refresh and closes it.
  backend.User().Click(IDOK).Select(1240, 0).Click(IDOK).Click(1239).Click(IDOK);
  EXPECT_EQ(dialog.DoModal(), IDOK);
  const auto boxes = backend.Record(SeenKind::MessageBox);
  ASSERT_EQ(boxes.size(), 3u);
  // rfind with position 0 can match only at the start, so this checks the beginning of the text
  // and leaves the rest open.
  EXPECT_EQ(boxes[0].text.rfind(u"Please try again after: \n1. Selecting a token from the list of tokens", 0), 0u);
  EXPECT_EQ(boxes[1].text.rfind(u"Please try again after: \n1. Making sure you have entered the Pin", 0), 0u);
  EXPECT_EQ(boxes[2].text.rfind(u"The displayed Passcode will be copied over", 0), 0u);
}

}  // namespace
