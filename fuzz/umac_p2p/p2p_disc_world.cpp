// The P2P discovery machine's fuzz world (fuzz/umac_p2p/p2p_disc_world.h): the recording radio, the module kept
// across inputs and put back to what it held when new after each one, and the port layer's and the air's operations.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <vector>

#include "core/hsm.h"
#include "core/log.h"
#include "core/os_services.h"
#include "fuzz/driver_globals.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/umac_p2p/p2p_disc_world.h"
#include "platform/kernel/sim_control.h"
#include "tests/umac/core/offload_standin.h"
#include "tests/umac/p2p/device/p2p_peer_entries.h"
#include "tests/umac/p2p/device/recording_radio.h"
#include "umac/mgmt/mgmt_buffer.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_app_ie.h"
#include "umac/mgmt/vap_state.h"
#include "umac/p2p/p2p_act_frame.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_prot_module.h"
#include "umac/p2p/p2p_prot_rx.h"

namespace p2pdiscfuzz {
namespace {

using p2pdev::Bytes;

const uint8_t kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
const uint8_t kOtherPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
const char kGroup[] = "DIRECT-xy";
constexpr size_t kMaxImages = 4;

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "p2p discovery fuzz world: %s\n", what);
  __builtin_trap();
}
void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// The input, read octet by octet (zeros once it is used up).
struct Reader {
  const uint8_t* p;
  size_t left;
  uint8_t U8() {
    if (left == 0) return 0;
    left--;
    return *p++;
  }
  bool Empty() const { return left == 0; }
};

// The radio, made once: the recording scan API and management send, the adapter threads, the radio attached.
struct Radio {
  core80211_test::OffloadStandin* offload = nullptr;
  ieee80211_radio* ic = nullptr;
  p2pdev::RadioAdapter adapter;
  ieee80211_channel chans[4] = {};
};

Radio* Setup() {
  vk::kernel::Reset(vk::kernel::ClockMode::Simulated);
  // The world settles after every step: the module's deferred calls run there, on this thread, rather than costing a
  // hand-off to the DPC thread and back each.
  vk::kernel::SetDpcsOnSettlingThread(true);
  vkfuzz::DriverGlobalsOnce();
  MpSetDebugLevel(0);
  MpSetDebugBypassEtw(1);
  auto* r = new Radio;
  r->offload = new core80211_test::OffloadStandin();
  r->ic = r->offload->radio();
  p2pdev::Scan().Reset();
  if (!r->adapter.Start(r->offload->osdev())) Fail("adapter");
  r->ic->ic_fw_tsf = 1;
  ieee80211_attach_config cfg{3, 0, 0};
  ieee80211_ifattach(r->ic, &cfg);
  const uint32_t freqs[4] = {2412, 2437, 2462, 5180};
  for (int i = 0; i < 4; i++) r->chans[i].ic_freq = freqs[i];
  return r;
}

// The module is made at a phase of the clock that what it draws from the clock sees as a start (the random listen
// takes the up-time in milliseconds modulo 3; the tick count turns every 15.625 ms; 375 ms is a whole number of
// both). Every input then starts at that same time (RunInput moves the clock back to it), so that nothing read from
// the clock, the 32-bit millisecond up-time among it, depends on how many inputs ran before.
void AlignClock() {
  constexpr uint64_t kCycle = 3750000;  // 375 ms in 100-ns units
  if (vk::kernel::Now100ns() % kCycle != 0) vk::kernel::Advance(kCycle - vk::kernel::Now100ns() % kCycle);
  vk::kernel::Settle();
}

class Run;
void OnModuleEvent(void* arg, const void* ev);

// A stretch of a record that is not put back: a lock, or a queue, that the record's threads use.
struct Live {
  size_t at;
  size_t len;
};
// Puts the record's octets outside `live` (given in the record's order) back to `image`.
void PutBack(void* record, const void* image, size_t size, std::initializer_list<Live> live) {
  auto* to = static_cast<uint8_t*>(record);
  const auto* from = static_cast<const uint8_t*>(image);
  size_t at = 0;
  for (const Live& l : live) {
    memcpy(to + at, from + at, l.at - at);
    at = l.at + l.len;
  }
  memcpy(to + at, from + at, size - at);
}
#define P2PDISC_LIVE(type, field) Live{offsetof(type, field), sizeof(type::field)}

// The module, kept across inputs, and what it held when new.
struct Module {
  Radio* radio = nullptr;
  ieee80211_p2p_prot* prot = nullptr;
  ieee80211_p2p* device = nullptr;
  uint64_t start_time = 0;  // the clock when the module was new, where every input starts
  ULONG allocations_at_rest = 0;
  LONG work_at_rest = 0;
  ULONG app_ie_len_at_rest[IEEE80211_APP_IE_FRAME_TYPES_ACCEPTED] = {};
  // Octet images of the module's and the device's records when new.
  alignas(ieee80211_p2p_prot) uint8_t prot_image[sizeof(ieee80211_p2p_prot)];
  alignas(ieee80211_p2p) uint8_t device_image[sizeof(ieee80211_p2p)];
  std::atomic<Run*> run{nullptr};
  // Where an input's frames from the air are put together: kept, so that their room is had once, not per frame.
  Bytes frame;
  Bytes attrs;

  UCHAR State() const { return ieee80211_sm_get_curstate(prot->disc_sm); }
  const ieee80211_p2p_prot& NewProt() const { return *reinterpret_cast<const ieee80211_p2p_prot*>(prot_image); }
  const ieee80211_p2p& NewDevice() const { return *reinterpret_cast<const ieee80211_p2p*>(device_image); }

  void Create() {
    ieee80211_radio* ic = radio->ic;
    ic->ic_p2p_listen_chan = 11;
    ic->ic_p2p_rest_time = 50;
    AlignClock();
    prot = wlan_p2p_prot_create(ic, nullptr, this, OnModuleEvent);
    Check(prot != nullptr, "the module is created");
    device = prot->p2p_handle;
    vk::kernel::Settle();
    Check(State() == P2P_DISC_IDLE, "a new machine rests in IDLE");
    // The probe response's element buffer is had now, larger than any the module writes, so that no input's pool
    // check sees it made (the element handle keeps a buffer once had).
    static const uint8_t kRoom[512] = {};
    wlan_mlme_app_ie_set(prot->app_ie, IEEE80211_FRAME_TYPE_PROBERESP, kRoom, sizeof(kRoom));
    wlan_mlme_app_ie_set(prot->app_ie, IEEE80211_FRAME_TYPE_PROBERESP, nullptr, 0);
    for (ULONG t = 0; t < IEEE80211_APP_IE_FRAME_TYPES_ACCEPTED; t++) {
      wlan_mlme_app_ie_get(prot->app_ie, t, nullptr, &app_ie_len_at_rest[t], 0);
    }
    allocations_at_rest = radio->offload->outstanding_allocations();
    work_at_rest = radio->adapter.WorkOutstanding();
    memcpy(static_cast<void*>(prot_image), static_cast<const void*>(prot), sizeof(prot_image));
    memcpy(static_cast<void*>(device_image), static_cast<const void*>(device), sizeof(device_image));
    start_time = vk::kernel::Now100ns();
  }

  // Restarts a stopped module through its reset: it must rest as a new one does, holding what a new one holds; then
  // what its records kept of the input goes back to what a new one holds.
  void Rest() {
    wlan_p2p_prot_reset_start(prot);
    wlan_p2p_prot_reset_end(prot);
    vk::kernel::Settle();
    Check(State() == P2P_DISC_IDLE, "a restarted machine rests in IDLE");
    Check(ReadAcquire(reinterpret_cast<volatile LONG*>(&prot->vap->iv_state_info.iv_state)) == IEEE80211_VAP_STATE_INIT,
          "the device vap's machine rests in INIT once every scan ended");
    Check(radio->offload->outstanding_allocations() == allocations_at_rest,
          "a restarted module holds what a new one holds");
    Check(radio->adapter.WorkOutstanding() == work_at_rest, "a restarted module has no timer or work item armed");
    for (ULONG t = 0; t < IEEE80211_APP_IE_FRAME_TYPES_ACCEPTED; t++) {
      ULONG len = 0;
      wlan_mlme_app_ie_get(prot->app_ie, t, nullptr, &len, 0);
      if (len == app_ie_len_at_rest[t]) continue;
      Check(app_ie_len_at_rest[t] == 0, "an application element a new module holds is kept through a stop");
      wlan_mlme_app_ie_set(prot->app_ie, t, nullptr, 0);
    }
    // What the records point at must be what a new module's point at before their octets go back.
    const ieee80211_p2p_prot& np = NewProt();
    Check(prot->curr_tx_info == np.curr_tx_info && prot->retry_tx_info == np.retry_tx_info &&
              prot->curr_disc_scan_info == np.curr_disc_scan_info && prot->bg_disc_info == np.bg_disc_info &&
              prot->kept_head == np.kept_head && prot->kept_tail == np.kept_tail &&
              prot->probe_req_ie == np.probe_req_ie && prot->sec_dev_types == np.sec_dev_types &&
              prot->app_ie == np.app_ie && prot->disc_sm == np.disc_sm && prot->kept_timer == np.kept_timer &&
              memcmp(prot->timers, np.timers, sizeof(prot->timers)) == 0,
          "a restarted module holds the records a new one holds");
    const ieee80211_p2p& nd = NewDevice();
    Check(device->sec_dev_types == nd.sec_dev_types && device->services == nd.services &&
              device->prefixes == nd.prefixes && device->vap == nd.vap && device->event_arg == nd.event_arg &&
              device->mesgq.num_queued == 0,
          "a restarted device holds the records a new one holds and has nothing queued");
    PutBack(prot, prot_image, sizeof(prot_image),
            {P2PDISC_LIVE(ieee80211_p2p_prot, param_lock), P2PDISC_LIVE(ieee80211_p2p_prot, kept_lock),
             P2PDISC_LIVE(ieee80211_p2p_prot, desired_peer.lock)});
    PutBack(device, device_image, sizeof(device_image),
            {P2PDISC_LIVE(ieee80211_p2p, mesgq), P2PDISC_LIVE(ieee80211_p2p, lock)});
  }
};

// One input on the module and what the port layer keeps of it.
class Run {
 public:
  Run(Module* module, uint8_t config) : module_(module), radio_(module->radio), ic_(module->radio->ic) {
    ic_->WfdEnablePostackListen = (config >> 2) & 1;
    ic_->ic_p2p_neg_status_override = (config >> 3) & 1;
    ic_->CVNP2pCertificate = (config >> 4) & 1;
    ic_->WfdEnableListenForConnect = (config & 0x20) ? 0 : 1;
    p2pdev::RecordFrames(ic_, (config & 2) != 0);
    prot_ = module->prot;
    vap_ = prot_->vap;
    Check(State() == P2P_DISC_IDLE, "an input finds the machine in IDLE");
    module_->run.store(this);
    vap_->iv_debug = (config & 1) ? ~0ULL : 0;
    vap_->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
  }

  // One step: an operation octet and the octets that operation reads. An operation the target leaves out (`ops`,
  // a mask of operation numbers) is skipped without reading its octets, and is no step. False when nothing ran.
  bool Step(Reader& in, uint16_t ops) {
    const uint8_t op = in.U8() % kOps;
    if ((ops & (1u << op)) == 0) return false;
    switch (op) {
      case 0: Listen(in); break;
      case 1: Discover(in); break;
      case 2: Background(in); break;
      case 3: Request(in); break;
      case 4: Reply(in); break;
      case 5: ChannelReport(in, true); break;
      case 6: ChannelReport(in, false); break;
      case 7: {
        static const uint64_t kMs[8] = {1, 10, 25, 50, 100, 200, 1000, 5000};
        vk::kernel::AdvanceMs(kMs[in.U8() & 7]);
        break;
      }
      case 8: Frame(in); break;
      case 9: PeerAnswers(in); break;
      case 10: Abort(in); break;
      default:  // from now on the air acks, or loses, every send
        p2pdev::RecordFrames(ic_, (in.U8() & 1) != 0);
        break;
    }
    vk::kernel::Settle();
    return true;
  }

  // Stops the module and checks it rests, then restarts it and checks it holds what a new one holds.
  void Finish() {
    wlan_p2p_prot_stop(prot_, 1);
    vk::kernel::Settle();
    Check(ReadAcquire(&prot_->stop_done) == 1, "the machine acknowledged the stop");
    Check(State() == P2P_DISC_IDLE, "a stopped machine rests in IDLE");
    Check(prot_->curr_tx_info == nullptr && prot_->retry_tx_info == nullptr, "no transmission is held after a stop");
    Check(prot_->num_outstanding_tx == 0, "no transmission is outstanding after a stop");
    Check(prot_->curr_disc_scan_info == nullptr, "no foreground discovery is left after a stop");
    Check(ReadAcquire(&prot_->wait_resp) == 0 && prot_->wait_resp_timer == 0, "no answer is awaited after a stop");
    Check(prot_->on_chan.requested == 0, "no channel period is requested after a stop");
    Check(prot_->is_discoverable == 0, "a stopped device is not discoverable");
    {
      std::lock_guard<std::mutex> lk(mu_);
      Check(requests_.empty(), "every request handed in is completed by the stop");
      Check(disc_completions_ == disc_accepted_, "every discovery accepted is reported once by the stop");
    }
    EndVapScan();
    // A background discovery outlives a stop (a reset resumes it); the port layer ends it.
    p2p_prot_stop_bg_disc_scan(prot_);
    vk::kernel::Settle();
    Check(prot_->bg_disc_info == nullptr && prot_->bg_disc_due == 0, "no background discovery is left once ended");
    for (const Image& im : images_) ieee80211_osdev_free(prot_->osdev, im.data);
    images_.clear();
    module_->Rest();
    Check(radio_->adapter.MgmtBuffersOut() == 0, "every management buffer came back");
    Check(p2pdev::PeerEntryExtraRefs() == 0, "every scan entry a lookup took was given back");
    module_->run.store(nullptr);
    std::lock_guard<std::mutex> lk(mu_);
    Check(requests_.empty() && disc_completions_ == disc_accepted_, "nothing completes after the stop");
  }

  void OnEvent(const void* ev) {
    uint32_t kind;
    memcpy(&kind, ev, sizeof(kind));
    switch (kind) {
      case IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL: {
        p2p_act_frame_req* req = static_cast<const tx_event_info*>(ev)->request;
        PortRequest* owned = nullptr;
        {
          std::lock_guard<std::mutex> lk(mu_);
          auto it = requests_.find(req);
          Check(it != requests_.end(), "a completion names a request handed in and not completed yet");
          owned = it->second;
          requests_.erase(it);
        }
        wlan_p2p_prot_free_req_context(prot_, &owned->req);
        delete owned;
        break;
      }
      case IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME: Keep(*static_cast<const p2p_rx_frame_indication*>(ev)); break;
      case IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL: {
        std::lock_guard<std::mutex> lk(mu_);
        disc_completions_++;
        Check(disc_completions_ <= disc_accepted_, "a discovery is reported once");
        break;
      }
      default: break;
    }
  }

 private:
  // A request the port layer handed in: the record and the octets it points at, kept until its completion.
  struct PortRequest {
    p2p_act_frame_req req{};
    Bytes ie;
    Bytes payload;
  };
  // A received request's context as the port layer keeps it: marshalled.
  struct Image {
    uint32_t frame_type;
    uint8_t* data;
    uint32_t len;
  };

  UCHAR State() { return ieee80211_sm_get_curstate(prot_->disc_sm); }

  // The port layer marshals the context of an indicated request to answer it later.
  void Keep(const p2p_rx_frame_indication& ind) {
    const rx_context* ctx = nullptr;
    switch (ind.frame_type) {
      case P2P_ACT_FRAME_GO_NEG_REQ:
      case P2P_ACT_FRAME_GO_NEG_RESP: ctx = ind.u.frame.context; break;
      case P2P_ACT_FRAME_PROV_DISC_REQ:
      case P2P_ACT_FRAME_INVITE_REQ: ctx = ind.u.req.context; break;
      default: return;
    }
    if (ctx == nullptr) return;
    Image im{ind.frame_type, nullptr, 0};
    im.data = wlan_p2p_prot_marshal_req_context(prot_, ctx, &im.len);
    if (im.data == nullptr) return;
    std::lock_guard<std::mutex> lk(mu_);
    if (images_.size() == kMaxImages) {
      ieee80211_osdev_free(prot_->osdev, images_.front().data);
      images_.pop_front();
    }
    images_.push_back(im);
  }

  // Hands a request in; one the module refused is the port layer's to complete.
  void HandIn(PortRequest* pr, bool reply) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      requests_[&pr->req] = pr;
    }
    const NTSTATUS rc = reply ? wlan_p2p_prot_tx_action_reply_fr(prot_, &pr->req)
                              : wlan_p2p_prot_tx_action_request_fr(prot_, &pr->req);
    if (rc == STATUS_SUCCESS) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      requests_.erase(&pr->req);
    }
    wlan_p2p_prot_free_req_context(prot_, &pr->req);
    delete pr;
  }

  // Listen state 0 to 3, or the operating system's own listen timing.
  void Listen(Reader& in) {
    const uint8_t b = in.U8();
    if (b & 4) {
      wlan_p2p_prot_set_listen_state(prot_, static_cast<uint16_t>((in.U8() + 1) * 10),
                                     static_cast<uint16_t>((b >> 3) * 10));
    }
    wlan_p2p_prot_set_param(prot_, WLAN_P2P_PROT_LISTEN_ST_DISC, b & 3);
  }

  void Discover(Reader& in) {
    const uint8_t b = in.U8();
    p2p_device_filter filters[2] = {};
    memcpy(filters[0].dev_addr, kPeer, 6);
    filters[0].bitmask = (b & 0x08) ? P2P_FILTER_MATCH_DEVICE : P2P_FILTER_MATCH_GO;
    filters[0].ssid_len = sizeof(kGroup) - 1;
    memcpy(filters[0].ssid, kGroup, filters[0].ssid_len);
    memcpy(filters[1].dev_addr, kOtherPeer, 6);
    filters[1].bitmask = P2P_FILTER_MATCH_DEVICE | P2P_FILTER_MATCH_GO;
    filters[1].ssid_len = sizeof(kGroup) - 1;
    memcpy(filters[1].ssid, kGroup, filters[1].ssid_len);
    p2p_disc_scan_request req{};
    req.disc_type = 1 + b % 5;
    req.scan_flags = (b >> 6) & 3;
    req.timeout_ms = in.U8() * 20ull;
    req.repeat_count = static_cast<uint8_t>(in.U8() & 3);
    req.filters = filters;
    req.num_filters = (b >> 4) & 3;
    if (req.num_filters > 2) req.num_filters = 2;
    {
      std::lock_guard<std::mutex> lk(mu_);
      disc_accepted_++;  // before the post: the machine may report it before the call returns
    }
    if (wlan_p2p_prot_disc_scan_request(prot_, &req) != STATUS_SUCCESS) {
      std::lock_guard<std::mutex> lk(mu_);
      disc_accepted_--;
    }
  }

  void Background(Reader& in) {
    const uint8_t b = in.U8();
    if (b & 1) {
      p2p_prot_stop_bg_disc_scan(prot_);
      return;
    }
    p2p_bg_disc_request req{};
    req.disc_type = 1 + (b >> 1) % 5;
    req.scan_flags = (b >> 4) & 3;
    req.interval_ms = 1000ull * (1 + (b >> 6));
    req.dev_addrs = kPeer;
    req.num_dev_addrs = (b & 0x40) ? 1 : 0;
    p2p_prot_start_bg_disc_scan(prot_, &req);
  }

  static uint32_t Timeout(uint8_t sel) {
    static const uint32_t kMs[8] = {0, 100, 500, 1000, 2000, 3000, 5000, 10000};
    return kMs[sel & 7];
  }
  static void Group(p2p_group_id* g, const uint8_t* dev) {
    memcpy(g->dev_addr, dev, 6);
    g->ssid_len = sizeof(kGroup) - 1;
    memcpy(g->ssid, kGroup, g->ssid_len);
  }

  // A request of the port layer: GO Negotiation, Provision Discovery, Invitation or a generic action request, to a
  // peer on a listen channel it names (or none: the device looks for the peer first).
  void Request(Reader& in) {
    static const uint32_t kTypes[4] = {P2P_ACT_FRAME_GO_NEG_REQ, P2P_ACT_FRAME_PROV_DISC_REQ,
                                       P2P_ACT_FRAME_INVITE_REQ, P2P_ACT_FRAME_GEN_ACTION_REQ};
    static const uint32_t kListen[4] = {0, 1, 6, 11};
    static const uint32_t kDwell[4] = {0, 50, 200, 500};
    const uint8_t b0 = in.U8(), b1 = in.U8(), token = in.U8();
    auto* pr = new PortRequest;
    p2p_act_frame_req& r = pr->req;
    r.frame_type = kTypes[b0 & 3];
    r.prot = prot_;
    r.target.listen_chan = kListen[(b0 >> 2) & 3];
    r.post_ack_dwell_ms = kDwell[(b1 >> 3) & 3];
    const uint8_t* peer = (b1 & 0x20) ? kOtherPeer : kPeer;
    const uint32_t timeout = Timeout(b1);
    if (b0 & 0x10) {
      pr->ie.resize(in.U8() % 32);
      for (uint8_t& o : pr->ie) o = in.U8();
    }
    const uint8_t* ie = pr->ie.empty() ? nullptr : pr->ie.data();
    const uint32_t ie_len = static_cast<uint32_t>(pr->ie.size());
    switch (r.frame_type) {
      case P2P_ACT_FRAME_GO_NEG_REQ: {
        p2p_act_go_neg_req& g = r.u.go_neg_req;
        g.dialog_token = token;
        memcpy(g.peer_addr, peer, 6);
        g.send_timeout = timeout;
        g.intent = static_cast<uint8_t>(b1 >> 3);
        g.go_config_timeout = g.client_config_timeout = 10;
        g.ie = ie;
        g.ie_len = ie_len;
        break;
      }
      case P2P_ACT_FRAME_PROV_DISC_REQ: {
        p2p_act_prov_disc_req& p = r.u.prov_disc_req;
        p.dialog_token = token;
        memcpy(p.peer_addr, peer, 6);
        p.send_timeout = timeout;
        p.service_attrs_present = (b0 >> 5) & 1;
        p.group_id_present = (b0 >> 6) & 1;
        Group(&p.group_id, (b0 & 0x80) ? vap_->iv_myaddr : peer);
        p.service.conn_capab = static_cast<uint8_t>(1 << (b1 >> 6));
        p.service.follow_on = (b0 >> 7) & 1;
        p.service.persistent = (b1 >> 7) & 1;
        Group(&p.persistent_group_id, vap_->iv_myaddr);
        p.ie = ie;
        p.ie_len = ie_len;
        break;
      }
      case P2P_ACT_FRAME_INVITE_REQ: {
        p2p_act_invite_req& v = r.u.invite_req;
        v.dialog_token = token;
        memcpy(v.peer_addr, peer, 6);
        v.send_timeout = timeout;
        v.invitation_flags = (b0 >> 5) & 1;
        v.group_bssid_present = (b0 >> 6) & 1;
        memcpy(v.group_bssid, vap_->iv_myaddr, 6);
        v.op_chan_present = (b1 >> 7) & 1;
        v.op_reg_class = 81;
        v.op_chan = 6;
        Group(&v.group_id, (b0 & 0x80) ? vap_->iv_myaddr : peer);
        v.ie = ie;
        v.ie_len = ie_len;
        break;
      }
      default: {
        p2p_act_gen_action& a = r.u.gen_action;
        memcpy(a.peer_addr, peer, 6);
        a.send_timeout = timeout;
        a.freq = 2412 + 25 * ((b0 >> 5) & 3);
        pr->payload = pr->ie;
        a.payload = pr->payload.empty() ? nullptr : pr->payload.data();
        a.payload_len = static_cast<uint32_t>(pr->payload.size());
        break;
      }
    }
    HandIn(pr, false);
  }

  // A reply of the port layer to a request the module indicated (its context taken back from the marshalled image,
  // which the operating system may have altered), or a generic action response.
  void Reply(Reader& in) {
    static const uint32_t kAnswer[9] = {0, P2P_ACT_FRAME_GO_NEG_RESP, P2P_ACT_FRAME_GO_NEG_CONF, 0,
                                        P2P_ACT_FRAME_PROV_DISC_RESP, 0, P2P_ACT_FRAME_INVITE_RESP, 0, 0};
    static const uint32_t kTypes[5] = {P2P_ACT_FRAME_GO_NEG_RESP, P2P_ACT_FRAME_GO_NEG_CONF,
                                       P2P_ACT_FRAME_PROV_DISC_RESP, P2P_ACT_FRAME_INVITE_RESP,
                                       P2P_ACT_FRAME_GEN_ACTION_RESP};
    const uint8_t b0 = in.U8(), status = in.U8(), intent = in.U8(), flags = in.U8(), b4 = in.U8();
    rx_context* ctx = nullptr;
    uint32_t type = kTypes[(b0 & 7) % 5];
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!images_.empty() && !(b0 & 0x40)) {
        Image& im = images_[((b0 >> 3) & 3) % images_.size()];
        if ((b0 & 7) >= 5 && kAnswer[im.frame_type] != 0) type = kAnswer[im.frame_type];
        if (b0 & 0x20) {
          const uint32_t at = (in.U8() | (in.U8() << 8)) % im.len;
          im.data[at] = in.U8();
        }
        ctx = wlan_p2p_prot_unmarshal_req_context(prot_, im.data, im.len);
      }
    }
    auto* pr = new PortRequest;
    p2p_act_frame_req& r = pr->req;
    r.frame_type = type;
    r.prot = prot_;
    const uint8_t* peer = (b4 & 0x08) ? kOtherPeer : kPeer;
    const uint8_t* go = (flags & 2) ? vap_->iv_myaddr : peer;
    const uint32_t timeout = Timeout(b4);
    const uint8_t token = static_cast<uint8_t>(b4 >> 4);
    switch (type) {
      case P2P_ACT_FRAME_GO_NEG_RESP: {
        p2p_act_go_neg_resp& g = r.u.go_neg_resp;
        memcpy(g.peer_addr, peer, 6);
        g.dialog_token = token;
        g.req_context = ctx;
        g.send_timeout = timeout;
        g.status = status % 13;
        g.intent = intent;
        g.go_config_timeout = g.client_config_timeout = 10;
        g.group_id_present = flags & 1;
        Group(&g.group_id, go);
        break;
      }
      case P2P_ACT_FRAME_GO_NEG_CONF: {
        p2p_act_go_neg_conf& c = r.u.go_neg_conf;
        memcpy(c.peer_addr, peer, 6);
        c.dialog_token = token;
        c.req_context = ctx;
        c.send_timeout = timeout;
        c.status = status % 13;
        c.group_id_present = flags & 1;
        Group(&c.group_id, go);
        c.op_chan_present = (flags >> 2) & 1;
        c.use_remote_listen_chan = (flags >> 4) & 1;
        c.remote_listen_chan = intent;
        break;
      }
      case P2P_ACT_FRAME_PROV_DISC_RESP: {
        p2p_act_prov_disc_resp& p = r.u.prov_disc_resp;
        memcpy(p.peer_addr, peer, 6);
        p.dialog_token = token;
        p.req_context = ctx;
        p.send_timeout = timeout;
        p.service_attrs_present = (flags >> 5) & 1;
        p.service.status = status % 13;
        p.service.conn_capab = static_cast<uint8_t>(1 << (intent & 3));
        p.service.follow_on = (flags >> 6) & 1;
        p.service.persistent = (flags >> 7) & 1;
        p.group_id_present = flags & 1;
        Group(&p.group_id, go);
        Group(&p.persistent_group_id, vap_->iv_myaddr);
        break;
      }
      case P2P_ACT_FRAME_INVITE_RESP: {
        p2p_act_invite_resp& v = r.u.invite_resp;
        memcpy(v.peer_addr, peer, 6);
        v.dialog_token = token;
        v.req_context = ctx;
        v.send_timeout = timeout;
        v.status = status % 13;
        v.group_bssid_present = flags & 1;
        memcpy(v.group_bssid, go, 6);
        v.op_chan_present = (flags >> 2) & 1;
        v.op_reg_class = (flags & 8) ? 115 : 81;
        v.op_chan = (flags & 8) ? 36 : 6;
        break;
      }
      default: {
        p2p_prot_free_rx_context(prot_, ctx);  // a generic response answers no P2P request
        p2p_act_gen_action& a = r.u.gen_action;
        memcpy(a.peer_addr, peer, 6);
        a.send_timeout = timeout;
        a.freq = prot_->on_chan.freq != 0 ? prot_->on_chan.freq : 2437;
        break;
      }
    }
    HandIn(pr, true);
  }

  // The scanner's report on a scan the module started: the latest one, or the one before (a stale report). Reaching
  // its channel (and, when the input says, starting first); or its end: completed, cancelled, or taken off the
  // queue.
  void ChannelReport(Reader& in, bool starts_channel) {
    const uint8_t b = in.U8();
    ULONG scan_id = 0, requestor = 0;
    {
      std::lock_guard<std::mutex> lk(p2pdev::Scan().mu);
      const std::vector<p2pdev::ScanStart>& starts = p2pdev::Scan().starts;
      if (starts.empty()) return;
      const p2pdev::ScanStart& s = (b & 1) && starts.size() > 1 ? starts[starts.size() - 2] : starts.back();
      scan_id = s.scan_id;
      requestor = s.requestor;
    }
    if (starts_channel) {
      if (b & 2) p2pdev::ReportScan(ic_, vap_, IEEE80211_SCAN_STARTED, 0, scan_id, requestor);
      p2pdev::ReportScan(ic_, vap_, IEEE80211_SCAN_FOREIGN_CHANNEL, 0, scan_id, requestor);
      return;
    }
    const ULONG type = (b & 4) ? IEEE80211_SCAN_DEQUEUED : IEEE80211_SCAN_COMPLETED;
    const ULONG reason = (b & 2) ? IEEE80211_REASON_CANCELLED : IEEE80211_REASON_COMPLETED;
    p2pdev::ReportScan(ic_, vap_, type, reason, scan_id, requestor);
  }

  // The device vap's own machine is left in its scan state by a scan the input started and never ended, or by a
  // report of a start after the scan's end. The stop cancelled the module's scans; the scanner answers a cancel with
  // the scan's end, which every handler hears, the stopped module's included (it must arm nothing for it).
  void EndVapScan() {
    if (ReadAcquire(reinterpret_cast<volatile LONG*>(&vap_->iv_state_info.iv_state)) != IEEE80211_VAP_STATE_SCAN) return;
    const std::vector<p2pdev::ScanStart> starts = p2pdev::Starts();
    Check(!starts.empty(), "the device vap scans only for a scan the module started");
    p2pdev::ReportScan(ic_, vap_, IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_CANCELLED, starts.back().scan_id,
                       starts.back().requestor);
    vk::kernel::Settle();
  }

  // A frame from the air handed to the device vap's filter.
  void Receive(const Bytes& frame, uint32_t freq) {
    mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic_);
    if (buf == nullptr) return;
    memcpy(buf->data, frame.data(), frame.size());
    buf->length = static_cast<ULONG>(frame.size());
    mgmt_rx_status rs{};
    rs.rs_freq = freq;
    rs.rs_rssi = 40;
    rs.rs_chan = ic_->ic_curchan;
    ieee80211_p2p_input_filter_mgmt(vap_, buf, frame[0] & 0xF0u, 0, &rs);
    mgmt_buf_free(buf);
  }
  void Header(Bytes* f, uint8_t fc0, uint8_t fc1, const uint8_t* sa) {
    const uint8_t fc[4] = {fc0, fc1, 0, 0};
    f->insert(f->end(), fc, fc + 4);
    f->insert(f->end(), vap_->iv_myaddr, vap_->iv_myaddr + 6);
    f->insert(f->end(), sa, sa + 6);
    f->insert(f->end(), sa, sa + 6);
    seq_ += 0x10;
    f->push_back(static_cast<uint8_t>(seq_));
    f->push_back(static_cast<uint8_t>(seq_ >> 8));
  }
  // P2P elements carrying `attrs`, split where the input says (else where an element is full).
  static void P2pElements(Bytes* f, const Bytes& attrs, size_t split) {
    size_t at = 0;
    do {
      const size_t room = at == 0 && split != 0 ? split : 251;
      const size_t n = std::min(room, attrs.size() - at);
      const uint8_t hdr[6] = {0xDD, static_cast<uint8_t>(4 + n), 0x50, 0x6F, 0x9A, 0x09};
      f->insert(f->end(), hdr, hdr + 6);
      f->insert(f->end(), attrs.begin() + static_cast<long>(at), attrs.begin() + static_cast<long>(at + n));
      at += n;
    } while (at < attrs.size());
  }

  // A P2P public action frame of a group-formation subtype (or any subtype) from a peer, with a well-formed header
  // and an attribute list from the input: any ids, declared lengths that match, overrun or undershoot the body.
  void Frame(Reader& in) {
    static const uint8_t kSubtypes[7] = {0, 1, 2, 3, 4, 7, 8};
    const uint8_t b0 = in.U8(), b1 = in.U8(), token = in.U8(), b3 = in.U8();
    const uint8_t subtype = (b0 & 7) == 7 ? static_cast<uint8_t>(b0 >> 3) : kSubtypes[b0 & 7];
    Bytes& attrs = module_->attrs;
    attrs.clear();
    for (int n = b3 % 9; n > 0 && !in.Empty(); n--) {
      const uint8_t id = in.U8(), lb = in.U8();
      const size_t body = lb & 0x3F;
      size_t declared = body;
      switch (lb >> 6) {
        case 1: declared = body + 1 + in.U8(); break;  // runs past its body
        case 2: declared = 0xFF00u | in.U8(); break;   // far past the frame
        case 3: declared = body / 2; break;            // shorter than its body
        default: break;
      }
      attrs.push_back(id);
      attrs.push_back(static_cast<uint8_t>(declared));
      attrs.push_back(static_cast<uint8_t>(declared >> 8));
      for (size_t i = 0; i < body; i++) attrs.push_back(in.U8());
    }
    const uint8_t* sa = (b1 & 2) ? kOtherPeer : kPeer;
    Bytes& f = module_->frame;
    f.clear();
    Header(&f, 0xD0, (b1 & 1) ? 0x08 : 0, sa);
    const uint8_t action[8] = {4, 9, 0x50, 0x6F, 0x9A, 9, subtype, token};
    f.insert(f.end(), action, action + 8);
    P2pElements(&f, attrs, (b1 & 0x40) ? 1 + in.U8() % 251 : 0);
    if (b1 & 0x80) {  // a WPS element
      const uint8_t wps[10] = {0xDD, 8, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x00};
      f.insert(f.end(), wps, wps + sizeof(wps));
    }
    switch ((b3 >> 4) & 3) {
      case 1: f.push_back(0xDD); f.push_back(0x40); break;  // an element cut short
      case 2: f.push_back(0xDD); break;                      // half an element header
      default: break;
    }
    if (f.size() > MGMT_BUF_SIZE) f.resize(MGMT_BUF_SIZE);
    const uint32_t freqs[8] = {2462, 2437, 2412, prot_->on_chan.freq, 5180, 5745, 0, prot_->dest_freq};
    Receive(f, freqs[(b1 >> 2) & 7]);
  }

  // The peer's probe response, heard on a channel (and, when the input says, entered in the scan table): it
  // completes the desired peers of a discovery or a mini-find.
  void PeerAnswers(Reader& in) {
    const uint8_t b = in.U8();
    ieee80211_channel* chan = &radio_->chans[b & 3];
    if (b & 4) p2pdev::PeerEntryAdd(kPeer, kPeer, (b & 8) ? kGroup : "DIRECT-", chan, 0);
    Bytes& f = module_->frame;
    f.clear();
    Header(&f, 0x50, 0, kPeer);
    f.resize(f.size() + 12, 0);
    static const Bytes attrs = {2, 2, 0, 0x25, 0};  // P2P Capability
    P2pElements(&f, attrs, 0);
    Receive(f, chan->ic_freq);
  }

  void Abort(Reader& in) {
    switch (in.U8() % 5) {
      case 0: p2p_prot_abort_action_frame(prot_); break;
      case 1: wlan_p2p_prot_disc_scan_abort(prot_); break;
      case 2: wlan_p2p_prot_country_changed(prot_); break;
      case 3:
        wlan_p2p_prot_stop(prot_, 1);
        vk::kernel::Settle();
        wlan_p2p_prot_reset_start(prot_);
        wlan_p2p_prot_reset_end(prot_);
        break;
      default: wlan_p2p_prot_start_client(prot_); break;
    }
  }

  Module* module_;
  Radio* radio_;
  ieee80211_radio* ic_;
  ieee80211_p2p_prot* prot_ = nullptr;
  ieee80211_vap* vap_ = nullptr;
  uint16_t seq_ = 0;
  std::mutex mu_;  // the module reports on the machine's thread
  std::map<p2p_act_frame_req*, PortRequest*> requests_;
  std::deque<Image> images_;
  uint32_t disc_accepted_ = 0;
  uint32_t disc_completions_ = 0;
};


void OnModuleEvent(void* arg, const void* ev) {
  Run* run = static_cast<Module*>(arg)->run.load();
  Check(run != nullptr, "the module reports nothing between inputs");
  run->OnEvent(ev);
}

}  // namespace

int RunInput(const uint8_t* data, size_t size, uint16_t ops, size_t max_steps) {
  static Module* module = nullptr;
  vkfuzz::Input input;
  if (module == nullptr) {
    input.KeepsState();  // the world and the module, made for every input of the process
    module = new Module;
    module->radio = Setup();
    module->Create();
  }
  Check(vk::kernel::RewindClock(module->start_time), "every input starts at the time the module was new");
  Reader in{data, size};
  {
    Run run(module, in.U8());
    for (size_t steps = 0; steps < max_steps && !in.Empty();) steps += run.Step(in, ops) ? 1 : 0;
    run.Finish();
  }
  // What the radio recorded of the input goes as the input ends, so that the input gives back what it made (libFuzzer
  // runs an input that allocated more than it freed again under a full leak scan).
  {
    std::lock_guard<std::mutex> lk(p2pdev::Scan().mu);
    p2pdev::Scan().starts.clear();
    p2pdev::Scan().cancels.clear();
  }
  p2pdev::Sent().clear();
  p2pdev::PeerEntriesClear();
  return 0;
}

}  // namespace p2pdiscfuzz
