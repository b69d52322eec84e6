// The P2P discovery machine answering the air: hostile GO Negotiation, Invitation and Provision Discovery frames in
// whatever state the machine is in, and the port layer's replies to the requests it indicated (their contexts taken
// back from marshalled images the operating system may alter), the scanner's channel reports, the clock, a lossy
// air, aborts and stops (fuzz/umac_p2p/p2p_disc_world.h).
#include "fuzz/umac_p2p/p2p_disc_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2pdiscfuzz;
  static constexpr uint16_t kAnswerOps =
      OpMask({kFrame, kReply, kChannelStart, kChannelEnd, kClock, kAbort, kAirMode});
  return RunInput(data, size, kAnswerOps, 10);
}
