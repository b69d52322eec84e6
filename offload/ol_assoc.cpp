// Peer association and block ack: the firmware's description of an associated peer with the extras of a new
// association, the block-ack commands the stack's ADDBA/DELBA handling asks for, and the small radio operations
// beside them (channel width class, secondary-channel offset, default protection mode and dynamic bandwidth).
#include <cstdarg>
#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_mgmt.h"
#include "offload/ol_power.h"
#include "offload/ol_wire.h"
#include "offload/wmi_pdev.h"
#include "offload/wmi_unified.h"
#include "umac/core/channel.h"
#include "umac/core/none_cipher.h"

namespace {

// Turns the stack's view of a peer into firmware commands and answers the radio's channel and
// default-setting queries. ol_cvn_new_assoc_setup drives an association: it applies settings that
// must precede it, sends the peer description through wmi_unified_send_peer_assoc and, on an
// access point, follows with the power-save parameters. The description draws on
// ol_cvn_peer_assoc_flags and ol_cvn_peer_rate_caps, and its completion handler reports the result
// and gives back the node reference taken for the command. Block-ack requests share SendBa, with
// variadic slot functions as adapters in front. ol_cvn_dev_param_ops_attach installs the radio
// callbacks, one of which the rate capabilities use.
constexpr ULONG kPeerAssocHeader = 0x0065004Cu;
// The low half equals the bytes after the header word: 0x10 for the four VHT words here, 0x4C for
// the 76 that follow the first word of the 80-byte fixed part. A change of layout has to change
// these too.
constexpr ULONG kVhtRateHeader = 0x00660010u;
// 80 bytes of fixed fields, 4 for each of the two array headers and 20 for the VHT rate set.
constexpr ULONG kPeerAssocFixed = 108;  // the fixed part, both array headers and the VHT rate set
constexpr ULONG kPeerParamNextHop = 6;
constexpr ULONG kPdevParamDynamicBw = 10;

// Peer flags.
constexpr ULONG kPeerAuth = 0x1, kPeerQos = 0x2, kPeerNeedPtk4Way = 0x4, kPeerNeedGtk2Way = 0x10, kPeerApsd = 0x800,
                kPeerHt = 0x1000, kPeer40Mhz = 0x2000, kPeerStbc = 0x8000, kPeerLdpc = 0x10000, kPeerDynMimops = 0x20000,
                kPeerStaticMimops = 0x40000, kPeerSpatialMux = 0x200000, kPeerVht = 0x2000000, kPeer80Mhz = 0x4000000,
                kPeerPmf = 0x8000000, kPeerP2pClient = 0x20000000, kPeerOpen = 0x80000000;

using namespace ol_wire;

bool Fw20Mhz(ULONG m) { return m == 4 || m == 5 || m == 8 || m == 11; }
bool Fw80Mhz(ULONG m) { return m == 10 || m == 13; }

wmi_handle* Wmi(ieee80211_node* ni) { return ((ol_cvn_softc*)ni->ni_ic)->wmi_handle; }
ULONG VdevId(ieee80211_node* ni) { return ni->ni_vap != nullptr ? ol_cvn_vap(ni->ni_vap)->vdev_id : 0; }

// True when the peer counts as HT but listed no HT rates; the association command then carries MCS
// 0 to 7 instead of an empty set.
bool DefaultHtRates(ieee80211_node* ni, ULONG fw_mode) {
  return ((ni->ni_flags & IEEE80211_NODE_HT) || fw_mode == 5) && ni->ni_htrates.rs_nrates == 0;
}

// One block-ack command: the vdev id, the peer's address in two words and `n` further words.
ULONG SendBa(ieee80211_node* ni, ULONG id, ULONG header, const ULONG* rest, ULONG n) {
  // The header, the vdev id and two address words take 16 bytes, so a DELBA with three further
  // words is 28 long. The caller's header has to agree: its low half is 4 less than this length,
  // 0x18 for that DELBA.
  const ULONG len = 16 + 4 * n;
  wmi_buf_t buf = wmi_buf_alloc(Wmi(ni), len);
  // Callers compare against this value to log an allocation failure.
  if (buf == nullptr) return 0xFFFFFFFFu;
  Put(buf->data, header);
  Put(buf->data + 4, VdevId(ni));
  ULONG mac[2];
  wmi_mac_to_words(ni->ni_macaddr, mac);
  std::memcpy(buf->data + 8, mac, 8);
  for (ULONG i = 0; i < n; i++) Put(buf->data + 16 + 4 * i, rest[i]);
  return wmi_unified_cmd_send(Wmi(ni), buf, len, id);
}

// Six groups of three characters fill all 18 bytes, the terminator taking the place of a sixth
// colon. Returning out lets the call stand directly among log arguments.
const char* MacText(const UCHAR* mac, char out[18]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 6; i++) {
    out[3 * i] = kHex[mac[i] >> 4];
    out[3 * i + 1] = kHex[mac[i] & 0xF];
    out[3 * i + 2] = i == 5 ? '\0' : ':';
  }
  return out;
}

// Runs when the association command completes, with the node reference that
// wmi_unified_send_peer_assoc took as arg.
VOID PeerAssocSyncHandler(wbuf_t, PVOID arg, LONG status) {
  auto* ni = (ieee80211_node*)arg;
  ieee80211_vap* vap = ni->ni_vap;
  if (vap != nullptr) {
    // 1 stands for success and 2 for failure; the sender stored 0 before the command went out, so
    // 0 means still pending.
    ieee80211_vap_set_peer_assoc_status(vap, status == 0 ? 1 : 2);
    cvn_vap* cv = ol_cvn_vap(vap);
    if (cv->peer_assoc_complete != nullptr) cv->peer_assoc_complete(vap, (ULONG)status);
    // A station's association result waits for this answer.
    if (vap->iv_mlme_sync != nullptr) vap->iv_mlme_sync(vap, 0, (ULONG)status);
  }
  OL_LOG("%s cmd WMI_PEER_ASSOC_CMDID status %d\n", "wmi_peer_assoc_sync_handler", status);
  // The count lives with the node, so it has to drop before the reference does: releasing that may
  // free the node.
  InterlockedDecrement(&ol_cvn_node(ni)->an_cmds_pending);
  ieee80211_free_node(ni);
}

// Runs `update` on the node's data-path peer, if it still has one, under the lock its cleanup takes it away under.
void UpdatePeer(ieee80211_node* ni, void (*update)(ol_txrx_peer* peer)) {
  // update runs with this spin lock held, so it must be short, must not take peer_lock again and
  // must not keep the peer pointer after it returns.
  NDIS_SPIN_LOCK* lock = &((ol_cvn_softc*)ni->ni_ic)->peer_lock;
  NdisAcquireSpinLock(lock);
  ol_txrx_peer* peer = ol_cvn_node_peer_locked(ni);
  if (peer != nullptr) update(peer);
  NdisReleaseSpinLock(lock);
}

void DumpCommand(const UCHAR* b, ULONG len) {
  for (ULONG at = 0; at < len; at += 16) {
    UCHAR l[16];
    // Fills the last row with 0x5A instead of reading past the command: 120 bytes print as eight
    // rows, the last with eight filler bytes.
    for (ULONG i = 0; i < 16; i++) l[i] = at + i < len ? b[at + i] : 0x5A;
    OL_LOG(" CMD: %02x %02x %02x %02x %02x %02x %02x %02x - %02x %02x %02x %02x %02x %02x %02x %02x \n", l[0], l[1],
           l[2], l[3], l[4], l[5], l[6], l[7], l[8], l[9], l[10], l[11], l[12], l[13], l[14], l[15]);
  }
}

}  // namespace

ULONG ol_cvn_peer_assoc_flags(ieee80211_radio*, ieee80211_node* ni, ULONG fw_mode) {
  ieee80211_vap* vap = ni->ni_vap;
  const ULONG nf = ni->ni_flags;
  const ULONG ht = ni->ni_htcap, vht = ni->ni_vhtcap;
  ULONG f = 0;
  if (nf & 0x1u) f |= kPeerAuth;
  // Any of three bits is enough. 0x8 and 0x10000000 are the ones that set the HT and VHT flags
  // below, so an HT or VHT peer counts as QoS even without 0x2.
  if (nf & (0x2u | 0x8u | 0x10000000u)) f |= kPeerQos;
  const ULONG auth = ni->ni_rsn.rsn_authmodeset;
  // Mode bit 0x20 asks for both the pairwise and the group handshake, 0x40 for the pairwise one
  // alone. The vap flag can ask for the pairwise one whatever the mode.
  if ((auth & 0x60u) || (vap != nullptr && (ieee80211_vap_word(&vap->iv_flags_ext) & IEEE80211_FEXT_PEER_SECURE)))
    f |= kPeerNeedPtk4Way;
  if (auth & 0x20u) f |= kPeerNeedGtk2Way;
  if (nf & 0x40u) f |= kPeerApsd;
  if (nf & 0x8u) f |= kPeerHt;
  // The peer's width counts only if the firmware mode allows it. Width 2 with mode 10 sets both
  // the 40 and the 80 MHz flags; width 2 with a 20 MHz mode sets neither.
  if ((ni->ni_chwidth == 1 || ni->ni_chwidth == 2) && !Fw20Mhz(fw_mode)) f |= kPeer40Mhz;
  if (ni->ni_chwidth == 2 && Fw80Mhz(fw_mode)) f |= kPeerVht | kPeer80Mhz;
  if ((ht & 0x0300u) || (vht & 0x0700u)) f |= kPeerStbc;
  if ((ht & 0x0001u) || (vht & 0x0010u)) f |= kPeerLdpc;
  if (ht & 0x0004u) f |= kPeerDynMimops;
  // An SM power save field of 0 means static, one receive chain, so spatial multiplexing is
  // flagged only for the other values. Field value 1, bit 0x0004, is flagged as dynamic as well.
  if ((ht & 0x000Cu) == 0) {
    f |= kPeerStaticMimops;
  } else {
    f |= kPeerSpatialMux;
  }
  if (nf & 0x10000000u) f |= kPeerVht;
  if (vap != nullptr && ieee80211_is_pmf_enabled(vap, ni)) f |= kPeerPmf;
  if (ni->ni_p2p_client) f |= kPeerP2pClient;
  if (vap != nullptr && ((ieee80211_vap_word(&vap->iv_flags_ext) & IEEE80211_FEXT_PEER_OPEN) ||
                         (vap->iv_flags2 & IEEE80211_F2_PEER_OPEN))) {
    f |= kPeerOpen;
    // An open peer has no key handshake to wait for. This has to follow the tests above that set
    // the two flags.
    f &= ~(kPeerNeedPtk4Way | kPeerNeedGtk2Way);
  }
  return f;
}

// Builds the capability word from the peer's HT capabilities, its stream count and the current
// channel's width. With channel class 1, peer width 1, HT capabilities 0x014C and two streams the
// result is 0x8 | 0x2 | 0x4 | 0x40 | 0x1 = 0x4F, and 0x44F with U-APSD.
ULONG ol_cvn_peer_rate_caps(ieee80211_radio* ic, ieee80211_node* ni) {
  const bool uapsd = (ni->ni_flags & 0x40u) != 0;
  // A peer without HT reports nothing but the U-APSD bit.
  if (!(ni->ni_flags & IEEE80211_NODE_HT)) return uapsd ? 0x400u : 0u;
  const ULONG ht = ni->ni_htcap;
  // Without a callback or a current channel the width falls back to class 0, that is 20 MHz.
  const int width_class = ic->ic_get_chan_width != nullptr && ic->ic_curchan != nullptr
                              ? ic->ic_get_chan_width(ic->ic_curchan)
                              : 0;
  ULONG rc = 0x8;
  if (ni->ni_chwidth == 1 && width_class == 1) rc |= 0x2;
  // The short guard interval bit depends on the channel's width: HT capability 0x40 counts on
  // class 1 and 0x20 on class 0.
  if ((width_class == 1 && (ht & 0x40u)) || (width_class == 0 && (ht & 0x20u))) rc |= 0x4;
  // Moves the two receive STBC bits from positions 8 and 9 to 6 and 7, so 0x0100 becomes 0x40.
  rc |= (ht & 0x0300u) >> 2;
  const ULONG nss = ni->ni_nss;
  if (nss >= 2) rc |= 0x1;
  if (nss == 3) rc |= 0x200;
  const ULONG smps = (ht & 0x000Cu) >> 2;
  const bool f4 = ni->ni_vap != nullptr && (ni->ni_vap->iv_misc_flags & IEEE80211_MISC_SMPS_LIMIT);
  // Takes back the multi-stream bits set just above, so it has to come after them. Static power
  // save (0) clears them regardless; values 1 and 3 do so only with the vap's limit flag.
  if (smps == 0 || ((smps == 1 || smps == 3) && f4)) rc &= ~0x201u;
  if (uapsd) rc |= 0x400;
  return rc;
}

// Lays out the fixed fields, the padded legacy and HT rate arrays and the VHT rate set in that
// order, then sends them. An allocation failure returns before the node, the vap or the data-path
// peer is touched.
ULONG wmi_unified_send_peer_assoc(wmi_handle* wmi, ieee80211_radio* ic, ieee80211_node* ni, ULONG isnew) {
  const char* fn = "wmi_unified_send_peer_assoc";
  ieee80211_vap* vap = ni->ni_vap;
  const ULONG fw_mode = ol_cvn_ieee80211_to_wmi_phymode(ni->ni_phymode);
  const bool default_ht = DefaultHtRates(ni, fw_mode);
  // The cap bounds the copy from the rate set below, whatever count the node carries.
  const ULONG nlegacy = ni->ni_rates.rs_nrates < IEEE80211_RATE_MAXSIZE ? ni->ni_rates.rs_nrates : IEEE80211_RATE_MAXSIZE;
  ULONG nht = ni->ni_htrates.rs_nrates < IEEE80211_RATE_MAXSIZE ? ni->ni_htrates.rs_nrates : IEEE80211_RATE_MAXSIZE;
  if (default_ht) nht = 8;
  // Rounds up to whole words: 10 legacy rates take 12 bytes. With 8 HT rates the command is 108 +
  // 12 + 8 = 128 bytes long.
  const ULONG legacy_padded = (nlegacy + 3) & ~3u, ht_padded = (nht + 3) & ~3u;
  const ULONG len = kPeerAssocFixed + legacy_padded + ht_padded;
  wmi_buf_t buf = wmi_buf_alloc(wmi, len);
  if (buf == nullptr) {
    OL_LOG("%s: wmi_buf_alloc failed\n", fn);
    return 0xFFFFFFFFu;
  }
  PUCHAR b = buf->data;
  Put(b, kPeerAssocHeader);
  ULONG mac[2];
  wmi_mac_to_words(ni->ni_macaddr, mac);
  std::memcpy(b + 4, mac, 8);
  Put(b + 12, VdevId(ni));
  Put(b + 16, isnew);
  Put(b + 20, IEEE80211_AID(ni->ni_associd));
  const ULONG flags = ol_cvn_peer_assoc_flags(ic, ni, fw_mode);
  Put(b + 24, flags);
  // The data-path peer is moved to the authenticated state before the command goes out; a node
  // without such a peer is simply passed over.
  UpdatePeer(ni, [](ol_txrx_peer* peer) { ol_txrx_peer_state_update(peer, OL_TXRX_PEER_STATE_AUTH); });
  Put(b + 28, ni->ni_capinfo);
  Put(b + 32, ni->ni_lintval);
  Put(b + 36, ni->ni_htcap);
  Put(b + 40, ni->ni_maxampdu);
  Put(b + 44, ni->ni_mpdudensity);
  Put(b + 48, ol_cvn_peer_rate_caps(ic, ni));
  // A node whose stream count was not filled in is reported with one stream rather than none.
  Put(b + 52, ni->ni_nss != 0 ? ni->ni_nss : 1u);
  Put(b + 56, ni->ni_vhtcap);
  Put(b + 60, fw_mode);
  std::memcpy(b + 64, ni->ni_htinfo, 8);
  // The real rate counts go here, while the array headers below carry the padded byte lengths.
  Put(b + 72, nlegacy);
  Put(b + 76, nht);
  PUCHAR at = b + 80;
  Put(at, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_BYTE, legacy_padded));
  std::memcpy(at + 4, ni->ni_rates.rs_rates, nlegacy);
  at += 4 + legacy_padded;
  Put(at, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_BYTE, ht_padded));
  if (default_ht) {
    OL_LOG("NOTE: Node is marked HT - but supported RX MCS rates is 0 \n");
    for (UCHAR mcs = 0; mcs < 8; mcs++) at[4 + mcs] = mcs;
  } else {
    std::memcpy(at + 4, ni->ni_htrates.rs_rates, nht);
  }
  // at now stands at 88 plus both padded lengths, which leaves exactly the 20 bytes of the VHT
  // set.
  at += 4 + ht_padded;
  Put(at, kVhtRateHeader);
  if (ni->ni_vhtcap != 0) {
    Put(at + 4, ni->ni_vht_rxhigh);
    Put(at + 8, ni->ni_vht_rxmap);
    Put(at + 12, ni->ni_vht_txhigh);
    Put(at + 16, ni->ni_vht_txmap);
  }
  const UCHAR* m = ni->ni_macaddr;
  OL_LOG(" ASSOC SUCCESS: MAC:%02x:%02x:%02x:%02x:%02x:%02x \n", m[0], m[1], m[2], m[3], m[4], m[5]);
  OL_LOG("ht numrates %d , vht mcs set 0x%x \n", nht, ni->ni_vht_rxmap);
  OL_LOG(" PHYMODE=0x%x NSS=%d FLAGS=0x%x max_mpdu=%d ht_caps=0x%x vht_caps=0x%x\n", fw_mode, ni->ni_nss, flags,
         ni->ni_maxampdu, ni->ni_htcap, ni->ni_vhtcap);
  if (vap != nullptr) std::memcpy(vap->iv_last_assoc_peer, ni->ni_macaddr, IEEE80211_ADDR_LEN);
  OL_LOG("WMI_PEER_ASSOC_CMDID buf with cmd size = %d \n", len);
  DumpCommand(b, len);
  ol_cvn_node(ni)->an_chwidth_sent = ni->ni_chwidth;
  // The pending state and the count are set before the send because the completion may run before
  // that call returns; set afterwards, they could overwrite its result.
  if (vap != nullptr) ieee80211_vap_set_peer_assoc_status(vap, 0);
  InterlockedIncrement(&ol_cvn_node(ni)->an_cmds_pending);
  // The completion reads the node: it holds a reference until then.
  wmi_buf_set_send_complete(buf, PeerAssocSyncHandler, ieee80211_ref_node(ni));
  const ULONG status = wmi_unified_cmd_send(wmi, buf, len, WMI_PEER_ASSOC_CMDID);
  if (status != 0) {
    // A refused command never completes: its count and reference go here.
    InterlockedDecrement(&ol_cvn_node(ni)->an_cmds_pending);
    ieee80211_free_node(ni);
  }
  return status;
}

// Each setting is attempted even if an earlier one failed. Failures are only logged and the result
// is 0 regardless, so a caller cannot tell from it whether the firmware took them.
ULONG wmi_unified_send_peer_update(wmi_handle* wmi, ieee80211_radio*, ieee80211_node* ni, ULONG next_hop) {
  const char* fn = "wmi_unified_send_peer_update";
  const ULONG vdev = VdevId(ni);
  if (wmi_unified_node_set_param(wmi, ni->ni_macaddr, kPeerParamNextHop, next_hop, vdev) != 0) {
    OL_LOG("%s:Unable to change peer Next Hop setting\n", fn);
  }
  if (wmi_unified_vdev_set_param_send(wmi, vdev, 43, 256) != 0) OL_LOG("%s: Enable NAWDS Failed\n", fn);
  if (wmi_unified_vdev_set_param_send(wmi, vdev, 40, 256) != 0) OL_LOG("%s: MIN INACT Failed\n", fn);
  if (wmi_unified_vdev_set_param_send(wmi, vdev, 41, 512) != 0) OL_LOG("%s: MAX INACT Failed\n", fn);
  if (wmi_unified_vdev_set_param_send(wmi, vdev, 42, 517) != 0) OL_LOG("%s: INACT Failed\n", fn);
  return 0;
}

// Does nothing for a node without a vap. isnew is passed on to the firmware and also limits the
// aggregation setting at the end to new associations.
VOID ol_cvn_new_assoc_setup(ieee80211_node* ni, int isnew) {
  ieee80211_vap* vap = ni->ni_vap;
  if (vap == nullptr) return;
  auto* scn = (ol_cvn_softc*)ni->ni_ic;
  ieee80211_radio* ic = &scn->radio;
  cvn_vap* cv = ol_cvn_vap(vap);
  if (ni->ni_flags & IEEE80211_NODE_NAWDS) {
    OL_LOG("\n NODE %p is NAWDS ENABLED\n", (void*)ni);
    // The association command derives the firmware mode from ni_phymode, so an unset mode has to
    // be filled in before it is built.
    if (ni->ni_phymode == 0) ni->ni_phymode = vap->iv_des_mode;
    UpdatePeer(ni, [](ol_txrx_peer* peer) {
      const UCHAR nawds = 1;
      ol_txrx_peer_update(peer, &nawds, 4);
    });
    wmi_unified_send_peer_update(scn->wmi_handle, ic, ni, 1);
  }
  // A beamforming setting waiting for its peer: the peer's VHT capabilities decide the parameter.
  if (cv->bfee_param != 0) {
    ULONG id = cv->bfee_param, value = cv->bfee_value;
    // Both capability bits, 0x800 and 0x80000, have to be present and the waiting parameter has to
    // be 140 or 141. Otherwise the parameter is still sent, but with value 0. Parameter 144 is
    // zeroed before 140 is applied.
    if ((ni->ni_vhtcap & 0x80800u) == 0x80800u && (id == 140 || id == 141)) {
      if (id == 141 && !(ni->ni_vhtcap & 0x80000u)) id = 140;
      if (id == 140) wlan_set_param(vap, 144, 0);
    } else {
      value = 0;
    }
    wlan_set_param(vap, id, value);
  }
  // Sent after the settings above. Its status is not looked at; a command that was accepted
  // reports its outcome through the completion handler.
  wmi_unified_send_peer_assoc(scn->wmi_handle, ic, ni, (ULONG)isnew);
  if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
    // Stay 0 for a peer without WMM and are still sent, which replaces values left from an earlier
    // association.
    ULONG uapsd = 0, maxsp = 0;
    if (ni->ni_ext_flags & IEEE80211_NODE_WMM) {
      const UCHAR u = ni->ni_uapsd;
      // Each access category's bit widens to a pair, in reverse order: a ni_uapsd of 0x9 gives 0x3
      // | 0xC0 = 0xC3.
      if (u & 0x8) uapsd |= 0x3;
      if (u & 0x4) uapsd |= 0xC;
      if (u & 0x2) uapsd |= 0x30;
      if (u & 0x1) uapsd |= 0xC0;
      // Service periods of 2, 4 and 6 frames are coded as 1, 2 and 3; other values give 0, which
      // sets no limit.
      maxsp = ni->ni_uapsd_maxsp == 2 ? 1 : ni->ni_uapsd_maxsp == 4 ? 2 : ni->ni_uapsd_maxsp == 6 ? 3 : 0;
    }
    wmi_unified_set_ap_ps_param(vap, ni, 0, uapsd);
    wmi_unified_set_ap_ps_param(vap, ni, 1, maxsp);
  }
  // Peers whose address matches the pattern table get single-MSDU aggregation on HT modes.
  static const UCHAR kPatternMask[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static const UCHAR kPatternValue[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  bool match = true;
  for (int i = 0; i < 6; i++) match = match && (ni->ni_macaddr[i] & kPatternMask[i]) == kPatternValue[i];
  if (isnew && ni->ni_phymode >= 7 && ni->ni_phymode <= 14 && match) {
    ol_txrx_aggr_cfg(cv->txrx_vdev, 0, 1);
    OL_LOG("HT rate WAR set amsdu size to %d.\n", 1);
  }
  OL_LOG(" isnew = %d , vap des phy mode = %d, ni phymode = %d.\n", isnew, vap->iv_des_mode, ni->ni_phymode);
}

// ----- Block ack -----------------------------------------------------------------------------------------------------

int ol_cvn_addba_send(ieee80211_node* ni, ULONG tid, ULONG buffer_size) {
  char text[18];
  OL_LOG("%s: vdev_id=%d, tid=%d, buffersize=%d, peer_macaddr=%s\n", "wmi_unified_send_addba_send", VdevId(ni), tid,
         buffer_size, MacText(ni->ni_macaddr, text));
  const ULONG rest[2] = {tid, buffer_size};
  const ULONG status = SendBa(ni, WMI_ADDBA_SEND_CMDID, 0x00A10014u, rest, 2);
  if (status == 0xFFFFFFFFu) OL_LOG("%s: wmi_buf_alloc failed\n", "wmi_unified_send_addba_send");
  return (int)status;
}

// Returns nothing, so a failed DELBA reaches the caller in no form; only a failed allocation is
// logged here.
VOID ol_cvn_delba_send(ieee80211_node* ni, ULONG tid, ULONG initiator, ULONG reason) {
  char text[18];
  OL_LOG("%s: vdev_id=%d, tid=%d, initiator=%d, reasoncode=%d, peer_macaddr=%s\n", "wmi_unified_send_delba_send",
         VdevId(ni), tid, initiator, reason, MacText(ni->ni_macaddr, text));
  const ULONG rest[3] = {tid, initiator, reason};
  if (SendBa(ni, WMI_DELBA_SEND_CMDID, 0x00A20018u, rest, 3) == 0xFFFFFFFFu) {
    OL_LOG("%s: wmi_buf_alloc failed\n", "wmi_unified_send_delba_send");
  }
}

VOID ol_cvn_addba_setresponse(ieee80211_node* ni, ULONG tid, ULONG status) {
  char text[18];
  OL_LOG("%s: vdev_id=%d, tid=%d, statuscode=%d, peer_macaddr=%s\n", "wmi_unified_send_addba_setresponse",
         VdevId(ni), tid, status, MacText(ni->ni_macaddr, text));
  const ULONG rest[2] = {tid, status};
  if (SendBa(ni, WMI_ADDBA_SET_RESP_CMDID, 0x00A30014u, rest, 2) == 0xFFFFFFFFu) {
    OL_LOG("%s: wmi_buf_alloc failed\n", "wmi_unified_send_addba_setresponse");
  }
}

VOID ol_cvn_send_singleamsdu(ieee80211_node* ni, ULONG tid) {
  char text[18];
  OL_LOG("%s: vdev_id=%d, tid=%d, peer_macaddr=%s\n", "wmi_unified_send_singleamsdu", VdevId(ni), tid,
         MacText(ni->ni_macaddr, text));
  const ULONG rest[1] = {tid};
  if (SendBa(ni, WMI_SEND_SINGLEAMSDU_CMDID, 0x00A40010u, rest, 1) == 0xFFFFFFFFu) {
    OL_LOG("%s: wmi_buf_alloc failed\n", "wmi_unified_send_singleamsdu");
  }
}

int ol_cvn_addba_clearresponse(ieee80211_node* ni) {
  char text[18];
  OL_LOG("%s: vdev_id=%d, peer_macaddr=%s\n", "wmi_unified_send_addba_clearresponse", VdevId(ni),
         MacText(ni->ni_macaddr, text));
  // With a count of 0 SendBa never reads rest, so a null pointer is fine and the command is the
  // bare 16 bytes.
  const ULONG status = SendBa(ni, WMI_ADDBA_CLEAR_RESP_CMDID, 0x00A0000Cu, nullptr, 0);
  if (status == 0xFFFFFFFFu) OL_LOG("%s: wmi_buf_alloc failed\n", "wmi_unified_send_addba_clearresponse");
  return (int)status;
}

// The callers must pass each value as a ULONG, in the order it is read here.
LONG_PTR ol_cvn_addba_send_slot(void* ni, ...) {
  va_list ap;
  va_start(ap, ni);
  // The two initialisers run left to right, so tid is read first. Two va_arg calls placed directly
  // in one argument list would have no such fixed order.
  const ULONG tid = va_arg(ap, ULONG), size = va_arg(ap, ULONG);
  va_end(ap);
  return ol_cvn_addba_send((ieee80211_node*)ni, tid, size);
}
LONG_PTR ol_cvn_delba_send_slot(void* ni, ...) {
  va_list ap;
  va_start(ap, ni);
  const ULONG tid = va_arg(ap, ULONG), initiator = va_arg(ap, ULONG), reason = va_arg(ap, ULONG);
  va_end(ap);
  ol_cvn_delba_send((ieee80211_node*)ni, tid, initiator, reason);
  // The call has no result of its own; 0 only satisfies the slot's signature.
  return 0;
}
LONG_PTR ol_cvn_addba_setresponse_slot(void* ni, ...) {
  va_list ap;
  va_start(ap, ni);
  const ULONG tid = va_arg(ap, ULONG), status = va_arg(ap, ULONG);
  va_end(ap);
  ol_cvn_addba_setresponse((ieee80211_node*)ni, tid, status);
  return 0;
}
LONG_PTR ol_cvn_send_singleamsdu_slot(void* ni, ...) {
  va_list ap;
  va_start(ap, ni);
  const ULONG tid = va_arg(ap, ULONG);
  va_end(ap);
  ol_cvn_send_singleamsdu((ieee80211_node*)ni, tid);
  return 0;
}
VOID ol_cvn_addba_clearresponse_slot(ieee80211_node* ni) { ol_cvn_addba_clearresponse(ni); }

// ----- Radio operations ------------------------------------------------------------------------------------------------

int ol_cvn_get_chan_ext_offset(ieee80211_radio* ic) {
  const ieee80211_channel* c = ic->ic_curchan;
  if (!ieee80211_chan_is_real(c)) return 0;
  const ULONG f = c->ic_flags;
  // Requires every bit of the mask, so a band bit without its width bit does not match.
  auto has = [f](ULONG m) { return (f & m) == m; };
  if (has(0x200100u) || has(0x20080u) || has(0x20100u)) return 1;
  if (has(0x400100u) || has(0x40080u) || has(0x40100u)) return -1;
  if (has(0x800100u)) {
    // At 80 MHz the side follows from the distance to the centre. Around centre 42, primary 36 is
    // 6 below and gives 1, 40 is 2 below and gives -1, 44 gives 1 and 48 gives -1, which pairs 36
    // with 40 and 44 with 48.
    const int primary = c->ic_ieee, centre = c->ic_vht_center;
    if (primary < centre) return centre - primary > 4 ? 1 : -1;
    return primary - centre > 4 ? -1 : 1;
  }
  return 0;
}

// Returns 0 for 20 MHz, 1 for 40 and 2 for 80; a null channel counts as 20 MHz. The VHT bits are
// examined first, so the HT bits decide only when no VHT case applied.
int ol_cvn_get_chan_width(ieee80211_channel* c) {
  if (c == nullptr) return 0;
  const ULONG f = c->ic_flags;
  auto has = [f](ULONG m) { return (f & m) == m; };
  if ((f & 0x180u) && (f & 0xF00000u)) {
    if (has(0x800100u)) return 2;
    if (f & 0x600000u) return 1;
    if (has(0x100100u)) return 0;
  }
  // No HT width bit means 20 MHz. 0x10000 together with a band bit is 20 MHz as well, while
  // 0x20080, for example, falls through to 40.
  if (!(f & 0x70000u)) return 0;
  if (has(0x10100u) || has(0x10080u)) return 0;
  return 1;
}

namespace {

// The cast relies on radio being at the very start of ol_cvn_softc. Only the low eight bits of
// value are stored.
void SetDefaultProtmode(ieee80211_radio* ic, ULONG value) { ((ol_cvn_softc*)ic)->default_protmode = (UCHAR)value; }
ULONG GetDefaultProtmode(ieee80211_radio* ic) { return ((ol_cvn_softc*)ic)->default_protmode; }

// The dynamic-bandwidth default, kept when the firmware took it.
void SetDefaultPdevOption(ieee80211_radio* ic, ULONG value) {
  // The firmware is asked first, so a refused value leaves the stored default as it was.
  if (wmi_unified_pdev_set_param(((ol_cvn_softc*)ic)->wmi_handle, kPdevParamDynamicBw, value) == 0) {
    ((ol_cvn_softc*)ic)->dyn_bw_default = value;
  }
}
// Answers from the stored copy without asking the firmware.
ULONG GetDefaultPdevOption(ieee80211_radio* ic) { return ((ol_cvn_softc*)ic)->dyn_bw_default; }

}  // namespace

// Has to run before peers associate: until ic_get_chan_width is set, ol_cvn_peer_rate_caps treats
// the channel as 20 MHz. It cannot fail and returns 0.
int ol_cvn_dev_param_ops_attach(ol_cvn_softc* scn) {
  ieee80211_radio* ic = &scn->radio;
  ic->ic_get_chan_ext_offset = ol_cvn_get_chan_ext_offset;
  ic->ic_get_chan_width = ol_cvn_get_chan_width;
  ic->ic_set_protmode = SetDefaultProtmode;
  ic->ic_get_protmode = GetDefaultProtmode;
  ic->ic_set_pdev_option = SetDefaultPdevOption;
  ic->ic_get_dev_param_15 = GetDefaultPdevOption;
  return 0;
}
