/*
 * Drives one simulated peer from two sources: timers set through medium_.Schedule and frames
 * delivered to OnReceive. StartListen and SearchStep hand over to each other through timers to
 * form the discovery loop, which ends once go_ or invitation_.joining is set. OnReceive sorts
 * management frames: probe requests lead to SendMgmt, actions go through OnAction to SendAction,
 * and beacons go to OnGroupBeacon. The changing state is guarded by mu_: public methods that touch
 * it and timer callbacks take the lock, and the helpers they call expect it held. MakeGroup and
 * MakeClient create the separate AccessPoint and Station that carry a real group.
 */
#include "sim/air/p2p_peer.h"

#include <algorithm>
#include <cstring>

namespace vk::air {

namespace {

constexpr uint8_t kSocial[3] = {1, 6, 11};
// A byte array rather than a string literal, so sizeof is exactly the SSID length, 7, with no
// terminator to subtract.
const uint8_t kWildcard[] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};
const uint8_t kOfdmRates[] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
constexpr uint32_t kP2pOui = 0x506F9A;
constexpr uint32_t kWpsOui = 0x0050F2;
constexpr uint64_t kMs = 10000;  // 100-ns units per millisecond
// A TU is 1024 us, so this is 1,024,000 units, or 102.4 ms.
constexpr uint64_t kBeaconInterval = 100 * 10240;  // 100 TU in 100-ns units

// P2P attributes carry a one-byte id and a little-endian length: id 2 with body 25 00 becomes 02
// 02 00 25 00.
void Attr(Bytes* out, uint8_t id, const Bytes& body) {
  out->push_back(id);
  AppendLe16(out, static_cast<uint16_t>(body.size()));
  out->insert(out->end(), body.begin(), body.end());
}
// WPS attributes are big-endian in both type and length, unlike the P2P ones: type 0x104A with
// value 10 becomes 10 4A 00 01 10.
void Wps(Bytes* out, uint16_t type, const Bytes& value) {
  out->insert(out->end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                           static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())});
  out->insert(out->end(), value.begin(), value.end());
}
Bytes Vendor(uint32_t oui, uint8_t type, const Bytes& body) {
  Bytes e(4 + body.size());  // sized once
  e[0] = static_cast<uint8_t>(oui >> 16);
  e[1] = static_cast<uint8_t>(oui >> 8);
  e[2] = static_cast<uint8_t>(oui);
  e[3] = type;
  std::copy(body.begin(), body.end(), e.begin() + 4);
  Bytes out;
  AppendElement(&out, 221, e);
  return out;
}
// The P2P attributes of a frame's elements: every P2P vendor element's body, joined.
Bytes P2pAttributes(const std::vector<Element>& elements) {
  // One attribute may run across two vendor elements, so the bodies are joined before anything is
  // parsed. Parsing each element alone would cut such an attribute short.
  Bytes out;
  for (const Element& e : elements) {
    if (e.id == 221 && e.len >= 4 && e.data[0] == 0x50 && e.data[1] == 0x6F && e.data[2] == 0x9A && e.data[3] == 9) {
      out.insert(out.end(), e.data + 4, e.data + e.len);
    }
  }
  return out;
}
// The body of attribute `id`, or nullptr; `len` receives its length.
const uint8_t* FindAttr(const Bytes& attrs, uint8_t id, size_t* len) {
  // Steps from header to header. In 02 02 00 25 00 06 05 00 ..., a search for id 6 reads length 2
  // at offset 0 and moves on by 3 + 2 to offset 5. The first match wins.
  for (size_t i = 0; i + 3 <= attrs.size();) {
    const size_t n = attrs[i + 1] | attrs[i + 2] << 8;
    // A length that runs past the end stops the search, so a returned body lies wholly inside
    // attrs. `len` is written only on a match.
    if (i + 3 + n > attrs.size()) return nullptr;
    if (attrs[i] == id) {
      *len = n;
      return attrs.data() + i + 3;
    }
    i += 3 + n;
  }
  return nullptr;
}

bool Is11bRate(uint8_t r) {
  // The top bit of a rate byte marks a basic rate and is dropped first, so 0x82 and 0x02 both
  // compare as 2, which is 1 Mbps in 500 kbps units.
  r &= 0x7F;
  return r == 2 || r == 4 || r == 11 || r == 22;
}

}  // namespace

std::optional<Bytes> FindP2pAttribute(const uint8_t* elements, size_t len, uint8_t id) {
  auto parsed = ParseElements(elements, len);
  if (!parsed) return std::nullopt;
  const Bytes attrs = P2pAttributes(*parsed);
  size_t n = 0;
  const uint8_t* body = FindAttr(attrs, id, &n);
  if (body == nullptr) return std::nullopt;
  // Copies the body out, because the pointer from FindAttr leads into the local attrs.
  return Bytes(body, body + n);
}

P2pPeer::P2pPeer(Medium& medium, P2pPeerConfig config)
    : Peer(medium, config.name, config.device_address, Channel::Of(config.listen_channel), config.tx_power_dbm),
      config_(std::move(config)) {
  Join();
  // StartListen expects mu_ held, even here, since its timer callback takes the same lock.
  std::lock_guard<std::mutex> lk(mu_);
  StartListen();
}

P2pPeer::~P2pPeer() { Leave(); }

std::vector<P2pHeard> P2pPeer::Heard() const {
  std::lock_guard<std::mutex> lk(mu_);
  return heard_;
}
unsigned P2pPeer::Answered() const {
  std::lock_guard<std::mutex> lk(mu_);
  return answered_;
}
bool P2pPeer::listening() const {
  std::lock_guard<std::mutex> lk(mu_);
  return listening_;
}

// With mu_ held.
void P2pPeer::StartListen() {
  // Owning a group or joining one ends discovery. A timer already pending still fires, but finds
  // the flag here or in SearchStep and sets no further one, so nothing retunes the radio away from
  // the group's channel.
  if (go_ || invitation_.joining) return;
  listening_ = true;
  channel_ = Channel::Of(config_.listen_channel);
  medium_.Tune(this, channel_);
  // The callback locks mu_, which the caller already holds, so it has to run later and not from
  // inside Schedule. The same holds for the other timers set here.
  medium_.Schedule(this, config_.listen_ms * kMs, [this] {
    std::lock_guard<std::mutex> lk(mu_);
    listening_ = false;
    SearchStep(0);
  });
}

// With mu_ held.
void P2pPeer::SearchStep(size_t index) {
  if (go_ || invitation_.joining) return;
  // Indexes 0 to 2 visit the social channels and 3 goes back to listening. With the default times,
  // a search takes 3 * 40 = 120 ms and a full cycle 420 ms. sizeof counts entries here only
  // because each is one byte.
  if (index == sizeof(kSocial)) {
    StartListen();
    return;
  }
  channel_ = Channel::Of(kSocial[index]);
  medium_.Tune(this, channel_);
  Bytes frame = MgmtHeader(kProbeReq, kBroadcast, mac_, kBroadcast, NextSeq());
  const Bytes elements = ProbeRequestElements();
  frame.insert(frame.end(), elements.begin(), elements.end());
  TxParams p;
  // In 500 kbps units, so 6 Mbps.
  p.rate_500kbps = 12;  // P2P frames never use the 802.11b rates
  p.power_dbm = power_dbm_;
  medium_.Transmit(this, std::move(frame), p);
  medium_.Schedule(this, config_.search_dwell_ms * kMs, [this, index] {
    std::lock_guard<std::mutex> lk(mu_);
    SearchStep(index + 1);
  });
}

// The Device Info attribute's body: address, configuration methods, primary type, no secondary types, the name.
Bytes P2pPeer::DeviceInfo() const {
  Bytes info(config_.device_address.begin(), config_.device_address.end());
  // Configuration methods go high byte first, although the attribute's own length is
  // little-endian: 0x0188 becomes 01 88.
  info.push_back(static_cast<uint8_t>(config_.config_methods >> 8));
  info.push_back(static_cast<uint8_t>(config_.config_methods));
  info.insert(info.end(), config_.primary_type.begin(), config_.primary_type.end());
  info.push_back(0);
  // The name is a complete WPS attribute with its own type and length, nested inside the P2P
  // attribute.
  Wps(&info, 0x1011, Bytes(config_.device_name.begin(), config_.device_name.end()));
  return info;
}

Bytes P2pPeer::P2pElement(bool with_device_info) const {
  Bytes attrs;
  Attr(&attrs, 2, {config_.device_capability, config_.group_capability});
  if (with_device_info) Attr(&attrs, 13, DeviceInfo());
  Attr(&attrs, 6, {'X', 'X', 0x04, 81, config_.listen_channel});
  return Vendor(kP2pOui, 0x09, attrs);
}

Bytes P2pPeer::WpsElement(bool response) const {
  Bytes attrs;
  Wps(&attrs, 0x104A, {0x10});
  // Only the response describes the device by type and name; a request carries just its request
  // type besides the version and configuration methods.
  if (response) {
    Wps(&attrs, 0x103B, {0x00});  // response type: enrollee
    Wps(&attrs, 0x1054, Bytes(config_.primary_type.begin(), config_.primary_type.end()));
    Wps(&attrs, 0x1011, Bytes(config_.device_name.begin(), config_.device_name.end()));
  } else {
    Wps(&attrs, 0x103A, {0x00});  // request type: enrollee, info only
  }
  Wps(&attrs, 0x1008, {static_cast<uint8_t>(config_.config_methods >> 8), static_cast<uint8_t>(config_.config_methods)});
  return Vendor(kWpsOui, 0x04, attrs);
}

Bytes P2pPeer::ProbeResponseElements() const {
  // Reads nothing but config_, which is const, so callers need no lock. The same is true of
  // ProbeRequestElements.
  Bytes out;
  AppendElement(&out, 0, Bytes(kWildcard, kWildcard + sizeof(kWildcard)));
  AppendElement(&out, 1, Bytes(kOfdmRates, kOfdmRates + sizeof(kOfdmRates)));
  // Names the listen channel because these elements are sent only while the peer listens there.
  AppendElement(&out, 3, {config_.listen_channel});
  const Bytes p2p = P2pElement(true);
  const Bytes wps = WpsElement(true);
  out.insert(out.end(), p2p.begin(), p2p.end());
  out.insert(out.end(), wps.begin(), wps.end());
  return out;
}

Bytes P2pPeer::ProbeRequestElements() const {
  Bytes out;
  AppendElement(&out, 0, Bytes(kWildcard, kWildcard + sizeof(kWildcard)));
  AppendElement(&out, 1, Bytes(kOfdmRates, kOfdmRates + sizeof(kOfdmRates)));
  const Bytes p2p = P2pElement(false);
  const Bytes wps = WpsElement(false);
  out.insert(out.end(), p2p.begin(), p2p.end());
  out.insert(out.end(), wps.begin(), wps.end());
  return out;
}

void P2pPeer::BecomeGroupOwner(const std::string& ssid, bool forming) {
  std::lock_guard<std::mutex> lk(mu_);
  // The discovery timers look at go_, and SendBeacon does nothing without it. The SSID and forming
  // flag must also be set before the first beacon, since GroupElements reads them.
  go_ = true;
  listening_ = false;
  forming_ = forming;
  group_ssid_ = ssid;
  channel_ = Channel::Of(config_.op_channel);
  medium_.Tune(this, channel_);
  SendBeacon();
}

AccessPoint& P2pPeer::RunGroup(const std::string& ssid, const std::string& passphrase, const Mac& interface_address) {
  std::lock_guard<std::mutex> lk(mu_);
  return MakeGroup(ssid, passphrase, interface_address);
}

// With mu_ held.
AccessPoint& P2pPeer::MakeGroup(const std::string& ssid, const std::string& passphrase, const Mac& interface_address) {
  ApConfig c;
  c.ssid = ssid;
  c.bssid = interface_address;
  c.channel = Channel::Of(config_.op_channel);
  c.security = Security::Wpa2Psk;
  c.passphrase = passphrase;
  c.tx_power_dbm = config_.tx_power_dbm;
  Bytes attrs;
  // Sets the group-owner bit on top of the configured group capability; MakeClient sends 0x00 in
  // its place.
  Attr(&attrs, 2, {config_.device_capability, static_cast<uint8_t>(config_.group_capability | 0x01)});
  Attr(&attrs, 13, DeviceInfo());
  // The access point is given bare attributes, whereas MakeClient hands its station a finished
  // vendor element.
  c.p2p_attributes = attrs;
  // Assigning alone would build the new access point while the old one still existed. References
  // from earlier RunGroup or group() calls dangle from here on, also when an accepted invitation
  // restarts the group.
  group_.reset();  // one BSS at a time on the air
  group_ = std::make_unique<AccessPoint>(medium_, c);
  return *group_;
}

AccessPoint* P2pPeer::group() const {
  std::lock_guard<std::mutex> lk(mu_);
  return group_.get();
}

Station& P2pPeer::BecomeClient(const Mac& interface_address, const std::string& passphrase, Channel channel) {
  std::lock_guard<std::mutex> lk(mu_);
  return MakeClient(interface_address, passphrase, channel);
}

// With mu_ held.
Station& P2pPeer::MakeClient(const Mac& interface_address, const std::string& passphrase, Channel channel) {
  StationConfig c;
  c.address = interface_address;
  c.passphrase = passphrase;
  c.channel = channel;
  c.tx_power_dbm = config_.tx_power_dbm;
  c.mfp_capable = false;
  Bytes attrs;
  Attr(&attrs, 2, {config_.device_capability, 0x00});
  Attr(&attrs, 13, DeviceInfo());
  c.extra_elements = Vendor(kP2pOui, 0x09, attrs);
  // As in MakeGroup, the old station is destroyed first, which ends references handed out earlier.
  client_.reset();
  client_ = std::make_unique<Station>(medium_, c);
  return *client_;
}

Station* P2pPeer::client() const {
  std::lock_guard<std::mutex> lk(mu_);
  return client_.get();
}

void P2pPeer::LeaveGroup() {
  std::lock_guard<std::mutex> lk(mu_);
  if (client_ == nullptr) return;
  client_->Disconnect(3, true);
}

unsigned P2pPeer::BeaconsSent() const {
  std::lock_guard<std::mutex> lk(mu_);
  return beacons_;
}

// With mu_ held: the SSID, rates, channel and the group owner's P2P element.
Bytes P2pPeer::GroupElements() const {
  Bytes out;
  AppendElement(&out, 0, Bytes(group_ssid_.begin(), group_ssid_.end()));
  AppendElement(&out, 1, Bytes(kOfdmRates, kOfdmRates + sizeof(kOfdmRates)));
  AppendElement(&out, 3, {config_.op_channel});
  Bytes attrs;
  // Gives 0x41 while the group is forming and 0x01 afterwards.
  const uint8_t group = static_cast<uint8_t>(0x01 | (forming_ ? 0x40 : 0));
  Attr(&attrs, 2, {config_.device_capability, group});
  Attr(&attrs, 13, DeviceInfo());
  // Notice of absence: index 1, CTWindow 10 with opportunistic power save; one descriptor (count 1, 20 ms every
  // 100 ms from TSF 0).
  Attr(&attrs, 12, {1, 0x8A, 1, 20, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0});
  const Bytes p2p = Vendor(kP2pOui, 0x09, attrs);
  out.insert(out.end(), p2p.begin(), p2p.end());
  return out;
}

// With mu_ held: a beacon or probe response (timestamp, interval 100 TU, capability) with the elements.
void P2pPeer::SendMgmt(uint8_t subtype, const Mac& to, uint16_t capability, const Bytes& elements, uint8_t attempts) {
  Bytes frame = MgmtHeader(subtype, to, mac_, mac_, NextSeq());
  // The timestamp counts microseconds, hence 100-ns units divided by 10; it is written low byte
  // first.
  const uint64_t tsf_us = Medium::Now100ns() / 10;
  for (int i = 0; i < 8; i++) frame.push_back(static_cast<uint8_t>(tsf_us >> (8 * i)));
  // Timestamp, interval and capability make 8 + 2 + 2 = 12 bytes, the fixed part that OnReceive
  // and OnGroupBeacon skip before parsing elements.
  AppendLe16(&frame, 100);
  AppendLe16(&frame, capability);
  frame.insert(frame.end(), elements.begin(), elements.end());
  TxParams p;
  p.rate_500kbps = 12;  // P2P frames never use the 802.11b rates
  p.power_dbm = power_dbm_;
  p.max_attempts = attempts;
  medium_.Transmit(this, std::move(frame), p);
}

// With mu_ held.
void P2pPeer::SendBeacon() {
  // Each beacon schedules the next, so go_ alone keeps the chain running. The count covers these
  // beacons, not those of the access point in group_.
  if (!go_) return;
  SendMgmt(kBeacon, kBroadcast, 0x0011, GroupElements(), 1);  // ESS, privacy
  beacons_++;
  medium_.Schedule(this, kBeaconInterval, [this] {
    std::lock_guard<std::mutex> lk(mu_);
    SendBeacon();
  });
}

std::vector<P2pReceivedAction> P2pPeer::Actions() const {
  std::lock_guard<std::mutex> lk(mu_);
  return actions_;
}
P2pNegotiation P2pPeer::Negotiation() const {
  std::lock_guard<std::mutex> lk(mu_);
  return negotiation_;
}

// With mu_ held.
void P2pPeer::SendAction(const Mac& to, uint8_t subtype, uint8_t token, const Bytes& elements) {
  Bytes frame = MgmtHeader(kAction, to, mac_, subtype == 2 ? to : mac_, NextSeq());
  // These eight bytes are the header that OnAction checks and skips on the receiving side.
  frame.insert(frame.end(), {4, 9, 0x50, 0x6F, 0x9A, 0x09, subtype, token});
  frame.insert(frame.end(), elements.begin(), elements.end());
  TxParams p;
  p.rate_500kbps = 12;
  p.power_dbm = power_dbm_;
  p.max_attempts = 4;
  medium_.Transmit(this, std::move(frame), p);
}

// With mu_ held: a P2P public action frame (body from the category) addressed to the peer.
void P2pPeer::OnAction(const Mac& from, const uint8_t* body, size_t len) {
  if (len < 8 || body[0] != 4 || body[1] != 9 || body[2] != 0x50 || body[3] != 0x6F || body[4] != 0x9A ||
      body[5] != 9) {
    return;
  }
  const uint8_t subtype = body[6];
  const uint8_t token = body[7];
  auto elements = ParseElements(body + 8, len - 8);
  if (!elements) return;
  const Bytes attrs = P2pAttributes(*elements);
  size_t n = 0;
  P2pReceivedAction got{from, subtype, token};
  // An absent or empty Status attribute leaves the 0xFF default, which keeps it distinct from
  // success, 0.
  if (const uint8_t* st = FindAttr(attrs, 0, &n); st != nullptr && n >= 1) got.status = st[0];
  got.has_group_id = FindAttr(attrs, 15, &n) != nullptr;
  // Recorded before the answers check, so Actions() also lists the frames a silent peer received.
  // Frames whose elements do not parse never get this far.
  actions_.push_back(got);
  events_.push_back("received P2P action " + std::to_string(subtype) + " from " + MacToString(from));
  if (!config_.answers) return;
  const Bytes chan_list = {'X', 'X', 0x04, 81, 3, 1, 6, 11};
  const Bytes op_chan = {'X', 'X', 0x04, 81, config_.op_channel};
  Bytes out;
  switch (subtype) {
    case 7: {  // Provision Discovery Request
      Bytes wps;
      Wps(&wps, 0x1008, {static_cast<uint8_t>(config_.config_methods >> 8),
                         static_cast<uint8_t>(config_.config_methods)});
      SendAction(from, 8, token, Vendor(kWpsOui, 0x04, wps));
      return;
    }
    case 0: {  // GO Negotiation Request
      const uint8_t* in = FindAttr(attrs, 4, &n);
      if (in == nullptr || n < 1) return;
      const uint8_t theirs = in[0] >> 1;
      const bool their_tie = (in[0] & 1) != 0;
      // The higher intent owns the group, and a tie goes to the side whose tie bit is set. With
      // our intent 7, a received 0x0F means intent 7 with the bit set, so the requester owns it;
      // 0x0E means 7 with the bit clear, so this peer does.
      pending_go_ = config_.go_intent != theirs ? config_.go_intent > theirs : !their_tie;
      Attr(&out, 0, {0});
      Attr(&out, 2, {config_.device_capability, config_.group_capability});
      // The tie bit is the opposite of the requester's, so both sides reach the same result: 0x0E
      // is answered with 7 << 1 | 1 = 0x0F.
      Attr(&out, 4, {static_cast<uint8_t>(config_.go_intent << 1 | (their_tie ? 0 : 1))});
      Attr(&out, 5, {10, 10});
      Attr(&out, 17, op_chan);
      Attr(&out, 9, Bytes(mac_.begin(), mac_.end()));
      Attr(&out, 11, chan_list);
      Attr(&out, 13, DeviceInfo());
      if (pending_go_) {
        // A Group ID is the owner's address followed directly by the SSID, with no length between
        // them. The default name gives "DIRECT-vkpeer", 6 + 13 = 19 bytes.
        Bytes gid(config_.device_address.begin(), config_.device_address.end());
        const std::string ssid = "DIRECT-vk" + config_.device_name;
        gid.insert(gid.end(), ssid.begin(), ssid.end());
        Attr(&out, 15, gid);
      }
      SendAction(from, 1, token, Vendor(kP2pOui, 0x09, out));
      return;
    }
    case 2:  // GO Negotiation Confirmation: the group is decided
      // The role was settled when the request was answered; this frame only says whether it
      // stands. The result is recorded for Negotiation(), and no group is started here.
      negotiation_.done = got.status == 0;
      negotiation_.peer_is_go = pending_go_;
      negotiation_.partner = from;
      return;
    case 3: {  // Invitation Request
      Bytes owned;
      // The owner's attributes are collected apart because Status goes out first and is not known
      // until this returns.
      const uint8_t status = AnswerInvitation(from, attrs, &owned);
      Attr(&out, 0, {status});
      Attr(&out, 5, {10, 10});
      out.insert(out.end(), owned.begin(), owned.end());
      if (status == 0) Attr(&out, 11, chan_list);
      SendAction(from, 4, token, Vendor(kP2pOui, 0x09, out));
      return;
    }
    default:
      return;
  }
}

// With mu_ held: the status of the answer to an Invitation Request (its P2P attributes); `out` receives the
// attributes an owner adds to an acceptance (Operating Channel, Group BSSID). Joining an active group and an
// invitation that invokes no persistent group are accepted as they stand.
uint8_t P2pPeer::AnswerInvitation(const Mac& from, const Bytes& attrs, Bytes* out) {
  size_t n = 0;
  const uint8_t* flags = FindAttr(attrs, 18, &n);
  if (flags == nullptr || n < 1 || (flags[0] & 0x01) == 0) return 0;
  const uint8_t* gid = FindAttr(attrs, 15, &n);
  // The Group ID must name this device if it owned the group, and otherwise the inviter.
  const Mac& owner = config_.persistent_owner ? config_.device_address : from;
  // The n < 6 test has to come before the address comparison and the SSID slice, which both rely
  // on six bytes being there. An empty remembered SSID means no group, so it is refused before any
  // comparison.
  if (gid == nullptr || n < 6 || config_.persistent_ssid.empty() || !std::equal(owner.begin(), owner.end(), gid) ||
      std::string(gid + 6, gid + n) != config_.persistent_ssid) {
    return 8;  // unknown P2P group
  }
  if (config_.persistent_owner) {
    Attr(out, 17, {'X', 'X', 0x04, 81, config_.op_channel});
    Attr(out, 7, Bytes(config_.interface_address.begin(), config_.interface_address.end()));
    // The group runs again once the answer is out.
    medium_.Schedule(this, 20 * kMs, [this] {
      std::lock_guard<std::mutex> lk(mu_);
      MakeGroup(config_.persistent_ssid, config_.persistent_passphrase, config_.interface_address);
    });
    return 0;
  }
  const uint8_t* op = FindAttr(attrs, 17, &n);
  // The channel number is the fifth byte, after three country bytes and the operating class, so a
  // shorter body cannot name one.
  if (op == nullptr || n < 5) return 2;  // no channel to find the group on: incompatible parameters
  // Setting joining also stops a pending search timer from changing channel before the answer is
  // out. A fresh found = false lets a repeated invitation start the search again.
  invitation_ = Invitation{true, false, config_.persistent_ssid, op[4]};
  listening_ = false;
  // The answer leaves on the channel the request came on; the device moves once it is out.
  medium_.Schedule(this, 20 * kMs, [this] {
    std::lock_guard<std::mutex> lk(mu_);
    channel_ = Channel::Of(invitation_.channel);
    medium_.Tune(this, channel_);
  });
  return 0;
}

// With mu_ held: a beacon heard while looking for the group of an accepted invitation. The first of that group
// starts the client interface, which probes for the group and connects a moment later.
void P2pPeer::OnGroupBeacon(const FrameView& f) {
  if (!invitation_.joining || invitation_.found || f.body_len < 12) return;
  auto elements = ParseElements(f.body + 12, f.body_len - 12);
  if (!elements) return;
  const Element* ssid = FindElement(*elements, 0);
  if (ssid == nullptr || std::string(ssid->data, ssid->data + ssid->len) != invitation_.ssid) return;
  // Later beacons of the group stop at the check above; without this, each one would replace the
  // client and start over.
  invitation_.found = true;
  events_.push_back("found the invited group " + invitation_.ssid + " at " + MacToString(f.a3));
  // MakeClient rather than BecomeClient, which would lock mu_ a second time.
  Station& s = MakeClient(config_.interface_address, config_.persistent_passphrase, Channel::Of(invitation_.channel));
  s.Probe(invitation_.ssid);
  // Copied because the frame view is gone by the time the timer fires.
  const Mac bssid = f.a3;
  medium_.Schedule(this, 50 * kMs, [this, bssid] {
    std::lock_guard<std::mutex> lk(mu_);
    // Looks up the client when the timer fires, since BecomeClient may have replaced the station
    // in those 50 ms.
    if (client_ != nullptr) client_->Connect(bssid);
  });
}

void P2pPeer::OnReceive(const Bytes& mpdu, const RxInfo& rx) {
  auto f = ParseFrame(mpdu);
  if (!f || f->type != kMgmt || f->a2 == mac_) return;
  if (f->subtype == kAction) {
    // Action frames count only when addressed to this device; group-addressed ones are dropped.
    if (f->a1 != mac_) return;
    std::lock_guard<std::mutex> lk(mu_);
    OnAction(f->a2, f->body, f->body_len);
    return;
  }
  if (f->subtype == kBeacon) {
    std::lock_guard<std::mutex> lk(mu_);
    OnGroupBeacon(*f);
    return;
  }
  if (f->subtype != kProbeReq && f->subtype != kProbeResp) return;
  // Probe responses start with the 12 fixed bytes that SendMgmt writes, while probe requests go
  // straight to their elements.
  const size_t fixed = f->subtype == kProbeResp ? 12 : 0;
  if (f->body_len < fixed) return;
  auto elements = ParseElements(f->body + fixed, f->body_len - fixed);
  if (!elements) return;
  const bool has_p2p = FindVendorElement(*elements, kP2pOui, 0x09) != nullptr;
  std::lock_guard<std::mutex> lk(mu_);
  if (f->subtype == kProbeResp) {
    // Every response to this device adds an entry, so a device heard in several searches appears
    // several times.
    if (f->a1 == mac_) heard_.push_back({f->a2, rx.channel.number, has_p2p});
    return;
  }
  const Element* ssid = FindElement(*elements, 0);
  // Comes before the listening test, because a group owner has listening_ false and would
  // otherwise answer nothing.
  if (go_) {
    // A group owner answers its group's SSID and the wildcard, P2P element or not.
    const bool wildcard = ssid == nullptr || ssid->len == 0 ||
                          (ssid->len == sizeof(kWildcard) && std::memcmp(ssid->data, kWildcard, sizeof(kWildcard)) == 0);
    // Lengths are compared first, which also keeps memcmp within both buffers.
    const bool ours = ssid != nullptr && ssid->len == group_ssid_.size() &&
                      std::memcmp(ssid->data, group_ssid_.data(), ssid->len) == 0;
    if (!(IsGroup(f->a1) || f->a1 == mac_) || !(wildcard || ours)) return;
    SendMgmt(kProbeResp, f->a2, 0x0011, GroupElements(), 4);
    answered_++;
    return;
  }
  if (!listening_ || !has_p2p || !(IsGroup(f->a1) || f->a1 == mac_)) return;
  if (ssid != nullptr && ssid->len != 0 &&
      (ssid->len != sizeof(kWildcard) || std::memcmp(ssid->data, kWildcard, sizeof(kWildcard)) != 0)) {
    return;
  }
  bool ofdm = false;
  // Supported rates may continue in the extended rates element, id 50, so both are read. One rate
  // outside 802.11b is enough: 0x82, 0x84, 0x8B, 0x96 alone get no answer, but adding 0x0C does. A
  // request without rates is not answered either.
  for (uint8_t id : {uint8_t{1}, uint8_t{50}}) {
    if (const Element* rates = FindElement(*elements, id)) {
      for (uint8_t i = 0; i < rates->len; i++) ofdm |= !Is11bRate(rates->data[i]);
    }
  }
  if (!ofdm) return;
  SendMgmt(kProbeResp, f->a2, 0x0000, ProbeResponseElements(), 4);  // a P2P device is neither ESS nor IBSS
  answered_++;
  events_.push_back("answered probe request from " + MacToString(f->a2));
}

}  // namespace vk::air
