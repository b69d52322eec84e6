// Firmware statistics: the statistics and estimated-link-speed requests, the statistics event taken apart into the
// radio, vap and node fields the port layer reports, the BSS scan entry's signal refresh, the channel information
// that automatic channel selection scores, estimated link speeds per peer and the firmware's profiling data.
#include <cstdarg>
#include <cstring>

#include "core/adapter.h"
#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_radio.h"
#include "offload/ol_vap.h"
#include "offload/ol_wire.h"
#include "offload/wmi_cmd_builder.h"
#include "offload/wmi_pdev.h"
#include "offload/wmi_vdev.h"
#include "umac/core/acs.h"
#include "umac/core/node.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/scan_entry.h"

namespace {

using ol_wire::kAllOnes;
// The one failure value of both request functions: a null argument, a failed command allocation
// and a failed send all return it, so a caller can't tell them apart.
constexpr ULONG kRefused = 0x3FFFFFF3u;

// The index counts 32-bit words, so Word(r, 7) reads bytes 28 to 31. The copy through memcpy keeps
// the read valid at an unaligned address. There is no length check here, so the caller must know
// that the record holds the word.
ULONG Word(const UCHAR* p, ULONG index) {
  ULONG v;
  std::memcpy(&v, p + 4 * index, 4);
  return v;
}

// Six pairs of hex digits and five colons make 17 characters, and the terminator makes 18, so a
// smaller buffer would cut the text.
VOID StatsMacText(const UCHAR* m, char out[18]) {
  VkSnprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// Slot 13 (firmware statistics) of each miscellaneous table of the vap.
void FwStatsSlot(const ieee80211_misc_event_table* t, void* arg, void*) {
  if (t->misc_fw_stats != nullptr) t->misc_fw_stats(arg);
}
// The scan-entry counterpart of FwStatsSlot: ol_stats_update_bss_entry hands the matched entry
// through as the visit's context. A table that leaves the slot null is passed over.
void ScanEntrySlot(const ieee80211_misc_event_table* t, void* arg, void* entry) {
  if (t->misc_scan_entry_update != nullptr) t->misc_scan_entry_update(arg, entry);
}

// Words 0 to 6 are single values and the 152-byte block starts at byte 28, so the record must hold
// at least 180 bytes. The caller's bounds check covers that before this runs.
VOID PdevRecord(ol_cvn_softc* scn, ULONG index, const UCHAR* r) {
  // The noise floor is a signed 16-bit value in the low half of its word: 0xFFFFFFA1 is cut to
  // 0xFFA1, which is -95.
  scn->chan_nf = (SHORT)(Word(r, 0) & 0xFFFFu);
  scn->mib_tx_frame_count = Word(r, 1);
  scn->mib_rx_frame_count = Word(r, 2);
  scn->mib_rx_clear_count = Word(r, 3);
  scn->mib_cycle_count = Word(r, 4);
  // Words 3 and 4 are stored twice: the MIB pair next to the frame counts, and the channel pair
  // that ol_cvn_get_chan_stats returns. A change to one pair must keep the other in step.
  scn->chan_clr_cnt = Word(r, 3);
  scn->chan_cycle_cnt = Word(r, 4);
  scn->chan_phy_err_cnt = Word(r, 5);
  scn->chan_tx_pwr = Word(r, 6);
  OL_LOG("index:%d, tx_frame_count:%d, rx_frame_count:%d, rx_clear_count:%d, cycle_count:%d, chan_clr_cnt:%d, "
         "phy_err_cnt:%d, chan_nf:%d, chan_tx_pwr:%d\n",
         index, scn->mib_tx_frame_count, scn->mib_rx_frame_count, scn->mib_rx_clear_count, scn->mib_cycle_count,
         scn->chan_clr_cnt, scn->chan_phy_err_cnt, scn->chan_nf, scn->chan_tx_pwr);
  // The vap walk passes the address of this local to ol_stats_set_bss_tx_power, which reads it as
  // a ULONG and copies the power to each vap's BSS node.
  ULONG power = scn->chan_tx_pwr;
  wlan_iterate_vap_list(&scn->radio, (ieee80211_vap_iter_fn)ol_stats_set_bss_tx_power, &power);
  std::memcpy(scn->pdev_txrx_stats, r + 28, sizeof(scn->pdev_txrx_stats));
}

VOID VdevRecord(ol_cvn_softc* scn, ULONG index, const UCHAR* r) {
  // The record goes into the 802.11 core's vap and its notifications: only a vap still one of the radio's vaps.
  ol_vap_ref ref(scn, Word(r, 0), true);
  ieee80211_vap* vap = ref.vap();
  if (vap == nullptr) return;
  ieee80211_vap_fw_stats& s = vap->iv_fw_stats;
  // Only the low byte of the word is kept, as a signed value: 0xFFFFFFC4 becomes -60. Both values
  // must be stored before the scan-table walk below, because ol_stats_update_bss_entry reads
  // rssi[0] from the vap.
  s.rssi[0] = (CHAR)Word(r, 1);
  s.rssi[1] = (CHAR)Word(r, 2);
  // Only a ready station vap passes its signal on to its BSS node and the scan table. Other vaps
  // still get the counters below.
  if (vap->iv_opmode == IEEE80211_M_STA && ieee80211_vap_ready_is_set(vap)) {
    if (ieee80211_node* bss = ieee80211_ref_bss_node(vap); bss != nullptr) {
      const UCHAR* m = bss->ni_macaddr;
      OL_LOG("index:%d, rssi:%d, mac address:%02x.%02x.%02x.%02x.%02x.%02x", index, s.rssi[0], m[0], m[1], m[2], m[3],
             m[4], m[5]);
      ol_cvn_node(bss)->an_rssi = s.rssi[0];
      ol_cvn_node(bss)->an_data_rssi = s.rssi[1];
      PVOID table = wlan_candidate_list_get_scan_table(vap);
      // The walk can already notify the vap's tables about the scan entry, at a time when the
      // frame counters below still hold the previous event's values.
      if (table != nullptr) ieee80211_scan_table_iterate(table, ol_stats_update_bss_entry, vap);
      ieee80211_free_node(bss);
    }
  }
  // Three groups of four words: 3 to 6, 8 to 11 and 12 to 15. Word 7, between the first two, is
  // the receive count stored after the loop.
  for (ULONG i = 0; i < 4; i++) {
    s.tx_frames[i] = Word(r, 3 + i);
    s.multi_retry[i] = Word(r, 8 + i);
    s.failed[i] = Word(r, 12 + i);
  }
  s.rx_frames = Word(r, 7);
  s.rts_fail = Word(r, 16);
  s.rts_success = Word(r, 17);
  s.word18 = Word(r, 18);
  s.fcs_error = Word(r, 19);
  s.ack_fail = Word(r, 20);
  // The two blocks take words 21 to 30 and 31 to 40, so the record must be at least 41 words, 164
  // bytes, long.
  for (ULONG i = 0; i < 10; i++) {
    s.block_a[i] = Word(r, 21 + i);
    s.block_b[i] = Word(r, 31 + i);
  }
  // Notified last, so that a handler reading iv_fw_stats finds the whole record in place.
  ieee80211_vap_visit_misc_tables(vap, FwStatsSlot, nullptr);
}

// The record starts with the peer's address, and a peer without a node is skipped. Peer records
// are handled after the vdev records, so if both name the same BSS node, the an_data_rssi written
// here replaces the one from VdevRecord.
VOID PeerRecord(ol_cvn_softc* scn, ULONG index, const UCHAR* r) {
  UCHAR mac[IEEE80211_ADDR_LEN];
  std::memcpy(mac, r, IEEE80211_ADDR_LEN);
  ieee80211_node* ni = ieee80211_find_node(&scn->radio.ic_sta, mac);
  if (ni == nullptr) return;
  cvn_node* an = ol_cvn_node(ni);
  an->an_ni_rx_rate = Word(r, 4);
  an->an_ni_tx_rate = Word(r, 3);
  an->an_data_rssi = (CHAR)Word(r, 2);
  OL_LOG("index:%d, an_ni_rx_rate:%d, an_ni_tx_rate:%d, ni_data_rssi:%d\n", index, an->an_ni_rx_rate,
         an->an_ni_tx_rate, an->an_data_rssi);
  // Gives back the reference taken by ieee80211_find_node; each path that found a node must reach
  // this.
  ieee80211_free_node(ni);
}

}  // namespace

// ----- Slots and registrations ----------------------------------------------------------------------------------------

namespace {
// The radio's channel-statistics slot: (radio, current channel, clear count, cycle count, PHY error count).
void ChanStatsSlot(ieee80211_radio* ic, ieee80211_channel*, PVOID a, PVOID b, PVOID c) {
  // The values go through a local array because each of the three output pointers may be null and
  // is then left out.
  ULONG out[3];
  ol_cvn_get_chan_stats(ic, out);
  if (a != nullptr) std::memcpy(a, &out[0], 4);
  if (b != nullptr) std::memcpy(b, &out[1], 4);
  if (c != nullptr) std::memcpy(c, &out[2], 4);
}
LONG_PTR RequestStatsSlot(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  // The slot is variadic, so the compiler checks nothing: callers must pass exactly these three
  // pointers in this order, and an absent one as a null pointer, not as a plain integer 0.
  auto* id = va_arg(ap, const ULONG*);
  auto* vap = va_arg(ap, ieee80211_vap*);
  auto* mac = va_arg(ap, const UCHAR*);
  va_end(ap);
  return (LONG_PTR)ol_cvn_request_stats((ieee80211_radio*)ic, id, vap, mac);
}
LONG_PTR RequestLinkSpeedSlot(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  // The address is the single variadic argument. The callee refuses a null one.
  auto* mac = va_arg(ap, const UCHAR*);
  va_end(ap);
  return (LONG_PTR)ol_cvn_request_estimated_linkspeed((ieee80211_radio*)ic, mac);
}
}  // namespace

// Needs the WMI handle and a filled service bitmap, because the bitmap is read once here to decide
// on link-speed support.
VOID ol_cvn_stats_attach(ol_cvn_softc* scn) {
  ieee80211_radio* ic = &scn->radio;
  ic->ic_get_channel_stats = ChanStatsSlot;
  ic->ic_request_stats = RequestStatsSlot;
  ic->ic_acs_scan_hook = ieee80211_stub<ieee80211_op_acs_scan>::nothing;
  if (WMI_SERVICE_IS_SET(scn->wmi_service_bitmap, WMI_SERVICE_ESTIMATE_LINKSPEED)) {
    ic->ic_request_estimated_linkspeed = RequestLinkSpeedSlot;
    wmi_unified_register_event_handler(scn->wmi_handle, WMI_PEER_ESTIMATED_LINKSPEED_EVENTID,
                                       wmi_unified_peer_estimated_linkspeed_handler, nullptr);
    OL_LOG("%s:WMI_SERVICE_ESTIMATE_LINKSPEED supported\n", "ol_cvn_stats_attach");
  } else {
    // A null slot tells callers that the firmware has no link-speed estimate, and the event
    // handler is then not registered either.
    ic->ic_request_estimated_linkspeed = nullptr;
    OL_LOG("%s:WMI_SERVICE_ESTIMATE_LINKSPEED not supported\n", "ol_cvn_stats_attach");
  }
  // Beacon-filter records stay unprinted until this flag is set elsewhere. The statistics handler
  // clears it again after one print.
  scn->bcnflt_print = 0;
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_UPDATE_STATS_EVENTID, wmi_unified_update_stats_event_handler,
                                     nullptr);
}

// The slots are cleared first, so no new request enters through them, then the statistics handler
// is removed, and only then are the update periods set to 0.
VOID ol_cvn_stats_detach(ol_cvn_softc* scn) {
  ieee80211_radio* ic = &scn->radio;
  ic->ic_get_channel_stats = nullptr;
  ic->ic_request_stats = nullptr;
  ic->ic_request_estimated_linkspeed = nullptr;
  wmi_unified_unregister_event_handler(scn->wmi_handle, WMI_UPDATE_STATS_EVENTID);
  // A paused target is sent no more commands, so the periods are written only while the flag is
  // zero. The acquire load pairs with a flag that another thread sets.
  if (__atomic_load_n(&scn->target_paused, __ATOMIC_ACQUIRE) == 0) {  // set on the completion thread
    wmi_unified_pdev_set_param(scn->wmi_handle, WMI_PDEV_PARAM_PDEV_STATS_UPDATE_PERIOD, 0);
    wmi_unified_pdev_set_param(scn->wmi_handle, WMI_PDEV_PARAM_VDEV_STATS_UPDATE_PERIOD, 0);
    wmi_unified_pdev_set_param(scn->wmi_handle, WMI_PDEV_PARAM_PEER_STATS_UPDATE_PERIOD, 0);
  }
}

// Separate from ol_cvn_stats_attach: without this call the channel information never reaches the
// handler that feeds automatic channel selection.
VOID ol_cvn_chan_info_attach(ol_cvn_softc* scn) {
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_CHAN_INFO_EVENTID, wmi_unified_chan_info_event_handler,
                                     nullptr);
}

// ----- Requests -------------------------------------------------------------------------------------------------------

ULONG ol_cvn_request_stats(ieee80211_radio* ic, const ULONG* stats_id, ieee80211_vap* vap, const UCHAR* peer) {
  // Only sends the request: a return of 0 means that the send succeeded, and the numbers arrive
  // later with the statistics event.
  const char* fn = "ol_cvn_request_stats";
  if (ic == nullptr) {
    OL_LOG("%s:ic is freed\n", fn);
    return kRefused;
  }
  if (vap == nullptr) {
    OL_LOG("%s:vap is freed\n", fn);
    return kRefused;
  }
  // 20 bytes: a 4-byte TLV header and four words. The header's own length field leaves itself out,
  // hence the 16 below. The cast to the softc works because the radio is its first member.
  WmiCmd cmd(((ol_cvn_softc*)ic)->wmi_handle, 20);
  if (!cmd.ok()) {
    OL_LOG("%s:wmi_buf_alloc failed\n", fn);
    return kRefused;
  }
  // Without a peer the command carries an all-zero address, and without a stats_id pointer the id
  // is 0; neither is an error.
  static const UCHAR kNone[IEEE80211_ADDR_LEN] = {};
  const UCHAR* mac = peer != nullptr ? peer : kNone;
  ULONG words[2];
  wmi_mac_to_words(mac, words);
  const ULONG id = stats_id != nullptr ? *stats_id : 0;
  cmd.Put(0, WMITLV_SET_HDR(0x8F, 16));
  cmd.Put(4, id);
  cmd.Put(8, ol_cvn_vap(vap)->vdev_id);
  cmd.Put(12, words[0]);
  cmd.Put(16, words[1]);
  char text[18];
  StatsMacText(mac, text);
  OL_LOG("%s: stats_id=%d, vdev_id=%d, peer_macaddr=%s\n", fn, id, ol_cvn_vap(vap)->vdev_id, text);
  return cmd.Send(WMI_REQUEST_STATS_CMDID) != 0 ? kRefused : 0;
}

ULONG ol_cvn_request_estimated_linkspeed(ieee80211_radio* ic, const UCHAR* peer) {
  const char* fn = "ol_cvn_request_estimated_linkspeed";
  if (ic == nullptr || peer == nullptr) return kRefused;
  // 12 bytes: the 4-byte header and the address in two words, so the header states a length of 8.
  WmiCmd cmd(((ol_cvn_softc*)ic)->wmi_handle, 12);
  if (!cmd.ok()) {
    OL_LOG("%s:wmi_buf_alloc failed\n", fn);
    return kRefused;
  }
  ULONG words[2];
  wmi_mac_to_words(peer, words);
  cmd.Put(0, WMITLV_SET_HDR(0x106, 8));
  cmd.Put(4, words[0]);
  cmd.Put(8, words[1]);
  char text[18];
  StatsMacText(peer, text);
  OL_LOG("%s: peer_macaddr=%s\n", fn, text);
  return cmd.Send(WMI_PEER_GET_ESTIMATED_LINKSPEED_CMDID) != 0 ? kRefused : 0;
}

// Copies what the last radio record left in the softc and asks the firmware for nothing, so the
// values are as old as the last statistics event.
VOID ol_cvn_get_chan_stats(ieee80211_radio* ic, ULONG out[3]) {
  const auto* scn = (const ol_cvn_softc*)ic;
  out[0] = scn->chan_clr_cnt;
  out[1] = scn->chan_cycle_cnt;
  out[2] = scn->chan_phy_err_cnt;
}

// ----- Events ---------------------------------------------------------------------------------------------------------

int wmi_unified_update_stats_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("Get NULL point message from FW\n");
    return (int)kAllOnes;
  }
  const UCHAR* fixed = (const UCHAR*)params[0].data;
  // Word 0 is the TLV header. The four counts come from the firmware and are not trusted as they
  // stand: each record must still pass the bounds check in take.
  const ULONG num_pdev = Word(fixed, 2), num_vdev = Word(fixed, 3), num_peer = Word(fixed, 4),
              num_bcnflt = Word(fixed, 5);
  OL_LOG("%s: ev->num_pdev_stats:%d, ev->num_vdev_stats:%d, ev->num_peer_stats:%d, ev->num_bcnflt_stats:%d\n",
         "wmi_unified_update_stats_event_handler", num_pdev, num_vdev, num_peer, num_bcnflt);
  PADAPTER adapter = scn->sc_osdev != nullptr ? scn->sc_osdev->Adapter : nullptr;
  // The port-free guard of the scan events: a port's free waits for this delivery, and the records of the vdev
  // of a port being freed meanwhile are skipped.
  const ULONG discarded = adapter != nullptr ? MpPortFreeGuardEnter(adapter) : 0u;
  if (discarded != 0) OL_LOG("default station/go/gc port free is onging\n");
  const UCHAR* data = (const UCHAR*)params[1].data;
  // Here the count of the second parameter is a length in bytes. A missing array gives size 0, so
  // each take returns null and the guard is still left properly.
  const ULONG size = data != nullptr ? params[1].count : 0;
  ULONG at = 0;
  // Each record is taken only while the byte array still holds all of it.
  auto take = [&](ULONG bytes) -> const UCHAR* {
    // Comparing with the space left, instead of adding to the offset, can't overflow. With size
    // 100 and offset 60, a request for 50 bytes exceeds the remaining 40 and gives null, and the
    // offset stays at 60.
    if (at > size || bytes > size - at) return nullptr;
    const UCHAR* r = data + at;
    at += bytes;
    return r;
  };
  // The records lie back to back in the order radio, vdev, peer, beacon filter, so the loops must
  // keep this order. A count larger than the data ends its loop at the first record that doesn't
  // fit.
  for (ULONG i = 0; i < num_pdev; i++) {
    const UCHAR* r = take(OL_STATS_PDEV_RECORD_BYTES);
    if (r == nullptr) break;
    PdevRecord(scn, i, r);
  }
  for (ULONG i = 0; i < num_vdev; i++) {
    const UCHAR* r = take(OL_STATS_VDEV_RECORD_BYTES);
    if (r == nullptr) break;
    if (MpPortFreeGuardHolds(discarded, Word(r, 0))) {
      OL_LOG("discard statistic info for vdev %x\n", Word(r, 0));
      // The offset has already moved past this record, so skipping it leaves the next one
      // correctly aligned in the array.
      continue;
    }
    VdevRecord(scn, i, r);
  }
  for (ULONG i = 0; i < num_peer; i++) {
    const UCHAR* r = take(OL_STATS_PEER_RECORD_BYTES);
    if (r == nullptr) break;
    PeerRecord(scn, i, r);
  }
  // However many beacon-filter records are announced, only the first is looked at. They come last,
  // so nothing after them depends on the offset.
  if (num_bcnflt != 0) {
    const UCHAR* r = take(OL_STATS_BCNFLT_RECORD_BYTES);
    if (r != nullptr && scn->bcnflt_print) {
      OL_LOG("vdev_id: %d, bss_bcnsdelivered: %d, bss_bcnsdropped: %d\n", Word(r, 3), Word(r, 5), Word(r, 4));
      scn->bcnflt_print = 0;
    }
  }
  // Pairs with the enter above. An early return between the two would leave the guard held, which
  // is why the loops break instead.
  if (adapter != nullptr) MpPortFreeGuardLeave(adapter);
  return 0;
}

// Called for the entries of the scan table from VdevRecord, with the vap as argument. An entry
// counts as the BSS's own when its address equals that of the BSS node; the others are left
// unchanged.
int ol_stats_update_bss_entry(PVOID arg, ieee80211_scan_entry* entry) {
  auto* vap = (ieee80211_vap*)arg;
  auto* scn = (ol_cvn_softc*)vap->iv_ic;
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) return 0;
  if (ieee80211_scan_entry_macaddr_equal(entry, bss->ni_macaddr)) {
    ieee80211_scan_entry_set_avg_rssi(entry, vap->iv_fw_stats.rssi[0]);
    // Notifies on every n-th matching update: with an interval of 3 the counter goes 1, 2, 3, then
    // the tables are visited and it restarts at 0. An interval of 0 turns the notification off and
    // leaves the counter alone.
    if (scn->stats_report_interval != 0 && ++vap->iv_stats_report_count >= scn->stats_report_interval) {
      vap->iv_stats_report_count = 0;
      ieee80211_vap_visit_misc_tables(vap, ScanEntrySlot, entry);
    }
  }
  ieee80211_free_node(bss);
  return 0;
}

// The argument points to the ULONG that PdevRecord holds during its walk. A vap without a BSS node
// is skipped.
VOID ol_stats_set_bss_tx_power(PVOID tx_power, ieee80211_vap* vap) {
  if (ieee80211_node* bss = ieee80211_ref_bss_node(vap); bss != nullptr) {
    ol_cvn_node(bss)->an_txpower = *(const ULONG*)tx_power;
    ieee80211_free_node(bss);
  }
}

int wmi_unified_peer_estimated_linkspeed_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("Get NULL point message from FW\n");
    return 0;
  }
  const UCHAR* fixed = (const UCHAR*)params[0].data;
  // Word 0 is the header, words 1 and 2 hold the peer's address, starting at byte 4, and word 3 is
  // the speed, logged as kbps.
  const ULONG speed = Word(fixed, 3);
  char text[18];
  StatsMacText(fixed + 4, text);
  OL_LOG("%s:peer=%s %d kbps\n", "wmi_unified_peer_estimated_linkspeed_handler", text, speed);
  ieee80211_node* ni = ieee80211_find_node(&scn->radio.ic_sta, fixed + 4);
  if (ni == nullptr) return 0;
  // Stored before the visit below, so that the handlers find the new speed. They are called
  // through the same slot as for vdev statistics.
  ol_cvn_node(ni)->an_linkspeed = speed;
  if (ni->ni_vap != nullptr) ieee80211_vap_visit_misc_tables(ni->ni_vap, FwStatsSlot, nullptr);
  ieee80211_free_node(ni);
  return 0;
}

int wmi_unified_chan_info_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  const char* fn = "wmi_unified_chan_info_event_handler";
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("%s: Invalid buffer pointer: %p\n", fn, (PVOID)params);
    return 1;
  }
  const UCHAR* fixed = (const UCHAR*)params[0].data;
  const ULONG error = Word(fixed, 1);
  // A reported error ends the event with 0, as if handled, and channel selection keeps what it
  // had; only a missing buffer returns 1.
  if (error != 0) {
    OL_LOG("Err code: %d, Failed to read stats from target \n", error);
    return 0;
  }
  const ULONG chan = ol_cvn_freq_to_chan(&scn->radio, Word(fixed, 2));
  const ULONG flags = Word(fixed, 3) & 0xFFu;
  // Cut to a signed 16-bit value, as in PdevRecord.
  const SHORT nf = (SHORT)(Word(fixed, 4) & 0xFFFFu);
  const ieee80211_chan_stats stats = {Word(fixed, 5), Word(fixed, 6)};
  OL_LOG("%s: ieee_chan: %d, flags: 0x%x, chan_nf: %d", fn, chan, flags, nf);
  OL_LOG("%s: chan_stats.chan_clr_cnt: %d, chan_stats.cycle_cnt: %d", fn, stats.chan_clr_cnt, stats.cycle_cnt);
  ieee80211_acs_stats_update((ieee80211_acs*)scn->radio.ic_acs, flags, chan, nf, &stats);
  return 0;
}

// Only logs the firmware's profiling data; nothing is stored for later use.
int wmi_profile_data_event_handler(ol_cvn_softc*, wmitlv_param_entry* params, ULONG, PVOID) {
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("Get NULL point message from FW\n");
    return (int)kAllOnes;
  }
  const UCHAR* fixed = (const UCHAR*)params[0].data;
  OL_LOG("\n\t PROFILE DATA\n");
  OL_LOG("Profile duration : %d\n", Word(fixed, 1));
  OL_LOG("Tx Msdu Count    : %d\n", Word(fixed, 2));
  OL_LOG("Tx Mpdu Count    : %d\n", Word(fixed, 3));
  OL_LOG("Tx Ppdu Count    : %d\n", Word(fixed, 4));
  OL_LOG("Rx Msdu Count    : %d\n", Word(fixed, 5));
  OL_LOG("Rx Mpdu Count    : %d\n", Word(fixed, 6));
  OL_LOG("Profile ID   Count   Total      Min      Max   hist_intvl  hist[0]   hist[1]   hist[2]\n");
  const UCHAR* p = (const UCHAR*)params[1].data;
  const ULONG count = p != nullptr ? params[1].count : 0;
  ULONG profiles = Word(fixed, 7);
  // Here the parameter's count limits entries, not bytes as in the statistics handler. The
  // firmware's own number is cut down to it, and a missing array gives 0 entries.
  if (profiles > count) profiles = count;
  // An entry is ten words, 40 bytes. Word 0 is left out of the print, and words 1 to 9 fill the
  // nine columns.
  for (ULONG i = 0; i < profiles; i++, p += 40) {
    OL_LOG("%8d   %8d %8d %8d %8d     %8d %8d %8d %8d\n", Word(p, 1), Word(p, 2), Word(p, 3), Word(p, 4), Word(p, 5),
           Word(p, 6), Word(p, 7), Word(p, 8), Word(p, 9));
  }
  OL_LOG("\n");
  return 0;
}
