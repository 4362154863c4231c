// Prints the device root this process sees, for the tests of how it is chosen.
#include <cstdio>

#include "coredll/devroot.h"

int main() {
  std::printf("%s\n", coredll::DeviceRoot().c_str());
  return 0;
}
