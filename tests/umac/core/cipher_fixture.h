// Shared pieces of the cipher tests: hex helpers, frames held in buffer chains with head and tail room, and a
// radio with one vap and one peer node.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/kernel/sim_control.h"
#include "umac/core/cipher_common.h"
#include "umac/core/crypto.h"
#include "umac/core/node.h"
#include "umac/core/vap.h"

namespace cipher_test {

// Log lines go to the debugger, where the tests read them.
inline void CaptureLogs() {
  MpSetDebugLevel(5);
  MpSetDebugBypassEtw(1);
}

inline std::vector<UCHAR> Hex(const std::string& s) {
  std::vector<UCHAR> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back((UCHAR)std::stoul(s.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string ToHex(const UCHAR* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const std::vector<UCHAR>& v) { return ToHex(v.data(), v.size()); }

// A frame split into buffers at the given cut points, each buffer with its own head and tail room.
class Frame {
 public:
  Frame(const std::vector<UCHAR>& bytes, ULONG headroom = 64, ULONG tailroom = 64, std::vector<size_t> cuts = {}) {
    std::vector<size_t> bounds{0};
    for (size_t c : cuts) bounds.push_back(c);
    bounds.push_back(bytes.size());
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
      size_t n = bounds[i + 1] - bounds[i];
      auto store = std::make_unique<std::vector<UCHAR>>(headroom + n + tailroom, 0xEE);
      if (n > 0) std::memcpy(store->data() + headroom, bytes.data() + bounds[i], n);
      auto b = std::make_unique<cipher_buf>();
      b->head = store->data();
      b->data = store->data() + headroom;
      b->size = (ULONG)store->size();
      b->len = (ULONG)n;
      b->next = nullptr;
      if (!bufs_.empty()) bufs_.back()->next = b.get();
      stores_.push_back(std::move(store));
      bufs_.push_back(std::move(b));
    }
  }
  cipher_buf* buf() { return bufs_.front().get(); }
  std::vector<UCHAR> Bytes() const {
    std::vector<UCHAR> out;
    for (const cipher_buf* b = bufs_.front().get(); b != nullptr; b = b->next)
      out.insert(out.end(), b->data, b->data + b->len);
    return out;
  }
  size_t Buffers() const { return bufs_.size(); }

 private:
  std::vector<std::unique_ptr<std::vector<UCHAR>>> stores_;
  std::vector<std::unique_ptr<cipher_buf>> bufs_;
};

// 802.11 header of a data frame between a station (addr2) and its access point (addr1 = BSSID).
inline std::vector<UCHAR> DataHeader(UCHAR fc0 = 0x08, UCHAR fc1 = 0x01) {
  std::vector<UCHAR> h = {fc0, fc1, 0, 0};
  const UCHAR a1[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const UCHAR a2[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
  const UCHAR a3[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
  h.insert(h.end(), a1, a1 + 6);
  h.insert(h.end(), a2, a2 + 6);
  h.insert(h.end(), a3, a3 + 6);
  h.push_back(0x30);
  h.push_back(0x01);
  return h;
}

inline std::vector<UCHAR> Payload(size_t n, UCHAR seed = 1) {
  std::vector<UCHAR> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = (UCHAR)(seed + i * 7);
  return p;
}

inline std::vector<UCHAR> Concat(std::vector<UCHAR> a, const std::vector<UCHAR>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline int OffloadMode2(ieee80211_radio*) { return 2; }

// The node record the next allocation of the radio hands out (the fixture's own), as offload control hands out
// records of its own.
inline ieee80211_node*& NextNodeRecord() {
  static ieee80211_node* next = nullptr;
  return next;
}
inline ieee80211_node* FixtureNodeAlloc(ieee80211_vap*, const UCHAR*, int) {
  ieee80211_node* ni = NextNodeRecord();
  NextNodeRecord() = nullptr;
  if (ni != nullptr) std::memset(ni, 0, sizeof(*ni));
  return ni;
}
inline void FixtureNodeFree(ieee80211_node*) {}

// Puts `record` into the radio's node table as the node of `mac`; the caller keeps the allocation's reference.
inline ieee80211_node* AddFixtureNode(ieee80211_radio* ic, ieee80211_vap* vap, ieee80211_node* record,
                                      const UCHAR* mac) {
  ic->ic_node_alloc = FixtureNodeAlloc;
  ic->ic_node_free = FixtureNodeFree;
  NextNodeRecord() = record;
  return ieee80211_alloc_node(&ic->ic_sta, vap, mac);
}

// A radio with one vap and the node of the peer 02:66:77:88:99:AA.
struct CipherWorld : ::testing::Test {
  ieee80211_radio ic{};
  ieee80211_vap vap{};
  ieee80211_node peer{};

  void SetUp() override {
    vk::kernel::Reset();
    CaptureLogs();
    ic.ic_crypto_offload_mode = OffloadMode2;
    vap.iv_ic = &ic;
    vap.iv_opmode = IEEE80211_M_STA;
    vap.iv_flags = IEEE80211_F_PRIVACY;
    vap.iv_debug = ~0ULL;
    ieee80211_node_attach(&ic);
    const UCHAR mac[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
    ASSERT_EQ(AddFixtureNode(&ic, &vap, &peer, mac), &peer);
  }

  void TearDown() override {
    ieee80211_sta_leave(&peer);
    ieee80211_free_node(&peer);
    ieee80211_node_detach(&ic);
    if (HasFailure())
      for (const auto& line : vk::kernel::DebugOutput()) std::fprintf(stderr, "  log: %s", line.text.c_str());
  }

  // A key bound to a template, with material set as the key API would.
  void Bind(ieee80211_key* k, const ieee80211_cipher* cip, const std::vector<UCHAR>& material, USHORT flags) {
    std::memset(k, 0, sizeof(*k));
    k->wk_cipher = cip;
    k->wk_flags = flags;
    k->wk_private = cip->cip_attach(&vap, k);
    ASSERT_NE(k->wk_private, nullptr);
    k->wk_keylen = (UCHAR)(material.size() > 16 ? 16 : material.size());
    std::memcpy(k->wk_key, material.data(), material.size() > 32 ? 32 : material.size());
    ASSERT_EQ(cip->cip_setkey(k), 1);
    k->wk_valid = 1;
  }
  void Unbind(ieee80211_key* k) {
    if (k->wk_cipher != nullptr) k->wk_cipher->cip_detach(k);
  }

  ULONGLONG Rx(int block, int pos) const { return vap.iv_rx_stats[block][pos]; }
};

}  // namespace cipher_test
