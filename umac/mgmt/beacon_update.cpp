// The parts of the per-beacon update that follow the BSS while it runs: the TIM with its DTIM countdown, the hold on
// beacons, and the copy of the current beacon the platform's association indications read.
#include <cstring>

#include "platform/ndis/ndis.h"
#include "umac/core/debug_print.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_table.h"

namespace {

constexpr ULONG kStatusBufferTooSmall = 0x3FFFFF66u;
constexpr ULONG kStatusNoBeacon = 0x3FFFFFFFu;
// A TIM element's length byte holds the three fixed bytes and at most 251 of bitmap.
constexpr ULONG kMaxTimBitmap = 251;

ieee80211_mlme_priv* Mlme(ieee80211_vap* vap) {
  return vap != nullptr ? static_cast<ieee80211_mlme_priv*>(vap->iv_mlme) : nullptr;
}

// The bytes of the partial virtual bitmap to carry: offset (even) and length.
void TimWindow(const ieee80211_vap* vap, ULONG* offset, ULONG* length) {
  *offset = 0;
  *length = 1;
  const ULONG have = vap->iv_tim_len < vap->iv_tim_bitmap_len ? vap->iv_tim_len : vap->iv_tim_bitmap_len;
  if (vap->iv_ps_pending == 0 || vap->iv_tim_bitmap == nullptr || have == 0) return;
  ULONG first = have;
  ULONG last = 0;
  for (ULONG i = 0; i < have; ++i) {
    if (vap->iv_tim_bitmap[i] == 0) continue;
    if (first == have) first = i;
    last = i;
  }
  if (first == have) {
    DbgPrint("tim bitmap empty!value=%d %d", vap->iv_ps_pending, have);
    return;
  }
  *offset = first & ~1u;
  *length = last - *offset + 1;
  if (*length > kMaxTimBitmap) {
    DbgPrint("timlen overflow from downcast");
    *length = kMaxTimBitmap;
  }
}

}  // namespace

int ieee80211_beacon_update_tim(ieee80211_vap* vap, ieee80211_beacon_offsets* bo, mgmt_buf* buf, int mcast,
                                int beacon) {
  UCHAR* tim = bo->bo_tim;
  if (tim == nullptr || vap->iv_opmode != IEEE80211_M_HOSTAP) return 0;
  int result = 0;
  if (vap->iv_tim_changed) {
    ULONG offset = 0;
    ULONG length = 1;
    TimWindow(vap, &offset, &length);
    bool clipped = false;
    if (length != bo->bo_tim_len) {
      LONG delta = (LONG)length - (LONG)bo->bo_tim_len;
      const ULONG room = buf->size - (ULONG)(buf->data - buf->head);
      if (delta > 0 && buf->length + (ULONG)delta > room) {
        // A frame without room for the whole window still goes out: the TIM grows as far as the frame allows (the
        // stations behind it learn of their traffic from a later beacon), and the next update tries again.
        delta = (LONG)(room - buf->length);
        length = bo->bo_tim_len + (ULONG)delta;
        clipped = true;
        DbgPrint("TIM clipped to %u bytes: no room in the beacon\n", length);
      }
      if (delta != 0) {
        std::memmove(bo->bo_tim_trailer + delta, bo->bo_tim_trailer, bo->bo_tim_trailerlen);
        ieee80211_beacon_move_positions(bo, bo->bo_tim_trailer, delta);
        buf->length = (ULONG)((LONG)buf->length + delta);
        bo->bo_tim_len = length;
        tim[1] = (UCHAR)(length + 3);
        result = 1;
      }
    }
    tim[4] = (UCHAR)offset;
    if (vap->iv_ps_pending != 0 && vap->iv_tim_bitmap != nullptr && offset + length <= vap->iv_tim_bitmap_len) {
      std::memcpy(tim + 5, vap->iv_tim_bitmap + offset, length);
    } else {
      std::memset(tim + 5, 0, length);
    }
    vap->iv_tim_changed = clipped ? 1 : 0;
    DbgPrint("TIM updated, pending %u, off %u, len %u\n", vap->iv_ps_pending, offset, length);
  }
  const UCHAR period = tim[3] != 0 ? tim[3] : 1;  // a zero period would count below zero
  // The count steps once a beacon: a template rebuilt between two beacons (the stack asks for that whenever
  // something in it changes) would run it ahead of the beacons on the air.
  if (beacon) tim[2] = (UCHAR)((tim[2] != 0 ? tim[2] : period) - 1);
  if (mcast && (tim[2] == 0 || period == 1)) {
    tim[4] |= 0x01;
  } else {
    tim[4] &= (UCHAR)~0x01;
  }
  return result;
}

int ieee80211_is_beacon_suppressed(ieee80211_vap* vap) {
  ieee80211_mlme_priv* mlme = Mlme(vap);
  return mlme != nullptr && ReadAcquire(&mlme->im_bcn_suppress) != 0 ? 1 : 0;
}

int ieee80211_set_beacon_suppress(ieee80211_vap* vap, int on) {
  ieee80211_mlme_priv* mlme = Mlme(vap);
  if (mlme == nullptr) return 0;
  if (on) {
    InterlockedIncrement(&mlme->im_bcn_suppress);
    return 0;
  }
  // An unmatched release must not wrap the counter into holding beacons for good.
  LONG now = ReadAcquire(&mlme->im_bcn_suppress);
  while (now > 0) {
    const LONG seen = InterlockedCompareExchange(&mlme->im_bcn_suppress, now - 1, now);
    if (seen == now) break;
    now = seen;
  }
  return 0;
}

NTSTATUS ieee80211_mlme_ap_set_beacon_suspend_state(ieee80211_vap* vap, int suspend) {
  if (Mlme(vap) == nullptr) return (NTSTATUS)0xC000000Du;
  ieee80211_set_beacon_suppress(vap, suspend ? 1 : 0);
  return STATUS_SUCCESS;
}

void store_beacon_frame(ieee80211_vap* vap, const UCHAR* frame, ULONG len) {
  ieee80211_mlme_priv* mlme = Mlme(vap);
  if (mlme == nullptr || len > IEEE80211_BEACON_COPY_SIZE) return;
  // The start's beacon and a timer's rebuild can store at once: the copy is installed, and read, under the lock.
  NdisAcquireSpinLock(&vap->iv_lock);
  const bool have = mlme->im_bcn_copy != nullptr;
  NdisReleaseSpinLock(&vap->iv_lock);
  UCHAR* fresh = nullptr;
  if (!have) {
    fresh = static_cast<UCHAR*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, IEEE80211_BEACON_COPY_SIZE, IEEE80211_BEACON_COPY_TAG));
    if (fresh == nullptr) {
      DbgPrint("Unable to alloc beacon copy buf. Size=%d\n", IEEE80211_BEACON_COPY_SIZE);
      return;
    }
  }
  NdisAcquireSpinLock(&vap->iv_lock);
  if (mlme->im_bcn_copy == nullptr) {
    mlme->im_bcn_copy = fresh;
    fresh = nullptr;
  }
  std::memcpy(mlme->im_bcn_copy, frame, len);
  mlme->im_bcn_copy_len = len;
  NdisReleaseSpinLock(&vap->iv_lock);
  if (fresh != nullptr) ExFreePoolWithTag(fresh, IEEE80211_BEACON_COPY_TAG);
  ieee80211_radio* ic = vap->iv_ic;
  DbgPrint("ic_curchan=%d, bsschan=%d beacon\n", ieee80211_chan_is_real(ic->ic_curchan) ? ic->ic_curchan->ic_ieee : 0,
           ieee80211_chan_is_real(vap->iv_bsschan) ? vap->iv_bsschan->ic_ieee : 0);
  // The access point's own BSS shows in the scan results as any other.
  if (ieee80211_chan_is_real(vap->iv_bsschan)) ieee80211_scan_table_update(vap, frame, len, 0x80, 0, vap->iv_bsschan);
}

ULONG wlan_get_stored_beacon(ieee80211_vap* vap, ULONG room, ULONG* out_len, UCHAR* buffer) {
  *out_len = 0;
  ieee80211_mlme_priv* mlme = Mlme(vap);
  if (mlme == nullptr || vap->iv_opmode != IEEE80211_M_HOSTAP) return kStatusNoBeacon;
  NdisAcquireSpinLock(&vap->iv_lock);
  if (mlme->im_bcn_copy == nullptr) {
    NdisReleaseSpinLock(&vap->iv_lock);
    return kStatusNoBeacon;
  }
  const ULONG len = mlme->im_bcn_copy_len;
  *out_len = len;
  ULONG st = kStatusBufferTooSmall;
  if (room >= len) {
    std::memcpy(buffer, mlme->im_bcn_copy, len);
    st = 0;
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  return st;
}
