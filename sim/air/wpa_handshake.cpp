/*
 * Runs both ends of the WPA2 4-way and group key handshakes as two state machines over byte
 * buffers, together with the codecs and key derivation they share. A received PDU is parsed into
 * an EapolKey, checked for flags, replay counter and MIC, and turned into a HandshakeStep holding
 * a signed reply and install flags, or a failure text. Signed frames are first serialized with a
 * zero MIC field, and the MIC is then patched in at octet 81. Both roles build the RSNE bytes they
 * send and expect through the same helpers, so those comparisons are octet for octet. The
 * authenticator must be started with Start, and group rekeying works only once message 4 has been
 * accepted.
 */
#include "sim/air/wpa_handshake.h"

#include <algorithm>

#include "sim/air/ft_keys.h"
#include "sim/air/wpa_crypto.h"

namespace vk::air {

namespace {

constexpr uint8_t kEapolTypeKey = 3;
constexpr uint8_t kDescriptorRsn = 2;
constexpr uint8_t kKdeGtk = 1;
constexpr uint8_t kKdeIgtk = 9;

void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Most significant octet first, so 0x000FAC04 becomes 00 0F AC 04: the OUI, then the type.
void AppendSuite(Bytes* out, uint32_t s) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(s >> shift));
}

uint32_t ReadSuite(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The packet number is 48 bits, least significant octet first, in the first six octets; the last
// two are ignored. For example 02 01 00 00 00 00 reads as 0x0102. RscBytes is the inverse and
// leaves the last two octets zero.
uint64_t ReadRsc(const std::array<uint8_t, 8>& rsc) {
  uint64_t v = 0;
  for (int i = 5; i >= 0; i--) v = (v << 8) | rsc[i];
  return v;
}

std::array<uint8_t, 8> RscBytes(uint64_t v) {
  std::array<uint8_t, 8> r{};
  for (int i = 0; i < 6; i++) r[i] = static_cast<uint8_t>(v >> (8 * i));
  return r;
}

void AppendKde(Bytes* out, uint8_t type, const Bytes& data) {
  AppendElement(out, kEidVendor, Cat({Bytes{0x00, 0x0F, 0xAC, type}, data}));
}

// The GTK's packet number is not in its KDE: the callers put it in the frame's RSC field. The IGTK
// has no such field, so its KDE carries the 6-octet IPN itself, between the key id and the key.
Bytes GroupKdes(const GroupKey& gtk, const std::optional<GroupKey>& igtk) {
  Bytes kd;
  // Two octets precede the key: the key id in the low two bits, with the tx bit (value 4) left
  // clear, and a reserved zero.
  Bytes g = {static_cast<uint8_t>(gtk.key_id & 3), 0};
  g.insert(g.end(), gtk.key.begin(), gtk.key.end());
  AppendKde(&kd, kKdeGtk, g);
  if (igtk) {
    Bytes i;
    AppendLe16(&i, igtk->key_id);
    for (int b = 0; b < 6; b++) i.push_back(static_cast<uint8_t>(igtk->rsc >> (8 * b)));
    i.insert(i.end(), igtk->key.begin(), igtk->key.end());
    AppendKde(&kd, kKdeIgtk, i);
  }
  return kd;
}

// Takes a whole element and skips its id and length. An RSNE that is too short or does not parse
// counts as not capable, so it turns management frame protection off in MfpNegotiated.
bool MfpCapable(const Bytes& rsne_element) {
  if (rsne_element.size() < 2) return false;
  auto r = ParseRsne(rsne_element.data() + 2, rsne_element.size() - 2);
  return r && (r->capabilities & kRsnCapMfpCapable);
}

// The key data of message 2: the station's RSNE, in an FT initial association with PMKR1Name, MDE and FTE.
Bytes StationKeyData(const HandshakeParams& p) {
  if (!p.ft) return p.sta_rsne;
  return Cat({RsneWithPmkid(p.sta_rsne, p.ft->pmk_r1_name), p.ft->mde, p.ft->fte});
}

// The access point's RSNE as message 3 carries it.
Bytes ApRsneInMessage3(const HandshakeParams& p) {
  // The authenticator sends this and the supplicant compares message 3 against it, so both sides
  // must go through this function to stay equal.
  return p.ft ? RsneWithPmkid(p.ap_rsne, p.ft->pmk_r1_name) : p.ap_rsne;
}

// Leaves the reply empty and all flags false. Supplicant::GroupMessage1 relies on that empty reply
// to recognize a refusal.
HandshakeStep Refuse(std::string why) {
  HandshakeStep s;
  s.failure = std::move(why);
  return s;
}

}  // namespace

// The body may stop cleanly between fields, and whatever follows keeps its value in r; a field cut
// in the middle gives nullopt. Octets after the group management cipher are ignored.
std::optional<Rsne> ParseRsne(const uint8_t* body, size_t len) {
  if (len < 2 || Le16(body) != 1) return std::nullopt;
  Rsne r;
  // The defaults of Rsne hold one suite in each list. Without clearing them, parsed suites would
  // be added behind the defaults, and an element that ends early would seem to list suites it does
  // not carry.
  r.pairwise.clear();
  r.akms.clear();
  size_t i = 2;
  auto left = [&] { return len - i; };
  if (left() == 0) return r;
  if (left() < 4) return std::nullopt;
  r.group_cipher = ReadSuite(body + i);
  i += 4;
  for (std::vector<uint32_t>* list : {&r.pairwise, &r.akms}) {
    if (left() == 0) return r;
    if (left() < 2) return std::nullopt;
    size_t n = Le16(body + i);
    i += 2;
    // Dividing what is left, instead of multiplying the count, bounds the loop below. With 7
    // octets left, 7 / 4 = 1, so a count of 2 is refused.
    if (n > left() / 4) return std::nullopt;
    for (size_t k = 0; k < n; k++, i += 4) list->push_back(ReadSuite(body + i));
  }
  if (left() == 0) return r;
  if (left() < 2) return std::nullopt;
  r.capabilities = Le16(body + i);
  i += 2;
  if (left() == 0) return r;
  if (left() < 2) return std::nullopt;
  size_t n = Le16(body + i);
  i += 2;
  if (n > left() / 16) return std::nullopt;
  for (size_t k = 0; k < n; k++, i += 16) {
    std::array<uint8_t, 16> id;
    std::copy(body + i, body + i + 16, id.begin());
    r.pmkids.push_back(id);
  }
  if (left() == 0) return r;
  if (left() < 4) return std::nullopt;
  r.group_mgmt_cipher = ReadSuite(body + i);
  return r;
}

// With the default Rsne the body is 2 + 4 + 6 + 6 + 2 = 20 octets, so the element is 22.
Bytes RsneElement(const Rsne& r) {
  Bytes b;
  AppendLe16(&b, 1);
  AppendSuite(&b, r.group_cipher);
  AppendLe16(&b, static_cast<uint16_t>(r.pairwise.size()));
  for (uint32_t s : r.pairwise) AppendSuite(&b, s);
  AppendLe16(&b, static_cast<uint16_t>(r.akms.size()));
  for (uint32_t s : r.akms) AppendSuite(&b, s);
  AppendLe16(&b, r.capabilities);
  // Fields are found by position alone, so a group management cipher needs a PMKID count before
  // it, even a count of zero.
  if (!r.pmkids.empty() || r.group_mgmt_cipher) {
    AppendLe16(&b, static_cast<uint16_t>(r.pmkids.size()));
    for (const auto& id : r.pmkids) b.insert(b.end(), id.begin(), id.end());
  }
  if (r.group_mgmt_cipher) AppendSuite(&b, r.group_mgmt_cipher);
  Bytes e;
  AppendElement(&e, kEidRsn, b);
  return e;
}

// Octets beyond the length in the EAPOL header are allowed and ignored. The checks also guarantee
// at least 99 octets, which later fixed-offset accesses such as the MIC at 81 depend on.
std::optional<EapolKey> ParseEapolKey(const uint8_t* pdu, size_t len) {
  if (len < kEapolKeyFixed || pdu[1] != kEapolTypeKey || pdu[4] != kDescriptorRsn) return std::nullopt;
  size_t body = Be16(pdu + 2);
  // The length field excludes the 4-octet header, hence len - 4. The lower bound of 95 also keeps
  // the subtraction in the key data check from wrapping.
  if (body > len - 4 || body < kEapolKeyFixed - 4) return std::nullopt;
  EapolKey k;
  k.eapol_version = pdu[0];
  const uint8_t* d = pdu + 5;
  k.key_info = Be16(d);
  k.key_length = Be16(d + 2);
  for (int i = 0; i < 8; i++) k.replay_counter = (k.replay_counter << 8) | d[4 + i];
  std::copy(d + 12, d + 44, k.nonce.begin());
  std::copy(d + 44, d + 60, k.iv.begin());
  std::copy(d + 60, d + 68, k.rsc.begin());
  std::copy(d + 76, d + 92, k.mic.begin());
  size_t kd_len = Be16(d + 92);
  // The key data has to fit in the declared body, not just in the buffer: a body of 117 octets
  // leaves room for at most 117 - 95 = 22.
  if (kd_len > body - (kEapolKeyFixed - 4)) return std::nullopt;
  k.key_data.assign(d + 94, d + 94 + kd_len);
  return k;
}

// Writes k.mic as it stands and computes nothing; signers pass a zero MIC and patch the result in.
// The 8 octets between RSC and MIC stay zero, and ParseEapolKey skips them.
Bytes EapolKeyBytes(const EapolKey& k) {
  Bytes b(kEapolKeyFixed + k.key_data.size(), 0);
  b[0] = k.eapol_version;
  b[1] = kEapolTypeKey;
  PutBe16(&b[2], static_cast<uint16_t>(kEapolKeyFixed - 4 + k.key_data.size()));
  b[4] = kDescriptorRsn;
  uint8_t* d = &b[5];
  PutBe16(d, k.key_info);
  PutBe16(d + 2, k.key_length);
  for (int i = 0; i < 8; i++) d[4 + i] = static_cast<uint8_t>(k.replay_counter >> (8 * (7 - i)));
  std::copy(k.nonce.begin(), k.nonce.end(), d + 12);
  std::copy(k.iv.begin(), k.iv.end(), d + 44);
  std::copy(k.rsc.begin(), k.rsc.end(), d + 60);
  std::copy(k.mic.begin(), k.mic.end(), d + 76);
  PutBe16(d + 92, static_cast<uint16_t>(k.key_data.size()));
  std::copy(k.key_data.begin(), k.key_data.end(), b.begin() + kEapolKeyFixed);
  return b;
}

// Unknown elements and KDEs are skipped, and if one kind occurs twice the last wins. An element
// running past the end, or a GTK or IGTK KDE of the wrong size, fails the whole parse.
std::optional<KeyData> ParseKeyData(const uint8_t* p, size_t len) {
  KeyData kd;
  size_t i = 0;
  while (i < len) {
    // A real vendor element has a nonzero length, so 0xDD followed by zero is padding. Padding may
    // be a single octet, in which case 0xDD is the very last one and has no length to read. This
    // test must come before the general length check, which would refuse that case.
    if (p[i] == kEidVendor && (len - i < 2 || p[i + 1] == 0)) break;  // padding
    if (len - i < 2 || len - i - 2 < p[i + 1]) return std::nullopt;
    uint8_t id = p[i], n = p[i + 1];
    const uint8_t* e = p + i + 2;
    if (id == kEidRsn) {
      kd.rsne = Bytes(p + i, e + n);
    } else if (id == kEidVendor && n >= 4 && e[0] == 0x00 && e[1] == 0x0F && e[2] == 0xAC) {
      // Here e covers OUI and type, so the KDE's own data starts 4 octets in, and n >= 4 keeps vn
      // from wrapping.
      const uint8_t* v = e + 4;
      size_t vn = n - 4;
      if (e[3] == kKdeGtk) {
        // Two octets of key id and flags, then a key of 5 to 32 octets. Callers that install the
        // key insist on 16 themselves.
        if (vn < 2 + 5 || vn > 2 + 32) return std::nullopt;
        kd.gtk = KeyData::Gtk{static_cast<uint8_t>(v[0] & 3), (v[0] & 4) != 0, Bytes(v + 2, v + vn)};
      } else if (e[3] == kKdeIgtk) {
        // Key id (2), IPN (6) and a 16-octet key make exactly 24.
        if (vn != 8 + 16) return std::nullopt;
        KeyData::Igtk ig;
        ig.key_id = Le16(v);
        for (int b = 5; b >= 0; b--) ig.ipn = (ig.ipn << 8) | v[2 + b];
        ig.key.assign(v + 8, v + vn);
        kd.igtk = ig;
      }
    }
    i += 2 + n;
  }
  return kd;
}

bool MfpNegotiated(const HandshakeParams& p) { return MfpCapable(p.ap_rsne) && MfpCapable(p.sta_rsne); }

uint16_t KeyDescriptorVersion(uint32_t akm) { return akm == kAkmPskSha256 || akm == kAkmFtPsk ? 3 : 2; }

Ptk DerivePtk(const HandshakeParams& p, const std::array<uint8_t, 32>& anonce,
              const std::array<uint8_t, 32>& snonce) {
  // The FT parameters take precedence over the AKM: when they are present, neither the PMK nor
  // p.akm is used here.
  if (p.ft) return DeriveFtPtk(p.ft->pmk_r1, anonce, snonce, p.aa, p.spa);
  // Ordering each pair by value rather than by role lets both sides feed the same octets into the
  // derivation without agreeing on who comes first.
  const Bytes data = Cat({std::min(p.aa, p.spa), std::max(p.aa, p.spa), std::min(anonce, snonce),
                          std::max(anonce, snonce)});
  Bytes k = p.akm == kAkmPskSha256 ? KdfSha256(p.pmk, "Pairwise key expansion", data, 384)
                                   : PrfSha1(p.pmk, "Pairwise key expansion", data, 384);
  // 384 bits are 48 octets: 0 to 15 KCK, 16 to 31 KEK, 32 to 47 TK.
  return Ptk{Bytes(k.begin(), k.begin() + 16), Bytes(k.begin() + 16, k.begin() + 32), Bytes(k.begin() + 32, k.end())};
}

// The PDU is taken by value because the MIC field is zeroed in it, which leaves the caller's frame
// untouched. It must be at least 97 octets long. HMAC-SHA1 yields 20 octets, of which the first 16
// are kept.
std::array<uint8_t, 16> EapolMic(uint16_t version, const Bytes& kck, Bytes pdu) {
  std::fill(pdu.begin() + 81, pdu.begin() + 97, 0);  // MIC field: EAPOL header 4 + descriptor offset 77
  Bytes m = version == 3 ? AesCmac(kck, pdu.data(), pdu.size()) : HmacSha1(kck, pdu.data(), pdu.size());
  std::array<uint8_t, 16> mic;
  std::copy(m.begin(), m.begin() + 16, mic.begin());
  return mic;
}

// Expects a frame that ParseEapolKey has accepted, since the length in its header decides how much
// is hashed. With a length field of 95 in a 103-octet buffer, the MIC covers 99 octets.
bool EapolMicValid(uint16_t version, const Bytes& kck, const uint8_t* pdu, size_t len) {
  if (len < kEapolKeyFixed) return false;
  size_t used = std::min(len, 4 + static_cast<size_t>(Be16(pdu + 2)));  // drop padding after the PDU
  auto mic = EapolMic(version, kck, Bytes(pdu, pdu + used));
  return std::equal(mic.begin(), mic.end(), pdu + 81);
}

// ----- Authenticator -----------------------------------------------------------------------------------------

Authenticator::Authenticator(HandshakeParams params, GroupKey gtk, std::optional<GroupKey> igtk)
    : p_(std::move(params)), gtk_(std::move(gtk)), igtk_(std::move(igtk)) {}

// Expects k.mic still zero and ptk_ already set, so it serves message 3 and group message 1 but
// not message 1, which is sent unsigned.
Bytes Authenticator::Sign(EapolKey k) {
  Bytes pdu = EapolKeyBytes(k);
  k.mic = EapolMic(KeyDescriptorVersion(p_.akm), ptk_.kck, pdu);
  std::copy(k.mic.begin(), k.mic.end(), pdu.begin() + 81);
  return pdu;
}

// AES key wrap works on 8-octet blocks and needs at least two. A GTK KDE alone is 24 octets and
// goes unpadded; with a 30-octet IGTK KDE it is 54, so 0xDD and one zero make 56.
Bytes Authenticator::WrapKeyData(Bytes plain) const {
  // Padded with 0xDD and zeros to a multiple of 8 octets and at least 16.
  if (plain.size() % 8 != 0 || plain.size() < 16) {
    plain.push_back(kEidVendor);
    while (plain.size() % 8 != 0 || plain.size() < 16) plain.push_back(0);
  }
  return AesKeyWrap(ptk_.kek, plain);
}

// The replay counter keeps rising across restarts and is never reset, so answers to an earlier run
// do not match.
Bytes Authenticator::Start(const std::array<uint8_t, 32>& anonce) {
  anonce_ = anonce;
  have_ptk_ = false;
  state_ = State::PtkStart;
  EapolKey k;
  k.key_info = KeyDescriptorVersion(p_.akm) | kKeyInfoPairwise | kKeyInfoAck;
  k.key_length = 16;
  k.replay_counter = ++replay_;
  k.nonce = anonce_;
  last_ = EapolKeyBytes(k);
  return last_;
}

// Reads the group keys at the time of the call, so a rebuilt message 3 carries whatever gtk_ and
// igtk_ hold by then.
Bytes Authenticator::Message3() {
  EapolKey k;
  k.key_info = KeyDescriptorVersion(p_.akm) | kKeyInfoPairwise | kKeyInfoInstall | kKeyInfoAck | kKeyInfoMic |
               kKeyInfoSecure | kKeyInfoEncryptedData;
  k.key_length = 16;
  k.replay_counter = ++replay_;
  k.nonce = anonce_;
  k.rsc = RscBytes(gtk_.rsc);
  Bytes plain = ApRsneInMessage3(p_);
  if (p_.ft) plain = Cat({plain, p_.ft->mde, p_.ft->fte});
  Bytes kdes = GroupKdes(gtk_, igtk_);
  plain.insert(plain.end(), kdes.begin(), kdes.end());
  k.key_data = WrapKeyData(plain);
  return Sign(k);
}

// The pairwise bit stays clear, which is how Supplicant::Receive tells this from messages 1 and 3.
// It is protected by the KCK and KEK of the finished 4-way handshake.
Bytes Authenticator::GroupMessage1() {
  EapolKey k;
  k.key_info = KeyDescriptorVersion(p_.akm) | kKeyInfoAck | kKeyInfoMic | kKeyInfoSecure | kKeyInfoEncryptedData;
  k.replay_counter = ++replay_;
  k.rsc = RscBytes(gtk_.rsc);
  k.key_data = WrapKeyData(GroupKdes(gtk_, igtk_));
  return Sign(k);
}

// Rebuilds the message instead of sending stored octets, because the new replay counter is covered
// by the MIC. Message 1 repeats the same ANonce. After a resend, Receive refuses an answer to the
// earlier copy, as its counter is no longer current. Idle and Done give an empty result.
Bytes Authenticator::Resend() {
  if (state_ == State::PtkStart) return Start(anonce_);
  if (state_ == State::PtkNegotiating) return last_ = Message3();
  if (state_ == State::GroupRekey) return last_ = GroupMessage1();
  return {};
}

Bytes Authenticator::StartGroupRekey(GroupKey gtk, std::optional<GroupKey> igtk) {
  gtk_ = std::move(gtk);
  igtk_ = std::move(igtk);
  // The keys are stored before this check, so a handshake that has not yet built message 3 will
  // deliver them there, although nothing is sent now.
  if (state_ != State::Done && state_ != State::GroupRekey) return {};
  state_ = State::GroupRekey;
  return last_ = GroupMessage1();
}

// A refused frame changes no state, so the caller can go on waiting or resend.
HandshakeStep Authenticator::Receive(const uint8_t* pdu, size_t len) {
  auto k = ParseEapolKey(pdu, len);
  if (!k) return Refuse("not an EAPOL-Key frame");
  if (k->key_info & kKeyInfoAck) return Refuse("key ack from the supplicant");
  // The supplicant echoes the counter of the message it answers. After Start sends 1, message 2
  // must carry 1; message 3 then goes out with 2, and message 4 must carry 2.
  if (k->replay_counter != replay_) return Refuse("replay counter");
  if (!(k->key_info & kKeyInfoMic)) return Refuse("no MIC");
  uint16_t version = KeyDescriptorVersion(p_.akm);
  if ((k->key_info & kKeyInfoVersionMask) != version) return Refuse("key descriptor version");
  HandshakeStep s;
  switch (state_) {
    case State::PtkStart: {
      if (!(k->key_info & kKeyInfoPairwise)) return Refuse("message 2 without pairwise bit");
      // The SNonce comes from a frame not yet verified, so the keys stay in a local until the MIC
      // and the key data have both passed. The MIC also shows that the station holds the same PMK
      // or PMK-R1.
      Ptk ptk = DerivePtk(p_, anonce_, k->nonce);
      if (!EapolMicValid(version, ptk.kck, pdu, len)) return Refuse("message 2 MIC");
      // Compares the complete key data, so extra elements or another order are refused too.
      if (k->key_data != StationKeyData(p_)) return Refuse("message 2 RSNE differs from the association request");
      ptk_ = ptk;
      have_ptk_ = true;
      state_ = State::PtkNegotiating;
      s.reply = last_ = Message3();
      return s;
    }
    case State::PtkNegotiating:
      // Message 4 has the secure bit set, while message 2 does not.
      if (!(k->key_info & kKeyInfoPairwise) || !(k->key_info & kKeyInfoSecure)) return Refuse("not message 4");
      if (!EapolMicValid(version, ptk_.kck, pdu, len)) return Refuse("message 4 MIC");
      state_ = State::Done;
      // The authenticator installs only now, since message 4 shows that the station has accepted
      // message 3.
      s.install_ptk = s.install_group = s.completed = true;
      return s;
    case State::GroupRekey:
      if (k->key_info & kKeyInfoPairwise) return Refuse("pairwise frame during group rekey");
      if (!EapolMicValid(version, ptk_.kck, pdu, len)) return Refuse("group message 2 MIC");
      state_ = State::Done;
      // No install flag is set here: the caller supplied these group keys to StartGroupRekey
      // itself.
      s.completed = true;
      return s;
    default:
      return Refuse("no handshake running");
  }
}

// ----- Supplicant --------------------------------------------------------------------------------------------

Supplicant::Supplicant(HandshakeParams params, const std::array<uint8_t, 32>& snonce)
    : p_(std::move(params)), snonce_(snonce) {}

namespace {

// An answer of the supplicant (message 2 or 4, group message 2): the received frame's replay counter, the MIC under
// the KCK.
Bytes SupplicantReply(uint16_t version, uint16_t info, const EapolKey& k, const std::array<uint8_t, 32>& nonce,
                      Bytes key_data, const Bytes& kck) {
  EapolKey r;
  r.eapol_version = k.eapol_version;
  r.key_info = static_cast<uint16_t>(version | info | kKeyInfoMic);
  r.replay_counter = k.replay_counter;
  r.nonce = nonce;
  r.key_data = std::move(key_data);
  Bytes pdu = EapolKeyBytes(r);
  auto mic = EapolMic(version, kck, pdu);
  std::copy(mic.begin(), mic.end(), pdu.begin() + 81);
  return pdu;
}

// Key data sent without the encrypted flag is refused like data that fails to unwrap.
std::optional<KeyData> UnwrapKeyData(const EapolKey& k, const Bytes& kek) {
  if (!(k.key_info & kKeyInfoEncryptedData)) return std::nullopt;
  auto plain = AesKeyUnwrap(kek, k.key_data);
  if (!plain) return std::nullopt;
  return ParseKeyData(plain->data(), plain->size());
}

}  // namespace

// Keeps no state: the caller has to store the returned counter and pass it in next time. The order
// of the branches matters, as k may be read only after the first one, and the counter and key data
// are judged only once the MIC has held.
GroupAnswer AnswerGroupMessage1(const Bytes& kck, const Bytes& kek, std::optional<uint64_t> replay,
                                const uint8_t* pdu, size_t len) {
  GroupAnswer a;
  auto k = ParseEapolKey(pdu, len);
  // The caller gives no AKM, so the frame's own version selects the MIC algorithm.
  const uint16_t version = k ? static_cast<uint16_t>(k->key_info & kKeyInfoVersionMask) : 0;
  if (!k || (k->key_info & (kKeyInfoPairwise | kKeyInfoAck | kKeyInfoMic)) != (kKeyInfoAck | kKeyInfoMic)) {
    a.step = Refuse("not a group message 1");
  } else if (!EapolMicValid(version, kck, pdu, len)) {
    a.step = Refuse("group message 1 MIC");
  } else if (replay && k->replay_counter <= *replay) {
    a.step = Refuse("replayed group message 1");
  } else if (auto kd = UnwrapKeyData(*k, kek); !kd) {
    a.step = Refuse("group message 1 key data");
  } else if (!kd->gtk || kd->gtk->key.size() != 16) {
    a.step = Refuse("no usable GTK KDE");
  } else {
    a.gtk = GroupKey{kd->gtk->key_id, kd->gtk->key, ReadRsc(k->rsc)};
    if (kd->igtk) a.igtk = GroupKey{static_cast<uint8_t>(kd->igtk->key_id), kd->igtk->key, kd->igtk->ipn};
    a.replay_counter = k->replay_counter;
    a.step.reply = SupplicantReply(version, kKeyInfoSecure, *k, {}, {}, kck);
    a.step.install_group = a.step.completed = true;
  }
  return a;
}

Bytes Supplicant::Reply(uint16_t info, const EapolKey& k, const std::array<uint8_t, 32>& nonce, Bytes key_data,
                        const Bytes& kck) {
  return SupplicantReply(KeyDescriptorVersion(p_.akm), info, k, nonce, std::move(key_data), kck);
}

std::optional<KeyData> Supplicant::Unwrap(const EapolKey& k, const Bytes& kek) const { return UnwrapKeyData(k, kek); }

// Both checks come before the first assignment, so a refusal leaves the previous group keys in
// place.
bool Supplicant::TakeGroupKeys(const KeyData& kd, const EapolKey& k, std::string* failure) {
  if (!kd.gtk || kd.gtk->key.size() != 16) {
    *failure = "no usable GTK KDE";
    return false;
  }
  if (MfpNegotiated(p_) && !kd.igtk) {
    *failure = "no IGTK KDE with management frame protection";
    return false;
  }
  gtk_ = GroupKey{kd.gtk->key_id, kd.gtk->key, ReadRsc(k.rsc)};
  if (kd.igtk) igtk_ = GroupKey{static_cast<uint8_t>(kd.igtk->key_id), kd.igtk->key, kd.igtk->ipn};
  return true;
}

// Message 1 has no MIC, so its counter is checked but not stored in replay_. The derived keys go
// to tptk_ and a finished handshake stays Done, so ptk_ keeps serving group messages until a
// message 3 is verified.
HandshakeStep Supplicant::Message1(const EapolKey& k) {
  if (replay_ && k.replay_counter <= *replay_) return Refuse("replayed message 1");
  anonce_ = k.nonce;
  tptk_ = DerivePtk(p_, anonce_, snonce_);
  if (state_ != State::Done) state_ = State::PtkNegotiating;
  HandshakeStep s;
  s.reply = Reply(kKeyInfoPairwise, k, snonce_, StationKeyData(p_), tptk_.kck);  // signed with the new PTK
  return s;
}

// Each check returns before anything is stored, and TakeGroupKeys, the last of them, stores only
// on success. The counter, ptk_ and the state therefore move together or not at all.
HandshakeStep Supplicant::Message3(const EapolKey& k, const uint8_t* pdu, size_t len) {
  if (k.nonce != anonce_) return Refuse("message 3 ANonce differs from message 1");
  if (!EapolMicValid(KeyDescriptorVersion(p_.akm), tptk_.kck, pdu, len)) return Refuse("message 3 MIC");
  if (replay_ && k.replay_counter <= *replay_) return Refuse("replayed message 3");
  auto kd = Unwrap(k, tptk_.kek);
  if (!kd) return Refuse("message 3 key data");
  // The RSNE in message 3 is covered by the MIC, unlike the one in a beacon, so a difference shows
  // that the advertised security settings were altered on the way.
  if (!kd->rsne || *kd->rsne != ApRsneInMessage3(p_)) return Refuse("message 3 RSNE differs from the beacon");
  HandshakeStep s;
  if (!TakeGroupKeys(*kd, k, &s.failure)) return s;
  replay_ = k.replay_counter;
  ptk_ = tptk_;
  state_ = State::Done;
  s.reply = Reply(kKeyInfoPairwise | kKeyInfoSecure, k, {}, {}, ptk_.kck);
  s.install_ptk = s.install_group = s.completed = true;
  return s;
}

HandshakeStep Supplicant::GroupMessage1(const uint8_t* pdu, size_t len) {
  if (state_ != State::Done) return Refuse("group message before the 4-way handshake");
  GroupAnswer a = AnswerGroupMessage1(ptk_.kck, ptk_.kek, replay_, pdu, len);
  if (a.step.reply.empty()) return a.step;
  // The shared answer cannot know whether protection was negotiated, so that is decided here. The
  // finished reply is dropped and the stored counter stays as it was.
  if (MfpNegotiated(p_) && !a.igtk) return Refuse("no IGTK KDE with management frame protection");
  gtk_ = a.gtk;
  if (a.igtk) igtk_ = a.igtk;
  replay_ = a.replay_counter;
  return a.step;
}

void Supplicant::TakeReplayCounter(uint64_t replay) {
  if (!replay_ || replay > *replay_) replay_ = replay;
}

HandshakeStep Supplicant::Receive(const uint8_t* pdu, size_t len) {
  auto k = ParseEapolKey(pdu, len);
  if (!k) return Refuse("not an EAPOL-Key frame");
  if (!(k->key_info & kKeyInfoAck)) return Refuse("no key ack");
  // This binds the frame's version to the AKM, so AnswerGroupMessage1, which takes the version
  // from the frame, gets the negotiated one.
  if ((k->key_info & kKeyInfoVersionMask) != KeyDescriptorVersion(p_.akm)) return Refuse("key descriptor version");
  if (k->key_info & kKeyInfoPairwise) {
    // Both messages have the pairwise and ack bits; only message 3 is signed, so the MIC bit
    // separates them.
    return (k->key_info & kKeyInfoMic) ? Message3(*k, pdu, len) : Message1(*k);
  }
  return GroupMessage1(pdu, len);
}

}  // namespace vk::air
