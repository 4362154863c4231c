#include "q2ike/util/ike/saparameters.h"

#include <cstring>

#include "mlib/bytearray.h"
#include "q2ike/util/enumerationnames.h"

C_SAParameters::C_SAParameters()
    : ProposalNumber(-1),
      TransformNumber(-1),
      DHExponentBits(-1),
      HasGroupDescription(0),
      GroupDescription(0),
      Reserved(0),
      NonceSize(-1),
      Reserved2{},
      SPISize(0),
      Reserved3(0) {
  std::memset(&Description, 0, sizeof(Description));
}

void C_SAParametersList::Append(StatusCode& status, const C_SAParameters& parameters) {
  status = Base::Append(parameters);
}

StatusCode C_SAParametersList::Assign(const C_SAParametersList& source) {
  if (&source == this) return MSUCCESS;
  RemoveAll();
  for (Iterator it = source.Begin(); it; ++it) {
    StatusCode status = Base::Append(*it);
    if (status < 0) return status;
  }
  return MSUCCESS;
}

void C_SAParametersList::RemoveAll() {
  for (Iterator it = Begin(); it; ++it) SecureZero(&it->Description, sizeof(it->Description));
  Base::RemoveAll();
}

void C_ProposalList::Append(StatusCode& status, const C_SAParametersList& proposal) {
  status = AppendFilled([&proposal](C_SAParametersList& copy) { return copy.Assign(proposal); });
}

void C_ProposalList::RemoveAll() { Base::RemoveAll(); }

const char* SAActionTypeName(std::int32_t type) {
  switch (type) {
    case SA_ACTION_IPSEC_BYPASS: return "IPSec Bypass";
    case SA_ACTION_IPSEC_DISCARD: return "IPSec Discard";
    case SA_ACTION_IKE_REJECT: return "IKE Reject";
    case SA_ACTION_IPSEC_TRANSPORT: return "Negotiated IPSec Transport";
    case SA_ACTION_IPSEC_TUNNEL: return "Negotiated IPSec Tunnel";
    case SA_ACTION_IKE_V2: return "Negotiated IKEv2";
    case SA_ACTION_IKE_V3: return "Negotiated IKEv3";
    case SA_ACTION_IKE_V4: return "Negotiated IKEv4";
    case SA_ACTION_IKE_V5: return "Negotiated IKEv5";
    default: return "***Unknown***";
  }
}
