// seam: filled by the beacon template and the station's channel switch of 802.11 management (see beacon.h). The
// stand-in beacon is what an access point needs to be seen on the air: header, timestamp, interval, capability,
// SSID, supported rates, DS parameters and a TIM of a five-byte bitmap (an IBSS parameter set for an IBSS vap). It
// answers the per-beacon update with a fresh sequence number and the multicast bit of the TIM.
#include <cstring>

#include "core/seam_recorder.h"
#include "umac/core/channel.h"
#include "umac/mgmt/beacon.h"

namespace {

constexpr ULONG kBeaconSize = 2500;
constexpr ULONG kHdrLen = 24;

UCHAR* Element(UCHAR* at, UCHAR id, const UCHAR* body, UCHAR len) {
  at[0] = id;
  at[1] = len;
  if (len != 0) std::memcpy(at + 2, body, len);
  return at + 2 + len;
}

void Header(UCHAR* wh, UCHAR fc0, ieee80211_vap* vap, ieee80211_node* ni) {
  std::memset(wh, 0, kHdrLen);
  wh[0] = fc0;
  std::memcpy(wh + 4, vap->iv_ic->ic_broadcast, 6);
  std::memcpy(wh + 10, vap->iv_myaddr, 6);
  std::memcpy(wh + 16, ni->ni_bssid, 6);
}

// Timestamp, interval, capability, SSID, rates, DS parameters: where the fixed part and the common elements end.
UCHAR* CommonBody(UCHAR* at, ieee80211_vap* vap, ieee80211_node* ni, ieee80211_beacon_offsets* bo) {
  std::memset(at, 0, 8);
  const USHORT interval = ni->ni_intval != 0 ? ni->ni_intval : 100;
  std::memcpy(at + 8, &interval, 2);
  USHORT caps = vap->iv_opmode == IEEE80211_M_IBSS ? 0x0002 : 0x0001;
  if (vap->iv_flags & IEEE80211_F_PRIVACY) caps |= 0x0010;
  std::memcpy(at + 10, &caps, 2);
  if (bo != nullptr) bo->bo_caps = at + 10;
  at += 12;
  at = Element(at, 0, ni->ni_essid, ni->ni_esslen <= 32 ? ni->ni_esslen : 32);
  const UCHAR nrates = ni->ni_rates.rs_nrates < 8 ? ni->ni_rates.rs_nrates : 8;
  static const UCHAR kDefaultRates[] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
  at = nrates != 0 ? Element(at, 1, ni->ni_rates.rs_rates, nrates) : Element(at, 1, kDefaultRates, 8);
  const UCHAR chan = ieee80211_chan_is_real(vap->iv_bsschan) ? (UCHAR)vap->iv_bsschan->ic_ieee : 0;
  return Element(at, 3, &chan, 1);
}

}  // namespace

mgmt_buf* ieee80211_beacon_alloc(ieee80211_node* ni, ieee80211_beacon_offsets* bo) {
  MpSeamCall("ieee80211_beacon_alloc", 0);
  ieee80211_vap* vap = ni->ni_vap;
  mgmt_buf* buf = mgmt_buf_alloc_dma(vap->iv_ic, 0, kBeaconSize);
  if (buf == nullptr) return nullptr;
  std::memset(bo, 0, sizeof(*bo));
  Header(buf->data, MGMT_FC0_BEACON, vap, ni);
  UCHAR* at = CommonBody(buf->data + kHdrLen, vap, ni, bo);
  if (vap->iv_opmode == IEEE80211_M_IBSS) {
    static const UCHAR kAtim[2] = {0, 0};
    at = Element(at, 6, kAtim, 2);
  } else {
    bo->bo_tim = at;
    // DTIM count, period, bitmap control, bitmap
    const UCHAR tim[8] = {0, (UCHAR)(vap->iv_dtim_period != 0 ? vap->iv_dtim_period : 1), 0, 0, 0, 0, 0, 0};
    at = Element(at, 5, tim, 8);
    bo->bo_tim_len = 5;
  }
  bo->bo_tim_trailer = at;
  bo->bo_tim_trailerlen = 0;
  buf->len = (ULONG)(at - buf->data);
  if (vap->iv_opmode == IEEE80211_M_HOSTAP) store_beacon_frame(vap, buf->data, buf->len);
  buf->ni = ieee80211_ref_node(ni);
  return buf;
}

int ieee80211_beacon_update(ieee80211_node* ni, ieee80211_beacon_offsets* bo, mgmt_buf* buf, int mcast) {
  MpSeamCall("ieee80211_beacon_update", 0);
  if (buf == nullptr) return -1;
  ieee80211_vap* vap = ni->ni_vap;
  if (ieee80211_is_beacon_suppressed(vap)) {
    DbgPrint("Skip Tx beacon during to suspend.\n");
    return -1;
  }
  // Beacons use sequence numbers 256..4095.
  if ((ni->ni_txseq & 0x0FFF) < 256) ni->ni_txseq = 256;
  const USHORT seq = (USHORT)((ni->ni_txseq & 0x0FFF) << 4);
  std::memcpy(buf->data + 22, &seq, 2);
  ni->ni_txseq++;
  bool changed = false;
  if (vap->iv_bcn_intvl_changed) {
    std::memcpy(buf->data + kHdrLen + 8, &ni->ni_intval, 2);
    vap->iv_bcn_intvl_changed = 0;
    changed = true;
  }
  const int tim = ieee80211_beacon_update_tim(vap, bo, buf, mcast);
  if (tim < 0) return -1;
  if ((changed || tim > 0) && vap->iv_opmode == IEEE80211_M_HOSTAP) store_beacon_frame(vap, buf->data, buf->len);
  return tim;
}

mgmt_buf* ieee80211_prob_resp_alloc(ieee80211_node* ni) {
  MpSeamCall("ieee80211_prob_resp_alloc", 0);
  ieee80211_vap* vap = ni->ni_vap;
  mgmt_buf* buf = mgmt_buf_alloc_dma(vap->iv_ic, 0, kBeaconSize);
  if (buf == nullptr) return nullptr;
  Header(buf->data, MGMT_FC0_PROBE_RESP, vap, ni);
  buf->data[1] = 0x02;
  buf->len = kHdrLen;
  buf->ni = ieee80211_ref_node(ni);
  return buf;
}

int ieee80211_prb_template_update(ieee80211_node* ni, ULONG* info, mgmt_buf* buf) {
  MpSeamCall("ieee80211_prb_template_update", 0);
  if (buf == nullptr || ni->ni_vap == nullptr) return -1;
  std::memset(buf->data + 4, 0, 6);
  UCHAR* at = CommonBody(buf->data + kHdrLen, ni->ni_vap, ni, nullptr);
  buf->len = (ULONG)(at - buf->data);
  if (info != nullptr) info[0] = info[1] = 0;
  return 0;
}

int ieee80211_vap_chanswitch(ieee80211_vap* vap, ieee80211_channel* chan) {
  MpSeamCall("ieee80211_vap_chanswitch", 0);
  vap->iv_chanswitch_target = chan;
  return 0;
}

// The stack's template refreshes reach the offload layer through the radio's slots (the P2P beacon parameter is 0
// until the P2P engine supplies it).
void ieee80211_beacon_template_update(ieee80211_node* ni) {
  ieee80211_radio* ic = ni != nullptr ? ni->ni_ic : nullptr;
  if (ic != nullptr && ic->ic_beacon_template_update != nullptr) ic->ic_beacon_template_update(ni, 0);
}

void ieee80211_prb_rsp_template_update(ieee80211_node* ni) {
  ieee80211_radio* ic = ni != nullptr ? ni->ni_ic : nullptr;
  if (ic != nullptr && ic->ic_prb_rsp_template_update != nullptr) ic->ic_prb_rsp_template_update(ni);
}
