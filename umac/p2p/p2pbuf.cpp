// P2P attribute writers. Attribute: id (1), length (2, little-endian), body; WPS-style values are big-endian.
#include "umac/p2p/p2pbuf.h"

#include <cstring>


namespace {

// Bound enforced by addr_ssid_attr for both attributes that carry an SSID. The device name has a
// separate limit, P2P_MAX_DEVICE_NAME.
constexpr size_t kMaxSsid = 32;

// Reserves n octets, or marks the buffer overflowed and answers false.
bool room(p2pbuf* buf, uint64_t n) {
  // This is a test and subtracts nothing. The put helpers below advance pos and lower remaining
  // without checks of their own, so n must cover each octet the caller writes next. A set flag
  // fails the test too: once one attribute did not fit, a smaller one after it is also refused, so
  // the output does not silently miss one in the middle.
  if (buf->overflow == 0 && buf->remaining >= n) return true;
  // Logged while the flag is still clear, so a run of refused writers gives at most one message.
  if (buf->overflow == 0) ieee80211_dprintf_nv(1, P2P_IE_CAT, "p2pbuf", "ERROR buf too small\n");
  buf->overflow = 1;
  return false;
}

void put8(p2pbuf* buf, uint8_t v) {
  *buf->pos++ = v;
  // The counter is unsigned: writing more than room() granted would wrap it to a huge value and
  // let later checks pass.
  buf->remaining--;
}
void put_le16(p2pbuf* buf, uint16_t v) {
  put8(buf, static_cast<uint8_t>(v));
  put8(buf, static_cast<uint8_t>(v >> 8));
}
void put_be16(p2pbuf* buf, uint16_t v) {
  put8(buf, static_cast<uint8_t>(v >> 8));
  put8(buf, static_cast<uint8_t>(v));
}
void put_le32(p2pbuf* buf, uint32_t v) {
  // Shifting keeps the order independent of the host: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; i++) put8(buf, static_cast<uint8_t>(v >> (8 * i)));
}
void put(p2pbuf* buf, const uint8_t* data, size_t n) {
  // A zero length skips memcpy, so an empty body may come with a null pointer, as with absent
  // secondary device types.
  if (n != 0) memcpy(buf->pos, data, n);
  buf->pos += n;
  buf->remaining -= n;
}
void attr_hdr(p2pbuf* buf, uint8_t id, uint16_t len) {
  put8(buf, id);
  put_le16(buf, len);
}
// Length of a variable body: octets after the length field, written once the body is in place.
void close_attr(uint8_t* len_field, const uint8_t* pos) {
  // The 2 removes the length field itself. With 26 body octets behind it, pos - len_field is 28
  // and the field becomes 1A 00.
  uint16_t len = static_cast<uint16_t>(pos - len_field - 2);
  len_field[0] = static_cast<uint8_t>(len);
  len_field[1] = static_cast<uint8_t>(len >> 8);
}

// Shared path for bodies whose size is known up front. One check covers header and body, so the
// attribute is written whole or not at all. The length is cast to 16 bits, so n must not exceed
// 0xFFFF; p2pbuf_add_session_info tests that before it calls, and the other callers pass small
// fixed sizes.
int fixed_attr(p2pbuf* buf, uint8_t id, const uint8_t* body, size_t n) {
  if (!room(buf, 3 + n)) return -1;
  attr_hdr(buf, id, static_cast<uint16_t>(n));
  put(buf, body, n);
  return 0;
}

// Reads exactly 3 octets from country, then appends class and channel for a 5-octet body.
int channel_attr(p2pbuf* buf, uint8_t id, const uint8_t* country, uint8_t reg_class, uint8_t channel) {
  uint8_t body[5] = {country[0], country[1], country[2], reg_class, channel};
  return fixed_attr(buf, id, body, sizeof(body));
}

int addr_ssid_attr(p2pbuf* buf, uint8_t id, const uint8_t* dev_addr, const uint8_t* ssid, size_t ssid_len) {
  if (ssid_len > kMaxSsid) {  // an SSID is at most 32 octets; a longer one is refused, not truncated
    // The flag is set by hand because room() is not reached; without it a builder that looks at
    // p2pbuf_overflowed alone would miss the refusal.
    buf->overflow = 1;
    return -1;
  }
  if (!room(buf, 3 + 6 + ssid_len)) return -1;
  attr_hdr(buf, id, static_cast<uint16_t>(6 + ssid_len));
  put(buf, dev_addr, 6);
  put(buf, ssid, ssid_len);
  return 0;
}

int addr_id_attr(p2pbuf* buf, uint8_t id, uint32_t value, const uint8_t* mac) {
  // 3 header octets plus a 4-octet little-endian value and a 6-octet address, 13 in total.
  if (!room(buf, 3 + 10)) return -1;
  attr_hdr(buf, id, 10);
  put_le32(buf, value);
  put(buf, mac, 6);
  return 0;
}

}  // namespace

// The buffer borrows area and does not free it; the memory has to outlive the p2pbuf and the
// pointers into it that some writers return.
void p2pbuf_init(p2pbuf* buf, uint8_t* area, int64_t length) {
  buf->start = area;
  buf->pos = area;
  // A negative length counts as no space. Cast directly, it would turn into a huge unsigned size
  // and disable the room checks.
  buf->remaining = length > 0 ? static_cast<uint64_t>(length) : 0;
  buf->overflow = 0;
}

// Opens a vendor element and returns the address of its length octet. Attributes are added next,
// then p2pbuf_update_ie_hdr gets that address to close the element. On overflow it returns null,
// which the closing call accepts.
uint8_t* p2pbuf_add_ie_hdr(p2pbuf* buf) {
  if (!room(buf, 6)) return nullptr;
  put8(buf, IEEE80211_ELEMID_VENDOR);
  // The length octet is skipped, not written, so it holds whatever was in memory until
  // p2pbuf_update_ie_hdr fills it in.
  uint8_t* len_ptr = buf->pos;
  buf->pos++;
  buf->remaining--;
  put(buf, P2P_OUI, 3);
  put8(buf, P2P_OUI_TYPE);
  return len_ptr;
}

// Must run after the last attribute and before anything else is appended, because whatever lies
// between len_ptr and pos is taken as attributes of this element. An element length is one octet,
// so long contents are split over several vendor elements, each with its own header.
void p2pbuf_update_ie_hdr(p2pbuf* buf, uint8_t* len_ptr, uint32_t* total_len) {
  if (len_ptr == nullptr) {
    ieee80211_dprintf_nv(1, P2P_IE_CAT, __func__, "ielen_ptr is NULL\n");
    return;
  }
  // The 5 octets are the length octet, the 3-octet OUI and the OUI type. The length octet counts
  // the last 4 of them, hence the + 4 below: 100 attribute octets give a length of 104.
  size_t attr_octets = static_cast<size_t>(buf->pos - len_ptr - 5);
  if (attr_octets <= P2P_IE_MAX_ATTR_OCTETS) {
    *len_ptr = static_cast<uint8_t>(attr_octets + 4);
    if (total_len != nullptr) *total_len = static_cast<uint32_t>(attr_octets + 4);
    return;
  }
  // 251 attribute octets plus 4 make the maximum length of 255. For 600 octets, extra is 2 and
  // last is 98: the first element keeps 251, the next takes 251 and the final one 98.
  size_t extra = attr_octets / P2P_IE_MAX_ATTR_OCTETS;
  size_t last = attr_octets - P2P_IE_MAX_ATTR_OCTETS * extra;
  // Each extra element costs a 6-octet header behind the attributes already written.
  if (!room(buf, 6 * extra)) return;
  uint8_t* data = len_ptr + 5;
  // Runs from the last chunk to the first, since each moved chunk lands partly on the old place of
  // the one after it. Going upwards would overwrite octets not yet moved.
  for (size_t k = extra; k >= 1; k--) {
    size_t chunk = (k == extra) ? last : P2P_IE_MAX_ATTR_OCTETS;
    uint8_t* from = data + P2P_IE_MAX_ATTR_OCTETS * k;
    // Chunk k moves up by one 6-octet header for each element in front of it, its own included.
    // Chunk 1 goes from offset 251 to 257 and chunk 2 from 502 to 514.
    uint8_t* to = from + 6 * k;
    // Source and target overlap because the shift is shorter than a full chunk, so memcpy would
    // not do.
    memmove(to, from, chunk);
    uint8_t* hdr = to - 6;
    hdr[0] = IEEE80211_ELEMID_VENDOR;
    hdr[1] = static_cast<uint8_t>(chunk + 4);
    memcpy(hdr + 2, P2P_OUI, 3);
    hdr[5] = P2P_OUI_TYPE;
  }
  buf->pos += 6 * extra;
  buf->remaining -= 6 * extra;
  *len_ptr = 255;
  // Counts from behind the first length octet to the end, inner headers included: 600 attribute
  // octets with two extra headers give 616. When the extra headers do not fit, the function
  // returns earlier and leaves total_len untouched.
  if (total_len != nullptr) *total_len = static_cast<uint32_t>(buf->pos - len_ptr - 1);
}

int p2pbuf_add_public_action_hdr(p2pbuf* buf, uint8_t subtype, uint8_t dialog_token) {
  // The eight octets are category, action, 3 of OUI, OUI type, subtype and dialog token; the
  // constant has to change along with the writes below.
  if (!room(buf, P2P_PUBLIC_ACTION_HDR_LEN)) return -1;
  put8(buf, 4);  // public action
  put8(buf, 9);  // vendor specific
  put(buf, P2P_OUI, 3);
  put8(buf, P2P_OUI_TYPE);
  put8(buf, subtype);
  put8(buf, dialog_token);
  return 0;
}

int p2pbuf_add_status(p2pbuf* buf, uint8_t status) { return fixed_attr(buf, P2P_ATTR_STATUS, &status, 1); }

int p2pbuf_add_capability(p2pbuf* buf, uint8_t dev_capab, uint8_t group_capab) {
  uint8_t body[2] = {dev_capab, group_capab};
  return fixed_attr(buf, P2P_ATTR_CAPABILITY, body, 2);
}

int p2pbuf_add_device_id(p2pbuf* buf, const uint8_t* dev_addr) {
  return fixed_attr(buf, P2P_ATTR_DEVICE_ID, dev_addr, 6);
}

int p2pbuf_add_go_intent(p2pbuf* buf, uint8_t go_intent) {
  return fixed_attr(buf, P2P_ATTR_GROUP_OWNER_INTENT, &go_intent, 1);
}

int p2pbuf_add_config_timeout(p2pbuf* buf, uint8_t go_timeout, uint8_t client_timeout) {
  uint8_t body[2] = {go_timeout, client_timeout};
  return fixed_attr(buf, P2P_ATTR_CONFIGURATION_TIMEOUT, body, 2);
}

int p2pbuf_add_listen_channel(p2pbuf* buf, const uint8_t* country, uint8_t reg_class, uint8_t channel) {
  return channel_attr(buf, P2P_ATTR_LISTEN_CHANNEL, country, reg_class, channel);
}

int p2pbuf_add_group_bssid(p2pbuf* buf, const uint8_t* bssid) {
  return fixed_attr(buf, P2P_ATTR_GROUP_BSSID, bssid, 6);
}

int p2pbuf_add_ext_listen_timing(p2pbuf* buf, uint16_t period, uint16_t interval) {
  uint8_t body[4] = {static_cast<uint8_t>(period), static_cast<uint8_t>(period >> 8),
                     static_cast<uint8_t>(interval), static_cast<uint8_t>(interval >> 8)};
  return fixed_attr(buf, P2P_ATTR_EXT_LISTEN_TIMING, body, 4);
}

int p2pbuf_add_intended_addr(p2pbuf* buf, const uint8_t* interface_addr) {
  return fixed_attr(buf, P2P_ATTR_INTENDED_INTERFACE_ADDR, interface_addr, 6);
}

int p2pbuf_add_channel_list(p2pbuf* buf, const uint8_t* country, const p2p_chan_list* chan) {
  // The class count is capped at the array size, so a larger value in the list cannot lead to
  // reads past reg_class.
  uint64_t classes = chan->reg_classes < P2P_MAX_REG_CLASSES ? chan->reg_classes : P2P_MAX_REG_CLASSES;
  uint64_t need = 3 + 3;
  for (uint64_t i = 0; i < classes; i++) {
    uint8_t n = chan->reg_class[i].channels;
    // Each class costs its number, a channel count and the channels, capped as in the writing
    // loop. Both loops must use the same cap, or the space checked here would differ from the
    // space used.
    need += 2 + (n < P2P_MAX_REG_CLASS_CHANNELS ? n : P2P_MAX_REG_CLASS_CHANNELS);
  }
  if (!room(buf, need)) return -1;
  put8(buf, P2P_ATTR_CHANNEL_LIST);
  uint8_t* len_field = buf->pos;
  // Placeholder for the length, which close_attr overwrites once the classes are in place.
  put_le16(buf, 0);
  put(buf, country, 3);
  for (uint64_t i = 0; i < classes; i++) {
    const p2p_reg_class& e = chan->reg_class[i];
    uint8_t n = e.channels < P2P_MAX_REG_CLASS_CHANNELS ? e.channels : P2P_MAX_REG_CLASS_CHANNELS;
    put8(buf, e.reg_class);
    put8(buf, n);
    put(buf, e.channel, n);
  }
  close_attr(len_field, buf->pos);
  return 0;
}

int p2pbuf_add_device_info(p2pbuf* buf, const uint8_t* dev_addr, const char* name, size_t name_len,
                           uint16_t config_methods, const uint8_t* pri_dev_type, uint8_t num_sec_dev_types,
                           const uint8_t* sec_dev_types) {
  if (name_len > P2P_MAX_DEVICE_NAME) {  // the Device Name of a P2P device is at most 32 octets
    buf->overflow = 1;
    return -1;
  }
  size_t sec_len = (num_sec_dev_types != 0 && sec_dev_types != nullptr) ? 8u * num_sec_dev_types : 0;
  // Header 3, address 6, config methods 2, primary type 8, secondary count 1, secondary types,
  // then 4 for the name's own type and length. A 5-octet name without secondary types needs 29
  // octets, and the attribute length becomes 26.
  if (!room(buf, 3 + 6 + 2 + 8 + 1 + sec_len + 4 + name_len)) return -1;
  put8(buf, P2P_ATTR_DEVICE_INFO);
  uint8_t* len_field = buf->pos;
  put_le16(buf, 0);
  put(buf, dev_addr, 6);
  put_be16(buf, config_methods);
  put(buf, pri_dev_type, 8);
  put8(buf, num_sec_dev_types);
  put(buf, sec_dev_types, sec_len);
  put_be16(buf, WPS_ATTR_DEV_NAME);
  put_be16(buf, static_cast<uint16_t>(name_len));
  put(buf, reinterpret_cast<const uint8_t*>(name), name_len);
  close_attr(len_field, buf->pos);
  return 0;
}

int p2pbuf_add_group_id(p2pbuf* buf, const uint8_t* dev_addr, const uint8_t* ssid, size_t ssid_len) {
  return addr_ssid_attr(buf, P2P_ATTR_GROUP_ID, dev_addr, ssid, ssid_len);
}

int p2pbuf_add_operating_channel(p2pbuf* buf, const uint8_t* country, uint8_t reg_class, uint8_t channel) {
  return channel_attr(buf, P2P_ATTR_OPERATING_CHANNEL, country, reg_class, channel);
}

int p2pbuf_add_invitation_flags(p2pbuf* buf, uint8_t flags) {
  return fixed_attr(buf, P2P_ATTR_INVITATION_FLAGS, &flags, 1);
}

int p2pbuf_add_service_hash_attributes(p2pbuf* buf, const uint8_t* hashes, size_t count) {
  // 0xFFFF / 6 is 10922, the most 6-octet hashes a 16-bit length can describe (65532 octets). That
  // test comes first and bypasses room(), so the flag is set below for both cases.
  if (count > 0xFFFF / 6 || !room(buf, 6 * count + 3)) {
    buf->overflow = 1;
    return -1;
  }
  put8(buf, P2P_ATTR_SERVICE_HASH);
  uint8_t* len_field = buf->pos;
  put_le16(buf, 0);
  put(buf, hashes, 6 * count);
  close_attr(len_field, buf->pos);
  return 0;
}

int p2pbuf_add_session_info(p2pbuf* buf, const uint8_t* data, size_t len) {
  // Checked here because fixed_attr would cut a larger length to 16 bits while still copying the
  // full body.
  if (len > 0xFFFF) {
    buf->overflow = 1;
    return -1;
  }
  return fixed_attr(buf, P2P_ATTR_SESSION_INFORMATION_DATA, data, len);
}

int p2pbuf_add_connection_capability(p2pbuf* buf, uint8_t capability) {
  return fixed_attr(buf, P2P_ATTR_CONNECTION_CAPABILITY, &capability, 1);
}

int p2pbuf_add_advertisement_id(p2pbuf* buf, uint32_t adv_id, const uint8_t* service_mac) {
  return addr_id_attr(buf, P2P_ATTR_ADVERTISEMENT_ID, adv_id, service_mac);
}

// Opens the attribute with length 0 and returns the address of the length field, as its size is
// unknown until p2pbuf_append_service_descriptor has added the descriptors. The attribute reads as
// empty until that field is patched.
uint8_t* p2pbuf_add_advertised_service_info_attributes(p2pbuf* buf) {
  if (!room(buf, 3)) return nullptr;
  put8(buf, P2P_ATTR_ADVERTISED_SERVICE);
  uint8_t* len_field = buf->pos;
  put_le16(buf, 0);
  return len_field;
}

uint8_t* p2pbuf_append_service_descriptor(p2pbuf* buf, uint32_t adv_id, uint16_t config_methods, uint8_t name_len,
                                          const uint8_t* name) {
  // The 7 covers a 4-octet id, 2 octets of config methods and the name length octet. The function
  // returns the position behind the descriptor, or null with nothing written.
  if (!room(buf, static_cast<uint64_t>(name_len) + 7)) return nullptr;
  put_le32(buf, adv_id);
  put_be16(buf, config_methods);
  put8(buf, name_len);
  put(buf, name, name_len);
  return buf->pos;
}

int p2pbuf_add_session_id(p2pbuf* buf, uint32_t session_id, const uint8_t* session_mac) {
  return addr_id_attr(buf, P2P_ATTR_SESSION_ID, session_id, session_mac);
}

int p2pbuf_add_feature_capability(p2pbuf* buf, uint32_t value) {
  uint8_t body[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                     static_cast<uint8_t>(value >> 24)};
  return fixed_attr(buf, P2P_ATTR_FEATURE_CAPABILITY, body, 4);
}

int p2pbuf_add_persistent_group_info(p2pbuf* buf, const uint8_t* dev_addr, const uint8_t* ssid, size_t ssid_len) {
  return addr_ssid_attr(buf, P2P_ATTR_PERSISTENT_GROUP, dev_addr, ssid, ssid_len);
}

// ----- Plain-pointer writers --------------------------------------------------------------------------------------

namespace {
uint8_t* out_le32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; i++) *out++ = static_cast<uint8_t>(v >> (8 * i));
  return out;
}
}  // namespace

// Does no bounds check and returns the position behind the last octet. In the fifth octet, bit 0
// of ctwindow_opps moves to bit 7 and the other bits move down by one: 0x15 becomes 0x8A.
uint8_t* ieee80211_p2p_add_noa_attr(uint8_t* out, const p2p_noa_info* noa, uint32_t tsf_offset) {
  uint8_t count = noa->num_descriptors > P2P_MAX_NOA_DESC ? P2P_MAX_NOA_DESC : noa->num_descriptors;
  // The 2 stands for the index and ctwindow_opps octets. The loop writes 1 + 3 * 4 = 13 octets per
  // descriptor, so P2P_NOA_DESC_LEN has to agree with that.
  uint16_t len = static_cast<uint16_t>(count * P2P_NOA_DESC_LEN + 2);
  *out++ = P2P_ATTR_NOTICE_OF_ABSENCE;
  *out++ = static_cast<uint8_t>(len);
  *out++ = static_cast<uint8_t>(len >> 8);
  *out++ = noa->index;
  *out++ = static_cast<uint8_t>((noa->ctwindow_opps >> 1) | ((noa->ctwindow_opps & 1) << 7));
  for (uint8_t i = 0; i < count; i++) {
    const p2p_noa_desc& d = noa->noa_descriptors[i];
    *out++ = d.type_count;
    out = out_le32(out, d.duration);
    out = out_le32(out, d.interval);
    // Shifts the start time by the caller's offset in 32-bit arithmetic, so the sum wraps around
    // at 2^32.
    out = out_le32(out, d.start_time + tsf_offset);
  }
  return out;
}

uint8_t* ieee80211_p2p_add_ie_hdr(uint8_t* out) {
  out[0] = IEEE80211_ELEMID_VENDOR;
  // Counts just the OUI and its type. Whoever appends attributes behind the returned pointer has
  // to raise this octet.
  out[1] = 4;
  memcpy(out + 2, P2P_OUI, 3);
  out[5] = P2P_OUI_TYPE;
  return out + 6;
}

uint8_t* ieee80211_p2p_add_capability_ie(uint8_t* out, uint8_t dev_capab, uint8_t group_capab) {
  out[0] = IEEE80211_ELEMID_VENDOR;
  // 4 for OUI and type, 3 for the attribute header and 2 for the body. With the element id and
  // this octet itself, 11 octets are written.
  out[1] = 9;
  memcpy(out + 2, P2P_OUI, 3);
  out[5] = P2P_OUI_TYPE;
  out[6] = P2P_ATTR_CAPABILITY;
  out[7] = 2;
  out[8] = 0;
  out[9] = dev_capab;
  out[10] = group_capab;
  return out + 11;
}
