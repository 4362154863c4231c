// kvlutil: sets the log level of every module. Shows its dialog on the display.
#include <cstdio>

#include "kvlutil/logutilapp.h"
#include "mfc/fltk_backend.h"

CLogUtilApp theApp;

int main() {
  mfc::FltkBackend backend;
  if (!backend.Ready()) {
    std::fprintf(stderr, "kvlutil: no display to show the dialog on (DISPLAY is not set or cannot be opened)\n");
    return 1;
  }
  return AfxWinMain();
}
