// Bring-up against the simulated world: the platform's allocate and open run the NIC layer into the PCIe device,
// the reset handshake, the bootloader session and the download, the firmware starts, HTC connects its services, the
// firmware's service-ready is answered with the init command, ready completes it, the radio's settings, regulatory
// domain and channel list follow; close and unload undo it all. Then the faults on the way, each ending cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "offload/ol_softc.h"
#include "offload/wmi_ids.h"
#include "platform/dma/sim_dma.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_interrupt.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "ports/port_services.h"
#include "sim/firmware/wmi_firmware.h"
#include "sim/host/platform_peer.h"
#include "transport/htc.h"
#include "transport/pcie.h"
#include "wdi/wdi_control.h"

namespace {

using vk::host::PeerOptions;
using vk::host::PlatformPeer;
namespace kernel = vk::kernel;

PeerOptions Road() {
  PeerOptions o;
  o.echoDebugger = getenv("VK_ECHO") != nullptr;
  return o;
}

bool Logged(PlatformPeer& peer, const std::string& fragment) {
  for (const auto& l : peer.TraceLines()) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return kernel::DebugOutputContains(fragment);
}

// Unload: nothing of the adapter is left and the leak report is empty.
void ExpectCleanUnload(PlatformPeer& peer, size_t mapped_ranges) {
  if (peer.AdapterContext()) peer.FreeAdapter();
  peer.Unload();
  EXPECT_FALSE(Logged(peer, "LEAK"));
  EXPECT_EQ(vk::ndis::MappedIoSpaces(), 0u);
  EXPECT_FALSE(vk::ndis::RegisteredInterrupt(peer.AdapterHandle()).registered);
  // Host memory granted to the firmware, rings and buffers all went back.
  EXPECT_EQ(vk::dma::MappedRanges(), mapped_ranges);
}

// Whether `wanted` appears in `ids` in this order (other ids between them allowed).
bool InOrder(const std::vector<uint32_t>& ids, const std::vector<uint32_t>& wanted) {
  auto at = ids.begin();
  for (uint32_t w : wanted) {
    at = std::find(at, ids.end(), w);
    if (at == ids.end()) return false;
    ++at;
  }
  return true;
}

// Load, allocate and open.
void Open(PlatformPeer& peer) {
  ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
}

TEST(BringUpRoad, OpenRunsTheWholeBringUpAndCloseUndoesIt) {
  PlatformPeer peer(Road());
  size_t mapped = vk::dma::MappedRanges();
  ASSERT_NO_FATAL_FAILURE(Open(peer));
  // Commands sent at the end of the open may still be on their way to the firmware.
  kernel::Settle();
  auto& world = peer.world();
  auto& wmi = world.wmi();
  EXPECT_EQ(world.boots(), 1u);
  for (const char* line : {"BMI Done.", "WMI is ready", "ol_cvn_attach() UMAC attach ."}) {
    EXPECT_TRUE(Logged(peer, line)) << line;
  }
  // HTT took endpoint 1, WMI endpoint 2, and the host completed the set-up.
  auto assigned = world.htc().Assigned();
  EXPECT_EQ(assigned[HTT_DATA_MSG_SVC], 1u);
  EXPECT_EQ(assigned[WMI_CONTROL_SVC], 2u);
  EXPECT_EQ(world.htc().setup_complete(), 1u);

  // The init command: its layout, the resource configuration the hook left, the memory granted.
  auto init = wmi.Init();
  ASSERT_TRUE(init.has_value());
  EXPECT_TRUE(init->layout_errors.empty()) << init->layout_errors.front();
  EXPECT_EQ(init->length, 4u + 212u + 16u * init->num_chunks);
  const std::vector<uint32_t>& rc = init->resource_config;
  ASSERT_EQ(rc.size(), 44u);
  EXPECT_EQ(rc[0], 0x4B00ACu);
  EXPECT_EQ(rc[1], 4u);    // num_vdevs
  EXPECT_EQ(rc[2], 33u);   // num_peers
  EXPECT_EQ(rc[5], 2u);    // num_peer_keys
  EXPECT_EQ(rc[6], 66u);   // num_tids
  EXPECT_EQ(rc[35], 22u);  // num_wow_filters
  // 3 x 4096 in one chunk, 34 per-peer units of 256 (33 peers + 1), one 8192: every chunk reachable.
  ASSERT_EQ(init->num_chunks, 3u);
  EXPECT_EQ(init->chunks[0].length, 3u * 4096u);
  EXPECT_EQ(init->chunks[1].length, 34u * 256u);
  EXPECT_EQ(init->chunks[2].req_id, 3u);

  // After ready, in this order: the chain masks, burst, ANI; the regulatory domain; the channel list; adaptive
  // scheduling. The L1SS parameter stays unsent with its configuration at 2.
  auto params = wmi.PdevParams();
  ASSERT_GE(params.size(), 4u);
  EXPECT_EQ(params[0], std::make_pair(1u, 7u));
  EXPECT_EQ(params[1], std::make_pair(2u, 7u));
  EXPECT_EQ(params[2], std::make_pair(48u, 1u));
  EXPECT_EQ(params[3], std::make_pair(37u, 0u));
  EXPECT_TRUE(std::none_of(params.begin(), params.end(), [](auto p) { return p.first == 24; }));
  EXPECT_TRUE(InOrder(wmi.CommandIds(), {WMI_INIT_CMDID, WMI_PDEV_SET_PARAM_CMDID, WMI_PDEV_SET_REGDOMAIN_CMDID,
                                         WMI_SCAN_CHAN_LIST_CMDID, WMI_RESMGR_ADAPTIVE_OCS_ENABLE_DISABLE_CMDID}));
  auto rd = wmi.RegDomain();
  ASSERT_TRUE(rd.has_value());
  EXPECT_EQ(rd->rd_in_use, 0x6Au);  // the registry's world domain
  EXPECT_FALSE(wmi.ScanChannels().empty());
  // The radio runs with the firmware's address and the channel table the domain allows.
  ol_cvn_softc* scn = ol_cvn_softc_of((PADAPTER)peer.AdapterContext());
  ASSERT_NE(scn, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(scn->radio.ic_myaddr, scn->radio.ic_myaddr + 6),
            std::vector<uint8_t>(world.options().wmi.mac, world.options().wmi.mac + 6));
  EXPECT_GT(scn->radio.ic_channel_count, 0u);
  EXPECT_EQ(scn->radio.ic_channel_count, (ULONG)std::count_if(scn->radio.ic_channels,
                                                              scn->radio.ic_channels + scn->radio.ic_channel_count,
                                                              [](const ieee80211_channel& c) { return c.ic_freq; }));

  // Slots the offload device attach filled with the shared stubs.
  EXPECT_EQ((ULONG)scn->radio.ic_get_current_tsf(&scn->radio), 0xFFFFFFFFu);
  EXPECT_EQ(scn->radio.ic_crypto_offload_mode(&scn->radio), 2);

  EXPECT_EQ(peer.CloseAdapter(), NDIS_STATUS_SUCCESS);
  ExpectCleanUnload(peer, mapped);
}

// Start-up events the firmware sends again once the exchange has ended change nothing: no more memory is granted,
// no second init goes out, the scan-channel limit and the radio's address stay as the bring-up left them.
TEST(BringUpRoad, StartUpEventsAfterTheExchangeAreIgnored) {
  PlatformPeer peer(Road());
  size_t mapped = vk::dma::MappedRanges();
  ASSERT_NO_FATAL_FAILURE(Open(peer));
  kernel::Settle();
  auto& wmi = peer.world().wmi();
  ol_cvn_softc* scn = ol_cvn_softc_of((PADAPTER)peer.AdapterContext());
  ASSERT_NE(scn, nullptr);
  const size_t ranges = vk::dma::MappedRanges();
  const ULONG chunks = scn->num_mem_chunks, channels = scn->max_scan_channels;
  const std::vector<uint8_t> address(scn->radio.ic_myaddr, scn->radio.ic_myaddr + 6);
  auto inits = [&] {
    auto ids = wmi.CommandIds();
    return std::count(ids.begin(), ids.end(), (uint32_t)WMI_INIT_CMDID);
  };
  ASSERT_EQ(inits(), 1);
  vk::firmware::WmiFirmwareConfig again = peer.world().options().wmi;
  again.max_scan_channels = 1;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(wmi.SendEvent(WMI_SERVICE_READY_EVENTID, vk::firmware::WmiFirmware::ServiceReadyTlvs(again)));
  }
  const uint8_t other[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
  ASSERT_TRUE(wmi.SendEvent(WMI_READY_EVENTID, vk::firmware::WmiFirmware::ReadyTlvs(again.abi, other, 0)));
  for (int i = 0; i < 3; i++) {
    peer.world().chip().Flush();
    kernel::Settle();
  }
  EXPECT_EQ(vk::dma::MappedRanges(), ranges);
  EXPECT_EQ(scn->num_mem_chunks, chunks);
  EXPECT_EQ(inits(), 1);
  EXPECT_EQ(scn->max_scan_channels, channels);
  EXPECT_EQ(std::vector<uint8_t>(scn->radio.ic_myaddr, scn->radio.ic_myaddr + 6), address);
  EXPECT_EQ(peer.CloseAdapter(), NDIS_STATUS_SUCCESS);
  ExpectCleanUnload(peer, mapped);
}

// What the firmware reports at service-ready, and the registry, shape the radio and what the host sends back.
TEST(BringUpRoad, ServiceReadyAndRegistryVariants) {
  struct Variant {
    const char* name;
    std::function<void(PeerOptions&)> configure;
    std::function<void()> registry;
    std::function<void(PlatformPeer&, ol_cvn_softc*)> check;
    std::vector<std::string> logged;
  };
  auto adapterDword = [](const char16_t* name, uint32_t value) {
    return [=] { kernel::RegistrySetDword(PlatformPeer::kAdapterKey, name, value); };
  };
  const Variant variants[] = {
      {"an old firmware without a scan-channel limit", [](PeerOptions& o) { o.world.wmi.max_scan_channels = 0; },
       nullptr, [](PlatformPeer&, ol_cvn_softc* scn) { EXPECT_EQ(scn->max_scan_channels, 58u); },
       {"FW too old to hold all possible scan channels"}},
      {"no 11ac service, the other hardware",
       [](PeerOptions& o) {
         o.world.wmi.services = {0, 3};
         o.world.wmi.hw_subversion = 2;
       },
       nullptr,
       [](PlatformPeer&, ol_cvn_softc* scn) {
         EXPECT_EQ(scn->radio.ic_vhtcap, 0u);
         EXPECT_EQ(scn->radio.ic_radio_caps & 0xFF000000u, 0x25000000u);
       },
       {"No WMI 11AC service event received", "HW sub-version: VR5600(Vanta)."}},
      {"ten clients on version 0x5030000", [](PeerOptions& o) { o.world.chip.target_version = 0x5030000; },
       adapterDword(u"ApplyFWConfigWithClientNum", 10),
       [](PlatformPeer& p, ol_cvn_softc*) {
         auto rc = p.world().wmi().Init()->resource_config;
         EXPECT_EQ(rc[2], 10u);
         EXPECT_EQ(rc[5], 3u);
         EXPECT_EQ(rc[6], 36u);
       },
       {"ApplyFWConfigWithClientNum = 10, supportClientNum = 10"}},
      // The debug country on legacy hardware selects every band: more channels than the firmware takes, sent in
      // batches of 58.
      {"the debug country", [](PeerOptions& o) { o.world.wmi.wireless_modes = 0x0D; },
       [] {
         kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"RegulatoryDomainCode", 0);
         kernel::RegistrySetString(PlatformPeer::kAdapterKey, u"CountryName", u"DB");
       },
       [](PlatformPeer& p, ol_cvn_softc*) {
         // The last batches may still wait in the host's queue for credits: let the host and the chip drain.
         for (int i = 0; i < 3; i++) {
           p.world().chip().Flush();
           kernel::Settle();
         }
         auto batches = p.world().wmi().ScanBatches();
         ASSERT_EQ(batches.size(), 2u);
         EXPECT_EQ(batches[0].count, 58u);
         EXPECT_EQ(batches[0].flags, 0u);
         EXPECT_EQ(batches[1].count, 42u);
         EXPECT_EQ(batches[1].flags, 1u);
         EXPECT_EQ(p.world().wmi().ScanChannels().size(), 100u);
       },
       {"!! target channel list overflow !!"}},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    PeerOptions o = Road();
    if (v.configure) v.configure(o);
    PlatformPeer peer(o);
    ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
    if (v.registry) v.registry();
    ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
    kernel::Settle();
    v.check(peer, ol_cvn_softc_of((PADAPTER)peer.AdapterContext()));
    for (const auto& line : v.logged) EXPECT_TRUE(Logged(peer, line)) << line;
    EXPECT_EQ(peer.CloseAdapter(), NDIS_STATUS_SUCCESS);
    peer.FreeAdapter();
    peer.Unload();
  }
}

// ----- Faults on the way to the firmware start ----------------------------------------------------------------------
// Each fault fails the open cleanly: the adapter can be freed and the driver unloaded with an empty leak report, no
// interrupt registered and no register range mapped. Where the fault is one the bug-check policy knows, the policy
// gets its code first and, with LE hang detection on (the default), tells the platform the firmware stalled instead
// of bug-checking.

// The code the bug-check policy recorded at position `index` (0: none there).
ULONG RecordedCode(PADAPTER a, LONG index = 0) {
  return ReadAcquire(&MpBugCheckRecordsSinceLoad) > index ? a->BugCheckRecords[index].Code : 0;
}

size_t StallIndications() {
  size_t n = 0;
  for (const auto& i : vk::ndis::StatusIndications()) n += (ULONG)i.code == NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED;
  return n;
}

struct Fault {
  const char* name;
  std::function<void(PeerOptions&)> configure;  // the world before it is built
  std::function<void(PlatformPeer&)> arm;       // the world after the allocation, before the open
  std::vector<std::string> logged;
  ULONG firstCode;  // the first code the bug-check policy saw (0: none)
};

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

TEST(BringUpFaults, EachFaultBeforeTheFirmwareStartsFailsTheOpenAndLeavesNothingBehind) {
  const std::u16string drivers = u"\\SystemRoot\\System32\\drivers\\";
  const Fault faults[] = {
      {"target never wakes", nullptr,
       [](PlatformPeer& p) {
         p.world().chip().SetAsleep(true);
         p.world().chip().SetUnwakeable(true);
       },
       {"ol_cvn_pci_target_configure: line", "PCIE PollA SCRATCH_3 Failed (1s)",
        "Fail to attach to Adapter during initialization(0)"},
       0x1D4},
      {"bootloader response withheld", nullptr, [](PlatformPeer& p) { p.world().chip().WithholdResponses(true); },
       {"HIFExchangeBMIMsg wait target event timeout", "Fail to attach to Adapter during initialization(0)"}, 0},
      {"firmware file missing", nullptr,
       [&](PlatformPeer& p) { kernel::FileRemove(drivers + kernel::U16(p.world().options().files.firmware_name)); },
       {"ol_read_bin_file_dir:ZwCreateFile failed Status = 0xC0000034", "DRIVERS\\zwlan30.bin"}, 0},
      {"firmware file truncated",
       [](PeerOptions& o) {
         auto bytes = o.world.files.Container();
         o.world.files.container_override = Cut(bytes, bytes.size() / 2);
       },
       nullptr, {"ol_transfer_bin_file: tag offset is error: bin id: 1"}, 0},
      {"container of 48 bytes",
       [](PeerOptions& o) { o.world.files.container_override = Cut(o.world.files.Container(), 48); }, nullptr,
       {"ol_transfer_bin_file: file size error!"}, 0},
      // The 17th write into the target is the firmware image's second chunk.
      {"surprise removal during the download", nullptr,
       [](PlatformPeer& p) { p.world().chip().VanishAfterWrites(17); },
       {"Write chip is not present!", "ERROR 1D3 crash!! but Initialize is in progress"}, 0x1D4},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    PeerOptions o = Road();
    if (f.configure) f.configure(o);
    PlatformPeer peer(o);
    size_t mapped = vk::dma::MappedRanges();
    ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
    vk::ndis::ResetOid();
    ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
    if (f.arm) f.arm(peer);
    EXPECT_NE(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
    for (const auto& line : f.logged) EXPECT_TRUE(Logged(peer, line)) << line;
    EXPECT_EQ(RecordedCode((PADAPTER)peer.AdapterContext()), f.firstCode);
    EXPECT_EQ(StallIndications(), f.firstCode != 0 ? 1u : 0u);
    // No firmware ever started, and nothing bug-checked.
    EXPECT_EQ(peer.world().boots(), 0u);
    EXPECT_TRUE(peer.BugChecks().empty());
    ExpectCleanUnload(peer, mapped);
  }
}

// ----- Faults of the running firmware --------------------------------------------------------------------------------
// The firmware starts in every attach round; what it withholds or says makes each round fail after its own
// time-out, and the open fails after the configured rounds with everything of every round given back.
TEST(BringUpFaults, EachFaultOfTheRunningFirmwareEndsTheOpenCleanlyOnTheSimulatedClock) {
  struct FirmwareFault {
    const char* name;
    std::function<void(PeerOptions&)> configure;
    std::function<void(PlatformPeer&)> arm;
    std::vector<std::string> logged;
    uint64_t minMs, maxMs;  // simulated time the open took
  };
  const FirmwareFault faults[] = {
      // Five rounds of WaitTargetEventTime (1000 ms) for ready in each of the three attach rounds.
      {"ready withheld", [](PeerOptions& o) { o.world.wmi.withhold_ready = true; }, nullptr,
       {"__ol_cvn_check_wmi_ready: Fail to receive wmi ready event: 6385.", "ol_cvn_attach: connect_htc failed"}, 15000,
       17000},
      {"ready with another ABI namespace", [](PeerOptions& o) { o.world.wmi.ready_namespace = 0x5F585858u; }, nullptr,
       {"ol_cvn_ready_event: Error: Incompatible WMI version. Host: 1,0,0x5f435256",
        "ol_cvn_connect_htc Target wmi init failed with status 1", "ol_cvn_attach: connect_htc failed"},
       0, 2000},
      // A ready event whose address is not an individual one, and no host source of an address.
      {"ready with a group address",
       [](PeerOptions& o) { std::memcpy(o.world.wmi.mac, "\x01\x00\x5E\x00\x00\x01", 6); }, nullptr,
       {"the firmware's address is not an individual address", "__ol_cvn_wmi_ready_event: no usable station address",
        "ol_cvn_attach: connect_htc failed"},
       0, 2000},
      {"ready with the broadcast address", [](PeerOptions& o) { std::memset(o.world.wmi.mac, 0xFF, 6); }, nullptr,
       {"__ol_cvn_wmi_ready_event: no usable station address"}, 0, 2000},
      {"ready with a zero address", [](PeerOptions& o) { std::memset(o.world.wmi.mac, 0, 6); }, nullptr,
       {"__ol_cvn_wmi_ready_event: no usable station address"}, 0, 2000},
      // HTC waits 1000 ms for a connect response.
      {"connect response of HTT withheld", nullptr,
       [](PlatformPeer& p) { p.world().htc().WithholdConnectResponse(HTT_DATA_MSG_SVC); },
       {"[HTT]htt_htc_attach: htc connect service fail", "ol_cvn_attach: pdev attach failed"}, 3000, 5000},
      {"connect response of WMI withheld", nullptr,
       [](PlatformPeer& p) { p.world().htc().WithholdConnectResponse(WMI_CONTROL_SVC); },
       {"wmi_unified_connect_htc_service: Failed to connect to WMI CONTROL service",
        "ol_cvn_attach: connect_htc failed"},
       3000, 5000},
  };
  for (const FirmwareFault& f : faults) {
    SCOPED_TRACE(f.name);
    PeerOptions o = Road();
    if (f.configure) f.configure(o);
    PlatformPeer peer(o);
    size_t mapped = vk::dma::MappedRanges();
    ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
    ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
    if (f.arm) f.arm(peer);
    uint64_t start = kernel::Now100ns();
    EXPECT_NE(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
    uint64_t tookMs = (kernel::Now100ns() - start) / 10000;
    EXPECT_GE(tookMs, f.minMs);
    EXPECT_LT(tookMs, f.maxMs);
    for (const auto& line : f.logged) EXPECT_TRUE(Logged(peer, line)) << line;
    EXPECT_EQ(peer.world().boots(), 3u);
    EXPECT_TRUE(peer.BugChecks().empty());
    ExpectCleanUnload(peer, mapped);
  }
}

// With the code-swap region switched on, every attach round that downloads sets one up; a round that fails after
// the download gives its region back (the next round, or the end of the open, would otherwise leave it behind).
TEST(BringUpFaults, AttachRoundsThatFailGiveTheirCodeSwapRegionBack) {
  PeerOptions o = Road();
  o.world.wmi.ready_namespace = 0x5F585858u;  // every round fails once the firmware runs
  PlatformPeer peer(o);
  size_t mapped = vk::dma::MappedRanges();
  ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"enableCodeSwap", 1);
  std::vector<uint8_t> records(8 + 64, 0x5A);
  records[4] = 64;
  records[5] = records[6] = records[7] = 0;
  kernel::FileSet(u"\\SystemRoot\\System32\\drivers\\codeswap.bin", records);
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  EXPECT_NE(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(peer.world().boots(), 3u);
  EXPECT_TRUE(Logged(peer, "ol_setup_firmware_code_swap: total_bytes copied: 64"));
  ExpectCleanUnload(peer, mapped);
}

// A firmware that never gives credits back: the commands beyond the Ready credits wait in HTC, the open still ends,
// and the close takes what waits with it.
TEST(BringUpFaults, CreditsRefusedLeaveCommandsQueuedThatTheCloseReleases) {
  PeerOptions o = Road();
  PlatformPeer peer(o);
  size_t mapped = vk::dma::MappedRanges();
  ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  peer.world().htc().RefuseCredits(true);
  EXPECT_EQ(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
  kernel::Settle();
  EXPECT_EQ(peer.world().htc().credit_reports(), 0u);
  // Ready offered four credits: the init command and three commands after it reached the firmware.
  auto ids = peer.world().wmi().CommandIds();
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_FALSE(peer.world().wmi().RegDomain().has_value());
  EXPECT_EQ(peer.CloseAdapter(), NDIS_STATUS_SUCCESS);
  ExpectCleanUnload(peer, mapped);
}

// After the firmware has talked to the host every receive completion was reaped: the engines' state check (run at
// each suspend, with reporting on) finds them settled and hands nothing to the bug-check policy.
TEST(BringUpRoad, TheEngineCheckAfterTheBringUpFindsTheEnginesSettled) {
  PlatformPeer peer(Road());
  size_t mapped = vk::dma::MappedRanges();
  ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
  kernel::Settle();
  auto a = (PADAPTER)peer.AdapterContext();
  ol_cvn_softc* scn = ol_cvn_softc_of(a);
  ASSERT_NE(scn, nullptr);
  LONG recorded = ReadAcquire(&MpBugCheckRecordsSinceLoad);
  EXPECT_EQ(ol_cvn_pci_check_ce_status(scn->hif_sc, FALSE), 0u);
  EXPECT_FALSE(Logged(peer, "check complete status failed"));
  EXPECT_EQ(RecordedCode(a, recorded), 0u);
  EXPECT_EQ(peer.CloseAdapter(), NDIS_STATUS_SUCCESS);
  ExpectCleanUnload(peer, mapped);
}

// Opens the adapter and takes it through a low-power transition that tore the firmware down; `attach_rounds` (when
// not 0) is the adapter's attachRetryCnt.
PADAPTER OpenThenSuspendToD3(PlatformPeer& peer, ULONG attach_rounds = 0) {
  EXPECT_EQ(peer.Load(), STATUS_SUCCESS);
  if (attach_rounds != 0) kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"attachRetryCnt", attach_rounds);
  EXPECT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
  auto a = (PADAPTER)peer.AdapterContext();
  Hw11SuspendNic((PNIC)a->pNic);
  a->DevicePowerState = MP_DEVICE_POWER_D3;
  return a;
}

// The power-up after a low-power transition re-attaches the firmware; when every one of the configured rounds fails
// the NIC hands code 0x1DF to the bug-check policy, which (LE hang detection on) tells the platform the firmware
// stalled; with the platform's shutdown announced nothing is raised.
TEST(BringUpFaults, AResumeWhoseAttachFailsEveryRoundAsksThePolicyForItsCode) {
  for (bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "platform shutting down" : "running");
    PlatformPeer peer;
    size_t mapped = vk::dma::MappedRanges();
    PADAPTER a = OpenThenSuspendToD3(peer, 2);
    PNIC nic = (PNIC)a->pNic;
    // The firmware file is gone meanwhile.
    if (shutdown) MpAdapterSetPowerFlags(a, MP_ADAPTER_PS_PLATFORM_SHUTDOWN);
    LONG recorded = ReadAcquire(&MpBugCheckRecordsSinceLoad);
    vk::ndis::ResetOid();
    kernel::FileRemove(u"\\SystemRoot\\System32\\drivers\\" + kernel::U16(peer.world().options().files.firmware_name));
    uint32_t boots = peer.world().boots();
    EXPECT_EQ(Hw11ResumeNic(nic), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(Logged(peer, "Hw11ResumeNic: Fail to attach to Adapter during resume(1)."));
    EXPECT_TRUE(Logged(peer, "Hw11ResumeNic: Fail to attach to Adapter during resume(0)."));
    EXPECT_TRUE(Logged(peer, "Hw11ResumeNic: Fail to attach to Adapter after resume."));
    EXPECT_EQ(a->AttachRoundsLeft, 0u);
    EXPECT_EQ(peer.world().boots(), boots);
    EXPECT_EQ(RecordedCode(a, recorded), shutdown ? 0u : 0x1DFu);
    EXPECT_EQ(StallIndications(), shutdown ? 0u : 1u);
    EXPECT_TRUE(peer.BugChecks().empty());
    a->DevicePowerState = MP_DEVICE_POWER_D0;
    peer.CloseAdapter();
    ExpectCleanUnload(peer, mapped);
  }
}

// The return to D0 after a power cut re-attaches before it lets the adapter's held work go: the attach's file reads
// do not wait for work items that cannot run. The interrupt the suspend reported inactive is reported active again.
TEST(BringUpFaults, AResumeAfterAPowerCutReadsItsFilesWithWorkHeldAndReactivatesTheInterrupt) {
  PeerOptions o;
  o.world.chip.msi_vectors = 8;
  PlatformPeer peer(o);
  size_t mapped = vk::dma::MappedRanges();
  PADAPTER a = OpenThenSuspendToD3(peer);
  PNIC nic = (PNIC)a->pNic;
  EXPECT_EQ(a->InterruptReportedActive, 0u);
  MpAdapterSetStatus(a, MP_ADAPTER_POWER_PAUSED);
  uint32_t boots = peer.world().boots();
  EXPECT_EQ(Hw11ResumeNic(nic), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(peer.world().boots(), boots + 1);
  EXPECT_EQ(a->InterruptReportedActive, 1u);
  ASSERT_FALSE(vk::ndis::InterruptActivityReports().empty());
  EXPECT_TRUE(vk::ndis::InterruptActivityReports().back());
  MpAdapterClearStatus(a, MP_ADAPTER_POWER_PAUSED);
  a->DevicePowerState = MP_DEVICE_POWER_D0;
  peer.CloseAdapter();
  ExpectCleanUnload(peer, mapped);
}

}  // namespace
