// The P2P discovery machine sending the port layer's requests: GO Negotiation, Provision Discovery, Invitation and
// generic requests, to peers on a known listen channel or found first by a mini-find (peers' probe responses end
// it); the peers' answers from the air (right or wrong token, late, repeated) and the port layer's confirmations; the
// scanner's channel reports, the clock, a lossy air, aborts and stops (fuzz/umac_p2p/p2p_disc_world.h).
#include "fuzz/umac_p2p/p2p_disc_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2pdiscfuzz;
  static constexpr uint16_t kRequestOps =
      OpMask({kRequest, kPeerAnswers, kFrame, kReply, kChannelStart, kChannelEnd, kClock, kAbort, kAirMode});
  return RunInput(data, size, kRequestOps, 10);
}
