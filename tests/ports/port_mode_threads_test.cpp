// The operation-mode change of a port (station to Wi-Fi Direct device and back) on one thread while the platform's
// port tasks arrive on another and a third looks ports up: the change and the tasks exclude each other under the
// adapter's port-configuration mutex, and a lookup holding the port list's read lock always finds the attached
// records pointing at the port in the slot. Run under ThreadSanitizer with the threaded suites.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/wdi/wdi_messages.h"
#include "ports/port_services.h"
#include "tests/ports/port_fixture.h"
#include "wdi/wdi_control.h"

namespace {

constexpr int kChanges = 12;

// On the host's clock: the lookups spin without kernel waits, so that nothing but the port list's lock orders them
// against the change (a kernel wait would order every thread through the simulated scheduler).
vk::host::PeerOptions RealClock() {
  vk::host::PeerOptions o;
  o.clock = vk::kernel::ClockMode::Real;
  return o;
}

class PortModeThreads : public vk::ports_test::WdiAdapter {
 protected:
  PortModeThreads() : WdiAdapter(RealClock()) {}
  // A vdev for each of the ports that can exist at once.
  void Configure() override {
    vk::kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"VapNumber", 5);
  }
};

TEST_F(PortModeThreads, ModeChangesRacePortTasksAndLookups) {
  PADAPTER a = Adapter();
  // Port 0 is the station the platform creates first; the changing port sits in slot 1.
  WDI_CREATE_PORT_PARAMETERS create{};
  create.OperationModeMask = 0x1;
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create).status, NDIS_STATUS_SUCCESS);
  ASSERT_NE(a->PortList[0], nullptr);
  PMP_PORT changing = vk::ports_test::AddPort(a, 1);
  ASSERT_NE(changing, nullptr);
  MP_PORT_ATTACHED_OBJECT first{nullptr, changing}, second{nullptr, changing};
  first.Next = &second;
  changing->AttachedObjects = &first;

  std::atomic<bool> done{false};
  std::atomic<int> changes{0}, mismatches{0}, lookups{0};
  vk::kernel::Thread modes([&] {
    PMP_PORT port = changing;
    for (int i = 0; i < kChanges; i++) {
      const ULONG mode = (i % 2 == 0) ? WDI_OPERATION_MODE_P2P_DEVICE : WDI_OPERATION_MODE_STA;
      PMP_PORT created = nullptr;
      if (Port11SetCurrentOperationMode(port, &created, mode) != NDIS_STATUS_SUCCESS || created == nullptr) break;
      port = created;
      changes++;
    }
    done = true;
  });
  vk::kernel::Thread reader([&] {
    while (!done) {
      LOCK_STATE_EX state;
      NdisAcquireRWLockRead(a->PortListLock, &state, 0);
      PMP_PORT p = (PMP_PORT)a->PortList[1];
      if (p != nullptr) {
        if (first.Port != p || second.Port != p || (p->PortType != EXTSTA_PORT && p->PortType != WFDDEV_PORT))
          mismatches++;
        lookups++;
      }
      NdisReleaseRWLock(a->PortListLock, &state);
      (void)Port11FindWfdDevPort(a);
      std::this_thread::yield();
    }
  });
  // The platform's create-port and delete-port tasks meanwhile: a port asked for in the Wi-Fi Direct client mode
  // (made as a station port on the first interface address, which the adapter lends) comes and goes in a free slot.
  // Without the port-configuration mutex around the change, a create meets slot 1 empty mid-change and takes it.
  int created = 0;
  while (!done) {
    WDI_CREATE_PORT_PARAMETERS second_station{};
    second_station.OperationModeMask = 0x10;  // Wi-Fi Direct client: interface address 0
    if (wdi_->SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &second_station).status != NDIS_STATUS_SUCCESS) break;
    USHORT number = 0xFFFF;
    for (USHORT s = 2; s < MP_MAX_PORTS; s++)
      if (a->PortList[s] != nullptr) number = s;
    // (A failed check ends the loop: the other threads are joined before the test returns.)
    EXPECT_NE(number, 0xFFFF) << vk::ports_test::LinesWith(peer_, "portlist");
    if (number == 0xFFFF) break;
    WDI_DELETE_PORT_PARAMETERS del{0, number};
    const NDIS_STATUS deleted = wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del).status;
    EXPECT_EQ(deleted, NDIS_STATUS_SUCCESS);
    if (deleted != NDIS_STATUS_SUCCESS) break;
    created++;
  }
  modes.join();
  reader.join();
  EXPECT_EQ(changes.load(), kChanges) << vk::ports_test::LinesWith(peer_, "Failed");
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(created, 0);
  PMP_PORT last = (PMP_PORT)a->PortList[1];
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->PortType, EXTSTA_PORT);
  EXPECT_EQ(first.Port, last);
  EXPECT_EQ(a->NumberOfPorts, 2u);
  last->AttachedObjects = nullptr;
  vk::ports_test::RemovePort(a, last);
}

}  // namespace
