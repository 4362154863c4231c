// A second process for the registry tests: opens the module key of the named module in the given
// device root and reads or writes one value. Usage:
//   mlib_registry_probe ROOT MODULE OUTFILE read-dword PATH | read-binary PATH | write-dword PATH VALUE
// The exit status is 0, or minus the failing status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coredll/devroot.h"
#include "coredll/registry.h"
#include "mlib/module.h"
#include "mlib/registry.h"

int main(int argc, char** argv) {
  if (argc < 6) return 100;
  coredll::SetDeviceRoot(argv[1]);
  coredll::UseFileRegistry();
  std::string program = std::string("\\Windows\\") + argv[2] + ".exe";
  if (SetModulePath(program.c_str()) < 0) return 101;
  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) return 102;
  const std::string op = argv[4];
  TStringRef path(argv[5]);
  StatusCode status = MSUCCESS;
  if (op == "read-dword") {
    DWORD value = 0;
    status = ReadRegistryDWORD(path, value);
    if (status >= 0) std::fprintf(out, "%u", value);
  } else if (op == "read-binary") {
    uint8_t buffer[1024];
    ByteArray view(buffer, sizeof buffer);
    status = ReadRegistryBinary(path, view);
    if (status >= 0) std::fwrite(view.Data(), 1, view.Size(), out);
  } else if (op == "write-dword" && argc > 6) {
    status = WriteRegistryDWORD(path, static_cast<DWORD>(std::strtoul(argv[6], nullptr, 10)));
  } else {
    status = MERR_INVALID_ARGUMENT;
  }
  std::fclose(out);
  return status < 0 ? -static_cast<int>(status) : 0;
}
