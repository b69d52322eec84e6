// The scan-entry accessors the 802.11 core's join code reads (declared in umac/mgmt/scan_entry.h). They sit apart
// from the table so that a test of the join code can give its own entries.
#include <cstddef>
#include <cstring>

#include "umac/mgmt/scan_table_internal.h"

ieee80211_scan_entry* ieee80211_copy_scan_entry(ieee80211_vap*, ieee80211_scan_entry* se) {
  if (se == nullptr) return nullptr;
  auto* copy = (ieee80211_scan_entry*)scan_alloc(sizeof(ieee80211_scan_entry));
  if (copy == nullptr) return nullptr;
  // The copy owns its own frame bytes, taken together with the frame fields under the frame lock, so that the
  // element pointers and lengths describe the bytes copied.
  // The links, the locks and the reference count are the entry's own (others change them with atomic operations or
  // take the locks meanwhile): the copy takes every other field.
  constexpr size_t kFirst = offsetof(ieee80211_scan_entry, se_phymode);
  constexpr size_t kLock = offsetof(ieee80211_scan_entry, se_frame_lock);
  constexpr size_t kAfterLock = kLock + sizeof(NDIS_SPIN_LOCK);
  static_assert(offsetof(ieee80211_scan_entry, se_refcount) < kFirst && offsetof(ieee80211_scan_entry, se_lock) < kFirst,
                "the entry's own fields come first");
  NdisAcquireSpinLock(&se->se_frame_lock);
  std::memcpy((UCHAR*)copy + kFirst, (const UCHAR*)se + kFirst, kLock - kFirst);
  std::memcpy((UCHAR*)copy + kAfterLock, (const UCHAR*)se + kAfterLock, sizeof(*copy) - kAfterLock);
  copy->se_beacon_data = copy->se_alt_beacon_data = copy->se_wps_carry = nullptr;
  copy->se_beacon_alloc = copy->se_alt_beacon_alloc = 0;
  bool ok = true;
  if (se->se_beacon_data != nullptr && se->se_beacon_len != 0) {
    copy->se_beacon_data = scan_frame_alloc(se->se_beacon_len);
    ok = copy->se_beacon_data != nullptr;
    if (ok) {
      std::memcpy(copy->se_beacon_data, se->se_beacon_data, se->se_beacon_len);
      copy->se_beacon_alloc = se->se_beacon_len;
      copy->se_ie_data = copy->se_beacon_data + IEEE80211_SCAN_FIXED_LEN;
      for (ULONG i = 0; i < IEEE80211_SE_IE_SLOTS; i++) {
        if (se->se_ie_list[i] != nullptr)
          copy->se_ie_list[i] = copy->se_beacon_data + (se->se_ie_list[i] - se->se_beacon_data);
      }
    }
  } else {
    std::memset(copy->se_ie_list, 0, sizeof(copy->se_ie_list));
    copy->se_ie_data = nullptr;
  }
  if (ok && se->se_alt_beacon_data != nullptr && se->se_alt_beacon_len != 0) {
    copy->se_alt_beacon_data = scan_frame_alloc(se->se_alt_beacon_len);
    ok = copy->se_alt_beacon_data != nullptr;
    if (ok) {
      std::memcpy(copy->se_alt_beacon_data, se->se_alt_beacon_data, se->se_alt_beacon_len);
      copy->se_alt_beacon_alloc = se->se_alt_beacon_len;
      copy->se_alt_ie_data = copy->se_alt_beacon_data + IEEE80211_SCAN_FIXED_LEN;
    }
  } else {
    copy->se_alt_ie_data = nullptr;
  }
  NdisReleaseSpinLock(&se->se_frame_lock);
  copy->se_refcount = 1;  // its holder's
  NdisAllocateSpinLock(&copy->se_lock);
  NdisAllocateSpinLock(&copy->se_frame_lock);
  copy->se_wps_carry_len = 0;
  if (!ok) {
    ieee80211_release_entry(nullptr, copy, 1);
    return nullptr;
  }
  return copy;
}

void ieee80211_free_scan_entry_copy(ieee80211_vap*, ieee80211_scan_entry* copy) {
  if (copy != nullptr) ieee80211_release_entry(nullptr, copy, 1);
}

// The intake rewrites these fields under the frame lock while others read them.
ieee80211_channel* ieee80211_scan_entry_channel(ieee80211_scan_entry* se) {
  return scan_entry_locked_read(se, &ieee80211_scan_entry::se_chan);
}

ULONG ieee80211_scan_entry_copy_ssid(ieee80211_scan_entry* se, UCHAR* buf) {
  return wlan_scan_entry_copy_ssid(se, buf);
}

void wlan_scan_entry_copy_bssid(ieee80211_scan_entry* se, UCHAR* bssid) {
  NdisAcquireSpinLock(&se->se_frame_lock);
  std::memcpy(bssid, se->se_bssid, 6);
  NdisReleaseSpinLock(&se->se_frame_lock);
}
const UCHAR* wlan_scan_entry_macaddr(ieee80211_scan_entry* se) { return se->se_macaddr; }
USHORT wlan_scan_entry_capinfo(ieee80211_scan_entry* se) {
  return scan_entry_locked_read(se, &ieee80211_scan_entry::se_capinfo);
}
UCHAR wlan_scan_entry_erpinfo(ieee80211_scan_entry* se) {
  return scan_entry_locked_read(se, &ieee80211_scan_entry::se_erp);
}
USHORT wlan_scan_entry_beacon_interval(ieee80211_scan_entry* se) {
  return scan_entry_locked_read(se, &ieee80211_scan_entry::se_intval);
}
ULONGLONG wlan_scan_entry_tsf(ieee80211_scan_entry* se) {
  ULONGLONG t;
  NdisAcquireSpinLock(&se->se_frame_lock);
  std::memcpy(&t, se->se_tsf, 8);
  NdisReleaseSpinLock(&se->se_frame_lock);
  return t;
}

namespace {
const UCHAR kKindSlots[IEEE80211_SE_KIND_COUNT] = {
    SE_IE_RATES, SE_IE_XRATES,   SE_IE_HTCAP,    SE_IE_HTINFO,        SE_IE_VHTCAP, SE_IE_VHTOP,
    SE_IE_RSN,   SE_IE_WPA,      SE_IE_WAPI,     SE_IE_WMEINFO,       SE_IE_WMEPARAM, SE_IE_COUNTRY,
    SE_IE_CHIP_VENDOR1, SE_IE_EXTCAP, SE_IE_INTERWORKING, SE_IE_OBSS};

// HT capabilities and operation are kept as element bodies; the readers by kind take whole elements.
const UCHAR* whole_element(ULONG kind, const UCHAR* p, const UCHAR* data) {
  if (p != nullptr && (kind == IEEE80211_SE_HTCAP || kind == IEEE80211_SE_HTINFO)) {
    if (p - 2 >= data && (p[-2] == 45 || p[-2] == 61)) return p - 2;
    return nullptr;
  }
  return p;
}
}  // namespace

// The join code asks by element kind; the entry keeps element slots. The pointer stays valid while the entry's frame
// is not replaced: the join reads a copy of the entry (ieee80211_copy_scan_entry).
const UCHAR* ieee80211_scan_entry_ie(ieee80211_scan_entry* se, ULONG kind) {
  if (kind >= IEEE80211_SE_KIND_COUNT) return nullptr;
  NdisAcquireSpinLock(&se->se_frame_lock);
  const UCHAR* p = se->se_ie_list[kKindSlots[kind]];
  const UCHAR* data = se->se_beacon_data;
  NdisReleaseSpinLock(&se->se_frame_lock);
  return whole_element(kind, p, data);
}

ULONG ieee80211_scan_entry_copy_ie(ieee80211_scan_entry* se, ULONG kind, UCHAR* buf, ULONG size) {
  if (kind >= IEEE80211_SE_KIND_COUNT || buf == nullptr) return 0;
  const scan_entry_frame frame(se);
  const UCHAR* ie = whole_element(kind, frame.slot(kKindSlots[kind]), frame.data());
  if (ie == nullptr || 2u + ie[1] > size) return 0;
  std::memcpy(buf, ie, 2u + ie[1]);
  return 2u + ie[1];
}
