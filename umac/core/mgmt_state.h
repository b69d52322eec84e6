// State that 802.11 management keeps in the radio, vap and node records: WMM parameters, privacy
// exemptions, the received-SSID table, the software beacon-miss timer, per-phy-mode transmit statistics
// and the handler types of the management receive path.
#pragma once

#include "platform/kernel/kernel.h"
#include "core/os_services.h"
#include "umac/core/aes.h"

struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_node;
struct wbuf;
typedef struct wbuf mgmt_buf;

// ----- WMM ---------------------------------------------------------------------------------------------------------
typedef struct ieee80211_wme_ac {
  UCHAR acm;
  UCHAR aifsn;
  UCHAR logcwmin;
  UCHAR logcwmax;
  USHORT txoplimit;  // units of 32 microseconds
  UCHAR noackpolicy;
} ieee80211_wme_ac;

typedef struct ieee80211_wme_state {
  ULONG wme_flags;  // bit 0 aggressive best effort wanted
  ULONG wme_hipri_switch_hysteresis;
  UCHAR wme_qos_info;
  ieee80211_wme_ac wme_chan_params[4];
  UCHAR wme_bss_param_count;  // low 4 bits count, bit 7 U-APSD
  ieee80211_wme_ac wme_bss_params[4];
  ieee80211_wme_ac wme_chan_eff[4];
  ieee80211_wme_ac wme_bss_eff[4];
} ieee80211_wme_state;

// ----- Privacy exemptions: the 12-byte entries of `iv_exemptions`, kept as the port layer gives them (the ether
// type in network byte order).
typedef struct ieee80211_privacy_exemption {
  USHORT ether_type;
  ULONG action;       // 0 pass unprotected only, 1 pass until the pairwise key
  ULONG packet_type;  // 0 unicast, 1 multicast, 2 both
} ieee80211_privacy_exemption;
static_assert(sizeof(ieee80211_privacy_exemption) == 12, "privacy exemption entry");

// ----- SSIDs seen in beacons --------------------------------------------------------------------------------------
typedef struct ieee80211_rx_ssid_entry {
  UCHAR ssid[33];
  UCHAR ssid_len;
  UCHAR rssi[3];
  ULONG chains;
} ieee80211_rx_ssid_entry;

// ----- The station's software beacon-miss timer -------------------------------------------------------------------
typedef struct ieee80211_swbmiss {
  ULONG period;
  ULONG period_copy;
  ULONG alloc_bitmap;
  ULONG disable_bitmap;
  char names[4][16];
  PMP_TIMER timer;  // the one-shot timer, allocated at attach
  ULONG scan_handler_registered;
} ieee80211_swbmiss;

// ----- Per-phy-mode transmit statistics: one 168-byte block per phy mode --------------------------------------------
typedef struct ieee80211_phy_stats {
  ULONG excessive_retries;
  ULONG tx_errors;
  ULONG tx_failed;
  ULONG tx_frames;
  ULONG tx_mcast;
  ULONG tx_retried;
  ULONG tx_multi_retried;
  ULONG rx_frames;
  ULONGLONG rx_bytes;
  ULONG mgmt_tx_failed;  // management frames the target gave up on (offload control counts them)
  UCHAR reserved[168 - 8 * 4 - 8 - 4];
} ieee80211_phy_stats;
static_assert(sizeof(ieee80211_phy_stats) == 168, "phy statistics block");

// ----- Management receive handlers and input events -----------------------------------------------------------------
typedef void (*ieee80211_mgmt_handler_fn)(ieee80211_node* ni, const UCHAR* header, ULONG subtype, void* arg);
// An input event: its code, the frame header (or null), the node and a value (More-Data bit or transmit status).
typedef void (*ieee80211_input_event_fn)(ieee80211_vap* vap, ULONG event, const UCHAR* header, ieee80211_node* ni,
                                         ULONG value, void* arg);
#define IEEE80211_MAX_INPUT_EVENTS 16
#define IEEE80211_MAX_MGMT_HANDLERS 10
typedef int (*ieee80211_output_filter_fn)(ieee80211_vap* vap, mgmt_buf* buf);
struct mgmt_rx_status;
// 1: the filter consumed the frame. `not_active` is set while the vap takes no input; `rs` is the frame's receive
// status (may be null).
typedef int (*ieee80211_input_filter_fn)(ieee80211_vap* vap, mgmt_buf* buf, ULONG subtype, int not_active,
                                         mgmt_rx_status* rs);
// Told of every decapsulated data frame before it goes up (vap, node, frame).
typedef void (*ieee80211_data_indication_fn)(ieee80211_vap* vap, ieee80211_node* ni, mgmt_buf* buf);
