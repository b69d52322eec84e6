// Real ports for tests: a port record of the given type made by the port base (its role's record and vap included)
// and put into a slot of the adapter's list, as the create-port task and the operation-mode change leave it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/seam_recorder.h"
#include "platform/kernel/sim_control.h"
#include "ports/nic_accessors.h"
#include "ports/port_services.h"
#include "platform/ndis/sim_ndis.h"
#include "sim/host/platform_peer.h"
#include "sim/host/wdi_peer.h"
#include "wdi/wdi_services.h"

namespace vk::ports_test {

// A locally administered address per slot, so that no two ports share one.
inline void SlotAddress(ULONG slot, UCHAR out[6]) {
  const UCHAR a[6] = {0x02, 0x0A, 0x31, 0x00, 0x00, (UCHAR)(0x40 + slot)};
  for (int i = 0; i < 6; i++) out[i] = a[i];
}

inline PMP_PORT AddPort(PADAPTER adapter, ULONG slot, ULONG type = EXTSTA_PORT) {
  UCHAR mac[6];
  SlotAddress(slot, mac);
  PMP_PORT port = nullptr;
  EXPECT_EQ(Port11AllocatePort(adapter, type, mac, &port), NDIS_STATUS_SUCCESS);
  if (port == nullptr) return nullptr;
  EXPECT_EQ(Port11InitializePort(port), NDIS_STATUS_SUCCESS);
  port->PortNumber = slot;
  port->PortIndex = slot;
  adapter->PortList[slot] = port;
  adapter->NumberOfPorts++;
  return port;
}

// Takes the port out of its slot and frees it, as the delete-port task does.
inline void RemovePort(PADAPTER adapter, PMP_PORT port) {
  Port11TerminatePort(port);
  MpRemovePortFromList(adapter, port);
  Port11FreePortByType(port);
}

// Whether the driver's trace or debug output holds the fragment.
inline bool Logged(vk::host::PlatformPeer& peer, const std::string& fragment) {
  for (const auto& l : peer.TraceLines())
    if (l.find(fragment) != std::string::npos) return true;
  return vk::kernel::DebugOutputContains(fragment);
}

// An adapter the platform loaded, allocated and opened against the simulated world; on teardown it is closed and
// freed with no leak reported and no port record left.
class OpenedAdapter : public ::testing::Test {
 protected:
  explicit OpenedAdapter(vk::host::PeerOptions options = vk::host::PeerOptions()) : peer_(options) {}
  void SetUp() override {
    ASSERT_EQ(peer_.Load(), STATUS_SUCCESS);
    ASSERT_EQ(peer_.AllocateAdapter(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer_.OpenAdapter(), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    peer_.CloseAdapter();
    peer_.FreeAdapter();
    peer_.Unload();
    EXPECT_FALSE(Logged(peer_, "LEAK"));
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_PORT_TAG), 0u);
  }
  PADAPTER Adapter() { return (PADAPTER)peer_.AdapterContext(); }
  // What the capability builders leave in the adapter: the default station, device and interface addresses.
  void PreallocateAddresses() {
    PADAPTER a = Adapter();
    PNIC nic = (PNIC)a->pNic;
    ASSERT_EQ(Hw11AllocateMacAddr(nic, a->DefaultStationMacAddress), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Hw11AllocateMacAddr(nic, a->DeviceMacAddress), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Hw11AllocateMacAddr(nic, a->InterfaceMacAddress[0]), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Hw11AllocateMacAddr(nic, a->InterfaceMacAddress[1]), NDIS_STATUS_SUCCESS);
  }
  // The platform's WDI side of the adapter: it sends WDI messages and sees the indications.
  std::unique_ptr<vk::host::WdiPeer> MakeWdiPeer() {
    auto reg = vk::ndis::CurrentRegistration();
    return std::make_unique<vk::host::WdiPeer>(peer_.AdapterContext(), reg->miniport.OidRequestHandler,
                                               reg->miniport.DirectOidRequestHandler);
  }
  vk::host::PlatformPeer peer_;
};

}  // namespace vk::ports_test
