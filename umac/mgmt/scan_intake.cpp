// The scan table's frame intake: a beacon or probe response is parsed, matched against the entries of its
// transmitter, and refreshes, ages or creates entries; the stored copy follows the frame's subtype.
#include <cstring>

#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_events.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/scan_table_internal.h"

namespace {

constexpr ULONG kRadioBeaconReplacesProbe = 0x800u;  // radio extended flags: a beacon may replace a probe response
// Seven characters with no terminating zero, so sizeof gives the exact SSID length that
// ssid_is_direct compares.
constexpr UCHAR kDirect[7] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};

#define MAC_FMT "%02X:%02X:%02X:%02X:%02X:%02X"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

// True only for the bare seven-byte SSID "DIRECT-". A group name such as "DIRECT-ab" has length 9
// and fails the length test before any byte is compared.
bool ssid_is_direct(const UCHAR* ssid_ie) {
  return ssid_ie != nullptr && ssid_ie[1] == sizeof(kDirect) && std::memcmp(ssid_ie + 2, kDirect, sizeof(kDirect)) == 0;
}

// Judged by the frame currently stored, so the answer can change when scan_entry_update replaces
// the element slots.
bool entry_is_p2p(const ieee80211_scan_entry* se) { return se->se_ie_list[SE_IE_P2P] != nullptr; }

// Some running vap of the radio is joined to the BSS of the entry (same BSSID and SSID).
bool is_home_bss(ieee80211_vap* vap, ieee80211_scan_entry* se) {
  // The intake alone writes the BSSID; a connect may rename the entry meanwhile, so its SSID is taken under the lock.
  struct identity {
    const UCHAR* bssid;
    UCHAR ssid[34];
  } id{se->se_bssid, {}};
  // Takes the whole element: id, length, then up to 32 bytes. The callback below therefore reads
  // the length at [1] and the name from [2].
  scan_entry_copy_ssid_ie(se, id.ssid);
  auto home = [](void* arg, ieee80211_vap* v, const ieee80211_node* bss) {
    const auto* entry = static_cast<const identity*>(arg);
    // The two SSID lengths are compared before the bytes, so memcmp runs only when both names are
    // equally long.
    return (ieee80211_vap_flags_ext2(v) & IEEE80211_FEXT2_VAP_READY) != 0 &&
           mgmt_addr_eq(bss->ni_bssid, entry->bssid) && bss->ni_esslen == entry->ssid[1] &&
           std::memcmp(bss->ni_essid, entry->ssid + 2, bss->ni_esslen) == 0;
  };
  // No reference is taken: the check runs under the scan table's lock, where a last one must not be let go.
  return wlan_find_vap_bss(vap->iv_ic, home, &id, nullptr);
}

// Makes an unlinked entry that carries only its identity; the caller passes it through
// scan_entry_update to store the frame and then links it. The update reads fields that are not set
// here (block start, beacon data, WPS carry), so the allocation has to come back zeroed.
ieee80211_scan_entry* create_entry(ieee80211_vap* vap, const UCHAR* wh, ULONG subtype,
                                   const scan_entry_parameters* p) {
  auto* se = (ieee80211_scan_entry*)scan_alloc(sizeof(ieee80211_scan_entry));
  if (se == nullptr) {
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "Failed to create scan entry: " MAC_FMT "\n", MAC_ARGS(wh + 10));
    return nullptr;
  }
  NdisAllocateSpinLock(&se->se_lock);
  NdisAllocateSpinLock(&se->se_frame_lock);
  mgmt_addr_copy(se->se_macaddr, wh + 10);
  const UCHAR* ssid = p->ie_list[SE_IE_SSID];
  // se_ssid holds the element with its id and length bytes, hence the 2 extra bytes. An SSID
  // longer than 32 is not copied at all, which keeps the write within the 34 bytes that readers
  // take.
  if (ssid != nullptr && ssid[1] <= 32) std::memcpy(se->se_ssid, ssid, 2u + ssid[1]);
  if (subtype == IEEE80211_SCAN_SUBTYPE_PROBE_RESP && ssid_is_direct(ssid)) {
    se->se_p2p_device = 1;
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "Entry is P2P device: MAC[%02x:%02x:%02x:%02x:%02x:%02x]\n",
              MAC_ARGS(se->se_macaddr));
  }
  // Channel and subtype are preset from the frame so that the first update sees neither a channel
  // change nor a swap of copies.
  se->se_chan = p->chan;
  // This one reference belongs to the table; scan_entry_add_with_ref adds another for its caller.
  se->se_refcount = 1;
  se->se_subtype = subtype;
  // The marker makes the first update take the signal even from a frame with a channel mismatch.
  se->se_avgrssi = IEEE80211_SE_NO_AVG_RSSI;
  mgmt_note(vap, IEEE80211_MSG_SCANENTRY, MAC_FMT " SSID=%.*s chan=%3d p=%08p\n", MAC_ARGS(se->se_macaddr),
            (int)se->se_ssid[1], (const char*)se->se_ssid + 2, (int)ieee80211_channel_ieee(se->se_chan), (void*)se);
  return se;
}

// Drops the oldest entry that only the table holds, so that a flood of new transmitters cannot grow the table
// without bound. False when every entry is referenced.
bool evict_one(ieee80211_scan_table* st) {
  // Runs under the table lock, which keeps the list still during the walk.
  ieee80211_scan_entry* victim = nullptr;
  for (ieee80211_scan_entry* se = st->st_entries; se != nullptr; se = se->se_list_next) {
    // A count of 1 is the table's own reference; anything higher means someone still uses the
    // entry.
    if (ReadAcquire(&se->se_refcount) != 1) continue;
    // The signed difference keeps the order right when the millisecond clock wraps: 0xFFFFFFF0
    // against a victim at 0x10 gives -32, so the former counts as older although its number is
    // larger.
    if (victim == nullptr || (LONG)(se->se_timestamp - victim->se_timestamp) < 0) victim = se;
  }
  if (victim == nullptr) return false;
  // Unlinked first, so that no walk of the table can reach the entry once its reference is gone.
  scan_table_unlink(st, victim);
  ieee80211_release_entry(st->st_ic, victim, 1);
  return true;
}

// The WPS element of the copy being replaced is carried behind the new one, so that a probe response keeps the
// beacon's element (and the other way round). Copied into `out` (IEEE80211_WPS_CARRY_MAX bytes); its length, or 0.
// The entry itself changes only once the new frame is stored: a frame that finds no memory leaves the carry as it was.
ULONG wps_to_carry(const ieee80211_scan_entry* se, UCHAR* out) {
  const UCHAR* cur = se->se_ie_list[SE_IE_WPS_LONG];
  if (cur == nullptr || se->se_beacon_data == nullptr) return 0;
  // The length byte allows 2 + 255 = 257 bytes at most, and `out` has to have room for that.
  const ULONG n = 2u + cur[1];
  std::memcpy(out, cur, n);
  return n;
}

// Only logs. It has to run before swap_copies, which overwrites the other copy's channel, and
// without se_frame_lock held, because it takes that lock itself.
void note_copies_apart(ieee80211_vap* vap, ieee80211_scan_entry* se) {
  // A roam moves both channels under the frame lock alone, outside the table lock this runs under.
  NdisAcquireSpinLock(&se->se_frame_lock);
  const bool apart = se->se_alt_beacon_data != nullptr;
  const ieee80211_channel* alt = se->se_alt_chan;
  const ieee80211_channel* cur = se->se_chan;
  NdisReleaseSpinLock(&se->se_frame_lock);
  if (apart && ieee80211_channel_ieee(alt) != ieee80211_channel_ieee(cur)) {
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY,
              "Error: beacon and probe resp coming on different chans %d!=%d: MAC=" MAC_FMT " p=%08p\n",
              (int)ieee80211_channel_ieee(alt), (int)ieee80211_channel_ieee(cur), MAC_ARGS(se->se_macaddr),
              (void*)se);
  }
}

// The frame being replaced becomes the other-subtype copy and the previous other-subtype copy goes; returns that
// copy for the caller to drop once the frame lock is let go. Under the table lock and se_frame_lock.
UCHAR* swap_copies(ieee80211_scan_entry* se) {
  // Blocks change hands here without being copied, so the pointer returned is the only one left to
  // the old other-subtype block and the caller must drop it.
  UCHAR* old_alt = se->se_alt_beacon_data;
  // The carried element is not part of the frame that becomes the other-subtype copy.
  const ULONG own_len = se->se_beacon_data != nullptr ? (ULONG)IEEE80211_SCAN_FIXED_LEN + se->se_frame_ie_len : 0;
  // The allocation size moves over unchanged while the length shrinks to the frame's own bytes: a
  // 200-byte body stored with 30 carried bytes has an allocation of 230 and becomes a copy of
  // length 200.
  se->se_alt_beacon_data = se->se_beacon_data;
  se->se_alt_beacon_alloc = se->se_beacon_alloc;
  se->se_alt_beacon_len = se->se_alt_beacon_data != nullptr ? (USHORT)own_len : 0;
  se->se_alt_ie_data = se->se_alt_beacon_data != nullptr ? se->se_alt_beacon_data + IEEE80211_SCAN_FIXED_LEN : nullptr;
  se->se_alt_ie_len = se->se_alt_beacon_len >= IEEE80211_SCAN_FIXED_LEN
                          ? (USHORT)(se->se_alt_beacon_len - IEEE80211_SCAN_FIXED_LEN)
                          : 0;
  // Leaves the block with a single owner. The caller installs the new frame in the same hold of
  // the lock, so readers do not see the gap.
  se->se_beacon_data = nullptr;
  se->se_beacon_alloc = 0;
  se->se_alt_chan = se->se_chan;
  return old_alt;
}

// What a log line names an entry by, copied under the frame lock: a connect renames the entry, and the channel and
// BSSID change with the frames stored, from other threads at any time.
struct entry_names {
  UCHAR ssid_ie[34];
  UCHAR bssid[6];
  ieee80211_channel* chan;
  ULONG timestamp;

  // Takes se_frame_lock, which is not recursive, so this must not be constructed while that lock
  // is held. Printing then works from the copy with the lock released.
  explicit entry_names(ieee80211_scan_entry* se) {
    NdisAcquireSpinLock(&se->se_frame_lock);
    std::memcpy(ssid_ie, se->se_ssid, sizeof(ssid_ie));
    std::memcpy(bssid, se->se_bssid, sizeof(bssid));
    chan = se->se_chan;
    timestamp = se->se_timestamp;
    NdisReleaseSpinLock(&se->se_frame_lock);
    // The length is used as a print precision; the clamp keeps the print inside the 32 name bytes.
    if (ssid_ie[1] > 32) ssid_ie[1] = 32;
  }
  int ssid_len() const { return ssid_ie[1]; }
  const char* ssid() const { return reinterpret_cast<const char*>(ssid_ie) + 2; }
};

void log_mismatch(ieee80211_vap* vap, const char* what, ieee80211_scan_entry* se, const UCHAR* wh,
                  const UCHAR* ssid_ie, LONG rssi, const scan_entry_parameters* p) {
  // Tested first, so that the lock and the copying of names are spared when the message class is
  // off.
  if (!ieee80211_msg_enabled(vap->iv_debug, IEEE80211_MSG_SCANENTRY)) return;
  int flen = ssid_ie != nullptr ? ssid_ie[1] : 0;
  const entry_names names(se);
  mgmt_note(vap, IEEE80211_MSG_SCANENTRY,
            "vap-%d: %s: SSID: Entry=%32.*s Beacon=%32.*s (l=%02d)\n    MAC=" MAC_FMT " BSSID=" MAC_FMT
            " RSSI=%2d avg=%2d Phy=%08X Ch=%3d Mismatch=%d Ref=%2d p=%8p\n",
            (int)vap->iv_unit, what, names.ssid_len(), names.ssid(), flen,
            ssid_ie != nullptr ? (const char*)ssid_ie + 2 : "", flen, MAC_ARGS(se->se_macaddr), MAC_ARGS(wh + 16),
            (int)rssi, (int)wlan_scan_entry_rssi(se), (unsigned)p->phymode,
            (int)ieee80211_channel_ieee(p->chan), (int)p->channel_mismatch, (int)se->se_refcount, (void*)se);
}

}  // namespace

// Returns whether the frame concerns this entry, and sets `ssid_match` only when the names are
// equal. A group owner that moves from "DIRECT-ab" to "DIRECT-cd" gives 1 with `ssid_match` 0:
// scan_entry_update then ages the old entry, unless it is the home BSS, and the intake adds one
// for the new name.
int ieee80211_is_p2p_scan_entry_match(ieee80211_vap* vap, ieee80211_scan_entry* se, const UCHAR* ta,
                                      const UCHAR* ssid_ie, ieee80211_channel*, int* ssid_match) {
  *ssid_match = 0;
  if (!mgmt_addr_eq(se->se_macaddr, ta)) return 0;
  UCHAR own[34];
  scan_entry_copy_ssid_ie(se, own);
  if (own[1] == 0 || ssid_ie == nullptr) {
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY,
              "Reject P2P entry: NULL SSID: MAC[%02x:%02x:%02x:%02x:%02x:%02x], beacon_ssid_ie=0x%p, se_ssid[1]=%d\n",
              MAC_ARGS(ta), (const void*)ssid_ie, (int)own[1]);
    return 0;
  }
  if (ssid_ie[1] == own[1] && std::memcmp(ssid_ie + 2, own + 2, ssid_ie[1]) == 0) {
    *ssid_match = 1;
    return 1;
  }
  // A device entry and a group owner entry may share one transmitter address. Their differing
  // names do not mean a rename, so they stay separate entries and neither ages the other.
  if (se->se_p2p_device || ssid_is_direct(ssid_ie)) return 0;
  mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "P2P GO has changed SSID: MAC[%02x:%02x:%02x:%02x:%02x:%02x]\n",
            MAC_ARGS(ta));
  return 1;
}

// Returns whether the frame concerns the entry; `ssid_match` tells whether it is the very entry to
// store the frame in. P2P and other entries of one transmitter never match each other's frames.
int ieee80211_is_scan_entry_match(ieee80211_vap* vap, ieee80211_scan_entry* se, const UCHAR* ta, const UCHAR* ssid_ie,
                                  ieee80211_channel* chan, int has_p2p, int* ssid_match) {
  *ssid_match = 0;
  if (entry_is_p2p(se)) {
    if (!has_p2p) {
      mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "%s: Non P2P beacon for P2P entry.\n", __func__);
      return 0;
    }
    return ieee80211_is_p2p_scan_entry_match(vap, se, ta, ssid_ie, chan, ssid_match);
  }
  if (!mgmt_addr_eq(se->se_macaddr, ta)) return 0;
  // A roam moves the entry's channel under the frame lock alone.
  const ieee80211_channel* heard_on = scan_entry_locked_read(se, &ieee80211_scan_entry::se_chan);
  // One address heard on two bands gets an entry for each band. The test is skipped when either
  // channel is unknown.
  if (heard_on != nullptr && chan != nullptr && !ieee80211_chan_band_match(heard_on, chan)) return 0;
  if (has_p2p) {
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "%s: P2P beacon for non P2P entry.\n", __func__);
    return 0;
  }
  UCHAR own[34];
  scan_entry_copy_ssid_ie(se, own);
  // A visible name must equal the entry's, byte for byte. A hidden one concerns each non-P2P entry
  // of this transmitter and band, but is an SSID match only for an entry whose own name is hidden.
  // With entries "net" and hidden, "net" gets 1 with `ssid_match` 0, and the hidden one gets 1
  // with 1.
  if (!scan_ssid_hidden(ssid_ie)) {
    int found = ssid_ie[1] == own[1] && std::memcmp(ssid_ie + 2, own + 2, ssid_ie[1]) == 0;
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "%s: b_found = %d.\n", __func__, found);
    *ssid_match = found;
    return found;
  }
  mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "%s: Hidden SSID.\n", __func__);
  *ssid_match = scan_ssid_hidden(own) ? 1 : 0;
  return 1;
}

// The update rule. Runs under the table lock. True when the frame was stored (or the entry refreshed); false when
// the frame copy could not be allocated.
static bool scan_entry_update(ieee80211_vap* vap, ieee80211_scan_entry* se, const UCHAR* wh, int m,
                              const scan_entry_parameters* p, const UCHAR* body, ULONG body_len, ULONG subtype,
                              LONG rssi, ULONG now) {
  ieee80211_radio* ic = vap->iv_ic;
  const UCHAR* frame_bssid = wh + 16;
  const UCHAR* ssid_ie = p->ie_list[SE_IE_SSID];
  // Every field written below is written under se_frame_lock as well: a reader copying the whole entry (the join)
  // holds only that lock, and must not see one frame's fields beside another's.
  // A channel switch blocks the entry from the station's thread: the block is read and lifted in one hold.
  NdisAcquireSpinLock(&se->se_frame_lock);
  // Zero means not blocked. The unsigned difference survives a clock wrap: a start of 0xFFFFFF00
  // and a time of 0x100 give 512 ms elapsed.
  if (se->se_block_start != 0 && now - se->se_block_start >= se->se_block_duration) se->se_block_start = 0;
  NdisReleaseSpinLock(&se->se_frame_lock);
  bool replace_chan = false;
  bool take_rssi = true;
  // A roam moves the entry's channel under the frame lock alone.
  const ieee80211_channel* was_on = scan_entry_locked_read(se, &ieee80211_scan_entry::se_chan);
  if (ieee80211_channel_ieee(was_on) != ieee80211_channel_ieee(p->chan)) {
    replace_chan = true;
    // A strong BSS can be heard faintly on a neighbouring 5 GHz channel. If the entry was
    // refreshed less than 3000 ms ago and its signal beats this frame's by more than 20, the frame
    // moves neither channel nor signal here: 45 against 20 holds, 45 against 30 lets the channel
    // move.
    if (m == 1 && !p->channel_mismatch && p->chan != nullptr && (p->chan->ic_flags & IEEE80211_CHAN_5GHZ)) {
      if ((LONG)se->se_rssi - rssi > 20 && now - se->se_timestamp < 3000) {
        replace_chan = false;
        take_rssi = false;
        mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "Detects same 5G BSS on different channel BSSID:" MAC_FMT "\n",
                  MAC_ARGS(se->se_bssid));
        mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "Existing chan = %d rssi = %d new chan = %d rssi = %d update %d\n",
                  (int)ieee80211_channel_ieee(was_on), (int)se->se_rssi, (int)ieee80211_channel_ieee(p->chan),
                  (int)rssi, 0);
      }
    } else if (m == 0) {
      log_mismatch(vap, "SSID Mismatch", se, wh, ssid_ie, rssi, p);
      // A different BSSID, or a BSS some vap is joined to, leaves the entry untouched. Otherwise
      // the transmitter now uses another name on another channel, and the old entry is aged.
      if (!mgmt_addr_eq(se->se_bssid, frame_bssid)) return true;
      if (is_home_bss(vap, se)) {
        mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "    **Home AP - Do Not Age Out**\n");
        return true;
      }
      if (se->se_timestamp != 0) mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "    **Aged Out**\n");
      scan_entry_mark_aged(se);
      return true;
    }
  }
  // For capability bit 0x2 and for P2P entries a changed name ages the entry even on the same
  // channel. Beyond this point such entries have an SSID match.
  if (((p->capinfo & 0x2) != 0 || entry_is_p2p(se)) && m == 0) {
    if (is_home_bss(vap, se)) return true;
    if (se->se_timestamp != 0) log_mismatch(vap, "SSID Mismatch **AGE OUT**", se, wh, ssid_ie, rssi, p);
    scan_entry_mark_aged(se);
    return true;
  }
  // Done before the home check below, which compares the entry's BSSID and so has to see the new
  // one.
  if ((p->capinfo & 0x2) != 0 && !mgmt_addr_eq(se->se_bssid, frame_bssid)) {
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY,
              "vap-%d: Update BSSID: MAC=" MAC_FMT " BSSID=" MAC_FMT " => " MAC_FMT "\n", (int)vap->iv_unit,
              MAC_ARGS(se->se_macaddr), MAC_ARGS(se->se_bssid), MAC_ARGS(frame_bssid));
    NdisAcquireSpinLock(&se->se_frame_lock);
    mgmt_addr_copy(se->se_bssid, frame_bssid);
    NdisReleaseSpinLock(&se->se_frame_lock);
  }
  const bool home = is_home_bss(vap, se);
  // Without an SSID match only the home BSS goes on, for example when a joined access point hides
  // its name in beacons. Its time and signal stay fresh that way, though the frame itself is not
  // stored.
  if (m == 0 && !home) return true;
  NdisAcquireSpinLock(&se->se_frame_lock);
  // Has to come before the new time is written: the time of the previous subtype's last frame is
  // what is kept. se_subtype itself changes only when the new frame is stored.
  if (subtype != se->se_subtype) se->se_alt_timestamp = se->se_timestamp;
  se->se_timestamp = now;
  // The frame body opens with the transmitter's 8-byte timestamp.
  std::memcpy(se->se_tsf, body, 8);
  NdisReleaseSpinLock(&se->se_frame_lock);
  // The home entry counts as heard, but its stored frame is not replaced by one from another
  // BSSID. An entry with no frame yet takes this one.
  if (home && !mgmt_addr_eq(se->se_bssid, frame_bssid) && se->se_beacon_data != nullptr) {
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY,
              "vap-%d: BSSID mismatch MAC=" MAC_FMT " BSSID=" MAC_FMT " FrameBSSID=" MAC_FMT "\n", (int)vap->iv_unit,
              MAC_ARGS(se->se_macaddr), MAC_ARGS(se->se_bssid), MAC_ARGS(frame_bssid));
    return true;
  }
  NdisAcquireSpinLock(&se->se_frame_lock);
  se->se_intval = p->intval;
  se->se_phymode = p->phymode;
  se->se_fhdwell = p->fhdwell;
  se->se_fhindex = p->fhindex;
  if (replace_chan) {
    se->se_block_start = 0;
    se->se_chan = p->chan;
  }
  // A frame heard off its own channel gives a misleading signal, so it is used only while the
  // entry has no average at all.
  if ((!p->channel_mismatch && take_rssi) || se->se_avgrssi == IEEE80211_SE_NO_AVG_RSSI) {
    // The average is kept in 1/128 steps and restarts after a gap of more than 5000 ms. Otherwise
    // each frame weighs one eighth: an average of 40 is stored as 5120, a signal of 48 adds 6144,
    // and (7 * 5120 + 6144) / 8 = 5248, which is 41. A signal below -20 leaves the average alone
    // but is still recorded as the latest.
    if (now - se->se_rssi_timestamp > 5000)
      se->se_avgrssi = (ULONG)rssi << 7;
    else if (rssi < -20)
      ;  // the average stays
    else if (se->se_avgrssi == IEEE80211_SE_NO_AVG_RSSI)
      se->se_avgrssi = (ULONG)rssi << 7;
    else
      se->se_avgrssi = (7u * se->se_avgrssi + ((ULONG)rssi << 7)) >> 3;
    se->se_rssi = (CHAR)rssi;
    se->se_rssi_timestamp = now;
  }
  NdisReleaseSpinLock(&se->se_frame_lock);
  if (wlan_scan_in_progress(vap)) {
    const entry_names names(se);
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY,
              "vap-%d: MAC=" MAC_FMT " ssid=%.*s l=%d BSSID=" MAC_FMT
              " se_timestamp=%lu subtype=%02X ch=%3d rssi=%2d avg_rssi=%2d Phy=%08X ssid_match=%d ch_mismatch=%d\n",
              (int)vap->iv_unit, MAC_ARGS(se->se_macaddr), names.ssid_len(), names.ssid(), names.ssid_len(),
              MAC_ARGS(names.bssid), (unsigned long)names.timestamp, (unsigned)subtype,
              (int)ieee80211_channel_ieee(names.chan), p->channel_mismatch ? 0 : (int)rssi,
              (int)wlan_scan_entry_rssi(se), (unsigned)se->se_phymode, m, (int)p->channel_mismatch);
  }
  // A home entry without an SSID match stops here: its time and signal are refreshed, while its
  // elements stay those of its own name.
  if (m == 0) return true;
  if (p->chan != nullptr) {
    NdisAcquireSpinLock(&se->se_frame_lock);
    // Runs whatever `replace_chan` says: an entry whose channel flags differ from those of the
    // frame's channel takes the frame's channel.
    if (se->se_chan != nullptr && se->se_chan->ic_flags != p->chan->ic_flags) se->se_chan = p->chan;
    NdisReleaseSpinLock(&se->se_frame_lock);
  }
  // A stored probe response is kept over a beacon unless the radio flag allows it. Time, interval
  // and signal are already updated; elements, capabilities and ERP stay with the probe response.
  // This still counts as success for the caller.
  if (subtype == IEEE80211_SCAN_SUBTYPE_BEACON && se->se_subtype == IEEE80211_SCAN_SUBTYPE_PROBE_RESP &&
      se->se_beacon_data != nullptr && (ic->ic_radio_flags_ext & kRadioBeaconReplacesProbe) == 0) {
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY,
              "Not updating scan IE, received beacon but have Probe response: MAC[%02x:%02x:%02x:%02x:%02x:%02x]\n",
              MAC_ARGS(se->se_macaddr));
    return true;
  }
  // The new frame goes into a block of its own, swapped in under the frame lock: readers holding the previous
  // block keep reading it whole.
  const bool swap = subtype != se->se_subtype;
  // A copy on the stack, because the element lies in the block that swap_copies gives away.
  // Without a swap, the carry saved at the last swap is appended again.
  UCHAR swap_carry[IEEE80211_WPS_CARRY_MAX];
  ULONG carry_len = swap ? wps_to_carry(se, swap_carry) : se->se_wps_carry_len;
  const UCHAR* carry = swap ? swap_carry : se->se_wps_carry;
  UCHAR* carry_buf = se->se_wps_carry;
  const bool new_carry_buf = swap && carry_len != 0 && carry_buf == nullptr;
  if (new_carry_buf) {
    // Allocated once per entry, outside the lock, and reused by later swaps. Failure costs only
    // the carried element; the frame is still stored.
    carry_buf = (UCHAR*)scan_alloc(IEEE80211_WPS_CARRY_MAX);
    if (carry_buf == nullptr) carry_len = 0;
  }
  const ULONG need = body_len + carry_len;
  // Block lengths are kept in USHORT fields, so a frame and carry above 0xFFFF bytes together are
  // treated like a failed allocation.
  UCHAR* nb = need <= 0xFFFF ? scan_frame_alloc(need) : nullptr;
  if (nb == nullptr) {
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "vap-%d: Failed to create beacon buffer: MAC=" MAC_FMT " p=%08p\n",
              (int)vap->iv_unit, MAC_ARGS(se->se_macaddr), (void*)se);
    // The entry does not own this buffer yet. One it already had must stay.
    if (new_carry_buf) scan_free(carry_buf);
    return false;
  }
  std::memcpy(nb, body, body_len);
  if (carry_len != 0) std::memcpy(nb + body_len, carry, carry_len);
  // The parser's pointers lead into the caller's frame, which does not outlive the call. Each is
  // moved to the same offset in the new block: an element at body + 36 becomes nb + 36. The
  // carried element gets no slot.
  const UCHAR* ie_list[IEEE80211_SE_IE_SLOTS];
  for (ULONG i = 0; i < IEEE80211_SE_IE_SLOTS; i++)
    ie_list[i] = p->ie_list[i] != nullptr ? nb + (p->ie_list[i] - body) : nullptr;
  if (swap) note_copies_apart(vap, se);
  UCHAR* gone = nullptr;
  // Block, lengths, slots and frame fields change in one hold, so that ieee80211_copy_scan_entry
  // cannot pair pointers of one frame with the bytes of another.
  NdisAcquireSpinLock(&se->se_frame_lock);
  if (swap) {
    if (carry_len != 0) std::memcpy(carry_buf, swap_carry, carry_len);
    se->se_wps_carry = carry_buf;
    se->se_wps_carry_len = carry_len;
  }
  // The block displaced is the old other-subtype copy on a swap, and otherwise the previous frame
  // of the same subtype.
  if (swap)
    gone = swap_copies(se);
  else
    gone = se->se_beacon_data;
  se->se_subtype = subtype;
  se->se_beacon_data = nb;
  se->se_beacon_alloc = (USHORT)need;
  se->se_beacon_len = (USHORT)need;
  se->se_ie_data = nb + IEEE80211_SCAN_FIXED_LEN;
  // Counts the frame's own elements, while se_ie_len also covers the carried one behind them.
  // swap_copies relies on the difference to leave the carry out.
  se->se_frame_ie_len = (USHORT)(body_len - IEEE80211_SCAN_FIXED_LEN);
  se->se_ie_len = (USHORT)(need - IEEE80211_SCAN_FIXED_LEN);
  std::memcpy(se->se_ie_list, ie_list, sizeof(ie_list));
  mgmt_addr_copy(se->se_bssid, frame_bssid);
  se->se_capinfo = p->capinfo;
  se->se_erp = p->erp;
  se->se_timoff = p->timoff;
  const UCHAR* tim = p->ie_list[SE_IE_TIM];
  // tim[3] is the DTIM period, the second byte of the element's body, hence the length test. A
  // frame without a TIM keeps the period learned earlier.
  if (tim != nullptr && tim[1] >= 2) se->se_dtimperiod = tim[3];
  NdisReleaseSpinLock(&se->se_frame_lock);
  scan_frame_drop(gone);
  // The P2P device address (attribute 13 of the P2P element) of a group owner, once.
  const UCHAR* p2p = se->se_ie_list[SE_IE_P2P];
  if (p2p != nullptr && !se->se_p2p_devaddr_valid) {
    // Skips id, length and the 4 bytes of OUI and type. An element shorter than that puts `end`
    // before `a`, and the loop does not run.
    const UCHAR* a = p2p + 6;
    const UCHAR* end = p2p + 2 + p2p[1];
    // Each attribute is an id byte, a 16-bit length and a body, so 3 bytes must remain to read its
    // header.
    while (end - a >= 3) {
      ULONG alen = get16(a + 1);
      // An attribute claiming more bytes than the element has left ends the walk, so nothing past
      // `end` is read.
      if (alen > (ULONG)(end - a - 3)) break;
      // Whichever of the two ids comes first supplies the address, from the first 6 bytes of its
      // body.
      if ((a[0] == 13 || a[0] == 3) && alen >= 6) {
        NdisAcquireSpinLock(&se->se_frame_lock);
        mgmt_addr_copy(se->se_p2p_devaddr, a + 3);
        se->se_p2p_devaddr_valid = 1;
        NdisReleaseSpinLock(&se->se_frame_lock);
        mgmt_note(vap, IEEE80211_MSG_SCANENTRY,
                  "Rx frame: macaddr=%02x:%02x:%02x:%02x:%02x:%02x has P2P device addr= "
                  "%02x:%02x:%02x:%02x:%02x:%02x\n",
                  MAC_ARGS(se->se_macaddr), MAC_ARGS(se->se_p2p_devaddr));
        break;
      }
      a += 3 + alen;
    }
  }
  return true;
}

static ieee80211_scan_entry* scan_entry_add_with_ref(ieee80211_vap* vap, ieee80211_scan_table* st, const UCHAR* wh,
                                                     ULONG len, ULONG subtype, LONG rssi, ULONG now,
                                                     const scan_entry_parameters* p) {
  const UCHAR* ta = wh + 10;
  const UCHAR* body = wh + 24;
  const ULONG body_len = len - 24;
  const int has_p2p = p->ie_list[SE_IE_P2P] != nullptr;
  const UCHAR* ssid_ie = p->ie_list[SE_IE_SSID];
  ieee80211_scan_entry* exact = nullptr;
  bool stored = true;
  // Held from the search through the insertion, so that two threads hearing one new transmitter
  // cannot both add an entry for it.
  NdisAcquireSpinLock(&st->st_lock);
  // The bucket is picked by the last address byte; the mask needs a power-of-two bucket count.
  for (ieee80211_scan_entry* se = st->st_hash[ta[5] & (IEEE80211_SCAN_BUCKETS - 1)]; se != nullptr;
       se = se->se_hash_next) {
    int m = 0;
    if (!ieee80211_is_scan_entry_match(vap, se, ta, ssid_ie, p->chan, has_p2p, &m)) continue;
    // The walk does not stop at the exact match: other entries of the same transmitter may have to
    // be refreshed or aged by this frame.
    bool ok = scan_entry_update(vap, se, wh, m, p, body, body_len, subtype, rssi, now);
    if (vap->iv_offload_scanning) {
      const entry_names names(se);
      mgmt_note(vap, IEEE80211_MSG_SCANENTRY,
                "NLO: Scan entry already exist, ssid = %.*s channel = %d bssid = %x:%x:%x:%x:%x:%x\n",
                names.ssid_len(), names.ssid(), (int)ieee80211_channel_ieee(names.chan), MAC_ARGS(names.bssid));
    }
    // Only an SSID match supplies the entry returned and the stored result. With none, a new entry
    // is created below even if others were updated.
    if (m == 1) {
      exact = se;
      stored = ok;
    }
  }
  const bool created = exact == nullptr;
  if (exact != nullptr) {
    // Taken while the table lock still protects the entry. evict_one skips entries with more than
    // the table's reference, so this one stays after the lock is released.
    ieee80211_scan_entry_add_reference(exact, __func__, __LINE__);
  } else if (st->st_count < IEEE80211_SCAN_TABLE_MAX_ENTRIES || evict_one(st)) {
    exact = create_entry(vap, wh, subtype, p);
    if (exact != nullptr) {
      // The frame is stored before the entry is linked; a match of 1 is given because the entry
      // was just named from this very frame.
      stored = scan_entry_update(vap, exact, wh, 1, p, body, body_len, subtype, rssi, now);
      scan_table_link(st, exact);
      ieee80211_scan_entry_add_reference(exact, __func__, __LINE__);
      if (vap->iv_offload_scanning) {
        const entry_names names(exact);
        mgmt_note(vap, IEEE80211_MSG_SCANENTRY,
                  "NLO: Adding new Scan entry  ssid = %.*s channel = %d bssid = %x:%x:%x:%x:%x:%x\n",
                  names.ssid_len(), names.ssid(), (int)ieee80211_channel_ieee(names.chan), MAC_ARGS(names.bssid));
      }
    }
  }
  if (exact == nullptr)
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "CANNOT CREATE SCAN ENTRY " MAC_FMT " current_time=%lu\n",
              MAC_ARGS(ta), (unsigned long)now);
  // Released before the event callbacks, so that they do not run under the table lock; the
  // reference taken above keeps the entry alive for them.
  NdisReleaseSpinLock(&st->st_lock);
  if (exact != nullptr && !stored) {
    // The frame could not be kept: the entry stays with its previous copy, and the caller gets none.
    ieee80211_scan_entry_remove_reference(exact, __func__, __LINE__);
    return nullptr;
  }
  // Listeners hear only of the vap's current table; an update to another table passed in raises no
  // event.
  if (exact != nullptr && (PVOID)st == wlan_get_scan_table(vap)) {
    for (ULONG i = 0; i < IEEE80211_MAX_MISC_EVENT_TABLES; i++) {
      const ieee80211_misc_event_table* t = vap->iv_misc_evtable[i];
      if (t != nullptr && t->misc_scan_entry_update != nullptr)
        t->misc_scan_entry_update(vap->iv_misc_arg[i], exact, created ? 1 : 0);
    }
  }
  return exact;
}

// Returns the entry with a reference that the caller must remove, or null when the frame is
// dropped or could not be stored. `frame` starts at the 24-byte header: transmitter at 10, BSSID
// at 16, body at 24.
ieee80211_scan_entry* ieee80211_scan_table_update_with_ref(ieee80211_vap* vap, const UCHAR* frame, ULONG len,
                                                           ULONG subtype, LONG rssi, ieee80211_channel* chan,
                                                           PVOID table, int direct) {
  if (frame == nullptr || len < 24 || table == nullptr) return nullptr;
  ieee80211_radio* ic = vap->iv_ic;
  scan_entry_parameters p;
  // Parsed once for all tables. The result points into `frame`, which must stay in place until the
  // updates are done.
  NTSTATUS st = ieee80211_parse_beacon(vap, frame + 24, frame, len - 24, subtype, chan, &p);
  if (st != 0) {
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "Error parsing beacon MACADDR=" MAC_FMT "\n", MAC_ARGS(frame + 10));
    return nullptr;
  }
  if (p.chan == nullptr) {
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "Error: no channel MACADDR=" MAC_FMT "\n", MAC_ARGS(frame + 10));
    return nullptr;
  }
  // A frame heard off its own channel is dropped when that channel is not in the radio's active
  // set.
  if (p.channel_mismatch && ieee80211_chan_bit_clear(ic->ic_chan_active, p.chan->ic_ieee)) return nullptr;
  // Such a frame matches no existing entry, since both match functions turn it away, so each one
  // received would add another entry.
  if (p.ie_list[SE_IE_P2P] != nullptr && (p.ie_list[SE_IE_SSID] == nullptr || p.ie_list[SE_IE_SSID][1] == 0)) {
    mgmt_note(vap, IEEE80211_MSG_SCANENTRY, "Error: p2p must have ssid. MACADDR=" MAC_FMT "\n",
              MAC_ARGS(frame + 10));
    return nullptr;
  }
  const ULONG now = scan_now_ms();
  // With a table per vap, a probe response from this vap's own BSS is entered in the table of each
  // vap of the radio. `direct` turns this off for a caller that means one table only.
  if (ieee80211_ic_per_vap_scan_table(ic) && !direct && subtype == IEEE80211_SCAN_SUBTYPE_PROBE_RESP &&
      vap->iv_bss != nullptr && mgmt_addr_eq(frame + 16, vap->iv_bss->ni_bssid)) {
    ieee80211_scan_entry* mine = nullptr;
    for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr; v = v->iv_next) {
      PVOID t = v == vap ? table : v->iv_scan_table;
      if (t == nullptr) continue;
      ieee80211_scan_entry* se =
          scan_entry_add_with_ref(v, (ieee80211_scan_table*)t, frame, len, subtype, rssi, now, &p);
      // Only the calling vap's entry goes back to the caller; references from the other tables are
      // removed at once.
      if (v == vap)
        mine = se;
      else if (se != nullptr)
        ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
    }
    return mine;
  }
  return scan_entry_add_with_ref(vap, (ieee80211_scan_table*)table, frame, len, subtype, rssi, now, &p);
}

// For callers that do not need the entry: the reference is removed here and the table keeps its
// own.
void ieee80211_scan_table_update(ieee80211_vap* vap, const UCHAR* frame, ULONG len, ULONG subtype, LONG rssi,
                                 ieee80211_channel* chan) {
  ieee80211_scan_entry* se =
      ieee80211_scan_table_update_with_ref(vap, frame, len, subtype, rssi, chan, wlan_get_scan_table(vap), 0);
  if (se != nullptr) ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

// Builds a frame around `ies` and sends it through the normal intake. `ies` has to be a whole
// frame body, fixed fields first, because the update reads the timestamp from its first 8 bytes.
// The caller must remove the reference on the entry returned.
ieee80211_scan_entry* ieee80211_add_scan_entry_from_ies(ieee80211_vap* vap, const UCHAR* bssid, const UCHAR* ies,
                                                        ULONG ie_len, ULONG subtype, LONG rssi,
                                                        ieee80211_channel* chan) {
  if (ie_len > 0xFFFF) return nullptr;
  auto* frame = (UCHAR*)scan_alloc(24 + ie_len);
  if (frame == nullptr) return nullptr;
  // The one address serves as both transmitter and BSSID.
  mgmt_addr_copy(frame + 10, bssid);
  mgmt_addr_copy(frame + 16, bssid);
  if (ie_len != 0) std::memcpy(frame + 24, ies, ie_len);
  // The vap's second table is preferred when it has one. The final argument 1 keeps the frame out
  // of the other vaps' tables.
  PVOID table = vap->iv_scan_table2 != nullptr ? vap->iv_scan_table2 : wlan_get_scan_table(vap);
  ieee80211_scan_entry* se = ieee80211_scan_table_update_with_ref(vap, frame, 24 + ie_len, subtype, rssi, chan, table, 1);
  // The entry holds its own copy of the body, so the built frame can go.
  scan_free(frame);
  return se;
}
