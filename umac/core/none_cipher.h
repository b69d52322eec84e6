// The "NONE" cipher template held by every key record without key material, and the tests of whether management
// frame protection is in use.
#pragma once

#include "umac/core/crypto.h"

extern const ieee80211_cipher ieee80211_cipher_none;

int none_encap(ieee80211_key* key, cipher_buf* buf, UCHAR keyid);
int none_enmic(ieee80211_key* key, cipher_buf* buf, int force, int hdr_has_iv);

int ieee80211_is_pmf_enabled(const ieee80211_vap* vap, const ieee80211_node* ni);
int wlan_vap_is_pmf_required(const ieee80211_vap* vap);
