// The WMI side of the simulated firmware, for tests of the WMI channel and of every offload module: a capture that
// decodes every command the host sends through the command attribute table, and an injector that builds events
// from the event attribute table and delivers them through HTC.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/chip/htc_target_script.h"

namespace vk::chip {

struct WmiTlv {
  ULONG tag = 0;
  std::vector<uint8_t> body;  // the bytes after the TLV header
};

struct WmiCommand {
  ULONG id = 0;
  ULONG header = 0;                // the whole header word
  std::vector<uint8_t> tlv_block;  // after the header
  std::vector<WmiTlv> tlvs;        // the TLVs in order
  bool valid = false;              // the block passes the command check of the attribute table
};

// Decodes a WMI message (header word first).
WmiCommand DecodeWmiCommand(const std::vector<uint8_t>& message);

class WmiCapture {
 public:
  // Watches the frames that the target script records on the endpoint of the WMI control service.
  explicit WmiCapture(HtcTargetScript& target) : target_(target) {}
  // Every command sent so far, in order (decoded on each call).
  std::vector<WmiCommand> Commands() const;
  // The commands with this id.
  std::vector<WmiCommand> Commands(ULONG id) const;

 private:
  HtcTargetScript& target_;
};

class WmiEventInjector {
 public:
  explicit WmiEventInjector(HtcTargetScript& target) : target_(target) {}

  // A TLV block that satisfies the event's row: each structure at its table size (header plus zero body), each fixed
  // array at its element count, each variable array empty, with `bodies` replacing the body of the TLV at that
  // order (its header then states the body's length). Empty for an id without a row.
  static std::vector<uint8_t> Build(ULONG id, const std::map<ULONG, std::vector<uint8_t>>& bodies = {});
  // The TLV block behind a WMI header word of `id`.
  static std::vector<uint8_t> Message(ULONG id, const std::vector<uint8_t>& tlv_block);
  // Delivers the event on the WMI endpoint; HTC's result.
  int Inject(ULONG id, const std::vector<uint8_t>& tlv_block);

 private:
  HtcTargetScript& target_;
};

// A structure TLV's bytes: its header (tag, length of `body`) and the body.
std::vector<uint8_t> WmiTlvBytes(ULONG tag, const std::vector<uint8_t>& body);

}  // namespace vk::chip
