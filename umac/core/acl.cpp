// MAC access-control list of a vap.
#include "umac/core/acl.h"

#include "umac/core/debug_print.h"

// Creates, empties and frees the access list of a vap. An entry sits on a main list and on a hash
// chain, and its back pointers hold the address of the pointer leading to it, so unlinking needs
// no special case for the head. Detach flushes under the lock before freeing the lock and the
// object.
int ieee80211_acl_vattach(ieee80211_vap* vap) {
  if (vap->iv_acl != nullptr) return 0;
  NIC_DEV* dev = vap->iv_ic != nullptr ? vap->iv_ic->ic_osdev : nullptr;
  ieee80211_acl* acl = (ieee80211_acl*)ieee80211_osdev_zalloc(dev, sizeof(ieee80211_acl));
  if (acl == nullptr) return IEEE80211_STATUS_NO_ROOM;
  acl->acl_osdev = dev;
  NdisAllocateSpinLock(&acl->acl_lock);
  acl->acl_policy = IEEE80211_ACL_POLICY_OPEN;
  acl->acl_first = nullptr;
  acl->acl_last = &acl->acl_first;
  vap->iv_acl = acl;
  return 0;
}

// Call with acl_lock held, as the flush does. The entry is freed here. Removing the last one moves
// acl_last back to the pointer that led to it.
void ieee80211_acl_remove_entry(ieee80211_acl* acl, ieee80211_acl_entry* entry) {
  if (entry->ae_next != nullptr)
    entry->ae_next->ae_prev = entry->ae_prev;
  else
    acl->acl_last = entry->ae_prev;
  *entry->ae_prev = entry->ae_next;
  if (entry->ae_hash_next != nullptr) entry->ae_hash_next->ae_hash_prev = entry->ae_hash_prev;
  *entry->ae_hash_prev = entry->ae_hash_next;
  ieee80211_osdev_free(acl->acl_osdev, entry);
}

void ieee80211_acl_flush(ieee80211_acl* acl) {
  NdisAcquireSpinLock(&acl->acl_lock);
  while (acl->acl_first != nullptr) ieee80211_acl_remove_entry(acl, acl->acl_first);
  NdisReleaseSpinLock(&acl->acl_lock);
}

int ieee80211_acl_vdetach(ieee80211_vap* vap) {
  ieee80211_acl* acl = vap->iv_acl;
  if (acl == nullptr) return IEEE80211_STATUS_NOT_FOUND;
  ieee80211_acl_flush(acl);
  NdisFreeSpinLock(&acl->acl_lock);
  ieee80211_osdev_free(acl->acl_osdev, acl);
  vap->iv_acl = nullptr;
  return 0;
}

int ieee80211_acl_check(ieee80211_vap* vap, const UCHAR* mac) {
  if (vap->iv_acl == nullptr) return 1;
  if (vap->iv_wps_mode != 0 && ieee80211_msg_enabled(vap->iv_debug, IEEE80211_MSG_ACL))
    ieee80211_vap_dprintf(vap, 1, IEEE80211_MSG_ACL, "ieee80211_acl_check", "WPS Enabled : Ignoring MAC Filtering\n");
  return 1;
}
