// Radio attach and detach, the inactivity timer, the radio-level vap event tables and the radio-wide vap counters.
#include "umac/core/radio.h"
#include "umac/core/vap_events.h"

#include "umac/core/acs.h"
#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/power_save.h"
#include "umac/core/vap.h"
#include "umac/mgmt/dfs_channel.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/rx_input.h"
#include "umac/mgmt/scan_entry.h"
#include "umac/mgmt/vap_state.h"
#include "umac/p2p/p2p_device.h"

namespace {

// Brings a radio record up and down, runs its periodic station supervision, tells the layer above
// about vap events and computes figures over the radio's vaps. Attach sets defaults from the
// configuration before it starts the sub-modules, and detach undoes only a radio whose attach got
// as far as setting ic_attached. The ic_vap_lock guards the event tables, the link between a vap
// and its owner, and the timer's re-arm decision. Tellings to an owner are bracketed by a hold and
// an unhold, which wlan_vap_let_go waits for. The counters hand a zeroed count_walk to
// wlan_iterate_vap_list with a visitor that fills in its own fields.
const UCHAR kBroadcast[IEEE80211_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Groups of phy-mode bits that attach tests against the radio's capabilities; one shared bit is
// enough for the HT20 or HT40 settings to apply.
constexpr ULONG kHt20Modes = IEEE80211_MODE_BIT(7) | IEEE80211_MODE_BIT(8);
constexpr ULONG kHt40Modes = IEEE80211_MODE_BIT(9) | IEEE80211_MODE_BIT(10) | IEEE80211_MODE_BIT(11) |
                             IEEE80211_MODE_BIT(12);

void log_p2p_disabled(const char* where) {
  ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s: P2P is disabled in windows platform.\n", where);
}

bool vap_operating(const ieee80211_vap* vap) {
  // States 2 to 5 count as operating, both ends included; a vap in state 1 or 6 is passed over by
  // the streaming test and the channel-time split.
  const ULONG state = ieee80211_vap_state(vap);
  return state >= 2 && state <= 5;
}

void inact_vap(void* arg, ieee80211_vap* vap) { ieee80211_mlme_vap_periodic(vap); }

// Context shared by the vap visitors below; a visitor touches only the fields its question needs.
// The callers zero it first, which matters because the counters only add, the stamp only grows,
// and a frequency of 0 marks an unused entry. The two entries collect one operating frequency each
// for the channel-time split.
struct count_walk {
  ULONG mode;
  ULONG count;
  ULONGLONG stamp;
  ULONG* counts;
  ieee80211_mcc_quota* mcc;
  struct {
    USHORT freq;
    USHORT weight;
    ULONG quota;
    ULONG has_quota;
  } entries[2];
};

void count_active(void* arg, ieee80211_vap* vap) {
  count_walk* w = (count_walk*)arg;
  // Counts only access-point vaps whose connection is up, and leaves out P2P group owners; a
  // connected station does not count here.
  if (vap->iv_opmode == IEEE80211_M_HOSTAP && wlan_mlme_is_connection_up(vap) &&
      (vap->iv_create_flags & IEEE80211_P2PGO_VAP) == 0)
    ++w->count;
}

void count_connected(void* arg, ieee80211_vap* vap) {
  count_walk* w = (count_walk*)arg;
  if (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_CONNECTED) ++w->count;
}

void count_by_opmode(void* arg, ieee80211_vap* vap) {
  count_walk* w = (count_walk*)arg;
  // Vaps that are not ready are left out whatever their mode.
  if ((ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) == 0) return;
  // IBSS and station are matched exactly, while access point and BTAMP are counted as one group:
  // with one ready vap of each, asking for either gives 2. Other modes give 0.
  if (w->mode == IEEE80211_M_IBSS || w->mode == IEEE80211_M_STA) {
    if (vap->iv_opmode == w->mode) ++w->count;
  } else if (w->mode == IEEE80211_M_HOSTAP || w->mode == IEEE80211_M_BTAMP) {
    if (vap->iv_opmode == IEEE80211_M_HOSTAP || vap->iv_opmode == IEEE80211_M_BTAMP) ++w->count;
  }
}

void count_streaming(void* arg, ieee80211_vap* vap) {
  count_walk* w = (count_walk*)arg;
  // Sets the count instead of adding to it, so three streaming vaps still give 1.
  if (vap_operating(vap) && vap->iv_streaming_on) w->count = 1;
}

void latest_activity(void* arg, ieee80211_vap* vap) {
  count_walk* w = (count_walk*)arg;
  if (vap->iv_activity_stamp > w->stamp) w->stamp = vap->iv_activity_stamp;
}

void count_opmodes(void* arg, ieee80211_vap* vap) {
  count_walk* w = (count_walk*)arg;
  // Element 0 is the total. The sparse mode numbers are packed into elements 1 to 7 and the
  // unknown ones go to 8, so vaps of modes 2 and 6 give 2 in element 0 and 1 each in elements 3
  // and 5.
  ++w->counts[0];
  switch (vap->iv_opmode) {
    case 0: ++w->counts[1]; break;
    case 1: ++w->counts[2]; break;
    case 2: ++w->counts[3]; break;
    case 3: ++w->counts[4]; break;
    case 6: ++w->counts[5]; break;
    case 8: ++w->counts[6]; break;
    case 9: ++w->counts[7]; break;
    default:
      ++w->counts[8];
      ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s vap=%p unknown opmode=%d\n", "ieee80211_iter_vap_opmode",
                           (void*)vap, (int)vap->iv_opmode);
      break;
  }
}

void mcc_visit(void* arg, ieee80211_vap* vap) {
  count_walk* w = (count_walk*)arg;
  if (!vap_operating(vap) || !ieee80211_chan_is_real(vap->iv_bsschan)) return;
  const USHORT freq = vap->iv_bsschan->ic_freq;
  int slot = -1;
  // An entry already holding this frequency is looked for before a free one, so vaps on the same
  // frequency share one entry and never fill both.
  for (int i = 0; i < 2 && slot < 0; ++i)
    if (w->entries[i].freq == freq) slot = i;
  for (int i = 0; i < 2 && slot < 0; ++i)
    if (w->entries[i].freq == 0) slot = i;
  if (slot < 0) return;  // a third frequency is ignored
  auto& e = w->entries[slot];
  e.freq = freq;
  // An operating vap weighs 1 and a streaming one 3 in total. wlan_compute_mcc_quota relies on
  // this: a weight below 3 means that nothing streams on that frequency.
  e.weight += 1;
  if (vap->iv_streaming_on) {
    e.weight += 2;
    // The share asked for is what the vap's off-channel limit leaves: a limit of 30 asks for 70.
    // Limits above 100 count as 100, as the unsigned subtraction would otherwise wrap. The largest
    // wish on the frequency wins.
    const ULONG q = 100u - (vap->iv_max_offchan_time <= 100 ? vap->iv_max_offchan_time : 100u);
    if (q > e.quota) e.quota = q;
    // Recorded separately because a limit of 100 gives a genuine quota of 0, which must not be
    // taken for no wish at all.
    e.has_quota = 1;
  }
}

}  // namespace

// ----- Attach and detach ----------------------------------------------------------------------------------------
void ieee80211_ifattach(ieee80211_radio* ic, const ieee80211_attach_config* cfg) {
  // A reference, not a copy: the P2P setting changed in ic_radio_config further down is the same
  // record. Attach may be given a null cfg, but it reads this configuration without a test.
  const ieee80211_radio_config& rc = ic->ic_radio_config;
  // The HT40 permissions are taken before the channel table is read, so that the HT40 modes it holds count
  // among the radio's capabilities.
  ic->ic_ht40_2g_allowed = rc.ht40_2g_allowed;
  ic->ic_ht40_5g_allowed = rc.ht40_5g_allowed;

  RtlCopyMemory(ic->ic_broadcast, kBroadcast, IEEE80211_ADDR_LEN);
  ieee80211_chan_init(ic, 0);
  ieee80211_init_rateset(ic);

  // Keeps a preset mode only when the radio supports it. The range test comes first so that an
  // out-of-range mode is never turned into a bit; otherwise the mode falls back to automatic.
  if (ic->ic_curmode >= IEEE80211_MODE_MAX || (ic->ic_phymode_caps & IEEE80211_MODE_BIT(ic->ic_curmode)) == 0)
    ic->ic_curmode = IEEE80211_MODE_AUTO;
  ic->ic_curchan = &ic->ic_channels[0];

  ic->ic_radio_flags_ext.set(IEEE80211_FEXT_MARKDFS);
  ic->ic_radio_flags_ext2.assign(IEEE80211_FEXT2_HT_WEP_TKIP, rc.set_ext2_1 != 0);
  if (rc.set_ext_4000000) ic->ic_radio_flags_ext.set(IEEE80211_FEXT_CFG_4000000);
  if (rc.set_ext_400000) ic->ic_radio_flags_ext.set(IEEE80211_FEXT_IGNORE_11D_BEACON);
  ic->ic_radio_flags_ext2.assign(IEEE80211_FEXT2_CFG_100, rc.set_ext2_100 != 0);
  // With a null cfg the two offload copies keep whatever values the record already had.
  if (cfg != nullptr) {
    ic->ic_offload_copy_a = cfg->offload_copy_a;
    ic->ic_offload_copy_b = cfg->offload_copy_b;
  }

  ieee80211_set_current_mode(ic, ic->ic_curmode, ic->ic_opmode);

  ic->ic_intval = IEEE80211_BINTVAL_DEFAULT;
  const UCHAR lint = cfg != nullptr ? cfg->listen_interval : 0;
  // A listen interval of 0, or no cfg at all, becomes 1, and the association copy below starts
  // from the same value.
  ic->ic_lintval = lint != 0 ? lint : 1;
  ic->ic_lintval_assoc = ic->ic_lintval;
  ic->ic_const10 = 10;
  ic->ic_inact_time = IEEE80211_INACT_DEFAULT;
  ic->ic_node_default = 100;
  ic->ic_radio_flags_ext.set(IEEE80211_FEXT_ATTACH_DEFAULTS);

  // Six configuration values go to the radio-default setters; the protection mode is the third.
  if (ic->ic_set_attach_default_a) ic->ic_set_attach_default_a(ic, (LONG)(CHAR)rc.power_cfg[0]);
  if (ic->ic_set_dev_param_14) ic->ic_set_dev_param_14(ic, rc.power_cfg[1]);
  if (ic->ic_set_protmode) ic->ic_set_protmode(ic, rc.power_cfg[2]);
  if (ic->ic_set_pdev_option) ic->ic_set_pdev_option(ic, rc.power_cfg[3]);
  if (ic->ic_set_dev_param_16) ic->ic_set_dev_param_16(ic, rc.power_cfg2[0]);
  if (ic->ic_set_attach_default_b) ic->ic_set_attach_default_b(ic, rc.power_cfg2[1]);
  ic->ic_dev_param18 = 0;
  ic->ic_ht40_2g_allowed = rc.ht40_2g_allowed;
  ic->ic_ht40_5g_allowed = rc.ht40_5g_allowed;
  ic->ic_tx_coalescing = rc.tx_coalescing;

  ic->ic_radio_flags_ext2.assign(IEEE80211_FEXT2_CFG_400, rc.set_ext2_400 != 0);
  // A configured HT20 or HT40 flag takes effect only if the radio has a matching mode. The
  // set_ext2_80 setting has no effect alone: it needs one of these two branches to be taken.
  if (rc.set_ext2_20 && (ic->ic_phymode_caps & kHt20Modes)) {
    ic->ic_radio_flags_ext2.set(IEEE80211_FEXT2_HT20_CFG);
    if (rc.set_ext2_80) ic->ic_radio_flags_ext2.set(IEEE80211_FEXT2_CFG_80);
  }
  if (rc.set_ext2_40 && (ic->ic_phymode_caps & kHt40Modes)) {
    ic->ic_radio_flags_ext2.set(IEEE80211_FEXT2_HT40_CFG);
    if (rc.set_ext2_80) ic->ic_radio_flags_ext2.set(IEEE80211_FEXT2_CFG_80);
  }

  // Only creates the timer; arming it is left to ieee80211_inact_timer_follow_vaps. An existing
  // timer is kept, so a record that already has one does not get a second.
  if (ic->ic_inact_timer == nullptr) MpTimerInit(ic->ic_osdev, &ic->ic_inact_timer, ieee80211_inact_timeout, ic);

  ic->ic_radio_flags.assign(IEEE80211_F_COEXT_DISABLE, rc.coex_2040_disabled != 0);
  if (rc.hwcap_20 != 0) ic->ic_radio_hwcaps |= IEEE80211_HWCAP_CFG_20;
  ic->ic_radio_flags_ext2.clear(IEEE80211_FEXT2_CLEARED_AT_ATTACH);

  // This platform mode turns P2P off by writing the radio's own configuration, so the setting
  // outlives attach and detach sees it too.
  if (rc.platform_mode == IEEE80211_PLATFORM_MODE_NO_P2P) ic->ic_radio_config.p2p_disabled = 1;
  if (ic->ic_radio_config.p2p_disabled)
    log_p2p_disabled("ieee80211_ifattach");
  else
    ieee80211_p2p_attach(ic);

  ieee80211_crypto_register_all(ic);
  ieee80211_node_attach(ic);
  ieee80211_proto_attach(ic);
  ieee80211_power_attach(ic);
  ieee80211_dfs_attach(ic);
  ieee80211_scan_table_attach(ic);

  ic->ic_radio_flags_ext2.set(IEEE80211_FEXT2_SCANNER);
  // The scanner is handed three tests it can call back: whether a vap is ready, whether the radio
  // is idle and whether transmit is idle. A radio without this slot goes on without creating a
  // scanner here, hence the null tests on later uses.
  if (ic->ic_scanner_create != nullptr)
    ic->ic_scanner_create(&ic->ic_scanner, ic, ic->ic_osdev, ieee80211_vap_ready_is_set, ieee80211_is_radio_idle,
                          ieee80211_is_tx_idle);
  if (ic->ic_resmgr_create != nullptr) ic->ic_resmgr = ic->ic_resmgr_create(ic, 0);
  ieee80211_acs_attach((ieee80211_acs**)&ic->ic_acs, ic, ic->ic_osdev);
  ieee80211_notify_tx_bcn_attach(ic);
  // Told only now, after the resource manager, channel selection and beacon notification have had
  // their turn to attach.
  if (ic->ic_scanner != nullptr && ic->ic_scanner->ops != nullptr &&
      ic->ic_scanner->ops->scan_attach_done != nullptr)
    ic->ic_scanner->ops->scan_attach_done(ic->ic_scanner);

  ic->ic_chanman.cm_flags |= IEEE80211_CHANMAN_ENABLED;
  ieee80211_chanman_init(ic);

  // From here on ieee80211_ifdetach will act on the radio; before this it returns at once.
  ic->ic_attached = 1;
  ic->ic_radio_default_hook = ieee80211_radio_default_hook;
}

void ieee80211_ifdetach(ieee80211_radio* ic) {
  if (ic == nullptr || !ic->ic_attached) return;
  // Cleared before anything is torn down, so a repeated call does nothing.
  ic->ic_attached = 0;
  ieee80211_chanman_deinit(ic);
  // The scanner is left in two steps: it is warned here while the node table and resource manager
  // still exist, and its scan_detach runs after both have been dealt with.
  if (ic->ic_scanner != nullptr && ic->ic_scanner->ops != nullptr &&
      ic->ic_scanner->ops->scan_detach_prepare != nullptr)
    ic->ic_scanner->ops->scan_detach_prepare(ic->ic_scanner);
  // The timer goes before the node table is detached, because its handler walks that table for
  // time-outs and old fragments.
  if (ic->ic_inact_timer != nullptr) {
    MpTimerCancel(&ic->ic_inact_timer);
    MpTimerFree(&ic->ic_inact_timer);
  }
  if (ic->ic_scan_table != nullptr) ieee80211_scan_table_detach(ic);
  ieee80211_node_detach(ic);
  ieee80211_dfs_detach(ic);
  ieee80211_crypto_unregister_all(ic);
  ieee80211_power_detach(ic);
  ieee80211_notify_tx_bcn_detach(ic);
  if (ic->ic_resmgr != nullptr && ic->ic_resmgr->ops != nullptr && ic->ic_resmgr->ops->resmgr_delete != nullptr)
    ic->ic_resmgr->ops->resmgr_delete(ic->ic_resmgr);
  // resmgr_delete receives the pointer by value and cannot clear the radio's field, so it is
  // cleared here. The scanner's scan_detach gets the address of its field instead.
  ic->ic_resmgr = nullptr;
  if (ic->ic_scanner != nullptr && ic->ic_scanner->ops != nullptr && ic->ic_scanner->ops->scan_detach != nullptr)
    ic->ic_scanner->ops->scan_detach(&ic->ic_scanner);
  if (ic->ic_radio_config.p2p_disabled) log_p2p_disabled("ieee80211_ifdetach");
  ieee80211_acs_detach((ieee80211_acs**)&ic->ic_acs);
  ic->ic_resmgr_word = 0;
}

void ieee80211_inact_timeout(PVOID sys1, PVOID context, PVOID sys2, PVOID sys3) {
  // The context is the radio given to MpTimerInit at attach. The three periodic jobs below run
  // before this function takes the vap lock, which it holds only to decide on the next run.
  ieee80211_radio* ic = (ieee80211_radio*)context;
  ieee80211_timeout_stations(&ic->ic_sta);
  ieee80211_defrag_timeout(&ic->ic_sta, IEEE80211_FRAG_MAX_AGE_MS);
  wlan_iterate_vap_list(ic, inact_vap, nullptr);
  // Under the vap lock: a last vap leaving meanwhile cancels this re-arm, or the re-arm sees it gone.
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  if (ic->ic_vap_list.tqh_first != nullptr) ieee80211_inact_timer_follow_vaps(ic);
  NdisReleaseSpinLock(&ic->ic_vap_lock);
}

// Station time-outs, fragment ageing and the per-vap periodic work all concern vaps and their stations, and run
// only from this timer, which re-arms itself: it runs while the radio has a vap. A radio without vaps keeps no
// timer pending, so the close (which deletes the vaps first) finds the adapter's work drained instead of waiting
// out the work-item thread's drain bound for a timer only the later firmware teardown would cancel.
void ieee80211_inact_timer_follow_vaps(ieee80211_radio* ic) {
  // Without a timer there is nothing to follow, as before attach. The vap list is read here
  // without taking ic_vap_lock; the timer handler already holds that lock when it calls.
  if (ic->ic_inact_timer == nullptr) return;
  if (ic->ic_vap_list.tqh_first != nullptr) {
    MpTimerSet(&ic->ic_inact_timer, IEEE80211_INACT_INTERVAL_MS);
  } else {
    MpTimerCancel(&ic->ic_inact_timer);
  }
}

void ieee80211_inact_timer_cancel(ieee80211_radio* ic) {
  if (ic->ic_inact_timer != nullptr) MpTimerCancel(&ic->ic_inact_timer);
}

int ieee80211_is_tx_idle(ieee80211_radio* ic) {
  const NIC_DEV* dev = ic->ic_osdev;
  // Without a device or adapter there is no pending-send count to consult, and transmit counts as
  // idle.
  if (dev == nullptr || dev->Adapter == nullptr) return 1;
  // The acquire read keeps later reads on this processor from moving ahead of the look at the
  // count.
  return ReadAcquire(&dev->Adapter->PendingSends) == 0;
}

int ieee80211_is_radio_idle(ieee80211_radio* ic) {
  // A radio that offers no busy test is taken to be idle.
  return ic->ic_radio_busy != nullptr ? !ic->ic_radio_busy(ic) : 1;
}

// ----- Radio-level vap event tables -------------------------------------------------------------------------------
NTSTATUS wlan_device_register_event_table(ieee80211_radio* ic, PVOID arg, const ieee80211_vap_event_table* table) {
  // Tables and their arguments sit in two parallel arrays of fixed size, so registration can fail
  // and the caller must check the status.
  return ieee80211_places_add(&ic->ic_vap_lock, ic->ic_evtable, ic->ic_evtable_arg, IEEE80211_MAX_VAP_EVENT_TABLES,
                              table, arg)
             ? STATUS_SUCCESS
             : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS wlan_device_unregister_event_table(ieee80211_radio* ic, PVOID arg, const ieee80211_vap_event_table* table) {
  // Unlike registration, removal is also given the list of calls in progress, the same list the
  // delivery below passes when it calls the tables.
  return ieee80211_places_remove(&ic->ic_vap_lock, &ic->ic_evtable_calls, ic->ic_evtable, ic->ic_evtable_arg,
                                 IEEE80211_MAX_VAP_EVENT_TABLES, table, arg)
             ? STATUS_SUCCESS
             : (NTSTATUS)0xC001001D;
}

void ieee80211_deliver_radio_vap_event(ieee80211_radio* ic, PVOID os_handle, ULONG event) {
  ieee80211_places_deliver(&ic->ic_vap_lock, &ic->ic_evtable_calls, ic->ic_evtable, ic->ic_evtable_arg,
                           IEEE80211_MAX_VAP_EVENT_TABLES, [&](const ieee80211_vap_event_table* t, void* arg) {
                             // The callback is optional in a table. The handler gets the argument
                             // its table was registered with, then the radio, the owner's handle
                             // and the event.
                             if (t->wlan_vap_event != nullptr) t->wlan_vap_event(arg, ic, os_handle, event);
                           });
}

namespace {
// The key of an owner's link among the radio's deliveries in progress (no table is at this address).
const char kOsLinkKey = 0;
ULONG_PTR os_link_key() { return ieee80211_place_key(&kOsLinkKey); }
}  // namespace

void ieee80211_vap_os_hold(ieee80211_vap* vap, ieee80211_os_hold* hold, bool last) {
  // Takes a snapshot of the owner's handle and event table and records the telling in the same
  // locked section. An owner letting go therefore either finds this telling recorded and waits for
  // it, or has already cleared the fields. The hold must stay in place until
  // ieee80211_vap_os_unhold ends its call.
  ieee80211_radio* ic = vap->iv_ic;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  hold->os_handle = vap->iv_os_handle;
  hold->evtable = vap->iv_evtable;
  hold->let_go = vap->iv_os_gone != 0;
  // A telling of the vap's life is known by the vap, whether or not its owner has linked itself yet (the owner may
  // link and let go while it is under way); the vap's end, after which the vap is gone, by the owner's cell.
  const ULONG_PTR place = last ? ieee80211_place_key(vap->iv_os_link) : ieee80211_place_key(vap);
  ieee80211_delivery_begin(&ic->ic_evtable_calls, &hold->call, os_link_key(), place);
  // The last telling empties the owner's cell, so a later wlan_vap_let_go finds null and waits by
  // the cell's address. The place above had to be computed first, as it needs the link that is
  // dropped here.
  if (last && vap->iv_os_link != nullptr) {
    *vap->iv_os_link = nullptr;
    vap->iv_os_link = nullptr;
  }
  NdisReleaseSpinLock(&ic->ic_vap_lock);
}

void ieee80211_vap_os_unhold(ieee80211_radio* ic, ieee80211_os_hold* hold) {
  // Works from the radio and the hold alone, since after a last telling the vap itself may no
  // longer exist.
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  ieee80211_delivery_end(&ic->ic_evtable_calls, &hold->call);
  NdisReleaseSpinLock(&ic->ic_vap_lock);
}

void ieee80211_deliver_vap_os_event(ieee80211_vap* vap, ULONG event) {
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_os_hold hold;
  // The event goes out with the handle from this snapshot, after the hold has released the lock,
  // and the unhold follows once every table has been called.
  ieee80211_vap_os_hold(vap, &hold, false);
  ieee80211_deliver_radio_vap_event(ic, hold.os_handle, event);
  ieee80211_vap_os_unhold(ic, &hold);
}

void wlan_vap_set_os_link(ieee80211_vap* vap, PVOID* link) {
  ieee80211_radio* ic = vap->iv_ic;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  // The link runs both ways: the vap keeps the address of the owner's cell and the cell names the
  // vap. The cell must stay valid until the owner lets go or the vap ends, because both write to
  // it through this address.
  vap->iv_os_link = link;
  *link = vap;
  NdisReleaseSpinLock(&ic->ic_vap_lock);
}

void wlan_vap_let_go(ieee80211_radio* ic, PVOID* link) {
  // The caller must not hold ic_vap_lock. The owner passes its cell, not the vap, because the vap
  // may already have ended; the cell's content is trusted only under the lock.
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  auto* vap = (ieee80211_vap*)*link;
  // While the cell names the vap its end has not begun: only its tellings may be under way. Once the cell is empty
  // the vap's end may be (it emptied the cell).
  const ULONG_PTR place = vap != nullptr ? ieee80211_place_key(vap) : ieee80211_place_key(link);
  if (vap != nullptr) {
    // Nothing above takes the vap's frames or events any more.
    vap->iv_os_gone = 1;
    // Cleared before the wait, so a hold that begins after this section sees let_go set and gets
    // no handle or event table.
    vap->iv_os_handle = nullptr;
    vap->iv_evtable = nullptr;
    vap->iv_os_link = nullptr;
    *link = nullptr;
  }
  // The key and the place together pick out this owner's tellings, so deliveries for other vaps
  // are not waited for.
  ieee80211_delivery_wait(&ic->ic_vap_lock, &ic->ic_evtable_calls, os_link_key(), place);
  NdisReleaseSpinLock(&ic->ic_vap_lock);
}

bool ieee80211_vap_owned(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  // A vap whose owner has let go still counts as owned; iv_os_gone tells it from one that never
  // had an owner, as the handle is null in both cases.
  const bool owned = vap->iv_os_handle != nullptr || vap->iv_os_gone != 0;
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  return owned;
}

// ----- Small queries and vap counters ---------------------------------------------------------------------------
int wlan_get_radio_macaddr(ieee80211_radio* ic, UCHAR* dest) {
  // The destination needs room for IEEE80211_ADDR_LEN bytes; the result is 0 in every case.
  RtlCopyMemory(dest, ic->ic_myaddr, IEEE80211_ADDR_LEN);
  return 0;
}

// The vap only leads to the radio: the count covers the radio's whole node table, not just this
// vap's peers.
ULONG wlan_get_node_table_count(ieee80211_vap* vap) { return ieee80211_node_table_count(&vap->iv_ic->ic_sta); }

namespace {
ULONG count_vaps(ieee80211_radio* ic, ieee80211_vap_iter_fn fn, ULONG mode = 0) {
  count_walk w{};
  w.mode = mode;
  wlan_iterate_vap_list(ic, fn, &w);
  return w.count;
}
}  // namespace

ULONG wlan_get_active_vap_count(ieee80211_radio* ic) { return count_vaps(ic, count_active); }

ULONG wlan_get_connected_vap_count(ieee80211_radio* ic) { return count_vaps(ic, count_connected); }

ULONG wlan_get_vap_count_by_opmode(ieee80211_radio* ic, ULONG opmode) {
  return count_vaps(ic, count_by_opmode, opmode);
}

// Answers whether some operating vap is streaming: the result is 0 or 1, and the vap's mode is not
// looked at.
ULONG wlan_get_sta_vap_count(ieee80211_radio* ic) { return count_vaps(ic, count_streaming); }

ULONGLONG wlan_get_latest_vap_activity(ieee80211_radio* ic) {
  count_walk w{};
  wlan_iterate_vap_list(ic, latest_activity, &w);
  // Stays 0 when the radio has no vaps or none has recorded activity.
  return w.stamp;
}

void wlan_iterate_vap_opmode(ieee80211_radio* ic, ULONG counts[9]) {
  // The visitor only increments, so the caller's nine elements are cleared first.
  RtlZeroMemory(counts, 9 * sizeof(ULONG));
  count_walk w{};
  w.counts = counts;
  wlan_iterate_vap_list(ic, count_opmodes, &w);
}

void wlan_compute_mcc_quota(ieee80211_radio* ic, ieee80211_mcc_quota* out) {
  // Unless vaps operate on two different frequencies there is nothing to split, and the result
  // stays all zeros with valid at 0.
  RtlZeroMemory(out, sizeof(*out));
  count_walk w{};
  wlan_iterate_vap_list(ic, mcc_visit, &w);
  for (int i = 0; i < 2; ++i)
    ieee80211_dprintf_nv(1, IEEE80211_MSG_ANY, nullptr, "mcc quota index %d, freq %d, quota %d, priority %d\n", i,
                         (int)w.entries[i].freq, (int)w.entries[i].quota, (int)w.entries[i].weight);
  const auto& a = w.entries[0];
  const auto& b = w.entries[1];
  if (a.freq == 0 || b.freq == 0 || a.freq == b.freq) return;
  out->valid = 1;
  out->freq1 = a.freq;
  out->freq2 = b.freq;
  // Neither channel has a streaming vap and neither has more than two vaps, so the time is halved
  // even for weights of 2 and 1.
  if (a.weight < 3 && b.weight < 3) {
    out->quota1 = 50;
    out->quota2 = 50;
    return;
  }
  // The weightier channel (the first on a tie) sets the split. A streaming vap there asks for its share; without
  // one the entry has no quota value, and its 0 would starve the busier channel, so the two channels then share in
  // proportion to their weights.
  const bool second_leads = a.weight < b.weight;
  const auto& lead = second_leads ? b : a;
  const ULONG total = (ULONG)a.weight + b.weight;
  // Adding half the total rounds to the nearest percent: four idle vaps against one give (400 + 2)
  // / 5 = 80, so 80 and 20. When the lead streams, its wish decides alone: on a tie of 3 and 3
  // with wishes of 70 and 80, the first gets 70 and the second the remaining 30.
  const ULONG share = lead.has_quota ? lead.quota : (100u * lead.weight + total / 2) / total;
  // The share belongs to the leading channel, so it is turned round when the second leads: weights
  // 1 and 3 with a wish of 70 give 30 and 70. A share never exceeds 100, so the subtraction cannot
  // wrap and the two quotas add up to 100.
  out->quota1 = second_leads ? 100u - share : share;
  out->quota2 = 100u - out->quota1;
  ieee80211_dprintf_nv(1, IEEE80211_MSG_ANY, nullptr, "final mcc quota1 %d, quota2 %d\n", (int)out->quota1,
                       (int)out->quota2);
}
