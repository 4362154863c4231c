// The Connection Details page under a scripted user, on the policy manager of the service's own
// policy store: what the page shows of the record, what Finish checks, copies and stores, the
// Nortel and read-only forms, the style menu around the algorithm dialogs, and Cancel.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aygshell/aygshell.h"
#include "kvvpn/connectiondetailsdlg.h"
#include "kvvpn/dialoghelpers.h"
#include "kvvpn/resource.h"
#include "policystore_fixture.h"

namespace {

using mfc::SeenKind;

// The result refers into the given snapshot, so that must outlive it. A missing control is
// reported as a failure and answered with a static empty view, because a reference must have
// something to refer to and the caller may go on checking.
const mfc::ControlView& ViewIn(const mfc::Seen& seen, int id) {
  static const mfc::ControlView none{};
  for (const auto& control : seen.controls) {
    if (control.id == id) return control;
  }
  ADD_FAILURE() << "no control " << id;
  return none;
}

class ConnectionDetailsTest : public clienttest::PolicyStoreTest {
 protected:
  // The base class comes first because it prepares the store and the backend. The shell is reset
  // so that the events of an earlier test are not counted, and the tests start from a filled
  // record named Office with XAuth off.
  void SetUp() override {
    PolicyStoreTest::SetUp();
    aygshell::ResetShell();
    clienttest::FillConnection(data_, "Office");
    data_.SetXAuthEnabled(false);
  }

  // Runs the page with what the script holds; returns the step it leaves.
  int Run(PolicyGuiData& data) {
    // The 1 is neither of the values the page leaves, 0 for Cancel and 4 for Finish, so a page
    // that never set the step is noticed.
    int step = 1;
    CConnectionDetailsDlg page(data, manager_, step);
    // DoModal plays the queued script and returns when the page ends. The script has to be filled
    // before this call and must contain a step that ends the page.
    page.DoModal();
    return step;
  }
  int Run() { return Run(data_); }
  mfc::ScriptedUser& User() { return backend_.User(); }
  mfc::ScriptedUser& TypeGateway(const std::u16string (&bytes)[4]) {
    for (int i = 0; i < 4; ++i) User().Type(IDC_EDIT_GATEWAY_1 + i, bytes[i]);
    return User();
  }
  std::vector<std::u16string> Messages() const {
    std::vector<std::u16string> texts;
    for (const auto& box : backend_.Record(SeenKind::MessageBox)) texts.push_back(box.text);
    return texts;
  }
  // These are the script steps that could not be carried out, such as typing into a disabled
  // field. They are recorded as text and do not stop the script.
  std::vector<std::u16string> Refused() const {
    std::vector<std::u16string> steps;
    for (const auto& seen : backend_.Record(SeenKind::Refused)) steps.push_back(seen.text);
    return steps;
  }

  PolicyGuiData data_{TStringRef("")};  // a new connection: made without a name
};

TEST_F(ConnectionDetailsTest, OpensWithTheRecordsValues) {
  // With this type the identity field shows the fixed entry "Device IP Address" and not the
  // identity text of the record.
  data_.SetIdentityType(IDENTITY_IPV4_ADDR);
  data_.SetXAuthEnabled(true);
  data_.SetXAuthType(0);  // Generic: not in the list, shown as RADIUS
  User().Click(IDC_BUTTON_DETAILS_CANCEL);
  EXPECT_EQ(Run(), 0);
  // The snapshot is kept as a copy, since ViewIn hands out references into it.
  const auto shown = backend_.Record(SeenKind::DialogShown).at(0);
  EXPECT_EQ(ViewIn(shown, IDC_EDIT_CONNECTION_NAME).text, u"Office");
  const std::u16string gateway[4] = {u"203", u"0", u"113", u"10"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ViewIn(shown, IDC_EDIT_GATEWAY_1 + i).text, gateway[i]);
  EXPECT_EQ(ViewIn(shown, IDC_COMBO_IDENTITY).text, u"Device IP Address");
  // The stored secret, "group secret", has 12 characters and appears as 12 asterisks.
  EXPECT_EQ(ViewIn(shown, IDC_EDIT_SHARED_SECRET).text, u"************");  // masked
  EXPECT_EQ(ViewIn(shown, IDC_EDIT_XAUTH_USERNAME).text, u"alice");
  EXPECT_TRUE(ViewIn(shown, IDC_EDIT_XAUTH_USERNAME).visible);
  // With XAuth on, the same two fields take a group's name and password, and the labels say so.
  // With it off they read "User's Identity" and "Shared Secret".
  EXPECT_EQ(ViewIn(shown, IDC_STATIC_IDENTITY).text, u"Group Name");
  EXPECT_EQ(ViewIn(shown, IDC_STATIC_SHARED_SECRET).text, u"Group Password");
  const auto& types = ViewIn(shown, IDC_COMBO_XAUTH_TYPE);
  EXPECT_THAT(types.items, testing::ElementsAre(u"RADIUS", u"SecurID", u"NT Domain"));
  // The stored type 0 has no entry of its own, so the first entry is selected. Without that the
  // list would open with nothing chosen.
  EXPECT_EQ(types.selection, 0);
  EXPECT_FALSE(types.visible);  // only in Nortel mode
}

// The XAuth box changes the labels, shows the user name field and enables the type list. Enabled
// is not the same as visible: the list stays hidden until the Nortel box is ticked. The mask box
// is tested as well; a password character of 0 means that the secret is shown in plain text.
TEST_F(ConnectionDetailsTest, XAuthBoxSwitchesLabelsAndUserNameField) {
  User()
      .Look([](CDialog& d) {
        EXPECT_EQ(d.GetDlgItem(IDC_STATIC_IDENTITY)->Text(), u"User's Identity");
        EXPECT_EQ(d.GetDlgItem(IDC_STATIC_SHARED_SECRET)->Text(), u"Shared Secret");
        EXPECT_FALSE(d.GetDlgItem(IDC_EDIT_XAUTH_USERNAME)->IsWindowVisible());
        EXPECT_FALSE(d.GetDlgItem(IDC_COMBO_XAUTH_TYPE)->IsWindowEnabled());
      })
      .Click(IDC_CHECK_XAUTH)
      .Look([](CDialog& d) {
        EXPECT_EQ(d.GetDlgItem(IDC_STATIC_IDENTITY)->Text(), u"Group Name");
        EXPECT_EQ(d.GetDlgItem(IDC_STATIC_SHARED_SECRET)->Text(), u"Group Password");
        EXPECT_TRUE(d.GetDlgItem(IDC_EDIT_XAUTH_USERNAME)->IsWindowVisible());
        EXPECT_TRUE(d.GetDlgItem(IDC_COMBO_XAUTH_TYPE)->IsWindowEnabled());
      })
      .Click(IDC_CHECK_MASK)
      .Look([](CDialog& d) { EXPECT_EQ(static_cast<CEdit*>(d.GetDlgItem(IDC_EDIT_SHARED_SECRET))->GetPasswordChar(), 0); })
      .Click(IDC_BUTTON_DETAILS_CANCEL);
  Run();
}

// The identity type follows from the text. Only the exact entry "Device IP Address" means the
// device's address; in lower case it is an ordinary name. Text with an @ becomes a user name with
// domain, other text a domain name.
TEST_F(ConnectionDetailsTest, FinishStoresTheEntriesAndTheIdentityType) {
  struct Case {
    std::u16string identity;
    int type;
  } cases[] = {
      {u"Device IP Address", IDENTITY_IPV4_ADDR},
      {u"device ip address", IDENTITY_FQDN},
      {u"alice@example.com", IDENTITY_USER_FQDN},
      {u"vpn.example.com", IDENTITY_FQDN},
  };
  for (const auto& c : cases) {
    // A backend for each case keeps its records apart, so the two cursor events counted below
    // belong to one page. The policy store is shared: from the second case on "Branch" already
    // exists there, and Finish still goes through without a message.
    mfc::HeadlessBackend backend;
    PolicyGuiData data{TStringRef("")};
    clienttest::FillConnection(data, "Office");
    int step = 1;
    const std::u16string gateway[4] = {u"192", u"0", u"2", u"7"};
    backend.User().Type(IDC_EDIT_CONNECTION_NAME, u"Branch");
    // The four gateway fields have consecutive ids, which the loop depends on.
    for (int i = 0; i < 4; ++i) backend.User().Type(IDC_EDIT_GATEWAY_1 + i, gateway[i]);
    // The type list can be used only while the Nortel box is ticked, so the box is ticked for the
    // choice and cleared again. The identity is typed after that, because the Nortel box also
    // changes what the identity list offers.
    backend.User()
        .Click(IDC_CHECK_NORTEL)  // shows the type list
        .Select(IDC_COMBO_XAUTH_TYPE, 2)
        .Click(IDC_CHECK_NORTEL)
        .Type(IDC_COMBO_IDENTITY, c.identity)
        .Type(IDC_EDIT_SHARED_SECRET, u"new secret")
        .Type(IDC_EDIT_XAUTH_USERNAME, u"bob")
        .Click(IDC_BUTTON_DETAILS_FINISH);
    CConnectionDetailsDlg page(data, manager_, step);
    EXPECT_EQ(page.DoModal(), IDOK);
    EXPECT_EQ(step, 4);
    // Message boxes and refused steps are reported with their text, so that a failing case says
    // what stopped it.
    for (const auto& box : backend.Record(SeenKind::MessageBox)) ADD_FAILURE() << CString(box.text.c_str()).ToMultiByte();
    for (const auto& seen : backend.Record(SeenKind::Refused)) ADD_FAILURE() << CString(seen.text.c_str()).ToMultiByte();
    EXPECT_EQ(std::string(data.GetConnectionName().CStr()), "Branch");
    EXPECT_EQ(data.GetIdentityType(), c.type) << CString(c.identity.c_str()).ToMultiByte();
    EXPECT_EQ(CString(c.identity.c_str()).ToMultiByte(), data.GetUserIdentity().CStr());
    EXPECT_STREQ(data.GetSharedSecret().CStr(), "new secret");
    EXPECT_STREQ(data.GetXAuthUserName().CStr(), "bob");
    EXPECT_EQ(IPAddressToCString(data.GetGatewayAddress()), IPAddressToCString(IPAddress(192, 0, 2, 7)));
    EXPECT_FALSE(data.GetNortelGW());
    // The entry at index 2 is stored as type 3, since the list leaves out type 0. The choice also
    // survives clearing the Nortel box, which hides the list again.
    EXPECT_EQ(data.GetXAuthType(), 3);  // NT Domain
    EXPECT_TRUE(data.GetVirtualAdapterEnabled());
    // The wait cursor around the write, and the connection is in the store.
    const auto cursors = backend.Record(SeenKind::Cursor);
    // Exactly two events, on and then off: the wait cursor must be taken back once the write is
    // done. The assertion also guards the two reads by index.
    ASSERT_EQ(cursors.size(), 2u);
    EXPECT_EQ(cursors[0].value, 1);
    EXPECT_EQ(cursors[1].value, 0);
    // The second record is given only the name, so the values compared below can have come only
    // from the store.
    PolicyGuiData back{TStringRef("Branch")};
    StatusCode status = MSUCCESS;
    EXPECT_EQ(manager_.ReadFromPolicyStore(status, back), MSUCCESS);
    EXPECT_EQ(back.GetIdentityType(), c.type);
    EXPECT_EQ(IPAddressToCString(back.GetGatewayAddress()), IPAddressToCString(IPAddress(192, 0, 2, 7)));
    EXPECT_STREQ(back.GetSharedSecret().CStr(), "new secret");
  }
}

// Only the first bad entry is reported. The case "a_b" has an empty gateway, identity and key as
// well, yet the name's message appears, so the name is checked first. The gateway cases separate a
// malformed byte (256, empty, or 010 with its leading zero) from a valid number that is not
// allowed, a 0 in the first or last place.
TEST_F(ConnectionDetailsTest, FinishRefusesBadEntriesInOrder) {
  struct Case {
    std::u16string name;
    std::u16string gateway[4];
    std::u16string identity, key;
    bool xauth;
    std::u16string message;
  } cases[] = {
      {u"", {u"10", u"1", u"2", u"3"}, u"id", u"k", false, u"Please enter \"Connection name\"."},
      {u"a:b", {u"10", u"1", u"2", u"3"}, u"id", u"k", false,
       u"The secure connection name cannot contain characters \":_\" (ignore quotes)."},
      {u"a_b", {u"", u"", u"", u""}, u"", u"", false,
       u"The secure connection name cannot contain characters \":_\" (ignore quotes)."},
      {u"tab\there", {u"10", u"1", u"2", u"3"}, u"id", u"k", false,
       u"The secure connection name cannot contain characters \":_\" (ignore quotes)."},
      {u"Office", {u"256", u"1", u"2", u"3"}, u"id", u"k", false,
       u"The \"Tunnel Gateway IP Address\" specified is not valid.  Each byte in an IP Address is a number between 0 and 255."},
      {u"Office", {u"10", u"", u"2", u"3"}, u"id", u"k", false,
       u"The \"Tunnel Gateway IP Address\" specified is not valid.  Each byte in an IP Address is a number between 0 and 255."},
      {u"Office", {u"010", u"1", u"2", u"3"}, u"id", u"k", false,
       u"The \"Tunnel Gateway IP Address\" specified is not valid.  Each byte in an IP Address is a number between 0 and 255."},
      {u"Office", {u"0", u"1", u"2", u"3"}, u"id", u"k", false,
       u"The \"Tunnel Gateway IP Address\" cannot have first/last bytes as 0."},
      {u"Office", {u"10", u"0", u"0", u"0"}, u"id", u"k", false,
       u"The \"Tunnel Gateway IP Address\" cannot have first/last bytes as 0."},
      {u"Office", {u"10", u"1", u"2", u"3"}, u"", u"k", false, u"Please enter \"User's Identity\"."},
      {u"Office", {u"10", u"1", u"2", u"3"}, u"", u"k", true, u"Please enter \"Group Name\"."},
      {u"Office", {u"10", u"1", u"2", u"3"}, u"id", u"", false, u"Please enter \"Shared Secret\"."},
      {u"Office", {u"10", u"1", u"2", u"3"}, u"id", u"", true, u"Please enter \"Group Password\"."},
      {std::u16string(65, u'n'), {u"10", u"1", u"2", u"3"}, u"id", u"k", false, u"Please enter no more than 64 characters."},
  };
  for (const auto& c : cases) {
    mfc::HeadlessBackend backend;
    PolicyGuiData data{TStringRef("")};
    clienttest::FillConnection(data, "Office");
    // XAuth is set in the record before the page opens, so the message must use the label shown at
    // that moment: "Group Name" with it, "User's Identity" without.
    data.SetXAuthEnabled(c.xauth);
    int step = 1;
    backend.User().Type(IDC_EDIT_CONNECTION_NAME, c.name);
    for (int i = 0; i < 4; ++i) backend.User().Type(IDC_EDIT_GATEWAY_1 + i, c.gateway[i]);
    backend.User()
        .Type(IDC_COMBO_IDENTITY, c.identity)
        .Type(IDC_EDIT_SHARED_SECRET, c.key)
        .Click(IDC_BUTTON_DETAILS_FINISH)
        .Look([&](CDialog& d) { EXPECT_FALSE(d.Ended()); })
        .Click(IDC_BUTTON_DETAILS_CANCEL);
    CConnectionDetailsDlg page(data, manager_, step);
    // A refused Finish leaves the page open, which the script checks before it presses Cancel. The
    // result is therefore that of Cancel, and the step is 0.
    EXPECT_EQ(page.DoModal(), IDCANCEL);
    const auto boxes = backend.Record(SeenKind::MessageBox);
    // One box only: the checks stop at the first fault and do not work through the rest.
    ASSERT_EQ(boxes.size(), 1u) << CString(c.message.c_str()).ToMultiByte();
    EXPECT_EQ(boxes[0].text, c.message);
    EXPECT_EQ(step, 0);
    // Nothing copied, nothing stored.
    EXPECT_STREQ(data.GetConnectionName().CStr(), "Office");
    // The gateway and the identity must still be those of the filled record. Copying starts only
    // after the checks have passed, so a refusal cannot leave half of the entries behind.
    EXPECT_EQ(IPAddressToCString(data.GetGatewayAddress()), IPAddressToCString(IPAddress(203, 0, 113, 10)));
    EXPECT_STREQ(data.GetUserIdentity().CStr(), "vpngroup");
    EXPECT_FALSE(manager_.ConnectionExists(TStringRef("Office")));
  }
  EXPECT_TRUE(Refused().empty());
}

TEST_F(ConnectionDetailsTest, FinishInNortelModeStoresTheGatewaysFixedForm) {
  // Split tunnelling is switched on first, so that finding it off afterwards shows that the page
  // did it.
  data_.SetSplitTunnel(true);
  User()
      .Click(IDC_CHECK_NORTEL)
      .Look([](CDialog& d) {
        // The device address is no identity for this gateway.
        EXPECT_EQ(static_cast<CComboBox*>(d.GetDlgItem(IDC_COMBO_IDENTITY))->FindStringExact(-1, u"Device IP Address"), CB_ERR);
        EXPECT_TRUE(d.GetDlgItem(IDC_COMBO_XAUTH_TYPE)->IsWindowVisible());
      })
      .Click(IDC_BUTTON_DETAILS_FINISH);
  EXPECT_EQ(Run(), 4);
  EXPECT_TRUE(data_.GetNortelGW());
  // The identity text is the same as without the box, but for this gateway it is stored as a key
  // id and not as a domain name.
  EXPECT_EQ(data_.GetIdentityType(), IDENTITY_KEY_ID);
  EXPECT_FALSE(data_.GetVirtualAdapterEnabled());
  // One subnet with address and mask 0 matches each IPv4 address, so the traffic is sent through
  // the tunnel as a whole. That fits with split tunnelling being off.
  EXPECT_EQ(List(data_.GetTunnelSubnets()), std::vector<std::string>{"0.0.0.0:0.0.0.0"});
  EXPECT_EQ(data_.GetTunnelCriteria(), 1u);
  EXPECT_FALSE(data_.GetSplitTunnel());
  EXPECT_TRUE(data_.GetModeConfigEnabled());
  EXPECT_TRUE(manager_.ConnectionExists(TStringRef("Office")));
}

// Ticking the box takes the device address out of the list, so a field that shows it has to be
// emptied too. Otherwise the page would keep an identity that can no longer be chosen. Clearing
// the box brings the entry back.
TEST_F(ConnectionDetailsTest, NortelBoxEmptiesTheDeviceIdentity) {
  data_.SetIdentityType(IDENTITY_IPV4_ADDR);
  User()
      .Click(IDC_CHECK_NORTEL)
      .Look([](CDialog& d) { EXPECT_EQ(d.GetDlgItem(IDC_COMBO_IDENTITY)->Text(), u""); })
      .Click(IDC_CHECK_NORTEL)
      .Look([](CDialog& d) {
        EXPECT_NE(static_cast<CComboBox*>(d.GetDlgItem(IDC_COMBO_IDENTITY))->FindStringExact(-1, u"Device IP Address"), CB_ERR);
      })
      .Click(IDC_BUTTON_DETAILS_CANCEL);
  EXPECT_EQ(Run(), 0);
}

TEST_F(ConnectionDetailsTest, ReadOnlyOpensDisabledAndFinishStoresItUnchanged) {
  data_.SetReadOnly(true);
  // XAuth is needed here to show the user name field, which stays usable on a read-only
  // connection.
  data_.SetXAuthEnabled(true);
  User().Type(IDC_EDIT_XAUTH_USERNAME, u"carol").Type(IDC_EDIT_CONNECTION_NAME, u"Other").Click(IDC_BUTTON_DETAILS_FINISH);
  // Finish is allowed on a read-only connection and leaves step 4 as usual.
  EXPECT_EQ(Run(), 4);
  const auto shown = backend_.Record(SeenKind::DialogShown).at(0);
  for (int id : {IDC_EDIT_CONNECTION_NAME, IDC_EDIT_GATEWAY_1, IDC_EDIT_GATEWAY_1 + 3, IDC_CHECK_NORTEL, IDC_COMBO_IDENTITY,
                 IDC_EDIT_SHARED_SECRET, IDC_CHECK_MASK, IDC_CHECK_XAUTH, IDC_COMBO_XAUTH_TYPE})
    EXPECT_FALSE(ViewIn(shown, id).enabled) << id;
  EXPECT_TRUE(ViewIn(shown, IDC_EDIT_XAUTH_USERNAME).enabled);
  // The number is the id of the connection name field. Only that typing was refused; the one into
  // the user name field went through.
  EXPECT_THAT(Refused(), testing::ElementsAre(u"type into 1112"));
  EXPECT_STREQ(data_.GetConnectionName().CStr(), "Office");
  EXPECT_STREQ(data_.GetXAuthUserName().CStr(), "alice");  // typed, never copied
  // The connection is stored although nothing was copied from the page, so the store receives the
  // record as it was handed in.
  EXPECT_TRUE(manager_.ConnectionExists(TStringRef("Office")));
}

TEST_F(ConnectionDetailsTest, CancelCopiesNothing) {
  User().Type(IDC_EDIT_CONNECTION_NAME, u"Other").Type(IDC_EDIT_SHARED_SECRET, u"x").Click(IDC_BUTTON_DETAILS_CANCEL);
  EXPECT_EQ(Run(), 0);
  EXPECT_STREQ(data_.GetConnectionName().CStr(), "Office");
  EXPECT_STREQ(data_.GetSharedSecret().CStr(), "group secret");
  // The record must not count as renamed after Cancel. A typed name reaches it only through
  // Finish.
  EXPECT_FALSE(data_.IsRenamed());
  EXPECT_FALSE(manager_.ConnectionExists(TStringRef("Office")));
}

// Word completion could remember or suggest what is typed, so it is off while the key field has
// the focus. Moving to another field has to turn it on again, because the setting belongs to the
// shell and not to the page.
TEST_F(ConnectionDetailsTest, KeyFieldFocusSwitchesWordCompletionAndHelpShowsThePagesTopic) {
  User().Focus(IDC_EDIT_SHARED_SECRET).Focus(IDC_COMBO_IDENTITY).Help().Click(IDC_BUTTON_DETAILS_CANCEL);
  Run();
  // The shell record holds several kinds of events. Sorting them into two lists lets each be
  // checked for its exact content and order.
  std::vector<mfc::ShellEvent> completion;
  std::vector<std::u16string> topics;
  for (const auto& seen : backend_.Record(SeenKind::Shell)) {
    if (seen.shell == mfc::ShellEvent::CompletionOff || seen.shell == mfc::ShellEvent::CompletionOn) completion.push_back(seen.shell);
    if (seen.shell == mfc::ShellEvent::HelpTopic) topics.push_back(seen.text);
  }
  // One event each way: leaving the field restores completion once, and the later steps do not
  // switch it again.
  EXPECT_THAT(completion, testing::ElementsAre(mfc::ShellEvent::CompletionOff, mfc::ShellEvent::CompletionOn));
  EXPECT_THAT(topics, testing::ElementsAre(u"file:VPNClient.htm#secConDetailScreen"));
}

// Enter, Escape and the close box are swallowed, so entries are not lost or stored by accident.
// The check that the page is still open comes before the Cancel click; without it, a page ended by
// Escape would give the same result.
TEST_F(ConnectionDetailsTest, EnterEscapeAndCloseDoNotEndThePage) {
  User().Key(VK_RETURN).Key(VK_ESCAPE).Close().Look([](CDialog& d) { EXPECT_FALSE(d.Ended()); }).Click(IDC_BUTTON_DETAILS_CANCEL);
  EXPECT_EQ(Run(), 0);
}

// Opening an algorithm dialog turns Auto into Manual, even if the dialog is cancelled. VPN-A is a
// fixed set: the dialog may be opened and changed, but the style is applied again afterwards.
TEST_F(ConnectionDetailsTest, StyleMenuAndTheAlgorithmDialogs) {
  struct Case {
    const char* name;
    int style;
    bool nortel;    // the Nortel box makes the setup items usable in Auto
    UINT dialogOk;  // the algorithm dialog's button pressed
    int after;
  } cases[] = {
      {"manual stays manual", AUTO_SETUP_STYLE_MANUAL, false, IDC_BUTTON_IKE_OK, AUTO_SETUP_STYLE_MANUAL},
      {"auto becomes manual", AUTO_SETUP_STYLE_AUTO, true, IDC_BUTTON_IKE_CANCEL, AUTO_SETUP_STYLE_MANUAL},
      {"VPN-A forced again", AUTO_SETUP_STYLE_VPN_A, false, IDC_BUTTON_IKE_OK, AUTO_SETUP_STYLE_VPN_A},
  };
  for (const auto& c : cases) {
    mfc::HeadlessBackend backend;
    PolicyGuiData data{TStringRef("")};
    data.ApplyAutoSetupStyle(c.style);
    int step = 1;
    // The click has to come before the menu step. In Auto the set-up items are greyed until the
    // Nortel box is ticked, and the pick would be refused.
    if (c.nortel) backend.User().Click(IDC_CHECK_NORTEL);
    backend.User()
        .PickMenuItem(ID_IKE_SETUP)
        .Look([](CDialog& d) { static_cast<CComboBox*>(d.GetDlgItem(IDC_COMBO_IKE_ENCRYPTION))->SetCurSel(3); })
        .Click(static_cast<int>(c.dialogOk))
        .Look([&](CDialog& d) {
          // This step runs after the algorithm dialog has closed, so it sees the page's own menu
          // again. The radio mark must already match the new style.
          const UINT checked = c.after == AUTO_SETUP_STYLE_VPN_A ? ID_STYLE_VPNA : ID_STYLE_MANUAL;
          EXPECT_NE(d.GetMenuBar()->GetMenuState(checked, MF_BYCOMMAND) & MF_CHECKED, 0u) << c.name;
        })
        .Click(IDC_BUTTON_DETAILS_CANCEL);
    CConnectionDetailsDlg page(data, manager_, step);
    page.DoModal();
    // The page is left with Cancel, yet the new style is in the record. Menu choices act on the
    // record at once, unlike the entry fields, which wait for Finish.
    EXPECT_EQ(data.GetAutoSetupStyle(), c.after) << c.name;
    // VPN-A's own algorithms are back whatever the dialog chose.
    if (c.after == AUTO_SETUP_STYLE_VPN_A) {
      // The dialog was left with entry 3 selected and confirmed, but the record holds 5, the
      // encryption that comes with VPN-A.
      EXPECT_EQ(data.GetIKEEncryption(), 5) << c.name;
    }
    EXPECT_TRUE(backend.Record(SeenKind::Refused).empty()) << c.name;
  }
}

// The menu must follow the record both when the page opens and when it is painted. To test the
// second, a step sets the mark wrongly to Auto and another invalidates the page. The check stands
// in a step of its own, because painting happens only when the loop gets a turn.
TEST_F(ConnectionDetailsTest, StyleItemsFollowTheStyleAtOpeningAndOnPaint) {
  data_.ApplyAutoSetupStyle(AUTO_SETUP_STYLE_AUTO);
  User()
      .Look([](CDialog& d) {
        CMenu* menu = d.GetMenuBar();
        ASSERT_NE(menu, nullptr);
        EXPECT_NE(menu->GetMenuState(ID_STYLE_AUTO, MF_BYCOMMAND) & MF_CHECKED, 0u);
        EXPECT_NE(menu->GetMenuState(ID_IKE_SETUP, MF_BYCOMMAND) & MF_GRAYED, 0u);
      })
      .PickMenuItem(ID_IKE_SETUP)  // greyed: refused
      .PickMenuItem(ID_STYLE_VPNA)
      .Look([](CDialog& d) { d.GetMenuBar()->CheckMenuRadioItem(ID_STYLE_AUTO, ID_STYLE_MANUAL, ID_STYLE_AUTO, MF_BYCOMMAND); })
      .Look([](CDialog& d) { d.Invalidate(); })
      .Look([](CDialog& d) {
        // The mark is back on VPN-A although it had been moved by hand, so painting takes the
        // style from the record and not from the menu's last state. The set-up item is usable in
        // this style.
        CMenu* menu = d.GetMenuBar();
        EXPECT_NE(menu->GetMenuState(ID_STYLE_VPNA, MF_BYCOMMAND) & MF_CHECKED, 0u);
        EXPECT_EQ(menu->GetMenuState(ID_IKE_SETUP, MF_BYCOMMAND) & MF_GRAYED, 0u);
      })
      .PickMenuItem(ID_STYLE_AUTO)
      .Click(IDC_BUTTON_DETAILS_CANCEL);
  Run();
  // The number is the id of the IKE set-up item, picked while it was greyed in Auto. The later
  // picks of VPN-A and Auto were carried out.
  EXPECT_THAT(Refused(), testing::ElementsAre(u"menu 32797"));
  EXPECT_EQ(data_.GetAutoSetupStyle(), AUTO_SETUP_STYLE_AUTO);
  std::vector<std::u16string> texts;
  for (const auto& op : backend_.Paintings())
    if (op.kind == mfc::PaintOp::Kind::Text) texts.push_back(op.text);
  // The page paints its title itself instead of using a control, so it is looked for among the
  // drawn texts.
  EXPECT_THAT(texts, testing::Contains(u"Secure Connection Details"));
}

}  // namespace
