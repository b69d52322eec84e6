// Scan requests of the P2P protocol module and of the protocol client: a scan kind turned into a scan request of
// the scan API (channels, dwell and rest times, probe repetition, flags, SSIDs and extra elements), with the
// concurrency and media-streaming adjustments; its cancel, and the recognition of a cancelled scan's end.
#pragma once

#include <cstdint>

#include "umac/mgmt/scan_api.h"

#define P2P_SCAN_MAX_CHANNELS 254
#define P2P_SCAN_PARTIAL_DEFAULT 7
#define P2P_SCAN_NUM_SOCIAL 3

enum p2p_prot_scan_type {
  P2P_PROT_SCAN_TYPE_FULL = 1,
  P2P_PROT_SCAN_TYPE_PARTIAL = 2,
  P2P_PROT_SCAN_TYPE_SOCIAL = 3,
  P2P_PROT_SCAN_TYPE_LISTEN = 4,
  P2P_PROT_SCAN_TYPE_FIND_DEV = 5,
  P2P_PROT_SCAN_TYPE_CHANNELS = 6,
};

// The hook a caller may give to adjust a request before it starts: (parameters, hook kind, priority in/out).
typedef void (*p2p_prot_scan_adjust_fn)(ieee80211_scan_params* params, uint32_t kind, uint32_t* priority);

struct p2p_prot_scan_info {
  ieee80211_vap* vap;
  ULONG cur_scan_id;
  uint32_t scan_requested;
  uint32_t cancel_pending;
  ULONG cancelled_scan_id;
  ieee80211_scan_params scan_params;
  uint16_t social_chans[P2P_SCAN_NUM_SOCIAL];  // 1, 6, 11
  uint8_t num_chans;                           // the channel scan list
  uint16_t chans[P2P_SCAN_MAX_CHANNELS];
  // Inputs filled by the caller before a request.
  uint32_t partial_count;
  uint32_t no_listen_chan;
  uint16_t requestor;
  uint32_t partial_start;
  uint16_t find_dev_chan;
  uint32_t max_active_dwell;   // 0: the kind's default
  uint32_t max_passive_dwell;  // 0: the kind's default
  const ieee80211_scan_ssid* ssids;
  uint32_t ssid_len;  // octets (36 per SSID)
  uint32_t ie_len;
  const uint8_t* ie;
  uint8_t num_req_chans;
  const uint16_t* req_chans;
  uint32_t bcast_probe;
  uint32_t short_dwell;
  // The channel list of the latest request (a partial scan's slice and the listen or operating channel).
  uint16_t req_list[P2P_SCAN_MAX_CHANNELS + 1];
};

// The state's fixed parts: the vap, the social channels and the requestor.
void p2p_prot_scan_init(p2p_prot_scan_info* info, ieee80211_vap* vap, uint16_t requestor);
NTSTATUS ieee80211_p2p_prot_request_scan(p2p_prot_scan_info* info, uint32_t kind, p2p_prot_scan_adjust_fn hook);
int ieee80211_p2p_prot_cancel_scan(p2p_prot_scan_info* info);
int event_scan_end_from_cancel_scan(p2p_prot_scan_info* info, ULONG scan_id);
void p2p_prot_scan_set_concurrent_rest_times(p2p_prot_scan_info* info);
// The do-nothing hook the protocol client passes.
void p2p_prot_scan_no_adjust(ieee80211_scan_params* params, uint32_t kind, uint32_t* priority);
