#include "q2ike/util/statusrecords.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "mlib/bytearraystream.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string ToHex(const Bytes& bytes) {
  std::string hex;
  char two[3];
  for (uint8_t byte : bytes) {
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

// Words from..to as 32-bit big-endian hex, for the long counter blocks.
std::string WordsHex(uint32_t from, uint32_t to) {
  std::string hex;
  char word[10];
  for (uint32_t value = from; value <= to; ++value) {
    std::snprintf(word, sizeof word, "%08x ", value);
    hex += word;
  }
  return hex;
}

template <typename Write>
Bytes Written(StatusCode& status, Write write) {
  ExpandingByteArrayOutputStream out;
  status = write(out);
  ConstByteArray bytes = out.GetByteArray();
  return Bytes(bytes.Data(), bytes.Data() + bytes.Size());
}

// One record kind: how to write a filled record, and how to read one back and write it again.
struct RecordCase {
  std::string name;
  std::function<StatusCode(OutputStream&)> write;
  std::function<StatusCode(InputStream&, OutputStream&)> readAndRewrite;
  std::string hex;  // the filled record's wire form
};

template <typename Record>
RecordCase Case(std::string name, void (*fill)(Record&), StatusCode (*read)(Record&, InputStream&),
                std::string hex) {
  return {std::move(name),
          [fill](OutputStream& out) {
            Record record;
            fill(record);
            return record.Marshal(out);
          },
          [read](InputStream& in, OutputStream& out) {
            Record record;
            StatusCode status = read(record, in);
            return status < 0 ? status : record.Marshal(out);
          },
          std::move(hex)};
}

void FillCommon(CommonStatistics& c) { c = CommonStatistics{{1, 2, 3, 4}}; }
const std::string kCommonHex = "00000010 00000001 00000002 00000003 00000004 ";

void FillVersion(VersionInfo& v) {
  v.Major = 3;
  v.Minor = 2;
  v.Build = 193;
  v.RPCMajor = 7;
  v.RPCMinor = 1;
  (void)v.BuildDate.Assign(TStringRef("Feb 22 2006 18:32:33"));
}
const std::string kVersionHex = "03 02 00c1 0000 0000 0007 0001 46656220323220323030362031383a33323a333300 ";

void FillSAHeader(SecurityAssociationInfo& sa, uint32_t type) {
  sa.SPI = 0x11223344;
  sa.b1[0] = 0xB0;
  sa.b1[3] = 0xB3;
  sa.SAType = type;
  sa.s1 = 0x51;
  sa.s2 = 0x52;
  sa.Lifetime = {SALifetime::kBytesPresent | SALifetime::kTimePresent, 1000000, 0x0102030405060708, 28800000};
  sa.RefreshLifetime = {SALifetime::kTimePresent, 0, 0, 25920000};
  // Every field of every kind, so a kind that writes another's fields shows.
  sa.KeyLength = 128;
  sa.AuthenticationMethod = 1;
  sa.EncryptionAlgorithm = 7;
  sa.HashAlgorithm = 2;
  sa.EncapsulationMode = 1;
  sa.t1 = 0x71;
  sa.IPCompAlgorithm = 2;
  sa.t2 = 0x72;
  sa.IntegrityAlgorithm = 3;
  sa.t3 = 0x73;
  sa.CipherAlgorithm = 12;
  sa.t4 = 0x74;
  sa.t5 = 0x75;
  sa.CipherKeyLength = 256;
  sa.t6 = 0x76;
  sa.t7 = 0x77;
  sa.t8 = 0x78;
}
std::string SAHeaderHex(const char* type) {
  return std::string("11223344 b00000b3 ") + type +
         " 00000051 00000052"
         " 00000005 00000000000f4240 0102030405060708 0000000001b77400"
         " 00000004 0000000000000000 0000000000000000 00000000018b8200 ";
}

const std::vector<RecordCase>& Cases() {
  static const std::vector<RecordCase> cases = {
      Case<CommonStatistics>("CommonStatistics", FillCommon, ReadCommonStatistics, kCommonHex),
      Case<PolicyStoreStatistics>(
          "PolicyStoreStatistics",
          [](PolicyStoreStatistics& s) {
            for (uint32_t i = 0; i < 12; ++i) s.Counters[i] = i + 1;
            s.ChangeCount = 0xC0DE;
          },
          ReadPolicyStoreStatistics,
          "00000034 00000001 00000002 00000003 00000004 00000005 00000006 00000007 00000008 00000009 0000000a"
          " 0000000b 0000000c 0000c0de"),
      Case<NamedObjectContainerStatistics>(
          "NamedObjectContainerStatistics",
          [](NamedObjectContainerStatistics& s) { s = {1, 2, 3, 4, 5, 6, 7}; },
          ReadNamedObjectContainerStatistics,
          "0000001c 00000001 00000002 00000003 00000004 00000005 00000006 00000007"),
      Case<ManagerInfo>(
          "ManagerInfo",
          [](ManagerInfo& m) {
            FillCommon(m.Common);
            m.Words[0] = 5;
            m.Words[1] = 6;
            m.Words[2] = 7;
            m.Words[3] = 8;
          },
          ReadManagerInfo, kCommonHex + "00000010 00000005 00000006 00000007 00000008"),
      Case<NetworkInterfaceInfo>(
          "NetworkInterfaceInfo",
          [](NetworkInterfaceInfo& n) {
            FillCommon(n.Common);
            n.SendFailures = 5;
            n.NegotiateRequests = 6;
            n.DatagramsReceived = 7;
            n.DatagramsSent = 8;
          },
          ReadNetworkInterfaceInfo, kCommonHex + "00000010 00000005 00000006 00000007 00000008"),
      Case<PeerInfo>(
          "PeerInfo",
          [](PeerInfo& p) {
            FillCommon(p.Common);
            for (uint32_t i = 0; i < 6; ++i) p.p[i] = 0x11 + i;
            p.Phase1Starts = 0x21;
            p.PacketsReceived = 0x22;
            p.PacketsSent = 0x23;
          },
          ReadPeerInfo,
          kCommonHex +
              "00000024 00000011 00000012 00000013 00000014 00000015 00000016 00000021 00000022 00000023"),
      Case<Phase1SessionInfo>(
          "Phase1SessionInfo",
          [](Phase1SessionInfo& s) {
            FillCommon(s.Common);
            s.w1 = 0xA1;
            s.w2 = 0xA2;
            s.w3 = 0xA3;
            s.w4 = 0xA4;
            s.w6 = 0xA6;
            s.w7 = 0xA7;
            s.q1 = 0x1111111122222222;
            s.BytesProcessed = 0x0000000100000002;
            s.q3 = 0x3333333344444444;
            s.DerivedKeyCount = 9;
            s.Flag = true;
          },
          ReadPhase1SessionInfo,
          kCommonHex +
              "00000035 000000a1 000000a2 000000a3 000000a4 000000a6 1111111122222222 0000000100000002"
              " 3333333344444444 00000009 000000a7 01"),
      Case<Phase2SessionCounters>(
          "Phase2SessionCounters",
          [](Phase2SessionCounters& c) { c = {0x0101010101010101, 2, 0x0303030303030303, 0x0404040404040404, 5, 6}; },
          ReadPhase2SessionCounters,
          "00000028 0101010101010101 00000002 0303030303030303 0404040404040404 00000005 0000000000000006"),
      Case<Phase2SessionInfo>(
          "Phase2SessionInfo",
          [](Phase2SessionInfo& s) {
            s.y1 = 0xD1;
            s.y2 = 0xD2;
            s.y3 = 0xD3D3D3D3D3D3D3D3;
            s.Counters = {1, 2, 3, 4, 5, 6};
          },
          ReadPhase2SessionInfo,
          "00000028 0000000000000001 00000002 0000000000000003 0000000000000004 00000005 0000000000000006"
          " 00000010 000000d1 000000d2 d3d3d3d3d3d3d3d3"),
      Case<IKECounterBlock>(
          "IKECounterBlock",
          [](IKECounterBlock& b) {
            uint32_t value = 1;
            for (uint32_t& c : b.NetworkInterface) c = value++;
            for (uint32_t& c : b.Peer) c = value++;
            for (uint32_t& c : b.Phase1Session) c = value++;
            for (uint32_t& c : b.Phase2Session) c = value++;
          },
          ReadIKECounterBlock,
          "00000058 " + WordsHex(1, 22) + "00000004 " + WordsHex(23, 23) + "0000007c " + WordsHex(24, 54) +
              "0000002c " + WordsHex(55, 65)),
      Case<RPCServerCounters>(
          "RPCServerCounters", [](RPCServerCounters& c) { c = {1, 2, 3, 4}; }, ReadRPCServerCounters,
          "00000010 00000001 00000002 00000003 00000004"),
      Case<IKEStatistics>(
          "IKEStatistics",
          [](IKEStatistics& s) {
            s.Counters.Peer[0] = 0x99;
            s.RPCServer = {1, 2, 3, 4};
            s.CurrentTime = 0x0000000200000010;
            s.EventsQueued = 5;
            s.EventsRetrieved = 6;
            s.EventsDiscarded = 7;
            s.StartTime = 0x0000000100000020;
          },
          ReadIKEStatistics,
          "00000058 " + std::string(176, '0') + " 00000004 00000099 0000007c " + std::string(248, '0') +
              " 0000002c " + std::string(88, '0') +
              " 00000010 00000001 00000002 00000003 00000004"
              " 0000001c 0000000200000010 00000005 00000006 00000007 0000000100000020"),
      Case<VersionInfo>("VersionInfo", FillVersion, ReadVersionInfo, kVersionHex),
      Case<SystemInfo>(
          "SystemInfo",
          [](SystemInfo& s) {
            FillVersion(s.Service);
            s.PacketEngine.Major = 1;
            s.PacketEngine.Minor = 4;
            s.PacketEngine.Build = 0x1234;
            s.PacketEngine.u1 = 0x21;
            s.PacketEngine.u2 = 0x43;
            s.PacketEngine.RPCMajor = 2;
            s.PacketEngine.RPCMinor = 3;
          },
          ReadSystemInfo, kVersionHex + "01 04 1234 0021 0043 0002 0003 00"),
      Case<SecurityAssociationInfo>(
          "SecurityAssociationInfo none", [](SecurityAssociationInfo& sa) { FillSAHeader(sa, SA_INFO_NONE); },
          ReadSecurityAssociationInfo, SAHeaderHex("00")),
      Case<SecurityAssociationInfo>(
          "SecurityAssociationInfo ISAKMP", [](SecurityAssociationInfo& sa) { FillSAHeader(sa, SA_INFO_ISAKMP); },
          ReadSecurityAssociationInfo, SAHeaderHex("01") + "00000080 01 07 02"),
      Case<SecurityAssociationInfo>(
          "SecurityAssociationInfo AH", [](SecurityAssociationInfo& sa) { FillSAHeader(sa, SA_INFO_AH); },
          ReadSecurityAssociationInfo, SAHeaderHex("02") + "00000001 00000071 02 00000072 00000003 00000073"),
      Case<SecurityAssociationInfo>(
          "SecurityAssociationInfo ESP", [](SecurityAssociationInfo& sa) { FillSAHeader(sa, SA_INFO_ESP); },
          ReadSecurityAssociationInfo,
          SAHeaderHex("03") +
              "00000001 00000071 02 00000072 00000003 00000073"
              " 0000000c 00000074 00000075 00000100 00000076 00000077 00000078"),
      Case<SecurityAssociationInfo>(
          "SecurityAssociationInfo IPComp", [](SecurityAssociationInfo& sa) { FillSAHeader(sa, SA_INFO_IPCOMP); },
          ReadSecurityAssociationInfo, SAHeaderHex("04") + "00000001 00000071 00000002"),
      Case<SessionInfo>(
          "SessionInfo",
          [](SessionInfo& s) {
            s.SAParameterCount = 2;
            s.HasGroup = true;
            s.GroupDescription = 5;
            s.z1 = 0x31;
            s.z2 = 0x32;
            s.z3 = 0x33;
            for (uint8_t i = 0; i < 8; ++i) {
              s.InitiatorCookie[i] = static_cast<uint8_t>(0xC0 + i);
              s.ResponderCookie[i] = static_cast<uint8_t>(0xE0 + i);
            }
            s.MessageId = 0xDEADBEEF;
            s.Flag = true;
            (void)s.SessionText.Assign(TStringRef("QM"));
          },
          ReadSessionInfo,
          "00000002 01 00000005 00000031 00000032 00000033 deadbeef c0c1c2c3c4c5c6c7 e0e1e2e3e4e5e6e7 01 514d00"),
  };
  return cases;
}

// Each record written by hand from its wire table; read back it writes the same bytes, and it
// uses every byte of its wire form.
TEST(StatusRecords, WireFormRoundTrip) {
  for (const RecordCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    StatusCode status = MSUCCESS;
    const Bytes expected = FromHex(c.hex);
    const Bytes written = Written(status, c.write);
    ASSERT_EQ(status, MSUCCESS);
    EXPECT_EQ(ToHex(written), ToHex(expected));

    ByteArrayInputStream in(ConstByteArray(expected.data(), static_cast<uint32_t>(expected.size())));
    const Bytes rewritten = Written(status, [&](OutputStream& out) { return c.readAndRewrite(in, out); });
    EXPECT_EQ(status, MSUCCESS);
    EXPECT_EQ(in.GetPosition(), expected.size());
    EXPECT_EQ(ToHex(rewritten), ToHex(expected));
  }
}

// Cut anywhere, a record fails to read; every write failure reaches the caller.
TEST(StatusRecords, ProperPrefixesAndShortOutputsFail) {
  for (const RecordCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = FromHex(c.hex);
    for (uint32_t length = 0; length < bytes.size(); ++length) {
      ByteArrayInputStream in(ConstByteArray(bytes.data(), length));
      ExpandingByteArrayOutputStream scrap;
      EXPECT_LT(c.readAndRewrite(in, scrap), 0) << "prefix of " << length << " bytes";
      uint8_t buffer[512];
      ByteArrayOutputStream shortOut(ByteArray(buffer, length));
      EXPECT_LT(c.write(shortOut), 0) << "output of " << length << " bytes";
    }
  }
}

TEST(StatusRecords, VectorsOfTheWireForm) {
  StatusCode status = MSUCCESS;
  EXPECT_EQ(ToHex(Written(status, [](OutputStream& out) { return PolicyStoreStatistics{}.Marshal(out); })),
            "00000034" + std::string(104, '0'));
  SystemInfo system;
  FillVersion(system.Service);
  EXPECT_EQ(ToHex(Written(status, [&](OutputStream& out) { return system.Marshal(out); })).substr(0, 24),
            "030200c10000000000070001");
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Block lengths: above 128 refused before any byte of the block is read, short blocks fail with
// the fields before the end kept, bytes past the fields skipped with the block.
TEST(StatusRecords, BlockLengths) {
  // A manager record: the common statistics block, then the block of its four words.
  const std::string second = "00000010 00000007 00000008 00000009 0000000a";
  struct Case {
    const char* name;
    Bytes bytes;
    StatusCode status;
    uint32_t position;  // where the reader leaves the stream
    CommonStatistics common;
    uint32_t firstWord;
  } const cases[] = {
      {"length 129", Concat({FromHex("00000081"), Bytes(129, 0x01), FromHex(second)}), MERR_MALFORMED, 4, {}, 0},
      {"length ffffffff", FromHex("ffffffff 00000001"), MERR_MALFORMED, 4, {}, 0},
      {"length 80000000", FromHex("80000000"), MERR_MALFORMED, 4, {}, 0},
      {"length 128, the rest skipped",
       Concat({FromHex("00000080 00000001 00000002 00000003 00000004"), Bytes(112, 0xEE), FromHex(second)}),
       MSUCCESS, 152, {{1, 2, 3, 4}}, 7},
      {"20 bytes where 16 are expected",
       FromHex("00000014 00000001 00000002 00000003 00000004 eeeeeeee " + second), MSUCCESS, 44, {{1, 2, 3, 4}}, 7},
      {"12 bytes: three words kept", FromHex("0000000c 00000001 00000002 00000003 " + second), MERR_END_OF_DATA,
       16, {{1, 2, 3, 0}}, 0},
      {"empty block", FromHex("00000000 " + second), MERR_END_OF_DATA, 4, {}, 0},
      {"block longer than the data", FromHex("00000010 00000001 0000"), MERR_END_OF_DATA, 10, {}, 0},
      {"no length", FromHex("000000"), MERR_END_OF_DATA, 3, {}, 0},
      {"second block refused", FromHex(kCommonHex + "00000081"), MERR_MALFORMED, 24, {{1, 2, 3, 4}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerInfo record;
    record.Words[0] = 0x55;
    ByteArrayInputStream in(ConstByteArray(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())));
    EXPECT_EQ(ReadManagerInfo(record, in), c.status);
    EXPECT_EQ(in.GetPosition(), c.position);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(record.Common.Counters[i], c.common.Counters[i]) << i;
    EXPECT_EQ(record.Words[0], c.firstWord);
  }
}

TEST(StatusRecords, Phase1FifthWordStaysHome) {
  Phase1SessionInfo record;
  record.w5 = 0x55555555;
  StatusCode status = MSUCCESS;
  const Bytes bytes = Written(status, [&](OutputStream& out) { return record.Marshal(out); });
  EXPECT_EQ(ToHex(bytes).find("55555555"), std::string::npos);
  ByteArrayInputStream in(ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())));
  record.w5 = 1;
  EXPECT_EQ(ReadPhase1SessionInfo(record, in), MSUCCESS);
  EXPECT_EQ(record.w5, 0u);
}

TEST(StatusRecords, UnsupportedSecurityAssociationType) {
  for (uint32_t type : {5u, 0xFFu, 0x100u}) {
    SCOPED_TRACE(type);
    SecurityAssociationInfo record;
    FillSAHeader(record, type);
    StatusCode status = MSUCCESS;
    const Bytes written = Written(status, [&](OutputStream& out) { return record.Marshal(out); });
    EXPECT_EQ(status, MERR_MALFORMED);
    EXPECT_TRUE(written.empty());
  }
  // On the wire the type is one byte: 5 and ff are refused after the lifetimes.
  for (const char* type : {"05", "ff"}) {
    Bytes bytes = Concat({FromHex(SAHeaderHex(type)), FromHex("00000080 01 07 02")});
    ByteArrayInputStream in(ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())));
    SecurityAssociationInfo record;
    EXPECT_EQ(ReadSecurityAssociationInfo(record, in), MERR_MALFORMED) << type;
  }
}

TEST(StatusRecords, SessionTextLimit) {
  struct Case {
    size_t length;
    StatusCode status;
  } const cases[] = {{0, MSUCCESS}, {255, MSUCCESS}, {256, MERR_TOO_LARGE}, {4000, MERR_TOO_LARGE}};
  for (const Case& c : cases) {
    Bytes bytes = FromHex("00000001 00 00000000 00000000 00000000 00000000 00000000 0000000000000000 0000000000000000 00");
    bytes.insert(bytes.end(), c.length, 'x');
    bytes.push_back(0);
    ByteArrayInputStream in(ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())));
    SessionInfo record;
    EXPECT_EQ(ReadSessionInfo(record, in), c.status) << c.length;
    if (c.status == MSUCCESS) {
      EXPECT_EQ(record.SessionText.Length(), c.length);
    }
  }
}

// A reader starts from a zeroed record: nothing of an earlier read survives a later one.
TEST(StatusRecords, ReadersStartFromZero) {
  SessionInfo session;
  session.MessageId = 7;
  (void)session.SessionText.Assign(TStringRef("old"));
  Bytes bytes = FromHex("00000001 00 00000000 00000000 00000000 00000000 00000000 0000000000000000 0000000000000000 00 00");
  ByteArrayInputStream in(ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())));
  EXPECT_EQ(ReadSessionInfo(session, in), MSUCCESS);
  EXPECT_EQ(session.MessageId, 0u);
  EXPECT_EQ(session.SessionText.Length(), 0u);

  VersionInfo version;
  FillVersion(version);
  Bytes versionBytes = FromHex("01 01 0001 0000 0000 0000 0000 00");
  ByteArrayInputStream versionIn(ConstByteArray(versionBytes.data(), static_cast<uint32_t>(versionBytes.size())));
  EXPECT_EQ(ReadVersionInfo(version, versionIn), MSUCCESS);
  EXPECT_EQ(version.RPCMajor, 0);
  EXPECT_EQ(version.BuildDate.Length(), 0u);
}

}  // namespace
