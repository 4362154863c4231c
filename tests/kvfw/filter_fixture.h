// The packet filter's test fixture (both drivers): a fresh device root with the filter's folders,
// a fresh filter set-up, the rule file and the profile, and the record count of the filter log;
// and the table of rule lists and frames that the walk is checked on against the oracle.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfw/binlog/binlog.h"
#include "kvfw/filter/packet_filter.h"
#include "support/temporary_device_root.h"
#include "tests/kvfw/rule_oracle.h"

namespace kvtest {

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() + "/Windows");
    std::filesystem::create_directories(root_.path() + "/Program Files/kestrova");
    kvfw::testing::ResetFilter();
    const kvfw::FilterStateRecord input{1, 0};
    ASSERT_EQ(kvfw::ImDriver_ReadProfile(nullptr, &input, &state_), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override { kvfw::testing::ResetFilter(); }

  std::string Host(const char* device) const { return root_.path() + device; }
  void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes, mode_t mode = 0644) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    // Each write gets a write time of its own, as the filter rereads on a changed time.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + ++writes_, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  void WriteRules(const std::vector<std::uint8_t>& file, mode_t mode = 0644) {
    WriteFile(Host("/Windows/kvpfla.kvp"), file, mode);
  }
  void SetProfile(std::uint32_t profile) {
    kvfw::ImDriver_XnfIOControl(kvfw::XNF_IOCTL_RESET_PROFILE, nullptr, 0, 0);
    ASSERT_TRUE(kvfw::ImDriver_XnfIOControl(kvfw::XNF_IOCTL_SET_PROFILE, reinterpret_cast<const BYTE*>(&profile),
                                            4, 0));
    ASSERT_EQ(kvfw::ImDriver_Profile(), profile);
  }
  long LogCount() {
    kvfw::BinLog* log = kvfw::BinLog_Open(kvfw::kFilterLog, 'r');
    const long count = log != nullptr ? kvfw::BinLog_RecordCount(log) : 0;
    kvfw::BinLog_Close(log);
    return count;
  }
  std::string LogPath() const { return root_.path() + "/kvlfla.kvl"; }
  // Every frame of the walk table under every rule list of the table, through the driver's
  // filter: it passes where tcpdump's BPF of the oracle permits and is recorded where it logs.
  // `kvfw`: the oracle's reading for PPP datagrams (no EtherType).
  void ExpectWalkAgreesWithTcpdump(bool kvfw,
                                   const std::function<NDIS_STATUS(const std::vector<std::uint8_t>&)>& filter);

  TemporaryDeviceRoot root_;
  NDIS_HANDLE state_ = nullptr;
  long writes_ = 0;
};

// The frames of the walk table (no GRE, ESP or AH: those never reach the walk).
inline const std::vector<FrameSpec>& WalkFrames() {
  static const std::vector<FrameSpec> frames = {
      {"tcp to 80", 6, {10, 0, 0, 1}, {10, 0, 0, 2}, 1234, 80},
      {"tcp to 22", 6, {10, 0, 0, 1}, {10, 0, 0, 2}, 1234, 22},
      {"udp 500", 17, {10, 0, 0, 1}, {10, 0, 0, 2}, 500, 500},
      {"udp 4500", 17, {10, 0, 0, 1}, {10, 0, 0, 2}, 4500, 4500},
      {"icmp", 1, {10, 0, 0, 3}, {10, 0, 0, 2}},
      {"tcp to 80, IP options", 6, {10, 0, 0, 1}, {10, 0, 0, 2}, 1234, 80, 6},
      {"tcp to 80, later fragment", 6, {10, 0, 0, 1}, {10, 0, 0, 2}, 1234, 80, 5, 0x0010},
      {"tcp to 80, first fragment", 6, {10, 0, 0, 1}, {10, 0, 0, 2}, 1234, 80, 5, 0x2000},
      {"tcp cut inside the ports", 6, {10, 0, 0, 1}, {10, 0, 0, 2}, 1234, 80, 5, 0, 23},
      {"tcp to 22, source is destination", 6, {10, 0, 0, 5}, {10, 0, 0, 5}, 1234, 22},
      {"udp to 192.168.7.7:53", 17, {10, 0, 0, 1}, {192, 168, 7, 7}, 5353, 53},
      {"protocol 0", 0, {10, 0, 0, 1}, {10, 0, 0, 2}},
  };
  return frames;
}

struct WalkList {
  const char* name;
  std::vector<std::uint8_t> bytes;
};

inline std::vector<WalkList> WalkLists() {
  std::vector<WalkList> lists;
  // TCP to port 80 passes, everything else is blocked, nothing is logged.
  lists.push_back({"tcp port 80", ListBytes({{0, 24, 23, {0x06}}, {1, 0x0001, 36, {0x00, 0x50}}, {0, 0x0000, 0, {}}})});
  // UDP to port 500 passes and is logged; the rest is blocked and logged.
  lists.push_back({"udp 500 logged", ListBytes({{0, 24, 23, {0x11}}, {1, 0x1001, 36, {0x01, 0xF4}}, {0, 0x1000, 0, {}}})});
  // A jump past the rule bytes: everything but TCP runs off.
  lists.push_back({"jump off the end", ListBytes({{0, 200, 23, {0x06}}, {0, 0x0001, 0, {}}})});
  // A pattern cut by the end of the rule bytes.
  {
    std::vector<std::uint8_t> cut = ListBytes({{1, 0x0001, 30, {192, 168, 7, 7}}});
    cut.resize(12);
    lists.push_back({"pattern cut at the end", cut});
  }
  // EtherType, source MAC and destination address; kvfw holds the first and never the second.
  lists.push_back({"mac and ethertype",
                   ListBytes({{0, 28, 12, {0x08, 0x00}},
                              {1, 0x1001, 6, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}},
                              {1, 0x0001, 30, {10, 0, 0, 2}},
                              {0, 0x1000, 0, {}}})});
  // An EtherType no IPv4 frame has: kvfl jumps, kvfw holds it.
  lists.push_back({"ipv6 ethertype", ListBytes({{0, 24, 12, {0x86, 0xDD}}, {1, 0x0001, 23, {0x06}}, {0, 0x1000, 0, {}}})});
  // An odd pattern (with its pad byte) over the source address and the destination's first byte.
  lists.push_back({"odd pattern", ListBytes({{1, 0x1001, 26, {10, 0, 0, 1, 10}}, {0, 0x0000, 0, {}}})});
  // A last condition that does not hold goes on in sequence; a denying word other than 0.
  lists.push_back({"in sequence", ListBytes({{1, 0x1001, 23, {0x01}}, {1, 0x1002, 23, {0x11}}, {0, 0x0001, 0, {}}})});
  return lists;
}

inline void FilterTest::ExpectWalkAgreesWithTcpdump(
    bool kvfw, const std::function<NDIS_STATUS(const std::vector<std::uint8_t>&)>& filter) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (const FrameSpec& spec : WalkFrames()) frames.push_back(Frame(spec));
  for (const WalkList& list : WalkLists()) {
    const std::vector<std::uint8_t> file = RuleFile(list.bytes);
    WriteRules(file);
    RuleOracle oracle(file, kvfw);
    const std::set<int> permit = TcpdumpMatches(frames, oracle.Expression(96, RuleOracle::Want::Permit));
    const std::set<int> log = TcpdumpMatches(frames, oracle.Expression(96, RuleOracle::Want::Log));
    ASSERT_EQ(permit.count(-1), 0u) << list.name << ": " << oracle.Expression(96, RuleOracle::Want::Permit);
    ASSERT_EQ(log.count(-1), 0u) << list.name << ": " << oracle.Expression(96, RuleOracle::Want::Log);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const FrameSpec& spec = WalkFrames()[i];
      const long before = LogCount();
      const bool passed = filter(frames[i]) == NDIS_STATUS_SUCCESS;
      const bool logged = LogCount() == before + 1;
      const bool want_log = log.count(static_cast<int>(i + 1)) != 0 && spec.protocol != 0;
      EXPECT_EQ(passed, permit.count(static_cast<int>(i + 1)) != 0) << list.name << " / " << spec.name;
      EXPECT_EQ(logged, want_log) << list.name << " / " << spec.name;
    }
  }
}

}  // namespace kvtest
