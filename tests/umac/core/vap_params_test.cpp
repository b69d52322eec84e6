// Vap and device parameters: clamps and refusals of wlan_set_param, the pending list applied in arrival order, the
// device parameters and the transmit-power limit; the vap accessors' edge cases, the resource-manager notifications
// and the power-save defaults.
#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

#include "tests/umac/core/core80211_fixture.h"
#include "umac/core/power_save.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "umac/core/vap_radio_info.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/vap_state.h"

namespace core80211_test {
namespace {

std::vector<std::pair<ULONG, ULONG>> g_forwarded;  // (id, value) handed to the vdev
struct TxPower {
  ULONG l2g, l5g, apply;
};
std::vector<TxPower> g_txpower;

class VapParams : public Core80211Test {
 protected:
  void SetUp() override {
    Core80211Test::SetUp();
    Attach();
    g_forwarded.clear();
    g_txpower.clear();
    ic->ic_vap_set_param = [](ieee80211_vap*, ULONG id, ULONG value) {
      g_forwarded.emplace_back(id, value);
      return 0;
    };
    ic->ic_set_txpower = [](ieee80211_radio*, ULONG a, ULONG b, ULONG apply) { g_txpower.push_back({a, b, apply}); };
    vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
    ASSERT_NE(vap, nullptr);
  }
  ieee80211_vap* vap = nullptr;
};

TEST_F(VapParams, SetParamClampsAndReadsBack) {
  const struct {
    ULONG id, value, stored;
  } cases[] = {
      {IEEE80211_BEACON_INTVAL, 20000, 10000}, {IEEE80211_BEACON_INTVAL, 100, 100},
      {IEEE80211_LISTEN_INTVAL, 0, 1},         {IEEE80211_LISTEN_INTVAL, 50, 10},
      {IEEE80211_DTIM_INTVAL, 300, 255},       {IEEE80211_DTIM_INTVAL, 0, 1},
      {IEEE80211_RTS_THRESHOLD, 3000, 2347},   {IEEE80211_FRAG_THRESHOLD, 100, 256},
      {IEEE80211_FRAG_THRESHOLD, 3000, 2346},  {IEEE80211_ATIM_WINDOW, 300, 300 & 0xFF},
      {IEEE80211_ATIM_WINDOW, 20000, 10000 & 0xFF},  // limited, then its low 8 bits kept
      {IEEE80211_CHWIDTH, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << "=" << c.value);
    g_forwarded.clear();
    EXPECT_EQ(wlan_set_param(vap, c.id, c.value), 0);
    if (c.id == IEEE80211_BEACON_INTVAL)
      EXPECT_EQ(ic->ic_intval, c.stored);  // a station reads back its BSS's interval
    else
      EXPECT_EQ(wlan_get_param(vap, c.id), c.stored);
    // The firmware vdev hears the value as it was asked for.
    ASSERT_EQ(g_forwarded.size(), 1u);
    EXPECT_EQ(g_forwarded[0], std::make_pair(c.id, c.value));
  }
  // The run inactivity time-out is kept in 15-second units.
  EXPECT_EQ(wlan_set_param(vap, 76, 31), 0);
  EXPECT_EQ(vap->iv_inact_run, 3);
}

TEST_F(VapParams, RefusedValuesAreNotStoredOrForwarded) {
  const struct {
    ULONG id, value;
    int result;
    bool stored;  // a value the setter keeps even though it answers with a refusal
  } cases[] = {
      {IEEE80211_ENABLE_RTSCTS, 0x10, (int)0xC000000D, false},  // one half set without the other
      {IEEE80211_ENABLE_RTSCTS, 0x100, (int)0xC000000D, false},
      {IEEE80211_ENABLE_RTSCTS, 0x33, (int)0xC000000D, true},   // well formed but not yet supported
      {IEEE80211_VHT_MCSMAP, 0xFFFB, (int)0xC000000D, false},
      {IEEE80211_CHWIDTH, 4, (int)0xC000000D, false},
      {129, 4, (int)0xC000000D, false},                          // more spatial streams than there are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << "=" << std::hex << c.value);
    g_forwarded.clear();
    const ULONG before = wlan_get_param(vap, c.id);
    EXPECT_EQ(wlan_set_param(vap, c.id, c.value), c.result);
    EXPECT_TRUE(g_forwarded.empty());
    if (c.stored)
      EXPECT_EQ(wlan_get_param(vap, c.id), c.value);
    else
      EXPECT_EQ(wlan_get_param(vap, c.id), before);
  }
  EXPECT_EQ(wlan_set_param(vap, IEEE80211_ENABLE_RTSCTS, 0x22), 0);
  EXPECT_EQ(wlan_set_param(vap, IEEE80211_VHT_MCSMAP, 0xFFFA), 0);
  EXPECT_EQ(wlan_get_param(vap, IEEE80211_VHT_MCSMAP), 0xFFFAu);
  // Ids past the last parameter only reach the vdev; reading them gives 0.
  EXPECT_EQ(wlan_set_param(vap, 500, 7), 0);
  EXPECT_EQ(wlan_get_param(vap, 500), 0u);
}

TEST_F(VapParams, ParametersSetBeforeTheVdevWaitAndAreAppliedInArrivalOrder) {
  ieee80211_vap* novdev = wlan_vap_create_no_vdev(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ASSERT_NE(novdev, nullptr);
  ASSERT_EQ(novdev->iv_vdev, nullptr);
  g_forwarded.clear();
  EXPECT_EQ(wlan_set_param_ex(novdev, IEEE80211_DTIM_INTVAL, 3), 0);
  EXPECT_EQ(wlan_set_param_ex(novdev, IEEE80211_RTS_THRESHOLD, 500), 0);
  EXPECT_EQ(wlan_set_param_ex(novdev, IEEE80211_DTIM_INTVAL, 7), 0);
  EXPECT_EQ(wlan_set_param_ex(novdev, IEEE80211_CHWIDTH, 9), 0);  // refused when applied
  EXPECT_TRUE(g_forwarded.empty());
  EXPECT_NE(wlan_get_param(novdev, IEEE80211_DTIM_INTVAL), 7u);
  EXPECT_EQ(wlan_vap_reset_params(novdev), (int)0xFFFFFFFF);
  const std::vector<std::pair<ULONG, ULONG>> order = {
      {IEEE80211_DTIM_INTVAL, 3}, {IEEE80211_RTS_THRESHOLD, 500}, {IEEE80211_DTIM_INTVAL, 7}};
  EXPECT_EQ(g_forwarded, order);
  EXPECT_EQ(wlan_get_param(novdev, IEEE80211_DTIM_INTVAL), 7u);
  // The list is empty afterwards; a flushed list applies nothing.
  g_forwarded.clear();
  EXPECT_EQ(wlan_vap_reset_params(novdev), 0);
  EXPECT_EQ(wlan_set_param_ex(novdev, IEEE80211_DTIM_INTVAL, 9), 0);
  EXPECT_EQ(wlan_vap_flush_pending_params(novdev), 0);
  EXPECT_EQ(wlan_vap_reset_params(novdev), 0);
  EXPECT_TRUE(g_forwarded.empty());
  // With a vdev the parameter applies at once.
  EXPECT_EQ(wlan_set_param_ex(vap, IEEE80211_DTIM_INTVAL, 4), 0);
  EXPECT_EQ(wlan_get_param(vap, IEEE80211_DTIM_INTVAL), 4u);
}

TEST_F(VapParams, ChannelSwitchDefaultsAfterSetup) {
  EXPECT_EQ(wlan_get_param(vap, IEEE80211_MIN_BEACON_COUNT), 2u);
  EXPECT_EQ(wlan_get_param(vap, IEEE80211_IDLE_TIME), 100u);
}

TEST_F(VapParams, DeviceParametersStoreReadBackAndRefuse) {
  ic->ic_intval = 100;
  EXPECT_EQ(wlan_set_device_param(ic, 7, 3), STATUS_SUCCESS);  // inactivity in beacon intervals
  EXPECT_EQ(wlan_get_device_param(ic, 7), 3u);
  const struct {
    ULONG id, value;
    NTSTATUS result;
  } cases[] = {
      {8, 3, (NTSTATUS)0x3FFFFFF3}, {8, 2, STATUS_SUCCESS}, {13, 3, (NTSTATUS)0x3FFFFFF3},
      {14, 2, (NTSTATUS)0x3FFFFFF3}, {1, 1, (NTSTATUS)0x3FFFFFF3}, {19, 1, (NTSTATUS)0x3FFFFFF3},
      {20, 1, (NTSTATUS)0x3FFFFFF3}, {20, 0, (NTSTATUS)0x3FFFFFF3},
      {0, 1, STATUS_SUCCESS},   // out of range: logged and ignored
      {26, 1, STATUS_SUCCESS}, {28, 1, STATUS_SUCCESS},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wlan_set_device_param(ic, c.id, c.value), c.result) << c.id << "=" << c.value;
  EXPECT_EQ(wlan_get_device_param(ic, 8), 2u);
  EXPECT_GE(LinesWith("wlan_set_device_param: Error: invalid param=0."), 1);
  // P2P needs the hardware capability.
  ic->ic_radio_hwcaps &= ~IEEE80211_HWCAP_P2P;
  EXPECT_EQ(wlan_set_device_param(ic, 22, 1), (NTSTATUS)0x3FFFFFF3);
  EXPECT_EQ(wlan_get_device_param(ic, 22), 0u);
  ic->ic_radio_hwcaps |= IEEE80211_HWCAP_P2P;
  EXPECT_EQ(wlan_set_device_param(ic, 22, 1), STATUS_SUCCESS);
  EXPECT_EQ(wlan_get_device_param(ic, 22), 1u);
  EXPECT_EQ(wlan_set_device_param(ic, 22, 0), STATUS_SUCCESS);
  EXPECT_EQ(wlan_get_device_param(ic, 22), 0u);
}

TEST_F(VapParams, TransmitPowerLimitIsAppliedInHalfDecibelsAndRemoved) {
  ic->ic_radio_caps &= ~IEEE80211_C_TXPOW_LIMIT;
  EXPECT_EQ(wlan_set_txpower_limit(ic, 10), (NTSTATUS)0xC000000D);
  EXPECT_TRUE(g_txpower.empty());
  ic->ic_radio_caps |= IEEE80211_C_TXPOW_LIMIT;
  // No limit set: removing one sends nothing.
  EXPECT_EQ(wlan_set_txpower_limit(ic, 0), STATUS_SUCCESS);
  EXPECT_TRUE(g_txpower.empty());
  EXPECT_EQ(wlan_set_txpower_limit(ic, 10), STATUS_SUCCESS);
  ASSERT_EQ(g_txpower.size(), 2u);
  EXPECT_EQ(g_txpower[0].l2g, 20u);
  EXPECT_EQ(g_txpower[0].l5g, 20u);
  EXPECT_EQ(g_txpower[0].apply, 1u);
  EXPECT_EQ(g_txpower[1].apply, 0u);
  EXPECT_NE(ic->ic_radio_flags & IEEE80211_F_TXPOW_LIMIT, 0u);
  g_txpower.clear();
  EXPECT_EQ(wlan_set_txpower_limit(ic, 0), STATUS_SUCCESS);
  ASSERT_EQ(g_txpower.size(), 2u);
  EXPECT_EQ(g_txpower[0].l2g, 100u);
  EXPECT_EQ(g_txpower[1].l5g, 100u);
  EXPECT_EQ(ic->ic_radio_flags & IEEE80211_F_TXPOW_LIMIT, 0u);
}

TEST_F(VapParams, ElevenDesiredSsidsAreRefusedAndTheOldListKept) {
  ieee80211_ssid_entry list[11] = {};
  for (ULONG i = 0; i < 11; i++) {
    list[i].len = 2;
    list[i].ssid[0] = 'a';
    list[i].ssid[1] = (UCHAR)('0' + i);
  }
  EXPECT_EQ(wlan_set_desired_ssidlist(vap, 2, list), STATUS_SUCCESS);
  EXPECT_EQ(wlan_set_desired_ssidlist(vap, 11, list), (NTSTATUS)0x80000005);
  ieee80211_ssid_entry out[10] = {};
  EXPECT_EQ(wlan_get_desired_ssidlist(vap, out, 10), 2);  // the count
  EXPECT_EQ(wlan_get_desired_ssidlist(vap, out, 1), (NTSTATUS)0x80000005);
  EXPECT_EQ(out[1].len, 2u);
  EXPECT_EQ(out[1].ssid[1], '1');
  EXPECT_EQ(out[2].len, 0u);
}

TEST_F(VapParams, DebugMaskKeepsItsSummaryBit) {
  EXPECT_EQ(wlan_set_debug_mask(vap, 0x10), 0);
  EXPECT_EQ(vap->iv_debug, 0x10ULL | (1ULL << 63));
  EXPECT_EQ(wlan_set_debug_mask(vap, 0), 0);
  EXPECT_EQ(vap->iv_debug, 0ULL);
}

TEST_F(VapParams, AccessorEdgeCases) {
  // The roam word: blocked stops a deferred roam; a non-station vap has none.
  EXPECT_EQ(wlan_vap_set_roam_flag(vap), 0u);
  EXPECT_EQ(wlan_vap_get_roam_flags(vap), IEEE80211_ROAM_FLAG_DEFERRED);
  wlan_vap_block_roam(vap);
  EXPECT_EQ(wlan_vap_set_roam_flag(vap), 1u);
  EXPECT_EQ(wlan_vap_clear_roam_flag(vap, 2), 0u);
  EXPECT_EQ(wlan_vap_clear_roam_flag(vap, 1), 0u);
  EXPECT_EQ(wlan_vap_get_roam_flags(vap), 0u);
  // Beacon time-out: the user's value first, else by band.
  const struct {
    ULONG user;
    ieee80211_channel* chan;
    ULONG timeout;
  } beacon[] = {{0, offload().Find(36, IEEE80211_CHAN_A), 6000},
                {0, offload().Find(1, IEEE80211_CHAN_B), 11000},
                {0, nullptr, 0},
                {700, offload().Find(36, IEEE80211_CHAN_A), 700}};
  for (const auto& b : beacon) {
    vap->iv_bcn_timeout_user = b.user;
    vap->iv_bsschan = b.chan;
    ieee80211_vap_set_beacon_timeout(vap);
    EXPECT_EQ(vap->iv_bcn_timeout, b.timeout);
  }
  // Transmit power: a limit equal to the channel's maximum sends nothing; another one reaches the vdev.
  ieee80211_channel* chan = offload().Find(36, IEEE80211_CHAN_A);
  vap->iv_bsschan = chan;
  ic->ic_radio_caps |= IEEE80211_C_TXPOW_LIMIT;
  const CHAR max = chan->ic_maxpower;
  g_forwarded.clear();
  ieee80211_update_txpower(vap, max);
  EXPECT_TRUE(g_forwarded.empty());
  ieee80211_update_txpower(vap, max - 2);
  ASSERT_EQ(g_forwarded.size(), 1u);
  EXPECT_EQ(g_forwarded[0], std::make_pair((ULONG)IEEE80211_SET_TXPOWER_LIMIT, (ULONG)(max - 2)));
  EXPECT_EQ(chan->ic_maxpower, max - 2);
  chan->ic_maxpower = max;
  // A statistics mode past the blocks reads the first block.
  EXPECT_EQ(wlan_get_phy_stats(ic, 40), &ic->ic_phy_stats[0]);
}

TEST_F(VapParams, PowerSaveWithoutItsModuleAnswersDefaults) {
  const struct {
    const char* what;
    LONG_PTR got, expected;
  } cases[] = {
      {"continue ps-poll", wlan_pwrsave_get_continue_pspoll(vap, 0), 1},
      {"ps-poll", wlan_pwrsave_get_pspoll(vap, 0), 0},
      {"set ps-poll", wlan_pwrsave_set_pspoll(vap, 1, 0), 0x3FFFFFFF},
      {"set zero power", wlan_pwrsave_set_zpower(vap, 1, 0), 0x3FFFFFFF},
      {"set mode", wlan_set_powersave(vap, 1), 0},
      {"notify", wlan_pwrsave_notify_state(vap, 1), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_EQ(wlan_set_uapsd(vap, 0x1F), 0);
  EXPECT_EQ(wlan_get_uapsd(vap), 0xF);
  // Vap parameter 50 is the inverse of the continue-ps-poll answer; 33 on a station answers 0x3FFFFFFF.
  EXPECT_EQ(wlan_get_param(vap, IEEE80211_FEATURE_CONTINUE_PSPOLL_FOR_MOREDATA), 0u);
  EXPECT_EQ(wlan_set_param(vap, IEEE80211_FEATURE_UAPSD, 0x13), 0x3FFFFFFF);
  EXPECT_EQ(wlan_get_param(vap, IEEE80211_FEATURE_UAPSD), 0x3u);
}

ULONG join_results[1];
void CountJoinResult(void*, ...) { join_results[0]++; }
ULONG ap_join_status = 0xFFFF;
void RecordApJoin(void* arg, ...) {
  va_list args;
  va_start(args, arg);
  ap_join_status = va_arg(args, ULONG);
  va_end(args);
}

// The resource manager's notifications complete a pending start once, by the vap's mode.
TEST_F(VapParams, ResourceManagerNotificationsCompleteAPendingStartOnce) {
  ieee80211_vap* ap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, 0, nullptr, nullptr);
  ASSERT_NE(ap, nullptr);
  ieee80211_resmgr* rm = ic->ic_resmgr;
  // A station join waiting for its vap start; the join's outcome is what the MLME tells its tables.
  join_results[0] = 0;
  ieee80211_mlme_event_table kJoin{};
  kJoin.mlme_join_complete_infra = CountJoinResult;
  ASSERT_EQ(ieee80211_vap_register_mlme_events(vap, nullptr, &kJoin), 0);
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  ASSERT_NE(mlme, nullptr);
  mlme->im_request_type = MLME_REQ_JOIN_INFRA;
  mlme->im_join_state = MLME_JOIN_STARTED;
  ieee80211_resmgr_notification start{IEEE80211_RESMGR_NOTIFY_VAP_STARTED, 0x5555, 0, vap};
  // Not pending: nothing happens.
  ieee80211_vap_resmgr_notification_handler(rm, &start, vap);
  EXPECT_EQ(mlme->im_join_state, MLME_JOIN_STARTED);
  // Another vap's notification is not this vap's.
  InterlockedExchange(&vap->iv_start_pending, 1);
  ieee80211_resmgr_notification other{IEEE80211_RESMGR_NOTIFY_VAP_STARTED, 0x5555, 0, ap};
  ieee80211_vap_resmgr_notification_handler(rm, &other, vap);
  EXPECT_EQ(vap->iv_start_pending, 1);
  ieee80211_vap_resmgr_notification_handler(rm, &start, vap);
  EXPECT_EQ(mlme->im_join_state, MLME_JOIN_CONTINUED) << "the join went on to wait for the BSS's beacon";
  EXPECT_EQ(vap->iv_start_pending, 0);
  // A start that times out completes with a failure, once.
  wlan_mlme_cancel(vap);
  join_results[0] = 0;
  mlme->im_request_type = MLME_REQ_JOIN_INFRA;
  mlme->im_join_state = MLME_JOIN_STARTED;
  InterlockedExchange(&vap->iv_start_pending, 1);
  resmgr_vap_start_timeout_callback(nullptr, vap, nullptr, nullptr);
  resmgr_vap_start_timeout_callback(nullptr, vap, nullptr, nullptr);
  EXPECT_EQ(join_results[0], 1u);
  EXPECT_EQ(mlme->im_request_type, (LONG)MLME_REQ_NONE);
  ieee80211_vap_unregister_mlme_events(vap, nullptr, &kJoin);
  // An access point continues its create: its tables hear that the BSS started.
  ieee80211_mlme_event_table apTable{};
  apTable.mlme_join_complete_infra = RecordApJoin;
  ASSERT_EQ(ieee80211_vap_register_mlme_events(ap, nullptr, &apTable), 0);
  InterlockedExchange(&ap->iv_start_pending, 1);
  ieee80211_resmgr_notification apStart{IEEE80211_RESMGR_NOTIFY_VAP_STARTED, 0x5555, 0, ap};
  ieee80211_vap_resmgr_notification_handler(rm, &apStart, ap);
  EXPECT_EQ(ap_join_status, 0u);
  ieee80211_vap_unregister_mlme_events(ap, nullptr, &apTable);
  // A channel switch completes whether or not a start is pending: the vap takes the radio's new channel.
  ASSERT_GT(ic->ic_channel_count, 1u);
  ieee80211_channel* const before = vap->iv_bsschan;
  ieee80211_channel* const current = ic->ic_curchan;
  ieee80211_channel* moved = before == &ic->ic_channels[0] ? &ic->ic_channels[1] : &ic->ic_channels[0];
  ic->ic_curchan = moved;
  ieee80211_resmgr_notification cs{IEEE80211_RESMGR_NOTIFY_CHAN_SWITCHED, 0x5555, 0, vap};
  ieee80211_vap_resmgr_notification_handler(rm, &cs, vap);
  EXPECT_EQ(vap->iv_bsschan, moved);
  ic->ic_curchan = current;
  vap->iv_bsschan = before;
}

// Starting monitor mode restarts the monitor vdev (the radio's channel moves) and starts it: each answer puts the vap
// into JOIN, and the restart's may come after the start's. Whichever answer comes last brings the vap up.
TEST_F(VapParams, EveryStartAnswerOfAMonitorVapInJoinBringsItUp) {
  ieee80211_vap* mon = wlan_vap_create(ic, IEEE80211_M_MONITOR, 0, 0, nullptr, nullptr);
  ASSERT_NE(mon, nullptr);
  ieee80211_resmgr* rm = ic->ic_resmgr;
  ieee80211_resmgr_notification ok{IEEE80211_RESMGR_NOTIFY_VAP_STARTED, 0x5555, 0, mon};
  ieee80211_resmgr_notification failed{IEEE80211_RESMGR_NOTIFY_VAP_STARTED, 0x5555, 1, mon};
  // Not in JOIN: an unexpected answer leaves an idle vap alone.
  ieee80211_vap_resmgr_notification_handler(rm, &ok, mon);
  EXPECT_EQ(ieee80211_vap_state(mon), (ULONG)IEEE80211_VAP_STATE_INIT);
  // The start's answer, with its start pending, brings the vap up.
  ieee80211_vap_join(mon);
  InterlockedExchange(&mon->iv_start_pending, 1);
  ieee80211_vap_resmgr_notification_handler(rm, &ok, mon);
  EXPECT_EQ(ieee80211_vap_state(mon), (ULONG)IEEE80211_VAP_STATE_RUN);
  // The restart's answer after it moves the vap into JOIN again; with nothing pending it still comes back up.
  ieee80211_vap_join(mon);
  ASSERT_EQ(ieee80211_vap_state(mon), (ULONG)IEEE80211_VAP_STATE_JOIN);
  ieee80211_vap_resmgr_notification_handler(rm, &failed, mon);
  EXPECT_EQ(ieee80211_vap_state(mon), (ULONG)IEEE80211_VAP_STATE_JOIN) << "a failed answer brings nothing up";
  ieee80211_vap_resmgr_notification_handler(rm, &ok, mon);
  EXPECT_EQ(ieee80211_vap_state(mon), (ULONG)IEEE80211_VAP_STATE_RUN);
}

}  // namespace
}  // namespace core80211_test
