// The vap's AP-list settings: the desired BSSIDs with the any-BSSID flag, the desired BSS type, the RSSI offset
// of the ranking and the bad-AP time-out.
#include "umac/mgmt/aplist.h"

#include <cstring>

#include "umac/mgmt/ie_util.h"

namespace {
// Keeps one settings record per vap, allocated from non-paged pool at attach and freed at detach,
// that says which BSSIDs a connection may use. Setters rewrite the address list, its count and the
// any-BSSID flag together; getters and the match read them back. The functions that take a vap
// reach the record through one lookup and have a defined result when there is none. The ieee80211_
// setter and getters for the list and its count only forward to their wlan_ counterparts.
constexpr ULONG kPoolTag = VK_TAG('A', 'p', 'l', 's');
constexpr UCHAR kBroadcast[IEEE80211_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr UCHAR kZero[IEEE80211_ADDR_LEN] = {};

ieee80211_aplist_config* config_of(ieee80211_vap* vap) {
  return vap != nullptr ? static_cast<ieee80211_aplist_config*>(vap->iv_aplist) : nullptr;
}
}  // namespace

// Shared by attach and reset. The broadcast address in slot 0, the count of 1 and the raised flag
// belong together: they are the wildcard state.
void ieee80211_aplist_config_init(ieee80211_aplist_config* cfg) {
  std::memset(cfg->desired_bssid, 0, sizeof(cfg->desired_bssid));
  mgmt_addr_copy(cfg->desired_bssid[0], kBroadcast);
  cfg->desired_bssid_count = 1;
  cfg->accept_any_bssid = 1;
  cfg->bss_type = IEEE80211_APLIST_BSS_INFRA;
  cfg->rssi_offset = IEEE80211_APLIST_RSSI_OFFSET;
  cfg->bad_ap_timeout_ms = IEEE80211_APLIST_BAD_AP_TIMEOUT_MS;
}

int ieee80211_aplist_vattach(PVOID* field, NIC_DEV*) {
  // A filled field is refused, since overwriting it would lose the only pointer to the existing
  // record.
  if (*field != nullptr) return IEEE80211_STATUS_NOT_FOUND;
  auto* cfg = static_cast<ieee80211_aplist_config*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ieee80211_aplist_config), kPoolTag));
  if (cfg == nullptr) return IEEE80211_STATUS_NO_ROOM;
  std::memset(cfg, 0, sizeof(*cfg));
  ieee80211_aplist_config_init(cfg);
  *field = cfg;
  return 0;
}

int ieee80211_aplist_vdetach(PVOID* field) {
  if (*field == nullptr) return IEEE80211_STATUS_NOT_FOUND;
  ExFreePoolWithTag(*field, kPoolTag);
  *field = nullptr;
  return 0;
}

void ieee80211_aplist_config_reset(ieee80211_vap* vap) {
  ieee80211_aplist_config* cfg = config_of(vap);
  if (cfg != nullptr) ieee80211_aplist_config_init(cfg);
}

NTSTATUS wlan_aplist_set_desired_bssidlist(ieee80211_vap* vap, ULONG count, const UCHAR (*list)[6]) {
  ieee80211_aplist_config* cfg = config_of(vap);
  if (cfg == nullptr) return MGMT_STATUS_INVALID_PARAMETER;
  // Checked before the first write, so a list of 9 leaves the flag, the entries and the count as
  // they were.
  if (count > IEEE80211_APLIST_MAX_BSSIDS) return (NTSTATUS)0x7FFFFFFB;
  // Cleared first and raised again by any broadcast entry. Two entries, all-zero then X, give
  // broadcast and X, flag 1, count 2; X alone gives flag 0, count 1.
  cfg->accept_any_bssid = 0;
  for (ULONG i = 0; i < count; ++i) {
    // An all-zero entry stands for any BSSID. The caller's array is left as it was: it may be read-only, and the
    // list kept here is what every later match reads.
    const UCHAR* addr = mgmt_addr_eq(list[i], kZero) ? kBroadcast : list[i];
    mgmt_addr_copy(cfg->desired_bssid[i], addr);
    if (mgmt_addr_eq(addr, kBroadcast)) cfg->accept_any_bssid = 1;
  }
  cfg->desired_bssid_count = count;
  return 0;
}

NTSTATUS ieee80211_aplist_set_desired_bssidlist(ieee80211_vap* vap, ULONG count, const UCHAR (*list)[6]) {
  return wlan_aplist_set_desired_bssidlist(vap, count, list);
}

// Unlike the full reset, this leaves the BSS type, RSSI offset and bad-AP time-out alone.
void wlan_aplist_set_desired_bssid_wildcard(ieee80211_vap* vap) {
  ieee80211_aplist_config* cfg = config_of(vap);
  if (cfg == nullptr) return;
  std::memset(cfg->desired_bssid, 0, sizeof(cfg->desired_bssid));
  mgmt_addr_copy(cfg->desired_bssid[0], kBroadcast);
  cfg->desired_bssid_count = 1;
  cfg->accept_any_bssid = 1;
}

// On success the caller gets a pointer into the record, not a copy: a later list change alters
// what it points to, and detach frees it. On failure `*bssid` is not written.
NTSTATUS wlan_aplist_get_desired_bssid(ieee80211_vap* vap, ULONG index, UCHAR** bssid) {
  ieee80211_aplist_config* cfg = config_of(vap);
  if (cfg == nullptr || index >= cfg->desired_bssid_count) return (NTSTATUS)0x7FFFFFFB;
  *bssid = cfg->desired_bssid[index];
  return 0;
}

NTSTATUS ieee80211_aplist_get_desired_bssid(ieee80211_vap* vap, ULONG index, UCHAR** bssid) {
  return wlan_aplist_get_desired_bssid(vap, index, bssid);
}

ULONG wlan_aplist_get_desired_bssid_count(ieee80211_vap* vap) {
  ieee80211_aplist_config* cfg = config_of(vap);
  return cfg != nullptr ? cfg->desired_bssid_count : 0;
}

ULONG ieee80211_aplist_get_desired_bssid_count(ieee80211_vap* vap) { return wlan_aplist_get_desired_bssid_count(vap); }

int ieee80211_aplist_get_accept_any_bssid(ieee80211_vap* vap) {
  ieee80211_aplist_config* cfg = config_of(vap);
  return cfg != nullptr && cfg->accept_any_bssid != 0;
}

// Compares exactly, so a broadcast entry matches only the broadcast address itself. Under the
// wildcard an ordinary BSSID gives 0 here, and acceptance shows only in the any-BSSID flag.
int ieee80211_aplist_is_desired_bssid(ieee80211_vap* vap, const UCHAR* bssid) {
  ieee80211_aplist_config* cfg = config_of(vap);
  if (cfg == nullptr) return 0;
  // A count above the array size is treated as an empty list, which keeps the loop inside the
  // array.
  const ULONG n = cfg->desired_bssid_count <= IEEE80211_APLIST_MAX_BSSIDS ? cfg->desired_bssid_count : 0;
  for (ULONG i = 0; i < n; ++i)
    if (mgmt_addr_eq(cfg->desired_bssid[i], bssid)) return 1;
  return 0;
}
