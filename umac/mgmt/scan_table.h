// The scan table: one reference-counted entry per transmitter and SSID, built from received beacons and probe
// responses, with the beacon parser that reads those frames and the intake that matches, refreshes and ages the
// entries. The accessors that readers outside 802.11 management use are in umac/mgmt/scan_entry.h.
#pragma once
#include <cstring>

#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/scan_entry.h"
#include "umac/mgmt/scan_entry_p2p.h"

#define IEEE80211_SCAN_BUCKETS 32u
#define IEEE80211_SE_IE_SLOTS 37u
#define IEEE80211_SE_NO_AVG_RSSI 295u  // the average of an entry that has none yet (times 128)
#define IEEE80211_WPS_CARRY_MAX 257u
#define IEEE80211_SCAN_REFCOUNT_MAX 255u
#define IEEE80211_SCAN_SUBTYPE_BEACON 0x80u
#define IEEE80211_SCAN_SUBTYPE_PROBE_RESP 0x50u
#define IEEE80211_SCAN_FIXED_LEN 12u  // timestamp, beacon interval, capability

// Stack codes of the table.
#define IEEE80211_SCAN_ST_EXISTS 0x3FFEFFE3
#define IEEE80211_SCAN_ST_NO_MEMORY 0x3FFFFF66
#define IEEE80211_SCAN_ST_INVALID 0x3FFFFFF3
#define IEEE80211_SCAN_ST_PARAM ((NTSTATUS)0xC000000D)

// The element slots of an entry and of a parse, in order.
enum ieee80211_scan_ie_slot {
  SE_IE_TIM, SE_IE_COUNTRY, SE_IE_SSID, SE_IE_RATES, SE_IE_XRATES, SE_IE_CSA, SE_IE_ECSA, SE_IE_WPA, SE_IE_WPS_LONG,
  SE_IE_RSN, SE_IE_WPS, SE_IE_WMEINFO, SE_IE_WMEPARAM, SE_IE_QUIET, SE_IE_MDIE, SE_IE_HTCAP, SE_IE_HTINFO,
  SE_IE_CHIP_VENDOR1, SE_IE_CHIP_VENDOR4, SE_IE_004096_14, SE_IE_VENDOR_FIRST, SE_IE_QBSSLOAD, SE_IE_WAPI, SE_IE_P2P,
  SE_IE_UNUSED, SE_IE_EXTCAP, SE_IE_VHTCAP, SE_IE_VHTOP, SE_IE_OPMODE_NOTIFY, SE_IE_CSWRAP, SE_IE_WIDE_BW_CS,
  SE_IE_VHT_TXPWR_ENV, SE_IE_PWR_CONSTRAINT, SE_IE_004096_03, SE_IE_000740_01, SE_IE_OBSS, SE_IE_INTERWORKING,
};
static_assert(SE_IE_INTERWORKING + 1 == IEEE80211_SE_IE_SLOTS, "37 element slots");

// What the beacon parser reads out of one frame body.
typedef struct scan_entry_parameters {
  USHORT capinfo;
  USHORT fhdwell;
  UCHAR fhindex;
  UCHAR erp;
  USHORT intval;
  UCHAR timoff;
  ULONG phymode;
  ieee80211_channel* chan;
  const UCHAR* body;
  ULONG channel_mismatch;
  const UCHAR* ie_list[IEEE80211_SE_IE_SLOTS];
} scan_entry_parameters;

struct ieee80211_scan_entry {
  ieee80211_scan_entry* se_list_next;
  ieee80211_scan_entry** se_list_prev;
  ieee80211_scan_entry* se_hash_next;
  ieee80211_scan_entry** se_hash_prev;
  NDIS_SPIN_LOCK se_lock;
  volatile LONG se_refcount;
  ULONG se_phymode;
  CHAR se_rssi;
  ULONG se_avgrssi;
  UCHAR se_macaddr[6];
  UCHAR se_bssid[6];
  UCHAR se_ssid[34];  // the element: id, length, up to 32 bytes
  ULONG se_timestamp;
  ULONG se_rssi_timestamp;
  ieee80211_channel* se_chan;
  UCHAR se_tsf[8];
  USHORT se_intval;
  USHORT se_capinfo;
  USHORT se_timoff;
  USHORT se_fhdwell;
  UCHAR se_fhindex;
  UCHAR se_erp;
  UCHAR se_dtimperiod;
  // The frame fields below (the stored copies, their lengths, the element pointers and the subtype) change only
  // under se_frame_lock, the innermost lock: under it only bytes are copied and pool memory taken. Readers copy the
  // fields, or hold the block, under it. The intake writes the entry's other fields (times, signal, channel,
  // addresses, capabilities) under it too, so that a copy of the whole entry taken under it is one frame's.
  NDIS_SPIN_LOCK se_frame_lock;
  UCHAR* se_beacon_data;
  USHORT se_beacon_len;
  USHORT se_beacon_alloc;
  UCHAR* se_ie_data;
  USHORT se_ie_len;
  USHORT se_frame_ie_len;
  const UCHAR* se_ie_list[IEEE80211_SE_IE_SLOTS];
  ULONG se_p2p_device;
  ULONG se_p2p_devaddr_valid;
  UCHAR se_p2p_devaddr[6];
  UCHAR* se_alt_beacon_data;
  USHORT se_alt_beacon_len;
  UCHAR* se_alt_ie_data;
  USHORT se_alt_ie_len;
  USHORT se_alt_beacon_alloc;
  ieee80211_channel* se_alt_chan;
  ULONG se_alt_timestamp;
  ULONG se_subtype;
  UCHAR* se_wps_carry;
  ULONG se_wps_carry_len;
  // Kept for the candidate list and the connection code. Read and written under se_frame_lock: every vap's list
  // reads them, and the station's threads mark the BSS.
  ULONGLONG se_last_assoc_time;
  ULONGLONG se_bad_ap_time;
  ULONG se_assoc_cost;
  UCHAR se_demerit;
  ULONG se_pref;
  ULONG se_status;
  ULONG se_rank;
  ULONG se_utility;
  ULONG se_assoc_state;
  ULONG se_chan_load;
  ULONGLONG se_block_start;
  ULONG se_block_duration;
  ULONGLONG se_last_disconnect_time;
  ULONG se_indication_time;
  ULONG se_bad_ap_extended;
};

// One field of the entry as the intake last wrote it (the field is written under se_frame_lock).
template <typename T>
T scan_entry_locked_read(ieee80211_scan_entry* se, T ieee80211_scan_entry::*field) {
  NdisAcquireSpinLock(&se->se_frame_lock);
  const T value = se->*field;
  NdisReleaseSpinLock(&se->se_frame_lock);
  return value;
}

typedef struct ieee80211_scan_table {
  ieee80211_radio* st_ic;
  NIC_DEV* st_osdev;
  NDIS_SPIN_LOCK st_lock;
  ieee80211_scan_entry* st_entries;
  ieee80211_scan_entry** st_entries_tail;
  ieee80211_scan_entry* st_hash[IEEE80211_SCAN_BUCKETS];
  ULONG st_count;  // entries held (the cap against floods from the air)
} ieee80211_scan_table;

// A table holds at most this many entries; a new transmitter beyond it first evicts the oldest entry only the table
// holds, and is refused when every entry is referenced.
#define IEEE80211_SCAN_TABLE_MAX_ENTRIES 1024u

// ----- Tables ------------------------------------------------------------------------------------------------------
int ieee80211_scan_table_create(ieee80211_radio* ic, PVOID* place, NIC_DEV* osdev);
int ieee80211_scan_table_terminate(PVOID* place);
void ieee80211_scan_table_vattach(ieee80211_vap* vap, PVOID* place, NIC_DEV* osdev);
void ieee80211_scan_table_vdetach(PVOID* place);
void ieee80211_scan_table_flush(PVOID table);
ieee80211_scan_entry* ieee80211_scan_table_find_macaddr(PVOID table, const UCHAR* mac);  // with a reference
ieee80211_scan_entry* wlan_scan_table_find_macaddr(ieee80211_vap* vap, const UCHAR* mac);
int ieee80211_scan_table_macaddr_iterate(PVOID table, const UCHAR* mac, ieee80211_scan_iterate_fn fn, PVOID arg);
int wlan_scan_macaddr_iterate(ieee80211_vap* vap, const UCHAR* mac, ieee80211_scan_iterate_fn fn, PVOID arg);
void ieee80211_scan_table_count_per_channel(PVOID table, UCHAR* counts, ULONG limit);
void ieee80211_scan_table_expire_flagged_channels(PVOID table);
ULONG ieee80211_scan_table_count(PVOID table);

// ----- Entries -----------------------------------------------------------------------------------------------------
UCHAR ieee80211_scan_entry_add_reference(ieee80211_scan_entry* se, const char* func, ULONG line);
UCHAR ieee80211_scan_entry_remove_reference(ieee80211_scan_entry* se, const char* func, ULONG line);
#define wlan_scan_entry_add_reference(se) ieee80211_scan_entry_add_reference((se), __func__, __LINE__)
#define wlan_scan_entry_remove_reference(se) ieee80211_scan_entry_remove_reference((se), __func__, __LINE__)
ULONG wlan_scan_entry_reference_count(ieee80211_scan_entry* se);
// 0 released; 1 kept (references remain and force is clear).
int ieee80211_release_entry(ieee80211_radio* ic, ieee80211_scan_entry* se, int force);
void wlan_scan_entry_lock(ieee80211_scan_entry* se);
void wlan_scan_entry_unlock(ieee80211_scan_entry* se);

const UCHAR* ieee80211_scan_entry_macaddr(ieee80211_scan_entry* se);
// The SSID (up to 32 bytes, into `buf`) as the entry's creation or a connect's rename left it; its length (0 for none).
ULONG wlan_scan_entry_copy_ssid(ieee80211_scan_entry* se, UCHAR* buf);
// Renames the entry to the SSID a connect asked for (at most 32 bytes); 0 when refused.
int ieee80211_scan_entry_set_ssid(ieee80211_scan_entry* se, const UCHAR* ssid, ULONG len);
void ieee80211_scan_entry_set_channel(ieee80211_scan_entry* se, ieee80211_channel* chan);
void ieee80211_scan_entry_reset_rssi(ieee80211_scan_entry* se, LONG rssi);
ULONG ieee80211_scan_entry_age(ieee80211_scan_entry* se);
ULONG ieee80211_scan_entry_timestamp(ieee80211_scan_entry* se);
void wlan_scan_entry_reset_timestamp(ieee80211_scan_entry* se);
ULONG ieee80211_scan_entry_specific_frame_timestamp(ieee80211_scan_entry* se, ULONG subtype);
ULONG ieee80211_scan_entry_specific_frame_age(ieee80211_scan_entry* se, ULONG subtype);
const UCHAR* ieee80211_scan_entry_beacon_data(ieee80211_scan_entry* se);
USHORT wlan_scan_entry_beacon_len(ieee80211_scan_entry* se);
int wlan_scan_entry_copy_beacon_data(ieee80211_scan_entry* se, UCHAR* buf, ULONG* len);
int wlan_scan_entry_copy_ie_data(ieee80211_scan_entry* se, UCHAR* buf, USHORT* len);
USHORT wlan_scan_entry_ie_len(ieee80211_scan_entry* se);
NTSTATUS ieee80211_scan_specific_frame_copy_ie_data(ieee80211_scan_entry* se, ULONG subtype, UCHAR* buf, USHORT* len);
USHORT ieee80211_scan_specific_frame_ie_len(ieee80211_scan_entry* se, ULONG subtype);
ULONG wlan_scan_entry_frame_subtype(ieee80211_scan_entry* se);
ULONG wlan_scan_entry_is_ess(ieee80211_scan_entry* se);
ULONG ieee80211_scan_entry_privacy(ieee80211_scan_entry* se);
UCHAR ieee80211_scan_entry_dtimperiod(ieee80211_scan_entry* se);
// 1 while the entry is blocked (an access point whose channel found radar), else 0.
int ieee80211_scan_entry_is_blocked(ieee80211_scan_entry* se);
ULONG wlan_scan_entry_phymode(ieee80211_scan_entry* se);
const UCHAR* ieee80211_scan_entry_slot(ieee80211_scan_entry* se, ULONG slot);
int wlan_scan_entry_country(ieee80211_scan_entry* se, UCHAR* buf);
int wlan_scan_entry_rsncaps(ieee80211_vap* vap, ieee80211_scan_entry* se, USHORT* caps);
ULONG wlan_scan_entry_indication_time(ieee80211_scan_entry* se);
void wlan_scan_entry_set_indication_time(ieee80211_scan_entry* se, ULONG t);
UCHAR ieee80211_channel_ieee(const ieee80211_channel* chan);

// A reader's hold on the frame an entry keeps now: its bytes and element pointers stay valid until the view ends,
// whatever frames the intake stores into the entry meanwhile.
class scan_entry_frame {
 public:
  explicit scan_entry_frame(ieee80211_scan_entry* se);
  ~scan_entry_frame();
  scan_entry_frame(const scan_entry_frame&) = delete;
  scan_entry_frame& operator=(const scan_entry_frame&) = delete;
  const UCHAR* slot(ULONG slot) const { return slot < IEEE80211_SE_IE_SLOTS ? ie_list_[slot] : nullptr; }
  const UCHAR* data() const { return data_; }
  USHORT len() const { return len_; }
  // The subtype and BSSID of the frame held.
  ULONG subtype() const { return subtype_; }
  const UCHAR* bssid() const { return bssid_; }

 private:
  const UCHAR* data_;
  USHORT len_;
  ULONG subtype_;
  UCHAR bssid_[6];
  const UCHAR* ie_list_[IEEE80211_SE_IE_SLOTS];
};

// A copy of the frame an entry holds now, with the subtype and BSSID of that same frame (the intake may swap the
// frame between two reads): `alloc(len)` gives the copy's memory; a null `data` means an empty frame or no memory.
// Taken under the entry's lock, like the view.
struct scan_entry_frame_copy {
  UCHAR* data = nullptr;
  ULONG len = 0;
  ULONG subtype = 0;
  UCHAR bssid[6] = {};
};
template <typename Alloc>
scan_entry_frame_copy scan_entry_copy_frame(ieee80211_scan_entry* se, Alloc alloc) {
  const scan_entry_frame frame(se);
  scan_entry_frame_copy c;
  c.len = frame.len();
  c.data = c.len != 0 ? (UCHAR*)alloc(c.len) : nullptr;
  if (c.data != nullptr) std::memcpy(c.data, frame.data(), c.len);
  c.subtype = frame.subtype();
  std::memcpy(c.bssid, frame.bssid(), 6);
  return c;
}

// ----- Intake ------------------------------------------------------------------------------------------------------
ieee80211_scan_entry* ieee80211_scan_table_update_with_ref(ieee80211_vap* vap, const UCHAR* frame, ULONG len,
                                                           ULONG subtype, LONG rssi, ieee80211_channel* chan,
                                                           PVOID table, int direct);
void ieee80211_scan_table_update(ieee80211_vap* vap, const UCHAR* frame, ULONG len, ULONG subtype, LONG rssi,
                                 ieee80211_channel* chan);
ieee80211_scan_entry* ieee80211_add_scan_entry_from_ies(ieee80211_vap* vap, const UCHAR* bssid, const UCHAR* ies,
                                                        ULONG ie_len, ULONG subtype, LONG rssi,
                                                        ieee80211_channel* chan);
int ieee80211_is_scan_entry_match(ieee80211_vap* vap, ieee80211_scan_entry* se, const UCHAR* ta, const UCHAR* ssid_ie,
                                  ieee80211_channel* chan, int has_p2p, int* ssid_match);
int ieee80211_is_p2p_scan_entry_match(ieee80211_vap* vap, ieee80211_scan_entry* se, const UCHAR* ta,
                                      const UCHAR* ssid_ie, ieee80211_channel* chan, int* ssid_match);

// ----- Beacon and probe-response intake ----------------------------------------------------------------------------
NTSTATUS ieee80211_recv_beacon(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs);
ieee80211_scan_entry* ieee80211_update_beacon_with_ref(ieee80211_node* ni, mgmt_buf* buf, const UCHAR* wh,
                                                       ULONG subtype, mgmt_rx_status* rs);
NTSTATUS ieee80211_parse_beacon(ieee80211_vap* vap, const UCHAR* body, const UCHAR* wh, ULONG body_len, ULONG subtype,
                                ieee80211_channel* recv_chan, scan_entry_parameters* params);
ULONG ieee80211_get_phy_type(ieee80211_radio* ic, const UCHAR* rates, const UCHAR* xrates, const UCHAR* htcap,
                             const UCHAR* htinfo, const UCHAR* vhtcap, const UCHAR* vhtop, ieee80211_channel* chan);
// Role-specific beacon handling after the table took the frame (the station's own-BSS path and the access point's
// neighbour path are installed by their roles; null slots are skipped).
typedef void (*ieee80211_recv_beacon_role_fn)(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs,
                                              ieee80211_scan_entry* se);
extern ieee80211_recv_beacon_role_fn ieee80211_recv_beacon_sta_hook;
extern ieee80211_recv_beacon_role_fn ieee80211_recv_beacon_ap_hook;
