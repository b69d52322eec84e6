// Random sequences of what changes an access point's beacon while it runs (traffic indication, channel switch and
// extended channel switch announcements and their end, application elements of any length, rebuilds, ERP and WME
// refreshes) against the beacon's template and per-beacon update. After every step the frame stays within its
// buffer, its own part is a whole chain of elements, and every recorded position and trailer length still
// describes it.
// Input: byte 0 configures the world; byte 1 the vap (below); then steps, each an operation byte and its arguments.
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_mgmt/fuzz_support.h"
#include "umac/core/channel.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mlme_api.h"

namespace beacon_update_fuzz {

bool within(const mgmt_buf* b, const UCHAR* p) { return p == nullptr || (p >= b->data && p <= b->data + b->length); }

// The invariants every step must leave.
void check(const mgmt_buf* b, const ieee80211_beacon_offsets& bo) {
  const UCHAR* end = b->data + b->length;
  if (b->length > b->size - (ULONG)(b->data - b->head) || b->length < 36) __builtin_trap();
  // The vap's own elements are a whole chain up to the application elements (those are the platform's, as given).
  const UCHAR* own_end = bo.bo_appie != nullptr ? bo.bo_appie : end;
  if (!within(b, own_end)) __builtin_trap();
  const UCHAR* p = b->data + 36;
  while (own_end - p >= 2 && own_end - p >= 2 + p[1]) p += 2 + p[1];
  if (p != own_end) __builtin_trap();
  for (const UCHAR* q : {bo.bo_caps, bo.bo_tim, bo.bo_wme, bo.bo_tim_trailer, bo.bo_chanswitch, bo.bo_pwrcnstr,
                         bo.bo_vendor_caps, bo.bo_appie_start, bo.bo_erp, bo.bo_htinfo, bo.bo_htinfo_vendor,
                         bo.bo_appie, bo.bo_obss_scan, bo.bo_extcap, bo.bo_htcap, bo.bo_ecsa, bo.bo_vhtcap,
                         bo.bo_vhtop, bo.bo_vhttxpwr, bo.bo_cswrap}) {
    if (!within(b, q)) __builtin_trap();
  }
  if (bo.bo_tim != nullptr && bo.bo_tim[0] == 5 && bo.bo_tim + 2 + bo.bo_tim[1] != bo.bo_tim_trailer) __builtin_trap();
  if (bo.bo_tim_trailerlen != (ULONG)(end - bo.bo_tim_trailer) ||
      bo.bo_chanswitch_trailerlen != (ULONG)(end - bo.bo_chanswitch) ||
      bo.bo_ecsa_trailerlen != (USHORT)(end - bo.bo_ecsa) || bo.bo_cswrap_trailerlen != (ULONG)(end - bo.bo_cswrap))
    __builtin_trap();
}

}  // namespace beacon_update_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace beacon_update_fuzz;
  vkfuzz::Input input;
  if (size < 2) return 0;
  auto world = std::make_unique<mgmtfuzz::World>(data[0], IEEE80211_M_HOSTAP);
  mgmtfuzz::World& w = *world;
  // Byte 1: bit 0 WPA2; bit 1 WMM; bit 2 802.11h; bit 3 the radio has VHT; bit 4 hidden SSID; bit 5 the vap keeps
  // beacon copies; bit 6 the radio accepts pre-standard HT elements; bit 7 an IBSS vap.
  const UCHAR opts = data[1];
  w.bss.ni_esslen = 2;
  std::memcpy(w.bss.ni_essid, "ap", 2);
  w.bss.ni_rates.rs_nrates = 12;
  std::memcpy(w.bss.ni_rates.rs_rates, "\x82\x84\x8B\x96\x0C\x12\x18\x24\x30\x48\x60\x6C", 12);
  if (opts & 0x01) {
    w.vap.iv_flags |= IEEE80211_F_PRIVACY;
    w.vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
    w.vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  }
  if (opts & 0x02) w.vap.iv_flags2 |= IEEE80211_FEATURE_WMM;
  if (opts & 0x04) {
    w.ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
    w.vap.iv_flags2 |= 0x1;
  }
  if (opts & 0x08) w.ic.ic_vhtcap = 0x1;
  if (opts & 0x10) w.vap.iv_flags |= 0x8000000;
  if (opts & 0x20) w.vap.iv_flags_ext2 |= IEEE80211_FEXT2_COPY_BEACON;
  if (opts & 0x40) w.ic.ic_radio_flags_ext.set(IEEE80211_FEXT_CFG_4000000);
  if (opts & 0x80) w.vap.iv_opmode = IEEE80211_M_IBSS;
  UCHAR bitmap[64] = {};
  w.vap.iv_tim_bitmap = bitmap;
  w.vap.iv_tim_bitmap_len = sizeof(bitmap);
  w.vap.iv_tim_len = sizeof(bitmap);
  w.vap.iv_dtim_period = 2;
  ieee80211_beacon_offsets bo{};
  mgmt_buf* b = ieee80211_beacon_alloc(&w.bss, &bo);
  if (b == nullptr) return 0;
  check(b, bo);
  const uint8_t* p = data + 2;
  const uint8_t* const end = data + size;
  auto next = [&]() -> UCHAR { return p < end ? *p++ : 0; };
  while (p < end) {
    const UCHAR op = next();
    switch (op & 7) {
      case 0: {  // traffic for some stations
        const UCHAR at = next(), value = next();
        bitmap[at % sizeof(bitmap)] = value;
        w.vap.iv_ps_pending = (USHORT)(op >> 3);
        w.vap.iv_tim_changed = 1;
        break;
      }
      case 1: {  // a CSA toward a channel, with or without the target's record
        const UCHAR chan = next();
        ieee80211_start_csa(&w.ic, chan);
        w.ic.ic_chanswitch_target = (op & 8) ? ieee80211_find_channel_by_ieee(&w.vap, chan) : nullptr;
        w.ic.ic_chanswitch_width = (UCHAR)(20u << ((op >> 4) & 3));
        break;
      }
      case 2: {  // an eCSA toward a channel in a phy mode
        const UCHAR chan = next();
        ieee80211_start_ecsa(&w.ic, chan, next() % IEEE80211_MODE_MAX);
        w.ic.ic_chanswitch_target = (op & 8) ? ieee80211_find_channel_by_ieee(&w.vap, chan) : nullptr;
        break;
      }
      case 3: {  // application elements of any length and content
        const size_t n = (size_t)next() * ((op >> 3) + 1);
        const size_t have = (size_t)(end - p);
        std::vector<UCHAR> ies(p, p + (n < have ? n : have));
        p += ies.size();
        wlan_mlme_set_appie(&w.vap, IEEE80211_FRAME_TYPE_BEACON, ies.data(), (ULONG)ies.size());
        break;
      }
      case 4: w.vap.iv_bcn_reinit = 1; break;
      case 5: w.ic.ic_nonerpsta = (USHORT)(op >> 3); w.vap.iv_bcn_update_flags |= IEEE80211_BCN_UPDATE_ERP;
        w.vap.iv_wme_param_changed = 1; break;
      case 6: {  // the end of an extended countdown
        w.vap.iv_chanswitch_flag = (op >> 3) & 1;
        w.vap.iv_chanswitch_target = ieee80211_find_channel_by_ieee(&w.vap, w.ic.ic_chanswitch_chan);
        ieee80211_extended_channel_switch(&w.vap);
        break;
      }
      default: break;
    }
    ieee80211_beacon_update(&w.bss, &bo, b, op & 0x80);
    check(b, bo);
  }
  ieee80211_free_node(b->ni);
  b->ni = nullptr;
  mgmt_buf_free(b);
  return 0;
}
