// The radio's operation slots: order, stub defaults, the shared stubs and the wrappers.
#include <cstring>

#include "tests/umac/core/core80211_fixture.h"

namespace core80211_test {
namespace {

// Returns null for an unknown name. The tests use the result directly, so the names they pass must
// exist in the table.
const ieee80211_slot_info* SlotNamed(const char* name) {
  for (ULONG i = 0; i < ieee80211_radio_slot_count; ++i)
    if (std::strcmp(ieee80211_radio_slot_table[i].name, name) == 0) return &ieee80211_radio_slot_table[i];
  return nullptr;
}

TEST(RadioSlots, TableIsInRecordOrderAndCoversTheGroups) {
  // Stops the test on a short table, since the fixed indexes below would be meaningless.
  ASSERT_GT(ieee80211_radio_slot_count, 200u);
  EXPECT_STREQ(ieee80211_radio_slot_table[0].name, "ic_wmm_update");
  EXPECT_STREQ(ieee80211_radio_slot_table[4].name, "ic_change_vdev_type");
  EXPECT_STREQ(ieee80211_radio_slot_table[ieee80211_radio_slot_count - 1].name, "ic_pdev_tx_unpause_vdev");
  // Strictly rising offsets prove both the order and that no slot is listed twice.
  for (ULONG i = 1; i < ieee80211_radio_slot_count; ++i)
    EXPECT_LT(ieee80211_radio_slot_table[i - 1].offset, ieee80211_radio_slot_table[i].offset)
        << ieee80211_radio_slot_table[i].name;
  // Order inside a group as callers rely on it.
  EXPECT_LT(SlotNamed("ic_vap_create")->offset, SlotNamed("ic_vap_create_no_vdev")->offset);
  EXPECT_LT(SlotNamed("ic_get_protmode")->offset, SlotNamed("ic_set_protmode")->offset);
  EXPECT_LT(SlotNamed("ic_chatter_set_mode")->offset, SlotNamed("ic_power_attach")->offset);
  for (const char* never : {"ic_scan_start_hook", "ic_scan_end_hook", "ic_htcap_hook", "ic_get_phy_stats",
                            "ic_set_txpower_adjust", "ic_wds_hook", "ic_set_dev_param_10", "ic_get_dev_param_27",
                            "ic_power_get_powersave"})
    EXPECT_EQ(SlotNamed(never)->fill, IEEE80211_SLOT_NEVER) << never;
}

using RadioSlotDefaults = Core80211Test;

TEST_F(RadioSlotDefaults, StubsGiveTheirResultsAndNeverFilledSlotsStayNull) {
  // A fresh zeroed record, so that whatever is non-null afterwards came from the defaults alone.
  ieee80211_radio* r = (ieee80211_radio*)std::calloc(1, sizeof(ieee80211_radio));
  ieee80211_radio_ops_set_defaults(r);
  EXPECT_EQ(r->ic_crypto_offload_mode(r), 2);
  EXPECT_EQ(r->ic_radio_busy(r), 0);
  // Idle is the inverse of the busy slot, whose stub has just returned 0.
  EXPECT_EQ(ieee80211_is_radio_idle(r), 1);
  EXPECT_EQ(r->ic_reset_start(r, 1), 0);
  EXPECT_EQ(r->ic_vap_stop_all(r), 0);
  EXPECT_EQ(r->ic_get_dfs_handle(r), nullptr);
  // The cast makes the comparison cover the full pointer width.
  EXPECT_EQ((ULONG_PTR)r->ic_get_current_tsf(r), ~(ULONG_PTR)0);
  EXPECT_EQ(r->ic_wow_is_supported(r), 1);
  EXPECT_EQ(r->ic_wow_num_arp_addrs(r), 2);
  EXPECT_EQ(r->ic_get_channel_noise(r, nullptr, 0), 0);
  r->ic_log(r, "ignored");  // the empty stub
  EXPECT_EQ(r->ic_scan_start_hook, nullptr);
  EXPECT_EQ(r->ic_get_phy_stats, nullptr);
  EXPECT_EQ(r->ic_vap_create, nullptr);     // offload control's
  EXPECT_EQ(r->ic_find_channel, nullptr);   // installed by offload control's radar attach
  // Every stub-default slot is filled, every other slot left alone.
  for (ULONG i = 0; i < ieee80211_radio_slot_count; ++i) {
    const ieee80211_slot_info& s = ieee80211_radio_slot_table[i];
    void* value;
    // The slots have different function pointer types, so the raw pointer bytes are copied out by
    // offset and only tested for null.
    std::memcpy(&value, (const char*)r + s.offset, sizeof(value));
    // Relies on the order of the fill kinds: IEEE80211_SLOT_EMPTY and those after it are stubs,
    // those before it must leave the slot null.
    const bool stub = s.fill >= IEEE80211_SLOT_EMPTY;
    EXPECT_EQ(value != nullptr, stub) << s.name;
  }
  std::free(r);
}


// The stub template takes the slot's function pointer type, so each stub has exactly that
// signature and needs no cast.
TEST(SharedStubs, EveryKind) {
  using F = int (*)(ieee80211_radio*, int, int);
  EXPECT_EQ(ieee80211_stub<F>::thirtytwo(nullptr, 0, 0), 32);
  // The radio counts as the first argument, so the third is 77 and not 5.
  EXPECT_EQ(ieee80211_stub<F>::third_arg(nullptr, 5, 77), 77);
  EXPECT_EQ(ieee80211_stub<F>::all_ones(nullptr, 0, 0), -1);
  using U = ULONG (*)(ieee80211_radio*);
  // The same bits that read as -1 through the int signature.
  EXPECT_EQ(ieee80211_stub<U>::all_ones(nullptr), 0xFFFFFFFFu);
  using P = PVOID (*)(ieee80211_radio*);
  EXPECT_EQ(ieee80211_stub<P>::null(nullptr), nullptr);
  using V = void (*)(ieee80211_radio*);
  ieee80211_stub<V>::nothing(nullptr);
  EXPECT_EQ(ieee80211_stub<ieee80211_op_generic>::one(nullptr, 1, 2, 3), 1);
}

int g_thermal_calls = 0;
// Returns the new count, so a first real call gives 1 and differs from the 0 of a call that was
// held back.
int ThermalStart(ieee80211_radio*) { return ++g_thermal_calls; }
// The sum shows that all four values arrived.
int Quota(ieee80211_radio*, ULONG a, ULONG b, ULONG c, ULONG d) { return (int)(a + b + c + d); }
// Plain 5-GHz arithmetic: (5180 - 5000) / 5 = 36.
ULONG Mhz2Ieee(ieee80211_radio*, ULONG freq, ULONG) { return (freq - 5000) / 5; }

// Each wrapper is called before and after its slot or flag is set, so the change in result shows
// what it depends on.
TEST_F(RadioSlotDefaults, WrappersTestTheirSlotsAndTheThermalFlag) {
  // The counter is global and would otherwise keep its value when the test is repeated in one
  // process.
  g_thermal_calls = 0;
  EXPECT_EQ(wlan_thermal_start(ic), 0);  // empty slot
  ic->ic_thermal_start = ThermalStart;
  // The slot is filled now, yet the flag alone holds the call back; the counter staying at 0
  // confirms it.
  EXPECT_EQ(wlan_thermal_start(ic), 0);  // thermal support off
  EXPECT_EQ(g_thermal_calls, 0);
  ic->ic_thermal_supported = 1;
  EXPECT_EQ(wlan_thermal_start(ic), 1);
  EXPECT_EQ(wlan_thermal_stop(ic), 0);
  wlan_pdev_tx_unpause(ic);
  // A null radio has to be tolerated here.
  wlan_pdev_tx_unpause(nullptr);
  EXPECT_EQ(wlan_set_chan_time_quota(ic, 1, 2, 3, 4), 0);
  ic->ic_set_chan_time_quota = Quota;
  EXPECT_EQ(wlan_set_chan_time_quota(ic, 1, 2, 3, 4), 10);
  // No slot of its own was set: the result 1 + 1 + 1 + 1 = 4 comes from Quota, so this wrapper
  // shares the quota slot.
  EXPECT_EQ(wlan_set_adaptive_ocs(ic, 1, 1, 1, 1), 4);
  // Gives 0 as long as no conversion is installed.
  EXPECT_EQ(wlan_mhz2ieee(ic, 5180, 0), 0u);
  ic->ic_mhz2ieee = Mhz2Ieee;
  EXPECT_EQ(wlan_mhz2ieee(ic, 5180, 0), 36u);
  // Reaches the same conversion slot as wlan_mhz2ieee, hence the same 36.
  EXPECT_EQ(wlan_set_channel_list(ic, 5180, 0), 36u);
}

}  // namespace
}  // namespace core80211_test
