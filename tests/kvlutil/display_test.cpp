// kvlutil on a display: run under xvfb-run, its dialog is captured into a PNG (kept beside the
// test's output) and checked against the dialog's template: the client area's size in dialog
// units, something drawn inside every visible control and nothing inside a hidden one.
#include <cstdio>

#include <gtest/gtest.h>

#include "coredll/devroot.h"
#include "coredll/registry.h"
#include "kvlutil/resource.h"
#include "support/display_capture.h"

namespace {

TEST(KvlutilDisplayTest, DialogIsDrawnAtItsTemplateSizeWithEveryVisibleControl) {
  if (!kvtest::XvfbRunInstalled()) GTEST_SKIP() << "xvfb-run is not installed (package xvfb): kvlutil is not shown on a display";

  const std::filesystem::path out = KV_DISPLAY_OUTPUT;
  const std::filesystem::path device = out / "kvlutil_device";
  std::filesystem::remove_all(device);
  std::filesystem::create_directories(device);
  const auto dialog = kvtest::CaptureDialog(KV_KVLUTIL, out, "kvlutil_dialog", "KV_DEVICE_ROOT='" + device.string() + "'", KV_LSAN_SUPPRESSIONS);
  ASSERT_EQ(dialog.error, "");
  std::printf("dialog captured in %s\n", dialog.png.c_str());

  EXPECT_GE(dialog.baseX, 4);  // an 8-point font at 96 dots per inch
  EXPECT_LE(dialog.baseX, 10);
  EXPECT_GE(dialog.baseY, 10);
  EXPECT_LE(dialog.baseY, 20);
  const mfc::DialogTemplate& layout = LogUtilDialogTemplate();
  // Back to dialog units: the template's 161 x 159, to the rounding of one unit.
  EXPECT_NEAR(dialog.width * 4.0 / dialog.baseX, layout.cx, 1.0);
  EXPECT_NEAR(dialog.height * 8.0 / dialog.baseY, layout.cy, 1.0);

  // (The hidden module list's dropped-down place reaches into the level list's.)
  kvtest::ExpectControlsAsLaidOut(dialog, layout, [](int id) { return id == IDC_COMBO_MODULE; });

  // Leaving by Escape wrote nothing.
  coredll::SetDeviceRoot(device.string());
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN\\kvfl", 0, KEY_READ, &key), ERROR_SUCCESS);
}

}  // namespace
