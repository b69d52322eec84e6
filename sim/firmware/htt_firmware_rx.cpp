// The receive side of the simulated firmware's HTT layer: frames heard for the host's peers written into the
// host's receive ring and indicated, with the target's block-ack window per peer and TID.
#include <cstring>

#include "platform/dma/sim_dma.h"
#include "sim/air/wpa_crypto.h"
#include "sim/firmware/htt_firmware.h"
#include "transport/htc.h"

namespace vk::firmware {

namespace {

constexpr uint8_t kT2hRxInd = 1, kT2hAddba = 5, kT2hDelba = 6, kT2hSecInd = 11, kT2hInOrder = 18;
constexpr size_t kDescSize = 252;
constexpr size_t kWifiHdrAt = 188;
constexpr size_t kMaxData = 1668;
constexpr size_t kNativeWifiHeader = 24;
constexpr uint8_t kStatusOk = 1, kStatusOld = 2;
constexpr uint32_t kCipherCcmp = 4;  // the firmware's cipher number of AES-CCM

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The frame as the hardware hands it over: the 3-address header without QoS control, then the payload; its TID
// and sequence number.
bool Decap(const std::vector<uint8_t>& mpdu, std::vector<uint8_t>* out, uint8_t* tid, uint16_t* seq) {
  if (mpdu.size() < kNativeWifiHeader || ((mpdu[0] >> 2) & 3) != 2) return false;
  bool qos = (mpdu[0] & 0x80) != 0;
  bool four_addr = (mpdu[1] & 3) == 3;
  size_t hdr = kNativeWifiHeader + (four_addr ? 6 : 0) + (qos ? 2 : 0);
  if (mpdu.size() < hdr) return false;
  *tid = qos ? (uint8_t)(mpdu[hdr - 2] & 0xF) : 0;
  *seq = (uint16_t)((mpdu[22] | mpdu[23] << 8) >> 4);
  out->assign(mpdu.begin(), mpdu.begin() + kNativeWifiHeader);
  (*out)[0] &= (uint8_t)~0x80;  // no QoS control any more
  out->insert(out->end(), mpdu.begin() + (ptrdiff_t)hdr, mpdu.end());
  return out->size() <= kMaxData;
}

std::vector<uint8_t> Descriptor(const std::vector<uint8_t>& frame, uint16_t seq, bool decrypted, uint64_t pn) {
  std::vector<uint8_t> d(kDescSize, 0);
  Put32(&d[4], (frame[4] & 1) ? 1u << 2 : 0);
  Put32(&d[12], (uint32_t)seq << 16 | (decrypted ? 1u << 13 : 0));
  Put32(&d[16], (uint32_t)pn);
  Put32(&d[20], (uint32_t)(pn >> 32) & 0xFFFF);
  Put32(&d[24], (uint32_t)frame.size());
  Put32(&d[32], 1u << 8);  // decapsulated to native Wi-Fi
  Put32(&d[52], 1u << 14 | 1u << 15);
  std::memcpy(&d[kWifiHdrAt], frame.data(), kNativeWifiHeader);
  return d;
}

// An RX_IND with `count` MPDUs of one MSDU each, all of `status` (none when `count` is 0), and a release range when
// `release`.
std::vector<uint8_t> RxInd(uint16_t peer_id, uint8_t tid, uint8_t status, size_t count, bool release,
                           uint32_t rel_start, uint32_t rel_end) {
  const size_t fw_bytes = count != 0 ? count : 1;
  const size_t ranges_at = (fw_bytes + 51) / 4 * 4;
  std::vector<uint8_t> m(ranges_at + (count != 0 ? 4 : 0), 0);
  uint32_t w0 = kT2hRxInd | (uint32_t)tid << 8 | (uint32_t)peer_id << 16 | (release ? 1u << 14 : 0);
  uint32_t w1 = (count != 0 ? 1u << 24 : 0) | (release ? (rel_start & 0x3F) << 12 | (rel_end & 0x3F) << 18 : 0);
  Put32(&m[0], w0);
  Put32(&m[4], w1);
  m[44] = (uint8_t)fw_bytes;  // a firmware descriptor byte per MSDU
  if (count != 0) {
    m[ranges_at] = status;
    m[ranges_at + 1] = (uint8_t)count;
  }
  return m;
}

// An RX_IN_ORD_PADDR_IND naming buffers by bus address, each with its MSDU's length.
std::vector<uint8_t> InOrderInd(uint16_t peer_id, uint8_t tid, const std::vector<std::pair<uint32_t, size_t>>& bufs) {
  std::vector<uint8_t> m(8 + 8 * bufs.size(), 0);
  Put32(&m[0], kT2hInOrder | (uint32_t)tid << 8 | (uint32_t)peer_id << 16);
  m[6] = (uint8_t)bufs.size();
  m[7] = (uint8_t)(bufs.size() >> 8);
  for (size_t i = 0; i < bufs.size(); i++) {
    Put32(&m[8 + 8 * i], bufs[i].first);
    m[12 + 8 * i] = (uint8_t)bufs[i].second;
    m[13 + 8 * i] = (uint8_t)(bufs[i].second >> 8);
  }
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
// group key its header names. False when it cannot be decrypted or its MIC fails.
bool HttFirmware::Decrypt(const HttRxFrame& f, Heard* h) {
  const std::vector<uint8_t>& m = f.mpdu;
  auto key_id = air::CcmpKeyId(m.data(), m.size());
  HttKeyLookup keys;
  {
    std::lock_guard<std::mutex> lk(lock_);
    keys = keys_;
  }
  std::optional<WmiKey> key;
  if (key_id && keys) key = keys(f.peer_id, (m[4] & 1) != 0, *key_id);
  std::optional<air::CcmpPlain> plain;
  if (key && key->cipher == kCipherCcmp && key->material.size() >= 16) {
    plain = air::CcmpDecrypt(air::Bytes(key->material.begin(), key->material.begin() + 16), m.data(), m.size());
  }
  if (!plain) return false;
  h->plain = std::move(plain->mpdu);
  h->decrypted = true;
  h->pn = plain->pn;
  return true;
}

bool HttFirmware::HearData(const HttRxFrame& f) {
  Heard heard;
  if (f.mpdu.size() >= 2 && (f.mpdu[1] & 0x40) != 0 && !Decrypt(f, &heard)) {
    std::lock_guard<std::mutex> lk(lock_);
    rx_decrypt_failed_++;
    return false;
  }
  std::vector<uint8_t> frame;
  uint8_t tid;
  uint16_t seq;
  if (!Decap(heard.decrypted ? heard.plain : f.mpdu, &frame, &tid, &seq)) return false;
  std::vector<uint8_t> moved_window, message;
  {
    std::lock_guard<std::mutex> lk(lock_);
    uint32_t paddr = TakeRxBufferLocked();
    if (paddr == 0) {
      rx_no_buffer_++;  // the frame is lost before the target looked at it
      return false;
    }
    uint8_t status = kStatusOk;
    bool release = false;
    uint32_t rel_start = 0, rel_end = 0;
    if (!rx_full_offload_) {
      BaWindow& ba = ba_[{f.peer_id, tid}];
      if (!ba.started) {
        ba.start = seq;
        ba.started = true;
      }
      uint16_t d = (uint16_t)((seq - ba.start) & 0xFFF);
      if (d >= 2048) {
        status = kStatusOld;  // behind the window
      } else {
        if (d >= ba.window) {
          // The window moves up to this frame: what it held below the new start goes up first, on its own (the
          // frame's slot may be one of those).
          uint16_t new_start = (uint16_t)((seq - ba.window + 1) & 0xFFF);
          uint16_t moved = (uint16_t)((new_start - ba.start) & 0xFFF);
          bool held = false;
          for (uint16_t i = 0; i < moved && !ba.held.empty(); i++) held = ba.held.erase((ba.start + i) & 0xFFF) || held;
          if (held) moved_window = RxInd(f.peer_id, tid, 0, 0, true, ba.start, moved < ba.window ? new_start : ba.start);
          ba.start = new_start;
        }
        if (!ba.held.insert(seq).second) {
          status = kStatusOld;  // repeated inside the window
        } else if (seq == ba.start) {
          rel_start = ba.start;
          while (ba.held.erase(ba.start)) ba.start = (uint16_t)((ba.start + 1) & 0xFFF);
          rel_end = ba.start;
          release = true;
        }
      }
    }
    std::vector<uint8_t> desc = Descriptor(frame, seq, heard.decrypted, heard.pn);
    if (!dma::Write(paddr, desc.data(), desc.size()) || !dma::Write(paddr + kDescSize, frame.data(), frame.size())) {
      return false;
    }
    if (rx_full_offload_) {
      message = InOrderInd(f.peer_id, tid, {{paddr, frame.size()}});
    } else {
      message = RxInd(f.peer_id, tid, status, 1, release, rel_start, rel_end);
    }
    rx_indicated_++;
  }
  if (!moved_window.empty() && !htc_.SendToService(HTT_DATA_MSG_SVC, moved_window)) return false;
  return !message.empty() && htc_.SendToService(HTT_DATA_MSG_SVC, message);
}

size_t HttFirmware::HearBurst(const std::vector<HttRxFrame>& frames) {
  // Clear frames only: a protected one is decrypted and indicated on its own.
  auto clear = [](const HttRxFrame& f) { return f.mpdu.size() >= 2 && (f.mpdu[1] & 0x40) == 0; };
  size_t taken = 0, i = 0;
  std::vector<uint8_t> frame;
  std::vector<std::pair<uint32_t, size_t>> bufs;
  while (i < frames.size()) {
    const HttRxFrame& first = frames[i];
    uint8_t tid;
    uint16_t seq;
    if (!clear(first) || !Decap(first.mpdu, &frame, &tid, &seq)) {
      taken += HearData(first) ? 1 : 0;
      i++;
      continue;
    }
    std::vector<uint8_t> message;
    bool alone = false;
    {
      std::lock_guard<std::mutex> lk(lock_);
      BaWindow* ba = nullptr;
      if (!rx_full_offload_) {
        ba = &ba_[{first.peer_id, tid}];
        if (!ba->started) {
          ba->start = seq;
          ba->started = true;
        }
        // A run goes up together only from the window's start with nothing held: it is released as it comes.
        alone = seq != ba->start || !ba->held.empty();
      }
      const uint16_t start = ba != nullptr ? ba->start : 0;
      // The release range is 6 bits wide: at most 63 MPDUs per indication.
      const size_t limit = ba != nullptr ? 63 : 64;
      bufs.clear();
      for (size_t j = i; !alone && j < frames.size() && bufs.size() < limit; j++, i = j) {
        const HttRxFrame& f = frames[j];
        uint8_t t;
        uint16_t sq;
        if (f.peer_id != first.peer_id || !clear(f) || !Decap(f.mpdu, &frame, &t, &sq) || t != tid ||
            (ba != nullptr && sq != ((start + bufs.size()) & 0xFFF))) {
          break;
        }
        const uint32_t paddr = TakeRxBufferLocked();
        std::vector<uint8_t> desc = Descriptor(frame, sq, false, 0);
        if (paddr == 0 || !dma::Write(paddr, desc.data(), desc.size()) ||
            !dma::Write(paddr + kDescSize, frame.data(), frame.size())) {
          if (paddr == 0) rx_no_buffer_ += frames.size() - j;  // lost, with what comes after it in this burst
          i = frames.size();
          break;
        }
        bufs.push_back({paddr, frame.size()});
      }
      if (ba != nullptr && !bufs.empty()) {
        ba->start = (uint16_t)((start + bufs.size()) & 0xFFF);
        message = RxInd(first.peer_id, tid, kStatusOk, bufs.size(), true, start, ba->start);
      } else if (!bufs.empty()) {
        message = InOrderInd(first.peer_id, tid, bufs);
      }
      rx_indicated_ += bufs.size();
    }
    if (alone) {
      taken += HearData(first) ? 1 : 0;
      i++;
    } else if (!message.empty() && htc_.SendToService(HTT_DATA_MSG_SVC, message)) {
      taken += bufs.size();
    }
  }
  return taken;
}

bool HttFirmware::AddBa(uint16_t peer_id, uint8_t tid, uint8_t window, uint16_t ssn) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    BaWindow& ba = ba_[{peer_id, tid}];
    ba.window = window == 0 ? 1 : window;
    ba.held.clear();
    ba.start = ssn;
    ba.started = true;
  }
  std::vector<uint8_t> m(4, 0);
  Put32(m.data(), kT2hAddba | (uint32_t)window << 8 | (uint32_t)(tid & 0xF) << 16 | (uint32_t)peer_id << 20);
  return htc_.SendToService(HTT_DATA_MSG_SVC, m);
}

bool HttFirmware::DelBa(uint16_t peer_id, uint8_t tid) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    ba_.erase({peer_id, tid});
  }
  std::vector<uint8_t> m(4, 0);
  Put32(m.data(), kT2hDelba | (uint32_t)(tid & 0xF) << 16 | (uint32_t)peer_id << 20);
  return htc_.SendToService(HTT_DATA_MSG_SVC, m);
}

bool HttFirmware::SecInd(uint16_t peer_id, uint8_t sec_type, bool unicast, const uint8_t michael[8],
                         const uint8_t pn[16]) {
  std::vector<uint8_t> m(28, 0);
  m[0] = kT2hSecInd;
  m[1] = (uint8_t)((sec_type & 0x7F) | (unicast ? 0x80 : 0));
  m[2] = (uint8_t)peer_id;
  m[3] = (uint8_t)(peer_id >> 8);
  std::memcpy(&m[4], michael, 8);
  std::memcpy(&m[12], pn, 16);
  return htc_.SendToService(HTT_DATA_MSG_SVC, m);
}

}  // namespace vk::firmware
