// Device discoverability requests received by the P2P device: the group owner the request names is asked to make
// its client discoverable, and the requester hears whether that worked.
#include <cstring>

#include "umac/mgmt/mgmt_frame.h"
#include "umac/p2p/p2p_prot.h"
#include "umac/p2p/p2p_prot_go.h"
#include "umac/p2p/p2p_prot_rx.h"
#include "umac/p2p/p2pbuf.h"

#define DD_PRINT(prot, ...) IEEE80211_DPRINTF((prot)->vap, P2P_PROT_CAT, __VA_ARGS__)

struct p2p_dev_disc_request {
  ieee80211_p2p_prot* prot;
  uint8_t sa[6];
  ieee80211_p2p_parsed_ie parsed;
  size_t len;
  uint8_t body[];  // from the dialog token on; the parsed pointers point into it
};

namespace {

constexpr uint32_t kFrameMax = 2347;
constexpr uint8_t kStatusFailed = 5;  // unable to accommodate the request

struct dev_disc_resp_tx {
  uint32_t size;
  uint32_t tx_flags;
  uint32_t len;
  uint8_t frame[kFrameMax];
};

void dev_disc_resp_complete(ieee80211_vap* vap, mgmt_buf* /*buf*/, void* /*arg*/, const UCHAR* /*a1*/,
                            const UCHAR* /*a2*/, const UCHAR* /*a3*/, ULONG flags) {
  if (flags == 0) {
    IEEE80211_DPRINTF(vap, P2P_PROT_CAT, "Sussessful - device discoverability frame\n");
  } else {
    IEEE80211_DPRINTF(vap, P2P_PROT_CAT, "Error, tx_flags %x - deivce discoverability frame\n",
                      static_cast<uint32_t>(flags));
  }
}

void free_request(p2p_dev_disc_request* req) {
  ieee80211_p2p_parse_free(&req->parsed);
  ieee80211_osdev_free(req->prot->osdev, req);
}

}  // namespace

NTSTATUS p2p_prot_send_device_discoverability_resp_action_frame(ieee80211_p2p_prot* prot, const uint8_t* da,
                                                                uint8_t token, uint8_t status) {
  auto* rec = static_cast<dev_disc_resp_tx*>(ieee80211_osdev_zalloc(prot->osdev, sizeof(dev_disc_resp_tx)));
  if (rec == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  rec->size = sizeof(*rec);
  p2pbuf b;
  p2pbuf_init(&b, rec->frame, kFrameMax);
  p2pbuf_add_public_action_hdr(&b, 6, token);  // Device Discoverability Response
  uint8_t* len_ptr = p2pbuf_add_ie_hdr(&b);
  p2pbuf_add_status(&b, status);
  p2pbuf_update_ie_hdr(&b, len_ptr, nullptr);
  rec->len = static_cast<uint32_t>(p2pbuf_len(&b));
  ieee80211_vap* vap = prot->vap;
  // The device vap is not connected to anything; it is marked so for this send only.
  const bool mark = (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_CONNECTED) == 0;
  if (mark) InterlockedOr((LONG volatile*)&vap->iv_flags_ext2, (LONG)IEEE80211_FEXT2_VAP_CONNECTED);
  // The send path sends a copy of the frame: the record goes at once. The completion has nothing to release, as it
  // can come after the module was deleted, or never (the vap's deletion drops it).
  const NTSTATUS st = ieee80211_vap_send_action_frame(vap, da, vap->iv_myaddr, nullptr, rec->frame, rec->len,
                                                      dev_disc_resp_complete, nullptr);
  if (mark) InterlockedAnd((LONG volatile*)&vap->iv_flags_ext2, (LONG)~IEEE80211_FEXT2_VAP_CONNECTED);
  ieee80211_osdev_free(prot->osdev, rec);
  if (st != STATUS_SUCCESS) {
    DD_PRINT(prot, "Error=%d from ieee80211_vap_send_action_frame\n", static_cast<int>(st));
    dev_disc_resp_complete(vap, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
  }
  return st;
}

ieee80211_p2p_prot* p2p_dev_disc_req_prot(const p2p_dev_disc_request* req) { return req->prot; }

int p2p_prot_finish_dev_disc_req(p2p_dev_disc_request* req, int failed) {
  p2p_prot_send_device_discoverability_resp_action_frame(req->prot, req->sa, req->parsed.dialog_token,
                                                         failed ? kStatusFailed : 0);
  free_request(req);
  return 0;
}

void p2p_process_dev_disc_req(ieee80211_p2p_prot* prot, ieee80211_p2p_event* /*ev*/, const uint8_t* sa,
                              const uint8_t* body, size_t len) {
  const size_t size = sizeof(p2p_dev_disc_request) + len;
  auto* req = static_cast<p2p_dev_disc_request*>(ieee80211_osdev_zalloc(prot->osdev, static_cast<ULONG>(size)));
  if (req == nullptr) {
    DD_PRINT(prot, "OS_MALLOC failed, size=%d\n", static_cast<int>(size));
    return;
  }
  req->prot = prot;
  memcpy(req->sa, sa, 6);
  req->len = len;
  memcpy(req->body, body, len);
  if (ieee80211_p2p_parse(prot->osdev, prot->vap, req->body, len, &req->parsed) != 0) {
    DD_PRINT(prot, "Invalid frame. Ignored.\n");
    free_request(req);
    return;
  }
  if (req->parsed.device_id == nullptr) {
    DD_PRINT(prot, "No device id. Ignored.\n");
    free_request(req);
    return;
  }
  if (p2p_prot_go_handle_device_discoverability_req(prot->ic, req->parsed.device_id, req) != 0) {
    DD_PRINT(prot, "p2p_go_handle_dev_disc_req failed\n");
    p2p_prot_finish_dev_disc_req(req, 1);
  }
}
