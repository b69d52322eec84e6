// The management-frame buffer: allocation from the radio's device, the receive pool and beacon memory.
#include "umac/mgmt/mgmt_buffer.h"

#include <cstring>

#include "umac/core/radio.h"

// Wraps the NIC layer's wbuf pools for management traffic: transmit, received and beacon buffers
// are each asked for by their own call. Each allocator answers null for a null radio. Pulling
// moves the data pointer and the length together, so the frame's end stays put.
mgmt_buf* ieee80211_mgmt_buf_alloc(ieee80211_radio* ic) {
  return ic != nullptr ? wbuf_alloc(ic->ic_osdev, WBUF_TX_MGMT, MGMT_BUF_SIZE) : nullptr;
}

mgmt_buf* ieee80211_mgmt_rx_buf_alloc(ieee80211_radio* ic, const UCHAR* frame, ULONG len) {
  mgmt_buf* buf = ic != nullptr ? wbuf_alloc_received(ic->ic_osdev, len) : nullptr;
  if (buf == nullptr) return nullptr;
  if (frame != nullptr && len != 0) std::memcpy(buf->data, frame, len);
  buf->length = len;
  return buf;
}

mgmt_buf* ieee80211_beacon_buf_alloc(ieee80211_radio* ic, ULONG room) {
  return ic != nullptr ? wbuf_alloc(ic->ic_osdev, WBUF_TX_BEACON, room) : nullptr;
}

ULONG mgmt_buf_dma_address(mgmt_buf* buf) {
  // Zero means no bus address; only a beacon buffer with a mapping routine gets past this.
  if (buf == nullptr || buf->type != WBUF_TX_BEACON || buf->ops == nullptr || buf->ops->map_single == nullptr) return 0;
  return buf->ops->map_single(buf);
}

void mgmt_buf_free(mgmt_buf* buf) { wbuf_free(buf); }

UCHAR* mgmt_buf_pull(mgmt_buf* buf, ULONG n) {
  if (buf == nullptr || buf->length < n) return nullptr;
  buf->data += n;
  buf->length -= n;
  return buf->data;
}
