// The NIC layer's power management: power-management capabilities, wake-on-wireless settings (wake events,
// patterns, the vdevs that stay awake), the protocol offloads kept in the adapter's slots, receive-coalescing
// filters, and the SoC deep-sleep and watchdog settings.
#pragma once

#include "core/adapter.h"
#include "ports/nic.h"

// The platform's protocol-offload record (240 bytes): object header, flags, priority, type, id, next offset,
// reserved, then the parameters.
#define MP_PM_OFFLOAD_TYPE_OFFSET 12u
#define MP_PM_OFFLOAD_ID_OFFSET 16u
#define MP_PM_OFFLOAD_PARAMS_OFFSET 28u
#define MP_PM_OFFLOAD_TYPE_ARP 1u
#define MP_PM_OFFLOAD_TYPE_NS 2u
#define MP_PM_OFFLOAD_TYPE_RSN_REKEY 3u
// ARP parameters (after a flags word): remote IPv4 address, host IPv4 address, MAC address.
#define MP_PM_ARP_REMOTE_OFFSET 4u
#define MP_PM_ARP_HOST_OFFSET 8u
#define MP_PM_ARP_MAC_OFFSET 12u
// Neighbour-solicitation parameters (after a flags word): remote and solicited-node IPv6 addresses, MAC address,
// the two target IPv6 addresses.
#define MP_PM_NS_REMOTE_OFFSET 4u
#define MP_PM_NS_SOLICITED_OFFSET 20u
#define MP_PM_NS_MAC_OFFSET 36u
#define MP_PM_NS_TARGET1_OFFSET 42u
#define MP_PM_NS_TARGET2_OFFSET 58u
// Rekey parameters: KCK, KEK and replay counter offsets within the parameters.
#define MP_PM_REKEY_KCK_OFFSET 4u
#define MP_PM_REKEY_KEK_OFFSET 20u
#define MP_PM_REKEY_REPLAY_OFFSET 40u

// Power-management capabilities: a 4-byte object header and 14 words.
#define MP_PM_CAPABILITIES_SIZE 60u
// The platform's wake-on-LAN pattern kinds and protocol-offload kinds (NDIS flags).
#define MP_PM_WOL_BITMAP 0x1u
#define MP_PM_WOL_MAGIC 0x2u
#define MP_PM_WOL_EAPOL_ID 0x10000u
#define MP_PM_OFFLOAD_ARP 0x1u
#define MP_PM_OFFLOAD_NS 0x2u
#define MP_PM_OFFLOAD_REKEY 0x80u
// Media-specific wake events and the WLAN wake-event bits.
#define MP_PM_WAKE_NLO_DISCOVERY 0x1u
#define MP_PM_WAKE_AP_ASSOC_LOST 0x2u
#define MP_PM_WAKE_GTK_HS_ERROR 0x4u
#define MP_PM_WAKE_4WAY_REQUEST 0x8u

// Wake-on-wireless capability flags (Hw11GetWowFlags).
#define MP_WOW_FLAG_PATTERNS 0x1u
#define MP_WOW_FLAG_MAGIC 0x2u
#define MP_WOW_FLAG_EAPOL 0x10000u

// The wake summary the NIC reads after a wake: bitmap word 1 (the matched pattern's index), the firmware's wake
// reason, the wake packet's length, bitmap words 2 and 3.
typedef struct _MP_WOW_WAKE_SUMMARY {
  ULONG PatternIndex;
  ULONG Reason;
  ULONG PacketLength;
  ULONG BitmapWords[2];
} MP_WOW_WAKE_SUMMARY;
#define MP_WOW_PACKET_MAX 128u

// The WLAN wake-event record (16 bytes): object header, the kind (1 supported events, 2 the events of the last
// wake), a flags word and an event word (MP_PM_WAKE_*).
typedef struct _MP_WAKE_EVENTS_RECORD {
  UCHAR Header[4];
  ULONG Flags[3];  // kind, flags, events
} MP_WAKE_EVENTS_RECORD;
VOID Hw11InitWakeEventsRecord(MP_WAKE_EVENTS_RECORD* Record, ULONG Kind);
VOID Hw11QueryWlanWakeEvents(PNIC Nic, MP_WAKE_EVENTS_RECORD* Record);

BOOLEAN Hw11IsWowSupported(PNIC Nic);
// Kind: the protocol-offload kind asked about (the offload layer answers for all kinds alike).
BOOLEAN Hw11IsProtocolOffloadSupported(PNIC Nic, ULONG Kind = 0);
NDIS_STATUS Hw11ConfigureWowEvents(PNIC Nic, ULONG WakeUpFlags);
ULONG Hw11GetWowWakeupReasonExt(PNIC Nic);
NDIS_STATUS Hw11GetProtocolOffloads(PADAPTER Adapter, PVOID Buffer, ULONG InputLength, PULONG Read, PULONG Needed);
// Enters wake-on-wireless (installs the offloads, suspends the target) and leaves it: the offload layer's status.
ULONG Hw11EnterWow(PNIC Nic);
ULONG Hw11LeaveWow(PNIC Nic);
ULONG Hw11GetWowFlags(PNIC Nic);
NDIS_STATUS Hw11QueryPMCapabilities(PNIC Nic, PUCHAR Record);
NTSTATUS Hw11SetPmParameters(PNIC Nic, ULONG WolPatterns, ULONG ProtocolOffloads, ULONG Ignored,
                             ULONG MediaWakeEvents);
// Keeps the vdevs of the ports in PortMask awake through the low-power period (slot 128).
VOID Hw11ConfigureWowForPorts(PADAPTER Adapter, ULONG PortMask, ULONG_PTR A1, ULONG_PTR A2, ULONG_PTR A3,
                              ULONG_PTR A4, ULONG_PTR A5, ULONG_PTR A6);
ULONG Hw11AddWolPattern(PNIC Nic, ULONG PatternId, PVOID Pattern, PVOID Mask, ULONG Size);
ULONG Hw11SetWolPatternState(PNIC Nic, PVOID Pattern, ULONG State);
ULONG Hw11RemoveWolPattern(PNIC Nic, PVOID Pattern, PVOID Mask);
// 1 when a wake reason was read (Summary filled, Packet takes up to 128 bytes), 0 otherwise.
ULONG Hw11ReadWowWakeupReason(PNIC Nic, MP_WOW_WAKE_SUMMARY* Summary, PVOID Packet);
VOID Hw11SetAssocId(PNIC Nic, ULONG AssociationId);
NDIS_STATUS Hw11AddOneProtocolOffload(PADAPTER Adapter, const UCHAR* Record);
NDIS_STATUS Hw11RemoveProtocolOffload(PADAPTER Adapter, ULONG Id);
ULONG Hw11EnableRxCoalescing(PNIC Nic, ULONG Enable);
ULONG Hw11AddRxCoalescingFilter(PNIC Nic, PVOID Filter);
ULONG Hw11RemoveRxCoalescingFilter(PNIC Nic, ULONG FilterId);
// The firmware's coalescing match count into *Count (the last one known when the firmware does not answer); 0 when
// it answered.
ULONG Hw11GetRxCoalescingMatchCount(PNIC Nic, PULONGLONG Count);
BOOLEAN Hw11IsRfKillEnabled(PADAPTER Adapter);
VOID Hw11SetDevicePowerMode(PNIC Nic, ULONG Ignored, BOOLEAN Enabled);
