// The station's wake patterns (ports/sta_wol.cpp): adding and removing the platform's patterns, the conversion
// of an Ethernet-form pattern into the 802.11 frame pattern the firmware matches, and of a received 802.11 frame
// back into its Ethernet form.
#pragma once

#include "platform/wdi/wdi_messages.h"
#include "ports/station.h"

// The converted 802.11 pattern and mask: 256 bytes each.
#define IEEE80211_WOL_DOT11_MAX 256u
// Slot types of a stored pattern.
#define STA_WOL_TYPE_BITMAP 1u
#define STA_WOL_TYPE_MAGIC 2u
#define STA_WOL_TYPE_EAPOL 5u

// 0, or -1 when the pattern is longer than 128 bytes. BitMask: one bit per pattern byte, least significant first.
// The frame pattern's layout does not depend on the security header length the caller passes.
int ieee80211_convert_dix_to_dot11(ieee80211_vap* Vap, const UCHAR* Pattern, ULONG Length, const UCHAR* BitMask,
                                   PUCHAR OutPattern, PUCHAR OutMask, ULONG HeaderLength, PULONG OutLength);
// The Ethernet form of a received 802.11 data frame with its LLC/SNAP header (a wake packet): 1 when converted,
// 0 for a frame too short, without the SNAP header or larger than Out. OutLength: frame length - QoS bytes - 18.
int ieee80211_convert_dot11_to_dix(PUCHAR Out, ULONG OutSize, const UCHAR* Frame, ULONG Length, PULONG OutLength);
// The same for a frame of at most 128 bytes (the platform's largest pattern); longer ones give 0.
int Sta11ConvertCvntoOsPattern(PUCHAR Out, ULONG OutSize, const UCHAR* Frame, ULONG Length, PULONG OutLength);
NTSTATUS Sta11WdiWolAddPattern(PMP_PORT Port, const WDI_WOL_PATTERN_PARAMETERS* Params);
NTSTATUS Sta11WolRemPattern(PMP_PORT Port, ULONG Id);
// Record: the bitmap pattern (type 1); Id: the id of a magic-packet (2) or EAPOL (5) request.
NTSTATUS Sta11WdiStoreWolPattern(PMP_PORT Port, const WDI_WOL_PATTERN* Record, ULONG Id, ULONG Type);
BOOLEAN StaIsWolPatternIdStored(PMP_PORT Port, ULONG Id);
VOID StaGetWolKeyHeaderLengths(ieee80211_vap* Vap, PULONG First, PULONG Second);
