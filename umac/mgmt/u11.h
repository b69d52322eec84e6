// The U11 protocol: one action frame at a time on any channel, with a one-channel scan to get there (unless the
// vap already sits on that frequency), retries while the firmware reports failure and an optional dwell after the
// acknowledgement; the transmit status and every action frame received for the vap go to the port's callback.
#pragma once

#include "umac/mgmt/mgmt_frame.h"

#define U11_STATUS_SUCCESS 0u
#define U11_STATUS_FAILURE 0x3FFFFFFFu  // failed or abandoned
#define U11_STATUS_FLUSHED 0xC0000001u
#define U11_STATUS_NO_MEMORY 0x3FFFFF66u
#define U11_MAX_BODY 2348u
#define U11_DEFAULT_DWELL_MS 180u
#define U11_DEFAULT_POSTACK_MS 120u

#define U11_PROT_EVENT_TX_STATUS 0u
#define U11_PROT_EVENT_IND_RX_FRM 1u

// What the port's callback gets: kind 0 the transmit status of the current request with its response-wait word,
// kind 1 a received action frame (body behind the 802.11 header).
typedef struct U11_prot_event {
  ULONG kind;
  union {
    struct {
      ULONG status;
      ULONG response_wait;
    } tx;
    struct {
      const UCHAR* body;
      ULONG body_len;
      const UCHAR* src;
      ieee80211_channel* chan;
    } rx;
  } u;
} U11_prot_event;
typedef void (*U11_event_handler_fn)(U11_prot_event* event, PVOID context);

// 0, or 0x3FFFFFFF.
NTSTATUS ieee80211_U11_attach(ieee80211_vap* vap, U11_event_handler_fn handler, PVOID context);
VOID ieee80211_U11_detach(ieee80211_vap* vap);
// No U11 object: 0 and nothing done. A request still pending: 0x3FFFFFFF. Body above 2348 bytes: 0xC000000D.
NTSTATUS U11SendActionFrame(ieee80211_vap* vap, ULONG chan_word, ULONG channel, const UCHAR* da, ULONG dwell_ms,
                            ULONG postack_ms, const UCHAR* body, ULONG len, ULONG response_wait);
NTSTATUS wlan_U11_abort(ieee80211_vap* vap);
NTSTATUS wlan_U11_end_dwell(ieee80211_vap* vap);
NTSTATUS wlan_U11_send_request(ieee80211_vap* vap);
void ieee80211_U11_input_action_frame(ieee80211_vap* vap, ieee80211_node* ni, mgmt_buf* buf, mgmt_rx_status* rs);
// The state machine's current state (0 off, 1 idle, 2 before the channel, 3 on the channel) and the current
// request's retransmissions, for diagnostics; 0xFF and 0 without an object.
UCHAR U11_current_state(ieee80211_vap* vap);
ULONG U11_retransmissions(ieee80211_vap* vap);
