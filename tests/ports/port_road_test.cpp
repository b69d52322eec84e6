// The port road on an adapter the platform opened against the simulated world: the close and open tasks, then the
// create-port task makes the station port with its vap and the firmware's vdev and answers with the address and port
// number, and the delete-port task undoes all three; the edge cases of the port tasks (addresses lent and given back, refusals, the
// disconnect and reset tasks).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/nic_accessors.h"
#include "ports/port_services.h"
#include "offload/ol_softc.h"
#include "ports/sta_nlo.h"
#include "ports/station.h"
#include "sim/host/platform_peer.h"
#include "sim/host/wdi_peer.h"
#include "sim/firmware/wmi_firmware.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"
#include "tests/ports/port_fixture.h"
#include "wdi/wdi_control.h"
#include "wdi/scan_requests.h"
#include "wdi/oid_entry.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "core/miniport_handlers.h"
#include "wdi/wdi_port_tasks.h"

namespace {

using vk::host::PlatformPeer;
using vk::host::WdiAnswer;
using vk::host::WdiPeer;
namespace kernel = vk::kernel;
using vk::ports_test::Logged;

class PortRoad : public vk::ports_test::WdiAdapter {
 protected:
  // Five ports, each with its firmware vdev.
  void Configure() override { kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"VapNumber", 5); }
  // The simulated firmware's vdevs once the host's commands have reached it.
  std::map<uint32_t, vk::firmware::WmiVdev> FirmwareVdevs() {
    peer_.world().chip().Flush();
    kernel::Settle();
    return peer_.world().wmi().Vdevs();
  }
  ieee80211_radio* Radio() { return (ieee80211_radio*)Hw11GetScn((PNIC)Adapter()->pNic); }
  ULONG VapCount() {
    ULONG n = 0;
    for (ieee80211_vap* v = Radio()->ic_vap_list.tqh_first; v != nullptr; v = v->iv_next) n++;
    return n;
  }
  WdiAnswer CreatePort(ULONG mask) {
    WDI_CREATE_PORT_PARAMETERS create{};
    create.OperationModeMask = mask;
    return wdi_->SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create);
  }
  WdiAnswer DeletePort(USHORT number) {
    WDI_DELETE_PORT_PARAMETERS del{0, number};
    return wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
  }
  // The last indication, when it has the code.
  std::optional<vk::host::WdiIndicationSeen> Last(ULONG code) {
    const auto seen = wdi_->Indications();
    if (seen.empty() || seen.back().code != code) return std::nullopt;
    return seen.back();
  }
  WDI_CREATE_PORT_COMPLETE_PARAMETERS CreateComplete() {
    WDI_CREATE_PORT_COMPLETE_PARAMETERS c{};
    const auto seen = Last(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE);
    EXPECT_TRUE(seen.has_value());
    if (!seen) return c;
    EXPECT_EQ(WdiParseMessage(WDI_MSG_INDICATION_CREATE_PORT_COMPLETE, (ULONG)seen->body.size(), seen->body.data(),
                              &vk::host::WdiPeerAllocator, &c),
              NDIS_STATUS_SUCCESS);
    return c;
  }
  size_t Count(ULONG code) {
    size_t n = 0;
    for (const auto& i : wdi_->Indications()) n += i.code == code;
    return n;
  }

};

TEST_F(PortRoad, CreatePortMakesTheStationPortAndItsVapAndDeletePortUndoesBoth) {
  PADAPTER a = Adapter();
  WdiAnswer created = CreatePort(0x1);
  ASSERT_EQ(created.status, NDIS_STATUS_SUCCESS);
  WDI_CREATE_PORT_COMPLETE_PARAMETERS complete = CreateComplete();
  EXPECT_EQ(complete.PortNumber, 0u);
  EXPECT_EQ(std::memcmp(complete.MacAddress, a->DefaultStationMacAddress, 6), 0);
  EXPECT_EQ(Last(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE)->header.TransactionId,
            created.header.TransactionId);
  PMP_PORT port = (PMP_PORT)a->PortList[0];
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->PortType, EXTSTA_PORT);
  EXPECT_EQ(port->PortNumber, 0u);
  EXPECT_EQ(port->PortState, MP_PORT_STATE_INIT);
  EXPECT_EQ(port->Flags & MP_PORT_FLAG_PAUSED, 0) << "restarted";
  ASSERT_NE(port->Vap, nullptr);
  EXPECT_EQ(port->Vap->iv_opmode, (ULONG)IEEE80211_M_STA);
  EXPECT_EQ(port->Vap->iv_os_handle, port);
  EXPECT_EQ(std::memcmp(port->Vap->iv_myaddr, a->DefaultStationMacAddress, 6), 0);
  EXPECT_EQ(std::memcmp(port->HardwareMacAddress, a->DefaultStationMacAddress, 6), 0);
  EXPECT_EQ(VapCount(), 1u);
  auto vdevs = FirmwareVdevs();
  ASSERT_EQ(vdevs.size(), 1u) << "the vap came with its firmware vdev";
  EXPECT_EQ(vdevs.begin()->second.type, 2u) << "a station vdev";
  EXPECT_EQ(std::memcmp(vdevs.begin()->second.mac, a->DefaultStationMacAddress, 6), 0);
  EXPECT_NE(port->ScanRequestorId, 0) << "the port took a requestor id of the radio's scanner";

  ASSERT_EQ(DeletePort(0).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Last(NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE).has_value());
  EXPECT_EQ(a->PortList[0], nullptr);
  EXPECT_EQ(a->NumberOfPorts, 0u);
  EXPECT_EQ(VapCount(), 0u);
  EXPECT_TRUE(FirmwareVdevs().empty()) << "the vdev went with the vap";
  EXPECT_TRUE(Logged(peer_, "StaResetRoamingSequence: Port=")) << "the station's connection was reset";
  // The vap's end reached the port through the radio-level event table (the port had left the list: no number).
  EXPECT_TRUE(Logged(peer_, "Mp11VapEvent: Port=0xffff, waitEvent=3, vapEvent=3"));
  EXPECT_TRUE(Logged(peer_, "Port11DeleteVap: Port65535 Event triggered."));
}

// The open and close tasks bring the control path up and down, each answered with its header alone; an open on an
// open adapter fails and sends nothing.
TEST(PortTasks, OpenAndCloseTasksAnswerWithTheirCompletion) {
  PlatformPeer peer;
  ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  auto reg = vk::ndis::CurrentRegistration();
  {
    WdiPeer wdi(peer.AdapterContext(), reg->miniport.OidRequestHandler, reg->miniport.DirectOidRequestHandler);
    WdiAnswer open = wdi.Send(OID_WDI_TASK_OPEN, 0xFFFF);
    ASSERT_EQ(open.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(wdi.Indications().size(), 1u);
    EXPECT_EQ(wdi.Indications()[0].code, NDIS_STATUS_WDI_INDICATION_OPEN_COMPLETE);
    EXPECT_EQ(wdi.Indications()[0].header.TransactionId, open.header.TransactionId);
    EXPECT_EQ(wdi.Indications()[0].header.Status, 0);
    EXPECT_TRUE(wdi.Indications()[0].body.empty());
    EXPECT_EQ(((PADAPTER)peer.AdapterContext())->ControlPathState, MP_CONTROL_PATH_OPEN);
    EXPECT_EQ(wdi.Send(OID_WDI_TASK_OPEN, 0xFFFF).status, NDIS_STATUS_FAILURE) << "an open adapter is not opened twice";
    EXPECT_EQ(wdi.Indications().size(), 1u);
    WdiAnswer close = wdi.Send(OID_WDI_TASK_CLOSE, 0xFFFF);
    ASSERT_EQ(close.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(wdi.Indications().size(), 2u);
    EXPECT_EQ(wdi.Indications()[1].code, NDIS_STATUS_WDI_INDICATION_CLOSE_COMPLETE);
    EXPECT_EQ(wdi.Indications()[1].header.TransactionId, close.header.TransactionId);
    EXPECT_EQ(((PADAPTER)peer.AdapterContext())->ControlPathState, MP_CONTROL_PATH_CLOSED);
    EXPECT_TRUE(wdi.Problems().empty());
  }
  peer.FreeAdapter();
  peer.Unload();
  EXPECT_FALSE(Logged(peer, "LEAK"));
}

TEST_F(PortRoad, AddressesAreLentAndGivenBackByTheModeMask) {
  PADAPTER a = Adapter();
  // The very first port must be a station.
  EXPECT_EQ(CreatePort(0x8).status, NDIS_STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(a->NumberOfPorts, 0u);
  EXPECT_TRUE(Logged(peer_, "First port being created is not STA!"));
  ASSERT_EQ(CreatePort(0x1).status, NDIS_STATUS_SUCCESS);
  // A second station port takes a fresh address from the NIC layer, not the default station address.
  ASSERT_EQ(CreatePort(0x1).status, NDIS_STATUS_SUCCESS);
  WDI_CREATE_PORT_COMPLETE_PARAMETERS second = CreateComplete();
  EXPECT_EQ(second.PortNumber, 1u);
  EXPECT_NE(std::memcmp(second.MacAddress, a->DefaultStationMacAddress, 6), 0);
  // The device port takes the device address; a second one is refused, also before the operation-mode change
  // (the create task makes a station port, which holds the device address until the change makes it the device).
  ASSERT_EQ(CreatePort(0x8).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(CreateComplete().MacAddress, a->DeviceMacAddress, 6), 0);
  EXPECT_EQ(CreatePort(0x8).status, NDIS_STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(a->NumberOfPorts, 3u);
  // Both interface addresses are lent in turn; a third interface-address port finds none.
  ASSERT_EQ(CreatePort(0x10).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(CreateComplete().MacAddress, a->InterfaceMacAddress[0], 6), 0);
  EXPECT_EQ(a->InterfaceAddressInUse, 0x1);
  ASSERT_EQ(CreatePort(0x20).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(CreateComplete().MacAddress, a->InterfaceMacAddress[1], 6), 0);
  EXPECT_EQ(a->InterfaceAddressInUse, 0x3);
  // Five ports: the next create is refused whatever it asks for.
  EXPECT_EQ(CreatePort(0x10).status, NDIS_STATUS_NOT_SUPPORTED);
  // Deleting the port of interface address 1 makes it the next one lent.
  ASSERT_EQ(DeletePort(4).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->InterfaceAddressInUse, 0x1);
  ASSERT_EQ(DeletePort(3).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(CreatePort(0x10).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(CreateComplete().MacAddress, a->InterfaceMacAddress[0], 6), 0);
  ASSERT_EQ(CreatePort(0x20).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CreatePort(0x20).status, NDIS_STATUS_NOT_SUPPORTED);
  ASSERT_EQ(DeletePort(1).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CreatePort(0x10).status, NDIS_STATUS_FAILURE) << "both interface addresses are lent";
  // A port number without a port is refused without a completion.
  const size_t completions = Count(NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE);
  EXPECT_EQ(DeletePort(7).status, NDIS_STATUS_INVALID_PORT);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE), completions);
}

// Ports come and go many times over: every address goes back where it came from, so each round makes the same ports
// on the same addresses, and the first port of a round again gets the default station address.
TEST_F(PortRoad, RepeatedCreateAndDeleteReturnsEveryAddress) {
  PADAPTER a = Adapter();
  const auto* ol = (ol_cvn_softc*)Radio();
  const ULONG masks = ol->vap_mac_mask;
  const ULONG masks_in_use = a->InterfaceAddressInUse;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    for (ULONG mask : {0x1u, 0x1u, 0x8u, 0x10u, 0x20u}) ASSERT_EQ(CreatePort(mask).status, NDIS_STATUS_SUCCESS) << mask;
    EXPECT_EQ(a->NumberOfPorts, 5u);
    EXPECT_EQ(CreatePort(0x1).status, NDIS_STATUS_NOT_SUPPORTED);
    // Deleted in an order that leaves the default station's port for last.
    for (USHORT number : {1, 3, 2, 4, 0}) ASSERT_EQ(DeletePort(number).status, NDIS_STATUS_SUCCESS) << number;
    EXPECT_EQ(a->NumberOfPorts, 0u);
    EXPECT_EQ(VapCount(), 0u);
    EXPECT_EQ(ol->vap_mac_mask, masks);
    EXPECT_EQ(a->InterfaceAddressInUse, masks_in_use);
  }
}

// The NIC layer's fresh addresses run out with the radio's listed ones (four of five are lent by the capability
// builders): a create-port asking for one more is refused and takes nothing, so the station port holding the last
// one keeps it through a type change and back.
TEST_F(PortRoad, FreshAddressesRunOutWithoutTakingAnotherPortsAddress) {
  PADAPTER a = Adapter();
  ASSERT_EQ(CreatePort(0x1).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(CreatePort(0x1).status, NDIS_STATUS_SUCCESS);
  const WDI_CREATE_PORT_COMPLETE_PARAMETERS last = CreateComplete();
  const WdiAnswer refused = CreatePort(0x1);
  EXPECT_EQ(refused.status, NDIS_STATUS_RESOURCES);
  EXPECT_TRUE(Logged(peer_, "Failed to pre-allocate MAC Address."));
  if (refused.status == NDIS_STATUS_SUCCESS) {
    const WDI_CREATE_PORT_COMPLETE_PARAMETERS extra = CreateComplete();
    EXPECT_NE(std::memcmp(extra.MacAddress, last.MacAddress, 6), 0) << "two ports on one address";
    EXPECT_EQ(DeletePort(extra.PortNumber).status, NDIS_STATUS_SUCCESS);
  }
  EXPECT_EQ(a->NumberOfPorts, 2u);
  PMP_PORT port = (PMP_PORT)a->PortList[last.PortNumber];
  ASSERT_NE(port, nullptr);
  for (ULONG mode : {WDI_OPERATION_MODE_P2P_DEVICE, WDI_OPERATION_MODE_STA}) {
    PMP_PORT created = nullptr;
    ASSERT_EQ(Port11SetCurrentOperationMode(port, &created, mode), NDIS_STATUS_SUCCESS) << mode;
    ASSERT_NE(created, nullptr);
    port = created;
    ASSERT_NE(port->Vap, nullptr);
    EXPECT_EQ(std::memcmp(wlan_vap_get_macaddr(port->Vap), last.MacAddress, 6), 0);
  }
  EXPECT_EQ(DeletePort(last.PortNumber).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CreatePort(0x1).status, NDIS_STATUS_SUCCESS) << "the address came back";
}

TEST_F(PortRoad, AFailedAllocationGivesTheInterfaceAddressBack) {
  PADAPTER a = Adapter();
  ASSERT_EQ(CreatePort(0x1).status, NDIS_STATUS_SUCCESS);
  kernel::FailPoolAllocations(1, MP_PORT_TAG);  // the station's record
  EXPECT_EQ(CreatePort(0x10).status, NDIS_STATUS_RESOURCES);
  kernel::ClearPoolFailures();
  EXPECT_EQ(a->InterfaceAddressInUse, 0) << "interface address 0 went back";
  EXPECT_EQ(a->NumberOfPorts, 1u);
  EXPECT_TRUE(Logged(peer_, "Failed to allocate a new port"));
}

// A port that never reached a slot has no bit in the adapter's per-port masks: freeing it after a failed
// initialisation leaves the bits of the listed ports (slot 0 among them) as they were.
TEST_F(PortRoad, AFailedCreateLeavesTheListedPortsMaskBitsAlone) {
  PADAPTER a = Adapter();
  ASSERT_EQ(CreatePort(0x1).status, NDIS_STATUS_SUCCESS);
  a->PromiscuousPortMask = 0x1;
  a->AllMulticastPortMask = 0x1;
  kernel::FailPoolAllocations(1, STA_NLO_TAG);  // the station's network-list-offload context
  EXPECT_EQ(CreatePort(0x10).status, NDIS_STATUS_RESOURCES);
  kernel::ClearPoolFailures();
  EXPECT_EQ(a->NumberOfPorts, 1u);
  EXPECT_EQ(a->InterfaceAddressInUse, 0);
  EXPECT_EQ(a->PromiscuousPortMask, 0x1u);
  EXPECT_EQ(a->AllMulticastPortMask, 0x1u);
  // The listed port's own bits go with it.
  ASSERT_EQ(DeletePort(0).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->PromiscuousPortMask, 0u);
  EXPECT_EQ(a->AllMulticastPortMask, 0u);
}

// A close task that finds ports still listed ends them before the control path goes: their vaps go with the radio,
// and a port left behind would reach its freed vap when the adapter is closed.
TEST_F(PortRoad, ACloseTaskEndsThePortsStillListed) {
  PADAPTER a = Adapter();
  ASSERT_EQ(CreatePort(0x1).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(CreatePort(0x10).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_CLOSE, 0xFFFF).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->NumberOfPorts, 0u);
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) EXPECT_EQ(a->PortList[i], nullptr) << i;
  EXPECT_EQ(a->InterfaceAddressInUse, 0) << "the interface address went back";
  EXPECT_EQ(a->ControlPathState, MP_CONTROL_PATH_CLOSED);
}

// A radio with room for one vap: the second create-port finds no vap for its port, refuses, and leaves nothing behind
// (no record, no vdev, the lent address back); once the first port is gone the next one is made on the same room.
class OneVapPortRoad : public PortRoad {
 protected:
  void Configure() override { kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"VapNumber", 1); }
};

TEST_F(OneVapPortRoad, APortWithoutRoomForItsVapIsRefusedAndLeavesNothing) {
  PADAPTER a = Adapter();
  ASSERT_EQ(CreatePort(0x1).status, NDIS_STATUS_SUCCESS);
  for (int round = 0; round < 3; round++) {
    EXPECT_NE(CreatePort(0x10).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->NumberOfPorts, 1u);
    EXPECT_EQ(a->InterfaceAddressInUse, 0);
    EXPECT_EQ(VapCount(), 1u);
  }
  EXPECT_EQ(FirmwareVdevs().size(), 1u);
  ASSERT_EQ(DeletePort(0).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(CreatePort(0x1).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(FirmwareVdevs().size(), 1u);
}

TEST_F(PortRoad, DisconnectAndResetTasks) {
  PADAPTER a = Adapter();
  ASSERT_EQ(CreatePort(0x1).status, NDIS_STATUS_SUCCESS);
  // Disconnect of a station that never connected: refused at once, nothing to complete later.
  WDI_DISCONNECT_PARAMETERS disconnect{0x2, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}, 8};
  const size_t cancels = vk::ports_test::TimesLogged(peer_, "Port11CancelScan: Port=0 ");
  WdiAnswer d = wdi_->SendMessage(OID_WDI_TASK_DISCONNECT, 0, &disconnect);
  EXPECT_EQ(d.status, NDIS_STATUS_INVALID_DEVICE_STATE);
  EXPECT_FALSE(Last(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE).has_value());
  EXPECT_FALSE(wdi_->TaskOutstanding());
  PMP_PORT port = (PMP_PORT)a->PortList[0];
  EXPECT_EQ(StaFromPort(port)->DisconnectReason, 8u);
  EXPECT_EQ(vk::ports_test::TimesLogged(peer_, "Port11CancelScan: Port=0 "), cancels);
  // A port number without a port.
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_DISCONNECT, 3, &disconnect).status, NDIS_STATUS_INVALID_PORT);

  // The dot11 reset keeps its request in the port and queues the reset work item, whose end answers the task.
  WDI_DOT11_RESET_PARAMETERS reset{0x2, 1, {}};
  std::memcpy(reset.MacAddress, port->CurrentMacAddress, 6);
  WdiAnswer r = wdi_->SendMessage(OID_WDI_TASK_DOT11_RESET, 0, &reset);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(port->ResetRequest.ResetType, MP_DOT11_RESET_TYPE_PHY_AND_MAC);
  EXPECT_EQ(port->ResetRequest.SetDefaultMib, 1);
  // (the work item may already be resetting the port's own address: compare with what was sent)
  EXPECT_EQ(std::memcmp(port->ResetRequest.MacAddress, reset.MacAddress, 6), 0);
  EXPECT_EQ(port->ResetHeader.TransactionId, r.header.TransactionId);
  kernel::Settle();
  ASSERT_TRUE(Last(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE).has_value());
  EXPECT_EQ(Last(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE)->header.TransactionId, r.header.TransactionId);
  EXPECT_TRUE(Logged(peer_, "MpDot11ResetWorkItem: Port=0 Reset completed asynchronously with status 0"));
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_DOT11_RESET));

  // A reset on a port without a vap queues nothing and still answers 0 (the platform ends the task itself).
  const size_t answered = wdi_->Indications().size();
  ieee80211_vap* vap = port->Vap;
  port->Vap = nullptr;
  WdiAnswer noVap = wdi_->SendMessage(OID_WDI_TASK_DOT11_RESET, 0, &reset);
  EXPECT_EQ(noVap.status, NDIS_STATUS_SUCCESS);
  kernel::Settle();
  EXPECT_EQ(wdi_->Indications().size(), answered);
  port->Vap = vap;
  WdiCmdClearPendingCmd(&MpWdiState(a)->PendingTaskCmd);
  wdi_.reset();
  wdi_ = MakeWdiPeer();
}

TEST_F(PortRoad, DisconnectOnAGroupOwnerPortCompletes) {
  PADAPTER a = Adapter();
  ASSERT_EQ(CreatePort(0x1).status, NDIS_STATUS_SUCCESS);
  PMP_PORT dev = nullptr;
  ASSERT_EQ(Port11AllocatePort(a, WFDDEV_PORT, a->DeviceMacAddress, &dev), NDIS_STATUS_SUCCESS);
  MpAddPortToList(a, dev);
  PMP_PORT go = vk::ports_test::AllocateGroupOwner(a, a->InterfaceMacAddress[0]);
  ASSERT_NE(go, nullptr);
  MpAddPortToList(a, go);
  WDI_DISCONNECT_PARAMETERS disconnect{0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0};
  WdiAnswer d = wdi_->SendMessage(OID_WDI_TASK_DISCONNECT, (USHORT)go->PortNumber, &disconnect);
  EXPECT_EQ(d.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE), 1u);
}

// A dot11 reset the port held back and replays when the next request has run pends, and the reset's end answers the
// platform's request, not the driver's copy of it; the copy leaves the queue.
TEST_F(PortRoad, AHeldBackDot11ResetThatPendsIsAnsweredAsThePlatformsRequest) {
  ASSERT_EQ(CreatePort(0x1).status, NDIS_STATUS_SUCCESS);
  PADAPTER a = Adapter();
  PMP_PORT port = (PMP_PORT)a->PortList[0];
  ASSERT_NE(port, nullptr);
  a->ThirdPortEnabled = 1;
  UCHAR resetBuffer[16] = {};
  resetBuffer[0] = MP_DOT11_RESET_TYPE_PHY_AND_MAC;
  std::memcpy(resetBuffer + 4, port->CurrentMacAddress, 6);
  NDIS_OID_REQUEST reset{};
  reset.RequestType = NdisRequestMethod;
  reset.DATA.METHOD_INFORMATION.Oid = 0x0D010310;
  reset.DATA.METHOD_INFORMATION.InformationBuffer = resetBuffer;
  reset.DATA.METHOD_INFORMATION.InputBufferLength = MP_DOT11_RESET_REQUEST_SIZE;
  reset.DATA.METHOD_INFORMATION.OutputBufferLength = sizeof(resetBuffer);
  ASSERT_EQ(MpWdiPortHoldBackRequest(port, &reset), NDIS_STATUS_SUCCESS);
  vk::ndis::ResetOid();
  UCHAR speed[8] = {};
  NDIS_OID_REQUEST arriving{};
  arriving.RequestType = NdisRequestQueryInformation;
  arriving.DATA.QUERY_INFORMATION.Oid = 0x00010107;
  arriving.DATA.QUERY_INFORMATION.InformationBuffer = speed;
  arriving.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof(speed);
  EXPECT_EQ(MPOidRequest(a, &arriving), NDIS_STATUS_SUCCESS);
  kernel::Settle();
  auto done = vk::ndis::OidCompletions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].request, &reset);
  EXPECT_EQ(done[0].status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(MpWdiPortQueuedRequest((PMP_PORT)a->PortList[0]), nullptr);
}

// A dot11 reset that changes the station's address, when the port's new record cannot be had: the reset still ends
// with its completion (the failure in its status) and works on the record the slot holds, never on the one freed.
TEST_F(PortRoad, AResetWhoseAddressChangeFailsEndsOnTheRecordTheSlotHolds) {
  PADAPTER a = Adapter();
  ASSERT_EQ(CreatePort(0x1).status, NDIS_STATUS_SUCCESS);
  PMP_PORT old = (PMP_PORT)a->PortList[0];
  ASSERT_NE(old, nullptr);
  WDI_DOT11_RESET_PARAMETERS reset{0x2, 1, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
  kernel::FailPoolAllocations(1, MP_PORT_TAG);  // the new record
  WdiAnswer r = wdi_->SendMessage(OID_WDI_TASK_DOT11_RESET, 0, &reset);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  for (int i = 0; i < 300 && Count(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE) == 0; i++) RunWorld(10, 10);
  kernel::ClearPoolFailures();
  auto done = Last(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->header.TransactionId, r.header.TransactionId);
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_DOT11_RESET));
  EXPECT_TRUE(Logged(peer_, "Reset Change MAC failed"));
  // The slot holds a station port again (the old type, made anew), which takes the platform's next reset.
  PMP_PORT now = (PMP_PORT)a->PortList[0];
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->PortType, (ULONG)EXTSTA_PORT);
  EXPECT_EQ(now->ResetHeader.TransactionId, r.header.TransactionId);
  std::memcpy(reset.MacAddress, now->CurrentMacAddress, 6);
  WdiAnswer again = wdi_->SendMessage(OID_WDI_TASK_DOT11_RESET, 0, &reset);
  ASSERT_EQ(again.status, NDIS_STATUS_SUCCESS);
  for (int i = 0; i < 300 && Count(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE) < 2; i++) RunWorld(10, 10);
  done = Last(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->header.TransactionId, again.header.TransactionId);
  EXPECT_TRUE(Logged(peer_, "MpDot11ResetWorkItem: Port=0 Reset completed asynchronously with status 0"));
}

}  // namespace
