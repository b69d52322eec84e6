// The per-device record of the Wi-Fi driver. Every subsystem reaches the device through it.
//
// The record is zeroed when it is allocated; a field not initialised explicitly starts at 0. Records that belong
// to other subsystems (the NIC, the ports, the WDI command records, the data-path device) are reached through
// pointers or added in the marked places below, so that each owner extends the record through this header.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"

struct _NIC;
struct _MP_PORT;
struct _MP_TIMER;
struct _MP_WORK_ITEM;
struct _NDIS_RW_LOCK_EX;  // the platform's read-write lock, allocated by NdisAllocateRWLock

// ----- AdapterStatus bits ------------------------------------------------------------------------------------
// Changed only by an atomic OR or an atomic AND with the complement (MpAdapterSetStatus / MpAdapterClearStatus);
// where a change must agree with other state it is made under StatusLock. Bits not listed are never set.
#define MP_ADAPTER_RESET_IN_PROGRESS 0x00000001u           // connect and scan requests are refused
#define MP_ADAPTER_RESET_REQUESTED 0x00000002u             // with bit 0: an internal reset is pending
#define MP_ADAPTER_HALT_IN_PROGRESS 0x00000010u            // no internal reset starts
#define MP_ADAPTER_DOT11_RESET 0x00000040u                 // no internal reset starts
#define MP_ADAPTER_SURPRISE_REMOVED 0x00000100u            // no register is touched
#define MP_ADAPTER_PAUSED 0x00000200u                      // scans are refused
#define MP_ADAPTER_SCAN_CLAIMED 0x00000800u                // a scan owns the radio
#define MP_ADAPTER_RESTRICTED_SCAN_CLAIMED 0x00001000u     // a restricted scan owns the radio
#define MP_ADAPTER_SCAN_RUNNING 0x00002000u                // a claim fails while any scan bit is set
#define MP_ADAPTER_RADIO_OFF 0x00010000u                   // the radio is off
#define MP_ADAPTER_INTERNAL_PAUSE 0x00020000u              // an operation-mode change paused the adapter
#define MP_ADAPTER_POWER_TRANSITION 0x00040000u            // a return to D0 runs
#define MP_ADAPTER_POWER_PAUSED 0x00100000u                // work held: queued work items do not wake the dispatcher
#define MP_ADAPTER_TARGET_RECOVERY 0x00200000u             // OIDs and de-initialisation wait for it
#define MP_ADAPTER_TARGET_SUSPENDED 0x00400000u            // the target is asleep
#define MP_ADAPTER_PLR_PENDING 0x00800000u                 // a platform-level reset follows
#define MP_ADAPTER_THERMAL_RADIO_OFF 0x01000000u           // radio off for thermal mitigation
#define MP_ADAPTER_DUMP_RUNNING 0x02000000u                // a host-side dump is being written
#define MP_ADAPTER_DUMPED 0x04000000u                      // dumps are written once
#define MP_ADAPTER_SHUTDOWN 0x08000000u                    // WDI commands and bug checks are refused
#define MP_ADAPTER_NIC_SHUTDOWN 0x10000000u                // the NIC is halted
#define MP_ADAPTER_INITIALIZING 0x20000000u                // control-path initialisation runs; target dumps refused
#define MP_ADAPTER_TARGET_LOST 0x40000000u                 // the target-presence check failed
#define MP_ADAPTER_BUGCHECK_HIT 0x80000000u                // later bug-check requests are ignored

// The bits a scan claim tests.
#define MP_ADAPTER_SCAN_BITS (MP_ADAPTER_SCAN_CLAIMED | MP_ADAPTER_RESTRICTED_SCAN_CLAIMED | MP_ADAPTER_SCAN_RUNNING)

// ----- PowerFlags bits (atomic OR and AND) -------------------------------------------------------------------
#define MP_ADAPTER_PS_D3_POWEROFF_STATE 0x01u   // D3 without wake-on-wireless (under PowerRecoveryMutex)
#define MP_ADAPTER_PS_D3_WOW_STATE 0x02u        // D3 with wake-on-wireless (under PowerRecoveryMutex)
#define MP_ADAPTER_PS_D3_ENTERING 0x04u         // a D3 entry runs
#define MP_ADAPTER_PS_RESUME_FAILED 0x08u       // the last NIC resume failed
#define MP_ADAPTER_PS_PLATFORM_SHUTDOWN 0x10u   // the restart/dump service reported a shutdown state
#define MP_ADAPTER_PS_CE_INDEX_ERROR 0x20u      // the copy engine saw an inconsistent completed-send index

// ----- Protocol-offload slots ---------------------------------------------------------------------------------
#define MP_PROTOCOL_OFFLOAD_SIZE 240u
#define MP_ARP_OFFLOAD_SLOTS 2u
#define MP_NS_OFFLOAD_SLOTS 2u
#define MP_DISALLOWED_BAND_IDS 3u
typedef struct _MP_PROTOCOL_OFFLOAD_SLOT {
  UCHAR Valid;
  UCHAR Record[MP_PROTOCOL_OFFLOAD_SIZE];
} MP_PROTOCOL_OFFLOAD_SLOT;

// ----- MiniportState ----------------------------------------------------------------------------------------
#define MP_MINIPORT_STATE_ALLOCATED 0u  // allocated, never opened
#define MP_MINIPORT_STATE_PAUSED 1u   // also right after initialisation
#define MP_MINIPORT_STATE_PAUSING 2u
#define MP_MINIPORT_STATE_RUNNING 3u

// ----- DevicePowerState -------------------------------------------------------------------------------------
#define MP_DEVICE_POWER_D0 1u
#define MP_DEVICE_POWER_D1 2u
#define MP_DEVICE_POWER_D2 3u
#define MP_DEVICE_POWER_D3 4u

// ----- Sizes ------------------------------------------------------------------------------------------------
#define MP_MAX_PORTS 5u              // port numbers 0 to 4; 5 and above have no port
#define MP_MAX_PHY_TYPES 16u
#define MP_PHYMODE_COUNT 25u         // phymodes of the 802.11 stack
#define MP_PHY_ID_NONE 0xFFFFFFFFu
#define MP_TX_POWER_LEVEL_COUNT 4u
#define MP_OFFLOAD_SETTING_COUNT 13u
// The bytes of OffloadSettings: the settings-current mark (set by an offload property, cleared once the resulting
// configuration is indicated), the two encapsulation switches (1 on), then per checksum kind (IPv4 header,
// TCP/IPv4, UDP/IPv4, TCP/IPv6, UDP/IPv6) a transmit and a receive byte (1 on, 2 off). OffloadSettingsExtra is the
// encapsulation every checksum record reports.
#define MP_OFFLOAD_CURRENT 0u
#define MP_OFFLOAD_ENCAP_SWITCH(n) (1u + (n))
#define MP_OFFLOAD_TX(kind) (3u + 2u * (kind))
#define MP_OFFLOAD_RX(kind) (4u + 2u * (kind))
#define MP_WDI_INIT_PARAMETERS_SIZE 40u
#define MP_PNP_HISTORY_COUNT 16u
#define MP_BUGCHECK_RECORD_COUNT 5u
#define MP_COUNTRY_TEXT_SIZE 4u      // three characters and a terminator

typedef struct _MP_PNP_HISTORY_ENTRY {
  ULONGLONG Uptime;  // milliseconds
  ULONG Event;
} MP_PNP_HISTORY_ENTRY;

typedef struct _MP_BUGCHECK_RECORD {
  ULONG Code;
  TIME_FIELDS LocalTime;
} MP_BUGCHECK_RECORD;

// One firmware assertion as the target-failure handling keeps it (a ring of three in the adapter).
#define MP_ASSERT_RECORD_COUNT 3u
#define MP_ASSERT_CONTEXT_WORDS 60u
typedef struct _MP_ASSERT_RECORD {
  ULONG Number;              // the assertion counter after this failure (the first is 1)
  UCHAR ContextValid;        // 1 when the CPU context was read, 0 when the device was not attached
  USHORT Time[8];            // local time of the log: year, month, day, hour, minute, second, milliseconds, weekday
  ULONG Registers[MP_ASSERT_CONTEXT_WORDS];  // the firmware's CPU context
} MP_ASSERT_RECORD;
// The cellular-unsafe channels of the coexistence client: four LTE bitmaps (band 40 sub-bands 0 to 2, then bands 41
// and 7; bit n: 2.4-GHz channel n + 1), three TD-SCDMA and four GSM lists (a count and up to 100 channels each).
#define MP_COEX_LIST_SIZE 100u
typedef struct _MP_COEX_CHANNEL_LIST {
  UCHAR Count;
  UCHAR Channels[MP_COEX_LIST_SIZE];
} MP_COEX_CHANNEL_LIST;
typedef struct _MP_COEX_CHANNEL_DATA {
  USHORT LteBitmap[4];
  MP_COEX_CHANNEL_LIST TdsCdma[3];
  MP_COEX_CHANNEL_LIST Gsm[4];
} MP_COEX_CHANNEL_DATA;

typedef struct _ADAPTER {
  // ----- Identity and objects ----------------------------------------------------------------------------
  LIST_ENTRY AdapterListLink;         // on the global adapter list
  NDIS_HANDLE MiniportAdapterHandle;  // identifies the adapter on the adapter list
  struct _NIC* pNic;
  struct _WDI_ADAPTER_STATE* pWdiState;  // WDI control: pending and hanging slots, history, OID log
  struct _MP_PORT* PortList[MP_MAX_PORTS];  // slot 0 is the default (station) port
  ULONG NumberOfPorts;
  volatile LONG AdapterStatus;        // MP_ADAPTER_* bits
  ULONG MiniportState;                // MP_MINIPORT_STATE_*
  KMUTEX AdapterMutex;
  KMUTEX PowerRecoveryMutex;
  KMUTEX DumpMutex;
  volatile LONG PauseCount;
  volatile LONG MiniportRefCount;
  KEVENT RefCountZeroEvent;
  volatile LONG SgDmaPendingCount;
  KEVENT SgDmaDrainEvent;
  volatile LONG64 TotalTransmits;
  volatile LONG UapsdPortCount;
  // MP_DEVICE_POWER_*; written on the power path, read from timers, DPCs and bug checks: use the accessors.
  volatile ULONG DevicePowerState;
  KMUTEX ConnectMutex;
  NDIS_SPIN_LOCK StatusLock;          // spin lock and the saved interrupt level
  ULONG TransmitBuffers;
  volatile LONG PauseDrainCount;
  KEVENT PauseDrainEvent;

  // ----- Data, hang check and radio ----------------------------------------------------------------------
  // Management-frame pools of the NIC layer (ports/nic.h): the records, their free lists and the buffers the
  // transmit DMA pool had to allocate directly.
  ULONG TotalTxMMPDUs;
  struct _TX_MMPDU* TxMMPDUs;         // TotalTxMMPDUs records in one allocation
  NDIS_SPIN_LOCK TxMMPDULock;
  LIST_ENTRY TxMMPDUFreeList;
  LIST_ENTRY TxDmaDirectAllocList;
  // The records kept for received management frames, on their own free list under TxMMPDULock.
  ULONG TotalRxMMPDUs;
  struct _TX_MMPDU* RxMMPDUs;
  LIST_ENTRY RxMMPDUFreeList;
  ULONG ReceiveBuffers;
  volatile LONG RxIndicationCount;
  KEVENT PauseCompleteEvent;
  volatile LONG PauseWaiters;
  volatile LONG PendingSends;
  ULONGLONG LastTotalTransmits;
  ULONG StallPeriods;
  struct _MP_WORK_ITEM* NdisResetWorkItem;
  struct _MP_WORK_ITEM* Dot11ResetWorkItem;
  UCHAR RadioOn;
  volatile UCHAR rfkill_wait_pending;
  // The PHY-state work item: forced (byte), asked for by WDI's radio-state task (byte), the last state applied.
  UCHAR PhyStateForce;
  UCHAR PhyStateByWdi;
  ULONG LastRadioState;
  ULONGLONG Dot11ResetMutexWaitUs;  // how long the last dot11 reset waited for AdapterMutex  // 1 while an RF-kill configuration waits for the firmware's state event
  ULONG RadioEnable;
  ULONG HangResetCount;
  ULONG NdisResetRequests;
  NDIS_HANDLE InterruptHandle;
  ULONG RadioEnableInterval;          // seconds
  struct _MP_TIMER* RadioEnableTimer;
  ULONG OverrideTxOk;
  ULONG NumPhyTypes;
  ULONG PhyType[MP_MAX_PHY_TYPES];
  ULONG PhyModeOfPhy[MP_MAX_PHY_TYPES];
  ULONG PhyIdOfMode[MP_PHYMODE_COUNT];
  ULONG TxPowerLevelCount;
  ULONG TxPowerLevels[MP_TX_POWER_LEVEL_COUNT];
  struct _MP_WORK_ITEM* DeferredOidWorkItem;
  PVOID pStaticConfig;
  PVOID pTestConfig;
  ULONG P2pDevEnabled;
  ULONG ThirdPortEnabled;
  ULONG ThirdPortApFlag;
  ULONG ThirdPortDataPathFlag;
  ULONG ThirdPortRequest;             // a station port asked for its operation mode before it had one
  // Completes the private adapter requests 0xFF800001 and 0xFF800002 that the adapter pended (request, status,
  // adapter); null when nobody waits for them.
  VOID (*PrivateOidCompletion)(struct _NDIS_OID_REQUEST* Request, NDIS_STATUS Status, struct _ADAPTER* Adapter);

  // Configuration copies, each named after its registry value.
  ULONG NaNMaxReqs;
  ULONG wapiEnable;
  ULONG WapiUnicastKeyIndex;  // the key index of the last WAPI unicast key
  ULONG EnableUpdateRSSI;
  ULONG DriverMode;
  USHORT BeaconInterval;
  ULONG HwPatchDebug;
  ULONG KivrelEnable;
  LONG AdjustRSSI;
  USHORT ocsEnable;
  UCHAR EnableSmartGO;
  ULONG TxBfee;
  UCHAR TxBfeeEnable;
  UCHAR TXBF_WAR;
  ULONG P2pWFDPerf;
  ULONG disableRegdmnIoctl;
  ULONG IdlePowerSave;
  ULONG ProtocolPowerSave;
  ULONG enableRssiRoaming;
  ULONG attachRetryCnt;
  ULONG WaitTargetEventTime;
  ULONG enableTCPChkSumOffload;
  ULONG enableActionFrame;
  ULONG enableHessidConnection;
  ULONG bvtWAR;
  ULONG StaScanSetting;               // fixed at 2; an OID queries and sets it
  ULONG CurrentLookahead;             // set by OID_GEN_CURRENT_LOOKAHEAD
  ULONG PrivateSetting01010B;         // stored by the private set 0xFF01010B; nothing reads it
  // The port-free guard: a port's free counts 0x10000 while it runs and sets the bit of its vap's vdev id beside
  // it (two frees may run at once: each keeps its own bit); each delivery of scan or statistics events counts one
  // for as long as it runs, so the free waits for those in flight and later ones of those vdevs are held back
  // (MpPortFreeGuardEnter, MpPortFreeGuardLeave).
  volatile LONG PortFreeGuard;
  volatile LONG PortFreeVdevMask;

  struct _NDIS_RW_LOCK_EX* PortListLock;  // guards PortList additions and removals

  // ----- Power, threads and platform bookkeeping ---------------------------------------------------------
  ULONG PendingCountryCode;
  CHAR PendingCountryText[MP_COUNTRY_TEXT_SIZE];

  // Deferred calls (core/os_services.h): the queue, its lock, semaphore, stop flag and thread.
  LIST_ENTRY DeferQueue;
  NDIS_SPIN_LOCK DeferLock;
  KSEMAPHORE DeferSemaphore;
  volatile LONG DeferStop;
  PKTHREAD DeferThread;
  // Work items (core/os_services.h): the queue, its lock, the dispatcher's semaphore, stop flag and thread.
  LIST_ENTRY WorkItemQueue;
  NDIS_SPIN_LOCK WorkItemLock;
  KSEMAPHORE WorkItemSemaphore;
  volatile LONG WorkItemStop;
  BOOLEAN WorkItemQueueClosed;       // under WorkItemLock: the stopped dispatcher takes no more items
  PKTHREAD WorkItemThread;
  volatile LONG OutstandingWork;      // armed timers plus work items handed to the system and not finished
  KEVENT WorkDrainEvent;              // set when OutstandingWork reaches 0 while the threads stop
  volatile LONG WorkItemRunning;      // work-item callbacks running

  NDIS_HANDLE WdfDevice;
  PVOID pAdapterOxbrContext;
  ULONG g11bNicState;
  ULONG g11aNicState;
  ULONG g11gNicState;
  ULONG g11nNicState;
  UCHAR BandCapability;
  volatile LONG BeaconOwnership;      // 1 at rest
  UCHAR IbssOwnsBeacon;
  UCHAR SoftApOwnsBeacon;
  ULONG MonitorMode;
  // The NAN relay (ports/nan.cpp): requests waiting to be sent and those sent and not yet completed, each list
  // with its lock; the outstanding count, the push-in-progress flag and the buffer firmware messages are indicated
  // from.
  UCHAR NanEnabled;
  LIST_ENTRY NanRequestList;
  KSPIN_LOCK NanRequestLock;
  LIST_ENTRY NanOutstandingList;
  KSPIN_LOCK NanOutstandingLock;
  volatile LONG NanOutstandingReqs;
  volatile LONG NanPushInProgress;
  PUCHAR NanIndicationBuffer;
  ULONG RecEventEnable;
  PVOID FwEventRecordBuffers;
  PVOID FwEventRecordDescriptors;
  UCHAR FwEventRecordWriteIndex;
  UCHAR FwEventRecordReadIndex;
  NDIS_SPIN_LOCK FwEventRecordLock;
  PVOID PciRealBuffer;
  ULONG PciRealBufferLength;
  // WDI command slots, hanging slots and command history of the WDI dispatcher go here.
  ULONG NloMode;                      // 3 from allocation
  UCHAR OffloadSettings[MP_OFFLOAD_SETTING_COUNT];
  UCHAR OffloadSettingsExtra;         // 0x20 from allocation
  PVOID pTxRxPdev;
  UCHAR WdiInitParameters[MP_WDI_INIT_PARAMETERS_SIZE];
  UCHAR PnpHistoryCursor;
  MP_PNP_HISTORY_ENTRY PnpHistory[MP_PNP_HISTORY_COUNT];
  ULONGLONG AllocationUptime;         // ms
  ULONGLONG LowPowerEntryUptime;
  ULONGLONG LastLowPowerDuration;     // ms
  ULONG enableDMAv3;
  ULONG NumOfMapRegisters;
  ULONG TxBatchSize;
  ULONG DataProtocolPrint;
  ULONG D3Entering;
  ULONG D3TimingOpEnable;
  volatile LONG PowerFlags;           // MP_ADAPTER_PS_* bits
  volatile LONG WorkItemHoldCount;    // while non-zero the dispatcher hands out nothing
  PVOID DumpAreaAddress;
  ULONGLONG DumpAreaPhysical;
  ULONG DumpAreaLength;
  UCHAR wlanCrashDumpToUefiArea;
  TIME_FIELDS OpenTime;
  MP_BUGCHECK_RECORD BugCheckRecords[MP_BUGCHECK_RECORD_COUNT];
  KMUTEX PortMutex;
  volatile LONG HangCheckInFlight;
  volatile LONG WdiPeriodicCallbacks;  // station periodic callbacks running (interlocked only)
  ULONG WowArmed;
  // Protocol offloads the platform handed down for the low-power periods (ports/nic_power.cpp): two ARP, two
  // neighbour-solicitation and one group-key rekey slot, each a copy of the platform's record. No lock: WDI control
  // runs one property at a time.
  MP_PROTOCOL_OFFLOAD_SLOT ArpOffloads[MP_ARP_OFFLOAD_SLOTS];
  MP_PROTOCOL_OFFLOAD_SLOT NsOffloads[MP_NS_OFFLOAD_SLOTS];
  MP_PROTOCOL_OFFLOAD_SLOT RekeyOffload;
  // The platform's adapter configuration (WDI control): MAC address, threshold, group-owner reset policy,
  // disallowed band ids; the network-list-offload scan mode is NloMode.
  UCHAR ConfigMacAddress[6];
  ULONG ConfigThreshold;
  ULONG ConfigGoResetPolicy;
  ULONG DisallowedBandIds[MP_DISALLOWED_BAND_IDS];
  struct _MP_WORK_ITEM* CoexWorkItem;
  NDIS_SPIN_LOCK FreqAvoidLock;       // frequency avoidance (offload control): guards the saved report
  PVOID FreqAvoidSaved;               // a report that arrived while entering low power, run at the return to D0
  ULONG FreqAvoidPending;
  UCHAR UnsafeChanCount;              // unsafe channels in the firmware's last report
  ULONG LeHangDetectionRR;            // from the driver's own configuration at allocation; 1: LE hang detection
  ULONG TestValuesAbsent;             // 1 when no test value was found; the station applies them only when 0
  UCHAR RadioEventTableRegistered;    // the adapter's radio-level vap event table is registered with the radio
  UCHAR ControlPathState;             // MP_CONTROL_PATH_*: whether open or close ran last
  ULONG TargetRecoveryConfigured;     // the configured TargetRecoveryEnabled, kept by close for the next open

  // ----- Fields of other subsystems ----------------------------------------------------------------------
  // Interrupts of the PCIe device (transport): the type NDIS granted (1 line, 2 message-signalled), its message
  // table, whether the interrupt is reported active, and the requests being dispatched (suspend waits for 0).
  ULONG InterruptType;
  PVOID InterruptMessageTable;
  ULONG InterruptReportedActive;
  volatile LONG DispatchCount;
  // NIC layer: attach rounds left after the last resume.
  ULONG AttachRoundsLeft;
  // Target-failure handling (offload control): the assertion counter, the next ring slot and the ring.
  ULONG AssertCounter;
  ULONG AssertRingIndex;
  MP_ASSERT_RECORD AssertRecords[MP_ASSERT_RECORD_COUNT];
  // Data path: DMA of transmitted frames (NDIS scatter-gather DMA, or the adapter's own DMA adapter with its
  // device object and granted map registers), the send lock and transmit counters, the transmit checksum-offload
  // switches and the completion flag handed to the port layer's completion hook.
  NDIS_HANDLE NdisMiniportDmaHandle;
  ULONG ScatterGatherListSize;
  struct _DMA_ADAPTER* DmaAdapter;
  PDEVICE_OBJECT PhysicalDeviceObject;
  ULONG MapRegistersGranted;
  NDIS_SPIN_LOCK SendLock;
  volatile LONG64 TxSuccessCount;
  volatile LONG64 TxFailureCount;
  ULONG TxChecksumOffload;
  UCHAR TxCsumIpv4Offload, TxCsumIpv6Offload;
  UCHAR TxCsumIpv4Header, TxCsumIpv6Header;
  UCHAR TxCsumTcpIpv4, TxCsumUdpIpv4, TxCsumTcpIpv6, TxCsumUdpIpv6;
  UCHAR TxCompletionFlag;
  ULONG RxOffloadDisable;             // receive checksum offload off when non-zero
  volatile UCHAR RxHold;              // wake-on-wireless receive hold: received frames are queued, not indicated
  volatile LONG MonitorGate;          // 1 while monitor indications are allowed; each indication adds 1 as it runs
  // Port layer (ports/port.h): the addresses the capability builders pre-allocate for created ports (the default
  // station address, the Wi-Fi Direct device address and two interface addresses lent through the in-use mask), the
  // port-configuration mutex that port creation, deletion and operation-mode changes hold, the device-port-present
  // and port-removal flags, the per-port promiscuous and all-multicast masks (changed under PortListLock), and the
  // firmware-statistics request a port free waits for (pending flag, the vdev pending, 255 for none, and the
  // interlocked count of its users).
  UCHAR DefaultStationMacAddress[6];
  UCHAR DeviceMacAddress[6];
  UCHAR InterfaceMacAddress[2][6];
  UCHAR InterfaceAddressInUse;        // bit i: interface address i is lent to a port
  KMUTEX PortConfigMutex;
  UCHAR DevicePortPresent;
  ULONG PortRemovalFlag;
  ULONG PromiscuousPortMask;
  ULONG AllMulticastPortMask;
  // The platform's multicast addresses (at most 32), as the NIC's multicast filter takes them.
  UCHAR MulticastList[32][6];
  ULONG MulticastListCount;
  // Platform clients and diagnostics: the coexistence client's channel data and the Wi-Fi Direct device port's
  // readiness it waits for; the event the packet log signals when its ring wraps (referenced by the diagnostic
  // device, or null); the restore-user-priority setting of the target tool; the antenna layout of the SSID RSSI
  // query (2 swaps chains 0 and 1); whether a tool raised the system timer resolution.
  MP_COEX_CHANNEL_DATA CoexChannelData;
  volatile LONG bWfdDeviceInitialized;
  PKEVENT PktlogEvent;
  UCHAR RestoreUserPriority;
  ULONG AntennaLayout;
  UCHAR TimerResolutionSet;
  // Statistics: tool queries of the firmware event recorder.
  ULONG FwEventRecordQueries;
  UCHAR FwEventRecording;             // the tools started the firmware event recorder
  // The Wi-Fi Display IE store: entries {word, frame-kind mask, word, IE length, the IE bytes}; null and 0 from the
  // allocation, freed with the adapter. The display-capable flag says whether its IEs go out at all.
  PUCHAR WfdIeStore;
  ULONG WfdIeStoreLength;
  ULONG WfdDisplayCapable;
  // Wi-Fi Direct device port: the group-owner operating channel and class the P2P engine prefers, and the up-time
  // (ms) of that choice. The engine's thread writes the three while a group start reads them: they change together
  // under PreferredGoLock.
  UCHAR PreferredGoOpChannel;
  UCHAR PreferredGoOpClass;
  ULONGLONG PreferredGoChoiceTimeMs;
  NDIS_SPIN_LOCK PreferredGoLock;
  // Add fields that other subsystems need here, each with the subsystem that owns it. Locks that other
  // subsystems name differently are the ones above: the coexistence mutex is PortMutex, the reset-and-power
  // and recovery mutexes are AdapterMutex and PowerRecoveryMutex; the control mutex is the driver-wide
  // MpCntlMutex, not a field.
} ADAPTER, *PADAPTER;

// A delivery of firmware events that may reach a port's role (scan and statistics events) counts itself into the
// port-free guard for as long as it runs, so that a port's free waits for it. The answer holds a bit for the vdev id
// of each port being freed meanwhile, whose events the delivery drops; 0 when none is.
inline ULONG MpPortFreeGuardEnter(PADAPTER Adapter) {
  const LONG before = InterlockedIncrement(&Adapter->PortFreeGuard) - 1;
  return before != 0 ? (ULONG)ReadAcquire(&Adapter->PortFreeVdevMask) : 0u;
}
inline VOID MpPortFreeGuardLeave(PADAPTER Adapter) { InterlockedDecrement(&Adapter->PortFreeGuard); }
// Whether the answer of MpPortFreeGuardEnter names the vdev id.
inline BOOLEAN MpPortFreeGuardHolds(ULONG Freed, ULONG VdevId) { return VdevId < 32 && ((Freed >> VdevId) & 1u) != 0; }

// The control path's life: allocated and never opened, open, closed (and ready to be opened again).
#define MP_CONTROL_PATH_ALLOCATED 0u
#define MP_CONTROL_PATH_OPEN 1u
#define MP_CONTROL_PATH_CLOSED 2u

// The one adapter of the driver, or null (cleared when that adapter is freed).
extern PADAPTER MpGlobalAdapter;
// The tool command's bar on three set OIDs (current channel, current PHY id, beacon period): while it is set those
// sets succeed without effect. Set from the diagnostic device, read by the OID request path.
VOID MpSetOidSetBar(ULONG On);
BOOLEAN MpOidSetBarred();
// Bug-check records written since the driver loaded (the bug-check policy counts them); while none was written,
// opening the adapter clears its records.
extern volatile LONG MpBugCheckRecordsSinceLoad;

// ----- Small accessors -------------------------------------------------------------------------------------------
NDIS_HANDLE MpGetInterruptHandle(PADAPTER Adapter);
ULONG Mp11IsHaltInProgress(PADAPTER Adapter);
ULONG Mp11PhyModeToPhyId(PADAPTER Adapter, ULONG PhyMode);
NDIS_STATUS Mp11IncrementUapsdEnabledPortCount(PADAPTER Adapter);
// 0xC0010015 when the count falls below 0 (the count stays as stored).
NDIS_STATUS Mp11DecrementUapsdEnabledPortCount(PADAPTER Adapter);
struct _NET_BUFFER;
// The address of the buffer's current data, or null (less than 10 bytes of data, or the mapping failed).
PVOID MpMapNetBufferData(struct _NET_BUFFER* NetBuffer);

// ----- Status and power-flag helpers (atomic) ----------------------------------------------------------------
inline ULONG MpDevicePowerState(const ADAPTER* Adapter) { return ReadULongAcquire(&Adapter->DevicePowerState); }
inline VOID MpSetDevicePowerState(PADAPTER Adapter, ULONG State) { WriteULongRelease(&Adapter->DevicePowerState, State); }
inline ULONG MpAdapterSetStatus(PADAPTER Adapter, ULONG Bits) {
  return (ULONG)InterlockedOr(&Adapter->AdapterStatus, (LONG)Bits);
}
inline ULONG MpAdapterClearStatus(PADAPTER Adapter, ULONG Bits) {
  return (ULONG)InterlockedAnd(&Adapter->AdapterStatus, (LONG)~Bits);
}
inline BOOLEAN MpAdapterTestStatus(const ADAPTER* Adapter, ULONG Bits) {
  return (((ULONG)__atomic_load_n(&Adapter->AdapterStatus, __ATOMIC_SEQ_CST)) & Bits) != 0;
}
inline ULONG MpAdapterSetPowerFlags(PADAPTER Adapter, ULONG Bits) {
  return (ULONG)InterlockedOr(&Adapter->PowerFlags, (LONG)Bits);
}
inline ULONG MpAdapterClearPowerFlags(PADAPTER Adapter, ULONG Bits) {
  return (ULONG)InterlockedAnd(&Adapter->PowerFlags, (LONG)~Bits);
}
inline BOOLEAN MpAdapterTestPowerFlags(const ADAPTER* Adapter, ULONG Bits) {
  return (((ULONG)__atomic_load_n(&Adapter->PowerFlags, __ATOMIC_SEQ_CST)) & Bits) != 0;
}
// The adapter is suspended for a low-power transition: the target suspended, no return to D0 running, and either
// D0 with work held or a D3 power-off state (with or without wake-on-wireless).
inline BOOLEAN MpAdapterInLowPowerSuspend(const ADAPTER* Adapter) {
  if (!MpAdapterTestStatus(Adapter, MP_ADAPTER_TARGET_SUSPENDED) ||
      MpAdapterTestStatus(Adapter, MP_ADAPTER_POWER_TRANSITION)) {
    return FALSE;
  }
  if (MpDevicePowerState(Adapter) == MP_DEVICE_POWER_D0 && MpAdapterTestStatus(Adapter, MP_ADAPTER_POWER_PAUSED)) {
    return TRUE;
  }
  return MpAdapterTestPowerFlags(Adapter, MP_ADAPTER_PS_D3_POWEROFF_STATE | MP_ADAPTER_PS_D3_WOW_STATE);
}

// The port of a port number, or null: port numbers 5 and above never index PortList.
inline struct _MP_PORT* MpAdapterPort(const ADAPTER* Adapter, ULONG PortNumber) {
  return PortNumber < MP_MAX_PORTS ? Adapter->PortList[PortNumber] : nullptr;
}
