// Name resolution, IPAddress::ResolveName: a dotted IPv4 text or a host name to an IPAddress.
#pragma once

#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"

// A strict dotted quad (four decimal parts of 0 to 255 without leading zeros, nothing else) is
// taken as it is; any other text goes to the name service under the module's global Mutex, which
// refuses a dotted text with a leading-zero part ("010.0.0.1"), so such a text gives -5. -5 and
// "IPAddress::ResolveName Failed for %s" when the name service has no address; -12 for no text.
// On failure the address is left as it was.
// (IPAddress::ResolveName is declared with the class; this header documents it.)
