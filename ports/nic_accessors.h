// The NIC layer's accessors: small `Hw11` wrappers over one slot of the offload layer's static operation table,
// over a radio operation slot, or fixed answers; and the supported-rate tables the transmit rate is snapped to.
#pragma once

#include "ports/nic.h"

struct ieee80211_vap;
struct ieee80211_radio;

// ----- Register access -----------------------------------------------------------------------------------------
ULONG Hw11ReadRegister32(PNIC Nic, ULONG Register);
ULONG Hw11WriteRegister32(PNIC Nic, ULONG Register, ULONG Value);
ULONG Hw11ReadRegister(PNIC Nic, ULONG First, ULONG Last);
// A 16-byte header (second word: the number of blocks) and 24-byte descriptors {kind 4, start, stride, count,
// repeat}, each followed by room for its values. *Written is always Length.
NDIS_STATUS Hw11ReadRegisterBlocks(PNIC Nic, PUCHAR Request, ULONG Length, PULONG Written);

// ----- Capability answers -----------------------------------------------------------------------------------------
BOOLEAN Hw11CCMPSupported(PNIC Nic);
BOOLEAN Hw11TKIPSupported(PNIC Nic);
BOOLEAN Hw11WEPSupported(PNIC Nic);
BOOLEAN Hw11IhvCipherSupported(PNIC Nic);
ULONG Hw11GetDiversitySupport(PNIC Nic);  // 3 dynamic, 2 not supported
ULONG Hw11GetKeyMappingTableSize(PNIC Nic);
ULONG Hw11GetDefaultKeyTableSize(PNIC Nic);
ULONG Hw11GetRetryLimit(PNIC Nic);
ULONG Hw11GetRtsThreshold(PNIC Nic);
LONG Hw11GetNoiseFloor(PNIC Nic);
NDIS_STATUS Hw11GetHwIdentity(PNIC Nic, PUCHAR Identity, ULONG Ignored, PULONG Length);
VOID Hw11QueryFirmwareVersion(PNIC Nic);
#define HW11_HW_IDENTITY_SIZE 32u

// ----- Counters and vendor requests -----------------------------------------------------------------------------------
// Two pairs and one more 64-bit device counter; TRUE when copied.
BOOLEAN Hw11GetDeviceCounters(PNIC Nic, PULONGLONG Pair1, PULONGLONG Pair2, PULONGLONG Fifth, PULONGLONG Unused);
// Six counters of each transmit queue's record added to Statistics[0..5].
VOID Hw11SumTxQueueStats(PNIC Nic, PULONGLONG Statistics);
PVOID Hw11PrivateCounterQuery(PNIC Nic);
PVOID Hw11PrivateOid52Query(PNIC Nic);
NDIS_STATUS Hw11PrivateOidParamSet1(PNIC Nic, ULONG A, ULONG B, ULONG C, ULONG D, ULONG E);
NDIS_STATUS Hw11PrivateOidParamSet2(PNIC Nic, ULONG A, ULONG B, ULONG C, ULONG D, ULONG E);
NDIS_STATUS Hw11PrivateOidParamSet3(PNIC Nic, ULONG A, ULONG B, ULONG C, ULONG D, ULONG E);
NDIS_STATUS Hw11PrivateOidParamSet4(PNIC Nic, ULONG A, ULONG B, ULONG C, ULONG D, ULONG E);
NDIS_STATUS Hw11SetDiagMode(PNIC Nic, ULONG Mode, ULONG A, ULONG B, ULONG C);
NDIS_STATUS Hw11SetMulticastFilter(PNIC Nic);
NDIS_STATUS Hw11SetPromiscuousMode(PNIC Nic);
NDIS_STATUS Hw11SetVendorKeyParam(PNIC Nic, ULONG Kind, PVOID Data);
NDIS_STATUS Hw11WfdPrivateOid1(PNIC Nic, ULONG A, ULONG B, ULONG Length, PVOID Data);
NDIS_STATUS Hw11WfdPrivateOid2(PNIC Nic, ULONG Value, PULONG Flag);
NDIS_STATUS Hw11WfdPrivateOid3(PNIC Nic, PVOID Buffer);
NDIS_STATUS Hw11WfdPrivateOid4(PNIC Nic);
NDIS_STATUS Hw11WfdPrivateOid5(PNIC Nic, PULONG Flag);
NDIS_STATUS Hw11TxWbuf(PNIC Nic, PVOID Wbuf);

// ----- Packet log ----------------------------------------------------------------------------------------------------
NDIS_STATUS Hw11PktlogStart(PNIC Nic);
NDIS_STATUS Hw11PktlogStop(PNIC Nic);
NDIS_STATUS Hw11PktlogSetSize(PNIC Nic, ULONG Size);
NDIS_STATUS Hw11PktlogReadHeader(PNIC Nic, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed);
NDIS_STATUS Hw11PktlogReadData(PNIC Nic, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed);
NDIS_STATUS Hw11PktlogRead(PNIC Nic, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed);

// ----- Radio accessors -----------------------------------------------------------------------------------------------
#define HW11_RSSI_NONE 295
LONG Hw11GetBssRssi(struct ieee80211_vap* Vap);
LONG Hw11GetBssDataRssi(struct ieee80211_vap* Vap);
LONG Hw11GetBssRxRssi(struct ieee80211_vap* Vap);
ULONG Hw11GetCurrentRxRate(struct ieee80211_vap* Vap);
ULONG Hw11GetCurrentTxRate(struct ieee80211_vap* Vap);
ULONG Hw11GetLastRxRate(struct ieee80211_vap* Vap);
ULONG Hw11GetLastTxRate(struct ieee80211_vap* Vap);
ULONG Hw11GetChannelLoad(PNIC Nic, struct ieee80211_vap* Vap, ULONG Argument);
ULONG Hw11GetChannelWidthClass(struct ieee80211_radio* Radio);
NDIS_STATUS Hw11QueryRadioParam(struct ieee80211_radio* Radio, PULONG Value, ULONG A, ULONG B, ULONG C, ULONG D);
VOID Hw11RadioOn(PNIC Nic);
VOID Hw11RadioOff(PNIC Nic);
VOID Hw11LedOn(PNIC Nic);
VOID Hw11LedOff(PNIC Nic);
// Registers the firmware's RF-kill event and configures the hardware switch, waiting for its state.
VOID Hw11RFKillCfg(PNIC Nic);

// ----- Small helpers -------------------------------------------------------------------------------------------------
NDIS_STATUS Hw11ClearVapStatsTable(struct ieee80211_vap* Vap);
NDIS_STATUS Hw11SendUtfCommand(PNIC Nic, PUCHAR Command, ULONG Length);
NDIS_STATUS Hw11SetGpioOutput(PNIC Nic, ULONG Value);
ULONG MpSnprintf(PCHAR Buffer, ULONG Size, PCSTR Format, ...);
NDIS_STATUS Hw11IrqlBarrier();
// A fresh vap address from the 802.11 core (0, or 0xC000009A), and its return.
NDIS_STATUS Hw11AllocateMacAddr(PNIC Nic, UCHAR Address[6]);
VOID Hw11FreeMacAddr(PNIC Nic, const UCHAR Address[6]);

// ----- Supported-rate tables -------------------------------------------------------------------------------------------
// The entry of the BSS peer's table (by its HT flag and HT capability information) that the rate snaps to.
ULONG Hw11BuildSupportedRates(BOOLEAN IsHt, USHORT HtCapabilities, ULONG Rate);
// The index of the first entry not below Rate (the last one for a rate above all).
ULONG Hw11FindRateIndex(ULONG Count, const ULONG* Table, ULONG Rate);
