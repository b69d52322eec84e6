// Debug printers of the 802.11 stack.
#include "umac/core/debug_print.h"

#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "umac/core/radio_ops.h"

namespace {

const char* const kCategoryNames[IEEE80211_MSG_MAX] = {
    "IEEE-TDLS",          "IEEE-ACS",          "IEEE-SCAN-SM",  "IEEE-SCAN-ENTRY",
    "IEEE-WDS",           "IEEE-ACTION-FRAME", "IEEE-ROAMING",  "IEEE-INACTIVITY",
    "IEEE-DOTH",          "IEEE-ORBA",         "IEEE-WME",      "IEEE-ACL",
    "IEEE-WPA",           "IEEE-RADIUS-KEY",   "IEEE-RADIUS-PACKET", "IEEE-RADIUS-CLIENT",
    "IEEE-DOT1X-STATEMACHINE", "IEEE-DOT1X",   "IEEE-PS",       "IEEE-SM",
    "IEEE-OUTPUT",        "IEEE-SCAN",         "IEEE-AUTH",     "IEEE-ASSOC",
    "IEEE-NODE",          "IEEE-IE",           "IEEE-XRATE",    "IEEE-INPUT",
    "IEEE-CRYPTO",        "IEEE-PACKET",       "IEEE-DEBUG",    "IEEE-MLME",
    "IEEE-RRM",           "IEEE-WNM",          "IEEE-P2P",      "IEEE-PROXY-ARP",
    "IEEE-HOTSPOT-2.0",   "IEEE-WiFiPOS",      "IEEE-WRAP",     "IEEE-DFS",
};

// One line: the head (already in `line`, `used` bytes) followed by the caller's text, cut to the line size.
void append_text(char* line, size_t used, const char* fmt, va_list ap) {
  if (used >= IEEE80211_DPRINTF_LINE_SIZE) used = IEEE80211_DPRINTF_LINE_SIZE - 1;
  if (fmt != nullptr) VkVsnprintf(line + used, IEEE80211_DPRINTF_LINE_SIZE - used, fmt, ap);
}

size_t put_head(char* line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = VkVsnprintf(line, IEEE80211_DPRINTF_LINE_SIZE, fmt, ap);
  va_end(ap);
  if (n < 0) {
    line[0] = '\0';
    return 0;
  }
  return (size_t)n < IEEE80211_DPRINTF_LINE_SIZE ? (size_t)n : IEEE80211_DPRINTF_LINE_SIZE - 1;
}

// The line goes to the driver log as a plain message, then to the radio's log slot.
void emit(ieee80211_radio* ic, ULONG level, ULONG category, const char* prefix, const char* line) {
  MpLogPrint(level, ieee80211_dprintf_category_name(category), prefix, "%s", line);
  if (ic != nullptr && ic->ic_log != nullptr) ic->ic_log(ic, line);
}

int vap_id(const ieee80211_vap* vap) { return vap != nullptr ? (int)vap->iv_unit : -1; }
ieee80211_radio* vap_radio(const ieee80211_vap* vap) { return vap != nullptr ? vap->iv_ic : nullptr; }

// The address a discarded frame is shown with: the transmitter on a station vap; otherwise the BSSID (address
// 3), or address 1 for PS-Poll frames and frames with a DS bit set. Control frames end before the address the rule
// wants (an ACK or CTS holds address 1 only, an RTS addresses 1 and 2): the last address the frame holds is shown
// instead, and none when it holds no whole address.
const UCHAR* discard_address(const ieee80211_vap* vap, const UCHAR* wh, ULONG len) {
  constexpr ULONG kAddr1 = 4, kAddr2 = 10, kAddr3 = 16;
  if (wh == nullptr || len < 2) return nullptr;
  ULONG at = kAddr3;
  if (vap != nullptr && vap->iv_opmode == IEEE80211_M_STA) {
    at = kAddr2;
  } else if (wh[0] == 0xA4 || (wh[1] & 0x03) != 0) {  // PS-Poll, or a DS bit
    at = kAddr1;
  }
  for (ULONG fallback : {kAddr2, kAddr1})
    if (at + IEEE80211_ADDR_LEN > len && fallback < at) at = fallback;
  return at + IEEE80211_ADDR_LEN <= len ? wh + at : nullptr;
}

}  // namespace

// The driver log takes a line only below its level; the radio's slot takes every line, unless it is the stub that
// drops it. A line nobody takes is not built: an enabled category prints far more than the log level lets through.
bool ieee80211_dprintf_wanted(const ieee80211_radio* ic, ULONG level) {
  return level < MpDebugLevel() ||
         (ic != nullptr && ic->ic_log != nullptr && ic->ic_log != ieee80211_stub<ieee80211_op_log>::nothing);
}

// The caller's text behind the head already in `line` (`used` bytes), then out to the log and the radio slot.
#define IEEE80211_PRINT_TAIL(radio)                            \
  do {                                                   \
    va_list ap;                                          \
    va_start(ap, fmt);                                   \
    append_text(line, used, fmt, ap);                    \
    va_end(ap);                                          \
    emit((radio), level, category, prefix, line);        \
  } while (0)

extern "C" {

const char* ieee80211_dprintf_category_name(ULONG category) {
  return category < IEEE80211_MSG_MAX ? kCategoryNames[category] : "IEEE";
}

void ieee80211_vap_dprintf(ieee80211_vap* vap, ULONG level, ULONG category, const char* prefix, const char* fmt,
                           ...) {
  if (!ieee80211_dprintf_wanted(vap_radio(vap), level)) return;
  char line[IEEE80211_DPRINTF_LINE_SIZE];
  size_t used = put_head(line, "vap-%d: ", vap_id(vap));
  IEEE80211_PRINT_TAIL(vap_radio(vap));
}

void ieee80211_vap_note_mac(ieee80211_vap* vap, ULONG level, ULONG category, const char* prefix, const UCHAR* mac,
                            const char* fmt, ...) {
  if (!ieee80211_dprintf_wanted(vap_radio(vap), level)) return;
  char line[IEEE80211_DPRINTF_LINE_SIZE];
  size_t used = put_head(line, "vap-%d:[%s] ", vap_id(vap), MpMacAddressToString(mac));
  IEEE80211_PRINT_TAIL(vap_radio(vap));
}

void ieee80211_discard_frame(ieee80211_vap* vap, ULONG level, ULONG category, const char* prefix,
                             const UCHAR* header, ULONG frame_len, const char* kind, const char* fmt, ...) {
  if (!ieee80211_dprintf_wanted(vap_radio(vap), level)) return;
  char line[IEEE80211_DPRINTF_LINE_SIZE];
  size_t used = put_head(line, "[vap-%d: %s] Discard %s Frame ", vap_id(vap),
                         MpMacAddressToString(discard_address(vap, header, frame_len)), kind != nullptr ? kind : "");
  IEEE80211_PRINT_TAIL(vap_radio(vap));
}

void ieee80211_discard_mac(ieee80211_vap* vap, ULONG level, ULONG category, const char* prefix, const UCHAR* mac,
                           const char* kind, const char* fmt, ...) {
  if (!ieee80211_dprintf_wanted(vap_radio(vap), level)) return;
  char line[IEEE80211_DPRINTF_LINE_SIZE];
  size_t used = put_head(line, "[vap-%d: %s] Discard %s Frame ", vap_id(vap), MpMacAddressToString(mac),
                         kind != nullptr ? kind : "");
  IEEE80211_PRINT_TAIL(vap_radio(vap));
}

void ieee80211_discard_ie(ieee80211_vap* vap, ULONG level, ULONG category, const char* prefix, const char* ie_name,
                          const char* fmt, ...) {
  if (!ieee80211_dprintf_wanted(vap_radio(vap), level)) return;
  char line[IEEE80211_DPRINTF_LINE_SIZE];
  size_t used = put_head(line, "vap-%d: Discard %s IE ", vap_id(vap), ie_name != nullptr ? ie_name : "");
  IEEE80211_PRINT_TAIL(vap_radio(vap));
}

void ieee80211_ic_dprintf(ieee80211_radio* ic, ULONG level, ULONG category, const char* prefix, const char* fmt,
                          ...) {
  if (!ieee80211_dprintf_wanted(ic, level)) return;
  char line[IEEE80211_DPRINTF_LINE_SIZE];
  line[0] = '\0';
  const size_t used = 0;
  IEEE80211_PRINT_TAIL(ic);
}

void ieee80211_dprintf_nv(ULONG level, ULONG category, const char* prefix, const char* fmt, ...) {
  if (!ieee80211_dprintf_wanted(nullptr, level)) return;
  char line[IEEE80211_DPRINTF_LINE_SIZE];
  line[0] = '\0';
  const size_t used = 0;
  IEEE80211_PRINT_TAIL(nullptr);
}

}  // extern "C"

const char* ieee80211_mac_text(const UCHAR* mac, char out[18]) {
  if (mac == nullptr) return "(none)";
  std::snprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return out;
}
