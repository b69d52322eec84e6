// The fixture of the P2P device tests.
#include "p2p_device_fixture.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/scan_entry.h"

namespace p2pdev {

// Brings a P2P radio up and down around each test, feeds the device scan events and received
// frames, and builds those frames octet by octet. SetUp has to run before Create, which keeps the
// device in p2p for the other methods and for TearDown. What the device reports arrives in Handler
// and gathers in events, where Count and the tests read it.
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};

void P2pDeviceTest::SetUp() {
  Core80211Test::SetUp();
  core80211_test::ClearMgmtCalls();
  Scan().Reset();
  Sent().clear();
  ASSERT_TRUE(adapter_.Start(offload().osdev()));
  // Must precede Attach: with no TSF source on the radio, ieee80211_p2p_attach leaves P2P support
  // off.
  ic->ic_fw_tsf = 1;
  ic->ic_debug = ~0ULL;
  Attach();
  RecordFrames(ic, false);
}

void P2pDeviceTest::TearDown() {
  // A test that deletes the device itself must set p2p to null, or it would be deleted twice here.
  if (p2p != nullptr) wlan_p2p_delete(p2p);
  vk::kernel::Settle();
  EXPECT_EQ(adapter_.MgmtBuffersOut(), 0) << "management buffers leaked";
  Core80211Test::TearDown();
  adapter_.Stop();
}

ieee80211_p2p* P2pDeviceTest::Create(const wlan_p2p_create_params* params) {
  p2p = wlan_p2p_create(ic, params);
  if (p2p != nullptr) {
    p2p->vap->iv_debug = ~0ULL;
    p2p->vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
    EXPECT_EQ(wlan_p2p_register_event_handlers(p2p, this, Handler), STATUS_SUCCESS);
  }
  return p2p;
}

void P2pDeviceTest::Handler(void* arg, const ieee80211_p2p_event* ev) {
  auto* self = static_cast<P2pDeviceTest*>(arg);
  // Copying the event copies just the descriptor pointer, so the octets are copied too while the
  // callback still runs.
  Recorded r{*ev, {}};
  if (ev->type == IEEE80211_P2P_EVENT_SRV_DESC_UPDATE && ev->u.srv_desc.desc != nullptr) {
    r.desc.assign(ev->u.srv_desc.desc, ev->u.srv_desc.desc + ev->u.srv_desc.len);
  }
  self->events.push_back(r);
}

int P2pDeviceTest::Count(uint32_t type) const {
  int n = 0;
  for (const Recorded& r : events) n += r.ev.type == type;
  return n;
}

void P2pDeviceTest::Event(ULONG type, ULONG reason, ULONG scan_id, ULONG requestor) {
  ReportScan(type, reason, scan_id, requestor);
  vk::kernel::Settle();
}

void P2pDeviceTest::ReportScan(ULONG type, ULONG reason, ULONG scan_id, ULONG requestor) {
  // The qualified name selects the free function; a plain ReportScan would find this member and
  // recurse.
  p2pdev::ReportScan(ic, p2p != nullptr ? p2p->vap : nullptr, type, reason, scan_id, requestor);
}

int P2pDeviceTest::Receive(const Bytes& frame, uint32_t freq, int not_active) {
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
  EXPECT_NE(buf, nullptr);
  memcpy(buf->data, frame.data(), frame.size());
  buf->length = static_cast<ULONG>(frame.size());
  // The reference taken here is given back after the filter returns, and the buffer is freed here
  // whatever the result.
  buf->ni = ieee80211_ref_bss_node(p2p->vap);
  mgmt_rx_status rs{};
  rs.rs_freq = freq;
  rs.rs_rssi = 40;
  rs.rs_chan = ic->ic_curchan;
  const ULONG subtype = frame[0] & 0xF0;
  int consumed = ieee80211_p2p_input_filter_mgmt(p2p->vap, buf, subtype, not_active, &rs);
  ieee80211_free_node(buf->ni);
  buf->ni = nullptr;
  mgmt_buf_free(buf);
  vk::kernel::Settle();
  return consumed;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Header(uint8_t fc0, const uint8_t* da, const uint8_t* sa, const uint8_t* bssid, uint16_t seq, uint8_t fc1) {
  // 24 octets in all, with the sequence control little-endian: 0x120 goes out as 0x20, 0x01.
  return Cat({{fc0, fc1, 0, 0}, Bytes(da, da + 6), Bytes(sa, sa + 6), Bytes(bssid, bssid + 6),
              {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8)}});
}
Bytes Elem(uint8_t id, const Bytes& body) { return Cat({{id, static_cast<uint8_t>(body.size())}, body}); }
Bytes Attr(uint8_t id, const Bytes& body) {
  return Cat({{id, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)}, body});
}
Bytes P2pIe(const Bytes& attrs) { return Elem(221, Cat({{0x50, 0x6F, 0x9A, 0x09}, attrs})); }
Bytes WpsIe(const Bytes& attrs) { return Elem(221, Cat({{0x00, 0x50, 0xF2, 0x04}, attrs})); }
Bytes ProbeRequest(const uint8_t* sa, const Bytes& rates, const Bytes& extra_attrs, const Bytes& ssid,
                   const Bytes& extra_ies) {
  // An empty ssid selects the wildcard, so this helper cannot build a zero-length SSID element;
  // empty rates drop the rates element altogether.
  const Bytes s = ssid.empty() ? Bytes{'D', 'I', 'R', 'E', 'C', 'T', '-'} : ssid;
  Bytes f = Cat({Header(0x40, kBroadcast, sa, kBroadcast), Elem(0, s)});
  if (!rates.empty()) f = Cat({f, Elem(1, rates)});
  return Cat({f, P2pIe(Cat({Attr(2, {0x25, 0x00}), extra_attrs})), extra_ies});
}

}  // namespace p2pdev
