/*
 * Simulates a Wi-Fi client that learns networks from beacons and probe responses, joins one and
 * exchanges data with it. Connect starts a state machine that runs through authentication and
 * association, then the 4-way handshake if the network is protected; received frames and timers
 * drive it, and Fail brings it back to Idle. OnReceive sorts frames to handlers that decrypt and
 * check them before acting. Data leaves through SendToAp, which seals it and may queue it while
 * the access point is absent. Public calls and timer callbacks take mu_, and the helpers they call
 * expect it held.
 */
#include "sim/air/station.h"

#include <algorithm>

#include "sim/air/wpa_crypto.h"

namespace vk::air {

namespace {

constexpr uint64_t kStepTimeout100ns = 1000000;  // 100 ms
// Counts the first transmission too, so an unanswered step is sent three times and fails after
// about 300 ms.
constexpr int kStepTries = 3;
// A time unit is 1024 us, which makes 10240 steps of 100 ns.
constexpr uint64_t kTu100ns = 10240;
constexpr uint64_t kHandshakeTimeout100ns = 100000000;  // 10 s
constexpr uint64_t kSaQueryTimeout100ns = 2010000;  // 201 ms
constexpr uint32_t kOuiMicrosoft = 0x0050F2;

}  // namespace

// The base class is initialized first, so it reads config before the member initializer moves it
// away.
Station::Station(Medium& medium, StationConfig config)
    : Peer(medium, "sta " + MacToString(config.address), config.address, config.channel, config.tx_power_dbm),
      config_(std::move(config)) {
  std::lock_guard<std::mutex> lk(mu_);
  Join();
}

Station::~Station() { Leave(); }

void Station::Tune(Channel channel) {
  std::lock_guard<std::mutex> lk(mu_);
  // channel_ has to follow the medium's tuning, because the basic rate and the rate elements are
  // chosen from its band.
  channel_ = channel;
  medium_.Tune(this, channel);
}

void Station::Probe(const std::string& ssid) {
  std::lock_guard<std::mutex> lk(mu_);
  Bytes frame = MgmtHeader(kProbeReq, kBroadcast, mac_, kBroadcast, NextSeq());
  AppendElement(&frame, kEidSsid, Bytes(ssid.begin(), ssid.end()));
  AppendSupportedRates(&frame, channel_.band);
  AppendExtendedRates(&frame, channel_.band);
  frame.insert(frame.end(), config_.extra_elements.begin(), config_.extra_elements.end());
  // One attempt is enough for a broadcast frame, as receivers do not acknowledge it.
  Send(std::move(frame), 1);
}

std::vector<BssInfo> Station::Bsses() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<BssInfo> out;
  for (const auto& [bssid, info] : bsses_) out.push_back(info);
  return out;
}

// ----- Joining -----------------------------------------------------------------------------------------------

void Station::Connect(const Mac& bssid) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = bsses_.find(bssid);
  if (it == bsses_.end()) {
    failure_ = "unknown BSS " + MacToString(bssid);
    return;
  }
  // This is a copy, so later beacons that update the table leave the security element used for
  // this join unchanged. A channel switch is written to both.
  bss_ = it->second;
  channel_ = bss_->channel;
  medium_.Tune(this, channel_);
  failure_.clear();
  state_ = State::Authenticating;
  // Reset before sending, because SendAuth counts its own attempt through ArmStepTimer.
  tries_ = 0;
  SendAuth();
}

void Station::SendAuth() {
  Bytes frame = MgmtHeader(kAuth, bss_->bssid, mac_, bss_->bssid, NextSeq());
  // This is transaction 1 of the exchange; OnMgmtFromAp takes only transaction 2 as its answer.
  Bytes body = AuthBodyBytes({0, 1, 0});
  frame.insert(frame.end(), body.begin(), body.end());
  Send(std::move(frame));
  ArmStepTimer();
}

Bytes Station::OwnRsne(const vk::air::Rsne& ap) const {
  vk::air::Rsne r;
  auto offers = [&](uint32_t akm) { return std::count(ap.akms.begin(), ap.akms.end(), akm) > 0; };
  // SHA-256 is picked when offered and either this station can protect management frames or plain
  // PSK is not offered. If the access point offers both and mfp_capable is false, the result is
  // plain PSK.
  bool sha256 = offers(kAkmPskSha256) && (config_.mfp_capable || !offers(kAkmPsk));
  r.akms = {sha256 ? kAkmPskSha256 : kAkmPsk};
  // Management protection needs both ends: the capability and its group cipher are set only when
  // the access point announces it as well.
  if (config_.mfp_capable && (ap.capabilities & kRsnCapMfpCapable)) {
    r.capabilities = kRsnCapMfpCapable;
    r.group_mgmt_cipher = kCipherBipCmac;
  }
  return RsneElement(r);
}

void Station::SendAssoc() {
  Bytes frame = MgmtHeader(kAssocReq, bss_->bssid, mac_, bss_->bssid, NextSeq());
  uint16_t cap = kCapEss | (bss_->rsne.empty() ? 0 : kCapPrivacy);
  if (channel_.band == Band::k2GHz) cap |= kCapShortPreamble | kCapShortSlot;
  AppendLe16(&frame, cap);
  AppendLe16(&frame, config_.listen_interval);
  AppendElement(&frame, kEidSsid, Bytes(bss_->ssid.begin(), bss_->ssid.end()));
  AppendSupportedRates(&frame, channel_.band);
  AppendExtendedRates(&frame, channel_.band);
  // Cleared on each attempt, so nothing from an earlier network or try survives when this one has
  // no RSN element.
  own_rsne_.clear();
  mfp_ = false;
  if (!bss_->rsne.empty()) {
    // The stored element includes its id and length octets, which the parser does not take, hence
    // the offset of 2.
    auto ap = ParseRsne(bss_->rsne.data() + 2, bss_->rsne.size() - 2);
    own_rsne_ = OwnRsne(ap.value_or(vk::air::Rsne{}));
    // The choices are read back from the element about to be sent, so akm_ and mfp_ agree with
    // what the access point sees. The same bytes go into the handshake later.
    auto own = ParseRsne(own_rsne_.data() + 2, own_rsne_.size() - 2);
    akm_ = own->akms[0];
    mfp_ = (own->capabilities & kRsnCapMfpCapable) != 0;
    frame.insert(frame.end(), own_rsne_.begin(), own_rsne_.end());
  }
  if (config_.ht && bss_->ht) {
    Bytes ht(26, 0);
    ht[0] = static_cast<uint8_t>(config_.ht_capabilities);
    ht[1] = static_cast<uint8_t>(config_.ht_capabilities >> 8);
    ht[2] = 0x17;
    ht[3] = 0xFF;  // MCS 0-7
    AppendElement(&frame, kEidHtCap, ht);
  }
  if (config_.qos && bss_->wmm) AppendElement(&frame, kEidVendor, {0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00});
  frame.insert(frame.end(), config_.extra_elements.begin(), config_.extra_elements.end());
  Send(std::move(frame));
  ArmStepTimer();
}

// Cancels the previous timer so that one step has one timeout pending, and counts the attempt just
// sent.
void Station::ArmStepTimer() {
  medium_.Cancel(step_timer_);
  tries_++;
  step_timer_ = medium_.Schedule(this, kStepTimeout100ns, [this] { StepTimeout(); });
}

void Station::StepTimeout() {
  std::lock_guard<std::mutex> lk(mu_);
  // The step may have been answered while this callback waited for mu_; a timeout for a finished
  // step must do nothing.
  if (state_ != State::Authenticating && state_ != State::Associating) return;
  if (tries_ >= kStepTries) {
    Fail(state_ == State::Authenticating ? "authentication timed out" : "association timed out");
    return;
  }
  if (state_ == State::Authenticating) {
    SendAuth();
  } else {
    SendAssoc();
  }
}

// Ends the association from whatever state it is in, with mu_ held. Keys, replay counters, the
// supplicant and queued frames go, so nothing of them leaks into the next join. bss_ and the
// received packets stay, which is why other methods test state_ and not bss_ alone.
void Station::Fail(std::string why) {
  events_.push_back(why);
  failure_ = std::move(why);
  state_ = State::Idle;
  medium_.Cancel(step_timer_);
  medium_.Cancel(sa_query_timer_);
  sa_query_id_.reset();
  supplicant_.reset();
  keys_ = PairwiseState{};
  gtk_ = GroupState{};
  igtk_ = GroupState{};
  aid_ = 0;
  medium_.Cancel(absence_timer_);
  // Zero means that no timer is armed; without this, SendToAp would not schedule a release in the
  // next association.
  absence_timer_ = 0;
  absence_deferred_.clear();
  owner_absence_.reset();
  if (power_save_) medium_.SetDozing(this, false);
  power_save_ = false;
}

void Station::Disconnect(uint16_t reason, bool disassociate) {
  std::lock_guard<std::mutex> lk(mu_);
  if (state_ == State::Idle || !bss_) return;
  Bytes frame = MgmtHeader(disassociate ? kDisassoc : kDeauth, bss_->bssid, mac_, bss_->bssid, NextSeq());
  AppendLe16(&frame, reason);
  // Sealing has to come before Fail, which wipes the keys. The frame goes directly to Send, so an
  // absence of the access point does not hold it back.
  if (mfp_ && keys_.installed()) frame = keys_.Seal(frame);
  Send(std::move(frame));
  Fail(std::string(disassociate ? "disassociated" : "deauthenticated") + " by request, reason " +
       std::to_string(reason));
}

// ----- Receive -----------------------------------------------------------------------------------------------

void Station::OnReceive(const Bytes& mpdu, const RxInfo& rx) {
  std::lock_guard<std::mutex> lk(mu_);
  auto f = ParseFrame(mpdu);
  if (!f || f->type == kCtrl) return;
  if (f->type == kMgmt) {
    // Beacons from any network feed the table, but a probe response counts only when addressed to
    // this station. Other management frames must come from the chosen access point.
    if (f->subtype == kBeacon || (f->subtype == kProbeResp && f->a1 == mac_)) {
      OnBeaconOrProbeResponse(*f, rx);
    } else if (bss_ && f->a2 == bss_->bssid && (f->a1 == mac_ || IsGroup(f->a1))) {
      OnMgmtFromAp(*f, mpdu);
    }
    return;
  }
  if (bss_ && f->from_ds() && !f->to_ds() && f->a2 == bss_->bssid && (f->a1 == mac_ || IsGroup(f->a1))) {
    OnData(*f, mpdu);
  }
}

void Station::OnBeaconOrProbeResponse(const FrameView& f, const RxInfo& rx) {
  auto b = ParseBeacon(f.body, f.body_len);
  if (!b) return;
  BssInfo& info = bsses_[f.a3];
  std::string ssid = SsidOf(b->elements);
  bool probe = f.subtype == kProbeResp;
  if (probe || !ssid.empty()) info.ssid = ssid;  // a hidden network's beacon keeps what a probe response told
  info.bssid = f.a3;
  const Element* ds = FindElement(b->elements, kEidDsParams);
  // The element is preferred to the receive channel, since on 2.4 GHz a frame can be heard on a
  // neighbouring channel.
  info.channel = ds && ds->len == 1 ? Channel::Of(ds->data[0]) : rx.channel;
  info.signal_dbm = rx.signal_dbm;
  info.beacon_interval_tu = b->interval;
  info.capability = b->capability;
  const Element* rsn = FindElement(b->elements, kEidRsn);
  // Starts two octets before the data, so that the id and length are kept along with the contents.
  info.rsne = rsn ? Bytes(rsn->data - 2, rsn->data + rsn->len) : Bytes();
  info.wmm = FindVendorElement(b->elements, kOuiMicrosoft, 2) != nullptr;
  info.ht = FindElement(b->elements, kEidHtCap) != nullptr;
  info.probe_response = probe;
  // The idle test comes first because bss_ may still be empty then. What follows applies only to
  // beacons of the network being joined or used.
  if (state_ == State::Idle || probe || f.a3 != bss_->bssid) return;
  // Replaced by each beacon, so an absence schedule ends as soon as a beacon no longer carries it.
  owner_absence_ = FindNoticeOfAbsence(b->elements);
  const Element* csa = FindElement(b->elements, kEidCsa);
  // The octets are mode, new channel and remaining beacon count. The station moves when the count
  // is 1 or 0, not at the first announcement.
  if (csa && csa->len == 3 && csa->data[2] <= 1) {
    Channel to = Channel::Of(csa->data[1]);
    if (IsValidChannel(to) && !(to == channel_)) {
      channel_ = bss_->channel = info.channel = to;
      medium_.Tune(this, to);
      events_.push_back("followed the channel switch to " + std::to_string(to.number));
    }
  }
  if (state_ != State::Connected || !power_save_) return;
  const Element* tim = FindElement(b->elements, kEidTim);
  // The access point holds frames for this station's association id, so the station wakes before
  // it polls for them.
  if (tim && TimHasAid(*tim, aid_)) {
    medium_.SetDozing(this, false);
    PsPollNow();
  }
}

void Station::OnMgmtFromAp(const FrameView& f, const Bytes& mpdu) {
  FrameView g = f;
  // Declared out here so that the decrypted bytes outlive g, which is a view into them.
  Bytes plain;
  if (f.is_protected()) {
    auto opened = keys_.Open(mpdu);
    if (!opened) return;
    plain = std::move(*opened);
    g = *ParseFrame(plain);
  } else if (mfp_ && keys_.installed() && IsRobustMgmt(f)) {
    bool bip_ok = false;
    if (IsGroup(f.a1) && igtk_.key) {
      auto r = BipVerify(igtk_.key->key, mpdu.data(), mpdu.size());
      // The key id must match and the packet number must exceed the last one accepted: after 7,
      // another 7 fails and 8 passes. The counter moves only once the frame has verified.
      if (r && r->key_id == igtk_.key->key_id && (!igtk_.rx_pn || r->ipn > *igtk_.rx_pn)) {
        igtk_.rx_pn = r->ipn;
        bip_ok = true;
      }
    }
    if (!bip_ok) {
      events_.push_back("unprotected robust management frame ignored");
      // The access point may have lost its keys and be unable to protect this frame. Asking it
      // settles the matter: an answer keeps the association, silence ends it.
      if (f.subtype == kDeauth || f.subtype == kDisassoc) StartSaQuery();
      return;
    }
  }
  switch (g.subtype) {
    case kAuth: {
      auto a = ParseAuth(g.body, g.body_len);
      // A repeated answer finds the state already at Associating and is ignored, so the
      // association request is not sent twice for it.
      if (state_ != State::Authenticating || !a || a->transaction != 2) return;
      if (a->status != 0) {
        Fail("authentication refused, status " + std::to_string(a->status));
        return;
      }
      events_.push_back("authenticated");
      state_ = State::Associating;
      tries_ = 0;
      SendAssoc();
      return;
    }
    case kAssocResp:
    case kReassocResp: {
      auto r = ParseAssocResponse(g.body, g.body_len);
      if (state_ != State::Associating || !r) return;
      const Element* tie = FindElement(r->elements, kEidTimeout);
      // A temporary refusal that names a comeback time. tries_ is not reset, so an access point
      // that keeps refusing runs into the ordinary failure below.
      if (r->status == 30 && tie && tie->len == 5 && tie->data[0] == 3 && tries_ < kStepTries) {
        uint32_t tu = Le16(tie->data + 1) | static_cast<uint32_t>(Le16(tie->data + 3)) << 16;
        events_.push_back("association comes back in " + std::to_string(tu) + " TU");
        medium_.Cancel(step_timer_);
        // Takes the place of the 100 ms step timer. A wait of 200 TU is 200 * 10240 = 2048000
        // steps, or 204.8 ms.
        step_timer_ = medium_.Schedule(this, uint64_t{tu} * kTu100ns, [this] {
          std::lock_guard<std::mutex> lk(mu_);
          if (state_ == State::Associating) SendAssoc();
        });
        return;
      }
      if (r->status != 0) {
        Fail("association refused, status " + std::to_string(r->status));
        return;
      }
      medium_.Cancel(step_timer_);
      aid_ = r->aid;
      // QoS headers are used only if this station wants them and the response carries the WMM or
      // the HT element.
      qos_ = config_.qos && (FindVendorElement(r->elements, kOuiMicrosoft, 2) || FindElement(r->elements, kEidHtCap));
      events_.push_back("associated, aid " + std::to_string(aid_));
      // An open network has no handshake, so the station is connected at once and no keys get
      // installed.
      if (bss_->rsne.empty()) {
        state_ = State::Connected;
        return;
      }
      state_ = State::Handshake;
      medium_.Cancel(step_timer_);
      step_timer_ = medium_.Schedule(this, kHandshakeTimeout100ns, [this] {
        std::lock_guard<std::mutex> lk(mu_);
        // Completing the handshake does not cancel this timer; the state test makes a late firing
        // harmless.
        if (state_ != State::Handshake) return;
        Bytes deauth = MgmtHeader(kDeauth, bss_->bssid, mac_, bss_->bssid, NextSeq());
        AppendLe16(&deauth, 15);
        Send(std::move(deauth));
        Fail("4-way handshake timed out");
      });
      HandshakeParams p{PmkFromPassphrase(config_.passphrase, bss_->ssid), bss_->bssid, mac_, akm_, bss_->rsne,
                        own_rsne_};
      supplicant_.emplace(std::move(p), NewNonce());
      return;
    }
    case kDeauth:
    case kDisassoc:
      if (state_ == State::Idle || g.body_len < 2) return;
      Fail(std::string(g.subtype == kDeauth ? "deauthenticated" : "disassociated") + ", reason " +
           std::to_string(Le16(g.body)));
      return;
    case kAction:
      // Tests f, the frame as it arrived, because g may be the decrypted copy. An SA Query counts
      // only if it came protected.
      if (!mfp_ || !f.is_protected() || g.body_len < 4 || g.body[0] != kCategorySaQuery) return;
      // An empty sa_query_id_ equals no value, so a response without a pending query changes
      // nothing.
      if (g.body[1] == kSaQueryResponse && sa_query_id_ == Le16(g.body + 2)) {
        medium_.Cancel(sa_query_timer_);
        sa_query_id_.reset();
        events_.push_back("SA Query answered, association kept");
      }
      // Returns without sending for anything but a request, so a response may fall through to
      // here.
      AnswerSaQuery(g, bss_->bssid, &keys_);
      return;
    default:
      return;
  }
}

void Station::OnData(const FrameView& f, const Bytes& mpdu) {
  if (state_ != State::Handshake && state_ != State::Connected) return;
  Bytes plain;
  FrameView g = f;
  if (f.is_protected()) {
    std::optional<Bytes> opened;
    if (!IsGroup(f.a1)) {
      // Group frames are tried only under the current key id. They share a single replay counter,
      // unlike unicast frames, which have one per TID.
      opened = keys_.Open(mpdu);
    } else if (gtk_.key && CcmpKeyId(mpdu.data(), mpdu.size()) == gtk_.key->key_id) {
      auto p = CcmpDecrypt(gtk_.key->key, mpdu.data(), mpdu.size());
      if (p && (!gtk_.rx_pn || p->pn > *gtk_.rx_pn)) {
        gtk_.rx_pn = p->pn;
        opened = std::move(p->mpdu);
      }
    }
    if (!opened) {
      events_.push_back("undecryptable or replayed frame dropped");
      return;
    }
    plain = std::move(*opened);
    g = *ParseFrame(plain);
  } else if (keys_.installed()) {
    return;
  }
  if (power_save_ && !IsGroup(f.a1)) {
    // Each poll fetches one buffered frame; the more-data bit asks for another poll, and without
    // it the station dozes again.
    if (f.more_data()) {
      PsPollNow();
    } else {
      medium_.SetDozing(this, true);
    }
  }
  if ((g.subtype & 0x4) != 0) return;  // null frames
  uint16_t ethertype = 0;
  size_t off = 0;
  if (!ReadLlcSnap(g.body, g.body_len, &ethertype, &off)) return;
  if (ethertype == kEthertypeEapol) {
    OnEapol(g.body + off, g.body_len - off);
    return;
  }
  // Handshake frames were handled above; other payloads are accepted only after the join is
  // complete.
  if (state_ != State::Connected) return;
  // In a frame from the access point, address 3 is the original source and address 1 the receiver.
  received_.push_back({g.a3, g.a1, ethertype, Bytes(g.body + off, g.body + g.body_len), f.is_protected()});
}

void Station::OnEapol(const uint8_t* pdu, size_t len) {
  if (!supplicant_) return;
  HandshakeStep step = supplicant_->Receive(pdu, len);
  if (!step.failure.empty()) {
    events_.push_back("EAPOL frame refused: " + step.failure);
    return;
  }
  if (!step.reply.empty()) {
    Bytes frame = DataHeader(qos_, 0, bss_->bssid, mac_, bss_->bssid, NextSeq(),
                             kFcToDs | (power_save_ ? kFcPowerMgmt : 0));
    Bytes body = LlcSnap(kEthertypeEapol, step.reply);
    frame.insert(frame.end(), body.begin(), body.end());
    SendToAp(std::move(frame));  // message 4 goes out before the new pairwise key is installed
  }
  if (step.install_ptk) {
    // A new key restarts both directions: the transmit number begins at 0 and the receive counters
    // are empty. Old counters would reject the low packet numbers used under the new key.
    keys_ = PairwiseState{};
    keys_.tk = supplicant_->ptk().tk;
  }
  if (step.install_group) {
    gtk_.Install(*supplicant_->gtk());
    if (supplicant_->igtk()) igtk_.Install(*supplicant_->igtk());
  }
  // The state tells the first handshake from a later key update, which leaves the station
  // connected.
  if (step.completed && state_ == State::Handshake) {
    state_ = State::Connected;
    events_.push_back("4-way handshake done");
  } else if (step.completed) {
    events_.push_back("group keys replaced");
  }
}

// ----- Transmit ----------------------------------------------------------------------------------------------

void Station::SendToAp(Bytes frame) {
  // Sealed before any queueing, so a deferred frame keeps the key and packet number of the moment
  // it was handed in, even if the keys change while it waits.
  if (keys_.installed()) frame = keys_.Seal(frame);
  uint64_t back_us = 0;
  const bool absent = owner_absence_ && AbsentAt(*owner_absence_, Medium::Now100ns() / 10, &back_us);
  // A non-empty queue also holds back new frames after the absence ends. Overtaking would deliver
  // a higher packet number first and make the receiver drop the queued frames as replays.
  if (!absent && absence_deferred_.empty()) {
    Send(std::move(frame));
    return;
  }
  absence_deferred_.push_back(std::move(frame));
  absence_deferrals_++;
  if (absent && absence_timer_ == 0) {
    // back_us is an absolute time in microseconds. With the clock at 50000000 steps and back_us at
    // 5020000, the delay is 50200000 - 50000000 = 200000 steps, or 20 ms.
    absence_timer_ = medium_.Schedule(this, back_us * 10 - Medium::Now100ns(), [this] { ReleaseAfterAbsence(); });
  }
}

void Station::ReleaseAfterAbsence() {
  std::lock_guard<std::mutex> lk(mu_);
  absence_timer_ = 0;
  uint64_t back_us = 0;
  // A beacon may have changed the schedule since the timer was set, so the absence is checked
  // again and the timer re-armed if needed.
  if (owner_absence_ && AbsentAt(*owner_absence_, Medium::Now100ns() / 10, &back_us)) {
    absence_timer_ = medium_.Schedule(this, back_us * 10 - Medium::Now100ns(), [this] { ReleaseAfterAbsence(); });
    return;
  }
  for (Bytes& frame : absence_deferred_) Send(std::move(frame));
  absence_deferred_.clear();
}

uint32_t Station::FramesDeferredForAbsence() const {
  std::lock_guard<std::mutex> lk(mu_);
  return absence_deferrals_;
}

void Station::SendData(uint16_t ethertype, const Bytes& payload, std::optional<Mac> destination) {
  std::lock_guard<std::mutex> lk(mu_);
  // Outside the connected state the payload is dropped without an event.
  if (state_ != State::Connected) return;
  Bytes frame = DataHeader(qos_, 0, bss_->bssid, mac_, destination.value_or(bss_->bssid), NextSeq(),
                           kFcToDs | (power_save_ ? kFcPowerMgmt : 0));
  Bytes body = LlcSnap(ethertype, payload);
  frame.insert(frame.end(), body.begin(), body.end());
  SendToAp(std::move(frame));
}

void Station::StartSaQuery() {
  // One query runs at a time, so repeated unprotected frames do not restart the timeout.
  if (sa_query_id_ || state_ != State::Connected) return;
  auto nonce = NewNonce();
  // With nonce octets 0x34 and 0x12 the id is 0x1234. The response has to carry the same value.
  sa_query_id_ = static_cast<uint16_t>(nonce[0] | nonce[1] << 8);
  SendToAp(SaQueryRequest(bss_->bssid, bss_->bssid, *sa_query_id_));
  sa_query_timer_ = medium_.Schedule(this, kSaQueryTimeout100ns, [this] {
    std::lock_guard<std::mutex> lk(mu_);
    // An empty id means that the answer arrived first.
    if (!sa_query_id_) return;
    sa_query_id_.reset();
    Fail("SA Query timed out");
  });
}

void Station::PsPollNow() { Send(PsPoll(aid_, bss_->bssid, mac_)); }

void Station::EnterPowerSave() {
  std::lock_guard<std::mutex> lk(mu_);
  if (state_ != State::Connected || power_save_) return;
  power_save_ = true;
  // The access point is told before the radio dozes, so that it starts buffering. The frame has no
  // payload and goes out unsealed through Send.
  Send(NullDataHeader(bss_->bssid, mac_, NextSeq(), true));
  medium_.SetDozing(this, true);
  events_.push_back("dozing");
}

void Station::ExitPowerSave() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!power_save_) return;
  power_save_ = false;
  // The reverse order of entering: the radio wakes first, so the station can already receive when
  // the access point learns that it is awake.
  medium_.SetDozing(this, false);
  Send(NullDataHeader(bss_->bssid, mac_, NextSeq(), false));
  events_.push_back("awake");
}

// ----- Reports -----------------------------------------------------------------------------------------------

Station::State Station::state() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

std::string Station::Failure() const {
  std::lock_guard<std::mutex> lk(mu_);
  return failure_;
}

uint16_t Station::Aid() const {
  std::lock_guard<std::mutex> lk(mu_);
  return aid_;
}

bool Station::ManagementProtection() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Negotiating protection is not enough; until the pairwise key is installed, management frames
  // are still sent and accepted in the clear.
  return mfp_ && keys_.installed();
}

std::vector<DataPacket> Station::Received() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Returns a copy made under the lock, so the caller can read it while reception goes on.
  return received_;
}

std::vector<std::string> Station::Events() const {
  std::lock_guard<std::mutex> lk(mu_);
  return events_;
}

}  // namespace vk::air
