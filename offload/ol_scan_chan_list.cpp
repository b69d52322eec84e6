// The firmware's scan channel list (built from a fixed frequency order and the radio's channel table, sent in
// batches of 58 channels, reordered on request) and network-list offload.
#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_scanner.h"
#include "offload/ol_vap.h"
#include "offload/wmi_unified.h"
#include "umac/core/channel.h"

namespace {

// The three non-overlapping 2.4-GHz channels first, then the common 5-GHz ones: the order the firmware gets them.
constexpr USHORT kFrequencies[] = {
    2412, 2437, 2462, 2442, 2472, 5260, 5280, 5300, 5320, 5180, 5200, 5220, 5240, 5170, 5190, 5210, 5230,
    2417, 2422, 2427, 2432, 2447, 2452, 2457, 2467, 2484, 5720, 5745, 5765, 5785, 5805, 5825, 5500, 5520,
    5540, 5560, 5580, 5600, 5620, 5640, 5660, 5680, 5700, 2312, 2317, 2322, 2327, 2332, 2337, 2342, 2347,
    2352, 2357, 2362, 2367, 2372, 5040, 5060, 5080, 4920, 4940, 4960, 4980, 4950, 4955, 4965, 4970, 4975,
    4985, 4915, 4920, 4925, 4935, 4940, 4945, 5035, 5040, 5045, 5055, 4942, 4947, 4952, 4957, 4962, 4967,
    4972, 4977, 4982, 4987, 4912, 4917, 4922, 4927, 4932, 4937, 5032, 5037, 5042, 5047, 5052, 5057};
static_assert(sizeof(kFrequencies) / sizeof(kFrequencies[0]) == 101, "101 frequencies");

// The upper 16 bits are the tag, the lower 16 the number of bytes after the header word. The
// list's fixed part is therefore 4 + 8 = 12 bytes and a record 4 + 24 = 28, which is kRecordBytes.
constexpr ULONG kListHeader = 0x004F0008u;
constexpr ULONG kRecordHeader = 0x00500018u;
constexpr ULONG kRecordBytes = 28;

VOID Put(PUCHAR p, ULONG v) { std::memcpy(p, &v, 4); }

BOOLEAN HasChannel(ieee80211_radio* ic, ULONG freq, ULONG flags_a, ULONG flags_b) {
  return ieee80211_find_channel(ic, freq, flags_a) != nullptr || ieee80211_find_channel(ic, freq, flags_b) != nullptr;
}

// Writes all 28 bytes of one record; c must not be null. Example: a 5-GHz channel that is passive,
// DFS and found under the first flag pair gets 0x80 | 0x400 | 0x1800 = 0x1C80, while a 2.4-GHz
// channel that is neither and is found under no pair gets 1.
VOID FillRecord(ieee80211_radio* ic, const ieee80211_channel* c, PUCHAR r) {
  Put(r, kRecordHeader);
  Put(r + 4, c->ic_freq);
  Put(r + 8, c->ic_freq);
  Put(r + 12, 0);
  ULONG info = c->ic_freq < 3000 ? 1u : 0u;
  if (wlan_channel_is_passive(c, 0)) info |= 0x80u;
  if (wlan_channel_is_dfs(c)) info |= 0x400u;
  // The order of the tests matters: 0x1800 contains the 0x800 of the second case, so a channel
  // found under both pairs must take the larger value.
  if (HasChannel(ic, c->ic_freq, 0x100100u, 0x100080u)) {
    info |= 0x1800u;
  } else if (HasChannel(ic, c->ic_freq, 0x10080u, 0x10100u)) {
    info |= 0x800u;
  }
  Put(r + 16, info);
  const UCHAR reg1[4] = {(UCHAR)c->ic_minpower, (UCHAR)c->ic_maxpower, (UCHAR)c->ic_maxregpower,
                         c->ic_regulatory[0]};
  std::memcpy(r + 20, reg1, 4);
  Put(r + 24, c->ic_regulatory[1]);
}

}  // namespace

// Sends one batch. n is the part of the asked range that lies inside the array, so a range running
// past the end is cut. The entries up to start + n must already be filled, since FillRecord
// dereferences them. A result of 0 says that the command was handed on, not how the send ended.
ULONG ol_scan_update_chan_list_to_fw(ol_scanner* ss, ULONG start, ULONG length) {
  ieee80211_radio* ic = ss->ic;
  auto* scn = (ol_cvn_softc*)ic;
  ULONG n = 0;
  for (ULONG i = start; i < start + length && i < OL_SCAN_CHAN_LIST_MAX; i++) n++;
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, 16 + kRecordBytes * length);
  if (buf == nullptr) {
    OL_LOG("%s:wmi_buf_alloc failed\n", "ol_scan_update_chan_list_to_fw");
    return 0x3FFFFF66u;
  }
  PUCHAR p = buf->data;
  Put(p, kListHeader);
  Put(p + 4, n);
  // 0 goes with the batch that begins the list and 1 with a later one: at 58 channels a batch, the
  // starts 58 and 116 both carry 1.
  Put(p + 8, start != 0 ? 1u : 0u);
  Put(p + 12, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_STRUC, kRecordBytes * n));
  for (ULONG i = 0; i < n; i++) FillRecord(ic, ss->chan_list[start + i], p + 16 + kRecordBytes * i);
  wmi_unified_cmd_send(scn->wmi_handle, buf, 16 + kRecordBytes * n, WMI_SCAN_CHAN_LIST_CMDID);
  return 0;
}

// Rebuilds chan_list in two passes and then sends it in batches. The first pass takes one channel
// per known frequency; the second adds up to two more for a frequency from 3000 up, so 5180 can
// stand in the list three times. The passes run under the lock, the sending after its release.
ULONG ol_scan_update_channel_list(ol_scanner* ss) {
  const char* fn = "ol_scan_update_channel_list";
  ieee80211_radio* ic = ss->ic;
  auto* scn = (ol_cvn_softc*)ic;
  ss->chan_count = 0;
  NdisAcquireSpinLock(&ss->lock);
  for (USHORT f : kFrequencies) {
    ieee80211_channel* c = ol_cvn_find_channel(ic, f);
    if (c != nullptr && ss->chan_count < OL_SCAN_CHAN_LIST_MAX) ss->chan_list[ss->chan_count++] = c;
  }
  for (USHORT f : kFrequencies) {
    if (ss->chan_count >= OL_SCAN_CHAN_LIST_MAX) break;
    if (f < 3000) continue;
    if (ieee80211_channel* c = ieee80211_find_channel(ic, f, 0x4140u)) ss->chan_list[ss->chan_count++] = c;
    if (ss->chan_count >= OL_SCAN_CHAN_LIST_MAX) break;
    if (ieee80211_channel* c = ieee80211_find_channel(ic, f, 0x8140u)) ss->chan_list[ss->chan_count++] = c;
  }
  NdisReleaseSpinLock(&ss->lock);
  ULONG total = ss->chan_count;
  // The cut falls on the tail of the list, so the second pass's extra entries go first; chan_count
  // keeps the full number.
  if (total > scn->max_scan_channels) {
    OL_LOG("!! target channel list overflow !! \n%d channels supported by target, %d channels to be downloaded by "
           "host, investigate!!\n",
           scn->max_scan_channels, total);
    total = scn->max_scan_channels;
  }
  ULONG batch = 1;
  // Example: a total of 130 gives the starts 0, 58 and 116 with lengths 58, 58 and 14. A failed
  // batch ends the loop, and those sent before it stand.
  for (ULONG start = 0; start < total; start += OL_SCAN_CHAN_BATCH, batch++) {
    ULONG length = total - start < OL_SCAN_CHAN_BATCH ? total - start : OL_SCAN_CHAN_BATCH;
    OL_LOG("%s: updating channel list to fw, batch %d: start_index: %d, length: %d\n", fn, batch, start, length);
    ULONG status = ol_scan_update_chan_list_to_fw(ss, start, length);
    if (status != 0) return status;
  }
  return 0;
}

// The new order follows fixed rules, with no random number: channels that are not passive keep
// their order at the front, and the passive ones follow in reverse. For example A1 P1 A2 P2
// becomes A1 A2 P2 P1. The result is written back into chan_list and sent from index 0.
ULONG ol_scan_randomize_channel_list_order(ol_scanner* ss) {
  const char* fn = "ol_scan_randomize_channel_list_order";
  ieee80211_radio* ic = ss->ic;
  if (ReadAcquire(&ic->ic_regdmn_in_process) != 0) {
    OL_LOG("%s: Setting regdmn is in process. Skip randomize channel list.\n", fn);
    return 0x3FFEFFE3u;
  }
  auto** scratch = (ieee80211_channel**)yvs_amem_alloc(ss->osdev->AmemInstance,
                                                       sizeof(ieee80211_channel*) * OL_SCAN_CHAN_LIST_MAX, nullptr);
  if (scratch == nullptr) {
    OL_LOG("%s:OS_MALLOC failed\n", fn);
    return 0x3FFFFF66u;
  }
  NdisAcquireSpinLock(&ss->lock);
  const ULONG n = ss->chan_count < OL_SCAN_CHAN_LIST_MAX ? ss->chan_count : OL_SCAN_CHAN_LIST_MAX;
  ULONG k = 0;
  for (ULONG i = 0; i < n; i++)
    if (!wlan_channel_is_passive(ss->chan_list[i], 0)) scratch[k++] = ss->chan_list[i];
  // The decrement sits in the condition so that the unsigned index visits n - 1 down to 0, and an
  // n of 0 runs no step.
  for (ULONG i = n; i-- > 0;)
    if (wlan_channel_is_passive(ss->chan_list[i], 0)) scratch[k++] = ss->chan_list[i];
  std::memcpy(ss->chan_list, scratch, sizeof(scratch[0]) * n);
  NdisReleaseSpinLock(&ss->lock);
  yvs_amem_free(ss->osdev->AmemInstance, scratch);
  OL_LOG("%s: updating channel list to fw, start_index: %d, length: %d\n", fn, 0, n);
  return ol_scan_update_chan_list_to_fw(ss, 0, n);
}

// ----- Network-list offload ------------------------------------------------------------------------------------------

namespace {

constexpr ULONG kNloHeader = 0x00900038u;  // tag 0x90, 56 bytes
constexpr ULONG kNloNetworkHeader = 0x00110048u;
constexpr ULONG kNloNetworkBytes = 76;
constexpr ULONG kNloMaxNetworks = 16;
constexpr ULONG kNloMaxChannels = 48;
constexpr ULONG kNloStart = 0x2, kNloStop = 0x1, kNloPassive = 0x100;

// Reads the 15 words at offsets 4 to 60 back from the finished command; the last is the network
// array's header and is not printed. The shortest command has 68 bytes, so the copy stays inside
// it.
void LogNlo(const PUCHAR b) {
  ULONG w[15];
  std::memcpy(w, b + 4, sizeof(w));
  OL_LOG("%s: flags=%d, vdev_id=%d, fast_scan_max_cycles=%d, active_dwell_time=%d, passive_dwell_time=%d, "
         "probe_bundle_size=%d,\t\t\t    rest_time=%d, max_rest_time=%d, scan_backoff_multiplier=%d, "
         "fast_scan_period=%d, slow_scan_period=%d, no_of_ssids=%d, num_of_channels=%d, delay_start_time=%d\n",
         "wmi_unified_nlo_send", w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12],
         w[13]);
}

}  // namespace

// p and list may each be null: their counts then become 0 and their fields are not written here,
// which leaves those words as wmi_buf_alloc delivered them.
NTSTATUS ol_cvn_enable_offload_scanning(ieee80211_vap* vap, ieee80211_scan_params* p, wlan_nlo_list* list) {
  auto* scn = ol_vap_scn(vap);
  const ULONG nnet = list != nullptr ? (list->num_networks < kNloMaxNetworks ? list->num_networks : kNloMaxNetworks) : 0;
  ULONG nchan = 0;
  if (p != nullptr && p->chan_list != nullptr) nchan = p->num_channels < kNloMaxChannels ? p->num_channels : kNloMaxChannels;
  // 68 is the 60-byte fixed part plus two array headers of 4. Example: 2 networks and 3 channels
  // need 68 + 152 + 12 = 232 bytes.
  const ULONG len = 68 + kNloNetworkBytes * nnet + 4 * nchan;
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, len);
  if (buf == nullptr) {
    OL_LOG("%s:buf alloc failed\n", "ol_cvn_enable_offload_scanning");
    return (NTSTATUS)0xC000009A;
  }
  PUCHAR b = buf->data;
  Put(b, kNloHeader);
  ULONG flags = kNloStart;
  if (p != nullptr && (p->flags & IEEE80211_SCAN_PASSIVE)) flags |= kNloPassive;
  Put(b + 4, flags);
  Put(b + 8, ol_cvn_vap(vap)->vdev_id);
  if (list != nullptr) {
    Put(b + 12, list->fast_scan_max_cycles);
    Put(b + 40, list->fast_scan_period);
    Put(b + 44, list->slow_scan_period);
    Put(b + 56, list->delay_start_time);
  }
  if (p != nullptr) {
    Put(b + 16, p->max_dwell_time_active);
    Put(b + 20, p->max_dwell_time_passive);
    Put(b + 28, p->min_rest_time);
    Put(b + 32, p->max_rest_time);
  }
  Put(b + 48, nnet);
  Put(b + 52, nchan);
  Put(b + 60, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_STRUC, kNloNetworkBytes * nnet));
  PUCHAR at = b + 64;
  for (ULONG i = 0; i < nnet; i++, at += kNloNetworkBytes) {
    const wlan_nlo_network& n = list->networks[i];
    Put(at, kNloNetworkHeader);
    Put(at + 4, n.ssid_valid);
    if (n.ssid_valid) {
      // A longer SSID is cut, so the copy does not run into the encryption fields at offset 44.
      const ULONG l = n.ssid_len < IEEE80211_SCAN_SSID_LEN ? n.ssid_len : IEEE80211_SCAN_SSID_LEN;
      Put(at + 8, l);
      std::memcpy(at + 12, n.ssid, l);
    }
    Put(at + 44, n.enc_type_valid);
    if (n.enc_type_valid) Put(at + 48, n.enc_type);
    Put(at + 52, n.auth_type_valid);
    if (n.auth_type_valid) Put(at + 56, n.auth_type);
  }
  Put(at, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_UINT32, 4 * nchan));
  at += 4;
  for (ULONG i = 0; i < nchan; i++, at += 4) Put(at, ol_scan_chan_freq(p->chan_list[i]));
  auto* ss = (ol_scanner*)scn->radio.ic_scanner;
  // Stored before the command goes out, so a match reported at once finds its callback. A list
  // without a callback leaves the earlier one in place.
  if (list != nullptr && list->callback != nullptr && ss != nullptr) {
    NdisAcquireSpinLock(&ss->lock);
    ss->nlo_callback = list->callback;
    ss->nlo_arg = list->callback_arg;
    ss->nlo_word = 0;
    NdisReleaseSpinLock(&ss->lock);
  }
  LogNlo(b);
  return (NTSTATUS)wmi_unified_cmd_send(scn->wmi_handle, buf, len, WMI_NETWORK_LIST_OFFLOAD_CONFIG_CMDID);
}

// A stop is the same command with the stop flag and two empty arrays, whose headers are still
// written to keep the layout. The callback is dropped after the send whatever its status, but
// stays if no buffer could be had.
NTSTATUS ol_cvn_disable_offload_scanning(ieee80211_vap* vap) {
  auto* scn = ol_vap_scn(vap);
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, 68);
  if (buf == nullptr) {
    OL_LOG("%s,buf alloc failed\n", "ol_cvn_disable_offload_scanning");
    return (NTSTATUS)0xC000009A;
  }
  PUCHAR b = buf->data;
  Put(b, kNloHeader);
  Put(b + 4, kNloStop);
  Put(b + 8, ol_cvn_vap(vap)->vdev_id);
  Put(b + 60, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_STRUC, 0));
  Put(b + 64, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_UINT32, 0));
  LogNlo(b);
  const NTSTATUS status = (NTSTATUS)wmi_unified_cmd_send(scn->wmi_handle, buf, 68, WMI_NETWORK_LIST_OFFLOAD_CONFIG_CMDID);
  if (auto* ss = (ol_scanner*)scn->radio.ic_scanner) {
    NdisAcquireSpinLock(&ss->lock);
    ss->nlo_callback = nullptr;
    ss->nlo_arg = nullptr;
    ss->nlo_word = 0;
    NdisReleaseSpinLock(&ss->lock);
  }
  return status;
}

// Passes a match to the stored callback. The pair is copied under the lock and called after its
// release, so the callback may use routines that take the lock; ref stays in scope until the call
// has ended.
int ol_nlo_scan_wmi_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  const UCHAR* fixed = params != nullptr ? (const UCHAR*)params[0].data : nullptr;
  if (fixed == nullptr) {
    OL_LOG("Get NULL point message from FW\n");
    return -1;
  }
  ULONG vdev_id;
  std::memcpy(&vdev_id, fixed + 4, 4);
  ol_vap_ref ref(scn, vdev_id);
  OL_LOG("%s: vdev_id:%d", "ol_nlo_scan_wmi_event_handler", vdev_id);
  auto* ss = (ol_scanner*)scn->radio.ic_scanner;
  if (ss == nullptr) return 0;
  NdisAcquireSpinLock(&ss->lock);
  const wlan_nlo_callback cb = ss->nlo_callback;
  void* const arg = ss->nlo_arg;
  NdisReleaseSpinLock(&ss->lock);
  if (cb != nullptr) cb(ref.vap(), arg, 2);
  return 0;
}
