// Management notes go through the vap printer: gated by the vap's debug categories, with the caller as prefix.
#include "platform/kernel/sim_control.h"
#include "tests/umac/mgmt/mgmt_fixture.h"
#include "umac/core/debug_print.h"

namespace {

using Notes = MgmtFixture;

TEST_F(Notes, GoToTheVapPrinterOnlyWhenTheirCategoryIsOn) {
  vap.iv_unit = 5;
  vap.iv_debug = 0;
  mgmt_note(&vap, IEEE80211_MSG_WME, "category off\n");
  EXPECT_EQ(DebugLinesWith("category off"), 0);

  vap.iv_debug = 1ULL << IEEE80211_MSG_WME;
  mgmt_note(&vap, IEEE80211_MSG_WME, "kept %s\n", "line");
  EXPECT_EQ(note(), "kept line\n");
  EXPECT_EQ(DebugLinesWith("IEEE-WME: TestBody: vap-5: kept line"), 1);
  mgmt_note(&vap, IEEE80211_MSG_ACL, "other category\n");
  EXPECT_EQ(DebugLinesWith("other category"), 0);
  mgmt_note(nullptr, IEEE80211_MSG_WME, "no vap\n");
  EXPECT_EQ(DebugLinesWith("no vap"), 0);
}

}  // namespace
