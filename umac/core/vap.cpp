// Vap record: creation, setup, attach, deletion, detach, reset and iteration.
#include "umac/core/vap.h"

#include "umac/core/acl.h"
#include "umac/core/acs.h"
#include "umac/core/channel.h"
#include "umac/core/country.h"
#include "umac/core/debug_print.h"
#include "umac/core/osdev.h"
#include "umac/core/power_save.h"
#include "umac/core/rsn.h"
#include "umac/core/vap_radio_info.h"
#include "platform/ndis/ndis_device.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/ap_protection.h"
#include "umac/mgmt/aplist.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/obss_scan.h"

namespace {

void vap_list_init_once(ieee80211_radio* ic) {
  if (ic->ic_vap_list.tqh_last == nullptr) ic->ic_vap_list.tqh_last = &ic->ic_vap_list.tqh_first;
}

ULONG handle_word(const void* p) { return (ULONG)(ULONG_PTR)p; }

// Modes whose desired channel starts as the radio's first channel of the mode.
bool des_chan_preset(ULONG mode) {
  return mode == 1 || mode == 2 || mode == 3 || (mode >= 7 && mode <= 20) || mode == 23 || mode == 24;
}


void ap_channel_list(ieee80211_radio* ic, ieee80211_vap* vap) {
  bool present[IEEE80211_AP_CHANS_2G + 1] = {};
  const ULONG n = ic->ic_channel_count <= IEEE80211_CHAN_MAX ? ic->ic_channel_count : IEEE80211_CHAN_MAX;
  for (ULONG i = 0; i < n; ++i) {
    const ieee80211_channel* c = &ic->ic_channels[i];
    if ((c->ic_flags & IEEE80211_CHAN_2GHZ) && c->ic_ieee >= 1 && c->ic_ieee <= IEEE80211_AP_CHANS_2G)
      present[c->ic_ieee] = true;
  }
  // The list the overlapping-BSS scans of the access point (before its start and while it runs) cover.
  vap->iv_obss_chan_count = 0;
  for (USHORT ch = 1; ch <= IEEE80211_AP_CHANS_2G && vap->iv_obss_chan_count < IEEE80211_OBSS_MAX_CHANS; ++ch)
    if (present[ch]) vap->iv_obss_chans[vap->iv_obss_chan_count++] = ch;
}

ieee80211_vap* create_common(ieee80211_radio* ic, ieee80211_op_vap_create op, ULONG opmode, ULONG p2p_mode,
                             ULONG flags, const UCHAR* mac, PVOID extra, bool with_vdev) {
  const char* fn = with_vdev ? "wlan_vap_create" : "wlan_vap_create_no_vdev";
  IEEE80211_IC_DPRINTF(ic, IEEE80211_MSG_DEBUG,
                       with_vdev ? "%s : enter. devhandle=0x%x, opmode=%s, flags=0x%x\n"
                                 : "%s : Enter. devhandle=0x%x, opmode=%s, flags=0x%x\n",
                       fn, handle_word(ic), ieee80211_opmode_name(opmode), (unsigned)flags);
  ieee80211_vap* vap = op != nullptr ? op(ic, opmode, p2p_mode, flags, mac, extra) : nullptr;
  if (vap == nullptr) {
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr,
                         with_vdev ? "%s: failed to create a vap object\n" : "%s: Failed to create a VAP object\n", fn);
    return nullptr;
  }
  if (with_vdev && opmode == IEEE80211_M_STA) vap->iv_mlme_sync = ieee80211_mlme_sync_complete;
  // The vap is already in the firmware's vdev map, so events for its vdev may change this word on other threads:
  // the bit is cleared atomically, as they set theirs, and under the vap lock with the link into the radio's list,
  // as deletion sets it with the unlink: events take the vap as one of the radio's only under that lock.
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  InterlockedAnd((LONG volatile*)&vap->iv_flags_ext2, (LONG)~IEEE80211_FEXT2_VAP_DELETED);
  vap_list_init_once(ic);
  vap->iv_next = nullptr;
  vap->iv_prev = ic->ic_vap_list.tqh_last;
  *ic->ic_vap_list.tqh_last = vap;
  ic->ic_vap_list.tqh_last = &vap->iv_next;
  if (ic->ic_vap_list.tqh_first == vap) ieee80211_inact_timer_follow_vaps(ic);
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  IEEE80211_IC_DPRINTF(ic, IEEE80211_MSG_DEBUG,
                       with_vdev ? "%s : exit. devhandle=0x%x, opmode=%s, flags=0x%x.\n"
                                 : "%s : Exit. devhandle=0x%x, opmode=%s, flags=0x%x.\n",
                       fn, handle_word(ic), ieee80211_opmode_name(opmode), (unsigned)flags);
  return vap;
}

void stop_and_reset(void* arg, ieee80211_vap* vap) {
  wlan_mlme_stop_bss(vap, IEEE80211_STOP_BSS_PARAM173);
  ieee80211_vap_reset(vap, (const ieee80211_reset_request*)arg);
}

}  // namespace

// ----- Creation and deletion -----------------------------------------------------------------------------------
ieee80211_vap* wlan_vap_create(ieee80211_radio* ic, ULONG opmode, ULONG p2p_mode, ULONG flags, const UCHAR* mac,
                               PVOID extra) {
  return create_common(ic, ic->ic_vap_create, opmode, p2p_mode, flags, mac, extra, true);
}

ieee80211_vap* wlan_vap_create_no_vdev(ieee80211_radio* ic, ULONG opmode, ULONG p2p_mode, ULONG flags,
                                       const UCHAR* mac, PVOID extra) {
  return create_common(ic, ic->ic_vap_create_no_vdev, opmode, p2p_mode, flags, mac, extra, false);
}

int wlan_vap_create_vdev(ieee80211_vap* vap, ULONG opmode) {
  ieee80211_radio* ic = vap->iv_ic;
  NdisAcquireSpinLock(&vap->iv_vdev_lock);
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_DEBUG, "%s: Enter. vaphandle=0x%x, opmode=%s\n", "wlan_vap_create_vdev",
                    handle_word(vap), ieee80211_opmode_name(opmode));
  int rc = ic->ic_vap_create_vdev != nullptr ? ic->ic_vap_create_vdev(vap, opmode) : (int)0xC0000184;
  if (rc != 0)
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s: Failed to create VDEV for VAP\n", "wlan_vap_create_vdev");
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_DEBUG, "%s: Exit. vaphandle=0x%x, opmode=%s\n", "wlan_vap_create_vdev",
                    handle_word(vap), ieee80211_opmode_name(opmode));
  NdisReleaseSpinLock(&vap->iv_vdev_lock);
  return rc;
}

int wlan_vap_delete(ieee80211_vap* vap) {
  if (vap == nullptr) return 0;
  ieee80211_radio* ic = vap->iv_ic;
  IEEE80211_IC_DPRINTF(ic, IEEE80211_MSG_DEBUG, "%s : enter. vaphandle=0x%x\n", "wlan_vap_delete", handle_word(vap));
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  const bool live = (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_DELETED) == 0;
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  if (live) {
    ieee80211_vap_resmgr_detach(ic, vap);
    NdisAcquireSpinLock(&ic->ic_vap_lock);
    bool unlinked = false;
    if ((ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_DELETED) == 0) {
      vap_list_init_once(ic);
      if (vap->iv_next != nullptr)
        vap->iv_next->iv_prev = vap->iv_prev;
      else
        ic->ic_vap_list.tqh_last = vap->iv_prev;
      if (vap->iv_prev != nullptr) *vap->iv_prev = vap->iv_next;
      vap->iv_next = nullptr;
      vap->iv_prev = nullptr;
      if (ic->ic_vap_list.tqh_first == nullptr) {
        ic->ic_opmode = IEEE80211_M_STA;
        ieee80211_inact_timer_follow_vaps(ic);
      }
      InterlockedOr((LONG volatile*)&vap->iv_flags_ext2, IEEE80211_FEXT2_VAP_DELETED);
      unlinked = true;
    }
    NdisReleaseSpinLock(&ic->ic_vap_lock);
    if (unlinked) {
      // The BSS stop may end the vap (its state machine detaches a deleted vap whose last node went): the detach
      // finishes only once this hold goes.
      ieee80211_vap_hold(vap);
      ieee80211_acs_vdetach(vap);
      ULONG flags = IEEE80211_STOP_BSS_DEFAULT;
      if (vap->iv_opmode == IEEE80211_M_MONITOR)
        flags = IEEE80211_STOP_BSS_MONITOR;
      else if (vap->iv_param173)
        flags = IEEE80211_STOP_BSS_PARAM173;
      wlan_mlme_stop_bss(vap, flags);
      if (!vap->iv_deferred_delete) {
        if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
          ieee80211_sta_leave(bss);
          ieee80211_free_node(bss);
        }
        ieee80211_vap_release_bss_node(vap);
      }
      IEEE80211_IC_DPRINTF(ic, IEEE80211_MSG_DEBUG, "%s : exit. vaphandle=0x%x\n", "wlan_vap_delete",
                           handle_word(vap));
      ieee80211_vap_release(vap);  // the last use of the vap here
      return 0;
    }
  }
  IEEE80211_IC_DPRINTF(ic, IEEE80211_MSG_DEBUG, "%s : exit. vaphandle=0x%x\n", "wlan_vap_delete", handle_word(vap));
  return 0;
}

int wlan_vap_delete_vdev(ieee80211_vap* vap) {
  NdisAcquireSpinLock(&vap->iv_vdev_lock);
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_DEBUG, "%s : Enter. vaphandle=0x%x\n", "wlan_vap_delete_vdev", handle_word(vap));
  if (vap->iv_vdev != nullptr) ieee80211_vap_release_bss_node(vap);
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_DEBUG, "%s : Exit. vaphandle=0x%x\n", "wlan_vap_delete_vdev", handle_word(vap));
  NdisReleaseSpinLock(&vap->iv_vdev_lock);
  return 0;
}

// ----- Setup, attach, detach and free ---------------------------------------------------------------------------
int ieee80211_vap_setup(ieee80211_radio* ic, ieee80211_vap* vap, ULONG opmode, ULONG p2p_mode, ULONG flags,
                        const UCHAR* mac) {
  vap->iv_create_flags = flags;
  vap->iv_ic = ic;
  vap->iv_flags = ic->ic_radio_flags;
  vap->iv_flags_ext = ic->ic_radio_flags_ext;
  vap->iv_caps = ic->ic_radio_caps & ~(IEEE80211_C_OPMODE_MASK);
  vap->iv_caps2 = (USHORT)(ic->ic_radio_hwcaps & 0xFFFFu & ~0x40u);
  switch (opmode) {
    case IEEE80211_M_IBSS:
      vap->iv_caps |= IEEE80211_C_IBSS;
      vap->iv_caps2 &= (USHORT)~0x8u;
      break;
    case IEEE80211_M_AHDEMO:
      vap->iv_caps |= IEEE80211_C_AHDEMO;
      vap->iv_caps2 &= (USHORT)~0x8u;
      break;
    case IEEE80211_M_HOSTAP:
      vap->iv_caps |= IEEE80211_C_HOSTAP;
      vap->iv_caps2 &= (USHORT)~0x9u;
      break;
    case IEEE80211_M_MONITOR:
      vap->iv_caps |= IEEE80211_C_MONITOR;
      vap->iv_caps2 &= (USHORT)~0x9u;
      break;
    case IEEE80211_M_WDS:
      vap->iv_caps |= IEEE80211_C_WDS;
      vap->iv_caps2 &= (USHORT)~0x9u;
      ieee80211_vap_word_set(&vap->iv_flags_ext, IEEE80211_FEXT_WDS);
      break;
    default:
      break;
  }
  vap->iv_opmode = opmode;
  vap->iv_p2p_mode = p2p_mode;
  vap->iv_max_sta = 65535;
  vap->iv_node_count = 0;
  vap->iv_rx_pending = 0;
  vap->iv_bcn_timeout_user = 0;
  if (opmode == IEEE80211_M_STA) vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_STA;
  vap->iv_setup_word = 1;
  vap->iv_sw_decrypt = 1;
  vap->iv_inact_init = 2;
  vap->iv_inact_auth = 12;
  vap->iv_inact_run = 20;
  vap->iv_inact_probe = 6;
  vap->iv_sta_half_a = 60;
  vap->iv_sta_half_b = 4;

  for (int i = 0; i < 8; ++i) vap->iv_config[i] = ic->ic_vap_config[i];
  if (!ic->ic_vap_config_enable) vap->iv_config[0] = vap->iv_config[1] = 0;
  NdisAllocateSpinLock(&vap->iv_lock);
  NdisAllocateSpinLock(&vap->iv_lock2);
  vap->iv_refs = 1;  // the vap's own, dropped by detach
  KeInitializeEvent(&vap->iv_released, NotificationEvent, FALSE);
  KeInitializeEvent(&vap->iv_state_info.iv_sm_quiet, NotificationEvent, FALSE);
  NdisAllocateSpinLock(&vap->iv_vdev_lock);
  InitializeListHead(&vap->iv_pending_list);
  vap->iv_bsschan = ic->ic_curchan;
  if (ic->ic_opmode == IEEE80211_M_STA && (vap->iv_caps & IEEE80211_C_BIT29))
    ieee80211_vap_word_set(&vap->iv_flags, IEEE80211_F_STA_CAP29);

  vap->iv_des_mode = IEEE80211_MODE_AUTO;
  vap->iv_des_modes = IEEE80211_MODE_BIT(IEEE80211_MODE_AUTO);
  for (ULONG mode = 0; mode < IEEE80211_MODE_MAX; ++mode)
    vap->iv_des_chan[mode] = mode == IEEE80211_MODE_AUTO ? IEEE80211_CHAN_ANY
                             : des_chan_preset(mode)     ? ieee80211_find_dot11_channel(ic, 0, mode)
                                                         : nullptr;
  vap->iv_bmiss_count_for_reset = 2;
  vap->iv_bmiss_count_max = 3;
  vap->iv_max_aid = 128;
  vap->iv_flags2 = IEEE80211_F2_SETUP;
  if ((ic->ic_radio_caps & IEEE80211_C_WMM) && ic->ic_wmm_config) vap->iv_flags2 |= IEEE80211_FEATURE_WMM;
  vap->iv_wmm_pwrsave = 0;
  UCHAR uapsd = 0;
  for (int ac = 0; ac < 4; ++ac)
    if (ic->ic_uapsd_ac[ac]) uapsd |= (UCHAR)(1u << ac);
  wlan_set_uapsd(vap, uapsd);
  vap->iv_param_lock = NdisAllocateRWLock(ic->ic_osdev != nullptr ? ic->ic_osdev->NdisHandle : nullptr);
  RtlCopyMemory(vap->iv_myaddr, ic->ic_myaddr, IEEE80211_ADDR_LEN);
  RtlCopyMemory(vap->iv_hwaddr, ic->ic_myaddr, IEEE80211_ADDR_LEN);
  RtlZeroMemory(vap->iv_event_arg, sizeof(vap->iv_event_arg));
  RtlZeroMemory(vap->iv_event_handler, sizeof(vap->iv_event_handler));
  vap->iv_nss = ieee80211_chainmask_streams(ic->ic_tx_chainmask);
  if (ic->ic_htcap != 0) {
    vap->iv_tx_stbc = (UCHAR)(((ic->ic_htcap >> 7) & 0x1u) & ic->ic_tx_stbc_cfg);
    vap->iv_rx_stbc = (UCHAR)(((ic->ic_htcap >> 8) & 0x3u) & ic->ic_rx_stbc_cfg);
  }
  const ULONG ldpc = ic->ic_ldpc_stbc_cfg;
  ULONG coding = ((ldpc >> 2) & 0x3u) << 20;
  if (ic->ic_htcap & 0x1u) coding |= (ldpc & 0x1u) << 18;
  if (ic->ic_vhtcap & 0x10u) coding |= ((ldpc >> 1) & 0x1u) << 19;
  vap->iv_misc_flags.change(coding, (0xFu << 18) & ~coding);

  if (opmode == IEEE80211_M_HOSTAP) {
    MpTimerInit(ic->ic_osdev, &vap->iv_ht40_timer, ieee80211_2ght20to40_timeout, vap);
    vap->iv_ht40_timer_armed = 0;
    ap_channel_list(ic, vap);
    ieee80211_apobss_attach(vap);
  }

  ieee80211_vap_copy_ratesets(ic, vap);
  ieee80211_vap_mgmt_attach(vap);
  ieee80211_obss_scan_vattach(vap);
  ieee80211_vap_setup_rate_defaults(vap);
  ieee80211_crypto_vattach(vap);
  ieee80211_vap_resmgr_attach(ic, vap);
  ieee80211_power_vattach(vap, ic->ic_power_config);
  ieee80211_acl_vattach(vap);
  return 1;
}

int ieee80211_vap_attach(ieee80211_vap* vap) {
  int rc = ieee80211_node_latevattach(vap);
  if (rc != 0) return rc;
  RtlZeroMemory(vap->iv_hooks, sizeof(vap->iv_hooks));
  if (ieee80211_cvn_info* info = ieee80211_vap_cvn_info_attach(vap)) vap->iv_cvn_info = info;
  return 0;
}

void ieee80211_vap_free(ieee80211_vap* vap) {
  ieee80211_vap_cvn_info_detach((ieee80211_cvn_info*)vap->iv_cvn_info);
  ieee80211_crypto_vdetach(vap);
  for (ieee80211_key& k : vap->iv_default_keys) ieee80211_crypto_resetkey(vap, &k);
  ieee80211_node_vdetach(vap);
}

void ieee80211_vap_hold(ieee80211_vap* vap) { InterlockedIncrement(&vap->iv_refs); }

namespace {

// The part of detach that needs every reference gone: the vap's modules, its memory and the radio's tables.
void vap_detach_finish(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  wlan_vap_flush_pending_params(vap);
  ieee80211_obss_scan_vdetach(vap);
  ieee80211_vap_mgmt_detach(vap);
  ieee80211_vap_resmgr_detach(ic, vap);
  ieee80211_power_vdetach(vap);
  ieee80211_acl_vdetach(vap);
  if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
    if (vap->iv_ht40_timer != nullptr) {
      MpTimerCancel(&vap->iv_ht40_timer);
      MpTimerFree(&vap->iv_ht40_timer);
    }
    ieee80211_apobss_detach(vap);
  }
  if (vap->iv_start_timer != nullptr) MpTimerFree(&vap->iv_start_timer);
  NdisFreeRWLock(vap->iv_param_lock);
  vap->iv_param_lock = nullptr;
  // The probe-request capture record the tools asked for lives as long as the vap.
  ieee80211_osdev_free(ic->ic_osdev, vap->iv_probereq_capture);
  vap->iv_probereq_capture = nullptr;

  // The vap's memory goes back to offload control below; what the radio tables are told is read first, and the
  // owner's link is held until they have heard it (an owner letting go meanwhile waits for it).
  ieee80211_os_hold hold;
  ieee80211_vap_os_hold(vap, &hold, true);
  if (vap->iv_vdev != nullptr) {
    ieee80211_vap_free(vap);
    if (ic->ic_vap_delete != nullptr) ic->ic_vap_delete(vap);
  } else if (ic->ic_vap_free != nullptr) {
    ic->ic_vap_free(vap);
  }
  // Called without ic_vap_lock: a table's routine may walk the vaps or remove its table.
  ieee80211_deliver_radio_vap_event(ic, hold.os_handle, IEEE80211_VAP_EVENT_DELETED);
  ieee80211_vap_os_unhold(ic, &hold);
}

VOID vap_detach_deferred(PVOID context, NDIS_HANDLE item) {
  ieee80211_vap* vap = (ieee80211_vap*)context;
  ieee80211_dprintf_nv(1, IEEE80211_MSG_ANY, nullptr, "%s: vap 0x%p, its last node reference is gone\n",
                       "ieee80211_vap_detach", (void*)vap);
  vap_detach_finish(vap);
  NdisFreeIoWorkItem(item);  // the vap is gone; the item was its own
}

}  // namespace

void ieee80211_vap_release(ieee80211_vap* vap) {
  if (InterlockedDecrement(&vap->iv_refs) != 0) return;
  // Only detach gives up the vap's own reference, so this is the end of a detach that found references left.
  // The holder may be anywhere (a transmit completion at dispatch level, a timer): the rest runs on its own.
  if (vap->iv_detach_item != nullptr)
    NdisQueueIoWorkItem(vap->iv_detach_item, vap_detach_deferred, vap);
  else
    KeSetEvent(&vap->iv_released, 0, FALSE);  // the last thing touched: detach may free the record now
}

void ieee80211_vap_detach(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  // From here this detach ends the vap: the vap state machine no longer frees it when its last node goes.
  InterlockedExchange(&vap->iv_state_info.iv_detaching, 1);
  // A vap still in the radio's list would be reached by every later iteration after it is freed.
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  const bool listed = (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_DELETED) == 0;
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  if (listed) wlan_vap_delete(vap);
  // What the vap itself still holds (a bss node a deferred delete left, its nodes in the table) goes now; the
  // references other threads hold (an iteration's bss node, a lookup's node, a frame in flight) keep the vap's
  // modules and record until the last of them is dropped.
  ieee80211_vap_release_bss_node(vap);
  // The work item is taken while the vap's own reference still keeps any release from needing it.
  NDIS_HANDLE item = nullptr;
  if (ReadAcquire(&vap->iv_refs) > 1)
    item = NdisAllocateIoWorkItem(ic->ic_osdev != nullptr ? ic->ic_osdev->NdisHandle : nullptr);
  vap->iv_detach_item = item;
  if (InterlockedDecrement(&vap->iv_refs) != 0) {
    ieee80211_dprintf_nv(1, IEEE80211_MSG_ANY, nullptr, "%s: vap 0x%p waits for node references\n",
                         "ieee80211_vap_detach", (void*)vap);
    if (item != nullptr) return;  // finished by the last release; the vap may be gone already
    ieee80211_wait_event_any_irql(&vap->iv_released);
  }
  if (item != nullptr) NdisFreeIoWorkItem(item);
  vap_detach_finish(vap);
}

// ----- Reset and stop ----------------------------------------------------------------------------------------------
int ieee80211_vap_reset(ieee80211_vap* vap, const ieee80211_reset_request* req) {
  ieee80211_radio* ic = vap->iv_ic;
  wlan_mlme_cancel(vap);
  NdisAcquireSpinLock(&vap->iv_vdev_lock);
  ieee80211_reset_bss(vap);
  NdisReleaseSpinLock(&vap->iv_vdev_lock);
  ieee80211_aplist_config_reset(vap);
  ieee80211_rsn_reset(vap);
  RtlZeroMemory(vap->iv_rx_stats, sizeof(vap->iv_rx_stats));
  if (req->flags & IEEE80211_RESET_PHY_STATS) {
    RtlZeroMemory(ic->ic_phy_stats, sizeof(ic->ic_phy_stats));
    if (ic->ic_reset_phy_stats != nullptr) ic->ic_reset_phy_stats(ic, 0, sizeof(ic->ic_phy_stats));
  }
  vap->iv_des_modes = IEEE80211_MODE_BIT(IEEE80211_MODE_AUTO);
  vap->iv_reset_word = 0;
  RtlZeroMemory(vap->iv_des_ssid, sizeof(vap->iv_des_ssid));
  if (req->flags & IEEE80211_RESET_MODE_REG) {
    if (req->type != IEEE80211_RESET_TYPE_VAP) {
      ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "invalid reset request\n");
    } else {
      if (req->flags & IEEE80211_RESET_MACADDR) ieee80211_regdmn_reset(ic);
      if (req->flags & IEEE80211_RESET_PHYMODE) {
        vap->iv_des_mode = req->mode;
        ieee80211_set_current_mode(ic, req->mode, ic->ic_opmode);
        if (req->mode < IEEE80211_MODE_NONE && ieee80211_chan_is_real(vap->iv_des_chan[req->mode]))
          ieee80211_set_channel(ic, vap->iv_des_chan[req->mode]);
      }
      vap->iv_bsschan = ic->ic_curchan;
    }
  }
  vap->iv_obsschan = nullptr;
  return 0;
}

int wlan_vap_stop_all(ieee80211_vap* vap, const ieee80211_reset_request* req) {
  ieee80211_radio* ic = vap->iv_ic;
  static const UCHAR kZero[IEEE80211_ADDR_LEN] = {};
  if ((req->flags & IEEE80211_RESET_MACADDR) && !RtlEqualMemory(req->macaddr, kZero, IEEE80211_ADDR_LEN) &&
      !RtlEqualMemory(req->macaddr, ic->ic_myaddr, IEEE80211_ADDR_LEN)) {
    RtlCopyMemory(ic->ic_myaddr, req->macaddr, IEEE80211_ADDR_LEN);
    if (ic->ic_vap_stop_all_macaddr != nullptr) ic->ic_vap_stop_all_macaddr(ic, req->macaddr);
    RtlCopyMemory(vap->iv_myaddr, req->macaddr, IEEE80211_ADDR_LEN);
  }
  if (req->type == IEEE80211_RESET_TYPE_VAP)
    stop_and_reset((void*)req, vap);
  else if (req->type == IEEE80211_RESET_TYPE_ALL)
    wlan_iterate_vap_list(ic, stop_and_reset, (void*)req);
  if (ic->ic_vap_stop_all != nullptr) ic->ic_vap_stop_all(ic);
  return 0;
}

// ----- Iteration and names ---------------------------------------------------------------------------------------
ULONG wlan_iterate_vap_list(ieee80211_radio* ic, ieee80211_vap_iter_fn callback, void* arg) {
  ieee80211_node* nodes[IEEE80211_MAX_ITER_VAPS];
  ULONG count = 0;
  bool overflow = false;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  for (ieee80211_vap* vap = ic->ic_vap_list.tqh_first; vap != nullptr; vap = vap->iv_next) {
    if (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_DELETED) continue;
    if (count == IEEE80211_MAX_ITER_VAPS) {
      overflow = true;
      break;
    }
    // Only through the node table's lock: a bss node replaced or released meanwhile is never referenced again.
    nodes[count++] = ieee80211_ref_bss_node(vap);
  }
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  if (overflow) ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "Max Vap count reached ");
  for (ULONG i = 0; i < count; ++i) {
    if (nodes[i] == nullptr) continue;
    callback(arg, nodes[i]->ni_vap);
    ieee80211_free_node(nodes[i]);
  }
  return count;
}

bool wlan_find_vap_bss(ieee80211_radio* ic, ieee80211_vap_bss_pick_fn pick, void* arg, ieee80211_node** ref) {
  bool found = false;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  for (ieee80211_vap* vap = ic->ic_vap_list.tqh_first; vap != nullptr && !found; vap = vap->iv_next)
    found = ieee80211_bss_node_pick(vap, pick, arg, ref);
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  return found;
}

const char* ieee80211_opmode_name(ULONG opmode) {
  switch (opmode) {
    case IEEE80211_M_IBSS: return "IEEE80211_M_IBSS";
    case IEEE80211_M_STA: return "IEEE80211_M_STA";
    case IEEE80211_M_WDS: return "IEEE80211_M_WDS";
    case IEEE80211_M_AHDEMO: return "IEEE80211_M_AHDEMO";
    case IEEE80211_M_HOSTAP: return "IEEE80211_M_HOSTAP";
    case IEEE80211_M_MONITOR: return "IEEE80211_M_MONITOR";
    case IEEE80211_M_BTAMP: return "IEEE80211_M_BTAMP";
    case IEEE80211_M_ANY: return "IEEE80211_M_ANY";
    default: return "Unknown ieee80211_opmode";
  }
}

int ieee80211_vap_ready_is_set(ieee80211_vap* vap) {
  return (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) != 0;
}
