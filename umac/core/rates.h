// Rate sets: legacy rates in 500 kbit/s units (bit 7 marks a basic rate) and HT MCS sets, with the checks and the
// exchange that build a peer's sets from its supported-rates, extended-rates, HT and VHT elements.
#pragma once

#include "platform/kernel/kernel.h"

struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_node;
struct ieee80211_channel;

#define IEEE80211_RATE_MAXSIZE 36
#define IEEE80211_RATE_BASIC 0x80
#define IEEE80211_RATE_VAL 0x7F

typedef struct ieee80211_rateset {
  UCHAR rs_nrates;
  UCHAR rs_rates[IEEE80211_RATE_MAXSIZE];
} ieee80211_rateset;
static_assert(sizeof(ieee80211_rateset) == 37, "rate set");

// Flags of the set-up calls.
#define IEEE80211_F_DOSORT 0x01
#define IEEE80211_F_DOXSECT 0x04
#define IEEE80211_F_DOBRS 0x08
#define IEEE80211_F_DOBRS_OFDM 0x10
#define IEEE80211_F_DOMANDATORY 0x20

// A VHT MCS map unpacked: the stream count (streams whose value is below 3) and a value per stream: 0 MCS 0-7, 1
// MCS 0-8, 2 MCS 0-9, IEEE80211_VHT_MCS_NONE not supported.
#define IEEE80211_VHT_MCS_NONE 3
typedef struct ieee80211_vht_mcs {
  UCHAR num_streams;
  UCHAR mcs[8];
} ieee80211_vht_mcs;
void ieee80211_vht_mcs_unpack(USHORT map, ieee80211_vht_mcs* out);
USHORT ieee80211_vht_mcs_pack(const ieee80211_vht_mcs* in);

void ieee80211_init_rateset(ieee80211_radio* ic);
void ieee80211_vap_copy_ratesets(ieee80211_radio* ic, ieee80211_vap* vap);
void ieee80211_node_set_chan_rates(ieee80211_node* ni);
void ieee80211_vap_setup_rate_defaults(ieee80211_vap* vap);

// Element arguments point at the whole element (id, length, body) or are null; `len` bounds what may be read.
int ieee80211_setup_rates(ieee80211_node* ni, const UCHAR* rates, const UCHAR* xrates, ULONG flags);
int ieee80211_setup_ht_rates(ieee80211_node* ni, const UCHAR* htcap, ULONG flags);
void ieee80211_setup_basic_ht_rates(ieee80211_node* ni, const UCHAR* htinfo_body, ULONG body_len);
int ieee80211_setup_vht_rates(ieee80211_node* ni, const UCHAR* vhtcap, ULONG flags);
int ieee80211_check_rate(ieee80211_vap* vap, ieee80211_channel* chan, const ieee80211_rateset* rs);
int ieee80211_is_11b_rateset(ieee80211_radio* ic, const ieee80211_rateset* rs);
int ieee80211_is_ofdm_rate(UCHAR rate);
int ieee80211_get_nss_for_mode(ieee80211_radio* ic, ULONG mode_class);
// Transmit spatial streams: the radio's count for its transmit chain mask. A vap's own stream setting would limit it
// where the vap and its radio enable that limit; neither keeps such an enable, so the count is the radio's.
UCHAR ieee80211_get_txstreams(ieee80211_radio* ic, ieee80211_vap* vap);
// One spatial stream per chain of a chain mask, at least one.
UCHAR ieee80211_chainmask_streams(UCHAR mask);
void ieee80211_clear_basic_rates(ieee80211_rateset* rs);
void ieee80211_sort_rates(ieee80211_rateset* rs);
void ieee80211_xsect_rates(const ieee80211_rateset* a, const ieee80211_rateset* b, ieee80211_rateset* out);
int ieee80211_brs_rate_check(const ieee80211_rateset* required, const ieee80211_rateset* have);
int ieee80211_check_mandatory_rates(ieee80211_vap* vap, const ieee80211_rateset* rs);
NTSTATUS wlan_get_vap_supported_rates(ieee80211_vap* vap, ULONG mode, UCHAR* buf, ULONG size, ULONG* count);
NTSTATUS wlan_get_supported_rates(ieee80211_radio* ic, ULONG mode, UCHAR* buf, ULONG size, ULONG* count);
NTSTATUS wlan_set_vap_supported_rates(ieee80211_vap* vap, ULONG mode, const UCHAR* rates, ULONG count);
