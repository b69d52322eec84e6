// A protocol module over a radio whose channel table holds 2.4-GHz channels 1-13, an HT40 record of channel 6 and
// 5-GHz channels 36-52, 100 and a passive 149; the radio's other active BSSes and its multi-channel setting are
// chosen per test.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "p2p_test_support.h"
#include "umac/p2p/p2p_prot.h"

namespace p2ptest {

// HT20 records as the regulatory layer builds them.
constexpr uint32_t k2g = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20;
constexpr uint32_t k5g = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20;

// Another BSS of the radio: a ready vap with its bss node on a channel of the given frequency.
struct OtherBss {
  ieee80211_vap vap{};
  ieee80211_node bss{};
  ieee80211_channel chan{};
};

class P2pProtFixture : public P2pTest {
 protected:
  void SetUp() override {
    P2pTest::SetUp();
    ic_ = std::make_unique<ieee80211_radio>();
    ic_->ic_osdev = &osdev_;
    NdisAllocateSpinLock(&ic_->ic_vap_lock);
    vap_.iv_ic = ic_.get();
    memcpy(ic_->ic_country.iso, "US ", 3);
    // Table order is not channel order: the local list still comes out sorted.
    for (uint8_t ch : {13, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) Add(2407 + 5 * ch, k2g, 0, ch);
    Add(2437, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40PLUS, 0, 6);
    Add(5180, k5g, 0, 36);
    Add(5200, k5g, 0, 40);
    Add(5220, k5g, 0, 44);
    Add(5240, k5g | IEEE80211_CHAN_DFS, 0, 48);
    Add(5260, k5g | IEEE80211_CHAN_DFS, 0, 52);
    Add(5745, k5g, IEEE80211_CHAN_EXT_PASSIVE, 149);
    Add(5500, k5g, 0, 100);
    ieee80211_chan_init(ic_.get(), 0);
    ic_->WfdPreferredBand = 0;
    ic_->WfdPreferred2GPhyMode = 2;  // 11NG HT20
    ic_->WfdPreferred2GOpChan = 6;
    prot_.p2p_handle = reinterpret_cast<ieee80211_p2p*>(&dummy_);
    prot_.ic = ic_.get();
    prot_.vap = &vap_;
    prot_.osdev = &osdev_;
    prot_.disallowed_chans[0] = 11;
    prot_.num_disallowed_chans = 1;
  }
  void TearDown() override {
    OtherBsses({});
    NdisFreeSpinLock(&ic_->ic_vap_lock);
    P2pTest::TearDown();
  }
  void Add(uint16_t freq, uint32_t flags, uint8_t ext, uint8_t ieee) {
    ieee80211_channel& c = ic_->ic_channels[ic_->ic_channel_count++];
    c.ic_freq = freq;
    c.ic_flags = flags;
    c.ic_extflags = ext;
    c.ic_ieee = ieee;
  }
  ieee80211_channel* Chan(uint8_t ieee) {
    for (uint32_t i = 0; i < ic_->ic_channel_count; i++) {
      if (ic_->ic_channels[i].ic_ieee == ieee) return &ic_->ic_channels[i];
    }
    return nullptr;
  }
  // The radio's other active BSSes, on these frequencies, in the radio's vap list.
  void OtherBsses(const std::vector<uint32_t>& freqs) {
    ic_->ic_vap_list.tqh_first = nullptr;
    others_.clear();
    ieee80211_vap** link = &ic_->ic_vap_list.tqh_first;
    for (uint32_t freq : freqs) {
      auto o = std::make_unique<OtherBss>();
      o->chan.ic_freq = static_cast<USHORT>(freq);
      o->vap.iv_ic = ic_.get();
      o->vap.iv_flags_ext2 = IEEE80211_FEXT2_VAP_READY;
      o->vap.iv_bsschan = &o->chan;
      o->vap.iv_bss = &o->bss;
      o->bss.ni_vap = &o->vap;
      o->bss.ni_refcnt = 1;  // the vap's
      *link = &o->vap;
      link = &o->vap.iv_next;
      others_.push_back(std::move(o));
    }
    ic_->ic_vap_list.tqh_last = link;
  }
  // The radio's multi-channel override pair (device parameters 17 and 9): the radio's own device parameter 20
  // always reads 0.
  void MultiChannel(uint32_t on) {
    ic_->ic_radio_flags_ext2.set(IEEE80211_FEXT2_DEVPARAM17);
    if (on) {
      ic_->ic_radio_flags_ext2.set(IEEE80211_FEXT2_DEVPARAM9);
    } else {
      ic_->ic_radio_flags_ext2.clear(IEEE80211_FEXT2_DEVPARAM9);
    }
  }

  int dummy_ = 0;
  NIC_DEV osdev_{};
  std::unique_ptr<ieee80211_radio> ic_;
  std::vector<std::unique_ptr<OtherBss>> others_;
  ieee80211_p2p_prot prot_{};
};

}  // namespace p2ptest
