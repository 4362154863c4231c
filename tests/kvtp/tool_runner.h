// Running the independent tools the packet tests check against (tshark, Python): a command's
// output, a classic pcap file of Ethernet frames, hex text, and temporary files of this process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tooltest {

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

inline std::vector<std::uint8_t> FromHex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t k = 0; k + 1 < text.size(); k += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(k, 2), nullptr, 16)));
  return bytes;
}

inline bool HaveTool(const char* path) { return std::filesystem::exists(path); }

inline std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("kvtp_tool_" + std::to_string(::getpid()) + "_" + name)).string();
}

inline std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  ::pclose(pipe);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// A Python script written to a temporary file and run with the arguments; its output.
inline std::string RunPython(const char* script, const std::string& arguments) {
  std::string path = TempPath("script.py");
  std::ofstream(path) << script;
  std::string out = RunCommand("/usr/bin/python3 " + path + " " + arguments + " 2>&1");
  std::filesystem::remove(path);
  return out;
}

inline void WritePcap(const std::string& path, const std::vector<std::vector<std::uint8_t>>& frames) {
  std::ofstream file(path, std::ios::binary);
  auto put32 = [&](std::uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](std::uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
  put32(0xA1B2C3D4);
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(1);  // Ethernet
  std::uint32_t second = 1;
  for (const auto& f : frames) {
    put32(second++);
    put32(0);
    put32(static_cast<std::uint32_t>(f.size()));
    put32(static_cast<std::uint32_t>(f.size()));
    file.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }
}

}  // namespace tooltest
