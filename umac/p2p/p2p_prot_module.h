// The P2P protocol module as the Wi-Fi Direct device port sees it: creation and deletion (with the P2P device and
// the discovery machine "P2PPROTDISC"), stop and reset, the parameter store, listen and operating channels, the
// disallowed channels, country changes, and the request context of a received action frame marshalled for the
// port layer and back.
#pragma once

#include <cstdint>

#include "umac/p2p/p2p_device.h"
#include "umac/p2p/p2p_prot.h"

// Parameters (wlan_p2p_prot_set_param / get_param).
#define WLAN_P2P_PROT_CONFIG_METHODS 2
#define WLAN_P2P_PROT_DEVICE_CAPABILITY 3
#define WLAN_P2P_PROT_GROUP_CAPABILITY 10
#define WLAN_P2P_PROT_DEVICE_CAPABILITY_AUX 17
#define WLAN_P2P_PROT_MAX_GROUP_LIMIT 18
#define WLAN_P2P_PROT_LISTEN_ST_DISC 20
#define WLAN_P2P_PROT_LISTEN_CHANNEL 21
// Array parameters.
#define WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE 0
#define WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES 1
#define WLAN_P2P_PROT_DEVICE_NAME 19
#define WLAN_P2P_PROT_ADVERTISED_SERVICES 22
#define WLAN_P2P_PROT_SERVICE_PREFIX_NAMES 23

// Events of the discovery machine.
enum p2p_disc_event {
  P2P_DISC_EVENT_NULL = 0,
  P2P_DISC_EVENT_START = 1,
  P2P_DISC_EVENT_RESET = 2,
  P2P_DISC_EVENT_END = 3,
  P2P_DISC_EVENT_TX_GO_NEG_REQ = 4,
  P2P_DISC_EVENT_TX_GO_NEG_RESP = 5,
  P2P_DISC_EVENT_TX_GO_NEG_CONF = 6,
  P2P_DISC_EVENT_TX_INVITE_REQ = 7,
  P2P_DISC_EVENT_TX_INVITE_RESP = 8,
  P2P_DISC_EVENT_TX_PROV_DISC_REQ = 9,
  P2P_DISC_EVENT_TX_PROV_DISC_RESP = 10,
  P2P_DISC_EVENT_TX_GEN_ACTION_REQ = 11,
  P2P_DISC_EVENT_TX_GEN_ACTION_RESP = 12,
  P2P_DISC_EVENT_START_CLIENT = 14,
  P2P_DISC_EVENT_SCAN_START = 15,
  P2P_DISC_EVENT_SCAN_END = 16,
  P2P_DISC_EVENT_SCAN_DEQUEUE = 17,
  P2P_DISC_EVENT_ON_CHAN_START = 18,
  P2P_DISC_EVENT_ON_CHAN_END = 19,
  P2P_DISC_EVENT_TX_COMPLETE = 20,
  P2P_DISC_EVENT_RX_MGMT = 21,
  P2P_DISC_EVENT_SCAN_INIT = 22,
  P2P_DISC_EVENT_DISC_SCAN_REQ = 23,
  P2P_DISC_EVENT_DISC_SCAN_CANCEL = 24,
  P2P_DISC_EVENT_LISTEN_ST_DISC_REQ = 25,
  P2P_DISC_EVENT_START_PEND_DISCSCAN = 26,
  P2P_DISC_EVENT_APP_IE_UPDATE = 27,
  P2P_DISC_EVENT_COUNTRY_CHANGED = 29,
  P2P_DISC_EVENT_BG_DISC_SCAN_START = 30,
  P2P_DISC_EVENT_BG_DISC_SCAN_STOP = 31,
  P2P_DISC_EVENT_ABORT_ACT_FRAME = 32,
  P2P_DISC_EVENT_TMR_DISC_LISTEN = 33,
  P2P_DISC_EVENT_TMR_SET_CHAN_SWITCH = 34,
  P2P_DISC_EVENT_TMR_TX_RETRY = 35,
  P2P_DISC_EVENT_TMR_RETRY_SET_CHAN = 36,
  P2P_DISC_EVENT_TMR_RETRY_SET_SCAN = 37,
  P2P_DISC_EVENT_TMR_DISC_SCAN_EXPIRE = 38,
  P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE = 39,
  P2P_DISC_EVENT_TMR_DISC_NEXT_CYCLE_START = 40,
  P2P_DISC_EVENT_TMR_BG_DISC_NEXT = 41,
  P2P_DISC_EVENT_TMR_DISC_NEXT = 42,
  P2P_DISC_EVENT_TMR_WAIT_RESP_EXPIRE = 43,
  P2P_DISC_EVENT_COUNT = 44,
};
enum p2p_disc_state {
  P2P_DISC_OFF = 0,
  P2P_DISC_IDLE = 1,
  P2P_DISC_PRE_LISTEN = 2,
  P2P_DISC_LISTEN = 3,
  P2P_DISC_PRE_ONCHAN = 4,
  P2P_DISC_ONCHAN = 5,
  P2P_DISC_DISCSCAN = 6,
  P2P_DISC_BG_DISCSCAN = 7,
};
#define P2P_DISC_EVENT_DATA_LEN 88
#define P2P_DISC_MAX_QUEUED 6
#define P2P_KEPT_EVENT_RETRY_MS 1  // a kept event is posted again this soon

// Posts an event whose loss nobody would hear of (a timer, the scanner's and the device's reports, the machine's
// own follow-ups, the air's report of a frame): one the queue has no room for is kept, after any kept before it,
// and posted again from the module's timer, so that the machine never waits for an event that was dropped.
// 0; 0xC000009A when it could not even be kept (no memory, or the module is going down).
NTSTATUS p2p_prot_post(ieee80211_p2p_prot* prot, USHORT event, USHORT len, const void* data);
// Creation: the kept list's lock and timer (0 or 0xC000009A).
NTSTATUS p2p_prot_post_init(ieee80211_p2p_prot* prot);
// Going down: nothing more is kept and the timer stops; once the machine is gone, the events still kept are
// released, the transmit records they carry completing their requests.
void p2p_prot_post_close(ieee80211_p2p_prot* prot);
void p2p_prot_post_release(ieee80211_p2p_prot* prot);
#define P2P_RX_CONTEXT_LEN 1424
#define P2P_RX_CONTEXT_MARSHAL_HDR 1426  // the context and the 16-bit used length

extern const char* const p2p_disc_event_names[P2P_DISC_EVENT_COUNT];

ieee80211_p2p_prot* wlan_p2p_prot_create(ieee80211_radio* ic, const wlan_p2p_create_params* dev_params,
                                         void* cb_arg, ieee80211_p2p_prot_event_cb cb);
int wlan_p2p_prot_delete(ieee80211_p2p_prot* prot);
int wlan_p2p_prot_stop(ieee80211_p2p_prot* prot, uint32_t flags);
void wlan_p2p_prot_reset_start(ieee80211_p2p_prot* prot);
int wlan_p2p_prot_reset_end(ieee80211_p2p_prot* prot);
void wlan_p2p_prot_start_client(ieee80211_p2p_prot* prot);
ieee80211_p2p* wlan_p2p_prot_get_p2p_device(ieee80211_p2p_prot* prot);
void wlan_p2p_prot_country_changed(ieee80211_p2p_prot* prot);

NTSTATUS wlan_p2p_prot_set_param(ieee80211_p2p_prot* prot, uint32_t id, uint32_t value);
NTSTATUS wlan_p2p_prot_get_param(ieee80211_p2p_prot* prot, uint32_t id, uint32_t* value);
NTSTATUS wlan_p2p_prot_set_param_array(ieee80211_p2p_prot* prot, uint32_t id, void* buf, uint32_t len);
NTSTATUS wlan_p2p_prot_get_param_array(ieee80211_p2p_prot* prot, uint32_t id, void* buf, uint32_t* len);

NTSTATUS wlan_p2p_prot_get_listen_chan(ieee80211_radio* ic, uint8_t* channel, uint8_t* reg_class);
NTSTATUS wlan_p2p_prot_get_op_chan(ieee80211_radio* ic, uint8_t* channel, uint8_t* reg_class);
NTSTATUS wlan_p2p_prot_set_listen_channel(ieee80211_p2p_prot* prot, uint8_t channel);
NTSTATUS wlan_p2p_prot_set_listen_state(ieee80211_p2p_prot* prot, uint16_t cycle_ms, uint16_t active_ms);
NTSTATUS wlan_p2p_prot_set_operating_channel(ieee80211_radio* ic, uint8_t channel);
NTSTATUS wlan_p2p_prot_set_disallowed_channels(ieee80211_p2p_prot* prot, const uint8_t* channels, uint32_t count,
                                               uint8_t preferred);
NTSTATUS wlan_p2p_prot_apply_disallowed_channels(ieee80211_p2p_prot* prot, uint8_t preferred);

// The operating system's application elements: frame type 0 (probe request) is the module's default
// probe-request element, installed on the vap from the discovery machine's queue; type 2 (probe response) is the
// vap's own. Other types: 0xC000000D.
NTSTATUS wlan_p2p_prot_set_app_ie(ieee80211_p2p_prot* prot, uint32_t frame_type, const uint8_t* ie, uint32_t len);
// A null buffer: the length and 0x80000005 (both types). Probe request, a buffer of `size` octets at least the
// element's length: the copy, its length and 0; a smaller one: 0xC000000D, the length untouched. Probe response: the
// vap's answer (a buffer too small: the length and 0x80000005).
NTSTATUS wlan_p2p_prot_get_app_ie(ieee80211_p2p_prot* prot, uint32_t frame_type, uint8_t* buf, uint32_t* len,
                                  uint32_t size);

uint8_t* wlan_p2p_prot_marshal_req_context(ieee80211_p2p_prot* prot, const rx_context* ctx, uint32_t* len);
rx_context* wlan_p2p_prot_unmarshal_req_context(ieee80211_p2p_prot* prot, const uint8_t* data, uint32_t len);
// Frees a context from unmarshalling: its parsed elements, then the context.
void p2p_prot_free_rx_context(ieee80211_p2p_prot* prot, rx_context* ctx);
// Frees the context a reply request holds (GO Negotiation Response and Confirmation, Provision Discovery and
// Invitation Responses) and clears the request's pointer; requests carry none.
struct p2p_act_frame_req;
void wlan_p2p_prot_free_req_context(ieee80211_p2p_prot* prot, p2p_act_frame_req* req);

// Service discovery: GAS Initial Request and Response with the P2P service TLVs (bodies of at most 2347 octets;
// TLVs that do not fit are refused with 0xC000000D).
#define P2P_SD_MAX_BODY 2347
NTSTATUS wlan_p2p_send_sd_request_action_frame(ieee80211_p2p_prot* prot, const uint8_t* da, const uint8_t* tlv_start,
                                               const uint8_t* tlv_end);
NTSTATUS wlan_p2p_send_sd_response_action_frame(ieee80211_p2p_prot* prot, const uint8_t* da, uint8_t dialog_token,
                                                uint16_t status_code, uint16_t comeback_delay,
                                                uint16_t update_indicator, const uint8_t* tlv_start,
                                                const uint8_t* tlv_end);
void p2p_send_sd_action_frame_complete_handler(ieee80211_vap* vap, mgmt_buf* buf, void* arg, const UCHAR* a1,
                                               const UCHAR* a2, const UCHAR* a3, ULONG status);

// Reports to the port layer (Part of discovery): the channel attributes (kind 5) and the preferred group-owner
// operating channel (kind 3).
void p2p_prot_announce_channel_update(ieee80211_p2p_prot* prot);
void p2p_prot_report_op_chan(ieee80211_p2p_prot* prot, uint8_t channel, uint8_t reg_class);

// ----- Action-frame transmission ----------------------------------------------------------------------------------
// The port layer's requests (types 1, 4, 6, 8) and replies (2, 3, 5, 7, 9). 0 means the request was posted: its
// outcome always arrives later as a `tx_event_info` through the event callback. 0xC000000D another type or a GAS
// body beyond 2347 octets; 0xC000009A no memory; the machine's refusal of the post (nothing was kept).
NTSTATUS wlan_p2p_prot_tx_action_request_fr(ieee80211_p2p_prot* prot, p2p_act_frame_req* req);
NTSTATUS wlan_p2p_prot_tx_action_reply_fr(ieee80211_p2p_prot* prot, p2p_act_frame_req* req);
void p2p_prot_abort_action_frame(ieee80211_p2p_prot* prot);

// Status of a transmission the air path reported as failed (TX_COMPLETE).
#define P2P_TX_STATUS_AIR_FAILED 0x3FFFFFFFu
#define P2P_TX_DEFAULT_RETRIES 80
#define P2P_TX_RETRY_MS 25
#define P2P_WAIT_RESP_MS 1000
#define P2P_RESP_WINDOW_MS 1000

// The discovery machine's side of transmission. Handlers that choose a next state write it to `next_state`
// (unchanged otherwise).
int p2p_prot_proc_common_tx_action_frame_event(ieee80211_p2p_prot* prot, USHORT event, void* data);
void st_listen_n_onchan_proc_tx_action_fr_event(ieee80211_p2p_prot* prot, void* data, uint32_t* next_state);
void st_listen_n_onchan_proc_tx_complete(ieee80211_p2p_prot* prot, void* data);
void st_listen_n_onchan_proc_tx_retry_event(ieee80211_p2p_prot* prot, void* data, uint32_t* next_state);
void proc_event_tx_frame(ieee80211_p2p_prot* prot, USHORT event, p2p_prot_tx_req* rec, uint32_t* next_state);
void proc_event_tx_complete(ieee80211_p2p_prot* prot, void* data, uint32_t* next_state);
void proc_event_tx_complete_no_retry(ieee80211_p2p_prot* prot, void* data);
NTSTATUS setup_tx_action_frame_request(ieee80211_p2p_prot* prot, USHORT event, p2p_prot_tx_req* rec);
int p2p_prot_can_tx_action_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* rec, int is_retry);
void p2p_prot_send_action_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* rec);
void p2p_prot_action_frame_complete_handler(ieee80211_vap* vap, mgmt_buf* buf, void* arg, const UCHAR* a1,
                                            const UCHAR* a2, const UCHAR* a3, ULONG status);
void complete_tx_action_frame_event(ieee80211_p2p_prot* prot, p2p_prot_tx_req* rec, uint32_t status);
void complete_outstanding_tx_req(ieee80211_p2p_prot* prot);
// Frames on the air when the module goes down: taken from the send path's reach (its later report of them is
// ignored), then, once the machine is gone, their requests complete as failed.
p2p_prot_tx_req* p2p_prot_take_frames_on_air(ieee80211_p2p_prot* prot);
void p2p_prot_complete_taken_frames(ieee80211_p2p_prot* prot, p2p_prot_tx_req* taken);
void p2p_prot_cancel_set_channel(ieee80211_p2p_prot* prot);
int p2p_prot_have_pending_cancel_scan(ieee80211_p2p_prot* prot);
int p2p_prot_is_response_required(ieee80211_p2p_prot* prot);
// The transmit record an event's data carries (TX_<type>: after the id and a zero word; TX_COMPLETE: after the
// status), and the status of a TX_COMPLETE.
p2p_prot_tx_req* p2p_prot_event_tx_record(USHORT event, const void* data);
uint32_t p2p_prot_event_tx_status(const void* data);
