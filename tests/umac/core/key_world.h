// A radio attached with every cipher template, and helpers for key tests: recording target key slots and a vap of
// the mode a test needs.
#pragma once

#include <vector>

#include "tests/umac/core/core80211_fixture.h"
#include "tests/umac/core/mgmt_standin.h"
#include "umac/core/crypto.h"
#include "umac/core/key_api.h"
#include "umac/core/node.h"
#include "umac/core/rsn.h"

namespace core80211_test {

// The target's key slots as offload control provides them, recording each call.
struct TargetKeys {
  static TargetKeys*& Current() {
    static TargetKeys* t = nullptr;
    return t;
  }
  USHORT next_index = 10;  // 0xFFFF: the target has no free index
  int set_result = 1;
  int delete_result = 1;
  int allocs = 0, sets = 0, deletes = 0;

  static USHORT Alloc(ieee80211_vap*, ieee80211_key*) {
    TargetKeys* t = Current();
    ++t->allocs;
    return t->next_index == 0xFFFF ? (USHORT)0xFFFF : t->next_index++;
  }
  static int Set(ieee80211_vap*, ieee80211_key*, const UCHAR*) {
    ++Current()->sets;
    return Current()->set_result;
  }
  static int Delete(ieee80211_vap*, ieee80211_key*, ieee80211_node*) {
    ++Current()->deletes;
    return Current()->delete_result;
  }
  void Install(ieee80211_vap* vap) {
    Current() = this;
    vap->iv_key_alloc = Alloc;
    vap->iv_key_set = Set;
    vap->iv_key_delete = Delete;
  }
};

class KeyWorld : public Core80211Test {
 protected:
  static constexpr ULONG kAllCiphers =
      IEEE80211_C_WEP | IEEE80211_C_TKIP | IEEE80211_C_AES_CCM | IEEE80211_C_TKIPMIC | IEEE80211_C_WAPI;

  void SetUp() override {
    Core80211Test::SetUp();
    ClearMgmtCalls();
    Attach();
  }
  // A vap of this mode on a radio offering these cipher capabilities.
  ieee80211_vap* Vap(ULONG opmode, ULONG caps = kAllCiphers) {
    ic->ic_radio_caps = (ic->ic_radio_caps & ~kAllCiphers) | caps;
    ieee80211_vap* vap = wlan_vap_create(ic, opmode, 0, 0, nullptr, nullptr);
    if (vap != nullptr) {
      target.Install(vap);
      vap->iv_debug = ~0ULL;
    }
    return vap;
  }
  static wlan_key_request Request(ULONG cipher, ULONG direction, const UCHAR* mac, ULONG keylen = 16) {
    static const UCHAR material[32] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A,
                                       0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                       0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F};
    wlan_key_request r{};
    r.wkr_cipher = cipher;
    r.wkr_direction = direction;
    r.wkr_keylen = keylen;
    r.wkr_macaddr = mac;
    r.wkr_keydata = material;
    r.wkr_txmic_offset = 16;
    r.wkr_rxmic_offset = 24;
    return r;
  }

  TargetKeys target;
};

}  // namespace core80211_test
