// Fixture of the P2P device tests: a radio attached with P2P on the recording radio (recording_radio.h): a recording
// scan API whose events the tests deliver, and a radio that records the management frames it is handed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter.h"
#include "core/os_services.h"
#include "core/tracked_memory.h"
#include "platform/kernel/sim_control.h"
#include "tests/umac/core/core80211_fixture.h"
#include "tests/umac/core/mgmt_standin.h"
#include "tests/umac/p2p/device/recording_radio.h"
#include "umac/core/node.h"
#include "umac/p2p/p2p_device.h"

namespace p2pdev {

struct Recorded {
  ieee80211_p2p_event ev;
  Bytes desc;  // SRV_DESC_UPDATE: the attribute's octets
};

class P2pDeviceTest : public core80211_test::Core80211Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The device, or null.
  ieee80211_p2p* Create(const wlan_p2p_create_params* params = nullptr);
  // A scan event of the given kind handed to the registered handler, then the queue's work item run.
  void Event(ULONG type, ULONG reason, ULONG scan_id, ULONG requestor);
  // The same report without settling the world: usable from the machine's own thread.
  void ReportScan(ULONG type, ULONG reason, ULONG scan_id, ULONG requestor);
  void Ours(ULONG type, ULONG reason = IEEE80211_REASON_COMPLETED) {
    Event(type, reason, p2p->scan_id, p2p->scan_requestor);
  }
  // A frame received by the device's vap (data starts with the 802.11 header); the filter's result.
  int Receive(const Bytes& frame, uint32_t freq, int not_active = 0);
  static void Handler(void* arg, const ieee80211_p2p_event* ev);
  int Count(uint32_t type) const;

  ieee80211_p2p* p2p = nullptr;
  std::vector<Recorded> events;

 private:
  // The adapter behind the radio's OS device (the device's queue runs on a work item).
  RadioAdapter adapter_;
};

// Frame helpers.
Bytes Header(uint8_t fc0, const uint8_t* da, const uint8_t* sa, const uint8_t* bssid, uint16_t seq = 0x10,
             uint8_t fc1 = 0);
Bytes Elem(uint8_t id, const Bytes& body);
Bytes P2pIe(const Bytes& attrs);
Bytes WpsIe(const Bytes& attrs);
Bytes Attr(uint8_t id, const Bytes& body);
Bytes Cat(std::initializer_list<Bytes> parts);
// A P2P probe request: wildcard SSID, the given rates, a P2P element with a capability (and any extra attributes).
Bytes ProbeRequest(const uint8_t* sa, const Bytes& rates, const Bytes& extra_attrs = {}, const Bytes& ssid = {},
                   const Bytes& extra_ies = {});

extern const uint8_t kBroadcast[6];
extern const uint8_t kPeer[6];

// A thread of the test taking part in simulated time from its start; Join waits for its end.
class TestThread {
 public:
  explicit TestThread(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          body();
          done_.store(true);
        }) {}
  ~TestThread() { Join(); }
  void Join() {
    if (!thread_.joinable()) return;
    const vk::kernel::ExternalWaitScope wait;
    thread_.join();
  }
  bool Done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  vk::kernel::Thread thread_;
};

// A handler that holds the thread calling it: counts the call, says it is inside, and goes on at the release.
struct HandlerGate {
  KEVENT inside, release;
  std::atomic<int> calls{0};
  void Reset() {
    KeInitializeEvent(&inside, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    calls = 0;
  }
  void Hold() {
    calls.fetch_add(1);
    KeSetEvent(&inside, 0, FALSE);
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
  }
};

// A filter that a handler of the object holds on its thread (through `gate`), and the object's deletion on another
// thread: the deletion waits until the filter is done with it.
inline void ExpectDeletionWaitsForTheFilter(HandlerGate* gate, std::function<void()> filter,
                                            std::function<void()> remove) {
  TestThread rx(std::move(filter));
  vk::kernel::Settle();
  if (KeReadStateEvent(&gate->inside) == 0) {
    ADD_FAILURE() << "the filter is not inside the handler";
    KeSetEvent(&gate->release, 0, FALSE);
    return;
  }
  TestThread port(std::move(remove));
  vk::kernel::Settle();
  EXPECT_FALSE(port.Done()) << "the deletion went on while the filter used the object";
  KeSetEvent(&gate->release, 0, FALSE);
  rx.Join();
  port.Join();
  vk::kernel::Settle();
}

}  // namespace p2pdev
