// The Pocket PC shell as a person notices it: input panel, Done button, word completion, menu
// bar, tray icon and help topics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aygshell/aygshell.h"
#include "dialog_fixture.h"

namespace {

using kvtest::ScriptDialog;
using mfc::SeenKind;
using mfc::ShellEvent;

std::vector<std::pair<ShellEvent, std::u16string>> ShellSeen(const mfc::HeadlessBackend& backend) {
  std::vector<std::pair<ShellEvent, std::u16string>> seen;
  for (const auto& s : backend.Record(SeenKind::Shell)) seen.emplace_back(s.shell, s.text);
  return seen;
}

// Word completion is switched off while the password field has the focus, as the dialogs do it.
void SetCompletion(bool off) {
  SIPINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(SHSipInfo(SPI_GETSIPINFO, 0, &info, 0));
  info.fdwFlags = off ? info.fdwFlags | SIPF_DISABLECOMPLETION : info.fdwFlags & ~SIPF_DISABLECOMPLETION;
  ASSERT_TRUE(SHSipInfo(SPI_SETSIPINFO, 0, &info, 0));
}

TEST(ShellTest, InputPanelDoneButtonAndCompletionFollowTheDialog) {
  aygshell::ResetShell();
  mfc::HeadlessBackend backend;
  ScriptDialog dialog;
  dialog.onInit = [](ScriptDialog& d) {
    SHDoneButton(&d, SHDB_HIDE);
    SHSipPreference(&d, SIP_UP);
  };
  dialog.onCommand = [](ScriptDialog& d, int id, WORD code) {
    if (id == kvtest::kPassword && (code == EN_SETFOCUS || code == EN_KILLFOCUS)) SetCompletion(code == EN_SETFOCUS);
    if (id == IDCANCEL) SHSipPreference(&d, SIP_DOWN);
    return false;
  };
  bool upWhileOpen = false;
  backend.User()
      .Focus(kvtest::kEdit)
      .Type(kvtest::kPassword, u"pw")
      .Look([&](CDialog&) { upWhileOpen = aygshell::InputPanelUp(); })
      .Click(kvtest::kGo)  // the focus leaves the password field
      .Click(IDCANCEL);
  dialog.DoModal();
  EXPECT_TRUE(upWhileOpen);
  EXPECT_FALSE(aygshell::InputPanelUp());
  EXPECT_THAT(ShellSeen(backend), testing::ElementsAre(std::pair{ShellEvent::DoneButtonHidden, std::u16string()},
                                                       std::pair{ShellEvent::InputPanelUp, std::u16string()},
                                                       std::pair{ShellEvent::CompletionOff, std::u16string()},
                                                       std::pair{ShellEvent::CompletionOn, std::u16string()},
                                                       std::pair{ShellEvent::InputPanelDown, std::u16string()}));
  SIPINFO wrongSize{};
  EXPECT_FALSE(SHSipInfo(SPI_GETSIPINFO, 0, &wrongSize, 0));
}

const mfc::MenuTemplate kMenu{121,
                              {{0, u"Tools", {{32778, u"Statistics", {}}, {0, nullptr, {}}, {32813, u"Exit", {}}}},
                               {0, u"Advanced", {{32812, u"Auto", {}, true}, {32832, u"VPN-A", {}, true}, {32833, u"Manual", {}, true}}}}};

TEST(ShellTest, MenuBarItemsArePickedUnlessGreyed) {
  aygshell::RegisterMenuResource(kMenu);
  mfc::HeadlessBackend backend;
  ScriptDialog dialog;
  std::vector<int> picked;
  dialog.onInit = [](ScriptDialog& d) {
    SHMENUBARINFO unknown{sizeof(SHMENUBARINFO), &d, 0, 999, nullptr, 0, 0, nullptr};
    EXPECT_FALSE(SHCreateMenuBar(&unknown));
    SHMENUBARINFO info{sizeof(SHMENUBARINFO), &d, 0, 121, nullptr, 0, 0, nullptr};
    ASSERT_TRUE(SHCreateMenuBar(&info));
    d.GetMenuBar()->EnableMenuItem(32778, MF_BYCOMMAND | MF_GRAYED);
    d.GetMenuBar()->CheckMenuRadioItem(32812, 32833, 32832, MF_BYCOMMAND);
  };
  dialog.onCommand = [&](ScriptDialog&, int id, WORD) {
    if (id > 30000) picked.push_back(id);
    return false;
  };
  backend.User()
      .PickMenuItem(32778)  // greyed
      .PickMenuItem(12345)  // not in the menu
      .PickMenuItem(32833)
      .Look([](CDialog& d) {
        EXPECT_EQ(d.GetMenuBar()->GetMenuState(32832, MF_BYCOMMAND), MF_CHECKED);
        EXPECT_EQ(d.GetMenuBar()->GetMenuState(32812, MF_BYCOMMAND), 0u);
      })
      .Click(IDCANCEL);
  dialog.DoModal();
  EXPECT_THAT(picked, testing::ElementsAre(32833));
  EXPECT_EQ(backend.Record(SeenKind::Refused).size(), 2u);
}

TEST(ShellTest, TrayIconChangesAndATapReachesItsWindow) {
  aygshell::ResetShell();
  mfc::HeadlessBackend backend;
  ScriptDialog dialog;
  std::vector<std::pair<UINT, WPARAM>> received;
  constexpr UINT kTrayMessage = 1124;
  dialog.onMessage = [&](ScriptDialog&, UINT message, WPARAM wParam, LPARAM) { received.emplace_back(message, wParam); };
  dialog.onInit = [](ScriptDialog& d) {
    NOTIFYICONDATA icon{sizeof(NOTIFYICONDATA), &d, 1, NIF_MESSAGE | NIF_ICON, kTrayMessage, mfc::IconFromResource(135), {}};
    EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &icon));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &icon));  // already there
  };
  backend.User()
      .Look([](CDialog& d) { EXPECT_TRUE(aygshell::TapTrayIcon(&d, 1)); })
      .Look([](CDialog& d) {
        NOTIFYICONDATA icon{sizeof(NOTIFYICONDATA), &d, 1, NIF_ICON, 0, mfc::IconFromResource(120), {}};
        EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &icon));
        EXPECT_EQ(aygshell::TrayIconResource(&d, 1), 120u);
        EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &icon));
        EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &icon));
        EXPECT_FALSE(aygshell::TapTrayIcon(&d, 1));
      })
      .Click(IDCANCEL);
  dialog.DoModal();
  EXPECT_THAT(received, testing::ElementsAre(std::pair<UINT, WPARAM>{kTrayMessage, 1}));
  EXPECT_THAT(ShellSeen(backend), testing::ElementsAre(std::pair{ShellEvent::TrayIconAdded, std::u16string(u"icon 135")},
                                                       std::pair{ShellEvent::TrayIconChanged, std::u16string(u"icon 120")},
                                                       std::pair{ShellEvent::TrayIconRemoved, std::u16string()}));
}

TEST(ShellTest, HelpRequestShowsItsTopicAndNoOtherProgramStarts) {
  mfc::HeadlessBackend backend;
  ScriptDialog dialog;
  BOOL other = TRUE;
  dialog.onHelp = [&](ScriptDialog&) {
    PROCESS_INFORMATION info;
    CreateProcessW(u"PegHelp.exe", u"file:VPNClient.htm#Statistics", nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info);
    other = CreateProcessW(u"/bin/sh", u"-c true", nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info);
  };
  backend.User().Help().Click(IDCANCEL);
  dialog.DoModal();
  EXPECT_THAT(ShellSeen(backend), testing::ElementsAre(std::pair{ShellEvent::HelpTopic, std::u16string(u"file:VPNClient.htm#Statistics")}));
  EXPECT_FALSE(other);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
