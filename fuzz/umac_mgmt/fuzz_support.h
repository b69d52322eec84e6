// A radio, vap and node for the management fuzz targets, configured from the first input byte.
#pragma once

#include <cstring>

#include "umac/mgmt/ieee80211_ie.h"

namespace mgmtfuzz {

struct World {
  mgmt_radio ic{};
  mgmt_vap vap{};
  mgmt_node bss{};
  mgmt_node peer{};
  ieee80211_channel chan{};

  explicit World(UCHAR cfg) {
    chan.ic_ieee = (cfg & 1) ? 36 : 6;
    chan.ic_flags = (cfg & 1) ? (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80 | IEEE80211_CHAN_HT40PLUS)
                              : (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40MINUS);
    ic.ic_tx_streams = (UCHAR)(1 + ((cfg >> 1) & 3));
    ic.ic_rx_streams = (UCHAR)(1 + ((cfg >> 3) & 3));
    ic.ic_ht40_2g = ic.ic_ht40_5g = 1;
    ic.ic_sgi_enable = 3;
    ic.ic_phymode_caps = 0x1FFFFFFu;
    ic.ic_curchan = &chan;
    vap.ic = &ic;
    vap.iv_opmode = (cfg & 0x20) ? 6u : 1u;
    vap.iv_chwidth = 255;
    vap.iv_bsschan = &chan;
    vap.iv_bss = &bss;
    vap.iv_obss_on = (cfg >> 6) & 1;
    vap.iv_rx_stbc = vap.iv_tx_stbc = vap.iv_sgi80 = (cfg >> 7) & 1;
    bss.ni_vap = &vap;
    peer.ni_vap = &vap;
    peer.ni_nss = 1;
    NdisAllocateSpinLock(&vap.iv_lock);
  }
  ~World() { NdisFreeSpinLock(&vap.iv_lock); }
};

}  // namespace mgmtfuzz
