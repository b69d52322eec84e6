// Radio-level commands and events of the offload device: the remaining pdev senders (capability elements, dump
// request, multi-channel quotas and latency, GPIO output), the firmware's GPIO, dump, temperature and transmit-pause
// events, and the restart of access-point and monitor vdevs when the radio's channel changes.
#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_radio.h"
#include "offload/ol_vap.h"
#include "offload/ol_wire.h"
#include "offload/wmi_cmd_builder.h"
#include "offload/wmi_pdev.h"
#include "offload/wmi_vdev.h"
#include "umac/core/channel.h"
#include "umac/core/vap_radio_info.h"

namespace {

using ol_wire::kAllOnes;

// Word `index` of a fixed-parameter TLV (word 0 is its header), or 0 when the TLV does not hold it.
ULONG RadioEventFixedWord(const wmitlv_param_entry* params, ULONG index) {
  // A null event reads as 0, the same as a word that is really zero, so handlers that act on the
  // value test the pointers themselves first.
  if (params == nullptr || params[0].data == nullptr) return 0;
  ULONG v = 0;
  std::memcpy(&v, (const UCHAR*)params[0].data + 4 * index, 4);
  return v;
}

// Both capability senders share this layout: a 20-byte fixed part, a byte-array header at offset
// 20 and the element from offset 24. The array is padded to whole words while the word at offset 8
// keeps the true length, so a 26-byte element gives a 28-byte array and a 52-byte command.
ULONG CapabilityIe(wmi_handle* wmi, const char* sender, ULONG id, ULONG tag, ULONG ie_len, const UCHAR* ie) {
  const ULONG padded = (ie_len + 3u) & ~3u;
  WmiCmd cmd(wmi, 24 + padded);
  if (!cmd.ok()) {
    OL_LOG("%s:wmi_buf_alloc failed\n", sender);
    return kAllOnes;
  }
  cmd.Put(0, WMITLV_SET_HDR(tag, 16));
  cmd.Put(8, ie_len);
  cmd.Put(20, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_BYTE, padded));
  cmd.PutBytes(24, ie, ie_len);
  OL_LOG("%s: reserved0=%d, ie_len=%d\n", sender, 0, ie_len);
  return cmd.Send(id);
}

// The channel manager's consent to a vap's channel and its release (1 without a manager).
int ChanmanSet(ieee80211_radio* ic, ieee80211_vap* vap, ieee80211_channel* chan) {
  ieee80211_chanman* cm = &ic->ic_chanman;
  return cm->cm_switch_permitted != nullptr ? cm->cm_switch_permitted(cm, vap, chan) : 1;
}
int ChanmanDelete(ieee80211_radio* ic, ieee80211_vap* vap) {
  ieee80211_chanman* cm = &ic->ic_chanman;
  return cm->cm_down != nullptr ? cm->cm_down(cm, vap) : 1;
}

// The vdev restart of a vap on the radio's current channel, shared by access points and monitors.
VOID RestartVdev(ieee80211_vap* vap, bool ap) {
  // The order matters: the channel manager's consent comes first because a refusal must leave the
  // vap untouched, then the pending marks and the timer are set, and last the command is sent. A
  // failed send undoes the marks, the timer and the consent.
  ieee80211_radio* ic = vap->iv_ic;
  auto* scn = (ol_cvn_softc*)ic;
  cvn_vap* cv = ol_cvn_vap(vap);
  ieee80211_channel* chan = ic->ic_curchan;
  // The any-channel marker is tested before the pointer is followed, because it is not a channel
  // record.
  const ULONG freq = chan == nullptr ? 0 : chan == IEEE80211_CHAN_ANY ? 255 : chan->ic_freq;
  const bool hostap = ap && vap->iv_opmode == IEEE80211_M_HOSTAP;
  if (ap && (vap->iv_csa.csa_flags & 0xE0u) != 0 && (ic->ic_radio_flags & 0x4000u) == 0) {
    OL_LOG("%s[%d] ecsa is not set \n", "set_ap_channel", vap->iv_unit);
    return;
  }
  if (!ChanmanSet(ic, vap, chan)) {
    OL_LOG(ap ? "chanman: Remind -- fail to set chan for AP vap-%d\n"
              : "chanman: Remind - fail to set chan for monitor vap-%d\n",
           vap->iv_unit);
    return;
  }
  // Set before the command goes out, so that a quick answer from the firmware already finds the
  // start marked.
  ol_vap_set_start_pending(scn, cv, true);
  if (hostap) {
    // The restart's answer completes like a start: the stack's handler brings the vap up again (or runs the
    // channel-availability check first) only while a start is marked pending.
    if (vap->iv_start_timer != nullptr) MpTimerSet(&vap->iv_start_timer, OL_VAP_START_TIMER_MS);
    InterlockedExchange(&vap->iv_start_pending, 1);
    // The remainder keeps the slot inside the history array however far the index has counted.
    vap->iv_chan_history[vap->iv_chan_history_index % IEEE80211_CHAN_HISTORY] = chan;
    vap->iv_bsschan = chan;
  }
  const ULONG ext = ieee80211_chan_is_real(chan) && wlan_channel_is_dfs(chan) ? 1 : 0;
  // Zero means that the command was sent, not that the vdev has restarted. The pending marks
  // therefore stay set on this path until the answer or the timer.
  if (wmi_unified_vdev_restart_send(scn->wmi_handle, cv->vdev_id, chan, freq, ext) == 0) {
    OL_LOG("%s: vap->iv_state_info.iv_down_needed = false", ap ? "set_ap_channel" : "set_monitor_channel");
    vap->iv_state_info.iv_down_needed = 0;
    return;
  }
  OL_LOG("%s[%d] Unable to bring up the interface for cvn_dev.\n", ap ? "set_ap_channel" : "set_monitor_channel",
         vap->iv_unit);
  ol_vap_set_start_pending(scn, cv, false);
  // The timer was armed for host access points alone, and it is stopped before the same timeout
  // routine is called directly below.
  if (hostap && vap->iv_start_timer != nullptr) MpTimerCancel(&vap->iv_start_timer);
  if (!ChanmanDelete(ic, vap)) {
    OL_LOG(ap ? "chanman: Remind -- fail to set chan for AP vap-%d\n"
              : "chanman: Remind -- fail to set chan for monitor vap-%d\n",
           vap->iv_unit);
  }
  // The BSS already names the new channel while its vdev stays on the old one: the restart ends failed now, as one
  // the firmware never answers does, so that the BSS stops and its owner hears of it.
  if (hostap) resmgr_vap_start_timeout_callback(nullptr, vap, nullptr, nullptr);
}

}  // namespace

// ----- Senders ------------------------------------------------------------------------------------------------------

ULONG wmi_unified_pdev_set_ht_ie(wmi_handle* wmi, ULONG ie_len, const UCHAR* ie) {
  return CapabilityIe(wmi, "wmi_unified_pdev_set_ht_ie", WMI_PDEV_SET_HT_CAP_IE_CMDID, 0xA7, ie_len, ie);
}

ULONG wmi_unified_pdev_set_vht_ie(wmi_handle* wmi, ULONG ie_len, const UCHAR* ie) {
  return CapabilityIe(wmi, "wmi_unified_pdev_set_vht_ie", WMI_PDEV_SET_VHT_CAP_IE_CMDID, 0xA8, ie_len, ie);
}

ULONG wmi_unified_pdev_dump(wmi_handle* wmi, ULONG word) {
  WmiCmd cmd(wmi, 8);
  if (!cmd.ok()) {
    OL_LOG("%s:wmi_buf_alloc failed\n", "wmi_unified_pdev_dump");
    return kAllOnes;
  }
  cmd.Put(0, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_UINT32, 4));
  cmd.Put(4, word);
  return cmd.Send(WMI_PDEV_DUMP_CMDID);
}

ULONG wmi_unified_pdev_set_chan_time_quota(wmi_handle* wmi, ULONG chan1, ULONG quota1, ULONG chan2, ULONG quota2) {
  const char* fn = "wmi_unified_pdev_set_chan_time_quota";
  // A second frequency of 0 selects the one-channel form. With two channels the message takes 12 +
  // 16 = 28 bytes, and each channel is a pair of words, frequency then quota.
  const ULONG channels = chan2 == 0 ? 1 : 2;
  WmiCmd cmd(wmi, 12 + 8 * channels);
  if (!cmd.ok()) {
    OL_LOG("%s:wmi_buf_alloc failed\n", fn);
    return kAllOnes;
  }
  cmd.Put(0, WMITLV_SET_HDR(0xD0, 4));
  cmd.Put(4, channels);
  cmd.Put(8, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_BYTE, 8 * channels));
  cmd.Put(12, chan1);
  cmd.Put(16, quota1);
  cmd.Put(20, chan2);
  cmd.Put(24, quota2);
  OL_LOG("%s: chan1_mhz = %d, chan1_time_quota = %d ms, chan2_mhz = %d, chan2_time_quota = %d ms\n", fn, chan1,
         quota1, chan2, quota2);
  return cmd.Send(WMI_RESMGR_SET_CHAN_TIME_QUOTA_CMDID);
}

ULONG wmi_unified_pdev_set_chan_latency(wmi_handle* wmi, ULONG chan, ULONG latency_ms) {
  const char* fn = "wmi_unified_pdev_set_chan_latency";
  WmiCmd cmd(wmi, 20);
  if (!cmd.ok()) {
    OL_LOG("%s:wmi_buf_alloc failed\n", fn);
    return kAllOnes;
  }
  cmd.Put(0, WMITLV_SET_HDR(0xD1, 4));
  cmd.Put(4, 1);
  cmd.Put(8, 0x110008u);
  cmd.Put(12, chan);
  cmd.Put(16, latency_ms);
  OL_LOG("%s:chan_mhz = %d latency %d ms\n", fn, chan, latency_ms);
  return cmd.Send(WMI_RESMGR_SET_CHAN_LATENCY_CMDID);
}

ULONG wmi_unified_gpio_output(wmi_handle* wmi, ULONG gpio, ULONG set) {
  WmiCmd cmd(wmi, 12);
  if (!cmd.ok()) return kAllOnes;
  cmd.Put(0, WMITLV_SET_HDR(0x9A, 8));
  cmd.Put(4, gpio);
  cmd.Put(8, set);
  OL_LOG("%s: gpio_num=%d, set=%d\n", "wmi_unified_gpio_output", gpio, set);
  return cmd.Send(WMI_GPIO_OUTPUT_CMDID);
}

// ----- Events -------------------------------------------------------------------------------------------------------

int wmi_unified_gpio_input_event_handler(ol_cvn_softc*, wmitlv_param_entry* params, ULONG, PVOID) {
  OL_LOG("\n%s: GPIO Input Event on Num %d\n", "wmi_unified_gpio_input_event_handler", RadioEventFixedWord(params, 1));
  return 0;
}

// Collects a dump that arrives in numbered pieces. The header holds the total size at offset 0,
// the piece number at 8 and the piece count at 9. Pieces of 112, 112 and 52 bytes carry 100, 100
// and 40 data bytes, stored at 0, 100 and 200; the third brings the next number to 3, which equals
// the count, so 240 bytes are recorded and printed.
ULONG ol_cvn_pdev_dump_piece(ol_cvn_softc* scn, const UCHAR* payload, ULONG length) {
  if (payload == nullptr || length < 12 || scn->pdev_dump_buf == nullptr) return kAllOnes;
  ULONG total = 0;
  std::memcpy(&total, payload, 4);
  scn->pdev_dump_seq = payload[8];
  scn->pdev_dump_count = payload[9];
  if (total > OL_PDEV_DUMP_BYTES) return kAllOnes;
  // Piece 0 restarts the collection at any time. Another piece out of order is refused without a
  // reset, so the expected one can still continue the dump.
  if (scn->pdev_dump_seq == 0) {
    scn->pdev_dump_next = 0;
    scn->pdev_dump_len = 0;
  } else if (scn->pdev_dump_seq != scn->pdev_dump_next) {
    return kAllOnes;
  }
  // A piece that would run past the buffer ends the collection: the next piece 0 starts afresh.
  const ULONG n = length - 12;
  // The stored length never exceeds the buffer size, so this subtraction cannot wrap, whereas
  // adding the two lengths could.
  if (n > OL_PDEV_DUMP_BYTES - scn->pdev_dump_len) {
    scn->pdev_dump_next = 0;
    scn->pdev_dump_len = 0;
    return kAllOnes;
  }
  std::memcpy(scn->pdev_dump_buf + scn->pdev_dump_len, payload + 12, n);
  scn->pdev_dump_len += n;
  scn->pdev_dump_next++;
  if (scn->pdev_dump_next == scn->pdev_dump_count) {
    scn->pdev_dump_total = scn->pdev_dump_len;
    // Prints no more than was announced or collected, whichever is smaller.
    const ULONG shown = total < scn->pdev_dump_len ? total : scn->pdev_dump_len;
    for (ULONG row = 0; row < shown; row += 16) {
      // Each byte prints as five characters, so a row needs 80, plus one for the leading newline
      // and one for the terminator.
      char line[16 * 5 + 2] = {};
      ULONG at = 0;
      if (row != 0) line[at++] = '\n';
      for (ULONG i = row; i < shown && i < row + 16; i++) {
        at += (ULONG)VkSnprintf(line + at, sizeof(line) - at, "0x%02x ", scn->pdev_dump_buf[i]);
      }
      OL_LOG("%s", line);
    }
  }
  return 0;
}

int ol_cvn_pdev_dump_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  if (params == nullptr) return (int)kAllOnes;
  return (int)ol_cvn_pdev_dump_piece(scn, (const UCHAR*)params[0].data, params[0].count);
}

int wmi_unified_pdev_thermal_mgmt_evt_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  if (!scn->thermal.enable) {
    OL_LOG("Thermal mgmt is not enabled, ignoring event\n");
    return 0;
  }
  // Without this test a missing event would read as 0 degrees and could lower the throttle level.
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("%s:invalid pdev_thermal_mgmt event!\n", "wmi_unified_pdev_thermal_mgmt_evt_handler");
    return 0;
  }
  const ULONG temperature = RadioEventFixedWord(params, 1);
  OL_LOG("%s: Thermal mgmt event received with temperature %d degreeC\n", "wmi_unified_pdev_thermal_mgmt_evt_handler",
         temperature);
  // The level derived from the temperature is a request: the throttle routine refuses one below
  // the floor set through ol_cvn_thermal_set_level.
  ol_cvn_thermal_set_throttle_level(&scn->radio, ol_cvn_thermal_level_from_temp(scn, temperature));
  return 0;
}

// Works in two passes. Under the list lock it gathers the vaps named in the map and takes a
// reference on each BSS node; after the lock is released it pauses or releases their data-path
// ports. The peer and TID words are logged but do not narrow the action, which covers the whole
// vdev.
int wmi_unified_vdev_tx_pause_evt_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  const char* fn = "wmi_unified_vdev_tx_pause_evt_handler";
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("%s:invalid vdev_tx_pause event!\n", fn);
    return 0;
  }
  const ULONG type = RadioEventFixedWord(params, 1), action = RadioEventFixedWord(params, 2),
              map = RadioEventFixedWord(params, 3);
  const ULONG peer_id = RadioEventFixedWord(params, 4), tid_map = RadioEventFixedWord(params, 5);
  if (map == 0 || (type != 1 && type != 4 && type != 7)) {
    OL_LOG("wmi_pause_evt(unhandled):vdev_map %08x type %d Op %d\n", map, type, action);
    return 0;
  }
  ieee80211_radio* ic = &scn->radio;
  ieee80211_vap* vaps[IEEE80211_MAX_ITER_VAPS];
  ieee80211_node* nodes[IEEE80211_MAX_ITER_VAPS];
  ULONG count = 0;
  ULONG left = map;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  for (ieee80211_vap* vap = ic->ic_vap_list.tqh_first; vap != nullptr && left != 0 && count < IEEE80211_MAX_ITER_VAPS;
       vap = vap->iv_next) {
    const ULONG id = ol_cvn_vap(vap)->vdev_id;
    // Ids of 32 and above are skipped because shifting a 32-bit value that far is undefined. A map
    // of 0x5 selects vdevs 0 and 2; each match clears its bit, so the walk ends once both are
    // found.
    if (id == OL_VDEV_ID_NONE || id >= 32 || (left & (1u << id)) == 0) continue;
    vaps[count] = vap;
    nodes[count] = ieee80211_ref_bss_node(vap);
    count++;
    left &= ~(1u << id);
  }
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  OL_LOG("%s: wmi_pause_evt:vdev_map 0x%08x, type %d, action %d, peer_id %d, tid_map 0x%x, numVaps %d\n", fn, map, type,
         action, peer_id, tid_map, count);
  for (ULONG i = 0; i < count; i++) {
    // Without a node there is no reference holding the vap, so the vap is not touched outside the
    // lock.
    if (nodes[i] == nullptr) {
      OL_LOG("wmi_pause_evt: bss_node[%d] == NULL\n", i);
      continue;
    }
    // The node reference keeps the vap alive while its data-path port is paused or released.
    ol_txrx_vdev* vdev = ol_cvn_vap(vaps[i])->txrx_vdev;
    // Both actions name the same firmware reason, which pairs the release with the pause that it
    // ends.
    if (action == 0) {
      if (vdev != nullptr) ol_txrx_vdev_pause(vdev, OL_TXQ_PAUSE_REASON_FW);
    } else if (action == 1) {
      if (vdev != nullptr) ol_txrx_vdev_unpause(vdev, OL_TXQ_PAUSE_REASON_FW);
    } else {
      OL_LOG("%s:unhandled Pause Action:%d\n", fn, action);
    }
    ieee80211_free_node(nodes[i]);
  }
  return 0;
}

// ----- Channel restarts ---------------------------------------------------------------------------------------------

VOID set_ap_channel(PVOID, ieee80211_vap* vap) {
  if (vap->iv_opmode != IEEE80211_M_HOSTAP && vap->iv_opmode != IEEE80211_M_BTAMP) return;
  // A vap that runs, or that waits out its channel-availability check (radar found during the check moves it on).
  if ((ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) == 0 &&
      (vap->iv_dfs_flags & IEEE80211_DFS_F_CAC_RUNNING) == 0)
    return;
  // The flag is also true for a BTAMP vap, but the timer, the start mark and the BSS channel
  // change inside apply to host access points alone.
  RestartVdev(vap, true);
}

VOID set_monitor_channel(PVOID, ieee80211_vap* vap) {
  // Reached through an iteration over the radio's whole vap list, so vaps of other modes have to
  // be passed over here.
  if (vap->iv_opmode != IEEE80211_M_MONITOR) return;
  RestartVdev(vap, false);
}
