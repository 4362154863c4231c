// What the service fills of its status records, read back through the clients' readers: the
// service's and the packet engine's versions, and the statistics from their owners' counters.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "mlib/bytearraystream.h"
#include "mlib/clock.h"
#include "q2ike/util/ike/statusrecordfill.h"

namespace {

std::string Text(const TConstString& text) { return std::string(text.GetBuffer(), text.Length()); }

template <class Record, class Reader>
void ReadBack(const Record& record, Record& read, Reader reader) {
  ExpandingByteArrayOutputStream out;
  ASSERT_EQ(record.Marshal(out), MSUCCESS);
  ByteArrayInputStream in(out.GetByteArray());
  ASSERT_EQ(reader(read, in), MSUCCESS);
  EXPECT_EQ(in.GetPosition(), out.GetByteArray().Size());
}

TEST(StatusRecordFillTest, SystemInfoOfTheServiceAndThePacketEngine) {
  SystemInfo record;
  ASSERT_EQ(FillServiceVersion(record.Service), MSUCCESS);
  // Two words of the engine's answer, 0x0201 and 0x0107: low bytes first.
  ASSERT_EQ(FillPacketEngineVersion(record.PacketEngine, 1, 4, 812, TStringRef("Mar  3 2006 09:15:00"), 0x0201, 0x0107),
            MSUCCESS);

  SystemInfo read;
  ReadBack(record, read, ReadSystemInfo);
  const VersionInfo& service = read.Service;
  EXPECT_EQ(service.Major, 3);
  EXPECT_EQ(service.Minor, 2);
  EXPECT_EQ(service.Build, 193);
  EXPECT_EQ(service.u1, 0);
  EXPECT_EQ(service.u2, 0);
  EXPECT_EQ(service.RPCMajor, 7);
  EXPECT_EQ(service.RPCMinor, 1);
  // Month, day, year and time, as in "Feb 22 2006 18:32:33".
  EXPECT_TRUE(std::regex_match(Text(service.BuildDate), std::regex("[A-Z][a-z]{2} [ 123][0-9] [0-9]{4} "
                                                                    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
      << Text(service.BuildDate);

  const VersionInfo& engine = read.PacketEngine;
  EXPECT_EQ(engine.Major, 1);
  EXPECT_EQ(engine.Minor, 4);
  EXPECT_EQ(engine.Build, 812);
  EXPECT_EQ(engine.u1, 0x01);
  EXPECT_EQ(engine.u2, 0x02);
  EXPECT_EQ(engine.RPCMajor, 0x07);
  EXPECT_EQ(engine.RPCMinor, 0x01);
  EXPECT_EQ(Text(engine.BuildDate), "Mar  3 2006 09:15:00");
}

TEST(StatusRecordFillTest, IKEStatisticsFromTheirOwners) {
  IKECounterBlock manager;
  for (uint32_t i = 0; i < 22; ++i) manager.NetworkInterface[i] = 100 + i;
  manager.Peer[0] = 7;
  for (uint32_t i = 0; i < 31; ++i) manager.Phase1Session[i] = 200 + i;
  for (uint32_t i = 0; i < 11; ++i) manager.Phase2Session[i] = 300 + i;
  RPCServerCounters rpc;
  rpc.ConnectionsAccepted = 11;
  rpc.ConnectionsRefused = 12;
  rpc.SessionsStarted = 13;
  rpc.SessionsEnded = 14;
  const std::uint64_t startTime = 0x0000000123456789ull;

  IKEStatistics record;
  const std::uint64_t before = GetMillisecondCounter();
  FillIKEStatistics(record, manager, rpc, 21, 22, 23, startTime);
  const std::uint64_t after = GetMillisecondCounter();

  IKEStatistics read;
  ReadBack(record, read, ReadIKEStatistics);
  EXPECT_EQ(read.Counters.NetworkInterface[0], 100u);
  EXPECT_EQ(read.Counters.NetworkInterface[21], 121u);
  EXPECT_EQ(read.Counters.Peer[0], 7u);
  EXPECT_EQ(read.Counters.Phase1Session[30], 230u);
  EXPECT_EQ(read.Counters.Phase2Session[10], 310u);
  EXPECT_EQ(read.RPCServer.ConnectionsAccepted, 11u);
  EXPECT_EQ(read.RPCServer.ConnectionsRefused, 12u);
  EXPECT_EQ(read.RPCServer.SessionsStarted, 13u);
  EXPECT_EQ(read.RPCServer.SessionsEnded, 14u);
  EXPECT_EQ(read.EventsQueued, 21u);
  EXPECT_EQ(read.EventsRetrieved, 22u);
  EXPECT_EQ(read.EventsDiscarded, 23u);
  EXPECT_EQ(read.StartTime, startTime);
  EXPECT_GE(read.CurrentTime, before);
  EXPECT_LE(read.CurrentTime, after);
}

}  // namespace
