// The diagnostic side of the simulated firmware.
#include "sim/chip/wmi_diag_peer.h"

#include "offload/wmi_ids.h"
#include "offload/wmi_tlv.h"
#include "platform/kernel/sim_control.h"
#include "transport/htc.h"

namespace vk::chip {

namespace {

// Builds debug-log, diagnostic and packet-log bytes from little-endian words, and acts on the WMI
// commands the host sends. Frames arrive through the target's on_frame callback: OnFrame decodes
// them and stores the results, which the getters read under lock_. Events go out through
// SendEvent, which wraps the bytes in a byte-array TLV and injects them. Once the hang time is
// reached, OnFrame, SendEvent and TrafficMessages do nothing more. lock_ is not recursive, so
// hung(), and whatever calls it, must run with the lock released.
ULONG Get32(const uint8_t* p) { return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24; }
void Put32(std::vector<uint8_t>& v, ULONG x) {
  for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}

std::vector<uint8_t> Message(uint16_t type, uint32_t ts, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m;
  Put32(m, 0);
  // The size takes the upper 16 bits, so a payload must stay below 65536 bytes. Type 4 with 24
  // bytes gives 0x00180004.
  Put32(m, type | (ULONG)payload.size() << 16);
  Put32(m, ts);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

}  // namespace

std::vector<uint8_t> DebugRecord(uint32_t ts, uint32_t module, uint32_t id, uint32_t vap,
                                 const std::vector<uint32_t>& args, int count) {
  std::vector<uint8_t> b;
  uint32_t n = count < 0 ? (uint32_t)args.size() : (uint32_t)count;
  Put32(b, ts);
  // Each field is masked to its width, so a large value loses its upper bits instead of spilling
  // into its neighbour. Id 5, module 3, vap 1 and two arguments give 0x08040C05. An explicit count
  // changes only this word; the arguments appended below stay the same.
  Put32(b, (id & 0x3FF) | (module & 0xFF) << 10 | (vap & 0xFF) << 18 | (n & 0x3F) << 26);
  for (uint32_t a : args) Put32(b, a);
  return b;
}

std::vector<uint8_t> DebugMessageEvent(uint32_t dropped, const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> b;
  Put32(b, dropped);
  for (const auto& r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}

std::vector<uint8_t> DiagMessage(uint32_t type, uint32_t ts, uint32_t id, uint32_t vap,
                                 const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b;
  Put32(b, type << 24 | (ts & 0xFFFFFF));
  // The payload size is not masked and has 11 bits below the vap, so a payload may hold at most
  // 2047 bytes.
  Put32(b, id << 16 | (vap & 0x1F) << 11 | (uint32_t)payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::vector<uint8_t> DiagEvent(const std::vector<std::vector<uint8_t>>& messages) {
  std::vector<uint8_t> b;
  Put32(b, 0);
  for (const auto& m : messages) b.insert(b.end(), m.begin(), m.end());
  return b;
}

WmiDiagPeer::WmiDiagPeer(HtcTargetScript& target) : target_(target) {
  // The callback captures this and replaces any handler already set, so a target serves one peer
  // at a time.
  target_.on_frame = [this](const HtcTargetFrame& frame) { OnFrame(frame); };
}

// Clearing the callback keeps later frames from reaching a destroyed peer; the target must
// therefore outlive the peer.
WmiDiagPeer::~WmiDiagPeer() { target_.on_frame = nullptr; }

ULONG WmiDiagPeer::utf_streams() const {
  std::lock_guard<std::mutex> lk(lock_);
  return utf_streams_;
}

ULONG WmiDiagPeer::pktlog_mask() const {
  std::lock_guard<std::mutex> lk(lock_);
  return pktlog_mask_;
}

std::vector<WmiDiagPeer::DbglogConfig> WmiDiagPeer::dbglog_configs() const {
  std::lock_guard<std::mutex> lk(lock_);
  return configs_;
}

bool WmiDiagPeer::hung() const {
  std::lock_guard<std::mutex> lk(lock_);
  // No timer runs: each call compares the clock with hang_at_, whose initial UINT64_MAX keeps this
  // false until a hang is requested.
  return vk::kernel::Now100ns() >= hang_at_;
}

ULONG WmiDiagPeer::hang_type() const {
  std::lock_guard<std::mutex> lk(lock_);
  return hang_type_;
}

int WmiDiagPeer::SendEvent(ULONG id, const std::vector<uint8_t>& bytes) {
  if (hung()) return -1;
  return WmiEventInjector(target_).Inject(id, WmiTlvBytes(WMITLV_TAG_ARRAY_BYTE, bytes));
}

int WmiDiagPeer::SendDebugLog(const std::vector<uint8_t>& event) { return SendEvent(WMI_DEBUG_MESG_EVENTID, event); }
int WmiDiagPeer::SendDiag(const std::vector<uint8_t>& event) { return SendEvent(WMI_DIAG_EVENTID, event); }

std::vector<PacketLogMessage> WmiDiagPeer::TrafficMessages(uint32_t seq, size_t frame_len) const {
  // The mask is read once, so all messages of one call follow the same mask even if a command
  // changes it meanwhile.
  ULONG mask = pktlog_mask();
  std::vector<PacketLogMessage> out;
  if (hung()) return out;
  // Steps of ten leave room for the offsets 0 to 5 used below, so one frame's timestamps stay
  // below the next frame's.
  uint32_t ts = seq * 10;
  if (mask & 2) {
    // An 802.11 data header to the distribution system, then the control and status words of its transmission.
    std::vector<uint8_t> header(24, 0);
    header[0] = 0x08;
    header[1] = 0x01;
    // Sets the last byte of each of the three addresses, at offsets 9, 15 and 21, to 1, 2 and 3.
    for (int a = 0; a < 3; a++) header[4 + 6 * a + 5] = (uint8_t)(a + 1);
    // The sequence number sits above a 4-bit fragment number of zero: seq 0x123 gives the bytes
    // 0x30, 0x12.
    header[22] = (uint8_t)(seq << 4);
    header[23] = (uint8_t)(seq >> 4);
    out.push_back({256, Message(4, ts, header)});
    std::vector<uint8_t> ctrl(frame_len, 0);
    for (size_t i = 0; i < ctrl.size(); i++) ctrl[i] = (uint8_t)(seq + i);
    out.push_back({256, Message(1, ts + 1, ctrl)});
    std::vector<uint8_t> status(20, (uint8_t)seq);
    out.push_back({256, Message(2, ts + 2, status)});
  }
  if (mask & 1) out.push_back({257, Message(6, ts + 3, std::vector<uint8_t>(frame_len / 2, (uint8_t)~seq))});
  if (mask & 4) out.push_back({259, Message(7, ts + 4, std::vector<uint8_t>(16, 0x44))});
  if (mask & 8) out.push_back({260, Message(9, ts + 5, std::vector<uint8_t>(16, 0x88))});
  return out;
}

void WmiDiagPeer::OnFrame(const HtcTargetFrame& frame) {
  auto it = target_.assigned.find(WMI_CONTROL_SVC);
  // Until the control service has an endpoint there is nothing to match, and frames of other
  // services are ignored.
  if (it == target_.assigned.end() || frame.endpoint != it->second || hung()) return;
  WmiCommand cmd = DecodeWmiCommand(frame.payload);
  const std::vector<uint8_t>& b = cmd.tlv_block;
  switch (cmd.id) {
    case WMI_PDEV_PKTLOG_ENABLE_CMDID:
      if (b.size() >= 12) {
        std::lock_guard<std::mutex> lk(lock_);
        pktlog_mask_ = Get32(b.data() + 8);
      }
      break;
    case WMI_PDEV_PKTLOG_DISABLE_CMDID: {
      std::lock_guard<std::mutex> lk(lock_);
      pktlog_mask_ = 0;
      break;
    }
    case WMI_DBGLOG_CFG_CMDID:
      // The 80 bytes are four words, of which the first and fourth are skipped here, followed by
      // 16 mask words from offset 16.
      if (b.size() >= 80) {
        DbglogConfig c{Get32(b.data() + 4), Get32(b.data() + 8), {}};
        for (int i = 0; i < 16; i++) c.mask.push_back(Get32(b.data() + 16 + 4 * i));
        std::lock_guard<std::mutex> lk(lock_);
        configs_.push_back(c);
      }
      break;
    case WMI_FORCE_FW_HANG_CMDID:
      if (b.size() >= 12) {
        std::lock_guard<std::mutex> lk(lock_);
        hang_type_ = Get32(b.data() + 4);
        // The delay is in milliseconds, and widening it first avoids 32-bit overflow above about
        // 429 seconds. A later command can move the deadline only until it passes, because OnFrame
        // then ignores every frame.
        hang_at_ = vk::kernel::Now100ns() + (uint64_t)Get32(b.data() + 8) * 10000;
      }
      break;
    case WMI_PDEV_UTF_CMDID: {
      if (b.size() < 20) break;
      ULONG total = Get32(b.data() + 4), info = Get32(b.data() + 12);
      // The low nibble is the segment index and the next one the count: 0x21 is the second of two
      // segments.
      ULONG index = info & 0xF, count = (info >> 4) & 0xF;
      ULONG chunk = WMITLV_GET_TLVLEN(Get32(b.data())) - 16;
      std::vector<uint8_t> stream;
      {
        std::lock_guard<std::mutex> lk(lock_);
        // A first segment discards any unfinished stream. Later ones are appended as they arrive,
        // so the host must send them in order.
        if (index == 0) utf_stream_.clear();
        size_t take = chunk;
        // Trims the chunk to what the stream still lacks, then to the bytes present: with a total
        // of 300 and 252 held, a chunk of 252 is cut to 48.
        if (utf_stream_.size() + take > total) take = total - utf_stream_.size();
        if (20 + take > b.size()) take = b.size() - 20;
        utf_stream_.insert(utf_stream_.end(), b.begin() + 20, b.begin() + 20 + (long)take);
        if (index + 1 != count) break;
        // The copy lets the echo run after the lock is released, which it must, since SendEvent
        // takes the same lock through hung().
        stream = utf_stream_;
        utf_streams_++;
      }
      if (!echo_utf) break;
      // The answer: the same stream, in event segments (total length, reference, segment information, 0, chunk).
      ULONG n = (ULONG)((stream.size() + echo_segment_size - 1) / echo_segment_size);
      // The count is rounded up: 600 bytes at 252 per segment make three, the last with 96 bytes.
      // An empty stream sends nothing. The segment size must not be zero, and the 4-bit count
      // allows at most 15 segments, or 3780 bytes at the default size.
      for (ULONG i = 0; i < n; i++) {
        std::vector<uint8_t> ev;
        Put32(ev, (ULONG)stream.size());
        Put32(ev, 0);
        Put32(ev, (i & 0xF) | (n & 0xF) << 4);
        Put32(ev, 0);
        size_t off = (size_t)i * echo_segment_size;
        size_t len = stream.size() - off < echo_segment_size ? stream.size() - off : echo_segment_size;
        ev.insert(ev.end(), stream.begin() + (long)off, stream.begin() + (long)(off + len));
        SendEvent(WMI_PDEV_UTF_EVENTID, ev);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace vk::chip
