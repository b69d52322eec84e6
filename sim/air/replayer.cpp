/*
 * Records matching frames in OnReceive under lock_, which Heard also takes to return a copy.
 * Replay patches its own copy of a frame and transmits it without touching the list.
 */
#include "sim/air/replayer.h"

namespace vk::air {

Replayer::Replayer(Medium& air, const Mac& transmitter, Channel channel) : air_(air), transmitter_(transmitter) {
  air_.Attach(this, "replayer", channel);
}

Replayer::~Replayer() { air_.Detach(this); }

std::vector<Bytes> Replayer::Heard() {
  std::lock_guard<std::mutex> lk(lock_);
  return heard_;
}

void Replayer::Replay(const Bytes& mpdu, uint16_t seq) {
  Bytes f = mpdu;
  if (f.size() < 24) return;
  f[1] &= (uint8_t)~(kFcRetry >> 8);
  // The sequence number fills the upper 12 bits, little endian, and the fragment number in the low
  // nibble stays. With seq 0x123 and fragment 0 the octets become 30 12.
  f[22] = (uint8_t)((f[22] & 0x0F) | (seq << 4));
  f[23] = (uint8_t)(seq >> 4);
  air_.Transmit(this, std::move(f));
}

void Replayer::OnReceive(const Bytes& mpdu, const RxInfo&) {
  auto f = ParseFrame(mpdu);
  if (!f || f->type != kData || !f->is_protected() || f->a2 != transmitter_) return;
  if ((f->fc & kFcRetry) != 0) return;  // the first transmission was kept
  std::lock_guard<std::mutex> lk(lock_);
  heard_.push_back(mpdu);
}

}  // namespace vk::air
