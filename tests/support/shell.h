// Shell commands of the tests: each runs through /bin/sh with its stderr joined to its stdout.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kvtest {

struct CommandResult {
  int status = -1;     // the exit status, -1 when it did not exit normally
  std::string output;  // stdout and stderr
  bool ok() const { return status == 0; }
};

inline CommandResult RunShell(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  const int raw = pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

// What the command printed (empty when the shell could not be started).
inline std::string Shell(const std::string& command) { return RunShell(command).output; }

}  // namespace kvtest
