// The access point's side of the MLME: starting the infrastructure BSS, answering authentication requests, admitting
// (re)association requests and building their responses, and the power-save station count. An admitted request is
// not answered here: the role gets the request with the response prepared and decides (the platform does), and the
// frame that goes on the air is built again when it has.
#pragma once

#include "umac/mgmt/mlme_api.h"

// 802.11 status codes the access point answers with.
#define IEEE80211_STATUS_SUCCESS 0
#define IEEE80211_STATUS_UNSPECIFIED 1
#define IEEE80211_STATUS_TOOMANY_JOIN 5  // the node could not join (no association id)
#define IEEE80211_STATUS_CAPINFO 10
#define IEEE80211_STATUS_ALG 13
#define IEEE80211_STATUS_SEQUENCE 14
#define IEEE80211_STATUS_CHALLENGE 15
#define IEEE80211_STATUS_TOOMANY 17
#define IEEE80211_STATUS_BASIC_RATE 18
#define IEEE80211_STATUS_NO_HT 27
#define IEEE80211_STATUS_MFP_POLICY 31
#define IEEE80211_STATUS_REFUSED 37

// Deauthentication reasons of the admission.
#define IEEE80211_REASON_UNSPECIFIED 1
#define IEEE80211_REASON_NOT_AUTHED 9
#define IEEE80211_REASON_NO_SECURITY_IE 11  // no security element where the BSS requires one

// MLME events of the access point (the event record's type).
#define MLME_EVENT_NODE_JOIN 2u


// The result of the role's callbacks for a (re)association request: (argument, station address, status, request
// frame, prepared response frame or null).
typedef void (*ieee80211_ap_assoc_indication_fn)(void* arg, const UCHAR* mac, ULONG status, mgmt_buf* request,
                                                  mgmt_buf* response);

// ----- Admission and the association response --------------------------------------------------------------------
// A (re)association request (subtype 0x00 or 0x20) from the node on an access-point vap.
void ieee80211_recv_asreq(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs);
// Builds the response into `buf`, or a new frame when null (null when none could be had). A status other than 0
// carries association id 0 and the vap's own rates. `extra` elements (the platform's) go last.
mgmt_buf* ieee80211_setup_assocresp(ieee80211_node* ni, mgmt_buf* buf, int reassoc, USHORT status, const UCHAR* extra,
                                    ULONG extra_len);
NTSTATUS ieee80211_send_assocresp(ieee80211_node* ni, int reassoc, USHORT status, const UCHAR* extra,
                                  ULONG extra_len);
// Keeps a private copy of the element (id, length, body) in `*place`; null frees it. An allocation failure leaves
// the place empty.
void ieee80211_save_ie_copy(UCHAR** place, const UCHAR* ie);
// Tells the firmware the node's pending SM power-save and rate changes.
void ieee80211_update_noderates(ieee80211_node* ni);

// ----- The AP MLME ---------------------------------------------------------------------------------------------------
int mlme_create_infra_bss(ieee80211_vap* vap);
void ieee80211_mlme_create_infra_continue(ieee80211_vap* vap);
void ieee80211_mlme_create_infra_continue_async(ieee80211_vap* vap, ULONG status);
void mlme_recv_auth_ap(ieee80211_node* ni, USHORT algo, USHORT seq, USHORT status, const UCHAR* challenge,
                       ULONG challenge_len, mgmt_buf* buf);
USHORT mlme_auth_shared(ieee80211_node* ni, USHORT seq, USHORT status, const UCHAR* challenge, ULONG challenge_len);
void ieee80211_mlme_recv_assoc_request(ieee80211_node* ni, int reassoc, const UCHAR* vendor_ie, mgmt_buf* request);
// The platform's decision on a station's (re)association request: the response with the status (0 accepts) and the
// application elements goes on the air with `handler` as its completion. 0: the frame is under way and completes
// exactly once through `handler`; an error: nothing was sent and nothing will complete.
NTSTATUS wlan_mlme_assoc_resp(ieee80211_vap* vap, const UCHAR* mac, USHORT status, int reassoc, UCHAR p2p_status,
                              const UCHAR* ies, ULONG ies_len, mgmt_complete_fn handler, void* arg);
void ieee80211_mlme_node_pwrsave_ap(ieee80211_node* ni, int enter);
void ieee80211_mlme_node_leave_ap(ieee80211_node* ni);
// A peer's power-management change as the receive path sees it: access-point vaps only.
void ieee80211_mlme_node_pwrsave(ieee80211_node* ni, int enter);
// The maximum PHY rate of the radio's current mode (bit/s).
ULONG mlme_get_max_phy_rate(ieee80211_radio* ic);
// A station's keep-alive at each tick of the MLME's periodic timer: without data activity for 15 s the countdown
// (keep-alive interval in ticks of 15 s) runs down and, at its end, a null data frame goes to the access point.
void mlme_sta_keepalive(ieee80211_vap* vap);
