/*
 * Simulates a Wi-Fi access point on a Medium: it beacons, answers probes, authenticates and
 * associates stations, runs their key handshakes and carries their data. Received frames enter at
 * OnReceive, which hands them to OnMgmt, OnData or OnPsPoll; these move a station's entry in stas_
 * from authenticated to associated to authorized. Frames for a known station mostly leave through
 * ToStation, which fragments, encrypts and queues them for dozing receivers. Timers on the Medium
 * drive beacons, EAPOL resends and SA Query expiry. The state is guarded by mu_, which entry
 * points and timer callbacks lock and the private helpers expect to be held already.
 */
#include "sim/air/access_point.h"

#include <algorithm>

#include "sim/air/ft_keys.h"
#include "sim/air/tkip_crypto.h"
#include "sim/air/wpa_crypto.h"

namespace vk::air {

namespace {

// One 802.11 time unit is 1024 microseconds, counted here in steps of 100 ns. A beacon interval of
// 100 TU is therefore 1,024,000 steps, or 102.4 ms.
constexpr uint64_t kTu100ns = 10240;
constexpr uint64_t kEapolTimeout100ns = 10000000;  // 1 s
// Counts every EAPOL frame sent in one handshake, first sends and resends alike. If message 1 is
// never answered, it goes out at 0, 1, 2 and 3 s and the handshake is given up at 4 s.
constexpr int kEapolSends = 4;
constexpr uint32_t kOuiMicrosoft = 0x0050F2;
constexpr uint64_t kSaQueryTimeout100ns = 2010000;  // 201 ms
// Sent to a station refused with status 30 as the time to wait before trying again. At 1.024 s it
// is well above the 201 ms SA Query timeout, so the query has been decided by then.
constexpr uint32_t kComebackTu = 1000;

bool Secure(const ApConfig& c) { return c.security != Security::Open; }

// Secondary channel of a 40-MHz BSS: above for the lower channel of each pair.
uint8_t SecondaryOffset(const Channel& c) {
  if (c.width_mhz < 40) return 0;
  if (c.band == Band::k2GHz) return c.number <= 7 ? 1 : 3;
  int base = c.number >= 149 ? 149 : 36;
  // 1 means the secondary channel lies above, 3 below. Channel 40 gives (40 - 36) / 4 = 1, which
  // is odd, so 3; channel 157 gives (157 - 149) / 4 = 2, so 1.
  return ((c.number - base) / 4) % 2 == 0 ? 1 : 3;
}

// Finds the centre channel of the 80-MHz block that holds the primary channel. Blocks are 16
// channel numbers wide and their centre is 6 above the lowest: channel 44 gives 36 + 0 + 6 = 42,
// channel 157 gives 149 + 0 + 6 = 155.
uint8_t Center80(const Channel& c) {
  int base = c.number >= 149 ? 149 : 36;
  return static_cast<uint8_t>(base + ((c.number - base) / 16) * 16 + 6);
}

Bytes HtCapabilities(const Channel& c) {
  uint16_t info = 0x002C | (c.width_mhz >= 40 ? 0x0042 : 0);  // SM power save off, short GI (20 and 40)
  Bytes b;
  AppendLe16(&b, info);
  b.push_back(0x17);  // A-MPDU: 64 KiB, 8 us spacing
  Bytes mcs(16, 0);
  mcs[0] = 0xFF;      // MCS 0-7
  mcs[12] = 0x01;     // transmit set defined
  b.insert(b.end(), mcs.begin(), mcs.end());
  // Brings the element to its fixed length of 26 octets: 2 + 1 + 16 + 7.
  b.insert(b.end(), 7, 0);  // extended capabilities, beamforming, antenna selection
  return b;
}

Bytes HtOperation(const Channel& c) {
  Bytes b(22, 0);  // primary channel, HT operation information, basic MCS set
  b[0] = c.number;
  // The low two bits hold the secondary channel offset and 0x04 allows transmissions wider than 20
  // MHz. Channel 36 at 40 MHz yields 1 | 4 = 5.
  b[1] = static_cast<uint8_t>(SecondaryOffset(c) | (c.width_mhz >= 40 ? 0x04 : 0));
  return b;
}

Bytes VhtCapabilities() {
  Bytes b = {0x20, 0, 0, 0};  // short GI for 80 MHz
  // Each stream takes two bits, and 3 marks a stream as unsupported. 0xFFFE thus has 2 for the
  // first stream and 3 for the other seven; the same map is given for receive and transmit.
  AppendLe16(&b, 0xFFFE);      // one stream, MCS 0-9
  AppendLe16(&b, 0);
  AppendLe16(&b, 0xFFFE);
  AppendLe16(&b, 0);
  return b;
}

Bytes VhtOperation(const Channel& c) {
  bool w80 = c.width_mhz >= 80;
  // Width 0 leaves the channel width to the HT Operation element, so the centre channel is then
  // sent as 0 as well.
  Bytes b = {static_cast<uint8_t>(w80 ? 1 : 0), w80 ? Center80(c) : uint8_t{0}, 0};
  AppendLe16(&b, 0xFFFC);  // basic: one stream, MCS 0-7
  return b;
}

Bytes WmmParameters() {
  return {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x00, 0x00,
          0x03, 0xA4, 0x00, 0x00,   // best effort: AIFSN 3, CW 15-1023
          0x27, 0xA4, 0x00, 0x00,   // background: AIFSN 7
          0x42, 0x43, 0x5E, 0x00,   // video: AIFSN 2, CW 7-15, TXOP 3 ms
          0x62, 0x32, 0x2F, 0x00};  // voice: AIFSN 2, CW 3-7, TXOP 1.5 ms
}

Bytes Country(Band band, const std::string& name) {
  // The name must hold at least two characters, as both are read without a length check.
  const uint8_t a = (uint8_t)name[0], b = (uint8_t)name[1];
  if (band == Band::k2GHz) return {a, b, ' ', 1, 11, 30};
  // After the country code and the space come triplets of first channel, number of channels and
  // maximum power in dBm. Four triplets make 3 + 12 = 15 octets, hence the pad; the 2.4-GHz form
  // has 6 and needs none.
  return {a, b, ' ', 36, 4, 23, 52, 4, 23, 100, 12, 23, 149, 5, 30, 0};  // padded to an even length
}

}  // namespace

AccessPoint::AccessPoint(Medium& medium, ApConfig config)
    : Peer(medium, "ap " + config.ssid, config.bssid, config.channel, config.tx_power_dbm), config_(std::move(config)) {
  // The lock is held to the end of the constructor, so a callback on another thread after Join()
  // waits until the keys exist and the first beacon is scheduled.
  std::lock_guard<std::mutex> lk(mu_);
  if (Secure(config_)) pmk_ = PmkFromPassphrase(config_.passphrase, config_.ssid);
  // A GroupKey holds the key id, the key and the last packet number used. Data keys use ids 1 and
  // 2 and integrity keys 4 and 5, which RekeyGroup switches between.
  gtk_ = GroupKey{1, NewKey(), 0};
  igtk_ = GroupKey{4, NewKey(), 0};
  Join();
  ScheduleBeacon();
}

AccessPoint::~AccessPoint() { Leave(); }

GroupKey AccessPoint::IntegrityKey() const {
  std::lock_guard<std::mutex> lk(mu_);
  return igtk_;
}

GroupKey AccessPoint::DataGroupKey() const {
  std::lock_guard<std::mutex> lk(mu_);
  return gtk_;
}

// An open network gets an empty result, which callers can append without a check. Otherwise the
// element lists the one plain PSK suite that fits the security mode, plus FT-PSK when a mobility
// domain is set.
Bytes AccessPoint::Rsne() const {
  if (!Secure(config_)) return {};
  vk::air::Rsne r;
  bool pmf = config_.security == Security::Wpa2PskPmf;
  r.akms = {pmf ? kAkmPskSha256 : kAkmPsk};
  if (config_.mobility_domain) r.akms.push_back(kAkmFtPsk);
  if (pmf) {
    r.capabilities = kRsnCapMfpCapable | kRsnCapMfpRequired;
    r.group_mgmt_cipher = kCipherBipCmac;
  }
  return RsneElement(r);
}

// ----- Beacons and probe responses ---------------------------------------------------------------------------

void AccessPoint::ScheduleBeacon() {
  uint64_t interval = config_.beacon_interval_tu * kTu100ns;
  uint64_t now = Medium::Now100ns();
  // Rounds up to the next multiple of the interval, so beacons stay on a fixed grid and processing
  // delays do not add up. With an interval of 1,024,000 and now at 2,500,000, the next beacon is
  // due at 3,072,000, a delay of 572,000. The interval must not be zero.
  uint64_t next = (now / interval + 1) * interval;
  medium_.Schedule(this, next - now, [this] { SendBeacon(); });
}

void AccessPoint::SendBeacon() {
  std::lock_guard<std::mutex> lk(mu_);
  // Returning before ScheduleBeacon() ends the chain of beacons for good.
  if (vanished_) return;
  Bytes frame = MgmtHeader(kBeacon, kBroadcast, config_.bssid, config_.bssid, NextSeq());
  Bytes body = Body(true, !config_.hidden);
  frame.insert(frame.end(), body.begin(), body.end());
  Send(std::move(frame), 1);
  beacons_++;
  // The count drops only after the beacon has gone out. A count of 3 is announced as 3, 2 and 1 on
  // the old channel, and the move follows the third beacon.
  if (csa_to_ && --csa_count_ == 0) {
    events_.push_back("moved to channel " + std::to_string(csa_to_->number));
    // Both copies must change: Body() reads config_.channel, while channel_ is what the medium is
    // tuned to.
    config_.channel = channel_ = *csa_to_;
    csa_to_.reset();
    medium_.Tune(this, channel_);
  }
  // Counts down to 0 and wraps: with a period of 3 the beacons carry 0, 2, 1, 0.
  dtim_count_ = dtim_count_ == 0 ? static_cast<uint8_t>(config_.dtim_period - 1) : dtim_count_ - 1;
  ScheduleBeacon();
}

// Builds the fixed fields and elements that beacons and probe responses share, so both advertise
// the same settings. Only a beacon carries the traffic map, and with_ssid is false only for the
// beacon of a hidden network.
Bytes AccessPoint::Body(bool beacon, bool with_ssid) {
  Bytes b;
  // The timestamp counts microseconds, so the 100-ns clock is divided by 10; it is written low
  // octet first.
  uint64_t tsf = Medium::Now100ns() / 10;
  for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(tsf >> (8 * i)));
  AppendLe16(&b, config_.beacon_interval_tu);
  uint16_t cap = kCapEss | (Secure(config_) ? kCapPrivacy : 0);
  if (config_.channel.band == Band::k2GHz) cap |= kCapShortPreamble | (config_.erp ? kCapShortSlot : 0);
  AppendLe16(&b, cap);
  Band band = config_.channel.band;
  AppendElement(&b, kEidSsid, with_ssid ? Bytes(config_.ssid.begin(), config_.ssid.end()) : Bytes());
  // A P2P group never uses the 802.11b rates: its owner offers the OFDM set on every band.
  const Band rates_band = config_.p2p_attributes ? Band::k5GHz : band;
  // Without ERP only the four 802.11b rates are offered. The high bit marks a rate as basic and
  // the rest counts 500 kb/s units: 0x96 is 0x80 + 22, or 11 Mb/s.
  if (band == Band::k2GHz && !config_.erp && !config_.p2p_attributes) {
    AppendElement(&b, kEidRates, {0x82, 0x84, 0x8B, 0x96});
  } else {
    AppendSupportedRates(&b, rates_band);
  }
  AppendElement(&b, kEidDsParams, {config_.channel.number});
  if (beacon) {
    // Partial virtual bitmap from octet 0 up to the highest AID with frames held.
    Bytes bitmap(1, 0);
    for (const auto& [addr, sta] : stas_) {
      if (!sta.power_save || sta.held.empty()) continue;
      // The bitmap grows only as far as needed. AID 10 needs octet 1, so the size becomes 2 and
      // bit 2 of that octet is set.
      if (bitmap.size() <= sta.aid / 8u) bitmap.resize(sta.aid / 8 + 1, 0);
      bitmap[sta.aid / 8] |= static_cast<uint8_t>(1 << (sta.aid % 8));
    }
    // The zero after the period is the bitmap control octet; its offset of 0 tells stations that
    // the bitmap begins at AID 0.
    AppendElement(&b, kEidTim, Cat({Bytes{dtim_count_, config_.dtim_period, 0}, bitmap}));
  }
  AppendElement(&b, kEidCountry, Country(band, config_.country));
  // Mode 1 asks stations to stop sending until the switch; the count is the one SendBeacon()
  // lowers after each beacon.
  if (csa_to_) AppendElement(&b, kEidCsa, {1, csa_to_->number, csa_count_});
  if (band == Band::k2GHz && (config_.erp || config_.p2p_attributes)) {
    AppendElement(&b, kEidErp, {0});
    AppendExtendedRates(&b, rates_band);
  }
  Bytes rsne = Rsne();
  b.insert(b.end(), rsne.begin(), rsne.end());
  if (config_.mobility_domain) {
    // The domain goes out low octet first. The final 0 offers fast transition over the air only,
    // without resource requests.
    AppendElement(&b, kEidMobilityDomain, {static_cast<uint8_t>(*config_.mobility_domain),
                                           static_cast<uint8_t>(*config_.mobility_domain >> 8), 0});
  }
  if (config_.ht) {
    AppendElement(&b, kEidHtCap, HtCapabilities(config_.channel));
    AppendElement(&b, kEidHtOp, HtOperation(config_.channel));
  }
  AppendElement(&b, kEidExtCap, {0x04, 0, 0, 0, 0, 0, 0, 0x40});  // extended channel switching, opmode notification
  if (config_.vht && band == Band::k5GHz) {
    AppendElement(&b, kEidVhtCap, VhtCapabilities());
    AppendElement(&b, kEidVhtOp, VhtOperation(config_.channel));
  }
  if (config_.wmm) AppendElement(&b, kEidVendor, WmmParameters());
  if (config_.p2p_attributes) {
    Bytes p2p = {0x50, 0x6F, 0x9A, 0x09};
    p2p.insert(p2p.end(), config_.p2p_attributes->begin(), config_.p2p_attributes->end());
    // The absence schedule goes in the same vendor element, after the configured attributes, so
    // clients can learn of the times when OnReceive() is deaf to them.
    if (absence_) {
      const Bytes noa = NoticeOfAbsenceAttribute(*absence_);
      p2p.insert(p2p.end(), noa.begin(), noa.end());
    }
    AppendElement(&b, kEidVendor, p2p);
  }
  return b;
}

void AccessPoint::OnProbeRequest(const FrameView& f) {
  if (f.a3 != kBroadcast && f.a3 != config_.bssid) return;
  auto elements = ParseElements(f.body, f.body_len);
  if (!elements || !FindElement(*elements, kEidSsid)) return;
  std::string ssid = SsidOf(*elements);
  const bool p2p_wildcard = config_.p2p_attributes.has_value() && ssid == "DIRECT-";
  // A request with an empty SSID is answered unless the network is hidden. A named one must match
  // exactly, except that a P2P group also answers the bare prefix "DIRECT-". The answer then
  // carries the real SSID, even for a hidden network.
  if (ssid.empty() ? config_.hidden : (ssid != config_.ssid && !p2p_wildcard)) return;
  Bytes frame = MgmtHeader(kProbeResp, f.a2, config_.bssid, config_.bssid, NextSeq());
  Bytes body = Body(false, true);
  frame.insert(frame.end(), body.begin(), body.end());
  Send(std::move(frame));
}

// ----- Receive -----------------------------------------------------------------------------------------------

void AccessPoint::OnReceive(const Bytes& mpdu, const RxInfo&) {
  std::lock_guard<std::mutex> lk(mu_);
  auto f = ParseFrame(mpdu);
  // silent_ stops only the reaction to received frames; beacons go on. vanished_ stops both.
  if (vanished_ || silent_ || !f) return;
  // During an announced absence nothing is processed. Frames addressed to this access point are
  // counted, so a test can tell whether a client respected the schedule.
  if (absence_ && AbsentAt(*absence_, Medium::Now100ns() / 10, nullptr)) {
    if (f->a1 == config_.bssid) heard_while_absent_++;
    return;
  }
  if (f->type == kCtrl) {
    if (f->subtype == kPsPoll && f->a1 == config_.bssid) OnPsPoll(*f);
  } else if (f->type == kMgmt) {
    // Management frames are passed on whatever their receiver address, because probe requests may
    // be broadcast; OnMgmt() filters the others.
    OnMgmt(*f, mpdu);
  } else if (f->a1 == config_.bssid) {
    auto it = stas_.find(f->a2);
    // An unknown sender is passed as null so that OnData() can answer it with a deauthentication.
    OnData(*f, mpdu, it == stas_.end() ? nullptr : &it->second);
  }
}

void AccessPoint::OnMgmt(const FrameView& f, const Bytes& mpdu) {
  if (f.subtype == kProbeReq) {
    OnProbeRequest(f);
    return;
  }
  if (f.a1 != config_.bssid) return;
  auto it = stas_.find(f.a2);
  Sta* sta = it == stas_.end() ? nullptr : &it->second;
  // g is the frame to interpret, f the frame as received. After decryption g points into plain,
  // which is declared out here so that it lives as long as g.
  FrameView g = f;
  Bytes plain;
  if (f.is_protected()) {
    if (!sta) return;
    auto opened = sta->keys.Open(mpdu);
    if (!opened) return;
    plain = std::move(*opened);
    g = *ParseFrame(plain);
  } else if (sta && sta->mfp && sta->keys.installed() && IsRobustMgmt(f)) {
    events_.push_back("unprotected robust management frame ignored from " + MacToString(f.a2));
    return;
  }
  switch (g.subtype) {
    case kAuth:
      OnAuth(g);
      break;
    case kAssocReq:
    case kReassocReq:
      OnAssocRequest(g, g.subtype == kReassocReq);
      break;
    case kDeauth:
      if (sta) {
        events_.push_back("deauthenticated by " + MacToString(f.a2));
        Forget(f.a2);
      }
      break;
    case kDisassoc:
      if (sta) {
        events_.push_back("disassociated by " + MacToString(f.a2));
        // Unlike Forget(), this leaves the entry in stas_, so the station may associate again
        // without a new authentication.
        Unassociate(sta);
      }
      break;
    case kAction:
      // An SA Query body is category, action and a two-octet id, hence the minimum of 4. It counts
      // only if it arrived encrypted, since that is what proves the peer still holds the keys.
      if (!sta || !sta->mfp || !f.is_protected() || g.body_len < 4 || g.body[0] != kCategorySaQuery) break;
      // Only the id of the query in progress stops the timer; any other response leaves it
      // running.
      if (g.body[1] == kSaQueryResponse && sta->sa_query_id == Le16(g.body + 2)) {
        medium_.Cancel(sta->sa_query_timer);
        sta->sa_query_id.reset();
        events_.push_back("SA Query answered by " + MacToString(f.a2) + ", association kept");
      }
      AnswerSaQuery(g, config_.bssid, &sta->keys);
      break;
    default:
      break;
  }
}

void AccessPoint::OnAuth(const FrameView& f) {
  auto a = ParseAuth(f.body, f.body_len);
  if (!a || a->transaction != 1) return;
  const bool ft = a->algorithm == kAuthAlgorithmFt && config_.mobility_domain && Secure(config_);
  // Algorithm 0 is open system. Status 13 refuses anything else, including FT when no mobility
  // domain or no security is configured.
  uint16_t status = a->algorithm == 0 || ft ? 0 : 13;
  Bytes answer;
  // The elements start after algorithm, transaction and status, two octets each.
  if (ft) status = OnFtAuth(f.a2, f.body + 6, f.body_len - 6, &answer);
  // The lookup has to follow OnFtAuth(), which can create the entry.
  auto known = stas_.find(f.a2);
  // An authentication request is itself unprotected, so it may not tear down a protected
  // association. It is answered, and the existing keys and state stay.
  if (status == 0 && known != stas_.end() && Protected(known->second)) {
    events_.push_back("authentication from " + MacToString(f.a2) + " answered, protected association kept");
  } else if (status == 0) {
    // Forget() erases the entry along with the FT state that OnFtAuth() has just stored, so that
    // state is copied out first and put into the new entry. For other stations, the mere presence
    // of an entry means authenticated.
    std::optional<Sta::FtPending> pending = ft ? stas_[f.a2].ft : std::nullopt;
    Forget(f.a2);
    stas_[f.a2].ft = std::move(pending);
    events_.push_back(std::string(ft ? "FT-authenticated " : "authenticated ") + MacToString(f.a2));
  } else {
    events_.push_back("authentication refused with status " + std::to_string(status) + " to " + MacToString(f.a2));
  }
  Bytes frame = MgmtHeader(kAuth, f.a2, config_.bssid, config_.bssid, NextSeq());
  Bytes body = AuthBodyBytes({a->algorithm, 2, status});
  frame.insert(frame.end(), body.begin(), body.end());
  if (status == 0) frame.insert(frame.end(), answer.begin(), answer.end());
  Send(std::move(frame));
}

Bytes AccessPoint::R0khId() const {
  // The id is an input to PMK-R0, so the value sent in the association response and the one used
  // in StartHandshake() must be the same; both come from here.
  const std::string id = config_.r0kh_id.empty() ? MacToString(config_.bssid) : config_.r0kh_id;
  return Bytes(id.begin(), id.end());
}

Bytes AccessPoint::Mde() const { return MdeElement(*config_.mobility_domain); }

// Handles the first FT message: checks the elements, derives the key chain PMK-R0, PMK-R1, PTK,
// and prepares the answer with a fresh nonce. Nothing is stored unless every check passes. The
// caller must have made sure that a mobility domain is configured.
uint16_t AccessPoint::OnFtAuth(const Mac& addr, const uint8_t* ies, size_t len, Bytes* answer) {
  auto elements = ParseElements(ies, len);
  if (!elements) return kStatusInvalidFte;
  const Element* rsn = FindElement(*elements, kEidRsn);
  const Element* md = FindElement(*elements, kEidMobilityDomain);
  const Element* ftie = FindElement(*elements, kEidFastTransition);
  if (!md || ParseMde(md->data, md->len) != config_.mobility_domain) return kStatusInvalidMde;
  if (!rsn) return 72;
  auto r = ParseRsne(rsn->data, rsn->len);
  if (!r || r->akms.size() != 1 || r->akms[0] != kAkmFtPsk) return 43;
  if (r->pmkids.size() != 1) return kStatusInvalidPmkid;
  auto fte = ftie ? ParseFte(ftie->data, ftie->len) : std::nullopt;
  if (!fte || fte->r0kh_id.empty()) return kStatusInvalidFte;
  // Every access point of the domain knows the PSK, so any R0 key holder's PMK-R0 can be derived here.
  const PmkR0 r0 = DerivePmkR0(pmk_, config_.ssid, *config_.mobility_domain, fte->r0kh_id, addr);
  // The PMKID sent here names PMK-R0. A mismatch means that the two sides differ in an input, such
  // as passphrase, SSID, domain or station address.
  if (r0.name != r->pmkids[0]) return kStatusInvalidPmkid;
  const PmkR1 r1 = DerivePmkR1(r0, config_.bssid, addr);
  Sta::FtPending p;
  p.pmk_r1_name = r1.name;
  p.snonce = fte->snonce;
  const Bytes nonce = NewKey();
  // The nonce has 32 octets and is filled from two keys, one for each half.
  const Bytes more = NewKey();
  std::copy(nonce.begin(), nonce.end(), p.anonce.begin());
  std::copy(more.begin(), more.end(), p.anonce.begin() + 16);
  p.r0kh_id = fte->r0kh_id;
  p.ptk = DeriveFtPtk(r1.key, p.anonce, p.snonce, config_.bssid, addr);
  Fte out;
  out.anonce = p.anonce;
  out.snonce = p.snonce;
  out.r1kh_id = config_.bssid;
  out.r0kh_id = p.r0kh_id;
  *answer = Cat({RsneWithPmkid(Rsne(), r->pmkids[0]), Mde(), FteElement(out)});
  // Kept until the reassociation request, where CheckFtReassoc() compares names and nonces with
  // these and OnAssocRequest() takes the key.
  stas_[addr].ft = std::move(p);
  return 0;
}

// Checks the third FT message against the pending state and builds the fourth. sta->ft must be
// set. The PMKID must now name PMK-R1, where the authentication request named PMK-R0.
uint16_t AccessPoint::CheckFtReassoc(const Mac& addr, Sta* sta, const std::vector<Element>& elements, Bytes* answer) {
  const Sta::FtPending& p = *sta->ft;
  const Element* rsn = FindElement(elements, kEidRsn);
  const Element* md = FindElement(elements, kEidMobilityDomain);
  const Element* ftie = FindElement(elements, kEidFastTransition);
  if (!rsn) return 72;
  // One RSNE only: a second one makes the request ambiguous.
  size_t rsnes = 0;
  for (const Element& e : elements) rsnes += e.id == kEidRsn;
  if (rsnes != 1) return 72;
  // Steps back over the id and length octets, because the MIC covers whole elements. An element of
  // length 22 thus gives 24 octets.
  const Bytes rsne(rsn->data - 2, rsn->data + rsn->len);
  const auto pmkids = PmkidsOf(rsne);
  if (pmkids.size() != 1 || pmkids[0] != p.pmk_r1_name) return kStatusInvalidPmkid;
  if (!md || ParseMde(md->data, md->len) != config_.mobility_domain) return kStatusInvalidMde;
  auto fte = ftie ? ParseFte(ftie->data, ftie->len) : std::nullopt;
  // Both nonces must repeat those of the authentication exchange, which ties the request to it.
  // The count of 3 stands for the RSNE, MDE and FTE under the MIC.
  if (!fte || fte->anonce != p.anonce || fte->snonce != p.snonce || fte->element_count != 3) return kStatusInvalidFte;
  const Bytes mde(md->data - 2, md->data + md->len), ftel(ftie->data - 2, ftie->data + ftie->len);
  // The sequence number is part of the MIC, 5 for the request and 6 for the response, so neither
  // can pass for the other.
  if (FtMic(p.ptk.kck, addr, config_.bssid, 5, rsne, mde, ftel) != fte->mic) return kStatusInvalidFte;
  Fte out;
  out.element_count = 3;
  out.anonce = p.anonce;
  out.snonce = p.snonce;
  out.r1kh_id = config_.bssid;
  out.r0kh_id = p.r0kh_id;
  // No 4-way handshake follows a fast transition, so the group key travels here, wrapped with the
  // KEK. It has to be set before the MIC is computed, because the MIC covers it.
  out.gtk = GtkSubelement(gtk_, p.ptk.kek);
  const Bytes own_rsne = RsneWithPmkid(Rsne(), p.pmk_r1_name);
  out.mic = FtMic(p.ptk.kck, addr, config_.bssid, 6, own_rsne, Mde(), FteElement(out));
  *answer = Cat({own_rsne, Mde(), FteElement(out)});
  return 0;
}

// Returns 0 or the status code for the refusal, and writes to sta only when all checks have
// passed.
uint16_t AccessPoint::CheckRsne(const std::vector<Element>& elements, Sta* sta) {
  const Element* e = FindElement(elements, kEidRsn);
  std::optional<vk::air::Rsne> r;
  if (e) r = ParseRsne(e->data, e->len);
  if (!r) return 72;
  if (r->group_cipher != kCipherCcmp) return 41;
  if (std::find(r->pairwise.begin(), r->pairwise.end(), kCipherCcmp) == r->pairwise.end()) return 42;
  bool pmf = config_.security == Security::Wpa2PskPmf;
  uint32_t runs = pmf ? kAkmPskSha256 : kAkmPsk;
  // FT-PSK replaces the expected suite only if it is the sole one requested and the request names
  // this mobility domain. Otherwise the comparison below fails with status 43.
  if (r->akms.size() == 1 && r->akms[0] == kAkmFtPsk && config_.mobility_domain) {
    const Element* md = FindElement(elements, kEidMobilityDomain);
    if (!md || ParseMde(md->data, md->len) != config_.mobility_domain) return kStatusInvalidMde;
    runs = kAkmFtPsk;
  }
  if (r->akms.size() != 1 || r->akms[0] != runs) return 43;
  if (pmf && !(r->capabilities & kRsnCapMfpCapable)) return 31;
  sta->mfp = pmf;
  sta->akm = runs;
  // Stored with its two header octets, as ParamsFor() hands the complete element to the handshake.
  sta->rsne.assign(e->data - 2, e->data + e->len);
  return 0;
}

void AccessPoint::OnAssocRequest(const FrameView& f, bool reassoc) {
  auto it = stas_.find(f.a2);
  if (it == stas_.end()) {
    // Reason 6: the station sent a frame that needs authentication first.
    SendDeauthLike(kDeauth, f.a2, 6);
    return;
  }
  Sta& sta = it->second;
  auto req = ParseAssocRequest(reassoc, f.body, f.body_len);
  if (!req) return;
  uint16_t status = 0;
  Bytes ft_answer;
  const bool ft_reassoc = reassoc && sta.ft.has_value();
  // This test comes first because CheckRsne() would overwrite fields of the live association. The
  // request is refused for now while an SA Query finds out whether the station still has its keys.
  if (Protected(sta)) {
    status = 30;
    StartSaQuery(f.a2, &sta);
  } else if (SsidOf(req->elements) != config_.ssid) {
    status = 1;
  } else if (refuse_status_) {
    // The forced status comes after the protection and SSID checks, so it does not hide those
    // results.
    status = *refuse_status_;
  } else if (Secure(config_)) {
    status = CheckRsne(req->elements, &sta);
    if (status == 0 && ft_reassoc) status = CheckFtReassoc(f.a2, &sta, req->elements, &ft_answer);
  }
  bool sta_ht = FindElement(req->elements, kEidHtCap) != nullptr;
  if (status == 0) {
    // A new association starts from an empty state, so old keys, held frames and timers go. Only
    // the values just negotiated and the AID are carried over, and ft is moved out before
    // Unassociate() clears it.
    Sta fresh;
    fresh.mfp = sta.mfp;
    fresh.akm = sta.akm;
    fresh.rsne = sta.rsne;
    fresh.aid = sta.aid;
    std::optional<Sta::FtPending> ft = std::move(sta.ft);
    Unassociate(&sta);
    sta = std::move(fresh);
    sta.associated = true;
    sta.authorized = !Secure(config_);
    // An HT station counts as QoS-capable even if it sends no WMM element.
    sta.qos = sta_ht || FindVendorElement(req->elements, kOuiMicrosoft, 2);
    GiveAid(&sta);
    if (ft_reassoc) {
      // The keys the FT authentication settled are in use at once.
      sta.keys.tk = ft->ptk.tk;
      sta.authorized = true;
    } else if (sta.akm == kAkmFtPsk) {
      // In a first FT association the station has to learn both key holder ids, since it needs
      // them to derive the same keys.
      Fte out;
      out.r1kh_id = config_.bssid;
      out.r0kh_id = R0khId();
      ft_answer = Cat({Mde(), FteElement(out)});
    }
  }
  Bytes frame = MgmtHeader(reassoc ? kReassocResp : kAssocResp, f.a2, config_.bssid, config_.bssid, NextSeq());
  uint16_t cap = kCapEss | (Secure(config_) ? kCapPrivacy : 0);
  if (config_.channel.band == Band::k2GHz) cap |= kCapShortPreamble | kCapShortSlot;
  AppendLe16(&frame, cap);
  AppendLe16(&frame, status);
  // The two top bits of the AID field are set: AID 1 is sent as 0xC001.
  AppendLe16(&frame, status == 0 ? static_cast<uint16_t>(sta.aid | 0xC000) : 0);
  AppendSupportedRates(&frame, config_.channel.band);
  AppendExtendedRates(&frame, config_.channel.band);
  if (status == 0 && config_.ht && sta_ht) {
    AppendElement(&frame, kEidHtCap, HtCapabilities(config_.channel));
    AppendElement(&frame, kEidHtOp, HtOperation(config_.channel));
  }
  if (status == 0 && config_.wmm && sta.qos) AppendElement(&frame, kEidVendor, WmmParameters());
  frame.insert(frame.end(), ft_answer.begin(), ft_answer.end());
  if (status == 30) {
    // Type 3 is the association comeback time, followed by four octets, low first: 1000 becomes E8
    // 03 00 00.
    Bytes tie = {3};
    for (int i = 0; i < 4; i++) tie.push_back(static_cast<uint8_t>(kComebackTu >> (8 * i)));
    AppendElement(&frame, kEidTimeout, tie);
  }
  // Sent directly, not through ToStation(), so the response is neither encrypted nor held, even if
  // a fast transition has just set the key.
  Send(std::move(frame));
  if (status != 0) {
    events_.push_back("association refused with status " + std::to_string(status) + " to " + MacToString(f.a2));
    return;
  }
  if (ft_reassoc) {
    events_.push_back("fast transition of " + MacToString(f.a2) + " aid " + std::to_string(sta.aid));
    return;
  }
  events_.push_back("associated " + MacToString(f.a2) + " aid " + std::to_string(sta.aid));
  if (Secure(config_)) StartHandshake(f.a2, &sta, ft_answer);
}

void AccessPoint::GiveAid(Sta* sta) {
  // Gives the lowest free number: with 1 and 3 in use, the result is 2. A station that already has
  // an AID keeps it, as the loop does not start.
  for (uint16_t aid = 1; !sta->aid; aid++) {
    bool used = false;
    for (const auto& [a, s] : stas_) used |= s.aid == aid;
    if (!used) sta->aid = aid;
  }
}

void AccessPoint::StartHandshake(const Mac& addr, Sta* sta, const Bytes& ft_elements) {
  HandshakeParams params = ParamsFor(addr, *sta);
  if (sta->akm == kAkmFtPsk) {
    // The FT initial mobility domain association: this access point is the R0 and R1 key holder.
    const PmkR1 r1 = DerivePmkR1(DerivePmkR0(pmk_, config_.ssid, *config_.mobility_domain, R0khId(), addr),
                                 config_.bssid, addr);
    // Skips the MDE at the front, two header octets and three of data, which leaves the FTE.
    params.ft = FtInitial{r1.key, r1.name, Mde(), Bytes(ft_elements.begin() + 5, ft_elements.end())};
  }
  // Beacons still carry the real RSNE, so the station can notice that message 3 disagrees with
  // them.
  if (forged_message3_rsne_) params.ap_rsne = *forged_message3_rsne_;
  sta->auth.emplace(params, gtk_, sta->mfp ? std::optional<GroupKey>(igtk_) : std::nullopt);
  sta->eapol_sends = 0;
  SendEapol(addr, sta, sta->auth->Start(NewNonce()));
}

HandshakeParams AccessPoint::ParamsFor(const Mac& addr, const Sta& sta) const {
  return HandshakeParams{pmk_, config_.bssid, addr, sta.akm, Rsne(), sta.rsne};
}

void AccessPoint::OnData(const FrameView& f, const Bytes& mpdu, Sta* sta) {
  // Accepts only frames going from a station to the access point.
  if (!f.to_ds() || f.from_ds()) return;
  if (!sta || !sta->associated) {
    SendDeauthLike(kDeauth, f.a2, 7);
    return;
  }
  // Any data frame can announce a change of power state. On waking, everything held is sent at
  // once.
  if (sta->power_save != f.power_mgmt()) {
    sta->power_save = f.power_mgmt();
    events_.push_back(MacToString(f.a2) + (sta->power_save ? " dozes" : " wakes"));
    if (!sta->power_save) Release(sta, true);
  }
  // This has to follow the power-state check, because null frames are what stations use to
  // announce dozing and waking.
  if ((f.subtype & 0x4) != 0) return;  // null and QoS null frames carry no data
  Bytes plain;
  FrameView g = f;
  if (f.is_protected()) {
    auto opened = sta->keys.Open(mpdu);
    if (!opened) {
      events_.push_back("undecryptable or replayed frame dropped from " + MacToString(f.a2));
      return;
    }
    plain = std::move(*opened);
    g = *ParseFrame(plain);
  } else if (sta->keys.installed()) {
    return;  // unprotected data after the keys are in place
  }
  uint16_t ethertype = 0;
  size_t off = 0;
  if (!ReadLlcSnap(g.body, g.body_len, &ethertype, &off)) return;
  // EAPOL is let through before authorization, since it is what leads to authorization; all other
  // traffic needs the authorized flag.
  if (ethertype == kEthertypeEapol) {
    if (sta->auth) OnEapol(f.a2, sta, g.body + off, g.body_len - off);
    return;
  }
  if (!sta->authorized) return;
  received_.push_back({f.a2, g.a3, ethertype, Bytes(g.body + off, g.body + g.body_len), f.is_protected()});
}

// ----- Handshakes --------------------------------------------------------------------------------------------

void AccessPoint::SendEapol(const Mac& addr, Sta* sta, const Bytes& pdu) {
  if (pdu.empty()) return;
  Bytes frame = DataHeader(sta->qos, 0, addr, config_.bssid, config_.bssid, NextSeq(), kFcFromDs);
  Bytes body = LlcSnap(kEthertypeEapol, pdu);
  frame.insert(frame.end(), body.begin(), body.end());
  // The pairwise key is installed only when the 4-way handshake completes. A first handshake
  // therefore goes out in the clear, and later group key messages are encrypted.
  ToStation(addr, sta, std::move(frame));
  ArmEapolTimer(addr, sta);
}

void AccessPoint::ArmEapolTimer(const Mac& addr, Sta* sta) {
  // Replaces the running timer, so a station has at most one resend pending.
  medium_.Cancel(sta->eapol_timer);
  sta->eapol_sends++;
  // The callback holds the address, not the Sta pointer, because the entry may be gone when it
  // fires; EapolTimeout() looks it up again.
  sta->eapol_timer = medium_.Schedule(this, kEapolTimeout100ns, [this, addr] { EapolTimeout(addr); });
}

void AccessPoint::EapolTimeout(const Mac& addr) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = stas_.find(addr);
  if (it == stas_.end() || !it->second.auth) return;
  Sta& sta = it->second;
  auto state = sta.auth->state();
  if (state == Authenticator::State::Done) return;
  if (sta.eapol_sends >= kEapolSends) {
    bool group = state == Authenticator::State::GroupRekey;
    events_.push_back(std::string(group ? "group key" : "4-way") + " handshake timed out with " + MacToString(addr));
    // This erases the entry, so sta may not be used afterwards; that is why group is worked out
    // beforehand.
    SendDeauthLike(kDeauth, addr, group ? 16 : 15);
    // The station just dropped may have been the last one the new group keys were waiting for.
    if (group) MaybeCompleteGroupRekey();
    return;
  }
  SendEapol(addr, &sta, sta.auth->Resend());
}

void AccessPoint::OnEapol(const Mac& addr, Sta* sta, const uint8_t* pdu, size_t len) {
  // Read before Receive(), which can change the state.
  bool was_group = sta->auth->state() == Authenticator::State::GroupRekey;
  HandshakeStep step = sta->auth->Receive(pdu, len);
  // The timer keeps running after a refused frame, so the last message is still resent.
  if (!step.failure.empty()) {
    events_.push_back("EAPOL frame from " + MacToString(addr) + " refused: " + step.failure);
    return;
  }
  if (!step.reply.empty()) {
    SendEapol(addr, sta, step.reply);
    return;
  }
  if (!step.completed) return;
  medium_.Cancel(sta->eapol_timer);
  sta->eapol_sends = 0;
  if (step.install_ptk) {
    // A fresh state ensures that no packet counters of an earlier key carry over to the new one.
    sta->keys = PairwiseState{};
    sta->keys.tk = sta->auth->ptk().tk;
    sta->authorized = true;
    events_.push_back("4-way handshake done with " + MacToString(addr));
  }
  if (was_group) {
    events_.push_back("group key handshake done with " + MacToString(addr));
    MaybeCompleteGroupRekey();
  }
}

void AccessPoint::MaybeCompleteGroupRekey() {
  if (!next_gtk_) return;
  for (const auto& [a, s] : stas_) {
    // Until the last station has answered or been dropped, group frames keep using the old key,
    // which all of them still have.
    if (s.auth && s.auth->state() == Authenticator::State::GroupRekey) return;
  }
  gtk_ = *next_gtk_;
  if (next_igtk_) igtk_ = *next_igtk_;
  next_gtk_.reset();
  next_igtk_.reset();
  events_.push_back("group keys replaced");
}

void AccessPoint::RekeyGroup() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!Secure(config_)) return;
  // The new key takes the other id, so a station can hold old and new side by side during the
  // change.
  next_gtk_ = GroupKey{static_cast<uint8_t>(gtk_.key_id == 1 ? 2 : 1), NewKey(), 0};
  if (config_.security == Security::Wpa2PskPmf) {
    next_igtk_ = GroupKey{static_cast<uint8_t>(igtk_.key_id == 4 ? 5 : 4), NewKey(), 0};
  }
  for (auto& [addr, sta] : stas_) {
    if (!sta.authorized || !sta.auth) continue;
    sta.eapol_sends = 0;
    SendEapol(addr, &sta, sta.auth->StartGroupRekey(*next_gtk_, sta.mfp ? next_igtk_ : std::nullopt));
  }
  // Completes at once if no station took part; otherwise OnEapol() or EapolTimeout() finishes the
  // job.
  MaybeCompleteGroupRekey();
}

// ----- Transmit ----------------------------------------------------------------------------------------------

std::vector<Bytes> AccessPoint::Fragments(const Sta& sta, const Bytes& frame, const FrameView& f) const {
  // A threshold no larger than the header, such as 0, switches fragmentation off.
  if (frag_threshold_ <= f.header_len || f.type != kData || frame.size() <= frag_threshold_) return {frame};
  Bytes msdu(f.body, f.body + f.body_len);
  // A 32-octet key means TKIP, whose MIC covers the whole MSDU. It is added before the split, so
  // it may itself be spread over two fragments.
  if (sta.keys.tk.size() == 32) {
    Bytes mic = TkipMic(sta.keys.tk, frame.data(), frame.size());
    msdu.insert(msdu.end(), mic.begin(), mic.end());
  }
  // The threshold includes the header. With 256 and a 24-octet header, a 500-octet body becomes
  // pieces of 232, 232 and 36. The fragment number has four bits, hence the limit of 16 below.
  const size_t piece = frag_threshold_ - f.header_len;
  std::vector<Bytes> out;
  for (size_t at = 0, no = 0; at < msdu.size() && no < 16; at += piece, no++) {
    const size_t n = std::min(piece, msdu.size() - at);
    Bytes frag(f.header_len + n);
    std::copy(frame.begin(), frame.begin() + (ptrdiff_t)f.header_len, frag.begin());
    std::copy(msdu.begin() + (ptrdiff_t)at, msdu.begin() + (ptrdiff_t)(at + n), frag.begin() + (ptrdiff_t)f.header_len);
    if (at + n < msdu.size()) frag[1] |= kFcMoreFragments >> 8;
    // The low four bits of octet 22 are the fragment number; the high four belong to the sequence
    // number, which all fragments share.
    frag[22] = (uint8_t)((frag[22] & 0xF0) | no);
    out.push_back(std::move(frag));
  }
  return out;
}

void AccessPoint::ToStation(const Mac& addr, Sta* sta, Bytes frame) {
  auto f = ParseFrame(frame);
  for (Bytes& part : Fragments(*sta, frame, *f)) {
    // Each fragment is sealed separately and before it is queued, so held frames are already
    // encrypted when Release() sends them.
    if (sta->keys.installed() && (f->type == kData || (sta->mfp && IsRobustMgmt(*f)))) part = sta->keys.Seal(part);
    if (sta->power_save) {
      sta->held.push_back(std::move(part));
    } else {
      Send(std::move(part));
    }
  }
}

void AccessPoint::SetFragmentationThreshold(size_t bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  frag_threshold_ = bytes;
}

void AccessPoint::Release(Sta* sta, bool all) {
  while (!sta->held.empty()) {
    Bytes frame = std::move(sta->held.front());
    sta->held.pop_front();
    // More Data tells a polling station to ask again. Setting it on a sealed frame is possible
    // because CCMP leaves this bit out of its integrity check.
    if (!all && !sta->held.empty()) frame[1] |= kFcMoreData >> 8;
    Send(std::move(frame));
    if (!all) return;
  }
}

void AccessPoint::OnPsPoll(const FrameView& f) {
  auto it = stas_.find(f.a2);
  // In a PS-Poll the duration field carries the AID with its two top bits set: 0xC001 & 0x3FFF is
  // 1. A poll whose AID does not belong to the sender is ignored.
  if (it == stas_.end() || it->second.aid != (f.duration & 0x3FFF)) return;
  Sta& sta = it->second;
  if (!sta.held.empty()) {
    Release(&sta, false);
    return;
  }
  // Tells the station that nothing is held. It is sent directly, since ToStation() would queue it
  // for a dozing receiver.
  Bytes null = DataHeader(false, 0, f.a2, config_.bssid, config_.bssid, NextSeq(), kFcFromDs);
  null[0] = static_cast<uint8_t>(FrameControl(kData, kNullData));
  Send(std::move(null));
}

void AccessPoint::SendData(const Mac& destination, uint16_t ethertype, const Bytes& payload) {
  std::lock_guard<std::mutex> lk(mu_);
  if (vanished_) return;
  Bytes body = LlcSnap(ethertype, payload);
  if (IsGroup(destination)) {
    Bytes frame = DataHeader(false, 0, destination, config_.bssid, config_.bssid, NextSeq(), kFcFromDs);
    frame.insert(frame.end(), body.begin(), body.end());
    // The counter is raised before use, so the first frame has packet number 1 and no number is
    // repeated under the same key.
    if (Secure(config_)) frame = CcmpEncrypt(gtk_.key, frame.data(), frame.size(), ++gtk_.rsc, gtk_.key_id);
    Send(std::move(frame), 1);
    return;
  }
  auto it = stas_.find(destination);
  if (it == stas_.end() || !it->second.authorized) {
    events_.push_back("data for " + MacToString(destination) + " dropped: not authorised");
    return;
  }
  Bytes frame = DataHeader(it->second.qos, 0, destination, config_.bssid, config_.bssid, NextSeq(), kFcFromDs);
  frame.insert(frame.end(), body.begin(), body.end());
  ToStation(destination, &it->second, std::move(frame));
}

// Sends a deauthentication or disassociation and then drops the matching state. A group address
// clears every station, whichever subtype is sent.
void AccessPoint::SendDeauthLike(uint8_t subtype, const Mac& addr, uint16_t reason) {
  Bytes frame = MgmtHeader(subtype, addr, config_.bssid, config_.bssid, NextSeq());
  AppendLe16(&frame, reason);
  if (IsGroup(addr)) {
    if (config_.security == Security::Wpa2PskPmf) {
      frame = BipProtect(igtk_.key, igtk_.key_id, ++igtk_.rsc, frame.data(), frame.size());
    }
    Send(std::move(frame), 1);
    while (!stas_.empty()) Forget(stas_.begin()->first);
    return;
  }
  auto it = stas_.find(addr);
  // Also serves strangers: OnAssocRequest() and OnData() use it to reject stations that have no
  // entry.
  if (it == stas_.end()) {
    Send(std::move(frame));
    return;
  }
  it->second.power_save = false;  // goes out now, after whatever is held
  Release(&it->second, true);
  // Must come before the state is dropped, as the keys are needed to protect the frame.
  ToStation(addr, &it->second, std::move(frame));
  if (subtype == kDeauth) {
    Forget(addr);
  } else {
    Unassociate(&it->second);
  }
}

void AccessPoint::Forget(const Mac& addr) {
  // addr may refer to the key inside this very entry, so it is not read after the erase.
  auto it = stas_.find(addr);
  if (it == stas_.end()) return;
  Unassociate(&it->second);
  stas_.erase(it);
}

// Resets the entry to its default, but leaves it in the map. The timers are cancelled first,
// because the reset loses their handles.
void AccessPoint::Unassociate(Sta* sta) {
  medium_.Cancel(sta->eapol_timer);
  medium_.Cancel(sta->sa_query_timer);
  *sta = Sta{};
}

void AccessPoint::StartSaQuery(const Mac& addr, Sta* sta) {
  // Repeated association requests do not restart the query or extend its deadline.
  if (sta->sa_query_id) return;
  auto nonce = NewNonce();
  sta->sa_query_id = static_cast<uint16_t>(nonce[0] | nonce[1] << 8);
  ToStation(addr, sta, SaQueryRequest(addr, config_.bssid, *sta->sa_query_id));
  // If no answer comes, the station has probably lost its keys. Its entry stays as authenticated,
  // so the next association request can succeed.
  sta->sa_query_timer = medium_.Schedule(this, kSaQueryTimeout100ns, [this, addr] {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = stas_.find(addr);
    if (it == stas_.end() || !it->second.sa_query_id) return;
    events_.push_back("SA Query to " + MacToString(addr) + " unanswered, association dropped");
    Unassociate(&it->second);
  });
}

// ----- Knobs and reports -------------------------------------------------------------------------------------

void AccessPoint::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lk(mu_);
  silent_ = silent;
}

void AccessPoint::AdmitStation(const Mac& sta, bool qos, const Bytes& tk) {
  std::lock_guard<std::mutex> lk(mu_);
  // Bypasses authentication and handshake. A new entry made this way has no Authenticator, so
  // group rekeying passes it by.
  Sta& s = stas_[sta];
  s.associated = s.authorized = true;
  s.qos = qos;
  s.keys.tk = tk;
}

uint16_t AccessPoint::AssociateForHandshake(const Mac& addr, bool qos, const Bytes& sta_rsne) {
  std::lock_guard<std::mutex> lk(mu_);
  auto elements = ParseElements(sta_rsne.data(), sta_rsne.size());
  // Creates the entry if needed, so no authentication has to come first.
  Sta& sta = stas_[addr];
  const uint16_t status = elements && Secure(config_) ? CheckRsne(*elements, &sta) : 72;
  if (status != 0) return status;
  sta.associated = true;
  sta.qos = qos;
  GiveAid(&sta);
  events_.push_back("associated " + MacToString(addr) + " aid " + std::to_string(sta.aid) + " (forced)");
  StartHandshake(addr, &sta, {});
  return 0;
}

void AccessPoint::RefuseAssociation(std::optional<uint16_t> status) {
  std::lock_guard<std::mutex> lk(mu_);
  refuse_status_ = status;
}

void AccessPoint::Deauthenticate(const Mac& sta, uint16_t reason) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!vanished_) SendDeauthLike(kDeauth, sta, reason);
}

void AccessPoint::Disassociate(const Mac& sta, uint16_t reason) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!vanished_) SendDeauthLike(kDisassoc, sta, reason);
}

void AccessPoint::ForgeMessage3Rsne(std::optional<Bytes> rsne) {
  std::lock_guard<std::mutex> lk(mu_);
  forged_message3_rsne_ = std::move(rsne);
}

void AccessPoint::Vanish() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set before leaving the medium, so a callback that still gets in returns without sending.
    // Stations receive no farewell frame.
    vanished_ = true;
  }
  Leave();
}

void AccessPoint::SwitchChannel(Channel to, uint8_t count) {
  std::lock_guard<std::mutex> lk(mu_);
  csa_to_ = to;
  // At least 1, because SendBeacon() decrements before it compares: 0 would wrap to 255 and delay
  // the move.
  csa_count_ = std::max<uint8_t>(count, 1);
}

void AccessPoint::RampSignal(Participant* other, int to_path_loss_db, uint64_t over_100ns, unsigned steps) {
  medium_.RampPathLoss(this, other, to_path_loss_db, over_100ns, steps);
}

std::optional<AccessPoint::StationInfo> AccessPoint::StationInfoOf(const Mac& addr) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = stas_.find(addr);
  if (it == stas_.end()) return std::nullopt;
  const Sta& s = it->second;
  // A snapshot taken under the lock; held.size() counts queued fragments, not whole packets.
  return StationInfo{s.associated, s.authorized, s.aid, s.power_save, s.held.size()};
}

std::vector<DataPacket> AccessPoint::Received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}

std::vector<std::string> AccessPoint::Events() const {
  std::lock_guard<std::mutex> lk(mu_);
  return events_;
}

void AccessPoint::SetAbsence(std::optional<NoticeOfAbsence> noa) {
  std::lock_guard<std::mutex> lk(mu_);
  // Affects both sides at once: the notice in beacons and probe responses of a P2P group, and the
  // deaf periods in OnReceive().
  absence_ = noa;
}

unsigned AccessPoint::FramesHeardWhileAbsent() const {
  std::lock_guard<std::mutex> lk(mu_);
  return heard_while_absent_;
}

uint32_t AccessPoint::BeaconsSent() const {
  std::lock_guard<std::mutex> lk(mu_);
  return beacons_;
}

}  // namespace vk::air
