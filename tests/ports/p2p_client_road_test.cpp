// The P2P client road against a simulated group owner: the platform makes a Wi-Fi Direct device port whose
// discovery finds the group on the air, turns a port with an interface address into a P2P client and connects it
// through the P2P engine (connect-to, then the connection machine: join, authentication and association with the
// owner); the platform's supplicant runs the 4-way handshake over the data path; data crosses the air protected
// both ways; the owner's notice of absence holds the client's frames while it is away; the platform's disconnect
// and abort end the connection cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <memory>

#include "core/log.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/p2p_client.h"
#include "ports/port_roles.h"
#include "ports/wfd_device.h"
#include "sim/air/access_point.h"
#include "sim/air/p2p_peer.h"
#include "sim/firmware/wmi_firmware.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/os_supplicant.h"
#include "sim/host/wdi_peer.h"
#include "tests/ports/p2p_invitation.h"
#include "tests/ports/port_fixture.h"
#include "tests/shell.h"
#include "tests/temp_dir.h"
#include "umac/mgmt/connection_sm.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;
namespace air = vk::air;

constexpr ULONG kAssociationResult = 0x4005004Cu;
constexpr ULONG kDisassociation = 0x40050033u;
constexpr ULONG kModeDevice = 0x8, kModeInterfaceA = 0x10;
const char kGroupSsid[] = "DIRECT-vk-group";
const char kPassphrase[] = "wifi direct group key";
const air::Mac kInterface = {0x02, 0x00, 0x00, 0x00, 0xD1, 0x01};

class P2pClientRoad : public vk::ports_test::WdiAdapter {
 protected:
  void SetUp() override {
    WdiAdapter::SetUp();
    if (getenv("VK_STORY")) {
      MpSetDebugComponents(0xFFFFFFFFu);
      MpSetDebugLevel(3);
      MpSetDebugBypassEtw(1);
    }
    air::P2pPeerConfig c;
    c.name = c.device_name = "group-owner";
    c.listen_channel = c.op_channel = 6;
    owner_ = std::make_unique<air::P2pPeer>(peer_.world().air(), c);
    group_ = &owner_->RunGroup(kGroupSsid, kPassphrase, kInterface);
    dp_ = std::make_unique<vk::host::DataPathPlatform>();
    ASSERT_EQ(dp_->Initialize(peer_.AdapterContext()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(dp_->Start(), NDIS_STATUS_SUCCESS);
    ASSERT_NE(CreateStationPort(), nullptr);
    device_ = CreatePort(kModeDevice, WDI_OPERATION_MODE_P2P_DEVICE);
    ASSERT_NE(device_, nullptr);
    ASSERT_EQ(device_->PortType, WFDDEV_PORT);
  }
  void TearDown() override {
    supplicant_.reset();
    Run(20);
    DetachDeviceDataPath();
    for (ULONG i = MP_MAX_PORTS; i-- > 0;) {
      auto p = (PMP_PORT)Adapter()->PortList[i];
      if (p == nullptr || wdi_->TaskOutstanding()) continue;
      WDI_DELETE_PORT_PARAMETERS del{0, (USHORT)p->PortNumber};
      wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    }
    dp_->Stop();
    dp_->Deinitialize();
    group_ = nullptr;
    owner_.reset();
    WdiAdapter::TearDown();
  }
  void Run(ULONG ms) {
    RunWorld(ms, 10, [this] {
      if (supplicant_) supplicant_->Poll();
    });
  }
  // The platform's create-port task for a port with an address of `mask`'s kind, then its operation-mode task.
  PMP_PORT CreatePort(ULONG mask, ULONG mode) {
    PMP_PORT before[MP_MAX_PORTS];
    for (ULONG i = 0; i < MP_MAX_PORTS; i++) before[i] = (PMP_PORT)Adapter()->PortList[i];
    WDI_CREATE_PORT_PARAMETERS create{};
    create.OperationModeMask = mask;
    if (wdi_->SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create).status != NDIS_STATUS_SUCCESS) return nullptr;
    for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
      auto p = (PMP_PORT)Adapter()->PortList[i];
      if (p == nullptr || p == before[i]) continue;
      WDI_U32_PARAMETER m{0, mode};
      if (wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, (USHORT)i, &m).status != NDIS_STATUS_SUCCESS)
        return nullptr;
      return (PMP_PORT)Adapter()->PortList[i];
    }
    return nullptr;
  }
  // The device's discovery on the social channels until the group owner's interface was reported; its entry.
  bool DiscoverTheGroup(vk::host::ScannedBss* found) {
    std::vector<ULONG> social = {1, 6, 11};
    WDI_P2P_CHANNEL_SUBLIST sub{social.data(), (ULONG)social.size()};
    WDI_P2P_CHANNEL_GROUP group{0, 0, 0, &sub, 1};
    WDI_P2P_DISCOVER_PARAMETERS discover{};
    discover.DiscoverType = 3;
    discover.ScanType = 1;
    discover.TimeLimit = 6000;
    discover.ActiveDwellTime = 120;
    discover.Present = (1u << 6) | (1u << 8);
    discover.ChannelGroups = &group;
    discover.ChannelGroupCount = 1;
    const size_t from = wdi_->Indications().size();
    const vk::host::WdiAnswer started =
        wdi_->SendMessage(OID_WDI_TASK_P2P_DISCOVER, (USHORT)device_->PortNumber, &discover);
    if (started.status != NDIS_STATUS_SUCCESS) return false;
    bool seen = false;
    for (int t = 0; t < 400 && !seen; t++) {
      Run(10);
      for (auto& bss : vk::host::ScannedCandidates(*wdi_, from)) {
        if (std::memcmp(bss.entry.Bssid, kInterface.data(), 6) != 0) continue;
        *found = std::move(bss);
        seen = true;
        break;
      }
    }
    vk::ports_test::AbortDiscoverAndSettle(*wdi_, started.header.TransactionId, (USHORT)device_->PortNumber);
    if (!seen) return false;
    const bool probe = (found->entry.Present & WDI_BSS_ENTRY_PRESENT_PROBE_RESPONSE) != 0;
    (probe ? found->entry.ProbeResponse : found->entry.Beacon) = found->frame.data();
    return true;
  }
  // The device's vap on a data-path port of its own in the last slot, through which its action frames reach the
  // firmware (the data path does not read the port records themselves).
  void AttachDeviceDataPath() {
    ASSERT_NE(dp_->AddPort(kDeviceDataPath, device_->Vap), nullptr);
    deviceDataPath_ = true;
  }
  // That port is no port record: it leaves the port list before the port layer's lookups could meet it.
  void DetachDeviceDataPath() {
    if (!deviceDataPath_) return;
    Adapter()->PortList[kDeviceDataPath] = nullptr;
    dp_->DeletePort(kDeviceDataPath);
    kernel::Settle();
    deviceDataPath_ = false;
  }
  USHORT ClientId() const { return (USHORT)client_->PortNumber; }
  air::Mac ClientAddress() const {
    air::Mac m;
    std::memcpy(m.data(), client_->Vap->iv_myaddr, 6);
    return m;
  }
  // The platform's connect task on the client port with the group found by discovery.
  vk::host::WdiAnswer Connect(vk::host::ScannedBss* bss) {
    WDI_SSID_ENTRY ssid{(PUCHAR)kGroupSsid, (ULONG)std::strlen(kGroupSsid)};
    ULONG auth = DOT11_AUTH_ALGO_RSNA_PSK, ccmp = DOT11_CIPHER_ALGO_CCMP;
    WDI_CONNECT_PARAMETERS params = ConnectParameters(&ssid, &auth, &ccmp, &bss->entry);
    return wdi_->SendMessage(OID_WDI_TASK_CONNECT, ClientId(), &params);
  }
  // Discovery, the client port, the connect task and the 4-way handshake; true when the client is authorised.
  bool JoinTheGroup() {
    vk::host::ScannedBss bss;
    if (!DiscoverTheGroup(&bss)) return false;
    client_ = CreatePort(kModeInterfaceA, WDI_OPERATION_MODE_P2P_CLIENT);
    if (client_ == nullptr || client_->PortType != WFDCLIENT_PORT) return false;
    if (getenv("VK_STORY")) client_->Vap->iv_debug = ~0ull;
    dp_->handlers().TalTxRxAddPortHandler(dp_->context(), ClientId());
    dp_->ResumeReceive();
    const NDIS_STATUS connected = Connect(&bss).status;
    EXPECT_EQ(connected, NDIS_STATUS_SUCCESS);
    if (connected != NDIS_STATUS_SUCCESS) return false;
    RunUntil(kAssociationResult, 6000);
    vk::host::SupplicantConfig sc;
    sc.port = ClientId();
    sc.own = ClientAddress();
    sc.bssid = kInterface;
    sc.ssid = kGroupSsid;
    sc.passphrase = kPassphrase;
    sc.ap_rsne = group_->Rsne();
    for (const auto& i : wdi_->Indications())
      if (i.code == kAssociationResult) sc.sta_rsne = vk::host::AssociationRequestRsne(i.body);
    EXPECT_FALSE(sc.sta_rsne.empty()) << "an association result with the request's RSNE";
    if (sc.sta_rsne.empty()) return false;
    supplicant_ = std::make_unique<vk::host::OsSupplicant>(*dp_, sc, vk::host::WdiKeyPlumbing(*wdi_, ClientId()));
    for (int t = 0; t < 300 && !supplicant_->connected(); t++) Run(10);
    return supplicant_->connected();
  }
  // A data frame from the client to the owner's side of the group.
  bool SendUp(const air::Bytes& payload) {
    air::Bytes up = air::DataHeader(false, 0, kInterface, ClientAddress(), kInterface, 0, air::kFcToDs);
    air::Bytes body = air::LlcSnap(0x88B5, payload);
    up.insert(up.end(), body.begin(), body.end());
    if (dp_->Queue(ClientId(), up.data(), up.size()) != NDIS_STATUS_SUCCESS) return false;
    dp_->Send();
    return true;
  }
  // A frame each way between the owner and the client: the owner's reaches the platform once, the client's crosses
  // the air protected.
  void ExchangeData() {
    air::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    group_->SendData(ClientAddress(), 0x88B5, hello);
    ASSERT_TRUE(SendUp(hello));
    ASSERT_TRUE(dp_->WaitReleased());
    Run(50);
    auto got = group_->Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].was_protected);
    size_t indicated = 0;
    for (const auto& f : dp_->Received()) indicated += f.bytes.size() == 24 + 8 + hello.size();
    EXPECT_EQ(indicated, 1u);
  }
  std::string Story() {
    std::string all;
    for (const auto& i : wdi_->Indications()) all += vk::host::WdiPeer::Describe(i) + "\n";
    for (const auto& e : group_->Events()) all += e + "\n";
    if (getenv("VK_STORY")) for (const auto& d : kernel::DebugOutput()) all += d.text;
    return all;
  }

  std::unique_ptr<air::P2pPeer> owner_;
  air::AccessPoint* group_ = nullptr;
  std::unique_ptr<vk::host::DataPathPlatform> dp_;
  std::unique_ptr<vk::host::OsSupplicant> supplicant_;
  PMP_PORT device_ = nullptr;
  PMP_PORT client_ = nullptr;
  static constexpr ULONG kDeviceDataPath = MP_MAX_PORTS - 1;
  bool deviceDataPath_ = false;
};

TEST_F(P2pClientRoad, TheClientJoinsTheGroupItsDeviceFoundAndDataCrossesTheAirProtected) {
  ASSERT_TRUE(JoinTheGroup()) << Story();
  EXPECT_EQ(Count(kAssociationResult), 1u);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), 1u);
  auto info = group_->StationInfoOf(ClientAddress());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->associated);
  EXPECT_TRUE(info->authorized);
  EXPECT_EQ(P2pClientOf(client_)->GroupOperatingChannel, 6u);

  ExchangeData();
}

// A persistent group re-formed by invitation, the device of the air its owner. The platform's device port invites it
// back to the group it owned (the group's ID); the owner accepts, answering with the group's operating channel and
// BSSID, and runs the group again; the platform's client finds the group, joins it with WPA2 and data flows.
TEST_F(P2pClientRoad, AnInvitationReformsTheOwnersPersistentGroupAndTheClientRejoins) {
  air::P2pPeerConfig c = owner_->config();
  group_ = nullptr;
  owner_.reset();  // the group is down
  c.persistent_ssid = kGroupSsid;
  c.persistent_passphrase = kPassphrase;
  c.persistent_owner = true;
  c.interface_address = kInterface;
  owner_ = std::make_unique<air::P2pPeer>(peer_.world().air(), c);
  AttachDeviceDataPath();

  std::string ssid = kGroupSsid;
  auto inv = vk::ports_test::PersistentGroupInvitation(c, 5, c.device_address.data(), ssid);
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, (USHORT)device_->PortNumber, &inv).status,
            NDIS_STATUS_SUCCESS);
  RunUntil(NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED, 3000);
  std::optional<air::Bytes> status, channel, bssid;
  for (const auto& i : wdi_->Indications()) {
    if (i.code != NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED) continue;
    WDI_P2P_ACTION_FRAME_RECEIVED_PARAMETERS r{};
    ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_P2P_ACTION_FRAME_RECEIVED, (ULONG)i.body.size(), i.body.data(),
                              &vk::host::WdiPeerAllocator, &r),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.FrameType, 5) << "an Invitation Response";
    status = air::FindP2pAttribute(r.Ies, r.IesLength, 0);
    channel = air::FindP2pAttribute(r.Ies, r.IesLength, 17);
    bssid = air::FindP2pAttribute(r.Ies, r.IesLength, 7);
    WdiCleanupMessage(WDI_MSG_INDICATION_P2P_ACTION_FRAME_RECEIVED, &vk::host::WdiPeerAllocator, &r);
  }
  ASSERT_TRUE(status && channel && bssid) << Story();
  EXPECT_EQ(*status, air::Bytes{0}) << "accepted";
  ASSERT_EQ(channel->size(), 5u);
  EXPECT_EQ((*channel)[4], c.op_channel) << "the group's operating channel";
  EXPECT_EQ(*bssid, air::Bytes(kInterface.begin(), kInterface.end())) << "the group's BSSID";

  DetachDeviceDataPath();
  // The platform goes on at once, while the device still listens: the connection machine's first scan finds the
  // radio busy and starts 3 s later, and the platform's candidate must still be taken after that scan.
  for (int t = 0; t < 100 && owner_->group() == nullptr; t++) Run(10);
  group_ = owner_->group();
  ASSERT_NE(group_, nullptr) << "the owner runs the group again";
  ASSERT_TRUE(JoinTheGroup()) << Story();
  auto info = group_->StationInfoOf(ClientAddress());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->authorized);
  ExchangeData();
}

// The client's BSS list in the platform's native form: the owner as an infrastructure BSS with its elements; a
// buffer too small still counts the bytes needed; a buffer of 64 KiB or more lists it as well.
TEST_F(P2pClientRoad, TheClientsBssListHoldsTheGroupOwner) {
  ASSERT_TRUE(JoinTheGroup()) << Story();
  std::vector<UCHAR> small(12 + 40);
  ULONG written = 0, needed = 0;
  EXPECT_EQ(Port11EnumerateBSSList(client_, small.data(), (ULONG)small.size(), &written, &needed),
            NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(written, 12u);
  EXPECT_GT(needed, 12u + 64u);
  for (ULONG size : {needed, 70000u}) {
    SCOPED_TRACE(size);
    std::vector<UCHAR> list(size);
    ASSERT_EQ(Port11EnumerateBSSList(client_, list.data(), size, &written, &needed), NDIS_STATUS_SUCCESS);
    ASSERT_GE(written, 12u + 64u);
    bool owner = false;
    for (ULONG at = 12; at + 64 <= written;) {
      ULONG bss_type, elements;
      std::memcpy(&bss_type, &list[at + 24], 4);
      std::memcpy(&elements, &list[at + 60], 4);
      if (std::memcmp(&list[at + 16], kInterface.data(), 6) == 0) {
        owner = true;
        EXPECT_EQ(bss_type, 1u);
        EXPECT_GT(elements, 0u);
      }
      at += 64 + elements;
    }
    EXPECT_TRUE(owner);
  }
}

// The platform's discovery on the client port runs as one scan of the client's vap: the group owner is reported as
// it is heard, and the client's scan completion ends the task under the discovery's own header.
TEST_F(P2pClientRoad, ADiscoveryOnTheClientPortIsOneScanThatEndsTheTask) {
  client_ = CreatePort(kModeInterfaceA, WDI_OPERATION_MODE_P2P_CLIENT);
  ASSERT_NE(client_, nullptr);
  ASSERT_EQ(client_->PortType, WFDCLIENT_PORT);
  std::vector<ULONG> social = {1, 6, 11};
  WDI_P2P_CHANNEL_SUBLIST sub{social.data(), (ULONG)social.size()};
  WDI_P2P_CHANNEL_GROUP group{0, 0, 0, &sub, 1};
  WDI_P2P_DISCOVER_PARAMETERS discover{};
  discover.DiscoverType = 1;
  discover.ScanType = 1;
  discover.ScanRepeatCount = 1;  // one pass: the task ends with it
  discover.ActiveDwellTime = 120;
  discover.Present = (1u << 4) | (1u << 6);
  discover.ChannelGroups = &group;
  discover.ChannelGroupCount = 1;
  const size_t from = wdi_->Indications().size();
  const vk::host::WdiAnswer started = wdi_->SendMessage(OID_WDI_TASK_P2P_DISCOVER, ClientId(), &discover);
  ASSERT_EQ(started.status, NDIS_STATUS_SUCCESS);
  std::optional<vk::host::WdiIndicationSeen> done;
  for (int t = 0; t < 300 && !done; t++) {
    Run(10);
    for (const auto& ind : wdi_->Indications()) {
      if (ind.code == NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE && ind.header.PortId == ClientId()) done = ind;
    }
  }
  ASSERT_TRUE(done.has_value()) << Story();
  EXPECT_EQ(done->header.TransactionId, started.header.TransactionId) << "the discovery's own header";
  EXPECT_EQ((NDIS_STATUS)done->header.Status, NDIS_STATUS_SUCCESS);
  bool owner = false;
  for (const auto& bss : vk::host::ScannedCandidates(*wdi_, from))
    owner = owner || std::memcmp(bss.entry.Bssid, kInterface.data(), 6) == 0;
  EXPECT_TRUE(owner) << "the group owner heard by the scan";
  Run(200);
  size_t completions = 0;
  for (const auto& ind : wdi_->Indications())
    completions += ind.code == NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE && ind.header.PortId == ClientId();
  EXPECT_EQ(completions, 1u) << "one pass, one completion";
}

// A discovery without a repeat count runs pass after pass until the platform aborts it: the abort ends it with one
// completion under its own header and no pass follows. A one-pass discovery after it is one pass, not a
// continuation of the aborted one.
TEST_F(P2pClientRoad, AnEndlessDiscoveryOnTheClientPortEndsAtItsAbort) {
  client_ = CreatePort(kModeInterfaceA, WDI_OPERATION_MODE_P2P_CLIENT);
  ASSERT_NE(client_, nullptr);
  std::vector<ULONG> social = {1, 6, 11};
  WDI_P2P_CHANNEL_SUBLIST sub{social.data(), (ULONG)social.size()};
  WDI_P2P_CHANNEL_GROUP group{0, 0, 0, &sub, 1};
  WDI_P2P_DISCOVER_PARAMETERS discover{};
  discover.DiscoverType = 1;
  discover.ScanType = 1;
  discover.ScanRepeatCount = 0;  // until the platform ends it
  discover.ActiveDwellTime = 60;
  discover.Present = (1u << 4) | (1u << 6);
  discover.ChannelGroups = &group;
  discover.ChannelGroupCount = 1;
  const auto completions = [&](ULONG transaction) {
    size_t n = 0;
    for (const auto& ind : wdi_->Indications())
      n += ind.code == NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE && ind.header.PortId == ClientId() &&
           ind.header.TransactionId == transaction;
    return n;
  };
  const vk::host::WdiAnswer endless = wdi_->SendMessage(OID_WDI_TASK_P2P_DISCOVER, ClientId(), &discover);
  ASSERT_EQ(endless.status, NDIS_STATUS_SUCCESS);
  Run(1000);
  EXPECT_EQ(completions(endless.header.TransactionId), 0u) << "still running" << Story();
  EXPECT_EQ(vk::ports_test::AbortDiscoverAndSettle(*wdi_, endless.header.TransactionId, ClientId()),
            NDIS_STATUS_SUCCESS);
  Run(500);
  EXPECT_EQ(completions(endless.header.TransactionId), 1u) << Story();
  EXPECT_FALSE(wdi_->TaskOutstanding());

  discover.ScanRepeatCount = 1;
  const vk::host::WdiAnswer once = wdi_->SendMessage(OID_WDI_TASK_P2P_DISCOVER, ClientId(), &discover);
  ASSERT_EQ(once.status, NDIS_STATUS_SUCCESS);
  Run(1500);
  EXPECT_EQ(completions(once.header.TransactionId), 1u) << Story();
  EXPECT_EQ(completions(endless.header.TransactionId), 1u);
  EXPECT_FALSE(wdi_->TaskOutstanding());
}

// The owner announces absences of 60 ms in every beacon interval, starting between two beacons: the client's frames
// sent meanwhile wait for its return, none is lost and none reaches it while it is away.
TEST_F(P2pClientRoad, TheOwnersNoticeOfAbsenceHoldsTheClientsFrames) {
  vk::test::TempDir dir;
  const std::string capture = dir.File("p2p-client.pcap");
  ASSERT_TRUE(peer_.world().air().OpenCapture(capture));
  ASSERT_TRUE(JoinTheGroup()) << Story();
  const uint64_t now_us = air::Medium::Now100ns() / 10, tbtt_us = 102400;
  air::NoticeOfAbsence noa;
  noa.duration_us = 60000;
  noa.interval_us = (uint32_t)tbtt_us;
  noa.start_us = (uint32_t)((now_us / tbtt_us + 1) * tbtt_us + 20000);
  group_->SetAbsence(noa);
  Run(300);  // beacons with the notice reach the client's firmware
  const size_t before = group_->Received().size();
  constexpr int kFrames = 30;
  for (int i = 0; i < kFrames; i++) {
    ASSERT_TRUE(SendUp({'n', 'o', 'a', (uint8_t)i}));
    Run(10);
  }
  ASSERT_TRUE(dp_->WaitReleased());
  Run(200);
  EXPECT_EQ(group_->Received().size() - before, (size_t)kFrames) << "every frame arrived once the owner was back";
  EXPECT_EQ(group_->FramesHeardWhileAbsent(), 0u);
  EXPECT_GT(peer_.world().wmi().frames_held_for_absence(), 0u) << "some frames fell in an absence and waited";
  // The owner present again: frames go at once.
  group_->SetAbsence(std::nullopt);
  Run(300);
  const uint32_t held = peer_.world().wmi().frames_held_for_absence();
  ASSERT_TRUE(SendUp({'b', 'a', 'c', 'k'}));
  ASSERT_TRUE(dp_->WaitReleased());
  Run(50);
  EXPECT_EQ(peer_.world().wmi().frames_held_for_absence(), held);
  peer_.world().air().CloseCapture();

  // The capture reads cleanly: the 4-way handshake and the owner's beacons with its notice of absence.
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string quoted = "'" + capture + "'";
  EXPECT_EQ(vk::test::Shell("tshark -r " + quoted + " -Y _ws.malformed 2>/dev/null"), "");
  const std::string eapol = vk::test::Shell("tshark -r " + quoted + " -Y eapol 2>/dev/null");
  EXPECT_EQ(std::count(eapol.begin(), eapol.end(), '\n'), 4) << "one 4-way handshake";
  const std::string announced = vk::test::Shell("tshark -r " + quoted + " -Y 'wifi_p2p.noa.duration == 60000' 2>/dev/null");
  EXPECT_GT(std::count(announced.begin(), announced.end(), '\n'), 0) << "beacons announce the absences";
}

// The platform's disconnect: one disassociation on the air, the disconnect completion, and the owner forgets the
// client; the port connects again afterwards.
TEST_F(P2pClientRoad, TheDisconnectTaskLeavesTheGroupCleanly) {
  ASSERT_TRUE(JoinTheGroup()) << Story();
  supplicant_.reset();
  WDI_DISCONNECT_PARAMETERS d{};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_DISCONNECT, ClientId(), &d).status, NDIS_STATUS_SUCCESS);
  RunUntil(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE, 3000);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE), 1u) << Story();
  Run(200);
  auto info = group_->StationInfoOf(ClientAddress());
  EXPECT_FALSE(info.has_value() && info->associated) << Story();
  EXPECT_EQ(ReadAcquire(&P2pClientOf(client_)->ConnectionSmActive), 0);
  EXPECT_EQ(P2pClientOf(client_)->ApEntry, nullptr);
  EXPECT_FALSE(wdi_->TaskOutstanding());
  // The platform connects the port again: a second association result and connect completion.
  std::vector<ScannedAp> found = ScanForAccessPoints(6);
  vk::host::ScannedBss again;
  for (auto& f : found)
    if (std::memcmp(f.entry.Bssid, kInterface.data(), 6) == 0) {
      again.entry = f.entry;
      again.frame = std::move(f.frame);
    }
  ASSERT_FALSE(again.frame.empty());
  const bool probe = (again.entry.Present & WDI_BSS_ENTRY_PRESENT_PROBE_RESPONSE) != 0;
  (probe ? again.entry.ProbeResponse : again.entry.Beacon) = again.frame.data();
  ASSERT_EQ(Connect(&again).status, NDIS_STATUS_SUCCESS);
  RunUntil(kAssociationResult, 4000, 2);
  EXPECT_EQ(Count(kAssociationResult), 2u) << Story();
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), 2u);
  info = group_->StationInfoOf(ClientAddress());
  EXPECT_TRUE(info.has_value() && info->associated);
}

// The owner leaves the air: the client reports the loss of its group once and, when the owner stays away, the
// connection machine gives up with nothing left pending.
TEST_F(P2pClientRoad, AVanishedOwnerIsReportedOnce) {
  ASSERT_TRUE(JoinTheGroup()) << Story();
  supplicant_.reset();
  group_->Vanish();
  Run(20000);
  EXPECT_EQ(Count(kDisassociation), 1u) << Story();
  EXPECT_EQ(ReadAcquire(&P2pClientOf(client_)->ConnectionSmActive), 0);
  EXPECT_EQ(P2pClientOf(client_)->ApEntry, nullptr);
  EXPECT_FALSE(wdi_->TaskOutstanding());
}

// The platform aborts a connect task while the owner answers nothing: the task ends with its completion and the
// connection machine stops; nothing stays pending.
TEST_F(P2pClientRoad, AnAbortedConnectEndsCleanly) {
  vk::host::ScannedBss bss;
  ASSERT_TRUE(DiscoverTheGroup(&bss)) << Story();
  client_ = CreatePort(kModeInterfaceA, WDI_OPERATION_MODE_P2P_CLIENT);
  ASSERT_NE(client_, nullptr);
  group_->SetSilent(true);
  const vk::host::WdiAnswer connect = Connect(&bss);
  ASSERT_EQ(connect.status, NDIS_STATUS_SUCCESS);
  Run(300);
  ASSERT_TRUE(wdi_->TaskOutstanding());
  WDI_ABORT_TASK_PARAMETERS abort{};
  abort.Present = 1u << 1;
  abort.TaskOid = OID_WDI_TASK_CONNECT;
  abort.TransactionId = connect.header.TransactionId;
  abort.PortNumber = ClientId();
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_ABORT_TASK, ClientId(), &abort).status, NDIS_STATUS_SUCCESS);
  for (int t = 0; t < 300 && wdi_->TaskOutstanding(); t++) Run(10);
  EXPECT_FALSE(wdi_->TaskOutstanding()) << Story();
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), 1u);
  Run(1000);
  EXPECT_EQ(wlan_connection_sm_is_running(P2pClientOf(client_)->ConnectionSm), 0);
  EXPECT_EQ(Count(kDisassociation), 0u);
  auto info = group_->StationInfoOf(ClientAddress());
  EXPECT_FALSE(info.has_value() && info->associated);
}

}  // namespace
