// The OID side outside WDI messages: the query handler of standard, dot11 and private OIDs and the routines it shares
// with the IHV extension path, the abort handlers' contract, and the supported-OID list.
#pragma once

#include "core/adapter.h"
#include "platform/ndis/ndis_oid.h"
#include "platform/wdi/wdi_messages.h"

struct _MP_PORT;

// ----- OIDs the handlers name ---------------------------------------------------------------------------------------
#define OID_GEN_SUPPORTED_LIST 0x00010101u
#define OID_GEN_VENDOR_DESCRIPTION 0x0001010Du
#define OID_GEN_LINK_STATE_QUERY 0x00010207u  // the link-state query as this driver's query side answers it
#define OID_GEN_STATISTICS 0x00020106u
#define OID_GEN_CURRENT_PACKET_FILTER 0x0001010Eu
#define OID_DOT11_NIC_SPECIFIC_EXTENSION 0x0D01035Cu
#define OID_DOT11_CURRENT_OPERATION_MODE 0x0D010308u
#define OID_DOT11_ENUM_BSS_LIST 0x0E010179u
#define OID_DOT11_CREATE_MAC 0x0E040101u
#define OID_DOT11_DELETE_MAC 0x0E040102u

// The supported-OID list: 306 values (three of them twice), answered whole.
#define MP_SUPPORTED_OID_COUNT 306u
const ULONG* MpSupportedOidList();

// The OID-name table in its order (186 rows), for the supported list.
ULONG MpOidNameTableCount();
ULONG MpOidNameTableAt(ULONG Index);

// The first word of a NIC-specific-extension query that carries a firmware test command (the test tool sends the
// same word). Only a driver in a test mode (DriverMode not 0) passes such a command on.
#define MP_UTF_COMMAND_MARKER 0x46545556u  // "VUTF"

// The query routines of the query handler that other paths call too. Each takes the answer buffer and its length
// and sets the written and needed counts.
NDIS_STATUS MpQueryInformationBuffer(struct _MP_PORT* Port, ULONG Oid, PVOID Buffer, ULONG Length, PULONG Written,
                                     PULONG Needed);
NDIS_STATUS MpQueryFragmentationThreshold(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written,
                                          PULONG Needed);
NDIS_STATUS MpQueryCountryString(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed);
NDIS_STATUS MpQueryP2pWfdChannelList(PADAPTER Adapter, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed);
ULONG MpGetPortPhyId(struct _MP_PORT* Port);
ULONG MpGetPortPhyParam(struct _MP_PORT* Port);

// The private queries (0xFF000000 and up) of the query handler.
NDIS_STATUS MpQueryPrivateInformation(struct _MP_PORT* Port, ULONG Oid, PVOID Buffer, ULONG Length, PULONG Written,
                                      PULONG Needed);

// The BSS-list query (the method OID_DOT11_ENUM_BSS_LIST and the private BSS-list queries): the port's BSS list
// behind a 12-byte object header in the output; an output shorter than 12 bytes gets 16 needed and 0x80000005.
NDIS_STATUS MpEnumerateBssList(struct _MP_PORT* Port, PVOID Buffer, ULONG InputLength, ULONG OutputLength,
                               PULONG Written, PULONG Needed);

// The station statistics record of private query 0xFF500009 (200 bytes, naturally aligned, zero where nothing
// counts): the NIC's device counters (two pairs and a fifth), the vap's unicast and multicast transmit and receive
// errors, the PHY counters summed over every PHY of the adapter, the six transmit-queue sums, and, while the station
// is associated, its receive rate (Mbit/s when the NIC reports kbit/s) and its four link counters.
typedef struct _MP_STATION_STATISTICS {
  ULONGLONG DeviceCounters[5];  // offset 0
  ULONGLONG VapTxErrors[2];     // 40: unicast, multicast
  ULONGLONG VapRxErrors[2];     // 56
  ULONGLONG PhyTxFrames;        // 72
  ULONGLONG PhyTxFailed;        // 80
  ULONGLONG PhyTxRetried;       // 88
  ULONGLONG PhyRxFrames;        // 96
  ULONGLONG TxQueue[6];         // 104
  ULONG RxRate;                 // 152
  ULONG Reserved0;
  ULONGLONG LinkCounters[4];    // 160
  ULONGLONG Reserved1;          // 192
} MP_STATION_STATISTICS;
static_assert(sizeof(MP_STATION_STATISTICS) == 200, "station statistics record");

// The vap's probe-request vendor-element capture record; made (zeroed, from the radio's allocator) when asked to
// and missing, null when it cannot be had. The vap frees it when it goes.
struct ieee80211_vap;
struct ieee80211_probereq_capture* MpVapVendorIeCapture(struct ieee80211_vap* Vap, BOOLEAN Create);

// The multicast cipher list, the WAPI setters and the key-mapping key (wdi/cipher_setters.cpp).
NDIS_STATUS MpSetEnabledMulticastCipherAlgorithm(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read,
                                                 PULONG Needed);
NDIS_STATUS MpSetWapiParameter(struct _MP_PORT* Port, ULONG Oid, PVOID Buffer, ULONG Length, PULONG Read,
                               PULONG Needed);
NDIS_STATUS MpSetCipherKeyMappingKey(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed);

// The abort handlers of the command table's abortable rows: (adapter, abort parameters).
NDIS_STATUS WdiAbortTaskScanHdlr(PADAPTER Adapter, const WDI_ABORT_TASK_PARAMETERS* Params);
NDIS_STATUS WdiAbortTaskConnHdlr(PADAPTER Adapter, const WDI_ABORT_TASK_PARAMETERS* Params);
NDIS_STATUS WdiAbortTaskRoamHdlr(PADAPTER Adapter, const WDI_ABORT_TASK_PARAMETERS* Params);
NDIS_STATUS WdiAbortTaskP2pDiscoverHdlr(PADAPTER Adapter, const WDI_ABORT_TASK_PARAMETERS* Params);
NDIS_STATUS WdiAbortTaskSendActionHdlr(PADAPTER Adapter, const WDI_ABORT_TASK_PARAMETERS* Params);

// The TCP offload capabilities (the stored checksum settings while they are current, else the defaults) and the
// task-offload current-configuration indication that reports them after a change.
NDIS_STATUS WdiGetTcpOffloadCaps(PADAPTER Adapter, WDI_TCP_OFFLOAD_CAPABILITIES* Caps);
NDIS_STATUS WdiIndTaskOffloadCurConf(struct _MP_PORT* Port, ULONG PortNumber);

// The set and method handlers (buffer forms) and the IHV extension routines.
NDIS_STATUS MpSetInformationBuffer(struct _MP_PORT* Port, ULONG Oid, PVOID Buffer, ULONG Length, PULONG Read,
                                   PULONG Needed);
// Whether the OID is answered after its request returns (the dot11 reset requests: the reset work item completes
// them). Paths that answer their caller at once (the IHV extension, the tools' OID requests) refuse these OIDs.
BOOLEAN MpOidCompletesLater(ULONG Oid);
NDIS_STATUS MpQuerySetInformationBuffer(struct _MP_PORT* Port, ULONG Oid, PVOID Buffer, ULONG InputLength,
                                        ULONG OutputLength, ULONG MethodId, PULONG Written, PULONG Read,
                                        PULONG Needed);
NDIS_STATUS MpNicSpecificExtension(struct _MP_PORT* Port, PVOID Buffer, ULONG InputLength, ULONG OutputLength,
                                   PULONG BytesWritten, PULONG BytesRead, PULONG BytesNeeded);
NDIS_STATUS MpForwardOidRequests(struct _MP_PORT* Port, ULONG Oid, ULONG RequestType, PVOID Buffer, ULONG InputLength,
                                 ULONG OutputLength, PULONG BytesWritten, PULONG BytesNeeded, PULONG BytesRead);
VOID MpOidRequestComplete(struct _MP_PORT* Port, NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST Request,
                          NDIS_STATUS Status);
VOID MpCompleteAdapterPendingOid(PADAPTER Adapter, NDIS_STATUS Status, PNDIS_OID_REQUEST Request);
// Reads "DriverVersion": its length in characters (terminator excluded) into *Count, and its characters into the
// caller's MP_DRIVER_VERSION_CHARS when they fit.
#define MP_DRIVER_VERSION_CHARS 20u
NDIS_STATUS MpQueryDriverVersion(NDIS_HANDLE MiniportAdapterHandle, PWSTR Characters, PULONG Count);
// Sets or clears the port's bit in the adapter's promiscuous and all-multicast masks from its packet filter.
VOID MpUpdatePacketFilterMasks(struct _MP_PORT* Port);

// Port-list removal (without a lock of its own: Port11TakeOutOfList holds the list's write lock around it), the
// operation mode of a port in its INIT state (the port may be replaced), its receive packet filter, and the phy mode
// of a regulatory 5-GHz mode.
VOID MpRemovePortFromList(PADAPTER Adapter, struct _MP_PORT* Port);
NDIS_STATUS MpSetOperationMode(struct _MP_PORT** Port, ULONG OperationMode);
NDIS_STATUS MpSetPacketFilter(struct _MP_PORT* Port, ULONG Filter);
ULONG Reg5GMappingToPhyMode(ULONG RegPhyMode);
// The WDI association status of a dot11 one, and the status a connect or roam task completes with.
USHORT Dot11ToWdiAssociationStatus(ULONG Status);
NDIS_STATUS Dot11ToWdiTaskStatus(struct _MP_PORT* Port, LONG Code);
// The factory self-test's result to the platform (the radio-state hand-off, Mp11HandlePhyStateChange, is declared
// in wdi/wdi_services.h).
VOID FtmIndicateSelfTestResult(PADAPTER Adapter, LONG Result);

// The builders of the adapter-capabilities answer. Arrays go on the command's allocation chain; the band list, the
// PHY list, the version text and the country text live in the driver's static storage and are rebuilt every time.
NDIS_STATUS WdiGetInterfaceAttributes(PADAPTER Adapter, WDI_INTERFACE_ATTRIBUTES* Attributes);
NDIS_STATUS WdiGetStationAttributes(PADAPTER Adapter, WDI_STATION_ATTRIBUTES* Attributes, PVOID* Chain);
NDIS_STATUS WdiGetChannelList(PADAPTER Adapter, ULONG BandId, WDI_BAND_INFO* Band, PVOID* Chain);
NDIS_STATUS WdiGetBandInfo(PADAPTER Adapter, WDI_BAND_INFO** Bands, PULONG Count, PVOID* Chain);
NDIS_STATUS WdiGetPhyInfo(PADAPTER Adapter, WDI_PHY_INFO** Phys, PULONG Count, PVOID* Chain);
NDIS_STATUS WdiGetCountryRegionStrings(PADAPTER Adapter, PUCHAR* Strings, PULONG Count);
NDIS_STATUS WdiGetPmCapabilities(PADAPTER Adapter, ULONG Words[WDI_PM_CAPABILITY_WORDS]);
NDIS_STATUS WdiGetApAttributes(PADAPTER Adapter, WDI_AP_ATTRIBUTES* Attributes, PVOID* Chain);

// Channel information: the radio's channels without those sharing a flag with the excluded words (A: the flag word,
// B: the extended flags), the vap's current channel's index among them; the same with noise floors; the wrapped
// form behind an object header; the country, device-parameter and register queries; the access point's channels.
NDIS_STATUS MpQueryChanInfo(struct _MP_PORT* Port, ULONG ExcludedA, ULONG ExcludedB, PVOID Buffer, ULONG Length,
                            PULONG Written, PULONG Needed);
NDIS_STATUS MpQueryChanNFInfo(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed);
// Private sets: the station's traffic-stream requests (plain and WMM admission control) and the caller's application
// element for a frame type.
NDIS_STATUS MpCvnSetAddTspecSend(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed);
NDIS_STATUS MpCvnSetDelTspecSend(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed);
NDIS_STATUS MpCvnSetWmmacAddTspecSend(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read,
                                      PULONG Needed);
NDIS_STATUS MpCvnSetWmmacDelTspecSend(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read,
                                      PULONG Needed);
NDIS_STATUS MpCvnSetAppIe(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed);
// The bands, supported phymodes and Wi-Fi Direct channels of the device (a 120-byte head and 8 bytes per channel).
NDIS_STATUS MpQuerySupportChannelPhymode(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written,
                                         PULONG Needed);
NDIS_STATUS MpCvnQueryChanInfo(struct _MP_PORT* Port, ULONG ExcludedA, ULONG ExcludedB, PVOID Buffer, ULONG Length,
                               PULONG Written, PULONG Needed);
NDIS_STATUS MpCvnQueryCountryIso(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed);
NDIS_STATUS MpCvnQueryDeviceParam(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed);
NDIS_STATUS MpCvnQueryRegister(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed);
NDIS_STATUS MpCvnQueryExtApChanList(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written,
                                    PULONG Needed);

// ----- Wi-Fi Direct group start and the group-owner channel settings ------------------------------------------------
// The group owner's desired channel from the operating channel the platform advertised, or the one the device
// learned from a peer not long ago (the smart group-owner feature).
VOID MpWfdGroupStartParameters(struct _MP_PORT* Port, const UCHAR Country[3], UCHAR RegClass, UCHAR Channel);
// Private set 0xFFA31021: the channel (byte 2) and PHY mode (byte 1) a connection-sharing group owner must use.
NDIS_STATUS MpWfdSetICSChannelPhymode(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed);
// Private set 0xFFA31013: the Wi-Fi Direct device's operating channel (5 bytes, passed on whole).
NDIS_STATUS MpWfdSetOperatingChannel(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed);
