// seam: the management frame buffer. Filled by the NIC layer's management-frame pool (the management wbuf); until
// then a pool-backed stand-in that counts what is out, so that the tests can check nothing leaks, and can be told to
// run dry.
#pragma once

#include "platform/kernel/kernel.h"

struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_node;
struct mgmt_buf;

// The completion of a sent frame: (vap, buffer, argument, addresses 1 to 3, status 0 when acknowledged).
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
