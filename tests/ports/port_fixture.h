// Real ports for tests: a port record of the given type made by the port base (its role's record and vap included)
// and put into a slot of the adapter's list, as the create-port task and the operation-mode change leave it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "platform/kernel/sim_control.h"
#include "ports/nic_accessors.h"
#include "ports/port_security.h"
#include "ports/port_services.h"
#include "ports/station.h"
#include "platform/ndis/sim_ndis.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/platform_peer.h"
#include "sim/host/station_road.h"
#include "sim/host/wdi_peer.h"
#include "platform/wdi/wdi_message.h"
#include "platform/wdi/wdi_messages.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_services.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "umac/mgmt/scan_table.h"

namespace vk::ports_test {

// The adapter's registry before it opens: the driver recovers a firmware that asserts, with no hang detection of
// its own in the way.
inline void EnableTargetRecovery() {
  kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"TargetRecoveryEnabled", 1);
  kernel::RegistrySetDword(vk::host::PlatformPeer::kServiceKey + u"\\Parameters", u"LeHangDetectionRR", 0);
}

// A road fixture whose driver recovers a firmware that asserts (EnableTargetRecovery on top of the road's own
// configuration).
template <class Road>
class WithTargetRecovery : public Road {
 protected:
  void Configure() override {
    Road::Configure();
    EnableTargetRecovery();
  }
};

// Initialises a port the port base made and puts it into `slot` of the adapter's list, with the receive packet
// filter the platform sets on a port it brought up.
inline PMP_PORT Place(PADAPTER adapter, ULONG slot, PMP_PORT port) {
  EXPECT_EQ(Port11InitializePort(port), NDIS_STATUS_SUCCESS);
  Port11SetPortNumber(port, slot);  // the data path's view of the port takes the number too
  port->PortIndex = slot;
  adapter->PortList[slot] = port;
  adapter->NumberOfPorts++;
  EXPECT_EQ(MpSetPacketFilter(port, vk::host::WdiPeer::kPortPacketFilter), NDIS_STATUS_SUCCESS);
  return port;
}

// A port of the given type made by the port base in `slot` of the adapter's list, with an address the radio
// pre-allocated for it (the vap create takes only such addresses).
inline PMP_PORT AddPort(PADAPTER adapter, ULONG slot, ULONG type = EXTSTA_PORT) {
  UCHAR mac[6];
  EXPECT_EQ(Hw11AllocateMacAddr((PNIC)adapter->pNic, mac), NDIS_STATUS_SUCCESS);
  PMP_PORT port = nullptr;
  EXPECT_EQ(Port11AllocatePort(adapter, type, mac, &port), NDIS_STATUS_SUCCESS);
  if (port == nullptr) {
    Hw11FreeMacAddr((PNIC)adapter->pNic, mac);
    return nullptr;
  }
  return Place(adapter, slot, port);
}

// A group owner made by the port base with the address: the P2P engine makes its owner object and vap on the
// Wi-Fi Direct device port's P2P device (the adapter needs that port).
inline PMP_PORT AllocateGroupOwner(PADAPTER adapter, const UCHAR mac[6]) {
  PMP_PORT port = nullptr;
  EXPECT_EQ(Port11AllocatePort(adapter, WFDGO_PORT, mac, &port), NDIS_STATUS_SUCCESS);
  return port;
}
// The same in `slot` of the adapter's list, with an address the radio pre-allocated for it.
inline PMP_PORT AddGroupOwner(PADAPTER adapter, ULONG slot) {
  UCHAR mac[6];
  EXPECT_EQ(Hw11AllocateMacAddr((PNIC)adapter->pNic, mac), NDIS_STATUS_SUCCESS);
  PMP_PORT port = AllocateGroupOwner(adapter, mac);
  if (port == nullptr) {
    Hw11FreeMacAddr((PNIC)adapter->pNic, mac);
    return nullptr;
  }
  return Place(adapter, slot, port);
}

// A beacon of BSSID 02:00:00:00:0D:`last` whose body (after the MAC header) is `body`, heard now on the radio's
// current channel at `rssi` and put into the vap's own scan table.
inline void HearBeacon(ieee80211_vap* vap, UCHAR last, const UCHAR* body, size_t length, LONG rssi) {
  std::vector<UCHAR> f(24 + length, 0);
  f[0] = 0x80;
  const UCHAR bssid[6] = {0x02, 0, 0, 0, 0x0D, last};
  std::memcpy(f.data() + 10, bssid, 6);
  std::memcpy(f.data() + 16, bssid, 6);
  std::memcpy(f.data() + 24, body, length);
  ieee80211_scan_table_update(vap, f.data(), (ULONG)f.size(), 0x80, rssi, vap->iv_ic->ic_curchan);
}

// One TLV of a WDI message body: type and length (16 bits each), then the value.
inline std::vector<uint8_t> Tlv(USHORT type, std::vector<uint8_t> value) {
  std::vector<uint8_t> out(4 + value.size());
  USHORT length = (USHORT)value.size();
  std::memcpy(out.data(), &type, 2);
  std::memcpy(out.data() + 2, &length, 2);
  std::copy(value.begin(), value.end(), out.begin() + 4);
  return out;
}

// Aborts the platform's discover task on the port and runs the simulated world (in 10-ms steps, at most a second)
// until the task has ended; the abort's own answer.
inline NDIS_STATUS AbortDiscoverAndSettle(vk::host::WdiPeer& wdi, ULONG TransactionId, USHORT Port) {
  WDI_ABORT_TASK_PARAMETERS abort{};
  abort.Present = 1u << 1;  // the transaction id
  abort.TaskOid = OID_WDI_TASK_P2P_DISCOVER;
  abort.TransactionId = TransactionId;
  abort.PortNumber = Port;
  const NDIS_STATUS status = wdi.SendMessage(OID_WDI_ABORT_TASK, Port, &abort).status;
  for (int i = 0; i < 100 && wdi.TaskOutstanding(); i++) {
    vk::kernel::AdvanceMs(10);
    vk::kernel::Settle();
  }
  return status;
}

// Takes the port out of its slot, frees it and gives its address back, as the delete-port task does.
inline void RemovePort(PADAPTER adapter, PMP_PORT port) {
  UCHAR mac[6];
  for (int i = 0; i < 6; i++) mac[i] = port->AllocatedMacAddress[i];
  Port11TerminatePort(port);
  Port11TakeOutOfList(adapter, port);
  Port11FreePortByType(port);
  Hw11FreeMacAddr((PNIC)adapter->pNic, mac);
}

// The body of the platform's IHV request property carrying the block (an IHV envelope and its data).
inline std::vector<uint8_t> IhvRequestBody(std::vector<uint8_t> block) {
  WDI_IHV_REQUEST_PARAMETERS request{block.data(), (ULONG)block.size()};
  UCHAR* wire = nullptr;
  ULONG length = 0;
  EXPECT_EQ(WdiGenerateMessage(WDI_MSG_IHV_REQUEST, &request, 0, &WdiDriverAllocator, &length, &wire), 0);
  std::vector<uint8_t> body(wire, wire + length);
  WdiFreeGenerated(&WdiDriverAllocator, wire);
  return body;
}

// The lines of the driver's trace and debug output that hold the fragment.
inline std::string LinesWith(vk::host::PlatformPeer& peer, const std::string& fragment) {
  std::string found;
  for (const auto& l : peer.TraceLines())
    if (l.find(fragment) != std::string::npos) found += l + "\n";
  for (const auto& d : vk::kernel::DebugOutput())
    if (d.text.find(fragment) != std::string::npos) found += d.text;
  return found;
}
// How many lines of the driver's trace hold the fragment.
inline size_t TimesLogged(vk::host::PlatformPeer& peer, const std::string& fragment) {
  size_t n = 0;
  for (const auto& l : peer.TraceLines()) n += l.find(fragment) != std::string::npos;
  return n;
}
// Whether the driver's trace or debug output holds the fragment.
inline bool Logged(vk::host::PlatformPeer& peer, const std::string& fragment) {
  return !LinesWith(peer, fragment).empty();
}

// The world without the firmware's beacon-offload service: the host builds every beacon and answers every probe
// request itself.
inline vk::host::PeerOptions WithoutBeaconOffload() {
  vk::host::PeerOptions o;
  auto& services = o.world.wmi.services;
  services.erase(std::remove(services.begin(), services.end(), 0u), services.end());
  return o;
}

// An adapter the platform loaded, allocated and opened against the simulated world; on teardown it is closed and
// freed with no leak reported and no port record left.
class OpenedAdapter : public ::testing::Test {
 protected:
  explicit OpenedAdapter(vk::host::PeerOptions options = vk::host::PeerOptions()) : peer_(options) {}
  // Registry values the adapter reads at its allocation and open (the load starts from a clean registry).
  virtual void Configure() {}
  // A US adapter whose soft AP starts on the given channel unless the start says otherwise.
  static void ConfigureUsAccessPoint(ULONG channel) {
    vk::kernel::RegistrySetString(vk::host::PlatformPeer::kAdapterKey, u"CountryName", u"US");
    vk::kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"enableApConf", 1);
    vk::kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"defaultApChannel", channel);
  }
  void SetUp() override {
    ASSERT_EQ(peer_.Load(), STATUS_SUCCESS);
    Configure();
    ASSERT_EQ(peer_.AllocateAdapter(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer_.OpenAdapter(), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    peer_.CloseAdapter();
    peer_.FreeAdapter();
    peer_.Unload();
    EXPECT_EQ(LinesWith(peer_, "LEAK"), "");
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_PORT_TAG), 0u);
  }
  // Runs the simulated world for `ms` in steps of `step` ms: the clock, the chip's pending work, the kernel's
  // threads, then `each` (a platform component that polls, such as a supplicant).
  void RunWorld(ULONG ms, ULONG step, const std::function<void()>& each = nullptr) {
    vk::host::RunWorld(peer_, ms, step, each);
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

// An opened adapter with the platform's WDI side and the addresses the capability builders leave; on teardown the
// WDI side saw no malformed message.
class WdiAdapter : public OpenedAdapter {
 protected:
  using OpenedAdapter::OpenedAdapter;
  void SetUp() override {
    OpenedAdapter::SetUp();
    wdi_ = MakeWdiPeer();
    PreallocateAddresses();
  }
  void TearDown() override {
    EXPECT_TRUE(wdi_->Problems().empty());
    wdi_.reset();
    OpenedAdapter::TearDown();
  }
  // The platform's data path beside the control path, started; with `addPort0`, port 0's transmit and receive
  // added (the station's management frames leave through it).
  void StartDataPath(std::unique_ptr<vk::host::DataPathPlatform>& dp, bool addPort0 = true) {
    dp = std::make_unique<vk::host::DataPathPlatform>();
    ASSERT_EQ(dp->Initialize(peer_.AdapterContext()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(dp->Start(), NDIS_STATUS_SUCCESS);
    if (addPort0) dp->handlers().TalTxRxAddPortHandler(dp->context(), 0);
  }
  static void StopDataPath(std::unique_ptr<vk::host::DataPathPlatform>& dp) {
    if (!dp) return;
    dp->Stop();
    dp->Deinitialize();
  }
  // A station road's end: the station port (slot 0) deleted unless a task still runs (the adapter's close ends it
  // then), and the data path stopped.
  void EndStationRoad(PMP_PORT port, std::unique_ptr<vk::host::DataPathPlatform>& dp) {
    WDI_DELETE_PORT_PARAMETERS del{0, 0};
    if (port != nullptr && !wdi_->TaskOutstanding()) wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    StopDataPath(dp);
  }
  // The platform's create-port task for a station port; the port it made (port slot 0).
  PMP_PORT CreateStationPort() {
    WDI_CREATE_PORT_PARAMETERS create{};
    create.OperationModeMask = 0x1;
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create).status, NDIS_STATUS_SUCCESS);
    return (PMP_PORT)Adapter()->PortList[0];
  }
  // A scan task's parameters over `channels` (kept by the caller for the task's life).
  static WDI_SCAN_PARAMETERS ScanParameters(std::vector<ULONG>& channels, ULONG dwell = 150, ULONG trigger = 1) {
    return vk::host::ScanParameters(channels, dwell, trigger);
  }
  size_t Count(ULONG code) { return vk::host::CountIndications(*wdi_, code); }
  // Runs `seconds` of simulated time a second at a time, with the chip's work flushed after each: long enough for a
  // firmware recovery's rounds when `seconds` is ten.
  void RunSeconds(int seconds) {
    for (int i = 0; i < seconds; i++) {
      vk::kernel::AdvanceMs(1000);
      peer_.world().chip().Flush();
      vk::kernel::Settle();
    }
  }
  // The firmware asserts with `code` as the third word of its context, and the world runs the ten seconds of the
  // recovery that follows.
  void AssertFirmwareAndRecover(uint32_t code) {
    std::vector<uint32_t> context(60, 0);
    context[2] = code;
    peer_.world().AssertFirmware(context);
    RunSeconds(10);
  }
  // Runs the simulated clock in steps of 20 ms until `count` indications with the code came (or `limit_ms` passed).
  void RunUntil(ULONG code, ULONG limit_ms, size_t count = 1) {
    vk::host::RunUntilIndication(peer_, *wdi_, code, limit_ms, count);
  }
  // The connect task's parameters for one SSID, one authentication algorithm, one cipher both ways and the
  // candidates; every pointer refers to the caller's objects.
  static WDI_CONNECT_PARAMETERS ConnectParameters(WDI_SSID_ENTRY* ssid, ULONG* auth, ULONG* cipher,
                                                  WDI_BSS_ENTRY* candidates, ULONG count = 1) {
    return vk::host::ConnectParameters(ssid, auth, cipher, candidates, count);
  }
  // The platform's start-AP task on the port for a WPA2-PSK network (CCMP both ways) with the SSID and the beacon
  // period; the given presence bits are added to the period's. What the task answered.
  NDIS_STATUS StartWpa2Ap(USHORT port, const std::string& ssid, ULONG period, ULONG present = 0, UCHAR support11b = 0,
                          UCHAR excludeUnencrypted = 0) {
    return StartApTask(port, ssid, period, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, present, support11b,
                       excludeUnencrypted);
  }
  // The platform's start-AP task with one authentication algorithm and one cipher both ways.
  NDIS_STATUS StartApTask(USHORT port, const std::string& ssid, ULONG period, ULONG auth, ULONG cipher,
                          ULONG present = 0, UCHAR support11b = 0, UCHAR excludeUnencrypted = 0) {
    WDI_START_AP_PARAMETERS p{};
    p.Present = WDI_START_AP_PRESENT_BEACON_PERIOD | present;
    p.Ssid = (PUCHAR)ssid.data();
    p.SsidLength = (ULONG)ssid.size();
    p.BeaconPeriod = period;
    p.Support11b = support11b;
    p.ExcludeUnencrypted = excludeUnencrypted;
    p.AuthAlgorithms = &auth;
    p.AuthAlgorithmCount = 1;
    p.MulticastCiphers = &cipher;
    p.MulticastCipherCount = 1;
    p.UnicastCiphers = &cipher;
    p.UnicastCipherCount = 1;
    return wdi_->SendMessage(OID_WDI_TASK_START_AP, port, &p).status;
  }
  using ScannedAp = vk::host::ScannedBss;
  // The platform's scan of one channel: every access point it reported, once each, in the order first reported.
  std::vector<ScannedAp> ScanForAccessPoints(ULONG channel) { return vk::host::ScanChannel(peer_, *wdi_, channel); }
  // The first access point the scan of one channel reported (`frame` keeps the bytes the entry points to).
  bool ScanForTheAccessPoint(ULONG channel, WDI_BSS_ENTRY* entry, std::vector<uint8_t>* frame) {
    std::vector<ScannedAp> found = ScanForAccessPoints(channel);
    if (found.empty()) return false;
    *frame = std::move(found[0].frame);
    *entry = found[0].entry;
    const bool probe = (entry->Present & WDI_BSS_ENTRY_PRESENT_PROBE_RESPONSE) != 0;
    (probe ? entry->ProbeResponse : entry->Beacon) = frame->data();
    return true;
  }
  // The platform's scan of one channel and its connect task to the open network found there, up to the connect
  // completion.
  void ConnectToOpenNetwork(const char* ssid, ULONG channel) {
    WDI_BSS_ENTRY candidate{};
    std::vector<uint8_t> beacon;
    ASSERT_TRUE(ScanForTheAccessPoint(channel, &candidate, &beacon));
    WDI_SSID_ENTRY entry{(PUCHAR)ssid, (ULONG)std::strlen(ssid)};
    ULONG open = 1, none = 0;
    WDI_CONNECT_PARAMETERS params = ConnectParameters(&entry, &open, &none, &candidate);
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params).status, NDIS_STATUS_SUCCESS);
    RunUntil(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 5000);
    ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), 1u);
  }
  std::unique_ptr<vk::host::WdiPeer> wdi_;
};

// A station port in slot 0 of a WDI adapter, removed again on teardown.
class StationPort : public WdiAdapter {
 protected:
  void SetUp() override {
    WdiAdapter::SetUp();
    port_ = AddPort(Adapter(), 0);
    ASSERT_NE(port_, nullptr);
    st_ = StaFromPort(port_);
  }
  void TearDown() override {
    if (port_ != nullptr) RemovePort(Adapter(), port_);
    vk::kernel::Settle();
    WdiAdapter::TearDown();
  }
  MpConfigGroup2* Roaming() { return (MpConfigGroup2*)MpGetConfigGroup(Adapter(), MP_REG_GROUP_ROAMING); }
  PMP_PORT port_ = nullptr;
  PSTATION st_ = nullptr;
};

}  // namespace vk::ports_test
