/*
 * Runs the access point's side of the 4-way handshake for the stations of one port.
 * StationAccepted plumbs the shared group key, sets up a peer and sends message 1; Poll then feeds
 * received EAPOL frames to that peer's handshake and watches the wait for message 2. Take sends
 * the handshake's reply before it plumbs the pairwise key, and the plumbing status decides whether
 * the station counts as authorized. Progress and failures are added to events_ as text lines.
 */
#include "sim/host/os_authenticator.h"

#include <cstdio>

#include "sim/air/dot11.h"
#include "sim/air/wpa_crypto.h"

namespace vk::host {
namespace {

constexpr uint64_t kResendMs = 1000;
constexpr int kTries = 3;
constexpr uint8_t kGroupKeyId = 1;
constexpr uint8_t kIntegrityKeyId = 4;
constexpr ULONG kDirectionTransmit = 2;
constexpr uint8_t kElementRsn = 48;

}  // namespace

// config_ is declared before pmk_, so the PMK is derived from the member that has already taken
// over the moved argument. Both group keys are drawn once here and stay the same for the object's
// lifetime.
OsAuthenticator::OsAuthenticator(DataPathPlatform& dp, AuthenticatorConfig config, KeyPlumbing plumbing,
                                 std::function<uint64_t()> now_ms)
    : dp_(dp),
      config_(std::move(config)),
      plumbing_(std::move(plumbing)),
      now_ms_(std::move(now_ms)),
      pmk_(air::PmkFromPassphrase(config_.passphrase, config_.ssid)) {
  gtk_.key_id = kGroupKeyId;
  gtk_.key = air::RandomBytes(16);
  igtk_.key_id = kIntegrityKeyId;
  igtk_.key = air::RandomBytes(16);
}

bool OsAuthenticator::StationAccepted(const air::Mac& station, const uint8_t* request_ies, size_t length) {
  auto elements = air::ParseElements(request_ies, length);
  const air::Element* rsne = elements ? air::FindElement(*elements, kElementRsn) : nullptr;
  if (rsne == nullptr) {
    Note(station, "no RSNE in the association request");
    return false;
  }
  // A refused group key leaves gtk_plumbed_ false, so the next accepted station tries the plumbing
  // again.
  if (!gtk_plumbed_) {
    WDI_CIPHER_KEY key = GroupKeyRecord(gtk_);
    // GroupKeyRecord fills in the receive direction, which suits a station; the access point sends
    // with this key, so the direction is replaced.
    key.Direction = kDirectionTransmit;
    WDI_CIPHER_KEYS_PARAMETERS keys{&key, 1};
    const NDIS_STATUS status = plumbing_(keys);
    events_.push_back("group key plumbed: " + StatusText((uint32_t)status));
    if (status != NDIS_STATUS_SUCCESS) return false;
    gtk_plumbed_ = true;
  }
  air::HandshakeParams params{pmk_, config_.bssid, station, config_.akm, config_.ap_rsne,
                              air::Bytes(rsne->data - 2, rsne->data + rsne->len)};
  Peer& peer = peers_[station];
  // A station that associates again starts afresh: its old handshake and its authorization are
  // dropped.
  peer = Peer{};
  const bool mfp = air::MfpNegotiated(params);
  peer.handshake = std::make_unique<air::Authenticator>(params, gtk_, mfp ? std::optional<air::GroupKey>(igtk_)
                                                                           : std::nullopt);
  peer.sent_ms = now_ms_();
  peer.tries = 1;
  if (!Transmit(station, peer.handshake->Start(NewNonce()))) return false;
  Note(station, "message 1 sent");
  return true;
}

void OsAuthenticator::StationLeft(const air::Mac& station) {
  if (peers_.erase(station) != 0) Note(station, "left");
}

size_t OsAuthenticator::Poll() {
  std::vector<ReceivedFrame> frames = dp_.Received();
  if (frames.size() < seen_) seen_ = 0;  // the record was cleared meanwhile
  size_t taken = 0;
  // frames is a local copy, so what arrives while Take waits for a transmission is left for the
  // next call: seen_ advances just by this copy's size.
  for (size_t i = seen_; i < frames.size(); i++) {
    const ReceivedFrame& f = frames[i];
    air::Mac from;
    air::Bytes pdu;
    if (f.port != config_.port || !EapolOf(f, &from, &pdu)) continue;
    auto peer = peers_.find(from);
    if (peer == peers_.end()) continue;
    taken++;
    Take(from, peer->second, pdu);
  }
  seen_ = frames.size();
  // Read after the frames were taken, since Take may have set sent_ms a moment ago; with an
  // earlier reading the unsigned difference below could wrap to a huge value.
  const uint64_t now = now_ms_();
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& p = it->second;
    const bool waiting = p.handshake->state() == air::Authenticator::State::PtkStart;
    if (!waiting || now - p.sent_ms < kResendMs) {
      ++it;
      continue;
    }
    // With polls at the right moments, message 1 goes out at 0, 1000 and 2000 ms; at 3000 ms tries
    // is 3 and the peer is erased. A resend that could not be transmitted counts as a try too.
    if (p.tries >= kTries) {
      Note(it->first, "given up: no message 2");
      it = peers_.erase(it);
      continue;
    }
    p.tries++;
    p.sent_ms = now;
    if (Transmit(it->first, p.handshake->Resend())) Note(it->first, "message 1 sent again");
    ++it;
  }
  return taken;
}

bool OsAuthenticator::Authorized(const air::Mac& station) const {
  auto it = peers_.find(station);
  return it != peers_.end() && it->second.authorized;
}

void OsAuthenticator::Take(const air::Mac& station, Peer& peer, const air::Bytes& pdu) {
  air::HandshakeStep step = peer.handshake->Receive(pdu.data(), pdu.size());
  if (!step.failure.empty()) {
    Note(station, "EAPOL frame refused: " + step.failure);
    return;
  }
  if (!step.reply.empty()) {
    peer.sent_ms = now_ms_();
    if (!Transmit(station, step.reply)) return;
    Note(station, "message 2 answered with message 3");
  }
  if (step.install_ptk) {
    WDI_CIPHER_KEY key = PairwiseKeyRecord(station, peer.handshake->ptk().tk);
    WDI_CIPHER_KEYS_PARAMETERS keys{&key, 1};
    const NDIS_STATUS status = plumbing_(keys);
    Note(station, "message 4 taken, pairwise key plumbed: " + StatusText((uint32_t)status));
    peer.authorized = status == NDIS_STATUS_SUCCESS;
  }
}

// Queues the frame to the station on the port and waits until the driver has sent it, so that a key plumbed next
// cannot overtake it.
bool OsAuthenticator::Transmit(const air::Mac& station, const air::Bytes& pdu) {
  // Towards the station the access point is both transmitter and source, hence its address twice.
  air::Bytes frame = air::DataHeader(false, 0, station, config_.bssid, config_.bssid, 0, air::kFcFromDs);
  air::Bytes body = air::LlcSnap(air::kEthertypeEapol, pdu);
  frame.insert(frame.end(), body.begin(), body.end());
  NDIS_STATUS status = dp_.Queue(config_.port, frame.data(), frame.size());
  if (status != NDIS_STATUS_SUCCESS) {
    Note(station, "EAPOL frame not queued: " + StatusText((uint32_t)status));
    return false;
  }
  dp_.Send();
  if (!dp_.WaitReleased()) {
    Note(station, "EAPOL frame not sent");
    return false;
  }
  return true;
}

void OsAuthenticator::Note(const air::Mac& station, const std::string& what) {
  events_.push_back(air::MacToString(station) + " " + what);
}

}  // namespace vk::host
