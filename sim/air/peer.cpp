/*
 * Holds what simulated radio participants share: sealing and opening frames under packet numbers,
 * joining and leaving the medium, and building management frames. Seal raises the transmit counter
 * before each frame, while Open moves a receive counter only after decryption and the replay check
 * succeed. Derived classes hold mu_ around Send and the frame builders, because the sequence
 * counter and the random generator have no lock of their own.
 */
#include "sim/air/peer.h"

#include "sim/air/tkip_crypto.h"
#include "sim/air/wpa_crypto.h"

namespace vk::air {

Bytes PairwiseState::Seal(const Bytes& mpdu) {
  if (tk.size() == 32) return TkipEncrypt(tk, mpdu.data(), mpdu.size(), ++tx_pn, 0);
  return CcmpEncrypt(tk, mpdu.data(), mpdu.size(), ++tx_pn, 0);
}

std::optional<Bytes> PairwiseState::Open(const Bytes& mpdu) {
  if (!installed()) return std::nullopt;
  auto plain = CcmpDecrypt(tk, mpdu.data(), mpdu.size());
  if (!plain) return std::nullopt;
  auto f = ParseFrame(plain->mpdu);
  // Management frames use slot 16, other frames the slot of their TID. A packet number must be
  // strictly greater than the last one accepted in that slot: after 7, another 7 is dropped and 9
  // passes.
  size_t slot = f->type == kMgmt ? 16 : f->tid();
  if (rx_pn[slot] && plain->pn <= *rx_pn[slot]) return std::nullopt;
  rx_pn[slot] = plain->pn;
  return std::move(plain->mpdu);
}

void GroupState::Install(const GroupKey& k) {
  key = k;
  rx_pn = k.rsc;
}

Peer::Peer(Medium& medium, std::string name, const Mac& mac, Channel channel, int8_t power_dbm)
    : medium_(medium), name_(std::move(name)), mac_(mac), channel_(channel), power_dbm_(power_dbm) {
  // The seed comes from the last four address octets alone, so a given address yields the same
  // nonces and keys in each run.
  rng_.seed((uint64_t{mac[2]} << 24 | mac[3] << 16 | mac[4] << 8 | mac[5]) * 0x9E3779B97F4A7C15ULL);
}

void Peer::Join() {
  attached_ = true;
  medium_.Attach(this, name_, channel_);
  medium_.AddAddress(this, mac_);
}

void Peer::Leave() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!attached_) return;
    attached_ = false;
  }
  // mu_ is released first, so a callback waiting for it can finish while the peer detaches.
  medium_.Detach(this);
}

void Peer::Send(Bytes frame, uint8_t attempts) {
  TxParams p;
  p.rate_500kbps = BasicRate();
  p.power_dbm = power_dbm_;
  p.max_attempts = attempts;
  medium_.Transmit(this, std::move(frame), p);
}

std::array<uint8_t, 32> Peer::NewNonce() {
  std::array<uint8_t, 32> n;
  for (auto& b : n) b = static_cast<uint8_t>(rng_());
  return n;
}

Bytes Peer::NewKey() {
  Bytes k(16);
  for (auto& b : k) b = static_cast<uint8_t>(rng_());
  return k;
}

uint16_t Peer::BasicRate() const { return channel_.band == Band::k2GHz ? 2 : 12; }

Bytes Peer::SaQueryRequest(const Mac& da, const Mac& bssid, uint16_t id) {
  Bytes frame = MgmtHeader(kAction, da, mac_, bssid, NextSeq());
  frame.insert(frame.end(), {kCategorySaQuery, kSaQueryRequest});
  AppendLe16(&frame, id);
  return frame;
}

void Peer::AnswerSaQuery(const FrameView& request, const Mac& bssid, PairwiseState* keys) {
  if (request.body_len < 4 || request.body[0] != kCategorySaQuery || request.body[1] != kSaQueryRequest) return;
  Bytes frame = MgmtHeader(kAction, request.a2, mac_, bssid, NextSeq());
  frame.insert(frame.end(), {kCategorySaQuery, kSaQueryResponse, request.body[2], request.body[3]});
  Send(keys->Seal(frame));
  events_.push_back("SA Query answered");
}

void AppendSupportedRates(Bytes* out, Band band) {
  // Each octet is a rate in 500 kb/s units, with bit 7 marking a basic rate: 0x8B is 0x80 + 11, so
  // 5.5 Mb/s basic.
  if (band == Band::k2GHz) {
    AppendElement(out, kEidRates, {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
  } else {
    AppendElement(out, kEidRates, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
  }
}

void AppendExtendedRates(Bytes* out, Band band) {
  if (band == Band::k2GHz) AppendElement(out, kEidExtRates, {0x30, 0x48, 0x60, 0x6C});
}

}  // namespace vk::air
