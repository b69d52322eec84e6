// The management frame buffer the 802.11 management code builds and receives frames in, the node-reference and
// diagnostic helpers, and the security constants it shares with the element code. The radio, vap and node state it
// reads and writes lives in the 802.11 core's records (umac/core/radio.h, vap.h, node.h).
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "umac/core/aes.h"
#include "umac/core/crypto.h"
#include "umac/core/ieee80211_channel.h"
#include "umac/core/node.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"

struct mgmt_buf;

// ----- Security parameters: the core's ieee80211_rsnparms (rsn_param2 carries the group management cipher's key
// length); cipher ids IEEE80211_CIPHER_* and authentication modes IEEE80211_AUTH_* are the core's too.
#define MGMT_KEYMGMT_8021X 0x1
#define MGMT_KEYMGMT_PSK 0x2
#define MGMT_KEYMGMT_FT_8021X 0x20
#define MGMT_KEYMGMT_FT_PSK 0x40
#define MGMT_KEYMGMT_8021X_SHA256 0x80
#define MGMT_KEYMGMT_PSK_SHA256 0x100
#define MGMT_KEYMGMT_CCKM 0x400

#define MGMT_RSNCAP_MFP_REQUIRED 0x40
#define MGMT_RSNCAP_MFP_CAPABLE 0x80

// ----- Frame buffer (seam: the management wbuf of the NIC layer's pool) --------------------------------------
typedef void (*mgmt_complete_fn)(ieee80211_vap* vap, mgmt_buf* buf, void* arg, const UCHAR* a1, const UCHAR* a2,
                                 const UCHAR* a3, ULONG status);

#define MGMT_BUF_SIZE 2500u
#define MGMT_BUF_HEADROOM 48u
#define MGMT_BUF_F_PWRMGT 0x2u
#define MGMT_BUF_F_VOICE 0x40u
#define MGMT_BUF_F_EVENT_800 0x800u
#define MGMT_BUF_F_QOS 0x4u
#define MGMT_BUF_F_TRAILER 0x8000u  // a 4-byte trailer is kept out of the length

struct mgmt_buf {
  ieee80211_radio* ic;
  UCHAR* head;
  ULONG size;
  UCHAR* data;
  ULONG len;
  ieee80211_node* ni;
  ULONG flags;
  ULONG ac;
  UCHAR tid;
  ULONG failed;
  mgmt_complete_fn complete;
  void* complete_arg;
  mgmt_buf* next;  // the next buffer of a chain
  UCHAR user_priority;
  UCHAR dma;  // the bytes are device-reachable memory (beacons the firmware fetches by bus address)
};

// Allocation from the radio's pool; null when the pool is empty. `room` bytes behind `headroom`.
// seam: filled by the NIC layer's management-frame pool (the management wbuf); until then a pool-backed stand-in
// that counts what is out, so that the tests can check nothing leaks, and can be told to run dry.
mgmt_buf* mgmt_buf_alloc(ieee80211_radio* ic, ULONG headroom, ULONG room);
// The same in memory the device reaches by bus address (a beacon the firmware fetches); the bus address of the
// data, 0 for a buffer of the other kind.
mgmt_buf* mgmt_buf_alloc_dma(ieee80211_radio* ic, ULONG headroom, ULONG room);
ULONG mgmt_buf_dma_address(const mgmt_buf* buf);
// Frees a buffer and every buffer chained behind it.
void mgmt_buf_free(mgmt_buf* buf);
// Pulls n bytes from the front; null when fewer bytes are there.
UCHAR* mgmt_buf_pull(mgmt_buf* buf, ULONG n);
// Buffers handed out and not yet freed; a non-zero `fail` makes the following allocations fail.
LONG mgmt_buf_outstanding();
void mgmt_buf_set_exhausted(ULONG fail);

// ----- Diagnostics: the core's vap printer (category gated by the vap's debug mask, caller as prefix).
void mgmt_note_at(ieee80211_vap* vap, ULONG category, const char* caller, const char* fmt, ...);
#define mgmt_note(vap, category, ...) mgmt_note_at((vap), (category), __func__, __VA_ARGS__)
