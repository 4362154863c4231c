// The parts of the IKE service's status records (q2ike/util/statusrecords.h) that the service
// fills itself, before the RPC server writes them: its own version, the packet engine's version
// from the engine's answer, and the statistics assembled from their owners' counters.
#pragma once

#include <cstdint>

#include "mlib/mstring.h"
#include "q2ike/util/statusrecords.h"

// The IKE service's version: 3.2 build 193, u1 and u2 0, RPC version 7.1, and its build text
// "Feb 22 2006 18:32:33". The only failure is the text's (-2).
StatusCode FillServiceVersion(VersionInfo& record);

// The packet engine's version from its answer: major, minor, build and build date, and two
// further 16-bit words split into their bytes: the first gives u1 (low byte) and u2 (high byte),
// the second RPCMajor (low) and RPCMinor (high). The only failure is the text's (-2).
StatusCode FillPacketEngineVersion(VersionInfo& record, std::uint8_t major, std::uint8_t minor, std::uint16_t build,
                                   const TConstString& buildDate, std::uint16_t word1, std::uint16_t word2);

// The service's statistics: the manager's counter block, the RPC server's counters, the event
// queue's queued, retrieved and discarded counts, the millisecond counter now and the one taken
// when the service started.
void FillIKEStatistics(IKEStatistics& record, const IKECounterBlock& managerCounters,
                       const RPCServerCounters& rpcServerCounters, std::uint32_t eventsQueued,
                       std::uint32_t eventsRetrieved, std::uint32_t eventsDiscarded, std::uint64_t startTime);
