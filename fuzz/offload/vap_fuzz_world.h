// The one-time world of the offload event fuzz targets: a softc with its WMI handle (commands the handlers send go to
// an endpoint HTC refuses at once), the node table, offload control's vap and node slots, the resource manager, and
// vaps placed on chosen vdevs; and the routine that hands one event to the WMI receive routine from an exact-size
// allocation, so that any read past it is seen.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/adapter.h"
#include "core/config.h"
#include "fuzz/offload/wmi_deliver.h"
#include "offload/ol_vap.h"
#include "offload/wmi_unified.h"
#include "ports/nic.h"

namespace vkfuzz {

struct VapWorld {
  MpStaticConfiguration config = {};
  ADAPTER* adapter = nullptr;
  NIC_DEV osdev = {};
  ol_cvn_softc* scn = nullptr;
  cvn_vap* vaps[4] = {};
};

inline cvn_vap* AddVap(VapWorld* w, ULONG vdev_id, ULONG opmode) {
  auto* cv = (cvn_vap*)calloc(1, sizeof(cvn_vap));
  ieee80211_vap* vap = &cv->iv;
  vap->iv_ic = &w->scn->radio;
  vap->iv_opmode = opmode;
  vap->iv_unit = vdev_id;
  vap->iv_des_mode = IEEE80211_MODE_AUTO;
  NdisAllocateSpinLock(&vap->iv_lock);
  NdisAllocateSpinLock(&cv->vap_lock);
  NdisAllocateSpinLock(&cv->key_listener_lock);
  NdisInitializeEvent(&cv->vdev_stopped_event);
  cv->stopped_event_ready = 1;
  cv->cvn_scn = w->scn;
  cv->vdev_id = (UCHAR)vdev_id;
  cv->ready = 1;
  w->scn->vap_by_vdev[vdev_id] = cv;
  w->scn->vdev_map[vdev_id] = (UCHAR)vdev_id;
  ieee80211_radio* ic = &w->scn->radio;
  vap->iv_prev = ic->ic_vap_list.tqh_last;
  *ic->ic_vap_list.tqh_last = vap;
  ic->ic_vap_list.tqh_last = &vap->iv_next;
  // A live vap has its bss node: the handlers that go on into the 802.11 core look for it.
  const UCHAR mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, (UCHAR)(vdev_id + 1)};
  std::memcpy(vap->iv_myaddr, mac, sizeof(mac));
  if (ieee80211_node* bss = ieee80211_alloc_node(&ic->ic_sta, vap, mac)) ieee80211_node_set_bss(vap, bss);
  w->vaps[vdev_id] = cv;
  return cv;
}

// The softc, its radio and WMI handle, the node table and offload control's vap and node slots (no vaps yet).
inline VapWorld* NewVapWorld() {
  auto* w = new VapWorld();
  static UCHAR handle;
  yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &w->osdev, nullptr, nullptr, nullptr);
  w->adapter = new ADAPTER();
  w->adapter->pStaticConfig = &w->config;
  w->osdev.NdisHandle = &handle;
  w->osdev.Adapter = w->adapter;
  w->osdev.AmemInstance = nullptr;  // the default instance
  w->scn = (ol_cvn_softc*)calloc(1, sizeof(ol_cvn_softc));
  ol_cvn_softc* scn = w->scn;
  ieee80211_radio* ic = &scn->radio;
  scn->sc_osdev = &w->osdev;
  ic->ic_osdev = &w->osdev;
  NdisAllocateSpinLock(&scn->scn_lock);
  NdisAllocateSpinLock(&scn->peer_lock);
  NdisAllocateSpinLock(&ic->ic_vap_lock);
  NdisAllocateSpinLock(&ic->ic_assoc_lock);
  ic->ic_vap_list.tqh_last = &ic->ic_vap_list.tqh_first;
  scn->wlan_resource_config.num_vdevs = 4;
  scn->wlan_resource_config.num_peers = 8;
  std::memset(scn->vdev_map, 0xFF, sizeof(scn->vdev_map));
  scn->wmi_handle = wmi_unified_attach(scn, &w->osdev);
  static HTCTargetState htc;
  scn->wmi_handle->htc_handle = &htc;
  scn->wmi_handle->endpoint = ENDPOINT_MAX;
  ieee80211_node_attach(ic);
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
