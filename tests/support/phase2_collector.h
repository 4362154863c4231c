// The phase-2 sessions of a phase-1 session, collected by its own walk
// (C_Phase1SessionBase::VisitPhase2Sessions).
#pragma once

#include <vector>

#include "q2ike/engine/engine.h"
#include "q2ike/engine/phase2/phase2session.h"

namespace kvtest {

class Phase2Collector : public C_EngineVisitor {
 public:
  Phase2Collector() : C_EngineVisitor(0) {}
  StatusCode VisitPhase2Session(C_Phase2Session* session) override {
    sessions.emplace_back(session);
    return MSUCCESS;
  }
  StatusCode VisitPhase1Session(C_Phase1SessionBase*) override { return MSUCCESS; }
  StatusCode VisitPeer(C_Peer*) override { return MSUCCESS; }
  StatusCode VisitNetworkInterface(C_NetworkInterface*) override { return MSUCCESS; }
  std::vector<TRefPointer<C_Phase2Session>> sessions;
};

}  // namespace kvtest
