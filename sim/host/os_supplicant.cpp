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
      if ((k.Present & WDI_CIPHER_KEY_PRESENT_CCMP) == 0 || k.CcmpKeyLength != 16) continue;
      const bool pairwise = (k.Present & WDI_CIPHER_KEY_PRESENT_PEER) != 0;
      if (dp.InstallKey(port, bssid.data(), k.CcmpKey, !pairwise, pairwise ? 0 : (uint8_t)k.KeyId) != 0)
        status = NDIS_STATUS_FAILURE;
    }
    WdiCleanupMessage(WDI_MSG_SET_ADD_CIPHER_KEYS, &WdiPeerAllocator, &parsed);
    return status;
  };
}

air::Bytes AssociationRequestRsne(const std::vector<uint8_t>& result_body, bool reassociation) {
  WDI_ASSOCIATION_RESULT_PARAMETERS r{};
  if (WdiParseMessage(WDI_MSG_INDICATION_ASSOCIATION_RESULT, (ULONG)result_body.size(), result_body.data(),
                      &WdiPeerAllocator, &r) != NDIS_STATUS_SUCCESS) {
    return {};
  }
  air::Bytes rsne;
  // Capability and listen interval (and the current AP's address in a reassociation) come before the elements.
  const size_t fixed = reassociation ? 10 : 4;
  const UCHAR* p = r.RequestFrame;
  for (size_t at = fixed; p != nullptr && at + 2 <= r.RequestFrameLength;) {
    const size_t len = p[at + 1];
    if (at + 2 + len > r.RequestFrameLength) break;
    if (p[at] == air::kEidRsn) {
      rsne.assign(p + at, p + at + 2 + len);
      break;
    }
    at += 2 + len;
  }
  WdiCleanupMessage(WDI_MSG_INDICATION_ASSOCIATION_RESULT, &WdiPeerAllocator, &r);
  return rsne;
}

OsSupplicant::OsSupplicant(DataPathPlatform& dp, SupplicantConfig config, KeyPlumbing plumbing)
    : dp_(dp),
      config_(std::move(config)),
      plumbing_(std::move(plumbing)),
      handshake_(air::HandshakeParams{air::PmkFromPassphrase(config_.passphrase, config_.ssid), config_.bssid,
                                      config_.own, config_.akm, config_.ap_rsne, config_.sta_rsne},
                 NewNonce()) {}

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

void OsSupplicant::Plumb(const char* what, WDI_CIPHER_KEY key) {
  WDI_CIPHER_KEYS_PARAMETERS keys{&key, 1};
  const NDIS_STATUS status = plumbing_(keys);
  events_.push_back(std::string(what) + " plumbed: " + Hex((uint32_t)status));
  if (key.KeyType == 1) connected_ = status == NDIS_STATUS_SUCCESS;
}

}  // namespace vk::host
