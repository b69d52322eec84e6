// The management-frame buffer of the 802.11 stack: a wbuf of the management type from the NIC layer's pools. Frames
// the stack builds come from the transmit pool (2500 bytes of room, the header 48 bytes into the buffer) and go to
// the firmware in that same buffer; frames received from the air come from the pool kept for them; beacons from the
// transmit pool in memory the device reaches by bus address.
#pragma once

#include "core/wbuf.h"

struct ieee80211_radio;

typedef struct wbuf mgmt_buf;
typedef wbuf_mgmt_complete_fn mgmt_complete_fn;

#define MGMT_BUF_SIZE 2500u
#define MGMT_BUF_HEADROOM WBUF_MGMT_HEADROOM
#define MGMT_BUF_F_PWRMGT 0x2u
#define MGMT_BUF_F_VOICE 0x40u
#define MGMT_BUF_F_EVENT_800 0x800u
#define MGMT_BUF_F_QOS 0x4u
#define MGMT_BUF_F_TRAILER WBUF_FLAG_TRAILER_HIDDEN  // a 4-byte trailer is kept out of the length

// A buffer to build a frame in, from the radio's device (`wbuf_alloc`, type 1, 2500 bytes); null when the pool is
// empty.
mgmt_buf* ieee80211_mgmt_buf_alloc(ieee80211_radio* ic);
// A buffer for a received frame of `len` bytes from the receive pool, its length set and, when `frame` is given,
// the bytes copied in; null when that pool is empty or the frame does not fit.
mgmt_buf* ieee80211_mgmt_rx_buf_alloc(ieee80211_radio* ic, const UCHAR* frame, ULONG len);
// A beacon (or template) buffer of `room` bytes in device-reachable memory; its bus address by
// mgmt_buf_dma_address.
mgmt_buf* ieee80211_beacon_buf_alloc(ieee80211_radio* ic, ULONG room);
ULONG mgmt_buf_dma_address(mgmt_buf* buf);
// Gives a buffer and every buffer chained behind it back to their pools.
void mgmt_buf_free(mgmt_buf* buf);
// Pulls n bytes from the front; null when fewer bytes are there.
UCHAR* mgmt_buf_pull(mgmt_buf* buf, ULONG n);
