// Channel services of the radio: the channel table and the phy-mode capabilities derived from it, lookups by
// frequency, number and phy mode, frequency arithmetic, the current-channel change and the channel calls of the
// WDI, port and P2P layers.
#pragma once

#include "umac/core/vap.h"

// ----- Arithmetic and lookups ----------------------------------------------------------------------------------
ULONG ieee80211_ieee2mhz(ULONG chan, ULONG flags);
ULONG wlan_ieee2freq(ieee80211_radio* ic, ULONG chan);
ULONG ieee80211_chan2mode(const ieee80211_channel* chan);
NTSTATUS ieee80211_check_chan_mode(ieee80211_radio* ic, ULONG mode, const ieee80211_channel* chan);
ieee80211_channel* ieee80211_find_channel(ieee80211_radio* ic, ULONG freq, ULONG flags);
ieee80211_channel* ieee80211_find_channel_by_ieee(ieee80211_vap* vap, ULONG chan);
ieee80211_channel* ieee80211_find_dot11_channel_extend(ieee80211_radio* ic, ULONG chan, ULONG mode, ULONG pass,
                                                       ULONG opmode);
ieee80211_channel* ieee80211_find_dot11_channel(ieee80211_radio* ic, ULONG chan, ULONG mode);
// Rebuilds the vap's country element (`iv_country_ie`) for the band of its BSS channel and records that band.
void ieee80211_build_countryie(ieee80211_vap* vap);
// The band a vap's country element is for: IEEE80211_CHAN_2GHZ when its BSS channel is a 2.4-GHz one, else
// IEEE80211_CHAN_5GHZ.
ULONG ieee80211_vap_country_band(const ieee80211_vap* vap);
ieee80211_channel* ieee80211_auto_select_channel(ieee80211_radio* ic, ieee80211_channel* chan, ULONG mode,
                                                 ULONG opmode);
ULONG ieee80211_chan_center_freq(ieee80211_radio* ic, const ieee80211_channel* chan);
ULONG ieee80211_chan_width_mhz(const ieee80211_channel* chan);
int ieee80211_chan_overlaps(ieee80211_radio* ic, const ieee80211_channel* chan, ULONG freq, ULONG width);
int ieee80211_chan_sec_offset(const ieee80211_channel* chan);
inline constexpr auto& ieee80211_is_wide_channel = ieee80211_chan_sec_offset;
int ieee80211_chan_band_match(const ieee80211_channel* a, const ieee80211_channel* b);
int ieee80211_chan_bit_clear(const UCHAR* map, ULONG chan);
void ieee80211_radio_default_hook(ieee80211_radio* ic, ieee80211_subchannel_list* out);

// ----- Accessors (the any-channel marker reads as 0xFFFF MHz and number 255; null as number 0) -----------------
ULONG wlan_channel_flags(const ieee80211_channel* chan);
ULONG wlan_channel_frequency(const ieee80211_channel* chan);
ULONG wlan_channel_ieee(const ieee80211_channel* chan);
int wlan_channel_is_dfs(const ieee80211_channel* chan);
int wlan_channel_is_dfs_flagext(const ieee80211_channel* chan);
int wlan_channel_is_passive(const ieee80211_channel* chan, int strict);
int wlan_channel_maxregpower(const ieee80211_channel* chan);
ULONG wlan_channel_phymode(const ieee80211_channel* chan);
int wlan_channel_is_legacy_5170(const ieee80211_channel* chan);
inline constexpr auto& wlan_channel_is_wfd_social = wlan_channel_is_legacy_5170;

// ----- Radio and vap channel state -------------------------------------------------------------------------------
int ieee80211_set_channel(ieee80211_radio* ic, ieee80211_channel* chan);
int ieee80211_set_current_mode(ieee80211_radio* ic, ULONG mode, ULONG opmode);
void ieee80211_chan_init(ieee80211_radio* ic, ULONG refresh);
NTSTATUS wlan_get_channel_list(ieee80211_radio* ic, ULONG mode, ieee80211_channel** out, ULONG capacity);
NTSTATUS wlan_get_supported_phymodes(ieee80211_radio* ic, ULONG* modes, ULONG* count, ULONG capacity);
ULONG wlan_get_random_channel(ieee80211_vap* vap);
ieee80211_channel* wlan_get_bss_channel(ieee80211_vap* vap);
ULONG wlan_get_bss_phymode(ieee80211_vap* vap);
ULONG wlan_get_radio_phymode(ieee80211_vap* vap);
ULONG wlan_get_desired_phymode(ieee80211_vap* vap);
ieee80211_channel* wlan_get_current_channel(ieee80211_vap* vap, int force);
NTSTATUS wlan_get_other_vap_channels(ieee80211_radio* ic, ieee80211_vap* excluded, LONG* count, ULONG* freqs);
NTSTATUS wlan_set_desired_phymode(ieee80211_vap* vap, ULONG mode);
NTSTATUS wlan_set_desired_phylist(ieee80211_vap* vap, const ULONG* modes, ULONG count);
NTSTATUS wlan_set_channel(ieee80211_vap* vap, ULONG chan);
