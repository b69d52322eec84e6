// The P2P protocol module record as far as its channel state goes, the received-frame context and the transmit
// request fields that the channel choice reads. The module's other areas (discovery, transmission, client and
// group-owner sides) add their fields to these records.
#pragma once

#include <cstdint>

#include "umac/p2p/p2p_act_frame.h"
#include "umac/p2p/p2p_chan_list.h"
#include "umac/p2p/p2p_ie.h"
#include "umac/p2p/p2p_prot_scan.h"
#include "umac/p2p/p2pbuf.h"

#define P2P_MAX_DISC_CHANNELS 254
#define P2P_MAX_DISALLOWED_CHANNELS 50
#define P2P_MAX_RADIO_CHANNELS 255
#define P2P_MAX_OTHER_BSS_FREQS 8

// P2P status codes the channel choice writes.
#define P2P_SC_SUCCESS 0
#define P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE 1
#define P2P_SC_FAIL_INCOMPATIBLE_PARAMS 2
#define P2P_SC_FAIL_INVALID_PARAMS 4
#define P2P_SC_FAIL_NO_COMMON_CHANNELS 7
#define P2P_SC_SUCCESS_DEFERRED 12  // accepted by the user (provision discovery with follow-on)

struct ieee80211_p2p;  // the P2P device object
struct p2p_disc_scan_info;
struct ieee80211_p2p_prot;
struct ieee80211_hsm;
struct p2p_prot_tx_req;

// Events of the module to the port layer (the record begins with the kind; it is valid during the call only).
enum ieee80211_p2p_prot_event_kind {
  IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL = 0,
  IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME = 1,
  IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL = 2,
  IEEE80211_P2P_PROT_EVENT_OP_CHAN = 3,
  IEEE80211_P2P_PROT_EVENT_BG_DISC_SCAN_COMPL = 4,
  IEEE80211_P2P_PROT_EVENT_CHAN_ATTR = 5,
};
typedef void (*ieee80211_p2p_prot_event_cb)(void* arg, const void* event);

// Kind 5: the channel attributes the port reports to the operating system.
struct p2p_prot_event_chan_attr {
  uint32_t kind;
  uint8_t country[3];
  uint8_t op_chan;
  uint8_t op_reg_class;
  uint8_t listen_chan;
  uint8_t listen_reg_class;
  p2p_chan_list chan_list;
};
// Kind 3: the preferred group-owner operating channel (0, 0 to forget it).
struct p2p_prot_event_op_chan {
  uint32_t kind;
  uint8_t reg_class;
  uint8_t channel;
};

#define P2P_PROT_NUM_TIMERS 11
// Timer ids (each posts event 33 + id to the discovery machine).
enum p2p_prot_timer_id {
  P2P_PROT_TIMER_DISC_LISTEN = 0,
  P2P_PROT_TIMER_SET_CHAN_SWITCH = 1,
  P2P_PROT_TIMER_TX_RETRY = 2,
  P2P_PROT_TIMER_RETRY_SET_CHAN = 3,
  P2P_PROT_TIMER_RETRY_SET_SCAN = 4,
  P2P_PROT_TIMER_DISC_SCAN_EXPIRE = 5,
  P2P_PROT_TIMER_TX_REQ_EXPIRE = 6,
  P2P_PROT_TIMER_DISC_NEXT_CYCLE_START = 7,
  P2P_PROT_TIMER_BG_DISC_NEXT = 8,
  P2P_PROT_TIMER_DISCOVER_NEXT = 9,
  P2P_PROT_TIMER_WAIT_RESP_EXPIRE = 10,
};
struct p2p_prot_timer {
  ieee80211_p2p_prot* prot;
  uint32_t index;
  struct _MP_TIMER* timer;
  uint32_t event;
};

// ----- Desired peers and the peer frequency cache ---------------------------------------------------------------
#define P2P_MAX_DESIRED_PEERS 2
#define P2P_FREQ_CACHE_ENTRIES 12
#define P2P_FREQ_CACHE_LIFETIME_MS 60000
#define P2P_GO_ENTRY_MAX_AGE_MS 75000
#define P2P_FILTER_MATCH_DEVICE 0x1  // the peer by its P2P device address
#define P2P_FILTER_MATCH_GO 0x2      // a group owner of the group whose SSID the filter holds

// One desired peer of a discovery request.
struct p2p_device_filter {
  uint8_t dev_addr[6];
  uint8_t bitmask;
  uint32_t ssid_len;
  uint8_t ssid[32];
  uint32_t wildcard;  // the SSID is "DIRECT-"
  uint32_t discovered;
  uint32_t reserved;  // the mini-find's temporary request keeps its end marker here
};

struct p2p_desired_peer {
  NDIS_SPIN_LOCK lock;
  volatile LONG pend_update;
  uint32_t pend_set;  // 1 set, 0 clear
  uint32_t pend_count;
  p2p_device_filter pend_filters[P2P_MAX_DESIRED_PEERS];
  volatile LONG filters_active;
  uint32_t count;
  p2p_device_filter filters[P2P_MAX_DESIRED_PEERS];
};

#define P2P_CACHE_ADDR_VALID 0x1
#define P2P_CACHE_SSID_VALID 0x2
struct p2p_freq_cache_entry {
  uint8_t flags;
  uint64_t time_ms;
  uint32_t freq;
  uint8_t addr[6];
  uint8_t ssid[33];
  uint8_t ssid_len;
};

struct ieee80211_p2p_prot {
  ieee80211_p2p* p2p_handle;  // P2P device object
  ieee80211_radio* ic;
  ieee80211_vap* vap;  // the device object's vap; its mask selects the prints
  void* app_ie;        // the application-element handle on the vap (the probe-response P2P element)
  NIC_DEV* osdev;
  uint32_t disc_scan_partial_start;  // discovery scan position, restarted when the channels change
  // Channel state.
  uint16_t num_disc_chans;
  uint16_t disc_chans[P2P_MAX_DISC_CHANNELS];
  ieee80211_channel* listen_channel;  // the radio's channel record of the listen channel
  uint8_t country[3];
  uint8_t listen_reg_class;
  uint8_t listen_chan;
  uint8_t op_reg_class;
  uint8_t op_chan;
  uint8_t disallowed_chans[P2P_MAX_DISALLOWED_CHANNELS];
  int32_t num_disallowed_chans;
  p2p_chan_list chanlist;
  // Module interface.
  NDIS_SPIN_LOCK param_lock;
  struct ieee80211_hsm* disc_sm;  // "P2PPROTDISC"
  uint16_t scan_requestor;
  ieee80211_p2p_prot_event_cb event_cb;
  void* event_arg;
  uint32_t min_disc_interval, max_disc_interval;
  p2p_prot_timer timers[P2P_PROT_NUM_TIMERS];
  // Parameters.
  char device_name[P2P_MAX_DEVICE_NAME + 1];
  uint64_t device_name_len;
  uint8_t dev_capab, group_capab, dev_capab_aux, max_group_limit;
  uint16_t config_methods;
  uint8_t pri_dev_type[8];
  uint8_t num_sec_dev_types;
  uint8_t* sec_dev_types;  // owned
  uint32_t listen_state;
  uint16_t listen_period, listen_interval;
  // On-channel requests and discovery state.
  uint32_t set_chan_req_id;
  uint32_t disc_scan_active;
  volatile LONG disc_req_posted;  // a discovery request is posted or current
  // An aborted discovery (its timeout, or a cancel once it runs) is reported as success: the operating system's
  // discovery tests expect it. Set at creation; clear it to report the aborted status itself.
  uint32_t report_abort_as_success;
  volatile LONG wait_resp;  // a response to a sent action frame is awaited (set by the port layer's thread)
  // The exchanges whose answers are awaited: the answer to the latest request handed in, and the confirmation of the
  // latest GO Negotiation Response; each by its peer, dialog token and answering subtype. Only those answers end a
  // wait; under param_lock (the receive path reads them).
  struct p2p_awaited_answer {
    uint8_t peer[6];
    uint8_t token;
    uint8_t subtype;
    uint8_t set;
  } awaited_resp, awaited_conf;
  uint32_t wait_resp_timer;  // WAIT_RESP_EXPIRE runs
  uint32_t wait_resp_seq;    // the latest request that set wait_resp; under param_lock
  // Action-frame transmission: the record waiting for its on-channel period and the one waiting for a retry.
  struct p2p_prot_tx_req* curr_tx_info;
  struct p2p_prot_tx_req* retry_tx_info;
  uint32_t tx_expire_id;  // id of the latest record set up (TX_REQ_EXPIRE runs for it); 0 none
  // Events the machine's queue had no room for, oldest first, and the timer that posts them again; closed (new
  // ones dropped) while the module goes down.
  NDIS_SPIN_LOCK kept_lock;
  struct p2p_prot_kept_event* kept_head;
  struct p2p_prot_kept_event* kept_tail;
  uint32_t kept_closed;
  struct _MP_TIMER* kept_timer;
  int32_t num_outstanding_tx;  // set up and not completed
  uint32_t num_tx_frame_retries;
  uint32_t next_retry_state;  // where outstanding requests go when a channel period ends: PRE_LISTEN or PRE_ONCHAN
  uint32_t dest_freq;    // MHz the next on-channel period goes to
  uint32_t listen_time;  // ms to stay after a transmission
  uint32_t resp_listen_state;  // 1: a successful request or response waits on its channel for the answer
  // The current remain-on-channel request (its id is set_chan_req_id) and the cancelled one whose end is still to
  // come; the period being left is cancelled by the state's exit.
  struct {
    uint32_t freq;
    uint64_t start_ms;
    uint32_t duration;
    uint32_t requested;
    uint32_t started;
    uint32_t cancel_pending;
    uint32_t cancelled_id;
  } on_chan;
  uint32_t cancel_wait_count;
  // Discoverability: listens of listen_period every listen_interval ms while set; the timing is the operating
  // system's when it gave one (a cycle longer than a non-zero active time), else the module's own choice.
  uint32_t is_discoverable;
  uint32_t listen_explicit;
  uint32_t resp_listen_time;  // ms to listen for an answer after a request, when the request named one
  uint32_t abort_listen, abort_onchan;
  uint32_t scan_cancel_pending;
  uint32_t cancelled_scan_id;
  // The last transmitted and received action frames.
  struct {
    uint32_t type;
    uint32_t freq;
    uint64_t time_ms;
    uint8_t status;  // of a sent GO Negotiation Response
  } last_tx, last_rx;
  // State.
  uint32_t prot_state;  // 1 started
  volatile LONG stop_done;
  volatile LONG country_change_pending;
  // The operating system's probe-request element (owned; written on the machine's queue under param_lock) and
  // whether it is off the vap while a discovery record with elements of its own runs.
  uint8_t* probe_req_ie;
  uint32_t probe_req_ie_len;
  uint32_t probe_req_ie_cleared;
  // Discovery.
  p2p_prot_scan_info scan_info;
  p2p_disc_scan_info* curr_disc_scan_info;
  struct p2p_bg_disc_info* bg_disc_info;
  // A background pass fell due while the radio was kept for something else (a listen, a waiting discovery, an
  // action frame): it starts when the machine is back in IDLE.
  uint32_t bg_disc_due;
  p2p_desired_peer desired_peer;
  p2p_freq_cache_entry p2p_cache[P2P_FREQ_CACHE_ENTRIES];
};

// The request context of one received P2P action frame.
struct rx_context {
  uint8_t reserved[8];
  ieee80211_p2p_parsed_ie parsed;
  uint32_t valid;
  uint32_t freq;
  uint32_t peer_go_intent;
  uint32_t frame_type;
  uint32_t chan_list_present;
  p2p_chan_list chan_list;
  uint8_t country[3];
  uint32_t start_new_group;
  uint32_t we_are_go;
  void* rx_info;
};

#define P2P_ACT_FRAME_MAX 2347  // an action frame's body

// The completion of one transmit request as the port layer hears of it (event kind 0). It lives inside the transmit
// record and is valid only during the callback.
struct tx_event_info {
  uint32_t kind;
  uint32_t frame_type;
  union {
    struct {  // types 1, 2, 3, 5, 7
      uint8_t peer_addr[6];
      uint8_t dialog_token;
      uint32_t status;
      uint32_t ie_offset;  // octets from frame_type to the frame's first element; 0: none
      uint32_t ie_len;     // octets after the 8-octet header
    } frame;
    struct {  // types 4, 6
      uint8_t peer_addr[6];
      uint8_t addr2[6];
      uint8_t dialog_token;
      uint32_t status;
      uint32_t ie_offset;
      uint32_t ie_len;
    } req;
    struct {  // types 8, 9
      uint32_t status;
    } gen;
  } u;
  p2p_act_frame_req* request;  // the port layer's, handed back
};

// The module's transmit record: one zeroed allocation of these fields followed by the request's extra elements.
struct p2p_prot_tx_req {
  uint32_t size;
  p2p_act_frame_req req;  // copy of the port layer's request
  ieee80211_p2p_prot* prot;
  p2p_act_frame_req* orig_req;
  tx_event_info event;
  uint8_t dialog_token;
  uint32_t tx_id;
  uint32_t wait_seq;  // the wait for an answer this request set (its wait_resp_seq), 0 none
  uint64_t send_timeout_ms;
  uint32_t need_minifind;
  uint64_t minifind_start_ms;
  uint32_t use_group_id;
  p2p_group_id group_id;
  uint8_t da[6];
  uint8_t addr2[6];
  uint32_t dest_freq;
  uint32_t is_go;  // we become group owner (GO Negotiation Response and Confirmation)
  uint32_t ie_offset, ie_len;        // the extra elements, within this record
  uint32_t frame_ie_offset, frame_ie_len;  // the built frame's elements, within this record
  uint32_t rx_frame_type;            // type of the answered frame
  // Working values of a reply taken from the answered request's context: our status (the channel choice may
  // rewrite it), whether that request parsed, and its Operating Channel attribute body (country, class, channel).
  uint8_t status;
  uint32_t prev_frame_parsed;
  uint32_t op_chan_present;
  uint8_t op_chan_attr[5];
  uint32_t peer_chan_list_present;  // the common list below is valid
  p2p_chan_list peer_chan_list;
  uint8_t peer_country[3];
  p2p_chan_list intersect_chan_list;  // local list intersected with the peer's
  uint32_t we_are_go, start_new_group;  // Invitation Response: from the answered request
  // While the send path holds the frame: its ticket and link in the driver's list of frames on the air.
  uint64_t air_ticket;
  p2p_prot_tx_req* air_next;
  uint32_t frame_len;
  uint8_t frame[P2P_ACT_FRAME_MAX];
};

// Frame builders: the complete action-frame body into the record's frame and its length. 0; 0xC000000D when the
// operating channel is restricted with no compatible frequency or the frame would not fit; 0xC000009A when the
// single-channel list cannot be built. On an error the frame length stays unset.
NTSTATUS p2p_prot_build_group_neg_req_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req);
NTSTATUS p2p_prot_build_group_neg_resp_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req);
NTSTATUS p2p_prot_build_group_neg_conf_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req);
NTSTATUS p2p_prot_build_invit_req_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req);
NTSTATUS p2p_prot_build_invit_resp_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req);
NTSTATUS p2p_prot_build_prov_disc_req_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req);
NTSTATUS p2p_prot_build_prov_disc_resp_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req);

// Tests on the local list.
int wlan_p2p_prot_chan_supported(ieee80211_p2p_prot* prot, uint32_t freq);
int wlan_p2p_prot_chan_in_chanlist(ieee80211_p2p_prot* prot, uint8_t channel);
int wlan_p2p_prot_class_chan_in_chanlist(ieee80211_p2p_prot* prot, uint8_t reg_class, uint8_t channel);
NTSTATUS wlan_p2p_prot_get_chanlist(ieee80211_p2p_prot* prot, p2p_chan_list* out);
NTSTATUS p2p_prot_add_single_channel_list(ieee80211_p2p_prot* prot, p2pbuf* buf, uint8_t reg_class,
                                          uint8_t channel);

// Channel policy.
int p2p_prot_is_usable_chan(const ieee80211_channel* chan, int allow_dfs);
int p2p_prot_is_valid_channel(ieee80211_p2p_prot* prot, uint32_t channel);
int p2p_prot_is_chan_mode_usable(ieee80211_radio* ic, const ieee80211_channel* chan);
void wlan_p2p_prot_set_op_chanlist(ieee80211_p2p_prot* prot, int initial);
void p2p_prot_get_op_param(ieee80211_p2p_prot* prot);
void p2p_prot_get_chan_list(ieee80211_p2p_prot* prot);
uint8_t p2p_prot_get_default_chan(ieee80211_p2p_prot* prot);
void p2p_prot_get_sap_chan(ieee80211_p2p_prot* prot);
int p2p_prot_is_op_chan_restricted(ieee80211_p2p_prot* prot, const p2p_chan_list* list, int* have_preferred,
                                   uint32_t* freq, uint8_t* reg_class, uint8_t* channel);
void proc_channel_list_attrib(ieee80211_p2p_prot* prot, rx_context* ctx);
// 0, or 0xC000000D when the operating channel is restricted and no compatible frequency is left (the status is
// then 7 as well). `chan_list` receives the list to place in the frame (the local list or the request's common
// list); channel 0 means no Operating Channel attribute.
NTSTATUS p2p_prot_check_and_set_chan_info(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req, int is_go_neg_resp,
                                          int* status_changed, const p2p_chan_list** chan_list, uint8_t* reg_class,
                                          uint8_t* channel);
