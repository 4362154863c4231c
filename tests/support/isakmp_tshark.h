// Payload bodies checked by an independent decoder: each body is wrapped in one ISAKMP message
// (a generic payload header, a 28-byte ISAKMP header, UDP port 500), the messages are written as a
// capture by text2pcap and decoded by tshark, which gives the asked fields of each message.
// TsharkEspOptions gives tshark the keys of an ESP SA, so that it decrypts and authenticates the
// SA's packets in a capture (ESP in UDP on port 4500 included).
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

// One ESP SA in the terms of an SA description: the ESP transform ID of the cipher (3 3DES,
// 12 AES, 11 NULL) and the authentication algorithm (2 HMAC-MD5, 3 HMAC-SHA1, 1000 none).
struct EspKeys {
  std::string source = "*";  // the outer IPv4 addresses, "*" for any
  std::string destination = "*";
  std::uint32_t spi = 0;
  std::uint32_t cipher = 0;
  std::vector<std::uint8_t> cipherKey;
  std::uint32_t authentication = 0;
  std::vector<std::uint8_t> authenticationKey;
};

// The tshark options that decrypt the SA's packets and check their ICV (one row of its esp_sa
// table); empty for an algorithm it is not given here.
inline std::string TsharkEspOptions(const EspKeys& sa) {
  std::string cipher;
  if (sa.cipher == 3) cipher = "TripleDES-CBC [RFC2451]";
  if (sa.cipher == 12) cipher = "AES-CBC [RFC3602]";
  if (sa.cipher == 11) cipher = "NULL";
  std::string authentication;
  if (sa.authentication == 2) authentication = "HMAC-MD5-96 [RFC2403]";
  if (sa.authentication == 3) authentication = "HMAC-SHA-1-96 [RFC2404]";
  if (sa.authentication == 1000) authentication = "NULL";
  if (cipher.empty() || authentication.empty()) return {};
  auto hex = [](const std::vector<std::uint8_t>& bytes) {
    std::string text = "0x";
    char digits[4];
    for (std::uint8_t b : bytes) {
      std::snprintf(digits, sizeof digits, "%02x", b);
      text += digits;
    }
    return bytes.empty() ? std::string() : text;
  };
  char spi[16];
  std::snprintf(spi, sizeof spi, "0x%08x", sa.spi);
  const std::string row = "\"IPv4\",\"" + sa.source + "\",\"" + sa.destination + "\",\"" + spi + "\",\"" + cipher +
                          "\",\"" + hex(sa.cipherKey) + "\",\"" + authentication + "\",\"" +
                          hex(sa.authenticationKey) + "\"";
  // The row holds only addresses, hex digits and the fixed names above: no quote of the shell.
  return "-o esp.enable_encryption_decode:TRUE -o esp.enable_authentication_check:TRUE -o 'uat:esp_sa:" + row + "'";
}

}  // namespace kvtest
