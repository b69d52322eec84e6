// seam: filled by offload control's vap and vdev lifecycle (the vap operation slots of the radio with their firmware
// vdev commands) together with the end of a deleted vap that the vap state machine of 802.11 management runs once the
// firmware reports the vdev stopped. Until those land this stand-in gives the radio vaps without firmware vdevs:
// the vap-create slots allocate the vap block (the 802.11 part first, a small offload part behind it), set it up and
// attach it; the address slots lend addresses derived from the radio's; and a deleted vap of this stand-in ends
// (ieee80211_vap_detach) on a system work item a millisecond after its stop (the vdev-stopped answer), as the state
// machine ends it from its own queue once the deletion has returned.
#include <cstdarg>

#include "core/seam_recorder.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_softc.h"
#include "platform/ndis/ndis_device.h"
#include "umac/core/vap.h"

namespace {

constexpr ULONG kSeamVapMarker = VK_TAG('S', 'v', 'a', 'p');
constexpr ULONG kMaxVaps = 8;

// The block the stand-in allocates: the vap first, then its own part.
struct seam_vap {
  ieee80211_vap vap;
  ULONG marker;
  ULONG slot;  // address slot, or kMaxVaps
  NDIS_HANDLE end_timer;  // the firmware's answer to the vdev stop: a millisecond after the stop
  NDIS_HANDLE end_item;
};

// Address slots of the radio: slot i lends the radio's address with the locally administered bit and i in its last
// byte; slot 0 is the radio's own address.
NDIS_SPIN_LOCK g_lock;
volatile LONG g_lock_ready = 0;
bool g_lent[kMaxVaps];

void Lock() {
  if (InterlockedCompareExchange(&g_lock_ready, 1, 0) == 0) NdisAllocateSpinLock(&g_lock);
  NdisAcquireSpinLock(&g_lock);
}
void Unlock() { NdisReleaseSpinLock(&g_lock); }

void SlotAddress(ieee80211_radio* ic, ULONG slot, UCHAR* out) {
  RtlCopyMemory(out, ic->ic_myaddr, IEEE80211_ADDR_LEN);
  if (slot != 0) {
    out[0] |= 0x02;
    out[5] = (UCHAR)(out[5] + slot);
  }
}

ULONG SlotOf(ieee80211_radio* ic, const UCHAR* mac) {
  for (ULONG i = 0; i < kMaxVaps; i++) {
    UCHAR a[IEEE80211_ADDR_LEN];
    SlotAddress(ic, i, a);
    if (RtlEqualMemory(a, mac, IEEE80211_ADDR_LEN)) return i;
  }
  return kMaxVaps;
}

VOID EndDeletedVap(PVOID context, NDIS_HANDLE item);

// The vdev stopped: the vap ends at passive level, as the vap state machine ends it from its queue.
VOID VdevStopped(PVOID, PVOID context, PVOID, PVOID) {
  auto* block = (seam_vap*)context;
  NDIS_HANDLE item = block->end_item;
  block->end_item = nullptr;
  NdisQueueIoWorkItem(item, EndDeletedVap, block);
}

ieee80211_vap* Create(ieee80211_radio* ic, ULONG opmode, ULONG p2p_mode, ULONG flags, const UCHAR* mac, bool vdev) {
  MpSeamCall(vdev ? "ol_cvn_vap_create" : "ol_cvn_vap_create_no_vdev", 0);
  auto* block = (seam_vap*)ieee80211_osdev_zalloc(ic->ic_osdev, sizeof(seam_vap));
  if (block == nullptr) return nullptr;
  ieee80211_vap* vap = &block->vap;
  ieee80211_vap_setup(ic, vap, opmode, p2p_mode, flags, mac);
  if (mac != nullptr) {
    RtlCopyMemory(vap->iv_myaddr, mac, IEEE80211_ADDR_LEN);
    RtlCopyMemory(vap->iv_hwaddr, mac, IEEE80211_ADDR_LEN);
  }
  block->marker = kSeamVapMarker;
  block->slot = SlotOf(ic, vap->iv_myaddr);
  vap->iv_unit = block->slot;
  NDIS_HANDLE handle = ic->ic_osdev != nullptr ? ic->ic_osdev->NdisHandle : nullptr;
  block->end_item = NdisAllocateIoWorkItem(handle);
  NDIS_TIMER_CHARACTERISTICS tc{};
  tc.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
  tc.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
  tc.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
  tc.TimerFunction = VdevStopped;
  tc.FunctionContext = vap;
  if (NdisAllocateTimerObject(handle, &tc, &block->end_timer) != NDIS_STATUS_SUCCESS) block->end_timer = nullptr;
  if (vdev) vap->iv_vdev = block;
  if (block->end_item == nullptr || block->end_timer == nullptr || ieee80211_vap_attach(vap) != 0) {
    if (block->end_item != nullptr) NdisFreeIoWorkItem(block->end_item);
    if (block->end_timer != nullptr) NdisFreeTimerObject(block->end_timer);
    ieee80211_osdev_free(ic->ic_osdev, block);
    return nullptr;
  }
  return vap;
}

ieee80211_vap* VapCreate(ieee80211_radio* ic, ULONG opmode, ULONG p2p_mode, ULONG flags, const UCHAR* mac, PVOID) {
  return Create(ic, opmode, p2p_mode, flags, mac, true);
}
ieee80211_vap* VapCreateNoVdev(ieee80211_radio* ic, ULONG opmode, ULONG p2p_mode, ULONG flags, const UCHAR* mac,
                               PVOID) {
  return Create(ic, opmode, p2p_mode, flags, mac, false);
}
int VapCreateVdev(ieee80211_vap* vap, ULONG) {
  vap->iv_vdev = vap;
  return 0;
}
void Release(ieee80211_vap* vap) {
  auto* block = (seam_vap*)vap;
  MpSeamCall("ol_cvn_vap_free", 0);
  // An end item still here was never queued; one that runs this very release is freed by its routine.
  if (block->end_item != nullptr) NdisFreeIoWorkItem(block->end_item);
  if (block->end_timer != nullptr) NdisFreeTimerObject(block->end_timer);
  ieee80211_osdev_free(vap->iv_ic->ic_osdev, block);
}
void VapDelete(ieee80211_vap* vap) { Release(vap); }
void VapFree(ieee80211_vap* vap) {
  ieee80211_vap_free(vap);
  Release(vap);
}

LONG_PTR AllocMacaddr(void* radio, ...) {
  auto* ic = (ieee80211_radio*)radio;
  va_list ap;
  va_start(ap, radio);
  UCHAR* out = va_arg(ap, UCHAR*);
  va_end(ap);
  Lock();
  ULONG slot = kMaxVaps;
  for (ULONG i = 1; i < kMaxVaps; i++) {
    if (!g_lent[i]) {
      g_lent[i] = true;
      slot = i;
      break;
    }
  }
  Unlock();
  if (slot == kMaxVaps) return -1;
  SlotAddress(ic, slot, out);
  return 0;
}

LONG_PTR FreeMacaddr(void* radio, ...) {
  auto* ic = (ieee80211_radio*)radio;
  va_list ap;
  va_start(ap, radio);
  const UCHAR* mac = va_arg(ap, const UCHAR*);
  va_end(ap);
  ULONG slot = SlotOf(ic, mac);
  if (slot == 0 || slot >= kMaxVaps) return -1;
  Lock();
  g_lent[slot] = false;
  Unlock();
  return 0;
}

VOID EndDeletedVap(PVOID context, NDIS_HANDLE item) {
  auto* vap = (ieee80211_vap*)context;
  ieee80211_vap_detach(vap);
  NdisFreeIoWorkItem(item);
}

}  // namespace

VOID ol_cvn_vap_ops_attach(ol_cvn_softc* scn) {
  MpSeamCall("ol_cvn_vap_ops_attach", 0);
  ieee80211_radio* ic = &scn->radio;
  ic->ic_vap_create = VapCreate;
  ic->ic_vap_create_no_vdev = VapCreateNoVdev;
  ic->ic_vap_create_vdev = VapCreateVdev;
  ic->ic_vap_delete = VapDelete;
  ic->ic_vap_free = VapFree;
  ic->ic_vap_alloc_macaddr = AllocMacaddr;
  ic->ic_vap_free_macaddr = FreeMacaddr;
  // A radio attached anew starts with every address free, even one at the address of an earlier radio.
  Lock();
  for (bool& b : g_lent) b = false;
  Unlock();
}

// The MLME's stop of a deleted vap of this stand-in leads to the vap's end; other vaps are left as they are.
// A programmed non-zero result stands for a firmware that never answers the vdev stop.
void wlan_mlme_stop_bss(ieee80211_vap* vap, ULONG) {
  if (MpSeamCall("wlan_mlme_stop_bss", 0) != 0) return;
  if ((ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_DELETED) == 0) return;
  if (vap->iv_ic->ic_vap_create != VapCreate) return;  // not a vap of this stand-in
  auto* block = (seam_vap*)vap;
  if (block->marker != kSeamVapMarker || block->end_item == nullptr) return;
  LARGE_INTEGER due;
  due.QuadPart = -10000;  // 1 ms
  NdisSetTimerObject(block->end_timer, due, 0, nullptr);
}
