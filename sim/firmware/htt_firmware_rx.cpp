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

// An RX_IND with one MPDU of `status` (none when `status` is 0) and a release range when `release`.
std::vector<uint8_t> RxInd(uint16_t peer_id, uint8_t tid, uint8_t status, bool release, uint32_t rel_start,
                           uint32_t rel_end) {
  std::vector<uint8_t> m(status != 0 ? 56 : 52, 0);
  uint32_t w0 = kT2hRxInd | (uint32_t)tid << 8 | (uint32_t)peer_id << 16 | (release ? 1u << 14 : 0);
  uint32_t w1 = (status != 0 ? 1u << 24 : 0) | (release ? (rel_start & 0x3F) << 12 | (rel_end & 0x3F) << 18 : 0);
  Put32(&m[0], w0);
  Put32(&m[4], w1);
  m[44] = 1;  // one firmware descriptor byte
  if (status != 0) {
    m[52] = status;
    m[53] = 1;  // one MPDU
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
          if (held) moved_window = RxInd(f.peer_id, tid, 0, true, ba.start, moved < ba.window ? new_start : ba.start);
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
      message.assign(16, 0);
      Put32(&message[0], kT2hInOrder | (uint32_t)tid << 8 | (uint32_t)f.peer_id << 16);
      message[6] = 1;
      Put32(&message[8], paddr);
      message[12] = (uint8_t)frame.size();
      message[13] = (uint8_t)(frame.size() >> 8);
    } else {
      message = RxInd(f.peer_id, tid, status, release, rel_start, rel_end);
    }
    rx_indicated_++;
  }
  if (!moved_window.empty() && !htc_.SendToService(HTT_DATA_MSG_SVC, moved_window)) return false;
  return !message.empty() && htc_.SendToService(HTT_DATA_MSG_SVC, message);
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
