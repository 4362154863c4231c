// A second start of kvvpn for the tests, on the headless back end: the process's own command
// line through the application object's InitApplication. Exit code 0 when it forwarded or ignored
// its command (InitApplication said no), 4 when it said no with a message (printed to standard
// error), 3 when it would have gone on to run the program. With
// KV_INSTANCE_HOLD set it prints "ready" once InitApplication has run and waits until its input
// closes, so that a test can look at the process meanwhile.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "coredll/coredll.h"
#include "kvvpn/q2vpnclientapp.h"
#include "mfc/headless.h"

int main(int argc, char** argv) {
  coredll::SetProgramArguments(argc, argv);
  mfc::HeadlessBackend backend;
  CQ2VPNClient app;
  const BOOL goOn = app.InitApplication();
  if (std::getenv("KV_INSTANCE_HOLD") != nullptr) {
    std::printf("ready\n");
    std::fflush(stdout);
    char ignored[64];
    while (::read(0, ignored, sizeof ignored) > 0) {
    }
  }
  const auto boxes = backend.Record(mfc::SeenKind::MessageBox);
  for (const auto& box : boxes) std::fprintf(stderr, "message: %s\n", CString(box.text.c_str()).ToMultiByte().c_str());
  if (goOn) return 3;
  return boxes.empty() ? 0 : 4;
}
