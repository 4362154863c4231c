// PPP frames written to a capture of link type 9 (PPP) and read back by tshark.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/shell.h"

namespace kvtest {

inline bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// A classic pcap file, little-endian, link type 9 (PPP), one record per frame.
inline void WritePppPcap(const std::string& path, const std::vector<std::vector<std::uint8_t>>& frames) {
  std::ofstream out(path, std::ios::binary);
  auto word = [&](std::uint32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); };
  auto half = [&](std::uint16_t value) { out.write(reinterpret_cast<const char*>(&value), 2); };
  word(0xA1B2C3D4u);
  half(2);
  half(4);
  word(0);
  word(0);
  word(65535);
  word(9);
  std::uint32_t second = 1;
  for (const auto& frame : frames) {
    word(second++);
    word(0);
    word(static_cast<std::uint32_t>(frame.size()));
    word(static_cast<std::uint32_t>(frame.size()));
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }
}

// One line per frame: the fields, tab-separated, every occurrence joined by commas.
inline std::vector<std::string> TsharkFields(const std::string& pcap, const std::vector<std::string>& fields,
                                             const std::string& options = "") {
  std::string command = "tshark -n -r " + pcap + " " + options + " -T fields -E separator=/t -E occurrence=a";
  for (const std::string& field : fields) command += " -e " + field;
  command += " 2>/dev/null";
  std::vector<std::string> lines;
  std::string output = Shell(command);
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace kvtest
