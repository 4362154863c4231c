// The shared field codec: lengths read from the data are checked against what came with them.
#include <gtest/gtest.h>

#include "mlib/bytearraystream.h"
#include "policyvectors.h"
#include "q2ike/util/fieldcodec.h"

namespace {

using policytest::Bytes;
using policytest::FromHex;

// A source that is not a byte array: the reader cannot know how much is left.
class TrickleStream : public InputStream {
 public:
  explicit TrickleStream(Bytes bytes) : m_bytes(std::move(bytes)) {}
  StatusCode Read(const ByteArray& view, uint32_t& count) override {
    if (m_position == m_bytes.size() || view.Size() == 0) return MERR_END_OF_DATA;
    view.Data()[0] = m_bytes[m_position++];
    count = 1;
    return MSUCCESS;
  }

 private:
  Bytes m_bytes;
  size_t m_position = 0;
};

TEST(FieldCodecTest, ByteStringsNeverOutgrowTheirData) {
  struct Case {
    const char* hex;
    int32_t status;
    uint32_t size;
  } cases[] = {
      {"00000003 010203", 0, 3},
      {"00000000", 0, 0},
      {"00000004 010203", MERR_END_OF_DATA, 0},
      {"ffffffff 01", MERR_END_OF_DATA, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes bytes = FromHex(c.hex);
    for (bool fromArray : {true, false}) {
      StatusCode status = 0;
      DynamicByteArray value;
      ByteArrayInputStream array(ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())));
      TrickleStream trickle(bytes);
      FieldReader(fromArray ? static_cast<InputStream&>(array) : trickle, status).Bytes(value);
      EXPECT_EQ(status, c.status);
      if (c.status == 0) {
        EXPECT_EQ(value.Size(), c.size);
      }
      // A claimed length is never allocated up front: from a byte array nothing is taken at all,
      // from a stream no more than one piece beyond what arrived.
      EXPECT_LE(value.Capacity(), fromArray && c.status < 0 ? 0u : 1024u);
    }
  }
}

TEST(FieldCodecTest, WritesLowBitsOfNarrowFields) {
  ExpandingByteArrayOutputStream out;
  StatusCode status = 0;
  MStringList names;
  policytest::Names(names, {"a", ""});
  FieldWriter(out, status)
      .U8(0x1234)
      .U16(0x12345678)
      .Bool(true)
      .Text(TStringRef(""))
      .NameList(names)
      .Bytes(ConstByteArray("\x01\x02", 2))
      .Address(IPAddress(1, 2, 3, 4));
  ASSERT_EQ(status, 0);
  ConstByteArray written = out.GetByteArray();
  EXPECT_EQ(policytest::ToHex(Bytes(written.Data(), written.Data() + written.Size())),
            "34567801000000000261000000000002010201020304");
}

}  // namespace
