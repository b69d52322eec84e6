// What the P2P engine uses of the 802.11 core: the radio, vap, node and channel records, the channel services and
// the debug printers come from the core's own headers. The few services the core does not offer yet are the named
// seams below; their names are the P2P engine's own, so that they never meet the core's routines in one image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "platform/kernel/kernel.h"
#include "umac/core/channel.h"
#include "umac/core/debug_print.h"

// Debug categories of the P2P engine's prints.
#define P2P_IE_CAT IEEE80211_MSG_INPUT      // 27: P2P and WPS elements
#define P2P_PROT_CAT IEEE80211_MSG_P2P_PROT  // 34: the P2P protocol module

// Radio device parameters the channel policy reads.
#define P2P_DEVICE_PARAM_PASSIVE_CHANNELS 19  // passive channels may be used
#define P2P_DEVICE_PARAM_MULTI_CHANNEL 20     // multi-channel operation

// Entries of the radio's channel-switch candidate list.
#define P2P_CHANSWITCH_LIST_LEN sizeof(ieee80211_radio::ic_chanswitch_list)

// seam: filled by the 802.11 core's device parameters (`wlan_get_device_param`). The radio-wide value of a device
// parameter; until the device parameters exist every parameter reads 0 (no passive channels, one channel).
ULONG p2p_seam_get_device_param(ieee80211_radio* ic, ULONG id);

// Frame types of the application elements.
#define P2P_APP_IE_PROBE_REQ 0
#define P2P_APP_IE_BEACON 1
#define P2P_APP_IE_PROBE_RESP 2
#define P2P_APP_IE_ASSOC_REQ 3
#define P2P_APP_IE_ASSOC_RESP 4
// The owner of the vap's own application elements (`wlan_mlme_set_appie`, `wlan_mlme_get_appie`): those the
// operating system gives, as opposed to those of an application-element handle.
#define P2P_APP_IE_VAP_OWNER nullptr

// seam: filled by 802.11 management's application elements (`wlan_mlme_app_ie_create`, `wlan_mlme_app_ie_set`,
// `wlan_mlme_app_ie_get`, `ieee80211_mlme_app_ie_append`). Until they exist the stand-in keeps one element buffer
// per owner and frame type, so that what the P2P engine installs goes out in the vap's frames.
// Installs (len 0: removes) the owner's element for the frame type on the vap: 0 or 0xC000009A.
NTSTATUS p2p_seam_app_ie_set(ieee80211_vap* vap, const void* owner, uint32_t frame_type, const uint8_t* ie,
                             uint32_t len);
// The owner's element: null buffer or a short one: the length and 0x80000005; else the copy and 0.
NTSTATUS p2p_seam_app_ie_get(ieee80211_vap* vap, const void* owner, uint32_t frame_type, uint8_t* buf,
                             uint32_t* len);
// Drops every element of the owner.
void p2p_seam_app_ie_delete(ieee80211_vap* vap, const void* owner);
// Copies every element registered on the vap for the frame type into out, at most room octets (an element that
// does not fit is left out), and returns the octets written.
size_t p2p_seam_append_app_ies(ieee80211_vap* vap, uint32_t frame_type, uint8_t* out, size_t room);

// ----- Scan entries as the P2P engine reads them (seam: filled by 802.11 management's scan table, which keeps the
// P2P information of every entry from its beacons and probe responses). Until then no entry is a P2P entry.
struct ieee80211_scan_entry;
struct p2p_scan_p2p_info;
// 0 with the entry's P2P flag, listen channel and P2P device address, or an error.
int p2p_seam_scan_entry_p2p_info(ieee80211_scan_entry* entry, p2p_scan_p2p_info* info);
// Milliseconds since the entry was last updated.
uint32_t p2p_seam_scan_entry_age_ms(ieee80211_scan_entry* entry);
// A reference that keeps the entry after its iteration (`ieee80211_scan_entry_add_reference` and
// `ieee80211_scan_entry_remove_reference`).
void p2p_seam_scan_entry_ref(ieee80211_scan_entry* entry);
void p2p_seam_scan_entry_unref(ieee80211_scan_entry* entry);
// Copies the elements of the entry's last probe response (at most cap octets); the octets copied.
size_t p2p_seam_scan_entry_probe_resp_ies(ieee80211_scan_entry* entry, uint8_t* out, size_t cap);

// ----- The access-point side the group owner needs (seam: filled by the soft-AP port's MLME). Until it lands no
// beacon is suspended and no response is sent: each answers 0xC00000BB.
// Suspends (1) or resumes (0) the vap's beacons (`ieee80211_mlme_ap_set_beacon_suspend_state`).
NTSTATUS p2p_seam_ap_set_beacon_suspend_state(ieee80211_vap* vap, int suspend);
// The vap's probe response to the node, with the extra element when ie is not null (`ieee80211_send_proberesp`).
NTSTATUS p2p_seam_send_proberesp(ieee80211_node* ni, const uint8_t* ie, uint16_t ie_len);
// A (re)association response with the status (`ieee80211_send_assocresp`).
NTSTATUS p2p_seam_send_assocresp(ieee80211_node* ni, int reassoc, uint16_t status);
// MLME events of an access-point vap (`ieee80211_mlme_register_event_handler`): 2 a node joined, 3 a node left,
// and any other change of the associated stations. Until the AP MLME raises them the owner of the events calls the
// handler itself.
#define P2P_MLME_EVENT_NODE_JOINED 2
#define P2P_MLME_EVENT_NODE_LEFT 3
typedef void (*p2p_mlme_event_handler)(ieee80211_vap* vap, uint32_t type, ieee80211_node* ni, void* arg);
int p2p_seam_mlme_register_event_handler(ieee80211_vap* vap, p2p_mlme_event_handler handler, void* arg);
int p2p_seam_mlme_unregister_event_handler(ieee80211_vap* vap, p2p_mlme_event_handler handler, void* arg);
