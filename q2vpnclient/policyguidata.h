// The settings of one secure connection as the user sees them: gateway, identity, pre-shared
// key, virtual adapter, secured subnets, IKE and IPsec algorithms, extended authentication and the
// auto-setup style. The editor fills it, the policy manager turns it into policy objects and back,
// and the secure-connection files are written from it. A plain value holder: it never talks to the
// policy store.
#pragma once

#include <cstdint>

#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/mstringlist"
#include "q2ike/util/enumerationnames.h"

// How the IKE and IPsec settings of a connection are chosen.
enum E_AutoSetupStyle : std::int32_t {
  AUTO_SETUP_STYLE_MANUAL = 0,
  AUTO_SETUP_STYLE_AUTO = 1,
  AUTO_SETUP_STYLE_VPN_A = 2,
  AUTO_SETUP_STYLE_VPN_B = 3,
};

// Connection names: 1 to 64 bytes of UTF-8 without ':', '_' or a control character (the store's
// object names are the connection name, "_" and a suffix). The files escape what XML reserves.
inline constexpr std::uint32_t kMaxConnectionNameLength = 64;
// 0; -4 and a log line for a name longer than 64 bytes; -12 and a log line for an empty name or
// one with a byte that a name may not hold.
StatusCode ValidateConnectionName(const TConstString& name);

// The registry value that holds the pre-shared key a new connection starts with, below
// HKEY_LOCAL_MACHINE "SOFTWARE\Kestrova\VPN\kvvpn"; without the value the key is "palumo".
inline constexpr const char* kDefaultPreSharedKeyValue = "DefaultPreSharedKey";
inline constexpr const char* kShippedDefaultPreSharedKey = "palumo";

// The text of a style; null for a value outside 0 to 3.
const char* AutoSetupStyleName(std::int32_t style);

class PolicyGuiData {
 public:
  explicit PolicyGuiData(const TConstString& name);
  PolicyGuiData(const PolicyGuiData&) = delete;
  PolicyGuiData& operator=(const PolicyGuiData&) = delete;

  // Members 4 to 31 to their defaults; the names, the rename flag and the stored XAUTH
  // credentials stay. Always 0.
  StatusCode SetDefaults();
  // The record to the application log at the level, one line per setting; no key or password.
  StatusCode Dump(int level) const;

  const TDynamicString& GetConnectionName() const { return m_sName; }
  // Renamed exactly when the record was made with a name and the new one differs.
  void SetConnectionName(const TConstString& name);
  const TDynamicString& GetOriginalName() const { return m_sOriginalName; }
  bool IsRenamed() const { return m_bRenamed; }

  const IPAddress& GetGatewayAddress() const { return m_ipGatewayAddress; }
  void SetGatewayAddress(const IPAddress& address) { m_ipGatewayAddress = address; }
  const TDynamicString& GetUserIdentity() const { return m_sUserIdentity; }
  void SetUserIdentity(const TConstString& text) { m_sUserIdentity.Assign(text); }
  E_IdentityType GetIdentityType() const { return m_IdentityType; }
  void SetIdentityType(std::int32_t type) { m_IdentityType = static_cast<E_IdentityType>(type); }
  const TDynamicString& GetSharedSecret() const { return m_sSharedSecret; }
  void SetSharedSecret(const TConstString& text) { m_sSharedSecret.Assign(text); }
  bool GetVirtualAdapterEnabled() const { return m_bVirtualAdapterEnabled; }
  void SetVirtualAdapterEnabled(bool enabled) { m_bVirtualAdapterEnabled = enabled; }
  const IPAddress& GetVirtualAdapterAddress() const { return m_ipVirtualAdapterAddress; }
  void SetVirtualAdapterAddress(const IPAddress& address) { m_ipVirtualAdapterAddress = address; }
  const IPAddress& GetVirtualAdapterSubnetMask() const { return m_ipVirtualAdapterSubnetMask; }
  void SetVirtualAdapterSubnetMask(const IPAddress& mask) { m_ipVirtualAdapterSubnetMask = mask; }
  std::uint32_t GetTunnelCriteria() const { return m_srtTunnelCriteria; }
  void SetTunnelCriteria(std::uint32_t criteria) { m_srtTunnelCriteria = criteria; }
  const MStringList& GetTunnelSubnets() const { return m_lstTunnelSubnets; }
  // A copy of every string of the list, in order; the first failing copy is returned.
  StatusCode SetTunnelSubnets(const MStringList& subnets);
  bool GetSplitTunnel() const { return m_bSplitTunnel; }
  void SetSplitTunnel(bool split) { m_bSplitTunnel = split; }
  std::uint32_t GetIKEEncryptionKeyLength() const { return m_nIKEEncryptionKeyLength; }
  void SetIKEEncryptionKeyLength(std::uint32_t bits) { m_nIKEEncryptionKeyLength = bits; }
  E_ISAKMPEncryptionAlgorithm GetIKEEncryption() const { return m_algIKEEncryption; }
  void SetIKEEncryption(std::int32_t algorithm) { m_algIKEEncryption = static_cast<E_ISAKMPEncryptionAlgorithm>(algorithm); }
  E_ISAKMPHashAlgorithm GetIKEHash() const { return m_algIKEHash; }
  void SetIKEHash(std::int32_t algorithm) { m_algIKEHash = static_cast<E_ISAKMPHashAlgorithm>(algorithm); }
  E_DHGroupID GetIKEDHGroup() const { return m_algIKEDHGroup; }
  void SetIKEDHGroup(std::int32_t group) { m_algIKEDHGroup = static_cast<E_DHGroupID>(group); }
  bool GetIKEPFSEnabled() const { return m_bIKEPFSEnabled; }
  void SetIKEPFSEnabled(bool enabled) { m_bIKEPFSEnabled = enabled; }
  E_DHGroupID GetPFSDHGroup() const { return m_algPFSDHGroup; }
  void SetPFSDHGroup(std::int32_t group) { m_algPFSDHGroup = static_cast<E_DHGroupID>(group); }
  std::uint32_t GetIPSecEncryptionKeyLength() const { return m_nIPSecEncryptionKeyLength; }
  void SetIPSecEncryptionKeyLength(std::uint32_t bits) { m_nIPSecEncryptionKeyLength = bits; }
  E_ESPTransformId GetIPSecEncryption() const { return m_algIPSecEncryption; }
  void SetIPSecEncryption(std::int32_t algorithm) { m_algIPSecEncryption = static_cast<E_ESPTransformId>(algorithm); }
  E_IPSecAuthenticationAlgorithm GetIPSecHash() const { return m_algIPSecHash; }
  void SetIPSecHash(std::int32_t algorithm) { m_algIPSecHash = static_cast<E_IPSecAuthenticationAlgorithm>(algorithm); }
  bool GetIPSecCompressionEnabled() const { return m_bIPSecCompressionEnabled; }
  void SetIPSecCompressionEnabled(bool enabled) { m_bIPSecCompressionEnabled = enabled; }
  E_IPCompTransformId GetIPSecCompression() const { return m_algIPSecCompression; }
  void SetIPSecCompression(std::int32_t algorithm) { m_algIPSecCompression = static_cast<E_IPCompTransformId>(algorithm); }
  bool GetReadOnly() const { return m_bReadOnly; }
  void SetReadOnly(bool readOnly) { m_bReadOnly = readOnly; }

  E_AutoSetupStyle GetAutoSetupStyle() const { return m_eAutoSetupStyle; }
  bool IsAutoSetupStyle() const { return m_eAutoSetupStyle == AUTO_SETUP_STYLE_AUTO; }
  bool IsVPNASetupStyle() const { return m_eAutoSetupStyle == AUTO_SETUP_STYLE_VPN_A; }
  // The style's text; the empty text and an error line for a value outside 0 to 3.
  const char* GetAutoSetupStyleString() const;
  // Stores the style; VPN-A also forces its algorithms (3DES, SHA-1, group 2, default key lengths).
  void ApplyAutoSetupStyle(std::int32_t style);
  // "Manual", "Auto", "VPN-A" or "VPN-B" exactly; any other text is logged and changes nothing.
  void SetAutoSetupStyle(const char* text);

  E_DHGroupID GetAggrModeDHGroup() const { return m_algAggrModeDHGroup; }
  void SetAggrModeDHGroup(std::int32_t group) { m_algAggrModeDHGroup = static_cast<E_DHGroupID>(group); }
  bool GetXAuthEnabled() const { return m_bXAuthEnabled; }
  void SetXAuthEnabled(bool enabled) { m_bXAuthEnabled = enabled; }
  bool GetModeConfigEnabled() const { return m_bModeConfigEnabled; }
  void SetModeConfigEnabled(bool enabled) { m_bModeConfigEnabled = enabled; }
  bool GetNortelGW() const { return m_bNortelGW; }
  void SetNortelGW(bool nortel) { m_bNortelGW = nortel; }
  E_XAUTHType GetXAuthType() const { return m_xauthType; }
  void SetXAuthType(std::int32_t type) { m_xauthType = static_cast<E_XAUTHType>(type); }
  const TDynamicString& GetXAuthUserName() const { return m_sXAuthUserName; }
  void SetXAuthUserName(const TConstString& text) { m_sXAuthUserName.Assign(text); }
  const TDynamicString& GetXAuthPassword() const { return m_sXAuthPassword; }
  void SetXAuthPassword(const TConstString& text) { m_sXAuthPassword.Assign(text); }

 private:
  TDynamicString m_sName;
  TDynamicString m_sOriginalName;
  bool m_bRenamed = false;
  IPAddress m_ipGatewayAddress;
  TDynamicString m_sUserIdentity;
  E_IdentityType m_IdentityType = static_cast<E_IdentityType>(1);
  TZeroizingString m_sSharedSecret;
  bool m_bVirtualAdapterEnabled = true;
  IPAddress m_ipVirtualAdapterAddress;
  IPAddress m_ipVirtualAdapterSubnetMask;
  std::uint32_t m_srtTunnelCriteria = 1;
  MStringList m_lstTunnelSubnets;
  bool m_bSplitTunnel = false;
  std::uint32_t m_nIKEEncryptionKeyLength = 0;
  E_ISAKMPEncryptionAlgorithm m_algIKEEncryption = static_cast<E_ISAKMPEncryptionAlgorithm>(5);
  E_ISAKMPHashAlgorithm m_algIKEHash = static_cast<E_ISAKMPHashAlgorithm>(2);
  E_DHGroupID m_algIKEDHGroup = static_cast<E_DHGroupID>(2);
  bool m_bIKEPFSEnabled = true;
  E_DHGroupID m_algPFSDHGroup = static_cast<E_DHGroupID>(2);
  std::uint32_t m_nIPSecEncryptionKeyLength = 0;
  E_ESPTransformId m_algIPSecEncryption = static_cast<E_ESPTransformId>(3);
  E_IPSecAuthenticationAlgorithm m_algIPSecHash = static_cast<E_IPSecAuthenticationAlgorithm>(2);
  bool m_bIPSecCompressionEnabled = false;
  E_IPCompTransformId m_algIPSecCompression = static_cast<E_IPCompTransformId>(0);
  bool m_bReadOnly = false;
  E_AutoSetupStyle m_eAutoSetupStyle = AUTO_SETUP_STYLE_AUTO;
  E_DHGroupID m_algAggrModeDHGroup = static_cast<E_DHGroupID>(2);
  bool m_bXAuthEnabled = true;
  bool m_bModeConfigEnabled = true;
  bool m_bNortelGW = false;
  E_XAUTHType m_xauthType = static_cast<E_XAUTHType>(0);
  TDynamicString m_sXAuthUserName;
  TZeroizingString m_sXAuthPassword;
};
