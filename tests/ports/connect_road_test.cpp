// The connect road against the simulated world: the platform scans, hands the access point it found to the connect
// task, and the station joins, authenticates and associates over the air; the platform sees the association result
// and then the connect completion, each once, in that order.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "sim/air/access_point.h"
#include "sim/host/wdi_peer.h"
#include "tests/ports/port_fixture.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;
using vk::host::WdiAnswer;

class ConnectRoad : public vk::ports_test::WdiAdapter {
 protected:
  void SetUp() override {
    WdiAdapter::SetUp();
    WDI_CREATE_PORT_PARAMETERS create{};
    create.OperationModeMask = 0x1;
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create).status, NDIS_STATUS_SUCCESS);
    port_ = (PMP_PORT)Adapter()->PortList[0];
    ASSERT_NE(port_, nullptr);
    vk::air::ApConfig c;
    c.ssid = "vk-open";
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x01};
    c.channel = vk::air::Channel::Of(1);
    c.security = vk::air::Security::Open;
    ap_ = std::make_unique<vk::air::AccessPoint>(peer_.world().air(), c);
    peer_.world().air().SetPathLoss(ap_.get(), peer_.world().wmi().radio(), 40);
  }
  void TearDown() override {
    ap_.reset();
    peer_.world().chip().Flush();
    kernel::Settle();
    WDI_DELETE_PORT_PARAMETERS del{0, 0};
    if (port_ != nullptr) wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    WdiAdapter::TearDown();
  }
  size_t Count(ULONG code) {
    size_t n = 0;
    for (const auto& i : wdi_->Indications()) n += i.code == code;
    return n;
  }
  void RunUntil(ULONG code, ULONG limit_ms) {
    for (ULONG t = 0; t < limit_ms && Count(code) == 0; t += 20) {
      kernel::AdvanceMs(20);
      peer_.world().chip().Flush();
      kernel::Settle();
    }
  }
  // The access point's entry as the platform's scan of channel 1 reported it.
  bool ScanForTheAccessPoint(WDI_BSS_ENTRY* entry, std::vector<uint8_t>* beacon) {
    ULONG channel = 1;
    WDI_SCAN_PARAMETERS p{};
    p.Present = 0x1 | 0x8 | 0x20 | 0x40;
    p.DwellTime = p.PassiveDwellTime = 150;
    p.MaximumScanTime = 5000;
    p.Channels = &channel;
    p.ChannelCount = 1;
    p.ScanTrigger = 1;
    if (wdi_->SendMessage(OID_WDI_TASK_SCAN, 0, &p).status != NDIS_STATUS_SUCCESS) return false;
    RunUntil(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, 4000);
    for (const auto& i : wdi_->Indications()) {
      if (i.code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
      WDI_BSS_LIST_PARAMETERS list{};
      if (WdiParseMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, (ULONG)i.body.size(), i.body.data(),
                          &vk::host::WdiPeerAllocator, &list) != NDIS_STATUS_SUCCESS)
        continue;
      for (ULONG k = 0; k < list.EntryCount && beacon->empty(); k++) {
        const WDI_BSS_ENTRY& e = list.Entries[k];
        const bool probe = e.ProbeResponse != nullptr;
        if (!probe && e.Beacon == nullptr) continue;
        *entry = e;
        entry->Present = WDI_BSS_ENTRY_PRESENT_RSSI | WDI_BSS_ENTRY_PRESENT_CHANNEL;
        entry->Present |= probe ? WDI_BSS_ENTRY_PRESENT_PROBE_RESPONSE : WDI_BSS_ENTRY_PRESENT_BEACON;
        if (probe)
          beacon->assign(e.ProbeResponse, e.ProbeResponse + e.ProbeResponseLength);
        else
          beacon->assign(e.Beacon, e.Beacon + e.BeaconLength);
      }
      WdiCleanupMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &vk::host::WdiPeerAllocator, &list);
    }
    // The frame now lives in the test's copy.
    const bool probe = (entry->Present & WDI_BSS_ENTRY_PRESENT_PROBE_RESPONSE) != 0;
    entry->ProbeResponse = probe ? beacon->data() : nullptr;
    entry->ProbeResponseLength = probe ? (ULONG)beacon->size() : 0;
    entry->Beacon = probe ? nullptr : beacon->data();
    entry->BeaconLength = probe ? 0 : (ULONG)beacon->size();
    return !beacon->empty();
  }
  PMP_PORT port_ = nullptr;
  std::unique_ptr<vk::air::AccessPoint> ap_;
};

// Disabled: the station's own candidate list from the scan table (the candidate walk of the station's connect) and
// the VAP state machine's answer to the firmware's vdev start are still seams; the road stops before the join.
TEST_F(ConnectRoad, DISABLED_AnOpenAccessPointIsJoinedAuthenticatedAndAssociated) {
  WDI_BSS_ENTRY candidate{};
  std::vector<uint8_t> beacon;
  ASSERT_TRUE(ScanForTheAccessPoint(&candidate, &beacon));
  WDI_SSID_ENTRY ssid{(PUCHAR)"vk-open", 7};
  ULONG open = 1, none = 0;
  WDI_CONNECT_PARAMETERS params{};
  params.Ssids = &ssid;
  params.SsidCount = 1;
  params.AuthAlgorithms = &open;
  params.AuthAlgorithmCount = 1;
  params.UnicastCiphers = &none;
  params.UnicastCipherCount = 1;
  params.MulticastCiphers = &none;
  params.MulticastCipherCount = 1;
  params.Candidates = &candidate;
  params.CandidateCount = 1;
  const size_t before = wdi_->Indications().size();
  WdiAnswer task = wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params);
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  RunUntil(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 5000);
  std::vector<ULONG> seen;
  for (size_t i = before; i < wdi_->Indications().size(); i++) {
    const auto& ind = wdi_->Indications()[i];
    if (ind.code == 0x4005004Cu || ind.code == NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) {
      seen.push_back(ind.code);
      EXPECT_EQ(ind.header.Status, 0) << std::hex << ind.code;
      EXPECT_EQ(ind.header.TransactionId, task.header.TransactionId);
    }
  }
  EXPECT_EQ(seen, (std::vector<ULONG>{0x4005004Cu, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE}));
  auto info = ap_->StationInfoOf(vk::air::Mac{port_->CurrentMacAddress[0], port_->CurrentMacAddress[1],
                                               port_->CurrentMacAddress[2], port_->CurrentMacAddress[3],
                                               port_->CurrentMacAddress[4], port_->CurrentMacAddress[5]});
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->associated);
  EXPECT_EQ(info->aid, 1);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

}  // namespace
