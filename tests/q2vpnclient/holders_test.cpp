// The mode-config and XAUTH holders: attribute lists in, fields out, answers back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_test_support.h"
#include "mfc/headless.h"
#include "q2ike/util/modeconfigattribute.h"
#include "q2vpnclient/modeconfigguidata.h"
#include "q2vpnclient/xauthguidata.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The followUp flag is what the XAUTH holder later reports, inverted, as m_bFirstRequest. The one
// zero array serves all three byte fields, at lengths 8, 8 and 4.
TRefPointer<C_AttributeListEvent> NewEvent(bool followUp = false) {
  const std::uint8_t zero[8] = {};
  return new C_AttributeListEvent(1, 0, IPAddress(10, 0, 0, 2), IPAddress(10, 0, 0, 1), 500, ConstByteArray(zero, 8),
                                  ConstByteArray(zero, 8), ConstByteArray(zero, 4), 1, followUp, true);
}

void AddVariable(C_AttributeListEvent& event, std::uint16_t type, const Bytes& value) {
  StatusCode status = MSUCCESS;
  // The constructor cannot return an error, so it reports one through status, which has to be
  // checked before the attribute joins the list.
  TRefPointer<C_ModeConfigAttribute> rp =
      new C_ModeConfigVariableAttribute(status, type, ConstByteArray(value.data(), static_cast<std::uint32_t>(value.size())));
  ASSERT_EQ(status, MSUCCESS);
  ASSERT_EQ(event.Attributes().Append(rp), MSUCCESS);
}
void AddText(C_AttributeListEvent& event, std::uint16_t type, const std::string& text) {
  // The value is the characters alone, without a terminating zero; an empty text gives an
  // attribute of length 0.
  AddVariable(event, type, Bytes(text.begin(), text.end()));
}
void AddBasic(C_AttributeListEvent& event, std::uint16_t type, std::uint16_t value) {
  TRefPointer<C_ModeConfigAttribute> rp = new C_ModeConfigBasicAttribute(type, value);
  ASSERT_EQ(event.Attributes().Append(rp), MSUCCESS);
}

// Indexes follow the order in which the test added the attributes. The walk has no end check, so
// index must be below the number added.
const C_ModeConfigAttribute& At(const C_AttributeListEvent& event, int index) {
  auto it = event.Attributes().Begin();
  for (int i = 0; i < index; ++i) ++it;
  return **it;
}
std::string TextAt(const C_AttributeListEvent& event, int index) {
  TDynamicString text;
  // The cast is unchecked: the attribute at this index must be one added by AddVariable or
  // AddText, not by AddBasic.
  static_cast<const C_ModeConfigVariableAttribute&>(At(event, index)).GetValueAsString(text);
  return text.CStr();
}

class HoldersTest : public clienttest::AppLogTest {};

TEST_F(HoldersTest, ModeConfigAddressesServersAndTheirLimits) {
  TRefPointer<C_AttributeListEvent> event = NewEvent();
  AddVariable(*event, 1, {10, 8, 0, 7});
  AddVariable(*event, 2, {255, 255, 255, 0});
  // Seven DNS servers against a limit of six, then three WINS servers against two. The first ones
  // are kept and the surplus is dropped with a log line, so the last slots end in 6 and 2.
  for (std::uint8_t i = 1; i <= 7; ++i) AddVariable(*event, 3, {192, 0, 2, i});
  for (std::uint8_t i = 1; i <= 3; ++i) AddVariable(*event, 4, {198, 51, 100, i});
  AddVariable(*event, 3, {1, 2, 3});  // wrong size: no value of its own
  Bytes domain(80, 'd');
  // Index 62 is the 63rd character, the last one that fits, so the 'e' shows exactly where the
  // 80-character name is cut.
  domain[62] = 'e';
  AddVariable(*event, 16389, domain);
  AddText(*event, 28672, "Welcome to the office");
  AddBasic(*event, 16392, 0);

  C_ModeConfigGuiData holder;
  ASSERT_EQ(holder.ImportData(event), MSUCCESS);
  const q2control::VirtualAdapterConfiguration& c = holder.Configuration();
  EXPECT_EQ(Bytes(c.address, c.address + 4), (Bytes{10, 8, 0, 7}));
  EXPECT_EQ(Bytes(c.mask, c.mask + 4), (Bytes{255, 255, 255, 0}));
  EXPECT_EQ(c.dns_count, 6u);
  EXPECT_EQ(c.dns[5][3], 6);
  EXPECT_EQ(c.wins_count, 2u);
  EXPECT_EQ(c.wins[1][3], 2);
  // At most 63 characters, so the name stays terminated in its 64 bytes.
  EXPECT_EQ(std::string(c.domain_name, 64), std::string(62, 'd') + "e" + std::string(1, '\0'));
  EXPECT_STREQ(holder.Banner().CStr(), "Welcome to the office");
  EXPECT_TRUE(AppLogged("DNS Servers count overflowed"));
  EXPECT_TRUE(AppLogged("NetBios Network Servers count overflowed"));
  EXPECT_TRUE(AppLogged("Mode Config attribute: Contivity no keepAlives"));

  // A new event refills the holder from nothing.
  ASSERT_EQ(holder.ImportData(NewEvent()), MSUCCESS);
  EXPECT_EQ(holder.Configuration().dns_count, 0u);
  EXPECT_EQ(holder.Banner().Length(), 0u);
}

TEST_F(HoldersTest, SplitTunnelEntries) {
  struct Case {
    Bytes value;
    std::vector<std::string> entries;
  } cases[] = {
      {{10, 0, 0, 0, 255, 0, 0, 0, 192, 168, 0, 0, 255, 255, 0, 0, 9, 9, 9, 9},
       {"10.0.0.0:255.0.0.0", "192.168.0.0:255.255.0.0"}},
      {{10, 0, 0, 0, 255, 0, 0, 0, 192, 168, 0, 0, 0, 0, 0, 0, 172, 16, 0, 0, 255, 240, 0, 0}, {"10.0.0.0:255.0.0.0"}},
      {{0, 0, 0, 0, 255, 0, 0, 0, 10, 0, 0, 0, 255, 0, 0, 0}, {}},
      {{1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    TRefPointer<C_AttributeListEvent> event = NewEvent();
    AddVariable(*event, 16384, c.value);
    C_ModeConfigGuiData holder;
    holder.ImportData(event);
    std::vector<std::string> got;
    for (auto it = holder.SplitTunnelList().Begin(); !(it == holder.SplitTunnelList().End()); ++it)
      got.push_back((*it).CStr());
    EXPECT_EQ(got, c.entries);
    EXPECT_EQ(holder.SplitTunnelCount(), c.entries.size());
  }
}

TEST_F(HoldersTest, ContivityNoKeepalivesAnswer) {
  for (bool keepalives : {false, true}) {
    TRefPointer<C_AttributeListEvent> event = NewEvent();
    AddBasic(*event, 16392, 7);
    AddBasic(*event, 16393, 7);
    C_ModeConfigGuiData holder;
    holder.SetContivityKeepalives(keepalives);
    ASSERT_EQ(holder.ExportData(event), MSUCCESS);
    // The attribute says "no keepalives", so the setting is inverted: 0 with keepalives on, 1 with
    // them off. Its neighbour 16393 keeps the 7 it arrived with.
    EXPECT_EQ(static_cast<const C_ModeConfigBasicAttribute&>(At(*event, 0)).Value(), keepalives ? 0 : 1);
    EXPECT_EQ(static_cast<const C_ModeConfigBasicAttribute&>(At(*event, 1)).Value(), 7);
  }
}

TEST_F(HoldersTest, XAuthRequestBitsInBothNumberings) {
  struct Case {
    std::uint16_t type;
    std::uint32_t bit;
  } cases[] = {{13, 0x40},     {14, 0x1},      {16521, 0x1},  {15, 0x2},      {16522, 0x2},
               {16, 0x4},      {16523, 0x4},   {17, 0xF0000000}, {16524, 0xF0000000}, {19, 0x8},
               {16526, 0x8},   {16528, 0x10},  {16529, 0x20}, {16520, 0},     {18, 0},
               {20, 0},        {16525, 0},     {16527, 0}};
  for (const Case& c : cases) {
    TRefPointer<C_AttributeListEvent> event = NewEvent();
    // Type 13 carries a 16-bit number and is added as a basic attribute; the other types get a
    // text value.
    if (c.type == 13)
      AddBasic(*event, c.type, 0);
    else
      AddText(*event, c.type, "x");
    C_XAuthGuiData holder;
    holder.ImportData(event);
    EXPECT_EQ(holder.m_nRequestFlags, c.bit) << c.type;
  }
}

TEST_F(HoldersTest, XAuthAnswerWritesWhatWasAskedAndNeverLogsSecrets) {
  TRefPointer<C_AttributeListEvent> event = NewEvent();
  AddText(*event, 16521, "");
  AddText(*event, 16522, "");
  AddText(*event, 16520, "kept");
  AddText(*event, 16524, "Enter your password");
  C_XAuthGuiData holder;
  holder.ImportData(event);
  // 0x1 from 16521, 0x2 from 16522 and 0xF0000000 from 16524; 16520 adds no bit, and its value
  // comes back unchanged from the export.
  EXPECT_EQ(holder.m_nRequestFlags, 0xF0000003u);
  EXPECT_STREQ(holder.m_sMessage.CStr(), "Enter your password");
  EXPECT_TRUE(holder.m_bFirstRequest);
  EXPECT_TRUE(AppLogged("C_XAuthGuiData::ImportData() It is not a Follow up request!"));
  holder.m_sUserName.Assign(TStringRef("alice"));
  holder.m_sPassword.Assign(TStringRef("S3cret-pw"));
  // The answers go into the event's own attributes, at the places where the server asked for them.
  ASSERT_EQ(holder.ExportData(event, false), MSUCCESS);
  EXPECT_EQ(TextAt(*event, 0), "alice");
  EXPECT_EQ(TextAt(*event, 1), "S3cret-pw");
  EXPECT_EQ(TextAt(*event, 2), "kept");
  EXPECT_TRUE(AppLogged("m_sPassword Sent to Server"));
  EXPECT_FALSE(AppLogHas("S3cret-pw"));

  // A follow-up request whose password attribute arrives filled still keeps it out of the log.
  TRefPointer<C_AttributeListEvent> followUp = NewEvent(true);
  AddText(*followUp, 16523, "123456");
  AddBasic(*followUp, 13, 0);
  // The same holder is used again, so the flags must come from the new event: only the passcode
  // and the type are answered now.
  holder.ImportData(followUp);
  EXPECT_FALSE(holder.m_bFirstRequest);
  EXPECT_FALSE(AppLogHas("123456"));
  holder.m_nXAuthType = 5;
  holder.m_sPasscode.Assign(TStringRef("654321"));
  ASSERT_EQ(holder.ExportData(followUp, false), MSUCCESS);
  EXPECT_EQ(TextAt(*followUp, 0), "654321");
  EXPECT_EQ(static_cast<const C_ModeConfigBasicAttribute&>(At(*followUp, 1)).Value(), 5);
}

// Keeps the tag and PIN it was called with, so the test can check what the holder passes on, and
// answers with a fixed passcode; the third argument is ignored.
class FakeToken : public C_SoftTokenPasscodeSource {
 public:
  StatusCode GetTokenPasscode(std::int32_t tag, std::u16string pin, std::u16string, std::u16string& passcode,
                              std::int32_t& seconds) override {
    lastTag = tag;
    lastPin = pin;
    passcode = u"87654321";
    seconds = 30;
    return MSUCCESS;
  }
  std::int32_t lastTag = 0;
  std::u16string lastPin;
};

TEST_F(HoldersTest, PasscodeFromTheSoftTokenOrTheNotInstalledFailure) {
  // Stands in for the screen and records the message box, so that the failure text can be compared
  // without a display.
  mfc::HeadlessBackend backend;
  TRefPointer<C_AttributeListEvent> event = NewEvent();
  AddText(*event, 16523, "");
  C_XAuthGuiData holder;
  holder.ImportData(event);
  holder.m_bUseSoftToken = true;
  holder.m_nTokenTag = 3;
  holder.m_sTokenPin = u"1234";

  // Without the soft-token glue: -86, shown, and the attribute untouched.
  EXPECT_EQ(holder.ExportData(event, true), -86);
  EXPECT_EQ(TextAt(*event, 0), "");
  const std::vector<mfc::Seen> boxes = backend.Record(mfc::SeenKind::MessageBox);
  ASSERT_EQ(boxes.size(), 1u);
  const mfc::Seen& box = boxes[0];
  EXPECT_EQ(box.text, u"Failed to read RSA Software SecurID token code.\nReason:\n(Error: -86) RSA SecurID Library or one of "
                      u"its components is not installed properly.");
  EXPECT_EQ(box.caption, u"Kestrova VPN");
  EXPECT_TRUE(AppLogged("Failed to retrieve Token passcode, error: -86"));

  FakeToken token;
  // The source is a plain pointer to a local object, so it is withdrawn right after the export,
  // before token goes out of scope. The check between the two is an EXPECT, which lets the
  // withdrawal run even when it fails.
  SetSoftTokenPasscodeSource(&token);
  EXPECT_EQ(holder.ExportData(event, true), MSUCCESS);
  SetSoftTokenPasscodeSource(nullptr);
  EXPECT_EQ(token.lastTag, 3);
  EXPECT_EQ(token.lastPin, u"1234");
  EXPECT_EQ(TextAt(*event, 0), "87654321");
  EXPECT_FALSE(AppLogHas("87654321"));
  // A tag below 2 computes nothing.
  holder.m_nTokenTag = 1;
  EXPECT_EQ(holder.ExportData(event, true), MSUCCESS);
}

}  // namespace
