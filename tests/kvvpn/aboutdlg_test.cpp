// The About box and the connection statistics under a scripted user, with the engine's totals
// from a stand-in source.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aygshell/aygshell.h"
#include "kvvpn/aboutdlg.h"
#include "kvvpn/mainresource.h"
#include "mfc/headless.h"

namespace {

EngineStatistics g_totals{};
int g_reads = 0;
int ReadTotals(EngineStatistics* statistics) {
  ++g_reads;
  *statistics = g_totals;
  return 0;
}

std::vector<std::u16string> Fields(CDialog& d) {
  std::vector<std::u16string> shown;
  for (int id : {IDC_UNSECURE_INCOMING, IDC_UNSECURE_OUTGOING, IDC_SECURE_INCOMING, IDC_SECURE_OUTGOING})
    shown.push_back(d.GetDlgItem(id)->GetWindowText().str());
  return shown;
}

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    aygshell::ResetShell();
    g_totals = EngineStatistics{};
    g_reads = 0;
    SetEngineStatisticsSource(&ReadTotals);
  }
  void TearDown() override { SetEngineStatisticsSource(nullptr); }
  mfc::HeadlessBackend backend_;
};

TEST_F(StatisticsTest, FieldsResetReopeningAndTotalsBelowTheBaseline) {
  using V = std::vector<std::u16string>;
  g_totals = {10, 20, 30, 40};  // unsecure in, secure in, unsecure out, secure out
  auto& user = backend_.User();
  user.Look([](CDialog& d) {
        EXPECT_EQ(Fields(d), (V{u"10", u"30", u"20", u"40"})) << "the engine's totals on opening";
        EXPECT_NE(d.GetStyle() & WS_MAXIMIZEBOX, 0u);
      })
      .Look([](CDialog&) { g_totals = {15, 20, 31, 40}; })
      .Wait(1000)
      .Look([](CDialog& d) { EXPECT_EQ(Fields(d), (V{u"15", u"31", u"20", u"40"})) << "refreshed each second"; })
      .Click(IDC_STATISTICS_RESET)
      .Look([](CDialog& d) { EXPECT_EQ(Fields(d), (V{u"0", u"0", u"0", u"0"})); })
      .Look([](CDialog&) { g_totals = {15 + 5000000000ull, 22, 31, 40}; })
      .Wait(1000)
      .Look([](CDialog& d) {
        // The whole 64-bit difference, not its low 32 bits as a signed number.
        EXPECT_EQ(Fields(d), (V{u"5000000000", u"0", u"2", u"0"}));
      })
      .Look([](CDialog&) { g_totals = {3, 1, 2, 4}; })  // the engine started again
      .Wait(1000)
      .Look([](CDialog& d) { EXPECT_EQ(Fields(d), (V{u"3", u"2", u"1", u"4"})) << "a total below the baseline shows itself"; })
      .Click(IDC_STATISTICS_OK);
  {
    CStatisticsDlg dialog;
    EXPECT_EQ(dialog.DoModal(), IDOK);
  }
  // Reopened: the baseline starts again from zero.
  g_totals = {100, 200, 300, 400};
  user.Look([](CDialog& d) { EXPECT_EQ(Fields(d), (V{u"100", u"300", u"200", u"400"})); }).Help().Click(IDC_STATISTICS_OK);
  CStatisticsDlg again;
  again.DoModal();
  bool help = false;
  for (const auto& seen : backend_.Record(mfc::SeenKind::Shell))
    help = help || (seen.shell == mfc::ShellEvent::HelpTopic && seen.text.find(u"#Statistics") != std::u16string::npos);
  EXPECT_TRUE(help);
  EXPECT_TRUE(backend_.Record(mfc::SeenKind::Refused).empty());
}

TEST_F(StatisticsTest, NoEngineContextShowsZeros) {
  backend_.User().Look([](CDialog& d) { EXPECT_EQ(Fields(d), std::vector<std::u16string>(4, u"0")); }).Click(IDC_STATISTICS_OK);
  SetEngineStatisticsSource(nullptr);  // the real sum over the engine's contexts: none here
  CStatisticsDlg dialog;
  dialog.DoModal();
}

TEST(StatisticsDifferenceTest, UnsignedDifferenceOrTheTotalItself) {
  struct Case {
    std::uint64_t total, baseline, shown;
  };
  const Case cases[] = {
      {10, 3, 7}, {3, 10, 3}, {0x80000000ull, 0, 0x80000000ull}, {~0ull, 1, ~0ull - 1}, {5, 5, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(StatisticsDifference(c.total, c.baseline), c.shown) << c.total << " " << c.baseline;
}

TEST(AboutTest, ShowsTheRelease) {
  mfc::HeadlessBackend backend;
  backend.User()
      .Look([](CDialog& d) {
        EXPECT_EQ(d.GetDlgItem(IDC_STATIC_RELEASE)->GetWindowText().str(), u"Release v2.3.0, Build 193");
        EXPECT_EQ(d.Text(), u"About Kestrova VPN");
      })
      .Click(IDC_ABOUT_OK);
  CAboutDlg dialog;
  EXPECT_EQ(dialog.DoModal(), IDOK);
  std::u16string header;
  for (const auto& op : backend.Paintings())
    if (op.kind == mfc::PaintOp::Kind::Text && header.empty()) header = op.text;
  EXPECT_EQ(header, u"About");
}

}  // namespace
