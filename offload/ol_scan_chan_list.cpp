// The firmware's scan channel list: built from a fixed frequency order and the radio's channel table, sent in
// batches of 58 channels.
#include <cstring>

#include "core/log.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_scanner.h"
#include "offload/wmi_unified.h"
#include "umac/core/channel.h"

namespace {

#define OL_LOG(...) MpLogPrint(0, "OL", nullptr, __VA_ARGS__)

// The three non-overlapping 2.4-GHz channels first, then the common 5-GHz ones: the order the firmware gets them.
constexpr USHORT kFrequencies[] = {
    2412, 2437, 2462, 2442, 2472, 5260, 5280, 5300, 5320, 5180, 5200, 5220, 5240, 5170, 5190, 5210, 5230,
    2417, 2422, 2427, 2432, 2447, 2452, 2457, 2467, 2484, 5720, 5745, 5765, 5785, 5805, 5825, 5500, 5520,
    5540, 5560, 5580, 5600, 5620, 5640, 5660, 5680, 5700, 2312, 2317, 2322, 2327, 2332, 2337, 2342, 2347,
    2352, 2357, 2362, 2367, 2372, 5040, 5060, 5080, 4920, 4940, 4960, 4980, 4950, 4955, 4965, 4970, 4975,
    4985, 4915, 4920, 4925, 4935, 4940, 4945, 5035, 5040, 5045, 5055, 4942, 4947, 4952, 4957, 4962, 4967,
    4972, 4977, 4982, 4987, 4912, 4917, 4922, 4927, 4932, 4937, 5032, 5037, 5042, 5047, 5052, 5057};
static_assert(sizeof(kFrequencies) / sizeof(kFrequencies[0]) == 101, "101 frequencies");

constexpr ULONG kListHeader = 0x004F0008u;
constexpr ULONG kRecordHeader = 0x00500018u;
constexpr ULONG kRecordBytes = 28;

VOID Put(PUCHAR p, ULONG v) { std::memcpy(p, &v, 4); }

BOOLEAN HasChannel(ieee80211_radio* ic, ULONG freq, ULONG flags_a, ULONG flags_b) {
  return ieee80211_find_channel(ic, freq, flags_a) != nullptr || ieee80211_find_channel(ic, freq, flags_b) != nullptr;
}

VOID FillRecord(ieee80211_radio* ic, const ieee80211_channel* c, PUCHAR r) {
  Put(r, kRecordHeader);
  Put(r + 4, c->ic_freq);
  Put(r + 8, c->ic_freq);
  Put(r + 12, 0);
  ULONG info = c->ic_freq < 3000 ? 1u : 0u;
  if (c->ic_flags & 0x200u) info |= 0x80u;                 // passive scanning
  if ((c->ic_extflags & 0x0Au) == 0x02u) info |= 0x400u;   // radar channel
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
  Put(p + 8, start != 0 ? 1u : 0u);
  Put(p + 12, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_STRUC, kRecordBytes * n));
  for (ULONG i = 0; i < n; i++) FillRecord(ic, ss->chan_list[start + i], p + 16 + kRecordBytes * i);
  wmi_unified_cmd_send(scn->wmi_handle, buf, 16 + kRecordBytes * n, WMI_SCAN_CHAN_LIST_CMDID);
  return 0;
}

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
  if (total > scn->max_scan_channels) {
    OL_LOG("!! target channel list overflow !! \n%d channels supported by target, %d channels to be downloaded by "
           "host, investigate!!\n",
           scn->max_scan_channels, total);
    total = scn->max_scan_channels;
  }
  ULONG batch = 1;
  for (ULONG start = 0; start < total; start += OL_SCAN_CHAN_BATCH, batch++) {
    ULONG length = total - start < OL_SCAN_CHAN_BATCH ? total - start : OL_SCAN_CHAN_BATCH;
    OL_LOG("%s: updating channel list to fw, batch %d: start_index: %d, length: %d\n", fn, batch, start, length);
    ULONG status = ol_scan_update_chan_list_to_fw(ss, start, length);
    if (status != 0) return status;
  }
  return 0;
}
