// The station's connect and disconnect on the real MLME, the port's completions given as the MLME's events would give
// them: candidates from the vap's candidate list, the join and its time-out retry, one WDI association result per attempt and one connect completion, the AP's cost
// after a failure, the abort of a connect, and the disconnect's leave frames, disassociation indication and
// completion in that order.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ndis/sim_ndis_oid.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/port_roles.h"
#include "ports/station.h"
#include "tests/ports/mgmt_buffer_pool.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/radio.h"
#include "umac/core/rsn.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "umac/core/vap_radio_info.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/mgmt_base.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_table.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"

namespace {

using vk::ports_test::AddPort;
using vk::ports_test::Logged;
using vk::ports_test::RemovePort;

constexpr ULONG kAssociationResult = 0x4005004Cu;
constexpr ULONG kDisassociation = 0x40050033u;

// The management frames the MLME handed to the radio: (frame control's first byte, receiver's last byte).
struct SentFrames {
  static int Record(ieee80211_vap*, mgmt_buf* buf) {
    if (buf->data != nullptr && buf->length >= 10) {
      std::lock_guard<std::mutex> lk(lock);
      frames.push_back({buf->data[0], buf->data[9]});
    }
    return 1;  // the test is the air: the frame goes no further (the adapter has no data path to carry it)
  }
  static ULONG Count(UCHAR fc0) {
    std::lock_guard<std::mutex> lk(lock);
    ULONG n = 0;
    for (const auto& f : frames) n += f.first == fc0;
    return n;
  }
  static void Clear() {
    std::lock_guard<std::mutex> lk(lock);
    frames.clear();
  }
  static inline std::mutex lock;
  static inline std::vector<std::pair<UCHAR, UCHAR>> frames;
};
constexpr UCHAR kAuthFrame = 0xB0, kAssocRequest = 0x00, kDisassocFrame = 0xA0;

// The platform's WDI task side is not in these tests (the station is called as WDI control calls it): indications
// are read as NDIS saw them.
class StaConnect : public vk::ports_test::OpenedAdapter {
 protected:
  void SetUp() override {
    OpenedAdapter::SetUp();
    PreallocateAddresses();
    port_ = AddPort(Adapter(), 0);
    ASSERT_NE(port_, nullptr);
    st_ = StaFromPort(port_);
    // The task WDI control saved before it called the station.
    PMP_PORT_ASSOC_ATTEMPT attempt = &port_->AssocAttempt;
    attempt->ResultIndicated = FALSE;
    attempt->RequestId = (PVOID)0x77;
    attempt->Header.TransactionId = 0x77;
    SentFrames::Clear();
    port_->Vap->iv_output_filter = &SentFrames::Record;
    // An open network, as the platform's connect parameters would have set it: the test's APs match it.
    const ULONG open = IEEE80211_AUTH_OPEN, none = IEEE80211_CIPHER_NONE;
    ASSERT_EQ(wlan_set_authmodes(port_->Vap, &open, 1), STATUS_SUCCESS);
    ASSERT_EQ(wlan_set_ucast_ciphers(port_->Vap, &none, 1), STATUS_SUCCESS);
    Mark();
  }
  // The request the MLME has pending.
  ULONG MlmeRequest() { return (ULONG)ieee80211_mlme_of(port_->Vap)->im_request_type; }
  void TearDown() override {
    port_->Vap->iv_output_filter = nullptr;
    for (ieee80211_scan_entry* e : entries_) wlan_scan_entry_remove_reference(e);
    RemovePort(Adapter(), port_);
    OpenedAdapter::TearDown();
  }
  // A beacon's scan entry on channel index `chan` of the station's table, kept referenced by the test.
  ieee80211_scan_entry* Ap(UCHAR last, ULONG chan = 5) {
    static const UCHAR kBody[] = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00,  // timestamp, interval, capability
                                  0, 4, 'v', 'k', '-', 'a', 1, 1, 0x82};       // SSID, rates
    const UCHAR bssid[6] = {0x02, 0, 0, 0, 0x0B, last};
    ieee80211_scan_entry* e = ieee80211_add_scan_entry_from_ies(port_->Vap, bssid, kBody, sizeof(kBody),
                                                                IEEE80211_SCAN_SUBTYPE_BEACON, 40,
                                                                &port_->Scn->ic_channels[chan]);
    EXPECT_NE(e, nullptr);
    if (e != nullptr) entries_.push_back(e);
    return e;
  }
  // The candidate list the connect walks, built as the connect's own build would: from the vap's candidate scan
  // table (where the station's scan results go), any result up to 751 s old, no strict filtering, ranked. It must
  // hold exactly `want`, in that order.
  void Candidates(const std::vector<ieee80211_scan_entry*>& want) {
    wlan_candidate_list_change_scan_table(port_->Vap, 1);
    wlan_candidate_list_build(port_->Vap, 0, nullptr, 751000, 1);
    std::vector<ieee80211_scan_entry*> got;
    for (ULONG i = 0; i < wlan_candidate_list_count(port_->Vap); i++)
      got.push_back(wlan_candidate_list_get(port_->Vap, i));
    ASSERT_EQ(got, want);
  }
  // The APs of earlier rows leave the table (the test's references keep them alive; the flush ages them).
  void ForgetAps() {
    wlan_candidate_list_change_scan_table(port_->Vap, 1);
    ieee80211_scan_table_flush(wlan_candidate_list_get_scan_table(port_->Vap));
  }
  // An indication since the last mark: its header and body.
  struct Seen_ {
    ULONG code;
    WDI_MESSAGE_HEADER header;
    std::vector<uint8_t> body;
  };
  std::vector<Seen_> Since() {
    std::vector<Seen_> out;
    auto all = vk::ndis::StatusIndications();
    for (size_t i = mark_; i < all.size(); i++) {
      Seen_ s{(ULONG)all[i].code, {}, {}};
      if (all[i].buffer.size() >= sizeof(WDI_MESSAGE_HEADER)) {
        std::memcpy(&s.header, all[i].buffer.data(), sizeof(s.header));
        s.body.assign(all[i].buffer.begin() + sizeof(WDI_MESSAGE_HEADER), all[i].buffer.end());
      }
      out.push_back(std::move(s));
    }
    return out;
  }
  std::vector<Seen_> Seen(ULONG code) {
    std::vector<Seen_> out;
    for (auto& s : Since())
      if (s.code == code) out.push_back(s);
    return out;
  }
  void Mark() { mark_ = vk::ndis::StatusIndications().size(); }
  // A disassociation indication's fields: its WDI status and the length of the disassociation frame it carries.
  std::pair<ULONG, ULONG> Disassociation(const Seen_& seen) {
    WDI_DISASSOCIATION_PARAMETERS p{};
    EXPECT_EQ(WdiParseMessage(WDI_MSG_INDICATION_DISASSOCIATION, (ULONG)seen.body.size(), seen.body.data(),
                              &WdiDriverAllocator, &p),
              0);
    const std::pair<ULONG, ULONG> fields{p.Reason, p.DisassociationFrameLength};
    EXPECT_EQ(p.PeerMacAddress[0], 0x02) << "an AP of the test";
    WdiCleanupMessage(WDI_MSG_INDICATION_DISASSOCIATION, &WdiDriverAllocator, &p);
    return fields;
  }
  // The association results the platform saw: (BSSID's last byte, WDI status, status code).
  struct Result {
    UCHAR last;
    ULONG status, code;
    bool operator==(const Result& o) const { return last == o.last && status == o.status && code == o.code; }
  };
  std::vector<Result> Results() {
    std::vector<Result> out;
    for (const auto& i : Seen(kAssociationResult)) {
      WDI_ASSOCIATION_RESULT_PARAMETERS r{};
      EXPECT_EQ(WdiParseMessage(WDI_MSG_INDICATION_ASSOCIATION_RESULT, (ULONG)i.body.size(), i.body.data(),
                                &WdiDriverAllocator, &r),
                0);
      EXPECT_EQ(i.header.PortId, 0);
      out.push_back({r.PeerMacAddress[5], r.AssociationStatus, r.StatusCode});
      WdiCleanupMessage(WDI_MSG_INDICATION_ASSOCIATION_RESULT, &WdiDriverAllocator, &r);
    }
    return out;
  }
  // The connect-complete indications' statuses.
  std::vector<NDIS_STATUS> Completions() {
    std::vector<NDIS_STATUS> out;
    for (const auto& i : Seen(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE)) {
      EXPECT_EQ(i.header.TransactionId, 0x77u);
      out.push_back(i.header.Status);
    }
    return out;
  }
  // The MLME's pending request times out as its timer would.
  void Expire() {
    ieee80211_mlme_priv* mlme = ieee80211_mlme_of(port_->Vap);
    if (mlme->im_timer != nullptr) MpTimerCancel(&mlme->im_timer);
    mlme_timeout_callback(port_->Vap, MLME_STATUS_TIMEOUT);
  }
  // Until the host has handled the firmware's answers: an answer can make the host send more (credits, the next
  // command), which the chip handles only after the host settled.
  void Quiet() {
    for (int round = 0; round < 3; round++) {
      peer_.world().chip().Flush();
      vk::kernel::Settle();
    }
  }
  // What the world answers the MLME's requests (the bss node the join made is the AP): the radio is on the channel
  // and the AP heard (0), nothing came back in time, or the firmware never answered the vdev start (any other).
  void Join(LONG status) {
    ieee80211_vap* vap = port_->Vap;
    // The firmware's answer to the vdev start lands first; it continues the join (the vap state machine in JOIN).
    Quiet();
    if (status != 0 && status != STA_IEEE_STATUS_TIMEOUT) {
      // The start withheld (WithholdStart): its timer fails the join, as when it fires.
      ASSERT_EQ(ReadAcquire(&ieee80211_mlme_of(vap)->im_join_state), MLME_JOIN_STARTED);
      MpTimerCancel(&vap->iv_start_timer);
      resmgr_vap_start_timeout_callback(nullptr, vap, nullptr, nullptr);
      return;
    }
    ASSERT_NO_FATAL_FAILURE(AwaitJoinContinued());
    if (status == STA_IEEE_STATUS_TIMEOUT) return Expire();
    ieee80211_node* bss = ieee80211_ref_bss_node(vap);
    ASSERT_NE(bss, nullptr);
    ieee80211_mlme_join_complete_infra(bss);
    ieee80211_free_node(bss);
  }
  // Until the firmware's answer to the vdev start has continued the join (the vap state machine in JOIN). A command
  // batch the full pipe turned away leaves with the next completion: a few more rounds may be needed.
  void AwaitJoinContinued() {
    ieee80211_vap* vap = port_->Vap;
    for (int round = 0; round < 50 && ReadAcquire(&ieee80211_mlme_of(vap)->im_join_state) != MLME_JOIN_CONTINUED;
         round++)
      Quiet();
    ASSERT_EQ(ReadAcquire(&ieee80211_mlme_of(vap)->im_join_state), MLME_JOIN_CONTINUED);
    EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_JOIN);
  }
  // The firmware keeps its answers to vdev starts to itself from now on (or answers again).
  void WithholdStart(bool on) { peer_.world().wmi().WithholdStartResponses(on); }
  // The AP's authentication response (open system, sequence 2), or none.
  void Auth(ULONG status, mgmt_buf* response = nullptr) {
    if (status == (ULONG)STA_IEEE_STATUS_TIMEOUT) return Expire();
    ieee80211_node* bss = ieee80211_ref_bss_node(port_->Vap);
    ASSERT_NE(bss, nullptr);
    ieee80211_mlme_recv_auth(bss, 0, 2, (USHORT)status, nullptr, 0, nullptr, 0, response);
    ieee80211_free_node(bss);
  }
  // The AP's association response, or none; an accepted one waits for the firmware's peer association, which the
  // vap's going up started.
  void AssocResponse(ULONG status, ULONG aid = 0, mgmt_buf* response = nullptr) {
    if (status == (ULONG)STA_IEEE_STATUS_TIMEOUT) return Expire();
    ieee80211_node* bss = ieee80211_ref_bss_node(port_->Vap);
    ASSERT_NE(bss, nullptr);
    static const UCHAR kRates[] = {1, 1, 0x82};
    // The frame itself (header and fixed fields; the elements as given): kept while the firmware takes the peer.
    UCHAR frame[24 + 6 + sizeof(kRates)] = {MGMT_FC0_ASSOC_RESP};
    frame[24 + 2] = (UCHAR)status;
    std::memcpy(frame + 30, kRates, sizeof(kRates));
    mgmt_buf own{};
    own.data = frame;
    own.length = sizeof(frame);
    ieee80211_mlme_recv_assoc_response(bss, MGMT_FC0_ASSOC_RESP, bss->ni_capinfo, (USHORT)status,
                                       (USHORT)(aid | 0xC000), kRates, sizeof(kRates),
                                       response != nullptr ? response : &own);
    ieee80211_free_node(bss);
    Quiet();
  }
  void Associated() { AssocResponse(0, 5); }
  PMP_PORT port_ = nullptr;
  PSTATION st_ = nullptr;
  std::vector<ieee80211_scan_entry*> entries_;
  size_t mark_ = 0;
};

TEST_F(StaConnect, NoCandidateFailsAtOnceAndLeavesThePortDisconnected) {
  EXPECT_EQ(Sta11Connect(port_), NDIS_STATUS_FAILURE);
  EXPECT_EQ(st_->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
  EXPECT_EQ(st_->ConnectContext.AssocState, STA_NOT_ASSOCIATED);
  EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0);
  EXPECT_TRUE(Completions().empty());
  EXPECT_TRUE(Logged(peer_, "Unable to obtain candidate AP"));
  // Only an infrastructure station connects.
  st_->Config.BssType = STA_BSS_TYPE_INDEPENDENT;
  EXPECT_EQ(Sta11Connect(port_), NDIS_STATUS_INVALID_DEVICE_STATE);
  st_->Config.BssType = STA_BSS_TYPE_INFRASTRUCTURE;
}

TEST_F(StaConnect, ConnectThenDisconnectIndicatesEachStepOnce) {
  ieee80211_scan_entry* ap = Ap(0x01);
  ASSERT_NO_FATAL_FAILURE(Candidates({ap}));
  ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(st_->ConnectContext.ConnectState, STA_CONN_STATE_READY_TO_CONNECT);
  EXPECT_EQ(st_->ConnectContext.AssocState, STA_WAITING_FOR_JOIN);
  EXPECT_EQ(st_->ConnectContext.ActiveAP, ap);
  EXPECT_EQ(MlmeRequest(), MLME_REQ_JOIN_INFRA);
  // A disconnect while the connect runs is refused.
  EXPECT_EQ(Sta11Disconnect(port_), NDIS_STATUS_INVALID_DEVICE_STATE);

  Join(0);
  EXPECT_EQ(st_->ConnectContext.AssocState, STA_WAITING_FOR_AUTHENTICATE) << "authentication follows the join";
  EXPECT_EQ(MlmeRequest(), MLME_REQ_AUTH);
  EXPECT_EQ(SentFrames::Count(kAuthFrame), 1u);
  Auth(0);
  EXPECT_EQ(ap->se_assoc_state, 2u) << "authenticated";
  EXPECT_EQ(MlmeRequest(), MLME_REQ_ASSOC) << "association follows";
  EXPECT_EQ(SentFrames::Count(kAssocRequest), 1u);
  EXPECT_EQ(st_->ConnectContext.AssocState, STA_WAITING_FOR_ASSOCIATE);
  Associated();
  EXPECT_EQ(st_->Config.AssociationId, 5u);
  EXPECT_EQ(Results(), (std::vector<Result>{{0x01, 0, 0}}));
  EXPECT_EQ(Completions(), (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}));
  EXPECT_EQ(st_->ConnectContext.ConnectState, STA_CONN_STATE_READY_TO_ROAM);
  EXPECT_EQ(st_->ConnectContext.AssocState, STA_ASSOCIATED);
  EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0);
  EXPECT_TRUE(Sta11IsReadyToRoamAndAssociated(port_));

  // Disconnect: leave frames, the disassociation indication, then the disconnect's completion.
  Mark();
  EXPECT_EQ(Sta11Disconnect(port_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(SentFrames::Count(kDisassocFrame), 1u);
  EXPECT_TRUE(Logged(peer_, "Port=0 will deauthenticate"));
  const auto all = Since();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].code, kDisassociation);
  EXPECT_EQ(all[1].code, (ULONG)NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE);
  EXPECT_EQ(Disassociation(all[0]).first, (ULONG)Dot11ToWdiAssociationStatus(7));
  EXPECT_EQ(st_->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
  EXPECT_EQ(st_->ConnectContext.ActiveAP, nullptr);
  // Nothing left to disconnect: refused, still completed.
  Mark();
  EXPECT_EQ(Sta11Disconnect(port_), NDIS_STATUS_FAILURE);
  EXPECT_EQ(Seen(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE).size(), 1u);
}

TEST_F(StaConnect, EveryCandidateFailingGivesOneResultEachAndOneFailedCompletion) {
  ieee80211_scan_entry* silent = Ap(0x01);
  ieee80211_scan_entry* broken = Ap(0x02);
  ASSERT_NO_FATAL_FAILURE(Candidates({silent, broken}));
  ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
  Join(STA_IEEE_STATUS_TIMEOUT);
  EXPECT_EQ(MlmeRequest(), MLME_REQ_JOIN_INFRA) << "one retry with the same AP";
  EXPECT_EQ(st_->ConnectContext.ActiveAP, silent);
  // The retry's start is answered while the firmware still answers (it is on its way to the chip already).
  ASSERT_NO_FATAL_FAILURE(AwaitJoinContinued());
  WithholdStart(true);
  Join(STA_IEEE_STATUS_TIMEOUT);
  EXPECT_EQ(st_->ConnectContext.ActiveAP, broken) << "the next candidate";
  Join(5);  // any other join failure
  WithholdStart(false);
  EXPECT_EQ(Results(), (std::vector<Result>{{0x01, STA_WDI_ASSOC_JOIN_TIMEOUT, 1}, {0x02, STA_WDI_ASSOC_JOIN_FAILURE, 1}}));
  EXPECT_EQ(Completions(), (std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE}));
  EXPECT_EQ(silent->se_assoc_cost, 4u) << "no response";
  EXPECT_EQ(broken->se_assoc_cost, 2u);
  EXPECT_EQ(st_->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
  EXPECT_EQ(st_->ConnectContext.AssocState, STA_NOT_ASSOCIATED);
  EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0);
  EXPECT_EQ(st_->RecordFlags & STA_RECORD_CONNECTION_START, 0u);
}

TEST_F(StaConnect, AnAuthenticationThatCannotBeSentEndsOnlyItsOwnAttempt) {
  ieee80211_scan_entry* first = Ap(0x01);
  ieee80211_scan_entry* second = Ap(0x02);
  ASSERT_NO_FATAL_FAILURE(Candidates({first, second}));
  ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
  {
    // The authentication request finds the adapter's management buffers all taken. They are back as soon as the
    // refusal is told, before the next candidate's attempt asks for its firmware commands' buffers (those come from
    // the same pool).
    Quiet();
    ASSERT_NO_FATAL_FAILURE(AwaitJoinContinued());
    MgmtPoolDrain dry(Adapter());
    vk::ndis::SetStatusIndicationListener([&dry](const vk::ndis::StatusIndication& i) {
      if ((ULONG)i.code == kAssociationResult) dry.Refill();
    });
    ieee80211_node* bss = ieee80211_ref_bss_node(port_->Vap);
    ASSERT_NE(bss, nullptr);
    ieee80211_mlme_join_complete_infra(bss);
    ieee80211_free_node(bss);
    vk::ndis::SetStatusIndicationListener(nullptr);
  }
  EXPECT_EQ(Results(), (std::vector<Result>{{0x01, STA_WDI_ASSOC_REFUSED_AT_ONCE, 1}}));
  EXPECT_EQ(st_->ConnectContext.ActiveAP, second) << "the next candidate's attempt runs untouched";
  EXPECT_EQ(MlmeRequest(), MLME_REQ_JOIN_INFRA);
  Join(0);
  Auth(0);
  Associated();
  EXPECT_EQ(Results(), (std::vector<Result>{{0x01, STA_WDI_ASSOC_REFUSED_AT_ONCE, 1}, {0x02, 0, 0}}));
  EXPECT_EQ(Completions(), (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}));
  EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0);
}

// The platform's elements for the association request cannot be built (no memory): the request is not sent
// without them, and the attempt ends as one MLME refused at once; the next candidate goes on.
TEST_F(StaConnect, AnAssociationWhoseElementsCannotBeBuiltIsNotSentAndEndsOnlyItsAttempt) {
  ieee80211_scan_entry* first = Ap(0x05);
  ieee80211_scan_entry* second = Ap(0x06);
  ASSERT_NO_FATAL_FAILURE(Candidates({first, second}));
  ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
  Join(0);
  vk::kernel::FailPoolAllocations(1, MP_PORT_TAG);  // the element buffer
  Auth(0);
  vk::kernel::ClearPoolFailures();
  EXPECT_EQ(SentFrames::Count(kAssocRequest), 0u);
  EXPECT_TRUE(Logged(peer_, "Unable to allocate assoc IE buffer"));
  EXPECT_EQ(Results(), (std::vector<Result>{{0x05, STA_WDI_ASSOC_REFUSED_AT_ONCE, 1}}));
  EXPECT_EQ(st_->ConnectContext.ActiveAP, second);
  Join(0);
  Auth(0);
  EXPECT_EQ(SentFrames::Count(kAssocRequest), 1u);
  Associated();
  EXPECT_EQ(Completions(), (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}));
  EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0);
}

// The radio's slot the NIC layer hands the association id to: the id is the first word after the radio.
std::vector<ULONG> g_aids;
LONG_PTR RecordAid(void* radio, ...) {
  va_list ap;
  va_start(ap, radio);
  g_aids.push_back((ULONG)va_arg(ap, ULONG_PTR));
  va_end(ap);
  return 0;
}

// What a connect starts from, and what each candidate's attempt starts from: the radio's association flag (a
// fast-transition association pending) cleared, a vendor element given for one connect turned into an ordinary one,
// the radio's fast-transition roam flag cleared and the vap told that the attempt is no roam; the AP's association
// id reaches the NIC layer, and the disassociation clears the radio's association flag again.
TEST_F(StaConnect, AConnectAndEachAttemptStartFromClearedRadioMarks) {
  ieee80211_radio* ic = port_->Vap->iv_ic;
  g_aids.clear();
  const ieee80211_op_generic kept = ic->ic_wow_set_assoc_id;
  ic->ic_wow_set_assoc_id = &RecordAid;
  ieee80211_scan_entry* first = Ap(0x11);
  ieee80211_scan_entry* second = Ap(0x12);
  ASSERT_NO_FATAL_FAILURE(Candidates({first, second}));
  // A vendor element for one connect (flag bit 1).
  UCHAR request[12 + 5] = {0x02, 0, 0, 0, 12, 0, 0, 0, 5, 0, 0, 0, 0xDD, 3, 0x00, 0x11, 0x22};
  ASSERT_EQ(Sta11SetCvnAssocReqIe(port_, request, sizeof(request)), NDIS_STATUS_SUCCESS);
  wlan_set_radio_assoc_flag(ic, 1);
  wlan_set_radio_roam_flag(ic, 1);
  port_->Vap->iv_sta_roaming = 1;
  ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(st_->VendorAssocIeFlags & 0x3u, 0x1u);
  EXPECT_TRUE(Logged(peer_, "Flip the Cvn Assoc Req IE flags=0x1"));
  EXPECT_EQ(wlan_get_radio_assoc_flag(ic), 0);
  EXPECT_EQ(wlan_get_radio_roam_flag(ic), 0);
  EXPECT_EQ(port_->Vap->iv_sta_roaming, 0u);
  // The next candidate's attempt clears the roam flag again.
  wlan_set_radio_roam_flag(ic, 1);
  Join(0);
  Auth(1);  // refused: the next candidate
  ASSERT_EQ(st_->ConnectContext.ActiveAP, second);
  EXPECT_EQ(wlan_get_radio_roam_flag(ic), 0);
  Join(0);
  Auth(0);
  Associated();
  ASSERT_EQ(Completions(), (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}));
  EXPECT_EQ(g_aids, std::vector<ULONG>{5});
  ic->ic_wow_set_assoc_id = kept;
  wlan_set_radio_assoc_flag(ic, 1);
  EXPECT_EQ(Sta11Disconnect(port_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Seen(kDisassociation).size(), 1u);
  EXPECT_EQ(wlan_get_radio_assoc_flag(ic), 0);
}

TEST_F(StaConnect, ARefusalForTooManyStationsMarksTheApBadAndRaisesItsCostBySix) {
  ieee80211_scan_entry* full = Ap(0x03);
  ASSERT_NO_FATAL_FAILURE(Candidates({full}));
  ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
  Join(0);
  Auth(0);
  AssocResponse(STA_IEEE_STATUS_TOO_MANY_STATIONS);
  EXPECT_EQ(full->se_assoc_cost, 6u);
  EXPECT_EQ(full->se_status & 1u, 1u);
  EXPECT_NE(full->se_bad_ap_time, 0u);
  EXPECT_EQ(Results(), (std::vector<Result>{{0x03, STA_WDI_ASSOC_ASSOC_REFUSED, 17}}));
  EXPECT_EQ(Completions(), (std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE}));
}

TEST_F(StaConnect, AnAbortedConnectCompletesAsAbortedAndGivesTheApBack) {
  ieee80211_scan_entry* ap = Ap(0x04);
  ASSERT_NO_FATAL_FAILURE(Candidates({ap, Ap(0x05)}));
  ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
  port_->ConnRoamAbortRequested = 1;
  EXPECT_EQ(StaConnectAbort(st_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wlan_candidate_list_count(port_->Vap), 0u) << "the other candidates are dropped";
  EXPECT_EQ(MlmeRequest(), MLME_REQ_NONE) << "the abort cancelled the MLME's join, which answered at once";
  EXPECT_EQ(Results(), (std::vector<Result>{{0x04, STA_WDI_ASSOC_CANCELLED, 1}})) << "no second candidate";
  EXPECT_EQ(Completions(), (std::vector<NDIS_STATUS>{NDIS_STATUS_REQUEST_ABORTED}));
  EXPECT_EQ(ap->se_assoc_cost, 0u) << "a cancelled attempt costs the AP nothing";
  EXPECT_EQ(st_->ConnectContext.ActiveAP, nullptr);
  EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0);
  port_->ConnRoamAbortRequested = 0;
}

// The reset's cancel of an outstanding association ends the attempt there and then as cancelled, whatever the
// reset's kind: the reset's wait for the station's outstanding work then ends at once instead of running out.
TEST_F(StaConnect, AResetWhileAssociatingEndsTheAttemptAsCancelledWithoutWaiting) {
  UCHAR last = 0x10;
  for (ULONG reset : {(ULONG)STA_RESET_TYPE_DISCONNECT, (ULONG)STA_RESET_TYPE_12288, (ULONG)7}) {
    SCOPED_TRACE(reset);
    Mark();
    port_->AssocAttempt.ResultIndicated = FALSE;
    ForgetAps();
    ieee80211_scan_entry* ap = Ap(last++);
    ASSERT_NO_FATAL_FAILURE(Candidates({ap}));
    ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
    Join(0);
    Auth(0);  // authenticated; the association is on its way
    const ULONGLONG before = KeQueryInterruptTime();
    EXPECT_EQ(StaResetConnection(st_, TRUE, TRUE, FALSE, reset), NDIS_STATUS_SUCCESS);
    EXPECT_LT(KeQueryInterruptTime() - before, 10000ull * 1000) << "the reset waited for the attempt to time out";
    AssocResponse(0, 4);  // the AP's answer comes after the reset cancelled the request: dropped
    EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0);
    EXPECT_EQ(Results(), (std::vector<Result>{{(UCHAR)(last - 1), STA_WDI_ASSOC_CANCELLED, 1}}));
    EXPECT_EQ(ap->se_assoc_cost, 0u) << "a cancelled attempt costs the AP nothing";
    EXPECT_EQ(st_->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
    EXPECT_EQ(st_->ConnectContext.AssocState, STA_NOT_ASSOCIATED);
    EXPECT_EQ(st_->ConnectContext.ActiveAP, nullptr);
    st_->RecordFlags = 0;
  }
}

TEST_F(StaConnect, ASilentApGetsFourAuthenticationRequestsThenTheAttemptEnds) {
  const struct {
    bool lowPower;
    ULONG requests;
  } rows[] = {{false, 4}, {true, 1}};  // entering low power: no retry
  for (const auto& r : rows) {
    SCOPED_TRACE(r.lowPower);
    Mark();
    SentFrames::Clear();
    port_->AssocAttempt.ResultIndicated = FALSE;
    ForgetAps();
    ASSERT_NO_FATAL_FAILURE(Candidates({Ap(r.lowPower ? 0x21 : 0x20)}));
    if (r.lowPower) MpAdapterSetPowerFlags(Adapter(), MP_ADAPTER_PS_D3_ENTERING);
    ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
    Join(0);
    for (ULONG i = 0; i < r.requests; i++) Auth((ULONG)STA_IEEE_STATUS_TIMEOUT);
    MpAdapterClearPowerFlags(Adapter(), MP_ADAPTER_PS_D3_ENTERING);
    EXPECT_EQ(SentFrames::Count(kAuthFrame), r.requests);
    EXPECT_EQ(Results(), (std::vector<Result>{{(UCHAR)(r.lowPower ? 0x21 : 0x20), STA_WDI_ASSOC_AUTH_TIMEOUT, 1}}));
    EXPECT_EQ(Completions(), (std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE}));
    EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0);
    EXPECT_EQ(st_->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
  }
}

TEST_F(StaConnect, AnAuthenticationRefusalEndsTheAttemptWithTheApsStatusAndKeepsTheResponse) {
  ieee80211_scan_entry* ap = Ap(0x30);
  ASSERT_NO_FATAL_FAILURE(Candidates({ap}));
  ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
  Join(0);
  UCHAR frame[30] = {0xB0};
  mgmt_buf response{};
  response.data = frame;
  response.length = sizeof(frame);
  Auth(13, &response);
  EXPECT_EQ(Results(), (std::vector<Result>{{0x30, STA_WDI_ASSOC_AUTH_REFUSED, 13}}));
  EXPECT_EQ(ap->se_assoc_cost, 2u);
  EXPECT_EQ(st_->AuthResponse.Data, nullptr) << "the result took the saved response and freed it";
  EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0);
}

TEST_F(StaConnect, ADeauthenticationWhileAssociatingEndsTheAttemptAndOneAfterDisconnects) {
  ieee80211_scan_entry* ap = Ap(0x40);
  ASSERT_NO_FATAL_FAILURE(Candidates({ap}));
  // Before authentication completes the deauthentication is ignored.
  ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
  Join(0);
  Sta11DeauthIndication(st_, ap->se_bssid, 3, 0);
  EXPECT_EQ(st_->IgnoredDeauthCount, 1u);
  EXPECT_EQ(st_->ConnectContext.AssocState, STA_WAITING_FOR_AUTHENTICATE);
  Auth(0);
  // While associating: kept for the association step, nothing indicated; the response then ends the attempt.
  Sta11DeauthIndication(st_, ap->se_bssid, 6, 0);
  EXPECT_EQ(st_->ConnectContext.AssocState, STA_REMOTELY_DEAUTHENTICATED);
  EXPECT_EQ(st_->ConnectContext.DeauthReason, 6u);
  EXPECT_TRUE(Seen(kDisassociation).empty());
  Associated();
  // The failed attempt stops the BSS on the work item that delivered the result; nothing signals the port's wait
  // for that stop, which runs its two seconds.
  vk::kernel::AdvanceMs(MP_PORT_VAP_STOP_WAIT_MS);
  Quiet();
  EXPECT_EQ(Results(), (std::vector<Result>{{0x40, STA_WDI_ASSOC_DEAUTH_WHILE_ASSOCIATING, 1}}));
  EXPECT_EQ(Completions(), (std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE}));
  EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0);

  // After association: the disassociation indication with status 13 and a disconnected port.
  Mark();
  port_->AssocAttempt.ResultIndicated = FALSE;
  ASSERT_NO_FATAL_FAILURE(Candidates({ap}));
  ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
  Join(0);
  Auth(0);
  Associated();
  ASSERT_EQ(Completions(), (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}));
  const ULONG cost = ap->se_assoc_cost;
  Sta11DeauthIndication(st_, ap->se_bssid, 7, 0);
  auto d = Seen(kDisassociation);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(Disassociation(d[0]).first, 13u);
  EXPECT_EQ(st_->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
  EXPECT_EQ(st_->ConnectContext.AssocState, STA_NOT_ASSOCIATED);
  EXPECT_EQ(st_->ConnectContext.ActiveAP, nullptr);
  EXPECT_EQ(ap->se_assoc_cost, cost + 2);
  EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0);
}

TEST_F(StaConnect, ASilentApGetsTwoAssociationRequestsAndALateResponseIsDropped) {
  ieee80211_scan_entry* ap = Ap(0x60);
  ASSERT_NO_FATAL_FAILURE(Candidates({ap}));
  ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
  Join(0);
  Auth(0);
  AssocResponse((ULONG)STA_IEEE_STATUS_TIMEOUT);
  EXPECT_EQ(SentFrames::Count(kAssocRequest), 2u) << "one retry";
  EXPECT_EQ(st_->ConnectContext.AssocState, STA_WAITING_FOR_ASSOCIATE);
  AssocResponse((ULONG)STA_IEEE_STATUS_TIMEOUT);
  EXPECT_EQ(Results(), (std::vector<Result>{{0x60, STA_WDI_ASSOC_ASSOC_TIMEOUT, 1}}));
  EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0);
  AssocResponse(0, 3);  // the AP wakes up too late
  EXPECT_EQ(Results().size(), 1u) << "no second result";
  EXPECT_EQ(Completions(), (std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE}));
  EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0) << "the late response gives nothing back twice";
}

TEST_F(StaConnect, ADisassociationWhileAssociatingWaitsForTheResponseAndOneAfterDisconnects) {
  ieee80211_scan_entry* ap = Ap(0x70);
  ASSERT_NO_FATAL_FAILURE(Candidates({ap}));
  ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
  Join(0);
  Auth(0);
  st_->ConnectContext.AssocState = STA_RECEIVED_ASSOCIATE;  // the response arrived, its result is on its way
  Sta11DisassocIndication(st_, ap->se_bssid, 1UL, (void*)nullptr);
  EXPECT_EQ(st_->ConnectContext.AssocState, STA_REMOTELY_DISASSOCIATED);
  EXPECT_EQ(st_->IgnoredDisassocCount, 1u);
  EXPECT_TRUE(Seen(kDisassociation).empty());
  AssocResponse(0, 9);  // the request's own answer ends the attempt
  EXPECT_EQ(Results(), (std::vector<Result>{{0x70, 0, 0}}));
  ASSERT_EQ(st_->ConnectContext.AssocState, STA_ASSOCIATED);
  UCHAR frame[26] = {0xA0};
  frame[24] = 8;
  mgmt_buf disassoc{};
  disassoc.data = frame;
  disassoc.length = sizeof(frame);
  Sta11DisassocIndication(st_, ap->se_bssid, 8UL, (void*)&disassoc);
  auto d = Seen(kDisassociation);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(Disassociation(d[0]), (std::pair<ULONG, ULONG>{14, 2})) << "the frame's body goes with the indication";
  EXPECT_EQ(st_->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
  EXPECT_EQ(st_->LastDisassoc.Data, nullptr);
  EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0);
}

// After a recovery or a resume the adapter lets port 0's running association reach its result: it waits on the
// kernel clock while the attempt runs, 400 ms at most, and not at all when none runs.
TEST_F(StaConnect, TheAdapterWaitsAtMost400MsForARunningAssociationOnly) {
  ASSERT_EQ(Adapter()->PortList[0], port_);
  const struct {
    ULONG state;
    ULONGLONG waitMs;
  } rows[] = {{STA_NOT_ASSOCIATED, 0},        {STA_READY_TO_ASSOCIATE, 0},     {STA_STARTED_ASSOCIATION, 400},
              {STA_WAITING_FOR_JOIN, 400},    {STA_ASSOC_STATE_JOINED, 400},   {STA_REMOTELY_DEAUTHENTICATED, 0},
              {STA_WAITING_FOR_AUTHENTICATE, 400}, {STA_RECEIVED_AUTHENTICATE, 400}, {STA_REMOTELY_DISASSOCIATED, 0},
              {STA_WAITING_FOR_ASSOCIATE, 400}, {STA_RECEIVED_ASSOCIATE, 400}, {STA_ASSOCIATED, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.state);
    st_->ConnectContext.AssocState = r.state;
    const ULONGLONG before = vk::kernel::Now100ns();
    Sta11WaitForAssocFinish(Adapter());
    const ULONGLONG waited = (vk::kernel::Now100ns() - before) / 10000;
    EXPECT_GE(waited, r.waitMs);
    EXPECT_LE(waited, r.waitMs + 10);
  }
  st_->ConnectContext.AssocState = STA_NOT_ASSOCIATED;
}

TEST_F(StaConnect, TheTestFixedRateBecomesTheVapsFixedRateParameter) {
  const struct {
    ULONG fixedRate, nss, mcs, param12;
  } rows[] = {{1, 1, 7, 0x8F}, {2, 1, 7, 0x0F}, {1, 0x12, 0x0B, 0x93}, {0, 1, 7, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.param12);
    st_->fixedRate = r.fixedRate;
    st_->nss = r.nss;
    st_->mcs = r.mcs;
    StaApplyFixedRateConfig(st_);
    EXPECT_EQ(wlan_get_param(port_->Vap, IEEE80211_FIXED_RATE), r.param12);
  }
}

TEST_F(StaConnect, FtAuthenticationElementsGoOnlyToTheirBssidOrToAnyForBroadcast) {
  ieee80211_scan_entry* ap = Ap(0x50);
  static UCHAR ies[] = {55, 3, 1, 2, 3};
  const struct {
    UCHAR bssid[6];
    ULONG sets;  // element installs with content
  } rows[] = {{{0x02, 0, 0, 0, 0x0B, 0x51}, 0}, {{0x02, 0, 0, 0, 0x0B, 0x50}, 1}, {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE((int)r.bssid[5]);
    STA_BSS_ASSOC_PARAMS& p = st_->BssAssocParams[0];
    std::memcpy(p.Bssid, r.bssid, 6);
    p.Valid = TRUE;
    p.FtAuthIes = ies;
    p.FtAuthIesLength = sizeof(ies);
    st_->ConnectContext.ActiveAP = ap;
    EXPECT_EQ(StaSetAuthIEs(st_), NDIS_STATUS_SUCCESS);
    // Every call clears the element first; a match installs it.
    UCHAR got[16] = {};
    ULONG len = 0;
    EXPECT_EQ(wlan_mlme_get_appie(port_->Vap, STA_MLME_FRAME_TYPE_AUTH, got, &len, sizeof(got)), 0);
    EXPECT_EQ(len, r.sets != 0 ? sizeof(ies) : 0u);
    EXPECT_EQ(std::memcmp(got, ies, len), 0);
  }
  st_->ConnectContext.ActiveAP = nullptr;
  st_->BssAssocParams[0] = STA_BSS_ASSOC_PARAMS{};
}

}  // namespace
