// Helpers of the ASN.1 tests: bytes as hex text for readable failures, and openssl asn1parse as
// the independent reader of what the writer produced.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "mlib/bytearray.h"
#include "mlib/oidtable.h"

namespace asn1test {

// "30 0F 31 ..."
inline std::string Hex(const ByteArray& bytes) {
  std::string text;
  char byte[4];
  for (uint32_t i = 0; i < bytes.Size(); ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes.Data()[i]);
    text += byte;
  }
  return text;
}

// "2.5.4.3"
inline std::string Dotted(const OIDArcs& arcs) {
  std::string text;
  for (uint32_t i = 0; i < arcs.Count(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(arcs[i]);
  }
  return text;
}

struct Parsed {
  bool ran = false;  // openssl was found and run
  int exitCode = -1;
  std::string output;
};

inline bool HaveOpenssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// Runs openssl asn1parse over the bytes: its exit code and what it printed.
inline Parsed OpensslParse(const ByteArray& der) {
  Parsed parsed;
  if (!HaveOpenssl()) return parsed;
  char path[] = "/tmp/asn1-test-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return parsed;
  bool written = der.Size() == 0 || write(fd, der.Data(), der.Size()) == static_cast<ssize_t>(der.Size());
  close(fd);
  if (written) {
    std::string command = std::string("openssl asn1parse -inform DER -in ") + path + " 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) parsed.output.append(buffer, n);
      int status = pclose(pipe);
      parsed.ran = true;
      parsed.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  unlink(path);
  return parsed;
}

}  // namespace asn1test
