// The protocol client: what a P2P client port attaches to its client role object to join a group owner. On a
// CONNECT_TO it finds the owner's operating channel (join parameters, scan tables, or scans), scans that channel
// until a frame of the owner shows the group-formation and selected-registrar states the join asks for, and then
// reports the CONNECT_TO complete. It keeps the P2P element of the association and probe requests.
#pragma once

#include <cstdint>

#include "umac/p2p/p2p_act_frame.h"
#include "umac/p2p/p2p_chan_list.h"
#include "umac/p2p/p2p_client.h"
#include "umac/p2p/p2p_prot_scan.h"

// Parameters (16-bit values).
#define WLAN_P2P_PROT_CLIENT_CONFIG_METHODS 4
#define WLAN_P2P_PROT_CLIENT_DEVICE_CAPABILITY 5
#define WLAN_P2P_PROT_CLIENT_GROUP_CAPABILITY 6
// Array parameters.
#define WLAN_P2P_PROT_CLIENT_PRIMARY_DEVICE_TYPE 2
#define WLAN_P2P_PROT_CLIENT_SECONDARY_DEVICE_TYPES 3
#define WLAN_P2P_PROT_CLIENT_DEVICE_NAME 7
#define WLAN_P2P_PROT_CLIENT_DEVICE_ADDRESS 8
#define WLAN_P2P_PROT_CLIENT_JOIN_PARAM 11
#define WLAN_P2P_PROT_CLIENT_GROUP_ID 12

#define P2P_PROT_CLIENT_ASSOC_IE_LEN 1024
#define P2P_PROT_CLIENT_EVENT_DATA_LEN 56
#define P2P_PROT_CLIENT_CONNECT_EXPIRE_MS 25000
#define P2P_PROT_CLIENT_PROBE_IE_LEN 11

// What the port layer asks of the group to join.
struct p2p_join_params {
  uint8_t country[3];
  uint8_t op_class;
  uint8_t chan;
  uint8_t reserved[3];
  uint32_t go_config_ms;
  uint32_t in_group_formation;  // the owner must show the Group Formation bit
  uint32_t wps_sel_reg;         // the owner must show WPS Selected Registrar 1
};
static_assert(sizeof(p2p_join_params) == 20, "join parameters are 20 octets");
static_assert(sizeof(p2p_group_id) == 44, "a group ID is 44 octets");

enum p2p_prot_client_event {
  P2P_CLIENT_SM_NULL = 0,
  P2P_CLIENT_SM_RESET = 1,
  P2P_CLIENT_SM_CONNECT_TO = 2,
  P2P_CLIENT_SM_SCAN_START = 3,
  P2P_CLIENT_SM_SCAN_END = 4,
  P2P_CLIENT_SM_SCAN_DEQUEUE = 5,
  P2P_CLIENT_SM_RX_MGMT = 6,
  P2P_CLIENT_SM_UPDATE_JOIN_PARAM = 7,
  P2P_CLIENT_SM_UPDATE_GROUP_ID = 8,
  P2P_CLIENT_SM_TMR_CONNECT_EXPIRE = 9,
  P2P_CLIENT_SM_TMR_NEXT_SCAN = 10,
  P2P_CLIENT_SM_EVENT_COUNT = 11,
};
enum p2p_prot_client_state {
  P2P_CLIENT_OFF = 0,
  P2P_CLIENT_IDLE = 1,
  P2P_CLIENT_FIND_GO_OPCHAN = 2,
  P2P_CLIENT_GO_FOUND = 3,
  P2P_CLIENT_DO_FULLSCAN = 4,
};

// The end of a CONNECT_TO: (client object, 0, argument, status): 0 success, 0x3FFFFFFF failure, 0xC000000D reset.
typedef void (*p2p_prot_client_complete_fn)(ieee80211_p2p_client* client, uint32_t zero, void* arg, NTSTATUS status);

struct ieee80211_p2p_prot_client;
struct p2p_prot_client_timer {
  ieee80211_p2p_prot_client* pc;
  uint32_t index;
  struct _MP_TIMER* timer;
  uint32_t event;
};

struct ieee80211_p2p_prot_client {
  NDIS_SPIN_LOCK lock;
  ieee80211_vap* vap;
  void* app_ie;
  NIC_DEV* osdev;
  ieee80211_p2p_client* client;
  uint8_t assoc_req_ie[P2P_PROT_CLIENT_ASSOC_IE_LEN];
  uint32_t assoc_req_ie_len;
  char device_name[P2P_MAX_DEVICE_NAME + 1];
  uint64_t device_name_len;
  uint8_t dev_capab, group_capab;
  uint16_t config_methods;
  uint8_t pri_dev_type[8];
  uint8_t num_sec_dev_types;
  uint8_t* sec_dev_types;  // owned
  uint8_t p2p_dev_addr[6];
  p2p_prot_client_timer timers[2];  // 0 CONNECT_EXPIRE, 1 NEXT_SCAN
  p2p_group_id group_id;
  struct ieee80211_hsm* sm;
  p2p_prot_scan_info scan;
  uint32_t go_freq;  // the owner's operating frequency; 0 none yet
  uint32_t scan_kind;  // 0 none, 1 FULL, 2 PARTIAL, 5 FIND_DEV
  p2p_join_params join;
  uint32_t last_group_formation, last_selected_registrar;
  uint32_t connect_to_pending;
  uint64_t last_scan_end_ms, connect_start_ms;
  uint32_t scan_count;
  uint32_t ind_delayed;  // the CONNECT_TO is reported at the running scan's end
  uint32_t handler_registered;
  p2p_prot_client_complete_fn complete;
  void* complete_arg;
  volatile LONG reset_complete;
  p2p_chan_list chan_list;
  uint8_t country[3];
  uint8_t probe_req_ie[P2P_PROT_CLIENT_PROBE_IE_LEN];
  uint32_t probe_req_ie_len;
  ieee80211_scan_ssid scan_ssid;  // the group's SSID as the scans' one-entry list
  uint32_t closing;  // set by the detach under the lock: the timers and the client object post nothing any more
};

// The timers' routine (context: the timer's slot): posts the slot's event unless the client is closing.
VOID p2p_prot_client_disc_timer_cb(PVOID, PVOID context, PVOID, PVOID);
// Test hook: called by the detach once the machine is deleted, before the timers are freed.
extern void (*p2p_prot_client_detach_hook)(ieee80211_p2p_prot_client* pc);
// Test hook: called by the machine when it takes a CONNECT_TO, before it registers with the client object.
extern void (*p2p_prot_client_connect_to_hook)(ieee80211_p2p_prot_client* pc);

struct wlan_connection_sm;
// Gives the connection state machine the client's channels (each channel of its channel list once) as its scan
// channels; nothing without an attached protocol client.
NTSTATUS wlan_p2p_prot_client_update_roaming_scan_channels(ieee80211_p2p_client* client, wlan_connection_sm* sm);

NTSTATUS wlan_p2p_prot_client_attach(ieee80211_p2p_client* client, p2p_prot_client_complete_fn complete, void* arg);
void wlan_p2p_prot_client_detach(ieee80211_p2p_client* client);
NTSTATUS wlan_p2p_prot_client_connect_to(ieee80211_p2p_client* client);
NTSTATUS wlan_p2p_prot_client_reset(ieee80211_p2p_client* client);
NTSTATUS wlan_p2p_prot_client_is_reset_complete(ieee80211_p2p_client* client);
NTSTATUS wlan_p2p_prot_client_set_param(ieee80211_p2p_client* client, uint32_t id, uint32_t value);
NTSTATUS wlan_p2p_prot_client_set_param_array(ieee80211_p2p_client* client, uint32_t id, void* buf, uint32_t len);
uint8_t wlan_p2p_prot_client_get_dev_capab(ieee80211_p2p_client* client);
NTSTATUS wlan_p2p_prot_get_chan_info(ieee80211_radio* ic, ieee80211_vap* vap, uint8_t* country, uint8_t* reg_class,
                                     uint8_t* channel);

// The delay before the next scan: FIND_GO_OPCHAN from the time since the CONNECT_TO began and the owner's
// configuration time (-1: give up), GO_FOUND and DO_FULLSCAN from the scan count, kind and listen mode.
int32_t p2p_prot_client_find_go_next_ms(uint64_t elapsed_ms, uint32_t go_config_ms);
uint32_t p2p_prot_client_go_found_next_ms(uint32_t scan_count, uint32_t kind, uint32_t listen_mode);
