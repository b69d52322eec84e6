// Recording stand-ins for the radio's management-transmit slot and the stack's later parts (MLME, per-subtype
// receive routines): a test makes the radio take, refuse or hold frames.
#pragma once

#include "tests/umac/mgmt/mgmt_fixture.h"
#include "umac/mgmt/mgmt_frame.h"

struct StackStandin : MgmtFixture {
  static StackStandin* self;
  std::vector<Bytes> sent;       // frames the radio took
  std::vector<mgmt_buf*> held;   // frames the radio keeps to complete later
  int mgtstart_result = 0;
  bool complete_at_once = true;  // the radio completes taken frames at once with status 0
  std::vector<std::string> calls;
  std::vector<USHORT> reasons;

  void SetUp() override {
    MgmtFixture::SetUp();
    self = this;
    mgmt_stack = {};
    ic.ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
      auto* b = static_cast<mgmt_buf*>(wbuf);
      if (self->mgtstart_result != 0) {
        if (self->mgtstart_result == 2) self->held.push_back(b);
        return self->mgtstart_result;
      }
      self->sent.emplace_back(b->data, b->data + b->len);
      if (self->complete_at_once) {
        mgmt_tx_status ts = {0, 0};
        ieee80211_complete_wbuf(b, &ts);
      } else {
        self->held.push_back(b);
      }
      return 0;
    };
    mgmt_stack.recv_beacon = [](ieee80211_node*, mgmt_buf*, ULONG, mgmt_rx_status*) {
      self->calls.push_back("beacon");
    };
    mgmt_stack.recv_action = [](ieee80211_node*, mgmt_buf*, ULONG, mgmt_rx_status*) {
      self->calls.push_back("action");
    };
    mgmt_stack.mlme_recv_auth = [](ieee80211_node*, USHORT algo, USHORT seq, USHORT, const UCHAR*, ULONG clen,
                                   const UCHAR*, ULONG, mgmt_buf*) {
      self->calls.push_back("auth " + std::to_string(algo) + "/" + std::to_string(seq) + "/" + std::to_string(clen));
    };
    mgmt_stack.mlme_recv_deauth = [](ieee80211_node*, USHORT reason, mgmt_buf*) {
      self->calls.push_back("deauth");
      self->reasons.push_back(reason);
    };
    mgmt_stack.mlme_recv_disassoc = [](ieee80211_node*, USHORT reason, mgmt_buf*) {
      self->calls.push_back("disassoc");
      self->reasons.push_back(reason);
    };
  }

  std::vector<mgmt_buf*> kept;
  // A received frame whose buffer the test keeps until the end.
  mgmt_buf* rx_keep(const Bytes& f) {
    kept.push_back(rx(f));
    return kept.back();
  }

  void TearDown() override {
    for (mgmt_buf* b : kept) mgmt_buf_free(b);
    kept.clear();
    for (mgmt_buf* b : held) mgmt_buf_free(b);
    held.clear();
    mgmt_stack = {};
    EXPECT_EQ(mgmt_buf_outstanding(), 0) << "management buffers leaked";
    mgmt_buf_set_exhausted(0);
    MgmtFixture::TearDown();
  }

  // A received frame in a fresh buffer.
  mgmt_buf* rx(const Bytes& f) {
    mgmt_buf* b = mgmt_buf_alloc(&ic, 16, (ULONG)f.size());
    std::memcpy(b->data, f.data(), f.size());
    b->len = (ULONG)f.size();
    return b;
  }
};
inline StackStandin* StackStandin::self = nullptr;

inline void install_bip(ieee80211_vap* v, const char* keyhex, ULONGLONG tx_ipn = 0) {
  Bytes key = hex(keyhex);
  ASSERT_TRUE(mgmt_test::MgmtWorld::SetIntegrityKey(v, key.data(), tx_ipn));
}
