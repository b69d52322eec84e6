// Desired peers: the filters a discovery installs (set and cleared on the machine's queue, applied on the receive
// path through a pending copy), the test of a received frame against them, the peer and listen-frequency lookups
// in the vap's scan table, and the cache of the frequencies peers were last heard on.
#include "umac/p2p/p2p_peer.h"

#include <cstring>

#include "umac/mgmt/aplist.h"
#include "umac/mgmt/scan_table.h"
#include "umac/p2p/p2p_clock.h"
#include "umac/p2p/p2p_ie.h"

// Decides when a discovery has seen the peers it wants, and answers on which frequency a peer can
// be reached. A filter set goes from set_device_filters into the pending fields, is taken over by
// the next update_dev_filters call, and is then tested frame by frame until each filter is marked
// discovered. The lookups walk the scan table with callbacks that share a context struct on the
// caller's stack, and the frequency lookups weigh the scan entry's age against that of the cached
// sighting. p2p_desired_peer_init has to run first; desired_peer.lock guards the handover of
// filters and param_lock the cache.
#define P2P_PEER_PRINT(vap, ...) IEEE80211_DPRINTF((vap), P2P_PROT_CAT, __VA_ARGS__)
#define MACFMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MACARG(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

namespace {

const uint8_t kPeerBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kZero[6] = {};
constexpr size_t kPeerIeBufLen = 3852;

// Only the bare seven-octet prefix counts: "DIRECT-" is a wildcard, while "DIRECT-ab" with length
// 9 names one group. The length is tested first, so a shorter SSID is never read past its end.
bool is_wildcard(const uint8_t* ssid, uint32_t len) {
  return len == 7 && memcmp(ssid, "DIRECT-", 7) == 0;
}

// The SSID as text for a log line.
struct SsidText {
  // 32 octets of SSID plus the terminator. An SSID carries no terminator of its own, so it can't
  // be handed to %s directly.
  char text[33];
  SsidText(const uint8_t* ssid, uint32_t len) {
    const uint32_t n = len < 32 ? len : 32;
    // A null pointer is accepted with length 0, which gives an empty string; callers use this when
    // no SSID was asked for. The temporary lives until the end of the log call's full expression,
    // so its text stays valid for the print.
    if (n != 0) memcpy(text, ssid, n);
    text[n] = 0;
  }
};

// The broadcast address is always the first entry, and a peer is added only when it is a real
// address. Null, broadcast or all zeros gives a list of one, which is how clear_desired_peer drops
// the peer again; any other address gives two.
void set_desired_bssids(ieee80211_vap* vap, const uint8_t* peer) {
  UCHAR list[2][6];
  memcpy(list[0], kPeerBroadcast, 6);
  ULONG n = 1;
  if (peer != nullptr && memcmp(peer, kPeerBroadcast, 6) != 0 && memcmp(peer, kZero, 6) != 0) {
    memcpy(list[1], peer, 6);
    n = 2;
  }
  P2P_PEER_PRINT(vap, "Set desired bssid list, number: %d.\n", n);
  wlan_aplist_set_desired_bssidlist(vap, n, list);
}

// Iteration of the scan entries whose address is `addr` (every entry for a null address).
struct MacIterate {
  const uint8_t* addr;
  ieee80211_scan_iterate_fn fn;
  void* arg;
};
int mac_filter(PVOID arg, ieee80211_scan_entry* entry) {
  auto* it = static_cast<MacIterate*>(arg);
  // Returns 0 for a foreign address, the same value the callbacks return for an entry that doesn't
  // match. What the wrapped callback returns is passed on unchanged, so its kStop reaches the
  // table's iterator.
  if (it->addr != nullptr && !ieee80211_scan_entry_macaddr_equal(entry, it->addr)) return 0;
  return it->fn(it->arg, entry);
}
void iterate_by_mac(ieee80211_vap* vap, const uint8_t* addr, ieee80211_scan_iterate_fn fn, void* arg) {
  MacIterate it{addr, fn, arg};
  wlan_scan_table_iterate(vap, mac_filter, &it);
}

// Returned by the callbacks once they have recorded a match in their context. The callers look at
// the found flag or the result pointer, not at the iterator's return value.
constexpr int kStop = static_cast<int>(0xC001001D);

// Input and outcome of the group owner search for one filter. The pointers are borrowed from the
// filter and the received frame and are used only during the iteration.
struct GoOnFreq {
  ieee80211_p2p_prot* prot;
  uint32_t rx_freq;
  const uint8_t* dev_addr;
  const uint8_t* ssid;  // null: any
  uint32_t ssid_len;
  uint8_t found_addr[6];
  bool found;
};

// Tests one entry that the address filter has already tied to the frame's transmitter. It must be
// a P2P entry that carries the wanted device address, fit the receive frequency and, if an SSID
// was given, have exactly that SSID.
int p2p_disc_find_GO_on_same_freq(PVOID arg, ieee80211_scan_entry* entry) {
  auto* p = static_cast<GoOnFreq*>(arg);
  ieee80211_vap* vap = p->prot->vap;
  p2p_scan_p2p_info info{};
  int rc = ieee80211_scan_entry_get_p2p_info(entry, &info);
  if (rc != 0) {
    P2P_PEER_PRINT(vap, "wlan_scan_entry_p2p_info ret err=0x%x, entry=%p\n", rc, (void*)entry);
    return 0;
  }
  const uint32_t ic_freq = info.listen_chan != nullptr ? info.listen_chan->ic_freq : 0;
  P2P_PEER_PRINT(vap, "scan_p2p_info.is_p2p=%d, param->rx_freq=%d, ic_freq=%d, p2p_dev_addr=" MACFMT "\n",
                 info.is_p2p, p->rx_freq, ic_freq, MACARG(info.p2p_dev_addr));
  // The frequency is compared only when the entry has a listen channel. With a frame received on
  // 2437, an entry listening on 2412 is refused, while one without a listen channel goes on to the
  // address test.
  if (!info.is_p2p || (info.listen_chan != nullptr && ic_freq != p->rx_freq) ||
      memcmp(info.p2p_dev_addr, p->dev_addr, 6) != 0) {
    return 0;
  }
  if (p->ssid != nullptr) {
    UCHAR ssid_buf[32];
    ULONG len = wlan_scan_entry_copy_ssid(entry, ssid_buf);
    // Length 0 stands for an entry without an SSID, which can't satisfy a filter that names a
    // group.
    const UCHAR* ssid = len != 0 ? ssid_buf : nullptr;
    if (ssid == nullptr) {
      P2P_PEER_PRINT(vap, "Error: scan entry %p has no SSID.\n", (void*)entry);
      return 0;
    }
    if (len != p->ssid_len || memcmp(ssid, p->ssid, len) != 0) {
      P2P_PEER_PRINT(vap, "Error: SSID mismatched. Entry: ssid=%s, len=%d.\n", SsidText(ssid, len).text, len);
      P2P_PEER_PRINT(vap, "\tDesired: ssid=%s, len=%d\n", SsidText(p->ssid, p->ssid_len).text, p->ssid_len);
      return 0;
    }
  }
  const UCHAR* mac = ieee80211_scan_entry_macaddr(entry);
  if (mac != nullptr) memcpy(p->found_addr, mac, 6);
  P2P_PEER_PRINT(vap, "Found a match in device ID address=" MACFMT ", ssid=%s, scan entry=0x%p.\n",
                 MACARG(p->dev_addr), SsidText(p->ssid, p->ssid != nullptr ? p->ssid_len : 0).text, (void*)entry);
  p->found = true;
  return kStop;
}

}  // namespace

// ----- Filters ----------------------------------------------------------------------------------------------------
void p2p_desired_peer_init(ieee80211_p2p_prot* prot) {
  // The record is zeroed before the lock is initialized, as the reverse order would wipe the lock.
  // Zeroed flags mean that nothing is pending and no filter is active.
  memset(&prot->desired_peer, 0, sizeof(prot->desired_peer));
  NdisAllocateSpinLock(&prot->desired_peer.lock);
}

// Stages the filters of the current discovery without touching the active ones, so a frame being
// tested meanwhile still sees the old set. A second call before the next frame simply overwrites
// the staged set.
void set_device_filters(ieee80211_p2p_prot* prot) {
  p2p_disc_scan_info* disc = prot->curr_disc_scan_info;
  if (disc == nullptr) {
    P2P_PEER_PRINT(prot->vap, "disc_scan is NULL\n");
    return;
  }
  if (disc->num_filters == 0) {
    P2P_PEER_PRINT(prot->vap, "Error: no device filter. Should not call this function.\n");
    return;
  }
  // The record holds at most two filters: the discovery request is cut to them when the record is built.
  const uint32_t n = disc->num_filters < P2P_MAX_DESIRED_PEERS ? disc->num_filters : P2P_MAX_DESIRED_PEERS;
  const p2p_device_filter* filters = p2p_disc_filters(disc);
  p2p_desired_peer* dp = &prot->desired_peer;
  NdisAcquireSpinLock(&dp->lock);
  dp->pend_count = n;
  memcpy(dp->pend_filters, filters, n * sizeof(p2p_device_filter));
  dp->pend_set = 1;
  // Raised after the count and filters are in place and still under the lock, so whoever sees the
  // flag and takes the lock finds a complete set.
  InterlockedExchange(&dp->pend_update, 1);
  NdisReleaseSpinLock(&dp->lock);
  // The equality is deliberate in effect: a mask of 0x3 or 0x2 leaves the BSSID list alone,
  // because a group owner may be matched by a frame whose transmitter address differs from
  // dev_addr. Two filters leave it alone as well.
  if (n == 1 && filters[0].bitmask == P2P_FILTER_MATCH_DEVICE) set_desired_bssids(prot->vap, filters[0].dev_addr);
  P2P_PEER_PRINT(prot->vap, "Set pending desired peers. First one=" MACFMT ".\n", MACARG(filters[0].dev_addr));
}

// Stages a clear in the same way as a set, so the active filters stay in force until the next
// update_dev_filters call.
void clear_desired_peer(ieee80211_p2p_prot* prot) {
  p2p_desired_peer* dp = &prot->desired_peer;
  bool cleared = false;
  NdisAcquireSpinLock(&dp->lock);
  // A set that is still pending counts too: it is turned into a clear and never becomes active.
  // With neither active filters nor a pending set there is nothing to undo, and the BSSID list is
  // left as it is.
  if (dp->filters_active || (dp->pend_update && dp->pend_set)) {
    dp->pend_set = 0;
    InterlockedExchange(&dp->pend_update, 1);
    cleared = true;
  }
  NdisReleaseSpinLock(&dp->lock);
  if (cleared) set_desired_bssids(prot->vap, nullptr);
  P2P_PEER_PRINT(prot->vap, "Pending clear desired peer.\n");
}

// Takes over a staged change, if there is one, and then tests the frame. Returns 1 only when this
// frame completes the set of desired peers, and 0 when no filters are active.
int update_dev_filters(ieee80211_p2p_prot* prot, const p2p_rx_frame_desc* frame) {
  p2p_desired_peer* dp = &prot->desired_peer;
  // The unlocked read spares frames the lock while nothing is staged. The flag is read again under
  // the lock because another call may have taken the change over in between.
  if (ReadAcquire(&dp->pend_update)) {
    NdisAcquireSpinLock(&dp->lock);
    if (dp->pend_update) {
      if (dp->pend_set) {
        dp->count = dp->pend_count;
        // Both slots are copied whatever the count; a slot beyond count may hold an old filter,
        // but the loops stop at count. The discovered marks come along with the copy, so a new set
        // starts with the marks it was staged with.
        memcpy(dp->filters, dp->pend_filters, sizeof(dp->filters));
        P2P_PEER_PRINT(prot->vap, "Set %d desired peers.\n", dp->count);
        if (dp->count > 0) {
          P2P_PEER_PRINT(prot->vap, "\tFirst filter for address=" MACFMT ". bitmask=%d.\n",
                         MACARG(dp->filters[0].dev_addr), dp->filters[0].bitmask);
        }
        // Set after the count and filters are filled, so the acquire read further down can't see
        // active filters before their contents.
        InterlockedExchange(&dp->filters_active, 1);
      } else {
        P2P_PEER_PRINT(prot->vap, "Clear desired peers.\n");
        InterlockedExchange(&dp->filters_active, 0);
      }
      // Lowered under the same lock hold that consumed the change, so a set or clear staged later
      // raises it again and isn't lost.
      InterlockedExchange(&dp->pend_update, 0);
    } else {
      P2P_PEER_PRINT(prot->vap, "Note: prot_handle->desired_peer.pend_update changes during locking\n");
    }
    NdisReleaseSpinLock(&dp->lock);
  }
  // After a clear the old filters stay in memory; this flag alone keeps them from being tested.
  if (!ReadAcquire(&dp->filters_active)) return 0;
  return check_for_desired_peers(prot, frame);
}

// Works on the active copy without taking the lock, while set and clear write only the pending
// fields. Each match is kept in the filter's discovered mark, so the peers may turn up in
// different frames.
int check_for_desired_peers(ieee80211_p2p_prot* prot, const p2p_rx_frame_desc* frame) {
  ieee80211_vap* vap = prot->vap;
  p2p_desired_peer* dp = &prot->desired_peer;
  bool newly = false;
  for (uint32_t i = 0; i < dp->count; i++) {
    p2p_device_filter* f = &dp->filters[i];
    if (f->discovered) {
      P2P_PEER_PRINT(vap, "This filter for address=" MACFMT " is already discovered.\n", MACARG(f->dev_addr));
      continue;
    }
    if ((f->bitmask & P2P_FILTER_MATCH_DEVICE) && memcmp(f->dev_addr, frame->ta, 6) == 0) {
      P2P_PEER_PRINT(vap, "Matched src address=" MACFMT " and p2p device ID.\n", MACARG(frame->ta));
      // The device's own frame settles a filter that doesn't ask for a group owner, or whose SSID
      // is the wildcard. With mask 0x3 and a specific SSID it settles nothing, and the filter
      // waits for a frame from another address.
      if ((f->bitmask & P2P_FILTER_MATCH_GO) == 0 || f->wildcard) {
        f->discovered = 1;
        newly = true;
      } else {
        P2P_PEER_PRINT(vap, "Continue to find GO...\n");
      }
    } else if (f->bitmask & P2P_FILTER_MATCH_GO) {
      P2P_PEER_PRINT(vap, "Find p2p device=" MACFMT " on freq=%d with frame from " MACFMT ".\n", MACARG(f->dev_addr),
                     frame->rx_freq, MACARG(frame->ta));
      // Keeps the comparison and the log text within the filter's 32-octet SSID array.
      const uint32_t ssid_len = f->ssid_len <= 32 ? f->ssid_len : 32;
      // A wildcard filter passes a null SSID, so any group of that device will do.
      GoOnFreq p{prot, frame->rx_freq, f->dev_addr, f->wildcard ? nullptr : f->ssid, ssid_len, {}, false};
      iterate_by_mac(vap, frame->ta, p2p_disc_find_GO_on_same_freq, &p);
      if (p.found) {
        P2P_PEER_PRINT(vap, "Found p2p device=" MACFMT " in ta=" MACFMT "\n", MACARG(f->dev_addr),
                       MACARG(frame->ta));
        f->discovered = 1;
        newly = true;
      }
    }
  }
  // Without a new match there is nothing to report, even if all filters were met earlier. This
  // keeps later frames from repeating the indication.
  if (!newly) return 0;
  // With two filters, the frame that finds the first returns 0, the one that finds the second
  // returns 1, and those after it return 0 again.
  for (uint32_t i = 0; i < dp->count; i++) {
    if (!dp->filters[i].discovered) {
      P2P_PEER_PRINT(vap, "Filter %d not discovered yet. Do not indicate.\n", i);
      return 0;
    }
  }
  return 1;
}

// ----- Peer lookups -----------------------------------------------------------------------------------------------
namespace {

// Search key and outcome shared by the two passes of find_p2p_peer.
struct FindPeer {
  ieee80211_p2p_prot* prot;
  // Compared with both the entry's MAC address and its P2P device address; the mode decides which
  // of them must agree.
  const uint8_t* addr;
  uint32_t mode;
  const p2p_ssid_record* ssid;
  // Carries a reference once set, which passes to the caller of find_p2p_peer.
  ieee80211_scan_entry* result;
  p2p_scan_p2p_info* info;
  // Scratch space of kPeerIeBufLen octets, used only by the second pass.
  uint8_t* ie_buf;
};

int p2p_disc_find_peer(PVOID arg, ieee80211_scan_entry* entry) {
  auto* p = static_cast<FindPeer*>(arg);
  p2p_scan_p2p_info info{};
  if (ieee80211_scan_entry_get_p2p_info(entry, &info) != 0 || !info.is_p2p) return 0;
  const UCHAR* mac = ieee80211_scan_entry_macaddr(entry);
  const bool addr_match = mac != nullptr && memcmp(mac, p->addr, 6) == 0;
  const bool dev_match = memcmp(info.p2p_dev_addr, p->addr, 6) == 0;
  UCHAR ssid_buf[32];
  ULONG ssid_len = wlan_scan_entry_copy_ssid(entry, ssid_buf);
  const UCHAR* ssid = ssid_len != 0 ? ssid_buf : nullptr;
  const bool entry_wildcard = ssid != nullptr && is_wildcard(ssid, ssid_len);
  // An entry with no SSID or the bare wildcard is taken as a device, one with a specific SSID as a
  // group owner.
  const bool is_device = ssid == nullptr || ssid_len == 0 || entry_wildcard;
  // Applies in each mode, but only to group owners: at 75000 ms an entry still counts, at 75001 it
  // is skipped. Device entries have no age limit here.
  if (!is_device && ieee80211_scan_entry_age(entry) > P2P_GO_ENTRY_MAX_AGE_MS) {
    P2P_PEER_PRINT(p->prot->vap, "Entry Expire skip it, GO entry=%p entry_mac =" MACFMT " \n", (void*)entry,
                   MACARG(mac != nullptr ? mac : kZero));
    return 0;
  }
  const bool ssid_match = p->ssid != nullptr && ssid != nullptr && ssid_len == p->ssid->len &&
                          memcmp(ssid, p->ssid->ssid, ssid_len) == 0;
  bool matched;
  // By device, both addresses must agree. By group, the entry must be a group owner, and a given
  // SSID takes the place of the MAC comparison. In the remaining mode the MAC address alone is
  // enough, while the device address alone is enough only if no SSID was given; otherwise the SSID
  // must agree too.
  if (p->mode == P2P_FIND_BY_DEVICE) {
    matched = addr_match && dev_match;
  } else if (p->mode == P2P_FIND_BY_GROUP) {
    matched = !is_device && (p->ssid == nullptr ? addr_match && dev_match : dev_match && ssid_match);
  } else if (p->ssid != nullptr) {
    matched = addr_match || (dev_match && ssid_match);
  } else {
    matched = addr_match || dev_match;
  }
  P2P_PEER_PRINT(p->prot->vap,
                 "peer_matched=%d, addr=" MACFMT ", mac_addr_matched=%d, p2p_device_addr_matched=%d,\n\t findmask "
                 "%x, param->ssid_info=%p, entry_ssid_ptr=%p, ssid_matched=%d, entry_ssid_is_wildcard=%d\n",
                 matched, MACARG(p->addr), addr_match, dev_match, p->mode, (const void*)p->ssid, (const void*)ssid,
                 ssid_match, entry_wildcard);
  if (!matched) return 0;
  // Taken while the iteration is still at the entry, so the pointer stays usable after the walk
  // ends.
  wlan_scan_entry_add_reference(entry);
  p->result = entry;
  if (p->info != nullptr) *p->info = info;
  return kStop;
}

// The clients a group owner lists: its last probe response's Group Info is parsed and logged; no client is
// matched.
int p2p_disc_find_peer_in_grp_owner(PVOID arg, ieee80211_scan_entry* entry) {
  auto* p = static_cast<FindPeer*>(arg);
  p2p_scan_p2p_info info{};
  if (ieee80211_scan_entry_get_p2p_info(entry, &info) != 0 || !info.is_p2p) return 0;
  // Holds the buffer's capacity on the way in and the copied length on the way out. If the copy
  // fails it is set to 0, so the previous entry's elements left in the shared buffer aren't parsed
  // again.
  USHORT len = static_cast<USHORT>(kPeerIeBufLen);
  if (ieee80211_scan_specific_frame_copy_ie_data(entry, IEEE80211_SCAN_SUBTYPE_PROBE_RESP, p->ie_buf, &len) != 0) {
    len = 0;
  }
  const UCHAR* mac = ieee80211_scan_entry_macaddr(entry);
  const uint8_t* addr = mac != nullptr ? mac : kZero;
  ieee80211_p2p_parsed_ie parsed{};
  if (ieee80211_p2p_parse_ies(p->prot->osdev, p->prot->vap, p->ie_buf, len, &parsed) != 0) {
    P2P_PEER_PRINT(p->prot->vap, "Error in parsing IE. Addr=" MACFMT "\n", MACARG(addr));
    return 0;
  }
  if (parsed.group_info != nullptr) {
    P2P_PEER_PRINT(p->prot->vap, "Have Group IE, len=%d. Addr=" MACFMT "\n", (int)parsed.group_info_len,
                   MACARG(addr));
  }
  // Needed after each successful parse, as this callback runs once per entry and would otherwise
  // leave the parsed data behind.
  ieee80211_p2p_parse_free(&parsed);
  return 0;
}

// The frequency and age are meaningful only when found is set.
struct ListenFreq {
  ieee80211_p2p_prot* prot;
  const uint8_t* addr;
  uint32_t freq;
  uint32_t age;
  bool found;
};

// The address was already tested by the iteration filter, against the entry's MAC address, so only
// P2P support and a listen channel are left to check.
int p2p_disc_find_device_listen_freq(PVOID arg, ieee80211_scan_entry* entry) {
  auto* p = static_cast<ListenFreq*>(arg);
  p2p_scan_p2p_info info{};
  if (ieee80211_scan_entry_get_p2p_info(entry, &info) != 0) return 0;
  const uint32_t ic_freq = info.listen_chan != nullptr ? info.listen_chan->ic_freq : 0;
  P2P_PEER_PRINT(p->prot->vap, "scan_p2p_info.is_p2p=%d, param->listen_freq=%d, ic_freq=%d, p2p_dev_addr=" MACFMT "\n",
                 info.is_p2p, p->freq, ic_freq, MACARG(info.p2p_dev_addr));
  if (!info.is_p2p) return 0;
  P2P_PEER_PRINT(p->prot->vap, "Found a match in device ID address=" MACFMT " scan entry=0x%p.\n", MACARG(p->addr),
                 (void*)entry);
  if (info.listen_chan == nullptr) {
    P2P_PEER_PRINT(p->prot->vap, "Error: p2p device address=" MACFMT " scan entry=0x%p have no listen channel.\n",
                   MACARG(p->addr), (void*)entry);
    // Lets the walk continue, so a further entry with the same address or the cache can still
    // supply the frequency.
    return 0;
  }
  p->freq = ic_freq;
  p->age = ieee80211_scan_entry_age(entry);
  p->found = true;
  return kStop;
}

}  // namespace

// Returns 1 with a referenced entry in entry_out, to be released with
// wlan_scan_entry_remove_reference. On 0 both outputs are left unwritten; failed allocation and no
// match look the same to the caller. The second pass never sets a result, so it doesn't change the
// outcome.
int find_p2p_peer(ieee80211_p2p_prot* prot, const uint8_t* dev_addr, uint32_t mode, const p2p_ssid_record* ssid,
                  ieee80211_scan_entry** entry_out, p2p_scan_p2p_info* info_out) {
  // Allocated rather than placed on the stack, where 3852 octets would be a lot for kernel code.
  auto* ie_buf = static_cast<uint8_t*>(ieee80211_osdev_zalloc(prot->osdev, kPeerIeBufLen));
  if (ie_buf == nullptr) {
    P2P_PEER_PRINT(prot->vap, "Error: failed to alloc param buf, size=%d\n", (int)kPeerIeBufLen);
    return 0;
  }
  if (ssid != nullptr && is_wildcard(ssid->ssid, ssid->len)) {
    P2P_PEER_PRINT(prot->vap, "Find p2p device=" MACFMT ". grp_id_ssid is a p2p wildcard ssid. findmask=%x\n",
                   MACARG(dev_addr), mode);
    // A wildcard names no group, so it is dropped and the rules for a search without an SSID
    // apply.
    ssid = nullptr;
  }
  FindPeer p{prot, dev_addr, mode, ssid, nullptr, info_out, ie_buf};
  wlan_scan_table_iterate(prot->vap, p2p_disc_find_peer, &p);
  if (p.result == nullptr) {
    P2P_PEER_PRINT(prot->vap, "Did not find p2p device=" MACFMT ". Try looking at the client table.\n",
                   MACARG(dev_addr));
    wlan_scan_table_iterate(prot->vap, p2p_disc_find_peer_in_grp_owner, &p);
  }
  ieee80211_osdev_free(prot->osdev, ie_buf);
  if (p.result == nullptr) return 0;
  *entry_out = p.result;
  return 1;
}

// Asks both the scan table and the cache, and lets the fresher sighting win. On 0 the caller's
// frequency is left unchanged.
int find_p2p_device_listen_freq(ieee80211_p2p_prot* prot, const uint8_t* dev_addr, uint32_t* freq) {
  if (dev_addr == nullptr) return 0;
  ListenFreq p{prot, dev_addr, 0, 0, false};
  iterate_by_mac(prot->vap, dev_addr, p2p_disc_find_device_listen_freq, &p);
  uint32_t cache_freq = 0;
  uint32_t cache_age = 0;
  const int cached = p2p_prot_find_p2p_cache(prot, dev_addr, nullptr, 0, &cache_freq, &cache_age);
  // Without a usable scan entry the cache alone decides, and its result is returned as it is.
  if (!p.found) {
    if (cached) *freq = cache_freq;
    return cached;
  }
  P2P_PEER_PRINT(prot->vap, "Found p2p device=" MACFMT " and listen freq=%d age:%d\n", MACARG(dev_addr), p.freq,
                 p.age);
  *freq = cached && cache_age < p.age ? cache_freq : p.freq;
  return 1;
}

// Same choice between scan entry and cache, for a group. The cache is asked by SSID only, so
// without an SSID just the scan table can answer.
int find_p2p_GO_listen_freq(ieee80211_p2p_prot* prot, const uint8_t* dev_addr, const p2p_ssid_record* ssid,
                            uint32_t* freq) {
  ieee80211_scan_entry* entry = nullptr;
  p2p_scan_p2p_info info{};
  uint32_t cache_freq = 0;
  uint32_t cache_age = 0;
  const uint8_t ssid_len = static_cast<uint8_t>(ssid != nullptr && ssid->len <= 32 ? ssid->len : 0);
  const int cached =
      ssid != nullptr && p2p_prot_find_p2p_cache(prot, nullptr, ssid->ssid, ssid_len, &cache_freq, &cache_age);
  // On success this call owns a reference to the entry, which is why the early return has none to
  // drop.
  if (!find_p2p_peer(prot, dev_addr, P2P_FIND_BY_GROUP, ssid, &entry, &info)) {
    if (cached) *freq = cache_freq;
    return cached;
  }
  const uint32_t entry_freq = info.listen_chan != nullptr ? info.listen_chan->ic_freq : 0;
  const uint32_t age = ieee80211_scan_entry_age(entry);
  P2P_PEER_PRINT(prot->vap, "Found p2p GO=" MACFMT " and listen freq=%d age:%d\n", MACARG(dev_addr), entry_freq,
                 age);
  *freq = cached && cache_age < age ? cache_freq : entry_freq;
  // Dropped last, after the entry's age and channel have been read.
  wlan_scan_entry_remove_reference(entry);
  return 1;
}

// ----- The frequency cache ----------------------------------------------------------------------------------------
namespace {

// Either key is enough: a record holding both address and SSID is found by one of them even if the
// other differs. The valid flags matter because a reused slot may still contain octets of its
// earlier owner.
bool cache_matches(const p2p_freq_cache_entry& e, const uint8_t* addr, const uint8_t* ssid, uint8_t ssid_len) {
  if (addr != nullptr && (e.flags & P2P_CACHE_ADDR_VALID) && memcmp(e.addr, addr, 6) == 0) return true;
  return ssid != nullptr && (e.flags & P2P_CACHE_SSID_VALID) && e.ssid_len == ssid_len &&
         memcmp(e.ssid, ssid, ssid_len) == 0;
}

}  // namespace

// Returns 1 with frequency and age for a sighting within the lifetime, else 0 with both outputs
// untouched. It takes param_lock, and NDIS spin locks aren't recursive, so the caller mustn't hold
// it.
int p2p_prot_find_p2p_cache(ieee80211_p2p_prot* prot, const uint8_t* addr, const uint8_t* ssid, uint8_t ssid_len,
                            uint32_t* freq, uint32_t* age_ms) {
  if (ssid_len > 32) return 0;
  const uint64_t now = p2p_now_ms();
  // The receive path fills the cache while the discovery machine reads it: the entry is copied under the lock.
  int index = -1;
  p2p_freq_cache_entry e{};
  NdisAcquireSpinLock(&prot->param_lock);
  // The first match in slot order is the only one considered; if it has expired, later slots
  // aren't tried.
  for (int i = 0; i < P2P_FREQ_CACHE_ENTRIES && index < 0; i++) {
    if (cache_matches(prot->p2p_cache[i], addr, ssid, ssid_len)) {
      index = i;
      e = prot->p2p_cache[i];
    }
  }
  NdisReleaseSpinLock(&prot->param_lock);
  if (index < 0) return 0;
  // Repeats the address test to tell which key matched. If it fails, the match was by SSID, so
  // ssid isn't null in the other branch.
  if (addr != nullptr && (e.flags & P2P_CACHE_ADDR_VALID) && memcmp(e.addr, addr, 6) == 0) {
    P2P_PEER_PRINT(prot->vap, "Addr " MACFMT " freq %d in cache %d\n", MACARG(addr), e.freq, index);
  } else {
    P2P_PEER_PRINT(prot->vap, "ssid %s freq %d in cache %d\n", SsidText(ssid, ssid_len).text, e.freq, index);
  }
  const uint64_t age = now - e.time_ms;
  // An age of 60000 ms is still accepted, 60001 isn't. The expired record stays in its slot until
  // an update reuses it.
  if (age > P2P_FREQ_CACHE_LIFETIME_MS) {
    P2P_PEER_PRINT(prot->vap, "Expired in cache %d MS\n", (int)age);
    return 0;
  }
  *freq = e.freq;
  *age_ms = static_cast<uint32_t>(age);
  P2P_PEER_PRINT(prot->vap, "Freq %d age %d MS\n", e.freq, (int)age);
  return 1;
}

// Records a sighting in the slot that already matches, else in a free one, else in the oldest. The
// search and the write share one lock hold, so two updates for the same peer can't both claim new
// slots. It must be called without param_lock held.
void p2p_prot_update_p2p_cache(ieee80211_p2p_prot* prot, const uint8_t* addr, const uint8_t* ssid, uint8_t ssid_len,
                               uint32_t freq) {
  if (ssid_len > 32) return;
  const uint64_t now = p2p_now_ms();
  NdisAcquireSpinLock(&prot->param_lock);
  p2p_freq_cache_entry* slot = nullptr;
  int index = 0;
  for (int i = 0; i < P2P_FREQ_CACHE_ENTRIES && slot == nullptr; i++) {
    if (cache_matches(prot->p2p_cache[i], addr, ssid, ssid_len)) {
      slot = &prot->p2p_cache[i];
      index = i;
    }
  }
  for (int i = 0; i < P2P_FREQ_CACHE_ENTRIES && slot == nullptr; i++) {
    // No valid flag means a free slot, so a zeroed cache starts out empty.
    if (prot->p2p_cache[i].flags == 0) {
      slot = &prot->p2p_cache[i];
      index = i;
    }
  }
  if (slot == nullptr) {
    index = 0;
    for (int i = 1; i < P2P_FREQ_CACHE_ENTRIES; i++) {
      // The strict comparison keeps the lowest index among equal times: with 900, 300, 300 and
      // later times after them, slot 1 is replaced.
      if (prot->p2p_cache[i].time_ms < prot->p2p_cache[index].time_ms) index = i;
    }
    slot = &prot->p2p_cache[index];
  }
  // Starts the record afresh, so it keeps only the keys given now. Refreshing by address alone
  // drops an SSID the slot held before.
  slot->flags = 0;
  if (addr != nullptr) {
    slot->flags |= P2P_CACHE_ADDR_VALID;
    memcpy(slot->addr, addr, 6);
  }
  if (ssid != nullptr) {
    slot->flags |= P2P_CACHE_SSID_VALID;
    memcpy(slot->ssid, ssid, ssid_len);
    slot->ssid_len = ssid_len;
  }
  slot->freq = freq;
  slot->time_ms = now;
  NdisReleaseSpinLock(&prot->param_lock);
  // Printed after the lock is released, from the arguments and the index rather than the slot,
  // which another update may already have changed.
  if (addr != nullptr) P2P_PEER_PRINT(prot->vap, "Addr " MACFMT " freq %d to cache %d\n", MACARG(addr), freq, index);
  if (ssid != nullptr) {
    P2P_PEER_PRINT(prot->vap, "ssid %s freq %d to cache %d\n", SsidText(ssid, ssid_len).text, freq, index);
  }
}
