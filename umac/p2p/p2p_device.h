// The P2P device object: the radio's Wi-Fi Direct "device" with a vap of its own. It runs listen and
// remain-on-channel periods as one-channel scans, answers P2P probe requests while it listens, and hands listen
// starts and ends and every P2P-relevant received frame to one event handler (the P2P protocol module).
#pragma once

#include <cstdint>

#include "core/mesg_queue.h"
#include "umac/core/osdev.h"
#include "umac/core/vap.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/scan_api.h"
#include "umac/p2p/p2p_ie.h"
#include "umac/p2p/p2p_vap_use.h"

#define P2P_DEV_CAT IEEE80211_MSG_P2P_PROT  // 0x22: the device object's prints
#define P2P_SD_CAT IEEE80211_MSG_ANY         // 0x3F: service-discovery and device-type errors
#define P2P_DEV_CAT_EARLY IEEE80211_MSG_ANY  // 0x3F: refusals before the module has a vap

#define P2P_WILDCARD_SSID "DIRECT-"
#define P2P_WILDCARD_SSID_LEN 7

#define P2P_MAX_SEC_DEV_TYPES 5
#define P2P_DEV_TYPE_LEN 8
#define P2P_SEQ_TRACKER_ENTRIES 10
#define P2P_SEQ_TRACKER_LIFETIME_MS 2000
#define P2P_MESGQ_LEN 48
#define P2P_MESGQ_COUNT 10
#define P2P_DEFAULT_REST_TIME 100
#define P2P_SCAN_ID_ALL 0x1000000u  // names every scan of the requestor's vap
#define P2P_LISTEN_SCAN_FLAGS 0x8ADu
#define P2P_DEFERRED_SCAN_PRIORITY 2
// The most descriptor octets one Advertised Service Info attribute carries, so that it fits a probe response.
#define P2P_MAX_SERVICE_DESC_ATTR 1024u

// Device parameter of the radio that reports P2P support, and the status words of the device object.
#define P2P_DEVICE_PARAM_P2P_CAPABLE 22
#define P2P_STATUS_REFUSED ((int)0xFFFFFFFF)
#define P2P_STATUS_SCAN_REFUSED ((int)0x3FDCDFFF)  // the negation of 0xC0232001
#define P2P_STATUS_NOT_FOUND ((int)0x3FFFFFF3)

// The low three bits of the radio's ic_p2p_priv_flags: probe requests are answered outside a listen.
#define P2P_PRIV_FLAGS_LISTEN_MASK 0x7u
// The radio's listen bits are read on the receive path while the protocol module changes them: every access is
// atomic.
inline ULONG p2p_priv_listen_bits(const ieee80211_radio* ic) {
  return __atomic_load_n(&ic->ic_p2p_priv_flags, __ATOMIC_ACQUIRE) & P2P_PRIV_FLAGS_LISTEN_MASK;
}
inline void p2p_priv_set_listen_bits(ieee80211_radio* ic, ULONG bits) {
  ULONG old = __atomic_load_n(&ic->ic_p2p_priv_flags, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&ic->ic_p2p_priv_flags, &old, (old & ~P2P_PRIV_FLAGS_LISTEN_MASK) | bits, false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
  }
}

enum ieee80211_p2p_req_type { P2P_REQ_NONE = 0, P2P_REQ_LISTEN = 2, P2P_REQ_ROC = 3 };

enum ieee80211_p2p_event_type {
  IEEE80211_P2P_EVENT_CHAN_START = 0,
  IEEE80211_P2P_EVENT_CHAN_END = 1,
  IEEE80211_P2P_EVENT_DEV_FOUND = 2,
  IEEE80211_P2P_EVENT_GO_NEG_RECVD = 3,
  IEEE80211_P2P_EVENT_GO_NEG_COMPLETE = 4,
  IEEE80211_P2P_EVENT_SD_REQUEST_RECVD = 5,
  IEEE80211_P2P_EVENT_SD_RESPONSE_RECVD = 6,
  IEEE80211_P2P_EVENT_RX_FRAME = 7,
  IEEE80211_P2P_EVENT_PROV_DISC_REQ = 8,
  IEEE80211_P2P_EVENT_PROV_DISC_RESP = 9,
  IEEE80211_P2P_EVENT_SCAN_END = 10,
  IEEE80211_P2P_EVENT_SRV_DESC_UPDATE = 11,
  IEEE80211_P2P_EVENT_COUNT = 12,
};

enum ieee80211_p2p_chan_end_reason { P2P_CHAN_END_COMPLETED = 0, P2P_CHAN_END_CANCELLED = 1, P2P_CHAN_END_OTHER = 2 };

// An event of the device object; built on the stack, valid only during the handler call.
struct ieee80211_p2p_event {
  uint32_t type;
  uint32_t req_id;
  union {
    struct {
      uint32_t freq;
      uint32_t chan_flags;
      uint32_t duration;
    } chan_start;
    struct {
      uint32_t freq;
      uint32_t reason;
      uint32_t duration;
    } chan_end;
    struct {
      uint16_t subtype;
      uint32_t frame_len;
      const uint8_t* frame;
      uint32_t ie_len;
      const uint8_t* ie_buf;
      const uint8_t* src_addr;
      int32_t rssi;
      uint32_t freq;
      uint32_t chan_flags;
      mgmt_buf* buf;
      uint8_t p2p_subtype;  // set by the protocol module for a response it recognised (1, 4, 8)
    } rx_frame;
    struct {
      const uint8_t* desc;
      uint16_t len;
    } srv_desc;
  } u;
};
typedef void (*ieee80211_p2p_event_handler)(void* arg, const ieee80211_p2p_event* event);
extern const char* const ieee80211_p2p_event_names[IEEE80211_P2P_EVENT_COUNT];

// Creation parameters; all optional.
struct wlan_p2p_create_params {
  uint8_t pri_dev_type[P2P_DEV_TYPE_LEN];
  uint8_t sec_dev_types[P2P_MAX_SEC_DEV_TYPES][P2P_DEV_TYPE_LEN];
  char device_name[32];
  uint8_t mac[6];
};

// Advertised services: one allocation holding the header, the entries, then the names and information octets.
struct p2p_service_entry {
  uint32_t adv_id;
  uint16_t config_methods;
  uint8_t name_hash[6];
  uint8_t name_len;
  uint16_t info_len;
  const uint8_t* name;
  const uint8_t* info;
};
struct p2p_service_block {
  uint16_t count;
  p2p_service_entry entries[];
};
struct p2p_prefix_entry {
  uint8_t hash[6];
  uint8_t len;
  const uint8_t* prefix;
};
struct p2p_prefix_block {
  uint16_t count;
  p2p_prefix_entry entries[];
};

struct p2p_seq_tracker_entry {
  uint16_t seq_ctrl;
  uint8_t ta[6];  // all zero: free
  uint32_t time_ms;
};

// What a queued scan message stands for.
enum p2p_scan_mesg_kind : uint32_t {
  P2P_SCAN_MESG_EVENT = 0,       // one scan event of ours (its channel reached, its end), copied
  P2P_SCAN_MESG_OTHERS_END = 1,  // the ends of other scans reported since the last such message was taken
  P2P_SCAN_MESG_LOST_END = 2,    // our scan's end, kept aside in the object because the queue was full
};

// The copy of a scan event the queue carries (message type 0).
struct p2p_scan_mesg {
  uint32_t type;
  uint32_t reason;
  ieee80211_channel* chan;
  uint16_t requestor;
  uint32_t scan_id;
  uint32_t kind;  // p2p_scan_mesg_kind
};
static_assert(sizeof(p2p_scan_mesg) <= P2P_MESGQ_LEN, "a scan event fits one message");

struct ieee80211_p2p {
  ieee80211_radio* ic;
  NIC_DEV* osdev;
  char device_name[32];
  os_mesg_queue mesgq;
  NDIS_SPIN_LOCK lock;
  ieee80211_vap* vap;
  uint8_t pri_dev_type[P2P_DEV_TYPE_LEN];
  int32_t num_sec_dev_types;
  uint8_t* sec_dev_types;
  ieee80211_p2p_event_handler event_handler;
  void* event_arg;
  uint32_t pending_req_id;
  uint8_t protection;  // parameter 0x10
  uint8_t hold;        // parameter 0x11
  uint32_t rest_time;  // parameter 0x12, ms
  uint16_t scan_requestor;
  uint32_t scan_id;
  uint32_t in_progress_type;
  uint32_t in_progress_req_id;
  uint32_t in_progress_freq;
  uint32_t in_progress_duration;
  uint32_t pending_type;
  uint16_t chan_list[1];
  ieee80211_scan_params scan_req;
  uint32_t pending_freq;
  uint32_t pending_duration;
  p2p_service_block* services;
  p2p_prefix_block* prefixes;
  p2p_seq_tracker_entry seq_tracker[P2P_SEQ_TRACKER_ENTRIES];
  p2p_dialog_token_entry dialog_tokens[P2P_DIALOG_TOKEN_ENTRIES];
  uint32_t listen_freq;
  uint32_t evhandler_registered;  // the scan-event handler is registered with the scan API
  uint32_t unregistering;         // the handler is being let go, with the lock released (under the lock)
  uint32_t scan_priority;         // of the latest request
  uint32_t deliveries;            // handler calls under way (under the lock)
  // Scan-event side (written by the scanner's event context, atomically): an others'-end message is queued and not
  // yet taken; and our scan's end that found the queue full, kept until the queue's work item takes it.
  uint32_t others_end_queued;
  uint32_t lost_end_state;     // P2P_LOST_END_EMPTY, _BUSY or _FULL
  uint32_t lost_end_unwoken;   // the kept end's wake-up message found the queue full too
  p2p_scan_mesg lost_end;      // owned by whoever moved lost_end_state to BUSY
};
#define P2P_LOST_END_EMPTY 0u
#define P2P_LOST_END_BUSY 1u
#define P2P_LOST_END_FULL 2u


// Parameters of wlan_p2p_set_param.
#define WLAN_P2P_PARAM_LISTEN_FREQ 0x00
#define WLAN_P2P_PARAM_PROTECTION 0x10
#define WLAN_P2P_PARAM_HOLD 0x11
#define WLAN_P2P_PARAM_REST_TIME 0x12

void ieee80211_p2p_attach(ieee80211_radio* ic);
ieee80211_p2p* wlan_p2p_create(ieee80211_radio* ic, const wlan_p2p_create_params* params);
int wlan_p2p_delete(ieee80211_p2p* p2p);
ieee80211_vap* wlan_p2p_get_vap(ieee80211_p2p* p2p);
// A null handler clears the handler and returns once no call of the old one is under way (so not from the handler).
NTSTATUS wlan_p2p_register_event_handlers(ieee80211_p2p* p2p, void* arg, ieee80211_p2p_event_handler handler);
int wlan_p2p_set_param(ieee80211_p2p* p2p, uint32_t id, uint32_t value);
int wlan_p2p_set_channel(ieee80211_p2p* p2p, int listen, uint32_t freq, uint32_t req_id, uint32_t duration,
                         uint32_t priority);
int wlan_p2p_cancel_channel(ieee80211_p2p* p2p, uint32_t cancel_mode);
void wlan_p2p_stop(ieee80211_p2p* p2p, uint32_t stop_mode);
void wlan_p2p_reset_start(ieee80211_p2p* p2p);
void wlan_p2p_reset_end(ieee80211_p2p* p2p);
NTSTATUS wlan_p2p_set_primary_dev_type(ieee80211_p2p* p2p, const uint8_t* type);
NTSTATUS wlan_p2p_set_secondary_dev_type(ieee80211_p2p* p2p, uint32_t count, const uint8_t* types);
int wlan_p2p_set_advertised_services(ieee80211_p2p* p2p, p2p_service_block* block);
int wlan_p2p_set_advertised_service_prefix_names(ieee80211_p2p* p2p, p2p_prefix_block* block);
int wlan_p2p_find_service_descriptors(ieee80211_p2p* p2p, uint16_t hash_count, const uint8_t* hashes,
                                      uint8_t** out, uint16_t* out_len);
// The same on given blocks, with their owner's lock held; caller names the requester in the prints.
int p2p_find_service_descriptors_locked(ieee80211_vap* vap, NIC_DEV* osdev, const char* caller,
                                        const p2p_service_block* services, const p2p_prefix_block* prefixes,
                                        uint16_t hash_count, const uint8_t* hashes, uint8_t** out, uint16_t* out_len);
void ieee80211_p2p_setup_rates(ieee80211_vap* vap);

// Inside the object.
int ieee80211_p2p_start_listen(ieee80211_p2p* p2p, uint32_t freq, uint32_t req_id, uint32_t duration, uint32_t type,
                               uint32_t priority);
void ieee80211_p2p_stop_listen(ieee80211_p2p* p2p, uint32_t cancel_mode);
void ieee80211_p2p_stop(ieee80211_p2p* p2p, uint32_t stop_mode);
void ieee80211_p2p_scan_evhandler(ieee80211_vap* vap, ieee80211_scan_event* event, void* arg);
void ieee80211_p2p_mesgq_event_handler(void* ctx, USHORT type, USHORT len, void* data);
void ieee80211_p2p_deliver_event(ieee80211_p2p* p2p, ieee80211_p2p_event* event);

// The receive side: the vap's input filter, the action-frame sequence tracker, the device-type match and the
// device's probe response.
// A received frame's RX_FRAME event: the frame, its elements and what the receive status says of it.
void ieee80211_p2p_fill_rx_frame(ieee80211_p2p_event* ev, mgmt_buf* buf, ULONG subtype, const uint8_t* ies,
                                 size_t ie_len, const mgmt_rx_status* rs);
int ieee80211_p2p_input_filter_mgmt(ieee80211_vap* vap, mgmt_buf* buf, ULONG subtype, int not_active,
                                    mgmt_rx_status* rs);
int ieee80211_check_seq_counter(ieee80211_p2p* p2p, const uint8_t* wh);
int ieee80211_p2p_match_dev_type(const uint8_t* requested, const uint8_t* own);
NTSTATUS ieee80211_p2p_send_proberesp(ieee80211_node* ni, const uint8_t* da);

// The object of a vap that a P2P device owns, or null.
ieee80211_p2p* ieee80211_vap_get_p2p_device(ieee80211_vap* vap);
// A use of a device's vap's object by its receive filter: wlan_p2p_delete closes the vap's link first and waits for
// the uses open on other threads before it takes anything down.
using ieee80211_p2p_device_use = ieee80211_p2p_role_use<ieee80211_p2p, IEEE80211_P2PDEV_VAP>;
