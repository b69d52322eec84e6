// Vaps, their bss nodes and their event places under real threads: iterations and event deliveries against vap
// creation, deletion and detach and bss node replacement; unregistration against calls in flight; registrations
// racing each other. The suite runs under ThreadSanitizer as well.
#include <atomic>
#include <barrier>
#include <thread>

#include "platform/kernel/sim_control.h"
#include "tests/umac/core/core80211_fixture.h"
#include "umac/mgmt/mgmt_frame.h"

namespace core80211_test {
namespace {

class VapThreads : public Core80211Test {
 protected:
  void SetUp() override {
    Core80211Test::SetUp();
    Attach();
  }
  ieee80211_vap* Station() { return wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr); }
};

// Runs body(i) on `count` threads and waits for them (the test thread tells the kernel stand-in it waits outside it).
template <class F>
void OnThreads(int count, F body) {
  vk::kernel::ExternalWaitScope wait;
  std::vector<vk::kernel::Thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
  for (auto& t : threads) t.join();
}

struct Traffic {
  std::atomic<bool> stop{false};
  std::atomic<long> visits{0};
  std::atomic<long> events{0};
  std::atomic<long> wrong{0};
};

void CountEvent(ieee80211_vap*, ieee80211_vap_event* event, void* arg) {
  auto* t = (Traffic*)arg;
  if (event->type != 7) ++t->wrong;
  ++t->events;
}

// An iteration's callback: reads the vap's record and delivers through its places, while detach may be under way.
void Visit(void* arg, ieee80211_vap* vap) {
  auto* t = (Traffic*)arg;
  if (vap->iv_opmode != IEEE80211_M_STA || vap->iv_ic == nullptr) ++t->wrong;
  ieee80211_vap_event event{7};
  ieee80211_vap_deliver_event(vap, &event);
  ++t->visits;
}

TEST_F(VapThreads, IterationAndDeliveryAgainstVapChurnAndBssReplacement) {
  constexpr int kCycles = 1500;
  ieee80211_vap* stable = Station();
  ASSERT_NE(stable, nullptr);
  Traffic t;
  ASSERT_EQ(wlan_vap_register_event_handler(stable, CountEvent, &t), 0);
  OnThreads(4, [&](int role) {
    if (role == 0) {
      // Vaps come and go: each is deleted and detached while the other threads may hold its bss node.
      // At least kCycles, and on until the other threads have had their turns (a loaded machine may start them late).
      for (int n = 0; n < kCycles || (t.visits < 200 && n < 100 * kCycles); ++n) {
        ieee80211_vap* v = Station();
        if (v == nullptr) {
          ++t.wrong;
          break;
        }
        wlan_vap_register_event_handler(v, CountEvent, &t);
        wlan_vap_delete(v);
        ieee80211_vap_detach(v);
      }
      t.stop = true;
    } else if (role == 1) {
      while (!t.stop) ieee80211_reset_bss(stable);  // a new bss node replaces the old, which is released
    } else {
      while (!t.stop) {
        wlan_iterate_vap_list(ic, Visit, &t);
        (void)wlan_get_connected_vap_count(ic);
      }
    }
  });
  EXPECT_EQ(t.wrong, 0);
  EXPECT_GT(t.visits, 0);
  EXPECT_GT(t.events, 0);
  vk::kernel::Settle();  // a detach that met a held bss node ends on a system worker
  EXPECT_EQ(offload().live_vaps, 1u);
  EXPECT_EQ(wlan_vap_unregister_event_handler(stable, CountEvent, &t), 0);
}

// A handler that stays in its call for a while and notes whether its unregistration returned meanwhile.
struct Gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> unregistered{false};
  std::atomic<bool> returned_during_call{false};
};

void Linger(ieee80211_vap*, ieee80211_vap_event*, void* arg) {
  auto* g = (Gate*)arg;
  g->entered = true;
  // 30 ms inside the call, busy, on the simulated clock.
  for (int ms = 0; ms < 30; ms++) {
    KeStallExecutionProcessor(1000);
    if (g->unregistered) g->returned_during_call = true;
  }
}

TEST_F(VapThreads, UnregistrationReturnsOnlyAfterTheCallInFlight) {
  ieee80211_vap* vap = Station();
  ASSERT_NE(vap, nullptr);
  Gate g;
  ASSERT_EQ(wlan_vap_register_event_handler(vap, Linger, &g), 0);
  OnThreads(2, [&](int role) {
    if (role == 0) {
      ieee80211_vap_event event{1};
      ieee80211_vap_deliver_event(vap, &event);
    } else {
      while (!g.entered) std::this_thread::yield();
      EXPECT_EQ(wlan_vap_unregister_event_handler(vap, Linger, &g), 0);
      g.unregistered = true;
    }
  });
  EXPECT_FALSE(g.returned_during_call);
}

// One kind of delivery a case of the tests below makes to the vap.
struct VapDelivery {
  const char* name;
  void (*deliver)(ieee80211_vap*);
};

// The management code's own deliveries to the MLME tables (an authentication request, a deauthentication or a
// disassociation) against the removal of the table being called: the removal returns only after the call.
void LingerInMlmeSlot(void* arg, ...) {
  auto* g = (Gate*)arg;
  g->entered = true;
  for (int ms = 0; ms < 30; ms++) {
    KeStallExecutionProcessor(1000);
    if (g->unregistered) g->returned_during_call = true;
  }
}
void LingerInDeauthSlot(void* arg, const UCHAR*, USHORT, ULONG) { LingerInMlmeSlot(arg); }

TEST_F(VapThreads, AnMlmeTableRemovalReturnsOnlyAfterTheManagementDeliveryInFlight) {
  static const UCHAR kPeer[6] = {0x02, 0, 0, 0, 0, 9};
  const VapDelivery cases[] = {
      {"authentication request", [](ieee80211_vap* v) { mgmt_deliver_auth_request(v, nullptr); }},
      {"deauthentication", [](ieee80211_vap* v) { mgmt_deliver_deauth_indication(v, kPeer, 3); }},
      {"disassociation", [](ieee80211_vap* v) { mgmt_deliver_disassoc_indication(v, kPeer, 8); }},
  };
  ieee80211_vap* vap = Station();
  ASSERT_NE(vap, nullptr);
  ieee80211_mlme_event_table table{};
  table.mlme_auth_request = LingerInMlmeSlot;
  table.mlme_deauth_indication = LingerInDeauthSlot;
  table.mlme_disassoc_indication = LingerInMlmeSlot;
  for (const VapDelivery& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    ASSERT_EQ(wlan_vap_register_mlme_event_handlers(vap, &g, &table), 0);
    OnThreads(2, [&](int role) {
      if (role == 0) {
        c.deliver(vap);
      } else {
        while (!g.entered) std::this_thread::yield();
        EXPECT_EQ(wlan_vap_unregister_mlme_event_handlers(vap, &g, &table), 0);
        g.unregistered = true;
      }
    });
    EXPECT_FALSE(g.returned_during_call);
  }
}

// The management code's frames handed to the vap's owner (a received frame, a management frame, a frame the access
// point forwards) against the owner letting go of the vap, as a port that goes does before its free: the let-go
// returns only after a hand-over under way, and the owner is never called with its handle emptied.
void LingerInOwnerSlot(void* arg, ...) {
  if (arg != nullptr) LingerInMlmeSlot(arg);
}
int LingerInOwnerMgmtSlot(void* arg, void*, ULONG, ULONG, void*) {
  LingerInOwnerSlot(arg);
  return 1;
}

TEST_F(VapThreads, LettingGoOfAVapReturnsOnlyAfterAFrameHandedToItsOwner) {
  const VapDelivery cases[] = {
      {"received frame", [](ieee80211_vap* v) { mgmt_os_receive_data(v, nullptr, 0, 0, nullptr); }},
      {"management frame", [](ieee80211_vap* v) { mgmt_os_receive_mgmt(v, nullptr, 0, 0, nullptr); }},
      {"forwarded frame", [](ieee80211_vap* v) { mgmt_os_forward_frame(v, nullptr); }},
  };
  ieee80211_os_event_table table{};
  table.os_receive_data = LingerInOwnerSlot;
  table.os_receive_mgmt = LingerInOwnerMgmtSlot;
  table.os_forward_frame = LingerInOwnerSlot;
  for (const VapDelivery& c : cases) {
    SCOPED_TRACE(c.name);
    ieee80211_vap* vap = Station();
    ASSERT_NE(vap, nullptr);
    Gate g;
    PVOID link = nullptr;
    wlan_vap_register_event_handlers(vap, &table);
    wlan_vap_set_os_handle(vap, &g);
    wlan_vap_set_os_link(vap, &link);
    OnThreads(2, [&](int role) {
      if (role == 0) {
        c.deliver(vap);
      } else {
        while (!g.entered) std::this_thread::yield();
        wlan_vap_let_go(ic, &link);
        g.unregistered = true;
      }
    });
    EXPECT_TRUE(g.entered);
    EXPECT_FALSE(g.returned_during_call);
    wlan_vap_delete(vap);
    ieee80211_vap_detach(vap);
    vk::kernel::Settle();
  }
  EXPECT_EQ(offload().live_vaps, 0u);
}

struct Watch {
  std::atomic<bool> registered{false};  // between the registration and the return of its removal
  std::atomic<long> calls{0};
  std::atomic<long> late{0};  // calls begun or still running after the removal returned
};

void Watched(ieee80211_vap*, ieee80211_vap_event*, void* arg) {
  auto* w = (Watch*)arg;
  if (!w->registered) ++w->late;
  ++w->calls;
  std::this_thread::yield();  // a little time inside the call
  if (!w->registered) ++w->late;
}

TEST_F(VapThreads, NoCallOfAHandlerAfterItsUnregistrationReturned) {
  ieee80211_vap* vap = Station();
  ASSERT_NE(vap, nullptr);
  Watch w;
  std::atomic<bool> stop{false};
  OnThreads(3, [&](int role) {
    if (role == 0) {
      for (int n = 0; n < 20000 || (w.calls < 1000 && n < 2000000); ++n) {
        w.registered = true;
        ASSERT_EQ(wlan_vap_register_event_handler(vap, Watched, &w), 0);
        ASSERT_EQ(wlan_vap_unregister_event_handler(vap, Watched, &w), 0);
        w.registered = false;
      }
      stop = true;
    } else {
      ieee80211_vap_event event{2};
      while (!stop) ieee80211_vap_deliver_event(vap, &event);
    }
  });
  EXPECT_GT(w.calls, 0);
  EXPECT_EQ(w.late, 0);
}

TEST_F(VapThreads, ConcurrentRegistrationsOfOnePairTakeOnePlace) {
  ieee80211_vap* vap = Station();
  ASSERT_NE(vap, nullptr);
  static const ieee80211_misc_event_table table = {};
  int arg = 0;
  std::atomic<long> doubled{0};
  std::barrier sync(2);
  OnThreads(2, [&](int role) {
    for (int round = 0; round < 4000; ++round) {
      sync.arrive_and_wait();
      wlan_vap_register_event_handler(vap, CountEvent, &arg);
      wlan_vap_register_misc_event_handlers(vap, &arg, &table);
      sync.arrive_and_wait();
      if (role != 0) continue;
      int handlers = 0, tables = 0;
      while (wlan_vap_unregister_event_handler(vap, CountEvent, &arg) == 0) ++handlers;
      while (wlan_vap_unregister_misc_event_handlers(vap, &arg, &table) == 0) ++tables;
      if (handlers != 1 || tables != 1) ++doubled;
    }
  });
  EXPECT_EQ(doubled, 0);
}

// Two tables that each check the argument they are called with.
struct Pair {
  std::atomic<long> calls{0};
  std::atomic<long> mismatched{0};
};
Pair g_first, g_second;
void FirstDeauth(void* arg, const UCHAR*, USHORT, ULONG) {
  ++g_first.calls;
  if (arg != &g_first) ++g_first.mismatched;
}
void SecondDeauth(void* arg, const UCHAR*, USHORT, ULONG) {
  ++g_second.calls;
  if (arg != &g_second) ++g_second.mismatched;
}

TEST_F(VapThreads, OwnDeliveriesCallEachTableWithItsOwnArgument) {
  ieee80211_vap* vap = Station();
  ASSERT_NE(vap, nullptr);
  ieee80211_mlme_event_table first{}, second{};
  first.mlme_deauth_indication = FirstDeauth;
  second.mlme_deauth_indication = SecondDeauth;
  g_first.calls = g_first.mismatched = g_second.calls = g_second.mismatched = 0;
  std::atomic<bool> stop{false};
  OnThreads(2, [&](int role) {
    if (role == 0) {
      // The first place changes hands between the two tables.
      for (int n = 0; n < 20000 || (g_first.calls + g_second.calls < 1000 && n < 2000000); ++n) {
        wlan_vap_register_mlme_event_handlers(vap, &g_first, &first);
        wlan_vap_unregister_mlme_event_handlers(vap, &g_first, &first);
        wlan_vap_register_mlme_event_handlers(vap, &g_second, &second);
        wlan_vap_unregister_mlme_event_handlers(vap, &g_second, &second);
      }
      stop = true;
    } else {
      const UCHAR mac[6] = {2, 0, 0, 0, 0, 1};
      while (!stop) ieee80211_deliver_deauth_indication(vap, mac);
    }
  });
  EXPECT_GT(g_first.calls + g_second.calls, 0);
  EXPECT_EQ(g_first.mismatched, 0);
  EXPECT_EQ(g_second.mismatched, 0);
}

// An owner letting go of a vap while a change of the vap's state is being told to it (the telling began before the
// owner linked itself to the vap): the let-go returns only once that telling is over, as the owner goes right after.
struct HeldTelling {
  PVOID owner = nullptr;
  KEVENT entered{}, go{};
};
void HoldOwnersTelling(PVOID arg, ieee80211_radio*, PVOID os_handle, ULONG) {
  auto* h = (HeldTelling*)arg;
  if (os_handle != h->owner) return;
  KeSetEvent(&h->entered, 0, FALSE);
  KeWaitForSingleObject(&h->go, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(VapThreads, LettingGoWaitsForATellingThatBeganBeforeTheLink) {
  ieee80211_vap* vap = Station();
  ASSERT_NE(vap, nullptr);
  int owner = 0;
  wlan_vap_set_os_handle(vap, &owner);
  static const ieee80211_vap_event_table table = {HoldOwnersTelling};
  HeldTelling held;
  held.owner = &owner;
  KeInitializeEvent(&held.entered, NotificationEvent, FALSE);
  KeInitializeEvent(&held.go, NotificationEvent, FALSE);
  ASSERT_EQ(wlan_device_register_event_table(ic, &held, &table), STATUS_SUCCESS);

  vk::kernel::Thread telling([&] { ieee80211_deliver_vap_os_event(vap, IEEE80211_VAP_EVENT_STATE_CHANGED); });
  vk::kernel::Settle();
  ASSERT_NE(KeReadStateEvent(&held.entered), 0);
  PVOID link = nullptr;
  wlan_vap_set_os_link(vap, &link);
  std::atomic<bool> let_go{false};
  vk::kernel::Thread leaving([&] {
    wlan_vap_let_go(ic, &link);
    let_go = true;
  });
  vk::kernel::Settle();
  EXPECT_FALSE(let_go.load());  // the owner is still being told of the vap
  KeSetEvent(&held.go, 0, FALSE);
  {
    vk::kernel::ExternalWaitScope wait;
    telling.join();
    leaving.join();
  }
  EXPECT_TRUE(let_go.load());
  EXPECT_EQ(link, nullptr);
  EXPECT_EQ(vap->iv_os_handle, nullptr);
  EXPECT_EQ(wlan_device_unregister_event_table(ic, &held, &table), STATUS_SUCCESS);
  wlan_vap_delete(vap);
  ieee80211_vap_detach(vap);
  vk::kernel::Settle();
  EXPECT_EQ(offload().live_vaps, 0u);
}

}  // namespace
}  // namespace core80211_test
