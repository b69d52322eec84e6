// Node and peer offload: a node that carries traffic is also a data-path peer and a firmware peer; peer
// parameters, rate and RSSI answers, the maximum PHY rate, WDS entries and the firmware's kick-out event.
#include <cstdarg>
#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_vap.h"
#include "offload/wmi_unified.h"
#include "umac/core/channel.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/p2p/p2p_ie.h"

namespace {

ol_cvn_softc* NodeScn(ieee80211_node* ni) { return (ol_cvn_softc*)ni->ni_ic; }

// The count left, read under the lock: nodes of two vaps may be freed at once.
ULONG Uncount(ol_cvn_softc* scn) {
  NdisAcquireSpinLock(&scn->scn_lock);
  if (scn->peer_count != 0) scn->peer_count--;
  const ULONG left = scn->peer_count;
  NdisReleaseSpinLock(&scn->scn_lock);
  return left;
}

// Maximum rates per PHY mode 0..22: 1, 2 and 3 streams, each at long and short GI.
const ULONG kMaxRate[23][6] = {
    {0, 0, 0, 0, 0, 0},
    {54000, 54000, 54000, 54000, 54000, 54000},
    {11000, 11000, 11000, 11000, 11000, 11000},
    {54000, 54000, 54000, 54000, 54000, 54000},
    {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0},
    {65000, 72200, 130000, 144400, 195000, 216700}, {65000, 72200, 130000, 144400, 195000, 216700},
    {135000, 150000, 270000, 300000, 405000, 450000}, {135000, 150000, 270000, 300000, 405000, 450000},
    {135000, 150000, 270000, 300000, 405000, 450000}, {135000, 150000, 270000, 300000, 405000, 450000},
    {135000, 150000, 270000, 300000, 405000, 450000}, {135000, 150000, 270000, 300000, 405000, 450000},
    {78000, 86700, 156000, 173300, 260000, 288900},
    {180000, 200000, 360000, 400000, 540000, 600000}, {180000, 200000, 360000, 400000, 540000, 600000},
    {180000, 200000, 360000, 400000, 540000, 600000},
    {390000, 433300, 780000, 866700, 1170000, 1300000},
    {78000, 86700, 156000, 173300, 260000, 288900},
    {180000, 200000, 360000, 400000, 540000, 600000},
    {390000, 433300, 780000, 866700, 1170000, 1300000},
};
// Rate per stream in 250 kbit/s at long GI, by width (20, 40, 80 MHz) and MCS 0..9.
const USHORT kMcsRate[3][10] = {{26, 52, 78, 104, 156, 208, 234, 260, 312, 347},
                                {54, 108, 162, 216, 324, 432, 486, 540, 648, 720},
                                {117, 234, 351, 468, 702, 936, 1053, 1170, 1404, 1560}};
struct LegacyRate {
  UCHAR code;
  ULONG mbps;
};
const LegacyRate kLegacy[12] = {{0x1B, 1}, {0x1A, 2}, {0x19, 5},  {0x0B, 6},  {0x0F, 9},  {0x18, 11},
                                {0x0A, 12}, {0x0E, 18}, {0x09, 24}, {0x0D, 36}, {0x08, 48}, {0x0C, 54}};

LONG_PTR MaxPhyRateSlot(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  ieee80211_node* ni = va_arg(ap, ieee80211_node*);
  va_end(ap);
  return (LONG_PTR)ol_cvn_node_get_maxphyrate((ieee80211_radio*)ic, ni);
}
LONG_PTR AddWdsSlot(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  const UCHAR* wds = va_arg(ap, const UCHAR*);
  const UCHAR* peer = va_arg(ap, const UCHAR*);
  va_end(ap);
  if (wmi_unified_node_add_wds_entry(((ol_cvn_softc*)ic)->wmi_handle, wds, peer) != 0)
    OL_LOG("%s:Unable to add wds entry\n", "ol_cvn_node_add_wds_entry");
  return 0;
}
LONG_PTR DelWdsSlot(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  const UCHAR* wds = va_arg(ap, const UCHAR*);
  va_end(ap);
  if (wmi_unified_node_del_wds_entry(((ol_cvn_softc*)ic)->wmi_handle, wds) != 0)
    OL_LOG("%s:Unable to delete wds entry\n", "ol_cvn_node_del_wds_entry");
  return 0;
}
void UpdateCapsSlot(ieee80211_node* ni, ULONG selection) { ol_cvn_node_update(ni, selection); }
void DhcpSlot(ieee80211_node* ni) { ol_cvn_node_dhcp_update(ni, (ni->ni_flags & IEEE80211_NODE_DHCP) ? 1 : 0); }
int SetParamSlot(ieee80211_node* ni, ULONG enabled, ULONG dynamic, ULONG rate_change) {
  return ol_cvn_node_set_param(ni, enabled, dynamic, rate_change);
}
LONG GetRssiSlot(ieee80211_node* ni, LONG, ULONG flags) { return ol_cvn_node_getrssi(ni, flags); }

// Gives the node the vap's own peer when a node already stands for it on the vap's present vdev; whether it did.
bool ShareOwnPeer(ol_cvn_softc* scn, cvn_vap* cv, cvn_node* an) {
  NdisAcquireSpinLock(&scn->peer_lock);
  const bool shared = cv->own_peer != nullptr && cv->own_peer->vdev == cv->txrx_vdev;
  if (shared) {
    an->an_txrx_peer = cv->own_peer;
    an->an_vdev_life = cv->vdev_life;
    an->an_own_peer = 1;
    cv->own_peer_nodes++;
  }
  NdisReleaseSpinLock(&scn->peer_lock);
  return shared;
}

}  // namespace

ieee80211_node* ol_cvn_node_alloc(ieee80211_vap* vap, const UCHAR* mac, int temporary) {
  const char* fn = "ol_cvn_node_alloc";
  ol_cvn_softc* scn = ol_vap_scn(vap);
  cvn_vap* cv = ol_cvn_vap(vap);
  NdisAcquireSpinLock(&scn->scn_lock);
  scn->peer_count++;
  const bool over = scn->peer_count > scn->wlan_resource_config.num_peers;
  if (over) scn->peer_count--;
  NdisReleaseSpinLock(&scn->scn_lock);
  if (over) {
    OL_LOG("%s: the peer count exceeds the supported number %d\n", fn, scn->wlan_resource_config.num_peers);
    return nullptr;
  }
  auto* an = (cvn_node*)ieee80211_osdev_zalloc(scn->sc_osdev, sizeof(cvn_node));
  if (an == nullptr) {
    Uncount(scn);
    return nullptr;
  }
  an->ni.ni_vap = vap;
  const bool own = std::memcmp(mac, vap->iv_myaddr, IEEE80211_ADDR_LEN) == 0;
  if (temporary || (vap->iv_opmode == IEEE80211_M_STA && own) || vap->iv_opmode == IEEE80211_M_MONITOR ||
      cv->txrx_vdev == nullptr)
    return &an->ni;
  // A node under the vap's own address while another still stands for the own peer (a new own BSS is made before
  // the old one's node goes) shares that peer: the target refuses a second peer of an address on one vdev, and the
  // first node's deletion would otherwise take the only one.
  if (own && ShareOwnPeer(scn, cv, an)) {
    OL_LOG("%s: scn peer count %d. alloc ni, 0x%x. vap, 0x%x!\n", fn, scn->peer_count, (ULONG)(ULONG_PTR)an,
           (ULONG)(ULONG_PTR)vap);
    return &an->ni;
  }
  an->an_txrx_peer = ol_txrx_peer_attach(scn->txrx_pdev, cv->txrx_vdev, mac);
  bool failed = an->an_txrx_peer == nullptr;
  if (failed) {
    OL_LOG("%s : Unable to attach txrx peer\n", fn);
  } else if (wmi_unified_peer_create_send(scn->wmi_handle, mac, cv->vdev_id) != 0) {
    OL_LOG("%s : Unable to create peer in Target \n", fn);
    // The data-path peer goes with the node that could not become a firmware peer.
    ol_txrx_peer_detach(an->an_txrx_peer);
    failed = true;
  }
  if (failed) {
    ieee80211_osdev_free(scn->sc_osdev, an);
    Uncount(scn);
    return nullptr;
  }
  NdisAcquireSpinLock(&scn->peer_lock);
  an->an_vdev_life = cv->vdev_life;
  if (own) {
    an->an_own_peer = 1;
    cv->own_peer = an->an_txrx_peer;
    cv->own_peer_nodes = 1;
  }
  NdisReleaseSpinLock(&scn->peer_lock);
  if ((ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) && !(vap->iv_opmode != IEEE80211_M_IBSS && own))
    set_node_wep_keys(vap, mac);
  OL_LOG("%s: scn peer count %d. alloc ni, 0x%x. vap, 0x%x!\n", fn, scn->peer_count, (ULONG)(ULONG_PTR)an,
         (ULONG)(ULONG_PTR)vap);
  return &an->ni;
}

VOID ol_cvn_node_free(ieee80211_node* ni) {
  ol_cvn_softc* scn = NodeScn(ni);
  ieee80211_vap* vap = ni->ni_vap;
  if (scn->saved_node_free != nullptr) scn->saved_node_free(ni);
  const ULONG left = Uncount(scn);
  OL_LOG("%s: scn peer count %d. free ni, 0x%x. vap, 0x%x!\n", "ol_cvn_node_free", left,
         (ULONG)(ULONG_PTR)ni, (ULONG)(ULONG_PTR)vap);
}

VOID ol_cvn_node_cleanup(ieee80211_node* ni) {
  ol_cvn_softc* scn = NodeScn(ni);
  ieee80211_vap* vap = ni->ni_vap;
  cvn_node* an = ol_cvn_node(ni);
  if (vap != nullptr && vap->iv_opmode == IEEE80211_M_STA) {
    ni->ni_ext_flags &= (USHORT)~IEEE80211_NODE_UAPSD;
    ol_cvn_node_update(ni, 3);
    if ((scn->radio.ic_cap_flags & IEEE80211_CAP_OBSS_OFFLOAD) && (ni->ni_flags & IEEE80211_NODE_OBSS_SCAN))
      ol_cvn_disable_obss_scan_vap(vap);
  }
  ol_txrx_peer* peer = nullptr;
  bool stale = false;
  if (vap != nullptr) {
    cvn_vap* cv = ol_cvn_vap(vap);
    NdisAcquireSpinLock(&scn->peer_lock);
    peer = an->an_txrx_peer;
    an->an_txrx_peer = nullptr;
    // A node that outlived the vdev its peer was made on: the vdev's deletion took the own peer down already, and
    // the vap's present vdev may hold a peer of the same address that is not this node's.
    stale = peer != nullptr && an->an_vdev_life != cv->vdev_life;
    if (stale && an->an_own_peer) peer = nullptr;
    // The own peer goes with the last node standing for it.
    if (!stale && peer != nullptr && peer == cv->own_peer) {
      if (--cv->own_peer_nodes > 0)
        peer = nullptr;
      else
        cv->own_peer = nullptr;
    }
    NdisReleaseSpinLock(&scn->peer_lock);
  }
  if (peer != nullptr) {
    ol_txrx_peer_detach(peer);
    // A stale node's firmware peer went with (or was kept by) its deleted vdev: only the data path's part was left.
    if (stale)
      OL_LOG("%s: peer of a deleted vdev\n", "ol_cvn_node_cleanup");
    else if (wmi_unified_peer_delete_send(scn->wmi_handle, ni->ni_macaddr, ol_cvn_vap(vap)->vdev_id) != 0)
      OL_LOG("%s : Unable to Delete peer in Target \n", "ol_cvn_node_cleanup");
    // A station's group keys are held by its access point's peer in the target and go with it.
    if (vap->iv_opmode == IEEE80211_M_STA) ieee80211_crypto_vap_keys_dropped(vap);
  }
  if (scn->saved_node_cleanup != nullptr) scn->saved_node_cleanup(ni);
}

VOID ol_cvn_node_authorize(ieee80211_node* ni, int authorize) {
  ieee80211_vap* vap = ni->ni_vap;
  const ULONG auth = ni->ni_rsn.rsn_authmodeset;
  const int wps = ieee80211_wps_check_request_type(ni);
  const bool secured = wps != 0 || (auth & ((1u << 3) | (1u << 5) | (1u << 6) | (1u << 8))) != 0;
  const bool safe = (vap->iv_flags2 & (1u << 12)) != 0 || (ieee80211_vap_word(&vap->iv_flags_ext) & (1u << 22)) != 0;
  if (authorize && secured && !safe) {
    OL_LOG("%s:Can't authorize either IS_WPS:%d, IS_WAP:%d, IS_WAP2:%d, IS_8021X:%d, IS_WAI:%d, IS_SAFEMODE:%d\n",
           "ol_cvn_node_authorize", wps, (auth >> 5) & 1, (auth >> 6) & 1, (auth >> 3) & 1, (auth >> 8) & 1, 0);
    return;
  }
  if (wmi_unified_node_set_param(NodeScn(ni)->wmi_handle, ni->ni_macaddr, WMI_PEER_AUTHORIZE, authorize ? 1 : 0,
                                 ol_cvn_vap(vap)->vdev_id) != 0)
    OL_LOG("%s:Unable to authorize peer\n", "ol_cvn_node_authorize");
}

VOID ol_cvn_node_dhcp_update(ieee80211_node* ni, ULONG state) {
  if (wmi_unified_node_set_param(NodeScn(ni)->wmi_handle, ni->ni_macaddr, WMI_PEER_DHCP_STATE, state,
                                 ol_cvn_vap(ni->ni_vap)->vdev_id) != 0)
    OL_LOG("%s:Unable update peer dhcp status\n", "ol_cvn_node_dhcp_update");
}

int ol_cvn_node_set_param(ieee80211_node* ni, ULONG enabled, ULONG dynamic, ULONG) {
  // The firmware's state has no rate-change part: the rates go with the peer's association.
  const ULONG value = enabled ? 0 : (dynamic ? 2 : 1);
  return (int)wmi_unified_node_set_param(NodeScn(ni)->wmi_handle, ni->ni_macaddr, WMI_PEER_SMPS_STATE, value,
                                         ol_cvn_vap(ni->ni_vap)->vdev_id);
}

namespace {

void UpdatePeer(ieee80211_node* ni, ieee80211_vap* vap, ol_txrx_peer* peer, ULONG selection) {
  switch (selection) {
    case 2: {
      UCHAR qos = (ni->ni_flags & IEEE80211_NODE_QOS) ? 1 : 0;
      ol_txrx_peer_update(peer, &qos, 1);
      break;
    }
    case 3: {
      UCHAR mask = 0;
      if (ni->ni_ext_flags & IEEE80211_NODE_UAPSD) {
        const UCHAR f = vap->iv_uapsd;
        if (f & 0x1) mask |= 0xC0;
        if (f & 0x2) mask |= 0x30;
        if (f & 0x8) mask |= 0x09;
        if (f & 0x4) mask |= 0x06;
      }
      ol_txrx_peer_update(peer, &mask, 2);
      break;
    }
    case 4: {
      const ULONG auth = ni->ni_rsn.rsn_authmodeset, uc = ni->ni_rsn.rsn_ucastcipherset;
      ULONG sec = 0;
      if ((auth & (1u << IEEE80211_AUTH_OPEN)) == 0) {
        if (uc & (1u << IEEE80211_CIPHER_WEP))
          sec = 1;
        else if (uc & (1u << IEEE80211_CIPHER_TKIP))
          sec = 4;
        else if (uc & (1u << IEEE80211_CIPHER_AES_CCM))
          sec = 6;
        else if (auth & (1u << IEEE80211_AUTH_WAPI))
          sec = 7;
      }
      ol_txrx_peer_update(peer, &sec, 3);
      break;
    }
    default:
      OL_LOG("ERROR,unrecognized parameter selection %x\n", selection);
  }
}

}  // namespace

ol_txrx_peer* ol_cvn_node_peer_locked(ieee80211_node* ni) {
  cvn_node* an = ol_cvn_node(ni);
  if (an->an_own_peer && ni->ni_vap != nullptr && an->an_vdev_life != ol_cvn_vap(ni->ni_vap)->vdev_life)
    an->an_txrx_peer = nullptr;
  return an->an_txrx_peer;
}

VOID ol_cvn_node_update(ieee80211_node* ni, ULONG selection) {
  ieee80211_vap* vap = ni->ni_vap;
  if (vap == nullptr) return;
  NDIS_SPIN_LOCK* lock = &ol_vap_scn(vap)->peer_lock;
  NdisAcquireSpinLock(lock);
  ol_txrx_peer* peer = ol_cvn_node_peer_locked(ni);
  if (peer != nullptr) UpdatePeer(ni, vap, peer, selection);
  NdisReleaseSpinLock(lock);
}

LONG ol_cvn_node_getrssi(ieee80211_node* ni, ULONG flags) {
  return (flags & 1) ? (LONG)ni->ni_rssi_avg : (LONG)ni->ni_rssi;
}

int ol_cvn_node_getrate(ieee80211_node* ni, ULONG kind) {
  cvn_node* an = ol_cvn_node(ni);
  switch (kind) {
    case 0: return (int)an->an_ni_tx_rate;
    case 1: return (int)an->an_ni_rx_rate;
    case 6: return (int)an->an_linkspeed;
    default: return 0;
  }
}

ULONG ol_cvn_node_get_maxphyrate(ieee80211_radio* ic, ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  const ULONG vap_sgi = (vap->iv_misc_flags & IEEE80211_MISC_SHORT_GI) ? 1 : 0;
  const ULONG ni_sgi = ni->ni_chwidth == 1 ? (ni->ni_htcap >> 6) & 1 : (ni->ni_htcap >> 5) & 1;
  const ULONG phy = ieee80211_chan_is_real(vap->iv_bsschan) ? wlan_get_bss_phymode(vap) : wlan_get_radio_phymode(vap);
  ULONG streams = 1, table = 26;
  switch (vap->iv_fixed_rate_mode) {
    case 0: {
      ULONG nss = ni->ni_streams;
      if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
        const ULONG radio = (ULONG)ieee80211_get_nss_for_mode(ic, ic->ic_chain_config);
        nss = vap->iv_nss < radio ? vap->iv_nss : radio;
      }
      OL_LOG("%s vap_sgi=%d, ni_sgi=%d, PHY=%d, nss=%d.\n", "ol_cvn_node_get_maxphyrate", vap_sgi, ni_sgi, phy, nss);
      if (nss >= 4) {
        OL_LOG("%s : NSS greater than 3!\n", "ol_cvn_node_get_maxphyrate");
        return 0;
      }
      if (nss == 0 || phy >= 23) return 0;
      return kMaxRate[phy][2 * nss - 2 + ni_sgi];
    }
    case 2:
      for (const LegacyRate& l : kLegacy)
        if (l.code == (UCHAR)vap->iv_fixed_rate) return l.mbps * 1000;
      break;
    case 1:
    case 3: {
      ULONG mcs;
      if (vap->iv_fixed_rate_mode == 1) {
        streams = ((vap->iv_fixed_rate >> 3) & 15) + 1;
        mcs = vap->iv_fixed_rate & 7;
      } else {
        streams = vap->iv_nss;
        mcs = vap->iv_vht_mcs;
      }
      const ULONG width = vap->iv_chwidth;
      if (width < 3 && mcs < 10) table = kMcsRate[width][mcs];
      break;
    }
    default:
      break;
  }
  const ULONG rate = streams * table;
  return vap_sgi ? rate * 5000 / 18 : rate * 1000 / 4;
}

int wmi_peer_sta_kickout_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  const char* fn = "wmi_peer_sta_kickout_event_handler";
  OL_LOG("%s: disassoc with dumb sta\n", fn);
  const UCHAR* ev = params != nullptr ? (const UCHAR*)params[0].data : nullptr;
  if (ev == nullptr) return (int)0xFFFFFFFF;
  ULONG reason;
  std::memcpy(&reason, ev + 12, 4);
  const UCHAR* mac = ev + 4;
  OL_LOG("%s: kick out sta for kickout wmi event, reason:%d\n", fn, reason);
  OL_LOG("kick out peer mac:%02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  ieee80211_node* ni = ieee80211_find_node(&scn->radio.ic_sta, mac);
  if (ni == nullptr) return (int)0xFFFFFFFF;
  // Only a station the vap serves, or the access point it joined, is kicked out. A vap's own node stays: an access
  // point's stands for its BSS, and its firmware peer holds the group keys.
  ieee80211_vap* vap = ni->ni_vap;
  if (vap != nullptr && (std::memcmp(ni->ni_macaddr, vap->iv_myaddr, IEEE80211_ADDR_LEN) == 0 ||
                         (vap->iv_opmode == IEEE80211_M_HOSTAP && ieee80211_is_bss_node(vap, ni)))) {
    OL_LOG("%s: not kicking out the vap's own node\n", fn);
    ieee80211_free_node(ni);
    return (int)0xFFFFFFFF;
  }
  ieee80211_kick_node(ni);
  ieee80211_free_node(ni);
  return 0;
}

VOID ol_cvn_node_ops_attach(ol_cvn_softc* scn) {
  ieee80211_radio* ic = &scn->radio;
  scn->saved_node_free = ic->ic_node_free;
  scn->saved_node_cleanup = ic->ic_node_cleanup;
  ic->ic_node_alloc = ol_cvn_node_alloc;
  ic->ic_node_free = ol_cvn_node_free;
  ic->ic_node_cleanup = ol_cvn_node_cleanup;
  ic->ic_node_getrssi = GetRssiSlot;
  ic->ic_node_getrate = ol_cvn_node_getrate;
  ic->ic_node_authorize = ol_cvn_node_authorize;
  ic->ic_node_update_caps = UpdateCapsSlot;
  ic->ic_node_dhcp_update = DhcpSlot;
  ic->ic_node_set_param = SetParamSlot;
  ic->ic_input_hook = ieee80211_stub<ieee80211_op_generic>::nothing;
  ic->ic_node_get_maxphyrate = MaxPhyRateSlot;
  ic->ic_node_add_wds_entry = AddWdsSlot;
  ic->ic_node_del_wds_entry = DelWdsSlot;
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_PEER_STA_KICKOUT_EVENTID, wmi_peer_sta_kickout_event_handler,
                                     nullptr);
}
