// Fuzz target: the firmware's vdev, peer, key and kick-out events (start response, vdev stopped, install-key
// completion, station kick-out) through the WMI receive routine and offload control's real handlers. Byte 0 picks
// the event, the rest is its TLV block. The device has an access point on vdev 0 with one associated station and
// a station vap on vdev 1, both with their bss nodes; each input starts from that state again (a kick-out may have removed the station).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/adapter.h"
#include "core/config.h"
#include "core/tracked_memory.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/offload/wmi_deliver.h"
#include "offload/ol_vap.h"
#include "offload/wmi_unified.h"
#include "ports/nic.h"

namespace {

const UCHAR kStation[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const ULONG kEvents[] = {WMI_VDEV_START_RESP_EVENTID, WMI_VDEV_STOPPED_EVENTID, WMI_VDEV_INSTALL_KEY_COMPLETE_EVENTID,
                         WMI_PEER_STA_KICKOUT_EVENTID};

struct World {
  MpStaticConfiguration config = {};
  ADAPTER* adapter = nullptr;
  NIC_DEV osdev = {};
  ol_cvn_softc* scn = nullptr;
  cvn_vap* vaps[2] = {};
};

void AddVap(World* w, ULONG vdev_id, ULONG opmode) {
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
}

World* Setup() {
  static World* world = [] {
    auto* w = new World();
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
    // Commands the handlers send go to an endpoint HTC refuses at once.
    static HTCTargetState htc;
    scn->wmi_handle->htc_handle = &htc;
    scn->wmi_handle->endpoint = ENDPOINT_MAX;
    ieee80211_node_attach(ic);
    ol_cvn_vap_ops_attach(scn);
    ol_cvn_node_ops_attach(scn);
    ic->ic_resmgr = ol_resmgr_create(ic, 0);
    AddVap(w, 0, IEEE80211_M_HOSTAP);
    AddVap(w, 1, IEEE80211_M_STA);
    return w;
  }();
  return world;
}

// The starting state of every input: both vaps expecting a start response, the station associated.
void Reset(World* w) {
  for (cvn_vap* cv : w->vaps) {
    cv->vdev_start_pending = 1;
    cv->iv.iv_bsschan = nullptr;
  }
  ieee80211_radio* ic = &w->scn->radio;
  ic->ic_curchan = ic->ic_prevchan = nullptr;
  ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, kStation);
  if (ni == nullptr) ni = ieee80211_alloc_node(&ic->ic_sta, &w->vaps[0]->iv, kStation);
  if (ni != nullptr) ieee80211_free_node(ni);  // the table keeps it
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World* w = Setup();
  Reset(w);
  vkfuzz::Input input;
  if (size < 1 || size > 1024) return 0;
  const ULONG id = kEvents[data[0] % (sizeof(kEvents) / sizeof(kEvents[0]))];
  olfuzz::DeliverWmiEvent(w->scn->wmi_handle, id, data + 1, size - 1);
  Reset(w);  // a kicked-out station comes back: the books are where the input found them
  return 0;
}
