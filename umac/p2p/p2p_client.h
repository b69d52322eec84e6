// The P2P client role object: the 802.11-stack side of a P2P client port. It marks the station vap's association
// and probe requests as a P2P device's, watches the beacons and probe responses of its BSS and of the group it
// wants to join, reports them to up to four handlers chosen by event masks, and hands received action frames to
// the operating system's handler.
#pragma once

#include <cstdint>

#include "umac/p2p/p2p_device.h"
#include "umac/p2p/p2p_vap_use.h"

#define P2P_CLIENT_MAX_HANDLERS 4

// Client events (one bit each).
#define P2P_CLIENT_EVENT_BEACON 0x01           // a beacon of the vap's BSS
#define P2P_CLIENT_EVENT_PROBE_RESP 0x02       // a probe response of the vap's BSS
#define P2P_CLIENT_EVENT_CTWINDOW 0x04         // the CTWindow given to the client
#define P2P_CLIENT_EVENT_OPPPS 0x08            // opportunistic power save given to the client
#define P2P_CLIENT_EVENT_GROUP_BEACON 0x10     // a beacon of the desired group
#define P2P_CLIENT_EVENT_GROUP_PROBE_RESP 0x20 // a probe response of the desired group

// Parameters the object handles itself.
#define WLAN_P2P_CLIENT_OPPPS 0
#define WLAN_P2P_CLIENT_CTWINDOW 1

struct ieee80211_p2p_client;
struct ieee80211_p2p_prot_client;

struct ieee80211_p2p_client_event {
  uint32_t type;
  union {
    uint8_t value;  // 0x04, 0x08
    struct {        // 0x10, 0x20
      uint32_t group_formation;     // 0 no P2P Capability, 1 without, 2 with the Group Formation bit
      uint32_t selected_registrar;  // 0 no WPS Selected Registrar, 1 another value, 2 value 1
      uint8_t sender[6];
    } group;
  } u;
};
typedef void (*ieee80211_p2p_client_event_handler)(ieee80211_p2p_client* client,
                                                   const ieee80211_p2p_client_event* event, void* arg);

struct p2p_client_handler_slot {
  ieee80211_p2p_client_event_handler handler;
  void* arg;
  uint32_t mask;
  uint32_t calls;  // calls of the slot's handler under way (the slot is not reused until they have returned)
  KEVENT* waiter;  // an unregister waiting for those calls, or null
};

struct ieee80211_p2p_client {
  ieee80211_radio* ic;
  ieee80211_vap* vap;
  ieee80211_p2p_event_handler os_handler;
  void* os_arg;
  uint32_t os_req_id;
  p2p_client_handler_slot handlers[P2P_CLIENT_MAX_HANDLERS];
  uint32_t mask;  // the occupied slots' masks together
  NDIS_SPIN_LOCK lock;
  void* app_ie;  // the application-element handle of the vap, or null (requests then go unmarked)
  uint32_t group_formation;
  uint32_t selected_registrar;
  ieee80211_ssid_entry desired_ssid;
  ieee80211_p2p_prot_client* prot_client;  // the protocol client attached, or null
};

ieee80211_p2p_client* wlan_p2p_client_create(ieee80211_radio* ic, const uint8_t* mac);
int wlan_p2p_client_delete(ieee80211_p2p_client* client);
// A use of a client's vap's object by its receive and transmit filters: wlan_p2p_client_delete closes the vap's
// link first and waits for the uses open on other threads before it takes anything down.
using ieee80211_p2p_client_use = ieee80211_p2p_role_use<ieee80211_p2p_client, IEEE80211_P2PCLI_VAP>;
NTSTATUS ieee80211_p2p_client_register_event_handler(ieee80211_p2p_client* client,
                                                     ieee80211_p2p_client_event_handler handler, void* arg,
                                                     uint32_t mask);
// At passive level, and outside a call of the object's handlers on this thread, returns only once the calls with
// this argument under way on other threads have returned: after it the handler's argument may be freed.
NTSTATUS ieee80211_p2p_client_unregister_event_handler(ieee80211_p2p_client* client,
                                                       ieee80211_p2p_client_event_handler handler, void* arg);
NTSTATUS wlan_p2p_client_register_event_handlers(ieee80211_p2p_client* client, void* arg,
                                                 ieee80211_p2p_event_handler handler);
NTSTATUS wlan_p2p_client_set_param(ieee80211_p2p_client* client, uint32_t id, uint32_t value);
NTSTATUS wlan_p2p_client_set_param_array(ieee80211_p2p_client* client, uint32_t id, void* buf, uint32_t len);
// An SSID longer than 32 octets is refused (0xC000000D) and the old one kept.
NTSTATUS wlan_p2p_client_set_desired_ssid(ieee80211_p2p_client* client, const ieee80211_ssid_entry* ssid);

int ieee80211_p2p_client_input_filter_mgmt(ieee80211_vap* vap, mgmt_buf* buf, ULONG subtype, int not_active,
                                           mgmt_rx_status* rs);
int ieee80211_p2p_client_output_filter(ieee80211_vap* vap, mgmt_buf* buf);
int ieee80211_p2p_client_parse_p2p_ie(ieee80211_p2p_client* client, const ieee80211_p2p_parsed_ie* parsed);
