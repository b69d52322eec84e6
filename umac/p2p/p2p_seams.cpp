// Stand-in definitions of what the P2P wire formats need of the 802.11 core.
//
// seam: filled by the 802.11 core. Each routine below behaves as the 802.11 core's routine of the same name is
// specified to behave, over the reduced records of p2p_seams.h; the 802.11 core's own definitions replace this
// file when it lands.
#include "umac/p2p/p2p_seams.h"


namespace p2p_seam {
namespace {

void dprint(unsigned level, const char* func, const char* fmt, va_list ap) {
  char line[512];
  int n = VkSnprintf(line, sizeof(line), "%s: ", func != nullptr ? func : "");
  if (n < 0 || static_cast<size_t>(n) >= sizeof(line)) n = 0;
  VkVsnprintf(line + n, sizeof(line) - n, fmt, ap);  // the platform's printf rules
  DbgPrintEx(DPFLTR_IHVNETWORK_ID, level, "%s", line);
}

bool category_on(uint64_t mask, unsigned category) { return category < 64 && (mask >> category) & 1u; }

}  // namespace

// seam: filled by the 802.11 core.
void ieee80211_vap_dprintf(ieee80211_vap* vap, unsigned level, unsigned category, const char* func, const char* fmt,
                           ...) {
  if (vap == nullptr || !category_on(vap->iv_debug_mask, category)) return;
  va_list ap;
  va_start(ap, fmt);
  dprint(level, func, fmt, ap);
  va_end(ap);
}

// seam: filled by the 802.11 core.
void ieee80211_ic_dprintf(ieee80211_radio* ic, unsigned level, unsigned category, const char* func, const char* fmt,
                          ...) {
  if (ic == nullptr || !category_on(ic->ic_debug_mask, category)) return;
  va_list ap;
  va_start(ap, fmt);
  dprint(level, func, fmt, ap);
  va_end(ap);
}

// seam: filled by the 802.11 core.
void ieee80211_dprintf_nv(unsigned level, unsigned /*category*/, const char* func, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dprint(level, func, fmt, ap);
  va_end(ap);
}

// seam: filled by the 802.11 core.
uint32_t wlan_get_device_param(ieee80211_radio* ic, uint32_t id) {
  switch (id) {
    case IEEE80211_DEVICE_PARAM_PASSIVE_CHANNELS:
      return ic->ic_device_param_passive_ok;
    case IEEE80211_DEVICE_PARAM_MULTI_CHANNEL:
      return ic->ic_device_param_multi_chan;
    default:
      return 0;
  }
}

// seam: filled by the 802.11 core. Active, not excluded channels in table order.
int32_t wlan_get_channel_list(ieee80211_radio* ic, uint32_t phymode, ieee80211_channel** chans, uint32_t capacity) {
  if (ic->seam_channel_list_status != STATUS_SUCCESS) return ic->seam_channel_list_status;
  uint32_t n = 0;
  for (uint32_t i = 0; i < ic->ic_nchans && i < IEEE80211_SEAM_MAX_CHANNELS; i++) {
    ieee80211_channel* c = &ic->ic_channels[i];
    if (ieee80211_chan_is_excluded(c)) continue;
    if (phymode != 0 && ieee80211_chan2mode(c) != phymode) continue;
    if (n >= capacity) return STATUS_BUFFER_OVERFLOW;
    chans[n++] = c;
  }
  return static_cast<int32_t>(n);
}

// seam: filled by the 802.11 core.
NTSTATUS wlan_get_other_vap_channels(ieee80211_radio* ic, ieee80211_vap* /*excluded*/, int32_t* count,
                                     uint32_t* freqs) {
  if (*count <= 0) return STATUS_BUFFER_OVERFLOW;
  if (ic->seam_other_vap_status != STATUS_SUCCESS) return ic->seam_other_vap_status;
  int32_t n = 0;
  for (uint32_t i = 0; i < ic->seam_num_other_vap_freqs && i < IEEE80211_SEAM_MAX_OTHER_VAPS; i++) {
    if (n + 1 >= *count) {
      *count = n + 1;
      return STATUS_BUFFER_OVERFLOW;
    }
    freqs[n++] = ic->seam_other_vap_freqs[i];
  }
  *count = n;
  return STATUS_SUCCESS;
}

// seam: filled by the 802.11 core.
ieee80211_channel* ieee80211_find_dot11_channel(ieee80211_radio* ic, uint32_t ieee, uint32_t phymode) {
  for (uint32_t i = 0; i < ic->ic_nchans && i < IEEE80211_SEAM_MAX_CHANNELS; i++) {
    ieee80211_channel* c = &ic->ic_channels[i];
    if (c->ic_ieee == ieee && (phymode == 0 || ieee80211_chan2mode(c) == phymode)) return c;
  }
  return nullptr;
}

// seam: filled by the 802.11 core.
uint32_t ieee80211_chan2mode(const ieee80211_channel* c) {
  uint32_t f = c->ic_flags;
  bool five = (f & IEEE80211_CHAN_5GHZ) != 0;
  if (f & IEEE80211_CHAN_HT40PLUS) return five ? IEEE80211_MODE_11NA_HT40PLUS : IEEE80211_MODE_11NG_HT40PLUS;
  if (f & IEEE80211_CHAN_HT40MINUS) return five ? IEEE80211_MODE_11NA_HT40MINUS : IEEE80211_MODE_11NG_HT40MINUS;
  if (f & IEEE80211_CHAN_HT20) return five ? IEEE80211_MODE_11NA_HT20 : IEEE80211_MODE_11NG_HT20;
  if (five) return IEEE80211_MODE_11A;
  return (f & IEEE80211_CHAN_OFDM) ? IEEE80211_MODE_11G : IEEE80211_MODE_11B;
}

// seam: filled by the 802.11 core.
void wlan_get_country_iso(ieee80211_radio* ic, uint8_t* iso) {
  iso[0] = ic->ic_country_iso[0];
  iso[1] = ic->ic_country_iso[1];
  iso[2] = ic->ic_country_iso[2];
}

// seam: filled by the 802.11 core.
int wlan_channel_is_passive(const ieee80211_channel* chan, int /*check*/) {
  return (chan->ic_extflags & IEEE80211_CHAN_EXT_PASSIVE) ? 1 : 0;
}

// seam: filled by the 802.11 core.
int wlan_channel_is_dfs(const ieee80211_channel* chan) { return (chan->ic_flags & IEEE80211_CHAN_DFS) ? 1 : 0; }

// seam: filled by the 802.11 core.
int ieee80211_chan_is_excluded(const ieee80211_channel* chan) {
  return (chan->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND) ? 1 : 0;
}

}  // namespace p2p_seam
