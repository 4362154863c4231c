// The log-on dialog on the display back end, for the screenshot of logon_display_test.cpp. Once
// the capture is written the back end presses Escape, which ends the dialog and the program.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kvvpn/policystoreauth.h"
#include "mfc/fltk_backend.h"
#include "support/temporary_device_root.h"

int main() {
  mfc::FltkBackend backend;
  if (!backend.Ready()) {
    std::fprintf(stderr, "logon_display_probe: no display\n");
    return 1;
  }
  const char* capture = std::getenv("KV_DIALOG_CAPTURE");
  if (capture != nullptr) std::filesystem::remove(std::string(capture) + ".txt");
  kvtest::TemporaryDeviceRoot root;
  coredll::UseInMemoryRegistry();
  CPolicyStoreAuthentication dialog(CString(u"alice"), nullptr, false);
  return dialog.DoModal() == IDCANCEL ? 0 : 2;
}
