// Receive-path hooks of the offload layer: what the data path's receive side reports to the 802.11 core, keyed by
// vdev id (Michael failures, receive statistics, data-frame counts, IGMP frames) and the management transmit count.
#include <cstring>

#include "core/log.h"
#include "offload/ol_vap.h"

namespace {

// A Michael failure of a whole frame, or of one joined from its fragments.
constexpr ULONG kErrDefragMic = 0, kErrTkipMic = 4;
constexpr ULONG kErrNone = 255;
constexpr ULONG kTypeData = 2;
constexpr ULONG kRxFrames = 11;
constexpr int kBlockCounters = 21;

ULONGLONG* Block(ol_cvn_softc* scn, ieee80211_vap* vap) {
  return vap->iv_unit < 8 ? scn->vap_rx_stats[vap->iv_unit] : nullptr;
}

void CountBlock(ol_cvn_softc* scn, ieee80211_vap* vap, int counter) {
  ULONGLONG* b = Block(scn, vap);
  if (b != nullptr && counter < kBlockCounters) b[counter]++;
}

}  // namespace

VOID ol_rx_err(ol_cvn_softc* scn, ULONG vdev_id, const UCHAR*, ULONG, ULONG, ULONG err_type, const UCHAR* frame,
               ULONG frame_len) {
  // Both are Michael failures: a forger who sends his guesses in fragments must meet the countermeasures too.
  if (err_type != kErrTkipMic && err_type != kErrDefragMic) return;
  ol_vap_ref ref(scn, vdev_id, true);
  ieee80211_vap* vap = ref.vap();
  // The frame must hold its 802.11 header before the core reads the addresses from it.
  if (vap == nullptr || frame == nullptr || frame_len < 24) return;
  ieee80211_notify_michael_failure(vap, frame, 0);
}

namespace {

void CountRxError(ol_cvn_softc* scn, ieee80211_vap* vap, ULONG err_type, ULONG sec, ULONG is_mcast) {
  if (err_type == 12) {
    CountBlock(scn, vap, 9);
    return;
  }
  ULONGLONG* r = vap->iv_rx_stats[is_mcast ? IEEE80211_RXS_MULTICAST : IEEE80211_RXS_UNICAST];
  const bool tkip = sec == 4 || sec == 5;
  switch (err_type) {
    case kErrNone:
      if (sec != 0) r[12]++;
      r[1]++;
      r[5]++;
      CountBlock(scn, vap, 7);
      if (is_mcast) CountBlock(scn, vap, 8);
      return;
    case 0:
    case 4:
      if (sec == 4) r[17]++;
      break;
    case 1:
      if (sec != 0 && sec != 11) r[13]++;
      if (tkip) r[15]++;
      else if (sec == 6) r[19]++;
      else if (sec == 7) r[22]++;
      break;
    case 3:
      r[13]++;
      if (tkip) r[16]++;
      else if (sec == 6) r[20]++;
      break;
    case 5:
      r[13]++;
      if (sec >= 1 && sec <= 3) r[14]++;
      else if (tkip) r[18]++;
      else if (sec == 6) r[21]++;
      else if (sec == 7) r[23]++;
      break;
    case 7:
      r[13]++;
      break;
    case 8:
      CountBlock(scn, vap, 11);
      break;
    case 11:
      r[10]++;
      break;
    default:
      break;
  }
  r[25]++;
}

}  // namespace

VOID ol_rx_err_stats(ol_cvn_softc* scn, ULONG vdev_id, ULONG err_type, ULONG sec, ULONG is_mcast) {
  if (vdev_id >= OL_VDEV_MAP_COUNT) return;
  // Counted under the softc's lock that finds the vap, which keeps a ready vap in the table and its memory whole
  // while held: one acquisition for every received frame, where a reference taken and dropped costs two and two
  // locked instructions.
  NdisAcquireSpinLock(&scn->scn_lock);
  cvn_vap* cv = scn->vap_by_vdev[vdev_id];
  if (cv != nullptr && cv->ready) CountRxError(scn, &cv->iv, err_type, sec, is_mcast);
  NdisReleaseSpinLock(&scn->scn_lock);
}

VOID ol_rx_update_peer_counters(ieee80211_radio* ic, const UCHAR* wh, ULONG type_code) {
  if (wh == nullptr || type_code != kTypeData) return;
  const UCHAR* ra = wh + 4;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr; v = v->iv_next) {
    if (!ieee80211_is_group(ra)) {
      if (std::memcmp(v->iv_myaddr, ra, IEEE80211_ADDR_LEN) == 0) v->iv_rx_stats[IEEE80211_RXS_UNICAST][kRxFrames]++;
    } else if (v->iv_opmode == IEEE80211_M_STA) {
      v->iv_rx_stats[IEEE80211_RXS_MULTICAST][kRxFrames]++;
    }
  }
  NdisReleaseSpinLock(&ic->ic_vap_lock);
}

VOID ol_rx_node_frame_callback(ol_cvn_softc* scn, ULONG vdev_id, const UCHAR* peer, ULONG, ULONG, ULONG, PVOID frame) {
  ol_vap_ref ref(scn, vdev_id, true);
  ieee80211_vap* vap = ref.vap();
  if (vap == nullptr || peer == nullptr) return;
  ieee80211_node* ni = ieee80211_find_node(&scn->radio.ic_sta, peer);
  if (ni == nullptr) return;
  if (vap->iv_input_igmp != nullptr) vap->iv_input_igmp(vap, ni, frame);
  ieee80211_free_node(ni);
}

VOID ol_cvn_mgmt_tx_status_count(ol_cvn_softc* scn, ULONG vdev_id, ULONG flag) {
  if (flag == 0) return;
  ol_vap_ref ref(scn, vdev_id);
  ieee80211_vap* vap = ref.vap();
  if (vap != nullptr) CountBlock(scn, vap, 17);
}
