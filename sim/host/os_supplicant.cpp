/*
 * Runs the station's side of the key handshakes and holds the helpers for key records, nonces and
 * EAPOL frames that the authenticator uses too. Poll picks out the access point's frames; Take
 * lets the handshake process them, sends the reply and then hands new keys to Plumb, which calls
 * the KeyPlumbing function given to the constructor. That function can lead to the WDI peer or,
 * through the WDI message library, to the data path. A fast transition takes three calls in order,
 * FtAuthElements, AnswerFtParamsNeeded and CompleteFastTransition, which share the ft_ members.
 */
#include "sim/host/os_supplicant.h"

#include <cstring>

#include "sim/air/dot11.h"
#include "sim/air/wpa_crypto.h"
#include "sim/host/wdi_peer.h"

namespace vk::host {
namespace {

// The platform's cipher algorithm numbers and the WDI property that adds keys.
constexpr ULONG kAlgorithmCcmp = 4, kAlgorithmBip = 6;
constexpr ULONG kAddCipherKeysOid = 0xE440001D;
constexpr ULONG kDirectionReceive = 1, kDirectionBoth = 3;

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", v);
  return text;
}

// A receive counter as the key record carries it: the low six octets, least significant first.
void PutCounter(uint64_t counter, UCHAR out[6]) {
  // 0x010203 becomes 03 02 01 00 00 00; bits above the 48th are dropped.
  for (int i = 0; i < 6; i++) out[i] = (UCHAR)(counter >> (8 * i));
}

}  // namespace

std::array<uint8_t, 32> NewNonce() {
  air::Bytes r = air::RandomBytes(32);
  std::array<uint8_t, 32> n{};
  std::memcpy(n.data(), r.data(), n.size());
  return n;
}

std::string StatusText(uint32_t status) { return Hex(status); }

// The record borrows the key octets, so tk must outlive the plumbing call. No key id is marked as
// present, and KeyType 1 is what Plumb later recognizes a pairwise key by; group and integrity
// records leave it at 0.
WDI_CIPHER_KEY PairwiseKeyRecord(const air::Mac& bssid, const air::Bytes& tk) {
  WDI_CIPHER_KEY key{};
  key.Present = WDI_CIPHER_KEY_PRESENT_PEER | WDI_CIPHER_KEY_PRESENT_CCMP | WDI_CIPHER_KEY_PRESENT_ALGORITHM |
                WDI_CIPHER_KEY_PRESENT_DIRECTION;
  std::memcpy(key.PeerMacAddress, bssid.data(), 6);
  key.CcmpKey = const_cast<PUCHAR>(tk.data());
  key.CcmpKeyLength = (ULONG)tk.size();
  key.CipherAlgorithm = kAlgorithmCcmp;
  key.Direction = kDirectionBoth;
  key.KeyType = 1;
  return key;
}

// A group key (CCMP) or an integrity key (BIP): receive only, under its key id with its counter.
static WDI_CIPHER_KEY ReceiveKeyRecord(const air::GroupKey& k, bool integrity) {
  WDI_CIPHER_KEY key{};
  key.Present = WDI_CIPHER_KEY_PRESENT_KEY_ID | WDI_CIPHER_KEY_PRESENT_RSC | WDI_CIPHER_KEY_PRESENT_ALGORITHM |
                WDI_CIPHER_KEY_PRESENT_DIRECTION |
                (integrity ? WDI_CIPHER_KEY_PRESENT_BIP : WDI_CIPHER_KEY_PRESENT_CCMP);
  key.KeyId = k.key_id;
  PutCounter(k.rsc, key.ReceiveSequenceCount);
  (integrity ? key.BipKey : key.CcmpKey) = const_cast<PUCHAR>(k.key.data());
  (integrity ? key.BipKeyLength : key.CcmpKeyLength) = (ULONG)k.key.size();
  key.CipherAlgorithm = integrity ? kAlgorithmBip : kAlgorithmCcmp;
  key.Direction = kDirectionReceive;
  return key;
}

WDI_CIPHER_KEY GroupKeyRecord(const air::GroupKey& gtk) { return ReceiveKeyRecord(gtk, false); }
WDI_CIPHER_KEY IntegrityKeyRecord(const air::GroupKey& igtk) { return ReceiveKeyRecord(igtk, true); }

// Type 2 is a data frame. The outputs are written after the last check, so on false they keep what
// the caller had in them.
bool EapolOf(const ReceivedFrame& frame, air::Mac* transmitter, air::Bytes* pdu) {
  auto view = air::ParseFrame(frame.bytes);
  uint16_t ethertype = 0;
  size_t offset = 0;
  if (!view || view->type != 2 || !air::ReadLlcSnap(view->body, view->body_len, &ethertype, &offset) ||
      ethertype != air::kEthertypeEapol) {
    return false;
  }
  *transmitter = view->a2;
  pdu->assign(view->body + offset, view->body + view->body_len);
  return true;
}

// The returned function keeps a reference to wdi, which therefore must outlive it.
KeyPlumbing WdiKeyPlumbing(WdiPeer& wdi, uint16_t port) {
  return [&wdi, port](const WDI_CIPHER_KEYS_PARAMETERS& keys) {
    return wdi.SendMessage(kAddCipherKeysOid, port, &keys).status;
  };
}

KeyPlumbing DataPathKeyPlumbing(DataPathPlatform& dp, uint16_t port, const air::Mac& bssid,
                                std::function<void(const WDI_CIPHER_KEY&)> seen) {
  return [&dp, port, bssid, seen](const WDI_CIPHER_KEYS_PARAMETERS& keys) {
    ULONG length = 0;
    UCHAR* wire = nullptr;
    // The generated message starts with a WDI header, while the parser wants the body alone, so
    // both pointer and length are moved past the header below.
    NDIS_STATUS status = WdiGenerateMessage(WDI_MSG_SET_ADD_CIPHER_KEYS, &keys, WDI_MESSAGE_HEADER_SIZE,
                                            &WdiPeerAllocator, &length, &wire);
    if (status != NDIS_STATUS_SUCCESS) return status;
    WDI_CIPHER_KEYS_PARAMETERS parsed{};
    status = WdiParseMessage(WDI_MSG_SET_ADD_CIPHER_KEYS, length - WDI_MESSAGE_HEADER_SIZE,
                             wire + WDI_MESSAGE_HEADER_SIZE, &WdiPeerAllocator, &parsed);
    WdiFreeGenerated(&WdiPeerAllocator, wire);
    if (status != NDIS_STATUS_SUCCESS) return status;
    for (ULONG i = 0; i < parsed.KeyCount && status == NDIS_STATUS_SUCCESS; i++) {
      const WDI_CIPHER_KEY& k = parsed.Keys[i];
      if (seen) seen(k);
      // An integrity key, or a CCMP key that is not 16 octets long, is passed over without
      // touching status; seen has had it by then.
      if ((k.Present & WDI_CIPHER_KEY_PRESENT_CCMP) == 0 || k.CcmpKeyLength != 16) continue;
      // The peer bit tells the kinds apart: a pairwise key goes in under id 0, a group key under
      // its own id, such as 1.
      const bool pairwise = (k.Present & WDI_CIPHER_KEY_PRESENT_PEER) != 0;
      if (dp.InstallKey(port, bssid.data(), k.CcmpKey, !pairwise, pairwise ? 0 : (uint8_t)k.KeyId) != 0)
        status = NDIS_STATUS_FAILURE;
    }
    // A key the firmware refuses ends the loop through status and not by a return, so the parsed
    // message is still cleaned up.
    WdiCleanupMessage(WDI_MSG_SET_ADD_CIPHER_KEYS, &WdiPeerAllocator, &parsed);
    return status;
  };
}

namespace {

// The RSNE (whole element) among the elements of a frame body that start after `fixed` bytes; empty when none.
air::Bytes RsneOfBody(const UCHAR* p, size_t length, size_t fixed) {
  // at stands on an element's id octet. With fixed 4 and a first element of length 4, the next one
  // starts at 4 + 2 + 4 = 10. An element that runs past the end stops the walk, and a null body
  // gives the empty result.
  for (size_t at = fixed; p != nullptr && at + 2 <= length;) {
    const size_t len = p[at + 1];
    if (at + 2 + len > length) break;
    if (p[at] == air::kEidRsn) return air::Bytes(p + at, p + at + 2 + len);
    at += 2 + len;
  }
  return {};
}

}  // namespace

// Two octets of capability and two of listen interval make 4; the six-octet address of a
// reassociation makes it 10. The RSNE is copied out before the clean-up, so the result does not
// depend on the parsed message.
air::Bytes AssociationRequestRsne(const std::vector<uint8_t>& result_body, bool reassociation) {
  WDI_ASSOCIATION_RESULT_PARAMETERS r{};
  if (WdiParseMessage(WDI_MSG_INDICATION_ASSOCIATION_RESULT, (ULONG)result_body.size(), result_body.data(),
                      &WdiPeerAllocator, &r) != NDIS_STATUS_SUCCESS) {
    return {};
  }
  // Capability and listen interval (and the current AP's address in a reassociation) come before the elements.
  air::Bytes rsne = RsneOfBody(r.RequestFrame, r.RequestFrameLength, reassociation ? 10 : 4);
  WdiCleanupMessage(WDI_MSG_INDICATION_ASSOCIATION_RESULT, &WdiPeerAllocator, &r);
  return rsne;
}

air::Bytes AssociationBeaconRsne(const std::vector<uint8_t>& result_body) {
  WDI_ASSOCIATION_RESULT_PARAMETERS r{};
  if (WdiParseMessage(WDI_MSG_INDICATION_ASSOCIATION_RESULT, (ULONG)result_body.size(), result_body.data(),
                      &WdiPeerAllocator, &r) != NDIS_STATUS_SUCCESS) {
    return {};
  }
  // Time stamp, beacon interval and capability come before the elements.
  air::Bytes rsne = RsneOfBody(r.BeaconIes, r.BeaconIesLength, 12);
  WdiCleanupMessage(WDI_MSG_INDICATION_ASSOCIATION_RESULT, &WdiPeerAllocator, &r);
  return rsne;
}

air::Bytes AssociationResponseElements(const std::vector<uint8_t>& result_body) {
  WDI_ASSOCIATION_RESULT_PARAMETERS r{};
  if (WdiParseMessage(WDI_MSG_INDICATION_ASSOCIATION_RESULT, (ULONG)result_body.size(), result_body.data(),
                      &WdiPeerAllocator, &r) != NDIS_STATUS_SUCCESS) {
    return {};
  }
  air::Bytes ies;
  // Capability, status and AID take 2 octets each, 6 together; a response with no octet beyond
  // them yields an empty result.
  if (r.ResponseFrame != nullptr && r.ResponseFrameLength > 6)
    ies.assign(r.ResponseFrame + 6, r.ResponseFrame + r.ResponseFrameLength);
  WdiCleanupMessage(WDI_MSG_INDICATION_ASSOCIATION_RESULT, &WdiPeerAllocator, &r);
  return ies;
}

namespace {

// The FT initial association's key holders, from the association response's MDE and FTE.
struct FtHolders {
  uint16_t mdid = 0;
  air::Bytes r0kh_id;
  air::Mac r1kh_id{};
  air::Bytes mde, fte;  // whole elements
};
// Both elements have to be there and parse, and the FTE has to name both key holders, since the FT
// keys are derived from their ids.
std::optional<FtHolders> FtHoldersOf(const air::Bytes& ies) {
  auto elements = air::ParseElements(ies.data(), ies.size());
  if (!elements) return std::nullopt;
  const air::Element* md = air::FindElement(*elements, air::kEidMobilityDomain);
  const air::Element* ft = air::FindElement(*elements, air::kEidFastTransition);
  if (!md || !ft) return std::nullopt;
  auto mdid = air::ParseMde(md->data, md->len);
  auto fte = air::ParseFte(ft->data, ft->len);
  if (!mdid || !fte || !fte->r1kh_id || fte->r0kh_id.empty()) return std::nullopt;
  return FtHolders{*mdid, fte->r0kh_id, *fte->r1kh_id, air::Bytes(md->data - 2, md->data + md->len),
                   air::Bytes(ft->data - 2, ft->data + ft->len)};
}

// Under FT-PSK the key chain runs from the passphrase to the PMK, on to PMK-R0 (bound to the
// mobility domain and the R0 key holder) and then to PMK-R1 (bound to the R1 key holder). If the
// holders are missing, ft stays empty here and the constructor notes it as an event.
air::HandshakeParams ParamsOf(const SupplicantConfig& c) {
  air::HandshakeParams p{air::PmkFromPassphrase(c.passphrase, c.ssid), c.bssid, c.own, c.akm, c.ap_rsne, c.sta_rsne,
                         std::nullopt};
  if (c.akm != air::kAkmFtPsk) return p;
  if (auto h = FtHoldersOf(c.assoc_response_ies)) {
    const air::PmkR1 r1 = air::DerivePmkR1(air::DerivePmkR0(p.pmk, c.ssid, h->mdid, h->r0kh_id, c.own), h->r1kh_id, c.own);
    p.ft = air::FtInitial{r1.key, r1.name, h->mde, h->fte};
  }
  return p;
}

// The elements of an authentication frame's body behind algorithm, transaction and status.
std::optional<std::vector<air::Element>> AuthElements(const UCHAR* body, ULONG length, uint16_t* status) {
  // Three fields of 2 octets precede the elements, the status at offset 4. The caller's status is
  // left alone if the body is too short.
  if (body == nullptr || length < 6) return std::nullopt;
  *status = air::Le16(body + 4);
  return air::ParseElements(body + 6, length - 6);
}

air::Bytes Whole(const air::Element& e) { return air::Bytes(e.data - 2, e.data + e.len); }

}  // namespace

// handshake_ is built from config_, which is declared and so initialized before it. For FT-PSK the
// PMK-R0 is kept, because later roams derive their PMK-R1 from it; without key holders it stays
// empty and FtAuthElements returns nothing.
OsSupplicant::OsSupplicant(DataPathPlatform& dp, SupplicantConfig config, KeyPlumbing plumbing)
    : dp_(dp),
      config_(std::move(config)),
      plumbing_(std::move(plumbing)),
      handshake_(ParamsOf(config_), NewNonce()) {
  if (config_.akm != air::kAkmFtPsk) return;
  auto h = FtHoldersOf(config_.assoc_response_ies);
  if (!h) {
    events_.push_back("association response without the FT key holders");
    return;
  }
  pmk_r0_ = air::DerivePmkR0(air::PmkFromPassphrase(config_.passphrase, config_.ssid), config_.ssid, h->mdid,
                             h->r0kh_id, config_.own);
  r0kh_id_ = h->r0kh_id;
  mdid_ = h->mdid;
}

// Needs the PMK-R0 and a plumbed pairwise key. A call replaces target and SNonce, so
// AnswerFtParamsNeeded accepts the response to the latest request and refuses one that echoes an
// older SNonce.
air::Bytes OsSupplicant::FtAuthElements(const air::Mac& target) {
  if (!pmk_r0_ || !connected_) return {};
  ft_target_ = target;
  ft_snonce_ = NewNonce();
  air::Fte fte;
  fte.snonce = ft_snonce_;
  fte.r0kh_id = r0kh_id_;
  return air::Cat({air::RsneWithPmkid(config_.sta_rsne, pmk_r0_->name), air::MdeElement(mdid_), air::FteElement(fte)});
}

bool OsSupplicant::AnswerFtParamsNeeded(const std::vector<uint8_t>& indication_body, WDI_FT_PARAMETERS* out) {
  *out = WDI_FT_PARAMETERS{};
  // Set first, so that the early returns below hand the caller a failure.
  out->Status = (ULONG)NDIS_STATUS_FAILURE;
  WDI_FT_ASSOC_PARAMS_NEEDED_PARAMETERS p{};
  if (WdiParseMessage(WDI_MSG_INDICATION_FT_ASSOC_PARAMS_NEEDED, (ULONG)indication_body.size(), indication_body.data(),
                      &WdiPeerAllocator, &p) != NDIS_STATUS_SUCCESS) {
    events_.push_back("FT parameters needed: indication does not parse");
    return false;
  }
  std::string failure;
  uint16_t status = 0;
  std::optional<std::vector<air::Element>> elements;
  if (p.CandidateCount != 1 || std::memcmp(p.Candidates[0].Bssid, ft_target_.data(), 6) != 0) {
    failure = "not the target of the FT authentication";
  } else if ((p.Present & WDI_FT_PRESENT_AUTH_RESPONSE) == 0 ||
             !(elements = AuthElements(p.AuthResponse, p.AuthResponseLength, &status))) {
    failure = "no readable authentication response";
  } else if (status != 0) {
    failure = "authentication refused with status " + std::to_string(status);
  }
  const air::Element* md = elements ? air::FindElement(*elements, air::kEidMobilityDomain) : nullptr;
  const air::Element* ft = elements ? air::FindElement(*elements, air::kEidFastTransition) : nullptr;
  std::optional<air::Fte> fte;
  if (failure.empty()) {
    if (ft) fte = air::ParseFte(ft->data, ft->len);
    // An MDE that does not parse gives an empty optional, which compares unequal to mdid_ and is
    // refused as well.
    if (!md || air::ParseMde(md->data, md->len) != mdid_) failure = "mobility domain differs";
    else if (!fte || fte->snonce != ft_snonce_ || !fte->r1kh_id || fte->r0kh_id != r0kh_id_) failure = "FTE differs";
  }
  // md and ft point into the parsed indication, so they are not used after this; fte holds decoded
  // values.
  WdiCleanupMessage(WDI_MSG_INDICATION_FT_ASSOC_PARAMS_NEEDED, &WdiPeerAllocator, &p);
  if (!failure.empty()) {
    events_.push_back("FT parameters refused: " + failure);
    return false;
  }
  ft_anonce_ = fte->anonce;
  ft_r1_ = air::DerivePmkR1(*pmk_r0_, *fte->r1kh_id, config_.own);
  ft_ptk_ = air::DeriveFtPtk(ft_r1_.key, ft_anonce_, ft_snonce_, ft_target_, config_.own);
  air::Fte mine;
  mine.element_count = 3;
  mine.anonce = ft_anonce_;
  mine.snonce = ft_snonce_;
  mine.r1kh_id = fte->r1kh_id;
  mine.r0kh_id = r0kh_id_;
  ft_mde_ = air::MdeElement(mdid_);
  ft_rsne_ = air::RsneWithPmkid(config_.sta_rsne, ft_r1_.name);
  // The MIC is computed over the FTE while its own MIC field is still unset, then the element is
  // built again with the MIC in it. RSNE and MDE must be final by now, since a later change would
  // no longer match the MIC. The 5 belongs to the reassociation request, the 6 in
  // CompleteFastTransition to the response.
  mine.mic = air::FtMic(ft_ptk_.kck, config_.own, ft_target_, 5, ft_rsne_, ft_mde_, air::FteElement(mine));
  ft_fte_ = air::FteElement(mine);
  out->Status = (ULONG)NDIS_STATUS_SUCCESS;
  std::memcpy(out->Bssid, ft_target_.data(), 6);
  out->MobilityDomainIe = ft_mde_.data();
  out->MobilityDomainIeLength = (ULONG)ft_mde_.size();
  out->FastTransitionIe = ft_fte_.data();
  out->FastTransitionIeLength = (ULONG)ft_fte_.size();
  out->RsnIe = ft_rsne_.data();
  out->RsnIeLength = (ULONG)ft_rsne_.size();
  events_.push_back("FT parameters given");
  return true;
}

bool OsSupplicant::CompleteFastTransition(const std::vector<uint8_t>& result_body) {
  const air::Bytes ies = AssociationResponseElements(result_body);
  auto elements = air::ParseElements(ies.data(), ies.size());
  const air::Element* rsn = elements ? air::FindElement(*elements, air::kEidRsn) : nullptr;
  const air::Element* md = elements ? air::FindElement(*elements, air::kEidMobilityDomain) : nullptr;
  const air::Element* ft = elements ? air::FindElement(*elements, air::kEidFastTransition) : nullptr;
  std::optional<air::Fte> fte;
  if (ft) fte = air::ParseFte(ft->data, ft->len);
  std::string failure;
  // The response has to name exactly one PMKID, that of this exchange's PMK-R1, and repeat both
  // nonces before its MIC is computed over the received elements.
  if (!rsn || !md || !fte) {
    failure = "reassociation response without RSNE, MDE or FTE";
  } else if (air::PmkidsOf(Whole(*rsn)) != std::vector<air::Name128>{ft_r1_.name}) {
    failure = "reassociation response names another PMK-R1";
  } else if (fte->anonce != ft_anonce_ || fte->snonce != ft_snonce_) {
    failure = "reassociation response FTE nonces differ";
  } else if (air::FtMic(ft_ptk_.kck, config_.own, ft_target_, 6, Whole(*rsn), Whole(*md), Whole(*ft)) != fte->mic) {
    failure = "reassociation response MIC";
  }
  std::optional<air::GroupKey> gtk;
  // The group key is unwrapped after the MIC has matched. Up to here a refused response changes no
  // state apart from the event line.
  if (failure.empty() && !(gtk = air::OpenGtkSubelement(fte->gtk, ft_ptk_.kek))) failure = "GTK subelement";
  if (!failure.empty()) {
    events_.push_back("fast transition refused: " + failure);
    return false;
  }
  // From here on Poll accepts EAPOL frames from the new access point in place of the old one, and
  // the pairwise record names the new address. A non-zero fast_transitions_ makes ptk() return the
  // FT key.
  config_.bssid = ft_target_;
  fast_transitions_++;
  // The two results are kept apart, so a refused pairwise key does not stop the group key from
  // being plumbed.
  const bool pairwise = Plumb("pairwise key", PairwiseKeyRecord(config_.bssid, ft_ptk_.tk)) == NDIS_STATUS_SUCCESS;
  const bool group = Plumb("group key", GroupKeyRecord(*gtk)) == NDIS_STATUS_SUCCESS;
  events_.push_back("fast transition to " + air::MacToString(ft_target_) + " done");
  return pairwise && group;
}

size_t OsSupplicant::Poll() {
  std::vector<ReceivedFrame> frames = dp_.Received();
  if (frames.size() < seen_) seen_ = 0;  // the record was cleared meanwhile
  size_t taken = 0;
  for (size_t i = seen_; i < frames.size(); i++) {
    const ReceivedFrame& f = frames[i];
    air::Mac from;
    air::Bytes pdu;
    if (f.port != config_.port || !EapolOf(f, &from, &pdu) || from != config_.bssid) continue;
    taken++;
    Take(pdu);
  }
  seen_ = frames.size();
  return taken;
}

void OsSupplicant::Take(const std::vector<uint8_t>& pdu) {
  // Read before Receive, which may change the state: it tells a group handshake from the 4-way
  // handshake that precedes it.
  const bool had_ptk = handshake_.state() == air::Supplicant::State::Done;
  air::HandshakeStep step = handshake_.Receive(pdu.data(), pdu.size());
  if (!step.failure.empty()) {
    events_.push_back("EAPOL frame refused: " + step.failure);
    return;
  }
  if (!step.reply.empty()) {
    if (!Transmit(step.reply)) return;
    events_.push_back(step.install_ptk ? "message 3 answered" : had_ptk ? "group message 1 answered"
                                                                         : "message 1 answered");
  }
  if (step.install_ptk) Plumb("pairwise key", PairwiseKeyRecord(config_.bssid, handshake_.ptk().tk));
  if (step.install_group && handshake_.gtk()) Plumb("group key", GroupKeyRecord(*handshake_.gtk()));
  if (step.install_group && handshake_.igtk()) Plumb("integrity key", IntegrityKeyRecord(*handshake_.igtk()));
  // The 4-way handshake's own completion finds had_ptk false and is not counted; a group handshake
  // afterwards finds it true and is.
  if (step.completed && had_ptk) group_rekeys_++;
}

// Queues the answer on the port and waits until the driver has sent it, so that a key plumbed next cannot
// overtake it.
bool OsSupplicant::Transmit(const air::Bytes& pdu) {
  air::Bytes frame = air::DataHeader(false, 0, config_.bssid, config_.own, config_.bssid, 0, air::kFcToDs);
  air::Bytes body = air::LlcSnap(air::kEthertypeEapol, pdu);
  frame.insert(frame.end(), body.begin(), body.end());
  NDIS_STATUS status = dp_.Queue(config_.port, frame.data(), frame.size());
  if (status != NDIS_STATUS_SUCCESS) {
    events_.push_back("EAPOL answer not queued: " + Hex((uint32_t)status));
    return false;
  }
  dp_.Send();
  if (!dp_.WaitReleased()) {
    events_.push_back("EAPOL answer not sent");
    return false;
  }
  return true;
}

// KeyType 1 marks the pairwise key, so a refused group or integrity key leaves connected_ as it
// was, while a refused pairwise key clears it, and FtAuthElements then returns nothing.
NDIS_STATUS OsSupplicant::Plumb(const char* what, WDI_CIPHER_KEY key) {
  WDI_CIPHER_KEYS_PARAMETERS keys{&key, 1};
  const NDIS_STATUS status = plumbing_(keys);
  events_.push_back(std::string(what) + " plumbed: " + Hex((uint32_t)status));
  if (key.KeyType == 1) connected_ = status == NDIS_STATUS_SUCCESS;
  return status;
}

}  // namespace vk::host
