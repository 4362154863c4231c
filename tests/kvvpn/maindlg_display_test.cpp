// Screenshots of the main dialog and of the statistics dialog opened from it, on a virtual
// display through the display back end's capture of a chosen template.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "kvvpn/mainresource.h"
#include "support/display_capture.h"

namespace {

TEST(MainDialogDisplayTest, MainAndStatisticsDialogsAreDrawn) {
  if (!kvtest::XvfbRunInstalled()) GTEST_SKIP() << "xvfb-run is not installed (package xvfb): nothing is shown on a display";
  struct Case {
    const char* name;
    const char* environment;
    const mfc::DialogTemplate& layout;
    int depth;
  };
  const Case cases[] = {
      {"kvvpn_main", "KV_DIALOG_CAPTURE_TEMPLATE=113 KV_DIALOG_CAPTURE_AFTER_MS=500", MainDialogTemplate(), 1},
      {"kvvpn_statistics", "KV_PROBE_STATISTICS=1 KV_DIALOG_CAPTURE_TEMPLATE=111 KV_DIALOG_CAPTURE_AFTER_MS=1500",
       StatisticsDialogTemplate(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dialog = kvtest::CaptureDialog(KV_MAIN_PROBE, KV_DISPLAY_OUTPUT, c.name, c.environment, KV_LSAN_SUPPRESSIONS);
    ASSERT_EQ(dialog.error, "");
    std::printf("dialog captured in %s\n", dialog.png.c_str());
    EXPECT_EQ(dialog.templateId, c.layout.id);
    EXPECT_EQ(dialog.depth, c.depth);
    EXPECT_NEAR(dialog.width * 4.0 / dialog.baseX, c.layout.cx, 1.0);
    EXPECT_NEAR(dialog.height * 8.0 / dialog.baseY, c.layout.cy, 1.0);
    // (The three pictures share one place.)
    kvtest::ExpectControlsAsLaidOut(dialog, c.layout, [](int id) {
      return id == IDC_PICTURE_CONNECTING || id == IDC_PICTURE_CONNECTED;
    });
    // The page header's title in dark blue.
    int blue = 0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < dialog.width; ++x) blue += dialog.At(x, y) == 0x00009C ? 1 : 0;
    EXPECT_GT(blue, 0);
  }
}

// Runs the main dialog's probe on a virtual display with the setting given; its output, and its
// exit status in status.
std::string RunProbe(const std::string& setting, int& status) {
  const std::string command = setting + " LSAN_OPTIONS=suppressions='" + KV_LSAN_SUPPRESSIONS +
                              "' timeout 120 xvfb-run -a '" + KV_MAIN_PROBE + "' 2>&1";
  std::string text;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  status = pclose(out);
  return text;
}

// A Disconnect clicked while the set-up waits on the XAUTH dialog closes the prompt, ends the
// set-up thread and shows "Not connected." within a second.
TEST(MainDialogDisplayTest, DisconnectWithTheXAuthDialogOpenEndsWithinASecond) {
  if (!kvtest::XvfbRunInstalled()) GTEST_SKIP() << "xvfb-run is not installed (package xvfb): nothing is shown on a display";
  int status = -1;
  const std::string text = RunProbe("KV_PROBE_DISCONNECT=1", status);
  if (text.find("no display") != std::string::npos) GTEST_SKIP() << "no virtual display could start: " << text;
  ASSERT_EQ(status, 0) << text;
  long long ms = -1;
  const auto at = text.find("disconnect: ");
  ASSERT_NE(at, std::string::npos) << text;
  ASSERT_EQ(std::sscanf(text.c_str() + at, "disconnect: %lld ms", &ms), 1) << text;
  std::printf("disconnect took %lld ms\n", ms);
  EXPECT_LT(ms, 1000);
}

// A Disconnect that comes while the set-up's request (each kind of it) waits in the UI thread's
// queue and has not run: the request ends as cancelled, the set-up thread ends and "Not
// connected." shows promptly; the program then ends through Exit.
TEST(MainDialogDisplayTest, DisconnectWhileTheSetUpsRequestIsQueuedEndsPromptly) {
  if (!kvtest::XvfbRunInstalled()) GTEST_SKIP() << "xvfb-run is not installed (package xvfb): nothing is shown on a display";
  for (const char* kind : {"xauth", "banner", "reauth", "show", "hide"}) {
    SCOPED_TRACE(kind);
    int status = -1;
    const std::string text = RunProbe(std::string("KV_PROBE_QUEUED=") + kind, status);
    if (text.find("no display") != std::string::npos) GTEST_SKIP() << "no virtual display could start: " << text;
    ASSERT_EQ(status, 0) << text;
    long long ms = -1;
    char ended[16] = {};
    const auto at = text.find("queued stop: ");
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "queued stop: %lld ms, %15s", &ms, ended), 2) << text;
    EXPECT_STREQ(ended, "ended");
    // Generous on a loaded machine; without the cancel the click never returns.
    EXPECT_LT(ms, 10000);
  }
}

}  // namespace
