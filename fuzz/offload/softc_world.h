// The one-time offload device the frame and event fuzz targets build on: a softc with its radio, its WMI handle
// (commands the handlers send go to an endpoint HTC refuses at once) and the node table; and vaps made by hand on
// chosen vdevs, each in the radio's vap list and offload control's slots. Each target adds what its handlers need.
#pragma once

#include <cstdlib>
#include <cstring>

#include "core/adapter.h"
#include "core/config.h"
#include "fuzz/driver_globals.h"
#include "offload/ol_vap.h"
#include "offload/wmi_unified.h"
#include "ports/nic.h"

namespace olfuzz {

struct SoftcWorld {
  MpStaticConfiguration config = {};
  ADAPTER* adapter = nullptr;
  NIC_DEV osdev = {};
  ol_cvn_softc* scn = nullptr;
};

// The adapter, the softc and its radio, room for four vdevs and eight peers, the WMI handle and the node table.
inline void SetupSoftc(SoftcWorld* w) {
  static UCHAR handle;
  vkfuzz::DriverGlobalsOnce();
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
}

// A ready vap of `opmode` on `vdev_id` with the address `mac`, last in the radio's vap list and in offload control's
// slot for the vdev; no bss node yet.
inline cvn_vap* NewVap(SoftcWorld* w, ULONG vdev_id, ULONG opmode, const UCHAR mac[6]) {
  auto* cv = (cvn_vap*)calloc(1, sizeof(cvn_vap));
  ieee80211_vap* vap = &cv->iv;
  ieee80211_radio* ic = &w->scn->radio;
  vap->iv_ic = ic;
  vap->iv_opmode = opmode;
  vap->iv_unit = vdev_id;
  std::memcpy(vap->iv_myaddr, mac, 6);
  NdisAllocateSpinLock(&vap->iv_lock);
  NdisAllocateSpinLock(&vap->iv_lock2);
  NdisAllocateSpinLock(&cv->vap_lock);
  NdisAllocateSpinLock(&cv->key_listener_lock);
  NdisAllocateSpinLock(&cv->beacon_lock);
  NdisInitializeEvent(&cv->vdev_stopped_event);
  cv->stopped_event_ready = 1;
  cv->cvn_scn = w->scn;
  cv->vdev_id = (UCHAR)vdev_id;
  cv->ready = 1;
  w->scn->vap_by_vdev[vdev_id] = cv;
  w->scn->vdev_map[vdev_id] = (UCHAR)vdev_id;
  vap->iv_prev = ic->ic_vap_list.tqh_last;
  *ic->ic_vap_list.tqh_last = vap;
  ic->ic_vap_list.tqh_last = &vap->iv_next;
  return cv;
}

}  // namespace olfuzz
