// Debug printers of the 802.11 stack and the P2P engine. They add the vap's identity, name a debug category and
// hand one line (at most 255 characters) to the driver's log call, as a plain message, and to the radio's log
// slot. Enabling is the caller's business: a caller tests its category bit in the vap's `iv_debug` mask (or the
// radio's `ic_debug`) before it prints.
#pragma once

#include "umac/core/vap.h"

// Debug categories 0..39; any other number prints with the tag "IEEE".
#define IEEE80211_MSG_TDLS 0
#define IEEE80211_MSG_ACS 1
#define IEEE80211_MSG_SCAN_SM 2
#define IEEE80211_MSG_SCANENTRY 3
#define IEEE80211_MSG_WDS 4
#define IEEE80211_MSG_ACTION 5
#define IEEE80211_MSG_ROAM 6
#define IEEE80211_MSG_INACT 7
#define IEEE80211_MSG_DOTH 8
#define IEEE80211_MSG_ORBA 9
#define IEEE80211_MSG_WME 10
#define IEEE80211_MSG_ACL 11
#define IEEE80211_MSG_WPA 12
#define IEEE80211_MSG_RADKEYS 13
#define IEEE80211_MSG_RADDUMP 14
#define IEEE80211_MSG_RADIUS 15
#define IEEE80211_MSG_DOT1XSM 16
#define IEEE80211_MSG_DOT1X 17
#define IEEE80211_MSG_POWER 18
#define IEEE80211_MSG_STATE 19
#define IEEE80211_MSG_OUTPUT 20
#define IEEE80211_MSG_SCAN 21
#define IEEE80211_MSG_AUTH 22
#define IEEE80211_MSG_ASSOC 23
#define IEEE80211_MSG_NODE 24
#define IEEE80211_MSG_ELEMID 25
#define IEEE80211_MSG_XRATE 26
#define IEEE80211_MSG_INPUT 27
#define IEEE80211_MSG_CRYPTO 28
#define IEEE80211_MSG_DUMPPKTS 29
#define IEEE80211_MSG_DEBUG 30
#define IEEE80211_MSG_MLME 31
#define IEEE80211_MSG_RRM 32
#define IEEE80211_MSG_WNM 33
#define IEEE80211_MSG_P2P_PROT 34
#define IEEE80211_MSG_PROXYARP 35
#define IEEE80211_MSG_HS20 36
#define IEEE80211_MSG_WIFIPOS 37
#define IEEE80211_MSG_WRAP 38
#define IEEE80211_MSG_DFS 39
#define IEEE80211_MSG_MAX 40
#define IEEE80211_MSG_ANY 63  // set when any category is enabled

#define IEEE80211_DPRINTF_LINE_SIZE 256

inline bool ieee80211_msg_enabled(ULONGLONG mask, ULONG category) {
  return category < 64 && (mask & (1ULL << category)) != 0;
}

// The printers have C linkage: they are the logging entry points of the P2P engine as well, whose stand-ins of
// these names (until it includes this header) must not clash with them when the driver image is linked.
extern "C" {
const char* ieee80211_dprintf_category_name(ULONG category);
void ieee80211_vap_dprintf(ieee80211_vap* vap, ULONG level, ULONG category, const char* prefix, const char* fmt,
                           ...);
void ieee80211_vap_note_mac(ieee80211_vap* vap, ULONG level, ULONG category, const char* prefix, const UCHAR* mac,
                            const char* fmt, ...);
// `frame_len` bytes of the frame at `header` may be read; the address shown is one the frame holds.
void ieee80211_discard_frame(ieee80211_vap* vap, ULONG level, ULONG category, const char* prefix,
                             const UCHAR* header, ULONG frame_len, const char* kind, const char* fmt, ...);
void ieee80211_discard_mac(ieee80211_vap* vap, ULONG level, ULONG category, const char* prefix, const UCHAR* mac,
                           const char* kind, const char* fmt, ...);
void ieee80211_discard_ie(ieee80211_vap* vap, ULONG level, ULONG category, const char* prefix, const char* ie_name,
                          const char* fmt, ...);
void ieee80211_ic_dprintf(ieee80211_radio* ic, ULONG level, ULONG category, const char* prefix, const char* fmt,
                          ...);
void ieee80211_dprintf_nv(ULONG level, ULONG category, const char* prefix, const char* fmt, ...);
}

// Whether a line of `level` printed for the radio (null: none) reaches anything: the driver log at its level, or the
// radio's log slot. A printer that builds its text before handing it to the printers above asks first.
bool ieee80211_dprintf_wanted(const ieee80211_radio* ic, ULONG level);

// "xx:xx:xx:xx:xx:xx" into the caller's 18 bytes ("(none)" for no address); several may share one message.
const char* ieee80211_mac_text(const UCHAR* mac, char out[18]);

// Call-site forms: print only when the category is enabled.
#define IEEE80211_DPRINTF(vap, cat, ...)                                              \
  do {                                                                                \
    if ((vap) != nullptr && ieee80211_msg_enabled((vap)->iv_debug, (cat)))            \
      ieee80211_vap_dprintf((vap), 1, (cat), __func__, __VA_ARGS__);                  \
  } while (0)
#define IEEE80211_IC_DPRINTF(ic, cat, ...)                                            \
  do {                                                                                \
    if ((ic) != nullptr && ieee80211_msg_enabled((ic)->ic_debug, (cat)))              \
      ieee80211_ic_dprintf((ic), 1, (cat), __func__, __VA_ARGS__);                    \
  } while (0)
