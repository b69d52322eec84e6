// Beacon-side firmware settings: the station's beacon filter, channel-switch offload and its switch-done notice, the
// group owner's extra beacon element, the RSSI and roaming-scan thresholds, and the beacon-offload query.
#include <cstring>

#include "core/log.h"
#include "offload/ol_beacon.h"
#include "offload/ol_log.h"
#include "offload/ol_wire.h"
#include "offload/wmi_unified.h"

namespace {

// Turns per-vap settings into firmware commands, each a buffer of header words and values handed
// to wmi_unified_cmd_send. Commands made up only of words go through SendWords, and the roaming
// thresholds reach it through SendThreshold; the beacon filter and the extra beacon element carry
// arrays, so they fill their own buffers. A missing buffer comes back from SendWords as
// 0x3FFFFF66, which the callers translate into their own return convention. Nothing is kept here
// between calls, but the switch-done notice needs the vap's target channel set beforehand.
constexpr UCHAR kDefaultFilterElements[] = {3, 12, 37, 40, 42, 46, 60, 61};

using namespace ol_wire;

ol_cvn_softc* Scn(ieee80211_vap* vap) { return vap != nullptr ? ol_vap_scn(vap) : nullptr; }
ULONG VdevId(ieee80211_vap* vap) { return ol_cvn_vap(vap)->vdev_id; }

// A command of a TLV header and words; 0x3FFFFF66 without a buffer.
ULONG SendWords(ieee80211_vap* vap, ULONG id, ULONG header, std::initializer_list<ULONG> words) {
  ol_cvn_softc* scn = Scn(vap);
  const ULONG len = 4 + 4 * (ULONG)words.size();
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, len);
  if (buf == nullptr) return 0x3FFFFF66u;
  Put(buf->data, header);
  ULONG at = 4;
  for (ULONG w : words) {
    Put(buf->data + at, w);
    at += 4;
  }
  return wmi_unified_cmd_send(scn->wmi_handle, buf, len, id);
}

// `zeros` must fit the length in `header`: 0x0071000C covers 12 bytes, so vdev id, value and one
// zero. Counts other than 1 and 2 get four zeros.
ULONG SendThreshold(ieee80211_vap* vap, ULONG id, ULONG header, ULONG value, ULONG zeros, const char* fn) {
  if (vap == nullptr) return 0x3FFFFF66u;
  ULONG status;
  switch (zeros) {
    case 1: status = SendWords(vap, id, header, {VdevId(vap), value, 0}); break;
    case 2: status = SendWords(vap, id, header, {VdevId(vap), value, 0, 0}); break;
    default: status = SendWords(vap, id, header, {VdevId(vap), value, 0, 0, 0, 0}); break;
  }
  if (status == 0x3FFFFF66u) OL_LOG("%s:wmi_buf_alloc failed\n", fn);
  return status;
}

}  // namespace

VOID ol_cvn_default_beacon_filter(ULONG map[OL_BCN_FILTER_WORDS]) {
  std::memset(map, 0, sizeof(ULONG) * OL_BCN_FILTER_WORDS);
  // Bit id % 32 of word id / 32 stands for an element: 37 sets bit 5 of word 1. The whole list
  // gives 0x00001008 in word 0, 0x30004520 in word 1 and zero elsewhere.
  for (UCHAR id : kDefaultFilterElements) map[id / 32] |= 1u << (id % 32);
}

// A null `map` selects the default filter. Returns 0 when sent, 0xC000009A without a buffer and -1
// when the send fails.
int ol_cvn_set_beacon_filter(ieee80211_vap* vap, const ULONG* map) {
  ol_cvn_softc* scn = Scn(vap);
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, 44);
  if (buf == nullptr) {
    OL_LOG("%s,buf alloc failed\n", "ol_cvn_set_beacon_filter");
    return (int)0xC000009A;
  }
  ULONG words[OL_BCN_FILTER_WORDS];
  if (map != nullptr) {
    std::memcpy(words, map, sizeof(words));
  } else {
    ol_cvn_default_beacon_filter(words);
  }
  Put(buf->data, 0x00750004u);
  Put(buf->data + 4, VdevId(vap));
  // Header of the nested array: 0x20 is the 32 bytes of the eight map words, which complete the
  // 44-byte command.
  Put(buf->data + 8, 0x00100020u);
  std::memcpy(buf->data + 12, words, sizeof(words));
  OL_LOG("vdev_id: %d\n", VdevId(vap));
  return wmi_unified_cmd_send(scn->wmi_handle, buf, 44, WMI_ADD_BCN_FILTER_CMDID) == 0 ? 0 : (int)0xFFFFFFFF;
}

int ol_cvn_remove_beacon_filter(ieee80211_vap* vap) {
  const ULONG status = SendWords(vap, WMI_RMV_BCN_FILTER_CMDID, 0x00760004u, {VdevId(vap)});
  // Tested before the final mapping, which would otherwise fold a missing buffer into the -1 of a
  // failed send.
  if (status == 0x3FFFFF66u) {
    OL_LOG("%s,buf alloc failed\n", "ol_cvn_remove_beacon_filter");
    return (int)0xC000009A;
  }
  return status == 0 ? 0 : (int)0xFFFFFFFF;
}

// Returns 0 also when the handle or the buffer is missing, so a zero result alone does not prove
// that the command went out.
ULONG ol_cvn_csa_offload_enable(ieee80211_vap* vap, ULONG enable) {
  const char* fn = "ol_cvn_csa_offload_enable";
  ol_cvn_softc* scn = Scn(vap);
  if (scn == nullptr || scn->wmi_handle == nullptr) {
    OL_LOG("%s: Invalid pointer!\n", fn);
    return 0;
  }
  OL_LOG("%s vdev %d, enable %d\n", fn, VdevId(vap), enable);
  const ULONG status = SendWords(vap, WMI_CSA_OFFLOAD_ENABLE_CMDID, 0x00920008u, {VdevId(vap), enable});
  if (status == 0x3FFFFF66u) {
    OL_LOG("%s: wmi_buf_alloc failed\n", fn);
    return 0;
  }
  return status;
}

ULONG ol_cvn_csa_offload_chanswitch_done(ieee80211_vap* vap) {
  const char* fn = "ol_cvn_csa_offload_chanswitch_done";
  ol_cvn_softc* scn = Scn(vap);
  if (scn == nullptr || scn->wmi_handle == nullptr || vap->iv_chanswitch_target == nullptr) {
    OL_LOG("%s: Invalid pointer!\n", fn);
    return 0;
  }
  OL_LOG("%s: vdev id = %d\n", fn, VdevId(vap));
  // Two structures in one command: the first header covers just the vdev id (4 bytes), then
  // 0x00500018 opens a channel record of 24 bytes, the six words from the frequency on.
  const ULONG status = SendWords(vap, WMI_CSA_OFFLOAD_CHANSWITCH_CMDID, 0x00930004u,
                                 {VdevId(vap), 0x00500018u, vap->iv_chanswitch_target->ic_freq, 0, 0, 0x2000, 0, 0});
  if (status == 0x3FFFFF66u) {
    OL_LOG("%s: wmi_buf_alloc failed\n", fn);
    return 0;
  }
  return status;
}

VOID wmi_unified_bcn_wfd_ie_send(ieee80211_node* ni, const UCHAR* ie, ULONG len) {
  const char* fn = "wmi_unified_bcn_wfd_ie_send";
  ieee80211_vap* vap = ni->ni_vap;
  // A null `ie` is accepted with length 0, which sends an empty array. The upper limit keeps the
  // padded length within the header's 16-bit length field.
  if (vap == nullptr || (ie == nullptr && len != 0) || len > 0xFFF0u) return;
  ol_cvn_softc* scn = Scn(vap);
  // Rounds up to whole words: 5 bytes become 8 and the command 24 bytes. The fixed part still
  // carries the true length 5, while the array header carries 8.
  const ULONG padded = (len + 3) & ~3u;
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, 16 + padded);
  if (buf == nullptr) {
    OL_LOG("%s: wmi_buf_alloc failed\n", fn);
    return;
  }
  Put(buf->data, 0x005A0008u);
  Put(buf->data + 4, VdevId(vap));
  Put(buf->data + 8, len);
  Put(buf->data + 12, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_BYTE, padded));
  if (len != 0) std::memcpy(buf->data + 16, ie, len);
  OL_LOG("%s:vap-%d (%d)\n", fn, vap->iv_unit, len);
  wmi_unified_cmd_send(scn->wmi_handle, buf, 16 + padded, WMI_P2P_GO_SET_BEACON_IE);
}

ULONG ol_cvn_set_vap_rssi_threshold(ieee80211_radio*, ieee80211_vap* vap, ULONG threshold) {
  // The four zeros fill the 0x18 bytes the header announces. A missing buffer is logged under the
  // name passed here, not this function's own.
  return SendThreshold(vap, WMI_ROAM_SCAN_RSSI_THRESHOLD, 0x00700018u, threshold, 4, "wmi_unified_rssi_threshold_send");
}

ULONG wmi_unified_rssi_change_threshold_send(ieee80211_radio*, ieee80211_vap* vap, ULONG threshold) {
  return SendThreshold(vap, WMI_ROAM_SCAN_RSSI_CHANGE_THRESHOLD, 0x00720010u, threshold, 2,
                       "wmi_unified_rssi_change_threshold_send");
}

ULONG wmi_unified_roam_scan_period_send(ieee80211_radio*, ieee80211_vap* vap, ULONG period) {
  return SendThreshold(vap, WMI_ROAM_SCAN_PERIOD, 0x0071000Cu, period, 1, "wmi_unified_roam_scan_period_send");
}

// The cast relies on the radio being the first part of the offload device. The result is the
// configured beacon-offload value, not a running state.
ULONG ol_cvn_get_radio_state(ieee80211_radio* ic) { return ((ol_cvn_softc*)ic)->nic_config.beaconOffload; }
