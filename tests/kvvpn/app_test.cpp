// kvvpn's start: the connect record between instances, the two readings of the command line, the
// forwarding of a second start to the running instance (in this process and from another), the
// wake-up notification, the argument strings a started instance leaves visible, the default
// values of the credentials and the choice between automatic log-on and the log-on dialog.
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>

#include "app_support.h"

namespace {

using apptest::AppTest;
using apptest::CommandLine;
using apptest::RecordingDialog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::u16string Repeat(char16_t ch, std::size_t count) { return std::u16string(count, ch); }
std::u16string Wide(const std::string& text) { return mfc::WidenUtf8(text); }

// One field (0 user, 1 password, 2 connection) of a received record.
std::u16string Field(const std::uint8_t* data, std::size_t size, int field) {
  // UnpackConnectCommand fills the three buffers in one call, so a single field is read by
  // unpacking the whole record. The index must stay within 0 to 2.
  WCHAR fields[3][kCommandFieldChars];
  UnpackConnectCommand(data, size, fields[0], fields[1], fields[2]);
  return fields[field];
}

// The record is three fields of 512 bytes at offsets 0, 512 and 1024, 1536 bytes together. A field
// thus holds 256 UTF-16 units, 255 characters and the NUL.
TEST(ConnectCommandData, FieldsInOrderLittleEndianNulPaddedAndReadWithinBounds) {
  ConnectCommandData data;
  PackConnectCommand(data, u"bob", u"p\u00e9", u"Office");
  ASSERT_EQ(sizeof data.bytes, 1536u);
  // The expected bytes are written out one by one so that the check fixes the low byte first,
  // whatever the host does. The accented e, U+00E9, must appear as E9 00, and the closing zero
  // pair is the NUL.
  const std::uint8_t user[] = {'b', 0, 'o', 0, 'b', 0, 0, 0};
  const std::uint8_t password[] = {'p', 0, 0xE9, 0, 0, 0};
  EXPECT_EQ(std::memcmp(data.bytes, user, sizeof user), 0);
  EXPECT_EQ(std::memcmp(data.bytes + 512, password, sizeof password), 0);
  EXPECT_EQ(data.bytes[1024], 'O');
  // "Office" takes 6 characters or 12 bytes, so the field must be zero from byte 1036 up to the
  // end. That keeps leftover memory out of a record that goes to another process.
  for (std::size_t i = 1024 + 12; i < 1536; ++i) ASSERT_EQ(data.bytes[i], 0) << i;

  // A field is cut at 255 characters, so the NUL always fits.
  const std::u16string longName = Repeat(u'n', 300);
  // The record is packed a second time over the first contents. Of the 300 characters 255 arrive,
  // because the last unit of the field is reserved for the NUL.
  PackConnectCommand(data, u"", u"", longName.c_str());
  EXPECT_EQ(Field(data.bytes, sizeof data.bytes, 2), Repeat(u'n', 255));

  // The receiver stops at 255 characters of a field without NUL, and at the record's end.
  std::vector<std::uint8_t> full(1536, 'a');
  // Filling each byte with 'a' gives units of 0x6161 and no NUL anywhere, so only the reader's own
  // limit can end a field.
  EXPECT_EQ(Field(full.data(), full.size(), 0).size(), 255u);
  // A record cut to 1000 bytes leaves 488 bytes of the second field, which is 244 characters. The
  // third field would begin at 1024, past the end, and comes out empty instead of being read.
  EXPECT_EQ(Field(full.data(), 1000, 1).size(), (1000u - 512u) / 2);
  EXPECT_EQ(Field(full.data(), 1000, 2), u"");
  std::vector<std::uint8_t> longer(2000, 'a');
  EXPECT_EQ(Field(longer.data(), longer.size(), 2).size(), 255u) << "nothing past 1536 bytes";
}

// ReadCommandLineValues takes no argument: it works on the command line that the CommandLine
// object sets up and leaves its results in the g_sz globals. The object therefore has to exist
// before the call and stay in scope during it.
TEST_F(AppTest, InitInstanceReadsValuesOfTheFiveSwitches) {
  struct Case {
    std::vector<std::string> words;
    std::u16string user, password, connect, xuser, xpassword;
  };
  // The two values sit on either side of the limit, so a check that is off by one fails in one
  // direction or the other.
  const std::string v255(255, 'v');
  const std::string v256(256, 'w');
  const Case cases[] = {
      {{"-username", "bob", "-password", "pw", "-Connect", "Office", "-xusername", "xu", "-xpassword", "xp"},
       u"bob", u"pw", u"Office", u"xu", u"xp"},
      // A value token is never read as a switch.
      {{"-username", "-password", "pw"}, u"-password", u"", u"", u"", u""},
      // A switch as the last token is ignored.
      {{"-Connect", "Office", "-username"}, u"", u"", u"Office", u"", u""},
      // Switch names in any case; the other switches are ignored here.
      {{"-USERNAME", "bob", "-PassWord", "pw", "-exit", "-PowerUp", "-disconnect", "-XUSERNAME", "xu"},
       u"bob", u"pw", u"", u"xu", u""},
      // 255 characters are taken, 256 refused and the value stays empty.
      {{"-username", v255, "-password", v256}, Wide(v255), u"", u"", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front() + " " + std::to_string(c.words.size()));
    // The values are globals and outlast a case. Without clearing them, a case that expects an
    // empty user name would still see the one from the case before.
    apptest::ClearCommandValues();
    CommandLine line(c.words);
    // A refused value or a switch without a value does not make the reading fail. The call still
    // returns TRUE and only that one value stays empty.
    ASSERT_TRUE(ReadCommandLineValues());
    EXPECT_EQ(std::u16string(g_szUserName), c.user);
    EXPECT_EQ(std::u16string(g_szPassword), c.password);
    EXPECT_EQ(std::u16string(g_szConnectName), c.connect);
    EXPECT_EQ(std::u16string(g_szXAuthUserName), c.xuser);
    EXPECT_EQ(std::u16string(g_szXAuthPassword), c.xpassword);
  }
  // The line comes from the case with the 256-character password. It names the switch but not the
  // value, which matters because the value is a password.
  EXPECT_TRUE(Logged("Command-line parameter '-password' exceeds length limit."));
}

// The connection name starts with the same text as the password on purpose. Masking has to go by
// the position of the token after a password switch; replacing the password's text wherever it
// occurs would also change "Hidden42x".
TEST_F(AppTest, InitInstanceLeavesNoPasswordInTheCommandLineCopy) {
  CommandLine line({"-username", "secretuser", "-password", "Hidden42", "-xpassword", "Xhidden7", "-Connect", "Hidden42x"});
  ASSERT_TRUE(ReadCommandLineValues());
  // The password must be copied out before its token is overwritten. In the other order the
  // program would try to log on with a row of x characters.
  EXPECT_EQ(std::u16string(g_szPassword), u"Hidden42");
  const std::u16string after = GetCommandLineW();
  // Each password character becomes one x, 8 for 8 in both cases here, so the length of the line
  // and the place of the later tokens do not change.
  EXPECT_EQ(after, u"-username secretuser -password xxxxxxxx -xpassword xxxxxxxx -Connect Hidden42x");
}

// InitApplication returns TRUE when the start should go on and FALSE when it should end. Commands
// meant for a running instance end the start when there is none, while -xusername is stored for
// the start that follows.
TEST_F(AppTest, InitApplicationWithoutARunningInstance) {
  struct Case {
    std::vector<std::string> words;
    BOOL goesOn;
    std::u16string connect, xuser;
  };
  const Case cases[] = {
      {{}, TRUE, u"", u""},
      {{"-Connect", "Office", "-xusername", "bob"}, TRUE, u"", u"bob"},
      // -Connect takes no value without an instance: the next token is a token of its own.
      {{"-Connect", "-exit"}, FALSE, u"", u""},
      {{"-Connect", "-PowerUp"}, FALSE, u"", u""},
      {{"-PowerUp"}, FALSE, u"", u""},
      {{"-exit"}, FALSE, u"", u""},
      {{"-DISCONNECT"}, FALSE, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? std::string("(none)") : c.words.front() + " " + std::to_string(c.words.size()));
    apptest::ClearCommandValues();
    CommandLine line(c.words);
    // Each case makes its own application object. No window is open in this test, so its search
    // for a running instance finds nothing.
    CQ2VPNClient second;
    EXPECT_EQ(second.InitApplication(), c.goesOn);
    // The connection name stays empty even for "-Connect Office". This reading leaves it alone;
    // the name is taken by ReadCommandLineValues, which the InitInstance tests exercise.
    EXPECT_EQ(std::u16string(g_szConnectName), c.connect);
    EXPECT_EQ(std::u16string(g_szXAuthUserName), c.xuser);
  }
  EXPECT_TRUE(Logged("CQ2VPNClient::InitApplication - Power On event received, ignored!!!"));
  EXPECT_TRUE(Logged("CQ2VPNClient::InitApplication - Exit event received, ignored!!!"));
}

// A second start in this process while the window is open.
TEST_F(AppTest, SecondStartForwardsItsCommandToTheOpenWindow) {
  struct Case {
    std::vector<std::string> words;
    std::vector<UINT> received;
  };
  const Case cases[] = {
      {{}, {MYMSG_TRAYICON}},
      {{"-PowerUp"}, {MYMSG_POWERONNOTIFY}},
      {{"-exit"}, {MYMSG_EXIT}},
      {{"-disconnect"}, {MYMSG_DISCONNECT}},
      {{"-xusername", "bob", "-xpassword", "pw", "-Connect", "Office"}, {WM_COPYDATA, MYMSG_TRAYICON}},
  };
  // The first script step makes the second start from inside DoModal, when the window exists and
  // can be found. The empty step after it leaves the loop a turn in which posted messages can
  // arrive before Cancel closes the window.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? std::string("(none)") : c.words.front());
    // A new window for each case means that Messages() holds only what this case's start sent.
    RecordingDialog window;
    // It begins as TRUE, so a script step that never ran shows up as a failure below and is not
    // taken for a forwarded start.
    BOOL goesOn = TRUE;
    backend_.User()
        .Look([&](CDialog&) {
          apptest::ClearCommandValues();
          CommandLine line(c.words);
          CQ2VPNClient second;
          goesOn = second.InitApplication();
        })
        .Look([](CDialog&) {})
        .Click(IDCANCEL);
    window.DoModal();
    EXPECT_FALSE(goesOn);
    // The list is compared whole, with its order: a connect command must arrive before the
    // tray-icon message, and the plain commands must not bring a tray-icon message along.
    EXPECT_EQ(window.Messages(), c.received);
    // The contents of a WM_COPYDATA message are valid only while it is being handled. The checks
    // therefore read what the window kept, after it has closed.
    if (c.received.front() == WM_COPYDATA) {
      const auto& copy = window.received.front();
      EXPECT_EQ(copy.dwData, 0u);
      ASSERT_EQ(copy.data.size(), 1536u);
      // The user and password of the record come from -xusername and -xpassword, and the
      // connection from -Connect. The switches may stand in another order than the fields, because
      // they are matched by name.
      const std::u16string expected[] = {u"bob", u"pw", u"Office"};
      for (int i = 0; i < 3; ++i) EXPECT_EQ(Field(copy.data.data(), copy.data.size(), i), expected[i]);
    }
  }
}

// With two windows of the program open, the message has to reach the owner and not the window on
// top. The test opens one window from inside a step of the other to get that stacking.
TEST_F(AppTest, BareSecondStartBringsTheOwnerToTheFront) {
  RecordingDialog owner;
  RecordingDialog owned(&owner);
  // The owned window opens above its owner and takes the next steps; the last one ends the owner.
  backend_.User()
      .Look([&](CDialog&) { owned.DoModal(); })
      .Look([&](CDialog&) {
        CommandLine line({});
        CQ2VPNClient second;
        EXPECT_FALSE(second.InitApplication());
      })
      .Look([](CDialog&) {})
      .Click(IDCANCEL)
      .Click(IDCANCEL);
  // The call returns only after both windows have ended, since the owned one runs inside the
  // owner's first step. Both message lists are complete from here on.
  owner.DoModal();
  EXPECT_THAT(owner.Messages(), ElementsAre(MYMSG_TRAYICON));
  EXPECT_TRUE(owned.Messages().empty());
}

// The running instance is this test; the second start is a process of its own.
TEST_F(AppTest, ForwardedFromAnotherProcessThroughTheInstanceChannel) {
  struct Case {
    std::vector<std::string> words;
    // For a connect command the count is 1, because the sender waits for the answer. The other
    // commands are posted and need no such call.
    int uiCalls;  // WM_COPYDATA runs on the UI thread while the other process waits
    std::vector<UINT> received;
  };
  const Case cases[] = {
      {{"-Connect", "Office", "-xusername", "bob", "-xpassword", "pw"}, 1, {WM_COPYDATA, MYMSG_TRAYICON}},
      {{"-disconnect"}, 0, {MYMSG_DISCONNECT}},
      {{"-exit"}, 0, {MYMSG_EXIT}},
      {{"-PowerUp"}, 0, {MYMSG_POWERONNOTIFY}},
      {{}, 0, {MYMSG_TRAYICON}},
  };
  // Publishing makes this process's windows findable from other processes under the caption. It
  // has to come before the first child starts, or the child would find no instance.
  ASSERT_TRUE(mfc::PublishWindows(kAppTitle));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? std::string("(none)") : c.words.front());
    RecordingDialog window;
    int exitCode = -2;
    apptest::Child child;
    // The start and the wait are separate steps. With a connect command the child is blocked until
    // the UI thread has taken the record, so waiting for its exit right here would keep that
    // thread from ever doing so.
    backend_.User().Look([&](CDialog&) { child = apptest::StartChild(c.words); });
    // This step has to stand between starting the child and waiting for it, because here the UI
    // thread runs the call that the child is waiting on.
    if (c.uiCalls > 0) backend_.User().RunUiCalls(c.uiCalls, 60000);
    backend_.User()
        .Look([&](CDialog&) { exitCode = apptest::WaitChild(child.pid); })
        .Look([](CDialog&) {})
        .Click(IDCANCEL);
    window.DoModal();
    // The child's exit code tells how its start ended: 0 when it ended after forwarding or for
    // lack of an instance, 3 when it would have run the program, 4 when it was refused. The
    // initial -2 is none of these.
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(window.Messages(), c.received);
    // The comparison above does not stop the test when it fails, so an empty list is ruled out
    // before front() is used on it.
    if (!window.received.empty() && window.received.front().message == WM_COPYDATA) {
      const auto& data = window.received.front().data;
      ASSERT_EQ(data.size(), 1536u);
      EXPECT_EQ(Field(data.data(), data.size(), 0), u"bob");
      EXPECT_EQ(Field(data.data(), data.size(), 1), u"pw");
      EXPECT_EQ(Field(data.data(), data.size(), 2), u"Office");
    }
  }
  // No window open: the other process finds none and would start the program itself.
  apptest::Child alone = apptest::StartChild({"-PowerUp"});
  // A power-up command without an instance is dropped and the process ends normally with 0. It
  // must not open the program.
  EXPECT_EQ(apptest::WaitChild(alone.pid), 0);
  apptest::Child bare = apptest::StartChild({});
  // A bare start goes on when nothing is running, which the child reports as 3.
  EXPECT_EQ(apptest::WaitChild(bare.pid), 3);
}

// The instance lock decides whether an instance runs, not its answer: while one holds it (here
// one that publishes no window, as a busy one that does not answer), every other start is refused
// with a message; once it has ended, a start runs again.
TEST_F(AppTest, AStartWhileAnInstanceRunsNeverBecomesASecondOne) {
  // The second argument keeps the child alive after its start-up: it reports "ready" and goes on
  // once its input is closed. That gives the test a span in which the lock is certainly held.
  apptest::Child running = apptest::StartChild({}, true);
  char ready[16] = {};
  // The read blocks until the child has reported, so the later starts cannot run ahead of the
  // lock. One byte less than the buffer is read, which leaves a zero at the end for the string
  // comparison.
  ASSERT_GT(read(running.output, ready, sizeof ready - 1), 0);
  EXPECT_STREQ(ready, "ready\n");
  // Both a start with a command and a bare one must end with 4. Treating silence as "no instance"
  // would give 3 for the bare start and so two programs at once.
  EXPECT_EQ(apptest::WaitChild(apptest::StartChild({"-Connect", "Office"}).pid), 4);
  EXPECT_EQ(apptest::WaitChild(apptest::StartChild({}).pid), 4);
  // Closing the input releases the held child. It has to happen before WaitChild, which would
  // otherwise wait for a process that is itself waiting for the test.
  close(running.input);
  close(running.output);
  EXPECT_EQ(apptest::WaitChild(running.pid), 3) << "the first start ran";
  // The lock must not outlive its holder. If it did, the program could not be started again after
  // it had ended once.
  EXPECT_EQ(apptest::WaitChild(apptest::StartChild({}).pid), 3) << "the lock went with its instance";
}

// A connect command that the running instance's UI thread does not take in time (here its loop
// runs no workers' calls while it waits for the other start): refused there, never run, and the
// other start says so.
TEST_F(AppTest, AConnectCommandNotTakenInTimeIsRefusedAndReported) {
  // With these limits the wait for the UI thread runs out while the script step below is still
  // inside WaitChild.
  mfc::SetInstanceWaitLimits(0, 300);
  ASSERT_TRUE(mfc::PublishWindows(kAppTitle));
  RecordingDialog window;
  int exitCode = -2;
  backend_.User()
      .Look([&](CDialog&) { exitCode = apptest::WaitChild(apptest::StartChild({"-Connect", "Office"}).pid); })
      .Look([](CDialog&) {})
      .Click(IDCANCEL);
  // Starting the child and waiting for it share one step here, the opposite of the forwarding
  // test. The UI thread stays busy until the child has gone, so the command cannot be taken.
  window.DoModal();
  EXPECT_EQ(exitCode, 4);
  // The tray-icon post that follows still arrives; the command does not.
  EXPECT_EQ(window.Messages(), std::vector<UINT>{MYMSG_TRAYICON});
  // Ending the publication gives a call that was still queued a last chance to show itself. The
  // message list must be the same afterwards, or a connection could start although its sender had
  // already reported failure.
  mfc::StopPublishingWindows();
  EXPECT_EQ(window.Messages(), std::vector<UINT>{MYMSG_TRAYICON}) << "the refused command never runs";
}

// The folder is where instances find each other, so its mode is part of the contract: 0700, entry
// for the owner alone. With a wider mode the folder is given up, not used as it is.
TEST_F(AppTest, InstanceFolderIsPrivateAndAForeignOneIsRefused) {
  const std::string folder = mfc::InstanceFolder();
  ASSERT_FALSE(folder.empty());
  struct stat info {};
  // lstat looks at the entry itself and does not follow a symbolic link, so the mode checked next
  // belongs to the folder's own name.
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_TRUE(mfc::PublishWindows(kAppTitle));
  // Published once per caption: a second publisher of the same caption is refused.
  EXPECT_FALSE(mfc::PublishWindows(kAppTitle));
  // The caption is released before the mode changes. Otherwise the refusal further down could come
  // from the duplicate caption and would say nothing about the folder.
  mfc::StopPublishingWindows();
  // A folder that others may enter is not used.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  // An empty name is the failure value. The mode is not silently set back to 0700, and publishing
  // fails along with it.
  EXPECT_EQ(mfc::InstanceFolder(), "");
  EXPECT_FALSE(mfc::PublishWindows(kAppTitle));
  RecordingDialog window;
  // Searching for a window must still work without a usable folder: an unknown caption gives a
  // null result while a window of this process is open.
  backend_.User().Look([&](CDialog&) { EXPECT_EQ(FindWindowW(u"Dialog", u"Other caption"), nullptr); }).Click(IDCANCEL);
  window.DoModal();
}

TEST_F(AppTest, WakeUpNotificationStartsTheProgramWithPowerUp) {
  // The program's path on the device stands for the second start here.
  std::filesystem::create_directories(root_.path() + "/Windows");
  // The link puts the test instance at the place under the test root where the device path
  // \Windows\kvvpn is looked up. Firing the event then starts a real second process.
  std::filesystem::create_symlink(KV_TEST_INSTANCE, root_.path() + "/Windows/kvvpn");
  WCHAR application[] = u"\\Windows\\kvvpn";
  WCHAR arguments[] = u"-PowerUp";
  CE_NOTIFICATION_TRIGGER trigger{};
  trigger.dwSize = sizeof trigger;
  trigger.dwType = CNT_EVENT;
  trigger.dwEvent = NOTIFICATION_EVENT_WAKEUP;
  trigger.lpszApplication = application;
  trigger.lpszArguments = arguments;
  // A null handle asks for a new notification instead of changing an existing one. The null last
  // argument leaves out a user notification, so the event only starts the application.
  HANDLE notification = CeSetUserNotificationEx(nullptr, &trigger, nullptr);
  ASSERT_NE(notification, nullptr);
  // A neighbouring event number must start nothing. The result is the list of started processes,
  // so an empty list is the proof.
  EXPECT_TRUE(coredll::FireUserNotificationEvent(NOTIFICATION_EVENT_WAKEUP - 1).empty());

  ASSERT_TRUE(mfc::PublishWindows(kAppTitle));
  RecordingDialog window;
  std::vector<int> exits;
  backend_.User()
      .Look([&](CDialog&) {
        // Firing and waiting can share a step because a power-up command is only posted. The child
        // does not need the UI thread to end, unlike one that sends a connect command.
        for (int pid : coredll::FireUserNotificationEvent(NOTIFICATION_EVENT_WAKEUP)) exits.push_back(apptest::WaitChild(pid));
      })
      .Look([](CDialog&) {})
      .Click(IDCANCEL);
  window.DoModal();
  // Exactly one process was started, and it ended with 0 after handing its command on.
  EXPECT_THAT(exits, ElementsAre(0));
  EXPECT_THAT(window.Messages(), ElementsAre(MYMSG_POWERONNOTIFY));

  // Cleared, the event starts nothing.
  EXPECT_TRUE(CeClearUserNotification(notification));
  EXPECT_TRUE(coredll::FireUserNotificationEvent(NOTIFICATION_EVENT_WAKEUP).empty());
  // The handle is gone after the first call, so clearing it again reports failure.
  EXPECT_FALSE(CeClearUserNotification(notification));
}

TEST_F(AppTest, StartedInstanceNoLongerShowsItsPasswordsInCmdline) {
  apptest::Child child = apptest::StartChild(
      {"-username", "alice", "-password", "Sesame4711", "-xusername", "xa", "-xpassword", "XAuthPw99"}, true);
  char ready[16] = {};
  // The child has to be ready before its command line is read. Looking earlier could catch the
  // arguments before they are overwritten.
  ASSERT_GT(read(child.output, ready, sizeof ready - 1), 0);
  EXPECT_STREQ(ready, "ready\n");
  // The entry exists only while the process does, which is why the child is held open until after
  // this read.
  const std::string cmdline = mlibtest::ReadHostFile("/proc/" + std::to_string(child.pid) + "/cmdline");
  close(child.input);
  close(child.output);
  EXPECT_EQ(apptest::WaitChild(child.pid), 3);
  EXPECT_THAT(cmdline, Not(HasSubstr("Sesame4711")));
  EXPECT_THAT(cmdline, Not(HasSubstr("XAuthPw99")));
  // The kernel shows the arguments one after the other, each ended by a NUL. The NULs are added as
  // single characters because a string literal would be cut at the first one. The masks keep the
  // lengths, 10 and 9, so the other arguments stay where they were.
  std::string expected = std::string(KV_TEST_INSTANCE) + '\0' + "-username" + '\0' + "alice" + '\0' + "-password" + '\0' +
                         "xxxxxxxxxx" + '\0' + "-xusername" + '\0' + "xa" + '\0' + "-xpassword" + '\0' + "xxxxxxxxx" + '\0';
  EXPECT_EQ(cmdline, expected);
}

TEST_F(AppTest, HandleDefaultValue) {
  // Fixed bytes make the generated password predictable. A byte modulo 62 picks the character: 0
  // gives a, 61 gives Z, 62 gives a again, 255 leaves 7 for h, and 200 leaves 14 for o. The eight
  // bytes are used twice for 16 characters.
  apptest::UseRandomBytes({0, 61, 62, 255, 10, 36, 123, 200});
  struct Case {
    const char* name;
    const WCHAR* commandLine;
    const WCHAR* registryName;
    const char* stored;  // null: no value
    // A null default text asks for a generated value, while a given text is used as it is and not
    // stored.
    const char* defaultText;
    // False leaves the result empty when neither the command line nor the registry has a value,
    // even if there is a default text.
    bool create;
    std::string value;
    bool asText = false;  // stored as REG_SZ (its UTF-16 form), not REG_BINARY
  };
  const Case cases[] = {
      {"command line first", u"cmd", u"LastLogin", "stored", "dflt", true, "cmd"},
      // Only a binary value is read; one of another type counts as none.
      {"a text value", u"", u"LastLogin", "stored", "dflt", true, "dflt", true},
      {"then the registry", u"", u"LastLogin", "stored", "dflt", true, "stored"},
      {"empty registry value", u"", u"LastLogin", "", "dflt", true, "dflt"},
      {"default text", u"", u"LastLogin", nullptr, "dflt", true, "dflt"},
      {"nothing to create", u"", u"LastLogin", nullptr, "dflt", false, ""},
      {"generated", u"", u"DefaultPassword", nullptr, nullptr, true, "aZahkAZoaZahkAZo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty registry, so a value stored or generated by the previous one
    // cannot be picked up.
    coredll::UseInMemoryRegistry();
    if (c.stored != nullptr && c.asText) {
      const std::u16string text = CString(c.stored).str();
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr),
                ERROR_SUCCESS);
      // The size is in bytes and includes the NUL, as REG_SZ expects. The same name that is
      // normally read as binary now has another type.
      RegSetValueExW(key, c.registryName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
      RegCloseKey(key);
    } else if (c.stored != nullptr) {
      SetBinary(c.registryName, std::string(c.stored));
    }
    TStaticString<300> value;
    HandleDefaultValue(value, c.commandLine, c.registryName, c.defaultText, c.create);
    const std::string& expected = c.value;
    EXPECT_EQ(std::string(value.GetBuffer(), value.Length()), expected);
    bool present = false;
    const std::vector<std::uint8_t> stored = Stored(c.registryName, &present);
    if (c.asText) {
      EXPECT_TRUE(present) << "the text value is left as it is";
    } else if (c.stored != nullptr) {
      // The stored value must stay untouched even when it is not used, as with the command line
      // case and the empty value.
      EXPECT_EQ(std::string(stored.begin(), stored.end()), c.stored);
    } else if (std::string(c.name) == "generated") {
      // A generated password goes into the registry in sealed form: the 16 characters plus the
      // fixed overhead of sealing. Unsealing it has to give back the value the caller received, or
      // the next start would log on with another password.
      EXPECT_EQ(stored.size(), 16u + dpapi::kOverhead);
      EXPECT_EQ(Unsealed(), expected);
    } else {
      EXPECT_FALSE(present) << "the default text is not written back";
    }
  }
  // The log may say that a value was created, but never what it is.
  EXPECT_THAT(AppLog(), Not(HasSubstr("aZahkAZo")));
  EXPECT_TRUE(Logged("HandleDefaultValue: Creating value for DefaultPassword"));
}

TEST_F(AppTest, StoredPasswordUnsealsOrIsResealedOrIsLeftAsItIs) {
  const std::string plain = "OldPlain#7";
  // A value sealed by this device, then the same with its tag damaged.
  std::vector<std::uint8_t> sealedBlob;
  {
    // DATA_BLOB has no const form, so the cast is needed to pass the text in. The call only reads
    // its input.
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{0, nullptr};
    ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    // The result is copied before it is freed. CryptProtectData allocates the output and leaves it
    // to the caller to release with LocalFree.
    sealedBlob.assign(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
  }
  std::vector<std::uint8_t> damaged = sealedBlob;
  // A single flipped bit is enough. The value still looks sealed from its start, but its check
  // fails on unsealing.
  damaged.back() ^= 0x01;
  // These two values are not sealed, yet do not pass as an earlier plain password either: one is
  // too long, the other holds a byte that is no printable character.
  const std::vector<std::uint8_t> longPlain(33, 'a');
  const std::vector<std::uint8_t> control = {'a', 'b', 0x01, 'c'};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stored;
    std::string taken;
    bool resealed;
    const char* logLine;
  };
  const Case cases[] = {
      {"sealed", sealedBlob, plain, false, nullptr},
      {"earlier plain password", std::vector<std::uint8_t>(plain.begin(), plain.end()), plain, true,
       "DefaultPassword was stored unsealed; sealed it"},
      {"damaged tag", damaged, std::string(damaged.begin(), damaged.end()), false, "DefaultPassword does not unseal"},
      {"33 characters", longPlain, std::string(longPlain.begin(), longPlain.end()), false, "DefaultPassword does not unseal"},
      {"control byte", control, std::string(control.begin(), control.end()), false, "DefaultPassword does not unseal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coredll::UseInMemoryRegistry();
    SetBinary(u"DefaultPassword", c.stored);
    TZeroizingString value;
    // The call allows a new password to be generated, yet a value that does not unseal is kept and
    // handed over as it is. Replacing it would destroy a password that may still be needed.
    HandleDefaultValue(value, u"", u"DefaultPassword", nullptr, true);
    EXPECT_EQ(std::string(value.GetBuffer(), value.Length()), c.taken);
    if (c.resealed) {
      // The version byte at the front marks the sealed form. After resealing, the value must start
      // with it and unseal to the same plain text.
      EXPECT_EQ(Stored(u"DefaultPassword").front(), dpapi::kVersion);
      EXPECT_EQ(Unsealed(), plain);
    } else {
      EXPECT_EQ(Stored(u"DefaultPassword"), c.stored) << "left as it was";
    }
    if (c.logLine != nullptr) {
      EXPECT_TRUE(Logged(c.logLine));
    }
  }
  EXPECT_THAT(AppLog(), Not(HasSubstr(plain)));
}

// The whole start-up with the scripted service: which credentials, and dialog or not.
TEST_F(AppTest, StartUpChoosesAutomaticLogOnOrTheLogOnDialog) {
  // The byte 5 picks f and 70 modulo 62 leaves 8 for i, so the generated password is "fi" eight
  // times over.
  apptest::UseRandomBytes({5, 70});
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int generateLogin;  // -1: missing
    const char* lastLogin;
    bool storedPassword;
    bool dialog;  // the log-on dialog, else the automatic log-on
    std::string user, password;
  };
  const Case cases[] = {
      {"first start", {}, -1, nullptr, false, false, kDefaultUserName, "fifififififififi"},
      {"second start", {}, 1, nullptr, true, false, kDefaultUserName, "stored-generated"},
      {"another user, no password", {}, 1, "alice", false, true, "", ""},
      {"no generated log-on", {}, 0, nullptr, false, true, "", ""},
      {"command line", {"-username", "carol", "-password", "Cpw1"}, 0, nullptr, false, false, "carol", "Cpw1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coredll::UseInMemoryRegistry();
    apptest::ClearCommandValues();
    if (c.generateLogin >= 0) SetDword(u"SOFTWARE\\Kestrova\\VPN", u"GenerateLogin", static_cast<DWORD>(c.generateLogin));
    if (c.lastLogin != nullptr) SetBinary(u"LastLogin", std::string(c.lastLogin));
    if (c.storedPassword) {
      ASSERT_TRUE(WriteDefaultPassword(TStringRef("stored-generated")));
    }
    // The service and the message boxes keep counting across the cases. The numbers from before
    // the start allow each case to be judged by what it added.
    const std::size_t runsBefore = service_.runs.size();
    const std::size_t boxesBefore = Boxes().size();
    CommandLine line(c.words);
    CQ2VPNClient app;
    // One click ends either path: Exit on the log-on dialog, or Cancel on the window that opens
    // after an automatic log-on. On the wrong path the click does not fit the window that is
    // shown.
    backend_.User().Click(c.dialog ? IDC_AUTH_BUTTON_EXIT : IDCANCEL);
    // FALSE is the result on both paths. The dialog has already run inside InitInstance, so the
    // framework must not enter a message loop afterwards.
    EXPECT_EQ(app.InitInstance(), FALSE);
    app.ExitInstance();
    if (c.dialog) {
      EXPECT_EQ(service_.runs.size(), runsBefore);
      EXPECT_EQ(backend_.Record().back().kind, mfc::SeenKind::DialogClosed);
      EXPECT_EQ(backend_.Record(mfc::SeenKind::DialogClosed).back().templateId, IDD_POLICY_STORE_AUTHENTICATION);
      // A user who has a generated log-on but no stored password gets one message box before the
      // dialog. With GenerateLogin at 0 the dialog comes without it.
      const bool upgrade = c.generateLogin != 0;
      EXPECT_EQ(Boxes().size() - boxesBefore, upgrade ? 1u : 0u);
    } else {
      // The automatic path must run the service exactly once. The count is asserted because the
      // next line reads the last entry.
      ASSERT_EQ(service_.runs.size(), runsBefore + 1);
      const auto& run = service_.runs.back();
      EXPECT_EQ(run.user, c.user);
      EXPECT_EQ(run.password, c.password);
      EXPECT_FALSE(run.hasNewPassword);
      EXPECT_EQ(backend_.Record(mfc::SeenKind::DialogClosed).back().templateId, apptest::IDD_RECORDING);
    }
    DWORD generate = 0;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD size = sizeof generate;
    EXPECT_EQ(RegQueryValueExW(key, u"GenerateLogin", nullptr, nullptr, reinterpret_cast<BYTE*>(&generate), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // A missing value is written as 1 on the first start, and an existing 0 or 1 stays. This is
    // how later starts know whether the log-on was generated.
    EXPECT_EQ(generate, c.generateLogin < 0 ? 1u : static_cast<DWORD>(c.generateLogin));
    bool storedPassword = false;
    Stored(u"DefaultPassword", &storedPassword);
    EXPECT_EQ(storedPassword, c.storedPassword || std::string(c.name) == "first start")
        << "only the default user gets a generated password";
    bool lastLogin = false;
    Stored(u"LastLogin", &lastLogin);
    EXPECT_EQ(lastLogin, c.lastLogin != nullptr) << "the default user name is not written back";
  }
  EXPECT_TRUE(Logged("Starting application..."));
  EXPECT_TRUE(Logged("Exiting application..."));
  // Neither a generated password nor one given on the command line may reach the log.
  EXPECT_THAT(AppLog(), Not(HasSubstr("fifififififififi")));
  EXPECT_THAT(AppLog(), Not(HasSubstr("Cpw1")));
}

TEST_F(AppTest, EngineControlClientFailureEndsTheStartUp) {
  // The seam makes the connection set-up report a failing status, which cannot be brought about
  // with the scripted service alone.
  GetAppSeams().connectionInit = [](StatusCode& status) { status = -1; };
  CommandLine line({});
  CQ2VPNClient app;
  EXPECT_EQ(app.InitInstance(), FALSE);
  // ExitInstance has to cope with a start that broke off early, before a window or a log-on
  // existed.
  app.ExitInstance();
  EXPECT_THAT(BoxTexts(), ElementsAre("The application could not be initialized due to a critical error.  Please contact "
                                      "the system administrator."));
  // The failure ends the start before a window opens or the service runs. The message box is the
  // one thing the user sees.
  EXPECT_TRUE(Opened().empty());
  EXPECT_TRUE(service_.runs.empty());
  EXPECT_TRUE(Logged("Failed Q2ConnectionInit() !!!"));
}

}  // namespace
