// Discovery records of the P2P protocol module: the operating system's discovery request and the foreground
// record the discovery machine owns while it walks the request through its scans and listens.
#pragma once

#include <cstddef>
#include <cstdint>

#include "umac/p2p/p2p_prot.h"

struct ieee80211_scan_entry;
struct ieee80211_scan_p2p_info;

enum p2p_disc_type {
  disc_type_scan_only = 1,
  disc_type_find_only = 2,
  disc_type_auto = 3,
  disc_type_find_dev = 4,
  disc_type_scan_social_channels = 5,
};

#define P2P_DISC_P2P_IE_ROOM 510
#define P2P_DISC_SSID_ENTRY_LEN 36  // a 32-bit length and 32 octets

// A discovery request (read, never kept).
struct p2p_disc_scan_request {
  uint32_t disc_type;
  uint32_t reserved;  // a mini-find sets it to 1
  uint32_t scan_flags;  // 0 and 2: short dwell
  uint8_t repeat_count;  // 0: no limit
  uint32_t disc_interval_ms;
  uint32_t max_active_dwell;
  uint32_t max_passive_dwell;
  const uint16_t* chans;
  uint8_t num_chans;
  const uint8_t* ssids;  // 36 octets each
  uint8_t num_ssids;
  const uint8_t* service_hashes;  // 6 octets each
  uint8_t num_service_hashes;
  uint64_t timeout_ms;  // 0: none
  p2p_device_filter* filters;
  uint32_t num_filters;
  const uint8_t* ie;
  uint32_t ie_len;
  uint32_t bcast_probe;
};

// The event the record hands to the module's event handler when it completes.
struct p2p_prot_event_disc {
  uint32_t type;  // 2 DISC_SCAN_COMPL
  uint32_t status;
};

// The foreground record: one allocation, the variable parts following the fixed part in the order channel list,
// SSID list, service hashes, elements, filters, probe SSID entry.
struct p2p_disc_scan_info {
  uint32_t total_size;
  p2p_disc_scan_request req;
  p2p_prot_event_disc event;
  struct {
    uint32_t is_minifind;
    uint32_t tx_event_id;
    void* tx_fr_request;
    uint32_t aborted;
  } minifind;
  uint32_t phase;
  int32_t num_find_cycle;
  uint32_t scan_started;
  uint32_t on_chan_started;
  uint64_t start_time_ms;
  uint64_t remaining_timeout_ms;
  uint32_t found;
  uint32_t target_freq;
  uint32_t ie_offset, ie_len;
  uint32_t chan_offset, chan_len;
  uint32_t ssid_offset, ssid_len;
  uint32_t hash_offset, hash_len;
  uint32_t in_social_chans_only;
  uint32_t stop_when_disc;
  uint32_t filter_offset, num_filters;
  uint32_t probe_ssid_offset;  // 0: no entry
  uint64_t social_cycle_start_ms;
  uint32_t idle;
  int32_t repeat_counter;
  uint32_t own_ie;
};

inline p2p_device_filter* p2p_disc_filters(p2p_disc_scan_info* info) {
  return reinterpret_cast<p2p_device_filter*>(reinterpret_cast<uint8_t*>(info) + info->filter_offset);
}

#define P2P_DISC_MAX_EXTRA_IE 1024u  // the most extra probe-request octets a discovery request may carry

// A background discovery request (read, never kept).
struct p2p_bg_disc_request {
  uint32_t disc_type;
  uint32_t scan_flags;  // 0 and 2: short dwell
  uint64_t interval_ms;  // interval and time per pass; 0: 5000
  const uint16_t* chans;
  uint32_t num_chans;
  const uint8_t* dev_addrs;  // 6 octets each
  uint32_t num_dev_addrs;
  const uint8_t* service_hashes;  // 6 octets each
  uint32_t num_service_hashes;
  const uint8_t* ie;
  uint32_t ie_len;
};

// The background record: one allocation; the caller's elements, the P2P element, the device addresses, the
// channel list, the service hashes and the "DIRECT-" SSID entry follow the fixed part. It stays from pass to pass.
struct p2p_bg_disc_info {
  uint32_t total_size;
  p2p_bg_disc_request req;
  p2p_prot_event_disc event;  // 4 BG_DISC_SCAN_COMPL, status 0
  uint32_t phase;
  int32_t num_find_cycle;
  uint32_t scan_started;
  uint32_t on_chan_started;
  uint64_t pass_start_ms;
  uint64_t pass_time_ms;
  uint32_t target_freq;  // always 0
  uint32_t ie_offset, ie_len;
  uint32_t chan_offset, num_chans;
  uint32_t in_social_chans_only;  // always 0
  uint8_t num_dev_addrs;
  uint32_t dev_addr_offset;
  uint8_t wildcard;  // 1
  uint32_t probe_ssid_offset;
  uint8_t num_hashes;
  uint32_t hash_offset;
  uint64_t social_cycle_start_ms;
  uint32_t idle;
  int32_t chan_scan_counter;  // also the find-only pass's count
  uint32_t own_ie;
  uint64_t interval_ms;
};

#define P2P_BG_DISC_DEFAULT_INTERVAL_MS 5000u
static_assert(offsetof(p2p_disc_scan_info, total_size) == 0 && offsetof(p2p_bg_disc_info, total_size) == 0,
              "both records begin with their size");

// Records and elements of discovery.
p2p_disc_scan_info* prepare_disc_scan_event_info(ieee80211_p2p_prot* prot, const p2p_disc_scan_request* req);
void p2p_disc_scan_info_free(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info);
NTSTATUS p2p_prot_add_probe_req_ie(ieee80211_p2p_prot* prot, const p2p_disc_scan_request* req, uint8_t* buf,
                                   uint32_t size, uint32_t* out_len);
NTSTATUS p2p_prot_add_probe_resp_ie(ieee80211_p2p_prot* prot, uint8_t* buf, uint32_t size, uint32_t* out_len,
                                    const uint8_t* extra, uint32_t extra_len);
NTSTATUS create_and_add_probe_resp_ie(ieee80211_p2p_prot* prot, const uint8_t* extra, uint32_t extra_len);

// The walk of a foreground discovery, on the discovery machine's queue. `next_state` receives the state the
// machine goes to (unchanged when the walk goes on).
void st_disc_scan_next_step(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info, uint32_t* next_state);
NTSTATUS st_disc_scan_request_scan(ieee80211_p2p_prot* prot, uint32_t phase, p2p_disc_scan_info* info,
                                   uint32_t orig_phase);
void st_disc_scan_complete_req(ieee80211_p2p_prot* prot, NTSTATUS status, uint32_t* next_state);
void complete_disc_scan_req_event(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info, NTSTATUS status,
                                  uint32_t* next_state);
// Hands the detached record's completion with `status` to the module's event handler and frees the record.
void report_disc_scan_complete(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info, NTSTATUS status);
// Ends the foreground request whose scanning has not begun, cancelled by the operating system: its completion
// carries the aborted status (0xC0232001) as it is.
void st_disc_scan_complete_pending_req(ieee80211_p2p_prot* prot);
void p2p_disc_scan_abort(ieee80211_p2p_prot* prot);
// The discovery's time is up. A normal discovery is aborted; a mini-find ends with a last lookup of its peer, which
// may still start its frame (`next_state` then names PRE_ONCHAN).
void disc_scan_timer_expired(ieee80211_p2p_prot* prot, uint32_t* next_state);
// The operating system stops its discovery: a mini-find the device runs for itself goes on.
void proc_event_disc_scan_stop(ieee80211_p2p_prot* prot);
// A received frame completed the desired peers: a normal discovery notes it; a mini-find hands its held frame to
// the peer it found, or ends.
void proc_event_rx_mgmt(ieee80211_p2p_prot* prot, uint32_t* next_state);
// A second foreground request while one is current is refused: reported with 0xC0000001 and freed; the current
// one keeps its desired peers.
void p2p_disc_refuse_scan_req(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info);

// ----- Mini-find: a transmission whose peer's listen channel is unknown locates the peer first -------------------
#define P2P_MINIFIND_FILTER_MARKER 0xBEEF0BADu
// Starts a transmission: the mini-find when the record needs one, else the on-channel period of its frame.
void p2p_prot_start_transmission(ieee80211_p2p_prot* prot, USHORT tx_event, p2p_prot_tx_req* rec, int in_idle,
                                 uint32_t* next_state);
void start_minifind(ieee80211_p2p_prot* prot, USHORT tx_event, p2p_prot_tx_req* rec, int in_idle,
                    uint32_t* next_state);
void post_minifind_start_tx_action(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info, ieee80211_scan_entry* entry,
                                   const ieee80211_scan_p2p_info* peer, uint32_t* next_state);
void complete_minifind_tx_fr_req_event(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info, NTSTATUS status,
                                       uint32_t* next_state);
// `freq_out`, when given, receives the frequency asked for (the listen channel can change under another thread).
NTSTATUS p2p_prot_request_listen_scan(ieee80211_p2p_prot* prot, uint32_t duration_ms, uint32_t* freq_out = nullptr);
// Posting (any thread): the record goes with the event.
NTSTATUS dispatch_disc_scan_req(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info);
NTSTATUS wlan_p2p_prot_disc_scan_request(ieee80211_p2p_prot* prot, const p2p_disc_scan_request* req);
NTSTATUS wlan_p2p_prot_disc_scan_abort(ieee80211_p2p_prot* prot);

// The default probe-request element. Posting (any thread): a copy goes with APP_IE_UPDATE; 0 or 0xC000009A.
NTSTATUS p2p_prot_set_probe_req_appie(ieee80211_p2p_prot* prot, const uint8_t* ie, uint32_t len);
// On the machine's queue: APP_IE_UPDATE's element becomes the saved one, installed at once unless a discovery
// with elements of its own holds it off the vap.
void proc_event_app_ie_update(ieee80211_p2p_prot* prot, PVOID data, USHORT len);
// A record with elements of its own takes the default element off the vap while it runs; it goes back when no
// such record is left.
void p2p_prot_clear_default_probe_req_ie(ieee80211_p2p_prot* prot);
void p2p_prot_restore_default_probe_req_ie(ieee80211_p2p_prot* prot);

// Background discovery: posting (any thread), then the passes on the discovery machine's queue.
p2p_bg_disc_info* prepare_bg_disc_scan_event_info(ieee80211_p2p_prot* prot, const p2p_bg_disc_request* req);
NTSTATUS bg_disc_add_probe_req_ie(ieee80211_p2p_prot* prot, const p2p_bg_disc_request* req, uint8_t* buf,
                                  uint32_t size, uint32_t* out_len);
NTSTATUS p2p_prot_start_bg_disc_scan(ieee80211_p2p_prot* prot, const p2p_bg_disc_request* req);
NTSTATUS p2p_prot_stop_bg_disc_scan(ieee80211_p2p_prot* prot);
void p2p_prot_start_bg_disc(ieee80211_p2p_prot* prot, uint32_t* next_state);
void bg_disc_scan_next_step(ieee80211_p2p_prot* prot, p2p_bg_disc_info* info, uint32_t* next_state);
int bg_disc_scan_restart_timer(ieee80211_p2p_prot* prot);
void bg_disc_scan_complete(ieee80211_p2p_prot* prot, NTSTATUS status);
void bg_disc_scan_abort(ieee80211_p2p_prot* prot);
// A new background record (BG_DISC_SCAN_START) replaces the old one.
void proc_event_bg_disc_scan_req(ieee80211_p2p_prot* prot, p2p_bg_disc_info* info);

// The discoverability listen period and interval (ms) from the listen state and the radio's other active roles.
void calc_listen_period_n_interval(ieee80211_p2p_prot* prot, uint16_t* period, uint16_t* interval);

// ----- The discovery machine's states ------------------------------------------------------------------------------
// The events every state treats alike (RESET and END, the background request, element updates, transmissions that
// start, complete or expire, the end of a wait for a response): 1 handled, 0 not one of them.
int p2p_disc_handle_common(ieee80211_p2p_prot* prot, USHORT event, USHORT len, void* data);
// The event check of every state but OFF: an event whose handlers read its data needs the whole 88-octet record
// (0: refuse it with 0xC000000D).
int p2p_disc_event_data_ok(ieee80211_p2p_prot* prot, USHORT event, const void* data, USHORT len);
// Clears the transmit record an event carries once a handler took it.
void p2p_disc_detach_tx_record(USHORT event, void* data);
void p2p_disc_state_pre_listen_entry(PVOID ctx);
void p2p_disc_state_pre_listen_exit(PVOID ctx);
int p2p_disc_state_pre_listen_event(PVOID ctx, USHORT event, USHORT len, PVOID data);
void p2p_disc_state_listen_entry(PVOID ctx);
void p2p_disc_state_listen_exit(PVOID ctx);
int p2p_disc_state_listen_event(PVOID ctx, USHORT event, USHORT len, PVOID data);
void p2p_disc_state_pre_onchan_entry(PVOID ctx);
void p2p_disc_state_pre_onchan_exit(PVOID ctx);
int p2p_disc_state_pre_onchan_event(PVOID ctx, USHORT event, USHORT len, PVOID data);
void p2p_disc_state_onchan_entry(PVOID ctx);
void p2p_disc_state_onchan_exit(PVOID ctx);
int p2p_disc_state_onchan_event(PVOID ctx, USHORT event, USHORT len, PVOID data);

// Discoverability: listens on the listen channel at the listen timing while the listen state asks for them.
void p2p_discoverability_listen_start_timer(ieee80211_p2p_prot* prot);
void p2p_discoverability_listen_stop(ieee80211_p2p_prot* prot);
void p2p_discoverability_listen_timer_param_changed(ieee80211_p2p_prot* prot);
