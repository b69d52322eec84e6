// Vdev, peer and key commands of the WMI channel.
#include "offload/wmi_vdev.h"

#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_vap.h"
#include "offload/ol_wire.h"
#include "offload/wmi_unified.h"
#include "umac/core/channel.h"

namespace {

using namespace ol_wire;

// Peers created and not deleted per vdev id. A create counts once the firmware was sent it (a refused one made no
// peer); a delete counts down once its buffer was had, sent or refused: the host is done with the peer either way.
volatile LONG g_vdev_peer_count[WMI_PEER_COUNT_VDEVS];

// Sends a command whose body is the vdev id followed by `rest`. `missing` is the value the caller
// wants back when no buffer can be had; a bad id gives all ones instead.
ULONG SendVdevWords(wmi_handle* wmi, const char* sender, ULONG vdev_id, ULONG id, ULONG tag,
                    std::initializer_list<ULONG> rest, ULONG missing) {
  if (wmi_vdev_id_invalid(vdev_id, sender)) return 0xFFFFFFFFu;
  // Room for the id and at most seven more words; longer bodies must call wmi_send_words directly.
  ULONG words[8] = {vdev_id};
  ULONG n = 1;
  for (ULONG w : rest) words[n++] = w;
  return wmi_send_words(wmi, sender, id, tag, words, n, missing);
}

// Sends a command whose body is the vdev id, the peer's address in two words, then `rest`. An
// invalid id returns all ones, but a missing buffer returns WMI_SEND_NO_BUFFER, a difference
// wmi_unified_peer_delete_send depends on.
ULONG SendPeerWords(wmi_handle* wmi, const char* sender, ULONG id, ULONG tag, ULONG vdev_id, const UCHAR* mac,
                    std::initializer_list<ULONG> rest) {
  if (vdev_id == WMI_INVALID_VDEV_ID) {
    OL_LOG("%s: [FIX-ME] Invalid vdev_id\n", sender);
    return 0xFFFFFFFFu;
  }
  // Three of the eight words are taken by id and address, so `rest` may hold at most five.
  ULONG words[8] = {vdev_id};
  wmi_mac_to_words(mac, words + 1);
  ULONG n = 3;
  for (ULONG w : rest) words[n++] = w;
  return wmi_send_words(wmi, sender, id, tag, words, n, WMI_SEND_NO_BUFFER);
}

// Centre frequency of segment 1 of a channel of an 802.11 phy mode.
ULONG CentreFreq(const ieee80211_channel* chan, ULONG mode, ULONG freq) {
  switch (mode) {
    case IEEE80211_MODE_11AC_VHT80:
      // The centre comes from the channel's own VHT centre number, not from freq. The primary
      // channel number picks the flag for the conversion: channel 6 passes 0x80, channel 36 passes
      // 0x100.
      return ieee80211_ieee2mhz(chan->ic_vht_center, chan->ic_ieee < 20 ? 0x80u : 0x100u);
    case 9: case 11: case 16: case 21:
      // For example 5180 gives 5190. The modes below shift the other way, so 5200 also gives 5190:
      // both halves of one channel pair name the same centre.
      return freq + 10;
    case 10: case 12: case 17: case 22:
      return freq - 10;
    default:
      return freq;
  }
}

// The 28-byte channel descriptor at `d`.
void FillChannel(UCHAR* d, ULONG vdev_id, const ieee80211_channel* chan, ULONG freq) {
  // When the channel is not a real one, its fields are not read: mode is 0, the power words stay
  // zero from the buffer allocation, and both frequency words hold freq.
  const bool real = ieee80211_chan_is_real(chan);
  const ULONG mode = real ? ieee80211_chan2mode(chan) : 0;
  // Tag 0x50 in the upper half and length 0x18 in the lower: 24 bytes follow this word, which
  // makes the 28 of the descriptor.
  Put(d, 0x500018u);
  Put(d + 4, freq);
  // The firmware mode fills the low six bits; the mask keeps it clear of the flag bits above, such
  // as bit 10 for a DFS channel.
  ULONG info = wmi_fw_phymode(mode) & 0x3Fu;
  if (real && wlan_channel_is_dfs(chan)) info |= 1u << 10;
  Put(d + 16, info);
  if (real) {
    // One byte each, from the lowest: minimum, maximum and maximum regulatory power, then the
    // first regulatory byte. Powers 0, 20 and 23 with 0x51 give 0x51171400. The UCHAR casts stop a
    // negative power from spreading its sign into the neighbouring bytes.
    Put(d + 20, (UCHAR)chan->ic_minpower | (ULONG)(UCHAR)chan->ic_maxpower << 8 |
                    (ULONG)(UCHAR)chan->ic_maxregpower << 16 | (ULONG)chan->ic_regulatory[0] << 24);
    Put(d + 24, chan->ic_regulatory[1] | (ULONG)(UCHAR)chan->ic_maxpower << 8);
    Put(d + 8, CentreFreq(chan, mode, freq));
  } else {
    Put(d + 8, freq);
  }
  OL_LOG("WMI_VDEV_START_REQUEST_CMDID: vdev_id=%x chan_mode=%d freq=%u MHz minpower=%u maxpower=%u "
         "maxregpower=%u regClassId=%x antennamax=%u\n",
         vdev_id, wmi_fw_phymode(mode), freq, real ? (UCHAR)chan->ic_minpower : 0, real ? (UCHAR)chan->ic_maxpower : 0,
         real ? (UCHAR)chan->ic_maxregpower : 0, real ? chan->ic_regulatory[0] : 0, real ? chan->ic_regulatory[1] : 0);
}

// Start and restart share the 116-byte layout: fixed part, channel descriptor, empty NoA array.
wmi_buf_t StartBuffer(wmi_handle* wmi, const char* sender, ULONG vdev_id, const ieee80211_channel* chan, ULONG freq,
                      ULONG ext_flag) {
  // The buffer comes back zeroed, so fields that neither this function nor its caller writes go
  // out as zero. A non-null result must be passed to wmi_unified_cmd_send, which consumes it.
  wmi_buf_t buf = wmi_buf_alloc(wmi, WMI_VDEV_START_REQUEST_BYTES);
  if (buf == nullptr) {
    OL_LOG("%s:wmi_buf_alloc failed\n", sender);
    return nullptr;
  }
  UCHAR* b = buf->data;
  // The fixed part is this header plus 80 bytes, so the channel descriptor starts at 84 and ends
  // at 112.
  Put(b, WMITLV_SET_HDR(0x58, 80));
  Put(b + 4, vdev_id);
  FillChannel(b + 84, vdev_id, chan, freq);
  Put(b + 68, 0);
  Put(b + 72, ext_flag);
  // An empty array still needs its four-byte header, at 112 to 115, which completes the 116 bytes.
  Put(b + 112, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_STRUC, 0));
  return buf;
}

// Indexed directly by parameter id; the null at slot 0 keeps id 1 at index 1. Order matters, since
// an entry added or dropped in the middle would shift every later name.
const char* const kVdevParamNames[] = {
    nullptr,
    "WMI_VDEV_PARAM_RTS_THRESHOLD", "WMI_VDEV_PARAM_FRAGMENTATION_THRESHOLD", "WMI_VDEV_PARAM_BEACON_INTERVAL",
    "WMI_VDEV_PARAM_LISTEN_INTERVAL", "WMI_VDEV_PARAM_MULTICAST_RATE", "WMI_VDEV_PARAM_MGMT_TX_RATE",
    "WMI_VDEV_PARAM_SLOT_TIME", "WMI_VDEV_PARAM_PREAMBLE", "WMI_VDEV_PARAM_SWBA_TIME", "WMI_VDEV_STATS_UPDATE_PERIOD",
    "WMI_VDEV_PWRSAVE_AGEOUT_TIME", "WMI_VDEV_HOST_SWBA_INTERVAL", "WMI_VDEV_PARAM_DTIM_PERIOD",
    "WMI_VDEV_OC_SCHEDULER_AIR_TIME_LIMIT", "WMI_VDEV_PARAM_WDS", "WMI_VDEV_PARAM_ATIM_WINDOW",
    "WMI_VDEV_PARAM_BMISS_COUNT_MAX", "WMI_VDEV_PARAM_BMISS_FIRST_BCNT", "WMI_VDEV_PARAM_BMISS_FINAL_BCNT",
    "WMI_VDEV_PARAM_FEATURE_WMM", "WMI_VDEV_PARAM_CHWIDTH", "WMI_VDEV_PARAM_CHEXTOFFSET",
    "WMI_VDEV_PARAM_DISABLE_HTPROTECTION", "WMI_VDEV_PARAM_STA_QUICKKICKOUT", "WMI_VDEV_PARAM_MGMT_RATE",
    "WMI_VDEV_PARAM_PROTECTION_MODE", "WMI_VDEV_PARAM_FIXED_RATE", "WMI_VDEV_PARAM_SGI", "WMI_VDEV_PARAM_LDPC",
    "WMI_VDEV_PARAM_TX_STBC", "WMI_VDEV_PARAM_RX_STBC", "WMI_VDEV_PARAM_INTRA_BSS_FWD", "WMI_VDEV_PARAM_DEF_KEYID",
    "WMI_VDEV_PARAM_NSS", "WMI_VDEV_PARAM_BCAST_DATA_RATE", "WMI_VDEV_PARAM_MCAST_DATA_RATE",
    "WMI_VDEV_PARAM_MCAST_INDICATE", "WMI_VDEV_PARAM_DHCP_INDICATE", "WMI_VDEV_PARAM_UNKNOWN_DEST_INDICATE",
    "WMI_VDEV_PARAM_AP_KEEPALIVE_MIN_IDLE_INACTIVE_TIME_SECS", "WMI_VDEV_PARAM_AP_KEEPALIVE_MAX_IDLE_INACTIVE_TIME_SECS",
    "WMI_VDEV_PARAM_AP_KEEPALIVE_MAX_UNRESPONSIVE_TIME_SECS", "WMI_VDEV_PARAM_AP_ENABLE_NAWDS",
    "WMI_VDEV_PARAM_ENABLE_RTSCTS", "WMI_VDEV_PARAM_TXBF", "WMI_VDEV_PARAM_PACKET_POWERSAVE",
    "WMI_VDEV_PARAM_DROP_UNENCRY", "WMI_VDEV_PARAM_TX_ENCAP_TYPE",
    "WMI_VDEV_PARAM_AP_DETECT_OUT_OF_SYNC_SLEEPING_STA_TIME_SECS", "WMI_VDEV_PARAM_EARLY_RX_ADJUST_ENABLE",
    "WMI_VDEV_PARAM_EARLY_RX_TGT_BMISS_NUM", "WMI_VDEV_PARAM_EARLY_RX_BMISS_SAMPLE_CYCLE",
    "WMI_VDEV_PARAM_EARLY_RX_SLOP_STEP", "WMI_VDEV_PARAM_EARLY_RX_INIT_SLOP", "WMI_VDEV_PARAM_EARLY_RX_ADJUST_PAUSE",
    "WMI_VDEV_PARAM_TX_PWRLIMIT", "WMI_VDEV_PARAM_SNR_NUM_FOR_CAL", "WMI_VDEV_PARAM_ROAM_FW_OFFLOAD",
    "WMI_VDEV_PARAM_ENABLE_RMC", "WMI_VDEV_PARAM_IBSS_MAX_BCN_LOST_MS", "WMI_VDEV_PARAM_MAX_RATE",
    "WMI_VDEV_PARAM_EARLY_RX_DRIFT_SAMPLE", "WMI_VDEV_PARAM_SET_IBSS_TX_FAIL_CNT_THR",
    "WMI_VDEV_PARAM_EBT_RESYNC_TIMEOUT", "WMI_VDEV_PARAM_AGGR_TRIG_EVENT_ENABLE",
};
// Slot 0 plus 65 names. wmi_vdev_param_name has the same upper bound written out, so the two must
// change together.
static_assert(sizeof(kVdevParamNames) / sizeof(kVdevParamNames[0]) == 66, "vdev parameter names 1..65");

// Indexed by 802.11 phy mode. Modes 9 and 10 share one value although CentreFreq shifts them in
// opposite directions, so the direction reaches the firmware only through the centre frequency.
const UCHAR kFwPhymode[IEEE80211_MODE_MAX] = {0, 0, 2, 1, 0, 0, 0, 4, 5, 6, 6, 7, 7,
                                              7, 6, 8, 9, 9, 9, 10, 11, 12, 12, 12, 13};

}  // namespace

// True means the id must not be used. Only the value WMI_INVALID_VDEV_ID is caught; other ids pass
// whatever their size.
bool wmi_vdev_id_invalid(ULONG vdev_id, const char* sender) {
  if (vdev_id != WMI_INVALID_VDEV_ID) return false;
  OL_LOG("%s: [FIX-ME] Invalid if_id\n", sender);
  return true;
}

// Common path of the commands that are one TLV of 32-bit words. `missing` is returned only when no
// buffer can be had; after that the result is that of wmi_unified_cmd_send, which also takes over
// the buffer, so nothing is freed here.
ULONG wmi_send_words(wmi_handle* wmi, const char* sender, ULONG id, ULONG tag, const ULONG* words, ULONG n,
                     ULONG missing) {
  // Four bytes of TLV header plus the words: n = 6 gives 28. The header itself is told len - 4,
  // here 24, because a TLV length leaves out its own header.
  const ULONG len = 4 + 4 * n;
  wmi_buf_t buf = wmi_buf_alloc(wmi, len);
  if (buf == nullptr) {
    OL_LOG("%s:wmi_buf_alloc failed\n", sender);
    return missing;
  }
  Put(buf->data, WMITLV_SET_HDR(tag, len - 4));
  if (n != 0) std::memcpy(buf->data + 4, words, 4 * n);
  return wmi_unified_cmd_send(wmi, buf, len, id);
}

// Keeps the address bytes in memory order. Both words are cleared first because only two bytes of
// the second are copied, and its upper half must go out as zero. On a little-endian host
// 00:11:22:33:44:55 becomes 0x33221100 and 0x00005544.
VOID wmi_mac_to_words(const UCHAR* mac, ULONG out[2]) {
  out[0] = out[1] = 0;
  std::memcpy(&out[0], mac, 4);
  std::memcpy(&out[1], mac + 4, 2);
}

// Modes past the table give 0, the same value as mode 0.
ULONG wmi_fw_phymode(ULONG mode) { return mode < IEEE80211_MODE_MAX ? kFwPhymode[mode] : 0; }

// Id 71 is handled apart because the table stops at 65. Starting the range at 1 keeps the null in
// slot 0 from being returned, so the result can always be printed with %s.
const char* wmi_vdev_param_name(ULONG id) {
  if (id == 71) return "WMI_VDEV_PARAM_DTIM_POLICY";
  if (id >= 1 && id <= 65) return kVdevParamNames[id];
  return "***UNKNOWN***";
}

// ----- Vdev commands -------------------------------------------------------------------------------------------------
ULONG wmi_unified_vdev_create_send(wmi_handle* wmi, ULONG vdev_id, ULONG type, ULONG subtype, const UCHAR* mac) {
  const char* fn = "wmi_unified_vdev_create_send";
  // Checked here because wmi_send_words does not look at the body it is given.
  if (wmi_vdev_id_invalid(vdev_id, fn)) return 0xFFFFFFFFu;
  OL_LOG("%s: ID = %d type = %d subtype = %d VAP Addr = %02x:%02x:%02x:%02x:%02x:%02x\n", fn, vdev_id, type, subtype,
         mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  // The fixed part ends with a word the host leaves zero.
  ULONG words[6] = {vdev_id, type, subtype};
  // Fills words 3 and 4, leaving word 5 as the zero that ends the fixed part.
  wmi_mac_to_words(mac, words + 3);
  return wmi_send_words(wmi, fn, WMI_VDEV_CREATE_CMDID, 0x56, words, 6, WMI_SEND_NO_BUFFER);
}

// Defines a sender whose body is the vdev id alone, eight bytes with the TLV header. The
// function's own name is turned into the sender text for the logs. SendVdevWords checks the id
// too; the check here comes first so that a bad id is reported once and never logged as a normal
// command.
#define OL_VDEV_ONLY_SENDER(name, cmd, tag)                                     \
  ULONG name(wmi_handle* wmi, ULONG vdev_id) {                                  \
    if (wmi_vdev_id_invalid(vdev_id, #name)) return 0xFFFFFFFFu;                          \
    OL_LOG("%s vdev %d\n", #name, vdev_id);                                     \
    return SendVdevWords(wmi, #name, vdev_id, cmd, tag, {}, WMI_SEND_NO_BUFFER); \
  }
OL_VDEV_ONLY_SENDER(wmi_unified_vdev_delete_send, WMI_VDEV_DELETE_CMDID, 0x57)
OL_VDEV_ONLY_SENDER(wmi_unified_vdev_stop_send, WMI_VDEV_STOP_CMDID, 0x5D)
#undef OL_VDEV_ONLY_SENDER

ULONG wmi_unified_vdev_down_send(wmi_handle* wmi, ULONG vdev_id) {
  // Only the log depends on the id here; the refusal of an invalid one is left to SendVdevWords,
  // which reports it.
  if (vdev_id != WMI_INVALID_VDEV_ID) OL_LOG("WMI_VDEV_DOWN_CMDID: vdev_id=%x", vdev_id);
  return SendVdevWords(wmi, "wmi_unified_vdev_down_send", vdev_id, WMI_VDEV_DOWN_CMDID, 0x5E, {}, WMI_SEND_NO_BUFFER);
}

// Adds the beacon, SSID and flag fields to the layout from StartBuffer, then sends it. Flags are
// gathered along the way and written once at offset 20: hidden and pmf give 0x3, and a beacon rate
// on top gives 0x7. A null or empty ssid leaves the length and name zero.
ULONG wmi_unified_vdev_start_send(wmi_handle* wmi, ULONG vdev_id, const ieee80211_channel* chan, ULONG freq,
                                  ULONG bcn_intval, ULONG dtim, ULONG ext_flag, const wmi_ssid* ssid, ULONG hidden,
                                  ULONG pmf, ULONG bcn_rate) {
  const char* fn = "wmi_unified_vdev_start_send";
  if (wmi_vdev_id_invalid(vdev_id, fn)) return 0xFFFFFFFFu;
  wmi_buf_t buf = StartBuffer(wmi, fn, vdev_id, chan, freq, ext_flag);
  if (buf == nullptr) return WMI_SEND_NO_BUFFER;
  UCHAR* b = buf->data;
  ULONG flags = 0;
  Put(b + 12, bcn_intval);
  Put(b + 16, dtim);
  // Flag 0x4 goes with the rate word: without a rate, both stay zero.
  if (bcn_rate != 0) {
    Put(b + 60, bcn_rate);
    flags |= 0x4u;
  }
  if (ssid != nullptr && ssid->ssid_len != 0) {
    // The name field runs from 28 to 59, directly before the beacon rate at 60. Without the cap, a
    // stated length of 40 would overwrite that rate and the words after it.
    const ULONG len = ssid->ssid_len < 32 ? ssid->ssid_len : 32;
    Put(b + 24, len);
    std::memcpy(b + 28, ssid->ssid, len);
  }
  if (hidden) flags |= 0x1u;
  if (pmf) flags |= 0x2u;
  Put(b + 20, flags);
  OL_LOG("%s vdev %d pmf %d\n", fn, vdev_id, pmf);
  return wmi_unified_cmd_send(wmi, buf, WMI_VDEV_START_REQUEST_BYTES, WMI_VDEV_START_REQUEST_CMDID);
}

// Uses the start layout under the restart id. Beacon interval, DTIM period, flags, SSID and beacon
// rate are not filled in and go out as zero.
ULONG wmi_unified_vdev_restart_send(wmi_handle* wmi, ULONG vdev_id, const ieee80211_channel* chan, ULONG freq,
                                    ULONG ext_flag) {
  const char* fn = "wmi_unified_vdev_restart_send";
  if (wmi_vdev_id_invalid(vdev_id, fn)) return 0xFFFFFFFFu;
  wmi_buf_t buf = StartBuffer(wmi, fn, vdev_id, chan, freq, ext_flag);
  if (buf == nullptr) return WMI_SEND_NO_BUFFER;
  OL_LOG("%s vdev %d\n", fn, vdev_id);
  return wmi_unified_cmd_send(wmi, buf, WMI_VDEV_START_REQUEST_BYTES, WMI_VDEV_RESTART_REQUEST_CMDID);
}

ULONG wmi_unified_vdev_up_send(wmi_handle* wmi, ULONG vdev_id, ULONG associd, const UCHAR* bssid) {
  const char* fn = "wmi_unified_vdev_up_send";
  if (wmi_vdev_id_invalid(vdev_id, fn)) return 0xFFFFFFFFu;
  OL_LOG("WMI_VDEV_UP_CMDID: vdev_id=%x assoc_id=%x bssid=%02x:%02x:%02x:%02x:%02x:%02x\n", vdev_id, associd,
         bssid[0], bssid[1], bssid[2], bssid[3], bssid[4], bssid[5]);
  // The association id takes the second word and the BSSID the last two, for a 20-byte message.
  ULONG words[4] = {vdev_id, associd};
  wmi_mac_to_words(bssid, words + 2);
  return wmi_send_words(wmi, fn, WMI_VDEV_UP_CMDID, 0x5C, words, 4, WMI_SEND_NO_BUFFER);
}

ULONG wmi_unified_vdev_set_param_send(wmi_handle* wmi, ULONG vdev_id, ULONG param, ULONG value) {
  const char* fn = "wmi_unified_vdev_set_param_send";
  if (wmi_vdev_id_invalid(vdev_id, fn)) return 0xFFFFFFFFu;
  OL_LOG("Setting vdev %d param = %x(%s), value = %u\n", vdev_id, param, wmi_vdev_param_name(param), value);
  // An invalid id, a missing buffer and a refused send all return all ones, so the caller cannot
  // tell them apart.
  return SendVdevWords(wmi, fn, vdev_id, WMI_VDEV_SET_PARAM_CMDID, 0x5F, {param, value}, 0xFFFFFFFFu);
}

ULONG wmi_unified_vdev_gtx_cfg_send(wmi_handle* wmi, ULONG vdev_id, const ULONG gtx[8]) {
  const char* fn = "wmi_unified_vdev_gtx_cfg_send";
  if (wmi_vdev_id_invalid(vdev_id, fn)) return 0xFFFFFFFFu;
  OL_LOG("Setting vdev%d GTX values:htmcs 0x%x, vhtmcs 0x%x, usermask 0x%x, gtxPERThreshold %d \ngtxPERMargin %d, "
         "gtxTPCstep %d, gtxTPCMin %d, gtxBWMask 0x%x.\n",
         vdev_id, gtx[0], gtx[1], gtx[2], gtx[3], gtx[4], gtx[5], gtx[6], gtx[7]);
  // Nine words are one more than SendVdevWords can hold, so the body is built here and goes to
  // wmi_send_words directly.
  ULONG words[9] = {vdev_id};
  // 32 bytes are the eight values of gtx, sent in the caller's order.
  std::memcpy(words + 1, gtx, 32);
  return wmi_send_words(wmi, fn, WMI_VDEV_SET_GTX_PARAMS_CMDID, 0xDB, words, 9, 0xFFFFFFFFu);
}

ULONG wmi_unified_vdev_sta_set_keepalive_send(wmi_handle* wmi, ULONG vdev_id, ULONG value) {
  const char* fn = "wmi_unified_vdev_sta_set_keepalive_send";
  if (wmi_vdev_id_invalid(vdev_id, fn)) return 0xFFFFFFFFu;
  OL_LOG("Setting vdev %d keepalive value = %u\n", vdev_id, value);
  return SendVdevWords(wmi, fn, vdev_id, WMI_VDEV_SET_KEEPALIVE_CMDID, 0x96, {value, 0}, 0xFFFFFFFFu);
}

ULONG wmi_unified_vdev_set_smps_mode(wmi_handle* wmi, ULONG vdev_id, ULONG mode) {
  const char* fn = "wmi_unified_vdev_set_smps_mode";
  if (wmi_vdev_id_invalid(vdev_id, fn)) return 0xFFFFFFFFu;
  // Modes 0 to 3 are accepted; anything higher is refused before a buffer is taken.
  if (mode >= 4) {
    OL_LOG("%s:wrong smps mode \n", fn);
    return 0xFFFFFFFFu;
  }
  OL_LOG("Setting vdev %d smps mode = %u\n", vdev_id, mode);
  return SendVdevWords(wmi, fn, vdev_id, WMI_STA_SMPS_FORCE_MODE_CMDID, 0xD4, {mode}, 0xFFFFFFFFu);
}

ULONG wmi_unified_vdev_set_smps_param(wmi_handle* wmi, ULONG vdev_id, ULONG param, ULONG value) {
  const char* fn = "wmi_unified_vdev_set_smps_param";
  if (wmi_vdev_id_invalid(vdev_id, fn)) return 0xFFFFFFFFu;
  OL_LOG("Setting vdev %d smps param = %x, value = %u\n", vdev_id, param, value);
  // Param and value are passed through as given; unlike the mode above, neither has a range check
  // here.
  return SendVdevWords(wmi, fn, vdev_id, WMI_STA_SMPS_PARAM_CMDID, 0xDA, {param, value}, 0xFFFFFFFFu);
}

// Builds a fixed part of 56 bytes followed by two byte arrays, the channel list and the
// information element, each with its own TLV header. The two limits act differently: surplus
// channels are cut off, while an element that is too long is left out whole, since part of one
// would not be a valid element.
ULONG wmi_unified_vdev_obss_scan_enable_send(wmi_handle* wmi, ULONG vdev_id, const wmi_obss_scan_req* req) {
  const char* fn = "wmi_unified_vdev_obss_scan_enable_send";
  const ULONG chans = req->channel_count < WMI_OBSS_MAX_CHANNELS ? req->channel_count : WMI_OBSS_MAX_CHANNELS;
  const ULONG ie_len = req->ie_len <= WMI_OBSS_MAX_IE ? req->ie_len : 0;
  // Each array is rounded up to a multiple of four. With 5 channels and an element of 6 bytes both
  // rooms are 8, so len is 64 + 8 + 8 = 80; the 64 is the fixed part plus two array headers.
  const ULONG chan_room = (chans + 3) & ~3u, ie_room = (ie_len + 3) & ~3u;
  const ULONG len = 64 + chan_room + ie_room;
  wmi_buf_t buf = wmi_buf_alloc(wmi, len);
  if (buf == nullptr) {
    OL_LOG("%s:wmi_buf_alloc failed\n", fn);
    return 0xFFFFFFFFu;
  }
  UCHAR* b = buf->data;
  Put(b, WMITLV_SET_HDR(0x10D, 52));
  Put(b + 4, vdev_id);
  Put(b + 8, req->scan_type != 0 ? 1 : 0);
  // Seven consecutive words, at offsets 12 to 36.
  for (int i = 0; i < 7; i++) Put(b + 12 + 4 * i, req->obss[i]);
  Put(b + 40, req->intolerant40);
  Put(b + 44, req->oper_class);
  // The exact counts go in the fixed part because the array headers carry only the rounded sizes.
  // The padding bytes are zero from wmi_buf_alloc.
  Put(b + 48, chans);
  Put(b + 52, ie_len);
  Put(b + 56, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_BYTE, chan_room));
  std::memcpy(b + 60, req->channels, chans);
  // The second header's place depends on the first array's room: with 8 bytes of channels it lies
  // at 68 and its data at 72.
  Put(b + 60 + chan_room, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_BYTE, ie_room));
  if (ie_len >= 1) std::memcpy(b + 64 + chan_room, req->ie, ie_len);
  OL_LOG("Enable vdev %d obss scan with interval[%d] oprating class[%d] active[%d] passive[%d] type[%d].\n", vdev_id,
         req->obss[2], req->oper_class, req->obss[1], req->obss[0], req->scan_type != 0 ? 1 : 0);
  return wmi_unified_cmd_send(wmi, buf, len, WMI_OBSS_SCAN_ENABLE_CMDID);
}

ULONG wmi_unified_vdev_obss_scan_disable_send(wmi_handle* wmi, ULONG vdev_id) {
  OL_LOG("Disable vdev %d obss scan.\n", vdev_id);
  ULONG words[1] = {vdev_id};
  return wmi_send_words(wmi, "wmi_unified_vdev_obss_scan_disable_send", WMI_OBSS_SCAN_DISABLE_CMDID, 0x10E, words, 1,
                        0xFFFFFFFFu);
}

// ----- Peer commands -------------------------------------------------------------------------------------------------
ULONG wmi_unified_peer_create_send(wmi_handle* wmi, const UCHAR* mac, ULONG vdev_id) {
  const char* fn = "wmi_unified_peer_create_send";
  if (vdev_id != WMI_INVALID_VDEV_ID)
    OL_LOG("%s: ID = %d VAP Addr = %02x:%02x:%02x:%02x:%02x:%02x\n", fn, vdev_id, mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  ULONG rc = SendPeerWords(wmi, fn, WMI_PEER_CREATE_CMDID, 0x61, vdev_id, mac, {0});  // a trailing zero word
  // Ids beyond the counter array are still sent but not counted. The test on rc keeps a refused
  // create out of the count.
  if (rc == 0 && vdev_id < WMI_PEER_COUNT_VDEVS) InterlockedIncrement(&g_vdev_peer_count[vdev_id]);
  return rc;
}

ULONG wmi_unified_peer_delete_send(wmi_handle* wmi, const UCHAR* mac, ULONG vdev_id) {
  const char* fn = "wmi_unified_peer_delete_send";
  if (vdev_id != WMI_INVALID_VDEV_ID)
    OL_LOG("%s: ID = %d VAP Addr = %02x:%02x:%02x:%02x:%02x:%02x\n", fn, vdev_id, mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  ULONG rc = SendPeerWords(wmi, fn, WMI_PEER_DELETE_CMDID, 0x62, vdev_id, mac, {});
  // Any result but a missing buffer counts the peer as gone. The test for a positive count keeps a
  // delete that has no counted create, for instance one after wmi_vdev_peer_count_reset, from
  // taking the count below zero.
  if (rc != WMI_SEND_NO_BUFFER && vdev_id < WMI_PEER_COUNT_VDEVS && ReadAcquire(&g_vdev_peer_count[vdev_id]) > 0)
    InterlockedDecrement(&g_vdev_peer_count[vdev_id]);
  return rc;
}

// The bitmap is the fourth and last word, after the vdev id and the address.
ULONG wmi_unified_peer_flush_tids_send(wmi_handle* wmi, const UCHAR* mac, ULONG tid_bitmap, ULONG vdev_id) {
  if (vdev_id != WMI_INVALID_VDEV_ID)
    OL_LOG("WMI_PEER_FLUSH_TIDS_CMDID: vdev_id=%x peer_macaddr=%02x:%02x:%02x:%02x:%02x:%02x, tid_bitmap=%x\n", vdev_id,
           mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], tid_bitmap);
  return SendPeerWords(wmi, "wmi_unified_peer_flush_tids_send", WMI_PEER_FLUSH_TIDS_CMDID, 0x63, vdev_id, mac,
                       {tid_bitmap});
}

ULONG wmi_unified_node_set_param(wmi_handle* wmi, const UCHAR* mac, ULONG param, ULONG value, ULONG vdev_id) {
  if (vdev_id != WMI_INVALID_VDEV_ID)
    OL_LOG("WMI_PEER_SET_PARAM_CMDID: vdev_id=%x param_id:%d,param_val=%u\n", vdev_id, param, value);
  // The body is five words: vdev id, two for the address, then param and value.
  return SendPeerWords(wmi, "wmi_unified_node_set_param", WMI_PEER_SET_PARAM_CMDID, 0x64, vdev_id, mac,
                       {param, value});
}

ULONG wmi_unified_node_add_wds_entry(wmi_handle* wmi, const UCHAR* wds_mac, const UCHAR* peer_mac) {
  const char* fn = "wmi_unified_node_add_wds_entry";
  CHAR wds_text[18];
  // The first address is copied out before MpMacAddressToString is called again, so the log line
  // does not need two of its results to stay valid together. 18 bytes hold the 17 characters of a
  // colon-separated address and the terminator.
  VkSnprintf(wds_text, sizeof(wds_text), "%s", MpMacAddressToString(wds_mac));
  OL_LOG("%s: wds_macaddr=%s, peer_macaddr=%s\n", fn, wds_text, MpMacAddressToString(peer_mac));
  ULONG words[4];
  // The peer's address goes first in the message, the reverse of the parameter order.
  wmi_mac_to_words(peer_mac, words);
  wmi_mac_to_words(wds_mac, words + 2);
  return wmi_send_words(wmi, fn, WMI_PEER_ADD_WDS_ENTRY_CMDID, 0x9B, words, 4, 0xFFFFFFFFu);
}

ULONG wmi_unified_node_del_wds_entry(wmi_handle* wmi, const UCHAR* wds_mac) {
  const char* fn = "wmi_unified_node_del_wds_entry";
  OL_LOG("%s: wds_macaddr=%s\n", fn, MpMacAddressToString(wds_mac));
  ULONG words[2];
  wmi_mac_to_words(wds_mac, words);
  // The entry is named by its WDS address alone. A missing buffer returns WMI_SEND_NO_BUFFER here,
  // whereas the add command returns all ones.
  return wmi_send_words(wmi, fn, WMI_PEER_REMOVE_WDS_ENTRY_CMDID, 0x9C, words, 2, WMI_SEND_NO_BUFFER);
}

// Ids outside the counter array report 0, the same as a vdev without peers, matching the range
// test that create and delete apply before counting.
UCHAR wmi_vdev_peer_count(ULONG vdev_id) {
  return vdev_id < WMI_PEER_COUNT_VDEVS ? (UCHAR)ReadAcquire(&g_vdev_peer_count[vdev_id]) : 0;
}

// Clears the counters only; no command is sent, so peers the firmware still holds are not
// affected.
VOID wmi_vdev_peer_count_reset() {
  for (volatile LONG& c : g_vdev_peer_count) InterlockedExchange(&c, 0);
}
