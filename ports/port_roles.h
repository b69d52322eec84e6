// What the port base calls of the four port roles: the station (Sta11), the access point and group owner (Ap11), the
// Wi-Fi Direct device (P2pWfd) and the Wi-Fi Direct client (P2pClient). Each role allocates the whole port record
// (the MP_PORT header with its own part behind it) and owns what the header's `Vap` points to.
#pragma once

#include "platform/wdi/wdi_messages.h"
#include "ports/port.h"

// ----- Station ----------------------------------------------------------------------------------------------------
NDIS_STATUS Sta11AllocateStation(PADAPTER Adapter, ULONG PortType, const UCHAR* MacAddress, PMP_PORT* Port);
NDIS_STATUS Sta11InitializeStation(PMP_PORT Port);
VOID Sta11FreeStation(PMP_PORT Port);
// The configuration-group-2 hook before the station's initialisation (it does nothing).
VOID StaCcxInitialize(PMP_PORT Port);
NDIS_STATUS Sta11SetOperationMode(PMP_PORT Port, ULONG OperationMode);
NDIS_STATUS Sta11ResetPort(PMP_PORT Port, ULONG ResetType);
NDIS_STATUS Sta11NotifyResetEnd(PMP_PORT Port, ULONG PhyState);
NDIS_STATUS Sta11OnDeviceRemoval(PMP_PORT Port);
NDIS_STATUS Sta11OnTargetAssertStart(PMP_PORT Port);
NDIS_STATUS Sta11OnTargetAssertEnd(PMP_PORT Port);
VOID Sta11StopStation(PMP_PORT Port);
NDIS_STATUS Sta11RestartPort(PMP_PORT Port);
NDIS_STATUS Sta11PowerWakeup(PMP_PORT Port, PVOID Argument);
NDIS_STATUS Sta11PowerSleep(PMP_PORT Port, ULONG PowerEvent, PVOID Argument);
VOID Sta11SuspendStation(PMP_PORT Port);
NDIS_STATUS Sta11ResumeStation(PMP_PORT Port);
VOID Sta11PausePeriodicTimers(PMP_PORT Port);
VOID Sta11ResumePeriodicTimers(PMP_PORT Port);
// Clears the station's deferred scan operations (before a reset or a vap delete waits for deferred work).
VOID Sta11ClearDeferredScanOperations(PMP_PORT Port);
NDIS_STATUS Sta11StartWmmPowerSave(PMP_PORT Port);
NDIS_STATUS Sta11StopWmmPowerSave(PMP_PORT Port);
NDIS_STATUS Sta11SetPowerSaveLevel(PMP_PORT Port, ULONG Level);
NDIS_STATUS Sta11SetGlobalAssocParams(PMP_PORT Port, PVOID Params, ULONG Length);
// The PMKID cache entries the platform's association parameters give the station.
NDIS_STATUS Sta11SetPMKIDList(PMP_PORT Port, const WDI_ASSOCIATION_PARAMETERS* Params);
// The station's settings from private and dot11 set OIDs: the unreachable-detection threshold, the roaming policy,
// the tellux state (1 on) and the extra association-request element.
NDIS_STATUS Sta11SetUnreachableDetectionThreshold(PMP_PORT Port, ULONG Threshold);
NDIS_STATUS Sta11QueryUnreachableDetectionThreshold(PMP_PORT Port, PULONG Threshold);
// WMM admission control to the associated BSS from the platform's TSPEC request (58 bytes, naturally aligned; the
// WMMAC form 59 packed bytes): a shorter request gives 0xC0010014 with the length needed.
NDIS_STATUS Sta11SendADDTS(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed);
NDIS_STATUS Sta11SendDELTS(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed);
NDIS_STATUS Sta11WmmacSendADDTS(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed);
NDIS_STATUS Sta11WmmacSendDELTS(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed);
// The sender's record of a request whose length the caller checked (plain: TID 6).
struct ieee80211_wme_tspec;
VOID StaConvertTspec(const UCHAR* Request, BOOLEAN Wmmac, struct ieee80211_wme_tspec* Tspec);
NDIS_STATUS Sta11SetRoamPolicy(PMP_PORT Port, ULONG Policy);
NDIS_STATUS Sta11GetRoamingPolicy(PMP_PORT Port, PULONG Policy);
// The station's own fields of the link summary the tools read.
VOID StaFillLinkInfo(PMP_PORT Port, PUCHAR Summary, ULONG Length);
// The station's four link counters, as 64-bit values.
VOID StaCopyLinkCounters(PMP_PORT Port, ULONGLONG Counters[4]);
// The station's OID hook: NDIS_STATUS_INVALID_OID hands the request to the next layer.
NDIS_STATUS StaCcxDispatchOid(struct _MP_PORT* Port, ULONG Oid, PVOID Buffer, ULONG InputLength, ULONG OutputLength,
                              ULONG MethodId, PULONG Written, PULONG Read, PULONG Needed);
NDIS_STATUS Sta11GetTelluxStatus(PMP_PORT Port, PULONG Supported, PULONG Enabled);
NDIS_STATUS Sta11SetTelluxStatus(PMP_PORT Port, ULONG Enabled);
NDIS_STATUS Sta11SetCvnAssocReqIe(PMP_PORT Port, PVOID Buffer, ULONG Length);
// The last receive and transmit rates in kbit/s, the link quality (0 to 100).
ULONG Sta11GetLastRcvRate(PMP_PORT Port);
ULONG Sta11GetLastXmitRate(PMP_PORT Port);
UCHAR Sta11GetLinkQuality(PMP_PORT Port);
// 0 with the current BSSID when the station is connected.
NDIS_STATUS StaGetCurrentBssid(PMP_PORT Port, UCHAR Bssid[6]);
// Keeps the reason code of the platform's disconnect task in the station's record.
VOID Sta11SetDisconnectReason(PMP_PORT Port, USHORT Reason);
// Keeps the desired SSID (length and bytes) in the station's record.
VOID Sta11SetDesiredSsid(PMP_PORT Port, const UCHAR* Ssid, ULONG Length);
// Whether the station is connected (its connection state for the scan settings).
BOOLEAN Sta11IsConnected(PMP_PORT Port);
// Station state the port lookups read: its BSS type (1 infrastructure, 2 independent), connection state
// (READY_TO_ROAM) and association state (ASSOCIATED).
ULONG Sta11GetBssType(PMP_PORT Port);
BOOLEAN Sta11IsReadyToRoamAndAssociated(PMP_PORT Port);
// Management frames of a ready station port.
NDIS_STATUS Sta11ReceiveMgmt(PMP_PORT Port, PVOID Frame, PVOID Argument);
// The U11 action-frame glue the station, client and group owner ports share (ports/sta_ft_u11.cpp): the protocol
// attached to the port's vap with the port's event handler, and its detach when the port base deletes the vap.
struct ieee80211_vap;
NDIS_STATUS StaU11Attach(struct ieee80211_vap* Vap, PMP_PORT Port);
VOID StaU11Detach(struct ieee80211_vap* Vap);
NDIS_STATUS StaU11AbortSendActionFrame(PMP_PORT Port);
NDIS_STATUS StaU11EndDwellTime(PMP_PORT Port);
NDIS_STATUS StaU11SendActionFrame(PMP_PORT Port, ULONG BandId, ULONG Channel, const UCHAR* PeerAddress,
                                  ULONG SendTimeout, ULONG PostAckDwellTime, const UCHAR* Body, ULONG BodyLength,
                                  BOOLEAN IsRequest);
// Security state of the station that the key setters change: the keys-pending mark (set when a key was deleted,
// cleared when a key or cipher was set), the fast-transition state's
// installed-key notices, and whether fast transition was enabled by the platform.
VOID Sta11SetKeysPending(PMP_PORT Port, BOOLEAN Pending);
VOID Sta11FtNotifyKeyInstalled(PMP_PORT Port, BOOLEAN GroupKey, BOOLEAN TkipOrCcmp);
BOOLEAN Sta11IsFtEnabled(PMP_PORT Port);
// The station's conversion of an 802.11-core cipher index with RSN parameter 1 to a DOT11 cipher value.
ULONG Sta11CoreCipherToDot11(PMP_PORT Port, ULONG CipherIndex, ULONG McastKeyLength);

// ----- Access point and group owner ----------------------------------------------------------------------------------
// Fifth argument: null for a new record; with `Resume` non-zero the existing record's AP part is allocated again.
NDIS_STATUS Ap11AllocateAp(PADAPTER Adapter, ULONG PortType, const UCHAR* MacAddress, PMP_PORT* Port, PMP_PORT Existing,
                           ULONG Resume);
NDIS_STATUS Ap11InitializeAp(PMP_PORT Port);
VOID Ap11FreeAp(PMP_PORT Port, BOOLEAN KeepRecord);
NDIS_STATUS Ap11ResetStart(PMP_PORT Port, ULONG ResetType);
NDIS_STATUS Ap11NotifyResetEnd(PMP_PORT Port, ULONG PhyState);
NDIS_STATUS Ap11OnSurpriseRemoval(PMP_PORT Port);
NDIS_STATUS Ap11OnTargetAssertStart(PMP_PORT Port);
NDIS_STATUS Ap11OnTargetAssertEnd(PMP_PORT Port);
NDIS_STATUS Ap11StopAp(PMP_PORT Port);
// Takes the LTE coexistence client's move of the access point back (the caller holds the port mutex): a stop that is
// not the move's own leaves the access point as that stop put it, and the move's later steps touch neither it nor
// its vap.
VOID Ap11TakeBackCoexMove(PMP_PORT Port);
// The role's part of the platform's scan request record (Port11SetScanParameters's arguments).
NDIS_STATUS Ap11SetScanParameters(PMP_PORT Port, struct ieee80211_scan_params* Scan, const UCHAR* ScanRequest,
                                  PVOID A, ULONG B, UCHAR InProgress, PVOID C, ULONG D);
NDIS_STATUS Ap11SetPower(PMP_PORT Port, ULONG PowerEvent, PVOID Argument, ULONG Channel);
// The access point's BSS list: its own BSS first (while it runs), then the scan results of the last 75 s. Always 0;
// a buffer too small for an entry is told through the bytes-needed field.
NDIS_STATUS Ap11EnumerateBSSList(PMP_PORT Port, PUCHAR Array, ULONG Length);
NDIS_STATUS Ap11ConvertBssEntry(PUCHAR Record, struct ieee80211_scan_entry* Entry, ULONG BytesFree, PMP_PORT Port,
                                LONG NoiseFloor);
// 100 from RSSI 45 up, 0 below -4, else (RSSI + 5) x 2.
ULONG Ap11RssiToLinkQuality(LONG Rssi);
// Disassociates the peer (the broadcast address: every peer) of an access-point or group-owner port.
NDIS_STATUS Ap11WdiDisassocPeerRequest(PMP_PORT Port, const UCHAR* PeerAddress);
// The current channel number of the AP port (0 without one) and the configured default channel.
ULONG Ap11GetCurrentChannel(PMP_PORT Port);
ULONG Ap11GetDefaultChannel(PMP_PORT Port);
// After a power resume: re-applies the saved phymode and channel to the AP's vap.
NDIS_STATUS Ap11RestoreChannel(PMP_PORT Port);
ULONG Ap11GetLastRcvRate(PMP_PORT Port);
ULONG Ap11GetLastXmitRate(PMP_PORT Port);
NDIS_STATUS Ap11GetConnectedPeer(PMP_PORT Port, UCHAR PeerAddress[6]);
// Links the group owner's P2P object to the Wi-Fi Direct device's object (null: the device object is going).
VOID Ap11GoLinkDevice(PMP_PORT Port, struct ieee80211_p2p* Device);
// Detaches the group owner's U11 object and protocol object, then deletes the group-owner object.
VOID Ap11DeleteGoObject(PMP_PORT Port);

// ----- Wi-Fi Direct device -----------------------------------------------------------------------------------------
NDIS_STATUS P2pWfd11AllocatePort(PADAPTER Adapter, const UCHAR* MacAddress, PMP_PORT* Port);
NDIS_STATUS P2pWfd11InitializePort(PMP_PORT Port);
VOID P2pWfd11FreePort(PMP_PORT Port);
NDIS_STATUS P2pWfd11StopPort(PMP_PORT Port);
NDIS_STATUS P2pWfdNotifyResetStart(PMP_PORT Port);
NDIS_STATUS P2pWfdSetPower(PMP_PORT Port, ULONG PowerEvent, PVOID Argument);
NDIS_STATUS P2pWfdResetStart(PMP_PORT Port);
NDIS_STATUS P2pWfdResetEnd(PMP_PORT Port);
VOID P2pWfdSuspendPort(PMP_PORT Port);
NDIS_STATUS P2pWfdResumePort(PMP_PORT Port);
// Deletes the device's P2P protocol object and clears its handle.
VOID P2pWfdDeleteProtocolObject(PMP_PORT Port);
NDIS_STATUS P2pWfdAbortActionFrame(PMP_PORT Port);
// Ends the device's discovery task early (the abort names the task by its transaction id).
NDIS_STATUS P2pWfdAbortDiscover(PMP_PORT Port, const WDI_ABORT_TASK_PARAMETERS* Params);
NDIS_STATUS WdiP2pSendGenActionReq(PMP_PORT Port, ULONG BandId, ULONG Channel, const UCHAR* PeerAddress,
                                   ULONG SendTimeout, ULONG PostAckDwellTime, const UCHAR* Body, ULONG BodyLength);
NDIS_STATUS WdiP2pSendGenActionResp(PMP_PORT Port, ULONG BandId, ULONG Channel, const UCHAR* PeerAddress,
                                    ULONG SendTimeout, ULONG PostAckDwellTime, const UCHAR* Body, ULONG BodyLength);

// ----- Wi-Fi Direct client -------------------------------------------------------------------------------------------
NDIS_STATUS P2pClient11AllocatePort(PADAPTER Adapter, ULONG PortType, const UCHAR* MacAddress, PMP_PORT* Port);
NDIS_STATUS P2pClient11InitializePort(PMP_PORT Port);
VOID P2pClient11FreePort(PMP_PORT Port);
NDIS_STATUS P2pClient11ResetStart(PMP_PORT Port, ULONG ResetType);
NDIS_STATUS P2pClient11OnSurpriseRemoval(PMP_PORT Port);
NDIS_STATUS P2pClient11StopPort(PMP_PORT Port);
NDIS_STATUS P2pClientCancelAllScans(PMP_PORT Port);
NDIS_STATUS P2pClientSetScanParameters(PMP_PORT Port, struct ieee80211_scan_params* Scan, const UCHAR* ScanRequest,
                                       PVOID A, ULONG B, UCHAR InProgress, PVOID C, ULONG D);
NDIS_STATUS P2pClientSetPower(PMP_PORT Port, ULONG PowerEvent, PVOID Argument);
VOID P2pClient11SuspendPort(PMP_PORT Port);
NDIS_STATUS P2pClient11ResumePort(PMP_PORT Port);
// Detaches the client's U11 object and its device link, then deletes the P2P client object.
VOID P2pClientDeleteClientObject(PMP_PORT Port, BOOLEAN DetachU11);
NDIS_STATUS P2pClient11StartWmmPowerSave(PMP_PORT Port);
NDIS_STATUS P2pClient11StopWmmPowerSave(PMP_PORT Port);
NDIS_STATUS P2pClient11SetPowerMgmtRequest(PMP_PORT Port, ULONG Level);
// The association-request elements of a client port's vap.
NDIS_STATUS P2p11SetGlobalAssocParams(PMP_PORT Port, PVOID Params, ULONG Length);
// The transmit-rate monitor of the client and group-owner ports, on every firmware statistics event.
VOID P2pHandleFwStatisticsEvent(PMP_PORT Port);
// The miscellaneous vap-event handler of the client and group-owner ports for firmware statistics (argument: the port).
VOID P2pNotifyFwStats(void* Port, ...);
// The group owner's power-save commands (private OIDs): on a group-owner port, or the adapter's group owner.
NDIS_STATUS MpCvnP2PSetCtWindow(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed);
NDIS_STATUS MpCvnP2PSetOppPs(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed);
// One or two notice-of-absence schedules of 16 bytes each.
NDIS_STATUS MpCvnP2PSetNoa(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed);
ULONG P2pClient11GetLastRcvRate(PMP_PORT Port);
ULONG P2pClient11GetLastXmitRate(PMP_PORT Port);
// The client's link quality from its BSS scan entry's RSSI (under the client's lock and the entry's lock).
ULONG P2pClientGetLinkQuality(PMP_PORT Port);
NDIS_STATUS P2pClientGetBssid(PMP_PORT Port, UCHAR Bssid[6]);
// The client's connect, disconnect (the Wi-Fi Direct client's and the further client variant's) and connect abort,
// and its group-join parameters updated with a candidate's channel.
NDIS_STATUS P2pWfdClient11Connect(PMP_PORT Port);
NDIS_STATUS P2pWfdClient11DisConnect(PMP_PORT Port);
NDIS_STATUS P2pClientDisconnect(PMP_PORT Port);
NDIS_STATUS P2PWfdClientConnectAbort(PMP_PORT Port);
NDIS_STATUS P2pUpdateGroupJoinParameters(PMP_PORT Port, ULONG Channel);
