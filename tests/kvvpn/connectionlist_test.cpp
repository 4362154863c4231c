// The main dialog's connection list commands under a scripted user, on the policy manager of the
// service's own policy store: the connection wizard and its name test, new, edit and delete, the
// secure-connection files (checked by xmllint) and the update of the default configuration with
// each of its failures.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aygshell/aygshell.h"
#include "failing_store.h"
#include "kvvpn/connectionlist.h"
#include "kvvpn/dialoghelpers.h"
#include "kvvpn/mainresource.h"
#include "kvvpn/q2vpnclientdlg.h"
#include "kvvpn/resource.h"
#include "mlib/bytearraystream.h"
#include "policystore_fixture.h"
#include "q2vpnclient/clientutil.h"

namespace {

using listcommands::ConnectionListView;
using mfc::SeenKind;

// The expected texts are compared whole with what the message boxes showed, so any change of
// wording or spacing in the commands, such as the two spaces before "Please", fails the tests.
constexpr const char16_t* kDuplicate = u"A connection with same name already exists.  Please rename the connection.";
constexpr const char16_t* kDefaultsOutOfDate =
    u"You must select \"Update Default Configuration\" from Tools menu before proceeding";
// Ends an import of secure connections that succeeded. The full import ends with kReEnterShared
// instead, which leaves out the group password.
constexpr const char16_t* kReEnter =
    u"Please note that in order to establish a tunnel with the imported secure connections, you need to re-enter the "
    u"shared secret or group password for each of them.";
constexpr const char16_t* kReEnterShared =
    u"Please note that in order to establish a tunnel with the imported secure connections, you need to re-enter the "
    u"shared secret for each of them.";
constexpr const char16_t* kUpdateQuestion =
    u"This operation updates all existing secure connections. These connections and all new connections will use the "
    u"updated default configuration information.\nDo you want to continue?";
// The rule whose absence marks the stored defaults as out of date. MakeDefaultsOutOfDate() erases
// it and asserts that the policy manager notices.
constexpr const char* kCESRule = "IPSec IKE CES NATT Port Bypass Rule";

std::string Utf8(const std::u16string& text) { return CString(text.c_str()).ToMultiByte(); }

// Gives each test a store with two connections of known secrets and a list box filled from it. The
// commands run on View(), while the user's steps are queued beforehand on backend_ or on a
// HeadlessBackend made in the test. The backend made last is the one that plays its script and
// records the boxes and pages, so a test reads its results from that one.
class ListCommandsTest : public clienttest::PolicyStoreTest {
 protected:
  // The base comes first because Host() and manager_ are used right after it. The connections are
  // stored before Fill(), which takes the names from the store.
  void SetUp() override {
    PolicyStoreTest::SetUp();
    aygshell::ResetShell();
    // The program's folder: the test binary runs as "\Windows\<name>".
    std::filesystem::create_directories(Host("/Windows"));
    // Each test works on its own copy of the defaults, so a test may remove or overwrite this file
    // without touching the source. The update looks for it under exactly this name in the
    // program's folder.
    std::filesystem::copy_file(clienttest::DefaultPolicyFile(), Host("/Windows/VPNClientDefault.xml"));
    Store("Office", "office secret");
    Store("R&D", "lab secret");
    Fill();
  }

  // Wires a command to the fixture. Both callbacks count their calls, so a test can tell a rebuild
  // asked for by a command from its own direct call of Fill(), which leaves fills_ alone. The
  // callbacks capture this, so a view must not outlive the fixture.
  ConnectionListView View() {
    return ConnectionListView{owner_, list_, manager_, [this] {
                                ++fills_;
                                Fill();
                              },
                              [this] { ++selChanges_; }};
  }
  // The main dialog's rebuild: "New Connection..." and the names, each inserted at index 1.
  void Fill() {
    // Inserting each name at index 1 turns the store's order round: names A, B give "New
    // Connection...", B, A. Tests therefore look an entry up with IndexOf() instead of assuming
    // its place. ResetContent() also drops the selection, so a command that rebuilds the list has
    // to set it again.
    list_.ResetContent();
    list_.InsertString(0, u"New Connection...");
    MStringList names;
    StatusCode status = MSUCCESS;
    manager_.GetConnectionNames(status, names);
    for (auto it = names.Begin(); !(it == names.End()); ++it) list_.InsertString(1, TStringToCString(*it));
  }
  // Writes through the policy manager, as the commands do. The secret and the gateway are set
  // after FillConnection() so that the values given here are the ones stored. ASSERT_EQ leaves
  // only this function: a failed write is reported with the name, but the calling test runs on.
  void Store(const char* name, const char* secret, std::uint8_t gatewayLast = 10) {
    PolicyGuiData data(TStringRef(""));
    clienttest::FillConnection(data, name);
    data.SetSharedSecret(TStringRef(secret));
    data.SetGatewayAddress(IPAddress(203, 0, 113, gatewayLast));
    StatusCode status = MSUCCESS;
    ASSERT_EQ(manager_.WriteToPolicyStore(status, data), MSUCCESS) << name;
  }
  // The name given to the constructor selects the connection to read. A failed read is reported,
  // yet the object is still returned, so callers need no null check.
  std::unique_ptr<PolicyGuiData> Read(const std::string& name) {
    auto data = std::make_unique<PolicyGuiData>(TStringRef(name.c_str()));
    StatusCode status = MSUCCESS;
    EXPECT_EQ(manager_.ReadFromPolicyStore(status, *data), MSUCCESS) << name;
    return data;
  }
  // Reads the store anew on each call, so it shows what was really saved and not what a page or a
  // list entry holds.
  std::string Secret(const std::string& name) { return Read(name)->GetSharedSecret().CStr(); }
  std::string Gateway(const std::string& name) { return Utf8(IPAddressToCString(Read(name)->GetGatewayAddress()).str()); }
  bool Exists(const std::string& name) { return manager_.ConnectionExists(TStringRef(name.c_str())); }
  std::vector<std::string> StoredNames() {
    MStringList names;
    StatusCode status = MSUCCESS;
    manager_.GetConnectionNames(status, names);
    return List(names);
  }
  int IndexOf(const char16_t* name) const { return list_.FindStringExact(-1, name); }
  void SelectName(const char16_t* name) { list_.SetCurSel(IndexOf(name)); }
  static std::vector<std::u16string> Messages(const mfc::HeadlessBackend& backend) {
    std::vector<std::u16string> texts;
    for (const auto& box : backend.Record(SeenKind::MessageBox)) texts.push_back(box.text);
    return texts;
  }
  std::vector<std::u16string> Messages() const { return Messages(backend_); }
  // Counts by template, so a second opening of the same page shows up as 2 and a surrounding main
  // dialog does not disturb the count.
  static int PagesOpened(const mfc::HeadlessBackend& backend, UINT templateId) {
    int count = 0;
    for (const auto& seen : backend.Record(SeenKind::DialogOpened)) count += seen.templateId == templateId ? 1 : 0;
    return count;
  }
  // Back to the two connections of the start, with the list rebuilt.
  void ResetConnections() {
    // StoredNames() returns a copy of the names, so deleting connections inside the loop cannot
    // upset the iteration.
    for (const std::string& name : StoredNames()) {
      StatusCode status = MSUCCESS;
      manager_.DeleteConnection(status, TStringRef(name.c_str()));
    }
    Store("Office", "office secret");
    Store("R&D", "lab secret");
    Fill();
    // Fill() above does not touch the counters, but earlier rows of a table may have. Only
    // selChanges_ starts again from 0 here; fills_ goes on counting through the test.
    selChanges_ = 0;
  }
  mfc::ScriptedUser& User() { return backend_.User(); }
  // Fills the details page of a new connection and presses Finish.
  static mfc::ScriptedUser& TypeNewConnection(mfc::ScriptedUser& user, const std::u16string& name) {
    // These calls only queue steps; they are played once a command opens the page, so the script
    // has to be written before the command is called.
    user.Type(IDC_EDIT_CONNECTION_NAME, name);
    const char16_t* bytes[] = {u"198", u"51", u"100", u"7"};
    // The four byte fields are addressed as consecutive ids: i = 0 types "198" into the first and
    // i = 3 types "7" into the fourth. The resource ids must stay in sequence for this.
    for (int i = 0; i < 4; ++i) user.Type(IDC_EDIT_GATEWAY_1 + i, bytes[i]);
    return user.Type(IDC_COMBO_IDENTITY, u"vpn@lab").Type(IDC_EDIT_SHARED_SECRET, u"new secret").Click(IDC_BUTTON_DETAILS_FINISH);
  }
  mfc::ScriptedUser& TypeNewConnection(const std::u16string& name) { return TypeNewConnection(User(), name); }
  // Turns a whole connection into text, so two of them can be compared in one step instead of
  // field by field.
  std::string Export(const PolicyGuiData& data) {
    ExpandingByteArrayOutputStream out;
    EXPECT_EQ(ExportSecureConnectionXML(data, out, true), MSUCCESS);
    return std::string(reinterpret_cast<const char*>(out.GetByteArray().Data()), out.GetByteArray().Size());
  }
  bool XmllintAccepts(const std::string& hostPath) {
    // xmllint exits with 0 when the file is well formed; --noout keeps it from printing the
    // document. A missing file or a missing xmllint also gives false. The quotes let the path hold
    // spaces, but it must not hold a single quote itself.
    const std::string command = "xmllint --noout '" + hostPath + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
  }
  void WriteFile(const std::string& devicePath, const std::string& text) {
    std::ofstream(Host(devicePath), std::ios::binary) << text;
  }
  void MakeDefaultsOutOfDate() {
    // Goes straight to the store's container, past the policy manager. The assertion makes sure
    // that the manager really sees the change, since otherwise the tests built on it would prove
    // nothing.
    store_->GetSARuleContainer().Erase(TStringRef(kCESRule));
    ASSERT_TRUE(manager_.DefaultsNeedUpdate());
  }
  // Every object name of the store, to see that nothing changed.
  std::vector<std::string> AllNames() { return NamesHolding(""); }

  CWnd owner_;
  CListBox list_;
  int fills_ = 0;
  int selChanges_ = 0;
};

// ---- the wizard and its name test

TEST_F(ListCommandsTest, WizardRefusesAnotherConnectionsNameIgnoringCaseAndOpensThePageAgain) {
  using Names = std::vector<std::string>;
  // stored holds the names expected afterwards, in sorted order. In the last row Office is to
  // become "r&D", which clashes with R&D, so it ends as "Second" and the store holds R&D and
  // Second. In the row that types "OFFICE" over Office the only match is the entry being edited,
  // so no message appears.
  struct Case {
    const char16_t* selected;  // null: "New Connection..."
    std::u16string typed;
    bool duplicate;  // then the page opens again and "Second" is typed
    Names stored;
  } cases[] = {
      {nullptr, u"Office", true, {"Office", "R&D", "Second"}},
      {nullptr, u"office", true, {"Office", "R&D", "Second"}},
      {nullptr, u"r&d", true, {"Office", "R&D", "Second"}},
      // The list's first entry is no connection's name: a connection of that name could never be edited.
      {nullptr, u"New Connection...", true, {"Office", "R&D", "Second"}},
      {nullptr, u"new CONNECTION...", true, {"Office", "R&D", "Second"}},
      {nullptr, u"Lab", false, {"Lab", "Office", "R&D"}},
      {nullptr, u"Caf\u00e9 \"A\" <B>", false, {"Caf\xc3\xa9 \"A\" <B>", "Office", "R&D"}},
      {u"Office", u"Office", false, {"Office", "R&D"}},  // the entry's own index does not count
      {u"Office", u"OFFICE", false, {"OFFICE", "R&D"}},
      {u"Office", u"r&D", true, {"R&D", "Second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.typed));
    ResetConnections();
    mfc::HeadlessBackend backend;
    // The commands work on the list's current selection, so it is set before the script is played.
    // Index 0 stands for a new connection.
    list_.SetCurSel(c.selected != nullptr ? IndexOf(c.selected) : 0);
    // Kept because an edited connection must turn up again at this very index.
    const int selected = list_.GetCurSel();
    // The page of an existing connection opens with its stored values, so typing the name is
    // enough there. A new connection needs the whole page filled in.
    if (c.selected != nullptr)
      backend.User().Type(IDC_EDIT_CONNECTION_NAME, c.typed).Click(IDC_BUTTON_DETAILS_FINISH);
    else
      TypeNewConnection(backend.User(), c.typed);
    if (c.duplicate) {
      // These steps are played on the second page, after the duplicate message. The refused name
      // must still be in its field so that the user can amend it, and the other fields must have
      // survived too, since the script retypes only the name before Finish.
      backend.User()
          .Look([&](CDialog& page) {
            CString shown;
            page.GetDlgItemText(IDC_EDIT_CONNECTION_NAME, shown);
            EXPECT_EQ(shown.str(), c.typed);
          })
          .Type(IDC_EDIT_CONNECTION_NAME, u"Second")
          .Click(IDC_BUTTON_DETAILS_FINISH);
    }
    if (c.selected != nullptr)
      listcommands::EditConnection(View());
    else
      listcommands::OnDoubleClick(View());
    // A script with steps left over would mean that the wizard ended earlier than expected.
    EXPECT_TRUE(backend.User().Done());
    EXPECT_EQ(PagesOpened(backend, IDD_CONNECTION_DETAILS), c.duplicate ? 2 : 1);
    EXPECT_EQ(Messages(backend), c.duplicate ? std::vector<std::u16string>{kDuplicate} : std::vector<std::u16string>{});
    Names stored = StoredNames();
    // The store's order is not part of what is tested, so the names are sorted to match the table.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, c.stored);
    // The refused name overwrote nothing.
    EXPECT_EQ(Secret("R&D"), "lab secret");
    // Only checked for new connections: the edit rows may have renamed Office, for example to
    // "Second", and reading it under the old name would then fail.
    if (c.selected == nullptr) {
      EXPECT_EQ(Secret("Office"), "office secret");
    }
    // The list: a new name at the end, selected; an edited one in its place.
    const std::u16string shown = c.duplicate ? u"Second" : c.typed;
    // A new name is appended, unlike in Fill(), which inserts at index 1. With three entries
    // before the command it is expected at index 3, while an edited entry keeps its index.
    const int at = c.selected != nullptr ? selected : list_.GetCount() - 1;
    ASSERT_LT(at, list_.GetCount());
    EXPECT_EQ(list_.Items()[static_cast<std::size_t>(at)], shown);
    EXPECT_EQ(list_.GetCurSel(), at);
    // Adding an entry moves the selection and reports it once. Replacing an edited entry leaves
    // the selection where it was and reports nothing.
    EXPECT_EQ(selChanges_, c.selected != nullptr ? 0 : 1);
  }
}

TEST_F(ListCommandsTest, NewConnectionThroughTheWizardIsStoredAndReadBackEqual) {
  PolicyGuiData data(TStringRef(""));
  list_.SetCurSel(0);
  TypeNewConnection(u"Lab");
  // The wizard fills the object passed in as well as the store, which is why the two can be
  // compared below.
  ASSERT_TRUE(listcommands::RunConnectionWizard(View(), data));
  EXPECT_STREQ(data.GetConnectionName().CStr(), "Lab");
  EXPECT_EQ(data.GetIdentityType(), 3);  // a text with '@'
  EXPECT_EQ(Export(*Read("Lab")), Export(data));
  EXPECT_EQ(Secret("Lab"), "new secret");
  // The soft input panel is down when the wizard ends.
  EXPECT_FALSE(aygshell::InputPanelUp());
}

TEST_F(ListCommandsTest, WizardEndsOnCancelAndWhenThePageCannotRun) {
  list_.SetCurSel(0);
  PolicyGuiData data(TStringRef(""));
  User().Type(IDC_EDIT_CONNECTION_NAME, u"Lab").Click(IDC_BUTTON_DETAILS_CANCEL);
  EXPECT_FALSE(listcommands::RunConnectionWizard(View(), data));
  // No script left: the page ends at once (-1) and the wizard ends as cancelled.
  EXPECT_FALSE(listcommands::RunConnectionWizard(View(), data));
  EXPECT_FALSE(Exists("Lab"));
  // The page that could not run was opened too, and just once: the wizard did not go on opening it
  // in a loop.
  EXPECT_EQ(PagesOpened(backend_, IDD_CONNECTION_DETAILS), 2);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(ListCommandsTest, NewEditAndDeleteWaitForTheDefaultsToBeUpdated) {
  MakeDefaultsOutOfDate();
  // With a connection selected, edit and delete would have something to work on, so the message
  // below can only come from the check of the defaults.
  SelectName(u"Office");
  const std::vector<std::string> before = AllNames();
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have three different types and the braced list could not be looped over. The double-click case
  // stands last because it moves the selection to index 0, while the first two need Office
  // selected.
  for (auto command : {+[](const ConnectionListView& v) { listcommands::EditConnection(v); },
                       +[](const ConnectionListView& v) { listcommands::DeleteConnection(v); },
                       +[](const ConnectionListView& v) {
                         v.list.SetCurSel(0);
                         listcommands::OnDoubleClick(v);
                       }}) {
    mfc::HeadlessBackend backend;
    // Emptied for each command, so that the log line found below was written by this command and
    // not by the one before.
    ClearAppLog();
    command(View());
    EXPECT_EQ(Messages(backend), std::vector<std::u16string>{kDefaultsOutOfDate});
    EXPECT_EQ(backend.Record(SeenKind::MessageBox).at(0).caption, u"Kestrova VPN");
    EXPECT_TRUE(backend.Record(SeenKind::DialogOpened).empty());
    EXPECT_TRUE(AppLogged("Policy store defaults need to be updated"));
  }
  EXPECT_EQ(AllNames(), before);
  // The file commands make no such check.
  mfc::HeadlessBackend backend;
  backend.User().ChooseFile(u"\\out.xml");
  // Run while the defaults are still out of date, so the file that appears shows that the export
  // is not held back.
  listcommands::ExportConnections(View(), false);
  EXPECT_TRUE(std::filesystem::exists(Host("/out.xml")));
}

TEST_F(ListCommandsTest, EditAsksForASelectionWarnsOfReadOnlyAndRenamesTheEntry) {
  list_.SetCurSel(-1);
  listcommands::EditConnection(View());
  EXPECT_EQ(Messages(), std::vector<std::u16string>{u"Please select a connection entry and then press Edit"});

  // Read-only: the warning, then the wizard; Finish stores the connection unchanged.
  auto office = Read("Office");
  // The flag is set on a copy read from the store and takes effect only once that copy is written
  // back.
  office->SetReadOnly(true);
  StatusCode status = MSUCCESS;
  ASSERT_EQ(manager_.WriteToPolicyStore(status, *office), MSUCCESS);
  SelectName(u"Office");
  mfc::HeadlessBackend readOnly;
  // Nothing is typed: Finish alone has to be enough, because the page already holds the stored
  // values.
  readOnly.User().Click(IDC_BUTTON_DETAILS_FINISH);
  listcommands::EditConnection(View());
  EXPECT_EQ(Messages(readOnly), std::vector<std::u16string>{
                                    u"This is a read-only policy.  You will not be allowed to save changes to this policy"});
  EXPECT_EQ(PagesOpened(readOnly, IDD_CONNECTION_DETAILS), 1);
  EXPECT_EQ(Secret("Office"), "office secret");

  // A rename replaces the entry in its place.
  SelectName(u"R&D");
  const int at = list_.GetCurSel();
  const std::size_t count = list_.Items().size();
  mfc::HeadlessBackend rename;
  rename.User().Type(IDC_EDIT_CONNECTION_NAME, u"Research").Click(IDC_BUTTON_DETAILS_FINISH);
  listcommands::EditConnection(View());
  EXPECT_EQ(list_.Items().size(), count);
  EXPECT_EQ(list_.Items()[static_cast<std::size_t>(at)], u"Research");
  EXPECT_EQ(list_.GetCurSel(), at);
  EXPECT_FALSE(Exists("R&D"));
  EXPECT_EQ(Secret("Research"), "lab secret");
  // At least two records are needed, one for setting the wait cursor and one for taking it away.
  // The last must be 0, the arrow, or the user would be left with the wait cursor.
  const auto cursor = rename.Record(SeenKind::Cursor);
  ASSERT_GE(cursor.size(), 2u);
  EXPECT_EQ(cursor.back().value, 0);
}

TEST_F(ListCommandsTest, DeleteAsksAndSelectsTheEntryAbove) {
  // The first two rows end with their single message, so no question is asked for an entry that
  // cannot be deleted. The last two differ only in the answer.
  struct Case {
    const char16_t* selected;  // null: no selection
    int answer;
    std::vector<std::u16string> messages;
    bool deleted;
  } cases[] = {
      {u"New Connection...", IDYES, {u"This entry cannot be deleted"}, false},
      {nullptr, IDYES, {u"Please select a connection entry and then press Delete"}, false},
      {u"R&D", IDNO, {u"Are you sure you want to delete \"R&D\" ?"}, false},
      {u"R&D", IDYES, {u"Are you sure you want to delete \"R&D\" ?"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages.front().size());
    ResetConnections();
    mfc::HeadlessBackend backend;
    backend.User().Answer(c.answer);
    list_.SetCurSel(c.selected != nullptr ? IndexOf(c.selected) : -1);
    const int at = list_.GetCurSel();
    const std::size_t count = list_.Items().size();
    listcommands::DeleteConnection(View());
    EXPECT_EQ(Messages(backend), c.messages);
    EXPECT_EQ(Exists("R&D"), !c.deleted);
    EXPECT_EQ(list_.Items().size(), c.deleted ? count - 1 : count);
    // R&D never stands at index 0, which belongs to "New Connection...", so at - 1 is always a
    // valid index. From index 1 the selection moves to 0. With no selection, at is -1 and stays
    // so.
    EXPECT_EQ(list_.GetCurSel(), c.deleted ? at - 1 : at);
    EXPECT_EQ(selChanges_, c.deleted ? 1 : 0);
    EXPECT_TRUE(Exists("Office"));
  }
}

TEST_F(ListCommandsTest, TheMainDialogRunsTheCommandsFromItsListButtonsAndMenu) {
  CQ2VPNClientDlg dialog(&manager_);
  // Stays valid after Lab is added, because a new entry goes to the end and shifts nothing before
  // it.
  const int research = IndexOf(u"R&D");  // the dialog fills its list as the fixture does
  const auto list = [](CDialog& d) -> CListBox& { return *static_cast<CListBox*>(d.GetDlgItem(IDC_LIST_CONNECTIONS)); };
  // One script runs through both dialogs: the double click opens the details page, the next steps
  // are played there, and after its Finish the Look steps see the main dialog again.
  User().DoubleClick(IDC_LIST_CONNECTIONS, 0);
  TypeNewConnection(u"Lab");
  User()
      .Look([&](CDialog& d) {
        EXPECT_EQ(list(d).Items().back(), u"Lab");
        EXPECT_EQ(list(d).GetCurSel(), list(d).GetCount() - 1);
        EXPECT_TRUE(d.GetDlgItem(IDC_BUTTON_EDIT)->IsWindowEnabled());  // the selection was taken up
      })
      .Look([&](CDialog& d) { EXPECT_EQ(list(d).FindStringExact(-1, u"R&D"), research); })
      .Select(IDC_LIST_CONNECTIONS, research)
      .Click(IDC_BUTTON_DELETE)
      .Answer(IDYES)
      .Look([&](CDialog& d) {
        EXPECT_EQ(list(d).FindStringExact(-1, u"R&D"), LB_ERR);
        // The entry above the deleted one is selected, as when the command is called directly.
        EXPECT_EQ(list(d).GetCurSel(), research - 1);
      })
      .PickMenuItem(ID_TOOLS_EXPORT)
      .ChooseFile(u"\\main.xml")
      .PickMenuItem(ID_TOOLS_EXIT);
  // Plays the whole script and returns after the Exit menu item, so the checks on the store and
  // the file have to follow it.
  dialog.DoModal();
  EXPECT_TRUE(User().Done());
  EXPECT_TRUE(Exists("Lab"));
  EXPECT_FALSE(Exists("R&D"));
  const std::string text = mlibtest::ReadHostFile(Host("/main.xml"));
  EXPECT_NE(text.find("<ConnectionName>Lab</ConnectionName>"), std::string::npos);
  EXPECT_EQ(PagesOpened(backend_, IDD_CONNECTION_DETAILS), 1);
  EXPECT_TRUE(backend_.Record(SeenKind::Refused).empty());
}

// ---- the files

TEST_F(ListCommandsTest, ExportLeavesTheKeysOutAndImportAsksBeforeOverwritingThenAsksForTheKeys) {
  User().ChooseFile(u"\\Exported");  // the default extension is added
  listcommands::ExportConnections(View(), false);
  const auto chosen = backend_.Record(SeenKind::FileDialog);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].value, 0);  // save
  EXPECT_EQ(chosen[0].caption, u"PolicyStoreEx.xml");
  EXPECT_TRUE(Messages().empty());
  const std::string text = mlibtest::ReadHostFile(Host("/Exported.xml"));
  EXPECT_TRUE(XmllintAccepts(Host("/Exported.xml")));
  EXPECT_NE(text.find("<ConnectionName>R&amp;D</ConnectionName>"), std::string::npos);
  // Both keys, "office secret" and "lab secret", contain this word, so one search covers them.
  EXPECT_EQ(text.find("secret"), std::string::npos);

  // R&D comes back from the file; Office is asked about first, and kept on No.
  StatusCode status = MSUCCESS;
  // Leaves the import one connection that exists, Office, and one that does not, R&D. Only Office
  // needs a question, so a single answer is queued below.
  manager_.DeleteConnection(status, TStringRef("R&D"));
  Fill();
  SelectName(u"Office");
  const int selected = list_.GetCurSel();
  mfc::HeadlessBackend backend;
  backend.User().ChooseFile(u"\\Exported.xml").Answer(IDNO);
  listcommands::ImportConnections(View(), false);
  const auto opened = backend.Record(SeenKind::FileDialog);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].value, 1);  // open
  EXPECT_EQ(opened[0].caption, u"PolicyStoreIm.xml");
  EXPECT_EQ(Messages(backend),
            (std::vector<std::u16string>{u"Secure connection \"Office\" already exists, Overwrite?", kReEnter}));
  EXPECT_EQ(Secret("Office"), "office secret");
  EXPECT_EQ(Secret("R&D"), "");  // to be entered again
  // The export and the direct Fill() above do not count, so the one rebuild came from the import.
  EXPECT_EQ(fills_, 1);
  EXPECT_NE(IndexOf(u"R&D"), LB_ERR);
  // The rebuild cleared the selection, so the import has to put it back. It is compared by index,
  // not by name.
  EXPECT_EQ(list_.GetCurSel(), selected);
  EXPECT_EQ(selChanges_, 1);
}

TEST_F(ListCommandsTest, FileCommandFailuresAndCancels) {
  WriteFile("/broken.xml", "<PolicyStore Version=\"6.1\"><SecureConnection>");
  struct Case {
    bool import;
    std::u16string path;  // empty: the user cancels the file dialog
    std::u16string message;
  } cases[] = {
      {false, u"", u""},
      {true, u"", u""},
      {false, u"\\no such folder\\out.xml", u"Failed to export the policy store to file \"\\no such folder\\out.xml\"."},
      {true, u"\\missing.xml", u"Failed to import the policy store from file \"\\missing.xml\"."},
      {true, u"\\broken.xml", u"Failed to import the policy store from file \"\\broken.xml\"."},
  };
  // Compared once after the loop, so a change made by any of the rows would show.
  const std::vector<std::string> before = AllNames();
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.path));
    mfc::HeadlessBackend backend;
    if (c.path.empty())
      backend.User().CancelFileDialog();
    else
      backend.User().ChooseFile(c.path);
    if (c.import)
      listcommands::ImportConnections(View(), false);
    else
      listcommands::ExportConnections(View(), false);
    EXPECT_EQ(Messages(backend), c.message.empty() ? std::vector<std::u16string>{} : std::vector<std::u16string>{c.message});
    // The record is read only if a message is expected; at(0) would throw on the rows where the
    // user cancels.
    if (!c.message.empty()) {
      EXPECT_EQ(backend.Record(SeenKind::MessageBox).at(0).caption, u"Kestrova VPN");
    }
  }
  EXPECT_EQ(AllNames(), before);
  EXPECT_EQ(fills_, 0);
}

TEST_F(ListCommandsTest, ExportFullAndImportFull) {
  // The full export writes nothing and reports nothing.
  User().ChooseFile(u"\\full.xml");
  listcommands::ExportConnections(View(), true);
  EXPECT_FALSE(std::filesystem::exists(Host("/full.xml")));
  EXPECT_TRUE(Messages().empty());
  // The full import reads an object file.
  MakeDefaultsOutOfDate();
  mfc::HeadlessBackend backend;
  backend.User().ChooseFile(u"\\Windows\\VPNClientDefault.xml");
  // The file brings back the rule that was erased above, which is why the defaults count as up to
  // date afterwards.
  listcommands::ImportConnections(View(), true);
  EXPECT_EQ(Messages(backend), std::vector<std::u16string>{kReEnterShared});
  EXPECT_FALSE(manager_.DefaultsNeedUpdate());
  EXPECT_EQ(fills_, 1);
  mfc::HeadlessBackend missing;
  missing.User().ChooseFile(u"\\none.xml");
  listcommands::ImportConnections(View(), true);
  EXPECT_EQ(Messages(missing), std::vector<std::u16string>{u"Failed to import the policy store from file \"\\none.xml\"."});
}

// ---- the update of the default configuration

TEST_F(ListCommandsTest, UpdateWritesEveryConnectionAgainOnTheNewDefaults) {
  // Makes the later check of DefaultsNeedUpdate() meaningful: it is true before the command and
  // must be false after it.
  MakeDefaultsOutOfDate();
  SelectName(u"R&D");
  const int selected = list_.GetCurSel();
  User().Answer(IDYES);
  listcommands::UpdateDefaultConfiguration(View());
  const auto boxes = backend_.Record(SeenKind::MessageBox);
  // Only the question is shown; a successful update ends without a further message.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kUpdateQuestion);
  // The mask picks the icon out of the message box type and leaves the buttons aside: MB_YESNO
  // with MB_ICONWARNING is 0x34, and 0x34 & 0xF0 is 0x30, the warning icon.
  EXPECT_EQ(boxes[0].type & 0xF0u, MB_ICONWARNING);
  EXPECT_FALSE(manager_.DefaultsNeedUpdate());
  EXPECT_EQ(Secret("Office"), "office secret");
  EXPECT_EQ(Secret("R&D"), "lab secret");
  EXPECT_EQ(fills_, 1);
  EXPECT_EQ(list_.GetCurSel(), selected);
  EXPECT_EQ(selChanges_, 1);
  // The connections never reach a file.
  EXPECT_FALSE(std::filesystem::exists(Host("/Windows/PolicyStoreTemp.xml")));
  // The order matters: the connections are exported to memory before the new defaults are
  // imported, and only then read back on top of them.
  const std::vector<std::string> steps = {
      "OnMenuitemUpdateDefaultConfig() - Entering...",
      "OnMenuitemUpdateDefaultConfig() - Module Name: \\Windows\\",
      "OnMenuitemUpdateDefaultConfig() - Checking the default XML: \\Windows\\VPNClientDefault.xml",
      "OnMenuitemUpdateDefaultConfig() - Exporting to memory",
      "OnMenuitemUpdateDefaultConfig() - Importing the default XML: \\Windows\\VPNClientDefault.xml",
      "OnMenuitemUpdateDefaultConfig() - Importing the Policy store : memory",
      "OnMenuitemUpdateDefaultConfig() - Default XML Update successful!",
  };
  const std::string log = mlibtest::ReadHostFile(Host(kAppLogFile));
  std::size_t at = 0;
  for (const std::string& step : steps) {
    // Each search starts where the last step was found, so the steps must appear in this order,
    // though other lines may stand between them.
    at = log.find(step, at);
    ASSERT_NE(at, std::string::npos) << step;
  }
  const auto cursor = backend_.Record(SeenKind::Cursor);
  ASSERT_FALSE(cursor.empty());
  EXPECT_EQ(cursor.front().value, 1);
  EXPECT_EQ(cursor.back().value, 0);
}

TEST_F(ListCommandsTest, UpdateAnsweredNoChangesNothing) {
  const std::vector<std::string> before = AllNames();
  User().Answer(IDNO);
  listcommands::UpdateDefaultConfiguration(View());
  EXPECT_EQ(AllNames(), before);
  EXPECT_TRUE(AppLogged("OnMenuitemUpdateDefaultConfig() - Canceled the operation"));
  // No cursor record at all means that the wait cursor is set only after the user has agreed.
  EXPECT_TRUE(backend_.Record(SeenKind::Cursor).empty());
}

TEST_F(ListCommandsTest, UpdateFailuresBeforeTheStoreChangesLeaveItAsItWas) {
  // Read before the loop, because the rows remove and overwrite this file.
  const std::string good = mlibtest::ReadHostFile(Host("/Windows/VPNClientDefault.xml"));
  // Each row stops the update at a different point. The third takes the good file and puts one
  // unknown element before the closing tag, so it is still well-formed XML but must be refused as
  // a whole. The last keeps the good file and changes only the key of Office, which starts with a
  // space.
  struct Case {
    std::string name;
    std::string defaults;  // empty: no file
    std::string secret;    // of Office
    std::u16string message;
  } cases[] = {
      {"missing file", "", "office secret", u"Failed to load the new default configuration file."},
      {"not XML", "<PolicyStore Version=\"6.0\">\n  <SARule", "office secret",
       u"Failed to load the new default configuration file."},
      {"an element that builds nothing", good.substr(0, good.rfind("</PolicyStore>")) + "<Bogus ObjectName=\"x\"/>\n</PolicyStore>\n",
       "office secret", u"Failed to load the new default configuration file."},
      {"no object", "<PolicyStore Version=\"6.0\">\n</PolicyStore>\n", "office secret",
       u"Failed to load the new default configuration file."},
      {"a key the file cannot carry", good, " padded key", u"Failed to update the default configuration file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetConnections();
    Store("Office", c.secret.c_str());
    std::filesystem::remove(Host("/Windows/VPNClientDefault.xml"));
    if (!c.defaults.empty()) WriteFile("/Windows/VPNClientDefault.xml", c.defaults);
    MakeDefaultsOutOfDate();
    // Taken after the rule is erased, so the comparison below also shows that a failed update did
    // not bring it back.
    const std::vector<std::string> before = AllNames();
    mfc::HeadlessBackend backend;
    backend.User().Answer(IDYES);
    listcommands::UpdateDefaultConfiguration(View());
    EXPECT_EQ(Messages(backend), (std::vector<std::u16string>{kUpdateQuestion, c.message}));
    EXPECT_EQ(AllNames(), before);
    EXPECT_EQ(Secret("Office"), c.secret);
    EXPECT_FALSE(std::filesystem::exists(Host("/Windows/PolicyStoreTemp.xml")));
    // The arrow is back before the message is shown.
    EXPECT_EQ(backend.Record(SeenKind::Cursor).back().value, 0);
  }
}

// Puts a store that can refuse inserts between the policy manager and the real store, so that an
// update or a Finish can be made to fail halfway.
class UpdateStoreFailureTest : public ListCommandsTest {
 protected:
  void SetUp() override {
    ListCommandsTest::SetUp();
    // The wrapper works on the store the base has already filled. The manager gets a reference to
    // it, and failing_ is kept as a plain pointer for switching the failures on and off.
    failing_ = new kvvpntest::FailingStore(TRefPointer<C_PolicyStoreBase>(store_.Get()));
    manager_.AttachPolicyStore(TRefPointer<C_PolicyStoreBase>(failing_));
  }
  kvvpntest::FailingStore* failing_ = nullptr;
};

TEST_F(UpdateStoreFailureTest, AFailedStepGivesEveryConnectionBackWithItsKeys) {
  struct Case {
    std::string name;
    std::string failing;  // the object whose first insert fails
    std::u16string message;
  } cases[] = {
      {"the new defaults", "Caldrix/Pellamor/ManagerQ2/MaxPhase2Sessions", u"Failed to load the new default configuration file."},
      {"the connections", "R&D_IKE Identity", u"Failed to import the policy store."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetConnections();
    mfc::HeadlessBackend backend;
    backend.User().Answer(IDYES);
    // The wrapper's count runs on through the rows, so each row measures from its own starting
    // value.
    const int failedBefore = failing_->FailedInserts();
    // Fails one insert only. Before it the count equals failedBefore; after it the count is one
    // higher and the condition is false, so the same object can be inserted when the connections
    // are put back. The condition refers to c, so it is removed before the row ends.
    failing_->FailInserts(
        [this, &c, failedBefore](const std::string& name) { return name == c.failing && failing_->FailedInserts() == failedBefore; });
    listcommands::UpdateDefaultConfiguration(View());
    failing_->FailInserts(nullptr);
    EXPECT_EQ(failing_->FailedInserts(), failedBefore + 1);
    EXPECT_EQ(Messages(backend), (std::vector<std::u16string>{kUpdateQuestion, c.message}));
    EXPECT_EQ(Secret("Office"), "office secret");
    EXPECT_EQ(Secret("R&D"), "lab secret");
    EXPECT_TRUE(AppLogged("OnMenuitemUpdateDefaultConfig() - Secure connections restored"));
    EXPECT_FALSE(std::filesystem::exists(Host("/Windows/PolicyStoreTemp.xml")));
    EXPECT_NE(IndexOf(u"R&D"), LB_ERR);
    // Otherwise the line about the restored connections would still be found in the next row, even
    // if that row logged nothing.
    ClearAppLog();
  }
}

// A store write that fails at the wizard's Finish: the store's error is shown over the page, the
// page stays open (Cancel then ends the wizard) and the list shows nothing that was not stored.
TEST_F(UpdateStoreFailureTest, AFinishWhoseWriteFailsShowsTheStoresErrorAndKeepsThePage) {
  const std::u16string failed = std::u16string(u"The secure connection could not be saved.\n(Error: -3) ") + GetStatusText(-3);
  struct Case {
    const char16_t* selected;  // null: "New Connection..."
    const char* typed;
  } cases[] = {{nullptr, "Lab"}, {u"R&D", "Research"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    ResetConnections();
    // A copy taken before the command, to show that a failed save adds or renames no entry.
    const std::vector<std::u16string> items = list_.Items();
    mfc::HeadlessBackend backend;
    list_.SetCurSel(c.selected != nullptr ? IndexOf(c.selected) : 0);
    const std::string prefix = c.typed;
    // Matches names that begin with the typed one. In the second row this stops the objects of
    // "Research" but not those of "R&D", so the old connection can be checked afterwards.
    failing_->FailInserts([prefix](const std::string& name) { return name.rfind(prefix, 0) == 0; });
    const std::u16string typed = CString(c.typed).str();
    if (c.selected != nullptr)
      backend.User().Type(IDC_EDIT_CONNECTION_NAME, typed).Click(IDC_BUTTON_DETAILS_FINISH);
    else
      TypeNewConnection(backend.User(), typed);
    // Played after the failed Finish. The page must still be running with the typed name in it,
    // and Cancel is then needed to end the wizard.
    backend.User()
        .Look([&](CDialog& page) {
          EXPECT_FALSE(page.Ended());
          EXPECT_EQ(page.Template().id, static_cast<UINT>(IDD_CONNECTION_DETAILS));
          EXPECT_EQ(page.GetDlgItem(IDC_EDIT_CONNECTION_NAME)->Text(), typed);
        })
        .Click(IDC_BUTTON_DETAILS_CANCEL);
    if (c.selected != nullptr)
      listcommands::EditConnection(View());
    else
      listcommands::OnDoubleClick(View());
    failing_->FailInserts(nullptr);
    EXPECT_TRUE(backend.User().Done());
    // How many inserts were refused does not matter, only that the failure really took place.
    EXPECT_GT(failing_->FailedInserts(), 0);
    EXPECT_EQ(Messages(backend), std::vector<std::u16string>{failed});
    EXPECT_EQ(backend.Record(SeenKind::MessageBox).at(0).caption, u"Kestrova VPN");
    // One opening: the error keeps the same page, whereas a duplicate name closes it and opens a
    // second one.
    EXPECT_EQ(PagesOpened(backend, IDD_CONNECTION_DETAILS), 1);
    EXPECT_EQ(list_.Items(), items);
    EXPECT_FALSE(Exists(c.typed));
    EXPECT_EQ(Secret("R&D"), "lab secret");
    EXPECT_EQ(selChanges_, 0);
  }
}

TEST_F(UpdateStoreFailureTest, ConnectionsThatCannotGoBackAreSavedWithoutTheirKeys) {
  User().Answer(IDYES);
  // Unlike the one-time failure above, this one holds until the command returns, so putting the
  // connections back fails as well and the update has to fall back on the file.
  failing_->FailInserts([](const std::string& name) { return name.rfind("R&D_", 0) == 0; });
  listcommands::UpdateDefaultConfiguration(View());
  failing_->FailInserts(nullptr);
  const std::vector<std::u16string> messages = Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1],
            u"Failed to import the policy store.\nThe secure connections could not be restored. They were saved without "
            u"their shared secrets and group passwords to \"\\Windows\\PolicyStoreTemp.xml\". Import them from there "
            u"with \"Import Secure Connections\" and enter the shared secret or group password of each again.");
  const std::string saved = mlibtest::ReadHostFile(Host("/Windows/PolicyStoreTemp.xml"));
  EXPECT_TRUE(XmllintAccepts(Host("/Windows/PolicyStoreTemp.xml")));
  // The file holds both connections, not just the one whose objects were refused.
  EXPECT_NE(saved.find("<ConnectionName>Office</ConnectionName>"), std::string::npos);
  EXPECT_NE(saved.find("<ConnectionName>R&amp;D</ConnectionName>"), std::string::npos);
  EXPECT_EQ(saved.find("secret"), std::string::npos);
  // The list shows what the store holds; the file imports.
  EXPECT_EQ(IndexOf(u"R&D"), LB_ERR);
  mfc::HeadlessBackend backend;
  // The failures were switched off above, so the import can now store R&D. This shows that the
  // advice given in the message works.
  backend.User().ChooseFile(u"\\Windows\\PolicyStoreTemp.xml").Answer(IDYES);
  listcommands::ImportConnections(View(), false);
  EXPECT_TRUE(Exists("R&D"));
  EXPECT_NE(IndexOf(u"R&D"), LB_ERR);
}

}  // namespace
