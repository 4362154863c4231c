// kvfw's packet filter: the rule walk over PPP datagrams (no Ethernet header) against tcpdump's
// BPF, the profile control of the stream device, and the profile and rule files.
#include <gtest/gtest.h>

#include "tests/kvfw/filter_fixture.h"

namespace kvtest {
namespace {

class KvFwFilterTest : public FilterTest {
 protected:
  NDIS_STATUS Filter(const std::vector<std::uint8_t>& frame) {
    return kvfw::KvFw_FilterPacket(state_, frame.data() + 14, static_cast<UINT>(frame.size() - 14));
  }
  BOOL Control(DWORD code, std::uint32_t value, DWORD length = 4, uid_t caller = 0) {
    std::uint8_t input[8] = {};
    std::memcpy(input, &value, 4);
    return kvfw::ImDriver_XnfIOControl(code, input, length, caller);
  }
};

const FrameSpec kTcp80{"tcp to 80", 6, {10, 0, 0, 1}, {10, 0, 0, 2}, 1234, 80};
const FrameSpec kTcp22{"tcp to 22", 6, {10, 0, 0, 1}, {10, 0, 0, 2}, 1234, 22};

// The offset-12 rule: kvfw has no EtherType to compare, so a condition there always holds, and
// one on the other Ethernet header bytes never does.
TEST_F(KvFwFilterTest, RuleWalkAgreesWithTcpdumpWithTheOffset12Rule) {
  if (!HaveTcpdump()) GTEST_SKIP() << "tcpdump is not installed (scripts/setup.sh)";
  ExpectWalkAgreesWithTcpdump(/*kvfw=*/true, [this](const std::vector<std::uint8_t>& frame) { return Filter(frame); });
}

TEST_F(KvFwFilterTest, EtherTypeConditionHoldsForEveryDatagram) {
  WriteRules(RuleFile(ListBytes({{1, 0x0001, 12, {0x08, 0x00}}, {0, 0x0000, 0, {}}})));
  EXPECT_EQ(Filter(Frame(kTcp22)), NDIS_STATUS_SUCCESS);
  WriteRules(RuleFile(ListBytes({{1, 0x0001, 12, {0x12, 0x34}}, {0, 0x0000, 0, {}}})));
  EXPECT_EQ(Filter(Frame(kTcp22)), NDIS_STATUS_SUCCESS);
}

// A datagram from an address to itself goes through the rules like any other (no pass without a
// rule, no record with code A 0x8980).
TEST_F(KvFwFilterTest, SourceEqualToDestinationWalksTheRules) {
  WriteRules(RuleFile(ListBytes({{0, 24, 23, {0x06}}, {1, 0x0001, 36, {0x00, 0x50}}, {0, 0x0000, 0, {}}})));
  FrameSpec to_self = kTcp22;
  std::memcpy(to_self.source, to_self.destination, 4);
  EXPECT_EQ(Filter(Frame(to_self)), NDIS_STATUS_NOT_ACCEPTED);
  to_self.destination_port = 80;
  EXPECT_EQ(Filter(Frame(to_self)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(LogCount(), 0);
}

TEST_F(KvFwFilterTest, ProfileControl) {
  struct Step {
    DWORD code;
    std::uint32_t value;
    DWORD length;
    uid_t caller;
    BOOL result;
    std::uint32_t profile;
  };
  const Step steps[] = {
      {2, 2, 4, 0, TRUE, 2},     {2, 5, 4, 0, TRUE, 5},      {2, 3, 4, 0, TRUE, 5},  {2, 4, 4, 0, TRUE, 0},
      {2, 3, 8, 0, FALSE, 0},    {7, 3, 4, 0, FALSE, 0},     {2, 4, 4, 0, TRUE, 4},  {2, 1, 4, 0, TRUE, 4},
      {1, 0, 0, 0, TRUE, 0},     {2, 9, 4, 0, TRUE, 9},      {2, 4, 4, 0, TRUE, 9},  {1, 0, 0, 0, TRUE, 0},
      // Only root changes the profile.
      {2, 3, 4, 1000, FALSE, 0}, {2, 3, 4, 0, TRUE, 3},      {1, 0, 0, 1000, FALSE, 3},
      {2, 1, 4, 65534, FALSE, 3},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Control(s.code, s.value, s.length, s.caller), s.result)
        << "code " << s.code << " value " << s.value << " length " << s.length << " caller " << s.caller;
    EXPECT_EQ(kvfw::ImDriver_Profile(), s.profile) << "code " << s.code << " value " << s.value;
  }
  EXPECT_FALSE(kvfw::ImDriver_XnfIOControl(2, nullptr, 4, 0));
}

// Profile 9 (above 5) is locked like 4 and walks built-in list 0 without a rule file.
TEST_F(KvFwFilterTest, ProfileAboveFiveIsLocked) {
  ASSERT_TRUE(Control(2, 9));
  EXPECT_EQ(Filter(Frame(kTcp80)), NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_EQ(LogCount(), 0);
}

class KvFwProfileFileTest : public KvFwFilterTest {
 protected:
  std::uint32_t StartWith(const std::vector<std::uint8_t>& bytes, mode_t mode, uid_t owner = 0) {
    WriteFile(Host("/Program Files/kestrova/kvx.kvx"), bytes, mode);
    if (owner != 0) {
      EXPECT_EQ(chown(Host("/Program Files/kestrova/kvx.kvx").c_str(), owner, 0), 0);
    }
    kvfw::testing::ResetFilter();
    const kvfw::FilterStateRecord input{1, 0};
    EXPECT_EQ(kvfw::ImDriver_ReadProfile(nullptr, &input, &state_), NDIS_STATUS_SUCCESS);
    return kvfw::ImDriver_Profile();
  }
};

TEST_F(KvFwProfileFileTest, StartProfileFromTheFirstByte) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    mode_t mode;
    std::uint32_t profile;
    uid_t owner = 0;  // 0: the test's user
  };
  const Case cases[] = {
      {{3, 1}, 0644, 3}, {{2}, 0600, 2}, {{4}, 0644, 0}, {{5}, 0644, 0}, {{}, 0644, 0},
      // Others may write it: not trusted.
      {{3}, 0664, 0}, {{3}, 0646, 0},
      // Another user's (root only can give it away): not trusted.
      {{3}, 0644, 0, 65534},
  };
  for (const Case& c : cases) {
    if (c.owner != 0 && geteuid() != 0) continue;
    EXPECT_EQ(StartWith(c.bytes, c.mode, c.owner), c.profile) << std::oct << c.mode << " owner " << std::dec << c.owner;
  }
}

TEST_F(KvFwFilterTest, SecondSetUpFailsAndTheHandleIsChecked) {
  const kvfw::FilterStateRecord input{1, 0};
  NDIS_HANDLE again = nullptr;
  EXPECT_EQ(kvfw::ImDriver_ReadProfile(nullptr, &input, &again), NDIS_STATUS_FAILURE);
  int other = 0;
  EXPECT_EQ(kvfw::ImDriver_DeactivateDevice(&other), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(kvfw::ImDriver_DeactivateDevice(state_), NDIS_STATUS_FAILURE);  // the second set-up's count
  EXPECT_EQ(kvfw::ImDriver_DeactivateDevice(state_), NDIS_STATUS_SUCCESS);
}

TEST_F(KvFwFilterTest, RuleFileIsRereadWhenWrittenAndRefusedWhenOthersMayWriteIt) {
  const std::vector<std::uint8_t> permit_all = RuleFile(ListBytes({{0, 0x0001, 0, {}}}));
  const std::vector<std::uint8_t> deny_tcp = RuleFile(ListBytes({{1, 0x0000 | 0x0002, 23, {0x06}}, {0, 0x0001, 0, {}}}));
  EXPECT_EQ(Filter(Frame(kTcp80)), NDIS_STATUS_NOT_ACCEPTED);  // built-in list 0
  WriteRules(permit_all);
  EXPECT_EQ(Filter(Frame(kTcp80)), NDIS_STATUS_SUCCESS);
  WriteRules(deny_tcp);
  EXPECT_EQ(Filter(Frame(kTcp80)), NDIS_STATUS_NOT_ACCEPTED);
  // A file others may write is not read; the rules last read stay.
  WriteRules(permit_all, 0666);
  EXPECT_EQ(Filter(Frame(kTcp80)), NDIS_STATUS_NOT_ACCEPTED);
  ASSERT_EQ(chmod(Host("/Windows/kvpfla.kvp").c_str(), 0644), 0);
  EXPECT_EQ(Filter(Frame(kTcp80)), NDIS_STATUS_SUCCESS);
  // Nor is another user's file (root only can give one away).
  if (geteuid() == 0) {
    WriteRules(deny_tcp);
    ASSERT_EQ(chown(Host("/Windows/kvpfla.kvp").c_str(), 65534, 0), 0);
    EXPECT_EQ(Filter(Frame(kTcp80)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(chown(Host("/Windows/kvpfla.kvp").c_str(), 0, 0), 0);
    EXPECT_EQ(Filter(Frame(kTcp80)), NDIS_STATUS_NOT_ACCEPTED);
    WriteRules(permit_all);
    EXPECT_EQ(Filter(Frame(kTcp80)), NDIS_STATUS_SUCCESS);
  }
  // A removed file leaves the rules in force.
  std::filesystem::remove(Host("/Windows/kvpfla.kvp"));
  EXPECT_EQ(Filter(Frame(kTcp80)), NDIS_STATUS_SUCCESS);
}

// The filter's files are those of the device root in force: after the root is replaced, the
// rule file and the update request file are the new root's.
TEST_F(KvFwFilterTest, TheFilesFollowAReplacedDeviceRoot) {
  WriteRules(RuleFile(ListBytes({{0, 0x0001, 0, {}}})));
  EXPECT_EQ(Filter(Frame(kTcp80)), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(Host("/Windows/kvupreq.txt")));
  TemporaryDeviceRoot other;
  std::filesystem::create_directories(other.path() + "/Windows");
  WriteFile(other.path() + "/Windows/kvpfla.kvp", RuleFile(ListBytes({{1, 0x0000 | 0x0002, 23, {0x06}}, {0, 0x0001, 0, {}}})));
  EXPECT_EQ(Filter(Frame(kTcp80)), NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_TRUE(std::filesystem::exists(other.path() + "/Windows/kvupreq.txt"));
  coredll::SetDeviceRoot(root_.path());
  std::filesystem::remove(Host("/Windows/kvupreq.txt"));
  EXPECT_EQ(Filter(Frame(kTcp80)), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(Host("/Windows/kvupreq.txt")));
}

// A rule file larger than kvfw's buffer is read only as far as the buffer goes.
TEST_F(KvFwFilterTest, RulesPastTheBufferAreNotRead) {
  std::vector<std::uint8_t> list = ListBytes({{0, 0x6000, 23, {0x11}}});  // TCP jumps to 96 + 0x6000
  std::vector<std::uint8_t> file = RuleFile(list);
  file.resize(96 + 0x6000, 0);
  const std::vector<std::uint8_t> permit = ListBytes({{0, 0x0001, 0, {}}});
  file.insert(file.end(), permit.begin(), permit.end());
  WriteRules(file);
  EXPECT_EQ(Filter(Frame(kTcp80)), NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_EQ(LogCount(), 1);  // ran off the rules
}

}  // namespace
}  // namespace kvtest
