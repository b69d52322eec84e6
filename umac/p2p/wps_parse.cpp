// WPS attributes (type and length big-endian) of the WPS vendor elements of a received frame.
#include <cstring>

#include "umac/p2p/p2p_ie.h"

#define WPS_DPRINT(vap, ...) IEEE80211_DPRINTF((vap), P2P_IE_CAT, __VA_ARGS__)

namespace {

// Decides what wps_set_attr does with a value: check its length, accept any length, append it to a
// list, or drop it. No table row uses kUnknown; a type without a row is recognised by the null
// result of find_rule.
enum WpsKind : uint8_t { kUnknown, kFixed, kAny, kCred, kReqDevType, kVendorExt };

struct WpsAttrRule {
  uint16_t type;
  WpsKind kind;
  // Also read for kReqDevType; the rows of the other kinds hold 0 and the field is ignored there.
  uint16_t len;      // exact length of a fixed attribute
  // Used as a format string with the received length as its one argument, so it needs exactly one
  // %u. Kinds without a length check leave it null.
  const char* msg;   // message for a wrong length
};

// Supporting another plain attribute takes one row here. Its type must lie inside the range of the
// attr and attr_len arrays, because wps_set_attr derives the index from the type without a bounds
// check of its own.
constexpr WpsAttrRule kRules[] = {
    {WPS_ATTR_ASSOC_STATE, kFixed, 2, "Invalid Association State length %u"},
    {WPS_ATTR_AUTH_TYPE, kFixed, 2, "Invalid Authentication Type length %u"},
    {WPS_ATTR_AUTH_TYPE_FLAGS, kFixed, 2, "Invalid Authentication Type Flags length %u"},
    {WPS_ATTR_AUTHENTICATOR, kFixed, 8, "Invalid Authenticator length %u"},
    {WPS_ATTR_CONFIG_METHODS, kFixed, 2, "Invalid Config Methods length %u\n"},
    {WPS_ATTR_CONFIG_ERROR, kFixed, 2, "Invalid Configuration Error length %u"},
    {WPS_ATTR_CONN_TYPE_FLAGS, kFixed, 1, "Invalid Connection Type Flags length %u"},
    {WPS_ATTR_CRED, kCred, 0, nullptr},
    {WPS_ATTR_ENCR_TYPE, kFixed, 2, "Invalid Encryption Type length %u"},
    {WPS_ATTR_ENCR_TYPE_FLAGS, kFixed, 2, "Invalid Encryption Type Flags length %u"},
    {WPS_ATTR_DEV_NAME, kAny, 0, nullptr},
    {WPS_ATTR_DEV_PASSWORD_ID, kFixed, 2, "Invalid Device Password ID length %u"},
    {WPS_ATTR_E_HASH1, kFixed, 32, "Invalid E-Hash1 length %u"},
    {WPS_ATTR_E_HASH2, kFixed, 32, "Invalid E-Hash2 length %u"},
    {WPS_ATTR_E_SNONCE1, kFixed, 16, "Invalid E-SNonce1 length %u"},
    {WPS_ATTR_E_SNONCE2, kFixed, 16, "Invalid E-SNonce2 length %u"},
    {WPS_ATTR_ENCR_SETTINGS, kAny, 0, nullptr},
    {WPS_ATTR_ENROLLEE_NONCE, kFixed, 16, "Invalid Enrollee Nonce length %u"},
    {WPS_ATTR_KEY_WRAP_AUTH, kFixed, 8, "Invalid Key Wrap Authenticator length %u"},
    {WPS_ATTR_MAC_ADDR, kFixed, 6, "Invalid MAC Address length %u"},
    {WPS_ATTR_MANUFACTURER, kAny, 0, nullptr},
    {WPS_ATTR_MSG_TYPE, kFixed, 1, "Invalid Message Type length %u"},
    {WPS_ATTR_MODEL_NAME, kAny, 0, nullptr},
    {WPS_ATTR_MODEL_NUMBER, kAny, 0, nullptr},
    {WPS_ATTR_NETWORK_INDEX, kFixed, 1, "Invalid Network Index length %u"},
    {WPS_ATTR_NETWORK_KEY, kAny, 0, nullptr},
    {WPS_ATTR_NETWORK_KEY_INDEX, kFixed, 1, "Invalid Network Key Index length %u"},
    {WPS_ATTR_OOB_DEVICE_PASSWORD, kFixed, 54, "Invalid OOB Device Password length %u"},
    {WPS_ATTR_OS_VERSION, kFixed, 4, "Invalid OS Version length %u"},
    {WPS_ATTR_PUBLIC_KEY, kAny, 0, nullptr},
    {WPS_ATTR_REGISTRAR_NONCE, kFixed, 16, "Invalid Registrar Nonce length %u"},
    {WPS_ATTR_REQUEST_TYPE, kFixed, 1, "Invalid Request Type length %u"},
    {WPS_ATTR_RESPONSE_TYPE, kFixed, 1, "Invalid Response Type length %u"},
    {WPS_ATTR_RF_BANDS, kFixed, 1, "Invalid RF Bands length %u"},
    {WPS_ATTR_R_HASH1, kFixed, 32, "Invalid R-Hash1 length %u"},
    {WPS_ATTR_R_HASH2, kFixed, 32, "Invalid R-Hash2 length %u"},
    {WPS_ATTR_R_SNONCE1, kFixed, 16, "Invalid R-SNonce1 length %u"},
    {WPS_ATTR_R_SNONCE2, kFixed, 16, "Invalid R-SNonce2 length %u"},
    {WPS_ATTR_SELECTED_REGISTRAR, kFixed, 1, "Invalid Selected Registrar length %u\n"},
    {WPS_ATTR_SERIAL_NUMBER, kAny, 0, nullptr},
    {WPS_ATTR_WPS_STATE, kFixed, 1, "Invalid Wi-Fi Protected Setup State length %u"},
    {WPS_ATTR_SSID, kAny, 0, nullptr},
    {WPS_ATTR_UUID_E, kFixed, 16, "Invalid UUID-E length %u"},
    {WPS_ATTR_UUID_R, kFixed, 16, "Invalid UUID-R length %u"},
    {WPS_ATTR_VENDOR_EXT, kVendorExt, 0, nullptr},
    {WPS_ATTR_VERSION, kFixed, 1, "Invalid Version length %u"},
    {WPS_ATTR_EAP_IDENTITY, kAny, 0, nullptr},
    {WPS_ATTR_SELECTED_REGISTRAR_CONFIG_METHODS, kFixed, 2, "Invalid Selected Registrar Config Methods length %u"},
    {WPS_ATTR_PRIMARY_DEV_TYPE, kFixed, 8, "Invalid Primary Device Type length %u"},
    {WPS_ATTR_AP_SETUP_LOCKED, kFixed, 1, "Invalid AP Setup Locked length %u"},
    {WPS_ATTR_EAP_TYPE, kAny, 0, nullptr},
    {WPS_ATTR_KEY_PROVIDED_AUTO, kFixed, 1, "Invalid Key Provided Automatically length %u"},
    {WPS_ATTR_802_1X_ENABLED, kFixed, 1, "Invalid 802.1X Enabled length %u"},
    {WPS_ATTR_REQUESTED_DEV_TYPE, kReqDevType, 8, "Invalid Requested Device Type length %u\n"},
};

// Linear search; null means the type is not listed.
const WpsAttrRule* find_rule(uint16_t type) {
  for (const WpsAttrRule& r : kRules) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

// Reads two octets whatever the alignment: 10 4A gives 0x104A. The caller makes sure both exist.
uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

// Stores one attribute as a pointer and length without copying, so the frame data has to stay
// valid as long as wps is used. Returns -1 just for a wrong length; unlisted types and entries
// beyond a list's capacity return 0, which lets parsing go on.
int wps_set_attr(ieee80211_vap* vap, wps_parsed_msg* wps, uint16_t type, const uint8_t* value, uint16_t len) {
  const WpsAttrRule* r = find_rule(type);
  if (r == nullptr) {
    WPS_DPRINT(vap, "Unsupported attribute type 0x%x len=%u\n", type, len);
    return 0;
  }
  switch (r->kind) {
    case kVendorExt:
      // Vendor extensions are accepted but leave no trace in wps.
      return 0;
    case kCred:
      if (wps->num_cred >= WPS_MAX_CRED_COUNT) {
        WPS_DPRINT(vap, "Skipped Credential attribute (max %d credentials)", WPS_MAX_CRED_COUNT);
        return 0;
      }
      // Credentials may repeat, so they go to a list in order of arrival instead of the slot used
      // for single attributes.
      wps->cred[wps->num_cred] = value;
      wps->cred_len[wps->num_cred] = len;
      wps->num_cred++;
      return 0;
    case kReqDevType:
      if (len != r->len) {
        WPS_DPRINT(vap, r->msg, len);
        return -1;
      }
      // Set before the capacity test, so it follows the latest valid device type even when the
      // list is full and the entry is skipped.
      wps->last_req_dev_type = value;
      if (wps->num_req_dev_type >= WPS_MAX_REQ_DEV_TYPE_COUNT) {
        WPS_DPRINT(vap, "Skipped Requested Device Type attribute (max %u types)", WPS_MAX_REQ_DEV_TYPE_COUNT);
        return 0;
      }
      wps->req_dev_type[wps->num_req_dev_type++] = value;
      return 0;
    case kFixed:
      if (len != r->len) {
        WPS_DPRINT(vap, r->msg, len);
        return -1;
      }
      break;
    case kAny:
    case kUnknown:
      break;
  }
  // One slot per type: a repeated attribute replaces the earlier one. The pointer is set even for
  // a zero length, so presence shows in attr, not in attr_len.
  wps->attr[type - WPS_ATTR_FIRST] = value;
  wps->attr_len[type - WPS_ATTR_FIRST] = len;
  return 0;
}

// Walks the type, length, value records and hands each to wps_set_attr. An empty buffer succeeds
// with wps all zero. On -1, wps still holds what was stored before the bad record, so the result
// must be checked before use.
int wps_parse_msg(ieee80211_vap* vap, const ie_concat_buf* buf, wps_parsed_msg* wps) {
  memset(wps, 0, sizeof(*wps));
  const uint8_t* pos = buf->data;
  // Takes the smaller of used and size, so the walk stays inside the buffer even if used is
  // larger.
  const uint8_t* end = buf->data + (buf->used <= buf->size ? buf->used : buf->size);
  while (pos < end) {
    // A record header is 4 octets; 1 to 3 octets left over make the whole message invalid.
    if (end - pos < 4) {
      WPS_DPRINT(vap, "Invalid message - %lu bytes remaining\n", static_cast<ULONG>(end - pos));
      return -1;
    }
    uint16_t type = get_be16(pos);
    uint16_t len = get_be16(pos + 2);
    pos += 4;
    WPS_DPRINT(vap, "attr type=0x%x len=%u\n", type, len);
    // Must come before wps_set_attr, which stores the pointer without knowing where the data ends.
    // For 10 44 00 01 02, the length 1 equals the single octet left, so the record is accepted and
    // the walk ends.
    if (len > end - pos) {
      WPS_DPRINT(vap, "Attribute overflow\n");
      return -1;
    }
    if (wps_set_attr(vap, wps, type, pos, len) != 0) return -1;
    pos += len;
  }
  return 0;
}
