// The IKE RPC's wire pieces on in-memory streams: strings, the server's version exchange, the
// reference records, reply frames and the session's references.
#include "q2ike/rpc/server/rpcprotocol.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mlib/bytearraystream.h"
#include "mlib/log.h"
#include "q2ike/rpc/server/rpcreferences.h"

namespace {

using namespace q2ikerpc;
using Bytes = std::vector<uint8_t>;

// Each byte becomes two lowercase digits with its leading zero kept, so 0x0a gives "0a". The
// expected strings below must be written the same way. The third char of pair holds snprintf's
// NUL.
std::string Hex(const ByteArray& view) {
  std::string out;
  char pair[3];
  for (uint32_t i = 0; i < view.Size(); ++i) {
    std::snprintf(pair, sizeof pair, "%02x", view.Data()[i]);
    out += pair;
  }
  return out;
}
// The length comes from size(), not from a search for a NUL, so the zero bytes inside the test
// inputs count as data.
ConstByteArray View(const std::string& text) { return ConstByteArray(text.data(), static_cast<uint32_t>(text.size())); }

class RpcProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(CreateGlobalLog(), 0); }
  // The last test moves the counter's start close to its limit. Putting it back to 0 keeps the
  // tests independent of their order, since others expect the first reference to be 0x10000000.
  void TearDown() override {
    SetFirstRefCounterForTests(0);
    DestroyGlobalLog();
  }
};

TEST_F(RpcProtocolTest, StringsAreReadUpToTheirNulWithAtMost256Characters) {
  struct Case {
    const char* name;
    std::string input;
    StatusCode status;
    std::string text;
    uint32_t consumed;
  };
  const std::string longest(256, 'a');
  // Inputs with an inner NUL pass their length explicitly, because the plain const char*
  // constructor would stop at the first zero byte. The consumed count includes the terminator:
  // "admin" takes 5 + 1 = 6 bytes and leaves "pw" for the next read, and 256 characters take 257.
  const Case cases[] = {
      {"empty", std::string("\0rest", 5), MSUCCESS, "", 1},
      {"plain", std::string("admin\0pw\0", 9), MSUCCESS, "admin", 6},
      {"256 characters", longest + std::string("\0", 1), MSUCCESS, longest, 257},
      {"257 characters", longest + "b" + std::string("\0", 1), MERR_TOO_LARGE, "", 0},
      {"no NUL", "admin", MERR_END_OF_DATA, "", 0},
      {"no data", "", MERR_END_OF_DATA, "", 0},
  };
  for (const Case& c : cases) {
    ByteArrayInputStream in(View(c.input));
    RpcString text;
    EXPECT_EQ(ReadString(in, text), c.status) << c.name;
    // After a failure neither the text nor the stream position is checked, so the empty text and
    // the 0 in the failing rows are only fillers.
    if (c.status < 0) continue;
    EXPECT_EQ(std::string(text.CStr()), c.text) << c.name;
    EXPECT_EQ(in.GetPosition(), c.consumed) << c.name;
  }
}

TEST_F(RpcProtocolTest, VersionExchangeSendsFirstAndReadsNoFurtherThanItMust) {
  // 20 characters and the NUL make 21 bytes, so a full client message is 2 + 2 + 21 = 25. This
  // build differs from the one the server sends and is still accepted: the two need not match.
  const std::string build = std::string("Feb 22 2006 18:34:15") + '\0';
  struct Case {
    const char* name;
    std::string client;
    StatusCode status;
    uint32_t consumed;  // a refused major leaves the minor unread
  };
  // A refused minor stops after 4 bytes with the build unread, while a missing NUL uses up all 4 +
  // 3 = 7 bytes. "Feb" stays a separate literal because F, e and b are hex digits, and "\x01Feb"
  // would be read as one escape.
  const Case cases[] = {
      {"7.0", std::string("\x00\x07\x00\x00", 4) + build, MSUCCESS, 25},
      {"7.1", std::string("\x00\x07\x00\x01", 4) + build, MSUCCESS, 25},
      {"7.2", std::string("\x00\x07\x00\x02", 4) + build, MERR_FAILED, 4},
      {"6.1", std::string("\x00\x06\x00\x01", 4) + build, MERR_FAILED, 2},
      {"8.0", std::string("\x00\x08\x00\x00", 4) + build, MERR_FAILED, 2},
      {"7.1 without its build's NUL", std::string("\x00\x07\x00\x01", 4) + "Feb", MERR_END_OF_DATA, 7},
      {"major cut short", std::string("\x00", 1), MERR_END_OF_DATA, 1},
  };
  for (const Case& c : cases) {
    ByteArrayInputStream in(View(c.client));
    ExpandingByteArrayOutputStream out;
    EXPECT_EQ(ExchangeVersions(in, out), c.status) << c.name;
    EXPECT_EQ(in.GetPosition(), c.consumed) << c.name;
    // The same bytes are expected in every row, even where the client is refused or cut short,
    // which shows that the server's version does not depend on what the client sent.
    EXPECT_EQ(Hex(out.GetByteArray()), "00070001" + Hex(View(std::string("Feb 22 2006 18:32:31") + '\0'))) << c.name;
  }
}

TEST_F(RpcProtocolTest, ReferenceRecordsAndReplyFramesHaveTheirLayouts) {
  struct Case {
    const char* name;
    StatusCode (*write)(OutputStream&);
    const char* hex;
  };
  // Numbers travel big-endian: port 500 is 01f4 and 4500 is 1194. An interface or peer record is 4
  // + 4 + 2 + 4 = 14 bytes, a session record 4 + 1 + 4 = 9. In a reply, any status of 0 or more is
  // followed by a length and the payload, with a zero length still written. A negative one is four
  // bytes in two's complement, and the payload passed with it is left out.
  const Case cases[] = {
      {"network interface",
       [](OutputStream& out) {
         return WriteNetworkInterfaceRecord(out, 0x10000000, IPAddress(192, 168, 1, 10), 500, 0x01020304);
       },
       "10000000" "c0a8010a" "01f4" "01020304"},
      {"peer",
       [](OutputStream& out) { return WritePeerRecord(out, 0x20000001, IPAddress(10, 0, 0, 2), 4500, 7); },
       "20000001" "0a000002" "1194" "00000007"},
      {"phase-1 session, initiator",
       [](OutputStream& out) { return WriteSessionRecord(out, 0x30000002, true, 0xAABBCCDD); },
       "30000002" "01" "aabbccdd"},
      {"phase-2 session, responder",
       [](OutputStream& out) { return WriteSessionRecord(out, 0x40000003, false, 9); },
       "40000003" "00" "00000009"},
      {"success with payload",
       [](OutputStream& out) { return WriteReply(out, MSUCCESS, View("ab")); }, "00000000" "00000002" "6162"},
      {"success without payload",
       [](OutputStream& out) { return WriteReply(out, MSUCCESS, View("")); }, "00000000" "00000000"},
      {"positive status", [](OutputStream& out) { return WriteReply(out, 3, View("z")); }, "00000003" "00000001" "7a"},
      {"negative status travels alone",
       [](OutputStream& out) { return WriteReply(out, MERR_NOT_FOUND, View("dropped")); }, "fffffffb"},
  };
  for (const Case& c : cases) {
    ExpandingByteArrayOutputStream out;
    EXPECT_EQ(c.write(out), MSUCCESS) << c.name;
    EXPECT_EQ(Hex(out.GetByteArray()), c.hex) << c.name;
  }
}

TEST_F(RpcProtocolTest, ReferencesShareOneCounterAndReleaseOnce) {
  RemoteReferences refs;
  TRefPointer<RefCountedObject> rpInterface(new RefCountedObject());
  TRefPointer<RefCountedObject> rpPeer(new RefCountedObject());
  uint32_t first = 0, second = 0, peer = 0;
  ASSERT_EQ(refs.HandOut(RefKind::kNetworkInterface, rpInterface, first), MSUCCESS);
  ASSERT_EQ(refs.HandOut(RefKind::kNetworkInterface, rpInterface, second), MSUCCESS);
  ASSERT_EQ(refs.HandOut(RefKind::kPeer, rpPeer, peer), MSUCCESS);
  // The top four bits carry the kind and the lower 28 the counter. The peer gets counter 2, not 0,
  // because the kinds draw from one sequence, and handing out the same object twice gives two
  // separate references.
  EXPECT_EQ(first, 0x10000000u);
  EXPECT_EQ(second, 0x10000001u);
  EXPECT_EQ(peer, 0x20000002u);
  EXPECT_EQ(rpInterface->RefCount(), 3);  // ours and two references

  TRefPointer<RefCountedObject> rpFound;
  EXPECT_EQ(refs.Find(RefKind::kNetworkInterface, second, rpFound), MSUCCESS);
  EXPECT_EQ(rpFound.Get(), rpInterface.Get());
  // The key must match exactly: another kind's reference with the same counter is not found.
  EXPECT_EQ(refs.Find(RefKind::kPeer, 0x20000000, rpFound), MERR_NOT_FOUND);
  // The reverse mix-up: a live peer reference looked up as an interface is not found either.
  EXPECT_EQ(refs.Find(RefKind::kNetworkInterface, peer, rpFound), MERR_NOT_FOUND);
  rpFound.Reset();

  struct Release {
    uint32_t ref;
    StatusCode status;
  };
  // The rows run in order, so the second release of first finds it gone. Kind digits 5 and 0 are
  // not valid kinds and are rejected as arguments, whereas 0x30000002 has a valid kind but was
  // never handed out: counter 2 went to the peer.
  const Release releases[] = {
      {first, MSUCCESS}, {first, MERR_NOT_FOUND}, {0x50000000, MERR_INVALID_ARGUMENT},
      {0x00000002, MERR_INVALID_ARGUMENT}, {0x30000002, MERR_NOT_FOUND}, {peer, MSUCCESS},
  };
  for (const Release& r : releases) EXPECT_EQ(refs.Release(r.ref), r.status) << std::hex << r.ref;
  // Releasing first must not affect second, although both refer to the same object.
  EXPECT_EQ(refs.Find(RefKind::kNetworkInterface, second, rpFound), MSUCCESS);
  // rpFound counts as a holder too. Without this reset the next check would see 3 instead of 2.
  rpFound.Reset();
  EXPECT_EQ(rpInterface->RefCount(), 2);
  EXPECT_EQ(rpPeer->RefCount(), 1);
  // Only second is still held here, so Clear takes the interface's count from 2 to 1, the test's
  // own pointer.
  refs.Clear();
  EXPECT_EQ(rpInterface->RefCount(), 1);
}

TEST_F(RpcProtocolTest, HandOutsStopAtTwoToThe28th) {
  // Leaves room for exactly two hand-outs, with counters 0x0FFFFFFE and 0x0FFFFFFF, whichever
  // kinds ask for them.
  SetFirstRefCounterForTests(kRefCounterLimit - 2);
  RemoteReferences refs;
  TRefPointer<RefCountedObject> rpObject(new RefCountedObject());
  uint32_t ref = 0;
  ASSERT_EQ(refs.HandOut(RefKind::kPhase2Session, rpObject, ref), MSUCCESS);
  EXPECT_EQ(ref, 0x4FFFFFFEu);
  ASSERT_EQ(refs.HandOut(RefKind::kNetworkInterface, rpObject, ref), MSUCCESS);
  EXPECT_EQ(ref, 0x1FFFFFFFu);
  // Past the edge the counter would run into the kind bits: nothing more is handed out.
  for (RefKind kind : {RefKind::kNetworkInterface, RefKind::kPeer, RefKind::kPhase2Session}) {
    // A nonzero start value proves that the refused call itself sets ref to 0, so no earlier
    // reference can be mistaken for a new one.
    ref = 1;
    EXPECT_EQ(refs.HandOut(kind, rpObject, ref), MERR_TOO_LARGE);
    EXPECT_EQ(ref, 0u);
  }
  // The test's pointer and the two successful hand-outs. The three refused ones must not keep a
  // hold on the object.
  EXPECT_EQ(rpObject->RefCount(), 3);
  // References handed out at the edge stay valid after the refusals and can still be released.
  EXPECT_EQ(refs.Release(0x1FFFFFFF), MSUCCESS);
  EXPECT_EQ(refs.Release(0x4FFFFFFE), MSUCCESS);
}

}  // namespace
