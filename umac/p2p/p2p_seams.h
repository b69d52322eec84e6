// What the P2P wire formats need of the 802.11 core (radio, vap, node and channel records, the radio's channel
// table, country and Wi-Fi Direct settings, the debug prints) before that core exists.
//
// seam: filled by the 802.11 core. Every declaration below carries the name the 802.11 core gives it, so that its
// real headers replace this file: the records shrink to what these routines read, and the stand-in definitions live
// in p2p_seams.cpp. They sit in namespace p2p_seam (brought into scope at the end of this file) so that they never
// meet the 802.11 core's own records and routines of the same names in one image; replacing this file by the 802.11
// core's headers leaves every call site as it is.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "platform/ndis/ndis.h"
#include "platform/kernel/kernel.h"

namespace p2p_seam {

// ----- OS device (allocator instance) ---------------------------------------------------------------------------
// seam: filled by the 802.11 core (the NIC layer's OS-device record: NDIS handle first, then the allocator
// instance every allocation of the stack goes through).
struct ieee80211_osdev {
  NDIS_HANDLE NdisHandle;
  yvs_amem_instance* AmemInstance;  // null selects the default instance
};
typedef ieee80211_osdev* osdev_t;

// ----- Channels (names and values as the 802.11 core's channel vocabulary gives them) ---------------------------
// seam: filled by the 802.11 core.
#define IEEE80211_CHAN_TURBO 0x00000010u
#define IEEE80211_CHAN_OFDM 0x00000040u
#define IEEE80211_CHAN_2GHZ 0x00000080u
#define IEEE80211_CHAN_5GHZ 0x00000100u
#define IEEE80211_CHAN_DFS 0x00000200u  // radar detection required on this channel
#define IEEE80211_CHAN_HT20 0x00010000u
#define IEEE80211_CHAN_HT40PLUS 0x00020000u
#define IEEE80211_CHAN_HT40MINUS 0x00040000u
#define IEEE80211_CHAN_VHT80 0x00800000u
#define IEEE80211_CHAN_EXT_PASSIVE 0x02u      // passive scanning only
#define IEEE80211_CHAN_EXT_RADAR_FOUND 0x10u  // blocked: excluded from the channel list and lookups

// seam: filled by the 802.11 core.
struct ieee80211_channel {
  uint16_t ic_freq;  // MHz
  uint16_t ic_reserved0;
  uint32_t ic_flags;
  uint8_t ic_extflags;
  uint8_t ic_ieee;  // IEEE channel number
  int8_t ic_maxregpower;
  uint8_t ic_vht_center;  // VHT80: IEEE number of the centre of the 80-MHz block
};

// Phy modes.
enum ieee80211_phymode {
  IEEE80211_MODE_AUTO = 0,
  IEEE80211_MODE_11A = 1,
  IEEE80211_MODE_11B = 2,
  IEEE80211_MODE_11G = 3,
  IEEE80211_MODE_11NA_HT20 = 7,
  IEEE80211_MODE_11NG_HT20 = 8,
  IEEE80211_MODE_11NA_HT40PLUS = 9,
  IEEE80211_MODE_11NA_HT40MINUS = 10,
  IEEE80211_MODE_11NG_HT40PLUS = 11,
  IEEE80211_MODE_11NG_HT40MINUS = 12,
  IEEE80211_MODE_11NG_HT40 = 13,
  IEEE80211_MODE_11NA_HT40 = 14,
};

#define IEEE80211_CHANSWITCH_LIST_LEN 22
#define IEEE80211_SEAM_MAX_CHANNELS 255
#define IEEE80211_SEAM_MAX_OTHER_VAPS 8

// ----- Radio ----------------------------------------------------------------------------------------------------
// seam: filled by the 802.11 core. Only the fields the P2P wire formats and channel lists read or write.
struct ieee80211_radio {
  osdev_t ic_osdev;
  // Channel table (table order) and the channel-switch candidate list (channel numbers, 0 = removed).
  uint32_t ic_nchans;
  ieee80211_channel ic_channels[IEEE80211_SEAM_MAX_CHANNELS];
  uint8_t ic_chanswitch_list[IEEE80211_CHANSWITCH_LIST_LEN];
  uint8_t ic_country_iso[3];
  // Radio flags word: bit 3 says bit 2 overrides the multi-channel device parameter.
  uint32_t ic_radio_flags;
  uint32_t ic_device_param_passive_ok;   // device parameter 19
  uint32_t ic_device_param_multi_chan;   // device parameter 20
  uint32_t ic_passive_chan_setting;
  // Wi-Fi Direct settings (working copies).
  uint8_t WfdListenChan;
  uint8_t WfdOpChan;
  uint32_t WfdPhyMode;
  uint8_t WfdRegClass;
  uint32_t WfdForceSetOpChan;
  uint32_t WfdPreferredBand;
  uint32_t WfdPreferred2GPhyMode;
  uint32_t WfdPreferred5GPhyMode;
  uint8_t WfdPreferred5GOpChan;
  uint8_t WfdPreferred2GOpChan;
  uint32_t WfdEnable2GHT40;
  // Soft-AP channel, the forced channel of the port layer's operating-channel request, the connection-sharing flag.
  uint8_t ic_sap_op_chan;
  uint32_t ic_sap_phymode;
  uint8_t ic_forced_chan;
  uint32_t ic_forced_phymode;
  uint32_t ic_bSetICSChanPyh;
  uint64_t ic_debug_mask;
  // Stand-in state only: the other active vaps' operating frequencies and fault knobs for the queries.
  uint32_t seam_num_other_vap_freqs;
  uint32_t seam_other_vap_freqs[IEEE80211_SEAM_MAX_OTHER_VAPS];
  NTSTATUS seam_other_vap_status;
  NTSTATUS seam_channel_list_status;
};

// seam: filled by the 802.11 core.
struct ieee80211_vap {
  ieee80211_radio* iv_ic;
  uint8_t iv_myaddr[6];
  uint64_t iv_debug_mask;
};

// seam: filled by the 802.11 core.
struct ieee80211_node {
  ieee80211_vap* ni_vap;
  const uint8_t* ni_wps_ie;  // the peer's saved WPS element (id, length, body) or null
};

// ----- Calls ----------------------------------------------------------------------------------------------------
// Debug prints: only when the vap's (radio's) 64-bit category mask has the category's bit; the vap-less print
// always reaches the driver's debugger output. seam: filled by the 802.11 core.
void ieee80211_vap_dprintf(ieee80211_vap* vap, unsigned level, unsigned category, const char* func, const char* fmt,
                           ...);
void ieee80211_ic_dprintf(ieee80211_radio* ic, unsigned level, unsigned category, const char* func,
                          const char* fmt, ...);
void ieee80211_dprintf_nv(unsigned level, unsigned category, const char* func, const char* fmt, ...);

// seam: filled by the 802.11 core.
uint32_t wlan_get_device_param(ieee80211_radio* ic, uint32_t id);
// Number of channels copied, or 0x80000005 (as a negative value) when they exceed the capacity.
int32_t wlan_get_channel_list(ieee80211_radio* ic, uint32_t phymode, ieee80211_channel** chans, uint32_t capacity);
// Distinct operating frequencies of the radio's other ready vaps (all of them for a null vap); at most capacity − 1
// fit, 0x80000005 when the list fills or the capacity is not positive.
NTSTATUS wlan_get_other_vap_channels(ieee80211_radio* ic, ieee80211_vap* excluded, int32_t* count, uint32_t* freqs);
ieee80211_channel* ieee80211_find_dot11_channel(ieee80211_radio* ic, uint32_t ieee, uint32_t phymode);
uint32_t ieee80211_chan2mode(const ieee80211_channel* chan);
void wlan_get_country_iso(ieee80211_radio* ic, uint8_t* iso);
int wlan_channel_is_passive(const ieee80211_channel* chan, int check);
int wlan_channel_is_dfs(const ieee80211_channel* chan);
// The channel is marked excluded in the radio's table.
int ieee80211_chan_is_excluded(const ieee80211_channel* chan);

#define IEEE80211_DEVICE_PARAM_PASSIVE_CHANNELS 19
#define IEEE80211_DEVICE_PARAM_MULTI_CHANNEL 20

}  // namespace p2p_seam

using namespace p2p_seam;  // NOLINT: the seam stands where the 802.11 core's names will be
