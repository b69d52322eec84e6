// Management frames, peer association and block ack of the offload layer: the radio's management transmit slot and
// its completion, the management receive and channel-switch events, the peer-association command with the extras
// of a new association, the block-ack commands and the small radio operations that go with them.
#pragma once

#include "offload/ol_vap.h"
#include "offload/wmi_tlv.h"
#include "offload/wmi_vdev.h"
#include "umac/mgmt/mgmt_frame.h"

// Management transmit types of the data path (from the frame's subtype).
#define OL_MGMT_TYPE_OTHER 0u
#define OL_MGMT_TYPE_ACTION 1u
#define OL_MGMT_TYPE_DISASSOC 2u
#define OL_MGMT_TYPE_ASSOC_RESP 3u
#define OL_MGMT_TYPE_REASSOC_RESP 4u
#define OL_MGMT_TYPE_AUTH 5u

// The decoded header of a management receive event.
typedef struct ol_mgmt_rx_hdr {
  USHORT channel;
  CHAR snr;
  ULONG rate;
  ULONG phy_mode;  // the firmware's numbering
  ULONG buf_len;
  UCHAR status;
  UCHAR rssi[4];   // 0x80: no value
} ol_mgmt_rx_hdr;

// ----- Management-frame offload --------------------------------------------------------------------------------------
VOID ol_cvn_mgmt_ops_attach(ol_cvn_softc* scn);
ULONG ol_cvn_mgmt_tx_type(UCHAR fc0);
// The radio's management transmit slot: 0 sent, 1 refused by the data path, 2 without a message buffer (the stack's
// buffer has been completed with status 1).
int ol_cvn_tx_mgmt_send(ieee80211_radio* ic, PVOID wbuf);
// The data path's completion of the copy: the stack's buffer completes with 0 (sent), 2 (status 1) or 1 (other).
VOID ol_cvn_mgmt_tx_complete(PVOID pdev, wbuf_t copy, LONG status);
ieee80211_channel* ol_cvn_mgmt_rx_status_fill(ieee80211_radio* ic, const ol_mgmt_rx_hdr* h, mgmt_rx_status* rs);
int wmi_unified_mgmt_rx_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_unified_beacon_csa_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
VOID ol_cvn_csa_event_register(ol_cvn_softc* scn);
VOID ol_cvn_csa_event_unregister(ol_cvn_softc* scn);

// ----- Peer association and block ack ---------------------------------------------------------------------------------
// Called by the stack when a node associates or re-associates (`isnew` 1) or its description changes (0).
VOID ol_cvn_new_assoc_setup(ieee80211_node* ni, int isnew);
// 0 or the send's status; all ones without a message buffer.
ULONG wmi_unified_send_peer_assoc(wmi_handle* wmi, ieee80211_radio* ic, ieee80211_node* ni, ULONG isnew);
ULONG wmi_unified_send_peer_update(wmi_handle* wmi, ieee80211_radio* ic, ieee80211_node* ni, ULONG next_hop);
int ol_cvn_addba_send(ieee80211_node* ni, ULONG tid, ULONG buffer_size);
VOID ol_cvn_delba_send(ieee80211_node* ni, ULONG tid, ULONG initiator, ULONG reason);
VOID ol_cvn_addba_setresponse(ieee80211_node* ni, ULONG tid, ULONG status);
int ol_cvn_addba_clearresponse(ieee80211_node* ni);
VOID ol_cvn_send_singleamsdu(ieee80211_node* ni, ULONG tid);
// The radio slots of the block-ack senders (node first).
LONG_PTR ol_cvn_addba_send_slot(void* ni, ...);
LONG_PTR ol_cvn_delba_send_slot(void* ni, ...);
LONG_PTR ol_cvn_addba_setresponse_slot(void* ni, ...);
LONG_PTR ol_cvn_send_singleamsdu_slot(void* ni, ...);
VOID ol_cvn_addba_clearresponse_slot(ieee80211_node* ni);
// The peer flags and rate capabilities of the association command.
ULONG ol_cvn_peer_assoc_flags(ieee80211_radio* ic, ieee80211_node* ni, ULONG fw_phymode);
ULONG ol_cvn_peer_rate_caps(ieee80211_radio* ic, ieee80211_node* ni);
// Stack phy mode to firmware phy mode.
inline ULONG ol_cvn_ieee80211_to_wmi_phymode(ULONG mode) { return wmi_fw_phymode(mode); }
// 1 secondary channel above, -1 below, 0 none (the radio's current channel).
int ol_cvn_get_chan_ext_offset(ieee80211_radio* ic);
// 2 for 80 MHz, 1 for 40 MHz, 0 for 20 MHz or less.
int ol_cvn_get_chan_width(ieee80211_channel* chan);
int ol_cvn_dev_param_ops_attach(ol_cvn_softc* scn);
