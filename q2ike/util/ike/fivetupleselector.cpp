#include "q2ike/util/ike/fivetupleselector.h"

#include <cstring>

namespace {

int CompareAddresses(const IPAddress& a, const IPAddress& b) { return std::memcmp(a.Data(), b.Data(), 4); }

}  // namespace

IPAddress C_SelectorAddress::RangeStart() const {
  if (SelectorType == SELECTOR_ADDRESS_ANY) return IPAddress(0, 0, 0, 0);
  return FirstAddress;
}

IPAddress C_SelectorAddress::RangeEnd() const {
  switch (SelectorType) {
    case SELECTOR_ADDRESS_ANY: return IPAddress(255, 255, 255, 255);
    case SELECTOR_ADDRESS_RANGE: return SecondAddress;
    case SELECTOR_ADDRESS_SUBNET: {
      IPAddress end;
      for (int i = 0; i < 4; ++i)
        end.Data()[i] = static_cast<uint8_t>(FirstAddress.Data()[i] | ~SecondAddress.Data()[i]);
      return end;
    }
    case SELECTOR_ADDRESS_SINGLE: return FirstAddress;
    default: return IPAddress(0, 0, 0, 0);
  }
}

bool C_SelectorAddress::Contains(const C_SelectorAddress& a, const C_SelectorAddress& b) {
  if (CompareAddresses(a.RangeStart(), b.RangeStart()) < 0) return false;
  if (CompareAddresses(a.RangeEnd(), b.RangeEnd()) > 0) return false;
  return b.Port == 0 || b.Port == a.Port;
}

bool C_FiveTupleSelector::Matches(const C_FiveTupleSelector& pattern) const {
  return C_SelectorAddress::Contains(Source, pattern.Source) &&
         C_SelectorAddress::Contains(Destination, pattern.Destination) &&
         (pattern.Protocol == 0 || pattern.Protocol == Protocol);
}
