// The P2P protocol module's interface: creation and deletion, stop, the parameter store, channels, disallowed
// channels, country changes and request contexts.
#include "p2p_device_fixture.h"
#include "core/hsm.h"
#include "umac/p2p/p2p_prot_module.h"
#include "umac/p2p/p2pbuf.h"

namespace p2pdev {
namespace {

class P2pProtModuleTest : public P2pDeviceTest {
 protected:
  void SetUp() override {
    P2pDeviceTest::SetUp();
    ic->ic_p2p_listen_chan = 3;
    ic->ic_p2p_rest_time = 50;
    before_ = offload().outstanding_allocations();
    prot = wlan_p2p_prot_create(ic, nullptr, this, OnEvent);
    ASSERT_NE(prot, nullptr);
    prot->vap->iv_debug = ~0ULL;
    vap_ = prot->vap;
    vk::kernel::Settle();
  }
  void TearDown() override {
    if (prot != nullptr) Delete();
    P2pDeviceTest::TearDown();
  }
  void Delete() {
    wlan_p2p_prot_delete(prot);
    prot = nullptr;
    ieee80211_vap_detach(vap_);
    vk::kernel::Settle();
  }
  static void OnEvent(void* arg, const void* ev) {
    auto* self = static_cast<P2pProtModuleTest*>(arg);
    uint32_t kind;
    memcpy(&kind, ev, 4);
    self->kinds.push_back(kind);
    if (kind == IEEE80211_P2P_PROT_EVENT_CHAN_ATTR) {
      self->last_attr = *static_cast<const p2p_prot_event_chan_attr*>(ev);
    }
  }
  int Kinds(uint32_t kind) const {
    int n = 0;
    for (uint32_t k : kinds) n += k == kind;
    return n;
  }

  ieee80211_p2p_prot* prot = nullptr;
  ieee80211_vap* vap_ = nullptr;
  ULONG before_ = 0;
  std::vector<uint32_t> kinds;
  p2p_prot_event_chan_attr last_attr{};
};

TEST_F(P2pProtModuleTest, CreateSetsTheListenChannelAndStartsTheMachine) {
  EXPECT_EQ(ic->ic_p2p_listen_chan, 11) << "a listen channel outside 1, 6, 11 becomes 11";
  EXPECT_EQ(prot->listen_chan, 11);
  bool prot_requestor = false;
  for (const std::string& n : Scan().requestor_names) prot_requestor |= n == "P2P_PROT";
  EXPECT_TRUE(prot_requestor);
  EXPECT_EQ(ieee80211_sm_get_curstate(prot->disc_sm), P2P_DISC_IDLE);
  EXPECT_EQ(prot->p2p_handle->listen_freq, 2462u);
  EXPECT_EQ(prot->p2p_handle->rest_time, 50u);
  EXPECT_EQ(prot->prot_state, 1u);

  EXPECT_EQ(wlan_p2p_prot_stop(prot, 1), 0);
  EXPECT_EQ(prot->stop_done, 1) << "the machine acknowledged RESET";
  EXPECT_EQ(wlan_p2p_prot_stop(prot, 1), 0);
  EXPECT_EQ(LinesWith("Already stopped\n"), 1);
  Delete();
  EXPECT_EQ(offload().outstanding_allocations(), before_) << "deletion frees everything the module made";
}

TEST_F(P2pProtModuleTest, CreateRefusedWithoutACallbackOrP2p) {
  EXPECT_EQ(wlan_p2p_prot_create(ic, nullptr, nullptr, nullptr), nullptr);
  ic->ic_radio_flags_ext2 &= ~IEEE80211_FEXT2_P2P;
  EXPECT_EQ(wlan_p2p_prot_create(ic, nullptr, this, OnEvent), nullptr);
  ic->ic_radio_flags_ext2 |= IEEE80211_FEXT2_P2P;
}

TEST_F(P2pProtModuleTest, ParameterStore) {
  EXPECT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_GROUP_CAPABILITY, 0x1FF), STATUS_SUCCESS);
  uint32_t v = 0;
  wlan_p2p_prot_get_param(prot, WLAN_P2P_PROT_GROUP_CAPABILITY, &v);
  EXPECT_EQ(v, 0xFFu) << "stored as an octet";
  v = 77;
  wlan_p2p_prot_get_param(prot, 99, &v);
  EXPECT_EQ(v, 77u) << "an unknown id leaves the caller's value";
  EXPECT_EQ(wlan_p2p_prot_set_param(nullptr, WLAN_P2P_PROT_CONFIG_METHODS, 1), STATUS_INVALID_PARAMETER);

  struct Case {
    uint32_t len;
    NTSTATUS status;
  } sec_cases[] = {{16, STATUS_SUCCESS}, {12, STATUS_INVALID_PARAMETER}, {2048, STATUS_INVALID_PARAMETER}};
  for (const Case& c : sec_cases) {
    auto* types = static_cast<uint8_t*>(ieee80211_osdev_zalloc(ic->ic_osdev, c.len));
    for (uint32_t i = 0; i + 8 <= c.len; i += 8) types[i + 1] = 1;
    NTSTATUS rc = wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, types, c.len);
    EXPECT_EQ(rc, c.status) << c.len;
    if (rc != STATUS_SUCCESS) ieee80211_osdev_free(ic->ic_osdev, types);
  }
  EXPECT_EQ(prot->num_sec_dev_types, 2);
  uint32_t count = 0;
  EXPECT_EQ(wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, nullptr, &count), 0);
  EXPECT_EQ(count, 2u);

  char name[] = "phone";
  ASSERT_EQ(wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, name, 5), STATUS_SUCCESS);
  uint32_t len = 0;
  EXPECT_EQ(wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, nullptr, &len), STATUS_SUCCESS);
  EXPECT_EQ(len, 6u);
  char out[16] = {};
  len = 5;
  EXPECT_EQ(wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, out, &len), STATUS_INVALID_PARAMETER);
  len = 6;
  EXPECT_EQ(wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, out, &len), STATUS_SUCCESS);
  EXPECT_STREQ(out, "phone");
  char long_name[40];
  memset(long_name, 'x', sizeof(long_name));
  EXPECT_EQ(wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, long_name, 33), STATUS_INVALID_PARAMETER);

  uint8_t pri[8] = {0, 1, 0, 0x50, 0xF2, 4, 0, 1};
  EXPECT_EQ(wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE, pri, 7), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE, pri, 8), STATUS_SUCCESS);
}

TEST_F(P2pProtModuleTest, ChannelSetters) {
  EXPECT_EQ(wlan_p2p_prot_set_listen_channel(prot, 2), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(wlan_p2p_prot_set_listen_channel(prot, 6), STATUS_SUCCESS);
  EXPECT_EQ(ic->ic_p2p_listen_chan, 6);
  EXPECT_EQ(prot->p2p_handle->listen_freq, 2437u);
  ASSERT_EQ(Kinds(IEEE80211_P2P_PROT_EVENT_CHAN_ATTR), 1);
  EXPECT_EQ(last_attr.listen_chan, 6);
  EXPECT_EQ(last_attr.listen_reg_class, 81);
  ASSERT_EQ(wlan_p2p_prot_set_listen_channel(prot, 6), STATUS_SUCCESS);
  EXPECT_EQ(Kinds(IEEE80211_P2P_PROT_EVENT_CHAN_ATTR), 1) << "no change, no report";

  ic->ic_phymode_caps &= ~(1u << IEEE80211_MODE_11A);
  EXPECT_EQ(wlan_p2p_prot_set_operating_channel(ic, 165), STATUS_INVALID_PARAMETER);
  EXPECT_GE(LinesWith("5G not supported.\n"), 1);
  for (uint8_t c : {12, 14, 170}) EXPECT_EQ(wlan_p2p_prot_set_operating_channel(ic, c), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(wlan_p2p_prot_set_operating_channel(ic, 6), STATUS_SUCCESS);
  EXPECT_EQ(ic->WfdOpChan, 6);
  EXPECT_EQ(ic->WfdRegClass, 81);
}

TEST_F(P2pProtModuleTest, DisallowedListenChannelMovesToAnotherSocialChannel) {
  ASSERT_EQ(wlan_p2p_prot_set_listen_channel(prot, 6), STATUS_SUCCESS);
  const uint8_t six[] = {6};
  ASSERT_EQ(wlan_p2p_prot_set_disallowed_channels(prot, six, 1, 0), STATUS_SUCCESS);
  EXPECT_EQ(ic->ic_p2p_listen_chan, 1);
  EXPECT_GE(LinesWith("LCOEX: Set P2P listen channel 1 success \n"), 1);
  ASSERT_EQ(wlan_p2p_prot_set_listen_channel(prot, 6), STATUS_SUCCESS);
  ASSERT_EQ(wlan_p2p_prot_set_disallowed_channels(prot, six, 1, 11), STATUS_SUCCESS);
  EXPECT_EQ(ic->ic_p2p_listen_chan, 11);
  EXPECT_EQ(last_attr.listen_chan, 11) << "the port heard of the move";
}

TEST_F(P2pProtModuleTest, TwoCountryChangesPostOneEvent) {
  const int before = Kinds(IEEE80211_P2P_PROT_EVENT_CHAN_ATTR);
  // Both calls come before the machine runs: its queue's handler lock holds it back meanwhile.
  NdisAcquireSpinLock(&prot->disc_sm->mesg_q.ev_spin_lock);
  wlan_p2p_prot_country_changed(prot);
  wlan_p2p_prot_country_changed(prot);
  NdisReleaseSpinLock(&prot->disc_sm->mesg_q.ev_spin_lock);
  vk::kernel::Settle();
  EXPECT_EQ(Kinds(IEEE80211_P2P_PROT_EVENT_CHAN_ATTR), before + 1);
  EXPECT_EQ(prot->country_change_pending, 0);
}

TEST_F(P2pProtModuleTest, RequestContextSurvivesMarshalling) {
  // A context as a received GO Negotiation Request leaves it: parsed attributes in their own buffer.
  uint8_t area[64];
  p2pbuf b;
  p2pbuf_init(&b, area, sizeof(area));
  uint8_t* len = p2pbuf_add_ie_hdr(&b);
  p2pbuf_add_capability(&b, 0x25, 0x08);
  p2pbuf_add_go_intent(&b, (7 << 1) | 1);
  const uint8_t country[3] = {'U', 'S', 4};
  p2pbuf_add_listen_channel(&b, country, 81, 11);
  p2pbuf_update_ie_hdr(&b, len, nullptr);
  rx_context ctx{};
  ASSERT_EQ(ieee80211_p2p_parse_ies(ic->ic_osdev, vap_, area, p2pbuf_len(&b), &ctx.parsed), 0);
  ctx.valid = 1;
  ctx.freq = 2462;
  ctx.frame_type = 1;
  uint32_t n = 0;
  uint8_t* image = wlan_p2p_prot_marshal_req_context(prot, &ctx, &n);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(n, ctx.parsed.p2p_attributes->size + 1426);
  rx_context* copy = wlan_p2p_prot_unmarshal_req_context(prot, image, n);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->freq, 2462u);
  EXPECT_EQ(copy->valid, 1u);
  ASSERT_NE(copy->parsed.go_intent, nullptr);
  EXPECT_EQ(*copy->parsed.go_intent, (7 << 1) | 1);
  const uint8_t* data = copy->parsed.p2p_attributes->data;
  EXPECT_TRUE(copy->parsed.go_intent >= data && copy->parsed.go_intent < data + copy->parsed.p2p_attributes->size)
      << "the attribute pointers point into the new buffer";
  ASSERT_NE(copy->parsed.listen_channel, nullptr);
  EXPECT_EQ(copy->parsed.listen_channel[4], 11);
  p2p_prot_free_rx_context(prot, copy);

  // Strings that did not come from marshalling.
  EXPECT_EQ(wlan_p2p_prot_unmarshal_req_context(prot, image, 1425), nullptr);
  image[1424] = 0xFF;
  image[1425] = 0x7F;
  EXPECT_EQ(wlan_p2p_prot_unmarshal_req_context(prot, image, n), nullptr) << "a used length beyond the rest";
  ieee80211_osdev_free(ic->ic_osdev, image);
  ieee80211_p2p_parse_free(&ctx.parsed);
}

}  // namespace
}  // namespace p2pdev
