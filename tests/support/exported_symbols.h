// The code and data symbols a shared library exports, as `nm -D` lists them.
#pragma once

#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace kvtest {

inline std::set<std::string> ExportedSymbols(const std::string& library) {
  const std::string command = "nm -D --defined-only " + library;
  std::unique_ptr<FILE, decltype(&pclose)> nm(popen(command.c_str(), "r"), pclose);
  std::set<std::string> exported;
  if (!nm) return exported;
  char line[512];
  while (std::fgets(line, sizeof line, nm.get())) {
    char type = 0;
    char name[400] = {};
    // "<address> <type> <name>"; only code and data count, not the linker's own markers.
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 && (type == 'T' || type == 'D' || type == 'B'))
      exported.insert(name);
  }
  return exported;
}

}  // namespace kvtest
