// The one-time world of the offload event fuzz targets: a softc with its WMI handle (commands the handlers send go to
// an endpoint HTC refuses at once), the node table, offload control's vap and node slots, the resource manager, and
// vaps placed on chosen vdevs; and the routine that hands one event to the WMI receive routine from an exact-size
// allocation, so that any read past it is seen.
#pragma once

#include <cstdint>

#include "fuzz/offload/softc_world.h"
#include "fuzz/offload/wmi_deliver.h"
#include "offload/ol_vap.h"

namespace vkfuzz {

struct VapWorld : olfuzz::SoftcWorld {
  cvn_vap* vaps[4] = {};
};

inline cvn_vap* AddVap(VapWorld* w, ULONG vdev_id, ULONG opmode) {
  const UCHAR mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, (UCHAR)(vdev_id + 1)};
  cvn_vap* cv = olfuzz::NewVap(w, vdev_id, opmode, mac);
  ieee80211_vap* vap = &cv->iv;
  vap->iv_des_mode = IEEE80211_MODE_AUTO;
  // A live vap has its bss node: the handlers that go on into the 802.11 core look for it.
  if (ieee80211_node* bss = ieee80211_alloc_node(&w->scn->radio.ic_sta, vap, mac)) ieee80211_node_set_bss(vap, bss);
  w->vaps[vdev_id] = cv;
  return cv;
}

// The softc, its radio and WMI handle, the node table and offload control's vap and node slots (no vaps yet).
inline VapWorld* NewVapWorld() {
  auto* w = new VapWorld();
  olfuzz::SetupSoftc(w);
  ol_cvn_softc* scn = w->scn;
  ieee80211_radio* ic = &scn->radio;
  ol_cvn_vap_ops_attach(scn);
  ol_cvn_node_ops_attach(scn);
  ic->ic_resmgr = ol_resmgr_create(ic, 0);
  return w;
}

// The station `mac` in the node table, associated with the vap of `vdev_id` (it comes back after a kick-out).
inline VOID KeepNode(VapWorld* w, ULONG vdev_id, const UCHAR mac[6]) {
  ieee80211_radio* ic = &w->scn->radio;
  ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, mac);
  if (ni == nullptr) ni = ieee80211_alloc_node(&ic->ic_sta, &w->vaps[vdev_id]->iv, mac);
  if (ni != nullptr) ieee80211_free_node(ni);  // the table keeps it
}

// The event of `events` that the input's first byte picks, with the rest of the input as its TLV block.
template <size_t N>
inline VOID DeliverPicked(VapWorld* w, const ULONG (&events)[N], const uint8_t* data, size_t size) {
  olfuzz::DeliverWmiEvent(w->scn->wmi_handle, events[data[0] % N], data + 1, size - 1);
}

}  // namespace vkfuzz
