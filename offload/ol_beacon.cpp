// Beacon offload: the mode chosen at attach (templates the firmware sends itself, or a beacon by reference at every
// software beacon alert), the vaps' beacon and probe-response buffers with their deferred release, the template
// sends, and the beacon-status, probe-response-status, TBTT-offset and notice-of-absence events.
#include <cstdarg>
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "offload/ol_beacon.h"
#include "offload/ol_log.h"
#include "offload/ol_wire.h"
#include "offload/wmi_unified.h"
#include "umac/core/channel.h"

namespace {

// The length of the 802.11 management header. The beacon's 8-byte timestamp follows directly,
// which is where the TBTT-offset handler writes.
constexpr ULONG kHdrLen = 24;
constexpr ULONG kSendBcnHeader = 0x009E0014u;
constexpr ULONG kBcnTmplHeader = 0x0067000Cu;
constexpr ULONG kPrbTmplHeader = 0x00680008u;
constexpr ULONG kBcnPrbInfoHeader = 0x00690008u;
// The stride between one vap's TIM record and the next in the software beacon alert. The handler
// reads words at 4, 8, 28 and 32 and bitmap bytes from 12.
constexpr ULONG kTimRecordBytes = 36;
constexpr ULONG kNoaRecordBytes = 88;
// The TBTT-offset event is read for vdev ids 0 to 15 at most; higher bits of its map are ignored.
constexpr ULONG kTbttOffsets = 16;
constexpr ULONG kExtChanswitch = 0x4000u;       // in the radio's extended flag word: an extended switch runs
constexpr ULONG kExtBeaconUpdatePending = 0x8u;  // in the same word

using namespace ol_wire;

// Returns a reference to the list head itself, so that callers can link and unlink the first entry
// through it.
ol_deferred_buf*& ListOf(cvn_vap* cv, bool beacon) { return beacon ? cv->deferred_beacons : cv->deferred_prb_rsps; }

// The vap of an interface id the host builds beacons for (a vap whose beacons the firmware builds counts as none).
struct BeaconVap {
  // Holds the reference on the vap for as long as the BeaconVap lives, so the pointer from get()
  // must not be used after it leaves scope.
  ol_vap_ref ref;
  BeaconVap(ol_cvn_softc* scn, ULONG vdev_id) : ref(scn, vdev_id) {}
  cvn_vap* get() const { return ref.cv != nullptr && !ref.cv->beacon_offloaded ? ref.cv : nullptr; }
};

// Moves the vap's beacon (or probe-response) buffer to the tail of its deferred list; without memory it stays.
void Defer(cvn_vap* cv, bool beacon) {
  // The entry is allocated before the lock is taken, which keeps the allocator out of the locked
  // section. If that fails the slot is untouched, and callers test the slot again to find out.
  auto* e = (ol_deferred_buf*)MpAllocateMemory(nullptr, sizeof(ol_deferred_buf), OL_SOFTC_TAG, 16,
                                                     __func__, __LINE__, 0);
  if (e == nullptr) {
    OL_LOG("ERROR: yvf_os_mem_alloc failed %s: %d \n", beacon ? "ol_cvn_vap_defer_beacon_buf_free"
                                                               : "ol_cvn_vap_defer_prb_rsp_buf_free", __LINE__);
    return;
  }
  // Buffer, mapping flag and slot change hands in one locked step, so a sender holding the same
  // lock sees either the buffer in its slot or none. Only beacons have a mapping flag; a probe
  // response is listed as unmapped.
  NdisAcquireSpinLock(&cv->beacon_lock);
  mgmt_buf*& slot = beacon ? cv->beacon_buf : cv->prb_rsp_buf;
  e->buf = slot;
  e->mapped = beacon ? cv->beacon_mapped : 0;
  if (beacon) cv->beacon_mapped = 0;
  e->next = nullptr;
  ol_deferred_buf** tail = &ListOf(cv, beacon);
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = e;
  // The empty slot tells ol_cvn_beacon_alloc that it may build a new buffer.
  slot = nullptr;
  NdisReleaseSpinLock(&cv->beacon_lock);
}

// Completes every deferred buffer of one list toward the stack, outside the lock.
void ReleaseList(cvn_vap* cv, bool beacon) {
  for (;;) {
    // Each turn takes one entry off the head under the lock and finishes it after the unlock, so
    // entries added meanwhile are picked up too. Completion hands the buffer to the stack, which
    // must not happen with the beacon lock held.
    NdisAcquireSpinLock(&cv->beacon_lock);
    ol_deferred_buf* e = ListOf(cv, beacon);
    if (e != nullptr) ListOf(cv, beacon) = e->next;
    NdisReleaseSpinLock(&cv->beacon_lock);
    if (e == nullptr) return;
    // An entry can carry no buffer: callers test the slot before Defer takes the lock, and it may
    // have been emptied in between. Such an entry is simply freed.
    if (e->buf != nullptr) {
      mgmt_tx_status ts = {0, 0};
      ieee80211_complete_wbuf(e->buf, &ts);
    }
    MpFreeMemory(e);
  }
}

}  // namespace

// ----- Buffers --------------------------------------------------------------------------------------------------------

VOID ol_cvn_beacon_alloc(ol_cvn_softc* scn, ULONG vdev_id) {
  // Gives the vap fresh beacon and probe-response buffers, moving the old ones to the deferred
  // lists, where they wait for ol_cvn_beacon_free. It uses the plain reference instead of
  // BeaconVap so that an offloaded vap can be logged apart from an unknown id. If building fails
  // the slot stays null, and the send paths test for that.
  ol_vap_ref ref(scn, vdev_id);
  cvn_vap* cv = ref.cv;
  if (cv == nullptr) return;
  if (cv->beacon_offloaded) {
    OL_LOG("Beacon processing offloaded to the firmware\n");
    return;
  }
  // The node reference lasts across both builds and is dropped at the end. Without a node nothing
  // is touched, and the old buffers stay in use.
  ieee80211_node* bss = ieee80211_ref_bss_node(&cv->iv);
  if (bss == nullptr) return;
  // A buffer that could not be deferred (no memory for its entry) stays the vap's: replacing it would lose it.
  if (cv->beacon_buf != nullptr) Defer(cv, true);
  // True when there was no buffer or Defer emptied the slot. The build runs without the lock; only
  // the store of the result and the reset of beacon_sent are locked, so a template update sees the
  // two change together.
  if (cv->beacon_buf == nullptr) {
    mgmt_buf* b = ieee80211_beacon_alloc(bss, &cv->beacon_offsets);
    if (b == nullptr) OL_LOG("ERROR ieee80211_beacon_alloc failed in %s:%d\n", "ol_cvn_beacon_alloc", __LINE__);
    NdisAcquireSpinLock(&cv->beacon_lock);
    cv->beacon_buf = b;
    cv->beacon_sent = 0;  // a beacon of the old template counts nothing down in the new one
    NdisReleaseSpinLock(&cv->beacon_lock);
  }
  if (cv->prb_rsp_buf != nullptr) {
    OL_LOG("%s: BCN_BUF_DBG Probe reponse buffer %p for node %p already allocated!\n", "ol_cvn_beacon_alloc",
           (void*)cv->prb_rsp_buf, (void*)bss);
    Defer(cv, false);
  }
  // Same rule as for the beacon: the old probe response must have left the slot before a new one
  // is built.
  if (cv->prb_rsp_buf == nullptr) {
    mgmt_buf* p = ieee80211_prob_resp_alloc(bss);
    if (p == nullptr) OL_LOG("ERROR ieee80211_prob_resp_alloc failed in %s:%d\n", "ol_cvn_beacon_alloc", __LINE__);
    NdisAcquireSpinLock(&cv->beacon_lock);
    cv->prb_rsp_buf = p;
    NdisReleaseSpinLock(&cv->beacon_lock);
  }
  ieee80211_free_node(bss);
}

VOID ol_cvn_beacon_vap_free(ieee80211_vap* vap) {
  cvn_vap* cv = ol_cvn_vap(vap);
  if (cv->beacon_offloaded) {
    OL_LOG("Beacon processing offloaded to the firmware\n");
    return;
  }
  // Only moves the beacon to the deferred list. It is completed later by ol_cvn_beacon_free, since
  // the firmware may still hold the last one sent.
  if (cv->beacon_buf != nullptr) Defer(cv, true);
}

// Completes what earlier calls deferred. The probe response is moved to its list first and so goes
// in the same call, while a beacon still in its slot is not touched; ol_cvn_beacon_vap_free has to
// move it beforehand.
VOID ol_cvn_beacon_free(ol_cvn_softc* scn, ULONG vdev_id) {
  BeaconVap v(scn, vdev_id);
  cvn_vap* cv = v.get();
  if (cv == nullptr) return;
  if (cv->prb_rsp_buf != nullptr) Defer(cv, false);
  ReleaseList(cv, true);
  ReleaseList(cv, false);
  // Nodes leave on other threads and count down under the vap's lock.
  NdisAcquireSpinLock(&cv->iv.iv_lock);
  // Copied under the lock and logged after the unlock, which keeps the logging out of the locked
  // section.
  const LONG node_count = (LONG)cv->iv.iv_node_count;
  NdisReleaseSpinLock(&cv->iv.iv_lock);
  OL_LOG("%s:,vap=0x%x, nodecount=%d\n", "ol_cvn_beacon_free", (void*)cv, node_count);
}

PUCHAR ol_cvn_get_bcn_header(ol_cvn_softc* scn, ULONG vdev_id) {
  BeaconVap v(scn, vdev_id);
  cvn_vap* cv = v.get();
  if (cv == nullptr || cv->beacon_buf == nullptr) {
    OL_LOG("%s: Invalid buffer pointer\n", "ol_cvn_get_bcn_header");
    return nullptr;
  }
  return cv->beacon_buf->data;
}

// ----- Beacon by reference (software beacon alert) ---------------------------------------------------------------------

ULONG ol_cvn_dtim_flag(const UCHAR* tim) {
  // The TIM element starts with id and length, then the DTIM count at byte 2, the period at 3 and
  // the bitmap control at 4. A non-zero count means this is no DTIM beacon, so 0. At count 0 the
  // result is 1, or 3 if the lowest control bit announces group traffic.
  if (tim == nullptr || tim[2] != 0) return 0;
  return (tim[4] & 0x01) ? 3u : 1u;
}

// Sends the firmware the beacon's DMA address and not its bytes, so the buffer has to stay in
// place after the call. The caller holds the beacon lock and has checked that there is a buffer.
// The result is that of the WMI send, or all ones when no command buffer could be had.
ULONG wmi_unified_beacon_send(ol_cvn_softc* scn, cvn_vap* cv) {
  const char* fn = "wmi_unified_beacon_send";
  mgmt_buf* b = cv->beacon_buf;
  const ULONG len = b->length;
  USHORT fc;
  // Copied with memcpy, so the frame's bytes need no particular alignment.
  std::memcpy(&fc, b->data, 2);
  const ULONG dtim = ol_cvn_dtim_flag(cv->beacon_offsets.bo_tim);
  const ULONG frag = mgmt_buf_dma_address(b);
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, 24);
  if (buf == nullptr) {
    OL_LOG("%s: wmi_buf_alloc failed\n", fn);
    return 0xFFFFFFFFu;
  }
  Put(buf->data, kSendBcnHeader);
  Put(buf->data + 4, cv->vdev_id);
  Put(buf->data + 8, len);
  Put(buf->data + 12, frag);
  Put(buf->data + 16, fc);
  Put(buf->data + 20, dtim);
  OL_LOG("%s: vdev_id=%d, bcn_len=%d, frame_ctrl=%d, dtim_flag=%d, frag_ptr=%d\n", fn, cv->vdev_id, len, fc, dtim,
         frag);
  return wmi_unified_cmd_send(scn->wmi_handle, buf, 24, WMI_PDEV_SEND_BCN_CMDID);
}

// Handles one alert, which may name several vaps: for each bit in the map it takes over the
// firmware's TIM, updates the beacon and sends it by reference. An unknown vap or one without a
// beacon ends the whole event with -1, leaving the higher ids unserved. Registered only when
// template offload is off.
int ol_cvn_beacon_swba_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  const char* fn = "ol_cvn_beacon_swba_handler";
  if (params == nullptr || params[0].data == nullptr) return 1;
  const ULONG map = Get((const UCHAR*)params[0].data + 4);
  const UCHAR* tims = (const UCHAR*)params[1].data;
  // A missing array counts as zero records, so the index tests below also cover the null pointer.
  const ULONG ntims = tims != nullptr ? params[1].count : 0;
  const UCHAR* noas = (const UCHAR*)params[2].data;
  const ULONG nnoas = noas != nullptr ? params[2].count : 0;
  // Indexes the records, which are packed in the order of the set bits and not by vdev id. A map
  // of 0x5 names vdevs 0 and 2: vdev 0 uses record 0, vdev 2 record 1.
  ULONG k = 0;
  for (ULONG i = 0; i < 32; i++) {
    if (!(map & (1u << i))) continue;
    OL_LOG("%s: if_id:%d", fn, i);
    BeaconVap v(scn, i);
    cvn_vap* cv = v.get();
    if (cv == nullptr) return -1;
    ieee80211_vap* vap = &cv->iv;
    const UCHAR* tim = k < ntims ? tims + kTimRecordBytes * k : nullptr;
    const ULONG changed = tim != nullptr ? Get(tim + 28) : 0;
    OL_LOG("%s: TIM bitmap index, i:%d, tim_info->tim_changed:%d", fn, i, changed);
    if (cv->tim_bitmap != nullptr && changed) {
      const ULONG tim_len = Get(tim + 4) & 0xFFFF;
      vap->iv_tim_len = tim_len;
      // Bounded twice: by the 16 bytes in the record and by the vap's own bitmap. A reported
      // length of 20 with a vap bitmap of 12 copies 12 bytes.
      const ULONG copy = tim_len < 16 ? tim_len : 16;  // the record carries 16 bitmap bytes
      std::memcpy(cv->tim_bitmap, tim + 12, copy < cv->tim_len ? copy : cv->tim_len);
      vap->iv_ps_pending = (USHORT)Get(tim + 32);
      OL_LOG("vap->iv_tim_len:%d, vap->iv_ps_pending:%d", vap->iv_tim_len, vap->iv_ps_pending);
      // Set after the bitmap, length and pending count are in place; it marks that the TIM has new
      // contents.
      vap->iv_tim_changed = 1;
    }
    if (cv->beacon_buf == nullptr) {
      OL_LOG("beacon buffer av_wbuf is NULL - Ignoring SWBA event \n");
      return -1;
    }
    ieee80211_node* bss = ieee80211_ref_bss_node(vap);
    // Covers the notice-of-absence schedule, the rebuild and the send together, so the buffer
    // can't be deferred or rewritten in the middle.
    NdisAcquireSpinLock(&cv->beacon_lock);
    const UCHAR* noa = k < nnoas ? noas + kNoaRecordBytes * k : nullptr;
    if ((vap->iv_create_flags & IEEE80211_P2PGO_VAP) && noa != nullptr && (Get(noa + 4) & 0x1)) {
      ol_cvn_p2p_go_noa_schedule(vap, noa, kNoaRecordBytes);
    }
    const ULONG mcast = tim != nullptr ? Get(tim + 8) : 0;
    // The buffer is tested again because the check above ran without the lock and Defer may have
    // emptied the slot since. A failed update sends nothing, but the vap's record still counts as
    // used.
    if (bss != nullptr && cv->beacon_buf != nullptr &&
        ieee80211_beacon_update(bss, &cv->beacon_offsets, cv->beacon_buf, (int)mcast) != -1) {
      cv->beacon_mapped = 0;  // the last send's mapping ends before the refresh is sent again
      wmi_unified_beacon_send(scn, cv);
      cv->beacon_mapped = 1;
    }
    NdisReleaseSpinLock(&cv->beacon_lock);
    if (bss != nullptr) ieee80211_free_node(bss);
    k++;
  }
  return 0;
}

// ----- Templates ------------------------------------------------------------------------------------------------------

namespace {

void SendBeaconTemplate(ol_cvn_softc* scn, cvn_vap* cv, ULONG extra_len) {
  const char* fn = "wmi_unified_bcn_tmpl_send";
  mgmt_buf* b = cv->beacon_buf;
  const ULONG len = b->length;
  // Byte arrays in the message are filled up to a multiple of four: a beacon of 301 bytes takes
  // 304. The real length travels separately in the word at 12.
  const ULONG padded = (len + 3) & ~3u;
  // extra_len is only added for this test and the log; it is not part of what is sent. With a
  // limit of 512, a beacon of 500 bytes passes with 10 extra and is dropped with 20.
  if (len + extra_len > scn->bcn_template_cap) {
    OL_LOG("%s: Beacon IE lenghth %d is more than Maximum Beacon target template size %d\n", fn, len + extra_len,
           scn->bcn_template_cap);
    return;
  }
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, 32 + padded);
  if (buf == nullptr) {
    OL_LOG("%s: wmi_buf_alloc failed\n", fn);
    return;
  }
  const ieee80211_beacon_offsets& bo = cv->beacon_offsets;
  PUCHAR d = buf->data;
  Put(d, kBcnTmplHeader);
  Put(d + 4, cv->vdev_id);
  // The TIM's place is given as an offset from the start of the frame, since the firmware gets a
  // copy and host pointers mean nothing there. Zero stands for no TIM.
  Put(d + 8, bo.bo_tim != nullptr ? (ULONG)(bo.bo_tim - b->data) : 0);
  Put(d + 12, len);
  Put(d + 16, kBcnPrbInfoHeader);
  USHORT caps = 0;
  if (bo.bo_caps != nullptr) std::memcpy(&caps, bo.bo_caps, 2);
  Put(d + 20, caps);
  // Byte 2 of the ERP element is its value, after the id and the length. A beacon without the
  // element reports 0.
  Put(d + 24, bo.bo_erp != nullptr ? bo.bo_erp[2] : 0);
  Put(d + 28, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_BYTE, padded));
  std::memcpy(d + 32, b->data, len);
  OL_LOG("%s:vap-%d (%d,%d)\n", fn, cv->iv.iv_unit, len, extra_len);
  wmi_unified_cmd_send(scn->wmi_handle, buf, 32 + padded, WMI_BCN_TMPL_CMDID);
}

// Lays out the message like the beacon template, but without the TIM offset word, so the bytes
// start at 28 instead of 32. The caller holds the beacon lock and has just filled prb_rsp_info
// through ieee80211_prb_template_update.
void SendProbeTemplate(ol_cvn_softc* scn, cvn_vap* cv) {
  mgmt_buf* b = cv->prb_rsp_buf;
  const ULONG len = b->length, padded = (len + 3) & ~3u;
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, 28 + padded);
  if (buf == nullptr) {
    OL_LOG("%s: wmi_buf_alloc failed\n", "wmi_unified_prb_template_send");
    return;
  }
  PUCHAR d = buf->data;
  Put(d, kPrbTmplHeader);
  Put(d + 4, cv->vdev_id);
  Put(d + 8, len);
  Put(d + 12, kBcnPrbInfoHeader);
  Put(d + 16, cv->prb_rsp_info[0]);
  Put(d + 20, cv->prb_rsp_info[1]);
  Put(d + 24, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_BYTE, padded));
  std::memcpy(d + 28, b->data, len);
  wmi_unified_cmd_send(scn->wmi_handle, buf, 28 + padded, WMI_PRB_TMPL_CMDID);
}

}  // namespace

// Rebuilds the vap's beacon and sends the firmware a new copy. The lock is held over both, so the
// bytes sent are the ones just built. A vap without a beacon buffer is skipped, and a rebuild that
// fails sends nothing.
VOID ol_cvn_beacon_template_update(ieee80211_node* ni, ULONG extra_len) {
  ieee80211_vap* vap = ni->ni_vap;
  if (vap == nullptr) return;
  cvn_vap* cv = ol_cvn_vap(vap);
  NdisAcquireSpinLock(&cv->beacon_lock);
  // The stack rebuilds the template whenever something in it changes (a station leaves, protection changes), often
  // between two beacons: only the update after a beacon went out counts a switch down, or the count would run
  // ahead of the beacons and step past its end.
  if (cv->beacon_buf != nullptr) {
    const int result = cv->beacon_sent != 0 ? ieee80211_beacon_update(ni, &cv->beacon_offsets, cv->beacon_buf, 0)
                                            : ieee80211_beacon_refresh(ni, &cv->beacon_offsets, cv->beacon_buf, 0);
    if (result != -1) {
      // Cleared only after a successful rebuild, so if that fails the pending countdown step is
      // left for the next update.
      cv->beacon_sent = 0;
      SendBeaconTemplate(cv->cvn_scn, cv, extra_len);
    }
  }
  NdisReleaseSpinLock(&cv->beacon_lock);
}

// Counterpart for the probe response. It has no beacon_sent logic; the frame is sent whenever the
// rebuild returns 0. The same lock guards this buffer against Defer.
VOID ol_cvn_prb_rsp_template_update(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  if (vap == nullptr) return;
  cvn_vap* cv = ol_cvn_vap(vap);
  NdisAcquireSpinLock(&cv->beacon_lock);
  if (cv->prb_rsp_buf != nullptr && ieee80211_prb_template_update(ni, cv->prb_rsp_info, cv->prb_rsp_buf) == 0) {
    SendProbeTemplate(cv->cvn_scn, cv);
  }
  NdisReleaseSpinLock(&cv->beacon_lock);
}

// ----- Transmit status, TBTT offset, notice of absence --------------------------------------------------------------

namespace {

// A template's transmit status: the vap it names (the event and its status logged) goes to `on_status` while a
// reference holds it; an event for no vap the host builds beacons for, or for one without that template, is refused.
template <typename OnStatus>
int OnTemplateTxStatus(ol_cvn_softc* scn, wmitlv_param_entry* params, const char* fn, bool beacon,
                       OnStatus on_status) {
  // An event without its fixed part returns 1, while a vap or template that doesn't fit returns
  // -1.
  if (params == nullptr || params[0].data == nullptr) return 1;
  const UCHAR* ev = (const UCHAR*)params[0].data;
  const ULONG if_id = Get(ev + 4), status = Get(ev + 8);
  OL_LOG("%s: if_id:%d, tx_status:%d\n", fn, if_id, status);
  BeaconVap v(scn, if_id);
  cvn_vap* cv = v.get();
  if (cv == nullptr) {
    OL_LOG("%s: Invalid if_id in the param: %d\n", fn, if_id);
    return -1;
  }
  if ((beacon ? cv->beacon_buf : cv->prb_rsp_buf) == nullptr) {
    OL_LOG("%s", beacon ? "beacon buffer av_wbuf is NULL - Ignoring bcn tx status event \n"
                        : "probe response buffer av_prob_resp_wbuf is NULL - Ignoring probe response tx status "
                          "event \n");
    return -1;
  }
  return on_status(cv);
}

}  // namespace

// Moves a channel switch along, one step per beacon sent. Nothing is done when no switch runs or
// the vap's count is still 0. An extended switch whose count has reached the radio's arms the
// switch timer; in the other cases the template is rebuilt for the next step. With a radio count
// of 5, a vap count of 3 rebuilds and a count of 5 switches.
int wmi_bcn_tx_status_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  return OnTemplateTxStatus(scn, params, "wmi_bcn_tx_status_handler", true, [scn](cvn_vap* cv) {
    ieee80211_radio* ic = &scn->radio;
    ieee80211_vap* vap = &cv->iv;
    // The switch state is read and the end of a countdown marked under the vap's lock and the radio's switch lock,
    // which the beacon update and the extended-switch timer hold for theirs; the template rebuild takes the beacon lock, so it runs after.
    NdisAcquireSpinLock(&vap->iv_lock);
    // The vap's lock is taken before the radio's switch lock and released after it. Every path
    // below keeps this order; reversing it in one place could deadlock.
    NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
    const bool ecsa = (ic->ic_radio_flags_ext & kExtChanswitch) != 0;
    if ((!(ic->ic_radio_flags & IEEE80211_F_CHANSWITCH) && !ecsa) || vap->iv_chanchange_count == 0) {
      NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
      NdisReleaseSpinLock(&vap->iv_lock);
      return 0;
    }
    if (ecsa && vap->iv_chanchange_count == ic->ic_chanswitch_count) {
      vap->iv_chanswitch_flag = 1;
      ieee80211_chanswitch_note_extended(vap);
      vap->iv_chanswitch_target = ieee80211_find_dot11_channel(ic, ic->ic_chanswitch_chan, ic->ic_chanswitch_mode);
      const bool found = vap->iv_chanswitch_target != nullptr;
      // A delay of 0 makes the timer due at once, so the switch runs in the timer and not here
      // under two locks. Without a target channel the timer stays unarmed and the event returns
      // -1.
      if (found && vap->iv_chanswitch_timer != nullptr) MpTimerSet(&vap->iv_chanswitch_timer, 0);
      NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
      NdisReleaseSpinLock(&vap->iv_lock);
      if (!found) {
        OL_LOG("eCSA switch channel is NULL\n");
        return -1;
      }
      return 0;
    }
    ic->ic_radio_flags_ext.set(kExtBeaconUpdatePending);
    NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
    NdisReleaseSpinLock(&vap->iv_lock);
    OL_LOG("IEEE80211_F_CHANSWITCH or ECSA is set for the IC, need to update the beacon tmpl to FW.\n");
    NdisAcquireSpinLock(&cv->beacon_lock);
    // Marks that a beacon went out, which lets ol_cvn_beacon_template_update choose the counting
    // update over the plain refresh. It must be set before the rebuild below.
    cv->beacon_sent = 1;
    NdisReleaseSpinLock(&cv->beacon_lock);
    if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
      ieee80211_beacon_template_update(bss);
      ieee80211_free_node(bss);
    }
    return 0;
  });
}

// Refreshes the probe response while a plain channel switch is counting, so that stations that
// probe see the current count. It tests only the basic switch flag, not the extended one.
int wmi_prob_resp_tx_status_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  return OnTemplateTxStatus(scn, params, "wmi_prob_resp_tx_status_handler", false, [scn](cvn_vap* cv) {
    if ((scn->radio.ic_radio_flags & IEEE80211_F_CHANSWITCH) && cv->iv.iv_chanchange_count != 0) {
      OL_LOG("IEEE80211_F_CHANSWITCH  is set for the IC, need to update the beacon tmpl to FW.\n");
      if (ieee80211_node* bss = ieee80211_ref_bss_node(&cv->iv)) {
        ieee80211_prb_rsp_template_update(bss);
        ieee80211_free_node(bss);
      }
    }
    return 0;
  });
}

int wmi_tbttoffset_update_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  if (params == nullptr || params[0].data == nullptr) return 1;
  const ULONG map = Get((const UCHAR*)params[0].data + 4);
  const UCHAR* offsets = (const UCHAR*)params[1].data;
  const ULONG n = offsets != nullptr ? params[1].count : 0;
  ieee80211_radio* ic = &scn->radio;
  // Offsets are indexed by vdev id, unlike the packed records of the software beacon alert: vdev 3
  // reads word 3 even if it is the only bit set. A short array ends the loop early.
  for (ULONG i = 0; i < kTbttOffsets && i < n; i++) {
    if (!(map & (1u << i))) continue;
    BeaconVap v(scn, i);
    cvn_vap* cv = v.get();
    if (cv == nullptr || !(cv->iv.iv_misc_flags & IEEE80211_MISC_TSF_OFFSET)) continue;
    const ULONG offset = Get(offsets + 4 * i);
    cv->tsf_offset = offset;
    // The subtraction wraps in 64 bits, giving the negative offset: 1000 becomes
    // 0xFFFFFFFFFFFFFC18. Added to the TSF, it takes the offset off again.
    const ULONGLONG adjusted = 0ull - (ULONGLONG)offset;
    OL_LOG("%s: if_id:%d, adjusted_tsf_le:%d", "ol_cvn_tsf_offset_event_handler", i, (LONG)adjusted);
    NdisAcquireSpinLock(&cv->beacon_lock);
    // The frame needs at least 32 bytes: the header of 24 and the timestamp of 8 that is
    // overwritten.
    if (cv->beacon_buf != nullptr && cv->beacon_buf->length >= kHdrLen + 8) {
      std::memcpy(cv->beacon_buf->data + kHdrLen, &adjusted, 8);
    } else {
      OL_LOG("beacon buffer av_wbuf is NULL - Ignoring tsf offset event \n");
    }
    NdisReleaseSpinLock(&cv->beacon_lock);
    ieee80211_node* bss = ieee80211_ref_bss_node(&cv->iv);
    // During an extended switch no refresh is started from here, because a rebuild belongs to the
    // countdown then. The node reference is dropped either way.
    if (bss != nullptr && !(ic->ic_radio_flags_ext & kExtChanswitch)) {
      ieee80211_beacon_template_update(bss);
      ieee80211_prb_rsp_template_update(bss);
    }
    if (bss != nullptr) ieee80211_free_node(bss);
  }
  return 0;
}

int ol_cvn_p2p_noa_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  const char* fn = "ol_cvn_p2p_noa_handler";
  if (params == nullptr || params[0].data == nullptr) return -1;
  const ULONG vdev_id = Get((const UCHAR*)params[0].data + 4);
  BeaconVap v(scn, vdev_id);
  cvn_vap* cv = v.get();
  if (cv == nullptr) {
    OL_LOG("%s: Invalid vdev_id: %d\n", fn, vdev_id);
    return -1;
  }
  const UCHAR* noa = (const UCHAR*)params[1].data;
  // Passed on only for a P2P group owner and only if the lowest bit of the record's second word is
  // set; in other cases the event is accepted and ignored. The software beacon alert makes the
  // same test on its own records.
  if ((cv->iv.iv_create_flags & IEEE80211_P2PGO_VAP) && noa != nullptr && (Get(noa + 4) & 0x1)) {
    ol_cvn_p2p_go_noa_schedule(&cv->iv, noa, kNoaRecordBytes);
  }
  return 0;
}

// ----- Attach ---------------------------------------------------------------------------------------------------------

namespace {
// Fills a slot for which this layer has nothing to do; the arguments are ignored.
LONG_PTR BeaconReceived(void*, ...) { return 0; }
// The slot's type is variadic, so the flag is fetched with va_arg as a ULONG. A caller must pass
// an argument of just that type.
LONG_PTR CsaOffloadEnableSlot(void* vap, ...) {
  va_list ap;
  va_start(ap, vap);
  const ULONG enable = va_arg(ap, ULONG);
  va_end(ap);
  return (LONG_PTR)ol_cvn_csa_offload_enable((ieee80211_vap*)vap, enable);
}
LONG_PTR CsaOffloadDoneSlot(void* vap, ...) { return (LONG_PTR)ol_cvn_csa_offload_chanswitch_done((ieee80211_vap*)vap); }
// The radio has separate slots for setting and clearing. The clearing ones call the setter with 0,
// as do the two below.
ULONG ClearVapRssiThreshold(ieee80211_radio* ic, ieee80211_vap* vap) { return ol_cvn_set_vap_rssi_threshold(ic, vap, 0); }
ULONG ClearRssiChange(ieee80211_radio* ic, ieee80211_vap* vap) {
  return wmi_unified_rssi_change_threshold_send(ic, vap, 0);
}
ULONG ClearRoamPeriod(ieee80211_radio* ic, ieee80211_vap* vap) { return wmi_unified_roam_scan_period_send(ic, vap, 0); }
}  // namespace

// Fills the radio's beacon slots and picks one of two modes. If the firmware reports the service
// and the registry allows it, templates are sent and the transmit-status and notice-of-absence
// events are handled; otherwise the host sends a beacon at every alert. The service bitmap must
// have arrived, so this runs after the firmware exchange.
VOID ol_cvn_beacon_attach(ol_cvn_softc* scn) {
  const char* fn = "ol_cvn_beacon_attach";
  ieee80211_radio* ic = &scn->radio;
  ic->ic_prb_rsp_template_update = ol_cvn_prb_rsp_template_update;
  ic->ic_beacon_received = BeaconReceived;
  ic->ic_set_beacon_filter = ol_cvn_set_beacon_filter;
  ic->ic_remove_beacon_filter = ol_cvn_remove_beacon_filter;
  ic->ic_get_radio_state = ol_cvn_get_radio_state;
  ic->ic_set_vap_rssi_threshold = ol_cvn_set_vap_rssi_threshold;
  ic->ic_clear_vap_rssi_threshold = ClearVapRssiThreshold;
  ic->ic_set_rssi_change_threshold = wmi_unified_rssi_change_threshold_send;
  ic->ic_clear_rssi_change_threshold = ClearRssiChange;
  ic->ic_set_bcn_roam_scan_period = wmi_unified_roam_scan_period_send;
  ic->ic_clear_bcn_roam_scan_period = ClearRoamPeriod;
  ic->ic_csa_offload_enable = CsaOffloadEnableSlot;
  ic->ic_csa_offload_chanswitch_done = CsaOffloadDoneSlot;
  if ((scn->wmi_service_bitmap[0] & 1u) && scn->nic_config.EnableBeaconTxOffload != 0) {
    ic->ic_beacon_template_update = ol_cvn_beacon_template_update;
    ic->ic_beacon_wfd_ie_update = wmi_unified_bcn_wfd_ie_send;
    wmi_unified_register_event_handler(scn->wmi_handle, WMI_P2P_NOA_EVENTID, ol_cvn_p2p_noa_handler, nullptr);
    wmi_unified_register_event_handler(scn->wmi_handle, WMI_OFFLOAD_BCN_TX_STATUS_EVENTID, wmi_bcn_tx_status_handler,
                                       nullptr);
    wmi_unified_register_event_handler(scn->wmi_handle, WMI_OFFLOAD_PROB_RESP_TX_STATUS_EVENTID,
                                       wmi_prob_resp_tx_status_handler, nullptr);
    OL_LOG("%s: fw beacon tx offload enabled\n", fn);
  } else {
    // The template slots are cleared explicitly, so a mode chosen by an earlier attach can't
    // linger in the radio.
    ic->ic_beacon_template_update = nullptr;
    ic->ic_beacon_wfd_ie_update = nullptr;
    wmi_unified_register_event_handler(scn->wmi_handle, WMI_HOST_SWBA_EVENTID, ol_cvn_beacon_swba_handler, nullptr);
    OL_LOG("%s: fw beacon tx offload disabled\n", fn);
  }
  // Registered in both modes, since the timestamp correction applies to the beacon buffer
  // whichever way it is sent.
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_TBTTOFFSET_UPDATE_EVENTID,
                                     wmi_tbttoffset_update_event_handler, nullptr);
}
