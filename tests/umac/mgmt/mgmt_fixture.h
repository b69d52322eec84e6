// A radio, an access-point or station vap and two nodes wired together for the management tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"

using Bytes = std::vector<UCHAR>;

inline Bytes hex(const char* s) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (const char* p = s; *p != 0;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back((UCHAR)(nib(p[0]) << 4 | nib(p[1])));
    p += 2;
  }
  return out;
}

inline Bytes span(const UCHAR* b, const UCHAR* e) { return Bytes(b, e); }

struct MgmtFixture : ::testing::Test {
  mgmt_radio ic{};
  mgmt_vap vap{};
  mgmt_node bss{};
  mgmt_node peer{};
  ieee80211_channel chan{};
  UCHAR frm[600]{};

  void SetUp() override {
    chan.ic_freq = 2437;
    chan.ic_ieee = 6;
    chan.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT20;
    ic.ic_tx_streams = 1;
    ic.ic_rx_streams = 1;
    ic.ic_curchan = &chan;
    vap.ic = &ic;
    vap.iv_opmode = MGMT_M_HOSTAP;
    vap.iv_chwidth = 255;
    vap.iv_bsschan = &chan;
    vap.iv_bss = &bss;
    vap.iv_flags = 0x2 | 0x10;
    NdisAllocateSpinLock(&vap.iv_lock);
    static const UCHAR kMy[6] = {0x02, 0, 0, 0, 0, 0x01};
    static const UCHAR kPeer[6] = {0x02, 0, 0, 0, 0, 0x02};
    std::memcpy(vap.iv_myaddr, kMy, 6);
    bss.ni_vap = &vap;
    std::memcpy(bss.ni_macaddr, kMy, 6);
    std::memcpy(bss.ni_bssid, kMy, 6);
    bss.ni_refcnt = 1;
    peer.ni_vap = &vap;
    std::memcpy(peer.ni_macaddr, kPeer, 6);
    std::memcpy(peer.ni_bssid, kMy, 6);
    peer.ni_refcnt = 1;
    peer.ni_in_table = 1;
  }
  void TearDown() override { NdisFreeSpinLock(&vap.iv_lock); }

  std::string note() const { return vap.iv_last_note; }
};
