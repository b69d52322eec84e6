// The diagnostic side of the simulated firmware, over the scripted HTC target: it reassembles the host's test-mode
// command streams and echoes each one back in event segments, keeps the packet-log mask the host enabled and makes
// the packet-log messages of the traffic it carries, emits debug-log and diagnostic events, records the debug-log
// configuration it is sent, and hangs (answers nothing more) once a forced hang's delay has passed.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/chip/wmi_peer.h"

namespace vk::chip {

struct PacketLogMessage {
  ULONG event;                  // the data path's event: 256 transmit, 257 receive, 259 rate find, 260 rate update
  std::vector<uint8_t> bytes;   // u16 flags, u16 missed, u32 type | size << 16, u32 timestamp, payload
};

// The firmware's debug-log encoding. One debug record: timestamp, header word (id, module, vap, argument count; the
// count given, or the arguments' own when negative), arguments. A debug-message event: the dropped count, then the
// records. A diagnostic message (type, 24-bit timestamp, id, vap, payload) and a diagnostic event (a header word,
// then the messages).
std::vector<uint8_t> DebugRecord(uint32_t ts, uint32_t module, uint32_t id, uint32_t vap,
                                 const std::vector<uint32_t>& args, int count = -1);
std::vector<uint8_t> DebugMessageEvent(uint32_t dropped, const std::vector<std::vector<uint8_t>>& records);
std::vector<uint8_t> DiagMessage(uint32_t type, uint32_t ts, uint32_t id, uint32_t vap,
                                 const std::vector<uint8_t>& payload);
std::vector<uint8_t> DiagEvent(const std::vector<std::vector<uint8_t>>& messages);

class WmiDiagPeer {
 public:
  explicit WmiDiagPeer(HtcTargetScript& target);
  ~WmiDiagPeer();
  WmiDiagPeer(const WmiDiagPeer&) = delete;
  WmiDiagPeer& operator=(const WmiDiagPeer&) = delete;

  // Test mode: answer every complete command stream with the same bytes, in segments of this size.
  bool echo_utf = true;
  ULONG echo_segment_size = 252;
  ULONG utf_streams() const;

  // Packet log: the firmware mask last enabled (0 after a disable), and the messages the firmware makes for one
  // frame of traffic (numbered `seq`) under that mask: a transmitted frame's header, control and status, its
  // receive information and the rate-control decisions.
  ULONG pktlog_mask() const;
  std::vector<PacketLogMessage> TrafficMessages(uint32_t seq, size_t frame_len = 64) const;

  // Debug log: the configuration commands received (each as its 20 words after the TLV headers' removal: param,
  // value, 16 mask words), and events sent to the host.
  struct DbglogConfig {
    ULONG param;
    ULONG value;
    std::vector<ULONG> mask;
  };
  std::vector<DbglogConfig> dbglog_configs() const;
  // A debug-message event (dropped count, records) and a diagnostic event (header, messages); HTC's result, or -1
  // while hung.
  int SendDebugLog(const std::vector<uint8_t>& event);
  int SendDiag(const std::vector<uint8_t>& event);

  // Forced hang: the type and delay asked; hung once the delay has passed on the clock.
  bool hung() const;
  ULONG hang_type() const;

 private:
  void OnFrame(const HtcTargetFrame& frame);
  int SendEvent(ULONG id, const std::vector<uint8_t>& bytes);
  HtcTargetScript& target_;
  mutable std::mutex lock_;
  std::vector<uint8_t> utf_stream_;
  ULONG utf_streams_ = 0;
  ULONG pktlog_mask_ = 0;
  std::vector<DbglogConfig> configs_;
  ULONG hang_type_ = 0;
  uint64_t hang_at_ = UINT64_MAX;  // interrupt time (100 ns) from which the firmware answers nothing
};

}  // namespace vk::chip
