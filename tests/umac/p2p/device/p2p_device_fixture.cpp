// The recording scan API and the fixture of the P2P device tests.
#include "p2p_device_fixture.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/scan_entry.h"

namespace p2pdev {

const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};

ScanApi& Scan() {
  static ScanApi api;
  return api;
}
std::vector<ScanStart> Starts() {
  std::lock_guard<std::mutex> lk(Scan().mu);
  return Scan().starts;
}
std::vector<Bytes>& Sent() {
  static std::vector<Bytes> sent;
  return sent;
}

void P2pDeviceTest::SetUp() {
  Core80211Test::SetUp();
  core80211_test::ClearMgmtCalls();
  {
    std::lock_guard<std::mutex> lk(Scan().mu);
    Scan().starts.clear();
    Scan().cancels.clear();
    Scan().requestor_names.clear();
    Scan().handlers.clear();
    Scan().handler_registrations = Scan().handler_unregistrations = 0;
    Scan().start_result = Scan().requestor_result = Scan().in_progress = Scan().per_vap_table = 0;
    Scan().last_scan_known = 1;
    Scan().next_scan_id = 100;
    Scan().next_requestor = 0xA010;
    Scan().on_clear_requestor = nullptr;
  }
  Sent().clear();
  adapter_ = static_cast<PADAPTER>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ADAPTER), VK_TAG('T', 'A', 'd', 'p')));
  ASSERT_NE(adapter_, nullptr);
  adapter_->MiniportAdapterHandle = &handle_storage_;
  MpAdapterListAdd(adapter_);
  ASSERT_EQ(MpWorkItemThreadStart(adapter_), STATUS_SUCCESS);
  ASSERT_EQ(MpDeferThreadStart(adapter_), STATUS_SUCCESS);
  offload().osdev()->NdisHandle = &handle_storage_;
  ic->ic_fw_tsf = 1;
  ic->ic_debug = ~0ULL;
  Attach();
  ic->ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
    auto* b = static_cast<mgmt_buf*>(wbuf);
    Sent().emplace_back(b->data, b->data + b->len);
    mgmt_tx_status ts{0, 0};
    ieee80211_complete_wbuf(b, &ts);
    return 0;
  };
}

void P2pDeviceTest::TearDown() {
  if (p2p != nullptr) wlan_p2p_delete(p2p);
  vk::kernel::Settle();
  EXPECT_EQ(mgmt_buf_outstanding(), 0);
  Core80211Test::TearDown();
  MpDeferThreadStop(adapter_);
  MpWorkItemThreadStop(adapter_);
  MpAdapterListRemove(adapter_);
  MpTimerFreeAll();
  ExFreePool(adapter_);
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
  ieee80211_scan_event ev{};
  ev.type = type;
  ev.reason = reason;
  ev.chan = ic->ic_curchan;
  ev.requestor = static_cast<USHORT>(requestor);
  ev.scan_id = scan_id;
  std::vector<ScanApi::Handler> handlers;
  {
    std::lock_guard<std::mutex> lk(Scan().mu);
    handlers = Scan().handlers;
  }
  for (const ScanApi::Handler& h : handlers) h.fn(p2p != nullptr ? p2p->vap : nullptr, &ev, h.arg);
}

int P2pDeviceTest::Receive(const Bytes& frame, uint32_t freq, int not_active) {
  mgmt_buf* buf = mgmt_buf_alloc(ic, MGMT_BUF_HEADROOM, MGMT_BUF_SIZE);
  EXPECT_NE(buf, nullptr);
  memcpy(buf->data, frame.data(), frame.size());
  buf->len = static_cast<ULONG>(frame.size());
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
  const Bytes s = ssid.empty() ? Bytes{'D', 'I', 'R', 'E', 'C', 'T', '-'} : ssid;
  Bytes f = Cat({Header(0x40, kBroadcast, sa, kBroadcast), Elem(0, s)});
  if (!rates.empty()) f = Cat({f, Elem(1, rates)});
  return Cat({f, P2pIe(Cat({Attr(2, {0x25, 0x00}), extra_attrs})), extra_ies});
}

}  // namespace p2pdev

// ----- The recording scan API ---------------------------------------------------------------------------------------
using p2pdev::Scan;

int wlan_scan_register_event_handler(ieee80211_vap*, ieee80211_scan_event_handler handler, PVOID arg) {
  std::lock_guard<std::mutex> lk(Scan().mu);
  Scan().handlers.push_back({handler, arg});
  Scan().handler_registrations++;
  return 0;
}
int wlan_scan_unregister_event_handler(ieee80211_vap*, ieee80211_scan_event_handler handler, PVOID arg) {
  std::lock_guard<std::mutex> lk(Scan().mu);
  auto& hs = Scan().handlers;
  for (size_t i = 0; i < hs.size(); i++) {
    if (hs[i].fn == handler && hs[i].arg == arg) {
      hs.erase(hs.begin() + static_cast<long>(i));
      Scan().handler_unregistrations++;
      return 0;
    }
  }
  return 0x3FFFFFFF;
}
int wlan_scan_get_requestor_id(ieee80211_vap*, const char* module, ULONG* id) {
  Scan().requestor_names.emplace_back(module);
  if (Scan().requestor_result != 0) return Scan().requestor_result;
  *id = Scan().next_requestor++;
  return 0;
}
void wlan_scan_clear_requestor_id(ieee80211_vap*, ULONG) {
  if (Scan().on_clear_requestor) Scan().on_clear_requestor();
}
void wlan_set_default_scan_parameters(ieee80211_vap*, ieee80211_scan_params* params, ULONG, ULONG, ULONG, ULONG,
                                      ULONG, ULONG, PVOID, ULONG) {
  *params = ieee80211_scan_params{};
  params->min_rest_time = 50;
  params->max_rest_time = 500;
}
int wlan_scan_start(ieee80211_vap*, ieee80211_scan_params* params, ULONG requestor, ULONG priority,
                    ULONG* scan_id) {
  std::lock_guard<std::mutex> lk(Scan().mu);
  if (Scan().start_result != 0) return Scan().start_result;
  p2pdev::ScanStart s{*params, {}, requestor, priority, Scan().next_scan_id++, vk::kernel::Now100ns() / 10000};
  if (params->chan_list != nullptr) s.chans.assign(params->chan_list, params->chan_list + params->num_channels);
  s.params.chan_list = nullptr;
  Scan().starts.push_back(s);
  *scan_id = s.scan_id;
  return 0;
}
int wlan_scan_cancel(ieee80211_vap*, ULONG requestor, ULONG scan_id, ULONG flags) {
  std::lock_guard<std::mutex> lk(Scan().mu);
  Scan().cancels.push_back({requestor, scan_id, flags});
  return 0;
}
int wlan_scan_get_last_scan_info(ieee80211_vap*, ieee80211_scan_info*) {
  return Scan().last_scan_known ? 0 : 0x3FFFFFFF;
}
int wlan_scan_in_progress(ieee80211_vap*) { return Scan().in_progress; }
int ieee80211_ic_per_vap_scan_table(ieee80211_radio*) { return Scan().per_vap_table; }
