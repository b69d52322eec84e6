// The LTE coexistence client.
#include "diag/lte_coex.h"

#include <cstring>

#include "core/log.h"
#include "core/os_services.h"
#include "core/tracked_memory.h"
#include "ports/port_services.h"
#include "umac/core/channel.h"

#define LCOEX_LOG(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)

const GUID GUID_DEVINTERFACE_OXBR = {0xFDAE87E4, 0xEB5F, 0x48A9, {0xAC, 0xF8, 0x73, 0x5C, 0x9C, 0x8D, 0xBD, 0x2E}};

namespace {

const UCHAR kPreference[24] = {36, 40, 44, 48, 52, 56, 60, 64, 149, 153, 157, 161, 165, 11, 6, 1, 2, 3, 4, 5, 7, 8, 9, 10};

// The messages of the three channel movers.
struct Mover {
  PCSTR name;
  PCSTR best;
  PCSTR unsafe;
  PCSTR not_started;
  PCSTR stopping, stopped, starting, started, stuck;
};
const Mover kLte = {"WlanLteCoexInterfaceChangeChannel",
                    "LCOEX: %s: Best Channel Number to start AP : %d\n",
                    "LCOEX: %s: Current AP Channel :%d, Best channel :%d \n",
                    "LCOEX: %s: No Need to restart the AP.Current AP state : %d \n",
                    "LCOEX: %s: Stopping AP \n",
                    "LCOEX: %s: Stopped AP \n",
                    "LCOEX: %s: Starting AP \n",
                    "LCOEX: %s: Started AP \n",
                    "LCOEX: %s: AP Start Stuck...Invetsigate\n"};
const Mover kTds = {"WlanTdsCdmaInterfaceChangeChannel",
                    "LCOEX: %s: Best Tdscdma Channel Number to start AP : %d\n",
                    "LCOEX: %s: Tdscdma Current AP Channel :%d, Best channel :%d \n",
                    "LCOEX: %s: Tdscdma No Need to restart the AP.Current AP state : %d \n",
                    "LCOEX: %s: Tdscdma Stopping AP \n",
                    "LCOEX: %s: Tdscdma Stopped AP \n",
                    "LCOEX: %s: Tdscdma Starting AP \n",
                    "LCOEX: %s: Tdscdma Started AP \n",
                    "LCOEX: %s: Tdscdma AP Start Stuck...Invetsigate\n"};
const Mover kGsm = {"WlanGsmInterfaceChangeChannel",
                    "LCOEX: %s: Best Channel Number to start AP : %d\n",
                    "LCOEX: %s: Current AP Channel :%d, Best channel :%d \n",
                    "LCOEX: %s: Gsm No Need to restart the AP.Current AP state : %d \n",
                    "LCOEX: %s: Gsm Stopping AP \n",
                    "LCOEX: %s: Gsm Stopped AP \n",
                    "LCOEX: %s: Gsm Starting AP \n",
                    "LCOEX: %s: Gsm Started AP \n",
                    "LCOEX: %s: Gsm AP Start Stuck...Invetsigate\n"};

bool ApLike(ULONG type) { return type == EXTAP_PORT || type == WFDGO_PORT || type == EXTAP2_PORT; }
bool StaLike(ULONG type) { return type == EXTSTA_PORT || type == WFDCLIENT_PORT || type == EXTSTA2_PORT; }

// The access point's state (an access-point-like port's).
LONG ApState(PMP_PORT port) { return ReadAcquire(&MP_GET_AP(port)->ApState); }

PMP_PORT Slot(PADAPTER a, ULONG i) { return reinterpret_cast<PMP_PORT>(MpAdapterPort(a, i)); }

VOID SleepMs(ULONG ms) { NdisMSleep(ms * 1000); }

bool InRange(ULONG f, ULONG lo, ULONG hi) { return f >= lo && f <= hi; }

ULONG CurrentChannel(PWLAN_OXBR_INTERAFCE_CONTEXT ctx, ieee80211_vap* vap) {
  ieee80211_channel* c = vap != nullptr ? wlan_get_bss_channel(vap) : nullptr;
  if (!ieee80211_chan_is_real(c)) return 0;
  return ol_cvn_freq_to_chan(ctx->scn != nullptr ? &ctx->scn->radio : nullptr, c->ic_freq);
}

// Takes one of the adapter's mutexes for the report's work item, in rounds of 100 ms. A D3 entry waits for the
// work items while it holds what the item may wait for: the item gives up once one runs, as after a long wait.
bool TakeUnlessEnteringD3(PADAPTER a, PKMUTEX mutex) {
  for (ULONG waited = 0;;) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -100LL * 10000;
    if (KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) return true;
    waited += 100;
    if (MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_D3_ENTERING)) {
      LCOEX_LOG("LCOEX: Is entering D3\n");
      return false;
    }
    if (waited >= OXBR_MUTEX_WAIT_MS) {
      LCOEX_LOG("LCOEX: wait mutex time out\n");
      return false;
    }
  }
}

// The port mutex, held for one step of a move: the platform's STOP_AP holds it from its first step to the taking
// back of the move, so each step of the client either runs wholly before that stop or sees the move taken back.
class PortStep {
 public:
  explicit PortStep(PMP_PORT port) : port_(port) {
    KeWaitForSingleObject(&port_->PortMutex, Executive, KernelMode, FALSE, nullptr);
  }
  ~PortStep() { KeReleaseMutex(&port_->PortMutex, FALSE); }
  PortStep(const PortStep&) = delete;
  PortStep& operator=(const PortStep&) = delete;

 private:
  PMP_PORT port_;
};

// The adapter's port mutex, which the report's work item holds, let go for one wait of a move so that the other
// ports' requests are not held up for seconds. The port may be taken out of the list meanwhile (its end needs that
// mutex): once it is held again the port is used only if its slot still holds it. A port made afresh in the same
// slot may sit at the same address: only an access point's record is read as one (a smaller record of another kind
// would be read past its end), and a fresh access point carries no claim of this move, so the move leaves it alone.
bool WaitOutsidePortList(PADAPTER a, ULONG slot, PMP_PORT port, ULONG ms) {
  KeReleaseMutex(&a->PortMutex, FALSE);
  SleepMs(ms);
  KeWaitForSingleObject(&a->PortMutex, Executive, KernelMode, FALSE, nullptr);
  return Slot(a, slot) == port && MpPortIsAccessPoint(port);
}

// Stops the access point in the slot, moves it to the channel and starts it again, watching it come up. Called with
// the adapter's port mutex held, as the report's work item holds it.
VOID RestartAp(PADAPTER a, ULONG slot, PMP_PORT port, ULONG channel, ULONG phymode, const Mover& m) {
  // The move is this client's only while the platform neither starts nor stops the access point itself: a start
  // or stop task of the platform takes it back, and the access point is then left as the platform put it.
  volatile LONG* claim = &MP_GET_AP(port)->CoexMoveClaim;
  auto ours = [&]() {
    // A removal waits for this work item before it reaches the ports: the status is set first.
    if (MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED)) {
      LCOEX_LOG("LCOEX: %s: the device was removed meanwhile, not restarted\n", m.name);
      InterlockedExchange(claim, 0);
      return false;
    }
    if (InterlockedCompareExchange(claim, 1, 1) == 1) return true;
    LCOEX_LOG("LCOEX: %s: the platform started or stopped the AP meanwhile, not restarted\n", m.name);
    return false;
  };
  {
    PortStep step(port);
    LONG state = ApState(port);
    if (state != AP_STATE_STARTED) {
      LCOEX_LOG(m.not_started, m.name, state);
      return;
    }
    Ap11StopAp(port);
    // Claimed after the stop: any other stop of the access point takes a move back.
    InterlockedExchange(claim, 1);
    LCOEX_LOG(m.stopping, m.name);
    LCOEX_LOG(m.stopped, m.name);
  }
  if (!WaitOutsidePortList(a, slot, port, 1000)) {
    LCOEX_LOG("LCOEX: %s: the port went meanwhile\n", m.name);
    return;
  }
  {
    PortStep step(port);
    if (!ours()) return;
    // The vap is read under the mutex: the one of the move's first step may have gone with the power meanwhile.
    ieee80211_vap* vap = port->Vap;
    if (vap == nullptr || wlan_set_desired_phymode(vap, phymode) != STATUS_SUCCESS) {
      LCOEX_LOG("LCOEX: %s: set phymode failed\n", m.name);
      InterlockedExchange(claim, 0);
      return;
    }
    if (wlan_set_channel(vap, channel) != STATUS_SUCCESS) {
      LCOEX_LOG("LCOEX: %s: set channel failed\n", m.name);
      InterlockedExchange(claim, 0);
      return;
    }
    vap->iv_chwidth = 0;
    LCOEX_LOG(m.starting, m.name);
    Ap11StartAp(port);
  }
  ULONG waited = 0;
  bool retried = false;
  for (;;) {
    if (!WaitOutsidePortList(a, slot, port, 200)) {
      LCOEX_LOG("LCOEX: %s: the port went meanwhile\n", m.name);
      return;
    }
    waited += 200;
    PortStep step(port);
    const LONG state = ApState(port);
    if (state == AP_STATE_STARTED) {
      LCOEX_LOG(m.started, m.name);
      break;
    }
    if (state == AP_STATE_STOPPED && !retried) {
      if (!ours()) return;
      LCOEX_LOG("LCOEX: %s: Some Problem with previous start. Re Starting AP \n", m.name);
      Ap11StartAp(port);
      retried = true;
      waited = 0;
      continue;
    }
    if (state == AP_STATE_STOPPED || waited >= OXBR_AP_RESTART_WAIT_MS) {
      if (!ours()) return;
      // The access point did not come up on the new channel: it is left stopped, not half started, and the
      // platform hears that it stopped (it may start it again).
      LCOEX_LOG(m.stuck, m.name);
      Ap11StopAp(port);
      ApIndicateStopAp(port, OXBR_AP_STOPPED_REASON);
      break;
    }
  }
  InterlockedExchange(claim, 0);
}

// Tells the Wi-Fi Direct device port's engine the unsafe channels and the best one. The engine goes with a D3, a
// change of the port's mode or the port's delete, which all hold the port-configuration mutex and take the adapter's
// port mutex after it: the engine is used only with the configuration mutex held, taken with the port list let go
// (the order stays), and the port is looked up again under it. The adapter's close frees its ports without that
// mutex, after their uses: the port is used with a use of it taken. Called, and returns, with the port list held.
VOID TellDevicePort(PADAPTER a, const UCHAR* list, ULONG n, ULONG best, const Mover& m) {
  KeReleaseMutex(&a->PortMutex, FALSE);
  const bool told = TakeUnlessEnteringD3(a, &a->PortConfigMutex);
  if (told) {
    MpPortUse device(a, Port11ReferencePortByType(a, WFDDEV_PORT));
    if (device.get() != nullptr) P2pWfdSetDisallowedChannels(device.get(), list, n, (UCHAR)best, FALSE);
    KeReleaseMutex(&a->PortConfigMutex, FALSE);
  }
  KeWaitForSingleObject(&a->PortMutex, Executive, KernelMode, FALSE, nullptr);
  if (!told) {
    // The engine may be going with a D3's power: the port keeps the list, and the engine made after D0 gets it.
    // The port list, held again, keeps the port's suspension away, and the D3 waits for this work item before the
    // return to D0 resumes the port.
    LCOEX_LOG("LCOEX: %s: the Wi-Fi Direct device port was not told the unsafe channels\n", m.name);
    MpPortUse device(a, Port11ReferencePortByType(a, WFDDEV_PORT));
    if (device.get() != nullptr) P2pWfdKeepUnsafeChannels(device.get(), list, n, (UCHAR)best);
  }
}

// Moves every access point in operation whose channel `unsafe` finds unsafe (it says why) to the best channel, and
// tells the Wi-Fi Direct device port the unsafe channels and the best one.
template <typename Unsafe>
VOID MovePorts(PWLAN_OXBR_INTERAFCE_CONTEXT ctx, ULONG best, const UCHAR* list, ULONG n, const Mover& m,
               Unsafe unsafe) {
  bool device = false;
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    PMP_PORT p = Slot(ctx->adapter, i);
    // A deleted port leaves its slot empty; the ports after it still count.
    if (p == nullptr) continue;
    const ULONG type = p->PortType;
    if (ApLike(type)) {
      if (Port11GetState(p) != MP_PORT_STATE_OP) {
        LCOEX_LOG("LCOEX: %s: AP is not in op state\n", m.name);
        continue;
      }
      ULONG cur = CurrentChannel(ctx, p->Vap);
      if (!unsafe(cur)) continue;
      if (best != 0 && best != cur) {
        LCOEX_LOG(m.unsafe, m.name, cur, best);
        RestartAp(ctx->adapter, i, p, best, best < 15 ? 8 : 7, m);
      }
    } else if (type == WFDDEV_PORT) {
      device = true;
    }
  }
  if (device) TellDevicePort(ctx->adapter, list, n, best, m);
}

VOID WlanLteCoexInterfaceChangeChannel(PWLAN_OXBR_INTERAFCE_CONTEXT ctx, ULONG band, ULONG subband) {
  PADAPTER a = ctx->adapter;
  const MP_COEX_CHANNEL_DATA& data = a->CoexChannelData;
  USHORT bitmap = 0;
  if (band == 40) {
    if (subband > 2) {
      LCOEX_LOG(" LCOEX: Invalid Subband in LTE40\n");
    } else {
      bitmap = data.LteBitmap[subband];
    }
  } else if (band == 41 || band == 7) {
    bitmap = data.LteBitmap[3];
  } else {
    LCOEX_LOG(" LCOEX: There is no conflicting channel \n");
  }
  if (bitmap == 0) {
    LCOEX_LOG("LCOEX: %s: channelListoverridebmp == 0 \n", kLte.name);
    return;
  }
  // The least-populated safe channel of the first port's scan table; 12 to 14 are never chosen.
  UCHAR counts[14] = {};
  PMP_PORT first = Slot(a, 0);
  if (first != nullptr && first->Vap != nullptr) {
    ieee80211_scan_table_count_per_channel(wlan_get_scan_table(first->Vap), counts, 14);
  } else {
    LCOEX_LOG("LCOEX: %s: default sta port is NULL\n", kLte.name);
  }
  for (ULONG c = 1; c <= 14; c++) {
    if ((bitmap & (1u << (c - 1))) != 0 || c >= 12) counts[c - 1] = 255;
  }
  LCOEX_LOG("LCOEX: %s: counts %d %d %d %d %d %d %d %d %d %d %d %d %d %d\n", kLte.name, counts[0], counts[1], counts[2],
            counts[3], counts[4], counts[5], counts[6], counts[7], counts[8], counts[9], counts[10], counts[11],
            counts[12], counts[13]);
  // Only a safe channel below 12 is a choice: with none left there is nowhere better to go (best stays 0), rather
  // than onto a channel that was ruled out.
  ULONG best = 0, lowest = 0x100;
  for (ULONG c = 1; c <= 11; c++) {
    if ((bitmap & (1u << (c - 1))) == 0 && counts[c - 1] <= lowest) {
      lowest = counts[c - 1];
      best = c;
    }
  }
  ctx->bestChannel[0] = (UCHAR)best;
  LCOEX_LOG(kLte.best, kLte.name, best);
  UCHAR list[14];
  ULONG n = 0;
  for (ULONG c = 1; c <= 14; c++) {
    if (bitmap & (1u << (c - 1))) list[n++] = (UCHAR)c;
  }
  MovePorts(ctx, best, list, n, kLte, [&](ULONG cur) {
    if (cur < 1 || cur > 14) return false;
    if ((bitmap & (1u << (cur - 1))) == 0) {
      LCOEX_LOG("LCOEX : %s : Current AP channel %d is safe.\n", kLte.name, cur);
      return false;
    }
    LCOEX_LOG("LCOEX : %s : Current AP channel %d is unsafe.\n", kLte.name, cur);
    return true;
  });
}

// The TD-SCDMA and GSM movers, which differ only in their list, their slot and their messages.
VOID ListChangeChannel(PWLAN_OXBR_INTERAFCE_CONTEXT ctx, const MP_COEX_CHANNEL_LIST& band_list, ULONG slot,
                       const Mover& m, bool gsm) {
  PADAPTER a = ctx->adapter;
  UCHAR list[MP_COEX_LIST_SIZE];
  ULONG n = band_list.Count <= MP_COEX_LIST_SIZE ? band_list.Count : MP_COEX_LIST_SIZE;
  std::memcpy(list, band_list.Channels, n);
  auto listed = [&](ULONG c) {
    for (ULONG i = 0; i < n; i++) {
      if (list[i] == c) return true;
    }
    return false;
  };
  PMP_PORT wfd = nullptr;
  for (ULONG i = 0; i < MP_MAX_PORTS && wfd == nullptr; i++) {
    PMP_PORT p = Slot(a, i);
    if (p != nullptr && p->PortType == WFDDEV_PORT) wfd = p;
  }
  ULONG best = 0;
  if (n == 0) {
    best = kPreference[0];
  } else {
    // With a device port, a channel counts only when its engine's P2P channel list holds it; an engine that is gone
    // or being changed holds none.
    ieee80211_p2p_prot* prot = wfd != nullptr ? P2pWfdTryDeviceEngine(a) : nullptr;
    for (UCHAR c : kPreference) {
      if (!listed(c) && (wfd == nullptr || (prot != nullptr && wlan_p2p_prot_chan_in_chanlist(prot, c) != 0))) {
        best = c;
        break;
      }
    }
    if (prot != nullptr) P2pWfdReleaseDeviceEngine(a);
  }
  ctx->bestChannel[slot] = (UCHAR)best;
  LCOEX_LOG(m.best, m.name, best);
  MovePorts(ctx, best, list, n, m, [&](ULONG cur) {
    if (!listed(cur)) {
      if (gsm) LCOEX_LOG("LCOEX: %s: not unsafe channel so no need to change channel\n", m.name);
      return false;
    }
    if (!gsm) LCOEX_LOG("LCOEX : %s : Current AP channel %d is unsafe.\n", m.name, cur);
    return true;
  });
}

VOID WlanEnterCxThermalMitigation(PWLAN_OXBR_INTERAFCE_CONTEXT ctx) {
  PADAPTER a = ctx->adapter;
  KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
  MpAdapterSetStatus(a, MP_ADAPTER_THERMAL_RADIO_OFF);
  if (MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF)) {
    KeReleaseMutex(&a->AdapterMutex, FALSE);
    LCOEX_LOG("LCOEX: %s: radio has been turned off\n", "WlanEnterCxThermalMitigation");
    return;
  }
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    PMP_PORT p = Slot(a, i);
    if (p == nullptr) continue;
    PKMUTEX m = &p->PortMutex;
    KeWaitForSingleObject(m, Executive, KernelMode, FALSE, nullptr);
    const ULONG type = p->PortType;
    if (StaLike(type) && Port11GetState(p) == MP_PORT_STATE_OP) {
      MpDisconnectRequest(p);
    } else if (ApLike(type)) {
      const LONG st = ApState(p);
      if (st == AP_STATE_STARTING || st == AP_STATE_STARTED) Ap11StopAp(p);
    }
    KeReleaseMutex(m, FALSE);
  }
  KeReleaseMutex(&a->AdapterMutex, FALSE);
}

// ----- Reads -----------------------------------------------------------------------------------------------------

VOID ReadCompletion(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS, PVOID);

VOID SendReadRequestToOxbr(PWLAN_OXBR_INTERAFCE_CONTEXT ctx) {
  const char* fn = "SendReadRequestToOxbr";
  WDFREQUEST req = nullptr;
  NTSTATUS s = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, ctx->coexMgrTarget, &req);
  if (!NT_SUCCESS(s)) {
    LCOEX_LOG("LCOEX: %s: WdfRequestCreate failed with status 0x%x \n", fn, s);
    return;
  }
  WDF_OBJECT_ATTRIBUTES attrs;
  WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
  attrs.ParentObject = (WDFOBJECT)req;
  WDFMEMORY mem = nullptr;
  PVOID buffer = nullptr;
  s = WdfMemoryCreate(&attrs, NonPagedPool, OXBR_POOL_TAG, OXBR_REPORT_SIZE, &mem, &buffer);
  if (!NT_SUCCESS(s)) {
    LCOEX_LOG("LCOEX: %s: WdfMemoryCreate failed with status 0x%x \n", fn, s);
    WdfObjectDelete((WDFOBJECT)req);
    return;
  }
  s = WdfIoTargetFormatRequestForRead(ctx->coexMgrTarget, req, mem, nullptr, nullptr);
  if (!NT_SUCCESS(s)) {
    LCOEX_LOG("LCOEX: %s: WdfIoTargetFormatRequestForRead failed with status 0x%x \n", fn, s);
    WdfObjectDelete((WDFOBJECT)req);
    return;
  }
  WdfRequestSetCompletionRoutine(req, ReadCompletion, ctx);
  __atomic_store_n(&ctx->readBuffer, (PUCHAR)buffer, __ATOMIC_RELEASE);
  __atomic_store_n(&ctx->currentRead, req, __ATOMIC_RELEASE);
  if (!WdfRequestSend(req, ctx->coexMgrTarget, nullptr)) {
    LCOEX_LOG("LCOEX: %s: WdfRequestSend failed with status 0x%x \n", fn, WdfRequestGetStatus(req));
    __atomic_store_n(&ctx->currentRead, (WDFREQUEST) nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&ctx->readBuffer, (PUCHAR) nullptr, __ATOMIC_RELEASE);
    WdfObjectDelete((WDFOBJECT)req);
  }
}

VOID WlanProcessReadInfoWorkItem(PVOID context, PMP_WORK_ITEM) {
  auto* ctx = (PWLAN_OXBR_INTERAFCE_CONTEXT)context;
  PADAPTER a = ctx->adapter;
  const bool held = TakeUnlessEnteringD3(a, &a->PortMutex);
  WDFREQUEST req = ctx->processRequest;
  if (!held) {
    LCOEX_LOG("LCOEX: didn't get mutex, discard current received info.\n");
  } else if (ctx->readBuffer != nullptr && MpDevicePowerState(a) != MP_DEVICE_POWER_D3 && req != nullptr &&
             NT_SUCCESS(WdfRequestGetStatus(req))) {
    // A report is taken only whole.
    if (WdfRequestGetInformation(req) == OXBR_REPORT_SIZE) {
      OXBR_COEX_REPORT report;
      std::memcpy(&report, ctx->readBuffer, sizeof(report));
      InterlockedExchange(&ctx->failedReads, 0);
      WlanProcessCoexReport(ctx, &report);
    } else {
      LCOEX_LOG("LCOEX: short report of %d bytes, discarded\n", (ULONG)WdfRequestGetInformation(req));
    }
  } else if (req != nullptr && !NT_SUCCESS(WdfRequestGetStatus(req))) {
    InterlockedIncrement(&ctx->failedReads);
  }
  if (req != nullptr && req == ctx->currentRead) {
    __atomic_store_n(&ctx->currentRead, (WDFREQUEST) nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&ctx->readBuffer, (PUCHAR) nullptr, __ATOMIC_RELEASE);
    WdfObjectDelete((WDFOBJECT)req);
  }
  ctx->processRequest = nullptr;
  LONG before = InterlockedDecrement(&ctx->processingCount) + 1;
  // A failed read is followed by the next one as a processed report is (the work item waits a little first).
  if (before == 1 && ctx->WlanOxbrWorkItem != nullptr) WdfWorkItemEnqueue(ctx->WlanOxbrWorkItem);
  if (held) {
    KeReleaseMutex(&a->PortMutex, FALSE);
    LCOEX_LOG("LCOEX: release mutex.\n");
  }
}

VOID ReadCompletion(WDFREQUEST req, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS, PVOID context) {
  auto* ctx = (PWLAN_OXBR_INTERAFCE_CONTEXT)context;
  LONG before = InterlockedIncrement(&ctx->processingCount) - 1;
  if (before == 0) {
    ctx->processRequest = req;
    MpWorkItemQueue(ctx->adapter->CoexWorkItem, WlanProcessReadInfoWorkItem, ctx, 0, 0, 0);
    return;
  }
  LCOEX_LOG("LCOEX: %s, workitem is to be terminated:%d\n", "WlanOxbrReadRequestCompletionRoutine", before);
  if (req == ctx->currentRead) {
    __atomic_store_n(&ctx->currentRead, (WDFREQUEST) nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&ctx->readBuffer, (PUCHAR) nullptr, __ATOMIC_RELEASE);
  }
  WdfObjectDelete((WDFOBJECT)req);
  InterlockedDecrement(&ctx->processingCount);
}

VOID WlanOxbrInterfaceEvtWorkItemProcessFunc(WDFWORKITEM item) {
  auto* copy = (PWLAN_OXBR_INTERAFCE_CONTEXT)WdfObjectGetContext((WDFOBJECT)item);
  PADAPTER a = copy != nullptr ? copy->adapter : nullptr;
  if (a == nullptr) return;
  ULONG waited = 0;
  while (ReadAcquire(&a->bWfdDeviceInitialized) == 0 && waited < OXBR_WFD_WAIT_MS) {
    SleepMs(100);
    waited += 100;
  }
  if (ReadAcquire(&a->bWfdDeviceInitialized) == 0) LCOEX_LOG("LCOEX: wait for bWfdDeviceInitialized time out\n");
  auto* ctx = (PWLAN_OXBR_INTERAFCE_CONTEXT)a->pAdapterOxbrContext;
  if (ctx == nullptr || ctx->coexMgrTarget == nullptr || ReadAcquire(&a->bWfdDeviceInitialized) != 1) {
    LCOEX_LOG("LCOEX: %s: pAdapterOxbrContext or pAdapterOxbrContext->coexMgrTarget is NULL.Return status :%0x\n",
              "WlanOxbrInterfaceEvtWorkItemProcessFunc", STATUS_UNSUCCESSFUL);
    return;
  }
  // After reads that failed in a row the next one waits, twice as long each time up to a ceiling, so that a driver
  // failing every read does not keep this thread busy; reading never stops.
  const LONG failed = ReadAcquire(&ctx->failedReads);
  if (failed > 0) {
    const ULONG shift = failed - 1 < 5 ? (ULONG)failed - 1 : 5;
    const ULONG wait = OXBR_READ_RETRY_MS << shift;
    SleepMs(wait < OXBR_READ_RETRY_MAX_MS ? wait : OXBR_READ_RETRY_MAX_MS);
  }
  SendReadRequestToOxbr(ctx);
}

// ----- Connection --------------------------------------------------------------------------------------------------

VOID VersionCompletion(WDFREQUEST req, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, PVOID context) {
  auto* ctx = (PWLAN_OXBR_INTERAFCE_CONTEXT)context;
  NTSTATUS s = params != nullptr ? params->IoStatus.Status : WdfRequestGetStatus(req);
  if (NT_SUCCESS(s)) {
    InterlockedExchange(&ctx->versionValid, 1);
  } else {
    InterlockedExchange(&ctx->versionValid, 0);
    LCOEX_LOG("LCOEX: %s: SET Version IOCTL failed, status 0x%x\n", "WlanOxbrIoctlRequestCompletionRoutine", s);
  }
  KeSetEvent(&ctx->versionEvent, 0, FALSE);
}

NTSTATUS SetVersionIoctl(PWLAN_OXBR_INTERAFCE_CONTEXT ctx) {
  const char* fn = "SetVersionIoctl";
  WDF_OBJECT_ATTRIBUTES attrs;
  WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
  attrs.ParentObject = (WDFOBJECT)ctx->coexMgrTarget;
  WDFREQUEST req = nullptr;
  NTSTATUS s = WdfRequestCreate(&attrs, ctx->coexMgrTarget, &req);
  if (!NT_SUCCESS(s)) {
    LCOEX_LOG("LCOEX: %s: WdfRequestCreate failed with status 0x%x \n", fn, s);
    return s;
  }
  WDF_OBJECT_ATTRIBUTES mattrs;
  WDF_OBJECT_ATTRIBUTES_INIT(&mattrs);
  mattrs.ParentObject = (WDFOBJECT)req;
  WDFMEMORY mem = nullptr;
  s = WdfMemoryCreate(&mattrs, NonPagedPool, OXBR_POOL_TAG, sizeof(ULONG), &mem, nullptr);
  if (!NT_SUCCESS(s)) {
    LCOEX_LOG("LCOEX: %s: WdfMemoryCreate failed with status 0x%x \n", fn, s);
    WdfObjectDelete((WDFOBJECT)req);
    return s;
  }
  ULONG version = OXBR_CLIENT_VERSION;
  s = WdfMemoryCopyFromBuffer(mem, 0, &version, sizeof(version));
  if (!NT_SUCCESS(s)) {
    LCOEX_LOG("LCOEX: %s: WdfMemoryCopy failed with status 0x%x \n", fn, s);
    WdfObjectDelete((WDFOBJECT)req);
    return s;
  }
  s = WdfIoTargetFormatRequestForIoctl(ctx->coexMgrTarget, req, IOCTL_OXBR_SET_VERSION, mem, nullptr, nullptr, nullptr);
  if (!NT_SUCCESS(s)) {
    LCOEX_LOG("LCOEX: %s: WdfIoTargetFormatRequestForIoctl failed with status 0x%x \n", fn, s);
    WdfObjectDelete((WDFOBJECT)req);
    return s;
  }
  WdfRequestSetCompletionRoutine(req, VersionCompletion, ctx);
  if (!WdfRequestSend(req, ctx->coexMgrTarget, nullptr)) {
    s = WdfRequestGetStatus(req);
    LCOEX_LOG("LCOEX: %s: WdfRequestSend failed with status 0x%x \n", fn, s);
    WdfObjectDelete((WDFOBJECT)req);
    return s;
  }
  return STATUS_SUCCESS;
}

NTSTATUS WlanOxbrPCreateWorkQueue(PWLAN_OXBR_INTERAFCE_CONTEXT ctx) {
  const char* fn = "WlanOxbrPCreateWorkQueue";
  PADAPTER a = ctx->adapter;
  NTSTATUS s;
  if (ctx->coexMgrTarget == nullptr) {
    s = WdfIoTargetCreate((WDFDEVICE)a->WdfDevice, WDF_NO_OBJECT_ATTRIBUTES, &ctx->coexMgrTarget);
    if (!NT_SUCCESS(s)) {
      LCOEX_LOG("LCOEX: %s: WdfIoTargetCreate failed with status 0x%x \n", fn, s);
      ctx->coexMgrTarget = nullptr;
      return s;
    }
  }
  if (!ctx->targetOpen) {
    WDF_IO_TARGET_OPEN_PARAMS open;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&open, &ctx->symbolicLink, OXBR_OPEN_ACCESS);
    s = WdfIoTargetOpen(ctx->coexMgrTarget, &open);
    if (!NT_SUCCESS(s)) {
      LCOEX_LOG("LCOEX: %s: WdfIoTargetOpen failed with status 0x%x \n", fn, s);
      return s;
    }
    ctx->targetOpen = TRUE;
  }
  KeClearEvent(&ctx->versionEvent);
  s = SetVersionIoctl(ctx);
  if (!NT_SUCCESS(s)) {
    LCOEX_LOG("LCOEX: %s: SetVersionIoctl failed with status 0x%x \n", fn, s);
    return s;
  }
  LARGE_INTEGER timeout;
  timeout.QuadPart = -(LONGLONG)OXBR_VERSION_WAIT_MS * 10000;
  if (KeWaitForSingleObject(&ctx->versionEvent, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
    LCOEX_LOG("LCOEX: %s: wait for version ioctl callback time out\n", fn);
    return STATUS_UNSUCCESSFUL;
  }
  if (ReadAcquire(&ctx->versionValid) == 0) {
    LCOEX_LOG("LCOEX: %s: client version invalid\n", fn);
    return STATUS_UNSUCCESSFUL;
  }
  if (ctx->WlanOxbrWorkItem == nullptr) {
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, WlanOxbrInterfaceEvtWorkItemProcessFunc);
    WDF_OBJECT_ATTRIBUTES attrs;
    WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
    attrs.ParentObject = (WDFOBJECT)a->WdfDevice;
    attrs.ContextSize = sizeof(WLAN_OXBR_INTERAFCE_CONTEXT);
    WDFWORKITEM item = nullptr;
    s = WdfWorkItemCreate(&config, &attrs, &item);
    if (!NT_SUCCESS(s)) {
      LCOEX_LOG("LCOEX: %s: WdfWorkItemCreate failed with status 0x%x \n", fn, s);
      return s;
    }
    auto* copy = (PWLAN_OXBR_INTERAFCE_CONTEXT)WdfObjectGetContext((WDFOBJECT)item);
    if (copy == nullptr) {
      LCOEX_LOG("LCOEX: %s: Invalid %ph \n", fn, copy);
      WdfObjectDelete((WDFOBJECT)item);
      return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(copy, ctx, sizeof(*copy));
    ctx->WlanOxbrWorkItem = item;
  }
  InterlockedExchange(&ctx->failedReads, 0);
  WdfWorkItemEnqueue(ctx->WlanOxbrWorkItem);
  return STATUS_SUCCESS;
}

bool EndsInWlan(PCUNICODE_STRING link) {
  if (link == nullptr || link->Buffer == nullptr) return false;
  const size_t n = link->Length / sizeof(WCHAR), k = 4;
  return n >= k && std::memcmp(link->Buffer + n - k, OXBR_LINK_SUFFIX, k * sizeof(WCHAR)) == 0;
}

}  // namespace

// ----- Report ------------------------------------------------------------------------------------------------------

ULONG WlanLteCoexBand(const OXBR_STATE_INFO* lte, PULONG subband) {
  const OXBR_STATE_ENTRY* e = lte->entries;
  *subband = 0;
  for (ULONG i = 0; i < OXBR_ENTRIES; i++) {
    if (e[i].direction != 1 || !InRange(e[i].freq, 2301, 2399)) continue;
    bool low = false, mid = false;
    for (ULONG k = 0; k < OXBR_ENTRIES; k++) {
      low = low || InRange(e[k].freq, 2301, 2349);
      mid = mid || InRange(e[k].freq, 2351, 2369);
    }
    *subband = low ? 0 : mid ? 1 : 2;
    return 40;
  }
  for (ULONG i = 0; i < OXBR_ENTRIES; i++) {
    if (e[i].direction != 1) continue;
    ULONG f = e[i].freq;
    if (InRange(f, 2501, 2569) || (f >= 2570 && f - e[i].bandwidth / 2 < 2570)) return 41;
  }
  for (ULONG i = 0; i < 2; i++) {
    if (e[i].direction == 2 && InRange(e[i].freq, 2501, 2569)) return 7;
  }
  return 0;
}

namespace {
ULONG FirstBand(const OXBR_STATE_INFO* info, const ULONG (*bands)[2], ULONG count) {
  for (ULONG b = 0; b < count; b++) {
    for (ULONG i = 0; i < OXBR_ENTRIES; i++) {
      if (info->entries[i].direction == 1 && InRange(info->entries[i].freq, bands[b][0], bands[b][1])) return b + 1;
    }
  }
  return 0;
}
}  // namespace

ULONG WlanTdsCdmaBand(const OXBR_STATE_INFO* tds) {
  static const ULONG kBands[3][2] = {{1901, 1907}, {1908, 1914}, {1915, 1920}};
  return FirstBand(tds, kBands, 3);
}

ULONG WlanGsmBand(const OXBR_STATE_INFO* gsm) {
  static const ULONG kBands[4][2] = {{824, 849}, {880, 915}, {1710, 1785}, {1850, 1910}};
  return FirstBand(gsm, kBands, 4);
}

ULONG WlanThrottleLevel(const MpConfigGroup0* g, ULONG p) {
  if (p == 0) return g->txThrottlingMapPerf0;
  if (p >= 100) return 0;
  const ULONG map[10] = {g->txThrottlingMapPerf1to9,   g->txThrottlingMapPerf10to19, g->txThrottlingMapPerf20to29,
                         g->txThrottlingMapPerf30to39, g->txThrottlingMapPerf40to49, g->txThrottlingMapPerf50to59,
                         g->txThrottlingMapPerf60to69, g->txThrottlingMapPerf70to79, g->txThrottlingMapPerf80to89,
                         g->txThrottlingMapPerf90to99};
  return map[p / 10];
}

VOID WlanProcessCoexReport(PWLAN_OXBR_INTERAFCE_CONTEXT ctx, const OXBR_COEX_REPORT* r) {
  PADAPTER a = ctx->adapter;
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(a, MP_REG_GROUP_GLOBAL);
  if (g0 == nullptr) {
    LCOEX_LOG("LCOEX: Invalid MP11 Configuration param.\n");
    return;
  }
  auto active = [](ULONG count) { return count >= 1 && count <= 4; };
  if (r->wwan_valid == 0) {
    LCOEX_LOG("LCOEX: WWAN info is not valid. Skip WWAN info.\n");
  } else if (g0->gEnableWlanLteCoex == 0) {
    LCOEX_LOG("LCOEX: WWAN Coex is disabled. Skip WWAN info.\n");
  } else {
    LCOEX_LOG("LCOEX: revision %d, lte %d, tds %d, gsm %d\n", r->coex_revision, r->lte.count, r->tds.count,
              r->gsm.count);
    for (ULONG i = 0; i < OXBR_ENTRIES; i++) {
      const OXBR_STATE_ENTRY& e = r->gsm.entries[i];
      LCOEX_LOG("LCOEX: gsm freq %d bw %d %s\n", e.freq, e.bandwidth, e.direction == 1 ? "UL" : "DL");
    }
    if (active(r->lte.count)) {
      ULONG sub = 0;
      ULONG band = WlanLteCoexBand(&r->lte, &sub);
      if (band == 0) {
        LCOEX_LOG("LCOEX: Invalid LTE band \n");
      } else {
        WlanLteCoexInterfaceChangeChannel(ctx, band, sub);
      }
    } else if (active(r->tds.count)) {
      ULONG band = WlanTdsCdmaBand(&r->tds);
      if (band == 0) {
        LCOEX_LOG("LCOEX: Invalid TDSCDMA Band\n");
      } else {
        ListChangeChannel(ctx, a->CoexChannelData.TdsCdma[band - 1], 1, kTds, false);
      }
    } else if (active(r->gsm.count)) {
      ULONG band = WlanGsmBand(&r->gsm);
      if (band == 0) {
        LCOEX_LOG("LCOEX: %s : invalid GSM band for wlan\n", "WlanProcessReadInfoWorkItem");
      } else {
        ListChangeChannel(ctx, a->CoexChannelData.Gsm[band - 1], 2, kGsm, true);
      }
    }
  }
  if (r->perf_valid != 0 && g0->enableTxThrottling) {
    ctx->lastPerformance = r->perf_percentage;
    ULONG level = WlanThrottleLevel(g0, r->perf_percentage);
    if (ctx->scn != nullptr && ctx->scn->radio.ic_thermal_supported) {
      ULONG applied = level > 3 ? 3 : level;
      ol_cvn_thermal_set_level(ctx->scn, applied);
      LCOEX_LOG("LCOEX: Wlan thermal mitigating -- Performance Percentage:%d, throttling level:%d.\n",
                r->perf_percentage, applied);
    }
  }
  if (r->cx_valid != 0 && g0->enableCxThermalMitigation) {
    ctx->lastCxThermal = r->cx_thermal;
    LCOEX_LOG("LCOEX: cx thermal info %d\n", r->cx_thermal);
    if (r->cx_thermal <= g0->cxThermalMitigationThreshold) {
      WlanEnterCxThermalMitigation(ctx);
    } else if (r->cx_thermal <= 100) {
      MpAdapterClearStatus(a, MP_ADAPTER_THERMAL_RADIO_OFF);
      LCOEX_LOG("LCOEX: %s: cx thermal mitigation done\n", "WlanExitCxThermalMitigation");
    } else {
      LCOEX_LOG("LCOEX: wrong cx thermal info\n");
    }
  }
}

// ----- Life ------------------------------------------------------------------------------------------------------------

NTSTATUS WlanOxbrPlugPlayCallback(PVOID Notification, PVOID Context) {
  auto* n = (PDEVICE_INTERFACE_CHANGE_NOTIFICATION)Notification;
  auto* ctx = (PWLAN_OXBR_INTERAFCE_CONTEXT)Context;
  if (n == nullptr || ctx == nullptr) return STATUS_INVALID_PARAMETER;
  if (!EndsInWlan(n->SymbolicLinkName)) {
    LCOEX_LOG("LCOEX: %s: interface is:= %wZ not supported \n", "WlanOxbrPlugPlayCallback", n->SymbolicLinkName);
    return STATUS_NOT_SUPPORTED;
  }
  if (!IsEqualGUID(n->InterfaceClassGuid, GUID_DEVINTERFACE_OXBR)) return STATUS_SUCCESS;
  if (IsEqualGUID(n->Event, GUID_DEVICE_INTERFACE_ARRIVAL)) {
    // The interface is already open and read: another arrival changes nothing (its read stays the only one).
    if (ctx->targetOpen) {
      LCOEX_LOG("LCOEX: %s: interface already open\n", "WlanOxbrPlugPlayCallback");
      return STATUS_SUCCESS;
    }
    USHORT bytes = n->SymbolicLinkName->Length;
    if (bytes > sizeof(ctx->symbolicLinkBuffer) - sizeof(WCHAR)) bytes = sizeof(ctx->symbolicLinkBuffer) - sizeof(WCHAR);
    std::memcpy(ctx->symbolicLinkBuffer, n->SymbolicLinkName->Buffer, bytes);
    ctx->symbolicLink.Buffer = ctx->symbolicLinkBuffer;
    ctx->symbolicLink.Length = bytes;
    ctx->symbolicLink.MaximumLength = sizeof(ctx->symbolicLinkBuffer);
    WlanOxbrPCreateWorkQueue(ctx);
  } else if (IsEqualGUID(n->Event, GUID_DEVICE_INTERFACE_REMOVAL)) {
    if (ctx->coexMgrTarget != nullptr && ctx->targetOpen) {
      WdfIoTargetClose(ctx->coexMgrTarget);
      ctx->targetOpen = FALSE;
    }
    // The read the close cancelled may still be processed, and processing reads the work item to queue the next
    // read: it runs to its end before the item goes, and while the count is held here it queues nothing more.
    if (InterlockedIncrement(&ctx->processingCount) != 1) {
      for (ULONG waited = 0; ReadAcquire(&ctx->processingCount) != 1; waited += 10) {
        if (waited == 2000) LCOEX_LOG("LCOEX: %s: still waiting for report processing\n", "WlanOxbrPlugPlayCallback");
        SleepMs(10);
      }
    }
    if (ctx->WlanOxbrWorkItem != nullptr) {
      WdfObjectDelete((WDFOBJECT)ctx->WlanOxbrWorkItem);
      ctx->WlanOxbrWorkItem = nullptr;
    }
    InterlockedDecrement(&ctx->processingCount);  // reads are taken again when the interface comes back
  }
  return STATUS_SUCCESS;
}

namespace {

// The unsafe-channel list of a configuration string: channel numbers separated by commas, blanks around them
// allowed; what is no channel number (1 to 255) is skipped, and at most a list's room is kept.
template <size_t N>
VOID ParseChannelList(const char (&text)[N], MP_COEX_CHANNEL_LIST* list) {
  list->Count = 0;
  const size_t len = strnlen(text, N);
  for (size_t i = 0; i < len && list->Count < MP_COEX_LIST_SIZE;) {
    size_t end = i;
    while (end < len && text[end] != ',') end++;
    size_t a = i, b = end;
    while (a < b && text[a] == ' ') a++;
    while (b > a && text[b - 1] == ' ') b--;
    ULONG value = 0;
    bool number = a < b && b - a <= 3;
    for (size_t k = a; number && k < b; k++) {
      number = text[k] >= '0' && text[k] <= '9';
      value = value * 10 + (ULONG)(text[k] - '0');
    }
    if (number && value >= 1 && value <= 255) list->Channels[list->Count++] = (UCHAR)value;
    i = end + 1;
  }
}

// The unsafe channels the movers read: each LTE word holds two 16-bit bitmaps of 2.4-GHz channels, low half first
// (2300-2350 and 2350-2370 MHz; 2370-2400 and above 2400 MHz); the TD-SCDMA and GSM lists come from their strings.
VOID FillCoexChannelData(PADAPTER a, const MpConfigGroup0* g0) {
  MP_COEX_CHANNEL_DATA& d = a->CoexChannelData;
  d.LteBitmap[0] = (USHORT)(g0->coexBand2370_2350_2300 & 0xFFFFu);
  d.LteBitmap[1] = (USHORT)(g0->coexBand2370_2350_2300 >> 16);
  d.LteBitmap[2] = (USHORT)(g0->coexBand2690_2400_2370 & 0xFFFFu);
  d.LteBitmap[3] = (USHORT)(g0->coexBand2690_2400_2370 >> 16);
  ParseChannelList(g0->tdscdma_channels_freq_1901_1908, &d.TdsCdma[0]);
  ParseChannelList(g0->tdscdma_channels_freq_1908_1915, &d.TdsCdma[1]);
  ParseChannelList(g0->tdscdma_channels_freq_1915_1920, &d.TdsCdma[2]);
  ParseChannelList(g0->gsm_channels_freq_824_849, &d.Gsm[0]);
  ParseChannelList(g0->gsm_channels_freq_880_915, &d.Gsm[1]);
  ParseChannelList(g0->gsm_channels_freq_1710_1785, &d.Gsm[2]);
  ParseChannelList(g0->gsm_channels_freq_1850_1910, &d.Gsm[3]);
}
}  // namespace

LONG lte_coex_init(PVOID Nic, PVOID* ContextField, WDFDRIVER Driver, PADAPTER Adapter) {
  const char* fn = "lte_coex_init";
  if (Adapter == nullptr) {
    LCOEX_LOG("LCOEX: %s: Adapter is NULL\n", fn);
    return -1;
  }
  auto* scn = Nic != nullptr ? (ol_cvn_softc*)Hw11GetScn((PNIC)Nic) : nullptr;
  // The NIC's allocator instance: it lives as long as the adapter, past the offload device's teardown.
  NIC_DEV* osdev = Nic != nullptr ? ((PNIC)Nic)->sc_osdev : nullptr;
  yvs_amem_instance* instance = osdev != nullptr ? osdev->AmemInstance : nullptr;
  auto* ctx = (PWLAN_OXBR_INTERAFCE_CONTEXT)yvs_amem_alloc(instance, sizeof(WLAN_OXBR_INTERAFCE_CONTEXT), nullptr);
  if (ctx == nullptr) {
    LCOEX_LOG("LCOEX: %s: memory allocate for WLAN_OXBR_INTERAFCE_CONTEXT failed!!\n", fn);
    return -1;
  }
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->adapter = Adapter;
  ctx->scn = scn;
  ctx->allocator = instance;
  *ContextField = ctx;
  KeInitializeEvent(&ctx->versionEvent, NotificationEvent, FALSE);
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(Adapter, MP_REG_GROUP_GLOBAL);
  if (g0 != nullptr) FillCoexChannelData(Adapter, g0);
  ol_txrx_pdev* pdev = scn != nullptr ? scn->txrx_pdev : nullptr;
  if (g0 != nullptr && pdev != nullptr) {
    ol_tx_throttle_set_duty_cycle_param(pdev, 0, g0->txThrottlingWindowWidthMs, 0);
    ol_tx_throttle_set_duty_cycle_param(pdev, 1, g0->txThrottlingTotalWindows, 0);
    const ULONG levels[5] = {g0->txThrottlingWindowsLevel0, g0->txThrottlingWindowsLevel1, g0->txThrottlingWindowsLevel2,
                             g0->txThrottlingWindowsLevel3, g0->txThrottlingWindowsLevel4};
    for (ULONG l = 0; l < 5; l++) ol_tx_throttle_set_duty_cycle_param(pdev, 2, levels[l], l);
  }
  GUID cls = GUID_DEVINTERFACE_OXBR;
  NTSTATUS s = IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                              PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES, &cls,
                                              Driver != nullptr ? WdfDriverWdmGetDriverObject(Driver) : nullptr,
                                              WlanOxbrPlugPlayCallback, ctx, &ctx->pWlanOxbrNotificationEntry);
  if (!NT_SUCCESS(s)) {
    LCOEX_LOG("LCOEX: %s:IoRegisterPlugPlayNotification failed!! with status - 0x%x\n", fn, s);
    *ContextField = nullptr;
    yvs_amem_free(instance, ctx);
    return -1;
  }
  return 0;
}

LONG lte_coex_Deinit(PADAPTER Adapter) {
  const char* fn = "lte_coex_Deinit";
  auto* ctx = Adapter != nullptr ? (PWLAN_OXBR_INTERAFCE_CONTEXT)Adapter->pAdapterOxbrContext : nullptr;
  if (ctx == nullptr) return -1;
  if (ctx->pWlanOxbrNotificationEntry == nullptr) {
    LCOEX_LOG("LCOEX: %s: no notification entry\n", fn);
  } else if (!NT_SUCCESS(IoUnregisterPlugPlayNotificationEx(ctx->pWlanOxbrNotificationEntry))) {
    return -1;
  }
  // The stop request; processing under way runs to its end before anything goes (it may hold the coexistence
  // mutex for seconds while an access point restarts), so nothing touches the context after it is freed.
  LONG before = InterlockedIncrement(&ctx->processingCount) - 1;
  if (before != 0) {
    for (ULONG waited = 0; ReadAcquire(&ctx->processingCount) != 1; waited += 10) {
      if (waited == 2000) LCOEX_LOG("LCOEX: %s: still waiting for report processing\n", fn);
      SleepMs(10);
    }
  }
  LCOEX_LOG("LCOEX :%s : ProcessLteInfoWorkItem is stopped :%d\n", fn, before);
  if (ctx->WlanOxbrWorkItem != nullptr) {
    WdfObjectDelete((WDFOBJECT)ctx->WlanOxbrWorkItem);
    ctx->WlanOxbrWorkItem = nullptr;
    LCOEX_LOG("LCOEX: %s: work item deleted\n", fn);
  }
  if (ctx->coexMgrTarget != nullptr) {
    if (ctx->targetOpen) WdfIoTargetClose(ctx->coexMgrTarget);
    WdfObjectDelete((WDFOBJECT)ctx->coexMgrTarget);
    ctx->coexMgrTarget = nullptr;
    LCOEX_LOG("LCOEX: %s: target closed\n", fn);
  }
  Adapter->pAdapterOxbrContext = nullptr;
  yvs_amem_free(ctx->allocator, ctx);
  return 0;
}
