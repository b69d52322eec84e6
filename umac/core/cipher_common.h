// Pieces shared by the cipher templates: the per-key context every template allocates, and the length checks a
// received frame passes before any of its fields is read.
#pragma once

#include "umac/core/crypto.h"
#include "umac/core/debug_print.h"
#include "umac/core/node.h"
#include "umac/core/vap.h"

// Every cipher context begins with its vap and radio.
struct cipher_ctx_head {
  ieee80211_vap* vap;
  ieee80211_radio* ic;
};

// Allocates a zeroed context of `size` bytes through the radio's allocator and fills its head; on failure counts
// a context not allocated on the vap and returns null. `live`, when given, counts the contexts alive.
void* cipher_ctx_alloc(ieee80211_vap* vap, SIZE_T size, LONG* live);
// Frees the key's context (wiped first: it may hold key schedules) and clears the pointer. With `live`, an
// imbalance is logged under `who` before the count goes down.
void cipher_ctx_free(ieee80211_key* key, SIZE_T size, LONG* live, const char* who);

// The first buffer holds the 802.11 header (at least `hdrlen` >= its own size) and `first` more bytes, and the
// chain holds at least `total` bytes after the header.
BOOLEAN cipher_frame_fits(const cipher_buf* buf, int hdrlen, ULONG first, ULONG total);

// Opens `n` bytes between the 802.11 header (hdrlen bytes) and the body: the room in front of the first buffer
// is taken (the caller has checked it) and the header moved into it. Returns the frame's new first byte.
UCHAR* cipher_open_header(cipher_buf* buf, int hdrlen, ULONG n);
// The reverse on receive: the header moves over the `header` cipher bytes behind it, which leave the front,
// and `trailer` bytes leave the end of the chain (the caller has checked the lengths).
void cipher_strip(cipher_buf* buf, int hdrlen, ULONG header, ULONG trailer);

// Receive statistics block of a frame, by the group bit of address 1.
static inline ULONGLONG* ieee80211_crypto_rx_block(ieee80211_vap* vap, const UCHAR* wh) {
  return vap->iv_rx_stats[ieee80211_is_group(ieee80211_addr1(wh)) ? IEEE80211_RXS_MULTICAST : IEEE80211_RXS_UNICAST];
}
// Counts one error on the node of address 2, when the radio's node table holds it.
void ieee80211_crypto_count_node(ieee80211_vap* vap, const UCHAR* wh, ULONG ieee80211_node_crypto_stats::*counter);
