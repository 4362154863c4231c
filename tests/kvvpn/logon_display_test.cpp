// A screenshot of the log-on dialog on a virtual display through the display back end's capture.
#include <cstdio>

#include <gtest/gtest.h>

#include "kvvpn/policystoreauth.h"
#include "support/display_capture.h"

namespace {

TEST(LogOnDialogDisplayTest, LogOnDialogIsDrawn) {
  if (!kvtest::XvfbRunInstalled()) GTEST_SKIP() << "xvfb-run is not installed (package xvfb): nothing is shown on a display";
  const mfc::DialogTemplate& layout = PolicyStoreAuthenticationTemplate();
  const auto dialog = kvtest::CaptureDialog(KV_LOGON_PROBE, KV_DISPLAY_OUTPUT, "kvvpn_logon",
                                            "KV_DIALOG_CAPTURE_TEMPLATE=124 KV_DIALOG_CAPTURE_AFTER_MS=500",
                                            KV_LSAN_SUPPRESSIONS);
  ASSERT_EQ(dialog.error, "");
  std::printf("dialog captured in %s\n", dialog.png.c_str());
  EXPECT_EQ(dialog.templateId, layout.id);
  EXPECT_NEAR(dialog.width * 4.0 / dialog.baseX, layout.cx, 1.0);
  EXPECT_NEAR(dialog.height * 8.0 / dialog.baseY, layout.cy, 1.0);
  // (The other hidden controls of that row share their place with the change-password box.)
  kvtest::ExpectControlsAsLaidOut(dialog, layout, [](int id) { return id != IDC_AUTH_CHECK_MASK_NEW_PASSWORD; });
  int blue = 0;
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < dialog.width; ++x) blue += dialog.At(x, y) == 0x00009C ? 1 : 0;
  EXPECT_GT(blue, 0) << "the page header's title";
}

}  // namespace
