// Application-element handles (see mlme_app_ie.h).
#include "umac/mgmt/mlme_app_ie.h"

#include <cstring>

#include "umac/core/debug_print.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/mlme_api.h"

// One handle's elements for one frame type, and at the same time the node that the vap's list runs
// through. The entry is embedded in its handle, so linking allocates nothing. Unlinking leaves
// `buf` in place for a later set.
struct ieee80211_app_ie_entry {
  UCHAR linked;
  ieee80211_app_ie_entry* next;
  ieee80211_app_ie_entry** prev;  // the place that points to this entry
  UCHAR* buf;
  // Bytes allocated at `buf`, which can exceed `len`: the buffer is replaced by a larger one but
  // not shrunk.
  ULONG cap;
  ULONG len;
};

namespace {

constexpr ULONG kTag = VK_TAG('A', 'p', 'I', 'e');
constexpr NTSTATUS kNoMemory = (NTSTATUS)0xC000009Au;
constexpr NTSTATUS kInvalid = (NTSTATUS)0xC000000Du;
constexpr NTSTATUS kBufferOverflow = (NTSTATUS)0x80000005u;
// The vap's total per frame type is 16-bit.
constexpr ULONG kTotalMax = 0xFFFFu;

// `entries` is indexed by frame type. Set and get accept only indexes 0 to 5, although there are
// 10 slots.
struct AppIeHandle {
  ieee80211_vap* vap;
  ieee80211_app_ie_entry entries[IEEE80211_APP_IE_HANDLE_SLOTS];
};

// The caller holds the vap's lock. `len` must still be the length that was counted in the total:
// with a total of 50 and a `len` of 20, the total becomes 30.
void unlink_entry(ieee80211_vap* vap, ULONG type, ieee80211_app_ie_entry* e) {
  // An entry outside the list is not in the total either, so subtracting its length again would
  // spoil the sum.
  if (!e->linked) return;
  *e->prev = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  e->next = nullptr;
  e->prev = nullptr;
  e->linked = 0;
  vap->iv_app_ie_total[type] = (USHORT)(vap->iv_app_ie_total[type] - e->len);
  vap->iv_app_ie_type_changed[type] = 1;
}

// Puts the entry at the front under the vap's lock. `prev` holds the address of the list head
// itself, so unlinking the first entry needs no special case. The length is added to the total by
// the caller.
void link_entry(ieee80211_vap* vap, ULONG type, ieee80211_app_ie_entry* e) {
  ieee80211_app_ie_entry** head = &vap->iv_app_ie_head[type];
  e->next = *head;
  if (*head != nullptr) (*head)->prev = &e->next;
  *head = e;
  e->prev = head;
  e->linked = 1;
}

}  // namespace

PVOID wlan_mlme_app_ie_create(ieee80211_vap* vap) {
  auto* h = static_cast<AppIeHandle*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AppIeHandle), kTag));
  if (h == nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "%s: Failed and error=%d\n", __func__, (int)kNoMemory);
    return nullptr;
  }
  // Zeroes mean unlinked entries with no buffer and a `cap` of 0, so the first set for a type
  // allocates.
  std::memset(h, 0, sizeof(*h));
  h->vap = vap;
  return h;
}

NTSTATUS wlan_mlme_app_ie_set(PVOID handle, ULONG frame_type, const UCHAR* ies, ULONG length) {
  auto* h = static_cast<AppIeHandle*>(handle);
  if (h == nullptr) return kInvalid;
  ieee80211_vap* vap = h->vap;
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "%s: Adding App IE for fr-type=%d\n", __func__, (int)frame_type);
  if (frame_type >= IEEE80211_APP_IE_FRAME_TYPES_ACCEPTED) return kInvalid;
  ieee80211_app_ie_entry* e = &h->entries[frame_type];
  // A bigger buffer is had before the lock; the old elements stay until the new ones are in.
  UCHAR* grown = nullptr;
  if (ies != nullptr && length != 0 && length > e->cap) {
    grown = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, length, kTag));
    if (grown == nullptr) {
      NdisAcquireSpinLock(&vap->iv_lock);
      vap->iv_app_ie_changed = 1;
      NdisReleaseSpinLock(&vap->iv_lock);
      return kNoMemory;
    }
  }
  NTSTATUS status = STATUS_SUCCESS;
  UCHAR* old = nullptr;
  NdisAcquireSpinLock(&vap->iv_lock);
  if (ies != nullptr && length != 0) {
    // The vap's total is 16-bit: elements that would overflow it are refused, the old ones stay.
    const ULONG others = (ULONG)vap->iv_app_ie_total[frame_type] - (e->linked ? e->len : 0);
    // With a total of 300, of which this entry holds 100, `others` is 200: a new length of 65335
    // just fits and 65336 is refused.
    if (others + length > kTotalMax) {
      status = kInvalid;
    } else {
      if (grown != nullptr) {
        old = e->buf;
        e->buf = grown;
        e->cap = length;
        // Ownership has passed to the entry. A pointer still set after the lock is released
        // belongs to a refused set and is freed there.
        grown = nullptr;
      }
      std::memcpy(e->buf, ies, length);
      // An entry already in the list keeps its place when its elements are replaced; only a newly
      // linked one goes to the front.
      if (!e->linked) {
        link_entry(vap, frame_type, e);
        e->len = 0;
      }
      vap->iv_app_ie_total[frame_type] = (USHORT)(others + length);
      e->len = length;
      vap->iv_app_ie_type_changed[frame_type] = 1;
    }
  } else {
    unlink_entry(vap, frame_type, e);
    // Cleared only after the unlink, which needs the old length for the total.
    e->len = 0;
  }
  vap->iv_app_ie_changed = 1;
  NdisReleaseSpinLock(&vap->iv_lock);
  if (old != nullptr) ExFreePoolWithTag(old, kTag);
  if (grown != nullptr) ExFreePoolWithTag(grown, kTag);
  return status;
}

NTSTATUS wlan_mlme_app_ie_get(PVOID handle, ULONG frame_type, UCHAR* buf, ULONG* out_len, ULONG room) {
  auto* h = static_cast<AppIeHandle*>(handle);
  if (h == nullptr || out_len == nullptr) return kInvalid;
  ieee80211_vap* vap = h->vap;
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "%s: get IE for ftype=%d\n", __func__, (int)frame_type);
  if (frame_type >= IEEE80211_APP_IE_FRAME_TYPES_ACCEPTED) return kInvalid;
  const ieee80211_app_ie_entry* e = &h->entries[frame_type];
  NTSTATUS status = kBufferOverflow;
  NdisAcquireSpinLock(&vap->iv_lock);
  *out_len = e->len;
  // A null `buf` serves as a length query: the length is stored and the overflow status returned,
  // even when the length is 0.
  if (buf != nullptr && room >= e->len) {
    if (e->len != 0) std::memcpy(buf, e->buf, e->len);
    status = STATUS_SUCCESS;
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  return status;
}

VOID wlan_mlme_app_ie_delete(PVOID handle) {
  auto* h = static_cast<AppIeHandle*>(handle);
  if (h == nullptr) {
    ieee80211_dprintf_nv(1, IEEE80211_MSG_MLME, nullptr, "%s: handle is NULL. Do nothing.\n", __func__);
    return;
  }
  ieee80211_vap* vap = h->vap;
  NdisAcquireSpinLock(&vap->iv_lock);
  // Once all entries are out of the list, a walk under the lock can't reach their buffers, so the
  // freeing below needs no lock.
  for (ULONG t = 0; t < IEEE80211_APP_IE_FRAME_TYPES_ACCEPTED; ++t) unlink_entry(vap, t, &h->entries[t]);
  vap->iv_app_ie_changed = 1;
  NdisReleaseSpinLock(&vap->iv_lock);
  for (ieee80211_app_ie_entry& e : h->entries) {
    if (e.buf != nullptr) ExFreePoolWithTag(e.buf, kTag);
  }
  ExFreePoolWithTag(h, kTag);
}

UCHAR* ieee80211_mlme_app_ie_append(ieee80211_vap* vap, ULONG ftype, UCHAR* frm, const UCHAR* limit) {
  if (ftype >= IEEE80211_APP_IE_FRAME_TYPES_ACCEPTED) return frm;
  for (const ieee80211_app_ie_entry* e = vap->iv_app_ie_head[ftype]; e != nullptr; e = e->next) {
    // With 30 bytes left and entries of 20, 15 and 8 bytes, the first is written, the second
    // skipped and the third still written, leaving 2. `frm` must not be past `limit`, as the
    // difference is taken as unsigned.
    if (e->len > (ULONG)(limit - frm)) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "application elements of %u bytes left out of frame type %u\n",
                        (unsigned)e->len, (unsigned)ftype);
      continue;
    }
    std::memcpy(frm, e->buf, e->len);
    frm += e->len;
  }
  vap->iv_app_ie_type_changed[ftype] = 0;
  return frm;
}

// The walk stops at the first entry that parses, so the most recently linked one wins.
int ieee80211_mlme_app_ie_rsn(ieee80211_vap* vap) {
  const ieee80211_app_ie_entry* e = vap->iv_app_ie_head[IEEE80211_FRAME_TYPE_ASSOCREQ];
  for (; e != nullptr; e = e->next) {
    if (ieee80211_rsn_from_app_ie(vap, e->buf, e->len) == 0) return 0;
  }
  return 1;
}
