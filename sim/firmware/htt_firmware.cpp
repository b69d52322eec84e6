// The HTT side of the simulated firmware.
#include "sim/firmware/htt_firmware.h"

#include <algorithm>
#include <cstring>

#include "platform/dma/sim_dma.h"
#include "transport/htc.h"

namespace vk::firmware {

namespace {

// Plays the target's end of the HTT data path: host messages are answered or recorded, and
// transmitted frames are fetched by bus address, handed to the air and completed back to the host.
// OnFrame is the entry; a frame then runs through OnTxFrame, the air's Transmit, OnStatus and
// Complete, while unreadable frames and those for unknown receivers go straight to Complete. The
// cookie ties an outcome to its descriptor id, and tx_dest_ remembers the frame's destination
// until then. Changing state is guarded by lock_, which is released before messages are sent or
// the air is called.
constexpr uint8_t kH2tVersionReq = 0, kH2tTxFrame = 1, kH2tRxRingCfg = 2;
constexpr uint8_t kT2hVersionConf = 0, kT2hPeerMap = 3, kT2hPeerUnmap = 4, kT2hTxComplInd = 7, kT2hPktlog = 8;
constexpr uint8_t kT2hTxInspectInd = 13, kT2hMgmtTxComplInd = 14, kT2hCreditUpdate = 15;
constexpr uint8_t kPktTypeMgmt = 3;  // every other packet type (data is 1) comes with a fragment list
constexpr uint8_t kHttStatusOk = 0, kStatusDiscard = 1, kStatusNoAck = 2;
constexpr size_t kDescBytes = 16;
constexpr uint32_t kMaxFrags = 16;
// Lies above the 16-bit descriptor id, so one cookie carries both: management descriptor 5 travels
// as 0x100000005, data descriptor 5 as plain 5.
constexpr uint64_t kMgmtCookie = 1ull << 32;

// Copies the bytes because a message pointer need not be aligned for a 32-bit load; the value is
// taken in the host's byte order.
uint32_t HttGet32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = (uint8_t)x;
  v[at + 1] = (uint8_t)(x >> 8);
}
void HttPut32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }

// Tests the group bit in the first byte of the receiver address, which starts at offset 4. A frame
// too short to hold that address counts as not group-addressed.
bool GroupAddressed(const std::vector<uint8_t>& mpdu) { return mpdu.size() >= 10 && (mpdu[4] & 1); }

bool RunsFullReorderOffload(uint32_t version) {
  return version == 0x5020000u || version == 0x5020001u || version == 0x5030000u;
}

}  // namespace

HttFirmware::HttFirmware(chip::TargetChip& chip, chip::ChipHtcFirmware& htc, const HttFirmwareConfig& config)
    : chip_(chip), htc_(htc), config_(config), rx_full_offload_(RunsFullReorderOffload(chip.config().target_version)) {
  // The handler captures this object, so it has to be removed before the object goes away; the
  // destructor does that.
  htc_.SetServiceHandler(HTT_DATA_MSG_SVC, [this](const std::vector<uint8_t>& payload) { OnFrame(payload); });
}

HttFirmware::~HttFirmware() {
  // Work already queued on the chip may still call OnFrame, so it is drained before the handler
  // and the air's callback are taken away.
  chip_.Flush();
  htc_.SetServiceHandler(HTT_DATA_MSG_SVC, nullptr);
  SetAir(nullptr);
}

// Drops the state tied to the previous boot. Knobs, recorded frames and messages, the counters and
// the data sequence number carry on across it.
void HttFirmware::Boot() {
  std::lock_guard<std::mutex> lk(lock_);
  batch_.clear();
  withheld_.clear();
  tx_dest_.clear();
  pktlog_mask_ = 0;  // a new boot logs nothing until asked
  rx_ring_ = {};
  ba_.clear();
  last_pn_.clear();
}

void HttFirmware::SetAir(AirOutput* air) {
  std::lock_guard<std::mutex> lk(lock_);
  // The old air is detached first, or it would keep a callback into this object after being
  // replaced.
  if (air_ != nullptr) air_->on_status = nullptr;
  air_ = air;
  if (air_ != nullptr) air_->on_status = [this](uint64_t cookie, bool acked) { OnStatus(cookie, acked); };
}

void HttFirmware::SetVersion(uint8_t major, uint8_t minor) {
  std::lock_guard<std::mutex> lk(lock_);
  config_.version_major = major;
  config_.version_minor = minor;
}

void HttFirmware::SetCompletionMode(HttCompletionMode mode) {
  std::lock_guard<std::mutex> lk(lock_);
  mode_ = mode;
}

void HttFirmware::SetCompletionStatus(uint8_t status) {
  std::lock_guard<std::mutex> lk(lock_);
  status_override_ = status;
}

void HttFirmware::SetCompletionBatch(uint32_t frames) {
  std::lock_guard<std::mutex> lk(lock_);
  config_.completion_batch = frames == 0 ? 1 : frames;
}

void HttFirmware::SetRecording(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  recording_ = on;
}

// ----- Messages --------------------------------------------------------------------------------------------------------

std::vector<uint8_t> HttFirmware::VersionConf(uint8_t major, uint8_t minor) { return {kT2hVersionConf, minor, major, 0}; }

// A message naming transmit descriptors: type, the status bits of byte 1, the count and the ids, padded with 0xFFFF
// to an even count.
std::vector<uint8_t> IdsMsg(uint8_t type, uint8_t status, const std::vector<uint16_t>& ids) {
  // Rounds up to even: three ids give 4, so the message has 4 + 8 = 12 bytes and its last two stay
  // 0xFF, while the count byte still says 3. That count is one byte, so callers must pass at most
  // 255 ids.
  size_t padded = (ids.size() + 1) & ~(size_t)1;
  std::vector<uint8_t> m(4 + 2 * padded, 0xFF);
  m[0] = type;
  m[1] = (uint8_t)(status & 7);
  m[2] = (uint8_t)ids.size();
  m[3] = 0;
  for (size_t i = 0; i < ids.size(); i++) Put16(m, 4 + 2 * i, ids[i]);
  return m;
}

std::vector<uint8_t> HttFirmware::TxComplInd(uint8_t status, const std::vector<uint16_t>& ids) {
  return IdsMsg(kT2hTxComplInd, status, ids);
}

std::vector<uint8_t> HttFirmware::TxInspectInd(const std::vector<uint16_t>& ids) { return IdsMsg(kT2hTxInspectInd, 0, ids); }

void HttFirmware::SetPeerLookup(std::function<bool(uint8_t vdev_id, const uint8_t mac[6])> lookup) {
  std::lock_guard<std::mutex> lk(lock_);
  peers_ = std::move(lookup);
}

std::vector<uint8_t> HttFirmware::MgmtTxComplInd(uint16_t desc_id, uint32_t status) {
  std::vector<uint8_t> m(12, 0);
  m[0] = kT2hMgmtTxComplInd;
  HttPut32(m, 4, desc_id);
  HttPut32(m, 8, status);
  return m;
}

std::vector<uint8_t> HttFirmware::PeerMap(uint16_t peer_id, uint8_t vdev_id, const uint8_t mac[6]) {
  std::vector<uint8_t> m(12, 0);
  m[0] = kT2hPeerMap;
  m[1] = vdev_id;
  Put16(m, 2, peer_id);
  std::memcpy(m.data() + 4, mac, 6);
  return m;
}

std::vector<uint8_t> HttFirmware::PeerUnmap(uint16_t peer_id) {
  std::vector<uint8_t> m(4, 0);
  m[0] = kT2hPeerUnmap;
  Put16(m, 2, peer_id);
  return m;
}

std::vector<uint8_t> HttFirmware::CreditUpdateInd(int16_t delta) {
  std::vector<uint8_t> m(4, 0);
  m[0] = kT2hCreditUpdate;
  // The change goes out as sign and magnitude: -3 becomes a 1 here and a 3 in the 16-bit field.
  m[1] = delta < 0 ? 1 : 0;
  Put16(m, 2, (uint16_t)(delta < 0 ? -delta : delta));
  return m;
}

bool HttFirmware::CreditUpdate(int16_t delta) { return htc_.SendToService(HTT_DATA_MSG_SVC, CreditUpdateInd(delta)); }
bool HttFirmware::SendRaw(const std::vector<uint8_t>& message) { return htc_.SendToService(HTT_DATA_MSG_SVC, message); }

// ----- Host messages and frames -----------------------------------------------------------------------------------------

void HttFirmware::OnFrame(const std::vector<uint8_t>& payload) {
  if (payload.empty()) return;
  // Frames take their own path before the lock is taken, since OnTxFrame locks for itself; they
  // are never recorded as messages.
  if (payload[0] == kH2tTxFrame) {
    OnTxFrame(payload);
    return;
  }
  std::vector<uint8_t> answer;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (recording_) {
      HttHostMessage m;
      m.type = payload[0];
      // Only whole words are kept; one to three trailing bytes are left out of the record.
      for (size_t at = 0; at + 4 <= payload.size(); at += 4) m.words.push_back(HttGet32(payload.data() + at));
      messages_.push_back(m);
    }
    if (payload[0] == kH2tVersionReq) answer = VersionConf(config_.version_major, config_.version_minor);
    // A configuration shorter than four words leaves the ring as it was. A complete one also
    // restarts the target's read index at 0.
    if (payload[0] == kH2tRxRingCfg && payload.size() >= 16) {
      rx_ring_.idx_paddr = HttGet32(payload.data() + 4);
      rx_ring_.base = HttGet32(payload.data() + 8);
      rx_ring_.size = HttGet32(payload.data() + 12) & 0xFFFF;
      rx_ring_.rd = 0;
    }
  }
  if (!answer.empty()) htc_.SendToService(HTT_DATA_MSG_SVC, answer);
}

bool HttFirmware::Fetch(uint32_t word2, uint8_t pkt_type, uint16_t length, std::vector<uint8_t>* frame) {
  frame->clear();
  if (pkt_type == kPktTypeMgmt) {
    frame->resize(length);
    return dma::Read(word2, frame->data(), length);
  }
  for (uint32_t i = 0; i < kMaxFrags; i++) {
    uint32_t pair[2];
    if (!dma::Read(word2 + 8 * i, pair, sizeof(pair))) return false;
    // Address 0 ends the list, and the gathered bytes must then add up to the descriptor's length:
    // fragments of 24 and 76 bytes satisfy a length of 100, but not 101.
    if (pair[0] == 0) return frame->size() == length;
    size_t at = frame->size();
    frame->resize(at + pair[1]);
    if (!dma::Read(pair[0], frame->data() + at, pair[1])) return false;
  }
  // No end entry among the first kMaxFrags pairs fails the fetch, whatever was gathered so far.
  return false;
}

void HttFirmware::OnTxFrame(const std::vector<uint8_t>& payload) {
  if (payload.size() < kDescBytes) return;
  HttTxFrame f;
  f.word0 = HttGet32(payload.data());
  uint32_t word1 = HttGet32(payload.data() + 4), word2 = HttGet32(payload.data() + 8);
  f.pkt_type = (uint8_t)((f.word0 >> 13) & 7);
  f.vdev_id = (uint8_t)((f.word0 >> 16) & 0x3F);
  f.ext_tid = (uint8_t)((f.word0 >> 22) & 0x7F);
  f.length = (uint16_t)word1;
  f.desc_id = (uint16_t)(word1 >> 16);
  f.download = (uint32_t)(payload.size() - kDescBytes);
  f.fetched = Fetch(word2, f.pkt_type, f.length, &f.frame);
  // Has to be compared before the sequence number is written into the frame below, which would
  // make bytes 22 and 23 differ from the downloaded head.
  f.head_matches = f.fetched && f.download <= f.frame.size() &&
                   std::memcmp(f.frame.data(), payload.data() + kDescBytes, f.download) == 0;
  bool mgmt = f.pkt_type == kPktTypeMgmt;
  std::function<bool(uint8_t, const uint8_t*)> peers;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Copied so that the lookup runs without lock_ held.
    peers = peers_;
  }
  // A unicast data frame for a receiver without a peer has no rate, keys or queue here: the host is asked to look at
  // it, and it is completed as discarded.
  const bool unknown = f.fetched && !mgmt && f.frame.size() >= 10 && (f.frame[4] & 1) == 0 && peers &&
                       !peers(f.vdev_id, f.frame.data() + 4);
  AirOutput* air;
  AirFrame out;
  {
    std::lock_guard<std::mutex> lk(lock_);
    tx_count_++;
    air = air_;
    if (f.fetched && !mgmt && f.frame.size() >= 24) {
      // The target numbers the data frames it sends.
      uint16_t sc = (uint16_t)(seq_++ << 4);
      // The number sits above the four fragment bits, which stay 0: sequence 5 becomes 0x0050,
      // stored as 0x50, 0x00. The cast drops the higher bits, so numbering wraps after 4095.
      f.frame[22] = (uint8_t)sc;
      f.frame[23] = (uint8_t)(sc >> 8);
    }
    out.mpdu = f.frame;
    out.freq_mhz = config_.channel_mhz;
    out.rate_500kbps = 12;
    out.cookie = (mgmt ? kMgmtCookie : 0) | f.desc_id;
    // Recorded after numbering, so the kept copy shows the header as it goes on the air.
    if (recording_) frames_.push_back(f);
    if (f.fetched && !mgmt && f.frame.size() >= 10) {
      // Stored before Transmit because the outcome may arrive from inside that call. A reused
      // descriptor id overwrites the older entry.
      TxDest& d = tx_dest_[f.desc_id];
      d.vdev_id = f.vdev_id;
      d.tid = f.ext_tid;
      std::memcpy(d.ra.data(), f.frame.data() + 4, 6);
    }
  }
  if (!f.fetched) {
    // A frame the target cannot read is reported as not sent.
    Complete({{f.desc_id, mgmt, false}}, 1);
    return;
  }
  // This path skips OnStatus, so it removes the tx_dest_ entry itself, and the completion goes out
  // even in Withhold mode.
  if (unknown) {
    Pending p{f.desc_id, false, false};
    {
      std::lock_guard<std::mutex> lk(lock_);
      auto it = tx_dest_.find(f.desc_id);
      if (it != tx_dest_.end()) {
        p.dest = it->second;
        tx_dest_.erase(it);
      }
    }
    // The host is told which frame to inspect before the completion names the same descriptor as
    // done.
    htc_.SendToService(HTT_DATA_MSG_SVC, TxInspectInd({f.desc_id}));
    Complete({p}, kStatusDiscard);
    return;
  }
  if (air != nullptr) {
    air->Transmit(out);
  } else {
    OnStatus(out.cookie, !GroupAddressed(f.frame));
  }
}

// Turns an outcome into a completion: the cast keeps the cookie's low 16 bits as descriptor id,
// and bit 32 tells management from data.
void HttFirmware::OnStatus(uint64_t cookie, bool acked) {
  Pending p{(uint16_t)cookie, (cookie & kMgmtCookie) != 0, acked};
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (!p.mgmt) {
      // The destination moves into the pending record now, so it remains right for a withheld
      // frame even if the host's descriptor id is used again.
      auto it = tx_dest_.find(p.desc_id);
      if (it != tx_dest_.end()) {
        p.dest = it->second;
        tx_dest_.erase(it);
      }
    }
    if (mode_ == HttCompletionMode::Withhold) {
      withheld_.push_back(p);
      return;
    }
  }
  // 0xFF means no forced status, leaving the choice to the knob and then to the air's outcome.
  Complete({p}, 0xFF);
}

// Builds the messages under lock_ and sends them afterwards. A status from the caller wins over
// the SetCompletionStatus knob, which wins over the acknowledgement.
void HttFirmware::Complete(const std::vector<Pending>& done, uint8_t status_override) {
  std::vector<std::vector<uint8_t>> out;
  {
    std::lock_guard<std::mutex> lk(lock_);
    int copies = mode_ == HttCompletionMode::Duplicate ? 2 : 1;
    if (status_override == 0xFF) status_override = status_override_;
    for (const Pending& p : done) {
      uint8_t status = status_override != 0xFF ? status_override : (p.acked ? kHttStatusOk : kStatusNoAck);
      for (int c = 0; c < copies; c++) {
        // Counts each copy, so in Duplicate mode one frame adds two.
        completed_++;
        if (p.mgmt) {
          out.push_back(MgmtTxComplInd(p.desc_id, status));
          continue;
        }
        std::vector<uint8_t> log = PktlogTxStatLocked(p.desc_id, status, p.dest.tid);
        // A group takes frames of one status.
        if (!batch_.empty() && status != kHttStatusOk) {
          out.push_back(TxComplInd(kHttStatusOk, batch_));
          batch_.clear();
        }
        if (status != kHttStatusOk) {
          out.push_back(TxComplInd(status, {p.desc_id}));
        } else {
          batch_.push_back(p.desc_id);
          // 255 is the most the message's one-byte count can express, so a larger configured group
          // is still sent there.
          if (batch_.size() >= config_.completion_batch || batch_.size() == 255) {
            out.push_back(TxComplInd(kHttStatusOk, batch_));
            batch_.clear();
          }
        }
        if (!log.empty()) out.push_back(std::move(log));
      }
    }
  }
  for (const auto& m : out) htc_.SendToService(HTT_DATA_MSG_SVC, m);
}

void HttFirmware::FlushCompletions() {
  // Lets frames the host has already written be handled first, so that their completions are part
  // of the group.
  chip_.Flush();
  std::vector<uint16_t> ids;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Emptying the group under the lock ensures that no id is sent by both this call and Complete.
    ids.swap(batch_);
  }
  if (!ids.empty()) htc_.SendToService(HTT_DATA_MSG_SVC, TxComplInd(kHttStatusOk, ids));
}

// The status is used as given: neither the status knob nor Duplicate mode applies here. The mode
// itself stays, so under Withhold later frames are held again.
size_t HttFirmware::ReleaseWithheld(uint8_t status) {
  chip_.Flush();
  std::vector<Pending> held;
  std::vector<std::vector<uint8_t>> out;
  {
    std::lock_guard<std::mutex> lk(lock_);
    held.swap(withheld_);
    completed_ += held.size();
    // Sent one by one, whatever the batching: a late target answers each frame.
    for (const Pending& p : held) {
      out.push_back(p.mgmt ? MgmtTxComplInd(p.desc_id, status) : TxComplInd(status, {p.desc_id}));
      if (!p.mgmt) out.push_back(PktlogTxStatLocked(p.desc_id, status, p.dest.tid));
    }
  }
  for (const auto& m : out)
    if (!m.empty()) htc_.SendToService(HTT_DATA_MSG_SVC, m);
  return held.size();
}

// Looks only at completions already withheld, as it does not wait for the chip. Management frames
// are never taken.
size_t HttFirmware::FlushPeer(uint32_t vdev_id, const uint8_t mac[6], uint32_t tids) {
  std::vector<Pending> flushed;
  std::vector<std::vector<uint8_t>> out;
  {
    std::lock_guard<std::mutex> lk(lock_);
    auto goes = [&](const Pending& p) {
      // Bit n of the mask stands for TID n: 0x21 selects TIDs 0 and 5. The & 31 keeps the shift
      // within the mask's 32 bits.
      return !p.mgmt && p.dest.vdev_id == vdev_id && std::memcmp(p.dest.ra.data(), mac, 6) == 0 &&
             (tids >> (p.dest.tid & 31) & 1) != 0;
    };
    // The matches are copied out before the erase, because remove_if does not preserve the
    // elements it removes.
    for (const Pending& p : withheld_)
      if (goes(p)) flushed.push_back(p);
    withheld_.erase(std::remove_if(withheld_.begin(), withheld_.end(), goes), withheld_.end());
    completed_ += flushed.size();
    for (const Pending& p : flushed) {
      out.push_back(TxComplInd(kStatusDiscard, {p.desc_id}));
      out.push_back(PktlogTxStatLocked(p.desc_id, kStatusDiscard, p.dest.tid));
    }
  }
  for (const auto& m : out)
    if (!m.empty()) htc_.SendToService(HTT_DATA_MSG_SVC, m);
  return flushed.size();
}

void HttFirmware::SetPktlogMask(uint32_t mask) {
  std::lock_guard<std::mutex> lk(lock_);
  pktlog_mask_ = mask;
}

// The caller must hold lock_, since this reads the mask and advances the timestamp. An empty
// result means that nothing is to be logged.
std::vector<uint8_t> HttFirmware::PktlogTxStatLocked(uint16_t desc_id, uint8_t status, uint8_t tid) {
  constexpr uint32_t kPktlogTx = 2;
  constexpr uint16_t kLogTypeTxStat = 2, kTxStatBytes = 20;
  if ((pktlog_mask_ & kPktlogTx) == 0) return {};
  // 4 bytes of message header, 12 of record header and 20 of record make 36; of the record itself
  // only the first four bytes are filled, the rest stay 0.
  std::vector<uint8_t> m(4 + 12 + kTxStatBytes, 0);
  m[0] = kT2hPktlog;
  Put16(m, 8, kLogTypeTxStat);  // the record: flags and missed count (0), log type, size, timestamp
  Put16(m, 10, kTxStatBytes);
  HttPut32(m, 12, ++pktlog_time_);
  Put16(m, 16, desc_id);
  m[18] = status;
  m[19] = tid;
  return m;
}

std::vector<HttTxFrame> HttFirmware::TxFrames() {
  // Waits before taking lock_: the handlers being waited for need that lock, so the reverse order
  // could deadlock. The other observers keep the same order.
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return frames_;
}

std::vector<HttHostMessage> HttFirmware::Messages() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return messages_;
}

uint64_t HttFirmware::tx_frames() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return tx_count_;
}

uint64_t HttFirmware::completions_sent() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return completed_;
}

// Counts management and data frames alike until ReleaseWithheld, FlushPeer or a new boot removes
// them.
size_t HttFirmware::withheld() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return withheld_.size();
}

}  // namespace vk::firmware
