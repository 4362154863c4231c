// kvfl's frame filter: the rule walk of received frames against tcpdump's BPF over the same rule
// file, the profiles, the EtherType table and the decision records.
#include <gtest/gtest.h>

#include "kvfl/kvfl_filter.h"
#include "tests/kvfw/filter_fixture.h"

namespace kvtest {
namespace {

class KvFlFilterTest : public FilterTest {
 protected:
  // Splits the frame at the 14-byte Ethernet header and gives the remaining length twice, so the
  // filter is told the whole packet is at hand. The frame must hold at least 14 bytes, or the
  // unsigned subtraction wraps.
  NDIS_STATUS Filter(const std::vector<std::uint8_t>& frame) {
    return KvFl_FilterFrame(state_, frame.data(), 14, frame.data() + 14, static_cast<UINT>(frame.size() - 14),
                            static_cast<UINT>(frame.size() - 14));
  }
};

// Starts from a valid IPv4 UDP frame and overwrites only the type field, so a test result depends
// on the EtherType alone.
std::vector<std::uint8_t> EtherFrame(unsigned ether_type) {
  std::vector<std::uint8_t> frame = Frame({"", 17, {10, 0, 0, 1}, {10, 0, 0, 2}, 9, 9});
  // The type field is in network order: 0x86DD is stored as 0x86, then 0xDD.
  frame[12] = static_cast<std::uint8_t>(ether_type >> 8);
  frame[13] = static_cast<std::uint8_t>(ether_type);
  return frame;
}

TEST_F(KvFlFilterTest, RuleWalkAgreesWithTcpdumpOnEveryListAndFrame) {
  if (!HaveTcpdump()) GTEST_SKIP() << "tcpdump is not installed (scripts/setup.sh)";
  ExpectWalkAgreesWithTcpdump(/*kvfw=*/false, [this](const std::vector<std::uint8_t>& frame) { return Filter(frame); });
}

TEST_F(KvFlFilterTest, EachProfileChoosesItsListFromTheHeader) {
  if (!HaveTcpdump()) GTEST_SKIP() << "tcpdump is not installed (scripts/setup.sh)";
  const std::vector<WalkList> lists = WalkLists();
  // The first list belongs to profile 0 and the three that follow to profiles 1, 2 and 3. Taking
  // different lists makes a profile that walks the wrong one show up as a mismatch.
  const std::vector<std::uint8_t> file = RuleFile(lists[0].bytes, {lists[1].bytes, lists[2].bytes, lists[4].bytes});
  WriteRules(file);
  std::vector<std::vector<std::uint8_t>> frames;
  for (const FrameSpec& spec : WalkFrames()) frames.push_back(Frame(spec));
  RuleOracle oracle(file, false);
  for (std::uint32_t profile = 0; profile <= 3; ++profile) {
    SetProfile(profile);
    // The oracle needs the list's offset in the file. Profile 0's list is at 96; the others are
    // read as little-endian 16-bit values from a table with 4-byte steps, so profile 2 reads bytes
    // 40 and 41.
    const std::size_t list = profile == 0 ? 96 : (file[36 + 4 * (profile - 1)] | (file[37 + 4 * (profile - 1)] << 8));
    const std::set<int> permit = TcpdumpMatches(frames, oracle.Expression(list, RuleOracle::Want::Permit));
    // tcpdump numbers frames from 1, so frame i is looked up as i + 1.
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_EQ(Filter(frames[i]) == NDIS_STATUS_SUCCESS, permit.count(static_cast<int>(i + 1)) != 0)
          << "profile " << profile << " / " << WalkFrames()[i].name;
  }
}

// With no rule file: 0 blocks silently, 1 blocks and logs, 2 passes and logs, 3 passes
// silently, 4 (locked) is list 0, 5 passes only GRE, ESP and AH; those three pass in every other.
TEST_F(KvFlFilterTest, ProfilesWithoutARuleFile) {
  struct Case {
    std::uint32_t profile;
    std::uint8_t protocol;
    bool pass;
    bool logged;
  };
  const Case cases[] = {
      {0, 6, false, false}, {1, 6, false, true},  {2, 6, true, true},    {3, 6, true, false},
      {4, 6, false, false}, {5, 6, false, false}, {5, 50, true, false},  {5, 47, true, false},
      {0, 50, true, false}, {1, 51, true, false}, {4, 47, true, false},  {1, 17, false, true},
  };
  for (const Case& c : cases) {
    SetProfile(c.profile);
    // Records pile up over the cases, so each case checks the growth of the count and not its
    // total.
    const long before = LogCount();
    const bool passed = Filter(Frame({"", c.protocol, {10, 0, 0, 1}, {10, 0, 0, 2}, 1, 2})) == NDIS_STATUS_SUCCESS;
    EXPECT_EQ(passed, c.pass) << "profile " << c.profile << " protocol " << int(c.protocol);
    EXPECT_EQ(LogCount() - before, c.logged ? 1 : 0) << "profile " << c.profile << " protocol " << int(c.protocol);
  }
}

// The first verdict proves that the rule file is in force, so the block under profile 4 can't come
// from a file that was never read. Profile 4 also logs here, while without a rule file it blocks
// the same protocol silently.
TEST_F(KvFlFilterTest, LockedProfileWalksBuiltInListOneWithARuleFile) {
  WriteRules(RuleFile(ListBytes({{0, 0x0001, 0, {}}})));  // profile 0's list: permit all
  SetProfile(0);
  EXPECT_EQ(Filter(Frame({"", 6, {10, 0, 0, 1}, {10, 0, 0, 2}, 1, 2})), NDIS_STATUS_SUCCESS);
  SetProfile(4);
  // Counted after the permitted frame, so only the blocked one can add to the difference.
  const long before = LogCount();
  EXPECT_EQ(Filter(Frame({"", 6, {10, 0, 0, 1}, {10, 0, 0, 2}, 1, 2})), NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_EQ(LogCount(), before + 1);
}

TEST_F(KvFlFilterTest, EtherTypes) {
  struct Case {
    unsigned ether_type;
    bool pass_0_to_4;
  };
  // ARP and 802.1X pass; IPv6, VLAN-tagged frames and type 0 do not.
  const Case cases[] = {{0x0806, true}, {0x888E, true}, {0x86DD, false}, {0x8100, false}, {0x0000, false}};
  for (const Case& c : cases) {
    for (std::uint32_t profile = 0; profile <= 5; ++profile) {
      SetProfile(profile);
      const bool passed = Filter(EtherFrame(c.ether_type)) == NDIS_STATUS_SUCCESS;
      // Profile 5 blocks even the two types that the other profiles pass.
      EXPECT_EQ(passed, c.pass_0_to_4 && profile != 5) << std::hex << c.ether_type << " profile " << profile;
    }
  }
  // None of the 30 decisions is logged, not even under profile 1, which does log the IP packets it
  // blocks.
  EXPECT_EQ(LogCount(), 0);
}

TEST_F(KvFlFilterTest, EveryDecisionLeavesTheFlagFile) {
  const std::string flag = Host("/Windows/kvupreq.txt");
  for (unsigned ether_type : {0x0800u, 0x0806u, 0x86DDu}) {
    // Removed before each frame, so finding it afterwards shows that this very decision created
    // it, whether the frame passed or not.
    std::filesystem::remove(flag);
    Filter(EtherFrame(ether_type));
    EXPECT_TRUE(std::filesystem::exists(flag)) << std::hex << ether_type;
  }
  EXPECT_EQ(std::filesystem::file_size(flag), 0u);
}

// kvfl's records carry the frame's hardware addresses and the TCP flags, read back by the
// independent reader.
TEST_F(KvFlFilterTest, DecisionRecordOfAFrame) {
  SetProfile(1);
  FrameSpec syn_ack{"", 6, {192, 0, 2, 7}, {198, 51, 100, 9}, 4321, 443};
  // 0x12 is SYN (0x02) together with ACK (0x10).
  syn_ack.tcp_flags = 0x12;
  EXPECT_EQ(Filter(Frame(syn_ack)), NDIS_STATUS_NOT_ACCEPTED);
  const std::string read = Shell(std::string("python3 ") + KVFW_TEST_DIR + "/read_binlog.py " + LogPath());
  EXPECT_NE(read.find("record kind=1 length=62 previous=0 "), std::string::npos) << read;
  EXPECT_NE(read.find(" b=0 a=0x3 presence=0x007f srcmac=02:aa:bb:cc:dd:ee src=192.0.2.7 sport=4321 "
                      "dstmac=02:11:22:33:44:55 dst=198.51.100.9 dport=443 text=TCP =101 6AB   ~\n"),
            std::string::npos)
      << read;
}

// Ports come from behind the IP header's own length, and a later fragment has none; a walk that
// runs off its rules blocks with a record of no rule's codes.
TEST_F(KvFlFilterTest, DecisionRecordPortsAndARunOffWalk) {
  SetProfile(1);
  // A header length of 6 words is 24 bytes, so the ports start 4 bytes later than in a plain
  // 20-byte header. A reader that assumed 20 bytes would log option bytes as ports.
  FrameSpec options{"", 17, {192, 0, 2, 7}, {198, 51, 100, 9}, 4321, 500, 6};
  FrameSpec fragment{"", 17, {192, 0, 2, 7}, {198, 51, 100, 9}, 4321, 500, 5, 0x0020};
  Filter(Frame(options));
  Filter(Frame(fragment));
  // Written only after the first two frames, which rely on profile 1 blocking and logging when
  // there is no rule file.
  WriteRules(RuleFile(ListBytes({{0, 300, 23, {0x06}}})));
  SetProfile(0);
  EXPECT_EQ(Filter(Frame({"", 17, {192, 0, 2, 7}, {198, 51, 100, 9}, 1, 2})), NDIS_STATUS_NOT_ACCEPTED);
  const std::string read = Shell(std::string("python3 ") + KVFW_TEST_DIR + "/read_binlog.py " + LogPath());
  EXPECT_NE(read.find("b=0 a=0x3 presence=0x007f srcmac=02:aa:bb:cc:dd:ee src=192.0.2.7 sport=4321 "
                      "dstmac=02:11:22:33:44:55 dst=198.51.100.9 dport=500 text=UDP =101 A     ~\n"),
            std::string::npos)
      << read;
  // The fragment was built with ports 4321 and 500, yet both are recorded as 0, because a later
  // fragment carries payload where the ports would be.
  EXPECT_NE(read.find("sport=0 dstmac=02:11:22:33:44:55 dst=198.51.100.9 dport=0 text=UDP =101 A"), std::string::npos)
      << read;
  // Ports 1 and 2 single out the third frame. Its codes, 0x8980 and >000, differ from the 0x3 and
  // =101 of the frames blocked under profile 1.
  EXPECT_NE(read.find("b=0 a=0x8980 presence=0x007f srcmac=02:aa:bb:cc:dd:ee src=192.0.2.7 sport=1 "
                      "dstmac=02:11:22:33:44:55 dst=198.51.100.9 dport=2 text=UDP >000 A     ~\n"),
            std::string::npos)
      << read;
}

}  // namespace
}  // namespace kvtest
