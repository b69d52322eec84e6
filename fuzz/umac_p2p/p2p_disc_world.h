// The world of the P2P discovery machine's fuzz targets: the P2P protocol module on the recording radio, driven the
// way the port layer and the air drive it: listens, discoveries (foreground and background), action frames sent and
// answered (with mini-finds for peers whose channel is unknown), the scanner's channel reports, the clock, aborts and
// stops, and GO Negotiation, Invitation and Provision Discovery frames with attribute lists built from the input (any
// id, any declared length, truncated bodies, split elements) arriving from the air in whatever state the machine is
// in, the requests they carry answered with the contexts the module indicated, as the port layer answers them.
//
// Each target drives one part of that (its set of operations); an input is a configuration octet, then steps. The
// module is made once per process: making it is most of what a short input would cost and covers the same code
// every time. After each input it is stopped and must rest with every request completed once, every discovery
// reported once and nothing it allocated for the input left; it is then restarted through its reset, must hold what
// a new module holds (no timer or work item armed beyond a new one's), and its own records and application elements
// are put back to what they were when it was new, so that no input sees what an earlier one left (a learned peer
// frequency, a received frame's sequence number or dialog token, a request id): an input reproduces alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace p2pdiscfuzz {

// The operations of a step (a target's set is a mask of these).
enum Op : uint16_t {
  kListen = 0,
  kDiscover = 1,
  kBackground = 2,
  kRequest = 3,
  kReply = 4,
  kChannelStart = 5,
  kChannelEnd = 6,
  kClock = 7,
  kFrame = 8,
  kPeerAnswers = 9,
  kAbort = 10,
  kAirMode = 11,
  kOps = 12,
};
constexpr uint16_t OpMask(std::initializer_list<Op> ops) {
  uint16_t m = 0;
  for (Op op : ops) m = static_cast<uint16_t>(m | (1u << op));
  return m;
}

// One input of a target whose operations are `ops`: a configuration octet (bit 0 prints; bit 1 every send fails on
// the air; bit 2 listen after an answered request; bit 3 the negotiation-status override; bit 4 the certification
// behaviour; bit 5 a scan-only discovery stays scan-only while listening), then at most `max_steps` steps (operations
// the target leaves out are skipped). The world is made by the first input.
int RunInput(const uint8_t* data, size_t size, uint16_t ops, size_t max_steps);

}  // namespace p2pdiscfuzz
