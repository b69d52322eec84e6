// Reading P2P and WPS elements received from the air: the parsed record of one frame, the concatenation buffer
// of vendor-element payloads, the WPS attribute record, the dialog-token tracker and the notice-of-absence record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "umac/p2p/p2p_chan_list.h"
#include "umac/p2p/p2p_base.h"

// An element starts with its id and length octets. Id 221 is shared by every vendor, so for that
// one the id alone decides nothing and the OUI and type that open the body must be compared as
// well.
#define IEEE80211_ELEMID_SSID 0
#define IEEE80211_ELEMID_RATES 1
#define IEEE80211_ELEMID_XRATES 50
#define IEEE80211_ELEMID_VENDOR 221

#define P2P_OUI_TYPE 9
#define WPS_OUI_TYPE 4
extern const uint8_t P2P_OUI[3];  // 50:6F:9A
extern const uint8_t WPS_OUI[3];  // 00:50:F2

// P2P attribute ids.
enum p2p_attr_id {
  P2P_ATTR_STATUS = 0,
  P2P_ATTR_MINOR_REASON_CODE = 1,
  P2P_ATTR_CAPABILITY = 2,
  P2P_ATTR_DEVICE_ID = 3,
  P2P_ATTR_GROUP_OWNER_INTENT = 4,
  P2P_ATTR_CONFIGURATION_TIMEOUT = 5,
  P2P_ATTR_LISTEN_CHANNEL = 6,
  P2P_ATTR_GROUP_BSSID = 7,
  P2P_ATTR_EXT_LISTEN_TIMING = 8,
  P2P_ATTR_INTENDED_INTERFACE_ADDR = 9,
  P2P_ATTR_MANAGEABILITY = 10,
  P2P_ATTR_CHANNEL_LIST = 11,
  P2P_ATTR_NOTICE_OF_ABSENCE = 12,
  P2P_ATTR_DEVICE_INFO = 13,
  P2P_ATTR_GROUP_INFO = 14,
  P2P_ATTR_GROUP_ID = 15,
  P2P_ATTR_INTERFACE = 16,
  P2P_ATTR_OPERATING_CHANNEL = 17,
  P2P_ATTR_INVITATION_FLAGS = 18,
  P2P_ATTR_OOB_GO_NEG_CHANNEL = 19,
  P2P_ATTR_SERVICE_HASH = 21,
  P2P_ATTR_SESSION_INFORMATION_DATA = 22,
  P2P_ATTR_CONNECTION_CAPABILITY = 23,
  P2P_ATTR_ADVERTISEMENT_ID = 24,
  P2P_ATTR_ADVERTISED_SERVICE = 25,
  P2P_ATTR_SESSION_ID = 26,
  P2P_ATTR_FEATURE_CAPABILITY = 27,
  P2P_ATTR_PERSISTENT_GROUP = 28,
};

#define P2P_MAX_RATES 36
#define P2P_MAX_DEVICE_NAME 32
#define P2P_MAX_NOA_DESC 4
// One count octet and three 32-bit fields: 1 + 3 * 4 = 13. With index and CTWindow, four
// descriptors give an attribute body of 2 + 4 * 13 = 54 octets.
#define P2P_NOA_DESC_LEN 13
// Token tables are passed as a bare pointer with no count, so each table must be declared with
// this many entries.
#define P2P_DIALOG_TOKEN_ENTRIES 35
#define P2P_DIALOG_TOKEN_LIFETIME_MS 4000

// Concatenated payloads of the vendor elements of one OUI and type. The data area follows the two counters and
// the allocator instance the buffer came from, through which it is freed.
struct ie_concat_buf {
  // Counts the data area alone, without this header, and used must not exceed it.
  uint64_t size;  // capacity of the data area
  uint64_t used;  // payload octets appended
  yvs_amem_instance* owner;
  uint8_t data[];
};

#define P2P_PARSED_FLAG_SSID_IS_DIRECT 0x01

// Apart from p2p_attributes, the pointers are borrowed: they must not be freed, nor read once the
// memory they point into is gone. Where no length field accompanies a pointer, a reader has
// nothing to check a bound against.
struct ieee80211_p2p_parsed_ie {
  ie_concat_buf* p2p_attributes;  // owned
  uint8_t dialog_token;
  // The body starts at ssid + 2 and has ssid[1] octets, with no terminating zero.
  const uint8_t* ssid;  // SSID element (id, length, body)
  uint8_t flags;
  uint8_t num_rates;
  uint8_t rates[P2P_MAX_RATES];
  const uint8_t* capability;
  const uint8_t* go_intent;
  const uint8_t* status;
  // Compare the length before indexing: the operating class at [3] needs at least 4 octets and the
  // channel at [4] needs 5.
  const uint8_t* listen_channel;     // country (3), operating class, channel: as many of them as the peer sent
  const uint8_t* operating_channel;  // (at least 2 octets); the lengths say how many
  uint16_t listen_channel_len;
  uint16_t operating_channel_len;
  const uint8_t* channel_list;
  uint64_t channel_list_len;
  const uint8_t* config_timeout;
  const uint8_t* intended_addr;
  const uint8_t* group_info;
  uint64_t group_info_len;
  const uint8_t* group_id;
  uint64_t group_id_len;
  const uint8_t* invitation_flags;
  const uint8_t* noa;
  uint8_t noa_num_desc;
  const uint8_t* device_id;
  const uint8_t* p2p_device_info;
  uint64_t p2p_device_info_len;
  const uint8_t* p2p_device_addr;
  const uint8_t* pri_dev_type;
  uint8_t num_sec_dev_types;
  // The extra octet leaves room for a terminating zero after a name of the full 32 characters.
  char device_name[P2P_MAX_DEVICE_NAME + 1];
  uint16_t config_methods;
  uint16_t wps_config_methods;
  // Separates an absent attribute from one that was sent with the value 0, which wps_sel_reg alone
  // cannot express.
  uint32_t wps_sel_reg_present;
  uint8_t wps_sel_reg;
  // Held by value, because the record owns a buffer only for the P2P attributes and nothing here
  // would keep a pointer into a WPS payload alive.
  uint8_t wps_req_dev_type[8];
  uint16_t service_hash_count;
  const uint8_t* service_hash;
};

// WPS attribute types.
enum wps_attr_type {
  // FIRST and LAST repeat the lowest and highest types and fix the size of the slot table, so a
  // type added outside them needs the bound moved too.
  WPS_ATTR_FIRST = 0x1002,
  WPS_ATTR_ASSOC_STATE = 0x1002,
  WPS_ATTR_AUTH_TYPE = 0x1003,
  WPS_ATTR_AUTH_TYPE_FLAGS = 0x1004,
  WPS_ATTR_AUTHENTICATOR = 0x1005,
  WPS_ATTR_CONFIG_METHODS = 0x1008,
  WPS_ATTR_CONFIG_ERROR = 0x1009,
  WPS_ATTR_CONN_TYPE_FLAGS = 0x100D,
  WPS_ATTR_CRED = 0x100E,
  WPS_ATTR_ENCR_TYPE = 0x100F,
  WPS_ATTR_ENCR_TYPE_FLAGS = 0x1010,
  WPS_ATTR_DEV_NAME = 0x1011,
  WPS_ATTR_DEV_PASSWORD_ID = 0x1012,
  WPS_ATTR_E_HASH1 = 0x1014,
  WPS_ATTR_E_HASH2 = 0x1015,
  WPS_ATTR_E_SNONCE1 = 0x1016,
  WPS_ATTR_E_SNONCE2 = 0x1017,
  WPS_ATTR_ENCR_SETTINGS = 0x1018,
  WPS_ATTR_ENROLLEE_NONCE = 0x101A,
  WPS_ATTR_KEY_WRAP_AUTH = 0x101E,
  WPS_ATTR_MAC_ADDR = 0x1020,
  WPS_ATTR_MANUFACTURER = 0x1021,
  WPS_ATTR_MSG_TYPE = 0x1022,
  WPS_ATTR_MODEL_NAME = 0x1023,
  WPS_ATTR_MODEL_NUMBER = 0x1024,
  WPS_ATTR_NETWORK_INDEX = 0x1026,
  WPS_ATTR_NETWORK_KEY = 0x1027,
  WPS_ATTR_NETWORK_KEY_INDEX = 0x1028,
  WPS_ATTR_OOB_DEVICE_PASSWORD = 0x102C,
  WPS_ATTR_OS_VERSION = 0x102D,
  WPS_ATTR_PUBLIC_KEY = 0x1032,
  WPS_ATTR_REGISTRAR_NONCE = 0x1039,
  WPS_ATTR_REQUEST_TYPE = 0x103A,
  WPS_ATTR_RESPONSE_TYPE = 0x103B,
  WPS_ATTR_RF_BANDS = 0x103C,
  WPS_ATTR_R_HASH1 = 0x103D,
  WPS_ATTR_R_HASH2 = 0x103E,
  WPS_ATTR_R_SNONCE1 = 0x103F,
  WPS_ATTR_R_SNONCE2 = 0x1040,
  WPS_ATTR_SELECTED_REGISTRAR = 0x1041,
  WPS_ATTR_SERIAL_NUMBER = 0x1042,
  WPS_ATTR_WPS_STATE = 0x1044,
  WPS_ATTR_SSID = 0x1045,
  WPS_ATTR_UUID_E = 0x1047,
  WPS_ATTR_UUID_R = 0x1048,
  WPS_ATTR_VENDOR_EXT = 0x1049,
  WPS_ATTR_VERSION = 0x104A,
  WPS_ATTR_EAP_IDENTITY = 0x104D,
  WPS_ATTR_SELECTED_REGISTRAR_CONFIG_METHODS = 0x1053,
  WPS_ATTR_PRIMARY_DEV_TYPE = 0x1054,
  WPS_ATTR_AP_SETUP_LOCKED = 0x1057,
  WPS_ATTR_EAP_TYPE = 0x1059,
  WPS_ATTR_KEY_PROVIDED_AUTO = 0x1061,
  WPS_ATTR_802_1X_ENABLED = 0x1062,
  WPS_ATTR_REQUESTED_DEV_TYPE = 0x106A,
  WPS_ATTR_LAST = 0x106A,
};

// 0x106A - 0x1002 + 1 = 105 slots, including slots for numbers the enum does not name. With 64-bit
// pointers the pointer table alone takes 840 bytes, which matters on a kernel stack.
#define WPS_ATTR_SLOTS (WPS_ATTR_LAST - WPS_ATTR_FIRST + 1)
#define WPS_MAX_CRED_COUNT 10
#define WPS_MAX_REQ_DEV_TYPE_COUNT 10

// One slot per known WPS attribute type, indexed by (type - WPS_ATTR_FIRST); pointers into the parsed payload.
struct wps_parsed_msg {
  const uint8_t* attr[WPS_ATTR_SLOTS];
  uint16_t attr_len[WPS_ATTR_SLOTS];
  // A message can repeat this attribute, while a slot holds a single value, hence the separate
  // list with its own count.
  const uint8_t* cred[WPS_MAX_CRED_COUNT];
  uint16_t cred_len[WPS_MAX_CRED_COUNT];
  uint32_t num_cred;
  // No lengths are kept beside these, unlike the credentials, since a WPS device type is a fixed 8
  // octets.
  const uint8_t* req_dev_type[WPS_MAX_REQ_DEV_TYPE_COUNT];
  uint32_t num_req_dev_type;
  const uint8_t* last_req_dev_type;
};

// Value of one WPS attribute slot (null when absent) and its length.
inline const uint8_t* wps_attr(const wps_parsed_msg* wps, uint16_t type) {
  // Both bounds are tested before the subtraction: 0x1008 gives slot 6, but 0x1001 would index in
  // front of the array. The record must already be filled in, as an uninitialised slot would be
  // returned as it stands.
  return (type >= WPS_ATTR_FIRST && type <= WPS_ATTR_LAST) ? wps->attr[type - WPS_ATTR_FIRST] : nullptr;
}
inline uint16_t wps_attr_len(const wps_parsed_msg* wps, uint16_t type) {
  // 0 can also mean a present but empty attribute; only the pointer from wps_attr tells the two
  // apart.
  return (type >= WPS_ATTR_FIRST && type <= WPS_ATTR_LAST) ? wps->attr_len[type - WPS_ATTR_FIRST] : 0;
}

// Each sender picks its own token values, so a token identifies an exchange only together with the
// sender's address and the subtype.
struct p2p_dialog_token_entry {
  uint16_t subtype;
  uint8_t sa[6];  // all zero: free
  uint32_t dialog_token;
  // A 32-bit millisecond count wraps after about 49.7 days. An age taken as an unsigned difference
  // survives that: 0x10 - 0xFFFFFFF0 = 0x20, or 32 ms.
  uint32_t time_ms;
};

// Alignment pads this to 16 bytes against 13 on the air, so received descriptors have to be read
// field by field and cannot be overlaid or block-copied.
struct p2p_noa_desc {
  uint8_t type_count;
  uint32_t duration;
  uint32_t interval;
  uint32_t start_time;
};

struct p2p_noa_info {
  uint8_t index;
  // For example, 0x15 means power save on and a CTWindow of 0x15 >> 1 = 10.
  uint8_t ctwindow_opps;  // bit 0 opportunistic power save, bits 1-7 CTWindow
  uint8_t num_descriptors;
  p2p_noa_desc noa_descriptors[P2P_MAX_NOA_DESC];
};

// ----- Parsing ----------------------------------------------------------------------------------------------
int ieee80211_p2p_parse(NIC_DEV* osdev, ieee80211_vap* vap, const uint8_t* body, size_t len,
                        ieee80211_p2p_parsed_ie* parsed);
int ieee80211_p2p_parse_ies(NIC_DEV* osdev, ieee80211_vap* vap, const uint8_t* ies, size_t len,
                            ieee80211_p2p_parsed_ie* parsed);
// Pointers into the attribute buffer dangle after this, so copy beforehand whatever must outlive
// the record.
void ieee80211_p2p_parse_free(ieee80211_p2p_parsed_ie* parsed);
int ieee80211_p2p_parse_p2p_ie(ieee80211_vap* vap, const ie_concat_buf* buf, ieee80211_p2p_parsed_ie* parsed);
int ieee80211_p2p_parse_subelement(ieee80211_vap* vap, uint8_t id, const uint8_t* data, uint16_t len,
                                   ieee80211_p2p_parsed_ie* parsed);
// An element body holds at most 255 octets, 251 after OUI and type, so 300 octets of attributes
// arrive as 251 + 49. An attribute may straddle that boundary, which is why the payloads are
// joined before parsing.
ie_concat_buf* ieee802_11_vendor_ie_concat(NIC_DEV* osdev, const uint8_t* ies, size_t len, const uint8_t* oui,
                                           uint8_t oui_type);
void ieee802_11_vendor_ie_concat_free(ie_concat_buf* buf);
int ieee80211_p2p_parse_wps_ie(NIC_DEV* osdev, ieee80211_vap* vap, const uint8_t* ies, size_t len,
                               ieee80211_p2p_parsed_ie* parsed);
// The slots point into buf, so it must stay allocated for as long as wps is read.
int wps_parse_msg(ieee80211_vap* vap, const ie_concat_buf* buf, wps_parsed_msg* wps);
int wps_set_attr(ieee80211_vap* vap, wps_parsed_msg* wps, uint16_t type, const uint8_t* value, uint16_t len);

int ieee80211_parse_p2p_action_frame_type_and_dialog_token(ieee80211_vap* vap, const uint8_t* frame,
                                                            size_t frame_len, uint8_t* subtype, uint8_t* token);
int ieee80211_parse_p2p_vender_specific_action_frame(ieee80211_vap* vap, const uint8_t* frame, size_t frame_len,
                                                     uint8_t* subtype, const uint8_t** body, size_t* body_len,
                                                     uint8_t* token);
int ieee80211_check_p2p_dialog_token(ieee80211_vap* vap, p2p_dialog_token_entry* table, const uint8_t* frame,
                                     uint16_t subtype, uint8_t token);
int ieee80211_p2p_hack_p2p_ie_status_code(ieee80211_vap* vap, uint8_t* ies, size_t len, uint8_t status);
int ieee80211_wps_check_request_type(ieee80211_node* ni);
int wlan_p2p_prot_get_dev_addr_from_ie(ieee80211_vap* vap, const uint8_t* ies, size_t len, uint32_t frame_subtype,
                                       NIC_DEV* osdev, uint8_t* addr_out);

int wlan_p2p_parse_channel_list(ieee80211_vap* vap, const uint8_t* body, size_t len, p2p_chan_list* chan_list,
                                uint8_t* country);
// Both results are pointers, not copies, and the SSID is bounded only by ssid_len: a 15-octet body
// is a 6-octet address and a 9-octet SSID.
int wlan_p2p_parse_group_id(ieee80211_vap* vap, const uint8_t* body, size_t len, const uint8_t** device_address,
                            const uint8_t** ssid, size_t* ssid_len);
// There is no length argument, so the caller must know that body holds 2 + 13 * num_desc octets,
// 28 for two descriptors. The record has room for four.
int ieee80211_p2p_parse_noa(const uint8_t* body, uint8_t num_desc, p2p_noa_info* noa);
// Reads a body of two octets, device capability first and then group capability; with no length
// argument, the caller must have checked the size.
int ieee80211_p2p_parse_capability(const uint8_t* body, uint8_t* dev_capab, uint8_t* group_capab);

// Narrows the radio's channel-switch candidate list to the channels of a Channel List attribute body. Only for a
// list received from the peer of the group being formed; parsing a frame never calls it.
void ieee80211_p2p_restrict_radio_chan_list(ieee80211_radio* ic, const uint8_t* body, size_t len);
