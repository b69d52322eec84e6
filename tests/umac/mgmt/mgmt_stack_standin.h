// Recording stand-ins for the radio's management-transmit slot and the stack's later parts (MLME, per-subtype
// receive routines): a test makes the radio take, refuse or hold frames.
#pragma once

#include "tests/umac/mgmt/mgmt_fixture.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/scan_table.h"

struct StackStandin : MgmtFixture {
  static StackStandin* self;
  std::vector<Bytes> sent;       // frames the radio took
  std::vector<mgmt_buf*> held;   // frames the radio keeps to complete later
  int mgtstart_result = 0;
  bool complete_at_once = true;  // the radio completes taken frames at once with status 0
  std::vector<std::string> calls;
  std::vector<USHORT> reasons;
  // A scanner that reports a scan in progress while `scanning` is set.
  ieee80211_scanner_ops scanner_ops{};
  ieee80211_scanner scanner{&scanner_ops, 0, 0};
  void SetScanning(bool on) {
    ic.ic_scanner = &scanner;
    scanner.si_flags = on ? IEEE80211_SCANNER_IN_PROGRESS : 0;
  }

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
      self->sent.emplace_back(b->data, b->data + b->length);
      if (self->complete_at_once) {
        mgmt_tx_status ts = {0, 0};
        ieee80211_complete_wbuf(b, &ts);
      } else {
        self->held.push_back(b);
      }
      return 0;
    };
    // The beacon intake is the real one: a frame it stores in the radio's scan table is told to the vap's
    // scan-entry-update handler, which records it.
    ASSERT_EQ(ieee80211_scan_table_create(&ic, &ic.ic_scan_table, nullptr), 0);
    static const ieee80211_misc_event_table kScanEntry = [] {
      ieee80211_misc_event_table t{};
      t.misc_scan_entry_update = ScanEntryStored;
      return t;
    }();
    vap.iv_misc_evtable[IEEE80211_MAX_MISC_EVENT_TABLES - 1] = &kScanEntry;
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

  static void ScanEntryStored(void*, ...) { self->calls.push_back("beacon"); }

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
    vap.iv_misc_evtable[IEEE80211_MAX_MISC_EVENT_TABLES - 1] = nullptr;
    ic.ic_scanner = nullptr;
    ieee80211_scan_table_terminate(&ic.ic_scan_table);
    MgmtFixture::TearDown();
  }

  // A received frame in a fresh buffer.
  mgmt_buf* rx(const Bytes& f) {
    mgmt_buf* b = ieee80211_mgmt_rx_buf_alloc(&ic, f.data(), (ULONG)f.size());
    EXPECT_NE(b, nullptr) << "a receive buffer";
    return b;
  }
};
inline StackStandin* StackStandin::self = nullptr;

inline void install_bip(ieee80211_vap* v, const char* keyhex, ULONGLONG tx_ipn = 0) {
  Bytes key = hex(keyhex);
  ASSERT_TRUE(mgmt_test::MgmtWorld::SetIntegrityKey(v, key.data(), tx_ipn));
}
