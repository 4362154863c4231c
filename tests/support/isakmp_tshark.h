// Payload bodies checked by an independent decoder: each body is wrapped in one ISAKMP message
// (a generic payload header, a 28-byte ISAKMP header, UDP port 500), the messages are written as a
// capture by text2pcap and decoded by tshark, which gives the asked fields of each message.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/shell.h"

namespace kvtest {

inline bool HaveTshark() {
  return std::system("command -v tshark >/dev/null 2>&1 && command -v text2pcap >/dev/null 2>&1") == 0;
}

// One ISAKMP message carrying a single payload of the given type.
inline std::vector<std::uint8_t> WrapInISAKMP(std::uint8_t payloadType, std::uint8_t exchangeType,
                                              const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> message = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  message.push_back(payloadType);
  message.push_back(0x10);  // version 1.0
  message.push_back(exchangeType);
  message.push_back(0);                             // flags
  message.insert(message.end(), {0, 0, 0, 0});      // message id
  const std::size_t payloadLength = 4 + body.size();
  const std::size_t total = 28 + payloadLength;
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(total >> shift));
  message.push_back(0);  // no next payload
  message.push_back(0);
  message.push_back(static_cast<std::uint8_t>(payloadLength >> 8));
  message.push_back(static_cast<std::uint8_t>(payloadLength));
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

// The fields of each message, tab-separated, one line per message (repeated values of one field
// are comma-separated); nothing when the tools are missing or fail.
inline std::optional<std::vector<std::string>> TsharkFields(const std::vector<std::vector<std::uint8_t>>& messages,
                                                            const std::vector<std::string>& fields) {
  char folder[] = "/tmp/kv_tshark_XXXXXX";
  if (mkdtemp(folder) == nullptr) return std::nullopt;
  const std::string dir = folder;
  {
    std::ofstream text(dir + "/in.txt");
    for (const auto& message : messages) {
      for (std::size_t i = 0; i < message.size(); i += 16) {
        char line[24];
        std::snprintf(line, sizeof line, "%06zx", i);
        text << line;
        for (std::size_t j = i; j < message.size() && j < i + 16; ++j) {
          std::snprintf(line, sizeof line, " %02x", message[j]);
          text << line;
        }
        text << '\n';
      }
    }
  }
  std::string command = "text2pcap -q -u 500,500 " + dir + "/in.txt " + dir + "/out.pcap >/dev/null 2>&1 && tshark -r " +
                        dir + "/out.pcap -T fields -E separator=/t -E occurrence=a";
  for (const auto& field : fields) command += " -e " + field;
  command += " 2>/dev/null";
  std::optional<std::vector<std::string>> lines;
  if (const CommandResult result = RunShell(command); result.ok()) {
    lines.emplace();
    std::istringstream split(result.output);
    for (std::string line; std::getline(split, line);) lines->push_back(line);
  }
  const int removed = std::system(("rm -rf " + dir).c_str());
  (void)removed;
  return lines;
}

}  // namespace kvtest
