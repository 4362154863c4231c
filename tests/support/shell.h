// A shell command of a test: runs `command` through /bin/sh and returns what it printed on
// stdout and stderr together (empty when the shell could not be started).
#pragma once

#include <cstdio>
#include <string>

namespace kvtest {

inline std::string Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

}  // namespace kvtest
