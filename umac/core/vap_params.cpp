// Vap parameters: the setter and getter by id, the pending list for parameters set before the firmware vdev
// exists, and the parameter names.
#include "umac/core/vap_params.h"

#include <iterator>

#include "umac/core/acs.h"
#include "umac/core/debug_print.h"
#include "umac/core/power_save.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/action.h"

namespace {

// The parameter-refused status as an int, which makes it negative. The setter returns it directly,
// so a refused value never reaches the radio's parameter slot.
constexpr int kRefused = (int)0xC000000D;

// One row of the name table. The row with a null name ends the search.
struct ParamName {
  ULONG id;
  const char* name;
};
// In table order (id 180 sits between 114 and 115); 173 and 174 are valid parameters without a name.
const ParamName kParamNames[] = {
    {0, "IEEE80211_BEACON_INTVAL"}, {1, "IEEE80211_LISTEN_INTVAL"}, {2, "IEEE80211_DTIM_INTVAL"},
    {3, "IEEE80211_BMISS_COUNT_RESET"}, {4, "IEEE80211_BMISS_COUNT_MAX"}, {5, "IEEE80211_BMISS_FIRST_BCNT"},
    {6, "IEEE80211_BMISS_FINAL_BCNT"}, {7, "IEEE80211_ATIM_WINDOW"}, {8, "IEEE80211_SHORT_SLOT"},
    {9, "IEEE80211_SHORT_PREAMBLE"}, {10, "IEEE80211_RTS_THRESHOLD"}, {11, "IEEE80211_FRAG_THRESHOLD"},
    {12, "IEEE80211_FIXED_RATE"}, {13, "IEEE80211_MCAST_RATE"}, {14, "IEEE80211_TXPOWER"},
    {15, "IEEE80211_AMPDU_DENCITY"}, {16, "IEEE80211_AMPDU_LIMIT"}, {17, "IEEE80211_MAX_AMPDU"},
    {18, "IEEE80211_VHT_MAX_AMPDU"}, {19, "IEEE80211_WPS_MODE"}, {20, "IEEE80211_TSN_MODE"},
    {21, "IEEE80211_MULTI_DOMAIN"}, {22, "IEEE80211_SAFE_MODE"}, {23, "IEEE80211_SAFE_MODE_HT"},
    {24, "IEEE80211_NOBRIDGE_MODE"}, {25, "IEEE80211_PERSTA_KEYTABLE_SIZE"}, {26, "IEEE80211_RECEIVE_80211"},
    {27, "IEEE80211_SEND_80211"}, {28, "IEEE80211_MIN_BEACON_COUNT"}, {29, "IEEE80211_IDLE_TIME"},
    {30, "IEEE80211_MIN_FRAMESIZE"}, {31, "IEEE80211_FEATURE_WMM"}, {32, "IEEE80211_FEATURE_WMM_PWRSAVE"},
    {33, "IEEE80211_FEATURE_UAPSD"}, {34, "IEEE80211_FEATURE_WDS"}, {35, "IEEE80211_FEATURE_PRIVACY"},
    {36, "IEEE80211_FEATURE_DROP_UNENC"}, {37, "IEEE80211_FEATURE_COUNTER_MEASURES"},
    {38, "IEEE80211_FEATURE_HIDE_SSID"}, {39, "IEEE80211_FEATURE_APBRIDGE"}, {40, "IEEE80211_FEATURE_PUREB"},
    {41, "IEEE80211_FEATURE_PUREG"}, {42, "IEEE80211_FEATURE_REGCLASS"}, {43, "IEEE80211_FEATURE_COUNTRY_IE"},
    {44, "IEEE80211_FEATURE_IC_COUNTRY_IE"}, {45, "IEEE80211_FEATURE_DOTH"}, {46, "IEEE80211_FEATURE_PURE11N"},
    {47, "IEEE80211_FEATURE_PRIVATE_RSNIE"}, {48, "IEEE80211_FEATURE_COPY_BEACON"},
    {49, "IEEE80211_FEATURE_PSPOLL"}, {50, "IEEE80211_FEATURE_CONTINUE_PSPOLL_FOR_MOREDATA"},
    {51, "IEEE80211_FEATURE_AMPDU"}, {52, "IEEE80211_FEATURE_TX_COALESCING"}, {53, "IEEE80211_FEATURE_VAP_IND"},
    {54, "IEEE80211_FIXED_RETRIES"}, {55, "IEEE80211_SHORT_GI"}, {56, "IEEE80211_HT40_INTOLERANT"},
    {57, "IEEE80211_CHWIDTH"}, {58, "IEEE80211_CHEXTOFFSET"}, {59, "IEEE80211_DISABLE_2040COEXIST"},
    {60, "IEEE80211_DISABLE_HTPROTECTION"}, {61, "IEEE80211_STA_QUICKKICKOUT"}, {62, "IEEE80211_CHSCANINIT"},
    {63, "IEEE80211_FEATURE_STAFWD"}, {64, "IEEE80211_DRIVER_CAPS"}, {65, "IEEE80211_UAPSD_MAXSP"},
    {66, "IEEE80211_WEP_MBSSID"}, {67, "IEEE80211_MGMT_RATE"}, {68, "IEEE80211_RESMGR_VAP_AIR_TIME_LIMIT"},
    {69, "IEEE80211_TDLS_MACADDR1"}, {70, "IEEE80211_TDLS_MACADDR2"}, {71, "IEEE80211_TDLS_ACTION"},
    {72, "IEEE80211_AUTO_ASSOC"}, {73, "IEEE80211_PROTECTION_MODE"}, {74, "IEEE80211_AUTH_INACT_TIMEOUT"},
    {75, "IEEE80211_INIT_INACT_TIMEOUT"}, {76, "IEEE80211_RUN_INACT_TIMEOUT"}, {77, "IEEE80211_PROBE_INACT_TIMEOUT"},
    {78, "IEEE80211_STA_RUN_INACT_TIMEOUT"}, {79, "IEEE80211_QBSS_LOAD"}, {80, "IEEE80211_WNM_CAP"},
    {81, "IEEE80211_WNM_BSS_CAP"}, {82, "IEEE80211_WNM_TFS_CAP"}, {83, "IEEE80211_WNM_TIM_CAP"},
    {84, "IEEE80211_WNM_SLEEP_CAP"}, {85, "IEEE80211_WNM_FMS_CAP"}, {86, "IEEE80211_AP_REJECT_DFS_CHAN"},
    {87, "IEEE80211_KELPT"}, {88, "IEEE80211_COMP"}, {89, "IEEE80211_FF"}, {90, "IEEE80211_TURBO"},
    {91, "IEEE80211_BURST"}, {92, "IEEE80211_AR"}, {93, "IEEE80211_SLEEP"}, {94, "IEEE80211_EOSPDROP"},
    {95, "IEEE80211_MARKDFS"}, {96, "IEEE80211_WDS_AUTODETECT"}, {97, "IEEE80211_WEP_TKIP_HT"},
    {98, "IEEE80211_CVN_RADIO"}, {99, "IEEE80211_IGNORE_11DBEACON"}, {100, "IEEE80211_VI_DBG_CFG"},
    {101, "IEEE80211_VI_DBG_NUM_STREAMS"}, {102, "IEEE80211_VI_STREAM_NUM"}, {103, "IEEE80211_VI_DBG_NUM_MARKERS"},
    {104, "IEEE80211_VI_MARKER_NUM"}, {105, "IEEE80211_VI_MARKER_OFFSET_SIZEs"}, {106, "IEEE80211_VI_MARKER_MATCH"},
    {107, "IEEE80211_VI_RXSEQ_OFFSET_SIZE"}, {108, "IEEE80211_VI_RX_SEQ_RSHIFT"}, {109, "IEEE80211_VI_RX_SEQ_MAX"},
    {110, "IEEE80211_VI_RX_SEQ_DROP"}, {111, "IEEE80211_VI_TIME_OFFSET_SIZE"}, {112, "IEEE80211_VI_RESTART"},
    {113, "IEEE80211_VI_RXDROP_STATUS"}, {114, "IEEE80211_TRIGGER_MLME_RESP"}, {180, "IEEE80211_TRIGGER_ASSOC_RESP"},
    {115, "IEEE80211_MAX_CLIENT_NUMBERS"}, {116, "IEEE80211_KIVREL"}, {117, "IEEE80211_FEATURE_MFP_TEST"},
    {118, "IEEE80211_WEATHER_RADAR"}, {119, "IEEE80211_WEP_KEYCACHE"}, {120, "IEEE80211_SEND_DEAUTH"},
    {121, "IEEE80211_SET_TXPOWER_LIMIT"}, {122, "IEEE80211_SET_TXPWRADJUST"}, {123, "IEEE80211_RRM_CAP"},
    {124, "IEEE80211_RRM_DEBUG"}, {125, "IEEE80211_RRM_STATS"}, {126, "IEEE80211_RRM_SLWINDOW"},
    {127, "IEEE80211_FEATURE_OFF_CHANNEL_SUPPORT"}, {128, "IEEE80211_FIXED_VHT_MCS"}, {129, "IEEE80211_FIXED_NSS"},
    {130, "IEEE80211_SUPPORT_LDPC"}, {131, "IEEE80211_SUPPORT_TX_STBC"}, {132, "IEEE80211_SUPPORT_RX_STBC"},
    {133, "IEEE80211_DEFAULT_KEYID"}, {134, "IEEE80211_OPMODE_NOTIFY_ENABLE"}, {135, "IEEE80211_ENABLE_RTSCTS"},
    {136, "IEEE80211_VHT_MCSMAP"}, {137, "IEEE80211_DROP_UNENCRY"}, {138, "IEEE80211_GET_ACS_STATE"},
    {139, "IEEE80211_GET_CAC_STATE"}, {140, "IEEE80211_VHT_SUBFEE"}, {141, "IEEE80211_VHT_MUBFEE"},
    {142, "IEEE80211_VHT_SUBFER"}, {143, "IEEE80211_VHT_MUBFER"}, {144, "IEEE80211_PPS_PAID_MATCH"},
    {145, "IEEE80211_PPS_GID_MATCH"}, {146, "IEEE80211_PPS_EARLY_TIM_CLEAR"}, {147, "IEEE80211_PPS_EARLY_DTIM_CLEAR"},
    {148, "IEEE80211_PPS_EOF_PAD_DELIM"}, {149, "IEEE80211_PPS_MACADDR_MISMATCH"},
    {150, "IEEE80211_PPS_DELIM_CRC_FAIL"}, {151, "IEEE80211_PPS_GID_NSTS_ZERO"}, {152, "IEEE80211_PPS_RSSI_CHECK"},
    {153, "IEEE80211_VHT_SET_GID_MGMT"}, {154, "IEEE80211_SEND_SINGLE_AMSDU"}, {155, "IEEE80211_ENABLE_REDISASSOC"},
    {156, "IEEE80211_EARLY_RX_ADJUST_ENABLE"}, {157, "IEEE80211_EARLY_RX_ADJUST_PAUSE"},
    {158, "IEEE80211_EARLY_RX_TGT_BMISS_NUM"}, {159, "IEEE80211_EARLY_RX_BMISS_SAMPLE_CYCLE"},
    {160, "IEEE80211_EARLY_RX_SLOP_STEP"}, {161, "IEEE80211_EARLY_RX_INIT_SLOP"}, {162, "IEEE80211_SNR_NUM_FOR_CAL"},
    {163, "IEEE80211_FEATURE_FREQ_AVOID"}, {164, "IEEE80211_GTX_HT_RTMASK"}, {165, "IEEE80211_GTX_VHT_RTMASK"},
    {166, "IEEE80211_GTX_USER_MASK"}, {167, "IEEE80211_GTX_PER_THRE"}, {168, "IEEE80211_GTX_PER_MARGIN"},
    {169, "IEEE80211_GTX_TPC_STEP"}, {170, "IEEE80211_GTX_TPC_MIN"}, {171, "IEEE80211_GTX_BW_MASK"},
    {172, "IEEE80211_SMPS_FORCE"}, {175, "IEEE80211_PPS_5G_EBT"}, {176, "IEEE80211_FEATURE_PSZPOWER"},
    {177, "IEEE80211_FEATURE_PSZPOWER_PSCOUNT"}, {178, "IEEE80211_DTIM_POLICY"}, {179, "IEEE80211_HS_ANT"},
    {181, "IEEE80211_11V_BSSTRANSITION"}, {0xFFFFFFFFu, nullptr},
};

// "Flag": a non-zero value sets the bit, zero clears it. Atomically: the data path and the firmware's event thread
// read these words while the platform's settings change them.
inline void flag(ULONG* word, ULONG bit, ULONG value) {
  // Any non-zero value counts as on, not just 1. Only the named bit changes, so a concurrent
  // change to another bit of the word is not lost.
  if (value != 0)
    __atomic_fetch_or(word, bit, __ATOMIC_SEQ_CST);
  else
    __atomic_fetch_and(word, ~bit, __ATOMIC_SEQ_CST);
}
inline void flag(ieee80211_flag_word* word, ULONG bit, ULONG value) { word->assign(bit, value != 0); }
// Reduces a masked test to exactly 0 or 1, so that a high bit such as 0x80000000 reads back as 1.
inline ULONG bit_of(ULONG word, ULONG bit) { return (word & bit) != 0 ? 1u : 0u; }

// Both ends are allowed values, and lo must not exceed hi. With 1 and 10, the input 0 gives 1 and
// 50 gives 10.
ULONG clamp(ULONG v, ULONG lo, ULONG hi) { return v < lo ? lo : v > hi ? hi : v; }

// An action to the bss node, or for an access point to a temporary node of the broadcast address.
NTSTATUS send_vht_action(ieee80211_vap* vap, UCHAR action, ULONG arg1, ULONG arg2, bool ap_broadcast) {
  // Category 21 is the VHT action category of 802.11; the action number and its two arguments come
  // from the caller.
  ieee80211_action_mgt_args args{21, action, arg1, arg2, 0};
  if (ap_broadcast) {
    ieee80211_node* tmp = ieee80211_tmp_node(vap, vap->iv_ic->ic_broadcast);
    // No node means nothing was sent. On the other path the temporary node is released right after
    // the send, whether or not that succeeded.
    if (tmp == nullptr) return (NTSTATUS)kRefused;
    NTSTATUS s = ieee80211_send_action(tmp, &args, nullptr);
    ieee80211_free_node(tmp);
    return s;
  }
  // The reference keeps the bss node alive during the send and is dropped on both outcomes.
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) return (NTSTATUS)kRefused;
  NTSTATUS s = ieee80211_send_action(bss, &args, nullptr);
  ieee80211_free_node(bss);
  return s;
}

void rate_changed(ieee80211_vap* vap) {
  // Called after the rate or retry fields are stored, so that the radio finds the new values in
  // the vap when its slot runs.
  if (vap->iv_ic->ic_fixed_rate_changed != nullptr) vap->iv_ic->ic_fixed_rate_changed(vap);
}

// The vap id that wlan_set_param only forwards.
bool forward_only(ULONG id) {
  // Ids listed here, and 100 to 113 below, have no field to set in wlan_set_param. An id that
  // gains a case in its switch must leave this list, or the case is never reached.
  static const ULONG kIds[] = {5,   6,   14,  15,  16,  20,  25,  40,  42,  47,  68,  69,  70,  71,  78,  80,
                               81,  82,  83,  84,  85,  87,  88,  89,  90,  91,  92,  93,  94,  95,  98,  121,
                               124, 125, 126, 133, 137, 138, 139, 144, 145, 146, 147, 148, 149, 150, 151, 152,
                               156, 157, 158, 159, 160, 161, 162, 164, 165, 166, 167, 168, 169, 170, 171, 172, 178};
  if (id >= 100 && id <= 113) return true;
  for (ULONG k : kIds)
    if (k == id) return true;
  return false;
}

}  // namespace

const char* ol_cvn_vap_param_name(ULONG id) {
  // A linear search, since the table is not sorted by id throughout. An id without a row, such as
  // 173, gives nullptr, so callers must be ready for that.
  for (const ParamName& p : kParamNames) {
    if (p.name == nullptr) break;
    if (p.id == id) return p.name;
  }
  return nullptr;
}

bool ieee80211_vht_mcsmap_valid(ULONG value) {
  // Each map holds two bits per spatial stream: 0, 1 and 2 allow MCS up to 7, 8 and 9, and 3 means
  // the stream is not supported. The list takes one to three streams, all with the same limit:
  // 0xFFF5 is 8 on two streams, while a mixed map such as 0xFFF4 is refused.
  static const ULONG kMaps[] = {0xFFFC, 0xFFFD, 0xFFFE, 0xFFF0, 0xFFF5, 0xFFFA, 0xFFC0, 0xFFD5, 0xFFEA};
  for (ULONG m : kMaps)
    if (m == value) return true;
  return false;
}

// Applies a value to the vap or radio, then passes it to the radio's parameter slot unless the
// case clears forward or returns early. The result speaks for the local part only.
int wlan_set_param(ieee80211_vap* vap, ULONG id, ULONG value) {
  ieee80211_radio* ic = vap->iv_ic;
  int result = 0;
  bool forward = true;
  // Ids beyond the known range are not refused: like the forward-only ones they skip the switch
  // and go to the radio as they are.
  if (id > IEEE80211_PARAM_MAX || forward_only(id)) {
    // nothing to apply here
  } else {
    switch (id) {
      // The value is cut to 16 bits before the limit applies, so 20000 becomes 10000 while 0x10005
      // becomes 5.
      case 0: ic->ic_intval = (USHORT)((value & 0xFFFF) > 10000 ? 10000 : (value & 0xFFFF)); break;
      case 1: {
        const USHORT v = (USHORT)clamp(value, 1, 10);
        // The limited value goes to both the radio and the bss node, so the two agree. Without a
        // bss node only the radio's copy is set.
        ic->ic_lintval = v;
        if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
          bss->ni_lintval = v;
          ieee80211_free_node(bss);
        }
        break;
      }
      case 2: vap->iv_dtim_period = (UCHAR)clamp(value, 1, 255); break;
      // Only the low byte is kept here and in the next case, so 300 is stored as 44.
      case 3: vap->iv_bmiss_count_for_reset = value & 0xFF; break;
      case 4: vap->iv_bmiss_count_max = value & 0xFF; break;
      // The limit is applied before the value is narrowed to the field's type.
      case 7: vap->iv_atim_window = (UCHAR)(value > 10000 ? 10000 : value); break;
      case 8: ieee80211_set_short_slot(ic, value != 0); break;
      case 9: flag(&ic->ic_radio_flags, IEEE80211_F_SHPREAMBLE, value); break;
      // Larger values all become 2347, while small ones, 0 included, are taken as given. The
      // fragment threshold below is limited at both ends.
      case 10: vap->iv_rtsthreshold = (USHORT)(value > 2347 ? 2347 : value); break;
      case 11: vap->iv_fragthreshold = (USHORT)clamp(value, 256, 2346); break;
      case 12:
        if (value == 0) {
          vap->iv_fixed_rate_mode = 0;
          vap->iv_fixed_rate_word = 0;
          vap->iv_fixed_rate = 0;
        } else {
          // Bit 7 picks between the two modes: 0x87 gives mode 1, 0x0B gives mode 2. The whole
          // value is kept next to the low byte because the getter returns the word unchanged.
          vap->iv_fixed_rate_mode = (value & 0x80) ? 1 : 2;
          vap->iv_fixed_rate_word = value;
          vap->iv_fixed_rate = (UCHAR)value;
        }
        rate_changed(vap);
        break;
      case 13:
        // In spite of its name in the table, this id holds the user's beacon time-out. Storing 0
        // takes the override away, and the call that follows then picks the default of the current
        // band.
        vap->iv_bcn_timeout_user = value;
        ieee80211_vap_set_beacon_timeout(vap);
        break;
      case 17: ic->ic_max_ampdu = (UCHAR)value; break;
      // Replaces the three-bit field at bits 23 to 25 and leaves the rest of the VHT capabilities
      // alone. A value of 7 gives 0x3800000 there; larger values lose their upper bits, so 9 is
      // stored as 1.
      case 18: ic->ic_vhtcap = (ic->ic_vhtcap & ~(0x7u << 23)) | ((value & 0x7u) << 23); break;
      case 19:
        vap->iv_wps_mode = (UCHAR)value;
        forward = false;
        break;
      case 21:
        // The capability is checked before anything is stored, so a refusal changes nothing, even
        // for a value of 0.
        if (!ic->ic_multi_domain_capable) return kRefused;
        ic->ic_multi_domain = value != 0 ? 1 : 0;
        break;
      case 22:
        flag(&vap->iv_flags_ext, IEEE80211_FEXT_SAFEMODE, value);
        // The radio learns of safe mode through its own slot, so the general forwarding is turned
        // off for this id.
        if (ic->ic_set_safemode != nullptr) ic->ic_set_safemode(vap, value);
        forward = false;
        break;
      case 23: flag(&vap->iv_misc_flags, IEEE80211_MISC_SAFEMODE_HT, value); forward = false; break;
      // The same bit as id 39, seen from the other side: 1 here sets it, and id 39 then reads 0.
      case 24: flag(&vap->iv_flags, 0x10000000u, value); forward = false; break;
      case 26: flag(&vap->iv_flags_ext, 0x10000000u, value); forward = false; break;
      case 27: flag(&vap->iv_flags_ext, 0x20000000u, value); forward = false; break;
      case 28: vap->iv_csa.iv_min_beacon_count = (USHORT)value; break;
      case 29: vap->iv_csa.iv_idle_time = (USHORT)value; break;
      case 30: ic->ic_min_frame_len = value; break;
      case 31:
        if ((ic->ic_radio_caps & IEEE80211_C_WMM) == 0) return kRefused;
        flag(&vap->iv_flags2, IEEE80211_FEATURE_WMM, value);
        break;
      case 32:
        if (vap->iv_opmode != IEEE80211_M_STA) return kRefused;
        wlan_set_wmm_pwrsave(vap, (UCHAR)(value != 0));
        break;
      case 33:
        // Both branches return from here, so this id never reaches the forwarding at the end. A
        // station passes the low four bits to wlan_set_uapsd; any other vap needs the radio's
        // U-APSD flag first and only changes its own bit.
        if (vap->iv_opmode == IEEE80211_M_STA) {
          wlan_set_uapsd(vap, (UCHAR)(value & 0xF));
          return 0x3FFFFFFF;
        }
        if ((ic->ic_radio_flags_ext & IEEE80211_FEXT_UAPSD) == 0) return kRefused;
        flag(&vap->iv_flags_ext, 0x10u, value);
        return 0;
      case 34:
        flag(&vap->iv_flags_ext, IEEE80211_FEXT_WDS, value);
        // The bit is set for any kind of vap, but the radio's hook runs only for a station.
        if (vap->iv_opmode == IEEE80211_M_STA && ic->ic_wds_hook != nullptr) ic->ic_wds_hook(ic, value);
        break;
      case 35: flag(&vap->iv_flags, IEEE80211_F_PRIVACY, value); break;
      case 36:
        flag(&vap->iv_flags, 0x2000000u, value);
        if (ic->ic_set_drop_unencrypted != nullptr) ic->ic_set_drop_unencrypted(vap, value);
        forward = false;
        break;
      case 37: flag(&vap->iv_flags, 0x4000000u, value); break;
      case 38: flag(&vap->iv_flags, 0x8000000u, value); forward = false; break;
      // The bit means that bridging is off, so the value is inverted: 1 clears the bit and 0 sets
      // it. The getter inverts it again.
      case 39: flag(&vap->iv_flags, 0x10000000u, value == 0); break;
      case 41: flag(&vap->iv_flags, 0x20u, value); break;
      case 43: flag(&vap->iv_flags2, 0x2u, value); forward = false; break;
      case 44: flag(&ic->ic_radio_flags_ext, IEEE80211_FEXT_COUNTRYIE, value); break;
      case 45: flag(&vap->iv_flags2, 0x1u, value); forward = false; break;
      case 46: flag(&vap->iv_flags_ext, 0x80000000u, value); break;
      case 48: flag(&vap->iv_flags_ext2, IEEE80211_FEXT2_COPY_BEACON, value); forward = false; break;
      case 49: result = (int)wlan_pwrsave_set_pspoll(vap, value, 0); break;
      // The power-save code is given the opposite of the parameter, and the getter turns its
      // answer round in the same way. Change both sides together, or a value will not read back as
      // it was set.
      case 50: result = (int)wlan_pwrsave_set_continue_pspoll(vap, value == 0 ? 1 : 0, 0); break;
      case 51: flag(&ic->ic_radio_flags_ext, IEEE80211_FEXT_AMPDU, value); break;
      case 52: ic->ic_tx_coalescing = value; break;
      case 53: flag(&vap->iv_misc_flags, 0x10u, value); break;
      case 54:
        // Both entries get the same number, which is why the getter can return the first one
        // alone.
        vap->iv_fixed_retries[0] = vap->iv_fixed_retries[1] = value;
        rate_changed(vap);
        break;
      case 55:
        if (value == 0) {
          // Switching off clears both of the radio's short guard interval bits as well as the
          // vap's flag.
          ic->ic_ht_sgi_flags &= (USHORT)~0x3u;
          vap->iv_misc_flags.clear(IEEE80211_MISC_SHORT_GI);
        } else {
          // Bits 0x20 and 0x40 of the HT capabilities announce the short guard interval for 20 and
          // 40 MHz. Without either the request is refused; otherwise just the supported widths are
          // switched on, so a capability of 0x20 alone sets only bit 0x2.
          if ((ic->ic_htcap & 0x60u) == 0) return kRefused;
          if (ic->ic_htcap & 0x40u) ic->ic_ht_sgi_flags |= 0x1u;
          if (ic->ic_htcap & 0x20u) ic->ic_ht_sgi_flags |= 0x2u;
          flag(&vap->iv_misc_flags, IEEE80211_MISC_SHORT_GI, value & 1u);
        }
        rate_changed(vap);
        break;
      case 56: vap->iv_intolerant40 = (UCHAR)value; break;
      case 57:
        // Keeps 0xFF out of the field, which the getter treats as a sign to ask for the current
        // channel's width.
        if (value > 3) return kRefused;
        vap->iv_chwidth = (UCHAR)value;
        break;
      case 58: vap->iv_chextoffset = (UCHAR)value; break;
      case 59:
        // Zero does not simply allow coexistence: it goes back to the radio's configured setting,
        // so the disable bit stays set if the configuration says so.
        if (value == 0)
          flag(&ic->ic_radio_flags, IEEE80211_F_COEXT_DISABLE, ic->ic_radio_config.coex_2040_disabled);
        else
          ic->ic_radio_flags.set(IEEE80211_F_COEXT_DISABLE);
        break;
      case 60: vap->iv_disable_htprot = (UCHAR)value; break;
      case 61:
        // While flag 0x200 is set the stored value is frozen and the new one is dropped without an
        // error; the forwarding below still takes place.
        if ((vap->iv_misc_flags & 0x200u) == 0) vap->iv_quick_kickout = (UCHAR)value;
        break;
      case 62: vap->iv_chscaninit = value; break;
      case 63:
        if (vap->iv_opmode != IEEE80211_M_STA) return kRefused;
        flag(&vap->iv_flags_ext2, 0x400u, value);
        break;
      case 64: vap->iv_caps = value; break;
      case 65: result = 0x3FFFFFFF; break;
      // Nothing is stored; the caller gets this code, yet the value still goes to the radio.
      case 66: vap->iv_wep_mbssid = (UCHAR)value; break;
      case 67: vap->iv_mgmt_rate = (USHORT)value; forward = false; break;
      case 72: vap->iv_auto_assoc = value != 0 ? 1 : 0; break;
      case 73: vap->iv_protmode = value; break;
      // The four inactivity times are kept in steps of 15, rounded up so that a short time does
      // not turn into 0: 1 gives one step and 20 gives two, which reads back as 30. A byte field
      // can hold up to 255 steps, or 3825.
      case 74: vap->iv_inact_auth = (UCHAR)((value + 14) / 15); break;
      case 75: vap->iv_inact_init = (UCHAR)((value + 14) / 15); break;
      case 76: vap->iv_inact_run = (USHORT)((value + 14) / 15); break;
      case 77: vap->iv_inact_probe = (UCHAR)((value + 14) / 15); break;
      case 79: flag(&vap->iv_misc_flags, 0x40u, value); break;
      case 86: flag(&vap->iv_misc_flags, 0x1000u, value); break;
      case 96: flag(&vap->iv_flags_ext, 0x800000u, value); break;
      case 97: flag(&ic->ic_radio_flags_ext2, 0x1u, value); break;
      case 99: flag(&ic->ic_radio_flags_ext, IEEE80211_FEXT_IGNORE_11D_BEACON, value); break;
      case 114: flag(&vap->iv_misc_flags, 0x4000u, value); break;
      case 115: vap->iv_max_client = (USHORT)value; break;
      case 116: flag(&vap->iv_misc_flags, 0x2000u, value); break;
      case 117: flag(&vap->iv_misc_flags, 0x8000u, value); break;
      case 118: ic->ic_weather_radar = value != 0 ? 1 : 0; break;
      case 119: vap->iv_wep_keycache = value != 0 ? 1 : 0; break;
      case 120: vap->iv_send_deauth = (UCHAR)value; break;
      case 122:
        if (ic->ic_set_txpower_adjust != nullptr) {
          const ieee80211_channel* c = ic->ic_curchan;
          // The slot gets twice the value, then 1 for a 2 GHz channel or 0 for any other, which
          // includes having no current channel.
          ic->ic_set_txpower_adjust(ic, value * 2, c != nullptr && (c->ic_flags & IEEE80211_CHAN_2GHZ) ? 1 : 0);
        }
        break;
      case 123: flag(&vap->iv_misc_flags, 0x100u, value); break;
      case 127:
        if (value == 0) {
          // Switching off works on any radio. Switching on needs the radio's own flag, and without
          // it the earlier setting stays as it was.
          vap->iv_offchan_support = 0;
        } else if (ic->ic_radio_flags_ext & 0x10u) {  // the radio supports off-channel operation
          vap->iv_offchan_support = 1;
        } else {
          ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s: Cannot enable off-channel support IC support=0\n",
                               "wlan_set_param");
        }
        break;
      case 128:
        // Values 0 to 9 select a fixed VHT rate as mode 3. Anything larger ends fixed-rate
        // operation, including one that id 12 had set, since both ids share the mode field.
        if (value < 10) {
          vap->iv_fixed_rate_mode = 3;
          vap->iv_fixed_vht_mcs = (UCHAR)value;
        } else {
          vap->iv_fixed_rate_mode = 0;
        }
        break;
      case 129:
        if (value > 3) return kRefused;
        vap->iv_fixed_nss = (UCHAR)value;
        break;
      case 130:
        // Zero passes without the HT LDPC capability, bit 0, so the feature can be turned off on
        // any radio.
        if (value > 3 || (value != 0 && (ic->ic_htcap & 0x1u) == 0)) return kRefused;
        // The two masks split the four-bit field at bits 18 to 21 into the bits that are on and
        // those that are off. For 2 they are 0x80000 and 0x340000, so no bit of an earlier value
        // is left over.
        vap->iv_misc_flags.change(value << 18, (0xFu << 18) & ~(value << 18));
        break;
      case 131:
        // Sending with STBC needs bit 0x80 of the HT capabilities; turning it off needs nothing.
        if (value > 1 || (value == 1 && (ic->ic_htcap & 0x80u) == 0)) return kRefused;
        vap->iv_tx_stbc = (UCHAR)value;
        break;
      case 132:
        // The stream count must fit 0 to 3, and a non-zero one needs the receive STBC field to be
        // set in either the HT or the VHT capabilities.
        if (value > 3 || (value != 0 && (ic->ic_htcap & 0x300u) == 0 && (ic->ic_vhtcap & 0x700u) == 0))
          return kRefused;
        vap->iv_rx_stbc = (UCHAR)value;
        break;
      case 134:
        // Action 2 is the VHT operating mode notification. An access point sends it to the
        // broadcast address, other vaps to their bss node; a failed send does not stop the value
        // from being stored.
        if (value != 0) send_vht_action(vap, 2, 0, 0, vap->iv_opmode == IEEE80211_M_HOSTAP);
        vap->iv_opmode_notify = (UCHAR)value;
        break;
      case 135: {
        const ULONG lo = value & 0xF, hi = (value >> 4) & 0xF;
        // The value is two four-bit halves that must both be zero or both be non-zero: 0x12 passes
        // this test with halves 2 and 1, while 0x10 is refused.
        if (value > 0xFF || (lo == 0) != (hi == 0)) {
          ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s: Invalid value for RTS-CTS: %x\n", "wlan_set_param",
                               (unsigned)value);
          return kRefused;
        }
        vap->iv_rtscts = (UCHAR)value;
        if (lo > 2 || hi > 2) {
          ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s: Not yet supported value for RTS-CTS: %x\n",
                               "wlan_set_param", (unsigned)value);
          return kRefused;
        }
        break;
      }
      case 136:
        if (!ieee80211_vht_mcsmap_valid(value)) return kRefused;
        vap->iv_vht_mcsmap = (USHORT)value;
        break;
      case 140:
        // An MU beamformee must also be an SU beamformee, so clearing the SU bit 0x1000 takes the
        // MU bit 0x100000 with it.
        if (value != 0)
          ic->ic_vhtcap |= 0x1000u;
        else
          ic->ic_vhtcap &= ~(0x1000u | 0x100000u);
        break;
      case 141:
        // Switching on sets the SU bit along with the MU bit, to keep the rule of the case above.
        // Switching off clears both, so id 140 then reads 0 as well.
        if (value != 0)
          ic->ic_vhtcap |= 0x101000u;
        else
          ic->ic_vhtcap &= ~0x101000u;
        break;
      case 142: flag(&ic->ic_vhtcap, 0x800u, value); break;
      case 143: flag(&ic->ic_vhtcap, 0x80000u, value); break;
      case 153:
        if (value != 0) {
          if (vap->iv_opmode != IEEE80211_M_HOSTAP) return kRefused;
          // Action 1 is the VHT group ID management frame. The value packs the group in bits 2 to
          // 7 and the position in bits 0 and 1: 22 means group 5, position 2. A value of 0 sends
          // nothing and is accepted from any vap.
          send_vht_action(vap, 1, (value >> 2) & 0x3F, value & 3, true);
        }
        vap->iv_vht_gid_mgmt = (UCHAR)value;
        break;
      case 154:
        if (ic->ic_send_singleamsdu != nullptr) {
          // The slot works on a node, so it is called only while a reference to the bss node is
          // held, and is skipped when there is none.
          if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
            ic->ic_send_singleamsdu(bss, value & 0xFF);
            ieee80211_free_node(bss);
          }
        }
        break;
      case 155: vap->iv_redisassoc = (UCHAR)value; break;
      case 163: flag(&vap->iv_flags, IEEE80211_F_FREQ_AVOID, value); forward = false; break;
      case 173: vap->iv_param173 = value; break;
      case 174: vap->iv_param174 = value; break;
      // Moves the lowest bit of the value to bit 9 and keeps the other bits, because the getter
      // reads bits 0 to 8 of the same field for ids 144 to 152.
      case 175: vap->iv_paid_flags = (USHORT)((vap->iv_paid_flags & ~0x200u) | ((value & 1u) << 9)); break;
      case 176: result = (int)wlan_pwrsave_set_zpower(vap, value, 0); break;
      case 177: result = (int)wlan_pwrsave_set_zpower_pscount(vap, value, 0); break;
      case 179: vap->iv_antenna = (UCHAR)value; break;
      case 180: flag(&vap->iv_misc_flags, 0x800000u, value); break;
      case 181: vap->iv_bss_transition = value != 0 ? 1 : 0; forward = false; break;
      default: break;
    }
  }
  // Runs after the local change, so the slot finds the new state in the vap. Its result is dropped
  // on purpose, so success here does not mean that the radio took the value.
  if (forward && ic->ic_vap_set_param != nullptr) (void)ic->ic_vap_set_param(vap, id, value);
  return result;
}

ULONG wlan_get_param(ieee80211_vap* vap, ULONG id) {
  // The flag words change on other threads (switch, beacon and event paths): one atomic load of each.
  const ULONG flags = ieee80211_vap_word(&vap->iv_flags);
  const ULONG flags_ext = ieee80211_vap_word(&vap->iv_flags_ext);
  ieee80211_radio* ic = vap->iv_ic;
  switch (id) {
    case 0: {
      // A station reports the interval of the network it belongs to, taken from the bss node, or 0
      // without one. The other kinds report the radio's setting, which is what the setter changes.
      if (vap->iv_opmode == IEEE80211_M_STA) {
        ieee80211_node* bss = ieee80211_ref_bss_node(vap);
        ULONG v = bss != nullptr ? bss->ni_intval : 0;
        if (bss != nullptr) ieee80211_free_node(bss);
        return v;
      }
      return ic->ic_intval;
    }
    case 1: return ic->ic_lintval;
    case 2: return vap->iv_dtim_period;
    case 3: return vap->iv_bmiss_count_for_reset;
    case 4: return vap->iv_bmiss_count_max;
    case 7: return vap->iv_atim_window;
    case 8: return bit_of(ic->ic_radio_flags, IEEE80211_F_SHSLOT);
    case 9: return bit_of(ic->ic_radio_flags, IEEE80211_F_SHPREAMBLE);
    case 10: return vap->iv_rtsthreshold;
    case 11: return vap->iv_fragthreshold;
    case 12: return vap->iv_fixed_rate_word;
    case 13: return vap->iv_bcn_timeout_user;
    case 17: return ic->ic_max_ampdu;
    case 18: return (ic->ic_vhtcap >> 23) & 0x7u;
    case 19: return vap->iv_wps_mode;
    case 21: return ic->ic_multi_domain;
    // Also true when only the HT safe-mode bit of id 23 is set, so it can read 1 after id 22 was
    // set to 0.
    case 22: return (flags_ext & IEEE80211_FEXT_SAFEMODE) || (vap->iv_misc_flags & IEEE80211_MISC_SAFEMODE_HT);
    case 23: return bit_of(vap->iv_misc_flags, IEEE80211_MISC_SAFEMODE_HT);
    case 26: return bit_of(flags_ext, 0x10000000u);
    case 27: return bit_of(flags_ext, 0x20000000u);
    case 28: return vap->iv_csa.iv_min_beacon_count;
    case 29: return vap->iv_csa.iv_idle_time;
    case 30: return ic->ic_min_frame_len;
    case 31: return bit_of(vap->iv_flags2, IEEE80211_FEATURE_WMM);
    case 32: return wlan_get_wmm_pwrsave(vap) != 0 ? 1 : 0;
    case 33: return vap->iv_opmode == IEEE80211_M_STA ? wlan_get_uapsd(vap) : bit_of(flags_ext, 0x10u);
    case 34: return bit_of(flags_ext, IEEE80211_FEXT_WDS);
    case 35: return bit_of(flags, IEEE80211_F_PRIVACY);
    case 36: return bit_of(flags, 0x2000000u);
    case 37: return bit_of(flags, 0x4000000u);
    case 38: return bit_of(flags, 0x8000000u);
    case 39: return (flags & 0x10000000u) == 0 ? 1 : 0;
    case 41: return bit_of(flags, 0x20u);
    case 43: return bit_of(vap->iv_flags2, 0x2u);
    case 44: return bit_of(ic->ic_radio_flags_ext, IEEE80211_FEXT_COUNTRYIE);
    case 45: return bit_of(vap->iv_flags2, 0x1u);
    case 46: return bit_of(flags_ext, 0x80000000u);
    case 49: return (ULONG)wlan_pwrsave_get_pspoll(vap, 0);
    case 50: return wlan_pwrsave_get_continue_pspoll(vap, 0) == 0 ? 1 : 0;
    case 52: return ic->ic_tx_coalescing;
    case 53: return bit_of(vap->iv_misc_flags, 0x10u);
    case 54: return vap->iv_fixed_retries[0];
    case 55: return bit_of(vap->iv_misc_flags, IEEE80211_MISC_SHORT_GI);
    case 56: return vap->iv_intolerant40;
    case 57:
      // 0xFF stands for no fixed width: the radio works it out from the current channel, or the
      // answer is 0 if the slot or the channel is missing.
      if (vap->iv_chwidth == 0xFF)
        return ic->ic_get_chan_width != nullptr && ic->ic_curchan != nullptr ? (ULONG)ic->ic_get_chan_width(ic->ic_curchan)
                                                                             : 0;
      return vap->iv_chwidth;
    case 58: return ic->ic_get_chan_ext_offset != nullptr ? (ULONG)ic->ic_get_chan_ext_offset(ic) : 0;
    case 60: return vap->iv_disable_htprot;
    case 61: return vap->iv_quick_kickout;
    case 62: return vap->iv_chscaninit;
    case 63: return bit_of(ieee80211_vap_flags_ext2(vap), 0x400u);
    case 64: return vap->iv_caps;
    case 66: return vap->iv_wep_mbssid;
    case 67: return vap->iv_mgmt_rate;
    case 72: return vap->iv_auto_assoc == 1 ? 1 : 0;
    case 73: return vap->iv_protmode;
    case 74: return (ULONG)vap->iv_inact_auth * 15;
    case 75: return (ULONG)vap->iv_inact_init * 15;
    case 76: return (ULONG)vap->iv_inact_run * 15;
    case 77: return (ULONG)vap->iv_inact_probe * 15;
    case 79: return bit_of(vap->iv_misc_flags, 0x40u);
    case 87: {
      const ULONG c = vap->iv_caps2;
      // Moves each of the seven low bits of iv_caps2 to its place in the reported word; entry b is
      // where bit b goes. For 0x21, bits 0 and 5 are set, which gives 0x2 and 0x10, so 0x12.
      static const ULONG kMap[7] = {0x2, 0x4, 0x8, 0x40, 0x80, 0x10, 0x20};
      ULONG r = 0;
      for (ULONG b = 0; b < 7; ++b)
        if (c & (1u << b)) r |= kMap[b];
      return r;
    }
    case 88: return bit_of(vap->iv_caps2, 0x2u);
    case 89: return bit_of(vap->iv_caps2, 0x4u);
    case 90: return bit_of(vap->iv_caps2, 0x1u);
    case 91: return bit_of(vap->iv_caps2, 0x20u);
    case 92: return bit_of(vap->iv_caps2, 0x10u);
    case 93: {
      ieee80211_node* bss = ieee80211_ref_bss_node(vap);
      ULONG v = bss != nullptr ? bit_of(bss->ni_flags, 0x10u) : 0;
      if (bss != nullptr) ieee80211_free_node(bss);
      return v;
    }
    case 94: return bit_of(flags_ext, 0x40u);
    case 95: return bit_of(ic->ic_radio_flags_ext, IEEE80211_FEXT_MARKDFS);
    case 96: return bit_of(flags_ext, 0x800000u);
    case 97: return bit_of(ic->ic_radio_flags_ext2, 0x1u);
    case 99: return bit_of(ic->ic_radio_flags_ext, IEEE80211_FEXT_IGNORE_11D_BEACON);
    case 114: return bit_of(vap->iv_misc_flags, 0x4000u);
    case 115: return vap->iv_max_client;
    case 116: return bit_of(vap->iv_misc_flags, 0x2000u);
    case 117: return bit_of(vap->iv_misc_flags, 0x8000u);
    case 118: return ic->ic_weather_radar;
    case 119: return vap->iv_wep_keycache;
    case 120: return vap->iv_send_deauth;
    case 123: return bit_of(vap->iv_misc_flags, 0x100u);
    case 124:
    case 125:
    // These three ids can be set but not read. The status comes back as the value itself, since
    // the getter has no separate way to report an error.
    case 126: return 0xC000000D;
    case 127: return vap->iv_offchan_support == 1 ? 1 : 0;
    // Without mode 3 the stored MCS is stale and is hidden. A result of 0 can therefore mean
    // either MCS 0 or no fixed VHT rate.
    case 128: return vap->iv_fixed_rate_mode == 3 ? vap->iv_fixed_vht_mcs : 0;
    case 129: return vap->iv_fixed_nss;
    case 130: return (vap->iv_misc_flags >> 18) & 0xFu;
    case 131: return vap->iv_tx_stbc;
    case 132: return vap->iv_rx_stbc;
    case 134: return vap->iv_opmode_notify;
    case 135: return vap->iv_rtscts;
    case 136: return vap->iv_vht_mcsmap;
    case 138: return ieee80211_acs_in_progress(vap);
    case 139: return ieee80211_vap_state(vap) == 6 ? 1 : 0;
    case 140: return bit_of(ic->ic_vhtcap, 0x1000u);
    case 141: return bit_of(ic->ic_vhtcap, 0x100000u);
    case 142: return bit_of(ic->ic_vhtcap, 0x800u);
    case 143: return bit_of(ic->ic_vhtcap, 0x80000u);
    case 153: return vap->iv_vht_gid_mgmt;
    case 156:
    // Ids 156 and 157 index the byte array from 0; the next four ids index the word array in the
    // same way, so 161 reads entry 3.
    case 157: return vap->iv_early_rx_bytes[id - 156];
    case 158:
    case 159:
    case 160:
    case 161: return vap->iv_early_rx_words[id - 158];
    case 175: return (vap->iv_paid_flags >> 9) & 1u;
    case 176: return (ULONG)wlan_pwrsave_get_zpower(vap, 0);
    case 177: return (ULONG)wlan_pwrsave_get_zpower_pscount(vap, 0);
    case 179: return vap->iv_antenna;
    case 180: return bit_of(vap->iv_misc_flags, 0x800000u);
    case 181: return vap->iv_bss_transition != 0 ? 1 : 0;
    case 25: return 32;
    case 68: return 100;
    default:
      // Each id in this range is one bit of the field, counted from 144, so 148 reads bit 4.
      if (id >= 144 && id <= 152) return (vap->iv_paid_flags >> (id - 144)) & 1u;
      // Eight consecutive ids map to eight entries, so 170 reads entry 6. Other ids fall through
      // to 0, which cannot be told from a real value of 0.
      if (id >= 164 && id <= 171) return vap->iv_gtx[id - 164];
      return 0;
  }
}

int wlan_set_param_ex(ieee80211_vap* vap, ULONG id, ULONG value) {
  // With a firmware vdev the value takes effect at once and the caller gets the setter's verdict.
  // Without one, a result of 0 below only says that it was queued; a bad value shows up when the
  // list is applied.
  if (vap->iv_vdev != nullptr) return wlan_set_param(vap, id, value);
  auto* p = (ieee80211_pending_param*)ieee80211_osdev_zalloc(vap->iv_ic->ic_osdev, sizeof(ieee80211_pending_param));
  if (p == nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_DEBUG, "%s: Failed to alloc param\n", "wlan_set_param_ex");
    return (int)0xFFFFFFFF;
  }
  p->id = id;
  p->value = value;
  // Only the linking needs the lock; the entry is allocated and filled before anyone else can see
  // it. Adding at the tail keeps the order of the calls, so when an id is queued twice the later
  // value is applied last and wins.
  NdisAcquireSpinLock(&vap->iv_lock);
  InsertTailList(&vap->iv_pending_list, &p->link);
  NdisReleaseSpinLock(&vap->iv_lock);
  return 0;
}

namespace {
// Takes the pending list off the vap under its lock.
void take_pending(ieee80211_vap* vap, LIST_ENTRY* out) {
  InitializeListHead(out);
  NdisAcquireSpinLock(&vap->iv_lock);
  // A null link means the list head was never set up, and walking it would follow a null pointer.
  // The entries are moved one by one because their links point back to the old head, so copying
  // the head would not do.
  if (vap->iv_pending_list.Flink != nullptr) {
    while (!IsListEmpty(&vap->iv_pending_list)) InsertTailList(out, RemoveHeadList(&vap->iv_pending_list));
  }
  NdisReleaseSpinLock(&vap->iv_lock);
}
}  // namespace

int wlan_vap_reset_params(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  // The privacy filters go first, before any queued parameter is applied.
  if (ic->ic_set_privacy_filters != nullptr) ic->ic_set_privacy_filters(vap);
  // The parameters are applied outside the vap lock: a setter may call the radio's slots, which send commands.
  LIST_ENTRY pending;
  // From here on the entries belong to this call alone. A parameter queued meanwhile goes to the
  // vap's own list and waits for the next call.
  take_pending(vap, &pending);
  int result = 0;
  while (!IsListEmpty(&pending)) {
    auto* p = CONTAINING_RECORD(RemoveHeadList(&pending), ieee80211_pending_param, link);
    // Applies the entry through the plain setter, which does not queue again. A failure is
    // remembered as -1 but does not stop the loop, so the remaining parameters are still applied
    // and every entry is freed.
    if (wlan_set_param(vap, p->id, p->value) != 0) result = (int)0xFFFFFFFF;
    ieee80211_osdev_free(ic->ic_osdev, p);
  }
  return result;
}

int wlan_vap_flush_pending_params(ieee80211_vap* vap) {
  LIST_ENTRY pending;
  // Empties the list as above but frees the entries without applying them, so the queued settings
  // are lost. An empty or never initialised list is fine, and the result is 0 in all cases.
  take_pending(vap, &pending);
  while (!IsListEmpty(&pending)) {
    auto* p = CONTAINING_RECORD(RemoveHeadList(&pending), ieee80211_pending_param, link);
    ieee80211_osdev_free(vap->iv_ic->ic_osdev, p);
  }
  return 0;
}
