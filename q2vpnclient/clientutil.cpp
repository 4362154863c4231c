/*
 * Turns status numbers into sentences for the user and converts between the text and address forms
 * the client uses. Status lookup is a linear walk over a constant table, with a fallback for
 * numbers that have no row. The two conversions that start from wide text go through one UTF-16 to
 * UTF-8 routine, which reports malformed input instead of replacing it. The string and address
 * converters write into an object the caller supplies and return that same object, so a failed
 * conversion shows only as an unchanged target.
 */
#include "q2vpnclient/clientutil.h"

#include <cstdio>
#include <string>

#include "coredll/fileapi.h"

namespace {

// Shared by many rows, so the user cannot tell those statuses apart from the sentence; the number
// itself has to be logged where the difference matters.
constexpr const WCHAR* kInternalError =
    u"An internal error has occurred while processing your request.  Please contact the system administrator.";
constexpr const WCHAR* kVirtualAdapterInit =
    u"The virtual adapter could not be initialized.  If the problem persists, please reboot the device and try again.";
constexpr const WCHAR* kSecurIDNotInstalled = u"RSA SecurID Library or one of its components is not installed properly.";
// For a status without a row in the table, for example -18, which falls in the gap between -17 and
// -23.
constexpr const WCHAR* kFallback = u"A critical error has occurred.  Please contact the system administrator.";
// Line breaks of the corrupt-store text are a line feed followed by a carriage return.
constexpr const WCHAR* kCorruptStore =
    u"The secure store is corrupt.  \n\r"
    u"1. Select \"Tools->Export Secure Connections\" to export the existing secure connections.\n\r"
    u"2. Relaunch the application and login as a new user account. \n\r"
    u"3. Run \"Tools->Import Secure Connections\" to import the secure connections configuration exported in step 1.\n\r"
    u"4. Edit all the secure connections to verify that the configuration is correct before using them to establish "
    u"a tunnel.";

// One row of the table. The text points at a string literal, so nobody frees it and a returned
// pointer never goes stale.
struct StatusText {
  std::int32_t status;
  const WCHAR* text;
};

// Searched from the first row; every status occurs once.
constexpr StatusText kStatusTextTable[] = {
    {0, u"The operation has completed successfully."},
    {-1, kInternalError},
    {-2, u"The system is running low on memory.  Please close some applications and try again"},
    {-3, u"An error occurred while allocating a resource to the application."},
    {-4, u"An internal (overflow) error has occurred.  Please contact the system administrator."},
    {-5, kInternalError},
    {-6, kInternalError},
    {-7, kInternalError},
    {-8, kInternalError},
    {-9, kInternalError},
    {-10, kInternalError},
    {-11, u"Timed out while processing the request.  Please try again."},
    {-12, kInternalError},
    {-13, kInternalError},
    {-14, kInternalError},
    {-15, kInternalError},
    {-16, kInternalError},
    {-17, kInternalError},
    {-23, kInternalError},
    {-24, u"Invalid user name/password.  Please verify the user name and the password and try again."},
    {-50, u"A valid virtual adapter could not be claimed.  If the problem persists, please reboot the device and try "
          u"again."},
    {-51, u"The virtual adapter could not be bound to the physical adapter.  If the problem persists, please reboot "
          u"the device and try again."},
    {-52, u"The virtual adapter information may not be updated.  If the problem persists, please reboot the device "
          u"and try again."},
    {-53, u"The virtual adapter start operation failed.  If the problem persists, please reboot the device and try "
          u"again."},
    {-54, u"The virtual adapter failed to get an IP address.  If the problem persists, please reboot the device and "
          u"try again."},
    {-55, u"The routing table may not be updated.  If the problem persists, please reboot the device and try again."},
    {-56, u"Failed to establish a tunnel or existing tunnel is dropped because no physical connection is present.  "
          u"Please verify that an internet connection is established and then re-establish the tunnel."},
    {-57, u"Failed to negotiate Phase 1 with the Tunnel Gateway server. Please verify the IKE setup parameters, IP "
          u"Address, and Group information, and then try again."},
    {-58, u"Failed to negotiate Phase 2 with the Tunnel Gateway server. Please verify the IPSec setup parameters and "
          u"then try again."},
    {-59, kCorruptStore},
    {-60, kVirtualAdapterInit},
    {-61, u"Extended Authentication failed."},
    {-62, u"Extended Authentication canceled by the user."},
    {-63, u"X-Auth reauthentication failed."},
    {-64, u"Tunnel terminated because physical connection was dropped."},
    {-65, u"No RSA SecurID software token associated with the secure connection.  Please associate an RSA SecurID "
          u"software token to the secure connection in order to use RSA SecurID software token for extended "
          u"authentication."},
    {-66, u"Failed to receive the Address information from the VPN Server."},
    {-67, u"The device was powered down.  Please verify that an internet connection is established and then "
          u"re-establish the tunnel."},
    {-80, u"Failed to open the RSA SecurID Software Token database."},
    {-81, u"Invalid or unspecified passphrase for this RSA SecurID software token!"},
    {-82, u"There are no tokens installed in the RSA SecurID Software Token database."},
    {-83, u"No more tokens could be found in the RSA SecurID Software Token database."},
    {-84, u"Failed to read the passcode for this RSA SecurID software token."},
    {-85, u"The selected SecurID token does not exist in the RSA SecurID database."},
    {-86, kSecurIDNotInstalled},
    {-87, kSecurIDNotInstalled},
    {-88, kSecurIDNotInstalled},
    {-89, u"Failed to retrieve the version of the RSA SecurID Library."},
    {-90, u"The installed version of RSA SecurID Library is not supported. Please install RSA SecurID Library v1.0 or "
          u"later."},
};
// Adding or removing a row has to change this number too. It guards only the count: a repeated
// status still compiles, and the later row would then never be found.
static_assert(sizeof kStatusTextTable / sizeof kStatusTextTable[0] == 49);

// UTF-16 to UTF-8; false for a lone surrogate.
bool NarrowWide(const WCHAR* text, std::string& out) {
  // Output is appended as the walk goes, so after a false return `out` still holds everything
  // before the bad unit. Callers convert into a local string or clear the result for that reason.
  for (std::size_t i = 0; text[i] != 0; ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // Reading one unit ahead stays inside the text: a high surrogate at the very end is followed
      // by the terminator, and 0 fails the range test below.
      const std::uint32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each half carries ten bits. For D83D DE00: 0x3D shifted left by ten is 0xF400, plus 0x200
      // is 0xF600, plus 0x10000 gives U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      // The low half is consumed here; otherwise the next round would meet it alone and reject the
      // text.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    coredll::AppendUtf8(out, c);
  }
  return true;
}

}  // namespace

// Never returns null, so the result can go to a dialog without a check.
const WCHAR* GetStatusText(std::int32_t status) {
  for (const StatusText& row : kStatusTextTable)
    if (row.status == status) return row.text;
  return kFallback;
}

std::int32_t StoreStatusForUser(std::int32_t status) { return status == MERR_OPEN_FOR_WRITE ? MERR_CREATE_FAILED : status; }

// The resolver's result is not passed on. A caller that has to notice a failure must set the
// address to a known value first and compare afterwards.
IPAddress& ResolveIPAddress(const TConstString& text, IPAddress& address) {
  address.ResolveName(text.CStr());
  return address;
}

TString& IPAddressToTString(const IPAddress& address, TString& text) {
  const std::uint8_t* a = address.Data();
  char dotted[16];
  const int length = std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  text.Assign(dotted, static_cast<std::uint32_t>(length));
  return text;
}

TString& WideToTString(const WCHAR* text, TString& out) {
  // A null text counts as nothing to convert and keeps the old content, whereas an empty text does
  // replace it with an empty string.
  if (text == nullptr) return out;
  std::string narrow;
  if (!NarrowWide(text, narrow)) return out;
  // Room for the text and one more byte is obtained before the content is touched, so a failure to
  // grow skips the assignment and keeps the old value.
  StatusCode status = out.EnsureSize(static_cast<std::uint32_t>(narrow.size()) + 1);
  if (status >= 0) out.Assign(narrow.data(), static_cast<std::uint32_t>(narrow.size()));
  return out;
}

TString& BytesToTString(const ByteArray& bytes, TString& out) {
  // The bytes are only reinterpreted, with no character conversion, and the explicit size keeps an
  // embedded NUL from ending the copy.
  out.Assign(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
  return out;
}

ByteArray& TStringToBytes(const TConstString& text, ByteArray& out) {
  // Only a pointer and a length are taken, so `text` has to outlive every use of `out`.
  out = ByteArray(reinterpret_cast<const std::uint8_t*>(text.GetBuffer()), text.Length());
  return out;
}

StatusCode GetProgramPath(char* buffer, std::uint32_t size) {
  // Nothing is written here although success is returned, so the status does not tell a caller
  // whether the buffer was filled.
  if (buffer == nullptr || size == 0) return MSUCCESS;
  // Zero-filled so that a failed module query leaves an empty path, which then reaches the caller
  // as an empty string.
  WCHAR path[1024] = {};
  GetModuleFileNameW(nullptr, path, 1024);
  std::string narrow;
  // Drops the part converted before the bad unit; half a path could name a different file.
  if (!NarrowWide(path, narrow)) narrow.clear();
  CopyString(buffer, size, narrow.c_str());
  return MSUCCESS;
}
