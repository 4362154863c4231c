// A dialog with one control of each kind, a menu bar, a painted header, a timer and a worker's
// call on the UI thread, shown by the display back end (display_test.cpp captures it). With the
// argument "message-box": an MB_OK message box, whose shown buttons it prints ("button: <label>")
// before it presses the first; with "message-box-queue", the same box while a worker's call waits
// for the UI thread (printed "worker: ran ..." when it ran). With KV_PROBE_NESTED set, the dialog opens a second one (template
// 301) from a timer and ends once that one has ended.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Window.H>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "aygshell/aygshell.h"
#include "dialog_fixture.h"
#include "kvvpn/dialoghelpers.h"
#include "mfc/fltk_backend.h"

namespace {

const mfc::MenuTemplate kMenu{121, {{0, u"Tools", {{32778, u"Statistics", {}}, {32813, u"Exit", {}}}}}};

class ProbeDialog : public kvtest::ScriptDialog {
 protected:
  void OnPaint() override {
    CPaintDC dc(this);
    PaintDialogHeader(&dc, u"Display Probe");
  }
};

}  // namespace

// Prints the shown buttons of the shown windows and presses the first.
void PressFirstButton(void*) {
  Fl_Button* first = nullptr;
  for (Fl_Window* window = Fl::first_window(); window != nullptr; window = Fl::next_window(window)) {
    for (int i = 0; i < window->children(); ++i) {
      auto* button = dynamic_cast<Fl_Button*>(window->child(i));
      if (button == nullptr || !button->visible()) continue;
      std::printf("button: %s\n", button->label() != nullptr ? button->label() : "");
      if (first == nullptr) first = button;
    }
  }
  std::fflush(stdout);
  if (first != nullptr) first->do_callback();
}

int main(int argc, char** argv) {
  mfc::FltkBackend backend;
  if (!backend.Ready()) {
    std::fprintf(stderr, "display_probe: no display\n");
    return 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "message-box-queue") == 0) {
    // A worker's call for the UI thread while the box is open: it prints when it ran and presses
    // the box's button. (After 15 s the box is closed anyway; the worker gives up after 20 s.)
    std::atomic<bool> open{true};
    std::thread worker([&open] {
      LRESULT ignored = 0;
      const bool ran = mfc::RunOnUiThreadWithin(
          [&open]() -> LRESULT {
            std::printf("worker: ran %s\n", open.load() ? "while the box was open" : "after the box");
            PressFirstButton(nullptr);
            return 1;
          },
          20000, ignored);
      if (!ran) std::printf("worker: not run\n");
      std::fflush(stdout);
    });
    Fl::add_timeout(15.0, PressFirstButton);
    const int answer = backend.MessageBox(nullptr, u"Invalid component selection.", u"Log Util", MB_OK);
    open = false;
    worker.join();
    return answer == IDOK ? 0 : 2;
  }
  if (argc > 1 && std::strcmp(argv[1], "message-box") == 0) {
    Fl::add_timeout(0.5, PressFirstButton);
    return backend.MessageBox(nullptr, u"Invalid component selection.", u"Log Util", MB_OK) == IDOK ? 0 : 2;
  }
  aygshell::RegisterMenuResource(kMenu);
  ProbeDialog dialog;
  std::thread worker;
  dialog.onInit = [&](kvtest::ScriptDialog& d) {
    SHMENUBARINFO bar{sizeof(SHMENUBARINFO), &d, 0, 121, nullptr, 0, 0, nullptr};
    SHCreateMenuBar(&bar);
    d.SetDlgItemText(kvtest::kPassword, u"secret");
    auto& list = d.Item<CListBox>(kvtest::kList);
    list.AddString(u"New Connection...");
    list.AddString(u"Office");
    list.SetCurSel(1);
    auto& drop = d.Item<CComboBox>(kvtest::kDropDown);
    drop.AddString(u"AES-128");
    drop.SetCurSel(0);
    auto& view = d.Item<CListCtrl>(kvtest::kListView);
    view.InsertColumn(0, u"IP Address", LVCFMT_LEFT, 75);
    view.InsertColumn(1, u"Subnet Mask", LVCFMT_LEFT, 100);
    view.InsertItem(0, u"10.0.0.0");
    view.SetItemText(0, 1, u"255.0.0.0");
    d.SetTimer(1, 100);
    if (std::getenv("KV_PROBE_NESTED") != nullptr) d.SetTimer(2, 300);
    worker = std::thread([&d] { mfc::RunOnUiThread([&d]() -> LRESULT { d.SetDlgItemText(kvtest::kLabel, u"from worker"); return 0; }); });
  };
  dialog.onTimer = [](kvtest::ScriptDialog& d, UINT_PTR id) {
    d.KillTimer(id);
    if (id == 2) {
      kvtest::ScriptDialog inner(&d, 301, u"Inner Dialog");
      inner.DoModal();
      d.EndDialog(IDCANCEL);
      return;
    }
    d.SetDlgItemText(kvtest::kEdit, u"from timer");
  };
  const INT_PTR result = dialog.DoModal();
  worker.join();
  return result == IDCANCEL ? 0 : 2;
}
