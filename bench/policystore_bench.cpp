// The policy store's containers over a real store file: opening a store of 10, 1,000 and 10,000
// connections (every container reads its objects back), a container's Find, and one insertion
// with its commit. One connection is an endpoint, a policy group, an IKE and an IPsec rule, two
// conditions, two filter entries, two actions, two proposals, two transforms, an IKE identity and
// a credential: 16 objects.
//
// Time is wall time: for an insertion it includes the wait for the disk's sync of the store file
// and its folder. CPU is the process's own time; the insertion also gives it apart as user_ms
// (the store's work: marshalling, encryption, the file's image) and sys_ms (the kernel's writes
// and syncs), per insertion.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coredll/devroot.h"
#include "coredll/registry.h"
#include "mcrypto/cryptolib.h"
#include "mlib/bytearraystream.h"
#include "mlib/module.h"
#include "q2ike/database/namedobjectcontainers.h"
#include "q2ike/database/policystorepersistence.h"
#include "q2ike/tools/xml/xmlimport.h"
#include "q2ike/util/credential.h"
#include "q2ike/util/filterentry.h"
#include "q2ike/util/ikeidentity.h"
#include "q2ike/util/ipprotocolendpoint.h"
#include "q2ike/util/policygroup.h"
#include "q2ike/util/saaction.h"
#include "q2ike/util/sacondition.h"
#include "q2ike/util/saproposal.h"
#include "q2ike/util/sarule.h"
#include "q2ike/util/satransform.h"

#include "bench_help.h"

namespace {

// One connection; every "#" becomes the connection's number.
const char* kConnection = R"(<PolicyStore Version="6.1">
  <IPProtocolEndpoint ObjectName="EP #">
    <IPSecPolicyGroupList><IPSecPolicyGroup>Group #</IPSecPolicyGroup></IPSecPolicyGroupList>
    <IKE_IdentityList><IKE_Identity>Me #</IKE_Identity></IKE_IdentityList>
  </IPProtocolEndpoint>
  <IPSecPolicyGroup ObjectName="Group #">
    <IKE_SARule_List><IKE_SARule>IKE #</IKE_SARule></IKE_SARule_List>
    <IPSec_SARule_List><IPSec_SARule>IPSec #</IPSec_SARule></IPSec_SARule_List>
  </IPSecPolicyGroup>
  <SARule ObjectType="IKE" ObjectName="IKE #">
    <LimitNegotiation>Initiator-Only</LimitNegotiation>
    <SAConditionList><SACondition>IKE Condition #</SACondition></SAConditionList>
    <SAActionList><SAAction>IKE Action #</SAAction></SAActionList>
    <IdentityContexts>ctx#</IdentityContexts>
  </SARule>
  <SARule ObjectType="IPSec" ObjectName="IPSec #">
    <LimitNegotiation>Initiator-Only</LimitNegotiation>
    <SAConditionList><SACondition>Traffic #</SACondition></SAConditionList>
    <SAActionList><SAAction>Tunnel #</SAAction></SAActionList>
  </SARule>
  <SACondition ObjectName="IKE Condition #">
    <SAConditionDirection>Bidirectional</SAConditionDirection>
    <SAFilterEntryList><SAFilterEntry>Peer #</SAFilterEntry></SAFilterEntryList>
  </SACondition>
  <SACondition ObjectName="Traffic #">
    <SAConditionDirection>Outgoing</SAConditionDirection>
    <SAFilterEntryList><SAFilterEntry>Net #</SAFilterEntry></SAFilterEntryList>
  </SACondition>
  <FilterEntry ObjectType="IPv4 Address" ObjectName="Peer #"><ApplyToDestination>1</ApplyToDestination>
    <Address>203.0.113.10</Address></FilterEntry>
  <FilterEntry ObjectType="IPv4 Range V2" ObjectName="Net #"><ApplyToDestination>1</ApplyToDestination>
    <StartAddress>10.1.0.0</StartAddress><EndAddress>10.1.255.255</EndAddress></FilterEntry>
  <SAAction ObjectType="Negotiated IKEv5" ObjectName="IKE Action #">
    <MinLifetimeSeconds>300</MinLifetimeSeconds><MinLifetimeKilobytes>1000</MinLifetimeKilobytes>
    <RefreshThresholdSeconds>80</RefreshThresholdSeconds><IdleDurationSeconds>600</IdleDurationSeconds>
    <SAProposalList><SAProposal>P1 #</SAProposal></SAProposalList>
    <RefreshThresholdDerivedKeys>90</RefreshThresholdDerivedKeys>
    <AggressiveModeGroupID>Group 2 (DH1024)</AggressiveModeGroupID>
    <ExchangeMode>Aggressive</ExchangeMode><UseIKEIdentityType>USER_FQDN</UseIKEIdentityType>
    <XAUTHEnabled>1</XAUTHEnabled><ModeConfigEnabled>1</ModeConfigEnabled>
  </SAAction>
  <SAAction ObjectType="Negotiated IPSec Tunnel" ObjectName="Tunnel #">
    <MinLifetimeSeconds>300</MinLifetimeSeconds><MinLifetimeKilobytes>1000</MinLifetimeKilobytes>
    <RefreshThresholdSeconds>80</RefreshThresholdSeconds><IdleDurationSeconds>600</IdleDurationSeconds>
    <GroupID>DH1024</GroupID><Granularity>Subnet</Granularity>
    <SAProposalList><SAProposal>P2 #</SAProposal></SAProposalList>
    <UsePFS>1</UsePFS><UseIKEGroupID>1</UseIKEGroupID>
    <Q2DHExponentBitCount>160</Q2DHExponentBitCount><Q2MinimumNonceSize>16</Q2MinimumNonceSize>
    <Q2DeadPeerDetectionTimeInSeconds>30</Q2DeadPeerDetectionTimeInSeconds>
    <DFHandling>Clear</DFHandling><PeerGateway>203.0.113.10</PeerGateway>
  </SAAction>
  <SAProposal ObjectType="IKE" ObjectName="P1 #">
    <MaxLifetimeSeconds>86400</MaxLifetimeSeconds><MaxLifetimeKilobytes>0</MaxLifetimeKilobytes>
    <LifetimeDerivedKeys>0</LifetimeDerivedKeys><CipherKeyLength>128</CipherKeyLength>
    <Q2DHExponentBitCount>160</Q2DHExponentBitCount><Q2MinimumNonceSize>16</Q2MinimumNonceSize>
    <CipherAlgorithm>AES</CipherAlgorithm><HashAlgorithm>SHA-1</HashAlgorithm>
    <GroupID>DH1024</GroupID><AuthenticationMethod>Preshared</AuthenticationMethod>
  </SAProposal>
  <SAProposal ObjectType="IPSec" ObjectName="P2 #">
    <SATransformList><SATransform>ESP #</SATransform><SATransform>AH #</SATransform></SATransformList>
  </SAProposal>
  <SATransform ObjectType="ESP" ObjectName="ESP #">
    <MaxLifetimeSeconds>3600</MaxLifetimeSeconds><MaxLifetimeKilobytes>0</MaxLifetimeKilobytes>
    <IntegrityTransformId>SHA-1</IntegrityTransformId><CipherTransformId>AES</CipherTransformId>
    <CipherKeyLength>128</CipherKeyLength>
  </SATransform>
  <SATransform ObjectType="AH" ObjectName="AH #">
    <MaxLifetimeSeconds>3600</MaxLifetimeSeconds><MaxLifetimeKilobytes>0</MaxLifetimeKilobytes>
    <AHTransformId>SHA-1</AHTransformId>
  </SATransform>
  <IKE_Identity ObjectName="Me #">
    <Identity ObjectType="USER_FQDN"><UserFQDN>user#@example.net</UserFQDN></Identity>
    <IKEIdentityContexts>ctx#</IKEIdentityContexts>
    <CredentialList><Credential>PSK #</Credential></CredentialList>
  </IKE_Identity>
  <Credential ObjectType="Shared Secret" ObjectName="PSK #">
    <Secret>73336372337421</Secret>
  </Credential>
</PolicyStore>
)";

// Fills the template's "#" marks with the number, parses the text and imports each element under
// the root, in document order, so one call gives the 16 objects of one connection. Text that does
// not parse gives an empty list, while an element that fails to import ends the process.
std::vector<TRefPointer<C_NamedObject>> ConnectionObjects(int number) {
  std::string text = kConnection;
  const std::string replacement = std::to_string(number);
  // The search resumes after the inserted digits, so it never scans its own output again. With
  // number 12, "EP #" becomes "EP 12" and the next search starts just behind the 2.
  for (std::size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at + replacement.size()))
    text.replace(at, 1, replacement);
  StatusCode status = 0;
  TRefPointer<XMLDocument> document;
  ParseXMLDocument(status, document, text.c_str());
  std::vector<TRefPointer<C_NamedObject>> objects;
  if (status < 0) return objects;
  for (auto it = document->Children().Begin(); it; ++it) {
    TRefPointer<C_NamedObject> object;
    ImportNamedObjectXML(status, object, **it);
    // A null object counts as a failure even when the status is good, so callers can use each
    // entry without a null check.
    if (status < 0 || !object) {
      fprintf(stderr, "import of connection %d failed: %d\n", number, static_cast<int>(status));
      abort();
    }
    objects.push_back(object);
  }
  return objects;
}

// The fixture writes the store and OpenedStore reads it with this one key, so both must go on
// calling this function. The bytes follow i * 7 + 1, from 1 at index 0 to 218 at index 31, so none
// overflows a byte. Each call fills in the same values again.
const TFixedByteArray<32>& StoreKey() {
  static TFixedByteArray<32> key;
  for (std::uint32_t i = 0; i < 32; ++i) key.Data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

// A device root with a store file of the given number of connections, written in one commit
// (record by record through the store, as the containers would have written them one by one).
class Fixture {
 public:
  // Sets process-wide state (device root, registry, module path) before it opens the store, so a
  // benchmark must build its Fixture before any OpenedStore. The objects go in first, then one
  // index record per type, then the single commit.
  explicit Fixture(int connections) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why the pattern is a writable
    // string and is copied to m_root only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) abort();
    m_root = pattern;
    coredll::SetDeviceRoot(m_root);
    coredll::UseInMemoryRegistry();
    std::filesystem::create_directories(m_root + "/store");
    // The module's folder is the /store directory just created under the device root, so the two
    // paths have to change together.
    SetModulePath("/store/kvbench.exe");

    StatusCode status = 0;
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    TRefPointer<C_SecureStore> store;
    OpenPolicyStoreSecureStore(status, reason, store, TStringRef("VPNIKE_bench"), StoreKey(), true);
    if (status < 0) abort();
    // The ids of the stored objects by type, in the order they were put. They become the index
    // records written after this loop.
    std::map<std::uint32_t, std::vector<SSID>> sets;
    for (int i = 0; i < connections; ++i)
      for (const TRefPointer<C_NamedObject>& object : ConnectionObjects(i)) {
        // The record's id comes from the object's name through a persistence made for the object's
        // type, so a new one is needed for each object as the types alternate within a connection.
        C_PolicyStorePersistence persistence(status, store, object->Type());
        SSID ssid;
        persistence.ComputeSSID(status, object->ObjectName(), ssid);
        DynamicByteArray bytes;
        ExpandingByteArrayOutputStream out(bytes);
        object->Marshal(status, out);
        store->Put(status, ssid, bytes, true);
        sets[object->Type()].push_back(ssid);
        // One check covers the id, the marshalling and the put of this object; a failure ends the
        // run rather than leaving a store with fewer objects than the benchmark reports.
        if (status < 0) abort();
      }
    // Writes each type's index: a big-endian 32-bit count, then the ids one after the other. With
    // 10 connections the conditions' record starts with 20, as each connection has two.
    for (auto& [type, ssids] : sets) {
      DynamicByteArray bytes;
      ExpandingByteArrayOutputStream out(bytes);
      status = out.WriteU32BE(static_cast<std::uint32_t>(ssids.size()));
      for (const SSID& ssid : ssids)
        if (status >= 0) status = out.Write(ssid);
      SSID setSSID;
      // The index record's own id differs between types only in byte 15, which holds the type
      // number; type 4 puts a 4 there.
      setSSID.Data()[15] = static_cast<std::uint8_t>(type);
      store->Put(status, setSSID, bytes, true);
    }
    store->Commit(status);
    if (status < 0) abort();
  }
  ~Fixture() {
    // The error_code overload keeps remove_all from throwing out of the destructor; a directory
    // that can't be removed is simply left behind.
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }

 private:
  // The temporary directory, which is also the device root. It is deleted with the fixture, so
  // anything using the store must be destroyed first; the benchmarks get this by declaring the
  // fixture before the opened store.
  std::string m_root;
};

// The containers of an opened store, in the order the policy store makes them.
class OpenedStore {
 public:
  // Opens the file a Fixture has committed, under the same store name and key, then builds one
  // container for each of the 12 types on the shared store.
  OpenedStore() {
    StatusCode status = 0;
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    OpenPolicyStoreSecureStore(status, reason, m_rpStore, TStringRef("VPNIKE_bench"), StoreKey(), false);
    if (status < 0) abort();
    // The containers are built in the order of this list, not in the map's key order.
    for (std::uint32_t type : {2, 7, 5, 3, 6, 4, 1, 8, 9, 10, 11, 12}) {
      m_containers[type].reset(new TNamedObjectContainer<C_NamedObject>(status, m_rpStore, nullptr,
                                                                        static_cast<E_NamedObjectType>(type)));
      if (status < 0) abort();
    }
  }
  // The type must be one of the 1 to 12 built by the constructor: operator[] would add an empty
  // pointer for another number, and the dereference would then be invalid.
  TNamedObjectContainer<C_NamedObject>& Container(std::uint32_t type) { return *m_containers[type]; }

 private:
  TRefPointer<C_SecureStore> m_rpStore;
  // Declared after m_rpStore, so the containers are destroyed before this object's reference to
  // the store is released.
  std::map<std::uint32_t, std::unique_ptr<TNamedObjectContainer<C_NamedObject>>> m_containers;
};

// The benchmark library calls a benchmark function several times, with each argument and while it
// settles the iteration count, so the flag limits initialization to the first call. The flag has
// no lock, which suits benchmarks registered without threads.
void StartLibraries() {
  static bool started = false;
  if (started) return;
  started = true;
  if (mCrypto::CryptoLib::Initialize() < 0) abort();
}

// The fixture is built before the loop and so is not timed. Each iteration times both the opening
// and the destruction of the containers, since the object goes out of scope inside the loop.
void BM_OpenStore(benchmark::State& state) {
  StartLibraries();
  Fixture fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    OpenedStore opened;
    benchmark::DoNotOptimize(&opened);
  }
  // 16 objects per connection, so 1,000 connections show as 16,000; the factor must follow the
  // template if elements are added or removed.
  state.counters["objects"] = static_cast<double>(state.range(0) * 16);
}

void BM_ContainerFind(benchmark::State& state) {
  StartLibraries();
  const int connections = static_cast<int>(state.range(0));
  Fixture fixture(connections);
  OpenedStore opened;
  // Conditions: two per connection; the names looked up are spread over the whole list.
  std::vector<std::string> names;
  // The names are built ahead to keep the formatting out of the timing. The step shares no factor
  // with the store sizes, so with 1,000 connections the numbers run 0, 919, 838 and so on without
  // repeating; with 10 they run 0, 9, 8 and repeat after ten. The remainder stays below the count,
  // so every name is in the store.
  for (int i = 0; i < 64; ++i) names.push_back("Traffic " + std::to_string((i * 7919) % connections));
  std::size_t next = 0;
  for (auto _ : state) {
    StatusCode status = 0;
    TRefPointer<C_NamedObject> found;
    const std::string& name = names[next++ % names.size()];
    // Container 4 holds the conditions, which is why the names above are those of the "Traffic"
    // conditions.
    opened.Container(4).Find(status, found, TStringRef(name.c_str()));
    if (status < 0) abort();
    benchmark::DoNotOptimize(found.Get());
  }
}

// Inserts the same condition in each iteration and erases it again with the timing paused, so each
// insertion meets a store of the same size and no duplicate name.
void BM_InsertWithCommit(benchmark::State& state) {
  StartLibraries();
  const int connections = static_cast<int>(state.range(0));
  Fixture fixture(connections);
  OpenedStore opened;
  // The fixture numbers its connections from 0 to connections - 1, so this number is unused: with
  // 10 connections the extra one is 11.
  std::vector<TRefPointer<C_NamedObject>> extra = ConnectionObjects(connections + 1);
  TRefPointer<C_NamedObject> condition;
  // There is no break, so the last condition wins: "Traffic 11" in that example, as it follows
  // "IKE Condition 11" in the template.
  for (const TRefPointer<C_NamedObject>& object : extra)
    if (object->Type() == NAMED_OBJECT_SA_CONDITION) condition = object;
  double userMs = 0, systemMs = 0;
  // Seconds and microseconds to milliseconds: 1 s and 250,000 us give 1,250.
  const auto milliseconds = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  for (auto _ : state) {
    StatusCode status = 0;
    rusage before{}, after{};
    // The two readings enclose the insertion alone, so the erase stays out of the split.
    // RUSAGE_SELF counts all threads of the process.
    getrusage(RUSAGE_SELF, &before);
    opened.Container(4).Insert(status, condition);
    getrusage(RUSAGE_SELF, &after);
    if (status < 0) abort();
    userMs += milliseconds(after.ru_utime) - milliseconds(before.ru_utime);
    systemMs += milliseconds(after.ru_stime) - milliseconds(before.ru_stime);
    state.PauseTiming();
    opened.Container(4).Erase(status, condition->ObjectName());
    if (status < 0) abort();
    state.ResumeTiming();
  }
  // The sums cover the whole run; kAvgIterations divides them by the iteration count to give the
  // time per insertion.
  state.counters["user_ms"] = benchmark::Counter(userMs, benchmark::Counter::kAvgIterations);
  state.counters["sys_ms"] = benchmark::Counter(systemMs, benchmark::Counter::kAvgIterations);
}

}  // namespace

// MeasureProcessCPUTime makes the CPU column count the whole process rather than the benchmark's
// thread alone.
BENCHMARK(BM_OpenStore)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ContainerFind)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
// Without UseRealTime the iteration count is settled by CPU time, so a row that mostly waits for
// the disk can run well beyond the minimum time on the clock.
BENCHMARK(BM_InsertWithCommit)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

KV_BENCHMARK_MAIN(
    "usage: policystore_bench [benchmark flags]\n"
    "The policy store over a real store file in a temporary device root: opening a store of 10,\n"
    "1,000 and 10,000 connections, a container's Find, and one insertion with its commit. Time is\n"
    "wall time (an insertion waits for the disk's sync), CPU the process's time; user_ms and sys_ms\n"
    "split an insertion's CPU into the store's own work and the kernel's.\n");
