// A protocol module created on the recording radio, with the events it reports to the port layer, and helpers that
// complete the scans and listens it starts.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "p2p_device_fixture.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_prot_module.h"
#include "umac/p2p/p2p_prot_rx.h"

namespace p2pdev {

class P2pProtModuleTest : public P2pDeviceTest {
 protected:
  void SetUp() override {
    P2pDeviceTest::SetUp();
    ic->ic_p2p_listen_chan = 3;
    ic->ic_p2p_rest_time = 50;
    before_ = offload().outstanding_allocations();
    prot = wlan_p2p_prot_create(ic, nullptr, this, OnEvent);
    ASSERT_NE(prot, nullptr);
    vk::kernel::Settle();  // the machine has started: nothing runs while the test sets the prints
    prot->vap->iv_debug = ~0ULL;
    vap_ = prot->vap;
  }
  void TearDown() override {
    if (prot != nullptr) Delete();
    P2pDeviceTest::TearDown();
  }
  void Delete() {
    wlan_p2p_prot_delete(prot);
    prot = nullptr;
    ieee80211_vap_detach(vap_);
    vk::kernel::Settle();
  }
  static void OnEvent(void* arg, const void* ev) {
    auto* self = static_cast<P2pProtModuleTest*>(arg);
    uint32_t kind;
    memcpy(&kind, ev, 4);
    std::function<void()> once;
    {
      std::lock_guard<std::mutex> lk(self->ev_mu);  // the machine reports on its own thread
      self->kinds.push_back(kind);
      if (kind == IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL) {
        self->disc_status.push_back(static_cast<const p2p_prot_event_disc*>(ev)->status);
        once = std::move(self->on_disc_compl);
        self->on_disc_compl = nullptr;
      }
      if (kind == IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME) {
        self->rx_ind.push_back(RxInd::From(*static_cast<const p2p_rx_frame_indication*>(ev)));
      }
      if (kind == IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL) {
        self->tx_done.push_back(*static_cast<const tx_event_info*>(ev));
        if (!once) {
          once = std::move(self->on_tx_done);
          self->on_tx_done = nullptr;
        }
      }
      if (kind == IEEE80211_P2P_PROT_EVENT_OP_CHAN) {
        const auto* op = static_cast<const p2p_prot_event_op_chan*>(ev);
        self->op_chans.push_back({op->reg_class, op->channel});
      }
      if (kind == IEEE80211_P2P_PROT_EVENT_CHAN_ATTR) {
        self->last_attr = *static_cast<const p2p_prot_event_chan_attr*>(ev);
      }
    }
    if (once) once();  // on the machine's thread, outside the test's lock
  }
  std::vector<uint32_t> Statuses() {
    std::lock_guard<std::mutex> lk(ev_mu);
    return disc_status;
  }
  int Kinds(uint32_t kind) {
    std::lock_guard<std::mutex> lk(ev_mu);
    int n = 0;
    for (uint32_t k : kinds) n += k == kind;
    return n;
  }

  ieee80211_p2p_prot* prot = nullptr;
  ieee80211_vap* vap_ = nullptr;
  ULONG before_ = 0;
  // The latest scan (a protocol scan or a listen) completes.
  void CompleteLatest() {
    const std::vector<ScanStart> starts = Starts();
    ASSERT_FALSE(starts.empty());
    const ScanStart s = starts.back();
    Event(IEEE80211_SCAN_FOREIGN_CHANNEL, 0, s.scan_id, s.requestor);
    Event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, s.scan_id, s.requestor);
  }
  // Completes every scan at once, advancing the clock by `step_ms` each time, until the discovery completes.
  void RunDiscovery(uint64_t step_ms, size_t max_scans = 200) {
    size_t done = 0;
    while (Statuses().empty() && done < max_scans) {
      const size_t before = Starts().size();
      vk::kernel::AdvanceMs(step_ms);
      vk::kernel::Settle();
      const size_t now = Starts().size();
      if (now == 0 || !Statuses().empty()) continue;
      if (now == before && completed_ == before) continue;  // waiting for a timer
      completed_ = now;
      CompleteLatest();
      done++;
    }
    // The completion is reported on the machine's thread before it is back in IDLE (or may already have been when
    // the loop began): the caller goes on once the machine has settled there.
    vk::kernel::Settle();
  }
  static bool IsListen(const ScanStart& s) { return s.params.flags == P2P_LISTEN_SCAN_FLAGS; }
  static bool IsSocial(const ScanStart& s) { return s.chans == std::vector<uint16_t>({1, 6, 11}); }

  std::mutex ev_mu;
  std::vector<uint32_t> kinds;
  std::vector<uint32_t> disc_status;
  p2p_prot_event_chan_attr last_attr{};
  // A received-frame indication as the port layer would keep it.
  struct RxInd {
    uint32_t type = 0;
    bool has_ctx = false;
    uint32_t valid = 0, peer_intent = 0, chan_list_present = 0, we_are_go = 0, start_new_group = 0;
    uint8_t status = 0;  // confirmation
    Bytes ie;            // element copy (general frames: the body)
    static RxInd From(const p2p_rx_frame_indication& ind) {
      RxInd r;
      r.type = ind.frame_type;
      const rx_context* ctx = nullptr;
      if (ind.frame_type == P2P_ACT_FRAME_GO_NEG_REQ || ind.frame_type == P2P_ACT_FRAME_GO_NEG_RESP) {
        ctx = ind.u.frame.context;
        r.ie.assign(ind.u.frame.ie, ind.u.frame.ie + ind.u.frame.ie_len);
      } else if (ind.frame_type == P2P_ACT_FRAME_GO_NEG_CONF) {
        r.status = ind.u.conf.status;
        r.ie.assign(ind.u.conf.ie, ind.u.conf.ie + ind.u.conf.ie_len);
      } else if (ind.frame_type == P2P_ACT_FRAME_GEN_ACTION_REQ) {
        r.ie.assign(ind.u.gen.body, ind.u.gen.body + ind.u.gen.body_len);
      } else {
        ctx = ind.u.req.context;
        r.ie.assign(ind.u.req.ie, ind.u.req.ie + ind.u.req.ie_len);
      }
      if (ctx != nullptr) {
        r.has_ctx = true;
        r.valid = ctx->valid;
        r.peer_intent = ctx->peer_go_intent;
        r.chan_list_present = ctx->chan_list_present;
        r.we_are_go = ctx->we_are_go;
        r.start_new_group = ctx->start_new_group;
      }
      return r;
    }
  };
  std::vector<RxInd> rx_ind;
  std::vector<tx_event_info> tx_done;                 // transmit completions, in order
  std::vector<std::pair<uint8_t, uint8_t>> op_chans;  // reported operating channels (class, channel)
  std::vector<tx_event_info> TxDone() {
    std::lock_guard<std::mutex> lk(ev_mu);
    return tx_done;
  }
  size_t completed_ = 0;
  // Run once, from the callback that reports the next completed discovery or transmission.
  std::function<void()> on_disc_compl;
  std::function<void()> on_tx_done;
};

}  // namespace p2pdev
