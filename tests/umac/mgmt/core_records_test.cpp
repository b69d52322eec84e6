// The management records against the core's: notes reach the core vap printer, and references on a management
// node pin its core node.
#include "platform/kernel/sim_control.h"
#include "tests/umac/mgmt/mgmt_fixture.h"
#include "core/log.h"
#include "umac/core/debug_print.h"
#include "umac/core/node.h"
#include "umac/core/vap.h"

namespace {

int lines_with(const std::string& fragment) {
  int n = 0;
  for (const auto& l : vk::kernel::DebugOutput())
    if (l.text.find(fragment) != std::string::npos) ++n;
  return n;
}

struct CoreRecords : MgmtFixture {
  ieee80211_vap core_vap{};
  ieee80211_node core_node{};
  ULONG saved_level = 0, saved_bypass = 0;
  void SetUp() override {
    MgmtFixture::SetUp();
    saved_level = MPGlobalDebugLevel;
    saved_bypass = DebugBypassETW;
    MPGlobalDebugLevel = 5;  // printer lines go to the debugger output the test reads
    DebugBypassETW = 1;
  }
  void TearDown() override {
    MPGlobalDebugLevel = saved_level;
    DebugBypassETW = saved_bypass;
    MgmtFixture::TearDown();
  }
};

TEST_F(CoreRecords, NotesGoToTheCoreVapPrinterWhenTheCategoryIsOn) {
  vk::kernel::ClearDebugOutput();
  mgmt_note(&vap, IEEE80211_MSG_WME, "no core vap %d\n", 1);
  EXPECT_EQ(note(), "no core vap 1\n");
  EXPECT_EQ(lines_with("no core vap"), 0);

  core_vap.iv_unit = 5;
  vap.vap = &core_vap;
  mgmt_note(&vap, IEEE80211_MSG_WME, "category off\n");
  EXPECT_EQ(lines_with("category off"), 0);

  core_vap.iv_debug = 1ULL << IEEE80211_MSG_WME;
  mgmt_note(&vap, IEEE80211_MSG_WME, "kept %s\n", "line");
  EXPECT_EQ(note(), "kept line\n");
  EXPECT_EQ(lines_with("IEEE-WME: TestBody: vap-5: kept line"), 1);
  mgmt_note(&vap, IEEE80211_MSG_ACL, "other category\n");
  EXPECT_EQ(lines_with("other category"), 0);
  EXPECT_EQ(vap.iv_notes, 4u);
}

TEST_F(CoreRecords, ManagementNodeReferencesPinTheCoreNode) {
  core_node.ni_refcnt = 1;
  peer.ni = &core_node;
  EXPECT_EQ(mgmt_node_ref(&peer), &peer);
  EXPECT_EQ(core_node.ni_refcnt, 2);
  EXPECT_EQ(peer.ni_refcnt, 2);
  mgmt_node_free(&peer);
  EXPECT_EQ(core_node.ni_refcnt, 1);
  EXPECT_EQ(peer.ni_refcnt, 1);
  // A management node without a core node counts on its own.
  EXPECT_EQ(mgmt_node_ref(&bss), &bss);
  EXPECT_EQ(bss.ni_refcnt, 2);
  mgmt_node_free(&bss);
  EXPECT_EQ(bss.ni_refcnt, 1);
  EXPECT_EQ(core_node.ni_refcnt, 1);
}

}  // namespace
