// The display back end draws each kind of control in its place, the painted page header, and
// what a timer and a worker's call changed before the capture.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "dialog_fixture.h"
#include "support/display_capture.h"
#include "support/shell.h"

namespace {

TEST(DisplayTest, EveryKindOfControlAndThePageHeaderAreDrawn) {
  if (!kvtest::XvfbRunInstalled()) GTEST_SKIP() << "xvfb-run is not installed (package xvfb): nothing is shown on a display";
  const auto dialog = kvtest::CaptureDialog(KV_DISPLAY_PROBE, KV_DISPLAY_OUTPUT, "display_probe", "KV_DIALOG_CAPTURE_AFTER_MS=600",
                                            KV_LSAN_SUPPRESSIONS);
  ASSERT_EQ(dialog.error, "");
  std::printf("dialog captured in %s\n", dialog.png.c_str());
  const auto& layout = kvtest::TestTemplate();
  EXPECT_NEAR(dialog.width * 4.0 / dialog.baseX, layout.cx, 1.0);  // the menu bar lies below the client area
  EXPECT_NEAR(dialog.height * 8.0 / dialog.baseY, layout.cy, 1.0);

  kvtest::ExpectControlsAsLaidOut(dialog, layout, [](int) { return false; });
  // The header's title in RGB(0, 0, 156), and its black line at y 24 across the window.
  int blue = 0;
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < dialog.width; ++x) blue += dialog.At(x, y) == 0x00009C ? 1 : 0;
  }
  EXPECT_GT(blue, 0);
  // (Controls that stand over the line hide it there.)
  int black = 0, open = 0;
  for (int x = 0; x < dialog.width; ++x) {
    bool covered = false;
    for (const auto& c : layout.controls) {
      const int left = (c.x * dialog.baseX + 2) / 4, right = ((c.x + c.cx) * dialog.baseX + 2) / 4;
      const int top = (c.y * dialog.baseY + 4) / 8, bottom = ((c.y + c.cy) * dialog.baseY + 4) / 8;
      covered = covered || ((c.style & mfc::style::kHidden) == 0 && x >= left && x < right && top <= 24 && 24 < bottom);
    }
    if (covered) continue;
    ++open;
    black += dialog.At(x, 24) == 0x000000 ? 1 : 0;
  }
  EXPECT_GT(open, dialog.width / 2);
  EXPECT_GE(black, open * 9 / 10);
}

// The capture takes the dialog of the template id asked for, also one opened from another; without
// an id, the first dialog shown.
TEST(DisplayTest, CaptureTakesTheDialogOfTheTemplateAskedFor) {
  if (!kvtest::XvfbRunInstalled()) GTEST_SKIP() << "xvfb-run is not installed (package xvfb): nothing is shown on a display";
  struct Case {
    const char* environment;
    unsigned templateId;
    int depth;
  };
  const Case cases[] = {
      {"KV_PROBE_NESTED=1 KV_DIALOG_CAPTURE_TEMPLATE=301", 301, 2},
      {"KV_PROBE_NESTED=1", 300, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    const auto dialog = kvtest::CaptureDialog(KV_DISPLAY_PROBE, KV_DISPLAY_OUTPUT, "display_probe_nested" + std::to_string(n++),
                                              c.environment, KV_LSAN_SUPPRESSIONS);
    ASSERT_EQ(dialog.error, "");
    EXPECT_EQ(dialog.templateId, c.templateId);
    EXPECT_EQ(dialog.depth, c.depth);
  }
}

// An MB_OK message box has one button, and it reads "OK" (FLTK's own reads "Close").
TEST(DisplayTest, MessageBoxButtonReadsOk) {
  if (!kvtest::XvfbRunInstalled()) GTEST_SKIP() << "xvfb-run is not installed (package xvfb): nothing is shown on a display";
  const kvtest::CommandResult shown = kvtest::RunShell(std::string("LSAN_OPTIONS=suppressions='") + KV_LSAN_SUPPRESSIONS +
                                                       "' timeout 120 xvfb-run -a '" KV_DISPLAY_PROBE "' message-box");
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("button: OK\n"), std::string::npos) << shown.output;
  EXPECT_EQ(shown.output.find("button: ", shown.output.find("button: ") + 1), std::string::npos) << shown.output;
}

// A message box's own loop serves the UI thread's queue as a dialog's does: a worker's call (a
// hand-off from another start, say) runs while the box is open.
TEST(DisplayTest, MessageBoxRunsQueuedCallsWhileOpen) {
  if (!kvtest::XvfbRunInstalled()) GTEST_SKIP() << "xvfb-run is not installed (package xvfb): nothing is shown on a display";
  const kvtest::CommandResult shown = kvtest::RunShell(std::string("LSAN_OPTIONS=suppressions='") + KV_LSAN_SUPPRESSIONS +
                                                       "' timeout 120 xvfb-run -a '" KV_DISPLAY_PROBE "' message-box-queue");
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("worker: ran while the box was open\n"), std::string::npos) << shown.output;
}

}  // namespace
