// The IKE and IPsec algorithm dialogs under a scripted user: the list position each stored value
// opens at, what OK stores for each position, the read-only and VPN-A locks, and Cancel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aygshell/aygshell.h"
#include "kvvpn/resource.h"
#include "kvvpn/setupdlgs.h"
#include "mfc/headless.h"

namespace {

using mfc::SeenKind;

// Runs CIKESetupDlg and CIPSecSetupDlg on a PolicyGuiData record and checks the mapping between
// stored values and list positions in both directions. A test fills the record and queues the
// user's steps, DoModal plays them, and then the back end's snapshot of the shown dialog and the
// record are compared with a table row. ViewIn finds a control in such a snapshot; for a missing
// id it reports a failure and returns an empty static view, so the caller can go on. Its result
// otherwise points into the snapshot, which has to outlive it.
const mfc::ControlView& ViewIn(const mfc::Seen& seen, int id) {
  static const mfc::ControlView none{};
  for (const auto& control : seen.controls) {
    if (control.id == id) return control;
  }
  ADD_FAILURE() << "no control " << id;
  return none;
}

class SetupDialogsTest : public testing::Test {
 protected:
  SetupDialogsTest() { aygshell::ResetShell(); }
  const mfc::Seen Shown() { return backend_.Record(SeenKind::DialogShown).at(0); }
  int Closed() { return backend_.Record(SeenKind::DialogClosed).at(0).value; }

  // Tests that loop over a table put a local back end over this one, and that one serves and
  // records the dialogs of its row.
  mfc::HeadlessBackend backend_;
  // GoogleTest builds a new fixture for each test, so the record starts from its defaults.
  // CancelChangesNothing relies on two of them: IKE encryption 5 and PFS on.
  PolicyGuiData data_{TStringRef("Office")};
};

TEST_F(SetupDialogsTest, IKEListsOpenAtTheStoredValues) {
  // The first four fields are stored values, the last three the positions expected; -1 stands for
  // no selection. For example, 7 with length 192 opens at position 2, AES-192.
  struct Case {
    int encryption, keyLength, hash, group;
    int shownEncryption, shownHash, shownGroup;
  } cases[] = {
      {5, 0, 1, 1, 0, 0, 0},      // 3-DES, MD5, group 1
      {5, 192, 2, 2, 0, 1, 1},    // 3-DES takes any key length
      {7, 128, 2, 5, 1, 1, 2},    // AES-128, group 5
      {7, 192, 2, 2, 2, 1, 1},    //
      {7, 256, 2, 2, 3, 1, 1},    //
      {7, 0, 2, 2, -1, 1, 1},     // AES with no length of a row: no selection
      {6, 0, 3, 14, -1, -1, -1},  // values outside every table
  };
  for (const auto& c : cases) {
    // A new back end for each row makes at(0) below the dialog of that row.
    mfc::HeadlessBackend backend;
    // The record is shared by the rows, so each one sets all four values again.
    data_.SetIKEEncryption(c.encryption);
    data_.SetIKEEncryptionKeyLength(static_cast<std::uint32_t>(c.keyLength));
    data_.SetIKEHash(c.hash);
    data_.SetIKEDHGroup(c.group);
    backend.User().Key(VK_ESCAPE);
    CIKESetupDlg dialog(data_);
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    const auto shown = backend.Record(SeenKind::DialogShown).at(0);
    EXPECT_EQ(ViewIn(shown, IDC_COMBO_IKE_ENCRYPTION).selection, c.shownEncryption) << c.encryption << "/" << c.keyLength;
    EXPECT_EQ(ViewIn(shown, IDC_COMBO_IKE_HASH).selection, c.shownHash) << c.hash;
    EXPECT_EQ(ViewIn(shown, IDC_COMBO_IKE_DHGROUP).selection, c.shownGroup) << c.group;
  }
  // One more run checks the texts behind the positions. The record still holds the last row's
  // values, which match no list entry, and the lists are filled all the same.
  mfc::HeadlessBackend backend;
  backend.User().Key(VK_ESCAPE);
  CIKESetupDlg dialog(data_);
  dialog.DoModal();
  const auto shown = backend.Record(SeenKind::DialogShown).at(0);
  EXPECT_THAT(ViewIn(shown, IDC_COMBO_IKE_ENCRYPTION).items, testing::ElementsAre(u"3-DES", u"AES-128", u"AES-192", u"AES-256"));
  EXPECT_THAT(ViewIn(shown, IDC_COMBO_IKE_HASH).items, testing::ElementsAre(u"MD5", u"SHA1"));
  EXPECT_THAT(ViewIn(shown, IDC_COMBO_IKE_DHGROUP).items,
              testing::ElementsAre(u"Group 1 (768 bits)", u"Group 2 (1024 bits)", u"Group 5 (1536 bits)"));
}

TEST_F(SetupDialogsTest, IKEOkStoresEachChoiceAndThePFSGroupFollows) {
  // The first three fields are positions picked by the user, the rest what OK stores. Row {2, 0,
  // 2} picks AES-192, MD5 and Group 5, which become 7 with 192, hash 1 and group 5.
  struct Case {
    int encryption, hash, group;
    int storedAlgorithm, storedKeyLength, storedHash, storedGroup;
  } cases[] = {
      {0, 0, 0, 5, 0, 1, 1}, {1, 1, 1, 7, 128, 2, 2}, {2, 0, 2, 7, 192, 1, 5}, {3, 1, 2, 7, 256, 2, 5},
  };
  for (const auto& c : cases) {
    mfc::HeadlessBackend backend;
    data_.SetIKEEncryption(7);
    data_.SetIKEEncryptionKeyLength(192);  // "3-DES" must store length 0
    // Starts at 1 so that the rows with group 2 or 5 show OK changing it.
    data_.SetPFSDHGroup(1);
    backend.User()
        .Select(IDC_COMBO_IKE_ENCRYPTION, c.encryption)
        .Select(IDC_COMBO_IKE_HASH, c.hash)
        .Select(IDC_COMBO_IKE_DHGROUP, c.group)
        .Click(IDC_BUTTON_IKE_OK);
    CIKESetupDlg dialog(data_);
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(data_.GetIKEEncryption(), c.storedAlgorithm);
    EXPECT_EQ(data_.GetIKEEncryptionKeyLength(), static_cast<std::uint32_t>(c.storedKeyLength));
    EXPECT_EQ(data_.GetIKEHash(), c.storedHash);
    EXPECT_EQ(data_.GetIKEDHGroup(), c.storedGroup);
    // The dialog has no list for the PFS group; OK sets it to the chosen IKE group.
    EXPECT_EQ(data_.GetPFSDHGroup(), c.storedGroup);
  }
}

TEST_F(SetupDialogsTest, OkOnListsWithoutSelectionKeepsThoseValues) {
  // None of these values has a list entry, so the lists open with no selection and OK has nothing
  // to translate.
  data_.SetIKEEncryption(6);
  data_.SetIKEEncryptionKeyLength(64);
  data_.SetIKEHash(4);
  data_.SetIKEDHGroup(14);
  // Differs from the IKE group 14, so that copying the group without a selection would show up as
  // 14.
  data_.SetPFSDHGroup(15);
  backend_.User().Key(VK_RETURN);
  CIKESetupDlg ike(data_);
  EXPECT_EQ(ike.DoModal(), IDOK);
  EXPECT_EQ(data_.GetIKEEncryption(), 6);
  EXPECT_EQ(data_.GetIKEEncryptionKeyLength(), 64u);
  EXPECT_EQ(data_.GetIKEHash(), 4);
  EXPECT_EQ(data_.GetIKEDHGroup(), 14);
  EXPECT_EQ(data_.GetPFSDHGroup(), 15);

  // The same rule for the IPsec dialog. Compression is on with the value 4, so an empty selection
  // must not be taken for "None", which would switch it off.
  data_.SetIPSecEncryption(2);
  data_.SetIPSecEncryptionKeyLength(64);
  data_.SetIPSecHash(5);
  data_.SetIPSecCompressionEnabled(true);
  data_.SetIPSecCompression(4);
  data_.SetIKEPFSEnabled(true);
  // The click clears the PFS box, the one change this dialog is expected to store.
  backend_.User().Click(IDC_CHECK_PFS).Key(VK_RETURN);
  CIPSecSetupDlg ipsec(data_);
  EXPECT_EQ(ipsec.DoModal(), IDOK);
  EXPECT_EQ(data_.GetIPSecEncryption(), 2);
  EXPECT_EQ(data_.GetIPSecEncryptionKeyLength(), 64u);
  EXPECT_EQ(data_.GetIPSecHash(), 5);
  EXPECT_TRUE(data_.GetIPSecCompressionEnabled());
  EXPECT_EQ(data_.GetIPSecCompression(), 4);
  EXPECT_FALSE(data_.GetIKEPFSEnabled());  // the box always has a state
}

TEST_F(SetupDialogsTest, IPSecListsOpenAtTheStoredValues) {
  // Hash positions do not follow the stored numbers: 1 opens at 0, 2 at 1 and 0 at 2. Encryption 3
  // ignores the key length, while 12 needs 128, 192 or 256 to find its entry.
  struct Case {
    int encryption, keyLength, hash;
    bool compressionOn;
    int compression;
    int shownEncryption, shownHash, shownCompression;
  } cases[] = {
      {3, 0, 1, false, 3, 0, 0, 0},  // compression off shows "None" whatever is stored
      {3, 256, 2, true, 2, 0, 1, 1},
      {12, 128, 0, true, 3, 1, 2, 2},
      {12, 256, 2, true, 0, 3, 1, 0},
      {12, 0, 2, true, 1, -1, 1, -1},
  };
  for (const auto& c : cases) {
    mfc::HeadlessBackend backend;
    data_.SetIPSecEncryption(c.encryption);
    data_.SetIPSecEncryptionKeyLength(static_cast<std::uint32_t>(c.keyLength));
    data_.SetIPSecHash(c.hash);
    data_.SetIPSecCompressionEnabled(c.compressionOn);
    // The position depends on the flag and the value together: 3 opens at position 2 when
    // compression is on and at 0 when it is off, and 1 with compression on has no entry.
    data_.SetIPSecCompression(c.compression);
    backend.User().Key(VK_ESCAPE);
    CIPSecSetupDlg dialog(data_);
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    const auto shown = backend.Record(SeenKind::DialogShown).at(0);
    EXPECT_EQ(ViewIn(shown, IDC_COMBO_IPSEC_ENCRYPTION).selection, c.shownEncryption) << c.encryption << "/" << c.keyLength;
    EXPECT_EQ(ViewIn(shown, IDC_COMBO_IPSEC_HASH).selection, c.shownHash) << c.hash;
    EXPECT_EQ(ViewIn(shown, IDC_COMBO_IPSEC_COMPRESSION).selection, c.shownCompression) << c.compression;
  }
}

TEST_F(SetupDialogsTest, IPSecOkStoresEachChoice) {
  // The first four fields are the user's actions, the rest the record after OK. Row {1, 1, 1,
  // true} picks AES-128, SHA1 and the second compression entry and clears PFS, giving 12 with 128,
  // hash 2, compression 2 and PFS off.
  struct Case {
    int encryption, hash, compression;
    bool clickPFS;
    int storedTransform, storedKeyLength, storedHash;
    bool compressionOn;
    int storedCompression;
    bool pfs;
  } cases[] = {
      {0, 0, 0, false, 3, 0, 1, false, 3, true},  // "None": off, the stored LZS stays
      {1, 1, 1, true, 12, 128, 2, true, 2, false},
      {2, 2, 2, false, 12, 192, 0, true, 3, true},
      {3, 2, 0, true, 12, 256, 0, false, 3, false},
  };
  for (const auto& c : cases) {
    mfc::HeadlessBackend backend;
    // A length other than 0, so that the first row shows 3-DES clearing it.
    data_.SetIPSecEncryptionKeyLength(192);
    data_.SetIPSecCompressionEnabled(true);
    // Set back for each row because the rows share the record: the second row leaves compression
    // at 2 and PFS off, while the third expects PFS on without a click.
    data_.SetIPSecCompression(3);
    data_.SetIKEPFSEnabled(true);
    auto& user = backend.User()
                     .Select(IDC_COMBO_IPSEC_ENCRYPTION, c.encryption)
                     .Select(IDC_COMBO_IPSEC_HASH, c.hash)
                     .Select(IDC_COMBO_IPSEC_COMPRESSION, c.compression);
    // Has to be queued before OK, which closes the dialog and ends the row's script.
    if (c.clickPFS) user.Click(IDC_CHECK_PFS);
    user.Click(IDC_BUTTON_IPSEC_OK);
    CIPSecSetupDlg dialog(data_);
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(data_.GetIPSecEncryption(), c.storedTransform);
    EXPECT_EQ(data_.GetIPSecEncryptionKeyLength(), static_cast<std::uint32_t>(c.storedKeyLength));
    EXPECT_EQ(data_.GetIPSecHash(), c.storedHash);
    EXPECT_EQ(data_.GetIPSecCompressionEnabled(), c.compressionOn);
    EXPECT_EQ(data_.GetIPSecCompression(), c.storedCompression);
    EXPECT_EQ(data_.GetIKEPFSEnabled(), c.pfs);
  }
}

// Which lists are locked, and whether OK stores anything.
TEST_F(SetupDialogsTest, ReadOnlyAndVPNALockTheirLists) {
  // compressionLocked covers the PFS box too. VPN-A locks the algorithms but leaves compression
  // and PFS to the user, while read-only locks all of them.
  struct Case {
    const char* name;
    bool readOnly;
    int style;
    bool ikeLocked, ipsecAlgorithmsLocked, compressionLocked;
  } cases[] = {
      {"read-only", true, AUTO_SETUP_STYLE_MANUAL, true, true, true},
      {"VPN-A", false, AUTO_SETUP_STYLE_VPN_A, true, true, false},
      {"manual", false, AUTO_SETUP_STYLE_MANUAL, false, false, false},
  };
  for (const auto& c : cases) {
    mfc::HeadlessBackend backend;
    // A record for each row keeps the style and the read-only mark from reaching the next one.
    PolicyGuiData data{TStringRef("Office")};
    data.ApplyAutoSetupStyle(c.style);
    data.SetReadOnly(c.readOnly);
    // Starts off, so a usable list that is set to position 2 shows up as compression turned on.
    data.SetIPSecCompressionEnabled(false);
    // One script serves both dialogs: the first Return closes the IKE dialog, and the steps after
    // it play in the IPsec dialog.
    backend.User().Key(VK_RETURN).Select(IDC_COMBO_IPSEC_COMPRESSION, 2).Click(IDC_CHECK_PFS).Key(VK_RETURN);
    CIKESetupDlg ike(data);
    EXPECT_EQ(ike.DoModal(), IDOK);
    CIPSecSetupDlg ipsec(data);
    EXPECT_EQ(ipsec.DoModal(), IDOK);
    // The snapshots come in the order the dialogs ran: 0 is IKE, 1 is IPsec.
    const auto shown = backend.Record(SeenKind::DialogShown);
    for (int id : {IDC_COMBO_IKE_ENCRYPTION, IDC_COMBO_IKE_HASH, IDC_COMBO_IKE_DHGROUP})
      EXPECT_EQ(ViewIn(shown.at(0), id).enabled, !c.ikeLocked) << c.name << " " << id;
    for (int id : {IDC_COMBO_IPSEC_ENCRYPTION, IDC_COMBO_IPSEC_HASH})
      EXPECT_EQ(ViewIn(shown.at(1), id).enabled, !c.ipsecAlgorithmsLocked) << c.name << " " << id;
    for (int id : {IDC_COMBO_IPSEC_COMPRESSION, IDC_CHECK_PFS})
      EXPECT_EQ(ViewIn(shown.at(1), id).enabled, !c.compressionLocked) << c.name << " " << id;
    // A locked control cannot be used: the record keeps compression off and PFS on.
    EXPECT_EQ(data.GetIPSecCompressionEnabled(), !c.compressionLocked) << c.name;
    // The click turns PFS off where the box can be used, so PFS is still on exactly when the box
    // was locked.
    EXPECT_EQ(data.GetIKEPFSEnabled(), c.compressionLocked) << c.name;
  }
}

TEST_F(SetupDialogsTest, VPNAOkStoresTheValuesShown) {
  data_.ApplyAutoSetupStyle(AUTO_SETUP_STYLE_VPN_A);
  // Set after the style, which would otherwise have the last word on the record's values.
  data_.SetIKEEncryption(7);  // not VPN-A's, but what the list shows
  data_.SetIKEEncryptionKeyLength(256);
  backend_.User().Click(IDC_BUTTON_IKE_OK);
  CIKESetupDlg dialog(data_);
  EXPECT_EQ(dialog.DoModal(), IDOK);
  // The lists are locked under VPN-A, yet OK ends with the values they show and does not put the
  // style's own back.
  EXPECT_EQ(data_.GetIKEEncryption(), 7);
  EXPECT_EQ(data_.GetIKEEncryptionKeyLength(), 256u);
}

TEST_F(SetupDialogsTest, CancelChangesNothing) {
  // The starting values differ from what the script picks: group 1 against position 2, which is
  // Group 5, and compression off against position 2. A change that was kept would be seen.
  data_.SetIKEDHGroup(1);
  data_.SetPFSDHGroup(1);
  data_.SetIPSecCompressionEnabled(false);
  // The IKE dialog is left by its Cancel button and the IPsec dialog by Escape, so both ways out
  // are covered.
  backend_.User()
      .Select(IDC_COMBO_IKE_DHGROUP, 2)
      .Select(IDC_COMBO_IKE_ENCRYPTION, 3)
      .Click(IDC_BUTTON_IKE_CANCEL)
      .Select(IDC_COMBO_IPSEC_COMPRESSION, 2)
      .Click(IDC_CHECK_PFS)
      .Key(VK_ESCAPE);
  CIKESetupDlg ike(data_);
  EXPECT_EQ(ike.DoModal(), IDCANCEL);
  CIPSecSetupDlg ipsec(data_);
  EXPECT_EQ(ipsec.DoModal(), IDCANCEL);
  EXPECT_EQ(data_.GetIKEDHGroup(), 1);
  EXPECT_EQ(data_.GetPFSDHGroup(), 1);
  EXPECT_EQ(data_.GetIKEEncryption(), 5);
  EXPECT_FALSE(data_.GetIPSecCompressionEnabled());
  EXPECT_TRUE(data_.GetIKEPFSEnabled());
}

TEST_F(SetupDialogsTest, HelpAndTitles) {
  // The same steps run twice, once for each dialog. Invalidate asks for a repaint, so that the
  // page title gets into the recorded paintings before Escape closes the dialog.
  backend_.User().Help().Look([](CDialog& d) { d.Invalidate(); }).Key(VK_ESCAPE).Help().Look([](CDialog& d) { d.Invalidate(); }).Key(VK_ESCAPE);
  CIKESetupDlg ike(data_);
  ike.DoModal();
  CIPSecSetupDlg ipsec(data_);
  ipsec.DoModal();
  std::vector<std::u16string> topics;
  // The back end records other shell events under the same kind, so only the help topics are
  // picked out.
  for (const auto& seen : backend_.Record(SeenKind::Shell))
    if (seen.shell == mfc::ShellEvent::HelpTopic) topics.push_back(seen.text);
  // ElementsAre demands exactly one topic for each dialog, in the order they were opened.
  EXPECT_THAT(topics, testing::ElementsAre(u"file:VPNClient.htm#ikeScreen", u"file:VPNClient.htm#ipsecScreen"));
  std::vector<std::u16string> titles;
  for (const auto& op : backend_.Paintings())
    if (op.kind == mfc::PaintOp::Kind::Text) titles.push_back(op.text);
  // IsSupersetOf allows other painted texts and repeated titles, since a page may be painted more
  // than once.
  EXPECT_THAT(titles, testing::IsSupersetOf({u"IKE Setup", u"IPsec Setup"}));
}

}  // namespace
