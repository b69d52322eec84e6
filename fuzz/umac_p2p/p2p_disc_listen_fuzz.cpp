// The P2P discovery machine listening: listen states and the operating system's listen timing, frames and peers'
// probe responses heard while listening or idle, a background discovery beside the listen, the scanner's channel
// reports, the clock, aborts, resets and stops (fuzz/umac_p2p/p2p_disc_world.h).
#include "fuzz/umac_p2p/p2p_disc_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2pdiscfuzz;
  static constexpr uint16_t kListenOps = OpMask(
      {kListen, kFrame, kPeerAnswers, kBackground, kChannelStart, kChannelEnd, kClock, kAbort, kAirMode});
  return RunInput(data, size, kListenOps, 10);
}
