// The offload device of the frame and event fuzz targets: a softc whose WMI commands go to an endpoint HTC refuses
// at once, a channel table of 2.4 GHz channels 1 to 13 and 5 GHz channel 36, and vaps made by hand: a station on
// vdev 0, access points on vdevs 1 and 2 (beacon buffers, traffic-indication maps; vdev 2 a P2P group owner), each
// ready with its BSS node in the node table, and a peer of the station. Each input is one WMI event delivered
// through the WMI receive routine to offload control's real handlers.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/tracked_memory.h"
#include "fuzz/offload/softc_world.h"
#include "fuzz/offload/wmi_deliver.h"
#include "offload/ol_beacon.h"
#include "offload/ol_mgmt.h"
#include "offload/ol_scanner.h"
#include "umac/mgmt/rx_input.h"

namespace olfuzz {

inline const UCHAR kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x0A, 0x09};

struct World : SoftcWorld {
  cvn_vap* vaps[3] = {};
  UCHAR tim[3][8] = {};
};

inline void AddChannel(ieee80211_radio* ic, UCHAR ieee, USHORT freq, ULONG flags) {
  ieee80211_channel& c = ic->ic_channels[ic->ic_channel_count++];
  c = ieee80211_channel{};
  c.ic_ieee = ieee;
  c.ic_freq = freq;
  c.ic_flags = flags;
}

inline cvn_vap* AddVap(World* w, ULONG vdev_id, ULONG opmode, ULONG create_flags) {
  const UCHAR mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, (UCHAR)(0x10 + vdev_id)};
  cvn_vap* cv = NewVap(w, vdev_id, opmode, mac);
  ieee80211_vap* vap = &cv->iv;
  vap->iv_create_flags = create_flags;
  vap->iv_flags_ext2 = IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
  vap->iv_misc_flags = IEEE80211_MISC_TSF_OFFSET;
  vap->iv_bsschan = &w->scn->radio.ic_channels[0];
  vap->iv_chwidth = 255;
  cv->tim_bitmap = w->tim[vdev_id];
  cv->tim_len = sizeof(w->tim[vdev_id]);
  ieee80211_node* bss = ieee80211_alloc_node(&w->scn->radio.ic_sta, vap, vap->iv_myaddr);
  if (bss != nullptr) {
    std::memcpy(bss->ni_bssid, vap->iv_myaddr, 6);
    bss->ni_chan = vap->iv_bsschan;
    vap->iv_bss = bss;  // the vap keeps the allocation's reference
  }
  w->vaps[vdev_id] = cv;
  return cv;
}

// The station's peer, in the node table.
inline void AddPeer(World* w) {
  ieee80211_radio* ic = &w->scn->radio;
  ieee80211_node* peer = ieee80211_alloc_node(&ic->ic_sta, &w->vaps[0]->iv, kPeer);
  if (peer != nullptr) {
    std::memcpy(peer->ni_bssid, kPeer, 6);
    peer->ni_chan = ic->ic_curchan;
    ieee80211_free_node(peer);  // the table keeps it
  }
}

inline World* Setup() {
  static World* world = [] {
    auto* w = new World();
    SetupSoftc(w);
    w->adapter->PortFreeVdevMask = 0;
    ol_cvn_softc* scn = w->scn;
    ieee80211_radio* ic = &scn->radio;
    scn->bcn_template_cap = 512;
    scn->max_scan_channels = 100;
    for (UCHAR i = 1; i <= 13; i++) AddChannel(ic, i, (USHORT)(2407 + 5 * i), IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM);
    AddChannel(ic, 36, 5180, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM);
    ic->ic_curchan = &ic->ic_channels[5];
    ic->ic_min_frame_len = 16;
    ieee80211_crypto_register_all(ic);
    ol_cvn_dev_param_ops_attach(scn);
    ol_cvn_mgmt_ops_attach(scn);
    ol_cvn_csa_event_register(scn);
    ol_cvn_beacon_attach(scn);
    ol_cvn_txbf_attach(scn);
    ic->ic_scanner_create = ol_scan_create;
    ic->ic_scanner_create(&ic->ic_scanner, ic, &w->osdev, nullptr, nullptr, nullptr);
    AddVap(w, 0, IEEE80211_M_STA, 0);
    AddVap(w, 1, IEEE80211_M_HOSTAP, 0);
    AddVap(w, 2, IEEE80211_M_HOSTAP, IEEE80211_P2PGO_VAP);
    AddPeer(w);
    return w;
  }();
  return world;
}

// One WMI event of `id` with the TLV block given, through the WMI receive routine.
inline void Deliver(World* w, ULONG id, const uint8_t* block, size_t size) {
  DeliverWmiEvent(w->scn->wmi_handle, id, block, size);
}

// Little-endian words behind a TLV header (tag, byte length).
inline size_t PutTlv(uint8_t* out, ULONG tag, ULONG len) {
  const ULONG h = WMITLV_SET_HDR(tag, len);
  std::memcpy(out, &h, 4);
  return 4;
}

}  // namespace olfuzz

namespace olfuzz {

// Nodes an input made (a frame from an unknown transmitter, say) leave again, and the nodes that stay drop the
// fragment train an input began (the driver would age it out later): each input starts from the same table.
inline void DropNewNodes(World* w) {
  ieee80211_node_table* nt = &w->scn->radio.ic_sta;
  for (ieee80211_node* ni = nt->nt_node_first; ni != nullptr; ni = ni->ni_list.next) ieee80211_node_drop_frag(ni);
  for (;;) {
    UCHAR mac[6];
    bool found = false;
    for (ieee80211_node* ni = nt->nt_node_first; ni != nullptr; ni = ni->ni_list.next) {
      bool known = std::memcmp(ni->ni_macaddr, kPeer, 6) == 0;
      for (cvn_vap* cv : w->vaps) known = known || ni == cv->iv.iv_bss;
      if (known) continue;
      std::memcpy(mac, ni->ni_macaddr, 6);
      found = true;
      break;
    }
    if (!found) break;
    ieee80211_node* ni = ieee80211_find_node(nt, mac);
    if (ni == nullptr) break;
    ieee80211_sta_leave(ni);
    ieee80211_free_node(ni);
  }
  // The peer an input took away (an access-point vap that answered its frames, say) comes back as it was made.
  ieee80211_node* peer = ieee80211_find_node(nt, kPeer);
  if (peer != nullptr && peer->ni_vap == &w->vaps[0]->iv) {
    ieee80211_free_node(peer);
    return;
  }
  if (peer != nullptr) {
    ieee80211_sta_leave(peer);
    ieee80211_free_node(peer);
  }
  AddPeer(w);
}

}  // namespace olfuzz
