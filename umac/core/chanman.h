// The channel manager: which vaps operate on which frequency. At most two distinct operating frequencies are in use
// at a time; a vap start or channel switch that would need a third is refused. Offload control asks it through the
// routines it installs in the radio (up permitted, switch permitted, down) before it starts, moves or after it
// stops a vap's vdev. Up to three listeners hear of every successful change; the last ten decisions are kept.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"

struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_channel;
struct ieee80211_chanman;

#define IEEE80211_CHANMAN_ENABLED 0x1u
#define IEEE80211_CHANMAN_INITED 0x2u
#define IEEE80211_CHANMAN_VAPS 16
#define IEEE80211_CHANMAN_CHANS 2
#define IEEE80211_CHANMAN_HISTORY 10
#define IEEE80211_CHANMAN_LISTENERS 3
#define IEEE80211_CHANMAN_FREE_ID 255u

#define IEEE80211_CHANMAN_OP_UP 1u
#define IEEE80211_CHANMAN_OP_SWITCH 2u
#define IEEE80211_CHANMAN_OP_DOWN 3u

typedef struct ieee80211_chanman_vap {
  struct ieee80211_chanman_vap* next;
  struct ieee80211_chanman_vap** prev;  // address of the previous link
  ULONG vap_id;                         // the vap's `iv_unit`; 255 free
} ieee80211_chanman_vap;

typedef struct ieee80211_chanman_chan {
  ULONG word;  // bits 0-15 frequency, 16-23 VHT80 centre number, bit 24 in use
  ieee80211_chanman_vap* first;
  ieee80211_chanman_vap** last;  // address of the last link
} ieee80211_chanman_chan;
#define IEEE80211_CHANMAN_FREQ(c) ((c)->word & 0xFFFFu)
#define IEEE80211_CHANMAN_USED 0x01000000u

// A listener: (argument, vap id, frequency, 1 up or switch / 0 down, channels in use).
typedef void (*ieee80211_chanman_listener)(PVOID arg, ULONG vap_id, ULONG freq, ULONG up, ULONG used);

typedef struct ieee80211_chanman {
  ULONG cm_flags;
  NDIS_SPIN_LOCK cm_lock;
  ieee80211_radio* cm_ic;
  ieee80211_chanman_vap cm_vaps[IEEE80211_CHANMAN_VAPS];
  ieee80211_chanman_chan cm_chans[IEEE80211_CHANMAN_CHANS];
  int (*cm_up_permitted)(ieee80211_chanman* cm, ieee80211_vap* vap, ieee80211_channel* chan);
  int (*cm_switch_permitted)(ieee80211_chanman* cm, ieee80211_vap* vap, ieee80211_channel* chan);
  int (*cm_down)(ieee80211_chanman* cm, ieee80211_vap* vap);
  void (*cm_dump)(ieee80211_chanman* cm);
  UCHAR cm_history_index;
  USHORT cm_history[IEEE80211_CHANMAN_HISTORY];
  UCHAR cm_used;
  PVOID cm_listener_arg[IEEE80211_CHANMAN_LISTENERS];
  ieee80211_chanman_listener cm_listener[IEEE80211_CHANMAN_LISTENERS];
} ieee80211_chanman;

int ieee80211_chanman_init(ieee80211_radio* ic);
void ieee80211_chanman_deinit(ieee80211_radio* ic);
int chanman_chan_up_permitted(ieee80211_chanman* cm, ieee80211_vap* vap, ieee80211_channel* chan);
int chanman_chan_switch_permitted(ieee80211_chanman* cm, ieee80211_vap* vap, ieee80211_channel* chan);
int chanman_chan_down(ieee80211_chanman* cm, ieee80211_vap* vap);
void chanman_dump(ieee80211_chanman* cm);
int ieee80211_chanman_register_callback(ieee80211_radio* ic, ieee80211_chanman_listener routine, PVOID arg);
