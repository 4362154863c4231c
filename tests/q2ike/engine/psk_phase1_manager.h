// A phase-1 manager for tests and fuzz targets that run real sessions: it offers one ISAKMP
// transform, takes a peer's proposal only where its first transform is that one, names itself
// 127.0.0.1 and authenticates with a fixed pre-shared key. The other answers come from Base and
// from subclasses.
#pragma once

#include <cstdint>
#include <cstring>

#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/proposalmatch.h"

namespace enginetest {

template <class Base = C_ManagerPhase1Session>
class PskPhase1Manager : public Base {
 public:
  // The secret is a string literal (or lives as long as the manager).
  PskPhase1Manager(const C_SAParameters& ours, const char* secret) : m_ours(ours), m_secret(secret) {}
  StatusCode GetProposalList(std::int32_t&, C_ProposalList& proposals) override {
    C_SAParametersList one;
    StatusCode status = MSUCCESS;
    one.Append(status, m_ours);
    proposals.Append(status, one);
    return status;
  }
  StatusCode ChooseProposal(const C_ProposalList& peers, C_SAParametersList& chosen, std::int32_t& notify) override {
    for (auto proposal = peers.Begin(); proposal; ++proposal)
      if (!proposal->IsEmpty() && TransformsEqual(*proposal->Begin(), m_ours)) {
        StatusCode status = MSUCCESS;
        chosen.Append(status, *proposal->Begin());
        return status;
      }
    notify = 14;
    return MERR_NOT_FOUND;
  }
  StatusCode GetOwnIdentity(TRefPointer<C_Identity>& rpIdentity) override {
    StatusCode status = MSUCCESS;
    rpIdentity = new C_IdentityIPv4(status, IPAddress(127, 0, 0, 1), 0, 0);
    return status;
  }
  StatusCode GetPreSharedKey(DynamicByteArray& key) override {
    return key.Assign(ConstByteArray(reinterpret_cast<const std::uint8_t*>(m_secret),
                                     static_cast<std::uint32_t>(std::strlen(m_secret))),
                      true);
  }

 private:
  C_SAParameters m_ours;
  const char* m_secret;
};

}  // namespace enginetest
