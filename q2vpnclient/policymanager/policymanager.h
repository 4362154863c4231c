// The client process's handle on the IKE service's policy store: the log-on over the IKE RPC,
// validation and rescanning, the queries of the connection list and the connect and delete
// commands, the per-connection attribute values, and the connection operations: writing one
// connection as a graph of named policy objects, reading it back, activating, deactivating and
// deleting it, and the secure-connection XML files. No lock of its own: each store call holds the
// RPC connection's lock for its own length, and no sequence of calls is atomic.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/mstringlist"
#include "mlib/refcount.h"
#include "mlib/stream.h"
#include "q2ike/rpc/client/rpcclient.h"
#include "q2ike/rpc/client/rpcpolicystore.h"
#include "q2ike/rpc/client/rpcsystem.h"
#include "q2ike/util/policystorebase.h"
#include "q2vpnclient/policyguidata.h"

class XMLNode;

// The prefix of every value the client keeps as other info.
inline constexpr const char* kVPNClientInfoPrefix = "Kestrova/KestrovaVPN/VPNClient/";

// The files beside the programs.
inline constexpr const char* kDefaultPolicyFileName = "VPNClientDefault.xml";
inline constexpr const char* kStartupPolicyFileName = "VPNClientStartup.xml";

// A subnet text of the secured-subnet list: dotted address (or host name), ":", dotted mask (or
// host name), the mask's one bits contiguous. 0 with both resolved; -13 and a log line otherwise.
StatusCode ParseTunnelSubnet(const TConstString& text, IPAddress& address, IPAddress& mask);

// Reads the version pattern at the start of the file; 0 when the file could be opened (the numbers
// unchanged when the pattern does not match), -5 and a log line when it cannot.
StatusCode ReadPolicyStoreXMLVersion(const char* path, std::uint32_t& major, std::uint32_t& minor);

// The whole of a policy file in memory (at most 4 MiB); -5 for a missing file, -12 for a null path.
StatusCode ReadPolicyFile(const char* path, DynamicByteArray& text);
// Whether an object file (the default policy's form) would import whole, without storing
// anything: 0 when it parses and every element builds an object; -13 and a log line for the
// first element that does not, or for a file without any.
StatusCode CheckPolicyStoreXMLText(const ByteArray& text);
// Writes the connections of a secure-connection text to a file with their credentials left out.
StatusCode ExportSecureConnectionsWithoutCredentials(const ByteArray& text, const char* path);

// Fills a record from one "SecureConnection" element of a secure-connection file.
class C_PolicyGuiData {
 public:
  static StatusCode ImportXML(PolicyGuiData& data, const XMLNode& element);
};

// Writes one "SecureConnection" element; -13 and a log line naming the connection for a secret
// that the file cannot carry exactly (leading or trailing white space, a control byte).
StatusCode ExportSecureConnectionXML(const PolicyGuiData& data, OutputStream& out, bool includeCredentials);

// The answers of the policy-store log-on: the user name and the password, each at most 64
// characters (a longer one is refused by its string, logged, and answered empty). The password is
// wiped when the object goes.
class PolicyStoreCredentials : public C_RPCCredentials {
 public:
  static constexpr std::uint32_t kMaxLength = 64;
  PolicyStoreCredentials(const TConstString& userName, const TConstString& password);
  ~PolicyStoreCredentials() override;
  PolicyStoreCredentials(const PolicyStoreCredentials&) = delete;
  PolicyStoreCredentials& operator=(const PolicyStoreCredentials&) = delete;

  // Question 1 the user name, 2 the password; any other -5 and "Unknown Question %d".
  StatusCode Answer(const TConstString*& answer, int question, int value, const ByteArray& data) override;

 private:
  TStaticString<kMaxLength + 1> m_userName;
  TStaticString<kMaxLength + 1> m_password;
};

// The IKE service's RPC server of the client programs.
inline constexpr std::uint16_t kPolicyStoreRPCPort = 9877;

class PolicyManager {
 public:
  PolicyManager();
  ~PolicyManager();
  PolicyManager(const PolicyManager&) = delete;
  PolicyManager& operator=(const PolicyManager&) = delete;

  // Connects to the service (127.0.0.1 port 9877), logs on and takes the system and policy-store
  // proxies; 0, or the failing step's status (the held references then as that step left them).
  StatusCode Logon(StatusCode& status, const TConstString& userName, const TConstString& password);
  // The held system proxy, which the tunnel set-up shares.
  TRefPointer<C_RPCSystem>* GetSystemInterface() { return &m_rpSystem; }
  // The service reads the store again; 0 before the log-on.
  StatusCode RescanPolicy(StatusCode& status);

  // Uses a store reached some other way than the IKE RPC (the service's own, in tests).
  void AttachPolicyStore(const TRefPointer<C_PolicyStoreBase>& rpStore);
  bool IsLoggedOn() const { return static_cast<bool>(m_rpPolicyStore); }
  // The user name of the last successful log-on.
  const TConstString& GetUserName() const { return m_sUserName; }

  // 0 for a valid store, else -59 (the log line says why).
  StatusCode ValidateConfiguration(StatusCode& status);

  bool HasDefaultBypassRules();
  bool DefaultsNeedUpdate();
  bool ConnectionExists(const TConstString& name);
  // Appends the names of the stored connections in the store's order; always 0.
  StatusCode GetConnectionNames(StatusCode& status, MStringList& names);
  // The active connection's name into the string; unchanged when none is active.
  TString& GetActiveConnectionName(TString& name);
  bool IsVirtualAdapterEnabled(const TConstString& name);
  bool IsReadOnly(const TConstString& name);
  bool CheckConnectionComplete(const TConstString& name, TString& message);
  // Inserts an other-info object named name + suffix; on success the name is cut back.
  StatusCode StoreAttribute(StatusCode& status, C_NamedObjectContainer& container, TString& name,
                            const TConstString& suffix, const ByteArray& value);
  TString& GetLastSelectedPolicy(TString& name);
  StatusCode SetLastSelectedPolicy(StatusCode& status, const TConstString& name);
  StatusCode ExportFull(StatusCode& status, const char* path, bool flag);

  // The connection graph: write, read, activate, deactivate, delete.
  StatusCode WriteToPolicyStore(StatusCode& status, PolicyGuiData& data);
  StatusCode ReadFromPolicyStore(StatusCode& status, PolicyGuiData& data);
  StatusCode ActivateConnection(StatusCode& status, const TConstString& name);
  StatusCode DeactivateConnection(StatusCode& status);
  StatusCode DeleteConnection(StatusCode& status, const TConstString& name);

  // The XML files. Paths are device paths; a null path gives -12.
  StatusCode ExportSecureConnections(StatusCode& status, const char* path, bool includeCredentials);
  StatusCode ExportSecureConnections(StatusCode& status, OutputStream& out, bool includeCredentials);
  StatusCode ImportSecureConnections(StatusCode& status, const char* path);
  // A whole file's text already in memory; a 6.0 text is read as an object file. Without the
  // question a stored connection of the same name is overwritten.
  StatusCode ImportSecureConnectionsText(StatusCode& status, const ByteArray& text, bool askBeforeOverwrite = true);
  StatusCode ImportPolicyStoreXML(StatusCode& status, const char* path);
  StatusCode ImportPolicyStoreXMLText(StatusCode& status, const ByteArray& text);
  // Imports the start-up file once per store. The file's connections and the once-per-store flag
  // reach the store in one commit (a change set of the store, where the store has sets): a file
  // refused, a failed write or a crash before the commit leave the store as it was, and the file
  // is imported at the next start.
  StatusCode ImportStartupXML(StatusCode& status, const char* path);
  // The same with the file's text in memory (null: there is no file).
  StatusCode ImportStartupXMLText(StatusCode& status, const ByteArray* text);
  StatusCode ClearPolicyStore(StatusCode& status);

 private:
  // The names of the stored IKE identities and credentials, read once when an import begins and
  // kept as it writes: a connection's existence and its credentials of earlier gateways are then
  // answered here rather than by a walk over the store, so that an import's time grows with its
  // file's size alone. Ordered, so that a prefix is found by a search.
  struct ImportNames {
    std::set<std::string> identities;
    std::set<std::string> credentials;
  };
  // Reads the names of one kind into the set; -2 when memory runs out.
  StatusCode ReadImportNames(std::uint32_t type, std::set<std::string>& names);
  // The import's credentials that begin with the prefix, but the one kept.
  StatusCode StaleImportCredentials(const TConstString& prefix, const TConstString& kept,
                                    std::vector<std::string>& stale);
  // A connection written: its identity and credential join the import's names, the stale
  // credentials leave them.
  StatusCode NoteImportWrite(const TConstString& identityName, const TConstString& credentialName,
                             const std::vector<std::string>& stale);

  C_PolicyStoreBase& Store() { return *m_rpPolicyStore; }
  StatusCode ImportSecureConnectionDocument(StatusCode& status, const ByteArray& text, bool askBeforeOverwrite);
  StatusCode WriteConnectionGraph(StatusCode& status, PolicyGuiData& data);

  TRefPointer<C_RPCClient> m_rpClient;
  TRefPointer<C_PolicyStoreBase> m_rpPolicyStore;
  TRefPointer<C_RPCSystem> m_rpSystem;
  TDynamicString m_sUserName;
  std::uint32_t m_objectTypes[12];
  // Set while an import writes its connections.
  ImportNames* m_pImportNames = nullptr;
};
