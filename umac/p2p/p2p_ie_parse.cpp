// Reading the P2P and WPS elements of received management frames. Everything read here came from the air: every
// length is checked against what remains before a single octet is read.
#include <cstring>

#include "platform/ndis/ndis.h"
#include "umac/p2p/p2p_ie.h"

// Vendor elements scattered through a management frame are joined by identifier into one heap
// buffer, and the P2P attributes or WPS data inside are then decoded into a caller's record. The
// path runs from ieee80211_p2p_parse, which takes the dialog token, to ieee80211_p2p_parse_ies,
// which handles SSID and rates, then WPS, then P2P. WPS results are copied out and their buffer
// released at once, while P2P results are pointers into a buffer the record owns until
// ieee80211_p2p_parse_free. The later functions stand beside that path: they check action-frame
// headers, drop repeated dialog tokens, rewrite a status octet in place and decode single
// attribute bodies into caller structures.
const uint8_t P2P_OUI[3] = {0x50, 0x6F, 0x9A};
const uint8_t WPS_OUI[3] = {0x00, 0x50, 0xF2};

#define P2P_DPRINT(vap, ...) IEEE80211_DPRINTF((vap), P2P_IE_CAT, __VA_ARGS__)

namespace {

// P2P attributes carry their numbers low octet first and WPS data high octet first, so both
// readers are needed: the octets 06 00 are length 6 here but 0x0600 in get_be16. The caller must
// already know that the octets are present.
uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get_le32(const uint8_t* p) {
  // The casts come before the shifts because a plain octet is promoted to signed int, and shifting
  // 0x80 or more left by 24 would not fit in it.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t get_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The length test has to come before the comparison: three OUI octets and one type octet make
// four, so a shorter vendor element would be read past its end. Callers must first have checked
// that the element fits in what remains.
bool is_vendor_ie(const uint8_t* ie, const uint8_t* oui, uint8_t oui_type) {
  return ie[0] == IEEE80211_ELEMID_VENDOR && ie[1] >= 4 && memcmp(ie + 2, oui, 3) == 0 && ie[5] == oui_type;
}

// Device Info: address, config methods, primary type, secondary types, then the WPS Device Name attribute.
int parse_device_info(ieee80211_vap* vap, const uint8_t* data, uint16_t len, ieee80211_p2p_parsed_ie* msg) {
  // The fixed part is 6 address octets, 2 for config methods, 8 for the primary type and 1 for the
  // secondary type count, which makes 17. Passing this test is not enough, since a name header of
  // 4 octets must follow, so the shortest accepted body has 21.
  if (len < 17) {
    P2P_DPRINT(vap, "Too short Device Info subelement (length %d)\n", len);
    return -1;
  }
  msg->p2p_device_info = data;
  msg->p2p_device_info_len = len;
  msg->p2p_device_addr = data;
  msg->config_methods = get_be16(data + 6);
  msg->pri_dev_type = data + 8;
  msg->num_sec_dev_types = data[16];
  const uint8_t* pos = data + 17;
  const uint8_t* end = data + len;
  // Device types take 8 octets each and the count comes from the peer, so up to 255 * 8 = 2040
  // octets may be claimed. With a count of 1 the name header starts at offset 17 + 8 = 25.
  size_t sec_len = static_cast<size_t>(msg->num_sec_dev_types) * 8;
  if (static_cast<size_t>(end - pos) < sec_len) {
    P2P_DPRINT(vap, "Device Info underflow length %d\n", len);
    return -1;
  }
  pos += sec_len;
  if (end - pos < 4) {
    P2P_DPRINT(vap, "Invalid Device Name length %d\n", static_cast<int>(end - pos));
    return -1;
  }
  // This inner attribute uses the WPS layout, a two-octet type and a two-octet length, both high
  // octet first, unlike the P2P attribute around it.
  uint16_t type = get_be16(pos);
  uint16_t nlen = get_be16(pos + 2);
  pos += 4;
  if (type != WPS_ATTR_DEV_NAME) {
    P2P_DPRINT(vap, "Unexpected Device Name val %x != ATTR_DEV_NAME %x\n", type, WPS_ATTR_DEV_NAME);
    return -1;
  }
  // Both limits matter: the first keeps the copy inside the received body, the second inside the
  // record's name field.
  if (nlen > end - pos || nlen > P2P_MAX_DEVICE_NAME) {
    P2P_DPRINT(vap, "Invalid Device Name length %d (buf len %d)\n", nlen, static_cast<int>(end - pos));
    return -1;
  }
  // Clearing first keeps the tail of a longer name from an earlier Device Info in the same message
  // from showing behind a shorter one.
  memset(msg->device_name, 0, sizeof(msg->device_name));
  memcpy(msg->device_name, pos, nlen);
  // The name ends up in log text, so control octets and octets from 0x80 up become underscores; a
  // two-octet UTF-8 letter such as C3 A9 turns into two of them. The scan stops at an embedded
  // zero, which ends the string for its readers.
  for (size_t i = 0; i < nlen && msg->device_name[i] != '\0'; i++) {
    uint8_t c = static_cast<uint8_t>(msg->device_name[i]);
    if (c < 0x20 || c >= 0x80) msg->device_name[i] = '_';
  }
  const uint8_t* a = msg->p2p_device_addr;
  P2P_DPRINT(vap,
             "* Device Info: addr %02x:%02x:%02x:%02x:%02x:%02x primary device type %u-%08X-%u device name '%s' "
             "config methods 0x%x\n",
             a[0], a[1], a[2], a[3], a[4], a[5], get_be16(msg->pri_dev_type), get_be32(msg->pri_dev_type + 2),
             get_be16(msg->pri_dev_type + 6), msg->device_name, msg->config_methods);
  return 0;
}

// A Listen or Operating Channel body (country, operating class, channel) with the octets the peer left out read
// as 0.
struct ChannelBody {
  uint8_t octets[5];
};
// Returning a padded copy lets the log lines print five octets whatever arrived. A three-octet
// body, for example, shows its country with class 0 and channel 0, while the record keeps the real
// length.
ChannelBody channel_body(const uint8_t* data, uint16_t len) {
  ChannelBody c = {};
  memcpy(c.octets, data, len < sizeof(c.octets) ? len : sizeof(c.octets));
  return c;
}

// After a failed parse the attribute buffer is gone: no pointer into it may survive in the record.
void drop_attribute_pointers(ieee80211_p2p_parsed_ie* msg) {
  // Lengths and counts are cleared with their pointers so that no reader loops over a null one.
  // The ssid pointer is left alone because it refers to the caller's frame, not to the released
  // buffer.
  msg->capability = msg->go_intent = msg->status = nullptr;
  msg->listen_channel = msg->operating_channel = nullptr;
  msg->listen_channel_len = msg->operating_channel_len = 0;
  msg->channel_list = nullptr;
  msg->channel_list_len = 0;
  msg->config_timeout = msg->intended_addr = nullptr;
  msg->group_info = nullptr;
  msg->group_info_len = 0;
  msg->group_id = nullptr;
  msg->group_id_len = 0;
  msg->invitation_flags = nullptr;
  msg->noa = nullptr;
  msg->noa_num_desc = 0;
  msg->device_id = nullptr;
  msg->p2p_device_info = msg->p2p_device_addr = msg->pri_dev_type = nullptr;
  msg->p2p_device_info_len = 0;
  msg->service_hash = nullptr;
  msg->service_hash_count = 0;
}

}  // namespace

// ----- Concatenation ----------------------------------------------------------------------------------------------

ie_concat_buf* ieee802_11_vendor_ie_concat(NIC_DEV* osdev, const uint8_t* ies, size_t len, const uint8_t* oui,
                                           uint8_t oui_type) {
  // The upper limit leaves room to add the header size without wrapping the 32-bit ULONG passed to
  // the allocator. A null result can mean bad input, no matching element or a failed allocation,
  // and callers can't tell these apart.
  if (ies == nullptr || len < 2 || len > 0xFFFF0000u) return nullptr;
  const uint8_t* end = ies + len;
  const uint8_t* first = nullptr;
  // This first pass finds out whether there is anything to join, so frames without a matching
  // element cost no allocation. A truncated element met before the first match rejects the whole
  // input.
  for (const uint8_t* pos = ies; end - pos >= 2; pos += 2 + pos[1]) {
    if (pos[1] > end - pos - 2) {
      ieee80211_dprintf_nv(1, P2P_IE_CAT, __func__, "Err: wrong ie\n");
      return nullptr;
    }
    if (is_vendor_ie(pos, oui, oui_type)) {
      first = pos;
      break;
    }
  }
  if (first == nullptr) return nullptr;

  // The allocator instance is stored in the buffer below, so that the matching free goes back to
  // it without needing the device again.
  yvs_amem_instance* owner = osdev ? osdev->AmemInstance : nullptr;
  auto* buf = static_cast<ie_concat_buf*>(
      yvs_amem_alloc(owner, static_cast<ULONG>(len + sizeof(ie_concat_buf)), nullptr));
  if (buf == nullptr) return nullptr;
  memset(buf, 0, len + sizeof(ie_concat_buf));
  // The whole input length is a generous capacity: a matching element gives up 6 of its octets
  // (id, length, OUI and type) when joined, so the joined payload is smaller than the input.
  buf->size = len;
  buf->owner = owner;
  // The second pass is more lenient than the first: a truncated element after the first match ends
  // the joining, and what was gathered so far is still returned.
  for (const uint8_t* pos = first; end - pos >= 2; pos += 2 + pos[1]) {
    if (pos[1] > end - pos - 2) break;
    if (!is_vendor_ie(pos, oui, oui_type)) continue;
    // The length octet also counts the OUI and type, which is_vendor_ie has shown to be there, so
    // this can't go below zero. An element of length 4 adds nothing.
    size_t plen = pos[1] - 4u;
    if (buf->used + plen > buf->size) {
      MpLogPrint(0, nullptr, nullptr, "iebuf %p (size=%lu used=%lu) overflow len=%lu", static_cast<void*>(buf),
                         static_cast<ULONG>(buf->size), static_cast<ULONG>(buf->used), static_cast<ULONG>(plen));
      continue;
    }
    memcpy(buf->data + buf->used, pos + 6, plen);
    buf->used += plen;
  }
  return buf;
}

// Null is accepted, so callers can release the result of a concatenation that found nothing.
void ieee802_11_vendor_ie_concat_free(ie_concat_buf* buf) {
  if (buf != nullptr) yvs_amem_free(buf->owner, buf);
}

// ----- P2P attributes ---------------------------------------------------------------------------------------------

int ieee80211_p2p_parse_subelement(ieee80211_vap* vap, uint8_t id, const uint8_t* data, uint16_t len,
                                   ieee80211_p2p_parsed_ie* msg) {
  // Most cases check the shortest body their readers rely on and then store a pointer into it,
  // without copying. The data must therefore outlive the record's use of it. When an attribute
  // appears twice, the later one replaces the earlier.
  switch (id) {
    case P2P_ATTR_STATUS:
      if (len < 1) {
        P2P_DPRINT(vap, "Too short Status subelement (length %d)\n", len);
        return -1;
      }
      msg->status = data;
      P2P_DPRINT(vap, "* Status: %d\n", data[0]);
      break;
    case P2P_ATTR_CAPABILITY:
      if (len < 2) {
        P2P_DPRINT(vap, "Too short Capability subelement (length %d)\n", len);
        return -1;
      }
      msg->capability = data;
      P2P_DPRINT(vap, "* Device Capability %02x Group Capability %02x\n", data[0], data[1]);
      break;
    case P2P_ATTR_DEVICE_ID:
      if (len < 6) {
        P2P_DPRINT(vap, "nvalid Device ID length (!=6). subelement length %d\n", len);
        return -1;
      }
      msg->device_id = data;
      P2P_DPRINT(vap, "* Device ID %02x:%02x:%02x:%02x:%02x:%02x", data[0], data[1], data[2], data[3], data[4],
                 data[5]);
      break;
    case P2P_ATTR_GROUP_OWNER_INTENT:
      if (len < 1) {
        P2P_DPRINT(vap, "Too short GO Intent subelement length %d\n", len);
        return -1;
      }
      msg->go_intent = data;
      P2P_DPRINT(vap, "* GO Intent: Intent %u Tie breaker %u\n", data[0] >> 1, data[0] & 1);
      break;
    case P2P_ATTR_CONFIGURATION_TIMEOUT:
      if (len < 2) {
        P2P_DPRINT(vap, "Too short Configuration Timeout subelement (length %d)\n", len);
        return -1;
      }
      msg->config_timeout = data;
      P2P_DPRINT(vap, "* Configuration Timeout\n");
      break;
    case P2P_ATTR_LISTEN_CHANNEL: {
      // An empty channel body is valid and means no channel is given: parsing goes on and the
      // record's pointer stays as it was. A single octet, by contrast, fails the message.
      if (len == 0) {
        P2P_DPRINT(vap, "* listen Channel: Ignore null channel (len %d)\n", len);
        break;
      }
      if (len < 2) {
        P2P_DPRINT(vap, "Too short Listen Channel subelement (length %d)\n", len);
        return -1;
      }
      msg->listen_channel = data;
      msg->listen_channel_len = len;
      const ChannelBody c = channel_body(data, len);
      P2P_DPRINT(vap, "* Listen Channel: Country=%x %x %x, Regulatory Class %d Channel Number %d\n", c.octets[0],
                 c.octets[1], c.octets[2], c.octets[3], c.octets[4]);
      break;
    }
    case P2P_ATTR_OPERATING_CHANNEL: {
      // As with the listen channel, an empty body is passed over instead of failing the message.
      if (len == 0) {
        P2P_DPRINT(vap, "* Operational Channel: Ignore null channel (len %d)\n", len);
        break;
      }
      if (len < 2) {
        P2P_DPRINT(vap, "Too short Op Channel subelement (length %d)\n", len);
        return -1;
      }
      msg->operating_channel = data;
      msg->operating_channel_len = len;
      const ChannelBody c = channel_body(data, len);
      P2P_DPRINT(vap, "* Op Channel: Country=%x %x %x, Regulatory Class %d Channel Number %d\n", c.octets[0],
                 c.octets[1], c.octets[2], c.octets[3], c.octets[4]);
      break;
    }
    case P2P_ATTR_INTENDED_INTERFACE_ADDR:
      if (len < 6) {
        P2P_DPRINT(vap, "Too short Intended P2P Interface Address subelement (length %d)\n", len);
        return -1;
      }
      msg->intended_addr = data;
      P2P_DPRINT(vap, "* Intended P2P Interface Address: %02x:%02x:%02x:%02x:%02x:%02x", data[0], data[1],
                 data[2], data[3], data[4], data[5]);
      break;
    case P2P_ATTR_CHANNEL_LIST:
      // Three octets are the country string, which is printed below; the class entries behind it
      // are not checked here but in wlan_p2p_parse_channel_list.
      if (len < 3) {
        P2P_DPRINT(vap, "Too short Channel List subelement (length %d)\n", len);
        return -1;
      }
      // Only stored: the radio's channel-switch candidates are not narrowed by whoever happens to transmit.
      msg->channel_list = data;
      msg->channel_list_len = len;
      P2P_DPRINT(vap, "* Channel List: Country String '%c%c%c'\n", data[0], data[1], data[2]);
      break;
    case P2P_ATTR_NOTICE_OF_ABSENCE:
      // Two octets, the index and the window field, come before the descriptors, and the rest must
      // be a whole number of descriptors. The length is tested first so that the subtraction can't
      // go negative.
      if (len < 2 || (len - 2) % P2P_NOA_DESC_LEN != 0) {
        P2P_DPRINT(vap, "Invalid NOA subelement size (length %d)\n", len);
        return -1;
      }
      // This bound is what lets ieee80211_p2p_parse_noa take the stored count together with the
      // pointer.
      if ((len - 2) / P2P_NOA_DESC_LEN > P2P_MAX_NOA_DESC) {
        P2P_DPRINT(vap, "Invalid NOA subelement too large (length %d)\n", len);
        return -1;
      }
      msg->noa = data;
      msg->noa_num_desc = static_cast<uint8_t>((len - 2) / P2P_NOA_DESC_LEN);
      break;
    case P2P_ATTR_DEVICE_INFO:
      return parse_device_info(vap, data, len, msg);
    case P2P_ATTR_GROUP_INFO:
      msg->group_info = data;
      msg->group_info_len = len;
      P2P_DPRINT(vap, "* Group Info length %d\n", len);
      break;
    case P2P_ATTR_GROUP_ID:
      // A group ID is a 6-octet device address and an SSID of up to 32 octets, hence 38.
      // wlan_p2p_parse_group_id applies the same limits.
      if (len < 6 || len > 38) {
        P2P_DPRINT(vap, "P2P: Invalid P2P Group ID, len=%d\n", len);
        return -1;
      }
      msg->group_id = data;
      msg->group_id_len = len;
      P2P_DPRINT(vap, "* P2P Group ID: Device Address %02x:%02x:%02x:%02x:%02x:%02x\n", data[0], data[1], data[2],
                 data[3], data[4], data[5]);
      break;
    case P2P_ATTR_INVITATION_FLAGS:
      if (len < 1) {
        P2P_DPRINT(vap, "* P2P Too short Invitation Flag attribute (length %d)\n", len);
        return -1;
      }
      msg->invitation_flags = data;
      P2P_DPRINT(vap, "* Invitation Flags: bitmap 0x%x\n", data[0]);
      break;
    case P2P_ATTR_SERVICE_HASH:
      // Hashes are 6 octets each, so a body of 18 gives a count of 3, and an empty or uneven one
      // fails the message.
      if (len < 6 || len % 6 != 0) {
        P2P_DPRINT(vap, "* P2P Invalid Len Service Hash attribute (length %d)\n", len);
        return -1;
      }
      msg->service_hash = data;
      msg->service_hash_count = static_cast<uint16_t>(len / 6);
      break;
    default:
      // Unknown ids count as success, so a peer may send attributes this code doesn't handle
      // without losing the ones it does.
      P2P_DPRINT(vap, "Skipped unknown subelement %d (length %d)\n", id, len);
      break;
  }
  return 0;
}

// Walks the joined payload, so an attribute split over two vendor elements is read as one. On
// failure the record may already hold pointers from earlier attributes; ieee80211_p2p_parse_ies
// clears them.
int ieee80211_p2p_parse_p2p_ie(ieee80211_vap* vap, const ie_concat_buf* buf, ieee80211_p2p_parsed_ie* msg) {
  const uint8_t* pos = buf->data;
  const uint8_t* end = buf->data + (buf->used <= buf->size ? buf->used : buf->size);
  P2P_DPRINT(vap, "Parsing P2P IE pos %p end %p\n", static_cast<const void*>(pos), static_cast<const void*>(end));
  while (pos < end) {
    // An attribute header is one id octet and two length octets. One or two octets left at the end
    // are treated as an error, not as padding.
    if (end - pos < 3) {
      P2P_DPRINT(vap, "Invalid P2P subelement pos + 2 %p >= end %p\n", static_cast<const void*>(pos + 2),
                 static_cast<const void*>(end));
      return -1;
    }
    uint8_t id = pos[0];
    uint16_t len = get_le16(pos + 1);
    pos += 3;
    P2P_DPRINT(vap, "Subelement %d length %u\n", id, len);
    // The length must be compared after stepping over the header, so that it is measured against
    // the body octets alone.
    if (len > end - pos) {
      P2P_DPRINT(vap, "Subelement underflow (len=%u left=%d)\n", len, static_cast<int>(end - pos));
      return -1;
    }
    if (ieee80211_p2p_parse_subelement(vap, id, pos, len, msg) != 0) return -1;
    pos += len;
  }
  return 0;
}

// ----- Element walk -----------------------------------------------------------------------------------------------

void ieee80211_p2p_parse_free(ieee80211_p2p_parsed_ie* msg) {
  // After this call the record's attribute pointers still hold addresses in the released buffer,
  // so anything needed later must be copied out first. Clearing p2p_attributes makes a second call
  // harmless.
  if (msg == nullptr) return;
  ieee802_11_vendor_ie_concat_free(msg->p2p_attributes);
  msg->p2p_attributes = nullptr;
}

// Returns 0 both when WPS data was read and when there was none to read; just a parse failure
// gives -1. What it finds is copied into the record by value, because its joined buffer is
// released before returning.
int ieee80211_p2p_parse_wps_ie(NIC_DEV* osdev, ieee80211_vap* vap, const uint8_t* ies, size_t len,
                               ieee80211_p2p_parsed_ie* msg) {
  ie_concat_buf* buf = ieee802_11_vendor_ie_concat(osdev, ies, len, WPS_OUI, WPS_OUI_TYPE);
  if (buf == nullptr) return 0;
  P2P_DPRINT(vap, "Parsing WPS IE\n");
  wps_parsed_msg wps;
  if (wps_parse_msg(vap, buf, &wps) != 0) {
    ieee802_11_vendor_ie_concat_free(buf);
    return -1;
  }
  const uint8_t* v = wps_attr(&wps, WPS_ATTR_CONFIG_METHODS);
  if (v != nullptr) msg->wps_config_methods = get_be16(v);
  v = wps_attr(&wps, WPS_ATTR_SELECTED_REGISTRAR);
  // Presence is recorded apart from the value, so that a selected registrar attribute holding 0
  // can be told from a missing one.
  msg->wps_sel_reg_present = v != nullptr ? 1 : 0;
  if (v != nullptr) msg->wps_sel_reg = v[0];
  if (wps.last_req_dev_type != nullptr) memcpy(msg->wps_req_dev_type, wps.last_req_dev_type, 8);
  ieee802_11_vendor_ie_concat_free(buf);
  return 0;
}

// The record must come in zeroed: flags are only added to, and the error paths free whatever
// p2p_attributes holds. On success the caller has to call ieee80211_p2p_parse_free, and must keep
// the frame too while it uses msg->ssid.
int ieee80211_p2p_parse_ies(NIC_DEV* osdev, ieee80211_vap* vap, const uint8_t* ies, size_t len,
                            ieee80211_p2p_parsed_ie* msg) {
  if (msg == nullptr) return -1;
  msg->num_rates = 0;
  const uint8_t* ssid = nullptr;
  if (ies != nullptr) {
    const uint8_t* end = ies + len;
    for (const uint8_t* pos = ies; end - pos >= 2; pos += 2 + pos[1]) {
      uint8_t elen = pos[1];
      // A truncated element ends this scan quietly, keeping the SSID and rates found before it.
      if (elen > end - pos - 2) break;
      if (pos[0] == IEEE80211_ELEMID_SSID) {
        ssid = pos;
      } else if (pos[0] == IEEE80211_ELEMID_RATES || pos[0] == IEEE80211_ELEMID_XRATES) {
        for (uint8_t i = 0; i < elen && msg->num_rates < P2P_MAX_RATES; i++) {
          // The top bit marks a basic rate and is not part of the number: 0x82 is stored as 0x02,
          // which is 1 Mb/s in units of 500 kb/s. Basic and extended rates share one list, filled
          // in frame order up to its limit.
          msg->rates[msg->num_rates++] = pos[2 + i] & 0x7F;
        }
      }
    }
  }
  if (ssid != nullptr) {
    msg->ssid = ssid;
    // Just the bare seven-octet prefix sets the flag, as used for wildcard discovery. A real group
    // name such as DIRECT-ab has a longer length and doesn't match.
    if (ssid[1] == 7 && memcmp(ssid + 2, "DIRECT-", 7) == 0) msg->flags |= P2P_PARSED_FLAG_SSID_IS_DIRECT;
  }
  if (ieee80211_p2p_parse_wps_ie(osdev, vap, ies, len, msg) != 0) {
    ieee80211_p2p_parse_free(msg);
    return -1;
  }
  // The joined buffer is kept in the record because the attribute pointers set by the next call
  // refer to it.
  msg->p2p_attributes = ieee802_11_vendor_ie_concat(osdev, ies, len, P2P_OUI, P2P_OUI_TYPE);
  if (msg->p2p_attributes != nullptr && ieee80211_p2p_parse_p2p_ie(vap, msg->p2p_attributes, msg) != 0) {
    // Freeing alone would leave the pointers set before the failing attribute aimed at released
    // memory, so they are dropped right after it.
    ieee80211_p2p_parse_free(msg);
    drop_attribute_pointers(msg);
    return -1;
  }
  return 0;
}

// Entry for bodies that begin with a dialog token; element lists without one go to
// ieee80211_p2p_parse_ies. The record is wiped first, so a buffer it still owns from an earlier
// parse must be freed before it is reused.
int ieee80211_p2p_parse(NIC_DEV* osdev, ieee80211_vap* vap, const uint8_t* body, size_t len,
                        ieee80211_p2p_parsed_ie* msg) {
  memset(msg, 0, sizeof(*msg));
  P2P_DPRINT(vap, "Parsing the received message\n");
  if (body == nullptr || len < 1) {
    P2P_DPRINT(vap, "No Dialog Token in the message\n");
    return -1;
  }
  msg->dialog_token = body[0];
  P2P_DPRINT(vap, "* Dialog Token: %d\n", body[0]);
  return ieee80211_p2p_parse_ies(osdev, vap, body + 1, len - 1, msg);
}

// ----- Action-frame headers ---------------------------------------------------------------------------------------

int ieee80211_parse_p2p_action_frame_type_and_dialog_token(ieee80211_vap* vap, const uint8_t* frame,
                                                            size_t frame_len, uint8_t* subtype, uint8_t* token) {
  // The header is followed by category, action, OUI (3), OUI type, subtype and dialog token: 8 octets are read.
  if (frame_len < 24 || frame_len - 24 < 8) {
    P2P_DPRINT(vap, "Action frame too short, len=%d\n", static_cast<int>(frame_len));
    return 0;
  }
  // The management header is 24 octets, so b[6] and b[7] are the frame offsets 30 and 31 read
  // below. The outputs are written after the last check, so they are untouched when 0 is returned.
  const uint8_t* b = frame + 24;
  if (b[0] != 4) {
    P2P_DPRINT(vap, "Unsupport action frame category=%d\n", b[0]);
    return 0;
  }
  if (b[1] != 9) {
    P2P_DPRINT(vap, "Unsupported public action frame, action field=%x\n", b[1]);
    return 0;
  }
  if (memcmp(b + 2, P2P_OUI, 3) != 0) {
    P2P_DPRINT(vap, "Public action frame invalid OUI=%x %x %x\n", b[2], b[3], b[4]);
    return 0;
  }
  if (b[5] != P2P_OUI_TYPE) {
    P2P_DPRINT(vap, "Public action frame invalid, OUI Type=%x\n", b[5]);
    return 0;
  }
  *subtype = frame[30];
  *token = frame[31];
  P2P_DPRINT(vap, "Public action frame, subtype = %d, dialog token=%x\n", *subtype, *token);
  return 1;
}

// Unlike the public action form, this one has no separate action octet, so the fields sit one
// octet earlier: OUI at 25, type at 28, subtype at 29, token at 30. The returned body points into
// the frame, starts after the token and may be empty when the frame is exactly 31 octets.
int ieee80211_parse_p2p_vender_specific_action_frame(ieee80211_vap* vap, const uint8_t* frame, size_t frame_len,
                                                     uint8_t* subtype, const uint8_t** body, size_t* body_len,
                                                     uint8_t* token) {
  // The first comparison guards the second: with an unsigned length below 24 the subtraction would
  // wrap to a huge value and pass.
  if (frame_len < 24 || frame_len - 24 < 7) {
    P2P_DPRINT(vap, "Action frame too short, len=%d\n", static_cast<int>(frame_len));
    return 0;
  }
  const uint8_t* b = frame + 24;
  if (b[0] != 127) return 0;
  if (memcmp(b + 1, P2P_OUI, 3) != 0) {
    P2P_DPRINT(vap, "Action frame invalid OUI=%x %x %x\n", b[1], b[2], b[3]);
    return 0;
  }
  if (b[4] != P2P_OUI_TYPE) {
    P2P_DPRINT(vap, "Action frame invalid OUI type=%x %x %x\n", b[1], b[2], b[3]);
    return 0;
  }
  static const char* const kNames[] = {
      "Action frame  type= P2P Notice of Absence\n", "Action frame  type= P2P Presence request\n",
      "Action frame type= P2P Presence response\n", "Action frame type= GO Discoverability request\n"};
  uint8_t st = frame[29];
  // This limit also keeps the index into kNames within its four entries.
  if (st > 3) return 0;
  *subtype = st;
  *token = frame[30];
  *body = frame + 31;
  *body_len = frame_len - 31;
  P2P_DPRINT(vap, "%s", kNames[st]);
  return 1;
}

// ----- Dialog-token tracker ---------------------------------------------------------------------------------------

int ieee80211_check_p2p_dialog_token(ieee80211_vap* vap, p2p_dialog_token_entry* table, const uint8_t* frame,
                                     uint16_t subtype, uint8_t token) {
  // Returns 1 to accept the frame and 0 to drop it as a repeat. A slot remembers the last token
  // for one sender and subtype, so with token 5 stored another 5 is dropped, 6 is accepted, and a
  // later 5 is accepted again. The frame must hold at least 16 octets, as no length is passed to
  // check.
  static const uint8_t kZero[6] = {};
  LARGE_INTEGER up;
  NdisGetSystemUpTimeEx(&up);
  // Milliseconds are cut to 32 bits, which the unsigned subtraction below tolerates: with now at
  // 0x10 and a stored 0xFFFFFFF0 the age is still 0x20, or 32 ms.
  uint32_t now = static_cast<uint32_t>(up.QuadPart);
  const uint8_t* da = frame + 4;
  const uint8_t* sa = frame + 10;

  p2p_dialog_token_entry* match = nullptr;
  p2p_dialog_token_entry* free_entry = nullptr;
  for (int i = 0; i < P2P_DIALOG_TOKEN_ENTRIES; i++) {
    p2p_dialog_token_entry* e = &table[i];
    // A zero sender address marks an unused slot. Expiring before the two tests below means a
    // stale slot can't match, and can be taken as the free one in the same pass.
    if (memcmp(e->sa, kZero, 6) != 0 && now - e->time_ms > P2P_DIALOG_TOKEN_LIFETIME_MS) {
      memset(e, 0, sizeof(*e));
    }
    if (memcmp(e->sa, sa, 6) == 0 && e->subtype == subtype) {
      match = e;
      break;
    }
    if (free_entry == nullptr && memcmp(e->sa, kZero, 6) == 0) free_entry = e;
  }
  if (match == nullptr) {
    // A full table lets the frame through untracked: losing duplicate detection is preferred to
    // losing a genuine frame.
    if (free_entry == nullptr) {
      P2P_DPRINT(vap, "No room in act frm diaglog token tracker\n");
      return 1;
    }
    match = free_entry;
    memcpy(match->sa, sa, 6);
    match->subtype = subtype;
    // Seeds the slot with a value that differs from the token, so the first frame isn't taken for
    // a repeat. For token 0 this gives 0xFFFFFFFF, which no one-octet token can equal.
    match->dialog_token = static_cast<uint32_t>(token) - 1;
  }
  // A repeat returns without touching time_ms, so a run of retries doesn't extend the life of the
  // slot.
  if (match->dialog_token == token) {
    P2P_DPRINT(vap,
               "ACTION DA[%02x:%02x:%02x:%02x:%02x:%02x] SA[%02x:%02x:%02x:%02x:%02x:%02x] subtype[%04x], "
               "diglog_token[%04x], RETRY/DUPLICATE, dropping\n",
               da[0], da[1], da[2], da[3], da[4], da[5], sa[0], sa[1], sa[2], sa[3], sa[4], sa[5], subtype, token);
    return 0;
  }
  match->subtype = subtype;
  match->dialog_token = token;
  match->time_ms = now;
  return 1;
}

// ----- Status rewrite, WPS request type, device address -----------------------------------------------------------

int ieee80211_p2p_hack_p2p_ie_status_code(ieee80211_vap* vap, uint8_t* ies, size_t len, uint8_t status) {
  // Works on the frame's own elements and not on a joined copy, because the new status has to
  // appear in the caller's buffer. Returns 1 once the first status attribute is changed, and 0 if
  // none was reached.
  if (ies == nullptr) return 0;
  uint8_t* end = ies + len;
  for (uint8_t* pos = ies; end - pos >= 2; pos += 2 + pos[1]) {
    if (pos[1] > end - pos - 2) return 0;
    if (!is_vendor_ie(pos, P2P_OUI, P2P_OUI_TYPE)) continue;
    uint8_t* a = pos + 6;
    uint8_t* aend = pos + 2 + pos[1];
    while (aend - a >= 3) {
      uint16_t alen = get_le16(a + 1);
      // An attribute running past this element ends the inner walk; the outer loop still goes on
      // to the next vendor element.
      if (alen > aend - a - 3) break;
      if (a[0] == P2P_ATTR_STATUS && alen >= 1) {
        a[3] = status;
        P2P_DPRINT(vap, "Indicate status code: 0x%2x to OS\n", status);
        return 1;
      }
      a += 3 + alen;
    }
  }
  return 0;
}

// Returns 1 when the stored WPS element parses and has a request type from 0 to 3. A missing
// element, a failed allocation and a parse error all give 0.
int ieee80211_wps_check_request_type(ieee80211_node* ni) {
  if (ni == nullptr) return 0;
  // The copy of the WPS element of the peer's association request that management keeps on the node.
  const uint8_t* wps_ie = ni->ni_wps_ie;
  if (wps_ie == nullptr) return 0;
  ieee80211_vap* vap = ni->ni_vap;
  NIC_DEV* osdev = (vap != nullptr && vap->iv_ic != nullptr) ? vap->iv_ic->ic_osdev : nullptr;
  // The element's own length octet supplies the size, plus 2 for its id and length, so the stored
  // copy must be a complete element.
  ie_concat_buf* buf =
      ieee802_11_vendor_ie_concat(osdev, wps_ie, static_cast<size_t>(wps_ie[1]) + 2, WPS_OUI, WPS_OUI_TYPE);
  if (buf == nullptr) return 0;
  wps_parsed_msg wps;
  int ok = 0;
  if (wps_parse_msg(vap, buf, &wps) == 0) {
    const uint8_t* rt = wps_attr(&wps, WPS_ATTR_REQUEST_TYPE);
    ok = (rt != nullptr && rt[0] <= 3) ? 1 : 0;
  }
  ieee802_11_vendor_ie_concat_free(buf);
  return ok;
}

// Returns 1 and fills addr_out when the address is found, otherwise returns 0 and leaves addr_out
// as it was. The source depends on the subtype: a beacon gives it in Device ID, a probe response
// in Device Info. Other subtypes give 0 even if the elements parse.
int wlan_p2p_prot_get_dev_addr_from_ie(ieee80211_vap* vap, const uint8_t* ies, size_t len, uint32_t frame_subtype,
                                       NIC_DEV* osdev, uint8_t* addr_out) {
  ieee80211_p2p_parsed_ie parsed;
  memset(&parsed, 0, sizeof(parsed));
  if (ieee80211_p2p_parse_ies(osdev, vap, ies, len, &parsed) != 0) {
    IEEE80211_DPRINTF(vap, P2P_PROT_CAT, "Error in parsing IE. SubType=0x%x\n", frame_subtype);
    return 0;
  }
  const uint8_t* addr = nullptr;
  if (frame_subtype == 0x80) {
    addr = parsed.device_id;
    if (addr != nullptr) {
      IEEE80211_DPRINTF(vap, P2P_PROT_CAT, "Rx beacon: found P2P device addr= %02x:%02x:%02x:%02x:%02x:%02x\n", addr[0],
                        addr[1], addr[2], addr[3], addr[4], addr[5]);
    } else {
      IEEE80211_DPRINTF(vap, P2P_PROT_CAT, "Error, beacon missing Device ID\n");
    }
  } else if (frame_subtype == 0x50) {
    addr = parsed.p2p_device_addr;
    if (addr != nullptr) {
      IEEE80211_DPRINTF(vap, P2P_PROT_CAT, "Rx Probe Resp, found P2P device addr= %02x:%02x:%02x:%02x:%02x:%02x\n",
                        addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
    } else {
      IEEE80211_DPRINTF(vap, P2P_PROT_CAT, "Error, Probe Resp missing Device Info.\n");
    }
  }
  // The copy must come before the free, because addr points into the buffer the parsed record
  // owns.
  if (addr != nullptr) memcpy(addr_out, addr, 6);
  ieee80211_p2p_parse_free(&parsed);
  return addr != nullptr ? 1 : 0;
}

// ----- Attribute sub-parsers --------------------------------------------------------------------------------------

int wlan_p2p_parse_channel_list(ieee80211_vap* vap, const uint8_t* body, size_t len, p2p_chan_list* chan_list,
                                uint8_t* country) {
  // On -1 after the country was read, the list may already hold the classes that came before the
  // bad entry, so callers should not take a non-empty list as success.
  memset(chan_list, 0, sizeof(*chan_list));
  if (body == nullptr || len < 3) {
    P2P_DPRINT(vap, "P2P: Error: no country code; too short\n");
    return -1;
  }
  memcpy(country, body, 3);
  const uint8_t* pos = body + 3;
  const uint8_t* end = body + len;
  // An entry needs a class, a count and at least one channel. Entries beyond the table's capacity
  // are ignored without an error.
  while (end - pos >= 3 && chan_list->reg_classes < P2P_MAX_REG_CLASSES) {
    uint8_t cls = pos[0];
    uint8_t n = pos[1];
    pos += 2;
    if (n > end - pos) {
      P2P_DPRINT(vap, "P2P: Invalid peer Channel List\n");
      return -1;
    }
    p2p_reg_class& e = chan_list->reg_class[chan_list->reg_classes++];
    e.reg_class = cls;
    e.channels = n > P2P_MAX_REG_CLASS_CHANNELS ? P2P_MAX_REG_CLASS_CHANNELS : n;
    memcpy(e.channel, pos, e.channels);
    // Advances by the count the peer sent, not the capped one; otherwise the dropped channels
    // would be read as the next class and count.
    pos += n;
  }
  return 0;
}

// The outputs point into body and last just as long as it does. With exactly 6 octets there is no
// SSID, so ssid is null and ssid_len is 0.
int wlan_p2p_parse_group_id(ieee80211_vap* vap, const uint8_t* body, size_t len, const uint8_t** device_address,
                            const uint8_t** ssid, size_t* ssid_len) {
  if (body == nullptr || len < 6) {
    P2P_DPRINT(vap, "P2P: Error: group ID len=%d too short\n", static_cast<int>(len));
    return -1;
  }
  // An SSID is at most 32 octets: cutting a longer one would name another group.
  if (len > 6 + 32) {
    P2P_DPRINT(vap, "P2P: Error: group ID len=%d too long\n", static_cast<int>(len));
    return -1;
  }
  *device_address = body;
  *ssid_len = len - 6;
  *ssid = *ssid_len != 0 ? body + 6 : nullptr;
  return 0;
}

// No length is passed, so the caller must ensure two octets plus the descriptors; the noa pointer
// and noa_num_desc of a parsed record meet this. As an example of the bit move, 0x8A on the air is
// opp-PS on with window 10, and is stored as (10 << 1) | 1 = 0x15.
int ieee80211_p2p_parse_noa(const uint8_t* body, uint8_t num_desc, p2p_noa_info* noa) {
  noa->index = body[0];
  // The record keeps opp-PS in bit 0 and CTWindow in bits 1-7; on the air opp-PS is bit 7.
  noa->ctwindow_opps = static_cast<uint8_t>(((body[1] & 0x7F) << 1) | (body[1] >> 7));
  if (num_desc > P2P_MAX_NOA_DESC) num_desc = P2P_MAX_NOA_DESC;
  noa->num_descriptors = num_desc;
  const uint8_t* d = body + 2;
  // A descriptor is read as 13 octets: the count at offset 0, then three low-octet-first 32-bit
  // values at offsets 1, 5 and 9.
  for (uint8_t i = 0; i < num_desc; i++, d += P2P_NOA_DESC_LEN) {
    noa->noa_descriptors[i].type_count = d[0];
    noa->noa_descriptors[i].duration = get_le32(d + 1);
    noa->noa_descriptors[i].interval = get_le32(d + 5);
    noa->noa_descriptors[i].start_time = get_le32(d + 9);
  }
  return 0;
}

// Reads two octets without a check, which the Capability case of ieee80211_p2p_parse_subelement
// has ensured for a pointer taken from the record.
int ieee80211_p2p_parse_capability(const uint8_t* body, uint8_t* dev_capab, uint8_t* group_capab) {
  *dev_capab = body[0];
  *group_capab = body[1];
  return 0;
}

// Clears radio candidates the peer didn't list by writing 0 in their place, without closing the
// gaps: 1, 6, 11 against a peer offering 1 and 11 becomes 1, 0, 11. Cleared entries aren't
// restored by later calls, so repeated calls narrow the list further. A body with a country but no
// classes clears it completely.
void ieee80211_p2p_restrict_radio_chan_list(ieee80211_radio* ic, const uint8_t* body, size_t len) {
  if (ic == nullptr || body == nullptr || len < 3) return;
  uint8_t keep[P2P_CHANSWITCH_LIST_LEN];
  size_t nkeep = 0;
  const uint8_t* pos = body + 3;
  const uint8_t* end = body + len;
  while (end - pos >= 2) {
    uint8_t n = pos[1];
    // A truncated class ends the reading, and the channels collected up to there still decide what
    // is kept.
    if (n > end - pos - 2) break;
    for (uint8_t i = 0; i < n; i++) {
      uint8_t ch = pos[2 + i];
      bool seen = false;
      for (size_t k = 0; k < nkeep; k++) seen = seen || keep[k] == ch;
      if (!seen && nkeep < P2P_CHANSWITCH_LIST_LEN) keep[nkeep++] = ch;
    }
    pos += 2 + n;
  }
  for (size_t i = 0; i < P2P_CHANSWITCH_LIST_LEN; i++) {
    bool listed = false;
    for (size_t k = 0; k < nkeep; k++) listed = listed || keep[k] == ic->ic_chanswitch_list[i];
    if (!listed) ic->ic_chanswitch_list[i] = 0;
  }
}
