#include "q2ike/util/ike/statusrecordfill.h"

#include "mlib/clock.h"

namespace {

// The service's build as its clients know it; the RPC server's own build text is two seconds
// older.
constexpr char kServiceBuildDate[] = "Feb 22 2006 18:32:33";

}  // namespace

StatusCode FillServiceVersion(VersionInfo& record) {
  record.Major = 3;
  record.Minor = 2;
  record.Build = 193;
  record.u1 = 0;
  record.u2 = 0;
  record.RPCMajor = 7;
  record.RPCMinor = 1;
  return record.BuildDate.Assign(kServiceBuildDate, sizeof(kServiceBuildDate) - 1);
}

StatusCode FillPacketEngineVersion(VersionInfo& record, std::uint8_t major, std::uint8_t minor, std::uint16_t build,
                                   const TConstString& buildDate, std::uint16_t word1, std::uint16_t word2) {
  record.Major = major;
  record.Minor = minor;
  record.Build = build;
  record.u1 = static_cast<std::uint16_t>(word1 & 0xFF);
  record.u2 = static_cast<std::uint16_t>(word1 >> 8);
  record.RPCMajor = static_cast<std::uint16_t>(word2 & 0xFF);
  record.RPCMinor = static_cast<std::uint16_t>(word2 >> 8);
  return record.BuildDate.Assign(buildDate);
}

void FillIKEStatistics(IKEStatistics& record, const IKECounterBlock& managerCounters,
                       const RPCServerCounters& rpcServerCounters, std::uint32_t eventsQueued,
                       std::uint32_t eventsRetrieved, std::uint32_t eventsDiscarded, std::uint64_t startTime) {
  record.Counters = managerCounters;
  record.RPCServer = rpcServerCounters;
  record.CurrentTime = GetMillisecondCounter();
  record.EventsQueued = eventsQueued;
  record.EventsRetrieved = eventsRetrieved;
  record.EventsDiscarded = eventsDiscarded;
  record.StartTime = startTime;
}
