// A soft AP started through the firmware and a station's frames through the receive path: the station authenticates
// and asks to associate, the platform sees AP_ASSOCIATION_REQUEST_RECEIVED with the association device context,
// answers through the association-response task and gets the completion once the response was sent; a refusal, and
// the platform's view of a station that leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/config.h"
#include "offload/ol_softc.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/ap.h"
#include "ports/port_roles.h"
#include "tests/core/debug_settings_guard.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/channel.h"
#include "umac/core/vap.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mgmt_base.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/rx_input.h"
#include "umac/mgmt/scan_api.h"
#include "wdi/scan_requests.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_handlers.h"
#include "wdi/oid_entry.h"

namespace {

using vk::ports_test::AddPort;

constexpr ULONG kStartApComplete = 0x40050046u;

class ApStation : public vk::ports_test::OpenedAdapter {
 protected:
  void SetUp() override {
    OpenedAdapter::SetUp();
    vk::ndis::ResetOid();
    vk::kernel::Settle();
    MpSetDebugBypassEtw(1);
    self = this;
  }
  void TearDown() override {
    if (radio_ != nullptr) radio_->ic_mgtstart = real_mgtstart_;
    for (PMP_PORT p : Adapter()->PortList)
      if (p != nullptr) vk::ports_test::RemovePort(Adapter(), p);
    OpenedAdapter::TearDown();
  }
  void Run(ULONG ms) { RunWorld(ms, 5); }
  std::vector<vk::ndis::StatusIndication> Indications(ULONG code) {
    std::vector<vk::ndis::StatusIndication> out;
    for (const auto& i : vk::ndis::StatusIndications())
      if ((ULONG)i.code == code) out.push_back(i);
    return out;
  }
  // A soft AP (open) whose BSS the MLME started through the resource manager and the firmware; the radio's
  // management transmit slot takes the frames it sends and completes them at once (the data path's port view
  // does not meet the port layer's yet).
  // With `wpa2` the BSS is WPA2-PSK with CCMP both ways.
  PMP_PORT StartedSoftAp(bool wpa2 = false) {
    ((MpConfigGroup1*)MpGetConfigGroup(Adapter(), 1))->DeferredSap = 0;
    PMP_PORT p = AddPort(Adapter(), 1, EXTAP_PORT);
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return nullptr;
    ieee80211_vap* vap = p->Vap;
    ieee80211_ssid_entry ssid{5, {'v', 'k', '-', 'a', 'p'}};
    EXPECT_EQ(wlan_set_desired_ssidlist(vap, 1, &ssid), 0);
    wlan_set_param(vap, IEEE80211_FEATURE_PRIVACY, wpa2 ? 1 : 0);
    vap->iv_rsn.rsn_authmodeset = 1u << (wpa2 ? IEEE80211_AUTH_RSNA : IEEE80211_AUTH_OPEN);
    vap->iv_rsn.rsn_ucastcipherset = vap->iv_rsn.rsn_mcastcipherset = wpa2 ? 1u << IEEE80211_CIPHER_AES_CCM : 0;
    vap->iv_rsn.rsn_keymgmtset = wpa2 ? MGMT_KEYMGMT_PSK : 0;
    EXPECT_EQ(wlan_set_channel(vap, 1), 0);
    EXPECT_EQ(Ap11StartAp(p), NDIS_STATUS_SUCCESS);
    Run(50);
    EXPECT_TRUE(Indications(kStartApComplete).empty()) << "a start no platform task asked for answers none";
    EXPECT_NE(ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY, 0u) << "the started BSS runs";
    radio_ = vap->iv_ic;
    real_mgtstart_ = radio_->ic_mgtstart;
    radio_->ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
      auto* b = static_cast<mgmt_buf*>(wbuf);
      self->sent_.emplace_back(b->data, b->data + b->length);
      mgmt_tx_status ts = {0, 0};
      ieee80211_complete_wbuf(b, &ts);
      return 0;
    };
    return p;
  }
  // A frame from the station to the access point, handed to the receive path as the firmware's event handler does.
  void FromStation(PMP_PORT p, UCHAR fc0, const std::vector<UCHAR>& body, const UCHAR* sta = kSta) {
    std::vector<UCHAR> f = {fc0, 0, 0, 0};
    f.insert(f.end(), p->Vap->iv_myaddr, p->Vap->iv_myaddr + 6);
    f.insert(f.end(), sta, sta + 6);
    f.insert(f.end(), p->Vap->iv_myaddr, p->Vap->iv_myaddr + 6);
    f.push_back((UCHAR)(seq_ << 4));
    f.push_back((UCHAR)(seq_++ >> 4));
    f.insert(f.end(), body.begin(), body.end());
    ieee80211_radio* ic = p->Vap->iv_ic;
    mgmt_buf* buf = ieee80211_mgmt_rx_buf_alloc(ic, nullptr, (ULONG)f.size());
    ASSERT_NE(buf, nullptr);
    std::memcpy(buf->data, f.data(), f.size());
    buf->length = (ULONG)f.size();
    mgmt_rx_status rs{};
    rs.rs_chan = ic->ic_curchan;
    ieee80211_node* ni = ieee80211_find_node_locked_by_addr(ic, buf->data, buf->length);
    if (ni == nullptr) {
      ieee80211_input_all(ic, buf, &rs);
    } else {
      ieee80211_input(ni, buf, &rs);
      ieee80211_free_node(ni);
    }
    Run(5);
  }
  // A station's association request for the BSS "vk-ap" with the 11b/g rates (and further elements).
  void AssocRequest(PMP_PORT p, const UCHAR* sta, const std::vector<UCHAR>& more = {}) {
    std::vector<UCHAR> body = {0x01, 0x00, 0x0A, 0x00, 0x00, 0x05, 'v',  'k',  '-',  'a',  'p',  0x01,
                               0x04, 0x82, 0x84, 0x8B, 0x96, 0x32, 0x04, 0x0C, 0x18, 0x30, 0x6C};
    body.insert(body.end(), more.begin(), more.end());
    FromStation(p, 0x00, body, sta);
  }
  // The station authenticates (open) and asks to associate.
  void StationAsks(PMP_PORT p) {
    FromStation(p, 0x00 | 0xB0, {0, 0, 1, 0, 0, 0});
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0][0], 0xB0);
    EXPECT_EQ(sent_[0][28], 0) << "authentication accepted";
    AssocRequest(p, kSta);
  }
  // The one indication of a message so far, parsed into its record (the caller cleans it up); its header.
  bool TakeOne(ULONG MessageId, PVOID out, WDI_MESSAGE_HEADER* header = nullptr) {
    auto got = Indications(0x40050000u | MessageId);
    if (got.size() != 1) return false;
    const auto& b = got[0].buffer;
    if (header != nullptr) std::memcpy(header, b.data(), sizeof(*header));
    return WdiParseMessage(MessageId, (ULONG)b.size() - 16, b.data() + 16, &WdiDriverAllocator, out) ==
           NDIS_STATUS_SUCCESS;
  }
  bool TakeRequest(WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS* out) {
    return TakeOne(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, out);
  }
  // The soft AP started and the station's association request taken from the platform's one indication of it (the
  // caller cleans the request up).
  void StationsRequestReachesThePlatform(PMP_PORT* p, WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS* req) {
    *p = StartedSoftAp();
    ASSERT_NE(*p, nullptr);
    StationAsks(*p);
    ASSERT_TRUE(TakeRequest(req));
  }
  // Whether the station's node is gone from the radio's table.
  bool Gone(PMP_PORT p, const UCHAR* sta = kSta) {
    ieee80211_node* ni = ieee80211_find_node(&p->Vap->iv_ic->ic_sta, sta);
    if (ni != nullptr) ieee80211_free_node(ni);
    return ni == nullptr;
  }
  static inline const UCHAR kSta[6] = {0x02, 0x00, 0x00, 0x00, 0x5A, 0x01};
  static inline ApStation* self = nullptr;
  std::vector<std::vector<UCHAR>> sent_;
  ieee80211_radio* radio_ = nullptr;
  int (*real_mgtstart_)(ieee80211_radio*, PVOID) = nullptr;
  USHORT seq_ = 1;
  int tx_fails_ = 0;  // completions still to fail
  // The radio's transmit slot that fails the first tx_fails_ completions.
  static int FailingTx(ieee80211_radio*, PVOID wbuf) {
    auto* b = static_cast<mgmt_buf*>(wbuf);
    self->sent_.emplace_back(b->data, b->data + b->length);
    mgmt_tx_status ts = {self->tx_fails_ > 0 ? MGMT_TX_FAILED_RETRIES : 0u, 0};
    if (self->tx_fails_ > 0) self->tx_fails_--;
    ieee80211_complete_wbuf(b, &ts);
    return 0;
  }
  DebugSettingsGuard settings_;
};

TEST_F(ApStation, AStationJoinsOnceThePlatformAcceptsIt) {
  PMP_PORT p = nullptr;
  WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS req{};
  ASSERT_NO_FATAL_FAILURE(StationsRequestReachesThePlatform(&p, &req));
  EXPECT_EQ(sent_.size(), 1u) << "no response before the platform decides";
  EXPECT_EQ(std::memcmp(req.PeerMacAddress, kSta, 6), 0);
  EXPECT_EQ(req.Reassociation, 0);
  EXPECT_EQ(req.RequestFrameLength, 23u);
  // The device context: the header, the request body at 64, the response body right behind it, the PHY id and the
  // beacon body at PHY offset + 4.
  ASSERT_GE(req.DeviceContextLength, 68u);
  const UCHAR* c = req.DeviceContext;
  auto u32 = [c](ULONG at) {
    ULONG v;
    std::memcpy(&v, c + at, 4);
    return v;
  };
  EXPECT_EQ(c[0], 0x80);
  EXPECT_EQ(c[2], 64);
  EXPECT_EQ(std::memcmp(c + 4, kSta, 6), 0);
  EXPECT_EQ(u32(20), 64u);
  EXPECT_EQ(u32(24), req.RequestFrameLength);
  EXPECT_EQ(std::memcmp(c + 64, req.RequestFrame, req.RequestFrameLength), 0);
  EXPECT_EQ(u32(28), 64u + u32(24));
  EXPECT_GE(u32(32), 6u) << "the prepared response: capability, status, association id at least";
  EXPECT_EQ(u32(48), u32(28) + u32(32));
  EXPECT_EQ(u32(52), 4u);
  EXPECT_EQ(u32(56), u32(48) + 4);
  EXPECT_EQ(u32(36), 1u) << "open system";
  EXPECT_EQ(req.DeviceContextLength, u32(56) + u32(60));

  // The platform accepts (its reason code does not matter then) through the association-response task.
  WDI_AP_ASSOCIATION_RESPONSE_PARAMETERS answer{};
  answer.Present = 0xFFFFFFFFu;
  std::memcpy(answer.PeerMacAddress, kSta, 6);
  answer.AcceptRequest = 1;
  answer.ReasonCode = 17;
  answer.DeviceContext = req.DeviceContext;
  answer.DeviceContextLength = req.DeviceContextLength;
  ULONG length = 0;
  UCHAR* message = nullptr;
  ASSERT_EQ(WdiGenerateMessage(WDI_MSG_TASK_SEND_AP_ASSOCIATION_RESPONSE, &answer, WDI_MESSAGE_HEADER_SIZE,
                               &WdiDriverAllocator, &length, &message),
            NDIS_STATUS_SUCCESS);
  WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &WdiDriverAllocator, &req);
  auto* header = reinterpret_cast<PWDI_MESSAGE_HEADER>(message);
  header->PortId = (USHORT)MpWdiPortNumber(p);
  header->TransactionId = 0x31;
  PWDI_ADAPTER_STATE wdi = MpWdiState(Adapter());
  wdi->PendingTaskCmd.Header = *header;
  NDIS_OID_REQUEST request{};
  request.DATA.METHOD_INFORMATION.InformationBuffer = message;
  request.DATA.METHOD_INFORMATION.InputBufferLength = length;
  WDI_PENDING_CMD cmd{};
  cmd.Adapter = Adapter();
  cmd.Header = *header;
  cmd.Request = &request;
  EXPECT_EQ(WdiTaskSendAssocRespHdlr(&cmd), NDIS_STATUS_SUCCESS);
  Run(10);
  WdiFreeGenerated(&WdiDriverAllocator, message);
  ASSERT_EQ(sent_.size(), 2u);
  const auto& resp = sent_[1];
  ASSERT_GE(resp.size(), 30u);
  EXPECT_EQ(resp[0], 0x10);
  EXPECT_EQ(std::memcmp(resp.data() + 4, kSta, 6), 0);
  EXPECT_EQ(resp[26] | resp[27] << 8, 0) << "accepted whatever the reason code";
  EXPECT_EQ(resp[28] | resp[29] << 8, 0xC001);
  WDI_AP_ASSOCIATION_RESPONSE_COMPLETE_PARAMETERS complete{};
  WDI_MESSAGE_HEADER h{};
  ASSERT_TRUE(TakeOne(WDI_MSG_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE, &complete, &h));
  EXPECT_EQ(h.Status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(h.TransactionId, 0x31u) << "the pending task's header";
  EXPECT_EQ(std::memcmp(complete.PeerMacAddress, kSta, 6), 0);
  EXPECT_EQ(complete.AuthAlgorithm, 1u);
  EXPECT_GE(complete.ResponseFrameLength, 6u);
  EXPECT_EQ(complete.ActivePhyTypeCount, 1u);
  WdiCleanupMessage(WDI_MSG_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE, &WdiDriverAllocator, &complete);
  ieee80211_node* ni = ieee80211_find_node(&p->Vap->iv_ic->ic_sta, kSta);
  ASSERT_NE(ni, nullptr);
  EXPECT_EQ(ni->ni_assoc_pending, 0u) << "the pending mark cleared with the completion";
  EXPECT_EQ(ni->ni_flags & IEEE80211_NODE_ASSOC_PENDING, 0u);
  EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_AUTH);
  ieee80211_free_node(ni);

  // The station authenticates again while associated: its association ends (a disassociation of reason 8 to the
  // role), and the platform hears it left, once.
  FromStation(p, 0xB0, {0, 0, 1, 0, 0, 0});
  WDI_DISASSOCIATION_PARAMETERS d{};
  ASSERT_TRUE(TakeOne(WDI_MSG_INDICATION_DISASSOCIATION, &d));
  EXPECT_EQ(d.Reason, 14u) << "a disassociation";
  EXPECT_EQ(std::memcmp(d.PeerMacAddress, kSta, 6), 0);
  WdiCleanupMessage(WDI_MSG_INDICATION_DISASSOCIATION, &WdiDriverAllocator, &d);
  Ap11StopAp(p);
  Run(20);
}

TEST_F(ApStation, ARefusalGoesOnTheAirAndStillCompletes) {
  PMP_PORT p = nullptr;
  WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS req{};
  ASSERT_NO_FATAL_FAILURE(StationsRequestReachesThePlatform(&p, &req));
  // Without a device context the answer is refused before anything goes on the air.
  EXPECT_EQ(Ap11SendAssocResp(p, kSta, 0, 0, 17, 0, nullptr, 0, nullptr, 0), NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sent_.size(), 1u);
  // A context the platform cut short: the refusal goes out, and the completion carries no body it cannot vouch for.
  EXPECT_EQ(Ap11SendAssocResp(p, kSta, 0, 0, 17, 0, nullptr, 0, req.DeviceContext, 70), NDIS_STATUS_SUCCESS);
  WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &WdiDriverAllocator, &req);
  Run(10);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1][0], 0x10);
  EXPECT_EQ(sent_[1][26], 17) << "the platform's status";
  EXPECT_EQ(sent_[1][28] | sent_[1][29] << 8, 0) << "no association id";
  WDI_AP_ASSOCIATION_RESPONSE_COMPLETE_PARAMETERS complete{};
  ASSERT_TRUE(TakeOne(WDI_MSG_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE, &complete));
  EXPECT_EQ(complete.ResponseFrameLength, 0u);
  EXPECT_EQ(complete.BeaconFrameLength, 0u);
  WdiCleanupMessage(WDI_MSG_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE, &WdiDriverAllocator, &complete);
  EXPECT_TRUE(Gone(p)) << "the refused station left";
  Ap11StopAp(p);
  Run(20);
}

// A request the stack reported with a failure gets the whole fixed context (68 bytes: its header, no bodies, every
// offset and size zero); handed back with the platform's answer, it completes for its peer and clears that peer's
// pending mark.
TEST_F(ApStation, AFailedRequestsContextStillCompletesTheAnswerForItsPeer) {
  PMP_PORT p = StartedSoftAp();
  ASSERT_NE(p, nullptr);
  StationAsks(p);
  vk::ndis::ResetOid();
  Ap11AssocReassocIndication(p, kSta, 1, nullptr, nullptr, 0);
  WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS req{};
  WDI_MESSAGE_HEADER header{};
  ASSERT_TRUE(TakeOne(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &req, &header));
  EXPECT_EQ(header.Status, NDIS_STATUS_FAILURE);
  ASSERT_EQ(req.DeviceContextLength, 68u);
  const UCHAR* c = req.DeviceContext;
  EXPECT_EQ(c[0], 0x80);
  EXPECT_EQ(c[2], 64);
  EXPECT_EQ(std::memcmp(c + 4, kSta, 6), 0);
  EXPECT_EQ(std::vector<UCHAR>(c + 19, c + 68), std::vector<UCHAR>(49, 0));
  EXPECT_EQ(Ap11SendAssocResp(p, kSta, 0, 1, 0, 0, nullptr, 0, req.DeviceContext, req.DeviceContextLength),
            NDIS_STATUS_SUCCESS);
  WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &WdiDriverAllocator, &req);
  Run(10);
  WDI_AP_ASSOCIATION_RESPONSE_COMPLETE_PARAMETERS complete{};
  ASSERT_TRUE(TakeOne(WDI_MSG_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE, &complete, &header));
  EXPECT_EQ(header.Status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(complete.PeerMacAddress, kSta, 6), 0);
  WdiCleanupMessage(WDI_MSG_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE, &WdiDriverAllocator, &complete);
  ieee80211_node* ni = ieee80211_find_node(&p->Vap->iv_ic->ic_sta, kSta);
  ASSERT_NE(ni, nullptr);
  EXPECT_EQ(ni->ni_assoc_pending, 0u) << "the peer's decision is no longer outstanding";
  ieee80211_free_node(ni);
  Ap11StopAp(p);
  Run(20);
}

// The access point's BSS list: its own BSS first while it runs (64 bytes, no elements), then its scan results. A
// buffer of 75 bytes holds no own entry, one of 76 exactly it; one with more than 64 KiB free takes everything.
TEST_F(ApStation, TheBssListLeadsWithTheRunningAccessPointsOwnBss) {
  PMP_PORT p = StartedSoftAp();
  ASSERT_NE(p, nullptr);
  std::vector<UCHAR> big(12 + 64 + 0x10000 + 1024, 0xEE);
  ULONG written = 0, needed = 0;
  ASSERT_EQ(Port11EnumerateBSSList(p, big.data(), (ULONG)big.size(), &written, &needed), NDIS_STATUS_SUCCESS);
  ASSERT_GE(written, 76u);
  EXPECT_EQ(written, needed) << "everything fits";
  const UCHAR* own = big.data() + 12;
  ULONG v = 0;
  auto u32 = [&](ULONG at) {
    std::memcpy(&v, own + at, 4);
    return v;
  };
  EXPECT_EQ(std::memcmp(own + 16, p->Vap->iv_myaddr, 6), 0);
  EXPECT_EQ(u32(4), 2412u) << "channel 1";
  EXPECT_EQ(u32(24), 1u);
  EXPECT_EQ(u32(28), 100u);
  EXPECT_EQ(u32(32), 100u);
  EXPECT_EQ(own[36], 1);
  EXPECT_EQ(own[38] | own[39] << 8, 100);
  EXPECT_EQ(u32(60), 0u) << "no elements";
  for (ULONG length : {75u, 76u}) {
    SCOPED_TRACE(length);
    std::vector<UCHAR> small(length, 0xEE);
    ASSERT_EQ(Port11EnumerateBSSList(p, small.data(), length, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, length == 76 ? 76u : 12u);
    EXPECT_GE(needed, written);
  }
  Ap11StopAp(p);
  Run(20);
  ASSERT_EQ(Port11EnumerateBSSList(p, big.data(), 76, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 12u) << "a stopped access point has no own entry";
}

TEST(ApBssList, LinkQualityFollowsTheRssi) {
  const struct {
    LONG rssi;
    ULONG quality;
  } cases[] = {{45, 100}, {44, 98}, {100, 100}, {-4, 2}, {-5, 0}, {-90, 0}, {0, 10}};
  for (const auto& c : cases) EXPECT_EQ(Ap11RssiToLinkQuality(c.rssi), c.quality) << c.rssi;
}

// The stop-AP task: every station is sent away, the BSS stops, and STOP_AP_COMPLETE carries the status; on a port
// that runs no access point it completes at once with 0.
TEST_F(ApStation, StopApSendsEveryoneAwayAndCompletes) {
  PMP_PORT p = StartedSoftAp();
  ASSERT_NE(p, nullptr);
  NDIS_OID_REQUEST request{};
  WDI_MESSAGE_HEADER header{};
  header.PortId = (USHORT)MpWdiPortNumber(p);
  header.TransactionId = 0x44;
  request.DATA.METHOD_INFORMATION.InformationBuffer = &header;
  request.DATA.METHOD_INFORMATION.InputBufferLength = sizeof(header);
  WDI_PENDING_CMD cmd{};
  cmd.Adapter = Adapter();
  cmd.Header = header;
  cmd.Request = &request;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    sent_.clear();
    if (round == 0) StationAsks(p);
    sent_.clear();
    vk::ndis::ResetOid();
    EXPECT_EQ(WdiTaskStopApHdlr(&cmd), NDIS_STATUS_SUCCESS);
    Run(20);
    // Only the running access point sends its station away.
    ASSERT_EQ(sent_.size(), round == 0 ? 1u : 0u);
    if (round == 0) {
      EXPECT_EQ(sent_[0][0], 0xA0);
      EXPECT_EQ(std::memcmp(sent_[0].data() + 4, kSta, 6), 0);
      EXPECT_EQ(sent_[0][24], 8) << "everyone is sent away as leaving the BSS";
    }
    auto done = Indications(0x40050000u | WDI_MSG_INDICATION_STOP_AP_COMPLETE);
    ASSERT_EQ(done.size(), 1u);
    WDI_MESSAGE_HEADER h{};
    std::memcpy(&h, done[0].buffer.data(), sizeof(h));
    EXPECT_EQ(h.Status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(h.TransactionId, 0x44u);
    EXPECT_EQ(p->PortState, MP_PORT_STATE_INIT);
  }
  // No port: refused with the invalid-port status, still completed.
  cmd.Header.PortId = 4;
  vk::ndis::ResetOid();
  EXPECT_EQ(WdiTaskStopApHdlr(&cmd), (NDIS_STATUS)0xC023002D);
  EXPECT_EQ(Indications(0x40050000u | WDI_MSG_INDICATION_STOP_AP_COMPLETE).size(), 1u);
}

// The platform's disconnect of one peer: a soft AP sends one disassociation (reason 7); a group owner sends it
// again every 20 ms until its transmission succeeds, at most 20 times, and only while it runs; the peer goes and
// the platform hears it left in every case.
TEST_F(ApStation, ADisconnectedPeerIsSentAwayOnceOrUntilTheFrameLeaves) {
  PMP_PORT p = StartedSoftAp();
  ASSERT_NE(p, nullptr);
  radio_->ic_mgtstart = FailingTx;
  struct {
    const char* name;
    ULONG type;
    int tx_fails;
    LONG state;
    size_t frames;
  } cases[] = {
      {"soft AP, the frame fails", EXTAP_PORT, 100, AP_STATE_STARTED, 1},
      {"group owner, third try leaves", WFDGO_PORT, 2, AP_STATE_STARTED, 3},
      {"group owner, never leaves", WFDGO_PORT, 100, AP_STATE_STARTED, 20},
      {"group owner stopping", WFDGO_PORT, 0, AP_STATE_STOPPED, 0},
  };
  const ULONG type = p->PortType;
  const LONG state = MP_GET_AP(p)->ApState;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    StationAsks(p);
    sent_.clear();
    vk::ndis::ResetOid();
    tx_fails_ = c.tx_fails;
    p->PortType = c.type;
    InterlockedExchange(&MP_GET_AP(p)->ApState, c.state);
    Ap11WdiDisassocPeerRequest(p, kSta);
    p->PortType = type;
    InterlockedExchange(&MP_GET_AP(p)->ApState, state);
    ASSERT_EQ(sent_.size(), c.frames);
    for (const auto& f : sent_) {
      EXPECT_EQ(f[0], 0xA0);
      EXPECT_EQ(std::memcmp(f.data() + 4, kSta, 6), 0);
      EXPECT_EQ(f[24], 7);
    }
    ieee80211_node* ni = ieee80211_find_node(&p->Vap->iv_ic->ic_sta, kSta);
    EXPECT_EQ(ni, nullptr) << "the peer is gone";
    if (ni != nullptr) ieee80211_free_node(ni);
    WDI_DISASSOCIATION_PARAMETERS d{};
    ASSERT_TRUE(TakeOne(WDI_MSG_INDICATION_DISASSOCIATION, &d));
    EXPECT_EQ(std::memcmp(d.PeerMacAddress, kSta, 6), 0);
    WdiCleanupMessage(WDI_MSG_INDICATION_DISASSOCIATION, &WdiDriverAllocator, &d);
  }
  tx_fails_ = 0;
  Ap11StopAp(p);
  Run(20);
}

// A station the platform accepted polls for its buffered frames: a PS-Poll with its association id is answered with
// one null data frame (the firmware keeps the power-save queue); a poll naming another id gets nothing.
TEST_F(ApStation, APollOfAnAcceptedStationIsAnsweredWithANullFrame) {
  PMP_PORT p = nullptr;
  WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS req{};
  ASSERT_NO_FATAL_FAILURE(StationsRequestReachesThePlatform(&p, &req));
  EXPECT_EQ(Ap11SendAssocResp(p, kSta, 0, 1, 0, 0, nullptr, 0, req.DeviceContext, req.DeviceContextLength),
            NDIS_STATUS_SUCCESS);
  WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &WdiDriverAllocator, &req);
  Run(10);
  ASSERT_EQ(sent_.size(), 2u);
  const USHORT aid = (USHORT)(sent_[1][28] | sent_[1][29] << 8);
  ASSERT_EQ(aid, 0xC001);
  for (USHORT poll : {aid, (USHORT)(aid + 1)}) {
    SCOPED_TRACE(poll);
    sent_.clear();
    std::vector<UCHAR> f = {0xA4, 0x00, (UCHAR)poll, (UCHAR)(poll >> 8)};
    f.insert(f.end(), p->Vap->iv_myaddr, p->Vap->iv_myaddr + 6);
    f.insert(f.end(), kSta, kSta + 6);
    ieee80211_radio* ic = p->Vap->iv_ic;
    mgmt_buf* buf = ieee80211_mgmt_rx_buf_alloc(ic, nullptr, (ULONG)f.size());
    ASSERT_NE(buf, nullptr);
    std::memcpy(buf->data, f.data(), f.size());
    buf->length = (ULONG)f.size();
    mgmt_rx_status rs{};
    rs.rs_chan = ic->ic_curchan;
    ieee80211_node* ni = ieee80211_find_node_locked_by_addr(ic, buf->data, buf->length);
    ASSERT_NE(ni, nullptr);
    ieee80211_input(ni, buf, &rs);
    ieee80211_free_node(ni);
    Run(5);
    if (poll != aid) {
      EXPECT_TRUE(sent_.empty());
      continue;
    }
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0][0], 0x48);
    EXPECT_EQ(sent_[0][1] & 0x10, 0);
    EXPECT_EQ(std::memcmp(sent_[0].data() + 4, kSta, 6), 0);
  }
  Ap11StopAp(p);
  Run(20);
}

// The access point's scan request from the platform's: passive, external as the caller says, high priority from
// scan kind 3, with the platform's SSIDs, and the platform-flag word set for a restricted request; and after a power
// resume its saved PHY mode and channel are back on the vap.
TEST_F(ApStation, TheAccessPointsScanDefaultsAndItsChannelAfterAResume) {
  PMP_PORT p = StartedSoftAp();
  ASSERT_NE(p, nullptr);
  std::vector<UCHAR> request(MP_DOT11_SCAN_REQUEST_SIZE + MP_DOT11_SCAN_SSID_ENTRY_SIZE, 0);
  request[20] = 0;  // the SSID list at the start of the variable part
  request[24] = 1;  // one SSID
  request[56] = 3;
  std::memcpy(request.data() + 60, "abc", 3);
  ULONG length = (ULONG)request.size();
  const struct {
    ULONG kind;
    UCHAR external, restricted;
  } cases[] = {{2, 1, 0}, {3, 1, 1}, {3, 0, 0}, {2, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " external " << (int)c.external << " restricted "
                                    << (int)c.restricted);
    request[16] = c.restricted;
    ieee80211_scan_params scan{};
    ASSERT_EQ(Ap11SetScanParameters(p, &scan, request.data(), nullptr, 0, c.external, &length, c.kind),
              NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(scan.flags & IEEE80211_SCAN_PASSIVE);
    EXPECT_FALSE(scan.flags & IEEE80211_SCAN_ACTIVE);
    EXPECT_EQ((scan.flags & IEEE80211_SCAN_EXTERNAL) != 0, c.external != 0);
    EXPECT_EQ((scan.flags & IEEE80211_SCAN_HIGH_PRIORITY) != 0, c.kind >= 3);
    EXPECT_EQ(scan.behaviour_flags, (ULONG)c.restricted);
    ASSERT_EQ(scan.num_ssid, 1u);
    EXPECT_EQ(scan.ssid_list[0].len, 3u);
    EXPECT_EQ(std::memcmp(scan.ssid_list[0].ssid, "abc", 3), 0);
  }
  request[16] = 0;
  // An SSID list beyond the request is no list.
  request[24] = 2;
  ieee80211_scan_params scan{};
  ASSERT_EQ(Ap11SetScanParameters(p, &scan, request.data(), nullptr, 0, 1, &length, 2), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(scan.num_ssid, 0u);
  Ap11StopAp(p);
  Run(20);

  p->phymode = IEEE80211_MODE_11NG_HT20;
  MP_GET_AP(p)->ApChannel = 6;
  ASSERT_EQ(Ap11RestoreChannel(p), NDIS_STATUS_SUCCESS);
  ieee80211_vap* vap = p->Vap;
  EXPECT_EQ(vap->iv_des_mode, (ULONG)IEEE80211_MODE_11NG_HT20);
  ieee80211_channel* des = vap->iv_des_chan[vap->iv_des_mode];
  ASSERT_TRUE(ieee80211_chan_is_real(des));
  EXPECT_EQ(des->ic_ieee, 6);
}

// A station that asked while the BSS was full holds no association id (its request reached the platform with a
// failure). Should the platform accept it all the same, it is not admitted past the limit with id 0: the answer on
// the air refuses it as a full BSS does, the station goes, and the platform still hears the answer completed.
TEST_F(ApStation, AStationTheFullBssCouldNotTakeIsRefusedWhateverThePlatformSays) {
  PMP_PORT p = StartedSoftAp();
  ASSERT_NE(p, nullptr);
  ieee80211_vap* vap = p->Vap;
  vap->iv_max_sta = 1;
  static const UCHAR kLate[6] = {0x02, 0x00, 0x00, 0x00, 0x5A, 0x02};
  FromStation(p, 0xB0, {0, 0, 1, 0, 0, 0});
  FromStation(p, 0xB0, {0, 0, 1, 0, 0, 0}, kLate);
  AssocRequest(p, kSta);
  vk::ndis::ResetOid();
  AssocRequest(p, kLate);
  WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS req{};
  WDI_MESSAGE_HEADER header{};
  ASSERT_TRUE(TakeOne(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &req, &header));
  EXPECT_EQ(header.Status, NDIS_STATUS_FAILURE) << "the BSS is full";
  sent_.clear();
  EXPECT_EQ(Ap11SendAssocResp(p, kLate, 0, 1, 0, 0, nullptr, 0, req.DeviceContext, req.DeviceContextLength),
            NDIS_STATUS_SUCCESS);
  WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &WdiDriverAllocator, &req);
  Run(10);
  ASSERT_EQ(sent_.size(), 1u);
  const auto& resp = sent_[0];
  ASSERT_GE(resp.size(), 30u);
  EXPECT_EQ(resp[0], 0x10);
  EXPECT_EQ(std::memcmp(resp.data() + 4, kLate, 6), 0);
  EXPECT_EQ(resp[26] | resp[27] << 8, 17) << "refused as a full BSS (too many stations)";
  EXPECT_EQ(resp[28] | resp[29] << 8, 0) << "no association id";
  EXPECT_EQ((ULONG)vap->iv_sta_assoc, 1u) << "the limit holds";
  ieee80211_node* ni = ieee80211_find_node(&vap->iv_ic->ic_sta, kLate);
  EXPECT_EQ(ni, nullptr) << "the refused station left";
  if (ni != nullptr) ieee80211_free_node(ni);
  EXPECT_EQ(Indications(0x40050000u | WDI_MSG_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE).size(), 1u);
  Ap11StopAp(p);
  Run(20);
}

// The platform answers for a station that left meanwhile (it sent a deauthentication after asking): nothing goes on
// the air, the answer fails, and the station stays gone; its place in a BSS of one is free for the next station.
TEST_F(ApStation, AStationThatLeftBeforeTheAnswerGetsNoneAndFreesItsPlace) {
  PMP_PORT p = nullptr;
  WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS req{};
  ASSERT_NO_FATAL_FAILURE(StationsRequestReachesThePlatform(&p, &req));
  vk::ndis::ResetOid();
  FromStation(p, 0xC0, {3, 0});
  WDI_DISASSOCIATION_PARAMETERS d{};
  ASSERT_TRUE(TakeOne(WDI_MSG_INDICATION_DISASSOCIATION, &d)) << "the platform hears it left";
  WdiCleanupMessage(WDI_MSG_INDICATION_DISASSOCIATION, &WdiDriverAllocator, &d);
  sent_.clear();
  EXPECT_NE(Ap11SendAssocResp(p, kSta, 0, 1, 0, 0, nullptr, 0, req.DeviceContext, req.DeviceContextLength),
            NDIS_STATUS_SUCCESS);
  WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &WdiDriverAllocator, &req);
  Run(10);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ((ULONG)p->Vap->iv_sta_assoc, 0u) << "the leaver's place is free";
  ieee80211_node* ni = ieee80211_find_node(&p->Vap->iv_ic->ic_sta, kSta);
  EXPECT_EQ(ni, nullptr);
  if (ni != nullptr) ieee80211_free_node(ni);
  p->Vap->iv_max_sta = 1;
  static const UCHAR kNext[6] = {0x02, 0x00, 0x00, 0x00, 0x5A, 0x03};
  vk::ndis::ResetOid();
  FromStation(p, 0xB0, {0, 0, 1, 0, 0, 0}, kNext);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0][28], 0) << "the next station is authenticated";
  AssocRequest(p, kNext);
  WDI_MESSAGE_HEADER header{};
  ASSERT_TRUE(TakeOne(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &req, &header));
  EXPECT_EQ(header.Status, NDIS_STATUS_SUCCESS) << "and it joins";
  WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &WdiDriverAllocator, &req);
  Ap11StopAp(p);
  Run(20);
}

// The station asked, left, and authenticated afresh before the platform answered its old request: that answer finds
// a station with no request outstanding and admits nothing; the station's own new request reaches the platform.
TEST_F(ApStation, AnOldAnswerDoesNotAdmitAStationThatStartedOver) {
  PMP_PORT p = nullptr;
  WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS req{};
  ASSERT_NO_FATAL_FAILURE(StationsRequestReachesThePlatform(&p, &req));
  FromStation(p, 0xC0, {3, 0});
  FromStation(p, 0xB0, {0, 0, 1, 0, 0, 0});
  sent_.clear();
  vk::ndis::ResetOid();
  EXPECT_NE(Ap11SendAssocResp(p, kSta, 0, 1, 0, 0, nullptr, 0, req.DeviceContext, req.DeviceContextLength),
            NDIS_STATUS_SUCCESS);
  WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &WdiDriverAllocator, &req);
  Run(10);
  EXPECT_TRUE(sent_.empty()) << "no association response the station did not ask for";
  ieee80211_node* ni = ieee80211_find_node(&p->Vap->iv_ic->ic_sta, kSta);
  ASSERT_NE(ni, nullptr) << "the fresh authentication stands";
  EXPECT_EQ(ni->ni_associd, 0u);
  EXPECT_FALSE(ni->ni_flags & IEEE80211_NODE_AUTH);
  ieee80211_free_node(ni);
  AssocRequest(p, kSta);
  ASSERT_TRUE(TakeRequest(&req)) << "the new request reaches the platform";
  WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &WdiDriverAllocator, &req);
  Ap11StopAp(p);
  Run(20);
}

// A station that authenticated and left again without ever asking to associate: the platform was told nothing of it
// and hears nothing of its leaving, whether it says goodbye with a disassociation or a deauthentication.
TEST_F(ApStation, AStationThatNeverAssociatedLeavesUnheard) {
  PMP_PORT p = StartedSoftAp();
  ASSERT_NE(p, nullptr);
  for (UCHAR leave : {0xA0, 0xC0}) {
    SCOPED_TRACE((int)leave);
    vk::ndis::ResetOid();
    FromStation(p, 0xB0, {0, 0, 1, 0, 0, 0});
    FromStation(p, leave, {8, 0});
    EXPECT_TRUE(Indications(0x40050000u | WDI_MSG_INDICATION_DISASSOCIATION).empty());
    EXPECT_TRUE(Indications(0x40030008u).empty()) << "no native disassociation either";
    EXPECT_TRUE(Gone(p)) << "the station is gone";
  }
  Ap11StopAp(p);
  Run(20);
}

// A WPA2-PSK access point with CCMP both ways refuses the requests it cannot serve with the status that says why, and
// the platform hears only of the request it can.
TEST_F(ApStation, RsnElementsTheAccessPointCannotHonourAreRefusedWithTheirStatus) {
  PMP_PORT p = StartedSoftAp(true);
  ASSERT_NE(p, nullptr);
  // RSNE: version 1, group CCMP, one pairwise CCMP, one AKM PSK, capabilities 0.
  const std::vector<UCHAR> good = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00,
                                   0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
  auto with = [&](size_t at, UCHAR value) {
    std::vector<UCHAR> e = good;
    e[at] = value;
    return e;
  };
  std::vector<UCHAR> no_akm(good.begin(), good.begin() + 14);
  no_akm.insert(no_akm.end(), {0x00, 0x00, 0x00, 0x00});
  no_akm[1] = (UCHAR)(no_akm.size() - 2);
  struct Case {
    const char* what;
    std::vector<UCHAR> rsne;
    int status;  // -1: handed to the platform
  } cases[] = {
      {"admissible", good, -1},
      {"TKIP group", with(7, 0x02), 41},
      {"WEP-40 group", with(7, 0x01), 41},
      {"TKIP pairwise", with(13, 0x02), 42},
      {"802.1X", with(19, 0x01), 43},
      {"FT-PSK", with(19, 0x04), 43},
      {"no AKM", no_akm, 43},
      {"version 2", with(2, 0x02), 44},
      {"truncated", {0x30, 0x06, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04}, 72},
  };
  UCHAR last = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UCHAR sta[6] = {0x02, 0x00, 0x00, 0x00, 0x5A, last++};
    FromStation(p, 0xB0, {0, 0, 1, 0, 0, 0}, sta);
    ASSERT_FALSE(sent_.empty());
    ASSERT_EQ(sent_.back()[28], 0) << "authenticated";
    sent_.clear();
    vk::ndis::ResetOid();
    AssocRequest(p, sta, c.rsne);
    const auto requests = Indications(0x40050000u | WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED);
    if (c.status < 0) {
      EXPECT_EQ(requests.size(), 1u);
      EXPECT_TRUE(sent_.empty()) << "the platform decides";
      continue;
    }
    EXPECT_TRUE(requests.empty()) << "the platform is asked only about admissible stations";
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0][0], 0x10) << "an association response";
    EXPECT_EQ(sent_[0][26] | (sent_[0][27] << 8), c.status);
  }
  Ap11StopAp(p);
  Run(20);
}

// A flood of strangers' authentications locks no station out: every one is answered, the strangers that never go on
// to associate give their places back first when the firmware's peers run out, and a real station gets in during the
// flood. The BSS holds no more stations than the firmware has peers for, and a station beyond that hears status 17.
TEST_F(ApStation, AnAuthenticationFloodLocksNoStationOutAndAFullBssSaysSo) {
  PMP_PORT p = StartedSoftAp();
  ASSERT_NE(p, nullptr);
  ieee80211_vap* vap = p->Vap;
  const ULONG peers = ((ol_cvn_softc*)vap->iv_ic)->wlan_resource_config.num_peers;
  EXPECT_LT((ULONG)vap->iv_max_sta, peers) << "the station limit is within what the firmware holds";
  auto authenticate = [&](UCHAR kind, ULONG i) {
    const UCHAR mac[6] = {0x02, kind, 0x00, 0x00, (UCHAR)(i >> 8), (UCHAR)i};
    sent_.clear();
    FromStation(p, 0xB0, {0, 0, 1, 0, 0, 0}, mac);
    return sent_.size() == 1 && sent_[0][0] == 0xB0 ? sent_[0][28] | (sent_[0][29] << 8) : -1;
  };
  for (ULONG i = 0; i < 2 * peers; i++) ASSERT_EQ(authenticate(0x66, i), 0) << "stranger " << i;
  vk::ndis::ResetOid();
  sent_.clear();
  StationAsks(p);
  WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS req{};
  ASSERT_TRUE(TakeRequest(&req)) << "the real station gets in";
  WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &WdiDriverAllocator, &req);

  for (ULONG i = 0; vap->iv_sta_assoc < vap->iv_max_sta; i++) {
    ASSERT_LT(i, peers);
    ASSERT_EQ(authenticate(0x77, i), 0);
    const UCHAR mac[6] = {0x02, 0x77, 0x00, 0x00, (UCHAR)(i >> 8), (UCHAR)i};
    AssocRequest(p, mac);
  }
  EXPECT_EQ(authenticate(0x88, 0), 17) << "a full BSS says so";
  Ap11StopAp(p);
  Run(20);
}

// The access point's stored beacon may be as long as its copy holds: a station's request still reaches the platform,
// with the beacon's body in the association device context.
TEST_F(ApStation, ABeaconAsLongAsItsStoredCopyStillLetsAStationsRequestUp) {
  PMP_PORT p = StartedSoftAp();
  ASSERT_NE(p, nullptr);
  ieee80211_vap* vap = p->Vap;
  std::vector<UCHAR> beacon = {0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  beacon.insert(beacon.end(), vap->iv_myaddr, vap->iv_myaddr + 6);
  beacon.insert(beacon.end(), vap->iv_myaddr, vap->iv_myaddr + 6);
  beacon.insert(beacon.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0x01, 0, 0, 5, 'v', 'k', '-', 'a', 'p'});
  while (beacon.size() < IEEE80211_BEACON_COPY_SIZE) {
    const size_t len = std::min<size_t>(255, IEEE80211_BEACON_COPY_SIZE - beacon.size() - 2);
    beacon.push_back(221);
    beacon.push_back((UCHAR)len);
    beacon.insert(beacon.end(), len, 0x5A);
  }
  ASSERT_EQ(beacon.size(), IEEE80211_BEACON_COPY_SIZE);
  store_beacon_frame(vap, beacon.data(), (ULONG)beacon.size());
  ULONG stored = 0;
  ASSERT_EQ(wlan_get_stored_beacon(vap, 0, &stored, nullptr), 0x3FFFFF66u);
  ASSERT_EQ(stored, IEEE80211_BEACON_COPY_SIZE);
  StationAsks(p);
  WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS req{};
  ASSERT_TRUE(TakeRequest(&req)) << "the request reaches the platform";
  ASSERT_GE(req.DeviceContextLength, 64u);
  ULONG beacon_size = 0;
  std::memcpy(&beacon_size, req.DeviceContext + 60, 4);
  EXPECT_EQ(beacon_size, IEEE80211_BEACON_COPY_SIZE - 24);
  WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &WdiDriverAllocator, &req);
  Ap11StopAp(p);
  Run(20);
}

// The platform's elements for the association response must fit the frame: an answer whose elements would not fit is
// refused with its status and nothing goes on the air (the station's request stays outstanding); the same answer with
// elements that fit carries them at the end of the response.
TEST_F(ApStation, ResponseElementsThatDoNotFitRefuseTheAnswerInsteadOfVanishing) {
  PMP_PORT p = nullptr;
  WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS req{};
  ASSERT_NO_FATAL_FAILURE(StationsRequestReachesThePlatform(&p, &req));
  std::vector<UCHAR> big;
  while (big.size() < 2500) big.insert(big.end(), {221, 4, 0x00, 0x11, 0x22, 0x01});
  sent_.clear();
  EXPECT_NE(Ap11SendAssocResp(p, kSta, 0, 1, 0, 0, big.data(), (ULONG)big.size(), req.DeviceContext,
                              req.DeviceContextLength),
            NDIS_STATUS_SUCCESS);
  Run(10);
  EXPECT_TRUE(sent_.empty()) << "no response without the platform's elements";
  const std::vector<UCHAR> small = {221, 4, 0x00, 0x11, 0x22, 0x01};
  EXPECT_EQ(Ap11SendAssocResp(p, kSta, 0, 1, 0, 0, small.data(), (ULONG)small.size(), req.DeviceContext,
                              req.DeviceContextLength),
            NDIS_STATUS_SUCCESS);
  WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &WdiDriverAllocator, &req);
  Run(10);
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_GE(sent_[0].size(), small.size());
  EXPECT_EQ(std::vector<UCHAR>(sent_[0].end() - (long)small.size(), sent_[0].end()), small);
  Ap11StopAp(p);
  Run(20);
}

}  // namespace
