// Vap event tables: registration, removal and delivery.
#include "tests/umac/core/core80211_fixture.h"

namespace core80211_test {
namespace {

// Exercises the places where a vap keeps its event tables and handlers, and the delivery that
// walks them. An entry is a table or handler together with its argument, and that pair decides
// what a later call replaces or removes. The OS table is the exception, with a single place and no
// argument. Each test starts with a fresh station vap, so places fill from the first one and the
// limits can be counted exactly.
class VapEvents : public Core80211Test {
 protected:
  void SetUp() override {
    Core80211Test::SetUp();
    Attach();
    // No 40 MHz in 2.4 GHz: the station's overlapping-BSS scanning takes no place of the vap's event handlers.
    ic->ic_ht40_2g_allowed = 0;
    vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
    ASSERT_NE(vap, nullptr);
    // Turns on every debug category, so that the messages the tests count with LinesWith are
    // logged.
    vap->iv_debug = ~0ULL;
  }
  void TearDown() override {
    wlan_vap_delete(vap);
    Core80211Test::TearDown();
  }
  ieee80211_vap* vap = nullptr;
};

TEST_F(VapEvents, MlmeTablesFillFourPlacesAndRefuseAFifth) {
  static const ieee80211_mlme_event_table t[5] = {};
  // Used only for their distinct addresses; the values are never read.
  int args[5];
  for (int i = 0; i < 4; ++i) ASSERT_EQ(wlan_vap_register_mlme_event_handlers(vap, &args[i], &t[i]), 0);
  EXPECT_EQ(wlan_vap_register_mlme_event_handlers(vap, &args[4], &t[4]), IEEE80211_STATUS_NO_ROOM);
  EXPECT_EQ(LinesWith("ieee80211_vap_register_mlme_events mlme evtable is full."), 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(vap->iv_mlme_evtable[i], &t[i]);
  // The same pair again replaces itself, even on a full vap.
  EXPECT_EQ(wlan_vap_register_mlme_event_handlers(vap, &args[2], &t[2]), 0);
  int places = 0;
  for (auto* p : vap->iv_mlme_evtable) places += p == &t[2];
  EXPECT_EQ(places, 1);
  // Removal needs the argument it was registered with.
  EXPECT_EQ(wlan_vap_unregister_mlme_event_handlers(vap, &args[1], &t[0]), IEEE80211_STATUS_NOT_FOUND);
  EXPECT_EQ(LinesWith("The handler is not in the evtable."), 1);
  EXPECT_EQ(vap->iv_mlme_evtable[0], &t[0]);
  EXPECT_EQ(wlan_vap_unregister_mlme_event_handlers(vap, &args[0], &t[0]), 0);
  EXPECT_EQ(vap->iv_mlme_evtable[0], nullptr);
  // The pair refused earlier now fits, and it takes the place just freed.
  EXPECT_EQ(wlan_vap_register_mlme_event_handlers(vap, &args[4], &t[4]), 0);
  EXPECT_EQ(vap->iv_mlme_evtable[0], &t[4]);
}

TEST_F(VapEvents, MiscTablesAndOsTable) {
  static const ieee80211_misc_event_table t[5] = {};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(wlan_vap_register_misc_event_handlers(vap, nullptr, &t[i]), 0);
  EXPECT_EQ(wlan_vap_register_misc_event_handlers(vap, nullptr, &t[4]), IEEE80211_STATUS_NO_ROOM);
  int arg;
  // Table 3 was registered with a null argument, and null is compared like any other value.
  EXPECT_EQ(wlan_vap_unregister_misc_event_handlers(vap, &arg, &t[3]), IEEE80211_STATUS_NOT_FOUND);
  EXPECT_EQ(wlan_vap_unregister_misc_event_handlers(vap, nullptr, &t[3]), 0);

  static const ieee80211_os_event_table os = {};
  EXPECT_EQ(wlan_vap_register_event_handlers(vap, &os), 0);
  EXPECT_EQ(vap->iv_evtable, &os);
  // Passing null is how the OS table is removed.
  EXPECT_EQ(wlan_vap_register_event_handlers(vap, nullptr), 0);
  EXPECT_EQ(vap->iv_evtable, nullptr);
}

// Collects what the handlers saw: their ids in call order, and whether the vap lock was free in
// every call. Once lock_free turns false it stays false.
struct Delivery {
  ieee80211_vap* vap;
  std::vector<int> order;
  bool lock_free = true;
};

void Record(ieee80211_vap* vap, void* arg, int id) {
  auto* d = (Delivery*)arg;
  d->order.push_back(id);
  // Acquiring a spin lock raises the IRQL, so PASSIVE_LEVEL together with a free lock shows that
  // delivery holds no lock while it calls out. Handlers may then register and unregister, as
  // SelfRemoving does.
  d->lock_free = d->lock_free && KeTestSpinLock(&vap->iv_lock.SpinLock) && KeGetCurrentIrql() == PASSIVE_LEVEL;
}
void H1(ieee80211_vap* vap, ieee80211_vap_event*, void* arg) { Record(vap, arg, 1); }
void H3(ieee80211_vap* vap, ieee80211_vap_event*, void* arg) { Record(vap, arg, 3); }
void H4(ieee80211_vap* vap, ieee80211_vap_event*, void* arg) { Record(vap, arg, 4); }
void SelfRemoving(ieee80211_vap* vap, ieee80211_vap_event*, void* arg) {
  Record(vap, arg, 2);
  // A handler added at a later place is called in the same pass.
  EXPECT_EQ(wlan_vap_register_event_handler(vap, H4, arg), 0);
  EXPECT_EQ(wlan_vap_unregister_event_handler(vap, SelfRemoving, arg), 0);
}

TEST_F(VapEvents, DeliveryOutsideTheLockSurvivesHandlersChangingThePlaces) {
  Delivery d{vap, {}};
  ASSERT_EQ(wlan_vap_register_event_handler(vap, H1, &d), 0);
  ASSERT_EQ(wlan_vap_register_event_handler(vap, SelfRemoving, &d), 0);
  ASSERT_EQ(wlan_vap_register_event_handler(vap, H3, &d), 0);
  ieee80211_vap_event ev{7};
  ieee80211_vap_deliver_event(vap, &ev);
  EXPECT_EQ(d.order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(d.lock_free);
  d.order.clear();
  ieee80211_vap_deliver_event(vap, &ev);
  // The removed handler leaves an empty place that delivery skips; the later entries do not move
  // up.
  EXPECT_EQ(d.order, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(vap->iv_event_handler[1], nullptr);
}

TEST_F(VapEvents, NinthHandlerIsRefused) {
  int args[9];
  // One handler with eight different arguments makes eight separate entries.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(wlan_vap_register_event_handler(vap, H1, &args[i]), 0);
  EXPECT_EQ(wlan_vap_register_event_handler(vap, H1, &args[8]), IEEE80211_STATUS_NO_ROOM);
  EXPECT_EQ(wlan_vap_register_event_handler(vap, H1, &args[3]), 0);  // an existing pair
  // args[3] is registered, but with H1; the handler has to match as well.
  EXPECT_EQ(wlan_vap_unregister_event_handler(vap, H3, &args[3]), IEEE80211_STATUS_NOT_FOUND);
}

struct Seen {
  std::vector<std::string> what;
};
void Deauth(void* arg, const UCHAR* mac, USHORT reason, ULONG zero) {
  ((Seen*)arg)->what.push_back("deauth:" + std::to_string(mac[5]) + ":" + std::to_string(reason) + ":" +
                               std::to_string(zero));
}
void Country(void* arg, const char* country) { ((Seen*)arg)->what.push_back(std::string("country:") + country); }

TEST_F(VapEvents, OwnDeliveriesReachEveryTableWithTheSlot) {
  Seen a, b;
  ieee80211_mlme_event_table with{};
  with.mlme_deauth_indication = Deauth;
  static const ieee80211_mlme_event_table without = {};
  ieee80211_misc_event_table misc{};
  misc.misc_country_changed = Country;
  // This table has no deauth slot, so delivery must skip it and still go on to the second table.
  ASSERT_EQ(wlan_vap_register_mlme_event_handlers(vap, &a, &without), 0);
  ASSERT_EQ(wlan_vap_register_mlme_event_handlers(vap, &b, &with), 0);
  ASSERT_EQ(wlan_vap_register_misc_event_handlers(vap, &a, &misc), 0);
  const UCHAR mac[6] = {1, 2, 3, 4, 5, 6};
  ieee80211_deliver_deauth_indication(vap, mac);
  ieee80211_deliver_country_changed(vap, "US ");
  EXPECT_EQ(a.what, (std::vector<std::string>{"country:US "}));
  // The text holds the last address byte 6, reason 2 and a final 0. The caller passed only the
  // address, so the reason comes from the delivery function.
  EXPECT_EQ(b.what, (std::vector<std::string>{"deauth:6:2:0"}));
  // Both tables are locals and the vap lives on until TearDown, so they are taken out before they
  // go out of scope.
  wlan_vap_unregister_mlme_event_handlers(vap, &b, &with);
  wlan_vap_unregister_misc_event_handlers(vap, &a, &misc);
}

}  // namespace
}  // namespace core80211_test
