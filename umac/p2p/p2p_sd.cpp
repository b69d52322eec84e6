// The two service-discovery frames of the protocol module: GAS Initial Request and Response carrying the P2P
// service TLVs in an ANQP vendor-specific element.
#include <cstring>

#include "umac/p2p/p2p_prot_module.h"
#include "umac/p2p/p2pbuf.h"

#define SD_PRINT(prot, ...) IEEE80211_DPRINTF((prot)->vap, P2P_PROT_CAT, __VA_ARGS__)

namespace {

constexpr uint8_t kPublicAction = 4;
constexpr uint8_t kGasInitialRequest = 10;
constexpr uint8_t kGasInitialResponse = 11;
constexpr uint8_t kAdvProtoElement = 108;

struct p2p_sd_send_record {
  uint32_t size;
  uint32_t body_len;
  uint8_t body[P2P_SD_MAX_BODY];
};

void put_le16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The ANQP vendor-specific element: info id 0xDDDD, length, OUI 50:6F:9A, type 9, update indicator, the TLVs.
// False when it does not fit.
bool add_anqp(uint8_t* body, size_t* at, uint16_t update_indicator, const uint8_t* tlvs, size_t tlv_len) {
  const size_t anqp_len = 4 + 2 + tlv_len;  // OUI and type, update indicator, TLVs
  if (*at + 4 + anqp_len > P2P_SD_MAX_BODY) return false;
  uint8_t* p = body + *at;
  p[0] = 0xDD;
  p[1] = 0xDD;
  put_le16(p + 2, anqp_len);
  p[4] = 0x50;
  p[5] = 0x6F;
  p[6] = 0x9A;
  p[7] = 0x09;
  put_le16(p + 8, update_indicator);
  if (tlv_len != 0) memcpy(p + 10, tlvs, tlv_len);
  *at += 4 + anqp_len;
  return true;
}

// The send path sends a copy of the body: the record goes at once. The completion has nothing to release, as it
// can come after the module was deleted, or never (the vap's deletion drops it).
NTSTATUS send_record(ieee80211_p2p_prot* prot, p2p_sd_send_record* rec, const uint8_t* da, const char* what) {
  NTSTATUS rc = ieee80211_vap_send_action_frame(prot->vap, da, prot->vap->iv_myaddr, da, rec->body, rec->body_len,
                                                p2p_send_sd_action_frame_complete_handler, nullptr);
  ieee80211_osdev_free(prot->osdev, rec);
  if (rc != STATUS_SUCCESS) {
    SD_PRINT(prot, "Error=%d from ieee80211_vap_send_action_frame\n", rc);
    p2p_send_sd_action_frame_complete_handler(prot->vap, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
  }
  IEEE80211_DPRINTF(prot->vap, IEEE80211_MSG_ANY, "%s", what);
  return rc;
}

// A zeroed send record whose body starts with the public action header of the GAS frame; the TLVs' length.
p2p_sd_send_record* new_record(ieee80211_p2p_prot* prot, const uint8_t* tlv_start, const uint8_t* tlv_end,
                               uint8_t action, size_t* tlv_len) {
  *tlv_len = tlv_start != nullptr && tlv_end > tlv_start ? static_cast<size_t>(tlv_end - tlv_start) : 0;
  auto* rec = static_cast<p2p_sd_send_record*>(ieee80211_osdev_zalloc(prot->osdev, sizeof(p2p_sd_send_record)));
  if (rec != nullptr) {
    rec->size = sizeof(*rec);
    rec->body[0] = kPublicAction;
    rec->body[1] = action;
  }
  return rec;
}

}  // namespace

void p2p_send_sd_action_frame_complete_handler(ieee80211_vap* vap, mgmt_buf*, void*, const UCHAR*, const UCHAR*,
                                               const UCHAR*, ULONG flags) {
  if (flags == 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "Sussessful - sd request action frame.\n");
  } else {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "Error, tx_flags %x - sd request action frame\n",
                      static_cast<uint32_t>(flags));
  }
}

NTSTATUS wlan_p2p_send_sd_request_action_frame(ieee80211_p2p_prot* prot, const uint8_t* da, const uint8_t* tlv_start,
                                               const uint8_t* tlv_end) {
  size_t tlv_len = 0;
  p2p_sd_send_record* rec = new_record(prot, tlv_start, tlv_end, kGasInitialRequest, &tlv_len);
  if (rec == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  uint8_t* b = rec->body;
  b[2] = 0;  // dialog token
  b[3] = kAdvProtoElement;
  b[4] = 2;
  b[5] = 0;  // query response info
  b[6] = 0;  // advertisement protocol: ANQP
  size_t at = 9;  // the query request length follows at 7
  if (!add_anqp(b, &at, 0, tlv_start, tlv_len)) {
    ieee80211_osdev_free(prot->osdev, rec);
    return STATUS_INVALID_PARAMETER;
  }
  put_le16(b + 7, at - 9);
  rec->body_len = static_cast<uint32_t>(at);
  return send_record(prot, rec, da, "Sending - sd request frame.\n");
}

NTSTATUS wlan_p2p_send_sd_response_action_frame(ieee80211_p2p_prot* prot, const uint8_t* da, uint8_t dialog_token,
                                                uint16_t status_code, uint16_t comeback_delay,
                                                uint16_t update_indicator, const uint8_t* tlv_start,
                                                const uint8_t* tlv_end) {
  size_t tlv_len = 0;
  p2p_sd_send_record* rec = new_record(prot, tlv_start, tlv_end, kGasInitialResponse, &tlv_len);
  if (rec == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  uint8_t* b = rec->body;
  b[2] = dialog_token;
  put_le16(b + 3, status_code);
  put_le16(b + 5, comeback_delay);
  b[7] = kAdvProtoElement;
  b[8] = 2;
  b[9] = 0x7F;  // query response info
  b[10] = 0;
  size_t at = 13;  // the query response length follows at 11
  if (tlv_len != 0 && !add_anqp(b, &at, update_indicator, tlv_start, tlv_len)) {
    ieee80211_osdev_free(prot->osdev, rec);
    return STATUS_INVALID_PARAMETER;
  }
  put_le16(b + 11, at - 13);
  rec->body_len = static_cast<uint32_t>(at);
  return send_record(prot, rec, da, "Sending - sd response frame.\n");
}
