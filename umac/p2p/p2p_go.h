// The P2P group-owner role object: the 802.11-stack side of a group owner's access-point vap. It keeps the Notice of
// Absence attribute the firmware's absence schedule produces, puts the P2P element into the beacons, probe
// responses and association responses of the vap, hands the owner's absence schedule and opportunistic power save
// to the firmware, suspends beacons in power save while no client is associated, and answers presence requests.
#pragma once

#include <cstdint>

#include "umac/p2p/p2p_device.h"
#include "umac/p2p/p2p_vap_use.h"

// Parameters the object handles itself (others go to the protocol group-owner side).
#define WLAN_P2P_GO_CTWINDOW 1
#define WLAN_P2P_GO_OPPPS 2
#define WLAN_P2P_GO_SCAN_SCHEDULER 3
#define WLAN_P2P_GO_P2P_CLIENTS_ONLY 4
#define WLAN_P2P_GO_MAX_CLIENTS 5
#define WLAN_P2P_GO_ADVERTISED_SERVICES 15
#define WLAN_P2P_GO_SERVICE_PREFIXES 16

// Kinds of P2P element the object builds.
#define P2P_GO_IE_BEACON 1
#define P2P_GO_IE_PROBE_RESP 2

// The vap's scan-scheduler flag (in iv_flags_ext): scans run by the scheduler while clients are associated.
#define P2P_GO_FEXT_SCAN_SCHEDULER 0x00000008u

// The NoA attribute: header (3), index and CTWindow (2) and four descriptors of 13 octets, rounded up.
#define P2P_GO_NOA_ATTR_MAX 60

struct ieee80211_p2p_prot_go;

// One entry of a schedule request: iterations, start offset (ms) after the next beacon, duration (ms).
struct wlan_p2p_go_noa_entry {
  uint8_t num_iterations;
  uint16_t offset_next_tbtt;
  uint16_t duration;
};

// One descriptor as the radio's GO-NoA slot takes it (16 octets each).
struct wlan_p2p_go_noa_desc {
  uint8_t count;
  uint8_t reserved[3];
  uint32_t duration;    // microseconds
  uint32_t interval;    // microseconds
  uint32_t start_time;  // TSF, microseconds
};
static_assert(sizeof(wlan_p2p_go_noa_desc) == 16, "the radio reads 16-octet descriptors");

struct ieee80211_p2p_go {
  ieee80211_radio* ic;
  ieee80211_vap* vap;
  ieee80211_p2p* p2p_device;
  NDIS_SPIN_LOCK lock;  // the NoA attribute, extra attributes, beacon element length, power save, services
  void* app_ie;         // the application-element handle of the vap (beacon P2P element)
  ieee80211_p2p_event_handler handler;
  void* handler_arg;
  uint32_t req_id;
  uint8_t noa_attr[P2P_GO_NOA_ATTR_MAX];
  uint64_t noa_attr_len;
  uint8_t* extra_attrs;  // owned
  uint64_t extra_attrs_len;
  uint64_t beacon_ie_len;
  NDIS_SPIN_LOCK proberesp_lock;
  uint8_t* cur_proberesp_ie;  // owned
  uint16_t cur_proberesp_ie_len;
  uint8_t* new_proberesp_ie;  // owned
  uint16_t new_proberesp_ie_len;
  uint32_t suppress_beacon;
  uint32_t beacons_suspended;
  uint32_t scan_scheduler;
  uint32_t p2p_clients_only;
  uint16_t max_clients;
  p2p_dialog_token_entry tokens[P2P_DIALOG_TOKEN_ENTRIES];
  ieee80211_p2p_prot_go* prot_go;
  uint8_t oppps;
  uint8_t ctwindow;
  p2p_service_block* services;  // owned, as the P2P device's
  p2p_prefix_block* prefixes;
};

ieee80211_p2p_go* wlan_p2p_GO_create(ieee80211_p2p* p2p, const uint8_t* mac);
int wlan_p2p_GO_delete(ieee80211_p2p_go* go);
NTSTATUS wlan_p2p_GO_register_event_handlers(ieee80211_p2p_go* go, void* arg, ieee80211_p2p_event_handler handler);
// At most four entries; 0xFFFFFFFF when there are more or the radio has no GO-NoA slot, else the slot's result.
uint32_t wlan_p2p_GO_set_noa_schedule(ieee80211_p2p_go* go, uint32_t n, const wlan_p2p_go_noa_entry* entries);
void wlan_p2p_go_update_noa_ie_info(ieee80211_p2p_go* go, const p2p_noa_info* noa, uint32_t tsf_offset);
int wlan_p2p_GO_set_suppress_beacon(ieee80211_p2p_go* go, uint32_t state);
NTSTATUS wlan_p2p_go_set_param(ieee80211_p2p_go* go, uint32_t id, uint32_t value);
NTSTATUS wlan_p2p_go_set_param_array(ieee80211_p2p_go* go, uint32_t id, uint8_t* buf, uint32_t len);
// Ownership of attrs passes to the object; null clears.
// The blocks pass to the object (null clears); 0x3FFFFFF3 for a null object.
NTSTATUS wlan_p2p_go_set_advertised_services(ieee80211_p2p_go* go, p2p_service_block* block);
NTSTATUS wlan_p2p_go_set_advertised_service_prefix_names(ieee80211_p2p_go* go, p2p_prefix_block* block);
// The Advertised Service Info attribute for the hashes (the caller frees *out), or 0x3FFFFFF3 when none match.
int wlan_p2p_go_find_service_descriptors(ieee80211_p2p_go* go, uint16_t hash_count, const uint8_t* hashes,
                                         uint8_t** out, uint16_t* out_len);
int wlan_p2p_go_set_p2p_ie(ieee80211_p2p_go* go, uint8_t* attrs, uint64_t len);
int wlan_p2p_go_clear_p2p_ie(ieee80211_p2p_go* go);
const uint8_t* wlan_p2p_GO_get_p2p_ie(ieee80211_p2p_go* go);
uint64_t wlan_p2p_GO_get_p2p_ie_len(ieee80211_p2p_go* go);
void wlan_p2p_go_set_p2p_device(ieee80211_p2p_go* go, ieee80211_p2p* p2p);
// Ownership of ie passes to the object.
void ieee80211_p2p_go_store_proberesp_p2p_ie(ieee80211_p2p_go* go, uint8_t* ie, uint16_t len);
void ieee80211_p2p_go_update_beacon_p2p_ie(ieee80211_p2p_go* go);
// Writes the element of the kind into out (room for extra attributes + NoA + 6); its length, 0 when nothing to carry.
size_t ieee80211_p2p_go_build_p2p_ie(ieee80211_p2p_go* go, int kind, uint8_t* out);
NTSTATUS wlan_p2p_send_presence_response_action_frame(ieee80211_p2p_go* go, const uint8_t* da, uint8_t token,
                                                      const p2p_noa_info* noa, uint32_t tsf_offset, uint8_t status);
int wlan_p2p_GO_prepare_sap_switch(ieee80211_p2p_go* go);
// The group-owner object a vap belongs to: the vap's P2P-object link when the vap is a group owner's, else null.
// Only for callers the port layer orders with the object's deletion; every other path opens a use.
ieee80211_p2p_go* ieee80211_vap_get_p2p_go(ieee80211_vap* vap);

// A use of a vap's group-owner object by a path the port layer does not order with the object's deletion: the
// vap's receive and transmit filters, the beacon template, the firmware's absence report, device discoverability.
// While a use is open the object and its vap stay: wlan_p2p_GO_delete first closes the vap's link to the object
// (a use opened after that finds none) and waits for the uses open on other threads, and only then takes anything
// down. A use never waits itself; uses nest on one thread.
using ieee80211_p2p_go_use = ieee80211_p2p_role_use<ieee80211_p2p_go, IEEE80211_P2PGO_VAP>;
// The beacon parameter of a group owner: the length of its current beacon P2P element, which the firmware adds to
// the beacon template; 0 without an object.
uint64_t wlan_p2p_get_bcn_param(ieee80211_p2p_go* go);
// The vap's MLME events: counts the stations and follows power save and the scan scheduler.
void go_mlme_event_handler(ieee80211_p2p_go* go);

int ieee80211_p2p_go_input_filter_mgmt(ieee80211_vap* vap, mgmt_buf* buf, ULONG subtype, int not_active,
                                       mgmt_rx_status* rs);
int ieee80211_p2p_go_output_filter(ieee80211_vap* vap, mgmt_buf* buf);
