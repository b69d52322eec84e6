// The 802.11 receive path of frames the offload layer passes up with their node: role checks, duplicates, RSSI
// average, management dispatch, and data frames through decryption, defragmentation, A-MSDU splitting, the
// privacy filter and decapsulation to the vap's OS table.
#pragma once

#include "umac/mgmt/mgmt_frame.h"

#define MGMT_FTYPE_MGT 0
#define MGMT_FTYPE_CTL 4
#define MGMT_FTYPE_DATA 8
#define MGMT_RX_TOO_SHORT 255
// Largest reassembled frame (header, 2304-byte MSDU, security header and trailer): longer fragment trains are
// dropped.
#define MGMT_DEFRAG_MAX 2400u
#define MGMT_DEFRAG_WAITS 101

// Consumes the frame. The frame type (0, 4, 8), or 255 when the frame was too short.
int ieee80211_input(ieee80211_node* ni, mgmt_buf* buf, mgmt_rx_status* rs);
// A frame with no node: a copy for every vap of the radio that takes it. The last type, or -1 when none took it.
int ieee80211_input_all(ieee80211_radio* ic, mgmt_buf* buf, mgmt_rx_status* rs);
void ieee80211_input_data(ieee80211_node* ni, mgmt_buf* buf, mgmt_rx_status* rs, ULONG subtype, ULONG dir);
// Reassembly. `key` is the key that decrypted the fragment (null for a plaintext one) and `keygen` the vap's
// key-installation count read before it was decrypted: a train takes only fragments protected alike by the same
// key, and none across a key installation (also one that ran while a fragment was being decrypted).
mgmt_buf* ieee80211_defrag(ieee80211_node* ni, mgmt_buf* buf, ULONG hdrspace, const ieee80211_key* key, LONG keygen);
// Drops every node's fragment train whose last fragment is older than the age (the radio's inactivity timer).
void ieee80211_defrag_timeout(ieee80211_node_table* nt, ULONG age_ms);
// Frees a node's pending fragment train (a node being freed).
void ieee80211_node_drop_frag(ieee80211_node* ni);
void ieee80211_amsdu_input(ieee80211_node* ni, mgmt_buf* buf, mgmt_rx_status* rs, int mcast, ULONG subtype);
int ieee80211_check_privacy_filters(ieee80211_node* ni, mgmt_buf* buf, int mcast);
mgmt_buf* ieee80211_decap(ieee80211_vap* vap, mgmt_buf* buf, ULONG hdrspace);
void ieee80211_deliver_data(ieee80211_vap* vap, mgmt_buf* buf, ieee80211_node* ni, mgmt_rx_status* rs, ULONG hdrspace,
                            int mcast, ULONG subtype);
// Strips the QoS control (and header padding) of a frame delivered as 802.11: 0.
int ieee80211_rx_remove_qos_and_pad(ieee80211_vap* vap, mgmt_buf* buf, ULONG hdrspace, mgmt_rx_status* rs);
#define MGMT_INPUT_EVENT_UNICAST 0x1u
#define MGMT_INPUT_EVENT_MCAST 0x2u
#define MGMT_INPUT_EVENT_EOSP 0x4u
#define MGMT_INPUT_EVENT_TX_PWRMGT 0x20u
#define MGMT_INPUT_EVENT_TX_800 0x40u
#define MGMT_INPUT_EVENT_TX 0x80u
#define MGMT_INPUT_EVENT_BEACON 0x800u
// Subscribes a handler to the events of a mask: 0, or 0xC000009A with all 16 places taken.
NTSTATUS ieee80211_vap_register_input_event(ieee80211_vap* vap, ULONG mask, ieee80211_input_event_fn fn, void* arg);
// Calls every handler subscribed to the event, without the vap lock held.
void ieee80211_vap_deliver_input_event(ieee80211_vap* vap, ULONG event, const UCHAR* wh, ieee80211_node* ni,
                                       ULONG value);
// 802.11 header length of a frame: 24, 30 with both DS bits, +2 for QoS data; control frames 10 to 16.
ULONG mgmt_hdrsize(const UCHAR* wh);
