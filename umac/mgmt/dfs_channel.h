// Radar channels on the 802.11 side: the mark of a channel on which radar was confirmed, the choice of another
// channel and the move of the BSS, and the length of a channel-availability check.
#pragma once

#include "umac/core/vap.h"

// Radar confirmed on the channel (the radar-detection component's `ic_dfs_mark`): every entry of its frequency is
// marked, waiting checks stop, and a running access point announces a move (at once while it still waits).
void ieee80211_mark_dfs(ieee80211_radio* ic, ieee80211_channel* chan);
// Clears the radar marks of every entry of the channel's frequency (`ic_dfs_clear_chan_flags`).
void ieee80211_clear_chan_dfs_flags(ieee80211_radio* ic, ieee80211_channel* chan);
// The same through the radio's generic slots: (radio, channel record).
extern const ieee80211_op_generic ieee80211_mark_dfs_slot;
extern const ieee80211_op_generic ieee80211_clear_chan_dfs_flags_slot;
// Moves an access point off its channel: 1 when a channel was chosen, 0 when not. `csa` (or null): byte 3 the
// channel number, byte 4 the count the announcement carries.
int ieee80211_dfs_change_channel(ieee80211_vap* vap, const UCHAR* csa);
// A random usable 5-GHz channel of the current channel's kind: its table index, or -1; or its entry, or null.
LONG ieee80211_random_channel(ieee80211_radio* ic);
ieee80211_channel* ieee80211_dfs_pick_random_channel(ieee80211_radio* ic);
// Radar-channel handling of the radio: its timers and slots at attach, the check stopped and the timers freed at
// detach.
void ieee80211_dfs_attach(ieee80211_radio* ic);
void ieee80211_dfs_detach(ieee80211_radio* ic);
// Seconds of the channel-availability check (600 on the ETSI weather-radar band, 60 otherwise).
ULONG ieee80211_get_cac_timeout(ieee80211_radio* ic, ieee80211_channel* chan);
// The check before an access point or IBSS on a radar channel may transmit: 1 when the BSS may come up at once,
// 0 while a check runs (or no vap could wait for one).
int ieee80211_dfs_cac_start(ieee80211_radio* ic);
// Puts the vaps on the radio's channel into DFS_WAIT; the count.
ULONG ieee80211_dfs_send_dfs_wait(ieee80211_radio* ic);
// Stops the check (a vap leaving DFS_WAIT), and the check of every waiting vap.
void ieee80211_dfs_cac_stop(ieee80211_vap* vap);
void ieee80211_dfs_cac_cancel(ieee80211_radio* ic);
