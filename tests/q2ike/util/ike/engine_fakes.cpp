#include "engine_fakes.h"

std::uint32_t GetUID(const C_NetworkInterface& networkInterface) { return networkInterface.m_uid; }
std::uint32_t GetUID(const C_Peer& peer) { return peer.m_uid; }
std::uint32_t GetUID(const C_Phase1Session& phase1Session) { return phase1Session.m_uid; }
std::uint32_t GetUID(const C_Phase2Session& phase2Session) { return phase2Session.m_uid; }
