// A node's maximum PHY rate, and the receive path's reports counted into the vap's and the radio's statistics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "offload/ol_firmware.h"
#include "offload/ol_vap.h"
#include "tests/core/debug_settings_guard.h"
#include "platform/kernel/sim_control.h"
#include "umac/core/channel.h"

namespace {

class NodeRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    MpSetDebugLevel(2);
    MpSetDebugBypassEtw(1);
    scn = (ol_cvn_softc*)std::calloc(1, sizeof(ol_cvn_softc));
    std::memset(scn->vdev_map, OL_VDEV_ID_NONE, sizeof(scn->vdev_map));  // free, as the softc's allocation leaves it
    ic = &scn->radio;
    NdisAllocateSpinLock(&scn->scn_lock);
    NdisAllocateSpinLock(&ic->ic_vap_lock);
    ic->ic_vap_list.tqh_last = &ic->ic_vap_list.tqh_first;
    for (ULONG i = 0; i < 2; i++) {
      cvn_vap* cv = &vaps[i];
      cv->cvn_scn = scn;
      cv->vdev_id = (UCHAR)i;
      cv->ready = 1;
      cv->iv.iv_ic = ic;
      cv->iv.iv_unit = i;
      cv->iv.iv_opmode = i == 0 ? IEEE80211_M_STA : IEEE80211_M_HOSTAP;
      cv->iv.iv_myaddr[5] = (UCHAR)(0x10 + i);
      scn->vap_by_vdev[i] = cv;
      cv->iv.iv_prev = ic->ic_vap_list.tqh_last;
      *ic->ic_vap_list.tqh_last = &cv->iv;
      ic->ic_vap_list.tqh_last = &cv->iv.iv_next;
    }
    node.ni.ni_vap = &vaps[0].iv;
    node.ni.ni_ic = ic;
  }
  void TearDown() override {
    NdisFreeSpinLock(&scn->scn_lock);
    NdisFreeSpinLock(&ic->ic_vap_lock);
    std::free(scn);
  }
  ol_cvn_softc* scn = nullptr;
  ieee80211_radio* ic = nullptr;
  cvn_vap vaps[2] = {};
  cvn_node node = {};
  ieee80211_channel vht80 = {};  // the vaps' BSS channel where a test needs one
  DebugSettingsGuard settings_;  // the global debug settings, restored after each test
};

TEST_F(NodeRecordsTest, MaximumPhyRateByFixedRateModeStreamsAndGuardInterval) {
  ieee80211_vap* vap = &vaps[0].iv;
  vht80.ic_freq = 5180;
  vht80.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80;
  ASSERT_EQ(ieee80211_chan2mode(&vht80), (ULONG)IEEE80211_MODE_11AC_VHT80);
  vap->iv_bsschan = &vht80;
  struct Case {
    ULONG mode;      // the vap's fixed-rate mode
    UCHAR rate;      // its fixed-rate value
    UCHAR chwidth;   // the vap's channel width
    bool vap_sgi;
    UCHAR streams;   // the node's
    ULONG width;     // the node's channel width
    USHORT htcap;
    ULONG expected;
  };
  const Case cases[] = {
      {1, 7, 0, false, 1, 0, 0, 65000},        // HT MCS 7, one stream
      {1, 7, 0, true, 1, 0, 0, 72222},         // with short GI
      {0, 0, 0, false, 2, 2, 1u << 5, 866700}, // VHT80, two streams, the node's short GI
      {0, 0, 0, false, 2, 2, 0, 780000},
      {0, 0, 0, false, 4, 2, 0, 0},            // more than three streams
      {0, 0, 0, false, 0, 2, 0, 0},
      {2, 0x0C, 0, false, 1, 0, 0, 54000},     // legacy 54 Mbit/s
      {2, 0x55, 0, false, 1, 0, 0, 6500},      // an unknown legacy code: MCS 0 of one stream
      {1, 15, 1, false, 1, 0, 0, 270000},      // HT MCS 7 of two streams at 40 MHz
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    vap->iv_fixed_rate_mode = c.mode;
    vap->iv_fixed_rate = c.rate;
    vap->iv_chwidth = c.chwidth;
    vap->iv_misc_flags = c.vap_sgi ? IEEE80211_MISC_SHORT_GI : 0;
    node.ni.ni_streams = c.streams;
    node.ni.ni_chwidth = c.width;
    node.ni.ni_htcap = c.htcap;
    EXPECT_EQ(ol_cvn_node_get_maxphyrate(ic, &node.ni), c.expected);
  }
}

TEST_F(NodeRecordsTest, ReceiveErrorsCountIntoTheRecordsTheirTypesName) {
  ULONGLONG* uc = vaps[0].iv.iv_rx_stats[IEEE80211_RXS_UNICAST];
  ULONGLONG* mc = vaps[0].iv.iv_rx_stats[IEEE80211_RXS_MULTICAST];
  const ULONGLONG* block = scn->vap_rx_stats[0];
  ol_rx_err_stats(scn, 0, 5, 7, 0);  // decrypt error on a WAPI peer
  EXPECT_EQ(uc[13], 1u);
  EXPECT_EQ(uc[23], 1u);
  EXPECT_EQ(uc[25], 1u);
  EXPECT_EQ(uc[18], 0u);
  ol_rx_err_stats(scn, 0, 12, 4, 0);  // only the radio's block counter 9
  EXPECT_EQ(block[9], 1u);
  EXPECT_EQ(uc[25], 1u);
  ol_rx_err_stats(scn, 0, 255, 0, 1);  // delivered on an open network, multicast
  EXPECT_EQ(mc[1], 1u);
  EXPECT_EQ(mc[5], 1u);
  EXPECT_EQ(mc[12], 0u);
  EXPECT_EQ(block[7], 1u);
  EXPECT_EQ(block[8], 1u);
  ol_rx_err_stats(scn, 0, 1, 11, 0);  // replay on the excluded security type: no counter 13
  EXPECT_EQ(uc[13], 1u);
  EXPECT_EQ(uc[25], 2u);
  ol_rx_err_stats(scn, 9, 5, 7, 0);  // an unknown vdev: nothing
  EXPECT_EQ(uc[25], 2u);
  ol_rx_err_stats(scn, OL_VDEV_MAP_COUNT, 5, 7, 0);  // past the vdev table
  ol_rx_err_stats(scn, 0xFFFFFFFF, 5, 7, 0);
  vaps[0].ready = 0;  // on its way out (or not yet created): its statistics are not touched
  ol_rx_err_stats(scn, 0, 5, 7, 0);
  ol_rx_err_stats(scn, 0, 12, 4, 0);
  vaps[0].ready = 1;
  EXPECT_EQ(uc[25], 2u);
  EXPECT_EQ(block[9], 1u);
  // A group-addressed data frame counts once on each station vap and on no access point; a unicast one on the vap
  // it is addressed to.
  UCHAR wh[24] = {0x08, 0};
  std::memset(wh + 4, 0xFF, 6);
  ol_rx_update_peer_counters(ic, wh, 2);
  EXPECT_EQ(mc[11], 1u);
  EXPECT_EQ(vaps[1].iv.iv_rx_stats[IEEE80211_RXS_MULTICAST][11], 0u);
  std::memcpy(wh + 4, vaps[1].iv.iv_myaddr, 6);
  ol_rx_update_peer_counters(ic, wh, 2);
  ol_rx_update_peer_counters(ic, wh, 0);  // not a data frame
  ol_rx_update_peer_counters(ic, nullptr, 2);
  EXPECT_EQ(vaps[1].iv.iv_rx_stats[IEEE80211_RXS_UNICAST][11], 1u);
  // Management transmit completions with the flag count in the radio's block 17.
  ol_cvn_mgmt_tx_status_count(scn, 1, 1);
  ol_cvn_mgmt_tx_status_count(scn, 1, 0);
  EXPECT_EQ(scn->vap_rx_stats[1][17], 1u);
}

TEST_F(NodeRecordsTest, VapAddressSlotsFromTheStationAddressOrTheMacList) {
  const UCHAR station[6] = {0x00, 0x03, 0x7F, 0x12, 0x34, 0x56};
  std::memcpy(ic->ic_myaddr, station, 6);
  std::memcpy(scn->hw_addr, station, 6);
  // Fewer than five listed addresses: the slot lives in bits 4-6 of a locally administered first byte.
  UCHAR mac[6];
  std::memcpy(mac, station, 6);
  ol_cvn_set_vap_id(ic, mac, 3);
  EXPECT_EQ(mac[0], 0x22);
  EXPECT_EQ(ol_cvn_get_vap_id(ic, mac), 3u);
  EXPECT_EQ(ol_cvn_get_vap_id(ic, station), 0u);
  // Handing out addresses: an all-zero request takes the lowest free slot (slot 0 is the vaps' own).
  UCHAR asked[6] = {};
  EXPECT_EQ(ol_cvn_vap_alloc_macaddr(ic, asked), 0u);
  EXPECT_EQ(ol_cvn_get_vap_id(ic, asked), 1u);
  EXPECT_EQ(scn->vap_mac_mask, 0x2u);
  EXPECT_EQ(ol_cvn_vap_alloc_macaddr(ic, asked), 0xFFFFFFFFu);  // already handed out
  UCHAR foreign[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(ol_cvn_vap_alloc_macaddr(ic, foreign), 0xFFFFFFFFu);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("Invalid mac address requested"));
  for (int i = 2; i < 8; i++) {
    UCHAR next[6] = {};
    EXPECT_EQ(ol_cvn_vap_alloc_macaddr(ic, next), 0u);
  }
  UCHAR none[6] = {};
  EXPECT_EQ(ol_cvn_vap_alloc_macaddr(ic, none), 0xFFFFFFFFu);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("No more free slots left"));
  // Slot 1 is the P2P device's address and is never given back; a slot not handed out is refused.
  EXPECT_EQ(ol_cvn_vap_free_macaddr(ic, asked), 0xFFFFFFFFu);
  UCHAR slot3[6];
  std::memcpy(slot3, station, 6);
  ol_cvn_set_vap_id(ic, slot3, 3);
  EXPECT_EQ(ol_cvn_vap_free_macaddr(ic, slot3), 0u);
  EXPECT_EQ(ol_cvn_vap_free_macaddr(ic, slot3), 0xFFFFFFFFu);
  // With five listed addresses the list decides, both ways.
  scn->mac_count = OL_MAC_LIST_COUNT;
  for (UCHAR i = 0; i < OL_MAC_LIST_COUNT; i++) {
    std::memcpy(scn->mac_list[i], station, 6);
    scn->mac_list[i][5] = (UCHAR)(0xA0 + i);
  }
  for (ULONG slot = 0; slot < OL_MAC_LIST_COUNT; slot++) {
    UCHAR m[6] = {};
    ol_cvn_set_vap_id(ic, m, slot);
    EXPECT_EQ(m[5], 0xA0 + slot);
    EXPECT_EQ(ol_cvn_get_vap_id(ic, m), slot);
  }
}

// With the five-address list built, every address handed out is one of the list's and maps back to the slot whose
// bit it took: a slot past the list would get an address computed from the station's, which can be a listed address
// of another slot (two vaps on one address, and giving it back would clear the other slot's bit).
TEST_F(NodeRecordsTest, FreshAddressesComeOnlyFromTheMacListOnceItIsBuilt) {
  for (UCHAR first : {0x00, 0x10, 0x20, 0x40, 0x70, 0x8C}) {
    SCOPED_TRACE(first);
    const UCHAR station[6] = {first, 0x03, 0x7F, 0x12, 0x34, 0x56};
    std::memcpy(ic->ic_myaddr, station, 6);
    std::memcpy(scn->hw_addr, station, 6);
    scn->mac_count = 0;
    scn->vap_mac_mask = 0;
    ol_cvn_create_mac_slots(scn);
    ASSERT_EQ(scn->mac_count, OL_MAC_LIST_COUNT);
    UCHAR handed[OL_VAP_SLOTS][6] = {};
    ULONG count = 0;
    for (; count < OL_VAP_SLOTS; count++) {
      UCHAR* mac = handed[count];
      const ULONG before = scn->vap_mac_mask;
      if (ol_cvn_vap_alloc_macaddr(ic, mac) != 0) break;
      const ULONG slot = ol_cvn_get_vap_id(ic, mac);
      ASSERT_LT(slot, OL_MAC_LIST_COUNT);
      EXPECT_EQ(scn->vap_mac_mask, before | (1u << slot));
      for (ULONG j = 0; j < count; j++) EXPECT_NE(std::memcmp(handed[j], mac, 6), 0) << j << " and " << count;
    }
    // Slot 0 is held by the fixture's vaps: the four other listed addresses, then none.
    EXPECT_EQ(count, OL_MAC_LIST_COUNT - 1);
    EXPECT_EQ(scn->vap_mac_mask, 0x1Eu);
    // Giving one back clears its own bit only.
    EXPECT_EQ(ol_cvn_vap_free_macaddr(ic, handed[count - 1]), 0u);
    EXPECT_EQ(scn->vap_mac_mask, 0x1Eu & ~(1u << (OL_MAC_LIST_COUNT - 1)));
  }
}

}  // namespace
