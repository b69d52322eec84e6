// Link events of the firmware: roaming triggers, the multi-channel scheduler's request to change an access point's
// beacon interval, and the LTE frequency-avoidance report, which becomes a channel-safety pass over the adapter's
// ports on the work-item thread.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/port_view.h"
#include "core/tracked_memory.h"
#include "offload/ol_log.h"
#include "offload/ol_radio.h"
#include "offload/ol_vap.h"
#include "umac/core/channel.h"
#include "umac/mgmt/mlme_api.h"

namespace {

constexpr ULONG kNoBuffer = 0x3FFFFF66u;

ULONG FixedWord(const wmitlv_param_entry* params, ULONG index) {
  ULONG v = 0;
  std::memcpy(&v, (const UCHAR*)params[0].data + 4 * index, 4);
  return v;
}

// Rows 1..39 of the channel table: 2.4-GHz channels 1..14 and the 5-GHz channels the report can name.
struct FreqRow {
  ULONG freq;
  UCHAR chan;
};
constexpr FreqRow kFreqTable[40] = {
    {0, 0},       {2412, 1},    {2417, 2},    {2422, 3},    {2427, 4},    {2432, 5},    {2437, 6},    {2442, 7},
    {2447, 8},    {2452, 9},    {2457, 10},   {2462, 11},   {2467, 12},   {2472, 13},   {2484, 14},   {5180, 36},
    {5200, 40},   {5220, 44},   {5240, 48},   {5260, 52},   {5280, 56},   {5300, 60},   {5320, 64},   {5500, 100},
    {5520, 104},  {5540, 108},  {5560, 112},  {5580, 116},  {5600, 120},  {5620, 124},  {5640, 128},  {5660, 132},
    {5680, 136},  {5700, 140},  {5720, 144},  {5745, 149},  {5765, 153},  {5785, 157},  {5805, 161},  {5825, 165},
};
constexpr UCHAR kPreferred[24] = {11, 6, 1, 2, 3, 4, 5, 7, 8, 9, 10, 36, 40, 44, 48, 52, 56, 60, 64, 149, 153, 157, 161, 165};

ULONG RowOf(ULONG freq) {
  for (ULONG i = 1; i < 40; i++)
    if (kFreqTable[i].freq == freq) return i;
  return 0;
}

bool Contains(const UCHAR* list, ULONG count, UCHAR chan) {
  for (ULONG i = 0; i < count; i++)
    if (list[i] == chan) return true;
  return false;
}

freq_avoid_ctxt* AllocReport(PADAPTER adapter) {
  auto* r = (freq_avoid_ctxt*)MpAllocateMemory(adapter->MiniportAdapterHandle, sizeof(freq_avoid_ctxt),
                                               OL_FREQ_AVOID_TAG, 16, __func__, __LINE__, 0);
  if (r != nullptr) std::memset(r, 0, sizeof(*r));
  return r;
}

VOID QueueReport(PADAPTER adapter, freq_avoid_ctxt* report, PMP_WORK_ITEM item) {
  MpWorkItemQueue(item, OlFreqaWorkItemRoutine, report, 0, 0, 0);
  OL_LOG("%s, freqAvoidWorkItem queued: 0x%x\n", "wmi_unified_freq_avoid_event_handler", (ULONG)(ULONG_PTR)item);
  (void)adapter;
}

struct UnsafeCall {
  const UCHAR* list;
  ULONG count;
  ULONG best;
};
void TellUnsafe(const ieee80211_misc_event_table* t, void* arg, void* context) {
  auto* c = (UnsafeCall*)context;
  if (t->misc_unsafe_channels != nullptr) t->misc_unsafe_channels(arg, c->list, c->count, c->best);
}
struct SwitchCall {
  ieee80211_channel* chan;
  ULONG mode;
};
void AskSwitch(const ieee80211_misc_event_table* t, void* arg, void* context) {
  auto* c = (SwitchCall*)context;
  if (t->misc_channel_switch != nullptr) t->misc_channel_switch(arg, c->chan, c->mode);
}

// Where an access point may be moved to at once: the move is an announced switch with no channel-availability
// check, so a channel that needs radar detection, is scanned passively or is out of use is no target.
bool AccessPointMayMoveTo(const ieee80211_channel* c) {
  return c != nullptr && !wlan_channel_is_dfs(c) && !wlan_channel_is_passive(c, 1) && !wlan_channel_is_legacy_5170(c) &&
         (c->ic_flags & IEEE80211_CHAN_DISALLOWED) == 0;
}

ULONG MoveMode(UCHAR chan) { return chan < 15 ? IEEE80211_MODE_11NG_HT20 : IEEE80211_MODE_11NA_HT20; }

// The best channel for an access point: the first preferred channel that is safe and that it may move to.
UCHAR BestAccessPointChannel(ieee80211_radio* ic, const freq_avoid_ctxt* r) {
  if (r->count == 0) return 0;
  for (UCHAR chan : kPreferred) {
    if (!Contains(r->unsafe_chans, r->count, chan) &&
        AccessPointMayMoveTo(ieee80211_find_dot11_channel(ic, chan, MoveMode(chan)))) {
      return chan;
    }
  }
  return 0;
}

// The channel-safety pass of an access point or group owner port.
VOID CheckAccessPoint(PADAPTER adapter, const MP_PORT_VIEW& v, const freq_avoid_ctxt* r) {
  const char* fn = "OlFreqaWorkItemRoutine";
  if (v.PortState != MP_PORT_STATE_OP) {
    OL_LOG("LCOEX: %s: AP is not in op state\n", fn);
    return;
  }
  ieee80211_vap* vap = v.Vap;
  if (vap == nullptr || vap->iv_bsschan == nullptr) return;
  ieee80211_radio* ic = vap->iv_ic;
  const UCHAR current = ieee80211_chan_is_real(vap->iv_bsschan) ? ol_cvn_freq_to_chan(ic, vap->iv_bsschan->ic_freq) : 0;
  if ((ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_FREQ_AVOID) == 0 || current == 0) return;
  if (!Contains(r->unsafe_chans, r->count, current)) {
    OL_LOG("LCOEX: %s: Current AP channel %d is safe.\n", "WlanLteIsCurrentChannelUnsafe", current);
    return;
  }
  OL_LOG("LCOEX: %s: Current AP channel %d is unsafe.\n", "WlanLteIsCurrentChannelUnsafe", current);
  const UCHAR best = BestAccessPointChannel(ic, r);
  OL_LOG("LCOEX: %s: Current AP Channel :%d, Best channel :%d \n", fn, current, best);
  if (best == 0 || best == current) return;
  const ULONG mode = MoveMode(best);
  ieee80211_channel* target = ieee80211_find_dot11_channel(ic, best, mode);
  if (target == nullptr) {
    OL_LOG("LCOEX: %s: cannot find target channel\n", fn);
    return;
  }
  const auto* g3 = (const MpConfigGroup3*)MpGetConfigGroup(adapter, 3);
  const ULONG disable_ecsa = g3 != nullptr ? g3->disableECSA : 0;
  const ULONG chanswitch = ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_CHANSWITCH;
  if (chanswitch == 0 && disable_ecsa == 0) {
    OL_LOG("LCOEX: %s: find target channel and switch to it\n", fn);
    SwitchCall call = {target, mode};
    ieee80211_vap_visit_misc_tables(vap, AskSwitch, &call);
  } else {
    OL_LOG("LCOEX: %s: chanswitch flag is 0x%x, disableECSA is 0x%x\n", fn, chanswitch, disable_ecsa);
  }
}

enum class MutexWait { Taken, EnteringD3, TimedOut };

// Waits for one of the adapter's mutexes in rounds, giving up once a D3 entry runs (it waits for this work item while
// it holds what the item waits for) or when the report has waited too long since `start` (ms of up-time).
MutexWait WaitInRounds(PADAPTER adapter, PKMUTEX mutex, LONGLONG start) {
  for (;;) {
    LARGE_INTEGER round;
    round.QuadPart = -(LONGLONG)OL_LTE_MUTEX_ROUND_MS * 10000;
    if (KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, &round) == STATUS_SUCCESS) return MutexWait::Taken;
    if (MpAdapterTestPowerFlags(adapter, MP_ADAPTER_PS_D3_ENTERING)) return MutexWait::EnteringD3;
    LARGE_INTEGER now;
    NdisGetSystemUpTimeEx(&now);
    if (now.QuadPart - start > (LONGLONG)OL_LTE_MUTEX_WAIT_MS) return MutexWait::TimedOut;
  }
}

}  // namespace

// ----- Roaming triggers -----------------------------------------------------------------------------------------------

int wmi_unified_roam_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  const char* fn = "wmi_unified_roam_event_handler";
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("%s: Invalid buffer pointer: %p\n", fn, (PVOID)params);
    OL_LOG("%s: Invalid buffer pointer\n", fn);
    return 1;
  }
  const ULONG vdev_id = FixedWord(params, 1), reason = FixedWord(params, 2);
  const LONG rssi = (LONG)FixedWord(params, 3);
  OL_LOG("%s: evt->vdev_id:%d, evt->reason:%d, evt->rssi:%d\n", fn, vdev_id, reason, rssi);
  // The notifications go into the 802.11 core: only a vap still one of the radio's vaps hears them, and it stays
  // whole while the handler runs.
  ol_vap_ref ref(scn, vdev_id, true);
  ieee80211_vap* vap = ref.vap();
  if (vap == nullptr) return 0;
  const bool sta = vap->iv_opmode == IEEE80211_M_STA;
  switch (reason) {
    case 1:
    case 4:
      if (!sta) {
        OL_LOG("Recieved Invalid WMI event in AP Mode\n");
        break;
      }
      OL_LOG(reason == 1 ? "WMI_ROAM_REASON_BETTER_AP\n" : "WMI_ROAM_REASON_SUITABLE_AP\n");
      vap->iv_roam_rssi = reason == 1 ? rssi : 0;
      ieee80211_mlme_sta_notify_better_ap(vap);
      break;
    case 2: {
      OL_LOG("WMI_ROAM_REASON_BMISS\n");
      const auto* g0 = (const MpConfigGroup0*)ol_cvn_config_group(scn, 0);
      if (g0 != nullptr && g0->ccxBmissFastRoam != 0) {
        ieee80211_mlme_sta_notify_better_ap(vap);
      } else {
        ieee80211_mlme_sta_bmiss_ind(vap);
      }
      break;
    }
    case 3:
      if (!sta) {
        OL_LOG("Recieved Invalid WMI event in AP Mode\n");
        break;
      }
      vap->iv_roam_rssi = rssi;
      OL_LOG("WMI_ROAM_REASON_LOW_RSSI average rssi is %d\n", rssi);
      ieee80211_mlme_sta_notify_beacon_rssi(vap);
      break;
    default:
      break;
  }
  return 0;
}

// ----- Multi-channel scheduler's beacon interval -----------------------------------------------------------------

int wmi_unified_vdev_mcc_bcn_intvl_change_req_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG,
                                                            PVOID) {
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("%s: Invalid buffer pointer: %p\n", "wmi_unified_vdev_mcc_bcn_intvl_change_req_event_handler",
           (PVOID)params);
    return 1;
  }
  const ULONG vdev_id = FixedWord(params, 1), interval = FixedWord(params, 2);
  OL_LOG("MCC Bcn Intvl Change EVENT for vap %d \n", vdev_id);
  // The templates are rebuilt by the 802.11 core: only for a vap still one of the radio's vaps.
  ol_vap_ref ref(scn, vdev_id, true);
  ieee80211_vap* vap = ref.vap();
  if (vap == nullptr) {
    OL_LOG("VAP entry not found for vdev id %d\n", vdev_id);
    return 0;
  }
  if (vap->iv_opmode != IEEE80211_M_HOSTAP && vap->iv_opmode != IEEE80211_M_P2P_GO) {
    OL_LOG("Not a valid operation mode(%d) for MCC beacon interval change for vap %d\n", vap->iv_opmode, vdev_id);
  } else if (ieee80211_node* bss = ieee80211_ref_bss_node(vap); bss == nullptr) {
    OL_LOG("Node information not found for vap %d\n", vdev_id);
  } else {
    OL_LOG("%s: event->new_bcn_intvl: %d \n", "wmi_unified_vdev_mcc_bcn_intvl_change_req_event_handler", interval);
    bss->ni_intval = (USHORT)interval;
    vap->iv_bcn_intvl_changed = 1;
    ieee80211_beacon_template_update(bss);
    ieee80211_prb_rsp_template_update(bss);
    ieee80211_free_node(bss);
  }
  return 0;
}

// ----- Frequency avoidance -----------------------------------------------------------------------------------------

UCHAR ol_freq_avoid_best_channel(const UCHAR* unsafe, ULONG count) {
  if (count == 0) return 0;
  for (UCHAR chan : kPreferred)
    if (!Contains(unsafe, count, chan)) return chan;
  return 0;
}

int wmi_unified_freq_avoid_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  const char* fn = "wmi_unified_freq_avoid_event_handler";
  PADAPTER adapter = scn->sc_osdev != nullptr ? scn->sc_osdev->Adapter : nullptr;
  if (params == nullptr || params[0].data == nullptr || adapter == nullptr) return 0;
  UCHAR list[OL_FREQ_AVOID_MAX_CHANS] = {};
  ULONG count = 0;
  // The ranges the array holds, whatever the fixed part claims.
  const ULONG ranges = params[1].data != nullptr ? params[1].count : 0;
  for (ULONG k = 0; k < ranges && count < OL_FREQ_AVOID_MAX_CHANS; k++) {
    ULONG start = 0, end = 0;
    const UCHAR* range = (const UCHAR*)params[1].data + 12 * k;
    std::memcpy(&start, range + 4, 4);
    std::memcpy(&end, range + 8, 4);
    const ULONG a = RowOf(start), b = RowOf(end);
    OL_LOG("LCOEX: %s: avoid range %d:[%d,%d],index range[%d,%d]->[%d,%d]\n", fn, k, start, end, a, b,
           kFreqTable[a].chan, kFreqTable[b].chan);
    if (a == 0 || b == 0) {
      OL_LOG("LCOEX: %s: invalid start or end freq\n", fn);
      continue;
    }
    for (ULONG row = a; row <= b && count < OL_FREQ_AVOID_MAX_CHANS; row++) {
      const UCHAR chan = kFreqTable[row].chan;
      if (Contains(list, count, chan)) {
        OL_LOG("LCOEX: %s: channel %d is duplicated\n", fn, chan);
        continue;
      }
      list[count++] = chan;
    }
  }
  OL_LOG("LCOEX: %s: unsafe_chan_count is %d previous %d\n", fn, count, adapter->UnsafeChanCount);
  if (count == 0 && adapter->UnsafeChanCount == 0) return 0;
  adapter->UnsafeChanCount = (UCHAR)count;
  PMP_WORK_ITEM item = MpWorkItemAlloc(adapter->MiniportAdapterHandle);
  if (item == nullptr) return (int)kNoBuffer;
  freq_avoid_ctxt* report = AllocReport(adapter);
  if (report == nullptr) {
    MpWorkItemFree(item);
    return (int)kNoBuffer;
  }
  report->adapter = adapter;
  std::memcpy(report->unsafe_chans, list, count);
  report->count = (UCHAR)count;
  QueueReport(adapter, report, item);
  return 0;
}

VOID OlFreqaWorkItemRoutine(PVOID context, PMP_WORK_ITEM item) {
  const char* fn = "OlFreqaWorkItemRoutine";
  auto* report = (freq_avoid_ctxt*)context;
  PADAPTER adapter = report->adapter;
  LARGE_INTEGER start;
  NdisGetSystemUpTimeEx(&start);
  // The walk reaches the ports' vaps and the Wi-Fi Direct device's engine, which a D3 with the power cut, a change
  // of a port's mode and a port's delete free while they hold the port-configuration mutex (and not always the port
  // mutex): that mutex is taken first, in the order they take the two.
  MutexWait wait = WaitInRounds(adapter, &adapter->PortConfigMutex, start.QuadPart);
  if (wait == MutexWait::Taken) {
    wait = WaitInRounds(adapter, &adapter->PortMutex, start.QuadPart);
    if (wait != MutexWait::Taken) KeReleaseMutex(&adapter->PortConfigMutex, FALSE);
  }
  if (wait == MutexWait::EnteringD3) {
    // The report waits for the return to full power; a newer one replaces it.
    NdisAcquireSpinLock(&adapter->FreqAvoidLock);
    if (adapter->FreqAvoidSaved != nullptr) {
      OL_LOG("%s, free last freq_avoid_ctxt: 0x%x\n", fn, (ULONG)(ULONG_PTR)adapter->FreqAvoidSaved);
      MpFreeMemory(adapter->FreqAvoidSaved);
      adapter->FreqAvoidSaved = nullptr;
    }
    freq_avoid_ctxt* copy = AllocReport(adapter);
    if (copy != nullptr) {
      *copy = *report;
      adapter->FreqAvoidSaved = copy;
      adapter->FreqAvoidPending = 1;
      OL_LOG("LCOEX: %s, Is entering D3. alloc freq_avoid_ctxt:0x%x\n", fn, (ULONG)(ULONG_PTR)copy);
    } else {
      OL_LOG("%s, mem alloc fail!\n", fn);
      adapter->FreqAvoidPending = 0;
    }
    NdisReleaseSpinLock(&adapter->FreqAvoidLock);
    OL_LOG("LCOEX: %s didn't get mutex, discard current received info.\n", fn);
  } else if (wait == MutexWait::TimedOut) {
    OL_LOG("LCOEX: %s wait mutex time out\n", fn);
    OL_LOG("LCOEX: %s didn't get mutex, discard current received info.\n", fn);
  }
  const bool held = wait == MutexWait::Taken;
  if (held) {
    OL_LOG("LCOEX: %s, got mutex.\n", fn);
    const UCHAR best = ol_freq_avoid_best_channel(report->unsafe_chans, report->count);
    for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
      struct _MP_PORT* port = adapter->PortList[i];
      MP_PORT_VIEW v;
      if (!MpPortView(port, &v)) break;
      if (v.PortType == MP_PORT_TYPE_AP || v.PortType == MP_PORT_TYPE_P2P_GO || v.PortType == MP_PORT_TYPE_SAP) {
        if (report->count != 0) CheckAccessPoint(adapter, v, report);
      } else if (v.PortType == MP_PORT_TYPE_WFD_DEVICE) {
        if (v.Vap != nullptr) {
          OL_LOG("LCOEX: %s: update lte best channel:%d and unsafe channel to p2p module\n", fn, best);
          UnsafeCall call = {report->unsafe_chans, report->count, best};
          ieee80211_vap_visit_misc_tables(v.Vap, TellUnsafe, &call);
        } else {
          OL_LOG("LCOEX: %s: vap has been deleted when update lte best channel:%d and unsafe channel to p2p module\n",
                 fn, best);
        }
      }
    }
  }
  OL_LOG("%s, free freq_avoid_workitem : 0x%x\n", fn, (ULONG)(ULONG_PTR)item);
  MpFreeMemory(report);
  MpWorkItemFree(item);
  if (held) {
    OL_LOG("LCOEX: %s, release mutex.\n", fn);
    KeReleaseMutex(&adapter->PortMutex, FALSE);
    KeReleaseMutex(&adapter->PortConfigMutex, FALSE);
  }
}

VOID start_freq_avoid_workitem(PADAPTER adapter) {
  PMP_WORK_ITEM item = MpWorkItemAlloc(adapter->MiniportAdapterHandle);
  if (item == nullptr) return;
  NdisAcquireSpinLock(&adapter->FreqAvoidLock);
  auto* saved = (freq_avoid_ctxt*)adapter->FreqAvoidSaved;
  adapter->FreqAvoidSaved = nullptr;
  adapter->FreqAvoidPending = 0;
  NdisReleaseSpinLock(&adapter->FreqAvoidLock);
  if (saved == nullptr) {
    MpWorkItemFree(item);
    return;
  }
  MpWorkItemQueue(item, OlFreqaWorkItemRoutine, saved, 0, 0, 0);
  OL_LOG("%s, freqAvoidWorkItem queued: 0x%x\n", "start_freq_avoid_workitem", (ULONG)(ULONG_PTR)item);
}
