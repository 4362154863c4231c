// Each dialog of the connection wizard, its setup dialogs and the tunnel prompts on a virtual
// display, captured by the display back end by its template id: the dialog asked for is the one
// drawn, at its template's size, with its controls and its painted page header.
#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "kvvpn/connectiondetailsdlg.h"
#include "kvvpn/resource.h"
#include "kvvpn/rsasecureiddlg.h"
#include "kvvpn/setupdlgs.h"
#include "kvvpn/tunneldlgs.h"
#include "kvvpn/xauthdlg.h"
#include "support/display_capture.h"

namespace {

TEST(ScreenshotsTest, EachDialogIsDrawnAtItsTemplatesSize) {
  if (!kvtest::XvfbRunInstalled()) GTEST_SKIP() << "xvfb-run is not installed (package xvfb): nothing is shown on a display";
  struct Case {
    const char* name;
    const mfc::DialogTemplate& layout;
    bool header;  // a page painted with the header
    bool placed = true;  // the controls stand where the template puts them (the XAUTH rows move)
    bool nested = false;  // opened from the Connection Details page's menu
  } cases[] = {
      {"connection_details", ConnectionDetailsDialogTemplate(), true},
      {"virtual_adapter_setup", VirtualAdapterSetupDialogTemplate(), true},
      {"secure_routing_setup", SecureRoutingSetupDialogTemplate(), true},
      {"ike_setup", IKESetupDialogTemplate(), true},
      {"ipsec_setup", IPSecSetupDialogTemplate(), true},
      {"ike_setup_from_details", IKESetupDialogTemplate(), true, true, true},
      {"ip_address_range", IPAddressRangeDialogTemplate(), false},
      {"xauth", XAuthDialogTemplate(), true, false},
      {"banner", ModeConfigDialogTemplate(), true},
      {"securid", RSASecureIDDialogTemplate(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(c.layout.id);
    const std::string arguments = "' '" + id + (c.nested ? "' 'nested" : "");
    const auto dialog = kvtest::CaptureDialog(std::string(KV_DIALOG_GALLERY) + arguments, KV_DISPLAY_OUTPUT, c.name,
                                              "KV_DIALOG_CAPTURE_TEMPLATE=" + id, KV_LSAN_SUPPRESSIONS);
    ASSERT_EQ(dialog.error, "");
    std::printf("%s captured in %s\n", c.name, dialog.png.c_str());
    EXPECT_EQ(dialog.templateId, c.layout.id);
    EXPECT_EQ(dialog.depth, c.nested ? 2 : 1);
    EXPECT_NEAR(dialog.width * 4.0 / dialog.baseX, c.layout.cx, 1.0);
    const std::uint32_t background = dialog.Background();
    int shown = 0, drawn = 0;
    for (const auto& control : c.layout.controls) {
      if ((control.style & mfc::style::kHidden) != 0) continue;
      ++shown;
      drawn += dialog.Count(control.x, control.y, control.cx, control.cy, background) > 0 ? 1 : 0;
    }
    if (c.placed) {
      EXPECT_GT(drawn, shown / 2) << drawn << " of " << shown << " controls drawn";
    }
    if (c.header) {
      int blue = 0;
      for (int y = 0; y < 24 && y < dialog.height; ++y) {
        for (int x = 0; x < dialog.width; ++x) blue += dialog.At(x, y) == 0x00009C ? 1 : 0;
      }
      EXPECT_GT(blue, 0) << "no page header";
    }
  }
}

// The XAUTH dialog with a server message longer than its box is wide: the message wraps, so its
// box holds text on its lower line as well (the box is two lines high; the text has no line break).
TEST(ScreenshotsTest, XAuthServerMessageWrapsInItsBox) {
  if (!kvtest::XvfbRunInstalled()) GTEST_SKIP() << "xvfb-run is not installed (package xvfb): nothing is shown on a display";
  const std::string id = std::to_string(XAuthDialogTemplate().id);
  const auto dialog = kvtest::CaptureDialog(std::string(KV_DIALOG_GALLERY) + "' '" + id + "' 'long", KV_DISPLAY_OUTPUT,
                                            "xauth_long_message", "KV_DIALOG_CAPTURE_TEMPLATE=" + id, KV_LSAN_SUPPRESSIONS);
  ASSERT_EQ(dialog.error, "");
  std::printf("xauth_long_message captured in %s\n", dialog.png.c_str());
  const mfc::ControlTemplate* box = nullptr;
  for (const auto& control : XAuthDialogTemplate().controls)
    if (control.id == IDC_XAUTH_EDIT_MESSAGE) box = &control;
  ASSERT_NE(box, nullptr);
  // Dark text pixels inside the box, its frame left out, in its upper and its lower half.
  const auto px = [&](int units) { return (units * dialog.baseX + 2) / 4; };
  const auto py = [&](int units) { return (units * dialog.baseY + 4) / 8; };
  const int left = px(box->x) + 3, right = std::min(dialog.width, px(box->x + box->cx)) - 3;
  const int top = py(box->y) + 3, bottom = std::min(dialog.height, py(box->y + box->cy)) - 3;
  const int middle = (top + bottom) / 2;
  auto ink = [&](int from, int to) {
    int found = 0;
    for (int y = from; y < to; ++y)
      for (int x = left; x < right; ++x) {
        const std::uint32_t c = dialog.At(x, y);
        found += ((c >> 16) & 0xFF) < 0x60 && ((c >> 8) & 0xFF) < 0x60 && (c & 0xFF) < 0x60 ? 1 : 0;
      }
    return found;
  };
  EXPECT_GT(ink(top, middle), 0) << "the message's first line";
  EXPECT_GT(ink(middle, bottom), 0) << "the message goes on in the box's second line";
}

}  // namespace
