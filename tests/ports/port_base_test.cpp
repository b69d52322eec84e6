// The port base on an opened adapter: allocation by type, the operation-mode change that makes the port anew in the
// same slot, restart, the vap delete's bounded wait, the notifications' dispatch, lookups and per-port controls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/adapter_lifecycle.h"
#include "umac/mgmt/mlme_api.h"
#include "platform/kernel/sim_control.h"
#include "ports/ap.h"
#include "ports/nic_accessors.h"
#include "ports/port_services.h"
#include "ports/station.h"
#include "sim/host/platform_peer.h"
#include "tests/ports/mgmt_buffer_pool.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/channel.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/mgmt_base.h"

namespace {

using vk::host::PlatformPeer;
using vk::ports_test::AddPort;
using vk::ports_test::Logged;
namespace kernel = vk::kernel;

class PortBase : public vk::ports_test::OpenedAdapter {
 protected:
  void SetUp() override {
    OpenedAdapter::SetUp();
  }
};

TEST_F(PortBase, AllocationGivesEachTypeItsOperationModeAndRefusesTheReservedTypes) {
  const struct {
    ULONG type;
    ULONG mode;
  } cases[] = {{EXTSTA_PORT, 4}, {EXTAP_PORT, 8}, {WFDDEV_PORT, 16}, {WFDCLIENT_PORT, 64}, {EXTSTA2_PORT, 4}};
  UCHAR mac[6];
  ASSERT_EQ(Hw11AllocateMacAddr((PNIC)Adapter()->pNic, mac), NDIS_STATUS_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    PMP_PORT port = nullptr;
    ASSERT_EQ(Port11AllocatePort(Adapter(), c.type, mac, &port), NDIS_STATUS_SUCCESS);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->PortType, c.type);
    EXPECT_EQ(port->OperationMode, c.mode);
    EXPECT_EQ(port->PortState, MP_PORT_STATE_INIT);
    EXPECT_EQ(port->Flags, (LONG)MP_PORT_FLAG_PAUSED);
    EXPECT_EQ(port->PauseCount, 1);
    EXPECT_EQ(port->PortNumber, 0u);
    EXPECT_EQ(port->Adapter, Adapter());
    EXPECT_EQ(std::memcmp(port->AllocatedMacAddress, mac, 6), 0);
    EXPECT_EQ(KeReadStateEvent(&port->hStatisticsEvent), 0);
    Port11FreePortByType(port);
  }
  for (ULONG reserved : {RESERVED6_PORT, RESERVED7_PORT, 10u}) {
    PMP_PORT port = (PMP_PORT)0x1;
    EXPECT_EQ(Port11AllocatePort(Adapter(), reserved, mac, &port), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port, nullptr);
  }
  EXPECT_TRUE(Logged(peer_, "Attempting to allocated unrecognized port type 6"));
  // A group owner needs the Wi-Fi Direct device port and its group-owner object; the second group-owner type gets
  // no vap at all. Both are refused and leave no record.
  for (ULONG go : {WFDGO_PORT, EXTAP2_PORT}) {
    PMP_PORT port = (PMP_PORT)0x1;
    EXPECT_EQ(Port11AllocatePort(Adapter(), go, mac, &port), NDIS_STATUS_RESOURCES) << go;
    EXPECT_EQ(port, nullptr);
  }
  EXPECT_TRUE(Logged(peer_, "Port11FindPortByPortType returns NULL"));
  EXPECT_TRUE(Logged(peer_, "Ap11AllocateAp failed"));
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(AP_RECORD_TAG), 0u);
  // A role that fails after handing back its record leaves nothing behind.
  // (the device port's engine refuses a radio without P2P support).
  auto* ic = (ieee80211_radio*)Hw11GetScn((PNIC)Adapter()->pNic);
  ic->ic_radio_flags_ext2.clear(IEEE80211_FEXT2_P2P);
  PMP_PORT port = nullptr;
  EXPECT_EQ(Port11AllocatePort(Adapter(), WFDDEV_PORT, mac, &port), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(port, nullptr);
  EXPECT_TRUE(Logged(peer_, "P2pCreateWlanInterface failed"));
  ic->ic_radio_flags_ext2.set(IEEE80211_FEXT2_P2P);
  Hw11FreeMacAddr((PNIC)Adapter()->pNic, mac);
}

TEST_F(PortBase, AChangeToTheDeviceModeMakesThePortAnewInItsSlotAndBackAgain) {
  PADAPTER a = Adapter();
  PMP_PORT station = AddPort(a, 2);
  ASSERT_NE(station, nullptr);
  station->PortAttributes = 0x55;
  station->PortCookie = 0x1234;
  station->MediaStreamingEnabled = 0x101;
  ASSERT_EQ(MpSetPacketFilter(station, 0x2F), NDIS_STATUS_SUCCESS);
  MP_PORT_ATTACHED_OBJECT first{nullptr, station}, second{nullptr, station};
  first.Next = &second;
  station->AttachedObjects = &first;

  PMP_PORT device = nullptr;
  ASSERT_EQ(Port11SetCurrentOperationMode(station, &device, WDI_OPERATION_MODE_P2P_CLIENT), NDIS_STATUS_SUCCESS);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->PortType, WFDCLIENT_PORT);
  EXPECT_EQ(a->PortList[2], device);
  EXPECT_EQ(device->PortNumber, 2u);
  EXPECT_EQ(device->PortIndex, 2u);
  EXPECT_EQ(a->NumberOfPorts, 1u);
  EXPECT_EQ(device->OperationMode, WDI_OPERATION_MODE_P2P_CLIENT);
  EXPECT_EQ(device->PortAttributes, 0x55u);
  EXPECT_EQ(device->PortCookie, 0x1234u);
  EXPECT_EQ(device->PacketFilter, 0x2F) << "the platform's receive filter stays with the port";
  EXPECT_EQ(device->MediaStreamingEnabled, 0x01u) << "only the low byte is kept";
  EXPECT_EQ(device->AttachedObjects, &first);
  EXPECT_EQ(first.Port, device);
  EXPECT_EQ(second.Port, device);
  ASSERT_NE(device->Vap, nullptr);
  EXPECT_EQ(std::memcmp(device->CurrentMacAddress, device->Vap->iv_myaddr, 6), 0);
  EXPECT_EQ(device->Flags & MP_PORT_FLAG_PAUSED, 0) << "restarted";
  EXPECT_TRUE(Logged(peer_, "StaResetRoamingSequence: Port=")) << "the old station's connection was reset";
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_INTERNAL_PAUSE)) << "the adapter runs again";

  // Back to a station; with SecondaryPort set a station mode gives type 8.
  PMP_PORT back = nullptr;
  ASSERT_EQ(Port11SetCurrentOperationMode(device, &back, WDI_OPERATION_MODE_STA), NDIS_STATUS_SUCCESS);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->PortType, EXTSTA_PORT);
  EXPECT_EQ(first.Port, back);
  back->SecondaryPort = 1;
  PMP_PORT secondary = nullptr;
  ASSERT_EQ(Port11SetCurrentOperationMode(back, &secondary, 0x7), NDIS_STATUS_SUCCESS);
  ASSERT_NE(secondary, nullptr);
  EXPECT_EQ(secondary->PortType, EXTSTA2_PORT);
  EXPECT_EQ(secondary->SecondaryPort, 1u);
  EXPECT_EQ(a->PortList[2], secondary);
  secondary->AttachedObjects = nullptr;
}

TEST_F(PortBase, TheSameModeChangesNothingAndTheSameTypeOnlyStoresTheMode) {
  PADAPTER a = Adapter();
  PMP_PORT port = AddPort(a, 0);
  ASSERT_EQ(port->OperationMode, DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
  const LONG pauses = a->PauseCount;
  PMP_PORT out = (PMP_PORT)0x1;
  EXPECT_EQ(Port11SetCurrentOperationMode(port, &out, DOT11_OPERATION_MODE_EXTENSIBLE_STATION), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(a->PauseCount, pauses) << "the adapter was not paused";
  EXPECT_TRUE(Logged(peer_, "No change in Port OpMode=0x4, PortType=0x1"));
  // Mode 1 keeps the station type: the port stays and the station hears of the mode.
  EXPECT_EQ(Port11SetCurrentOperationMode(port, &out, WDI_OPERATION_MODE_STA), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(a->PortList[0], port);
  EXPECT_EQ(port->OperationMode, WDI_OPERATION_MODE_STA);
  EXPECT_EQ(wlan_vap_get_opmode(port->Vap), (ULONG)IEEE80211_M_STA) << "the station keeps its vap";
}

TEST_F(PortBase, RestartRunsTheRoleOnlyWhenThePauseCountReachesZero) {
  PMP_PORT port = AddPort(Adapter(), 0);
  PSTATION station = StaFromPort(port);
  station->PeriodicStopped = 1;
  EXPECT_EQ(Port11RestartPort(port), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->PeriodicStopped, 0u) << "the station's periodic work starts";
  EXPECT_EQ(port->Flags & MP_PORT_FLAG_PAUSED, 0);
  station->PeriodicStopped = 1;
  EXPECT_EQ(Port11RestartPort(port), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->PeriodicStopped, 1u) << "later restarts restart nothing";
  StaStopWdiPeriodic(station);
}

TEST_F(PortBase, AVapDeleteWhoseEventNeverComesReturnsAfterSixSecondsAndTheVapEndsOnItsOwnLater) {
  PMP_PORT port = AddPort(Adapter(), 0);
  ieee80211_vap* vap = port->Vap;
  ASSERT_NE(vap, nullptr);
  // A holder that never lets the bss node go: the vap's last node stays, and the vap with it.
  ieee80211_node* held = ieee80211_ref_bss_node(vap);
  ASSERT_NE(held, nullptr);
  const uint64_t start = kernel::Now100ns();
  EXPECT_EQ(Port11DeleteVap(port), NDIS_STATUS_FAILURE);
  // Six seconds of waiting, after the vap's own teardown (its protocol objects stop first, which takes a tick).
  const uint64_t waited_ms = (kernel::Now100ns() - start) / 10000;
  EXPECT_GE(waited_ms, 6000u);
  EXPECT_LT(waited_ms, 6050u);
  EXPECT_EQ(port->Vap, nullptr) << "the port let go of the vap";
  EXPECT_EQ(vap->iv_os_handle, nullptr);
  EXPECT_EQ(port->VapEventKind, (LONG)MP_VAP_EVENT_NONE);
  EXPECT_TRUE(Logged(peer_, "Port11DeleteVap: Port0 Event Waiting 6 more seconds."));
  // The vap ends on its own once its last node goes (the teardown's leak report shows it freed).
  ieee80211_free_node(held);
  kernel::Settle();
}

TEST_F(PortBase, NotificationsReachTheRoleOfTheTypeAndMarkThePort) {
  PADAPTER a = Adapter();
  PMP_PORT sta = AddPort(a, 0);
  PMP_PORT dev = AddPort(a, 1, WFDDEV_PORT);
  PMP_PORT ap = AddPort(a, 2, EXTAP_PORT);
  // The station resets its connection and stops its periodic work; its reset end starts the periodic work again.
  PSTATION station = StaFromPort(sta);
  station->ConnectedOnce = 0;
  EXPECT_EQ(Port11NotifyResetStart(sta, 7), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta->Flags & MP_PORT_FLAG_IN_RESET, MP_PORT_FLAG_IN_RESET);
  EXPECT_EQ(station->ConnectedOnce, 1u) << "the roaming context was reset";
  EXPECT_EQ(station->PeriodicStopped, 1u);
  EXPECT_EQ(Port11NotifyResetEnd(sta, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta->Flags & MP_PORT_FLAG_IN_RESET, 0);
  EXPECT_EQ(station->PeriodicStopped, 0u);
  StaStopWdiPeriodic(station);
  EXPECT_EQ(Port11NotifyResetStart(dev, 7), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Port11NotifyResetStart(ap, 7), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Logged(peer_, "wlan_p2p_prot_flush_act_frame: flush all act frames")) << "the device's reset flushes";
  EXPECT_TRUE(Logged(peer_, "Ap11ResetStart: Port=2 State=0"));
  // A port without a vap: removal and assert end only log.
  ieee80211_vap* apVap = ap->Vap;
  ap->Vap = nullptr;
  EXPECT_EQ(Port11OnSurpriseRemoval(ap), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Port11OnTargetAssertEnd(ap), NDIS_STATUS_SUCCESS);
  ap->Vap = apVap;
  EXPECT_TRUE(Logged(peer_, "Port :2 has been removed alreday.2"));
  // Assert start marks the vap before the role hears of it.
  sta->Vap->iv_flags_ext2 |= 0x16u;
  ieee80211_mlme_of(sta->Vap)->im_connection_up = 1;
  EXPECT_EQ(Port11OnTargetAssertStart(sta), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta->Vap->iv_target_failure, 1);
  EXPECT_EQ(sta->Vap->iv_flags_ext2 & 0x16u, 0u);
  EXPECT_EQ(wlan_mlme_is_connection_up(sta->Vap), 0) << "the station's connection went down";
  // Station power events: 1 wakes, 3 and 4 sleep, others are refused; the desired phymode is saved first.
  EXPECT_EQ(Port11SetPower(sta, 1, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Port11SetPower(sta, 3, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Port11SetPower(sta, 2, nullptr), NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Logged(peer_, "Sta11PowerWakeup: Port="));
  EXPECT_TRUE(Logged(peer_, "Sta11PowerSleep: Port="));
  // Terminate marks the port and releases its scan requestor.
  Port11TerminatePort(dev);
  EXPECT_EQ(dev->Flags & MP_PORT_FLAG_TERMINATING, MP_PORT_FLAG_TERMINATING);
  EXPECT_EQ(dev->ScanRequestorId, 0);
  // An unrecognised type is answered as such.
  ULONG saved = sta->PortType;
  sta->PortType = 12;
  EXPECT_EQ(Port11NotifyResetStart(sta, 0), NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Logged(peer_, "Attempting to notify reset start to unrecognized port type 12"));
  sta->PortType = saved;
}

TEST_F(PortBase, DeferredOperationsAreBlockedAndWaitedForBeforeAReset) {
  PMP_PORT port = AddPort(Adapter(), 0);
  ieee80211_vap* vap = port->Vap;
  EXPECT_EQ(Port11WaitForDeferredOperations(port, MP_PORT_SYNC_DEFER), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wlan_vap_get_roam_flags(vap), IEEE80211_ROAM_FLAG_DEFERRED);
  // A reset waits up to 2 s for the deferred work, then blocks new work until the vap event 2 ends the block.
  uint64_t start = kernel::Now100ns();
  Port11WaitForDeferredOperations(port, MP_PORT_SYNC_RESET);
  EXPECT_EQ((kernel::Now100ns() - start) / 10000, 2000u);
  EXPECT_TRUE(Logged(peer_, "Wait defer/roam/join too long"));
  EXPECT_EQ(wlan_vap_set_roam_flag(vap), 1u) << "blocked";
  Port11NotifyVapEvent(port, 1);
  Port11NotifyVapEvent(port, 2);
  EXPECT_EQ(wlan_vap_get_roam_flags(vap), 0u);
  // The vdev-start wait ends at once without a join pending, and after 6 s with one.
  start = kernel::Now100ns();
  Port11WaitVdevStartResponse(port);
  EXPECT_EQ(kernel::Now100ns(), start);
  Port11SetVapResetFlag(port);
  Port11WaitVdevStartResponse(port);
  // Six seconds of waiting, after the vap's own teardown (its protocol objects stop first, which takes a tick).
  const uint64_t waited_ms = (kernel::Now100ns() - start) / 10000;
  EXPECT_GE(waited_ms, 6000u);
  EXPECT_LT(waited_ms, 6050u);
  EXPECT_TRUE(Logged(peer_, "Wait for vdev_start_resp too long."));
  Port11ClearJoinPending(port);
  EXPECT_EQ(wlan_vap_get_join_pending(vap), 0);
}

TEST_F(PortBase, LookupsAndCountsOverTheSlots) {
  PADAPTER a = Adapter();
  PMP_PORT sta = AddPort(a, 0);
  PMP_PORT ibss = AddPort(a, 1);
  PMP_PORT ap = AddPort(a, 3, EXTAP_PORT);
  PMP_PORT dev = AddPort(a, 2, WFDDEV_PORT);
  PMP_PORT go = vk::ports_test::AddGroupOwner(a, 4);
  ASSERT_NE(go, nullptr);
  StaFromPort(ibss)->Config.BssType = STA_BSS_TYPE_INDEPENDENT;
  EXPECT_EQ(Port11FindPortByPortType(sta, EXTAP_PORT), ap);
  EXPECT_EQ(Port11FindPortById(a, 4), go);
  EXPECT_EQ(Port11FindPortById(nullptr, 4), nullptr);
  EXPECT_EQ(Port11FindWfdDevPort(a), dev);
  EXPECT_EQ(Port11FindActivePortByPortType(a, EXTAP_PORT), nullptr) << "the AP is still in INIT";
  ULONG infra, adhoc, aps, six, devices, clients, gos;
  Port11GetActivePortCount(sta, &infra, &adhoc, &aps, &six, &devices, &clients, &gos);
  // The IBSS station counts in any state; the access point and group owner only when active.
  EXPECT_EQ(adhoc, 1u);
  EXPECT_EQ(infra + aps + six + devices + clients + gos, 0u);
  ap->PortState = MP_PORT_STATE_OP;
  go->PortState = MP_PORT_STATE_OP;
  sta->PortState = MP_PORT_STATE_OP;
  Port11GetActivePortCount(ibss, &infra, nullptr, &aps, nullptr, nullptr, nullptr, &gos);
  EXPECT_EQ(infra, 1u);
  EXPECT_EQ(aps, 1u);
  EXPECT_EQ(gos, 1u);
  EXPECT_EQ(Port11FindActivePortByPortType(a, EXTAP_PORT), ap);
  // The station's vap is on the radio's channel while the access point and group owner run on channel 36: the
  // active ports do not share a channel. Alone, the station shares it with nobody.
  ASSERT_NE(sta->Vap->iv_bsschan, nullptr);
  ieee80211_channel* saved[2] = {ap->Vap->iv_bsschan, go->Vap->iv_bsschan};
  ap->Vap->iv_bsschan = go->Vap->iv_bsschan = ieee80211_find_dot11_channel(sta->Vap->iv_ic, 36, 7);
  ASSERT_NE(ap->Vap->iv_bsschan, sta->Vap->iv_bsschan);
  EXPECT_EQ(Port11ActivePortsShareChannel(sta), 0u);
  ap->PortState = MP_PORT_STATE_INIT;
  go->PortState = MP_PORT_STATE_INIT;
  EXPECT_EQ(Port11ActivePortsShareChannel(sta), 1u);
  ap->Vap->iv_bsschan = saved[0];
  go->Vap->iv_bsschan = saved[1];
  EXPECT_EQ(Port11IsScanBlockedByPort(a), 0u);
  sta->MediaStreamingEnabled = 1;
  EXPECT_EQ(Port11IsScanBlockedByPort(a), 1u);
  sta->MediaStreamingEnabled = 0;
}

TEST_F(PortBase, DialogTokensSkipZeroAndRatesAreReportedInMbitOrFlaggedKbit) {
  PMP_PORT port = AddPort(Adapter(), 0);
  for (int i = 1; i <= 255; i++) ASSERT_EQ(Port11GetNextDialogToken(port), i);
  EXPECT_EQ(Port11GetNextDialogToken(port), 1) << "0 is skipped";
  const struct {
    LONG kbps;
    ULONG reported;
  } rates[] = {{650, 0x8000028A}, {54000, 54}, {999, 0x800003E7}, {1000, 1}};
  // The station's receive rate is its BSS node's, as the radio reports it (kind 3: the last received frame's).
  ieee80211_radio* ic = port->Vap->iv_ic;
  static LONG rate_kbps = 0;
  const ieee80211_op_node_getrate saved = ic->ic_node_getrate;
  ic->ic_node_getrate = [](ieee80211_node*, ULONG kind) { return kind == 3 ? (int)rate_kbps : 0; };
  for (const auto& r : rates) {
    rate_kbps = r.kbps;
    EXPECT_EQ(Port11GetLastRcvRate(port), r.reported) << r.kbps;
  }
  rate_kbps = 0;
  EXPECT_EQ(Port11GetLastRcvRate(port), 0x80000000u) << "a station without a link reports 0 kbit/s";
  ic->ic_node_getrate = saved;
  PMP_PORT client = AddPort(Adapter(), 3, EXTSTA2_PORT);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Port11GetLastRcvRate(client), 0x80000000u) << "a client without a connection reports 0 kbit/s";
  PMP_PORT dev = AddPort(Adapter(), 1, WFDDEV_PORT);
  EXPECT_EQ(Port11GetLastXmitRate(dev), 0x80000000u);
  // WMM power save: a type-4 client is refused, a type-8 client reaches the client role.
  PMP_PORT client4 = AddPort(Adapter(), 2, WFDCLIENT_PORT);
  PMP_PORT client8 = client;
  EXPECT_EQ(Port11StartWmmPowerSave(client4), NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Port11StartWmmPowerSave(client8), NDIS_STATUS_SUCCESS);
}

TEST_F(PortBase, DefaultFrameHandlersDropFramesOfAPortNotReady) {
  PMP_PORT port = AddPort(Adapter(), 0);
  ieee80211_radio* ic = port->Vap->iv_ic;
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
  ASSERT_NE(buf, nullptr);
  // Firmware commands take their buffers from the same pool and give them back when their send completes on the
  // transport's threads: the count is read only once the world has settled.
  vk::kernel::Settle();
  const size_t free = MgmtBuffersFree(Adapter());
  // Paused since allocation: the frame is dropped and the answer is 0.
  EXPECT_EQ(Port11OsReceiveData(port, buf, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(MgmtBuffersFree(Adapter()), free + 1);
  // A ready port completes a failed frame only when not ready; a received frame it refuses fails through the data
  // path, which tells the frame's sender (when it has one) and gives the buffer back.
  static ULONG completed;
  const mgmt_complete_fn note = [](ieee80211_vap*, mgmt_buf*, void*, const UCHAR*, const UCHAR*, const UCHAR*,
                                   ULONG status) { completed = status; };
  Port11RestartPort(port);
  vk::kernel::Settle();
  buf = ieee80211_mgmt_buf_alloc(ic);
  EXPECT_EQ(Port11OsCompleteFrameWithError(port, buf), NDIS_STATUS_SUCCESS);
  completed = 0xFFFF;
  buf->complete = note;
  EXPECT_EQ(Port11OsReceiveData(port, buf, nullptr), NDIS_STATUS_FAILURE);
  EXPECT_EQ(completed, 1u);
  EXPECT_EQ(MgmtBuffersFree(Adapter()), free + 1);
  // Not ready again: a frame completed with an error tells its sender.
  InterlockedOr(&port->Flags, MP_PORT_FLAG_IN_RESET);
  buf = ieee80211_mgmt_buf_alloc(ic);
  completed = 0xFFFF;
  buf->complete = note;
  EXPECT_EQ(Port11OsCompleteFrameWithError(port, buf), NDIS_STATUS_FAILURE);
  EXPECT_NE(completed, 0u);
  EXPECT_EQ(MgmtBuffersFree(Adapter()), free + 1);
}

// The per-port controls refuse what they cannot hold: more than one SSID or HESSID, an access point without an SSID,
// a channel number beyond the 8-bit range; an SSID longer than an entry holds is cut to it; an empty HESSID list
// (no list at all) clears the vap's.
TEST_F(PortBase, PerPortControlsRefuseOrCutWhatTheyCannotHold) {
  PMP_PORT sta = AddPort(Adapter(), 0);
  PMP_PORT ap = AddPort(Adapter(), 1, EXTAP_PORT);
  MP_DOT11_SSID ssids[2] = {};
  EXPECT_EQ(Port11SetDesiredSSIDList(sta, ssids, 2), (NDIS_STATUS)0xC0010014);
  EXPECT_EQ(Port11SetDesiredSSIDList(ap, ssids, 1), (NDIS_STATUS)0xC0010015) << "an access point needs an SSID";
  ssids[0].uSSIDLength = 0xFFFFFFF0u;
  std::memset(ssids[0].ucSSID, 'x', sizeof(ssids[0].ucSSID));
  ASSERT_EQ(Port11SetDesiredSSIDList(sta, ssids, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta->Vap->iv_des_nssid, 1);
  EXPECT_EQ(*(const ULONG*)sta->Vap->iv_des_ssid[0], 32u) << "cut to the 32 bytes an entry holds";

  const UCHAR hessid[2][6] = {{0x02, 1, 2, 3, 4, 5}, {0x02, 1, 2, 3, 4, 6}};
  EXPECT_EQ(Port11SetDesiredHESSIDList(sta, hessid[0], 2), (NDIS_STATUS)0xC0010014);
  EXPECT_EQ(Port11SetDesiredHESSIDList(ap, hessid[0], 1), (NDIS_STATUS)0xC0010015);
  ASSERT_EQ(Port11SetDesiredHESSIDList(sta, hessid[0], 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wlan_get_desired_hessid_count(sta->Vap), 1u);
  ASSERT_EQ(Port11SetDesiredHESSIDList(sta, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wlan_get_desired_hessid_count(sta->Vap), 0u);

  EXPECT_EQ(Port11SetChannel(sta, 255), NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Port11SetChannel(AddPort(Adapter(), 2, WFDDEV_PORT), 6), NDIS_STATUS_INVALID_PARAMETER);
}

}  // namespace
