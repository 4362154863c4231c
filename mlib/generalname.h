// General names written as text ("DNS=gw.example.net; IP=10.1.2.3") encoded as DER GeneralNames
// (X.509), in the forms the identity values of the policy store hold.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/distinguishedname.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"

// The context tag numbers of the GeneralName choice.
inline constexpr uint32_t GENERAL_NAME_OTHER_NAME = 0;
inline constexpr uint32_t GENERAL_NAME_RFC822_NAME = 1;
inline constexpr uint32_t GENERAL_NAME_DNS_NAME = 2;
inline constexpr uint32_t GENERAL_NAME_DIRECTORY_NAME = 4;
inline constexpr uint32_t GENERAL_NAME_URI = 6;
inline constexpr uint32_t GENERAL_NAME_IP_ADDRESS = 7;
inline constexpr uint32_t GENERAL_NAME_REGISTERED_ID = 8;

// General-name type names and their context tag numbers.
extern const ASN1NameTableEntry g_GeneralNameTypeTable[];

// Replaces the content of target with the DER GeneralNames of the text, one entry per type=value
// pair in the order of the text; a type that is not in the table must be a dotted OID and gives an
// other-name. The entries keep the stored forms: a known type other than IP and RID is a
// constructed context element over the value's text bytes (the directory name too, as text), an
// IP address is the constructed [7] over its four bytes, a registered id the primitive [8]. Callers
// discard the target on failure.
StatusCode EncodeGeneralNames(DynamicByteArray& target, const TConstString& text);
