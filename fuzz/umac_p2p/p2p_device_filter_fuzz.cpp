// Probe requests, probe responses and action frames with arbitrary P2P and WPS attributes through the P2P device's
// input filter (listen check, probe-request checks, requested device type, service descriptors, sequence and
// dialog-token trackers), and the frames it hands on through the discovery intake: the desired-peer test and the
// peer frequency cache.
#include <cstring>
#include <vector>

#include "tests/ports/mgmt_buffer_pool.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/umac_p2p/fuzz_support.h"
#include "umac/p2p/p2p_device.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_peer.h"
#include "umac/p2p/p2p_prot_rx.h"

namespace p2p_device_filter_fuzz {

struct World {
  NIC_DEV osdev{};
  MgmtBufferPool pool;  // the radio's management frames
  ieee80211_radio ic{};
  ieee80211_vap vap{};
  ieee80211_p2p p2p{};
  ieee80211_p2p_prot prot{};
  p2p_disc_scan_info* disc = nullptr;
  std::vector<uint8_t> services;
  std::vector<uint8_t> prefixes;
};

// The module's receive side: a probe response or beacon tested against the desired peers, a probe request's
// Listen Channel remembered in the cache, an action frame sorted, parsed, validated and indicated; and the device
// address the action-frame side reads from the elements.
void Intake(void* arg, const ieee80211_p2p_event* ev) {
  auto* w = static_cast<World*>(arg);
  if (ev->type != IEEE80211_P2P_EVENT_RX_FRAME) return;
  ieee80211_p2p_event copy = *ev;
  proc_rx_frame(&w->prot, &copy);
  uint8_t addr[6];
  wlan_p2p_prot_get_dev_addr_from_ie(&w->vap, ev->u.rx_frame.ie_buf, ev->u.rx_frame.ie_len, ev->u.rx_frame.subtype,
                                     nullptr, addr);
}

World* Setup() {
  p2pfuzz::Init();
  auto* w = new World;
  if (!w->pool.Start()) __builtin_trap();
  w->pool.Serve(&w->osdev);
  w->ic.ic_osdev = &w->osdev;
  w->ic.ic_radio_flags_ext2 = IEEE80211_FEXT2_P2P;
  w->vap.iv_ic = &w->ic;
  const uint8_t me[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(w->vap.iv_myaddr, me, 6);
  w->vap.iv_flags_ext2 = IEEE80211_FEXT2_VAP_READY;
  w->vap.iv_p2p_object = &w->p2p;
  w->vap.iv_input_filter = ieee80211_p2p_input_filter_mgmt;
  w->p2p.ic = &w->ic;
  w->p2p.vap = &w->vap;
  w->p2p.listen_freq = 2437;
  w->p2p.in_progress_type = P2P_REQ_LISTEN;
  const uint8_t pri[8] = {0, 1, 0, 0x50, 0xF2, 4, 0, 1};
  memcpy(w->p2p.pri_dev_type, pri, 8);
  NdisAllocateSpinLock(&w->p2p.lock);
  wlan_p2p_register_event_handlers(&w->p2p, w, Intake);
  // Two services and a prefix, so that service hashes can match by name and by prefix.
  w->services.resize(sizeof(p2p_service_block) + 2 * sizeof(p2p_service_entry));
  auto* sb = reinterpret_cast<p2p_service_block*>(w->services.data());
  sb->count = 2;
  static const uint8_t kName0[] = "org.print";
  static const uint8_t kName1[] = "org.play";
  sb->entries[0] = {1, 0x80, {'o', 'r', 'g', '.', 'p', 'r'}, 9, 0, kName0, nullptr};
  sb->entries[1] = {2, 0x80, {'o', 'r', 'g', '.', 'p', 'l'}, 8, 0, kName1, nullptr};
  w->p2p.services = sb;
  w->prefixes.resize(sizeof(p2p_prefix_block) + sizeof(p2p_prefix_entry));
  auto* pb = reinterpret_cast<p2p_prefix_block*>(w->prefixes.data());
  pb->count = 1;
  static const uint8_t kPrefix[] = "org.";
  pb->entries[0] = {{'P', 'F', 'X', 'O', 'R', 'G'}, 4, kPrefix};
  w->p2p.prefixes = pb;
  // One desired peer matched by device and group.
  w->prot.vap = &w->vap;
  w->prot.ic = &w->ic;
  p2p_desired_peer_init(&w->prot);
  w->disc = static_cast<p2p_disc_scan_info*>(calloc(1, sizeof(p2p_disc_scan_info) + sizeof(p2p_device_filter)));
  w->disc->filter_offset = sizeof(p2p_disc_scan_info);
  w->disc->num_filters = 1;
  p2p_device_filter* f = p2p_disc_filters(w->disc);
  const uint8_t peer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
  memcpy(f->dev_addr, peer, 6);
  f->bitmask = P2P_FILTER_MATCH_DEVICE | P2P_FILTER_MATCH_GO;
  f->ssid_len = 9;
  memcpy(f->ssid, "DIRECT-ab", 9);
  w->prot.curr_disc_scan_info = w->disc;
  return w;
}

}  // namespace p2p_device_filter_fuzz

// Input: selector octet (bit 0 prints, bits 1-2 frame kind, bit 3 off the listen frequency, bit 4 Retry bit), then
// the element area of the frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p_device_filter_fuzz;
  static World* w = Setup();
  vkfuzz::Input input;
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  w->vap.iv_debug = (sel & 1) ? ~0ull : 0;
  static const uint8_t kSubtypes[4] = {0x40, 0x50, 0xD0, 0x80};
  const uint8_t subtype = kSubtypes[(sel >> 1) & 3];
  set_device_filters(&w->prot);
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(&w->ic);
  if (buf == nullptr) return 0;
  const uint8_t peer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
  const size_t fixed = subtype == 0x50 || subtype == 0x80 ? 12 : 0;
  const size_t body = std::min<size_t>(size - 1, MGMT_BUF_SIZE - 24 - fixed);
  uint8_t* f = buf->data;
  memset(f, 0, 24 + fixed);
  f[0] = subtype;
  f[1] = (sel & 0x10) ? 0x08 : 0;
  memset(f + 4, 0xFF, 6);
  if (subtype == 0x50 || subtype == 0xD0) memcpy(f + 4, w->vap.iv_myaddr, 6);
  memcpy(f + 10, peer, 6);
  memcpy(f + 16, peer, 6);
  memcpy(f + 24 + fixed, data + 1, body);
  buf->length = static_cast<ULONG>(24 + fixed + body);
  mgmt_rx_status rs{};
  rs.rs_freq = (sel & 0x08) ? 2412 : 2437;
  ieee80211_p2p_input_filter_mgmt(&w->vap, buf, subtype, 0, &rs);
  mgmt_buf_free(buf);
  clear_desired_peer(&w->prot);
  return 0;
}
