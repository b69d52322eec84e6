// The P2P device object: creation, listen and remain-on-channel requests through the scan API, their events,
// queueing, cancel and stop, the handler rules and the rate sets.
#include <atomic>

#include "p2p_device_fixture.h"
#include "umac/p2p/p2p_device.h"

namespace p2pdev {
namespace {

using core80211_test::CountMgmt;
using core80211_test::MgmtCalls;

TEST_F(P2pDeviceTest, CreateBuildsTheDeviceVap) {
  ASSERT_NE(Create(), nullptr);
  ieee80211_vap* vap = p2p->vap;
  EXPECT_EQ(vap->iv_opmode, (ULONG)IEEE80211_M_HOSTAP);
  EXPECT_EQ(vap->iv_create_flags & 0x21u, 0x21u);
  EXPECT_EQ(vap->iv_des_mode, (ULONG)IEEE80211_MODE_11G);
  EXPECT_EQ(vap->iv_des_ssid[0][0], 7);
  EXPECT_EQ(memcmp(&vap->iv_des_ssid[0][4], "DIRECT-", 7), 0);
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  ASSERT_NE(bss, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bss->ni_essid), bss->ni_esslen), "DIRECT-");
  EXPECT_EQ(memcmp(bss->ni_bssid, vap->iv_myaddr, 6), 0);
  ieee80211_free_node(bss);
  EXPECT_EQ(vap->iv_mgmt_rate, 12u);
  // The device's vap is a host-AP vap: its setup asks for the AP OBSS scan's requestor before the device's own.
  ASSERT_EQ(Scan().requestor_names.size(), 2u);
  EXPECT_EQ(Scan().requestor_names[0], "apobss");
  EXPECT_EQ(Scan().requestor_names[1], "P2P_DEVICE_UMAC");
  EXPECT_EQ(p2p->rest_time, 100u);
  EXPECT_EQ(ieee80211_vap_get_p2p_device(vap), p2p);
}

TEST_F(P2pDeviceTest, CreateRefusedWithoutP2pAndUndoneOnFailure) {
  // P2P support is the radio's device parameter 22, which its device-parameter set turns off and on again.
  ASSERT_EQ(wlan_set_device_param(ic, P2P_DEVICE_PARAM_P2P_CAPABLE, 0), STATUS_SUCCESS);
  EXPECT_EQ(Create(), nullptr);
  EXPECT_GE(LinesWith("Error: P2P unsupported.\n"), 1);
  ASSERT_EQ(wlan_set_device_param(ic, P2P_DEVICE_PARAM_P2P_CAPABLE, 1), STATUS_SUCCESS);
  ASSERT_NE(Create(), nullptr);
  wlan_p2p_delete(p2p);
  p2p = nullptr;
  Scan().requestor_names.clear();

  offload().fail_vap_create = true;
  EXPECT_EQ(Create(), nullptr);
  offload().fail_vap_create = false;

  Scan().requestor_result = 0x3FFFFFF3;
  EXPECT_EQ(Create(), nullptr);
  EXPECT_EQ(Scan().requestor_names.size(), 2u) << "the vap's AP OBSS scan and the device";
  // Every failed creation took its vap out of the radio again.
  EXPECT_EQ(ic->ic_vap_list.tqh_first, nullptr);
}

TEST_F(P2pDeviceTest, AttachNeedsATsfSource) {
  ieee80211_radio probe = *ic;
  probe.ic_fw_tsf = 0;
  probe.ic_tsf_timer = nullptr;
  probe.ic_radio_flags_ext2 = 0;
  probe.ic_radio_hwcaps = 0;
  ieee80211_p2p_attach(&probe);
  EXPECT_EQ(probe.ic_radio_flags_ext2 & IEEE80211_FEXT2_P2P, 0u);
  probe.ic_fw_tsf = 1;
  ieee80211_p2p_attach(&probe);
  EXPECT_EQ(probe.ic_radio_flags_ext2 & IEEE80211_FEXT2_P2P, IEEE80211_FEXT2_P2P);
  EXPECT_EQ(probe.ic_radio_hwcaps & IEEE80211_HWCAP_P2P, IEEE80211_HWCAP_P2P);
}

TEST_F(P2pDeviceTest, ListenRunsAsOneChannelScanWithStartAndEnd) {
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 5, 100, 0), 0);
  ASSERT_EQ(Scan().starts.size(), 1u);
  const ScanStart& s = Scan().starts[0];
  EXPECT_EQ(s.params.flags, 0x8AD);
  EXPECT_EQ(s.params.scan_mode, 1u);
  EXPECT_EQ(s.params.min_dwell_time_active, 100u);
  EXPECT_EQ(s.params.max_dwell_time_active, 100u);
  EXPECT_EQ(s.params.min_dwell_time_passive, 100u);
  EXPECT_EQ(s.params.max_dwell_time_passive, 100u);
  EXPECT_EQ(s.params.min_rest_time, 100u);
  EXPECT_EQ(s.params.max_rest_time, 100u);
  EXPECT_EQ(s.chans, std::vector<uint16_t>({6}));
  EXPECT_EQ(p2p->listen_freq, 2437u);

  Ours(IEEE80211_SCAN_FOREIGN_CHANNEL);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ev.type, (uint32_t)IEEE80211_P2P_EVENT_CHAN_START);
  EXPECT_EQ(events[0].ev.req_id, 5u);
  EXPECT_EQ(events[0].ev.u.chan_start.freq, 2437u);
  EXPECT_EQ(events[0].ev.u.chan_start.duration, 100u);
  Ours(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].ev.type, (uint32_t)IEEE80211_P2P_EVENT_CHAN_END);
  EXPECT_EQ(events[1].ev.u.chan_end.reason, (uint32_t)P2P_CHAN_END_COMPLETED);
  EXPECT_EQ(Scan().DeviceHandler(), nullptr) << "nothing pending: the scan handler goes";
}

TEST_F(P2pDeviceTest, CancelEndsWithReasonOneAndStopWithNoEvent) {
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 5, 100, 0), 0);
  wlan_p2p_cancel_channel(p2p, 0);
  ASSERT_EQ(Scan().cancels.size(), 1u);
  EXPECT_EQ(Scan().cancels[0].scan_id, P2P_SCAN_ID_ALL);
  Ours(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_CANCELLED);
  ASSERT_EQ(Count(IEEE80211_P2P_EVENT_CHAN_END), 1);
  EXPECT_EQ(events.back().ev.u.chan_end.reason, (uint32_t)P2P_CHAN_END_CANCELLED);

  events.clear();
  ASSERT_EQ(wlan_p2p_set_channel(p2p, 0, 2412, 6, 50, 0), 0);
  ieee80211_scan_event_handler handler = Scan().DeviceHandler();
  void* arg = p2p;
  wlan_p2p_stop(p2p, 1);
  EXPECT_EQ(Scan().DeviceHandler(), nullptr) << "stop unregisters before it cancels";
  EXPECT_EQ(Scan().cancels.size(), 2u);
  EXPECT_EQ(Scan().cancels[1].flags, 1u);
  ieee80211_scan_event ev{IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_CANCELLED, nullptr, p2p->scan_requestor,
                          p2p->scan_id};
  handler(p2p->vap, &ev, arg);  // an event already on its way when stop ran
  vk::kernel::Settle();
  EXPECT_EQ(p2p->in_progress_type, 0u);
}

TEST_F(P2pDeviceTest, PendingRequestsAreReplacedRefusedOrStartedLater) {
  ASSERT_NE(Create(), nullptr);
  Scan().in_progress = 1;  // another vap's scan on the radio's one scan table
  ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 1, 100, 7), 0);
  EXPECT_EQ(Scan().starts.size(), 0u);
  ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2412, 2, 120, 7), 0);  // replaces the first, silently
  EXPECT_EQ(wlan_p2p_set_channel(p2p, 0, 2462, 3, 100, 7), P2P_STATUS_REFUSED);
  EXPECT_EQ(p2p->pending_req_id, 2u);

  Scan().in_progress = 0;
  Event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, 77, 0xA001);  // the other requestor's end
  ASSERT_EQ(Scan().starts.size(), 1u);
  EXPECT_EQ(Scan().starts[0].priority, 2u);
  EXPECT_EQ(Scan().starts[0].chans, std::vector<uint16_t>({1}));
  EXPECT_EQ(p2p->in_progress_req_id, 2u);
  EXPECT_TRUE(events.empty()) << "the replaced request never starts and gets no event";
}

// A listen asked for just as the last scan ends (the end lets the scan handler go) still hears its own scan. The
// scanner's unregistering may wait for a call of the handler under way, which cannot be waited for under the
// device's spin lock: the device lets its lock go meanwhile, and a listen asked for then waits until the handler is
// registered again.
TEST_F(P2pDeviceTest, AListenAskedForAsTheLastScanEndsStillHearsItsScan) {
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 5, 100, 0), 0);
  Scan().on_unregister = [&] {
    EXPECT_EQ(__atomic_load_n(&p2p->lock.SpinLock, __ATOMIC_ACQUIRE), 0u) << "unregistering under the device's lock";
    EXPECT_EQ(wlan_p2p_set_channel(p2p, 1, 2412, 6, 100, 0), 0);
  };
  Ours(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
  ASSERT_EQ(Scan().starts.size(), 2u) << "the second listen started";
  EXPECT_NE(Scan().DeviceHandler(), nullptr) << "a scan is running: its handler stays";
  Ours(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
  ASSERT_EQ(Count(IEEE80211_P2P_EVENT_CHAN_END), 2);
  EXPECT_EQ(events.back().ev.req_id, 6u);
  EXPECT_EQ(p2p->in_progress_type, 0u);
  ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 7, 100, 0), 0);
  EXPECT_EQ(Scan().starts.size(), 3u) << "the device is not left waiting for an end that cannot come";
}

// A listen asked for while stop cancels the running scan (whose end no handler of the device hears: stop let it go
// first) is not queued behind that scan: it starts at once, or, when the radio's one scan table is still busy with
// the cancelled scan, when that scan's end comes. It hears its own end, and nothing is left queued for ever.
TEST_F(P2pDeviceTest, AListenAskedForWhileStopCancelsIsNotQueuedBehindTheCancelledScan) {
  for (const bool table_busy : {false, true}) {
    SCOPED_TRACE(table_busy ? "the radio's scan table busy" : "the radio free");
    Scan().Reset();
    events.clear();
    ASSERT_NE(Create(), nullptr);
    ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 5, 100, 0), 0);
    const ULONG cancelled = p2p->scan_id;
    Scan().on_cancel = [this, table_busy] {
      Scan().in_progress = table_busy ? 1 : 0;
      EXPECT_EQ(wlan_p2p_set_channel(p2p, 1, 2412, 6, 100, 0), 0);
    };
    wlan_p2p_stop(p2p, 1);
    ASSERT_EQ(Scan().cancels.size(), 1u);
    EXPECT_NE(Scan().DeviceHandler(), nullptr) << "the listen asked for during the stop registered the handler";
    if (table_busy) {
      EXPECT_EQ(Scan().starts.size(), 1u);
      Scan().in_progress = 0;
      Event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_CANCELLED, cancelled, p2p->scan_requestor);
    }
    ASSERT_EQ(Scan().starts.size(), 2u) << "the listen asked for during the stop runs";
    EXPECT_EQ(Scan().starts[1].chans, std::vector<uint16_t>({1}));
    Ours(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    ASSERT_EQ(Count(IEEE80211_P2P_EVENT_CHAN_END), 1) << "stop's own request ends with no event, the new one with one";
    EXPECT_EQ(events.back().ev.req_id, 6u);
    EXPECT_EQ(p2p->pending_type, 0u);
    ASSERT_EQ(wlan_p2p_set_channel(p2p, 0, 2462, 7, 50, 0), 0) << "a remain-on-channel is not refused";
    EXPECT_EQ(Scan().starts.size(), 3u);
    Ours(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    EXPECT_EQ(wlan_p2p_delete(p2p), 0);
    p2p = nullptr;
  }
}

TEST_F(P2pDeviceTest, ARefusedStartReportsTheScanStatus) {
  ASSERT_NE(Create(), nullptr);
  Scan().start_result = 0x3FFFFFF3;
  EXPECT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 1, 100, 0), P2P_STATUS_SCAN_REFUSED);
  EXPECT_EQ(p2p->in_progress_type, 0u);
}

TEST_F(P2pDeviceTest, ScannerThatForgotItsScanStillEndsTheListen) {
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 9, 100, 0), 0);
  Scan().last_scan_known = 0;
  Event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, 999, p2p->scan_requestor);
  EXPECT_EQ(Count(IEEE80211_P2P_EVENT_CHAN_END), 1);
  EXPECT_GE(LinesWith("I hit the scanner bug."), 1);
}

TEST_F(P2pDeviceTest, EleventhQueuedScanEventIsLost) {
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 9, 100, 0), 0);
  // Hold the queue's work item back: events are queued from the scanner's context without being handled.
  ieee80211_scan_event ev{IEEE80211_SCAN_FOREIGN_CHANNEL, 0, nullptr, p2p->scan_requestor, p2p->scan_id};
  os_mesgq_acquire_mutex(&p2p->mesgq);
  for (int i = 0; i < 11; i++) ieee80211_p2p_scan_evhandler(p2p->vap, &ev, p2p);
  os_mesgq_release_mutex(&p2p->mesgq);
  EXPECT_EQ(LinesWith("Message queue send failed\n"), 1);
  vk::kernel::Settle();
  EXPECT_EQ(Count(IEEE80211_P2P_EVENT_CHAN_START), 10);
}

// The device's own scan end is never lost to a full queue: neither when the ends of other scans pile up while the
// queue's work item is held back (they stand for one another: one queued is enough), nor when the device's own
// events fill it (the end is kept aside and comes after them). The listen ends, and the next one starts at once.
TEST_F(P2pDeviceTest, TheDevicesOwnScanEndIsNeverCrowdedOutOfItsQueue) {
  for (const bool own_flood : {false, true}) {
    SCOPED_TRACE(own_flood ? "the device's own events fill the queue" : "other scans' ends fill the queue");
    Scan().Reset();
    events.clear();
    ASSERT_NE(Create(), nullptr);
    ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 5, 100, 0), 0);
    os_mesgq_acquire_mutex(&p2p->mesgq);
    for (ULONG i = 0; i < P2P_MESGQ_COUNT; i++) {
      if (own_flood) {
        ReportScan(IEEE80211_SCAN_FOREIGN_CHANNEL, 0, p2p->scan_id, p2p->scan_requestor);
      } else {
        ReportScan(i % 2 ? IEEE80211_SCAN_COMPLETED : IEEE80211_SCAN_DEQUEUED, IEEE80211_REASON_COMPLETED, 300 + i,
                   0xA001);
      }
    }
    ReportScan(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, p2p->scan_id, p2p->scan_requestor);
    os_mesgq_release_mutex(&p2p->mesgq);
    vk::kernel::Settle();
    ASSERT_EQ(Count(IEEE80211_P2P_EVENT_CHAN_END), 1) << "the listen's end was heard";
    EXPECT_EQ(events.back().ev.type, (uint32_t)IEEE80211_P2P_EVENT_CHAN_END) << "nothing of the ended listen after it";
    EXPECT_EQ(events.back().ev.req_id, 5u);
    EXPECT_EQ(events.back().ev.u.chan_end.reason, (uint32_t)P2P_CHAN_END_COMPLETED);
    if (own_flood) EXPECT_GE(Count(IEEE80211_P2P_EVENT_CHAN_START), 1);
    EXPECT_EQ(p2p->in_progress_type, 0u);
    ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2412, 6, 100, 0), 0);
    EXPECT_EQ(Starts().size(), 2u) << "the next listen is not queued behind the ended one";
    Ours(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    EXPECT_EQ(Count(IEEE80211_P2P_EVENT_CHAN_END), 2);
    // Ends of other scans are heard again after the coalesced one was taken: a request waiting for the radio's one
    // scan table starts at the next of them.
    Scan().in_progress = 1;
    ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 7, 100, 0), 0);
    EXPECT_EQ(Starts().size(), 2u);
    Scan().in_progress = 0;
    Event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, 400, 0xA001);
    EXPECT_EQ(Starts().size(), 3u);
    Ours(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    EXPECT_EQ(wlan_p2p_delete(p2p), 0);
    p2p = nullptr;
  }
}

// A stray scan end on a radio with one scan table (another requestor's, or the late end of a scan of ours that stop
// cancelled) says nothing of the listen the device runs now: that listen keeps running and ends with its own end.
TEST_F(P2pDeviceTest, AStrayScanEndDoesNotMakeTheDeviceForgetItsListen) {
  for (const bool late_own : {false, true}) {
    SCOPED_TRACE(late_own ? "the late end of a cancelled scan of ours" : "another requestor's end");
    Scan().Reset();
    events.clear();
    ASSERT_NE(Create(), nullptr);
    ULONG stray_requestor = 0xA001;
    ULONG stray_id = 77;
    if (late_own) {
      ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 4, 100, 0), 0);
      stray_requestor = p2p->scan_requestor;
      stray_id = p2p->scan_id;
      wlan_p2p_stop(p2p, 1);
    }
    ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2412, 5, 100, 0), 0);
    ASSERT_EQ(Starts().size(), late_own ? 2u : 1u);
    Event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_CANCELLED, stray_id, stray_requestor);
    EXPECT_EQ(p2p->in_progress_type, (uint32_t)P2P_REQ_LISTEN) << "the running listen is not forgotten";
    EXPECT_EQ(Count(IEEE80211_P2P_EVENT_CHAN_END), 0);
    Ours(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    ASSERT_EQ(Count(IEEE80211_P2P_EVENT_CHAN_END), 1);
    EXPECT_EQ(events.back().ev.req_id, 5u);
    EXPECT_EQ(events.back().ev.u.chan_end.reason, (uint32_t)P2P_CHAN_END_COMPLETED);
    EXPECT_EQ(wlan_p2p_delete(p2p), 0);
    p2p = nullptr;
  }
}

// A waiting request whose deferred start the scanner refuses stays waiting only while a scan runs whose end will
// try it again; with the radio idle it ends (reason 2), so the requester may ask again and the other type is no
// longer refused.
TEST_F(P2pDeviceTest, ARefusedDeferredStartDoesNotWaitForAnEndThatCannotCome) {
  for (const bool radio_busy : {true, false}) {
    SCOPED_TRACE(radio_busy ? "another scan still runs" : "the radio is idle");
    Scan().Reset();
    events.clear();
    ASSERT_NE(Create(), nullptr);
    Scan().in_progress = 1;  // another vap's scan on the radio's one scan table
    ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 1, 100, 0), 0);
    ASSERT_EQ(Starts().size(), 0u);
    Scan().in_progress = radio_busy ? 1 : 0;
    Scan().start_result = 0x3FFFFFF3;
    Event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, 77, 0xA001);
    Scan().start_result = 0;
    if (radio_busy) {
      EXPECT_EQ(p2p->pending_type, (uint32_t)P2P_REQ_LISTEN) << "tried again at the next end";
      EXPECT_EQ(Count(IEEE80211_P2P_EVENT_CHAN_END), 0);
      Scan().in_progress = 0;
      Event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, 78, 0xA001);
      ASSERT_EQ(Starts().size(), 1u);
      EXPECT_EQ(Starts()[0].priority, 2u);
      Ours(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    } else {
      EXPECT_EQ(p2p->pending_type, 0u);
      ASSERT_EQ(Count(IEEE80211_P2P_EVENT_CHAN_END), 1);
      EXPECT_EQ(events.back().ev.req_id, 1u);
      EXPECT_EQ(events.back().ev.u.chan_end.freq, 2437u);
      EXPECT_EQ(events.back().ev.u.chan_end.reason, (uint32_t)P2P_CHAN_END_OTHER);
      EXPECT_EQ(Scan().DeviceHandler(), nullptr) << "nothing left to hear";
      ASSERT_EQ(wlan_p2p_set_channel(p2p, 0, 2462, 2, 50, 0), 0) << "a remain-on-channel is not refused";
      ASSERT_EQ(Starts().size(), 1u);
      Ours(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    }
    EXPECT_EQ(Count(IEEE80211_P2P_EVENT_CHAN_END), radio_busy ? 1 : 2);
    EXPECT_EQ(Starts().size(), 1u) << "each request ran once";
    EXPECT_EQ(wlan_p2p_delete(p2p), 0);
    p2p = nullptr;
  }
}

// A request started at once while an older one of its type waited (the scanner forgot the running scan, or a held
// device let its queue rest) replaced that one: it runs once, and nothing is left waiting behind it.
TEST_F(P2pDeviceTest, ARequestStartedAtOnceIsNotRunAgainFromTheQueue) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held device" : "scanner that forgot its scan");
    Scan().Reset();
    events.clear();
    ASSERT_NE(Create(), nullptr);
    Scan().per_vap_table = held ? 1 : 0;
    if (held) wlan_p2p_set_param(p2p, WLAN_P2P_PARAM_HOLD, 1);
    ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 1, 100, 0), 0);
    ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2412, 2, 100, 0), 0);  // waits behind the first
    ASSERT_EQ(Starts().size(), 1u);
    if (held) {
      Ours(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);  // held: the waiting one is not started
      ASSERT_EQ(Starts().size(), 1u);
    } else {
      Scan().last_scan_known = 0;
    }
    ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2462, 3, 100, 0), 0);  // starts at once
    ASSERT_EQ(Starts().size(), 2u);
    EXPECT_EQ(Starts()[1].chans, std::vector<uint16_t>({11}));
    EXPECT_EQ(p2p->pending_type, 0u);
    Scan().last_scan_known = 1;
    wlan_p2p_set_param(p2p, WLAN_P2P_PARAM_HOLD, 0);
    Ours(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    EXPECT_EQ(events.back().ev.req_id, 3u);
    EXPECT_EQ(Starts().size(), 2u) << "the request ran once";
    EXPECT_EQ(p2p->in_progress_type, 0u);
    EXPECT_EQ(wlan_p2p_set_channel(p2p, 0, 2437, 4, 50, 0), 0) << "a remain-on-channel is not refused";
    EXPECT_EQ(Starts().size(), 3u);
    Ours(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    EXPECT_EQ(wlan_p2p_delete(p2p), 0);
    p2p = nullptr;
  }
}

TEST_F(P2pDeviceTest, HandlerRegistrationRules) {
  ASSERT_NE(Create(), nullptr);
  int other = 0;
  EXPECT_EQ(wlan_p2p_register_event_handlers(p2p, &other, Handler), STATUS_SUCCESS);
  EXPECT_EQ(p2p->event_arg, &other);
  auto different = [](void*, const ieee80211_p2p_event*) {};
  EXPECT_EQ(wlan_p2p_register_event_handlers(p2p, this, different), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wlan_p2p_register_event_handlers(p2p, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(wlan_p2p_register_event_handlers(p2p, this, different), STATUS_SUCCESS);
}

// The owner clears its handler before it frees what the handler uses: a frame being handed to the handler on the
// receive path at that moment must be done with it before the clearing returns.
TEST_F(P2pDeviceTest, ClearingTheHandlerWaitsForACallUnderWay) {
  ASSERT_NE(Create(), nullptr);
  static HandlerGate gate;
  gate.Reset();
  auto holding = [](void* arg, const ieee80211_p2p_event*) { static_cast<HandlerGate*>(arg)->Hold(); };
  ASSERT_EQ(wlan_p2p_register_event_handlers(p2p, nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(wlan_p2p_register_event_handlers(p2p, &gate, holding), STATUS_SUCCESS);
  const Bytes resp = Cat({Header(0x50, p2p->vap->iv_myaddr, kPeer, kPeer), Bytes(12, 0), P2pIe(Attr(2, {0, 0}))});
  std::atomic<int> cleared{0};
  ExpectDeletionWaitsForTheFilter(
      &gate, [&] { Receive(resp, 2437); },
      [&] {
        wlan_p2p_register_event_handlers(p2p, nullptr, nullptr);
        cleared = 1;
      });
  EXPECT_EQ(gate.calls.load(), 1);
  EXPECT_EQ(cleared.load(), 1);
  EXPECT_EQ(p2p->deliveries, 0u);
}

TEST_F(P2pDeviceTest, DeviceTypesAndParameters) {
  wlan_p2p_create_params params{};
  const uint8_t pri[8] = {0, 1, 0, 0x50, 0xF2, 4, 0, 1};
  memcpy(params.pri_dev_type, pri, 8);
  for (int i = 0; i < 2; i++) memcpy(params.sec_dev_types[i], pri, 8);
  strcpy(params.device_name, "phone");
  ASSERT_NE(Create(&params), nullptr);
  EXPECT_EQ(p2p->num_sec_dev_types, 2);
  EXPECT_STREQ(p2p->device_name, "phone");
  const uint8_t zero[8] = {};
  EXPECT_EQ(wlan_p2p_set_primary_dev_type(p2p, zero), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wlan_p2p_set_secondary_dev_type(p2p, 1, zero), STATUS_INVALID_PARAMETER);
  uint8_t three[24];
  for (int i = 0; i < 3; i++) memcpy(three + 8 * i, pri, 8);
  EXPECT_EQ(wlan_p2p_set_secondary_dev_type(p2p, 3, three), STATUS_SUCCESS);
  EXPECT_EQ(p2p->num_sec_dev_types, 3);
  wlan_p2p_set_param(p2p, WLAN_P2P_PARAM_REST_TIME, 40);
  wlan_p2p_set_param(p2p, 0x77, 1);  // ignored
  ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2412, 1, 30, 0), 0);
  EXPECT_EQ(Scan().starts.back().params.min_rest_time, 40u);
}

TEST_F(P2pDeviceTest, RatesPerPhyMode) {
  ASSERT_NE(Create(), nullptr);
  ieee80211_vap* vap = p2p->vap;
  const ieee80211_rateset b_before = vap->iv_rates[IEEE80211_MODE_11B];
  struct Case {
    ULONG allow_11b;
    UCHAR radio_11b;
    int g_rates;
    int b_rates;  // -1: untouched
  } cases[] = {{0, 1, 8, -1}, {1, 1, 12, 12}, {1, 0, 8, 8}};
  for (const Case& c : cases) {
    vap->iv_rates[IEEE80211_MODE_11B] = b_before;
    vap->iv_11b_allowed = c.allow_11b;
    ic->ic_11b_enabled = c.radio_11b;
    ieee80211_p2p_setup_rates(vap);
    EXPECT_EQ(vap->iv_rates[IEEE80211_MODE_11G].rs_nrates, c.g_rates);
    EXPECT_EQ(vap->iv_rates[IEEE80211_MODE_11NG_HT20].rs_nrates, c.g_rates);
    EXPECT_EQ(vap->iv_rates[IEEE80211_MODE_11A].rs_nrates, 8);
    EXPECT_EQ(vap->iv_rates[IEEE80211_MODE_11A].rs_rates[0], 0x8C);
    const int b = c.b_rates < 0 ? b_before.rs_nrates : c.b_rates;
    EXPECT_EQ(vap->iv_rates[IEEE80211_MODE_11B].rs_nrates, b);
  }
}

}  // namespace
}  // namespace p2pdev
