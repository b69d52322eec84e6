// The protocol group-owner side: attached to a group owner's role object, it tracks the clients of the group from
// MLME events, keeps each client's P2P Device Info from its (re)association request, builds the P2P element of the
// group's probe responses (with the Group Info of every client) and the P2P attributes of its beacons, and answers
// a device discoverability request for one of its clients with a GO Discoverability Request to that client.
#pragma once

#include <cstdint>

#include "umac/mgmt/mlme_api.h"
#include "umac/p2p/p2p_go.h"

// Parameters (through the group owner's parameter calls).
#define WLAN_P2P_GO_CONFIG_METHODS 8
#define WLAN_P2P_GO_DEVICE_CAPABILITY 9
#define WLAN_P2P_GO_GROUP_CAPABILITY 10
#define WLAN_P2P_GO_DEVICE_CAPABILITY_AUX 11
#define WLAN_P2P_GO_MAX_GROUP_LIMIT 12
#define WLAN_P2P_GO_PRIMARY_DEVICE_TYPE 6
#define WLAN_P2P_GO_SECONDARY_DEVICE_TYPES 7
#define WLAN_P2P_GO_DEVICE_NAME 13
#define WLAN_P2P_GO_DEVICE_ADDRESS 14

#define P2P_GROUP_CAPAB_GROUP_OWNER 0x01
#define P2P_PROT_GO_IE_ROOM 1024
#define P2P_PROT_GO_BEACON_ATTRS 14

struct p2p_dev_disc_request;

struct p2p_prot_go_member {
  p2p_prot_go_member* next;
  uint8_t if_addr[6];  // the client's MAC address
  uint8_t dev_capab;
  uint64_t info_len;
  uint8_t* info;  // owned: the client's P2P Device Info body, its P2P device address first
};

struct ieee80211_p2p_prot_go {
  NDIS_SPIN_LOCK lock;
  ieee80211_vap* vap;
  NIC_DEV* osdev;
  ieee80211_p2p_go* go;
  p2p_prot_go_member* members;  // newest first
  char device_name[P2P_MAX_DEVICE_NAME + 1];
  uint64_t device_name_len;
  uint8_t dev_capab;
  uint8_t group_capab;
  uint8_t dev_capab_aux;
  uint8_t max_group_limit;
  uint16_t config_methods;
  uint8_t pri_dev_type[8];
  uint8_t num_sec_dev_types;
  uint8_t* sec_dev_types;  // owned, count x 8 octets
  uint8_t dev_addr[6];
};

NTSTATUS wlan_p2p_prot_go_attach(ieee80211_p2p_go* go);
void wlan_p2p_prot_go_detach(ieee80211_p2p_go* go);
NTSTATUS wlan_p2p_prot_go_set_param(ieee80211_p2p_go* go, uint32_t id, uint16_t value);
// Id 7 takes the caller's buffer (ownership passes); the others copy.
NTSTATUS wlan_p2p_prot_go_set_param_array(ieee80211_p2p_go* go, uint32_t id, uint8_t* buf, uint32_t len);
NTSTATUS wlan_p2p_prot_GO_update_probe_resp_ie(ieee80211_p2p_prot_go* pg);
// The probe-response element with the extra attributes inside; the caller frees *ie with the radio's allocator.
NTSTATUS wlan_p2p_prot_GO_get_probe_resp_ie_with_attributes(ieee80211_p2p_go* go, const uint8_t* attrs,
                                                           uint16_t attrs_len, uint8_t** ie, uint16_t* ie_len);
void wlan_p2p_prot_go_update_beacon_ie(ieee80211_p2p_prot_go* pg);

// MLME membership: a node joined (MLME_EVENT_NODE_JOIN) or left (MLME_EVENT_NODE_LEAVE).
void prot_go_mlme_event_callback(ieee80211_vap* vap, ieee80211_mlme_event* event, void* arg);
// A (re)association the MLME accepted or refused: frame holds the request from its 802.11 header on.
void reassoc_indication(ieee80211_p2p_prot_go* pg, const uint8_t* mac, uint16_t status, const uint8_t* frame,
                        uint32_t frame_len, int reassoc);
// Group Info of the members; nothing with no members. 0, or -1 (buffer marked overflowed) when it does not fit.
int p2pbuf_add_group_info(struct p2pbuf* buf, ieee80211_p2p_prot_go* pg);

// 0 when a GO Discoverability Request went to the client with that P2P device address (the request is then
// finished by the send's completion), -1 otherwise (the caller finishes it as failed).
int p2p_prot_go_handle_device_discoverability_req(ieee80211_radio* ic, const uint8_t* dev_addr,
                                                  p2p_dev_disc_request* req);

// Answers as failed every GO Discoverability Request still on the air from the vap, which is about to be deleted
// (the deletion silences their completions), and frees their records. A completion that comes meanwhile answers
// its own request instead: each is answered once.
void p2p_prot_go_flush_go_disc(ieee80211_vap* vap);
// The same for the requests the P2P device's protocol module received, before the module is deleted: the answer
// goes out while the module's vap is there, and a completion that comes later finds nothing of the module.
void p2p_prot_go_flush_dev_disc(struct ieee80211_p2p_prot* prot);
// Test hook: called by the detach once MLME events and the group owner can no longer reach the side, before any
// of it is freed.
extern void (*p2p_prot_go_detach_hook)(ieee80211_p2p_prot_go* pg);

// The receive side of a device discoverability request (with the P2P certification setting): body from the
// dialog token on. The request is answered to its sender once the group owner has acted on it.
void p2p_process_dev_disc_req(struct ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev, const uint8_t* sa,
                              const uint8_t* body, size_t len);
// Answers the request (status 5 when failed, else 0) and frees it.
int p2p_prot_finish_dev_disc_req(p2p_dev_disc_request* req, int failed);
// The protocol module that received the request.
struct ieee80211_p2p_prot* p2p_dev_disc_req_prot(const p2p_dev_disc_request* req);
NTSTATUS p2p_prot_send_device_discoverability_resp_action_frame(struct ieee80211_p2p_prot* prot, const uint8_t* da,
                                                                uint8_t token, uint8_t status);
