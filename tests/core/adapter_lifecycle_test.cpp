// The adapter's lifecycle as the platform drives it: allocation and release, open and close with the restart/dump
// registration, pause and restart, PnP events, surprise removal and shutdown.
#include "platform/acpi/sim_acpi.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "core/adapter_lifecycle.h"
#include "core/config.h"
#include "core/driver_entry.h"
#include "core/fw_statistics.h"
#include "umac/core/vap_params.h"
#include "diag/pktlog.h"
#include "offload/ol_rfkill.h"
#include "offload/ol_softc.h"
#include "offload/wmi_ids.h"
#include "platform/kernel/sim_physical_memory.h"
#include "platform/ndis/ndis_nbl.h"
#include "platform/ndis/sim_ndis_bus.h"
#include "platform/ndis/sim_ndis_device.h"
#include "platform/ndis/sim_ndis_interrupt.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "platform/wdi/wdi_messages.h"
#include "platform/wdf/sim_wdf_miniport.h"
#include "ports/nic_accessors.h"
#include "ports/port_services.h"
#include "ports/sta_nlo.h"
#include "ports/station.h"
#include "transport/htc.h"
#include "sim/host/platform_peer.h"
#include "sim/firmware/wmi_firmware.h"
#include "tests/ports/port_fixture.h"
#include "offload/ol_softc.h"
#include "umac/core/radio.h"
#include "umac/mgmt/mlme_api.h"
#include "tests/wdi/wdi_fixture.h"
#include "wdi/wdi_services.h"
#include "wdi/adapter_indications.h"

namespace {

using vk::host::PlatformPeer;
using vk::host::Resource;
namespace kernel = vk::kernel;

// Returns nothing when the value is missing or shorter than four bytes. An empty optional never
// equals a number, so comparing the result with 0u fails for an absent value instead of passing by
// accident. The registry type is fetched but not compared.
std::optional<uint32_t> RegistryDword(const std::u16string& key, const std::u16string& value) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (!kernel::RegistryGet(key, value, &type, &data) || data.size() < 4) return std::nullopt;
  uint32_t v;
  std::memcpy(&v, data.data(), 4);
  return v;
}

// Looks through the peer's trace lines first and falls back to the kernel debug output. A match
// says nothing about when the line was written, so a message from an earlier step of the same test
// also counts. LoggedCount serves where the number of occurrences matters.
bool Logged(PlatformPeer& peer, const std::string& fragment) {
  for (const auto& l : peer.TraceLines()) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return kernel::DebugOutputContains(fragment);
}

// Reads the radio through the NIC, so the adapter needs a NIC to ask. The result is null once the
// NIC has let go of its lower layer, as after a failed open.
ieee80211_radio* RadioOf(PADAPTER a) { return (ieee80211_radio*)Hw11GetScn((PNIC)a->pNic); }

bool SwRadioOn(PADAPTER a) { return Hw11GetSwRadioState((PNIC)a->pNic) != FALSE; }
using vk::ports_test::AddPort;

// Event tables on the radio (none once the NIC let the radio go).
int RegisteredEventTables(PADAPTER a) {
  int n = 0;
  // The NIC pointer is tested first because RadioOf passes it straight on. A missing NIC and a
  // missing radio both count as no tables.
  if (a->pNic == nullptr || RadioOf(a) == nullptr) return 0;
  for (auto* t : RadioOf(a)->ic_evtable) n += t != nullptr;
  return n;
}

// The status indications NDIS saw with this code.
std::vector<vk::ndis::StatusIndication> IndicationsWithCode(ULONG code) {
  // Collects copies in the order the indications arrived, so callers may index the result to check
  // order. It does not follow later indications: call again after each step that may send more.
  std::vector<vk::ndis::StatusIndication> seen;
  for (auto& i : vk::ndis::StatusIndications()) {
    if ((ULONG)i.code == code) seen.push_back(i);
  }
  return seen;
}

// A WDI radio-status indication: adapter-wide header with status 0, and the NIC's two radio states in its body.
void ExpectRadioStatus(const vk::ndis::StatusIndication& i, UCHAR hw, UCHAR sw) {
  // A failed ASSERT here leaves only this helper, and the calling test goes on.
  ASSERT_GE(i.buffer.size(), sizeof(WDI_MESSAGE_HEADER));
  WDI_MESSAGE_HEADER h;
  std::memcpy(&h, i.buffer.data(), sizeof(h));
  EXPECT_EQ(h.PortId, 0xFFFF);
  EXPECT_EQ(h.Status, 0u);
  EXPECT_EQ(i.requestId, nullptr);
  WDI_RADIO_STATUS_PARAMETERS radio{};
  // Only the bytes after the header go to the parser, so the header size comes off both the length
  // and the start address.
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_RADIO_STATUS, (ULONG)(i.buffer.size() - sizeof(h)),
                            i.buffer.data() + sizeof(h), &WdiDriverAllocator, &radio),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(radio.HardwareRadioState, hw);
  EXPECT_EQ(radio.SoftwareRadioState, sw);
  // The parsed parameters are released through the same allocator the parser was given.
  WdiCleanupMessage(WDI_MSG_INDICATION_RADIO_STATUS, &WdiDriverAllocator, &radio);
}

// Another party of the driver finishing its work later: a one-shot NDIS timer on the simulated clock.
NDIS_HANDLE ArmTimer(PNDIS_TIMER_FUNCTION fn, PADAPTER adapter, LONGLONG ms) {
  // The callback gets the adapter as its context. The caller owns the returned timer and must free
  // it with NdisFreeTimerObject after the callback has run.
  NDIS_TIMER_CHARACTERISTICS tc{};
  tc.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
  tc.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
  tc.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
  tc.TimerFunction = fn;
  tc.FunctionContext = adapter;
  NDIS_HANDLE timer = nullptr;
  EXPECT_EQ(NdisAllocateTimerObject(nullptr, &tc, &timer), NDIS_STATUS_SUCCESS);
  LARGE_INTEGER due;
  // A negative due time is relative, in units of 100 ns: 3000 ms becomes -30000000. The period of
  // 0 in the next call makes the timer fire once.
  due.QuadPart = -ms * 10000;
  NdisSetTimerObject(timer, due, 0, adapter);
  return timer;
}

// Each test gets its own platform with the driver loaded, sets registry values or faults, and then
// takes the adapter through allocate, open, close and free as far as it needs. TearDown finishes
// the remaining steps and checks that nothing is left, so every test is also a leak test.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
    vk::ndis::ResetOid();
  }
  // The order is close, free, unload. The first two steps are conditional, so a test may stop at
  // whatever stage it likes, including after a failed allocation. The checks come after the unload
  // because only then must every pool tag, lock, mapping and interrupt be gone.
  void TearDown() override {
    if (peer.AdapterOpen()) peer.CloseAdapter();
    if (peer.AdapterContext()) peer.FreeAdapter();
    peer.Unload();
    // Everything the adapter built is gone and the leak report at unload was empty.
    EXPECT_TRUE(peer.BugChecks().empty());
    EXPECT_EQ(kernel::PoolOutstandingWithTag(NIC_TAG), 0u);
    EXPECT_EQ(vk::wdf::LiveMiniportDevices(), 0u);
    EXPECT_EQ(vk::ndis::LiveRWLocks(), 0u);
    EXPECT_EQ(kernel::LiveMappedViews(), 0u);
    EXPECT_EQ(kernel::PoolOutstandingWithTag(MP_ADAPTER_TAG), 0u);
    EXPECT_EQ(kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG), 0u);
    EXPECT_FALSE(Logged(peer, "LEAK"));
    EXPECT_EQ(MpGlobalAdapter, nullptr);
    EXPECT_FALSE(vk::ndis::RegisteredInterrupt(peer.AdapterHandle()).registered);
    EXPECT_EQ(vk::ndis::MappedIoSpaces(), 0u);
  }
  // Null before an allocation and after a free. A pointer taken from it goes stale when the test
  // frees the adapter and allocates another, so fetch it again then.
  PADAPTER Adapter() { return (PADAPTER)peer.AdapterContext(); }
  // An ASSERT that fails in here returns to the test body without ending it, so the failure may be
  // followed by others that come from using an adapter that is not there.
  void AllocateAndOpen() {
    ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
  }
  // The configuration is read while the adapter is brought up, so tests write their values before
  // the allocation that is to see them.
  void SetAdapterValue(const char16_t* name, uint32_t value) {
    kernel::RegistrySetDword(PlatformPeer::kAdapterKey, name, value);
  }
  // An open adapter whose firmware event recorder is on; its offload device (null when the bring-up failed).
  ol_cvn_softc* OpenWithRecorder() {
    // This has to precede the allocation, which is the step that creates the recorder's
    // descriptors and buffers.
    SetAdapterValue(u"recEventEnable", 1);
    AllocateAndOpen();
    return ol_cvn_softc_of(Adapter());
  }

  PlatformPeer peer;
};

// ----- Allocation and release ---------------------------------------------------------------------------------------

TEST_F(AdapterTest, AllocationReturnsTheRegistrationAttributesAndAZeroedAdapterInItsInitialStates) {
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  const auto& a = peer.Attributes();
  EXPECT_EQ(a.Header.Type, 0x9E);
  EXPECT_EQ(a.Header.Revision, 2);  // NDIS 6.50 is 6.30 or later
  EXPECT_EQ(a.Header.Size, 32);
  EXPECT_EQ(a.AttributeFlags, 0x140u);
  EXPECT_EQ(a.CheckForHangTimeInSeconds, 2u);
  EXPECT_EQ(a.InterfaceType, NdisInterfacePci);
  PADAPTER adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(MpGlobalAdapter, adapter);
  EXPECT_EQ(adapter->DevicePowerState, MP_DEVICE_POWER_D0);
  EXPECT_EQ(adapter->MiniportState, 0u);
  EXPECT_EQ(adapter->AdapterStatus, 0);
  EXPECT_EQ(adapter->NumberOfPorts, 0u);
  // No port exists yet, so each slot must be null. The lookup by port number that follows has to
  // answer null as well rather than hand out a stale slot.
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) EXPECT_EQ(adapter->PortList[i], nullptr);
  EXPECT_EQ(MpAdapterPort(adapter, 5), nullptr);
  EXPECT_EQ(adapter->NloMode, 3u);
  EXPECT_EQ(adapter->BeaconOwnership, 1);
  EXPECT_EQ(adapter->StaScanSetting, 2u);
  // One byte per offload setting in table order. The comparison covers the whole array, so a new
  // setting needs a new entry here.
  const UCHAR offloads[MP_OFFLOAD_SETTING_COUNT] = {0, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(std::memcmp(adapter->OffloadSettings, offloads, sizeof(offloads)), 0);
  EXPECT_EQ(adapter->OffloadSettingsExtra, 0x20);
  EXPECT_EQ(adapter->wlanCrashDumpToUefiArea, 1);
  EXPECT_NE(adapter->WdfDevice, nullptr);
  EXPECT_EQ(adapter->AllocationUptime, 20000u);
  // The platform's WDI initialisation parameters, callbacks included, are kept whole.
  const auto* wdi = (const NDIS_WDI_INIT_PARAMETERS*)adapter->WdiInitParameters;
  EXPECT_EQ(wdi->WdiVersion, 0x10001u);
  EXPECT_NE(wdi->OpenAdapterCompleteHandler, nullptr);
  EXPECT_NE(wdi->CloseAdapterCompleteHandler, nullptr);
  EXPECT_TRUE(vk::ndis::ErrorLog().empty());
  EXPECT_NE(g_pktlog_tool_ops, nullptr);  // the packet log's tables are installed
  // No test value and no Parameters subkey: the test values are absent and LE hang detection is on.
  EXPECT_EQ(adapter->TestValuesAbsent, 1u);
  // The configuration record has usable defaults even when no test value was found. A channel
  // bandwidth of 1 is the default, and the next test finds it again beside a value that was set.
  EXPECT_EQ(MpGetTestConfiguration(adapter)->chBandWidth, 1u);
  EXPECT_EQ(adapter->LeHangDetectionRR, 1u);
}

// One value under the test key is enough to clear TestValuesAbsent, and the values not given keep
// their defaults. The hang-detection setting comes from the service's Parameters subkey and
// replaces the default of 1.
TEST_F(AdapterTest, AllocationReadsTheTestValuesAndTheLeHangDetectionSetting) {
  kernel::RegistrySetDword(MP_TEST_CONFIGURATION_KEY, u"mcs", 9);
  kernel::RegistrySetDword(PlatformPeer::kServiceKey + u"\\Parameters", u"LeHangDetectionRR", 0);
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  PADAPTER adapter = Adapter();
  EXPECT_EQ(adapter->TestValuesAbsent, 0u);
  EXPECT_EQ(MpGetTestConfiguration(adapter)->mcs, 9u);
  EXPECT_EQ(MpGetTestConfiguration(adapter)->chBandWidth, 1u);
  EXPECT_EQ(adapter->LeHangDetectionRR, 0u);
  EXPECT_TRUE(Logged(peer, "read LeHangDetectionRR from registry: 0"));
}

// Each list of resources must fail with its own error value and leave the adapter context, the
// driver-wide pointer and the pools as they were, since the next case allocates on the same
// platform.
TEST_F(AdapterTest, MissingOrConflictingResourcesFailTheAllocationAndFreeEverything) {
  struct Case {
    std::vector<Resource> resources;
    ULONG errorValue;
  };
  const Resource irq{CmResourceTypeInterrupt, 0, 0}, mem{CmResourceTypeMemory, 0xA0000000, 0x1000},
      port{CmResourceTypePort, 0x300, 8};
  // A port resource beside a good interrupt and memory range gives 103. Memory alone gives 107 and
  // an interrupt alone 108. The empty list lacks both and gives 107, so the missing interrupt is
  // the one reported.
  const Case cases[] = {{{irq, mem, port}, 103}, {{mem}, 107}, {{}, 107}, {{irq}, 108}};
  for (const auto& c : cases) {
    peer.SetResources(c.resources);
    // The error log grows over the cases, so each one is measured against the size before it:
    // exactly one entry may be added.
    size_t before = vk::ndis::ErrorLog().size();
    EXPECT_EQ(peer.AllocateAdapter(), NDIS_STATUS_FAILURE);
    EXPECT_EQ(peer.AdapterContext(), nullptr);
    auto log = vk::ndis::ErrorLog();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().code, 0xC0001388u);
    ASSERT_EQ(log.back().values.size(), 1u);
    EXPECT_EQ(log.back().values[0], c.errorValue);
    EXPECT_EQ(MpGlobalAdapter, nullptr);
    EXPECT_EQ(kernel::PoolOutstandingWithTag(NIC_TAG), 0u);
    EXPECT_EQ(vk::wdf::LiveMiniportDevices(), 0u);
    EXPECT_EQ(kernel::PoolOutstandingWithTag(MP_ADAPTER_TAG), 0u);
  }
}

// The counterpart of the conflicting port resource above: a device-private descriptor is passed
// over wherever it stands, whether before, between or after the two the NIC needs.
TEST_F(AdapterTest, DescriptorsTheNicLeavesUnusedDoNotFailTheAllocation) {
  const Resource irq{CmResourceTypeInterrupt, 0, 0}, mem{CmResourceTypeMemory, 0xA0000000, 0x1000},
      unused{CmResourceTypeDevicePrivate, 0, 0};
  const std::vector<Resource> lists[] = {{irq, mem, unused}, {unused, irq, unused, mem, unused}};
  for (const auto& list : lists) {
    peer.SetResources(list);
    ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(vk::ndis::ErrorLog().empty());
    // Freed inside the loop so that the second list is read by a fresh allocation.
    peer.FreeAdapter();
  }
}

TEST_F(AdapterTest, AFailingStepOfTheAllocationFreesWhatWasBuilt) {
  // Each allocation step in turn fails: the adapter record, the configuration records, the work items, the NIC,
  // the framework device and the PCI configuration read.
  for (uint32_t skip = 0; skip < 3; skip++) {
    // The last argument is the number of matching allocations let through before the one that
    // fails: 0 hits the first with this tag, 2 the third. Adding or reordering allocations with
    // the tag shifts which step is hit.
    kernel::FailPoolAllocations(1, MP_ADAPTER_TAG, skip);
    EXPECT_EQ(peer.AllocateAdapter(), NDIS_STATUS_FAILURE) << skip;
    // Disarms the fault, so one that was not used up cannot hit a later step.
    kernel::ClearPoolFailures();
  }
  // The first three allocations with this tag succeed and the fourth fails.
  kernel::FailPoolAllocations(1, VK_TAG('C', 'v', 'n', '9'), 3);
  EXPECT_EQ(peer.AllocateAdapter(), NDIS_STATUS_FAILURE);
  kernel::ClearPoolFailures();
  // The NIC, its device record and its allocator instance (all three of the NIC's tag).
  for (uint32_t skip = 0; skip < 3; skip++) {
    kernel::FailPoolAllocations(1, NIC_TAG, skip);
    EXPECT_EQ(peer.AllocateAdapter(), NDIS_STATUS_FAILURE) << skip;
    kernel::ClearPoolFailures();
  }
  // The three messages tie the three skips to their steps. If the allocation order changed, one of
  // them would go missing even though each attempt still failed.
  EXPECT_TRUE(Logged(peer, "Failed to allocate memory for NIC"));
  EXPECT_TRUE(Logged(peer, "Failed to allocate NIC_DEV for NIC"));
  EXPECT_TRUE(Logged(peer, "yvs_amem_create failed with status 0xc000009a"));
  vk::wdf::FailNextMiniportCreate(STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(peer.AllocateAdapter(), NDIS_STATUS_FAILURE);
  // The chip's configuration space: read short, or another device's identity.
  const auto config = vk::ndis::GetPciConfigSpace(peer.AdapterHandle());
  auto otherDevice = config;
  // Offset 2 is the low byte of the PCI device ID, so this is a full configuration space of a
  // device the driver does not accept.
  otherDevice[2] = 0x99;
  const struct {
    std::vector<uint8_t> space;
    // 63 bytes is one short of the 64-byte standard PCI header and gives error value 101. The
    // complete space with the foreign identity gives 103.
    ULONG errorValue;
  } spaces[] = {{std::vector<uint8_t>(config.begin(), config.begin() + 63), 101}, {otherDevice, 103}};
  for (const auto& c : spaces) {
    vk::ndis::SetPciConfigSpace(peer.AdapterHandle(), c.space);
    EXPECT_EQ(peer.AllocateAdapter(), NDIS_STATUS_FAILURE);
    auto log = vk::ndis::ErrorLog();
    ASSERT_FALSE(log.empty());
    // This code differs from the 0xC0001388 of the resource failures, so the log tells the two
    // kinds of failure apart.
    EXPECT_EQ(log.back().code, 0xC000138Bu);
    EXPECT_EQ(log.back().values, std::vector<ULONG>{c.errorValue});
  }
  vk::ndis::SetPciConfigSpace(peer.AdapterHandle(), config);
  // Checked once after all the failed attempts: a leak from any of them would still show in these
  // counts.
  EXPECT_EQ(kernel::PoolOutstandingWithTag(NIC_TAG), 0u);
  EXPECT_EQ(vk::wdf::LiveMiniportDevices(), 0u);
  EXPECT_EQ(kernel::PoolOutstandingWithTag(MP_ADAPTER_TAG), 0u);
  EXPECT_EQ(MpGlobalAdapter, nullptr);
}

// With pciDetectEnable the allocation scans buses 0 to 2 through the legacy configuration ports for card-bus
// bridges that need a workaround; without it no port is touched.
TEST_F(AdapterTest, CardBusBridgeWorkaroundsFollowTheBridgesFoundOnTheLegacyBus) {
  // The address format of the legacy configuration port: enable bit 31, bus from bit 16, device
  // from bit 11, function from bit 8. Bus 1, device 3 gives 0x80011800.
  const ULONG bridge = 0x80000000u | 1u << 16 | 3u << 11;  // bus 1, device 3, function 0
  // Builds a 256-byte configuration space with the IDs in little-endian order: vendor 0x1180 is
  // stored as 0x80, 0x11 at offsets 0 and 1, and the device ID follows at offsets 2 and 3.
  auto id = [](USHORT vendor, USHORT device) {
    std::vector<uint8_t> c(256, 0);
    c[0] = (uint8_t)vendor, c[1] = (uint8_t)(vendor >> 8), c[2] = (uint8_t)device, c[3] = (uint8_t)(device >> 8);
    c[0x94] = c[0xD4] = 0x0F;  // the registers the O2 Micro workaround clears bit 3 of
    return c;
  };
  struct Case {
    USHORT vendor, device;
    uint8_t cacheLine;      // the Wi-Fi device's cache-line size before
    uint8_t expectedLine;   // and after the allocation
    uint8_t expected94, expectedD4;
    uint8_t expected40;     // the Wi-Fi device's configuration byte 0x40 (0x5A before)
    ULONG singleWriteKC;
  };
  // A row changes at most one of the observed values and expects the others untouched, so a
  // workaround applied to the wrong bridge shows up too. Clearing bit 3 turns 0x0F into 0x07.
  const Case cases[] = {
      {0x1180, 0x0478, 0x10, 0x00, 0x0F, 0x0F, 0x5A, 0},  // Ricoh: cache-line size cleared
      {0x1180, 0x0476, 0x10, 0x10, 0x0F, 0x0F, 0x5A, 0},  // another Ricoh bridge: nothing
      {0x1217, 0x6872, 0x10, 0x10, 0x0F, 0x07, 0x5A, 0},  // O2 Micro: bit 3 of 0xD4
      {0x1217, 0x6933, 0x10, 0x10, 0x07, 0x0F, 0x5A, 0},  // O2 Micro: bit 3 of 0x94
      {0x1217, 0x7114, 0x10, 0x10, 0x0F, 0x0F, 0x5A, 1},  // O2 Micro: single-write setting
      {0x1524, 0x1421, 0x10, 0x10, 0x0F, 0x0F, 0x00, 0},  // ENE: word 0x40 of the Wi-Fi device cleared
      {0x1524, 0x1499, 0x10, 0x10, 0x0F, 0x0F, 0x5A, 0},  // another ENE bridge: nothing
  };
  // Kept as the baseline: a workaround writes to the Wi-Fi device's own configuration space, so
  // each case starts again from this copy.
  const auto wifi = vk::ndis::GetPciConfigSpace(peer.AdapterHandle());
  SetAdapterValue(u"pciDetectEnable", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.vendor) + ":" + std::to_string(c.device));
    auto config = wifi;
    // Offset 12 is the cache-line size register, which the Ricoh workaround sets to 0.
    config[12] = c.cacheLine;
    config[0x40] = 0x5A;
    vk::ndis::SetPciConfigSpace(peer.AdapterHandle(), config);
    kernel::SetLegacyPciFunction(bridge, id(c.vendor, c.device));
    ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
    auto after = vk::ndis::GetPciConfigSpace(peer.AdapterHandle());
    EXPECT_EQ(after[12], c.expectedLine);
    EXPECT_EQ(after[0x40], c.expected40);
    auto b = kernel::LegacyPciFunction(bridge);
    EXPECT_EQ(b[0x94], c.expected94);
    EXPECT_EQ(b[0xD4], c.expectedD4);
    EXPECT_EQ(((MpConfigGroup4*)MpGetConfigGroup(Adapter(), MP_REG_GROUP_NIC))->singleWriteKC, c.singleWriteKC);
    // The scan belongs to the allocation, so the adapter is freed to let the next bridge be found
    // by a new one.
    peer.FreeAdapter();
  }
  EXPECT_TRUE(Logged(peer, "Enabling Ricoh 5L478 Controller workaround"));
  EXPECT_TRUE(Logged(peer, "Unrecognized ENE device: 0x1499"));
  SetAdapterValue(u"pciDetectEnable", 0);
  // Taken after the last free and compared after the next allocation. The last bridge is still on
  // the simulated bus, so an unchanged count comes from the setting and not from an empty bus.
  uint64_t ports = kernel::PortAccesses();
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(kernel::PortAccesses(), ports);
}

// Both buffers are made at allocation and need no open.
TEST_F(AdapterTest, PciRealBufferAndEventRecorderFollowTheirSettings) {
  SetAdapterValue(u"EnablePciRealBufLen", 1);
  SetAdapterValue(u"recEventEnable", 1);
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  PADAPTER a = Adapter();
  EXPECT_NE(a->PciRealBuffer, nullptr);
  EXPECT_EQ(a->PciRealBufferLength, 10240u);
  auto* d = (PMP_FW_EVENT_DESCRIPTOR)a->FwEventRecordDescriptors;
  ASSERT_NE(d, nullptr);
  // The slots share one block at 1500 bytes each, so slot 255 starts at 255 * 1500 = 382500. A
  // length of 0 marks a slot as empty.
  EXPECT_EQ(d[255].Buffer, (PUCHAR)a->FwEventRecordBuffers + 382500);
  EXPECT_EQ(d[255].Length, 0u);
}

// The firmware's debug-log records land in the adapter's recorder: 1 to 1500 bytes into the next of 256 slots; a
// record of another length is not stored but still takes its slot.
TEST_F(AdapterTest, TheFirmwareEventRecorderKeepsRecordsInItsRingOfSlots) {
  ol_cvn_softc* scn = OpenWithRecorder();
  ASSERT_NE(scn, nullptr);
  PADAPTER a = Adapter();
  // The firmware side reaches the recorder through this hook. The test calls the same function
  // directly and so needs no firmware traffic.
  ASSERT_EQ(scn->rec_event_hook, &MpRecEventRecord);
  auto* slots = (PMP_FW_EVENT_DESCRIPTOR)a->FwEventRecordDescriptors;
  const std::vector<uint8_t> one(1, 0x11), most(1500, 0x22), over(1501, 0x33);
  const struct {
    const std::vector<uint8_t>* record;
    ULONG stored;
  } cases[] = {{&one, 1}, {&most, 1500}, {&over, 0}, {&one, 1}};
  // Slot i is checked right after record i. The 1501-byte record leaves slot 2 with length 0, and
  // the last one lands in slot 3, which shows that the refused record used up its slot.
  for (ULONG i = 0; i < 4; i++) {
    MpRecEventRecord(scn, cases[i].record->data(), (ULONG)cases[i].record->size());
    EXPECT_EQ(slots[i].Length, cases[i].stored) << i;
    // A record is filled with a single value, so finding it in the last stored byte shows that the
    // copy ran to its full length.
    if (cases[i].stored != 0) EXPECT_EQ(slots[i].Buffer[cases[i].stored - 1], (*cases[i].record)[0]) << i;
  }
  // An empty record is refused in the same way and takes slot 4, which brings the write index to
  // 5.
  MpRecEventRecord(scn, one.data(), 0);
  EXPECT_EQ(a->FwEventRecordWriteIndex, 5);
  // Slots 5 to 255 take 251 more records: 5 + 251 = 256, which wraps to 0.
  for (ULONG i = 5; i < 256; i++) MpRecEventRecord(scn, one.data(), 1);
  EXPECT_EQ(a->FwEventRecordWriteIndex, 0) << "the index wraps after 256 records";
  // Recording switched off (the tool's stop request): the indexes go back to 0 and nothing is stored.
  MpRecEventRecord(scn, one.data(), 1);
  // The record just before this put the write index at 1 and one byte into slot 0. With recording
  // off, the next call resets the index to 0 and stores nothing, so slot 0 keeps its length of 1
  // although 1500 bytes were offered.
  a->RecEventEnable = 0;
  MpRecEventRecord(scn, most.data(), 1500);
  EXPECT_EQ(a->FwEventRecordWriteIndex, 0);
  EXPECT_EQ(slots[0].Length, 1u);
}

// A tool reads the recorder's filled slots from the read index as 1,505-byte records: record, length, slot index.
TEST_F(AdapterTest, TheToolReadsEveryRecordOnceAndTheRecorderIsThenEmpty) {
  ol_cvn_softc* scn = OpenWithRecorder();
  ASSERT_NE(scn, nullptr);
  PADAPTER a = Adapter();
  ULONG copied = 0, needed = 0;
  // Room for all 256 records plus 100 bytes, too little for another one. The 0xEE filling makes
  // bytes that the reader failed to clear stand out.
  std::vector<uint8_t> out(256 * 1505 + 100, 0xEE);
  // A buffer too small for one record asks for all 256.
  ASSERT_EQ(MpGetFwDbgLogRecords(a, out.data(), 1504, &copied, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(copied, 0u);
  // 256 slots of 1505 bytes make 385280. The call still reports success, so the caller has to look
  // at the copied count to learn that it got nothing.
  EXPECT_EQ(needed, 385280u);
  for (ULONG i = 0; i < 256; i++) {
    // Record i has i + 1 bytes, each of value i, so length and content both identify the slot a
    // record came from.
    std::vector<uint8_t> record(1 + i, (uint8_t)i);
    MpRecEventRecord(scn, record.data(), (ULONG)record.size());
  }
  // Exactly one record's room: the first record.
  ASSERT_EQ(MpGetFwDbgLogRecords(a, out.data(), 1505, &copied, &needed), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(copied, 1505u);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 0u);  // the unused rest is cleared
  ULONG length = 0;
  std::memcpy(&length, out.data() + 1500, 4);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(out[1504], 0u);
  // The rest, then nothing: every slot was read once.
  ASSERT_EQ(MpGetFwDbgLogRecords(a, out.data(), (ULONG)out.size(), &copied, &needed), NDIS_STATUS_SUCCESS);
  // Slot 0 went out with the previous call, so the read goes on at slot 1 and returns 255 records.
  ASSERT_EQ(copied, 255u * 1505);
  for (ULONG n = 0; n < 255; n++) {
    const uint8_t* r = out.data() + n * 1505;
    const ULONG slot = n + 1;
    std::memcpy(&length, r + 1500, 4);
    EXPECT_EQ(length, slot + 1) << slot;
    // The last byte of the record from this slot: slot 7 holds 8 bytes of value 7, so r[7] is 7.
    EXPECT_EQ(r[slot], (uint8_t)slot) << slot;
    EXPECT_EQ(r[1504], (uint8_t)slot);
  }
  ASSERT_EQ(MpGetFwDbgLogRecords(a, out.data(), (ULONG)out.size(), &copied, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(copied, 0u);
  // A full ring of 256 comes back whole.
  for (ULONG i = 0; i < 256; i++) MpRecEventRecord(scn, out.data(), 1500);
  ASSERT_EQ(MpGetFwDbgLogRecords(a, out.data(), (ULONG)out.size(), &copied, &needed), NDIS_STATUS_SUCCESS);
  // After 256 writes the write index has come round to the read index again, just as in an empty
  // ring. The indexes alone cannot tell the two apart, and a reader that stopped on equal indexes
  // would return nothing here.
  EXPECT_EQ(copied, 256u * 1505);
  ASSERT_EQ(MpGetFwDbgLogRecords(a, out.data(), (ULONG)out.size(), &copied, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(copied, 0u);
}

// A record the recorder refused (empty or too long) leaves its slot free; the tool steps over it to the records
// written after it instead of stopping there until the ring comes round.
TEST_F(AdapterTest, TheToolStepsOverTheSlotOfARefusedRecord) {
  ol_cvn_softc* scn = OpenWithRecorder();
  ASSERT_NE(scn, nullptr);
  PADAPTER a = Adapter();
  const std::vector<uint8_t> first(3, 0x11), over(1501, 0x22), last(4, 0x33);
  MpRecEventRecord(scn, first.data(), (ULONG)first.size());
  MpRecEventRecord(scn, over.data(), (ULONG)over.size());
  // Slots 1 and 2 are now both refused, one for being too long and one for being empty, so the
  // reader has to step over two in a row.
  MpRecEventRecord(scn, last.data(), 0);
  MpRecEventRecord(scn, last.data(), (ULONG)last.size());
  std::vector<uint8_t> out(4 * 1505, 0xEE);
  ULONG copied = 0, needed = 0;
  ASSERT_EQ(MpGetFwDbgLogRecords(a, out.data(), (ULONG)out.size(), &copied, &needed), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(copied, 2u * 1505);
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(out[1504], 0u);
  EXPECT_EQ(out[1505], 0x33);
  // The slot number in the record stays that of the ring: 3 for the second record returned, not 1.
  EXPECT_EQ(out[1505 + 1504], 3u);
  // Both indexes stand at 4. If the reader stopped short at a refused slot, the two would drift
  // apart and the record written below would not be the next one read.
  EXPECT_EQ(a->FwEventRecordReadIndex, a->FwEventRecordWriteIndex);
  // Nothing more, and the next record is read from where the writer put it.
  ASSERT_EQ(MpGetFwDbgLogRecords(a, out.data(), (ULONG)out.size(), &copied, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(copied, 0u);
  MpRecEventRecord(scn, first.data(), (ULONG)first.size());
  ASSERT_EQ(MpGetFwDbgLogRecords(a, out.data(), (ULONG)out.size(), &copied, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(copied, 1505u);
  EXPECT_EQ(out[1504], 4u);
}

// Neither setting is written to the registry here, so this also covers the defaults: no real
// buffer and no event recorder.
TEST_F(AdapterTest, NoPciRealBufferWhenTheSettingIsZero) {
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Adapter()->PciRealBuffer, nullptr);
  EXPECT_EQ(Adapter()->FwEventRecordBuffers, nullptr);
}

// P2pDevEnable overrides a ThirdPortEnable of 0: both the adapter's flags and the configuration
// record end at 1. The driver mode and the dump setting come from the service key and not from the
// adapter's key.
TEST_F(AdapterTest, StaticOverridesFromTheAdapterAndTheDriverConfiguration) {
  SetAdapterValue(u"P2pDevEnable", 1);
  SetAdapterValue(u"ThirdPortEnable", 0);
  kernel::RegistrySetDword(PlatformPeer::kServiceKey, u"DriverMode", 2);
  kernel::RegistrySetDword(PlatformPeer::kServiceKey, u"wlanCrashDumpToUefiArea", 0);
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  PADAPTER a = Adapter();
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(a, MP_REG_GROUP_GLOBAL);
  EXPECT_EQ(g0->ThirdPortEnable, 1u);
  EXPECT_EQ(a->P2pDevEnabled, 1u);
  EXPECT_EQ(a->ThirdPortEnabled, 1u);
  EXPECT_EQ(a->ThirdPortApFlag, 1u);
  EXPECT_EQ(a->ThirdPortDataPathFlag, 1u);
  EXPECT_EQ(a->DriverMode, 2u);
  // The override is written back into the configuration record, so code that reads either copy
  // sees the same mode.
  EXPECT_EQ(g0->DriverMode, 2u);
  EXPECT_EQ(a->wlanCrashDumpToUefiArea, 0);
  EXPECT_TRUE(Logged(peer, "Driver mode override in static path: old:0 new:2"));
}

TEST_F(AdapterTest, FreeClearsTheDriverWidePointer) {
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  // Makes sure the pointer was set, since the null check after the free would prove nothing
  // otherwise.
  ASSERT_EQ(MpGlobalAdapter, Adapter());
  peer.FreeAdapter();
  EXPECT_EQ(MpGlobalAdapter, nullptr);
}

// ----- Open and close -------------------------------------------------------------------------------------------------

TEST_F(AdapterTest, OpenStartsPausedWithItsBaseReferenceAndRegistersWithTheRestartDumpService) {
  // Old contents of the reserved area are wiped at open.
  const uint32_t junk = 0xDEADBEEF;
  kernel::WritePhysical(PlatformPeer::kDumpAreaAddress + 0x1000, &junk, 4);
  AllocateAndOpen();
  PADAPTER a = Adapter();
  EXPECT_EQ(a->MiniportState, MP_MINIPORT_STATE_PAUSED);
  // The open itself counts as one pause, so a single restart brings the adapter to running. The
  // reference count of 1 is the base reference that close gives up and then waits on.
  EXPECT_EQ(a->PauseCount, 1);
  EXPECT_EQ(a->MiniportRefCount, 1);
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_INITIALIZING));
  EXPECT_EQ(a->RadioOn, 1);
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF));
  EXPECT_EQ(peer.OpenCompletions(), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
  EXPECT_NE(a->DeferThread, nullptr);
  EXPECT_EQ(a->OpenTime.Year, 2026);

  auto maps = kernel::PhysicalMaps();
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].address, 0xEF00000u);
  EXPECT_EQ(maps[0].length, 0x280000u);
  EXPECT_EQ(maps[0].cache, MmNonCached);
  // Starts at 1 so that a read that stored nothing cannot pass for a wiped area.
  uint32_t word = 1;
  kernel::ReadPhysical(PlatformPeer::kDumpAreaAddress + 0x1000, &word, 4);
  EXPECT_EQ(word, 0u);

  // The service connects on its own work item: its calls are read once the system settles.
  kernel::Settle();
  auto calls = peer.world().sxr().Calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& client = calls[0];
  const GUID guid = {0xE5BDC46A, 0x7C8C, 0x441D, {0xBD, 0xC7, 0x00, 0x93, 0xBE, 0xC8, 0xDA, 0x70}};
  EXPECT_EQ(client.op, "ClientInit");
  EXPECT_TRUE(IsEqualGUID(client.guid, guid));
  EXPECT_EQ(client.name, "KNXS_WLAN");
  EXPECT_EQ(client.description, "1");
  ASSERT_EQ(client.segment_count, 1u);
  ASSERT_EQ(client.segments.size(), 1u);
  EXPECT_EQ(client.segments[0].Address, 0xEF00000u);
  // The service is told the length in units of 4 KiB: 0x280 * 0x1000 is the 0x280000 bytes that
  // were mapped.
  EXPECT_EQ(client.segments[0].Length, 0x280u);
  EXPECT_EQ(client.context, a);
  EXPECT_EQ(client.callbacks.Size, 56u);
  EXPECT_NE(client.callbacks.AppsStateNotificationCallback, nullptr);
  EXPECT_NE(client.callbacks.MemoryReleaseCallback, nullptr);
  EXPECT_EQ(client.callbacks.GetFailureRecordCallback, nullptr);
  const auto& state = calls[1];
  // The order matters: the state report follows the registration of the client and carries the
  // same GUID.
  EXPECT_EQ(state.op, "SendState");
  EXPECT_EQ(state.state_size, 32u);
  EXPECT_TRUE(IsEqualGUID(state.guid, guid));
  EXPECT_EQ(state.state, 6u);
  EXPECT_TRUE(vk::ndis::DeviceRegistered(u"\\Device\\CVN_WIFIDEV.00"));  // the diagnostic device
}

TEST_F(AdapterTest, OpenAfterCloseBringsTheAdapterBackAsTheFirstOpenDid) {
  // Set to 1 because close leaves this setting at 0, as a later test checks. Finding 1 after the
  // second open shows that it was put back.
  SetAdapterValue(u"TargetRecoveryEnabled", 1);
  AllocateAndOpen();
  PADAPTER a = Adapter();
  MPRestartRoutine(a);  // running when the platform closes it
  ASSERT_EQ(peer.CloseAdapter(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);

  // Close leaves these bits set. If the second open kept them, the adapter would still count as
  // shut down, so the rest of the test depends on this.
  ASSERT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_SHUTDOWN | MP_ADAPTER_NIC_SHUTDOWN | MP_ADAPTER_HALT_IN_PROGRESS));
  EXPECT_EQ(a->MiniportState, MP_MINIPORT_STATE_PAUSED);
  EXPECT_EQ(a->PauseCount, 1);
  EXPECT_EQ(a->MiniportRefCount, 1);
  EXPECT_EQ(a->PauseDrainCount, 0);
  EXPECT_NE(a->DeferThread, nullptr);
  ASSERT_NE(a->WorkItemThread, nullptr);
  EXPECT_NE(a->WdfDevice, nullptr);
  EXPECT_EQ(((MpConfigGroup0*)MpGetConfigGroup(a, MP_REG_GROUP_GLOBAL))->TargetRecoveryEnabled, 1u);
  EXPECT_EQ(peer.OpenCompletions(), (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}));

  // It serves WDI commands, runs work items, and pauses and restarts as after the first open.
  WdiRequest config(0xE4400055u, 0xFFFF);  // the adapter configuration, with nothing in it
  EXPECT_EQ(MPOidRequest(a, config.Req()), NDIS_STATUS_SUCCESS);
  // The callback is a plain function pointer, so its lambda cannot capture and the counter has to
  // be static. That is also why it is set to 0 before use.
  static std::atomic<int> ran;
  ran = 0;
  PMP_WORK_ITEM w = MpWorkItemAlloc(peer.AdapterHandle());
  ASSERT_NE(w, nullptr);
  MpWorkItemQueue(w, [](PVOID, PMP_WORK_ITEM) { ran++; }, nullptr, 0, 0, 0);
  kernel::Settle();
  EXPECT_EQ(ran, 1);
  // The callback did not free its work item, so the test has to. TearDown would count it as a leak
  // otherwise.
  MpWorkItemFree(w);
  MPRestartRoutine(a);
  EXPECT_EQ(MPPauseRoutine(a, TRUE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->MiniportState, MP_MINIPORT_STATE_PAUSED);
}

TEST_F(AdapterTest, ASecondOpenWithoutACloseIsRefusedAndChangesNothing) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  PKTHREAD defer = a->DeferThread;
  EXPECT_EQ(peer.OpenAdapter(), NDIS_STATUS_FAILURE);
  // A refused open still gets its completion, and this carries the failure.
  EXPECT_EQ(peer.OpenCompletions(), (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_FAILURE}));
  EXPECT_EQ(a->DeferThread, defer);
  EXPECT_EQ(a->PauseCount, 1);
  EXPECT_EQ(a->MiniportRefCount, 1);
  EXPECT_EQ(kernel::PhysicalMaps().size(), 1u);
  // Close takes down the one open there was, without waiting out the 30-s bound for a second base reference, nor
  // the work-item thread's 2-s drain bound (a radio without vaps keeps no timer pending).
  uint64_t start = kernel::Now100ns();
  EXPECT_EQ(peer.CloseAdapter(), NDIS_STATUS_SUCCESS);
  // 20000000 units of 100 ns are 2 s, so close has to finish without using up either of the two
  // bounds.
  EXPECT_LT(kernel::Now100ns() - start, 20000000u);
  EXPECT_EQ(a->MiniportRefCount, 0);
}

// With an interval of 5 s the adapter opens with the radio off even though radioEnable is 1. At
// 4999 ms nothing has happened yet, and the last millisecond fires the timer.
TEST_F(AdapterTest, DelayedRadioOnArmsItsTimerOnTheSimulatedClock) {
  SetAdapterValue(u"radioEnableInterval", 5);
  SetAdapterValue(u"radioEnable", 1);
  AllocateAndOpen();
  PADAPTER a = Adapter();
  EXPECT_TRUE(MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF));
  EXPECT_EQ(a->RadioEnable, 0u);
  EXPECT_EQ(a->RadioOn, 0);
  EXPECT_FALSE(SwRadioOn(a));
  kernel::AdvanceMs(4999);
  // Lets queued work finish first, so that the missing message means the timer has not fired and
  // not merely that its work item is still waiting.
  kernel::Settle();
  EXPECT_FALSE(Logged(peer, "Radio turned on."));
  kernel::AdvanceMs(1);
  kernel::Settle();
  // The PHY-state work item turned the radio on.
  EXPECT_TRUE(Logged(peer, "Radio turned on."));
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF));
  EXPECT_EQ(a->RadioOn, 1);
  EXPECT_EQ(a->RadioEnable, 1u);
  EXPECT_TRUE(SwRadioOn(a));
}

// The hardware RF-kill configuration asks the firmware for the switch, which holds the radio off.
void SwitchRadioOff(PlatformPeer& peer) {
  // Call this before the open: the configuration is read during the bring-up, and the firmware
  // must already know the switch position when the driver asks for it.
  kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"EnableHardwareRFKill", 1);
  peer.world().wmi().SetRfKillSwitch(false);
}

TEST_F(AdapterTest, RadioOffByConfigurationOrSwitchMarksTheAdapter) {
  // Clears the recorded ACPI calls so that the single one expected below belongs to this open.
  vk::acpi::Reset();
  SwitchRadioOff(peer);
  AllocateAndOpen();
  EXPECT_TRUE(MpAdapterTestStatus(Adapter(), MP_ADAPTER_RADIO_OFF));
  // With no interval set there is no delayed switch-on, so the radio-off mark can only come from
  // the hardware switch.
  EXPECT_EQ(Adapter()->RadioEnableInterval, 0u);
  // The radio state reaches the platform through the "WLMR" method.
  ASSERT_EQ(vk::acpi::Ioctls().size(), 1u);
  EXPECT_EQ(vk::acpi::LastWlmrArgument(), 0);
}

TEST_F(AdapterTest, DelayedRadioOnWithTheSwitchOffIndicatesThePhyStateOfEachPort) {
  SetAdapterValue(u"radioEnableInterval", 5);
  SetAdapterValue(u"radioEnable", 1);
  SwitchRadioOff(peer);
  AllocateAndOpen();
  PADAPTER a = Adapter();
  // Ports 1 and 3 leave a gap in the list, so the indications have to follow the port numbers and
  // not a running count.
  AddPort(a, 1);
  AddPort(a, 3);
  kernel::AdvanceMs(5000);
  kernel::Settle();
  // The timer turns on the software state only. The hardware switch is still off, which is why the
  // records below carry 0 for hardware and 1 for software.
  EXPECT_TRUE(SwRadioOn(a));
  auto phy = IndicationsWithCode(NDIS_STATUS_DOT11_PHY_STATE_CHANGED);
  ASSERT_EQ(phy.size(), 2u);
  EXPECT_EQ(phy[0].port, 1u);
  EXPECT_EQ(phy[1].port, 3u);
  // {default header 0x80, revision 1, size 12}, every PHY, hardware off, software on.
  const std::vector<uint8_t> record = {0x80, 1, 12, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0};
  for (const auto& i : phy) {
    EXPECT_EQ(i.buffer, record);
    EXPECT_EQ(i.requestId, nullptr);
    EXPECT_EQ(i.header.Size, 0x70);
  }
  EXPECT_TRUE(Logged(peer, "MpIndicatePHYState: Port=3 Hw=0 Sw=1"));
  // A port number without a port, and port number 5, send nothing.
  MpIndicatePHYState(a, 2);
  MpIndicatePHYState(a, 5);
  EXPECT_EQ(IndicationsWithCode(NDIS_STATUS_DOT11_PHY_STATE_CHANGED).size(), 2u);
}

// Each fault stops the open at a different stage, and the same list of leftovers is checked after
// each. The adapter itself survives a failed open and is freed separately.
TEST_F(AdapterTest, AFailedOpenReportsItsStatusAndLeavesNothingBehind) {
  // "map" (the dump area cannot be mapped), "htt" (the data path's service is not connected), "pool" (the NIC's
  // management-frame records cannot be allocated) or "nan" (the NAN relay's indication buffer cannot be allocated).
  for (const std::string fault : {"pool", "nan", "map", "htt"}) {
    SCOPED_TRACE(fault);
    ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
    // The adapter and configuration records share the NAN relay's tag; they live until the adapter is freed.
    const uint64_t allocatedRecords = kernel::PoolOutstandingWithTag(VK_TAG('C', 'v', 'n', 'M'));
    if (fault == "map") {
      kernel::FailPhysicalMaps(1);
    } else if (fault == "pool") {
      kernel::FailPoolAllocations(1, NIC_MMPDU_TAG);
    } else if (fault == "nan") {
      kernel::FailPoolAllocations(1, VK_TAG('C', 'v', 'n', 'M'));
    } else {
      // The data path's service never connects (last: the firmware keeps withholding it).
      peer.world().htc().WithholdConnectResponse(HTT_DATA_MSG_SVC);
    }
    // The completions add up over the loop, so only the difference to this count belongs to the
    // current fault.
    size_t completions = peer.OpenCompletions().size();
    NDIS_STATUS status = peer.OpenAdapter();
    EXPECT_NE(status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer.OpenCompletions().size(), completions + 1);
    // The status returned by the call and the one in the completion have to agree.
    EXPECT_EQ(peer.OpenCompletions().back(), status);
    PADAPTER a = Adapter();
    EXPECT_EQ(a->DeferThread, nullptr);
    // How far the open got depends on the fault, so neither pointer has a fixed value here. The
    // rule is that the work-item thread and the framework device are present together or gone
    // together.
    EXPECT_EQ(a->WorkItemThread == nullptr, a->WdfDevice == nullptr);
    EXPECT_EQ(RegisteredEventTables(a), 0);
    EXPECT_EQ(kernel::LiveMappedViews(), 0u);
    // The client is registered and removed on work items, so the count means something only after
    // these have run.
    kernel::Settle();
    EXPECT_EQ(peer.world().sxr().clients(), 0u);
    EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_INITIALIZING));
    EXPECT_EQ(a->NanEnabled, 0);
    EXPECT_EQ(kernel::PoolOutstandingWithTag(VK_TAG('C', 'v', 'n', 'M')), allocatedRecords);
    // The NIC let go of the chip: no interrupt, no register mapping of the open, no management-frame records.
    EXPECT_FALSE(vk::ndis::RegisteredInterrupt(peer.AdapterHandle()).registered);
    EXPECT_EQ(a->TxMMPDUs, nullptr);
    EXPECT_EQ(Hw11GetScn((PNIC)a->pNic), nullptr);
    kernel::ClearPoolFailures();
    peer.FreeAdapter();
  }
}

// With the setting at 0 the reserved range is added to the system's physical memory instead of
// being mapped for dumps.
TEST_F(AdapterTest, WithoutDumpToAreaTheAreaGoesBackToTheSystemAndNothingRegisters) {
  kernel::RegistrySetDword(PlatformPeer::kServiceKey, u"wlanCrashDumpToUefiArea", 0);
  AllocateAndOpen();
  auto adds = kernel::PhysicalAdds();
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].address, 0xEF00000u);
  EXPECT_EQ(adds[0].length, 0x280000u);
  EXPECT_TRUE(kernel::PhysicalMaps().empty());
  // Closed before the service's calls are read, so the check covers the deregistration as well as
  // the registration.
  peer.CloseAdapter();
  kernel::Settle();
  EXPECT_TRUE(peer.world().sxr().Calls().empty());
}

// The release unmaps the area, hands it back to the system and writes 0 to the registry. A later
// allocation reads that value, so the choice outlives the adapter that was told.
TEST_F(AdapterTest, TheServiceReleasingTheMemoryTurnsDumpToAreaOffForLaterOpens) {
  AllocateAndOpen();
  // The service can call the client back only after the registration, which runs on a work item,
  // has gone through.
  kernel::Settle();
  EXPECT_TRUE(peer.world().sxr().ReleaseMemory());
  EXPECT_EQ(kernel::LiveMappedViews(), 0u);
  ASSERT_EQ(kernel::PhysicalAdds().size(), 1u);
  EXPECT_EQ(RegistryDword(PlatformPeer::kServiceKey, u"wlanCrashDumpToUefiArea"), 0u);
  EXPECT_EQ(Adapter()->DumpAreaAddress, nullptr);
  // A second release finds nothing mapped.
  peer.world().sxr().ReleaseMemory();
  EXPECT_EQ(kernel::PhysicalAdds().size(), 1u);
  peer.CloseAdapter();
  peer.FreeAdapter();
  kernel::Settle();
  EXPECT_EQ(peer.world().sxr().clients(), 0u);
  // Drops the first client's calls, so that an empty list later means the second open did not
  // register.
  peer.world().sxr().ClearCalls();
  AllocateAndOpen();
  // The second open gives the range back again, as any open with the setting at 0 does. The list
  // of maps keeps its one entry from the first open: it records mappings made and not those still
  // live.
  EXPECT_EQ(kernel::PhysicalAdds().size(), 2u);
  EXPECT_EQ(kernel::PhysicalMaps().size(), 1u);
  kernel::Settle();
  EXPECT_TRUE(peer.world().sxr().Calls().empty());
}

TEST_F(AdapterTest, ServiceStateReports) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  ULONG record = 0;
  // State 3 marks a platform shutdown in the power flags, and the callback answers 1 for handled.
  EXPECT_EQ(WlanSxrAppStateNotificationCallback(a, 3, &record), 1u);
  EXPECT_TRUE(MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_PLATFORM_SHUTDOWN));
  // A collection request copies the target into the crash-dump area; without the area nothing is dumped.
  const std::string dumped = "ol_cvn_dump_target_mmio: Dump target memory finished";
  auto dumps = [&] {
    size_t n = 0;
    for (const auto& l : peer.TraceLines()) n += l.find(dumped) != std::string::npos;
    return n;
  };
  EXPECT_EQ(WlanSxrAppStateNotificationCallback(a, 8, &record), 1u);
  EXPECT_EQ(dumps(), 1u);
  // A request without a record or without an adapter is answered with 0, and the dump count stays
  // where it was.
  EXPECT_EQ(WlanSxrAppStateNotificationCallback(a, 8, nullptr), 0u);
  EXPECT_EQ(WlanSxrAppStateNotificationCallback(nullptr, 8, &record), 0u);
  kernel::Settle();
  EXPECT_TRUE(peer.world().sxr().ReleaseMemory());
  // The request is still answered with 1 after the memory was released, but the dump count does
  // not move because there is no area to copy into.
  EXPECT_EQ(WlanSxrAppStateNotificationCallback(a, 8, &record), 1u);
  EXPECT_EQ(dumps(), 1u);
}

// A failed start ends the collection at once. After a successful start the stop must follow even
// if adding data failed, because the service would otherwise be left with an open dump.
TEST_F(AdapterTest, DumpCollectionStopsWhateverTheAddStepSaid) {
  struct Case {
    LONG start, add;
    uint32_t adds, stops;
  };
  AllocateAndOpen();
  kernel::Settle();
  auto& service = peer.world().sxr();
  const Case cases[] = {{0, 0, 1, 1}, {-1, 0, 0, 0}, {0, -1, 1, 1}};
  for (const auto& c : cases) {
    // The counts below are per case, so the calls of the one before are dropped.
    service.ClearCalls();
    if (c.start != 0) service.FailNext("DumpStart", c.start);
    if (c.add != 0) service.FailNext("DumpAddData", c.add);
    CollectSSRDumpFile();
    auto calls = service.Calls();
    auto count = [&calls](const char* op) { return std::count_if(calls.begin(), calls.end(), [op](auto& x) { return x.op == op; }); };
    EXPECT_EQ(count("DumpStart"), 1);
    EXPECT_EQ(count("DumpAddData"), (long)c.adds);
    EXPECT_EQ(count("DumpStop"), (long)c.stops);
  }
  EXPECT_TRUE(Logged(peer, "CollectSSRDumpFile: Start Sxr Dump failed, status = 0xffffffff"));
  EXPECT_TRUE(Logged(peer, "CollectSSRDumpFile: Sxr Dump Add Data failed, status = 0xffffffff"));
}

TEST_F(AdapterTest, CloseWritesThePnpHistoryAndTearsDownInOrder) {
  AllocateAndOpen();
  // Event 2 is the surprise removal. The history is saved with one hex digit per event and the
  // newest lowest, so 0, 2, 4 becomes 0x024.
  for (ULONG e : {0u, 2u, 4u}) peer.PnPEvent(e);
  // The restart/dump client registers with the service from the system's work queue: let it finish first.
  kernel::Settle();
  // Without a registered client the later count of 0 would prove nothing.
  ASSERT_EQ(peer.world().sxr().clients(), 1u);
  // The baseline for the register check at the end: from here through the whole close the chip
  // must not be accessed, since the device counts as removed.
  uint64_t registers = peer.world().chip().register_accesses();
  EXPECT_EQ(peer.CloseAdapter(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(RegistryDword(PlatformPeer::kAdapterKey, u"PnpEventHigh"), 0u);
  EXPECT_EQ(RegistryDword(PlatformPeer::kAdapterKey, u"PnpEventLow"), 0x024u);
  EXPECT_EQ(peer.CloseCompletions(), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
  EXPECT_EQ(Adapter()->MiniportRefCount, 0);
  // The client left the service before the rest came down.
  kernel::Settle();
  auto calls = peer.world().sxr().Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, "ClientDeinit");
  EXPECT_EQ(peer.world().sxr().clients(), 0u);
  EXPECT_FALSE(vk::ndis::DeviceRegistered(u"\\Device\\CVN_WIFIDEV.00"));  // the diagnostic device went
  // After the surprise removal the shutdown inside close leaves the NIC alone and nothing touches the chip.
  EXPECT_FALSE(MpAdapterTestStatus(Adapter(), MP_ADAPTER_NIC_SHUTDOWN));
  EXPECT_EQ(peer.world().chip().register_accesses(), registers);
  EXPECT_EQ(Adapter()->DeferThread, nullptr);
  EXPECT_EQ(Adapter()->DmaAdapter, nullptr);  // the NIC's release ends with the DMA adapter
  EXPECT_EQ(Adapter()->WorkItemThread, nullptr);
  EXPECT_EQ(Adapter()->WdfDevice, nullptr);
  EXPECT_EQ(kernel::LiveMappedViews(), 0u);
  EXPECT_EQ(RegisteredEventTables(Adapter()), 0);
}

// Unlike the close after a removal, the hardware is present here, so the ports are ended and the
// NIC is really halted.
TEST_F(AdapterTest, CloseTerminatesAndFreesPortsAndShutsTheNicDown) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  AddPort(a, 0);
  AddPort(a, 1);
  // Adding a port only queues the creation of its vdev. The flush and the settle bring it to the
  // firmware, which the check on the vdev count relies on.
  peer.world().chip().Flush();
  kernel::Settle();
  ASSERT_EQ(peer.world().wmi().Vdevs().size(), 2u);
  // Saved now because close sets the field to null, and the handle is needed to check that exactly
  // this interrupt was deregistered, once.
  NDIS_HANDLE interrupt = a->InterruptHandle;
  ASSERT_NE(interrupt, nullptr);
  // Two allocations per station and two stations make 4.
  EXPECT_EQ(kernel::PoolOutstandingWithTag(STA_NLO_TAG), 4u) << "each station's offload context and scan request";
  EXPECT_EQ(peer.CloseAdapter(), NDIS_STATUS_SUCCESS);
  // Each port was stopped, taken out of the list and freed with its vap.
  EXPECT_TRUE(Logged(peer, "StaResetRoamingSequence: Port=0")) << "both stations' connections were reset";
  EXPECT_TRUE(Logged(peer, "StaResetRoamingSequence: Port=1"));
  EXPECT_EQ(a->NumberOfPorts, 0u);
  EXPECT_EQ(a->PortList[0], nullptr);
  EXPECT_EQ(a->PortList[1], nullptr);
  EXPECT_EQ(kernel::PoolOutstandingWithTag(STA_NLO_TAG), 0u) << "both station records were freed";
  // Each vap's end reached its port, which had left the list by then (no number).
  size_t ended = 0;
  for (const auto& l : peer.TraceLines()) ended += l.find("Port11DeleteVap: Port65535 Event triggered.") != std::string::npos;
  EXPECT_EQ(ended, 2u);
  EXPECT_EQ(a->NumberOfPorts, 0u);
  // The NIC was halted without wake-on-wireless: the target suspended before the release reset it.
  EXPECT_TRUE(Logged(peer, "Hw11HaltNic bWow = 0"));
  EXPECT_TRUE(MpAdapterTestStatus(a, MP_ADAPTER_TARGET_SUSPENDED));
  EXPECT_TRUE(MpAdapterTestStatus(a, MP_ADAPTER_SHUTDOWN | MP_ADAPTER_NIC_SHUTDOWN));
  EXPECT_TRUE(MpAdapterTestStatus(a, MP_ADAPTER_HALT_IN_PROGRESS));
  EXPECT_EQ(vk::ndis::DeregisteredInterrupts(), std::vector<NDIS_HANDLE>{interrupt});
  EXPECT_EQ(a->InterruptHandle, nullptr);
  EXPECT_EQ(((MpConfigGroup0*)MpGetConfigGroup(a, MP_REG_GROUP_GLOBAL))->TargetRecoveryEnabled, 0u);
}

// Timer callback that stands in for another holder of the adapter. Like any holder, it has to
// signal the event when its decrement reaches zero, because close sleeps on that event.
VOID ReleaseReference(PVOID, PVOID Context, PVOID, PVOID) {
  PADAPTER a = (PADAPTER)Context;
  if (InterlockedDecrement(&a->MiniportRefCount) == 0) KeSetEvent(&a->RefCountZeroEvent, 0, FALSE);
}

TEST_F(AdapterTest, CloseWaitsForTheLastReferenceInTwoSecondSteps) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  // Raises the count from 1 to 2. Close drops the base reference, which leaves 1, and the timer
  // releases that one after 3 s.
  InterlockedIncrement(&a->MiniportRefCount);
  NDIS_HANDLE timer = ArmTimer(ReleaseReference, a, 3000);
  uint64_t start = kernel::Now100ns();
  EXPECT_EQ(peer.CloseAdapter(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->MiniportRefCount, 0);
  // Between 3 s and 4 s: the first 2 s step runs out and the second ends early when the event is
  // signalled. A close that slept whole steps would take 4 s.
  EXPECT_GE(kernel::Now100ns() - start, 30000000u);
  EXPECT_LT(kernel::Now100ns() - start, 40000000u);
  EXPECT_TRUE(Logged(peer, "Waiting 2 more seconds for all Miniport Ref Count to go to zero"));
  NdisFreeTimerObject(timer);
}

// Neither the extra reference nor the recovery status is ever released here, so both waits run to
// their bounds and close still has to succeed.
TEST_F(AdapterTest, CloseDoesNotWaitForEverForAReferenceOrARecovery) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  InterlockedIncrement(&a->MiniportRefCount);
  MpAdapterSetStatus(a, MP_ADAPTER_TARGET_RECOVERY);
  uint64_t start = kernel::Now100ns();
  EXPECT_EQ(peer.CloseAdapter(), NDIS_STATUS_SUCCESS);
  uint64_t waitedMs = (kernel::Now100ns() - start) / 10000;
  // The two waits come one after the other, 30 s for the recovery and 30 s for the references, so
  // the total lies just above 60000 ms.
  EXPECT_GE(waitedMs, 30000u + 30000u);
  EXPECT_LT(waitedMs, 61000u);
  EXPECT_TRUE(Logged(peer, "NdisRequest pending on completion of recovery"));
  EXPECT_TRUE(Logged(peer, "target recovery still running after 30000 ms, closing anyway"));
  EXPECT_TRUE(Logged(peer, "1 adapter references still held after 30000 ms, closing anyway"));
  EXPECT_EQ(peer.CloseCompletions().size(), 1u);
}

// ----- Pause, restart, PnP events, surprise removal, shutdown -------------------------------------------------------

TEST_F(AdapterTest, NestedPausesDrainOnceAndTheAdapterRunsAgainAfterTheLastRestart) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  ASSERT_EQ(MPRestartRoutine(a), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->MiniportState, MP_MINIPORT_STATE_RUNNING);
  EXPECT_EQ(a->PauseCount, 0);
  // While running, each of the three counters holds a base count of 1. A pause takes it away, so a
  // counter reaches 0 only when the work in flight has ended too.
  EXPECT_EQ(a->PauseDrainCount, 1);
  EXPECT_EQ(a->SgDmaPendingCount, 1);
  EXPECT_EQ(a->RxIndicationCount, 1);

  EXPECT_EQ(MPPauseRoutine(a, TRUE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->MiniportState, MP_MINIPORT_STATE_PAUSED);
  EXPECT_TRUE(MpAdapterTestStatus(a, MP_ADAPTER_PAUSED));
  EXPECT_EQ(a->PauseDrainCount, 0);
  EXPECT_EQ(a->SgDmaPendingCount, 0);
  EXPECT_EQ(a->RxIndicationCount, 0);
  EXPECT_EQ(MPPauseRoutine(a, TRUE), NDIS_STATUS_SUCCESS);
  // Only the first pause drains. The second raises the pause count alone; dropping the base counts
  // again would take them below zero.
  EXPECT_EQ(a->PauseCount, 2);
  EXPECT_EQ(a->PauseDrainCount, 0) << "the second pause drains nothing";
  EXPECT_EQ(a->RxIndicationCount, 0);

  EXPECT_EQ(MPRestartRoutine(a), NDIS_STATUS_SUCCESS);
  // The first restart lowers the count from 2 to 1, so the adapter stays paused and the base
  // counts stay at 0. The second reaches 0 and puts them back to 1.
  EXPECT_EQ(a->MiniportState, MP_MINIPORT_STATE_PAUSED);
  EXPECT_TRUE(MpAdapterTestStatus(a, MP_ADAPTER_PAUSED));
  EXPECT_EQ(a->PauseDrainCount, 0);
  EXPECT_EQ(MPRestartRoutine(a), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->MiniportState, MP_MINIPORT_STATE_RUNNING);
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_PAUSED));
  EXPECT_EQ(a->PauseDrainCount, 1);
  EXPECT_EQ(a->SgDmaPendingCount, 1);
  EXPECT_EQ(a->RxIndicationCount, 1);
  EXPECT_TRUE(IndicationsWithCode(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS).empty()) << "the radio is on";
}

// Timer callback that ends a send in the way the data path would: the decrement that reaches zero
// signals the event a pause is waiting on.
VOID FinishSend(PVOID, PVOID Context, PVOID, PVOID) {
  PADAPTER a = (PADAPTER)Context;
  if (InterlockedDecrement(&a->PauseDrainCount) == 0) KeSetEvent(&a->PauseDrainEvent, 0, FALSE);
}

TEST_F(AdapterTest, PauseWaitsForWorkInFlightAndSkipsTheNicWhileTheRadioIsOff) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  MPRestartRoutine(a);
  // The count goes from 1 to 2. The pause removes the base count and has to wait for the timer to
  // take the last one.
  InterlockedIncrement(&a->PauseDrainCount);  // a send in flight, completed 50 ms later
  NDIS_HANDLE timer = ArmTimer(FinishSend, a, 50);
  MpAdapterSetStatus(a, MP_ADAPTER_RADIO_OFF);
  uint64_t start = kernel::Now100ns();
  MPPauseRoutine(a, TRUE);
  // 500000 units of 100 ns are the 50 ms until the timer fires, so a shorter time would mean that
  // the pause did not wait.
  EXPECT_GE(kernel::Now100ns() - start, 500000u);
  EXPECT_EQ(a->PauseDrainCount, 0);
  NdisFreeTimerObject(timer);
}

TEST_F(AdapterTest, RestartOfARadioOffAdapterTellsThePortsAndThePlatform) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  PMP_PORT port = AddPort(a, 0);
  // Only the status bit is set and the switch is left alone. That is why the indication below
  // still reports the hardware radio as on.
  MpAdapterSetStatus(a, MP_ADAPTER_RADIO_OFF);
  MPRestartRoutine(a);
  EXPECT_EQ(StaFromPort(port)->ConnectedOnce, 1u) << "the station port's roaming context was reset";
  EXPECT_EQ(port->Flags & MP_PORT_FLAG_IN_RESET, MP_PORT_FLAG_IN_RESET);
  auto radio = IndicationsWithCode(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS);
  ASSERT_EQ(radio.size(), 1u);
  EXPECT_EQ(radio[0].port, 0u);
  ExpectRadioStatus(radio[0], 1, SwRadioOn(a) ? 1 : 0);
}

// The internal pause takes effect only on a running adapter and marks it with a status bit. The
// internal restart acts only when that bit is set, so it cannot undo a pause that the platform
// asked for.
TEST_F(AdapterTest, InternalPauseOnlyWhileRunningAndRestartOnlyAfterIt) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  EXPECT_EQ(MPRestartInternal(a), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->PauseCount, 1) << "nothing to restart";
  // Success here means only that nothing had to be done. The pause count is not raised.
  EXPECT_EQ(MPPauseInternal(a), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_INTERNAL_PAUSE)) << "not running yet";
  MPRestartRoutine(a);
  MPPauseInternal(a);
  EXPECT_TRUE(MpAdapterTestStatus(a, MP_ADAPTER_INTERNAL_PAUSE));
  EXPECT_EQ(a->MiniportState, MP_MINIPORT_STATE_PAUSED);
  MPRestartInternal(a);
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_INTERNAL_PAUSE));
  EXPECT_EQ(a->MiniportState, MP_MINIPORT_STATE_RUNNING);
}

TEST_F(AdapterTest, PlatformPauseRestartAndOperationHandlers) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  EXPECT_EQ(peer.StartOperation(), NDIS_STATUS_SUCCESS);
  peer.Pause();
  EXPECT_FALSE(Logged(peer, "MPWdiPostPause, PLDR during radio off D3"));  // it waited for pending frames
  EXPECT_EQ(peer.Restart(), NDIS_STATUS_SUCCESS);
  auto radio = IndicationsWithCode(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS);
  // Over start, pause and restart through the platform's handlers exactly one radio status is
  // sent, even with the radio on. MPRestartRoutine alone sends none in that state.
  ASSERT_EQ(radio.size(), 1u);
  ExpectRadioStatus(radio[0], 1, SwRadioOn(a) ? 1 : 0);
  // A power cut during a platform-level reset of a radio-off device: nothing is waited for.
  MpAdapterSetStatus(a, MP_ADAPTER_RADIO_OFF | MP_ADAPTER_PLR_PENDING);
  // Together with the two status bits above this describes a device without power during a reset,
  // so the pause must not wait for frames and the shutdown must not access the chip.
  MpAdapterSetPowerFlags(a, MP_ADAPTER_PS_D3_POWEROFF_STATE);
  peer.Pause();
  EXPECT_TRUE(Logged(peer, "MPWdiPostPause, PLDR during radio off D3"));
  // What the open left running (interrupts of the firmware's last events) ends before the count is taken.
  peer.world().chip().Flush();
  kernel::Settle();
  uint64_t registers = peer.world().chip().register_accesses();
  peer.Shutdown();
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_NIC_SHUTDOWN));
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_SHUTDOWN));
  EXPECT_EQ(peer.world().chip().register_accesses(), registers);
  peer.StopOperation();
  EXPECT_EQ(Mp11IsHaltInProgress(a), 1u);
}

TEST_F(AdapterTest, PnpHistoryKeepsTheLastSixteenEventsWhateverTheirCode) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  peer.PnPEvent(0x77);
  EXPECT_TRUE(Logged(peer, "MPDevicePnPEventNotify: unknown PnP event 77"));
  EXPECT_EQ(a->PnpHistory[0].Event, 0x77u);
  // The uptime is kept in milliseconds: the clock counts units of 100 ns and is divided by 10000.
  EXPECT_EQ(a->PnpHistory[0].Uptime, kernel::Now100ns() / 10000);
  // The unknown event took slot 0, so these sixteen fill slots 1 to 15 and then wrap to 0. The
  // last one, i = 15, is event 4, which replaces 0x77 and leaves the cursor at 1.
  for (ULONG i = 0; i < 16; i++) {
    kernel::AdvanceMs(1);
    peer.PnPEvent(i % 2 == 0 ? 3 : 4);
  }
  EXPECT_EQ(a->PnpHistoryCursor, 1);
  EXPECT_EQ(a->PnpHistory[0].Event, 4u) << "the oldest entry was overwritten";
  peer.CloseAdapter();
  // From the oldest on, the history reads 3, 4, 3, 4 and so on. The eight older events go into the
  // high value and the eight newer into the low one, one hex digit each.
  EXPECT_EQ(RegistryDword(PlatformPeer::kAdapterKey, u"PnpEventHigh"), 0x34343434u);
  EXPECT_EQ(RegistryDword(PlatformPeer::kAdapterKey, u"PnpEventLow"), 0x34343434u);
}

// Four cases of the same event: battery (0), mains (1), a profile outside the known ones, and no
// parameter at all. The last two are only reported in the log.
TEST_F(AdapterTest, PowerProfileEvents) {
  AllocateAndOpen();
  peer.PnPEvent(5, 0u);
  peer.PnPEvent(5, 1u);
  peer.PnPEvent(5, 9u);
  peer.PnPEvent(5);
  EXPECT_TRUE(Logged(peer, "PowerProfileChanged to NdisPowerProfileBattery"));
  EXPECT_TRUE(Logged(peer, "PowerProfileChanged to NdisPowerProfileAcOnLine"));
  EXPECT_TRUE(Logged(peer, "MPDevicePnPEventNotify: Invalid Power Profile Type"));
  EXPECT_TRUE(Logged(peer, "Invalid NdisDevicePnPEventPowerProfileChanged Parameter"));
}

TEST_F(AdapterTest, AfterSurpriseRemovalNothingTouchesARegister) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  PMP_PORT port = AddPort(a, 0);
  ASSERT_NE(port, nullptr);
  // Marks the station as connected, so that the 0 found after the removal is a change the removal
  // made.
  ieee80211_mlme_of(port->Vap)->im_connection_up = 1;
  MPRestartRoutine(a);
  // The vdev create of the port's vap is on its way to the firmware first.
  peer.world().chip().Flush();
  kernel::Settle();
  // Taken once the start-up traffic has died down. The final check compares it after shutdown,
  // pause, restart and close, so none of these paths may access a register.
  uint64_t before = peer.world().chip().register_accesses();
  peer.PnPEvent(NdisDevicePnPEventSurpriseRemoved);
  EXPECT_TRUE(MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED));
  // The adapter was running with a pause count of 0, so the removal itself has paused and drained
  // it.
  EXPECT_EQ(a->PauseCount, 1);
  EXPECT_EQ(a->PauseDrainCount, 0);
  // The station port heard of the removal.
  EXPECT_EQ(wlan_mlme_is_connection_up(port->Vap), 0);
  peer.Shutdown();
  peer.Pause();
  peer.Restart();
  EXPECT_FALSE(Logged(peer, "STA OBSS scan timer")) << "no port's periodic timers were paused and resumed";
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_SHUTDOWN));
  peer.CloseAdapter();
  EXPECT_EQ(peer.world().chip().register_accesses(), before);
}

TEST_F(AdapterTest, SurpriseRemovalEndsATaskStillWaitingForItsCompletion) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  kernel::Settle();
  // The radio task with the hardware switch on waits for the PHY-state work item; the device goes away first.
  ASSERT_TRUE(Hw11GetHwRadioState((PNIC)a->pNic));
  // The work-item thread holds its queue while the adapter's power is paused: the work item waits.
  MpAdapterSetStatus(a, MP_ADAPTER_POWER_PAUSED);
  // The request carries transaction ID 41, by which its completion is recognised below.
  WdiRequest radio(OID_WDI_TASK_SET_RADIO_STATE, 0xFFFF, RadioStateBody(1), 256, 41);
  EXPECT_EQ(MPOidRequest(a, radio.Req()), NDIS_STATUS_SUCCESS);
  // Row 0 stands for an empty slot, so any other value shows that a task is waiting for its
  // completion.
  ASSERT_NE(MpWdiState(a)->PendingTaskCmd.RowIndex, 0u);
  peer.PnPEvent(NdisDevicePnPEventSurpriseRemoved);
  kernel::Settle();

  // The task ends once, failed; the work item that runs later finds no task left to answer.
  auto done = IndicationsWithCode(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE);
  ASSERT_EQ(done.size(), 1u);
  WDI_MESSAGE_HEADER h;
  ASSERT_GE(done[0].buffer.size(), sizeof(h));
  std::memcpy(&h, done[0].buffer.data(), sizeof(h));
  EXPECT_EQ(h.Status, NDIS_STATUS_FAILURE);
  EXPECT_EQ(h.TransactionId, 41u);
  EXPECT_EQ(MpWdiState(a)->PendingTaskCmd.RowIndex, 0u);
  // Lets the held work item run during the close, when its task has already been answered.
  MpAdapterClearStatus(a, MP_ADAPTER_POWER_PAUSED);
  // Closed and freed here instead of in TearDown, so that the request, a local of this body,
  // outlives the adapter that was handed it.
  peer.CloseAdapter();
  peer.FreeAdapter();
  vk::ndis::ResetOid();
}

TEST_F(AdapterTest, SurpriseRemovalWaitsABoundedTimeForARunningDump) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  // Work items the open queued would add their own waits before the dump's.
  kernel::Settle();
  // Nobody clears this bit during the test, so the wait can end only at its bound.
  MpAdapterSetStatus(a, MP_ADAPTER_DUMP_RUNNING);
  uint64_t start = kernel::Now100ns();
  MpOnSurpriseRemoval(a);
  // The clock is the simulated one, so the bound can be checked to the millisecond instead of as a
  // range.
  EXPECT_EQ((kernel::Now100ns() - start) / 10000, 2000u);
  EXPECT_TRUE(Logged(peer, "MpOnSurpriseRemoval: pending on FW Dump, count = 19"));
}

TEST_F(AdapterTest, ShutdownNotifiesThePortsInUseAndHaltsTheNic) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  // Port 1 was deleted: the slots are not compacted, and the port behind the gap is still in use.
  PMP_PORT first = AddPort(a, 0);
  // Two ports in use with slot 1 empty: a loop that ran only to the number of ports would stop
  // before slot 2 and leave this station's timers running.
  PMP_PORT second = AddPort(a, 2);
  peer.Shutdown();
  for (PMP_PORT p : {first, second})
    EXPECT_EQ(ReadAcquire((volatile LONG*)&StaFromPort(p)->PeriodicStopped), 1) << "both stations paused their timers";
  EXPECT_TRUE(Logged(peer, "Hw11HaltNic bWow = 0"));
  EXPECT_TRUE(MpAdapterTestStatus(a, MP_ADAPTER_TARGET_SUSPENDED));
  EXPECT_TRUE(MpAdapterTestStatus(a, MP_ADAPTER_SHUTDOWN));
  EXPECT_TRUE(MpAdapterTestStatus(a, MP_ADAPTER_NIC_SHUTDOWN));
}

// ----- Open details: PHY tables, P2P, coexistence --------------------------------------------------------------------

TEST_F(AdapterTest, PhyTablesFollowTheRadiosModes) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  // The radio the open attached reports its modes in its own order: 2, 1, 3, 8, 7, 16, 15, 21.
  for (ULONG m : {1u, 2u, 3u, 7u, 8u, 15u, 16u, 21u}) RadioOf(a)->ic_phymode_caps |= 1u << m;
  // Run again after the open because the modes above were added to the radio by hand.
  ASSERT_EQ(MpInitializePhyTypes(a), NDIS_STATUS_SUCCESS);
  // Eight modes give five PHYs: 8 and 7 share one, 16 and 15 share another, and 21 has none. IDs
  // are handed out in the radio's own order, which is why mode 2 gets ID 0 and mode 1 gets ID 1.
  ASSERT_EQ(a->NumPhyTypes, 5u);
  const ULONG types[] = {5, 4, 6, 7, 8};
  for (ULONG i = 0; i < 5; i++) EXPECT_EQ(a->PhyType[i], types[i]) << i;
  EXPECT_EQ(a->PhyIdOfMode[2], 0u);
  EXPECT_EQ(a->PhyIdOfMode[1], 1u);
  EXPECT_EQ(a->PhyIdOfMode[8], 3u);
  EXPECT_EQ(a->PhyIdOfMode[7], 3u);
  EXPECT_EQ(a->PhyIdOfMode[16], 4u);
  EXPECT_EQ(a->PhyIdOfMode[15], 4u);
  // Of the modes that share a PHY, the one reported first stands for it: 8 comes before 7.
  EXPECT_EQ(a->PhyModeOfPhy[3], 8u);
  EXPECT_EQ(a->PhyIdOfMode[0], MP_PHY_ID_NONE);
  EXPECT_EQ(RegisteredEventTables(a), 1);
  // Mode 0 has no entry in the table, yet the lookup answers PHY 0 for it and not the none marker.
  // Modes 5 and 6 have no entry of their own either and take those of modes 1 and 3.
  EXPECT_EQ(Mp11PhyModeToPhyId(a, 0), 0u);
  EXPECT_EQ(Mp11PhyModeToPhyId(a, 5), a->PhyIdOfMode[1]);
  EXPECT_EQ(Mp11PhyModeToPhyId(a, 6), a->PhyIdOfMode[3]);
  EXPECT_EQ(a->TxPowerLevelCount, 4u);
  EXPECT_EQ(a->TxPowerLevels[3], 50u);
  EXPECT_TRUE(Logged(peer, "Unsupported PHY types 21"));
}

// The adapter takes its bands and its P2P support from the started radio: a radio with P2P keeps the P2P ports, one
// whose P2P support was turned off clears the port feature flags.
TEST_F(AdapterTest, TheRadioGivesTheBandsAndARadioWithoutP2pClearsThePortFeatureFlags) {
  SetAdapterValue(u"P2pDevEnable", 1);
  SetAdapterValue(u"BandCapability", 1);
  AllocateAndOpen();
  PADAPTER a = Adapter();
  ieee80211_radio* radio = RadioOf(a);
  EXPECT_EQ(a->BandCapability, 1u);
  EXPECT_EQ(radio->ic_reg_parm.band_restriction, 1u);
  EXPECT_EQ(a->P2pDevEnabled, 1u);
  EXPECT_EQ(wlan_get_device_param(radio, 22), 1u);

  // Changes the radio behind the adapter's back. The direct call below then repeats what the open
  // did, so the adapter has to replace the values it adopted earlier.
  radio->ic_reg_parm.band_restriction = 2;
  ASSERT_EQ(wlan_set_device_param(radio, 22, 0), STATUS_SUCCESS);
  MpAdoptRadioCapabilities(a);
  EXPECT_EQ(a->BandCapability, 2u);
  EXPECT_EQ(a->P2pDevEnabled, 0u);
  EXPECT_EQ(a->ThirdPortEnabled, 0u);
  EXPECT_EQ(a->ThirdPortApFlag, 0u);
  EXPECT_EQ(a->ThirdPortDataPathFlag, 0u);
  EXPECT_TRUE(Logged(peer, "Disable P2P since low-layer does not support it."));
  // Gives the radio its P2P support back before TearDown closes the adapter.
  ASSERT_EQ(wlan_set_device_param(radio, 22, 1), STATUS_SUCCESS);
}

// The configuration's Wi-Fi Direct settings reach the radio the P2P engine reads, defaults included.
TEST_F(AdapterTest, TheWiFiDirectSettingsAreCopiedIntoTheRadio) {
  const struct {
    const char16_t* name;
    ULONG value;
  } values[] = {{u"WfdListenChan", 6},         {u"WfdOpChan", 36},           {u"WfdPhyMode", 7},
                {u"WfdRegClass", 115},         {u"WfdForceSetOpChan", 1},    {u"WfdPreferredBand", 1},
                {u"WfdPreferred2GPhyMode", 2}, {u"WfdPreferred5GPhyMode", 4}, {u"WfdPreferred5GOpChan", 149},
                {u"WfdPreferred2GOpChan", 11}, {u"WfdEnable2GHT40", 1},      {u"CVNP2pCertificate", 1},
                {u"wfdRestTimeForListen", 40}, {u"wfdRestTimeForDiscover", 60},
                {u"wfdMinRestTimeForDiscover", 30}, {u"wfdMaxRestTimeForDiscover", 90},
                {u"WfdPreferChanTimeout", 20}};
  // Written before the allocation, which reads the configuration. The channels, the class and the
  // rest times all differ, so a value copied into the wrong field is noticed.
  for (const auto& v : values) SetAdapterValue(v.name, v.value);
  AllocateAndOpen();
  const ieee80211_radio* r = RadioOf(Adapter());
  EXPECT_EQ(r->ic_p2p_listen_chan, 6);
  EXPECT_EQ(r->WfdOpChan, 36);
  EXPECT_EQ(r->WfdPhyMode, 7u);
  EXPECT_EQ(r->WfdRegClass, 115);
  EXPECT_EQ(r->WfdForceSetOpChan, 1u);
  EXPECT_EQ(r->WfdPreferredBand, 1u);
  EXPECT_EQ(r->WfdPreferred2GPhyMode, 2u);
  EXPECT_EQ(r->WfdPreferred5GPhyMode, 4u);
  EXPECT_EQ(r->WfdPreferred5GOpChan, 149);
  EXPECT_EQ(r->WfdPreferred2GOpChan, 11);
  EXPECT_EQ(r->WfdEnable2GHT40, 1u);
  EXPECT_EQ(r->WfdEnablePostackListen, 0u) << "its default";
  EXPECT_EQ(r->WfdEnableListenForConnect, 1u) << "its default";
  EXPECT_EQ(r->CVNP2pCertificate, 1u);
  // The radio names some of these fields differently from the settings: the rest time for
  // discovery becomes the concurrent rest time, and its minimum and maximum become the two sap
  // rest times.
  EXPECT_EQ(r->ic_p2p_rest_time, 40u);
  EXPECT_EQ(r->ic_p2p_concurrent_rest_time, 60u);
  EXPECT_EQ(r->ic_p2p_sap_min_rest_time, 30u);
  EXPECT_EQ(r->ic_p2p_sap_max_rest_time, 90u);
  EXPECT_EQ(r->ic_prefer_op_chan_valid_secs, 20u);
}

TEST_F(AdapterTest, CoexistenceClientStartsOnlyInNormalDriverModeAndStopsAtClose) {
  SetAdapterValue(u"enableTxThrottling", 1);
  AllocateAndOpen();
  EXPECT_NE(Adapter()->pAdapterOxbrContext, nullptr);
  peer.CloseAdapter();
  EXPECT_EQ(Adapter()->pAdapterOxbrContext, nullptr);
  // The driver mode is read at allocation, so a new adapter is needed. The throttling setting
  // stays at 1, which leaves the mode as the only difference between the two opens.
  peer.FreeAdapter();
  kernel::RegistrySetDword(PlatformPeer::kServiceKey, u"DriverMode", 1);
  AllocateAndOpen();
  EXPECT_EQ(Adapter()->pAdapterOxbrContext, nullptr);
}

// ----- Accessors and the status word ---------------------------------------------------------------------------------

TEST_F(AdapterTest, UapsdPortCountAndNetBufferMapping) {
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  PADAPTER a = Adapter();
  // A decrement without a port counted reports invalid data but still lowers the count to -1. Two
  // increments and one decrement then bring it to 0.
  EXPECT_EQ(Mp11DecrementUapsdEnabledPortCount(a), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(a->UapsdPortCount, -1);
  EXPECT_EQ(Mp11IncrementUapsdEnabledPortCount(a), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Mp11IncrementUapsdEnabledPortCount(a), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Mp11DecrementUapsdEnabledPortCount(a), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->UapsdPortCount, 0);

  UCHAR data[32] = {};
  PMDL mdl = NdisAllocateMdl(nullptr, data, sizeof(data));
  ASSERT_NE(mdl, nullptr);
  NET_BUFFER nb{};
  nb.CurrentMdl = mdl;
  nb.MdlChain = mdl;
  // The data starts 4 bytes into the buffer, and the mapped address has to include that offset. A
  // length of 9 is refused and 10 is the shortest accepted.
  nb.CurrentMdlOffset = 4;
  nb.DataLength = 9;
  EXPECT_EQ(MpMapNetBufferData(&nb), nullptr);
  nb.DataLength = 10;
  EXPECT_EQ(MpMapNetBufferData(&nb), data + 4);
  NdisFreeMdl(mdl);
  a->InterruptHandle = (NDIS_HANDLE)0x55;
  EXPECT_EQ(MpGetInterruptHandle(a), (NDIS_HANDLE)0x55);
  // The handle was made up, so it is removed before the adapter is freed.
  a->InterruptHandle = nullptr;
}

TEST_F(AdapterTest, StatusWordChangesAreAtomicUnderConcurrentWriters) {
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  PADAPTER a = Adapter();
  // One bit per thread, all in the same status word. An update made of a separate read and write
  // would now and then restore or drop another thread's bit.
  const ULONG bits[] = {MP_ADAPTER_SCAN_CLAIMED, MP_ADAPTER_RESTRICTED_SCAN_CLAIMED, MP_ADAPTER_SCAN_RUNNING,
                        MP_ADAPTER_DOT11_RESET};
  // A bit that no thread touches, to show that the updates leave the rest of the word alone.
  MpAdapterSetStatus(a, MP_ADAPTER_RADIO_OFF);
  {
    kernel::ExternalWaitScope external;
    std::vector<kernel::Thread> threads;
    for (ULONG bit : bits) {
      threads.emplace_back([a, bit] {
        for (int i = 0; i < 20000; i++) {
          MpAdapterSetStatus(a, bit);
          MpAdapterClearStatus(a, bit);
          // All threads set the same flag in the second word, so repeated sets have to leave
          // exactly that one bit.
          MpAdapterSetPowerFlags(a, MP_ADAPTER_PS_CE_INDEX_ERROR);
        }
        // Each thread ends with its bit set, which makes the final value known whatever the order
        // in which the threads ran.
        MpAdapterSetStatus(a, bit);
      });
    }
    for (auto& t : threads) t.join();
  }
  // No update was lost: every thread's last set and the untouched bit are there, nothing else.
  EXPECT_EQ((ULONG)a->AdapterStatus, MP_ADAPTER_RADIO_OFF | MP_ADAPTER_SCAN_BITS | MP_ADAPTER_DOT11_RESET);
  EXPECT_EQ((ULONG)a->PowerFlags, MP_ADAPTER_PS_CE_INDEX_ERROR);
}

// ----- RF kill and the PHY state --------------------------------------------------------------------------------------

bool HasPdevParam(PlatformPeer& peer, uint32_t param, uint32_t value) {
  for (const auto& p : peer.world().wmi().PdevParams()) {
    if (p.first == param && p.second == value) return true;
  }
  return false;
}

// Counts trace lines only and leaves out the debug output that Logged also searches. The count
// runs from the start, so tests compare totals over several steps.
size_t LoggedCount(PlatformPeer& peer, const std::string& fragment) {
  size_t n = 0;
  for (const auto& l : peer.TraceLines()) n += l.find(fragment) != std::string::npos;
  return n;
}

// One round is not always enough: work that runs while the kernel settles can send new commands to
// the chip, and their answers can queue more work. Three rounds let such chains run out.
void SettleWorld(PlatformPeer& peer) {
  for (int i = 0; i < 3; i++) {
    peer.world().chip().Flush();
    kernel::Settle();
  }
}

TEST_F(AdapterTest, TheRfKillSwitchTurnsTheRadioOffAndOnAgain) {
  SetAdapterValue(u"EnableHardwareRFKill", 1);
  AllocateAndOpen();
  PADAPTER a = Adapter();
  PNIC nic = (PNIC)a->pNic;
  // The configuration word {16, flag 1, 0} went out and the switch's answer was taken in silently.
  EXPECT_TRUE(HasPdevParam(peer, WMI_PDEV_PARAM_HW_RFKILL_CONFIG, 0x50));
  EXPECT_TRUE(Logged(peer, "Hw11RFKillCfg: Hardware RF kill is enabled."));
  EXPECT_TRUE(Hw11GetHwRadioState(nic));
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF));
  // The open may have sent radio statuses of its own, so the checks below count from here.
  const size_t statuses = IndicationsWithCode(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS).size();
  const LONG pause = ReadAcquire(&a->PauseCount);

  peer.world().wmi().SetRfKillSwitch(false);
  SettleWorld(peer);
  // The event's value is the reverse of the radio's state: 1 reports the radio as off.
  EXPECT_TRUE(Logged(peer, "wmi_hw_rfkill_event_handler, radio:0, ev->radio_state:1"));
  EXPECT_FALSE(Hw11GetHwRadioState(nic));
  EXPECT_TRUE(MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF));
  EXPECT_TRUE(Logged(peer, "Radio turned off."));
  EXPECT_TRUE(HasPdevParam(peer, WMI_PDEV_PARAM_RFKILL_ENABLE, 1));
  EXPECT_TRUE(HasPdevParam(peer, WMI_PDEV_PARAM_LED_SYS_STATE, 0));
  // The drain around the change is undone.
  EXPECT_EQ(ReadAcquire(&a->PauseCount), pause);
  auto radio = IndicationsWithCode(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS);
  ASSERT_EQ(radio.size(), statuses + 1);
  // The switch moves the hardware state only. The software state stays on, which is why turning
  // the switch back is enough to bring the radio up again.
  ExpectRadioStatus(radio.back(), 0, 1);

  peer.world().wmi().SetRfKillSwitch(true);
  SettleWorld(peer);
  EXPECT_TRUE(Hw11GetHwRadioState(nic));
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF));
  EXPECT_TRUE(Logged(peer, "Radio turned on."));
  EXPECT_TRUE(HasPdevParam(peer, WMI_PDEV_PARAM_RFKILL_ENABLE, 0));
  EXPECT_TRUE(HasPdevParam(peer, WMI_PDEV_PARAM_LED_SYS_STATE, 6));
  // Read again because the earlier vector is a copy and does not grow.
  radio = IndicationsWithCode(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS);
  ASSERT_EQ(radio.size(), statuses + 2);
  ExpectRadioStatus(radio.back(), 1, 1);
  // A switch that did not move changes nothing.
  peer.world().wmi().SetRfKillSwitch(true);
  SettleWorld(peer);
  EXPECT_EQ(IndicationsWithCode(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS).size(), statuses + 2);
  // Only an LED flag of 1 lights it.
  ol_cvn_softc* scn = ol_cvn_softc_of(a);
  EXPECT_EQ(ol_cvn_set_led_state(scn, 2), 0u);
  SettleWorld(peer);
  // Looks at the last parameter sent and does not search them all, since an LED state of 0 already
  // went out when the radio was turned off.
  EXPECT_EQ(peer.world().wmi().PdevParams().back(), std::make_pair((uint32_t)WMI_PDEV_PARAM_LED_SYS_STATE, 0u));
  // The GPIO output goes to the firmware as pin 1 with the inverted level.
  EXPECT_EQ(Hw11SetGpioOutput(nic, 0), NDIS_STATUS_SUCCESS);
  SettleWorld(peer);
  const auto commands = peer.world().wmi().Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back().id, (uint32_t)WMI_GPIO_OUTPUT_CMDID);
  // Four bytes of TLV header, then the pin and the level at offsets 4 and 8. The requested level
  // of 0 arrives as 1.
  ASSERT_GE(commands.back().tlvs.size(), 12u);
  uint32_t pin = 0, level = 0;
  std::memcpy(&pin, commands.back().tlvs.data() + 4, 4);
  std::memcpy(&level, commands.back().tlvs.data() + 8, 4);
  EXPECT_EQ(pin, 1u);
  EXPECT_EQ(level, 1u);
}

TEST_F(AdapterTest, AnRfKillWaitWithoutAnswerTimesOutAndALaterEventIsHandled) {
  SetAdapterValue(u"EnableHardwareRFKill", 1);
  // Silenced before the open, so that the wait for the switch's first answer during the bring-up
  // runs into its time limit. The open succeeds all the same.
  peer.world().wmi().SilenceRfKill(true);
  AllocateAndOpen();
  PADAPTER a = Adapter();
  EXPECT_TRUE(Logged(peer, "wait for WMI_RFKILL_STATE_CHANGE_EVENTID time out"));
  // The pending mark must be gone after the timeout. The switch event sent later then takes the
  // normal path and turns the radio off.
  EXPECT_EQ(a->rfkill_wait_pending, 0);
  EXPECT_EQ(ol_cvn_wait_rfkill_state(ol_cvn_softc_of(a), 16, 0, 1), 0xFFFFFFFFu);
  peer.world().wmi().SilenceRfKill(false);
  peer.world().wmi().SetRfKillSwitch(false);
  SettleWorld(peer);
  EXPECT_TRUE(MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF));
  EXPECT_TRUE(Logged(peer, "Radio turned off."));
}

// With the software radio off a change of the hardware switch makes no difference to the radio, so
// the adapter's status bit stays as it was and only the report goes out.
TEST_F(AdapterTest, APhyStateChangeWithTheSoftwareRadioOffOnlyIndicatesTheRadioStatus) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  Hw11SetSwRadioState((PNIC)a->pNic, FALSE);
  const size_t statuses = IndicationsWithCode(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS).size();
  Mp11HandlePhyStateChange(a, FALSE);
  SettleWorld(peer);
  EXPECT_EQ(IndicationsWithCode(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS).size(), statuses + 1);
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF));
  EXPECT_FALSE(Logged(peer, "Radio turned off."));
  Hw11SetSwRadioState((PNIC)a->pNic, TRUE);
}

TEST_F(AdapterTest, ARadioStateAskedForByWdiIsKeptAndCompletesItsTask) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  PMP_PORT port = AddPort(a, 0);
  ASSERT_NE(port, nullptr);
  // The PHY index and the band capability select where the state is kept: the port's entry for PHY
  // 1 and the registry value read at the end.
  port->PhyIndex = 1;
  a->BandCapability = 2;
  PWDI_ADAPTER_STATE state = MpWdiState(a);
  // The row is looked up by its OID, so the test does not depend on the table's order. The ASSERT
  // after the search catches a table without the entry.
  ULONG radioRow = 0;
  while (radioRow < WDI_CMD_TABLE_ROWS && WdiCmdTable[radioRow].Oid != OID_WDI_TASK_SET_RADIO_STATE) radioRow++;
  ASSERT_LT(radioRow, WDI_CMD_TABLE_ROWS);
  // Off, then off again without force (no change, still indicated and completed), then off again forced.
  struct Step {
    UCHAR force;
    size_t turned_off;
  };
  // The second number is the running total of switch-offs: the repeated request without force
  // leaves it at 1, and the forced one raises it to 2.
  const Step steps[] = {{0, 1}, {0, 1}, {1, 2}};
  size_t completions = 0;
  for (const Step& step : steps) {
    // The radio task waits in its slot, its handler returned.
    state->PendingTaskCmd.RowIndex = radioRow;
    state->PendingTaskCmd.Oid = OID_WDI_TASK_SET_RADIO_STATE;
    state->PendingTaskCmd.Kind = WDI_CMD_KIND_TASK;
    state->PendingTaskCmd.Header.TransactionId = 0x1234;
    // Sets the task up as if its handler had already returned, which leaves the completion to the
    // work item.
    state->PendingTaskCmd.Progress = (LONG)WDI_PROGRESS_HANDLER_RETURNED;
    a->PhyStateByWdi = 1;
    a->PhyStateForce = step.force;
    a->RadioOn = 0;
    // The test does not free this item: the callback does, as TearDown's count of work items
    // confirms.
    PMP_WORK_ITEM work = MpWorkItemAlloc(a->MiniportAdapterHandle);
    ASSERT_NE(work, nullptr);
    MpWorkItemQueue(work, MpPHYStateChangeWorkItem, a, 0, 0, 0);
    SettleWorld(peer);
    EXPECT_EQ(LoggedCount(peer, "Radio turned off."), step.turned_off);
    // The force flag is used up by the run, so it does not carry over to a later request.
    EXPECT_EQ(a->PhyStateForce, 0);
    auto done = IndicationsWithCode(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE);
    // Each step adds one completion, including the one that changed nothing, because the platform
    // waits for an answer to every task.
    ASSERT_EQ(done.size(), ++completions);
    WDI_MESSAGE_HEADER h;
    ASSERT_GE(done.back().buffer.size(), sizeof(h));
    std::memcpy(&h, done.back().buffer.data(), sizeof(h));
    EXPECT_EQ(h.TransactionId, 0x1234u);
    EXPECT_EQ(h.Status, 0u);
  }
  EXPECT_TRUE(MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF));
  EXPECT_EQ(a->LastRadioState, 0u);
  EXPECT_EQ(port->RadioOnByPhy[1], 0);
  EXPECT_FALSE(Hw11GetSwRadioState((PNIC)a->pNic));
  // Band capability 2 with PHY index 1 keeps the state under "g11nNicState".
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_TRUE(kernel::RegistryGet(PlatformPeer::kAdapterKey, u"g11nNicState", &type, &data));
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data[0], 0);
  Hw11SetSwRadioState((PNIC)a->pNic, TRUE);
}

TEST_F(AdapterTest, APhyStateChangeWithoutMemoryFailsTheWaitingRadioTaskAndFreesItsWorkItem) {
  AllocateAndOpen();
  PADAPTER a = Adapter();
  // Work left from the open has to finish first, or it would be counted among the outstanding
  // items below and could use up the injected failure.
  SettleWorld(peer);
  PWDI_ADAPTER_STATE state = MpWdiState(a);
  ULONG radioRow = 0;
  while (radioRow < WDI_CMD_TABLE_ROWS && WdiCmdTable[radioRow].Oid != OID_WDI_TASK_SET_RADIO_STATE) radioRow++;
  ASSERT_LT(radioRow, WDI_CMD_TABLE_ROWS);
  state->PendingTaskCmd.RowIndex = radioRow;
  state->PendingTaskCmd.Oid = OID_WDI_TASK_SET_RADIO_STATE;
  state->PendingTaskCmd.Kind = WDI_CMD_KIND_TASK;
  state->PendingTaskCmd.Header.TransactionId = 0x77;
  state->PendingTaskCmd.Progress = (LONG)WDI_PROGRESS_HANDLER_RETURNED;
  a->PhyStateByWdi = 1;
  a->RadioOn = 0;
  const uint64_t items = kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG);
  // The work item's snapshot of the connection cannot be had.
  kernel::FailPoolAllocations(1, VK_TAG('C', 'v', 'n', '1'));
  // The work item itself is allocated under another tag, so queuing succeeds and the failure hits
  // inside the callback.
  ASSERT_TRUE(MpQueuePHYStateChange(a));
  SettleWorld(peer);
  kernel::ClearPoolFailures();
  EXPECT_FALSE(Logged(peer, "Radio turned off."));
  auto done = IndicationsWithCode(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE);
  // Even without memory the task gets its one completion, with the resource error as its status.
  // The slot is free again afterwards.
  ASSERT_EQ(done.size(), 1u);
  WDI_MESSAGE_HEADER h;
  ASSERT_GE(done[0].buffer.size(), sizeof(h));
  std::memcpy(&h, done[0].buffer.data(), sizeof(h));
  EXPECT_EQ(h.TransactionId, 0x77u);
  EXPECT_EQ(h.Status, NDIS_STATUS_RESOURCES);
  EXPECT_EQ(state->PendingTaskCmd.RowIndex, 0u);
  // Back to the count before the queuing, so the failing path has freed its work item too.
  EXPECT_EQ(kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG), items);
}

}  // namespace
