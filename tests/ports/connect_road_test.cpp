// The connect road against the simulated world: the platform scans, hands the access point it found to the connect
// task, and the station joins, authenticates and associates over the air; the platform sees the association result
// and then the connect completion, each once, in that order.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/config.h"
#include "offload/ol_vap.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/station.h"
#include "sim/air/access_point.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/wdi_peer.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/country.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;
using vk::host::WdiAnswer;

class ConnectRoad : public vk::ports_test::WdiAdapter {
 protected:
  using WdiAdapter::WdiAdapter;
  void SetUp() override {
    WdiAdapter::SetUp();
    port_ = CreateStationPort();
    ASSERT_NE(port_, nullptr);
    vk::air::ApConfig c;
    c.ssid = "vk-open";
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x01};
    c.channel = vk::air::Channel::Of(1);
    c.security = vk::air::Security::Open;
    ap_ = std::make_unique<vk::air::AccessPoint>(peer_.world().air(), c);
    peer_.world().air().SetPathLoss(ap_.get(), peer_.world().wmi().radio(), 40);
    ASSERT_NO_FATAL_FAILURE(StartDataPath(dp_));
  }
  void TearDown() override {
    ap_.reset();
    peer_.world().chip().Flush();
    kernel::Settle();
    EndStationRoad(port_, dp_);
    WdiAdapter::TearDown();
  }
  vk::air::Mac StationAddress() const {
    vk::air::Mac m;
    std::memcpy(m.data(), port_->CurrentMacAddress, 6);
    return m;
  }
  // The association results the platform saw: (BSSID's last byte, WDI association status, 802.11 status code).
  std::vector<std::tuple<UCHAR, ULONG, ULONG>> Results(size_t from) {
    std::vector<std::tuple<UCHAR, ULONG, ULONG>> out;
    const auto all = wdi_->Indications();
    for (size_t k = from; k < all.size(); k++) {
      const auto& i = all[k];
      if (i.code != kAssociationResult) continue;
      WDI_ASSOCIATION_RESULT_PARAMETERS r{};
      EXPECT_EQ(WdiParseMessage(WDI_MSG_INDICATION_ASSOCIATION_RESULT, (ULONG)i.body.size(), i.body.data(),
                                &vk::host::WdiPeerAllocator, &r),
                NDIS_STATUS_SUCCESS);
      out.emplace_back(r.PeerMacAddress[5], r.AssociationStatus, r.StatusCode);
      WdiCleanupMessage(WDI_MSG_INDICATION_ASSOCIATION_RESULT, &vk::host::WdiPeerAllocator, &r);
    }
    return out;
  }
  // The driver's trace lines that hold the fragment.
  size_t Lines(const std::string& fragment) {
    size_t n = 0;
    for (const auto& l : peer_.TraceLines()) n += l.find(fragment) != std::string::npos;
    return n;
  }
  // Frames of a management subtype the station sent to `bssid` (first attempts only).
  size_t SentTo(const vk::air::Mac& bssid, uint8_t subtype) {
    size_t n = 0;
    for (const auto& r : peer_.world().air().History()) {
      auto f = vk::air::ParseFrame(r.mpdu);
      n += f && r.attempt == 1 && f->type == 0 && f->subtype == subtype && f->a1 == bssid && f->a2 == StationAddress();
    }
    return n;
  }
  // The platform's scan and connect task against the open access point; whether the connect completed with 0.
  // The platform's connect task to the open network, with the access point it found.
  WdiAnswer StartConnect(ScannedAp& found) {
    WDI_SSID_ENTRY ssid{(PUCHAR)"vk-open", 7};
    ULONG open = 1, none = 0;
    WDI_CONNECT_PARAMETERS params = ConnectParameters(&ssid, &open, &none, &found.entry);
    return wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params);
  }
  bool Connect() {
    std::vector<ScannedAp> found = ScanForAccessPoints(1);
    if (found.empty()) return false;
    const size_t before = wdi_->Indications().size();
    const size_t done = Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    if (StartConnect(found[0]).status != NDIS_STATUS_SUCCESS) return false;
    RunUntil(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 5000, done + 1);
    const auto all = wdi_->Indications();
    for (size_t k = before; k < all.size(); k++)
      if (all[k].code == NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) return all[k].header.Status == 0;
    return false;
  }
  void Run(ULONG ms) { RunWorld(ms, 20); }
  static constexpr ULONG kAssociationResult = 0x4005004Cu;
  static constexpr ULONG kDisassociation = 0x40050033u;
  PMP_PORT port_ = nullptr;
  std::unique_ptr<vk::host::DataPathPlatform> dp_;
  std::unique_ptr<vk::air::AccessPoint> ap_;
};

TEST_F(ConnectRoad, AnOpenAccessPointIsJoinedAuthenticatedAndAssociated) {
  WDI_BSS_ENTRY candidate{};
  std::vector<uint8_t> beacon;
  ASSERT_TRUE(ScanForTheAccessPoint(1, &candidate, &beacon));
  WDI_SSID_ENTRY ssid{(PUCHAR)"vk-open", 7};
  ULONG open = 1, none = 0;
  WDI_CONNECT_PARAMETERS params = ConnectParameters(&ssid, &open, &none, &candidate);
  const size_t before = wdi_->Indications().size();
  WdiAnswer task = wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params);
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  RunUntil(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 5000);
  std::vector<ULONG> seen;
  for (size_t i = before; i < wdi_->Indications().size(); i++) {
    const auto ind = wdi_->Indications()[i];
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

// With static SM power save configured, the connect ends by telling the firmware the configured mode for the
// station's vdev, once.
TEST_F(ConnectRoad, TheConfiguredSmPowerSaveModeReachesTheFirmwareAfterTheConnect) {
  auto* g3 = (MpConfigGroup3*)MpGetConfigGroup(Adapter(), MP_REG_GROUP_PROTOCOL);
  ASSERT_EQ(g3->smpsDynamic, 0u);
  g3->smPowerSaveState = 2;
  ASSERT_TRUE(Connect());
  constexpr uint32_t kSmpsForce = 0x22001;
  const uint32_t vdev = ol_cvn_vap(port_->Vap)->vdev_id;
  std::vector<std::pair<uint32_t, uint32_t>> sent;  // (vdev, mode)
  for (const auto& c : peer_.world().wmi().Commands()) {
    if (c.id != kSmpsForce || c.tlvs.size() < 12) continue;
    uint32_t v = 0, mode = 0;
    std::memcpy(&v, c.tlvs.data() + 4, 4);
    std::memcpy(&mode, c.tlvs.data() + 8, 4);
    sent.emplace_back(v, mode);
  }
  EXPECT_EQ(sent, (std::vector<std::pair<uint32_t, uint32_t>>{{vdev, 2u}}));
  EXPECT_EQ(Lines("Set SM power save state to 2."), 1u);
  EXPECT_EQ(Lines("Set SM power save state to 2 failed."), 0u);
}

// Every candidate fails on the air, each in its own way, and the connect fails: one association result per
// candidate, then one failed completion. Time-outs end in the MLME's timer; what the station does then (stopping
// the BSS and waiting for the firmware, joining again or the next candidate) runs where it may wait.
TEST_F(ConnectRoad, EveryCandidateFailingOnTheAirGivesOneResultEachAndAFailedCompletion) {
  const struct {
    const char* name;
    std::function<void(vk::air::AccessPoint&)> spoil;
    ULONG wdi_status, status_code;
    size_t auths, assocs;  // requests each access point got
    const char* cost_line;  // the station's line for each failed attempt, with the entry's cost
    bool marked_bad;
  } rows[] = {
      {"silent: four authentication requests", [](vk::air::AccessPoint& a) { a.SetSilent(true); },
       STA_WDI_ASSOC_AUTH_TIMEOUT, 1, 4, 0, "Association failed because of no response: 4", false},
      {"gone from the air after the scan: the join times out twice", [](vk::air::AccessPoint& a) { a.Vanish(); },
       STA_WDI_ASSOC_JOIN_TIMEOUT, 1, 0, 0, "Association failed because of no response: 4", false},
      {"full: association refused with status 17", [](vk::air::AccessPoint& a) { a.RefuseAssociation(17); },
       STA_WDI_ASSOC_ASSOC_REFUSED, 17, 1, 1, "Association failed because of too many: 6", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = wdi_->Indications().size();
    const size_t cost_lines = Lines(row.cost_line), bad_lines = Lines("set bad AP flag");
    peer_.world().air().ClearHistory();
    vk::air::ApConfig c = ap_->config();
    c.bssid[5] = 0x02;
    auto second = std::make_unique<vk::air::AccessPoint>(peer_.world().air(), c);
    std::vector<ScannedAp> found = ScanForAccessPoints(1);
    ASSERT_EQ(found.size(), 2u);
    WDI_BSS_ENTRY candidates[2] = {found[0].entry, found[1].entry};
    row.spoil(*ap_);
    row.spoil(*second);
    WDI_SSID_ENTRY ssid{(PUCHAR)"vk-open", 7};
    ULONG open = 1, none = 0;
    WDI_CONNECT_PARAMETERS params = ConnectParameters(&ssid, &open, &none, candidates, 2);
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params).status, NDIS_STATUS_SUCCESS);
    RunUntil(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 15000, Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) + 1);

    const UCHAR first = found[0].entry.Bssid[5], other = found[1].entry.Bssid[5];
    EXPECT_EQ(Results(before), (std::vector<std::tuple<UCHAR, ULONG, ULONG>>{
                                   {first, row.wdi_status, row.status_code}, {other, row.wdi_status, row.status_code}}));
    std::vector<NDIS_STATUS> completions;
    const auto all = wdi_->Indications();
    for (size_t k = before; k < all.size(); k++)
      if (all[k].code == NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) completions.push_back(all[k].header.Status);
    EXPECT_EQ(completions, std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE});
    for (const auto* ap : {ap_.get(), second.get()}) {
      EXPECT_EQ(SentTo(ap->config().bssid, vk::air::kAuth), row.auths);
      EXPECT_EQ(SentTo(ap->config().bssid, vk::air::kAssocReq), row.assocs);
    }
    EXPECT_EQ(Lines(row.cost_line) - cost_lines, 2u);
    EXPECT_EQ(Lines("set bad AP flag") - bad_lines, row.marked_bad ? 2u : 0u);
    EXPECT_EQ(Lines("Event Waiting 2 more seconds"), 0u) << "every stop of the BSS ended its wait at once";
    auto* station = (PSTATION)port_;
    EXPECT_EQ(station->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
    EXPECT_EQ(station->ConnectContext.AsyncFuncCount, 0);
    // The port never connected: the platform's disconnect is refused as such, with no completion to follow.
    const size_t disconnect_ends = Count(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE);
    WDI_DISCONNECT_PARAMETERS d{};
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_DISCONNECT, 0, &d).status, NDIS_STATUS_INVALID_DEVICE_STATE);
    Run(100);
    EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE), disconnect_ends);
    EXPECT_FALSE(wdi_->TaskOutstanding());
    for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
    EXPECT_TRUE(vk::kernel::BugChecks().empty()) << "no wait at dispatch level";
    second.reset();
    // Back on the air, answering.
    const vk::air::ApConfig config = ap_->config();
    ap_.reset();
    ap_ = std::make_unique<vk::air::AccessPoint>(peer_.world().air(), config);
    peer_.world().air().SetPathLoss(ap_.get(), peer_.world().wmi().radio(), 40);
  }
}

// An association ends by the access point's word or by the platform's: the platform sees one disassociation
// indication (carrying the body of the access point's frame, when it sent one; and, for its own disconnect, the
// task's completion after it), and the port is left disconnected. The
// platform's disconnect leaves the access point with a disassociation and then a deauthentication.
TEST_F(ConnectRoad, AnAssociationEndsOnceWhoeverEndsIt) {
  const vk::air::Mac sta = StationAddress();
  const struct {
    const char* name;
    std::function<void()> end;
    ULONG dot11_reason;  // the reason the platform is told, before its mapping
    std::vector<std::pair<uint8_t, uint16_t>> leave_frames;  // (subtype, reason) the station sent
    std::vector<ULONG> indications;
    std::vector<uint8_t> deauth_body, disassoc_body;  // the access point's frame the indication carries
  } rows[] = {
      {"the access point deauthenticates", [&] { ap_->Deauthenticate(sta, 7); }, 0x10000u + 7, {}, {kDisassociation},
       {7, 0}, {}},
      {"the access point disassociates: the station ends its authentication too",
       [&] { ap_->Disassociate(sta, 5); }, 0x20000u + 5, {{vk::air::kDeauth, 1}}, {kDisassociation}, {}, {5, 0}},
      {"the platform disconnects",
       [&] {
         WDI_DISCONNECT_PARAMETERS d{};
         EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_DISCONNECT, 0, &d).status, NDIS_STATUS_SUCCESS);
       },
       7,
       {{vk::air::kDisassoc, 8}, {vk::air::kDeauth, 3}},
       {kDisassociation, NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE},
       {},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(ap_->StationInfoOf(sta).has_value());
    const size_t before = wdi_->Indications().size();
    peer_.world().air().ClearHistory();
    const size_t stop_waits_ran_out = Lines("Event Waiting 2 more seconds");
    row.end();
    // The station stops the BSS before it indicates; the stop's change of the vap's state ends the port's wait for
    // it at once, on whichever thread the stop ran.
    Run(200);
    EXPECT_EQ(Lines("Event Waiting 2 more seconds"), stop_waits_ran_out);

    std::vector<ULONG> seen;
    const auto all = wdi_->Indications();
    for (size_t k = before; k < all.size(); k++) {
      if (all[k].code != kDisassociation && all[k].code != NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE) continue;
      seen.push_back(all[k].code);
      if (all[k].code != kDisassociation) continue;
      WDI_DISASSOCIATION_PARAMETERS p{};
      ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_DISASSOCIATION, (ULONG)all[k].body.size(), all[k].body.data(),
                                &vk::host::WdiPeerAllocator, &p),
                NDIS_STATUS_SUCCESS);
      EXPECT_EQ(std::memcmp(p.PeerMacAddress, ap_->config().bssid.data(), 6), 0);
      EXPECT_EQ(p.Reason, (ULONG)Dot11ToWdiAssociationStatus(row.dot11_reason));
      EXPECT_EQ(std::vector<uint8_t>(p.DeauthFrame, p.DeauthFrame + p.DeauthFrameLength), row.deauth_body);
      EXPECT_EQ(std::vector<uint8_t>(p.DisassociationFrame, p.DisassociationFrame + p.DisassociationFrameLength),
                row.disassoc_body);
      WdiCleanupMessage(WDI_MSG_INDICATION_DISASSOCIATION, &vk::host::WdiPeerAllocator, &p);
    }
    EXPECT_EQ(seen, row.indications);
    std::vector<std::pair<uint8_t, uint16_t>> left;
    for (const auto& r : peer_.world().air().History()) {
      auto f = vk::air::ParseFrame(r.mpdu);
      if (!f || r.attempt != 1 || f->type != 0 || f->a2 != sta || f->body_len < 2) continue;
      if (f->subtype == vk::air::kDisassoc || f->subtype == vk::air::kDeauth)
        left.emplace_back(f->subtype, (uint16_t)(f->body[0] | f->body[1] << 8));
    }
    EXPECT_EQ(left, row.leave_frames);
    auto* station = (PSTATION)port_;
    EXPECT_EQ(station->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
    EXPECT_EQ(station->ConnectContext.AssocState, STA_NOT_ASSOCIATED);
    EXPECT_FALSE(ap_->StationInfoOf(sta).has_value() && ap_->StationInfoOf(sta)->associated);
    for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
  }
}

// The platform's abort ends a connect wherever it waits: before the station reached the air, and while it waits
// for an access point that does not answer its authentication. Either way the connect completes once, with the
// aborted status, and no association is left behind.
TEST_F(ConnectRoad, AnAbortedConnectCompletesOnceWithTheAbortedStatusAtEachWaitingPoint) {
  const struct {
    const char* name;
    bool auth_sent;  // the station is waiting for the authentication answer when the abort comes
  } points[] = {{"before the air", false}, {"waiting for the authentication answer", true}};
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    std::vector<ScannedAp> found = ScanForAccessPoints(1);
    ASSERT_FALSE(found.empty());
    ap_->SetSilent(true);
    peer_.world().air().ClearHistory();
    const size_t done = Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    WdiAnswer task = StartConnect(found[0]);
    ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
    for (ULONG t = 0; point.auth_sent && t < 3000 && SentTo(ap_->config().bssid, vk::air::kAuth) == 0; t += 20) Run(20);
    EXPECT_EQ(SentTo(ap_->config().bssid, vk::air::kAuth) > 0, point.auth_sent);
    ASSERT_TRUE(wdi_->TaskOutstanding());
    ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), done);

    WDI_ABORT_TASK_PARAMETERS abort{0x3, OID_WDI_TASK_CONNECT, task.header.TransactionId, 0};
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_ABORT_TASK, 0, &abort).status, NDIS_STATUS_SUCCESS);
    Run(3000);
    EXPECT_FALSE(wdi_->TaskOutstanding());
    ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), done + 1);
    for (const auto& i : wdi_->Indications()) {
      if (i.code != NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE || i.header.TransactionId != task.header.TransactionId)
        continue;
      EXPECT_EQ(i.header.Status, NDIS_STATUS_REQUEST_ABORTED);
    }
    auto* station = (PSTATION)port_;
    EXPECT_EQ(station->ConnectContext.AssocState, STA_NOT_ASSOCIATED);
    // A second abort of the finished task finds nothing to end and sends nothing.
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_ABORT_TASK, 0, &abort).status, NDIS_STATUS_SUCCESS);
    Run(100);
    EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), done + 1);
    ap_->SetSilent(false);
    for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
  }
}

// An access point whose answers to the station's association request never reach it (from then on it is heard no
// more): it has taken the station as associated.
class DeafAfterAssociation : public vk::air::AccessPoint {
 public:
  DeafAfterAssociation(vk::air::Medium& medium, vk::air::ApConfig config, vk::air::Participant* radio)
      : AccessPoint(medium, std::move(config)), medium_(medium), radio_(radio) {}
  void OnReceive(const vk::air::Bytes& mpdu, const vk::air::RxInfo& rx) override {
    auto f = vk::air::ParseFrame(mpdu);
    if (f && f->type == vk::air::kMgmt && f->subtype == vk::air::kAssocReq) medium_.DropNext(this, radio_, 100000);
    AccessPoint::OnReceive(mpdu, rx);
  }

 private:
  vk::air::Medium& medium_;
  vk::air::Participant* radio_;
};

// A connect that ends after its association request went out, while the access point may have taken the station as
// associated (its answer lost): the platform's abort, the association's time-out, and the device's move to D3.
// Every way the station deauthenticates from the access point before it gives up, so no association is left behind
// on the other side.
TEST_F(ConnectRoad, AnAttemptEndedAfterItsAssociationRequestDeauthenticates) {
  enum class End { kAbort, kTimeout, kSleep };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"aborted", End::kAbort}, {"timed out", End::kTimeout}, {"D3", End::kSleep}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vk::air::ApConfig config = ap_->config();
    ap_.reset();
    auto* radio = peer_.world().wmi().radio();
    ap_ = std::make_unique<DeafAfterAssociation>(peer_.world().air(), config, radio);
    peer_.world().air().SetPathLoss(ap_.get(), radio, 40);
    std::vector<ScannedAp> found = ScanForAccessPoints(1);
    ASSERT_FALSE(found.empty());
    peer_.world().air().ClearHistory();
    const size_t done = Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    WdiAnswer task = StartConnect(found[0]);
    ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
    const vk::air::Mac bssid = config.bssid;
    for (ULONG t = 0; t < 3000 && SentTo(bssid, vk::air::kAssocReq) == 0; t += 20) Run(20);
    ASSERT_GT(SentTo(bssid, vk::air::kAssocReq), 0u);
    auto info = ap_->StationInfoOf(StationAddress());
    ASSERT_TRUE(info.has_value() && info->associated) << "the access point took the station";
    WDI_SET_POWER_STATE_PARAMETERS power{};
    if (c.end == End::kAbort) {
      WDI_ABORT_TASK_PARAMETERS request{0x3, OID_WDI_TASK_CONNECT, task.header.TransactionId, 0};
      EXPECT_EQ(wdi_->SendMessage(OID_WDI_ABORT_TASK, 0, &request).status, NDIS_STATUS_SUCCESS);
    } else if (c.end == End::kSleep) {
      power.PowerState = MP_DEVICE_POWER_D3;
      EXPECT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
    }
    if (c.end != End::kSleep) {
      RunUntil(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 10000, done + 1);
      Run(200);
      ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), done + 1);
      for (const auto& i : wdi_->Indications())
        if (i.code == NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE && i.header.TransactionId == task.header.TransactionId)
          EXPECT_EQ(i.header.Status, c.end == End::kAbort ? NDIS_STATUS_REQUEST_ABORTED : NDIS_STATUS_FAILURE);
    } else {
      Run(200);
    }
    EXPECT_EQ(SentTo(bssid, vk::air::kDeauth), 1u);
    info = ap_->StationInfoOf(StationAddress());
    EXPECT_FALSE(info.has_value() && info->associated) << "the access point still holds the association";
    EXPECT_EQ(((PSTATION)port_)->ConnectContext.AssocState, STA_NOT_ASSOCIATED);
    if (c.end == End::kSleep) {
      power.PowerState = MP_DEVICE_POWER_D0;
      EXPECT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
      Run(500);
      RunUntil(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 5000, done + 1);
      EXPECT_LE(Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), done + 1) << "the connect ends once at most";
    }
    for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
  }
}

// The access point announces moves in its beacons after the station joined (the station's scan entry holds the
// join's probe response, without the announcement): the station follows each to the new channel at the end of the
// countdown and stays associated there, without a disassociation.
TEST_F(ConnectRoad, ChannelSwitchesAnnouncedInTheBeaconsAreFollowed) {
  ASSERT_TRUE(Connect());
  ASSERT_EQ(port_->Vap->iv_bsschan->ic_ieee, 1u);
  const size_t gone = Count(kDisassociation);
  for (const uint8_t to : {6, 11}) {
    SCOPED_TRACE(testing::Message() << "to channel " << (int)to);
    ap_->SwitchChannel(vk::air::Channel::Of(to), 5);
    Run(2000);
    EXPECT_EQ(Count(kDisassociation), gone);
    EXPECT_EQ(port_->Vap->iv_bsschan->ic_ieee, to);
    EXPECT_EQ(port_->Vap->iv_ic->ic_curchan->ic_ieee, to);
    auto info = ap_->StationInfoOf(StationAddress());
    EXPECT_TRUE(info.has_value() && info->associated);
    EXPECT_EQ(((PSTATION)port_)->ConnectContext.AssocState, STA_ASSOCIATED);
  }
  // Still heard there: the beacons of the last channel keep the link (no beacon miss ends it).
  Run(3000);
  EXPECT_EQ(Count(kDisassociation), gone);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

// On a card of the world domain the country of a joined access point becomes the radio's, but never the debug
// domain "DB" an access point may name in its country element: the radio stays where it was.
class ConnectRoadWorld : public ConnectRoad {
 protected:
  ConnectRoadWorld() : ConnectRoad(WorldCard()) {}
  static vk::host::PeerOptions WorldCard() {
    vk::host::PeerOptions o;
    o.world.wmi.eeprom_rd = 0x6A;
    return o;
  }
};

TEST_F(ConnectRoadWorld, TheDebugDomainOfAJoinedAccessPointIsNotAdopted) {
  vk::air::ApConfig c = ap_->config();
  c.country = "DB";
  ap_.reset();
  ap_ = std::make_unique<vk::air::AccessPoint>(peer_.world().air(), c);
  peer_.world().air().SetPathLoss(ap_.get(), peer_.world().wmi().radio(), 40);
  ieee80211_radio* ic = port_->Scn;
  ASSERT_NE(ic, nullptr);
  ieee80211_regdmn_reset(ic);  // the radio's record of the card's world domain
  ASSERT_TRUE(ic->ic_country.world);
  const int code = wlan_get_country_code(ic);
  ASSERT_TRUE(Connect());
  EXPECT_EQ(wlan_get_country_code(ic), code);
  EXPECT_TRUE(ic->ic_country.world);
}

}  // namespace
