// The P2P discovery machine searching: foreground discoveries for desired peers (by device address or group) and
// background ones, the scanner's channel reports on them (in order, stale, cancelled, taken off the queue), peers'
// probe responses that complete a search, action frames arriving mid-search, the clock, aborts, country changes and
// stops (fuzz/umac_p2p/p2p_disc_world.h).
#include "fuzz/umac_p2p/p2p_disc_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2pdiscfuzz;
  static constexpr uint16_t kSearchOps =
      OpMask({kDiscover, kBackground, kChannelStart, kChannelEnd, kClock, kPeerAnswers, kFrame, kAbort, kAirMode});
  return RunInput(data, size, kSearchOps, 10);
}
