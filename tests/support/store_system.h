// An IKE system that holds only a policy store (or none): what the IKE RPC's dispatcher reaches
// for the store's calls, with the system's own calls answered plainly.
#pragma once

#include <cstdint>

#include "q2ike/database/policystore.h"
#include "q2ike/system/ikesystembase.h"

namespace kvtest {

class StoreSystem : public C_IKESystemBase {
 public:
  explicit StoreSystem(C_PolicyStore* store = nullptr) {
    if (store != nullptr) m_rpPolicyStore = store;
  }
  StatusCode GetSystemInfo(SystemInfo&) override { return MERR_UNSUPPORTED; }
  StatusCode GetStatistics(IKEStatistics&) override { return MERR_UNSUPPORTED; }
  StatusCode GetMode(std::int32_t& mode) override {
    mode = 0;
    return MSUCCESS;
  }
  StatusCode SetMode(std::int32_t) override { return MSUCCESS; }
  StatusCode GetNextEvent(TRefPointer<C_IKEEvent>&) override { return MERR_NOT_FOUND; }
  StatusCode RescanPolicy() override { return MSUCCESS; }
  StatusCode PostEvent(C_IKEEvent*) override { return MSUCCESS; }
};

}  // namespace kvtest
