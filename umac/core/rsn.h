// RSN parameters, authentication modes and cipher policy of a vap, with its privacy-exemption and PMKID lists.
#pragma once

#include "umac/core/crypto.h"

// Reads and changes the security policy of one vap, which each call takes as its first argument.
// Setters take a pointer with a count, and the list getters fill a caller's buffer of a stated
// capacity. The struct is only named here because the calls need no more than a pointer to it.
struct ieee80211_vap;

void ieee80211_rsn_vattach(ieee80211_vap* vap);
void ieee80211_rsn_reset(ieee80211_vap* vap);
void wlan_update_rsn_caps(ieee80211_vap* vap, ULONG mode);
NTSTATUS wlan_set_authmodes(ieee80211_vap* vap, const ULONG* modes, ULONG count);
LONG wlan_get_authmodes(ieee80211_vap* vap, ULONG* out, ULONG capacity);
NTSTATUS wlan_set_ucast_ciphers(ieee80211_vap* vap, const ULONG* ids, ULONG count);
NTSTATUS wlan_set_mcast_ciphers(ieee80211_vap* vap, const ULONG* ids, ULONG count);
LONG wlan_get_ucast_ciphers(ieee80211_vap* vap, ULONG* out, ULONG capacity);
ULONG wlan_get_bss_mcast_cipher(ieee80211_vap* vap);
ULONG wlan_get_ucast_cipher(ieee80211_vap* vap);
ULONG wlan_get_mcast_cipher(ieee80211_vap* vap);
NTSTATUS wlan_set_rsn_cipher_param(ieee80211_vap* vap, ULONG param, USHORT value);
ULONG wlan_get_rsn_cipher_param(ieee80211_vap* vap, ULONG param);
int ieee80211_match_rsn_info(ieee80211_vap* vap, const ieee80211_rsnparms* peer);
int wlan_vap_needs_rsn_4way(ieee80211_vap* vap);
// Entries travel as plain bytes, so the compiler cannot check their layout; the caller must build
// them exactly as the implementation reads them.
NTSTATUS wlan_set_privacy_exemption_list(ieee80211_vap* vap, const UCHAR* entries, ULONG count);
NTSTATUS wlan_get_privacy_exemption_list(ieee80211_vap* vap, UCHAR* entries, ULONG* count, ULONG capacity);
NTSTATUS wlan_set_pmkid_list(ieee80211_vap* vap, const UCHAR* entries, ULONG count);
NTSTATUS wlan_node_set_authorize_state(ieee80211_vap* vap, int authorize, const UCHAR* mac);
NTSTATUS wlan_setup_wapi(ieee80211_vap* vap, ULONG mode_bits);
int ieee80211_cipher_available(ieee80211_vap* vap, ULONG cipher);
