// The vap's bss node is read on the receive, send and completion paths while another thread replaces it (a
// reset or a join): every reader takes it through the node table, so none reads a pointer being rewritten or a
// node going away.
#include <thread>

#include "platform/kernel/sim_control.h"
#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "umac/mgmt/rx_input.h"
#include "umac/mgmt/wme.h"

namespace {

struct BssReference : StackStandin {};

TEST_F(BssReference, ReadersRaceAResetOfTheBssNode) {
  vap.iv_opmode = IEEE80211_M_STA;
  vap.iv_debug = 0;
  ic.ic_radio_caps |= IEEE80211_C_WMM;
  ieee80211_ref_node(&bss);  // the vap's own reference, which the first reset drops
  constexpr int kRounds = 200;
  vk::kernel::Thread resetter([this] {
    for (int i = 0; i < kRounds; ++i) ASSERT_EQ(ieee80211_reset_bss(&vap), STATUS_SUCCESS);
  });
  const Bytes beacon = hex("8000 0000 ffffffffffff 020000000077 020000000077 0000 0000000000000000 6400 0104 0000");
  const UCHAR bc[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const UCHAR body[2] = {4, 9};
  UCHAR rsn[64];
  for (int i = 0; i < kRounds; ++i) {
    ieee80211_input_all(&ic, rx(beacon), nullptr);  // through the bss node of each vap
    ieee80211_setup_rsn_ie(&vap, rsn);              // the bss node's group cipher and capabilities
    ieee80211_wme_updateparams(&vap);               // whether the BSS does QoS
    // To the bss node, completed at once: the completion compares the frame with the bss node's BSSID.
    ieee80211_vap_send_action_frame(&vap, bc, vap.iv_myaddr, nullptr, body, sizeof(body), nullptr, nullptr);
  }
  {
    vk::kernel::ExternalWaitScope joining;
    resetter.join();
  }
  EXPECT_EQ(sent.size(), (size_t)kRounds);
  EXPECT_EQ(bss.ni_refcnt, 1);  // the world's own: every reader and the resets gave theirs back
  ieee80211_vap_release_bss_node(&vap);
}

}  // namespace
