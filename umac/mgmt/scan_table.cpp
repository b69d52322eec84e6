// The scan table's records, references, flush, look-ups and accessors.
#include "umac/mgmt/scan_table.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/scan_table_internal.h"

namespace {

constexpr ULONG kTableTag = 0x74536353u;  // "ScSt"

ieee80211_scan_table* T(PVOID table) { return (ieee80211_scan_table*)table; }

void log_general(ieee80211_radio* ic, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_general(ieee80211_radio* ic, const char* fmt, ...) {
  // A null radio or a disabled scan-entry message class returns before any formatting is done.
  // Lines longer than 255 characters are cut by vsnprintf, not overrun.
  if (ic == nullptr || !ieee80211_msg_enabled(ic->ic_debug, IEEE80211_MSG_SCANENTRY)) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  // The finished line goes through "%s" so that a percent sign in it is not read as a format
  // again.
  DbgPrint("%s", line);
}

}  // namespace

// ----- Internal helpers shared with the intake -------------------------------------------------------------------------
ULONG scan_now_ms() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  // Keeps the low 32 bits of the millisecond up-time, so the value wraps after about 49.7 days.
  // Ages must therefore be computed by unsigned subtraction, not by comparing two stamps.
  return (ULONG)t.QuadPart;
}

void* scan_alloc(ULONG size) {
  void* p = ExAllocatePoolWithTag(NonPagedPoolNx, size, kTableTag);
  // Callers rely on the zeroing: a new table gets its empty list, empty hash buckets and zero
  // count from here and sets only the tail pointer itself.
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}
void scan_free(void* p) {
  if (p != nullptr) ExFreePoolWithTag(p, kTableTag);
}

namespace {
// Sits in front of a frame block's bytes; 8 bytes, so the bytes keep the pool's alignment.
struct scan_frame_head {
  // Counts the entry's own hold plus one for each scan_entry_frame view that is still open on the
  // block.
  volatile LONG refs;
  ULONG unused;
};
// Steps back 8 bytes from the frame bytes to their head, so it may be given only pointers that
// scan_frame_alloc returned, not pointers into the middle of a frame.
scan_frame_head* frame_head(const UCHAR* bytes) {
  return reinterpret_cast<scan_frame_head*>(const_cast<UCHAR*>(bytes)) - 1;
}
}  // namespace

// Returns the address just past the head with one reference owned by the caller. The block must be
// given back through scan_frame_drop, because scan_free needs the address of the head. Null when
// the pool is exhausted.
UCHAR* scan_frame_alloc(ULONG len) {
  auto* head = (scan_frame_head*)scan_alloc((ULONG)sizeof(scan_frame_head) + len);
  if (head == nullptr) return nullptr;
  head->refs = 1;
  return reinterpret_cast<UCHAR*>(head + 1);
}
// The block must already be kept alive by someone else, for instance by the entry while
// se_frame_lock is held. Null is not accepted here, unlike in scan_frame_drop.
void scan_frame_hold(const UCHAR* bytes) { InterlockedIncrement(&frame_head(bytes)->refs); }
// The holder that takes the count to zero frees the block, whichever of the entry or its views
// that is.
void scan_frame_drop(const UCHAR* bytes) {
  if (bytes != nullptr && InterlockedDecrement(&frame_head(bytes)->refs) == 0) scan_free(frame_head(bytes));
}

// Appends to the list but pushes onto the front of the hash bucket, so the list runs from the
// oldest link to the newest while a bucket runs the other way. It takes no lock; st_lock guards
// both chains and the count.
void scan_table_link(ieee80211_scan_table* st, ieee80211_scan_entry* se) {
  se->se_list_next = nullptr;
  // The prev fields hold the address of the pointer that points at this entry, be it a head or a
  // neighbour's next field. That lets the unlink work without a special case for the first entry.
  se->se_list_prev = st->st_entries_tail;
  *st->st_entries_tail = se;
  st->st_entries_tail = &se->se_list_next;
  // The bucket is the low five bits of the last address byte: 0xA7 & 31 gives bucket 7. The
  // look-ups by address compute the same index, so the two must change together.
  ieee80211_scan_entry** head = &st->st_hash[se->se_macaddr[5] & (IEEE80211_SCAN_BUCKETS - 1)];
  se->se_hash_next = *head;
  if (*head != nullptr) (*head)->se_hash_prev = &se->se_hash_next;
  se->se_hash_prev = head;
  *head = se;
  st->st_count++;
}

// Takes the entry out of both chains without freeing it or touching its references. Call it once
// per link and under st_lock: the prev pointers it writes through are null afterwards.
void scan_table_unlink(ieee80211_scan_table* st, ieee80211_scan_entry* se) {
  *se->se_list_prev = se->se_list_next;
  // When the last entry goes, the tail moves back to the pointer that led to it. For the only
  // entry that is &st->st_entries, the same state that creation sets up.
  if (se->se_list_next != nullptr)
    se->se_list_next->se_list_prev = se->se_list_prev;
  else
    st->st_entries_tail = se->se_list_prev;
  *se->se_hash_prev = se->se_hash_next;
  if (se->se_hash_next != nullptr) se->se_hash_next->se_hash_prev = se->se_hash_prev;
  se->se_list_next = se->se_hash_next = nullptr;
  se->se_list_prev = se->se_hash_prev = nullptr;
  st->st_count--;
}

// A zero stamp makes the computed age equal to the whole up-time, so both frame copies look old.
// The entry stays linked and its references are unchanged.
void scan_entry_mark_aged(ieee80211_scan_entry* se) {
  NdisAcquireSpinLock(&se->se_frame_lock);
  se->se_timestamp = 0;
  se->se_alt_timestamp = 0;
  NdisReleaseSpinLock(&se->se_frame_lock);
}

bool scan_ssid_hidden(const UCHAR* ssid_ie) {
  // A missing element and a zero length both count as hidden. So does a name made only of zero
  // bytes: length 3 with 0, 0, 0 is hidden, while 0, 0, 'a' is not.
  if (ssid_ie == nullptr || ssid_ie[1] == 0) return true;
  for (ULONG i = 0; i < ssid_ie[1]; i++)
    if (ssid_ie[2 + i] != 0) return false;
  return true;
}

// ----- Tables ----------------------------------------------------------------------------------------------------------
int ieee80211_scan_table_create(ieee80211_radio* ic, PVOID* place, NIC_DEV* osdev) {
  // The place must hold null beforehand; an existing table is refused, not replaced. When memory
  // runs out the place is left null.
  if (*place != nullptr) return IEEE80211_SCAN_ST_EXISTS;
  auto* st = (ieee80211_scan_table*)scan_alloc(sizeof(ieee80211_scan_table));
  if (st == nullptr) return IEEE80211_SCAN_ST_NO_MEMORY;
  st->st_ic = ic;
  st->st_osdev = osdev;
  NdisAllocateSpinLock(&st->st_lock);
  // An empty list has its tail at the head pointer, so the first link writes st_entries through
  // it.
  st->st_entries_tail = &st->st_entries;
  *place = st;
  return 0;
}

// Ends the table in two passes: the flush frees what only the table holds, then the loop logs and
// frees by force whatever is still referenced. Holders must be done with their entries by then,
// since their references do not keep the memory.
int ieee80211_scan_table_terminate(PVOID* place) {
  ieee80211_scan_table* st = T(*place);
  if (st == nullptr) return IEEE80211_SCAN_ST_EXISTS;
  // Runs before st_lock is taken because the flush takes that spin lock itself, and a spin lock
  // cannot be acquired twice by the same thread.
  ieee80211_scan_table_flush(st);
  NdisAcquireSpinLock(&st->st_lock);
  // Restarting from the head each time is enough, as the unlink moves st_entries on to the next
  // entry.
  while (st->st_entries != nullptr) {
    ieee80211_scan_entry* se = st->st_entries;
    const UCHAR* m = se->se_macaddr;
    log_general(st->st_ic,
                "%s: scan entry [%02x:%02x:%02x:%02x:%02x:%02x] in table[0x%x] must have reference[%d] leak------\n",
                "ieee80211_scan_table_terminate", m[0], m[1], m[2], m[3], m[4], m[5], (unsigned)(uintptr_t)st,
                (int)se->se_refcount);
    scan_table_unlink(st, se);
    ieee80211_release_entry(st->st_ic, se, 1);
  }
  NdisReleaseSpinLock(&st->st_lock);
  NdisFreeSpinLock(&st->st_lock);
  scan_free(st);
  *place = nullptr;
  return 0;
}

// The radio owns the one shared table unless tables are kept per vap. ieee80211_scan_table_vattach
// makes the opposite choice on the same test, so exactly one of the two levels tries to create a
// table.
void ieee80211_scan_table_attach(ieee80211_radio* ic) {
  if (ieee80211_ic_per_vap_scan_table(ic)) {
    ic->ic_scan_table = nullptr;
    return;
  }
  // The result is not passed on: after a failed allocation ic_scan_table stays null, which the
  // flush and the look-ups treat as an empty table.
  ieee80211_scan_table_create(ic, &ic->ic_scan_table, ic->ic_osdev);
}

void ieee80211_scan_table_detach(ieee80211_radio* ic) {
  if (ic->ic_scan_table != nullptr) ieee80211_scan_table_terminate(&ic->ic_scan_table);
}

void ieee80211_scan_table_vattach(ieee80211_vap* vap, PVOID* place, NIC_DEV* osdev) {
  if (!ieee80211_ic_per_vap_scan_table(vap->iv_ic)) {
    *place = nullptr;
    return;
  }
  ieee80211_scan_table_create(vap->iv_ic, place, osdev);
}

void ieee80211_scan_table_vdetach(PVOID* place) {
  if (*place != nullptr) ieee80211_scan_table_terminate(place);
}

// Drops the table's own reference on each entry to learn whether anyone else holds it. A count of
// 1 falls to 0 and the entry is freed; a count of 3 falls to 2, so the reference is put back and
// the entry is only marked aged.
void ieee80211_scan_table_flush(PVOID table) {
  ieee80211_scan_table* st = T(table);
  if (st == nullptr) return;
  NdisAcquireSpinLock(&st->st_lock);
  ieee80211_scan_entry* se = st->st_entries;
  while (se != nullptr) {
    // Read before the entry is handled, because the entry may be freed below.
    ieee80211_scan_entry* next = se->se_list_next;
    const UCHAR* m = se->se_macaddr;
    if (ieee80211_scan_entry_remove_reference(se, __func__, __LINE__) != 0) {
      log_general(st->st_ic, "%02X:%02X:%02X:%02X:%02X:%02X cannot flush entry refcount=%d p=%p\n", m[0], m[1],
                  m[2], m[3], m[4], m[5], (int)se->se_refcount, (void*)se);
      // The entry stays linked, so the table must get its reference back; otherwise the next flush
      // would take one that belongs to another holder.
      ieee80211_scan_entry_add_reference(se, __func__, __LINE__);
      // Takes se_frame_lock inside st_lock. Code that needs both must keep this order to avoid a
      // deadlock.
      scan_entry_mark_aged(se);
    } else {
      scan_table_unlink(st, se);
      ieee80211_release_entry(st->st_ic, se, 1);
    }
    se = next;
  }
  NdisReleaseSpinLock(&st->st_lock);
}

void wlan_scan_table_flush(ieee80211_vap* vap) { ieee80211_scan_table_flush(wlan_get_scan_table(vap)); }

// The callback runs with st_lock held, so it must not block, call a function that takes that lock,
// or unlink the entry it is given. It gets no reference and must add one to keep the entry beyond
// the call. The first non-zero result ends the walk and is returned.
int ieee80211_scan_table_iterate(PVOID table, ieee80211_scan_iterate_fn fn, PVOID arg) {
  ieee80211_scan_table* st = T(table);
  if (st == nullptr) return 0;
  int rc = 0;
  NdisAcquireSpinLock(&st->st_lock);
  for (ieee80211_scan_entry* se = st->st_entries; se != nullptr && rc == 0; se = se->se_list_next) rc = fn(arg, se);
  NdisReleaseSpinLock(&st->st_lock);
  return rc;
}

// Unlike a plain look-up, the entry found carries a reference for the caller: the intake may replace its frame
// copy, and a flush may free it, as soon as the table lock is dropped.
ieee80211_scan_entry* ieee80211_scan_table_find_macaddr(PVOID table, const UCHAR* mac) {
  ieee80211_scan_table* st = T(table);
  if (st == nullptr || mac == nullptr) return nullptr;
  ieee80211_scan_entry* found = nullptr;
  NdisAcquireSpinLock(&st->st_lock);
  // Entries of one transmitter with different SSIDs share a bucket and an address. The first match
  // is returned, which is the one linked most recently.
  for (ieee80211_scan_entry* se = st->st_hash[mac[5] & (IEEE80211_SCAN_BUCKETS - 1)]; se != nullptr;
       se = se->se_hash_next) {
    if (mgmt_addr_eq(se->se_macaddr, mac)) {
      // Must happen before st_lock is released, while a flush cannot yet free the entry. The
      // caller gives the reference back with ieee80211_scan_entry_remove_reference.
      ieee80211_scan_entry_add_reference(se, __func__, __LINE__);
      found = se;
      break;
    }
  }
  NdisReleaseSpinLock(&st->st_lock);
  return found;
}

ieee80211_scan_entry* wlan_scan_table_find_macaddr(ieee80211_vap* vap, const UCHAR* mac) {
  return ieee80211_scan_table_find_macaddr(wlan_get_scan_table(vap), mac);
}

// Visits the entries of one address in turn, where the find stops at the first; this is the way to
// see every SSID of a transmitter. The callback is bound by the same rules as in
// ieee80211_scan_table_iterate.
int ieee80211_scan_table_macaddr_iterate(PVOID table, const UCHAR* mac, ieee80211_scan_iterate_fn fn, PVOID arg) {
  ieee80211_scan_table* st = T(table);
  if (st == nullptr || mac == nullptr) return 0;
  int rc = 0;
  NdisAcquireSpinLock(&st->st_lock);
  for (ieee80211_scan_entry* se = st->st_hash[mac[5] & (IEEE80211_SCAN_BUCKETS - 1)]; se != nullptr && rc == 0;
       se = se->se_hash_next) {
    if (mgmt_addr_eq(se->se_macaddr, mac)) rc = fn(arg, se);
  }
  NdisReleaseSpinLock(&st->st_lock);
  return rc;
}

int wlan_scan_macaddr_iterate(ieee80211_vap* vap, const UCHAR* mac, ieee80211_scan_iterate_fn fn, PVOID arg) {
  return ieee80211_scan_table_macaddr_iterate(wlan_get_scan_table(vap), mac, fn, arg);
}

// Adds to the counts already in the array, so the caller clears it first.
void ieee80211_scan_table_count_per_channel(PVOID table, UCHAR* counts, ULONG limit) {
  ieee80211_scan_table* st = T(table);
  if (st == nullptr || counts == nullptr) return;
  NdisAcquireSpinLock(&st->st_lock);
  for (ieee80211_scan_entry* se = st->st_entries; se != nullptr; se = se->se_list_next) {
    ULONG n = ieee80211_channel_ieee(scan_entry_locked_read(se, &ieee80211_scan_entry::se_chan));
    // Channel 6 is counted in counts[5]. Zero stands for an entry without a channel and would
    // index before the array; numbers from the limit upwards are skipped.
    if (n != 0 && n < limit) counts[n - 1]++;
  }
  NdisReleaseSpinLock(&st->st_lock);
}

void ieee80211_scan_table_expire_flagged_channels(PVOID table) {
  ieee80211_scan_table* st = T(table);
  if (st == nullptr) return;
  NdisAcquireSpinLock(&st->st_lock);
  for (ieee80211_scan_entry* se = st->st_entries; se != nullptr; se = se->se_list_next) {
    const ieee80211_channel* c = scan_entry_locked_read(se, &ieee80211_scan_entry::se_chan);
    // Only the stamps are cleared. The entry remains in the table, which also lets this loop go on
    // through its next pointer.
    if (c != nullptr && (c->ic_extflags & 0x10) != 0) scan_entry_mark_aged(se);
  }
  NdisReleaseSpinLock(&st->st_lock);
}

// The regulatory code's notice of changed channels.
void ieee80211_scan_table_age_channels(PVOID table) { ieee80211_scan_table_expire_flagged_channels(table); }

ULONG ieee80211_scan_table_count(PVOID table) {
  ieee80211_scan_table* st = T(table);
  if (st == nullptr) return 0;
  NdisAcquireSpinLock(&st->st_lock);
  ULONG n = st->st_count;
  NdisReleaseSpinLock(&st->st_lock);
  return n;
}

// ----- Entries ---------------------------------------------------------------------------------------------------------
// The count is a full word: a count that stopped at a ceiling would let the holders' releases free an entry that a
// holder beyond the ceiling still uses. The result is the count afterwards, as a byte that saturates at 255.
UCHAR ieee80211_scan_entry_add_reference(ieee80211_scan_entry* se, const char*, ULONG) {
  LONG c = InterlockedIncrement(&se->se_refcount);
  // A result of 255 means 255 or more: a count of 300 is returned as 255.
  // wlan_scan_entry_reference_count gives the full value.
  return (ULONG)c >= IEEE80211_SCAN_REFCOUNT_MAX ? (UCHAR)IEEE80211_SCAN_REFCOUNT_MAX : (UCHAR)c;
}

// Reaching zero frees nothing here; it only tells the caller that no references remain. Zero is
// also the answer when the count was zero already, so it does not prove that this call removed the
// last one.
UCHAR ieee80211_scan_entry_remove_reference(ieee80211_scan_entry* se, const char*, ULONG) {
  for (;;) {
    LONG c = ReadAcquire(&se->se_refcount);
    if (c == 0) return 0;
    // The exchange succeeds only if the count is still the one just tested; otherwise the loop
    // reads it again. A plain decrement could take the count below zero when two releases race.
    if (InterlockedCompareExchange(&se->se_refcount, c - 1, c) == c)
      return (ULONG)(c - 1) >= IEEE80211_SCAN_REFCOUNT_MAX ? (UCHAR)IEEE80211_SCAN_REFCOUNT_MAX : (UCHAR)(c - 1);
  }
}

ULONG wlan_scan_entry_reference_count(ieee80211_scan_entry* se) { return (ULONG)ReadAcquire(&se->se_refcount); }

// Frees the entry with all it owns, unless references remain and force is clear. The entry must be
// unlinked first, as the flush and the terminate do, because its links are not touched here. After
// a result of 0 the pointer is dead.
int ieee80211_release_entry(ieee80211_radio* ic, ieee80211_scan_entry* se, int force) {
  if (ReadAcquire(&se->se_refcount) != 0 && !force) {
    const UCHAR* m = se->se_macaddr;
    log_general(ic, "CANNOT RELEASE SCAN ENTRY %02X:%02X:%02X:%02X:%02X:%02X refcount=%d p=%p\n", m[0], m[1], m[2],
                m[3], m[4], m[5], (int)se->se_refcount, (void*)se);
    return 1;
  }
  // The frame blocks are dropped, not freed outright: an open scan_entry_frame may still hold one,
  // and the block then outlives the entry.
  scan_frame_drop(se->se_beacon_data);
  se->se_beacon_data = nullptr;
  se->se_beacon_len = se->se_beacon_alloc = 0;
  scan_frame_drop(se->se_alt_beacon_data);
  se->se_alt_beacon_data = nullptr;
  se->se_alt_beacon_len = se->se_alt_beacon_alloc = 0;
  scan_free(se->se_wps_carry);
  se->se_wps_carry = nullptr;
  se->se_wps_carry_len = 0;
  NdisFreeSpinLock(&se->se_frame_lock);
  NdisFreeSpinLock(&se->se_lock);
  scan_free(se);
  return 0;
}

// This is the caller's own lock on the entry, separate from se_frame_lock. The accessors below do
// not take it, so holding it does not keep the fields they read or write from changing.
void wlan_scan_entry_lock(ieee80211_scan_entry* se) { NdisAcquireSpinLock(&se->se_lock); }
void wlan_scan_entry_unlock(ieee80211_scan_entry* se) { NdisReleaseSpinLock(&se->se_lock); }

// ----- Accessors -------------------------------------------------------------------------------------------------------
UCHAR ieee80211_channel_ieee(const ieee80211_channel* chan) { return chan != nullptr ? chan->ic_ieee : 0; }

// Points into the entry itself, so it is good only as long as the caller keeps the entry alive.
const UCHAR* ieee80211_scan_entry_macaddr(ieee80211_scan_entry* se) { return se->se_macaddr; }

// Copies the full 34 bytes whatever the element's length says, so the destination must have room
// for all of them.
void scan_entry_copy_ssid_ie(ieee80211_scan_entry* se, UCHAR* ie) {
  NdisAcquireSpinLock(&se->se_frame_lock);
  std::memcpy(ie, se->se_ssid, sizeof(se->se_ssid));
  NdisReleaseSpinLock(&se->se_frame_lock);
}

// The buffer needs 32 bytes; only the returned number of bytes is written and no terminator is
// added. Working from a local copy keeps the length and the name from the same moment even if a
// rename runs alongside.
ULONG wlan_scan_entry_copy_ssid(ieee80211_scan_entry* se, UCHAR* buf) {
  UCHAR ie[sizeof(se->se_ssid)];
  scan_entry_copy_ssid_ie(se, ie);
  // A stored length above 32 is treated as no name, which bounds the copy below to the buffer.
  const ULONG len = ie[1] <= 32 ? ie[1] : 0;
  std::memcpy(buf, ie + 2, len);
  return len;
}

int ieee80211_scan_entry_set_ssid(ieee80211_scan_entry* se, const UCHAR* ssid, ULONG len) {
  if (len > 32 || ssid == nullptr) {
    DbgPrint("[ERROR] WDI %s:%d,newLen:%x,newSsid:%x\n", "ieee80211_scan_entry_set_ssid", 371, (unsigned)len,
             (unsigned)(uintptr_t)ssid);
    return 0;
  }
  NdisAcquireSpinLock(&se->se_frame_lock);
  se->se_ssid[0] = 0;
  se->se_ssid[1] = (UCHAR)len;
  // Clears all 32 name bytes first, so renaming from a 6-byte to a 3-byte SSID leaves nothing of
  // the old name behind the new one.
  std::memset(se->se_ssid + 2, 0, 32);
  std::memcpy(se->se_ssid + 2, ssid, len);
  NdisReleaseSpinLock(&se->se_frame_lock);
  return 1;
}

void ieee80211_scan_entry_set_channel(ieee80211_scan_entry* se, ieee80211_channel* chan) {
  // The intake rewrites the channel under the frame lock; the old one is taken there too and logged once it is let go.
  NdisAcquireSpinLock(&se->se_frame_lock);
  ieee80211_channel* const old = se->se_chan;
  se->se_chan = chan;
  // The alternate frame copy gets the same channel, so a later swap of the copies cannot bring the
  // old one back.
  se->se_alt_chan = chan;
  NdisReleaseSpinLock(&se->se_frame_lock);
  if (old != nullptr && chan != nullptr && ieee80211_chan2mode(old) != ieee80211_chan2mode(chan)) {
    const UCHAR* m = se->se_macaddr;
    DbgPrint("%s: PHY_MODE_DBG %02X:%02X:%02X:%02X:%02X:%02X old phymode = %d, new phymode = %d\n", __func__, m[0],
             m[1], m[2], m[3], m[4], m[5], (int)ieee80211_chan2mode(old), (int)ieee80211_chan2mode(chan));
  }
}

// The average rounded to the nearest whole value, as a byte.
LONG wlan_scan_entry_rssi(ieee80211_scan_entry* se) {
  const ULONG avg = scan_entry_locked_read(se, &ieee80211_scan_entry::se_avgrssi);
  if (avg == IEEE80211_SE_NO_AVG_RSSI) return 0;
  // The average is stored times 128, and its low seven bits are the fraction. 5152 is 40.25: the
  // fraction 32 is below 64, so it gives 40. 5184 is 40.5: the fraction is 64, and (5184 + 127) >>
  // 7 gives 41.
  ULONG v = (avg & 0x7F) < 64 ? avg >> 7 : (avg + 127) >> 7;
  return (LONG)(UCHAR)v;
}

void ieee80211_scan_entry_reset_rssi(ieee80211_scan_entry* se, LONG rssi) {
  const ULONG now = scan_now_ms();
  NdisAcquireSpinLock(&se->se_frame_lock);
  // Restarts the average at the given value, for example 45 as 5760. The low seven bits are then
  // zero, so the result cannot be mistaken for the "no average" marker 295.
  se->se_avgrssi = (ULONG)rssi << 7;
  se->se_rssi_timestamp = now;
  NdisReleaseSpinLock(&se->se_frame_lock);
}

// The unsigned difference stays right across the wrap of the clock: a stamp of 0xFFFFFF00 read at
// 0x00000100 gives 512 ms.
ULONG ieee80211_scan_entry_age(ieee80211_scan_entry* se) { return scan_now_ms() - ieee80211_scan_entry_timestamp(se); }
ULONG ieee80211_scan_entry_timestamp(ieee80211_scan_entry* se) {
  return scan_entry_locked_read(se, &ieee80211_scan_entry::se_timestamp);
}
void wlan_scan_entry_reset_timestamp(ieee80211_scan_entry* se) { scan_entry_mark_aged(se); }

// Zero is returned for an unsupported subtype and also for an entry that was marked aged, so it
// should be read as "no recent frame".
ULONG ieee80211_scan_entry_specific_frame_timestamp(ieee80211_scan_entry* se, ULONG subtype) {
  if (subtype != IEEE80211_SCAN_SUBTYPE_BEACON && subtype != IEEE80211_SCAN_SUBTYPE_PROBE_RESP) {
    DbgPrint("Unsupported subtype=0x%x\n", (unsigned)subtype);
    return 0;
  }
  // The subtype and the two times change together under the frame lock when the intake swaps the copies.
  NdisAcquireSpinLock(&se->se_frame_lock);
  // The entry keeps one current and one alternate copy. If the current one is a probe response, a
  // question about beacons is answered from the alternate stamp.
  const ULONG t = subtype == se->se_subtype ? se->se_timestamp : se->se_alt_timestamp;
  NdisReleaseSpinLock(&se->se_frame_lock);
  return t;
}

// With a stamp of zero the age comes out as the whole up-time, so an unsupported subtype looks
// very old instead of failing.
ULONG ieee80211_scan_entry_specific_frame_age(ieee80211_scan_entry* se, ULONG subtype) {
  return scan_now_ms() - ieee80211_scan_entry_specific_frame_timestamp(se, subtype);
}

// Copies everything within one hold of se_frame_lock, so the bytes, length, subtype, BSSID and
// element pointers belong to the same frame.
scan_entry_frame::scan_entry_frame(ieee80211_scan_entry* se) {
  NdisAcquireSpinLock(&se->se_frame_lock);
  data_ = se->se_beacon_data;
  len_ = se->se_beacon_len;
  subtype_ = se->se_subtype;
  std::memcpy(bssid_, se->se_bssid, sizeof(bssid_));
  std::memcpy(ie_list_, se->se_ie_list, sizeof(ie_list_));
  // The reference must be taken before the lock is released; otherwise the intake could replace
  // the frame and free the block in between.
  if (data_ != nullptr) scan_frame_hold(data_);
  NdisReleaseSpinLock(&se->se_frame_lock);
}

// Touches only the block, not the entry, so a view may end after its entry has been freed. A view
// of an entry without a frame has a null pointer, which the drop accepts.
scan_entry_frame::~scan_entry_frame() { scan_frame_drop(data_); }

// The pointer stays valid only while the frame is not replaced: for an entry the intake updates, read through a
// scan_entry_frame instead.
const UCHAR* ieee80211_scan_entry_beacon_data(ieee80211_scan_entry* se) {
  return scan_entry_locked_read(se, &ieee80211_scan_entry::se_beacon_data);
}

USHORT wlan_scan_entry_beacon_len(ieee80211_scan_entry* se) {
  return scan_entry_locked_read(se, &ieee80211_scan_entry::se_beacon_len);
}

// The length is the buffer's size on entry and the frame's size on return, even on failure: a
// 300-byte frame and room for 200 give the invalid code and 300. The frame can grow between a size
// query and the copy, so callers must check the result of the second call too.
int wlan_scan_entry_copy_beacon_data(ieee80211_scan_entry* se, UCHAR* buf, ULONG* len) {
  if (len == nullptr) return IEEE80211_SCAN_ST_INVALID;
  ULONG room = *len;
  int rc = 0;
  NdisAcquireSpinLock(&se->se_frame_lock);
  *len = se->se_beacon_len;
  if (room < se->se_beacon_len || (buf == nullptr && se->se_beacon_len != 0))
    rc = IEEE80211_SCAN_ST_INVALID;
  else if (se->se_beacon_len != 0)
    std::memcpy(buf, se->se_beacon_data, se->se_beacon_len);
  NdisReleaseSpinLock(&se->se_frame_lock);
  return rc;
}

int wlan_scan_entry_copy_ie_data(ieee80211_scan_entry* se, UCHAR* buf, USHORT* len) {
  if (len == nullptr) return IEEE80211_SCAN_ST_INVALID;
  int rc = 0;
  NdisAcquireSpinLock(&se->se_frame_lock);
  // Unlike wlan_scan_entry_copy_beacon_data, a buffer that is too small sets the length to 0, not
  // to the size needed. That size comes from wlan_scan_entry_ie_len and may change before the
  // copy.
  if (*len < se->se_ie_len || (buf == nullptr && se->se_ie_len != 0)) {
    *len = 0;
    rc = IEEE80211_SCAN_ST_INVALID;
  } else {
    *len = se->se_ie_len;
    if (se->se_ie_len != 0) std::memcpy(buf, se->se_ie_data, se->se_ie_len);
  }
  NdisReleaseSpinLock(&se->se_frame_lock);
  return rc;
}

USHORT wlan_scan_entry_ie_len(ieee80211_scan_entry* se) {
  return scan_entry_locked_read(se, &ieee80211_scan_entry::se_ie_len);
}

namespace {
// The elements of the last frame of a subtype without the carried WPS element, or none. Under se_frame_lock.
void specific_frame_ies(ieee80211_scan_entry* se, ULONG subtype, const UCHAR** ies, USHORT* len) {
  *ies = nullptr;
  *len = 0;
  // The current copy has its element length stored. The alternate holds the whole body, so the 12
  // fixed bytes are skipped: a 212-byte body has 200 bytes of elements. A body shorter than 12
  // yields none, as the subtraction would wrap.
  if (subtype == se->se_subtype) {
    *ies = se->se_ie_data;
    *len = se->se_beacon_data != nullptr ? se->se_frame_ie_len : 0;
  } else if (se->se_alt_beacon_data != nullptr && se->se_alt_beacon_len >= IEEE80211_SCAN_FIXED_LEN) {
    *ies = se->se_alt_beacon_data + IEEE80211_SCAN_FIXED_LEN;
    *len = (USHORT)(se->se_alt_beacon_len - IEEE80211_SCAN_FIXED_LEN);
  }
}
}  // namespace

NTSTATUS ieee80211_scan_specific_frame_copy_ie_data(ieee80211_scan_entry* se, ULONG subtype, UCHAR* buf,
                                                    USHORT* len) {
  if (subtype != IEEE80211_SCAN_SUBTYPE_BEACON && subtype != IEEE80211_SCAN_SUBTYPE_PROBE_RESP) {
    DbgPrint("Unsupported subtype=0x%x\n", (unsigned)subtype);
    return IEEE80211_SCAN_ST_PARAM;
  }
  if (len == nullptr) {
    DbgPrint("ie_len is NULL\n");
    return IEEE80211_SCAN_ST_PARAM;
  }
  NTSTATUS rc = 0;
  NdisAcquireSpinLock(&se->se_frame_lock);
  const UCHAR* ies;
  USHORT n;
  // The pointer is valid only under the lock, so the copy has to be finished before the release.
  specific_frame_ies(se, subtype, &ies, &n);
  if (*len < n || (buf == nullptr && n != 0)) {
    *len = 0;
    rc = IEEE80211_SCAN_ST_PARAM;
  } else {
    *len = n;
    if (n != 0) std::memcpy(buf, ies, n);
  }
  NdisReleaseSpinLock(&se->se_frame_lock);
  return rc;
}

// Zero covers both an unsupported subtype and a subtype with no stored elements.
USHORT ieee80211_scan_specific_frame_ie_len(ieee80211_scan_entry* se, ULONG subtype) {
  if (subtype != IEEE80211_SCAN_SUBTYPE_BEACON && subtype != IEEE80211_SCAN_SUBTYPE_PROBE_RESP) return 0;
  const UCHAR* ies;
  USHORT n;
  NdisAcquireSpinLock(&se->se_frame_lock);
  specific_frame_ies(se, subtype, &ies, &n);
  NdisReleaseSpinLock(&se->se_frame_lock);
  return n;
}

ULONG wlan_scan_entry_frame_subtype(ieee80211_scan_entry* se) {
  return scan_entry_locked_read(se, &ieee80211_scan_entry::se_subtype);
}
ULONG wlan_scan_entry_is_ess(ieee80211_scan_entry* se) { return wlan_scan_entry_capinfo(se) & 0x1u; }
// Privacy is bit 4 of the 802.11 capability field and ESS is bit 0: with 0x0431 both read as 1.
ULONG ieee80211_scan_entry_privacy(ieee80211_scan_entry* se) { return (wlan_scan_entry_capinfo(se) >> 4) & 0x1u; }
UCHAR ieee80211_scan_entry_dtimperiod(ieee80211_scan_entry* se) {
  return scan_entry_locked_read(se, &ieee80211_scan_entry::se_dtimperiod);
}
int ieee80211_scan_entry_is_blocked(ieee80211_scan_entry* se) {
  // Only the start stamp is tested, not se_block_duration, so the entry counts as blocked until
  // the start is set back to zero.
  return scan_entry_locked_read(se, &ieee80211_scan_entry::se_block_start) != 0 ? 1 : 0;
}
ULONG wlan_scan_entry_phymode(ieee80211_scan_entry* se) {
  return scan_entry_locked_read(se, &ieee80211_scan_entry::se_phymode);
}
// Like ieee80211_scan_entry_beacon_data, for entries whose frame is not replaced under the caller.
const UCHAR* ieee80211_scan_entry_slot(ieee80211_scan_entry* se, ULONG slot) {
  // An index out of range gives null, the same as an element the frame did not carry.
  if (slot >= IEEE80211_SE_IE_SLOTS) return nullptr;
  NdisAcquireSpinLock(&se->se_frame_lock);
  const UCHAR* ie = se->se_ie_list[slot];
  NdisReleaseSpinLock(&se->se_frame_lock);
  return ie;
}

// The buffer needs four bytes: the three-byte country string and a terminating zero. The view
// keeps the element's bytes in place during the copy.
int wlan_scan_entry_country(ieee80211_scan_entry* se, UCHAR* buf) {
  if (buf == nullptr) return IEEE80211_SCAN_ST_INVALID;
  scan_entry_frame frame(se);
  const UCHAR* c = frame.slot(SE_IE_COUNTRY);
  if (c == nullptr || c[1] < 3) return IEEE80211_SCAN_ST_NO_MEMORY;
  std::memcpy(buf, c + 2, 3);
  buf[3] = 0;
  return 0;
}

int wlan_scan_entry_rsncaps(ieee80211_vap* vap, ieee80211_scan_entry* se, USHORT* caps) {
  constexpr int kFailure = (int)0xC0000001;
  scan_entry_frame frame(se);
  const UCHAR* rsn = frame.slot(SE_IE_RSN);
  if (rsn == nullptr || caps == nullptr) return kFailure;
  ieee80211_rsnparms parsed;
  // The element length excludes its two header bytes, so 2 is added: a length byte of 20 passes
  // 22. On failure the caller's value is left as it was.
  if (ieee80211_parse_rsn(vap, rsn, (ULONG)rsn[1] + 2, &parsed) != 0) return kFailure;
  *caps = parsed.rsn_caps;
  return 0;
}

// Stores the average like ieee80211_scan_entry_reset_rssi but leaves se_rssi_timestamp alone.
void ieee80211_scan_entry_set_avg_rssi(ieee80211_scan_entry* se, LONG rssi) {
  NdisAcquireSpinLock(&se->se_frame_lock);
  se->se_avgrssi = (ULONG)rssi << 7;
  NdisReleaseSpinLock(&se->se_frame_lock);
}


// A P2P entry is one whose frame carried a P2P element or that a "DIRECT-" probe response created; its channel is
// the one the peer was heard on, which for a device is its listen channel.
int ieee80211_scan_entry_get_p2p_info(ieee80211_scan_entry* se, ieee80211_scan_p2p_info* info) {
  // The structure is cleared first, so an entry that is not P2P reports zeros. The function
  // returns 0 either way; callers must look at is_p2p.
  std::memset(info, 0, sizeof(*info));
  // The temporary view takes and releases se_frame_lock within this statement. It has to end
  // before the lock is taken below, since the lock cannot be nested.
  const bool element = scan_entry_frame(se).slot(SE_IE_P2P) != nullptr;
  // The intake writes the device marks, the address and the channel under the frame lock.
  NdisAcquireSpinLock(&se->se_frame_lock);
  if ((element || se->se_p2p_device != 0) && se->se_p2p_devaddr_valid) {
    info->is_p2p = 1;
    info->listen_chan = se->se_chan;
    std::memcpy(info->p2p_dev_addr, se->se_p2p_devaddr, 6);
  }
  NdisReleaseSpinLock(&se->se_frame_lock);
  return 0;
}
int wlan_scan_entry_get_p2p_info(ieee80211_scan_entry* se, ieee80211_scan_p2p_info* info) {
  return ieee80211_scan_entry_get_p2p_info(se, info);
}

// The BSS list report stamps the entry while a connect reads the stamp: both under the frame lock.
ULONG wlan_scan_entry_indication_time(ieee80211_scan_entry* se) {
  return scan_entry_locked_read(se, &ieee80211_scan_entry::se_indication_time);
}
void wlan_scan_entry_set_indication_time(ieee80211_scan_entry* se, ULONG t) {
  NdisAcquireSpinLock(&se->se_frame_lock);
  se->se_indication_time = t;
  NdisReleaseSpinLock(&se->se_frame_lock);
}
