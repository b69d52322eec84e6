// Vap creation, deletion, setup, detach, reset and iteration.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/ndis/sim_ndis_device.h"
#include "tests/umac/core/core80211_fixture.h"
#include "tests/umac/core/mgmt_standin.h"

namespace core80211_test {
namespace {

using VapLifecycle = Core80211Test;

// Runs radio and vap calls against a simulated driver layer and checks the results in the vap and
// radio structures, the recorded driver calls, the log lines and the allocation counts. Most tests
// attach the radio, create vaps, then delete them; some go on to detach. Delete unlinks a vap from
// the radio's list and drops its bss node, while the memory stays valid until detach gives it
// back, so a deleted vap can still be read. ListLength follows the raw links without taking the
// vap lock, so it suits only moments when nothing else changes the list.
ULONG ListLength(ieee80211_radio* ic) {
  ULONG n = 0;
  for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr; v = v->iv_next) ++n;
  return n;
}

TEST_F(VapLifecycle, CreateLinksSetsUpAndDeleteUnlinksOnce) {
  Attach();
  // Counted after attach and before the first vap, so the comparison at the end covers just the
  // locks that the vaps brought with them.
  const size_t locks = vk::ndis::LiveRWLocks();
  const UCHAR mac[6] = {0x02, 0, 0, 0, 0, 1};
  ieee80211_vap* sta = wlan_vap_create(ic, IEEE80211_M_STA, 0, IEEE80211_CLONE_MACADDR, mac, nullptr);
  ASSERT_NE(sta, nullptr);
  EXPECT_EQ(ic->ic_vap_list.tqh_first, sta);
  EXPECT_NE(sta->iv_mlme_sync, nullptr);
  // One masked comparison checks two things: the station bit is set and the deleted bit is clear.
  EXPECT_EQ(sta->iv_flags_ext2 & (IEEE80211_FEXT2_VAP_DELETED | IEEE80211_FEXT2_VAP_STA), IEEE80211_FEXT2_VAP_STA);
  EXPECT_EQ(sta->iv_des_modes, 1u);
  EXPECT_EQ(sta->iv_des_chan[0], IEEE80211_CHAN_ANY);
  // iv_des_chan is indexed by phy mode: slot 19 is the VHT80 mode and holds channel 36. Slots 4
  // and 21 stay null here, so a reader of this array must expect empty entries.
  EXPECT_EQ(sta->iv_des_chan[19], offload().Find(36, IEEE80211_CHAN_VHT80));
  EXPECT_EQ(sta->iv_des_chan[2], offload().Find(1, IEEE80211_CHAN_B));
  EXPECT_EQ(sta->iv_des_chan[4], nullptr);
  EXPECT_EQ(sta->iv_des_chan[21], nullptr);
  EXPECT_EQ(sta->iv_bsschan, ic->ic_curchan);
  EXPECT_EQ(sta->iv_max_aid, 128);
  EXPECT_EQ(sta->iv_max_sta, 65535);
  EXPECT_EQ(sta->iv_nss, 2);
  EXPECT_TRUE(RtlEqualMemory(sta->iv_myaddr, mac, 6));
  EXPECT_NE(sta->iv_acl, nullptr);
  EXPECT_NE(sta->iv_param_lock, nullptr);

  // The variant without a vdev links the vap just the same but leaves iv_mlme_sync null. Creating
  // the access point also moves the radio's own operating mode to HOSTAP.
  ieee80211_vap* ap = wlan_vap_create_no_vdev(ic, IEEE80211_M_HOSTAP, 0, 0, nullptr, nullptr);
  ASSERT_NE(ap, nullptr);
  EXPECT_EQ(ap->iv_mlme_sync, nullptr);
  EXPECT_EQ(ap->iv_caps & IEEE80211_C_HOSTAP, IEEE80211_C_HOSTAP);
  EXPECT_EQ(ListLength(ic), 2u);
  EXPECT_EQ(ic->ic_opmode, (ULONG)IEEE80211_M_HOSTAP);

  // Empties the record, so that the bss_freed count below comes from the deletes alone.
  ClearMgmtCalls();
  EXPECT_EQ(wlan_vap_delete(sta), 0);
  EXPECT_TRUE(sta->iv_flags_ext2 & IEEE80211_FEXT2_VAP_DELETED);
  EXPECT_EQ(ListLength(ic), 1u);
  EXPECT_EQ(CountMgmt("bss_freed"), 1);  // the bss node's last reference went
  EXPECT_EQ(sta->iv_bss, nullptr);
  EXPECT_EQ(ic->ic_opmode, (ULONG)IEEE80211_M_HOSTAP);  // a vap is left
  // Deleting again only logs.
  EXPECT_EQ(wlan_vap_delete(sta), 0);
  EXPECT_EQ(ListLength(ic), 1u);
  EXPECT_EQ(CountMgmt("bss_freed"), 1);

  EXPECT_EQ(wlan_vap_delete(ap), 0);
  EXPECT_EQ(ListLength(ic), 0u);
  EXPECT_EQ(ic->ic_opmode, (ULONG)IEEE80211_M_STA);  // the last vap gone
  // A null vap is accepted and reported as success, like the repeated delete above.
  EXPECT_EQ(wlan_vap_delete(nullptr), 0);

  // Detach comes after delete and returns the memory; neither pointer may be used past this point.
  ieee80211_vap_detach(sta);
  ieee80211_vap_detach(ap);
  EXPECT_EQ(offload().live_vaps, 0u);
  EXPECT_EQ(offload().outstanding_allocations(), attach_allocations());  // vap blocks and access-control lists returned
  EXPECT_EQ(vk::ndis::LiveRWLocks(), locks);  // and their parameter locks
}

TEST_F(VapLifecycle, FailedCreateLogsAndLinksNothing) {
  Attach();
  // One switch makes both create variants fail. Each returns null and logs under its own name, and
  // since nothing was linked there is nothing to delete afterwards.
  offload().fail_vap_create = true;
  EXPECT_EQ(wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(LinesWith("wlan_vap_create: failed to create a vap object"), 1);
  EXPECT_EQ(wlan_vap_create_no_vdev(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(LinesWith("wlan_vap_create_no_vdev: Failed to create a VAP object"), 1);
  EXPECT_EQ(ListLength(ic), 0u);
}

struct IterProbe {
  ieee80211_radio* ic;
  std::vector<ieee80211_vap*> seen;
  // Starts true and is only ever and-ed, so a single bad callback leaves it false whatever later
  // ones find.
  bool lock_free = true;
};

void Probe(void* arg, ieee80211_vap* vap) {
  auto* p = (IterProbe*)arg;
  p->seen.push_back(vap);
  // KeTestSpinLock returns TRUE when the lock is free. The IRQL check adds that the walk has also
  // returned to passive level before it calls out.
  p->lock_free = p->lock_free && KeTestSpinLock(&p->ic->ic_vap_lock.SpinLock) && KeGetCurrentIrql() == PASSIVE_LEVEL;
  // A callback may take the vap lock itself, e.g. through another radio-wide query.
  (void)wlan_get_connected_vap_count(p->ic);
}

TEST_F(VapLifecycle, IterationSkipsVapsWithoutBssNodeAndCallsOutsideTheLock) {
  Attach();
  ieee80211_vap* a = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ieee80211_vap* b = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ieee80211_vap* c = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(a && b && c);
  // Leaves b on the list with no bss node, a state the walk has to tolerate.
  ieee80211_vap_release_bss_node(b);  // b's bss node is gone
  IterProbe probe{ic, {}};
  // The return value counts the vaps found, not the callbacks made: 3 with b included, though
  // Probe runs just for a and c.
  EXPECT_EQ(wlan_iterate_vap_list(ic, Probe, &probe), 3u);
  EXPECT_EQ(probe.seen, (std::vector<ieee80211_vap*>{a, c}));
  EXPECT_TRUE(probe.lock_free);
  EXPECT_EQ(a->iv_bss->ni_refcnt, 1);  // references taken for the call are dropped
  for (auto* v : {a, b, c}) wlan_vap_delete(v);
}

// Seventeen vaps are one more than a walk collects. The surplus one is dropped with a log line,
// and both the return value and the number of callbacks stop at 16, so a caller can't take the
// result as the full length of a longer list.
TEST_F(VapLifecycle, IterationCollectsAtMostSixteen) {
  Attach();
  std::vector<ieee80211_vap*> vaps;
  for (int i = 0; i < 17; ++i) vaps.push_back(wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr));
  ULONG calls = 0;
  EXPECT_EQ(wlan_iterate_vap_list(ic, [](void* arg, ieee80211_vap*) { ++*(ULONG*)arg; }, &calls), 16u);
  EXPECT_EQ(calls, 16u);
  EXPECT_EQ(LinesWith("Max Vap count reached"), 1);
  for (auto* v : vaps) wlan_vap_delete(v);
}

// Value 5 has no name and yields the fallback string instead of null, while 6 and 255 are named
// modes on either side of the gap.
TEST_F(VapLifecycle, OpmodeNames) {
  EXPECT_STREQ(ieee80211_opmode_name(5), "Unknown ieee80211_opmode");
  EXPECT_STREQ(ieee80211_opmode_name(6), "IEEE80211_M_HOSTAP");
  EXPECT_STREQ(ieee80211_opmode_name(255), "IEEE80211_M_ANY");
}

TEST_F(VapLifecycle, AccessPointChannelListHoldsThe24GhzChannelsOfTheTable) {
  std::vector<ieee80211_channel> t;
  // The first pass adds channel 11 and the last adds channel 1. The vap's list is expected to run
  // from 1 up to 11, so it can't be a plain copy in table order, and channel 36 must not appear in
  // it.
  for (ULONG ch = 1; ch <= 11; ++ch) t.push_back(Chan(12 - ch, IEEE80211_CHAN_B));  // descending in the table
  t.push_back(Chan(36, IEEE80211_CHAN_A));
  offload().LoadTable(t);
  Attach();
  ieee80211_vap* ap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, 0, nullptr, nullptr);
  ASSERT_NE(ap, nullptr);
  ASSERT_EQ(ap->iv_obss_chan_count, 11);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(ap->iv_obss_chans[i], i + 1);
  wlan_vap_delete(ap);
}

struct DetachSeen {
  int calls = 0;
  PVOID os_handle = nullptr;
  ULONG event = 0;
};
// Receives the OS handle and not the vap, so a listener has to recognise the interface by the
// handle it set earlier. Each call overwrites the handle and event of the one before.
void OnVapEvent(PVOID arg, ieee80211_radio*, PVOID os_handle, ULONG event) {
  auto* s = (DetachSeen*)arg;
  ++s->calls;
  s->os_handle = os_handle;
  s->event = event;
}

// A vap created with a vdev is returned through vap_delete and one created without through
// vap_free. The exact list of driver calls catches a swapped slot as well as a double free.
TEST_F(VapLifecycle, DetachFreesThroughTheRightSlotAndTellsTheRadioTables) {
  Attach();
  static const ieee80211_vap_event_table table = {OnVapEvent};
  DetachSeen seen;
  ASSERT_EQ(wlan_device_register_event_table(ic, &seen, &table), STATUS_SUCCESS);
  int port = 0;
  ieee80211_vap* with_vdev = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ieee80211_vap* without = wlan_vap_create_no_vdev(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(with_vdev && without);
  wlan_vap_set_os_handle(with_vdev, &port);
  // The test ends the vaps itself: the node table's neighbours stand in here, so no node-freed event reaches the
  // vap state machine, which would end an owned vap.
  wlan_vap_delete(with_vdev);
  wlan_vap_delete(without);
  // Drops the calls made by create and delete, so the list compared below holds those of the two
  // detaches only.
  offload().ClearCalls();
  ieee80211_vap_detach(with_vdev);  // its block is freed before the tables hear of it
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.os_handle, &port);
  EXPECT_EQ(seen.event, 3u);
  ieee80211_vap_detach(without);
  EXPECT_EQ(offload().calls, (std::vector<std::string>{"vap_delete", "vap_free"}));
  EXPECT_EQ(seen.calls, 2);
}

// A radio-level table routine that walks the vaps and removes its own table when it hears of a vap's end.
struct Walker {
  ieee80211_radio* ic;
  // Kept because unregistering takes the same argument and table pair that was registered.
  const ieee80211_vap_event_table* table;
  int calls = 0;
  ULONG vaps_seen = 0;
  // Starts as a failure code, so success can only have come from the callback.
  NTSTATUS removed = STATUS_UNSUCCESSFUL;
};
// Does two things a listener may do in the middle of a notification: walk the vap list and
// unregister itself. The walk's own callback is empty because only the returned count matters.
void WalkAndLeave(PVOID arg, ieee80211_radio* ic, PVOID, ULONG) {
  auto* w = (Walker*)arg;
  ++w->calls;
  w->vaps_seen = wlan_iterate_vap_list(ic, [](void*, ieee80211_vap*) {}, nullptr);
  w->removed = wlan_device_unregister_event_table(ic, w, w->table);
}

// A spin lock can't be taken twice by its holder, so calling the tables with the vap list lock
// held would hang the walk inside WalkAndLeave.
TEST_F(VapLifecycle, RadioTablesAreCalledOutsideTheVapListLock) {
  Attach();
  static const ieee80211_vap_event_table table = {WalkAndLeave};
  Walker w{ic, &table};
  ASSERT_EQ(wlan_device_register_event_table(ic, &w, &table), STATUS_SUCCESS);
  ieee80211_vap* gone = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ieee80211_vap* kept = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(gone && kept);
  wlan_vap_delete(gone);
  ieee80211_vap_detach(gone);
  EXPECT_EQ(w.calls, 1);
  // Only kept is counted, as delete had already unlinked gone before detach raised the event.
  EXPECT_EQ(w.vaps_seen, 1u);
  EXPECT_EQ(w.removed, STATUS_SUCCESS);
  // The slot was emptied while its own routine was still running, so the notifying loop has to
  // cope with an entry that vanishes under it.
  EXPECT_EQ(ic->ic_evtable[0], nullptr);
  EXPECT_TRUE(vk::kernel::BugChecks().empty());
}

// Detach with a reference outstanding is put off, not refused: it returns at once, and the vap's
// memory and the event to the radio tables wait for the last ieee80211_free_node.
TEST_F(VapLifecycle, DetachWithANodeStillHeldEndsWhenTheLastReferenceGoes) {
  Attach();
  static const ieee80211_vap_event_table table = {OnVapEvent};
  DetachSeen seen;
  ASSERT_EQ(wlan_device_register_event_table(ic, &seen, &table), STATUS_SUCCESS);
  ieee80211_vap* vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ASSERT_NE(vap, nullptr);
  // Taken before the delete, which clears iv_bss and would leave nothing to reference.
  ieee80211_node* held = ieee80211_ref_bss_node(vap);  // as an iteration holds it during its call
  ASSERT_NE(held, nullptr);
  wlan_vap_delete(vap);
  ieee80211_vap_detach(vap);  // returns: the holder may need this very thread to get on
  // Gives deferred work its chance to run, so the checks below show that the vap is really being
  // kept and not merely that its end is still queued.
  vk::kernel::Settle();
  EXPECT_EQ(held->ni_vap, vap);  // the record and its modules are still there for the holder
  EXPECT_EQ(offload().live_vaps, 1u);
  EXPECT_EQ(seen.calls, 0);
  ieee80211_free_node(held);
  vk::kernel::Settle();
  EXPECT_EQ(offload().live_vaps, 0u);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(offload().outstanding_allocations(), attach_allocations());
}

// Detach at dispatch level (a timer-driven state machine's end) while a node reference is held by a timer routine
// still to run: on one processor a detach that waited there would never let that routine run.
struct DispatchDetach {
  ieee80211_vap* vap = nullptr;
  ieee80211_node* held = nullptr;
  // Timers and DPCs live in a structure on the test's stack, so both must have fired before the
  // test returns.
  KTIMER release_timer{}, detach_timer{};
  KDPC release_dpc{}, detach_dpc{};
  bool detached = false;
};

TEST_F(VapLifecycle, DetachAtDispatchLevelDoesNotWaitForATimerHoldingANode) {
  Attach();
  DispatchDetach d;
  d.vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ASSERT_NE(d.vap, nullptr);
  d.held = ieee80211_ref_bss_node(d.vap);
  ASSERT_NE(d.held, nullptr);
  wlan_vap_delete(d.vap);
  KeInitializeTimer(&d.release_timer);
  KeInitializeTimer(&d.detach_timer);
  KeInitializeDpc(
      &d.detach_dpc,
      [](PKDPC, PVOID c, PVOID, PVOID) {
        auto* x = (DispatchDetach*)c;
        // Timer DPCs run at DISPATCH_LEVEL, where blocking is not allowed. The flag after this
        // call is set only if detach returns.
        ieee80211_vap_detach(x->vap);
        x->detached = true;
      },
      &d);
  KeInitializeDpc(&d.release_dpc, [](PKDPC, PVOID c, PVOID, PVOID) { ieee80211_free_node(((DispatchDetach*)c)->held); },
                  &d);
  LARGE_INTEGER in5ms, in10ms;
  // Negative due times are relative, in units of 100 ns: -50000 is 5 ms and -100000 is 10 ms.
  // Detach therefore runs first, while the node is still held for another 5 ms.
  in5ms.QuadPart = -50000;
  in10ms.QuadPart = -100000;
  KeSetTimer(&d.detach_timer, in5ms, &d.detach_dpc);
  KeSetTimer(&d.release_timer, in10ms, &d.release_dpc);
  // 20 ms passes both due times, so the release follows the detach within this one step.
  vk::kernel::AdvanceMs(20);
  vk::kernel::Settle();
  EXPECT_TRUE(d.detached);
  EXPECT_EQ(offload().live_vaps, 0u);
  EXPECT_EQ(offload().outstanding_allocations(), attach_allocations());
  EXPECT_TRUE(vk::kernel::BugChecks().empty());
}

TEST_F(VapLifecycle, VapDetachedAfterTheRadioStillDropsItsBssNode) {
  Attach();
  ieee80211_vap* vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ASSERT_NE(vap, nullptr);
  ieee80211_ifdetach(ic);  // the node table and its lock go first
  wlan_vap_delete(vap);
  ieee80211_vap_detach(vap);  // does not wait for a reference nobody would drop
  EXPECT_EQ(offload().live_vaps, 0u);
  // Compared with zero and not with attach_allocations(), because the radio's own allocations were
  // returned by ieee80211_ifdetach.
  EXPECT_EQ(offload().outstanding_allocations(), 0u);  // the bss node went with the vap
}

TEST_F(VapLifecycle, CreateVdevLater) {
  Attach();
  ieee80211_vap* vap = wlan_vap_create_no_vdev(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ASSERT_NE(vap, nullptr);
  EXPECT_EQ(vap->iv_vdev, nullptr);
  EXPECT_EQ(wlan_vap_create_vdev(vap, IEEE80211_M_STA), 0);
  EXPECT_NE(vap->iv_vdev, nullptr);
  // Deleting the vdev also drops the bss node, but the vap itself still needs its own delete
  // afterwards.
  EXPECT_EQ(wlan_vap_delete_vdev(vap), 0);
  EXPECT_EQ(vap->iv_bss, nullptr);
  wlan_vap_delete(vap);
}

TEST_F(VapLifecycle, ResetAndStopAll) {
  Attach();
  ieee80211_vap* vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ASSERT_NE(vap, nullptr);
  // These fields are given values that differ from the ones expected after the reset, so a field
  // that was skipped shows up.
  vap->iv_rx_stats[0][5] = 9;
  vap->iv_des_modes = 0x180;
  vap->iv_des_ssid[0][0] = 'x';
  vap->iv_obsschan = ic->ic_curchan;
  ic->ic_phy_stats[3].excessive_retries = 1;
  ieee80211_reset_request req{};
  req.type = IEEE80211_RESET_TYPE_VAP;
  // The three flags are combined in one request: statistics, desired settings and phy mode are all
  // checked after a single call.
  req.flags = IEEE80211_RESET_PHY_STATS | IEEE80211_RESET_MODE_REG | IEEE80211_RESET_PHYMODE;
  req.mode = IEEE80211_MODE_11AC_VHT80;
  offload().ClearCalls();
  EXPECT_EQ(ieee80211_vap_reset(vap, &req), 0);
  EXPECT_EQ(vap->iv_rx_stats[0][5], 0u);
  EXPECT_EQ(vap->iv_des_modes, 1u);
  EXPECT_EQ(vap->iv_des_ssid[0][0], 0);
  EXPECT_EQ(vap->iv_obsschan, nullptr);
  EXPECT_EQ(ic->ic_phy_stats[3].excessive_retries, 0u);
  EXPECT_EQ(vap->iv_des_mode, 19u);
  // Asking for a VHT80 mode also picks a channel of that kind. Radio and vap both move to channel
  // 36, with exactly one set_channel call to the driver.
  EXPECT_EQ(ic->ic_curchan, offload().Find(36, IEEE80211_CHAN_VHT80));
  EXPECT_EQ(vap->iv_bsschan, ic->ic_curchan);
  EXPECT_EQ(offload().calls, (std::vector<std::string>{"set_channel:36"}));

  req.type = IEEE80211_RESET_TYPE_ALL;
  // A vap reset does not take the type for all vaps, yet it still returns 0. Only the log line
  // reveals the rejection, so callers can't rely on the return value.
  EXPECT_EQ(ieee80211_vap_reset(vap, &req), 0);
  EXPECT_EQ(LinesWith("invalid reset request"), 1);

  const UCHAR mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // Replaces the earlier flags, so this request changes the address only. The type is still the
  // one for all vaps, which wlan_vap_stop_all accepts, and the address reaches both the radio and
  // the vap.
  req.flags = IEEE80211_RESET_MACADDR;
  RtlCopyMemory(req.macaddr, mac, 6);
  EXPECT_EQ(wlan_vap_stop_all(vap, &req), 0);
  EXPECT_TRUE(RtlEqualMemory(ic->ic_myaddr, mac, 6));
  EXPECT_TRUE(RtlEqualMemory(vap->iv_myaddr, mac, 6));
  wlan_vap_delete(vap);
}

}  // namespace
}  // namespace core80211_test

namespace core80211_test {
namespace {

// Radio settings are filled in before attach, then one vap per operating mode is checked against
// them. The common capability bits are the same for all four cases; the mode bit and iv_caps2
// vary.
TEST_F(VapLifecycle, SetupTakesRadioCapabilitiesPerOperatingMode) {
  ic->ic_radio_caps = IEEE80211_C_WMM | IEEE80211_C_BIT29 | 0x100 | 0x400 | 0x800 | 0x10000 | 0x1;
  ic->ic_radio_hwcaps = 0x4F;
  ic->ic_wmm_config = 1;
  ic->ic_htcap = 0x181;  // TX STBC, one RX STBC stream, LDPC
  ic->ic_vhtcap = 0x10;
  ic->ic_tx_stbc_cfg = 1;
  ic->ic_rx_stbc_cfg = 3;
  ic->ic_ldpc_stbc_cfg = 0xF;
  ic->ic_uapsd_ac[0] = ic->ic_uapsd_ac[3] = 1;
  Attach();
  struct {
    ULONG opmode, caps_mode_bit;
    // Bits 0x06 are expected in every mode, 0x01 for station and IBSS, and 0x08 for station alone,
    // which gives 0x0F, 0x07 and 0x06.
    USHORT caps2;
  } cases[] = {
      {IEEE80211_M_STA, 0, 0x0F},
      {IEEE80211_M_IBSS, IEEE80211_C_IBSS, 0x07},
      {IEEE80211_M_HOSTAP, IEEE80211_C_HOSTAP, 0x06},
      {IEEE80211_M_MONITOR, IEEE80211_C_MONITOR, 0x06},
  };
  for (const auto& c : cases) {
    // Creating a vap can change the radio's mode, as an access point does, so it is put back to
    // make each case start alike.
    ic->ic_opmode = IEEE80211_M_STA;
    ieee80211_vap* vap = wlan_vap_create_no_vdev(ic, c.opmode, 0, 0, nullptr, nullptr);
    ASSERT_NE(vap, nullptr);
    EXPECT_EQ(vap->iv_caps, IEEE80211_C_WMM | IEEE80211_C_BIT29 | 0x1 | c.caps_mode_bit) << c.opmode;
    EXPECT_EQ(vap->iv_caps2, c.caps2) << c.opmode;
    EXPECT_EQ(vap->iv_flags2, IEEE80211_F2_SETUP | IEEE80211_FEATURE_WMM);
    EXPECT_EQ(vap->iv_tx_stbc, 1);
    // The configuration asks for 3, but the capability word offers one receive stream, and the vap
    // ends up with 1.
    EXPECT_EQ(vap->iv_rx_stbc, 1);
    // The four configuration bits 0xF sit at bits 18 to 21 of iv_misc_flags, which is 0x3C0000.
    EXPECT_EQ(vap->iv_misc_flags & (0xFu << 18), 0xFu << 18);
    // One bit per access category: entries 0 and 3 are enabled, so 0x1 | 0x8 = 0x9.
    EXPECT_EQ(vap->iv_uapsd, 0x9);
    EXPECT_EQ(vap->iv_inact_run, 20);
    wlan_vap_delete(vap);
  }
}

TEST_F(VapLifecycle, CurrentChannelAndLookupByNumber) {
  Attach();
  ieee80211_vap* vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ASSERT_NE(vap, nullptr);
  vap->iv_des_mode = IEEE80211_MODE_11AC_VHT80;
  // With 0 as second argument the answer is the channel desired for the vap's mode, here slot 19;
  // with 1 it is the radio's current channel.
  EXPECT_EQ(wlan_get_current_channel(vap, 0), vap->iv_des_chan[19]);
  EXPECT_EQ(wlan_get_current_channel(vap, 1), ic->ic_curchan);
  vap->iv_des_mode = IEEE80211_MODE_NONE;
  EXPECT_EQ(wlan_get_current_channel(vap, 0), nullptr);
  // Once the vap is ready, the same call that just returned null for mode NONE answers with the
  // radio's current channel.
  vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY;
  EXPECT_EQ(wlan_get_current_channel(vap, 0), ic->ic_curchan);

  // By number: the BSS channel's kind first, any entry of the frequency otherwise.
  vap->iv_bsschan = offload().Find(1, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20);
  EXPECT_EQ(ieee80211_find_channel_by_ieee(vap, 6), offload().Find(6, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20));
  EXPECT_EQ(ieee80211_find_channel_by_ieee(vap, 14), nullptr);  // only a CCK entry, found with flags 0 neither
  vap->iv_bsschan = offload().Find(36, IEEE80211_CHAN_VHT80);
  EXPECT_EQ(ieee80211_find_channel_by_ieee(vap, 157), offload().Find(157, IEEE80211_CHAN_VHT80));
  // Mode 19 follows the VHT80 BSS channel set above, not iv_des_mode, which is still NONE here.
  EXPECT_EQ(wlan_get_bss_phymode(vap), 19u);
  wlan_vap_delete(vap);
}

}  // namespace
}  // namespace core80211_test
