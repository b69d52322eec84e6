// Adapter open and close: the WDI open- and close-adapter handlers and the control-path initialisation and
// de-initialisation they run.
#include "core/adapter_lifecycle.h"
#include "core/config.h"
#include "core/driver_entry.h"
#include "core/log.h"
#include "core/miniport_handlers.h"
#include "umac/core/channel.h"
#include "umac/core/radio.h"
#include "umac/core/vap_params.h"
#include "datapath/ol_txrx.h"
#include "datapath/dp_neighbours.h"
#include "umac/core/vap.h"
#include "diag/diag_services.h"
#include "ports/port_services.h"
#include "wdi/wdi_services.h"

namespace {

// The adapter's radio-level vap event table: one handler.
const ieee80211_vap_event_table kRadioEventTable = {Mp11VapEvent};

// PHY types reported to the platform.
#define MP_PHY_TYPE_DSSS 4u
#define MP_PHY_TYPE_HRDSSS 5u
#define MP_PHY_TYPE_OFDM 6u
#define MP_PHY_TYPE_ERP 7u
#define MP_PHY_TYPE_HT 8u
#define MP_PHY_TYPE_VHT 0x80000000u
#define MP_TX_POWER_LIMIT_CEILING 100u
// Device parameters of the radio used at open.
#define MP_RADIO_DEVICE_PARAM_OCS 20u
#define MP_RADIO_DEVICE_PARAM_P2P_SUPPORT 22u

const ULONG kTxPowerLevels[MP_TX_POWER_LEVEL_COUNT] = {10, 20, 30, 50};

// Returns the live configuration, not a copy: the writes to TargetRecoveryEnabled in close and
// reopen change the setting itself.
MpConfigGroup0* Global(PADAPTER Adapter) { return (MpConfigGroup0*)MpGetConfigGroup(Adapter, MP_REG_GROUP_GLOBAL); }

// Open asks this to decide on lte_coex_init and close asks again to decide on lte_coex_Deinit. The
// settings and the driver mode must not change in between, or the two calls no longer pair up.
BOOLEAN CoexClientWanted(PADAPTER Adapter) {
  MpConfigGroup0* g0 = Global(Adapter);
  return (g0->gEnableWlanLteCoex != 0 || g0->enableTxThrottling != 0 || g0->enableCxThermalMitigation != 0) &&
         Adapter->DriverMode == 0;
}

// Looked up through the NIC on every call, so the adapter must have one.
ieee80211_radio* Radio(PADAPTER Adapter) { return (ieee80211_radio*)Hw11GetScn((PNIC)Adapter->pNic); }

VOID UnregisterRadioEventTable(PADAPTER Adapter) {
  // The flag is set only after a successful registration. Testing and clearing it lets the failure
  // path and the normal teardown both call this without removing the table twice.
  if (!Adapter->RadioEventTableRegistered) return;
  wlan_device_unregister_event_table(Radio(Adapter), nullptr, &kRadioEventTable);
  Adapter->RadioEventTableRegistered = 0;
}

// The PnP-event history as one number, oldest event in the highest nibble used; entries never written are skipped.
ULONGLONG PnpHistoryValue(PADAPTER Adapter) {
  ULONGLONG value = 0;
  for (ULONG i = 0; i < MP_PNP_HISTORY_COUNT; i++) {
    // Starting at the cursor and wrapping around visits the ring from its oldest entry to its
    // newest.
    const MP_PNP_HISTORY_ENTRY& e = Adapter->PnpHistory[(Adapter->PnpHistoryCursor + i) % MP_PNP_HISTORY_COUNT];
    if (e.Uptime == 0) continue;
    // Each event takes four bits, so event 3 followed by event 10 gives 0x3A. Only the low four
    // bits of an event are kept, and beyond sixteen events the oldest are shifted out.
    value = (value << 4) | (e.Event & 0xF);
  }
  return value;
}

// Waits at most 300 steps of 100 ms, that is 30 seconds, and returns either way; close goes on
// even if recovery has not ended.
VOID WaitForTargetRecovery(PADAPTER Adapter) {
  if (!MpAdapterTestStatus(Adapter, MP_ADAPTER_TARGET_RECOVERY)) return;
  // The wait below sleeps, which is not allowed at dispatch level, so there the caller continues
  // without waiting.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    MP_LOG(MP_DBG_OID, 1,
           "MPHalt failed as target recovery is in progress and current interrupt level is dispatch level\n");
    return;
  }
  MpLogPrint(0, "MP", nullptr, "NdisRequest pending on completion of recovery\n");
  ULONG steps = 0;
  while (MpAdapterTestStatus(Adapter, MP_ADAPTER_TARGET_RECOVERY) && steps < MP_CLOSE_RECOVERY_WAIT_STEPS) {
    MpSleepMs(MP_CLOSE_RECOVERY_WAIT_STEP_MS);
    steps++;
  }
  if (MpAdapterTestStatus(Adapter, MP_ADAPTER_TARGET_RECOVERY)) {
    MpLogPrint(0, "MP", nullptr, "%s: target recovery still running after %u ms, closing anyway\n",
               "WdiDeinitializeCntl", steps * MP_CLOSE_RECOVERY_WAIT_STEP_MS);
  }
}

// Gives back the reference WdiInitializeCntl took at open and waits for the other holders, at most
// 15 waits of 2 seconds. After those 30 seconds close continues with the references still held.
VOID DropBaseReference(PADAPTER Adapter) {
  // A count of 0 means open never got as far as taking its reference, and it must not be driven
  // below zero. If this was the last reference, the event is set here and the wait below has
  // nothing to do.
  if (ReadAcquire(&Adapter->MiniportRefCount) != 0 && InterlockedDecrement(&Adapter->MiniportRefCount) == 0) {
    KeSetEvent(&Adapter->RefCountZeroEvent, 0, FALSE);
  }
  ULONG waits = 0;
  while (ReadAcquire(&Adapter->MiniportRefCount) != 0 && waits < MP_CLOSE_REFCOUNT_WAITS) {
    LARGE_INTEGER timeout;
    // Negative values are relative times in units of 100 ns: 2000 ms becomes -20000000.
    timeout.QuadPart = -(LONGLONG)MP_CLOSE_REFCOUNT_WAIT_MS * 10000;
    NTSTATUS wait = KeWaitForSingleObject(&Adapter->RefCountZeroEvent, Executive, KernelMode, FALSE, &timeout);
    if (wait == STATUS_TIMEOUT) {
      waits++;
      MpLogPrint(0, "MP", nullptr, "Waiting 2 more seconds for all Miniport Ref Count to go to zero\n");
    }
  }
  if (ReadAcquire(&Adapter->MiniportRefCount) != 0) {
    MpLogPrint(0, "MP", nullptr, "%s: %d adapter references still held after %u ms, closing anyway\n",
               "WdiDeinitializeCntl", ReadAcquire(&Adapter->MiniportRefCount), waits * MP_CLOSE_REFCOUNT_WAIT_MS);
  }
}

// Close leaves the adapter as the platform frees it: threads stopped, framework device deleted, shut down. An
// open after a close (the platform's resume re-opens the adapter this way) first puts back what the first open
// found after allocation.
NDIS_STATUS ReviveClosedAdapter(PADAPTER Adapter) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Only what is missing is created again. If the device step fails, the adapter stays closed, and
  // the next attempt finds the thread running and does not start a second one.
  if (Adapter->WorkItemThread == nullptr) {
    status = MpWorkItemThreadStart(Adapter);
    if (status != NDIS_STATUS_SUCCESS) {
      MP_LOG(MP_DBG_GENERAL, 0, "Workitem Thread Create fail\n");
      return status;
    }
  }
  if (Adapter->WdfDevice == nullptr) {
    status = MpCreateWdfDevice(Adapter);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  // Shutdown and pause leave these flags set; kept, they would make the reopened adapter look
  // halted, paused or without radio.
  MpAdapterClearStatus(Adapter, MP_ADAPTER_SHUTDOWN | MP_ADAPTER_NIC_SHUTDOWN | MP_ADAPTER_HALT_IN_PROGRESS |
                                    MP_ADAPTER_RADIO_OFF | MP_ADAPTER_PAUSED | MP_ADAPTER_INTERNAL_PAUSE);
  // Close saved this setting and then zeroed it in the configuration, so it is put back from the
  // saved copy.
  Global(Adapter)->TargetRecoveryEnabled = Adapter->TargetRecoveryConfigured;
  MpConfigGroup0* g0 = Global(Adapter);
  // The previous open may have changed both fields: it zeroes RadioEnable when it arms the delayed
  // timer and the interval when it does not. Reloading them lets this open decide as the first one
  // did.
  Adapter->RadioEnable = g0->radioEnable;
  Adapter->RadioEnableInterval = g0->radioEnableInterval;
  // The pause accounting starts over: open takes the adapter from "never paused" to paused once.
  Adapter->MiniportState = MP_MINIPORT_STATE_ALLOCATED;
  Adapter->PauseCount = 0;
  Adapter->PauseWaiters = 0;
  Adapter->PauseDrainCount = 0;
  Adapter->SgDmaPendingCount = 0;
  Adapter->RxIndicationCount = 0;
  Adapter->MiniportRefCount = 0;
  // These events stay signalled once set. A signal left from the last close would end the next
  // wait at once, although references or operations are still outstanding.
  KeResetEvent(&Adapter->PauseDrainEvent);
  KeResetEvent(&Adapter->SgDmaDrainEvent);
  KeResetEvent(&Adapter->PauseCompleteEvent);
  KeResetEvent(&Adapter->RefCountZeroEvent);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// The delay is a negative, relative time in 100 ns units, so 100 ms becomes -1000000. The thread
// really sleeps, so callers must be at passive level.
VOID MpSleepMs(ULONG Milliseconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -(LONGLONG)Milliseconds * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// ----- Open ----------------------------------------------------------------------------------------------------------

NDIS_STATUS MPWdiOpenAdapter(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST) {
  PADAPTER adapter = (PADAPTER)MiniportAdapterContext;
  // A null adapter is rejected inside this call, which is why the test for it can wait until after
  // the log output.
  NDIS_STATUS status = WdiInitializeCntl(adapter);
  if (status != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_GENERAL, 0, "WdiInitializeCntl failed with status 0x%08x\n", status);
  } else {
    // Runs only once the control path is up. If it fails, its status is the one reported, while
    // the rollback's own status is dropped.
    status = PrepareSXRInterface(adapter);
    if (status != NDIS_STATUS_SUCCESS) {
      MP_LOG(MP_DBG_GENERAL, 0, "FW_DUMP_TO_UEFI_AREA_INIT failed with status 0x%08x\n", status);
      // The platform does not close an adapter whose open failed: take the control path down again.
      WdiDeinitializeCntl(adapter);
    }
  }
  if (adapter == nullptr) return status;

  const NDIS_WDI_INIT_PARAMETERS* wdi = (const NDIS_WDI_INIT_PARAMETERS*)adapter->WdiInitParameters;
  // The platform is told the final status on failure too, and the same value is returned to it.
  if (wdi->OpenAdapterCompleteHandler != nullptr) wdi->OpenAdapterCompleteHandler(adapter->MiniportAdapterHandle, status);

  // The records are cleared only if no bug check record was added since the driver loaded;
  // otherwise they survive this open.
  if (ReadAcquire(&MpBugCheckRecordsSinceLoad) == 0) NdisZeroMemory(adapter->BugCheckRecords, sizeof(adapter->BugCheckRecords));
  LARGE_INTEGER now, local;
  KeQuerySystemTime(&now);
  ExSystemTimeToLocalTime(&now, &local);
  RtlTimeToTimeFields(&local, &adapter->OpenTime);
  return status;
}

// Moves the adapter from allocated to open; a closed adapter is first revived to the allocated
// state. The state becomes open only at the very end, so after a failed start it reads allocated,
// or closed if the revival failed, and another open can be tried.
NDIS_STATUS WdiInitializeCntl(PADAPTER Adapter) {
  if (Adapter == nullptr) return NDIS_STATUS_FAILURE;
  // A second open would start a second deferred-call thread over the first and count the base references twice.
  if (Adapter->ControlPathState == MP_CONTROL_PATH_OPEN) {
    MP_LOG(MP_DBG_GENERAL, 0, "%s: the adapter is open already\n", "WdiInitializeCntl");
    return NDIS_STATUS_FAILURE;
  }
  // These two flags remember how far the start got, so the failure branch undoes only what was
  // done.
  BOOLEAN mutexHeld = FALSE;
  BOOLEAN nicUp = FALSE;
  // Set after the early returns and cleared at the single exit below, so the flag covers the whole
  // attempt whether it succeeds or not.
  MpAdapterSetStatus(Adapter, MP_ADAPTER_INITIALIZING);

  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (Adapter->ControlPathState == MP_CONTROL_PATH_CLOSED) {
    status = ReviveClosedAdapter(Adapter);
    // Changed before the remaining steps, so if one of them fails the next open does not revive a
    // second time.
    if (status == NDIS_STATUS_SUCCESS) Adapter->ControlPathState = MP_CONTROL_PATH_ALLOCATED;
  }
  if (status != NDIS_STATUS_SUCCESS) {
    // The adapter stays closed; the failure below is reported like any other.
  } else if ((status = MpDeferThreadStart(Adapter)) != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_GENERAL, 0, "Defer Thread Create fail\n");
  } else {
    status = MpInitializeAdapter(Adapter);
    if (status != NDIS_STATUS_SUCCESS) MP_LOG(MP_DBG_GENERAL, 0, "Failed to initialize ADAPTER successfully.\n");
  }
  if (status == NDIS_STATUS_SUCCESS) {
    // Set only when MpInitializeAdapter succeeded as a whole, since that routine undoes its own
    // partial work on failure.
    nicUp = TRUE;
    // Held from waking the target until the radio state is settled, so other holders of this mutex
    // do not see the two half done.
    KeWaitForSingleObject(&Adapter->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
    mutexHeld = TRUE;
    status = Hw11WakeTarget((PNIC)Adapter->pNic);
    if (status != NDIS_STATUS_SUCCESS) MP_LOG(MP_DBG_GENERAL, 0, "Failed to start NIC successfully.\n");
  }

  if (status == NDIS_STATUS_SUCCESS) {
    Adapter->MiniportState = MP_MINIPORT_STATE_PAUSED;
    // The adapter starts out paused, with one pause and one reference counted. The reference is
    // the one DropBaseReference returns at close.
    InterlockedIncrement(&Adapter->PauseCount);
    InterlockedIncrement(&Adapter->MiniportRefCount);

    BOOLEAN timerArmed = FALSE;
    // With a nonzero interval and the radio configured on, the radio starts off and a timer turns
    // it on later. If the timer cannot be allocated or armed, the code falls back to the
    // configured state at once.
    if (Adapter->RadioEnableInterval != 0 && Adapter->RadioEnable != 0) {
      if (MpTimerAlloc(Adapter->MiniportAdapterHandle, &Adapter->RadioEnableTimer, MpRadioStateChangeCallback,
                       Adapter) == NDIS_STATUS_SUCCESS) {
        // Seconds to milliseconds in 64 bits, so large settings do not wrap: 30 gives 30000, while
        // anything above 4294967 seconds is capped at 0xFFFFFFFF.
        ULONGLONG ms = (ULONGLONG)Adapter->RadioEnableInterval * 1000;
        timerArmed = MpTimerSet(&Adapter->RadioEnableTimer, ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)ms) != 0;
        if (timerArmed) {
          // Makes the software state set below come out as off; MpRadioStateChangeCallback sets
          // the field back to 1 if it finds the hardware radio on.
          Adapter->RadioEnable = 0;
        } else {
          MpTimerFree(&Adapter->RadioEnableTimer);
          Adapter->RadioEnableTimer = nullptr;
        }
      }
      // Without a timer the radio takes its configured state at once.
      if (!timerArmed) MP_LOG(MP_DBG_GENERAL, 0, "%s: no delayed radio-on timer\n", "WdiInitializeCntl");
    }
    if (!timerArmed) {
      for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
        struct _MP_PORT* port = MpAdapterPort(Adapter, i);
        if (port == nullptr) continue;
        Port11SetBandStates(port, Adapter->g11bNicState != 0, Adapter->g11aNicState != 0,
                            Adapter->g11gNicState != 0, Adapter->g11nNicState != 0);
      }
      // Close looks at this field before it cancels a timer, so 0 records that none is running.
      Adapter->RadioEnableInterval = 0;
    }

    Hw11SetSwRadioState((PNIC)Adapter->pNic, Adapter->RadioEnable != 0);
    // The radio counts as on only when the hardware and the software state both say so. With the
    // software on but the hardware off, RadioOn is 0 and the radio-off status is set.
    Adapter->RadioOn = (Hw11GetHwRadioState((PNIC)Adapter->pNic) && Hw11GetSwRadioState((PNIC)Adapter->pNic)) ? 1 : 0;
    if (!Adapter->RadioOn) MpAdapterSetStatus(Adapter, MP_ADAPTER_RADIO_OFF);
    MpSyncRadioStateToAcpi(Adapter);
    // Released before the coexistence client and the control device are set up, so neither runs
    // under the mutex.
    KeReleaseMutex(&Adapter->AdapterMutex, FALSE);
    mutexHeld = FALSE;

    if (CoexClientWanted(Adapter)) {
      // A failure is logged and nothing more; the adapter opens without the coexistence client.
      LONG coex = lte_coex_init(Adapter->pNic, &Adapter->pAdapterOxbrContext, MpWdfDriver, Adapter);
      if (coex < 0) MP_LOG(MP_DBG_GENERAL, 0, "lte-COEX Init failed! Error code: 0x%08x\n", coex);
    }
    MpLogPrint(0, "MP", nullptr, "Corvane device(or DVMX Debug WDM) Registration");
    // Requests from tools can arrive as soon as this device exists, so it is registered after the
    // NIC and the radio state are ready.
    MPRegisterDevice(MpMiniportDriverHandle, Adapter, &MpCntlMutex);
    Adapter->ControlPathState = MP_CONTROL_PATH_OPEN;
  } else {
    MP_LOG(MP_DBG_GENERAL, 0, "MPInitialize failed! Error code: 0x%08x\n", status);
    // Has to come before the teardown below, which would otherwise run with the mutex held and
    // leave it held on return.
    if (mutexHeld) KeReleaseMutex(&Adapter->AdapterMutex, FALSE);
    // A target that did not start leaves the NIC, the NAN relay and the radio's event table behind otherwise.
    if (nicUp) MpTerminateNic(Adapter);
    MpDeferThreadStop(Adapter);
    NdisWriteErrorLogEntry(Adapter->MiniportAdapterHandle, 0, 1, 0);
  }
  MpAdapterClearStatus(Adapter, MP_ADAPTER_INITIALIZING);
  return status;
}

// Starts the NIC and fills in what depends on the radio. On failure nothing registered here is
// left behind, because the caller then skips MpTerminateNic.
NDIS_STATUS MpInitializeAdapter(PADAPTER Adapter) {
  PNIC nic = (PNIC)Adapter->pNic;
  // A provisional value from the configuration for the time the NIC starts;
  // MpAdoptRadioCapabilities replaces it with what the radio really uses.
  Adapter->BandCapability = (UCHAR)((MpConfigGroup3*)MpGetConfigGroup(Adapter, MP_REG_GROUP_PROTOCOL))->BandCapability;
  NDIS_STATUS status = Hw11InitializeNic(nic, MpGetConfigGroup(Adapter, MP_REG_GROUP_NIC),
                                         MpGetConfigGroup(Adapter, MP_REG_GROUP_HAL),
                                         MpGetConfigGroup(Adapter, MP_REG_GROUP_PROTOCOL));
  if (status != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_GENERAL, 0, "Failed to initialize NIC successfully.\n");
    return status;
  }
  ieee80211_radio* radio = Radio(Adapter);
  // Both calls work on the radio, so they have to follow the NIC's successful start.
  MpAdoptRadioCapabilities(Adapter);
  MpApplyWfdSettings(Adapter);
  // All four places taken is not fatal: the adapter only misses vap events.
  if (wlan_device_register_event_table(radio, nullptr, &kRadioEventTable) == STATUS_SUCCESS) {
    Adapter->RadioEventTableRegistered = 1;
  }
  status = MpInitializePhyTypes(Adapter);
  if (status != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_GENERAL, 0, "Failed to initialize DOT11 context successfully.\n");
  } else {
    status = MpNanInit(Adapter);
    if (status != NDIS_STATUS_SUCCESS) MP_LOG(MP_DBG_GENERAL, 0, "Failed to initialize the NaN module\n");
  }
  if (status != NDIS_STATUS_SUCCESS) {
    // The same two steps MpTerminateNic ends with, done here because the caller calls that only
    // after a complete initialisation.
    UnregisterRadioEventTable(Adapter);
    Hw11ReleaseTxMmpdus(nic);
  }
  return status;
}

VOID MpAdoptRadioCapabilities(PADAPTER Adapter) {
  ieee80211_radio* radio = Radio(Adapter);
  // The bands the radio's channel table was built for (its regulatory band restriction: 0 both, 1 2.4 GHz only,
  // 2 5 GHz only).
  Adapter->BandCapability = (UCHAR)radio->ic_reg_parm.band_restriction;
  // Takes back what MpReadStaticOverrides enabled together with P2P, including the third port. An
  // adapter with only the third port configured does not enter this branch and keeps it.
  if (Adapter->P2pDevEnabled && wlan_get_device_param(radio, MP_RADIO_DEVICE_PARAM_P2P_SUPPORT) == 0) {
    MP_LOG(MP_DBG_GENERAL, 0, "Disable P2P since low-layer does not support it.\n");
    Adapter->P2pDevEnabled = 0;
    Adapter->ThirdPortEnabled = 0;
    Adapter->ThirdPortApFlag = 0;
    Adapter->ThirdPortDataPathFlag = 0;
  }
}

// The radio keeps its own copy of the Wi-Fi Direct settings, read by the P2P engine (listen and operating channels,
// PHY modes, preferred band, certification behaviour), by its scans (the rest times) and by a group owner's start
// (how long the engine's preferred channel holds). The engine rewrites its
// working copies of the operating channel, PHY mode and class; this copy is where they start.
VOID MpApplyWfdSettings(PADAPTER Adapter) {
  ieee80211_radio* radio = Radio(Adapter);
  const auto* g3 = (const MpConfigGroup3*)MpGetConfigGroup(Adapter, MP_REG_GROUP_PROTOCOL);
  // If either side is missing, the radio keeps the settings it has.
  if (radio == nullptr || g3 == nullptr) return;
  radio->ic_p2p_listen_chan = (UCHAR)g3->WfdListenChan;
  radio->WfdOpChan = (UCHAR)g3->WfdOpChan;
  radio->WfdPhyMode = g3->WfdPhyMode;
  radio->WfdRegClass = (UCHAR)g3->WfdRegClass;
  radio->WfdForceSetOpChan = g3->WfdForceSetOpChan;
  radio->WfdPreferredBand = g3->WfdPreferredBand;
  radio->WfdPreferred2GPhyMode = g3->WfdPreferred2GPhyMode;
  radio->WfdPreferred5GPhyMode = g3->WfdPreferred5GPhyMode;
  radio->WfdPreferred5GOpChan = (UCHAR)g3->WfdPreferred5GOpChan;
  radio->WfdPreferred2GOpChan = (UCHAR)g3->WfdPreferred2GOpChan;
  radio->WfdEnable2GHT40 = g3->WfdEnable2GHT40;
  radio->WfdEnablePostackListen = g3->WfdEnablePostackListen;
  radio->WfdEnableListenForConnect = g3->WfdEnableListenForConnect;
  radio->CVNP2pCertificate = g3->CVNP2pCertificate;
  // How long (seconds) a group owner's start still follows the operating channel the engine last preferred.
  radio->ic_prefer_op_chan_valid_secs = g3->WfdPreferChanTimeout;
  // Rest times: the device's listens; discovery scans alone beside other vaps, and beside a soft AP.
  radio->ic_p2p_rest_time = g3->wfdRestTimeForListen;
  radio->ic_p2p_concurrent_rest_time = g3->wfdRestTimeForDiscover;
  radio->ic_p2p_sap_min_rest_time = g3->wfdMinRestTimeForDiscover;
  radio->ic_p2p_sap_max_rest_time = g3->wfdMaxRestTimeForDiscover;
}

// Turns the radio's list of supported modes into the adapter's PHY table and keeps the mapping in
// both directions. Related modes share one entry: with room in the table, modes 1, 2, 7, 8 and 15
// get the PHY indexes 0, 1, 2, 2 and 3, and four PHYs are reported.
NDIS_STATUS MpInitializePhyTypes(PADAPTER Adapter) {
  ieee80211_radio* radio = Radio(Adapter);
  // Any nonzero setting is passed on as 1.
  wlan_set_device_param(radio, MP_RADIO_DEVICE_PARAM_OCS, Adapter->ocsEnable >= 1 ? 1u : 0u);
  ULONG limit = ((MpConfigGroup4*)MpGetConfigGroup(Adapter, MP_REG_GROUP_NIC))->userDefnTxPowLimit;
  // The doubled limit must stay under 100: 49 is applied, while 50 and above leave the radio's own
  // limit alone. The 64-bit product keeps a huge setting from wrapping to a small number that
  // would pass.
  if ((ULONGLONG)limit * 2 < MP_TX_POWER_LIMIT_CEILING) wlan_set_txpower_limit(radio, (LONG)limit);

  ULONG modes[MP_PHYMODE_COUNT];
  ULONG count = 0;
  NTSTATUS status = wlan_get_supported_phymodes(radio, modes, &count, MP_PHYMODE_COUNT);
  // A count larger than the array would make the loop below read past its end, so it fails as
  // well, even when the call itself reported success.
  if (status != STATUS_SUCCESS || count > MP_PHYMODE_COUNT) {
    MP_LOG(MP_DBG_GENERAL, 0, "Failed to initialize PHY types.\n");
    return status != STATUS_SUCCESS ? status : NDIS_STATUS_FAILURE;
  }

  // Modes the radio does not list keep this marker, which tells them apart from a mode mapped to
  // index 0.
  for (ULONG i = 0; i < MP_PHYMODE_COUNT; i++) Adapter->PhyIdOfMode[i] = MP_PHY_ID_NONE;
  ULONG n = 0;
  ULONG erpPhy = MP_PHY_ID_NONE;
  ULONG htPhy = MP_PHY_ID_NONE;
  auto newPhy = [&](ULONG type) {
    if (n >= MP_MAX_PHY_TYPES) return;  // the table is full: the mode keeps its recorded index only
    Adapter->PhyType[n] = type;
    n++;
  };
  for (ULONG i = 0; i < count; i++) {
    ULONG mode = modes[i];
    if (mode < MP_PHYMODE_COUNT) {
      // Done before the switch adds an entry, so n is the index a new PHY will get. A mode that
      // joins an existing group has this corrected below.
      Adapter->PhyIdOfMode[mode] = n;
      // Provisional until a PHY is really added: if mode 8 only joins mode 7's entry, the next
      // mode with a new PHY overwrites this slot. Slots at or above NumPhyTypes carry no meaning.
      if (n < MP_MAX_PHY_TYPES) Adapter->PhyModeOfPhy[n] = mode;
    }
    switch (mode) {
      case 1: newPhy(MP_PHY_TYPE_DSSS); break;
      case 2: newPhy(MP_PHY_TYPE_HRDSSS); break;
      case 3: newPhy(MP_PHY_TYPE_OFDM); break;
      case 5: newPhy(MP_PHY_TYPE_VHT); break;
      case 7: case 8: case 9: case 10: case 11: case 12:
        // The first mode of this group creates the entry and later ones are pointed at it, so the
        // platform sees a single ERP PHY whatever the number of modes. The HT group below works
        // the same way.
        if (erpPhy == MP_PHY_ID_NONE) {
          erpPhy = n;
          newPhy(MP_PHY_TYPE_ERP);
        } else {
          Adapter->PhyIdOfMode[mode] = erpPhy;
        }
        break;
      case 15: case 16: case 17: case 19: case 20:
        if (htPhy == MP_PHY_ID_NONE) {
          htPhy = n;
          newPhy(MP_PHY_TYPE_HT);
        } else {
          Adapter->PhyIdOfMode[mode] = htPhy;
        }
        break;
      default:
        MP_LOG(MP_DBG_GENERAL, 0, "Unsupported PHY types %d\n", mode);
        break;
    }
  }
  Adapter->NumPhyTypes = n;
  Adapter->TxPowerLevelCount = MP_TX_POWER_LEVEL_COUNT;
  for (ULONG i = 0; i < MP_TX_POWER_LEVEL_COUNT; i++) Adapter->TxPowerLevels[i] = kTxPowerLevels[i];
  return NDIS_STATUS_SUCCESS;
}

// Runs when the delay armed at open has passed. The software radio goes on in either case, but
// RadioOn becomes 1 only if the hardware radio is on too.
VOID MpRadioStateChangeCallback(PVOID, PVOID Context, PVOID, PVOID) {
  PADAPTER adapter = (PADAPTER)Context;
  PNIC nic = (PNIC)adapter->pNic;
  // The software radio is on already, so the delayed switch has nothing left to do.
  if (Hw11GetSwRadioState(nic)) return;
  if (Hw11GetHwRadioState(nic)) {
    adapter->RadioOn = 1;
    Hw11SetSwRadioState(nic, TRUE);
    adapter->RadioEnable = 1;
    // The change is queued for later handling instead of being indicated to the ports from the
    // timer callback, as the branch below does.
    MpQueuePHYStateChange(adapter);
    return;
  }
  // The hardware radio is off, so RadioOn stays 0. The software state is still set, and each
  // existing port has its PHY state indicated.
  Hw11SetSwRadioState(nic, TRUE);
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    if (MpAdapterPort(adapter, i) != nullptr) MpIndicatePHYState(adapter, i);
  }
}

// Registered with a null context, so the port alone identifies the receiver. An event without a
// port is dropped.
VOID Mp11VapEvent(PVOID, ieee80211_radio*, PVOID Port, ULONG VapEvent) {
  MpLogPrint(2, "MP", nullptr, "==> %s \n", "Mp11VapEvent");
  // The port knows which event it waits for; it logs and wakes its waiter.
  if (Port != nullptr) Port11SignalVapEvent((PMP_PORT)Port, VapEvent);
}

NDIS_STATUS MpInitializeVapTxrx(PMP_PORT Port, ieee80211_vap* Vap) {
  PMP_PORT_DATAPATH view = Port != nullptr ? MpPortDataPath(Port) : nullptr;
  ol_txrx_vdev* vdev =
      Vap != nullptr && Vap->iv_get_vdev_handle != nullptr ? (ol_txrx_vdev*)Vap->iv_get_vdev_handle(Vap) : nullptr;
  // Stored before the check, so a vap without a vdev overwrites an older pointer with null instead
  // of leaving it in the port.
  if (view != nullptr) view->TxRxVdev = vdev;
  if (view == nullptr || vdev == nullptr) {
    MpLogPrint(0, "MP", nullptr, "MpInitializeVapTxrx: Bad ol_data_handle\n");
    return NDIS_STATUS_FAILURE;
  }
  ol_txrx_osif_ops ops = {};
  ops.rx_std = osif_tal_rx_deliver_data;
  ops.rx_monitor = osif_rx_monitor;
  // The structure passes data both ways: the receive handlers go in, and the transmit entry points
  // come back in it. The lines below must therefore follow this call.
  ol_txrx_osif_vdev_register(vdev, Port, &ops);
  view->TxEntryVdev = vdev;
  view->TxEntry = ops.tx_std;
  view->TxEntryNonStd = ops.tx_non_std;
  return NDIS_STATUS_SUCCESS;
}

// ----- Close ---------------------------------------------------------------------------------------------------------

NDIS_STATUS MPWdiCloseAdapter(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST) {
  PADAPTER adapter = (PADAPTER)MiniportAdapterContext;
  MpLogPrint(2, "MP", nullptr, "==> %s \n", "MPWdiCloseAdapter");
  if (adapter == nullptr) return NDIS_STATUS_FAILURE;
  // Done first, before any port is torn down, and only when the data path exists.
  if (adapter->pTxRxPdev != nullptr) TalTxCancelThrottleTimer(adapter->pTxRxPdev);

  // All three conditions must hold: radio off, a pending PLR and the D3 power-off state. The ports
  // are then freed without Port11TerminatePort.
  const BOOLEAN powerCut = MpAdapterTestStatus(adapter, MP_ADAPTER_RADIO_OFF) &&
                           MpAdapterTestStatus(adapter, MP_ADAPTER_PLR_PENDING) &&
                           MpAdapterTestPowerFlags(adapter, MP_ADAPTER_PS_D3_POWEROFF_STATE);
  // The diagnostic tools reach the ports through the control device: it goes first, and its removal waits for the
  // requests already inside, so that no tool still uses a port freed below.
  MPDeregisterDevice(adapter, &MpCntlMutex);
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    struct _MP_PORT* port = adapter->PortList[i];
    if (port == nullptr) continue;
    // The order matters: wait until nobody uses the port, terminate it, take it off the list so it
    // cannot be found again, and only then free it.
    Port11WaitForUses(adapter, port);
    if (!powerCut) Port11TerminatePort(port);
    Port11TakeOutOfList(adapter, port);
    Port11FreePortByType(port);
  }
  MpReleaseCrashDumpArea(adapter);
  NDIS_STATUS status = WdiDeinitializeCntl(adapter);

  const NDIS_WDI_INIT_PARAMETERS* wdi = (const NDIS_WDI_INIT_PARAMETERS*)adapter->WdiInitParameters;
  // Called after the whole teardown, since the platform may free the adapter once it knows the
  // close is complete.
  if (wdi->CloseAdapterCompleteHandler != nullptr) wdi->CloseAdapterCompleteHandler(adapter->MiniportAdapterHandle, status);
  return status;
}

// Serves the close handler and also an open whose last step failed. The waits inside are bounded
// and their expiry is only logged, so it always runs to the end and returns success.
NDIS_STATUS WdiDeinitializeCntl(PADAPTER Adapter) {
  WaitForTargetRecovery(Adapter);
  // On an adapter that is already closed the setting has been zeroed, and saving it again would
  // lose the value ReviveClosedAdapter needs.
  if (Adapter->ControlPathState != MP_CONTROL_PATH_CLOSED) {
    Adapter->TargetRecoveryConfigured = Global(Adapter)->TargetRecoveryEnabled;
  }
  // Switched off before the shutdown, so that the configuration no longer asks for target recovery
  // while the adapter goes down.
  Global(Adapter)->TargetRecoveryEnabled = 0;

  ULONGLONG history = PnpHistoryValue(Adapter);
  // The 64-bit history is stored as two 32-bit values: 0x123456789A becomes 0x12 in the high one
  // and 0x3456789A in the low one.
  MpWriteRegistryDWord(Adapter->MiniportAdapterHandle, u"PnpEventHigh", (ULONG)(history >> 32));
  MpWriteRegistryDWord(Adapter->MiniportAdapterHandle, u"PnpEventLow", (ULONG)history);

  MP_LOG(MP_DBG_GENERAL, 1, "Corvane device De-Registration");
  // The close handler has done this already, but a failed open arrives here directly with the
  // device still registered.
  MPDeregisterDevice(Adapter, &MpCntlMutex);
  if (CoexClientWanted(Adapter) && lte_coex_Deinit(Adapter) < 0) MP_LOG(MP_DBG_GENERAL, 0, "lte-COEX Deinit failed!\n");
  MPAdapterShutdown(Adapter, NdisShutdownPowerOff);

  // Open zeroes the interval when it has no timer running, so both fields together say whether
  // there is one to cancel. It must not fire once the NIC is taken down below.
  if (Adapter->RadioEnableInterval != 0 && Adapter->RadioEnableTimer != nullptr) {
    MpTimerCancel(&Adapter->RadioEnableTimer);
    MpTimerFree(&Adapter->RadioEnableTimer);
    Adapter->RadioEnableTimer = nullptr;
  }
  if (Adapter->InterruptHandle != nullptr) {
    NdisMDeregisterInterruptEx(Adapter->InterruptHandle);
    Adapter->InterruptHandle = nullptr;
  }
  // The two threads stay alive during this wait, so work still queued on them can finish and give
  // up its references.
  DropBaseReference(Adapter);

  MpDeferThreadStop(Adapter);
  MpWorkItemThreadStop(Adapter);
  // After the threads have stopped, so nothing running on them still uses what is released here.
  MpTerminateNic(Adapter);
  MpDeleteWdfDevice(Adapter);
  // Makes the next WdiInitializeCntl go through ReviveClosedAdapter, which restores the thread,
  // the device and the counters removed or used up here.
  Adapter->ControlPathState = MP_CONTROL_PATH_CLOSED;
  MP_LOG(MP_DBG_GENERAL, 1, "%s \n", "WdiDeinitializeCntl");
  return NDIS_STATUS_SUCCESS;
}

// Undoes MpInitializeAdapter in reverse order. The NIC object itself stays in the adapter, so a
// later open can initialise it again; MpFreeAdapter frees it.
VOID MpTerminateNic(PADAPTER Adapter) {
  MpNanDeInit(Adapter);
  if (Adapter->pNic != nullptr) UnregisterRadioEventTable(Adapter);
  // After a failed resume only the last step is skipped; the NAN module and the event table have
  // been taken down by this point.
  if (MpAdapterTestPowerFlags(Adapter, MP_ADAPTER_PS_RESUME_FAILED)) {
    MpLogPrint(0, "MP", nullptr, "Ignore to terminate NIC when resume fail.\n");
    return;
  }
  Hw11ReleaseTxMmpdus((PNIC)Adapter->pNic);
}
