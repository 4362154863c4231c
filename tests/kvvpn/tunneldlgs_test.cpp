// The Virtual Adapter Setup and Secure Routing Setup pages and the range dialog under a scripted
// user, on the policy manager of the service's own policy store. The pages are built with the
// step that shows them (2 and 3), as the wizard does.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aygshell/aygshell.h"
#include "kvvpn/dialoghelpers.h"
#include "kvvpn/resource.h"
#include "kvvpn/tunneldlgs.h"
#include "failing_store.h"
#include "policystore_fixture.h"
#include "q2vpnclient/clientutil.h"

namespace {

using mfc::SeenKind;

// Both texts are compared exactly by the range dialog test, but only as the beginning of the
// message on the adapter page, so a change of wording in either dialog has to be made here too.
constexpr const char16_t* kBadAddress =
    u"The \"IP Address\" specified is not valid.  Each byte in an IP Address is a number between 0 and 255.";
constexpr const char16_t* kBadMask =
    u"The \"Subnet Mask\" specified is not valid.  Each byte in an IP Address is a number between 0 and 255.";

// Looks a control up by id in what the back end recorded. A missing id adds a non-fatal failure
// and yields a static blank view, so the remaining checks of the test still run. The result
// otherwise points into `seen`, so the record has to outlive its use.
const mfc::ControlView& ViewIn(const mfc::Seen& seen, int id) {
  static const mfc::ControlView none{};
  for (const auto& control : seen.controls) {
    if (control.id == id) return control;
  }
  ADD_FAILURE() << "no control " << id;
  return none;
}

std::string Address(const IPAddress& address) { return IPAddressToCString(address).ToMultiByte(); }

// Each test queues the whole script first and then runs a page, because DoModal does not return
// until the script has ended the page. What is checked afterwards is the step left behind, the
// record, the policy manager and what the back end recorded.
class TunnelPagesTest : public clienttest::PolicyStoreTest {
 protected:
  void SetUp() override {
    PolicyStoreTest::SetUp();
    aygshell::ResetShell();
    clienttest::FillConnection(data_, "Office");  // adapter 10.9.8.7/255.255.255.0
    // With mode config off the from-server box starts unticked, so the first click in a script
    // turns it on.
    data_.SetModeConfigEnabled(false);
  }
  mfc::ScriptedUser& User() { return backend_.User(); }
  // Queues one entry for each byte of a dotted text into four controls with consecutive ids
  // starting at `first`. Splitting is on the dots alone, so bad input passes unchanged:
  // "255..255.0" types "255", "", "255" and "0". Returns the user so that a call can go on from
  // it.
  mfc::ScriptedUser& TypeBytes(mfc::ScriptedUser& user, int first, const std::string& dotted) {
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
      const std::size_t dot = dotted.find('.', at);
      const std::string part = dotted.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
      user.Type(first + i, CString(part.c_str()).str());
      // When no dot is left the position becomes the text's size, where substr still gives an
      // empty string; one past that would throw. A text with fewer than four parts therefore
      // leaves the last fields empty.
      at = dot == std::string::npos ? dotted.size() : dot + 1;
    }
    return user;
  }
  // The page changes `step` by reference, and the value left tells how it ended: 0 after Cancel or
  // Escape, 1 after Back and 4 after Finish.
  int RunAdapterPage(PolicyGuiData& data) {
    int step = 2;
    CVirtualAdapterSetupDlg page(data, manager_, step);
    page.DoModal();
    return step;
  }
  // As for the adapter page, but starting from 3, so Back leaves 2 here.
  int RunRoutingPage(PolicyGuiData& data) {
    int step = 3;
    CSecureRoutingSetupDlg page(data, manager_, step);
    page.DoModal();
    return step;
  }
  // Takes the back end as a parameter because several tests put a second one over the fixture's,
  // and the boxes are then recorded by that one. The texts come in the order in which they were
  // shown.
  std::vector<std::u16string> Messages(const mfc::HeadlessBackend& backend) const {
    std::vector<std::u16string> texts;
    for (const auto& box : backend.Record(SeenKind::MessageBox)) texts.push_back(box.text);
    return texts;
  }

  PolicyGuiData data_{TStringRef("")};
};

TEST_F(TunnelPagesTest, AdapterPageOpensWithTheRecordsValues) {
  User().Key(VK_ESCAPE);
  EXPECT_EQ(RunAdapterPage(data_), 0);
  // The record of the shown dialog is read after the page has closed; at(0) throws if no dialog
  // came up at all.
  const auto shown = backend_.Record(SeenKind::DialogShown).at(0);
  // The virtual adapter box is hidden yet still ticked, so its state has to be checked apart from
  // its visibility.
  EXPECT_FALSE(ViewIn(shown, IDC_CHECK_VIRTUAL_ADAPTER).visible);
  EXPECT_EQ(ViewIn(shown, IDC_CHECK_VIRTUAL_ADAPTER).checked, 1);
  EXPECT_EQ(ViewIn(shown, IDC_CHECK_FROM_SERVER).checked, 0);
  EXPECT_EQ(ViewIn(shown, IDC_BUTTON_ADAPTER_NEXT).text, u"Finish");
  const char16_t* bytes[] = {u"10", u"9", u"8", u"7", u"255", u"255", u"255", u"0"};
  // The eight texts hold the address in 0 to 3 and the mask in 4 to 7, so one loop compares byte i
  // of both.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ViewIn(shown, IDC_EDIT_ADAPTER_ADDRESS_1 + i).text, bytes[i]);
    EXPECT_EQ(ViewIn(shown, IDC_EDIT_ADAPTER_MASK_1 + i).text, bytes[4 + i]);
    EXPECT_TRUE(ViewIn(shown, IDC_EDIT_ADAPTER_ADDRESS_1 + i).enabled);
  }
}

TEST_F(TunnelPagesTest, FromServerBoxLocksTheAddressFields) {
  User()
      .Click(IDC_CHECK_FROM_SERVER)
      .Look([](CDialog& d) {
        // Samples of the locked group: the first address byte, the last mask byte and two further
        // controls given by id. The second click has to enable the address again.
        for (int id : {IDC_EDIT_ADAPTER_ADDRESS_1, IDC_EDIT_ADAPTER_MASK_1 + 3, IDC_STATIC_IP_ADDRESS, 1186})
          EXPECT_FALSE(d.GetDlgItem(id)->IsWindowEnabled()) << id;
      })
      .Click(IDC_CHECK_FROM_SERVER)
      .Look([](CDialog& d) { EXPECT_TRUE(d.GetDlgItem(IDC_EDIT_ADAPTER_ADDRESS_1)->IsWindowEnabled()); })
      .Key(VK_ESCAPE);
  RunAdapterPage(data_);
}

TEST_F(TunnelPagesTest, AdapterFinishChecksTheAddress) {
  const std::u16string rule = u"is not a valid address for the virtual adapter.";
  struct Case {
    std::string address, mask;
    bool fromServer;
    std::u16string message;  // empty: stored and finished
  } cases[] = {
      {"10.1.2.0", "255.255.255.0", false, u"\"10.1.2.0\" " + rule},
      {"10.1.2.1", "255.255.255.0", false, u""},
      {"0.1.2.3", "255.255.255.0", false, u"\"0.1.2.3\" " + rule},
      {"10.1.2.0", "255.255.0.0", false, u"\"10.1.2.0\" " + rule},
      {"10.1.2.0", "255.255.255.0", true, u""},  // from the server: no address rule
      {"10.1.2.256", "255.255.255.0", false, kBadAddress},
      {"10.1.02.1", "255.255.255.0", false, kBadAddress},
      {"10.1.2.1", "255..255.0", false, kBadMask},
  };
  for (const auto& c : cases) {
    // Every case gets a fresh back end and record, so no script entry, message or typed address
    // carries over. The policy manager is the fixture's and is shared by all cases.
    mfc::HeadlessBackend backend;
    PolicyGuiData data{TStringRef("")};
    clienttest::FillConnection(data, "Office");
    data.SetModeConfigEnabled(false);
    auto& user = backend.User();
    TypeBytes(user, IDC_EDIT_ADAPTER_ADDRESS_1, c.address);
    TypeBytes(user, IDC_EDIT_ADAPTER_MASK_1, c.mask);
    // The box is clicked after the typing because ticking it disables the address fields.
    if (c.fromServer) user.Click(IDC_CHECK_FROM_SERVER);
    user.Key(VK_RETURN);
    // A refused Finish leaves the page open, so the script needs Cancel to let DoModal return.
    if (!c.message.empty()) user.Click(IDC_BUTTON_ADAPTER_CANCEL);
    const int step = RunAdapterPage(data);
    const auto messages = Messages(backend);
    if (c.message.empty()) {
      EXPECT_TRUE(messages.empty()) << c.address;
      // An accepted page has to do three things together: move to step 4, put the typed values in
      // the record and store the connection under its name.
      EXPECT_EQ(step, 4) << c.address;
      EXPECT_EQ(Address(data.GetVirtualAdapterAddress()), c.address);
      EXPECT_EQ(Address(data.GetVirtualAdapterSubnetMask()), c.mask);
      EXPECT_EQ(data.GetModeConfigEnabled(), c.fromServer);
      EXPECT_TRUE(manager_.ConnectionExists(TStringRef("Office")));
    } else {
      ASSERT_EQ(messages.size(), 1u) << c.address;
      // Only the beginning is compared, as the address message may go on after the quoted address
      // and the common sentence.
      EXPECT_EQ(messages[0].substr(0, c.message.size()), c.message) << c.address;
      EXPECT_EQ(step, 0);
      // Cancel after the refusal must leave the address set by FillConnection, not the one that
      // was typed.
      EXPECT_EQ(Address(data.GetVirtualAdapterAddress()), "10.9.8.7");
    }
    // An accepted case has stored "Office" in the shared manager. Without the deletion the next
    // case would find that entry and pass its existence check without having stored anything. The
    // status is not checked, since a refused case leaves nothing to delete.
    StatusCode status = MSUCCESS;
    manager_.DeleteConnection(status, TStringRef("Office"));
  }
}

// Uses an address and mask that Finish refuses. Back must take them into the record without a
// message and lead to step 1, so that half-finished input is kept between pages.
TEST_F(TunnelPagesTest, AdapterBackSkipsTheChecks) {
  auto& user = User();
  TypeBytes(user, IDC_EDIT_ADAPTER_ADDRESS_1, "10.1.2.0");
  TypeBytes(user, IDC_EDIT_ADAPTER_MASK_1, "255.255.255.0");
  user.Click(IDC_BUTTON_ADAPTER_BACK);
  EXPECT_EQ(RunAdapterPage(data_), 1);
  EXPECT_TRUE(Messages(backend_).empty());
  EXPECT_EQ(Address(data_.GetVirtualAdapterAddress()), "10.1.2.0");
  EXPECT_FALSE(manager_.ConnectionExists(TStringRef("Office")));  // Back stores nothing
}

TEST_F(TunnelPagesTest, AdapterPageReadOnlyAndCancel) {
  data_.SetReadOnly(true);
  // The from-server box is disabled in a read-only record, so this click must change nothing,
  // while the Next button still works and leads to step 4.
  User().Click(IDC_CHECK_FROM_SERVER).Click(IDC_BUTTON_ADAPTER_NEXT);
  EXPECT_EQ(RunAdapterPage(data_), 4);
  const auto shown = backend_.Record(SeenKind::DialogShown).at(0);
  for (int id : {IDC_CHECK_FROM_SERVER, IDC_EDIT_ADAPTER_ADDRESS_1, IDC_EDIT_ADAPTER_MASK_1 + 3})
    EXPECT_FALSE(ViewIn(shown, id).enabled) << id;
  EXPECT_FALSE(data_.GetModeConfigEnabled());

  data_.SetReadOnly(false);
  // A second back end takes over from the fixture's for the second half, with an empty script and
  // record of its own, while data_ is carried on, now writable.
  mfc::HeadlessBackend backend;
  TypeBytes(backend.User(), IDC_EDIT_ADAPTER_ADDRESS_1, "10.1.2.1");
  backend.User().Click(IDC_CHECK_FROM_SERVER).Click(IDC_BUTTON_ADAPTER_CANCEL);
  EXPECT_EQ(RunAdapterPage(data_), 0);
  // Both the typed address and the ticked box have to be dropped by Cancel.
  EXPECT_EQ(Address(data_.GetVirtualAdapterAddress()), "10.9.8.7");
  EXPECT_FALSE(data_.GetModeConfigEnabled());
}

TEST_F(TunnelPagesTest, RoutingPageShowsTheAdapterRowFirst) {
  User().Key(VK_ESCAPE);
  EXPECT_EQ(RunRoutingPage(data_), 0);
  const auto shown = backend_.Record(SeenKind::DialogShown).at(0);
  EXPECT_THAT(ViewIn(shown, IDC_LIST_SUBNETS).items,
              testing::ElementsAre(u"(10.9.8.0\t255.255.255.0)", u"10.1.0.0\t255.255.0.0", u"10.2.3.4\t255.255.255.255"));
  EXPECT_FALSE(ViewIn(shown, IDC_CHECK_SPLIT_TUNNEL).visible);
  EXPECT_FALSE(ViewIn(shown, IDC_BUTTON_SUBNET_DELETE).enabled);
}

TEST_F(TunnelPagesTest, NewRangesAreStoredInReverseRowOrder) {
  // Switching the adapter off removes its row, and the empty list removes the record's ranges, so
  // the page starts with no rows.
  data_.SetVirtualAdapterEnabled(false);
  MStringList none;
  data_.SetTunnelSubnets(none);
  auto& user = User();
  // A: the network question, answered Yes.
  user.Click(IDC_BUTTON_SUBNET_NEW);
  TypeBytes(user, IDC_EDIT_RANGE_ADDRESS_1, "10.1.2.3").Click(IDC_BUTTON_RANGE_OK).Answer(IDYES);
  // B: the dialog takes a mask of any four bytes (the store then refuses one whose bits are not
  // contiguous: Finish shows its error and the page stays, to be cancelled).
  user.Click(IDC_BUTTON_SUBNET_NEW);
  TypeBytes(user, IDC_EDIT_RANGE_ADDRESS_1, "172.0.5.0");
  TypeBytes(user, IDC_EDIT_RANGE_MASK_1, "255.0.255.0").Key(VK_RETURN);
  // C.
  user.Click(IDC_BUTTON_SUBNET_NEW);
  TypeBytes(user, IDC_EDIT_RANGE_ADDRESS_1, "192.168.7.0").Key(VK_RETURN);
  // The click on Finish is refused by the store and keeps the page open; Cancel then ends it,
  // which is why the step is 0 below.
  user.Click(IDC_BUTTON_ROUTING_FINISH).Click(IDC_BUTTON_ROUTING_CANCEL);
  EXPECT_EQ(RunRoutingPage(data_), 0);
  EXPECT_THAT(Messages(backend_),
              testing::ElementsAre(u"For subnet 255.255.255.0, the IP address will be stored as 10.1.2.0.\n\nContinue?",
                                   std::u16string(u"The secure connection could not be saved.\n(Error: -13) ") + GetStatusText(-13)));
  // The ranges are in the record although the page ended with Cancel, because the refused Finish
  // had already written them there. They were entered as A, B, C and are held as C, B, A.
  EXPECT_EQ(List(data_.GetTunnelSubnets()),
            (std::vector<std::string>{"192.168.7.0:255.255.255.0", "172.0.5.0:255.0.255.0", "10.1.2.0:255.255.255.0"}));
  EXPECT_EQ(data_.GetTunnelCriteria(), 1u);

  // Opening again shows them in the stored order.
  mfc::HeadlessBackend backend;
  backend.User().Key(VK_ESCAPE);
  RunRoutingPage(data_);
  EXPECT_THAT(ViewIn(backend.Record(SeenKind::DialogShown).at(0), IDC_LIST_SUBNETS).items,
              testing::ElementsAre(u"192.168.7.0\t255.255.255.0", u"172.0.5.0\t255.0.255.0", u"10.1.2.0\t255.255.255.0"));
}

// Runs the range dialog on its own, without the routing page. In each case OK must bring exactly
// one message and leave the dialog open, so a byte error must not be followed by the network
// question.
TEST_F(TunnelPagesTest, RangeDialogRefusesAndAsks) {
  struct Case {
    std::string address, mask;
    std::u16string message;
  } cases[] = {
      {"10.1.2.300", "255.255.255.0", kBadAddress},
      {"10.1.2.3", "255.255.256.0", kBadMask},
      {"10.1.2.3", "255.255.255.0", u"For subnet 255.255.255.0, the IP address will be stored as 10.1.2.0.\n\nContinue?"},
  };
  for (const auto& c : cases) {
    mfc::HeadlessBackend backend;
    auto& user = backend.User();
    TypeBytes(user, IDC_EDIT_RANGE_ADDRESS_1, c.address);
    TypeBytes(user, IDC_EDIT_RANGE_MASK_1, c.mask);
    // The same script serves all three cases. Afterwards the last address byte must read as typed,
    // "300" or "3": answering No must not put the network address into the field.
    user.Click(IDC_BUTTON_RANGE_OK).Answer(IDNO).Look([&](CDialog& d) {
      EXPECT_FALSE(d.Ended());
      EXPECT_EQ(d.GetDlgItem(IDC_EDIT_RANGE_ADDRESS_1 + 3)->Text(), CString(c.address.substr(c.address.rfind('.') + 1).c_str()).str());
    });
    user.Key(VK_ESCAPE);
    CIPAddressRangeDlg range;
    EXPECT_EQ(range.DoModal(), IDCANCEL);
    EXPECT_THAT(Messages(backend), testing::ElementsAre(c.message)) << c.address;
  }
}

TEST_F(TunnelPagesTest, DuplicateIsFoundOnTheAddressColumnOnly) {
  data_.SetVirtualAdapterEnabled(false);
  MStringList subnets;
  subnets.Add(TStringRef("10.0.0.0:255.255.0.0"));
  data_.SetTunnelSubnets(subnets);
  auto& user = User();
  user.Click(IDC_BUTTON_SUBNET_NEW);
  TypeBytes(user, IDC_EDIT_RANGE_ADDRESS_1, "10.0.0.0");
  TypeBytes(user, IDC_EDIT_RANGE_MASK_1, "255.0.0.0").Key(VK_RETURN);
  // Escape closes the range dialog that came up again after the message; only then does the click
  // on Finish reach the routing page.
  user.Key(VK_ESCAPE).Click(IDC_BUTTON_ROUTING_FINISH);
  EXPECT_EQ(RunRoutingPage(data_), 4);
  EXPECT_THAT(Messages(backend_), testing::ElementsAre(u"An entry with same address range already exist."));
  // The dialog came again holding the values entered.
  const auto shown = backend_.Record(SeenKind::DialogShown);
  // Three dialogs are expected: the page, the range dialog and the range dialog again. The
  // assertion guards the index 2 used below.
  ASSERT_EQ(shown.size(), 3u);
  // The typed mask has 0 in its second byte where a new dialog starts with 255, so this tells kept
  // input from the initial values.
  EXPECT_EQ(ViewIn(shown[2], IDC_EDIT_RANGE_MASK_1 + 1).text, u"0");
  EXPECT_EQ(List(data_.GetTunnelSubnets()), std::vector<std::string>{"10.0.0.0:255.255.0.0"});
}

// With the record's ranges removed, the adapter's row 0 is the only one. Finish must still ask for
// a subnet and keep the page, which Back then leaves with step 2.
TEST_F(TunnelPagesTest, TheAdapterRowCannotBeChangedAndCountsForNoSubnet) {
  MStringList none;
  data_.SetTunnelSubnets(none);
  User()
      .Select(IDC_LIST_SUBNETS, 0)
      .Look([](CDialog& d) { EXPECT_FALSE(d.GetDlgItem(IDC_BUTTON_SUBNET_DELETE)->IsWindowEnabled()); })
      .DoubleClick(IDC_LIST_SUBNETS, 0)  // opens no range dialog
      .Click(IDC_BUTTON_ROUTING_FINISH)
      .Click(IDC_BUTTON_ROUTING_BACK);
  EXPECT_EQ(RunRoutingPage(data_), 2);
  EXPECT_THAT(Messages(backend_),
              testing::ElementsAre(u"At least one subnet is required for \"Specified IP address ranges\" criteria."));
  // One dialog in all proves that the double click on the adapter row opened no range dialog.
  EXPECT_EQ(backend_.Record(SeenKind::DialogShown).size(), 1u);
  EXPECT_TRUE(List(data_.GetTunnelSubnets()).empty());
}

TEST_F(TunnelPagesTest, EditAndDeleteRows) {
  User()
      .DoubleClick(IDC_LIST_SUBNETS, 1)
      .Look([](CDialog& d) { EXPECT_EQ(d.GetDlgItem(IDC_EDIT_RANGE_MASK_1 + 1)->Text(), u"255"); })
      .Type(IDC_EDIT_RANGE_ADDRESS_1 + 1, u"7")
      .Key(VK_RETURN)
      .Select(IDC_LIST_SUBNETS, 2)
      .Click(IDC_BUTTON_SUBNET_DELETE)
      .Answer(IDNO)
      .Click(IDC_BUTTON_SUBNET_DELETE)
      .Answer(IDYES)
      .Click(IDC_CHECK_SPLIT_TUNNEL)
      .Click(IDC_BUTTON_ROUTING_FINISH);
  EXPECT_EQ(RunRoutingPage(data_), 4);
  // Only the edited range is left; the adapter row is shown in the list but never written to the
  // record.
  EXPECT_EQ(List(data_.GetTunnelSubnets()), std::vector<std::string>{"10.7.0.0:255.255.0.0"});
  EXPECT_THAT(Messages(backend_), testing::ElementsAre(u"Are you sure you want to delete this item?",
                                                       u"Are you sure you want to delete this item?"));
  EXPECT_FALSE(data_.GetSplitTunnel());  // the box is hidden: a click never reaches it
  EXPECT_TRUE(manager_.ConnectionExists(TStringRef("Office")));
}

// A changed row whose address holds host bits: Yes to the question stores the network address.
TEST_F(TunnelPagesTest, EditedRowAnsweredYesKeepsTheNetworkAddress) {
  User()
      .DoubleClick(IDC_LIST_SUBNETS, 1)
      .Type(IDC_EDIT_RANGE_ADDRESS_1 + 1, u"7")
      .Type(IDC_EDIT_RANGE_ADDRESS_1 + 3, u"9")
      .Key(VK_RETURN)
      .Answer(IDYES)
      .Look([](CDialog& d) {
        // Checking the template first makes sure that the range dialog has closed and that the
        // list belongs to the routing page.
        EXPECT_EQ(d.Template().id, static_cast<UINT>(IDD_SECURE_ROUTING_SETUP));
        EXPECT_EQ(static_cast<CListCtrl*>(d.GetDlgItem(IDC_LIST_SUBNETS))->GetItemText(1, 0).str(), u"10.7.0.0");
      })
      .Click(IDC_BUTTON_ROUTING_FINISH);
  EXPECT_EQ(RunRoutingPage(data_), 4);
  EXPECT_THAT(Messages(backend_),
              testing::ElementsAre(u"For subnet 255.255.0.0, the IP address will be stored as 10.7.0.0.\n\nContinue?"));
  EXPECT_THAT(List(data_.GetTunnelSubnets()), testing::Contains("10.7.0.0:255.255.0.0"));
}

TEST_F(TunnelPagesTest, RoutingPageReadOnlyAndCancel) {
  data_.SetReadOnly(true);
  User().Click(IDC_BUTTON_SUBNET_NEW).Click(IDC_BUTTON_ROUTING_FINISH);
  EXPECT_EQ(RunRoutingPage(data_), 4);
  // Of the two clicks only the one on New is refused; Finish is accepted and goes on to step 4
  // with the ranges unchanged.
  EXPECT_EQ(backend_.Record(SeenKind::Refused).size(), 1u);
  EXPECT_EQ(List(data_.GetTunnelSubnets()), (std::vector<std::string>{"10.1.0.0:255.255.0.0", "10.2.3.4:255.255.255.255"}));

  data_.SetReadOnly(false);
  mfc::HeadlessBackend backend;
  // The deletion is confirmed but the page is cancelled, so the row leaves the list while the
  // record keeps both ranges.
  backend.User().Select(IDC_LIST_SUBNETS, 1).Click(IDC_BUTTON_SUBNET_DELETE).Answer(IDYES).Click(IDC_BUTTON_ROUTING_CANCEL);
  EXPECT_EQ(RunRoutingPage(data_), 0);
  EXPECT_EQ(List(data_.GetTunnelSubnets()), (std::vector<std::string>{"10.1.0.0:255.255.0.0", "10.2.3.4:255.255.255.255"}));
}

// Finish on either page when the store refuses the write: the store's error over the page, which
// stays open with the step unchanged; its Cancel then ends the wizard.
TEST_F(TunnelPagesTest, FinishWhoseWriteFailsShowsTheStoresErrorAndKeepsThePage) {
  // The failing store wraps the fixture's own. The raw pointer is kept to set the rule and read
  // the count later, so it relies on the manager holding its reference until the test ends.
  auto* failing = new kvvpntest::FailingStore(TRefPointer<C_PolicyStoreBase>(store_.Get()));
  manager_.AttachPolicyStore(TRefPointer<C_PolicyStoreBase>(failing));
  // rfind with position 0 tests for a prefix, so inserts whose name begins with "Office" fail and
  // others are not affected.
  failing->FailInserts([](const std::string& name) { return name.rfind("Office", 0) == 0; });
  const std::u16string failed = std::u16string(u"The secure connection could not be saved.\n(Error: -3) ") + GetStatusText(-3);
  for (const bool adapterPage : {true, false}) {
    SCOPED_TRACE(adapterPage ? "adapter page" : "routing page");
    mfc::HeadlessBackend backend;
    const UINT page = adapterPage ? IDD_VIRTUAL_ADAPTER_SETUP : IDD_SECURE_ROUTING_SETUP;
    backend.User()
        .Click(adapterPage ? IDC_BUTTON_ADAPTER_NEXT : IDC_BUTTON_ROUTING_FINISH)
        .Look([page](CDialog& d) {
          EXPECT_FALSE(d.Ended());
          EXPECT_EQ(d.Template().id, page);
        })
        .Click(adapterPage ? IDC_BUTTON_ADAPTER_CANCEL : IDC_BUTTON_ROUTING_CANCEL);
    EXPECT_EQ(adapterPage ? RunAdapterPage(data_) : RunRoutingPage(data_), 0);
    // Shows that the script ran to its end, so the page really stayed open for the check and the
    // Cancel after the refused Finish.
    EXPECT_TRUE(backend.User().Done());
    EXPECT_EQ(Messages(backend), std::vector<std::u16string>{failed});
    EXPECT_FALSE(manager_.ConnectionExists(TStringRef("Office")));
  }
  // Ties the messages to refused inserts; the number of inserts a Finish tries is left open.
  EXPECT_GT(failing->FailedInserts(), 0);
}

TEST_F(TunnelPagesTest, HelpTopicsAndTitles) {
  // One script serves both pages: the first Escape ends the adapter page and the rest waits for
  // the routing page. Invalidate makes each page paint, since the titles are checked among the
  // painted texts and not among the controls.
  User().Help().Look([](CDialog& d) { d.Invalidate(); }).Key(VK_ESCAPE).Help().Look([](CDialog& d) { d.Invalidate(); }).Key(VK_ESCAPE);
  RunAdapterPage(data_);
  RunRoutingPage(data_);
  std::vector<std::u16string> topics;
  for (const auto& seen : backend_.Record(SeenKind::Shell))
    if (seen.shell == mfc::ShellEvent::HelpTopic) topics.push_back(seen.text);
  EXPECT_THAT(topics, testing::ElementsAre(u"file:VPNClient.htm#VirtualAdaptorSetup", u"file:VPNClient.htm#SpecifiedIP"));
  std::vector<std::u16string> texts;
  for (const auto& op : backend_.Paintings())
    if (op.kind == mfc::PaintOp::Kind::Text) texts.push_back(op.text);
  // A superset is asked for because the pages may paint other texts as well, whereas the help
  // topics above must match exactly and in order.
  EXPECT_THAT(texts, testing::IsSupersetOf({u"Virtual Adapter setup", u"Secure tunnel criteria"}));
}

}  // namespace
