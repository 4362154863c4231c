// The secure-connection files (one "SecureConnection" element per connection) and the object
// files of the default policy (policy objects in their XML form), and emptying the store.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "mfc/afxwin.h"
#include "mlib/debuglog.h"
#include "mlib/filestream.h"
#include "q2ike/tools/xml/xmlexport.h"
#include "q2ike/tools/xml/xmlimport.h"
#include "q2vpnclient/policymanager/graphnames.h"
#include "q2vpnclient/policymanager/policymanager.h"

using namespace graphnames;

namespace {

// Written only into the Build attribute of an exported root tag. The import side reads nothing but
// the version from that tag, so this text has no effect on how a file is taken in.
constexpr const char* kBuild = "Feb 22 2006 18:34:40";
// A starting capacity, not a limit: the buffer grows by appends up to kMaxPolicyFileSize.
constexpr std::uint32_t kFirstReadSize = 4096;
// A policy file is a few kilobytes; a larger one is refused rather than held in memory.
constexpr std::uint32_t kMaxPolicyFileSize = 4u << 20;

// Wider than the four white-space characters of XML, since vertical tab and form feed count too.
// CarriesExactly uses it to refuse text, TextVersion to step over blanks before the root.
bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether the text reads back exactly from an element: the reader trims white space at both
// ends, and XML 1.0 carries no control characters.
bool CarriesExactly(const TConstString& text) {
  const char* t = text.GetBuffer();
  const std::uint32_t n = text.Length();
  // The length test comes first because with n = 0 the index n - 1 would wrap round to the largest
  // 32-bit value. Empty text passes. " key" and "key " are refused here, while "my key" passes, as
  // only the ends count.
  if (n > 0 && (IsXMLSpace(t[0]) || IsXMLSpace(t[n - 1]))) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would fall
    // under 0x20, so UTF-8 text would be refused. A tab or line break in the middle is refused as
    // well, being below 0x20.
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Flags go out as the numbers 1 and 0, and the import functions read them back with the
// GetChildBool calls.
StatusCode Flag(OutputStream& out, const char* name, bool value) { return WriteXMLNumberElement(out, name, value ? 1 : 0); }

// For name lookups that may answer null, so that the element writer gets a valid string.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The whole file in memory with a terminator; -5 for a missing file.
StatusCode ReadWholeFile(const char* path, DynamicByteArray& text) {
  StatusCode status = MSUCCESS;
  // The constructor reports through the status reference, so the open must be checked right after
  // it, before any read.
  FileInputStream in(status, path);
  if (status < 0) return status;
  if ((status = text.EnsureCapacity(kFirstReadSize, false)) < 0) return status;
  std::uint8_t chunk[4096];
  for (;;) {
    std::uint32_t count = 0;
    if (in.Read(ByteArray(chunk, sizeof chunk), count) < 0 || count == 0) break;
    // Tested before the append, so the buffer never passes 4 << 20 = 4194304 bytes: a file of
    // exactly that size is taken, one byte more is refused. The bytes gathered so far stay in the
    // array, which ReadPolicyStoreXMLVersion makes use of.
    if (text.Size() + count > kMaxPolicyFileSize) {
      DebugLogPrintf(0x20, 0, "XML File : %s is larger than %u bytes", path, kMaxPolicyFileSize);
      return MERR_TOO_LARGE;
    }
    if ((status = text.Append(ConstByteArray(chunk, count))) < 0) return status;
  }
  return MSUCCESS;
}

// The text with a terminator, as the parser takes it.
StatusCode Parse(const ByteArray& text, TRefPointer<XMLDocument>& rpDocument) {
  StatusCode status = MSUCCESS;
  DynamicByteArray terminated(true);  // a secure-connection text carries its credentials
  // The terminator goes onto a copy, so the caller's bytes stay as they are. The search that
  // follows leaves out the last byte for that reason: 10 bytes of text become 11, and the first 10
  // are searched.
  if ((status = terminated.Assign(text, true)) < 0 || (status = terminated.AppendByte(0)) < 0) return status;
  // A NUL inside the text would end it early: such a file is not a policy file.
  if (std::memchr(terminated.Data(), 0, terminated.Size() - 1) != nullptr) {
    DebugLogPrintf(0x20, 0, "The policy file holds a NUL byte");
    return MERR_MALFORMED;
  }
  DebugLogPrintf(0x40, 0, "Parsing the input file");
  ParseXMLDocument(status, rpDocument, reinterpret_cast<const char*>(terminated.Data()));
  return status;
}

// Element names are matched without regard to case, more loosely than XML itself does, so
// "ikesetup" is taken as "IKESetup". The "None" of the compression algorithm is compared the same
// way.
bool SameName(const TConstString& name, const char* expected) { return strcasecmp(name.CStr(), expected) == 0; }

// An enumeration child: required, its text turned into a code (an unknown text gives the
// lookup's no-match value).
StatusCode EnumerationChild(const XMLNode& section, const char* name, std::int32_t (*fromName)(const char*),
                            std::int32_t& value) {
  TDynamicString text;
  StatusCode status = section.GetChildString(name, text);
  if (status < 0) return status;
  // The status tells only whether the child could be read. A text unknown to the lookup still
  // gives MSUCCESS, and the caller passes the no-match value on to its setter.
  value = fromName(text.CStr());
  return MSUCCESS;
}

// Keeps a missing address apart from an unreadable one: MERR_NOT_FOUND is left only when the
// section has no such child, and becomes MERR_MALFORMED when the child is there but gave no
// address.
StatusCode AddressChild(const XMLNode& section, const char* name, IPAddress& address) {
  StatusCode status = section.GetChildIPAddress(name, address);
  return status == MERR_NOT_FOUND && section.FindChild(name) != nullptr ? StatusCode(MERR_MALFORMED) : status;
}

// Each value is set as soon as it is read, so a failure halfway leaves the data partly filled. The
// callers here drop the object on failure and never store or export it.
StatusCode ImportGeneralSetup(PolicyGuiData& data, const XMLNode& s) {
  TDynamicString text;
  StatusCode status = s.GetChildString("ConnectionName", text);
  if (status < 0) return status;
  // The name is checked before it is set, because it later becomes the key under which the
  // connection is looked up and written.
  if ((status = ValidateConnectionName(text)) < 0) return status;
  data.SetConnectionName(text);
  IPAddress gateway;
  if ((status = AddressChild(s, "PeerGateway", gateway)) < 0) return status;
  data.SetGatewayAddress(gateway);
  // These flags may be absent and then count as 0, unlike the enumeration and string children
  // around them, whose absence ends the import of the section.
  std::uint8_t nortel = 0, modeConfig = 0, useXAuth = 0;
  if ((status = s.GetChildBoolDefault("NortelGateway", nortel, 0)) < 0) return status;
  if ((status = s.GetChildBoolDefault("IPAddrFromModeConfig", modeConfig, 0)) < 0) return status;
  data.SetNortelGW(nortel != 0);
  // A Nortel gateway brings mode config with it: nortel = 1 and modeConfig = 0 still enable it.
  // ImportVirtualAdapterSetup calls the same setter with its own flag, so where both sections
  // occur, their order in the file matters.
  data.SetModeConfigEnabled(modeConfig != 0 || nortel != 0);
  std::int32_t value = 0;
  if ((status = EnumerationChild(s, "IdentityType", IdentityTypeFromName, value)) < 0) return status;
  data.SetIdentityType(value);
  if ((status = s.GetChildString("Identity", text)) < 0) return status;
  data.SetUserIdentity(text);
  // The secret is read into a string of the zeroizing type, not into the text variable that the
  // plain values share.
  TZeroizingString secret;
  if ((status = s.GetChildString("SharedSecret", secret)) < 0) return status;
  data.SetSharedSecret(secret);
  if ((status = EnumerationChild(s, "XAuthType", XAUTHTypeFromName, value)) < 0) return status;
  data.SetXAuthType(value);
  if ((status = s.GetChildBoolDefault("UseXAuth", useXAuth, 0)) < 0) return status;
  data.SetXAuthEnabled(useXAuth != 0);
  // The setup style comes in two forms. If AutoIKEIPSecSetup is present it decides alone and
  // AutoSetupStyle is neither read nor required; otherwise AutoSetupStyle must be there.
  const XMLNode* autoSetup = s.FindChild("AutoIKEIPSecSetup");
  if (autoSetup == nullptr) {
    if ((status = s.GetChildString("AutoSetupStyle", text)) < 0) return status;
    data.SetAutoSetupStyle(text.CStr());
  } else {
    std::uint8_t on = 0;
    // A value that does not read as a boolean is treated like "off" and gives the manual style, so
    // this element never causes a refusal.
    const bool valid = autoSetup->GetBool(on) >= 0;
    data.ApplyAutoSetupStyle(valid && on != 0 ? AUTO_SETUP_STYLE_AUTO : AUTO_SETUP_STYLE_MANUAL);
  }
  return MSUCCESS;
}

// Every child is required, and the first one that cannot be read ends the section. This holds for
// PFSGroup too, even when UsePFS is 0, which is why the export writes the group in either case.
StatusCode ImportIKESetup(PolicyGuiData& data, const XMLNode& s) {
  std::int32_t value = 0;
  std::uint32_t number = 0;
  std::uint8_t flag = 0;
  StatusCode status = EnumerationChild(s, "EncryptionAlgorithm", ISAKMPEncryptionAlgorithmFromName, value);
  if (status < 0) return status;
  data.SetIKEEncryption(value);
  if ((status = s.GetChildUInt32("KeyLength", number)) < 0) return status;
  // The length is handed on as read; nothing here compares it with the chosen algorithm.
  data.SetIKEEncryptionKeyLength(number);
  if ((status = EnumerationChild(s, "HashAlgorithm", ISAKMPHashAlgorithmFromName, value)) < 0) return status;
  data.SetIKEHash(value);
  if ((status = EnumerationChild(s, "DHGroup", DHGroupIDFromName, value)) < 0) return status;
  data.SetIKEDHGroup(value);
  if ((status = s.GetChildBool("UsePFS", flag)) < 0) return status;
  data.SetIKEPFSEnabled(flag != 0);
  if ((status = EnumerationChild(s, "PFSGroup", DHGroupIDFromName, value)) < 0) return status;
  data.SetPFSDHGroup(value);
  return MSUCCESS;
}

// The children carry the same names as those of ImportIKESetup but are turned into codes by other
// lookups: ESP transforms and IPSec authentication algorithms here, ISAKMP ones there. The two
// sets of codes must not be mixed, although both are plain integers.
StatusCode ImportIPSecSetup(PolicyGuiData& data, const XMLNode& s) {
  std::int32_t value = 0;
  std::uint32_t number = 0;
  StatusCode status = EnumerationChild(s, "EncryptionAlgorithm", ESPTransformIdFromName, value);
  if (status < 0) return status;
  data.SetIPSecEncryption(value);
  if ((status = s.GetChildUInt32("KeyLength", number)) < 0) return status;
  data.SetIPSecEncryptionKeyLength(number);
  if ((status = EnumerationChild(s, "HashAlgorithm", IPSecAuthenticationAlgorithmFromName, value)) < 0) return status;
  data.SetIPSecHash(value);
  TDynamicString text;
  if ((status = s.GetChildString("CompressionAlgorithm", text)) < 0) return status;
  // "None" is the text the export writes for disabled compression, so it is caught before the
  // transform lookup and resets the code to 0. Other text enables compression and goes through the
  // lookup.
  if (SameName(text, "None")) {
    data.SetIPSecCompressionEnabled(false);
    data.SetIPSecCompression(0);
  } else {
    data.SetIPSecCompressionEnabled(true);
    data.SetIPSecCompression(IPCompTransformIdFromName(text.CStr()));
  }
  return MSUCCESS;
}

// All four children are read before the first setter runs, so a section that fails leaves the data
// as it was. The chain keeps the first failing status, because later reads are skipped once it is
// negative.
StatusCode ImportVirtualAdapterSetup(PolicyGuiData& data, const XMLNode& s) {
  std::uint8_t enabled = 0, modeConfig = 0;
  IPAddress address, mask;
  StatusCode status = s.GetChildBool("EnableVNIC", enabled);
  if (status >= 0) status = s.GetChildBool("IPAddrFromModeConfig", modeConfig);
  if (status >= 0) status = AddressChild(s, "IPAddress", address);
  if (status >= 0) status = AddressChild(s, "SubnetMask", mask);
  if (status < 0) return status;
  data.SetVirtualAdapterEnabled(enabled != 0);
  data.SetModeConfigEnabled(modeConfig != 0);
  data.SetVirtualAdapterAddress(address);
  data.SetVirtualAdapterSubnetMask(mask);
  return MSUCCESS;
}

StatusCode ImportFilterSetup(PolicyGuiData& data, const XMLNode& s) {
  std::uint8_t split = 0;
  StatusCode status = s.GetChildBool("AllowClearTraffic", split);
  if (status < 0) return status;
  data.SetSplitTunnel(split != 0);
  DebugLogPrintf(0x40, 0, "Reading tunnel subnets...");
  MStringList subnets;
  bool any = false;
  // The element may occur many times, so the children are walked instead of being fetched by name.
  // Other children are passed over here, among them AllowClearTraffic, which was read above.
  for (auto it = s.Children().Begin(); it; ++it) {
    const XMLNode& child = **it;
    if (!SameName(child.Name(), "TunnelSubnet")) continue;
    DebugLogPrintf(0x40, 0, "Reading %s", child.Value().CStr());
    IPAddress address, mask;
    // Parsing serves only as a check: the address and mask are discarded, and the list receives
    // the original text. One subnet that does not parse refuses the section before the new list is
    // set.
    if ((status = ParseTunnelSubnet(child.Value(), address, mask)) < 0) return status;
    if ((status = subnets.Add(child.Value())) < 0) return status;
    any = true;
  }
  // With no TunnelSubnet element the setter is not called, and the data keeps the subnet list it
  // already had.
  return any ? data.SetTunnelSubnets(subnets) : StatusCode(MSUCCESS);
}

// The user name and password are set only when both could be read, so the data never gets one
// without the other from this section.
StatusCode ImportXAuthSetup(PolicyGuiData& data, const XMLNode& s) {
  TDynamicString user;
  TZeroizingString password;
  StatusCode status = s.GetChildString("UserName", user);
  if (status >= 0) status = s.GetChildString("Password", password);
  if (status < 0) return status;
  data.SetXAuthUserName(user);
  data.SetXAuthPassword(password);
  return MSUCCESS;
}

// The root element's start tag of a secure-connection file, stamped with the local time.
StatusCode WriteSecureConnectionsRoot(OutputStream& out) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form fills the local structure and does not touch the static one that other
  // threads may be using.
  localtime_r(&now, &local);
  char root[160];
  // Version must stay the first attribute, since TextVersion matches it directly behind the
  // element name, and it must not become 6.0, which the import takes as the old format. Months
  // count from 0 and years from 1900, so tm_mon = 2 and tm_year = 106 print as 3 and 2006. Nothing
  // is padded: four minutes past nine gives 9:4.
  std::snprintf(root, sizeof root, "PolicyStore Version=\"%d.%d\" Build=\"%s\" Exported=\"%d/%d/%d %d:%d:%d\"", 6, 1,
                kBuild, local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec);
  // The attributes travel as part of the tag text, so the matching end tag is written by the
  // callers with the bare name PolicyStore.
  return WriteXMLStartTag(out, root);
}

// The version pattern at the root's start, after what may stand before the root (a byte-order
// mark, the XML declaration, comments); the numbers stay as they were when it does not match.
void TextVersion(const ByteArray& text, std::uint32_t& major, std::uint32_t& minor) {
  // The version is read from the raw bytes without the parser, because it decides which import the
  // text goes to and must also be found in a file that was cut off.
  const char* chars = reinterpret_cast<const char*>(text.Data());
  std::size_t skipped = XMLPrologLength(chars, text.Size());
  while (skipped < text.Size() && IsXMLSpace(chars[skipped])) ++skipped;
  char head[64] = {};
  const std::size_t left = text.Size() - skipped;
  // At most 63 bytes are copied into the zero-filled buffer, so it is always terminated as sscanf
  // needs; the text itself need not be. `<PolicyStore Version="6.1"` gives a = 6 and b = 1. The
  // match is case-sensitive, unlike the element comparisons elsewhere.
  std::memcpy(head, chars + skipped, left < sizeof head - 1 ? left : sizeof head - 1);
  unsigned a = 0, b = 0;
  if (std::sscanf(head, "<PolicyStore Version=\"%u.%u\"", &a, &b) == 2) {
    major = a;
    minor = b;
  }
}

}  // namespace

StatusCode ReadPolicyStoreXMLVersion(const char* path, std::uint32_t& major, std::uint32_t& minor) {
  DynamicByteArray text(true);
  // A missing file is the one outcome reported as a failure. Otherwise the version is looked for
  // in whatever was read, and both numbers keep the caller's values if none is found, so the
  // caller should set them beforehand.
  if (ReadWholeFile(path, text) == MERR_NOT_FOUND) {
    DebugLogPrintf(0x40, 0, "XML File : %s does not exist", path);
    return MERR_NOT_FOUND;
  }
  // A file cut off at the size limit still shows its version.
  TextVersion(text, major, minor);
  return MSUCCESS;
}

// Hands each child to the import function for its name. The sections may come in any order, a
// missing one is no error and leaves its part of the data untouched, and a repeated one is applied
// again over the first.
StatusCode C_PolicyGuiData::ImportXML(PolicyGuiData& data, const XMLNode& element) {
  DebugLogPrintf(0x40, 0, "C_PolicyGuiData::ImportXML");
  for (auto it = element.Children().Begin(); it; ++it) {
    const XMLNode& section = **it;
    StatusCode status = MSUCCESS;
    if (SameName(section.Name(), "GeneralSetup")) {
      DebugLogPrintf(0x40, 0, "Section: GeneralSetup");
      status = ImportGeneralSetup(data, section);
    } else if (SameName(section.Name(), "IKESetup")) {
      DebugLogPrintf(0x40, 0, "Section: IKESetup");
      status = ImportIKESetup(data, section);
    } else if (SameName(section.Name(), "IPSecSetup")) {
      DebugLogPrintf(0x40, 0, "Section: IPSecSetup");
      status = ImportIPSecSetup(data, section);
    } else if (SameName(section.Name(), "VirtualAdapterSetup")) {
      DebugLogPrintf(0x40, 0, "Section: VirtualAdapterSetup");
      status = ImportVirtualAdapterSetup(data, section);
    } else if (SameName(section.Name(), "FilterSetup")) {
      DebugLogPrintf(0x40, 0, "Section: FilterSetup");
      status = ImportFilterSetup(data, section);
    } else if (SameName(section.Name(), "XAuthSetup")) {
      status = ImportXAuthSetup(data, section);
    } else {
      // An unknown section is logged and skipped with the status still MSUCCESS, so extra sections
      // do not make a file unreadable.
      DebugLogPrintf(0x20, 0, "Invalid node : %s", section.Name().CStr());
    }
    if (status < 0) return status;
  }
  DebugLogPrintf(0x40, 0, "Secure connection (%s) successfully imported", data.GetConnectionName().CStr());
  return MSUCCESS;
}

// Writes one connection in the form ImportXML reads back, so each section and element name must
// agree with the import functions above. Each write depends on s >= 0: after the first failure
// nothing more is written, and that status is returned.
StatusCode ExportSecureConnectionXML(const PolicyGuiData& data, OutputStream& out, bool includeCredentials) {
  const TConstString& c = data.GetConnectionName();
  // Checked before the first write, so a refused connection puts nothing into the stream. Without
  // credentials neither value is written, and the check is not needed.
  if (includeCredentials && (!CarriesExactly(data.GetSharedSecret()) || !CarriesExactly(data.GetXAuthPassword()))) {
    DebugLogPrintf(0x20, 0,
                   "Secure connection %s not exported: its pre-shared key or XAUTH password has white space at an end "
                   "or a control character, which the file cannot carry",
                   c.CStr());
    return MERR_MALFORMED;
  }
  // Takes the place of both credentials when they are left out, so the SharedSecret and Password
  // elements are still written and the layout stays the same.
  const TStringRef empty("");
  StatusCode s = WriteXMLStartTag(out, "SecureConnection");
  if (s >= 0) s = WriteXMLStartTag(out, "GeneralSetup");
  if (s >= 0) s = WriteXMLTextElement(out, "ConnectionName", c);
  if (s >= 0) s = WriteXMLIPAddressElement(out, "PeerGateway", data.GetGatewayAddress());
  if (s >= 0) s = Flag(out, "NortelGateway", data.GetNortelGW());
  if (s >= 0) s = WriteXMLTextElement(out, "IdentityType", IdentityTypeName(data.GetIdentityType()));
  if (s >= 0) s = WriteXMLTextElement(out, "Identity", data.GetUserIdentity());
  // The cast gives both arms of the choice one common string type, as the secret and its
  // replacement are of different types.
  if (s >= 0)
    s = WriteXMLTextElement(out, "SharedSecret",
                            includeCredentials ? static_cast<const TConstString&>(data.GetSharedSecret()) : empty);
  if (s >= 0) s = Flag(out, "UseXAuth", data.GetXAuthEnabled());
  if (s >= 0) s = WriteXMLTextElement(out, "XAuthType", XAUTHTypeName(data.GetXAuthType()));
  if (s >= 0) s = WriteXMLTextElement(out, "AutoSetupStyle", OrEmpty(AutoSetupStyleName(data.GetAutoSetupStyle())));
  if (s >= 0) s = WriteXMLEndTag(out, "GeneralSetup");
  if (s >= 0) s = WriteXMLStartTag(out, "IKESetup");
  if (s >= 0) s = WriteXMLTextElement(out, "EncryptionAlgorithm", ISAKMPEncryptionAlgorithmName(data.GetIKEEncryption()));
  if (s >= 0) s = WriteXMLNumberElement(out, "KeyLength", data.GetIKEEncryptionKeyLength());
  if (s >= 0) s = WriteXMLTextElement(out, "HashAlgorithm", ISAKMPHashAlgorithmName(data.GetIKEHash()));
  if (s >= 0) s = WriteXMLTextElement(out, "DHGroup", DHGroupIDName(data.GetIKEDHGroup()));
  if (s >= 0) s = Flag(out, "UsePFS", data.GetIKEPFSEnabled());
  if (s >= 0) s = WriteXMLTextElement(out, "PFSGroup", DHGroupIDName(data.GetPFSDHGroup()));
  if (s >= 0) s = WriteXMLEndTag(out, "IKESetup");
  if (s >= 0) s = WriteXMLStartTag(out, "IPSecSetup");
  if (s >= 0) s = WriteXMLTextElement(out, "EncryptionAlgorithm", ESPTransformIdName(data.GetIPSecEncryption()));
  if (s >= 0) s = WriteXMLNumberElement(out, "KeyLength", data.GetIPSecEncryptionKeyLength());
  if (s >= 0) s = WriteXMLTextElement(out, "HashAlgorithm", IPSecAuthenticationAlgorithmName(data.GetIPSecHash()));
  // A disabled compression is written as "None" whatever code is stored, so the code does not
  // survive: importing the file again gives 0.
  if (s >= 0)
    s = WriteXMLTextElement(out, "CompressionAlgorithm",
                            data.GetIPSecCompressionEnabled() ? IPCompTransformIdName(data.GetIPSecCompression()) : "None");
  if (s >= 0) s = WriteXMLEndTag(out, "IPSecSetup");
  if (s >= 0) s = WriteXMLStartTag(out, "VirtualAdapterSetup");
  if (s >= 0) s = Flag(out, "EnableVNIC", data.GetVirtualAdapterEnabled());
  // The export writes this flag only here, not in GeneralSetup. For a Nortel gateway the import
  // first enables mode config in GeneralSetup, and this later section then sets the exported
  // value.
  if (s >= 0) s = Flag(out, "IPAddrFromModeConfig", data.GetModeConfigEnabled());
  if (s >= 0) s = WriteXMLIPAddressElement(out, "IPAddress", data.GetVirtualAdapterAddress());
  if (s >= 0) s = WriteXMLIPAddressElement(out, "SubnetMask", data.GetVirtualAdapterSubnetMask());
  if (s >= 0) s = WriteXMLEndTag(out, "VirtualAdapterSetup");
  if (s >= 0) s = WriteXMLStartTag(out, "FilterSetup");
  const MStringList& subnets = data.GetTunnelSubnets();
  // The status is part of the loop condition, so a failed write ends the loop at once. An empty
  // list writes no element at all, which the import takes as "leave the list alone".
  for (MStringList::ConstIterator it = subnets.Begin(); s >= 0 && !(it == subnets.End()); ++it)
    s = WriteXMLTextElement(out, "TunnelSubnet", *it);
  if (s >= 0) s = Flag(out, "AllowClearTraffic", data.GetSplitTunnel());
  if (s >= 0) s = WriteXMLEndTag(out, "FilterSetup");
  if (s >= 0) s = WriteXMLStartTag(out, "XAuthSetup");
  if (s >= 0) s = WriteXMLTextElement(out, "UserName", data.GetXAuthUserName());
  if (s >= 0)
    s = WriteXMLTextElement(out, "Password",
                            includeCredentials ? static_cast<const TConstString&>(data.GetXAuthPassword()) : empty);
  if (s >= 0) s = WriteXMLEndTag(out, "XAuthSetup");
  if (s >= 0) s = WriteXMLEndTag(out, "SecureConnection");
  return s;
}

StatusCode PolicyManager::ExportSecureConnections(StatusCode& status, const char* path, bool includeCredentials) {
  if (path == nullptr) return status = MERR_INVALID_ARGUMENT;
  DebugLogPrintf(0x40, 0, "Exporting Policy store to file: %s", path);
  status = MSUCCESS;
  FileOutputStream out(status, path, false);
  if (status < 0) return status;
  ExportSecureConnections(status, out, includeCredentials);
  // Buffered bytes may reach the file only now, so the result of the flush belongs to the result
  // of the export. It is skipped after a failure, to keep the first error.
  if (status >= 0) status = out.Flush();
  return status;
}

// Writes the root's start tag, the connections in the order of the name list, and the end tag. The
// first connection that cannot be read or written ends the export, so a complete document exists
// only when MSUCCESS is returned.
StatusCode PolicyManager::ExportSecureConnections(StatusCode& status, OutputStream& out, bool includeCredentials) {
  if ((status = WriteSecureConnectionsRoot(out)) < 0) return status;
  MStringList names;
  if (GetConnectionNames(status, names) < 0) return status;
  DebugLogPrintf(0x40, 0, "Found %u secure connections to export", names.Count());
  for (MStringList::ConstIterator it = names.Begin(); !(it == names.End()); ++it) {
    const TStringRef name = *it;
    DebugLogPrintf(0x40, 0, "Processing %s for exporting...", name.CStr());
    DebugLogPrintf(0x40, 0, "Reading data from the secure store...");
    // The name given here is what ReadFromPolicyStore has to go by; a fresh object for each
    // connection keeps values of the previous one out.
    PolicyGuiData data(name);
    if (ReadFromPolicyStore(status, data) < 0) return status;
    DebugLogPrintf(0x40, 0, "Exporting data to the XML file...");
    if ((status = ExportSecureConnectionXML(data, out, includeCredentials)) < 0) return status;
    DebugLogPrintf(0x40, 0, "Secure Connection %s exported successfully\n", name.CStr());
  }
  if ((status = WriteXMLEndTag(out, "PolicyStore")) < 0) return status;
  DebugLogPrintf(0x40, 0, "%u connections exported successfully!!!", names.Count());
  return status = MSUCCESS;
}

StatusCode PolicyManager::ImportSecureConnections(StatusCode& status, const char* path) {
  if (path == nullptr) return status = MERR_INVALID_ARGUMENT;
  DebugLogPrintf(0x40, 0, "Importing file %s into policy store", path);
  DynamicByteArray text(true);
  status = ReadWholeFile(path, text);
  if (status == MERR_NOT_FOUND) {
    // A missing file is logged as version 0.0, the same numbers that a text without a recognisable
    // version gets in ImportSecureConnectionsText.
    DebugLogPrintf(0x40, 0, "XML File : %s does not exist", path);
    DebugLogPrintf(0x40, 0, "Version of XML Policy Store file: %u.%u", 0u, 0u);
    DebugLogPrintf(0x20, 0, "Failed to get version for the XML: %s, error: %d", path, static_cast<int>(status));
    return status;
  }
  if (status < 0) return status;
  // Asks the user before an existing connection is replaced.
  return ImportSecureConnectionsText(status, text, true);
}

StatusCode PolicyManager::ImportSecureConnectionsText(StatusCode& status, const ByteArray& text, bool askBeforeOverwrite) {
  // Zero is set first because TextVersion leaves the numbers alone when nothing matches. Such a
  // text counts as 0.0 and is read as secure connections, just like 6.1.
  std::uint32_t major = 0, minor = 0;
  TextVersion(text, major, minor);
  DebugLogPrintf(0x40, 0, "Version of XML Policy Store file: %u.%u", major, minor);
  // Only 6.0 exactly takes the old path, where the root holds policy objects and not
  // SecureConnection elements. That path stores them without a question, so askBeforeOverwrite has
  // no bearing on it.
  if (major == 6 && minor == 0) {
    DebugLogPrintf(0x40, 0, "It is an old format XML file, parsing it the old way");
    return ImportPolicyStoreXMLText(status, text);
  }
  return ImportSecureConnectionDocument(status, text, askBeforeOverwrite);
}

// Collects the names of all stored objects of one type, for use during a single import. The sorted
// set matters: StaleImportCredentials relies on names with a common prefix lying next to each
// other.
StatusCode PolicyManager::ReadImportNames(std::uint32_t type, std::set<std::string>& names) {
  TRefPointer<C_NamedObject> rpCurrent;
  try {
    for (;;) {
      TRefPointer<C_NamedObject> rpNext;
      // The last object found serves as the cursor for the next call, null meaning the start.
      // rpCurrent keeps a reference to it, so it stays alive while the store is asked for its
      // successor. A negative status or a null object ends the walk.
      if (GetNextNamedObject(Store(), rpNext, type, rpCurrent.Get()) < 0 || !rpNext) return MSUCCESS;
      names.emplace(rpNext->ObjectName().GetBuffer(), rpNext->ObjectName().Length());
      rpCurrent = rpNext;
    }
  } catch (const std::bad_alloc&) {
    return MERR_NO_MEMORY;
  }
}

// Lists the credentials that start with the prefix, except the one to be kept. It needs
// m_pImportNames, which is set only while ImportSecureConnectionDocument writes, and it changes
// nothing itself; NoteImportWrite removes the names later.
StatusCode PolicyManager::StaleImportCredentials(const TConstString& prefix, const TConstString& kept,
                                                 std::vector<std::string>& stale) {
  const std::string wanted(prefix.GetBuffer(), prefix.Length());
  const std::string keep(kept.GetBuffer(), kept.Length());
  try {
    // lower_bound goes to the first name not below the prefix, and the matching names follow
    // without a gap. With "a-1", "ab-1", "ab-2", "b-1", prefix "ab-" and kept "ab-2", the walk
    // starts at "ab-1", adds it, passes over "ab-2" and stops at "b-1".
    for (auto it = m_pImportNames->credentials.lower_bound(wanted);
         it != m_pImportNames->credentials.end() && it->compare(0, wanted.size(), wanted) == 0; ++it)
      if (*it != keep) stale.push_back(*it);
  } catch (const std::bad_alloc&) {
    return MERR_NO_MEMORY;
  }
  return MSUCCESS;
}

// Brings the name sets up to date with a finished write, so that the next connection of the same
// import sees it without the store being walked again. It too needs m_pImportNames to be set.
StatusCode PolicyManager::NoteImportWrite(const TConstString& identityName, const TConstString& credentialName,
                                          const std::vector<std::string>& stale) {
  try {
    // Erasing comes before adding, so a name that is both old and newly written ends up in the
    // set. Adding a name already there has no effect.
    for (const std::string& old : stale) m_pImportNames->credentials.erase(old);
    m_pImportNames->credentials.emplace(credentialName.GetBuffer(), credentialName.Length());
    m_pImportNames->identities.emplace(identityName.GetBuffer(), identityName.Length());
  } catch (const std::bad_alloc&) {
    return MERR_NO_MEMORY;
  }
  return MSUCCESS;
}

StatusCode PolicyManager::ImportSecureConnectionDocument(StatusCode& status, const ByteArray& text,
                                                         bool askBeforeOverwrite) {
  TRefPointer<XMLDocument> rpDocument;
  if ((status = Parse(text, rpDocument)) < 0) return status;
  DebugLogPrintf(0x40, 0, "Parsing successful");
  DebugLogPrintf(0x40, 0, "Looking for secure connection...");
  // Every element is read before the first write, so a file with an element the import refuses
  // leaves the store as it was.
  std::vector<std::unique_ptr<PolicyGuiData>> connections;
  // Elements of another name are logged and skipped; only a SecureConnection element that cannot
  // be read refuses the file.
  for (auto it = rpDocument->Children().Begin(); it; ++it) {
    const XMLNode& element = **it;
    if (!SameName(element.Name(), "SecureConnection")) {
      DebugLogPrintf(0x20, 0, "Invalid node : %s", element.Name().CStr());
      continue;
    }
    DebugLogPrintf(0x40, 0, "Found another secure connection");
    // The object starts without a real name and gets it from ConnectionName during ImportXML. The
    // non-throwing new fits the way errors are reported here, as a status and not as an exception.
    std::unique_ptr<PolicyGuiData> data(new (std::nothrow) PolicyGuiData(TStringRef("")));
    if (!data) return status = MERR_NO_MEMORY;
    DebugLogPrintf(0x40, 0, "Importing the secure connection data....");
    if ((status = C_PolicyGuiData::ImportXML(*data, element)) < 0) {
      // The number counts SecureConnection elements from 1, leaving out skipped nodes: with two
      // already accepted, the refused one is the third.
      DebugLogPrintf(0x20, 0, "Secure connection %u of the file was refused (%d); nothing of the file was imported",
                     static_cast<unsigned>(connections.size() + 1), static_cast<int>(status));
      return status;
    }
    try {
      connections.push_back(std::move(data));
    } catch (const std::bad_alloc&) {
      return status = MERR_NO_MEMORY;
    }
  }
  // The stored names are read once for the whole import, not once for each connection, and
  // NoteImportWrite keeps them current from then on.
  ImportNames names;
  if ((status = ReadImportNames(NAMED_OBJECT_IKE_IDENTITY, names.identities)) < 0 ||
      (status = ReadImportNames(NAMED_OBJECT_CREDENTIAL, names.credentials)) < 0)
    return status;
  // Clears m_pImportNames on each way out of the function, including the early returns in the
  // loop. It is declared after names and so destroyed before it, which means the member never
  // points to sets that are gone.
  struct Using {
    ImportNames*& held;
    ~Using() { held = nullptr; }
  } using_{m_pImportNames};
  m_pImportNames = &names;
  for (const std::unique_ptr<PolicyGuiData>& data : connections) {
    const TConstString& name = data->GetConnectionName();
    DebugLogPrintf(0x40, 0, "Checking secure connection %s to exist already", name.CStr());
    // Without askBeforeOverwrite an existing connection is replaced silently, through the same
    // branch that writes a new one.
    if (ConnectionExists(name) && askBeforeOverwrite) {
      DebugLogPrintf(0x40, 0, "Secure connection %s exists already", name.CStr());
      CString question;
      // In a wide format string %S stands for a narrow string, which is what CStr() returns; %s
      // would read it as wide characters.
      question.Format(u"Secure connection \"%S\" already exists, Overwrite?", name.CStr());
      if (MessageBoxW(nullptr, question, u"Kestrova VPN", MB_YESNO | MB_SETFOREGROUND) == IDYES) {
        DebugLogPrintf(0x40, 0, "Overwriting the secure connection %s to policy store...", name.CStr());
        // A failed write ends the import, and connections written before it stay unless the caller
        // has put the import inside a change set, as ImportStartupXMLText does.
        if (WriteToPolicyStore(status, *data) < 0) return status;
        DebugLogPrintf(0x40, 0, "Secure connection over-written to policy store completed successfully.");
      } else {
        // Declining affects this connection only: the stored one is left alone and the loop goes
        // on to the next.
        DebugLogPrintf(0x40, 0, "User declined to overwrite the secure connection");
      }
    } else {
      DebugLogPrintf(0x40, 0, "Writing the imported data to policy store...");
      if (WriteToPolicyStore(status, *data) < 0) return status;
      DebugLogPrintf(0x40, 0, "Secure connection written to policy store completed successfully.");
    }
  }
  return status = MSUCCESS;
}

// Makes ReadWholeFile available outside this file, with its size limit and status codes, and adds
// the check for a null path.
StatusCode ReadPolicyFile(const char* path, DynamicByteArray& text) {
  if (path == nullptr) return MERR_INVALID_ARGUMENT;
  return ReadWholeFile(path, text);
}

// A trial run of ImportPolicyStoreXMLText that builds each object and drops it again without
// touching the store. It is stricter than the import: one object that does not build refuses the
// whole text, where the import would skip it.
StatusCode CheckPolicyStoreXMLText(const ByteArray& text) {
  TRefPointer<XMLDocument> rpDocument;
  StatusCode status = Parse(text, rpDocument);
  if (status < 0) return status;
  std::uint32_t built = 0;
  for (auto it = rpDocument->Children().Begin(); it; ++it) {
    const XMLNode& element = **it;
    TRefPointer<C_NamedObject> rpObject;
    StatusCode result = MSUCCESS;
    ImportNamedObjectXML(result, rpObject, element);
    if (result < 0 || !rpObject) {
      const XMLAttribute* objectName = element.FindAttribute("ObjectName");
      DebugLogPrintf(0x20, 0, "The policy file's %s node (name = '%s') does not build", element.Name().CStr(),
                     objectName != nullptr ? objectName->Value().CStr() : "***MISSING OBJECT NAME***");
      return MERR_MALFORMED;
    }
    ++built;
  }
  // A root without children would pass the loop without an error, so it is refused separately.
  if (built == 0) {
    DebugLogPrintf(0x20, 0, "The policy file holds no object");
    return MERR_MALFORMED;
  }
  return MSUCCESS;
}

// Reads each connection into memory and writes it out anew, without using the store. Only what
// PolicyGuiData takes in reaches the output; unknown elements and the old root's attributes do
// not.
StatusCode ExportSecureConnectionsWithoutCredentials(const ByteArray& text, const char* path) {
  if (path == nullptr) return MERR_INVALID_ARGUMENT;
  TRefPointer<XMLDocument> rpDocument;
  StatusCode status = Parse(text, rpDocument);
  if (status < 0) return status;
  // Opened only after the text has been parsed, so text that is not well-formed never touches the
  // output path.
  FileOutputStream out(status, path, false);
  if (status < 0) return status;
  if ((status = WriteSecureConnectionsRoot(out)) < 0) return status;
  for (auto it = rpDocument->Children().Begin(); it; ++it) {
    if (!SameName((**it).Name(), "SecureConnection")) continue;
    // A new object for each element, so that a section missing from one connection is not filled
    // with values of the one before.
    PolicyGuiData data(TStringRef(""));
    if ((status = C_PolicyGuiData::ImportXML(data, **it)) < 0) return status;
    if ((status = ExportSecureConnectionXML(data, out, false)) < 0) return status;
  }
  if ((status = WriteXMLEndTag(out, "PolicyStore")) < 0) return status;
  return out.Flush();
}

StatusCode PolicyManager::ImportPolicyStoreXML(StatusCode& status, const char* path) {
  if (path == nullptr) return status = MERR_INVALID_ARGUMENT;
  DynamicByteArray text;
  if ((status = ReadWholeFile(path, text)) < 0) return status;
  return ImportPolicyStoreXMLText(status, text);
}

// Stores the objects one by one as they are built. One that does not build is logged and skipped,
// but a failed store ends the import, with the earlier objects already stored.
StatusCode PolicyManager::ImportPolicyStoreXMLText(StatusCode& status, const ByteArray& text) {
  TRefPointer<XMLDocument> rpDocument;
  if ((status = Parse(text, rpDocument)) < 0) return status;
  DebugLogPrintf(0x40, 0, "Parsing successful.");
  std::uint32_t stored = 0, seen = 0;
  for (auto it = rpDocument->Children().Begin(); it; ++it) {
    const XMLNode& element = **it;
    // Counts each element, also those that fail, for the closing log line: five elements with one
    // that does not build give "4 of 5".
    ++seen;
    TRefPointer<C_NamedObject> rpObject;
    StatusCode built = MSUCCESS;
    ImportNamedObjectXML(built, rpObject, element);
    if (built < 0 || !rpObject) {
      const XMLAttribute* type = element.FindAttribute("ObjectType");
      const XMLAttribute* objectName = element.FindAttribute("ObjectName");
      DebugLogPrintf(0x20, 0, "Failed to import %s node (type = '%s' name = '%s')", element.Name().CStr(),
                     type != nullptr ? type->Value().CStr() : "***MISSING OBJECT TYPE***",
                     objectName != nullptr ? objectName->Value().CStr() : "***MISSING OBJECT NAME***");
      continue;
    }
    if ((status = StoreNamedObject(Store(), rpObject)) < 0) return status;
    ++stored;
    DebugLogPrintf(0x40, 0, "Imported %s '%s'", NamedObjectTypeName(rpObject->Type()), rpObject->ObjectName().CStr());
  }
  DebugLogPrintf(0x40, 0, "Imported %u of %u objects", stored, seen);
  return status = MSUCCESS;
}

// Imports the start-up file once for a store, with a flag object in the store as the mark. A
// missing file also sets the mark, while a file that exists but cannot be read does not.
StatusCode PolicyManager::ImportStartupXML(StatusCode& status, const char* path) {
  if (path == nullptr) return status = MERR_INVALID_ARGUMENT;
  TRefPointer<C_NamedObject> rpFlag;
  // Three outcomes: flag found, so nothing is left to do and the file is not even opened;
  // MERR_NOT_FOUND, so the import goes ahead; another error, which is returned, as it does not
  // tell whether the import was done.
  status = Store().GetOtherInfoContainer().Find(rpFlag, TStringRef(kGlobalImportedStartup));
  if (status >= 0) return status = MSUCCESS;
  if (status != MERR_NOT_FOUND) return status;
  DebugLogPrintf(0x40, 0, "Importing file %s into policy store", path);
  DynamicByteArray text(true);
  const StatusCode read = ReadWholeFile(path, text);
  if (read == MERR_NOT_FOUND) {
    DebugLogPrintf(0x40, 0, "XML File : %s does not exist", path);
    // The null text stands for the missing file: nothing is imported, but the flag is still
    // written.
    return ImportStartupXMLText(status, nullptr);
  }
  if (read < 0) {
    DebugLogPrintf(0x20, 0, "The start-up file %s was not read (%d); it is tried again at the next start", path,
                   static_cast<int>(read));
    return status = read;
  }
  return ImportStartupXMLText(status, &text);
}

StatusCode PolicyManager::ImportStartupXMLText(StatusCode& status, const ByteArray* text) {
  TRefPointer<C_NamedObject> rpFlag;
  // The flag is looked up here again, so a call that comes straight to this function with a text
  // does not import a second time either.
  status = Store().GetOtherInfoContainer().Find(rpFlag, TStringRef(kGlobalImportedStartup));
  if (status >= 0) return status = MSUCCESS;
  if (status != MERR_NOT_FOUND) return status;
  // The file's connections and the flag are one change set: committed together at its end, or
  // dropped together. A store without sets takes them one by one.
  StatusCode begun = MSUCCESS;
  Store().BeginChangeSet(begun);
  // MERR_UNSUPPORTED means a store without change sets, and the import continues without one.
  // Other failures stop it before anything is written.
  if (begun < 0 && begun != MERR_UNSUPPORTED) {
    DebugLogPrintf(0x20, 0, "The start-up file was not imported: the store's change set did not begin (%d)",
                   static_cast<int>(begun));
    return status = begun;
  }
  const bool inSet = begun >= 0;
  // Ends an open change set without committing and returns the cause. The result of that ending
  // goes into a variable of its own, so it cannot replace the error that led here.
  auto drop = [&](StatusCode failure) {
    if (inSet) {
      StatusCode dropped = MSUCCESS;
      Store().EndChangeSet(dropped, false);
    }
    return status = failure;
  };
  // A file the import refuses leaves the store unmarked, so that the corrected file is imported
  // at the next start; a missing file marks it.
  if (text != nullptr && ImportSecureConnectionsText(status, *text) < 0) {
    DebugLogPrintf(0x20, 0, "The start-up file was not imported (%d); it is imported at the next start once corrected",
                   static_cast<int>(status));
    return drop(status);
  }
  StatusCode built = MSUCCESS;
  // Only the name counts, since the lookups above ask just whether an object with it exists.
  TRefPointer<C_NamedObject> rpNew = new (std::nothrow) C_OtherInfo(built, TStringRef(kGlobalImportedStartup), ByteArray(), 0);
  // The null check comes first: when the allocation fails the constructor does not run, and built
  // still says MSUCCESS.
  if (!rpNew) return drop(MERR_NO_MEMORY);
  if (built < 0) return drop(built);
  // The flag goes in after the connections. In a store without change sets this order matters,
  // because a failed import then leaves no mark and is tried again.
  if ((status = Store().GetOtherInfoContainer().Insert(rpNew)) < 0) return drop(status);
  // Only with this commit do the connections and the flag take effect together. Without a set they
  // were already stored one by one, and there is nothing to commit.
  if (inSet && Store().EndChangeSet(status, true) < 0) {
    DebugLogPrintf(0x20, 0, "The start-up file was not imported: the store did not commit it (%d); it is imported at "
                   "the next start",
                   static_cast<int>(status));
    return status;
  }
  return status = MSUCCESS;
}

// Empties the store one object type after another. m_objectTypes decides what goes: a type not in
// that list keeps its objects. The result is MSUCCESS in each case.
StatusCode PolicyManager::ClearPolicyStore(StatusCode& status) {
  for (std::uint32_t type : m_objectTypes) ClearNamedObjects(Store(), type);
  return status = MSUCCESS;
}
