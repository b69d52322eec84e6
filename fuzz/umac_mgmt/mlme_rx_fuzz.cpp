// The station's MLME taking authentication, association and reassociation responses, deauthentication and
// disassociation frames with any body, in every request state (none, join, authentication, association,
// reassociation) and with every peer-association outcome; and the beacons and probe responses of its associated,
// running BSS with any body (announcements, power constraint, HT and VHT operation, DTIM).
// Input: byte 0 configures the world (bit 7: the vap is of the second access-point mode, which takes association
// responses too but keeps no station state); then commands of a tag byte and a length byte followed by that many body
// bytes. Tag bits 0-2: the request the frame meets (0 none, 1 join waiting for its beacon, 2 authentication,
// 3 association, 4 reassociation, 5 a peer-association result arrives, 6 a time-out, 7 the access point's node
// leaves the table); bits 3-4: the
// peer-association state; bits 5-7: the frame (authentication, association response, reassociation response,
// deauthentication, disassociation, none, beacon, probe response).
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_mgmt/fuzz_support.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_table.h"

namespace mlme_rx_fuzz {

void Ignore(void*, ...) {}
// A station's deauthentication slot reads the frame lent with the indication (the body it keeps).
void ReadDeauth(void* vap, const UCHAR* mac, USHORT reason, ULONG) {
  const mgmt_buf* frame = wlan_mlme_indicated_deauth_frame(static_cast<ieee80211_vap*>(vap), mac, reason);
  if (frame == nullptr) return;
  volatile UCHAR sum = 0;
  for (ULONG i = 24; i < frame->length; i++) sum = (UCHAR)(sum + frame->data[i]);
}

const UCHAR kFrames[] = {MGMT_FC0_AUTH, MGMT_FC0_ASSOC_RESP, MGMT_FC0_REASSOC_RESP, MGMT_FC0_DEAUTH,
                         MGMT_FC0_DISASSOC};

void Deliver(mgmtfuzz::World& w, UCHAR fc0, const uint8_t* body, size_t n) {
  mgmt_buf* b = ieee80211_mgmt_rx_buf_alloc(&w.ic, nullptr, (ULONG)(24 + n));
  if (b == nullptr) return;
  UCHAR* f = b->data;
  std::memset(f, 0, 24);
  f[0] = fc0;
  std::memcpy(f + 4, w.vap.iv_myaddr, 6);
  std::memcpy(f + 10, w.peer.ni_macaddr, 6);
  std::memcpy(f + 16, w.peer.ni_macaddr, 6);
  if (n != 0) std::memcpy(f + 24, body, n);
  b->length = (ULONG)(24 + n);
  // The beacon intake needs the receive status; the other routines take none.
  mgmt_rx_status rs{};
  const bool beacon = fc0 == MGMT_FC0_BEACON || fc0 == MGMT_FC0_PROBE_RESP;
  ieee80211_recv_mgmt(&w.peer, b, fc0, beacon ? &rs : nullptr);
  mgmt_buf_free(b);
}

}  // namespace mlme_rx_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mlme_rx_fuzz;
  static const ieee80211_mlme_event_table kTable = [] {
    ieee80211_mlme_event_table t{};
    t.mlme_join_complete_infra = t.mlme_auth_complete = t.mlme_assoc_complete = t.mlme_reassoc_complete = Ignore;
    t.mlme_deauth_complete = t.mlme_disassoc_complete = t.mlme_disassoc_indication = Ignore;
    t.mlme_deauth_indication = ReadDeauth;
    return t;
  }();
  vkfuzz::Input input;
  if (size < 1) return 0;
  {
    auto world = std::make_unique<mgmtfuzz::World>(data[0], (data[0] & 0x80) ? IEEE80211_M_BTAMP : IEEE80211_M_STA);
    mgmtfuzz::World& w = *world;
    ieee80211_vap& vap = w.vap;
    mgmt_stack = mgmt_stack_production;
    if (ieee80211_scan_table_create(&w.ic, &w.ic.ic_scan_table, nullptr) != 0) return 0;  // the beacons' table
    ieee80211_mlme_vdetach(&vap);  // the world attached it as an access point's
    ieee80211_mlme_vattach(&vap);
    vap.iv_bss = &w.peer;
    std::memcpy(w.peer.ni_bssid, w.peer.ni_macaddr, 6);
    w.peer.ni_chan = nullptr;
    ieee80211_vap_register_mlme_events(&vap, &vap, &kTable);
    w.ic.ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
      mgmt_tx_status ts = {0, 0};
      ieee80211_complete_wbuf(static_cast<mgmt_buf*>(wbuf), &ts);
      return 0;
    };
    ieee80211_mlme_priv* mlme = ieee80211_mlme_of(&vap);
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    while (left >= 2 && mlme != nullptr) {
      const UCHAR tag = p[0];
      size_t n = p[1];
      p += 2;
      left -= 2;
      if (n > left) n = left;
      vap.iv_peer_assoc_status = (UCHAR)((tag >> 3) & 3);
      switch (tag & 7) {
        case 0: wlan_mlme_cancel(&vap); break;
        case 1:
          mlme->im_request_type = MLME_REQ_JOIN_INFRA;
          mlme->im_join_state = MLME_JOIN_CONTINUED;
          break;
        case 2: wlan_mlme_auth_request(&vap, 100); break;
        case 3: wlan_mlme_assoc_request(&vap, 100); break;
        case 4: wlan_mlme_reassoc_request(&vap, w.peer.ni_macaddr, 100); break;
        case 5: mlme_sync_callback_locked(&vap); break;
        case 6: mlme_timeout_callback(&vap, MLME_STATUS_TIMEOUT); break;
        default: ieee80211_sta_leave(&w.peer); break;
      }
      const size_t frame = tag >> 5;
      if (frame < sizeof(kFrames)) {
        Deliver(w, kFrames[frame], p, n);
      } else if (frame >= 6) {
        // A beacon or probe response of the BSS the station is associated to and running in.
        w.peer.ni_associd = 1;
        vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
        Deliver(w, frame == 6 ? MGMT_FC0_BEACON : MGMT_FC0_PROBE_RESP, p, n);
      }
      p += n;
      left -= n;
    }
    ieee80211_vap_unregister_mlme_events(&vap, nullptr, &kTable);
    vap.iv_bss = &w.bss;
    ieee80211_scan_table_terminate(&w.ic.ic_scan_table);
  }
  mgmt_stack = mgmt_stack_production;
  if (mgmt_test::MgmtWorld::last_leaked != 0) __builtin_trap();  // a frame was neither delivered nor freed
  return 0;
}
