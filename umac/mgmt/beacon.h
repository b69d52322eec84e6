// Beacon and probe-response templates of access-point and IBSS vaps: the frame the stack builds, the record of the
// positions inside it that change while the BSS runs, and the per-beacon update. The offload layer allocates the
// templates when a vap comes up and refreshes them at every beacon alert or template refresh.
#pragma once

#include "umac/mgmt/mgmt_frame.h"

// Positions are addresses inside the beacon frame; lengths are 32-bit. Every position behind a change moves with it.
typedef struct ieee80211_beacon_offsets {
  UCHAR* bo_caps;             // capability information
  UCHAR* bo_tim;              // the TIM element
  UCHAR* bo_wme;
  UCHAR* bo_tim_trailer;      // the first byte after the TIM
  ULONG bo_tim_len;           // bytes of virtual bitmap in the TIM now
  ULONG bo_tim_trailerlen;
  UCHAR* bo_chanswitch;
  ULONG bo_chanswitch_trailerlen;
  UCHAR* bo_pwrcnstr;
  UCHAR* bo_reserved_a;
  UCHAR* bo_vendor_caps;
  UCHAR* bo_appie_start;
  UCHAR* bo_erp;              // the ERP element, or null
  UCHAR* bo_htinfo;
  UCHAR* bo_reserved_b;
  UCHAR* bo_htinfo_vendor;
  UCHAR* bo_appie;
  ULONG bo_appie_len;
  UCHAR* bo_obss_scan;
  UCHAR* bo_extcap;
  UCHAR* bo_htcap;
  UCHAR* bo_reserved_c;
  UCHAR* bo_ecsa;
  USHORT bo_ecsa_trailerlen;
  UCHAR* bo_vhtcap;
  UCHAR* bo_vhtop;
  UCHAR* bo_vhttxpwr;
  UCHAR* bo_cswrap;
  ULONG bo_cswrap_trailerlen;
} ieee80211_beacon_offsets;

// The pool tag of the vap's beacon copy (kept with the MLME record, freed when it goes).
#define IEEE80211_BEACON_COPY_TAG VK_TAG('B', 'c', 'n', 'C')
// Room of the beacon copy; a longer beacon is not kept.
#define IEEE80211_BEACON_COPY_SIZE 2347u

// 1 when the vap's beacons are held back (the MLME's suppress counter is non-zero).
int ieee80211_is_beacon_suppressed(ieee80211_vap* vap);
// Counts a hold on the vap's beacons up (on) or down; 0.
int ieee80211_set_beacon_suppress(ieee80211_vap* vap, int on);
// Suspends (1) or resumes (0) an access-point vap's beacons: one hold of the suppress counter per suspension, so
// that a resume releases only what the suspension took. 0, or 0xC000000D for a vap without an MLME record.
NTSTATUS ieee80211_mlme_ap_set_beacon_suspend_state(ieee80211_vap* vap, int suspend);
// Keeps a copy of the current beacon on an access-point vap.
void store_beacon_frame(ieee80211_vap* vap, const UCHAR* frame, ULONG len);
// The stored beacon: 0 with the copy, 0x3FFFFF66 when `room` is too small (out_len still set), 0x3FFFFFFF when none.
ULONG wlan_get_stored_beacon(ieee80211_vap* vap, ULONG room, ULONG* out_len, UCHAR* buffer);
// Moves every position of the record that lies at or behind `at` by `delta` bytes.
void ieee80211_beacon_move_positions(ieee80211_beacon_offsets* bo, const UCHAR* at, LONG delta);
// Rewrites the TIM of an access point from the vap's traffic-indication state and, for a beacon about to go out
// (`beacon` non-zero; not for a template refreshed between two beacons), counts the DTIM down; 1 when the element
// changed length (the frame's length follows), 0 when not, -1 when the frame has no room for the change.
int ieee80211_beacon_update_tim(ieee80211_vap* vap, ieee80211_beacon_offsets* bo, mgmt_buf* buf, int mcast,
                                int beacon);

// The beacon frame of the vap of a BSS node, in device-reachable memory, with the offsets filled; null without memory.
mgmt_buf* ieee80211_beacon_alloc(ieee80211_node* ni, ieee80211_beacon_offsets* bo);
// Builds the beacon body at `frm` (behind the header), recording every position; returns its end.
UCHAR* ieee80211_beacon_init(ieee80211_node* ni, ieee80211_beacon_offsets* bo, UCHAR* frm);
// -1 when no beacon is to be sent now; 1 when the frame's layout or length changed or a channel switch completed;
// 0 when not.
int ieee80211_beacon_update(ieee80211_node* ni, ieee80211_beacon_offsets* bo, mgmt_buf* buf, int mcast);
// The same for a template rebuilt between two beacons (no beacon went out since the last update): a channel switch
// announces itself at once, but its count steps, and the switch completes, only with a beacon sent, so that every
// count is on the air once and the move comes after the last.
int ieee80211_beacon_refresh(ieee80211_node* ni, ieee80211_beacon_offsets* bo, mgmt_buf* buf, int mcast);
// VHT may be offered: the desired phy mode is not legacy or HT-only, the ciphers allow it, the radio has VHT.
int ieee80211_vap_ht_allowed(ieee80211_vap* vap);

// The firmware's beacon filter of a connected station vap: which elements, when they change, make the firmware pass
// a beacon up. The filter is an element map of eight words, zero but for `flags`, which is the map's second word
// (elements 32 to 63): its 0x20 is the channel-switch element (37), for a radio that leaves channel switches to the
// host. Both go to the radio's beacon-filter slots; 0 without them.
#define IEEE80211_BCN_FILTER_CSA 0x20u
int wlan_vap_set_beacon_filter(ieee80211_vap* vap, ULONG flags);
int wlan_vap_remove_beacon_filter(ieee80211_vap* vap);

// The templates of the node's BSS rebuilt after a change the beacon and probe responses carry.
void ieee80211_beacon_template_update(ieee80211_node* ni);
void ieee80211_prb_rsp_template_update(ieee80211_node* ni);
// The probe-response template of the vap of a BSS node (header only until updated), or null.
mgmt_buf* ieee80211_prob_resp_alloc(ieee80211_node* ni);
// Rebuilds the probe-response template (`info`: the two words the offload layer keeps with it; the low byte of the
// first takes the ERP bits): 0 when rebuilt, -1 when not (beacons held back).
int ieee80211_prb_template_update(ieee80211_node* ni, ULONG* info, mgmt_buf* buf);
// Writes header and body of a probe response of the node's BSS to `da` into `buf`, the caller's extra elements last.
NTSTATUS ieee80211_probe_resp_build(ieee80211_node* ni, const UCHAR* da, const UCHAR* extra, ULONG extra_len,
                                    ULONG* info, mgmt_buf* buf);
// Sends a probe response through the node: 0 (also when the vap has no BSS node), 0xC000009A without a buffer.
NTSTATUS ieee80211_send_proberesp(ieee80211_node* ni, const UCHAR* da, const UCHAR* extra, ULONG extra_len);
// A probe request to an access-point vap: 0 when answered, 0xC000000D when refused.
NTSTATUS ieee80211_recv_probereq(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype);

// ----- Channel switch announcements of the access point -------------------------------------------------------------
// Starts an announcement toward channel `chan` (count 5); the beacon update carries and counts it.
void ieee80211_start_csa(ieee80211_radio* ic, ULONG chan);
// False (nothing started) while a switch of the radar path owns the radio's switch state.
bool ieee80211_start_ecsa(ieee80211_radio* ic, ULONG chan, ULONG phymode);
// Ends the radio's extended switch for a radar switch taking over (under the radio's switch lock, and `vap`'s lock).
void ieee80211_chanswitch_drop_extended(ieee80211_radio* ic, ieee80211_vap* vap);
// Under the vap's lock and the radio's switch lock: marks the vap's count (or due move) as one of the radio's
// extended switch as it runs now, and drops such a count or move once a radar switch has taken over since, or once
// the radio's extended switch ended before this vap's end of it was marked (true).
void ieee80211_chanswitch_note_extended(ieee80211_vap* vap);
bool ieee80211_chanswitch_forget_overtaken(ieee80211_vap* vap);
// Drops the vap's element of an announced switch that a later start replaced (under the vap's lock and the radio's
// switch lock); true when it did.
bool ieee80211_chanswitch_forget_replaced(ieee80211_vap* vap);
// The same through the radio's generic slots: (radio, channel) and (radio, channel, phy mode).
LONG_PTR ieee80211_start_csa_slot(void* ic, ...);
LONG_PTR ieee80211_start_ecsa_slot(void* ic, ...);
// The operating class of the announced channel and phy mode, 0 when unknown.
UCHAR ieee80211_beacon_get_op_class(ieee80211_radio* ic);
// The vap's two switch timers and the radio's follow list; detach frees the timers.
void ieee80211_chanswitch_attach(ieee80211_vap* vap);
void ieee80211_chanswitch_detach(ieee80211_vap* vap);
// Timer callbacks: the move at the end of an extended announcement, and the postponed switch event.
void ieee80211_extended_channel_switch(ieee80211_vap* vap);
void ieee80211_chanswitch_done_timeout(ieee80211_vap* vap);
// Drops the access point's announced switch, counting or about to move, with everything it set on the vap and the
// radio: a stopped BSS leaves nothing armed for the next one.
void ieee80211_ap_chanswitch_cancel(ieee80211_vap* vap);
// Opens the switch again for a BSS that starts (the cancel of its stop closed it).
void ieee80211_ap_chanswitch_open(ieee80211_vap* vap);
// The move at the end of a countdown runs outside the vap's lock: it is claimed (begin) and ended (end) under it,
// and a cancel that finds one claimed waits for its end.
void ieee80211_chanswitch_move_begin(ieee80211_vap* vap);
void ieee80211_chanswitch_move_end(ieee80211_vap* vap);
// Under the radio's switch lock: the radio leaves `from` for `to` at the end of a switch (logged for the other BSSs
// of the radio), and the vap, under its lock too, follows the moves logged since it last looked (true when its BSS
// or desired channel changed).
void ieee80211_chanswitch_log_move(ieee80211_radio* ic, ieee80211_channel* from, ieee80211_channel* to);
bool ieee80211_chanswitch_follow_moves(ieee80211_vap* vap);
// The vap's desired channel once the moves it has not followed yet are: what a vdev restart's answer completes onto
// (the vap follows them itself, rebuilding its beacon, at its next beacon). Takes the vap's and the switch lock.
ieee80211_channel* ieee80211_chanswitch_desired_channel(ieee80211_vap* vap);
// Switches a station vap to an announced channel (the firmware's channel-switch report calls it; built with the
// station's channel switch, umac/mgmt/chanswitch_sta.cpp): 0 when the move is done or under way.
int ieee80211_vap_chanswitch(ieee80211_vap* vap, ieee80211_channel* chan);
