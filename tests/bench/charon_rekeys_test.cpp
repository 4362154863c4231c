// The main job's bench counts the child SAs the gateway rekeyed from charon's log: only a rekey
// the gateway started and the peer answered counts, not a fresh quick mode of the peer's.
#include "tools/kvtestbench/charon_rekeys.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The gateway's own rekey of net{1}: its rekey job, its quick mode, the peer's response.
const std::string kRekey =
    "03:07:22.084 05[KNL] creating rekey job for CHILD_SA ESP/0x37960e1a/10.18.1.1\n"
    "03:07:22.085 16[IKE] queueing QUICK_MODE task\n"
    "03:07:22.086 16[ENC] generating QUICK_MODE request 2526438149 [ HASH SA No KE ID ID ]\n"
    "03:07:22.086 16[NET] sending packet: from 10.18.1.1[4500] to 10.18.1.2[4500] (308 bytes)\n"
    "03:07:22.089 09[NET] received packet: from 10.18.1.2[4500] to 10.18.1.1[4500] (300 bytes)\n"
    "03:07:22.089 09[ENC] parsed QUICK_MODE response 2526438149 [ HASH SA No KE ID ID ]\n"
    "03:07:22.089 09[CFG] selected proposal: ESP:3DES_CBC/HMAC_SHA1_96/MODP_1024/NO_EXT_SEQ\n"
    "03:07:22.090 09[IKE] CHILD_SA net{2} established with SPIs 452d850f_i 969663fa_o and TS 10.18.9.0/24 === "
    "10.18.7.1/32\n";

// The peer refuses the gateway's rekey and then starts a quick mode of its own.
const std::string kRefusedThenFresh =
    "03:07:52.090 05[KNL] creating rekey job for CHILD_SA ESP/0x452d850f/10.18.1.1\n"
    "03:07:52.091 12[ENC] generating QUICK_MODE request 77 [ HASH SA No KE ID ID ]\n"
    "03:07:52.094 14[ENC] parsed INFORMATIONAL_V1 request 78 [ HASH N(NO_PROP) ]\n"
    "03:07:52.094 14[IKE] received NO_PROPOSAL_CHOSEN error notify\n"
    "03:07:52.300 15[ENC] parsed QUICK_MODE request 79 [ HASH SA No KE ID ID ]\n"
    "03:07:52.301 15[ENC] generating QUICK_MODE response 79 [ HASH SA No KE ID ID ]\n"
    "03:07:52.305 07[ENC] parsed QUICK_MODE request 79 [ HASH ]\n"
    "03:07:52.305 07[IKE] CHILD_SA net{3} established with SPIs 506440d0_i 304715a4_o and TS 10.18.9.0/24 === "
    "10.18.7.1/32\n";

// The client's first quick mode after the gateway's log mark.
const std::string kFirstChild =
    "03:06:52.080 13[ENC] parsed QUICK_MODE request 5 [ HASH ]\n"
    "03:06:52.084 13[IKE] CHILD_SA net{1} established with SPIs 37960e1a_i 50a89e4c_o and TS 10.18.9.0/24 === "
    "10.18.7.1/32\n";

TEST(CharonRekeysTest, CountsOnlyRekeysTheGatewayStartedAndThePeerAnswered) {
  struct Case {
    const char* name;
    std::string log;
    std::size_t rekeys;
  };
  const Case cases[] = {
      {"the first child only", kFirstChild, 0},
      {"one rekey", kFirstChild + kRekey, 1},
      {"a refused rekey, then the peer's fresh quick mode", kFirstChild + kRefusedThenFresh, 0},
      {"a refusal between two rekeys", kFirstChild + kRekey + kRefusedThenFresh + kRekey, 2},
      {"nothing", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(kvtestbench::CountRekeys(c.log), c.rekeys) << c.name;
}

TEST(CharonRekeysTest, AnOtherThreadsChildBetweenResponseAndChildDoesNotHideTheRekey) {
  const std::string log =
      "03:07:22.084 05[KNL] creating rekey job for CHILD_SA ESP/0x37960e1a/10.18.1.1\n"
      "03:07:22.089 09[ENC] parsed QUICK_MODE response 2526438149 [ HASH SA No KE ID ID ]\n"
      "03:07:22.089 11[IKE] CHILD_SA other{7} established with SPIs 11111111_i 22222222_o and TS a === b\n"
      "03:07:22.090 09[IKE] CHILD_SA net{2} established with SPIs 452d850f_i 969663fa_o and TS a === b\n";
  EXPECT_EQ(kvtestbench::CountRekeys(log), 1u);
}

}  // namespace
