// The receive side of the simulated firmware's HTT layer: frames heard for the host's peers written into the
// host's receive ring and indicated, with the target's block-ack window per peer and TID.
#include <cstring>

#include "platform/dma/sim_dma.h"
#include "sim/air/tkip_crypto.h"
#include "sim/air/wpa_crypto.h"
#include "sim/firmware/htt_firmware.h"
#include "transport/htc.h"

namespace vk::firmware {

namespace {

constexpr uint8_t kT2hRxInd = 1, kT2hRxFlush = 2, kT2hAddba = 5, kT2hDelba = 6, kT2hFragInd = 10, kT2hSecInd = 11,
                  kT2hPnInd = 16, kT2hOffloadDeliver = 17, kT2hInOrder = 18;
constexpr size_t kOffloadRecord = 7;  // {MSDU length, peer id, vdev id, TID, firmware byte} ahead of a delivered MSDU
constexpr size_t kDescSize = 252;
constexpr size_t kWifiHdrAt = 188;
constexpr size_t kMaxData = 1668;
constexpr size_t kNativeWifiHeader = 24;
constexpr uint8_t kHttRxStatusOk = 1, kStatusOld = 2, kStatusTkipMic = 9;
// Frames without QoS control have a TID of their own, with their own sequence numbers and no block-ack agreement.
constexpr uint8_t kNonQosTid = 16;
// The firmware descriptor byte of an MSDU, carried in the indication and copied by the host into its descriptor:
// bit 2 marks a TKIP MIC failure.
constexpr uint8_t kFwMicError = 1u << 2;
constexpr uint32_t kCipherTkip = 2, kHttRxCipherCcmp = 4;  // the firmware's cipher numbers

void HttRxPut32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The frame as the hardware hands it over: the 3-address header without QoS control, then the payload; its TID
// (the non-QoS TID for a frame without QoS control) and sequence number.
bool Decap(const std::vector<uint8_t>& mpdu, std::vector<uint8_t>* out, uint8_t* tid, uint16_t* seq) {
  if (mpdu.size() < kNativeWifiHeader || ((mpdu[0] >> 2) & 3) != 2) return false;
  bool qos = (mpdu[0] & 0x80) != 0;
  bool four_addr = (mpdu[1] & 3) == 3;
  size_t hdr = kNativeWifiHeader + (four_addr ? 6 : 0) + (qos ? 2 : 0);
  if (mpdu.size() < hdr) return false;
  *tid = qos ? (uint8_t)(mpdu[hdr - 2] & 0xF) : kNonQosTid;
  *seq = (uint16_t)((mpdu[22] | mpdu[23] << 8) >> 4);
  out->assign(mpdu.begin(), mpdu.begin() + kNativeWifiHeader);
  (*out)[0] &= (uint8_t)~0x80;  // no QoS control any more
  out->insert(out->end(), mpdu.begin() + (ptrdiff_t)hdr, mpdu.end());
  return out->size() <= kMaxData;
}

// The receive descriptor the hardware writes in front of `frame`, into `d` (kDescSize bytes): a decrypted MPDU
// carries its packet number and the index of the key it was decrypted with (word 3 bits 30-31).
// A fragment is left raw (its 802.11 header, cipher header and trailer, and FCS) and flagged.
void Descriptor(const std::vector<uint8_t>& frame, uint16_t seq, bool decrypted, uint64_t pn, uint8_t key_id,
                bool fragment, std::vector<uint8_t>* d) {
  d->assign(kDescSize, 0);
  uint8_t* p = d->data();
  HttRxPut32(&p[4], ((frame[4] & 1) ? 1u << 2 : 0) | (fragment ? 1u << 13 : 0));
  HttRxPut32(&p[12], (uint32_t)seq << 16 | (decrypted ? 1u << 13 | (uint32_t)(key_id & 3) << 30 : 0));
  HttRxPut32(&p[16], (uint32_t)pn);
  HttRxPut32(&p[20], (uint32_t)(pn >> 32) & 0xFFFF);
  HttRxPut32(&p[24], (uint32_t)frame.size());
  HttRxPut32(&p[32], fragment ? 0 : 1u << 8);  // decapsulated to native Wi-Fi, or raw
  // First and last MSDU of its MPDU: flags of a decapsulated MSDU, which a raw fragment is not.
  HttRxPut32(&p[52], fragment ? 0 : (1u << 14 | 1u << 15));
  std::memcpy(&p[kWifiHdrAt], frame.data(), kNativeWifiHeader);
}

// An RX_IND with MPDU ranges of one MSDU per MPDU, each range a status and its count (none for a release alone),
// each MSDU's firmware descriptor byte, and a release range when `release`.
std::vector<uint8_t> RxInd(uint16_t peer_id, uint8_t tid, const std::vector<std::pair<uint8_t, uint8_t>>& ranges,
                           const std::vector<uint8_t>& fw_bytes_of, bool release, uint32_t rel_start,
                           uint32_t rel_end) {
  size_t mpdus = 0;
  for (const auto& r : ranges) mpdus += r.second;
  const size_t fw_bytes = mpdus != 0 ? mpdus : 1;  // a firmware descriptor byte per MSDU
  const size_t ranges_at = (fw_bytes + 51) / 4 * 4;
  std::vector<uint8_t> m(ranges_at + 4 * ranges.size(), 0);
  uint32_t w0 = kT2hRxInd | (uint32_t)tid << 8 | (uint32_t)peer_id << 16 | (release ? 1u << 14 : 0);
  uint32_t w1 = (uint32_t)ranges.size() << 24 | (release ? (rel_start & 0x3F) << 12 | (rel_end & 0x3F) << 18 : 0);
  HttRxPut32(&m[0], w0);
  HttRxPut32(&m[4], w1);
  m[44] = (uint8_t)fw_bytes;
  m[45] = (uint8_t)(fw_bytes >> 8);
  for (size_t i = 0; i < fw_bytes_of.size() && i < fw_bytes; i++) m[48 + i] = fw_bytes_of[i];
  for (size_t i = 0; i < ranges.size(); i++) {
    m[ranges_at + 4 * i] = ranges[i].first;
    m[ranges_at + 4 * i + 1] = ranges[i].second;
  }
  return m;
}

// An RX_IN_ORD_PADDR_IND naming buffers by bus address, each with its MSDU's length and firmware descriptor byte.
std::vector<uint8_t> InOrderInd(uint16_t peer_id, uint8_t tid, const std::vector<std::pair<uint32_t, size_t>>& bufs,
                                const std::vector<uint8_t>& fw_bytes) {
  std::vector<uint8_t> m(8 + 8 * bufs.size(), 0);
  HttRxPut32(&m[0], kT2hInOrder | (uint32_t)tid << 8 | (uint32_t)peer_id << 16);
  m[6] = (uint8_t)bufs.size();
  m[7] = (uint8_t)(bufs.size() >> 8);
  for (size_t i = 0; i < bufs.size(); i++) {
    HttRxPut32(&m[8 + 8 * i], bufs[i].first);
    m[12 + 8 * i] = (uint8_t)bufs[i].second;
    m[13 + 8 * i] = (uint8_t)(bufs[i].second >> 8);
    m[14 + 8 * i] = i < fw_bytes.size() ? fw_bytes[i] : 0;
  }
  return m;
}

// An RX_PN_IND: the release of `start` up to `end` (the whole window when they meet) without the frames whose
// packet number failed, named by the host's reorder slot.
std::vector<uint8_t> PnInd(uint16_t peer_id, uint8_t tid, uint16_t start, uint16_t end,
                           const std::vector<uint8_t>& failed) {
  std::vector<uint8_t> m((8 + failed.size() + 3) / 4 * 4, 0);
  m[0] = kT2hPnInd;
  m[1] = (uint8_t)peer_id;
  m[2] = (uint8_t)(peer_id >> 8);
  m[3] = tid;
  m[4] = (uint8_t)start;
  m[5] = (uint8_t)end;
  m[6] = (uint8_t)failed.size();
  std::copy(failed.begin(), failed.end(), m.begin() + 8);
  return m;
}

// The release of `start` up to `end` (the whole window when they meet) to the host: an RX_FLUSH that releases, or,
// when frames of it failed their packet-number check, the PN indication that releases it without them.
std::vector<uint8_t> ReleaseMsg(uint16_t peer_id, uint8_t tid, uint16_t start, uint16_t end,
                                const std::vector<uint8_t>& failed) {
  if (!failed.empty()) return PnInd(peer_id, tid, start, end, failed);
  std::vector<uint8_t> m(8, 0);
  m[0] = kT2hRxFlush;
  m[1] = (uint8_t)peer_id;
  m[2] = (uint8_t)(peer_id >> 8);
  m[3] = tid;
  m[5] = 1;  // release
  m[6] = (uint8_t)start;
  m[7] = (uint8_t)end;
  return m;
}

// The mask of the host's reorder array for a block-ack window: its size is the window rounded up to a power of two,
// at most 64.
uint16_t HostSlotMask(uint8_t window) {
  uint16_t size = 1;
  while (size < window && size < 64) size = (uint16_t)(size << 1);
  return (uint16_t)(size - 1);
}

// How many sequence numbers a release from `start` to `end` gives up (all of the window when they meet).
uint16_t Released(uint16_t start, uint16_t end, uint8_t window) {
  return start == end ? window : (uint16_t)((end - start) & 0xFFF);
}

bool IsFragment(const std::vector<uint8_t>& mpdu) {
  return mpdu.size() >= kNativeWifiHeader && ((mpdu[1] & 0x04) != 0 || (mpdu[22] & 0x0F) != 0);
}

// A fragment as the hardware leaves it for the host to join: the 802.11 header as heard (QoS control kept,
// Protected cleared once decrypted), the cipher header, the decrypted piece, the cipher trailer (CCMP MIC, TKIP
// ICV) as heard, then the FCS.
bool FragmentBuffer(const std::vector<uint8_t>& heard, const std::vector<uint8_t>* plain, size_t trailer,
                    std::vector<uint8_t>* out, uint8_t* tid, uint16_t* seq) {
  auto f = air::ParseFrame(heard.data(), heard.size());
  if (!f || f->type != air::kData) return false;
  *tid = f->qos ? f->tid() : kNonQosTid;
  *seq = (uint16_t)(f->seq_ctrl >> 4);
  if (plain == nullptr) {
    out->assign(heard.begin(), heard.end());
  } else {
    constexpr size_t kCipherHeader = 8;
    if (heard.size() < f->header_len + kCipherHeader + trailer || plain->size() < f->header_len) return false;
    out->assign(heard.begin(), heard.begin() + (ptrdiff_t)(f->header_len + kCipherHeader));
    (*out)[1] &= (uint8_t)~0x40;
    out->insert(out->end(), plain->begin() + (ptrdiff_t)f->header_len, plain->end());
    out->insert(out->end(), heard.end() - (ptrdiff_t)trailer, heard.end());
  }
  const uint32_t fcs = air::Crc32(heard.data(), heard.size());
  for (int i = 0; i < 4; i++) out->push_back((uint8_t)(fcs >> (8 * i)));
  return out->size() <= kMaxData;
}

std::vector<uint8_t> FragInd(uint16_t peer_id, uint8_t tid) {
  std::vector<uint8_t> m(12, 0);
  m[0] = kT2hFragInd;
  m[1] = tid & 0x1F;
  m[2] = (uint8_t)peer_id;
  m[3] = (uint8_t)(peer_id >> 8);
  return m;
}

}  // namespace

void HttFirmware::SetRxFullOffload(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  rx_full_offload_ = on;
}

uint64_t HttFirmware::rx_no_buffer() {
  std::lock_guard<std::mutex> lk(lock_);
  return rx_no_buffer_;
}

uint64_t HttFirmware::rx_indicated() {
  std::lock_guard<std::mutex> lk(lock_);
  return rx_indicated_;
}

uint32_t HttFirmware::TakeRxBufferLocked() {
  RxRing& r = rx_ring_;
  uint32_t host_idx = 0;
  if (r.size == 0 || (r.size & (r.size - 1)) != 0 || !dma::Read(r.idx_paddr, &host_idx, 4)) return 0;
  if ((host_idx & (r.size - 1)) == r.rd) return 0;
  uint32_t paddr = 0;
  if (!dma::Read(r.base + 4 * r.rd, &paddr, 4)) return 0;
  r.rd = (r.rd + 1) & (r.size - 1);
  return paddr;
}

void HttFirmware::SetKeyLookup(HttKeyLookup lookup) {
  std::lock_guard<std::mutex> lk(lock_);
  keys_ = std::move(lookup);
}

uint64_t HttFirmware::rx_decrypt_failed() {
  std::lock_guard<std::mutex> lk(lock_);
  return rx_decrypt_failed_;
}

// The hardware's decryption: a protected frame with the peer's pairwise key, or a group-addressed one with the
// group key its header names, under CCMP or TKIP (whose packet number is its sequence counter). False when it
// cannot be decrypted, or its CCMP MIC or TKIP ICV fails.
bool HttFirmware::Decrypt(const HttRxFrame& f, Heard* h) {
  const std::vector<uint8_t>& m = f.mpdu;
  // The key index of the extended IV; each cipher checks the room for its own header and trailer (a TKIP fragment
  // may be shorter than a CCMP trailer).
  auto view = air::ParseFrame(m.data(), m.size());
  std::optional<uint8_t> key_id;
  if (view && view->body_len >= 8 && (view->body[3] & 0x20) != 0) key_id = (uint8_t)(view->body[3] >> 6);
  HttKeyLookup keys;
  {
    std::lock_guard<std::mutex> lk(lock_);
    keys = keys_;
  }
  std::optional<WmiKey> key;
  if (key_id && keys) key = keys(f.peer_id, (m[4] & 1) != 0, *key_id);
  if (key && key->cipher == kCipherTkip && key->material.size() >= 32) {
    // A frame whose ICV holds but whose Michael MIC does not goes up marked, for the host's countermeasures.
    auto plain = air::TkipDecrypt(key->material, m.data(), m.size());
    if (!plain) return false;
    h->plain = std::move(plain->mpdu);
    h->mic_failed = !plain->mic_ok;
    h->pn = plain->tsc;
    h->trailer = 4;  // the ICV
  } else if (key && key->cipher == kHttRxCipherCcmp && key->material.size() >= 16) {
    auto plain = air::CcmpDecrypt(air::Bytes(key->material.begin(), key->material.begin() + 16), m.data(), m.size());
    if (!plain) return false;
    h->plain = std::move(plain->mpdu);
    h->pn = plain->pn;
    h->trailer = 8;  // the MIC
  } else {
    return false;
  }
  h->decrypted = true;
  h->group = (m[4] & 1) != 0;
  // The index of the key that decrypted it, as the hardware's key slot holds it: for a pairwise key not the
  // header's, which the CCMP protection does not cover.
  h->key_id = (uint8_t)(key->key_ix & 3);
  h->rsc = key->rsc;
  h->key = key->material;
  return true;
}

bool HttFirmware::BaWindow::MoveUpTo(uint16_t seq, uint16_t* rel_start, uint16_t* rel_end) {
  const uint16_t new_start = (uint16_t)((seq - window + 1) & 0xFFF);
  const uint16_t moved = (uint16_t)((new_start - start) & 0xFFF);
  bool any = false;
  for (uint16_t k = 0; k < moved && !held.empty(); k++) any = held.erase((start + k) & 0xFFF) || any;
  *rel_start = start;
  *rel_end = moved < window ? new_start : start;  // past the whole window: all of it
  start = new_start;
  return any;
}

uint16_t HttFirmware::BaWindow::StartWith(uint16_t seq) const {
  if (seq != start) return start;
  uint16_t end = (uint16_t)((seq + 1) & 0xFFF);
  while (held.count(end) != 0) end = (uint16_t)((end + 1) & 0xFFF);
  return end;
}

void HttFirmware::BaWindow::Hold(uint16_t seq) {
  held.insert(seq);
  if (seq != start) return;
  while (held.erase(start)) start = (uint16_t)((start + 1) & 0xFFF);
}

bool HttFirmware::HearData(const HttRxFrame& f) { return Hear(&f, 1) == 1; }

size_t HttFirmware::HearBurst(const std::vector<HttRxFrame>& frames) { return Hear(frames.data(), frames.size()); }

// Frames heard back to back go up as a target sends them: a run of frames of one peer and TID written into the ring
// one after the other and indicated together, up to 64 by bus address under full reorder offload, or in one RX_IND
// whose release range covers what the run completed at the start of the block-ack window. A run ends at another
// peer or TID, at a frame that moves the window (what the window leaves behind goes up first, on its own), and
// before the host's reorder array could be asked to hold two of its MPDUs in one slot or the 6-bit release range
// would wrap.
std::vector<HttFirmware::Heard> HttFirmware::DecryptAll(const HttRxFrame* frames, size_t count) {
  std::vector<Heard> heard(count);
  for (size_t i = 0; i < count; i++) {
    const std::vector<uint8_t>& m = frames[i].mpdu;
    if (m.size() >= 2 && (m[1] & 0x40) != 0 && !Decrypt(frames[i], &heard[i])) {
      heard[i].dropped = true;
      std::lock_guard<std::mutex> lk(lock_);
      rx_decrypt_failed_++;
    }
  }
  return heard;
}

size_t HttFirmware::DeliverKept(const std::vector<HttRxFrame>& frames) {
  std::vector<Heard> heard = DecryptAll(frames.data(), frames.size());
  std::lock_guard<std::mutex> order(send_order_);
  std::vector<uint8_t> frame;
  std::vector<std::vector<uint8_t>> messages;
  size_t delivered = 0;
  {
    std::lock_guard<std::mutex> lk(lock_);
    struct Taken {
      uint32_t paddr;
      size_t len;
      uint16_t peer_id;
      uint8_t tid;
    };
    std::vector<Taken> taken;
    for (size_t i = 0; i < frames.size(); i++) {
      const HttRxFrame& f = frames[i];
      uint8_t tid;
      uint16_t seq;
      if (heard[i].dropped || IsFragment(f.mpdu)) continue;
      if (!Decap(heard[i].decrypted ? heard[i].plain : f.mpdu, &frame, &tid, &seq)) continue;
      // The target stands in for the host's checks: a replay, or a frame whose Michael MIC fails, goes no further.
      if (heard[i].decrypted && (ReplayLocked(f.peer_id, tid, heard[i]) || heard[i].mic_failed)) continue;
      const uint32_t paddr = TakeRxBufferLocked();
      if (paddr == 0) {
        rx_no_buffer_++;
        continue;
      }
      const uint8_t record[kOffloadRecord] = {(uint8_t)frame.size(), (uint8_t)(frame.size() >> 8),
                                              (uint8_t)f.peer_id,    (uint8_t)(f.peer_id >> 8),
                                              f.vdev_id,             tid,
                                              0};
      if (!dma::Write(paddr, record, sizeof(record)) ||
          !dma::Write(paddr + kOffloadRecord, frame.data(), frame.size())) {
        continue;
      }
      rx_indicated_++;
      taken.push_back({paddr, frame.size(), f.peer_id, tid});
    }
    delivered = taken.size();
    if (!rx_full_offload_) {
      // The host takes them from its ring in order, as many as the message counts.
      for (size_t at = 0; at < taken.size(); at += 0xFFFF) {
        const size_t n = std::min<size_t>(taken.size() - at, 0xFFFF);
        messages.push_back({kT2hOffloadDeliver, 0, (uint8_t)n, (uint8_t)(n >> 8)});
      }
    } else {
      // Under full reorder offload the host finds buffers only by bus address: in-order indications with the
      // offload bit, one per run of one peer and TID.
      for (size_t at = 0; at < taken.size();) {
        size_t end = at;
        std::vector<std::pair<uint32_t, size_t>> bufs;
        while (end < taken.size() && bufs.size() < 64 && taken[end].peer_id == taken[at].peer_id &&
               taken[end].tid == taken[at].tid) {
          bufs.push_back({taken[end].paddr, taken[end].len});
          end++;
        }
        std::vector<uint8_t> m = InOrderInd(taken[at].peer_id, taken[at].tid, bufs, {});
        m[1] |= 1u << 5;  // word 0 bit 13: offloaded
        messages.push_back(std::move(m));
        at = end;
      }
    }
  }
  for (const auto& m : messages) htc_.SendToService(HTT_DATA_MSG_SVC, m);
  return delivered;
}

size_t HttFirmware::Hear(const HttRxFrame* frames, size_t count) {
  // Decryption first, without the lock: the keys are the WMI side's.
  std::vector<Heard> heard = DecryptAll(frames, count);
  std::lock_guard<std::mutex> order(send_order_);
  struct Run {
    uint16_t peer_id = 0;
    uint8_t tid = 0;
    uint16_t start = 0;  // the window's start when the run began
    size_t mpdus = 0;
    std::vector<std::pair<uint8_t, uint8_t>> ranges;  // status, count
    std::vector<std::pair<uint32_t, size_t>> bufs;
    std::vector<uint8_t> fw;  // each MSDU's firmware descriptor byte
  } run;
  size_t taken = 0;
  std::vector<uint8_t> frame, desc, message;
  std::unique_lock<std::mutex> lk(lock_);
  // Sends the run's indication, then `after` when given, without the lock; the run is emptied. Whether `after`
  // went.
  auto close = [&](std::vector<uint8_t> after = {}) {
    message.clear();
    std::vector<uint8_t> pn_message;
    if (run.mpdus != 0 && rx_full_offload_) {
      message = InOrderInd(run.peer_id, run.tid, run.bufs, run.fw);
    } else if (run.mpdus != 0) {
      BaWindow& ba = ba_[{run.peer_id, run.tid}];
      const uint16_t end = ba.start;
      const std::vector<uint8_t> failed =
          end != run.start ? PnFailuresLocked(run.peer_id, run.tid, ba, run.start, (uint16_t)((end - run.start) & 0xFFF))
                           : std::vector<uint8_t>{};
      // Frames whose packet number failed are not released with the others: the PN indication that follows
      // releases the range without them.
      message = RxInd(run.peer_id, run.tid, run.ranges, run.fw, end != run.start && failed.empty(), run.start, end);
      if (!failed.empty()) pn_message = PnInd(run.peer_id, run.tid, run.start, end, failed);
    }
    const size_t mpdus = run.mpdus;
    run.mpdus = 0;
    run.ranges.clear();
    run.bufs.clear();
    run.fw.clear();
    if (message.empty() && after.empty()) return false;
    lk.unlock();
    if (!message.empty() && htc_.SendToService(HTT_DATA_MSG_SVC, message)) taken += mpdus;
    if (!pn_message.empty()) htc_.SendToService(HTT_DATA_MSG_SVC, pn_message);
    const bool sent = !after.empty() && htc_.SendToService(HTT_DATA_MSG_SVC, after);
    lk.lock();
    return sent;
  };
  for (size_t i = 0; i < count; i++) {
    const HttRxFrame& f = frames[i];
    uint8_t tid;
    uint16_t seq;
    if (heard[i].dropped) continue;
    if (IsFragment(f.mpdu)) {
      // Fragments go up one by one, each in its FRAG_IND, after what was heard before them.
      if (!FragmentBuffer(f.mpdu, heard[i].decrypted ? &heard[i].plain : nullptr, heard[i].trailer, &frame, &tid,
                          &seq)) {
        continue;
      }
      const uint32_t paddr = TakeRxBufferLocked();
      if (paddr == 0) {
        rx_no_buffer_++;
        continue;
      }
      Descriptor(frame, seq, heard[i].decrypted, heard[i].pn, heard[i].key_id, true, &desc);
      if (!dma::Write(paddr, desc.data(), desc.size()) || !dma::Write(paddr + kDescSize, frame.data(), frame.size())) {
        continue;
      }
      rx_indicated_++;
      taken += close(FragInd(f.peer_id, tid)) ? 1 : 0;
      continue;
    }
    if (!Decap(heard[i].decrypted ? heard[i].plain : f.mpdu, &frame, &tid, &seq)) continue;
    if (run.mpdus != 0 && (run.peer_id != f.peer_id || run.tid != tid || run.mpdus >= (rx_full_offload_ ? 64 : 63))) {
      close();
    }
    // A frame whose Michael MIC fails goes up on its own, outside any release: its sequence counter is checked
    // here, before the MIC failure can count, since frames the target delivered itself (kept for a wake) moved the
    // counter where the host cannot see it.
    if (!rx_full_offload_ && heard[i].mic_failed && ReplayLocked(f.peer_id, tid, heard[i])) continue;
    // Under full reorder offload the target checks packet numbers (the host does not): a replay goes no further,
    // and takes none of the host's buffers (one taken and never indicated would be lost to the ring for good).
    if (rx_full_offload_ && heard[i].decrypted && ReplayLocked(f.peer_id, tid, heard[i])) continue;
    uint32_t paddr = TakeRxBufferLocked();
    if (paddr == 0) {
      rx_no_buffer_++;  // the frame is lost: the host has no buffer posted
      continue;
    }
    uint8_t status = kHttRxStatusOk;
    if (!rx_full_offload_) {
      BaWindow* ba = &ba_[{f.peer_id, tid}];
      if (!ba->started) {
        ba->start = seq;
        ba->started = true;
      }
      const uint16_t d = (uint16_t)((seq - ba->start) & 0xFFF);
      if (d >= 2048) {
        status = kStatusOld;  // behind the window
      } else if (d >= ba->window) {
        // The window moves up to this frame: what it held below the new start goes up first, on its own (the
        // frame's slot may be one of those), after the run so far (which releases only what it completed).
        close();
        ba = &ba_[{f.peer_id, tid}];  // the lock was let go meanwhile
        uint16_t rel_start, rel_end;
        std::vector<uint8_t> moved_window;
        if (ba->MoveUpTo(seq, &rel_start, &rel_end)) {
          const std::vector<uint8_t> failed =
              PnFailuresLocked(f.peer_id, tid, *ba, rel_start, Released(rel_start, rel_end, ba->window));
          moved_window = failed.empty() ? RxInd(f.peer_id, tid, {}, {}, true, rel_start, rel_end)
                                        : PnInd(f.peer_id, tid, rel_start, rel_end, failed);
        }
        close(std::move(moved_window));
        ba = &ba_[{f.peer_id, tid}];
      }
      if (status == kHttRxStatusOk && ba->held.count(seq) != 0) status = kStatusOld;  // repeated inside the window
      if (status == kHttRxStatusOk && run.mpdus != 0) {
        // One indication releases at most 63 slots and never puts two of its MPDUs into one slot of the host's
        // array.
        const unsigned span = ba->window < 63 ? ba->window : 63;
        if (((seq - run.start) & 0xFFF) >= span || ((ba->StartWith(seq) - run.start) & 0xFFF) > 63) close();
        ba = &ba_[{f.peer_id, tid}];
      }
      if (run.mpdus == 0) run.start = ba->start;
      if (status == kHttRxStatusOk && heard[i].decrypted && !heard[i].mic_failed) {
        Heard& kept = ba->pn_of[seq];
        kept = heard[i];
        kept.plain.clear();
      }
      if (status == kHttRxStatusOk) ba->Hold(seq);
    }
    // A frame failing its TKIP MIC was received and acknowledged as any other, so it takes its place in the window
    // (the sender will not send it again); it goes up with its error, for the host to drop and report.
    if (heard[i].mic_failed && status == kHttRxStatusOk) status = kStatusTkipMic;
    Descriptor(frame, seq, heard[i].decrypted, heard[i].pn, heard[i].key_id, false, &desc);
    if (!dma::Write(paddr, desc.data(), desc.size()) || !dma::Write(paddr + kDescSize, frame.data(), frame.size())) {
      continue;
    }
    run.peer_id = f.peer_id;
    run.tid = tid;
    rx_indicated_++;
    run.mpdus++;
    run.bufs.push_back({paddr, frame.size()});
    run.fw.push_back(heard[i].mic_failed ? kFwMicError : 0);
    if (run.ranges.empty() || run.ranges.back().first != status) run.ranges.push_back({status, 0});
    run.ranges.back().second++;
  }
  close();
  return taken;
}

bool HttFirmware::AddBa(uint16_t peer_id, uint8_t tid, uint8_t window, uint16_t ssn) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    BaWindow& ba = ba_[{peer_id, tid}];
    ba.window = window == 0 ? 1 : window;
    ba.held.clear();
    ba.pn_of.clear();
    ba.start = ssn;
    ba.started = true;
    ba.agreed = true;
  }
  std::vector<uint8_t> m(4, 0);
  HttRxPut32(m.data(), kT2hAddba | (uint32_t)window << 8 | (uint32_t)(tid & 0xF) << 16 | (uint32_t)peer_id << 20);
  return htc_.SendToService(HTT_DATA_MSG_SVC, m);
}

bool HttFirmware::HearBar(uint16_t peer_id, uint8_t tid, uint16_t ssn) {
  std::lock_guard<std::mutex> order(send_order_);
  uint16_t rel_start, rel_end;
  std::vector<uint8_t> failed;
  {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = ba_.find({peer_id, tid});
    if (it == ba_.end() || !it->second.agreed) return false;
    BaWindow& ba = it->second;
    const uint16_t moved = (uint16_t)((ssn - ba.start) & 0xFFF);
    if (moved == 0 || moved >= 2048) return false;  // at or behind the window's start
    for (uint16_t k = 0; k < moved; k++) ba.held.erase((ba.start + k) & 0xFFF);
    rel_start = ba.start;
    ba.start = ssn;
    while (ba.held.erase(ba.start)) ba.start = (uint16_t)((ba.start + 1) & 0xFFF);
    const uint16_t released = (uint16_t)((ba.start - rel_start) & 0xFFF);
    rel_end = released < ba.window ? ba.start : rel_start;  // past the whole window: all of it
    failed = PnFailuresLocked(peer_id, tid, ba, rel_start, Released(rel_start, rel_end, ba.window));
  }
  return htc_.SendToService(HTT_DATA_MSG_SVC, ReleaseMsg(peer_id, tid, rel_start, rel_end, failed));
}

bool HttFirmware::DelBa(uint16_t peer_id, uint8_t tid) {
  std::lock_guard<std::mutex> order(send_order_);
  std::vector<uint8_t> release;
  {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = ba_.find({peer_id, tid});
    if (it != ba_.end() && !it->second.held.empty()) {
      // The sender counts what the window holds as received: it goes up before the agreement ends, the whole
      // window from its start, judged by packet number in sequence order as any release.
      BaWindow& ba = it->second;
      const std::vector<uint8_t> failed = PnFailuresLocked(peer_id, tid, ba, ba.start, ba.window);
      release = ReleaseMsg(peer_id, tid, ba.start, ba.start, failed);
    }
    if (it != ba_.end()) ba_.erase(it);
  }
  if (!release.empty()) htc_.SendToService(HTT_DATA_MSG_SVC, release);
  std::vector<uint8_t> m(4, 0);
  HttRxPut32(m.data(), kT2hDelba | (uint32_t)(tid & 0xF) << 16 | (uint32_t)peer_id << 20);
  return htc_.SendToService(HTT_DATA_MSG_SVC, m);
}

bool HttFirmware::SecInd(uint16_t peer_id, uint8_t sec_type, bool unicast, const uint8_t michael[8],
                         const uint8_t pn[16], uint8_t key_id) {
  return htc_.SendToService(HTT_DATA_MSG_SVC, SecIndMsg(peer_id, sec_type, unicast, michael, pn, key_id));
}

std::vector<uint8_t> HttFirmware::SecIndMsg(uint16_t peer_id, uint8_t sec_type, bool unicast, const uint8_t michael[8],
                                            const uint8_t pn[16], uint8_t key_id) {
  std::vector<uint8_t> m(32, 0);
  m[0] = kT2hSecInd;
  m[1] = (uint8_t)((sec_type & 0x7F) | (unicast ? 0x80 : 0));
  m[2] = (uint8_t)peer_id;
  m[3] = (uint8_t)(peer_id >> 8);
  std::memcpy(&m[4], michael, 8);
  std::memcpy(&m[12], pn, 16);
  m[28] = key_id & 3;
  return m;
}

std::vector<uint8_t> HttFirmware::SecIndForKey(uint16_t peer_id, const WmiKey& key, bool access_point) {
  uint8_t sec_type;
  switch (key.cipher) {
    case 1:
      sec_type = 1;  // WEP
      break;
    case kCipherTkip:
      sec_type = 4;
      break;
    case kHttRxCipherCcmp:
      sec_type = 6;
      break;
    case 5:
      sec_type = 7;  // WAPI
      break;
    default:
      return {};  // no data key (none, or a management-frame key)
  }
  // A TKIP key carries the Michael key of the authenticator's frames, then the supplicant's: the receiver checks
  // with the one its peer sends with.
  uint8_t michael[8] = {};
  const size_t at = access_point ? 24 : 16;
  if (key.cipher == kCipherTkip && key.material.size() >= at + 8) std::memcpy(michael, key.material.data() + at, 8);
  // The receive counter the key starts from (its RSC as the host installed it) and its index.
  uint8_t pn[16] = {};
  std::memcpy(pn, &key.rsc, 8);
  return SecIndMsg(peer_id, sec_type, (key.flags & kWmiKeyFlagGroup) == 0, michael, pn, (uint8_t)key.key_ix);
}

uint64_t HttFirmware::rx_replays() {
  std::lock_guard<std::mutex> lk(lock_);
  return rx_replays_;
}

std::vector<uint8_t> HttFirmware::PnFailuresLocked(uint16_t peer_id, uint8_t tid, BaWindow& ba, uint16_t start,
                                                   uint16_t count) {
  std::vector<uint8_t> failed;
  const uint16_t mask = HostSlotMask(ba.window);
  for (uint16_t k = 0; k < count && !ba.pn_of.empty(); k++) {
    const uint16_t seq = (uint16_t)((start + k) & 0xFFF);
    auto it = ba.pn_of.find(seq);
    if (it == ba.pn_of.end()) continue;
    if (ReplayLocked(peer_id, tid, it->second)) failed.push_back((uint8_t)(seq & mask));
    ba.pn_of.erase(it);
  }
  return failed;
}

bool HttFirmware::ReplayLocked(uint16_t peer_id, uint8_t tid, const Heard& h) {
  // A new key counts from its first frame; a key heard before keeps its counter, whatever came between.
  LastPn& last = last_pn_[{peer_id, h.group, tid, h.key}];
  if (!last.valid && h.rsc != 0) {
    // A key handed over with a receive counter already in use starts there.
    last.valid = true;
    last.pn = h.rsc;
  }
  if (last.valid && h.pn <= last.pn) {
    rx_replays_++;
    return true;
  }
  // The Michael MIC is checked after the packet number: a frame that fails it does not move the counter.
  if (!h.mic_failed) {
    last.valid = true;
    last.pn = h.pn;
  }
  return false;
}

}  // namespace vk::firmware
