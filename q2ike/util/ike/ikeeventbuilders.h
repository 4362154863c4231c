// How the IKE service builds its events (q2ike/util/ikeevent.h): each event built here takes the
// next number of the service's event sequence counter and the millisecond counter as its time
// stamp; the events of the negotiation engine carry the unique identifiers of the engine's live
// objects, never pointers to them. The policy store's invalid-policy-store event takes its
// number from NextIKEEventSequenceNumber.
#pragma once

#include <cstdint>

#include "q2ike/util/ikeevent.h"

// The counter's value before an interlocked increment: the first event of the process is number
// 0, the numbers rise in the order of construction and wrap after 2^32 events.
std::uint32_t NextIKEEventSequenceNumber();

// The unique identifiers the builders read of the engine's live objects (the negotiation engine
// defines these for its classes). The builders read them through the caller's smart pointers,
// which keep the objects alive for the call, and take no lock; a missing object reads as 0.
std::uint32_t GetUID(const C_NetworkInterface& networkInterface);
std::uint32_t GetUID(const C_Peer& peer);
std::uint32_t GetUID(const C_Phase1Session& phase1Session);
std::uint32_t GetUID(const C_Phase2Session& phase2Session);
