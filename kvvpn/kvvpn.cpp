// kvvpn: the VPN client program. A second start hands its command to the running one and ends.
#include <cstdio>

#include "coredll/coredll.h"
#include "kvvpn/q2vpnclientapp.h"
#include "mfc/fltk_backend.h"

CQ2VPNClient theApp;

int main(int argc, char** argv) {
  coredll::SetProgramArguments(argc, argv);
  mfc::FltkBackend backend;
  if (!backend.Ready()) {
    std::fprintf(stderr, "kvvpn: no display to show the dialogs on (DISPLAY is not set or cannot be opened)\n");
    return 1;
  }
  return AfxWinMain();
}
