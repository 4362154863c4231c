// A dialog whose handlers are the test's own, on a template with one control of each kind.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "mfc/headless.h"

namespace kvtest {

enum : int {
  kGo = 10,
  kMask = 11,
  kLabel = 12,
  kEdit = 20,
  kPassword = 21,
  kDigits = 22,
  kHidden = 23,
  kDisabled = 24,
  kList = 30,
  kDropDown = 31,
  kListView = 32,
  kCombo = 33,
  kGroup = 40,
  kPicture = 41,
};

inline const mfc::DialogTemplate& TestTemplate(UINT id = 300, const char16_t* caption = u"Test Dialog") {
  using mfc::ControlKind;
  namespace st = mfc::style;
  static std::map<std::pair<UINT, std::u16string>, std::unique_ptr<mfc::DialogTemplate>> made;
  auto& slot = made[{id, caption}];
  if (!slot) {
    slot = std::make_unique<mfc::DialogTemplate>(mfc::DialogTemplate{
        id,
        caption,
        160,
        165,
        8,
        u"Arial",
        {
            {kGo, ControlKind::PushButton, u"Go", 5, 17, 40, 14, 0},
            {kMask, ControlKind::CheckBox, u"Mask", 50, 17, 40, 10, 0},
            {kLabel, ControlKind::Label, u"", 95, 17, 60, 10, 0},
            {kEdit, ControlKind::Edit, nullptr, 5, 34, 60, 12, 0},
            {kPassword, ControlKind::Edit, nullptr, 70, 34, 60, 12, st::kPassword},
            {kDigits, ControlKind::Edit, nullptr, 135, 34, 20, 12, st::kDigits},
            {kHidden, ControlKind::PushButton, u"Hidden", 5, 50, 40, 14, st::kHidden},
            {kDisabled, ControlKind::PushButton, u"Disabled", 50, 50, 40, 14, st::kDisabled},
            {kList, ControlKind::ListBox, nullptr, 5, 67, 70, 30, st::kNotify},
            {kDropDown, ControlKind::DropDownList, nullptr, 80, 67, 70, 40, st::kSorted},
            {kListView, ControlKind::ListView, nullptr, 5, 100, 100, 30, st::kSingleSelection},
            {kCombo, ControlKind::ComboBox, nullptr, 110, 100, 45, 30, 0},
            {kGroup, ControlKind::GroupBox, u"Group", 2, 132, 70, 12, 0},
            {kPicture, ControlKind::Picture, nullptr, 75, 132, 10, 10, 0},
            {IDOK, ControlKind::DefaultButton, u"OK", 30, 146, 40, 14, 0},
            {IDCANCEL, ControlKind::PushButton, u"Cancel", 90, 146, 40, 14, 0},
        }});
  }
  return *slot;
}

class ScriptDialog : public CDialog {
 public:
  explicit ScriptDialog(CWnd* parent = nullptr, UINT id = 300, const char16_t* caption = u"Test Dialog")
      : CDialog(TestTemplate(id, caption), parent) {}

  std::function<void(ScriptDialog&)> onInit;
  std::function<bool(ScriptDialog&, int id, WORD code)> onCommand;
  std::function<void(ScriptDialog&, UINT_PTR id)> onTimer;
  std::function<void(ScriptDialog&, int id, UINT code, int item)> onNotify;
  std::function<void(ScriptDialog&, UINT message, WPARAM, LPARAM)> onMessage;  // WM_USER and above
  std::function<void(ScriptDialog&)> onPaint;
  std::function<void(ScriptDialog&)> onHelp;
  std::function<void(CDataExchange*)> exchange;
  int cancels = 0;

  template <typename Control>
  Control& Item(int id) {
    auto* control = dynamic_cast<Control*>(GetDlgItem(id));
    EXPECT_NE(control, nullptr) << "control " << id;
    return *control;
  }

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message >= WM_USER && onMessage) {
      onMessage(*this, message, wParam, lParam);
      return 1;
    }
    if (message == WM_HELP && onHelp) {
      onHelp(*this);
      return TRUE;
    }
    return CDialog::WindowProc(message, wParam, lParam);
  }

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    if (onInit) onInit(*this);
    return TRUE;
  }
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
    if (onCommand && onCommand(*this, LOWORD(wParam), HIWORD(wParam))) return TRUE;
    return CDialog::OnCommand(wParam, lParam);
  }
  BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT*) override {
    const auto* note = reinterpret_cast<const NMLISTVIEW*>(lParam);
    if (onNotify) onNotify(*this, static_cast<int>(wParam), note->hdr.code, note->iItem);
    return TRUE;
  }
  void OnTimer(UINT_PTR id) override {
    if (onTimer) onTimer(*this, id);
  }
  void OnPaint() override {
    if (onPaint) onPaint(*this);
  }
  void OnCancel() override {
    ++cancels;
    CDialog::OnCancel();
  }
  void DoDataExchange(CDataExchange* dx) override {
    if (exchange) exchange(dx);
  }
};

}  // namespace kvtest
