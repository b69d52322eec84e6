// Writing P2P elements and attributes into frame and element buffers.
//
// Every writer checks the room left before it writes: a writer that does not fit writes nothing, returns -1 and
// marks the buffer as overflowed, so that a builder fed with outside lengths (names, SSIDs, extra elements) fails
// cleanly instead of writing past its buffer. Builders test `p2pbuf_overflowed` before they use what they built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "umac/p2p/p2p_chan_list.h"
#include "umac/p2p/p2p_ie.h"

struct p2pbuf {
  uint8_t* start;
  uint8_t* pos;
  uint64_t remaining;
  uint32_t overflow;  // set by the first writer that did not fit
};

#define P2P_IE_MAX_ATTR_OCTETS 251
#define P2P_PUBLIC_ACTION_HDR_LEN 8

void p2pbuf_init(p2pbuf* buf, uint8_t* area, int64_t length);
inline int p2pbuf_overflowed(const p2pbuf* buf) { return buf->overflow != 0; }
inline size_t p2pbuf_len(const p2pbuf* buf) { return static_cast<size_t>(buf->pos - buf->start); }

uint8_t* p2pbuf_add_ie_hdr(p2pbuf* buf);
void p2pbuf_update_ie_hdr(p2pbuf* buf, uint8_t* len_ptr, uint32_t* total_len);
int p2pbuf_add_public_action_hdr(p2pbuf* buf, uint8_t subtype, uint8_t dialog_token);

int p2pbuf_add_status(p2pbuf* buf, uint8_t status);
int p2pbuf_add_capability(p2pbuf* buf, uint8_t dev_capab, uint8_t group_capab);
int p2pbuf_add_device_id(p2pbuf* buf, const uint8_t* dev_addr);
int p2pbuf_add_go_intent(p2pbuf* buf, uint8_t go_intent);
int p2pbuf_add_config_timeout(p2pbuf* buf, uint8_t go_timeout, uint8_t client_timeout);
int p2pbuf_add_listen_channel(p2pbuf* buf, const uint8_t* country, uint8_t reg_class, uint8_t channel);
int p2pbuf_add_group_bssid(p2pbuf* buf, const uint8_t* bssid);
int p2pbuf_add_ext_listen_timing(p2pbuf* buf, uint16_t period, uint16_t interval);
int p2pbuf_add_intended_addr(p2pbuf* buf, const uint8_t* interface_addr);
int p2pbuf_add_channel_list(p2pbuf* buf, const uint8_t* country, const p2p_chan_list* chan);
int p2pbuf_add_device_info(p2pbuf* buf, const uint8_t* dev_addr, const char* name, size_t name_len,
                           uint16_t config_methods, const uint8_t* pri_dev_type, uint8_t num_sec_dev_types,
                           const uint8_t* sec_dev_types);
int p2pbuf_add_group_id(p2pbuf* buf, const uint8_t* dev_addr, const uint8_t* ssid, size_t ssid_len);
int p2pbuf_add_operating_channel(p2pbuf* buf, const uint8_t* country, uint8_t reg_class, uint8_t channel);
int p2pbuf_add_invitation_flags(p2pbuf* buf, uint8_t flags);
int p2pbuf_add_service_hash_attributes(p2pbuf* buf, const uint8_t* hashes, size_t count);
int p2pbuf_add_session_info(p2pbuf* buf, const uint8_t* data, size_t len);
int p2pbuf_add_connection_capability(p2pbuf* buf, uint8_t capability);
int p2pbuf_add_advertisement_id(p2pbuf* buf, uint32_t adv_id, const uint8_t* service_mac);
uint8_t* p2pbuf_add_advertised_service_info_attributes(p2pbuf* buf);
uint8_t* p2pbuf_append_service_descriptor(p2pbuf* buf, uint32_t adv_id, uint16_t config_methods,
                                          uint8_t name_len, const uint8_t* name);
int p2pbuf_add_session_id(p2pbuf* buf, uint32_t session_id, const uint8_t* session_mac);
int p2pbuf_add_feature_capability(p2pbuf* buf, uint32_t value);
int p2pbuf_add_persistent_group_info(p2pbuf* buf, const uint8_t* dev_addr, const uint8_t* ssid, size_t ssid_len);

// Writers on a plain output pointer (the caller's buffer is sized for them).
uint8_t* ieee80211_p2p_add_noa_attr(uint8_t* out, const p2p_noa_info* noa, uint32_t tsf_offset);
uint8_t* ieee80211_p2p_add_ie_hdr(uint8_t* out);
uint8_t* ieee80211_p2p_add_capability_ie(uint8_t* out, uint8_t dev_capab, uint8_t group_capab);
