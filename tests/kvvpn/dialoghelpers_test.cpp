// kvvpn's dialog helpers: the page header as painted, and the address texts through the name
// service seam of the Windows Sockets layer (never a real name server).
#include <cstring>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kvvpn/dialoghelpers.h"
#include "mfc/headless.h"
#include "winsock/winsock.h"

namespace {

// A lenient name service: it answers for host names and for texts a strict reader refuses (as a
// system resolver may, reading "010" as octal), so only the helpers' own rule can refuse them.
std::vector<std::string> g_asked;
int FakeLookup(const char* name, std::uint8_t address[4]) {
  static const std::map<std::string, std::array<std::uint8_t, 4>> known = {
      {"gateway.example", {10, 1, 1, 1}},   {"010.1.1.1", {8, 1, 1, 1}},     {"192.168.000.1", {192, 168, 0, 1}},
      {"192.168.0.1 ", {192, 168, 0, 1}}, {" 192.168.0.1", {192, 168, 0, 1}}, {"10.1.1.1.", {10, 1, 1, 1}},
  };
  g_asked.emplace_back(name);
  auto found = known.find(name);
  if (found == known.end()) return winsock::WSAHOST_NOT_FOUND;
  std::memcpy(address, found->second.data(), 4);
  return 0;
}

class DialogHelpersTest : public testing::Test {
 protected:
  DialogHelpersTest() {
    winsock::WSADATA data;
    EXPECT_EQ(winsock::WSAStartup(0x0101, &data), 0);
    previous_ = winsock::SetHostLookup(&FakeLookup);
    g_asked.clear();
  }
  ~DialogHelpersTest() override {
    winsock::SetHostLookup(previous_);
    winsock::WSACleanup();
  }
  winsock::HostLookup previous_ = nullptr;
};

TEST_F(DialogHelpersTest, OnlyATextThatPrintsBackTheSameIsAnAddress) {
  struct Case {
    const char16_t* text;
    bool same;
  } cases[] = {
      {u"192.168.0.1", true},    {u"10.1.1.1", true},        {u"0.0.0.0", true},          {u"255.255.255.255", true},
      {u"192.168.000.1", false}, {u"010.1.1.1", false},      {u"192.168.0.1 ", false},    {u" 192.168.0.1", false},
      {u"10.1.1.1.", false},     {u"gateway.example", false}, {u"256.1.1.1", false},       {u"1.2.3", false},
      {u"", false},              {u"nowhere", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSameIPAddressText(CString(c.text)), c.same) << CString(c.text).ToMultiByte();
  // Dotted quads never reach the name service; everything else goes through the seam.
  EXPECT_THAT(g_asked, testing::Not(testing::Contains("192.168.0.1")));
  EXPECT_THAT(g_asked, testing::Contains("gateway.example"));
}

TEST_F(DialogHelpersTest, AddressesConvertToAndFromWideTexts) {
  struct Case {
    const char16_t* text;
    IPAddress address;
  } cases[] = {
      {u"10.2.3.4", IPAddress(10, 2, 3, 4)},
      {u"gateway.example", IPAddress(10, 1, 1, 1)},
      {u"nowhere", IPAddress(0, 0, 0, 0)},  // unresolvable: the new address as it was
      {u"300.1.1.1", IPAddress(0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    const IPAddress got = IPAddressFromWideString(CString(c.text));
    EXPECT_EQ(IPAddressToCString(got), IPAddressToCString(c.address)) << CString(c.text).ToMultiByte();
  }
  EXPECT_EQ(IPAddressToCString(IPAddress(255, 0, 128, 7)), u"255.0.128.7");
  EXPECT_EQ(IPAddressToCString(IPAddress()), u"0.0.0.0");
}

TEST_F(DialogHelpersTest, EightBitTextsWidenByTheMultibyteConversion) {
  const char* texts[] = {"", "Kestrova VPN", "Grüße"};
  for (const char* text : texts) EXPECT_EQ(TStringToCString(TStringRef(text)).ToMultiByte(), text);
  EXPECT_EQ(TStringToCString(TStringRef("Grüße")).GetLength(), 5);
}

const mfc::DialogTemplate kPage{113, u"Kestrova VPN", 160, 150, 8, u"Arial", {{IDOK, mfc::ControlKind::DefaultButton, u"OK", 60, 120, 40, 14, 0}}};

class HeaderPage : public CDialog {
 public:
  HeaderPage() : CDialog(kPage) {}

 protected:
  void OnPaint() override {
    CPaintDC dc(this);
    PaintDialogHeader(&dc, u"Secure Connections");
  }
};

TEST(PaintDialogHeaderTest, PaintsTheBoldBlueTitleAndTheLineUnderIt) {
  mfc::HeadlessBackend backend;
  HeaderPage page;
  backend.User().Key(VK_RETURN);
  ASSERT_EQ(page.DoModal(), IDOK);

  using Kind = mfc::PaintOp::Kind;
  const auto& ops = backend.Paintings();
  std::vector<Kind> kinds;
  for (const auto& op : ops) kinds.push_back(op.kind);
  EXPECT_THAT(kinds, testing::ElementsAre(Kind::Begin, Kind::Font, Kind::TextColor, Kind::Text, Kind::Font, Kind::Pen, Kind::Line, Kind::Pen));
  ASSERT_EQ(ops.size(), 8u);
  EXPECT_EQ(ops[0].templateId, 113u);
  // A copy of the dialog's own font (8 points, Arial), bold.
  EXPECT_EQ(ops[1].font.lfWeight, FW_BOLD);
  EXPECT_EQ(ops[1].font.lfHeight, -11);
  EXPECT_EQ(ops[1].font.lfFaceName, u"Arial");
  EXPECT_EQ(ops[2].color, RGB(0, 0, 156));
  EXPECT_EQ(ops[3].text, u"Secure Connections");
  const RECT header{8, 0, mfc::HeadlessBackend::kScreen.x, 24};
  EXPECT_EQ(std::vector<LONG>({ops[3].rect.left, ops[3].rect.top, ops[3].rect.right, ops[3].rect.bottom}),
            std::vector<LONG>({header.left, header.top, header.right, header.bottom}));
  EXPECT_EQ(ops[3].format, DT_SINGLELINE | DT_VCENTER);
  EXPECT_EQ(ops[4].font.lfWeight, FW_NORMAL);  // the dialog's font again
  EXPECT_EQ(ops[5].color, RGB(0, 0, 0));
  EXPECT_EQ(ops[5].penStyle, PS_SOLID);
  EXPECT_EQ(ops[5].penWidth, 1);
  EXPECT_EQ(std::vector<LONG>({ops[6].from.x, ops[6].from.y, ops[6].to.x, ops[6].to.y}),
            std::vector<LONG>({0, 24, mfc::HeadlessBackend::kScreen.x, 24}));
}

}  // namespace
