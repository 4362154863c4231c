// kvlutil under a scripted user: what each choice writes, what the dialog shows at start, write
// failures and leaving without writing.
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kvlutil/logutilapp.h"
#include "kvlutil/logutildlg.h"
#include "kvlutil/resource.h"
#include "mfc/headless.h"
#include "support/temporary_device_root.h"

namespace {

using mfc::SeenKind;

const WCHAR* const kKeys[kLogModuleCount] = {
    u"SOFTWARE\\Kestrova\\VPN\\kvfl", u"SOFTWARE\\Kestrova\\VPN\\kvvnic", u"SOFTWARE\\Kestrova\\VPN\\kvfw",
    u"SOFTWARE\\Kestrova\\VPN\\kvvpn", u"SOFTWARE\\Kestrova\\VPN\\kvvpn\\mLib"};

std::optional<DWORD> StoredLevel(const WCHAR* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, value = 0, size = sizeof value;
  const LONG read = RegQueryValueExW(key, u"LogLevel", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
  return value;
}

void Store(const WCHAR* path, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"LogLevel", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

void StoreLevel(const WCHAR* path, DWORD value) { Store(path, REG_DWORD, &value, sizeof value); }

std::vector<std::optional<DWORD>> AllStored() {
  std::vector<std::optional<DWORD>> levels;
  for (const auto* key : kKeys) levels.push_back(StoredLevel(key));
  return levels;
}

const mfc::ControlView& ViewIn(const mfc::Seen& seen, int id) {
  static const mfc::ControlView none{};
  for (const auto& control : seen.controls) {
    if (control.id == id) return control;
  }
  ADD_FAILURE() << "no control " << id;
  return none;
}

std::u16string LevelShown(const mfc::Seen& seen) {
  const auto& level = ViewIn(seen, IDC_COMBO_LEVEL);
  return level.selection >= 0 ? level.items[static_cast<std::size_t>(level.selection)] : u"(none)";
}

class LogUtilTest : public testing::Test {
 protected:
  LogUtilTest() {
    ResetLogModuleState();
    CLogUtilDlg::SetRegistryCalls(nullptr);
  }
  ~LogUtilTest() override { CLogUtilDlg::SetRegistryCalls(nullptr); }

  // The program's run: InitInstance runs the dialog and gives FALSE, so the program ends.
  void Run() {
    CLogUtilApp app;
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.m_pMainWnd, nullptr);
  }

  kvtest::TemporaryDeviceRoot root_;
  mfc::HeadlessBackend backend_;
};

TEST_F(LogUtilTest, EachChoiceWritesItsValueUnderEveryModuleKey) {
  const DWORD expected[kLogLevelCount][2] = {{0x10, 0x10}, {0x20, 0x20}, {0x30, 0x30}, {0x40, 0x40},
                                             {0x50, 0x50}, {0x60, 0x60}, {0x70, 0xFF}, {0xFF, 0xFF}};
  for (int level = 0; level < kLogLevelCount; ++level) {
    kvtest::TemporaryDeviceRoot fresh;  // no key exists yet: OK creates them
    ResetLogModuleState();
    mfc::HeadlessBackend backend;
    backend.User().Select(IDC_COMBO_LEVEL, level).Click(IDC_BUTTON_OK);
    Run();
    const DWORD modules = expected[level][0], ike = expected[level][1];
    EXPECT_THAT(AllStored(), testing::ElementsAre(modules, modules, modules, modules, ike)) << "level " << level;
    const auto boxes = backend.Record(SeenKind::MessageBox);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Updated log level for selected module");
    EXPECT_EQ(boxes[0].caption, u"Log Utility");
    EXPECT_EQ(backend.Record(SeenKind::DialogClosed).at(0).value, IDOK);
  }
}

TEST_F(LogUtilTest, AtStartTheDialogShowsModuleZerosStoredLevel) {
  struct Case {
    const char* name;
    std::optional<DWORD> stored;  // under module 0's key
    std::u16string shown;
  } cases[] = {
      {"exception", 0x10, u"Exception"}, {"packet dump", 0x70, u"Packet Dump"}, {"all", 0xFF, u"All"},
      {"a value the table does not know", 0x25, u"Error"}, {"no value", std::nullopt, u"Error"},
  };
  for (const auto& c : cases) {
    kvtest::TemporaryDeviceRoot fresh;
    ResetLogModuleState();
    if (c.stored) StoreLevel(kKeys[0], *c.stored);
    StoreLevel(kKeys[4], 0x30);  // another module's level is not what the dialog shows
    mfc::HeadlessBackend backend;
    backend.User().Key(VK_ESCAPE);
    Run();
    EXPECT_EQ(LevelShown(backend.Record(SeenKind::DialogShown).at(0)), c.shown) << c.name;
  }
}

TEST_F(LogUtilTest, StoredValuesReadAsTheirLevels) {
  StoreLevel(kKeys[1], 0x70);
  StoreLevel(kKeys[2], 0x25);
  StoreLevel(kKeys[4], 0x70);  // the IKE engine's 0x70 reads as "All"
  const BYTE text[4] = {'0', 'x', '4', 0};
  Store(kKeys[3], REG_BINARY, text, sizeof text);  // no DWORD: the module keeps "Error"
  backend_.User().Key(VK_ESCAPE);
  Run();
  std::vector<std::pair<int, DWORD>> read;
  for (const auto& state : g_logModuleState) read.emplace_back(state.levelIndex, state.levelValue);
  EXPECT_THAT(read, testing::ElementsAre(std::pair<int, DWORD>{1, 0x20}, std::pair<int, DWORD>{6, 0x70}, std::pair<int, DWORD>{1, 0x25},
                                         std::pair<int, DWORD>{1, 0x20}, std::pair<int, DWORD>{7, 0x70}));
}

// Fails the one call it stands in for under the key of module 2, passing the rest through.
HKEY g_failingKey = nullptr;
bool g_failCreate = false;
LONG CreateFailingOne(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access, void* security,
                      HKEY* result, DWORD* disposition) {
  const bool target = CString(subKey) == kKeys[2];
  if (target && g_failCreate) return ERROR_ACCESS_DENIED;
  const LONG made = RegCreateKeyExW(key, subKey, reserved, keyClass, options, access, security, result, disposition);
  if (target && made == ERROR_SUCCESS) g_failingKey = *result;
  return made;
}
LONG SetFailingOne(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  if (key == g_failingKey) return ERROR_REGISTRY_IO_FAILED;
  return RegSetValueExW(key, name, reserved, type, data, size);
}
// A closed handle's value may come back for the next key opened: the failing key is forgotten
// when it is closed.
LONG CloseFailingOne(HKEY key) {
  if (key == g_failingKey) g_failingKey = nullptr;
  return RegCloseKey(key);
}

TEST_F(LogUtilTest, AFailingModuleShowsItsMessageAndTheOthersAreStillWritten) {
  struct Case {
    const char* name;
    bool failCreate;
    std::u16string message;
  } cases[] = {
      {"key cannot be made", true, u"Failed to create/open log registry key for the selected module."},
      {"value cannot be set", false, u"Failed to set the log level for the selected module."},
  };
  static const LogRegistryCalls failing{&RegOpenKeyExW, &CreateFailingOne, &RegQueryValueExW, &SetFailingOne, &CloseFailingOne};
  for (const auto& c : cases) {
    kvtest::TemporaryDeviceRoot fresh;
    g_failingKey = nullptr;
    g_failCreate = c.failCreate;
    CLogUtilDlg::SetRegistryCalls(&failing);
    mfc::HeadlessBackend backend;
    backend.User().Select(IDC_COMBO_LEVEL, 3).Click(IDC_BUTTON_OK);
    Run();
    EXPECT_THAT(AllStored(), testing::ElementsAre(0x40u, 0x40u, std::nullopt, 0x40u, 0x40u)) << c.name;
    const auto boxes = backend.Record(SeenKind::MessageBox);
    ASSERT_EQ(boxes.size(), 2u) << c.name;
    EXPECT_EQ(boxes[0].text, c.message);
    EXPECT_EQ(boxes[0].caption, u"Log Util");
    EXPECT_FALSE(boxes[0].hasOwner);
    EXPECT_EQ(boxes[0].type, MB_OK);
    EXPECT_EQ(boxes[1].text, u"Updated log level for selected module");
    EXPECT_EQ(boxes[1].caption, u"Log Utility");
  }
}

TEST_F(LogUtilTest, LeavingWithoutOkWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(mfc::ScriptedUser&)> leave;
  } cases[] = {
      {"Cancel", [](mfc::ScriptedUser& u) { u.Click(IDCANCEL); }},
      {"Escape", [](mfc::ScriptedUser& u) { u.Key(VK_ESCAPE); }},
      {"close box", [](mfc::ScriptedUser& u) { u.Close(); }},
  };
  for (const auto& c : cases) {
    kvtest::TemporaryDeviceRoot fresh;
    StoreLevel(kKeys[0], 0x30);
    mfc::HeadlessBackend backend;
    c.leave(backend.User().Select(IDC_COMBO_LEVEL, 7));
    Run();
    EXPECT_THAT(AllStored(), testing::ElementsAre(0x30u, std::nullopt, std::nullopt, std::nullopt, std::nullopt)) << c.name;
    EXPECT_TRUE(backend.Record(SeenKind::MessageBox).empty()) << c.name;
    EXPECT_EQ(backend.Record(SeenKind::DialogClosed).at(0).value, IDCANCEL) << c.name;
  }
}

TEST_F(LogUtilTest, TheDialogShowsItsTemplate) {
  backend_.User().Look([](CDialog& d) {
    EXPECT_EQ(mfc::ResourceOfIcon(d.GetIcon(TRUE)), IDR_MAINFRAME);
    EXPECT_EQ(mfc::ResourceOfIcon(d.GetIcon(FALSE)), IDR_MAINFRAME);
  }).Select(IDC_COMBO_MODULE, 2);  // the module list is hidden: a person cannot choose in it
  backend_.User().Key(VK_ESCAPE);
  Run();
  const auto opened = backend_.Record(SeenKind::DialogOpened).at(0);
  EXPECT_EQ(opened.templateId, IDD_LOGUTIL_DIALOG);
  EXPECT_EQ(opened.text, u"Log Util");
  EXPECT_EQ(opened.size.x, 161);
  EXPECT_EQ(opened.size.y, 159);
  const auto shown = backend_.Record(SeenKind::DialogShown).at(0);
  std::vector<int> visible;
  for (const auto& control : shown.controls) {
    if (control.visible) visible.push_back(control.id);
  }
  EXPECT_THAT(visible, testing::ElementsAre(IDC_STATIC_PROMPT, IDC_STATIC_LEVEL, IDC_COMBO_LEVEL, IDC_BUTTON_OK, IDCANCEL));
  EXPECT_THAT(ViewIn(shown, IDC_COMBO_MODULE).items,
              testing::ElementsAre(u"IPSec Engine", u"Virtual Adapter", u"Serial Driver", u"VPN Client", u"IKE Engine"));
  EXPECT_EQ(ViewIn(shown, IDC_COMBO_MODULE).selection, 0);
  EXPECT_THAT(ViewIn(shown, IDC_COMBO_LEVEL).items, testing::ElementsAre(u"Exception", u"Error", u"Warning", u"Info", u"Trace",
                                                                          u"Function Trace", u"Packet Dump", u"All"));
  EXPECT_EQ(backend_.Record(SeenKind::Refused).size(), 1u);
}

TEST_F(LogUtilTest, AModuleOutsideTheTableIsRefusedWithItsMessage) {
  CLogUtilDlg dialog;
  EXPECT_EQ(dialog.WriteLogLevel(5, 1), -1);
  EXPECT_EQ(dialog.WriteLogLevel(-1, 1), -1);
  EXPECT_EQ(dialog.WriteLogLevel(2, 3), 0);
  const auto boxes = backend_.Record(SeenKind::MessageBox);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, u"Invalid component selection.");
  EXPECT_EQ(boxes[0].caption, u"Log Util");
  EXPECT_THAT(AllStored(), testing::ElementsAre(std::nullopt, std::nullopt, 0x40u, std::nullopt, std::nullopt));
}

}  // namespace
