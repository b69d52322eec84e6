// Information elements: builders (write id, length and body at a frame position and return the position behind
// them; unchanged when nothing is written), the security elements RSN, WPA and WAPI, and the parsers of the
// capability and operation elements of a peer. Builders rely on the caller for room (a management buffer holds
// 2500 bytes); parsers never read past the length they are given.
#pragma once

#include "umac/mgmt/mgmt_base.h"

#define IEEE80211_ELEMID_SSID 0
#define IEEE80211_ELEMID_RATES 1
#define IEEE80211_ELEMID_COUNTRY 7
#define IEEE80211_ELEMID_CHALLENGE 16
#define IEEE80211_ELEMID_PWRCAP 33
#define IEEE80211_ELEMID_SUPPCHAN 36
#define IEEE80211_ELEMID_CSA 37
#define IEEE80211_ELEMID_ERP 42
#define IEEE80211_ELEMID_HTCAP 45
#define IEEE80211_ELEMID_RSN 48
#define IEEE80211_ELEMID_XRATES 50
#define IEEE80211_ELEMID_MOBILITY_DOMAIN 54
#define IEEE80211_ELEMID_ECSA 60
#define IEEE80211_ELEMID_HTINFO 61
#define IEEE80211_ELEMID_SECCHANOFFSET 62
#define IEEE80211_ELEMID_WAPI 68
#define IEEE80211_ELEMID_2040_COEXT 72
#define IEEE80211_ELEMID_2040_INTOL 73
#define IEEE80211_ELEMID_OBSS_SCAN 74
#define IEEE80211_ELEMID_MMIE 76
#define IEEE80211_ELEMID_EXTCAP 127
#define IEEE80211_ELEMID_VHTCAP 191
#define IEEE80211_ELEMID_VHTOP 192
#define IEEE80211_ELEMID_WIDE_BW_SWITCH 194
#define IEEE80211_ELEMID_VHT_TXPWR_ENVLP 195
#define IEEE80211_ELEMID_CHAN_SWITCH_WRAP 196
#define IEEE80211_ELEMID_VENDOR 221

#define IEEE80211_REASON_IE_INVALID 13
#define IEEE80211_RSN_IE_MAX 100

// The chip vendor's OUI of the two maker capability elements.
#define MGMT_MAKER_OUI0 0x00
#define MGMT_MAKER_OUI1 0x1C
#define MGMT_MAKER_OUI2 0xA7

// ----- Builders ------------------------------------------------------------------------------------------------
UCHAR* ieee80211_add_ssid(UCHAR* frm, const UCHAR* ssid, ULONG len);
// count rates; the first 8 go to the rates element, the rest to the extended rates element.
UCHAR* ieee80211_add_rates(UCHAR* frm, const UCHAR* rates, ULONG count);
UCHAR* ieee80211_add_xrates(UCHAR* frm, const UCHAR* rates, ULONG count);
UCHAR* ieee80211_add_country(UCHAR* frm, ieee80211_vap* vap);
UCHAR* ieee80211_add_erp(UCHAR* frm, ieee80211_radio* ic);
UCHAR* ieee80211_add_supported_channels(UCHAR* frm, ieee80211_radio* ic);
// subtype: the frame subtype being built (0x40 probe request).
UCHAR* ieee80211_add_htcap(UCHAR* frm, ieee80211_node* ni, ULONG subtype);
UCHAR* ieee80211_add_htcap_vendor_specific(UCHAR* frm, ieee80211_node* ni, ULONG subtype);
UCHAR* ieee80211_add_htinfo(UCHAR* frm, ieee80211_node* ni);
UCHAR* ieee80211_add_htinfo_vendor_specific(UCHAR* frm, ieee80211_node* ni);
void ieee80211_update_htinfo_cmn(ieee80211_vap* vap, UCHAR* body);
UCHAR* ieee80211_add_obss_scan(UCHAR* frm, ieee80211_vap* vap);
void ieee80211_update_obss_scan_ie(ieee80211_vap* vap, UCHAR* elem);
UCHAR* ieee80211_add_extcap(UCHAR* frm, ieee80211_vap* vap);
UCHAR* ieee80211_add_vhtcap(UCHAR* frm, ieee80211_node* ni, ULONG subtype);
UCHAR* ieee80211_add_vhtop(UCHAR* frm, ieee80211_node* ni);
// Wide-bandwidth switch toward `target` of width `width_mhz`.
UCHAR* ieee80211_add_vht_wide_bw_switch(UCHAR* frm, ieee80211_vap* vap, const ieee80211_channel* target,
                                        ULONG width_mhz);
UCHAR* ieee80211_add_vht_txpwr_envlp(UCHAR* frm, const ieee80211_channel* chan);
UCHAR* ieee80211_add_chan_switch_wrapper(UCHAR* frm, ieee80211_vap* vap, const ieee80211_channel* target,
                                         ULONG width_mhz, int with_country);
UCHAR* ieee80211_add_wme_param(UCHAR* frm, ieee80211_vap* vap);
UCHAR* ieee80211_add_wmeinfo(UCHAR* frm, ieee80211_node* ni, UCHAR subtype, const UCHAR* extra, ULONG extra_len);
UCHAR* ieee80211_add_oui_advcap(UCHAR* frm, ieee80211_vap* vap, UCHAR capability, USHORT default_keyix);
UCHAR* ieee80211_add_oui_extcap(UCHAR* frm, USHORT bits, UCHAR param);
// The VHT Operating Mode field; *rx_streams gets the receive stream count.
UCHAR* ieee80211_add_opmode(UCHAR* frm, ieee80211_vap* vap, ULONG* rx_streams);
// Appends the MMIE at frame + length (the 24-byte header first); the new end, or null without key or frame.
UCHAR* ieee80211_add_mmie(ieee80211_vap* vap, UCHAR* frame, ULONG length);
// Refreshes the VHT MCS maps of the radio from its stream counts and MCS support.
void ieee80211_set_vht_mcs_maps(ieee80211_vap* vap);

// ----- Security elements ---------------------------------------------------------------------------------------
// Each takes the element from its id byte; `space` is the number of bytes readable there. 0 or 13.
int ieee80211_parse_rsn(ieee80211_vap* vap, const UCHAR* ie, ULONG space, ieee80211_rsnparms* rsn);
int ieee80211_parse_wpa(ieee80211_vap* vap, const UCHAR* ie, ULONG space, ieee80211_rsnparms* rsn);
int ieee80211_parse_wapi(ieee80211_vap* vap, const UCHAR* ie, ULONG space, ieee80211_rsnparms* rsn);
UCHAR* ieee80211_setup_rsn_ie(ieee80211_vap* vap, UCHAR* frm);
UCHAR* ieee80211_setup_wpa_ie(ieee80211_vap* vap, UCHAR* frm);
UCHAR* ieee80211_setup_wapi_ie(ieee80211_vap* vap, UCHAR* frm);
// buf[0] must be 48 and buf[1] the space behind the two header bytes. 0, or 0x80000005 when too small.
NTSTATUS wlan_get_rsn_ie(ieee80211_vap* vap, UCHAR* buf);
// Lowest multicast cipher of the BSS node, 7 when none.
ULONG mgmt_bss_mcast_cipher(ieee80211_vap* vap);
// A node's identity and security as one creation of the own BSS left them: a reused own-BSS node is rewritten in
// place under the radio's vap lock while frames describing it are built on other threads.
struct mgmt_bss_view {
  UCHAR bssid[IEEE80211_ADDR_LEN];
  UCHAR esslen;
  UCHAR essid[IEEE80211_NWID_LEN + 1];
  USHORT intval;
  ieee80211_rsnparms rsn;
};
void mgmt_bss_view_of(ieee80211_node* ni, mgmt_bss_view* out);
// Sets the BSSID of the node the access point's frames name (its own address when an IBSS acts as an access point)
// under the same lock, and copies it out.
void mgmt_bss_take_own_address(ieee80211_node* ni, UCHAR* bssid);

// ----- Capability and operation parsers ----------------------------------------------------------------------------
int ieee80211_find_subie(const UCHAR* buf, ULONG len, UCHAR id, ULONG* out_len, const UCHAR** out);
const UCHAR* ieee80211_mgmt_get_ies(const UCHAR* frame, ULONG len, ULONG subtype, ULONG* ies_len);
void ieee80211_parse_htcap(ieee80211_node* ni, const UCHAR* body);  // 26-byte body
void ieee80211_parse_htinfo(ieee80211_node* ni, const UCHAR* body);  // 22-byte body
void ieee80211_parse_dlinkvendor(ieee80211_node* ni);
void ieee80211_parse_vhtcap(ieee80211_node* ni, const UCHAR* ie);  // element from its id, length >= 12
void ieee80211_parse_vhtop(ieee80211_node* ni, const UCHAR* ie);   // element from its id, length >= 5
void ieee80211_parse_opmode(ieee80211_node* ni, UCHAR opmode, ULONG subtype);
void ieee80211_parse_opmode_notify(ieee80211_node* ni, const UCHAR* ie, ULONG subtype);
void ieee80211_parse_membership_status(ieee80211_node* ni, const UCHAR* array, void* arg);
void ieee80211_parse_user_position(ieee80211_node* ni, const UCHAR* array, void* arg);
ULONG ieee80211_parse_mpdudensity(ULONG code);
void ieee80211_parse_obss_scan(ieee80211_node* ni, const UCHAR* ie);
int ieee80211_check_obss_scan_params(const USHORT* v);
int ieee80211_obss_params_equal(const USHORT* a, const USHORT* b);
int ieee80211_parse_wmeie(const UCHAR* ie, ieee80211_node* ni);
int ieee80211_parse_wmeinfo(ieee80211_vap* vap, const UCHAR* ie, UCHAR* qosinfo);
int ieee80211_parse_wmeparams(ieee80211_vap* vap, const UCHAR* ie, UCHAR* qosinfo, int force);
void ieee80211_parse_oui_advcap(ieee80211_node* ni, const UCHAR* ie);
int ieee80211_parse_timeout_interval(ieee80211_vap* vap, const UCHAR* ie);
void ieee80211_process_extcap_ie(ieee80211_node* ni, const UCHAR* ie);
int ieee80211_parse_mdie(ieee80211_vap* vap, const UCHAR* ie);
// The WMM TSPEC element (63 bytes with id and length); shorter elements are ignored.
void ieee80211_save_tspec(ieee80211_vap* vap, const UCHAR* ie);
void ieee80211_process_tspec_ie(ieee80211_node* ni, const UCHAR* ie);
ULONG mgmt_get_txstreams(ieee80211_vap* vap);
ULONG mgmt_get_rxstreams(ieee80211_vap* vap);
// New phy mode from channel-switch elements (each from its id, may be null), or -1 when none fits.
// The new channel of channel-switch elements (mode lookup below, then the radio's channel table), or null.
ieee80211_channel* ieee80211_get_new_sw_chan(ieee80211_node* ni, const UCHAR* csa, const UCHAR* ecsa,
                                             const UCHAR* secoff, const UCHAR* widebw, int vht);
// A channel-switch action body (category and action first) of `len` bytes: 0 when handled, else the status
// that makes the caller announce the switch to the MLME.
NTSTATUS ieee80211_process_csa_ecsa_ie(ieee80211_node* ni, const UCHAR* body, ULONG len);
int ieee80211_get_new_sw_chan_mode(ieee80211_node* ni, const UCHAR* csa, const UCHAR* ecsa, const UCHAR* secoff,
                                   const UCHAR* widebw, int vht, UCHAR* chan_out);

// Walks an element chain of a peer's frame and hands every element long enough for its fixed body to its parser
// (HT and VHT capabilities and operation, operating-mode notification, OBSS scan, extended capabilities, WMM
// information, maker element, timeout interval, RSN, WPA and WAPI into the node's parameter record). The walk ends
// at the first element that does not fit. Returns the number of elements parsed.
ULONG mgmt_parse_peer_ies(ieee80211_node* ni, const UCHAR* ies, ULONG len, ULONG subtype);
