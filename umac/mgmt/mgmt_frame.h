// Management frames: allocation, header and the common send; the fixed-body senders (deauthentication,
// disassociation, authentication, null data, raw action); management receive with its handler table and the
// authentication, deauthentication and disassociation routines; SA Query and the MMIE check; transmit
// classification and completion; the vap event deliveries these use.
#pragma once

#include "umac/core/join.h"
#include "umac/mgmt/mgmt_base.h"

#define MGMT_FC0_ASSOC_REQ 0x00
#define MGMT_FC0_ASSOC_RESP 0x10
#define MGMT_FC0_REASSOC_REQ 0x20
#define MGMT_FC0_REASSOC_RESP 0x30
#define MGMT_FC0_PROBE_REQ 0x40
#define MGMT_FC0_PROBE_RESP 0x50
#define MGMT_FC0_BEACON 0x80
#define MGMT_FC0_DISASSOC 0xA0
#define MGMT_FC0_AUTH 0xB0
#define MGMT_FC0_DEAUTH 0xC0
#define MGMT_FC0_ACTION 0xD0
#define MGMT_FC0_ACTION_NOACK 0xE0
#define MGMT_FC1_PROTECTED 0x40

#define MGMT_STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000D)
#define MGMT_STATUS_NO_RESOURCES ((NTSTATUS)0xC000009A)
#define MGMT_STATUS_DECRYPT_FAILED ((NTSTATUS)0xFFFFFFFF)
#define MGMT_STATUS_NOT_FOUND ((NTSTATUS)0x3FFEFFE3)

// The receive status of a frame (filled by offload control).
struct mgmt_rx_status {
  ULONG rs_flags;   // the receive path's status flags (IEEE80211_RX_*), as the ciphers read and set them
  ULONG rs_chains;  // receive chains with a valid RSSI
  UCHAR rs_rssi_ctl[4];  // per chain; 0x80: no value
  CHAR rs_rssi;
  UCHAR rs_rssi_valid;
  LONG rs_signal;        // SNR in dB
  LONG rs_signal_dbm;
  ULONG rs_rate;
  ULONG rs_phymode;      // the stack's phy mode numbering
  ULONG rs_freq;         // MHz
  USHORT rs_channum;
  ieee80211_channel* rs_chan;
  USHORT rs_cryptodecapcount;
  UCHAR rs_padspace;
  UCHAR rs_qosdecapcount;
};

// The transmit status of a completed frame: 0 success, bit 1 failed after the retry limit.
struct mgmt_tx_status {
  ULONG ts_flags;
  ULONG ts_retries;
};
#define MGMT_TX_FAILED_RETRIES 0x2u

// Routines that other parts fill (seam: the per-subtype receive routines and the MLME of 802.11 management, the
// access point's control frames, offload control's power-save hook and the resource manager; the
// tests install recording stand-ins). A null slot is not called.
struct mgmt_stack_ops {
  void (*recv_probereq)(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs);
  void (*recv_asreq)(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs);
  void (*recv_asresp)(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs);
  void (*recv_action)(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs);
  void (*recv_ctrl_ap)(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype);  // the access point's control frames
  void (*mlme_recv_auth)(ieee80211_node* ni, USHORT algo, USHORT seq, USHORT status, const UCHAR* challenge,
                         ULONG challenge_len, const UCHAR* ies, ULONG ies_len, mgmt_buf* buf);
  void (*mlme_recv_deauth)(ieee80211_node* ni, USHORT reason, mgmt_buf* buf);
  void (*mlme_recv_disassoc)(ieee80211_node* ni, USHORT reason, mgmt_buf* buf);
  // Offload control's power-save hook for a peer's power-management change.
  void (*radio_node_pwrsave)(ieee80211_node* ni, int on);
  // The resource manager's vap channel change (request tag 0x1234): 0 done, 0xC0232001 completes later.
  NTSTATUS (*resmgr_vap_chanchange)(ieee80211_radio* ic, ieee80211_vap* vap, ieee80211_channel* chan, ULONG tag);
  // The station's channel-switch completion with the channel-set result.
  void (*csa_switch_complete)(ieee80211_vap* vap, NTSTATUS set_result);
  // The station MLME's reset of its beacon-miss count, and its power-save record of a peer.
  void (*mlme_sta_reset_bmiss)(ieee80211_vap* vap);
  void (*mlme_node_pwrsave)(ieee80211_node* ni, int on);
  // The station MLME's beacon-miss handling.
  void (*vap_iter_beacon_miss)(ieee80211_vap* vap);
};
extern mgmt_stack_ops mgmt_stack;
// The routines the driver runs with: the MLME's and the station's receive routines (tests put it back after
// installing their own).
extern const mgmt_stack_ops mgmt_stack_production;

// Protected frames through the cipher framework. Decapsulation removes the cipher header and trailer in place
// (the buffer's data stays at the 802.11 header) and answers the key that decrypted the frame, or null; the MIC
// check of that key's cipher answers 1 when the MIC holds (or the cipher has none). `hdrspace` is the header
// space; the removed byte counts are added to the receive status.
ieee80211_key* mgmt_crypto_decap(ieee80211_node* ni, mgmt_buf* buf, ULONG hdrspace, mgmt_rx_status* rs);
int mgmt_crypto_demic(ieee80211_key* key, mgmt_buf* buf, ULONG hdrspace, mgmt_rx_status* rs);

// A tracing event of the driver's provider, when a session has it enabled: vap, node, two addresses (null: zeros)
// and up to three 16-bit values.
void mgmt_trace_frame(const struct _EVENT_DESCRIPTOR* event, ieee80211_vap* vap, ieee80211_node* ni, const UCHAR* a,
                      const UCHAR* b, const USHORT* values, ULONG count);

// The adapter behind the radio's OS device, or null; and whether it runs an 802.11 reset (its status word's bit).
struct _ADAPTER* mgmt_radio_adapter(ieee80211_radio* ic);
bool mgmt_adapter_in_dot11_reset(ieee80211_radio* ic);

// ----- Vap event deliveries ----------------------------------------------------------------------------------
void mgmt_os_receive_data(ieee80211_vap* vap, mgmt_buf* buf, ULONG type, ULONG subtype, mgmt_rx_status* rs);
int mgmt_os_receive_mgmt(ieee80211_vap* vap, mgmt_buf* buf, ULONG type, ULONG subtype, mgmt_rx_status* rs);
void mgmt_os_forward_frame(ieee80211_vap* vap, mgmt_buf* buf);
void mgmt_os_release_wbuf(ieee80211_vap* vap, mgmt_buf* buf, mgmt_tx_status* ts);
void mgmt_deliver_auth_request(ieee80211_vap* vap, mgmt_buf* buf);
void mgmt_deliver_deauth_indication(ieee80211_vap* vap, const UCHAR* mac, USHORT reason);
void mgmt_deliver_disassoc_indication(ieee80211_vap* vap, const UCHAR* mac, USHORT reason);

// ----- Send ----------------------------------------------------------------------------------------------------
mgmt_buf* ieee80211_alloc_mgmt_frame(ieee80211_node* ni, UCHAR subtype, UCHAR** body, int bcast_action);
void ieee80211_build_mgmt_header(ieee80211_vap* vap, ieee80211_node* ni, UCHAR* wh, UCHAR fc0, const UCHAR* sa,
                                 const UCHAR* da, const UCHAR* bssid);
// The frame is the sender's from here on. 0: the frame completes exactly once, through its completion handler
// (with a failure status when it was held back or could not go); an error: the frame was released without its
// completion, and the result is the caller's one report.
NTSTATUS ieee80211_send_mgmt(ieee80211_vap* vap, ieee80211_node* ni, mgmt_buf* buf, int force);
NTSTATUS ieee80211_send_deauth(ieee80211_node* ni, USHORT reason);
NTSTATUS ieee80211_send_disassoc(ieee80211_node* ni, USHORT reason);
NTSTATUS ieee80211_send_disassoc_with_callback(ieee80211_node* ni, USHORT reason, mgmt_complete_fn handler, void* arg);
NTSTATUS ieee80211_send_auth(ieee80211_node* ni, USHORT seq, USHORT status, const UCHAR* challenge, ULONG challenge_len,
                             const UCHAR* extra, ULONG extra_len);
NTSTATUS ieee80211_send_nulldata(ieee80211_node* ni, int pwrsave);
// A null data frame without the power-management bit that answers a PS-Poll, sent even while the node dozes.
NTSTATUS ieee80211_send_pspoll_answer(ieee80211_node* ni);
// A probe request from `sa` through the bss node.
int ieee80211_send_probereq(ieee80211_node* ni, const UCHAR* sa, const UCHAR* da, const UCHAR* bssid,
                            const UCHAR* ssid, ULONG ssid_length, const UCHAR* ie, ULONG ie_length);
NTSTATUS ieee80211_vap_send_action_frame(ieee80211_vap* vap, const UCHAR* da, const UCHAR* sa, const UCHAR* bssid,
                                         const UCHAR* body, ULONG body_len, mgmt_complete_fn handler, void* arg);
// The frame goes out whether or not a given frequency matches the current channel (a mismatch is logged).
NTSTATUS wlan_vap_send_action_frame(ieee80211_vap* vap, ULONG freq, mgmt_complete_fn handler, void* arg,
                                    const UCHAR* da, const UCHAR* sa, const UCHAR* bssid, const UCHAR* body,
                                    ULONG body_len);
int ieee80211_rsn_from_app_ie(ieee80211_vap* vap, const UCHAR* ies, ULONG len);
void mgmt_buf_set_complete_handler(mgmt_buf* buf, mgmt_complete_fn handler, void* arg);

// ----- Transmit classification and completion --------------------------------------------------------------------
int ieee80211_classify_tx_ac(ieee80211_node* ni, mgmt_buf* buf, int wmmps_test);
void ieee80211_complete_wbuf(mgmt_buf* buf, mgmt_tx_status* ts);
void ieee80211_kick_node(ieee80211_node* ni);
void ieee80211_tx_update_stats(ieee80211_vap* vap, mgmt_buf* buf, const UCHAR* wh, ULONG type, ULONG subtype,
                               mgmt_tx_status* ts);
// The same statistics from the frame's length and access category alone: the data path's completions have no
// buffer record to describe the frame with.
void ieee80211_tx_update_stats_len(ieee80211_vap* vap, ULONG length, ULONG ac, const UCHAR* wh, ULONG type,
                                   ULONG subtype, mgmt_tx_status* ts);

// ----- Receive -------------------------------------------------------------------------------------------------
NTSTATUS ieee80211_recv_mgmt(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs);
NTSTATUS ieee80211_register_mgmt_handler(ieee80211_vap* vap, void* arg, ieee80211_mgmt_handler_fn handler,
                                         UCHAR subtype);
NTSTATUS ieee80211_unregister_mgmt_handler(ieee80211_vap* vap, void* arg, ieee80211_mgmt_handler_fn handler,
                                           UCHAR subtype);
void ieee80211_deliver_mgmt_frame(ieee80211_node* ni, const UCHAR* wh, ULONG subtype);
NTSTATUS ieee80211_recv_auth(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs);
// Control frames from the receive path: access points hand them to their control routine; 0.
NTSTATUS ieee80211_recv_ctrl(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs);
NTSTATUS ieee80211_recv_deauth(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype);
NTSTATUS ieee80211_recv_disassoc(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype);

// ----- SA Query and MMIE check -------------------------------------------------------------------------------------
// Module attaches of vap setup and the matching detaches, in the order vap setup runs them.
void ieee80211_vap_mgmt_attach(ieee80211_vap* vap);
void ieee80211_vap_mgmt_detach(ieee80211_vap* vap);
#define MGMT_SA_QUERY_PERIOD_MS 200u
#define MGMT_SA_QUERY_MAX_COUNT 26u
int ieee80211_is_mmie_valid(ieee80211_vap* vap, ieee80211_node* ni, const UCHAR* wh, const UCHAR* end);
NTSTATUS ieee80211_sta_deauth_send_sa_query(ieee80211_node* ni);
NTSTATUS ieee80211_mgmt_send_sa_query(ieee80211_node* ni);
// The SA Query timer's routine: the next query, or the end of the association after the last one.
void ieee80211_sa_timeout(ieee80211_vap* vap);
// An SA Query response body (category 8, action 1, identifier) received on the vap.
void ieee80211_recv_sa_query_rsp(ieee80211_vap* vap, const UCHAR* body, ULONG len);
// Management frame protection in use for the vap and the node.
int mgmt_is_pmf_enabled(ieee80211_vap* vap, ieee80211_node* ni);
