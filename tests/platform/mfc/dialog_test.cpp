// The dialog layer under a scripted user: modal loops, the UI thread's queue, timers on the
// injected clock, message boxes, controls as a person sees them and what a person cannot do.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dialog_fixture.h"
#include "mfc/afxdlgs.h"

namespace {

using kvtest::ScriptDialog;
using mfc::SeenKind;

TEST(DialogTest, ModalOpenedFromModalTakesTheNextStepsAndReturnsToItsParent) {
  mfc::HeadlessBackend backend;
  ScriptDialog outer(nullptr, 300, u"Outer");
  outer.onCommand = [](ScriptDialog& d, int id, WORD) {
    if (id != kvtest::kGo) return false;
    ScriptDialog inner(&d, 301, u"Inner");
    CString typed;
    inner.exchange = [&](CDataExchange* dx) { DDX_Text(dx, kvtest::kEdit, typed); };
    const INT_PTR result = inner.DoModal();
    CString shown;
    shown.Format(u"%d:%s", static_cast<int>(result), static_cast<const WCHAR*>(typed));
    d.SetDlgItemText(kvtest::kLabel, shown);
    return true;
  };
  backend.User()
      .Click(kvtest::kGo)                 // outer opens inner
      .Type(kvtest::kEdit, u"abc")        // inner
      .Key(VK_RETURN)                     // inner: its default button OK
      .Look([](CDialog& d) { EXPECT_EQ(d.Template().id, 300u); })
      .Key(VK_ESCAPE);                    // outer
  EXPECT_EQ(outer.DoModal(), IDCANCEL);

  std::vector<std::pair<SeenKind, UINT>> order;
  for (const auto& seen : backend.Record()) {
    if (seen.kind == SeenKind::DialogOpened || seen.kind == SeenKind::DialogClosed) order.emplace_back(seen.kind, seen.templateId);
  }
  EXPECT_THAT(order, testing::ElementsAre(std::pair{SeenKind::DialogOpened, 300u}, std::pair{SeenKind::DialogOpened, 301u},
                                          std::pair{SeenKind::DialogClosed, 301u}, std::pair{SeenKind::DialogClosed, 300u}));
  const auto closed = backend.Record(SeenKind::DialogClosed);
  EXPECT_EQ(closed[0].value, IDOK);
  const auto label = std::find_if(closed[1].controls.begin(), closed[1].controls.end(), [](const auto& c) { return c.id == kvtest::kLabel; });
  EXPECT_EQ(label->text, u"1:abc");
  EXPECT_TRUE(backend.Record(SeenKind::Refused).empty());
}

TEST(DialogTest, WorkerRunsCallsOnTheUiThreadAndGetsTheirValues) {
  mfc::HeadlessBackend backend;
  ScriptDialog dialog;
  std::thread worker;
  LRESULT fromLabel = 0, fromModal = 0;
  dialog.onInit = [&](ScriptDialog& d) {
    worker = std::thread([&] {
      fromLabel = mfc::RunOnUiThread([&]() -> LRESULT {
        d.SetDlgItemText(kvtest::kLabel, u"set by worker");
        return mfc::OnUiThread() ? 42 : -1;
      });
      // A worker's own dialog runs modally on the UI thread; the worker waits for its result.
      fromModal = mfc::RunOnUiThread([&]() -> LRESULT {
        ScriptDialog own(&d, 302, u"Worker's dialog");
        return own.DoModal();
      });
    });
  };
  backend.User()
      .RunUiCalls(1)
      .Look([](CDialog& d) { EXPECT_EQ(d.GetWindowText(), u"Test Dialog"); })
      .RunUiCalls(1)
      .Click(IDOK)  // the worker's dialog
      .Look([](CDialog& d) {
        CString text;
        d.GetDlgItemText(kvtest::kLabel, text);
        EXPECT_EQ(text, u"set by worker");
      })
      .Click(IDCANCEL);
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  worker.join();
  EXPECT_EQ(fromLabel, 42);
  EXPECT_EQ(fromModal, IDOK);
  EXPECT_TRUE(backend.Record(SeenKind::Refused).empty());
}

TEST(DialogTest, TimersFireOnTheInjectedClockAndStopWithTheirDialog) {
  mfc::HeadlessBackend backend;
  ScriptDialog dialog;
  std::vector<std::pair<UINT_PTR, unsigned long long>> fired;
  dialog.onInit = [](ScriptDialog& d) { d.SetTimer(1, 1000); };
  dialog.onTimer = [&](ScriptDialog& d, UINT_PTR id) {
    fired.emplace_back(id, backend.Now());
    if (id == 1 && fired.size() == 3) {
      d.KillTimer(1);
      d.SetTimer(2, 250);
    } else if (id == 2) {
      d.EndDialog(IDOK);
    }
  };
  backend.User()
      .Wait(999)
      .Look([&](CDialog&) { EXPECT_TRUE(fired.empty()); })
      .Wait(1)
      .Wait(5000)
      .Wait(1000);  // not reached: the dialog ended at 3250 ms
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_THAT(fired, testing::ElementsAre(std::pair<UINT_PTR, unsigned long long>{1, 1000}, std::pair<UINT_PTR, unsigned long long>{1, 2000},
                                          std::pair<UINT_PTR, unsigned long long>{1, 3000}, std::pair<UINT_PTR, unsigned long long>{2, 3250}));
  EXPECT_EQ(backend.Now(), 3250u);
}

TEST(DialogTest, MessageBoxesAreRecordedWithTextCaptionOwnerAndAnswer) {
  mfc::HeadlessBackend backend;
  ScriptDialog dialog;
  int answer = 0;
  dialog.onCommand = [&](ScriptDialog& d, int id, WORD) {
    if (id != kvtest::kGo) return false;
    MessageBoxW(nullptr, u"Invalid component selection.", u"Log Util", MB_OK);
    answer = d.MessageBox(u"Do you want to continue?", u"Kestrova VPN", MB_YESNO | MB_SETFOREGROUND);
    return true;
  };
  backend.User().Answer(IDOK).Answer(IDNO).Click(kvtest::kGo).Click(IDCANCEL);
  dialog.DoModal();
  const auto boxes = backend.Record(SeenKind::MessageBox);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, u"Invalid component selection.");
  EXPECT_EQ(boxes[0].caption, u"Log Util");
  EXPECT_FALSE(boxes[0].hasOwner);
  EXPECT_EQ(boxes[1].caption, u"Kestrova VPN");
  EXPECT_TRUE(boxes[1].hasOwner);
  EXPECT_EQ(boxes[1].type, MB_YESNO | MB_SETFOREGROUND);
  EXPECT_EQ(answer, IDNO);
}

TEST(DialogTest, PasswordEditShowsItsCharactersNeverItsText) {
  mfc::HeadlessBackend backend;
  ScriptDialog dialog;
  CString kept;
  dialog.exchange = [&](CDataExchange* dx) { DDX_Text(dx, kvtest::kPassword, kept); };
  std::u16string whileMasked, unmasked;
  backend.User()
      .Type(kvtest::kPassword, u"s3cret")
      .Look([&](CDialog& d) { whileMasked = mfc::ViewOf(*d.GetDlgItem(kvtest::kPassword)).text; })
      .Click(IDOK);
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(kept, u"s3cret");  // the program reads the text
  EXPECT_EQ(whileMasked, u"******");
  for (const auto& seen : backend.Record()) {
    for (const auto& control : seen.controls) EXPECT_EQ(control.text.find(u"s3cret"), std::u16string::npos);
  }

  // With the password character taken away (a "Mask" box off) the text is what is on screen.
  ScriptDialog plain;
  plain.onInit = [](ScriptDialog& d) { d.Item<CEdit>(kvtest::kPassword).SetPasswordChar(0); };
  backend.User().Type(kvtest::kPassword, u"shown").Look([&](CDialog& d) { unmasked = mfc::ViewOf(*d.GetDlgItem(kvtest::kPassword)).text; }).Click(IDCANCEL);
  plain.DoModal();
  EXPECT_EQ(unmasked, u"shown");
}

TEST(DialogTest, TypingKeepsWhatTheEditAccepts) {
  struct Case {
    const char* name;
    int id;
    int limit;
    std::u16string typed, kept;
  } cases[] = {
      {"digits only", kvtest::kDigits, 30000, u"1a2.3", u"123"},
      {"digits at their limit", kvtest::kDigits, 3, u"25599", u"255"},
      {"plain text at its limit", kvtest::kEdit, 4, u"abcdef", u"abcd"},
      {"plain text", kvtest::kEdit, 30000, u"a.b c", u"a.b c"},
  };
  for (const auto& c : cases) {
    mfc::HeadlessBackend backend;
    ScriptDialog dialog;
    std::u16string kept;
    dialog.onInit = [&](ScriptDialog& d) { d.Item<CEdit>(c.id).LimitText(c.limit); };
    backend.User().Type(c.id, c.typed).Look([&](CDialog& d) { kept = d.GetDlgItem(c.id)->Text(); }).Click(IDCANCEL);
    dialog.DoModal();
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(DialogTest, WhatAPersonCannotDoIsRefusedAndReachesNoHandler) {
  mfc::HeadlessBackend backend;
  ScriptDialog dialog;
  std::vector<int> commands;
  dialog.onInit = [](ScriptDialog& d) {
    d.Item<CComboBox>(kvtest::kDropDown).AddString(u"one");
    d.GetDlgItem(kvtest::kGo)->EnableWindow(FALSE);
  };
  dialog.onCommand = [&](ScriptDialog&, int id, WORD code) {
    if (code == BN_CLICKED || code == CBN_SELCHANGE) commands.push_back(id);
    return false;
  };
  backend.User()
      .Click(kvtest::kHidden)
      .Click(kvtest::kDisabled)
      .Click(kvtest::kGo)
      .Click(kvtest::kLabel)          // not a button
      .Select(kvtest::kDropDown, 1)   // out of range
      .Type(kvtest::kList, u"x")      // not an edit
      .PickMenuItem(5)                // no menu bar
      .Click(IDCANCEL);
  dialog.DoModal();
  EXPECT_THAT(commands, testing::ElementsAre(IDCANCEL));
  EXPECT_EQ(backend.Record(SeenKind::Refused).size(), 7u);
}

TEST(DialogTest, EnterEscapeAndTheCloseBoxReachOkAndCancel) {
  struct Case {
    const char* name;
    std::function<void(mfc::ScriptedUser&)> act;
    int result;
    int cancels;
  } cases[] = {
      {"Enter presses the default button", [](mfc::ScriptedUser& u) { u.Key(VK_RETURN); }, IDOK, 0},
      {"Escape cancels", [](mfc::ScriptedUser& u) { u.Key(VK_ESCAPE); }, IDCANCEL, 1},
      {"the close box cancels", [](mfc::ScriptedUser& u) { u.Close(); }, IDCANCEL, 1},
      {"the script running out ends the dialog", [](mfc::ScriptedUser&) {}, -1, 0},
  };
  for (const auto& c : cases) {
    mfc::HeadlessBackend backend;
    ScriptDialog dialog;
    c.act(backend.User());
    EXPECT_EQ(dialog.DoModal(), c.result) << c.name;
    EXPECT_EQ(dialog.cancels, c.cancels) << c.name;
  }
  mfc::HeadlessBackend backend;
  ScriptDialog dialog;
  dialog.DoModal();
  EXPECT_EQ(backend.Record(SeenKind::ScriptEnded).size(), 1u);
}

TEST(DialogTest, ListsKeepTheirItemsAndTellTheirDialogWhatWasChosen) {
  mfc::HeadlessBackend backend;
  ScriptDialog dialog;
  std::vector<std::string> told;
  dialog.onInit = [](ScriptDialog& d) {
    auto& list = d.Item<CListBox>(kvtest::kList);
    list.InsertString(0, u"New Connection...");
    list.InsertString(1, u"Beta");
    list.InsertString(1, u"alpha");  // inserted where asked
    auto& sorted = d.Item<CComboBox>(kvtest::kDropDown);
    for (const auto* text : {u"SecurID", u"RADIUS", u"NT Domain"}) sorted.AddString(text);
    auto& identity = d.Item<CComboBox>(kvtest::kCombo);
    identity.AddString(u"Device IP Address");
    identity.LimitText(8);
    auto& view = d.Item<CListCtrl>(kvtest::kListView);
    view.InsertColumn(0, u"IP Address", LVCFMT_LEFT, 75);
    view.InsertColumn(1, u"Subnet Mask", LVCFMT_LEFT, 100);
    for (int row = 0; row < 2; ++row) {
      view.InsertItem(row, row == 0 ? u"10.0.0.0" : u"192.168.1.0");
      view.SetItemText(row, 1, row == 0 ? u"255.0.0.0" : u"255.255.255.0");
    }
  };
  dialog.onCommand = [&](ScriptDialog& d, int id, WORD code) {
    if (id == kvtest::kList) {
      told.push_back((code == LBN_DBLCLK ? "double " : "select ") + std::to_string(d.Item<CListBox>(id).GetCurSel()));
    } else if (id == kvtest::kDropDown && code == CBN_SELCHANGE) {
      CString text;
      d.Item<CComboBox>(id).GetLBText(d.Item<CComboBox>(id).GetCurSel(), text);
      told.push_back("choose " + text.ToMultiByte());
    }
    return false;
  };
  dialog.onNotify = [&](ScriptDialog& d, int, UINT code, int item) {
    told.push_back((code == NM_DBLCLK ? "row double " : "row ") + std::to_string(item) + " " +
                   d.Item<CListCtrl>(kvtest::kListView).GetItemText(item, 1).ToMultiByte());
  };
  backend.User()
      .Select(kvtest::kList, 1)
      .DoubleClick(kvtest::kList, 2)
      .Select(kvtest::kDropDown, 0)
      .Select(kvtest::kListView, 1)
      .DoubleClick(kvtest::kListView, 0)
      .Type(kvtest::kCombo, u"vpn.example.com")  // the combo box's edit field, cut at its limit
      .Look([](CDialog& d) {
        auto& identity = static_cast<CComboBox&>(*d.GetDlgItem(kvtest::kCombo));
        EXPECT_EQ(identity.GetWindowText(), u"vpn.exam");
        EXPECT_EQ(identity.FindStringExact(-1, u"device ip address"), 0);
        auto& list = static_cast<CListBox&>(*d.GetDlgItem(kvtest::kList));
        EXPECT_EQ(list.FindStringExact(-1, u"BETA"), 2);  // the whole text, case ignored
        EXPECT_EQ(list.FindStringExact(-1, u"Bet"), LB_ERR);
        list.DeleteString(0);
        EXPECT_EQ(list.GetCurSel(), 1);  // the selection moves with its item
        EXPECT_THAT(mfc::ViewOf(*d.GetDlgItem(kvtest::kListView)).items,
                    testing::ElementsAre(u"10.0.0.0\t255.0.0.0", u"192.168.1.0\t255.255.255.0"));
      })
      .Click(IDCANCEL);
  dialog.DoModal();
  EXPECT_THAT(told, testing::ElementsAre("select 1", "select 2", "double 2", "choose NT Domain", "row 1 255.255.255.0",
                                         "row 0 255.0.0.0", "row double 0 255.0.0.0"));
}

TEST(DialogTest, DataExchangeRefusesATextOverItsLimitWithThePrompt) {
  mfc::HeadlessBackend backend;
  ScriptDialog dialog;
  CString name;
  int masked = 0;
  dialog.exchange = [&](CDataExchange* dx) {
    DDX_Text(dx, kvtest::kEdit, name);
    DDV_MaxChars(dx, name, 4);
    DDX_Check(dx, kvtest::kMask, masked);
  };
  backend.User().Type(kvtest::kEdit, u"12345").Click(kvtest::kMask).Click(IDOK).Type(kvtest::kEdit, u"1234").Click(IDOK);
  EXPECT_EQ(dialog.DoModal(), IDOK);
  const auto boxes = backend.Record(SeenKind::MessageBox);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"Please enter no more than 4 characters.");
  EXPECT_EQ(name, u"1234");
  EXPECT_EQ(masked, 1);
}

TEST(DialogTest, FileDialogsAndTheWaitCursorAreRecorded) {
  mfc::HeadlessBackend backend;
  ScriptDialog dialog;
  std::vector<std::u16string> paths;
  dialog.onCommand = [&](ScriptDialog& d, int id, WORD) {
    if (id != kvtest::kGo) return false;
    SetCursor(LoadCursor(nullptr, IDC_WAIT));
    for (int i = 0; i < 3; ++i) {
      CFileDialog save(FALSE, u".xml", u"PolicyStoreEx.xml", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, u"XML Files (*.xml)|*.xml||", &d);
      paths.push_back(save.DoModal() == IDOK ? save.GetPathName().str() : u"(cancelled)");
    }
    SetCursor(nullptr);
    return true;
  };
  backend.User().ChooseFile(u"/tmp/export").ChooseFile(u"/tmp/kept.XML").CancelFileDialog().Click(kvtest::kGo).Click(IDCANCEL);
  dialog.DoModal();
  EXPECT_THAT(paths, testing::ElementsAre(u"/tmp/export.xml", u"/tmp/kept.XML", u"(cancelled)"));
  const auto files = backend.Record(SeenKind::FileDialog);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].caption, u"PolicyStoreEx.xml");
  EXPECT_EQ(files[0].value, 0);  // a save dialog
  std::vector<int> cursors;
  for (const auto& seen : backend.Record(SeenKind::Cursor)) cursors.push_back(seen.value);
  EXPECT_THAT(cursors, testing::ElementsAre(1, 0));
}

TEST(DialogTest, PostedMessagesReachOnlyWindowsThatStillExist) {
  mfc::HeadlessBackend backend;
  std::vector<UINT> received;
  {
    ScriptDialog gone;
    backend.User().Click(IDCANCEL);
    gone.DoModal();
    PostMessageW(&gone, WM_USER + 100, 0, 0);
  }
  ScriptDialog dialog;
  dialog.onMessage = [&](ScriptDialog&, UINT message, WPARAM, LPARAM) { received.push_back(message); };
  dialog.onInit = [](ScriptDialog& d) {
    d.PostMessage(WM_USER + 101);
    d.GetDlgItem(IDCANCEL)->PostMessage(BM_CLICK);
  };
  backend.User().Look([](CDialog&) {});
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);  // the posted click on Cancel ended it
  EXPECT_THAT(received, testing::ElementsAre(WM_USER + 101));
}

}  // namespace
