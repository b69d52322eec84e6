// Vap and vdev lifecycle: vap id slots and addresses, vdev ids, creation and deletion of vaps with their firmware
// vdevs and data-path ports, the vdev type change, and the vap lookup by vdev id.
#include <cstdarg>
#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_radio.h"
#include "offload/ol_vap.h"
#include "core/print_ctrl.h"
#include "offload/wmi_unified.h"
#include "transport/pcie.h"
#include "umac/mgmt/swbmiss.h"

namespace {

constexpr ULONG kFreqAvoidParam = 163;
constexpr ULONG kP2pDeviceSlot = 1;
constexpr ULONG kOpmodeP2pGo = 33;
const UCHAR kZeroMac[IEEE80211_ADDR_LEN] = {};

ol_cvn_softc* Scn(ieee80211_radio* ic) { return (ol_cvn_softc*)ic; }
ULONG MaxVdevs(ol_cvn_softc* scn) { return scn->wlan_resource_config.num_vdevs; }

// Slots held by a vap: one of the radio's vaps, or one with a vdev that has left the list and is not freed yet (its
// vdev map entry stays until then).
ULONG SlotsHeld(ieee80211_radio* ic, ULONG* vap_count) {
  ol_cvn_softc* scn = Scn(ic);
  ULONG mask = 0;
  ULONG n = 0;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr; v = v->iv_next) {
    const ULONG slot = ol_cvn_get_vap_id(ic, v->iv_myaddr);
    if (slot < 32) mask |= 1u << slot;
    n++;
  }
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  NdisAcquireSpinLock(&scn->scn_lock);
  for (ULONG s = 0; s < 32; s++)
    if (scn->vdev_map[s] != OL_VDEV_ID_NONE) mask |= 1u << s;
  NdisReleaseSpinLock(&scn->scn_lock);
  if (vap_count != nullptr) *vap_count = n;
  return mask;
}

// Under scn_lock: the smallest vdev id no slot holds, entered for `slot` and the vap. A slot holds one vdev: a slot
// already holding one gets none (its vap's vdev would be forgotten and never deleted).
ULONG AllocVdevId(ol_cvn_softc* scn, ULONG slot, cvn_vap* vap) {
  NdisAcquireSpinLock(&scn->scn_lock);
  ULONG id = OL_VDEV_ID_NONE;
  const bool free_slot = slot < OL_VDEV_MAP_COUNT && scn->vdev_map[slot] == OL_VDEV_ID_NONE;
  for (ULONG v = 0; free_slot && v < OL_VDEV_MAP_COUNT && id == OL_VDEV_ID_NONE; v++) {
    bool used = false;
    for (ULONG s = 0; s < OL_VDEV_MAP_COUNT; s++) used |= scn->vdev_map[s] == v;
    if (!used) id = v;
  }
  if (id != OL_VDEV_ID_NONE) {
    scn->vdev_map[slot] = (UCHAR)id;
    scn->vap_by_vdev[id] = vap;
  }
  NdisReleaseSpinLock(&scn->scn_lock);
  return id;
}

// The failure exit of creation: the count back, the tables cleared for an allocated id.
void UndoCreate(ol_cvn_softc* scn, ULONG slot, ULONG vdev_id) {
  NdisAcquireSpinLock(&scn->scn_lock);
  if (scn->vdev_count != 0) scn->vdev_count--;
  if (vdev_id < OL_VDEV_MAP_COUNT) {
    if (slot < OL_VDEV_MAP_COUNT) scn->vdev_map[slot] = OL_VDEV_ID_NONE;
    scn->vap_by_vdev[vdev_id] = nullptr;
  }
  NdisReleaseSpinLock(&scn->scn_lock);
}

bool CountVdev(ol_cvn_softc* scn) {
  NdisAcquireSpinLock(&scn->scn_lock);
  scn->vdev_count++;
  const bool over = scn->vdev_count > MaxVdevs(scn);
  NdisReleaseSpinLock(&scn->scn_lock);
  if (over) OL_LOG("%s: the vdev count exceeds the supported number %d\n", "ol_cvn_vap_create", MaxVdevs(scn));
  return !over;
}

ULONG TxrxOpmode(ULONG opmode) {
  switch (opmode) {
    case IEEE80211_M_IBSS: return 2;
    case IEEE80211_M_STA: return 3;
    case IEEE80211_M_HOSTAP: return 1;
    default: return 0;
  }
}

int StubZero(ieee80211_vap*) { return 0; }
int TargetFailed(ieee80211_vap* vap) { return ol_cvn_is_target_failed(vap) ? 1 : 0; }

void FillVapSlots(ieee80211_vap* vap) {
  vap->iv_up = ol_cvn_vap_up;
  vap->iv_join = ol_cvn_vap_join;
  vap->iv_down = ol_cvn_vap_down;
  vap->iv_listen = StubZero;
  vap->iv_stopping = ol_cvn_vap_stopping;
  vap->iv_dfs_wait = ol_cvn_vap_dfs_wait;
  vap->iv_key_alloc = ol_cvn_key_alloc;
  vap->iv_key_delete = ol_cvn_key_delete;
  vap->iv_key_set = ol_cvn_key_set;
  vap->iv_vdev_state_query = TargetFailed;
  vap->iv_stopped_event_reset = ol_cvn_vap_stopped_event_reset;
  vap->iv_stopped_event_wait = ol_cvn_vap_stopped_event_wait;
}

void SendKeepAliveParams(ol_cvn_softc* scn, ULONG vdev_id) {
  const ULONG params[3][2] = {{WMI_VDEV_PARAM_AP_KEEPALIVE_MIN_IDLE, 147},
                              {WMI_VDEV_PARAM_AP_KEEPALIVE_MAX_IDLE, 295},
                              {WMI_VDEV_PARAM_AP_KEEPALIVE_MAX_UNRESPONSIVE, 300}};
  for (const auto& p : params)
    if (wmi_unified_vdev_set_param_send(scn->wmi_handle, vdev_id, p[0], p[1]) != 0) OL_LOG("Unable to send param\n");
}

void SetFreqAvoid(ol_cvn_softc* scn, ieee80211_vap* vap, ULONG opmode) {
  if (opmode != IEEE80211_M_HOSTAP && opmode != kOpmodeP2pGo) return;
  OL_LOG("LTE Coex Frequency Avoidance setting\n");
  wlan_set_param(vap, kFreqAvoidParam, ol_service(scn, 162) ? 1 : 0);
}

// An access point holds no more stations than the firmware has peers for: the vdevs' own peers and one to answer a
// further station with (its refusal, status 17, needs a node) are left aside.
void LimitStations(ol_cvn_softc* scn, ieee80211_vap* vap, ULONG opmode) {
  if (opmode != IEEE80211_M_HOSTAP && opmode != IEEE80211_M_BTAMP) return;
  const ULONG peers = scn->wlan_resource_config.num_peers;
  const ULONG aside = scn->wlan_resource_config.num_vdevs + 1;
  const ULONG room = peers > aside ? peers - aside : 1;
  if (room < vap->iv_max_sta) vap->iv_max_sta = (USHORT)room;
}

void DisableSwbmissTmp(ol_cvn_softc* scn, ieee80211_vap* vap) {
  if (!ol_service(scn, 3)) return;
  const ULONG id = mlme_sta_swbmiss_timer_alloc_id(vap, "tmp");
  mlme_sta_swbmiss_timer_disable(vap, id);
}

// Attach of the data-path port and what goes with it (steps shared by creation with and without a vdev first).
bool AttachPort(ol_cvn_softc* scn, cvn_vap* cv, ULONG txrx_opmode) {
  cv->txrx_vdev = ol_txrx_vdev_attach(scn->txrx_pdev, cv->iv.iv_myaddr, cv->vdev_id, txrx_opmode);
  if (cv->txrx_vdev == nullptr) {
    OL_LOG("%s: Unable to attach ol txrx module.\n", "ol_cvn_vap_create");
    return false;
  }
  cv->iv.iv_vdev = cv->txrx_vdev;
  cv->iv.iv_get_vdev_handle = ol_cvn_vap_get_vdev_handle;
  cv->run_inact_timeout = 300;
  SendKeepAliveParams(scn, cv->vdev_id);
  return true;
}

void InitOffloadPart(ol_cvn_softc* scn, cvn_vap* cv) {
  cv->cvn_scn = scn;
  cv->vdev_id = OL_VDEV_ID_NONE;
  NdisAllocateSpinLock(&cv->vap_lock);
  InitializeListHead(&cv->resmgr_lists[0]);
  InitializeListHead(&cv->resmgr_lists[1]);
  NdisAllocateSpinLock(&cv->key_listener_lock);
  NdisAllocateSpinLock(&cv->beacon_lock);
  cv->key_listeners = nullptr;
  cv->dtim_period = 1;
  KeInitializeEvent(&cv->event_refs_gone, NotificationEvent, FALSE);
}

// From here on firmware events may reach the vap.
void MarkReady(cvn_vap* cv) {
  NdisAcquireSpinLock(&cv->cvn_scn->scn_lock);
  cv->ready = 1;
  NdisReleaseSpinLock(&cv->cvn_scn->scn_lock);
}

// Waits until no event handler uses the vap; the vap is out of the vdev table, so no new one can find it. A blocking
// wait, not a poll: the waiter is woken by the handler's release, so the deletion ends as soon as it can, and a world
// that settles has ended it. The last release sets the event under the softc's lock: once this has seen no user
// under that lock, no release still touches the vap.
void DrainEventUsers(cvn_vap* cv) {
  ol_cvn_softc* scn = cv->cvn_scn;
  for (;;) {
    NdisAcquireSpinLock(&scn->scn_lock);
    const bool used = ReadAcquire(&cv->event_refs) != 0;
    if (used) KeClearEvent(&cv->event_refs_gone);
    NdisReleaseSpinLock(&scn->scn_lock);
    if (!used) return;
    KeWaitForSingleObject(&cv->event_refs_gone, Executive, KernelMode, FALSE, nullptr);
  }
}

void FreeVapMemory(cvn_vap* cv) {
  NdisAcquireSpinLock(&cv->cvn_scn->scn_lock);
  cv->ready = 0;
  for (cvn_vap*& v : cv->cvn_scn->vap_by_vdev)
    if (v == cv) v = nullptr;
  NdisReleaseSpinLock(&cv->cvn_scn->scn_lock);
  DrainEventUsers(cv);
  if (cv->stop_timer != nullptr) MpTimerFree(&cv->stop_timer);
  NdisFreeSpinLock(&cv->vap_lock);
  NdisFreeSpinLock(&cv->key_listener_lock);
  NdisFreeSpinLock(&cv->beacon_lock);
  ieee80211_osdev_free(cv->cvn_scn->sc_osdev, cv);
}

// Steps 2 to 6 of creation: the slot, the allocation and the address. Null on failure (logged).
cvn_vap* AllocVap(ieee80211_radio* ic, ULONG opmode, ULONG flags, const UCHAR* mac, UCHAR* addr, ULONG* slot_out) {
  ol_cvn_softc* scn = Scn(ic);
  ULONG vaps = 0;
  const ULONG held = SlotsHeld(ic, &vaps);
  const ULONG in_use = __atomic_load_n(&scn->vap_mac_mask, __ATOMIC_ACQUIRE) | held;
  std::memcpy(addr, ic->ic_myaddr, IEEE80211_ADDR_LEN);
  ULONG slot = 0;
  if (flags & IEEE80211_P2PDEV_VAP) {
    slot = kP2pDeviceSlot;
  } else if ((flags & IEEE80211_CLONE_MACADDR) && vaps != 0 && opmode != IEEE80211_M_WDS) {
    // The P2P device's slot is kept for it.
    slot = OL_VAP_SLOTS;
    for (ULONG s = 0; s < OL_VAP_SLOTS; s++) {
      if (s != kP2pDeviceSlot && (in_use & (1u << s)) == 0) {
        slot = s;
        break;
      }
    }
    if (vaps > OL_VAP_SLOTS) OL_LOG("too many virtual ap's: %d", vaps);
  }
  if ((flags & IEEE80211_CLONE_MACADDR) == 0) {
    OL_LOG("No cloning\n");
    slot = ol_cvn_get_vap_id(ic, mac != nullptr ? mac : kZeroMac);
    if (slot >= 32 || (__atomic_load_n(&scn->vap_mac_mask, __ATOMIC_ACQUIRE) & (1u << slot)) == 0) {
      OL_LOG("%s: the vap mac address was not pre allocated \n", "ol_cvn_vap_create");
      return nullptr;
    }
    ol_cvn_set_vap_id(ic, addr, slot);
  }
  // One vap per slot: a second one would share the first one's address and vdev map entry.
  if (slot < 32 && (held & (1u << slot)) != 0) {
    OL_LOG("%s: vap id slot %d is in use\n", "ol_cvn_vap_create", slot);
    return nullptr;
  }
  auto* cv = (cvn_vap*)ieee80211_osdev_zalloc(scn->sc_osdev, sizeof(cvn_vap));
  if (cv == nullptr) {
    OL_LOG("Can't allocate memory for cvn_vap.\n");
    return nullptr;
  }
  ol_cvn_set_vap_id(ic, addr, slot);
  *slot_out = slot;
  return cv;
}

// Steps 8 to 11 of creation and the radio's operating mode: the 802.11 setup with the chosen address and slot.
ieee80211_vap* SetupVap(ieee80211_radio* ic, cvn_vap* cv, ULONG opmode, ULONG setup_arg, ULONG flags,
                        const UCHAR* addr, ULONG slot) {
  ol_cvn_softc* scn = Scn(ic);
  ieee80211_vap* vap = &cv->iv;
  ieee80211_vap_setup(ic, vap, opmode, setup_arg, flags, addr);
  std::memcpy(vap->iv_myaddr, addr, IEEE80211_ADDR_LEN);
  std::memcpy(vap->iv_hwaddr, addr, IEEE80211_ADDR_LEN);
  DisableSwbmissTmp(scn, vap);
  SetFreqAvoid(scn, vap, opmode);
  LimitStations(scn, vap, opmode);
  vap->iv_unit = slot;
  vap->iv_chwidth = 0xFF;
  vap->iv_roam_rssi = 255;  // no beacon RSSI reported yet
  FillVapSlots(vap);
  MpTimerInit(scn->sc_osdev, &cv->stop_timer, ol_cvn_vap_stop_timeout, cv);
  ic->ic_opmode = opmode;
  return vap;
}

LONG_PTR ChangeVdevTypeSlot(void* vap, ...) {
  va_list ap;
  va_start(ap, vap);
  ULONG opmode = va_arg(ap, ULONG);
  ULONG flags = va_arg(ap, ULONG);
  va_end(ap);
  ol_cvn_change_vdev_type_subtype_for_vap((ieee80211_vap*)vap, opmode, flags);
  return 0;
}
LONG_PTR AllocMacSlot(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  UCHAR* mac = va_arg(ap, UCHAR*);
  va_end(ap);
  return (LONG_PTR)ol_cvn_vap_alloc_macaddr((ieee80211_radio*)ic, mac);
}
LONG_PTR FreeMacSlot(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  const UCHAR* mac = va_arg(ap, const UCHAR*);
  va_end(ap);
  return (LONG_PTR)ol_cvn_vap_free_macaddr((ieee80211_radio*)ic, mac);
}
void VapRemoveSlot(ieee80211_vap* vap) { ol_cvn_vap_remove(vap); }

void RemoveFromTables(ol_cvn_softc* scn, ULONG slot, ULONG old_id, bool clear_slot_always) {
  NdisAcquireSpinLock(&scn->scn_lock);
  if (slot < OL_VDEV_MAP_COUNT && scn->vdev_map[slot] < OL_VDEV_MAP_COUNT) {
    scn->vap_by_vdev[scn->vdev_map[slot]] = nullptr;
    scn->vdev_map[slot] = OL_VDEV_ID_NONE;
  } else if (clear_slot_always && slot < OL_VDEV_MAP_COUNT) {
    scn->vdev_map[slot] = OL_VDEV_ID_NONE;
  }
  if (old_id < OL_VDEV_MAP_COUNT && scn->vap_by_vdev[old_id] != nullptr &&
      scn->vap_by_vdev[old_id]->vdev_id == OL_VDEV_ID_NONE)
    scn->vap_by_vdev[old_id] = nullptr;
  NdisReleaseSpinLock(&scn->scn_lock);
}

void UncountVdev(ol_cvn_softc* scn) {
  NdisAcquireSpinLock(&scn->scn_lock);
  if (scn->vdev_count != 0) scn->vdev_count--;
  NdisReleaseSpinLock(&scn->scn_lock);
}

ULONG TakeVdevId(cvn_vap* cv) {
  NdisAcquireSpinLock(&cv->vap_lock);
  const ULONG old = cv->vdev_id;
  cv->vdev_id = OL_VDEV_ID_NONE;
  NdisReleaseSpinLock(&cv->vap_lock);
  return old;
}

// The vap's own peer goes before its vdev, also while a node of the old BSS still stands for it (a station's node
// whose last frame is still being completed holds its BSS's node): the target refuses to delete a vdev that has
// peers, and that node's late deletion would otherwise name the next vdev's own peer, which has the same address.
// Nodes made before this point no longer own a peer of the vap's present vdev.
void TakeDownOwnPeer(ol_cvn_softc* scn, cvn_vap* cv) {
  NdisAcquireSpinLock(&scn->peer_lock);
  ol_txrx_peer* peer = cv->own_peer;
  cv->own_peer = nullptr;
  cv->own_peer_nodes = 0;
  cv->vdev_life++;
  NdisReleaseSpinLock(&scn->peer_lock);
  if (peer == nullptr) return;
  UCHAR mac[IEEE80211_ADDR_LEN];
  std::memcpy(mac, peer->mac_addr, sizeof(mac));
  ol_txrx_peer_detach(peer);
  if (cv->vdev_id != OL_VDEV_ID_NONE && !ol_target_gone(scn) &&
      wmi_unified_peer_delete_send(scn->wmi_handle, mac, cv->vdev_id) != 0)
    OL_LOG("%s : Unable to Delete peer in Target \n", "TakeDownOwnPeer");
}

void DeleteVdev(ol_cvn_softc* scn, ULONG old_id) {
  if (old_id == OL_VDEV_ID_NONE || ol_target_gone(scn)) return;
  if (wmi_unified_vdev_delete_send(scn->wmi_handle, old_id) != 0) OL_LOG("Unable to remove an interface for cvn_dev.\n");
}

}  // namespace

// ----- Vap id slots and addresses ------------------------------------------------------------------------------------
ULONG ol_cvn_get_vap_id(ieee80211_radio* ic, const UCHAR* mac) {
  ol_cvn_softc* scn = Scn(ic);
  if (scn->mac_count == OL_MAC_LIST_COUNT) {
    for (ULONG i = 0; i < OL_MAC_LIST_COUNT; i++)
      if (std::memcmp(scn->mac_list[i], mac, IEEE80211_ADDR_LEN) == 0) return i;
  }
  OL_LOG("%s: Error VAP ID %d exceed, check the precreate code body!\n", "ol_cvn_get_vap_id", scn->mac_count);
  if ((mac[0] & 0x02) == 0) return 0;
  return ((((ULONG)mac[0] >> 4) - (((ULONG)ic->ic_myaddr[0] & 0x70) >> 4)) & 7) + 1;
}

VOID ol_cvn_set_vap_id(ieee80211_radio* ic, UCHAR* mac, ULONG slot) {
  ol_cvn_softc* scn = Scn(ic);
  if (scn->mac_count == OL_MAC_LIST_COUNT && slot < OL_MAC_LIST_COUNT) {
    std::memcpy(mac, scn->mac_list[slot], IEEE80211_ADDR_LEN);
    return;
  }
  OL_LOG("%s: Error VAP ID %d exceed, check the precreate code body!\n", "ol_cvn_set_vap_id", scn->mac_count);
  if (slot == 0) return;
  const ULONG bits = (slot + ((ic->ic_myaddr[0] & 0x70u) >> 4) - 1) & 7u;
  mac[0] = (UCHAR)((mac[0] & ~0x70u) | bits << 4 | 0x02u);
}

ULONG ol_cvn_vap_alloc_macaddr(ieee80211_radio* ic, UCHAR* mac) {
  ol_cvn_softc* scn = Scn(ic);
  // Ports created and freed on several threads at once change the mask together: a slot is claimed with one
  // compare-and-swap of the mask it was chosen from, and chosen again when another claim or release came between.
  UCHAR requested[IEEE80211_ADDR_LEN];
  std::memcpy(requested, mac, IEEE80211_ADDR_LEN);
  for (;;) {
    std::memcpy(mac, requested, IEEE80211_ADDR_LEN);
    ULONG mask = __atomic_load_n(&scn->vap_mac_mask, __ATOMIC_ACQUIRE);
    const ULONG in_use = mask | SlotsHeld(ic, nullptr);
    ULONG slot;
    if (std::memcmp(mac, kZeroMac, IEEE80211_ADDR_LEN) == 0) {
      // Once the address list is built only its slots have addresses of their own: a later slot's computed address
      // can be a listed one of another slot (two vaps on one address, and its release would clear the other's bit).
      const ULONG slots = scn->mac_count == OL_MAC_LIST_COUNT ? OL_MAC_LIST_COUNT : OL_VAP_SLOTS;
      slot = slots;
      for (ULONG s = 0; s < slots && slot == slots; s++)
        if ((in_use & (1u << s)) == 0) slot = s;
      if (slot == slots) {
        OL_LOG("%s[%d]:No more free slots left \n", "ol_cvn_vap_alloc_macaddr", 1391);
        return 0xFFFFFFFFu;
      }
      std::memcpy(mac, scn->hw_addr, IEEE80211_ADDR_LEN);
      ol_cvn_set_vap_id(ic, mac, slot);
    } else {
      if (std::memcmp(mac + 1, scn->hw_addr + 1, 5) != 0 || (mac[0] & 0x0F) != ((scn->hw_addr[0] | 0x02) & 0x0F)) {
        OL_LOG("%s[%d]: Invalid mac address requested %s  \n", "ol_cvn_vap_alloc_macaddr", 1401,
               MpMacAddressToString(mac));
        return 0xFFFFFFFFu;
      }
      slot = ol_cvn_get_vap_id(ic, mac);
      if (slot >= 32 || (in_use & (1u << slot)) != 0) {
        OL_LOG("%s[%d]:mac address already allocated %s\n", "ol_cvn_vap_alloc_macaddr", 1408,
               MpMacAddressToString(mac));
        return 0xFFFFFFFFu;
      }
    }
    if (__atomic_compare_exchange_n(&scn->vap_mac_mask, &mask, mask | (1u << slot), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return 0;
  }
}

ULONG ol_cvn_vap_free_macaddr(ieee80211_radio* ic, const UCHAR* mac) {
  ol_cvn_softc* scn = Scn(ic);
  const ULONG slot = ol_cvn_get_vap_id(ic, mac);
  if (slot == kP2pDeviceSlot) {
    OL_LOG("%s P2P device mac address \n", "ol_cvn_vap_free_macaddr");
    return 0xFFFFFFFFu;
  }
  // One atomic release: a slot freed twice at once is released once, and a claim beside it keeps its bit.
  if (slot >= 32 || (__atomic_fetch_and(&scn->vap_mac_mask, ~(1u << slot), __ATOMIC_ACQ_REL) & (1u << slot)) == 0) {
    OL_LOG("%s not a pre allocated mac address \n", "ol_cvn_vap_free_macaddr");
    return 0xFFFFFFFFu;
  }
  return 0;
}

ULONG ol_cvn_vdev_type(ULONG opmode) {
  switch (opmode) {
    case IEEE80211_M_IBSS: return WMI_VDEV_TYPE_IBSS;
    case IEEE80211_M_STA: return WMI_VDEV_TYPE_STA;
    case IEEE80211_M_WDS: case IEEE80211_M_HOSTAP: case IEEE80211_M_BTAMP: return WMI_VDEV_TYPE_AP;
    case IEEE80211_M_MONITOR: return WMI_VDEV_TYPE_MONITOR;
    default: return 0;
  }
}

ULONG ol_cvn_vdev_subtype(ULONG flags) {
  if (flags & IEEE80211_P2PDEV_VAP) return 1;
  if (flags & IEEE80211_P2PCLI_VAP) return 2;
  if (flags & IEEE80211_P2PGO_VAP) return 3;
  return 0;
}

// ----- Creation ------------------------------------------------------------------------------------------------------
ieee80211_vap* ol_cvn_vap_create(ieee80211_radio* ic, ULONG opmode, ULONG setup_arg, ULONG flags, const UCHAR* mac,
                                 PVOID) {
  ol_cvn_softc* scn = Scn(ic);
  if (!CountVdev(scn)) {
    UndoCreate(scn, OL_VDEV_MAP_COUNT, OL_VDEV_ID_NONE);
    return nullptr;
  }
  UCHAR addr[IEEE80211_ADDR_LEN];
  ULONG slot = 0;
  cvn_vap* cv = AllocVap(ic, opmode, flags, mac, addr, &slot);
  const ULONG type = ol_cvn_vdev_type(opmode);
  if (cv != nullptr && type == 0) {
    ieee80211_osdev_free(scn->sc_osdev, cv);
    cv = nullptr;
  }
  if (cv == nullptr) {
    UndoCreate(scn, OL_VDEV_MAP_COUNT, OL_VDEV_ID_NONE);
    return nullptr;
  }
  InitOffloadPart(scn, cv);
  const ULONG vdev_id = AllocVdevId(scn, slot, cv);
  cv->vdev_id = (UCHAR)vdev_id;
  InitializeListHead(&cv->iv.iv_pending_list);
  if (vdev_id == OL_VDEV_ID_NONE ||
      wmi_unified_vdev_create_send(scn->wmi_handle, vdev_id, type, ol_cvn_vdev_subtype(flags), addr) != 0) {
    OL_LOG("Unable to add an interface for cvn_dev.\n");
    FreeVapMemory(cv);
    UndoCreate(scn, slot, vdev_id);
    return nullptr;
  }
  ieee80211_vap* vap = SetupVap(ic, cv, opmode, setup_arg, flags, addr, slot);
  if (!AttachPort(scn, cv, TxrxOpmode(opmode))) {
    // The firmware's vdev goes with the vap: a later vap would be handed the same id.
    DeleteVdev(scn, vdev_id);
    UndoCreate(scn, slot, vdev_id);
    // The detach undoes the setup and hands the vap to the free slot. The vap never joined the radio's list:
    // marked deleted, the detach does not unlink it from there.
    vap->iv_vdev = nullptr;
    InterlockedOr((LONG volatile*)&vap->iv_flags_ext2, IEEE80211_FEXT2_VAP_DELETED);
    ieee80211_vap_detach(vap);
    return nullptr;
  }
  ieee80211_vap_attach(vap);
  cv->no_vdev = 0;
  NdisInitializeEvent(&cv->vdev_stopped_event);
  cv->stopped_event_ready = 1;
  MarkReady(cv);
  return vap;
}

ieee80211_vap* ol_cvn_vap_create_no_vdev(ieee80211_radio* ic, ULONG opmode, ULONG setup_arg, ULONG flags,
                                         const UCHAR* mac, PVOID) {
  ol_cvn_softc* scn = Scn(ic);
  UCHAR addr[IEEE80211_ADDR_LEN];
  ULONG slot = 0;
  cvn_vap* cv = AllocVap(ic, opmode, flags, mac, addr, &slot);
  if (cv == nullptr) return nullptr;
  InitOffloadPart(scn, cv);
  InitializeListHead(&cv->iv.iv_pending_list);
  ieee80211_vap* vap = SetupVap(ic, cv, opmode, setup_arg, flags, addr, slot);
  cv->no_vdev = 1;
  return vap;
}

int ol_cvn_vap_create_vdev(ieee80211_vap* vap, ULONG opmode) {
  cvn_vap* cv = ol_cvn_vap(vap);
  ol_cvn_softc* scn = ol_vap_scn(vap);
  const ULONG slot = vap->iv_unit;
  if (!CountVdev(scn) || opmode != IEEE80211_M_HOSTAP) {
    UndoCreate(scn, OL_VDEV_MAP_COUNT, OL_VDEV_ID_NONE);
    return (int)0xFFFFFFFF;
  }
  const ULONG vdev_id = AllocVdevId(scn, slot, cv);
  if (vdev_id == OL_VDEV_ID_NONE ||
      wmi_unified_vdev_create_send(scn->wmi_handle, vdev_id, WMI_VDEV_TYPE_AP, 0, vap->iv_myaddr) != 0) {
    OL_LOG("Unable to add an interface for cvn_dev.\n");
    UndoCreate(scn, slot, vdev_id);
    return (int)0xFFFFFFFF;
  }
  NdisAcquireSpinLock(&cv->vap_lock);
  cv->vdev_id = (UCHAR)vdev_id;
  NdisReleaseSpinLock(&cv->vap_lock);
  if (!AttachPort(scn, cv, 1)) {
    DeleteVdev(scn, TakeVdevId(cv));
    UndoCreate(scn, slot, vdev_id);
    return (int)0xFFFFFFFF;
  }
  ieee80211_vap_attach(vap);
  if (!cv->stopped_event_ready) {
    NdisInitializeEvent(&cv->vdev_stopped_event);
    cv->stopped_event_ready = 1;
  }
  cv->no_vdev = 0;
  MarkReady(cv);
  return 0;
}

// ----- Deletion ------------------------------------------------------------------------------------------------------
VOID ol_cvn_vap_remove(ieee80211_vap* vap) {
  cvn_vap* cv = ol_cvn_vap(vap);
  ol_cvn_softc* scn = cv->cvn_scn;
  const ULONG old_id = TakeVdevId(cv);
  const ULONG slot = vap->iv_unit;
  if (slot < OL_VDEV_MAP_COUNT && scn->vdev_map[slot] != OL_VDEV_ID_NONE) {
    RemoveFromTables(scn, slot, old_id, false);
    DeleteVdev(scn, old_id);
  }
  if (cv->txrx_vdev != nullptr) ol_txrx_vdev_detach(cv->txrx_vdev, nullptr, nullptr);
  NdisAcquireSpinLock(&cv->vap_lock);
  cv->txrx_vdev = nullptr;
  NdisReleaseSpinLock(&cv->vap_lock);
  FreeVapMemory(cv);
  UncountVdev(scn);
}

int ol_cvn_vap_delete_vdev(ieee80211_vap* vap) {
  cvn_vap* cv = ol_cvn_vap(vap);
  ol_cvn_softc* scn = cv->cvn_scn;
  TakeDownOwnPeer(scn, cv);
  if (wmi_vdev_peer_count(cv->vdev_id) != 0) {
    cvn_pcie_bug_check(scn->hif_sc, 0x3D2, cv->vdev_id, 0, 0, 0);
    OL_LOG("%s, CVN_VAP_DELETE_VDEV_BUGCHECK_CODE. \n", "ol_cvn_vap_delete_vdev");
  }
  const ULONG old_id = TakeVdevId(cv);
  RemoveFromTables(scn, vap->iv_unit, old_id, true);
  DeleteVdev(scn, old_id);
  ieee80211_vap_free(vap);
  ol_txrx_vdev* txrx = cv->txrx_vdev;
  if (txrx != nullptr) ol_txrx_vdev_detach(txrx, nullptr, nullptr);
  NdisAcquireSpinLock(&cv->vap_lock);
  cv->txrx_vdev = nullptr;
  vap->iv_vdev = nullptr;
  vap->iv_get_vdev_handle = nullptr;
  NdisReleaseSpinLock(&cv->vap_lock);
  UncountVdev(scn);
  return 0;
}

VOID ol_cvn_vap_free(ieee80211_vap* vap) {
  if (vap == nullptr) {
    OL_LOG("VAP is NULL!!!\n");
    return;
  }
  FreeVapMemory(ol_cvn_vap(vap));
}

int ol_cvn_reset_vdevs(ieee80211_radio* ic) {
  ol_cvn_softc* scn = Scn(ic);
  if (scn->vdev_count == 0) return 0;
  OL_LOG("%s: vdev_count = %d\n", "ol_cvn_reset_vdevs", scn->vdev_count);
  NdisAcquireSpinLock(&scn->scn_lock);
  std::memset(scn->vdev_map, OL_VDEV_ID_NONE, sizeof(scn->vdev_map));
  scn->vdev_count = 0;
  NdisReleaseSpinLock(&scn->scn_lock);
  return 0;
}

VOID ol_cvn_change_vdev_type_subtype_for_vap(ieee80211_vap* vap, ULONG opmode, ULONG flags) {
  if (vap == nullptr) {
    OL_LOG("VAP is NULL!!!\n");
    return;
  }
  cvn_vap* cv = ol_cvn_vap(vap);
  ol_cvn_softc* scn = cv->cvn_scn;
  wmi_handle* wmi = scn->wmi_handle;
  const char* fn = "ol_cvn_change_vdev_type_subtype_for_vap";
  OL_LOG("%s: enter scn peer count %d.\n", fn, scn->peer_count);
  OL_LOG("%s: enter scn vdev count %d.\n", fn, scn->vdev_count);
  const ULONG id = cv->vdev_id;
  NdisAcquireSpinLock(&scn->scn_lock);
  do {
    if (wmi_unified_peer_delete_send(wmi, vap->iv_myaddr, id) != 0) {
      OL_LOG("%s : Unable to Delete peer in Target \n", fn);
      break;
    }
    // The keys the own peer and the vdev held are gone with them.
    ieee80211_crypto_vap_keys_dropped(vap);
    if (scn->peer_count != 0) scn->peer_count--;
    if (wmi_unified_vdev_delete_send(wmi, id) != 0) {
      OL_LOG("Unable to remove an interface for cvn_dev.\n");
      break;
    }
    if (scn->vdev_count != 0) scn->vdev_count--;
    if (wmi_unified_vdev_create_send(wmi, id, ol_cvn_vdev_type(opmode), ol_cvn_vdev_subtype(flags), vap->iv_myaddr) !=
        0) {
      OL_LOG("Unable to add an interface for cvn_dev.\n");
      break;
    }
    scn->vdev_count++;
    SetFreqAvoid(scn, vap, opmode);
    SendKeepAliveParams(scn, id);
    if (wmi_unified_peer_create_send(wmi, vap->iv_myaddr, id) != 0) {
      OL_LOG("%s : Unable to create peer in Target \n", fn);
      break;
    }
    scn->peer_count++;
  } while (false);
  NdisReleaseSpinLock(&scn->scn_lock);
  OL_LOG("%s: exit scn peer count %d.\n", fn, scn->peer_count);
  OL_LOG("%s: exit scn vdev count %d.\n", fn, scn->vdev_count);
}

// ----- Lookup ----------------------------------------------------------------------------------------------------------
namespace {
struct VdevMatch {
  ULONG vdev_id;
  ieee80211_vap* found;
};
void MatchVdev(void* arg, ieee80211_vap* vap) {
  auto* m = (VdevMatch*)arg;
  if (ol_cvn_vap(vap)->vdev_id == m->vdev_id) m->found = vap;
}
}  // namespace

ieee80211_vap* ol_cvn_get_vap_by_vdev_id(ieee80211_radio* ic, ULONG vdev_id) {
  VdevMatch m = {vdev_id, nullptr};
  if (vdev_id >= OL_VDEV_ID_NONE) return nullptr;
  wlan_iterate_vap_list(ic, MatchVdev, &m);
  return m.found;
}

const UCHAR* ol_cvn_get_vap_record_by_vdev_id(ieee80211_radio* ic, ULONG vdev_id) {
  ieee80211_vap* vap = ol_cvn_get_vap_by_vdev_id(ic, vdev_id);
  return vap != nullptr ? vap->iv_myaddr : nullptr;
}

PVOID ol_cvn_vap_get_vdev_handle(ieee80211_vap* vap) { return ol_cvn_vap(vap)->txrx_vdev; }

cvn_vap* ol_cvn_vap_ref_by_vdev_id(ol_cvn_softc* scn, ULONG vdev_id) {
  if (vdev_id >= OL_VDEV_MAP_COUNT) return nullptr;
  NdisAcquireSpinLock(&scn->scn_lock);
  cvn_vap* cv = scn->vap_by_vdev[vdev_id];
  if (cv != nullptr && !cv->ready) cv = nullptr;
  // The users' count changes only under the softc's lock, as its drain reads it: no locked instruction needed,
  // where one costs tens of nanoseconds on every received frame's statistics.
  if (cv != nullptr) WriteRelease(&cv->event_refs, cv->event_refs + 1);
  NdisReleaseSpinLock(&scn->scn_lock);
  return cv;
}

VOID ol_cvn_vap_unref(cvn_vap* vap) {
  if (vap == nullptr) return;
  ol_cvn_softc* scn = vap->cvn_scn;
  NdisAcquireSpinLock(&scn->scn_lock);
  const LONG left = vap->event_refs - 1;
  WriteRelease(&vap->event_refs, left);
  if (left == 0) KeSetEvent(&vap->event_refs_gone, 0, FALSE);
  NdisReleaseSpinLock(&scn->scn_lock);
}

ieee80211_node* ol_cvn_vap_ref_live(cvn_vap* vap) {
  // Deletion marks the vap under the radio's vap lock before it tears anything down; a reference taken under the
  // same lock before the mark makes the detach wait for it. The vdev exists before the 802.11 core has finished the
  // vap: it is one of the radio's vaps only once the core has linked it into the radio's list, the last step of its
  // creation, under the same lock. The flag word's other bits change on other threads without the lock.
  ieee80211_radio* ic = &vap->cvn_scn->radio;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  const bool listed =
      vap->iv.iv_prev != nullptr && (ieee80211_vap_flags_ext2(&vap->iv) & IEEE80211_FEXT2_VAP_DELETED) == 0;
  ieee80211_node* bss = listed ? ieee80211_ref_bss_node(&vap->iv) : nullptr;
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  return bss;
}

ol_vap_ref::ol_vap_ref(ol_cvn_softc* scn, ULONG vdev_id, bool live) : cv(ol_cvn_vap_ref_by_vdev_id(scn, vdev_id)) {
  if (cv == nullptr || !live) return;
  bss = ol_cvn_vap_ref_live(cv);
  if (bss != nullptr) return;
  ol_cvn_vap_unref(cv);
  cv = nullptr;
}

ol_vap_ref::~ol_vap_ref() {
  ol_cvn_vap_unref(cv);
  // The last reference may finish the vap's detach: nothing of the vap is touched after it.
  if (bss != nullptr) ieee80211_free_node(bss);
}

// ----- Radio slots and events ----------------------------------------------------------------------------------------
namespace {
volatile LONG g_vap_common_print_users;
yvs_print_ctrl g_vap_common_print = {0xFFull, 0, "vap_common", nullptr};
}  // namespace

VOID ol_cvn_vap_common_print_init() {
  if (InterlockedIncrement(&g_vap_common_print_users) == 1) yvs_print_ctrl_register(nullptr, &g_vap_common_print);
}

VOID ol_cvn_vap_ops_attach(ol_cvn_softc* scn) {
  ol_cvn_vap_common_print_init();
  ieee80211_radio* ic = &scn->radio;
  ic->ic_change_vdev_type = ChangeVdevTypeSlot;
  ic->ic_vap_create = ol_cvn_vap_create;
  ic->ic_vap_create_no_vdev = ol_cvn_vap_create_no_vdev;
  ic->ic_vap_create_vdev = ol_cvn_vap_create_vdev;
  ic->ic_vap_delete = VapRemoveSlot;
  ic->ic_reset_vdevs = ol_cvn_reset_vdevs;
  ic->ic_vap_delete_vdev = ol_cvn_vap_delete_vdev;
  ic->ic_vap_free = ol_cvn_vap_free;
  ic->ic_vap_alloc_macaddr = AllocMacSlot;
  ic->ic_vap_free_macaddr = FreeMacSlot;
  ic->ic_vap_set_param = ol_cvn_vap_set_param;
  ic->ic_vap_get_param = ol_cvn_vap_get_param;
  ic->ic_vap_flush_tid_queue = ol_cvn_vap_flush_tid_queue;
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_VDEV_STOPPED_EVENTID, wmi_unified_vdev_stopped_event_handler,
                                     nullptr);
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_VDEV_INSTALL_KEY_COMPLETE_EVENTID,
                                     wmi_unified_install_key_complete_event_handler, nullptr);
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_ROAM_EVENTID, wmi_unified_roam_event_handler, nullptr);
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_WLAN_FREQ_AVOID_EVENTID, wmi_unified_freq_avoid_event_handler,
                                     nullptr);
  if (ol_service(scn, WMI_SERVICE_MCC_BCN_INTERVAL_CHANGE)) {
    wmi_unified_register_event_handler(scn->wmi_handle, WMI_VDEV_MCC_BCN_INTERVAL_CHANGE_REQ_EVENTID,
                                       wmi_unified_vdev_mcc_bcn_intvl_change_req_event_handler, nullptr);
  }
}
