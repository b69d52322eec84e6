// Radio-level calls of the 802.11 core that the adapter's open and close make, under names of their own until
// the 802.11 core provides them: each MpSeam_<name> stands in for the 802.11 core's <name> and is replaced by it.
// The radio is the record at the start of the NIC's offload device record (Hw11GetScn).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kernel/kernel.h"

// Device parameters of the radio used at open.
#define MP_RADIO_DEVICE_PARAM_OCS 20u
#define MP_RADIO_DEVICE_PARAM_P2P_SUPPORT 22u

// seam: filled by the 802.11 core (wlan_device_register_event_table); 0xC000009A when all four places are taken.
NTSTATUS MpSeam_wlan_device_register_event_table(PVOID Radio, PVOID Arg, const VOID* Table);
// seam: filled by the 802.11 core (wlan_device_unregister_event_table)
NTSTATUS MpSeam_wlan_device_unregister_event_table(PVOID Radio, PVOID Arg, const VOID* Table);
// seam: filled by the 802.11 core (wlan_get_supported_phymodes); 0x80000005 when more than Capacity modes exist.
NTSTATUS MpSeam_wlan_get_supported_phymodes(PVOID Radio, ULONG* Modes, ULONG* Count, ULONG Capacity);
// seam: filled by the 802.11 core (wlan_get_device_param / wlan_set_device_param)
ULONG MpSeam_wlan_get_device_param(PVOID Radio, ULONG Id);
NTSTATUS MpSeam_wlan_set_device_param(PVOID Radio, ULONG Id, ULONG Value);
// seam: filled by the 802.11 core (wlan_set_txpower_limit)
NTSTATUS MpSeam_wlan_set_txpower_limit(PVOID Radio, ULONG Limit);
// seam: filled by the 802.11 core (the radio's band capability)
UCHAR MpSeam_wlan_get_band_capability(PVOID Radio);

namespace vk::seams::radio {

// Back to: modes 1, 2, 3 supported, P2P supported, band capability 3, no table registered.
void Reset();
void SetSupportedPhymodes(const std::vector<ULONG>& modes);
void SetDeviceParam(ULONG id, ULONG value);
ULONG DeviceParam(ULONG id);
void SetBandCapability(UCHAR band);
// Event tables registered now; the last transmit-power limit handed over (0xFFFFFFFF: none).
int RegisteredEventTables();
ULONG TxPowerLimit();

}  // namespace vk::seams::radio
