// NAT traversal over real UDP in a network namespace of the test's own: two of our engines agree
// on the drafts in aggressive mode while tcpdump captures the loopback for tshark, and ike-scan,
// an independent initiator, gets from our responder the AM2 tail of the version its VID names.
// Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine_fakes.h"
#include "loopback_engines.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "psk_phase1_manager.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "record_builders.h"
#include "support/eventually.h"

namespace {

using namespace enginetest;

// The VID map both sides' managers answer with (bits 0-11).
std::atomic<std::uint32_t> g_vendorIDMap{0};

class NATManager : public PskPhase1Manager<TestPhase1Manager> {
 public:
  NATManager() : PskPhase1Manager(Record(), "nat-t secret") {}
  std::uint32_t NATTraversalModeMap() override { return g_vendorIDMap.load(); }
  std::uint32_t GetRetransmitCount(std::uint32_t type) override { return type == 5 ? 0 : 3; }
  std::uint32_t GetRetransmitInterval() override { return 300; }
  // AES-128, SHA-1, pre-shared key, group 2: ike-scan's "(1=7,14=128,2=2,3=1,4=2)".
  static C_SAParameters Record() { return Isakmp(7, 2, 1, 128, 2, 28800, 0); }
};

class NATPeerManager : public C_ManagerPeer {
 public:
  void SetPeer(C_Peer*) override {}
  StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest*,
                                             TAutoPointer<C_ManagerPhase1Session>& apSession) override {
    apSession = new NATManager();
    return MSUCCESS;
  }
  std::uint32_t GetPhase1KeepCount() override { return 3; }
};

// One engine with one interface: IKE and NAT-T on the given ports, Nortel CES on 4502.
struct Side {
  C_Phase1SessionFactory factory;
  TRefPointer<ThreadPool> rpPool;
  TRefPointer<TestEventQueue> rpQueue = new TestEventQueue();
  TRefPointer<C_Engine> rpEngine;
  TRefPointer<C_NetworkInterface> rpInterface;

  Side(const IPAddress& address, std::uint16_t ikePort, std::uint16_t nattPort) {
    EXPECT_EQ(FixedSizeThreadPool::Create(rpPool, 8, 1, 1000), MSUCCESS);
    EXPECT_EQ(C_Engine::Create(rpEngine, rpPool.Get(), rpQueue.Get(), &factory), MSUCCESS);
    TAutoPointer<C_ManagerInterface> apManager(new PeerInterfaceManager<NATPeerManager>());
    EXPECT_EQ(rpEngine->CreateNetworkInterface(rpInterface, apManager, address, ikePort, nattPort, 4502), MSUCCESS);
  }
  ~Side() {
    rpInterface.Reset();
    rpEngine->Shutdown();
    rpEngine->WaitForCleanupOfNetworkInterfaces();
    rpEngine.Reset();
    rpPool->Shutdown();
  }
  std::vector<TRefPointer<C_Phase1Session>> Sessions() { return EveryPhase1Session(rpInterface.Get()); }
};

bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Aggressive mode between our engines, captured on the namespace's loopback. The client's map
// 0x3F3 sends NT CES, V8, V7, V6, V5, V4, V1, V0: the responder does not take the client's own
// 26-byte NT CES VID for "NaT-SI" and agrees on V8 (NAT-D type 15); the map 0x003 ends at V1
// (type 130). Both sessions come up and move to port 4500 with AM3.
TEST(NATTraversalEnginesTest, DraftsBetweenOurEnginesDecodedByTshark) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with port 500 twice";
  if (!Have("ip") || !Have("tcpdump") || !Have("tshark")) GTEST_SKIP() << "iproute2, tcpdump or tshark is missing";
  char folder[] = "/tmp/kv_natt_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string capture = std::string(folder) + "/lo.pcap";
  InNetworkNamespace("kvnatt", [&] {
    WithEngineRuntime([&] {
      // tcpdump runs in this thread's namespace; its process id is ours to end.
      std::string pid = Output("tcpdump -Z root -i lo -U -w " + capture + " udp >/dev/null 2>&1 & echo $!");
      while (!pid.empty() && pid.back() == '\n') pid.pop_back();
      ASSERT_FALSE(pid.empty());
      Side gateway(IPAddress(127, 0, 0, 1), 500, 4500);
      Side client(IPAddress(127, 0, 0, 2), 500, 4500);
      ASSERT_TRUE(gateway.rpInterface && client.rpInterface);
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      const struct {
        std::uint32_t map;
        std::int32_t version;
      } rounds[] = {{0x3F3, 8}, {0x003, 1}};
      for (const auto& round : rounds) {
        g_vendorIDMap = round.map;
        ASSERT_EQ(client.rpInterface->NegotiatePhase1SA(IPAddress(127, 0, 0, 1), 500, 4), MSUCCESS);
        const bool established = kvtest::Eventually([&] {
          for (auto& session : client.Sessions())
            if (session->IsEstablished()) return true;
          return false;
        });
        EXPECT_TRUE(established) << "map " << round.map;
        for (auto& session : client.Sessions()) {
          if (session->IsEstablished()) {
            EXPECT_EQ(session->m_natTraversalVersion, round.version);
            EXPECT_FALSE(session->m_natDetected);
          }
          session->Expire();
        }
        for (auto& session : gateway.Sessions()) {
          if (session->IsEstablished()) {
            EXPECT_EQ(session->m_natTraversalVersion, round.version);
          }
          session->Expire();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_EQ(std::system(("kill -INT " + pid).c_str()), 0);
      for (int waited = 0; waited < 3000 && std::system(("kill -0 " + pid + " 2>/dev/null").c_str()) == 0; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
  });
  // One line per ISAKMP datagram: ports, exchange type, VID names, VID bytes, payload chain,
  // NAT-D hashes (the draft 00-03 and RFC types).
  const std::vector<std::string> lines =
      Lines(Output("tshark -r " + capture +
                " -Y isakmp -T fields -E separator=/t -E occurrence=a -e udp.srcport -e udp.dstport -e isakmp.exchangetype"
                " -e isakmp.vid_string -e isakmp.vid_bytes -e isakmp.nextpayload -e isakmp.ike.nat_hash 2>/dev/null"));
  if (std::getenv("KV_KEEP_CAPTURE") == nullptr) std::filesystem::remove_all(folder);
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : lines) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t end; (end = line.find('\t', start)) != std::string::npos; start = end + 1)
      fields.push_back(line.substr(start, end - start));
    fields.push_back(line.substr(start));
    if (fields.size() == 7 && fields[2] == "4") rows.push_back(fields);
  }
  // Each round: AM1 on 500, AM3 on 4500 (retransmissions may add more). tshark gives up inside
  // the first type-15 NAT-D (it takes 15 for GDOI's SA KEK), so that chain ends there.
  ASSERT_GE(rows.size(), 6u) << testing::PrintToString(lines);
  const std::string drafts =
      "draft-ietf-ipsec-nat-t-ike-08,draft-ietf-ipsec-nat-t-ike-07,draft-ietf-ipsec-nat-t-ike-06,"
      "draft-ietf-ipsec-nat-t-ike-05,draft-ietf-ipsec-nat-t-ike-04,draft-ietf-ipsec-nat-t-ike-01,"
      "draft-ietf-ipsec-nat-t-ike-00";
  int am1 = 0;
  int am2of8 = 0;
  int am2of1 = 0;
  int am3 = 0;
  for (const auto& row : rows) {
    if (row[3].find("Unknown Vendor ID," + drafts) == 0 || row[3] == "draft-ietf-ipsec-nat-t-ike-01,draft-ietf-ipsec-nat-t-ike-00") {
      EXPECT_EQ(row[0] + "/" + row[1], "500/500");
      if (row[3][0] == 'U') {
        // The NT CES VID first: "NaT-SI" and a 20-byte digest.
        EXPECT_EQ(row[4].substr(0, 12), "4e61542d5349") << row[4];
        EXPECT_EQ(row[4].find(','), 52u) << row[4];
      }
      ++am1;
    } else if (row[3] == "draft-ietf-ipsec-nat-t-ike-08") {
      // ..., ID, HASH_R, VID, NAT-D (15), NAT-D (15).
      EXPECT_NE(row[5].find(",5,8,13,15,15"), std::string::npos) << row[5];
      ++am2of8;
    } else if (row[3] == "draft-ietf-ipsec-nat-t-ike-01") {
      EXPECT_NE(row[5].find(",5,8,13,130,130,0"), std::string::npos) << row[5];
      EXPECT_EQ(row[6].size(), 2 * 40u + 1) << row[6];  // two SHA-1 hashes
      ++am2of1;
    } else if (row[5] == "8" || row[5] == "11") {
      // AM3: HASH_I, with INITIAL-CONTACT first where the peer is new.
      EXPECT_EQ(row[0] + "/" + row[1], "4500/4500");
      ++am3;
    }
  }
  EXPECT_EQ(am1, 2) << testing::PrintToString(lines);
  EXPECT_GE(am2of8, 1);
  EXPECT_GE(am2of1, 1);
  EXPECT_GE(am3, 2);
}

// ike-scan's aggressive-mode AM1 with one NAT-T VID: our responder answers with the AM2 tail of
// that version, the draft's VID and its two NAT-D payloads; "NaT-SI" gives an AM2 that ends at
// HASH_R. Our responder sends an AM2 of an agreed draft to the peer's port 4500 with the zero
// marker and one of Nortel CES from 4502 to the peer's port 500, so ike-scan, which binds its
// source port, sends from 4500 with its NAT-T marker for the drafts and from 500 for "NaT-SI";
// our ports are 5000 and 5500 here so as not to take those.
TEST(NATTraversalEnginesTest, IkeScanGetsTheAM2TailOfTheVersion) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (!Have("ip") || !Have("ike-scan")) GTEST_SKIP() << "iproute2 or ike-scan is missing (scripts/setup.sh)";
  const char* const kNATT = "--nat-t --sport=4500 --dport=5500";
  struct Case {
    const char* name;
    const char* vendor;
    const char* tail;  // what ike-scan shows after the hash (NAT-D payloads by their type)
    const char* ports;
  } cases[] = {
      {"V0", "4485152d18b6bbcd0be8a8469579ddcc", "VID=4485152d18b6bbcd0be8a8469579ddcc (draft-ietf-ipsec-nat-t-ike-00) 130(20 bytes) 130(20 bytes)", kNATT},
      {"V1", "16f6ca16e4a4066d83821a0f0aeaa862", "VID=16f6ca16e4a4066d83821a0f0aeaa862 (draft-ietf-ipsec-nat-t-ike-01) 130(20 bytes) 130(20 bytes)", kNATT},
      {"V4", "9909b64eed937c6573de52ace952fa6b", "VID=9909b64eed937c6573de52ace952fa6b (draft-ietf-ipsec-nat-t-ike-04) 15(20 bytes) 15(20 bytes)", kNATT},
      {"V5", "80d0bb3def54565ee84645d4c85ce3ee", "VID=80d0bb3def54565ee84645d4c85ce3ee (draft-ietf-ipsec-nat-t-ike-05) 15(20 bytes) 15(20 bytes)", kNATT},
      {"V6", "4d1e0e136deafa34c4f3ea9f02ec7285", "VID=4d1e0e136deafa34c4f3ea9f02ec7285 (draft-ietf-ipsec-nat-t-ike-06) 15(20 bytes) 15(20 bytes)", kNATT},
      {"V7", "439b59f8ba676c4c7737ae22eab8f582", "VID=439b59f8ba676c4c7737ae22eab8f582 (draft-ietf-ipsec-nat-t-ike-07) 15(20 bytes) 15(20 bytes)", kNATT},
      {"V8", "8f8d83826d246b6fc7a8a6a428c11de8", "VID=8f8d83826d246b6fc7a8a6a428c11de8 (draft-ietf-ipsec-nat-t-ike-08) 15(20 bytes) 15(20 bytes)", kNATT},
      {"NaT-SI", "4e61542d5349", "", "--sport=500 --dport=5000"},
  };
  InNetworkNamespace("kvnattscan", [&] {
    WithEngineRuntime([&] {
      g_vendorIDMap = 0xBFF;
      Side responder(IPAddress(127, 0, 0, 1), 5000, 5500);
      ASSERT_TRUE(responder.rpInterface);
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      for (const Case& c : cases) {
        const std::string out =
            Output(std::string("ike-scan --aggressive --id=client@example.net --idtype=3 --dhgroup=2 "
                            "--trans='(1=7,14=128,2=2,3=1,4=2)' --retry=2 --timeout=1000 ") +
                c.ports + " --vendor=" + c.vendor + " 127.0.0.1 2>&1");
        const std::size_t hash = out.find("Hash(20 bytes)");
        ASSERT_NE(hash, std::string::npos) << c.name << ":\n" << out;
        const std::size_t end = out.find('\n', hash);
        const std::string tail = out.substr(hash + 14, end - hash - 14);
        EXPECT_EQ(tail, *c.tail == '\0' ? std::string() : std::string(" ") + c.tail) << c.name;
      }
    });
  });
}

}  // namespace
