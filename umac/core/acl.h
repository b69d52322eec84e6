// MAC access-control list of a vap. The policy starts open and nothing in the system changes it or adds
// entries, so every check admits the station.
#pragma once

#include "umac/core/vap.h"

#define IEEE80211_ACL_HASHSIZE 32
#define IEEE80211_ACL_POLICY_OPEN 0

typedef struct ieee80211_acl_entry {
  ieee80211_acl_entry* ae_next;
  ieee80211_acl_entry** ae_prev;
  ieee80211_acl_entry* ae_hash_next;
  ieee80211_acl_entry** ae_hash_prev;
  UCHAR ae_macaddr[IEEE80211_ADDR_LEN];
} ieee80211_acl_entry;

typedef struct ieee80211_acl {
  NIC_DEV* acl_osdev;
  NDIS_SPIN_LOCK acl_lock;
  ULONG acl_policy;
  ieee80211_acl_entry* acl_first;
  ieee80211_acl_entry** acl_last;
  ieee80211_acl_entry* acl_hash[IEEE80211_ACL_HASHSIZE];
} ieee80211_acl;

inline ULONG ieee80211_acl_hash(const UCHAR* mac) { return mac[IEEE80211_ADDR_LEN - 1] & (IEEE80211_ACL_HASHSIZE - 1); }

int ieee80211_acl_vattach(ieee80211_vap* vap);
int ieee80211_acl_vdetach(ieee80211_vap* vap);
void ieee80211_acl_flush(ieee80211_acl* acl);
void ieee80211_acl_remove_entry(ieee80211_acl* acl, ieee80211_acl_entry* entry);
int ieee80211_acl_check(ieee80211_vap* vap, const UCHAR* mac);
