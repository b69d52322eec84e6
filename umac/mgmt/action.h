// Action frames: their receive dispatch by category, the sender of the action frames the stack answers or starts,
// the 20/40 BSS coexistence of access points on 2.4-GHz HT40 channels with the BSS width switch, and the radio's ERP
// flags.
#pragma once

#include "umac/mgmt/mgmt_frame.h"

// Categories and the actions the stack builds or reads.
#define IEEE80211_ACTION_CAT_SPECTRUM 0
#define IEEE80211_ACTION_CAT_QOS 1
#define IEEE80211_ACTION_CAT_BA 3
#define IEEE80211_ACTION_CAT_PUBLIC 4
#define IEEE80211_ACTION_CAT_HT 7
#define IEEE80211_ACTION_CAT_SA_QUERY 8
#define IEEE80211_ACTION_CAT_WMM 17
#define IEEE80211_ACTION_CAT_VHT 21
#define IEEE80211_ACTION_2040_COEX 0
#define IEEE80211_ACTION_CHSWITCH 4
#define IEEE80211_ACTION_HT_TXCHWIDTH 0
#define IEEE80211_ACTION_HT_SMPS 1
#define IEEE80211_ACTION_SA_QUERY_REQ 0
#define IEEE80211_ACTION_SA_QUERY_RSP 1

// ADDBA refused: the request is declined (status 37).
#define IEEE80211_STATUS_REQUEST_DECLINED 37

// An action frame to the node.
typedef struct ieee80211_action_mgt_args {
  UCHAR category;
  UCHAR action;
  ULONG arg1;
  ULONG arg2;
  ULONG arg3;
} ieee80211_action_mgt_args;
NTSTATUS ieee80211_send_action(ieee80211_node* ni, ieee80211_action_mgt_args* args, PVOID buf);

// A received action frame (subtype 0xD0 or 0xE0) after the management receive's protection checks: 0 when taken
// or ignored, 0xC000000D when refused.
NTSTATUS ieee80211_recv_action(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs);

// ----- 20/40 BSS coexistence (access point) and the channel width of the BSS and its peers -----------------------
#define IEEE80211_NODE_COEX_40INTOL 0x00400000u  // the station's coexistence report asked for 20 MHz
#define IEEE80211_HT20_TO_40_MS 1000000u
// The coexistence frame's body (category, action, the coexistence element, the intolerant channel report).
void ieee80211_recv_2040_coex(ieee80211_node* ni, const UCHAR* body, ULONG len);
// 1 when the report (id, length, operating class, channels; `avail` bytes readable from `ie`) names a channel of
// the node's band, not its own, that the radio's channel table has.
int bss_intol_channel_check(ieee80211_node* ni, const UCHAR* ie, ULONG avail);
void ieee80211_2ght20to40_timeout(PVOID sys1, PVOID context, PVOID sys2, PVOID sys3);
void ieee80211_change_cw(ieee80211_vap* vap);
// An HT40-intolerant station joined an access-point vap: the quiet period stops and the BSS narrows. One left: the
// quiet period starts, unless it runs already. The node join and leave call these holding none of their locks: the
// switch takes the node table's lock, which the table's reset holds while it takes the association lock.
void ieee80211_ht40_intolerant_joined(ieee80211_vap* vap);
void ieee80211_ht40_intolerant_left(ieee80211_vap* vap);
int ieee80211_node_supports_chwidth(ieee80211_node* ni, ULONG width);
void ieee80211_update_ht_vht_phymode(ieee80211_radio* ic, ieee80211_node* ni);
void ieee80211_reset_erp_flags(ieee80211_radio* ic, ULONG mode, ULONG opmode);
void ieee80211_reset_erp(ieee80211_radio* ic, ULONG mode, ULONG opmode);
void ieee80211_set_short_slot(ieee80211_radio* ic, int on);
