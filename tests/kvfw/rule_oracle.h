// The rule-file oracle of the filter tests: a rule list compiled, record by record with its jump
// structure, into a tcpdump filter expression of `ether[off:n] = pattern` comparisons, and the
// frames run through tcpdump's BPF, so that the walk is checked against an evaluator of its own.
// Also frame builders and the rule file writer.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/shell.h"

namespace kvtest {

struct Rule {
  std::uint8_t last;
  std::uint16_t word;
  std::uint16_t offset;
  std::vector<std::uint8_t> pattern;  // empty: the list's final record
  std::uint16_t code_a = 7;
  std::uint16_t code_b = 9;
};

inline void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline std::vector<std::uint8_t> ListBytes(const std::vector<Rule>& rules) {
  std::vector<std::uint8_t> out;
  for (const Rule& r : rules) {
    out.push_back(static_cast<std::uint8_t>(r.pattern.size()));
    out.push_back(r.last);
    Put16(out, r.word);
    Put16(out, r.code_a);
    Put16(out, r.code_b);
    Put16(out, r.offset);
    out.insert(out.end(), r.pattern.begin(), r.pattern.end());
    if (r.pattern.size() % 2 == 1) out.push_back(0);
  }
  return out;
}

// A rule file: profile 0's list at 96, then the lists of profiles 1 to 3 (empty: the header names
// profile 0's list).
inline std::vector<std::uint8_t> RuleFile(const std::vector<std::uint8_t>& list0,
                                          const std::vector<std::vector<std::uint8_t>>& others = {}) {
  std::vector<std::uint8_t> file(96, 0xEE);
  file.insert(file.end(), list0.begin(), list0.end());
  for (std::size_t p = 0; p < 3; ++p) {
    std::uint32_t at = 96;
    if (p < others.size() && !others[p].empty()) {
      at = static_cast<std::uint32_t>(file.size());
      file.insert(file.end(), others[p].begin(), others[p].end());
    }
    for (int i = 0; i < 4; ++i) file[36 + 4 * p + i] = static_cast<std::uint8_t>(at >> (8 * i));
  }
  return file;
}

// The oracle. What it knows of the walk is the file format and the rules the drivers keep for
// bytes that are not where a rule looks: bytes past the frame or the rule bytes never match;
// past the 20-byte IP header only a plain first fragment matches; kvfw (no Ethernet header)
// holds every condition at offset 12 and none on other header bytes.
class RuleOracle {
 public:
  enum class Want { Permit, Log };
  RuleOracle(std::vector<std::uint8_t> rules, bool kvfw) : rules_(std::move(rules)), kvfw_(kvfw) {}

  std::string Expression(std::size_t list, Want want) const { return Walk(list, want, 0); }

 private:
  static constexpr const char* kTrue = "len >= 0";
  static constexpr const char* kFalse = "len < 0";
  unsigned U16(std::size_t at) const { return rules_[at] | (rules_[at + 1] << 8); }

  std::string Condition(std::size_t at) const {
    const unsigned n = rules_[at];
    const unsigned offset = U16(at + 8);
    if (at + 10 + n > rules_.size()) return kFalse;
    if (kvfw_ && offset == 12) return kTrue;
    if (kvfw_ && offset < 14) return kFalse;
    std::ostringstream out;
    out << "(len >= " << offset + n;
    if (offset + n > 34) out << " and ether[14] & 0x0f = 5 and ether[20:2] & 0x1fff = 0";
    for (unsigned i = 0; i < n;) {
      const unsigned size = n - i >= 4 ? 4 : n - i >= 2 ? 2 : 1;
      unsigned value = 0;
      for (unsigned k = 0; k < size; ++k) value = (value << 8) | rules_[at + 10 + i + k];
      out << " and ether[" << offset + i << ":" << size << "] = 0x" << std::hex << value << std::dec;
      i += size;
    }
    out << ")";
    return out.str();
  }

  static std::string Choose(const std::string& condition, const std::string& then, const std::string& otherwise) {
    if (then == otherwise) return then;
    return "((" + condition + " and " + then + ") or (not " + condition + " and " + otherwise + "))";
  }

  std::string Walk(std::size_t at, Want want, int depth) const {
    if (depth > 64 || at + 10 > rules_.size()) return want == Want::Permit ? kFalse : kTrue;  // ran off
    const unsigned n = rules_[at];
    const unsigned last = rules_[at + 1];
    const unsigned word = U16(at + 2);
    const std::string decide = want == Want::Permit ? ((word & 0xFF) == 1 ? kTrue : kFalse)
                                                    : ((word & 0x1000) != 0 ? kTrue : kFalse);
    if (n == 0 || word == 0) return decide;
    const std::size_t next = at + 10 + n + (n & 1);
    const std::string condition = Condition(at);
    if (last != 0) return Choose(condition, decide, Walk(next, want, depth + 1));
    return Choose(condition, Walk(next, want, depth + 1), Walk(at + word, want, depth + 1));
  }

  std::vector<std::uint8_t> rules_;
  bool kvfw_;
};

// The 1-based numbers of the frames that tcpdump's compiled filter accepts (each frame is stamped
// with its number of seconds); -1 in the set on a tcpdump failure.
inline std::set<int> TcpdumpMatches(const std::vector<std::vector<std::uint8_t>>& frames, const std::string& filter) {
  char path[] = "/tmp/kv-oracle-XXXXXX";
  const int fd = mkstemp(path);
  std::FILE* file = fdopen(fd, "wb");
  auto put32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, file); };
  put32(0xA1B2C3D4u);
  put32(0x00040002u);
  put32(0);
  put32(0);
  put32(65535);
  put32(1);  // Ethernet
  std::uint32_t second = 0;
  for (const auto& frame : frames) {
    put32(++second);
    put32(0);
    put32(static_cast<std::uint32_t>(frame.size()));
    put32(static_cast<std::uint32_t>(frame.size()));
    std::fwrite(frame.data(), 1, frame.size(), file);
  }
  std::fclose(file);
  // No frame of the tests is 7 bytes long; the clause keeps a filter that the oracle folded to
  // "reject all" a valid program for libpcap's optimizer.
  const std::string program = "(" + filter + ") or len = 7";
  std::string quoted;
  for (char c : program) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const CommandResult run = RunShell("tcpdump -r " + std::string(path) + " -nn -tt -q '" + quoted + "' 2>/dev/null");
  unlink(path);
  std::set<int> matched;
  if (!run.ok()) return {-1};
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    int number = 0;
    if (std::sscanf(line.c_str(), "%d", &number) == 1) matched.insert(number);
  }
  return matched;
}

inline bool HaveTcpdump() { return RunShell("command -v tcpdump").ok(); }

// An Ethernet frame with an IPv4 datagram: protocol, addresses, ports (TCP or UDP), the IP header
// length in words, the fragment offset field and the IP bytes kept (0: all).
struct FrameSpec {
  const char* name;
  std::uint8_t protocol;
  std::uint8_t source[4];
  std::uint8_t destination[4];
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint8_t ihl = 5;
  std::uint16_t fragment = 0;
  std::size_t keep = 0;
  std::uint8_t tcp_flags = 0x12;
};

inline std::vector<std::uint8_t> Frame(const FrameSpec& spec) {
  std::vector<std::uint8_t> f = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x08, 0x00};
  const std::size_t header = 4u * spec.ihl;
  const std::size_t length = header + 28;
  std::vector<std::uint8_t> ip(length, 0);
  ip[0] = static_cast<std::uint8_t>(0x40 | spec.ihl);
  ip[2] = static_cast<std::uint8_t>(length >> 8);
  ip[3] = static_cast<std::uint8_t>(length);
  ip[6] = static_cast<std::uint8_t>(spec.fragment >> 8);
  ip[7] = static_cast<std::uint8_t>(spec.fragment);
  ip[8] = 64;
  ip[9] = spec.protocol;
  for (int i = 0; i < 4; ++i) {
    ip[12 + i] = spec.source[i];
    ip[16 + i] = spec.destination[i];
  }
  ip[header] = static_cast<std::uint8_t>(spec.source_port >> 8);
  ip[header + 1] = static_cast<std::uint8_t>(spec.source_port);
  ip[header + 2] = static_cast<std::uint8_t>(spec.destination_port >> 8);
  ip[header + 3] = static_cast<std::uint8_t>(spec.destination_port);
  if (spec.protocol == 6) ip[header + 13] = spec.tcp_flags;
  if (spec.keep != 0 && spec.keep < ip.size()) ip.resize(spec.keep);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

}  // namespace kvtest
