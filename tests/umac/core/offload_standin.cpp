/*
 * Plays the offload layer behind one radio record: callbacks put in the radio's slots log their
 * name to the current instance and do just enough work for the code under test to go on. The
 * callbacks find that instance through a static pointer, so two instances must not live at the
 * same time. Vap creation and release both go through common helpers that keep the vap list and
 * the live count in step under one mutex. Teardown runs from the vaps down to the allocator,
 * because each stage still uses the ones after it.
 */
#include "tests/umac/core/offload_standin.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/kernel/sim_control.h"

namespace core80211_test {

// Set by the constructor and cleared by the destructor. While it is null, record drops its line
// and vaps are not counted.
OffloadStandin* OffloadStandin::current = nullptr;
std::vector<ieee80211_vap*> g_standin_vaps;

namespace {

std::atomic<LONG> g_allocations{0};  // vap blocks and nodes are allocated on several threads
// The call record, the vap list and the vap count: a vap whose detach waited for a node reference is ended on a
// system worker while other threads create and end vaps.
std::mutex g_books;

// Counts successful allocations only, so a failed one needs no matching free.
PVOID standin_alloc(PVOID, ULONG size) {
  PVOID p = ExAllocatePool2(POOL_FLAG_NON_PAGED, size, VK_TAG('T', 'd', 'e', 'v'));
  if (p != nullptr) ++g_allocations;
  return p;
}

// The tag has to equal the one in standin_alloc. Null returns before the count is touched, which
// keeps the balance right.
VOID standin_free(PVOID p) {
  if (p == nullptr) return;
  --g_allocations;
  ExFreePoolWithTag(p, VK_TAG('T', 'd', 'e', 'v'));
}

// Takes g_books, which is not recursive, so a caller must not already hold it.
void record(const std::string& s) {
  std::lock_guard<std::mutex> lock(g_books);
  if (OffloadStandin::current != nullptr) OffloadStandin::current->calls.push_back(s);
}

void scan_start(ieee80211_scanner*) { record("scan_start"); }
// Receives the address of the radio's field and clears it, so the destructor's own check does not
// free the scanner a second time.
int scan_destroy(ieee80211_scanner** field) {
  record("scan_destroy");
  std::free(*field);
  *field = nullptr;
  return 0;
}
void scan_stop(ieee80211_scanner*) { record("scan_stop"); }
int scan_channel_list_changed(ieee80211_scanner*) {
  record("scan_channel_list_changed");
  return 0;
}

// Every vap's state machine registers for the scanner's events; the suite runs no scan.
int scan_handler(ieee80211_scanner*, ieee80211_scan_event_handler, void*) { return 0; }

const ieee80211_scanner_ops kScannerOps = {.scan_attach_done = scan_start,
                                           .scan_detach = scan_destroy,
                                           .scan_detach_prepare = scan_stop,
                                           .register_event_handler = scan_handler,
                                           .unregister_event_handler = scan_handler,
                                           .update_channel_list = scan_channel_list_changed};

// Rejects a device other than the radio's own or a missing callback. The refusal adds a second
// record, returns -1 and leaves the field untouched.
int scanner_create(ieee80211_scanner** field, ieee80211_radio* ic, PVOID osdev, ieee80211_op_vap_ready vap_ready,
                   ieee80211_op_radio_idle radio_idle, ieee80211_op_radio_idle tx_idle) {
  record("scanner_create");
  if (osdev != ic->ic_osdev || vap_ready == nullptr || radio_idle == nullptr || tx_idle == nullptr) {
    record("scanner_create:bad_args");
    return -1;
  }
  auto* ss = (ieee80211_scanner*)std::calloc(1, sizeof(ieee80211_scanner));
  ss->ops = &kScannerOps;
  *field = ss;
  return 0;
}

// Gets the pointer by value, unlike scan_destroy, so it cannot clear the radio's field itself.
void resmgr_delete(ieee80211_resmgr* rm) {
  record("resmgr_delete");
  std::free(rm);
}
const ieee80211_resmgr_ops kResmgrOps = {nullptr, nullptr, resmgr_delete};

ieee80211_resmgr* resmgr_create(ieee80211_radio*, ULONG zero) {
  // A non-zero second argument only changes the recorded text; the manager is still created.
  record(zero == 0 ? "resmgr_create" : "resmgr_create:bad_args");
  auto* rm = (ieee80211_resmgr*)std::calloc(1, sizeof(ieee80211_resmgr));
  rm->ops = &kResmgrOps;
  return rm;
}

int set_channel(ieee80211_radio*, ieee80211_channel* c) {
  record("set_channel:" + std::to_string(wlan_channel_ieee(c)));
  return 0;
}

void set_protmode(ieee80211_radio*, ULONG v) { record("set_protmode:" + std::to_string(v)); }

int vap_op_zero(ieee80211_vap*) { return 0; }

// Shared body of both create slots; vdev decides the recorded name and whether iv_vdev is set at
// once. The call is recorded before fail_vap_create is tested, so a refused creation shows up in
// the calls too.
ieee80211_vap* vap_create_common(ieee80211_radio* ic, ULONG opmode, ULONG p2p_mode, ULONG flags, const UCHAR* mac,
                                 bool vdev) {
  record((vdev ? "vap_create:" : "vap_create_no_vdev:") + std::to_string(opmode));
  OffloadStandin* s = OffloadStandin::current;
  if (s != nullptr && s->fail_vap_create) return nullptr;
  auto* block = (standin_vap*)ieee80211_osdev_zalloc(ic->ic_osdev, sizeof(standin_vap));
  if (block == nullptr) return nullptr;
  ieee80211_vap* vap = &block->vap;
  ieee80211_vap_setup(ic, vap, opmode, p2p_mode, flags, mac);
  {
    std::lock_guard<std::mutex> lock(g_books);
    // The unit is the number of vaps alive before this one: 0 for the first, 1 for the second. The
    // count rises only after a successful attach, so a failed one uses up no number.
    vap->iv_unit = s != nullptr ? s->live_vaps : 0;
  }
  // Without an address the vap keeps whatever ieee80211_vap_setup gave it.
  if (mac != nullptr) {
    RtlCopyMemory(vap->iv_myaddr, mac, IEEE80211_ADDR_LEN);
    RtlCopyMemory(vap->iv_hwaddr, mac, IEEE80211_ADDR_LEN);
  }
  vap->iv_listen = vap_op_zero;
  vap->iv_dfs_wait = vap_op_zero;
  if (vdev) vap->iv_vdev = block;
  ic->ic_opmode = opmode;
  // g_books is not held here, since a slot reached from the attach would take it again in record.
  // On failure the vap is in neither the list nor the count, so freeing the block is all there is
  // to undo.
  if (ieee80211_vap_attach(vap) != 0) {
    ieee80211_osdev_free(ic->ic_osdev, block);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_books);
  if (s != nullptr) ++s->live_vaps;
  g_standin_vaps.push_back(vap);
  return vap;
}

ieee80211_vap* vap_create(ieee80211_radio* ic, ULONG opmode, ULONG p2p_mode, ULONG flags, const UCHAR* mac, PVOID) {
  return vap_create_common(ic, opmode, p2p_mode, flags, mac, true);
}

ieee80211_vap* vap_create_no_vdev(ieee80211_radio* ic, ULONG opmode, ULONG p2p_mode, ULONG flags, const UCHAR* mac,
                                  PVOID) {
  return vap_create_common(ic, opmode, p2p_mode, flags, mac, false);
}

// Records before locking, because record takes the same mutex. The vap's memory is gone on return.
void vap_release(ieee80211_vap* vap, const char* what) {
  record(what);
  std::lock_guard<std::mutex> lock(g_books);
  for (size_t i = 0; i < g_standin_vaps.size(); ++i)
    if (g_standin_vaps[i] == vap) g_standin_vaps.erase(g_standin_vaps.begin() + (long)i);
  if (OffloadStandin::current != nullptr) --OffloadStandin::current->live_vaps;
  ieee80211_osdev_free(vap->iv_ic->ic_osdev, vap);  // the block begins with the vap
}
void vap_delete(ieee80211_vap* vap) { vap_release(vap, "vap_delete"); }
void vap_free(ieee80211_vap* vap) {
  // Has to come first, as vap_release frees the memory the vap lives in.
  ieee80211_vap_free(vap);  // the 802.11 part's own resources, as offload control frees them
  vap_release(vap, "vap_free");
}

int vap_create_vdev(ieee80211_vap* vap, ULONG opmode) {
  record("vap_create_vdev:" + std::to_string(opmode));
  // Same address that vap_create_common stores, since the block begins with the vap.
  vap->iv_vdev = vap;
  return 0;
}

}  // namespace

ieee80211_channel Chan(ULONG ieee, ULONG flags, UCHAR vht_center) {
  ieee80211_channel c{};
  c.ic_ieee = (UCHAR)ieee;
  c.ic_flags = flags;
  // The flags carry the band, so number and flags together give the frequency: 36 with a 5-GHz
  // flag becomes 5180.
  c.ic_freq = (USHORT)ieee80211_ieee2mhz(ieee, flags);
  c.ic_vht_center = vht_center;
  c.ic_maxregpower = 20;
  return c;
}

OffloadStandin::OffloadStandin() {
  current = this;
  g_allocations = 0;
  amem_ = yvs_amem_create(standin_alloc, standin_free, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_allocations = 0;  // the instance record itself is not counted
  dev_.AmemInstance = amem_;
  ic_ = (ieee80211_radio*)std::calloc(1, sizeof(ieee80211_radio));
  ic_->ic_osdev = &dev_;
  NdisAllocateSpinLock(&ic_->ic_vap_lock);
  NdisAllocateSpinLock(&ic_->ic_lock2);
  // Defaults go in first, so the assignments below win wherever both touch a slot.
  ieee80211_radio_ops_set_defaults(ic_);
  ic_->ic_vap_create = vap_create;
  ic_->ic_vap_create_no_vdev = vap_create_no_vdev;
  ic_->ic_vap_create_vdev = vap_create_vdev;
  ic_->ic_vap_delete = vap_delete;
  ic_->ic_vap_free = vap_free;
  ic_->ic_scanner_create = scanner_create;
  ic_->ic_resmgr_create = resmgr_create;
  ic_->ic_set_channel = set_channel;
  ic_->ic_set_protmode = set_protmode;
  ic_->ic_find_channel = ieee80211_find_channel;
  ic_->ic_ieee2mhz = ieee80211_ieee2mhz;
  ic_->ic_radio_config.ht40_2g_allowed = 1;
  ic_->ic_radio_config.ht40_5g_allowed = 1;
  ic_->ic_tx_chainmask = 0x3;
  static const UCHAR kMac[6] = {0x00, 0x03, 0x7F, 0x10, 0x20, 0x30};
  RtlCopyMemory(ic_->ic_myaddr, kMac, 6);
  LoadFullTable();
}

OffloadStandin::~OffloadStandin() {
  vk::kernel::Settle();  // a detach finished by a system work item ends its vap first
  // The list shrinks only when deleting and detaching reach vap_release through a slot; a vap that
  // stayed listed would keep this loop running.
  while (!g_standin_vaps.empty()) {
    ieee80211_vap* vap = g_standin_vaps.back();
    wlan_vap_delete(vap);
    ieee80211_vap_detach(vap);
  }
  ieee80211_node_detach(ic_);  // the node table's lock (a radio that was never attached has none)
  // Null after a normal detach; freed here only for a radio still attached.
  if (ic_->ic_scanner != nullptr) std::free(ic_->ic_scanner);
  if (ic_->ic_resmgr != nullptr) std::free(ic_->ic_resmgr);
  std::free(ic_);
  yvs_amem_destroy(amem_, nullptr);
  // Cleared late, so that slots called during the teardown still record and count down.
  current = nullptr;
}

ULONG OffloadStandin::outstanding_allocations() const { return (ULONG)g_allocations; }

// Overwrites the table in place, so pointers from an earlier Find then show the new entries.
// Entries beyond a shorter table's count stay in memory but Find does not reach them.
void OffloadStandin::LoadTable(const std::vector<ieee80211_channel>& chans) {
  ic_->ic_channel_count = (ULONG)chans.size();
  for (size_t i = 0; i < chans.size() && i < IEEE80211_CHAN_MAX; ++i) ic_->ic_channels[i] = chans[i];
}

// Builds 203 entries: 56 for 2.4 GHz and 147 for 5 GHz.
void OffloadStandin::LoadFullTable() {
  std::vector<ieee80211_channel> t;
  const ULONG g2 = IEEE80211_CHAN_2GHZ, g5 = IEEE80211_CHAN_5GHZ;
  for (ULONG ch = 1; ch <= 14; ++ch) {
    t.push_back(Chan(ch, IEEE80211_CHAN_B));
    if (ch == 14) continue;
    t.push_back(Chan(ch, IEEE80211_CHAN_PUREG));
    t.push_back(Chan(ch, g2 | IEEE80211_CHAN_HT20));
    // The second half of an HT40 pair lies four channels away, above for PLUS (7 with 11) and
    // below for MINUS (5 with 1). Channels 5 to 7 therefore get both.
    if (ch <= 7) t.push_back(Chan(ch, g2 | IEEE80211_CHAN_HT40PLUS));
    if (ch >= 5) t.push_back(Chan(ch, g2 | IEEE80211_CHAN_HT40MINUS));
  }
  const ULONG chans5[] = {36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112, 116,
                          120, 124, 128, 132, 136, 140, 144, 149, 153, 157, 161, 165};
  for (ULONG ch : chans5) {
    const ULONG dfs = (ch >= 52 && ch <= 144) ? IEEE80211_CHAN_DFS : 0;
    t.push_back(Chan(ch, IEEE80211_CHAN_A | dfs));
    t.push_back(Chan(ch, g5 | IEEE80211_CHAN_HT20 | dfs));
    t.push_back(Chan(ch, g5 | IEEE80211_CHAN_VHT20 | dfs));
    // 165 has no partner to form a wider channel with.
    if (ch == 165) continue;
    // Pairs and 80-MHz groups are counted from 36, but from 149 in the upper range, because 149 is
    // not a multiple of four away from 36.
    const ULONG base = ch >= 149 ? 149 : 36;
    // Even steps from the base are the lower half of a pair: 36 gives 0 and PLUS, 40 gives 1 and
    // MINUS.
    const bool plus = ((ch - base) / 4) % 2 == 0;
    // Groups of four channels share a centre six above their first: 36 to 48 give 42, 100 gives 36
    // + 64 + 6 = 106, 149 gives 155.
    const UCHAR center = (UCHAR)(base + ((ch - base) / 16) * 16 + 6);
    t.push_back(Chan(ch, g5 | (plus ? IEEE80211_CHAN_HT40PLUS : IEEE80211_CHAN_HT40MINUS) | dfs));
    t.push_back(Chan(ch, g5 | (plus ? IEEE80211_CHAN_VHT40PLUS : IEEE80211_CHAN_VHT40MINUS) | dfs));
    t.push_back(Chan(ch, g5 | IEEE80211_CHAN_VHT80 | dfs, center));
  }
  LoadTable(t);
}

// Extra flags on an entry, such as radar detection, do not prevent a match. The result points into
// the radio's own table, or is null when nothing fits.
ieee80211_channel* OffloadStandin::Find(ULONG ieee, ULONG flags) {
  for (ULONG i = 0; i < ic_->ic_channel_count; ++i) {
    ieee80211_channel* c = &ic_->ic_channels[i];
    if (c->ic_ieee == ieee && (c->ic_flags & flags) == flags) return c;
  }
  return nullptr;
}

}  // namespace core80211_test
