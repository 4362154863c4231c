// The order and the log text of identity values, which only the IKE service uses: the policy
// store and the engine compare identities, and the service logs them.
#include <cstdio>
#include <cstring>

#include "mlib/asn1reader/asn1names.h"
#include "q2ike/util/identity.h"

namespace {

// The printed part of a text or value is bounded here, whatever its length.
constexpr int kTextLimit = 200;

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

int CompareNumbers(std::uint32_t a, std::uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Shorter first; equal lengths by their bytes, as memcmp.
int CompareBytes(const void* a, std::uint32_t aLength, const void* b, std::uint32_t bLength) {
  if (aLength != bLength) return aLength < bLength ? -1 : 1;
  return aLength == 0 ? 0 : Sign(std::memcmp(a, b, aLength));
}

int CompareAddresses(const IPAddress& a, const IPAddress& b) {
  return CompareBytes(a.Data(), a.Size(), b.Data(), b.Size());
}

int CompareTexts(const TConstString& a, const TConstString& b) {
  return CompareBytes(a.GetBuffer(), a.Length(), b.GetBuffer(), b.Length());
}

int CompareValues(const ByteArray& a, const ByteArray& b) { return CompareBytes(a.Data(), a.Size(), b.Data(), b.Size()); }

template <class T>
const T* As(const C_Identity& identity) {
  return dynamic_cast<const T*>(&identity);
}

int CompareValueOf(const C_Identity& a, const C_Identity& b) {
  switch (a.IdentityType()) {
    case IDENTITY_IPV4_ADDR: {
      const auto *x = As<C_IdentityIPv4>(a), *y = As<C_IdentityIPv4>(b);
      return x != nullptr && y != nullptr ? CompareAddresses(x->Address(), y->Address()) : 0;
    }
    case IDENTITY_FQDN:
    case IDENTITY_USER_FQDN: {
      const auto *x = As<C_IdentityString>(a), *y = As<C_IdentityString>(b);
      return x != nullptr && y != nullptr ? CompareTexts(x->Text(), y->Text()) : 0;
    }
    case IDENTITY_IPV4_ADDR_SUBNET: {
      const auto *x = As<C_IdentityIPv4Subnet>(a), *y = As<C_IdentityIPv4Subnet>(b);
      if (x == nullptr || y == nullptr) return 0;
      int order = CompareAddresses(x->Address(), y->Address());
      return order != 0 ? order : CompareAddresses(x->Mask(), y->Mask());
    }
    case IDENTITY_IPV4_ADDR_RANGE: {
      const auto *x = As<C_IdentityIPv4Range>(a), *y = As<C_IdentityIPv4Range>(b);
      if (x == nullptr || y == nullptr) return 0;
      int order = CompareAddresses(x->Low(), y->Low());
      return order != 0 ? order : CompareAddresses(x->High(), y->High());
    }
    case IDENTITY_DER_ASN1_DN:
    case IDENTITY_DER_ASN1_GN:
    case IDENTITY_KEY_ID: {
      const auto *x = As<C_IdentityBytes>(a), *y = As<C_IdentityBytes>(b);
      return x != nullptr && y != nullptr ? CompareValues(x->Value(), y->Value()) : 0;
    }
    default: return 0;  // no other kind is ever built
  }
}

int Bounded(std::uint32_t length) { return length < kTextLimit ? static_cast<int>(length) : kTextLimit; }

// An empty text or value may have no storage at all.
const char* Chars(const void* data) { return data != nullptr ? static_cast<const char*>(data) : ""; }

}  // namespace

int C_Identity::Compare(const C_Identity& other, bool skipProtocolAndPort) const {
  int order = CompareNumbers(static_cast<std::uint32_t>(m_identityType), static_cast<std::uint32_t>(other.m_identityType));
  if (order != 0) return order;
  if (!skipProtocolAndPort) {
    order = CompareNumbers(m_protocol, other.m_protocol);
    if (order != 0) return order;
    order = CompareNumbers(m_port, other.m_port);
    if (order != 0) return order;
  }
  return CompareValueOf(*this, other);
}

StatusCode C_Identity::ToString(TString& text) const {
  char line[320];
  const int port = m_port;
  const int protocol = m_protocol;
  switch (m_identityType) {
    case IDENTITY_IPV4_ADDR: {
      const auto* identity = As<C_IdentityIPv4>(*this);
      if (identity == nullptr) break;
      const uint8_t* a = identity->Address().Data();
      std::snprintf(line, sizeof(line), "IP:%d.%d.%d.%d:%d:%d", a[0], a[1], a[2], a[3], port, protocol);
      return text.Assign(line, static_cast<uint32_t>(std::strlen(line)));
    }
    case IDENTITY_FQDN:
    case IDENTITY_USER_FQDN: {
      const auto* identity = As<C_IdentityString>(*this);
      if (identity == nullptr) break;
      const TDynamicString& value = identity->Text();
      std::snprintf(line, sizeof(line), m_identityType == IDENTITY_FQDN ? "FQDN:'%.*s':%d:%d" : "UserFQDN:'%.*s':%d:%d",
                    Bounded(value.Length()), Chars(value.GetBuffer()), port, protocol);
      return text.Assign(line, static_cast<uint32_t>(std::strlen(line)));
    }
    case IDENTITY_IPV4_ADDR_SUBNET: {
      const auto* identity = As<C_IdentityIPv4Subnet>(*this);
      if (identity == nullptr) break;
      const uint8_t* a = identity->Address().Data();
      const uint8_t* m = identity->Mask().Data();
      std::snprintf(line, sizeof(line), "Subnet:ip=%d.%d.%d.%d mask=%d.%d.%d.%d:%d:%d", a[0], a[1], a[2], a[3], m[0],
                    m[1], m[2], m[3], port, protocol);
      return text.Assign(line, static_cast<uint32_t>(std::strlen(line)));
    }
    case IDENTITY_IPV4_ADDR_RANGE: {
      const auto* identity = As<C_IdentityIPv4Range>(*this);
      if (identity == nullptr) break;
      const uint8_t* l = identity->Low().Data();
      const uint8_t* h = identity->High().Data();
      std::snprintf(line, sizeof(line), "Range: %d.%d.%d.%d to %d.%d.%d.%d:%d:%d", l[0], l[1], l[2], l[3], h[0], h[1],
                    h[2], h[3], port, protocol);
      return text.Assign(line, static_cast<uint32_t>(std::strlen(line)));
    }
    case IDENTITY_DER_ASN1_DN:
    case IDENTITY_DER_ASN1_GN: {
      const auto* identity = As<C_IdentityBytes>(*this);
      if (identity == nullptr) break;
      TDynamicString names;
      StatusCode status = m_identityType == IDENTITY_DER_ASN1_DN
                              ? DistinguishedNameToString(names, identity->Value())
                              : GeneralNamesToString(names, identity->Value());
      if (status < 0) return status;
      std::snprintf(line, sizeof(line),
                    m_identityType == IDENTITY_DER_ASN1_DN ? "DER ASN1 DN: '%.*s':%d:%d" : "DER ASN1 GN: '%.*s':%d:%d",
                    Bounded(names.Length()), Chars(names.GetBuffer()), port, protocol);
      return text.Assign(line, static_cast<uint32_t>(std::strlen(line)));
    }
    case IDENTITY_KEY_ID: {
      const auto* identity = As<C_IdentityBytes>(*this);
      if (identity == nullptr) break;
      const DynamicByteArray& value = identity->Value();
      // The bytes as characters; the text ends at a 0 byte like any C text.
      std::snprintf(line, sizeof(line), "KeyID: '%.*s':%d:%d", Bounded(value.Size()), Chars(value.Data()), port, protocol);
      return text.Assign(line, static_cast<uint32_t>(std::strlen(line)));
    }
    default: break;
  }
  std::snprintf(line, sizeof(line), "<TypeUnknown>=%d:%d:%d", static_cast<int>(m_identityType), port, protocol);
  return text.Assign(line, static_cast<uint32_t>(std::strlen(line)));
}
